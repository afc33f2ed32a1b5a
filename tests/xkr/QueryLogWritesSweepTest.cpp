// The query log's writes at every failure point: a batch of request writes with its commit (the
// writer's own sequence, on the test thread), the same with the WAL checkpoint of every 101st
// commit, and a checkpoint mark through the writer thread and the SQL helper, each run again and
// again with its 1st, 2nd, ... N-th system call failing (each errno class) and each read or write
// cut short. After every run: the log whole (integrity ok) with every row committed before; a
// batch reported stored is there whole; a failure is reported by an "ERR" line naming the log (a
// checkpoint's by EQueryLog); and the same logger (or writer) stores the next batch.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "XKR/UQueryLog.h"
#include "XKR/UQueryLogXKRHelper.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"
#include "xkr/FakeMiddleware.h"
#include "xkr/SQLiteTestSupport.h"

namespace vt {
namespace {

const std::vector<int> kEveryErrno = {ENOSPC, EIO, EACCES, EROFS, EINTR, EAGAIN};
// The engine's reads, writes, syncs and file calls (its locks are the SQLite sweeps' own).
const test::TSysCallSet kEngineCalls = {scOpen, scPread, scPwrite, scFsync, scFdatasync, scFtruncate, scUnlink, scFstat};
constexpr int kRowsPerBatch = 20;

// A log at format 104 holding transaction 3 with five rows, committed and checkpointed.
std::string MakeOldLog(const std::string& path) {
  {
    TDataBaseLogger logger(path, false);
    logger.Open();
    logger.SafeExec(u"BEGIN TRANSACTION");
    const TDateTime now = UTCNowDateTime();
    logger.WriteStartTransaction(now, u"main", 3);
    for (int i = 0; i < 5; ++i) logger.WriteQuery(now, u"main", u"OLD", 3, TDataBaseLogOperation::opInsert, 100 + i);
    logger.WriteCommit(now, 3);
    logger.SafeExec(u"COMMIT");
  }
  return test::ReadFileBytes(path);
}

void RemoveLog(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
}

// What the log holds, read by the sqlite3 tool in one run: integrity, the rows and NB_QUERIES of
// the old transaction 3 and of the batch's transaction ("ok 5|5 20|20" for both whole).
std::string LogState(const std::string& path, int64_t transaction) {
  const std::string t = std::to_string(transaction);
  std::string out = test::RunSqlite3(
      path, "pragma integrity_check; select count(*) || '|' || ifnull(max(NB_QUERIES), '-') from QUERIES q left join "
            "TRANSACTIONS t on t.ID = q.TRANS_ID where q.TRANS_ID = 3; select (select count(*) from QUERIES where TRANS_ID = " +
                t + ") || '|' || ifnull((select NB_QUERIES from TRANSACTIONS where ID = " + t + "), '-')");
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}
const std::string kOldPart = "ok 5|5 ";
const std::string kWholeBatch = std::to_string(kRowsPerBatch) + "|" + std::to_string(kRowsPerBatch) + " ";

std::string HexOf(const RawByteString& bytes) {
  std::string hex;
  for (const unsigned char c : bytes) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", c);
    hex += b;
  }
  return hex;
}

// The engine goes on after a read or write cut short or interrupted (its other calls it does not
// repeat: an interrupted fstat or lock is its I/O error).
bool Retryable(const test::TSweepRun& run) {
  return run.Kind == test::TFaultKind::ShortCount ||
         (run.Errno == EINTR && (run.Call.starts_with("pread(") || run.Call.starts_with("pwrite(")));
}

bool LoggedFailureNaming(const test::TLogCapture& log, const std::string& path) {
  for (const String& line : log.Lines())
    if (line.starts_with(u"ERR Query log write failed: ") && line.find(UTF8Decode(path)) != String::npos) return true;
  return false;
}

// One batch as the writer makes it: a transaction's start, its rows and its commit request, then
// the commit of the batch (and, by the road, the WAL checkpoint between commit and next batch).
// True when every step reported success.
bool WriteBatch(TDataBaseLogger& logger, int64_t transaction, bool checkpointWAL) {
  const TDateTime now = UTCNowDateTime();
  bool ok = logger.WriteStartTransaction(now, u"main", transaction);
  for (int i = 0; i < kRowsPerBatch; ++i)
    ok = logger.WriteQuery(now, u"main", u"T" + IntToStr(i % 3), transaction, TDataBaseLogOperation::opUpdate, i) && ok;
  ok = logger.WriteCommit(now, transaction) && ok;
  if (!checkpointWAL) return logger.CommitAndBegin() && ok;
  ok = logger.CommitBatch() && ok;
  logger.CheckpointWAL();
  logger.BeginBatch();
  return ok;
}

TEST(QueryLogWritesSweep, BatchesAreStoredWholeOrReported) {
  test::TTempDir dir;
  const std::string path = dir.File("querylog.db");
  const std::string oldBytes = MakeOldLog(path);
  ASSERT_EQ(LogState(path, 10), kOldPart + "0|- ");

  struct TRoad {
    const char* What;
    bool CheckpointWAL;
  };
  const TRoad roads[] = {{"a batch and its commit", false}, {"a batch, its commit and the WAL checkpoint", true}};
  for (const TRoad& road : roads) {
    SCOPED_TRACE(road.What);
    std::unique_ptr<TDataBaseLogger> logger;
    int64_t transaction = 10;
    bool stored = false;
    test::TLogCapture log;
    test::TSweepOptions options;
    options.Kinds = kEngineCalls;
    options.Errnos = kEveryErrno;
    options.ShortCounts = true;
    // A new logger on the old log, its batch begun, as the writer starts.
    options.Prepare = [&] {
      logger.reset();
      RemoveLog(path);
      test::WriteFileBytes(path, oldBytes);
      logger = std::make_unique<TDataBaseLogger>(path, false);
      logger->Open();
      logger->SafeExec(u"BEGIN TRANSACTION");
    };
    options.CheckSecondTry = [&] {
      EXPECT_TRUE(stored);
      EXPECT_EQ(LogState(path, transaction), kOldPart + kWholeBatch);
    };
    const test::TSweepSummary summary = test::SweepFailurePoints(
        [&] {
          stored = WriteBatch(*logger, ++transaction, road.CheckpointWAL);
          if (!stored) throw EQueryLog(u"not stored");
        },
        [&](const test::TSweepRun& run) {
          // The log is read as another process would, while the logger holds it open.
          const std::string state = LogState(path, transaction);
          EXPECT_TRUE(state.starts_with(kOldPart)) << state;
          if (Retryable(run)) {
            EXPECT_TRUE(stored) << "a retryable failure was not retried";
          }
          if (stored) {
            EXPECT_EQ(state, kOldPart + kWholeBatch);
          } else {
            EXPECT_TRUE(LoggedFailureNaming(log, path)) << "no ERR line names the log";
          }
        },
        options);
    logger.reset();
    EXPECT_TRUE(LogState(path, 0).starts_with(kOldPart));
    std::printf("query log, %s: %s\n", road.What, summary.ToString().c_str());
  }
}

// A checkpoint through the writer thread: the mark committed and confirmed, or EQueryLog and no
// mark; the next checkpoint of the same writer is confirmed.
TEST(QueryLogWritesSweep, CheckpointMarksAreConfirmedOrRefused) {
  test::TTempDir dir;
  const std::string path = dir.File("querylog.db");
  const std::string oldBytes = MakeOldLog(path);
  std::unique_ptr<TDataBaseLoggerThread> writer;
  TQueryLogXKRHelper helper;
  helper.QueryLogDB = u"main";
  helper.OnPostLogRequest = [&](std::unique_ptr<TDataBaseLogRequest> r) { TDataBaseLogRequest::Post(std::move(r), writer.get()); };
  TGUID guid{};
  // The log whole with its old transaction, and the marks of the last checkpoint.
  auto state = [&] {
    return test::RunSqlite3(path, "pragma integrity_check; select count(*) from QUERIES where TRANS_ID = 3;"
                                  "select count(*) from QUERIES where TRANS_ID = 0 and OP_ID = x'" +
                                      HexOf(GUIDToBytes(guid)) + "'");
  };
  test::TSweepOptions options;
  options.Kinds = kEngineCalls;
  options.Errnos = kEveryErrno;
  options.ShortCounts = true;
  options.AllThreads = true;  // the writer thread makes the calls
  options.Prepare = [&] {
    writer.reset();
    RemoveLog(path);
    test::WriteFileBytes(path, oldBytes);
    writer = std::make_unique<TDataBaseLoggerThread>(path, false);
    guid = {};
  };
  options.CheckSecondTry = [&] { EXPECT_EQ(state(), "ok\n5\n1\n"); };
  const test::TSweepSummary summary = test::SweepFailurePoints(
      [&] { guid = helper.LogCheckpoint(u"Reader"); },
      [&](const test::TSweepRun& run) {
        if (Retryable(run)) {
          EXPECT_FALSE(run.Error) << run.ErrorText();
        }
        if (!run.Error) {
          EXPECT_EQ(state(), "ok\n5\n1\n") << "a confirmed mark is not in the log";
          return;
        }
        EXPECT_TRUE(state().starts_with("ok\n5\n"));
        ASSERT_NE(run.ErrorAs<EQueryLog>(), nullptr) << run.ErrorText();
        EXPECT_TRUE(run.ErrorText().starts_with("EQueryLog: LogCheckpoint could not store the mark (Reader, {"))
            << run.ErrorText();
      },
      options);
  writer.reset();
  std::printf("query log checkpoint: %s\n", summary.ToString().c_str());
}

}  // namespace
}  // namespace vt
