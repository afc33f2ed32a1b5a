// LogIndexBench: the open's index and filter stage alone (TAnalyzerLog::Prepare over the window's
// connexion and query: the version, the eight indexes in one transaction, the eight distinct-value
// fills), beside the sqlite3 command-line tool running the same statements in one transaction on
// the same decoded copy, in the same run. The log's database is decoded once (DecodeLogCopy, as
// the open writes it); every round copies it afresh for each road, so both build the indexes on a
// copy without them, written just before (its pages in the page cache). Rounds alternate which
// road goes first; prints each round, the medians of the real times and of the CPU times, per
// index, and the ratio beside the open's share of the goal (our eight indexes and boxes at most
// the tool's time).
//
// VT_BENCH_LOG names the ".errlog" (by default make_errlog's 1,000,000 events, --seed 1
// --compress 6, made once in the build folder); VT_BENCH_ROUNDS the rounds (3). The copies live
// in the build folder and are removed at the end.
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "BenchSupport.h"
#include "XKR/SQLite3.h"
#include "XKR/XKR.h"
#include "app/AnalyzerLibraries.h"
#include "app/AnalyzerLog.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

const char* const kIndexColumns[] = {"log_time",     "client_ip",       "client_name", "prog_name",
                                     "prog_version", "tse_client_name", "user_name",   "machine_user"};
const char* const kFillColumns[] = {"client_ip",       "client_name", "prog_name",    "prog_version",
                                    "tse_client_name", "user_name",   "machine_user", "entry_class"};

struct TRound {
  double Index[8] = {};  // seconds per index
  double Indexes = 0, Boxes = 0, Total = 0, CPU = 0;
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double CPUSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void CopyBase(const std::string& base, const std::string& copy) {
  std::filesystem::remove(copy);
  std::filesystem::copy_file(base, copy);
}

TRound Ours(const std::string& database) {
  TRound round;
  TXKRConnexion connexion(nullptr);
  TXKRQuery query(nullptr);
  connexion.SetMiddleware(u"SQLite3");
  query.SetConnexion(&connexion);
  TAnalyzerLog log(&connexion, &query);
  const double cpu = CPUSeconds(RUSAGE_SELF);
  const double start = Now();
  // The wait form's progress: i x 90 / 8 as index i begins, then 91, 92, ... as each box begins.
  std::vector<double> marks;
  TLogOpenEvents events;
  events.Progress = [&](float) { marks.push_back(Now()); };
  log.Open(UTF8Decode(database));
  log.Prepare(events);
  log.Close();
  round.Total = Now() - start;
  round.CPU = CPUSeconds(RUSAGE_SELF) - cpu;
  if (marks.size() < 9) throw std::runtime_error("the open gave too few progress steps");
  for (int i = 0; i < 8; ++i) round.Index[i] = marks[static_cast<size_t>(i + 1)] - marks[static_cast<size_t>(i)];
  round.Indexes = marks[8] - marks[0];
  round.Boxes = round.Total - (marks[8] - start);
  return round;
}

TRound Tool(const std::string& database, const std::string& script, const std::string& timings) {
  TRound round;
  const double cpu = CPUSeconds(RUSAGE_CHILDREN);
  const double start = Now();
  if (std::system(("sqlite3 '" + database + "' < '" + script + "' | grep '^Run Time' > '" + timings + "'").c_str()) != 0)
    throw std::runtime_error("sqlite3 failed");
  round.Total = Now() - start;
  round.CPU = CPUSeconds(RUSAGE_CHILDREN) - cpu;
  const std::vector<double> seconds = bench::SQLiteTimerSeconds(bench::ReadFile(timings));
  // begin, 8 indexes, 8 distinct, commit
  if (seconds.size() != 18) throw std::runtime_error("unexpected sqlite3 timer output");
  for (int i = 0; i < 8; ++i) round.Index[i] = seconds[static_cast<size_t>(i + 1)];
  for (double s : round.Index) round.Indexes += s;
  round.Boxes = round.Total - round.Indexes;
  return round;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void Print(const char* name, const TRound& r) {
  std::printf("  %-5s total %6.2f s (CPU %6.2f s): indexes %6.2f s (", name, r.Total, r.CPU, r.Indexes);
  for (int i = 0; i < 8; ++i) std::printf("%s%.2f", i ? " " : "", r.Index[i]);
  std::printf("), boxes and commit %5.2f s\n", r.Boxes);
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
  const char* given = std::getenv("VT_BENCH_LOG");
  const std::string log = given && *given ? std::string(given) : bench::MakeErrlog(1000000, 1, 6);
  const char* roundsText = std::getenv("VT_BENCH_ROUNDS");
  const int rounds = roundsText && *roundsText ? std::max(1, std::atoi(roundsText)) : 3;
  const std::string dir = bench::BenchDir();
  const std::string base = dir + "/logindex-base.sql3", copy = dir + "/logindex-copy.sql3";
  const std::string script = dir + "/logindex.sql", timings = dir + "/logindex.times";
  std::fprintf(stderr, "decoding %s...\n", log.c_str());
  DecodeLogCopy(UTF8Decode(log), UTF8Decode(base));
  std::string sql = ".timer on\nbegin;\n";
  for (const char* c : kIndexColumns) sql += std::string("create index if not exists log_") + c + "_idx on log(" + c + ");\n";
  for (const char* c : kFillColumns) sql += std::string("select distinct ") + c + " from log order by " + c + ";\n";
  sql += "commit;\n";
  bench::WriteFile(script, sql);

  std::vector<TRound> ours, tool;
  for (int r = 0; r < rounds; ++r) {
    for (int road = 0; road < 2; ++road) {
      const bool oursNow = (road == 0) == (r % 2 == 0);
      CopyBase(base, copy);
      if (oursNow)
        ours.push_back(Ours(copy));
      else
        tool.push_back(Tool(copy, script, timings));
    }
    std::printf("round %d:\n", r + 1);
    Print("ours", ours.back());
    Print("tool", tool.back());
    std::fflush(stdout);
  }
  for (const std::string& file : {base, copy, script, timings}) std::filesystem::remove(file);

  auto median = [](const std::vector<TRound>& runs, double TRound::*field) {
    std::vector<double> values;
    for (const TRound& r : runs) values.push_back(r.*field);
    return Median(values);
  };
  std::printf("\nmedians of %d rounds:\n", rounds);
  for (const auto* side : {&ours, &tool}) {
    std::printf("  %-5s total %6.2f s (CPU %6.2f s): indexes %6.2f s (", side == &ours ? "ours" : "tool",
                median(*side, &TRound::Total), median(*side, &TRound::CPU), median(*side, &TRound::Indexes));
    for (int i = 0; i < 8; ++i) {
      std::vector<double> values;
      for (const TRound& r : *side) values.push_back(r.Index[i]);
      std::printf("%s%s %.2f", i ? ", " : "", kIndexColumns[i], Median(values));
    }
    std::printf("), boxes and commit %.2f s\n", median(*side, &TRound::Boxes));
  }
  const double ratio = median(tool, &TRound::Total) > 0 ? median(ours, &TRound::Total) / median(tool, &TRound::Total) : 0;
  std::printf("indexes and boxes, ours / tool: %.3f real, %.3f CPU (goal <= 1.00: %s)\n", ratio,
              median(tool, &TRound::CPU) > 0 ? median(ours, &TRound::CPU) / median(tool, &TRound::CPU) : 0.0,
              ratio > 0 && ratio <= 1.0 ? "met" : "NOT met");
  FreeAnalyzerWindows();
  StopAnalyzerLibraries();
  return 0;
}
