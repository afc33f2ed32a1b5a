// FakeMiddleware: a driver of the test suite, registered as "Fake". Its connections open and close
// without a database, can be told to fail (open, close, connected check), to lose their connection
// and to stay in a transaction, and count the calls made on them; its queries hold fields and
// parameters that the tests put in. Everything a test sets lives in TFakeControl, reset per test.
#pragma once

#include <atomic>
#include <functional>
#include <variant>

#include "XKR/StdXKR.h"

namespace vt::test {

// Shared switches and counters of every fake connection (reset by ResetFakeControl).
struct TFakeControl {
  std::atomic<int> FailOpens{0};         // the next n DoOpen calls raise "Fake open failed"
  std::atomic<int> FailCloses{0};        // the next n DoClose calls raise "Fake close failed"
  std::atomic<int> StuckCommits{0};      // the next n Commit calls return with the transaction still open
  std::atomic<int> FailStateChecks{0};   // the next n InTransaction calls raise "Fake state unknown"
  std::atomic<int> FailRollbacks{0};     // the next n RollBack calls raise "Fake rollback failed", still in the transaction
  std::atomic<int> Opens{0}, Closes{0}, Rollbacks{0};
  std::atomic<int> Alive{0};             // connections constructed and not yet destroyed
  std::atomic<int> OpenDelayMs{0};       // DoOpen sleeps this long first
  std::atomic<int> QueriesAlive{0};      // fake queries constructed and not yet destroyed
};
TFakeControl& FakeControl();
void ResetFakeControl();

class TFakeConnection : public TCustomXKRConnection {
  VT_CLASS(TFakeConnection, TCustomXKRConnection)
 public:
  TFakeConnection();
  ~TFakeConnection() override;

  bool Connected() override { return FOpened && !FLost; }
  void StartTransaction(TXKRTransactionMode) override { FInTransaction = true; }
  void Commit() override;
  void RollBack() override;
  bool InTransaction() override;
  void SetParams(const String& value) override { FParams = value; }
  TDBEngine DBEngine() override { return dbGeneric; }
  // The value of LOCATION in the parameters.
  String DBLocationString() override;
  String TableNames(bool) override { return u"T1,T2"; }

  // The physical connection dies: Connected is false from now on.
  void LoseConnection() { FLost = true; }
  const String& Params() const { return FParams; }
  using TCustomXKRConnection::NewSavePointName;
  using TCustomXKRConnection::LogRecreateBrokenConnexionError;

 protected:
  void DoOpen() override;
  void DoClose() override;

 private:
  String FParams;
  bool FOpened = false;
  bool FLost = false;
  bool FInTransaction = false;
};

// A field whose type, name and value the test sets. The value is read by the accessor of its kind.
class TFakeField : public TXKRField {
  VT_CLASS(TFakeField, TXKRField)
 public:
  using TValue = std::variant<std::monostate, String, int32_t, double, RawByteString, Currency, int64_t>;
  TFakeField(String name, TXKRFieldType type, TValue value = {}) : FName(std::move(name)), FType(type), FValue(std::move(value)) {}

  TXKRFieldType DataType() override { return FType; }
  String FieldName() override { return FName; }
  bool IsNull() override { return std::holds_alternative<std::monostate>(FValue); }
  String AsString() override;
  int32_t AsInteger() override;
  double AsFloat() override;
  TDateTime AsDateTime() override { return AsFloat(); }
  RawByteString AsBlobData() override;
  Currency AsCurrency() override;
  int64_t AsInt64() override;
  using TXKRField::AsString;

  void SetValue(TValue value) { FValue = std::move(value); }
  void SetType(TXKRFieldType type) { FType = type; }

 private:
  String FName;
  TXKRFieldType FType;
  TValue FValue;
};

// A field that supplies nothing but its type, name and null flag: every accessor refuses.
class TBareField : public TXKRField {
  VT_CLASS(TBareField, TXKRField)
 public:
  TXKRFieldType DataType() override { return XKRftString; }
  String FieldName() override { return u"BARE"; }
  bool IsNull() override { return false; }
};

// A parameter that records the last setter called on it ("SetAsDateTime") and the value.
class TFakeParam : public TXKRParam {
  VT_CLASS(TFakeParam, TXKRParam)
 public:
  explicit TFakeParam(String name = u"P") : FName(std::move(name)) {}
  void SetAsString(const String& v) override { Record(u"SetAsString", v); }
  void SetAsInteger(int32_t v) override { Record(u"SetAsInteger", v); }
  void SetAsInt64(int64_t v) override { Record(u"SetAsInt64", v); }
  void SetAsFloat(double v) override { Record(u"SetAsFloat", v); }
  void SetAsDateTime(TDateTime v) override { Record(u"SetAsDateTime", v); }
  void SetAsBlob(const RawByteString& v) override { Record(u"SetAsBlob", v); }
  void SetAsCurrency(Currency v) override { Record(u"SetAsCurrency", v); }
  String ParamName() override { return FName; }
  void SetNull() override { Record(u"SetNull", {}); }
  void SetType(TXKRFieldType) override {}

  String LastCall;
  TFakeField::TValue LastValue;

 private:
  void Record(const char16_t* call, TFakeField::TValue value) {
    LastCall = call;
    LastValue = std::move(value);
  }
  String FName;
};

// A query over a connection, with fields and parameters the test adds. PopulateParams runs the
// hook when one is set (it may add parameters through AddTestParam and raise).
class TFakeQuery : public TCustomXKRQuery {
  VT_CLASS(TFakeQuery, TCustomXKRQuery)
 public:
  TFakeQuery() { ++FakeControl().QueriesAlive; }
  ~TFakeQuery() override { --FakeControl().QueriesAlive; }
  void SetConnexion(TCustomXKRConnection* connexion) override { FConnexion = connexion; }
  TCustomXKRConnection* GetConnexion() override { return FConnexion; }
  void PopulateParams() override;
  void Open(uint32_t&) override { FActive = true; }
  void Close() override { FActive = false; }
  void Next() override {}
  bool Eof() override { return true; }
  void ExecSQL(uint32_t&) override {}
  bool Active() override { return FActive; }
  void Prepare() override {}
  void UnPrepare() override {}
  bool Prepared() override { return true; }
  void SetSQL(const String& commaTextValue) override {
    FSQL = commaTextValue;
    ClearParams();
  }

  void AddTestField(TXKRField* field) { AddField(field); }
  void AddTestParam(TXKRParam* param) { AddParam(param); }
  using TCustomXKRQuery::ClearFields;
  using TCustomXKRQuery::InitEmptyParams;

  std::function<void(TFakeQuery*)> OnPopulateParams;
  int PopulateCalls = 0;

 private:
  TCustomXKRConnection* FConnexion = nullptr;
  String FSQL;
  bool FActive = false;
};

// Registers "Fake" (once per process; later calls do nothing).
void RegisterFakeMiddleware();

}  // namespace vt::test

namespace vt::test {

// "<class name>: <message>" of the error the action raises, or "(no exception)".
String MessageOf(const std::function<void()>& action);

// Adds the sink through which TLogCapture sees the process error log's lines (the test main
// calls it once at start-up, as sinks are added only then).
void InstallLogCaptureSink();

// Collects the process error log's lines while it lives ("MSG summary" each). One at a time.
class TLogCapture {
 public:
  TLogCapture();
  ~TLogCapture();
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;
  std::vector<String> Lines() const;
  // True when some line contains the text.
  bool Contains(StringView text) const;
};

}  // namespace vt::test
