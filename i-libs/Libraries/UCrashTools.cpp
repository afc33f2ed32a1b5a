#include "Libraries/UCrashTools.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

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
#include "platform/rtl/SysCalls.h"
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
  return sys::stat(UTF8Encode(fileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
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

namespace {

// The page's bytes around a report (see BuildCrashReportPage).
RawByteString PageAroundReport(const RawByteString& report) {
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

}  // namespace

RawByteString BuildCrashReportPage(const Exception& e) {
  // The writer escapes "<", U+2028 and U+2029, so no text of the report can end the script.
  return PageAroundReport(ExceptionToJSONReport(e, true));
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
// The installing thread's alternate signal stack (null when it had one already): a stack
// overflow leaves no room on the thread's own stack for the handler, which needs about 13 KiB
// (more under a sanitizer).
constexpr size_t kAltStackSize = 256 * 1024;
char* gAltStack = nullptr;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gPreviousActions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

// What the signal handler needs, prepared when the handlers are installed: the log file, the
// middle of its line and the local time offset (localtime is not async-signal-safe).
char gSignalLogPath[4096];
char gSignalLinePrefix[4096];  // " - <executable> - EXC - "
long gUtcOffsetSeconds = 0;

// The values of a fatal signal's crash page that only the crash knows, and the markers that stand
// for them in the prepared page.
enum TSignalPageField : int { spfTimestamp, spfDateTime, spfClass, spfMessage, spfTicks, spfCount };
constexpr const char* kSignalPageMarkers[spfCount] = {"?SIGNALTIMESTAMP?", "?SIGNALDATETIME?", "?SIGNALCLASS?",
                                                      "?SIGNALMESSAGE?", "?SIGNALTICKS?"};

// The crash page of a fatal signal, made when the handlers are installed: the page cut at the
// markers (each piece is followed by the value of Field, or by nothing for the last), the
// temporary folder it goes to and the program that opens it. The handler only reads it.
struct TSignalPage {
  struct TPiece {
    std::string Text;
    int Field;  // a TSignalPageField, or -1
  };
  std::vector<TPiece> Pieces;
  std::string Folder;  // with its trailing "/"
  std::string Opener;  // the full path of xdg-open, or empty
};
TSignalPage* gSignalPage = nullptr;

// The "Exception" section of a fatal signal, with the markers in place of its values.
class TSignalCrashReporter : public TCrashReporter {
 public:
  void Report(TvlmJSONWriter& aWriter) override {
    aWriter.BeginObject(u"Exception");
    aWriter.AddString(u"DateTime", UTF8Decode(kSignalPageMarkers[spfDateTime]));
    aWriter.AddString(u"Class", UTF8Decode(kSignalPageMarkers[spfClass]));
    aWriter.AddString(u"Message", UTF8Decode(kSignalPageMarkers[spfMessage]));
    aWriter.AddString(u"ExceptAddr", u"00000000");
    aWriter.AddString(u"Ticks", UTF8Decode(kSignalPageMarkers[spfTicks]));
    aWriter.EndObject();
  }
};

std::string ProgramOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    std::string candidate = rest.substr(start, end - start);
    if (!candidate.empty() && candidate[0] == '/') {
      candidate += '/';
      candidate += name;
      if (sys::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

// The page a fatal signal writes: the crash report with the registered sections as they are now
// and the signal's "Exception" section (twice, as on every crash page), cut at its markers.
std::unique_ptr<TSignalPage> PrepareSignalPage() {
  TSignalCrashReporter section;
  TStringStream stream;
  TvlmJSONWriter writer(&stream);
  writer.BeginObject();
  WriteCrashReportHeader(writer, &section);
  section.Report(writer);
  writer.EndObject();
  RawByteString report = stream.DataString();
  // The header's time stamp is the crash's: its number gives way to the marker.
  const std::string_view stampName = "\"Timestamp\":";
  const size_t stamp = report.find(stampName);
  if (stamp != RawByteString::npos) {
    const size_t digits = stamp + stampName.size();
    size_t end = digits;
    while (end < report.size() && report[end] >= '0' && report[end] <= '9') ++end;
    report.replace(digits, end - digits, kSignalPageMarkers[spfTimestamp]);
  }
  const RawByteString page = PageAroundReport(report);
  auto result = std::make_unique<TSignalPage>();
  for (size_t at = 0;;) {
    size_t next = RawByteString::npos;
    int field = -1;
    for (int f = 0; f < spfCount; ++f) {
      const size_t found = page.find(kSignalPageMarkers[f], at);
      if (found < next) next = found, field = f;
    }
    if (field < 0) {
      result->Pieces.push_back({page.substr(at), -1});
      break;
    }
    result->Pieces.push_back({page.substr(at, next - at), field});
    at = next + std::strlen(kSignalPageMarkers[field]);
  }
  result->Folder = UTF8Encode(GetTempDirectory());
  result->Opener = ProgramOnPath("xdg-open");
  return result;
}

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

size_t AppendDigits(char* out, size_t at, size_t size, unsigned long long value, int width = 1) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || n < width);
  while (n > 0 && at + 1 < size) out[at++] = digits[--n];
  return at;
}

// The signal's name and what it means, as the "EXC" line and the page give them.
void SignalTexts(int sig, const char*& name, const char*& meaning) {
  switch (sig) {
    case SIGSEGV: name = "SIGSEGV", meaning = "Segmentation fault"; return;
    case SIGBUS: name = "SIGBUS", meaning = "Bus error"; return;
    case SIGFPE: name = "SIGFPE", meaning = "Arithmetic exception"; return;
    case SIGILL: name = "SIGILL", meaning = "Illegal instruction"; return;
    case SIGABRT: name = "SIGABRT", meaning = "Aborted"; return;
    default: name = "Fatal signal", meaning = "Fatal signal"; return;
  }
}

// A local date and time from the epoch seconds and the offset known at install (civil calendar
// from days, no library call).
struct TCivilTime {
  long Year, Month, Day, Hour, Minute, Second;
};

TCivilTime CivilTime(long long epochSeconds) {
  const long long t = epochSeconds + gUtcOffsetSeconds;
  long long days = t / 86400, secs = t % 86400;
  if (secs < 0) secs += 86400, --days;
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  TCivilTime c{};
  c.Day = static_cast<long>(doy - (153 * mp + 2) / 5 + 1);
  c.Month = static_cast<long>(mp < 10 ? mp + 3 : mp - 9);
  c.Year = static_cast<long>(yoe + era * 400 + (c.Month <= 2 ? 1 : 0));
  c.Hour = static_cast<long>(secs / 3600);
  c.Minute = static_cast<long>(secs / 60 % 60);
  c.Second = static_cast<long>(secs % 60);
  return c;
}

// The fatal-signal handler's writes go straight to the system, not through the table of
// platform/rtl/SysCalls.h: a test may have put a replacement there that locks or allocates,
// which is not safe after a fatal signal.
void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);  // direct system call: async-signal-safe
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// Writes the prepared page with the crash's values into the temporary folder and starts the
// program that opens it, in a new session of its own (it outlives the crashed process). Only
// async-signal-safe calls.
void WriteSignalPage(const TSignalPage& page, int sig, const timespec& now, const timespec& ticks) {
  const TCivilTime c = CivilTime(now.tv_sec);
  char path[4200];
  size_t n = AppendText(path, 0, sizeof path, page.Folder.c_str());
  n = AppendText(path, n, sizeof path, "report-");
  n = AppendDigits(path, n, sizeof path, static_cast<unsigned long long>(c.Year), 4);
  n = AppendTwoDigits(path, n, c.Month);
  n = AppendTwoDigits(path, n, c.Day);
  path[n++] = '-';
  n = AppendTwoDigits(path, n, c.Hour);
  n = AppendTwoDigits(path, n, c.Minute);
  n = AppendTwoDigits(path, n, c.Second);
  n = AppendText(path, n, sizeof path, ".html");
  path[n] = 0;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);  // direct system call: async-signal-safe
  if (fd < 0) return;
  const char* name = nullptr;
  const char* meaning = nullptr;
  SignalTexts(sig, name, meaning);
  for (const TSignalPage::TPiece& piece : page.Pieces) {
    WriteAll(fd, piece.Text.data(), piece.Text.size());
    char value[64];
    size_t v = 0;
    switch (piece.Field) {
      case spfTimestamp:
        v = AppendDigits(value, 0, sizeof value,
                         static_cast<unsigned long long>(now.tv_sec) * 1000 + static_cast<unsigned long long>(now.tv_nsec / 1000000));
        break;
      case spfDateTime:
        v = AppendDigits(value, 0, sizeof value, static_cast<unsigned long long>(c.Year), 4);
        value[v++] = '-';
        v = AppendTwoDigits(value, v, c.Month);
        value[v++] = '-';
        v = AppendTwoDigits(value, v, c.Day);
        value[v++] = ' ';
        v = AppendTwoDigits(value, v, c.Hour);
        value[v++] = ':';
        v = AppendTwoDigits(value, v, c.Minute);
        value[v++] = ':';
        v = AppendTwoDigits(value, v, c.Second);
        value[v++] = '.';
        v = AppendDigits(value, v, sizeof value, static_cast<unsigned long long>(now.tv_nsec / 1000000), 3);
        break;
      case spfClass: v = AppendText(value, 0, sizeof value, name); break;
      case spfMessage: v = AppendText(value, 0, sizeof value, meaning); break;
      case spfTicks:
        v = AppendDigits(value, 0, sizeof value,
                         static_cast<unsigned long long>(ticks.tv_sec) * 1000 + static_cast<unsigned long long>(ticks.tv_nsec / 1000000));
        break;
      default: break;
    }
    WriteAll(fd, value, v);
  }
  ::close(fd);  // direct system call: async-signal-safe
  if (page.Opener.empty()) return;
  char* const argv[] = {const_cast<char*>("xdg-open"), path, nullptr};
  const pid_t child = ::_Fork();
  if (child == 0) {
    ::setsid();
    ::execve(page.Opener.c_str(), argv, environ);
    ::_exit(127);
  }
}

void FatalSignalHandler(int sig) {
  const int savedErrno = errno;
  timespec now{}, ticks{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ::clock_gettime(CLOCK_MONOTONIC, &ticks);
  char line[8192];
  size_t n = 0;
  const TCivilTime c = CivilTime(now.tv_sec);
  n = AppendTwoDigits(line, n, c.Day);
  line[n++] = '/';
  n = AppendTwoDigits(line, n, c.Month);
  line[n++] = '/';
  n = AppendTwoDigits(line, n, c.Year % 100);
  n = AppendText(line, n, sizeof line, " - ");
  n = AppendTwoDigits(line, n, c.Hour);
  line[n++] = ':';
  n = AppendTwoDigits(line, n, c.Minute);
  line[n++] = ':';
  n = AppendTwoDigits(line, n, c.Second);
  n = AppendText(line, n, sizeof line, gSignalLinePrefix);
  const char* name = nullptr;
  const char* meaning = nullptr;
  SignalTexts(sig, name, meaning);
  n = AppendText(line, n, sizeof line, name);
  n = AppendText(line, n, sizeof line, " - ");
  n = AppendText(line, n, sizeof line, meaning);
  n = AppendText(line, n, sizeof line, "\r\n");
  if (gSignalLogPath[0]) {
    const int fd = ::open(gSignalLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);  // direct system call: async-signal-safe
    if (fd >= 0) {
      WriteAll(fd, line, n);
      ::close(fd);  // direct system call: async-signal-safe
    }
  }
  if (gSignalPage) WriteSignalPage(*gSignalPage, sig, now, ticks);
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
  try {
    gSignalPage = PrepareSignalPage().release();
  } catch (const Exception& e) {
    // Without a page a fatal signal still leaves its "EXC" line.
    LogException(e);
  }
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    gAltStack = new char[kAltStackSize];
    stack_t alt{};
    alt.ss_sp = gAltStack;
    alt.ss_size = kAltStackSize;
    if (::sigaltstack(&alt, nullptr) != 0) {
      delete[] gAltStack;
      gAltStack = nullptr;
    }
  }
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    struct sigaction action {};
    action.sa_handler = &FatalSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER | SA_RESETHAND | SA_ONSTACK;
    ::sigaction(kFatalSignals[i], &action, &gPreviousActions[i]);
  }
}

void RemoveFatalErrorHandlers() {
  if (!gFatalHandlersInstalled) return;
  gFatalHandlersInstalled = false;
  std::set_terminate(gPreviousTerminate);
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    ::sigaction(kFatalSignals[i], &gPreviousActions[i], nullptr);
  delete gSignalPage;
  gSignalPage = nullptr;
  // The alternate stack goes with the handlers when this is the thread that has it; on another
  // thread it stays, since the installing thread may still run on it.
  stack_t current{};
  if (gAltStack && ::sigaltstack(nullptr, &current) == 0 && current.ss_sp == gAltStack &&
      (current.ss_flags & SS_ONSTACK) == 0) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) {
      delete[] gAltStack;
      gAltStack = nullptr;
    }
  }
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
