// Helpers shared by the test suites: a private temporary directory, file access in one call,
// the source and fixture folders, and a pump for the main-thread queue.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/Types.h"

namespace vt::test {

// A fresh directory under $TMPDIR (mode 0700), removed with its contents when the object goes.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  // Path of a file inside the directory, as UTF-8 and as a text.
  std::string File(const std::string& name) const { return FPath + "/" + name; }
  String FileW(const std::string& name) const;

 private:
  std::string FPath;
};

// The folders a test run keeps to itself, set in the environment before the runtime starts: the
// temporary folder (TMPDIR: the error log writes there), the data folder (XDG_DATA_HOME: settings
// files, the local crypt key) and the configuration folder (XDG_CONFIG_HOME: the per-user
// registry, the ECC key store's default place). No test run may touch the user's own.
class TPrivateRunFolders {
 public:
  TPrivateRunFolders();
  std::string TempDir() const { return FRoot.File("tmp"); }
  std::string DataDir() const { return FRoot.File("data"); }
  std::string ConfigDir() const { return FRoot.File("config"); }

 private:
  TTempDir FRoot;
};

std::string ReadFileBytes(const std::string& path);
// The text of a PDF file as poppler's pdftotext reads it with its layout (empty when it cannot).
std::string PDFText(const std::string& pdfPath);
void WriteFileBytes(const std::string& path, const std::string& data);
bool FileExistsAt(const std::string& path);

// The repository's root and its tests/fixtures folder.
std::string SourceDir();
std::string FixturePath(const std::string& name);
std::string BinaryDir();

// Runs the main-thread queue until `done` is true or the time-out passes; false on time-out.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Bytes from a hex text ("01 ff 0A"; blanks ignored).
std::string Hex(const std::string& text);
std::string ToHex(const std::string& bytes);

// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t count, uint32_t seed);

// Binary-filer variant arrays nested `levels` deep, each announcing the same count (its first item
// is the next level), padded with empty variants to `totalBytes`: each count fits the bytes left
// after it, so only a budget shared by the levels refuses them. The same head at every level makes
// the bytes compress to almost nothing.
std::string NestedVariantArrayCounts(int levels, size_t totalBytes);

// The process's peak resident memory in bytes since the last ResetPeakRSS (which starts the
// count again from what is resident now).
int64_t PeakRSS();
void ResetPeakRSS();

// Runs `body` in a forked child whose address space may grow by at most `extraBytes` beyond what
// it holds at the fork. Returns "ok", "raised: <message>" for a vt::Exception, or what ended the
// child otherwise ("signal 6", "exit 134"), so a test sees an escaping std::bad_alloc as a crash.
std::string RunWithAddressSpaceLimit(size_t extraBytes, const std::function<void()>& body);
// For a body run by RunWithAddressSpaceLimit: takes every byte the C library's allocator can
// still give (the free blocks the process held at the fork, then the limit's room), and gives
// back `keptBytes` of it for what the body itself must allocate. What the child frees before the
// fork no longer gives a large allocation its room.
void TakeTheMemoryLeftBut(size_t keptBytes);
// Runs `body` in a forked child that an alarm ends after `seconds` ("signal 14": it blocked);
// answers as RunWithAddressSpaceLimit, with the error's class before its text.
std::string RunWithAlarm(unsigned seconds, const std::function<void()>& body);

// A listener on 127.0.0.1 whose backlog is full, for the object's lifetime: a connect to Port()
// never completes (it neither succeeds nor is refused).
class TFullBacklogListener {
 public:
  TFullBacklogListener();
  ~TFullBacklogListener();
  TFullBacklogListener(const TFullBacklogListener&) = delete;
  TFullBacklogListener& operator=(const TFullBacklogListener&) = delete;
  int Port() const { return FPort; }

 private:
  int FListener = -1;
  int FPort = 0;
  std::vector<int> FFillers;
};

// True in a build under AddressSanitizer, whose shadow memory makes address-space limits useless
// and whose quarantine of freed blocks makes peak-memory figures meaningless.
bool UnderAddressSanitizer();

// What a save may find at its target besides a regular file, made inside `dir`: a directory with a
// file in it, a FIFO, a symbolic link to a regular file, a dangling link and, when the tests run
// as root, a character device (the null device's numbers).
struct TSpecialPath {
  std::string What;
  std::string Path;
  // A save follows it (a symbolic link to a regular file: the file it names is replaced).
  bool FollowedBySaves = false;
  // Why a save refuses it, in the words that follow the colon of "Couldn't save "<path>": ".
  std::string SaveRefusal = "it exists and is not a regular file";
};
std::vector<TSpecialPath> MakeSpecialPaths(const TTempDir& dir);
// The kind, inode, link target and content (of a directory: its names; of a link: what it points
// to) of a path without following it, so a test can check that a refused save left it alone.
std::string DescribePath(const std::string& path);

// Sets (or, with a null value, unsets) an environment variable for the object's lifetime and puts
// the old value back afterwards. Tests only, while no other thread reads the environment.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, const char* value);
  ~TScopedEnv();
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  std::string FName;
  std::string FOld;
  bool FHadOld = false;
};

// A python3 script from tests/support that prints its port on its first line and runs until its
// stdin closes, started for the object's lifetime. Port() is 0 when it did not start.
class TScriptServer {
 public:
  explicit TScriptServer(const std::string& scriptName);
  ~TScriptServer();
  TScriptServer(const TScriptServer&) = delete;
  TScriptServer& operator=(const TScriptServer&) = delete;
  int Port() const { return FPort; }

 private:
  int FPid = 0;
  int FStdin = -1;
  int FPort = 0;
};

// While it lives, the calling thread may not pass over file permissions (root's
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH are dropped from its effective set, and restored on
// destruction), so a test of a folder that refuses new files means the same under root. Nothing
// for other users.
class TWithoutPermissionOverride {
 public:
  TWithoutPermissionOverride();
  ~TWithoutPermissionOverride();
  TWithoutPermissionOverride(const TWithoutPermissionOverride&) = delete;
  TWithoutPermissionOverride& operator=(const TWithoutPermissionOverride&) = delete;

 private:
  bool FDropped = false;
  uint32_t FSaved[2] = {};
};

// Holds a lease on a file (F_RDLCK: no one else may open it to write without a break; F_WRLCK: to
// read either), as a file server holds one for its clients, and gives it back whenever an open
// elsewhere begins a break, as the server would once its client let go. SIGIO, the holder's
// notice, is ignored while it lives. Held() is false where the file system grants no lease, and
// once a break gave it back.
class TLeaseHolder {
 public:
  TLeaseHolder(const std::string& path, int type);
  ~TLeaseHolder();
  TLeaseHolder(const TLeaseHolder&) = delete;
  TLeaseHolder& operator=(const TLeaseHolder&) = delete;
  bool Held() const;
  // Takes the lease again (after a break gave it back); false when it was refused.
  bool Take();

 private:
  int FFd = -1;
  int FType = 0;
  mutable std::mutex FLock;  // guards FHeld and the lease's state between Take and the giver
  bool FHeld = false;
  std::atomic<bool> FStop{false};
  std::thread FGiver;
  struct sigaction FOldAction {};
};

}  // namespace vt::test
