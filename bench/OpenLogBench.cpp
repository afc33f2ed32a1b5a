// OpenLogBench: opening a 1,000,000-event ".errlog" (deflate) in the main window, offscreen, until
// the status text shows the listed events: read, decode straight into the copy's temporary
// sibling, the copy's checks, the eight indexes, the eight filter boxes and the first listing. The
// reference does the same work with the plain tools in the same run: zlib's inflate called
// directly, the copy written, and one sqlite3 run of the same eight index, eight distinct and
// listing statements (limit 50000, output thrown away) in one transaction. One run each; prints
// both times, their ratio beside the goal (at most 0.30), both roads stage by stage, and the peak
// memory of our open: the peak of anonymous memory (RssAnon, sampled every 10 ms; the copy's pages
// that SQLite maps are page cache) and VmHWM, next to the bound of the input file's size + 150 MB.
// The open runs first, so VmHWM is its own.
//
// The reference inflates the whole database into memory and writes it at once, or, as a user's
// tool does with a log too large for that, inflates it a MiB at a time and writes each piece:
// VT_BENCH_REFERENCE=whole or =stream; by default whole up to 1,000,000 events, stream beyond.
//
// The log is made by make_errlog --seed 1 --compress 6 (VT_BENCH_EVENTS sets another number of
// events) in $TMPDIR and removed after the run, with both decoded copies; with VT_BENCH_LOG set
// it is that file instead, made there when missing and kept, so that rounds on a large log (ten
// million events take about an hour to make) share one. When the bench makes the log it prints
// make_errlog's peak resident memory beside a bound of 300 MB (it streams the database through
// the codec). Each copy is removed as soon as its road
// has run, so that the two never fill the disk and the page cache together.
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "BenchSupport.h"
#include "Libraries/CoreLibrary.h"
#include "Libraries/UCompressor.h"
#include "Libraries/UFileUtils.h"
#include "Networking/NetLibrary.h"
#include "XKR/XKRLibrary.h"
#include "app/FAnalyzerMain.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

constexpr double kGoal = 0.30;
constexpr double kMB = 1024.0 * 1024.0;
const char* const kIndexColumns[] = {"log_time",     "client_ip",       "client_name", "prog_name",
                                     "prog_version", "tse_client_name", "user_name",   "machine_user"};

int GEvents = 1000000;
std::string GLog;
bool GStreamReference = false;
int64_t GPeakAnon = 0;  // of our open
double GMakerPeakMB = 0;  // make_errlog's peak resident memory, when it made the log
constexpr double kMakerBoundMB = 300;
int64_t GHWM = 0;
// Ends of our open's stages, from its start: up to the first index (read, decode, copy, checks,
// version), each of the eight indexes, the eight boxes, and the timer and listing.
int64_t GUntilIndexes = 0;
int64_t GIndexEnds[8] = {};
int64_t GBoxesEnd = 0;
int64_t GListingEnd = 0;
double GOurCPU = 0;
// The reference's stages: the inflate and write, and what sqlite3's timer gives per statement.
double GRefCopySeconds = 0;
double GRefIndexSeconds = 0, GRefDistinctSeconds = 0, GRefListingSeconds = 0, GRefCommitSeconds = 0;

double ProcessCPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string OurCopy() { return UTF8Encode(ChangeFileExt(UTF8Decode(GLog), u".sql3")); }

void BM_OpenLogFile(benchmark::State& state) {
  for (auto _ : state) {
    auto* form = new TAnalyzerMain(Application);
    bench::TRssAnonSampler sampler;
    QElapsedTimer clock;
    clock.start();
    const double cpu = ProcessCPUSeconds();
    form->OnOpenProgress = [&](float percent, const String&) {
      // The wait form's progress: i x 90 / 8 as index i begins, 91 as the boxes begin.
      for (int i = 1; i <= 8; ++i)
        if (percent == static_cast<float>(i * 90) / 8.0f) {
          if (i == 1)
            GUntilIndexes = clock.elapsed();
          else
            GIndexEnds[i - 2] = clock.elapsed();
        }
      if (percent == 91.0f) GIndexEnds[7] = clock.elapsed();
    };
    form->OpenLogFile(UTF8Decode(GLog));
    GBoxesEnd = clock.elapsed();
    while (form->StatusText().empty()) Application->HandleMessage(1);
    GListingEnd = clock.elapsed();
    GOurCPU = ProcessCPUSeconds() - cpu;
    GPeakAnon = sampler.Peak();
    GHWM = bench::StatusBytes("VmHWM:");
    state.counters["rows"] = form->VGData->RowCount();
    state.PauseTiming();
    delete form;
    std::remove(OurCopy().c_str());
    state.ResumeTiming();
  }
}

// The whole database in memory, inflated by zlib into a buffer that grows as a tool's would.
std::string InflatedWhole(const std::string& errlog) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out(errlog.size() * 6, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(errlog.data() + 3));
  z.avail_in = static_cast<uInt>(errlog.size() - 3);
  size_t done = 0;
  int r;
  do {
    if (done == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - done, 1u << 30));
    const uInt before = z.avail_out;
    r = inflate(&z, Z_NO_FLUSH);
    done += before - z.avail_out;
  } while (r == Z_OK || (r == Z_BUF_ERROR && done == out.size()));
  inflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("inflate failed");
  out.resize(done);
  return out;
}

// The log read and its database inflated by zlib a MiB at a time, each piece of the database
// handed to `piece` as it comes.
template <class Piece>
void InflateInPieces(const std::string& log, Piece&& piece) {
  FILE* in = std::fopen(log.c_str(), "rb");
  if (!in) throw std::runtime_error("cannot read " + log);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string input(1u << 20, '\0'), out(1u << 20, '\0');
  size_t skip = 3;  // the tag
  int r = Z_OK;
  while (r == Z_OK) {
    if (z.avail_in == 0) {
      size_t got = std::fread(input.data(), 1, input.size(), in);
      const size_t dropped = std::min(skip, got);
      skip -= dropped;
      if (got == 0) break;
      z.next_in = reinterpret_cast<Bytef*>(input.data() + dropped);
      z.avail_in = static_cast<uInt>(got - dropped);
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    r = inflate(&z, Z_NO_FLUSH);
    piece(out.data(), out.size() - z.avail_out);
    if (r == Z_BUF_ERROR && z.avail_in == 0) r = Z_OK;  // wants more input
  }
  inflateEnd(&z);
  std::fclose(in);
  if (r != Z_STREAM_END) throw std::runtime_error("inflate failed");
}

void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w <= 0) throw std::runtime_error("write failed");
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void BM_Reference(benchmark::State& state) {
  const std::string copy = GLog + "-reference.sql3";
  const std::string script = GLog + "-reference.sql";
  const std::string timings = GLog + "-reference.times";
  std::string sql = ".timer on\nbegin;\n";
  for (const char* c : kIndexColumns) sql += std::string("create index if not exists log_") + c + "_idx on log(" + c + ");\n";
  for (const char* c : {"client_ip", "client_name", "prog_name", "prog_version", "tse_client_name", "user_name",
                        "machine_user", "entry_class"})
    sql += std::string("select distinct ") + c + " from log order by " + c + ";\n";
  sql += "select ROWID, LOG_TIME, CLIENT_IP, CLIENT_NAME,  MACHINE_USER, PROG_NAME, PROG_VERSION, USER_NAME,  "
         "ENTRY_CLASS, SUMMARY  , TSE_CLIENT_NAME, PROG_PID  , THREAD_ID  from LOG where 1=1 order by LOG_TIME desc "
         "limit 50000;\ncommit;\n";
  bench::WriteFile(script, sql);
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      state.SkipWithError("cannot write the copy");
      break;
    }
    if (GStreamReference) {
      InflateInPieces(GLog, [&](const char* data, size_t n) { WriteAll(fd, data, n); });
    } else {
      const std::string database = InflatedWhole(bench::ReadFile(GLog));
      WriteAll(fd, database.data(), database.size());
    }
    ::close(fd);
    GRefCopySeconds = static_cast<double>(clock.elapsed()) / 1e3;
    // The statements' output is thrown away; only the timer's lines are kept.
    if (std::system(("sqlite3 '" + copy + "' < '" + script + "' | grep '^Run Time' > '" + timings + "'").c_str()) != 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    state.PauseTiming();
    const std::vector<double> seconds = bench::SQLiteTimerSeconds(bench::ReadFile(timings));
    // begin, 8 indexes, 8 distinct, the listing, commit
    if (seconds.size() == 19) {
      GRefIndexSeconds = GRefDistinctSeconds = 0;
      for (int i = 1; i <= 8; ++i) GRefIndexSeconds += seconds[static_cast<size_t>(i)];
      for (int i = 9; i <= 16; ++i) GRefDistinctSeconds += seconds[static_cast<size_t>(i)];
      GRefListingSeconds = seconds[17];
      GRefCommitSeconds = seconds[18];
    }
    std::remove(copy.c_str());
    state.ResumeTiming();
  }
  for (const std::string& file : {script, timings}) std::remove(file.c_str());
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  using namespace vt;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  InitRuntime();
  InitCoreLibrary();
  InitNetLibrary();
  InitXKRLibrary();
  InitGuiLibrary(argc, argv);
  if (const char* events = std::getenv("VT_BENCH_EVENTS")) GEvents = std::atoi(events);
  const char* given = std::getenv("VT_BENCH_LOG");
  const bool keep = given && *given;
  const char* tmp = std::getenv("TMPDIR");
  GLog = keep ? std::string(given)
              : std::string(tmp && *tmp ? tmp : "/tmp") + "/openlogbench-" + std::to_string(GEvents) + ".errlog";
  const char* reference = std::getenv("VT_BENCH_REFERENCE");
  GStreamReference = reference && *reference ? std::string(reference) == "stream" : GEvents > 1000000;
  if (!keep || !bench::FileExists(GLog)) {
    std::fprintf(stderr, "making %s...\n", GLog.c_str());
    const std::string make = std::string(VT_BINARY_DIR) + "/tools/make_errlog --events " + std::to_string(GEvents) +
                             " --seed 1 --compress 6 '" + GLog + "'";
    if (std::system(make.c_str()) != 0) return 1;
    // The maker streams its database through the codec: its peak does not grow with the events.
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    GMakerPeakMB = static_cast<double>(children.ru_maxrss) / 1024.0;
  }
  struct stat logStat {};
  ::stat(GLog.c_str(), &logStat);
  const double inputMB = static_cast<double>(logStat.st_size) / kMB;
  benchmark::RegisterBenchmark("OpenLogFile", BM_OpenLogFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  benchmark::RegisterBenchmark("zlib_write_sqlite3", BM_Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.Seconds["OpenLogFile/iterations:1/real_time"];
  const double ref = reporter.Seconds["zlib_write_sqlite3/iterations:1/real_time"];
  if (!keep) std::remove(GLog.c_str());
  std::remove(OurCopy().c_str());
  const double ratio = ref > 0 ? ours / ref : 0.0;
  std::printf("\nopening a %d-event .errlog: main window %.0f ms, zlib (%s) + write + sqlite3 tool %.0f ms; time ratio %.3f"
              " (goal <= %.2f: %s)\n",
              GEvents, ours * 1e3, GStreamReference ? "a MiB at a time" : "whole in memory", ref * 1e3, ratio, kGoal,
              ratio > 0 && ratio <= kGoal ? "met" : "NOT met");
  std::printf("ours, %.1f s of CPU: decode, copy and checks %lld ms; eight indexes %lld ms (", GOurCPU,
              static_cast<long long>(GUntilIndexes), static_cast<long long>(GIndexEnds[7] - GUntilIndexes));
  for (int i = 0; i < 8; ++i)
    std::printf("%s%s %lld", i ? ", " : "", kIndexColumns[i],
                static_cast<long long>(GIndexEnds[i] - (i ? GIndexEnds[i - 1] : GUntilIndexes)));
  std::printf("); eight boxes %lld ms; timer and listing %lld ms\n", static_cast<long long>(GBoxesEnd - GIndexEnds[7]),
              static_cast<long long>(GListingEnd - GBoxesEnd));
  std::printf("reference: inflate and write %.0f ms; sqlite3: eight indexes %.0f ms, eight distinct %.0f ms, listing %.0f ms, "
              "commit %.0f ms\n",
              GRefCopySeconds * 1e3, GRefIndexSeconds * 1e3, GRefDistinctSeconds * 1e3, GRefListingSeconds * 1e3,
              GRefCommitSeconds * 1e3);
  std::printf("memory of the open: peak RssAnon %.0f MB, VmHWM %.0f MB; input file %.0f MB, bound %.0f MB (%s)\n",
              static_cast<double>(GPeakAnon) / kMB, static_cast<double>(GHWM) / kMB, inputMB, inputMB + 150,
              static_cast<double>(GPeakAnon) / kMB <= inputMB + 150 ? "met" : "NOT met");
  if (GMakerPeakMB > 0)
    std::printf("make_errlog --compress 6: peak resident %.0f MB (bound %.0f MB: %s)\n", GMakerPeakMB, kMakerBoundMB,
                GMakerPeakMB <= kMakerBoundMB ? "met" : "NOT met");
  FiniGuiLibrary();
  FiniXKRLibrary();
  FiniNetLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
