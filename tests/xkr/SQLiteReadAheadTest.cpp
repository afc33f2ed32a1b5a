// The engine's read-ahead file layer: the bytes it serves are the file's whatever the order of
// the reads, it reads ahead only for reads in order under a lock, and it never serves bytes that
// changed: written through it, cut, or written by another connection once the lock was let go
// (rollback journal and WAL).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>

#include "XKR/SQLite3.h"
#include "XKR/SQLiteReadAhead.h"
#include "XKR/XKRSQLite3.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

constexpr int kPage = 4096;

uint8_t ByteAt(sqlite3_int64 offset) { return static_cast<uint8_t>((offset * 7 + offset / 4096) & 0xFF); }

// One file opened through the layer as the engine opens a database, driven call by call.
class TLayerFile {
 public:
  explicit TLayerFile(const std::string& path) {
    EXPECT_TRUE(LoadSQLiteEngine());
    const char* name = SQLiteReadAheadVFSName();
    EXPECT_NE(name, nullptr);
    FVFS = SQLite3VFS.vfs_find(name);
    FMemory.reset(new char[static_cast<size_t>(FVFS->szOsFile)]());
    int out = 0;
    EXPECT_EQ(FVFS->xOpen(FVFS, path.c_str(), File(), SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE, &out), SQLITE_OK);
  }
  ~TLayerFile() {
    if (File()->pMethods) File()->pMethods->xClose(File());
  }
  sqlite3_file* File() { return reinterpret_cast<sqlite3_file*>(FMemory.get()); }
  const sqlite3_io_methods& M() { return *File()->pMethods; }
  int Read(std::vector<uint8_t>& out, sqlite3_int64 offset, int amount) {
    out.assign(static_cast<size_t>(amount), 0xEE);
    return M().xRead(File(), out.data(), amount, offset);
  }

 private:
  sqlite3_vfs* FVFS = nullptr;
  std::unique_ptr<char[]> FMemory;
};

void WritePattern(const std::string& path, sqlite3_int64 size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (sqlite3_int64 i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = ByteAt(i);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Whatever the order, every read gives the file's bytes; a read past the end gives what is there,
// zeros after it and SQLITE_IOERR_SHORT_READ, as the system layer does. Blocks are read ahead for
// reads in order (also skipping a page or two) and only under a lock.
TEST(SQLiteReadAhead, ServesTheFileBytesInAnyOrder) {
  test::TTempDir dir;
  const std::string path = dir.File("pattern.db");
  const sqlite3_int64 size = 3 * 256 * 1024 + 5 * kPage + 123;  // the last block is short
  WritePattern(path, size);
  struct TCase {
    const char* Name;
    std::vector<sqlite3_int64> Pages;  // page numbers read, in that order
    bool Locked;
    bool ReadsAhead;
  };
  std::vector<sqlite3_int64> inOrder, gaps, sparse, backwards, shuffled;
  const sqlite3_int64 pages = size / kPage + 1;  // the last one runs past the end
  for (sqlite3_int64 p = 0; p < pages; ++p) inOrder.push_back(p);
  for (sqlite3_int64 p = 0; p < pages; p += 1 + (p % 3 == 0)) gaps.push_back(p);
  for (sqlite3_int64 p = 0; p < pages; p += 4) sparse.push_back(p);
  for (sqlite3_int64 p = pages - 1; p >= 0; --p) backwards.push_back(p);
  shuffled = inOrder;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  const TCase cases[] = {
      {"in order", inOrder, true, true},
      {"in order, skipping a page now and then", gaps, true, true},
      {"every fourth page", sparse, true, false},
      {"backwards", backwards, true, false},
      {"shuffled", shuffled, true, false},
      {"in order, no lock held", inOrder, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLayerFile file(path);
    if (c.Locked) {
      ASSERT_EQ(file.M().xLock(file.File(), SQLITE_LOCK_SHARED), SQLITE_OK);
    }
    const int64_t blocksBefore = SQLiteReadAheadBlockCount();
    std::vector<uint8_t> page;
    for (const sqlite3_int64 p : c.Pages) {
      const sqlite3_int64 offset = p * kPage;
      const int rc = file.Read(page, offset, kPage);
      const sqlite3_int64 valid = std::min<sqlite3_int64>(kPage, size - offset);
      ASSERT_EQ(rc, valid == kPage ? SQLITE_OK : SQLITE_IOERR_SHORT_READ) << "page " << p;
      for (sqlite3_int64 i = 0; i < kPage; ++i)
        ASSERT_EQ(page[static_cast<size_t>(i)], i < valid ? ByteAt(offset + i) : 0) << "page " << p << " byte " << i;
    }
    EXPECT_EQ(SQLiteReadAheadBlockCount() > blocksBefore, c.ReadsAhead);
    if (c.Locked) file.M().xUnlock(file.File(), SQLITE_LOCK_NONE);
  }
}

// Bytes held ahead are never served once they changed: written through the layer, cut off, or
// written by someone else after the lock was let go (the engine's rule for another connection).
TEST(SQLiteReadAhead, NeverServesChangedBytes) {
  test::TTempDir dir;
  const std::string path = dir.File("pattern.db");
  WritePattern(path, 1024 * 1024);
  TLayerFile file(path);
  ASSERT_EQ(file.M().xLock(file.File(), SQLITE_LOCK_SHARED), SQLITE_OK);
  std::vector<uint8_t> page;
  auto readInOrder = [&](int firstPage, int count) {
    for (int p = firstPage; p < firstPage + count; ++p) ASSERT_EQ(file.Read(page, p * kPage, kPage), SQLITE_OK);
  };
  const int64_t blocksBefore = SQLiteReadAheadBlockCount();
  readInOrder(0, 4);  // the block read at page 2 holds pages 2 to 65
  ASSERT_GT(SQLiteReadAheadBlockCount(), blocksBefore);

  const std::vector<uint8_t> written(kPage, 0x5A);
  ASSERT_EQ(file.M().xWrite(file.File(), written.data(), kPage, 10 * kPage), SQLITE_OK);
  ASSERT_EQ(file.Read(page, 10 * kPage, kPage), SQLITE_OK);
  EXPECT_EQ(page, written) << "written through the layer";

  readInOrder(20, 4);
  ASSERT_EQ(file.M().xTruncate(file.File(), 30 * kPage + 100), SQLITE_OK);
  EXPECT_EQ(file.Read(page, 30 * kPage, kPage), SQLITE_IOERR_SHORT_READ) << "cut off";
  EXPECT_EQ(page[100], 0);

  readInOrder(0, 4);
  ASSERT_EQ(file.M().xUnlock(file.File(), SQLITE_LOCK_NONE), SQLITE_OK);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> other(kPage, 0xC3);
  ASSERT_EQ(::pwrite(fd, other.data(), kPage, 5 * kPage), kPage);
  ::close(fd);
  ASSERT_EQ(file.M().xLock(file.File(), SQLITE_LOCK_SHARED), SQLITE_OK);
  ASSERT_EQ(file.Read(page, 5 * kPage, kPage), SQLITE_OK);
  EXPECT_EQ(page, other) << "written by another after the lock was let go";
  file.M().xUnlock(file.File(), SQLITE_LOCK_NONE);
}

// Through the driver: a connection that scanned a table sees what a second connection committed
// since, in the rollback-journal modes and in WAL mode (never read ahead there).
TEST(SQLiteReadAhead, ScansSeeAnotherConnectionsCommits) {
  for (const char16_t* journal : {u"", u",JOURNAL_MODE=WAL"}) {
    SCOPED_TRACE(UTF8Encode(journal));
    test::TTempDir dir;
    auto connect = [&] {
      auto cx = std::make_unique<TXKRSQLite3Connection>();
      cx->SetParams(u"DB_NAME=" + dir.FileW("t.db") + journal);
      cx->Open();
      return cx;
    };
    auto reader = connect(), writer = connect();
    auto query = [](TXKRSQLite3Connection* cx, const String& sql) {
      auto q = std::make_unique<TXKRSQLite3Query>();
      q->SetConnexion(cx);
      q->SetSQLText(sql);
      return q;
    };
    auto exec = [&](TXKRSQLite3Connection* cx, const String& sql) {
      uint32_t count = 0;
      query(cx, sql)->ExecSQL(count);
    };
    // The first row's values, blank-separated.
    auto scalars = [&](TXKRSQLite3Connection* cx, const String& sql) {
      auto q = query(cx, sql);
      uint32_t count = 0;
      q->Open(count);
      String value;
      for (int32_t i = 0; i < q->FieldCount(); ++i) value += (i ? u" " : u"") + q->FieldByIndex(i)->AsString();
      q->Close();
      return value;
    };
    auto sum = [&](TXKRSQLite3Connection* cx) { return scalars(cx, u"select sum(length(V)), sum(N) from T"); };
    exec(writer.get(), u"create table T(N integer, V text)");
    exec(writer.get(),
         u"insert into T with recursive c(x) as (select 1 union all select x+1 from c where x<4000) "
         u"select x, printf('%0500d', x) from c");
    const int64_t blocksBefore = SQLiteReadAheadBlockCount();
    EXPECT_EQ(sum(reader.get()), u"2000000 8002000");
    EXPECT_EQ(SQLiteReadAheadBlockCount() > blocksBefore, *journal == 0) << "blocks read ahead by the scan";
    exec(writer.get(), u"update T set N = N + 1, V = V || 'x' where N % 2 = 0");
    // The last row's page is among the bytes the scan held last; a lookup goes straight to it.
    EXPECT_EQ(scalars(reader.get(), u"select N from T where rowid = 4000"), u"4001");
    EXPECT_EQ(sum(reader.get()), u"2002000 8004000");
  }
}

// Through the driver, each read of a short statement's road failing in turn (the change counter
// read as the statement begins, the schema, the table's pages, those read ahead among them): a
// read that failed (EIO) is the I/O error it is, never a damaged database; one interrupted
// (EINTR) or cut short before the end of the file is read again or is that I/O error, and a
// statement that goes through gives the file's values, never zeros read in their place.
TEST(SQLiteReadAhead, AFailedReadIsAnIOErrorNeverADamagedDatabase) {
  test::TTempDir dir;
  auto connect = [&] {
    auto cx = std::make_unique<TXKRSQLite3Connection>();
    cx->SetParams(u"DB_NAME=" + dir.FileW("t.db"));
    cx->Open();
    return cx;
  };
  auto run = [](TXKRSQLite3Connection* cx, const String& sql) {
    TXKRSQLite3Query q;
    q.SetConnexion(cx);
    q.SetSQLText(sql);
    uint32_t count = 0;
    q.ExecSQL(count);
  };
  {
    auto cx = connect();
    run(cx.get(), u"create table T(N integer, V text)");
    // More than a block read ahead, so that a scan reads blocks and the last one ends the file.
    run(cx.get(), u"insert into T with recursive c(x) as (select 1 union all select x+1 from c where x<700) "
                  u"select x, printf('%0500d', x) from c");
  }
  const std::string original = test::ReadFileBytes(dir.File("t.db"));
  std::unique_ptr<TXKRSQLite3Connection> cx;
  String result;
  auto road = [&] {
    result.clear();
    TXKRSQLite3Query q;
    q.SetConnexion(cx.get());
    q.SetSQLText(u"select count(*), sum(N), sum(length(V)), sum(substr(V, 1, 1) = '0') from T");
    uint32_t count = 0;
    q.Open(count);
    for (int32_t i = 0; i < q.FieldCount(); ++i) result += (i ? u" " : u"") + q.FieldByIndex(i)->AsString();
    q.Close();
  };
  const String expected = u"700 245350 350000 700";
  test::TSweepOptions options;
  options.Kinds = {scPread};
  options.Errnos = {EIO, EINTR};
  options.ShortCounts = true;
  options.Prepare = [&] {
    cx.reset();
    cx = connect();
  };
  options.CheckSecondTry = [&] { EXPECT_EQ(UTF8Encode(result), UTF8Encode(expected)); };
  const test::TSweepSummary summary = test::SweepFailurePoints(
      road,
      [&](const test::TSweepRun& run) {
        if (run.Error) {
          EXPECT_NE(run.ErrorAs<StdXKR::EXKRException>(), nullptr) << run.ErrorText();
          EXPECT_NE(run.ErrorText().find("disk I/O error"), std::string::npos) << run.ErrorText();
          EXPECT_EQ(run.ErrorText().find("malformed"), std::string::npos) << run.ErrorText();
          EXPECT_FALSE(run.Kind == test::TFaultKind::Errno && run.Errno == EINTR) << "an interrupted read is read again";
        } else {
          EXPECT_EQ(UTF8Encode(result), UTF8Encode(expected));
        }
        EXPECT_EQ(test::ReadFileBytes(dir.File("t.db")), original);
      },
      options);
  std::printf("statement's reads: %s\n", summary.ToString().c_str());
  EXPECT_GT(summary.Calls, 3) << summary.Counts;
}

}  // namespace
}  // namespace vt
