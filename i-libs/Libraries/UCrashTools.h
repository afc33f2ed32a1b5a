// UCrashTools: the process error log's configuration, the typed logging routines, the program's
// start and stop lines, the crash report of one exception, and the exception hook with its crash
// page.
//
// At start-up the unit configures the error log from the settings file and the registry, installs
// the file sink, sets the crash mode 0, writes the "Application Startup" line and, unless the
// setting [DEBUGGING] CountExceptions says no, installs the exception counter; at shut-down it
// writes the "Application Shutdown" line and removes the counter. The widget-set layer attaches
// HandleApplicationException to the application object (UCrashToolsGui). The logging routines
// may be called from any thread and never raise, except ExceptionToJSONReport, which passes on a
// section writer's failure.
#pragma once

#include <cstdint>
#include <exception>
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
// (WriteCrashReportHeader), then the "Exception" section. With exceptionFirst (the crash page's
// form) the "Exception" section is also written right after "Timestamp", so the report holds it
// twice.
RawByteString ExceptionToJSONReport(const Exception& e, bool exceptionFirst = false);

// ---- The exception hook

// What HandleApplicationException does with an exception that reached the application object:
//   0  LogException, then WriteCrashReportPage ending the process (the mode start-up sets)
//   1  LogAndShowError with the class name and the message
//   2  LogText with the class name as text and the message as source (a "MSG" line)
//   3  nothing
//   4  LogException only; in this mode LogAndShowError shows no box either
// Values above 4 act as 3.
void SetCrashMode(uint8_t mode);
uint8_t GetCrashMode();
void HandleApplicationException(const Exception& e);
// The same for any exception: one that is not an Exception is handled as one whose class name is
// its demangled type and whose message is its what() ("unknown exception" for anything else).
void HandleApplicationException(std::exception_ptr e);

// An "ERR" line with the class name and the message; then, unless the crash mode is 4, the
// standard error box with "Erreur Détectée :" CR LF, the class name, CR LF and the message. The
// box is what the standard dialogs install with SetErrorBoxProc (none: no box).
void LogAndShowError(const String& className, const String& message);
using TErrorBoxProc = void (*)(const String& text);
void SetErrorBoxProc(TErrorBoxProc proc);

// The report service that the crash page uploads to (the page posts to serviceURL +
// "crash.report.vlm") and the support mail address it shows. Start-up reads them from the
// settings [CrashReport] ServiceURL and SupportMail; both empty by default (Upload then fails).
void SetCrashReportService(const String& serviceURL, const String& supportMail);

// "report" + "-yyyymmdd-hhnnss" of the time + ".html" in the temporary folder.
String CrashReportPageFileName(TDateTime when);
// The page's bytes: the template's lines joined with CR LF in UTF-8, the first "?REPORT?"
// replaced by the report (with the "Exception" section twice), whose strings cannot end the
// script it stands in (the JSON writer escapes "<", U+2028 and U+2029); "?SERVICEURL?" and
// "?SUPPORTMAIL?" of the template replaced by the report service's settings as JSON strings.
RawByteString BuildCrashReportPage(const Exception& e);
// Writes the page to CrashReportPageFileName(Now()) (created or replaced, mode 0600, never
// through a symbolic link), opens it with ShellOpen and, with endProcess, ends the process at once
// with exit code 1: no finalisation, no "Application Shutdown" line. Raises when the page cannot
// be built or written.
void WriteCrashReportPage(const Exception& e, bool endProcess);

// The exception counter: while installed, every C++ exception thrown in the process adds one
// (the executable interposes the runtime's throw routine). Installing twice installs once; the
// install sets the count to 0.
void InstallExceptionCounter();
void RemoveExceptionCounter();
bool ExceptionCounterInstalled();
uint32_t ExceptionCount();

// How the hook ends the process (tests catch it): _exit when null.
using TProcessEndProc = void (*)(int exitCode);
void SetProcessEndProc(TProcessEndProc proc);

// The program's last resort, installed with the hook: std::terminate handles its exception as
// mode 0 does whatever the crash mode (an "EXC" line, the page, exit code 1). A fatal signal
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) may come from anywhere, a lock or an allocation half
// done, so its handler only makes async-signal-safe calls: it appends one "EXC" line naming the
// signal to the error log; writes a crash page prepared at the install (the report of the
// sections registered then, with the signal as its exception and the crash's time filled in, no
// exception address) with write(2) to report-yyyymmdd-hhnnss.html in the temporary folder;
// starts xdg-open on it (found on the PATH at the install) in a session of its own; then takes
// the action the signal had before, so the process ends by the signal (a core dump where that is
// enabled, a sanitizer's report under one). The handler runs on an alternate signal stack of the
// installing thread (the main thread), so a stack overflow there is reported too. Remove restores
// the previous handlers.
void InstallFatalErrorHandlers();
void RemoveFatalErrorHandlers();

// Module start-up: ConfigureCrashLog, SetCrashMode(0), LogApplicationStartup, the report service
// settings, InstallExceptionCounter unless [DEBUGGING] CountExceptions is false. Shut-down:
// LogApplicationShutdown, RemoveExceptionCounter.
void InitCrashTools();
void FiniCrashTools();

}  // namespace vt
