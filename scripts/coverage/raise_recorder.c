// raise_recorder: the coverage build's witness of every C++ raise. Linked into each program and
// test suite of a -DVT_COVERAGE=ON build, it stands in front of the C++ runtime's __cxa_throw
// (a `throw` expression), __cxa_rethrow (`throw;`) and std::rethrow_exception: before handing
// the raise on, it takes the call stack and, when the variable VT_RAISE_RECORD_DIR names a
// folder, appends each stack not seen before in this process to "raise-<pid>.txt" there, one
// line a stack: the frames from the raising routine outwards as "<module>+0x<offset>" separated
// by tabs (offset = return address - module base - 1, the call instruction's own address, which
// addr2line maps to the line that made the call). scripts/coverage/raise_sites.py maps them back
// to the source lines.
//
// Every stack is written at once (O_APPEND, one write() a line), so a process that ends by a
// signal, _exit or exec keeps what it raised; a forked child writes to a file of its own.
// Written in C so that it needs nothing of the C++ runtime it stands in front of.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kMaxFrames = 24, kKeptFrames = 12, kSlots = 1 << 16 };

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static uint64_t g_seen[kSlots];  // open-addressed set of stack hashes (0 = empty)
static int g_fd = -1;
static pid_t g_fdPid = 0;
static void* g_selfBase = 0;
static char g_exe[4096];  // the program's own path (dladdr names it as it was started)
static pid_t g_exePid = 0;

static void LockForFork(void) { pthread_mutex_lock(&g_lock); }
static void UnlockAfterFork(void) { pthread_mutex_unlock(&g_lock); }

__attribute__((constructor)) static void Init(void) {
  Dl_info info;
  if (dladdr((void*)&Init, &info)) g_selfBase = info.dli_fbase;
  pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
}

// True when the hash was not in the set (and adds it); when the set is full, every stack is new.
static int FirstSeen(uint64_t h) {
  if (h == 0) h = 1;
  for (uint32_t i = 0, slot = (uint32_t)h & (kSlots - 1); i < kSlots; ++i, slot = (slot + 1) & (kSlots - 1)) {
    if (g_seen[slot] == h) return 0;
    if (g_seen[slot] == 0) {
      g_seen[slot] = h;
      return 1;
    }
  }
  return 1;
}

static void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

static void Record(void) {
  const char* dir = getenv("VT_RAISE_RECORD_DIR");
  if (!dir || !*dir) return;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // Skip the frames inside this library: the first kept frame is the raising routine.
  int first = 0;
  Dl_info info;
  while (first < n && dladdr(frames[first], &info) && info.dli_fbase == g_selfBase) ++first;
  int last = first + kKeptFrames < n ? first + kKeptFrames : n;
  uint64_t h = 1469598103934665603ull;
  for (int i = first; i < last; ++i) h = (h ^ (uint64_t)(uintptr_t)frames[i]) * 1099511628211ull;

  pthread_mutex_lock(&g_lock);
  if (FirstSeen(h)) {
    pid_t pid = getpid();
    if (g_fd < 0 || g_fdPid != pid) {
      char path[4096];
      snprintf(path, sizeof path, "%s/raise-%d.txt", dir, (int)pid);
      g_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      g_fdPid = pid;
    }
    if (g_fd >= 0) {
      if (g_exePid != pid) {
        ssize_t k = readlink("/proc/self/exe", g_exe, sizeof g_exe - 1);
        g_exe[k > 0 ? k : 0] = 0;
        g_exePid = pid;
      }
      char line[kKeptFrames * 600];
      size_t len = 0;
      for (int i = first; i < last && len + 600 < sizeof line; ++i) {
        if (!dladdr(frames[i], &info) || !info.dli_fname) continue;
        uintptr_t offset = (uintptr_t)frames[i] - (uintptr_t)info.dli_fbase - 1;
        const char* module = info.dli_fname[0] == '/' || !g_exe[0] ? info.dli_fname : g_exe;
        int w = snprintf(line + len, sizeof line - len, "%s%.500s+0x%lx", len ? "\t" : "", module,
                         (unsigned long)offset);
        if (w > 0) len += (size_t)w;
      }
      line[len++] = '\n';
      WriteAll(g_fd, line, len);
    }
  }
  pthread_mutex_unlock(&g_lock);
}

typedef void (*ThrowFn)(void*, void*, void (*)(void*));
typedef void (*RethrowFn)(void);
typedef void (*RethrowPtrFn)(void*);

__attribute__((noreturn)) void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  static ThrowFn real;
  if (!real) real = (ThrowFn)dlsym(RTLD_NEXT, "__cxa_throw");
  Record();
  real(object, type, destroy);
  abort();
}

__attribute__((noreturn)) void __cxa_rethrow(void) {
  static RethrowFn real;
  if (!real) real = (RethrowFn)dlsym(RTLD_NEXT, "__cxa_rethrow");
  Record();
  real();
  abort();
}

// std::rethrow_exception(std::exception_ptr): the exception_ptr is passed by address (it has a
// destructor of its own), so the one pointer is handed on as it came.
__attribute__((noreturn)) void _ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE(void* pointer) {
  static RethrowPtrFn real;
  if (!real) real = (RethrowPtrFn)dlsym(RTLD_NEXT, "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE");
  Record();
  real(pointer);
  abort();
}
