/*
 * Carries database work over the peer connection as packets. A client packs SQL and typed
 * parameters into a request; the service unpacks it, hands it to the installed handler and answers
 * with replies whose data is a text header naming the columns, rows of binary field values and a
 * four-byte end mark. On the client, field objects are created from the header's columns and then
 * read row after row from that stream, in header order. Writer and reader share no lengths or tags
 * for the row values, so both sides must agree on field order, types and string format. Packets
 * free themselves when executed, and one lock guards the state shared between threads.
 */
#include "XKR/XKRP2PProxy.h"

#include <memory>

#include "XKR/XKRP2PClient.h"

#include <cfenv>
#include <cmath>
#include <mutex>

#include "Libraries/Strings.h"
#include "Libraries/UCrashTools.h"
#include "Libraries/UDateTime.h"
#include "platform/rtl/DateUtils.h"
#include "Libraries/XClasses.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/LargeBuffers.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE(TPOXKRRequest, TP2PPacketObject)
VT_IMPLEMENT_CLASS_CREATE(TPOXKRReply, TP2PPacketObject)
VT_IMPLEMENT_CLASS_CREATE(TPOXKRStaticRouteRequest, TPOStaticRouteRequest)
VT_IMPLEMENT_CLASS(TXKRP2PParam, TXKRParam)
VT_IMPLEMENT_CLASS(TXKRP2PField, TXKRField)
VT_IMPLEMENT_CLASS(TXKRP2PIntegerField, TXKRP2PField)
VT_IMPLEMENT_CLASS(TXKRP2PInt64Field, TXKRP2PField)
VT_IMPLEMENT_CLASS(TXKRP2PFloatField, TXKRP2PField)
VT_IMPLEMENT_CLASS(TXKRP2PDateTimeField, TXKRP2PField)
VT_IMPLEMENT_CLASS(TXKRP2PStringField, TXKRP2PField)
VT_IMPLEMENT_CLASS(TXKRP2PUnknownField, TXKRP2PStringField)
VT_IMPLEMENT_CLASS(TXKRP2PCurrencyField, TXKRP2PField)
VT_IMPLEMENT_CLASS(TXKRP2PBlobField, TXKRP2PField)

const char* const kP2PProxyVersion = "v3.00";
// Follows the last row. A row begins with a zero byte (see WriteRowToStream), so the first byte
// after a row already tells a further row from the end.
const char kP2PProxyEndMark[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};

namespace {

// Guards the handler and the two remembered answers below, which packets use while they execute.
// gInitCount is outside it, so calls of InitXKRP2PProxy and FiniXKRP2PProxy must not overlap.
std::mutex gHandlersLock;
TXKRRequestHandler gRequestHandler;
RawByteString gLastAliases;
String gLastServerVersion;
int gInitCount = 0;

}  // namespace

// A request that is already executing keeps the handler it copied, so the old one may still be
// running after this returns. An empty handler makes later requests end without an answer from
// here.
void SetXKRRequestHandler(TXKRRequestHandler handler) {
  std::lock_guard<std::mutex> lock(gHandlersLock);
  gRequestHandler = std::move(handler);
}

// Gives a copy made under the lock, since a reply on another thread may replace the text at the
// same moment. Empty until an "XKRAliases" reply without a connection handle has executed.
RawByteString LastXKRAliases() {
  std::lock_guard<std::mutex> lock(gHandlersLock);
  return gLastAliases;
}

String LastXKRServerVersion() {
  std::lock_guard<std::mutex> lock(gHandlersLock);
  return gLastServerVersion;
}

// ---- packets

void TXKRPacketHandles::WriteHandles(TVirtualWriter* writer) const {
  // The handles are unsigned but travel as signed 64-bit numbers; the casts here and in
  // ReadHandles keep all the bits, so a handle above the signed range comes back unchanged.
  writer->WriteInt64(u"ConnexionID", static_cast<int64_t>(FConnexionID));
  writer->WriteInt64(u"QueryID", static_cast<int64_t>(FQueryID));
  writer->WriteInt64(u"QueryIter", FQueryIter);
}

void TXKRPacketHandles::ReadHandles(TVirtualReader* reader) {
  FConnexionID = static_cast<uint64_t>(reader->ReadInt64(u"ConnexionID"));
  FQueryID = static_cast<uint64_t>(reader->ReadInt64(u"QueryID"));
  FQueryIter = static_cast<int32_t>(reader->ReadInt64(u"QueryIter"));
}

TPOXKRRequest::TPOXKRRequest() { FSynchronizeExecution = false; }

void TPOXKRRequest::WriteToFiler(TVirtualWriter* writer) {
  TP2PPacketObject::WriteToFiler(writer);
  const bool named = !FQueryName.empty();
  // The version tells the reader whether a query name is present: 1 with a name, 0 without one.
  // The name stands between the handles and the request, so ReadFromFiler has to decide by the
  // version before it reads on.
  writer->WriteVersion(named ? 1 : 0);
  WriteHandles(writer);
  if (named) writer->WriteDataString(u"QueryName", FQueryName);
  writer->WriteDataString(u"Request", FRequest);
  writer->WriteDataString(u"Data", FData);
}

void TPOXKRRequest::ReadFromFiler(TVirtualReader* reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 0 && version != 1) RaiseFilerException(version);
  ReadHandles(reader);
  // A version 0 request has no such item, and the name is set to empty rather than left as it was.
  FQueryName = version == 1 ? reader->ReadDataString(u"QueryName") : RawByteString();
  FRequest = reader->ReadDataString(u"Request");
  FData = reader->ReadDataString(u"Data");
}

void TPOXKRRequest::Execute() {
  // The packet owns itself from here and is freed when the handler returns or raises. A handler
  // must therefore neither free the request nor keep its address for later work.
  std::unique_ptr<TPOXKRRequest> self(this);
  TXKRRequestHandler handler;
  {
    // The handler is copied and then called without the lock: it may run for long, and it may
    // itself call functions that take this non-recursive lock.
    std::lock_guard<std::mutex> lock(gHandlersLock);
    handler = gRequestHandler;
  }
  if (handler) handler(this);
}

TPOXKRReply::TPOXKRReply() { FSynchronizeExecution = false; }

void TPOXKRReply::WriteToFiler(TVirtualWriter* writer) {
  TP2PPacketObject::WriteToFiler(writer);
  writer->WriteVersion(0);
  WriteHandles(writer);
  writer->WriteDataString(u"Reply", FReply);
  writer->WriteDataString(u"Data", FData);
}

void TPOXKRReply::ReadFromFiler(TVirtualReader* reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(version);
  ReadHandles(reader);
  FReply = reader->ReadDataString(u"Reply");
  FData = reader->ReadDataString(u"Data");
}

void TPOXKRReply::Execute() {
  // Frees the reply on every way out, including an exception; DispatchXKRReply leaves the freeing
  // to this.
  std::unique_ptr<TPOXKRReply> self(this);
  // Handle 0 means that the reply belongs to no connection object. The two known answers are kept
  // for LastXKRAliases and LastXKRServerVersion, a later one replacing an earlier one; replies of
  // other names are dropped.
  if (FConnexionID == 0) {
    std::lock_guard<std::mutex> lock(gHandlersLock);
    if (FReply == "XKRAliases") gLastAliases = FData;
    else if (FReply == "ServerVersion") gLastServerVersion = UTF8Decode(FData);
    return;
  }
  DispatchXKRReply(this);
}

// ---- version and compression

int32_t P2PProxyVersionNumber(std::string_view data) {
  const std::string_view head = data.substr(0, 5);
  auto refuse = []() -> int32_t { throw EXKRP2PException(u"Incompatible P2PProxy version."); };
  // The emptiness test has to come before head[0]. The comparison with kP2PProxyVersion is one of
  // text, character by character: "v3.01" sorts after "v3.00" and is refused.
  if (head.empty() || head[0] != 'v' || head > std::string_view(kP2PProxyVersion)) return refuse();
  const size_t dot = head.find('.');
  // A dot before index 2 would leave no major digit, and data must still hold two characters after
  // the dot.
  if (dot == std::string_view::npos || dot < 2 || data.size() < dot + 3) return refuse();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  int32_t major = 0;
  for (size_t i = 1; i < dot; ++i) {
    if (!isDigit(head[i])) return refuse();
    major = major * 10 + (head[i] - '0');
  }
  // Read from data and not from head: with a two-digit major, as in "v10.05", the second minor
  // digit lies beyond the five characters of head.
  const char m1 = data[dot + 1], m2 = data[dot + 2];
  if (!isDigit(m1) || !isDigit(m2)) return refuse();
  return major * 256 + (m1 - '0') * 10 + (m2 - '0');
}

// A named setting, in upper or lower case, goes before the client's version; an empty or unknown
// value leaves the choice to the version.
TP2PCompression P2PProxyCompression(const String& value, int32_t clientVersion) {
  const String lower = LowerCase(value);
  if (lower == u"high") return p2pcHigh;
  if (lower == u"none") return p2pcNone;
  if (lower == u"legacy") return p2pcFast;
  // In the numbering of P2PProxyVersionNumber, 532 is "v2.20" (2 * 256 + 20). "synlz" chooses this
  // compression for older clients too, while "legacy" has already been answered above, even for
  // newer ones.
  if (clientVersion >= 532 || lower == u"synlz") return p2pcSynLZ;
  return p2pcFast;
}

// ---- row stream

RawByteString BuildRowStreamHeader(const std::vector<TXKRField*>& fields) {
  TStringList items;
  for (TXKRField* field : fields) {
    int digit = XKRftString;
    try {
      digit = field->DataType();
    } catch (const Exception&) {
      digit = XKRftString;
    }
    // One character has to hold the type, and an ordinal outside the enumeration would put a wrong
    // character there; such a field is announced as a string, like one whose DataType raises.
    if (digit < 0 || digit >= kXKRFieldTypeCount) digit = XKRftString;
    items.Add(field->FieldName() + u"=" + static_cast<Char>(u'0' + digit));
  }
  // A result without fields still gets a header item, so the header text is not empty.
  if (fields.empty()) items.Add(u"no_data=2");
  return UTF8Encode(items.CommaText());
}

std::vector<TXKRColumnInfo> ParseRowStreamHeader(const RawByteString& header) {
  TStringList items;
  items.SetCommaText(UTF8Decode(header));
  std::vector<TXKRColumnInfo> columns;
  columns.reserve(static_cast<size_t>(items.Count()));
  for (int i = 0; i < items.Count(); ++i) {
    const String item = items.Strings(i);
    // The type digit follows the last "=": a column name may hold "=" itself.
    const size_t eq = item.rfind(u'=');
    // The "=" must be the last character but one. For "a=b=1" the last "=" is at index 3 and the
    // size is 5, which gives the name "a=b" and type 1; "a=12" or "a" is refused.
    if (eq == String::npos || eq + 2 != item.size() || item[eq + 1] < u'0' || item[eq + 1] > u'7')
      throw EXKRP2PException(Format(u"Invalid header item \"%s\"", {item}));
    columns.push_back({item.substr(0, eq), static_cast<TXKRFieldType>(item[eq + 1] - u'0')});
  }
  return columns;
}

void WriteRowToStream(TStream* stream, const std::vector<TXKRField*>& fields, TXKRFieldFormat format,
                      int32_t maxBlobSize) {
  const char zero = 0;
  // The zero byte that marks a row, as opposed to the end mark. The values follow without
  // separators, so fields must be in the order used for the header.
  stream->WriteBuffer(&zero, 1);
  for (TXKRField* field : fields) field->WriteToStream(stream, format, maxBlobSize);
}

// Writes rows until the block is full (false) or the result has ended (true, with the end mark
// written). After false, call it again with the same source and the same rowsSent, which counts
// over all batches of a result. A maxRowCount of 0 sets no limit.
bool WriteRowBatch(TStream* block, IXKRRowSource& source, uint32_t maxRowCount, uint32_t& rowsSent) {
  const int64_t start = block->Position();
  for (;;) {
    // Looked at before the block size, so a result that ends just as the block fills up gets its
    // end mark now rather than in a further batch.
    if (source.Eof() || (maxRowCount > 0 && rowsSent >= maxRowCount)) {
      block->WriteBuffer(kP2PProxyEndMark, 4);
      return true;
    }
    // Measured from where this call began, so a header already in the block does not count. The
    // test comes before a row is written: the last row may carry the block past the limit, and a
    // row is never split between batches.
    if (block->Position() - start >= kP2PProxyBatchBytes) return false;
    source.WriteRow(block);
    ++rowsSent;
    source.Next();
  }
}

// ---- errors as payload

RawByteString ExceptionPayload(const Exception& e) {
  // The text before the JSON report reads "class name, message", so it can be shown without
  // parsing the report.
  return UTF8Encode(String(e.ClassName()) + u", " + e.Message) + "\n" + ExceptionToJSONReport(e);
}

// ---- fields of received rows

namespace {

// Rounds halves to even, whatever rounding mode another part of the process left set.
double RoundEven(double v) {
  const int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double r = std::nearbyint(v);
  std::fesetround(saved);
  return r;
}

int64_t RoundToInt64(double v) {
  const double r = RoundEven(v);
  // Written as a negation so that a NaN, which fails both comparisons, is refused as well. The
  // upper bound is excluded because 2^63 exists as a double but not as an int64_t.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
    throw EConvertError(Format(u"%s is not a valid integer value", {FloatToStr(v)}));
  return static_cast<int64_t>(r);
}

int32_t RoundToInt32(double v) { return static_cast<int32_t>(RoundToInt64(v)); }

// A currency rounded to a whole unit, halves to even, in integers: through a double the large
// values (beyond about 9 × 10^11) would lose their fraction first.
int64_t RoundCurrency(Currency c) {
  int64_t q = c.Value / 10000;
  const int64_t r = c.Value % 10000;
  if (r > 5000 || (r == 5000 && (q & 1))) ++q;
  else if (r < -5000 || (r == -5000 && (q & 1))) --q;
  return q;
}

double TextToFloat(const String& text) {
  double v = 0;
  if (!TryStrToFloat(text, v)) throw EConvertError(Format(u"'%s' is not a valid floating point value", {text}));
  return v;
}

}  // namespace

bool TXKRP2PField::IsNull() {
  DoCheckActiveRecord();
  return FNull;
}

// Answers true when a value follows in the stream, which is the opposite of FNull. When it answers
// false the caller must read nothing more, as a null has no value bytes.
bool TXKRP2PField::ReadNullFlag(TStream* aStream) {
  uint8_t flag = 0;
  aStream->ReadBuffer(&flag, 1);
  // The writer only ever puts 0 or 1 here: anything else means the rows are out of step.
  if (flag > 1)
    throw EReadError(Format(u"%s.ReadFromStream : invalid null flag %d", {String(ClassName()), static_cast<int>(flag)}));
  FNull = flag != 0;
  return !FNull;
}

void TXKRP2PIntegerField::ReadFromStream(TStream* aStream) {
  // Field objects are used again for the next row, and a null row leaves the value as it is;
  // without this reset it would show the number of an earlier row. The other field classes clear
  // their value for the same reason.
  FValue = 0;
  if (ReadNullFlag(aStream)) aStream->ReadBuffer(&FValue, 4);
}
String TXKRP2PIntegerField::AsString() { DoCheckActiveRecord(); return IntToStr(FValue); }
int32_t TXKRP2PIntegerField::AsInteger() { DoCheckActiveRecord(); return FValue; }
int64_t TXKRP2PIntegerField::AsInt64() { DoCheckActiveRecord(); return FValue; }
double TXKRP2PIntegerField::AsFloat() { DoCheckActiveRecord(); return FValue; }
TDateTime TXKRP2PIntegerField::AsDateTime() { DoCheckActiveRecord(); return FValue; }
Currency TXKRP2PIntegerField::AsCurrency() {
  DoCheckActiveRecord();
  // Widened before the multiplication: 300,000 * 10,000 is already more than 32 bits can hold.
  return Currency::FromRaw(static_cast<int64_t>(FValue) * 10000);
}

void TXKRP2PInt64Field::ReadFromStream(TStream* aStream) {
  FValue = 0;
  if (ReadNullFlag(aStream)) aStream->ReadBuffer(&FValue, 8);
}
String TXKRP2PInt64Field::AsString() { DoCheckActiveRecord(); return IntToStr(FValue); }
int32_t TXKRP2PInt64Field::AsInteger() {
  DoCheckActiveRecord();
  const uint32_t high = static_cast<uint32_t>(static_cast<uint64_t>(FValue) >> 32);
  if (high != 0 && high != 0xFFFFFFFFu) throw StdXKR::EXKRException(u"Int64 field AsInteger overflow");
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(FValue)));
}
int64_t TXKRP2PInt64Field::AsInt64() { DoCheckActiveRecord(); return FValue; }
double TXKRP2PInt64Field::AsFloat() { DoCheckActiveRecord(); return static_cast<double>(FValue); }
TDateTime TXKRP2PInt64Field::AsDateTime() { DoCheckActiveRecord(); return static_cast<double>(FValue); }
Currency TXKRP2PInt64Field::AsCurrency() {
  DoCheckActiveRecord();
  // A currency holds 1/10,000 units: values beyond about ±922 × 10^12 have no currency form.
  int64_t raw = 0;
  if (__builtin_mul_overflow(FValue, int64_t{10000}, &raw)) throw EIntOverflow(u"Integer overflow");
  return Currency::FromRaw(raw);
}

void TXKRP2PFloatField::ReadFromStream(TStream* aStream) {
  FValue = 0;
  if (ReadNullFlag(aStream)) aStream->ReadBuffer(&FValue, 8);
}
String TXKRP2PFloatField::AsString() { DoCheckActiveRecord(); return FloatToStr(FValue); }
int32_t TXKRP2PFloatField::AsInteger() { DoCheckActiveRecord(); return RoundToInt32(FValue); }
int64_t TXKRP2PFloatField::AsInt64() { DoCheckActiveRecord(); return RoundToInt64(FValue); }
double TXKRP2PFloatField::AsFloat() { DoCheckActiveRecord(); return FValue; }
TDateTime TXKRP2PFloatField::AsDateTime() { DoCheckActiveRecord(); return FValue; }
Currency TXKRP2PFloatField::AsCurrency() {
  DoCheckActiveRecord();
  // Scaled to 1/10,000 units first and then rounded, halves to even: 0.03125 becomes 312.5 and
  // then 312, which is 0.0312. A result beyond 64 bits raises EConvertError.
  return Currency::FromRaw(RoundToInt64(FValue * 10000.0));
}

void TXKRP2PDateTimeField::ReadFromStream(TStream* aStream) {
  FValue = 0;
  if (ReadNullFlag(aStream)) aStream->ReadBuffer(&FValue, 8);
}
String TXKRP2PDateTimeField::AsString() { DoCheckActiveRecord(); return DateTimeToStr(FValue); }
int32_t TXKRP2PDateTimeField::AsInteger() { DoCheckActiveRecord(); return RoundToInt32(FValue); }
int64_t TXKRP2PDateTimeField::AsInt64() { DoCheckActiveRecord(); return RoundToInt64(FValue); }
double TXKRP2PDateTimeField::AsFloat() { DoCheckActiveRecord(); return FValue; }
TDateTime TXKRP2PDateTimeField::AsDateTime() { DoCheckActiveRecord(); return FValue; }

void TXKRP2PStringField::ReadFromStream(TStream* aStream) {
  FValue.clear();
  // In this format ReadUnicodeFromStream reads the null state itself and sets FNull; calling
  // ReadNullFlag as well would take a byte too many and put the rows out of step.
  if (FFormat == xkrffUnicode) {
    TXKRField::ReadUnicodeFromStream(aStream, FValue, FNull);
    if (FNull) FValue.clear();
    return;
  }
  if (!ReadNullFlag(aStream)) return;
  // n sizes the buffer below without a further test, and a negative number would turn into a huge
  // size_t, so the length has to come through ReadCheckedStreamLength.
  const int32_t n = ReadCheckedStreamLength(aStream, 1, u"TXKRP2PStringField.ReadFromStream");
  RawByteString bytes(static_cast<size_t>(n), '\0');
  if (n > 0) aStream->ReadBuffer(bytes.data(), n);
  FValue = AnsiToString(bytes);
}
String TXKRP2PStringField::AsString() { DoCheckActiveRecord(); return FValue; }
int32_t TXKRP2PStringField::AsInteger() { DoCheckActiveRecord(); return StrToInt(FValue); }
int64_t TXKRP2PStringField::AsInt64() { DoCheckActiveRecord(); return StrToInt64(FValue); }
double TXKRP2PStringField::AsFloat() { DoCheckActiveRecord(); return TextToFloat(FValue); }
TDateTime TXKRP2PStringField::AsDateTime() { DoCheckActiveRecord(); return StrToDateTimeLenient(FValue); }
Currency TXKRP2PStringField::AsCurrency() {
  DoCheckActiveRecord();
  return StrToCurr(FValue);
}

void TXKRP2PCurrencyField::ReadFromStream(TStream* aStream) {
  FValue = Currency();
  if (ReadNullFlag(aStream)) aStream->ReadBuffer(&FValue.Value, 8);
}
String TXKRP2PCurrencyField::AsString() { DoCheckActiveRecord(); return CurrToStr(FValue); }
int32_t TXKRP2PCurrencyField::AsInteger() { DoCheckActiveRecord(); return static_cast<int32_t>(RoundCurrency(FValue)); }
int64_t TXKRP2PCurrencyField::AsInt64() { DoCheckActiveRecord(); return RoundCurrency(FValue); }
double TXKRP2PCurrencyField::AsFloat() { DoCheckActiveRecord(); return FValue.ToDouble(); }
Currency TXKRP2PCurrencyField::AsCurrency() { DoCheckActiveRecord(); return FValue; }

void TXKRP2PBlobField::ReadFromStream(TStream* aStream) {
  // Needed for more than null rows: the direct path below appends to FValue and would otherwise
  // add to the previous row's bytes.
  FValue.clear();
  if (!ReadNullFlag(aStream)) return;
  const int32_t n = ReadCheckedStreamLength(aStream, 1, u"TXKRP2PBlobField.ReadFromStream");
  // From the row stream the bytes are taken straight from its string: a large value is not
  // cleared before it is copied.
  if (auto* rows = dynamic_cast<TStringStream*>(aStream); rows && AppendFromStringStream(*rows, FValue, static_cast<size_t>(n)))
    return;
  FValue.resize(static_cast<size_t>(n));
  if (n > 0) aStream->ReadBuffer(FValue.data(), n);
}
RawByteString TXKRP2PBlobField::AsBlobData() {
  DoCheckActiveRecord();
  RawByteString copy;
  // Room is reserved before the copy, so that assign need not allocate. The caller's copy stays
  // valid when the field reads its next row.
  ReserveLarge(copy, FValue.size());
  copy.assign(FValue);
  return copy;
}

// Creates the field object for one header column; nothing here keeps it, so it belongs to the
// caller. The format matters to string fields only. Types without a case of their own become
// TXKRP2PUnknownField, which descends from the string field.
TXKRP2PField* NewXKRP2PField(const String& name, TXKRFieldType dataType, TXKRFieldFormat format) {
  switch (dataType) {
    case XKRftString: return new TXKRP2PStringField(name, format);
    case XKRftInteger: return new TXKRP2PIntegerField(name);
    case XKRftFloat: return new TXKRP2PFloatField(name);
    case XKRftDateTime: return new TXKRP2PDateTimeField(name);
    case XKRftBlob: return new TXKRP2PBlobField(name);
    case XKRftCurrency: return new TXKRP2PCurrencyField(name);
    case XKRftInt64: return new TXKRP2PInt64Field(name);
    default: return new TXKRP2PUnknownField(name);
  }
}

// ---- SQL helpers of the client

namespace {

bool IsNameChar(Char c) {
  // Characters from 0x80 up all count as part of a name. That includes both halves of a surrogate
  // pair, so a name holding such a character is not cut.
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'$' || c == u'#' || c >= 0x80;
}

}  // namespace

// Collects the names that follow a ":" outside quotes and brackets, in order of first appearance.
// Names that differ only in case count as one, and the first spelling is kept.
std::vector<String> ScanSQLParamNames(const String& sql) {
  std::vector<String> names;
  auto add = [&](const String& name) {
    const String lower = LowerCase(name);
    for (const String& n : names)
      if (LowerCase(n) == lower) return;
    names.push_back(name);
  };
  bool inQuote = false, inBracket = false;
  size_t p = 0;  // 1-based start of the current name, 0 when none
  for (size_t i = 0; i < sql.size(); ++i) {
    const Char c = sql[i];
    // Ends the running name before the character is looked at for itself, so in ":a:b" the second
    // ":" ends "a" and also starts "b". For ":id," p is 2 and the comma is at i = 3, which gives
    // substr(1, 2) = "id". A ":" with no name character after it, as in ":=", adds nothing.
    if (p > 0 && !IsNameChar(c)) {
      if (i + 1 > p) add(sql.substr(p - 1, i + 1 - p));
      p = 0;
    }
    if (c == u'\'' || c == u'"' || c == u'`') {
      if (!inBracket) inQuote = !inQuote;
    } else if (c == u'[' || c == u']') {
      if (!inQuote) inBracket = !inBracket;
    } else if (c == u':') {
      if (!inQuote && !inBracket) p = i + 2;
    }
  }
  // A name that reaches the end of the text has no character to end it in the loop. A ":" as the
  // very last character leaves p at size + 1 and adds nothing.
  if (p > 0 && p <= sql.size()) add(sql.substr(p - 1));
  return names;
}

const std::vector<String>& SQLVaccineProbes(TDBEngine engine) {
  // Indexed by the ordinal of TDBEngine: the rows must stay in the order of that enumeration, and
  // a new engine needs its own row.
  static const std::vector<String> probes[kDBEngineCount] = {
      {u"$"},                                      // dbFireBird
      {},                                          // dbMSAccess
      {},                                          // dbGeneric
      {u"LENGTH(SYSDATE)", u"ROWNUM=ROWNUM"},      // dbOracle
      {u"SQUARE(", u"XACT_STATE("},                // dbMSSQLServer
      {u"LAST_INSERT_ROWID()="},                   // dbSQLite
      {u"QUOTE_IDENT(NULL)", u"[RANDNUM]"},        // dbPostgreSQL
  };
  // An ordinal beyond the table is answered with the row of dbGeneric, which is empty, so such an
  // engine matches nothing.
  return probes[engine < kDBEngineCount ? engine : dbGeneric];
}

bool SQLHasProbeText(const String& sql, const std::vector<TDBEngine>& engines) {
  for (TDBEngine engine : engines)
    for (const String& probe : SQLVaccineProbes(engine)) {
      // Each probe scans the text anew, starting outside quotes. Only the character that opened a
      // quoted part closes it, so the apostrophe in "it's" within double quotes does not open
      // another one. A doubled quote closes and opens again at once, which keeps the scan in step.
      Char quote = 0;
      for (size_t i = 0; i < sql.size(); ++i) {
        const Char c = sql[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == u'\'' || c == u'"') {
          quote = c;
        } else if (sql.compare(i, probe.size(), probe) == 0) {
          return true;
        }
      }
    }
  return false;
}

// ---- parameters

void TXKRP2PParam::SetAsString(const String& value) {
  FValue = Variant(value);
  FDataType = XKRftString;
}

void TXKRP2PParam::SetAsInteger(int32_t value) {
  FValue = Variant(value);
  FDataType = XKRftInteger;
}

void TXKRP2PParam::SetAsInt64(int64_t value) {
  FValue = Variant(static_cast<long long>(value));
  FDataType = XKRftInt64;
}

void TXKRP2PParam::SetAsFloat(double value) {
  FValue = Variant(value);
  FDataType = XKRftFloat;
}

void TXKRP2PParam::SetAsDateTime(TDateTime value) {
  FValue = Variant::FromDateTime(value);
  FDataType = XKRftDateTime;
}

void TXKRP2PParam::SetAsBlob(const RawByteString& value) {
  FValue = Variant(value);
  FDataType = XKRftBlob;
}

void TXKRP2PParam::SetAsCurrency(Currency value) {
  FValue = Variant(value);
  FDataType = XKRftCurrency;
}

void TXKRP2PParam::SetNull() {
  FValue = Variant::Null();
  // There is no separate null flag: XKRftUnknown stands for null, and SetToParam turns it into
  // Clear on the target parameter.
  FDataType = XKRftUnknown;
}

String TXKRP2PParam::GetStrDebugValue() { return VarToStr(FValue); }

void TXKRP2PParam::ClearBlobParam() {
  // Only the content goes. The type stays XKRftBlob, so the parameter is afterwards passed on as
  // an empty blob and not as null; parameters of other types are left alone.
  if (FDataType == XKRftBlob) FValue = Variant(String());
}

namespace {

// A blob value as bytes: a byte string as it is, any other value through the ANSI code page.
RawByteString BlobBytes(const Variant& value) {
  if (value.VType() == varString) return value.AsRawByteString();
  return StringToAnsi(VarToStr(value));
}

}  // namespace

void TXKRP2PParam::SetToParam(TXKRParam* dest) {
  switch (FDataType) {
    case XKRftUnknown:
      dest->Clear();
      break;
    case XKRftString:
      dest->SetAsString(VarToStr(FValue));
      break;
    case XKRftInteger:
      dest->SetAsInteger(static_cast<int32_t>(VarToInt64(FValue)));
      break;
    case XKRftFloat:
      dest->SetAsFloat(FValue.AsDouble());
      break;
    case XKRftDateTime:
      dest->AsDateTime(FValue.AsDateTime());
      break;
    case XKRftBlob:
      dest->SetAsBlob(BlobBytes(FValue));
      break;
    case XKRftCurrency:
      dest->SetAsCurrency(FValue.AsCurrency());
      break;
    case XKRftInt64:
      dest->SetAsInt64(VarToInt64(FValue));
      break;
    default:
      VT_ASSERT(false);
  }
}

void TXKRP2PParam::WriteToFiler(TVirtualWriter* writer) {
  writer->WriteVersion(0);
  writer->WriteString(u"Name", FName);
  writer->WriteInt64(u"FieldType", FDataType);
  // A blob given as another kind of variant is turned into bytes before it leaves, by the same
  // conversion that SetToParam uses. ReadFromFiler reads "Value" as a variant in both cases.
  if (FDataType == XKRftBlob && FValue.VType() != varString)
    writer->WriteDataString(u"Value", BlobBytes(FValue));
  else
    WriteFilerVariant(writer, u"Value", FValue);
}

void TXKRP2PParam::ReadFromFiler(TVirtualReader* reader) {
  const int64_t version = reader->ReadVersion();
  VT_ASSERT(version == 0);
  FName = reader->ReadString(u"Name");
  const int64_t type = reader->ReadInt64(u"FieldType");
  // An ordinal outside the enumeration comes only from damaged or foreign data.
  if (type < 0 || type >= kXKRFieldTypeCount)
    throw EXKRP2PException(Format(u"Invalid parameter type %d", {type}));
  FDataType = static_cast<TXKRFieldType>(type);
  FValue = ReadFilerVariant(reader, u"Value");
}

// Ignores case and gives the first match, or null when there is none. The list keeps ownership of
// the result.
TXKRP2PParam* TXKRP2PParamList::ParamByName(const String& aName) const {
  const String wanted = LowerCase(aName);
  for (const auto& p : FItems)
    if (LowerCase(p->DirectName()) == wanted) return p.get();
  return nullptr;
}

// Matches by name. A parameter the query does not have is skipped, and one of the query that is
// not in the list keeps its value.
void TXKRP2PParamList::SetToParamsIfExist(TXKRQuery* query) {
  for (const auto& p : FItems)
    if (TXKRParam* dest = query->FindParam(p->DirectName())) p->SetToParam(dest);
}

// ---- query request data

RawByteString BuildRequestData(const String& sql, const std::vector<TXKRP2PParam*>& params,
                               int64_t maxBlobSize, uint32_t maxRowCount, bool bypassQueryLog) {
  TStringStream stream;
  {
    // The inner block ends the writer before DataString is taken: it works through a buffer of
    // 16384 bytes, and the end of the request could still be in it.
    TBinaryWriter writer(&stream, 16384);
    // Version 2 says by itself that the query log is bypassed, and it carries MaxRowCount even
    // when that is 0. Otherwise a row limit gives version 1 and no limit gives version 0, which
    // leaves the item out. ParseRequestData must follow the same rule.
    const int version = bypassQueryLog ? 2 : (maxRowCount != 0 ? 1 : 0);
    writer.WriteVersion(version);
    writer.WriteString(u"SQL", sql);
    writer.WriteInt64(u"Count", static_cast<int64_t>(params.size()));
    for (TXKRP2PParam* p : params) p->WriteToFiler(&writer);
    writer.WriteInt64(u"MaxBlobSize", maxBlobSize);
    if (version != 0) writer.WriteInt64(u"MaxRowCount", maxRowCount);
  }
  return stream.DataString();
}

// Reads the items in the order BuildRequestData wrote them. If reading raises, result and params
// may be partly filled, so the caller must not use them then.
void ParseRequestData(const RawByteString& data, TXKRRequestData& result, TXKRP2PParamList& params) {
  params.Clear();
  TStringStream stream(data);
  TBinaryReader reader(&stream, 16384);
  const int64_t version = reader.ReadVersion();
  if (version < 0 || version > 2) throw EXKRP2PException(u"TXKRP2PQuery: invalid archive version");
  result.SQL = reader.ReadString(u"SQL");
  const int64_t count = reader.ReadInt64(u"Count");
  // A parameter takes at least its version, name, type and value tags; the arrays a value may hold
  // share the read's budget with the parameters still to come.
  TStoredItems items(&reader, count, 4);
  for (int64_t i = 0; i < count; ++i) {
    items.Next();
    auto owned = std::make_unique<TXKRP2PParam>();
    TXKRP2PParam* p = owned.get();
    params.Add(p);  // the list owns it from here (a refused growth leaves it to `owned`)
    owned.release();
    p->ReadFromFiler(&reader);
  }
  result.MaxBlobSize = reader.ReadInt64(u"MaxBlobSize");
  // Version 0 carries no limit; 0 stands for that here, as it does for maxRowCount in
  // WriteRowBatch.
  result.MaxRowCount = version >= 1 ? reader.ReadInt64(u"MaxRowCount") : 0;
  result.BypassQueryLog = version == 2;
}

// ---- unit start and stop

void InitXKRP2PProxy() {
  // Calls are counted: the first one does the work, and FiniXKRP2PProxy undoes it at the last
  // matching call.
  if (gInitCount++ > 0) return;
  InitXKRP2PClient();
  RegisterClasses({TPOXKRReply::StaticClass(), TPOXKRStaticRouteRequest::StaticClass()});
}

void FiniXKRP2PProxy() {
  // A call without a matching start is ignored and does not take the count below zero. The steps
  // below run in the reverse order of the start.
  if (gInitCount == 0 || --gInitCount > 0) return;
  UnRegisterClass(TPOXKRReply::StaticClass());
  UnRegisterClass(TPOXKRStaticRouteRequest::StaticClass());
  FiniXKRP2PClient();
  // Taken only after the client has stopped, so FiniXKRP2PClient runs without this lock. The
  // remembered answers are emptied so that a later start does not show those of an earlier
  // service.
  std::lock_guard<std::mutex> lock(gHandlersLock);
  gLastAliases.clear();
  gLastServerVersion.clear();
}

}  // namespace vt
