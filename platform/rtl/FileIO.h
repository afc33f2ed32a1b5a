// FileIO: the one road by which the program and its tools write whole files, and the small pieces
// it is built of.
//
// - TFileDescriptor owns an open descriptor and closes it once.
// - ReadAllFromDescriptor / WriteAllToDescriptor move every byte, retrying on EINTR and on short
//   counts; a write that makes no progress counts as a full disk.
// - ReplaceFileAtomically writes a file under a new temporary name in the target's own folder
//   (created with O_EXCL, never through an existing name), flushes it, and then moves it over the
//   target in one step, so a reader of the target (another process of the same user, too) sees
//   the old content or the new, never a part, and a failed save leaves the old file as it was.
//   The folder is flushed after the move, so the new name survives a crash.
//   Targets: a missing name or a regular file is replaced; a symbolic link to a regular file is
//   followed (the file it names is replaced in the link target's folder, the link stays) unless
//   the caller refuses links; a folder, FIFO, device, socket or dangling link is refused with
//   ESaveTargetRefused. The mode of a replaced file is kept; a new file gets the given mode (less
//   the umask).
//   Links others planted: every link on the path (the folders' and the name's own) is followed
//   only where the kernel's fs.protected_symlinks would follow it, whatever the system's setting:
//   a link in a sticky folder that everyone may write to only when it belongs to this user or to
//   the folder's owner. Any other is refused with ESaveTargetRefused and nothing is written (the
//   move onto the resolved name would otherwise step around the kernel's own check).
//   A folder that refuses new files (EACCES, EPERM, EROFS) fails the save with EOSError and the
//   file stays as it was: a file is never rewritten in place, where a failure half-way or a
//   reader at that moment would meet half of it.
//   The path is walked once, a name at a time on descriptors (OpenSaveTarget), and the save then
//   works in the folder the walk ended in, held open: the temporary file's creation, the move,
//   the clean-up and the flush never walk the path again, so a folder of it swapped for a link
//   meanwhile cannot send the save elsewhere. A ".." leads back to the folder the walk came down
//   through; when that folder is no longer the parent (a folder of the path moved meanwhile) the
//   save is refused with ESaveTargetRefused.
//
// Every function is reentrant. Errors raise EOSError (or ESaveTargetRefused, an EOSError) with the
// errno value and a text naming the path.
#pragma once

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/Types.h"

namespace vt {

// A save refused because of what stands at the target's name (or on the path to it). The message
// is "Couldn't save "<name>": " and the reason.
class ESaveTargetRefused : public EOSError {
 public:
  ESaveTargetRefused(int errorCode, String message, String reason)
      : EOSError(errorCode, std::move(message)), Reason(std::move(reason)) {}
  // Why, in words that follow a colon ("it exists and is not a regular file").
  String Reason;
  const char16_t* ClassName() const override { return u"ESaveTargetRefused"; }
  std::shared_ptr<const Exception> Clone() const override { return std::make_shared<ESaveTargetRefused>(*this); }
  [[noreturn]] void Rethrow() const override { throw *this; }
};

class TFileDescriptor {
 public:
  explicit TFileDescriptor(int fd = -1) : FFd(fd) {}
  ~TFileDescriptor();
  TFileDescriptor(TFileDescriptor&& other) noexcept : FFd(other.Release()) {}
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept;
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  // Closes now; returns 0 or the errno of a failed close (the descriptor is gone either way).
  int Close();

 private:
  int FFd;
};

// Reads from the descriptor's position to its end. `path` names the file in errors.
RawByteString ReadAllFromDescriptor(int fd, std::string_view path);
// Writes every byte at the descriptor's position.
void WriteAllToDescriptor(int fd, const void* data, size_t count, std::string_view path);
inline void WriteAllToDescriptor(int fd, std::string_view data, std::string_view path) {
  WriteAllToDescriptor(fd, data.data(), data.size(), path);
}
// Flushes a folder's entries (best effort), so a name moved into it stays after a crash.
void FlushFolder(const std::string& folder);
// The folder part of a path ("." when it has none).
std::string FolderOfPath(const std::string& path);
// The whole of a small file of the system (/proc, /etc): empty when it cannot be opened or read.
RawByteString ReadWholeFile(const std::string& path);

// open(2) with O_NONBLOCK and O_CLOEXEC added, so that whatever stands at the name (a FIFO
// without its other end, a device) never makes it wait; only a regular file that another opener
// holds a lease on (a file server's) is waited for, as a plain open waits until the lease is given
// back, and comes back without O_NONBLOCK. What was opened is the caller's to look at.
TFileDescriptor OpenWithoutWaiting(const std::string& path, int flags, mode_t mode = 0);

// Opens a file to read, write or append (flags as open(2)'s; with O_CREAT a missing one is made
// with `mode`), only where a regular file stands at the name: the open never waits for a FIFO's
// other end and never acts on a device (it is made non-blocking, the descriptor is looked at,
// and O_NONBLOCK is cleared again for the regular file handed back; O_TRUNC empties it only after
// that look, and a leased file is waited for as OpenWithoutWaiting waits). Anything else is
// closed and an invalid descriptor comes back with errno set: EISDIR for a folder,
// kNotRegularFile for the rest (a FIFO, device or socket), EACCES for a file opened to write that
// no one may write to (read-only, for root as well); OpenFailureText gives the words for each.
// A file the open made itself is never read-only to it, whatever the umask left of `mode`, and one
// it made is removed again when the open fails after all.
constexpr int kNotRegularFile = EINVAL;
TFileDescriptor OpenRegularFile(const std::string& path, int flags, mode_t mode = 0666);
// "It is not a regular file" for kNotRegularFile, the system's text for any other errno.
String OpenFailureText(int code);

// Where a save goes: the folder its path led to, held open for as long as the object lives (as
// a path descriptor, good for the *at calls), and the file's name in that folder.
struct TSaveTarget {
  TFileDescriptor Folder;
  std::string Name;
  // The file's path for messages: the path as written, or where a followed link led.
  std::string Path;
  // A regular file stands at the name (Stat is its status), else nothing does.
  bool Exists = false;
  struct stat Stat {};
};
// Flushes the target's folder (best effort).
void FlushFolder(const TSaveTarget& target);

struct TReplaceOptions {
  // Mode of a file that does not exist yet (the umask applies). An existing file keeps its own
  // unless KeepMode is off, when it gets NewFileMode too.
  unsigned NewFileMode = 0666;
  bool KeepMode = true;
  // False: a symbolic link at the name is refused instead of followed (private files).
  bool FollowLinks = true;
  // True: a symbolic link at the name is neither followed nor refused but replaced itself by the
  // new file (a file of a private folder that must be a regular file of ours, such as an
  // extracted engine).
  bool ReplaceLinks = false;
  // False: an existing file is never replaced; ReplaceFileAtomically then returns false for it
  // (the check and the move are one step, so of two writers exactly one wins).
  bool Replace = true;
  // Flush the file before the move and the folder after it.
  bool Flush = true;
  // Keeps the written file open: its descriptor (read/write, at its end) goes to `KeptOpen`.
  TFileDescriptor* KeptOpen = nullptr;
  // The temporary name for attempt n (0, 1, ...), the full path of a name in the target's folder
  // (its last part is the name used); empty: the target's name + "." + a random token + ".tmp".
  // A name that exists is skipped.
  std::function<std::string(const std::string& target, int attempt)> TemporaryName;
  // Runs after the temporary file is complete and flushed, just before it moves over the target
  // (the file's name in the folder held open). An error here removes the temporary file and
  // leaves the target alone.
  std::function<void(const TSaveTarget& target)> BeforeReplace;
};

// The folder and name a save of `fileName` replaces: the name itself, or the regular file a
// symbolic link names (with followLinks), or the link itself (with replaceLinks). Raises
// ESaveTargetRefused for anything else that stands there and for a link on the path that the
// rule for links others planted refuses, EOSError when the path cannot be walked (a missing
// folder: ENOENT).
TSaveTarget OpenSaveTarget(const String& fileName, bool followLinks = true, bool replaceLinks = false);
// OpenSaveTarget's path only.
std::string ResolveSaveTarget(const String& fileName, bool followLinks = true);

// Writes a new file with `write` (given the open temporary descriptor and its path) and moves it
// over `fileName` as described above. Returns false only when Replace is off and the target
// exists. The temporary file is removed on every failure.
bool ReplaceFileAtomically(const String& fileName, const std::function<void(int fd, const std::string& tempPath)>& write,
                           const TReplaceOptions& options = {});
// The same with the whole content given.
bool ReplaceFileContent(const String& fileName, std::string_view data, const TReplaceOptions& options = {});

}  // namespace vt
