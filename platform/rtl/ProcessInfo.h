// ProcessInfo: facts about the running process that the system takes from the module loader.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

// The full path of the running executable (from /proc/self/exe; the link is read at each call).
// Empty when the system does not tell it.
String GetExecutableFileName();

// The process's command line as one text: the arguments (from /proc/self/cmdline) joined by
// blanks, an argument that is empty or holds a blank, a tab or a double quote written in double
// quotes with each inner double quote doubled. Empty when the system does not tell it.
String GetProcessCommandLine();

}  // namespace vt
