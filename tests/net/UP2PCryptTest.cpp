// The local crypt key: kept across runs, remade when its file is gone, and never lost silently:
// a key file that no longer gives the key is kept aside with a log line, so values enciphered
// under it stay recoverable. A "run" here is the unit's end and start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Networking/UP2PCrypt.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/DataProtection.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

using namespace vt;
using vt::test::TScopedEnv;
using vt::test::TTempDir;

namespace {

String gExecutable;
String gMachineGuid;
String gSetting;

struct TLogLine { String EntryClass, Summary, Details; };
std::mutex gLogLock;
std::vector<TLogLine> gLog;

void RecordLine(const String& entryClass, const String& summary, const String& details) {
  std::lock_guard guard(gLogLock);
  gLog.push_back({entryClass, summary, details});
}

class LocalCryptKey : public ::testing::Test {
 protected:
  void SetUp() override {
    gExecutable = u"/opt/orvandel/bin/vantrel";
    gMachineGuid = u"3f2a6c1e-0b7d-4e55-9a1c-2d4b6e8f0a11";
    gSetting = u"";
    gLog.clear();
    FiniP2PCrypt();
    SetCryptKeySources({[] { return gExecutable; }, [] { return gMachineGuid; },
                        [](const String& section, const String& key, const String& def) {
                          return section == u"P2P" && key == u"CryptKey" ? gSetting : def;
                        }});
    SetCrashLogHook(&RecordLine);
  }
  void TearDown() override {
    SetCrashLogHook(nullptr);
    FiniP2PCrypt();
    SetCryptKeySources(DefaultCryptKeySources());
    SetCurrentUserDataProtector(nullptr);
  }
  // The unit's end and start, as between two runs of the program.
  static void NextRun() {
    FiniP2PCrypt();
    InitP2PCrypt();
  }
  std::string KeyFile() const { return ToUTF8(CryptKeyFileName()); }
  size_t FilesInDataFolder() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(FData.File("Orvandel")), {}));
  }
  std::vector<std::string> KeptAside() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FData.File("Orvandel")))
      if (entry.path().extension() == ".bak") names.push_back(entry.path().string());
    return names;
  }

  TTempDir FData;
  TScopedEnv FEnv{"XDG_DATA_HOME", FData.Path().c_str()};
};

}  // namespace

// One key file per executable, named by a 16-character token, private to the user.
TEST_F(LocalCryptKey, KeyFileBelongsToTheExecutable) {
  InitP2PCrypt();
  const std::string name = KeyFile();
  EXPECT_EQ(name.rfind(FData.File("Orvandel/"), 0), 0u);
  EXPECT_EQ(name.size(), FData.File("Orvandel/").size() + 16 + 4);
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  gExecutable = u"/opt/orvandel/bin/other";
  EXPECT_NE(KeyFile(), name);
}

TEST_F(LocalCryptKey, ValuesSurviveTheNextRun) {
  InitP2PCrypt();
  const RawByteString sealed = CryptWithLocalKey("connection password", true);
  const RawByteString key = GetCryptKey();
  EXPECT_EQ(key.size(), 64u);
  NextRun();
  EXPECT_EQ(GetCryptKey(), key);
  EXPECT_EQ(CryptWithLocalKey(sealed, false), "connection password");
  EXPECT_TRUE(gLog.empty());
}

// No file: a new key, quietly; what the old key enciphered is gone.
TEST_F(LocalCryptKey, DeletedKeyFileGivesANewKey) {
  InitP2PCrypt();
  const RawByteString sealed = CryptWithLocalKey("value", true);
  std::filesystem::remove(KeyFile());
  NextRun();
  EXPECT_EQ(CryptWithLocalKey(sealed, false), "");
  EXPECT_TRUE(vt::test::FileExistsAt(KeyFile()));
  EXPECT_TRUE(KeptAside().empty());
  EXPECT_TRUE(gLog.empty());
}

// A key file that no longer gives the key is renamed aside (bytes unchanged), one "MSG" line names
// both files and never the password, and a new key is made.
TEST_F(LocalCryptKey, UnreadableKeyFileIsKeptAside) {
  struct Case { const char* what; std::function<void(const std::string& keyFile)> spoil; };
  const Case cases[] = {
      {"changed CryptKey setting", [](const std::string&) { gSetting = u"a new secret setting"; }},
      {"another machine", [](const std::string&) { gMachineGuid = u"00000000-0000-0000-0000-000000000000"; }},
      {"damaged", [](const std::string& f) { vt::test::WriteFileBytes(f, vt::test::RandomBytes(112, 1)); }},
      {"empty", [](const std::string& f) { vt::test::WriteFileBytes(f, ""); }},
      {"readable by others", [](const std::string& f) { ::chmod(f.c_str(), 0644); }},
      {"a directory", [](const std::string& f) { std::filesystem::remove(f); std::filesystem::create_directory(f); }},
      {"another user's protection key",
       [this](const std::string&) { std::filesystem::remove(FData.File("Orvandel/user.key")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    InitP2PCrypt();
    const RawByteString sealed = CryptWithLocalKey("value", true);
    const std::string keyFile = KeyFile();
    c.spoil(keyFile);
    const bool wasFile = std::filesystem::is_regular_file(keyFile);
    const RawByteString before = wasFile ? vt::test::ReadFileBytes(keyFile) : "";
    NextRun();
    EXPECT_EQ(CryptWithLocalKey(sealed, false), "");
    const auto aside = KeptAside();
    ASSERT_EQ(aside.size(), 1u);
    if (wasFile) {
      EXPECT_EQ(vt::test::ReadFileBytes(aside[0]), before);
    }
    ASSERT_EQ(gLog.size(), 1u);
    EXPECT_EQ(gLog[0].EntryClass, u"MSG");
    EXPECT_NE(gLog[0].Summary.find(UTF8Decode(keyFile)), String::npos);
    EXPECT_NE(gLog[0].Summary.find(UTF8Decode(aside[0])), String::npos);
    if (!gSetting.empty()) {
      EXPECT_EQ((gLog[0].Summary + gLog[0].Details).find(gSetting), String::npos);
    }
    EXPECT_EQ((gLog[0].Summary + gLog[0].Details).find(gMachineGuid), String::npos);
    TearDown();
    std::filesystem::remove_all(FData.File("Orvandel"));
  }
}

// Kept aside means recoverable: the old file, put back under the old password, gives the old key.
TEST_F(LocalCryptKey, KeptAsideFileStillHoldsTheOldKey) {
  InitP2PCrypt();
  const RawByteString sealed = CryptWithLocalKey("value", true);
  gSetting = u"changed";
  NextRun();
  ASSERT_EQ(KeptAside().size(), 1u);
  std::filesystem::rename(KeptAside()[0], KeyFile());
  gSetting = u"";
  NextRun();
  EXPECT_EQ(CryptWithLocalKey(sealed, false), "value");
}

// A key file that cannot be written stops the start; a protector that fails does so before an
// existing file is moved.
TEST_F(LocalCryptKey, FailuresRaiseAndLoseNothing) {
  {
    TTempDir dir;
    vt::test::WriteFileBytes(dir.File("file"), "x");
    TScopedEnv env("XDG_DATA_HOME", dir.File("file").c_str());
    FiniP2PCrypt();
    EXPECT_THROW(InitP2PCrypt(), EOSError);
  }
  struct TFailingProtector : IDataProtector {
    RawByteString Protect(const RawByteString&, const RawByteString&) override { throw EOSError(EIO, u"no"); }
    RawByteString Unprotect(const RawByteString&, const RawByteString&) override { throw EOSError(EIO, u"no"); }
  };
  InitP2PCrypt();
  const RawByteString before = vt::test::ReadFileBytes(KeyFile());
  SetCurrentUserDataProtector(std::make_shared<TFailingProtector>());
  FiniP2PCrypt();
  EXPECT_THROW(InitP2PCrypt(), EOSError);
  EXPECT_EQ(vt::test::ReadFileBytes(KeyFile()), before);
  EXPECT_TRUE(KeptAside().empty());
}

TEST_F(LocalCryptKey, EmptyAndShortInput) {
  EXPECT_EQ(CryptWithLocalKey("", true), "");
  EXPECT_EQ(CryptWithLocalKey("", false), "");
  EXPECT_EQ(CryptWithLocalKey(RawByteString(47, 'a'), false), "");
}

// Threads that all find no key loaded agree on one key and one file.
TEST_F(LocalCryptKey, ConcurrentFirstUseLoadsOnce) {
  std::vector<RawByteString> sealed(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); ++i)
    threads.emplace_back([&, i] { sealed[i] = CryptWithLocalKey("shared", true); });
  for (auto& t : threads) t.join();
  NextRun();
  for (const auto& s : sealed) EXPECT_EQ(CryptWithLocalKey(s, false), "shared");
  EXPECT_EQ(FilesInDataFolder(), 2u);  // the key file and the user's protection key
}
