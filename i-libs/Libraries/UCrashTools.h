// UCrashTools: the process error log's configuration, the typed logging routines, the program's
// start and stop lines, and the crash report of one exception.
//
// At start-up the unit configures the error log from the settings file and the registry, installs
// the file sink and writes the "Application Startup" line; at shut-down it writes the
// "Application Shutdown" line. Every routine here may be called from any thread and never raises,
// except ExceptionToJSONReport, which passes on a section writer's failure.
#pragma once

#include <functional>

#include "Libraries/UCrashReport.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Types.h"

namespace vt {

// The two texts of the "MSG" line that reports a configured log folder that cannot be used.
extern const StringView kIncorrectErrorLogPathIni;
extern const StringView kIncorrectErrorLogPathRegistry;

// Reads the log folder, file name and rotation size (settings file section "Error.log", keys
// "Path", "Name", "RotateSizeMB"; else the values "ErrorLogPath" and "ErrorLogRotateSizeMB" of
// HKEY_LOCAL_MACHINE "Software\Orvandel"), sets the file sink's settings and installs the file
// sink. A folder that does not exist or cannot be written is replaced by the temporary folder and
// reported by one "MSG" line. Run once by the unit's start-up.
void ConfigureCrashLog();

// Where ConfigureCrashLog reads its values: a key of the settings file's "Error.log" section and
// a value of the registry key; each gives an empty text when the value is missing.
struct TCrashLogConfigSources {
  std::function<String(const String& key)> Setting;
  std::function<String(const String& valueName)> Registry;
};
// ConfigureCrashLog over other sources (tests give tables; the registry key of the local machine
// cannot be written there).
void ConfigureCrashLogFrom(const TCrashLogConfigSources& sources);

// "MSG" lines: the text as summary, the source as details. LogText is the same routine under the
// name the database layer, the servers and the dialogs call.
void LogMessage(const String& text, const String& source = String());
void LogText(const String& text, const String& source = String());
// A "MSG" line with the formatted text and no details. A format that does not match its values
// is logged as it stands, with the formatting error as details.
void LogMessageFmt(StringView format, TVarRecs values);
// An "EXC" line: the class name as summary; the message, then CR LF and the extra text when it is
// not empty, as details.
void LogException(const Exception& e, const String& extraText = String());

// True when a file exists whose name is the executable's full name with its extension replaced
// by ".skipstartstoplog" (appended when it has none).
bool SkipStartStopLog();
// Unless SkipStartStopLog: "APP" "Application Startup" with the executable's path, " v" and the
// program version as details.
void LogApplicationStartup();
// Unless SkipStartStopLog: "APP" "Application Shutdown" with the executable's path and CR LF as
// details (an empty line follows each shutdown line in the file).
void LogApplicationShutdown();

// The "Exception" section of a report: DateTime, Class, Message, ExceptAddr, the "InnerException"
// chain (Class and Message, nested to the end of the chain) and Ticks. "ExceptAddr" is the
// address that raised the exception (Exception::ExceptAddress) relative to the load address of
// the module that holds it, so that it reads the same at every run and maps to the code with the
// module's symbols (addr2line); its low 32 bits as 8 upper-case hexadecimal digits, "00000000"
// when unknown. Messages are masked like the error log's lines (MaskLogSecrets). Holds the
// exception, which it does not own and must not outlive.
class TExceptionCrashReporter : public TCrashReporter {
  VT_CLASS(TExceptionCrashReporter, TCrashReporter)
 public:
  explicit TExceptionCrashReporter(const Exception* e) : FException(e) {}
  void Report(TvlmJSONWriter& aWriter) override;

 private:
  const Exception* FException;
};

// The whole crash report of the exception as UTF-8 JSON: the header and the registered sections
// (WriteCrashReportHeader), then the "Exception" section.
RawByteString ExceptionToJSONReport(const Exception& e);

// Module start-up: ConfigureCrashLog, then LogApplicationStartup. Shut-down:
// LogApplicationShutdown.
void InitCrashTools();
void FiniCrashTools();

}  // namespace vt
