#include "platform/rtl/FileIO.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
const char16_t kPlantedLink[] =
    u"it leads through a symbolic link that another user made in a folder everyone may write to";
const char16_t kFolderRefuses[] =
    u"its folder refuses new files, and a file is only ever replaced whole (never rewritten in place)";

// The kernel's fs.protected_symlinks rule, applied whatever the system's setting: a link in a
// sticky folder that everyone may write to is followed only when it belongs to the follower or
// to the folder's owner. `folder` is the stat of the folder holding the link.
bool MayFollowLink(const struct stat& link, const struct stat& folder) {
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// The path with every symbolic link on it resolved, the way the kernel's path walk goes, each
// link checked with MayFollowLink first (a refused one raises ESaveTargetRefused naming the path).
// Where the walk meets a name it cannot look at (a missing one, say), the rest of the path is
// kept as it reads: the save that follows meets the same error.
std::string ResolveLinksOnPath(const std::string& path) {
  std::vector<std::string> pending;  // the names still to walk, the next one last
  auto push = [&pending](std::string_view text) {
    std::vector<std::string> names;
    for (size_t start = 0; start <= text.size();) {
      const size_t slash = std::min(text.find('/', start), text.size());
      if (slash > start) names.emplace_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
  };
  std::string resolved;
  if (path.empty() || path[0] != '/') {
    char* cwd = sys::getcwd(nullptr, 0);
    if (!cwd) return path;
    resolved = cwd;
    std::free(cwd);
  }
  push(path);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      resolved.resize(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      continue;
    }
    const std::string folder = resolved.empty() ? "/" : resolved;
    const std::string candidate = resolved + "/" + name;
    struct stat st {};
    const bool looked = sys::lstat(candidate.c_str(), &st) == 0;
    if (!looked || !S_ISLNK(st.st_mode)) {
      resolved = candidate;
      if (looked) continue;
      // Not there (or not to be looked at): the rest stays as written.
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) resolved += "/" + *it;
      return resolved;
    }
    struct stat holder {};
    if (sys::stat(folder.c_str(), &holder) != 0 || !MayFollowLink(st, holder)) RaiseRefused(path, kPlantedLink, EACCES);
    if (++links > 40) RaiseRefused(path, kNotRegular);
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = sys::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0) RaiseWriteError(errno, path);
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') resolved.clear();
    push(target);
  }
  return resolved.empty() ? "/" : resolved;
}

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

RawByteString ReadWholeFile(const std::string& path) {
  TFileDescriptor fd(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return {};
  try {
    return ReadAllFromDescriptor(fd.Get(), path);
  } catch (const EOSError&) {
    return {};
  }
}

std::string ResolveSaveTarget(const String& fileName, bool followLinks) {
  const std::string path = ToUTF8(fileName);
  struct stat st {};
  if (sys::lstat(path.c_str(), &st) != 0 && errno != ENOENT) RaiseWriteError(errno, path);
  const bool isLink = S_ISLNK(st.st_mode);
  if (st.st_mode != 0 && !isLink && !S_ISREG(st.st_mode)) RaiseRefused(path, kNotRegular);
  if (isLink && !followLinks) RaiseRefused(path, u"it is a symbolic link");
  // Every link on the way, the folders' and the name's own, passes the kernel's rule for links
  // others planted; a save never relies on the system's setting for it, since the move onto the
  // resolved name would step around the kernel's check.
  const std::string target = ResolveLinksOnPath(path);
  if (!isLink) return path;
  // The link's final target; a dangling link or one to anything but a regular file is refused.
  if (sys::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) RaiseRefused(path, kNotRegular);
  return target;
}

bool ReplaceFileAtomically(const String& fileName, const std::function<void(int fd, const std::string& tempPath)>& write,
                           const TReplaceOptions& options) {
  if (!options.Replace) {
    // Whatever stands at the name, a file or a link, is kept.
    struct stat st {};
    if (sys::lstat(ToUTF8(fileName).c_str(), &st) == 0) return false;
  }
  struct stat old {};
  std::string target;
  bool exists;
  if (options.ReplaceLinks && sys::lstat(ToUTF8(fileName).c_str(), &old) == 0 && S_ISLNK(old.st_mode)) {
    // The link itself goes: the new file takes its name, with the new file's mode.
    target = ToUTF8(fileName);
    exists = false;
  } else {
    target = ResolveSaveTarget(fileName, options.FollowLinks);
    exists = sys::stat(target.c_str(), &old) == 0;
  }
  if (exists && !options.Replace) return false;

  // 1. A new temporary file beside the target: created exclusively, so neither another writer
  // nor a name planted in the folder is ever written through.
  std::string temp;
  TFileDescriptor fd;
  for (int attempt = 0; !fd.Valid(); ++attempt) {
    temp = options.TemporaryName ? options.TemporaryName(target, attempt) : DefaultTemporaryName(target);
    fd = TFileDescriptor(sys::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                exists && options.KeepMode ? 0600 : options.NewFileMode));
    if (fd.Valid()) break;
    const int code = errno;
    if (code == EEXIST && attempt < 1000) continue;
    // A folder that refuses new names gets no file written into in place: a failure half-way or
    // a reader at that moment would meet half a file.
    if ((code == EACCES || code == EPERM || code == EROFS) && exists && options.Replace) {
      throw EOSError(code, Format(u"Couldn't save \"%s\": %s.\r\n%s", {UTF8Decode(target), kFolderRefuses, SysErrorMessage(code)}));
    }
    RaiseWriteError(code, target);
  }
  TScopeExit removeTemp([&temp] { sys::unlink(temp.c_str()); });

  // 2. The content, complete and on disk, with the replaced file's permissions.
  write(fd.Get(), temp);
  if (exists && options.KeepMode && sys::fchmod(fd.Get(), old.st_mode & 07777) != 0) RaiseWriteError(errno, target);
  if (options.Flush && sys::fsync(fd.Get()) != 0) RaiseWriteError(errno, target);
  if (!options.KeptOpen) {
    if (const int code = fd.Close()) RaiseWriteError(code, target);
  }
  if (options.BeforeReplace) options.BeforeReplace(target);

  // 3. The move. link() never replaces an existing name; rename() replaces it in one step.
  if (options.Replace) {
    if ((options.Rename ? options.Rename : &sys::rename)(temp.c_str(), target.c_str()) != 0) RaiseWriteError(errno, target);
    removeTemp.Dismiss();
  } else if (sys::link(temp.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return false;
    RaiseWriteError(errno, target);
  }
  if (options.Flush) FlushFolder(FolderOfPath(target));
  if (options.KeptOpen) *options.KeptOpen = std::move(fd);
  return true;
}

bool ReplaceFileContent(const String& fileName, std::string_view data, const TReplaceOptions& options) {
  return ReplaceFileAtomically(
      fileName, [data](int fd, const std::string& path) { WriteAllToDescriptor(fd, data, path); }, options);
}

}  // namespace vt
