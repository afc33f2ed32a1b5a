#include "platform/rtl/FileIO.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/rtl/Crypto.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

// Largest single read or write: Linux moves at most about 2 GiB per call anyway.
constexpr size_t kSlice = size_t(1) << 30;

[[noreturn]] void RaiseWriteError(int code, std::string_view path) {
  throw EOSError(code, Format(u"Couldn't write the file \"%s\".\r\n%s", {UTF8Decode(path), SysErrorMessage(code)}));
}

[[noreturn]] void RaiseRefused(std::string_view path, const char16_t* reason, int code = EEXIST) {
  throw ESaveTargetRefused(code, Format(u"Couldn't save \"%s\": %s", {UTF8Decode(path), reason}), reason);
}

const char16_t kNotRegular[] = u"it exists and is not a regular file";
// A path ending in "/" (or "." or "..") whose last folder does not exist yet.
const char16_t kNamesFolder[] = u"the path names a folder, not a file";
const char16_t kDanglingLink[] = u"it is a symbolic link to a file that does not exist";
const char16_t kReadOnly[] = u"it is read-only (no one may write to it)";
const char16_t kPlantedLink[] =
    u"it leads through a symbolic link that another user made in a folder everyone may write to";
const char16_t kMovedFolder[] = u"a folder of its path moved while the save walked it";
const char16_t kFolderRefuses[] =
    u"its folder refuses new files, and a file is only ever replaced whole (never rewritten in place)";

// The kernel's fs.protected_symlinks rule, applied whatever the system's setting: a link in a
// sticky folder that everyone may write to is followed only when it belongs to the follower or
// to the folder's owner. `folder` is the stat of the folder holding the link.
bool MayFollowLink(const struct stat& link, const struct stat& folder) {
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// The rest of a path, one name at a time, the next one last.
class TPendingNames {
 public:
  void Push(std::string_view text) {
    const size_t first = FNames.size();
    for (size_t start = 0; start <= text.size();) {
      const size_t slash = std::min(text.find('/', start), text.size());
      if (slash > start) FNames.emplace_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    std::reverse(FNames.begin() + static_cast<ptrdiff_t>(first), FNames.end());
  }
  bool Empty() const { return FNames.empty(); }
  std::string Pop() {
    std::string name = std::move(FNames.back());
    FNames.pop_back();
    return name;
  }

 private:
  std::vector<std::string> FNames;
};

TFileDescriptor OpenFolderAt(int at, const char* name, std::string_view path) {
  TFileDescriptor fd(sys::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) RaiseWriteError(errno, path);
  return fd;
}

// The text of a symbolic link held open (O_PATH | O_NOFOLLOW): the link that was looked at is the
// one read, whatever happens to its name meanwhile.
std::string ReadLinkAt(int link, off_t size, std::string_view path) {
  std::string text(static_cast<size_t>(size > 0 ? size : PATH_MAX), '\0');
  for (;;) {
    const ssize_t n = sys::readlinkat(link, "", text.data(), text.size());
    if (n < 0) RaiseWriteError(errno, path);
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The walk goes the kernel's way, one name at a time, but on descriptors: each name is opened
// (never followed) from the folder held before it, and a link is checked and read through the
// descriptor of the link itself. What the walk ends in is held open, so a folder of the path
// swapped for something else afterwards changes nothing for the save. The textual path is kept
// beside it for messages (resolved only from where a link was followed).
//
// ".." goes back to the folder the walk came through: the parent it opens must be the folder held
// before (by device and inode), else a folder of the path moved meanwhile (another user moving a
// folder of theirs elsewhere would choose what ".." leads to) and the save is refused. Only a ".."
// above where the walk began (the working folder's parent, the root's own) is taken as it is.
// `keepAnything`: whatever stands at the name (a link, a folder, a FIFO) is reported as there
// (Exists, its lstat in Stat), not followed or refused: the look of a save that must not replace.
TSaveTarget WalkToSaveTarget(const String& fileName, bool followLinks, bool replaceLinks, bool keepAnything) {
  const std::string path = ToUTF8(fileName);
  if (path.empty()) RaiseWriteError(ENOENT, path);
  const bool absolute = path[0] == '/';
  TFileDescriptor folder = OpenFolderAt(AT_FDCWD, absolute ? "/" : ".", path);
  // The folders the walk went down through, the last one the folder's parent.
  std::vector<std::pair<dev_t, ino_t>> above;
  auto idOf = [&](int fd) {
    struct stat st {};
    if (sys::fstat(fd, &st) != 0) RaiseWriteError(errno, path);
    return std::make_pair(st.st_dev, st.st_ino);
  };
  std::pair<dev_t, ino_t> current = idOf(folder.Get());
  std::string resolved;  // the folder's path, without a trailing slash ("" for the root)
  if (!absolute) {
    char* cwd = sys::getcwd(nullptr, 0);
    if (!cwd) RaiseWriteError(errno, path);
    resolved = cwd;
    std::free(cwd);
    if (resolved == "/") resolved.clear();
  }
  TPendingNames pending;
  pending.Push(path);
  // A path that ends in a slash, "." or ".." names a folder, never a file.
  const bool namesFolder = path.back() == '/' || path == "." || path == ".." || path.ends_with("/.") ||
                           path.ends_with("/..");
  int links = 0;
  bool viaLink = false;  // the name reached is a followed link's target
  while (!pending.Empty()) {
    const std::string name = pending.Pop();
    const bool last = pending.Empty();
    if (name == "." || name == "..") {
      if (name == "..") {
        folder = OpenFolderAt(folder.Get(), "..", path);
        current = idOf(folder.Get());
        if (!above.empty()) {
          if (current != above.back()) RaiseRefused(path, kMovedFolder, EAGAIN);
          above.pop_back();
        }
        resolved.resize(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      }
      if (last) RaiseRefused(path, kNotRegular);
      continue;
    }
    TFileDescriptor node(sys::openat(folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node.Valid()) {
      const int code = errno;
      if (code != ENOENT || !last) RaiseWriteError(code, path);
      // A new file. Through a followed link that is a dangling link, which is refused.
      if (viaLink) RaiseRefused(path, kDanglingLink, ENOENT);
      if (namesFolder) RaiseRefused(path, kNamesFolder, EISDIR);
      TSaveTarget target;
      target.Path = viaLink ? resolved + "/" + name : path;
      target.Folder = std::move(folder);
      target.Name = name;
      return target;
    }
    struct stat st {};
    if (sys::fstat(node.Get(), &st) != 0) RaiseWriteError(errno, path);
    if (last && !viaLink && keepAnything) {
      TSaveTarget target;
      target.Path = path;
      target.Folder = std::move(folder);
      target.Name = name;
      target.Exists = true;
      target.Stat = st;
      return target;
    }
    if (S_ISLNK(st.st_mode)) {
      if (last && !viaLink && replaceLinks) {
        // The link itself goes: the new file takes its name.
        TSaveTarget target;
        target.Path = path;
        target.Folder = std::move(folder);
        target.Name = name;
        return target;
      }
      if (last && !viaLink && !followLinks) RaiseRefused(path, u"it is a symbolic link");
      struct stat holder {};
      if (sys::fstat(folder.Get(), &holder) != 0) RaiseWriteError(errno, path);
      if (!MayFollowLink(st, holder)) RaiseRefused(path, kPlantedLink, EACCES);
      if (++links > 40) RaiseRefused(path, kNotRegular);
      const std::string text = ReadLinkAt(node.Get(), st.st_size, path);
      if (!text.empty() && text[0] == '/') {
        folder = OpenFolderAt(AT_FDCWD, "/", path);
        current = idOf(folder.Get());
        above.clear();
        resolved.clear();
      }
      if (last) viaLink = true;
      pending.Push(text);
      if (pending.Empty()) RaiseRefused(path, kNotRegular);  // an empty link
      continue;
    }
    if (!last || namesFolder) {
      if (!S_ISDIR(st.st_mode)) RaiseWriteError(ENOTDIR, path);
      if (last) RaiseRefused(path, kNotRegular);
      above.push_back(current);
      current = {st.st_dev, st.st_ino};
      folder = std::move(node);
      resolved += "/" + name;
      continue;
    }
    if (!S_ISREG(st.st_mode)) RaiseRefused(path, kNotRegular);
    // A file that has no write permission for anyone is read-only: no save replaces it, whoever
    // makes it (a plain open for writing refuses it too, except to root, whom the attribute
    // stops as well).
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) RaiseRefused(path, kReadOnly, EACCES);
    TSaveTarget target;
    target.Path = viaLink ? resolved + "/" + name : path;
    target.Folder = std::move(folder);
    target.Name = name;
    target.Exists = true;
    target.Stat = st;
    return target;
  }
  RaiseRefused(path, kNotRegular);  // "/" itself
}

}  // namespace

TSaveTarget OpenSaveTarget(const String& fileName, bool followLinks, bool replaceLinks) {
  return WalkToSaveTarget(fileName, followLinks, replaceLinks, /*keepAnything*/ false);
}

std::string ResolveSaveTarget(const String& fileName, bool followLinks) {
  return OpenSaveTarget(fileName, followLinks).Path;
}

namespace {

std::string DefaultTemporaryName(const std::string& target) {
  return target + "." + ToUTF8(BytesToToken(CryptoRandomBytes(12), 12)) + ".tmp";
}

}  // namespace

TFileDescriptor::~TFileDescriptor() { Close(); }

TFileDescriptor& TFileDescriptor::operator=(TFileDescriptor&& other) noexcept {
  if (this != &other) {
    Close();
    FFd = other.Release();
  }
  return *this;
}

int TFileDescriptor::Close() {
  if (FFd < 0) return 0;
  const int fd = Release();
  // Linux frees the descriptor even when close reports an error: it is never retried.
  return sys::close(fd) == 0 ? 0 : errno;
}

namespace {

// A large buffer not yet touched is backed by huge pages where the system allows it: filling it
// then takes one fault per 2 MiB instead of one per page. Only the whole huge pages inside the
// buffer are advised; the advice is a hint, and its failure changes nothing.
void AdviseHugePages(void* data, size_t length) {
  constexpr uintptr_t kHugePage = 2u << 20;
  if (length < 2 * kHugePage) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + length) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

RawByteString ReadAllFromDescriptor(int fd, std::string_view path) {
  auto raise = [&](int code) {
    throw EOSError(code, Format(u"Couldn't read the file \"%s\".\r\n%s", {UTF8Decode(path), SysErrorMessage(code)}));
  };
  // Reads into `into` until it is full or the end comes; the bytes read.
  auto readInto = [&](char* into, size_t length) {
    size_t done = 0;
    while (done < length) {
      const ssize_t n = sys::read(fd, into + done, std::min(length - done, kSlice));
      if (n < 0) {
        if (errno == EINTR) continue;
        raise(errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  };
  RawByteString data;
  // A regular file is read straight into a buffer of its size; what it holds beyond that (it
  // grew meanwhile) or anything else is read a slice at a time to its end.
  struct stat st {};
  if (sys::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = sys::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && st.st_size > at) {
      const size_t expected = static_cast<size_t>(st.st_size - at);
      data.reserve(expected);
      AdviseHugePages(data.data(), data.capacity());
      data.resize(expected);
      const size_t got = readInto(data.data(), expected);
      data.resize(got);
      if (got < expected) return data;
    }
  }
  char buffer[65536];
  for (;;) {
    const size_t n = readInto(buffer, sizeof buffer);
    data.append(buffer, n);
    if (n < sizeof buffer) return data;
  }
}

void WriteAllToDescriptor(int fd, const void* data, size_t count, std::string_view path) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = sys::write(fd, p, std::min(count, kSlice));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseWriteError(errno, path);
    }
    if (n == 0) RaiseWriteError(ENOSPC, path);
    p += n;
    count -= static_cast<size_t>(n);
  }
}

std::string FolderOfPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void FlushFolder(const std::string& folder) {
  TFileDescriptor fd(sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid()) sys::fsync(fd.Get());
}

void FlushFolder(const TSaveTarget& target) {
  // The folder held is a path descriptor, which cannot be flushed: the same folder opened again
  // through it (a folder without read permission is not flushed).
  TFileDescriptor fd(sys::openat(target.Folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid()) sys::fsync(fd.Get());
}

RawByteString ReadWholeFile(const std::string& path) {
  TFileDescriptor fd(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return {};
  try {
    return ReadAllFromDescriptor(fd.Get(), path);
  } catch (const EOSError&) {
    return {};
  }
}

TFileDescriptor OpenWithoutWaiting(const std::string& path, int flags, mode_t mode) {
  TFileDescriptor fd(sys::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.Valid() && errno == EWOULDBLOCK && (flags & O_NONBLOCK) == 0) {
    // Another opener's lease on a regular file (a file server's) makes a non-blocking open give
    // up at once, where a plain open waits until the lease is given back. The file found at the
    // name is opened again, waiting, through a descriptor that cannot be swapped for a FIFO.
    TFileDescriptor node(sys::open(path.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW)));
    struct stat st {};
    if (node.Valid() && sys::fstat(node.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
      const std::string again = "/proc/self/fd/" + std::to_string(node.Get());
      fd = TFileDescriptor(sys::open(again.c_str(), (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC));
    } else {
      errno = EWOULDBLOCK;
    }
  }
  return fd;
}

TFileDescriptor OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  // Truncated only once it is known to be a regular file that may be written: the open's own
  // O_TRUNC would empty a read-only file for root before the look refused it.
  const bool truncate = (flags & O_TRUNC) != 0;
  flags &= ~O_TRUNC;
  // A file the open makes is the opener's to write whatever the umask left of `mode` (0277 makes
  // it 0400): only a file that stood there before may be refused as read-only. So a missing file
  // is made exclusively, which tells the two apart; one that exists is opened as it is. A dangling
  // link of this user's own (the exclusive open finds the link, the plain one no target) is
  // followed by hand to the name it gives, where the file is made exclusively in turn: `made` is
  // the name of the file this open made. Another's link is left to the kernel, whose rules on
  // following links in shared folders the hand would bypass: it gets the open as asked on the last
  // try, as a name that comes and goes between the two opens does.
  bool created = false;
  std::string made = path;
  TFileDescriptor fd;
  if ((flags & (O_CREAT | O_EXCL)) == O_CREAT) {
    int links = 0;
    for (int attempt = 0; attempt < 3 && !fd.Valid(); ++attempt) {
      fd = OpenWithoutWaiting(made, flags | O_EXCL, mode);
      if (fd.Valid()) {
        created = true;
      } else if (errno == EEXIST) {
        fd = OpenWithoutWaiting(made, attempt < 2 ? flags & ~O_CREAT : flags, mode);
        if (!fd.Valid() && errno != ENOENT) break;
        if (!fd.Valid() && attempt < 2) {
          struct stat entry {};
          char target[PATH_MAX];
          ssize_t n = 0;
          if (sys::lstat(made.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode) && entry.st_uid == ::geteuid())
            n = sys::readlink(made.c_str(), target, sizeof target);
          if (n > 0 && static_cast<size_t>(n) < sizeof target) {
            if (++links > 40) {  // as the kernel's own limit of links on one path
              errno = ELOOP;
              break;
            }
            const std::string to(target, static_cast<size_t>(n));
            const size_t slash = made.rfind('/');
            made = to[0] == '/' || slash == std::string::npos ? to : made.substr(0, slash + 1) + to;
            --attempt;  // a link followed is no failed attempt
          }
        }
      } else {
        break;
      }
    }
  } else {
    fd = OpenWithoutWaiting(path, flags, mode);
    created = fd.Valid() && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  }
  if (!fd.Valid()) {
    // A FIFO without a reader refuses a non-blocking open to write (ENXIO), as a device without
    // its hardware does: what stands there is no regular file either way.
    struct stat st {};
    if (errno == ENXIO && sys::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) errno = kNotRegularFile;
    return fd;
  }
  struct stat st {};
  int code = 0;
  if (sys::fstat(fd.Get(), &st) != 0) {
    code = errno;
  } else if (!S_ISREG(st.st_mode)) {
    code = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
  } else if (!created && (flags & O_ACCMODE) != O_RDONLY && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    code = EACCES;  // read-only: refused to root as well, whom the kernel would let write
  } else {
    // Emptied last, once nothing else can fail: a failed open keeps what the file held.
    if ((flags & O_NONBLOCK) == 0) {
      const int now = sys::fcntl(fd.Get(), F_GETFL);
      if (now < 0 || sys::fcntl(fd.Get(), F_SETFL, static_cast<long>(now & ~O_NONBLOCK)) != 0) code = errno;
    }
    if (code == 0 && truncate && (flags & O_ACCMODE) != O_RDONLY && sys::ftruncate(fd.Get(), 0) != 0) code = errno;
  }
  if (code != 0) {
    fd.Close();
    // A file this open made goes again: a failed open leaves no new empty file behind.
    if (created) sys::unlink(made.c_str());
    errno = code;
  }
  return fd;
}

String OpenFailureText(int code) {
  return code == kNotRegularFile ? String(u"It is not a regular file") : SysErrorMessage(code);
}

bool ReplaceFileAtomically(const String& fileName, const std::function<void(int fd, const std::string& tempPath)>& write,
                           const TReplaceOptions& options) {
  // A save that must not replace keeps whatever stands at the name, a file or a link: it looks
  // there through the same walk, so it answers for the folder it would write in.
  const TSaveTarget target = WalkToSaveTarget(fileName, options.FollowLinks, options.ReplaceLinks, !options.Replace);
  if (target.Exists && !options.Replace) return false;
  const int folder = target.Folder.Get();

  // 1. A new temporary file beside the target: created exclusively, so neither another writer
  // nor a name planted in the folder is ever written through.
  std::string tempPath, tempName;
  TFileDescriptor fd;
  for (int attempt = 0; !fd.Valid(); ++attempt) {
    tempPath = options.TemporaryName ? options.TemporaryName(target.Path, attempt) : DefaultTemporaryName(target.Path);
    tempName = tempPath.substr(tempPath.rfind('/') + 1);
    fd = TFileDescriptor(sys::openat(folder, tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     target.Exists && options.KeepMode ? 0600 : options.NewFileMode));
    if (fd.Valid()) break;
    const int code = errno;
    if (code == EEXIST && attempt < 1000) continue;
    // A folder that refuses new names gets no file written into in place: a failure half-way or
    // a reader at that moment would meet half a file.
    if ((code == EACCES || code == EPERM || code == EROFS) && target.Exists && options.Replace) {
      throw EOSError(code, Format(u"Couldn't save \"%s\": %s.\r\n%s", {UTF8Decode(target.Path), kFolderRefuses, SysErrorMessage(code)}));
    }
    RaiseWriteError(code, target.Path);
  }
  TScopeExit removeTemp([folder, &tempName] { sys::unlinkat(folder, tempName.c_str(), 0); });

  // 2. The content, complete and on disk, with the replaced file's permissions.
  write(fd.Get(), tempPath);
  if (target.Exists && options.KeepMode && sys::fchmod(fd.Get(), target.Stat.st_mode & 07777) != 0)
    RaiseWriteError(errno, target.Path);
  if (options.Flush && sys::fsync(fd.Get()) != 0) RaiseWriteError(errno, target.Path);
  if (!options.KeptOpen) {
    if (const int code = fd.Close()) RaiseWriteError(code, target.Path);
  }
  if (options.BeforeReplace) options.BeforeReplace(target);

  // 3. The move, inside the folder held open. renameat() replaces the name in one step;
  // renameat2() with RENAME_NOREPLACE never replaces one, and leaves no second name to remove (a
  // failed removal of one would leave a copy of the file behind a save reported done). Where the
  // file system cannot do that, linkat() never replaces either, and the temporary name goes.
  if (options.Replace) {
    if (sys::renameat(folder, tempName.c_str(), folder, target.Name.c_str()) != 0) RaiseWriteError(errno, target.Path);
    removeTemp.Dismiss();
  } else if (sys::renameat2(folder, tempName.c_str(), folder, target.Name.c_str(), RENAME_NOREPLACE) == 0) {
    removeTemp.Dismiss();
  } else if (errno == EEXIST) {
    return false;
  } else if (errno != EINVAL && errno != ENOSYS) {
    RaiseWriteError(errno, target.Path);
  } else if (sys::linkat(folder, tempName.c_str(), folder, target.Name.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    RaiseWriteError(errno, target.Path);
  } else {
    // Linked in: the temporary name goes now, tried again when it fails (the file would keep a
    // second name beside the one saved, a key file's too). One that stays is the save's error.
    removeTemp.Dismiss();
    int code = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      code = sys::unlinkat(folder, tempName.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
      if (code == 0) break;
    }
    if (code != 0) RaiseWriteError(code, tempPath);
  }
  if (options.Flush) FlushFolder(target);
  if (options.KeptOpen) *options.KeptOpen = std::move(fd);
  return true;
}

bool ReplaceFileContent(const String& fileName, std::string_view data, const TReplaceOptions& options) {
  return ReplaceFileAtomically(
      fileName, [data](int fd, const std::string& path) { WriteAllToDescriptor(fd, data, path); }, options);
}

}  // namespace vt
