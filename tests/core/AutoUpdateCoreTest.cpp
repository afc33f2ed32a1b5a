// The updater's headless parts: the version list, the start gate, the notes page and the install
// in a temporary folder with a fake executable, marked with a key made here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Libraries/Strings.h"
#include "Libraries/UAutoUpdateCore.h"
#include "Libraries/UQVNCodeSign.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Unicode.h"
#include "support/MarkSigner.h"
#include "support/TestSupport.h"

using namespace vt;
using vt::test::TTempDir;
using vt::test::TTestSigner;

namespace {

// Drives the updater without any window: parsing the version list, deciding whether a check may
// start, building the notes page and swapping an executable on disk. The install tests share a
// fixture that puts a fake program in a temporary folder, signs payloads with its own key and
// hands the public half to InstallUpdateBytes. Refusals and failed steps are judged by their
// message and by the bytes left on disk. This counter is global state that FailSecondRename
// advances and SetUp zeroes, so the second rename is counted afresh for each install test.
int gRenameCalls = 0;
int FailSecondRename(const char* from, const char* to) {
  // Equality with 2, not "2 or more", lets the third and later calls through, so a rollback that
  // renames through this same function can still succeed.
  if (++gRenameCalls == 2) {
    errno = EACCES;
    return -1;
  }
  return ::rename(from, to);
}

}  // namespace

TEST(AutoUpdateCore, VersionListParsing) {
  const auto list = ParseUpdateVersionList(
      R"([{"version":"2.1","url":"https://h/p","hash":"AB","size":"1200","changes":"<ul>x</ul>"},{"version":3},)"
      R"({"size":1e300},{"size":2048.0}])");
  // ASSERT, because the checks below index up to list[3].
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2].Size, 0);  // beyond 64 bits
  EXPECT_EQ(list[3].Size, 2048);
  EXPECT_EQ(list[0].Version, u"2.1");
  EXPECT_EQ(list[0].Size, 1200);  // size as text
  EXPECT_EQ(list[0].Changes, u"<ul>x</ul>");
  // A numeric version turns into text, while a missing url becomes the literal text "undefined"
  // rather than an empty string.
  EXPECT_EQ(list[1].Version, u"3");
  EXPECT_EQ(list[1].Url, u"undefined");
  EXPECT_EQ(list[1].Size, 0);

  // The top level must be a non-empty array of objects. An object or array as a field's value gets
  // an error of its own.
  struct Case {
    const char* json;
    const char16_t* error;
  } cases[] = {
      {"not json", u"Invalid version list"},      {"[]", u"Invalid version list"},
      {R"({"version":"1"})", u"Invalid version list"}, {R"([1])", u"Invalid version list"},
      {R"([{"version":{"a":1}}])", u"Not a value"},    {R"([{"size":[1]}])", u"Not a value"},
  };
  for (const Case& c : cases) {
    try {
      ParseUpdateVersionList(c.json);
      ADD_FAILURE() << c.json << ": nothing raised";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.error) << c.json;
    }
  }
}

TEST(AutoUpdateCore, StartGate) {
  const TGUID none{};
  TGUID maker{};
  maker.D1 = 0x12345678;
  maker.D4[7] = 0x9A;
  const String makerText = u"{12345678-0000-0000-0000-00000000009A}";
  // Inside the maker's domain the disable flag decides. Outside it the access key decides, and the
  // third row passes with "Y", so the flag does not count there.
  struct Case {
    TGUID domain;
    String makerGuid, key, accessKey, disable;
    bool allowed;
  } cases[] = {
      {maker, makerText, u"", u"", u"N", true},          // inside the maker's domain
      {maker, makerText, u"", u"", u"Y", false},         // disabled there
      {none, u"", u"Ab3dE6g8", u"Ab3dE6g8", u"Y", true}, // outside, right key
      {none, u"", u"Ab3dE6g9", u"Ab3dE6g8", u"N", false},
      {none, u"", u"", u"", u"N", false},                  // an empty access key never matches
      {none, u"", u"ab-d", u"ab-d", u"N", false},          // nor a malformed one
      {none, u"{00000000-0000-0000-0000-000000000000}", u"", u"", u"N", false},  // all-zero GUID
      {none, u"garbage", u"", u"", u"N", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UpdateCheckAllowed(c.domain, c.makerGuid, c.key, c.accessKey, c.disable), c.allowed)
        << UTF8Encode(c.makerGuid) << " " << UTF8Encode(c.key);
}

TEST(AutoUpdateCore, NotesPage) {
  const TVersionNumber running{1, 2, 0, 0};
  EXPECT_TRUE(IsNewerUpdateVersion(u"1.2.0.1", running));
  EXPECT_FALSE(IsNewerUpdateVersion(u"1.2", running));
  const auto list = ParseUpdateVersionList(
      R"([{"version":"1.3","size":2048,"changes":"<ul>new</ul>"},{"version":"1.4","size":0,"changes":"c"},)"
      R"({"version":"1.1","size":5,"changes":"old"}])");
  const String style =
      u"<style>h1 { font-size: 14px; color: #008; font-weight: normal; margin: 10px; padding: 0; }ul { margin: 0 0 15px "
      u"0; }.older h1, .older { color: #777; }</style>";
  // Version 1.4 gets the "older" class although it is above the running 1.2, so the class does not
  // simply follow that comparison. Its size of 0 leaves out the size text.
  EXPECT_EQ(UpdateNotesHTML(list, running),
            style + u"<div><h1>Version 1.3 <small>(" + FormatByteSize(2048, u"B") +
                u")</small></h1>\r\n<ul>new</ul>\r\n</div>\r\n"
                u"<div class=\"older\"><h1>Version 1.4</h1>\r\nc\r\n</div>\r\n"
                u"<div class=\"older\"><h1>Version 1.1 <small>(" +
                FormatByteSize(5, u"B") + u")</small></h1>\r\nold\r\n</div>\r\n");
}

class AutoUpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    FExe = FDir.File("prog");
    // The mode set next, 0751, is unlike what a newly created file normally gets, so the later
    // mode check can tell a kept mode from a default one.
    vt::test::WriteFileBytes(FExe, "old program");
    ::chmod(FExe.c_str(), 0751);
    gRenameCalls = 0;
  }
  TUpdateInstallResult Install(const std::string& bytes, String hash = {}, TUpdateRenameFn fn = nullptr) {
    // An empty hash stands for the right digest, so a case without one gets past the digest check
    // and reaches the signature check.
    if (hash.empty()) hash = UpdateHexDigest(SHA3_256(bytes));
    return InstallUpdateBytes(bytes, hash, UTF8Decode(FExe), FSigner.PublicKey, fn);
  }
  std::string Backup() const { return FDir.File(".backup/prog.bak"); }
  TTempDir FDir;
  std::string FExe;
  TTestSigner FSigner;
};

TEST_F(AutoUpdateInstall, RefusedDownloadsChangeNothing) {
  const std::string good = FSigner.Mark("new program", "Maker");
  TTestSigner other;
  // The last row carries a well-formed mark made with another key, which must be refused exactly
  // like no mark at all.
  struct Case {
    const char* what;
    std::string bytes;
    String hash;
    const char16_t* error;
  } cases[] = {
      {"bad digest", good, String(64, u'0'), u"Invalid content downloaded, SHA-3 check failed."},
      {"unsigned", "new program", {}, u"Nouvelle version non signée, installation refusée."},
      {"wrongly signed", other.Mark("new program", "Maker"), {}, u"Nouvelle version non signée, installation refusée."},
  };
  for (const Case& c : cases) {
    const TUpdateInstallResult r = Install(c.bytes, c.hash);
    EXPECT_FALSE(r.Installed) << c.what;
    EXPECT_EQ(r.Error, c.error) << c.what;
    EXPECT_EQ(vt::test::ReadFileBytes(FExe), "old program") << c.what;
    // Even the backup folder must not appear before the download has passed its checks.
    EXPECT_FALSE(vt::test::FileExistsAt(FDir.File(".backup"))) << c.what;
  }
}

TEST_F(AutoUpdateInstall, SuccessKeepsTheBackupAndTheMode) {
  const std::string bytes = FSigner.Mark("new program", "Maker");
  // The digest in lower case matches too.
  String lower;
  for (char16_t ch : UpdateHexDigest(SHA3_256(bytes))) lower.push_back(ch >= u'A' && ch <= u'F' ? ch + 32 : ch);
  std::vector<std::string> steps;
  // Called directly because the Install helper has no parameter for the step callback.
  const TUpdateInstallResult r = InstallUpdateBytes(bytes, lower, UTF8Decode(FExe), FSigner.PublicKey, nullptr,
                                                    [&steps](const String& step) { steps.push_back(UTF8Encode(step)); });
  ASSERT_TRUE(r.Installed) << UTF8Encode(r.Error);
  EXPECT_EQ(steps, (std::vector<std::string>{"Verification...", "Preparing signature check...", "Checking signature...", "Confirm signature...",
                                             "Mise à jour..."}));
  EXPECT_EQ(r.SignatureText, u"version signée par \"Maker\".");
  // The installed file is the whole download, signature mark included.
  EXPECT_EQ(vt::test::ReadFileBytes(FExe), bytes);
  EXPECT_EQ(vt::test::ReadFileBytes(Backup()), "old program");
  struct stat st {};
  ::stat(FExe.c_str(), &st);
  // The mask drops the file-type bits of st_mode and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // A second install replaces the old backup.
  const std::string again = FSigner.Mark("newer program", "");
  ASSERT_TRUE(Install(again).Installed);
  // The backup is now the first update, not "old program": one generation is kept.
  EXPECT_EQ(vt::test::ReadFileBytes(Backup()), bytes);
}

TEST_F(AutoUpdateInstall, FailedStepsRollBack) {
  const std::string bytes = FSigner.Mark("new program", "Maker");
  // The first rename moves the executable to the backup and the second, which puts the new file in
  // place, fails. The first must then be undone, which also empties the backup folder.
  TUpdateInstallResult r = Install(bytes, {}, &FailSecondRename);
  EXPECT_EQ(r.Error, u"Impossible de remplacer l'exécutable... droits insuffisants?");
  EXPECT_EQ(vt::test::ReadFileBytes(FExe), "old program");
  EXPECT_FALSE(vt::test::FileExistsAt(Backup()));

  // A ".backup" that is a file: the first rename's message, nothing changed, no file left over.
  ASSERT_EQ(::rmdir(FDir.File(".backup").c_str()), 0);
  // The rmdir above works only on an empty folder, so it has also shown that the rollback left
  // nothing there.
  vt::test::WriteFileBytes(FDir.File(".backup"), "x");
  r = Install(bytes);
  EXPECT_EQ(r.Error, u"Impossible de renommer l'exécutable... droits insuffisants?");
  EXPECT_EQ(vt::test::ReadFileBytes(FExe), "old program");
  // The two entries are prog and .backup. The -A option lists dot files too, so a forgotten
  // temporary file would make three.
  EXPECT_EQ(std::system(("test $(ls -A '" + FDir.Path() + "' | wc -l) -eq 2").c_str()), 0);
}

TEST_F(AutoUpdateInstall, OldBackupAndLeftOverFiles) {
  const std::string bytes = FSigner.Mark("new program", "Maker");
  // An old backup that cannot be deleted (a folder in its place): the executable stays.
  ASSERT_EQ(::mkdir(FDir.File(".backup").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Backup().c_str(), 0755), 0);
  // With a file inside, the folder can be removed neither by unlink nor by rmdir.
  vt::test::WriteFileBytes(Backup() + "/x", "x");
  EXPECT_EQ(Install(bytes).Error, u"Unable to delete backup version");
  EXPECT_EQ(vt::test::ReadFileBytes(FExe), "old program");
  ASSERT_EQ(std::system(("rm -r '" + Backup() + "'").c_str()), 0);

  // Files an earlier install left beside the executable (a crash between writing and renaming,
  // in a process that had this one's number) neither stop the install nor are overwritten.
  const std::string leftOver = FDir.File(".prog.new" + std::to_string(::getpid()));
  vt::test::WriteFileBytes(leftOver, "left over");
  const TUpdateInstallResult r = Install(bytes);
  ASSERT_TRUE(r.Installed) << UTF8Encode(r.Error);
  EXPECT_EQ(vt::test::ReadFileBytes(FExe), bytes);
  EXPECT_EQ(vt::test::ReadFileBytes(leftOver), "left over");
}
