#include "XKR/XKRSQLite3.h"

#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "Libraries/Strings.h"
#include "XKR/SQLiteReadAhead.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TXKRSQLite3Connection, TCustomXKRConnection)
VT_IMPLEMENT_CLASS(TXKRSQLite3Query, TCustomXKRQuery)
VT_IMPLEMENT_CLASS(TXKRSQLite3Field, TXKRField)
VT_IMPLEMENT_CLASS(TXKRSQLite3Param, TXKRParam)

using StdXKR::EXKRException;

namespace {

constexpr int32_t kDefaultLockTimeOut = 3000;
constexpr int kBusyRetrySleepMs = 25;

String EngineMessage(sqlite3* db) {
  const auto* text = static_cast<const char16_t*>(SQLite3.errmsg16(db));
  return text ? String(text) : String();
}

EXKRException ErrorWhile(sqlite3* db, const String& context) {
  if (!db) return EXKRException(Format(u"Unknown Error while %s", {context}));
  return EXKRException(Format(u"Error while %0:s: %1:s", {context, EngineMessage(db)}));
}

String LowerASCII(String s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return s;
}

String UpperASCII(String s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}

bool SameTextASCII(const String& a, const String& b) { return a.size() == b.size() && UpperASCII(a) == UpperASCII(b); }

bool StartsWith(const String& s, const char16_t* prefix) { return s.starts_with(prefix); }

// Pragma values are pasted into the pragma text; they may come from a remote client's connection
// parameters, so only a bare word (a mode name or a number) is accepted.
void CheckPragmaWord(const char16_t* name, const String& value) {
  bool ok = !value.empty();
  for (char16_t c : value)
    ok = ok && ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_');
  if (!ok) throw EXKRException(Format(u"Invalid %s value \"%s\"", {name, value}));
}

// The SQL identifier in double quotes, inner double quotes doubled.
String QuotedIdentifier(const String& name) {
  String out = u"\"";
  for (char16_t c : name) {
    if (c == u'"') out += u'"';
    out += c;
  }
  return out + u"\"";
}

// SQL function SHA1(x): NULL for NULL; the SHA-1 of a blob's bytes or of any other value's UTF-8
// text, as 40 lowercase hexadecimal characters.
void SQLiteSHA1(sqlite3_context* context, int, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  const int type = SQLite3.value_type(v);
  if (type == SQLITE_NULL) {
    SQLite3.result_null(context);
    return;
  }
  const void* data = type == SQLITE_BLOB ? SQLite3.value_blob(v) : static_cast<const void*>(SQLite3.value_text(v));
  const int n = SQLite3.value_bytes(v);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const unsigned char kEmpty = 0;
  if (!EVP_Digest(data ? data : &kEmpty, static_cast<size_t>(n), digest, &length, EVP_sha1(), nullptr)) {
    SQLite3.result_error(context, "SHA1 failed", -1);
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  char text[2 * EVP_MAX_MD_SIZE];
  for (unsigned i = 0; i < length; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  SQLite3.result_text(context, text, static_cast<int>(2 * length), SQLITE_TRANSIENT);
}

// The authorizer of a peer's connection: no other database file may be reached. VACUUM INTO
// arrives here as the ATTACH of its target.
int RefuseAttach(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_ATTACH ? SQLITE_DENY : SQLITE_OK;
}

// Confines a connection opened for a remote peer to its own file; EXKRException when the engine
// lacks a call for it (the connection is then not used).
void ConfineToOwnFile(sqlite3* db) {
  const TSQLite3ConfinementEntryPoints& c = SQLite3Confinement;
  if (!c.limit || !c.set_authorizer)
    throw EXKRException(String(u"Error while opening DB for a peer: the SQLite engine cannot confine it"));
  c.limit(db, SQLITE_LIMIT_ATTACHED, 0);
  // An engine built without extension loading has nothing to switch off.
  if (c.enable_load_extension) c.enable_load_extension(db, 0);
  if (c.set_authorizer(db, RefuseAttach, nullptr) != SQLITE_OK) throw ErrorWhile(db, u"confining DB for a peer");
}

// True when every byte is below 0x80.
bool IsASCII(std::string_view bytes) {
  size_t i = 0;
  uint64_t seen = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    seen |= word;
  }
  for (; i < bytes.size(); ++i) seen |= static_cast<uint8_t>(bytes[i]);
  return (seen & 0x8080808080808080ull) == 0;
}

}  // namespace

// ---- Connection

TXKRSQLite3Connection::TXKRSQLite3Connection() = default;

TXKRSQLite3Connection::~TXKRSQLite3Connection() {
  if (FDataBase) {
    FinalizeQueryStatements();
    SQLite3.close(FDataBase);
  }
  // The queries that outlive the connection are left without one.
  for (TXKRSQLite3Query* q : FQueries) q->FConnexion = nullptr;
}

void TXKRSQLite3Connection::FinalizeQueryStatements() {
  for (TXKRSQLite3Query* q : FQueries) q->EndWithConnection();
}

String TXKRSQLite3Connection::HTMLAliasDocumentation() {
  return u"Connects to an SQLite3 database (" + SQLiteLibVersion() + u")<p>" +
         u"<b>DB_NAME</b>: database filename.<br>"
         u"<b>AUTO_VACUUM</b>: specify auto-vacuum option (inactive by default).<br>"
         u"<b>JOURNAL_MODE</b>: specify journaling mode.<br>"
         u"<b>LOCK_TIMEOUT</b>: timeout for locks in milliseconds (3000 by default).<br>"
         u"<b>READ_ONLY</b>: open database read only.<br>"
         u"<b>SYNCHRONOUS</b>: specify synchronous mode (NORMAL by default).<br>";
}

void TXKRSQLite3Connection::SetLockTimeOut(int32_t value) {
  FLockTimeOut = value < 0 ? 0 : value;
  if (FDataBase) SQLite3.busy_timeout(FDataBase, FLockTimeOut);
}

void TXKRSQLite3Connection::SetParams(const String& value) {
  TXStringList list;
  list.SetCommaText(value);
  auto read = [&](const char16_t* name, String& out) {
    const int index = list.IndexOfName(name);
    out = index >= 0 ? list.ValueFromIndex(index) : String();
    return !out.empty();
  };
  String v;
  if (read(u"DB_NAME", v)) FDataBaseName = UTF8Encode(v);
  if (read(u"AUTO_VACUUM", v)) FAutoVacuum = StrToBoolMultiLang(v, false);
  if (read(u"LOCK_TIMEOUT", v)) {
    int number = 0;
    SetLockTimeOut(TryStrToInt(v, number) ? number : kDefaultLockTimeOut);
  }
  FOpenReadOnly = read(u"READ_ONLY", v) && StrToBoolMultiLang(v, false);
  FPeerConfined = read(u"PEER_CONFINED", v) && StrToBoolMultiLang(v, false);
  read(u"JOURNAL_MODE", FJournalMode);
  read(u"SYNCHRONOUS", FSynchronous);
}

String TXKRSQLite3Connection::DBLocationString() { return LowerASCII(UTF8Decode(FDataBaseName)); }

void TXKRSQLite3Connection::RaiseError(const String& context) { throw ErrorWhile(FDataBase, context); }

bool TXKRSQLite3Connection::TextInUTF8() {
  if (FTextInUTF8 >= 0) return FTextInUTF8 == 1;
  if (!FDataBase) return false;
  static const char16_t kAsk[] = u"select encoding = 'UTF-8', exists(select 1 from sqlite_master) from pragma_encoding";
  sqlite3_stmt* statement = nullptr;
  bool answered = false;
  bool utf8 = false;
  bool fixed = false;
  if (SQLite3.prepare16_v2(FDataBase, kAsk, -1, &statement, nullptr) == SQLITE_OK && statement &&
      SQLite3.step(statement) == SQLITE_ROW) {
    answered = true;
    utf8 = SQLite3.column_int(statement, 0) != 0;
    fixed = SQLite3.column_int(statement, 1) != 0;
  }
  if (statement) SQLite3.finalize(statement);
  // An empty database may still be given another encoding: asked again next time. Without an
  // answer (a lock held elsewhere, say) the text goes the engine's way until the next open.
  if (!answered) FTextInUTF8 = 0;
  if (fixed) FTextInUTF8 = utf8 ? 1 : 0;
  return utf8 && fixed;
}

void TXKRSQLite3Connection::BasicExecSQL(const String& sql) { BasicExecSQL(sql, false); }

void TXKRSQLite3Connection::BasicExecSQL(const String& sql, bool retryWhileBusy) {
  sqlite3_stmt* statement = nullptr;
  // Finalized whatever happens, after the error (which reads the engine's message) is made: a
  // statement left behind keeps its connection from closing (an allocation refused while the
  // error was made left one).
  TScopeExit finalize([&statement] {
    if (statement) SQLite3.finalize(statement);
  });
  const int rc = SQLite3.prepare16_v2(FDataBase, sql.data(), static_cast<int>(sql.size() * 2), &statement, nullptr);
  if (rc != SQLITE_OK || !statement) throw FailureWhile(u"preparing BasicExecSQL");
  const int step = retryWhileBusy ? StepWhileBusy(statement) : SQLite3.step(statement);
  if (step != SQLITE_ROW && step != SQLITE_DONE) throw FailureWhile(u"executing BasicExecSQL");
}

int TXKRSQLite3Connection::StepWhileBusy(sqlite3_stmt* statement) const {
  int rc = SQLite3.step(statement);
  if (rc == SQLITE_BUSY && FLockTimeOut > 0) {
    const uint64_t start = GetTickCount64();
    do {
      Sleep(kBusyRetrySleepMs);
      rc = SQLite3.step(statement);
    } while (rc == SQLITE_BUSY && GetTickCount64() <= start + static_cast<uint64_t>(FLockTimeOut));
  }
  return rc;
}

EXKRException TXKRSQLite3Connection::FailureWhile(const String& context) {
  EXKRException error = ErrorWhile(FDataBase, context);
  error.Message += SettleTransactionAfterFailure();
  return error;
}

String TXKRSQLite3Connection::SettleTransactionAfterFailure() {
  const auto autocommit = SQLite3Transaction.get_autocommit;
  if (!FInTransaction || !FDataBase || !autocommit || !autocommit(FDataBase)) return String();
  // The engine has ended the transaction: nothing of it is left to commit or to roll back.
  const bool automatic = FAutoStartedTrans;
  const bool changes = !automatic || FAutoChanges;
  FInTransaction = false;
  FAutoStartedTrans = false;
  FAutoCount = 0;
  FAutoChanges = false;
  if (!automatic) FLostTransaction = EngineMessage(FDataBase);
  return changes ? String(u" (the transaction was rolled back: its changes were not kept)") : String();
}

void TXKRSQLite3Connection::DoOpen() {
  // An open connection opened again is closed first: its engine connection was lost otherwise.
  if (FDataBase) DoClose();
  if (!LoadSQLiteEngine()) throw EXKRException(String(u"SQLite3 DLL not found"));
  if (!FJournalMode.empty()) CheckPragmaWord(u"JOURNAL_MODE", FJournalMode);
  if (!FSynchronous.empty()) CheckPragmaWord(u"SYNCHRONOUS", FSynchronous);
  const int flags = FOpenReadOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  // Through the read-ahead layer: scans of the whole file (an index build, a DISTINCT without an
  // index) read it in blocks instead of a page per system call.
  if (SQLite3.open_v2(FDataBaseName.c_str(), &db, flags, SQLiteReadAheadVFSName()) != SQLITE_OK) {
    // The engine allocates a connection even when the open fails; it is freed here.
    if (db) SQLite3.close(db);
    throw EXKRException(Format(u"Unknown Error while %s", {u"opening DB \"" + UTF8Decode(FDataBaseName) + u"\""}));
  }
  FDataBase = db;
  FInTransaction = false;
  FAutoChanges = false;
  FLostTransaction.clear();
  FTextInUTF8 = -1;
  try {
    if (FPeerConfined) ConfineToOwnFile(FDataBase);
    if (!FOpenReadOnly) {
      if (FAutoVacuum) BasicExecSQL(u"PRAGMA auto_vacuum = 1");
      BasicExecSQL(u"PRAGMA page_size = 4096");
    }
    if (!FJournalMode.empty()) BasicExecSQL(u"PRAGMA journal_mode = " + FJournalMode);
    BasicExecSQL(u"PRAGMA synchronous = " + (FSynchronous.empty() ? String(u"NORMAL") : FSynchronous));
    SQLite3.busy_timeout(FDataBase, FLockTimeOut);
    if (SQLite3.create_function(FDataBase, "SHA1", 1, SQLITE_ANY | SQLITE_DETERMINISTIC, nullptr, SQLiteSHA1,
                                nullptr, nullptr) != SQLITE_OK)
      RaiseError(u"adding SHA1");
  } catch (EXKRException& e) {
    // A half-opened connection is not left behind: the caller sees an unconnected one. The
    // engine's message of a failed pragma does not say which database it was.
    SQLite3.close(FDataBase);
    FDataBase = nullptr;
    e.Message += u" (opening DB \"" + UTF8Decode(FDataBaseName) + u"\")";
    throw;
  } catch (...) {
    SQLite3.close(FDataBase);
    FDataBase = nullptr;
    throw;
  }
}

void TXKRSQLite3Connection::DoClose() {
  if (FDataBase) {
    // A row set still open would keep the engine connection, and its read lock, behind a
    // connection closed: the engine refuses to close while a statement of it lives.
    FinalizeQueryStatements();
    SQLite3.close(FDataBase);
    FDataBase = nullptr;
  }
  FInTransaction = false;
  FAutoStartedTrans = false;
  FAutoCount = 0;
  FAutoChanges = false;
  FLostTransaction.clear();
  FTextInUTF8 = -1;
}

void TXKRSQLite3Connection::StartTransaction(TXKRTransactionMode) {
  // A transaction the engine rolled back was reported with its statement; this is a new one.
  FLostTransaction.clear();
  if (FInTransaction && FAutoStartedTrans) {
    // The open row sets go on inside the transaction, which is now the caller's.
    FAutoStartedTrans = false;
    return;
  }
  BasicExecSQL(u"BEGIN TRANSACTION");
  FInTransaction = true;
}

String TXKRSQLite3Connection::SavePoint() {
  const String name = NewSavePointName();
  BasicExecSQL(u"SAVEPOINT " + name);
  return name;
}

void TXKRSQLite3Connection::Commit() {
  // The caller's transaction is gone (a row set opened since runs in one of its own, which its
  // Close commits): answered with what ended it, and nothing else is committed in its name.
  if (!FLostTransaction.empty()) {
    const String reason = std::move(FLostTransaction);
    FLostTransaction.clear();
    throw EXKRException(Format(u"Error while %0:s: %1:s", {String(u"committing"),
        u"the transaction was rolled back when a statement failed (" + reason + u"): its changes were not kept"}));
  }
  CommitTransaction();
}

void TXKRSQLite3Connection::CommitTransaction() {
  // A reader elsewhere delays the commit (it needs the file to itself): it is tried again within
  // LockTimeOut, as ExecSQL does. A commit the engine refused as busy leaves the transaction open.
  BasicExecSQL(u"COMMIT TRANSACTION", true);
  FAutoStartedTrans = false;
  FInTransaction = false;
  FAutoChanges = false;
}

void TXKRSQLite3Connection::RollBack() {
  if (!FLostTransaction.empty()) {
    // The engine rolled the caller's transaction back already (and the failed statement said
    // so); a row set's transaction opened since is left to its row sets.
    FLostTransaction.clear();
    return;
  }
  // The engine holds no transaction (a statement of the caller's own ended it): nothing is left
  // to roll back, and a ROLLBACK would only fail with "no transaction is active".
  const auto autocommit = SQLite3Transaction.get_autocommit;
  if (FDataBase && autocommit && autocommit(FDataBase)) {
    FAutoStartedTrans = false;
    FInTransaction = false;
    FAutoChanges = false;
    return;
  }
  BasicExecSQL(u"ROLLBACK TRANSACTION");
  FAutoStartedTrans = false;
  FInTransaction = false;
  FAutoChanges = false;
}

void TXKRSQLite3Connection::CommitAutomaticTransaction() {
  const bool changes = FAutoChanges;
  auto end = [this] {
    // Still open (the engine kept it after a busy commit, or the commit never ran): ended here,
    // the changes with it, since no row set is left to end it.
    if (!FInTransaction) return false;
    try {
      RollBack();
    } catch (...) {
    }
    FAutoStartedTrans = false;
    FInTransaction = false;
    FAutoChanges = false;
    return true;
  };
  try {
    CommitTransaction();
  } catch (EXKRException& e) {
    if (end() && changes) e.Message += u" (the changes run while a row set was open were not kept)";
    throw;
  } catch (...) {
    end();
    throw;
  }
}

void TXKRSQLite3Connection::RollbackToSavePoint(const String& name) { BasicExecSQL(u"ROLLBACK TO " + name); }
void TXKRSQLite3Connection::ReleaseSavePoint(const String& name) { BasicExecSQL(u"RELEASE SAVEPOINT " + name); }

String TXKRSQLite3Connection::SelectStrings(const String& sql, const String* param, bool sort) {
  TXStringList list;
  {
    TXKRSQLite3Query query;
    query.SetConnexion(this);
    query.SetSQLText(sql);
    if (param) {
      if (query.ParamCount() > 0)
        query.ParamByIndex(0)->SetAsString(*param);
      else
        list.Add(*param);
    }
    uint32_t autoTxCount = 0;
    query.Open(autoTxCount);
    try {
      TXKRField* field = query.FieldByIndex(0);
      while (!query.Eof()) {
        list.Add(field->AsString());
        query.Next();
      }
    } catch (...) {
      try {
        query.Close();
      } catch (...) {
      }
      throw;
    }
    query.Close();
  }
  if (sort) list.Sort();
  return list.CommaText();
}

String TXKRSQLite3Connection::TableNames(bool sys) {
  if (sys) {
    const String first = u"sqlite_master";
    return SelectStrings(u"select name from sqlite_master where type='table'", &first, true);
  }
  return SelectStrings(u"select name from sqlite_master where type='table' and name not like 'sqlite_%'", nullptr, true);
}

String TXKRSQLite3Connection::ViewNames(bool) {
  return SelectStrings(u"select name from sqlite_master where type='view'", nullptr, true);
}

String TXKRSQLite3Connection::IndexDefs(const String& tableName) {
  return SelectStrings(u"select name||'='||ifnull(sql,'') from sqlite_master where type='index' and tbl_name=:tbl",
                       &tableName, true);
}

String TXKRSQLite3Connection::TriggersDefs(const String& tableName) {
  return SelectStrings(u"select name||'='||ifnull(sql,'') from sqlite_master where type='trigger' and tbl_name=:tbl",
                       &tableName, true);
}

String TXKRSQLite3Connection::ForeignKeyDefs(const String& tableName) {
  return SelectStrings(
      u"SELECT '(' || \"from\" || ') references ' || \"table\" || ' (' || \"to\" || ')' FROM pragma_foreign_key_list(:tbl)",
      &tableName, true);
}

String TXKRSQLite3Connection::ReferencedByTables(const String& tableName) {
  return SelectStrings(
      u"SELECT m.name || ' (' || p.\"from\" || ') references (' || p.\"to\" || ')' FROM sqlite_master m JOIN "
      u"pragma_foreign_key_list(m.name) p ON m.name != p.\"table\" WHERE m.type = 'table' and p.\"table\" = :tbl",
      &tableName, true);
}

String TXKRSQLite3Connection::FieldDefs(const String& tableName) {
  TXStringList list;
  TXKRSQLite3Query query;
  query.SetConnexion(this);
  query.SetSQLText(u"select * from " + QuotedIdentifier(tableName) + u" where 1=0");
  uint32_t autoTxCount = 0;
  query.Open(autoTxCount);
  try {
    for (int32_t i = 0; i < query.FieldCount(); ++i) {
      TXKRField* field = query.FieldByIndex(i);
      list.Add(field->FieldName() + u"=" + XKRFieldTypeNames[field->DataType()]);
    }
  } catch (...) {
    try {
      query.Close();
    } catch (...) {
    }
    throw;
  }
  query.Close();
  return list.CommaText();
}

String TXKRSQLite3Connection::SequenceNames(bool) { return String(); }
String TXKRSQLite3Connection::SequenceProps(const String&) { return String(); }

// ---- Query

TXKRSQLite3Query::TXKRSQLite3Query() { SetCheckActiveRecord([] {}); }

TXKRSQLite3Query::~TXKRSQLite3Query() {
  FinalizeStatement();
  if (FConnexion) std::erase(FConnexion->FQueries, this);
}

void TXKRSQLite3Query::SetConnexion(TCustomXKRConnection* connexion) {
  if (connexion == FConnexion) return;
  auto* cx = dynamic_cast<TXKRSQLite3Connection*>(connexion);
  VT_ASSERT_MSG(cx || !connexion, u"SQLite3 query on a connection of another middleware");
  ClearParams();
  FinalizeStatement();
  if (cx) cx->FQueries.reserve(cx->FQueries.size() + 1);  // refused here, before anything changes
  if (FConnexion) std::erase(FConnexion->FQueries, this);
  FConnexion = cx;
  if (cx) cx->FQueries.push_back(this);
}

void TXKRSQLite3Query::SetSQL(const String& commaTextValue) {
  TXStringList lines;
  lines.SetCommaText(commaTextValue);
  String text;
  for (int i = 0; i < lines.Count(); ++i) text += lines.Strings(i) + u"\r\n";
  SetSQLText(text);
}

void TXKRSQLite3Query::SetSQLText(const String& sqlText) {
  ClearParams();
  FinalizeStatement();
  FSQL = sqlText;
  PrepareStatement();
  if (FSQL.find(u':') == String::npos) InitEmptyParams();
}

void TXKRSQLite3Query::PrepareStatement() {
  VT_ASSERT_MSG(!FStatement, u"Statement already prepared");
  sqlite3* db = FConnexion ? FConnexion->DataBase() : nullptr;
  sqlite3_stmt* statement = nullptr;
  const int rc = SQLite3.prepare16_v2(db, FSQL.data(), static_cast<int>(FSQL.size() * 2), &statement, nullptr);
  if (rc != SQLITE_OK || !statement) {
    if (statement) SQLite3.finalize(statement);
    throw ErrorWhile(db, u"preparing query");
  }
  FStatement = statement;
  FStatementExecutedOnce = false;
  FStepFailed = false;
  FEOFReached = false;
  // A statement prepared again gets the values its parameters were last given.
  if (FParams)
    for (const auto& p : *FParams) {
      auto* param = static_cast<TXKRSQLite3Param*>(p.get());
      if (param->FKind != TXKRSQLite3Param::pkNone && param->BindKept() != SQLITE_OK)
        throw ErrorWhile(db, u"assigning parameter");
    }
}

void TXKRSQLite3Query::ResetStatement() {
  // After a failed step the engine's reset answers with that step's error again; the statement is
  // reset all the same.
  const bool stepFailed = FStepFailed;
  FStepFailed = false;
  if (SQLite3.reset(FStatement) != SQLITE_OK && !stepFailed)
    throw ErrorWhile(FConnexion ? FConnexion->DataBase() : nullptr, u"resetting");
  FStatementExecutedOnce = false;
  FEOFReached = false;
}

void TXKRSQLite3Query::EnsureStatement() {
  if (!FStatement)
    PrepareStatement();
  else if (FStatementExecutedOnce)
    ResetStatement();
}

void TXKRSQLite3Query::FinalizeStatement() {
  if (FStatement) {
    SQLite3.finalize(FStatement);
    FStatement = nullptr;
  }
}

void TXKRSQLite3Query::PopulateParams() {
  EnsureStatement();
  const int count = SQLite3.bind_parameter_count(FStatement);
  for (int i = 1; i <= count; ++i) {
    auto* param = new TXKRSQLite3Param(this, i);
    AddParam(param);
    // The name is read while the statement is at hand: a failed execution finalises it, and the
    // parameter is still looked up by name afterwards.
    param->ParamName();
  }
}

void TXKRSQLite3Query::BuildFieldNamesIndex(TXStringList* index) {
  TCustomXKRQuery::BuildFieldNamesIndex(index);
  const int count = index->Count();
  for (int i = 0; i < count; ++i) {
    const String name = index->Strings(i);
    const size_t dot = name.find(u'.');
    if (dot != String::npos) index->AddObject(name.substr(dot + 1), index->Objects(i));
  }
}

void TXKRSQLite3Query::Open(uint32_t& autoTxCount) {
  TXKRSQLite3Connection* cx = FConnexion;
  VT_ASSERT_MSG(cx, u"SQLite3 query without a connection");
  if (cx->FInTransaction) {
    if (cx->FAutoStartedTrans) ++cx->FAutoCount;
  } else {
    // The row set's transaction is not the caller's next one: a caller's transaction the engine
    // rolled back is still reported to the caller's Commit.
    String lost = std::move(cx->FLostTransaction);
    cx->FLostTransaction.clear();
    cx->StartTransaction(tmReadOnly);
    cx->FLostTransaction = std::move(lost);
    cx->FAutoStartedTrans = true;
    cx->FAutoCount = 1;
    cx->FAutoChanges = false;
    ++cx->FAutoTransSerial;
    ++autoTxCount;
  }
  // This row set counts in the automatic transaction it joined (identified by its serial), so that
  // only its own Close, once, gives its share back.
  FAutoTransSerial = cx->FAutoStartedTrans ? cx->FAutoTransSerial : 0;
  ClearFields();
  try {
    if (!FStatement || FStatementExecutedOnce) EnsureStatement();
    Next();
    // The fields are made inside: a row set that cannot have them (memory refused) is not left
    // half open with its transaction, and its statement is reset by the next use.
    const int count = SQLite3.column_count(FStatement);
    for (int i = 0; i < count; ++i) AddField(new TXKRSQLite3Field(this, i));
  } catch (...) {
    ClearFields();
    FStatementExecutedOnce = true;
    if (ReleaseAutoTransaction()) {
      try {
        cx->RollBack();
      } catch (...) {
        cx->FAutoStartedTrans = false;
        cx->FInTransaction = false;
      }
    }
    throw;
  }
  FOpened = true;
}

bool TXKRSQLite3Query::ReleaseAutoTransaction() {
  TXKRSQLite3Connection* cx = FConnexion;
  const bool mine = FAutoTransSerial != 0 && cx && cx->FAutoStartedTrans && cx->FAutoTransSerial == FAutoTransSerial;
  FAutoTransSerial = 0;
  return mine && --cx->FAutoCount == 0;
}

void TXKRSQLite3Query::Close() {
  FOpened = false;
  FEOFReached = true;
  ClearFields();
  std::exception_ptr resetError;
  try {
    ResetStatement();
  } catch (...) {
    resetError = std::current_exception();
  }
  // The transaction share is given back even when the reset failed, or the connection would stay
  // in a transaction that nobody ends.
  if (ReleaseAutoTransaction()) FConnexion->CommitAutomaticTransaction();
  if (resetError) std::rethrow_exception(resetError);
}

void TXKRSQLite3Query::Next() {
  if (!FStatement) throw EXKRException(String(u"Attempt to Next on a non-opened query"));
  if (FEOFReached) throw EXKRException(String(u"Attempt to Next with EOF already reached"));
  const int rc = SQLite3.step(FStatement);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    // The engine refuses new bindings on a statement halted by an error until it is reset: the
    // next Open, ExecSQL or parameter value resets it first.
    FStatementExecutedOnce = true;
    FStepFailed = true;
    // A statement is prepared only on a connection, and forgotten when the query leaves it.
    throw FConnexion->FailureWhile(u"getting next record");
  }
  FEOFReached = rc == SQLITE_DONE;
}

void TXKRSQLite3Query::ExecSQL(uint32_t& autoTxCount) {
  TXKRSQLite3Connection* cx = FConnexion;
  VT_ASSERT_MSG(cx, u"SQLite3 query without a connection");
  EnsureStatement();
  if (!cx->FInTransaction) ++autoTxCount;
  int rc = cx->StepWhileBusy(FStatement);
  // A statement that answered with a row (an INSERT ... RETURNING, a select) is not stepped
  // further, as nothing reads it: it ends here, so that outside a transaction its changes are
  // committed and its locks released now rather than at its next run. A failure to end it (the
  // commit) is the statement's failure.
  if (rc == SQLITE_ROW && SQLite3.reset(FStatement) != SQLITE_OK) rc = SQLite3.errcode(cx->DataBase());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    EXKRException error = rc == SQLITE_BUSY
                              ? EXKRException(u"Error while executing: time out" + cx->SettleTransactionAfterFailure())
                              : cx->FailureWhile(u"executing");
    FinalizeStatement();
    throw error;
  }
  // Inside the row sets' automatic transaction the change is theirs until the last one closes.
  if (cx->FInTransaction && cx->FAutoStartedTrans) cx->FAutoChanges = true;
  FStatementExecutedOnce = true;
}

void TXKRSQLite3Query::EndWithConnection() {
  FinalizeStatement();
  FStatementExecutedOnce = false;
  FStepFailed = false;
  FEOFReached = true;
  FOpened = false;
  FAutoTransSerial = 0;
}

void TXKRSQLite3Query::NotifyConnexionLost() {
  // The statement died with its connection: forgotten, not finalised.
  FStatement = nullptr;
  FStatementExecutedOnce = false;
  FStepFailed = false;
  FEOFReached = false;
  FOpened = false;
}

// ---- Field

TXKRFieldType TXKRSQLite3Field::DataType() {
  if (FDeclaredDataType != XKRftUnknown) return FDeclaredDataType;
  const auto* declared = static_cast<const char16_t*>(SQLite3.column_decltype16(Stmt(), FFieldIndex));
  const String t = declared ? UpperASCII(String(declared)) : String();
  TXKRFieldType type = XKRftUnknown;
  if (t.empty()) {
    switch (SQLite3.column_type(Stmt(), FFieldIndex)) {
      case SQLITE_INTEGER: type = XKRftInt64; break;
      case SQLITE_FLOAT: type = XKRftFloat; break;
      case SQLITE_TEXT: type = XKRftString; break;
      case SQLITE_BLOB: type = XKRftBlob; break;
      default: type = XKRftUnknown; break;
    }
  } else if (t == u"INTEGER" || t == u"INT") {
    type = SameTextASCII(FieldName(), u"ID") ? XKRftInt64 : XKRftInteger;
  } else if (t == u"CHAR" || StartsWith(t, u"VARCHAR") || t == u"TEXT" || t == u"STRING") {
    type = XKRftString;
  } else if (StartsWith(t, u"NUMERIC") || t == u"FLOAT" || t == u"REAL" || t == u"DOUBLE") {
    type = XKRftFloat;
  } else if (StartsWith(t, u"DATE") || StartsWith(t, u"TIME")) {
    type = XKRftDateTime;
  } else if (t == u"BLOB") {
    type = XKRftBlob;
  } else if (t == u"INT64") {
    type = XKRftInt64;
  }
  FDeclaredDataType = type;
  return type;
}

String TXKRSQLite3Field::FieldName() {
  if (!FFieldNameRead) {
    const auto* name = static_cast<const char16_t*>(SQLite3.column_name16(Stmt(), FFieldIndex));
    FFieldName = name ? String(name) : String();
    FFieldNameRead = true;
  }
  return FFieldName;
}

bool TXKRSQLite3Field::IsNull() {
  DoCheckActiveRecord();
  return SQLite3.column_type(Stmt(), FFieldIndex) == SQLITE_NULL;
}

bool TXKRSQLite3Field::UTF8Text(sqlite3_stmt* statement, std::string_view& utf8) const {
  if (SQLite3.column_type(statement, FFieldIndex) != SQLITE_TEXT || !FQuery->FConnexion ||
      !FQuery->FConnexion->TextInUTF8())
    return false;
  // Up to the first NUL, as the UTF-16 text is read.
  const auto* bytes = reinterpret_cast<const char*>(SQLite3.column_text(statement, FFieldIndex));
  if (!bytes) return false;
  utf8 = std::string_view(bytes);
  return true;
}

bool TXKRSQLite3Field::AsTextView(std::string_view& utf8) {
  DoCheckActiveRecord();
  return UTF8Text(Stmt(), utf8);
}

String TXKRSQLite3Field::AsString() {
  DoCheckActiveRecord();
  sqlite3_stmt* statement = Stmt();
  // Text kept in UTF-8 that is all ASCII is widened here, without the engine's translation into
  // a UTF-16 copy of its own: the same characters. Other text and the other storage classes go
  // through that translation.
  std::string_view utf8;
  if (UTF8Text(statement, utf8) && IsASCII(utf8)) return BytesToLatin1(utf8);
  const auto* text = static_cast<const char16_t*>(SQLite3.column_text16(statement, FFieldIndex));
  return text ? String(text) : String();
}

int32_t TXKRSQLite3Field::AsInteger() {
  DoCheckActiveRecord();
  return SQLite3.column_int(Stmt(), FFieldIndex);
}

double TXKRSQLite3Field::AsFloat() {
  DoCheckActiveRecord();
  return SQLite3.column_double(Stmt(), FFieldIndex);
}

RawByteString TXKRSQLite3Field::AsBlobData() {
  std::string_view bytes;
  AsBlobView(bytes);
  return RawByteString(bytes);
}

bool TXKRSQLite3Field::AsBlobView(std::string_view& bytes) {
  DoCheckActiveRecord();
  const auto* data = static_cast<const char*>(SQLite3.column_blob(Stmt(), FFieldIndex));
  int64_t n = SQLite3.column_bytes(Stmt(), FFieldIndex);
  const int64_t limit = FQuery->MaxBlobSize();
  if (limit > 0 && limit < n) n = limit;
  bytes = data ? std::string_view(data, static_cast<size_t>(n)) : std::string_view();
  return true;
}

Currency TXKRSQLite3Field::AsCurrency() {
  DoCheckActiveRecord();
  return Currency{SQLite3.column_int64(Stmt(), FFieldIndex)};
}

int64_t TXKRSQLite3Field::AsInt64() {
  DoCheckActiveRecord();
  return SQLite3.column_int64(Stmt(), FFieldIndex);
}

// ---- Parameter

// A text shared between its parameter and the engine: the characters follow the header, and the
// engine's destructor callback, which gets the characters' address, finds the header before them.
struct alignas(8) TXKRSQLite3Param::TSharedText {
  std::atomic<int32_t> Refs;
  int32_t Length;
  char16_t* Chars() { return reinterpret_cast<char16_t*>(this + 1); }

  static TSharedText* New(const String& s) {
    void* memory = ::operator new(sizeof(TSharedText) + (s.size() + 1) * sizeof(char16_t));
    auto* text = new (memory) TSharedText{{1}, static_cast<int32_t>(s.size())};
    std::memcpy(text->Chars(), s.data(), s.size() * sizeof(char16_t));
    text->Chars()[s.size()] = 0;
    return text;
  }
  static void Release(TSharedText* text) {
    if (text->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      text->~TSharedText();
      ::operator delete(text);
    }
  }
  static void EngineDestructor(void* chars) { Release(static_cast<TSharedText*>(chars) - 1); }
};

TXKRSQLite3Param::~TXKRSQLite3Param() { ReleaseText(); }

void TXKRSQLite3Param::ReleaseText() {
  if (FText) TSharedText::Release(FText);
  FText = nullptr;
}

int TXKRSQLite3Param::BindKept() {
  sqlite3_stmt* statement = FQuery->FStatement;
  switch (FKind) {
    case pkNull: return SQLite3.bind_null(statement, FParamIndex);
    case pkInteger: return SQLite3.bind_int(statement, FParamIndex, static_cast<int>(FInt));
    case pkInt64: return SQLite3.bind_int64(statement, FParamIndex, FInt);
    case pkFloat: return SQLite3.bind_double(statement, FParamIndex, FFloat);
    case pkText:
      // The engine's reference, dropped by its destructor callback (also when the bind fails).
      FText->Refs.fetch_add(1, std::memory_order_relaxed);
      return SQLite3.bind_text16(statement, FParamIndex, FText->Chars(), FText->Length * 2, TSharedText::EngineDestructor);
    case pkBlob:
      if (FBlob.empty()) return SQLite3.bind_null(statement, FParamIndex);
      return SQLite3.bind_blob(statement, FParamIndex, FBlob.data(), static_cast<int>(FBlob.size()), SQLITE_TRANSIENT);
    case pkNone: break;
  }
  return SQLITE_OK;
}

void TXKRSQLite3Param::Assign() {
  if (BindKept() != SQLITE_OK) throw ErrorWhile(FQuery->FConnexion ? FQuery->FConnexion->DataBase() : nullptr, u"assigning parameter");
}

// Every setter starts here: the statement exists, and the previous value (text block or blob) is
// dropped before the new kind is kept.
void TXKRSQLite3Param::StartValue(TKind kind) {
  FQuery->EnsureStatement();
  ReleaseText();
  FBlob.clear();
  FKind = kind;
}

void TXKRSQLite3Param::SetAsString(const String& value) {
  StartValue(pkText);
  FText = TSharedText::New(value);
  Assign();
}

void TXKRSQLite3Param::SetAsInteger(int32_t value) {
  StartValue(pkInteger);
  FInt = value;
  Assign();
}

void TXKRSQLite3Param::SetAsInt64(int64_t value) {
  StartValue(pkInt64);
  FInt = value;
  Assign();
}

void TXKRSQLite3Param::SetAsFloat(double value) {
  StartValue(pkFloat);
  FFloat = value;
  Assign();
}

void TXKRSQLite3Param::SetAsBlob(const RawByteString& value) {
  StartValue(pkBlob);
  FBlob = value;
  Assign();
}

void TXKRSQLite3Param::SetAsCurrency(Currency value) { SetAsInt64(value.Value); }

void TXKRSQLite3Param::SetNull() {
  StartValue(pkNull);
  Assign();
}

String TXKRSQLite3Param::ParamName() {
  // Without a statement there is nothing to read yet: no name is kept for good.
  if (!FParamNameRead && FQuery->FStatement) {
    const char* name = SQLite3.bind_parameter_name(FQuery->FStatement, FParamIndex);
    FParamName = name ? UTF8Decode(name) : String();
    if (!FParamName.empty() && FParamName[0] == u':') FParamName.erase(0, 1);
    FParamNameRead = true;
  }
  return FParamName;
}

bool TXKRSQLite3Param::SameParamName(const String& aName) { return SameTextASCII(ParamName(), aName); }

// ---- Unit start-up

void InitXKRSQLite3() {
  RegisterMiddleware(u"SQLite3", XKRConnectionClassOf<TXKRSQLite3Connection>(), XKRQueryClassOf<TXKRSQLite3Query>());
}

void FiniXKRSQLite3() { UnRegisterMiddleware(u"SQLite3"); }

}  // namespace vt
