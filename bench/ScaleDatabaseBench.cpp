// ScaleDatabaseBench: the scale bench of the database layer (see ScaleSupport.h for the table, the
// sizes and the bounds): the query component over the "SQLite3" middleware, next to a plain loop
// over the engine's C interface (the loader's bound entry points) doing the same work on the same
// file. Every run makes its database in a folder of this run before its timed part.
//
//     build-rel/bench/bench_ScaleDatabaseBench [--filter=text] [--scale=f] [--sizes=k] [--timeout=s]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ScaleSupport.h"
#include "Libraries/CoreLibrary.h"
#include "XKR/SQLite3.h"
#include "XKR/USQLiteTools.h"
#include "XKR/XKR.h"
#include "XKR/XKRLibrary.h"
#include "app/AnalyzerLog.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

using bench::scale::TBound;
using bench::scale::TRun;

std::string GFolder;

// The libraries and the engine, once per child process.
void StartDatabase() {
  static bool started = false;
  if (started) return;
  started = true;
  InitRuntime();
  InitCoreLibrary();
  InitXKRLibrary();
  if (!LoadSQLiteEngine()) {
    std::fprintf(stderr, "the SQLite engine was not found\n");
    _exit(4);
  }
}

// A fresh database file of this run, with the table T (ID, NAME, V) of n rows when n > 0.
std::string MakeDatabase(size_t n) {
  StartDatabase();
  const std::string path = GFolder + "/t.sql3";
  std::remove(path.c_str());
  TSQLiteBase db;
  db.Open(path, false);
  db.ExecSQL(u"create table T (ID INTEGER PRIMARY KEY, NAME VARCHAR(40), V DOUBLE)");
  db.BeginTransaction();
  for (size_t i = 1; i <= n; ++i)
    db.Exec(u"insert into T values (?, ?, ?)", {int64_t(i), u"name " + IntToStr(static_cast<int64_t>(i * 7919 % 100003)), i / 3.0});
  db.Commit();
  db.Close();
  return path;
}

// The connexion of the middleware to a file.
std::unique_ptr<TXKRConnexion> Connect(const std::string& path) {
  auto cx = std::make_unique<TXKRConnexion>(nullptr);
  cx->SetMiddleware(u"SQLite3");
  cx->Params()->Add(u"DB_NAME=" + UTF8Decode(path));
  cx->Open();
  return cx;
}

// A query of the connexion, locked for its life (a query's SQL changes under its lock).
struct TLockedQuery {
  TXKRQuery Q{nullptr};
  explicit TLockedQuery(TXKRConnexion* cx) {
    Q.SetConnexion(cx);
    Q.Lock();
  }
  ~TLockedQuery() {
    if (Q.Active()) Q.Close();
    Q.UnLock();
  }
};

sqlite3* OpenEngine(const std::string& path) {
  sqlite3* db = nullptr;
  SQLite3.open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  return db;
}

sqlite3_stmt* PrepareEngine(sqlite3* db, const String& sql) {
  sqlite3_stmt* stmt = nullptr;
  SQLite3.prepare16_v2(db, sql.data(), static_cast<int>(sql.size() * 2), &stmt, nullptr);
  return stmt;
}

int64_t CountRows(const std::string& path) {
  sqlite3* db = OpenEngine(path);
  sqlite3_stmt* stmt = PrepareEngine(db, u"select count(*) from T");
  SQLite3.step(stmt);
  const int64_t n = SQLite3.column_int64(stmt, 0);
  SQLite3.finalize(stmt);
  SQLite3.close(db);
  return n;
}

void AddRowRows(bench::scale::TScaleTable& table) {
  constexpr size_t kBase = 10000;
  // Inserts through one query whose parameters are set by name, every row, in one transaction.
  table.Add({"TXKRQuery ExecSQL insert, ParamByName, one transaction", "random", TBound::Linear, kBase,
             [](TRun& r) {
               const std::string path = MakeDatabase(0);
               auto cx = Connect(path);
               TLockedQuery locked(cx.get());
               TXKRQuery& q = locked.Q;
               q.SetSQLText(u"insert into T values (:ID, :NAME, :V)");
               r.Start();
               cx->StartTransaction();
               for (size_t i = 1; i <= r.N; ++i) {
                 q.ParamByName(u"ID")->SetAsInt64(static_cast<int64_t>(i));
                 q.ParamByName(u"NAME")->SetAsString(u"name " + IntToStr(static_cast<int64_t>(i)));
                 q.ParamByName(u"V")->SetAsFloat(i / 3.0);
                 q.ExecSQL();
               }
               cx->Commit();
               r.Stop();
               r.Check(CountRows(path) == static_cast<int64_t>(r.N), "inserted");
             },
             "engine prepare, bind, step, reset",
             [](TRun& r) {
               const std::string path = MakeDatabase(0);
               sqlite3* db = OpenEngine(path);
               r.Start();
               SQLite3.exec(db, "begin", nullptr, nullptr, nullptr);
               sqlite3_stmt* stmt = PrepareEngine(db, u"insert into T values (?, ?, ?)");
               for (size_t i = 1; i <= r.N; ++i) {
                 const String name = u"name " + IntToStr(static_cast<int64_t>(i));
                 SQLite3.bind_int64(stmt, 1, static_cast<sqlite3_int64>(i));
                 SQLite3.bind_text16(stmt, 2, name.data(), static_cast<int>(name.size() * 2), SQLITE_TRANSIENT);
                 SQLite3.bind_double(stmt, 3, i / 3.0);
                 SQLite3.step(stmt);
                 SQLite3.reset(stmt);
               }
               SQLite3.finalize(stmt);
               SQLite3.exec(db, "commit", nullptr, nullptr, nullptr);
               r.Stop();
               SQLite3.close(db);
             },
             "rows"});
  // The same through ExecSQL(sql, values): the text is the same at every row.
  table.Add({"TXKRQuery ExecSQL(sql, values) insert, one transaction", "random", TBound::Linear, kBase,
             [](TRun& r) {
               const std::string path = MakeDatabase(0);
               auto cx = Connect(path);
               TLockedQuery locked(cx.get());
               TXKRQuery& q = locked.Q;
               r.Start();
               cx->StartTransaction();
               for (size_t i = 1; i <= r.N; ++i)
                 q.ExecSQL(u"insert into T values (:ID, :NAME, :V)",
                           {int64_t(i), u"name " + IntToStr(static_cast<int64_t>(i)), i / 3.0});
               cx->Commit();
               r.Stop();
               r.Check(CountRows(path) == static_cast<int64_t>(r.N), "inserted");
             },
             "", nullptr, "rows"});
  for (const bool byName : {true, false}) {
    table.Add({std::string("TXKRQuery read every row, ") + (byName ? "FieldByName at each row" : "fields by index"), "random",
               TBound::Linear, kBase,
               [byName](TRun& r) {
                 const std::string path = MakeDatabase(r.N);
                 auto cx = Connect(path);
                 TLockedQuery locked(cx.get());
                 TXKRQuery& q = locked.Q;
                 q.SetSQLText(u"select ID, NAME, V from T");
                 r.Start();
                 q.Open();
                 int64_t rows = 0, sum = 0;
                 TXKRField* id = byName ? nullptr : q.FieldByIndex(0);
                 TXKRField* name = byName ? nullptr : q.FieldByIndex(1);
                 TXKRField* v = byName ? nullptr : q.FieldByIndex(2);
                 while (!q.Eof()) {
                   if (byName) {
                     id = q.FieldByName(u"ID");
                     name = q.FieldByName(u"NAME");
                     v = q.FieldByName(u"V");
                   }
                   sum += id->AsInt64() + static_cast<int64_t>(name->AsString().size() + v->AsFloat());
                   ++rows;
                   q.Next();
                 }
                 q.Close();
                 r.Stop();
                 TRun::Keep(sum);
                 r.Check(rows == static_cast<int64_t>(r.N), "every row");
               },
               "engine step and columns",
               [](TRun& r) {
                 const std::string path = MakeDatabase(r.N);
                 sqlite3* db = OpenEngine(path);
                 r.Start();
                 sqlite3_stmt* stmt = PrepareEngine(db, u"select ID, NAME, V from T");
                 int64_t sum = 0;
                 while (SQLite3.step(stmt) == SQLITE_ROW) {
                   const auto* s = static_cast<const char16_t*>(SQLite3.column_text16(stmt, 1));
                   const String name = s ? String(s) : String();
                   sum += SQLite3.column_int64(stmt, 0) + static_cast<int64_t>(name.size() + SQLite3.column_double(stmt, 2));
                 }
                 SQLite3.finalize(stmt);
                 r.Stop();
                 SQLite3.close(db);
                 TRun::Keep(sum);
               },
               "rows"});
  }
  // One select of n parameters, each set by its name (the engine takes up to 32,766).
  table.Add({"TXKRQuery ParamByName of each of n parameters", "n parameters", TBound::Linear, 300,
             [](TRun& r) {
               const std::string path = MakeDatabase(0);
               auto cx = Connect(path);
               TLockedQuery locked(cx.get());
               TXKRQuery& q = locked.Q;
               String sql = u"select count(*) from T where 1 in (:P0";
               for (size_t i = 1; i < r.N; ++i) sql += u", :P" + IntToStr(static_cast<int64_t>(i));
               sql += u")";
               q.SetSQLText(sql);
               q.ParamByIndex(0);
               r.Start();
               for (size_t i = 0; i < r.N; ++i) {
                 String name = IntToStr(static_cast<int64_t>(i));
                 name.insert(name.begin(), u'P');
                 q.ParamByName(name)->SetAsInt64(1);
               }
               r.Stop();
               q.Open();
               r.Check(!q.Eof(), "run");
             },
             // The same plainly: the engine's names (read before the timed part, as the query reads
             // them when it makes its parameters) in a hash table of upper-cased names, then each
             // name made, looked up and bound by its number.
             "engine names in std::unordered_map, bind_int64",
             [](TRun& r) {
               const std::string path = MakeDatabase(0);
               sqlite3* db = OpenEngine(path);
               String sql = u"select count(*) from T where 1 in (:P0";
               for (size_t i = 1; i < r.N; ++i) sql += u", :P" + IntToStr(static_cast<int64_t>(i));
               sql += u")";
               sqlite3_stmt* stmt = PrepareEngine(db, sql);
               std::vector<String> names;
               for (int i = 1; i <= SQLite3.bind_parameter_count(stmt); ++i)
                 names.push_back(UTF8Decode(SQLite3.bind_parameter_name(stmt, i) + 1));
               const auto upper = [](String s) {
                 for (char16_t& c : s)
                   if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
                 return s;
               };
               r.Start();
               std::unordered_map<String, int> index;
               for (size_t i = 0; i < names.size(); ++i) index.try_emplace(upper(names[i]), static_cast<int>(i) + 1);
               int bound = 0;
               for (size_t i = 0; i < r.N; ++i) {
                 String name = IntToStr(static_cast<int64_t>(i));
                 name.insert(name.begin(), u'P');
                 const auto found = index.find(upper(name));
                 if (found != index.end() && SQLite3.bind_int64(stmt, found->second, 1) == SQLITE_OK) ++bound;
               }
               r.Stop();
               SQLite3.finalize(stmt);
               SQLite3.close(db);
               r.Check(bound == static_cast<int>(r.N), "every parameter bound");
             },
             "parameters"});
  // The names of n tables, sorted, as the connexion lists them.
  table.Add({"TXKRConnexion TableNames", "n tables", TBound::NLogN, 100,
             [](TRun& r) {
               const std::string path = MakeDatabase(0);
               {
                 TSQLiteBase db;
                 db.Open(path, false);
                 db.BeginTransaction();
                 for (size_t i = 0; i < r.N; ++i) db.ExecSQL(u"create table X" + IntToStr(static_cast<int64_t>(i * 7919 % 100003)) + u" (A)");
                 db.Commit();
               }
               auto cx = Connect(path);
               TCustomXKRConnection* connection = cx->Acquire();
               r.Start();
               const String names = connection->TableNames(false);
               r.Stop();
               cx->Release(connection);
               r.Check(names.size() > r.N * 3, "listed");
             },
             "engine select of the names, std::sort",
             [](TRun& r) {
               const std::string path = MakeDatabase(0);
               sqlite3* db = OpenEngine(path);
               SQLite3.exec(db, "begin", nullptr, nullptr, nullptr);
               for (size_t i = 0; i < r.N; ++i)
                 SQLite3.exec(db, ("create table X" + std::to_string(i * 7919 % 100003) + " (A)").c_str(), nullptr, nullptr, nullptr);
               SQLite3.exec(db, "commit", nullptr, nullptr, nullptr);
               r.Start();
               sqlite3_stmt* stmt = PrepareEngine(db, u"select name from sqlite_master where type='table'");
               std::vector<String> names;
               while (SQLite3.step(stmt) == SQLITE_ROW) names.emplace_back(static_cast<const char16_t*>(SQLite3.column_text16(stmt, 0)));
               SQLite3.finalize(stmt);
               std::sort(names.begin(), names.end());
               r.Stop();
               SQLite3.close(db);
               TRun::Keep(names);
             },
             "tables"});
}

// The table B (ID, DATA) in a file of this run (its path in `path`), opened in the engine.
sqlite3* BlobDatabase(std::string* path = nullptr) {
  const std::string file = MakeDatabase(0);
  if (path) *path = file;
  sqlite3* db = OpenEngine(file);
  SQLite3.exec(db, "create table B (ID INTEGER PRIMARY KEY, DATA BLOB)", nullptr, nullptr, nullptr);
  return db;
}

// Row 1 of B holding the bytes, through the engine.
void InsertBlob(sqlite3* db, const RawByteString& data) {
  sqlite3_stmt* stmt = PrepareEngine(db, u"insert into B values (1, ?)");
  SQLite3.bind_blob(stmt, 1, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
  SQLite3.step(stmt);
  SQLite3.finalize(stmt);
}

// A log of n events whose CLIENT_IP holds `distinct` values. With `foreign`, the column is
// declared "collate nocase" and an index of the name the open makes stands in place already but
// "COLLATE BINARY" (a log written by another tool): the open's filter boxes must not seek in an
// index that cannot serve the column's comparisons, each seek would be a pass over the table.
std::string FilterLog(size_t n, size_t distinct, bool foreign) {
  StartDatabase();
  const std::string path = GFolder + "/foreign.sql3";
  std::remove(path.c_str());
  TSQLiteBase db;
  db.Open(path, false);
  db.ExecSQL(String(u"create table LOG (LOG_TIME DATETIME, CLIENT_TIME DATETIME, CLIENT_IP VARCHAR(40)") +
             (foreign ? u" collate nocase" : u"") + u", CLIENT_NAME "
             u"VARCHAR(64), MACHINE_USER VARCHAR(64), TSE_CLIENT_NAME VARCHAR(64), PROG_NAME VARCHAR(64), PROG_VERSION "
             u"VARCHAR(32), PROG_PID INTEGER, THREAD_ID INTEGER, USER_NAME VARCHAR(64), ENTRY_CLASS VARCHAR(64), SUMMARY TEXT, "
             u"DETAILS TEXT)");
  db.ExecSQL(u"create table LOG_VERSION (VERSION VARCHAR(10))");
  db.ExecSQL(u"insert into LOG_VERSION values ('1.2')");
  db.BeginTransaction();
  for (size_t i = 1; i <= n; ++i)
    db.Exec(u"insert into LOG (LOG_TIME, CLIENT_IP, PROG_NAME) values (?, ?, 'prog')",
            {int64_t(i), u"10.0." + IntToStr(static_cast<int64_t>(i * 7919 % distinct))});
  db.Commit();
  // The indexes the open makes, made before: the runs time the boxes' fill.
  for (const char16_t* c : {u"log_time", u"client_name", u"prog_name", u"prog_version", u"tse_client_name", u"user_name",
                            u"machine_user"})
    db.ExecSQL(u"create index log_" + String(c) + u"_idx on LOG (" + c + u")");
  db.ExecSQL(foreign ? u"create index log_client_ip_idx on LOG (CLIENT_IP COLLATE BINARY)"
                     : u"create index log_client_ip_idx on LOG (CLIENT_IP)");
  db.Close();
  return path;
}

// The open's indexes and filter boxes of a log (FilterLog), beside the engine's select distinct of
// the eight columns on it.
void AddLogRow(bench::scale::TScaleTable& table, const char* name, const char* shape, size_t base,
               size_t (*distinctOf)(size_t), bool foreign) {
  table.Add({name, shape, TBound::NLogN, base,
             [=](TRun& r) {
               const size_t distinct = distinctOf(r.N);
               const std::string path = FilterLog(r.N, distinct, foreign);
               TXKRConnexion connexion(nullptr);
               TXKRQuery query(nullptr);
               connexion.SetMiddleware(u"SQLite3");
               query.SetConnexion(&connexion);
               TAnalyzerLog log(&connexion, &query);
               size_t values = 0;
               TLogOpenEvents events;
               events.FilterValue = [&](int32_t c, const String&) { values += c == lcClientIP; };
               log.Open(UTF8Decode(path));
               r.Start();
               log.Prepare(events);
               r.Stop();
               log.Close();
               r.Check(values == distinct, "every distinct address");
             },
             "engine select distinct of the eight columns",
             [=](TRun& r) {
               const std::string path = FilterLog(r.N, distinctOf(r.N), foreign);
               sqlite3* db = OpenEngine(path);
               r.Start();
               size_t rows = 0;
               for (const char16_t* c : {u"CLIENT_IP", u"CLIENT_NAME", u"PROG_NAME", u"PROG_VERSION", u"TSE_CLIENT_NAME",
                                         u"USER_NAME", u"MACHINE_USER", u"ENTRY_CLASS"}) {
                 sqlite3_stmt* stmt = PrepareEngine(db, u"select distinct " + String(c) + u" from LOG order by " + c);
                 while (SQLite3.step(stmt) == SQLITE_ROW) ++rows;
                 SQLite3.finalize(stmt);
               }
               r.Stop();
               SQLite3.close(db);
               TRun::Keep(rows);
             },
             "events"});
}

void AddLogRows(bench::scale::TScaleTable& table) {
  // The index in place cannot serve the seeks: the one pass.
  AddLogRow(table, "TAnalyzerLog Prepare, filter boxes of a log whose index in place has another collation",
            "n / 10 distinct", 400, [](size_t n) { return n / 10; }, true);
  // The seeks' worst order, every value distinct: 4096 seeks, then the one pass.
  AddLogRow(table, "TAnalyzerLog Prepare, filter boxes, every address distinct", "n distinct", 5000,
            [](size_t n) { return n; }, false);
  // The seeks' best: one value over every event.
  AddLogRow(table, "TAnalyzerLog Prepare, filter boxes, one address", "1 distinct", 5000, [](size_t) { return size_t{1}; },
            false);
}

// One blob of n bytes written through a parameter and read back through a field.
void AddBlobRows(bench::scale::TScaleTable& table) {
  constexpr size_t kBase = 1'000'000;
  const auto blob = [](size_t n) {
    RawByteString b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 131);
    return b;
  };
  table.Add({"TXKRQuery blob written through a parameter", "one blob", TBound::Linear, kBase,
             [blob](TRun& r) {
               const std::string path = MakeDatabase(0);
               auto cx = Connect(path);
               TLockedQuery locked(cx.get());
               TXKRQuery& q = locked.Q;
               q.ExecSQL(u"create table B (ID INTEGER PRIMARY KEY, DATA BLOB)", {});
               q.SetSQLText(u"insert into B values (1, :DATA)");
               const RawByteString data = blob(r.N);
               r.Start();
               q.ParamByName(u"DATA")->SetAsBlob(data);
               q.ExecSQL();
               r.Stop();
             },
             "engine bind_blob, step",
             [blob](TRun& r) {
               sqlite3* db = BlobDatabase();
               const RawByteString data = blob(r.N);
               r.Start();
               InsertBlob(db, data);
               r.Stop();
               SQLite3.close(db);
             },
             "bytes"});
  table.Add({"TXKRQuery blob read through a field (AsBlobData)", "one blob", TBound::Linear, kBase,
             [blob](TRun& r) {
               std::string path;
               sqlite3* db = BlobDatabase(&path);
               InsertBlob(db, blob(r.N));
               SQLite3.close(db);
               auto cx = Connect(path);
               TLockedQuery locked(cx.get());
               TXKRQuery& q = locked.Q;
               q.SetSQLText(u"select DATA from B");
               r.Start();
               q.Open();
               const RawByteString read = q.FieldByIndex(0)->AsBlobData();
               q.Close();
               r.Stop();
               r.Check(read.size() == r.N, "whole");
             },
             "engine column_blob into a string",
             [blob](TRun& r) {
               sqlite3* db = BlobDatabase();
               InsertBlob(db, blob(r.N));
               r.Start();
               sqlite3_stmt* stmt = PrepareEngine(db, u"select DATA from B");
               SQLite3.step(stmt);
               const RawByteString read(static_cast<const char*>(SQLite3.column_blob(stmt, 0)), static_cast<size_t>(SQLite3.column_bytes(stmt, 0)));
               SQLite3.finalize(stmt);
               r.Stop();
               SQLite3.close(db);
               TRun::Keep(read);
             },
             "bytes"});
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  char folder[] = "/tmp/scaledatabase-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  vt::GFolder = folder;
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) setenv(v, folder, 1);
  vt::bench::scale::TScaleTable table("database");
  vt::AddRowRows(table);
  vt::AddBlobRows(table);
  vt::AddLogRows(table);
  const int result = table.Main(argc, argv);
  std::system((std::string("rm -rf '") + folder + "'").c_str());
  return result;
}
