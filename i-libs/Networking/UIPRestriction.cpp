#include "Networking/UIPRestriction.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "Libraries/Strings.h"
#include "Libraries/UCryptedIniFile.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

constexpr uint64_t kCheckIntervalMS = 2000;

Char LowerASCII(Char c) { return c >= u'A' && c <= u'Z' ? static_cast<Char>(c + 32) : c; }

String LowerASCIIText(StringView s) {
  String out(s);
  for (Char& c : out) c = LowerASCII(c);
  return out;
}

// The end of the set that starts at mask[i] == '[', or npos when it is never closed. A "]" right
// after "[" or "[!" belongs to the set.
size_t SetEnd(StringView mask, size_t i) {
  size_t j = i + 1;
  if (j < mask.size() && mask[j] == u'!') ++j;
  if (j < mask.size() && mask[j] == u']') ++j;
  while (j < mask.size() && mask[j] != u']') ++j;
  return j < mask.size() ? j : StringView::npos;
}

bool InSet(StringView mask, size_t open, size_t close, Char c) {
  size_t j = open + 1;
  bool negate = false;
  if (j < close && mask[j] == u'!') {
    negate = true;
    ++j;
  }
  bool found = false;
  while (j < close) {
    const Char lo = LowerASCII(mask[j]);
    if (j + 2 < close && mask[j + 1] == u'-') {
      const Char hi = LowerASCII(mask[j + 2]);
      if (c >= lo && c <= hi) found = true;
      j += 3;
    } else {
      if (c == lo) found = true;
      ++j;
    }
  }
  return found != negate;
}

bool MatchFrom(StringView mask, size_t m, StringView text, size_t t) {
  while (m < mask.size()) {
    const Char p = mask[m];
    if (p == u'*') {
      while (m < mask.size() && mask[m] == u'*') ++m;
      if (m == mask.size()) return true;
      for (size_t k = t; k <= text.size(); ++k)
        if (MatchFrom(mask, m, text, k)) return true;
      return false;
    }
    if (t == text.size()) return false;
    const Char c = LowerASCII(text[t]);
    if (p == u'?') {
      ++m;
    } else if (p == u'[') {
      const size_t close = SetEnd(mask, m);
      if (!InSet(mask, m, close, c)) return false;
      m = close + 1;
    } else {
      if (LowerASCII(p) != c) return false;
      ++m;
    }
    ++t;
  }
  return t == text.size();
}

// Nothing at the path (nor its folder): no rules, unlike a file that is there and cannot be read.
bool FileIsMissing(const String& fileName) {
  struct stat st {};
  return fileName.empty() || (sys::stat(UTF8Encode(fileName).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR));
}

int64_t FileTimeStamp(const String& fileName) {
  struct stat st {};
  if (fileName.empty() || sys::stat(UTF8Encode(fileName).c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

TMask::TMask(StringView mask) : FMask(mask) {
  for (size_t i = 0; i < FMask.size(); ++i) {
    if (FMask[i] != u'[') continue;
    const size_t close = SetEnd(FMask, i);
    if (close == StringView::npos) {
      FValid = false;
      break;
    }
    i = close;
  }
}

bool TMask::Matches(StringView text) const { return FValid && MatchFrom(FMask, 0, text, 0); }

TIPRestrictionSources DefaultIPRestrictionSources() { return {&GetSettingsFileName, &GetTickCount64}; }

TIPRestriction::TIPRestriction(const String& iniSection, TIPRestrictionSources sources)
    : FSection(iniSection), FSources(std::move(sources)) {
  std::unique_lock guard(FLock);
  Reload();
}

TIPRestriction::~TIPRestriction() = default;

void TIPRestriction::Reload() {
  const String fileName = FSources.SettingsFileName();
  TXStringList lines;
  try {
    TCryptedIniFile ini(fileName);
    ini.ReadSectionValues(FSection, &lines);
  } catch (const Exception& e) {
    FFilters.clear();
    FIsAllow.clear();
    if (FileIsMissing(fileName)) {
      FUnreadable.store(false);
      return;
    }
    if (!FUnreadable.exchange(true))
      CallCrashLogHook(u"ERR",
                       Format(u"IP restriction [%s]: the settings file \"%s\" cannot be read; every address is refused until it can",
                              {FSection, fileName}),
                       e.Message);
    return;
  }
  FUnreadable.store(false);
  FFilters.clear();
  FIsAllow.clear();
  for (int i = 0; i < lines.Count(); ++i) {
    const String key = LowerASCIIText(Trim(lines.Names(i)));
    if (key != u"allow" && key != u"forbid") continue;
    const String mask = LowerASCIIText(lines.ValueFromIndex(i));
    FFilters.emplace_back(mask);
    FIsAllow.push_back(key == u"allow");
    if (!FFilters.back().Valid())
      CallCrashLogHook(u"MSG", Format(u"IP restriction [%s]: the mask \"%s\" is malformed and matches nothing", {FSection, mask}),
                       String());
  }
}

void TIPRestriction::CheckForChange() {
  const int64_t stamp = FileTimeStamp(FSources.SettingsFileName());
  if (stamp != FTimeStamp.load() || FUnreadable.load()) {
    FTimeStamp.store(stamp);
    std::unique_lock guard(FLock);
    Reload();
  }
  FNextCheck.store(FSources.TickCount() + kCheckIntervalMS);
}

bool TIPRestriction::Allowed(const String& ip) {
  if (FSources.TickCount() > FNextCheck.load()) CheckForChange();
  std::shared_lock guard(FLock);
  if (FUnreadable.load()) return false;
  if (FFilters.empty()) return FAllowByDefault;
  const String address = LowerASCIIText(ip);
  for (size_t i = 0; i < FFilters.size(); ++i)
    if (FFilters[i].Matches(address)) return FIsAllow[i];
  return false;
}

int TIPRestriction::RuleCount() {
  std::shared_lock guard(FLock);
  return static_cast<int>(FFilters.size());
}

}  // namespace vt
