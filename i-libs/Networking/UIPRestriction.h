// UIPRestriction: whether a client IP address may use a service, from "allow" and "forbid" masks
// in one section of the program's settings file. The rules follow the file: when its time stamp
// changes they are read again (looked at no more than once every 2 seconds, and only while
// addresses are being tested), so an administrator can change them while the program runs. The
// admin-session security keeps one restriction for the section "AdminSessionIP".
//
// A rule is a line "allow=<mask>" or "forbid=<mask>" (keys in any case, repeatable; other keys
// ignored); the mask is lower-cased and uses TMask's syntax. No rule: AllowByDefault (true).
// Otherwise the first mask that matches the lower-cased address decides; none matching refuses.
// A missing file or section has no rules. A file that exists but cannot be read refuses every
// address until a read succeeds (an "ERR" line when it turns unreadable): a restriction fails
// closed. While it is unreadable every check reads it again, as making it readable (its mode,
// its owner) may leave its time stamp as it was.
//
// Thread-safe: Allowed may run on many threads at once (a scan holds the read lock, a reload the
// write lock); the check time and the time stamp are atomics.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/rtl/Types.h"

namespace vt {

// A file-name mask: "*" any run of characters, "?" one character, "[set]" one character of the
// set, with ranges "[a-z]" and negation "[!set]"; compared without regard to ASCII case. A mask
// with a "[" never closed is malformed: Valid is false and it matches nothing.
class TMask {
 public:
  explicit TMask(StringView mask);
  bool Matches(StringView text) const;
  bool Valid() const { return FValid; }

 private:
  String FMask;
  bool FValid = true;
};

class IIPRestriction {
 public:
  virtual ~IIPRestriction() = default;
  virtual bool Allowed(const String& ip) = 0;
};
using IIPRestrictionRef = std::shared_ptr<IIPRestriction>;

// Where a restriction reads its rules and its clock: the settings file's name and the millisecond
// tick (tests give their own).
struct TIPRestrictionSources {
  std::function<String()> SettingsFileName;
  std::function<uint64_t()> TickCount;
};
// GetSettingsFileName and GetTickCount64.
TIPRestrictionSources DefaultIPRestrictionSources();

class TIPRestriction : public IIPRestriction {
 public:
  // Reads the rules of the section at once.
  explicit TIPRestriction(const String& iniSection, TIPRestrictionSources sources = DefaultIPRestrictionSources());
  ~TIPRestriction() override;

  bool Allowed(const String& ip) override;
  bool AllowByDefault() const { return FAllowByDefault; }
  void SetAllowByDefault(bool v) { FAllowByDefault = v; }
  int RuleCount();

 private:
  // Under the write lock. A settings file that cannot be read drops the rules and sets FUnreadable
  // (an "ERR" line when it was readable before); a malformed mask is kept (it matches nothing) and
  // logged once.
  void Reload();
  void CheckForChange();

  std::shared_mutex FLock;
  std::atomic<uint64_t> FNextCheck{0};
  std::atomic<int64_t> FTimeStamp{0};  // the file's modification time in nanoseconds; 0 for none
  String FSection;
  std::vector<TMask> FFilters;
  std::vector<bool> FIsAllow;
  std::atomic<bool> FAllowByDefault{true};
  // The last read failed: every address is refused.
  std::atomic<bool> FUnreadable{false};
  TIPRestrictionSources FSources;
};

}  // namespace vt
