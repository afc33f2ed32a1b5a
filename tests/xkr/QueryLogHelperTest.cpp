// The query-log SQL helper over an SQLite fixture database: which requests each statement gives
// (posted at once or returned as a chain), the WHERE-clause extraction, transactions and the
// checkpoint wait, with a writer that records requests instead of writing them.
#include <gtest/gtest.h>

#include "XKR/UQueryLogXKRHelper.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/TestSupport.h"
#include "xkr/FakeMiddleware.h"
#include "xkr/SQLiteTestSupport.h"

namespace vt {
namespace {

// A request as text: "Q <db> <table> <transaction> <op> <id>", "F <sql>", "S/C/R <transaction>",
// "K <db>".
std::string Describe(TDataBaseLogRequest* r) {
  const std::string db = UTF8Encode(r->DataBase()), tr = std::to_string(r->Transaction());
  if (auto* q = dynamic_cast<TDataBaseLogQuery*>(r))
    return "Q " + db + " " + UTF8Encode(q->Table()) + " " + tr + " " + std::to_string(static_cast<int>(q->Operation())) +
           " " + std::to_string(q->ID());
  if (auto* f = dynamic_cast<TDataBaseLogFallback*>(r)) return "F " + UTF8Encode(f->QuerySQL());
  if (dynamic_cast<TDataBaseLogStartTransaction*>(r)) return "S " + tr;
  if (dynamic_cast<TDataBaseLogCommit*>(r)) return "C " + tr;
  if (dynamic_cast<TDataBaseLogRollback*>(r)) return "R " + tr;
  return "K " + db;
}

class QueryLogHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    FFile = FDir.File("main.sqlite");
    ASSERT_EQ(test::RunSqlite3(FFile, "create table T (id integer, a text); insert into T values (1,'x'),(2,'y'),(3,'x')"), "");
    FConnexion = new TXKRConnexion(nullptr);
    FConnexion->SetMiddleware(u"SQLite3");
    FConnexion->Params()->Add(u"DB_NAME=" + UTF8Decode(FFile));
    FConnexion->Open();
    FQuery = new TXKRQuery(nullptr);
    FQuery->SetConnexion(FConnexion);
    FHelper.QueryLogDB = u"main";
    FHelper.OnPostLogRequest = [this](std::unique_ptr<TDataBaseLogRequest> r) { FPosted.push_back(Describe(r.get())); };
    FHelper.OnAcquireXKRQuery = [this] {
      FQuery->Lock();
      ++FAcquired;
      return FQuery;
    };
    FHelper.OnReleaseXKRQuery = [this](TXKRQuery* q) {
      q->UnLock();
      --FAcquired;
    };
  }
  void TearDown() override {
    EXPECT_EQ(FAcquired, 0);
    delete FQuery;
    delete FConnexion;
  }
  static TXKRP2PParam* IntParam(const String& name, int32_t v) {
    auto* p = new TXKRP2PParam(name);
    p->SetAsInteger(v);
    return p;
  }
  // The chain's requests as text.
  static std::vector<std::string> Chain(const std::unique_ptr<TDataBaseLogQuery>& chain) {
    std::vector<std::string> out;
    for (TDataBaseLogQuery* q = chain.get(); q; q = q->Next()) out.push_back(Describe(q));
    return out;
  }

  test::TTempDir FDir;
  std::string FFile;
  TXKRConnexion* FConnexion = nullptr;
  TXKRQuery* FQuery = nullptr;
  TQueryLogXKRHelper FHelper;
  std::vector<std::string> FPosted;
  int FAcquired = 0;
};

using Lines = std::vector<std::string>;

TEST_F(QueryLogHelper, StatementsGiveTheirRequests) {
  enum ParamKind { none, intId, stringId, intOther };
  struct Case {
    const char16_t* sql;
    ParamKind params;
    Lines chain;   // returned, posted only after the statement
    Lines posted;  // posted at once
  };
  const Case cases[] = {
      {u"update T set a=1 where id=:id", intId, {"Q MAIN T 0 1 5"}, {}},
      {u"update T set a=1 where id=:id", stringId, {"Q MAIN T 0 1 2"}, {"F update T set a=1 where id=:id"}},
      {u"delete from T where id in (3,4)", none, {"Q MAIN T 0 2 4", "Q MAIN T 0 2 3"}, {}},
      {u"delete from T where id in (3,)", none, {"Q MAIN T 0 2 0", "Q MAIN T 0 2 3"}, {}},
      {u"delete from T where id in (3,4+0)", none, {"Q MAIN T 0 2 3"}, {"F delete from T where id in (3,4+0)"}},
      {u"delete from T", none, {"Q MAIN T 0 2 1", "Q MAIN T 0 2 2", "Q MAIN T 0 2 3"}, {"F delete from T"}},
      {u"delete from T where a='x'", none, {"Q MAIN T 0 2 1", "Q MAIN T 0 2 3"}, {"F delete from T where a='x'"}},
      {u"update T set a='x where y' where id=7", none, {"Q MAIN T 0 1 7"}, {}},
      {u"update  t  set a=2\r\nwhere (ID=12)", none, {"Q MAIN T 0 1 12"}, {}},
      {u"update T set a=1 where id=:other", intOther, {"Q MAIN T 0 1 8"}, {}},
      {u"update T set a=1 where id=:missing", none, {}, {"F update T set a=1 where id=:missing"}},
      {u"insert into T (id, a) values (:id, :a)", intId, {"Q MAIN T 0 0 5"}, {}},
      {u"insert into T(id) values (:id)", intId, {"Q MAIN T 0 0 5"}, {}},
      {u"insert into T (id, a) values (1, 'a')", none, {},
       {"F !!! DoInsertInto id param missing\r\ninsert into T (id, a) values (1, 'a')"}},
      {u"insert into T", intId, {}, {"F !!! DoInsertInto table not parsed\r\ninsert into T"}},
      {u"replace into T values (1)", none, {}, {"F !!! DoLogExecSQL unsupported SQL\r\nreplace into T values (1)"}},
      {u"update T a=1", none, {}, {"F !!! DoUpdate parse table failed\r\nupdate T a=1"}},
      {u"update T set a=1", none, {}, {"F !!! DoUpdate parse where failed\r\nupdate T set a=1"}},
      {u"delete from  where id=1", none, {}, {"F !!! DoDeleteFrom parse table failed\r\ndelete from  where id=1"}},
      {u"update T set a=1 where nosuch=1", none, {},
       {"F update T set a=1 where nosuch=1", "F !!! ..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(UTF8Encode(c.sql));
    TXKRP2PParamList params;
    if (c.params == intId) params.Add(IntParam(u"id", 5));
    if (c.params == intOther) params.Add(IntParam(u"other", 8));
    if (c.params == stringId) {
      auto* p = new TXKRP2PParam(u"id");
      p->SetAsString(u"2");
      params.Add(p);
    }
    FPosted.clear();
    EXPECT_EQ(Chain(FHelper.LogExecSQL(c.sql, params)), c.chain);
    // An expectation ending in "..." is a prefix (the engine's error text follows).
    ASSERT_EQ(FPosted.size(), c.posted.size());
    for (size_t i = 0; i < FPosted.size(); ++i) {
      const std::string& want = c.posted[i];
      if (want.ends_with("..."))
        EXPECT_EQ(FPosted[i].substr(0, want.size() - 3), want.substr(0, want.size() - 3));
      else
        EXPECT_EQ(FPosted[i], want);
    }
  }
  // "id=" with nothing after it: the conversion error reaches the caller.
  TXKRP2PParamList empty;
  EXPECT_NE(test::MessageOf([&] { FHelper.LogExecSQL(u"delete from T where id=", empty); }), u"(no exception)");
  EXPECT_EQ(FHelper.LogExecSQL(u"", empty), nullptr);
}

TEST(QueryLogHelperWhere, ExtractWhereClause) {
  struct Case {
    const char16_t* sql;
    const char16_t* where;
  };
  const Case cases[] = {
      {u"update T set a=1 where id=7", u"id=7"},
      {u"where id=7", u""},
      {u"update T set a=1 WHERE  Id = 7 ", u"Id = 7"},
      {u"update T set a='where' , b=\" where \" where id=1", u"id=1"},
      {u"update [my where] set a=1 where id=2", u"id=2"},
      {u"delete from T where id in (select x from U where y=1)", u"id in (select x from U where y=1)"},
      {u"delete from T where (a=(1) and b in (select c from D where (e))) or f=1", u"(a=(1) and b in (select c from D where (e))) or f=1"},
      {u"update T set a=(select b from U where c=1)", u""},
      {u"update T set a='it''s where' where id=3", u"id=3"},
      {u"update T set a=1 where\tid=1", u""},
      {u"update T set nowhere=1", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(UTF8Encode(TQueryLogXKRHelper::ExtractWhereClause(c.sql)), UTF8Encode(c.where)) << UTF8Encode(c.sql);
}

// Statements from outside (a peer's) are read in passes that grow with their length only: a clause
// wrapped in many parentheses is unwrapped in one loop (no stack frame nor copy per level), and
// the line breaks of a long text become blanks in one pass (no shift of the rest per break).
TEST_F(QueryLogHelper, LargeOutsideStatements) {
  constexpr size_t kDepth = 200000;
  const String wrapped = String(kDepth, u'(') + u"id=9" + String(kDepth, u')');
  TXKRP2PParamList params;
  EXPECT_EQ(Chain(FHelper.LogExecSQL(u"delete from T where " + wrapped, params)), Lines{"Q MAIN T 0 2 9"});
  String broken = u"delete\r\nfrom T where\r\nid=4";
  for (int i = 0; i < 1000000; ++i) broken += u"\r\n";
  EXPECT_EQ(Chain(FHelper.LogExecSQL(broken, params)), Lines{"Q MAIN T 0 2 4"});
  FPosted.clear();
  FHelper.LogExecSQL(u"update\r\nT set a=1 where\r\r\n\nid=:x", params);
  EXPECT_EQ(FPosted, Lines{"F !!! DoUpdate parse where failed\r\nupdate T set a=1 where\r \nid=:x"});
  // Only the first and the last character are looked at, as before: "(a) or (b)" loses them too.
  FPosted.clear();
  EXPECT_EQ(Chain(FHelper.LogExecSQL(u"delete from T where (id=1) or (id=2)", params)),
            (Lines{"Q MAIN T 0 2 1", "Q MAIN T 0 2 2"}));
  EXPECT_EQ(FPosted, Lines{"F delete from T where (id=1) or (id=2)"});
}

TEST_F(QueryLogHelper, TransactionsNumberFromTheSharedCounter) {
  SetBaseTransactionID(41);
  FHelper.LogStartTransaction();
  EXPECT_EQ(FHelper.QueryLogTransactionID, 42);
  TXKRP2PParamList params;
  EXPECT_EQ(Chain(FHelper.LogExecSQL(u"update T set a=1 where id=2", params)), (Lines{"Q MAIN T 42 1 2"}));
  FHelper.LogCommit();
  EXPECT_EQ(FHelper.QueryLogTransactionID, 0);
  FHelper.LogStartTransaction();
  FHelper.LogRollback();
  EXPECT_EQ(FPosted, (Lines{"S 42", "C 42", "S 43", "R 43"}));
  EXPECT_EQ(BaseTransactionID(), 43);
  // No logged transaction open (one begun by a statement of the client's): its end posts nothing,
  // since rolling back number 0 would delete every row logged outside transactions.
  FPosted.clear();
  FHelper.LogRollback();
  FHelper.LogCommit();
  EXPECT_EQ(FPosted, Lines{});
  EXPECT_EQ(FHelper.QueryLogTransactionID, 0);
}

// A look-up with each of its allocations refused: the caller gets the out-of-memory error (not a
// fallback that stands for rows it never read), the query comes back unlocked, and its
// connection is out of the row set's transaction (another process can write at once).
TEST_F(QueryLogHelper, LookUpUnderARefusedAllocation) {
  TXKRP2PParamList params;
  const Lines whole = {"Q MAIN T 0 2 1", "Q MAIN T 0 2 3"};
  Lines got;
  test::TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  options.Prepare = [&] { got.clear(); };
  options.CheckSecondTry = [&] { EXPECT_EQ(got, whole); };
  const test::TSweepSummary summary = test::SweepFailurePoints(
      [&] { got = Chain(FHelper.LogFromQuery(u"T", TDataBaseLogOperation::opDelete, u"select id from T where a='x'", params)); },
      [&](const test::TSweepRun& run) {
        if (run.Error)
          EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
        else
          EXPECT_EQ(got, whole);
        EXPECT_EQ(FAcquired, 0);
        EXPECT_FALSE(FQuery->Locked());
        EXPECT_FALSE(FConnexion->InTransaction());
        EXPECT_EQ(test::RunSqlite3(FFile, "insert into T values (9,'z'); delete from T where id=9"), "");
      },
      options);
  EXPECT_GT(summary.Allocations, 10);
}

// The same through the statements that need the look-up (a condition that names no id): a
// delete's look-up and an update's. A refused allocation reaches the caller of LogExecSQL as well;
// no run gives the statement fewer rows, or none, with a failed fallback in their place.
TEST_F(QueryLogHelper, StatementsLookedUpUnderARefusedAllocation) {
  const struct {
    const char16_t* sql;
    Lines whole;
  } cases[] = {
      {u"delete from T where a='x'", {"Q MAIN T 0 2 1", "Q MAIN T 0 2 3"}},
      {u"update T set a='z' where a='x'", {"Q MAIN T 0 1 1", "Q MAIN T 0 1 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUTF8(c.sql));
    TXKRP2PParamList params;
    Lines got;
    test::TSweepOptions options;
    options.Errnos = {};
    options.Allocations = true;
    options.Prepare = [&] { got.clear(); };
    options.CheckSecondTry = [&] { EXPECT_EQ(got, c.whole); };
    const test::TSweepSummary summary = test::SweepFailurePoints(
        [&] { got = Chain(FHelper.LogExecSQL(c.sql, params)); },
        [&](const test::TSweepRun& run) {
          if (run.Error)
            EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
          else
            EXPECT_EQ(got, c.whole);
          EXPECT_EQ(FAcquired, 0);
          EXPECT_FALSE(FQuery->Locked());
        },
        options);
    EXPECT_GT(summary.Allocations, 10);
  }
}

// With a real writer the mark is confirmed; with one that never writes the wait ends after 3 s.
TEST(QueryLogHelperCheckpoint, ConfirmedOrTimedOut) {
  test::TTempDir dir;
  TDataBaseLoggerThread writer(dir.File("ql.db"), false);
  TQueryLogXKRHelper helper;
  helper.QueryLogDB = u"main";
  helper.OnPostLogRequest = [&](std::unique_ptr<TDataBaseLogRequest> r) { TDataBaseLogRequest::Post(std::move(r), &writer); };
  const TGUID guid = helper.LogCheckpoint(u"Reader");
  writer.Stop();
  std::string hex;
  for (unsigned char c : GUIDToBytes(guid)) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", c);
    hex += b;
  }
  EXPECT_EQ(test::RunSqlite3(dir.File("ql.db"), "select hex(OP_ID) from QUERIES"), hex + "\n");

  std::vector<std::unique_ptr<TDataBaseLogRequest>> stalled;
  helper.OnPostLogRequest = [&](std::unique_ptr<TDataBaseLogRequest> r) { stalled.push_back(std::move(r)); };
  const uint64_t start = GetTickCount64();
  const String message = test::MessageOf([&] { helper.LogCheckpoint(u"Reader"); });
  const uint64_t waited = GetTickCount64() - start;
  EXPECT_TRUE(message.starts_with(u"EQueryLog: LogCheckpoint confirmation timed out (Reader, {")) << UTF8Encode(message);
  EXPECT_GE(waited, 3000u);
  EXPECT_LT(waited, 6000u);
}

}  // namespace
}  // namespace vt
