// The aliases file and the query log's database at every failure point: the load of the aliases
// and the query log's open (its format steps over an older file) run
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
        EXPECT_EQ(AliasesText(aliases), expected) << (run.Error ? "a failed load lost the aliases" : "loaded without all its aliases");
        if (run.Error) ExpectItsError(run, path);
      },
      options);
  std::printf("aliases load: %s\n", summary.ToString().c_str());
}

// The query log's open over a log of format 102 (its format steps, each in one transaction): the
// file is whole (integrity ok) at 102, 103 or 104, and the next open brings it to 104.
TEST(XKRFilesSweep, TheQueryLogOpensWholeOrRaises) {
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
    return test::RunSqlite3(path, "pragma integrity_check; pragma user_version");
  };
  test::TSweepOptions options;
  // The engine's reads, writes, syncs and file calls; its locks (a failing one makes it wait out
  // its busy time-out) and every errno class are the SQLite sweeps' own.
  options.Kinds = {scOpen, scPread, scPwrite, scFsync, scFtruncate, scUnlink, scFstat};
  // Each run opens the engine and syncs (a few tenths of a second): one class here (EIO and
  // ENOSPC were swept once: 256 runs, none failing a check).
  options.Errnos = {EIO};
  options.Allocations = true;
  options.AllocationStride = 4;
  options.Prepare = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
    test::WriteFileBytes(path, oldBytes);
  };
  options.CheckSecondTry = [&] { EXPECT_EQ(state(), "ok\n104\n"); };
  const test::TSweepSummary summary = test::SweepFailurePoints(
      [&] {
        TDataBaseLogger logger(path, false);
        logger.Open();
        logger.Close();
      },
      [&](const test::TSweepRun& run) {
        const std::string now = state();
        if (!run.Error) {
          EXPECT_EQ(now, "ok\n104\n");
          return;
        }
        ExpectItsError(run, path);
        // Each format step is a transaction of its own: 103 stands whole between them.
        EXPECT_TRUE(now == "ok\n102\n" || now == "ok\n103\n" || now == "ok\n104\n") << now;
      },
      options);
  std::printf("query log: %s\n", summary.ToString().c_str());
}

}  // namespace
}  // namespace vt
