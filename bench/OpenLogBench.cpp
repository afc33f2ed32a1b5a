// OpenLogBench: opening a 1,000,000-event ".errlog" (deflate) in the main window, offscreen, until
// the status text shows the listed events: read, decode straight into the copy's temporary
// sibling, the copy's checks, the eight indexes, the eight filter boxes and the first listing. The
// reference does the same work with the plain tools in the same run: zlib's inflate called
// directly, one write of the copy, and one sqlite3 run of the same eight index, eight distinct and
// listing statements (limit 50000, output thrown away) in one transaction. One run each; prints
// both times and their ratio, and the peak memory of our open: the peak of anonymous memory
// (RssAnon, sampled every 10 ms; the copy's pages that SQLite maps are page cache) and VmHWM, next
// to the bound of the input file's size + 150 MB. The open runs first, so VmHWM is its own.
//
// The log is made by make_errlog --seed 1 --compress 6 in $TMPDIR (VT_BENCH_EVENTS sets another
// number of events); it and the two decoded copies are removed after the run.
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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

int GEvents = 1000000;
std::string GLog;
int64_t GPeakAnon = 0;  // of our open
int64_t GHWM = 0;
int64_t GStageMs[4] = {};  // ends of the open's stages

constexpr double kMB = 1024.0 * 1024.0;

void BM_OpenLogFile(benchmark::State& state) {
  for (auto _ : state) {
    auto* form = new TAnalyzerMain(Application);
    bench::TRssAnonSampler sampler;
    // The stages: up to the first index (read, decode, copy, checks, version), the eight indexes,
    // the eight boxes, and the timer and listing.
    QElapsedTimer clock;
    clock.start();
    form->OnOpenProgress = [&](float percent, const String&) {
      if (percent == 11.25f) GStageMs[0] = clock.elapsed();
      if (percent == 91.0f) GStageMs[1] = clock.elapsed();
    };
    form->OpenLogFile(UTF8Decode(GLog));
    GStageMs[2] = clock.elapsed();
    while (form->StatusText().empty()) Application->HandleMessage(1);
    GStageMs[3] = clock.elapsed();
    GPeakAnon = sampler.Peak();
    GHWM = bench::StatusBytes("VmHWM:");
    state.counters["rows"] = form->VGData->RowCount();
    state.PauseTiming();
    delete form;
    state.ResumeTiming();
  }
}

std::string Inflated(const std::string& errlog) {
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

void BM_Reference(benchmark::State& state) {
  const std::string copy = GLog + "-reference.sql3";
  const std::string script = GLog + "-reference.sql";
  std::string sql = "begin;\n";
  for (const char* c : {"log_time", "client_ip", "client_name", "prog_name", "prog_version", "tse_client_name",
                        "user_name", "machine_user"})
    sql += std::string("create index if not exists log_") + c + "_idx on log(" + c + ");\n";
  for (const char* c : {"client_ip", "client_name", "prog_name", "prog_version", "tse_client_name", "user_name",
                        "machine_user", "entry_class"})
    sql += std::string("select distinct ") + c + " from log order by " + c + ";\n";
  sql += "select ROWID, LOG_TIME, CLIENT_IP, CLIENT_NAME,  MACHINE_USER, PROG_NAME, PROG_VERSION, USER_NAME,  "
         "ENTRY_CLASS, SUMMARY  , TSE_CLIENT_NAME, PROG_PID  , THREAD_ID  from LOG where 1=1 order by LOG_TIME desc "
         "limit 50000;\ncommit;\n";
  bench::WriteFile(script, sql);
  for (auto _ : state) {
    const std::string database = Inflated(bench::ReadFile(GLog));
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, database.data(), database.size()) != static_cast<ssize_t>(database.size())) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    if (std::system(("sqlite3 '" + copy + "' < '" + script + "' > /dev/null").c_str()) != 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
  }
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
  const char* tmp = std::getenv("TMPDIR");
  GLog = std::string(tmp && *tmp ? tmp : "/tmp") + "/openlogbench-" + std::to_string(GEvents) + ".errlog";
  std::fprintf(stderr, "making %s...\n", GLog.c_str());
  const std::string make = std::string(VT_BINARY_DIR) + "/tools/make_errlog --events " + std::to_string(GEvents) +
                           " --seed 1 --compress 6 '" + GLog + "'";
  if (std::system(make.c_str()) != 0) return 1;
  const double inputMB = static_cast<double>(bench::ReadFile(GLog).size()) / kMB;
  benchmark::RegisterBenchmark("OpenLogFile", BM_OpenLogFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  benchmark::RegisterBenchmark("zlib_write_sqlite3", BM_Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.Seconds["OpenLogFile/iterations:1/real_time"];
  const double ref = reporter.Seconds["zlib_write_sqlite3/iterations:1/real_time"];
  // The log and its decoded copies are not kept.
  for (const char* suffix : {"", "-reference.sql3", "-reference.sql"}) std::remove((GLog + suffix).c_str());
  std::remove(UTF8Encode(ChangeFileExt(UTF8Decode(GLog), u".sql3")).c_str());
  std::printf("\nopening a %d-event .errlog: main window %.0f ms, zlib + write + sqlite3 tool %.0f ms; time ratio %.3f"
              " (goal <= 0.45)\n",
              GEvents, ours * 1e3, ref * 1e3, ref > 0 ? ours / ref : 0.0);
  std::printf("stages: decode, copy and checks %lld ms; eight indexes %lld ms; eight boxes %lld ms; listing %lld ms\n",
              static_cast<long long>(GStageMs[0]), static_cast<long long>(GStageMs[1] - GStageMs[0]),
              static_cast<long long>(GStageMs[2] - GStageMs[1]), static_cast<long long>(GStageMs[3] - GStageMs[2]));
  std::printf("memory of the open: peak RssAnon %.0f MB, VmHWM %.0f MB; input file %.0f MB, bound %.0f MB (%s)\n",
              static_cast<double>(GPeakAnon) / kMB, static_cast<double>(GHWM) / kMB, inputMB, inputMB + 150,
              static_cast<double>(GPeakAnon) / kMB <= inputMB + 150 ? "met" : "not met");
  FiniGuiLibrary();
  FiniXKRLibrary();
  FiniNetLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
