// StdXKR: what a middleware (a database driver registered under a name, "SQLite3", "P2PProxy")
// is. It declares the abstract driver connection `TCustomXKRConnection` and driver query
// `TCustomXKRQuery` with their default behaviour, the result fields `TXKRField` and statement
// parameters `TXKRParam` with the field stream format in which the remote-database service ships
// rows, the process-wide middleware registry, the pool of driver connections (connection families)
// and the layer's exceptions.
//
// Only the connection and query components and the remote-database service use these classes;
// windows and other subsystems go through the components.
//
// Wire constants: the ordinals of TXKRFieldType, the short codes of TDBEngine and the field stream
// format travel between peers of the remote-database driver and must never change.
//
// Threads: the registry and the pool take their own locks (order: families lock, then the families
// object, then a family). A driver connection or query is used by one thread at a time and takes
// no lock of its own; the pool and the components guarantee it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Libraries/Strings.h"
#include "Libraries/XClasses.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Types.h"

namespace vt {

class TStream;
class TInt64List;
class TCustomXKRConnection;
class TCustomXKRQuery;
class TCustomXKRConnectionFamily;
class TXKRField;
class TXKRParam;

// ---- Enumerations shared by every driver

enum TDBEngine : uint8_t { dbFireBird, dbMSAccess, dbGeneric, dbOracle, dbMSSQLServer, dbSQLite, dbPostgreSQL };
constexpr int kDBEngineCount = 7;
// The short code of each engine, in the enumeration's order ("FDB" ... "pgSQL"); on the wire.
extern const char16_t* const DBEngineShortCodes[kDBEngineCount];

enum TXKRTransactionMode : uint8_t { tmNormal, tmReadOnly };

// The ordinals are written on the remote-database wire.
enum TXKRFieldType : uint8_t {
  XKRftUnknown = 0,
  XKRftString = 1,
  XKRftInteger = 2,
  XKRftFloat = 3,
  XKRftDateTime = 4,
  XKRftBlob = 5,
  XKRftCurrency = 6,
  XKRftInt64 = 7,
};
constexpr int kXKRFieldTypeCount = 8;
// "Unknown", "String", "Integer", "Float", "DateTime", "Blob", "Currency", "Int64".
extern const char16_t* const XKRFieldTypeNames[kXKRFieldTypeCount];

// How the field stream writer encodes string values.
enum TXKRFieldFormat : uint8_t { xkrffANSI, xkrffUnicode };

// The two blob size markers. As a driver query's 64-bit MaxBlobSize they are these positive
// numbers; as the 32-bit maxBlobSize argument of TXKRField::WriteToStream they are the same bit
// patterns, negative there. A 32-bit marker widened with its sign is negative and no marker.
constexpr int64_t MaxBlobSizeAsCRC32 = 0xFEEDC12C;  // each blob as its CRC-32, 4 bytes MSB first
constexpr int64_t MaxBlobSizeAsSHA3 = 0xFEED54A3;   // each blob as its 32-byte SHA3-256 digest

// The engine whose short code equals code without regard to ASCII case; dbGeneric for an empty or
// unknown code.
TDBEngine StrToDBEngine(StringView code);

// ---- Class references

// A driver connection class as the registry keeps it: its metadata, its virtual constructor and
// its class operations. Made by XKRConnectionClassOf<T>() for a class T that declares VT_CLASS
// (and, when it has its own, the static NeedOleInit and HTMLAliasDocumentation).
struct TXKRConnectionClassInfo {
  TClass ClassInfo;
  TCustomXKRConnection* (*Create)();
  bool (*NeedOleInit)();
  String (*HTMLAliasDocumentation)();
};
using TCustomXKRConnectionClass = const TXKRConnectionClassInfo*;

// A driver query class: its metadata and its virtual constructor.
struct TXKRQueryClassInfo {
  TClass ClassInfo;
  TCustomXKRQuery* (*Create)();
};
using TCustomXKRQueryClass = const TXKRQueryClassInfo*;

template <class T>
TCustomXKRConnectionClass XKRConnectionClassOf() {
  static const TXKRConnectionClassInfo info{
      T::StaticClass(), []() -> TCustomXKRConnection* { return new T(); }, &T::NeedOleInit,
      &T::HTMLAliasDocumentation};
  return &info;
}

template <class T>
TCustomXKRQueryClass XKRQueryClassOf() {
  static const TXKRQueryClassInfo info{T::StaticClass(), []() -> TCustomXKRQuery* { return new T(); }};
  return &info;
}

struct TMiddlewareClasses {
  TCustomXKRConnectionClass ConnectionClass = nullptr;
  TCustomXKRQueryClass QueryClass = nullptr;
};

// One registry entry.
class TMiddleware : public TObject {
  VT_CLASS(TMiddleware, TObject)
 public:
  explicit TMiddleware(const TMiddlewareClasses& classes) : FClasses(classes) {}
  const TMiddlewareClasses& Classes() const { return FClasses; }

 private:
  TMiddlewareClasses FClasses;
};

// ---- The middleware registry (any thread; each call holds the registry lock throughout)

// Registers the two classes under the upper-cased name. A name already registered (in any case)
// raises Exception "Duplicate Middleware: %s" with the name as given. Each driver unit calls it once
// at start-up.
void RegisterMiddleware(StringView name, TCustomXKRConnectionClass connectionClass,
                        TCustomXKRQueryClass queryClass);
// Removes and frees the entry; an unknown name is ignored. Each driver unit calls it at shut-down.
void UnRegisterMiddleware(StringView name);
// The classes of the name; Exception "Unregistered Middleware: %s" (name as given) when unknown.
TMiddlewareClasses GetMiddlewareClasses(StringView name);

// ---- Exceptions of this unit (the components' unit declares a separate EXKRException)

namespace StdXKR {

class EXKRException : public Exception {
 public:
  using Exception::Exception;
  const char16_t* ClassName() const override { return u"EXKRException"; }
  std::shared_ptr<const Exception> Clone() const override { return std::make_shared<EXKRException>(*this); }
  [[noreturn]] void Rethrow() const override { throw *this; }

  // Never returns: raises EXKRLostConnexion "%s\r\nP2PServer=%s\r\nDBParams=%s" with msg, server
  // and dbParams (a comma text) in which the value of every item named PASSWORD (in any case) is
  // shown as "######". The remote-database driver reports its lost connections this way.
  [[noreturn]] static void CreateWithInfos(const String& msg, const String& server, const String& dbParams);
  // msg formatted with the connection's class name as its only argument.
  static EXKRException CreateForConnectionClass(StringView msg, const TCustomXKRConnection* conn);
};

VT_EXCEPTION(EXKRLostConnexion, EXKRException);

class EXKRConnexionFailed : public EXKRException {
 public:
  using EXKRException::EXKRException;
  const char16_t* ClassName() const override { return u"EXKRConnexionFailed"; }
  std::shared_ptr<const Exception> Clone() const override { return std::make_shared<EXKRConnexionFailed>(*this); }
  [[noreturn]] void Rethrow() const override { throw *this; }

  // "<class name of E>: <message of E>".
  static EXKRConnexionFailed CreateOnException(const Exception& E);
};

}  // namespace StdXKR

// The comma text of connection parameters with the value of every item named PASSWORD (in any
// case, also an empty one) replaced by "######"; every other item as given.
String MaskPasswordsInCommaText(const String& commaText);

// ---- The driver connection

// One physical connection of a driver. Created, owned and freed by its connection family; between
// acquisition and release it belongs to one thread. The operations marked abstract raise
// EAbstractError "<class>.<operation> : abstract" unless the driver supplies them.
class TCustomXKRConnection : public TObject {
  VT_CLASS(TCustomXKRConnection, TObject)
 public:
  // (3) TimeStamp := now.
  TCustomXKRConnection();
  ~TCustomXKRConnection() override = default;
  TCustomXKRConnection(const TCustomXKRConnection&) = delete;
  TCustomXKRConnection& operator=(const TCustomXKRConnection&) = delete;

  // (4) Class operation: false. This platform has no per-thread component object model, so
  // OleInit and OleUninit do nothing whatever a driver answers.
  static bool NeedOleInit() { return false; }
  // (5) Abstract: rebuilds a lost connection from the parameter comma text.
  virtual void RecreateBrokenConnexion(const String& params);
  // (6) Abstract.
  virtual bool Connected();
  // (7) Called by the connection component just before it gives the connection back. Nothing.
  virtual void BeforeRelease() {}
  // (8) Abstract.
  virtual void StartTransaction(TXKRTransactionMode mode);
  // (9) Exception "SavePoint not supported by %s" (class name).
  virtual String SavePoint();
  // (10), (11) Abstract.
  virtual void Commit();
  virtual void RollBack();
  // (12) Exception "Rollback to SavePoint not supported by %s".
  virtual void RollbackToSavePoint(const String& name);
  // (13) Exception "Release SavePoint not supported by %s".
  virtual void ReleaseSavePoint(const String& name);
  // (14) Abstract.
  virtual bool InTransaction();
  // (15) false; (16) nothing.
  virtual bool HasPendingQueries() { return false; }
  virtual void ProcessPendingQueries() {}
  // (17) Abstract: the comma text of the component's NAME=VALUE pairs, used by the next DoOpen.
  virtual void SetParams(const String& value);
  // (18) Abstract.
  virtual TDBEngine DBEngine();
  // (19) "???".
  virtual String DBLocationString();
  // (20) Enciphers (encrypt true) or deciphers data with the installation's local crypt key.
  virtual RawByteString Encrypt(const RawByteString& data, bool encrypt);
  // (21) Class operation: "Middleware non documenté.".
  static String HTMLAliasDocumentation();
  // (22) Exception "QueryLog checkpointing not supported for %s".
  virtual TGUID QueryLogCheckpoint(const String& requester);
  // Schema operations: lists as the comma text of a string list; "???" when the driver does not
  // provide them; sys includes system objects.
  // (23) Abstract.
  virtual String TableNames(bool sys);
  // (24) Empty text.
  virtual String ViewNames(bool sys);
  // (25), (26) Abstract.
  virtual String IndexDefs(const String& tableName);
  virtual String FieldDefs(const String& tableName);
  // (27) to (33) "???".
  virtual String ForeignKeyDefs(const String& tableName);
  virtual String ReferencedByTables(const String& tableName);
  virtual String PrimaryKeyDef(const String& tableName);
  virtual String CheckConstraintsDefs(const String& tableName);
  virtual String TriggersDefs(const String& tableName);
  virtual String SequenceNames(bool sys);
  virtual String SequenceProps(const String& sequenceName);
  // (34) No list (null); a driver's list belongs to the caller.
  virtual TInt64List* SequenceGenerate(const String& sequenceName, int32_t nb);
  // (35) Fails the assertion "SequenceSet unsupported".
  virtual void SequenceSet(const String& sequenceName, int64_t newValue);

  // ConnectionID := the next value of the process-wide counter (the first connection ever opened
  // gets 1), then DoOpen. When DoOpen raises, ConnectionID is 0 again (the number is not reused).
  void Open();
  // ConnectionID := 0, then DoClose.
  void Close();
  // Around every hand-out by the pool; nothing on this platform (see NeedOleInit).
  void OleInit() {}
  void OleUninit() {}
  // Once set, the pool frees the connection at release instead of keeping it. Never cleared.
  void MarkNotPoolable() { FNotPoolable = true; }
  // TimeStamp := now, UsedCount + 1.
  void IncUse();
  void DecUse() { --FUsedCount; }

  int32_t ConnectionID() const { return FConnectionID; }
  bool NotPoolable() const { return FNotPoolable; }
  int32_t UsedCount() const { return FUsedCount; }
  // Local time of creation, then of the last IncUse.
  TDateTime TimeStamp() const { return FTimeStamp; }
  // The same moment on the pool's steady clock (IdleTickCount); the pool judges idle age by it,
  // so that a change of the wall clock or of daylight time neither closes nor keeps connections.
  uint64_t TickStamp() const { return FTickStamp; }
  uint32_t ThreadID() const { return FThreadID; }
  void SetThreadID(uint32_t value) { FThreadID = value; }
  TCustomXKRConnectionFamily* Family() const { return FFamily; }
  void SetFamily(TCustomXKRConnectionFamily* value) { FFamily = value; }
  int32_t SavePointCount() const { return FSavePointCount; }

 protected:
  // (1) Abstract: opens the physical connection with the parameters last given to SetParams.
  virtual void DoOpen();
  // (2) Abstract: closes the physical connection; harmless on a closed one.
  virtual void DoClose();

  // For drivers: "XKRSP_1", "XKRSP_2" and so on; the count is never reset while the object lives.
  String NewSavePointName();
  // For drivers whose reconnection failed: NotPoolable := true and one "MSG" line
  // "%s.RecreateBrokenConnexion %s, %s: %s" (class name, step, E's class name, E's message).
  void LogRecreateBrokenConnexionError(const String& step, const Exception& E);

 private:
  uint32_t FThreadID = 0;
  TCustomXKRConnectionFamily* FFamily = nullptr;
  int32_t FUsedCount = 0;
  TDateTime FTimeStamp = 0;
  int32_t FSavePointCount = 0;
  int32_t FConnectionID = 0;
  bool FNotPoolable = false;
  uint64_t FTickStamp = 0;
};

// The id by which the pool knows the calling thread (never 0).
uint32_t XKRCurrentThreadID();

// The steady millisecond clock of connection stamps and of the pool's idle sweep. Tests install
// their own (nullptr restores GetTickCount64); install it before other threads use the pool.
using TXKRTickFunction = uint64_t (*)();
void SetIdleTickFunction(TXKRTickFunction function);
uint64_t IdleTickCount();

// ---- The driver query

using TXKRCheckActiveRecord = std::function<void()>;

// One driver statement with its result fields and parameters, both owned. Fields are looked up by
// name through a sorted, case-insensitive index built on the first FindField of a row set;
// parameter objects are made lazily (PopulateParams). Abstract operations raise EAbstractError.
class TCustomXKRQuery : public TObject {
  VT_CLASS(TCustomXKRQuery, TObject)
 public:
  // (6) Creates the field list and an empty parameter list.
  TCustomXKRQuery();
  // ClearParams, ClearFields.
  ~TCustomXKRQuery() override;
  TCustomXKRQuery(const TCustomXKRQuery&) = delete;
  TCustomXKRQuery& operator=(const TCustomXKRQuery&) = delete;

  // (1), (2) Abstract.
  virtual void SetConnexion(TCustomXKRConnection* connexion);
  virtual TCustomXKRConnection* GetConnexion();
  // (3) Nothing; called first by FindField, FieldByIndex and FieldCount (a driver that receives
  // rows asynchronously waits here).
  virtual void CheckFieldsReady() {}
  // (4) Nothing; a driver creates its parameter objects here (AddParam).
  virtual void PopulateParams() {}
  // (5) One item per field in order: its FieldName, carrying the field. Drivers may add more names.
  virtual void BuildFieldNamesIndex(TXStringList* index);
  // (7) Abstract: runs the statement as a row set on its first row; adds 1 to autoTxCount when it
  // had to start a transaction of its own.
  virtual void Open(uint32_t& autoTxCount);
  // (8), (9) Abstract.
  virtual void Close();
  virtual void Next();
  // (10) Abstract: true when no current row is left (spelt Eof: the C library owns EOF as a macro).
  virtual bool Eof();
  // (11) Abstract: runs the statement without a row set; adds 1 to autoTxCount when it runs outside
  // a transaction.
  virtual void ExecSQL(uint32_t& autoTxCount);
  // (12) to (15) Abstract.
  virtual bool Active();
  virtual void Prepare();
  virtual void UnPrepare();
  virtual bool Prepared();
  // (16) Abstract: the SQL as the comma text of its lines.
  virtual void SetSQL(const String& commaTextValue);
  // (17) Nothing: a driver forgets, without releasing them, the engine resources that died with a
  // lost connection. (18) Nothing: a driver may re-apply its SQL after the connection was rebuilt.
  virtual void NotifyConnexionLost() {}
  virtual void ResetSQLAfterLostConn(const String& sql) { (void)sql; }
  // (19) CheckFieldsReady, then the field of that name (case-insensitive), or null.
  virtual TXKRField* FindField(const String& aFieldName);
  // (20) CheckFieldsReady, then the field at the 0-based index (EListError when out of range).
  virtual TXKRField* FieldByIndex(int32_t index);
  // (21) CheckFieldsReady, then the number of fields.
  virtual int32_t FieldCount();
  // (22) EnsureParams, then the number of parameters.
  virtual int32_t ParamCount();

  // Frees every parameter and the list itself (absent until EnsureParams or AddParam).
  void ClearParams();
  // When the parameter list is absent: an empty one and PopulateParams. When PopulateParams raises,
  // an empty list is dropped again (the next access retries), a partly filled one is kept; the error
  // propagates.
  void EnsureParams();
  // EnsureParams, then the first parameter whose SameParamName(ParamName) is true, or null. Past a
  // few parameters the names are looked up in an index keyed by ParamNameKey, extended as
  // parameters are added, so that n parameters set by name cost n lookups, not n^2 comparisons.
  TXKRParam* FindParam(const String& ParamName);
  // EnsureParams, then the parameter at the 0-based index (EListError when out of range).
  TXKRParam* ParamByIndex(int32_t index);

  const String& Name() const { return FName; }
  void SetName(const String& value) { FName = value; }
  TCustomXKRConnection* Connexion() { return GetConnexion(); }
  // Copied into each field as it is added; called by every field accessor before it reads.
  const TXKRCheckActiveRecord& CheckActiveRecord() const { return FCheckActiveRecord; }
  void SetCheckActiveRecord(TXKRCheckActiveRecord value) { FCheckActiveRecord = std::move(value); }
  bool BypassQueryLog() const { return FBypassQueryLog; }
  void SetBypassQueryLog(bool value) { FBypassQueryLog = value; }
  // 0: no limit; positive: at most that many bytes per blob; or one of the blob size markers.
  int64_t MaxBlobSize() const { return FMaxBlobSize; }
  void SetMaxBlobSize(int64_t value) { FMaxBlobSize = value; }
  uint32_t MaxRowCount() const { return FMaxRowCount; }
  void SetMaxRowCount(uint32_t value) { FMaxRowCount = value; }
  bool DebugSynchMode() const { return FDebugSynchMode; }
  void SetDebugSynchMode(bool value) { FDebugSynchMode = value; }

 protected:
  // For drivers. AddField takes the field over, sets its owner to this query and its check
  // callback to CheckActiveRecord.
  void AddField(TXKRField* field);
  // Frees every field and the field-name index (rebuilt by the next FindField).
  void ClearFields();
  // Takes the parameter over; creates the parameter list when absent.
  void AddParam(TXKRParam* param);
  // An empty parameter list when absent, so that PopulateParams is not called (no parameters).
  void InitEmptyParams();

  String FName;
  std::vector<std::unique_ptr<TXKRField>> FFields;
  // Absent (null) after ClearParams until EnsureParams, AddParam or InitEmptyParams.
  std::unique_ptr<std::vector<std::unique_ptr<TXKRParam>>> FParams;
  // FindParam's index: the first parameter of each ParamNameKey among the first FParamsIndexed
  // parameters of FParams (the list only grows until ClearParams, which empties the index).
  std::unordered_map<String, TXKRParam*> FParamIndex;
  size_t FParamsIndexed = 0;
  int64_t FMaxBlobSize = 0;
  uint32_t FMaxRowCount = 0;
  bool FDebugSynchMode = false;
  std::unique_ptr<TXStringList> FFieldNamesIndex;
  TXKRCheckActiveRecord FCheckActiveRecord;
  bool FBypassQueryLog = false;
};

// ---- Field values

// The value of one column in the current row of its query, which owns it. A typed accessor that a
// driver does not supply refuses: Exception "Cannot access <class> as <type word>".
class TXKRField : public TObject {
  VT_CLASS(TXKRField, TObject)
 public:
  // (1) Nothing.
  TXKRField() = default;
  ~TXKRField() override = default;
  TXKRField(const TXKRField&) = delete;
  TXKRField& operator=(const TXKRField&) = delete;

  // (2) Exception "Unavailable"; drivers that rebuild rows from the field stream override it.
  virtual void ReadFromStream(TStream* aStream);
  // (3) to (5) Abstract.
  virtual TXKRFieldType DataType();
  virtual String FieldName();
  virtual bool IsNull();
  // (6) Refuses "String". (7) result := the value of (6); drivers override (6) only.
  virtual String AsString();
  virtual void AsString(String& result);
  // (8) to (11) Refuse "Integer", "Float", "DateTime", "Blob". AsBlobData is the driver's raw
  // bytes; AsBlob below honours the query's blob size markers.
  virtual int32_t AsInteger();
  virtual double AsFloat();
  virtual TDateTime AsDateTime();
  virtual RawByteString AsBlobData();
  // (12) Base64 of AsBlob with CR LF after every 76 characters.
  virtual String AsBase64Blob();
  // (13) CRC-32 of AsBlobData.
  virtual uint32_t AsBlobCRC32();
  // (14) The 32-byte SHA3-256 digest of AsBlobData.
  virtual RawByteString AsBlobSHA3();
  // (15) AsDateTime truncated toward zero; (16) its fractional part.
  virtual TDateTime AsDate();
  virtual TDateTime AsTime();
  // (17) Whole seconds from 1970-01-01 00:00 to AsDateTime taken as UTC, negative before it. The
  // value is first rounded to the millisecond, then the seconds are truncated toward zero.
  virtual int64_t AsUnixTime();
  // (18), (19) Refuse "Currency", "Int64".
  virtual Currency AsCurrency();
  virtual int64_t AsInt64();
  // The bytes of AsBlobData where the driver keeps them, valid until the query moves or closes:
  // false (the default) for a driver that keeps none, whose callers then take AsBlobData. Lets
  // WriteToStream pass a large blob on without a copy of its own.
  virtual bool AsBlobView(std::string_view& bytes);
  // The text of AsString as the UTF-8 bytes the driver keeps, up to the first NUL (as AsString
  // reads it), valid until the query moves or closes or another accessor is called: false (the
  // default) when the driver keeps none or the value is not such a text; callers then take
  // AsString. Lets a caller that has met the same text before find it again without converting it.
  virtual bool AsTextView(std::string_view& utf8);

  // The 4 bytes of AsBlobCRC32 (most significant first) when the owner's MaxBlobSize is the CRC-32
  // marker, AsBlobSHA3 when it is the SHA3 marker, otherwise AsBlobData.
  RawByteString AsBlob();
  // Appends the current value in the field stream format (see the unit's .cpp): a null value is
  // the byte 01; otherwise the value by DataType. maxBlobSize: the two markers (as 32-bit
  // patterns) ship digests, any other negative value empty blobs, 0 whole blobs, a positive value
  // at most that many bytes. An unknown DataType fails an assertion and writes nothing.
  void WriteToStream(TStream* aStream, TXKRFieldFormat format, int32_t maxBlobSize);
  // Appends a string in the tagged form: tag 00 empty, 02 one UTF-16 unit, 03/04 up to 254 units
  // (1-byte length; 7-bit bytes or UTF-16LE), 05/06 longer (4-byte length); 01 is the null tag.
  static void WriteUnicodeToStream(TStream* aStream, const String& data);
  // Reads one tagged string; isNull is true only for the null tag. An unknown tag fails an
  // assertion; a length beyond the bytes left in the stream raises EReadError before anything is
  // read or allocated.
  static void ReadUnicodeFromStream(TStream* aStream, String& data, bool& isNull);

  TCustomXKRQuery* Owner() const { return FOwner; }

 protected:
  // Raises Exception "Cannot access <class> as <typeWord>".
  [[noreturn]] void Refuse(const char16_t* typeWord) const;
  // Calls the check callback when set; drivers call it before reading a value.
  void DoCheckActiveRecord() const {
    if (FCheckActiveRecord) FCheckActiveRecord();
  }

  TCustomXKRQuery* FOwner = nullptr;
  TXKRCheckActiveRecord FCheckActiveRecord;

 private:
  friend class TCustomXKRQuery;
};

// Reads a 4-byte little-endian length and checks that count × unitSize bytes remain in the stream
// (EReadError "<caller> : length %d exceeds the %d bytes left" otherwise, also for a negative
// length). For the drivers that read strings and blobs of the field stream.
int32_t ReadCheckedStreamLength(TStream* aStream, int64_t unitSize, const char16_t* caller);

// ---- Parameter values

// A statement parameter, owned by its query. The setters with a body map onto the abstract ones.
// The write-only properties (AsString, AsDateTime, ...) are written by calling them with the value.
class TXKRParam : public TObject {
  VT_CLASS(TXKRParam, TObject)
 public:
  // (10) Nothing.
  TXKRParam() = default;
  ~TXKRParam() override = default;
  TXKRParam(const TXKRParam&) = delete;
  TXKRParam& operator=(const TXKRParam&) = delete;

  // (1) to (6) Abstract.
  virtual void SetAsString(const String& value);
  virtual void SetAsInteger(int32_t value);
  virtual void SetAsInt64(int64_t value);
  virtual void SetAsFloat(double value);
  virtual void SetAsDateTime(TDateTime value);
  virtual void SetAsBlob(const RawByteString& value);
  // (7) The whole days of the value through SetAsDateTime.
  virtual void SetAsDate(TDateTime value);
  // (8) The time of day (milliseconds since midnight / 86,400,000) through SetAsDateTime.
  virtual void SetAsTime(TDateTime value);
  // (9) Abstract.
  virtual void SetAsCurrency(Currency value);
  // (11) Abstract.
  virtual String ParamName();
  // (12) aName equals ParamName without regard to ASCII case.
  virtual bool SameParamName(const String& aName);
  // The form of a name under which the query's FindParam indexes its parameters: SameParamName(a)
  // is true exactly when ParamNameKey(a) equals ParamNameKey(ParamName()). A driver whose
  // SameParamName compares otherwise overrides this with it. Here: ASCII letters in upper case.
  virtual String ParamNameKey(const String& aName);
  // (13) Abstract.
  virtual void SetNull();
  // (14) The text "GetStrDebugValue not suppported by <class>" (returned, not raised).
  virtual String GetStrDebugValue();
  // (15) Abstract.
  virtual void SetType(TXKRFieldType value);

  // Copies a field's value: null → SetNull; otherwise by its DataType (a 0.0 date-time stays 0.0).
  // XKRftUnknown fails the assertion "Type unknown in SetAsField", a value outside the enumeration
  // "Unsupported type in SetAsField".
  void SetAsField(TXKRField* field);
  void Clear() { SetNull(); }

  // Write-only properties.
  void AsString(const String& value) { SetAsString(value); }
  void AsInteger(int32_t value) { SetAsInteger(value); }
  void AsInt64(int64_t value) { SetAsInt64(value); }
  void AsFloat(double value) { SetAsFloat(value); }
  // 0.0 exactly makes the parameter null.
  void AsDateTime(TDateTime value);
  void AsBlob(const RawByteString& value) { SetAsBlob(value); }
  void AsDate(TDateTime value) { SetAsDate(value); }
  void AsTime(TDateTime value) { SetAsTime(value); }
  void AsCurrency(Currency value) { SetAsCurrency(value); }
  void AsField(TXKRField* field) { SetAsField(field); }
  // SetAsInt64 of the identifier's ID.
  void AsID64(const TID64& value) { SetAsInt64(value.ID); }
};

// ---- The connection pool

class TCustomXKRConnectionFamilies;
class TTimer97;

// The pool of driver connections of one middleware and one exact parameter set: it creates them
// through the middleware's connection class, hands one to a thread (Acquire), takes it back
// (Release), keeps up to 10 spare driver queries and closes connections unused for 15 minutes.
// Any thread; its own lock guards its lists and ConnectionCount (never held while a connection
// opens or while Acquire waits). Freed by the families object's sweep once no user is registered.
class TCustomXKRConnectionFamily : public TLockableObject {
  VT_CLASS(TCustomXKRConnectionFamily, TLockableObject)
 public:
  TCustomXKRConnectionFamily(TCustomXKRConnectionFamilies* owner, const String& middleware,
                             const TMiddlewareClasses& classes, const String& connectionParams,
                             int32_t maxConnections);
  // Leaves the owner's list and closes the available connections. A registered user or a
  // connection still held is a consistency fault, logged as an "ERR" line (never raised here).
  ~TCustomXKRConnectionFamily() override;

  // Under the family lock. When the last user goes, CloseAll runs (and may raise). A family
  // without users is freed by the next sweep, so a new user registers before it leaves the
  // families lock in which GetOrCreate found the family.
  void RegisterUser(TObject* aUser);
  void UnRegisterUser(TObject* aUser);
  bool Used();

  // A connection for the calling thread: the one released last, else a new one while
  // ConnectionCount is below MaxConnections (0 or less: no limit), else waits (polling every
  // 100 ms) up to 3,000 ms for one. A pooled connection found not connected (or whose Connected
  // raises) is freed and replaced; an error while freeing it is logged as "MSG" "Release not
  // Connected in Acquire, %s: %s". The pool frees a connection by closing it first, so that a
  // driver's error there is caught and logged rather than escaping a destructor.
  // A new connection that fails to open, or whose DBLocationString differs from a non-empty
  // enforceDBLocation, raises EXKRConnexionFailed; the count is restored. No connection in time:
  // EXKRException "Maximum connection limit reached".
  TCustomXKRConnection* Acquire(const String& enforceDBLocation = String());
  // Brackets a client's Acquire that may outlive its registration (a Close on another thread):
  // while one is pending, or while a connection of the family is out, the sweep keeps the family.
  void BeginPendingAcquire() { ++FPendingAcquires; }
  void EndPendingAcquire() { --FPendingAcquires; }
  // Gives the calling thread's connection back and clears cx, also when it raises:
  // - held by another thread or made by another family: EXKRException "%s Release from incorrect
  //   thread" / "%s Release into wrong family"; the connection is left as it was;
  // - still used (nested) or inside a transaction: EXKRException "%s Release with UsedCount<>0" /
  //   "%s Release while in transaction", after the connection was rolled back, closed and freed
  //   and ConnectionCount decremented;
  // - marked not poolable: freed (a "MSG" line says so) and counted down;
  // - otherwise appended to the available connections.
  void Release(TCustomXKRConnection*& cx);

  // The last spare query, else a new query of QueryClass. The caller owns it until it gives it back.
  TCustomXKRQuery* AllocateQueryFromPool();
  // Keeps the query (as it is) while fewer than 10 are kept; frees it otherwise.
  void ReleaseQueryToPool(TCustomXKRQuery* aQuery);
  // Frees the spare queries and closes and frees every available connection (held ones are not
  // touched); close errors are collected and raised afterwards as EXKRException
  // "DB connection close exception(s):\r\n%s".
  void CloseAll();
  // Closes available connections idle for more than 15 minutes (on IdleTickCount), never the one
  // at position 0 (released longest ago). Does nothing when the family lock is busy; errors are
  // logged ("MSG" lines "CloseLongInactiveConnexions.Close, %s: %s" and ".Free") and the sweep
  // goes on.
  void CloseLongInactiveConnexions();

  TCustomXKRConnectionFamilies* Owner() const { return FOwner; }
  const String& Middleware() const { return FMiddleware; }
  TCustomXKRConnectionClass ConnectionClass() const { return FClasses.ConnectionClass; }
  TCustomXKRQueryClass QueryClass() const { return FClasses.QueryClass; }
  const String& ConnectionParams() const { return FConnectionParams; }
  int32_t MaxConnections() const { return FMaxConnections.load(); }
  void SetMaxConnections(int32_t value) { FMaxConnections.store(value); }
  int32_t ConnectionCount();
  // The number of available (pooled, idle) connections and of spare queries.
  int32_t AvailableCount();
  int32_t PooledQueryCount();

 private:
  friend class TCustomXKRConnectionFamilies;
  // A new connection when the limit allows it (counted), opened and checked; null at the limit.
  TCustomXKRConnection* NewConnection(const String& enforceDBLocation);
  // Rolls back, closes and frees a connection that cannot go back to the pool, and counts it down.
  void Discard(TCustomXKRConnection* cx);
  // For the sweep of a family without users: no acquisition pending and every connection back
  // in the pool. False when the family lock is busy (the sweep never waits behind it).
  bool Idle();

  TCustomXKRConnectionFamilies* FOwner;
  String FMiddleware;
  TMiddlewareClasses FClasses;
  String FConnectionParams;
  std::vector<TCustomXKRConnection*> FAvailableCx;  // owned; last released at the end
  std::vector<TObject*> FUsers;                     // not owned
  int32_t FConnectionCount = 0;
  std::vector<TCustomXKRQuery*> FQueriesPool;       // owned, at most 10
  std::atomic<int32_t> FMaxConnections;
  // FUsers' size, readable without the lock (the sweep never waits behind a busy family).
  std::atomic<int32_t> FUserCount{0};
  std::atomic<int32_t> FPendingAcquires{0};
};

// Every connection family of the process, and the clean-up timer that sweeps them every 60 s.
// Reached only through LockConnectionFamilies / UnlockConnectionFamilies; its own lock guards
// its list.
class TCustomXKRConnectionFamilies : public TLockableObject {
  VT_CLASS(TCustomXKRConnectionFamilies, TLockableObject)
 public:
  TCustomXKRConnectionFamilies();
  // CloseAll, then frees the families and the timer (a close error is logged). The timer stops at
  // once (its queued ticks are dropped) and is freed on the main thread: at once there, otherwise
  // through the main-thread queue.
  ~TCustomXKRConnectionFamilies() override;

  // The family of exactly this middleware and these parameters (case-sensitive), its
  // MaxConnections set to maxConnections; else a new one. An unregistered middleware raises
  // "Unregistered Middleware: %s" and adds nothing.
  TCustomXKRConnectionFamily* GetOrCreate(const String& middleware, const String& connexionParams,
                                          int32_t maxConnections);
  // Takes the family off the list (it is not freed).
  void Remove(TCustomXKRConnectionFamily* aFamily);
  // CloseAll of every family, last first (the first error propagates).
  void CloseAll();
  // For each family, last first: its sweep when used; then, when unused and idle (no acquisition
  // pending, no connection out), frees it.
  void CloseLongInactiveConnexions();
  // The timer's handler: takes the families lock as every other user of this object does, and
  // sweeps the families object that exists then (none: nothing). Never touches the object the
  // timer belonged to, which another thread may have freed meanwhile.
  static void CleanupTimerTick(TObject* sender);

  int32_t Count();
  TTimer97* CleanupTimer() const { return FCleanupTimer; }

 private:
  std::vector<TCustomXKRConnectionFamily*> FFamilies;  // owned
  TTimer97* FCleanupTimer = nullptr;                   // owned; freed on the main thread
};

// Enters the process-wide families lock (re-entrant) and returns the families object, creating
// it when absent. Always paired with UnlockConnectionFamilies, also on failure.
TCustomXKRConnectionFamilies* LockConnectionFamilies();
// Frees the families object (with its timer) when it holds no family, then leaves the lock.
void UnlockConnectionFamilies();

// ---- Unit start-up and shut-down

void InitStdXKR();
// Frees a families object still present (closing its connections), then the registry with its
// remaining entries.
void FiniStdXKR();

}  // namespace vt
