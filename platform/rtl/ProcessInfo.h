// ProcessInfo: facts about the running process that the Parts take from the module loader.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

// The full path of the running executable (from /proc/self/exe; the link is read at each call).
// Empty when the system does not tell it.
String GetExecutableFileName();

}  // namespace vt
