#include "Libraries/UCrashLogging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "Libraries/UFileUtils.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

constexpr int64_t kMiB = 1048576;

struct TFileSinkSettings {
  String Path;
  int RotateSizeMB = 0;
};

std::vector<TLogRequestProcedure>& Sinks() {
  static std::vector<TLogRequestProcedure> sinks;
  return sinks;
}

// Serialises the file sink and guards its settings.
std::mutex& FileSinkLock() {
  static std::mutex lock;
  return lock;
}

TFileSinkSettings& FileSettings() {
  static TFileSinkSettings settings;
  return settings;
}

// The executable's path, read once: the link of a running program does not change, and a line
// should not cost a readlink.
const String& ExecutablePath() {
  static const String path = GetExecutableFileName();
  return path;
}

// ---- Secret masking

const StringView kMask = u"######";

bool IsNameChar(Char c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'-' || c == u'.';
}

bool IsBlank(Char c) { return c == u' ' || c == u'\t'; }
bool IsLineEnd(Char c) { return c == u'\r' || c == u'\n'; }

bool EndsPlainValue(Char c) {
  return IsBlank(c) || IsLineEnd(c) || c == u',' || c == u';' || c == u'&' || c == u')' || c == u'"' ||
         c == u'\'';
}

std::string LowerAscii(StringView s) {
  std::string out(s.size(), '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    const Char c = s[i];
    out[i] = static_cast<char>(c >= u'A' && c <= u'Z' ? c + 32 : (c < 128 ? c : '?'));
  }
  return out;
}

enum class TNameKind { None, Secret, Authorization };

TNameKind ClassifyName(StringView name) {
  const std::string lower = LowerAscii(name);
  for (const char* part : {"password", "passwd", "passphrase", "pwd", "secret", "token"})
    if (lower.find(part) != std::string::npos) return TNameKind::Secret;
  for (const char* whole : {"pass", "apikey", "api_key", "api-key"})
    if (lower == whole) return TNameKind::Secret;
  if (lower == "authorization" || lower == "proxy-authorization") return TNameKind::Authorization;
  return TNameKind::None;
}

// Output of the masker: copies of the input with replaced ranges, made only when needed.
class TMasker {
 public:
  explicit TMasker(StringView text) : FText(text) {}
  void Replace(size_t from, size_t to) {
    if (to <= from) return;
    FOut.append(FText.substr(FCopied, from - FCopied));
    FOut.append(kMask);
    FCopied = to;
    FChanged = true;
  }
  String Result() {
    if (!FChanged) return String(FText);
    FOut.append(FText.substr(FCopied));
    return std::move(FOut);
  }

 private:
  StringView FText;
  String FOut;
  size_t FCopied = 0;
  bool FChanged = false;
};

// The end of a value that starts at `start` (a quote there makes it a quoted value: the result is
// the position of its closing quote, or the end of the text).
size_t QuotedValueEnd(StringView text, size_t start) {
  const Char quote = text[start];
  size_t i = start + 1;
  while (i < text.size()) {
    if (text[i] == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        i += 2;
        continue;
      }
      break;
    }
    ++i;
  }
  return i;
}

// Masks the value of the name that ends at `nameEnd` (started at `nameStart`) when a separator
// follows it; returns the position where scanning goes on.
size_t MaskValueAfterName(StringView text, size_t nameStart, size_t nameEnd, TNameKind kind, TMasker& masker) {
  size_t i = nameEnd;
  // A quoted name, as in JSON: "password": "...".
  if (i < text.size() && nameStart > 0 && (text[i] == u'"' || text[i] == u'\'') && text[nameStart - 1] == text[i]) ++i;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i >= text.size()) return nameEnd;
  if (kind == TNameKind::Authorization) {
    if (text[i] != u':') return nameEnd;
    ++i;
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !IsLineEnd(text[end])) ++end;
    masker.Replace(i, end);
    return end;
  }
  if (text[i] != u'=' && text[i] != u':') return nameEnd;
  ++i;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i >= text.size()) return i;
  if (text[i] == u'"' || text[i] == u'\'') {
    const size_t end = QuotedValueEnd(text, i);
    masker.Replace(i + 1, end);
    return end;
  }
  size_t end = i;
  while (end < text.size() && !EndsPlainValue(text[end])) ++end;
  masker.Replace(i, end);
  return end;
}

// At "://": masks the password of the user information that follows, if any.
size_t MaskURLUserInfo(StringView text, size_t schemeEnd, TMasker& masker) {
  const size_t start = schemeEnd + 3;
  size_t colon = StringView::npos;
  for (size_t i = start; i < text.size(); ++i) {
    const Char c = text[i];
    if (c == u'@') {
      if (colon != StringView::npos) masker.Replace(colon + 1, i);
      return i;
    }
    if (c == u'/' || c == u'?' || c == u'#' || IsBlank(c) || IsLineEnd(c)) break;
    if (c == u':' && colon == StringView::npos) colon = i;
  }
  return start;
}

void FormatAndAppend(const String& entryClass, const String& summary, const String& details,
                     const TFileSinkSettings& settings) {
  String line = FormatDateTime(u"dd/mm/yy - hh:nn:ss - ", Now());
  line += ExecutablePath();
  line += u" - ";
  line += entryClass;
  line += u" - ";
  line += summary;
  if (!details.empty()) {
    line += u" - ";
    line += details;
  }
  RawByteString bytes = StringToAnsi(line);
  bytes += "\r\n";

  const std::string path = UTF8Encode(settings.Path);
  // The file is opened for each entry, so other programs may read or move it at any time. Another
  // process of this framework may rotate the file between our open and our lock: the descriptor
  // then names the moved file, and the entry is written to the file of that name instead.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Never waits for a FIFO planted under the name; a file whose lease another opener holds (a
    // file server's) is waited for, as a plain open waits.
    const int fd = OpenWithoutWaiting(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600).Release();
    if (fd < 0) return;
    struct FdCloser {
      int fd;
      ~FdCloser() { sys::close(fd); }
    } closer{fd};
    struct stat opened {};
    if (sys::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return;
    int rc;
    do rc = sys::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return;
    struct stat named {};
    if (sys::lstat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev)
      continue;
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = sys::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      written += static_cast<size_t>(n);
    }
    struct stat after {};
    if (sys::fstat(fd, &after) != 0) return;
    if (after.st_size / kMiB > settings.RotateSizeMB)
      RenameOrMoveFile(settings.Path, settings.Path + FormatDateTime(u".yyyymmdd-hhnnss.bak", Now()));
    return;
  }
}

}  // namespace

void AddCrashLogSink(TLogRequestProcedure sink) {
  if (!sink) return;
  for (const TLogRequestProcedure known : Sinks())
    if (known == sink) return;
  Sinks().push_back(sink);
}

void CrashLog(const String& entryClass, const String& summary, const String& details) {
  try {
    const String maskedSummary = MaskLogSecrets(summary);
    const String maskedDetails = MaskLogSecrets(details);
    static const std::vector<RawByteString> kNoAttachments;
    for (const TLogRequestProcedure sink : Sinks()) {
      try {
        sink(entryClass, maskedSummary, maskedDetails, kNoAttachments);
      } catch (...) {
        // A failing sink loses this line; the others still get it.
      }
    }
  } catch (...) {
    // Logging never raises (out of memory while masking, say).
  }
}

void SetCrashLogFile(const String& path, int rotateSizeMB) {
  std::lock_guard<std::mutex> guard(FileSinkLock());
  FileSettings().Path = path;
  FileSettings().RotateSizeMB = rotateSizeMB < 1 ? 1 : rotateSizeMB;
}

String GetCrashLogFile() {
  std::lock_guard<std::mutex> guard(FileSinkLock());
  return FileSettings().Path;
}

int GetCrashLogRotateSizeMB() {
  std::lock_guard<std::mutex> guard(FileSinkLock());
  return FileSettings().RotateSizeMB;
}

void CrashLogFileSink(const String& entryClass, const String& summary, const String& details,
                      const std::vector<RawByteString>& /*attachments*/) {
  try {
    std::lock_guard<std::mutex> guard(FileSinkLock());
    const TFileSinkSettings& settings = FileSettings();
    if (settings.Path.empty()) return;
    FormatAndAppend(entryClass, summary, details, settings);
  } catch (...) {
    // Every error of the file system is swallowed; the entry is lost.
  }
}

String MaskLogSecrets(StringView text) {
  TMasker masker(text);
  size_t i = 0;
  while (i < text.size()) {
    const Char c = text[i];
    if (c == u':' && i + 2 < text.size() && text[i + 1] == u'/' && text[i + 2] == u'/') {
      i = MaskURLUserInfo(text, i, masker);
      continue;
    }
    if (!IsNameChar(c) || (i > 0 && IsNameChar(text[i - 1]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && IsNameChar(text[end])) ++end;
    const TNameKind kind = ClassifyName(text.substr(i, end - i));
    i = kind == TNameKind::None ? end : MaskValueAfterName(text, i, end, kind, masker);
  }
  return masker.Result();
}

namespace {

// An option's name, without its leading dashes and before "=", that announces a secret: the
// error log's secret names, and keys ("--key", "--connection-key", "--ParamKey"...).
bool IsSecretOptionName(StringView name) {
  if (ClassifyName(name) == TNameKind::Secret) return true;
  const std::string lower = LowerAscii(name);
  return lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "key") == 0;
}

// One argument of a command line: [Start, End) in the text, quoted when it stands in '"'.
struct TArgument {
  size_t Start = 0, End = 0;
  bool Quoted = false;
};

// The arguments of a command line as GetProcessCommandLine writes it: separated by blanks, one
// holding a blank or a '"' in '"' with its '"' doubled.
std::vector<TArgument> SplitCommandLine(StringView line) {
  std::vector<TArgument> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    TArgument a{i, i, line[i] == u'"'};
    if (a.Quoted) {
      a.End = QuotedValueEnd(line, i);
      if (a.End < line.size()) ++a.End;
    } else {
      while (a.End < line.size() && !IsBlank(line[a.End])) ++a.End;
    }
    args.push_back(a);
    i = a.End;
  }
  return args;
}

// Masks an argument's text from `from` on, keeping its quotes.
void MaskArgumentFrom(const TArgument& a, size_t from, StringView line, TMasker& masker) {
  size_t end = a.End;
  if (a.Quoted && end > from && line[end - 1] == u'"') --end;
  masker.Replace(from, end);
}

}  // namespace

String MaskCommandLineSecrets(StringView commandLine) {
  TMasker masker(commandLine);
  const std::vector<TArgument> args = SplitCommandLine(commandLine);
  for (size_t n = 0; n < args.size(); ++n) {
    const TArgument& a = args[n];
    size_t p = a.Start + (a.Quoted ? 1 : 0);
    if (p >= a.End || commandLine[p] != u'-') continue;
    while (p < a.End && commandLine[p] == u'-') ++p;
    size_t nameEnd = p;
    while (nameEnd < a.End && commandLine[nameEnd] != u'=' && commandLine[nameEnd] != u'"') ++nameEnd;
    if (nameEnd == p || !IsSecretOptionName(commandLine.substr(p, nameEnd - p))) continue;
    if (nameEnd < a.End && commandLine[nameEnd] == u'=') {
      MaskArgumentFrom(a, nameEnd + 1, commandLine, masker);
    } else if (n + 1 < args.size()) {
      const TArgument& value = args[++n];
      MaskArgumentFrom(value, value.Start + (value.Quoted ? 1 : 0), commandLine, masker);
    }
  }
  // Then the forms any log line is masked for ("PASSWORD=..." inside an argument, URLs).
  return MaskLogSecrets(masker.Result());
}

void InitCrashLogging() { SetCrashLogHook(&CrashLog); }

void FiniCrashLogging() {
  SetCrashLogHook(nullptr);
  Sinks().clear();
  std::lock_guard<std::mutex> guard(FileSinkLock());
  FileSettings() = TFileSinkSettings{};
}

}  // namespace vt
