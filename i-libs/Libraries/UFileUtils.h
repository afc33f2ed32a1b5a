// UFileUtils: the file helpers the whole system uses to move byte strings to and from disk, make
// temporary files, test and clean directories, find files by masks and turn a text into a valid
// file name. The log analyzer reads an ".errlog" whole with LoadStringFromFile.
//
// Linux decisions (made once, here):
// - Paths are UTF-16 texts converted to UTF-8; the delimiter is '/', and the text helpers accept
//   '\' too where they cut paths.
// - Sizes and offsets are 64-bit inside, so a file above 2 GiB loads whole or fails clearly.
// - The temporary folder is the per-user folder $TMPDIR/orvandel-<uid> (else /tmp/...), mode 0700,
//   owner checked; temporary files are created new (O_EXCL, O_NOFOLLOW) with mode 0600.
// - A move never replaces an existing target (the platform's move fails there too).
// - DeleteDirectoryTree never follows a symbolic link: a link is removed, never entered.
// - A Windows "reparse point" is a symbolic link.
// All functions are reentrant; the shut-down lists are guarded by a lock.
#pragma once

#include <functional>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/StringsBase.h"
#include "platform/rtl/Types.h"

namespace vt {

// Raised by SaveBufferToFile (and what calls it): "Couldn't SaveBufferToFile "%s".\r\n%d: %s"
// with the file name, the errno value and its text.
VT_EXCEPTION(EFileSave, Exception);

// The whole file; empty when it cannot be opened or is not a regular file (never raises on a
// missing file). Raises EOutOfMemory when the file is too large to hold in memory.
RawByteString LoadStringFromFile(const String& fileName);
// min(file size - offset, maxCount) bytes from the offset; a short read shortens the result.
RawByteString LoadStringFromFileRange(const String& fileName, int64_t offset, int64_t maxCount);
// Raises EFileSave "Couldn't save "%s": it exists and is not a regular file" when something other
// than a regular file stands at the path (a directory, a FIFO, a device, a socket, a dangling
// link), and "Couldn't save "%s": it leads through a symbolic link that another user made in a
// folder everyone may write to" for a link the kernel's protected_symlinks rule would not follow
// (platform/rtl/FileIO.h); a missing path and a symbolic link to a regular file pass (a save
// follows the link and replaces the file it names). Every save that writes or replaces a file
// the user named checks its target with it first, so a save never writes into or replaces such
// a thing.
void CheckSaveTarget(const String& fileName);
// Writes the bytes to a new file beside the target and moves it over the target in one step
// (platform/rtl/FileIO.h), so the old content stays whole until the new one is; raises EFileSave
// on any failure (including a short write or a failed close, and a folder that refuses new
// files: the file is never rewritten in place) and for a target CheckSaveTarget refuses.
void SaveStringToFile(const String& fileName, const RawByteString& data);
void SaveBufferToFile(const String& fileName, const void* buffer, int64_t count);
// Opens or creates the file and appends the bytes; raises "Couldn't AppendStringToFile
// "%s".\r\n%s" when it cannot be opened or the bytes cannot all be written.
void AppendStringToFile(const String& fileName, const RawByteString& data);

// Moves or renames a file or directory; false when it fails, also when newName exists.
bool RenameOrMoveFile(const String& oldName, const String& newName);
// True when a new file can be created in dir (tried and removed at once).
bool IsDirectoryWritable(const String& dir);
// Last-write time (local TDateTime) of the first entry matching the path or mask; 0 when none.
TDateTime GetFileDateTime(const String& pathOrMask);
// Size of the first entry matching the path or mask as a signed 32-bit value; -1 when none.
int32_t GetFileSizeByName(const String& pathOrMask);
// The path in its canonical form (links and "." / ".." resolved when it exists), with a
// trailing delimiter.
String GetLongDirectoryPath(const String& path);
// The text up to and including the delimiter before the last part ("/a/b/" gives "/a/");
// empty when there is none.
String ExtractParentDirectory(const String& dir);
// The per-user temporary folder (UserFolders' GetUserTempDir) with a trailing delimiter, created
// when missing. Raises EOSError when that folder is not a private directory of this user.
String GetTempDirectory();
// Creates a new empty private file temp folder + prefix + 12-character token + ".tmp" and
// returns its name; raises EFileSave when it cannot.
String CreateTempFile();
String CreateTempFileWithPrefix(const String& prefix);
// A new temporary file with the given extension (".sql3", with its dot). Raises EFileSave when the
// temporary file cannot take that extension (a name too long, a folder in the extension).
String CreateTempFileWithExtension(const String& extension);
// The root of the system's files, with a trailing delimiter: "/" on Linux.
String GetSystemRootDir(bool preferWindowsDir);
// The text with every character that a file name cannot hold replaced by "_", and the device
// names (CON, NUL, COM1...) and "." / ".." prefixed with "_". Windows-strict, since files travel.
String MakeValidFileName(const String& text);
// The directory test: see the .cpp for how errors and links count.
bool DirectoryExists(const String& path, bool followLink = true);
// Deletes dir and everything below it; failures are ignored. Never leaves the tree through a link.
void DeleteDirectoryTree(const String& dir);

// Called for each directory the finder enters; set abort to stop the search there.
using TFindFilesDirectoryEvent = std::function<void(const String& dir, bool& abort)>;
// Adds to list dir + delimiter + name of each file (not directory) matching one of the masks
// (";"-separated, "*" and "?" wildcards, case-insensitive, "*.*" matches every name) whose
// last-write time lies strictly between the bounds (0 = no bound); recurse enters the
// subdirectories (never through a link). Entries come in name order.
void FindFilesByMasks(const String& dir, const String& masks, TStrings* list, bool recurse,
                      TDateTime dateFrom, TDateTime dateTo, const TFindFilesDirectoryEvent& onDirectory = nullptr);

// The text of a file, decoded by its detected encoding (UCharsetConvert: a byte-order mark, a
// UTF-16/32 byte pattern, an XML or HTML charset, else the ANSI code page); empty for an empty or
// missing file.
String LoadTextFromFile(const String& fileName);
// The text of a file's bytes, decoded as LoadTextFromFile decodes them (empty for no bytes).
String TextOfFileBytes(const RawByteString& bytes);

// Shut-down lists: files deleted and directory trees removed at module shut-down.
void DeleteFileAtShutdown(const String& fileName);
void DeleteDirectoryAtShutdown(const String& dir);

// Module shut-down step.
void FinalizeFileUtils();

}  // namespace vt
