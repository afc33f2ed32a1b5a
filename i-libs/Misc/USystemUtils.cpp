/*
 * Answers questions about the program's surroundings through Windows-shaped calls: settings, a
 * registry kept in ini files, versions, identities, folders and the opening of files and
 * addresses. ReadSetting keeps one loaded copy of the settings file for about a second, while
 * WriteSetting and the registry calls open their file anew. Several answers are computed once
 * through Cached and kept until FiniSystemUtils. The folder answers feed the settings file name,
 * which ReadSetting asks for under its own lock, so the settings lock comes before the cache lock
 * and must not be taken while the cache lock is held. Programs are started through Spawn.
 */
#include "Misc/USystemUtils.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Libraries/Strings.h"
#include "Libraries/UCryptedIniFile.h"
#include "Libraries/UFileUtils.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/UserFolders.h"

extern char** environ;

namespace vt {

namespace {

// ---- module state

struct TSettingsState {
  std::mutex Lock;  // guards Shared, ReloadTime, Distrust and DistrustLogged
  std::unique_ptr<TCryptedIniFile> Shared;
  // Tick in milliseconds after which the next ReadSetting loads the file again; 0 forces a reload
  // at any later tick.
  uint64_t ReloadTime = 0;
  // Why the loaded file may not give security settings (empty: it may), and the reason the error
  // log was last told, so that one line is written per file and reason.
  String Distrust;
  String DistrustLogged;
  // Null means GetTickCount64. It is read and replaced under Lock as well.
  TTickSource Tick = nullptr;
  std::mutex WriteLock;  // serialises WriteSetting in the process
};

TSettingsState& Settings() {
  static TSettingsState state;
  return state;
}

// Answers computed once; cleared by the module's shut-down.
struct TCaches {
  std::mutex Lock;
  std::optional<String> SettingsFileName;
  std::optional<String> ProgramVersion;
  std::optional<String> MachineGuid;
  std::optional<String> LocalAppDataDir;
  std::optional<bool> Wow64;
  std::optional<bool> RemoteSession;
  // Not a cached answer but the replacement for DefaultSpawn, empty by default. It shares Lock,
  // and FiniSystemUtils leaves it in place.
  TShellSpawnProc Spawn;
};

TCaches& Caches() {
  static TCaches caches;
  return caches;
}

// Fills a cache slot on first use. The computation runs outside the lock (it may itself use other
// cached answers); two threads computing at once get the same value.
template <class T, class F>
T Cached(std::optional<T> TCaches::*slot, F compute) {
  // The mutex is not recursive: computing SettingsFileName calls GetLocalAppDataDir, which comes
  // back here for another slot and would deadlock if the lock were still held. An empty string or
  // false is stored like any other answer and is not computed again.
  TCaches& c = Caches();
  {
    std::lock_guard guard(c.Lock);
    if (c.*slot) return *(c.*slot);
  }
  T value = compute();
  std::lock_guard guard(c.Lock);
  // The first value stored wins, so a thread that finishes second returns the same answer as
  // everyone else.
  if (!(c.*slot)) c.*slot = value;
  return *(c.*slot);
}

// The registry stores are read and written whole under one lock.
std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

// ---- files and environment

bool FileExists(const String& fileName) {
  struct stat st {};
  // stat follows symbolic links, so a link to a file counts as a file and a dangling link as
  // missing.
  return sys::stat(ToUTF8(fileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Why a file or folder may be changed by someone other than the user or root; empty when it may not.
String WritableByOthers(const std::string& path, const char16_t* what) {
  struct stat st {};
  // A path that cannot be examined counts as writable by others, so a failure here withholds the
  // security settings instead of granting them.
  if (sys::stat(path.c_str(), &st) != 0) return Format(u"its %s %s cannot be examined", {String(what), UTF8Decode(path)});
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return Format(u"its %s %s belongs to another user", {String(what), UTF8Decode(path)});
  // Either write bit is enough to refuse: mode 0664 gives a reason, mode 0644 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return Format(u"its %s %s can be written by other users", {String(what), UTF8Decode(path)});
  return {};
}

std::string FolderOf(const std::string& path) {
  // "/x/a.ini" gives "/x", "/a.ini" gives "/" and a bare "a.ini" gives ".", so the result can
  // always be passed to stat.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The settings file's trust (see SettingsFileDistrust): the file, the folder its name is in and,
// through a symbolic link, the folder of the file it names.
String SettingsFileDistrustOf(const String& fileName) {
  const std::string named = ToUTF8(fileName);
  std::string real = named;
  // When the path cannot be resolved, real stays the name as given and the checks below run on
  // that. The buffer comes from malloc, so it is freed here.
  if (char* resolved = sys::realpath(named.c_str(), nullptr)) {
    real = resolved;
    std::free(resolved);
  }
  String why = WritableByOthers(real, u"file");
  if (why.empty()) why = WritableByOthers(FolderOf(named), u"folder");
  // If /a/app.ini links to /b/app.ini, the checks cover /b/app.ini, then /a, then /b. Whoever can
  // write either folder could swap the link or the file, so both count.
  if (why.empty() && FolderOf(real) != FolderOf(named)) why = WritableByOthers(FolderOf(real), u"folder");
  return why;
}

// An environment value naming an absolute path (the XDG rule: relative values are ignored).
std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string HomeDir() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  // Without a usable HOME the account database is asked. The strings in pw point into buffer, so
  // the folder is copied into the result before buffer goes away.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

// $name, else ~/fallback; empty when neither is known.
std::string XdgDir(const char* name, const char* fallback) {
  std::string dir = AbsoluteEnv(name);
  // Trailing slashes are dropped below, but a lone "/" stays: "/data//" becomes "/data". Callers
  // append their own separator.
  if (dir.empty()) {
    const std::string home = HomeDir();
    if (home.empty()) return {};
    dir = home + "/" + fallback;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// An empty folder stays empty instead of becoming "/", so callers can still tell that nothing was
// found.
String WithTrailingSlash(const std::string& dir) { return dir.empty() ? String() : UTF8Decode(dir + "/"); }

// ---- registry

String RegistrySection(const String& key) {
  // Only the outer backslashes go: "\Software\App\" becomes "Software\App". A key of nothing but
  // backslashes gives an empty section name.
  size_t first = 0, last = key.size();
  while (first < last && key[first] == u'\\') ++first;
  while (last > first && key[last - 1] == u'\\') --last;
  return key.substr(first, last - first);
}

// ---- system version record

constexpr int kVerPlatformWin32NT = 2;
struct TOSVersion {
  int PlatformId, Major, Minor;
};
constexpr TOSVersion kOSVersion{kVerPlatformWin32NT, 10, 0};

// ---- versions

bool IsRunningExecutable(const String& fileName) {
  struct stat file {}, self {};
  // Device and inode are compared, not names, so a symbolic or hard link to the running program
  // matches too.
  return sys::stat(ToUTF8(fileName).c_str(), &file) == 0 && sys::stat("/proc/self/exe", &self) == 0 &&
         file.st_dev == self.st_dev && file.st_ino == self.st_ino;
}

// ---- shell

bool IsSchemeChar(Char c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'+' ||
         c == u'-' || c == u'.';
}

// An address with a scheme of at least two characters ("http:", "mailto:", "file:").
bool HasURLScheme(const String& target) {
  const size_t colon = target.find(u':');
  // The minimum of two characters keeps a drive letter from passing as a scheme: in "C:\x" the
  // colon is at 1, in "mailto:a" it is at 6.
  if (colon == String::npos || colon < 2) return false;
  if (!((target[0] >= u'a' && target[0] <= u'z') || (target[0] >= u'A' && target[0] <= u'Z'))) return false;
  for (size_t i = 1; i < colon; ++i)
    if (!IsSchemeChar(target[i])) return false;
  return true;
}

// Parameters as arguments: blanks separate them, double quotes group (and are removed).
std::vector<std::string> SplitParameters(StringView text) {
  std::vector<std::string> args;
  String current;
  // have records that an argument has begun even if it holds no characters, so "" yields an empty
  // argument while repeated blanks yield none. For example, -a "b c" "" gives three arguments: -a,
  // b c and an empty one.
  bool inQuotes = false, have = false;
  for (const Char c : text) {
    if (c == u'"') {
      inQuotes = !inQuotes;
      have = true;
    } else if ((c == u' ' || c == u'\t') && !inQuotes) {
      if (have) args.push_back(ToUTF8(current));
      current.clear();
      have = false;
    } else {
      current += c;
      have = true;
    }
  }
  // The last argument has no blank after it. An unclosed quote also ends here, with the rest of
  // the text as one argument.
  if (have) args.push_back(ToUTF8(current));
  return args;
}

// Starts the program; onFailure (optional) is queued to the main thread when the program ends
// with a failure status.
bool DefaultSpawn(const std::vector<std::string>& argv, std::function<void()> onFailure) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  // The pointers refer to the strings of argv, which must stay unchanged until posix_spawnp
  // returns. The null added after them ends the list.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  // The child is reaped in the background, so that it leaves no zombie behind.
  std::thread([pid, onFailure = std::move(onFailure)] {
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR repeats it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A non-zero exit status and death by a signal both count as failure. The callback is queued
    // because this is a background thread.
    if (onFailure && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) QueueToMainThread(onFailure);
  }).detach();
  return true;
}

void Spawn(const std::vector<std::string>& argv, std::function<void()> onFailure = {}) {
  TShellSpawnProc proc;
  {
    TCaches& c = Caches();
    std::lock_guard guard(c.Lock);
    // The procedure is copied and then called without the lock, so it can run for long or call
    // back into this module without blocking the cached answers.
    proc = c.Spawn;
  }
  // DefaultSpawn gets a copy of onFailure for a program that starts and fails later. If it never
  // starts, the next line queues the callback instead, so it is not queued twice. A replacement
  // procedure reports only whether the start succeeded.
  const bool started = proc ? proc(argv) : DefaultSpawn(argv, onFailure);
  if (!started && onFailure) QueueToMainThread(onFailure);
}

// xdg-open of one whole target; a path beginning with '-' is made "./-..." so it is never an option.
void OpenWhole(const String& target, bool isPath, std::function<void()> onFailure = {}) {
  String arg = target;
  // "-x.txt" becomes "./-x.txt". Addresses are passed unchanged, since the prefix would turn them
  // into file names.
  if (isPath && !arg.empty() && arg[0] == u'-') arg = u"./" + arg;
  Spawn({"xdg-open", ToUTF8(arg)}, std::move(onFailure));
}

}  // namespace

// ---- Settings

String FindSettingsFileName(const String& executableFileName, const String& localAppDataDir) {
  // An ini file beside the program wins. Otherwise the name lies in a subfolder of
  // localAppDataDir, which must end in a slash because names are appended to it directly.
  const String candidate = ChangeFileExt(executableFileName, u".ini");
  if (FileExists(candidate)) return candidate;
  const String folder = localAppDataDir + u"Orvandel/";
  const String result = folder + ExtractFileName(candidate);
  if (!FileExists(result)) {
    try {
      ForcePrivateDirectory(folder);
    } catch (const Exception&) {
      // The name stays the same: reading then finds no file and writing fails quietly.
    }
    // A file left directly in localAppDataDir is moved into the subfolder, but only while none
    // exists there, so a newer file is not overwritten. The new name is returned whatever the move
    // gives.
    const String older = localAppDataDir + ExtractFileName(candidate);
    if (FileExists(older)) RenameOrMoveFile(older, result);
  }
  return result;
}

String GetSettingsFileName() {
  // The choice is made once: an ini file placed beside the program later is not noticed until
  // FiniSystemUtils clears the slot.
  return Cached(&TCaches::SettingsFileName,
                [] { return FindSettingsFileName(GetExecutableFileName(), GetLocalAppDataDir()); });
}

bool IsSecuritySetting(const String& section, const String& key) {
  // Both names are compared in lower case, so another spelling of a section cannot get around the
  // check. In [XKR] only keys beginning with ParamKey count; the other sections count whole.
  const String s = LowerCase(section);
  if (s == u"p2p" || s == u"p2paliasaccess" || s == u"autoupdater" || s == u"crashreport") return true;
  return s == u"xkr" && LowerCase(key).starts_with(u"paramkey");
}

String SettingsFileDistrust(const String& fileName) { return SettingsFileDistrustOf(fileName); }

String ReadSetting(const String& section, const String& key, const String& def) {
  TSettingsState& st = Settings();
  String value, report, reportedFile;
  {
    std::lock_guard guard(st.Lock);
    const uint64_t now = st.Tick ? st.Tick() : GetTickCount64();
    // A load at tick 5000 sets ReloadTime to 6000: a call at 6000 still uses the loaded file, one
    // at 6001 loads it again. The permissions are examined anew with each load.
    if (now > st.ReloadTime) {
      st.Shared.reset();
      st.Distrust.clear();
      const String fileName = GetSettingsFileName();
      if (FileExists(fileName)) {
        st.Shared = std::make_unique<TCryptedIniFile>(fileName);
        st.Distrust = SettingsFileDistrustOf(fileName);
      }
      // The line is only prepared here and written after the lock is released.
      if (!st.Distrust.empty() && st.Distrust != st.DistrustLogged) {
        report = st.Distrust;
        reportedFile = fileName;
      }
      // An accepted file clears the remembered reason, so the same reason is logged again if it
      // returns later.
      st.DistrustLogged = st.Distrust;
      st.ReloadTime = now + 1000;
    }
    // A refused file still answers for ordinary settings; only those named by IsSecuritySetting
    // fall back to def.
    if (!st.Shared || (!st.Distrust.empty() && IsSecuritySetting(section, key)))
      value = def;
    else
      value = st.Shared->ReadString(section, key, def);
  }
  // Outside the lock: the error log may read settings of its own.
  if (!report.empty())
    CallCrashLogHook(u"ERR", u"Security settings of " + reportedFile + u" ignored: " + report,
                     u"[P2P], [P2PAliasAccess], [XKR] ParamKey*, [AutoUpdater] and [CrashReport] keep their defaults "
                     u"until only the user or root can write the file and its folder");
  return value;
}

void WriteSetting(const String& section, const String& key, const String& value) {
  TSettingsState& st = Settings();
  // Each write loads the file, changes one value and saves it whole, so two writes at once could
  // lose one of the changes. The copy held for ReadSetting is not touched and may give the old
  // value until its reload.
  std::lock_guard guard(st.WriteLock);
  try {
    TCryptedIniFile ini(GetSettingsFileName());
    ini.WriteString(section, key, value);
    ini.UpdateFile();
  } catch (...) {
    // A setting that cannot be written is lost; callers never fail for it.
  }
}

void SetSettingsTickSource(TTickSource source) {
  TSettingsState& st = Settings();
  std::lock_guard guard(st.Lock);
  st.Tick = source;
  // The new source may count from a lower value than the old one, and the old ReloadTime could
  // then hold back reloading for a long time.
  st.ReloadTime = 0;
}

// ---- Registry

String RegistryStoreFileName(HKEY root) {
  switch (root) {
    case HKEY_CURRENT_USER: {
      const std::string config = XdgDir("XDG_CONFIG_HOME", ".config");
      // With no configuration folder known the name is empty, which makes RegReadString return its
      // default and RegWriteString return false. An unknown root does the same.
      return config.empty() ? String() : UTF8Decode(config + "/Orvandel/registry.ini");
    }
    case HKEY_LOCAL_MACHINE:
      return u"/etc/Orvandel/registry.ini";
    default:
      return {};
  }
}

String RegReadString(HKEY root, const String& key, const String& valueName, const String& def) {
  const String store = RegistryStoreFileName(root);
  if (store.empty()) return def;
  std::lock_guard guard(RegistryLock());
  try {
    TCryptedIniFile ini(store);
    return ini.ReadString(RegistrySection(key), valueName, def);
  } catch (const Exception&) {
    return def;
  }
}

bool RegWriteString(HKEY root, const String& key, const String& valueName, const String& value) {
  // A value of one NUL character never equals what a caller writes, so a missing value differs.
  if (RegReadString(root, key, valueName, String(1, u'\0')) == value) return true;
  const String store = RegistryStoreFileName(root);
  if (store.empty()) return false;
  // Taken only after RegReadString has returned, because that function locks the same
  // non-recursive mutex. The store is loaded again under it, so values written in between are
  // kept.
  std::lock_guard guard(RegistryLock());
  try {
    // Only the user's store gets its folder made; the folder of the machine-wide store must
    // already be there.
    if (root == HKEY_CURRENT_USER) ForcePrivateDirectory(ExtractFilePath(store));
    TCryptedIniFile ini(store);
    ini.WriteString(RegistrySection(key), valueName, value);
    ini.UpdateFile();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

// ---- System version and session

bool IsWin2000OrLater() { return kOSVersion.PlatformId == kVerPlatformWin32NT && kOSVersion.Major > 4; }

bool IsWinXPOrLater() {
  // Major and minor are joined in one number: 5.0 is 0x50000 and fails, 5.1 is 0x50001 and passes,
  // and the constant 10.0 is 0xA0000.
  return kOSVersion.PlatformId == kVerPlatformWin32NT && kOSVersion.Major * 65536 + kOSVersion.Minor > 0x50000;
}

bool IsWinVistaOrLater() { return kOSVersion.PlatformId == kVerPlatformWin32NT && kOSVersion.Major > 5; }

bool IsWow64() {
  return Cached(&TCaches::Wow64, [] {
    // Only a 32-bit build can answer true, and then when the kernel reports a 64-bit machine.
    if (sizeof(void*) != 4) return false;
    struct utsname u {};
    if (::uname(&u) != 0) return false;
    const std::string machine = u.machine;
    return machine == "x86_64" || machine == "aarch64";
  });
}

bool IsRemoteSession() {
  return Cached(&TCaches::RemoteSession, [] {
    const char* ssh = std::getenv("SSH_CONNECTION");
    return IsWin2000OrLater() && ssh && *ssh;
  });
}

// ---- Versions

bool GetFileVersionNumber(const String& fileName, TVersionNumber& version) {
  // The numbers are compiled into this program, so they can answer only for its own file. For any
  // other file version is reset and the result is false.
  if (!IsRunningExecutable(fileName)) {
    version = TVersionNumber{};
    return false;
  }
  version = TVersionNumber{VT_VERSION_MAJOR, VT_VERSION_MINOR, VT_VERSION_PATCH, 0};
  return true;
}

String GetFileVersionText(const String& fileName, bool full) {
  TVersionNumber v;
  if (!GetFileVersionNumber(fileName, v)) return u"?.?.???";
  if (full) return Format(u"%d.%d.%d.%d", {v.Major, v.Minor, v.Release, v.Build});
  return Format(u"%d.%d", {v.Major, v.Minor});
}

int CompareVersionNumbers(const TVersionNumber& a, const TVersionNumber& b) {
  int64_t d = int64_t{a.Major} - b.Major;
  if (d == 0) d = int64_t{a.Minor} - b.Minor;
  if (d == 0) d = int64_t{a.Release} - b.Release;
  if (d == 0) d = int64_t{a.Build} - b.Build;
  // The difference of two 32-bit fields may not fit: it keeps its sign.
  return static_cast<int>(d > INT_MAX ? INT_MAX : d < INT_MIN ? INT_MIN : d);
}

TVersionNumber StrToVersionNumber(StringView text) {
  const std::vector<int> parts = VersionNumbers(text);
  // Missing parts count as 0 and parts after the fourth are ignored, so the numbers 2 and 5 give
  // 2.5.0.0.
  auto part = [&](size_t i) { return i < parts.size() ? parts[i] : 0; };
  return TVersionNumber{part(0), part(1), part(2), part(3)};
}

String ProgramVersionText(const String& executableFileName) {
  String text = GetFileVersionText(executableFileName, true);
  // The leading question mark is how GetFileVersionText reports an unknown version; the file's
  // date then stands in for it.
  if (!text.empty() && text[0] == u'?') text = FormatDateTime(u"yyyy.m.d.hhnn", GetFileDateTime(executableFileName));
  return text;
}

String GetProgramVersion() {
  return Cached(&TCaches::ProgramVersion, [] { return ProgramVersionText(GetExecutableFileName()); });
}

bool GetProgramVersionNumber(TVersionNumber& version) {
  return GetFileVersionNumber(GetExecutableFileName(), version);
}

// ---- Identities

String GetCurrentUserName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) return {};
  return UTF8Decode(found->pw_name).substr(0, 255);
}

String GetLocalComputerName() {
  char name[256] = {};
  // The call gets one byte less than the zeroed buffer holds, so the name ends in a NUL even if it
  // is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  std::string host = name;
  // Only the part before the first dot is kept: "box.lan" gives "box". Without a dot, find returns
  // npos and the whole name stays.
  host = host.substr(0, host.find('.'));
  return UTF8Decode(host).substr(0, 255);
}

String GetTerminalClientName() {
  if (!IsRemoteSession()) return {};
  // "client-address client-port server-address server-port"
  const std::string ssh = std::getenv("SSH_CONNECTION") ? std::getenv("SSH_CONNECTION") : "";
  return UTF8Decode(ssh.substr(0, ssh.find(' ')));
}

String GetCurrentUserDomain() { return {}; }

String GetMachineGuid() {
  return Cached(&TCaches::MachineGuid, [] {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      const String id = LowerCase(Trim(UTF8Decode(LoadStringFromFile(UTF8Decode(file)))));
      // Anything but 32 hexadecimal digits is passed over and the next file is tried. The digits
      // are then grouped 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
      // 01234567-89ab-cdef-0123-456789abcdef.
      if (id.size() != 32 || id.find_first_not_of(u"0123456789abcdef") != String::npos) continue;
      return id.substr(0, 8) + u"-" + id.substr(8, 4) + u"-" + id.substr(12, 4) + u"-" + id.substr(16, 4) + u"-" +
             id.substr(20);
    }
    return String();
  });
}

TGUID GetDomainGuid() { return TGUID{}; }

String CreateGUIDString() {
  uuid_t id;
  uuid_generate(id);
  // 36 characters and the closing NUL.
  char text[37];
  uuid_unparse_upper(id, text);
  return u"{" + UTF8Decode(text) + u"}";
}

// ---- Folders

String GetSystemDir() { return u"/usr/lib"; }
String GetWindowsDir() { return u"/usr"; }
String GetProgramFilesDir() { return u"/opt/"; }

String GetSpecialFolderDir(int folderId) {
  std::string dir;
  switch (folderId) {
    case CSIDL_LOCAL_APPDATA: dir = XdgDir("XDG_DATA_HOME", ".local/share"); break;
    case CSIDL_APPDATA: dir = XdgDir("XDG_CONFIG_HOME", ".config"); break;
    case CSIDL_COMMON_APPDATA: dir = "/var/lib"; break;
    default: return {};
  }
  // The search for slashes below starts at 1 to skip the root: "/var/lib" makes "/var", then
  // "/var/lib". The results of mkdir are ignored, since the folders usually exist; the stat
  // afterwards decides.
  if (dir.empty()) return {};
  // The folder with its missing parents (the umask gives their mode).
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
    sys::mkdir(dir.substr(0, slash).c_str(), 0777);
  sys::mkdir(dir.c_str(), 0777);
  struct stat st {};
  if (sys::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return WithTrailingSlash(dir);
}

String GetLocalAppDataDir() {
  return Cached(&TCaches::LocalAppDataDir, [] {
    String dir = GetSpecialFolderDir(CSIDL_LOCAL_APPDATA);
    return dir.empty() ? GetSpecialFolderDir(CSIDL_APPDATA) : dir;
  });
}

String GetCommonAppDataDir() { return GetSpecialFolderDir(CSIDL_COMMON_APPDATA); }

// ---- Shell

void ShellOpen(const String& target) {
  if (target.empty()) return;
  // Existing paths come first, so a file name with blanks is opened whole and not split into
  // program and parameters.
  if (DirectoryExists(target) || FileExists(target)) return OpenWhole(target, true);
  if (HasURLScheme(target)) return OpenWhole(target, false);
  // k: the 1-based position where the program part ends.
  size_t k = 0;
  if (target[0] == u'"') {
    const size_t close = target.find(u'"', 1);
    // In "a b" -n the closing quote is at 4, so k is 6: the program is the first five characters
    // and the parameters start at 6, past the blank. Without a closing quote k is 1 and the target
    // is opened whole.
    k = close == String::npos ? 1 : close + 2;
  } else {
    const size_t dot = target.find(u'.');
    // The blank is sought after the first dot, so a program name may hold blanks before its
    // extension: my tool.sh -v splits at position 10, not at 2. Without a dot the first blank
    // counts.
    const size_t blank = target.find(u' ', dot == String::npos ? 0 : dot + 1);
    k = blank == String::npos ? 0 : blank + 1;
  }
  if (k < 2) return OpenWhole(target, false);
  String program = target.substr(0, k - 1);
  if (program.size() >= 2 && program.front() == u'"' && program.back() == u'"')
    program = program.substr(1, program.size() - 2);
  std::vector<std::string> argv{ToUTF8(program)};
  // A quoted program with nothing after it leaves k one past the size, where substr would throw.
  if (k < target.size())
    for (std::string& arg : SplitParameters(StringView(target).substr(k))) argv.push_back(std::move(arg));
  Spawn(argv);
}

void ShellOpenPath(const String& path, std::function<void()> onFailure) {
  if (!path.empty()) OpenWhole(path, true, std::move(onFailure));
}

void SetShellSpawnProc(TShellSpawnProc proc) {
  TCaches& c = Caches();
  std::lock_guard guard(c.Lock);
  c.Spawn = std::move(proc);
}

// ---- Module

void FiniSystemUtils() {
  {
    // The inner block releases the settings lock before the cache lock is taken. With ReloadTime
    // at 0, a later ReadSetting loads the file again.
    TSettingsState& st = Settings();
    std::lock_guard guard(st.Lock);
    st.Shared.reset();
    st.ReloadTime = 0;
  }
  TCaches& c = Caches();
  std::lock_guard guard(c.Lock);
  c.SettingsFileName.reset();
  c.ProgramVersion.reset();
  c.MachineGuid.reset();
  c.LocalAppDataDir.reset();
  c.Wow64.reset();
  c.RemoteSession.reset();
}

}  // namespace vt
