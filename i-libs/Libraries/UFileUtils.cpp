// UFileUtils: whole-file byte strings, temporary files, directory tests, the mask finder and
// valid file names, over the POSIX file calls. Everything that removes or creates files works
// relative to an open directory descriptor or with O_NOFOLLOW, so a symbolic link placed in a
// shared folder can neither redirect a new file nor lead a deletion out of its tree.
#include "Libraries/UFileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ctime>
#include <mutex>
#include <new>

#include "Libraries/UCharsetConvert.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/UserFolders.h"

namespace vt {

namespace {

constexpr int64_t kWriteSlice = 33554432;  // 32 MiB per write call

std::string Path8(const String& path) { return UTF8Encode(path); }

bool IsDelimiter(Char c) { return c == u'/' || c == u'\\'; }

// A token of random characters from the URL-safe base64 alphabet (6 random bits each).
String RandomToken(int length) { return BytesToToken(CryptoRandomBytes(static_cast<size_t>(length)), length); }

// Local date-time of a file time, days since 30/12/1899 plus the time of day.
TDateTime FileTimeToDateTime(const struct timespec& ts) {
  struct tm local {};
  const time_t seconds = ts.tv_sec;
  if (!::localtime_r(&seconds, &local)) return 0;
  // Days from the civil date (proleptic Gregorian), then relative to 30/12/1899.
  auto daysFromCivil = [](int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
  };
  const int64_t days = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                     static_cast<unsigned>(local.tm_mday)) -
                       daysFromCivil(1899, 12, 30);
  const double secondOfDay = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + ts.tv_nsec / 1e9;
  return static_cast<double>(days) + secondOfDay / 86400.0;
}

Char FoldCase(Char c) { return c >= u'a' && c <= u'z' ? static_cast<Char>(c - 32) : c; }

// Windows mask semantics: '*' any run, '?' one character, ASCII case ignored; "*.*" and "*"
// match every name, and a mask ending in ".*" also matches the name without an extension.
bool MatchesMask(StringView name, StringView mask) {
  if (mask == u"*.*" || mask == u"*") return true;
  size_t n = 0, m = 0, starMask = StringView::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == u'?' || FoldCase(mask[m]) == FoldCase(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == u'*') {
      starMask = m++;
      starName = n;
    } else if (starMask != StringView::npos) {
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  if (m + 2 == mask.size() && mask[m] == u'.' && mask[m + 1] == u'*') return true;
  return m == mask.size();
}

bool HasWildcard(StringView s) { return s.find_first_of(u"*?") != StringView::npos; }

// The names of a directory (without "." and ".."), sorted so that "the first match" is stable.
std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = sys::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return names;
  while (const dirent* e = sys::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  sys::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// stat of the path, or of the first entry its last part matches when that part is a mask.
bool StatPathOrMask(const String& pathOrMask, struct stat& st) {
  const size_t cut = pathOrMask.find_last_of(u"/\\");
  const String last = cut == String::npos ? pathOrMask : pathOrMask.substr(cut + 1);
  if (!HasWildcard(last)) return sys::stat(Path8(pathOrMask).c_str(), &st) == 0;
  const std::string dir = cut == String::npos ? std::string() : Path8(pathOrMask.substr(0, cut + 1));
  for (const std::string& name : ListNames(dir)) {
    if (MatchesMask(UTF8Decode(name), last) && sys::stat((dir + name).c_str(), &st) == 0) return true;
  }
  return false;
}

[[noreturn]] void RaiseFileSave(const String& fileName, int error) {
  throw EFileSave(Format(u"Couldn't SaveBufferToFile \"%s\".\r\n%d: %s", {fileName, error, SysErrorMessage(error)}));
}

// Writes all bytes; false with errno set when the file refuses some (a zero-byte write counts
// as a full disk).
bool WriteAll(int fd, const uint8_t* p, int64_t count) {
  while (count > 0) {
    const ssize_t n = sys::write(fd, p, static_cast<size_t>(std::min(count, kWriteSlice)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    count -= n;
  }
  return true;
}

// Copies a regular file to a new name (never replacing one), with its mode and times; used for
// a move to another file system.
bool CopyFileExclusive(const std::string& from, const std::string& to) {
  const int in = OpenRegularFile(from, O_RDONLY | O_NOFOLLOW).Release();
  if (in < 0) return false;
  struct stat st {};
  if (sys::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    sys::close(in);
    return false;
  }
  const int out = sys::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    sys::close(in);
    return false;
  }
  bool ok = true;
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = sys::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!WriteAll(out, buffer, n)) {
      ok = false;
      break;
    }
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  sys::futimens(out, times);
  if (sys::close(out) != 0) ok = false;
  sys::close(in);
  if (!ok) sys::unlink(to.c_str());
  return ok;
}

// Deletes everything below the open directory dirFd (which it closes): directories depth
// first, then the other entries. Links are removed as links.
void DeleteTreeAt(int dirFd) {
  DIR* d = sys::fdopendir(dirFd);
  if (!d) {
    sys::close(dirFd);
    return;
  }
  std::vector<std::string> dirs, others;
  while (const dirent* e = sys::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (sys::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      dirs.push_back(name);
    else
      others.push_back(name);
  }
  for (const std::string& name : dirs) {
    const int sub = sys::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) DeleteTreeAt(sub);
    sys::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  }
  for (const std::string& name : others) sys::unlinkat(dirFd, name.c_str(), 0);
  sys::closedir(d);
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

struct TShutdownLists {
  std::mutex Lock;
  std::vector<String> Files;
  std::vector<String> Dirs;
};
TShutdownLists& ShutdownLists() {
  static TShutdownLists lists;
  return lists;
}

}  // namespace

// ---- whole files

RawByteString LoadStringFromFile(const String& fileName) { return LoadStringFromFileRange(fileName, 0, INT64_MAX); }

RawByteString LoadStringFromFileRange(const String& fileName, int64_t offset, int64_t maxCount) {
  // A FIFO never blocks the open (only regular files are read), and a file another opener holds
  // a lease on is waited for rather than taken for one that cannot be opened.
  const int fd = OpenWithoutWaiting(Path8(fileName), O_RDONLY).Release();
  if (fd < 0) return {};
  RawByteString result;
  struct stat st {};
  if (sys::fstat(fd, &st) != 0) {
    const int code = errno;
    sys::close(fd);
    throw EOSError(code, Format(u"Couldn't read the file \"%s\".\r\n%s", {fileName, SysErrorMessage(code)}));
  }
  if (S_ISREG(st.st_mode) && offset >= 0 && offset < st.st_size && maxCount > 0) {
    const int64_t count = std::min<int64_t>(st.st_size - offset, maxCount);
    ::posix_fadvise(fd, offset, count, POSIX_FADV_SEQUENTIAL);
    try {
      result.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      sys::close(fd);
      throw EOutOfMemory(Format(u"Out of memory loading %d bytes of \"%s\"", {count, fileName}));
    }
    int64_t done = 0;
    while (done < count) {
      const ssize_t n = sys::pread(fd, result.data() + done, static_cast<size_t>(std::min(count - done, kWriteSlice)),
                                offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // A failed read is no short read: half a file is never handed back as the whole.
        const int code = errno;
        sys::close(fd);
        throw EOSError(code, Format(u"Couldn't read the file \"%s\".\r\n%s", {fileName, SysErrorMessage(code)}));
      }
      if (n == 0) break;  // the file is shorter than it was: the result is too
      done += n;
    }
    result.resize(static_cast<size_t>(done));
  }
  sys::close(fd);
  return result;
}

String LoadTextFromFile(const String& fileName) { return TextOfFileBytes(LoadStringFromFile(fileName)); }

String TextOfFileBytes(const RawByteString& bytes) {
  return bytes.empty() ? String() : BytesToStringAutoDetect(bytes, false);
}

void SaveStringToFile(const String& fileName, const RawByteString& data) {
  SaveBufferToFile(fileName, data.data(), static_cast<int64_t>(data.size()));
}

void CheckSaveTarget(const String& fileName) {
  try {
    ResolveSaveTarget(fileName);
  } catch (const ESaveTargetRefused& e) {
    throw EFileSave(e.Message);
  } catch (const EOSError&) {
    // Any other failure to look at the path is the save's own to report.
  }
}

void SaveBufferToFile(const String& fileName, const void* buffer, int64_t count) {
  if (count < 0) count = 0;
  // A new file beside the target replaces it in one step: a reader (another process, too) sees
  // the old content or the new, never a part, and a failed save leaves the old file. A link to a
  // regular file is followed where the kernel's rule for links others planted allows it; a
  // folder that refuses new files fails the save (the file is never rewritten in place).
  try {
    ReplaceFileAtomically(fileName, [&](int fd, const std::string& path) {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      WriteAllToDescriptor(fd, buffer, static_cast<size_t>(count), path);
    });
  } catch (const ESaveTargetRefused& e) {
    throw EFileSave(e.Message);
  } catch (const EOSError& e) {
    RaiseFileSave(fileName, e.ErrorCode);
  }
}

void AppendStringToFile(const String& fileName, const RawByteString& data) {
  auto fail = [&](int error) {
    throw Exception(Format(u"Couldn't AppendStringToFile \"%s\".\r\n%s", {fileName, OpenFailureText(error)}));
  };
  // Only to a regular file: a FIFO without a reader would block the open.
  const int fd = OpenRegularFile(Path8(fileName), O_WRONLY | O_CREAT | O_APPEND, 0666).Release();
  if (fd < 0) fail(errno);
  if (!WriteAll(fd, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int64_t>(data.size()))) {
    const int e = errno;
    sys::close(fd);
    fail(e);
  }
  if (sys::close(fd) != 0) fail(errno);
}

// ---- files and directories

bool RenameOrMoveFile(const String& oldName, const String& newName) {
  const std::string from = Path8(oldName), to = Path8(newName);
  if (sys::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  struct stat st {};
  switch (errno) {
    case EINVAL:  // the file system knows no RENAME_NOREPLACE: a hard link never replaces either
      if (sys::link(from.c_str(), to.c_str()) == 0) {
        if (sys::unlink(from.c_str()) == 0) return true;
        sys::unlink(to.c_str());
        return false;
      }
      if (errno == EEXIST || sys::lstat(to.c_str(), &st) == 0) return false;
      return sys::rename(from.c_str(), to.c_str()) == 0;  // a directory on such a file system
    case EXDEV:  // another file system: files are copied, then the original is removed
      if (!CopyFileExclusive(from, to)) return false;
      if (sys::unlink(from.c_str()) == 0) return true;
      sys::unlink(to.c_str());
      return false;
    default:
      return false;
  }
}

bool IsDirectoryWritable(const String& dir) {
  String name = dir;
  if (name.empty() || !IsDelimiter(name.back())) name += u'/';
  name += RandomToken(20);
  const std::string path = Path8(name);
  const int fd = sys::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  sys::close(fd);
  sys::unlink(path.c_str());
  return true;
}

TDateTime GetFileDateTime(const String& pathOrMask) {
  struct stat st {};
  return StatPathOrMask(pathOrMask, st) ? FileTimeToDateTime(st.st_mtim) : 0;
}

int32_t GetFileSizeByName(const String& pathOrMask) {
  struct stat st {};
  if (!StatPathOrMask(pathOrMask, st)) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
}

String GetLongDirectoryPath(const String& path) {
  String result = path;
  // Freed also when the decoding runs out of memory.
  const std::unique_ptr<char, decltype(&std::free)> resolved(sys::realpath(Path8(path).c_str(), nullptr), &std::free);
  if (resolved) result = UTF8Decode(resolved.get());
  if (result.empty() || result.back() != u'/') result += u'/';
  return result;
}

String ExtractParentDirectory(const String& dir) {
  String s = dir;
  if (!s.empty() && IsDelimiter(s.back())) s.pop_back();
  const size_t cut = s.find_last_of(u"/\\");
  return cut == String::npos ? String() : s.substr(0, cut + 1);
}

String GetTempDirectory() { return GetLongDirectoryPath(GetUserTempDir()); }

String CreateTempFile() { return CreateTempFileWithPrefix(u"TMP"); }

String CreateTempFileWithPrefix(const String& prefix) {
  const String dir = GetTempDirectory();
  for (int attempt = 0;; ++attempt) {
    const String name = dir + prefix + RandomToken(12) + u".tmp";
    const int fd = sys::open(Path8(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      sys::close(fd);
      return name;
    }
    if (errno != EEXIST || attempt >= 100) RaiseFileSave(name, errno);
  }
}

String CreateTempFileWithExtension(const String& extension) {
  std::vector<String> spare;
  String t = CreateTempFile();
  String candidate = ChangeFileExt(t, extension);
  // The temporary files made on the way go on every path, the last one too when it is not moved.
  const TScopeExit removeSpares([&spare] {
    for (const String& name : spare) sys::unlink(Path8(name).c_str());
  });
  struct stat st {};
  for (int attempt = 0;; ++attempt) {
    while (sys::lstat(Path8(candidate).c_str(), &st) == 0) {
      spare.push_back(t);
      t = CreateTempFile();
      candidate = ChangeFileExt(t, extension);
    }
    // The move never replaces: when another file took the name meanwhile, the next one is tried.
    // Any other failure (a name too long, a folder in the extension that does not exist) stays.
    errno = 0;
    if (RenameOrMoveFile(t, candidate)) break;
    const int error = errno != 0 ? errno : EIO;
    if (sys::lstat(Path8(candidate).c_str(), &st) != 0 || attempt >= 100) {
      spare.push_back(t);
      RaiseFileSave(candidate, error);
    }
  }
  return candidate;
}

String GetSystemRootDir(bool /*preferWindowsDir*/) { return u"/"; }

String MakeValidFileName(const String& text) {
  String name = text;
  for (Char& c : name) {
    switch (c) {
      case u'"': case u'*': case u',': case u'/': case u':': case u'<': case u'=': case u'>': case u'?':
      case u'\\': case u'|':
        c = u'_';
        break;
      default:
        if (c < 32) c = u'_';
    }
  }
  const String first = UpperCase(name.substr(0, 3));
  if (first == u"CON" || first == u"PRN" || first == u"AUX" || first == u"NUL") {
    if (name.size() == 3 || name[3] == u'.') name.insert(0, u"_");
    return name;
  }
  if ((first == u"COM" || first == u"LPT") && name.size() > 3) {
    const int digit = name[3] >= u'0' && name[3] <= u'9' ? name[3] - u'0' : 0;
    if (digit >= 1 && digit <= 9 && (name.size() == 4 || name[4] == u'.')) name.insert(0, u"_");
    return name;
  }
  if (name == u"." || name == u"..") name.insert(0, u"_");
  return name;
}

// The test of the platform's directory check, with a symbolic link in place of a reparse point:
// - a failed look-up means False for a missing path, a missing parent, a bad device or an
//   invalid name, and True for any other error (access denied, say);
// - not a link: True exactly for a directory;
// - a link, followed: True exactly when its target is a directory;
// - a link, not followed: True when its target is a directory, and when the target cannot be
//   reached; False when it is something else.
bool DirectoryExists(const String& path, bool followLink) {
  const std::string p = Path8(path);
  struct stat st {};
  if (sys::lstat(p.c_str(), &st) != 0) {
    switch (errno) {
      case ENOENT: case ENOTDIR: case ENODEV: case ENXIO: case ENAMETOOLONG: case EINVAL:
        return false;
      default:
        return true;
    }
  }
  if (!S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode);
  struct stat target {};
  const bool reached = sys::stat(p.c_str(), &target) == 0;
  if (followLink) return reached && S_ISDIR(target.st_mode);
  return !reached || S_ISDIR(target.st_mode);
}

void DeleteDirectoryTree(const String& dir) {
  const std::string path = WithoutTrailingSlashes(Path8(dir));
  // O_NOFOLLOW on the path without its trailing slashes: a link named as the tree is not entered.
  const int fd = sys::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) DeleteTreeAt(fd);
  sys::rmdir(path.c_str());
}

void FindFilesByMasks(const String& dir, const String& masks, TStrings* list, bool recurse,
                      TDateTime dateFrom, TDateTime dateTo, const TFindFilesDirectoryEvent& onDirectory) {
  if (onDirectory) {
    bool abort = false;
    onDirectory(dir, abort);
    if (abort) return;
  }
  const TDateTime from = dateFrom == 0 ? -1e38 : dateFrom;
  const TDateTime to = dateTo == 0 ? 1e38 : dateTo;
  String mask = masks;
  const size_t semicolon = mask.find(u';');
  if (semicolon != String::npos) {
    FindFilesByMasks(dir, mask.substr(semicolon + 1), list, recurse, dateFrom, dateTo, onDirectory);
    mask = Trim(mask.substr(0, semicolon));
  }
  if (mask.empty()) mask = u"*.*";
  const String prefix = !dir.empty() && IsDelimiter(dir.back()) ? dir : dir + u'/';
  const std::string dir8 = Path8(prefix);
  std::vector<String> subdirs;
  for (const std::string& name8 : ListNames(dir8)) {
    const String name = UTF8Decode(name8);
    struct stat st {};
    if (sys::lstat((dir8 + name8).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Folders named with a leading "." (".git", ".cache") are not searched.
      if (name8[0] != '.') subdirs.push_back(prefix + name);
      continue;
    }
    if (!MatchesMask(name, mask)) continue;
    if (S_ISLNK(st.st_mode) && (sys::stat((dir8 + name8).c_str(), &st) != 0 || S_ISDIR(st.st_mode))) continue;
    const TDateTime written = FileTimeToDateTime(st.st_mtim);
    if (written > from && written < to) list->Add(prefix + name);
  }
  if (!recurse) return;
  for (const String& sub : subdirs) FindFilesByMasks(sub, mask, list, recurse, from, to, onDirectory);
}

// ---- module shut-down lists

void DeleteFileAtShutdown(const String& fileName) {
  auto& lists = ShutdownLists();
  std::lock_guard<std::mutex> guard(lists.Lock);
  lists.Files.push_back(fileName);
}

void DeleteDirectoryAtShutdown(const String& dir) {
  auto& lists = ShutdownLists();
  std::lock_guard<std::mutex> guard(lists.Lock);
  lists.Dirs.push_back(dir);
}

void FinalizeFileUtils() {
  auto& lists = ShutdownLists();
  std::vector<String> files, dirs;
  {
    std::lock_guard<std::mutex> guard(lists.Lock);
    files.swap(lists.Files);
    dirs.swap(lists.Dirs);
  }
  for (const String& f : files) sys::unlink(Path8(f).c_str());
  for (const String& d : dirs) DeleteDirectoryTree(d);
}

}  // namespace vt
