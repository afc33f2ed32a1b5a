// The process error log: sinks, secret masking, the file sink's line format, its rotation by size
// (on sparse files, so that a 513 MiB log costs nothing) and what it refuses to write to.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "Libraries/UCrashLogging.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

constexpr off_t kMiB = 1048576;

TDateTime gNow = 0;
TDateTime FixedClock() { return gNow; }

// Points the file sink at a private log file with a fixed clock, and puts the process's own
// settings back afterwards.
class CrashLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    FSavedPath = GetCrashLogFile();
    FSavedRotate = GetCrashLogRotateSizeMB();
    Log = Dir.File("error.log");
    SetCrashLogFile(UTF8Decode(Log), 512);
    gNow = EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 0);
    SetClock(FixedClock);
  }
  void TearDown() override {
    SetClock(nullptr);
    SetCrashLogFile(FSavedPath, FSavedRotate);
  }
  static void Write(const String& summary, const String& details = String()) {
    CrashLogFileSink(u"MSG", summary, details, {});
  }
  std::string Backup() const { return Log + ".20240305-140709.bak"; }

  test::TTempDir Dir;
  std::string Log;

 private:
  String FSavedPath;
  int FSavedRotate = 0;
};

std::string LinePrefix() { return "05/03/24 - 14:07:09 - " + ToUTF8(GetExecutableFileName()) + " - "; }

// The line layout: no trailing " - " without details, line breaks kept, text in the ANSI code page.
TEST_F(CrashLogFile, WritesOneLinePerEntry) {
  Write(u"Just a summary");
  CrashLogFileSink(u"EXC", u"EConvertError", u"first line\r\nsecond line", {});
  Write(u"caf\u00e9 \u20ac \u0416", u"d");
  const std::string p = LinePrefix();
  EXPECT_EQ(test::ReadFileBytes(Log), p + "MSG - Just a summary\r\n" + p +
                                          "EXC - EConvertError - first line\r\nsecond line\r\n" + p +
                                          "MSG - caf\xe9 \x80 ? - d\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(Log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The file is moved aside after the entry that takes it past the limit in whole MiB: at 512 it
// stays, from 513 it goes, and the next entry starts a new file. A limit below 1 acts as 1.
TEST_F(CrashLogFile, RotatesPastTheLimit) {
  struct Case { const char* what; int limit; off_t sizeBefore; bool moved; };
  const Case cases[] = {
      {"reaches 512 MiB plus a line", 512, 512 * kMiB, false},
      {"reaches 513 MiB", 512, 513 * kMiB - 10, true},
      {"far past the limit", 512, 600 * kMiB, true},
      {"limit 0 acts as 1, below 2 MiB", 0, 2 * kMiB - 200, false},
      {"limit -3 acts as 1, at 2 MiB", -3, 2 * kMiB, true},
  };
  for (const auto& c : cases) {
    SetCrashLogFile(UTF8Decode(Log), c.limit);
    test::WriteFileBytes(Log, "");
    ASSERT_EQ(::truncate(Log.c_str(), c.sizeBefore), 0);
    Write(u"entry");
    EXPECT_EQ(test::FileExistsAt(Backup()), c.moved) << c.what;
    EXPECT_EQ(test::FileExistsAt(Log), !c.moved) << c.what;
    if (c.moved) {
      Write(u"next");
      EXPECT_EQ(test::ReadFileBytes(Log), LinePrefix() + "MSG - next\r\n") << c.what;
      std::filesystem::remove(Backup());
    }
  }
}

// Linux's rename replaces a file silently; the rotation never does: with the target taken the
// log stays where it is and the move is tried again after the next entry.
TEST_F(CrashLogFile, RotationNeverReplacesAnOlderFile) {
  test::WriteFileBytes(Backup(), "older log");
  test::WriteFileBytes(Log, "");
  ASSERT_EQ(::truncate(Log.c_str(), 513 * kMiB), 0);
  Write(u"first");
  EXPECT_EQ(test::ReadFileBytes(Backup()), "older log");
  struct stat st {};
  ASSERT_EQ(::stat(Log.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 513 * kMiB + static_cast<off_t>(LinePrefix().size() + 13));

  std::filesystem::remove(Backup());
  Write(u"second");
  EXPECT_FALSE(test::FileExistsAt(Log));
  ASSERT_TRUE(test::FileExistsAt(Backup()));
  EXPECT_EQ(std::filesystem::file_size(Backup()), static_cast<uintmax_t>(st.st_size) + LinePrefix().size() + 14);
}

// The sink writes only to a regular file of that name: a symbolic link, a FIFO (which would block
// an open for writing) and a directory lose the entry, at once and without touching anything.
TEST_F(CrashLogFile, RefusesWhatIsNotARegularFile) {
  const std::string target = Dir.File("target");
  test::WriteFileBytes(target, "untouched");
  const std::string fifo = Dir.File("fifo"), folder = Dir.File("folder");
  ASSERT_EQ(::symlink(target.c_str(), Log.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(folder);
  for (const std::string& path : {Log, fifo, folder, Dir.File("missing/error.log")}) {
    SetCrashLogFile(UTF8Decode(path), 512);
    Write(u"entry");
  }
  EXPECT_EQ(test::ReadFileBytes(target), "untouched");
  EXPECT_FALSE(test::FileExistsAt(Dir.File("missing")));
}

// Lines of threads logging at the same time come out whole, one after the other.
TEST_F(CrashLogFile, KeepsLinesOfConcurrentThreadsWhole) {
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Write(UTF8Decode("thread " + std::to_string(t)), UTF8Decode(std::to_string(i)));
    });
  for (auto& thread : threads) thread.join();

  const std::string text = test::ReadFileBytes(Log);
  const std::string prefix = LinePrefix() + "MSG - thread ";
  std::set<std::string> seen;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string one = text.substr(start, end - start);
    ASSERT_EQ(one.substr(0, prefix.size()), prefix) << one;
    const std::string ids = one.substr(prefix.size());  // "<thread> - <line>"
    ASSERT_EQ(ids.find_first_not_of("0123456789 -"), std::string::npos) << one;
    ASSERT_EQ(ids.substr(1, 3), " - ") << one;
    seen.insert(ids);
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// ---- Sinks

struct TCaptured {
  std::string Sink, Class, Summary, Details;
  size_t Attachments;
};
std::vector<TCaptured> gCaptured;
bool gCapturing = false;

void FirstSink(const String& c, const String& s, const String& d, const std::vector<RawByteString>& a) {
  if (!gCapturing) return;
  gCaptured.push_back({"first", ToUTF8(c), ToUTF8(s), ToUTF8(d), a.size()});
  throw std::runtime_error("a failing sink");
}
void SecondSink(const String& c, const String& s, const String& d, const std::vector<RawByteString>& a) {
  if (gCapturing) gCaptured.push_back({"second", ToUTF8(c), ToUTF8(s), ToUTF8(d), a.size()});
}

// Every sink gets each line once, in registration order, with secrets masked and no attachments;
// a sink that fails does not keep the line from the others, and CrashLog does not raise.
TEST(CrashLog, CallsEverySinkInOrder) {
  AddCrashLogSink(&FirstSink);
  AddCrashLogSink(&SecondSink);
  AddCrashLogSink(&FirstSink);  // already registered: not added again
  gCaptured.clear();
  gCapturing = true;
  EXPECT_NO_THROW(CrashLog(u"MSG", u"Lost DB connection ", u"DB_NAME=x.sql3,PASSWORD=hunter2"));
  gCapturing = false;
  ASSERT_EQ(gCaptured.size(), 2u);
  EXPECT_EQ(gCaptured[0].Sink, "first");
  EXPECT_EQ(gCaptured[1].Sink, "second");
  for (const auto& c : gCaptured) {
    EXPECT_EQ(c.Class, "MSG");
    EXPECT_EQ(c.Summary, "Lost DB connection ");
    EXPECT_EQ(c.Details, "DB_NAME=x.sql3,PASSWORD=######");
    EXPECT_EQ(c.Attachments, 0u);
  }
}

// The forms in which a secret reaches a log line, and texts that must pass unchanged.
TEST(MaskLogSecrets, MasksTheValuesOfSecrets) {
  struct Case { const char* text; const char* masked; };
  const Case cases[] = {
      {"DB_NAME=a.sql3,PASSWORD=hunter2,USER=bob", "DB_NAME=a.sql3,PASSWORD=######,USER=bob"},
      {"password = 'it''s; secret' and more", "password = '######' and more"},
      {"UPDATE U SET PWD=\"x y\" WHERE ID=1", "UPDATE U SET PWD=\"######\" WHERE ID=1"},
      {"{\"user\":\"bob\",\"Password\":\"p@ss\"}", "{\"user\":\"bob\",\"Password\":\"######\"}"},
      {"--db-password=abc --verbose", "--db-password=###### --verbose"},
      {"X-Auth-Token: 12345\r\nHost: h", "X-Auth-Token: ######\r\nHost: h"},
      {"client_secret=s&grant=1", "client_secret=######&grant=1"},
      {"api_key=k1;apikey:k2", "api_key=######;apikey:######"},
      {"Authorization: Basic dXNlcjpwYXNz\nnext", "Authorization: ######\nnext"},
      {"connect https://bob:hunter2@db.example:443/x", "connect https://bob:######@db.example:443/x"},
      {"PASSWORD=", "PASSWORD="},
      {"Wrong password. Try again", "Wrong password. Try again"},
      {"passenger=3, bypass=1, PASSWORD_HASH", "passenger=3, bypass=1, PASSWORD_HASH"},
      {"https://db.example:443/path?q=1", "https://db.example:443/path?q=1"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUTF8(MaskLogSecrets(U(c.text))), c.masked) << c.text;
}

// A command line carries secrets as option values, after a blank or an "="; reports sent to
// peers must not show them. Other arguments stay as they are.
TEST(MaskCommandLineSecrets, MasksTheValuesOfSecretOptions) {
  struct Case { const char* line; const char* masked; };
  const Case cases[] = {
      {"/opt/svc --key two-process --name svc", "/opt/svc --key ###### --name svc"},
      {"svc --key=abc -P2PConnectionKey \"a b\"", "svc --key=###### -P2PConnectionKey \"######\""},
      {"svc \"--password=x \"\"y\"\"\" --token t1", "svc \"--password=######\" --token ######"},
      {"svc --mode ecc --keyboard fr --aliases /a/XKRAliases.ini", "svc --mode ecc --keyboard fr --aliases /a/XKRAliases.ini"},
      {"svc DBParams=MAIN,PASSWORD=pw", "svc DBParams=MAIN,PASSWORD=######"},
      {"svc --key", "svc --key"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUTF8(MaskCommandLineSecrets(U(c.line))), c.masked) << c.line;
}

}  // namespace
}  // namespace vt
