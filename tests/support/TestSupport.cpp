/*
 * Gives a test a controlled surrounding: throw-away folders, fixed byte strings, a changed
 * environment, reduced rights, a full listener, a script as server, a held file lease. Scoped
 * classes such as TScopedEnv and TLeaseHolder change process state in the constructor and put it
 * back in the destructor, so nested ones must end in reverse order. Memory limits, alarms and a
 * dropped user id are set in a forked child instead, and RunForked brings the body's outcome back
 * through a pipe as text. MakeSpecialPaths makes awkward paths and DescribePath turns a path's
 * state into text that can be compared before and after.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"
#include "support/OtherUser.h"

extern char** environ;

namespace vt::test {

TTempDir::TTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's in place, so the
  // template has to be a writable string.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vt-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  FPath = templ;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code form does not throw on a file system error, which would end the program from a
  // destructor.
  std::filesystem::remove_all(FPath, ec);
}

TPrivateRunFolders::TPrivateRunFolders() {
  // The folders are made before the variables name them: a later TTempDir takes TMPDIR as its
  // base, and mkdtemp fails under a missing parent.
  for (const std::string& dir : {TempDir(), DataDir(), ConfigDir()}) std::filesystem::create_directory(dir);
  setenv("TMPDIR", TempDir().c_str(), 1);
  setenv("XDG_DATA_HOME", DataDir().c_str(), 1);
  setenv("XDG_CONFIG_HOME", ConfigDir().c_str(), 1);
}

String TTempDir::FileW(const std::string& name) const { return UTF8Decode(File(name)); }

std::string PDFText(const std::string& pdfPath) {
  std::string text;
  const std::string command = "pdftotext -layout '" + pdfPath + "' -";
  // When pdftotext is missing the shell still starts, so the result is an empty text and not an
  // exception.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
  }
  return text;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // For an empty file this inserts nothing and sets failbit on s, which does not throw; the result
  // is "".
  s << f.rdbuf();
  return s.str();
}

void WriteFileBytes(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool FileExistsAt(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string SourceDir() { return VT_SOURCE_DIR; }
std::string BinaryDir() { return VT_BINARY_DIR; }
std::string FixturePath(const std::string& name) { return SourceDir() + "/tests/fixtures/" + name; }

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const uint64_t end = GetTickCount64() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    ProcessMainThreadQueue();
    if (done()) return true;
    // The deadline is looked at after done(), so the queue is run and the condition asked at least
    // once, even with a time-out of 0.
    if (GetTickCount64() >= end) return false;
    WaitForMainThreadWork(2);
  }
}

// Characters that are not hex digits are skipped, so bytes may be spaced or separated freely. A
// last digit without a partner is dropped: "4a 4" gives the one byte 4 * 16 + 10 = 74.
std::string Hex(const std::string& text) {
  std::string out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The pending high digit, or -1 when the next digit starts a new byte.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(count, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string NestedVariantArrayCounts(int levels, size_t totalBytes) {
  constexpr size_t kHead = 6;  // list tag, int32 tag, the count
  const size_t heads = kHead * static_cast<size_t>(levels);
  const auto count = static_cast<uint32_t>(totalBytes > heads ? totalBytes - heads : 0);
  std::string head = {'\x01', '\x04'};
  for (int i = 0; i < 4; ++i) head += static_cast<char>((count >> (8 * i)) & 0xFF);
  std::string s;
  s.reserve(totalBytes);
  for (int i = 0; i < levels; ++i) s += head;
  s.append(totalBytes - s.size(), '\x0D');
  return s;
}

namespace {

// A "Vm…:" line of /proc/self/status, in bytes.
int64_t StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key)) * 1024;
  return 0;
}

}  // namespace

int64_t PeakRSS() { return StatusBytes("VmHWM:"); }

void ResetPeakRSS() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

namespace {

// Runs `body` in a forked child after `prepare`; the child's answer comes back through a pipe.
std::string RunForked(const std::function<void()>& prepare, const std::function<void()>& body, bool withClass) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    prepare();
    std::string answer = "ok";
    try {
      body();
    } catch (const Exception& e) {
      answer = "raised: " + (withClass ? UTF8Encode(e.ClassName()) + ": " : std::string()) + UTF8Encode(e.Message);
    }
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status));
  return answer;
}

}  // namespace

std::string RunWithAddressSpaceLimit(size_t extraBytes, const std::function<void()>& body) {
  const rlim_t limit = static_cast<rlim_t>(StatusBytes("VmSize:")) + extraBytes;
  return RunForked([limit] {
    const rlimit r{limit, limit};
    ::setrlimit(RLIMIT_AS, &r);
  }, body, /*withClass*/ false);
}

void TakeTheMemoryLeftBut(size_t keptBytes) {
  constexpr size_t kPiece = 1 << 20;
  // Held in a list of the pieces themselves, so the holding allocates nothing more. They are never
  // freed but for the kept ones: the child ends with the body.
  void* last = nullptr;
  while (void* p = std::malloc(kPiece)) {
    *static_cast<void**>(p) = last;
    last = p;
  }
  for (size_t given = 0; given < keptBytes && last; given += kPiece) {
    void* next = *static_cast<void**>(last);
    std::free(last);
    last = next;
  }
}

TFullBacklogListener::TFullBacklogListener() : FListener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(FListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(FListener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(FListener, 0) != 0)
    throw std::runtime_error("TFullBacklogListener: cannot listen");
  FPort = ntohs(addr.sin_port);
  // A backlog of 0 holds one connection; the others wait for a handshake that never completes.
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    FFillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TFullBacklogListener::~TFullBacklogListener() {
  for (const int fd : FFillers) ::close(fd);
  ::close(FListener);
}

std::string RunWithAlarm(unsigned seconds, const std::function<void()>& body) {
  return RunForked([seconds] { ::alarm(seconds); }, body, /*withClass*/ true);
}

std::string RunAsOtherUser(const std::function<void()>& body) {
  return RunForked([] {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUserId) != 0 || ::setuid(kOtherUserId) != 0))
      ::_exit(97);
  }, body, /*withClass*/ true);
}

std::vector<TSpecialPath> MakeSpecialPaths(const TTempDir& dir) {
  std::vector<TSpecialPath> paths;
  const std::string folder = dir.File("a-folder");
  std::filesystem::create_directory(folder);
  WriteFileBytes(folder + "/inside", "kept");
  paths.push_back({"directory", folder});
  if (::mkfifo(dir.File("a-fifo").c_str(), 0600) == 0) paths.push_back({"FIFO", dir.File("a-fifo")});
  WriteFileBytes(dir.File("link-target"), "the link's file");
  if (::symlink(dir.File("link-target").c_str(), dir.File("a-link").c_str()) == 0)
    paths.push_back({"symbolic link to a file", dir.File("a-link"), true});
  if (::symlink(dir.File("nowhere").c_str(), dir.File("a-dangling-link").c_str()) == 0)
    paths.push_back({"dangling symbolic link", dir.File("a-dangling-link"), false,
                     "it is a symbolic link to a file that does not exist"});
  WriteFileBytes(dir.File("a-read-only-file"), "read only");
  ::chmod(dir.File("a-read-only-file").c_str(), 0444);
  paths.push_back({"read-only file", dir.File("a-read-only-file"), false, "it is read-only (no one may write to it)"});
  if (::geteuid() == 0 && ::mknod(dir.File("a-device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
    paths.push_back({"character device", dir.File("a-device")});
  return paths;
}

std::string DescribePath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_rdev);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    d += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    if (FileExistsAt(d.substr(d.find(" -> ") + 4))) d += " [" + ReadFileBytes(d.substr(d.find(" -> ") + 4)) + "]";
  } else if (S_ISDIR(st.st_mode)) {
    for (const auto& e : std::filesystem::directory_iterator(path)) d += " " + e.path().filename().string();
  } else if (S_ISREG(st.st_mode)) {
    d += " [" + ReadFileBytes(path) + "]";
  }
  return d;
}

TScopedEnv::TScopedEnv(const char* name, const char* value) : FName(name) {
  if (const char* old = std::getenv(name)) {
    FOld = old;
    FHadOld = true;
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

TScopedEnv::~TScopedEnv() {
  if (FHadOld)
    setenv(FName.c_str(), FOld.c_str(), 1);
  else
    unsetenv(FName.c_str());
}

TScriptServer::TScriptServer(const std::string& scriptName) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string script = SourceDir() + "/tests/support/" + scriptName;
  char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  FStdin = in[1];
  if (rc != 0) {
    close(out[0]);
    return;
  }
  FPid = pid;
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  FPort = std::atoi(line.c_str());
}

TScriptServer::~TScriptServer() {
  if (FStdin >= 0) close(FStdin);
  if (FPid > 0) {
    int status;
    waitpid(FPid, &status, 0);
  }
}


namespace {

// The calling thread's capability sets (two words each), read or written.
bool ThreadCapabilities(__user_cap_data_struct (&data)[2], bool write) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(write ? SYS_capset : SYS_capget, &header, data) == 0;
}

}  // namespace

TWithoutPermissionOverride::TWithoutPermissionOverride() {
  if (::geteuid() != 0) return;
  __user_cap_data_struct data[2] = {};
  if (!ThreadCapabilities(data, false)) throw std::runtime_error("capget failed");
  FSaved[0] = data[0].effective;
  FSaved[1] = data[1].effective;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  if (!ThreadCapabilities(data, true)) throw std::runtime_error("capset failed");
  FDropped = true;
}

TWithoutPermissionOverride::~TWithoutPermissionOverride() {
  if (!FDropped) return;
  __user_cap_data_struct data[2] = {};
  if (!ThreadCapabilities(data, false)) return;
  data[0].effective = FSaved[0];
  data[1].effective = FSaved[1];
  ThreadCapabilities(data, true);
}

TLeaseHolder::TLeaseHolder(const std::string& path, int type) : FType(type) {
  FFd = ::open(path.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGIO, &ignore, &FOldAction);
  if (!Take()) return;
  FGiver = std::thread([this] {
    for (; !FStop; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      // A lease being broken reads as the type it is broken to.
      const std::lock_guard<std::mutex> guard(FLock);
      if (FHeld && ::fcntl(FFd, F_GETLEASE) != FType) {
        ::fcntl(FFd, F_SETLEASE, F_UNLCK);
        FHeld = false;
      }
    }
  });
}

bool TLeaseHolder::Take() {
  const std::lock_guard<std::mutex> guard(FLock);
  FHeld = FFd >= 0 && ::fcntl(FFd, F_SETLEASE, FType) == 0;
  return FHeld;
}

bool TLeaseHolder::Held() const {
  const std::lock_guard<std::mutex> guard(FLock);
  return FHeld;
}

TLeaseHolder::~TLeaseHolder() {
  FStop = true;
  if (FGiver.joinable()) FGiver.join();
  if (FFd >= 0) {
    ::fcntl(FFd, F_SETLEASE, F_UNLCK);
    ::close(FFd);
  }
  ::sigaction(SIGIO, &FOldAction, nullptr);
}

}  // namespace vt::test
