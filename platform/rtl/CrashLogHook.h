// CrashLogHook: how code that sits below the process error log hands it a line. The error log
// installs its routine here when it starts; until then, and in programs without it, lines go
// nowhere. The arguments are those of the error log's lines: the entry class ("APP", "EXC",
// "ERR", "MSG"), the summary and the details. Callers never pass secrets (keys, passwords) in
// them. May be called from any thread; never raises.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

using TCrashLogProc = void (*)(const String& entryClass, const String& summary, const String& details);

// Installs the routine (null removes it). Meant for start-up and for tests.
void SetCrashLogHook(TCrashLogProc proc);
// Hands one line to the installed routine, if any.
void CallCrashLogHook(const String& entryClass, const String& summary, const String& details);

}  // namespace vt
