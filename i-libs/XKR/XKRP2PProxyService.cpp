#include "XKR/XKRP2PProxyService.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <mutex>

#include "Libraries/UCrashTools.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UThreading.h"
#include "Libraries/XLists.h"
#include "Misc/USystemUtils.h"
#include "XKR/UQueryLogXKRHelper.h"
#include "XKR/UXKRAliases.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/Variants.h"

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

void PostQueryLog(std::unique_ptr<TDataBaseLogRequest> logRequest) {
  if (TDataBaseLoggerThread* writer = gQueryLogWriter.load()) {
    TDataBaseLogRequest::Post(std::move(logRequest), writer);
    return;
  }
  logRequest.reset();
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
  // Built before the last entry makes room for it: a refused allocation leaves the list as it was.
  auto q = std::make_unique<TXKRP2PTopQuery>();
  q->RemoteHost = remoteHost;
  q->Middleware = middleware;
  q->SQLText = sqlText;
  q->DurationSeconds = durationSeconds;
  q->TimeStamp = Now();
  if (FItems.size() == kMaxEntries) FItems.pop_back();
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

// ======================================================================== request handling

VT_IMPLEMENT_CLASS(TServerSideQueryContainer, TObject)
VT_IMPLEMENT_CLASS(TXKRP2PServerSideConn, TObject)

namespace {

constexpr uint64_t kMaintenanceRecheckMS = 3000;
constexpr int kIdleTag = 0;
constexpr int kDestroyTag = 0;

std::atomic<int32_t> gTransactionIteration{0};
std::atomic<uint64_t> gMaintenanceNextCheck{0};
std::atomic<TXKRP2PTickSource> gTickSource{nullptr};
std::mutex gMaintenanceNameLock;
String gMaintenanceFileName;

uint64_t Ticks() {
  const TXKRP2PTickSource source = gTickSource.load();
  return source ? source() : GetTickCount64();
}

// The live service-side connections, and what the ended ones added up (under the list's lock).
struct TServiceRegistry {
  TXThreadList List;
  TXKRP2PServiceTotals Totals;
};
TServiceRegistry& Registry() {
  static TServiceRegistry registry;
  return registry;
}

int gServiceInitCount = 0;
std::mutex gServiceInitLock;

bool PathExists(const String& fileName) {
  struct stat st {};
  return sys::stat(UTF8Encode(fileName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Refuses every open while the maintenance file exists; after a check that found none, the next
// one is made only 3 s later.
void CheckMaintenance() {
  const uint64_t now = Ticks();
  if (now <= gMaintenanceNextCheck.load(std::memory_order_relaxed)) return;
  const String fileName = XKRP2PMaintenanceFileName();
  if (PathExists(fileName))
    throw EXKRP2PException(
        Format(u"Connexion impossible, maintenance en cours :\r\n%s", {LoadTextFromFile(fileName)}));
  gMaintenanceNextCheck.store(now + kMaintenanceRecheckMS, std::memory_order_relaxed);
}

// The platform's exception for a C++ standard one, so that it is reported the same way.
Exception AsException(const std::exception& e) { return Exception(e.what()); }

// Logs an error that a clean-up goes on after; never raises, as it runs in destructors too (a line
// that cannot be made, memory refused, is lost).
void LogError(const std::exception& e, const String& where) noexcept {
  try {
    if (const auto* E = dynamic_cast<const Exception*>(&e)) LogException(*E, where);
    else LogException(AsException(e), where);
  } catch (...) {
  }
}

// Runs step; an error it raises comes back as EXKRP2PRemoteException naming the query.
template <class F>
void WithRemoteError(TServerSideQueryContainer* container, F&& step) {
  try {
    step();
  } catch (const Exception& E) {
    throw EXKRP2PRemoteException(RemoteExceptionMessage(E, container));
  } catch (const std::exception& e) {
    throw EXKRP2PRemoteException(RemoteExceptionMessage(AsException(e), container));
  }
}

// Holds the process-wide alias list for a scope.
struct TAliasesHold {
  TXKRAliases* List = LockedAliases();
  ~TAliasesHold() { UnlockAliases(); }
};

// The text before the first "," (the whole text without one) and the text after it.
void SplitNameValue(const String& text, String& name, String& value) {
  const size_t comma = text.find(u',');
  name = comma == String::npos ? text : text.substr(0, comma);
  value = comma == String::npos ? String() : text.substr(comma + 1);
}

}  // namespace

int32_t NextTransactionIteration() { return ++gTransactionIteration; }

void SetXKRP2PMaintenanceFileName(const String& fileName) {
  std::lock_guard<std::mutex> guard(gMaintenanceNameLock);
  gMaintenanceFileName = fileName;
  gMaintenanceNextCheck.store(0, std::memory_order_relaxed);
}

String XKRP2PMaintenanceFileName() {
  {
    std::lock_guard<std::mutex> guard(gMaintenanceNameLock);
    if (!gMaintenanceFileName.empty()) return gMaintenanceFileName;
  }
  // No separator: the file of proxy "/opt/svc/proxy" is "/opt/svc/proxycriticalstop.txt".
  return GetExecutableFileName() + u"criticalstop.txt";
}

void SetXKRP2PServiceTickSource(TXKRP2PTickSource source) {
  gTickSource.store(source);
  gMaintenanceNextCheck.store(0, std::memory_order_relaxed);
}

bool P2PAliasAllowed(const String& aliasName, const String& remotePubKeyHash) {
  const String line = Trim(ReadSetting(u"P2PAliasAccess", aliasName, String()));
  if (line == u"*") return true;
  const String wanted = LowerCase(Trim(remotePubKeyHash));
  if (wanted.empty() || line.empty()) return false;
  TXStringList items;
  items.SetCommaText(line);
  for (int i = 0; i < items.Count(); ++i)
    if (LowerCase(Trim(items.Strings(i))) == wanted) return true;
  return false;
}

TXKRP2PServiceTotals XKRP2PServiceTotals() {
  TServiceRegistry& r = Registry();
  TObjectList* list = r.List.LockList();
  TXKRP2PServiceTotals totals = r.Totals;
  totals.LiveConnections = list->Count();
  r.List.UnLockList();
  return totals;
}

// ---- replies of the request packet

void SendSimpleReply(TPOXKRRequest* po, const RawByteString& replyData) {
  // Held until it is sent: filling it copies the name and the data, which memory may refuse.
  auto reply = std::make_unique<TPOXKRReply>();
  reply->SetConnexionID(po->ConnexionID());
  reply->SetReply(po->Request());
  reply->SetData(replyData);
  po->SendBack(reply.release(), true);
}

void SendSimpleReplyU(TPOXKRRequest* po, const String& replyData) { SendSimpleReply(po, UTF8Encode(replyData)); }

void ExecuteXKRAliases(TPOXKRRequest* po) {
  PurgeAliases();
  const String hash = po->Connection() ? po->Connection()->RemotePubKeyHash() : String();
  String text;
  {
    TAliasesHold hold;
    text = hold.List->AliasesDetailsAsCommaText(
        [&hash](const TXKRAlias* alias) { return P2PAliasAllowed(alias->Name(), hash); });
  }
  SendSimpleReplyU(po, text);
}

void RaiseExecuteException(TPOXKRRequest* po, const Exception& E, TXKRP2PServerSideConn* conn) {
  conn->RaiseException(ExceptionPayload(E), po->QueryID());
}

// ---- the container

TServerSideQueryContainer::TServerSideQueryContainer() = default;

namespace {

// The query of a container that is not kept: unlocked (giving its connection back) and freed.
void DropQuery(TServerSideQueryContainer* c) {
  if (!c->FQuery) return;
  try {
    c->FQuery->UnLock();
  } catch (const std::exception&) {
  }
  delete c->FQuery;
  c->FQuery = nullptr;
}

}  // namespace

// A query still held was never given back to the pool (its release failed on the way): it goes
// with its container.
TServerSideQueryContainer::~TServerSideQueryContainer() { DropQuery(this); }

std::unique_ptr<TDataBaseLogQuery> TServerSideQueryContainer::LogExecSQL() {
  if (FBypassQueryLog || FOwner->FQueryLogHelper.QueryLogDB.empty()) return nullptr;
  return FOwner->FQueryLogHelper.LogExecSQL(FSQL, FParams);
}

void TServerSideQueryContainer::DropReceivedBlobs() {
  for (int i = 0; i < FParams.Count(); ++i) FParams.Items(i)->ClearBlobParam();
}

bool TServerSideQueryContainer::DoQueryFetch(TP2PConnectionThread* Sender) {
  TXKRQuery* q = FQuery;
  if (!q || !q->Active()) return false;
  std::vector<TXKRField*> fields;
  const int32_t fieldCount = q->FieldsCount();
  fields.reserve(static_cast<size_t>(fieldCount));
  for (int32_t i = 0; i < fieldCount; ++i) fields.push_back(q->FieldByIndex(i));

  // The batch is written in place into the reply's data (the header and its 0 in front of the
  // first one), which the reply then takes over: a row with a large value is copied once, from
  // the driver into the batch.
  const bool first = !FFieldDataSent;
  TStringStream batch;
  batch.DataStringRef().reserve(kInitialBufferBytes);
  if (first) {
    batch.WriteRaw(BuildRowStreamHeader(fields));
    const char zero = 0;
    batch.WriteBuffer(&zero, 1);
    FFieldDataSent = true;
  }
  const int64_t blockStart = batch.Position();
  const int64_t limit = q->MaxRowCount() > 0 ? q->MaxRowCount() : INT32_MAX;
  // A reply travels as one frame, which the peer refuses (and ends the connection) beyond the
  // frame limit, after compression or once inflated: a row that cannot fit is an error the client
  // raises, never a connection that ends in the middle of the result.
  const int64_t room = static_cast<int64_t>(Sender->MaxFrameLength()) - kReplyFrameOverheadBytes;
  bool done = false;
  while (batch.Position() - blockStart < kP2PProxyBatchBytes) {
    if (q->Eof() || q->RowNum() >= limit) {
      batch.WriteBuffer(kP2PProxyEndMark, 4);
      q->Close();
      if (FIdleEventRegistered) {
        Sender->UnRegisterIdleEvent(this, kIdleTag);
        FIdleEventRegistered = false;
      }
      done = true;
      break;
    }
    const int64_t rowStart = batch.Position();
    WriteRowToStream(&batch, fields, FOwner->FXKRFieldFormat, q->MaxBlobSize());
    if (batch.Position() > room)
      throw EXKRP2PRemoteException(RemoteExceptionMessage(
          EXKRP2PException(Format(u"Row %d of the result takes %d bytes: a reply to the peer holds at most %d "
                                  u"(the frame limit MaxFrameSize); read its large values in parts or cut them "
                                  u"with MaxBlobSize",
                                  {q->RowNum() + 1, batch.Position() - rowStart, std::max<int64_t>(room, 0)})),
          this));
    // The step lets the engine free the row's values before the batch goes out.
    q->Next();
  }

  std::unique_ptr<TPOXKRReply> reply = FOwner->SpawnReply();
  reply->SetQueryID(FQueryID);
  reply->SetQueryIter(FQueryIterator);
  reply->SetReply(first ? "OpenQuery" : "QueryData");
  reply->SetData(std::move(batch.DataStringRef()));
  Sender->Send(reply.release(), true);

  if (done) {
    FOwner->ReleaseQuery(this);  // frees this container
  } else if (!FIdleEventRegistered) {
    Sender->RegisterIdleEvent({this, kIdleTag, [this](TP2PConnectionThread* s) { return FetchOnIdle(s); }});
    FIdleEventRegistered = true;
  }
  return true;
}

bool TServerSideQueryContainer::FetchOnIdle(TP2PConnectionThread* Sender) {
  // Kept apart: a fetch that ended the result has freed this container, even when its release
  // raised.
  const uint64_t queryID = FQueryID;
  TXKRP2PServerSideConn* owner = FOwner;
  try {
    return DoQueryFetch(Sender);
  } catch (const std::exception& e) {
    // The query ends with its error, sent as any request's; the peer connection goes on.
    const auto* E = dynamic_cast<const Exception*>(&e);
    const RawByteString payload = ExceptionPayload(E ? *E : AsException(e));
    owner->ReleaseQueryIfActive(this, u"TServerSideQueryContainer.FetchOnIdle");
    owner->RaiseException(payload, queryID);
    return true;
  }
}

String RemoteExceptionMessage(const Exception& E, TServerSideQueryContainer* container) {
  const String prefix = container->FQueryName.empty() ? String() : UTF8Decode(container->FQueryName) + u": ";
  String sql, tail;
  if (container->FQuery) {
    sql = container->FQuery->SQLText();
    tail = container->FQuery->ParamsDebugString();
  } else {
    sql = container->FSQL;
    for (int i = 0; i < container->FParams.Count(); ++i) {
      TXKRP2PParam* p = container->FParams.Items(i);
      tail += p->DirectName() + u"=" + VarToStr(p->DirectValue()).substr(0, 64) + u"\r\n";
    }
  }
  return Format(u"%s, %s\r\n%s<<%s>>\r\n%s", {String(E.ClassName()), E.Message, prefix, sql, tail});
}

// ---- the service-side connection

TXKRP2PServerSideConn::TXKRP2PServerSideConn(TPOXKRRequest* po) {
  FConnStartTicks = Ticks();
  FConnexionID = po->ConnexionID();
  FQueryLogHelper.OnPostLogRequest = [this](std::unique_ptr<TDataBaseLogRequest> r) { PostQueryLog(std::move(r)); };
  FQueryLogHelper.OnAcquireXKRQuery = [this] { return AcquireLockedQuery(); };
  FQueryLogHelper.OnReleaseXKRQuery = [this](TXKRQuery* q) { ReleaseLockedQuery(q); };
  // A construction that raises runs no destructor: each step that lets others name this object is
  // undone when a later one is refused (no memory), or the registry and the peer connection would
  // keep a freed object (its tag, and a destroy notification that frees it again).
  Registry().List.Add(this);
  FRegistered = true;
  FP2PConnection = po->Connection();
  if (FP2PConnection) {
    try {
      FP2PConnection->DestroyNotification(
          {this, kDestroyTag, [this](TObject* sender) { OnP2PConnectionLost(sender); }});
    } catch (...) {
      Registry().List.Remove(this);
      throw;
    }
    FP2PConnection->SetTagObject(this);
  }
}

TXKRP2PServerSideConn::~TXKRP2PServerSideConn() {
  if (FP2PConnection) FP2PConnection->RemoveDestroyNotification(this, kDestroyTag);
  while (!FActiveQueries.empty()) {
    try {
      ReleaseQuery(FActiveQueries.back());
    } catch (const std::exception& e) {
      LogError(e, u"TXKRP2PServerSideConn.Destroy");
      // ReleaseQuery took the container out before it raised.
    }
  }
  if (FP2PConnection) {
    // Still known: its counts as they stand.
    FPostTotalSent = static_cast<int32_t>(FP2PConnection->TotalBytesSent());
    FPostTotalReceived = static_cast<int32_t>(FP2PConnection->TotalBytesReceived());
  }
  if (FRegistered) {
    TServiceRegistry& r = Registry();
    r.List.LockList();
    r.Totals.BytesSent += static_cast<uint32_t>(FPostTotalSent);
    r.Totals.BytesReceived += static_cast<uint32_t>(FPostTotalReceived);
    r.Totals.ServedQueries += FTotalServedQueries;
    r.Totals.AutoTransactions += FTotalAutoTx;
    r.Totals.ClientTransactions += FTotalTransactions;
    r.List.Remove(this);
    r.List.UnLockList();
    FRegistered = false;
  }
  for (TXKRQuery* q : FAvailableQueries) q->Free();
  FAvailableQueries.clear();
  if (FP2PConnection) {
    if (FP2PConnection->TagObject() == this) FP2PConnection->SetTagObject(nullptr);
    FP2PConnection->Terminate();
    FP2PConnection = nullptr;
  }
  delete FConnexion;
  FConnexion = nullptr;
  // Freeing the connexion rolled back the client's open transaction: its journal goes with it.
  // The journal's own state tells (a commit the database refused leaves both open while the
  // client's transaction counts as ended).
  if (!FQueryLogHelper.QueryLogDB.empty() && FQueryLogHelper.QueryLogTransactionID != 0) {
    try {
      FQueryLogHelper.LogRollback();
    } catch (const std::exception& e) {
      // No memory for the request: the journal's transaction stays without its end, as one of a
      // service that stopped would.
      LogError(e, u"TXKRP2PServerSideConn.Destroy, query log");
    }
  }
  FInTransaction = false;
}

void TXKRP2PServerSideConn::OnP2PConnectionLost(TObject* Sender) {
  auto* connection = static_cast<TP2PConnectionThread*>(Sender);
  FPostTotalSent = static_cast<int32_t>(connection->TotalBytesSent());
  FPostTotalReceived = static_cast<int32_t>(connection->TotalBytesReceived());
  if (connection->TagObject() == this) connection->SetTagObject(nullptr);
  FP2PConnection = nullptr;
  delete this;
}

std::unique_ptr<TPOXKRReply> TXKRP2PServerSideConn::SpawnReply() {
  auto reply = std::make_unique<TPOXKRReply>();
  reply->SetConnexionID(FConnexionID);
  reply->SetCompression(FP2PCompression);
  return reply;
}

void TXKRP2PServerSideConn::RaiseException(const RawByteString& payload, uint64_t queryID) {
  std::unique_ptr<TPOXKRReply> reply = SpawnReply();
  reply->SetReply("Exception");
  reply->SetData(payload);
  reply->SetQueryID(queryID);
  if (FP2PConnection) FP2PConnection->Send(reply.release(), true);
}

void TXKRP2PServerSideConn::CheckConnexion() {
  if (!FConnexion) throw EXKRP2PException(u"XKR not connected.");
}

void TXKRP2PServerSideConn::PostQueryLog(std::unique_ptr<TDataBaseLogRequest> request) {
  vt::PostQueryLog(std::move(request));
}

TXKRQuery* TXKRP2PServerSideConn::AcquireLockedQuery() {
  TXKRQuery* q;
  if (!FAvailableQueries.empty()) {
    q = FAvailableQueries.back();
    FAvailableQueries.pop_back();
    // A pooled query keeps no limit of the result it served last: the query log's look-up of the
    // rows a statement touches must read them all.
    q->SetMaxRowCount(0);
    q->SetMaxBlobSize(0);
  } else {
    q = new TXKRQuery(nullptr);
    try {
      q->SetConnexion(FConnexion);
    } catch (...) {
      q->Free();
      throw;
    }
  }
  try {
    q->Lock();
  } catch (...) {
    // Back to the pool; a refused growth of the pool frees it instead.
    try {
      FAvailableQueries.push_back(q);
    } catch (...) {
      q->Free();
    }
    throw;
  }
  return q;
}

void TXKRP2PServerSideConn::ReleaseLockedQuery(TXKRQuery*& q) {
  try {
    q->UnLock();
    FAvailableQueries.push_back(q);  // a refused growth of the pool frees the query instead
  } catch (...) {
    delete q;
    q = nullptr;
    throw;
  }
  q = nullptr;
}

int TXKRP2PServerSideConn::ActiveQueryCount() {
  TClassLockGuard guard(FActiveQueriesLock);
  return static_cast<int>(FActiveQueries.size());
}

TServerSideQueryContainer* TXKRP2PServerSideConn::AllocateQuery(TPOXKRRequest* po, bool dropBlobs) {
  auto container = std::make_unique<TServerSideQueryContainer>();
  ++FTotalServedQueries;
  TServerSideQueryContainer* c = container.get();
  c->FOwner = this;
  c->FQueryID = po->QueryID();
  c->FQueryIterator = po->QueryIter();
  c->FQueryName = po->QueryName();
  WithRemoteError(c, [&] {
    try {
      c->FQuery = AcquireLockedQuery();
      c->FQuery->SetName(ComponentNameFromHost(FP2PConnection ? FP2PConnection->ConnectedToMachineName() : String()));
      TXKRRequestData request;
      ParseRequestData(po->Data(), request, c->FParams);
      po->SetData(RawByteString());
      // A 64-bit blob size marker keeps its bit pattern in the 32-bit setting.
      c->FQuery->SetMaxBlobSize(static_cast<int32_t>(static_cast<uint32_t>(request.MaxBlobSize)));
      c->FQuery->SetMaxRowCount(static_cast<int32_t>(request.MaxRowCount));
      c->FQuery->SetSQLText(request.SQL);
      c->FSQL = request.SQL;
      c->FBypassQueryLog = request.BypassQueryLog;
      for (int i = 0; i < c->FParams.Count(); ++i) {
        TXKRP2PParam* p = c->FParams.Items(i);
        if (TXKRParam* dest = c->FQuery->FindParam(p->DirectName())) p->SetToParam(dest);
      }
      if (dropBlobs) c->DropReceivedBlobs();
    } catch (...) {
      DropQuery(c);
      throw;
    }
  });
  c->FIdleEventRegistered = false;
  c->FCreateTimeStamp = Now();
  TClassLockGuard guard(FActiveQueriesLock);
  try {
    FActiveQueries.push_back(c);
  } catch (...) {
    // Not listed, the container would never be released: its query goes now, with it.
    DropQuery(c);
    throw;
  }
  container.release();
  return c;
}

void TXKRP2PServerSideConn::ReleaseQuery(TServerSideQueryContainer* container) {
  {
    TClassLockGuard guard(FActiveQueriesLock);
    auto it = std::find(FActiveQueries.begin(), FActiveQueries.end(), container);
    VT_ASSERT(it != FActiveQueries.end());
    FActiveQueries.erase(it);
  }
  std::unique_ptr<TServerSideQueryContainer> owned(container);
  // Every step runs whatever an earlier one raised (the idle callback must not outlive the
  // container, and the query goes back to the pool or is freed); an error of the query's close or
  // release is raised after them, before one of the top-queries list.
  std::exception_ptr error, listError;
  const auto step = [](std::exception_ptr& kept, auto&& f) {
    try {
      f();
    } catch (...) {
      if (!kept) kept = std::current_exception();
    }
  };
  if (FP2PConnection && container->FIdleEventRegistered) {
    FP2PConnection->UnRegisterIdleEvent(container, kIdleTag);
    container->FIdleEventRegistered = false;
  }
  if (FP2PConnection && FConnexion)
    step(listError, [&] {
      XKRP2PTopQueries().Suggest(FP2PConnection->ConnectedToMachineName(), FConnexion->Middleware(),
                                 container->FQuery ? container->FQuery->SQLText() : container->FSQL,
                                 (Now() - container->FCreateTimeStamp) * 86400.0);
    });
  if (container->FQuery) {
    step(error, [&] {
      if (container->FQuery->Active()) container->FQuery->Close();
    });
    step(error, [&] { ReleaseLockedQuery(container->FQuery); });
  }
  if (error) std::rethrow_exception(error);
  if (listError) std::rethrow_exception(listError);
}

void TXKRP2PServerSideConn::ReleaseQueryIfActive(TServerSideQueryContainer* container, const String& where) {
  bool active;
  {
    TClassLockGuard guard(FActiveQueriesLock);
    active = std::find(FActiveQueries.begin(), FActiveQueries.end(), container) != FActiveQueries.end();
  }
  if (!active) return;
  try {
    ReleaseQuery(container);
  } catch (const std::exception& e) {
    LogError(e, where);
  }
}

void TXKRP2PServerSideConn::ReleaseQuery(TPOXKRRequest* po) {
  TServerSideQueryContainer* found = nullptr;
  {
    TClassLockGuard guard(FActiveQueriesLock);
    for (TServerSideQueryContainer* c : FActiveQueries)
      if (c->FQueryID == po->QueryID()) {
        found = c;
        break;
      }
  }
  if (found) ReleaseQuery(found);
}

void TXKRP2PServerSideConn::DoOpenDB(TPOXKRRequest* po, const RawByteString& params) {
  CheckMaintenance();
  VT_ASSERT(FConnexion == nullptr);
  PurgeAliases();
  FConnexion = new TXKRConnexion(nullptr);
  {
    TXStringList list;
    TAliasesHold hold;
    FClientVersion = P2PProxyVersionNumber(params);
    FXKRFieldFormat = FClientVersion >= 512 ? xkrffUnicode : xkrffANSI;
    list.SetCommaText(UTF8Decode(params.size() > 5 ? params.substr(5) : RawByteString()));
    if (list.Count() == 0) throw EXKRP2PException(u"Empty params");
    const String first = list.Strings(0);
    TXKRAlias* alias = hold.List->AliasByName(first);
    const String peerHash = FP2PConnection ? FP2PConnection->RemotePubKeyHash() : String();
    // An alias this peer may not open is not told apart from one that does not exist.
    if (alias && !P2PAliasAllowed(alias->Name(), peerHash)) alias = nullptr;
    if (!alias && first.find(u'=') == String::npos)
      throw EXKRP2PException(Format(u"Unknown XKR alias name \"%s\"", {first}));
    FP2PCompression = P2PProxyCompression(list.GetValue(u"P2PCompression"), FClientVersion);
    if (const int index = list.IndexOfName(u"P2PCompression"); index >= 0) list.Delete(index);
    if (alias) {
      alias->SetupConnection(FConnexion);
      const String password = list.GetValue(u"PASSWORD");
      if (!password.empty()) FConnexion->Params()->SetValue(u"PASSWORD", password);
      const String user = list.GetValue(u"USER_NAME");
      if (!user.empty()) FConnexion->Params()->SetValue(u"USER_NAME", user);
      FQueryLogHelper.QueryLogDB = alias->Params()->GetValue(u"QueryLogDB");
    } else {
      if (!StrToBoolMultiLang(ReadSetting(u"P2P", u"Forwarding", u"N"), false))
        throw Exception(u"P2P Via Forwarding not allowed");
      const String middleware = list.GetValue(u"MIDDLEWARE");
      LogMessage(Format(u"P2PProxy: direct database parameters from \"%s\" (%s), middleware \"%s\"",
                        {FP2PConnection ? FP2PConnection->ConnectedToMachineName() : String(),
                         FP2PConnection ? FP2PConnection->RemoteIPPort() : String(), middleware}));
      FConnexion->SetMiddleware(middleware);
      FConnexion->SetParams(&list);
    }
    // Set last, over whatever the peer sent: the peer's SQL runs on this database and reaches no
    // other file (the SQLite3 middleware's confinement; other middlewares ignore it).
    FConnexion->Params()->SetValue(u"PEER_CONFINED", u"Y");
  }
  FConnexion->Open();
  SendSimpleReply(po, kP2PProxyVersion);
}

void TXKRP2PServerSideConn::DoOpenQuery(TPOXKRRequest* po) {
  TServerSideQueryContainer* c = AllocateQuery(po);
  try {
    const uint32_t before = FConnexion ? FConnexion->AutoTxCount() : 0;
    WithRemoteError(c, [&] { c->FQuery->Open(); });
    if (FConnexion) FTotalAutoTx += FConnexion->AutoTxCount() - before;
    if (FP2PConnection) c->DoQueryFetch(FP2PConnection);
  } catch (...) {
    ReleaseQueryIfActive(c, u"TXKRP2PServerSideConn.DoOpenQuery");
    throw;
  }
}

void TXKRP2PServerSideConn::DoExecSQL(TPOXKRRequest* po) {
  // The look-up of the rows the statement touches binds the received values, blobs included.
  TServerSideQueryContainer* c = AllocateQuery(po, false);
  try {
    const uint32_t before = FConnexion ? FConnexion->AutoTxCount() : 0;
    WithRemoteError(c, [&] {
      std::unique_ptr<TDataBaseLogQuery> chain;
      try {
        try {
          chain = c->LogExecSQL();
        } catch (...) {
          c->DropReceivedBlobs();
          throw;
        }
        c->DropReceivedBlobs();
        c->FQuery->ExecSQL();
      } catch (...) {
        // The statement did not run: its journal entries go away unposted (with the chain).
        if (FConnexion) FTotalAutoTx += FConnexion->AutoTxCount() - before;
        throw;
      }
      FQueryLogHelper.PostChain(std::move(chain));
      if (FConnexion) FTotalAutoTx += FConnexion->AutoTxCount() - before;
    });
    std::unique_ptr<TPOXKRReply> reply = SpawnReply();
    reply->SetReply("ExecSQL");
    reply->SetQueryID(po->QueryID());
    reply->SetQueryIter(po->QueryIter());
    reply->SetDelayedSend(FInTransaction);
    po->SendBack(reply.release(), true);
  } catch (...) {
    try {
      ReleaseQuery(c);
    } catch (const std::exception& e) {
      LogError(e, u"TXKRP2PServerSideConn.DoExecSQL");
    }
    throw;
  }
  ReleaseQuery(c);
}

void TXKRP2PServerSideConn::StartTransaction(TXKRTransactionMode tm) {
  CheckConnexion();
  FConnexion->StartTransaction(tm);
  FCurrentTransactionIterator = NextTransactionIteration();
  FInTransaction = true;
  FTransactionStartTicks = Ticks();
  ++FTotalTransactions;
  if (!FQueryLogHelper.QueryLogDB.empty()) FQueryLogHelper.LogStartTransaction();
}

void TXKRP2PServerSideConn::Commit() {
  FInTransaction = false;
  FTransactionStartTicks = 0;
  CheckConnexion();
  FConnexion->Commit();
  if (!FQueryLogHelper.QueryLogDB.empty()) FQueryLogHelper.LogCommit();
  FCurrentTransactionIterator = 0;
}

void TXKRP2PServerSideConn::RollBack() {
  FInTransaction = false;
  FTransactionStartTicks = 0;
  CheckConnexion();
  FConnexion->Rollback();
  if (!FQueryLogHelper.QueryLogDB.empty()) FQueryLogHelper.LogRollback();
  FCurrentTransactionIterator = 0;
}

void TXKRP2PServerSideConn::DoSavePoint(TPOXKRRequest* po) {
  CheckConnexion();
  SendSimpleReplyU(po, FConnexion->SavePoint());
}

void TXKRP2PServerSideConn::DoDBEngine(TPOXKRRequest* po) {
  CheckConnexion();
  SendSimpleReplyU(po, DBEngineShortCodes[FConnexion->DBEngine()]);
}

void TXKRP2PServerSideConn::DoDBLocationString(TPOXKRRequest* po) {
  CheckConnexion();
  SendSimpleReplyU(po, FConnexion->DBLocationString());
}

void TXKRP2PServerSideConn::DoCrypt(TPOXKRRequest* po, const RawByteString& data, bool encrypt) {
  CheckConnexion();
  // The service enciphers with its own key: only for a peer that proved the connection key.
  TP2PConnectionThread* c = po->Connection();
  if (!c || c->EncryptionMode() != emECC_AES || c->ConnectionKey().empty())
    throw EXKRP2PException(u"Crypt service not allowed");
  SendSimpleReply(po, FConnexion->Encrypt(data, encrypt));
}

void TXKRP2PServerSideConn::DoQueryLogCheckpoint(TPOXKRRequest* po) {
  CheckConnexion();
  SendSimpleReplyU(po, GUIDToText(FQueryLogHelper.LogCheckpoint(UTF8Decode(po->Data()))));
}

void TXKRP2PServerSideConn::DoQueryLogDB(TPOXKRRequest* po) {
  CheckConnexion();
  SendSimpleReplyU(po, FQueryLogHelper.QueryLogDB);
}

void TXKRP2PServerSideConn::DoTableNames(TPOXKRRequest* po, const RawByteString& sys) {
  CheckConnexion();
  SendSimpleReplyU(po, FConnexion->TableNames(StrToBoolMultiLangRaw(sys, false)));
}

void TXKRP2PServerSideConn::DoSequenceNames(TPOXKRRequest* po, const RawByteString& sys) {
  CheckConnexion();
  SendSimpleReplyU(po, FConnexion->SequenceNames(StrToBoolMultiLangRaw(sys, false)));
}

void TXKRP2PServerSideConn::DoIndexDefs(TPOXKRRequest* po, const RawByteString& tableName) {
  CheckConnexion();
  SendSimpleReplyU(po, FConnexion->IndexDefs(UTF8Decode(tableName)));
}

void TXKRP2PServerSideConn::DoFieldDefs(TPOXKRRequest* po, const RawByteString& tableName) {
  CheckConnexion();
  SendSimpleReplyU(po, FConnexion->FieldDefs(UTF8Decode(tableName)));
}

void TXKRP2PServerSideConn::DoForeignKeyDefs(TPOXKRRequest* po, const RawByteString& tableName) {
  CheckConnexion();
  SendSimpleReplyU(po, FConnexion->ForeignKeyDefs(UTF8Decode(tableName)));
}

void TXKRP2PServerSideConn::DoReferencedByTables(TPOXKRRequest* po, const RawByteString& tableName) {
  CheckConnexion();
  SendSimpleReplyU(po, FConnexion->ReferencedByTables(UTF8Decode(tableName)));
}

void TXKRP2PServerSideConn::DoPrimaryKeyDef(TPOXKRRequest* po, const RawByteString& tableName) {
  CheckConnexion();
  SendSimpleReplyU(po, FConnexion->PrimaryKeyDef(UTF8Decode(tableName)));
}

void TXKRP2PServerSideConn::DoCheckConstraintsDefs(TPOXKRRequest* po, const RawByteString& tableName) {
  CheckConnexion();
  SendSimpleReplyU(po, FConnexion->CheckConstraintsDefs(UTF8Decode(tableName)));
}

void TXKRP2PServerSideConn::DoTriggersDefs(TPOXKRRequest* po, const RawByteString& tableName) {
  CheckConnexion();
  SendSimpleReplyU(po, FConnexion->TriggersDefs(UTF8Decode(tableName)));
}

void TXKRP2PServerSideConn::DoSequenceProps(TPOXKRRequest* po, const RawByteString& sequenceName) {
  CheckConnexion();
  SendSimpleReplyU(po, FConnexion->SequenceProps(UTF8Decode(sequenceName)));
}

void TXKRP2PServerSideConn::DoSequenceGenerate(TPOXKRRequest* po, const RawByteString& sequenceInfo) {
  CheckConnexion();
  String name, count;
  SplitNameValue(UTF8Decode(sequenceInfo), name, count);
  std::unique_ptr<TInt64List> values(FConnexion->SequenceGenerate(name, StrToIntDef(count, 0)));
  SendSimpleReplyU(po, values ? values->AsText() : String());
}

void TXKRP2PServerSideConn::DoSequenceSet(TPOXKRRequest* po, const RawByteString& sequenceInfo) {
  CheckConnexion();
  String name, value;
  SplitNameValue(UTF8Decode(sequenceInfo), name, value);
  FConnexion->SequenceSet(name, StrToInt64Def(value, 0));
  SendSimpleReply(po, RawByteString());
}

// ---- the dispatch

namespace {

void ReplyToCommitOrRollBack(TXKRP2PServerSideConn* conn, TPOXKRRequest* po) {
  if (conn->ClientVersion() >= 260 && po->Data().empty()) SendSimpleReply(po, RawByteString());
}

void RunHandler(TXKRP2PServerSideConn* conn, TPOXKRRequest* po) {
  const RawByteString& r = po->Request();
  const RawByteString& data = po->Data();
  switch (r[0]) {
    case 'C':
      if (r == "CloseQuery") conn->DoCloseQuery(po);
      else if (r == "Commit") {
        conn->Commit();
        ReplyToCommitOrRollBack(conn, po);
      } else if (r == "CheckConstraintsDefs") conn->DoCheckConstraintsDefs(po, data);
      else if (r == "CryptEncrypt") conn->DoCrypt(po, data, true);
      else if (r == "CryptDecrypt") conn->DoCrypt(po, data, false);
      break;
    case 'D':
      if (r == "DBEngine") conn->DoDBEngine(po);
      else if (r == "DBLocationString") conn->DoDBLocationString(po);
      break;
    case 'E':
      if (r == "ExecSQL") conn->DoExecSQL(po);
      break;
    case 'F':
      if (r == "FieldDefs") conn->DoFieldDefs(po, data);
      else if (r == "ForeignKeyDefs") conn->DoForeignKeyDefs(po, data);
      break;
    case 'I':
      if (r == "IndexDefs") conn->DoIndexDefs(po, data);
      break;
    case 'O':
      if (r == "OpenQuery") conn->DoOpenQuery(po);
      else if (r == "OpenDB") conn->DoOpenDB(po, data);
      break;
    case 'P':
      if (r == "PrimaryKeyDef") conn->DoPrimaryKeyDef(po, data);
      break;
    case 'Q':
      if (r == "QueryLogCheckpoint") conn->DoQueryLogCheckpoint(po);
      else if (r == "QueryLogDB") conn->DoQueryLogDB(po);
      break;
    case 'R':
      if (r == "RollBack") {
        conn->RollBack();
        ReplyToCommitOrRollBack(conn, po);
      } else if (r == "ReferencedByTables") conn->DoReferencedByTables(po, data);
      break;
    case 'S':
      if (r == "StartTrans" || r == "StartTransRO") {
        conn->StartTransaction(r == "StartTrans" ? tmNormal : tmReadOnly);
        SendSimpleReply(po, RawByteString());
      } else if (r == "SavePoint") conn->DoSavePoint(po);
      else if (r == "SequenceNames") conn->DoSequenceNames(po, data);
      else if (r == "SequenceProps") conn->DoSequenceProps(po, data);
      else if (r == "SequenceGenerate") conn->DoSequenceGenerate(po, data);
      else if (r == "SequenceSet") conn->DoSequenceSet(po, data);
      break;
    case 'T':
      if (r == "TableNames") conn->DoTableNames(po, data);
      else if (r == "TriggersDefs") conn->DoTriggersDefs(po, data);
      break;
    default:
      break;
  }
}

}  // namespace

void XKRP2PServiceDispatch(TPOXKRRequest* po) {
  if (po->Request().empty()) return;
  if (po->ConnexionID() == 0) {
    if (po->Request() == "XKRAliases") {
      ExecuteXKRAliases(po);
      return;
    }
    if (po->Request() == "ServerVersion") {
      SendSimpleReply(po, kP2PProxyVersion);
      return;
    }
  }
  TP2PConnectionThread* connection = po->Connection();
  if (!connection) return;
  auto* conn = dynamic_cast<TXKRP2PServerSideConn*>(connection->TagObject());
  if (!conn) conn = new TXKRP2PServerSideConn(po);
  try {
    RunHandler(conn, po);
  } catch (const Exception& E) {
    RaiseExecuteException(po, E, conn);
  } catch (const std::exception& e) {
    RaiseExecuteException(po, AsException(e), conn);
  }
}

void InitXKRP2PProxyService() {
  std::lock_guard<std::mutex> guard(gServiceInitLock);
  if (gServiceInitCount++ > 0) return;
  RegisterClass(TPOXKRRequest::StaticClass());
  SetXKRRequestHandler(&XKRP2PServiceDispatch);
}

void FiniXKRP2PProxyService() {
  std::lock_guard<std::mutex> guard(gServiceInitLock);
  if (gServiceInitCount == 0 || --gServiceInitCount > 0) return;
  SetXKRRequestHandler(nullptr);
  UnRegisterClass(TPOXKRRequest::StaticClass());
}
}  // namespace vt
