// The private per-user folders and files: where they are, that they are made private, and that
// anything another user could have planted or read is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/UserFolders.h"
#include "support/OtherUser.h"
#include "support/TestSupport.h"

using namespace vt;
using vt::test::TScopedEnv;
using vt::test::TTempDir;

namespace {

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the permission,
// set-id and sticky bits and drops the file type. If lstat fails, the test is marked failed and
// the zeroed structure gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Returns 0 when the action raises nothing, so a case that expects an errno value also fails if
// the call is wrongly accepted. Exceptions other than EOSError pass through to the test framework.
int ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EOSError& e) {
    return e.ErrorCode;
  }
  return 0;
}

// The effective user id in decimal, as it appears in the temporary folder's name: user 1000 gets
// "orvandel-1000".
std::string UidText() { return std::to_string(geteuid()); }

}  // namespace

TEST(UserFolders, DataFolderIsMadePrivateWithItsParents) {
  TTempDir dir;
  // Neither a nor b exists yet, so the call has to make the whole chain down to Orvandel.
  TScopedEnv env("XDG_DATA_HOME", dir.File("a/b").c_str());
  EXPECT_EQ(GetOrvandelDataDir(), UTF8Decode(dir.File("a/b/Orvandel/")));
  EXPECT_EQ(ModeOf(dir.File("a/b/Orvandel")), 0700u);
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0700u);
  EXPECT_EQ(GetOrvandelDataDir(), UTF8Decode(dir.File("a/b/Orvandel/")));  // existing: accepted
}

// Without a usable $XDG_DATA_HOME (unset, or relative) the folder is ~/.local/share/Orvandel.
TEST(UserFolders, DataFolderDefaultsUnderHome) {
  TTempDir dir;
  TScopedEnv home("HOME", dir.Path().c_str());
  // The cast gives both list elements the type const char*; with a bare nullptr beside a string
  // literal the list's type could not be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), "relative/path"}) {
    // The second round finds the folder that the first one made, since HOME is the same for both.
    TScopedEnv env("XDG_DATA_HOME", value);
    EXPECT_EQ(GetOrvandelDataDir(), UTF8Decode(dir.File(".local/share/Orvandel/"))) << (value ? value : "unset");
  }
}

TEST(UserFolders, TemporaryFolderIsPerUser) {
  TTempDir dir;
  TScopedEnv env("TMPDIR", dir.Path().c_str());
  EXPECT_EQ(GetUserTempDir(), UTF8Decode(dir.File("orvandel-" + UidText() + "/")));
  EXPECT_EQ(ModeOf(dir.File("orvandel-" + UidText())), 0700u);
}

// A folder that is a link, no folder, writable by others or someone else's is refused, not used.
TEST(UserFolders, RefusesFoldersThatAreNotPrivate) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
    int error;
  };
  // Modes are set with chmod after mkdir because the umask trims the mode given to mkdir: with
  // 022, a requested 0770 would become 0750 and the case would lose its group write bit.
  const std::vector<Case> cases = {
      {"symbolic link", [](const std::string& p) { std::filesystem::create_directory(p + ".real");
                                                   // The link leads to a real folder, so the refusal
                                                   // comes from the link itself and not from a missing
                                                   // target.
                                                   std::filesystem::create_directory_symlink(p + ".real", p); }, ELOOP},
      {"regular file", [](const std::string& p) { vt::test::WriteFileBytes(p, "x"); }, ENOTDIR},
      {"group-writable", [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0770); }, EACCES},
      {"world-writable", [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0703); }, EACCES},
  };
  // Each case gets a fresh folder and plants the same obstacle twice, under the name the temporary
  // folder would take and then under the data folder's name. Both functions must give the same
  // error.
  for (const auto& c : cases) {
    TTempDir dir;
    c.plant(dir.File("orvandel-" + UidText()));
    TScopedEnv env("TMPDIR", dir.Path().c_str());
    EXPECT_EQ(ErrorOf([] { GetUserTempDir(); }), c.error) << c.what;
    c.plant(dir.File("Orvandel"));
    TScopedEnv data("XDG_DATA_HOME", dir.Path().c_str());
    EXPECT_EQ(ErrorOf([] { GetOrvandelDataDir(); }), c.error) << c.what;
  }
}

TEST(UserFolders, RefusesAFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  TTempDir dir;
  // The test goes on only as user 0, so this is the name GetUserTempDir will look for.
  const std::string planted = dir.File("orvandel-0");
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
  // The mode stays 0700, which leaves the owner as the one thing wrong; hence EPERM and not the
  // EACCES of the writable folders.
  ASSERT_EQ(::chown(planted.c_str(), 12345, 12345), 0);
  TScopedEnv env("TMPDIR", dir.Path().c_str());
  EXPECT_EQ(ErrorOf([] { GetUserTempDir(); }), EPERM);
}

// Saved whole with mode 0600 and no temporary file left; without `replace` an existing file stays.
TEST(PrivateFiles, SaveAndLoad) {
  TTempDir dir;
  const String name = dir.FileW("key");
  RawByteString data;
  // A file that does not exist is an ordinary answer, false, and not an exception.
  EXPECT_FALSE(LoadPrivateFile(name, data));
  EXPECT_TRUE(SavePrivateFile(name, "first", /*replace*/ false));
  EXPECT_EQ(ModeOf(dir.File("key")), 0600u);
  EXPECT_FALSE(SavePrivateFile(name, "second", /*replace*/ false));
  ASSERT_TRUE(LoadPrivateFile(name, data));
  EXPECT_EQ(data, "first");
  EXPECT_TRUE(SavePrivateFile(name, "third", /*replace*/ true));
  ASSERT_TRUE(LoadPrivateFile(name, data));
  EXPECT_EQ(data, "third");
  // One entry means that neither the refused save nor the replacing one left anything beside
  // "key".
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
  // A missing parent folder is an error here; unlike the data folder, it is not created on the
  // way.
  EXPECT_EQ(ErrorOf([&] { SavePrivateFile(dir.FileW("missing/key"), "x", true); }), ENOENT);
}

TEST(PrivateFiles, LoadRefusesWhatIsNotPrivate) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
    int error;
  };
  // The permission cases are files their owner can read, so EACCES must come from a check of the
  // mode bits. A plain open of a FIFO for reading waits for a writer, and none comes here.
  const std::vector<Case> cases = {
      {"symbolic link", [](const std::string& p) { vt::test::WriteFileBytes(p + ".target", "x");
                                                   // The target exists and has content, so following
                                                   // the link would succeed and the case would fail.
                                                   std::filesystem::create_symlink(p + ".target", p); }, ELOOP},
      {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, EINVAL},
      {"FIFO (must not hang)", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, EINVAL},
      {"readable by others", [](const std::string& p) { vt::test::WriteFileBytes(p, "x"); ::chmod(p.c_str(), 0644); }, EACCES},
      {"writable by group", [](const std::string& p) { vt::test::WriteFileBytes(p, "x"); ::chmod(p.c_str(), 0620); }, EACCES},
  };
  for (const auto& c : cases) {
    TTempDir dir;
    c.plant(dir.File("key"));
    RawByteString data;
    EXPECT_EQ(ErrorOf([&] { LoadPrivateFile(dir.FileW("key"), data); }), c.error) << c.what;
  }
  if (geteuid() == 0) {
    TTempDir dir;
    // Made by the save itself, the file already has mode 0600; after the chown only its owner is
    // wrong.
    SavePrivateFile(dir.FileW("key"), "x", true);
    ASSERT_EQ(::chown(dir.File("key").c_str(), 12345, 12345), 0);
    RawByteString data;
    EXPECT_EQ(ErrorOf([&] { LoadPrivateFile(dir.FileW("key"), data); }), EPERM) << "another user's file";
  }
}

// Of several writers that find no file, exactly one wins; the others see the winner's file.
TEST(PrivateFiles, OneOfConcurrentCreatorsWins) {
  TTempDir dir;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (SavePrivateFile(dir.FileW("key"), "writer " + std::to_string(i), false)) ++winners;
    });
  // All threads must be joined before the counter is read and the folder is listed, otherwise a
  // save could still be under way.
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  // The seven losers must clear away whatever they wrote: "key" is the single entry left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// Kept aside under a dated name that never replaces an earlier one.
TEST(PrivateFiles, KeepFileAside) {
  TTempDir dir;
  vt::test::WriteFileBytes(dir.File("key"), "one");
  const String first = KeepFileAside(dir.FileW("key"));
  vt::test::WriteFileBytes(dir.File("key"), "two");
  // Both calls will often fall within the same second, so the time stamp alone cannot keep the two
  // names apart.
  const String second = KeepFileAside(dir.FileW("key"));
  EXPECT_FALSE(vt::test::FileExistsAt(dir.File("key")));
  const std::string a = ToUTF8(first), b = ToUTF8(second);
  // A reverse search limited to position 0 is a test for a prefix.
  EXPECT_EQ(a.rfind(dir.File("key."), 0), 0u);
  EXPECT_EQ(a.substr(a.size() - 4), ".bak");
  // The 20 is a dot, 8 digits of date, a dash, 6 digits of time and the 4 characters of ".bak".
  // Only the first name is measured; the second just has to differ.
  EXPECT_EQ(a.size(), dir.File("key").size() + 20);  // ".yyyymmdd-hhnnss.bak"
  EXPECT_NE(a, b);
  EXPECT_EQ(vt::test::ReadFileBytes(a), "one");
  EXPECT_EQ(vt::test::ReadFileBytes(b), "two");
  // Both earlier files were moved away, so nothing is left under the name to keep.
  EXPECT_EQ(ErrorOf([&] { KeepFileAside(dir.FileW("key")); }), ENOENT);
}

// What the caller is told when a folder or file cannot be had: the errno value and a text that
// names the path that failed (a parent folder when that is the one the kernel refused).
TEST(UserFolders, FailuresNameThePathAndTheReason) {
  TTempDir dir;
  vt::test::WriteFileBytes(dir.File("file"), "x");
  ::symlink(dir.File("file").c_str(), dir.File("link").c_str());
  RawByteString data;
  struct Case {
    const char* what;
    // The environment is changed inside the action, so the scoped object ends with that case and
    // does not reach the next.
    std::function<void()> action;
    int error;
    std::string text;
  };
  // "file" is a regular file, so nothing can be made below it. With file/a/b as the data home, the
  // first folder that fails is file/a, and the message must name that one and not the full path
  // ending in Orvandel.
  const std::vector<Case> cases = {
      {"data folder under a file",
       [&] { TScopedEnv env("XDG_DATA_HOME", dir.File("file").c_str()); GetOrvandelDataDir(); }, ENOTDIR,
       "Couldn't create the folder \"" + dir.File("file/Orvandel") + "\".\r\nNot a directory"},
      {"a parent under a file",
       [&] { TScopedEnv env("XDG_DATA_HOME", dir.File("file/a/b").c_str()); GetOrvandelDataDir(); }, ENOTDIR,
       "Couldn't create the folder \"" + dir.File("file/a") + "\".\r\nNot a directory"},
      {"temporary folder in a missing $TMPDIR",
       [&] { TScopedEnv env("TMPDIR", dir.File("missing").c_str()); GetUserTempDir(); }, ENOENT,
       "Couldn't create the folder \"" + dir.File("missing/orvandel-" + UidText()) + "\".\r\nNo such file or directory"},
      {"private file under a file", [&] { LoadPrivateFile(dir.FileW("file/key"), data); }, ENOTDIR,
       "Couldn't read the file \"" + dir.File("file/key") + "\".\r\nNot a directory"},
      {"private file planted as a link", [&] { LoadPrivateFile(dir.FileW("link"), data); }, ELOOP,
       "The file \"" + dir.File("link") + "\" is not a private file: it is a symbolic link."},
      {"save over a link", [&] { SavePrivateFile(dir.FileW("link"), "new", true); }, ELOOP,
       "The file \"" + dir.File("link") + "\" is not a private file: it is a symbolic link or not a regular file."},
  };
  for (const auto& c : cases) {
    try {
      c.action();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EOSError& e) {
      EXPECT_EQ(e.ErrorCode, c.error) << c.what;
      EXPECT_EQ(ToUTF8(e.Message), c.text) << c.what;
    }
  }
  // Covers both link cases: neither the load nor the replacing save may have changed the target.
  EXPECT_EQ(vt::test::ReadFileBytes(dir.File("file")), "x") << "the link's file is left alone";
}

// A user without an account (no passwd entry) and without $HOME has no data folder: refused, not
// made somewhere else.
TEST(UserFolders, NoHomeFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without an account";
  // The helper reports the outcome as text, so the comparison covers the exception's class as well
  // as its message.
  EXPECT_EQ(vt::test::RunAsOtherUser([] {
              // Guards against a false pass: if the switch of user had not happened, this
              // different message would fail the comparison.
              if (::geteuid() != vt::test::kOtherUserId) throw Exception(u"not run as the account-less user");
              ::unsetenv("HOME");
              ::unsetenv("XDG_DATA_HOME");
              // With both variables gone, the account entry is the remaining source for a home
              // folder, and this user has none.
              GetOrvandelDataDir();
            }),
            "raised: EOSError: The home folder of the current user is unknown");
}
