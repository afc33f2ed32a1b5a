// UCrashLogging: the process error log's sink list, its log routine and the file sink.
//
// Every part of the system writes its diagnostic lines through `CrashLog`: a line has a kind
// ("APP" program start and stop, "EXC" an exception, "ERR" an error shown to the user, "MSG"
// information), a summary and details, and goes to every registered sink in order, on the calling
// thread. The one sink the system installs (UCrashTools' ConfigureCrashLog) is `CrashLogFileSink`,
// which appends the line to the log file and moves the file aside when it grows past its limit.
//
// Secrets never reach a sink in the clear: `CrashLog` masks them first (see MaskLogSecrets).
//
// Threads: `CrashLog` and the sink may be called from any thread. Sinks are added during start-up
// only (the list is read without a lock afterwards). The file sink works under one process-wide
// lock from the formatting of the line to the end of the rotation, and under an advisory file
// lock (flock) against other processes that write the same file, so lines never interleave and
// only one writer moves the file aside.
#pragma once

#include <vector>

#include "platform/rtl/Types.h"

namespace vt {

// A sink: entry class, summary, details and attachments (every routine of the system passes none).
using TLogRequestProcedure = void (*)(const String& entryClass, const String& summary, const String& details,
                                      const std::vector<RawByteString>& attachments);

// Appends a sink to the list (start-up only); a sink already in the list is not added again, so
// each line reaches it once.
void AddCrashLogSink(TLogRequestProcedure sink);
// Masks secrets in summary and details, then calls every sink in registration order with an empty
// attachment list. Never raises: a sink that fails loses the line, the other sinks still get it.
void CrashLog(const String& entryClass, const String& summary, const String& details);

// The file sink's log file (a full file name) and rotation size in MiB (values below 1 act as 1).
void SetCrashLogFile(const String& path, int rotateSizeMB);
// What SetCrashLogFile set (an empty path and 0 before), for the configuration's callers.
String GetCrashLogFile();
int GetCrashLogRotateSizeMB();

// The file sink. For each entry, a line
//   "dd/mm/yy - hh:nn:ss - <executable path> - <entry class> - <summary>[ - <details>]" CR LF
// (local time; line breaks inside summary or details continue on the next lines) is converted
// to the ANSI code page and appended to the log file, which is created when missing (mode 0600,
// never through a symbolic link; anything but a regular file is refused). When the file's size
// in whole MiB then exceeds the rotation size, the file is renamed to its name +
// ".yyyymmdd-hhnnss.bak"; the rename never replaces an existing file (it is then tried again
// after the next entry) and the next entry starts a new file. Every file-system error is
// swallowed: the entry is lost.
void CrashLogFileSink(const String& entryClass, const String& summary, const String& details,
                      const std::vector<RawByteString>& attachments);

// The text with the values of secrets replaced by "######":
// - the value after "=" or ":" (blanks allowed around them) of a name that contains "password",
//   "passwd", "passphrase", "pwd", "secret" or "token", or is "pass", "apikey", "api_key" or
//   "api-key" (letters in any case; the name may stand in quotes, as in JSON). A quoted value
//   ('...' or "...", a doubled quote continuing it) is masked up to its closing quote, any other
//   up to a blank, a line break or one of , ; & ) " '
// - the rest of the line after "Authorization:" or "Proxy-Authorization:";
// - the password of a URL's user information ("scheme://user:password@host").
// Texts without such names come back unchanged.
String MaskLogSecrets(StringView text);

// A command line (as GetProcessCommandLine writes it) with the values of secret options replaced
// by "######": the argument after an option whose name (without its leading dashes) is a secret
// name of MaskLogSecrets or ends in "key" ("--key", "--connection-key"), or the part after "=" of
// such an option ("--key=..."); then MaskLogSecrets on the whole. Quotes around a value stay.
String MaskCommandLineSecrets(StringView commandLine);

// Module start-up: installs CrashLog as the crash-log hook of the runtime, so that units below
// the error log write through it. Shut-down removes the hook and empties the sink list and the
// file settings.
void InitCrashLogging();
void FiniCrashLogging();

}  // namespace vt
