// OpenLogBench: opening a 1,000,000-event ".errlog" (deflate) in the main window, offscreen, until
// the status text shows the listed events: read, decode, the copy written through its temporary
// sibling, the eight indexes, the eight filter boxes and the first listing. The reference does the
// same work with the plain tools in the same run: zlib's inflate called directly, one write of the
// copy, and one sqlite3 run of the same eight index, eight distinct and listing statements (limit
// 50000, output thrown away) in one transaction. One run each; prints both times and their ratio.
// The log is made once in the build folder (bench/errlog-1m-def.errlog) by make_errlog; the two
// decoded copies are removed after the run.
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

constexpr int kEvents = 1000000;
std::string GLog;

void BM_OpenLogFile(benchmark::State& state) {
  for (auto _ : state) {
    auto* form = new TAnalyzerMain(Application);
    form->OpenLogFile(UTF8Decode(GLog));
    while (form->StatusText().empty()) Application->HandleMessage(1);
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
  const std::string copy = bench::BenchDir() + "/errlog-1m-reference.sql3";
  const std::string script = bench::BenchDir() + "/open-reference.sql";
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
  GLog = bench::BenchDir() + "/errlog-1m-def.errlog";
  if (!bench::FileExists(GLog)) {
    std::fprintf(stderr, "making %s (once)...\n", GLog.c_str());
    const std::string make = std::string(VT_BINARY_DIR) + "/tools/make_errlog --events " + std::to_string(kEvents) +
                             " --seed 7 --compress 6 '" + GLog + "'";
    if (std::system(make.c_str()) != 0) return 1;
  }
  benchmark::RegisterBenchmark("OpenLogFile", BM_OpenLogFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  benchmark::RegisterBenchmark("zlib_write_sqlite3", BM_Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.Seconds["OpenLogFile/iterations:1/real_time"];
  const double ref = reporter.Seconds["zlib_write_sqlite3/iterations:1/real_time"];
  // The two decoded copies are remade at every run: not kept.
  for (const char* copy : {"/errlog-1m-def.sql3", "/errlog-1m-reference.sql3"}) std::remove((bench::BenchDir() + copy).c_str());
  std::printf("\nopening a %d-event .errlog: main window %.0f ms, zlib + write + sqlite3 tool %.0f ms; time ratio %.3f\n",
              kEvents, ours * 1e3, ref * 1e3, ref > 0 ? ours / ref : 0.0);
  FiniGuiLibrary();
  FiniXKRLibrary();
  FiniNetLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
