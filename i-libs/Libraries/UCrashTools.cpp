#include "Libraries/UCrashTools.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <typeinfo>

#include "Libraries/DCrashReport.h"
#include "Libraries/Strings.h"

#include "Libraries/UCrashLogging.h"
#include "Libraries/UFileUtils.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/Resources.h"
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

RawByteString ExceptionToJSONReport(const Exception& e, bool exceptionFirst) {
  TStringStream stream;
  TvlmJSONWriter writer(&stream);
  TExceptionCrashReporter section(&e);
  writer.BeginObject();
  // The crash page's section stands first as well: it is handed to the header as an argument, not
  // put into the shared registry, so no other report can meet it once the exception is gone.
  WriteCrashReportHeader(writer, exceptionFirst ? &section : nullptr);
  section.Report(writer);
  writer.EndObject();
  return stream.DataString();
}

// ---- The exception hook

namespace {

std::atomic<uint8_t> gCrashMode{0};
std::atomic<TErrorBoxProc> gErrorBoxProc{nullptr};
std::atomic<TProcessEndProc> gProcessEndProc{nullptr};

struct TReportService {
  std::mutex Lock;
  String ServiceURL;
  String SupportMail;
};

TReportService& ReportService() {
  static TReportService s;
  return s;
}

[[noreturn]] void EndProcess(int exitCode) {
  if (TProcessEndProc proc = gProcessEndProc.load()) proc(exitCode);
  ::_exit(exitCode);
}

String DemangledName(const std::type_info* type) {
  if (!type) return u"unknown exception";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  String result = UTF8Decode(status == 0 && name ? name : type->name());
  std::free(name);
  return result;
}

// An exception that is not one of the system's, named by its C++ type.
class TForeignException : public Exception {
 public:
  TForeignException(String className, String message) : Exception(std::move(message)), FClassName(std::move(className)) {}
  const char16_t* ClassName() const override { return FClassName.c_str(); }
  std::shared_ptr<const Exception> Clone() const override { return std::make_shared<TForeignException>(*this); }
  [[noreturn]] void Rethrow() const override { throw *this; }

 private:
  String FClassName;
};

// Calls fn with the exception as a vt::Exception.
template <typename F>
void WithException(std::exception_ptr e, F&& fn) {
  try {
    std::rethrow_exception(e);
  } catch (const Exception& x) {
    fn(x);
  } catch (const std::exception& x) {
    fn(TForeignException(DemangledName(abi::__cxa_current_exception_type()), UTF8Decode(x.what())));
  } catch (...) {
    fn(TForeignException(DemangledName(abi::__cxa_current_exception_type()), u"unknown exception"));
  }
}

RawByteString ReplaceAllRaw(RawByteString s, std::string_view oldText, std::string_view newText) {
  for (size_t at = s.find(oldText); at != RawByteString::npos; at = s.find(oldText, at + newText.size()))
    s.replace(at, oldText.size(), newText);
  return s;
}

}  // namespace

void SetCrashMode(uint8_t mode) { gCrashMode = mode; }

uint8_t GetCrashMode() { return gCrashMode; }

void SetErrorBoxProc(TErrorBoxProc proc) { gErrorBoxProc = proc; }

void SetProcessEndProc(TProcessEndProc proc) { gProcessEndProc = proc; }

void LogAndShowError(const String& className, const String& message) {
  CrashLog(u"ERR", className, message);
  if (GetCrashMode() == 4) return;
  if (TErrorBoxProc box = gErrorBoxProc.load()) box(U("Erreur D\u00e9tect\u00e9e :") + u"\r\n" + className + u"\r\n" + message);
}

void HandleApplicationException(const Exception& e) {
  switch (GetCrashMode()) {
    case 0:
      LogException(e);
      try {
        WriteCrashReportPage(e, true);
      } catch (const Exception& failure) {
        // The page could not be made: its error is logged, and the process still ends as a crash.
        LogException(failure);
        EndProcess(1);
      } catch (...) {
        EndProcess(1);
      }
      break;
    case 1:
      LogAndShowError(e.ClassName(), e.Message);
      break;
    case 2:
      LogText(e.ClassName(), e.Message);
      break;
    case 4:
      LogException(e);
      break;
    default:
      break;
  }
}

void HandleApplicationException(std::exception_ptr e) {
  if (!e) return;
  WithException(e, [](const Exception& x) { HandleApplicationException(x); });
}

void SetCrashReportService(const String& serviceURL, const String& supportMail) {
  std::lock_guard<std::mutex> guard(ReportService().Lock);
  ReportService().ServiceURL = serviceURL;
  ReportService().SupportMail = supportMail;
}

String CrashReportPageFileName(TDateTime when) {
  return GetTempDirectory() + u"report" + FormatDateTime(u"-yyyymmdd-hhnnss", when) + u".html";
}

RawByteString BuildCrashReportPage(const Exception& e) {
  // The writer escapes "<", U+2028 and U+2029, so no text of the report can end the script.
  const RawByteString report = ExceptionToJSONReport(e, true);
  String serviceURL, supportMail;
  {
    std::lock_guard<std::mutex> guard(ReportService().Lock);
    serviceURL = ReportService().ServiceURL;
    supportMail = ReportService().SupportMail;
  }
  TDMCrashReport module(nullptr);
  String lines;
  for (int i = 0; i < module.SHTemplate->Count(); ++i) {
    if (i > 0) lines += u"\r\n";
    lines += module.SHTemplate->Strings(i);
  }
  const RawByteString page = UTF8Encode(lines);
  // The settings go into the template's own text on both sides of the first "?REPORT?", never
  // into the report, whatever either holds.
  const size_t at = page.find("?REPORT?");
  if (at == RawByteString::npos) return page;
  auto fill = [&](RawByteString part) {
    part = ReplaceAllRaw(std::move(part), "?SERVICEURL?", TvlmJSONWriter::QuoteString(serviceURL));
    return ReplaceAllRaw(std::move(part), "?SUPPORTMAIL?", TvlmJSONWriter::QuoteString(supportMail));
  };
  return fill(page.substr(0, at)) + report + fill(page.substr(at + 8));
}

void WriteCrashReportPage(const Exception& e, bool endProcess) {
  const RawByteString page = BuildCrashReportPage(e);
  const String fileName = CrashReportPageFileName(Now());
  // A private file, written whole under a new name and moved into place: the browser (or a
  // second crash in the same second) never sees a part of a page.
  TReplaceOptions options;
  options.NewFileMode = 0600;
  options.KeepMode = false;
  options.FollowLinks = false;
  try {
    ReplaceFileContent(fileName, page, options);
  } catch (const EOSError& e) {
    throw EFCreateError(Format(u"Cannot create file \"%s\". %s", {fileName, SysErrorMessage(e.ErrorCode)}));
  }
  ShellOpen(fileName);
  if (endProcess) EndProcess(1);
}

// ---- The exception counter

namespace {

std::atomic<bool> gCounterInstalled{false};
std::atomic<uint32_t> gExceptionCount{0};

}  // namespace

void InstallExceptionCounter() {
  bool expected = false;
  if (gCounterInstalled.compare_exchange_strong(expected, true)) gExceptionCount = 0;
}

void RemoveExceptionCounter() { gCounterInstalled = false; }

bool ExceptionCounterInstalled() { return gCounterInstalled; }

uint32_t ExceptionCount() { return gExceptionCount; }

}  // namespace vt

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VT_ASAN 1
#endif
#ifdef VT_ASAN
extern "C" void __asan_handle_no_return();
#endif

// Every throw of the process passes here (the executable's definition comes before the C++
// runtime's): one more exception while the counter is installed, then the runtime's own routine.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* thrown, std::type_info* type, void (*destructor)(void*)) {
  if (vt::gCounterInstalled.load(std::memory_order_relaxed)) vt::gExceptionCount.fetch_add(1, std::memory_order_relaxed);
  using TThrow = void (*)(void*, std::type_info*, void (*)(void*));
  static const TThrow next = reinterpret_cast<TThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!next) std::abort();
#ifdef VT_ASAN
  __asan_handle_no_return();
#endif
  next(thrown, type, destructor);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace vt {

// ---- Last resort: std::terminate and fatal signals

namespace {

std::terminate_handler gPreviousTerminate = nullptr;
bool gFatalHandlersInstalled = false;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gPreviousActions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

// What the signal handler needs, prepared when the handlers are installed: the log file, the
// middle of its line and the local time offset (localtime is not async-signal-safe).
char gSignalLogPath[4096];
char gSignalLinePrefix[4096];  // " - <executable> - EXC - "
long gUtcOffsetSeconds = 0;

[[noreturn]] void TerminateHandler() {
  try {
    std::exception_ptr e = std::current_exception();
    auto crash = [](const Exception& x) {
      LogException(x);
      WriteCrashReportPage(x, true);
    };
    if (e)
      WithException(e, crash);
    else
      crash(Exception(u"std::terminate called without an active exception"));
  } catch (const Exception& failure) {
    LogException(failure);
  } catch (...) {
  }
  EndProcess(1);
}

size_t AppendText(char* out, size_t at, size_t size, const char* text) {
  while (*text && at + 1 < size) out[at++] = *text++;
  return at;
}

size_t AppendTwoDigits(char* out, size_t at, long value) {
  out[at++] = static_cast<char>('0' + (value / 10) % 10);
  out[at++] = static_cast<char>('0' + value % 10);
  return at;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV - Segmentation fault";
    case SIGBUS: return "SIGBUS - Bus error";
    case SIGFPE: return "SIGFPE - Arithmetic exception";
    case SIGILL: return "SIGILL - Illegal instruction";
    case SIGABRT: return "SIGABRT - Aborted";
    default: return "Fatal signal";
  }
}

void FatalSignalHandler(int sig) {
  const int savedErrno = errno;
  char line[8192];
  size_t n = 0;
  // The local date and time from the epoch seconds (civil calendar from days, no library call).
  const long long t = static_cast<long long>(::time(nullptr)) + gUtcOffsetSeconds;
  long long days = t / 86400, secs = t % 86400;
  if (secs < 0) secs += 86400, --days;
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long day = static_cast<long>(doy - (153 * mp + 2) / 5 + 1);
  const long month = static_cast<long>(mp < 10 ? mp + 3 : mp - 9);
  const long year = static_cast<long>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  n = AppendTwoDigits(line, n, day);
  line[n++] = '/';
  n = AppendTwoDigits(line, n, month);
  line[n++] = '/';
  n = AppendTwoDigits(line, n, year % 100);
  n = AppendText(line, n, sizeof line, " - ");
  n = AppendTwoDigits(line, n, static_cast<long>(secs / 3600));
  line[n++] = ':';
  n = AppendTwoDigits(line, n, static_cast<long>(secs / 60 % 60));
  line[n++] = ':';
  n = AppendTwoDigits(line, n, static_cast<long>(secs % 60));
  n = AppendText(line, n, sizeof line, gSignalLinePrefix);
  n = AppendText(line, n, sizeof line, SignalName(sig));
  n = AppendText(line, n, sizeof line, "\r\n");
  if (gSignalLogPath[0]) {
    const int fd = ::open(gSignalLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t written = ::write(fd, line, n);
      ::close(fd);
    }
  }
  // The action the signal had before (the default one, or a sanitizer's report) takes over.
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    if (kFatalSignals[i] == sig) ::sigaction(sig, &gPreviousActions[i], nullptr);
  errno = savedErrno;
  ::raise(sig);
}

void CopyBytes(char* out, size_t size, const RawByteString& text) {
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

}  // namespace

void InstallFatalErrorHandlers() {
  if (gFatalHandlersInstalled) return;
  gFatalHandlersInstalled = true;
  gPreviousTerminate = std::set_terminate(&TerminateHandler);
  CopyBytes(gSignalLogPath, sizeof gSignalLogPath, UTF8Encode(GetCrashLogFile()));
  // The file sink writes the ANSI code page; so does the signal line.
  CopyBytes(gSignalLinePrefix, sizeof gSignalLinePrefix,
            " - " + StringToAnsi(GetExecutableFileName()) + " - EXC - ");
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  gUtcOffsetSeconds = local.tm_gmtoff;
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    struct sigaction action {};
    action.sa_handler = &FatalSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER | SA_RESETHAND;
    ::sigaction(kFatalSignals[i], &action, &gPreviousActions[i]);
  }
}

void RemoveFatalErrorHandlers() {
  if (!gFatalHandlersInstalled) return;
  gFatalHandlersInstalled = false;
  std::set_terminate(gPreviousTerminate);
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    ::sigaction(kFatalSignals[i], &gPreviousActions[i], nullptr);
}

void InitCrashTools() {
  size_t count = 0;
  const TResourceItem* page = CrashReportPageResources(count);
  RegisterResources(page, count);
  ConfigureCrashLog();
  SetCrashMode(0);
  LogApplicationStartup();
  SetCrashReportService(ReadSetting(u"CrashReport", u"ServiceURL", String()),
                        ReadSetting(u"CrashReport", u"SupportMail", String()));
  if (StrToBoolMultiLang(ReadSetting(u"DEBUGGING", u"CountExceptions", u"Y"), false)) InstallExceptionCounter();
}

void FiniCrashTools() {
  LogApplicationShutdown();
  RemoveExceptionCounter();
  size_t count = 0;
  UnRegisterResources(CrashReportPageResources(count));
}

}  // namespace vt
