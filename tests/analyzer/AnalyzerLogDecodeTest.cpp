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
