// The SQL trace switch file, the trace lines (read back with python3's csv module), a failing
// trace that goes off without failing the statement, the timing profile's fallbacks and failed
// writes, and the deciphering of parameter values.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "Libraries/UBase64.h"
#include "Libraries/UFileUtils.h"
#include "XKR/XKR.h"
#include "crypto/RC5.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"
#include "xkr/RowsMiddleware.h"

namespace vt::test {
namespace {

// The decipher tests encipher their samples with this key and hand its base64 text to the
// configuration, so both sides must keep using the same bytes.
const RawByteString kKey = RandomBytes(64, 7);

// Answers only the XKR/ParamKey lookup and gives every other setting as empty, so no key file is
// named. The text is captured by copy because the callback is still needed after this function has
// returned.
void ConfigureKey(const String& keyText) {
  ConfigureXKRSettings([keyText](const String& section, const String& key) {
    return section == u"XKR" && key == u"ParamKey" ? keyText : String();
  });
}

// Sets the access and modification times back by whole days of 86400 seconds, so 3 days is 259200
// seconds. The assertion ends only this helper, not the test that calls it.
void AgeFile(const std::string& path, int days) {
  utimbuf times{};
  times.actime = times.modtime = std::time(nullptr) - days * 86400;
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Gives each test its own folder and an executable path inside it. No program is made at that
// path: the tests only put the switch file, FExe + ".xkrtrace", beside it.
class SQLTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRowsMiddleware();
    ResetRowsControl();
    FExe = FDir.File("analyzer");
  }
  void TearDown() override {
    // A name with no switch file beside it turns the trace off, so the setting of one test does
    // not reach the next.
    SetupSQLTrace(FDir.FileW("no-such-program"));
    SweepUnusedFamilies();
  }

  TTempDir FDir;
  std::string FExe;
};

// Each case writes the switch file, gives it an age and sets the trace up again. The switch older
// than two days leaves the trace inactive, yet the log file name is still the one in the temporary
// folder.
TEST_F(SQLTrace, TheSwitchFileDecidesWhetherAndWhereToTrace) {
  const String tempLog = GetTempDirectory() + u"analyzer.xkrtracelog";
  const std::string named = FDir.File("named.csv");
  struct Case {
    const char* name;
    bool present;
    std::string text;
    int ageDays;
    bool active;
    String logFile;
  } cases[] = {
      {"no switch file", false, "", 0, false, u""},
      {"empty switch file", true, "", 0, true, tempLog},
      {"switch naming a file, with a line break", true, named + "\r\n", 0, true, UTF8Decode(named)},
      {"switch older than two days", true, "", 3, false, tempLog},
      {"switch a day old", true, named, 1, true, UTF8Decode(named)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one switch file path, so the file of the previous case has to go first.
    std::remove((FExe + ".xkrtrace").c_str());
    if (c.present) {
      WriteFileBytes(FExe + ".xkrtrace", c.text);
      // An age of 0 keeps the time at which the file was just written.
      if (c.ageDays) AgeFile(FExe + ".xkrtrace", c.ageDays);
    }
    SetupSQLTrace(UTF8Decode(FExe));
    EXPECT_EQ(SQLTraceActive(), c.active);
    EXPECT_EQ(UTF8Encode(SQLTraceLogFileName()), UTF8Encode(c.logFile));
  }
}

// One Open with its Close and one ExecSQL must give four lines marked S, F, S, F. The SQL holds
// quotes, a comma and a line break, so the lines can be read back only if the quoting is right.
TEST_F(SQLTrace, LinesAreCSVWithOneStartAndOneFinishPerStatement) {
  const std::string log = FDir.File("trace.csv");
  WriteFileBytes(FExe + ".xkrtrace", log);
  SetupSQLTrace(UTF8Decode(FExe));
  ASSERT_TRUE(SQLTraceActive());
  {
    // The block ends the query and the connexion before the log is read.
    TXKRConnexion connexion(nullptr);
    connexion.SetMiddleware(u"Rows");
    connexion.Params()->Add(u"LOCATION=/data/a b.sql3");
    connexion.Open();
    TXKRQuery q(nullptr);
    q.SetName(u"Filter");
    // Each character of the line break becomes a space in the trace, so the script expects two
    // spaces before "from", and two more at the end of the text.
    q.SetSQLText(u"select \"ID\", NAME\r\nfrom LOG");
    q.SetConnexion(&connexion);
    q.Lock();
    q.Open();
    q.Close();
    q.ExecSQL();
    q.UnLock();
  }
  // Opening with newline='' keeps Python from translating line ends before the csv module sees
  // them. The date has 23 characters with a colon at position 19, which leaves three digits' room
  // after the seconds. The raw count of four CR LF pairs shows that none from the SQL got into the
  // file.
  const std::string script = R"(
import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))
assert len(rows) == 4, rows
sql = 'select "ID", NAME  from LOG  '
for row, kind in zip(rows, 'SFSF'):
    assert len(row) == 9, row
    date, label, name, alias, middleware, location, text, params, mark = row
    assert len(date) == 23 and date[4] == '-' and date[10] == ' ' and date[19] == ':', date
    assert (label, name, alias, middleware, location) == ('', 'Filter', '', 'Rows', '/data/a b.sql3'), row
    assert text == sql, repr(text)
    assert params == '' and mark == kind, row
raw = open(sys.argv[1], 'rb').read()
assert raw.count(b'\r\n') == 4 and raw.endswith(b'\r\n')
)";
  WriteFileBytes(FDir.File("check.py"), script);
  // A failed assert makes python3 exit with a code other than 0; the trace itself is then printed
  // with the failure.
  EXPECT_EQ(std::system(("python3 " + FDir.File("check.py") + " " + log).c_str()), 0) << ReadFileBytes(log);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be reading and writing for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SQLTrace, AFailingTraceGoesOffWithOneLineAndTheStatementStands) {
  WriteFileBytes(FExe + ".xkrtrace", FDir.File("missing-folder/trace.csv"));
  SetupSQLTrace(UTF8Decode(FExe));
  // The missing folder is not noticed at setup: the trace counts as active until a line has to be
  // written.
  ASSERT_TRUE(SQLTraceActive());
  TXKRConnexion connexion(nullptr);
  connexion.SetMiddleware(u"Rows");
  connexion.Open();
  TXKRQuery q(nullptr);
  q.SetConnexion(&connexion);
  TLogCapture log;
  // The first statement meets the failing trace and the second runs after it went off. Both must
  // reach the driver, and the second must add no further log line.
  q.LockExecSQL(u"delete from LOG");
  q.LockExecSQL(u"delete from LOG");
  EXPECT_EQ(RowsControl().Executes, 2);
  EXPECT_FALSE(SQLTraceActive());
  int offLines = 0;
  for (const String& line : log.Lines()) offLines += line.find(u"SQL trace switched off") != String::npos;
  EXPECT_EQ(offLines, 1);
}

// WriteTraceLine is called directly here, so its exception reaches the test instead of switching
// the trace off as it does during a statement.
TEST_F(SQLTrace, ATraceFileIsNeverWrittenThroughALink) {
  const std::string target = FDir.File("victim"), link = FDir.File("trace.csv");
  WriteFileBytes(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_THROW(WriteTraceLine(u"Q", u"", u"Rows", u"", u"select 1", u"", true), Exception)
      << "through the switch file's name";
  WriteFileBytes(FExe + ".xkrtrace", link);
  SetupSQLTrace(UTF8Decode(FExe));
  EXPECT_THROW(WriteTraceLine(u"Q", u"", u"Rows", u"", u"select 1", u"", true), Exception);
  // The exceptions alone would not show that nothing was written first, so the link's target is
  // compared too.
  EXPECT_EQ(ReadFileBytes(target), "keep");
}

// ---- the timing profile

// The places the profile may go that the file system refuses to open (EACCES): the program's own
// "<executable>.ts", the temporary folder's "<executable file name>.ts", and the temporary file
// made as the last resort (its exclusive making passes, every open of it after is refused).
struct TRefusedProfilePlaces {
  std::string ProgramFile, TemporaryName, LastResortPrefix;
};
// The system call hook is a plain function and can carry no state, so the test passes its choice
// through this global. An empty member refuses nothing.
TRefusedProfilePlaces gRefusedProfilePlaces;

int RefusingProfileOpen(const char* path, int flags, mode_t mode) {
  const std::string_view p(path);
  const TRefusedProfilePlaces& r = gRefusedProfilePlaces;
  // Every path starts with an empty prefix, so without the emptiness check ordinary opens would be
  // refused as well. An open with O_EXCL passes, which lets the temporary file come into being
  // before its next open fails.
  const bool lastResort = !r.LastResortPrefix.empty() && p.starts_with(r.LastResortPrefix) && (flags & O_EXCL) == 0;
  if (p == r.ProgramFile || p == r.TemporaryName || lastResort) {
    errno = EACCES;
    return -1;
  }
  return DefaultSysCall<scOpen>()(path, flags, mode);
}

// The write that fails with ENOSPC, counted from 1; 0: none.
int gFailedProfileWrite = 0;
ssize_t FailingProfileWrite(int fd, const void* data, size_t count) {
  // With 2, the first write lowers the count to 1 and passes, and the second lowers it to 0 and
  // fails. The count then stays at 0, so later writes pass without a reset.
  if (gFailedProfileWrite > 0 && --gFailedProfileWrite == 0) {
    errno = ENOSPC;
    return -1;
  }
  return DefaultSysCall<scWrite>()(fd, data, count);
}

// A query opened and closed under the timing profile; the profile is closed after each case (as
// at the program's end), so that the next one makes its file again.
class TimingProfile : public SQLTrace {
 protected:
  void SetUp() override {
    SQLTrace::SetUp();
    // Both hooks pass calls on to the default ones until a test sets the globals they read.
    SetSysCall<scOpen>(&RefusingProfileOpen);
    SetSysCall<scWrite>(&FailingProfileWrite);
    SetTimingProfileEnabled(true);
    FConnexion.SetMiddleware(u"Rows");
    FConnexion.Open();
    FQuery.SetName(u"Filter");
    FQuery.SetSQLText(u"select ID from LOG");
    FQuery.SetConnexion(&FConnexion);
  }
  void TearDown() override {
    // The connexion is a member and outlives this method, so it is closed here, before the base
    // class sweeps the families no longer in use.
    FConnexion.Close();
    SetTimingProfileEnabled(false);
    SetSysCall<scOpen>(nullptr);
    SetSysCall<scWrite>(nullptr);
    gRefusedProfilePlaces = {};
    gFailedProfileWrite = 0;
    // The tests already call FiniXKR after each case, so it can run here a second time; InitXKR
    // follows so that later tests find the library ready.
    FiniXKR();
    InitXKR();
    SQLTrace::TearDown();
  }
  // The same query is used again after a failure, so the lock is released on the error path too
  // before the exception goes on to the test.
  void OpenAndClose() {
    FQuery.Lock();
    try {
      FQuery.Open();
      FQuery.Close();
    } catch (...) {
      FQuery.UnLock();
      throw;
    }
    EXPECT_FALSE(FQuery.Active());
    FQuery.UnLock();
  }
  TXKRConnexion FConnexion{nullptr};
  TXKRQuery FQuery{nullptr};
};

// The profile goes to the first place that opens, in the order of the fallbacks; the third failure
// reaches the query's caller naming the file, and leaves neither a temporary file nor a timing
// started: the query's next open, once the place opens, writes both its lines after the frequency
// line.
TEST_F(TimingProfile, FallsBackTwiceThenNamesTheFileItCannotMake) {
  // The program's own place is refused in every case; the cases differ in how many of the later
  // places are refused with it.
  const String program = GetExecutableFileName();
  const std::string name = ToUTF8(ExtractFileName(program));
  struct Case {
    const char* what;
    bool temporaryNameRefused, lastResortRefused;
    const char* madeAs;  // the profile's file in the temporary folder: its name, or the start of it
  } cases[] = {
      {"the program's folder refuses it", false, false, ".ts"},
      {"the temporary folder's name too", true, false, "_ts"},
      {"the last resort too", true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir tmp;
    // TMPDIR gives each case an empty temporary folder, so whatever is found there was made by the
    // profile. It must be set before GetTempDirectory is asked.
    TScopedEnv tmpdir("TMPDIR", tmp.Path().c_str());
    const std::string folder = ToUTF8(GetTempDirectory());
    gRefusedProfilePlaces = {ToUTF8(program) + ".ts", c.temporaryNameRefused ? folder + name + ".ts" : "",
                             c.lastResortRefused ? folder + name + "_ts" : ""};
    if (c.madeAs) {
      OpenAndClose();
    } else {
      try {
        OpenAndClose();
        ADD_FAILURE() << "no error";
      } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode, EACCES);
        EXPECT_NE(e.Message.find(UTF8Decode(folder + name + "_ts")), String::npos) << ToUTF8(e.Message);
      }
      // The exclusive open did make the last resort's file before the second open was refused, so
      // an empty folder shows that it was removed again.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0) << "a temporary file left";
      // The other two places stay refused, so the second try must end at the last resort, which is
      // why a "_ts" name is expected below.
      gRefusedProfilePlaces.LastResortPrefix.clear();
      OpenAndClose();
    }
    std::string made;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) made = entry.path().filename().string();
    EXPECT_TRUE(made.starts_with(name + (c.madeAs ? c.madeAs : "_ts"))) << made;
    const std::string profile = ReadFileBytes(folder + made);
    // The start line carries the query's name and the finish line refers to it by index 0, also
    // when an earlier attempt failed.
    EXPECT_TRUE(profile.starts_with("1000000000\r\nS,\"Filter\",")) << profile;
    EXPECT_NE(profile.find("\r\nF,0,"), std::string::npos) << profile;
    FiniXKR();  // closes the profile
  }
}

// A write the disk refuses (the frequency line, a query's line) reaches the query's caller with
// the profile's name and the system's reason; the query is closed, and its next open is timed.
TEST_F(TimingProfile, AFailedWriteNamesTheProfile) {
  const String program = GetExecutableFileName();
  // Write 1 is the frequency line and write 2 the query's start line. Only the program's own place
  // is refused, so the profile has the plain ".ts" name in the temporary folder.
  for (const int failAt : {1, 2}) {
    SCOPED_TRACE(failAt == 1 ? "the frequency line" : "the start line");
    TTempDir tmp;
    TScopedEnv tmpdir("TMPDIR", tmp.Path().c_str());
    const std::string profile = ToUTF8(GetTempDirectory() + ExtractFileName(program)) + ".ts";
    gRefusedProfilePlaces = {ToUTF8(program) + ".ts", "", ""};
    gFailedProfileWrite = failAt;
    try {
      OpenAndClose();
      ADD_FAILURE() << "no error";
    } catch (const EOSError& e) {
      EXPECT_EQ(e.ErrorCode, ENOSPC);
      EXPECT_NE(e.Message.find(UTF8Decode(profile)), String::npos) << ToUTF8(e.Message);
      EXPECT_NE(e.Message.find(SysErrorMessage(ENOSPC)), String::npos) << ToUTF8(e.Message);
    }
    // The planned failure is used up, so this run writes normally. After a failed frequency line,
    // that line must still come first in the file.
    OpenAndClose();
    const std::string text = ReadFileBytes(profile);
    EXPECT_TRUE(text.starts_with("1000000000\r\n")) << text;
    EXPECT_NE(text.find("\r\nS,\"Filter\","), std::string::npos) << "the name is written before its index: " << text;
    EXPECT_NE(text.find("\r\nF,0,"), std::string::npos) << text;
    FiniXKR();
  }
}

// ---- enciphered parameter values

TEST(DecipherParamValue, EachPrefixDeciphersWithTheConfiguredKey) {
  ConfigureKey(UTF8Decode(Base64Encode(kKey)));
  // Makes the samples with the same key and CBC mode that the deciphering is expected to use.
  auto rc5 = [](const RawByteString& clear) { return RC5EncryptString(clear, kKey, rc5CBC); };
  const RawByteString utf8 = "p\xC3\xA2ss w\xC3\xB6rd";  // "pâss wörd"
  const RawByteString ansi = "caf\xE9 cr\xE8me";         // "café crème" in Windows-1252
  // "plain!!" shows that the marks count only at the start of a value. The 12 bytes left by substr
  // are one and a half blocks of 8, which gives an empty result, while "12345678" fills exactly
  // one block and must come back whole.
  struct Case {
    const char* name;
    String value;
    String expected;
  } cases[] = {
      {"no prefix", u"plain!!", u"plain!!"},
      {"prefix alone", u"!!", u""},
      {"base64, UTF-8", u"!!" + UTF8Decode(Base64Encode(rc5(utf8))), u"p\u00e2ss w\u00f6rd"},
      {"base64, ANSI", u"!64}@" + UTF8Decode(Base64Encode(rc5(ansi))), u"caf\u00e9 cr\u00e8me"},
      {"raw bytes, ANSI", u"!}@" + AnsiToString(rc5(ansi)), u"caf\u00e9 cr\u00e8me"},
      {"length not a multiple of 8", u"!!" + UTF8Decode(Base64Encode(rc5(utf8).substr(0, 12))), u""},
      {"bad base64", u"!!***", u""},
      {"a whole block of text", u"!!" + UTF8Decode(Base64Encode(rc5("12345678"))), u"12345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UTF8Encode(DecipherParamValue(c.value)), UTF8Encode(c.expected));
  }
}

// Neither case yields a usable key: one has none, the other has 16 bytes where kKey has 64. The
// key file that is also named does not exist, so it cannot help.
TEST(DecipherParamValue, WithoutAKeyValuesAreEmptyAndOneErrorIsLogged) {
  struct Case {
    const char* name;
    String keyText;
  } cases[] = {{"no key", u""}, {"key of the wrong size", UTF8Decode(Base64Encode(RawByteString(16, 'k')))}};
  const String value = u"!!" + UTF8Decode(Base64Encode(RC5EncryptString("secret", kKey, rc5CBC)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigureXKRSettings([&](const String& section, const String& key) {
      if (section == u"XKR" && key == u"ParamKey") return c.keyText;
      if (section == u"XKR" && key == u"ParamKeyFile") return String(u"/nonexistent/XKRParamKey");
      return String();
    });
    TLogCapture log;
    EXPECT_EQ(DecipherParamValue(value), u"");
    // The second call must stay silent, since one error is expected for each configuration. The
    // next case configures anew and has to report its own error.
    EXPECT_EQ(DecipherParamValue(value), u"");
    EXPECT_EQ(DecipherParamValue(u"clear"), u"clear");
    int errors = 0;
    for (const String& line : log.Lines()) errors += line.starts_with(u"ERR ");
    EXPECT_EQ(errors, 1);
  }
  // Puts the working key back and replaces the callback, which refers to locals of this test.
  ConfigureKey(UTF8Decode(Base64Encode(kKey)));
}

TEST(DecipherParamValue, TheKeyFileMustBePrivate) {
  TTempDir dir;
  const std::string keyFile = dir.File("key.b64");
  // The line break after the base64 text must not spoil the key, as the first check below
  // deciphers with it.
  WriteFileBytes(keyFile, Base64Encode(kKey) + "\n");
  const String value = u"!!" + UTF8Decode(Base64Encode(RC5EncryptString("from file", kKey, rc5CBC)));
  auto configure = [&] {
    // ParamKey is answered as empty here, so the key can come only from the file.
    ConfigureXKRSettings([&](const String& section, const String& key) {
      return section == u"XKR" && key == u"ParamKeyFile" ? UTF8Decode(keyFile) : String();
    });
  };
  ::chmod(keyFile.c_str(), 0600);
  configure();
  EXPECT_EQ(DecipherParamValue(value), u"from file");
  ::chmod(keyFile.c_str(), 0644);
  // Mode 0644 lets the group and others read the file. The settings are configured again before
  // the value is tried, so this does not show whether a change of mode alone would be noticed.
  configure();
  EXPECT_EQ(DecipherParamValue(value), u"") << "a key others may read is no key";
  ConfigureKey(UTF8Decode(Base64Encode(kKey)));
}

}  // namespace
}  // namespace vt::test
