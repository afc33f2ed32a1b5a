// FilterQueryBench: the main window's filter query (one program chosen, a summary text, newest
// first, at most 50,000 rows read by name as the grid reads them) through TXKRConnexion and
// TXKRQuery on a 1,000,000-event log, next to the sqlite3 command-line tool running the same SQL
// (with "limit 50000", output thrown away) on the same file in the same run; prints the time ratio.
// The log is made once in the build folder (bench/errlog-1m.sql3) with make_errlog; before the
// measurements the main window opens it (offscreen), as a user's first open does, so the file
// holds the eight indexes the window makes, made by the window's own statements, and both sides
// query the database the window queries.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "BenchSupport.h"
#include "XKR/SQLite3.h"
#include "XKR/UDBTools.h"
#include "XKR/XKR.h"
#include "app/AnalyzerLibraries.h"
#include "app/FAnalyzerMain.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

constexpr int kEvents = 1000000;
constexpr int kMaxLines = 50000;
std::string GDatabase;
String GSQL;

int64_t ReadFilter(TXKRConnexion& connexion) {
  TXKRQuery query(nullptr);
  query.SetConnexion(&connexion);
  query.Lock();
  query.SetSQLText(GSQL);
  query.Open();
  int64_t lines = 0, sum = 0;
  while (query.Step() && lines < kMaxLines) {
    sum += query.GetIntegerField(u"ROWID");
    benchmark::DoNotOptimize(query.GetDateTimeField(u"LOG_TIME"));
    for (const char16_t* name : {u"CLIENT_IP", u"CLIENT_NAME", u"MACHINE_USER", u"PROG_NAME", u"PROG_VERSION",
                                 u"USER_NAME", u"ENTRY_CLASS", u"SUMMARY", u"TSE_CLIENT_NAME"})
      sum += static_cast<int64_t>(query.GetStringField(name).size());
    sum += query.GetInt64Field(u"PROG_PID") + query.GetInt64Field(u"THREAD_ID");
    ++lines;
  }
  query.Close();
  query.UnLock();
  benchmark::DoNotOptimize(sum);
  return lines;
}

void BM_Components(benchmark::State& state) {
  TXKRConnexion connexion(nullptr);
  connexion.SetMiddleware(u"SQLite3");
  connexion.Params()->Add(u"DB_NAME=" + UTF8Decode(GDatabase));
  connexion.Open();
  int64_t lines = 0;
  for (auto _ : state) lines = ReadFilter(connexion);
  connexion.Close();
  state.counters["lines"] = static_cast<double>(lines);
}

void BM_SQLiteCLI(benchmark::State& state) {
  const std::string command =
      "sqlite3 -readonly '" + GDatabase + "' \"" + UTF8Encode(GSQL) + " limit 50000\" > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
}

// The window's open of the log: its eight indexes (and nothing else that stays in the file).
void OpenInWindow(const std::string& database) {
  auto* form = new TAnalyzerMain(Application);
  form->OpenLogFile(UTF8Decode(database));
  while (form->StatusText().empty()) Application->HandleMessage(1);
  delete form;
}

int CountIndexes(TXKRConnexion& connexion) {
  TXKRQuery query(nullptr);
  query.SetConnexion(&connexion);
  query.Lock();
  query.SetSQLText(u"select count(*) as N from sqlite_master where type = 'index' and upper(tbl_name) = 'LOG'");
  query.Open();
  const int count = query.Step() ? static_cast<int>(query.GetInt64Field(u"N")) : 0;
  query.Close();
  query.UnLock();
  return count;
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  using namespace vt;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  StartAnalyzerLibraries(argc, argv);
  if (!LoadSQLiteEngine()) {
    std::fprintf(stderr, "SQLite3 DLL not found\n");
    return 1;
  }
  GDatabase = bench::BenchDir() + "/errlog-1m.sql3";
  if (!bench::FileExists(GDatabase)) {
    std::fprintf(stderr, "making %s (once)...\n", GDatabase.c_str());
    const std::string make = std::string(VT_BINARY_DIR) + "/tools/make_errlog --events " + std::to_string(kEvents) +
                             " --seed 7 '" + GDatabase + "'";
    if (std::system(make.c_str()) != 0) return 1;
  }
  OpenInWindow(GDatabase);
  // The window's statement for the most frequent program and a summary text.
  const String program = u"(select PROG_NAME from LOG group by PROG_NAME order by count(*) desc limit 1)";
  GSQL = u"select ROWID, LOG_TIME, CLIENT_IP, CLIENT_NAME,  MACHINE_USER, PROG_NAME, PROG_VERSION, USER_NAME,  "
         u"ENTRY_CLASS, SUMMARY  , TSE_CLIENT_NAME, PROG_PID  , THREAD_ID  from LOG where 1=1 and PROG_NAME=" +
         program + u" and SUMMARY Like '%" + EscapeSQLLike(u"ion") + u"%' escape '/' order by LOG_TIME desc";
  benchmark::RegisterBenchmark("components", BM_Components)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  benchmark::RegisterBenchmark("sqlite3_cli", BM_SQLiteCLI)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.Seconds["components/iterations:5/real_time"];
  const double cli = reporter.Seconds["sqlite3_cli/iterations:5/real_time"];
  int indexes = 0;
  {
    TXKRConnexion connexion(nullptr);
    connexion.SetMiddleware(u"SQLite3");
    connexion.Params()->Add(u"DB_NAME=" + UTF8Decode(GDatabase));
    connexion.Open();
    indexes = CountIndexes(connexion);
    connexion.Close();
  }
  std::printf("\nfilter query on %d events (%d indexes on LOG): components %.1f ms, sqlite3 tool %.1f ms; time ratio %.3f\n",
              kEvents, indexes, ours * 1e3, cli * 1e3, cli > 0 ? ours / cli : 0.0);
  FreeAnalyzerWindows();
  StopAnalyzerLibraries();
  return 0;
}
