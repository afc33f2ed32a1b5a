// The exception hook: what each crash mode does with an exception (with the error log, the error
// box, the shell and the process end caught), the crash page's bytes, and the exception counter.
// The whole road in a real process (a throw in a Qt event handler, one on a worker thread) is
// tests/xcheck/crash_page.py.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Libraries/UCrashLogging.h"
#include "Libraries/UCrashTools.h"
#include "Libraries/UFileUtils.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

struct TLine {
  std::string Class, Summary, Details;
};
std::vector<TLine> gLines;
bool gCapturing = false;
void CapturingSink(const String& c, const String& s, const String& d, const std::vector<RawByteString>&) {
  if (gCapturing) gLines.push_back({ToUTF8(c), ToUTF8(s), ToUTF8(d)});
}

std::vector<std::string> gBoxes;
void CapturingBox(const String& text) { gBoxes.push_back(ToUTF8(text)); }

struct TProcessEnded {
  int Code;
};
void ThrowingProcessEnd(int code) { throw TProcessEnded{code}; }

std::vector<std::string> ReportPagesIn(const std::string& dir) {
  std::vector<std::string> pages;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("report-", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".html") pages.push_back(name);
    }
    ::closedir(d);
  }
  return pages;
}

class CrashHook : public ::testing::Test {
 protected:
  void SetUp() override {
    AddCrashLogSink(&CapturingSink);
    gLines.clear();
    gBoxes.clear();
    gCapturing = true;
    SetErrorBoxProc(&CapturingBox);
    SetProcessEndProc(&ThrowingProcessEnd);
    SetShellSpawnProc([this](const std::vector<std::string>& argv) {
      Opened.push_back(argv.size() > 1 ? argv[1] : std::string());
      return true;
    });
    for (const std::string& page : ReportPagesIn(TempDir())) std::remove((TempDir() + page).c_str());
  }
  void TearDown() override {
    gCapturing = false;
    SetErrorBoxProc(nullptr);
    SetProcessEndProc(nullptr);
    SetShellSpawnProc(nullptr);
    SetCrashMode(0);
    SetCrashReportService(String(), String());
  }
  static std::string TempDir() { return ToUTF8(GetTempDirectory()); }

  std::vector<std::string> Opened;
};

// Each mode's trace: lines, boxes, pages and the end of the process.
TEST_F(CrashHook, ActsByCrashMode) {
  const EConvertError e(u"'x' is not a valid integer value");
  struct TCase {
    uint8_t Mode;
    std::vector<std::string> Classes;  // of the lines written
    size_t Boxes;
    bool Ends;
  } cases[] = {
      {0, {"EXC"}, 0, true}, {1, {"ERR"}, 1, false}, {2, {"MSG"}, 0, false},
      {3, {}, 0, false},     {4, {"EXC"}, 0, false}, {9, {}, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Mode));
    gLines.clear();
    gBoxes.clear();
    Opened.clear();
    SetCrashMode(c.Mode);
    int endCode = -1;
    try {
      HandleApplicationException(e);
    } catch (const TProcessEnded& ended) {
      endCode = ended.Code;
    }
    std::vector<std::string> classes;
    for (const TLine& l : gLines) classes.push_back(l.Class);
    EXPECT_EQ(classes, c.Classes);
    EXPECT_EQ(gBoxes.size(), c.Boxes);
    EXPECT_EQ(endCode, c.Ends ? 1 : -1);
    EXPECT_EQ(Opened.size(), c.Ends ? 1u : 0u);
    EXPECT_EQ(ReportPagesIn(TempDir()).size(), c.Ends ? 1u : 0u);
    for (const std::string& page : ReportPagesIn(TempDir())) std::remove((TempDir() + page).c_str());
  }
  SetCrashMode(1);
  gLines.clear();
  gBoxes.clear();
  HandleApplicationException(e);
  ASSERT_EQ(gLines.size(), 1u);
  EXPECT_EQ(gLines[0].Summary, "EConvertError");
  EXPECT_EQ(gLines[0].Details, "'x' is not a valid integer value");
  ASSERT_EQ(gBoxes.size(), 1u);
  EXPECT_EQ(gBoxes[0], "Erreur D\u00e9tect\u00e9e :\r\nEConvertError\r\n'x' is not a valid integer value");
  SetCrashMode(2);
  gLines.clear();
  HandleApplicationException(e);
  ASSERT_EQ(gLines.size(), 1u);
  EXPECT_EQ(gLines[0].Summary, "EConvertError");
  EXPECT_EQ(gLines[0].Details, "'x' is not a valid integer value");
  // Mode 4 silences LogAndShowError's box too.
  SetCrashMode(4);
  gBoxes.clear();
  LogAndShowError(u"EFoo", u"bar");
  EXPECT_TRUE(gBoxes.empty());
}

// Exceptions that are not the system's are named by their C++ type.
TEST_F(CrashHook, NamesForeignExceptionsByTheirType) {
  SetCrashMode(4);
  HandleApplicationException(std::make_exception_ptr(std::runtime_error("disk on fire")));
  HandleApplicationException(std::make_exception_ptr(42));
  ASSERT_EQ(gLines.size(), 2u);
  EXPECT_EQ(gLines[0].Summary, "std::runtime_error");
  EXPECT_EQ(gLines[0].Details, "disk on fire");
  EXPECT_EQ(gLines[1].Summary, "int");
  EXPECT_EQ(gLines[1].Details, "unknown exception");
}

// The page: the report with "Exception" first and last, inert in its script element; the service
// settings as JSON strings; the file name's pattern; and the page written 0600 and opened.
TEST_F(CrashHook, WritesThePage) {
  SetCrashReportService(u"http://127.0.0.1:1/?REPORT?\"</script>", u"support@example.org");
  const EConvertError e(U("bad </script><b>x</b> \u2028 ?REPORT?"));
  const std::string page = BuildCrashReportPage(e);
  const size_t call = page.rfind("report({");
  ASSERT_NE(call, std::string::npos);
  const std::string script = page.substr(call, page.find("</script>", call) - call);
  EXPECT_EQ(script.find('<'), std::string::npos) << script;
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
  size_t exceptions = 0;
  for (size_t at = script.find("\"Exception\":"); at != std::string::npos; at = script.find("\"Exception\":", at + 1)) ++exceptions;
  EXPECT_EQ(exceptions, 2u);
  EXPECT_NE(script.find(", \"http://127.0.0.1:1/?REPORT?\\\"\\u003c/script>\", \"support@example.org\");"), std::string::npos)
      << script.substr(script.size() - 200);
  EXPECT_NE(page.find("<title>Crash report</title>\r\n"), std::string::npos);

  EXPECT_EQ(ToUTF8(CrashReportPageFileName(EncodeDate(2026, 2, 3) + EncodeTime(4, 5, 6, 789))),
            TempDir() + "report-20260203-040506.html");
  WriteCrashReportPage(e, false);
  const std::vector<std::string> pages = ReportPagesIn(TempDir());
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(Opened.size(), 1u);
  EXPECT_EQ(Opened[0], TempDir() + pages[0]);
  struct stat st {};
  ASSERT_EQ(::stat(Opened[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::ReadFileBytes(Opened[0]).substr(0, call), page.substr(0, call));
}

// A page that cannot be written in mode 0: its error is logged and the process still ends with 1.
TEST_F(CrashHook, EndsTheProcessWhenThePageFails) {
  const std::string name = ToUTF8(CrashReportPageFileName(Now()));
  // A symbolic link where the page goes is never followed.
  ASSERT_EQ(::symlink("/nonexistent-target", name.c_str()), 0);
  int endCode = -1;
  try {
    HandleApplicationException(EConvertError(u"first"));
  } catch (const TProcessEnded& ended) {
    endCode = ended.Code;
  }
  std::remove(name.c_str());
  // The page may have been named one second later than the link: then it was written.
  if (!Opened.empty()) GTEST_SKIP() << "the clock moved to the next second";
  EXPECT_EQ(endCode, 1);
  ASSERT_EQ(gLines.size(), 2u);
  EXPECT_EQ(gLines[0].Summary, "EConvertError");
  EXPECT_EQ(gLines[1].Summary, "EFCreateError");
}

TEST(ExceptionCounter, CountsThrowsWhileInstalled) {
  RemoveExceptionCounter();
  EXPECT_FALSE(ExceptionCounterInstalled());
  auto throwSome = [](int n) {
    for (int i = 0; i < n; ++i) try {
        throw EAbort(u"x");
      } catch (const EAbort&) {
      }
  };
  InstallExceptionCounter();
  EXPECT_EQ(ExceptionCount(), 0u);
  throwSome(3);
  try {
    throw std::runtime_error("std too");
  } catch (const std::exception&) {
  }
  EXPECT_EQ(ExceptionCount(), 4u);
  InstallExceptionCounter();  // already installed: one handler, the count goes on
  throwSome(1);
  EXPECT_EQ(ExceptionCount(), 5u);
  RemoveExceptionCounter();
  throwSome(2);
  EXPECT_EQ(ExceptionCount(), 5u);
  InstallExceptionCounter();
}

}  // namespace
}  // namespace vt
