// XKR: the components through which windows and services reach a database, and the process-wide
// services they share.
//
// - `TXKRConnexion` names a middleware, carries the connection parameters (name=value lines),
//   takes pooled driver connections from a connection family and gives each calling thread its own
//   driver connection for as long as the thread uses it; it runs transactions, savepoints and the
//   driver's schema calls, and after a lost connection rebuilds the thread's connection and repeats
//   the call once.
// - `TXKRQuery` runs one SQL text on a connexion: locked by one thread at a time (re-entrant, with
//   a time-out), it holds that thread's driver connection while locked, borrows a driver query
//   from the connexion's pool, opens row sets or executes statements, moves through rows with an
//   optional row cap and reaches parameters and fields by name or index.
//   Calling protocol: Lock, set SQL and parameters, Open and read rows (Step), Close, UnLock; or
//   Lock, ExecSQL, UnLock.
// - The SQL trace (a switch file "<executable>.xkrtrace" turns it on for two days after its last
//   change; one CSV line per query start and finish), the timing hook, the deciphering of
//   enciphered parameter values ("!!", "!64}@", "!}@" prefixes) and two debug settings.
//
// Configuration (read once at start-up):
// - settings "Debug"/"XKRLockTimeout" (ms, default 10000) and "Debug"/"XKRLogParamValues"
//   (parameter values in error-log lines and trace lines; off by default; a parameter whose name
//   contains PASSWORD is always shown as "######");
// - the 64-byte key of enciphered parameter values, as base64 text: setting "XKR"/"ParamKey", else
//   the file named by setting "XKR"/"ParamKeyFile" (default: "XKRParamKey" in the Orvandel data
//   folder), which must be a private file of the user (mode 0600 or stricter). Without a usable key
//   enciphered values decipher to an empty text and one "ERR" line says why.
//
// Threads: any thread may use a connexion; a query is used by one thread at a time (its lock).
// Lock order: a query's lock, then its connexion's Open/Close lock, then its connexion's lock,
// never the reverse; the connexion never holds its lock while the pool waits for or opens a
// connection. A connexion is seen open only once it is whole; a Close while other threads work
// on their connections gives each back when its thread releases it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "Libraries/Strings.h"
#include "XKR/StdXKR.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Exceptions.h"

namespace vt {

class TXKRConnexion;
class TXKRQuery;

// The components' own exceptions, distinct from the driver interface's StdXKR::EXKRException.
namespace XKR {
VT_EXCEPTION(EXKRException, Exception);
VT_EXCEPTION(EXKRRemoteException, Exception);
}  // namespace XKR

// ---- Process-wide hooks of the components

// Called by every Rollback, from the last entry to the first, with the connexion.
using TXKRRollbackCallback = std::function<void(TXKRConnexion* connexion)>;
void AddRollbackCallback(TXKRRollbackCallback callback);
// Called after every successful RecreateBrokenConnexion (the query cache empties itself).
using TConnexionRecreatedHook = void (*)();
void SetConnexionRecreatedHook(TConnexionRecreatedHook hook);

// ---- The connection component

class TXKRConnexion : public TComponent {
  VT_CLASS(TXKRConnexion, TComponent)
 public:
  explicit TXKRConnexion(TComponent* owner);
  // A connexion without owner made by an alias; its destructor unregisters it from the alias list.
  static TXKRConnexion* CreateForAlias();
  // Rolls back this thread's open transaction, unregisters from the alias list when spawned by
  // one, closes. Never raises: failures are logged.
  ~TXKRConnexion() override;

  // Write-only Connected and Opened: while loading only remembered (applied by Loaded), else
  // Open or Close when the value differs.
  void SetConnected(bool value) { SetOpened(value); }
  bool Opened() const { return FOpened.load(); }
  void SetOpened(bool value);
  void Loaded() override;

  const String& Middleware() const { return FMiddleware; }
  // A different name closes the connexion first.
  void SetMiddleware(const String& value);
  // The lines; a change made through them closes the connexion and is processed (MIDDLEWARE,
  // READ_ONLY, ASYNCQUERIES, PASSWORD).
  TXStringList* Params() const { return FParams; }
  // Close, then copies the lines.
  void SetParams(TStrings* value);
  int32_t MaxConcurrent() const { return FMaxConcurrent; }
  void SetMaxConcurrent(int32_t value) { FMaxConcurrent = value; }
  uint32_t MaxWaitingTime() const { return FMaxWaitingTime; }
  void SetMaxWaitingTime(uint32_t value) { FMaxWaitingTime = value; }
  TNotifyEvent OnConnectionRecreated;

  bool ReadOnly() const { return FReadOnly; }
  bool DebugSynchMode() const { return FDebugSynchMode; }
  void SetDebugSynchMode(bool value) { FDebugSynchMode = value; }
  // The automatic transactions drivers started for statements run outside a transaction. Each
  // driver Open and ExecSQL counts into a variable of its own call, added here when it returns, so
  // that threads running statements at once lose no count.
  uint32_t AutoTxCount() const { return FAutoTxCount.load(); }
  void SetAutoTxCount(uint32_t value) { FAutoTxCount = value; }
  void AddAutoTxCount(uint32_t value) { FAutoTxCount += value; }
  int32_t ExecSQLCount() const { return FExecSQLCount.load(); }
  bool ParamsChangedFlag() const { return FParamsChanged; }
  TDateTime LastActionTime() const { return FLastActionTime.load(); }
  void SetLastActionTime();
  TCustomXKRConnectionFamily* ConnexionFamily() const { return FConnexionFamily; }

  virtual String QueryLogDatabaseName() { return String(); }

  void Open();
  // Refuses (base exception naming the query and its SQL) while an attached query is locked,
  // leaving the connexion open; otherwise closes attached queries, rolls back every thread's
  // transaction, gives the connections threads still hold back to the pool and leaves the family.
  void Close();

  // Attached queries (the query component calls these).
  void RegisterQuery(TXKRQuery* query);
  void UnregisterQuery(TXKRQuery* query);

  // Connections per thread (see the .cpp for the use counts).
  TCustomXKRConnection* Acquire();
  TCustomXKRConnection* AcquireCurrent();
  void Release(TCustomXKRConnection* cx);
  TCustomXKRQuery* AllocateQuery();
  void ReleaseQuery(TCustomXKRQuery* query);

  void StartTransaction(TXKRTransactionMode mode = tmNormal);
  void Commit();
  void Rollback();
  String SavePoint();
  bool InTransaction();
  void RollbackAllThreads();

  TDBEngine DBEngine();
  String DBLocationString();
  RawByteString Encrypt(const RawByteString& data, bool encrypt);
  TGUID QueryLogCheckpoint(const String& requester);
  String FieldDefs(const String& tableName);
  String IndexDefs(const String& tableName);
  String ForeignKeyDefs(const String& tableName);
  String ReferencedByTables(const String& tableName);
  String PrimaryKeyDef(const String& tableName);
  String CheckConstraintsDefs(const String& tableName);
  String TriggersDefs(const String& tableName);
  String TableNames(bool sys);
  String SequenceNames(bool sys);
  String SequenceProps(const String& sequenceName);
  // A new list owned by the caller.
  TInt64List* SequenceGenerate(const String& sequenceName, int32_t nb);
  void SequenceSet(const String& sequenceName, int64_t newValue);

  void RecreateBrokenConnexion();

  // For the query component.
  void IncExecSQLCount() { ++FExecSQLCount; }
  // EXKRException "Connexion isn't open." when closed.
  void CheckOpened();

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void ParamsChanged(TObject* sender);
  void InstallParamsHook();
  // Gives back (to the pool) the connections of FUsedCx that no operation uses right now; the
  // others are marked not poolable and go back when their thread releases them. Under FCritical.
  void ReturnHeldConnections();
  template <class F>
  auto WithConnection(F&& f);
  template <class F>
  auto WithRetry(const String& label, F&& f);
  void EndTransaction(bool commit);
  bool HoldsTransactionUse(TCustomXKRConnection* cx) const;
  void DropTransactionUse(TCustomXKRConnection* cx);

  String FMiddleware;
  bool FReadOnly = false;
  TXStringList* FParams;
  bool FParamsChanged = false;
  bool FStreamedOpened = false;
  std::vector<TXKRQuery*> FQueries;
  std::recursive_mutex FCritical;
  // Serialises Open and Close (taken before FCritical, never while holding it). Open holds it
  // while the pool opens the first connection, FCritical only to publish the opened state.
  std::recursive_mutex FOpenClose;
  std::vector<TCustomXKRConnection*> FUsedCx;
  // The connections of FUsedCx that carry the extra use of an open StartTransaction.
  std::vector<TCustomXKRConnection*> FTransactionCx;
  std::atomic<bool> FOpened{false};
  int32_t FMaxConcurrent = -1;
  uint32_t FMaxWaitingTime = 5000;
  std::atomic<TDateTime> FLastActionTime{0};
  TCustomXKRConnectionFamily* FConnexionFamily = nullptr;
  bool FSpawnedByAlias = false;
  std::atomic<int32_t> FExecSQLCount{0};
  bool FDebugSynchMode = true;
  std::atomic<uint32_t> FAutoTxCount{0};
  // The database location of this opening, read once (DBLocationString); new pool connections
  // must report the same. Empty again at every Close and rebuild.
  String FDBLocation;
};

// ---- The query component

enum TXKRHasActiveRecord : uint8_t { harNo, harYes, harUnknown };
enum TXKRQueryAsynchMode : uint8_t { qamDefault, qamSynchronous, qamAsynchronous };

// One value of SetParams / ExecSQL(sql, values), by the kind the platform gives it.
struct TXKRParamValue {
  enum TKind : uint8_t {
    vkInteger, vkBoolean, vkAnsiChar, vkWideChar, vkFloat, vkAnsiString, vkPAnsiChar, vkString,
    vkCurrency, vkInt64, vkPWideChar, vkObject, vkPointer
  };
  TXKRParamValue(int32_t v) : Kind(vkInteger), I(v) {}
  TXKRParamValue(bool v) : Kind(vkBoolean), I(v ? 1 : 0) {}
  TXKRParamValue(char v) : Kind(vkAnsiChar), I(static_cast<uint8_t>(v)) {}
  TXKRParamValue(char16_t v) : Kind(vkWideChar), I(v) {}
  TXKRParamValue(double v) : Kind(vkFloat), D(v) {}
  TXKRParamValue(const RawByteString& v) : Kind(vkAnsiString), A(v) {}
  TXKRParamValue(const char* v) : Kind(vkPAnsiChar), A(v ? v : "") {}
  TXKRParamValue(const String& v) : Kind(vkString), S(v) {}
  TXKRParamValue(Currency v) : Kind(vkCurrency), I(v.Value) {}
  TXKRParamValue(int64_t v) : Kind(vkInt64), I(v) {}
  TXKRParamValue(const char16_t* v) : Kind(vkPWideChar), P(v) {}
  TXKRParamValue(TObject* v) : Kind(vkObject), P(v) {}
  TXKRParamValue(const void* v) : Kind(vkPointer), P(v) {}
  TKind Kind;
  int64_t I = 0;
  double D = 0;
  RawByteString A;
  String S;
  const void* P = nullptr;
};
using TXKRParamValues = std::vector<TXKRParamValue>;

class TXKRQuery : public TComponent {
  VT_CLASS(TXKRQuery, TComponent)
 public:
  explicit TXKRQuery(TComponent* owner);
  // A locked query is logged (the refusal is Free's) and cleaned up as far as this thread can;
  // never raises.
  ~TXKRQuery() override;
  // Frees the query; refused with the query error "unbalanced Lock" (and the query stays alive)
  // while it is locked.
  void Free();

  // The connexion, else the one of the alias; EXKRException "Connexion is not assigned" when none.
  TXKRConnexion* GetConnexion();
  TXKRConnexion* Connexion() { return GetConnexion(); }
  // The attached connexion as it stands (no alias lookup, no error).
  TXKRConnexion* AttachedConnexion() const { return FConnexion; }
  void SetConnexion(TXKRConnexion* value);
  const String& Alias() const { return FAlias; }
  void SetAlias(const String& value);
  TXStringList* SQL() const { return FSQL; }
  void SetSQL(TStrings* value);
  String SQLText() const;
  void SetSQLText(const String& value);
  int32_t MaxBlobSize() const { return FMaxBlobSize; }
  void SetMaxBlobSize(int32_t value) { FMaxBlobSize = value; }
  int32_t MaxRowCount() const { return FMaxRowCount; }
  void SetMaxRowCount(int32_t value) { FMaxRowCount = value; }
  TXKRQueryAsynchMode DebugSynchMode() const { return FDebugSynchMode; }
  void SetDebugSynchMode(TXKRQueryAsynchMode value);
  TXKRHasActiveRecord HasActiveRecord() const { return FHasActiveRecord; }
  void SetHasActiveRecord(TXKRHasActiveRecord value) { FHasActiveRecord = value; }
  int32_t RowNum() const { return FRowNum; }
  TCustomXKRQuery* CustomQuery() const { return FQuery; }
  bool BypassQueryLog() const { return FBypassQueryLog; }
  void SetBypassQueryLog(bool value) { FBypassQueryLog = value; }

  // Locking. A time-out of 0 is the configured default ("Debug"/"XKRLockTimeout").
  void Lock(uint32_t timeoutMSec = 0);
  void UnLock();
  bool Locked() const { return FLockCount.load() > 0; }
  void LockOpen(const String& sql);
  // Locks, sets the date-time parameter of the SQL already in place and opens.
  void LockOpenParam(const String& paramName, TDateTime paramValue);
  void CloseUnLock();
  void LockExecSQL(const String& sql);
  void LockExecSQL(const String& sql, const TXKRParamValues& params);

  bool Prepared();
  void UnPrepare();

  void Open();
  void ExecSQL();
  void ExecSQL(const String& sql, const TXKRParamValues& params);
  void Close();
  bool Active();
  bool EOF_();
  bool Eof() { return EOF_(); }
  void Next();
  bool Step();
  void CheckActiveRecord();

  TXKRParam* FindParam(const String& name);
  TXKRParam* ParamByName(const String& name);
  TXKRParam* ParamByIndex(int32_t index);
  int32_t ParamsCount();
  void SetParams(const TXKRParamValues& params);
  void SetStringParam(const String& name, const String& value);
  void SetDateTimeParam(const String& name, TDateTime value);

  TXKRField* FindField(const String& name);
  TXKRField* FieldByName(const String& name);
  TXKRField* FieldByIndex(int32_t index);
  int32_t FieldsCount();
  int32_t GetIntegerField(const String& name);
  int64_t GetInt64Field(const String& name);
  String GetStringField(const String& name);
  RawByteString GetBlobField(const String& name);
  TDateTime GetDateTimeField(const String& name);

  String ParamsDebugString();
  String ParamsLogString();

  // Raises the query error: "%s, %s / query name \"%s\", with SQL:\r\n%s".
  [[noreturn]] void QueryError(const String& message);

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  void StartTimings();
  void StopTimings();
  bool FTimingsStarted = false;

 private:
  friend class TXKRConnexion;
  void SQLChanged(TObject* sender);
  void ResolveAlias();
  void AttachConnexion(TXKRConnexion* connexion);
  void CheckReady();
  void CheckOpen();
  void EnsureDriverQuery();
  void ApplySQLIfChanged();
  void ApplySQL();
  void ReleaseDriverQuery();
  void OpenDriverQuery();
  void ExecDriverQuery(TXKRConnexion* c);
  void PrepareParamAccess();
  bool EffectiveSynchMode() const;
  void LogQueryError(const String& operation, const Exception& E);
  // Runs step; on a lost connection logs "Lost DB connection <alias><label><sql> errmsg = ...",
  // rebuilds the connection and runs retry once. Other errors pass (after LogQueryError when
  // operation is not empty).
  template <class F, class G>
  void RunWithRetry(const String& operation, const String& label, F&& step, G&& retry);

  String FAlias;
  TXKRConnexion* FConnexion = nullptr;
  TCustomXKRQuery* FQuery = nullptr;
  TXStringList* FSQL;
  TCustomXKRConnection* Fcx = nullptr;
  std::atomic<int32_t> FLockCount{0};
  int32_t FMaxBlobSize = 0;
  int32_t FRowNum = -1;
  int32_t FMaxRowCount = 0;
  std::recursive_mutex FCriticalSection;
  std::atomic<uint32_t> FOwnerThread{0};
  TXKRHasActiveRecord FHasActiveRecord = harNo;
  bool FSQLChanged = false;
  bool FFirstStep = false;
  TXKRQueryAsynchMode FDebugSynchMode = qamDefault;
  bool FBypassQueryLog = false;
};

// ---- SQL trace, timing hook, enciphered parameter values, debug settings

// The timing hook of the query component: start = true when a timing opens, false when it closes.
// Never raises: a trace line that cannot be written is logged once and the trace goes off.
void TraceQuery(TXKRQuery* query, bool start);
// Appends one trace line (raises the append error).
void WriteTraceLine(const String& queryName, const String& alias, const String& middleware,
                    const String& dbLocation, const String& sql, const String& paramsLog, bool start);
void CheckTraceExpiry();
// The trace state from the switch file of that executable ("<executable>.xkrtrace").
void SetupSQLTrace(const String& executableFileName);
bool SQLTraceActive();
String SQLTraceLogFileName();

String DecipherParamValue(const String& value);

// Where the start-up reads its settings: (section, key) → value, empty when absent.
using TXKRSettingReader = std::function<String(const String& section, const String& key)>;
// Reads the parameter key and the two debug settings (the start-up runs it with ReadSetting).
void ConfigureXKRSettings(const TXKRSettingReader& setting);
int32_t LockTimeoutDefault();
bool LogParamValues();

// Outlets nothing in this system switches on: the timing profile ("<executable>.ts"), a timing
// callback and the per-thread label of trace lines.
void SetTimingProfileEnabled(bool enabled);
using TTimingCallback = void (*)(void* context, TXKRQuery* query, const String& name, bool start);
void SetTimingCallback(TTimingCallback callback, void* context);
void SetTraceThreadLabel(const String& label);

void InitXKR();
void FiniXKR();

}  // namespace vt
