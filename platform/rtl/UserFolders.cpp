/*
 * Finds and creates the current user's data and temporary folders, and reads, writes and sets
 * aside private files. The folder functions build a path from the environment, create what is
 * missing with mode 0700, and then check the final folder whether it is new or old. Files are
 * checked on the opened descriptor when read, and are written through ReplaceFileContent with a
 * fresh temporary name. Nothing is cached between calls, and system failures are thrown as
 * EOSError carrying the errno value.
 */
#include "platform/rtl/UserFolders.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/rtl/Crypto.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

// The code comes in by value, so the conversions and formatting here can't disturb the errno being
// reported.
[[noreturn]] void RaisePathError(int code, const char16_t* what, const std::string& path) {
  throw EOSError(code, Format(what, {UTF8Decode(path), SysErrorMessage(code)}));
}

// For refusals where the caller picks the errno value and words the reason itself, instead of
// using the system's message.
[[noreturn]] void RaiseNotPrivate(int code, const char16_t* what, const std::string& path, const char16_t* reason) {
  throw EOSError(code, Format(what, {UTF8Decode(path), reason}));
}

// An environment value that names an absolute path, else empty.
std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value is treated the same way, so callers need only test for an
  // empty result.
  if (value && value[0] == '/') return value;
  return {};
}

std::string HomeDir() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  // Holds the strings that pw points into, so it must outlive their use; the return below copies
  // pw_dir before it is freed.
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  throw EOSError(ENOENT, u"The home folder of the current user is unknown");
}

// Stops at one character so that the root "/" survives: "/data//" becomes "/data".
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Checks the folder itself (never following a link): a directory of ours that nobody else can write.
void CheckPrivateDirectory(const std::string& path) {
  static const char16_t kText[] = u"The folder \"%s\" is not a private folder: %s.";
  struct stat st {};
  // lstat describes the link itself; with stat the symbolic link test below could never match.
  if (sys::lstat(path.c_str(), &st) != 0) RaisePathError(errno, u"Couldn't create the folder \"%s\".\r\n%s", path);
  if (S_ISLNK(st.st_mode)) RaiseNotPrivate(ELOOP, kText, path, u"it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) RaiseNotPrivate(ENOTDIR, kText, path, u"it is not a directory");
  if (st.st_uid != geteuid()) RaiseNotPrivate(EPERM, kText, path, u"it belongs to another user");
  // Only write access matters for a folder: mode 0755 passes and 0775 is refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) RaiseNotPrivate(EACCES, kText, path, u"other users can write to it");
}

void ForcePrivateDirectoryUTF8(const std::string& folder) {
  const std::string path = WithoutTrailingSlash(folder);
  // Missing parents are made private too, as the XDG base-directory rules ask.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // For "/a/b/c" the loop makes "/a" and "/a/b", and the last folder is made after it. The
    // search starts at 1 to skip the root slash.
    const std::string parent = path.substr(0, slash);
    // EEXIST is accepted so that existing parents, or ones another process has just made, don't
    // stop the work. Existing parents are not checked for privacy.
    if (sys::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
      RaisePathError(errno, u"Couldn't create the folder \"%s\".\r\n%s", parent);
  }
  if (sys::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    RaisePathError(errno, u"Couldn't create the folder \"%s\".\r\n%s", path);
  // EEXIST above says only that the name is taken, perhaps by a file or a link, so the result must
  // still be checked.
  CheckPrivateDirectory(path);
}

void AppendTwoDigits(std::string& s, int v) {
  s += static_cast<char>('0' + v / 10 % 10);
  s += static_cast<char>('0' + v % 10);
}

std::string AsideStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  std::string stamp;
  char year[8];
  // to_chars writes no terminating zero, so the end pointer bounds the text. tm_year counts from
  // 1900 and tm_mon from 0.
  const auto end = std::to_chars(year, year + sizeof year, local.tm_year + 1900).ptr;
  stamp.append(year, end);
  AppendTwoDigits(stamp, local.tm_mon + 1);
  AppendTwoDigits(stamp, local.tm_mday);
  stamp += '-';
  AppendTwoDigits(stamp, local.tm_hour);
  AppendTwoDigits(stamp, local.tm_min);
  AppendTwoDigits(stamp, local.tm_sec);
  return stamp;
}

}  // namespace

String GetOrvandelDataDir() {
  std::string base = AbsoluteEnv("XDG_DATA_HOME");
  if (base.empty()) base = HomeDir() + "/.local/share";
  const std::string folder = WithoutTrailingSlash(base) + "/Orvandel";
  ForcePrivateDirectoryUTF8(folder);
  return UTF8Decode(folder + "/");
}

String GetUserTempDir() {
  std::string base = AbsoluteEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  char uid[24];
  // The user id in the name gives each user a separate folder under the shared one.
  const auto end = std::to_chars(uid, uid + sizeof uid, static_cast<unsigned long>(geteuid())).ptr;
  const std::string folder = WithoutTrailingSlash(base) + "/orvandel-" + std::string(uid, end);
  // Only the folder itself is made here: the shared temporary folder above it is the system's.
  if (sys::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    RaisePathError(errno, u"Couldn't create the folder \"%s\".\r\n%s", folder);
  CheckPrivateDirectory(folder);
  return UTF8Decode(folder + "/");
}

void ForcePrivateDirectory(const String& folder) { ForcePrivateDirectoryUTF8(ToUTF8(folder)); }

bool LoadPrivateFile(const String& fileName, RawByteString& data) {
  static const char16_t kText[] = u"The file \"%s\" is not a private file: %s.";
  // Cleared first, so the caller never keeps old content after a false result or an exception.
  data.clear();
  const std::string path = ToUTF8(fileName);
  // Opening a FIFO planted under the name must not hang; a file whose lease another opener holds
  // is waited for, as a plain open waits.
  TFileDescriptor fd = OpenWithoutWaiting(path, O_RDONLY | O_NOFOLLOW);
  if (fd.Get() < 0) {
    // Only a missing name is an ordinary result; other failures to open raise.
    if (errno == ENOENT) return false;
    // O_NOFOLLOW makes the open fail with ELOOP when the name itself is a symbolic link.
    if (errno == ELOOP) RaiseNotPrivate(ELOOP, kText, path, u"it is a symbolic link");
    RaisePathError(errno, u"Couldn't read the file \"%s\".\r\n%s", path);
  }
  struct stat st {};
  // The checks use the open descriptor, so they apply to the very file that is read, even if the
  // name is changed meanwhile.
  if (sys::fstat(fd.Get(), &st) != 0) RaisePathError(errno, u"Couldn't read the file \"%s\".\r\n%s", path);
  if (!S_ISREG(st.st_mode)) RaiseNotPrivate(EINVAL, kText, path, u"it is not a regular file");
  if (st.st_uid != geteuid()) RaiseNotPrivate(EPERM, kText, path, u"it belongs to another user");
  // Stricter than the folder check, since reading counts too: 0600 passes and 0640 is refused.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) RaiseNotPrivate(EACCES, kText, path, u"other users can read or write it");
  RawByteString content;
  // The size is only a starting capacity; the loop reads until end of file. Reserving it also
  // avoids reallocations, which would leave unwiped copies of the content in freed memory.
  content.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = sys::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the wipe, which could change errno.
      const int code = errno;
      SecureZero(content);
      RaisePathError(code, u"Couldn't read the file \"%s\".\r\n%s", path);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  SecureZero(buffer, sizeof buffer);
  // Handed over only once the whole file has been read, so the caller never sees part of it.
  data = std::move(content);
  return true;
}

bool SavePrivateFile(const String& fileName, const RawByteString& data, bool replace) {
  TReplaceOptions options;
  options.NewFileMode = 0600;
  options.KeepMode = false;
  options.FollowLinks = false;
  options.Replace = replace;
  // The name starts with the target's path, which puts the temporary file in the same folder. Each
  // call draws new random bytes, so the attempt number isn't needed.
  options.TemporaryName = [](const std::string& target, int) {
    return target + "." + ToUTF8(BytesToToken(CryptoRandomBytes(12), 12)) + ".new";
  };
  try {
    return ReplaceFileContent(fileName, data, options);
  } catch (const ESaveTargetRefused&) {
    // Turned into EOSError so that callers handle one exception type; ELOOP stands for both
    // reasons here.
    RaiseNotPrivate(ELOOP, u"The file \"%s\" is not a private file: %s.", ToUTF8(fileName), u"it is a symbolic link or not a regular file");
  }
}

String KeepFileAside(const String& fileName) {
  const std::string path = ToUTF8(fileName);
  // The stamp is taken once, so all attempts share it and differ only in the counter:
  // ".20250102-030405.bak", then ".20250102-030405-2.bak".
  const std::string stem = path + "." + AsideStamp();
  for (int n = 1;; ++n) {
    std::string target = stem;
    if (n > 1) {
      char digits[16];
      const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
      target += "-" + std::string(digits, end);
    }
    target += ".bak";
    // RENAME_NOREPLACE makes the test and the move one step; a separate existence check could let
    // a file created in between be overwritten.
    if (sys::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      FlushFolder(FolderOfPath(path));
      return UTF8Decode(target);
    }
    // Only a taken name leads to another try, and the 1000th failure raises, so the loop always
    // ends.
    if (errno != EEXIST || n >= 1000) RaisePathError(errno, u"Couldn't move the file \"%s\" aside.\r\n%s", path);
  }
}

}  // namespace vt
