// Process: facts about the running executable.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

// The absolute path of the running executable (from /proc/self/exe; empty when unreadable).
// Computed once.
String ExecutablePath();

}  // namespace vt
