// Saves made by root while another user keeps changing the path under them (renameat2 with
// RENAME_EXCHANGE in a sticky folder everyone may write to): through "..", a relative path, a
// descriptor's /proc link, a followed link, a save that must not replace and one that keeps its
// file open. Nothing may land in root's other folder, no temporary file may stay anywhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/rtl/FileIO.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

using namespace vt;

namespace {

constexpr uid_t kOther = 65534;

// Runs `save` (n = 0, 1, ...) while a swapper thread exchanges the names `a` and `b`, for at most
// `limit` saves or a second; `save` returns false for a refusal it expects, and a save refused for
// what stands on the path counts as one. The number of saves that went through.
int SaveWhileSwapping(const std::string& a, const std::string& b, const std::function<bool(int n)>& save,
                      int limit = 20000) {
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int saved = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int n = 0; n < limit && std::chrono::steady_clock::now() < deadline; ++n) {
    try {
      if (save(n)) ++saved;
    } catch (const ESaveTargetRefused&) {
    } catch (const EOSError& e) {
      ADD_FAILURE() << ToUTF8(e.Message);
      break;
    }
  }
  stop = true;
  swapper.join();
  return saved;
}

// dir/private holds root's file x; dir/shared (01777, root's) holds the folder "work" that the
// saves aim at and "decoy", another user's link to dir/private. The swapper exchanges the two.
struct TSwapFixture {
  test::TTempDir Dir;
  std::string Shared = Dir.File("shared"), Work = Shared + "/work", Decoy = Shared + "/decoy";
  TFileDescriptor WorkFolder;  // the folder itself, wherever it stands

  TSwapFixture() {
    std::filesystem::create_directory(Dir.File("private"));
    test::WriteFileBytes(Dir.File("private/x"), "precious");
    std::filesystem::create_directory(Shared);
    EXPECT_EQ(::chmod(Shared.c_str(), 01777), 0);
    std::filesystem::create_directory(Work);
    std::filesystem::create_symlink(Dir.File("private"), Decoy);
    EXPECT_EQ(::lchown(Decoy.c_str(), kOther, 0), 0);
    WorkFolder = TFileDescriptor(::open(Work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  int Run(const std::function<bool(int n)>& save) const { return SaveWhileSwapping(Work, Decoy, save); }

  // Root's other folder as it was; no temporary file anywhere under the test's folder.
  void ExpectNothingOutside() const {
    EXPECT_EQ(test::ReadFileBytes(Dir.File("private/x")), "precious");
    size_t inPrivate = 0;
    for (const auto& e : std::filesystem::directory_iterator(Dir.File("private"))) {
      ++inPrivate;
      EXPECT_EQ(e.path().filename(), "x") << "written into the folder the link names";
    }
    EXPECT_EQ(inPrivate, 1u);
    for (const auto& e : std::filesystem::recursive_directory_iterator(
             Dir.Path(), std::filesystem::directory_options::none)) {
      const std::string name = e.path().filename();
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << e.path();
    }
  }
};

TReplaceOptions NoFlush() {
  TReplaceOptions options;
  options.Flush = false;  // the race is the same; only the disk is spared
  return options;
}

}  // namespace

// Every way of naming the folder reaches the folder or is refused, never the one the link names.
TEST(SaveRace, EveryFormOfThePathStaysInItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  struct Case {
    const char* what;
    std::function<std::string(TSwapFixture&)> path;
  };
  const Case cases[] = {
      {"through ..", [](TSwapFixture& f) { return f.Work + "/../work/x"; }},
      {"a root-owned link to the folder", [](TSwapFixture& f) {
         std::filesystem::create_symlink(f.Work, f.Dir.File("mine"));
         return f.Dir.File("mine/x");
       }},
      {"a root-owned link to the file, its folder swapped", [](TSwapFixture& f) {
         test::WriteFileBytes(f.Work + "/x", "first");
         std::filesystem::create_symlink(f.Work + "/x", f.Dir.File("mine"));
         return f.Dir.File("mine");
       }},
      {"the folder's descriptor in /proc",
       [](TSwapFixture& f) { return "/proc/self/fd/" + std::to_string(f.WorkFolder.Get()) + "/x"; }},
  };
  for (const auto& c : cases) {
    TSwapFixture f;
    const std::string path = c.path(f);
    const int saved = f.Run([&](int n) {
      ReplaceFileContent(UTF8Decode(path), "save " + std::to_string(n), NoFlush());
      return true;
    });
    EXPECT_GT(saved, 0) << c.what;
    f.ExpectNothingOutside();
    EXPECT_EQ(test::ReadFileBytes(f.Dir.File("private/x")), "precious") << c.what;
  }
}

// A relative path after a change of the working folder walks from that folder.
TEST(SaveRace, ARelativePathStaysInItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  TSwapFixture f;
  char* before = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(f.Shared.c_str()), 0);
  const int saved = f.Run([&](int n) {
    ReplaceFileContent(u"work/x", "save " + std::to_string(n), NoFlush());
    return true;
  });
  EXPECT_EQ(::chdir(before), 0);
  std::free(before);
  EXPECT_GT(saved, 0);
  f.ExpectNothingOutside();
}

// A save that must not replace answers "exists" only for a name that exists in the folder the
// path leads to: never for root's file that another user's link names.
TEST(SaveRace, ASaveThatMustNotReplaceLooksOnlyWhereItWouldWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  TSwapFixture f;
  int wrongExists = 0;
  TReplaceOptions options = NoFlush();
  options.Replace = false;
  const int saved = f.Run([&](int n) {
    ::unlinkat(f.WorkFolder.Get(), "x", 0);
    if (ReplaceFileContent(UTF8Decode(f.Work + "/x"), "save " + std::to_string(n), options)) return true;
    ++wrongExists;
    return false;
  });
  EXPECT_GT(saved, 0);
  EXPECT_EQ(wrongExists, 0) << "x was never in the folder when the save looked";
  f.ExpectNothingOutside();
}

// A save that keeps its file open hands over the file that now stands in the folder.
TEST(SaveRace, AKeptFileIsTheSavedOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  TSwapFixture f;
  int mismatched = 0;
  const int saved = f.Run([&](int n) {
    TFileDescriptor kept;
    TReplaceOptions options = NoFlush();
    options.KeptOpen = &kept;
    ReplaceFileContent(UTF8Decode(f.Work + "/x"), "save " + std::to_string(n), options);
    struct stat held {}, named {};
    if (!kept.Valid() || ::fstat(kept.Get(), &held) != 0 || ::fstatat(f.WorkFolder.Get(), "x", &named, 0) != 0 ||
        held.st_ino != named.st_ino)
      ++mismatched;
    return true;
  });
  EXPECT_GT(saved, 0);
  EXPECT_EQ(mismatched, 0);
  f.ExpectNothingOutside();
}

// ".." leads back to the folder the walk came through, also when another user moves their own
// folder of the path elsewhere meanwhile: shared/a/../x is shared/x, never an x in the folder
// that user moved "a" into (there, their link to root's file would be followed).
TEST(SaveRace, DotDotLeadsBackWhereTheWalkCameFrom) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders to another user needs root";
  test::TTempDir dir;
  const std::string shared = dir.File("shared"), a = shared + "/a", evil = shared + "/evil";
  std::filesystem::create_directory(dir.File("private"));
  test::WriteFileBytes(dir.File("private/x"), "precious");
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  for (const std::string& folder : {a, evil, evil + "/a"}) {
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
  }
  std::filesystem::create_symlink(dir.File("private/x"), evil + "/x");
  ASSERT_EQ(::lchown((evil + "/x").c_str(), kOther, kOther), 0);

  // (A save refused: "a" moved while the walk was inside it.)
  const int saved = SaveWhileSwapping(a, evil + "/a", [&](int n) {
    ReplaceFileContent(UTF8Decode(a + "/../x"), "save " + std::to_string(n), NoFlush());
    return true;
  });
  EXPECT_GT(saved, 0);
  EXPECT_EQ(test::ReadFileBytes(dir.File("private/x")), "precious");
  EXPECT_EQ(test::ReadFileBytes(shared + "/x").rfind("save ", 0), 0u);
}

// A folder its owner may write into but not list (mode 0300): the save goes through (its folder
// is flushed where it can be opened for reading, which this one cannot: best effort), the file
// stands whole, and nothing else is left in it.
TEST(SaveRace, AFolderThatCannotBeListedStillTakesTheSave) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  test::TTempDir dir;
  const std::string folder = dir.File("drop");
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 1;
    // From inside the folder: the test's own folders above it are root's alone.
    if (::chdir(folder.c_str()) == 0 && ::setresgid(kOther, kOther, kOther) == 0 &&
        ::setresuid(kOther, kOther, kOther) == 0) {
      try {
        ReplaceFileContent(u"x", "first");
        ReplaceFileContent(u"x", "second");
        code = 0;
      } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", ToUTF8(e.Message).c_str());
        code = 2;
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(test::ReadFileBytes(folder + "/x"), "second");
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
}
