#include "XKR/USQLiteTools.h"

#include <sys/stat.h>

#include "platform/rtl/SysCalls.h"

namespace vt {

VT_IMPLEMENT_CLASS(TSQLiteBase, TObject)

namespace {

String EngineMessage(sqlite3* db) {
  const auto* text = static_cast<const char16_t*>(SQLite3.errmsg16(db));
  return text ? String(text) : String();
}

}  // namespace

ESQLite::ESQLite(sqlite3* db) : Exception(db ? EngineMessage(db) : String(u"Unknown SQLite Error")) {}

ESQLite ESQLite::CreateDLLNotFound() { return ESQLite(String(u"SQLite3 DLL not found")); }

TSQLiteBase::~TSQLiteBase() {
  if (FDB) Close();
}

void TSQLiteBase::Open(const RawByteString& fileName, bool readOnly) {
  if (!LoadSQLiteEngine()) throw ESQLite::CreateDLLNotFound();
  if (FDB) Close();
  struct stat st {};
  if (readOnly && sys::stat(fileName.c_str(), &st) != 0) readOnly = false;
  const int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  const int rc = SQLite3.open_v2(fileName.c_str(), &FDB, flags, nullptr);
  if (rc != 0) {
    // The engine allocates a handle even for a failed open: take its message, then free it.
    ESQLite error(FDB);
    SQLite3.close(FDB);
    FDB = nullptr;
    throw error;
  }
  try {
    if (!readOnly) {
      ExecSQL(u"PRAGMA journal_mode = WAL");
      ExecSQL(u"PRAGMA synchronous = NORMAL");
    }
    ExecSQL(u"PRAGMA temp_store = MEMORY");
  } catch (...) {
    TSQLiteBase::Close();
    throw;
  }
}

void TSQLiteBase::ForgetLastStatement() {
  if (FLastStatement.Handle) FLastStatement.Finalize();
  FLastStatement.Handle = nullptr;
  FLastSQL.clear();
}

void TSQLiteBase::Close() {
  ForgetLastStatement();
  if (FDB) SQLite3.close(FDB);
  FDB = nullptr;
}

TSQLiteStatement TSQLiteBase::Prepare(const String& sql) {
  TSQLiteStatement statement;
  const int rc = SQLite3.prepare16_v2(FDB, sql.data(), static_cast<int>(sql.size() * 2), &statement.Handle, nullptr);
  if (rc != 0) {
    if (statement.Handle) SQLite3.finalize(statement.Handle);
    Check(rc);
  }
  ++FPrepareCount;
  return statement;
}

int64_t TSQLiteBase::Exec(const String& sql, TSQLiteValues params) {
  if (sql != FLastSQL || !FLastStatement.Handle) {
    ForgetLastStatement();
    FLastStatement = Prepare(sql);
    FLastSQL = sql;
  }
  // A text without a statement (empty, blank, only comments) prepares to nothing: it runs
  // nothing, and there is no statement to step, reset or unbind.
  if (!FLastStatement.Handle) return 0;
  struct TResetter {
    TSQLiteStatement& S;
    ~TResetter() {
      S.Reset();
      S.ClearBindings();
    }
  } resetter{FLastStatement};
  if (!params.empty()) FLastStatement.BindParams(params);
  switch (FLastStatement.Step()) {
    case SQLITE_ROW: {
      const int64_t result = FLastStatement.ColumnCount() > 0 && FLastStatement.ColumnType(0) == SQLITE_INTEGER
                                 ? FLastStatement.ColumnInt64(0)
                                 : 0;
      // Only the first row is read, so the statement ends here; outside a transaction that is
      // where an INSERT ... RETURNING commits, and a failure there is the statement's failure.
      if (FLastStatement.Reset() != SQLITE_OK) RaiseLastError();
      return result;
    }
    case SQLITE_DONE: return 0;
    default: RaiseLastError();
  }
}

void TSQLiteBase::Check(int rc) {
  if (rc != 0) RaiseLastError();
}

void TSQLiteBase::RaiseLastError() { throw ESQLite(FDB); }

}  // namespace vt
