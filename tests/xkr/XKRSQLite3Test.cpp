// The "SQLite3" middleware against real database files: connection parameters and open pragmas,
// every field type (checked with SQL typeof() and the sqlite3 tool), the declared-type table, the
// automatic, manual and savepoint transactions, busy waits against a second connection, schema
// introspection, the SQL function SHA1 and the error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Libraries/UBase64.h"
#include "XKR/XKR.h"
#include "XKR/XKRSQLite3.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/TestSupport.h"
#include "xkr/FakeMiddleware.h"
#include "xkr/SQLiteTestSupport.h"

namespace vt {
namespace {

using StdXKR::EXKRException;
using test::RunSqlite3;

// A connection on a file of the test's own folder.
class SQLite3Test : public ::testing::Test {
 protected:
  std::unique_ptr<TXKRSQLite3Connection> Connect(const String& extraParams = u"", const std::string& name = "t.db") {
    auto cx = std::make_unique<TXKRSQLite3Connection>();
    cx->SetParams(u"DB_NAME=" + UTF8Decode(FDir.File(name)) + extraParams);
    cx->Open();
    return cx;
  }
  std::unique_ptr<TXKRSQLite3Query> Query(TXKRSQLite3Connection* cx, const String& sql) {
    auto q = std::make_unique<TXKRSQLite3Query>();
    q->SetConnexion(cx);
    q->SetSQLText(sql);
    return q;
  }
  void Exec(TXKRSQLite3Connection* cx, const String& sql) {
    uint32_t count = 0;
    Query(cx, sql)->ExecSQL(count);
  }
  // The first column of the first row as text.
  String Scalar(TXKRSQLite3Connection* cx, const String& sql) {
    auto q = Query(cx, sql);
    uint32_t count = 0;
    q->Open(count);
    String value = q->Eof() ? String(u"<none>") : q->FieldByIndex(0)->AsString();
    q->Close();
    return value;
  }
  std::string File(const std::string& name = "t.db") { return FDir.File(name); }

  test::TTempDir FDir;
};

std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return UTF8Encode(e.Message);
  }
  return "<no error>";
}

TEST_F(SQLite3Test, ParametersAndLocation) {
  TXKRSQLite3Connection cx;
  struct Case { const char16_t* params; int32_t timeOut; bool readOnly; };
  const Case cases[] = {
      {u"DB_NAME=/Data/Logs.DB", 3000, false},
      {u"lock_timeout=250,read_only=Y", 250, true},
      {u"LOCK_TIMEOUT=abc", 3000, false},
      {u"LOCK_TIMEOUT=-5", 0, false},
      {u"LOCK_TIMEOUT=", 0, false},  // empty: the previous value stays
  };
  for (const auto& c : cases) {
    cx.SetParams(c.params);
    EXPECT_EQ(cx.LockTimeOut(), c.timeOut) << UTF8Encode(c.params);
    EXPECT_EQ(cx.OpenReadOnly(), c.readOnly) << UTF8Encode(c.params);
  }
  // DB_NAME absent from later lists: the name stays; the location is the name in lower case.
  EXPECT_EQ(cx.DBLocationString(), u"/data/logs.db");
  EXPECT_EQ(cx.DBEngine(), dbSQLite);
  cx.SetParams(u"AUTO_VACUUM=Oui,JOURNAL_MODE=WAL,SYNCHRONOUS=FULL");
  EXPECT_TRUE(cx.AutoVacuum());
  EXPECT_EQ(cx.JournalMode(), u"WAL");
  EXPECT_EQ(cx.Synchronous(), u"FULL");
  cx.SetParams(u"AUTO_VACUUM=N");
  EXPECT_FALSE(cx.AutoVacuum());
  EXPECT_EQ(cx.JournalMode(), u"");
  const String doc = TXKRSQLite3Connection::HTMLAliasDocumentation();
  EXPECT_TRUE(doc.starts_with(u"Connects to an SQLite3 database (3.40.1)<p><b>DB_NAME</b>: database filename.<br>"));
  EXPECT_TRUE(doc.ends_with(u"<b>SYNCHRONOUS</b>: specify synchronous mode (NORMAL by default).<br>"));
  const TMiddlewareClasses classes = GetMiddlewareClasses(u"sqlite3");
  EXPECT_EQ(classes.ConnectionClass->ClassInfo, TXKRSQLite3Connection::StaticClass());
  EXPECT_EQ(classes.QueryClass->ClassInfo, TXKRSQLite3Query::StaticClass());
}

// A writable open sets the page size, the journal and synchronous modes and auto-vacuum; a
// read-only one runs synchronous only.
TEST_F(SQLite3Test, OpenPragmas) {
  auto cx = Connect(u",AUTO_VACUUM=Y,JOURNAL_MODE=WAL");
  EXPECT_TRUE(cx->Connected());
  EXPECT_EQ(Scalar(cx.get(), u"PRAGMA synchronous"), u"1");
  Exec(cx.get(), u"create table T (A)");
  cx->Close();
  EXPECT_FALSE(cx->Connected());
  EXPECT_EQ(RunSqlite3(File(), "pragma page_size; pragma journal_mode; pragma auto_vacuum"), "4096\nwal\n1\n");

  auto ro = Connect(u",READ_ONLY=Y,SYNCHRONOUS=OFF");
  EXPECT_EQ(Scalar(ro.get(), u"PRAGMA synchronous"), u"0");
  EXPECT_EQ(MessageOf([&] { Exec(ro.get(), u"insert into T values (1)"); }),
            "Error while executing: attempt to write a readonly database");

  // Pragma values are bare words only; a missing file opened read-only fails without a handle.
  TXKRSQLite3Connection bad;
  bad.SetParams(u"DB_NAME=" + UTF8Decode(File()) + u",\"JOURNAL_MODE=WAL; drop table T\"");
  EXPECT_EQ(MessageOf([&] { bad.Open(); }), "Invalid JOURNAL_MODE value \"WAL; drop table T\"");
  TXKRSQLite3Connection missing;
  missing.SetParams(u"DB_NAME=" + UTF8Decode(File("none.db")) + u",READ_ONLY=Y");
  EXPECT_EQ(MessageOf([&] { missing.Open(); }), "Unknown Error while opening DB \"" + File("none.db") + "\"");
  EXPECT_FALSE(missing.Connected());
  EXPECT_EQ(missing.ConnectionID(), 0);
}

// Each setter stores its SQL type; the values read back unchanged, also through the sqlite3 tool.
TEST_F(SQLite3Test, EveryValueTypeRoundTrips) {
  auto cx = Connect();
  Exec(cx.get(), u"create table V (S VARCHAR(30), I INTEGER, L INT64, F FLOAT, D DATETIME, B BLOB, C INT64, N, E BLOB, Z TEXT)");
  auto ins = Query(cx.get(), u"insert into V values (:s, :i, :l, :f, :d, :b, :c, :n, :e, :z)");
  ASSERT_EQ(ins->ParamCount(), 10);
  const String text = u"\u00e9t\u00e9 \U0001F600 'quoted'";
  const RawByteString blob("\x00\xff\x10", 3);
  ins->FindParam(u"S")->SetAsString(text);
  ins->FindParam(u"i")->SetAsInteger(-123456);
  ins->FindParam(u"L")->SetAsInt64(INT64_MIN);
  ins->FindParam(u"F")->SetAsFloat(0.1);
  ins->FindParam(u"D")->SetAsDateTime(45000.75);
  ins->FindParam(u"B")->SetAsBlob(blob);
  ins->FindParam(u"C")->SetAsCurrency(Currency{15000});  // 1.5
  ins->FindParam(u"N")->SetNull();
  ins->FindParam(u"E")->SetAsBlob(RawByteString());
  ins->FindParam(u"Z")->SetAsString(String());
  uint32_t count = 0;
  ins->ExecSQL(count);
  EXPECT_EQ(count, 1u);

  EXPECT_EQ(RunSqlite3(File(), "select typeof(S), typeof(I), typeof(L), typeof(F), typeof(D), typeof(B), typeof(C), "
                               "typeof(N), typeof(E), typeof(Z), hex(B), C, L, D, quote(Z) from V"),
            "text|integer|integer|real|real|blob|integer|null|null|text|00FF10|15000|-9223372036854775808|45000.75|''\n");
  EXPECT_EQ(RunSqlite3(File(), "select hex(S) from V"), "C3A974C3A920F09F9880202771756F74656427\n");

  auto q = Query(cx.get(), u"select * from V");
  q->Open(count);
  EXPECT_EQ(count, 2u);  // the row set started an automatic transaction
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FindField(u"S")->AsString(), text);
  EXPECT_EQ(q->FindField(u"I")->AsInteger(), -123456);
  EXPECT_EQ(q->FindField(u"L")->AsInt64(), INT64_MIN);
  EXPECT_EQ(q->FindField(u"F")->AsFloat(), 0.1);
  EXPECT_EQ(q->FindField(u"D")->AsDateTime(), 45000.75);
  EXPECT_EQ(q->FindField(u"B")->AsBlobData(), blob);
  EXPECT_EQ(q->FindField(u"C")->AsCurrency().Value, 15000);
  EXPECT_TRUE(q->FindField(u"N")->IsNull());
  EXPECT_EQ(q->FindField(u"N")->AsString(), u"");
  EXPECT_TRUE(q->FindField(u"E")->IsNull());
  EXPECT_FALSE(q->FindField(u"Z")->IsNull());
  q->SetMaxBlobSize(2);
  EXPECT_EQ(q->FindField(u"B")->AsBlobData(), blob.substr(0, 2));
  // The field stream takes the blob in place from the engine, with the same limits as AsBlobData;
  // a digest marker of the query still ships the digest.
  struct StreamCase {
    int64_t queryLimit;
    int32_t writerLimit;
    RawByteString bytes;
  };
  const StreamCase streamCases[] = {
      {0, 0, RawByteString("\x00\x03\x00\x00\x00", 5) + blob},
      {2, 0, RawByteString("\x00\x02\x00\x00\x00", 5) + blob.substr(0, 2)},
      {0, 1, RawByteString("\x00\x01\x00\x00\x00", 5) + blob.substr(0, 1)},
      {MaxBlobSizeAsCRC32, 0, {}},  // the 4 bytes of the CRC-32 (AsBlob)
  };
  for (const StreamCase& c : streamCases) {
    q->SetMaxBlobSize(c.queryLimit);
    TXKRField* field = q->FindField(u"B");
    const RawByteString want = c.bytes.empty() ? RawByteString("\x00\x04\x00\x00\x00", 5) + field->AsBlob() : c.bytes;
    TStringStream stream;
    field->WriteToStream(&stream, xkrffUnicode, c.writerLimit);
    EXPECT_EQ(stream.DataString(), want) << c.queryLimit << " " << c.writerLimit;
  }
  q->SetMaxBlobSize(0);
  q->Next();
  EXPECT_TRUE(q->Eof());
  EXPECT_EQ(MessageOf([&] { q->Next(); }), "Attempt to Next with EOF already reached");
  q->Close();
  EXPECT_FALSE(cx->InTransaction());
}

// AsString is the engine's UTF-16 text of the value (sqlite3_column_text16 of a statement of its
// own), whichever way it is read: text kept in UTF-8, ASCII or not, cut at a NUL or invalid; the
// other storage classes; and a database that keeps its text in UTF-16, with an unpaired
// surrogate as stored.
TEST_F(SQLite3Test, AsStringGivesTheEnginesUTF16Text) {
  auto engineText = [](TXKRSQLite3Connection* cx, const String& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(SQLite3.prepare16_v2(cx->DataBase(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    EXPECT_EQ(SQLite3.step(statement), SQLITE_ROW);
    const auto* text = static_cast<const char16_t*>(SQLite3.column_text16(statement, 0));
    String value = text ? String(text) : String();
    SQLite3.finalize(statement);
    return value;
  };
  const char16_t* const selects[] = {
      u"select 'plain text'",
      u"select '12abc'",
      u"select cast(x'c0afe0808041' as text)",
      u"select cast(x'eda080' as text)",
      u"select 'longer than one machine word of text'",
      u"select '\u00e9t\u00e9 \U0001F600'",
      u"select cast(x'610062' as text)",
      u"select cast(x'4142434445464748ff' as text)",
      u"select x'41004200'",
      u"select 42",
      u"select 1.5",
      u"select ''",
      u"select null",
      u"select S from T",
  };
  for (const char* encoding : {"UTF-8", "UTF-16le"}) {
    auto cx = Connect(u"", std::string(encoding) + ".db");
    Exec(cx.get(), u"PRAGMA encoding = '" + UTF8Decode(encoding) + u"'");
    Exec(cx.get(), u"create table T (S TEXT)");
    auto ins = Query(cx.get(), u"insert into T values (:s)");
    ins->FindParam(u"s")->SetAsString(u"\xD800x");
    uint32_t count = 0;
    ins->ExecSQL(count);
    ASSERT_EQ(Scalar(cx.get(), u"select encoding from pragma_encoding"), UTF8Decode(encoding));
    for (const char16_t* sql : selects) {
      const String expected = engineText(cx.get(), sql);
      EXPECT_EQ(Scalar(cx.get(), sql), expected) << encoding << " " << UTF8Encode(sql);
      // Read as a number or bytes first (the engine may convert the value it holds), then as text.
      for (int first = 0; first < 3; ++first) {
        auto q = Query(cx.get(), sql);
        uint32_t rows = 0;
        q->Open(rows);
        auto* field = q->FieldByIndex(0);
        if (first == 0) field->AsInteger();
        if (first == 1) field->AsFloat();
        if (first == 2) field->AsBlobData();
        EXPECT_EQ(field->AsString(), expected) << encoding << " " << UTF8Encode(sql) << " after accessor " << first;
        EXPECT_EQ(field->AsString(), expected) << encoding << " " << UTF8Encode(sql) << " read twice";
        q->Close();
      }
    }
  }
  EXPECT_EQ(Scalar(Connect(u"", "UTF-16le.db").get(), u"select S from T"), u"\xD800x");
}

TEST_F(SQLite3Test, DataTypeFromTheDeclaredType) {
  auto cx = Connect();
  Exec(cx.get(), u"create table D (id INTEGER, n INTEGER, k int, v VARCHAR(30), c CHAR(10), ch char, t text, s STRING, "
                 u"nu NUMERIC(10,2), f FLOAT, r real, db DOUBLE, dt DATETIME, ts TIMESTAMP, dd date, b BLOB, "
                 u"i64 INT64, bi BIGINT, u)");
  Exec(cx.get(), u"insert into D (u) values (null)");
  Exec(cx.get(), u"insert into D (u) values (7)");
  const std::pair<const char16_t*, TXKRFieldType> expected[] = {
      {u"id", XKRftInt64},    {u"n", XKRftInteger},  {u"k", XKRftInteger},   {u"v", XKRftString},
      {u"c", XKRftUnknown},   {u"ch", XKRftString},  {u"t", XKRftString},    {u"s", XKRftString},
      {u"nu", XKRftFloat},    {u"f", XKRftFloat},    {u"r", XKRftFloat},     {u"db", XKRftFloat},
      {u"dt", XKRftDateTime}, {u"ts", XKRftDateTime}, {u"dd", XKRftDateTime}, {u"b", XKRftBlob},
      {u"i64", XKRftInt64},   {u"bi", XKRftUnknown},
  };
  auto q = Query(cx.get(), u"select *, 1.5 as x, 'a' as y, x'00' as z from D");
  uint32_t count = 0;
  q->Open(count);
  for (const auto& [name, type] : expected) EXPECT_EQ(q->FindField(name)->DataType(), type) << UTF8Encode(name);
  // Without a declared type the value decides; NULL is not kept, so the next row decides again.
  EXPECT_EQ(q->FindField(u"u")->DataType(), XKRftUnknown);
  EXPECT_EQ(q->FindField(u"x")->DataType(), XKRftFloat);
  EXPECT_EQ(q->FindField(u"y")->DataType(), XKRftString);
  EXPECT_EQ(q->FindField(u"z")->DataType(), XKRftBlob);
  q->Next();
  EXPECT_EQ(q->FindField(u"u")->DataType(), XKRftInt64);
  q->Close();
  EXPECT_EQ(cx->FieldDefs(u"D").substr(0, 46), u"id=Int64,n=Integer,k=Integer,v=String,c=Unknow");
}

// Names: a dotted column is found under both names; ":tbl" is tbl; "?" without a colon is no
// parameter at all.
TEST_F(SQLite3Test, FieldAndParameterNames) {
  auto cx = Connect();
  auto q = Query(cx.get(), u"select 1 as \"t.x\", :tbl as y, ? as z");
  uint32_t count = 0;
  ASSERT_EQ(q->ParamCount(), 2);
  EXPECT_EQ(q->ParamByIndex(0)->ParamName(), u"tbl");
  EXPECT_EQ(q->FindParam(u"TBL"), q->ParamByIndex(0));
  EXPECT_EQ(q->ParamByIndex(1)->ParamName(), u"");
  q->FindParam(u"tbl")->SetAsString(u"v");
  q->Open(count);
  EXPECT_EQ(q->FindField(u"t.x"), q->FindField(u"X"));
  EXPECT_EQ(q->FindField(u"x")->AsInteger(), 1);
  EXPECT_EQ(q->FindField(u"y")->AsString(), u"v");
  EXPECT_EQ(q->FindField(u"t"), nullptr);
  q->Close();
  auto plain = Query(cx.get(), u"select ?1");
  EXPECT_EQ(plain->ParamCount(), 0);
  // Setting a parameter that the statement does not have.
  TXKRSQLite3Param stray(q.get(), 9);
  EXPECT_EQ(MessageOf([&] { stray.SetAsInteger(1); }), "Error while assigning parameter: column index out of range");
}

// Parameters are found by their names as the engine gives them, without regard to ASCII case,
// ":" taken off and "@" or "$" kept, whether the statement has a few of them or many (then
// FindParam looks them up in its index).
TEST_F(SQLite3Test, ParametersFoundByNameAtAnyCount) {
  auto cx = Connect();
  for (const int extra : {0, 30}) {
    SCOPED_TRACE(extra);
    String sql = u"select :Id, @at, $dollar, :\u00e9t\u00e9";
    for (int i = 0; i < extra; ++i) sql += u", :x" + IntToStr(static_cast<int64_t>(i));
    auto q = Query(cx.get(), sql);
    ASSERT_EQ(q->ParamCount(), 4 + extra);
    const struct {
      const char16_t* name;
      int index;  // -1: none
    } cases[] = {
        {u"id", 0},        {u"ID", 0},           {u":Id", -1},        {u"@AT", 1},        {u"at", -1},
        {u"$Dollar", 2},   {u"dollar", -1},      {u"\u00e9t\u00e9", 3}, {u"\u00c9T\u00c9", -1}, {u"", -1},
    };
    for (const auto& c : cases) {
      TXKRParam* expected = c.index < 0 ? nullptr : q->ParamByIndex(c.index);
      EXPECT_EQ(q->FindParam(c.name), expected) << UTF8Encode(c.name);
    }
    if (extra > 0) {
      EXPECT_EQ(q->FindParam(u"X29"), q->ParamByIndex(3 + extra));
    }
  }
}

TEST_F(SQLite3Test, SHA1Function) {
  auto cx = Connect();
  struct Case { const char16_t* sql; const char16_t* result; };
  const Case cases[] = {
      {u"select SHA1('abc')", u"a9993e364706816aba3e25717850c26c9cd0d89d"},
      {u"select sha1(x'616263')", u"a9993e364706816aba3e25717850c26c9cd0d89d"},
      {u"select SHA1(123)", u"40bd001563085fc35165329ea1ff5c5ecbdbbeef"},
      {u"select SHA1('')", u"da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {u"select coalesce(SHA1(null), 'is null')", u"is null"},
      {u"select typeof(SHA1(x''))", u"text"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scalar(cx.get(), c.sql), c.result) << UTF8Encode(c.sql);
}

// Row sets outside a transaction share one automatic transaction, committed by the last Close:
// in WAL mode its snapshot hides a second connection's insert until then.
TEST_F(SQLite3Test, AutomaticTransactionSharedByRowSets) {
  auto cx = Connect(u",JOURNAL_MODE=WAL");
  Exec(cx.get(), u"create table T (A INTEGER)");
  Exec(cx.get(), u"insert into T values (1)");
  auto other = Connect();
  uint32_t counter = 0;
  auto a = Query(cx.get(), u"select count(*) from T");
  auto b = Query(cx.get(), u"select count(*) from T");
  a->Open(counter);
  EXPECT_EQ(counter, 1u);
  EXPECT_TRUE(cx->InTransaction());
  Exec(other.get(), u"insert into T values (2)");
  b->Open(counter);
  EXPECT_EQ(counter, 1u);  // joined, not started
  EXPECT_EQ(b->FieldByIndex(0)->AsInteger(), 1);  // the shared snapshot
  a->Close();
  a->Close();  // closing twice gives nothing back twice
  EXPECT_TRUE(cx->InTransaction());
  b->Close();
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_EQ(Scalar(cx.get(), u"select count(*) from T"), u"2");

  // ExecSQL inside the automatic transaction belongs to it; outside, it counts on its own.
  a->Open(counter);
  uint32_t execCount = 0;
  auto ins = Query(cx.get(), u"insert into T values (3)");
  ins->ExecSQL(execCount);
  EXPECT_EQ(execCount, 0u);
  EXPECT_EQ(RunSqlite3(File(), "select count(*) from T"), "2\n");
  a->Close();
  EXPECT_EQ(RunSqlite3(File(), "select count(*) from T"), "3\n");
  ins->ExecSQL(execCount);
  EXPECT_EQ(execCount, 1u);

  // A failed first step undoes the transaction it started.
  auto failing = Query(cx.get(), u"select abs(-9223372036854775807 - 1)");
  EXPECT_EQ(MessageOf([&] { failing->Open(counter); }), "Error while getting next record: integer overflow");
  EXPECT_FALSE(cx->InTransaction());
}

// A connection closed (or freed, as the pool frees one it cannot take back) while a row set of
// it is open lets the engine connection go with it: the row set's read lock no longer stands in
// the way of a writer elsewhere, which commits at once. The query is usable on the connection
// opened again, its parameter value kept.
TEST_F(SQLite3Test, ConnectionClosedUnderAnOpenRowSetReleasesItsLock) {
  const struct {
    const char* road;
    bool destroy;
  } cases[] = {{"Close", false}, {"freed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string name = std::string(c.road) + ".db";
    auto setup = Connect(u"", name);
    Exec(setup.get(), u"create table T (A INTEGER)");
    Exec(setup.get(), u"insert into T values (1), (2), (3)");
    setup.reset();

    auto cx = Connect(u"", name);
    auto rows = Query(cx.get(), u"select A from T where A >= :min");
    rows->FindParam(u"min")->SetAsInteger(2);
    uint32_t counter = 0;
    rows->Open(counter);
    ASSERT_EQ(rows->FieldByIndex(0)->AsInteger(), 2);
    if (c.destroy)
      cx.reset();
    else
      cx->Close();
    EXPECT_EQ(rows->Statement(), nullptr);

    auto writer = Connect(u",LOCK_TIMEOUT=0", name);
    EXPECT_EQ(MessageOf([&] {
                Exec(writer.get(), u"begin immediate");
                Exec(writer.get(), u"insert into T values (4)");
                Exec(writer.get(), u"commit");
              }),
              "<no error>");
    EXPECT_EQ(RunSqlite3(File(name), "select count(*) from T"), "4\n");

    if (c.destroy) {
      EXPECT_EQ(rows->GetConnexion(), nullptr);
      continue;
    }
    rows->Close();
    cx->Open();
    rows->Open(counter);
    EXPECT_EQ(rows->FieldByIndex(0)->AsInteger(), 2);
    rows->Close();
    EXPECT_FALSE(cx->InTransaction());
  }
}

TEST_F(SQLite3Test, ManualTransactionsAndSavePoints) {
  auto cx = Connect();
  Exec(cx.get(), u"create table T (A INTEGER)");
  uint32_t counter = 0;
  // StartTransaction takes an automatic transaction over: nothing is sent, Close no longer commits.
  auto a = Query(cx.get(), u"select count(*) from T");
  a->Open(counter);
  cx->StartTransaction(tmNormal);
  Exec(cx.get(), u"insert into T values (1)");
  a->Close();
  EXPECT_TRUE(cx->InTransaction());
  EXPECT_EQ(RunSqlite3(File(), "select count(*) from T"), "0\n");
  cx->Commit();
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_EQ(RunSqlite3(File(), "select count(*) from T"), "1\n");

  cx->StartTransaction(tmNormal);
  EXPECT_EQ(MessageOf([&] { cx->StartTransaction(tmNormal); }),
            "Error while executing BasicExecSQL: cannot start a transaction within a transaction");
  Exec(cx.get(), u"insert into T values (2)");
  const String sp = cx->SavePoint();
  EXPECT_EQ(sp, u"XKRSP_1");
  Exec(cx.get(), u"insert into T values (3)");
  cx->RollbackToSavePoint(sp);
  cx->ReleaseSavePoint(sp);
  EXPECT_EQ(cx->SavePoint(), u"XKRSP_2");
  cx->Commit();
  EXPECT_EQ(RunSqlite3(File(), "select group_concat(A) from T"), "1,2\n");
  cx->StartTransaction(tmNormal);
  Exec(cx.get(), u"insert into T values (4)");
  cx->RollBack();
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_EQ(RunSqlite3(File(), "select count(*) from T"), "2\n");
  EXPECT_EQ(MessageOf([&] { cx->RollbackToSavePoint(u"XKRSP_9"); }),
            "Error while executing BasicExecSQL: no such savepoint: XKRSP_9");
  EXPECT_THROW(cx->RecreateBrokenConnexion(u""), EAbstractError);
}

// A second connection holds the write lock: ExecSQL waits the engine's busy timeout and its own
// retry loop, then reports a time out; the statement is prepared again with its parameter values.
TEST_F(SQLite3Test, BusyTimeOutAgainstASecondConnection) {
  auto setup = Connect();
  Exec(setup.get(), u"create table T (A INTEGER)");
  auto holder = Connect();
  holder->StartTransaction(tmNormal);
  Exec(holder.get(), u"insert into T values (1)");

  auto cx = Connect(u",LOCK_TIMEOUT=300");
  auto ins = Query(cx.get(), u"insert into T values (:a)");
  ins->FindParam(u"a")->SetAsInteger(42);
  uint32_t counter = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MessageOf([&] { ins->ExecSQL(counter); }), "Error while executing: time out");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 1500);
  EXPECT_EQ(ins->Statement(), nullptr);

  // Without a time-out nothing waits.
  cx->SetLockTimeOut(-5);
  EXPECT_EQ(cx->LockTimeOut(), 0);
  const auto start0 = std::chrono::steady_clock::now();
  EXPECT_EQ(MessageOf([&] { ins->ExecSQL(counter); }), "Error while executing: time out");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start0).count(), 200);

  holder->Commit();
  ins->ExecSQL(counter);
  EXPECT_EQ(RunSqlite3(File(), "select group_concat(quote(A)) from T"), "1,42\n");
}

// A change run while a row set is open belongs to the row set's automatic transaction, which its
// Close commits. A reader elsewhere (its read lock held in a transaction, as a user's sqlite3 tool
// holds it) keeps that commit waiting: Close retries it within LockTimeOut, past the engine's own
// wait, so a reader that finishes in that time costs nothing; one that stays longer gets an error
// that says the changes were not kept, and the connection is left usable.
TEST_F(SQLite3Test, ChangeJoiningARowSetIsNotLostToAReader) {
  auto cx = Connect(u",LOCK_TIMEOUT=600");
  Exec(cx.get(), u"create table T (A INTEGER)");
  auto reader = Connect();
  uint32_t counter = 0;
  auto rows = Query(cx.get(), u"select count(*) from T");
  auto ins = Query(cx.get(), u"insert into T values (1)");

  // The reader lets go after the engine's wait (600 ms) but within the retry that follows it.
  reader->StartTransaction(tmNormal);
  EXPECT_EQ(Scalar(reader.get(), u"select count(*) from T"), u"0");
  rows->Open(counter);
  ins->ExecSQL(counter);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    reader->Commit();
  });
  EXPECT_EQ(MessageOf([&] { rows->Close(); }), "<no error>");
  release.join();
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_EQ(RunSqlite3(File(), "select count(*) from T"), "1\n");

  // A reader that stays: the error names the changes that were not kept; nothing stays locked.
  cx->SetLockTimeOut(100);
  reader->StartTransaction(tmNormal);
  EXPECT_EQ(Scalar(reader.get(), u"select count(*) from T"), u"1");
  rows->Open(counter);
  ins->ExecSQL(counter);
  const std::string message = MessageOf([&] { rows->Close(); });
  EXPECT_NE(message.find("database is locked"), std::string::npos) << message;
  EXPECT_NE(message.find("were not kept"), std::string::npos) << message;
  EXPECT_FALSE(cx->InTransaction());
  reader->Commit();
  EXPECT_EQ(RunSqlite3(File(), "select count(*) from T"), "1\n");
  ins->ExecSQL(counter);
  EXPECT_EQ(RunSqlite3(File(), "select count(*) from T"), "2\n");

  // A row set that changed nothing closes as before, reader or not.
  reader->StartTransaction(tmNormal);
  EXPECT_EQ(Scalar(reader.get(), u"select count(*) from T"), u"2");
  rows->Open(counter);
  EXPECT_EQ(MessageOf([&] { rows->Close(); }), "<no error>");
  reader->Commit();
}

// When a failed statement makes the engine roll the whole transaction back (here a conflict
// clause that asks for it), the driver knows it at once: the statement's error says the
// transaction's changes were not kept, InTransaction is false, a Commit says what happened to the
// transaction, a Rollback has nothing left to do, and the next transaction starts afresh.
// A transaction the engine no longer holds, ended by a statement the caller ran itself: its
// rollback has nothing to do and says nothing (it failed with "no transaction is active").
TEST_F(SQLite3Test, RollbackOfATransactionTheEngineEndedIsQuiet) {
  auto cx = Connect();
  Exec(cx.get(), u"create table R (K INTEGER)");
  uint32_t counter = 0;
  cx->StartTransaction(tmNormal);
  Exec(cx.get(), u"insert into R values (1)");
  auto end = Query(cx.get(), u"rollback");
  end->ExecSQL(counter);
  EXPECT_EQ(MessageOf([&] { cx->RollBack(); }), "<no error>");
  EXPECT_FALSE(cx->InTransaction());
  cx->StartTransaction(tmNormal);
  Exec(cx.get(), u"insert into R values (2)");
  cx->Commit();
  EXPECT_EQ(RunSqlite3(File(), "select group_concat(K) from R"), "2\n");
}

TEST_F(SQLite3Test, TransactionRolledBackByTheEngineIsReportedAtOnce) {
  auto cx = Connect();
  Exec(cx.get(), u"create table U (K INTEGER UNIQUE ON CONFLICT ROLLBACK)");
  Exec(cx.get(), u"insert into U values (1)");
  uint32_t counter = 0;
  auto ins = Query(cx.get(), u"insert into U values (:k)");
  const auto failInside = [&] {
    ins->FindParam(u"k")->SetAsInteger(2);
    ins->ExecSQL(counter);
    ins->FindParam(u"k")->SetAsInteger(1);
    return MessageOf([&] { ins->ExecSQL(counter); });
  };

  struct Case {
    const char* What;
    std::function<std::string()> End;  // what the caller does after the failed statement
    const char* Said;                  // a part of its message ("<no error>": none)
  };
  auto rowsOf = Query(cx.get(), u"select count(*) from U");
  const Case cases[] = {
      {"commit", [&] { return MessageOf([&] { cx->Commit(); }); }, "were not kept"},
      // A row set's own transaction in between is not committed in the caller's name.
      {"a row set, then commit", [&] {
         rowsOf->Open(counter);
         const std::string atOpen = MessageOf([&] { cx->Commit(); });
         rowsOf->Close();
         return atOpen;
       }, "were not kept"},
      {"rollback", [&] { return MessageOf([&] { cx->RollBack(); }); }, "<no error>"},
      {"a new transaction", [&] { return MessageOf([&] { cx->StartTransaction(tmNormal); cx->Commit(); }); }, "<no error>"},
  };
  for (const Case& c : cases) {
    cx->StartTransaction(tmNormal);
    const std::string message = failInside();
    EXPECT_NE(message.find("UNIQUE constraint failed: U.K"), std::string::npos) << c.What << ": " << message;
    EXPECT_NE(message.find("transaction was rolled back"), std::string::npos) << c.What << ": " << message;
    EXPECT_FALSE(cx->InTransaction()) << c.What;
    const std::string said = c.End();
    EXPECT_NE(said.find(c.Said), std::string::npos) << c.What << ": " << said;
    EXPECT_FALSE(cx->InTransaction()) << c.What;
    EXPECT_EQ(RunSqlite3(File(), "select group_concat(K) from U"), "1\n") << c.What;
  }

  // In the row sets' automatic transaction: the open row set closes without committing anything.
  auto rows = Query(cx.get(), u"select count(*) from U");
  rows->Open(counter);
  const std::string message = failInside();
  EXPECT_NE(message.find("transaction was rolled back"), std::string::npos) << message;
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_EQ(MessageOf([&] { rows->Close(); }), "<no error>");
  // Outside a transaction a failed statement says nothing of one.
  ins->FindParam(u"k")->SetAsInteger(1);
  EXPECT_EQ(MessageOf([&] { ins->ExecSQL(counter); }), "Error while executing: UNIQUE constraint failed: U.K");
  ins->FindParam(u"k")->SetAsInteger(3);
  ins->ExecSQL(counter);
  EXPECT_EQ(RunSqlite3(File(), "select group_concat(K) from U"), "1,3\n");
}

// A failed execution keeps the parameter values for the next one.
TEST_F(SQLite3Test, FailedExecutionKeepsParameterValues) {
  auto cx = Connect();
  Exec(cx.get(), u"create table U (K INTEGER UNIQUE, S TEXT)");
  Exec(cx.get(), u"insert into U values (1, 'old')");
  auto ins = Query(cx.get(), u"insert into U values (:k, :s)");
  ins->FindParam(u"k")->SetAsInteger(1);
  ins->FindParam(u"s")->SetAsString(u"new");
  uint32_t counter = 0;
  EXPECT_EQ(MessageOf([&] { ins->ExecSQL(counter); }), "Error while executing: UNIQUE constraint failed: U.K");
  Exec(cx.get(), u"delete from U");
  ins->ExecSQL(counter);
  EXPECT_EQ(RunSqlite3(File(), "select K, S from U"), "1|new\n");
  // The same statement runs again after a success (reset, bindings kept).
  ins->FindParam(u"k")->SetAsInteger(2);
  ins->ExecSQL(counter);
  EXPECT_EQ(RunSqlite3(File(), "select group_concat(K || S) from U"), "1new,2new\n");
}

// A failed execution finalises the statement; its parameters keep their names, read or not
// before the failure, for the driver's lookup and for the query component's.
TEST_F(SQLite3Test, ParameterNamesSurviveAFailedExecution) {
  auto cx = Connect();
  Exec(cx.get(), u"create table U (K INTEGER UNIQUE, S TEXT)");
  Exec(cx.get(), u"insert into U values (1, 'old')");
  auto ins = Query(cx.get(), u"insert into U values (:k, :s)");
  ins->ParamByIndex(0)->SetAsInteger(1);
  ins->ParamByIndex(1)->SetAsString(u"new");
  uint32_t counter = 0;
  EXPECT_EQ(MessageOf([&] { ins->ExecSQL(counter); }), "Error while executing: UNIQUE constraint failed: U.K");
  EXPECT_EQ(ins->ParamByIndex(0)->ParamName(), u"k");
  ASSERT_NE(ins->FindParam(u"k"), nullptr);
  ins->FindParam(u"k")->SetAsInteger(2);
  ins->ExecSQL(counter);
  EXPECT_EQ(RunSqlite3(File(), "select group_concat(K || S) from U"), "1old,2new\n");

  // Through the query component, with parameter values in the logs.
  bool logValues = true;
  const RawByteString key(64, '\x5A');
  auto settings = [&](const String& section, const String& name) {
    if (section == u"Debug" && name == u"XKRLogParamValues") return String(logValues ? u"Y" : u"");
    if (section == u"XKR" && name == u"ParamKey") return UTF8Decode(Base64Encode(key));
    return String();
  };
  ConfigureXKRSettings(settings);
  TXKRConnexion connexion(nullptr);
  connexion.SetMiddleware(u"SQLite3");
  connexion.Params()->Add(u"DB_NAME=" + UTF8Decode(File()));
  connexion.Open();
  {
    TXKRQuery q(nullptr);
    q.SetName(u"Ins");
    q.SetConnexion(&connexion);
    q.Lock();
    q.SetSQLText(u"insert into U values (:id, :s)");
    q.SetParams({TXKRParamValue(int32_t(1)), TXKRParamValue(String(u"again"))});
    EXPECT_NE(MessageOf([&] { q.ExecSQL(); }).find("UNIQUE constraint failed"), std::string::npos);
    const String debug = q.ParamsDebugString();
    EXPECT_TRUE(debug.starts_with(u"id=")) << UTF8Encode(debug);
    EXPECT_NE(debug.find(u"\r\ns="), String::npos) << UTF8Encode(debug);
    EXPECT_EQ(MessageOf([&] { q.ParamByName(u"id")->AsInteger(3); }), "<no error>");
    q.ExecSQL();
    q.UnLock();
  }
  connexion.Close();
  logValues = false;
  ConfigureXKRSettings(settings);
  EXPECT_EQ(RunSqlite3(File(), "select group_concat(K || S) from U"), "1old,2new,3again\n");
}

// A text without a statement (empty, blank, a comment) gives the driver's error, directly and
// through the query component, and the connection goes on.
TEST_F(SQLite3Test, TextsWithoutAStatementGiveTheDriversError) {
  auto cx = Connect();
  TXKRConnexion connexion(nullptr);
  connexion.SetMiddleware(u"SQLite3");
  connexion.Params()->Add(u"DB_NAME=" + UTF8Decode(File()));
  connexion.Open();
  TXKRQuery q(nullptr);
  q.SetConnexion(&connexion);
  for (const char16_t* text : {u"", u"   ", u"-- nothing"}) {
    SCOPED_TRACE(UTF8Encode(text));
    TXKRSQLite3Query driver;
    driver.SetConnexion(cx.get());
    EXPECT_EQ(MessageOf([&] { driver.SetSQLText(text); }), "Error while preparing query: not an error");
    EXPECT_EQ(MessageOf([&] { cx->BasicExecSQL(text); }), "Error while preparing BasicExecSQL: not an error");
    q.Lock();
    q.SetSQLText(text);
    EXPECT_NE(MessageOf([&] { q.ExecSQL(); }).find("Error while preparing query: not an error"), std::string::npos);
    EXPECT_NE(MessageOf([&] { q.Open(); }).find("Error while preparing query: not an error"), std::string::npos);
    q.UnLock();
  }
  q.LockOpen(u"select 7");
  EXPECT_EQ(q.FieldByIndex(0)->AsInteger(), 7);
  q.CloseUnLock();
  EXPECT_EQ(Scalar(cx.get(), u"select 8"), u"8");
}

// After a lost connection the query forgets its statement without finalising it; the next
// execution prepares the kept SQL again with the parameters' values.
TEST_F(SQLite3Test, LostConnectionForgetsTheStatement) {
  auto cx = Connect();
  Exec(cx.get(), u"create table T (A TEXT)");
  auto ins = Query(cx.get(), u"insert into T values (:a)");
  ins->FindParam(u"a")->SetAsString(u"kept");
  uint32_t counter = 0;
  auto rows = Query(cx.get(), u"select 1");
  rows->Open(counter);
  sqlite3_stmt* dead = rows->Statement();
  sqlite3_stmt* deadInsert = ins->Statement();
  rows->NotifyConnexionLost();
  ins->NotifyConnexionLost();
  // Here the connection did not die: the test releases what a dead one would have taken along.
  SQLite3.finalize(dead);
  SQLite3.finalize(deadInsert);
  EXPECT_FALSE(rows->Active());
  EXPECT_TRUE(rows->Eof());
  EXPECT_EQ(rows->Statement(), nullptr);
  EXPECT_EQ(MessageOf([&] { rows->Next(); }), "Attempt to Next on a non-opened query");
  ins->ExecSQL(counter);
  cx->Commit();  // the automatic transaction of the forgotten row set, with the insert
  EXPECT_EQ(RunSqlite3(File(), "select A from T"), "kept\n");
}

TEST_F(SQLite3Test, SchemaIntrospection) {
  auto cx = Connect();
  EXPECT_EQ(cx->TableNames(true), u"sqlite_master");
  EXPECT_EQ(cx->TableNames(false), u"");
  Exec(cx.get(), u"create table Parent (ID INTEGER PRIMARY KEY, NAME TEXT UNIQUE)");
  Exec(cx.get(), u"create table child (ID INTEGER, PARENT_ID INTEGER REFERENCES Parent (ID), NOTE VARCHAR(20))");
  Exec(cx.get(), u"CREATE INDEX child_parent on child (PARENT_ID)");
  Exec(cx.get(), u"create view ChildNames as select NOTE from child");
  Exec(cx.get(), u"CREATE TRIGGER child_del after delete on child begin select 1; end");
  Exec(cx.get(), u"create table \"odd \"\"name\" (A)");
  EXPECT_EQ(cx->TableNames(false), u"child,\"odd \"\"name\",Parent");
  EXPECT_EQ(cx->TableNames(true), u"child,\"odd \"\"name\",Parent,sqlite_master");
  EXPECT_EQ(RunSqlite3(File(), "select group_concat(name) from (select name from sqlite_master where type='table' "
                               "and name not like 'sqlite_%' order by name collate nocase)"),
            "child,odd \"name,Parent\n");
  EXPECT_EQ(cx->ViewNames(false), u"ChildNames");
  EXPECT_EQ(cx->IndexDefs(u"Parent"), u"sqlite_autoindex_Parent_1=");
  EXPECT_EQ(cx->IndexDefs(u"child"), u"\"child_parent=CREATE INDEX child_parent on child (PARENT_ID)\"");
  EXPECT_EQ(cx->TriggersDefs(u"child"), u"\"child_del=CREATE TRIGGER child_del after delete on child begin select 1; end\"");
  EXPECT_EQ(cx->ForeignKeyDefs(u"child"), u"\"(PARENT_ID) references Parent (ID)\"");
  EXPECT_EQ(cx->ReferencedByTables(u"Parent"), u"\"child (PARENT_ID) references (ID)\"");
  EXPECT_EQ(cx->FieldDefs(u"child"), u"ID=Int64,PARENT_ID=Integer,NOTE=String");
  EXPECT_EQ(cx->FieldDefs(u"odd \"name"), u"A=Unknown");
  EXPECT_EQ(cx->SequenceNames(false), u"");
  EXPECT_EQ(cx->SequenceProps(u"x"), u"");
  EXPECT_FALSE(cx->InTransaction());
}

// A schema list whose rows cannot all be kept (memory refused amid them) ends its row set: no
// transaction stays open, a writer elsewhere commits at once, and the list comes out whole next.
TEST_F(SQLite3Test, SchemaListCutShortByMemoryEndsItsRowSet) {
  auto cx = Connect();
  for (const char16_t* name : {u"first_table_of_the_log", u"second_table_of_the_log", u"third_table_of_the_log"})
    Exec(cx.get(), String(u"create table ") + name + u" (A INTEGER)");
  const String tables = cx->TableNames(false);
  auto writer = Connect(u",LOCK_TIMEOUT=0");
  test::TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  const auto summary = test::SweepFailurePoints(
      [&] { EXPECT_EQ(cx->TableNames(false), tables); },
      [&](const test::TSweepRun& run) {
        if (run.Error) {
          EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
        }
        EXPECT_FALSE(cx->InTransaction());
        EXPECT_EQ(MessageOf([&] { Exec(writer.get(), u"insert into first_table_of_the_log values (1)"); }), "<no error>");
      },
      options);
  EXPECT_GT(summary.Raised, 0) << summary.ToString();
}

// One connexion on a database shared by several threads, each through its own driver connection
// of the pool: transactions, statements and row sets interleaved, none lost, and every driver
// connection back in the pool at the end. Run also under ThreadSanitizer.
TEST_F(SQLite3Test, ConnexionSharedByThreads) {
  auto setup = Connect(u",JOURNAL_MODE=WAL");
  Exec(setup.get(), u"create table T (W INTEGER, I INTEGER)");
  setup.reset();
  TXKRConnexion connexion(nullptr);
  connexion.SetMiddleware(u"SQLite3");
  connexion.Params()->Add(u"DB_NAME=" + UTF8Decode(File()));
  connexion.Params()->Add(u"JOURNAL_MODE=WAL");
  connexion.Params()->Add(u"LOCK_TIMEOUT=10000");
  connexion.Open();
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      TXKRQuery q(nullptr);
      q.SetConnexion(&connexion);
      for (int i = 0; i < kRounds; ++i) {
        const bool inTransaction = i % 2 == 0;
        if (inTransaction) connexion.StartTransaction(tmNormal);
        q.LockExecSQL(u"insert into T values (" + IntToStr(t) + u", " + IntToStr(i) + u")");
        if (inTransaction) connexion.Commit();
        q.Lock();
        q.SetSQLText(u"select count(*) from T where W = " + IntToStr(t));
        q.Open();
        EXPECT_EQ(q.FieldByIndex(0)->AsInteger(), i + 1);
        q.Close();
        q.UnLock();
      }
    });
  for (std::thread& w : workers) w.join();
  TCustomXKRConnectionFamily* family = connexion.ConnexionFamily();
  EXPECT_EQ(family->AvailableCount(), family->ConnectionCount());
  connexion.Close();
  EXPECT_EQ(RunSqlite3(File(), "select count(*), count(distinct W) from T"), std::to_string(kThreads * kRounds) + "|4\n");
}

TEST_F(SQLite3Test, QueryMisuseTexts) {
  auto cx = Connect();
  TXKRSQLite3Query fresh;
  fresh.SetConnexion(cx.get());
  EXPECT_EQ(MessageOf([&] { fresh.Next(); }), "Attempt to Next on a non-opened query");
  EXPECT_TRUE(fresh.Eof());
  EXPECT_EQ(MessageOf([&] { fresh.SetSQLText(u"select * from Missing"); }), "Error while preparing query: no such table: Missing");
  EXPECT_EQ(MessageOf([&] { fresh.SetSQLText(u"  "); }), "Error while preparing query: not an error");
  EXPECT_EQ(MessageOf([&] { cx->BasicExecSQL(u" -- nothing"); }), "Error while preparing BasicExecSQL: not an error");
  // A query that returns no row: open, at its end at once.
  auto empty = Query(cx.get(), u"select 1 where 0");
  uint32_t counter = 0;
  empty->Open(counter);
  EXPECT_TRUE(empty->Active());
  EXPECT_TRUE(empty->Eof());
  EXPECT_EQ(MessageOf([&] { empty->Next(); }), "Attempt to Next with EOF already reached");
  empty->Close();
  EXPECT_FALSE(empty->Active());
  EXPECT_FALSE(empty->Prepared());
  // SQL as comma text: one line each, CR LF after each.
  empty->SetSQL(u"\"select 2\",\"  as two\"");
  EXPECT_EQ(empty->SQL(), u"select 2\r\n  as two\r\n");
  TXKRSQLite3Connection closed;
  EXPECT_EQ(MessageOf([&] { closed.RaiseError(u"testing"); }), "Unknown Error while testing");
}

// The engine calls an open makes after the engine's own open: an engine without the calls that
// confine a peer's connection, or one that refuses them or the SHA1 function, fails the open with
// the step and the database named; nothing stays open, and the open works once the engine does.
TEST_F(SQLite3Test, OpenFailsWhenTheEngineRefusesAStep) {
  ASSERT_TRUE(LoadSQLiteEngine());  // the load sets the tables the cases change
  const String db = u" (opening DB \"" + UTF8Decode(File()) + u"\")";
  const TSQLite3EntryPoints engine = SQLite3;
  const TSQLite3ConfinementEntryPoints confinement = SQLite3Confinement;
  struct Case {
    const char* what;
    std::function<void()> breakEngine;
    String params;
    String message;
  };
  const Case cases[] = {
      {"no limit call", [] { SQLite3Confinement.limit = nullptr; }, u",PEER_CONFINED=Y",
       u"Error while opening DB for a peer: the SQLite engine cannot confine it" + db},
      {"no authorizer call", [] { SQLite3Confinement.set_authorizer = nullptr; }, u",PEER_CONFINED=Y",
       u"Error while opening DB for a peer: the SQLite engine cannot confine it" + db},
      {"authorizer refused",
       [] {
         SQLite3Confinement.set_authorizer = [](sqlite3*, int (*)(void*, int, const char*, const char*, const char*, const char*),
                                                void*) { return SQLITE_MISUSE; };
       },
       u",PEER_CONFINED=Y", u"Error while confining DB for a peer: not an error" + db},
      {"function refused",
       [] {
         SQLite3.create_function = [](sqlite3*, const char*, int, int, void*, void (*)(sqlite3_context*, int, sqlite3_value**),
                                      void (*)(sqlite3_context*, int, sqlite3_value**),
                                      void (*)(sqlite3_context*)) { return SQLITE_ERROR; };
       },
       u"", u"Error while adding SHA1: not an error" + db},
  };
  for (const auto& c : cases) {
    TXKRSQLite3Connection cx;
    cx.SetParams(u"DB_NAME=" + UTF8Decode(File()) + c.params);
    c.breakEngine();
    String message = u"<no error>";
    try {
      cx.Open();
    } catch (const EXKRException& e) {
      message = e.Message;
    }
    SQLite3 = engine;
    SQLite3Confinement = confinement;
    EXPECT_EQ(UTF8Encode(message), UTF8Encode(c.message)) << c.what;
    EXPECT_FALSE(cx.Connected()) << c.what;
    EXPECT_EQ(cx.DataBase(), nullptr) << c.what;
    cx.Open();
    EXPECT_EQ(Scalar(&cx, u"select 5"), u"5") << c.what;
  }
}

// A query is used only with a connection of its own middleware, and opened or executed only
// with one: each misuse is a failed consistency check, and the query stays usable.
TEST_F(SQLite3Test, QueryWithoutItsConnectionIsAConsistencyFailure) {
  test::TFakeConnection other;
  TXKRSQLite3Query q;
  EXPECT_THROW(q.SetConnexion(&other), EAssertionFailed);
  uint32_t counter = 0;
  EXPECT_THROW(q.Open(counter), EAssertionFailed);
  EXPECT_THROW(q.ExecSQL(counter), EAssertionFailed);
  auto cx = Connect();
  q.SetConnexion(cx.get());
  q.SetSQLText(u"select 6");
  q.Open(counter);
  EXPECT_EQ(q.FieldByIndex(0)->AsString(), u"6");
  q.Close();
}

// A row set whose step fails leaves its query usable: new parameter values are taken, the next
// Open runs the statement afresh, and Close does not report the step's error a second time.
TEST_F(SQLite3Test, FailedRowSetLeavesTheQueryReusable) {
  auto cx = Connect();
  auto q = Query(cx.get(), u"select abs(:v)");
  uint32_t counter = 0;
  q->FindParam(u"v")->SetAsInt64(INT64_MIN);
  EXPECT_EQ(MessageOf([&] { q->Open(counter); }), "Error while getting next record: integer overflow");
  EXPECT_FALSE(cx->InTransaction());
  q->FindParam(u"v")->SetAsInt64(-5);
  q->Open(counter);
  EXPECT_EQ(q->FieldByIndex(0)->AsInt64(), 5);
  q->Close();
  // Opened again with the value that failed: the same error again, not a misuse.
  q->FindParam(u"v")->SetAsInt64(INT64_MIN);
  EXPECT_EQ(MessageOf([&] { q->Open(counter); }), "Error while getting next record: integer overflow");
  EXPECT_EQ(MessageOf([&] { q->Open(counter); }), "Error while getting next record: integer overflow");
  q->FindParam(u"v")->SetAsInteger(7);
  q->Open(counter);
  EXPECT_EQ(q->FieldByIndex(0)->AsInt64(), 7);
  q->Close();
  // A row that fails further on: Close ends the row set without raising the step's error again.
  Exec(cx.get(), u"create table T (A INTEGER)");
  Exec(cx.get(), u"insert into T values (1)");
  Exec(cx.get(), u"insert into T values (-9223372036854775808)");
  auto rows = Query(cx.get(), u"select abs(A) from T where A <= :max");
  rows->FindParam(u"max")->SetAsInteger(1);
  rows->Open(counter);
  EXPECT_EQ(rows->FieldByIndex(0)->AsInt64(), 1);
  EXPECT_EQ(MessageOf([&] { rows->Next(); }), "Error while getting next record: integer overflow");
  EXPECT_EQ(MessageOf([&] { rows->Close(); }), "<no error>");
  EXPECT_FALSE(cx->InTransaction());
  rows->FindParam(u"max")->SetAsInteger(2);
  rows->Open(counter);
  EXPECT_EQ(rows->FieldByIndex(0)->AsInt64(), 1);
  rows->Close();
  EXPECT_FALSE(cx->InTransaction());
}

// ExecSQL of a statement that answers with rows ends it at once: outside a transaction its
// changes are committed and its locks released, which another process sees, or the failure of
// that commit is raised.
TEST_F(SQLite3Test, ExecSQLOfAStatementWithRowsEndsIt) {
  auto cx = Connect();
  Exec(cx.get(), u"create table T (A INTEGER)");
  uint32_t counter = 0;
  auto sel = Query(cx.get(), u"select count(*) from T union all select 2");
  sel->ExecSQL(counter);
  EXPECT_EQ(RunSqlite3(File(), "insert into T values (5); select count(*) from T"), "1\n");
  auto ins = Query(cx.get(), u"insert into T values (:a) returning A");
  ins->FindParam(u"a")->SetAsInteger(1);
  ins->ExecSQL(counter);
  EXPECT_EQ(RunSqlite3(File(), "select group_concat(A) from T"), "5,1\n");
  ins->FindParam(u"a")->SetAsInteger(2);
  ins->ExecSQL(counter);
  EXPECT_EQ(RunSqlite3(File(), "insert into T values (6); select group_concat(A) from T"), "5,1,2,6\n");
  // Inside a transaction the changes stay in it until the commit.
  cx->StartTransaction(tmNormal);
  ins->FindParam(u"a")->SetAsInteger(3);
  ins->ExecSQL(counter);
  EXPECT_EQ(RunSqlite3(File(), "select count(*) from T"), "4\n");
  cx->Commit();
  EXPECT_EQ(RunSqlite3(File(), "select count(*) from T"), "5\n");
  // A failure to end it (a deferred foreign key checked at the commit) is the statement's.
  Exec(cx.get(), u"PRAGMA foreign_keys = ON");
  Exec(cx.get(), u"create table P (ID INTEGER PRIMARY KEY)");
  Exec(cx.get(), u"create table C (P REFERENCES P (ID) DEFERRABLE INITIALLY DEFERRED)");
  auto child = Query(cx.get(), u"insert into C values (5) returning P");
  EXPECT_EQ(MessageOf([&] { child->ExecSQL(counter); }), "Error while executing: FOREIGN KEY constraint failed");
  EXPECT_EQ(RunSqlite3(File(), "select count(*) from C"), "0\n");
  EXPECT_FALSE(cx->InTransaction());
}

}  // namespace
}  // namespace vt
