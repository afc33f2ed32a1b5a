/*
 * Unpacks the SQLite library bundled in the program's resources to a file, loads it with dlopen
 * and fills the global function tables through which TSQLiteStatement works. A file already there
 * is reused if it passes the ownership, mode and SHA3-256 checks; otherwise the archive is
 * inflated and written again. InitSQLite3 has to register the resources first, and
 * LoadSQLiteEngine has to return true before a statement method is called, since those methods
 * call the table unchecked. One lock guards loading, the path and the version text.
 */
#include "XKR/SQLite3.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "XKR/SQLiteReadAhead.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/UserFolders.h"

namespace vt {

// Filled by LoadSQLiteEngine only after every name in the list was found, so after a successful
// load no entry is null.
TSQLite3EntryPoints SQLite3;
// Entries here and in the two tables below can be null even after a successful load, so test one
// before calling it.
TSQLite3ConfinementEntryPoints SQLite3Confinement;
TSQLite3VFSEntryPoints SQLite3VFS;
TSQLite3TransactionEntryPoints SQLite3Transaction;

namespace {

// Each name in the list expands to +1, so three names would give 0 +1 +1 +1 = 3.
#define VT_SQLITE3_COUNT_ENTRY(name) +1
constexpr int kEntryPointCount = 0 VT_SQLITE3_ENTRY_POINTS(VT_SQLITE3_COUNT_ENTRY);
#undef VT_SQLITE3_COUNT_ENTRY
// Changing the list of entry points means changing this number too.
static_assert(kEntryPointCount == 83, "the engine loader binds 83 entry points");

// The loader lock and the state it guards. The handle is also read without the lock (the fast
// path of LoadSQLiteEngine): it is stored last, with release order, once every entry point is set.
std::mutex& LoaderLock() {
  // A local static is constructed at first use, so the lock is ready even for a call made during
  // static initialisation.
  static std::mutex lock;
  return lock;
}
std::atomic<void*> GLibraryHandle{nullptr};
String GEnginePath;
String GVersionText;
std::atomic<int> GExtractionCount{0};

// The engine file's extension on this platform.
constexpr char16_t kEngineExtension[] = u".so";

// Byte 0xA7 gives "a7". OpenVerifiedEngineFile compares this text exactly, so the bundled digest
// must be in lower case too.
String HexLower(const RawByteString& bytes) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  String text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

std::string_view FindBundleResource(const char* type, const char16_t* missingText) {
  std::string_view data;
  VT_ASSERT_MSG(FindResource(type, "sqlite3", data), missingText);
  return data;
}

// ---- Reading the zip archive from memory (minizip's file functions over a byte range)

struct TMemoryZip {
  // Position never exceeds Data.size(): ZipRead and ZipSeek both keep to that, and their unsigned
  // subtractions rely on it.
  std::string_view Data;
  uint64_t Position = 0;
};

// The opaque pointer is the TMemoryZip itself; returning it makes it the stream argument of the
// functions below.
voidpf ZipOpen(voidpf opaque, const void*, int) { return opaque; }
// Reads at most what is left: at position 90 of 100, a request for 20 copies 10 and returns 10.
uLong ZipRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* zip = static_cast<TMemoryZip*>(stream);
  const uint64_t left = zip->Data.size() - zip->Position;
  const uLong n = static_cast<uLong>(std::min<uint64_t>(size, left));
  std::memcpy(buf, zip->Data.data() + zip->Position, n);
  zip->Position += n;
  return n;
}
uLong ZipWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZipTell(voidpf, voidpf stream) { return static_cast<TMemoryZip*>(stream)->Position; }
// Offsets are unsigned, so this only moves forward from the chosen base. Comparing with the space
// left avoids an overflowing sum: at position 40 of 100, a relative offset of 60 lands on the end
// and 61 is refused.
long ZipSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* zip = static_cast<TMemoryZip*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = zip->Position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = zip->Data.size(); break;
    default: return -1;
  }
  if (offset > zip->Data.size() - base) return -1;
  zip->Position = base + offset;
  return 0;
}
// Nothing to release, as the archive's memory belongs to the caller.
int ZipClose(voidpf, voidpf) { return 0; }
int ZipError(voidpf, voidpf) { return 0; }

[[noreturn]] void RaiseZipError(int code, const char16_t* step) {
  throw Exception(Format(u"Zip error %d while %s the SQLite engine bundle", {code, step}));
}

// Inflates entry 0 of the zip archive held in memory.
RawByteString UnzipFirstEntry(std::string_view archive) {
  TMemoryZip zip{archive, 0};
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = ZipOpen;
  funcs.zread_file = ZipRead;
  funcs.zwrite_file = ZipWrite;
  funcs.ztell64_file = ZipTell;
  funcs.zseek64_file = ZipSeek;
  funcs.zclose_file = ZipClose;
  funcs.zerror_file = ZipError;
  funcs.opaque = &zip;
  // The first argument takes the place of a file path; ZipOpen ignores it.
  unzFile uf = unzOpen2_64(&zip, &funcs);
  if (!uf) RaiseZipError(UNZ_BADZIPFILE, u"opening");
  // Declared after zip and so destroyed before it: the archive is closed while its stream still
  // exists, also when an error is thrown.
  struct TCloser {
    unzFile F;
    ~TCloser() { unzClose(F); }
  } closer{uf};
  int rc = unzGoToFirstFile(uf);
  if (rc != UNZ_OK) RaiseZipError(rc, u"locating the first entry of");
  unz_file_info64 info{};
  // The null buffers skip the entry's name, extra field and comment; only the sizes and the method
  // are needed.
  rc = unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) RaiseZipError(rc, u"reading");
  // The bundle is made by our own build; a size beyond the archive's own compression limits is
  // still refused before anything is allocated.
  if (info.uncompressed_size > (uint64_t(1) << 32) ||
      (info.compression_method == 0 && info.uncompressed_size > archive.size()))
    RaiseZipError(UNZ_BADZIPFILE, u"reading");
  rc = unzOpenCurrentFile(uf);
  if (rc != UNZ_OK) RaiseZipError(rc, u"inflating");
  RawByteString bytes(static_cast<size_t>(info.uncompressed_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    // unzReadCurrentFile returns the count as an int, so a single request is capped at 1 GiB,
    // which an int can hold.
    const unsigned part = static_cast<unsigned>(std::min<size_t>(bytes.size() - done, 1u << 30));
    const int n = unzReadCurrentFile(uf, bytes.data() + done, part);
    // Zero means the data ended before the size the archive declares, which is as much an error as
    // a negative code.
    if (n <= 0) {
      unzCloseCurrentFile(uf);
      RaiseZipError(n < 0 ? n : UNZ_EOF, u"inflating");
    }
    done += static_cast<size_t>(n);
  }
  rc = unzCloseCurrentFile(uf);  // checks the entry's CRC-32
  if (rc != UNZ_OK) RaiseZipError(rc, u"inflating");
  return bytes;
}

// ---- The engine file

std::string PathUTF8(const String& path) { return UTF8Encode(path); }

[[noreturn]] void RaiseFileError(int error, const char16_t* text, const String& path) {
  throw EOSError(error, Format(text, {path}) + u"\r\n" + SysErrorMessage(error));
}

// The whole content of an open file.
RawByteString ReadAll(int fd) {
  RawByteString data;
  char buffer[65536];
  uint64_t offset = 0;
  for (;;) {
    // pread takes its own offset, so the descriptor's file position stays where it was.
    const ssize_t n = sys::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Drops what was read so far. The caller refuses empty content, so a read error counts as a
      // file that does not match.
      return {};
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

// An open descriptor on the engine file when it is a regular file of ours, not writable by others,
// whose digest equals `digest`; -1 otherwise (missing, foreign, truncated, planted link).
int OpenVerifiedEngineFile(const String& path, const String& digest) {
  // With O_NOFOLLOW the open fails if the last path component is a symbolic link. The checks below
  // ask the descriptor, not the name, so they describe the very file that was opened.
  TFileDescriptor fd = OpenWithoutWaiting(PathUTF8(path), O_RDONLY | O_NOFOLLOW);
  if (fd.Get() < 0) return -1;
  struct stat st {};
  // Mode 0600 passes, while 0620 fails on the group's write bit.
  if (sys::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size == 0)
    return -1;
  const RawByteString content = ReadAll(fd.Get());
  if (content.empty() || HexLower(SHA3_256(content)) != digest) return -1;
  // The caller now owns the descriptor and must close it.
  return fd.Release();
}

// Writes the bundled library under a unique name beside the engine path, flushes it and moves it
// to the engine path in one step (another process loading the same engine sees the old file or
// the new one, never a part); returns a descriptor on the written file.
int WriteEngineFile(const String& path) {
  const std::string_view archive = FindBundleResource("bundle", u"sqlite3.dll not bundled");
  const RawByteString library = UnzipFirstEntry(archive);
  TFileDescriptor written;
  TReplaceOptions options;
  // Owner-only access also satisfies the mode check in OpenVerifiedEngineFile when the file is
  // found again.
  options.NewFileMode = 0600;
  options.KeepMode = false;
  options.FollowLinks = false;
  options.ReplaceLinks = true;
  options.KeptOpen = &written;
  try {
    ReplaceFileContent(path, library, options);
  } catch (const EOSError& e) {
    // Keeps the system's error code but names the engine path in the message.
    RaiseFileError(e.ErrorCode, u"Couldn't write the file \"%s\".", path);
  }
  // Not reached when the write throws, and a reused file does not come here, so the counter tells
  // how many files were really written.
  GExtractionCount.fetch_add(1);
  return written.Release();
}

// Under the loader lock. Computes the path once (remembered whatever follows) and returns it.
const String& EnginePathLocked() {
  // Empty means not computed yet; FiniSQLite3 clears it, and the next use works it out again.
  if (GEnginePath.empty()) {
    const String digest = ResourceSQLiteSHA3();
    GEnginePath = GetUserTempDir() + SQLiteEngineNameFromSHA3(digest) + kEngineExtension;
  }
  return GEnginePath;
}

// Under the loader lock: a descriptor on a verified engine file, writing the file first when the
// one there is missing or does not match the resources' digest.
int EnsureEngineFileLocked() {
  const String& path = EnginePathLocked();
  const int fd = OpenVerifiedEngineFile(path, ResourceSQLiteSHA3());
  return fd >= 0 ? fd : WriteEngineFile(path);
}

void ForgetEntryPoints() { SQLite3 = TSQLite3EntryPoints{}; }

}  // namespace

const int SQLite3EntryPointCount = kEntryPointCount;

// Makes a ten-character file name from the first 20 hex digits, one character per byte modulo 64.
// "a7" is 167, 167 % 64 is 39, and position 39 of the alphabet is "D". "27" is 39 and gives "D" as
// well, so different digests can share a name and the full digest must still be compared. Missing
// or non-hex digits count as 0, which keeps the length at ten.
String SQLiteEngineNameFromSHA3(StringView digest) {
  static const char16_t kAlphabet[] = u"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  auto hexValue = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return 0;
  };
  String stem;
  for (size_t i = 0; i < 10; ++i) {
    const size_t at = 2 * i;
    const int hi = at < digest.size() ? hexValue(digest[at]) : 0;
    const int lo = at + 1 < digest.size() ? hexValue(digest[at + 1]) : 0;
    stem.push_back(kAlphabet[(hi * 16 + lo) % 64]);
  }
  return stem;
}

String ResourceSQLiteSHA3() {
  const std::string_view data = FindBundleResource("bundle_sha3", u"sqlite3.dll.sha3 not bundled");
  // Surrounding white space, such as a final line break, would make the exact digest comparison
  // fail.
  return Trim(UTF8Decode(RawByteString(data)));
}

// Writes the file even when a matching one exists; the descriptor is not needed afterwards.
void ExtractSQLiteEngine() {
  std::lock_guard guard(LoaderLock());
  TFileDescriptor fd(WriteEngineFile(EnginePathLocked()));
}

String SQLiteEngineFileName() {
  std::lock_guard guard(LoaderLock());
  // A path already computed is answered without looking at the file; only the call that computes
  // it here also makes sure of the file.
  if (!GEnginePath.empty()) return GEnginePath;
  TFileDescriptor fd(EnsureEngineFileLocked());
  return GEnginePath;
}

// Returns false only when dlopen refuses the file; a failed extraction or a missing required
// function throws. In each of these cases the handle stays null, so the next call starts again.
bool LoadSQLiteEngine() {
  if (GLibraryHandle.load(std::memory_order_acquire)) return true;
  std::lock_guard guard(LoaderLock());
  // Another thread may have finished loading while this one waited for the lock.
  if (GLibraryHandle.load(std::memory_order_acquire)) return true;
  TFileDescriptor fd(EnsureEngineFileLocked());
  // Loading through the descriptor: the file that was digested is the file that is mapped, even if
  // the name were replaced in between.
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd.Get());
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call. RTLD_LOCAL keeps the
  // engine's symbols from serving other libraries' lookups. The mapping outlasts the descriptor,
  // which is closed on return.
  void* handle = ::dlopen(procPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  // Collected in a local table first, so the global one is never half filled.
  TSQLite3EntryPoints bound;
// For the name step this looks up "sqlite3_step" and stores it in bound.step. The dlerror text is
// copied before dlclose, since a further dl call may overwrite it.
#define VT_SQLITE3_BIND_ENTRY(name)                                                                    \
  bound.name = reinterpret_cast<decltype(bound.name)>(::dlsym(handle, "sqlite3_" #name));               \
  if (!bound.name) {                                                                                   \
    const char* why = ::dlerror();                                                                     \
    String text = u"System Error.  Code: " + IntToStr(ENOSYS) + u".\n" +                               \
                  (why ? UTF8Decode(why) : String(u"sqlite3_" #name u" not found"));                   \
    ::dlclose(handle);                                                                                 \
    ForgetEntryPoints();                                                                               \
    throw EOSError(ENOSYS, text);                                                                      \
  }
  VT_SQLITE3_ENTRY_POINTS(VT_SQLITE3_BIND_ENTRY)
#undef VT_SQLITE3_BIND_ENTRY
  // The optional ones: null where the engine lacks them.
  TSQLite3ConfinementEntryPoints confinement;
  TSQLite3VFSEntryPoints vfs;
  TSQLite3TransactionEntryPoints transaction;
// Unlike the required entries, a failed lookup here only leaves the pointer null.
#define VT_SQLITE3_BIND_OPTIONAL_ENTRY(into, name) \
  into.name = reinterpret_cast<decltype(into.name)>(::dlsym(handle, "sqlite3_" #name));
#define VT_SQLITE3_BIND_CONFINEMENT_ENTRY(name) VT_SQLITE3_BIND_OPTIONAL_ENTRY(confinement, name)
#define VT_SQLITE3_BIND_VFS_ENTRY(name) VT_SQLITE3_BIND_OPTIONAL_ENTRY(vfs, name)
#define VT_SQLITE3_BIND_TRANSACTION_ENTRY(name) VT_SQLITE3_BIND_OPTIONAL_ENTRY(transaction, name)
  VT_SQLITE3_CONFINEMENT_ENTRY_POINTS(VT_SQLITE3_BIND_CONFINEMENT_ENTRY)
  VT_SQLITE3_VFS_ENTRY_POINTS(VT_SQLITE3_BIND_VFS_ENTRY)
  VT_SQLITE3_TRANSACTION_ENTRY_POINTS(VT_SQLITE3_BIND_TRANSACTION_ENTRY)
#undef VT_SQLITE3_BIND_TRANSACTION_ENTRY
#undef VT_SQLITE3_BIND_VFS_ENTRY
#undef VT_SQLITE3_BIND_CONFINEMENT_ENTRY
#undef VT_SQLITE3_BIND_OPTIONAL_ENTRY
  SQLite3Confinement = confinement;
  SQLite3VFS = vfs;
  SQLite3Transaction = transaction;
  SQLite3 = bound;
  // Goes through the global table, so the assignment above has to come first.
  SQLite3.initialize();
  // Done before the handle is published, so a thread on the fast path cannot get ahead of it.
  RouteSQLiteSystemCalls();
  GVersionText = UTF8Decode(SQLite3.libversion());
  // Everything a caller of the loaded engine relies on must be set above this store; a thread that
  // sees the handle no longer takes the lock.
  GLibraryHandle.store(handle, std::memory_order_release);
  return true;
}

String SQLiteEnginePath() {
  {
    // The inner block gives the lock back before LoadSQLiteEngine takes it; the mutex is not
    // recursive, so holding it would deadlock.
    std::lock_guard guard(LoaderLock());
    if (!GEnginePath.empty()) return GEnginePath;
  }
  // The result is not needed: the path is computed before dlopen is tried, so it is known even if
  // loading returns false.
  LoadSQLiteEngine();
  std::lock_guard guard(LoaderLock());
  return GEnginePath;
}

String SQLiteLibVersion() {
  {
    std::lock_guard guard(LoaderLock());
    if (!GVersionText.empty()) return GVersionText;
  }
  // The version is the empty string when the library cannot be opened.
  if (!LoadSQLiteEngine()) return String();
  std::lock_guard guard(LoaderLock());
  // Needed after FiniSQLite3, which clears the text but not the handle: the load then returns at
  // once without setting it.
  if (GVersionText.empty()) GVersionText = UTF8Decode(SQLite3.libversion());
  return GVersionText;
}

int SQLiteEngineExtractionCount() { return GExtractionCount.load(); }

void InitSQLite3() {
  size_t count = 0;
  const TResourceItem* items = SQLite3BundleResources(count);
  RegisterResources(items, count);
}

// The library stays loaded and its tables stay filled, so LoadSQLiteEngine still returns true
// afterwards; only the resources and the remembered texts go.
void FiniSQLite3() {
  size_t count = 0;
  // The count is merely an output the call demands; unregistering goes by the array's address.
  UnRegisterResources(SQLite3BundleResources(count));
  std::lock_guard guard(LoaderLock());
  GEnginePath.clear();
  GVersionText.clear();
}

// ---- TSQLiteStatement

int TSQLiteStatement::BindDouble(int paramNum, double data) { return SQLite3.bind_double(Handle, paramNum, data); }
// Parameters are numbered from 1 and columns from 0. The bind methods hand back SQLite's result
// code, which the caller has to check.
int TSQLiteStatement::BindInteger(int paramNum, int32_t data) { return SQLite3.bind_int(Handle, paramNum, data); }
int TSQLiteStatement::BindInt64(int paramNum, int64_t data) { return SQLite3.bind_int64(Handle, paramNum, data); }
int TSQLiteStatement::BindNull(int paramNum) { return SQLite3.bind_null(Handle, paramNum); }
// A negative numBytes means up to the terminating zero. Unless ptrDestructor is SQLITE_TRANSIENT,
// SQLite uses the caller's memory, which must then stay valid while it is bound.
int TSQLiteStatement::BindText(int paramNum, const char* ptrData, int numBytes, TSQLiteDestructor ptrDestructor) {
  return SQLite3.bind_text(Handle, paramNum, ptrData, numBytes, ptrDestructor);
}
int TSQLiteStatement::BindText16(int paramNum, const void* ptrData, int numBytes, TSQLiteDestructor ptrDestructor) {
  return SQLite3.bind_text16(Handle, paramNum, ptrData, numBytes, ptrDestructor);
}
// The length is in bytes: "abc" is 3 UTF-16 units and is passed as 6. SQLITE_TRANSIENT makes
// SQLite copy the text during the call, so the view may end afterwards.
int TSQLiteStatement::BindString(int paramNum, StringView text) {
  return SQLite3.bind_text16(Handle, paramNum, text.data(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
}
// The bytes must be UTF-8, which is what bind_text takes.
int TSQLiteStatement::BindStringA(int paramNum, const RawByteString& text) {
  return SQLite3.bind_text(Handle, paramNum, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
int TSQLiteStatement::BindBlob(int paramNum, const void* ptrData, int numBytes, TSQLiteDestructor ptrDestructor) {
  return SQLite3.bind_blob(Handle, paramNum, ptrData, numBytes, ptrDestructor);
}
int TSQLiteStatement::BindZeroBlob(int paramNum, int numBytes) { return SQLite3.bind_zeroblob(Handle, paramNum, numBytes); }
// Needed before new values are bound to a statement that has been stepped. It keeps the bindings;
// ClearBindings sets them to NULL.
int TSQLiteStatement::Reset() { return SQLite3.reset(Handle); }
int TSQLiteStatement::ClearBindings() { return SQLite3.clear_bindings(Handle); }
int TSQLiteStatement::Step() { return SQLite3.step(Handle); }
// Handle keeps its value although the statement is gone, so no other method may be called with it.
int TSQLiteStatement::Finalize() { return SQLite3.finalize(Handle); }
int TSQLiteStatement::ColumnCount() { return SQLite3.column_count(Handle); }
// Ask before reading the value: once SQLite has converted a column, its reported type is
// undefined.
int TSQLiteStatement::ColumnType(int colNum) { return SQLite3.column_type(Handle, colNum); }
bool TSQLiteStatement::ColumnIsNull(int colNum) { return ColumnType(colNum) == SQLITE_NULL; }
String TSQLiteStatement::ColumnName16(int colNum) {
  const auto* name = static_cast<const char16_t*>(SQLite3.column_name16(Handle, colNum));
  return name ? String(name) : String();
}
int32_t TSQLiteStatement::ColumnInt(int colNum) { return SQLite3.column_int(Handle, colNum); }
int64_t TSQLiteStatement::ColumnInt64(int colNum) { return SQLite3.column_int64(Handle, colNum); }
bool TSQLiteStatement::ColumnBoolean(int colNum) { return ColumnInt(colNum) != 0; }
// column_text comes first because it may convert the value, and column_bytes then counts the UTF-8
// result. The bytes are copied, so they outlive the next Step.
RawByteString TSQLiteStatement::ColumnText8(int colNum) {
  const auto* text = reinterpret_cast<const char*>(SQLite3.column_text(Handle, colNum));
  const int n = SQLite3.column_bytes(Handle, colNum);
  return text ? RawByteString(text, static_cast<size_t>(n)) : RawByteString();
}
String TSQLiteStatement::ColumnText16(int colNum) {
  // column_bytes16 is not among the bound entry points: the text ends at its terminating zero.
  const auto* text = static_cast<const char16_t*>(SQLite3.column_text16(Handle, colNum));
  return text ? String(text) : String();
}
double TSQLiteStatement::ColumnDouble(int colNum) { return SQLite3.column_double(Handle, colNum); }
// A NULL and a blob of length zero both give an empty string; ColumnIsNull tells them apart.
RawByteString TSQLiteStatement::ColumnBlob(int colNum) {
  const auto* data = static_cast<const char*>(SQLite3.column_blob(Handle, colNum));
  const int n = SQLite3.column_bytes(Handle, colNum);
  return data ? RawByteString(data, static_cast<size_t>(n)) : RawByteString();
}

// The first value goes to parameter 1. Parameters past the end of the list keep whatever was bound
// before.
void TSQLiteStatement::BindParams(TSQLiteValues params) {
  int i = 0;
  for (const TSQLiteValue& v : params) {
    ++i;
    switch (v.VType) {
      case TSQLiteValue::vtInteger:
      case TSQLiteValue::vtBoolean: SQLite3.bind_int(Handle, i, static_cast<int>(v.I)); break;
      case TSQLiteValue::vtExtended: SQLite3.bind_double(Handle, i, v.D); break;
      // Bound as a blob, not as text, and SQLite does not treat a blob as equal to text of the
      // same bytes. BindStringA binds text.
      case TSQLiteValue::vtAnsiString:
        SQLite3.bind_blob(Handle, i, v.P, static_cast<int>(v.Len), SQLITE_TRANSIENT);
        break;
      case TSQLiteValue::vtInt64: SQLite3.bind_int64(Handle, i, v.I); break;
      case TSQLiteValue::vtUnicodeString:
        SQLite3.bind_text16(Handle, i, v.P, static_cast<int>(v.Len * 2), SQLITE_TRANSIENT);
        break;
      // The values before the unsupported one are already bound when this is thrown.
      default: throw Exception(Format(u"BindParams unsupported VType (%d)", {static_cast<int>(v.VType)}));
    }
  }
}

}  // namespace vt
