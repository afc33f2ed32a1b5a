// The per-user folders and the data-protection key at every failure point: each call of the
// folders' creation, of the key's first making and of its reading fails in turn (each errno
// class), each read or write is cut short and each allocation refused. After every run: an
// EOSError naming the folder or the key file, the key file that was there byte for byte (or the
// new one whole, mode 0600), nothing else left in the folder, and a second try that protects and
// unprotects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/DataProtection.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/UserFolders.h"
#include "support/FailureSweep.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

using namespace vt;

namespace {

const std::vector<int> kEveryErrno = {ENOSPC, EIO, EACCES, EROFS, EINTR, EAGAIN};

// A failure of the road: an EOSError naming `name`, or what a refused allocation raises.
void ExpectItsError(const test::TSweepRun& run, const std::string& name) {
  if (run.Kind == test::TFaultKind::Allocation && run.OutOfMemory()) return;
  test::ExpectErrorNaming<EOSError>(run, name);
}

// A read or write cut short is continued: it never ends in an error.
void ExpectShortCountsGoThrough(const test::TSweepRun& run) {
  if (run.Kind == test::TFaultKind::ShortCount) {
    EXPECT_FALSE(run.Error) << run.ErrorText();
  }
}

}  // namespace

// The private folders made with their missing parents: after a failure the folders made so far
// are private ones (0700), nothing else is there, and the next call makes the rest.
TEST(PrivateFilesSweep, FoldersAreMadeOrRefusedNamingThem) {
  test::TTempDir dir;
  const std::string base = dir.File("data"), folder = base + "/Orvandel";
  test::TScopedEnv dataHome("XDG_DATA_HOME", base.c_str());
  test::TScopedEnv tempDir("TMPDIR", dir.Path().c_str());
  struct TRoad {
    const char* What;
    std::function<String()> Make;
    std::string Folder;
  };
  const std::vector<TRoad> roads = {
      {"GetOrvandelDataDir", [] { return GetOrvandelDataDir(); }, folder},
      {"GetUserTempDir", [] { return GetUserTempDir(); }, dir.File("orvandel-" + std::to_string(::geteuid()))},
  };
  for (const TRoad& road : roads) {
    SCOPED_TRACE(road.What);
    test::TSweepOptions options;
    options.Errnos = kEveryErrno;
    options.Allocations = true;
    options.Prepare = [&] {
      std::filesystem::remove_all(base);
      std::filesystem::remove_all(road.Folder);
    };
    String made;
    options.CheckSecondTry = [&] { EXPECT_EQ(made, UTF8Decode(road.Folder + "/")); };
    const test::TSweepSummary summary = test::SweepFailurePoints(
        [&] { made = road.Make(); },
        [&](const test::TSweepRun& run) {
          const test::TFolderSnapshot now = test::SnapshotFolder(dir.Path());
          for (const auto& [name, entry] : now) {
            EXPECT_EQ(entry.Kind, 'd') << name;
            EXPECT_EQ(entry.Mode, 0700u) << name;
          }
          if (!run.Error) {
            EXPECT_EQ(made, UTF8Decode(road.Folder + "/"));
            return;
          }
          // The error names the folder it could not make or check: the folder or one above it.
          test::ExpectOSErrorOnPath(run, road.Folder);
        },
        options);
    std::printf("%s: %s\n", road.What, summary.ToString().c_str());
  }
}

// The key's first making (Protect without a key file) and its reading (Unprotect with one).
TEST(PrivateFilesSweep, TheDataProtectionKeyIsMadeWholeOrNotAtAll) {
  test::TTempDir dir;
  const std::string key = dir.File("user.key");
  const std::shared_ptr<IDataProtector> protector = NewUserKeyDataProtector(UTF8Decode(key));
  const RawByteString secret = "a secret of the user";
  RawByteString blob, back;
  test::TSweepOptions options;
  options.Errnos = kEveryErrno;
  options.ShortCounts = true;
  options.Allocations = true;

  // Making the key: no key file, or the whole key file of 32 bytes, mode 0600, and nothing else.
  options.Prepare = [&] {
    std::filesystem::remove(key);
    blob.clear();
  };
  options.CheckSecondTry = [&] { EXPECT_EQ(protector->Unprotect(blob, {}), secret); };
  test::TSweepSummary summary = test::SweepFailurePoints(
      [&] { blob = protector->Protect(secret, {}); },
      [&](const test::TSweepRun& run) {
        const test::TFolderSnapshot now = test::SnapshotFolder(dir.Path());
        ExpectShortCountsGoThrough(run);
        if (run.Error) ExpectItsError(run, key);
        // No key file, or the whole key (an allocation refused after its save), and nothing else.
        if (run.Error && now.empty()) return;
        ASSERT_EQ(now.size(), 1u) << test::CompareFolders({}, now);
        EXPECT_EQ(now.begin()->first, "user.key");
        EXPECT_EQ(now.begin()->second.Content.size(), 32u);
        EXPECT_EQ(now.begin()->second.Mode, 0600u);
        if (!run.Error) {
          EXPECT_EQ(protector->Unprotect(blob, {}), secret);
        }
      },
      options);
  std::printf("the key's making: %s\n", summary.ToString().c_str());

  // Reading it: the secret back, or an error naming the key file; the key file never changes.
  options.Prepare = {};
  blob = protector->Protect(secret, {});
  const test::TFolderSnapshot before = test::SnapshotFolder(dir.Path());
  options.CheckSecondTry = [&] { EXPECT_EQ(back, secret); };
  summary = test::SweepFailurePoints(
      [&] { back = protector->Unprotect(blob, {}); },
      [&](const test::TSweepRun& run) {
        ExpectShortCountsGoThrough(run);
        EXPECT_EQ(test::CompareFolders(before, test::SnapshotFolder(dir.Path())), "");
        if (run.Error)
          ExpectItsError(run, key);
        else
          EXPECT_EQ(back, secret);
      },
      options);
  std::printf("the key's reading: %s\n", summary.ToString().c_str());
}
