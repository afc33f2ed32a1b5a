// UserFolders: the per-user folders where the program keeps files it writes and reads back later
// (key files, the settings it protects, extracted engines, crash pages), and the private files in
// them.
//
// Both folders are private: created with mode 0700, and an existing one is used only when it is
// a real directory (not a symbolic link), owned by the effective user and writable by nobody else.
// On Linux a shared temporary folder such as /tmp lets any local user plant a file or a symbolic
// link under a predictable name, so nothing of ours goes there directly:
// - the Orvandel data folder: $XDG_DATA_HOME/Orvandel/ ($XDG_DATA_HOME defaults to
//   ~/.local/share; a relative value is ignored, as the XDG base-directory rules say). Kept
//   across restarts: what must survive a reboot lives here.
// - the per-user temporary folder: $TMPDIR/orvandel-<uid>/ ($TMPDIR defaults to /tmp). It may be
//   emptied at boot.
// The environment is read at every call (tests point it elsewhere); folders are created on demand.
// Failures raise EOSError with the errno value and a text naming the path.
//
// Private files are opened with O_NOFOLLOW and created with O_EXCL, mode 0600. All functions are
// reentrant.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

// The Orvandel data folder with a trailing '/', created when missing (missing parents too).
String GetOrvandelDataDir();
// The per-user temporary folder with a trailing '/', created when missing ($TMPDIR must exist).
String GetUserTempDir();

// Makes `folder` a private folder: creates it (and its missing parents, each 0700), or checks
// that the existing one is a directory, not a symbolic link, owned by the effective user and not
// writable by group or others.
void ForcePrivateDirectory(const String& folder);

// Reads a private file whole. False (and `data` empty) when no file of that name exists. Refuses
// (EOSError) a symbolic link, anything but a regular file, a file of another owner and a file that
// group or others may read or write.
bool LoadPrivateFile(const String& fileName, RawByteString& data);

// Writes a private file whole: the bytes go to a new temporary file beside it (O_EXCL, mode 0600),
// are flushed to disk, and the file is then moved to its name in one step, so a reader sees the
// old content or the new, never a part. With `replace` false an existing file of that name is left
// alone and the result is false (the check and the move are one step, so two processes cannot
// both win). Raises EOSError when the folder cannot be written.
bool SavePrivateFile(const String& fileName, const RawByteString& data, bool replace);

// Renames a file to its name + ".yyyymmdd-hhnnss.bak" (local time; "-2", "-3"... before ".bak"
// when that name is taken), never replacing another file, and returns the new name. Raises
// EOSError when the file cannot be moved.
String KeepFileAside(const String& fileName);

}  // namespace vt
