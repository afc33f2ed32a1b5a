// The analyzer's log model on its own (no application object): the column table's orders, an
// open with its events against the sqlite3 tool, the listed rows, and the checks that keep a cut
// or damaged log from replacing a good copy. The logs come from tools/make_errlog.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "Libraries/UCompressor.h"
#include "XKR/SQLite3.h"
#include "XKR/XKR.h"
#include "app/AnalyzerLog.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/Unicode.h"
#include "support/OtherUser.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void MakeErrlog(const std::string& arguments, const std::string& output) {
  const std::string command = std::string(VT_BINARY_DIR) + "/tools/make_errlog " + arguments + " " + Quoted(output);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The sqlite3 tool's output lines (read-only).
std::vector<std::string> Sqlite3Lines(const std::string& database, const std::string& sql) {
  std::vector<std::string> lines;
  FILE* pipe = ::popen(("sqlite3 -readonly " + Quoted(database) + " " + Quoted(sql)).c_str(), "r");
  if (!pipe) return lines;
  char buffer[4096];
  std::string line;
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(line);
      line.clear();
    }
  }
  ::pclose(pipe);
  return lines;
}

// The SQLite3 driver reports its location in lower case.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".tmp") names.push_back(e.path().filename().string());
  return names;
}

class AnalyzerLogModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new test::TTempDir();
    MakeErrlog("--events 300 --seed 5", Dir->File("plain.sql3"));
    MakeErrlog("--events 300 --seed 5 --compress 8", Dir->File("lzm.errlog"));
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }
  void SetUp() override {
    Connexion = std::make_unique<TXKRConnexion>(nullptr);
    Connexion->SetMiddleware(u"SQLite3");
    Connexion->Params()->Clear();
    Connexion->Params()->Add(u"DB_NAME=");
    Query = std::make_unique<TXKRQuery>(nullptr);
    Query->SetConnexion(Connexion.get());
    Log = std::make_unique<TAnalyzerLog>(Connexion.get(), Query.get());
  }
  void TearDown() override {
    Log.reset();
    Query.reset();
    Connexion.reset();
  }
  static std::string Plain() { return test::ReadFileBytes(Dir->File("plain.sql3")); }

  static test::TTempDir* Dir;
  test::TTempDir Own;
  std::unique_ptr<TXKRConnexion> Connexion;
  std::unique_ptr<TXKRQuery> Query;
  std::unique_ptr<TAnalyzerLog> Log;
};

test::TTempDir* AnalyzerLogModel::Dir = nullptr;

// The table gives the indexes, the box fills and the filter conditions their columns and order.
TEST(AnalyzerLogColumns, GiveEachStepItsColumns) {
  auto names = [](const std::vector<int32_t>& columns) {
    std::vector<std::string> out;
    for (int32_t c : columns) out.push_back(ToUTF8(LogColumnName(kLogColumns[c])));
    return out;
  };
  EXPECT_EQ(names(LogIndexColumns()), (std::vector<std::string>{"log_time", "client_ip", "client_name", "prog_name",
                                                                "prog_version", "tse_client_name", "user_name",
                                                                "machine_user"}));
  EXPECT_EQ(names(LogFillColumns()), (std::vector<std::string>{"client_ip", "client_name", "prog_name", "prog_version",
                                                               "tse_client_name", "user_name", "machine_user",
                                                               "entry_class"}));
  std::vector<std::string> conditions;
  for (int32_t c : LogConditionColumns()) conditions.push_back(ToUTF8(kLogColumns[c].Condition));
  EXPECT_EQ(conditions, (std::vector<std::string>{"client_ip", "client_name", "tse_client_name", "prog_name",
                                                  "prog_version", "MACHINE_USER", "USER_NAME", "ENTRY_CLASS"}));
}

// Decode, open and prepare without any window: the events come in the open's order, the filter
// values are the tool's distinct values, and the listed rows are the tool's, newest first.
TEST_F(AnalyzerLogModel, OpensPreparesAndListsALog) {
  const std::string errlog = Own.File("def.errlog");
  MakeErrlog("--events 300 --seed 5 --compress 6", errlog);
  const std::string copy = Own.File("def.sql3");
  test::WriteFileBytes(copy, "old bytes");
  int replaced = 0;
  int64_t consumed = 0, size = -1;
  TLogCopyEvents copyEvents;
  copyEvents.Progress = [&](int64_t c, int64_t s) {
    EXPECT_GE(c, consumed);
    consumed = c;
    size = s;
  };
  copyEvents.BeforeReplace = [&] { ++replaced; };
  DecodeLogCopy(UTF8Decode(errlog), UTF8Decode(copy), copyEvents);
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(consumed, size);
  EXPECT_EQ(size, static_cast<int64_t>(test::ReadFileBytes(errlog).size()));
  EXPECT_TRUE(test::ReadFileBytes(copy) == Plain());

  std::vector<std::string> steps;
  std::map<int32_t, std::vector<std::string>> values;
  TLogOpenEvents events;
  events.Progress = [&](float p) { steps.push_back(std::to_string(p)); };
  events.Text = [&](const String& t) { steps.push_back(ToUTF8(t)); };
  events.FilterBegin = [&](int32_t c) { values[c].clear(); };
  events.FilterValue = [&](int32_t c, const String& v) { values[c].push_back(ToUTF8(v)); };
  events.FilterEnd = [&](int32_t c, bool complete) { EXPECT_TRUE(complete) << c; };
  Log->Open(UTF8Decode(copy));
  Log->Prepare(events);
  EXPECT_EQ(Log->Major(), 1);
  EXPECT_EQ(Log->Minor(), 2);
  ASSERT_EQ(steps.size(), 32u);
  EXPECT_EQ(steps[0], std::to_string(11.25f));
  EXPECT_EQ(steps[1], "Génerating index log (log_time)");
  EXPECT_EQ(steps[15], "Génerating index log (machine_user)");
  EXPECT_EQ(steps[16], "Preparing client_ip filter");
  EXPECT_EQ(steps[17], std::to_string(91.0f));
  EXPECT_EQ(steps[31], std::to_string(98.0f));
  ASSERT_EQ(values.size(), 8u);
  for (const auto& [c, list] : values) {
    const std::string column = ToUTF8(LogColumnName(kLogColumns[c]));
    EXPECT_EQ(list, Sqlite3Lines(copy, "select distinct " + column + " from log order by " + column)) << column;
  }

  TLogFilter filter;
  filter.Values[7] = UTF8Decode(values[lcEntryClass].at(0));
  std::vector<std::string> rows;
  const int32_t count = Log->ListRows(filter, [&](const TLogRow& row) {
    rows.push_back(std::to_string(row.RowID) + "|" + ToUTF8(*row.Text[lcClientIP]) + "|" +
                   std::to_string(row.Data[lcProgPID]) + "|" + ToUTF8(*row.Text[lcSummary]));
  });
  EXPECT_EQ(count, static_cast<int32_t>(rows.size()));
  EXPECT_EQ(rows, Sqlite3Lines(copy, "select rowid, client_ip, prog_pid, summary from log where entry_class = '" +
                                         values[lcEntryClass].at(0) + "' order by log_time desc, rowid"));
  EXPECT_EQ(Log->ListingCount(), 1);
}

// The copy is moved into place without a flush, so a crash can leave it cut, or at its size with
// nothing written (zeros), beside a journal of what stood there before: the next open of the log
// trusts none of it and lists the whole log.
TEST_F(AnalyzerLogModel, AnOpenAfterACrashTrustsNoCopyLeftBehind) {
  const std::string errlog = Own.File("crash.errlog"), copy = Own.File("crash.sql3");
  MakeErrlog("--events 300 --seed 5 --compress 6", errlog);
  const std::string plain = Plain();
  const struct {
    const char* what;
    std::string copy, journal;
  } cases[] = {
      {"cut in half", plain.substr(0, plain.size() / 2), ""},
      {"zeros", std::string(plain.size(), '\0'), ""},
      {"its first page with a journal beside it", plain.substr(0, 4096),
       std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7") + std::string(504, '\x01')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Log->Close();
    test::WriteFileBytes(copy, c.copy);
    if (!c.journal.empty()) test::WriteFileBytes(copy + "-journal", c.journal);
    DecodeLogCopy(UTF8Decode(errlog), UTF8Decode(copy));
    Log->Open(UTF8Decode(copy));
    Log->Prepare(TLogOpenEvents());
    EXPECT_EQ(Log->ListRows(TLogFilter(), [](const TLogRow&) {}), 300);
    EXPECT_FALSE(test::FileExistsAt(copy + "-journal"));
    EXPECT_EQ(Sqlite3Lines(copy, "pragma integrity_check"), std::vector<std::string>{"ok"});
  }
}

// A listed text that was met before is found again by its stored bytes instead of being converted:
// the caption must still be the field's own text (non-ASCII, cut at a NUL, not a text at all), the
// same text must give the same interned string, and none may outlive the listing's Tidy.
TEST_F(AnalyzerLogModel, ListsRepeatedTextsAsTheFieldGivesThem) {
  const std::string db = Own.File("texts.sql3");
  struct Case {
    const char* what;
    const char* value;  // SQL
    String expected;
  };
  const Case cases[] = {
      {"ASCII", "'host-1'", u"host-1"},
      {"ASCII again", "'host-1'", u"host-1"},
      {"non-ASCII", "'Zo\xc3\xab'", u"Zo\u00EB"},
      {"non-ASCII again", "'Zo\xc3\xab'", u"Zo\u00EB"},
      {"cut at a NUL", "'ab' || char(0) || 'cd'", u"ab"},
      {"the same text whole", "'ab'", u"ab"},
      {"null", "null", u""},
      {"a number", "42", u"42"},
      {"ASCII once more", "'host-1'", u"host-1"},
  };
  std::string sql =
      "create table LOG (LOG_TIME DATETIME, CLIENT_TIME DATETIME, CLIENT_IP VARCHAR(40), CLIENT_NAME VARCHAR(64), "
      "MACHINE_USER VARCHAR(64), TSE_CLIENT_NAME VARCHAR(64), PROG_NAME VARCHAR(64), PROG_VERSION VARCHAR(32), "
      "PROG_PID INTEGER, THREAD_ID INTEGER, USER_NAME VARCHAR(64), ENTRY_CLASS VARCHAR(64), SUMMARY TEXT, DETAILS "
      "TEXT); create table LOG_VERSION (VERSION VARCHAR(10)); insert into LOG_VERSION values ('1.2');";
  // Newest first: the first case gets the latest time. A blob in PROG_NAME on every row is not a
  // text and is read as the field reads it.
  int n = 0;
  for (const Case& c : cases)
    sql += "insert into LOG (LOG_TIME, CLIENT_IP, CLIENT_NAME, PROG_NAME) values (" + std::to_string(1000 - n++) + ", " +
           c.value + ", " + c.value + ", x'41004200');";
  ASSERT_EQ(std::system(("sqlite3 " + Quoted(db) + " " + Quoted(sql)).c_str()), 0);
  Log->Open(UTF8Decode(db));
  Log->Prepare(TLogOpenEvents());
  String blob;
  {
    TXKRQuery query(nullptr);
    query.SetConnexion(Connexion.get());
    query.LockOpen(u"select PROG_NAME from LOG limit 1");
    ASSERT_TRUE(query.Step());
    blob = query.FieldByIndex(0)->AsString();
    query.CloseUnLock();
  }
  for (int listing = 0; listing < 2; ++listing) {
    std::vector<std::pair<String, const String*>> texts;
    Log->ListRows(TLogFilter(), [&](const TLogRow& row) {
      texts.emplace_back(*row.Text[lcClientIP], row.Text[lcClientIP]);
      EXPECT_EQ(*row.Text[lcClientName], *row.Text[lcClientIP]);
      EXPECT_EQ(*row.Text[lcProgName], blob);
    });
    ASSERT_EQ(texts.size(), std::size(cases));
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i].first, cases[i].expected) << cases[i].what;
    EXPECT_EQ(texts[0].second, texts[1].second);
    EXPECT_EQ(texts[0].second, texts[8].second);
    EXPECT_EQ(texts[2].second, texts[3].second);
    Log->Tidy();
  }
}

// Texts whose bytes differ but may read alike (letter case, composed and decomposed accents,
// invalid or overlong UTF-8, a NUL, an empty text beside a null, a blob, numbers), each met twice
// and apart: every listed caption is what the field's AsString gives for its row, row for row,
// and two captions share one interned string exactly when their texts are equal.
TEST_F(AnalyzerLogModel, ListsTextsThatReadAlikeAsTheFieldReadsThem) {
  const std::string db = Own.File("alike.sql3");
  const char* values[] = {"'host-1'", "'HOST-1'", "'Host-1'", "cast(x'636166c3a9' as text)",
                          "cast(x'63616665cc81' as text)", "cast(x'ff41' as text)", "cast(x'fe41' as text)",
                          "cast(x'41c3' as text)", "cast(x'c0af' as text)", "cast(x'eda080' as text)", "''", "null",
                          "x'68692100'", "char(0) || 'x'", "char(233) || char(0) || 'x'", "42", "4.5", "' host-1'"};
  std::string sql =
      "create table LOG (LOG_TIME DATETIME, CLIENT_TIME DATETIME, CLIENT_IP VARCHAR(40), CLIENT_NAME VARCHAR(64), "
      "MACHINE_USER VARCHAR(64), TSE_CLIENT_NAME VARCHAR(64), PROG_NAME VARCHAR(64), PROG_VERSION VARCHAR(32), "
      "PROG_PID INTEGER, THREAD_ID INTEGER, USER_NAME VARCHAR(64), ENTRY_CLASS VARCHAR(64), SUMMARY TEXT, DETAILS "
      "TEXT); create table LOG_VERSION (VERSION VARCHAR(10)); insert into LOG_VERSION values ('1.2');";
  // Each value twice, the second round in reverse, so that a text is met again after the others;
  // CLIENT_NAME holds the values in the other order, so the two columns meet them apart.
  const int n = static_cast<int>(std::size(values));
  for (int i = 0; i < 2 * n; ++i) {
    const int a = i < n ? i : 2 * n - 1 - i, b = n - 1 - a;
    sql += "insert into LOG (LOG_TIME, CLIENT_IP, CLIENT_NAME) values (" + std::to_string(5000 - i) + ", " + values[a] + ", " +
           values[b] + ");";
  }
  ASSERT_EQ(std::system(("sqlite3 " + Quoted(db) + " " + Quoted(sql)).c_str()), 0);
  Log->Open(UTF8Decode(db));
  Log->Prepare(TLogOpenEvents());
  // The fields' own texts, row by row in the listing's order.
  std::vector<std::pair<String, String>> expected;
  {
    TXKRQuery query(nullptr);
    query.SetConnexion(Connexion.get());
    query.LockOpen(u"select CLIENT_IP, CLIENT_NAME from LOG order by LOG_TIME desc");
    while (query.Step()) expected.emplace_back(query.FieldByIndex(0)->AsString(), query.FieldByIndex(1)->AsString());
    query.CloseUnLock();
  }
  ASSERT_EQ(expected.size(), size_t(2 * n));
  for (int listing = 0; listing < 2; ++listing) {
    std::vector<const String*> texts;
    Log->ListRows(TLogFilter(), [&](const TLogRow& row) {
      texts.push_back(row.Text[lcClientIP]);
      texts.push_back(row.Text[lcClientName]);
    });
    ASSERT_EQ(texts.size(), expected.size() * 2);
    for (size_t i = 0; i < texts.size(); ++i) {
      const String& want = i % 2 ? expected[i / 2].second : expected[i / 2].first;
      EXPECT_EQ(*texts[i], want) << "row " << i / 2 << (i % 2 ? " name" : " ip");
      for (size_t j = 0; j < i; ++j) EXPECT_EQ(texts[i] == texts[j], *texts[i] == *texts[j]) << i << " " << j;
    }
    Log->Tidy();
  }
}

// Each filter box holds what "select distinct <column> from log order by <column>" gives, read
// through the same field, whatever the column holds and however it is declared: the boxes of
// indexed columns come from seeks in the index, which must meet the values in that order and
// compare them as that statement does (affinity, storage class, collation).
TEST_F(AnalyzerLogModel, FillsEachBoxAsASelectDistinct) {
  const char* const columns[] = {"CLIENT_IP",       "CLIENT_NAME", "MACHINE_USER", "PROG_NAME",
                                 "PROG_VERSION",    "USER_NAME",   "ENTRY_CLASS",  "TSE_CLIENT_NAME"};
  // Nulls, empty texts, case and accent look-alikes (composed and decomposed), numbers as texts,
  // integers and reals, blobs, a NUL, invalid UTF-8, leading and trailing blanks.
  const std::string kinds =
      "values (null), (''), ('a'), ('A'), ('e'), ('é'), (cast(x'65cc81' as text)), ('1'), (1), (1.0), (1.5), ('1.5'),"
      " (' 1'), ('1 '), (-0.0), (0), ('0'), (9223372036854775807), (9.3e18), (x''), (x'31'), (x'ff00'), (char(0)),"
      " (cast(x'ff41' as text)), ('abc'), ('ABC '), ('abc ')";
  auto table = [&](const std::string& declared) {
    std::string sql = "create table LOG (LOG_TIME DATETIME, CLIENT_TIME DATETIME, PROG_PID INTEGER, THREAD_ID INTEGER, "
                      "SUMMARY TEXT, DETAILS TEXT";
    for (const char* c : columns) sql += std::string(", ") + c + " " + declared;
    return sql + "); create table LOG_VERSION (VERSION VARCHAR(10)); insert into LOG_VERSION values ('1.2');";
  };
  // Each kind of value in every column, in another order in each column, every row repeated.
  auto fill = [&](int repeats) {
    std::string sql = "create temp table K (V); insert into K " + kinds + "; insert into LOG (LOG_TIME";
    for (const char* c : columns) sql += std::string(", ") + c;
    sql += ") select r.value * 1000 + K.rowid";
    for (size_t i = 0; i < std::size(columns); ++i)
      sql += ", (select V from K k2 where k2.rowid = (K.rowid * " + std::to_string(2 * i + 1) + ") % (select count(*) from K) + 1)";
    return sql + " from K, generate_series(1, " + std::to_string(repeats) + ") r;";
  };
  auto indexes = [&](const std::string& how) {
    std::string sql;
    // Named as the open names its own, in lower case.
    for (std::string c : columns) {
      for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      sql += "create index log_" + c + "_idx on LOG (" + c + how + ");";
    }
    return sql;
  };
  const struct {
    const char* name;
    std::string sql;
  } cases[] = {
      {"text columns", table("VARCHAR(64)") + fill(3)},
      {"columns without a type", table("") + fill(3)},
      {"integer columns", table("INTEGER") + fill(2)},
      {"columns declared nocase", table("VARCHAR(64) collate nocase") + fill(2)},
      {"nocase columns, binary indexes in place", table("VARCHAR(64) collate nocase") + fill(2) + indexes(" collate BINARY")},
      {"rtrim columns, their own indexes", table("TEXT collate rtrim") + fill(2) + indexes("")},
      {"one value many times", table("VARCHAR(64)") + "insert into LOG (CLIENT_IP, PROG_NAME) select 'x', null from generate_series(1, 20000);"},
      {"no rows", table("VARCHAR(64)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = Own.File(std::string("kinds-") + std::to_string(&c - cases) + ".sql3");
    ASSERT_EQ(std::system(("sqlite3 " + Quoted(db) + " " + Quoted(c.sql)).c_str()), 0);
    std::map<int32_t, std::vector<String>> boxes;
    TLogOpenEvents events;
    events.FilterBegin = [&](int32_t column) { boxes[column].clear(); };
    events.FilterValue = [&](int32_t column, const String& v) { boxes[column].push_back(v); };
    Log->Open(UTF8Decode(db));
    Log->Prepare(events);
    ASSERT_EQ(boxes.size(), 8u);
    for (const auto& [column, values] : boxes) {
      const String name = LogColumnName(kLogColumns[column]);
      std::vector<String> expected;
      TXKRQuery query(nullptr);
      query.SetConnexion(Connexion.get());
      query.LockOpen(u"select distinct " + name + u" from log order by " + name);
      while (query.Step()) expected.push_back(query.FieldByIndex(0)->IsNull() ? String() : query.FieldByIndex(0)->AsString());
      query.CloseUnLock();
      EXPECT_EQ(values, expected) << ToUTF8(name);
    }
    Log->Close();
  }
}

// The analyzer keeps one connexion for every log it opens. With the SQL trace on, the traced
// queries read the database's location; a second log must open all the same, and its lines name
// its own database.
TEST_F(AnalyzerLogModel, OpensASecondLogWhileTheSQLTraceIsOn) {
  const std::string trace = Own.File("trace.csv");
  test::WriteFileBytes(Own.File("vantrel.xkrtrace"), trace);
  SetupSQLTrace(Own.FileW("vantrel"));
  const TScopeExit traceOff{[&] { SetupSQLTrace(Own.FileW("no-such-program")); }};
  ASSERT_TRUE(SQLTraceActive());
  const std::string a = Own.File("a.sql3"), b = Own.File("b.sql3");
  test::WriteFileBytes(a, Plain());
  test::WriteFileBytes(b, Plain());
  for (const std::string& log : {a, b}) {
    SCOPED_TRACE(log);
    try {
      Log->Open(UTF8Decode(log));
      Log->Prepare(TLogOpenEvents());
    } catch (const Exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(Log->Major(), 1);
    EXPECT_EQ(ToUTF8(Connexion->DBLocationString()), Lower(log));
  }
  const std::string lines = test::ReadFileBytes(trace);
  EXPECT_NE(lines.find("," + Lower(a) + ","), std::string::npos);
  EXPECT_NE(lines.find("," + Lower(b) + ","), std::string::npos);
}

// A reader elsewhere (a user's sqlite3 tool in a read transaction on the copy) keeps the indexes
// from being committed. The indexes only speed the listing up: the open goes on without them, the
// boxes are filled and the log is listed, and the connexion holds no transaction (nor the lock
// that goes with it). Once the reader is gone, the next open makes them.
TEST_F(AnalyzerLogModel, AReaderElsewhereCostsTheIndexesNotTheOpen) {
  const std::string copy = Own.File("read.sql3");
  test::WriteFileBytes(copy, Plain());
  ASSERT_TRUE(LoadSQLiteEngine());
  sqlite3* reader = nullptr;
  ASSERT_EQ(SQLite3.open_v2(copy.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const TScopeExit closeReader{[&] { SQLite3.close(reader); }};
  ASSERT_EQ(SQLite3.exec(reader, "begin; select count(*) from LOG", nullptr, nullptr, nullptr), SQLITE_OK);
  auto indexes = [&] {
    return Sqlite3Lines(copy, "select count(*) from sqlite_master where type = 'index' and name like 'log_%_idx' and tbl_name = 'LOG'");
  };

  Connexion->Params()->SetValues(u"LOCK_TIMEOUT", u"100");
  Log->Open(UTF8Decode(copy));
  int complete = 0;
  TLogOpenEvents events;
  events.FilterEnd = [&](int32_t, bool done) { complete += done ? 1 : 0; };
  EXPECT_NO_THROW(Log->Prepare(events));
  EXPECT_EQ(complete, 8);
  EXPECT_FALSE(Connexion->InTransaction());
  EXPECT_GT(Log->ListRows({}, [](const TLogRow&) {}), 0);
  EXPECT_EQ(indexes(), std::vector<std::string>{"0"});

  ASSERT_EQ(SQLite3.exec(reader, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
  Log->Open(UTF8Decode(copy));
  Log->Prepare({});
  EXPECT_EQ(indexes(), std::vector<std::string>{"8"});
}

// A writer elsewhere (a change not yet committed) keeps the indexes from being made, an exclusive
// one the whole database from being read. Either way the open's preparation ends with no
// transaction left on the connexion, and when it fails, the error names the copy; once the writer
// is gone, the next open makes the indexes and lists the log.
TEST_F(AnalyzerLogModel, AWriterElsewhereLeavesNoTransactionBehind) {
  ASSERT_TRUE(LoadSQLiteEngine());
  for (const char* take : {"begin immediate; create table OTHER (A)", "begin exclusive; create table OTHER (A)"}) {
    SCOPED_TRACE(take);
    const std::string copy = Own.File("written.sql3");
    test::WriteFileBytes(copy, Plain());
    sqlite3* writer = nullptr;
    ASSERT_EQ(SQLite3.open_v2(copy.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const TScopeExit closeWriter{[&] { SQLite3.close(writer); }};
    ASSERT_EQ(SQLite3.exec(writer, take, nullptr, nullptr, nullptr), SQLITE_OK);
    Connexion->Params()->SetValues(u"LOCK_TIMEOUT", u"100");
    std::string error;
    try {
      Log->Open(UTF8Decode(copy));
      Log->Prepare({});
    } catch (const Exception& e) {
      error = ToUTF8(e.Message);
    }
    if (!error.empty()) {
      EXPECT_NE(error.find(copy), std::string::npos) << error;
    }
    EXPECT_FALSE(Connexion->InTransaction()) << error;
    ASSERT_EQ(SQLite3.exec(writer, "rollback", nullptr, nullptr, nullptr), SQLITE_OK);
    Log->Open(UTF8Decode(copy));
    Log->Prepare({});
    EXPECT_GT(Log->ListRows({}, [](const TLogRow&) {}), 0);
    EXPECT_EQ(Sqlite3Lines(copy, "select count(*) from sqlite_master where type = 'index' and name like 'log_%_idx' and tbl_name = 'LOG'"),
              std::vector<std::string>{"8"});
    Log->Close();
  }
}

// A database the user may not read, or that is no regular file, is refused by the check that runs
// before the shown log is closed, by name and with the reason, and a pipe without a writer is not
// waited on. The unreadable copy is tried by a user other than its owner (the tests run as root in
// CI, whom no mode stops); the shown log's connexion stays open and answers.
TEST_F(AnalyzerLogModel, TheCheckBeforeAnOpenRefusesADatabaseThatCannotBeRead) {
  // The other user must reach the folder (the run's private folders above it are 0700): each of
  // ours on the way may be searched, not listed, until the test ends.
  std::vector<std::pair<std::filesystem::path, std::filesystem::perms>> opened;
  const TScopeExit restore{[&] {
    for (const auto& [folder, perms] : opened) std::filesystem::permissions(folder, perms);
  }};
  for (std::filesystem::path p = Own.Path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & S_IXOTH)) continue;
    opened.emplace_back(p, std::filesystem::status(p).permissions());
    std::filesystem::permissions(p, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  }
  const std::string shown = Own.File("shown.sql3");
  test::WriteFileBytes(shown, Plain());
  Log->Open(UTF8Decode(shown));
  Log->Prepare({});

  const std::string unreadable = Own.File("unreadable.sql3");
  test::WriteFileBytes(unreadable, Plain());
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  EXPECT_EQ(test::RunAsOtherUser([&] { CheckLogDatabaseFile(UTF8Decode(unreadable)); }),
            "raised: ELogFileError: Cannot read \"" + unreadable + "\": Permission denied");

  const std::string fifo = Own.File("fifo.sql3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(Own.File("folder.sql3"));
  struct Case {
    const char* What;
    std::string Path;
    const char* Reason;
  };
  const Case cases[] = {
      {"FIFO", fifo, "not a regular file"},
      {"directory", Own.File("folder.sql3"), "Is a directory"},
      {"missing", Own.File("missing.sql3"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto check = std::async(std::launch::async, [&] {
      try {
        CheckLogDatabaseFile(UTF8Decode(c.Path));
        return std::string("passed");
      } catch (const ELogFileError& e) {
        return std::string(e.what());
      }
    });
    ASSERT_EQ(check.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.What << ": the check waits";
    EXPECT_EQ(check.get(), "Cannot read \"" + c.Path + "\": " + c.Reason) << c.What;
  }
  EXPECT_FALSE(test::FileExistsAt(Own.File("missing.sql3")));
  EXPECT_GT(Log->ListRows({}, [](const TLogRow&) {}), 0);
  // A copy whose lease another opener holds (a file server's, for a client writing it) is waited
  // for until the lease is given back, not refused.
  const std::string leased = Own.File("leased.sql3");
  test::WriteFileBytes(leased, Plain());
  test::TLeaseHolder lease(leased, F_WRLCK);
  if (lease.Held()) {
    EXPECT_NO_THROW(CheckLogDatabaseFile(UTF8Decode(leased)));
  }
}

// A decoded database that is cut or damaged never replaces the copy: the open fails naming the
// log, the old copy stays byte for byte, no temporary file is left and nothing is closed.
TEST_F(AnalyzerLogModel, KeepsTheOldCopyOfADamagedLog) {
  const std::string plain = Plain();
  ASSERT_GT(plain.size(), 8192u);
  const size_t pageSize = (static_cast<uint8_t>(plain[16]) << 8) | static_cast<uint8_t>(plain[17]);
  ASSERT_EQ(plain.size() % pageSize, 0u);
  auto withCount = [&](std::string bytes, uint32_t count) {
    for (int i = 0; i < 4; ++i) bytes[28 + i] = static_cast<char>(count >> (24 - 8 * i));
    return bytes;
  };
  const uint32_t pages = static_cast<uint32_t>(plain.size() / pageSize);
  std::string page1Damaged = plain;
  for (size_t i = 100; i < 112; ++i) page1Damaged[i] = '\x7f';
  const std::string lzm = test::ReadFileBytes(Dir->File("lzm.errlog"));

  struct Case {
    const char* What;
    std::string Log;
    const char16_t* Message;
  };
  const Case cases[] = {
      {"cut at a page boundary", "RAW" + plain.substr(0, 2 * pageSize), u"is cut or damaged"},
      {"cut mid-page", "RAW" + plain.substr(0, 2 * pageSize + 700), u"is cut or damaged"},
      {"header count larger than the file", "RAW" + withCount(plain, pages + 3), u"is cut or damaged"},
      {"zero count, partial page", "RAW" + withCount(plain, 0).substr(0, 3 * pageSize + 5), u"is cut or damaged"},
      {"header cut", "RAW" + plain.substr(0, 60), u"is cut or damaged"},
      {"schema page damaged", "RAW" + page1Damaged, u"is cut or damaged"},
      {"cut LZMA container", lzm.substr(0, lzm.size() * 2 / 3), u"is cut or damaged"},
      {"non-SQLite payload", "RAW" + test::RandomBytes(3 * pageSize, 4), u"does not hold an error-log database"},
  };
  const std::string copy = Own.File("x.sql3");
  const std::string good = plain + "the old copy's own tail";
  for (const Case& c : cases) {
    const std::string errlog = Own.File("x.errlog");
    test::WriteFileBytes(errlog, c.Log);
    test::WriteFileBytes(copy, good);
    bool replaced = false;
    TLogCopyEvents events;
    events.BeforeReplace = [&] { replaced = true; };
    try {
      DecodeLogCopy(UTF8Decode(errlog), UTF8Decode(copy), events);
      ADD_FAILURE() << c.What << ": no error";
    } catch (const ELogFileError& e) {
      EXPECT_NE(e.Message.find(c.Message), String::npos) << c.What << ": " << e.what();
      EXPECT_NE(e.Message.find(UTF8Decode(errlog)), String::npos) << c.What << ": " << e.what();
    }
    EXPECT_FALSE(replaced) << c.What;
    EXPECT_TRUE(test::ReadFileBytes(copy) == good) << c.What;
    EXPECT_EQ(Leftovers(Own.Path()), std::vector<std::string>()) << c.What;
  }
  // The header check alone on the cases it decides by the numbers: with a valid page count, the
  // database is that many pages and whatever follows is not its own (the engine reads no further);
  // a shorter file is cut.
  const auto* header = reinterpret_cast<const uint8_t*>(plain.data());
  const int64_t size = static_cast<int64_t>(plain.size());
  EXPECT_EQ(CheckDecodedDatabaseHeader(header, 100, size + 3, u"x"), size);
  EXPECT_EQ(CheckDecodedDatabaseHeader(header, 100, size + 5 * static_cast<int64_t>(pageSize), u"x"), size);
  EXPECT_THROW(CheckDecodedDatabaseHeader(header, 100, size - 1, u"x"), ELogFileError);
}

}  // namespace
}  // namespace vt
