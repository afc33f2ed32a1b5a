// The query-log writer against real log files, read back with the sqlite3 tool (and python3 for
// the GUID byte order): the format steps, the request writes, commits by idle time and by
// checkpoint, failing writes and the draining stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "XKR/UDBTools.h"
#include "XKR/UQueryLog.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"
#include "xkr/FakeMiddleware.h"
#include "xkr/SQLiteTestSupport.h"

namespace vt {
namespace {

using test::RunSqlite3;

std::string RunCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out;
}

// Polls the tool until the query prints expected (the writer commits on its own schedule).
bool WaitForOutput(const std::string& file, const std::string& sql, const std::string& expected, int ms = 3000) {
  const uint64_t start = GetTickCount64();
  while (GetTickCount64() - start < static_cast<uint64_t>(ms)) {
    if (RunSqlite3(file, sql) == expected) return true;
    Sleep(20);
  }
  return RunSqlite3(file, sql) == expected;
}

constexpr const char* kSchemaQuery = "select type || ' ' || name from sqlite_master order by name";
constexpr const char* kSchema104 =
    "table FALLBACK\ntable NAMES\ntable QUERIES\nindex QUERIES_TRANSACTION\ntable TRANSACTIONS\n"
    "table metadata\nindex queries_checkpoint_idx\nindex sqlite_autoindex_metadata_1\n";

TEST(QueryLogFormat, NewFileVersion102AndUnsupported) {
  test::TTempDir dir;
  const std::string fresh = dir.File("new.db");
  {
    TDataBaseLogger logger(fresh, false);
    logger.Open();
    EXPECT_EQ(logger.RootTransactionID(), 1);
  }
  EXPECT_EQ(RunSqlite3(fresh, "pragma user_version"), "104\n");
  EXPECT_EQ(RunSqlite3(fresh, kSchemaQuery), kSchema104);

  // 102: the checkpoint index (here a wrong one) is rebuilt, metadata added.
  const std::string old = dir.File("v102.db");
  RunSqlite3(old,
             "create table NAMES ( ID INTEGER PRIMARY KEY, NAME TEXT );"
             "create table TRANSACTIONS (ID INTEGER PRIMARY KEY, DB_ID INTEGER,STARTED FLOAT, STOPPED FLOAT, NB_QUERIES INTEGER );"
             "create table QUERIES ( T_S FLOAT, DB_ID INTEGER, TBL_ID INTEGER, TRANS_ID INTEGER,OP INTEGER, OP_ID INT64 );"
             "create index QUERIES_TRANSACTION on QUERIES (TRANS_ID);"
             "create table FALLBACK ( T_S FLOAT, DB_ID INTEGER, QUERY_SQL TEXT );"
             "create index queries_checkpoint_idx on queries (t_s);"
             "insert into TRANSACTIONS (ID) values (41); pragma user_version = 102;");
  {
    TDataBaseLogger logger(old, false);
    logger.Open();
    EXPECT_EQ(logger.RootTransactionID(), 42);
  }
  EXPECT_EQ(RunSqlite3(old, "pragma user_version"), "104\n");
  EXPECT_EQ(RunSqlite3(old, kSchemaQuery), kSchema104);
  EXPECT_EQ(RunSqlite3(old, "select sql from sqlite_master where name = 'queries_checkpoint_idx'"),
            "CREATE INDEX queries_checkpoint_idx on queries (op_id) where cast(op_id as text)<>cast(op_id as integer)\n");

  const std::string seven = dir.File("v7.db");
  RunSqlite3(seven, "pragma user_version = 7");
  TDataBaseLogger logger(seven, false);
  EXPECT_EQ(test::MessageOf([&] { logger.Open(); }), u"EQueryLog: Unsupported QueryLog DB format 7");
  EXPECT_EQ(logger.DB(), nullptr);
  EXPECT_EQ(RunSqlite3(seven, "pragma user_version"), "7\n");
}

// Transactions, queries, fallbacks and a checkpoint mark, with the names dictionary and the
// transaction rows as the tool sees them after the writer stopped.
TEST(QueryLogWriter, WritesTransactionsQueriesFallbacksAndMarks) {
  for (const bool fallbacks : {false, true}) {
    test::TTempDir dir;
    const std::string file = dir.File("ql.db");
    const TGUID guid{0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
    {
      TDataBaseLoggerThread writer(file, fallbacks);
      TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogStartTransaction>(u" main ", 5), &writer);
      TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogQuery>(u"main", 5, u" log ", TDataBaseLogOperation::opUpdate, 12), &writer);
      TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogQuery>(u"Main", 5, u"Log", TDataBaseLogOperation::opDelete, 13), &writer);
      TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogCommit>(u"main", 5), &writer);
      TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogStartTransaction>(u"main", 6), &writer);
      TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogCommit>(u"main", 6), &writer);  // nothing logged: row deleted
      TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogStartTransaction>(u"main", 7), &writer);
      TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogQuery>(u"main", 7, u"log", TDataBaseLogOperation::opInsert, 99), &writer);
      TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogRollback>(u"main", 7), &writer);
      TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogFallback>(u"other", 0, u"delete from X"), &writer);
      TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogQuery>(u"main", 0, u"log", TDataBaseLogOperation::opInsert, 3), &writer);
      TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogCheckpoint>(u"main", guid, u"Reader A"), &writer);
    }
    EXPECT_EQ(RunSqlite3(file, "select ID, NAME from NAMES order by ID"),
              fallbacks ? "1|MAIN\n2|LOG\n3|OTHER\n4|$Check_Reader A\n" : "1|MAIN\n2|LOG\n3|$Check_Reader A\n");
    EXPECT_EQ(RunSqlite3(file, "select ID, DB_ID, STOPPED >= STARTED, NB_QUERIES from TRANSACTIONS"), "5|1|1|2\n");
    const std::string check = fallbacks ? "4" : "3";
    EXPECT_EQ(RunSqlite3(file, "select DB_ID, TBL_ID, TRANS_ID, OP, quote(OP_ID) from QUERIES order by ROWID"),
              "1|2|5|1|12\n1|2|5|2|13\n1|2|0|0|3\n1|" + check + "|0|0|X'0403020106050807090A0B0C0D0E0F10'\n");
    EXPECT_EQ(RunSqlite3(file, "select DB_ID, QUERY_SQL from FALLBACK"), fallbacks ? "3|delete from X\n" : "");
    // UTC day numbers: julianday of 30 December 1899 is 2415018.5.
    EXPECT_EQ(RunSqlite3(file, "select count(*) from QUERIES where abs(julianday('now') - 2415018.5 - T_S) > 0.001"),
              "0\n");
    // The partial index holds the mark only.
    EXPECT_EQ(RunSqlite3(file, "select count(*) from QUERIES indexed by queries_checkpoint_idx "
                               "where cast(op_id as text)<>cast(op_id as integer)"),
              "1\n");
    TDataBaseLogger reopened(file, false);
    reopened.Open();
    EXPECT_EQ(reopened.RootTransactionID(), 6);
  }
}

TEST(QueryLogWriter, GUIDBytesMatchTheLittleEndianLayout) {
  const TGUID guid = NewGUID();
  const String text = GUIDToText(guid);
  ASSERT_EQ(text.size(), 38u);
  const std::string py = RunCommand("python3 -c \"import uuid; print(uuid.UUID('" + UTF8Encode(text) +
                                    "').bytes_le.hex())\"");
  std::string hex;
  for (unsigned char c : GUIDToBytes(guid)) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  EXPECT_EQ(py, hex + "\n");
  EXPECT_EQ(GUIDToText(guid), UpperCase(GUIDToText(guid)));
}

// A mark is committed before its signaler is set: a second connection sees it then.
TEST(QueryLogWriter, CheckpointIsCommittedBeforeTheSignal) {
  test::TTempDir dir;
  const std::string file = dir.File("ql.db");
  TDataBaseLoggerThread writer(file, false);
  for (int i = 0; i < 3; ++i) {
    auto signaler = std::make_shared<TDataBaseLogCheckpointSignaler>();
    TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogQuery>(u"db", 0, u"t", TDataBaseLogOperation::opInsert, i), &writer);
    TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogCheckpoint>(u"db", NewGUID(), u"r", signaler), &writer);
    const uint64_t start = GetTickCount64();
    while (!signaler->Signaled() && GetTickCount64() - start < 3000) Sleep(1);
    ASSERT_TRUE(signaler->Signaled());
    EXPECT_FALSE(signaler->Failed());
    EXPECT_EQ(RunSqlite3(file, "select count(*) from QUERIES"), std::to_string(2 * (i + 1)) + "\n");
  }
}

// One request a second: each is visible to another connection well before the next arrives.
TEST(QueryLogWriter, IdleWriterCommitsWithinHalfASecond) {
  test::TTempDir dir;
  const std::string file = dir.File("ql.db");
  TDataBaseLoggerThread writer(file, false);
  for (int i = 1; i <= 3; ++i) {
    TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogQuery>(u"db", 0, u"t", TDataBaseLogOperation::opInsert, i), &writer);
    EXPECT_TRUE(WaitForOutput(file, "select count(*) from QUERIES", std::to_string(i) + "\n", 900)) << i;
    Sleep(1000 - 200);
  }
}

// A write the engine refuses (a trigger here) is reported and skipped; the writes around it
// stay. A mark that cannot be stored is signalled as failed.
TEST(QueryLogWriter, FailingWritesAreReportedAndSkipped) {
  test::TTempDir dir;
  const std::string file = dir.File("ql.db");
  { TDataBaseLogger(file, false).Open(); }
  RunSqlite3(file, "create trigger refuse before insert on QUERIES when new.OP_ID = 666 or typeof(new.OP_ID) = 'blob' "
                   "begin select raise(ABORT, 'refused by trigger'); end");
  test::TLogCapture capture;
  {
    TDataBaseLoggerThread writer(file, false);
    TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogQuery>(u"db", 0, u"t", TDataBaseLogOperation::opInsert, 1), &writer);
    TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogQuery>(u"db", 0, u"t", TDataBaseLogOperation::opInsert, 666), &writer);
    TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogQuery>(u"db", 0, u"t", TDataBaseLogOperation::opInsert, 2), &writer);
    auto signaler = std::make_shared<TDataBaseLogCheckpointSignaler>();
    TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogCheckpoint>(u"db", NewGUID(), u"r", signaler), &writer);
    const uint64_t start = GetTickCount64();
    while (!signaler->Signaled() && GetTickCount64() - start < 3000) Sleep(1);
    ASSERT_TRUE(signaler->Signaled());
    EXPECT_TRUE(signaler->Failed());
  }
  EXPECT_EQ(RunSqlite3(file, "select OP_ID from QUERIES order by ROWID"), "1\n2\n");
  EXPECT_TRUE(capture.Contains(u"refused by trigger"));
}

// A failure after which the engine dropped the batch (as it may on a full disk) takes the names
// that batch inserted with it: the IDs written afterwards still name the right rows of NAMES.
TEST(QueryLogWriter, NamesAreReadAgainAfterAFailure) {
  test::TTempDir dir;
  const std::string file = dir.File("ql.db");
  test::TLogCapture capture;
  {
    TDataBaseLogger logger(file, false);
    logger.Open();
    const TDateTime ts = UTCNowDateTime();
    ASSERT_TRUE(logger.SafeExec(u"BEGIN TRANSACTION"));
    ASSERT_TRUE(logger.WriteQuery(ts, u"LOST", u"GONE", 0, TDataBaseLogOperation::opInsert, 1));
    ASSERT_TRUE(logger.SafeExec(u"PRAGMA query_only = 1"));
    EXPECT_FALSE(logger.WriteQuery(ts, u"LOST", u"GONE", 0, TDataBaseLogOperation::opInsert, 2));
    ASSERT_TRUE(logger.SafeExec(u"ROLLBACK"));
    ASSERT_TRUE(logger.SafeExec(u"PRAGMA query_only = 0"));
    // "LOST" is no longer in NAMES, and "NEW" would get the ID it had.
    ASSERT_TRUE(logger.WriteQuery(ts, u"LOST", u"NEW", 0, TDataBaseLogOperation::opUpdate, 3));
  }
  EXPECT_EQ(RunSqlite3(file, "select D.NAME, T.NAME, Q.OP_ID from QUERIES Q join NAMES D on D.ID = Q.DB_ID "
                             "join NAMES T on T.ID = Q.TBL_ID"),
            "LOST|NEW|3\n");
}

// Stopping writes everything posted before the stop; later posts are freed, not written.
TEST(QueryLogWriter, StopDrainsWhatWasPostedBefore) {
  test::TTempDir dir;
  const std::string file = dir.File("ql.db");
  TDataBaseLoggerThread writer(file, false);
  for (int i = 0; i < 5000; ++i) TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogQuery>(u"db", 0, u"t", TDataBaseLogOperation::opInsert, i), &writer);
  writer.Stop();
  TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogQuery>(u"db", 0, u"t", TDataBaseLogOperation::opInsert, -1), &writer);
  EXPECT_EQ(RunSqlite3(file, "select count(*), min(OP_ID), max(OP_ID) from QUERIES"), "5000|0|4999\n");
}

// The database tools' start-up points the checkpoint hook at the alias route.
TEST(QueryLogWriter, CheckpointHookIsSetAtStartUp) {
  EXPECT_EQ(QueryLogCheckpointHook.load(), &CheckpointThroughAlias);
}

// A request that counts its destructions and whose write may raise.
class TCountedRequest : public TDataBaseLogRequest {
 public:
  TCountedRequest(std::atomic<int>& freed, bool raise) : TDataBaseLogRequest(u"db", 0), FFreed(freed), FRaise(raise) {}
  ~TCountedRequest() override { ++FFreed; }
  void WriteToLog() override {
    if (FRaise) throw Exception(u"write failed");
  }

 private:
  std::atomic<int>& FFreed;
  bool FRaise;
};

// Whoever holds a request frees it, whichever way its road ends: a write that raises, a post the
// damaged port guard refuses, and a post to a stopped writer.
TEST(QueryLogWriter, EveryRequestIsFreedOnEveryPath) {
  test::TTempDir dir;
  std::atomic<int> freed{0};
  {
    TDataBaseLoggerThread writer(dir.File("ql.db"), false);
    TDataBaseLogRequest::Post(std::make_unique<TCountedRequest>(freed, /*raise*/ true), &writer);
    TDataBaseLogRequest::Post(std::make_unique<TCountedRequest>(freed, /*raise*/ false), &writer);
    const uint64_t good = writer.PortCheck();
    writer.SetPortCheck(good ^ 1);
    EXPECT_NE(test::MessageOf([&] {
                TDataBaseLogRequest::Post(std::make_unique<TCountedRequest>(freed, false), &writer);
              }).find(u"EAssertionFailed"),
              String::npos);
    writer.SetPortCheck(good);
    writer.Stop();
    EXPECT_EQ(freed.load(), 3);
    TDataBaseLogRequest::Post(std::make_unique<TCountedRequest>(freed, false), &writer);
    EXPECT_EQ(freed.load(), 4);
  }
  EXPECT_EQ(freed.load(), 4);
  // A guard found damaged when the writer is freed is reported as an error line; freeing goes on
  // (a destructor that raised would end the program).
  test::TLogCapture log;
  {
    TDataBaseLoggerThread writer(dir.File("ql.db"), false);
    TDataBaseLogRequest::Post(std::make_unique<TCountedRequest>(freed, false), &writer);
    writer.SetPortCheck(writer.PortCheck() ^ 1);
  }
  EXPECT_EQ(freed.load(), 5);
  EXPECT_TRUE(log.Contains(u"EXC EAssertionFailed"));
}

}  // namespace
}  // namespace vt
