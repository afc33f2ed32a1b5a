// XKRSQLite3: the middleware "SQLite3", the driver through which the program opens SQLite
// database files (the analyzer's log databases among them). Four classes implement the driver
// interface of StdXKR: a connection (one engine connection to one file), a query (one engine
// statement), its fields (result columns) and its parameters. The unit registers the middleware at
// start-up and removes it at shut-down.
//
// Row sets opened outside a transaction share one automatic transaction, committed when the last
// of them closes (one consistent view, no lock round trip per row set); StartTransaction takes it
// over. Field types come from the declared column types; the schema calls read the engine's
// catalogue; every connection gets the SQL function SHA1.
//
// A connection opened on behalf of a remote peer (parameter PEER_CONFINED=Y, which the proxy
// service sets on every database it opens for one) may run the peer's SQL on its own file and
// reach no other: no database can be attached (the engine's limit is 0 and an authorizer refuses
// ATTACH, which also refuses VACUUM INTO: the engine attaches its target), and extension loading
// is off. An engine without the calls this needs refuses to open such a connection.
//
// Threads: no lock. A connection and its queries are used by one thread at a time (the pool hands
// a connection to one thread); other connections and processes may lock the same file, which the
// engine's busy timeout and ExecSQL's retry loop wait for (LockTimeOut).
#pragma once

#include <atomic>
#include <vector>

#include "XKR/SQLite3.h"
#include "XKR/StdXKR.h"

namespace vt {

class TXKRSQLite3Query;

class TXKRSQLite3Connection : public TCustomXKRConnection {
  VT_CLASS(TXKRSQLite3Connection, TCustomXKRConnection)
 public:
  TXKRSQLite3Connection();
  // Closes the engine connection when it is open.
  ~TXKRSQLite3Connection() override;

  static String HTMLAliasDocumentation();

  bool Connected() override { return FDataBase != nullptr; }
  // The mode is ignored. Takes over an automatic transaction without sending anything; otherwise
  // runs "BEGIN TRANSACTION".
  void StartTransaction(TXKRTransactionMode mode) override;
  String SavePoint() override;
  void Commit() override;
  void RollBack() override;
  void RollbackToSavePoint(const String& name) override;
  void ReleaseSavePoint(const String& name) override;
  bool InTransaction() override { return FInTransaction; }
  // DB_NAME, AUTO_VACUUM, LOCK_TIMEOUT, READ_ONLY, JOURNAL_MODE, SYNCHRONOUS, PEER_CONFINED
  // (comma text).
  void SetParams(const String& value) override;
  TDBEngine DBEngine() override { return dbSQLite; }
  // The file name in lower case (ASCII letters).
  String DBLocationString() override;
  String TableNames(bool sys) override;
  String ViewNames(bool sys) override;
  String IndexDefs(const String& tableName) override;
  String FieldDefs(const String& tableName) override;
  String ForeignKeyDefs(const String& tableName) override;
  String ReferencedByTables(const String& tableName) override;
  String TriggersDefs(const String& tableName) override;
  String SequenceNames(bool sys) override;
  String SequenceProps(const String& sequenceName) override;

  sqlite3* DataBase() const { return FDataBase; }
  const RawByteString& DataBaseName() const { return FDataBaseName; }
  bool AutoVacuum() const { return FAutoVacuum; }
  void SetAutoVacuum(bool value) { FAutoVacuum = value; }
  int32_t LockTimeOut() const { return FLockTimeOut; }
  // Negative values become 0; while connected the engine's busy timeout follows at once.
  void SetLockTimeOut(int32_t value);
  bool OpenReadOnly() const { return FOpenReadOnly; }
  void SetOpenReadOnly(bool value) { FOpenReadOnly = value; }
  const String& JournalMode() const { return FJournalMode; }
  void SetJournalMode(const String& value) { FJournalMode = value; }
  const String& Synchronous() const { return FSynchronous; }
  void SetSynchronous(const String& value) { FSynchronous = value; }
  bool PeerConfined() const { return FPeerConfined; }

  // Prepares sql as one statement, steps it once and finalises it. Errors: "preparing
  // BasicExecSQL" (also for an empty statement), "executing BasicExecSQL".
  void BasicExecSQL(const String& sql);
  // EXKRException "Error while <context>: <engine message>"; "Unknown Error while <context>"
  // without an engine connection.
  [[noreturn]] void RaiseError(const String& context);
  // True when the database keeps its text in UTF-8 (asked once it holds a schema, after which the
  // engine does not let its encoding change); false when it does not, or cannot be asked.
  bool TextInUTF8();

 protected:
  void DoOpen() override;
  void DoClose() override;

 private:
  friend class TXKRSQLite3Query;
  // The first column of every row of sql as a comma text (sorted when sort is set). param goes to
  // the first parameter, or becomes the first item when the SQL has none.
  String SelectStrings(const String& sql, const String* param, bool sort);
  // BasicExecSQL that, when retryWhileBusy is set, steps again while the engine answers "busy"
  // (StepWhileBusy).
  void BasicExecSQL(const String& sql, bool retryWhileBusy);
  // Steps the statement; while it answers "busy" past the engine's own wait and LockTimeOut is
  // above 0, steps it again every 25 ms until LockTimeOut has passed. The last result.
  int StepWhileBusy(sqlite3_stmt* statement) const;
  // The error of a failed engine call (ErrorWhile) once the transaction state is settled: when a
  // transaction was open and the engine has rolled it back (it does after a full disk, an I/O
  // error, a refused allocation or a conflict clause that asks for it), the connection is no
  // longer in it, and the text says that its changes were not kept whenever there were any to lose.
  StdXKR::EXKRException FailureWhile(const String& context);
  // The same settling alone: the text to add to the failure's message (empty when no transaction
  // was lost, or one without changes).
  String SettleTransactionAfterFailure();
  // Commits the row sets' automatic transaction as its last row set closes. When the commit
  // cannot be had within LockTimeOut (a reader elsewhere holds its lock), the transaction is
  // rolled back all the same, so that nothing stays locked, and the error says that the changes
  // run in it (ExecSQL while a row set was open) were not kept.
  void CommitAutomaticTransaction();
  // Runs "COMMIT TRANSACTION" (stepped again while busy, within LockTimeOut) and leaves every
  // transaction state; a failed commit leaves the state as the engine left it.
  void CommitTransaction();

  // Ends the statements of the driver's queries bound to this connection (their row sets are
  // closed): the engine keeps a connection, and the locks it holds, open while a statement of it
  // lives.
  void FinalizeQueryStatements();

  sqlite3* FDataBase = nullptr;
  RawByteString FDataBaseName;
  // The driver's queries bound to this connection (SetConnexion), each once.
  std::vector<TXKRSQLite3Query*> FQueries;
  bool FAutoVacuum = false;
  int32_t FLockTimeOut = 3000;
  bool FAutoStartedTrans = false;
  bool FInTransaction = false;
  int32_t FAutoCount = 0;
  // Numbers the automatic transactions, so a row set gives its share back only to its own one.
  uint64_t FAutoTransSerial = 0;
  // An ExecSQL ran inside the current automatic transaction: its commit carries changes.
  bool FAutoChanges = false;
  // The engine's message of the failed statement after which the engine rolled the caller's
  // transaction back; empty otherwise. The next Commit is answered with it, a RollBack has
  // nothing left to do.
  String FLostTransaction;
  bool FOpenReadOnly = false;
  String FJournalMode;
  String FSynchronous;
  bool FPeerConfined = false;
  // TextInUTF8 once known: 1 or 0; -1 before.
  int8_t FTextInUTF8 = -1;
};

class TXKRSQLite3Param;

class TXKRSQLite3Query : public TCustomXKRQuery {
  VT_CLASS(TXKRSQLite3Query, TCustomXKRQuery)
 public:
  TXKRSQLite3Query();
  // Finalises the statement.
  ~TXKRSQLite3Query() override;

  void SetConnexion(TCustomXKRConnection* connexion) override;
  TCustomXKRConnection* GetConnexion() override { return FConnexion; }
  void PopulateParams() override;
  // The base entries, plus the text after the first dot of every dotted name ("t.x" also as "x").
  void BuildFieldNamesIndex(TXStringList* index) override;
  void Open(uint32_t& autoTxCount) override;
  void Close() override;
  void Next() override;
  bool Eof() override { return FEOFReached || !FOpened; }
  void ExecSQL(uint32_t& autoTxCount) override;
  bool Active() override { return FOpened; }
  void Prepare() override {}
  void UnPrepare() override {}
  bool Prepared() override { return false; }
  // The comma text's lines, each followed by CR LF, go to SetSQLText.
  void SetSQL(const String& commaTextValue) override;
  void NotifyConnexionLost() override;

  // Frees the parameters and the statement, keeps the text and prepares it. Text without a colon
  // has no parameters (even with "?" placeholders).
  void SetSQLText(const String& sqlText);
  const String& SQL() const { return FSQL; }
  sqlite3_stmt* Statement() const { return FStatement; }

  // Resets the statement when it has run, prepares it when there is none (binding again the values
  // the parameters hold).
  void EnsureStatement();

 private:
  friend class TXKRSQLite3Param;
  friend class TXKRSQLite3Field;
  friend class TXKRSQLite3Connection;
  void PrepareStatement();
  void ResetStatement();
  void FinalizeStatement();
  // The connection closes: the statement is finalized and the row set closed, its parameter
  // values kept for the statement prepared on the connection opened again.
  void EndWithConnection();
  // Forgets this row set's share of the automatic transaction; true when it was the last share.
  bool ReleaseAutoTransaction();

  TXKRSQLite3Connection* FConnexion = nullptr;
  // The automatic transaction this row set counts in (0: none).
  uint64_t FAutoTransSerial = 0;
  sqlite3_stmt* FStatement = nullptr;
  bool FStatementExecutedOnce = false;
  // The last step of the statement failed: its reset repeats that error, which was raised already.
  bool FStepFailed = false;
  bool FEOFReached = true;
  bool FOpened = false;
  String FSQL;
};

// One result column of the current row. Every value accessor first calls the check callback.
class TXKRSQLite3Field : public TXKRField {
  VT_CLASS(TXKRSQLite3Field, TXKRField)
 public:
  TXKRSQLite3Field(TXKRSQLite3Query* query, int32_t fieldIndex) : FQuery(query), FFieldIndex(fieldIndex) {}

  // From the declared type; a column without one takes the storage class of the current value
  // (XKRftUnknown, not kept, for NULL).
  TXKRFieldType DataType() override;
  String FieldName() override;
  bool IsNull() override;
  String AsString() override;
  using TXKRField::AsString;
  int32_t AsInteger() override;
  double AsFloat() override;
  TDateTime AsDateTime() override { return AsFloat(); }
  // At most the query's MaxBlobSize bytes when that is positive.
  RawByteString AsBlobData() override;
  // The same bytes in the engine's memory (valid until the statement steps or resets).
  bool AsBlobView(std::string_view& bytes) override;
  // A value stored as text in a UTF-8 database: the engine's bytes, without a conversion.
  bool AsTextView(std::string_view& utf8) override;
  // The stored integer as a count of 1/10,000.
  Currency AsCurrency() override;
  int64_t AsInt64() override;

 private:
  sqlite3_stmt* Stmt() const { return FQuery->Statement(); }
  // The bytes of a value stored as text in a UTF-8 database, up to the first NUL; false otherwise.
  bool UTF8Text(sqlite3_stmt* statement, std::string_view& utf8) const;
  TXKRSQLite3Query* FQuery;
  int32_t FFieldIndex;
  String FFieldName;
  bool FFieldNameRead = false;
  TXKRFieldType FDeclaredDataType = XKRftUnknown;
};

// One statement parameter, numbered from 1. It keeps the value last set, so that a statement
// prepared again (after a failed execution or a rebuilt connection) gets the same values. Texts
// are handed to the engine without a copy: they live in a reference-counted block of which the
// engine holds a reference until it lets go of the binding.
class TXKRSQLite3Param : public TXKRParam {
  VT_CLASS(TXKRSQLite3Param, TXKRParam)
 public:
  TXKRSQLite3Param(TXKRSQLite3Query* query, int32_t paramIndex) : FParamIndex(paramIndex), FQuery(query) {}
  ~TXKRSQLite3Param() override;

  void SetAsString(const String& value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsInt64(int64_t value) override;
  void SetAsFloat(double value) override;
  void SetAsDateTime(TDateTime value) override { SetAsFloat(value); }
  // An empty byte string binds NULL.
  void SetAsBlob(const RawByteString& value) override;
  // The value × 10,000 as a 64-bit count.
  void SetAsCurrency(Currency value) override;
  // The engine's name without its leading colon (":tbl" is "tbl"; "?" parameters have none). Read
  // when the query creates its parameters and kept, so that it outlives the statement (a failed
  // execution finalises it).
  String ParamName() override;
  // ASCII case-insensitive, as the base: the base ParamNameKey keys it (":" is already off the name;
  // "@" and "$" names keep their first character and are keyed with it).
  bool SameParamName(const String& aName) override;
  void SetNull() override;
  void SetType(TXKRFieldType) override {}

  int32_t ParamIndex() const { return FParamIndex; }

 private:
  friend class TXKRSQLite3Query;
  enum TKind : uint8_t { pkNone, pkNull, pkInteger, pkInt64, pkFloat, pkText, pkBlob };
  struct TSharedText;
  // Binds the kept value on the current statement; the engine's result.
  int BindKept();
  void StartValue(TKind kind);
  void Assign();
  void ReleaseText();

  int32_t FParamIndex;
  String FParamName;
  bool FParamNameRead = false;
  TXKRSQLite3Query* FQuery;
  TKind FKind = pkNone;
  int64_t FInt = 0;
  double FFloat = 0;
  TSharedText* FText = nullptr;
  RawByteString FBlob;
};

// Unit start-up: registers "SQLite3"; shut-down: unregisters it.
void InitXKRSQLite3();
void FiniXKRSQLite3();

}  // namespace vt
