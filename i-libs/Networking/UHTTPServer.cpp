#include "Networking/UHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "Libraries/UCrashTools.h"
#include "platform/rtl/CrashLogHook.h"
#include "Libraries/UHTMLTools.h"
#include "Libraries/UStreams.h"
#include "Misc/USystemUtils.h"
#include "Networking/UNetUtils.h"
#include "Networking/UWebServerLog.h"
#include "Networking/UYVWebEnvironment.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(THTTPServerProtocol, TComponent)
VT_IMPLEMENT_CLASS(THTTPServer, TYVCServerBase)
VT_IMPLEMENT_CLASS(THTTPServerThread, TThread)
VT_IMPLEMENT_CLASS(THTTPConnectionThread, TThread)

namespace {

constexpr int kReceiveBufferSize = 16384;
constexpr int kFirstPhasePeek = 512;
constexpr int kKeepAliveWaitMS = 300000;
constexpr int kStartWaitMS = 5000;

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool SameTextAscii(StringView a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    Char x = a[i], y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<Char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<Char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

String DottedAddress(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) return {};
  return UTF8Decode(text);
}

RawByteString ReadWhole(TStream* stream) {
  stream->SetPosition(0);
  return stream->ReadRaw(stream->Size());
}

// The HTTP date of the current second, kept per thread: the time-zone conversion behind it is
// the dearest step of a small reply.
const RawByteString& HTTPDateOfNow(TDateTime now) {
  thread_local int64_t second = -1;
  thread_local RawByteString text;
  const int64_t s = static_cast<int64_t>(now * 86400.0);
  if (s != second) {
    second = s;
    text = HTTPDateFromLocal(now);
  }
  return text;
}

// "MSG" lines of the process error log (through the hook, as every networking unit does).
void LogLine(const String& text, const String& source = String()) { CallCrashLogHook(u"MSG", text, source); }

}  // namespace

// ---- THTTPLiveRequestData

void THTTPLiveRequestData::Start(const String& clientIP) {
  Status = lrsReceivingHeader;
  ThreadID = static_cast<uint32_t>(CurrentThreadId());
  ClientIP = clientIP;
  QueryURL.clear();
  ExpectedSize = ReceivedSize = ResponseSize = 0;
  StartTick = GetTickCount64();
}

void THTTPLiveRequestData::RequestKnown(const THTTPRequest& request) {
  Status = lrsRetrievingData;
  QueryURL = request.FRawURL;
  ExpectedSize = request.FContentLength;
}

void THTTPLiveRequestData::Received(int64_t count) {
  ReceivedSize = static_cast<int32_t>(std::min<int64_t>(ExpectedSize, count));
}

void THTTPLiveRequestData::Computing() {
  Status = lrsComputingResponse;
  ReceivedSize = ExpectedSize;
}

void THTTPLiveRequestData::Sending(int64_t responseSize) {
  Status = lrsSendingResponse;
  ResponseSize = static_cast<int32_t>(responseSize);
}

void THTTPLiveRequestData::Assign(const THTTPLiveRequestData& source) {
  ThreadID = source.ThreadID;
  Status = source.Status;
  ClientIP = source.ClientIP;
  QueryURL = source.QueryURL;
  ExpectedSize = source.ExpectedSize;
  ReceivedSize = source.ReceivedSize;
  ResponseSize = source.ResponseSize;
}

String THTTPLiveRequestData::StatusText(int status) {
  switch (status) {
    case lrsReceivingHeader: return u"Receiving Header";
    case lrsRetrievingData: return u"Retrieving Data";
    case lrsComputingResponse: return u"Computing Response";
    case lrsSendingResponse: return u"Sending Response";
    default: return {};
  }
}

// ---- THTTPServerProtocol

THTTPServerProtocol::THTTPServerProtocol(TComponent* AOwner) : TComponent(AOwner) {}

THTTPServerProtocol::~THTTPServerProtocol() { DetachFromServer(); }

void THTTPServerProtocol::SetServer(THTTPServer* value) {
  if (value == FServer) return;
  DetachFromServer();
  FServer = value;
  AttachToServer();
}

bool THTTPServerProtocol::CanHandle(const RawByteString& data) {
  if (FMarker.empty()) return true;
  return data.size() >= FMarker.size() && data.compare(0, FMarker.size(), FMarker) == 0;
}

void THTTPServerProtocol::AttachToServer() {
  if (THTTPServer* server = FServer.load()) server->AddProtocol(this);
}

void THTTPServerProtocol::DetachFromServer() {
  if (THTTPServer* server = FServer.exchange(nullptr)) server->RemoveProtocol(this);
}

// ---- THTTPServer

THTTPServer::THTTPServer(TComponent* AOwner)
    : TYVCServerBase(AOwner),
      FIPFilter(new TXStringList()),
      FNoCompressionUserAgents(new TXStringList()),
      FThreadPool(new TXThreadList()),
      FTransientThreads(new TXThreadList()),
      FLiveRequests(new THTTPLiveRequestList()),
      FShared(std::make_shared<TShared>()) {}

THTTPServer::~THTTPServer() {
  StopServer();
  StopThreadPool();
  {
    TObjectList* list = FTransientThreads->LockList();
    for (int i = 0; i < list->Count(); ++i) static_cast<THTTPConnectionThread*>(list->Items(i))->Terminate();
    FTransientThreads->UnLockList();
  }
  WaitPumping(
      [this] {
        TObjectList* list = FTransientThreads->LockList();
        const bool empty = list->Count() == 0;
        FTransientThreads->UnLockList();
        return empty;
      },
      50);
  // Threads detached by a stop may still finish a step that reads the server.
  WaitPumping([this] { return FShared->RunningConnections.load() == 0; }, 50);
  {
    std::lock_guard guard(FProtocolLock);
    while (!FProtocols.empty()) RemoveProtocol(FProtocols.back());
  }
  delete FIPFilter;
  delete FNoCompressionUserAgents;
  delete FThreadPool;
  delete FTransientThreads;
  delete FLiveRequests;
}

void THTTPServer::WaitPumping(const std::function<bool()>& done, int stepMS) {
  while (!done()) {
    if (IsMainThread()) {
      ProcessMainThreadQueue();
      WaitForMainThreadWork(stepMS);
      ProcessMainThreadQueue();
    } else {
      Sleep(stepMS);
    }
  }
}

bool THTTPServer::IsLoadingOrDesigning() const { return (ComponentState() & (csLoading | csDesigning)) != 0; }

void THTTPServer::Loaded() {
  TYVCServerBase::Loaded();
  if (FActive) {
    FActive = false;
    StartServer();
  }
}

void THTTPServer::StartServer() {
  if (FActive) StopServer();
  if (!IsLoadingOrDesigning()) {
    auto* listener = new THTTPServerThread(this);
    listener->SetPriority(FServerPriority);
    listener->SetFreeOnTerminate(false);
    FServerThread = listener;
    listener->Start();
    listener->WaitBound(kStartWaitMS);
  }
  FActive = true;
}

void THTTPServer::StopServer() {
  if (FActive) {
    if (THTTPServerThread* listener = FServerThread) {
      listener->Terminate();
      listener->WaitFor();
      FServerThread = nullptr;
      delete listener;
    }
    DetachLiveConnections();
  }
  FActive = false;
}

void THTTPServer::SetActive(bool value) {
  if (value == FActive) return;
  if (value)
    StartServer();
  else
    StopServer();
}

void THTTPServer::SetPort(int value) {
  if (value == FPort) return;
  if (FActive) {
    StopServer();
    FPort = value;
    StartServer();
  } else {
    FPort = value;
  }
}

void THTTPServer::SetMultiThreaded(bool value) {
  if (value == FMultiThreaded) return;
  if (FActive) {
    StopServer();
    FMultiThreaded = value;
    StartServer();
  } else {
    FMultiThreaded = value;
  }
}

String THTTPServer::ServerName() const { return UTF8Decode(FServerName); }
void THTTPServer::SetServerName(const String& value) { FServerName = UTF8Encode(value); }
std::string THTTPServer::ServerNameUTF8() const { return FServerName; }

String THTTPServer::BindIP() const {
  in_addr a{};
  a.s_addr = FBindIP;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return UTF8Decode(text);
}

void THTTPServer::SetBindIP(const String& value) {
  // An address that does not parse becomes INADDR_NONE, which the bind then refuses.
  const std::string text = value.empty() ? std::string("0.0.0.0") : UTF8Encode(value);
  in_addr a{};
  const uint32_t address = inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : INADDR_NONE;
  if (address == FBindIP) return;
  if (FActive && !IsLoadingOrDesigning()) {
    StopServer();
    FBindIP = address;
    StartServer();
  } else {
    FBindIP = address;
  }
}

void THTTPServer::SetThreadPoolSize(int value) {
  if (value == FThreadPoolSize) return;
  FThreadPoolSize = value;
  const bool wasActive = FActive;
  StopServer();
  StopThreadPool();
  FThreadPool->Lock();
  for (int i = 0; i < value; ++i)
    FThreadPool->Add(new THTTPConnectionThread(this, FServerName, FConnThreadPriority, /*transient*/ false));
  FThreadPool->Unlock();
  if (wasActive) StartServer();
}

void THTTPServer::StopThreadPool() {
  FThreadPool->Lock();
  TObjectList* pool = FThreadPool->LockList();
  while (pool->Count() > 0) {
    auto* thread = static_cast<THTTPConnectionThread*>(pool->Items(pool->Count() - 1));
    FThreadPool->Remove(thread);
    thread->ClearListener();
    thread->SetPoolOwned();
    thread->SetFreeOnTerminate(false);
    if (thread->Started()) {
      thread->Terminate();
      thread->Wake();
      thread->WaitFor();
    }
    delete thread;
  }
  FThreadPool->UnLockList();
  FThreadPool->Unlock();
}

int THTTPServer::NbConnections() {
  if (!FActive || !FServerThread) return 0;
  return FServerThread->ConnectionCount();
}

int THTTPServer::ActualPort() {
  const int bound = FBoundPort.load();
  return FActive && bound > 0 ? bound : FPort.load();
}

bool THTTPServer::Listening() { return FActive && FBoundPort.load() > 0; }

void THTTPServer::AddResultHook(THTTPResultHook* hook) {
  std::lock_guard guard(FHooksLock);
  FResultHooks.push_back(hook);
}

void THTTPServer::RemoveResultHook(THTTPResultHook* hook) {
  std::lock_guard guard(FHooksLock);
  std::erase(FResultHooks, hook);
}

std::vector<THTTPResultHook*> THTTPServer::ResultHooks() {
  std::lock_guard guard(FHooksLock);
  return FResultHooks;
}

void THTTPServer::AddProtocol(THTTPServerProtocol* protocol) {
  std::lock_guard guard(FProtocolLock);
  VT_ASSERT(std::find(FProtocols.begin(), FProtocols.end(), protocol) == FProtocols.end());
  FProtocols.push_back(protocol);
}

void THTTPServer::RemoveProtocol(THTTPServerProtocol* protocol) {
  protocol->FServer = nullptr;
  std::lock_guard guard(FProtocolLock);
  std::erase(FProtocols, protocol);
}

bool THTTPServer::OfferConnection(const RawByteString& data, THTTPConnectionThread* connection,
                                  const String& remoteIP) {
  std::lock_guard guard(FProtocolLock);
  for (THTTPServerProtocol* protocol : FProtocols) {
    if (protocol->CanHandle(data)) {
      protocol->TakeConnection(RawByteString(), connection, remoteIP);
      return true;
    }
  }
  return false;
}

bool THTTPServer::IPAllowed(const RawByteString& ip) {
  if (FIPFilter->Count() == 0) return true;
  const String address = UTF8Decode(ip);
  bool allowed = true;
  for (int i = 0; i < FIPFilter->Count(); ++i) {
    const String entry = FIPFilter->Get(i);
    if (entry.empty()) continue;
    const StringView mask = entry.size() > 2 ? StringView(entry).substr(2) : StringView();
    if (entry[0] == u'E') {
      if (WildcardMatch(address, mask)) allowed = false;
    } else if (entry[0] == u'I') {
      if (WildcardMatch(address, mask)) allowed = true;
    }
  }
  return allowed;
}

bool THTTPServer::DoRequestEvents(const THTTPRequest& request, int& errorLevel, TStream*& content,
                                  RawByteString& contentType, RawByteString& additionalHeader, int& expire) {
  if (!FActive) return false;
  String type = UTF8Decode(contentType);
  String header = AnsiToString(additionalHeader);
  bool handled = false;
  if (OnHTTPStringRequestEvent2) {
    RawByteString text;
    OnHTTPStringRequestEvent2(this, request, errorLevel, text, type, header, expire, handled);
    if (handled) content = new TReadOnlyStream(std::move(text));
  }
  if (!handled && OnHTTPStringRequestEvent) {
    RawByteString text;
    OnHTTPStringRequestEvent(this, request, errorLevel, text, type, handled);
    if (handled) content = new TReadOnlyStream(std::move(text));
  }
  if (!handled && OnHTTPStreamRequestEvent2)
    OnHTTPStreamRequestEvent2(this, request, errorLevel, content, type, header, expire, handled);
  if (!handled && OnHTTPStreamRequestEvent) OnHTTPStreamRequestEvent(this, request, errorLevel, content, type, handled);
  additionalHeader = StringToAnsi(header);
  contentType = UTF8Encode(type);
  return handled;
}

void THTTPServer::NotifyResultHooks(TZephrane* query, TContentData& content) {
  std::vector<THTTPResultHook*> wanted;
  {
    std::lock_guard guard(FHooksLock);
    for (THTTPResultHook* hook : FResultHooks) {
      bool want = false;
      if (hook->Filter) hook->Filter(hook, query, content.MimeType, want);
      if (want) wanted.push_back(hook);
    }
  }
  for (THTTPResultHook* hook : wanted)
    if (hook->Consumer) hook->Consumer(hook, query, content);
}

void THTTPServer::DebugLogFmt(StringView format, TVarRecs args) {
  if (OnHTTPDebugLogEvent) OnHTTPDebugLogEvent(this, Format(format, args));
}

// ---- live-request table

void THTTPServer::UpdateLiveRequest(const THTTPLiveRequestData& record) {
  std::lock_guard guard(FLiveLock);
  auto [at, added] = FLiveIndex.try_emplace(record.Thread, nullptr);
  if (!added) {
    at->second->Value().Assign(record);
    return;
  }
  at->second = FLiveRequests->AddFirst(record);
}

void THTTPServer::RemoveLiveRequest(THTTPConnectionThread* thread) {
  THTTPLiveRequestList::TItem* found = nullptr;
  {
    std::lock_guard guard(FLiveLock);
    const auto at = FLiveIndex.find(thread);
    if (at == FLiveIndex.end()) return;
    found = at->second;
    FLiveIndex.erase(at);
    found->Extract();
  }
  delete found;
}

THTTPLiveRequestList* THTTPServer::SnapshotLiveRequests() {
  auto* copy = new THTTPLiveRequestList();
  std::lock_guard guard(FLiveLock);
  for (auto* item = FLiveRequests->First(); item; item = item->Next()) copy->AddLast(item->Value());
  return copy;
}

void THTTPServer::DetachLiveConnections() {
  THTTPLiveRequestList detached;
  {
    std::lock_guard guard(FLiveLock);
    for (auto* item = FLiveRequests->First(); item; item = item->Next()) {
      THTTPConnectionThread* thread = item->Value().Thread;
      FTransientThreads->Remove(thread);
      thread->ClearServer();
    }
    // The records go too: their threads end without touching the server again.
    while (auto* item = FLiveRequests->ExtractFirst()) item->AddLast(&detached);
    FLiveIndex.clear();
  }
}

TContentData THTTPServer::RequestStatusPage(TAdminServicePage*) {
  std::unique_ptr<THTTPLiveRequestList> snapshot(SnapshotLiveRequests());
  String body = u"<h2>Live Request Status Info</h2><p>Report server time is " +
                FormatDateTime(u"hh:nn:ss, dd mmm yyyy", Now()) + u".<br>Running on \"" + GetLocalComputerName() +
                u"\", as \"" + GetCurrentUserName() + u"\".<br>";
  body += u"<table border=0 width=100% bgColor=Silver cellpadding=4>";
  body += u"<tr><th bgColor=#D0D0D0>Thread<th bgColor=#D0D0D0>Status<th bgColor=#D0D0D0>Remote IP"
          u"<th bgColor=#D0D0D0>Query URL<th bgColor=#D0D0D0>Running Time (ms)<th bgColor=#D0D0D0>Expected Size"
          u"<th bgColor=#D0D0D0>Received Size<th bgColor=#D0D0D0>Response Size";
  const uint64_t now = GetTickCount64();
  for (auto* item = snapshot->First(); item; item = item->Next()) {
    const THTTPLiveRequestData& r = item->Value();
    const StringView cell = u"<td bgColor=#E0E0E0>";
    body += u"<tr><td bgColor=#D0D0D0>" + Format(u"%.8X", {r.ThreadID});
    body += String(cell) + THTTPLiveRequestData::StatusText(r.Status);
    body += String(cell) + r.ClientIP;
    body += String(cell) + TextToHTML(AnsiToString(r.QueryURL), false);
    body += String(cell) + Format(u"%d", {static_cast<int64_t>(now - r.StartTick)});
    body += String(cell) + Format(u"%d", {r.ExpectedSize});
    body += String(cell) + Format(u"%d", {r.ReceivedSize});
    body += String(cell) + Format(u"%d", {r.ResponseSize});
  }
  body += u"</table>";
  TContentData result;
  result.SetHTML(WrapHTMLPage(UTF8Encode(body), u"Status page"));
  return result;
}

// ---- THTTPServerThread

THTTPServerThread::THTTPServerThread(THTTPServer* server) : FServer(server) {}

THTTPServerThread::~THTTPServerThread() = default;

void THTTPServerThread::TerminatedSet() {
  if (auto wake = WakeEvent()) wake->SetEvent();
}

std::shared_ptr<TSocketEvent> THTTPServerThread::WakeEvent() {
  std::lock_guard guard(FWakeEventLock);
  return FWakeEvent;
}

int THTTPServerThread::ConnectionCount() {
  if (!FActiveConnections) return 0;
  const int count = FActiveConnections->LockList()->Count();
  FActiveConnections->UnLockList();
  return count;
}

bool THTTPServerThread::WaitBound(int timeoutMS) {
  std::unique_lock lock(FBoundLock);
  return FBoundCond.wait_for(lock, std::chrono::milliseconds(timeoutMS), [this] { return FBoundDone; });
}

void THTTPServerThread::SignalBound() {
  std::lock_guard guard(FBoundLock);
  FBoundDone = true;
  FBoundCond.notify_all();
}

void THTTPServerThread::Execute() {
  try {
    Listen();
  } catch (const Exception& e) {
    ReleaseResources();
    LogLine(u"Unhandled exception in HTTPServerThread: " + String(e.ClassName()) + u"\r\n" + e.Message);
  } catch (const std::exception& e) {
    ReleaseResources();
    LogLine(u"Unhandled exception in HTTPServerThread: std::exception\r\n" + UTF8Decode(e.what()));
  }
  SignalBound();
}

void THTTPServerThread::Listen() {
  StartupWinSock();
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (FSocket < 0) AssertFailed(u"Failed to create a socket, Error #" + IntToStr(LastSocketError()), "UHTTPServer", __LINE__);
  {
    std::lock_guard guard(FWakeEventLock);
    FWakeEvent = std::make_shared<TSocketEvent>();
  }
  if (Terminated()) FWakeEvent->SetEvent();
  FBacklog = new TSimpleQueue<TBackloggedSocket>();
  FActiveConnections = new TXThreadList();

  // Without SO_REUSEADDR a restarted server could not bind its port while old connections sit in
  // TIME_WAIT.
  const int one = 1;
  setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  FAddr = sockaddr_in{};
  FAddr.sin_family = AF_INET;
  FAddr.sin_port = htons(static_cast<uint16_t>(FServer->Port()));
  FAddr.sin_addr.s_addr = FServer->BindAddress();
  if (bind(FSocket, reinterpret_cast<sockaddr*>(&FAddr), sizeof FAddr) != 0)
    AssertFailed(Format(u"Failed to bind a socket, Error #%d %s:%d", {LastSocketError(), FServer->BindIP(), FServer->Port()}),
                 "UHTTPServer", __LINE__);
  socklen_t len = sizeof FAddr;
  getsockname(FSocket, reinterpret_cast<sockaddr*>(&FAddr), &len);
  listen(FSocket, std::max(1, FServer->BackLogSize()));
  SetDescriptorNonBlocking(FSocket, true);
  setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  FBoundPort = ntohs(FAddr.sin_port);
  FListening = true;
  FServer->SetBoundPort(FBoundPort);
  SetCurrentThreadName(u"THTTPServer:" + IntToStr(FBoundPort.load()));
  SignalBound();

  while (!Terminated()) {
    const int maxConn = FServer->MaxConn();
    const bool full = maxConn > 0 && ConnectionCount() >= maxConn;
    if (full && FBacklog->Count() >= FServer->BackLogSize()) {
      // Not accepting: only a thread returning to the pool (or the stop) ends this wait.
      WaitSocketAndEvents(-1, 0, {FWakeEvent->Handle()}, 100);
      continue;
    }
    bool fatal = false, exhausted = false;
    for (;;) {
      TBackloggedSocket item;
      socklen_t addrLen = sizeof item.Addr;
      item.Socket = accept4(FSocket, reinterpret_cast<sockaddr*>(&item.Addr), &addrLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (item.Socket >= 0) {
        FBacklog->EnQueue(item);
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      // A connection that the peer aborted before it was accepted, or a signal: the next one.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Out of descriptors or memory: try again after a wait, the server stays up.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        exhausted = true;
        break;
      }
      fatal = true;
      break;
    }
    if (fatal) break;
    if (FBacklog->Count() == 0 || (maxConn > 0 && ConnectionCount() >= maxConn)) {
      if (FSkipWait && !exhausted) {
        FSkipWait = false;
        continue;
      }
      WaitSocketAndEvents(exhausted ? -1 : FSocket, POLLIN, {FWakeEvent->Handle()}, 100);
      continue;
    }
    const TBackloggedSocket item = FBacklog->DeQueue();
    const String address = DottedAddress(item.Addr);
    if (!FServer->IPAllowed(UTF8Encode(address))) {
      FServer->DebugLogFmt(u"Rejected remote IP: %s)", {address});
      close(item.Socket);
      continue;
    }
    if (maxConn > 0 && ConnectionCount() >= maxConn) {
      FServer->DebugLogFmt(u"Too many connexion -> close (requester:%s)", {address});
      close(item.Socket);
      continue;
    }
    FSkipWait = true;
    Dispatch(item, address);
  }
  ReleaseResources();
}

void THTTPServerThread::Dispatch(const TBackloggedSocket& item, const String& address) {
  TXThreadList* pool = FServer->ThreadPool();
  THTTPConnectionThread* thread = nullptr;
  bool created = false;
  pool->Lock();
  try {
    thread = static_cast<THTTPConnectionThread*>(pool->Pop());
    if (!thread) {
      thread = new THTTPConnectionThread(FServer, FServer->ServerNameUTF8(), FServer->ConnThreadPriority(), true);
      thread->SetFreeOnTerminate(true);
      created = true;
    }
    TSocketTCP* socket = new TSocketTCP(FServer, item.Socket, item.Addr);
    thread->Assign(this, socket, address, FServer->ReceiveTimeOut(), FServer->SendTimeOut(),
                   FServer->DefaultExpiration(), FServer->CompressResponses(), GetTickCountMicro());
    FActiveConnections->Add(thread);
  } catch (const Exception& e) {
    // The socket object closes the descriptor when it cannot be made.
    CallCrashLogHook(u"EXC", e.ClassName(), e.Message + u"\r\nTHTTPServerThread.Dispatch " + address);
    if (thread && created) delete thread;
    else if (thread) pool->Add(thread);
    pool->Unlock();
    return;
  }
  pool->Unlock();
  try {
    thread->Wake();
  } catch (const std::exception& e) {
    // No thread could be started: this connection is closed, the listener lives on.
    pool->Lock();
    FActiveConnections->Remove(thread);
    thread->ClearListener();
    pool->Unlock();
    LogLine(u"THTTPServerThread: no connection thread for " + address + u": " + UTF8Decode(e.what()));
    delete thread;
  }
}

void THTTPServerThread::ReleaseResources() {
  if (FListening) FServer->SetBoundPort(0);
  FListening = false;
  FBoundPort = 0;
  if (FActiveConnections) {
    // The pool lock first: a connection thread reads and clears its listener reference under it.
    TXThreadList* pool = FServer->ThreadPool();
    pool->Lock();
    TObjectList* list = FActiveConnections->LockList();
    while (FBacklog && FBacklog->Count() > 0) close(FBacklog->DeQueue().Socket);
    while (list->Count() > 0) {
      auto* thread = static_cast<THTTPConnectionThread*>(list->Items(list->Count() - 1));
      FActiveConnections->Remove(thread);
      thread->ClearListener();
      thread->Terminate();
    }
    FActiveConnections->UnLockList();
    pool->Unlock();
  }
  delete FBacklog;
  FBacklog = nullptr;
  std::shared_ptr<TSocketEvent> wake;
  {
    std::lock_guard guard(FWakeEventLock);
    wake.swap(FWakeEvent);
  }
  // Connection threads may still hold the event: it is closed when the last one lets it go.
  wake.reset();
  delete FActiveConnections;
  FActiveConnections = nullptr;
  if (FSocket >= 0) {
    const int fd = FSocket;
    FSocket = -1;
    if (close(fd) != 0) AssertFailed(u"Failed to close socket, Error #" + IntToStr(LastSocketError()), "UHTTPServer", __LINE__);
  }
}

// ---- THTTPConnectionThread

THTTPConnectionThread::THTTPConnectionThread(THTTPServer* server, const RawByteString& serverName,
                                             TThreadPriority priority, bool transient)
    : FServer(server), FShared(server->Shared()), FServerName(serverName), FTransient(transient) {
  SetPriority(priority);
  FBuffer.resize(kReceiveBufferSize);
  FLive.Thread = this;
  FShared->RunningConnections.fetch_add(1);
}

THTTPConnectionThread::~THTTPConnectionThread() {
  SetSocket(nullptr);
  delete FContent;
  FShared->RunningConnections.fetch_sub(1);
}

void THTTPConnectionThread::SetSocket(TSocketTCP* socket) {
  TSocketTCP* old;
  {
    std::lock_guard guard(FSocketLock);
    old = FSocket;
    FSocket = socket;
  }
  delete old;
}

void THTTPConnectionThread::Assign(THTTPServerThread* listener, TSocketTCP* socket, const String& clientIP,
                                   int receiveTimeOut, int sendTimeOut, int defaultExpire, bool compress,
                                   uint64_t dispatchTick) {
  FListener = listener;
  SetSocket(socket);
  FReceiveTimeOut = receiveTimeOut;
  FSendTimeOut = sendTimeOut;
  FClientIP = clientIP;
  FDefaultExpire = defaultExpire;
  FCompress = compress;
  FDispatchTick = dispatchTick;
}

void THTTPConnectionThread::Wake() {
  if (!Started()) {
    Start();
    return;
  }
  std::lock_guard guard(FWakeLock);
  FWakeSet = true;
  FWakeCond.notify_all();
}

void THTTPConnectionThread::TerminatedSet() {
  {
    std::lock_guard guard(FWakeLock);
    FWakeSet = true;
    FWakeCond.notify_all();
  }
  std::lock_guard guard(FSocketLock);
  if (FSocket) SetEventHandle(FSocket->WakeUpEvent());
}

void THTTPConnectionThread::ClearConnectionState() {
  FReceiveTimeOut = FSendTimeOut = FStatus = -1;
  FRequest.Clear();
  FClientIP.clear();
  delete FContent;
  FContent = nullptr;
  FContentType.clear();
  FAdditionalHeader.clear();
  FAllowCORS.clear();
  FExpire = 0;
  FLastModified = 0;
  FCompress = FHandled = FKeepAlive = FRejected = false;
}

void THTTPConnectionThread::PublishLive() {
  if (THTTPServer* server = FServer.load()) server->UpdateLiveRequest(FLive);
}

void THTTPConnectionThread::Execute() {
  THTTPServer* server = FServer.load();
  SetCurrentThreadName(u"THTTPConnection:" + IntToStr(server ? server->Port() : 0));
  if (!FSocket) return;
  if (FTransient && server) server->TransientThreads()->Add(this);
  bool fromPool = false;
  for (;;) {
    {
      std::lock_guard guard(FWakeLock);
      FWakeSet = false;
    }
    FRequest.RemoteAddr = FClientIP;
    bool mustEnd = false;
    try {
      ServeConnection(mustEnd);
    } catch (const Exception& e) {
      LogLine(String(e.ClassName()) + u" " + e.Message, UTF8Decode(ExceptionToJSONReport(e)));
      Terminate();
    } catch (const std::exception& e) {
      const Exception wrapped(e.what());
      LogLine(u"std::exception " + wrapped.Message, UTF8Decode(ExceptionToJSONReport(wrapped)));
      Terminate();
    }
    if ((server = FServer.load())) server->RemoveLiveRequest(this);
    SetSocket(nullptr);
    ClearConnectionState();
    if (mustEnd || Terminated()) break;
    server = FServer.load();
    if (!server) break;
    std::shared_ptr<TSocketEvent> listenerWake;
    bool pooled = false;
    TXThreadList* pool = server->ThreadPool();
    pool->Lock();
    if (FListener) {
      FListener->ActiveConnections()->Remove(this);
      listenerWake = FListener->WakeEvent();
      FListener = nullptr;
    }
    if (pool->LockList()->Count() < server->ThreadPoolSize()) {
      pool->Add(this);
      pooled = true;
    }
    pool->UnLockList();
    pool->Unlock();
    if (!pooled) break;
    if (listenerWake) listenerWake->SetEvent();
    std::unique_lock lock(FWakeLock);
    FWakeCond.wait(lock, [this] { return FWakeSet; });
    lock.unlock();
    if (Terminated()) {
      fromPool = true;
      break;
    }
  }
  if ((server = FServer.load())) {
    server->RemoveLiveRequest(this);
    if (!fromPool) {
      TXThreadList* pool = server->ThreadPool();
      pool->Lock();
      if (FListener) {
        FListener->ActiveConnections()->Remove(this);
        FListener = nullptr;
      }
      pool->Unlock();
    }
    if (FTransient) server->TransientThreads()->Remove(this);
  }
  // A pooled thread that ends outside the pool frees itself like a transient one; StopThreadPool
  // frees those it takes out of the pool.
  if (!FPoolOwned) SetFreeOnTerminate(true);
}

void THTTPConnectionThread::ServeConnection(bool& mustEnd) {
  // First phase: peek until the bytes say which protocol this is.
  int budget = FReceiveTimeOut;
  int previous = 0;
  int idle = 0;
  RawByteString peeked;
  while (!Terminated() && budget > 0) {
    int error = 0;
    const int n = FSocket->Peek(FBuffer.data(), kFirstPhasePeek, error);
    if (n <= 0) {
      if (error != WSAEWOULDBLOCK) break;
      const uint64_t t0 = GetTickCount64();
      if (idle >= 4)
        FSocket->Wait(idle / 4);
      else
        std::this_thread::yield();
      idle = std::min(idle + 1, 100);
      budget -= static_cast<int>(GetTickCount64() - t0);
    } else if (n == previous) {
      Sleep(5);
      budget -= 5;
    } else {
      budget = FReceiveTimeOut;
      previous = n;
      peeked.assign(FBuffer.data(), static_cast<size_t>(n));
      THTTPServer* server = FServer.load();
      if (server && server->OfferConnection(peeked, this, FClientIP)) {
        mustEnd = true;
        return;
      }
      const size_t space = peeked.find(' ');
      if (space != RawByteString::npos && space + 1 >= 4) break;
      if (n > 50) {
        mustEnd = true;
        Terminate();
        return;
      }
    }
  }
  THTTPServer* server = FServer.load();
  if (!server) Terminate();
  if (Terminated()) return;
  if (budget <= 0) {
    server->OfferConnection(peeked, this, FClientIP);
    mustEnd = true;
    Terminate();
    return;
  }

  FLive.Start(FSocket->RemoteIP());
  PublishLive();
  RawByteString pending;
  ReceiveHTTPHeader(pending, FReceiveTimeOut);
  if (FRequest.FMethod.empty() && !Terminated() && (server = FServer.load())) {
    if (server->OfferConnection(pending, this, FClientIP)) {
      mustEnd = true;
      Terminate();
      return;
    }
  }
  server = FServer.load();
  FAllowCORS = server ? server->AllowCORS() : String();
  FKeepAlive = server && server->AllowKeepAlive() &&
               (SameTextAscii(FRequest.FConnection, "keep-alive") || SameTextAscii(FRequest.FProxyConnection, "keep-alive"));
  if (FKeepAlive) {
    ServeKeepAlive(pending);
  } else {
    ReceiveHTTPBody(pending);
    ComputeResponse();
  }
}

RawByteString THTTPConnectionThread::SafeHeaderText(const RawByteString& header) {
  static constexpr size_t kMaxLogged = 256;
  RawByteString masked;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find("\r\n", pos);
    end = end == RawByteString::npos ? header.size() : end + 2;
    std::string_view line(header.data() + pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        (SameTextAscii(line.substr(0, colon), "Cookie") || SameTextAscii(line.substr(0, colon), "Authorization"))) {
      masked.append(line.substr(0, colon + 1));
      masked.append(" ***");
      if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") masked.append("\r\n");
    } else {
      masked.append(line);
    }
    pos = end;
  }
  RawByteString out;
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char c : masked) {
    if (out.size() >= kMaxLogged) break;
    if (c >= 32 && c <= 126 && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (out.size() > kMaxLogged) out.resize(kMaxLogged);
  return out;
}

void THTTPConnectionThread::ReceiveHTTPHeader(RawByteString& pending, int budgetMS) {
  int budget = budgetMS;
  for (;;) {
    const size_t blank = pending.find("\r\n\r\n");
    THTTPServer* server = FServer.load();
    const int maxHeader = server ? server->MaxHeaderSize() : THTTPServer::kDefaultMaxHeaderSize;
    const size_t headerSize = blank != RawByteString::npos ? blank + 4 : pending.size();
    if (maxHeader > 0 && static_cast<int64_t>(headerSize) > maxHeader) {
      LogLine(Format(u"ReceiveHTTPHeader header larger than %d bytes from %s", {maxHeader, FClientIP}));
      FRequest.Clear();
      return;
    }
    if (blank != RawByteString::npos) {
      FRequest.Parse(std::string_view(pending.data(), blank + 4));
      FRequest.RemoteAddr = FClientIP;
      if (FRequest.FMethod.empty())
        LogLine(u"ReceiveHTTPHeader invalid http header :" + AnsiToString(SafeHeaderText(pending.substr(0, blank + 4))));
      pending.erase(0, blank + 4);
      FLive.RequestKnown(FRequest);
      PublishLive();
      return;
    }
    int error = 0;
    const int n = FSocket->Recv(FBuffer.data(), kReceiveBufferSize, error);
    if (n > 0) {
      budget = FReceiveTimeOut;
      pending.append(FBuffer.data(), static_cast<size_t>(n));
    } else if (error != WSAEWOULDBLOCK) {
      if (error != 0 && error != WSAECONNABORTED && error != WSAECONNRESET)
        LogLine(u"ReceiveHTTPHeader sock error :" + IntToStr(error));
      FRequest.Clear();
      return;
    } else {
      FSocket->Wait(100);
      budget -= 100;
    }
    if (budget < 0 || Terminated()) {
      FRequest.Clear();
      return;
    }
  }
}

void THTTPConnectionThread::ReceiveHTTPBody(RawByteString& pending) {
  if (FRequest.FMethod == u"PUT" && FRequest.FExpect == "100-continue") {
    static constexpr char kContinue[] = "HTTP/1.0 100 Continue\r\n\r\n";
    int error = 0;
    FSocket->Send(kContinue, sizeof kContinue - 1, error);
  }
  THTTPServer* server = FServer.load();
  const int maxLength = server ? server->MaxContentLength() : THTTPServer::kDefaultMaxContentLength;
  if (FRequest.FMalformed || (maxLength > 0 && FRequest.FContentLength > maxLength)) {
    // Not read: the body cannot be framed, or is larger than the server takes.
    FRejected = true;
    return;
  }
  if (FRequest.FContentLength <= 0) return;
  const size_t length = static_cast<size_t>(FRequest.FContentLength);
  int budget = FReceiveTimeOut;
  while (budget >= 0 && !Terminated()) {
    if (pending.size() >= length) {
      FRequest.FContentData = pending.substr(0, length);
      pending.erase(0, length);
      return;
    }
    int error = 0;
    const int n = FSocket->Recv(FBuffer.data(), kReceiveBufferSize, error);
    if (n > 0) {
      budget = FReceiveTimeOut;
      pending.append(FBuffer.data(), static_cast<size_t>(n));
      FLive.Received(static_cast<int64_t>(pending.size()));
      PublishLive();
    } else if (error != WSAEWOULDBLOCK) {
      break;
    } else {
      const uint64_t t0 = GetTickCount64();
      FSocket->Wait(25);
      budget -= static_cast<int>(GetTickCount64() - t0);
    }
  }
}

void THTTPConnectionThread::ServeKeepAlive(RawByteString& pending) {
  FSocket->SetTCPNoDelay(true);
  FKeepAlive = true;
  for (;;) {
    ReceiveHTTPBody(pending);
    ComputeResponse();
    if (!FKeepAlive) break;
    ReceiveHTTPHeader(pending, kKeepAliveWaitMS);
    if (Terminated() || FRequest.FMethod.empty()) break;
  }
  FSocket->Close(0);
}

void THTTPConnectionThread::RejectRequest(int status, const RawByteString& text) {
  delete FContent;
  FContent = new TReadOnlyStream(text);
  FStatus = status;
  FContentType = "text/plain";
  FAdditionalHeader.clear();
  FKeepAlive = false;
  FLive.Sending(static_cast<int64_t>(text.size()));
  PublishLive();
  if (Terminated()) return;
  SendResponse();
  // The unread body would make the close a reset that can destroy the reply in flight: end the
  // sending side and let the client read it first (bounded).
  FSocket->ShutDownSend();
  const uint64_t deadline = GetTickCount64() + 500;
  while (GetTickCount64() < deadline && !Terminated()) {
    int error = 0;
    const int n = FSocket->Recv(FBuffer.data(), kReceiveBufferSize, error);
    if (n <= 0 && error != WSAEWOULDBLOCK) break;
    if (n <= 0) FSocket->Wait(25);
  }
}

void THTTPConnectionThread::ComputeResponse() {
  if (FRequest.FMethod.empty()) return;
  FLive.Computing();
  PublishLive();
  if (FRejected) {
    if (FRequest.FMalformed)
      RejectRequest(400, "Malformed Content-Length");
    else
      RejectRequest(413, "Content length " + std::to_string(FRequest.FContentLength) + " exceeds the limit");
    return;
  }
  if (FRequest.FMethod == u"OPTIONS") {
    delete FContent;
    FContent = nullptr;
    FAdditionalHeader = "Allow: HEAD, OPTIONS, GET, POST\r\n";
    FStatus = 200;
    SendResponse();
    return;
  }
  if (static_cast<int64_t>(FRequest.FContentData.size()) == FRequest.FContentLength) {
    delete FContent;
    FContent = nullptr;
    FExpire = FDefaultExpire;
    FStatus = 200;
    FContentType = "text/plain";
    FAdditionalHeader.clear();
    FHandled = false;
    if (THTTPServer* server = FServer.load()) {
      auto fail = [&](const Exception& e) {
        FStatus = 400;
        delete FContent;
        FContent = new TReadOnlyStream(UTF8Encode(String(e.ClassName()) + u" : " + e.Message));
        FContentType = "text/plain";
        if (server->OnException) server->OnException(server, e);
      };
      try {
        if (server->MultiThreaded())
          DispatchRequest();
        else
          TThread::Synchronize([this] { DispatchRequest(); });
        if (!FHandled) {
          FStatus = 404;
          delete FContent;
          FContent = new TReadOnlyStream("Not found : " + UTF8Encode(AnsiToString(FRequest.FRawURL)));
          FContentType = "text/plain";
        }
      } catch (const Exception& e) {
        fail(e);
      } catch (const std::exception& e) {
        fail(Exception(e.what()));
      }
    }
  } else {
    FStatus = 400;
    FContentType = "text/plain";
    delete FContent;
    FContent = new TReadOnlyStream("Incorrect content data length expected " + std::to_string(FRequest.FContentLength) +
                                   " received " + std::to_string(FRequest.FContentData.size()) + "\r\n" +
                                   FRequest.FContentData);
  }
  FLive.Sending(FContent ? FContent->Size() : 0);
  PublishLive();
  if (!Terminated()) SendResponse();
}

void THTTPConnectionThread::DispatchRequest() {
  FLastModified = 0;
  FHandled = false;
  THTTPServer* server = FServer.load();
  if (!server) return;
  if (server->OnHTTPCheckRedirectEvent && CheckRedirect()) return;
  TZephraneClass zephraneClass = nullptr;
  if (server->RegisteredZephraneClassCount() > 0) {
    String file = FRequest.DecodedURL();
    const size_t q = file.find(u'?');
    if (q != String::npos) file.resize(q);
    zephraneClass = server->GetZephraneClassForURLFile(file);
  }
  if (!zephraneClass) {
    FExpire = FDefaultExpire;
    FHandled = server->DoRequestEvents(FRequest, FStatus, FContent, FContentType, FAdditionalHeader, FExpire);
    return;
  }
  std::unique_ptr<TZephrane> query(zephraneClass->Create());
  query->SetOwnerThread(this);
  query->SetServerObject(server);
  query->SetHttpData(FRequest);
  query->SetHttpPort(server->ActualPort());
  query->SetExpiration(FDefaultExpire);
  query->SetAllowCORS(FAllowCORS);
  TContentData content;
  int status = FStatus;
  if (server->UseWebServerLog()) {
    TYVWebEnvironment environment(query.get(), &FRequest);
    const int64_t number = LogRequestStart(environment.Request());
    try {
      content = query->Execute(status);
      environment.Response()->SetContentType(content.MimeType);
      environment.Response()->SetContentData(content.Data);
      environment.Response()->SetStatusCode(status);
      LogRequestEnd(number, environment.Response());
    } catch (const Exception& e) {
      LogRequestException(number, environment.Response(), e, RawByteString());
      throw;
    }
  } else {
    content = query->Execute(status);
  }
  FStatus = status;
  FContentType = content.MimeType.empty() ? query->ContentType() : content.MimeType;
  FAdditionalHeader.clear();
  if (query->CookieList().Count() > 0 || query->HasAdditionalHeaderString()) query->BuildAdditionalHeader(FAdditionalHeader);
  FExpire = query->Expiration();
  FAllowCORS = query->AllowCORS();
  FLastModified = query->LastModified() > 0 ? query->LastModified() : 0;
  if (FServer.load()) server->NotifyResultHooks(query.get(), content);
  delete FContent;
  FContent = new TReadOnlyStream(std::move(content.Data));
  if (query->RequestHTTPCompression()) FCompress = true;
  FHandled = true;
}

bool THTTPConnectionThread::CheckRedirect() {
  THTTPServer* server = FServer.load();
  RawByteString redirect;
  server->OnHTTPCheckRedirectEvent(server, FRequest, redirect);
  if (redirect.empty()) return false;
  delete FContent;
  FContent = new TReadOnlyStream(std::move(redirect));
  FContentType = "text/html";
  FExpire = 0;
  FHandled = true;
  return true;
}

bool THTTPConnectionThread::WantsCompression() const {
  if (!FCompress) return false;
  if (FRequest.FAcceptEncoding.find("gzip") == RawByteString::npos) return false;
  if (FContentType == "image/jpeg" || FContentType == "image/gif" || FContentType == "image/png" ||
      FContentType == "application/x-compressed")
    return false;
  if (THTTPServer* server = FServer.load()) {
    TXStringList* agents = server->NoCompressionUserAgents();
    for (int i = 0; i < agents->Count(); ++i) {
      const RawByteString fragment = StringToAnsi(agents->Get(i));
      if (FRequest.FUserAgent.find(fragment) != RawByteString::npos) return false;
    }
  }
  return true;
}

RawByteString THTTPConnectionThread::GZipCompress(const RawByteString& data) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw Exception("deflateInit2 failed");
  RawByteString out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t produced = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw Exception("deflate failed");
  out.resize(produced);
  return out;
}

void THTTPConnectionThread::SendResponse() {
  TStream* stream;
  if (FContent) {
    RawByteString encoding;
    if (FContent->Size() > 200 && WantsCompression()) {
      RawByteString packed = GZipCompress(ReadWhole(FContent));
      delete FContent;
      FContent = new TReadOnlyStream(std::move(packed));
      encoding = "gzip";
    }
    FKeepAlive = FKeepAlive && !SameTextAscii(FRequest.FMethod, "POST");
    TBlockStringStream* header = BuildResponseHeader(encoding);
    if (FStatus == 304 || SameTextAscii(FRequest.FMethod, "HEAD")) {
      delete FContent;
      stream = header;
    } else {
      FContent->SetPosition(0);
      stream = TReadOnlyAggregationStream::CreateOwning({header, FContent});
    }
    FContent = nullptr;
  } else {
    FExpire = 0;
    stream = BuildResponseHeader(RawByteString());
  }
  WriteToSocket(FSocket, stream, FSendTimeOut);
}

TBlockStringStream* THTTPConnectionThread::BuildResponseHeader(const RawByteString& encoding) {
  auto* s = new TBlockStringStream();
  if (FStatus == 200)
    s->WriteBytes("HTTP/1.0 200 OK\r\n");
  else if (FStatus == 304)
    s->WriteBytes("HTTP/1.0 304 OK\r\n");
  else
    s->WriteBytes("HTTP/1.0 " + std::to_string(FStatus) + " OK\r\n");
  if (!FServerName.empty()) s->WriteBytes("Server: " + FServerName + "\r\n");
  const TDateTime now = Now();
  s->WriteBytes("Date: ");
  s->WriteBytes(HTTPDateOfNow(now));
  s->WriteBytes("\r\n");
  if (FStatus != 304) {
    s->WriteBytes("Content-Type: " + FContentType + "\r\n");
    if (!encoding.empty()) s->WriteBytes("Content-Encoding: " + encoding + "\r\n");
    if (FContent) s->WriteBytes("Content-Length: " + std::to_string(FContent->Size()) + "\r\n");
  }
  if (!FRequest.FRawOrigin.empty() && !FAllowCORS.empty()) {
    s->WriteBytes("Access-Control-Allow-Origin: ");
    s->WriteAsciiString(FAllowCORS);
    s->WriteBytes("\r\n");
  }
  if (FExpire != -1 && (FStatus < 300 || FStatus >= 500)) {
    if (FExpire == 0)
      s->WriteBytes("Expires: 0\r\nPragma: no-cache\r\nCache-Control: no-cache, no-store\r\n");
    else if (FExpire < 0)
      s->WriteBytes("Expires: 0\r\n");
    else
      s->WriteBytes("Expires: " + HTTPDateFromLocal(now + FExpire / 86400.0) + "\r\nCache-Control: max-age=" +
                    std::to_string(FExpire) + "\r\n");
    if (FLastModified > 0) s->WriteBytes("Last-Modified: " + HTTPDateFromLocal(FLastModified) + "\r\n");
  }
  if (!FKeepAlive)
    s->WriteBytes("Connection: close\r\n");
  else if (!FRequest.FVia.empty())
    s->WriteBytes("Proxy-Connection: keep-alive\r\n");
  else
    s->WriteBytes("Connection: keep-alive\r\n");
  s->WriteBytes(FAdditionalHeader);
  s->WriteBytes("\r\n");
  s->SetPosition(0);
  return s;
}

}  // namespace vt
