// The error log's configuration, its typed logging routines and the start and stop lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "Libraries/UCrashLogging.h"
#include "Libraries/UCrashTools.h"
#include "Libraries/UFileUtils.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

// Sets up the error log, calls its logging routines and compares what reaches a log sink with the
// lines expected. Whatever is logged during a test arrives in one sink, which turns it into UTF-8
// triples in a shared vector; a test drains that vector and compares it whole, so an extra line
// fails as surely as a missing one. The log's path and rotation size belong to the process, so the
// fixture saves them before each test and sets them again afterwards.
struct TLine {
  std::string Class, Summary, Details;
  bool operator==(const TLine&) const = default;
};
std::vector<TLine> gLines;
// The sink stays registered after a test, so this flag is what keeps lines logged between tests
// out of the vector.
bool gCapturing = false;

void CaptureSink(const String& c, const String& s, const String& d, const std::vector<RawByteString>&) {
  if (gCapturing) gLines.push_back({ToUTF8(c), ToUTF8(s), ToUTF8(d)});
}

// Lets a failed comparison print readable lines; it must stay in the namespace of TLine for
// googletest to find it.
std::ostream& operator<<(std::ostream& out, const TLine& line) {
  return out << line.Class << " | " << line.Summary << " | " << line.Details;
}

// Captures the lines logged while it lives and keeps the process's log settings.
class CrashTools : public ::testing::Test {
 protected:
  void SetUp() override {
    FSavedPath = GetCrashLogFile();
    FSavedRotate = GetCrashLogRotateSizeMB();
    AddCrashLogSink(&CaptureSink);
    gLines.clear();
    gCapturing = true;
  }
  // Capturing ends before the settings go back, so nothing logged by that step is collected.
  void TearDown() override {
    gCapturing = false;
    SetCrashLogFile(FSavedPath, FSavedRotate);
  }
  // Swapping leaves the shared vector empty, so each call returns just the lines logged since the
  // last one and a loop can check case by case.
  std::vector<TLine> TakeLines() {
    std::vector<TLine> lines;
    lines.swap(gLines);
    return lines;
  }

 private:
  String FSavedPath;
  int FSavedRotate = 0;
};

// Which folder, name and size the configuration takes, which warning it leaves, and that the
// registry is asked for the folder only when the settings file names none.
TEST_F(CrashTools, ConfiguresTheLogFile) {
  test::TTempDir iniDir, regDir;
  const String temp = GetTempDirectory();
  const std::string notAFolder = iniDir.File("file");
  test::WriteFileBytes(notAFolder, "");
  const std::string missing = iniDir.File("missing");
  const std::string iniWarning = ToUTF8(kIncorrectErrorLogPathIni);
  const std::string regWarning = ToUTF8(kIncorrectErrorLogPathRegistry);
  // The strings up to regRotate are what the two fake sources answer; file, size and warning are
  // the expected outcome, and an empty warning means that no line at all may be logged.
  struct Case {
    const char* what;
    std::string path, name, rotate, regPath, regRotate;
    String file;
    int size;
    std::string warning;
    bool registryAskedForPath;
  };
  // A size in the settings beats the registry's: "3" against "7" gives 3, and even "abc" gives the
  // default 512 rather than 7. Numbers below 1 become 1, as 0 and -3 show. A settings folder that
  // is unusable leads straight to the temporary folder, although the registry holds a good one.
  const Case cases[] = {
      {"settings folder", iniDir.Path() + "/", "", "", regDir.Path(), "", UTF8Decode(iniDir.Path()) + u"/error.log", 512, "", false},
      {"delimiter appended, name trimmed", iniDir.Path(), "  app.log ", "3", "", "7",
       UTF8Decode(iniDir.Path()) + u"/app.log", 3, "", false},
      {"missing settings folder: temp, registry not asked", missing, "", "", regDir.Path(), "", temp + u"error.log", 512,
       iniWarning, false},
      {"a file as folder", notAFolder, "", "", "", "", temp + u"error.log", 512, iniWarning, false},
      {"registry folder and size", "", "", "", regDir.Path(), "7", UTF8Decode(regDir.Path()) + u"/error.log", 7, "", true},
      {"missing registry folder", "", "", "", missing, "", temp + u"error.log", 512, regWarning, true},
      {"no folder anywhere", "", "", "", "", "", temp + u"error.log", 512, "", true},
      {"size 0", "", "", "0", "", "", temp + u"error.log", 1, "", true},
      {"size -3", "", "", "-3", "", "", temp + u"error.log", 1, "", true},
      {"size not a number", "", "", "abc", "", "7", temp + u"error.log", 512, "", true},
  };
  for (const auto& c : cases) {
    bool askedForPath = false;
    // The first callback stands in for the settings file, the second for the registry. An empty
    // answer means the value is not set.
    ConfigureCrashLogFrom({[&](const String& key) -> String {
                             if (key == u"Path") return UTF8Decode(c.path);
                             if (key == u"Name") return UTF8Decode(c.name);
                             if (key == u"RotateSizeMB") return UTF8Decode(c.rotate);
                             return String();
                           },
                           [&](const String& valueName) -> String {
                             if (valueName == u"ErrorLogPath") {
                               // Records the question itself, because an empty registry answer
                               // gives the same log file as never asking.
                               askedForPath = true;
                               return UTF8Decode(c.regPath);
                             }
                             if (valueName == u"ErrorLogRotateSizeMB") return UTF8Decode(c.regRotate);
                             return String();
                           }});
    EXPECT_EQ(GetCrashLogFile(), c.file) << c.what;
    EXPECT_EQ(GetCrashLogRotateSizeMB(), c.size) << c.what;
    EXPECT_EQ(askedForPath, c.registryAskedForPath) << c.what;
    const std::vector<TLine> expected =
        c.warning.empty() ? std::vector<TLine>{} : std::vector<TLine>{{"MSG", c.warning, ""}};
    EXPECT_EQ(TakeLines(), expected) << c.what;
  }
  // The warning reaches the file just configured.
  EXPECT_NE(test::ReadFileBytes(ToUTF8(temp) + "error.log").find(" - MSG - " + regWarning + "\r\n"), std::string::npos);
}

// Time moves only when a test adds to it, so a reload can be forced without waiting.
uint64_t gTick = 0;
uint64_t FakeTick() { return gTick; }

// The configuration reads the program's settings file.
TEST_F(CrashTools, ReadsTheSettingsFile) {
  test::TTempDir folder;
  WriteSetting(u"Error.log", u"Path", UTF8Decode(folder.Path()));
  WriteSetting(u"Error.log", u"Name", u"settings.log");
  SetSettingsTickSource(FakeTick);
  gTick += 1000000;  // the next read reloads the file
  ConfigureCrashLog();
  EXPECT_EQ(GetCrashLogFile(), UTF8Decode(folder.Path()) + u"/settings.log");
  EXPECT_EQ(TakeLines(), std::vector<TLine>{});

  // The folder is local to this test, so the settings must not go on naming it.
  WriteSetting(u"Error.log", u"Path", u"");
  WriteSetting(u"Error.log", u"Name", u"");
  gTick += 1000000;
  SetSettingsTickSource(nullptr);
}

TEST_F(CrashTools, LogsTypedLines) {
  LogMessage(u"text", u"source");
  LogText(u"only a text");
  LogMessageFmt(u"%s has %d rows", {u"LOG", 42});
  // A format that does not fit its arguments does not throw: the raw format becomes the summary
  // and the reason goes into the details.
  LogMessageFmt(u"%d rows", {u"not a number"});
  EConvertError e(u"bad value");
  LogException(e);
  // The extra text follows the exception's message in the details, after a CR LF.
  LogException(e, u"within TP2PConnectionThread P2P#1");
  EXPECT_EQ(TakeLines(), (std::vector<TLine>{
                             {"MSG", "text", "source"},
                             {"MSG", "only a text", ""},
                             {"MSG", "LOG has 42 rows", ""},
                             {"MSG", "%d rows", "Format '%d rows' invalid or incompatible with argument"},
                             {"EXC", "EConvertError", "bad value"},
                             {"EXC", "EConvertError", "bad value\r\nwithin TP2PConnectionThread P2P#1"},
                         }));
}

// The start and stop lines, and the switch file beside the executable that silences them.
TEST_F(CrashTools, WritesStartAndStopLinesUnlessSwitchedOff) {
  const String exe = GetExecutableFileName();
  LogApplicationStartup();
  LogApplicationShutdown();
  EXPECT_EQ(TakeLines(), (std::vector<TLine>{
                             {"APP", "Application Startup", ToUTF8(exe + u" v" + GetProgramVersion())},
                             {"APP", "Application Shutdown", ToUTF8(exe) + "\r\n"},
                         }));

  // The name is the executable's full path plus a suffix; an empty file is enough, since its
  // presence is what counts.
  const std::string switchFile = ToUTF8(exe) + ".skipstartstoplog";
  test::WriteFileBytes(switchFile, "");
  EXPECT_TRUE(SkipStartStopLog());
  LogApplicationStartup();
  LogApplicationShutdown();
  std::filesystem::remove(switchFile);
  EXPECT_EQ(TakeLines(), std::vector<TLine>{});
  // With the file gone the answer changes back at once, so it is not remembered from the earlier
  // call.
  EXPECT_FALSE(SkipStartStopLog());
}

}  // namespace
}  // namespace vt
