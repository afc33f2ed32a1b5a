// The aliases file and the query log's database at every failure point: the load of the aliases
// and the query log's open (its format steps over an older file) and a batch of its writes run
// again and again with their 1st, 2nd, ... N-th system call failing (each errno class), each read
// or write cut short and each allocation refused. After every run: an error naming the file (or
// an out-of-memory error), the aliases file as it was, the query log whole at its old format or
// its new one, and a second try that goes through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "XKR/UQueryLog.h"
#include "XKR/UXKRAliases.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"
#include "xkr/SQLiteTestSupport.h"

namespace vt {
namespace {

const std::vector<int> kEveryErrno = {ENOSPC, EIO, EACCES, EROFS, EINTR, EAGAIN};

void ExpectItsError(const test::TSweepRun& run, const std::string& path) {
  if (run.Kind == test::TFaultKind::Allocation && run.OutOfMemory()) return;
  EXPECT_NE(run.ErrorText().find(path), std::string::npos) << "the file is not named: " << run.ErrorText();
}

// The aliases, one line each: "name middleware user location".
std::string AliasesText(TXKRAliases& aliases) {
  std::string text;
  for (int i = 0; i < aliases.Count(); ++i) {
    TXKRAlias* a = aliases.GetAlias(i);
    text += ToUTF8(a->Name() + u" " + a->MiddleWare() + u" " + a->UserName() + u" " + a->Params()->GetValue(u"LOCATION")) + "\n";
  }
  return text;
}

TEST(XKRFilesSweep, TheAliasesLoadWholeOrRaise) {
  test::TTempDir dir;
  const std::string path = dir.File("XKRAliases.ini");
  std::string content;
  for (int i = 0; i < 300; ++i)
    content += "[alias" + std::to_string(100 + i) + "]\r\nMIDDLEWARE=SQLite3\r\nUSER_NAME=u" + std::to_string(i) +
               "\r\nLOCATION=/data/" + std::to_string(i) + ".sql3\r\n";
  test::WriteFileBytes(path, content);
  ::chmod(path.c_str(), 0600);
  TXKRAliases aliases;
  aliases.LoadFromFile(UTF8Decode(path));
  const std::string expected = AliasesText(aliases);
  ASSERT_EQ(aliases.Count(), 300);
  test::TSweepOptions options;
  options.Errnos = kEveryErrno;
  options.ShortCounts = true;
  options.Allocations = true;
  options.AllocationStride = 11;  // some 20,000 allocations for 300 aliases
  options.CheckSecondTry = [&] { EXPECT_EQ(AliasesText(aliases), expected); };
  const test::TSweepSummary summary = test::SweepFailurePoints(
      [&] { aliases.LoadFromFile(UTF8Decode(path)); },
      [&](const test::TSweepRun& run) {
        EXPECT_EQ(test::ReadFileBytes(path), content);
        if (run.Kind == test::TFaultKind::ShortCount) {
          EXPECT_FALSE(run.Error) << run.ErrorText();
        }
        if (!run.Error) {
          EXPECT_EQ(AliasesText(aliases), expected) << "loaded without all its aliases";
          return;
        }
        ExpectItsError(run, path);
      },
      options);
  std::printf("aliases load: %s\n", summary.ToString().c_str());
}

// The query log's format steps over a log of format 102, then a batch of writes committed: the
// file is whole (integrity ok) at 102 or at 104 with its rows, and the next open and batch work.
TEST(XKRFilesSweep, TheQueryLogOpensAndWritesWholeOrRaises) {
  test::TTempDir dir;
  const std::string path = dir.File("querylog.db"), model = dir.File("v102.db");
  test::RunSqlite3(model,
                   "create table NAMES ( ID INTEGER PRIMARY KEY, NAME TEXT );"
                   "create table TRANSACTIONS (ID INTEGER PRIMARY KEY, DB_ID INTEGER,STARTED FLOAT, STOPPED FLOAT, NB_QUERIES INTEGER );"
                   "create table QUERIES ( T_S FLOAT, DB_ID INTEGER, TBL_ID INTEGER, TRANS_ID INTEGER,OP INTEGER, OP_ID INT64 );"
                   "create index QUERIES_TRANSACTION on QUERIES (TRANS_ID);"
                   "create table FALLBACK ( T_S FLOAT, DB_ID INTEGER, QUERY_SQL TEXT );"
                   "insert into TRANSACTIONS (ID) values (41); pragma user_version = 102;");
  const std::string oldBytes = test::ReadFileBytes(model);
  auto state = [&] {
    return test::RunSqlite3(path, "pragma integrity_check; pragma user_version; select count(*) from QUERIES");
  };
  test::TSweepOptions options;
  options.Errnos = {EIO, ENOSPC, EINTR};  // the engine's own calls: the SQLite sweeps take every class
  options.ShortCounts = true;
  options.Allocations = true;
  options.AllocationStride = 13;
  options.Prepare = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
    test::WriteFileBytes(path, oldBytes);
  };
  options.CheckSecondTry = [&] { EXPECT_EQ(state().substr(0, 7), "ok\n104\n"); };
  const test::TSweepSummary summary = test::SweepFailurePoints(
      [&] {
        TDataBaseLogger logger(path, false);
        logger.Open();
        const TDateTime now = UTCNowDateTime();
        logger.WriteStartTransaction(now, u"main", 7);
        for (int i = 0; i < 20; ++i) logger.WriteQuery(now, u"main", u"T", 7, TDataBaseLogOperation::opInsert, i);
        logger.WriteCommit(now, 7);
        if (!logger.CommitAndBegin()) throw EQueryLog(u"the batch of \"" + UTF8Decode(path) + u"\" was not committed");
        logger.Close();
      },
      [&](const test::TSweepRun& run) {
        const std::string now = state();
        if (!run.Error) {
          // A write refused on the way is reported and skipped; the log stays whole.
          EXPECT_EQ(now.substr(0, 7), "ok\n104\n") << now;
          return;
        }
        ExpectItsError(run, path);
        EXPECT_TRUE(now.starts_with("ok\n102\n") || now.starts_with("ok\n104\n")) << now;
      },
      options);
  std::printf("query log: %s\n", summary.ToString().c_str());
}

}  // namespace
}  // namespace vt
