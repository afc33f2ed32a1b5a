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

#include <bit>
#include <cmath>
#include <mutex>

#include "Libraries/UBase64.h"
#include "Libraries/UCRC32.h"
#include "Networking/UP2PCrypt.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TMiddleware, TObject)
VT_IMPLEMENT_CLASS(TCustomXKRConnection, TObject)
VT_IMPLEMENT_CLASS(TCustomXKRQuery, TObject)
VT_IMPLEMENT_CLASS(TXKRField, TObject)
VT_IMPLEMENT_CLASS(TXKRParam, TObject)

const char16_t* const DBEngineShortCodes[kDBEngineCount] = {u"FDB", u"MSA", u"GEN", u"ORA",
                                                            u"MSSQL", u"SQLite", u"pgSQL"};

const char16_t* const XKRFieldTypeNames[kXKRFieldTypeCount] = {
    u"Unknown", u"String", u"Integer", u"Float", u"DateTime", u"Blob", u"Currency", u"Int64"};

namespace {

// The process error log's "MSG" line (through the hook until the error log unit provides it).
void LogXKRMessage(const String& text) { CallCrashLogHook(u"MSG", text, String()); }

[[noreturn]] void RaiseAbstract(const TObject* object, const char16_t* operation) {
  throw EAbstractError(Format(u"%s.%s : abstract", {object->ClassName(), operation}));
}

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
  static std::mutex lock;
  return lock;
}
// Sorted, case-insensitive; upper-cased names carrying their TMiddleware (owned). Guarded by
// RegistryLock; made on first use.
TXStringList* gMiddlewares = nullptr;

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
std::atomic<TXKRTickFunction> gIdleTickFunction{nullptr};

// ---- little-endian writing into a byte buffer

void PutByte(RawByteString& out, uint8_t b) { out.push_back(static_cast<char>(b)); }

template <class T>
void PutLE(RawByteString& out, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big)
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

void PutUTF16LE(RawByteString& out, StringView s) {
  for (const Char c : s) {
    PutByte(out, static_cast<uint8_t>(c & 0xFF));
    PutByte(out, static_cast<uint8_t>(c >> 8));
  }
}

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

void AppendTaggedString(RawByteString& out, const String& data) {
  const size_t length = data.size();
  if (length == 0) {
    PutByte(out, 0x00);
  } else if (length == 1) {
    PutByte(out, 0x02);
    PutUTF16LE(out, data);
  } else {
    const bool ascii = IsASCII(data);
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
  if (list.Find(key, index)) throw Exception(Format(u"Duplicate Middleware: %s", {String(name)}));
  auto entry = std::make_unique<TMiddleware>(TMiddlewareClasses{connectionClass, queryClass});
  list.AddObject(key, entry.get());
  entry.release();
}

void UnRegisterMiddleware(StringView name) {
  const String key = UpperCase(name);
  std::lock_guard<std::mutex> guard(RegistryLock());
  if (!gMiddlewares) return;
  int index = 0;
  if (!gMiddlewares->Find(key, index)) return;
  delete gMiddlewares->Objects(index);
  gMiddlewares->Delete(index);
}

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

void EXKRException::CreateWithInfos(const String& msg, const String& server, const String& dbParams) {
  throw EXKRLostConnexion(Format(u"%s\r\nP2PServer=%s\r\nDBParams=%s",
                                 {msg, server, MaskPasswordsInCommaText(dbParams)}));
}

EXKRException EXKRException::CreateForConnectionClass(StringView msg, const TCustomXKRConnection* conn) {
  return EXKRException(Format(msg, {conn->ClassName()}));
}

EXKRConnexionFailed EXKRConnexionFailed::CreateOnException(const Exception& E) {
  return EXKRConnexionFailed(Format(u"%0:s: %1:s", {E.ClassName(), E.Message}));
}

}  // namespace StdXKR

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

uint64_t IdleTickCount() {
  const TXKRTickFunction function = gIdleTickFunction.load();
  return function ? function() : GetTickCount64();
}

uint32_t XKRCurrentThreadID() { return static_cast<uint32_t>(CurrentThreadId()); }

// ---- TCustomXKRConnection

TCustomXKRConnection::TCustomXKRConnection() : FTimeStamp(Now()), FTickStamp(IdleTickCount()) {}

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
  FConnectionID = ++gConnectionIDCounter;
  try {
    DoOpen();
  } catch (...) {
    FConnectionID = 0;
    throw;
  }
}

void TCustomXKRConnection::Close() {
  FConnectionID = 0;
  DoClose();
}

void TCustomXKRConnection::IncUse() {
  FTimeStamp = Now();
  FTickStamp = IdleTickCount();
  ++FUsedCount;
}

String TCustomXKRConnection::NewSavePointName() {
  ++FSavePointCount;
  return Format(u"XKRSP_%d", {FSavePointCount});
}

void TCustomXKRConnection::LogRecreateBrokenConnexionError(const String& step, const Exception& E) {
  FNotPoolable = true;
  LogXKRMessage(Format(u"%s.RecreateBrokenConnexion %s, %s: %s", {ClassName(), step, E.ClassName(), E.Message}));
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

void TCustomXKRQuery::AddField(TXKRField* field) {
  std::unique_ptr<TXKRField> owned(field);
  owned->FOwner = this;
  owned->FCheckActiveRecord = FCheckActiveRecord;
  FFields.push_back(std::move(owned));
}

void TCustomXKRQuery::ClearFields() {
  FFields.clear();
  FFieldNamesIndex.reset();
}

void TCustomXKRQuery::AddParam(TXKRParam* param) {
  std::unique_ptr<TXKRParam> owned(param);
  if (!FParams) FParams = std::make_unique<std::vector<std::unique_ptr<TXKRParam>>>();
  FParams->push_back(std::move(owned));
}

void TCustomXKRQuery::InitEmptyParams() {
  if (!FParams) FParams = std::make_unique<std::vector<std::unique_ptr<TXKRParam>>>();
}

void TCustomXKRQuery::ClearParams() { FParams.reset(); }

void TCustomXKRQuery::EnsureParams() {
  if (FParams) return;
  FParams = std::make_unique<std::vector<std::unique_ptr<TXKRParam>>>();
  try {
    PopulateParams();
  } catch (...) {
    if (FParams && FParams->empty()) FParams.reset();
    throw;
  }
}

TXKRParam* TCustomXKRQuery::FindParam(const String& ParamName) {
  EnsureParams();
  for (const auto& param : *FParams)
    if (param->SameParamName(ParamName)) return param.get();
  return nullptr;
}

TXKRParam* TCustomXKRQuery::ParamByIndex(int32_t index) {
  EnsureParams();
  if (index < 0 || index >= static_cast<int32_t>(FParams->size()))
    throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return (*FParams)[static_cast<size_t>(index)].get();
}

// ---- TXKRField

void TXKRField::Refuse(const char16_t* typeWord) const {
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

String TXKRField::AsBase64Blob() { return BytesToLatin1(Base64Encode(AsBlob(), kBase64CRLF)); }
uint32_t TXKRField::AsBlobCRC32() { return CRC32String(AsBlobData()); }
RawByteString TXKRField::AsBlobSHA3() { return SHA3_256(AsBlobData()); }
TDateTime TXKRField::AsDate() { return std::trunc(AsDateTime()); }

TDateTime TXKRField::AsTime() {
  const TDateTime value = AsDateTime();
  return value - std::trunc(value);
}

int64_t TXKRField::AsUnixTime() {
  const double milliseconds = std::round((AsDateTime() - kUnixDateDelta) * static_cast<double>(kMSecsPerDay));
  // Beyond about 292,000 years the count no longer fits (and NaN never does).
  if (!(std::fabs(milliseconds) < 9.2e18)) throw EConvertError(u"Invalid date-time value in AsUnixTime");
  return static_cast<int64_t>(milliseconds) / 1000;
}

RawByteString TXKRField::AsBlob() {
  const int64_t limit = FOwner ? FOwner->MaxBlobSize() : 0;
  if (limit == MaxBlobSizeAsCRC32) return CRC32BigEndian(AsBlobCRC32());
  if (limit == MaxBlobSizeAsSHA3) return AsBlobSHA3();
  return AsBlobData();
}

void TXKRField::WriteToStream(TStream* aStream, TXKRFieldFormat format, int32_t maxBlobSize) {
  RawByteString out;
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
      if (maxBlobSize == static_cast<int32_t>(MaxBlobSizeAsCRC32)) {
        AppendSizedBytes(out, CRC32BigEndian(AsBlobCRC32()));
      } else if (maxBlobSize == static_cast<int32_t>(MaxBlobSizeAsSHA3)) {
        AppendSizedBytes(out, AsBlobSHA3());
      } else if (maxBlobSize < 0) {
        AppendSizedBytes(out, std::string_view());
      } else {
        const RawByteString blob = AsBlob();
        std::string_view bytes(blob);
        if (maxBlobSize > 0 && static_cast<size_t>(maxBlobSize) < bytes.size()) bytes = bytes.substr(0, maxBlobSize);
        AppendSizedBytes(out, bytes);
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
      length = ReadLE<int32_t>(aStream);
      break;
    default:
      AssertFailed(Format(u"ReadUnicodeFromStream : unknown tag %d", {static_cast<int>(tag)}), UnitNameOf(__FILE__),
                   __LINE__);
  }
  const bool wide = tag == 0x04 || tag == 0x06;
  CheckRemaining(aStream, length, wide ? 2 : 1, kCaller);
  if (!wide) {
    data = AnsiToString(aStream->ReadRaw(length));
    return;
  }
  const RawByteString bytes = aStream->ReadRaw(length * 2);
  if (static_cast<int64_t>(bytes.size()) != length * 2) throw EReadError(u"Stream read error");
  data.resize(static_cast<size_t>(length));
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<Char>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
}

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

void TXKRParam::SetAsTime(TDateTime value) {
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  DecodeTime(value, hour, minute, second, millisecond);
  const int64_t sinceMidnight = ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
  SetAsDateTime(static_cast<double>(sinceMidnight) / static_cast<double>(kMSecsPerDay));
}

void TXKRParam::SetAsCurrency(Currency) { RaiseAbstract(this, u"SetAsCurrency"); }
String TXKRParam::ParamName() { RaiseAbstract(this, u"ParamName"); }
bool TXKRParam::SameParamName(const String& aName) { return SameTextASCII(aName, ParamName()); }
void TXKRParam::SetNull() { RaiseAbstract(this, u"SetNull"); }
String TXKRParam::GetStrDebugValue() { return u"GetStrDebugValue not suppported by " + ClassName(); }
void TXKRParam::SetType(TXKRFieldType) { RaiseAbstract(this, u"SetType"); }

void TXKRParam::AsDateTime(TDateTime value) {
  if (value == 0.0)
    SetNull();
  else
    SetAsDateTime(value);
}

void TXKRParam::SetAsField(TXKRField* field) {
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

// ---- unit start-up and shut-down

void InitStdXKR() {}

void FiniStdXKR() {
  std::lock_guard<std::mutex> guard(RegistryLock());
  if (!gMiddlewares) return;
  for (int i = gMiddlewares->Count() - 1; i >= 0; --i) delete gMiddlewares->Objects(i);
  FreeAndNil(gMiddlewares);
}

}  // namespace vt
