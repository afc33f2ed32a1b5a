// SQLite3: the SQLite engine, loaded at run time from the library file that the program carries
// among its resources, and its entry points. The resource "sqlite3" of type "bundle" is a zip
// archive whose first entry is Debian's libsqlite3 shared object; "sqlite3" of type
// "bundle_sha3" is the SHA3-256 digest of that object as 64 lowercase hexadecimal digits and
// CR LF. On first use the engine file is written into the per-user temporary folder under a name
// made from the digest (a copy already there is reused when its digest matches), loaded, and its
// 83 entry points bound into `SQLite3`. Callers run `LoadSQLiteEngine` before their first call of
// the engine.
//
// The program never links SQLite itself: sqlite3.h is included for the engine's types and
// constants only, and every call goes through the pointers bound here, so one engine copy serves
// every connection of the process (two copies in one process would each keep their own POSIX lock
// table and break the file locking between them).
//
// Loading is safe on a shared machine: the temporary folder is private to the user (mode 0700,
// owner checked), a new engine file is written under a unique name and moved into place in one
// step, and the digest is computed on the open file that is then loaded (through
// /proc/self/fd/N), so the bytes checked are the bytes that run.
//
// Threads: the loader state is guarded by the loader lock; the first load may be asked for from
// any number of threads at once and happens once. After a successful load the entry points are
// read without locking and stay valid for the life of the process (the engine is never unloaded).
// The engine runs in its default (serialized) threading mode.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <initializer_list>
#include <span>

#include "platform/rtl/Resources.h"
#include "platform/rtl/Types.h"

namespace vt {

// The engine functions bound by name ("sqlite3_" + the word), in the engine's own signatures.
#define VT_SQLITE3_ENTRY_POINTS(X)                                                                   \
  X(initialize) X(shutdown) X(open_v2) X(close) X(exec) X(libversion) X(errmsg16) X(errcode) X(free)  \
  X(get_table) X(free_table) X(complete16) X(last_insert_rowid) X(interrupt) X(busy_handler)          \
  X(busy_timeout) X(changes) X(total_changes) X(prepare16) X(prepare16_v2) X(finalize)               \
  X(clear_bindings) X(reset) X(step) X(data_count) X(blob_open) X(blob_reopen) X(blob_close)          \
  X(blob_bytes) X(blob_read) X(blob_write) X(column_count) X(column_name16) X(column_decltype16)     \
  X(column_type) X(column_blob) X(column_bytes) X(column_double) X(column_int) X(column_text)        \
  X(column_text16) X(column_int64) X(bind_double) X(bind_int) X(bind_int64) X(bind_null)             \
  X(bind_text) X(bind_text16) X(bind_blob) X(bind_zeroblob) X(bind_parameter_count)                  \
  X(bind_parameter_index) X(bind_parameter_name) X(result_blob) X(result_double) X(result_error)     \
  X(result_error16) X(result_int) X(result_int64) X(result_null) X(result_text) X(result_text16)     \
  X(result_value) X(create_module) X(declare_vtab) X(create_function) X(value_blob) X(value_bytes)   \
  X(value_bytes16) X(value_double) X(value_int) X(value_int64) X(value_text) X(value_text16)         \
  X(value_type) X(value_numeric_type) X(backup_init) X(backup_step) X(backup_finish)                 \
  X(backup_remaining) X(backup_pagecount) X(malloc) X(wal_checkpoint_v2)

// One pointer per engine function: SQLite3.step(stmt) calls sqlite3_step of the loaded engine.
// All null until LoadSQLiteEngine succeeds.
struct TSQLite3EntryPoints {
#define VT_SQLITE3_DECLARE_ENTRY(name) decltype(&::sqlite3_##name) name = nullptr;
  VT_SQLITE3_ENTRY_POINTS(VT_SQLITE3_DECLARE_ENTRY)
#undef VT_SQLITE3_DECLARE_ENTRY
};
extern TSQLite3EntryPoints SQLite3;
// 83.
extern const int SQLite3EntryPointCount;

// Engine functions bound in the same load besides the 83, for the confinement of connections
// opened on behalf of remote peers (XKRSQLite3): each is null when the engine lacks it, which the
// confinement then refuses rather than go without.
#define VT_SQLITE3_CONFINEMENT_ENTRY_POINTS(X) X(limit) X(set_authorizer) X(enable_load_extension)
struct TSQLite3ConfinementEntryPoints {
#define VT_SQLITE3_DECLARE_ENTRY(name) decltype(&::sqlite3_##name) name = nullptr;
  VT_SQLITE3_CONFINEMENT_ENTRY_POINTS(VT_SQLITE3_DECLARE_ENTRY)
#undef VT_SQLITE3_DECLARE_ENTRY
};
extern TSQLite3ConfinementEntryPoints SQLite3Confinement;

// Engine functions bound in the same load for the middleware's view of its transactions: after a
// failed statement it asks whether the engine rolled the transaction back (XKRSQLite3). Null when
// the engine lacks them; the middleware then trusts its own account.
#define VT_SQLITE3_TRANSACTION_ENTRY_POINTS(X) X(get_autocommit)
struct TSQLite3TransactionEntryPoints {
#define VT_SQLITE3_DECLARE_ENTRY(name) decltype(&::sqlite3_##name) name = nullptr;
  VT_SQLITE3_TRANSACTION_ENTRY_POINTS(VT_SQLITE3_DECLARE_ENTRY)
#undef VT_SQLITE3_DECLARE_ENTRY
};
extern TSQLite3TransactionEntryPoints SQLite3Transaction;

// Engine functions bound in the same load for the file layers of its own that the program
// registers (SQLiteReadAhead); null when the engine lacks them, and connections then open with the
// engine's default layer.
#define VT_SQLITE3_VFS_ENTRY_POINTS(X) X(vfs_find) X(vfs_register)
struct TSQLite3VFSEntryPoints {
#define VT_SQLITE3_DECLARE_ENTRY(name) decltype(&::sqlite3_##name) name = nullptr;
  VT_SQLITE3_VFS_ENTRY_POINTS(VT_SQLITE3_DECLARE_ENTRY)
#undef VT_SQLITE3_DECLARE_ENTRY
};
extern TSQLite3VFSEntryPoints SQLite3VFS;

// The engine's destructor callback for bound texts and blobs.
using TSQLiteDestructor = void (*)(void*);

// One value of a BindParams list, the platform's typed-value record: the type code follows the
// platform's numbering of "array of const" entries, which the error for an unsupported one shows.
// Texts and byte strings are referenced, not copied: the list is meant to live for one call.
struct TSQLiteValue {
  enum TVType : uint8_t {
    vtInteger = 0,
    vtBoolean = 1,
    vtExtended = 3,
    vtPointer = 5,
    vtWideChar = 9,
    vtAnsiString = 11,
    vtCurrency = 12,
    vtInt64 = 16,
    vtUnicodeString = 17,
  };

  TSQLiteValue(int32_t v) : VType(vtInteger), I(v) {}
  TSQLiteValue(bool v) : VType(vtBoolean), I(v ? 1 : 0) {}
  TSQLiteValue(double v) : VType(vtExtended), D(v) {}
  TSQLiteValue(long v) : VType(vtInt64), I(v) {}
  TSQLiteValue(long long v) : VType(vtInt64), I(v) {}
  TSQLiteValue(uint32_t v) : VType(vtInt64), I(v) {}
  // A byte string binds as a blob.
  TSQLiteValue(const RawByteString& v) : VType(vtAnsiString), P(v.data()), Len(v.size()) {}
  TSQLiteValue(const String& v) : VType(vtUnicodeString), P(v.data()), Len(v.size()) {}
  TSQLiteValue(StringView v) : VType(vtUnicodeString), P(v.data()), Len(v.size()) {}
  TSQLiteValue(const char16_t* v) : TSQLiteValue(StringView(v)) {}
  // Kinds the binder refuses ("BindParams unsupported VType (%d)").
  TSQLiteValue(Currency v) : VType(vtCurrency), I(v.Value) {}
  TSQLiteValue(char16_t v) : VType(vtWideChar), I(v) {}
  TSQLiteValue(const void* v) : VType(vtPointer), P(v) {}
  // A C string could be meant as a text or as bytes: say which (String or RawByteString).
  TSQLiteValue(const char*) = delete;

  TVType VType;
  int64_t I = 0;
  double D = 0;
  const void* P = nullptr;
  size_t Len = 0;
};
using TSQLiteValues = std::span<const TSQLiteValue>;

// An engine statement handle with the engine calls made on it. A plain value: copying it copies
// the handle, and nothing is finalised behind the caller's back. Parameters are numbered from 1,
// columns from 0; each operation returns the engine's result where it has one.
struct TSQLiteStatement {
  sqlite3_stmt* Handle = nullptr;

  int BindDouble(int paramNum, double data);
  int BindInteger(int paramNum, int32_t data);
  int BindInt64(int paramNum, int64_t data);
  int BindNull(int paramNum);
  int BindText(int paramNum, const char* ptrData, int numBytes, TSQLiteDestructor ptrDestructor);
  int BindText16(int paramNum, const void* ptrData, int numBytes, TSQLiteDestructor ptrDestructor);
  // The UTF-16 text, copied by the engine.
  int BindString(int paramNum, StringView text);
  // The bytes as UTF-8 text, copied by the engine.
  int BindStringA(int paramNum, const RawByteString& text);
  int BindBlob(int paramNum, const void* ptrData, int numBytes, TSQLiteDestructor ptrDestructor);
  int BindZeroBlob(int paramNum, int numBytes);
  int Reset();
  int ClearBindings();
  int Step();
  int Finalize();
  int ColumnCount();
  int ColumnType(int colNum);
  bool ColumnIsNull(int colNum);
  String ColumnName16(int colNum);
  int32_t ColumnInt(int colNum);
  int64_t ColumnInt64(int colNum);
  bool ColumnBoolean(int colNum);
  // The column as UTF-8 bytes.
  RawByteString ColumnText8(int colNum);
  String ColumnText16(int colNum);
  double ColumnDouble(int colNum);
  RawByteString ColumnBlob(int colNum);

  // Binds the values as parameters 1, 2, ... by kind: integers and Booleans (0 or 1) as integers,
  // doubles as reals, byte strings as blobs and UTF-16 strings as texts (both copied by the
  // engine). Any other kind raises Exception "BindParams unsupported VType (%d)". The engine's
  // results of the bind calls are not checked.
  void BindParams(TSQLiteValues params);
  void BindParams(std::initializer_list<TSQLiteValue> params) {
    BindParams(TSQLiteValues(params.begin(), params.size()));
  }
};

// True when the engine is loaded (loading it on the first call); false when the engine file could
// not be loaded. A missing resource fails an assertion ("sqlite3.dll.sha3 not bundled", "sqlite3.dll
// not bundled"); a file that cannot be written raises EOSError; an entry point missing from the
// library raises EOSError and leaves the engine unloaded, so that a later call tries again.
bool LoadSQLiteEngine();
// The engine path; on its first call computes it and makes sure a file whose digest matches the
// resources is there (writing it otherwise).
String SQLiteEngineFileName();
// The engine path, loading the engine first when the path is not known yet.
String SQLiteEnginePath();
// The engine's version text ("3.40.1"), loading the engine first when it is not known yet.
String SQLiteLibVersion();
// The "bundle_sha3" resource as text, blanks and line breaks around it removed.
String ResourceSQLiteSHA3();
// Unzips the first entry of the "bundle" resource and writes it to the engine path (a new file
// moved into place in one step).
void ExtractSQLiteEngine();
// The 10-character file-name stem of a digest text: each of its first 10 bytes (pairs of
// hexadecimal digits) mod 64 picks a character of "a-z0-9A-Z-_".
String SQLiteEngineNameFromSHA3(StringView digest);

// The resource table of the engine bundle linked into this program (generated at build time).
const TResourceItem* SQLite3BundleResources(size_t& count);
// How many times this process wrote the engine file (for tests of the loader).
int SQLiteEngineExtractionCount();

// Unit start-up (registers the bundle's resources) and shut-down (removes them, forgets the path
// and the version text; the engine stays loaded).
void InitSQLite3();
void FiniSQLite3();

}  // namespace vt
