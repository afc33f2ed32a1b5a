// The decode road of a log at its edges: a log cut short names the log whatever its codec, the
// decoded database's own header bounds what the decode writes, a link that another user planted
// at the copy's name is refused, and make_errlog keeps its old output until the new one is whole.
// The bounds are shown under a small file-size limit (RLIMIT_FSIZE): a decode or a build that
// wrote on past it would fail with "File too large" instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "Libraries/UCompressor.h"
#include "Libraries/UFileUtils.h"
#include "app/AnalyzerLog.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

// make_errlog's exit status for these arguments (paths without blanks or quotes).
int RunMakeErrlog(const std::string& arguments) {
  const int status = std::system((std::string(VT_BINARY_DIR) + "/tools/make_errlog " + arguments + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// While it lives, a file this process or a program it starts writes stops at `bytes`: the write
// beyond fails with EFBIG (SIGXFSZ is ignored meanwhile).
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &FSaved);
    FHandler = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit low{bytes, FSaved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &low);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &FSaved);
    ::signal(SIGXFSZ, FHandler);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit FSaved{};
  sighandler_t FHandler;
};

size_t EntryCount(const std::string& folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

class AnalyzerLogDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new test::TTempDir();
    ASSERT_EQ(RunMakeErrlog("--events 300 --seed 5 " + Dir->File("plain.sql3")), 0);
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }
  static std::string Plain() { return test::ReadFileBytes(Dir->File("plain.sql3")); }

  // The error DecodeLogCopy raises for the log bytes, or "" when it decodes; with a file-size
  // limit for the decode when one is given.
  String DecodeError(const std::string& log, rlim_t fileSizeLimit = 0) {
    test::WriteFileBytes(Own.File("x.errlog"), log);
    std::optional<TFileSizeLimit> limit;
    if (fileSizeLimit > 0) limit.emplace(fileSizeLimit);
    try {
      DecodeLogCopy(Own.FileW("x.errlog"), Own.FileW("x.sql3"));
      return String();
    } catch (const Exception& e) {
      return e.ClassName() + String(u": ") + e.Message;
    }
  }

  static test::TTempDir* Dir;
  test::TTempDir Own;
};

test::TTempDir* AnalyzerLogDecode::Dir = nullptr;

// A log cut short says which log it is, whatever the codec, with the decoder's text below.
TEST_F(AnalyzerLogDecode, ACutLogNamesTheLogWhateverTheCodec) {
  const std::string plain = Plain();
  const String named = u"ELogFileError: The content of \"" + Own.FileW("x.errlog") + u"\" is cut or damaged";
  for (const uint8_t format : {cfRaw, cfLZRW1, cfUCLFast, cfSynLZ, cfDeflateBest, cfLZMA, cfLZMAexe}) {
    const RawByteString packed = CompressString(plain, 0, format);
    const String error = DecodeError(packed.substr(0, packed.size() / 2));
    EXPECT_TRUE(error.starts_with(named)) << packed.substr(0, 3) << ": " << ToUTF8(error);
    EXPECT_FALSE(test::FileExistsAt(Own.File("x.sql3"))) << packed.substr(0, 3);
  }
}

// The first 100 decoded bytes bound the decode: no SQLite header, or an invalid one, stops it
// there, and a valid page count lets through page size x count. What follows is not the
// database's (spare pages the engine leaves past the count, with a chunk size set or after a
// failed transaction, or bytes an LZMA container without end mark gives past the end): it is not
// written and the decode ends there, so 8 MiB of spare pages stay below the 1 MiB file-size limit.
TEST_F(AnalyzerLogDecode, TheDatabaseHeaderBoundsTheDecode) {
  const std::string plain = Plain();
  const size_t pageSize = (static_cast<uint8_t>(plain[16]) << 8) | static_cast<uint8_t>(plain[17]);
  ASSERT_LT(plain.size(), 1u << 19);
  std::string twoPages = plain.substr(0, 2 * pageSize);  // a header that counts two pages of many
  for (int i = 0; i < 4; ++i) twoPages[28 + i] = static_cast<char>(i == 3 ? 2 : 0);
  std::string badPageSize = twoPages;
  badPageSize[16] = 0x03;  // 1000 bytes: no power of two
  badPageSize[17] = static_cast<char>(0xE8);
  const std::string zeros(8u << 20, '\0');
  const std::string oldPages = test::RandomBytes(3 * pageSize, 9);
  const struct {
    const char* what;
    RawByteString log;
    const char16_t* error;  // what the error holds, or null: the log decodes to the database
  } cases[] = {
      {"RAW, 8 MiB of spare pages", "RAW" + plain + zeros, nullptr},
      {"DEF, 8 MiB of spare pages", CompressString(plain + zeros, 0, cfDeflateFast), nullptr},
      {"LZM, 8 MiB of spare pages", CompressString(plain + zeros, 0, cfLZMA), nullptr},
      {"UCL, spare pages of old content", CompressString(plain + oldPages, 0, cfUCLFast), nullptr},
      {"DEF, the database and one byte less than a page", CompressString(plain + zeros.substr(0, pageSize - 1), 0, cfDeflateFast),
       nullptr},
      {"DEF, two pages of a larger database declared, 8 MiB more", CompressString(twoPages + zeros, 0, cfDeflateFast),
       u"is cut or damaged"},
      {"DEF, no SQLite header", CompressString(zeros, 0, cfDeflateFast), u"does not hold an error-log database"},
      {"DEF, an invalid page size", CompressString(badPageSize + zeros, 0, cfDeflateFast), u"is cut or damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(Own.File("x.sql3"));
    const String error = DecodeError(c.log, 1u << 20);
    if (!c.error) {
      EXPECT_EQ(error, u"");
      EXPECT_TRUE(test::ReadFileBytes(Own.File("x.sql3")) == plain);
      continue;
    }
    EXPECT_TRUE(error.starts_with(u"ELogFileError: ")) << ToUTF8(error);
    EXPECT_NE(error.find(c.error), String::npos) << ToUTF8(error);
    EXPECT_EQ(EntryCount(Own.Path()), 1u) << "only the log";
  }
}

// Spare pages end the decode at the database's last byte through every decoder, the state each
// decoder holds being freed on that road (LeakSanitizer sees it in an AddressSanitizer build).
TEST_F(AnalyzerLogDecode, SparePagesEndTheDecodeWhateverTheCodec) {
  const std::string plain = Plain();
  // Spare pages hold what earlier pages held (a run of one byte value would not compress as SLZ).
  const std::string spare = plain.substr(0, 65536) + test::RandomBytes(4096, 11);
  for (const uint8_t format : {cfRaw, cfLZRW1, cfUCLFast, cfSynLZ, cfDeflateBest, cfLZMA, cfLZMAexe}) {
    const RawByteString log = CompressString(plain + spare, 0, format);
    SCOPED_TRACE(log.substr(0, 3));
    std::filesystem::remove(Own.File("x.sql3"));
    EXPECT_EQ(ToUTF8(DecodeError(log, 1u << 20)), "");
    EXPECT_TRUE(test::ReadFileBytes(Own.File("x.sql3")) == plain);
  }
}

// A write that fails at any point up to the database's last byte (here the file-size limit, as
// on a full disk) fails the open and keeps the old copy; one byte of room less than the database
// is enough to fail, the database's own size is enough to succeed, spare pages or not.
TEST_F(AnalyzerLogDecode, EveryWriteFailureKeepsTheOldCopy) {
  const std::string plain = Plain();
  const size_t pageSize = (static_cast<uint8_t>(plain[16]) << 8) | static_cast<uint8_t>(plain[17]);
  const RawByteString logs[] = {"RAW" + plain + std::string(4 * pageSize, '\0'),
                                CompressString(plain + test::RandomBytes(4 * pageSize, 3), 0, cfDeflateFast)};
  const std::string old = "the old copy";
  for (const RawByteString& log : logs)
    for (const size_t room : {size_t{1}, size_t{100}, pageSize, plain.size() - 1, plain.size()}) {
      SCOPED_TRACE(log.substr(0, 3) + " with room for " + std::to_string(room));
      test::WriteFileBytes(Own.File("x.sql3"), old);
      const String error = DecodeError(log, room);
      if (room == plain.size()) {
        EXPECT_EQ(ToUTF8(error), "");
        EXPECT_TRUE(test::ReadFileBytes(Own.File("x.sql3")) == plain);
      } else {
        EXPECT_TRUE(error.starts_with(u"EFileSave: ")) << ToUTF8(error);
        EXPECT_TRUE(test::ReadFileBytes(Own.File("x.sql3")) == old);
      }
      EXPECT_EQ(EntryCount(Own.Path()), 2u) << "the log and the copy";
    }
}

// An LZMA container whose properties length is not 5 fails the LZMA unit's assertion, and the
// open passes it on as that (not as a damaged log); the old copy stays and nothing is left beside it.
TEST_F(AnalyzerLogDecode, AnLZMAContainerOfAnotherPropertiesLengthFailsTheAssertion) {
  const std::string plain = Plain();
  const std::string old = "the old copy";
  for (const uint8_t format : {cfLZMA, cfLZMAexe}) {
    RawByteString log = CompressString(plain.substr(0, 8192), 0, format);
    SCOPED_TRACE(log.substr(0, 3));
    ASSERT_EQ(log.substr(5, 2), RawByteString("\x05\x00", 2)) << "the length after the tag and two bytes";
    log[5] = 6;
    test::WriteFileBytes(Own.File("x.sql3"), old);
    const String error = DecodeError(log);
    EXPECT_TRUE(error.starts_with(u"EAssertionFailed: ")) << ToUTF8(error);
    EXPECT_TRUE(test::ReadFileBytes(Own.File("x.sql3")) == old);
    EXPECT_EQ(EntryCount(Own.Path()), 2u) << "the log and the copy";
  }
}

// Headers that claim what the data does not hold: the claim is read as the engine reads it (a page
// count holds only when not 0 and written by the version that last changed the file, else the
// file's size decides, in whole pages), a claim the data does not fill is refused as cut, and a
// refused log leaves the old copy as it was.
TEST_F(AnalyzerLogDecode, HostileHeadersAreReadAsTheEngineReadsThem) {
  const std::string plain = Plain();
  const size_t pageSize = (static_cast<uint8_t>(plain[16]) << 8) | static_cast<uint8_t>(plain[17]);
  const std::string spare = test::RandomBytes(3 * pageSize, 17);
  auto with = [](std::string s, size_t at, std::initializer_list<uint8_t> bytes) {
    for (const uint8_t b : bytes) s[at++] = static_cast<char>(b);
    return s;
  };
  const std::string countZero = with(plain, 28, {0, 0, 0, 0});
  const std::string staleCount = with(plain, 92, {0xFF, 0xFF, 0xFF, 0xFE});  // valid for another change
  const std::string bigPages = with(plain, 16, {0, 1});                       // 65536 bytes a page
  const struct {
    const char* what;
    std::string database;
    std::string tail;
    bool opens;  // else refused as cut or damaged
  } cases[] = {
      {"page size 65536: the count is more than the data holds", bigPages, spare, false},
      {"page size 65536, 2^32-1 pages", with(bigPages, 28, {0xFF, 0xFF, 0xFF, 0xFF}), "", false},
      {"2^32-1 pages", with(plain, 28, {0xFF, 0xFF, 0xFF, 0xFF}), spare, false},
      {"count 0, whole spare pages", countZero, spare, true},
      {"count 0, a spare page cut", countZero, spare.substr(0, pageSize + 1), false},
      {"a stale count, whole spare pages", staleCount, spare, true},
      {"a stale count, a spare page cut", staleCount, spare.substr(0, 2 * pageSize - 1), false},
      {"2 pages: the tables lie past them", with(plain, 28, {0, 0, 0, 2}), spare, false},
      {"page size 0", with(plain, 16, {0, 0}), spare, false},
      {"page size 256", with(plain, 16, {1, 0}), spare, false},
  };
  const std::string old = "the old copy";
  for (const auto& c : cases)
    for (const uint8_t format : {cfRaw, cfDeflateFast}) {
      SCOPED_TRACE(std::string(c.what) + (format == cfRaw ? ", RAW" : ", DEF"));
      test::WriteFileBytes(Own.File("x.sql3"), old);
      const String error = DecodeError(CompressString(c.database + c.tail, 0, format));
      if (c.opens) {
        EXPECT_EQ(ToUTF8(error), "");
        EXPECT_TRUE(test::ReadFileBytes(Own.File("x.sql3")) == c.database + c.tail);
      } else {
        EXPECT_TRUE(error.starts_with(u"ELogFileError: ") && error.find(u"is cut or damaged") != String::npos)
            << ToUTF8(error);
        EXPECT_TRUE(test::ReadFileBytes(Own.File("x.sql3")) == old);
      }
      EXPECT_EQ(EntryCount(Own.Path()), 2u) << "the log and the copy";
    }
}

// The copy's folder has room for the database but not for the spare pages after it: the log opens,
// the decoder's declared size (which counts the spare pages) being checked against the room only
// once the header tells how much of it is the database. The folder is a 1 MiB file system mounted
// in a mount namespace of a child run of this test; without the right to make one, it is skipped.
TEST_F(AnalyzerLogDecode, SparePagesNeedNoRoomInTheCopysFolder) {
  const char* small = std::getenv("VT_SMALL_COPY_FOLDER");
  if (!small) {
    const std::string folder = Own.File("small");
    std::filesystem::create_directory(folder);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string mount = "unshare -m sh -c 'mount -t tmpfs -o size=1m tmpfs " + folder;
    if (std::system((mount + "' >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "no mount namespace here";
    const int status = std::system((mount + " && VT_SMALL_COPY_FOLDER=" + folder + " " + self +
                                    " --gtest_filter=AnalyzerLogDecode.SparePagesNeedNoRoomInTheCopysFolder >/dev/null'")
                                       .c_str());
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_EQ(code, 0) << "the run in the small folder failed";
    return;
  }
  const std::string plain = Plain();
  ASSERT_LT(plain.size(), 1u << 19);
  const std::string copy = std::string(small) + "/x.sql3";
  for (const uint8_t format : {cfRaw, cfUCLFast, cfSynLZ, cfDeflateFast}) {
    SCOPED_TRACE(int(format));
    test::WriteFileBytes(Own.File("x.errlog"), CompressString(plain + std::string(3u << 20, '\0'), 0, format));
    std::filesystem::remove(copy);
    try {
      DecodeLogCopy(Own.FileW("x.errlog"), UTF8Decode(copy));
    } catch (const Exception& e) {
      ADD_FAILURE() << ToUTF8(e.Message);
    }
    EXPECT_TRUE(test::ReadFileBytes(copy) == plain);
  }
  // A database whose header counts more pages than the room holds is still refused before a byte
  // of it is written.
  const size_t pageSize = (static_cast<uint8_t>(plain[16]) << 8) | static_cast<uint8_t>(plain[17]);
  std::string header = plain.substr(0, 100);
  const uint32_t pages = static_cast<uint32_t>((2u << 20) / pageSize);
  for (int i = 0; i < 4; ++i) header[28 + i] = static_cast<char>(pages >> (24 - 8 * i));
  test::WriteFileBytes(Own.File("x.errlog"), "RAW" + header + test::RandomBytes((2u << 20) - 100, 5));
  std::filesystem::remove(copy);
  try {
    DecodeLogCopy(Own.FileW("x.errlog"), UTF8Decode(copy));
    ADD_FAILURE() << "a database past the room opened";
  } catch (const Exception& e) {
    EXPECT_NE(ToUTF8(e.Message).find("passes the"), std::string::npos) << ToUTF8(e.Message);
  }
}

// A link that another user planted at the copy's name in a sticky folder everyone may write to is
// not followed: the open fails saying so and the file it names stays as it was.
TEST_F(AnalyzerLogDecode, APlantedLinkAtTheCopysNameIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const std::string shared = Own.File("shared");
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  test::WriteFileBytes(Own.File("precious"), "root's own");
  test::WriteFileBytes(shared + "/x.errlog", CompressString(Plain(), 0, cfDeflateFast));
  std::filesystem::create_symlink(Own.File("precious"), shared + "/x.sql3");
  ASSERT_EQ(::lchown((shared + "/x.sql3").c_str(), 65534, 65534), 0);
  try {
    DecodeLogCopy(UTF8Decode(shared + "/x.errlog"), UTF8Decode(shared + "/x.sql3"));
    ADD_FAILURE() << "the link was followed";
  } catch (const EFileSave& e) {
    EXPECT_NE(e.Message.find(u"symbolic link that another user made"), String::npos) << ToUTF8(e.Message);
  }
  EXPECT_TRUE(test::ReadFileBytes(Own.File("precious")) == "root's own");
  EXPECT_EQ(EntryCount(shared), 2u);
}

// A log that is no regular file is refused by name without waiting: a FIFO planted under the log's
// name has no writer, and opening it for reading must not wait for one; a device is not read.
TEST_F(AnalyzerLogDecode, ALogThatIsNoRegularFileIsRefusedAtOnce) {
  const std::string fifo = Own.File("fifo.errlog");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {{"FIFO", fifo}, {"character device", "/dev/null"}};
  for (const auto& c : cases) {
    auto decode = std::async(std::launch::async, [&] {
      try {
        DecodeLogCopy(UTF8Decode(c.path), Own.FileW("x.sql3"));
        return String(u"decoded");
      } catch (const Exception& e) {
        return e.ClassName() + String(u": ") + e.Message;
      }
    });
    if (decode.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": the open waits";
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the waiting open go on
      decode.wait();
      ::close(writer);
      continue;
    }
    EXPECT_EQ(decode.get(), u"ELogFileError: Cannot read \"" + UTF8Decode(c.path) + u"\": not a regular file") << c.what;
    EXPECT_FALSE(test::FileExistsAt(Own.File("x.sql3"))) << c.what;
  }
}

// make_errlog's streamed --compress, with the codes the window's open tests do not make (0, 2, 6
// and 8 are opened there): the log decodes to the very database that the same seed makes plain.
TEST_F(AnalyzerLogDecode, MakeErrlogCompressesTheDatabaseWholeWithEveryCode) {
  const std::string plain = Plain();
  for (const int code : {1, 3, 4, 5, 7, 9}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(RunMakeErrlog("--events 300 --seed 5 --compress " + std::to_string(code) + " " + Own.File("x.errlog")), 0);
    DecodeLogCopy(Own.FileW("x.errlog"), Own.FileW("x.sql3"));
    EXPECT_TRUE(test::ReadFileBytes(Own.File("x.sql3")) == plain);
  }
}

// make_errlog builds its log beside the output and replaces it only once whole: a run that
// fails (here at the file-size limit, as on a full disk) leaves the old output and nothing else.
TEST_F(AnalyzerLogDecode, MakeErrlogKeepsItsOldOutputUntilTheNewOneIsWhole) {
  for (const char* mode : {"", "--compress 6 "}) {
    SCOPED_TRACE(mode);
    test::TTempDir dir;
    test::WriteFileBytes(dir.File("out.errlog"), "the old log");
    int status = 0;
    {
      const TFileSizeLimit limit(256u << 10);
      status = RunMakeErrlog(std::string("--events 5000 ") + mode + dir.File("out.errlog"));
    }
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(test::ReadFileBytes(dir.File("out.errlog")) == "the old log");
    EXPECT_EQ(EntryCount(dir.Path()), 1u) << "nothing of the failed run is left";
  }
}

}  // namespace
}  // namespace vt
