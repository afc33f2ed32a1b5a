// DecompressBench: DeCompressString of a 256 MiB SQLite log database under "DEF" (deflate level
// 9), "LZM" (LZMA level 9) and "UCL" (NRV2E level 3), next to a direct call of the same library
// on the same payload into a buffer of the known size. Prints the time ratios (goal <= 1.10) and
// the peak RSS of each decode, measured in a child process whose high-water mark is reset right
// before the call (goal: output + input + a small constant; the input is already resident).
//
// The packed strings are made once and kept in the build folder (the LZMA one through
// LZMACacheFolder). VT_BENCH_DB_MIB sets another database size for a quick try.
#include <lzma.h>
#include <malloc.h>
#include <sys/wait.h>
#include <ucl/ucl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UCompressor.h"
#include "bench/BenchSupport.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

namespace {

using namespace vt;

struct TCase {
  const char* Tag;
  uint8_t Format;
  std::string Packed;
};

std::string Database;
TCase Cases[] = {{"DEF", cfDeflateBest, {}}, {"LZM", cfLZMA, {}}, {"UCL", cfUCLFast, {}}};

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The direct library calls: the payload after the tag into a buffer of the database's size.
size_t DirectDecode(const TCase& c, uint8_t* out, size_t size) {
  const uint8_t* p = U8(c.Packed) + 3;
  const size_t n = c.Packed.size() - 3;
  if (std::strcmp(c.Tag, "DEF") == 0) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(size);
    inflate(&z, Z_FINISH);
    const size_t done = z.total_out;
    inflateEnd(&z);
    return done;
  }
  if (std::strcmp(c.Tag, "LZM") == 0) {
    lzma_options_lzma options{};
    options.dict_size = 1u << 26;
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    lzma_set_ext_size(options, size);  // the size is known here: no end marker needed
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return 0;
    strm.next_in = p + 9;
    strm.avail_in = n - 9;
    strm.next_out = out;
    strm.avail_out = size;
    const lzma_ret r = lzma_code(&strm, LZMA_RUN);
    const size_t done = r == LZMA_OK || r == LZMA_STREAM_END ? strm.total_out : 0;
    lzma_end(&strm);
    return done;
  }
  ucl_uint length = static_cast<ucl_uint>(size);
  ucl_nrv2e_decompress_safe_8(p + 4, static_cast<ucl_uint>(n - 4), out, &length, nullptr);
  return length;
}

long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Peak RSS growth (MiB) of one decode, in a child so that nothing else adds to its high-water mark.
double PeakGrowthMiB(const TCase& c, bool direct) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the high-water mark restarts from now
    const long before = StatusKiB("VmRSS:");
    size_t produced = 0;
    if (direct) {
      std::unique_ptr<uint8_t[]> out(new uint8_t[Database.size()]);
      produced = DirectDecode(c, out.get(), Database.size());
    } else {
      produced = DeCompressString(c.Packed, 0).size();
    }
    const double growth = (StatusKiB("VmHWM:") - before) / 1024.0;
    const double values[2] = {growth, static_cast<double>(produced)};
    if (write(pipeFds[1], values, sizeof values) != sizeof values) _exit(1);
    _exit(0);
  }
  double values[2] = {-1, 0};
  close(pipeFds[1]);
  if (read(pipeFds[0], values, sizeof values) != sizeof values) values[0] = -1;
  close(pipeFds[0]);
  waitpid(pid, nullptr, 0);
  return values[1] == static_cast<double>(Database.size()) ? values[0] : -1;
}

void BM_DeCompressString(benchmark::State& state, const TCase* c) {
  for (auto _ : state) {
    const RawByteString out = DeCompressString(c->Packed, 0);
    if (out.size() != Database.size()) state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Database.size()));
}

void BM_Direct(benchmark::State& state, const TCase* c) {
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[Database.size()]);
    if (DirectDecode(*c, out.get(), Database.size()) != Database.size()) state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Database.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // A fixed threshold: every large buffer is mapped and returned when freed, so one measurement
  // never finds the buffers of another already resident.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  InitRuntime();
  InitCoreLibrary();
  ucl_init();
  const char* mibText = std::getenv("VT_BENCH_DB_MIB");
  const int mib = mibText ? std::atoi(mibText) : 256;
  Database = bench::LoadCorpus("db", mib);
  const std::string dir = bench::BenchDir();
  const std::string cacheDir = dir + "/lzma-cache/";
  ::mkdir(cacheDir.c_str(), 0755);
  SetLZMACacheFolder(UTF8Decode(cacheDir));
  for (TCase& c : Cases) {
    const std::string path = dir + "/packed-" + std::to_string(mib) + "-" + c.Tag + ".bin";
    if (bench::FileExists(path)) {
      c.Packed = bench::ReadFile(path);
    } else {
      std::fprintf(stderr, "packing the database as %s (once)...\n", c.Tag);
      c.Packed = CompressString(Database, 0, c.Format);
      bench::WriteFile(path, c.Packed);
    }
    if (c.Packed.compare(0, 3, c.Tag) != 0) {
      std::fprintf(stderr, "%s packing fell back to %.3s\n", c.Tag, c.Packed.c_str());
      return 1;
    }
  }
  for (TCase& c : Cases) {
    benchmark::RegisterBenchmark((std::string("DeCompressString/") + c.Tag).c_str(), BM_DeCompressString, &c)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark((std::string("direct/") + c.Tag).c_str(), BM_Direct, &c)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  }
  double peaks[3][2];
  for (int i = 0; i < 3; ++i) {
    peaks[i][0] = PeakGrowthMiB(Cases[i], false);
    peaks[i][1] = PeakGrowthMiB(Cases[i], true);
  }
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double outputMiB = Database.size() / 1048576.0;
  std::printf("\ndatabase %.0f MiB\n", outputMiB);
  for (int i = 0; i < 3; ++i) {
    const TCase& c = Cases[i];
    const double ours = reporter.Seconds["DeCompressString/" + std::string(c.Tag) + "/iterations:3/real_time"];
    const double direct = reporter.Seconds["direct/" + std::string(c.Tag) + "/iterations:3/real_time"];
    const double peakOurs = peaks[i][0];
    const double peakDirect = peaks[i][1];
    std::printf("%s: payload %.1f MiB; time ours/direct %.3f (goal <= 1.10); peak RSS growth ours %.1f MiB = output + %.1f MiB, direct %.1f MiB = output + %.1f MiB\n",
                c.Tag, c.Packed.size() / 1048576.0, direct > 0 ? ours / direct : 0.0, peakOurs, peakOurs - outputMiB,
                peakDirect, peakDirect - outputMiB);
  }
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
