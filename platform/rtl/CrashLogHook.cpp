#include "platform/rtl/CrashLogHook.h"

#include <atomic>

namespace vt {

namespace {
std::atomic<TCrashLogProc>& Hook() {
  static std::atomic<TCrashLogProc> hook{nullptr};
  return hook;
}
}  // namespace

void SetCrashLogHook(TCrashLogProc proc) { Hook().store(proc); }

void CallCrashLogHook(const String& entryClass, const String& summary, const String& details) {
  const TCrashLogProc proc = Hook().load();
  if (!proc) return;
  try {
    proc(entryClass, summary, details);
  } catch (...) {
    // Logging never raises; a line that cannot be written is lost.
  }
}

}  // namespace vt
