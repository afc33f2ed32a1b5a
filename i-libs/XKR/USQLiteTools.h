// USQLiteTools: `TSQLiteBase`, a minimal wrapper around one SQLite engine connection for code that
// keeps a private SQLite file of its own without the middleware machinery (the query-log writer,
// the log-database maker): it opens a file with fixed pragmas, runs statements with typed
// parameters through one cached statement, reads back a single integer result and brackets work
// in transactions. `ESQLite` is the unit's exception.
//
// Threads: no lock; an instance is used by one thread at a time. Writable files use the WAL
// journal, so other connections may read the file while this one writes.
#pragma once

#include "XKR/SQLite3.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Object.h"

namespace vt {

class ESQLite : public Exception {
 public:
  using Exception::Exception;
  // The engine's current error message of db; "Unknown SQLite Error" when db is null.
  explicit ESQLite(sqlite3* db);
  static ESQLite Create(sqlite3* db) { return ESQLite(db); }
  // "SQLite3 DLL not found".
  static ESQLite CreateDLLNotFound();
  const char16_t* ClassName() const override { return u"ESQLite"; }
  std::shared_ptr<const Exception> Clone() const override { return std::make_shared<ESQLite>(*this); }
  [[noreturn]] void Rethrow() const override { throw *this; }
};

// One engine connection with one cached statement (the prepared form of the last distinct SQL
// text run through Exec). Subclasses that keep statements of their own prepare them in their Open
// and finalise them in their Close, calling the inherited versions.
class TSQLiteBase : public TObject {
  VT_CLASS(TSQLiteBase, TObject)
 public:
  TSQLiteBase() = default;
  // Closes the connection when one is open.
  ~TSQLiteBase() override;
  TSQLiteBase(const TSQLiteBase&) = delete;
  TSQLiteBase& operator=(const TSQLiteBase&) = delete;

  // Loads the engine (ESQLite "SQLite3 DLL not found" when it cannot), then opens fileName (UTF-8):
  // read-only when asked and the file exists, otherwise read-write, creating it. Writable: WAL
  // journal and synchronous NORMAL; always temporary storage in memory. An open connection is
  // closed first. A failed open raises ESQLite with the engine's message and leaves the object
  // closed.
  virtual void Open(const RawByteString& fileName, bool readOnly);
  // Finalises the cached statement, closes the connection; harmless when closed.
  virtual void Close();

  // Prepares the UTF-16 text on the connection; ESQLite on failure. The caller owns the statement,
  // which is none (a null handle) for a text without a statement (empty, blank, only comments).
  TSQLiteStatement Prepare(const String& sql);
  // Runs sql (prepared once per distinct text, then only reset) with params bound as 1, 2, ...,
  // stepping it once: the first column of the first row when that holds an INTEGER, otherwise 0.
  // A step error raises ESQLite with the engine's message; in every case the statement is then
  // reset and its bindings cleared, ready for the next call. A text without a statement runs
  // nothing and gives 0.
  int64_t Exec(const String& sql, TSQLiteValues params = {});
  int64_t Exec(const String& sql, std::initializer_list<TSQLiteValue> params) {
    return Exec(sql, TSQLiteValues(params.begin(), params.size()));
  }
  int64_t ExecSQL(const String& sql) { return Exec(sql); }
  void BeginTransaction() { ExecSQL(u"BEGIN TRANSACTION"); }
  void Commit() { ExecSQL(u"COMMIT"); }
  // Raises ESQLite with the engine's message when rc is not 0.
  void Check(int rc);
  [[noreturn]] void RaiseLastError();

  sqlite3* DB() const { return FDB; }
  // How many statements Prepare made on this object (for tests of the statement cache).
  int PrepareCount() const { return FPrepareCount; }

 protected:
  TSQLiteStatement FLastStatement;
  String FLastSQL;
  sqlite3* FDB = nullptr;

 private:
  void ForgetLastStatement();
  int FPrepareCount = 0;
};

}  // namespace vt
