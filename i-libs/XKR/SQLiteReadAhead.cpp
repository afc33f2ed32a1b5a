#include "XKR/SQLiteReadAhead.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "XKR/SQLite3.h"
#include "platform/rtl/SysCalls.h"

namespace vt {

namespace {

constexpr int kBlock = 256 * 1024;
// A read that starts up to this many reads' length past the end of the one before still
// continues the run: a table's leaves lie in file order with a few pages of other tables among
// them. A block costs about three page reads' system calls, so a run that skips more than two
// pages in three would read more than it saves.
constexpr sqlite3_int64 kForwardGapInReads = 2;
// Reads in order after the first before the layer reads ahead.
constexpr int kRunBeforeReadAhead = 2;
// Larger reads (a page size above this) are not worth a copy out of the buffer.
constexpr int kLargestBufferedRead = 64 * 1024;

std::atomic<int64_t> GBlockCount{0};

// The descriptor the engine's last open on this thread gave (see EngineOpen): read right after
// the system layer's xOpen, it is the new file's.
thread_local int tOpenedDescriptor = -1;

// The record of an open database file: this layer's state, then (at kRecordSize) the system
// layer's own record. The engine gives the memory, uninitialised, and frees it after xClose.
struct TReadAheadFile {
  sqlite3_file Base;  // first: what the engine holds
  sqlite3_file* Real;
  uint8_t* Buffer;  // kBlock bytes once the first block is read, else null
  sqlite3_int64 BufferOffset;
  int BufferLength;       // the valid bytes from BufferOffset; 0: nothing held
  sqlite3_int64 LastEnd;  // where the last read ended; 0 before the first
  int Run;                // reads in order since the last one that was not
  bool Locked;            // the connection holds at least a shared lock
  bool Disabled;          // not a main database, or one in WAL mode: never read ahead
  int Descriptor;         // the system layer's descriptor of the file, -1 when unknown
};

constexpr size_t kRecordSize = (sizeof(TReadAheadFile) + 15) & ~size_t{15};

TReadAheadFile* Self(sqlite3_file* file) { return reinterpret_cast<TReadAheadFile*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Self(file)->Real; }
const sqlite3_io_methods* RealMethods(sqlite3_file* file) { return Real(file)->pMethods; }

void Drop(TReadAheadFile* f) { f->BufferLength = 0; }

// A read through the system layer. That layer answers a read failing with EIO (or ERANGE,
// ENXIO) with SQLITE_IOERR_CORRUPTFS, a code meant for a read outside the file's bounds, and the
// engine then reports the database itself as malformed. The engine reads only within the file,
// so the failure is the device's: a read error, which the engine reports as the I/O error it is.
int ReadFromSystem(TReadAheadFile* f, void* out, int amount, sqlite3_int64 offset) {
  const int rc = f->Real->pMethods->xRead(f->Real, out, amount, offset);
  return rc == SQLITE_IOERR_CORRUPTFS ? SQLITE_IOERR_READ : rc;
}

bool Holds(const TReadAheadFile* f, sqlite3_int64 offset, int amount) {
  return f->BufferLength > 0 && offset >= f->BufferOffset && offset + amount <= f->BufferOffset + f->BufferLength;
}

// Reads the block at `offset` into the buffer; false (nothing held) when that fails, and the
// caller's read then goes to the system layer, which reports the error as it always does.
bool ReadBlock(TReadAheadFile* f, sqlite3_int64 offset) {
  Drop(f);
  if (!f->Buffer) f->Buffer = static_cast<uint8_t*>(std::malloc(kBlock));
  if (!f->Buffer) return false;
  const int rc = ReadFromSystem(f, f->Buffer, kBlock, offset);
  sqlite3_int64 length = kBlock;
  if (rc == SQLITE_IOERR_SHORT_READ) {
    // The file ends inside the block: the system layer filled the rest with zeros, which are not
    // the file's bytes.
    sqlite3_int64 size = 0;
    if (f->Real->pMethods->xFileSize(f->Real, &size) != SQLITE_OK) return false;
    length = std::clamp<sqlite3_int64>(size - offset, 0, kBlock);
  } else if (rc != SQLITE_OK) {
    return false;
  }
  f->BufferOffset = offset;
  f->BufferLength = static_cast<int>(length);
  GBlockCount.fetch_add(1, std::memory_order_relaxed);
  return length > 0;
}

int Close(sqlite3_file* file) {
  TReadAheadFile* f = Self(file);
  const int rc = RealMethods(file)->xClose(f->Real);
  std::free(f->Buffer);
  f->Buffer = nullptr;
  return rc;
}

int Read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  TReadAheadFile* f = Self(file);
  if (!Holds(f, offset, amount)) {
    const bool inOrder = f->LastEnd > 0 && offset >= f->LastEnd && offset - f->LastEnd <= kForwardGapInReads * amount;
    f->Run = inOrder ? f->Run + 1 : 0;
    f->LastEnd = offset + amount;
    const bool readAhead = f->Locked && !f->Disabled && f->Run >= kRunBeforeReadAhead && amount <= kLargestBufferedRead;
    if (!readAhead || !ReadBlock(f, offset) || !Holds(f, offset, amount))
      return ReadFromSystem(f, out, amount, offset);
  }
  std::memcpy(out, f->Buffer + (offset - f->BufferOffset), static_cast<size_t>(amount));
  f->LastEnd = offset + amount;
  return SQLITE_OK;
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  TReadAheadFile* f = Self(file);
  if (f->BufferLength > 0 && offset < f->BufferOffset + f->BufferLength && offset + amount > f->BufferOffset) Drop(f);
  return RealMethods(file)->xWrite(f->Real, data, amount, offset);
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  Drop(Self(file));
  return RealMethods(file)->xTruncate(Real(file), size);
}

int Sync(sqlite3_file* file, int flags) {
  // The system layer syncs past its table of system calls (see RouteSQLiteSystemCalls): while a
  // test has replaced the program's fdatasync, each sync is shown to it first, and a failure there
  // is the engine's failed sync.
  const int fd = Self(file)->Descriptor;
  if (fd >= 0 && SysCallReplaced(scFdatasync) && sys::fdatasync(fd) != 0) return SQLITE_IOERR_FSYNC;
  return RealMethods(file)->xSync(Real(file), flags);
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) { return RealMethods(file)->xFileSize(Real(file), size); }

int Lock(sqlite3_file* file, int level) {
  const int rc = RealMethods(file)->xLock(Real(file), level);
  if (rc == SQLITE_OK && level > SQLITE_LOCK_NONE) Self(file)->Locked = true;
  return rc;
}

int Unlock(sqlite3_file* file, int level) {
  TReadAheadFile* f = Self(file);
  if (level == SQLITE_LOCK_NONE) {
    // From here another connection may write the file.
    f->Locked = false;
    Drop(f);
  }
  return RealMethods(file)->xUnlock(f->Real, level);
}

int CheckReservedLock(sqlite3_file* file, int* out) { return RealMethods(file)->xCheckReservedLock(Real(file), out); }
int FileControl(sqlite3_file* file, int op, void* arg) { return RealMethods(file)->xFileControl(Real(file), op, arg); }
int SectorSize(sqlite3_file* file) { return RealMethods(file)->xSectorSize(Real(file)); }
int DeviceCharacteristics(sqlite3_file* file) { return RealMethods(file)->xDeviceCharacteristics(Real(file)); }

int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  TReadAheadFile* f = Self(file);
  f->Disabled = true;
  Drop(f);
  return RealMethods(file)->xShmMap(f->Real, region, size, extend, out);
}

int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return RealMethods(file)->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) { RealMethods(file)->xShmBarrier(Real(file)); }
int ShmUnmap(sqlite3_file* file, int deleteFlag) { return RealMethods(file)->xShmUnmap(Real(file), deleteFlag); }
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return RealMethods(file)->xFetch(Real(file), offset, amount, out);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  return RealMethods(file)->xUnfetch(Real(file), offset, p);
}

// One method table per version of the system layer's: the engine reads the version to know
// which members it may call (WAL needs 2, memory-mapped reads 3).
constexpr sqlite3_io_methods MethodsOfVersion(int version) {
  // clang-format off
  return {version, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl,
          SectorSize, DeviceCharacteristics,
          version >= 2 ? ShmMap : nullptr, version >= 2 ? ShmLock : nullptr,
          version >= 2 ? ShmBarrier : nullptr, version >= 2 ? ShmUnmap : nullptr,
          version >= 3 ? Fetch : nullptr, version >= 3 ? Unfetch : nullptr};
  // clang-format on
}
const sqlite3_io_methods kMethods[3] = {MethodsOfVersion(1), MethodsOfVersion(2), MethodsOfVersion(3)};

sqlite3_vfs* RealVFS(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  sqlite3_vfs* real = RealVFS(vfs);
  TReadAheadFile* f = Self(file);
  std::memset(f, 0, sizeof *f);
  // Every other file (journals, temporary files, the sorter's) passes through untouched.
  f->Disabled = !(flags & SQLITE_OPEN_MAIN_DB);
  f->Real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRecordSize);
  f->Real->pMethods = nullptr;
  tOpenedDescriptor = -1;
  const int rc = real->xOpen(real, name, f->Real, flags, outFlags);
  f->Descriptor = rc == SQLITE_OK ? tOpenedDescriptor : -1;
  // A system record with methods is closed by the engine even when the open failed.
  if (f->Real->pMethods) f->Base.pMethods = &kMethods[std::clamp(f->Real->pMethods->iVersion, 1, 3) - 1];
  return rc;
}

// The rest of the layer is the system's, called with the system's own layer record.
int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return RealVFS(vfs)->xDelete(RealVFS(vfs), name, syncDir);
}
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return RealVFS(vfs)->xAccess(RealVFS(vfs), name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return RealVFS(vfs)->xFullPathname(RealVFS(vfs), name, size, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) { return RealVFS(vfs)->xDlOpen(RealVFS(vfs), name); }
void DlError(sqlite3_vfs* vfs, int size, char* out) { RealVFS(vfs)->xDlError(RealVFS(vfs), size, out); }
void (*DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return RealVFS(vfs)->xDlSym(RealVFS(vfs), handle, symbol);
}
void DlClose(sqlite3_vfs* vfs, void* handle) { RealVFS(vfs)->xDlClose(RealVFS(vfs), handle); }
int Randomness(sqlite3_vfs* vfs, int size, char* out) { return RealVFS(vfs)->xRandomness(RealVFS(vfs), size, out); }
int Sleep(sqlite3_vfs* vfs, int microseconds) { return RealVFS(vfs)->xSleep(RealVFS(vfs), microseconds); }
int CurrentTime(sqlite3_vfs* vfs, double* out) { return RealVFS(vfs)->xCurrentTime(RealVFS(vfs), out); }
int GetLastError(sqlite3_vfs* vfs, int size, char* out) { return RealVFS(vfs)->xGetLastError(RealVFS(vfs), size, out); }
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return RealVFS(vfs)->xCurrentTimeInt64(RealVFS(vfs), out);
}
int SetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return RealVFS(vfs)->xSetSystemCall(RealVFS(vfs), name, call);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* vfs, const char* name) {
  return RealVFS(vfs)->xGetSystemCall(RealVFS(vfs), name);
}
const char* NextSystemCall(sqlite3_vfs* vfs, const char* name) {
  return RealVFS(vfs)->xNextSystemCall(RealVFS(vfs), name);
}

const char* Register() {
  if (!SQLite3VFS.vfs_find || !SQLite3VFS.vfs_register) return nullptr;
  sqlite3_vfs* real = SQLite3VFS.vfs_find(nullptr);
  if (!real || !real->xOpen) return nullptr;
  static sqlite3_vfs layer;
  layer = sqlite3_vfs{};
  layer.iVersion = std::min(real->iVersion, 3);
  layer.szOsFile = static_cast<int>(kRecordSize) + real->szOsFile;
  layer.mxPathname = real->mxPathname;
  layer.zName = "vt-readahead";
  layer.pAppData = real;
  layer.xOpen = Open;
  layer.xDelete = Delete;
  layer.xAccess = Access;
  layer.xFullPathname = FullPathname;
  layer.xDlOpen = real->xDlOpen ? DlOpen : nullptr;
  layer.xDlError = real->xDlError ? DlError : nullptr;
  layer.xDlSym = real->xDlSym ? DlSym : nullptr;
  layer.xDlClose = real->xDlClose ? DlClose : nullptr;
  layer.xRandomness = Randomness;
  layer.xSleep = Sleep;
  layer.xCurrentTime = CurrentTime;
  layer.xGetLastError = real->xGetLastError ? GetLastError : nullptr;
  if (layer.iVersion >= 2) layer.xCurrentTimeInt64 = real->xCurrentTimeInt64 ? CurrentTimeInt64 : nullptr;
  if (layer.iVersion >= 3) {
    layer.xSetSystemCall = real->xSetSystemCall ? SetSystemCall : nullptr;
    layer.xGetSystemCall = real->xGetSystemCall ? GetSystemCall : nullptr;
    layer.xNextSystemCall = real->xNextSystemCall ? NextSystemCall : nullptr;
  }
  return SQLite3VFS.vfs_register(&layer, 0) == SQLITE_OK ? layer.zName : nullptr;
}

// The engine's system calls, as its system layer calls them, through the program's table.
int EngineOpen(const char* path, int flags, int mode) {
  const int fd = sys::open(path, flags, static_cast<mode_t>(mode));
  if (fd >= 0) tOpenedDescriptor = fd;
  return fd;
}

// fcntl's third argument is an integer or a lock record; the C library reads it as a pointer too.
int EngineFcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return sys::fcntl(fd, command, static_cast<struct flock*>(argument));
}

template <class Fn>
sqlite3_syscall_ptr SystemCall(Fn* fn) {
  return reinterpret_cast<sqlite3_syscall_ptr>(fn);
}

}  // namespace

void RouteSQLiteSystemCalls() {
  if (!SQLite3VFS.vfs_find) return;
  sqlite3_vfs* unix = SQLite3VFS.vfs_find("unix");
  if (!unix || unix->iVersion < 3 || !unix->xSetSystemCall) return;
  const struct {
    const char* Name;
    sqlite3_syscall_ptr Call;
  } calls[] = {
      {"open", SystemCall(&EngineOpen)},
      {"close", SystemCall(+[](int fd) { return sys::close(fd); })},
      {"access", SystemCall(+[](const char* path, int mode) { return sys::access(path, mode); })},
      {"getcwd", SystemCall(+[](char* buffer, size_t size) { return sys::getcwd(buffer, size); })},
      {"stat", SystemCall(+[](const char* path, struct stat* st) { return sys::stat(path, st); })},
      {"fstat", SystemCall(+[](int fd, struct stat* st) { return sys::fstat(fd, st); })},
      {"lstat", SystemCall(+[](const char* path, struct stat* st) { return sys::lstat(path, st); })},
      {"ftruncate", SystemCall(+[](int fd, off_t size) { return sys::ftruncate(fd, size); })},
      {"fcntl", SystemCall(&EngineFcntl)},
      {"read", SystemCall(+[](int fd, void* buffer, size_t count) { return sys::read(fd, buffer, count); })},
      {"pread", SystemCall(+[](int fd, void* buffer, size_t count, off_t at) { return sys::pread(fd, buffer, count, at); })},
      {"pread64", SystemCall(+[](int fd, void* buffer, size_t count, off_t at) { return sys::pread(fd, buffer, count, at); })},
      {"write", SystemCall(+[](int fd, const void* data, size_t count) { return sys::write(fd, data, count); })},
      {"pwrite", SystemCall(+[](int fd, const void* data, size_t count, off_t at) { return sys::pwrite(fd, data, count, at); })},
      {"pwrite64", SystemCall(+[](int fd, const void* data, size_t count, off_t at) { return sys::pwrite(fd, data, count, at); })},
      {"fchmod", SystemCall(+[](int fd, mode_t mode) { return sys::fchmod(fd, mode); })},
      {"unlink", SystemCall(+[](const char* path) { return sys::unlink(path); })},
      {"mkdir", SystemCall(+[](const char* path, mode_t mode) { return sys::mkdir(path, mode); })},
      {"rmdir", SystemCall(+[](const char* path) { return sys::rmdir(path); })},
      {"readlink", SystemCall(+[](const char* path, char* buffer, size_t size) { return sys::readlink(path, buffer, size); })},
  };
  // A name the engine's table lacks (pread64 where it reads with pread) is refused, harmlessly.
  for (const auto& call : calls) unix->xSetSystemCall(unix, call.Name, call.Call);
}

const char* SQLiteReadAheadVFSName() {
  static const char* const name = Register();
  return name;
}

int64_t SQLiteReadAheadBlockCount() { return GBlockCount.load(std::memory_order_relaxed); }

}  // namespace vt
