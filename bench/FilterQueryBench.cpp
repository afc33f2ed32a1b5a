// FilterQueryBench: the main window's listing (TAnalyzerLog::ListRows: the filter's statement
// through TXKRConnexion and TXKRQuery, newest first, at most 50,000 rows, each read and converted
// as the grid is given them, without the grid), next to the sqlite3 command-line tool running the
// same SQL (with "limit 50000", output thrown away) on the same file in the same run. Three
// filters, each a row with its time ratio: one program and a summary text, the summary text alone
// (goal: at most 1.0), and one program alone.
//
// The database is made once in the build folder (bench/errlog-1m.sql3, 1,000,000 events) with
// make_errlog; VT_BENCH_DATABASE names another one instead: a log database, or an ".errlog" whose
// copy the window's open writes beside it (and leaves there, so that the next rounds can be given
// the copy itself). Before the measurements the main window opens the database (offscreen), as a
// user's first open does, so the file holds the eight indexes the window makes, made by the
// window's own statements, and both sides query the database the window queries. Each filter
// runs once by either road before the timing, so that neither pays for reading the file first.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "BenchSupport.h"
#include "XKR/SQLite3.h"
#include "XKR/UDBTools.h"
#include "XKR/XKR.h"
#include "app/AnalyzerLibraries.h"
#include "app/AnalyzerLog.h"
#include "app/FAnalyzerMain.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

constexpr int kEvents = 1000000;
std::string GDatabase;

struct TFilterCase {
  const char* Name;
  TLogFilter Filter;
  double Goal;  // 0: none
  std::string SQL;  // as the listing runs it, for the tool
};
std::vector<TFilterCase> GFilters;

// The log as the window holds it: its connexion, its query and the listing's model, opened and
// prepared (version read, indexes there, boxes filled) once.
struct TOpenLog {
  TXKRConnexion Connexion{nullptr};
  TXKRQuery Query{nullptr};
  TAnalyzerLog Log{&Connexion, &Query};
  TOpenLog() {
    Connexion.SetMiddleware(u"SQLite3");
    Query.SetConnexion(&Connexion);
    Log.Open(UTF8Decode(GDatabase));
    Log.Prepare(TLogOpenEvents());
  }
};

void BM_Components(benchmark::State& state, const TFilterCase* filter) {
  TOpenLog open;
  int64_t lines = 0;
  for (auto _ : state) {
    int64_t sum = 0;
    lines = open.Log.ListRows(filter->Filter, [&sum](const TLogRow& row) {
      sum += row.RowID + row.Data[0];
      for (const String* text : row.Text)
        if (text) sum += static_cast<int64_t>(text->size());
    });
    open.Log.Tidy();
    benchmark::DoNotOptimize(sum);
  }
  open.Log.Close();
  state.counters["lines"] = static_cast<double>(lines);
}

// The tool's run of a filter's statement, its output thrown away.
std::string ToolCommand(const TFilterCase& filter) {
  return "sqlite3 -readonly '" + GDatabase + "' \"" + filter.SQL + " limit 50000\" > /dev/null";
}

void BM_SQLiteCLI(benchmark::State& state, const TFilterCase* filter) {
  const std::string command = ToolCommand(*filter);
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
  const char* given = std::getenv("VT_BENCH_DATABASE");
  if (given && *given) {
    GDatabase = given;
  } else {
    GDatabase = bench::BenchDir() + "/errlog-1m.sql3";
    if (!bench::FileExists(GDatabase)) {
      std::fprintf(stderr, "making %s (once)...\n", GDatabase.c_str());
      const std::string make = std::string(VT_BINARY_DIR) + "/tools/make_errlog --events " + std::to_string(kEvents) +
                               " --seed 7 '" + GDatabase + "'";
      if (std::system(make.c_str()) != 0) return 1;
    }
  }
  OpenInWindow(GDatabase);
  // An ".errlog" is queried in the copy the window wrote.
  GDatabase = UTF8Encode(LogCopyPathOf(UTF8Decode(GDatabase)));
  // The most frequent program, and a summary text.
  String program;
  {
    TOpenLog open;
    open.Query.Lock();
    open.Query.SetSQLText(u"select PROG_NAME as P from LOG group by PROG_NAME order by count(*) desc limit 1");
    open.Query.Open();
    if (open.Query.Step()) program = open.Query.GetStringField(u"P");
    open.Query.Close();
    open.Query.UnLock();
    TLogFilter programAndSummary, summary, programOnly;
    programAndSummary.Values[3] = programOnly.Values[3] = program;  // the box of prog_name
    programAndSummary.Summary = summary.Summary = u"ion";
    GFilters = {
        {"program+summary", programAndSummary, 0, {}},
        {"summary", summary, 1.0, {}},
        {"program", programOnly, 0, {}},
    };
    for (TFilterCase& f : GFilters) {
      for (const String& line : FilterSQLLines(f.Filter, open.Log.Major(), open.Log.Minor())) f.SQL += UTF8Encode(line);
      if (f.SQL.find_first_of("\"$`\\") != std::string::npos) {
        std::fprintf(stderr, "the program's name does not fit the tool's command line\n");
        return 1;
      }
    }
    open.Log.Close();
  }
  // Each filter once by either road before anything is timed: the first run of a filter reads its
  // pages from the disk (on a 10M-event copy, several GB that the page cache may not hold), and
  // whichever road ran first paid for the other.
  for (TFilterCase& f : GFilters) {
    TOpenLog open;
    open.Log.ListRows(f.Filter, [](const TLogRow&) {});
    open.Log.Close();
    if (std::system(ToolCommand(f).c_str()) != 0) return 1;
  }
  for (TFilterCase& f : GFilters) {
    benchmark::RegisterBenchmark((std::string("components/") + f.Name).c_str(), BM_Components, &f)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
    benchmark::RegisterBenchmark((std::string("sqlite3_cli/") + f.Name).c_str(), BM_SQLiteCLI, &f)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
  }
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  int indexes = 0;
  {
    TXKRConnexion connexion(nullptr);
    connexion.SetMiddleware(u"SQLite3");
    connexion.Params()->Add(u"DB_NAME=" + UTF8Decode(GDatabase));
    connexion.Open();
    indexes = CountIndexes(connexion);
    connexion.Close();
  }
  std::printf("\nfilter queries on %s (%d indexes on LOG), mean of 5 runs each:\n", GDatabase.c_str(), indexes);
  for (const TFilterCase& f : GFilters) {
    const double ours = reporter.Seconds[std::string("components/") + f.Name + "/iterations:5/real_time"];
    const double cli = reporter.Seconds[std::string("sqlite3_cli/") + f.Name + "/iterations:5/real_time"];
    const double ratio = cli > 0 ? ours / cli : 0.0;
    std::printf("  %-16s components %8.1f ms, sqlite3 tool %8.1f ms; time ratio %.3f", f.Name, ours * 1e3, cli * 1e3, ratio);
    if (f.Goal > 0)
      std::printf(" (goal <= %.2f: %s)", f.Goal, ratio > 0 && ratio <= f.Goal ? "met" : "NOT met");
    std::printf("\n");
  }
  FreeAnalyzerWindows();
  StopAnalyzerLibraries();
  return 0;
}
