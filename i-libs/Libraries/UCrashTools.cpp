#include "Libraries/UCrashTools.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "Libraries/UCrashLogging.h"
#include "Libraries/UFileUtils.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TExceptionCrashReporter, TCrashReporter)

const StringView kIncorrectErrorLogPathIni = u"Incorrect [Error.log] Path value in .ini file";
const StringView kIncorrectErrorLogPathRegistry = uR"(Incorrect "HKLM\Software\Orvandel\ErrorLogPath")";

namespace {

constexpr StringView kSection = u"Error.log";
constexpr StringView kRegistryKey = uR"(Software\Orvandel)";
constexpr int kDefaultRotateSizeMB = 512;

bool FileExistsAt(const String& fileName) {
  struct stat st {};
  return ::stat(UTF8Encode(fileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

String ExceptAddrText(const void* address) {
  if (!address) return u"00000000";
  uintptr_t offset = reinterpret_cast<uintptr_t>(address);
  Dl_info info{};
  if (::dladdr(address, &info) != 0 && info.dli_fbase) offset -= reinterpret_cast<uintptr_t>(info.dli_fbase);
  return IntToHex(static_cast<uint32_t>(offset), 8);
}

}  // namespace

void ConfigureCrashLog() {
  ConfigureCrashLogFrom({[](const String& key) { return ReadSetting(String(kSection), key, String()); },
                         [](const String& valueName) {
                           return RegReadString(HKEY_LOCAL_MACHINE, String(kRegistryKey), valueName, String());
                         }});
}

void ConfigureCrashLogFrom(const TCrashLogConfigSources& sources) {
  String warning(kIncorrectErrorLogPathIni);
  String folder = sources.Setting(u"Path");
  if (folder.empty()) {
    warning = String(kIncorrectErrorLogPathRegistry);
    folder = sources.Registry(u"ErrorLogPath");
  }
  if (!folder.empty()) {
    folder = IncludeTrailingPathDelimiter(folder);
    if (DirectoryExists(folder) && IsDirectoryWritable(folder))
      warning.clear();
    else
      folder.clear();
  } else {
    warning.clear();
  }
  if (folder.empty()) folder = GetTempDirectory();

  String name = Trim(sources.Setting(u"Name"));
  if (name.empty()) name = u"error.log";

  String rotateText = sources.Setting(u"RotateSizeMB");
  if (rotateText.empty()) rotateText = sources.Registry(u"ErrorLogRotateSizeMB");
  int rotateSizeMB = StrToIntDef(rotateText, kDefaultRotateSizeMB);
  if (rotateSizeMB < 1) rotateSizeMB = 1;

  SetCrashLogFile(folder + name, rotateSizeMB);
  AddCrashLogSink(&CrashLogFileSink);
  if (!warning.empty()) LogMessage(warning);
}

void LogMessage(const String& text, const String& source) { CrashLog(u"MSG", text, source); }

void LogText(const String& text, const String& source) { LogMessage(text, source); }

void LogMessageFmt(StringView format, TVarRecs values) {
  String text;
  try {
    text = Format(format, values);
  } catch (const Exception& e) {
    CrashLog(u"MSG", String(format), e.Message);
    return;
  } catch (...) {
    CrashLog(u"MSG", String(format), String());
    return;
  }
  CrashLog(u"MSG", text, String());
}

void LogException(const Exception& e, const String& extraText) {
  String details = e.Message;
  if (!extraText.empty()) {
    details += u"\r\n";
    details += extraText;
  }
  CrashLog(u"EXC", e.ClassName(), details);
}

bool SkipStartStopLog() {
  const String exe = GetExecutableFileName();
  return !exe.empty() && FileExistsAt(ChangeFileExt(exe, u".skipstartstoplog"));
}

void LogApplicationStartup() {
  if (SkipStartStopLog()) return;
  CrashLog(u"APP", u"Application Startup", GetExecutableFileName() + u" v" + GetProgramVersion());
}

void LogApplicationShutdown() {
  if (SkipStartStopLog()) return;
  CrashLog(u"APP", u"Application Shutdown", GetExecutableFileName() + u"\r\n");
}

void TExceptionCrashReporter::Report(TvlmJSONWriter& aWriter) {
  aWriter.BeginObject(u"Exception");
  aWriter.AddString(u"DateTime", FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", Now()));
  aWriter.AddString(u"Class", FException->ClassName());
  // Reports are shown in the browser and sent to peers: secrets in messages are masked as in the
  // error log.
  aWriter.AddString(u"Message", MaskLogSecrets(FException->Message));
  aWriter.AddString(u"ExceptAddr", ExceptAddrText(FException->ExceptAddress));
  int depth = 0;
  for (const Exception* inner = FException->InnerException.get(); inner; inner = inner->InnerException.get()) {
    aWriter.BeginObject(u"InnerException");
    aWriter.AddString(u"Class", inner->ClassName());
    aWriter.AddString(u"Message", MaskLogSecrets(inner->Message));
    ++depth;
  }
  for (; depth > 0; --depth) aWriter.EndObject();
  aWriter.AddString(u"Ticks", UIntToStr(GetTickCount64()));
  aWriter.EndObject();
}

RawByteString ExceptionToJSONReport(const Exception& e) {
  TStringStream stream;
  TvlmJSONWriter writer(&stream);
  writer.BeginObject();
  WriteCrashReportHeader(writer);
  TExceptionCrashReporter(&e).Report(writer);
  writer.EndObject();
  return stream.DataString();
}

void InitCrashTools() {
  ConfigureCrashLog();
  LogApplicationStartup();
}

void FiniCrashTools() { LogApplicationShutdown(); }

}  // namespace vt
