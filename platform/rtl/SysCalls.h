// SysCalls: the one table through which the program makes its calls on files, folders and
// descriptors, so that a test can put a function of its own in place of any of them (to fail the
// k-th write with ENOSPC, say, or to count what a road does).
//
// - Every entry has the name the C library gives the call ("open", "pread", "renameat2") and the
//   function that replaces the system's own, null while none does. Code calls the
//   functions of namespace vt::sys below, which have the C library's signatures and semantics
//   (the result, errno), never the C library itself; the layering test keeps it so outside
//   platform/ and in platform/rtl.
// - While nothing is replaced, a call costs one relaxed atomic load and a test more than the C
//   library's.
// - Replacing is for tests: SetSysCall puts a function of the entry's own signature in place (for
//   every thread at once) and gives the previous one back; null puts the system's back.
// - The SQLite engine's own file calls come through the same table (XKR's engine loader hands it
//   these functions), so an armed test meets the engine's reads, writes and locks too.
// - Of the calls on sockets, the table holds those that make a descriptor or give it its address
//   (socket, bind, eventfd), so that a test can refuse a listener or a wake-up event; the transfer
//   and wait calls (send, recv, poll) belong to the socket layer and are not in it, nor are hints
//   whose failure changes nothing (posix_fadvise, madvise). The fatal-signal
//   handler's writes stay direct system calls (a test's replacement is not async-signal-safe).
//
// Thread-safe: the table may be read and changed from any thread.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// The table: kind, C name, result, parameters. Kinds number the entries in this order.
#define VT_SYSCALLS(X)                                                               \
  X(Open, open, int, (const char*, int, mode_t))                                     \
  X(OpenAt, openat, int, (int, const char*, int, mode_t))                            \
  X(Close, close, int, (int))                                                        \
  X(Read, read, ssize_t, (int, void*, size_t))                                       \
  X(Pread, pread, ssize_t, (int, void*, size_t, off_t))                              \
  X(Write, write, ssize_t, (int, const void*, size_t))                               \
  X(Pwrite, pwrite, ssize_t, (int, const void*, size_t, off_t))                      \
  X(Lseek, lseek, off_t, (int, off_t, int))                                          \
  X(Fsync, fsync, int, (int))                                                        \
  X(Fdatasync, fdatasync, int, (int))                                                \
  X(Ftruncate, ftruncate, int, (int, off_t))                                         \
  X(Fcntl, fcntl, int, (int, int, void*))                                            \
  X(Flock, flock, int, (int, int))                                                   \
  X(Fstat, fstat, int, (int, struct stat*))                                          \
  X(Fchmod, fchmod, int, (int, mode_t))                                              \
  X(Futimens, futimens, int, (int, const struct timespec*))                          \
  X(Fstatfs, fstatfs, int, (int, struct statfs*))                                    \
  X(Fstatvfs, fstatvfs, int, (int, struct statvfs*))                                 \
  X(Stat, stat, int, (const char*, struct stat*))                                    \
  X(Lstat, lstat, int, (const char*, struct stat*))                                  \
  X(FstatAt, fstatat, int, (int, const char*, struct stat*, int))                    \
  X(Access, access, int, (const char*, int))                                         \
  X(Readlink, readlink, ssize_t, (const char*, char*, size_t))                       \
  X(ReadlinkAt, readlinkat, ssize_t, (int, const char*, char*, size_t))              \
  X(Rename, rename, int, (const char*, const char*))                                 \
  X(RenameAt, renameat, int, (int, const char*, int, const char*))                   \
  X(RenameAt2, renameat2, int, (int, const char*, int, const char*, unsigned))       \
  X(Link, link, int, (const char*, const char*))                                     \
  X(LinkAt, linkat, int, (int, const char*, int, const char*, int))                  \
  X(Unlink, unlink, int, (const char*))                                              \
  X(UnlinkAt, unlinkat, int, (int, const char*, int))                                \
  X(Mkdir, mkdir, int, (const char*, mode_t))                                        \
  X(Rmdir, rmdir, int, (const char*))                                                \
  X(Chmod, chmod, int, (const char*, mode_t))                                        \
  X(Statfs, statfs, int, (const char*, struct statfs*))                              \
  X(Statvfs, statvfs, int, (const char*, struct statvfs*))                           \
  X(Realpath, realpath, char*, (const char*, char*))                                 \
  X(Getcwd, getcwd, char*, (char*, size_t))                                          \
  X(Mkostemp, mkostemp, int, (char*, int))                                           \
  X(Opendir, opendir, DIR*, (const char*))                                           \
  X(Fdopendir, fdopendir, DIR*, (int))                                               \
  X(Readdir, readdir, struct dirent*, (DIR*))                                        \
  X(Closedir, closedir, int, (DIR*))                                                 \
  X(Socket, socket, int, (int, int, int))                                            \
  X(Bind, bind, int, (int, const struct sockaddr*, socklen_t))                       \
  X(Eventfd, eventfd, int, (unsigned int, int))

namespace vt {

// The entries of the table, one per call.
enum TSysCall : uint8_t {
#define VT_SYSCALL_KIND(kind, name, result, params) sc##kind,
  VT_SYSCALLS(VT_SYSCALL_KIND)
#undef VT_SYSCALL_KIND
      scCount
};

// What an entry holds: any function pointer, called only as the entry's own signature.
using TSysCallPtr = void (*)();

// The signature of an entry, TSysCallSignature<scRead>::Fn = ssize_t (*)(int, void*, size_t).
template <TSysCall K>
struct TSysCallSignature;
#define VT_SYSCALL_SIGNATURE(kind, name, result, params) \
  template <>                                            \
  struct TSysCallSignature<sc##kind> {                   \
    using Fn = result(*) params;                         \
  };
VT_SYSCALLS(VT_SYSCALL_SIGNATURE)
#undef VT_SYSCALL_SIGNATURE

// The system's own function of an entry: the C library's, called with the entry's parameters
// (the variadic ones, open, openat and fcntl, take the last of them as their optional argument).
template <class Fn, auto Call>
struct TSystemCall;
template <class R, class... A, auto Call>
struct TSystemCall<R (*)(A...), Call> {
  static R Run(A... args) { return Call(args...); }
};
template <TSysCall K>
struct TSysCallDefault;
#define VT_SYSCALL_DEFAULT(kind, name, result, params)                                    \
  template <>                                                                             \
  struct TSysCallDefault<sc##kind> : TSystemCall<TSysCallSignature<sc##kind>::Fn, &::name> {};
VT_SYSCALLS(VT_SYSCALL_DEFAULT)
#undef VT_SYSCALL_DEFAULT

// An entry: the call's name and the function that replaces the system's, null while none does.
// Null-means-the-system's keeps the table constant-initialised: a call made while the program's
// static objects are being built (in whatever order) finds a valid entry.
struct TSysCallEntry {
  const char* Name;
  std::atomic<TSysCallPtr> Replacement;
};

namespace sys::detail {
extern TSysCallEntry gTable[scCount];
}  // namespace sys::detail

// The entry of a call; the name as the C library spells it ("open"). Null for a name not in it.
TSysCallEntry& SysCallEntry(TSysCall call);
TSysCallEntry* FindSysCall(std::string_view name);
const char* SysCallName(TSysCall call);

// Puts `fn` in the entry (null: the system's own again) and returns the replacement it held
// (null: none, the system's own).
TSysCallPtr SetSysCall(TSysCall call, TSysCallPtr fn);
template <TSysCall K>
typename TSysCallSignature<K>::Fn SetSysCall(typename TSysCallSignature<K>::Fn fn) {
  return reinterpret_cast<typename TSysCallSignature<K>::Fn>(SetSysCall(K, reinterpret_cast<TSysCallPtr>(fn)));
}
// The system's own function of an entry, for a replacement that passes a call on.
template <TSysCall K>
constexpr typename TSysCallSignature<K>::Fn DefaultSysCall() {
  return &TSysCallDefault<K>::Run;
}
// Every entry back to the system's own.
void RestoreSysCalls();
// True while an entry holds a replacement (a test's). A layer that makes calls the table cannot
// see (the SQLite engine syncs its files past its own table) shows them to the table only then,
// at the cost of one relaxed load otherwise.
inline bool SysCallReplaced(TSysCall call) {
  return sys::detail::gTable[call].Replacement.load(std::memory_order_relaxed) != nullptr;
}

namespace sys {

namespace detail {
template <TSysCall K>
inline typename TSysCallSignature<K>::Fn Current() {
  const TSysCallPtr replacement = gTable[K].Replacement.load(std::memory_order_relaxed);
  return replacement ? reinterpret_cast<typename TSysCallSignature<K>::Fn>(replacement) : DefaultSysCall<K>();
}
}  // namespace detail

// The calls, with the C library's semantics.
inline int open(const char* path, int flags, mode_t mode = 0) { return detail::Current<scOpen>()(path, flags, mode); }
inline int openat(int dirFd, const char* path, int flags, mode_t mode = 0) {
  return detail::Current<scOpenAt>()(dirFd, path, flags, mode);
}
inline int close(int fd) { return detail::Current<scClose>()(fd); }
inline ssize_t read(int fd, void* buffer, size_t count) { return detail::Current<scRead>()(fd, buffer, count); }
inline ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return detail::Current<scPread>()(fd, buffer, count, offset);
}
inline ssize_t write(int fd, const void* data, size_t count) { return detail::Current<scWrite>()(fd, data, count); }
inline ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  return detail::Current<scPwrite>()(fd, data, count, offset);
}
inline off_t lseek(int fd, off_t offset, int whence) { return detail::Current<scLseek>()(fd, offset, whence); }
inline int fsync(int fd) { return detail::Current<scFsync>()(fd); }
inline int fdatasync(int fd) { return detail::Current<scFdatasync>()(fd); }
inline int ftruncate(int fd, off_t length) { return detail::Current<scFtruncate>()(fd, length); }
// fcntl with no argument, an integer one (F_SETFL, F_SETFD) or a lock (F_SETLK, F_GETLK, F_OFD_*).
inline int fcntl(int fd, int command) { return detail::Current<scFcntl>()(fd, command, nullptr); }
inline int fcntl(int fd, int command, long value) {
  return detail::Current<scFcntl>()(fd, command, reinterpret_cast<void*>(value));
}
inline int fcntl(int fd, int command, struct flock* lock) { return detail::Current<scFcntl>()(fd, command, lock); }
inline int flock(int fd, int operation) { return detail::Current<scFlock>()(fd, operation); }
inline int fstat(int fd, struct stat* st) { return detail::Current<scFstat>()(fd, st); }
inline int fchmod(int fd, mode_t mode) { return detail::Current<scFchmod>()(fd, mode); }
inline int futimens(int fd, const struct timespec times[2]) { return detail::Current<scFutimens>()(fd, times); }
inline int fstatfs(int fd, struct statfs* st) { return detail::Current<scFstatfs>()(fd, st); }
inline int fstatvfs(int fd, struct statvfs* st) { return detail::Current<scFstatvfs>()(fd, st); }
inline int stat(const char* path, struct stat* st) { return detail::Current<scStat>()(path, st); }
inline int lstat(const char* path, struct stat* st) { return detail::Current<scLstat>()(path, st); }
inline int fstatat(int dirFd, const char* path, struct stat* st, int flags) {
  return detail::Current<scFstatAt>()(dirFd, path, st, flags);
}
inline int access(const char* path, int mode) { return detail::Current<scAccess>()(path, mode); }
inline ssize_t readlink(const char* path, char* buffer, size_t size) {
  return detail::Current<scReadlink>()(path, buffer, size);
}
inline ssize_t readlinkat(int dirFd, const char* path, char* buffer, size_t size) {
  return detail::Current<scReadlinkAt>()(dirFd, path, buffer, size);
}
inline int rename(const char* from, const char* to) { return detail::Current<scRename>()(from, to); }
inline int renameat(int fromDir, const char* from, int toDir, const char* to) {
  return detail::Current<scRenameAt>()(fromDir, from, toDir, to);
}
inline int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return detail::Current<scRenameAt2>()(fromDir, from, toDir, to, flags);
}
inline int link(const char* from, const char* to) { return detail::Current<scLink>()(from, to); }
inline int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return detail::Current<scLinkAt>()(fromDir, from, toDir, to, flags);
}
inline int unlink(const char* path) { return detail::Current<scUnlink>()(path); }
inline int unlinkat(int dirFd, const char* path, int flags) { return detail::Current<scUnlinkAt>()(dirFd, path, flags); }
inline int mkdir(const char* path, mode_t mode) { return detail::Current<scMkdir>()(path, mode); }
inline int rmdir(const char* path) { return detail::Current<scRmdir>()(path); }
inline int chmod(const char* path, mode_t mode) { return detail::Current<scChmod>()(path, mode); }
inline int statfs(const char* path, struct statfs* st) { return detail::Current<scStatfs>()(path, st); }
inline int statvfs(const char* path, struct statvfs* st) { return detail::Current<scStatvfs>()(path, st); }
// With a null `resolved`, the result is malloc'ed: the caller frees it.
inline char* realpath(const char* path, char* resolved) { return detail::Current<scRealpath>()(path, resolved); }
inline char* getcwd(char* buffer, size_t size) { return detail::Current<scGetcwd>()(buffer, size); }
inline int mkostemp(char* pathTemplate, int flags) { return detail::Current<scMkostemp>()(pathTemplate, flags); }
inline DIR* opendir(const char* path) { return detail::Current<scOpendir>()(path); }
inline DIR* fdopendir(int fd) { return detail::Current<scFdopendir>()(fd); }
inline struct dirent* readdir(DIR* dir) { return detail::Current<scReaddir>()(dir); }
inline int closedir(DIR* dir) { return detail::Current<scClosedir>()(dir); }
inline int socket(int domain, int type, int protocol) { return detail::Current<scSocket>()(domain, type, protocol); }
inline int bind(int fd, const struct sockaddr* address, socklen_t length) {
  return detail::Current<scBind>()(fd, address, length);
}
inline int eventfd(unsigned int initial, int flags) { return detail::Current<scEventfd>()(initial, flags); }

}  // namespace sys

}  // namespace vt
