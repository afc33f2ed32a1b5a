#include "XKR/XKRP2PProxyService.h"

#include <algorithm>
#include <atomic>

#include "Libraries/UCrashTools.h"
#include "XKR/UQueryLogXKRHelper.h"
#include "platform/rtl/DateUtils.h"

namespace vt {

namespace {
std::atomic<TDataBaseLoggerThread*> gQueryLogWriter{nullptr};
std::atomic<bool> gNoWriterReported{false};
}  // namespace

void SetQueryLogWriter(TDataBaseLoggerThread* writer) {
  if (writer) SetBaseTransactionID(std::max(BaseTransactionID(), writer->RootTransactionID() - 1));
  gQueryLogWriter.store(writer);
}

TDataBaseLoggerThread* QueryLogWriter() { return gQueryLogWriter.load(); }

void PostQueryLog(TDataBaseLogRequest* logRequest) {
  if (TDataBaseLoggerThread* writer = gQueryLogWriter.load()) {
    logRequest->Post(writer);
    return;
  }
  delete logRequest;
  if (!gNoWriterReported.exchange(true)) LogMessage(u"Query log requests dropped: no query-log writer is set");
}

void TXKRP2PTopQueries::Tidy() {
  const TDateTime now = Now();
  std::erase_if(FItems, [now](const std::unique_ptr<TXKRP2PTopQuery>& q) { return now - q->TimeStamp > kMaxAgeDays; });
}

void TXKRP2PTopQueries::Suggest(const String& remoteHost, const String& middleware, const String& sqlText,
                                double durationSeconds) {
  TClassLockGuard guard(FLock);
  Tidy();
  size_t position = FItems.size();
  while (position > 0 && durationSeconds > FItems[position - 1]->DurationSeconds) --position;
  if (position == kMaxEntries) return;
  if (FItems.size() == kMaxEntries) FItems.pop_back();
  auto q = std::make_unique<TXKRP2PTopQuery>();
  q->RemoteHost = remoteHost;
  q->Middleware = middleware;
  q->SQLText = sqlText;
  q->DurationSeconds = durationSeconds;
  q->TimeStamp = Now();
  FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(position), std::move(q));
}

std::vector<TXKRP2PTopQuery> TXKRP2PTopQueries::Snapshot() {
  TClassLockGuard guard(FLock);
  std::vector<TXKRP2PTopQuery> out;
  for (const auto& q : FItems) out.push_back(*q);
  return out;
}

int TXKRP2PTopQueries::Count() {
  TClassLockGuard guard(FLock);
  return static_cast<int>(FItems.size());
}

TXKRP2PTopQueries& XKRP2PTopQueries() {
  static TXKRP2PTopQueries list;
  return list;
}

String ComponentNameFromHost(const String& host) {
  String name = host;
  for (char16_t& c : name)
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_')) c = u'_';
  if (!name.empty() && name[0] >= u'0' && name[0] <= u'9') name.insert(name.begin(), u'_');
  return name;
}

}  // namespace vt
