// XKRP2PProxy: the remote database proxy. A database that only another machine opens is reached
// through a proxy service on a peer-to-peer connection; every driver operation becomes a named
// request (`TPOXKRRequest`) and the service answers with replies (`TPOXKRReply`). This unit holds
// what travels between the two: both packets and their filer layouts, the protocol version and its
// number, the compression negotiation, the row stream of a query (header, rows, batches, end mark),
// errors sent as payload, and the parameter and request-data formats of queries.
//
// Both packets execute on the receiving peer connection's own thread. A request is handed to the
// process-wide request handler (the proxy service installs it); a reply with connection handle 0
// stores the connection-less answers ("XKRAliases", "ServerVersion"), any other reply goes to the
// client's reply dispatch (XKRP2PClient), which drops replies for connections that no longer exist.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Networking/CPeerToPeer.h"
#include "Networking/UP2PStaticRoutes.h"
#include "XKR/StdXKR.h"
#include "XKR/XKR.h"
#include "platform/rtl/Variants.h"

namespace vt {

class TStream;

// ---- constants

// The protocol version of this system, sent in front of "OpenDB" and answered by the service.
extern const char* const kP2PProxyVersion;  // "v3.00"
// The port of the service name "xkr", used when a client names the service without a port.
constexpr int kP2PProxyDefaultPort = 3562;
// A row batch closes once its block holds this many bytes (tested before each row).
constexpr int64_t kP2PProxyBatchBytes = 262144;
// The last bytes of a row stream: the 32-bit integer -1.
extern const char kP2PProxyEndMark[4];

// ---- exceptions (ClassName gives the names that travel in "Exception" payloads)

// A plain error of the proxy; the service's errors arrive on the client as the remote one.
VT_EXCEPTION(EXKRP2PException, Exception);
class EXKRP2PRemoteException : public XKR::EXKRRemoteException {
 public:
  using EXKRRemoteException::EXKRRemoteException;
  const char16_t* ClassName() const override { return u"EXKRP2PRemoteException"; }
  std::shared_ptr<const Exception> Clone() const override {
    return std::make_shared<EXKRP2PRemoteException>(*this);
  }
  [[noreturn]] void Rethrow() const override { throw *this; }
};

// ---- packets

// What both packets carry around their text: the connection and query handles and the run number of
// the query (written first, as Int64), and the data (written last).
class TXKRPacketHandles {
 public:
  uint64_t ConnexionID() const { return FConnexionID; }
  void SetConnexionID(uint64_t v) { FConnexionID = v; }
  uint64_t QueryID() const { return FQueryID; }
  void SetQueryID(uint64_t v) { FQueryID = v; }
  int32_t QueryIter() const { return FQueryIter; }
  void SetQueryIter(int32_t v) { FQueryIter = v; }
  const RawByteString& Data() const { return FData; }
  void SetData(RawByteString v) { FData = std::move(v); }
  // The data, moved out (a row batch with a large blob is not copied on its way to the query).
  RawByteString TakeData() { return std::move(FData); }

 protected:
  void WriteHandles(TVirtualWriter* writer) const;
  void ReadHandles(TVirtualReader* reader);

  uint64_t FConnexionID = 0;
  uint64_t FQueryID = 0;
  int32_t FQueryIter = 0;
  RawByteString FData;
};

// Client to service. Version mark 1 when QueryName is not empty, else 0; the handles and the run
// number are written as Int64.
class TPOXKRRequest : public TP2PPacketObject, public TXKRPacketHandles {
  VT_CLASS(TPOXKRRequest, TP2PPacketObject)
 public:
  TPOXKRRequest();
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;
  // Hands the request to the process-wide request handler (dropped without one); frees it.
  void Execute() override;
  size_t LargeValueSize() const override { return FData.size(); }

  const RawByteString& QueryName() const { return FQueryName; }
  void SetQueryName(const RawByteString& v) { FQueryName = v; }
  const RawByteString& Request() const { return FRequest; }
  void SetRequest(const RawByteString& v) { FRequest = v; }

 private:
  RawByteString FQueryName;
  RawByteString FRequest;
};

// Service to client. Version mark 0 only.
class TPOXKRReply : public TP2PPacketObject, public TXKRPacketHandles {
  VT_CLASS(TPOXKRReply, TP2PPacketObject)
 public:
  TPOXKRReply();
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;
  // Handle 0: stores "XKRAliases" / "ServerVersion" answers; otherwise DispatchXKRReply. Frees the
  // reply in every case.
  void Execute() override;
  size_t LargeValueSize() const override { return FData.size(); }

  const RawByteString& Reply() const { return FReply; }
  void SetReply(const RawByteString& v) { FReply = v; }

 private:
  RawByteString FReply;
};

// A static route request of its own class, so that routes between proxy clients and services can
// be told apart from others.
class TPOXKRStaticRouteRequest : public TPOStaticRouteRequest {
  VT_CLASS(TPOXKRStaticRouteRequest, TPOStaticRouteRequest)
 public:
  TPOXKRStaticRouteRequest() = default;
};

// The process-wide request handler (any thread; the handler runs on the peer connection's thread and
// must not free the packet). nullptr removes it.
using TXKRRequestHandler = std::function<void(TPOXKRRequest* request)>;
void SetXKRRequestHandler(TXKRRequestHandler handler);

// The last answers to connection-less "XKRAliases" and "ServerVersion" requests.
RawByteString LastXKRAliases();
String LastXKRServerVersion();

// ---- version and compression

// major × 256 + minor of a version text "v<major>.<2-digit minor>" (only its first five characters
// count). Raises EXKRP2PException "Incompatible P2PProxy version." when those characters compare
// greater than "v3.00", when the text does not begin with "v", or when major and minor are not
// both decimal digits around a ".".
int32_t P2PProxyVersionNumber(std::string_view data);

// The compression of the replies a service builds for a client: value compared in lower case.
TP2PCompression P2PProxyCompression(const String& value, int32_t clientVersion);

// ---- row stream

struct TXKRColumnInfo {
  String Name;
  TXKRFieldType DataType = XKRftUnknown;
};

// The UTF-8 comma text of "name=digit" items; a field whose DataType raises is announced as "1";
// no fields gives "no_data=2".
RawByteString BuildRowStreamHeader(const std::vector<TXKRField*>& fields);
// The columns of a header: each item is the name, "=" and one type digit (after the last "=", so a
// name may hold "="). EXKRP2PException "Invalid header item "%s"" for an item without "=" or whose
// type is not one digit "0".."7".
std::vector<TXKRColumnInfo> ParseRowStreamHeader(const RawByteString& header);

// One row: the byte 0, then each field in the field stream format.
void WriteRowToStream(TStream* stream, const std::vector<TXKRField*>& fields, TXKRFieldFormat format,
                      int32_t maxBlobSize);

// What a batch writer reads rows from: the open result of the service.
class IXKRRowSource {
 public:
  virtual ~IXKRRowSource() = default;
  virtual bool Eof() = 0;
  // Writes the current row (WriteRowToStream).
  virtual void WriteRow(TStream* stream) = 0;
  virtual void Next() = 0;
};

// Appends rows to block until the bytes written by this call reach kP2PProxyBatchBytes (tested
// before each row), the source ends, or rowsSent reaches maxRowCount (when positive); the last two
// write the end mark and return true.
bool WriteRowBatch(TStream* block, IXKRRowSource& source, uint32_t maxRowCount, uint32_t& rowsSent);

// ---- errors as payload

// UTF-8 of class name + ", " + message, one line feed, then the exception's JSON crash report.
RawByteString ExceptionPayload(const Exception& e);

// ---- fields of received rows

// A field of a proxy query: its value is read from the row stream (ReadFromStream); a null flag
// (or the null tag) sets it null and resets the value. Every accessor first calls the check
// callback. Accessors a class does not list below refuse (the base's "Cannot access" error).
class TXKRP2PField : public TXKRField {
  VT_CLASS(TXKRP2PField, TXKRField)
 public:
  TXKRP2PField(const String& name, TXKRFieldType dataType) : FName(name), FDataType(dataType) {}
  TXKRFieldType DataType() override { return FDataType; }
  String FieldName() override { return FName; }
  bool IsNull() override;
  using TXKRField::AsString;

 protected:
  // Reads the null flag: true when a value follows (flag 0), false for a null (flag 1).
  // EReadError "<class>.ReadFromStream : invalid null flag %d" for any other byte.
  bool ReadNullFlag(TStream* aStream);
  String FName;
  TXKRFieldType FDataType;
  bool FNull = true;
};

class TXKRP2PIntegerField : public TXKRP2PField {
  VT_CLASS(TXKRP2PIntegerField, TXKRP2PField)
 public:
  explicit TXKRP2PIntegerField(const String& name) : TXKRP2PField(name, XKRftInteger) {}
  void ReadFromStream(TStream* aStream) override;
  String AsString() override;
  int32_t AsInteger() override;
  int64_t AsInt64() override;
  double AsFloat() override;
  TDateTime AsDateTime() override;
  Currency AsCurrency() override;
  int32_t FValue = 0;
};

class TXKRP2PInt64Field : public TXKRP2PField {
  VT_CLASS(TXKRP2PInt64Field, TXKRP2PField)
 public:
  explicit TXKRP2PInt64Field(const String& name) : TXKRP2PField(name, XKRftInt64) {}
  void ReadFromStream(TStream* aStream) override;
  String AsString() override;
  // The low 32 bits when the high 32 bits are all zero or all one; else StdXKR::EXKRException
  // "Int64 field AsInteger overflow" (2,147,483,648 .. 4,294,967,295 read as negative integers).
  int32_t AsInteger() override;
  int64_t AsInt64() override;
  double AsFloat() override;
  TDateTime AsDateTime() override;
  Currency AsCurrency() override;
  int64_t FValue = 0;
};

class TXKRP2PFloatField : public TXKRP2PField {
  VT_CLASS(TXKRP2PFloatField, TXKRP2PField)
 public:
  explicit TXKRP2PFloatField(const String& name) : TXKRP2PField(name, XKRftFloat) {}
  void ReadFromStream(TStream* aStream) override;
  String AsString() override;
  // Rounded halves to even.
  int32_t AsInteger() override;
  int64_t AsInt64() override;
  double AsFloat() override;
  TDateTime AsDateTime() override;
  Currency AsCurrency() override;
  double FValue = 0;
};

class TXKRP2PDateTimeField : public TXKRP2PField {
  VT_CLASS(TXKRP2PDateTimeField, TXKRP2PField)
 public:
  explicit TXKRP2PDateTimeField(const String& name) : TXKRP2PField(name, XKRftDateTime) {}
  void ReadFromStream(TStream* aStream) override;
  String AsString() override;
  int32_t AsInteger() override;
  int64_t AsInt64() override;
  double AsFloat() override;
  TDateTime AsDateTime() override;
  TDateTime FValue = 0;
};

class TXKRP2PStringField : public TXKRP2PField {
  VT_CLASS(TXKRP2PStringField, TXKRP2PField)
 public:
  // format: the string form of the rows (the connection's negotiated one).
  TXKRP2PStringField(const String& name, TXKRFieldFormat format) : TXKRP2PField(name, XKRftString), FFormat(format) {}
  void ReadFromStream(TStream* aStream) override;
  String AsString() override;
  int32_t AsInteger() override;
  int64_t AsInt64() override;
  double AsFloat() override;
  TDateTime AsDateTime() override;
  Currency AsCurrency() override;
  String FValue;

 protected:
  TXKRFieldFormat FFormat;
};

// Always read in the 8-bit form.
class TXKRP2PUnknownField : public TXKRP2PStringField {
  VT_CLASS(TXKRP2PUnknownField, TXKRP2PStringField)
 public:
  explicit TXKRP2PUnknownField(const String& name) : TXKRP2PStringField(name, xkrffANSI) {
    FDataType = XKRftUnknown;
  }
};

class TXKRP2PCurrencyField : public TXKRP2PField {
  VT_CLASS(TXKRP2PCurrencyField, TXKRP2PField)
 public:
  explicit TXKRP2PCurrencyField(const String& name) : TXKRP2PField(name, XKRftCurrency) {}
  void ReadFromStream(TStream* aStream) override;
  String AsString() override;
  int32_t AsInteger() override;
  int64_t AsInt64() override;
  double AsFloat() override;
  Currency AsCurrency() override;
  Currency FValue;
};

class TXKRP2PBlobField : public TXKRP2PField {
  VT_CLASS(TXKRP2PBlobField, TXKRP2PField)
 public:
  explicit TXKRP2PBlobField(const String& name) : TXKRP2PField(name, XKRftBlob) {}
  void ReadFromStream(TStream* aStream) override;
  RawByteString AsBlobData() override;
  RawByteString FValue;
};

// A new field of the class of dataType (a string field reads strings in format).
TXKRP2PField* NewXKRP2PField(const String& name, TXKRFieldType dataType, TXKRFieldFormat format);

// ---- SQL helpers of the client

// The parameter names of an SQL text, in order of appearance, each once (case-insensitive). Quotes
// (' " ` share one flag) and brackets mask; a name starts after ":" and ends at a blank, tab, CR,
// LF, ( ) * + , - / and also at any character that is not a letter, digit, "_", "$" or "#".
std::vector<String> ScanSQLParamNames(const String& sql);

// The probe texts of an engine ("$" for dbFireBird, ...; none for dbMSAccess and dbGeneric).
const std::vector<String>& SQLVaccineProbes(TDBEngine engine);
// Whether sql holds a probe text of one of the engines outside single- or double-quoted parts.
bool SQLHasProbeText(const String& sql, const std::vector<TDBEngine>& engines);

// ---- parameters and query request data

// A query parameter that keeps its value as a variant.
class TXKRP2PParam : public TXKRParam {
  VT_CLASS(TXKRP2PParam, TXKRParam)
 public:
  TXKRP2PParam() = default;
  explicit TXKRP2PParam(const String& name) : FName(name) {}
  void SetAsString(const String& value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsInt64(int64_t value) override;
  void SetAsFloat(double value) override;
  void SetAsDateTime(TDateTime value) override;
  void SetAsBlob(const RawByteString& value) override;
  void SetAsCurrency(Currency value) override;
  String ParamName() override { return FName; }
  void SetNull() override;
  String GetStrDebugValue() override;
  void SetType(TXKRFieldType value) override { FDataType = value; }

  // A blob parameter's value becomes an empty text (its type stays blob).
  void ClearBlobParam();
  // Copies the value into dest by FDataType (a date-time 0.0 makes dest null).
  void SetToParam(TXKRParam* dest);
  // Version 0: "Name", "FieldType" (Int64 ordinal), "Value".
  void WriteToFiler(TVirtualWriter* writer);
  void ReadFromFiler(TVirtualReader* reader);

  const Variant& DirectValue() const { return FValue; }
  void SetDirectValue(const Variant& v) { FValue = v; }
  const String& DirectName() const { return FName; }
  void SetDirectName(const String& v) { FName = v; }
  TXKRFieldType DirectDataType() const { return FDataType; }
  void SetDirectDataType(TXKRFieldType v) { FDataType = v; }

 private:
  String FName;
  TXKRFieldType FDataType = XKRftUnknown;
  Variant FValue;
};

class TXKRP2PParamList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TXKRP2PParam* Items(int index) const { return FItems.at(static_cast<size_t>(index)).get(); }
  void Add(TXKRP2PParam* param) { FItems.emplace_back(param); }
  void Clear() { FItems.clear(); }
  // The first parameter named aName without regard to case; null when absent.
  TXKRP2PParam* ParamByName(const String& aName) const;
  // For each parameter in order: SetToParam into the query's parameter of that name, when any.
  void SetToParamsIfExist(TXKRQuery* query);

 private:
  std::vector<std::unique_ptr<TXKRP2PParam>> FItems;
};

// The Data of "OpenQuery" and "ExecSQL": version 2 when bypassQueryLog, else 1 when maxRowCount is
// not 0, else 0; "SQL", "Count", the parameters, "MaxBlobSize", and "MaxRowCount" in 1 and 2.
RawByteString BuildRequestData(const String& sql, const std::vector<TXKRP2PParam*>& params,
                               int64_t maxBlobSize, uint32_t maxRowCount, bool bypassQueryLog);
struct TXKRRequestData {
  String SQL;
  int64_t MaxBlobSize = 0;
  int64_t MaxRowCount = 0;
  bool BypassQueryLog = false;
};
// Reads request data into result and params (emptied first). EXKRP2PException
// "TXKRP2PQuery: invalid archive version" for a version other than 0, 1, 2; the filer's read
// errors for damaged data.
void ParseRequestData(const RawByteString& data, TXKRRequestData& result, TXKRP2PParamList& params);

// ---- unit start and stop

// Reference-counted: registers the middleware "P2PProxy" and the packet classes TPOXKRReply and
// TPOXKRStaticRouteRequest (not TPOXKRRequest, which only a service registers).
void InitXKRP2PProxy();
void FiniXKRP2PProxy();

}  // namespace vt
