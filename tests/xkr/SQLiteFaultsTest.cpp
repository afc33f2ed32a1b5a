// The engine at every failure point of its file calls: a small transaction (open, insert,
// commit, close) made through the engine's C interface with its k-th system call failing, for
// each k. The engine answers a failed read, write or sync with SQLITE_IOERR, a full disk with
// SQLITE_FULL and a lock held elsewhere with SQLITE_BUSY; afterwards the database holds the old
// rows or the committed ones, nothing in between, and its integrity check says ok.
#include <gtest/gtest.h>

#include <set>
#include <vector>
#include <stdexcept>

#include "XKR/SQLite3.h"
#include "XKR/SQLiteReadAhead.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

// An engine result other than SQLITE_OK, with its message.
struct EEngineResult : std::runtime_error {
  EEngineResult(int code, const std::string& text) : std::runtime_error(text), Code(code) {}
  int Code;
};

// One connection through the program's file layer, closed when the object goes.
class TEngineConnection {
 public:
  explicit TEngineConnection(const std::string& path) {
    const int rc = SQLite3.open_v2(path.c_str(), &FDb, SQLITE_OPEN_READWRITE, SQLiteReadAheadVFSName());
    if (rc != SQLITE_OK) {
      // The engine allocates a connection even when the open fails: freed once its message is read.
      try {
        Raise(rc, "open");
      } catch (...) {
        SQLite3.close(FDb);
        FDb = nullptr;
        throw;
      }
    }
  }
  ~TEngineConnection() { SQLite3.close(FDb); }
  TEngineConnection(const TEngineConnection&) = delete;
  TEngineConnection& operator=(const TEngineConnection&) = delete;

  void Exec(const char* sql) {
    const int rc = SQLite3.exec(FDb, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Raise(rc, sql);
  }
  // The first column of the first row, as text.
  std::string Value(const char* sql) {
    std::string value;
    const auto first = [](void* into, int, char** values, char**) {
      if (values[0]) *static_cast<std::string*>(into) = values[0];
      return 0;
    };
    const int rc = SQLite3.exec(FDb, sql, first, &value, nullptr);
    if (rc != SQLITE_OK) Raise(rc, sql);
    return value;
  }

 private:
  [[noreturn]] void Raise(int rc, const char* what) {
    const auto* text = FDb ? static_cast<const char16_t*>(SQLite3.errmsg16(FDb)) : nullptr;
    throw EEngineResult(rc, std::string(what) + ": " + (text ? UTF8Encode(text) : std::string("?")));
  }
  sqlite3* FDb = nullptr;
};

// Both journals: the rollback journal, and the write-ahead log (its -wal file, its shared-memory
// index and the checkpoint when the last connection closes).
TEST(SQLiteFaults, EveryFailurePointLeavesTheOldRowsOrTheCommittedOnes) {
  ASSERT_TRUE(LoadSQLiteEngine());
  ASSERT_NE(SQLiteReadAheadVFSName(), nullptr);
  for (const std::string journal : {"DELETE", "WAL"}) {
  SCOPED_TRACE("journal_mode=" + journal);
  test::TTempDir dir;
  const std::string path = dir.File("t.db");
  {
    test::WriteFileBytes(path, "");
    TEngineConnection db(path);
    db.Exec(("PRAGMA journal_mode=" + journal + "; PRAGMA synchronous=FULL;"
            "CREATE TABLE T(N INTEGER PRIMARY KEY, V TEXT);"
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<300) "
            "INSERT INTO T SELECT x, printf('%0200d', x) FROM c;").c_str());
  }
  const std::string original = test::ReadFileBytes(path);

  std::set<int> codes;  // the primary result codes the engine answered with
  auto road = [&] {
    TEngineConnection db(path);
    db.Exec("PRAGMA synchronous=FULL; BEGIN; INSERT INTO T(V) VALUES(printf('%05000d', 1));"
            "UPDATE T SET V = V || 'x' WHERE N % 7 = 0; COMMIT;");
  };
  // The transactions the database holds (the road's adds a row to the 300 and an "x" to every
  // seventh row, all or nothing), after an integrity check.
  auto committedTransactions = [&] {
    TEngineConnection db(path);
    EXPECT_EQ(db.Value("PRAGMA integrity_check"), "ok");
    const int rows = std::stoi(db.Value("SELECT count(*) FROM T"));
    EXPECT_EQ(db.Value("SELECT count(*) FROM T WHERE V LIKE '%x'"), rows > 300 ? "43" : "0")
        << "the update goes with the insert";
    EXPECT_EQ(db.Value("SELECT count(*) FROM T WHERE V LIKE '%xx'"), rows > 301 ? "43" : "0");
    return rows - 300;
  };
  int committed = 0;  // after the last failing run
  test::TSweepOptions options;
  // The write-ahead log's sweep keeps to a failed call and a lock held elsewhere (its points are
  // the same calls; every errno at each would double the suite's time).
  const bool wal = journal == "WAL";
  options.Errnos = wal ? std::vector<int>{EIO, EAGAIN} : std::vector<int>{EIO, ENOSPC, EAGAIN, EACCES, EINTR};
  options.ShortCounts = !wal;
  options.Prepare = [&] {
    for (const char* companion : {"-journal", "-wal", "-shm"}) ::unlink((path + companion).c_str());
    test::WriteFileBytes(path, original);
  };
  options.CheckSecondTry = [&] { EXPECT_EQ(committedTransactions(), committed + 1); };
  const test::TSweepSummary summary = test::SweepFailurePoints(
      road,
      [&](const test::TSweepRun& run) {
        if (run.Error) {
          const EEngineResult* e = run.ErrorAs<EEngineResult>();
          ASSERT_NE(e, nullptr) << run.ErrorText();
          codes.insert(e->Code & 0xFF);
          // A failed read is an I/O error, never a damaged database: the check below proves the
          // file is whole.
          EXPECT_NE(e->Code & 0xFF, SQLITE_CORRUPT) << run.ErrorText();
          EXPECT_NE(e->Code & 0xFF, SQLITE_NOTADB) << run.ErrorText();
        }
        committed = committedTransactions();
        EXPECT_EQ(committed, run.Error ? committed : 1) << "went through: committed";
        EXPECT_LE(committed, 1);
        EXPECT_FALSE(test::FileExistsAt(path + "-journal")) << "the next connection rolled the journal back";
      },
      options);
  std::printf("engine transaction (%s): %s\n", journal.c_str(), summary.ToString().c_str());
  EXPECT_TRUE(codes.count(SQLITE_IOERR)) << "a failed read, write or sync";
  if (!wal) {
    EXPECT_TRUE(codes.count(SQLITE_FULL)) << "a full disk";
  }
  EXPECT_TRUE(codes.count(SQLITE_BUSY)) << "a lock held elsewhere";
  EXPECT_NE(summary.Counts.find("fdatasync"), std::string::npos) << "the engine's syncs are shown: " << summary.Counts;
  }
}

}  // namespace
}  // namespace vt
