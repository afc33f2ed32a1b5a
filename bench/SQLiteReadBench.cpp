// SQLiteReadBench: reads 1,000,000 rows of a log-like table (ID, time stamp, level, source, message)
// through the "SQLite3" middleware's query, next to a plain loop over the engine's C interface
// (the loader's bound entry points) on the same file in the same run, and prints the time ratio
// (goal <= 1.3). Both read every column of every row into the same C++ values (texts as String).
// The database is made once in the build folder (bench/log-1m.sql3).
#include <cstdio>

#include "BenchSupport.h"
#include "Libraries/CoreLibrary.h"
#include "XKR/USQLiteTools.h"
#include "XKR/XKRLibrary.h"
#include "XKR/XKRSQLite3.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

constexpr int kRows = 1000000;
// Both roads read these columns by position, 0 for ID to 4 for MSG, so a change of order here must
// be followed in both loops.
const char16_t kSelect[] = u"select ID, TS, LEVEL, SOURCE, MSG from LOG";
std::string GDatabase;

// Fills the table under a ".tmp" name and renames it only once committed and closed, so a run cut
// short leaves nothing under the name that main looks for.
void MakeDatabase(const std::string& path) {
  std::fprintf(stderr, "making %s (once)...\n", path.c_str());
  TSQLiteBase db;
  db.Open(path + ".tmp", false);
  db.ExecSQL(u"create table LOG (ID INTEGER PRIMARY KEY, TS DATETIME, LEVEL INTEGER, SOURCE VARCHAR(40), MSG TEXT)");
  // One transaction around all the inserts; without it SQLite would commit each row by itself,
  // which is far slower.
  db.BeginTransaction();
  const String sources[] = {u"UCrashLogging", u"XKRSQLite3", u"HTTPServer", u"P2PNode"};
  for (int i = 1; i <= kRows; ++i) {
    // The text follows from i alone, so every build gives the same rows: i = 1000 gives "Request
    // 1000 handled in 3 ms by worker 8, retried after a lost DB connection".
    const String msg = u"Request " + IntToStr(i) + u" handled in " + IntToStr(i % 997) + u" ms by worker " +
                       IntToStr(i % 16) + (i % 5 == 0 ? String(u", retried after a lost DB connection") : String());
    // TS counts in days and moves on one second a row: row 86400 holds 46001.0.
    db.Exec(u"insert into LOG values (?, ?, ?, ?, ?)",
            {int64_t(i), 46000.0 + i / 86400.0, int32_t(i % 5), sources[i % 4], msg});
  }
  db.Commit();
  db.Close();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

void BM_Middleware(benchmark::State& state) {
  for (auto _ : state) {
    // Connexion and query are made anew in each iteration, so opening and preparing are timed too,
    // as in the engine's loop.
    TXKRSQLite3Connection cx;
    cx.SetParams(u"DB_NAME=" + UTF8Decode(GDatabase) + u",READ_ONLY=Y");
    cx.Open();
    TXKRSQLite3Query query;
    query.SetConnexion(&cx);
    query.SetSQLText(kSelect);
    uint32_t autoTx = 0;
    query.Open(autoTx);
    // The fields are looked up once, before the loop, and the same pointers read each row after
    // Next.
    TXKRField* id = query.FieldByIndex(0);
    TXKRField* ts = query.FieldByIndex(1);
    TXKRField* level = query.FieldByIndex(2);
    TXKRField* source = query.FieldByIndex(3);
    TXKRField* msg = query.FieldByIndex(4);
    int64_t rows = 0, sum = 0;
    while (!query.Eof()) {
      sum += id->AsInt64() + level->AsInteger();
      // The value goes into no sum, so DoNotOptimize keeps the compiler from dropping the read.
      benchmark::DoNotOptimize(ts->AsDateTime());
      String s = source->AsString();
      String m = msg->AsString();
      sum += static_cast<int64_t>(s.size() + m.size());
      ++rows;
      query.Next();
    }
    query.Close();
    cx.Close();
    benchmark::DoNotOptimize(sum);
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_EngineLoop(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = nullptr;
    SQLite3.open_v2(GDatabase.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    const String sql = kSelect;
    // prepare16_v2 takes the length in bytes, hence two for each UTF-16 unit.
    SQLite3.prepare16_v2(db, sql.data(), static_cast<int>(sql.size() * 2), &stmt, nullptr);
    int64_t rows = 0, sum = 0;
    while (SQLite3.step(stmt) == SQLITE_ROW) {
      sum += SQLite3.column_int64(stmt, 0) + SQLite3.column_int(stmt, 2);
      benchmark::DoNotOptimize(SQLite3.column_double(stmt, 1));
      // column_text16 gives null for an SQL NULL, and its pointer holds only until the next step,
      // so the String is built at once.
      const auto* s16 = static_cast<const char16_t*>(SQLite3.column_text16(stmt, 3));
      String s = s16 ? String(s16) : String();
      const auto* m16 = static_cast<const char16_t*>(SQLite3.column_text16(stmt, 4));
      String m = m16 ? String(m16) : String();
      sum += static_cast<int64_t>(s.size() + m.size());
      ++rows;
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    SQLite3.finalize(stmt);
    SQLite3.close(db);
    benchmark::DoNotOptimize(sum);
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  using namespace vt;
  InitRuntime();
  InitCoreLibrary();
  InitXKRLibrary();
  if (!LoadSQLiteEngine()) {
    std::fprintf(stderr, "SQLite3 DLL not found\n");
    return 1;
  }
  GDatabase = bench::BenchDir() + "/log-1m.sql3";
  // An existing file is taken as it is; after a change to kRows it must be deleted, or both loops
  // report a wrong row count.
  if (!bench::FileExists(GDatabase)) MakeDatabase(GDatabase);
  benchmark::RegisterBenchmark("middleware", BM_Middleware)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  benchmark::RegisterBenchmark("engine", BM_EngineLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The keys must match the registrations above: Iterations(5) adds "/iterations:5" to the name
  // and UseRealTime adds "/real_time".
  const double ours = reporter.Seconds["middleware/iterations:5/real_time"];
  const double engine = reporter.Seconds["engine/iterations:5/real_time"];
  // When the engine's time is 0, as when a command-line filter leaves that run out, the ratio
  // prints as 0.000 instead of dividing by zero.
  std::printf("\n%d rows: middleware %.1f ms, engine loop %.1f ms; time ratio middleware/engine %.3f (goal <= 1.3)\n",
              kRows, ours * 1e3, engine * 1e3, engine > 0 ? ours / engine : 0.0);
  FiniXKRLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
