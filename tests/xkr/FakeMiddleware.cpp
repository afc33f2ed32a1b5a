/*
 * Fake connections obey one shared control object: a test sets a failure count there, and the
 * matching calls use it up one by one before behaving normally again. Opens, closes and rollbacks
 * are tallied in the same object, so tests that compare totals reset it first. Fake fields hold
 * one typed value and refuse to be read as another kind. The log half works through a sink
 * installed once, which stores lines under a lock while a TLogCapture object is alive and drops
 * them otherwise.
 */
#include "xkr/FakeMiddleware.h"

#include <mutex>

#include "platform/rtl/Threads.h"

namespace vt::test {

VT_IMPLEMENT_CLASS(TFakeConnection, TCustomXKRConnection)
VT_IMPLEMENT_CLASS(TFakeField, TXKRField)
VT_IMPLEMENT_CLASS(TBareField, TXKRField)
VT_IMPLEMENT_CLASS(TFakeParam, TXKRParam)
VT_IMPLEMENT_CLASS(TFakeQuery, TCustomXKRQuery)

TFakeControl& FakeControl() {
  static TFakeControl control;
  return control;
}

// The counts of live connections and queries are left alone: objects that outlive the reset still
// decrement them on destruction, which would push a zeroed count below zero.
void ResetFakeControl() {
  TFakeControl& c = FakeControl();
  c.FailOpens = 0;
  c.FailCloses = 0;
  c.FailStateChecks = 0;
  c.FailRollbacks = 0;
  c.Opens = 0;
  c.Closes = 0;
  c.Rollbacks = 0;
  c.OpenDelayMs = 0;
}

TFakeConnection::TFakeConnection() { ++FakeControl().Alive; }
TFakeConnection::~TFakeConnection() { --FakeControl().Alive; }

void TFakeConnection::DoOpen() {
  TFakeControl& c = FakeControl();
  // The delay comes before the failure check, so an open told to fail is slow as well. A failed
  // open leaves Opens and FOpened as they were.
  if (c.OpenDelayMs > 0) Sleep(c.OpenDelayMs);
  if (c.FailOpens > 0) {
    --c.FailOpens;
    throw Exception(u"Fake open failed");
  }
  ++c.Opens;
  FOpened = true;
}

void TFakeConnection::DoClose() {
  TFakeControl& c = FakeControl();
  if (!FOpened) return;
  // The state changes before the throw, so a failed close still counts in Closes and leaves the
  // connection closed; a second call then returns early without using up another failure.
  FOpened = false;
  ++c.Closes;
  if (c.FailCloses > 0) {
    --c.FailCloses;
    throw Exception(u"Fake close failed");
  }
}

// A stuck commit returns but leaves the transaction open, as a driver whose database kept it.
void TFakeConnection::Commit() {
  TFakeControl& c = FakeControl();
  if (c.StuckCommits > 0) {
    --c.StuckCommits;
    return;
  }
  FInTransaction = false;
}

bool TFakeConnection::InTransaction() {
  // A driver that must ask its server, and cannot reach it.
  if (FakeControl().FailStateChecks > 0) {
    --FakeControl().FailStateChecks;
    throw Exception(u"Fake state unknown");
  }
  return FInTransaction;
}

void TFakeConnection::RollBack() {
  if (FakeControl().FailRollbacks > 0) {
    --FakeControl().FailRollbacks;
    throw Exception(u"Fake rollback failed");
  }
  ++FakeControl().Rollbacks;
  FInTransaction = false;
}

String TFakeConnection::DBLocationString() {
  TXStringList list;
  list.SetCommaText(FParams);
  return list.GetValue(u"LOCATION");
}

namespace {

// No conversion takes place: an int32_t value read through AsInt64 throws, and so does a null,
// which is held as std::monostate.
template <class T>
T ValueAs(const TFakeField::TValue& value) {
  if (const T* v = std::get_if<T>(&value)) return *v;
  throw Exception(u"TFakeField: value of another kind");
}

}  // namespace

String TFakeField::AsString() { return ValueAs<String>(FValue); }
int32_t TFakeField::AsInteger() { return ValueAs<int32_t>(FValue); }
double TFakeField::AsFloat() { return ValueAs<double>(FValue); }
RawByteString TFakeField::AsBlobData() { return ValueAs<RawByteString>(FValue); }
Currency TFakeField::AsCurrency() { return ValueAs<Currency>(FValue); }
int64_t TFakeField::AsInt64() { return ValueAs<int64_t>(FValue); }

void TFakeQuery::PopulateParams() {
  // Counted before the hook runs, so a hook that raises still shows up as a call.
  ++PopulateCalls;
  if (OnPopulateParams) OnPopulateParams(this);
}

void RegisterFakeMiddleware() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterMiddleware(u"Fake", XKRConnectionClassOf<TFakeConnection>(), XKRQueryClassOf<TFakeQuery>());
  });
}

}  // namespace vt::test

#include "Libraries/UCrashLogging.h"

namespace vt::test {

namespace {

std::mutex gCaptureLock;
bool gCapturing = false;
std::vector<String> gCaptured;

void CaptureSink(const String& entryClass, const String& summary, const String&, const std::vector<RawByteString>&) {
  std::lock_guard<std::mutex> guard(gCaptureLock);
  if (gCapturing) gCaptured.push_back(entryClass + u" " + summary);
}

}  // namespace

String MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return String(e.ClassName()) + u": " + e.Message;
  }
  return u"(no exception)";
}

void InstallLogCaptureSink() { AddCrashLogSink(&CaptureSink); }

TLogCapture::TLogCapture() {
  std::lock_guard<std::mutex> guard(gCaptureLock);
  gCaptured.clear();
  gCapturing = true;
}

TLogCapture::~TLogCapture() {
  std::lock_guard<std::mutex> guard(gCaptureLock);
  gCapturing = false;
}

std::vector<String> TLogCapture::Lines() const {
  // The copy is made while the lock is held, so callers can walk the result while other threads go
  // on logging.
  std::lock_guard<std::mutex> guard(gCaptureLock);
  return gCaptured;
}

bool TLogCapture::Contains(StringView text) const {
  for (const String& line : Lines())
    if (line.find(text) != String::npos) return true;
  return false;
}

}  // namespace vt::test
