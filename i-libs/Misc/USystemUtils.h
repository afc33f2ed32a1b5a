// USystemUtils: small services about the machine, the user, the program and its settings: where
// the settings file is and how a setting is read from it, the registry, the system-version and
// session tests, the program's own version, user, computer and machine identities, special
// folders, and opening a document, folder or address with the desktop's "open".
//
// Linux decisions (made once, here):
// - The settings file is the executable's name with ".ini" beside the executable, else in
//   $XDG_DATA_HOME/Orvandel/ (the local application-data folder; default ~/.local/share).
// - The registry is an INI store per root: HKEY_CURRENT_USER is $XDG_CONFIG_HOME/Orvandel/
//   registry.ini (default ~/.config), HKEY_LOCAL_MACHINE is /etc/Orvandel/registry.ini (written
//   only by whoever may write there); a key path is a section (surrounding '\' removed, case
//   ignored), a value name an ident. Every value is a string value.
// - Version resources: the running executable carries the project version compiled in; other
//   files have none.
// - The running system counts as a current NT platform (major 10, minor 0), so every
//   "...OrLater" test is true; WOW64 is a 32-bit process on a 64-bit kernel; a remote session is
//   an SSH login ($SSH_CONNECTION), whose client address is the terminal client name. There is no
//   account domain or domain controller: their queries give empty results.
// - The machine GUID is /etc/machine-id (stable across boots) written 8-4-4-4-12 in lower case.
// - Folders: local application data $XDG_DATA_HOME, (roaming) application data $XDG_CONFIG_HOME,
//   common application data /var/lib, program files /opt, the system directory /usr/lib and the
//   "Windows" directory /usr.
// - ShellOpen starts xdg-open (or the named program) through posix_spawnp with an argument vector;
//   nothing ever goes through a shell.
//
// Thread safety: every function may be called from any thread. ReadSetting serialises its readers
// on one lock; WriteSetting serialises the writers of this process (two processes writing at the
// same moment may still lose one change).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/Types.h"

namespace vt {

struct TVersionNumber {
  int32_t Major = 0;
  int32_t Minor = 0;
  int32_t Release = 0;
  int32_t Build = 0;
};

// ---- Settings

// The settings file of an executable: its name with ".ini" when that file exists, else
// localAppDataDir + "Orvandel/" + that file name. When that file does not exist yet, the folder is
// created, and a file of that name directly in localAppDataDir (the older place) is moved into it.
String FindSettingsFileName(const String& executableFileName, const String& localAppDataDir);
// FindSettingsFileName of the running executable and GetLocalAppDataDir, found on first use, then
// kept until the module shuts down (even when no file exists there).
String GetSettingsFileName();
// The value from the shared settings object, which is reloaded when it is more than a second old:
// the default when there is no settings file or no such value. Raises the settings file's error
// when it exists but cannot be read (a protected file of another user, for instance).
// A security setting (IsSecuritySetting) is taken only from a file that no one but the user or
// root can change: the file and its folder (and, through a symbolic link, the folder of the file
// it names) must belong to the user or root and be writable by neither group nor others.
// Otherwise it keeps its default, and one "ERR" line per file and reason says why; the file's
// other settings are read as usual.
String ReadSetting(const String& section, const String& key, const String& def);
// The sections [P2P], [P2PAliasAccess], [AutoUpdater], [CrashReport] and the keys ParamKey* of
// [XKR] (names compared without regard to case): what peers may open, which keys protect
// connections and parameters, where updates and crash reports come from and go to.
bool IsSecuritySetting(const String& section, const String& key);
// Why that settings file may not give security settings ("its file ... can be written by other
// users", ...); empty when it may.
String SettingsFileDistrust(const String& fileName);
// Writes one value through a fresh settings object and rewrites the file; every error is swallowed
// (the value is then lost). ReadSetting sees the change at its next reload.
void WriteSetting(const String& section, const String& key, const String& value);

// ---- Registry

using HKEY = uint32_t;
constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
constexpr HKEY HKEY_USERS = 0x80000003u;

// The value, or def unless the key exists and holds the value. Roots without a store give def.
String RegReadString(HKEY root, const String& key, const String& valueName, const String& def);
// Writes the value when it differs from the stored one (a missing value always differs), creating
// the key. False when the store cannot be written; true otherwise, also when nothing needed writing.
bool RegWriteString(HKEY root, const String& key, const String& valueName, const String& value);
// The store file of a root (see the header comment); empty for a root without a store.
String RegistryStoreFileName(HKEY root);

// ---- System version and session

bool IsWin2000OrLater();
bool IsWinXPOrLater();
bool IsWinVistaOrLater();
// Asked once, then cached.
bool IsWow64();
bool IsRemoteSession();

// ---- Versions

// From the file's version resource (see the header comment): true for the running executable;
// false and a zeroed record for any other file.
bool GetFileVersionNumber(const String& fileName, TVersionNumber& version);
// "%d.%d.%d.%d" (full) or "%d.%d"; "?.?.???" when the file has no version.
String GetFileVersionText(const String& fileName, bool full);
// The difference of the first field that differs (Major, Minor, Release, Build), 0 when equal.
int CompareVersionNumbers(const TVersionNumber& a, const TVersionNumber& b);
// The dotted parts of the text (a leading "v" skipped, a part that is no integer gives -1), the
// first four in order, missing parts 0.
TVersionNumber StrToVersionNumber(StringView text);
// The version text of an executable: GetFileVersionText (full), or when it has none its file date
// as "yyyy.m.d.hhnn" (local time).
String ProgramVersionText(const String& executableFileName);
// ProgramVersionText of the running executable, computed once.
String GetProgramVersion();
bool GetProgramVersionNumber(TVersionNumber& version);

// ---- Identities

// The account name of the process (at most 255 characters).
String GetCurrentUserName();
// The host name up to its first '.' (at most 255 characters).
String GetLocalComputerName();
// The client address of the SSH session; empty outside one.
String GetTerminalClientName();
// Empty: accounts here belong to no domain.
String GetCurrentUserDomain();
// Read once, then cached (also when empty).
String GetMachineGuid();
// The all-zero GUID: the machine belongs to no domain.
TGUID GetDomainGuid();
// A new random GUID from the system's UUID generator: "{8-4-4-4-12}" upper-case hexadecimal.
String CreateGUIDString();

// ---- Folders

// Special folder ids understood by GetSpecialFolderDir.
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;

String GetSystemDir();   // without trailing delimiter
String GetWindowsDir();  // without trailing delimiter
String GetProgramFilesDir();
// The folder with a trailing '/', created when missing; empty for an unknown id or a failure.
String GetSpecialFolderDir(int folderId);
// The local application-data folder, else the roaming one; computed once.
String GetLocalAppDataDir();
String GetCommonAppDataDir();

// ---- Shell

// Opens the target with the desktop (nothing for an empty target): an existing file or folder, or
// an address with a scheme ("https:", "mailto:"), is handed whole to xdg-open. Another text is cut
// into a program and its parameters: after the closing quote when it begins with a quote, else at
// the first blank after its first "."; the program (quotes removed) is started with the
// parameters as arguments (blanks separate them, quotes group them); a text that cannot be cut
// goes whole to xdg-open. Failures are ignored.
void ShellOpen(const String& target);
// Opens a file or folder location with the desktop, handed whole to xdg-open as one argument
// whether it exists or not (nothing for an empty path). onFailure, when given, runs later on the
// main thread if xdg-open cannot be started or fails (no program is registered for the file's
// type, or it cannot be opened).
void ShellOpenPath(const String& path, std::function<void()> onFailure = {});

// ---- Hooks for tests

// The millisecond clock of ReadSetting's reload (GetTickCount64 when null).
using TTickSource = uint64_t (*)();
void SetSettingsTickSource(TTickSource source);
// Starts a program: argv[0] is looked up on the PATH. Default: posix_spawnp, the child reaped in
// the background. Null brings the default back.
using TShellSpawnProc = std::function<bool(const std::vector<std::string>& argv)>;
void SetShellSpawnProc(TShellSpawnProc proc);

// Module shut-down: frees the shared settings object and forgets every cached answer (settings
// file name, program version, machine GUID, folders, session tests).
void FiniSystemUtils();

}  // namespace vt
