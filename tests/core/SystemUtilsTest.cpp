// The system utilities: where the settings file is, how settings are read (at most once a second)
// and written, the registry store, version numbers, identities and the argument vectors ShellOpen
// starts.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "Libraries/UCrashLogging.h"
#include "platform/rtl/CrashLogHook.h"
#include "Libraries/UCryptedIniFile.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/DataProtection.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

using namespace vt;
using vt::test::FileExistsAt;
using vt::test::ReadFileBytes;
using vt::test::TScopedEnv;
using vt::test::TTempDir;
using vt::test::WriteFileBytes;

namespace {

// Milliseconds of the test clock. It is atomic so that code running on the writer threads of
// ConcurrentWritersLoseNothing may read it while that test runs.
std::atomic<uint64_t> gNow{0};
// Time stands still until a test adds to gNow, so the one-second rule is tested to the millisecond
// without sleeping.
uint64_t TestTick() { return gNow.load(); }

// A private settings world: the data and config folders in a temporary directory, the module's
// caches forgotten before and after, and the test clock.
class SettingsWorld : public ::testing::Test {
 protected:
  // The data folder is the temporary directory itself and the config folder a subfolder of it,
  // which nothing creates here. Tests can therefore tell which of the two a path was built from.
  SettingsWorld()
      : FData("XDG_DATA_HOME", FDir.Path().c_str()), FConfig("XDG_CONFIG_HOME", (FDir.Path() + "/config").c_str()) {}
  // The constructor has already set both variables, so whatever is looked up after this
  // FiniSystemUtils comes from the temporary folders and not from what an earlier test cached.
  void SetUp() override {
    FiniSystemUtils();
    gNow = 10000;
    SetSettingsTickSource(&TestTick);
  }
  // Runs before the members are destroyed, so the caches are dropped while the test's environment
  // still holds and no path into the temporary directory outlives the test.
  void TearDown() override {
    SetSettingsTickSource(nullptr);
    FiniSystemUtils();
  }
  // The expected path, built without asking GetSettingsFileName. It appends ".ini" to the whole
  // executable name, so it fits only an executable without an extension: FindSettingsFileName
  // makes prog.ini from prog.exe.
  std::string SettingsFile() const { return FDir.File("Orvandel/" + ToUTF8(ExtractFileName(GetExecutableFileName())) + ".ini"); }

  // FDir must stay declared before FData and FConfig: members are initialised in order of
  // declaration, and both take their values from FDir.Path(). Destruction runs the other way, so
  // the directory goes last.
  TTempDir FDir;
  TScopedEnv FData, FConfig;
};

}  // namespace

// ---- Settings file

TEST(SettingsFileName, BesideTheExecutableWinsElseTheOrvandelFolder) {
  TTempDir dir;
  std::filesystem::create_directories(dir.File("bin"));
  std::filesystem::create_directories(dir.File("appdata/Orvandel"));
  const String exe = dir.FileW("bin/prog");
  const String appData = dir.FileW("appdata/");
  WriteFileBytes(dir.File("appdata/Orvandel/prog.ini"), "[a]\n");
  EXPECT_EQ(FindSettingsFileName(exe, appData), dir.FileW("appdata/Orvandel/prog.ini"));
  // Both files exist from here on. The same call now gives another answer, so the search has to
  // look at the disk each time and not keep its first result.
  WriteFileBytes(dir.File("bin/prog.ini"), "[a]\n");
  EXPECT_EQ(FindSettingsFileName(exe, appData), dir.FileW("bin/prog.ini"));
}

TEST(SettingsFileName, CreatesTheFolderAndMovesAFileFromTheOlderPlace) {
  TTempDir dir;
  std::filesystem::create_directories(dir.File("appdata"));
  WriteFileBytes(dir.File("appdata/prog.ini"), "[old]\nk=v\n");
  // The lookup itself does the move: it finds no file beside the program (bin does not even
  // exist), creates appdata/Orvandel and brings prog.ini over from appdata.
  EXPECT_EQ(FindSettingsFileName(dir.FileW("bin/prog.exe"), dir.FileW("appdata/")), dir.FileW("appdata/Orvandel/prog.ini"));
  EXPECT_FALSE(FileExistsAt(dir.File("appdata/prog.ini")));
  // The old content must arrive unchanged. A new empty file under the right name would lose the
  // user's settings.
  EXPECT_EQ(ReadFileBytes(dir.File("appdata/Orvandel/prog.ini")), "[old]\nk=v\n");
  // Without any file the name is the same and the folder exists for a later write.
  TTempDir empty;
  EXPECT_EQ(FindSettingsFileName(u"/x/prog", empty.FileW("")), empty.FileW("Orvandel/prog.ini"));
  EXPECT_TRUE(std::filesystem::is_directory(empty.File("Orvandel")));
}

// ---- ReadSetting and WriteSetting

TEST_F(SettingsWorld, ReadSettingReloadsAtMostOnceASecond) {
  EXPECT_EQ(GetSettingsFileName(), UTF8Decode(SettingsFile()));
  EXPECT_EQ(ReadSetting(u"S", u"K", u"def"), u"def") << "no settings file";
  WriteSetting(u"S", u"K", u"one");
  ASSERT_TRUE(FileExistsAt(SettingsFile()));
  // The read at 10000 found no file, and that result counts for a second too. At 11000 the
  // difference is 1000, which is not yet more than a second; at 11001 it is 1001 and the file is
  // loaded.
  gNow += 1000;
  EXPECT_EQ(ReadSetting(u"S", u"K", u"def"), u"def") << "not a second later yet: not looked for again";
  gNow += 1;
  EXPECT_EQ(ReadSetting(u"S", u"K", u"def"), u"one");
  WriteSetting(u"S", u"K", u"two");
  // Counted from the load at 11001: at 12000 only 999 ms have passed and the old value stands, at
  // 12002 it is 1001 and "two" is read.
  gNow += 999;
  EXPECT_EQ(ReadSetting(u"S", u"K", u"def"), u"one") << "the shared object is not touched by a write";
  gNow += 2;
  EXPECT_EQ(ReadSetting(u"S", u"K", u"def"), u"two");
  EXPECT_EQ(ReadSetting(u"S", u"Other", u"def"), u"def");
}

// A protected settings file that does not open is an error for the reader; a writer loses its
// value quietly and leaves the file as it was.
TEST_F(SettingsWorld, UnreadableProtectedSettings) {
  // Nothing has asked for the settings file name in this test yet, so the folder must be made by
  // hand before the file can be written.
  std::filesystem::create_directories(FDir.File("Orvandel"));
  WriteFileBytes(SettingsFile(), "!CP\r\ngarbage\r\n");
  // The protector is process-wide until it is set back to nullptr below. The checks in between are
  // EXPECTs, so a failed one does not skip the reset.
  SetCurrentUserDataProtector(NewUserKeyDataProtector(FDir.FileW("user.key")));
  EXPECT_THROW(ReadSetting(u"S", u"K", u"def"), Exception);
  // Must return without throwing, although the reader above throws on the same file. The byte
  // comparison at the end shows that the file was not overwritten with just the new value.
  WriteSetting(u"S", u"K", u"v");
  SetCurrentUserDataProtector(nullptr);
  EXPECT_EQ(ReadFileBytes(SettingsFile()), "!CP\r\ngarbage\r\n");
}

// A settings file edited in an 8-bit editor keeps every value when one setting is written.
TEST_F(SettingsWorld, WriteSettingKeepsTheOtherValuesOfAnEightBitFile) {
  std::filesystem::create_directories(FDir.File("Orvandel"));
  // The literal is split after \xE9 because a hex escape takes every hex digit that follows, and
  // the 'e' of "es" is one. The lone byte E9 is é in Latin-1 but not valid UTF-8 here, so the file
  // cannot be read as UTF-8.
  WriteFileBytes(SettingsFile(), "[Error.log]\nPath=C:\\Donn\xE9" "es\n[MultiLang]\nLegacyInternalFormatSettings=Y\n");
  // The write comes before any read, so the reads below load the file as WriteSetting left it and
  // not a copy cached earlier.
  WriteSetting(u"Updates", u"Ignore", u"1.2.3.4");
  EXPECT_EQ(ReadSetting(u"Error.log", u"Path", u""), U("C:\\Données"));
  EXPECT_EQ(ReadSetting(u"MultiLang", u"LegacyInternalFormatSettings", u""), u"Y");
  EXPECT_EQ(ReadSetting(u"Updates", u"Ignore", u""), u"1.2.3.4");
}

// Writers of one process are serialised: none of their values is lost.
TEST_F(SettingsWorld, ConcurrentWritersLoseNothing) {
  // Four threads write ten keys each, and t * 10 + i keeps them apart: thread 2 writes K20 to K29.
  // If two load-change-save rounds overlapped, the later save would drop the other's key and the
  // count would fall below 40.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) WriteSetting(u"S", u"K" + IntToStr(t * 10 + i), IntToStr(i));
    });
  for (auto& thread : threads) thread.join();
  // A separate ini object reads the file directly, so the count does not depend on the
  // once-a-second copy behind ReadSetting.
  TCryptedIniFile ini(UTF8Decode(SettingsFile()));
  TStringList idents;
  ini.ReadSection(u"S", &idents);
  EXPECT_EQ(idents.Count(), 40);
}

namespace {
// Filled by the hook only while gCaptureSettingLines is set, so log lines from the set-up of a
// case are not counted. There is no lock: the lines have to come from the test's own thread.
std::vector<String> gSettingLines;
bool gCaptureSettingLines = false;
// Joins the first two arguments with a blank, which gives the "ERR Security settings of ..." form
// compared below. The third argument is not needed.
void SettingLineHook(const String& c, const String& s, const String&) {
  if (gCaptureSettingLines) gSettingLines.push_back(c + u" " + s);
}
}  // namespace

// A settings file that someone else could change gives no security setting: [P2P],
// [P2PAliasAccess], [XKR] ParamKey*, [AutoUpdater] and [CrashReport] keep their defaults (a planted
// "Forwarding=Y" opens nothing) and one ERR line says why, while its other settings still count.
TEST_F(SettingsWorld, SecuritySettingsOnlyFromAFileOthersCannotWrite) {
  SetCrashLogHook(&SettingLineHook);
  const std::string folder = FDir.File("Orvandel"), shared = FDir.File("shared");
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(shared);
  // Holds security settings next to two ordinary ones, [XKR] Other and [Debug] XKRLockTimeout,
  // which have to be read in every case. [p2paliasaccess] is in lower case on purpose, as the test
  // asks for P2PAliasAccess.
  const RawByteString content =
      "[P2P]\nForwarding=Y\n[p2paliasaccess]\nMain=*\n[XKR]\nParamKey=abc\nParamKeyFile=/k\nOther=x\n"
      "[AutoUpdater]\nURL=http://planted\n[CrashReport]\nServiceURL=http://planted\n[Debug]\nXKRLockTimeout=5\n";
  struct Case {
    const char* what;
    mode_t file, folder;
    bool throughLink;  // the settings name is a link into the world-writable folder "shared"
    bool trusted;
  };
  // In an order where each refusal has another reason than the one before: a reason already told
  // is not told again.
  const Case cases[] = {
      {"0644 in a 0700 folder", 0644, 0700, false, true},
      {"world-writable file", 0666, 0700, false, false},
      {"0600 in a 0755 folder", 0600, 0755, false, true},
      {"world-writable folder", 0644, 0777, false, false},
      {"link to a file in a shared folder", 0644, 0700, true, false},
      {"group-writable file", 0664, 0700, false, false},
      {"sticky shared folder", 0644, 01777, false, false},
  };
  for (const Case& c : cases) {
    // Removes a link itself and not the file it points to, so the case after the link case starts
    // with a plain file under the settings name again.
    std::filesystem::remove(SettingsFile());
    std::string target = SettingsFile();
    if (c.throughLink) {
      target = shared + "/settings.ini";
      ::chmod(shared.c_str(), 0777);
      // The link may point to nothing for a moment. The file is written through its real path just
      // below, so its mode and content are those of the target.
      std::filesystem::create_symlink(target, SettingsFile());
    }
    // The modes are set by chmod after the write because the mode of a newly created file is cut
    // by the process's umask, while chmod sets exactly the bits of the case.
    WriteFileBytes(target, content);
    ::chmod(target.c_str(), c.file);
    ::chmod(folder.c_str(), c.folder);
    // More than a second, so the first read below loads this case's file and does not answer from
    // the case before.
    gNow += 2000;
    gSettingLines.clear();
    gCaptureSettingLines = true;
    const auto read = [](const char16_t* section, const char16_t* key) { return ReadSetting(section, key, u"def"); };
    EXPECT_EQ(read(u"P2P", u"Forwarding"), c.trusted ? u"Y" : u"def") << c.what;
    EXPECT_EQ(read(u"P2PAliasAccess", u"Main"), c.trusted ? u"*" : u"def") << c.what;
    EXPECT_EQ(read(u"XKR", u"ParamKey"), c.trusted ? u"abc" : u"def") << c.what;
    // Asked in lower case while the file has [XKR] ParamKeyFile: the rule for ParamKey* must
    // ignore case and cover longer names, or a different spelling would get round it.
    EXPECT_EQ(read(u"xkr", u"paramkeyfile"), c.trusted ? u"/k" : u"def") << c.what;
    EXPECT_EQ(read(u"AutoUpdater", u"URL"), c.trusted ? u"http://planted" : u"def") << c.what;
    EXPECT_EQ(read(u"CrashReport", u"ServiceURL"), c.trusted ? u"http://planted" : u"def") << c.what;
    // Same section as ParamKey but not a security setting, so it is read even from a file that is
    // not trusted. The refusal works on single keys here, not on the whole of [XKR].
    EXPECT_EQ(read(u"XKR", u"Other"), u"x") << c.what;
    EXPECT_EQ(read(u"Debug", u"XKRLockTimeout"), u"5") << c.what;
    // Lets the second pass so that the next read really loads and judges the file again; otherwise
    // the check for a repeated line would prove nothing.
    gNow += 2000;
    read(u"P2P", u"Forwarding");  // read again: the reason is not told twice
    gCaptureSettingLines = false;
    EXPECT_EQ(SettingsFileDistrust(UTF8Decode(SettingsFile())).empty(), c.trusted) << c.what;
    if (c.trusted) {
      EXPECT_TRUE(gSettingLines.empty()) << c.what;
    } else {
      // An ASSERT, because the next check reads element 0.
      ASSERT_EQ(gSettingLines.size(), 1u) << c.what;
      // Only the part up to "its " is compared, as the reason that follows differs from case to
      // case.
      EXPECT_TRUE(gSettingLines[0].starts_with(u"ERR Security settings of " + UTF8Decode(SettingsFile()) + u" ignored: its "))
          << ToUTF8(gSettingLines[0]);
    }
    ::chmod(folder.c_str(), 0700);
  }
  std::filesystem::remove(SettingsFile());
  SetCrashLogHook(&CrashLog);
}

// ---- Registry

TEST_F(SettingsWorld, RegistryStore) {
  const String key = u"Software\\Orvandel\\SearchReplace";
  // The registry store lies under the config folder, whereas the settings file lies under the data
  // folder.
  EXPECT_EQ(RegistryStoreFileName(HKEY_CURRENT_USER), UTF8Decode(FDir.File("config/Orvandel/registry.ini")));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, key, u"WrapAround", u"def"), u"def");
  EXPECT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, u"WrapAround", u"Y"));
  // Key paths are compared without surrounding '\' and without regard to case.
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"\\SOFTWARE\\orvandel\\searchreplace\\", u"wraparound", u"def"), u"Y");

  const std::string store = FDir.File("config/Orvandel/registry.ini");
  // The inode tells a store that was replaced by a new file from one left alone. A rewrite of the
  // same file in place would not show in this check.
  struct stat before {}, after {};
  ::stat(store.c_str(), &before);
  EXPECT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, u"WrapAround", u"Y")) << "nothing to write is success";
  ::stat(store.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged value is not written";
  EXPECT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, u"WrapAround", u"N"));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, key, u"WrapAround", u"def"), u"N");

  // A root without a store reads defaults and refuses writes.
  EXPECT_EQ(RegReadString(HKEY_USERS, key, u"WrapAround", u"def"), u"def");
  EXPECT_FALSE(RegWriteString(HKEY_USERS, key, u"WrapAround", u"Y"));
  // A store that cannot be written (its folder is a file) gives false.
  WriteFileBytes(FDir.File("Orvandel.file"), "");
  // A regular file now stands where the config folder should be, so Orvandel/registry.ini cannot
  // be created below it. The failure has to come back as false and not as an exception.
  TScopedEnv blocked("XDG_CONFIG_HOME", FDir.File("Orvandel.file").c_str());
  EXPECT_FALSE(RegWriteString(HKEY_CURRENT_USER, key, u"WrapAround", u"Y"));
}

// ---- Versions

TEST(Versions, StrToVersionNumber) {
  struct Case {
    const char16_t* text;
    TVersionNumber expected;
  };
  // Missing parts are 0, a part that is not a number is -1, and anything after the fourth part is
  // ignored. An empty text has one unreadable part, hence -1 first; a leading "v" is skipped.
  const Case cases[] = {
      {u"1.2", {1, 2, 0, 0}},        {u"v3.x.1", {3, -1, 1, 0}}, {u"1.2.3.4.5", {1, 2, 3, 4}},
      {u"2022.12.29.1402", {2022, 12, 29, 1402}}, {u"", {-1, 0, 0, 0}},  {u"7", {7, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const TVersionNumber v = StrToVersionNumber(c.text);
    EXPECT_EQ(CompareVersionNumbers(v, c.expected), 0) << ToUTF8(c.text);
    EXPECT_EQ(v.Build, c.expected.Build) << ToUTF8(c.text);
  }
}

TEST(Versions, CompareVersionNumbers) {
  struct Case {
    TVersionNumber a, b;
    // Not just a sign but the difference of the first parts that differ: 1.5 against 1.2 gives 3,
    // whatever follows. INT32_MAX against -1 would be 2^31, which does not fit, so the result
    // stops at INT32_MAX.
    int expected;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {1, 2, 4, 0}, -1},          {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
      {{2, 0, 0, 0}, {1, 9, 9, 9}, 1},           {{1, 5, 0, 0}, {1, 2, 9, 9}, 3},
      {{1, 0, 0, 7}, {1, 0, 0, 2}, 5},           {{1, -1, 0, 0}, {1, 0, 0, 0}, -1},
      {{INT32_MAX, 0, 0, 0}, {-1, 0, 0, 0}, INT32_MAX},  // the difference keeps its sign
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersionNumbers(c.a, c.b), c.expected);
}

TEST(Versions, FileAndProgramVersions) {
  const String exe = GetExecutableFileName();
  // Starts with nines so that a record the call left untouched is noticed.
  TVersionNumber v{9, 9, 9, 9};
  ASSERT_TRUE(GetFileVersionNumber(exe, v));
  EXPECT_EQ(CompareVersionNumbers(v, {VT_VERSION_MAJOR, VT_VERSION_MINOR, VT_VERSION_PATCH, 0}), 0);
  EXPECT_EQ(GetFileVersionText(exe, false), Format(u"%d.%d", {VT_VERSION_MAJOR, VT_VERSION_MINOR}));
  EXPECT_EQ(GetProgramVersion(), Format(u"%d.%d.%d.0", {VT_VERSION_MAJOR, VT_VERSION_MINOR, VT_VERSION_PATCH}));
  EXPECT_TRUE(GetProgramVersionNumber(v));

  // Another file has no version: a zeroed record, "?.?.???", and its date as the program version.
  TTempDir dir;
  WriteFileBytes(dir.File("other"), "x");
  std::tm local{};
  // tm counts years from 1900 and months from 0, so 11 is December. The time is local, and
  // tm_isdst = -1 lets mktime work out summer time, so the text expected at the end reads 14:02 in
  // any time zone.
  local.tm_year = 2022 - 1900, local.tm_mon = 11, local.tm_mday = 29, local.tm_hour = 14, local.tm_min = 2;
  local.tm_isdst = -1;
  const utimbuf times{std::mktime(&local), std::mktime(&local)};
  ASSERT_EQ(::utime(dir.File("other").c_str(), &times), 0);
  // Filled with nines again: the failed call has to zero the record itself, not leave the caller's
  // old values in it.
  v = {9, 9, 9, 9};
  EXPECT_FALSE(GetFileVersionNumber(dir.FileW("other"), v));
  EXPECT_EQ(CompareVersionNumbers(v, {}), 0);
  EXPECT_EQ(GetFileVersionText(dir.FileW("other"), true), u"?.?.???");
  EXPECT_EQ(ProgramVersionText(dir.FileW("other")), u"2022.12.29.1402");
}

// ---- Identities

TEST(Identities, UserComputerAndMachine) {
  // Looked up by effective user id, so the expected name does not depend on variables such as
  // USER.
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(GetCurrentUserName(), UTF8Decode(pw->pw_name));
  // Zero-filled and passed one byte short, so the text is terminated even if the host name is cut
  // off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Only the part before the first dot counts: "host.example.org" gives "host". Without a dot,
  // find returns npos and substr keeps the whole name.
  EXPECT_EQ(GetLocalComputerName(), UTF8Decode(std::string(host).substr(0, std::string(host).find('.'))));
  EXPECT_EQ(GetCurrentUserDomain(), u"");
  EXPECT_TRUE(GetDomainGuid() == TGUID{});

  // The machine GUID is /etc/machine-id, stable across the module's restarts.
  const String guid = GetMachineGuid();
  if (FileExistsAt("/etc/machine-id")) {
    // The first 32 characters leave out the line end of the file. They are then cut into groups of
    // 8, 4, 4, 4 and 12 with no change of case.
    std::string id = ReadFileBytes("/etc/machine-id").substr(0, 32);
    EXPECT_EQ(guid, UTF8Decode(id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
                               id.substr(16, 4) + "-" + id.substr(20)));
  }
  // Drops the cached value, so the next call has to work the GUID out anew and reach the same one.
  FiniSystemUtils();
  EXPECT_EQ(GetMachineGuid(), guid);

  std::set<String> seen;
  // "{8-4-4-4-12}" in upper-case hexadecimal, a random (version 4, variant 1) identifier.
  const auto wellFormed = [](const std::string& g) {
    // 38 characters are 32 digits, 4 dashes and 2 braces. With the brace at index 0, the version
    // digit is at 15 and the variant digit at 20, each the first after a dash.
    if (g.size() != 38 || g.front() != '{' || g.back() != '}' || g[15] != '4' || !std::strchr("89AB", g[20])) return false;
    for (size_t i = 1; i < 37; ++i)
      if ((i == 9 || i == 14 || i == 19 || i == 24) ? g[i] != '-' : !std::strchr("0123456789ABCDEF", g[i])) return false;
    return true;
  };
  for (int i = 0; i < 100; ++i) {
    const String g = CreateGUIDString();
    EXPECT_TRUE(wellFormed(ToUTF8(g))) << ToUTF8(g);
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Identities, RemoteSessionAndTerminalClient) {
  {
    // The variable holds client address, client port, server address and server port; the terminal
    // client is the first field. The inner scope ends before the variable is taken away below.
    TScopedEnv ssh("SSH_CONNECTION", "192.0.2.7 51000 192.0.2.1 22");
    FiniSystemUtils();
    EXPECT_TRUE(IsRemoteSession());
    EXPECT_EQ(GetTerminalClientName(), u"192.0.2.7");
  }
  // Removes the variable for the rest of the test, which may itself be run over SSH.
  TScopedEnv ssh("SSH_CONNECTION", nullptr);
  // The session answers are cached, so they must be forgotten after each change of the
  // environment.
  FiniSystemUtils();
  EXPECT_FALSE(IsRemoteSession());
  EXPECT_EQ(GetTerminalClientName(), u"");
  EXPECT_TRUE(IsWin2000OrLater() && IsWinXPOrLater() && IsWinVistaOrLater());
  EXPECT_FALSE(IsWow64());
}

TEST_F(SettingsWorld, Folders) {
  EXPECT_EQ(GetLocalAppDataDir(), UTF8Decode(FDir.Path() + "/"));
  // This call creates the folder that the next line looks for, so the two must stay in this order.
  EXPECT_EQ(GetSpecialFolderDir(CSIDL_APPDATA), UTF8Decode(FDir.File("config/")));
  EXPECT_TRUE(std::filesystem::is_directory(FDir.File("config"))) << "created when missing";
  EXPECT_EQ(GetCommonAppDataDir(), u"/var/lib/");
  // An unknown folder number gives an empty text.
  EXPECT_EQ(GetSpecialFolderDir(0x7777), u"");
  // The system and Windows folders come without a final '/', unlike the others here. Code that
  // appends a file name has to add the separator itself.
  EXPECT_NE(GetSystemDir().back(), u'/');
  EXPECT_NE(GetWindowsDir().back(), u'/');
  EXPECT_EQ(GetProgramFilesDir().back(), u'/');
}

// ---- ShellOpen

TEST(ShellOpen, ArgumentVectors) {
  TTempDir dir;
  std::filesystem::create_directories(dir.File("my.logs"));
  // The path has a dot in the folder name and a blank after it, so a split at blanks would take it
  // for a program with a parameter. Because the file exists, it has to be opened whole.
  WriteFileBytes(dir.File("my.logs/a b.sql3"), "");
  std::vector<std::vector<std::string>> started;
  // Records the argument vector and reports success, so no process is started. It holds a
  // reference to started and is therefore taken out again at the end.
  SetShellSpawnProc([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return true;
  });
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string target;
    V expected;
  };
  // Existing paths and addresses go to xdg-open whole, as does a text without a blank. Other texts
  // are split at blanks into program and parameters, with quotes grouping words and then removed.
  // A closed quote at the start marks a program even when it stands alone; an unclosed one leaves
  // the text whole.
  const std::vector<Case> cases = {
      {"an existing folder", dir.File("my.logs"), V{"xdg-open", dir.File("my.logs")}},
      {"an existing file with a blank after a dot", dir.File("my.logs/a b.sql3"),
       V{"xdg-open", dir.File("my.logs/a b.sql3")}},
      {"an address", "https://example.org/a b?q=1", V{"xdg-open", "https://example.org/a b?q=1"}},
      {"a mail address", "mailto:someone@example.org", V{"xdg-open", "mailto:someone@example.org"}},
      {"a quoted program", "\"/opt/my prog/run\" -a", V{"/opt/my prog/run", "-a"}},
      {"a program and a file", "notepad.exe readme.txt", V{"notepad.exe", "readme.txt"}},
      {"a missing file alone", "readme.txt", V{"xdg-open", "readme.txt"}},
      {"quoted parameters", "run.sh \"a b\" c", V{"run.sh", "a b", "c"}},
      {"shell syntax is only text", "run.sh a;rm -rf $HOME|x", V{"run.sh", "a;rm", "-rf", "$HOME|x"}},
      {"no closing quote", "\"unclosed text", V{"xdg-open", "\"unclosed text"}},
      {"a blank but no dot", "word other", V{"word", "other"}},
      {"a quoted program alone", "\"/opt/run\"", V{"/opt/run"}},
  };
  for (const auto& c : cases) {
    started.clear();
    ShellOpen(UTF8Decode(c.target));
    ASSERT_EQ(started.size(), 1u) << c.what;
    EXPECT_EQ(started[0], c.expected) << c.what;
  }
  started.clear();
  // An empty target starts nothing, not even xdg-open without an argument.
  ShellOpen(u"");
  EXPECT_TRUE(started.empty());
  SetShellSpawnProc(nullptr);
}
