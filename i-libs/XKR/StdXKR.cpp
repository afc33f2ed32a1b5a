// StdXKR: the driver interface, the middleware registry, field and parameter values with the field
// stream format, and the layer's exceptions.
//
// The field stream format (little-endian; the reader knows each column's type from elsewhere):
//   null                 01
//   Integer              00, int32          Int64, Currency     00, int64 (Currency in 1/10,000)
//   Float, DateTime      00, IEEE double    Blob                00, int32 n, n bytes
//   String, ANSI         00, int32 n, n bytes in the ANSI code page (also XKRftUnknown)
//   String, Unicode      the tagged string of WriteUnicodeToStream, without the 00
#include "XKR/StdXKR.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <mutex>

#include "Libraries/UBase64.h"
#include "Libraries/CTimer.h"
#include "Libraries/UCRC32.h"
#include "Libraries/UCrashLogging.h"
#include "Libraries/UCrashTools.h"
#include "Networking/UP2PCrypt.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"

namespace vt {

// Drivers derive connections, queries, fields and parameters from the base classes here and
// register their class pair under a name. A families object keeps one family per driver name and
// parameter text, created through the registry. Each family lends out connections and queries and
// takes them back for reuse. A caller takes the global families lock, gets a family, then pairs
// Acquire with Release on the same thread; a timer closes what stays idle. The registry, the
// families object and each family have their own locks. Fields write themselves to a stream in the
// format described above, and a parameter can take its value from a field.
VT_IMPLEMENT_CLASS(TMiddleware, TObject)
VT_IMPLEMENT_CLASS(TCustomXKRConnection, TObject)
VT_IMPLEMENT_CLASS(TCustomXKRQuery, TObject)
VT_IMPLEMENT_CLASS(TXKRField, TObject)
VT_IMPLEMENT_CLASS(TXKRParam, TObject)
VT_IMPLEMENT_CLASS(TCustomXKRConnectionFamily, TLockableObject)
VT_IMPLEMENT_CLASS(TCustomXKRConnectionFamilies, TLockableObject)

const char16_t* const DBEngineShortCodes[kDBEngineCount] = {u"FDB", u"MSA", u"GEN", u"ORA",
                                                            u"MSSQL", u"SQLite", u"pgSQL"};

// The declared size rejects a surplus name but not a missing one: a type added to the count
// without a name here would leave a null pointer at the end of the array.
const char16_t* const XKRFieldTypeNames[kXKRFieldTypeCount] = {
    u"Unknown", u"String", u"Integer", u"Float", u"DateTime", u"Blob", u"Currency", u"Int64"};

namespace {

// Being noreturn, it can stand as the whole body of a method that has a result. The class name
// comes from the object itself, so the message names the driver class that lacks the operation and
// not the base class.
[[noreturn]] void RaiseAbstract(const TObject* object, const char16_t* operation) {
  throw EAbstractError(Format(u"%s.%s : abstract", {object->ClassName(), operation}));
}

// Folds only a to z, so the answer does not depend on the locale: "sqlite" equals "SQLite", while
// "é" and "É" stay different. Comparing the lengths first keeps the loop inside both strings.
bool SameTextASCII(StringView a, StringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    Char x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<Char>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<Char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// ---- the registry

std::mutex& RegistryLock() {
  // A function-local static is made on first use, so code that registers a middleware during
  // static initialization in another unit still finds a constructed mutex.
  static std::mutex lock;
  return lock;
}
// Sorted, case-insensitive; upper-cased names carrying their TMiddleware (owned). Guarded by
// RegistryLock; made on first use.
TXStringList* gMiddlewares = nullptr;

// The caller must hold RegistryLock, as the test and the creation are not atomic on their own. The
// list is published to gMiddlewares only once it is set up, so a failure on the way leaves the
// pointer null and the next call starts again.
TXStringList& Middlewares() {
  if (!gMiddlewares) {
    auto list = std::make_unique<TXStringList>();
    list->SetCaseSensitive(false);
    list->SetSorted(true);
    gMiddlewares = list.release();
  }
  return *gMiddlewares;
}

// ---- connection ids and the steady clock

std::atomic<int32_t> gConnectionIDCounter{0};
// Null means the system's tick count is used, see IdleTickCount. It is atomic because it can be
// set while other threads are reading the clock.
std::atomic<TXKRTickFunction> gIdleTickFunction{nullptr};

// ---- little-endian writing into a byte buffer

void PutByte(RawByteString& out, uint8_t b) { out.push_back(static_cast<char>(b)); }

// Copies the value's own bytes and reverses them on a big-endian machine, so the stream is the
// same everywhere: the int32 258 becomes 02 01 00 00. T must be trivially copyable.
template <class T>
void PutLE(RawByteString& out, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big)
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

// Writes each UTF-16 unit low byte first and adds no length or terminator, so U+00E9 becomes E9
// 00. A surrogate pair is simply two units.
void PutUTF16LE(RawByteString& out, StringView s) {
  for (const Char c : s) {
    PutByte(out, static_cast<uint8_t>(c & 0xFF));
    PutByte(out, static_cast<uint8_t>(c >> 8));
  }
}

// The counterpart of PutLE. ReadBuffer is asked for the whole value, which is put together in a
// byte array first because stream data has no alignment to rely on.
template <class T>
T ReadLE(TStream* stream) {
  uint8_t bytes[sizeof(T)];
  stream->ReadBuffer(bytes, sizeof(T));
  if constexpr (std::endian::native == std::endian::big)
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Checks a length read from the stream before anything is allocated for it. Dividing the bytes
// left, instead of multiplying the length, cannot overflow: with 7 bytes left and 2-byte units, 3
// units pass and 4 are refused. The stream must be able to tell its size and position.
void CheckRemaining(TStream* stream, int64_t length, int64_t unitSize, const char16_t* caller) {
  const int64_t left = stream->Size() - stream->Position();
  if (length < 0 || length > left / unitSize)
    throw EReadError(Format(u"%s : length %d exceeds the %d bytes left", {caller, length, left}));
}

bool IsASCII(StringView s) {
  for (const Char c : s)
    if (c >= 128) return false;
  return true;
}

// Picks the shortest form by length and content. "" gives 00, "A" gives 02 41 00, "AB" gives 03 02
// 41 42 and "éa" gives 04 02 E9 00 61 00. Lengths count UTF-16 units, not bytes. Tag 01 is not
// written here, as it means null to both WriteToStream and ReadUnicodeFromStream.
void AppendTaggedString(RawByteString& out, const String& data) {
  const size_t length = data.size();
  if (length == 0) {
    PutByte(out, 0x00);
  } else if (length == 1) {
    // One character needs neither a length nor an ASCII test: it goes out as a full UTF-16 unit,
    // even when it is ASCII.
    PutByte(out, 0x02);
    PutUTF16LE(out, data);
  } else {
    const bool ascii = IsASCII(data);
    // Lengths from 2 to 254 take one byte; from 255 on the four-byte form is used. 300 ASCII
    // characters therefore start with 05 2C 01 00 00.
    if (length <= 254) {
      PutByte(out, ascii ? 0x03 : 0x04);
      PutByte(out, static_cast<uint8_t>(length));
    } else {
      PutByte(out, ascii ? 0x05 : 0x06);
      PutLE<int32_t>(out, static_cast<int32_t>(length));
    }
    if (ascii)
      for (const Char c : data) PutByte(out, static_cast<uint8_t>(c));
    else
      PutUTF16LE(out, data);
  }
}

// High byte first, unlike the numbers of the stream format: 0x12345678 becomes 12 34 56 78. The
// result stands in for a blob's content, so readers see it as four plain bytes.
RawByteString CRC32BigEndian(uint32_t crc) {
  RawByteString out(4, '\0');
  out[0] = static_cast<char>(crc >> 24);
  out[1] = static_cast<char>(crc >> 16);
  out[2] = static_cast<char>(crc >> 8);
  out[3] = static_cast<char>(crc);
  return out;
}

void AppendSizedBytes(RawByteString& out, std::string_view bytes) {
  PutLE<int32_t>(out, static_cast<int32_t>(bytes.size()));
  out.append(bytes);
}

}  // namespace

// ---- enumerations

TDBEngine StrToDBEngine(StringView code) {
  // An empty or unknown code gives dbGeneric instead of an error. Otherwise the position in
  // DBEngineShortCodes is the enumeration value, so "mssql" gives the value 4; the table and the
  // enumeration must keep the same order.
  if (code.empty()) return dbGeneric;
  for (int i = 0; i < kDBEngineCount; ++i)
    if (SameTextASCII(code, DBEngineShortCodes[i])) return static_cast<TDBEngine>(i);
  return dbGeneric;
}

// ---- registry

void RegisterMiddleware(StringView name, TCustomXKRConnectionClass connectionClass,
                        TCustomXKRQueryClass queryClass) {
  VT_ASSERT(connectionClass && queryClass);
  const String key = UpperCase(name);
  std::lock_guard<std::mutex> guard(RegistryLock());
  TXStringList& list = Middlewares();
  int index = 0;
  // Find also sets index, but AddObject needs no position, as the sorted list places the key
  // itself. A duplicate is refused rather than replaced, so a name keeps its classes until
  // UnRegisterMiddleware removes it.
  if (list.Find(key, index)) throw Exception(Format(u"Duplicate Middleware: %s", {String(name)}));
  auto entry = std::make_unique<TMiddleware>(TMiddlewareClasses{connectionClass, queryClass});
  // The entry stays with the unique_ptr until the list has taken the pointer, so an AddObject that
  // throws does not leak it.
  list.AddObject(key, entry.get());
  entry.release();
}

// An unknown name, or a registry not made yet, is silently ignored. Families made earlier keep
// their own copy of the classes and go on working with them.
void UnRegisterMiddleware(StringView name) {
  const String key = UpperCase(name);
  std::lock_guard<std::mutex> guard(RegistryLock());
  if (!gMiddlewares) return;
  int index = 0;
  if (!gMiddlewares->Find(key, index)) return;
  // The list only carries the pointers, so the object is freed before its row goes; after Delete
  // its address would be lost.
  delete gMiddlewares->Objects(index);
  gMiddlewares->Delete(index);
}

// Returns the class pair by value, so the caller can use it after the lock is gone and even after
// the name is unregistered. An unknown name raises, since there is nothing to fall back on.
TMiddlewareClasses GetMiddlewareClasses(StringView name) {
  const String key = UpperCase(name);
  std::lock_guard<std::mutex> guard(RegistryLock());
  int index = 0;
  if (!gMiddlewares || !gMiddlewares->Find(key, index))
    throw Exception(Format(u"Unregistered Middleware: %s", {String(name)}));
  return static_cast<TMiddleware*>(gMiddlewares->Objects(index))->Classes();
}

// ---- exceptions

namespace StdXKR {

// Despite its name it returns nothing: it always throws, with the server and the parameters
// appended to the message. The parameters pass through MaskPasswordsInCommaText first, because
// exception texts end up in logs.
void EXKRException::CreateWithInfos(const String& msg, const String& server, const String& dbParams) {
  throw EXKRLostConnexion(Format(u"%s\r\nP2PServer=%s\r\nDBParams=%s",
                                 {msg, server, MaskPasswordsInCommaText(dbParams)}));
}

// The message is itself the format and needs one %s, which receives the connection's class name.
EXKRException EXKRException::CreateForConnectionClass(StringView msg, const TCustomXKRConnection* conn) {
  return EXKRException(Format(msg, {conn->ClassName()}));
}

// Keeps the class name of the first error in the text, since its type is lost when it is turned
// into a connection failure.
EXKRConnexionFailed EXKRConnexionFailed::CreateOnException(const Exception& E) {
  return EXKRConnexionFailed(Format(u"%0:s: %1:s", {E.ClassName(), E.Message}));
}

}  // namespace StdXKR

// Replaces the value of each item named PASSWORD, in any ASCII case, and keeps the name as it was
// spelled: USER=a,password=b becomes USER=a,password=######. Other names, such as PWD, are left as
// they are.
String MaskPasswordsInCommaText(const String& commaText) {
  TXStringList list;
  list.SetCommaText(commaText);
  bool masked = false;  // text without such an item is returned exactly as given
  for (int i = 0; i < list.Count(); ++i) {
    const String name = list.GetName(i);
    if (SameTextASCII(name, u"PASSWORD")) {
      list.Put(i, name + u"=######");
      masked = true;
    }
  }
  return masked ? list.CommaText() : commaText;
}

// ---- steady clock and thread ids

void SetIdleTickFunction(TXKRTickFunction function) { gIdleTickFunction.store(function); }

// The function is loaded once into a local, so that a concurrent SetIdleTickFunction(nullptr)
// cannot come between the test and the call. Only the idle stamps and their sweep use this clock;
// the deadline in Acquire reads the system's ticks directly.
uint64_t IdleTickCount() {
  const TXKRTickFunction function = gIdleTickFunction.load();
  return function ? function() : GetTickCount64();
}

uint32_t XKRCurrentThreadID() { return static_cast<uint32_t>(CurrentThreadId()); }

// ---- TCustomXKRConnection

TCustomXKRConnection::TCustomXKRConnection() : FTimeStamp(Now()), FTickStamp(IdleTickCount()) {}

// Three kinds of defaults follow. What a driver must supply raises an abstract error when it is
// called, optional actions such as savepoints raise a "not supported" error, and optional
// descriptions return a placeholder or nothing. A new driver therefore compiles without an
// override and shows the gap only when the method is used.
void TCustomXKRConnection::DoOpen() { RaiseAbstract(this, u"DoOpen"); }
void TCustomXKRConnection::DoClose() { RaiseAbstract(this, u"DoClose"); }
void TCustomXKRConnection::RecreateBrokenConnexion(const String&) { RaiseAbstract(this, u"RecreateBrokenConnexion"); }
bool TCustomXKRConnection::Connected() { RaiseAbstract(this, u"Connected"); }
void TCustomXKRConnection::StartTransaction(TXKRTransactionMode) { RaiseAbstract(this, u"StartTransaction"); }

String TCustomXKRConnection::SavePoint() {
  throw Exception(Format(u"SavePoint not supported by %s", {ClassName()}));
}

void TCustomXKRConnection::Commit() { RaiseAbstract(this, u"Commit"); }
void TCustomXKRConnection::RollBack() { RaiseAbstract(this, u"RollBack"); }

void TCustomXKRConnection::RollbackToSavePoint(const String&) {
  throw Exception(Format(u"Rollback to SavePoint not supported by %s", {ClassName()}));
}

void TCustomXKRConnection::ReleaseSavePoint(const String&) {
  throw Exception(Format(u"Release SavePoint not supported by %s", {ClassName()}));
}

bool TCustomXKRConnection::InTransaction() { RaiseAbstract(this, u"InTransaction"); }
void TCustomXKRConnection::SetParams(const String&) { RaiseAbstract(this, u"SetParams"); }
TDBEngine TCustomXKRConnection::DBEngine() { RaiseAbstract(this, u"DBEngine"); }
String TCustomXKRConnection::DBLocationString() { return u"???"; }

RawByteString TCustomXKRConnection::Encrypt(const RawByteString& data, bool encrypt) {
  return CryptWithLocalKey(data, encrypt);
}

String TCustomXKRConnection::HTMLAliasDocumentation() { return U("Middleware non documenté."); }

TGUID TCustomXKRConnection::QueryLogCheckpoint(const String&) {
  throw Exception(Format(u"QueryLog checkpointing not supported for %s", {ClassName()}));
}

String TCustomXKRConnection::TableNames(bool) { RaiseAbstract(this, u"TableNames"); }
String TCustomXKRConnection::ViewNames(bool) { return String(); }
String TCustomXKRConnection::IndexDefs(const String&) { RaiseAbstract(this, u"IndexDefs"); }
String TCustomXKRConnection::FieldDefs(const String&) { RaiseAbstract(this, u"FieldDefs"); }
String TCustomXKRConnection::ForeignKeyDefs(const String&) { return u"???"; }
String TCustomXKRConnection::ReferencedByTables(const String&) { return u"???"; }
String TCustomXKRConnection::PrimaryKeyDef(const String&) { return u"???"; }
String TCustomXKRConnection::CheckConstraintsDefs(const String&) { return u"???"; }
String TCustomXKRConnection::TriggersDefs(const String&) { return u"???"; }
String TCustomXKRConnection::SequenceNames(bool) { return u"???"; }
String TCustomXKRConnection::SequenceProps(const String&) { return u"???"; }
TInt64List* TCustomXKRConnection::SequenceGenerate(const String&, int32_t) { return nullptr; }

void TCustomXKRConnection::SequenceSet(const String&, int64_t) {
  VT_ASSERT_MSG(false, u"SequenceSet unsupported");
}

void TCustomXKRConnection::Open() {
  // The id is set before DoOpen, so the driver can already use it while it connects. Counting
  // starts at 1, which leaves 0 for a connection that is not open. An id spent on a failed open is
  // not given out again.
  FConnectionID = ++gConnectionIDCounter;
  try {
    DoOpen();
  } catch (...) {
    FConnectionID = 0;
    throw;
  }
}

void TCustomXKRConnection::Close() {
  // Cleared before DoClose, so the connection no longer counts as open even when the driver fails
  // to close it.
  FConnectionID = 0;
  DoClose();
}

// Takes two stamps: the date and time, and the idle clock that CloseLongInactiveConnexions
// compares. That sweep therefore does not depend on changes of the system's date.
void TCustomXKRConnection::IncUse() {
  FTimeStamp = Now();
  FTickStamp = IdleTickCount();
  ++FUsedCount;
}

// The counter belongs to the connection and goes up with each name, giving XKRSP_1, XKRSP_2 and so
// on, so nested savepoints of one connection do not collide.
String TCustomXKRConnection::NewSavePointName() {
  ++FSavePointCount;
  return Format(u"XKRSP_%d", {FSavePointCount});
}

void TCustomXKRConnection::LogRecreateBrokenConnexionError(const String& step, const Exception& E) {
  // After a failed reconnection the state of the link is unknown. The flag makes Release free the
  // connection instead of putting it back for the next caller.
  FNotPoolable = true;
  LogMessageFmt(u"%s.RecreateBrokenConnexion %s, %s: %s", {ClassName(), step, E.ClassName(), E.Message});
}

// ---- TCustomXKRQuery

TCustomXKRQuery::TCustomXKRQuery() : FParams(std::make_unique<std::vector<std::unique_ptr<TXKRParam>>>()) {}

TCustomXKRQuery::~TCustomXKRQuery() {
  ClearParams();
  ClearFields();
}

void TCustomXKRQuery::SetConnexion(TCustomXKRConnection*) { RaiseAbstract(this, u"SetConnexion"); }
TCustomXKRConnection* TCustomXKRQuery::GetConnexion() { RaiseAbstract(this, u"GetConnexion"); }

void TCustomXKRQuery::BuildFieldNamesIndex(TXStringList* index) {
  for (const auto& field : FFields) index->AddObject(field->FieldName(), field.get());
}

void TCustomXKRQuery::Open(uint32_t&) { RaiseAbstract(this, u"Open"); }
void TCustomXKRQuery::Close() { RaiseAbstract(this, u"Close"); }
void TCustomXKRQuery::Next() { RaiseAbstract(this, u"Next"); }
bool TCustomXKRQuery::Eof() { RaiseAbstract(this, u"Eof"); }
void TCustomXKRQuery::ExecSQL(uint32_t&) { RaiseAbstract(this, u"ExecSQL"); }
bool TCustomXKRQuery::Active() { RaiseAbstract(this, u"Active"); }
void TCustomXKRQuery::Prepare() { RaiseAbstract(this, u"Prepare"); }
void TCustomXKRQuery::UnPrepare() { RaiseAbstract(this, u"UnPrepare"); }
bool TCustomXKRQuery::Prepared() { RaiseAbstract(this, u"Prepared"); }
void TCustomXKRQuery::SetSQL(const String&) { RaiseAbstract(this, u"SetSQL"); }

// The name index is built at the first lookup, from the fields present then, so the fields must be
// in place before it. Sorting is switched on after filling, which sorts once instead of at each
// insertion. A name not found gives null, not an error.
TXKRField* TCustomXKRQuery::FindField(const String& aFieldName) {
  CheckFieldsReady();
  if (!FFieldNamesIndex) {
    auto index = std::make_unique<TXStringList>();
    index->SetCaseSensitive(false);
    BuildFieldNamesIndex(index.get());
    index->SetSorted(true);
    FFieldNamesIndex = std::move(index);
  }
  int found = 0;
  if (!FFieldNamesIndex->Find(aFieldName, found)) return nullptr;
  return static_cast<TXKRField*>(FFieldNamesIndex->Objects(found));
}

TXKRField* TCustomXKRQuery::FieldByIndex(int32_t index) {
  CheckFieldsReady();
  if (index < 0 || index >= static_cast<int32_t>(FFields.size()))
    throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return FFields[static_cast<size_t>(index)].get();
}

int32_t TCustomXKRQuery::FieldCount() {
  CheckFieldsReady();
  return static_cast<int32_t>(FFields.size());
}

int32_t TCustomXKRQuery::ParamCount() {
  EnsureParams();
  return static_cast<int32_t>(FParams->size());
}

// Takes ownership at once, so the field is freed if the list cannot grow. The owner pointer is
// what lets the field read the query's blob limit later.
void TCustomXKRQuery::AddField(TXKRField* field) {
  std::unique_ptr<TXKRField> owned(field);
  owned->FOwner = this;
  owned->FCheckActiveRecord = FCheckActiveRecord;
  FFields.push_back(std::move(owned));
}

void TCustomXKRQuery::ClearFields() {
  FFields.clear();
  // The index holds bare pointers to the fields, so it must go together with them; the next
  // FindField builds a new one.
  FFieldNamesIndex.reset();
}

void TCustomXKRQuery::AddParam(TXKRParam* param) {
  std::unique_ptr<TXKRParam> owned(param);
  if (!FParams) FParams = std::make_unique<std::vector<std::unique_ptr<TXKRParam>>>();
  FParams->push_back(std::move(owned));
}

// Makes an existing but empty list, which EnsureParams takes as populated. Without it the first
// parameter access would call PopulateParams.
void TCustomXKRQuery::InitEmptyParams() {
  if (!FParams) FParams = std::make_unique<std::vector<std::unique_ptr<TXKRParam>>>();
}

void TCustomXKRQuery::ClearParams() {
  // Null, unlike an empty list, means "not populated yet", so the next access calls PopulateParams
  // again. The index and its counter are reset too, since the index points to the freed
  // parameters.
  FParams.reset();
  FParamIndex.clear();
  FParamsIndexed = 0;
}

void TCustomXKRQuery::EnsureParams() {
  if (FParams) return;
  // The list exists before PopulateParams runs, so a nested call of EnsureParams from there
  // returns at once instead of recursing.
  FParams = std::make_unique<std::vector<std::unique_ptr<TXKRParam>>>();
  try {
    PopulateParams();
  } catch (...) {
    // An empty list left behind would look like a statement without parameters. Dropping it makes
    // the next access try to populate again and report the error again.
    if (FParams && FParams->empty()) FParams.reset();
    throw;
  }
}

TXKRParam* TCustomXKRQuery::FindParam(const String& ParamName) {
  EnsureParams();
  const auto& params = *FParams;
  // A few names are compared in less time than an index takes to build.
  constexpr size_t kLinearParams = 8;
  if (params.size() <= kLinearParams) {
    for (const auto& param : params)
      if (param->SameParamName(ParamName)) return param.get();
    return nullptr;
  }
  // Indexes only the parameters added since the last lookup; FParamsIndexed remembers how far it
  // got. With 10 indexed and 2 added, two steps are enough. This relies on parameters being added
  // at the end and removed only all together.
  for (; FParamsIndexed < params.size(); ++FParamsIndexed) {
    TXKRParam* param = params[FParamsIndexed].get();
    // try_emplace keeps the first entry of a name, so for duplicates the index returns the same
    // parameter as the linear search above.
    FParamIndex.try_emplace(param->ParamNameKey(param->ParamName()), param);
  }
  // The search name is folded by the first parameter's rule, so the parameters of one query must
  // all fold names alike. The list cannot be empty here, having more than kLinearParams entries.
  const auto found = FParamIndex.find(params.front()->ParamNameKey(ParamName));
  return found == FParamIndex.end() ? nullptr : found->second;
}

TXKRParam* TCustomXKRQuery::ParamByIndex(int32_t index) {
  EnsureParams();
  if (index < 0 || index >= static_cast<int32_t>(FParams->size()))
    throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return (*FParams)[static_cast<size_t>(index)].get();
}

// ---- TXKRField

void TXKRField::Refuse(const char16_t* typeWord) const {
  // The text uses the class of the actual field, so a driver overrides just the conversions its
  // type can make and the others refuse by themselves.
  throw Exception(u"Cannot access " + ClassName() + u" as " + typeWord);
}

void TXKRField::ReadFromStream(TStream*) { throw Exception(u"Unavailable"); }
TXKRFieldType TXKRField::DataType() { RaiseAbstract(this, u"DataType"); }
String TXKRField::FieldName() { RaiseAbstract(this, u"FieldName"); }
bool TXKRField::IsNull() { RaiseAbstract(this, u"IsNull"); }
String TXKRField::AsString() { Refuse(u"String"); }
void TXKRField::AsString(String& result) { result = AsString(); }
int32_t TXKRField::AsInteger() { Refuse(u"Integer"); }
double TXKRField::AsFloat() { Refuse(u"Float"); }
TDateTime TXKRField::AsDateTime() { Refuse(u"DateTime"); }
RawByteString TXKRField::AsBlobData() { Refuse(u"Blob"); }
Currency TXKRField::AsCurrency() { Refuse(u"Currency"); }
int64_t TXKRField::AsInt64() { Refuse(u"Int64"); }

// Goes through AsBlob, so it encodes the digest when the query asks for digests. The two digest
// methods below read AsBlobData instead: AsBlob calls them, and reading it back would recurse
// without end.
String TXKRField::AsBase64Blob() { return BytesToLatin1(Base64Encode(AsBlob(), kBase64CRLF)); }
uint32_t TXKRField::AsBlobCRC32() { return CRC32String(AsBlobData()); }
RawByteString TXKRField::AsBlobSHA3() { return SHA3_256(AsBlobData()); }
TDateTime TXKRField::AsDate() { return std::trunc(AsDateTime()); }

// Keeps only the fraction of the day: 2.75 gives 0.75, which is 18:00.
TDateTime TXKRField::AsTime() {
  const TDateTime value = AsDateTime();
  return value - std::trunc(value);
}

int64_t TXKRField::AsUnixTime() {
  // Rounds to whole milliseconds before dropping to seconds, because a day fraction seldom is
  // exact in binary and could fall just short of the second. A value 1.5 days after the Unix epoch
  // gives 129,600,000 ms and so 129,600.
  const double milliseconds = std::round((AsDateTime() - kUnixDateDelta) * static_cast<double>(kMSecsPerDay));
  // Beyond about 292,000 years the count no longer fits (and NaN never does).
  if (!(std::fabs(milliseconds) < 9.2e18)) throw EConvertError(u"Invalid date-time value in AsUnixTime");
  return static_cast<int64_t>(milliseconds) / 1000;
}

// The query's limit can replace the content by a digest: four bytes of CRC32 or the SHA3-256 hash.
// Any other limit returns the full data from here. A field without an owner has no limit.
RawByteString TXKRField::AsBlob() {
  const int64_t limit = FOwner ? FOwner->MaxBlobSize() : 0;
  if (limit == MaxBlobSizeAsCRC32) return CRC32BigEndian(AsBlobCRC32());
  if (limit == MaxBlobSizeAsSHA3) return AsBlobSHA3();
  return AsBlobData();
}

// False means that the driver has no bytes to lend, and the caller then falls back on a copy, as
// WriteToStream does with AsBlob.
bool TXKRField::AsBlobView(std::string_view&) { return false; }

bool TXKRField::AsTextView(std::string_view&) { return false; }

void TXKRField::WriteToStream(TStream* aStream, TXKRFieldFormat format, int32_t maxBlobSize) {
  RawByteString out;
  // Null is tested before the type, so a null of any type is the single byte 01, which
  // ReadUnicodeFromStream also understands as null.
  if (IsNull()) {
    PutByte(out, 0x01);
    aStream->WriteRaw(out);
    return;
  }
  const TXKRFieldType type = DataType();
  switch (type) {
    case XKRftInteger:
      PutByte(out, 0x00);
      PutLE<int32_t>(out, AsInteger());
      break;
    case XKRftInt64:
      PutByte(out, 0x00);
      PutLE<int64_t>(out, AsInt64());
      break;
    case XKRftFloat:
      PutByte(out, 0x00);
      PutLE<double>(out, AsFloat());
      break;
    case XKRftDateTime:
      PutByte(out, 0x00);
      PutLE<double>(out, AsDateTime());
      break;
    case XKRftCurrency:
      PutByte(out, 0x00);
      PutLE<int64_t>(out, AsCurrency().Value);
      break;
    case XKRftString:
      // The tagged string has no leading 00, since its tag already tells null from a value. In the
      // ANSI format the case falls through to the sized form, which does need the 00.
      if (format == xkrffUnicode) {
        AppendTaggedString(out, AsString());
        break;
      }
      [[fallthrough]];
    case XKRftUnknown:
      PutByte(out, 0x00);
      AppendSizedBytes(out, StringToAnsi(AsString()));
      break;
    case XKRftBlob: {
      PutByte(out, 0x00);
      // The digest markers are compared before the sign is tested, so that a negative marker would
      // not end in the branch for negative sizes, which sends an empty blob.
      if (maxBlobSize == static_cast<int32_t>(MaxBlobSizeAsCRC32)) {
        AppendSizedBytes(out, CRC32BigEndian(AsBlobCRC32()));
      } else if (maxBlobSize == static_cast<int32_t>(MaxBlobSizeAsSHA3)) {
        AppendSizedBytes(out, AsBlobSHA3());
      } else if (maxBlobSize < 0) {
        AppendSizedBytes(out, std::string_view());
      } else {
        // The bytes go from where the driver keeps them straight to the stream, after their
        // length: a large blob is not copied on the way.
        const int64_t ownerLimit = FOwner ? FOwner->MaxBlobSize() : 0;
        RawByteString held;
        std::string_view bytes;
        // A view shows the raw data, so it must not be used when the owner wants digests; AsBlob
        // then supplies them. Otherwise held stays empty and bytes points into the driver's
        // memory, which must remain valid until the write below. When AsBlob was used, held has to
        // outlive bytes.
        if (ownerLimit == MaxBlobSizeAsCRC32 || ownerLimit == MaxBlobSizeAsSHA3 || !AsBlobView(bytes)) {
          held = AsBlob();
          bytes = held;
        }
        // Zero means no limit. A 10-byte blob with a limit of 4 is sent as 00, 04 00 00 00 and its
        // first four bytes; the reader is not told that it was cut.
        if (maxBlobSize > 0 && static_cast<size_t>(maxBlobSize) < bytes.size()) bytes = bytes.substr(0, maxBlobSize);
        PutLE<int32_t>(out, static_cast<int32_t>(bytes.size()));
        aStream->WriteRaw(out);
        if (!bytes.empty()) aStream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        // Returns here because the marker and the length are written already; going on to the
        // common write at the end would send them twice.
        return;
      }
      break;
    }
    default:
      AssertFailed(Format(u"WriteToStream : unsupported DataType %d", {static_cast<int>(type)}),
                   UnitNameOf(__FILE__), __LINE__);
  }
  aStream->WriteRaw(out);
}

void TXKRField::WriteUnicodeToStream(TStream* aStream, const String& data) {
  RawByteString out;
  AppendTaggedString(out, data);
  aStream->WriteRaw(out);
}

// Reads what AppendTaggedString wrote, plus tag 01 for null. For a null the text is cleared as
// well, so a caller that ignores isNull sees an empty string.
void TXKRField::ReadUnicodeFromStream(TStream* aStream, String& data, bool& isNull) {
  static const char16_t* const kCaller = u"TXKRField.ReadUnicodeFromStream";
  isNull = false;
  const uint8_t tag = ReadLE<uint8_t>(aStream);
  int64_t length = 0;
  switch (tag) {
    case 0x00:
      data.clear();
      return;
    case 0x01:
      data.clear();
      isNull = true;
      return;
    case 0x02:
      data.assign(1, static_cast<Char>(ReadLE<uint16_t>(aStream)));
      return;
    case 0x03:
    case 0x04:
      length = ReadLE<uint8_t>(aStream);
      break;
    case 0x05:
    case 0x06:
      // A signed length from the stream can be negative; CheckRemaining refuses it before it
      // reaches ReadRaw or the resize.
      length = ReadLE<int32_t>(aStream);
      break;
    default:
      AssertFailed(Format(u"ReadUnicodeFromStream : unknown tag %d", {static_cast<int>(tag)}), UnitNameOf(__FILE__),
                   __LINE__);
  }
  // Tags 04 and 06 hold two bytes per character and 03 and 05 one, so the check and the read must
  // both use the right unit.
  const bool wide = tag == 0x04 || tag == 0x06;
  CheckRemaining(aStream, length, wide ? 2 : 1, kCaller);
  if (!wide) {
    data = AnsiToString(aStream->ReadRaw(length));
    return;
  }
  const RawByteString bytes = aStream->ReadRaw(length * 2);
  if (static_cast<int64_t>(bytes.size()) != length * 2) throw EReadError(u"Stream read error");
  data.resize(static_cast<size_t>(length));
  // Puts each unit together from its low and high byte, which works on any byte order: E9 00 gives
  // U+00E9. The casts to uint8_t keep a negative char from filling the upper bits.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<Char>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
}

// For readers of other sized data: the length comes back only when that many units are still in
// the stream, so it can be used for an allocation.
int32_t ReadCheckedStreamLength(TStream* aStream, int64_t unitSize, const char16_t* caller) {
  const int32_t length = ReadLE<int32_t>(aStream);
  CheckRemaining(aStream, length, unitSize, caller);
  return length;
}

// ---- TXKRParam

void TXKRParam::SetAsString(const String&) { RaiseAbstract(this, u"SetAsString"); }
void TXKRParam::SetAsInteger(int32_t) { RaiseAbstract(this, u"SetAsInteger"); }
void TXKRParam::SetAsInt64(int64_t) { RaiseAbstract(this, u"SetAsInt64"); }
void TXKRParam::SetAsFloat(double) { RaiseAbstract(this, u"SetAsFloat"); }
void TXKRParam::SetAsDateTime(TDateTime) { RaiseAbstract(this, u"SetAsDateTime"); }
void TXKRParam::SetAsBlob(const RawByteString&) { RaiseAbstract(this, u"SetAsBlob"); }
void TXKRParam::SetAsDate(TDateTime value) { SetAsDateTime(std::trunc(value)); }

// Drops the date and rounds to the millisecond by taking the time apart and rebuilding it from
// whole milliseconds: 06:00 is 21,600,000 of 86,400,000, so exactly 0.25.
void TXKRParam::SetAsTime(TDateTime value) {
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  DecodeTime(value, hour, minute, second, millisecond);
  const int64_t sinceMidnight = ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
  SetAsDateTime(static_cast<double>(sinceMidnight) / static_cast<double>(kMSecsPerDay));
}

void TXKRParam::SetAsCurrency(Currency) { RaiseAbstract(this, u"SetAsCurrency"); }
String TXKRParam::ParamName() { RaiseAbstract(this, u"ParamName"); }
bool TXKRParam::SameParamName(const String& aName) { return SameTextASCII(aName, ParamName()); }

// Must fold exactly as SameParamName does. FindParam uses that one for up to eight parameters and
// this key beyond, and a difference would make a name's match depend on the number of parameters.
String TXKRParam::ParamNameKey(const String& aName) {
  String key = aName;
  for (Char& c : key)
    if (c >= u'a' && c <= u'z') c = static_cast<Char>(c - 32);
  return key;
}
void TXKRParam::SetNull() { RaiseAbstract(this, u"SetNull"); }
String TXKRParam::GetStrDebugValue() { return u"GetStrDebugValue not suppported by " + ClassName(); }
void TXKRParam::SetType(TXKRFieldType) { RaiseAbstract(this, u"SetType"); }

void TXKRParam::AsDateTime(TDateTime value) {
  // Zero stands for "no date" here and is stored as null. A caller that really means the value 0.0
  // has to call SetAsDateTime.
  if (value == 0.0)
    SetNull();
  else
    SetAsDateTime(value);
}

void TXKRParam::SetAsField(TXKRField* field) {
  // Null comes first, because the typed reads below would lose it and store a value instead.
  if (field->IsNull()) {
    SetNull();
    return;
  }
  switch (field->DataType()) {
    case XKRftString:
      SetAsString(field->AsString());
      break;
    case XKRftInteger:
      SetAsInteger(field->AsInteger());
      break;
    case XKRftFloat:
      SetAsFloat(field->AsFloat());
      break;
    case XKRftDateTime:
      SetAsDateTime(field->AsDateTime());
      break;
    case XKRftBlob:
      // Reads through AsBlob, so if the source query is set to return digests, the digest is what
      // gets stored and not the blob.
      SetAsBlob(field->AsBlob());
      break;
    case XKRftCurrency:
      SetAsCurrency(field->AsCurrency());
      break;
    case XKRftInt64:
      SetAsInt64(field->AsInt64());
      break;
    case XKRftUnknown:
      VT_ASSERT_MSG(false, u"Type unknown in SetAsField");
      break;
    default:
      VT_ASSERT_MSG(false, u"Unsupported type in SetAsField");
  }
}

// ---- the connection pool

namespace {

// Holds a lockable object's lock for a scope.
class TObjectLockGuard {
 public:
  // The lock is taken in the constructor's body, after the reference is bound. The copy operations
  // are deleted because a second guard would unlock the same object twice.
  explicit TObjectLockGuard(TLockableObject& object) : FObject(object) { object.Lock(); }
  // For a lock already taken (TryLock).
  TObjectLockGuard(TLockableObject& object, std::adopt_lock_t) : FObject(object) {}
  ~TObjectLockGuard() { FObject.Unlock(); }
  TObjectLockGuard(const TObjectLockGuard&) = delete;
  TObjectLockGuard& operator=(const TObjectLockGuard&) = delete;

 private:
  TLockableObject& FObject;
};

// Acquire waits at most about three seconds and looks again every 100 ms, so roughly 30 tries. A
// connection counts as idle after 15 minutes, 900,000 ms, and the sweep runs once a minute.
constexpr int kAcquireTimeOutMs = 3000;
constexpr int kAcquirePollMs = 100;
constexpr size_t kMaxPooledQueries = 10;
constexpr uint64_t kMaxIdleMs = 15 * 60 * 1000;
constexpr uint32_t kCleanupIntervalMs = 60000;

// The families lock and the object it guards. Re-entrant, as the components and the alias list
// nest their uses; the depth counts the holder's nesting, so that only the outermost unlock may
// free the object while no inner caller still uses it.
std::recursive_mutex& FamiliesLock() {
  static std::recursive_mutex lock;
  return lock;
}
TCustomXKRConnectionFamilies* gFamilies = nullptr;
// Guarded by FamiliesLock like gFamilies: raised after locking and lowered before unlocking.
int gFamiliesLockDepth = 0;

void EnterFamiliesLock() {
  FamiliesLock().lock();
  ++gFamiliesLockDepth;
}

// A consistency fault found while an object is being destroyed: logged as an "ERR" line with the
// unit and line, as an assertion would report it, since a destructor must not raise.
void LogDestructionFault(const char16_t* text, int line) {
  CrashLog(u"ERR", Format(u"%s (%s, line %d)", {text, UnitNameOf(__FILE__), line}), String());
}

// Runs action; an error it raises becomes one "MSG" line of logFormat with the error's class
// name and message.
template <class TAction>
void RunLoggingErrors(StringView logFormat, TAction&& action) {
  // Exception is caught before std::exception so that its own class name is logged. An error of
  // neither type passes through to the caller.
  try {
    action();
  } catch (const Exception& e) {
    LogMessageFmt(logFormat, {e.ClassName(), e.Message});
  } catch (const std::exception& e) {
    LogMessageFmt(logFormat, {u"std::exception", UTF8Decode(e.what())});
  }
}

// Frees a connection. A driver releases its physical connection when freed, and a failure there
// must not escape a destructor: the connection is closed first (harmless when it is closed
// already), and an error of that close is logged with logFormat.
void FreeConnection(TCustomXKRConnection* cx, StringView logFormat) {
  RunLoggingErrors(logFormat, [cx] { cx->Close(); });
  delete cx;
}

// The cleanup timer of a families object that goes away. Stopped at once, so that no tick of it
// is delivered any more (ticks already queued are dropped); freed on the main thread, where ticks
// are delivered, at once when this is the main thread, otherwise through its queue.
void DisposeCleanupTimer(TTimer97* timer) {
  if (!timer) return;
  timer->SetEnabled(false);
  if (IsMainThread())
    delete timer;
  else
    QueueToMainThread([timer] { delete timer; });
}

}  // namespace

// Returns with the lock held, so each call needs one UnlockConnectionFamilies on the same thread.
// The object is made on demand; if that fails, the lock is given back before the error goes on,
// and the caller must not unlock.
TCustomXKRConnectionFamilies* LockConnectionFamilies() {
  EnterFamiliesLock();
  try {
    if (!gFamilies) gFamilies = new TCustomXKRConnectionFamilies();
  } catch (...) {
    UnlockConnectionFamilies();
    throw;
  }
  return gFamilies;
}

void UnlockConnectionFamilies() {
  // The depth reaches zero only at the outermost unlock, and the object goes only when no family
  // is left. It is freed while the mutex is still held, so no other thread can pick up the pointer
  // meanwhile.
  if (--gFamiliesLockDepth == 0 && gFamilies && gFamilies->Count() == 0) FreeAndNil(gFamilies);
  FamiliesLock().unlock();
}

// ---- TCustomXKRConnectionFamily

TCustomXKRConnectionFamily::TCustomXKRConnectionFamily(TCustomXKRConnectionFamilies* owner, const String& middleware,
                                                       const TMiddlewareClasses& classes,
                                                       const String& connectionParams, int32_t maxConnections)
    : FOwner(owner),
      FMiddleware(middleware),
      FClasses(classes),
      FConnectionParams(connectionParams),
      FMaxConnections(maxConnections) {}

TCustomXKRConnectionFamily::~TCustomXKRConnectionFamily() {
  if (Used()) LogDestructionFault(u"Connection family destroyed with registered users", __LINE__);
  // Leaves the owner's list first, so that nobody is handed this family while it closes.
  // TCustomXKRConnectionFamilies clears FOwner before it deletes a family itself, which skips this
  // step.
  if (FOwner) FOwner->Remove(this);
  FOwner = nullptr;
  RunLoggingErrors(u"TCustomXKRConnectionFamily.Destroy, %s: %s", [this] { CloseAll(); });
  // CloseAll takes the available connections off the count, so what is left are connections still
  // held by callers.
  if (FConnectionCount != 0) LogDestructionFault(u"Unreleased query at family destruction", __LINE__);
}

void TCustomXKRConnectionFamily::RegisterUser(TObject* aUser) {
  TObjectLockGuard guard(*this);
  FUsers.push_back(aUser);
  // Mirrors the size of FUsers in an atomic, which lets Used answer without the lock. A user
  // registered twice is listed twice and must be unregistered twice.
  FUserCount = static_cast<int32_t>(FUsers.size());
}

void TCustomXKRConnectionFamily::UnRegisterUser(TObject* aUser) {
  TObjectLockGuard guard(*this);
  const auto it = std::find(FUsers.begin(), FUsers.end(), aUser);
  if (it == FUsers.end()) return;
  FUsers.erase(it);
  FUserCount = static_cast<int32_t>(FUsers.size());
  // The last user leaving closes the pooled connections and queries; connections still out are not
  // touched. CloseAll locks again, so the object's lock must be re-entrant.
  if (FUsers.empty()) CloseAll();
}

bool TCustomXKRConnectionFamily::Used() { return FUserCount.load() > 0; }

int32_t TCustomXKRConnectionFamily::ConnectionCount() {
  TObjectLockGuard guard(*this);
  return FConnectionCount;
}

int32_t TCustomXKRConnectionFamily::AvailableCount() {
  TObjectLockGuard guard(*this);
  return static_cast<int32_t>(FAvailableCx.size());
}

int32_t TCustomXKRConnectionFamily::PooledQueryCount() {
  TObjectLockGuard guard(*this);
  return static_cast<int32_t>(FQueriesPool.size());
}

// Returns null only when the family is full, which tells Acquire to wait; a failure to connect
// raises instead. A limit of zero or less means no limit.
TCustomXKRConnection* TCustomXKRConnectionFamily::NewConnection(const String& enforceDBLocation) {
  TCustomXKRConnection* cx = nullptr;
  {
    TObjectLockGuard guard(*this);
    const int32_t limit = FMaxConnections.load();
    if (limit > 0 && FConnectionCount >= limit) return nullptr;
    cx = FClasses.ConnectionClass->Create();
    // The place is counted under the lock, but the slow opening runs outside it. With a limit of 5
    // and 4 connections, two threads cannot both get through: the first raises the count to 5 and
    // the second gets null. Counting after Create means that a failing Create leaves the count
    // alone.
    ++FConnectionCount;
  }
  // Undoes what was done so far, including the counted place; without that, each failed attempt
  // would take one connection from the limit for good.
  const auto discard = [&] {
    cx->OleUninit();
    {
      TObjectLockGuard guard(*this);
      --FConnectionCount;
    }
    FreeConnection(cx, u"Acquire.Free, %s: %s");
  };
  const auto fail = [&](const Exception& e) {
    discard();
    throw StdXKR::EXKRConnexionFailed::CreateOnException(e);
  };
  try {
    cx->OleInit();
    cx->SetParams(FConnectionParams);
    cx->SetFamily(this);
    cx->Open();
    if (!enforceDBLocation.empty()) {
      const String location = cx->DBLocationString();
      if (location != enforceDBLocation)
        throw Exception(Format(u"Invalid DBLocation, expected \"%s\" but got \"%s\"", {enforceDBLocation, location}));
    }
  } catch (const Exception& e) {
    fail(e);
  } catch (const std::bad_alloc&) {
    // Out of memory is no failure of the connection: the caller hears it as it is.
    discard();
    throw;
  } catch (const std::exception& e) {
    fail(Exception(UTF8Decode(e.what())));
  }
  return cx;
}

// Tries a pooled connection first, then a new one, and sleeps only when the family is full. The do
// loop guarantees at least one attempt. A connection error from NewConnection ends the wait at
// once, as only fullness is worth waiting for.
TCustomXKRConnection* TCustomXKRConnectionFamily::Acquire(const String& enforceDBLocation) {
  const uint64_t deadline = GetTickCount64() + kAcquireTimeOutMs;
  do {
    TCustomXKRConnection* cx = nullptr;
    TCustomXKRConnection* broken = nullptr;
    {
      TObjectLockGuard guard(*this);
      if (!FAvailableCx.empty()) {
        // Takes the most recently released connection. The ones used least collect at the front of
        // the list, where they grow old enough for the sweep to close them.
        cx = FAvailableCx.back();
        FAvailableCx.pop_back();
        bool connected = false;
        try {
          connected = cx->Connected();
        } catch (const Exception&) {
          // A connection that cannot even tell is as broken as one that says so.
        }
        if (!connected) {
          broken = cx;
          cx = nullptr;
          // Counted down under the same lock that took it off the list, so its place is free at
          // once and NewConnection below can use it in the same pass.
          --FConnectionCount;
        }
      }
    }
    // Taken off the list and counted down already: freed outside the lock, as closing a dead
    // link may take a while.
    if (broken) FreeConnection(broken, u"Release not Connected in Acquire, %s: %s");
    if (cx)
      cx->OleInit();
    else
      cx = NewConnection(enforceDBLocation);
    if (cx) {
      // Release compares this id, so a connection has to be given back by the thread that acquired
      // it.
      cx->SetThreadID(XKRCurrentThreadID());
      cx->IncUse();
      return cx;
    }
    Sleep(kAcquirePollMs);
  } while (GetTickCount64() <= deadline);
  throw StdXKR::EXKRException(u"Maximum connection limit reached");
}

// For a connection that must not be pooled. Any open transaction is rolled back first, and a
// failure there is only logged so that the freeing goes on.
void TCustomXKRConnectionFamily::Discard(TCustomXKRConnection* cx) {
  RunLoggingErrors(u"Release.RollBack, %s: %s", [cx] {
    if (cx->InTransaction()) cx->RollBack();
  });
  cx->OleUninit();
  FreeConnection(cx, u"Release.Free, %s: %s");
  TObjectLockGuard guard(*this);
  // Counted down last: until the connection is really gone it keeps its place under the limit, and
  // Idle stays false, which keeps the sweep from deleting the family under this thread.
  --FConnectionCount;
}

void TCustomXKRConnectionFamily::Release(TCustomXKRConnection*& cx) {
  using StdXKR::EXKRException;
  TCustomXKRConnection* const c = cx;
  // The caller's pointer is cleared before anything can fail, so no path leaves it pointing to a
  // connection that was pooled or freed. Releasing null does nothing.
  cx = nullptr;
  if (!c) return;
  // Another family's or another thread's connection is not this caller's to change.
  if (c->Family() != this) throw EXKRException::CreateForConnectionClass(u"%s Release into wrong family", c);
  if (c->ThreadID() != XKRCurrentThreadID())
    throw EXKRException::CreateForConnectionClass(u"%s Release from incorrect thread", c);
  // From here the connection is this thread's: whatever fails, it never stays counted unreachable.
  c->DecUse();
  const char16_t* fault = nullptr;
  try {
    // After DecUse the count must be zero; anything else means uses that were not paired. A
    // transaction still open would be passed on to the next caller, so both cases cost the
    // connection.
    if (c->UsedCount() != 0)
      fault = u"%s Release with UsedCount<>0";
    else if (c->InTransaction())
      fault = u"%s Release while in transaction";
  } catch (...) {
    Discard(c);
    throw;
  }
  if (fault) {
    // The error is made before the connection goes, and the connection goes whatever making it
    // raised (memory refused for its text): one kept counted with no holder left its family full,
    // and the next Acquire waited for the connection limit.
    std::exception_ptr error;
    try {
      error = std::make_exception_ptr(EXKRException::CreateForConnectionClass(fault, c));
    } catch (...) {
      error = std::current_exception();
    }
    Discard(c);
    std::rethrow_exception(error);
  }
  // The thread id and the OLE state are undone before the connection is listed, because another
  // thread can acquire it as soon as the lock is free.
  c->SetThreadID(0);
  c->OleUninit();
  if (c->NotPoolable()) {
    LogMessageFmt(u"Releasing %s flagged as non-poolable", {c->ClassName()});
    FreeConnection(c, u"Release.Free, %s: %s");
    TObjectLockGuard guard(*this);
    --FConnectionCount;
    return;
  }
  TObjectLockGuard guard(*this);
  try {
    FAvailableCx.push_back(c);
  } catch (...) {
    // Without room in the list the connection cannot be found again, so it is freed and counted
    // down before the error goes on.
    delete c;
    --FConnectionCount;
    throw;
  }
}

// Falls back on a new query made outside the lock, so a driver's constructor does not hold up
// other threads. Neither this nor ReleaseQueryToPool resets a query's state.
TCustomXKRQuery* TCustomXKRConnectionFamily::AllocateQueryFromPool() {
  {
    TObjectLockGuard guard(*this);
    if (!FQueriesPool.empty()) {
      TCustomXKRQuery* q = FQueriesPool.back();
      FQueriesPool.pop_back();
      return q;
    }
  }
  return FClasses.QueryClass->Create();
}

void TCustomXKRConnectionFamily::ReleaseQueryToPool(TCustomXKRQuery* aQuery) {
  if (!aQuery) return;
  {
    TObjectLockGuard guard(*this);
    // At most ten queries are kept; an eleventh is deleted, after the lock is released.
    if (FQueriesPool.size() < kMaxPooledQueries) {
      FQueriesPool.push_back(aQuery);
      return;
    }
  }
  delete aQuery;
}

// Closes only what is in the pools. Errors are collected so that one bad connection does not keep
// the others open, and are raised together after the lock is gone, when the lists and the count
// agree again.
void TCustomXKRConnectionFamily::CloseAll() {
  String errors;
  {
    TObjectLockGuard guard(*this);
    for (TCustomXKRQuery* q : FQueriesPool) delete q;
    FQueriesPool.clear();
    for (TCustomXKRConnection* cx : FAvailableCx) {
      try {
        cx->Close();
      } catch (const Exception& e) {
        errors += String(e.ClassName()) + u": " + e.Message + u"\r\n";
      }
    }
    // Connections held by callers stay counted: with 5 in all and 3 available, 2 remain, and
    // Release takes them back later.
    FConnectionCount -= static_cast<int32_t>(FAvailableCx.size());
    for (TCustomXKRConnection* cx : FAvailableCx) delete cx;
    FAvailableCx.clear();
  }
  if (!errors.empty()) throw StdXKR::EXKRException(Format(u"DB connection close exception(s):\r\n%s", {errors}));
}

bool TCustomXKRConnectionFamily::Idle() {
  // Does not wait: a family whose lock is taken is in use and so not idle. The pending acquires
  // are tested again under the lock, since one may have been announced in between.
  if (FPendingAcquires.load() > 0 || !TryLock()) return false;
  TObjectLockGuard guard(*this, std::adopt_lock);
  return FPendingAcquires.load() == 0 && FConnectionCount == static_cast<int32_t>(FAvailableCx.size());
}

void TCustomXKRConnectionFamily::CloseLongInactiveConnexions() {
  if (!TryLock()) return;
  TObjectLockGuard guard(*this, std::adopt_lock);
  const uint64_t now = IdleTickCount();
  // Position 0, released longest ago, is never examined: one idle connection stays open.
  for (size_t i = FAvailableCx.size(); i-- > 1;) {
    TCustomXKRConnection* cx = FAvailableCx[i];
    const uint64_t stamp = cx->TickStamp();
    // The stamps are unsigned, so a clock that is not ahead of the stamp must be ruled out before
    // subtracting, or the difference would become huge and close a fresh connection. Exactly 15
    // minutes still counts as recent.
    if (cx->UsedCount() > 0 || now <= stamp || now - stamp <= kMaxIdleMs) continue;
    --FConnectionCount;
    FAvailableCx.erase(FAvailableCx.begin() + static_cast<std::ptrdiff_t>(i));
    RunLoggingErrors(u"CloseLongInactiveConnexions.Close, %s: %s", [cx] { cx->Close(); });
    FreeConnection(cx, u"CloseLongInactiveConnexions.Free, %s: %s");
  }
}

// ---- TCustomXKRConnectionFamilies

TCustomXKRConnectionFamilies::TCustomXKRConnectionFamilies() {
  auto timer = std::make_unique<TTimer97>(nullptr);
  // Stopped while it is set up: this may run on any thread, and a tick reads the handler.
  timer->SetEnabled(false);
  timer->OnTimer = &TCustomXKRConnectionFamilies::CleanupTimerTick;
  timer->SetInterval(kCleanupIntervalMs);
  timer->SetEnabled(true);
  FCleanupTimer = timer.release();
}

TCustomXKRConnectionFamilies::~TCustomXKRConnectionFamilies() {
  RunLoggingErrors(u"TCustomXKRConnectionFamilies.Destroy, %s: %s", [this] { CloseAll(); });
  while (!FFamilies.empty()) {
    TCustomXKRConnectionFamily* family = FFamilies.back();
    FFamilies.pop_back();
    // Without an owner the family's destructor does not call Remove on the object that is being
    // destroyed; it is off the list already.
    family->FOwner = nullptr;
    delete family;
  }
  DisposeCleanupTimer(FCleanupTimer);
  FCleanupTimer = nullptr;
}

TCustomXKRConnectionFamily* TCustomXKRConnectionFamilies::GetOrCreate(const String& middleware,
                                                                      const String& connexionParams,
                                                                      int32_t maxConnections) {
  TObjectLockGuard guard(*this);
  for (TCustomXKRConnectionFamily* family : FFamilies) {
    // Both texts must match exactly, including case and the order of the parameters; otherwise a
    // separate family with its own limit is made. For a family found, the latest caller's limit
    // replaces the old one.
    if (family->FMiddleware == middleware && family->FConnectionParams == connexionParams) {
      family->SetMaxConnections(maxConnections);
      return family;
    }
  }
  const TMiddlewareClasses classes = GetMiddlewareClasses(middleware);
  auto family = std::make_unique<TCustomXKRConnectionFamily>(this, middleware, classes, connexionParams, maxConnections);
  // If the list cannot grow, the unique_ptr destroys the family, whose destructor calls Remove;
  // that finds nothing and does no harm. The caller gets a pointer it does not own.
  FFamilies.push_back(family.get());
  return family.release();
}

void TCustomXKRConnectionFamilies::Remove(TCustomXKRConnectionFamily* aFamily) {
  TObjectLockGuard guard(*this);
  const auto it = std::find(FFamilies.begin(), FFamilies.end(), aFamily);
  if (it != FFamilies.end()) FFamilies.erase(it);
}

void TCustomXKRConnectionFamilies::CloseAll() {
  TObjectLockGuard guard(*this);
  for (size_t i = FFamilies.size(); i-- > 0;) FFamilies[i]->CloseAll();
}

void TCustomXKRConnectionFamilies::CloseLongInactiveConnexions() {
  TObjectLockGuard guard(*this);
  // Goes backwards because deleting a family takes it off this list through Remove, which shifts
  // only the entries already visited. Remove locks this object again on the same thread, so that
  // lock must be re-entrant.
  for (size_t i = FFamilies.size(); i-- > 0;) {
    TCustomXKRConnectionFamily* family = FFamilies[i];
    if (family->Used()) family->CloseLongInactiveConnexions();
    // A family lives while a connection of it is out: the thread holding it gives it back
    // through this family. Kept until a later sweep finds it idle.
    if (!family->Used() && family->Idle()) delete family;  // leaves the list through Remove
  }
}

void TCustomXKRConnectionFamilies::CleanupTimerTick(TObject*) {
  // Enters the lock directly rather than through LockConnectionFamilies, which would create a
  // families object only to sweep it. The local struct unlocks even if the sweep raises, and the
  // unlock frees the object if the sweep left it empty.
  EnterFamiliesLock();
  struct TUnlock {
    ~TUnlock() { UnlockConnectionFamilies(); }
  } unlock;
  if (gFamilies) gFamilies->CloseLongInactiveConnexions();
}

int32_t TCustomXKRConnectionFamilies::Count() {
  TObjectLockGuard guard(*this);
  return static_cast<int32_t>(FFamilies.size());
}

// ---- unit start-up and shut-down

void InitStdXKR() {}

void FiniStdXKR() {
  {
    // Locks without raising the depth, as the object is freed here whether or not it still has
    // families; destroying it closes their pooled connections.
    std::lock_guard<std::recursive_mutex> families(FamiliesLock());
    FreeAndNil(gFamilies);
  }
  std::lock_guard<std::mutex> guard(RegistryLock());
  if (!gMiddlewares) return;
  // The list does not own the TMiddleware objects, so each is deleted before the list itself.
  for (int i = gMiddlewares->Count() - 1; i >= 0; --i) delete gMiddlewares->Objects(i);
  FreeAndNil(gMiddlewares);
}

}  // namespace vt
