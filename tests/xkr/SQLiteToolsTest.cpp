// TSQLiteBase against real database files: the open pragmas, the single cached statement, the
// integer result of Exec and the error paths. Journal mode is read back with the sqlite3 tool.
#include <gtest/gtest.h>

#include "XKR/USQLiteTools.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"
#include "xkr/SQLiteTestSupport.h"

namespace vt {
namespace {

using test::RunSqlite3;

// A read-only open of a missing file creates it and opens it read-write, in WAL mode.
TEST(SQLiteBase, ReadOnlyOpenOfAMissingFileCreatesAWALDatabase) {
  test::TTempDir dir;
  const std::string file = dir.File("new.db");
  TSQLiteBase db;
  db.Open(file, true);
  ASSERT_TRUE(test::FileExistsAt(file));
  db.ExecSQL(u"create table T (A INTEGER)");
  EXPECT_EQ(db.Exec(u"insert into T values (5) returning A"), 5);
  EXPECT_EQ(db.Exec(u"PRAGMA temp_store"), 2);  // MEMORY
  EXPECT_EQ(db.Exec(u"PRAGMA synchronous"), 1);  // NORMAL
  db.Close();
  EXPECT_EQ(RunSqlite3(file, "pragma journal_mode"), "wal\n");
  EXPECT_EQ(RunSqlite3(file, "select A from T"), "5\n");

  // An existing file opens read-only: writes fail with the engine's message.
  db.Open(file, true);
  EXPECT_EQ(db.Exec(u"select count(*) from T"), 1);
  try {
    db.ExecSQL(u"insert into T values (6)");
    ADD_FAILURE() << "read-only write succeeded";
  } catch (const ESQLite& e) {
    EXPECT_EQ(e.Message, u"attempt to write a readonly database");
  }
}

// Exec returns the first column of the first row only when it is an INTEGER.
TEST(SQLiteBase, ExecResults) {
  test::TTempDir dir;
  TSQLiteBase db;
  db.Open(dir.File("r.db"), false);
  db.ExecSQL(u"create table N (ID INTEGER PRIMARY KEY, NAME TEXT, V)");
  struct Case { const char16_t* sql; int64_t result; };
  const Case cases[] = {
      {u"PRAGMA user_version", 0},
      {u"select 'text'", 0},
      {u"select 2.5", 0},
      {u"select null", 0},
      {u"insert into N (NAME) values ('a') returning ID", 1},
      {u"insert into N (NAME) values ('b') returning ID", 2},
      {u"select max(ID) from N", 2},
      {u"select 9223372036854775807", INT64_MAX},
      {u"delete from N where ID = 0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(db.Exec(c.sql), c.result) << UTF8Encode(c.sql);
  // Typed parameters, bound as 1, 2, ...; a byte string is a blob, a text a text.
  const String name = u"n\u00e9";
  EXPECT_EQ(db.Exec(u"insert into N (NAME, V) values (?, ?) returning ID", {name, RawByteString("\x01\x02", 2)}), 3);
  EXPECT_EQ(db.Exec(u"select count(*) from N where NAME = ? and typeof(V) = 'blob'", {name}), 1);
}

// A text without a statement (empty, blank, a comment) runs nothing and gives 0; the connection
// and the cached statement go on.
TEST(SQLiteBase, TextsWithoutAStatementRunNothing) {
  test::TTempDir dir;
  TSQLiteBase db;
  db.Open(dir.File("e.db"), false);
  db.ExecSQL(u"create table T (A INTEGER)");
  for (const char16_t* text : {u"", u"   ", u"-- nothing", u"", u"   "}) {
    EXPECT_EQ(db.Exec(text), 0) << UTF8Encode(text);
    EXPECT_EQ(db.Exec(text, {int64_t(1)}), 0) << UTF8Encode(text);
  }
  EXPECT_EQ(db.Exec(u"insert into T values (4) returning A"), 4);
  EXPECT_EQ(db.Exec(u""), 0);
  EXPECT_EQ(db.Exec(u"select count(*) from T"), 1);
}

// The same text reuses the statement; another text in between, or a new Open, prepares again.
TEST(SQLiteBase, OneCachedStatementPerDistinctText) {
  test::TTempDir dir;
  TSQLiteBase db;
  db.Open(dir.File("c.db"), false);
  const String count = u"select count(*) from sqlite_master";
  const int base = db.PrepareCount();
  db.Exec(count);
  db.Exec(count);
  EXPECT_EQ(db.PrepareCount(), base + 1);
  db.Exec(u"select 1");
  db.Exec(count);
  EXPECT_EQ(db.PrepareCount(), base + 3);
  db.Close();
  db.Open(dir.File("c.db"), false);
  const int reopened = db.PrepareCount();
  db.Exec(count);
  EXPECT_EQ(db.PrepareCount(), reopened + 1);
}

// A failing step raises the engine's message and leaves the statement ready: the next call with
// the same text runs it again (reset, bindings cleared).
TEST(SQLiteBase, FailedStepKeepsTheStatementUsable) {
  test::TTempDir dir;
  TSQLiteBase db;
  db.Open(dir.File("f.db"), false);
  db.ExecSQL(u"create table U (K INTEGER UNIQUE)");
  const String insert = u"insert into U values (?)";
  db.Exec(insert, {int32_t(1)});
  const int prepared = db.PrepareCount();
  try {
    db.Exec(insert, {int32_t(1)});
    ADD_FAILURE() << "duplicate accepted";
  } catch (const ESQLite& e) {
    EXPECT_EQ(e.Message, u"UNIQUE constraint failed: U.K");
  }
  EXPECT_EQ(db.Exec(insert, {int32_t(2)}), 0);
  EXPECT_EQ(db.PrepareCount(), prepared);
  // Bindings were cleared: without values the parameter is NULL.
  db.Exec(insert);
  EXPECT_EQ(db.Exec(u"select count(*) from U where K is null"), 1);
  // A failed preparation caches nothing.
  EXPECT_THROW(db.Exec(u"select * from Missing"), ESQLite);
  EXPECT_EQ(db.Exec(u"select count(*) from U"), 3);
}

TEST(SQLiteBase, ErrorTexts) {
  EXPECT_EQ(ESQLite::CreateDLLNotFound().Message, u"SQLite3 DLL not found");
  EXPECT_EQ(ESQLite(static_cast<sqlite3*>(nullptr)).Message, u"Unknown SQLite Error");
  EXPECT_EQ(String(ESQLite::CreateDLLNotFound().ClassName()), u"ESQLite");
  // A file that cannot be opened: the engine's message, and the object stays closed.
  test::TTempDir dir;
  TSQLiteBase db;
  try {
    db.Open(dir.File("no/such/folder.db"), false);
    ADD_FAILURE() << "opened";
  } catch (const ESQLite& e) {
    EXPECT_EQ(e.Message, u"unable to open database file");
  }
  EXPECT_EQ(db.DB(), nullptr);
}

// A statement that answers with a row is ended (committed) before Exec returns, and a failure
// there is the statement's: a deferred foreign key broken by an INSERT ... RETURNING raises.
TEST(SQLiteBase, EndingARowStatementCanFail) {
  test::TTempDir dir;
  TSQLiteBase db;
  db.Open(dir.File("k.db"), false);
  db.ExecSQL(u"PRAGMA foreign_keys = ON");
  db.ExecSQL(u"create table P (ID INTEGER PRIMARY KEY)");
  db.ExecSQL(u"create table C (ID INTEGER PRIMARY KEY, P REFERENCES P (ID) DEFERRABLE INITIALLY DEFERRED)");
  try {
    db.Exec(u"insert into C (P) values (5) returning ID");
    ADD_FAILURE() << "broken foreign key accepted";
  } catch (const ESQLite& e) {
    EXPECT_EQ(e.Message, u"FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(db.Exec(u"select count(*) from C"), 0);
  db.ExecSQL(u"insert into P values (5)");
  EXPECT_EQ(db.Exec(u"insert into C (P) values (5) returning ID"), 1);
  EXPECT_EQ(RunSqlite3(dir.File("k.db"), "select P from C"), "5\n");
}

}  // namespace
}  // namespace vt
