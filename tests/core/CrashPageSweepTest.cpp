// The crash page at every failure point: its writing (the report built, the page made from its
// template and written into the temporary folder) run again and again with its 1st, 2nd, ... N-th
// system call failing (each errno class), each write cut short and each allocation refused. After
// every run: an error naming the page (or the folder it goes in, or an out-of-memory error), no
// page or the whole page (mode 0600), no temporary file, nothing opened unless the page was
// written, and a second try that writes and opens it. And a program whose resources lack the
// page's template.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Libraries/DCrashReport.h"
#include "Libraries/UCrashTools.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Resources.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

std::vector<std::string> gOpened;

class CrashPageSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    gOpened.clear();
    SetShellSpawnProc([](const std::vector<std::string>& argv) {
      gOpened.push_back(argv.size() > 1 ? argv[1] : std::string());
      return true;
    });
  }
  void TearDown() override { SetShellSpawnProc(nullptr); }
  test::TTempDir FTemp;
  test::TScopedEnv FTempEnv{"TMPDIR", FTemp.Path().c_str()};
};

TEST_F(CrashPageSweep, ThePageIsWrittenWholeOrNamed) {
  const EConvertError e(u"'x' is not a valid integer value");
  WriteCrashReportPage(e, false);  // makes the temporary folder, unarmed
  ASSERT_EQ(gOpened.size(), 1u);
  const std::string folder = gOpened[0].substr(0, gOpened[0].rfind('/'));
  const std::string pageName = gOpened[0].substr(folder.size() + 1);
  const std::string page = test::ReadFileBytes(gOpened[0]);
  const std::string head = page.substr(0, page.find("report({"));
  test::TSweepOptions options;
  options.Errnos = {ENOSPC, EIO, EACCES, EROFS, EINTR, EAGAIN};
  options.ShortCounts = true;
  options.Allocations = true;
  options.AllocationStride = 5;
  options.Prepare = [&] {
    gOpened.clear();
    std::remove((folder + "/" + pageName).c_str());
  };
  options.CheckSecondTry = [&] { EXPECT_EQ(gOpened.size(), 1u); };
  const test::TSweepSummary summary = test::SweepFailurePoints(
      [&] { WriteCrashReportPage(e, false); },
      [&](const test::TSweepRun& run) {
        if (run.Kind == test::TFaultKind::ShortCount) {
          EXPECT_FALSE(run.Error) << run.ErrorText();
        }
        if (run.Error && !(run.Kind == test::TFaultKind::Allocation && run.OutOfMemory())) {
          // The page's own error, or the temporary folder's when that could not be checked.
          if (!run.ErrorAs<EFCreateError>()) test::ExpectErrorNaming<EOSError>(run, folder);
          EXPECT_NE(run.ErrorText().find(folder), std::string::npos) << run.ErrorText();
        }
        // Nothing but a whole page (a page of another second is named for it).
        for (const auto& [name, entry] : test::SnapshotFolder(folder)) {
          EXPECT_TRUE(name.starts_with("report-") && name.ends_with(".html")) << "left behind: " << name;
          EXPECT_EQ(entry.Mode, 0600u) << name;
          EXPECT_TRUE(entry.Content.starts_with(head) && entry.Content.ends_with("</html>")) << name << " is not whole";
        }
        if (run.Error) {
          EXPECT_TRUE(gOpened.empty()) << "opened a page that was not written";
        } else {
          EXPECT_EQ(gOpened.size(), 1u);
        }
        gOpened.clear();  // for the second try
      },
      options);
  std::printf("crash page: %s\n", summary.ToString().c_str());
}

// A program built without the page's template: the page cannot be made, and says why.
TEST_F(CrashPageSweep, APageWithoutItsTemplateIsRefused) {
  size_t count = 0;
  const TResourceItem* page = CrashReportPageResources(count);
  UnRegisterResources(page);
  const String message = [&] {
    try {
      BuildCrashReportPage(EConvertError(u"x"));
    } catch (const Exception& e) {
      return e.Message;
    }
    return String(u"(built)");
  }();
  RegisterResources(page, count);
  EXPECT_EQ(message, u"TDMCrashReport : the crash report page is not among the program's resources");
  EXPECT_NO_THROW(BuildCrashReportPage(EConvertError(u"x")));
}

}  // namespace
}  // namespace vt
