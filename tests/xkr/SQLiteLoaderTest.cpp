// The SQLite engine loader inside the test process: the file-name stem, the bundled resources, the
// typed binder. The file scenarios (missing, truncated, foreign, identical, eight threads) need a
// fresh process each and live in tests/xcheck/sqlite_engine.py.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "XKR/SQLite3.h"
#include "XKR/USQLiteTools.h"
#include "XKR/XKRSQLite3.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Resources.h"
#include "platform/rtl/Unicode.h"
#include "support/OtherUser.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

TEST(SQLiteEngineName, StemFromTheFirstTenDigestBytes) {
  struct Case { const char16_t* digest; const char16_t* stem; };
  const Case cases[] = {
      {u"3f40417e7fff8081c0c1ffffffffffffffffffffffffffffffffffffffffffffffff", u"_ab-__abab"},
      {u"00010203040506070809", u"abcdefghij"},
      {u"000102030405060708090a0b0c", u"abcdefghij"},  // bytes after the tenth are not used
      {u"1A1b1C1d1E1f202122230000", u"0123456789"},   // either case of hexadecimal digit
  };
  for (const auto& c : cases) EXPECT_EQ(SQLiteEngineNameFromSHA3(c.digest), String(c.stem)) << UTF8Encode(c.digest);
}

// The digest resource names the engine that is loaded: its file's SHA3-256 and its version.
TEST(SQLiteEngine, LoadsTheBundledEngine) {
  ASSERT_TRUE(LoadSQLiteEngine());
  const String digest = ResourceSQLiteSHA3();
  ASSERT_EQ(digest.size(), 64u);
  const String path = SQLiteEnginePath();
  EXPECT_EQ(path, SQLiteEngineFileName());
  EXPECT_NE(path.find(SQLiteEngineNameFromSHA3(digest) + u".so"), String::npos);
  std::string bytes = test::ReadFileBytes(UTF8Encode(path));
  EXPECT_EQ(test::ToHex(SHA3_256(bytes)), UTF8Encode(digest));
  EXPECT_EQ(SQLiteLibVersion(), u"3.40.1");
  EXPECT_EQ(SQLite3EntryPointCount, 83);
  EXPECT_NE(SQLite3.wal_checkpoint_v2, nullptr);
}

// A zip archive of one entry, written field by field so that each field can be made wrong.
struct TZipEntry {
  uint16_t Method = 0;
  uint32_t CRC = 0;
  uint32_t CompressedSize = 0;
  uint32_t Size = 0;
  std::string Data;
};

std::string LE(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string ZipOf(const TZipEntry& e) {
  const std::string name = "libsqlite3.so";
  const std::string fields = LE(20, 2) + LE(0, 2) + LE(e.Method, 2) + LE(0, 4) + LE(e.CRC, 4) + LE(e.CompressedSize, 4) +
                             LE(e.Size, 4) + LE(name.size(), 2) + LE(0, 2);
  const std::string local = LE(0x04034b50, 4) + fields + name + e.Data;
  const std::string central = LE(0x02014b50, 4) + LE(20, 2) + fields + LE(0, 2) + LE(0, 2) + LE(0, 2) + LE(0, 4) +
                              LE(0, 4) + name;
  return local + central + LE(0x06054b50, 4) + LE(0, 4) + LE(1, 2) + LE(1, 2) + LE(central.size(), 4) +
         LE(local.size(), 4) + LE(0, 2);
}

// A bundle that cannot be unzipped is refused with the step that failed, and the engine file that
// is there stays as it was (nothing is written beside it either).
TEST(SQLiteEngine, ABundleThatCannotBeUnzippedChangesNothing) {
  ASSERT_TRUE(LoadSQLiteEngine());
  const std::string engine = UTF8Encode(SQLiteEnginePath());
  const std::string before = test::ReadFileBytes(engine);
  const std::string folder = engine.substr(0, engine.rfind('/'));
  const auto entries = std::distance(std::filesystem::directory_iterator(folder), {});
  const std::string text = "the engine's bytes";
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
  const uint32_t n = static_cast<uint32_t>(text.size());
  std::string brokenDirectory = ZipOf({0, crc, n, n, text});
  brokenDirectory[30 + 13 + text.size()] = 'X';  // the central directory's first header loses its signature
  struct Case {
    const char* what;
    std::string archive;
    std::string message;
  };
  const Case cases[] = {
      {"not a zip archive", "not a zip archive at all", "Zip error -103 while opening the SQLite engine bundle"},
      {"no readable entry", brokenDirectory, "Zip error -103 while locating the first entry of the SQLite engine bundle"},
      {"stored entry larger than the archive", ZipOf({0, crc, 1u << 20, 1u << 20, text}),
       "Zip error -103 while reading the SQLite engine bundle"},
      {"unknown method", ZipOf({99, crc, n, n, text}), "Zip error -103 while inflating the SQLite engine bundle"},
      {"wrong CRC", ZipOf({0, crc ^ 1, n, n, text}), "Zip error -105 while inflating the SQLite engine bundle"},
      {"damaged deflate stream", ZipOf({8, crc, n, n, std::string(n, '\xff')}),
       "Zip error -3 while inflating the SQLite engine bundle"},
  };
  for (const auto& c : cases) {
    const TResourceItem bundle[] = {{"bundle", "sqlite3", c.archive.data(), c.archive.size()}};
    RegisterResources(bundle, 1);
    try {
      ExtractSQLiteEngine();
      ADD_FAILURE() << c.what << ": extracted";
    } catch (const Exception& e) {
      EXPECT_EQ(UTF8Encode(e.ClassName()), "Exception") << c.what;
      EXPECT_EQ(UTF8Encode(e.Message), c.message) << c.what;
    }
    UnRegisterResources(bundle);
    EXPECT_TRUE(test::ReadFileBytes(engine) == before) << c.what;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), entries) << c.what;
  }
  // Without any bundle linked in, the program says it has none.
  size_t count = 0;
  const TResourceItem* linked = SQLite3BundleResources(count);
  UnRegisterResources(linked);
  EXPECT_THROW(ExtractSQLiteEngine(), EAssertionFailed);
  RegisterResources(linked, count);
  EXPECT_TRUE(test::ReadFileBytes(engine) == before);
  // A folder the process may not write to: the error names the engine file.
  if (::geteuid() != 0) return;
  EXPECT_EQ(test::RunAsOtherUser([] { ExtractSQLiteEngine(); }),
            "raised: EOSError: Couldn't write the file \"" + engine + "\".\r\nPermission denied");
  EXPECT_TRUE(test::ReadFileBytes(engine) == before);
}

// In a process that loaded no engine yet: a bundle whose library is no shared object. The bits
// of the result say what went wrong (0: the loader said false and both opens said so).
int OpenWithAnEngineThatCannotBeLoaded() {
  const std::string library = "not a shared object";
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(library.data()), library.size()));
  const uint32_t n = static_cast<uint32_t>(library.size());
  const std::string zip = ZipOf({0, crc, n, n, library});
  const std::string digest = test::ToHex(SHA3_256(library));
  const TResourceItem bundle[] = {{"bundle", "sqlite3", zip.data(), zip.size()},
                                  {"bundle_sha3", "sqlite3", digest.data(), digest.size()}};
  RegisterResources(bundle, 2);
  int failures = LoadSQLiteEngine() ? 1 : 0;
  test::TTempDir dir;
  TXKRSQLite3Connection cx;
  cx.SetParams(u"DB_NAME=" + UTF8Decode(dir.File("t.db")));
  try {
    cx.Open();
    failures |= 2;
  } catch (const StdXKR::EXKRException& e) {
    if (e.Message != u"SQLite3 DLL not found") failures |= 4;
  }
  TSQLiteBase db;
  try {
    db.Open(dir.File("t.db"), false);
    failures |= 8;
  } catch (const ESQLite& e) {
    if (e.Message != u"SQLite3 DLL not found") failures |= 16;
  }
  UnRegisterResources(bundle);
  std::fprintf(stderr, "failures %d\n", failures);
  return failures;
}

// An engine file the system cannot load: the loader answers false, and the middleware and the
// wrapper refuse their opens with "SQLite3 DLL not found". It needs a process in which no engine
// was loaded yet: a child started afresh.
TEST(SQLiteEngine, AnEngineThatCannotBeLoadedRefusesTheOpens) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(OpenWithAnEngineThatCannotBeLoaded()), ::testing::ExitedWithCode(0), "failures 0");
}

class SQLiteStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadSQLiteEngine());
    ASSERT_EQ(SQLite3.open_v2(":memory:", &FDB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  }
  void TearDown() override { SQLite3.close(FDB); }
  TSQLiteStatement Prepare(const String& sql) {
    TSQLiteStatement s;
    EXPECT_EQ(SQLite3.prepare16_v2(FDB, sql.data(), int(sql.size() * 2), &s.Handle, nullptr), SQLITE_OK);
    return s;
  }
  sqlite3* FDB = nullptr;
};

// Each kind binds as its SQL type; the values come back unchanged.
TEST_F(SQLiteStatementTest, BindParamsBindsEachKindAsItsType) {
  TSQLiteStatement s = Prepare(u"select typeof(?1), typeof(?2), typeof(?3), typeof(?4), typeof(?5), typeof(?6), "
                               u"?1, ?2, ?3, ?4, ?5, ?6");
  const RawByteString bytes("\x00\x01z", 3);
  const String text = u"\u00e9t\u00e9 \U0001F600";
  s.BindParams({int32_t(-7), true, 2.5, bytes, int64_t(1) << 40, text});
  ASSERT_EQ(s.Step(), SQLITE_ROW);
  const char16_t* types[] = {u"integer", u"integer", u"real", u"blob", u"integer", u"text"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.ColumnText16(i), String(types[i])) << i;
  EXPECT_EQ(s.ColumnInt(6), -7);
  EXPECT_EQ(s.ColumnInt(7), 1);
  EXPECT_TRUE(s.ColumnBoolean(7));
  EXPECT_EQ(s.ColumnDouble(8), 2.5);
  EXPECT_EQ(s.ColumnBlob(9), bytes);
  EXPECT_EQ(s.ColumnInt64(10), int64_t(1) << 40);
  EXPECT_EQ(s.ColumnText16(11), text);
  EXPECT_EQ(s.ColumnText8(11), UTF8Encode(text));
  EXPECT_EQ(s.ColumnName16(0), u"typeof(?1)");
  s.Finalize();
}

TEST_F(SQLiteStatementTest, BindParamsRefusesOtherKinds) {
  TSQLiteStatement s = Prepare(u"select ?1");
  struct Case { TSQLiteValue value; const char16_t* text; };
  const int dummy = 0;
  const Case cases[] = {
      {TSQLiteValue(Currency{15000}), u"BindParams unsupported VType (12)"},
      {TSQLiteValue(u'x'), u"BindParams unsupported VType (9)"},
      {TSQLiteValue(static_cast<const void*>(&dummy)), u"BindParams unsupported VType (5)"},
  };
  for (const auto& c : cases) {
    try {
      s.BindParams({c.value});
      ADD_FAILURE() << UTF8Encode(c.text);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.text);
      EXPECT_EQ(String(e.ClassName()), u"Exception");
    }
  }
  s.Finalize();
}

}  // namespace
}  // namespace vt
