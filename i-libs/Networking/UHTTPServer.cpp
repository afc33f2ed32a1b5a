// UHTTPServer: the HTTP server, its listener and its connection threads. The file follows the life
// of a connection:
//   - helpers: scoped holds on the thread lists, the reply stream, the HTTP date of the second;
//   - THTTPLiveRequestData, the record of a connection in progress;
//   - THTTPServerProtocol, another protocol on the server's port;
//   - THTTPServer: properties, start and stop, the pool, protocols, IP filter, request events,
//     result hooks, and the live-request table with its status page;
//   - THTTPServerThread, the listener: the listening socket, one pass of accepting and handing
//     sockets out (with the connection limit, idle keep-alive evictions and 503 refusals), its
//     wait, and the release of its resources;
//   - THTTPConnectionThread: its life between pool and connections (Execute's steps), then one
//     connection: recognising the protocol, the header with its deadline, the body (by length or
//     chunked), keep-alive, the response (dispatch to the redirect event, a broker class or the
//     request events) and writing it.
#include "Networking/UHTTPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <new>

#include "Libraries/UCrashTools.h"
#include "Libraries/UHTMLTools.h"
#include "Libraries/UStreams.h"
#include "Misc/USystemUtils.h"
#include "Networking/UNetUtils.h"
#include "Networking/UWebServerLog.h"
#include "Networking/UYVWebEnvironment.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

using namespace std::string_view_literals;

VT_IMPLEMENT_CLASS(THTTPServerProtocol, TComponent)
VT_IMPLEMENT_CLASS(THTTPServer, TYVCServerBase)
VT_IMPLEMENT_CLASS(THTTPServerThread, TThread)
VT_IMPLEMENT_CLASS(THTTPConnectionThread, TThread)

namespace {

constexpr int kReceiveBufferSize = 16384;
constexpr int kFirstPhasePeek = 512;
constexpr int kKeepAliveWaitMS = 300000;
constexpr int kStartWaitMS = 5000;
// A reply whose body is at most this long goes out as one buffer with its header; a longer body
// is streamed after it.
constexpr int64_t kInlineBodyLimit = 256 * 1024;
// A chunk-size line (size and extensions) longer than this is malformed.
constexpr size_t kMaxChunkLine = 1024;
// What a connection thread's pending and reply buffers keep of their capacity between requests.
constexpr size_t kKeptBufferBytes = 64 * 1024;
// The header list a connection thread keeps between requests, in fields (the list's steps are 4,
// 12, 28, 60, 124...): a list that grew past it for a request of very many header lines is made
// again, since Clear keeps its size (about a MB for a header of 64 KB of short lines).
constexpr int kKeptHeaderFields = 124;
// FHeaderDeadline of a kept-alive connection's request whose first byte has just come: the
// deadline is taken from the clock once the header is found incomplete, so that a header that
// came whole costs no clock read.
constexpr uint64_t kDeadlineAtFirstWait = UINT64_MAX - 1;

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

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

String DottedAddress(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) return {};
  return UTF8Decode(text);
}

// Back to the start unless there already: a handler's stream may refuse to move back (an
// aggregation stream answers only where it stands).
void Rewind(TStream* stream) {
  if (stream->Position() != 0) stream->SetPosition(0);
}

RawByteString ReadWhole(TStream* stream) {
  Rewind(stream);
  return stream->ReadRaw(stream->Size());
}

void AppendDecimal(RawByteString& out, int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// The HTTP date of the current second, kept per thread and renewed when the second of the
// system's coarse clock changes: the local-time conversion behind Now() takes a process-wide lock
// that a thousand connection threads would otherwise queue on for every reply.
const RawByteString& HTTPDateOfNow() {
  thread_local time_t second = -1;
  thread_local RawByteString text;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != second) {
    second = now.tv_sec;
    text = HTTPDateFromLocal(Now());
  }
  return text;
}

// "MSG" lines of the process error log (through the hook, as every networking unit does).
void LogLine(const String& text, const String& source = String()) { CallCrashLogHook(u"MSG", text, source); }

// A thread list's inner list for a scope (LockList / UnLockList).
class TListAccess {
 public:
  explicit TListAccess(TXThreadList* list) : FList(list), FItems(list->LockList()) {}
  ~TListAccess() { FList->UnLockList(); }
  TListAccess(const TListAccess&) = delete;
  TListAccess& operator=(const TListAccess&) = delete;
  TObjectList* operator->() const { return FItems; }
  int Count() const { return FItems->Count(); }
  THTTPConnectionThread* Thread(int i) const { return static_cast<THTTPConnectionThread*>(FItems->Items(i)); }

 private:
  TXThreadList* FList;
  TObjectList* FItems;
};

// A status line and headers as BuildResponseHeader writes them, for the replies that the listener
// writes itself.
struct TReplyHeader {
  int Status = 200;
  const RawByteString* ServerName = nullptr;
  const RawByteString* ContentType = nullptr;
  const RawByteString* Encoding = nullptr;
  int64_t ContentSize = -1;  // -1: no content
  bool SendCORS = false;
  const String* AllowCORS = nullptr;
  int Expire = 0;
  TDateTime LastModified = 0;
  bool KeepAlive = false;
  bool ViaProxy = false;
  const RawByteString* AdditionalHeader = nullptr;
};

void AppendReplyHeader(RawByteString& out, const TReplyHeader& h) {
  if (h.Status == 200) {
    out += "HTTP/1.0 200 OK\r\n"sv;
  } else if (h.Status == 304) {
    out += "HTTP/1.0 304 OK\r\n"sv;
  } else {
    out += "HTTP/1.0 "sv;
    AppendDecimal(out, h.Status);
    out += " OK\r\n"sv;
  }
  if (h.ServerName && !h.ServerName->empty()) {
    out += "Server: "sv;
    out += *h.ServerName;
    out += "\r\n"sv;
  }
  out += "Date: "sv;
  out += HTTPDateOfNow();
  out += "\r\n"sv;
  if (h.Status != 304) {
    out += "Content-Type: "sv;
    if (h.ContentType) out += *h.ContentType;
    out += "\r\n"sv;
    if (h.Encoding && !h.Encoding->empty()) {
      out += "Content-Encoding: "sv;
      out += *h.Encoding;
      out += "\r\n"sv;
    }
    if (h.ContentSize >= 0) {
      out += "Content-Length: "sv;
      AppendDecimal(out, h.ContentSize);
      out += "\r\n"sv;
    }
  }
  if (h.SendCORS && h.AllowCORS && !h.AllowCORS->empty()) {
    out += "Access-Control-Allow-Origin: "sv;
    for (const Char c : *h.AllowCORS) out += static_cast<char>(c & 0xFF);
    out += "\r\n"sv;
  }
  if (h.Expire != -1 && (h.Status < 300 || h.Status >= 500)) {
    if (h.Expire == 0) {
      out += "Expires: 0\r\nPragma: no-cache\r\nCache-Control: no-cache, no-store\r\n"sv;
    } else if (h.Expire < 0) {
      out += "Expires: 0\r\n"sv;
    } else {
      out += "Expires: "sv;
      out += HTTPDateFromLocal(Now() + h.Expire / 86400.0);
      out += "\r\nCache-Control: max-age="sv;
      AppendDecimal(out, h.Expire);
      out += "\r\n"sv;
    }
    if (h.LastModified > 0) {
      out += "Last-Modified: "sv;
      out += HTTPDateFromLocal(h.LastModified);
      out += "\r\n"sv;
    }
  }
  if (!h.KeepAlive)
    out += "Connection: close\r\n"sv;
  else if (h.ViaProxy)
    out += "Proxy-Connection: keep-alive\r\n"sv;
  else
    out += "Connection: keep-alive\r\n"sv;
  if (h.AdditionalHeader) out += *h.AdditionalHeader;
  out += "\r\n"sv;
}

// How a request's body is framed, from its header lines (their names are tokens and their values
// trimmed: a request whose lines break the syntax is refused before this is asked).
struct TBodyFraming {
  bool HasContentLength = false;
  int TransferEncodings = 0;  // Transfer-Encoding lines
  bool Chunked = false;       // a single Transfer-Encoding line whose value is "chunked"
};

TBodyFraming BodyFramingOf(const THTTPRequest& request) {
  TBodyFraming f;
  if (!request.FFields) return f;
  const int count = request.FFields->Count();
  for (int i = 0; i < count; ++i) {
    const RawByteString name = request.FFields->GetFieldName(i);
    if (SameTextAscii(name, "content-length")) {
      f.HasContentLength = true;
    } else if (SameTextAscii(name, "transfer-encoding")) {
      ++f.TransferEncodings;
      f.Chunked = SameTextAscii(request.FFields->GetFieldValueAt(i), "chunked");
    }
  }
  if (f.TransferEncodings != 1) f.Chunked = false;
  return f;
}

// Whether the request has a line of that name, and whether one of them lists the option among
// its comma-separated values (ASCII case ignored).
bool HasField(const THTTPRequest& request, std::string_view name) {
  for (int i = 0; request.FFields && i < request.FFields->Count(); ++i)
    if (SameTextAscii(request.FFields->GetFieldName(i), name)) return true;
  return false;
}

bool HasOption(const THTTPRequest& request, std::string_view name, std::string_view option) {
  for (int i = 0; request.FFields && i < request.FFields->Count(); ++i) {
    if (!SameTextAscii(request.FFields->GetFieldName(i), name)) continue;
    const RawByteString value = request.FFields->GetFieldValueAt(i);
    for (size_t start = 0; start <= value.size();) {
      const size_t comma = std::min(value.find(',', start), value.size());
      if (SameTextAscii(TrimSpaces(std::string_view(value).substr(start, comma - start)), option)) return true;
      start = comma + 1;
    }
  }
  return false;
}

// Whether the connection must end after this request's reply, whatever keep-alive said: a CONNECT
// or a protocol upgrade, after which the client sends no HTTP request (this server tunnels and
// upgrades nothing, so nothing after them is read as one).
bool EndsConnection(const THTTPRequest& request) {
  return request.FMethod == u"CONNECT" || (HasField(request, "upgrade") && HasOption(request, "connection", "upgrade"));
}

// A chunk's size line after its hexadecimal digits: nothing, or extensions ";name" or
// ";name=value" (a token or a quoted string), without blanks, as strict readers take them.
bool IsChunkExtensions(std::string_view s) {
  size_t i = 0;
  const auto token = [&] {
    const size_t from = i;
    while (i < s.size() && IsHTTPTokenChar(s[i])) ++i;
    return i > from;
  };
  while (i < s.size()) {
    if (s[i++] != ';' || !token()) return false;
    if (i == s.size() || s[i] == ';') continue;
    if (s[i++] != '=') return false;
    if (i < s.size() && s[i] == '"') {
      for (++i;;) {
        if (i >= s.size()) return false;
        char c = s[i++];
        if (c == '"') break;
        if (c == '\\') {  // a quoted pair
          if (i >= s.size()) return false;
          c = s[i++];
        }
        if (IsHTTPControlByte(c)) return false;
      }
    } else if (!token()) {
      return false;
    }
  }
  return true;
}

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
      FShared(std::make_shared<TShared>()) {}

THTTPServer::~THTTPServer() {
  StopServer();
  StopThreadPool();
  {
    TListAccess transient(FTransientThreads.get());
    for (int i = 0; i < transient.Count(); ++i) transient.Thread(i)->Terminate();
  }
  WaitPumping([this] { return TListAccess(FTransientThreads.get()).Count() == 0; }, 50);
  // Threads detached by a stop may still finish a step that reads the server.
  WaitPumping([this] { return FShared->RunningConnections.load() == 0; }, 50);
  {
    std::lock_guard guard(FProtocolLock);
    while (!FProtocols.empty()) RemoveProtocol(FProtocols.back());
  }
  // Only entries that UpdateLiveRequest made can be left: every thread has gone.
  while (THTTPLiveEntry* entry = FLiveFirst) {
    UnlinkLiveEntry(entry);
    if (entry->Owned) delete entry;
  }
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
  {
    // The threads start parked in the pool, as the original platform's suspended threads exist
    // before their first connection: waking one costs the listener no thread start (which waits
    // for the new thread to run, a scheduling round under load).
    TLockableGuard pool(FThreadPool.get());
    for (int i = 0; i < value; ++i) {
      auto* thread = new THTTPConnectionThread(this, FServerName, FConnThreadPriority, /*transient*/ false);
      FThreadPool->Add(thread);
      thread->Start();
    }
  }
  if (wasActive) StartServer();
}

void THTTPServer::StopThreadPool() {
  TLockableGuard hold(FThreadPool.get());
  TListAccess pool(FThreadPool.get());
  while (pool.Count() > 0) {
    THTTPConnectionThread* thread = pool.Thread(pool.Count() - 1);
    FThreadPool->Remove(thread);
    // Owned by this loop from here: the thread neither frees itself nor takes the pool lock,
    // which this loop holds while it waits for it.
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

int THTTPServer::EffectiveConnectionLimit() const {
  int64_t limit = INT_MAX;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // Each served connection holds its socket and the socket's wake-up event.
    limit = (static_cast<int64_t>(files.rlim_cur) - std::max(0, FDescriptorReserve.load())) / 2;
  }
  if (FConnectionLimit > 0) limit = std::min<int64_t>(limit, FConnectionLimit);
  return static_cast<int>(std::clamp<int64_t>(limit, 1, INT_MAX));
}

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

namespace {

// dest := decode(src), in dest's own buffer when src is ASCII (which every decoding here keeps).
void AssignDecoded(String& dest, std::string_view src, String (*decode)(std::string_view)) {
  for (const char c : src)
    if (static_cast<unsigned char>(c) >= 0x80) {
      dest = decode(src);
      return;
    }
  dest.resize(src.size());
  for (size_t i = 0; i < src.size(); ++i) dest[i] = static_cast<unsigned char>(src[i]);
}

// dest := encode(src), in dest's own buffer when src is ASCII.
void AssignEncoded(RawByteString& dest, StringView src, RawByteString (*encode)(StringView)) {
  for (const Char c : src)
    if (c >= 0x80) {
      dest = encode(src);
      return;
    }
  dest.resize(src.size());
  for (size_t i = 0; i < src.size(); ++i) dest[i] = static_cast<char>(src[i]);
}

// The content type and additional header that DoRequestEvents gives the events, kept per thread
// for their buffers: made anew, the type ("text/plain" is past the short-string size) would be
// allocated and freed for every request. A nested call (from an event) has texts of its own.
struct TEventTexts {
  String Type;
  String Header;
  bool InUse = false;
};

class TEventTextsHold {
 public:
  TEventTextsHold() {
    thread_local TEventTexts kept;
    FTexts = kept.InUse ? &FOwn : &kept;
    FTexts->InUse = true;
  }
  ~TEventTextsHold() {
    FTexts->InUse = false;
    // A long text set by an event is not kept.
    constexpr size_t kKeptChars = 512;
    if (FTexts->Type.capacity() > kKeptChars) String().swap(FTexts->Type);
    if (FTexts->Header.capacity() > kKeptChars) String().swap(FTexts->Header);
  }
  TEventTextsHold(const TEventTextsHold&) = delete;
  TEventTextsHold& operator=(const TEventTextsHold&) = delete;
  TEventTexts* operator->() const { return FTexts; }

 private:
  TEventTexts FOwn;
  TEventTexts* FTexts;
};

}  // namespace

bool THTTPServer::DoRequestEvents(const THTTPRequest& request, int& errorLevel, TStream*& content,
                                  RawByteString& contentType, RawByteString& additionalHeader, int& expire) {
  if (!FActive) return false;
  const TEventTextsHold texts;
  String& type = texts->Type;
  String& header = texts->Header;
  AssignDecoded(type, contentType, UTF8Decode);
  AssignDecoded(header, additionalHeader, AnsiToString);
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
  AssignEncoded(additionalHeader, header, StringToAnsi);
  AssignEncoded(contentType, type, UTF8Encode);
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

void THTTPServer::LinkLiveEntry(THTTPLiveEntry* entry) {
  entry->Prev = nullptr;
  entry->Next = FLiveFirst;
  if (FLiveFirst) FLiveFirst->Prev = entry;
  FLiveFirst = entry;
  entry->Linked = true;
  FLiveIndex[entry->Data.Thread] = entry;
}

void THTTPServer::UnlinkLiveEntry(THTTPLiveEntry* entry) {
  if (entry->Prev)
    entry->Prev->Next = entry->Next;
  else
    FLiveFirst = entry->Next;
  if (entry->Next) entry->Next->Prev = entry->Prev;
  entry->Prev = entry->Next = nullptr;
  entry->Linked = false;
  FLiveIndex.erase(entry->Data.Thread);
}

void THTTPServer::UpdateLiveRequest(const THTTPLiveRequestData& record) {
  std::lock_guard guard(FLiveLock);
  const auto at = FLiveIndex.find(record.Thread);
  if (at != FLiveIndex.end()) {
    std::lock_guard entryGuard(at->second->Lock);
    at->second->Data.Assign(record);
    return;
  }
  auto* entry = new THTTPLiveEntry();
  entry->Data = record;
  entry->Owned = true;
  LinkLiveEntry(entry);
}

void THTTPServer::PublishLiveRequest(THTTPConnectionThread* thread, THTTPLiveEntry& entry,
                                     const THTTPLiveRequestData& record) {
  if (entry.Linked.load()) {
    // Unlinked meanwhile by a stop: the change goes to the thread's own entry, which nobody reads.
    std::lock_guard entryGuard(entry.Lock);
    entry.Data.Assign(record);
    return;
  }
  std::lock_guard guard(FLiveLock);
  // DetachLiveConnections clears the server of a thread under this lock: a detached thread stays
  // out of the table.
  if (thread->Server() != this) return;
  const auto at = FLiveIndex.find(thread);
  if (at != FLiveIndex.end()) {
    std::lock_guard entryGuard(at->second->Lock);
    at->second->Data.Assign(record);
    return;
  }
  {
    std::lock_guard entryGuard(entry.Lock);
    entry.Data = record;
    entry.Data.Thread = thread;
  }
  LinkLiveEntry(&entry);
}

void THTTPServer::RemoveLiveRequest(THTTPConnectionThread* thread) {
  THTTPLiveEntry* owned = nullptr;
  {
    std::lock_guard guard(FLiveLock);
    const auto at = FLiveIndex.find(thread);
    if (at == FLiveIndex.end()) return;
    THTTPLiveEntry* entry = at->second;
    UnlinkLiveEntry(entry);
    if (entry->Owned) owned = entry;
  }
  delete owned;
}

THTTPLiveRequestList* THTTPServer::SnapshotLiveRequests() {
  auto* copy = new THTTPLiveRequestList();
  std::lock_guard guard(FLiveLock);
  for (THTTPLiveEntry* entry = FLiveFirst; entry; entry = entry->Next) {
    std::lock_guard entryGuard(entry->Lock);
    copy->AddLast(entry->Data);
  }
  return copy;
}

void THTTPServer::DetachLiveConnections() {
  std::vector<THTTPLiveEntry*> owned;
  {
    std::lock_guard guard(FLiveLock);
    while (THTTPLiveEntry* entry = FLiveFirst) {
      THTTPConnectionThread* thread = entry->Data.Thread;
      FTransientThreads->Remove(thread);
      thread->ClearServer();
      // The records go too: their threads end without touching the server again.
      UnlinkLiveEntry(entry);
      if (entry->Owned) owned.push_back(entry);
    }
  }
  for (THTTPLiveEntry* entry : owned) delete entry;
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
  return TListAccess(FActiveConnections.get()).Count();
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
  // A failure of the listener's start, its passes or its release (the listening socket's close)
  // is logged; the release runs whatever came before, and a waiting start is always told.
  const auto logged = [this](auto&& step) {
    try {
      step();
    } catch (const Exception& e) {
      LogLine(u"Unhandled exception in HTTPServerThread: " + String(e.ClassName()) + u"\r\n" + e.Message);
    } catch (const std::exception& e) {
      LogLine(u"Unhandled exception in HTTPServerThread: std::exception\r\n" + UTF8Decode(e.what()));
    }
  };
  logged([this] {
    OpenListeningSocket();
    SignalBound();
    while (!Terminated() && ListenPass()) {
    }
  });
  logged([this] { ReleaseResources(); });
  SignalBound();
}

void THTTPServerThread::OpenListeningSocket() {
  StartupWinSock();
  FSocket = sys::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (FSocket < 0) AssertFailed(u"Failed to create a socket, Error #" + IntToStr(LastSocketError()), "UHTTPServer", __LINE__);
  {
    std::lock_guard guard(FWakeEventLock);
    FWakeEvent = std::make_shared<TSocketEvent>();
  }
  if (Terminated()) FWakeEvent->SetEvent();
  FBacklog = std::make_unique<TSimpleQueue<TBackloggedSocket>>();
  FActiveConnections = std::make_unique<TXThreadList>();
  FSpareDescriptor = sys::open("/dev/null", O_RDONLY | O_CLOEXEC);
  FConnectionLimit = FServer->EffectiveConnectionLimit();

  // Without SO_REUSEADDR a restarted server could not bind its port while old connections sit in
  // TIME_WAIT.
  const int one = 1;
  setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  FAddr = sockaddr_in{};
  FAddr.sin_family = AF_INET;
  FAddr.sin_port = htons(static_cast<uint16_t>(FServer->Port()));
  FAddr.sin_addr.s_addr = FServer->BindAddress();
  if (sys::bind(FSocket, reinterpret_cast<sockaddr*>(&FAddr), sizeof FAddr) != 0)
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
}

bool THTTPServerThread::MayAccept() {
  const int maxConn = FServer->MaxConn();
  return !(maxConn > 0 && ConnectionCount() >= maxConn && FBacklog->Count() >= FServer->BackLogSize());
}

bool THTTPServerThread::ListenPass() {
  if (!MayAccept()) {
    // Not accepting: a thread leaving its slot (or the stop) ends this wait; idle keep-alive
    // connections make room for the queued sockets.
    RequestIdleEvictions(FBacklog->Count());
    WaitForWork(false);
    return true;
  }
  const TAcceptResult accepted = AcceptWaiting();
  if (accepted == arFailed) return false;
  DispatchBacklog();
  // Sockets still queued wait for a slot (pulsed by the thread that leaves it); new connections
  // are taken while the queue has room, except when out of descriptors.
  WaitForWork(accepted == arAccepted && MayAccept());
  return true;
}

THTTPServerThread::TAcceptResult THTTPServerThread::AcceptWaiting() {
  for (;;) {
    TBackloggedSocket item;
    socklen_t addrLen = sizeof item.Addr;
    item.Socket = accept4(FSocket, reinterpret_cast<sockaddr*>(&item.Addr), &addrLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (item.Socket >= 0) {
      FBacklog->EnQueue(item);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return arAccepted;
    // A connection that the peer aborted before it was accepted, or a signal: the next one.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    // Out of descriptors: the waiting connections are refused one by one through the spare
    // descriptor rather than left to hang; out of memory, or no spare: try again after a wait.
    if ((err == EMFILE || err == ENFILE) && RefuseWithSpareDescriptor()) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return arExhausted;
    return arFailed;
  }
}

bool THTTPServerThread::RefuseWithSpareDescriptor() {
  if (FSpareDescriptor < 0) return false;
  sys::close(FSpareDescriptor);
  FSpareDescriptor = -1;
  TBackloggedSocket item;
  socklen_t addrLen = sizeof item.Addr;
  item.Socket = accept4(FSocket, reinterpret_cast<sockaddr*>(&item.Addr), &addrLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
  const bool refused = item.Socket >= 0;
  if (refused) RefuseConnection(item);
  FSpareDescriptor = sys::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return refused && FSpareDescriptor >= 0;
}

void THTTPServerThread::DispatchBacklog() {
  while (FBacklog->Count() > 0) {
    const int maxConn = FServer->MaxConn();
    const int active = ConnectionCount();
    if (maxConn > 0 && active >= maxConn) {
      // The queued sockets wait for a slot (MaxConn).
      RequestIdleEvictions(FBacklog->Count());
      return;
    }
    if (active >= FConnectionLimit) {
      // Past the connection limit: the oldest sockets, as many as idle keep-alive connections
      // are closing for, wait for their slots; the others are refused now.
      const int covered = std::min(RequestIdleEvictions(FBacklog->Count()), FBacklog->Count());
      std::vector<TBackloggedSocket> waiting;
      while (static_cast<int>(waiting.size()) < covered) waiting.push_back(FBacklog->DeQueue());
      while (FBacklog->Count() > 0) RefuseConnection(FBacklog->DeQueue());
      for (const TBackloggedSocket& item : waiting) FBacklog->EnQueue(item);
      return;
    }
    const TBackloggedSocket item = FBacklog->DeQueue();
    const String address = DottedAddress(item.Addr);
    if (!FServer->IPAllowed(UTF8Encode(address))) {
      FServer->DebugLogFmt(u"Rejected remote IP: %s)", {address});
      sys::close(item.Socket);
      continue;
    }
    // Possible only when MaxConn was lowered meanwhile.
    const int maxNow = FServer->MaxConn();
    if (maxNow > 0 && ConnectionCount() >= maxNow) {
      FServer->DebugLogFmt(u"Too many connexion -> close (requester:%s)", {address});
      sys::close(item.Socket);
      continue;
    }
    Dispatch(item, address);
  }
}

int THTTPServerThread::RequestIdleEvictions(int wanted) {
  if (wanted <= 0) return 0;
  TListAccess active(FActiveConnections.get());
  int closing = 0;
  for (int i = 0; i < active.Count(); ++i)
    if (active.Thread(i)->ClosingIdle()) ++closing;
  while (closing < wanted) {
    THTTPConnectionThread* oldest = nullptr;
    for (int i = 0; i < active.Count(); ++i) {
      THTTPConnectionThread* t = active.Thread(i);
      if (t->IdleKeepAlive() && (!oldest || t->IdleSince() < oldest->IdleSince())) oldest = t;
    }
    if (!oldest) break;
    // Fails when the connection's next request came meanwhile: then the next oldest.
    if (oldest->EvictIdle()) ++closing;
  }
  return closing;
}

void THTTPServerThread::RefuseConnection(const TBackloggedSocket& item) {
  const String address = DottedAddress(item.Addr);
  if (!FServer->IPAllowed(UTF8Encode(address))) {
    FServer->DebugLogFmt(u"Rejected remote IP: %s)", {address});
    sys::close(item.Socket);
    return;
  }
  FServer->DebugLogFmt(u"Too many connections (%d) -> 503 (requester:%s)", {FConnectionLimit, address});
  static const RawByteString kText = "Too many connections";
  static const RawByteString kType = "text/plain";
  const RawByteString name = FServer->ServerNameUTF8();
  TReplyHeader h;
  h.Status = 503;
  h.ServerName = &name;
  h.ContentType = &kType;
  h.ContentSize = static_cast<int64_t>(kText.size());
  RawByteString reply;
  AppendReplyHeader(reply, h);
  reply += kText;
  // What the client sent already is read first, so that the close does not reset the reply away;
  // a fresh socket takes so short a reply at once.
  char sink[4096];
  for (int i = 0; i < 16 && recv(item.Socket, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  (void)send(item.Socket, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(item.Socket, SHUT_WR);
  sys::close(item.Socket);
}

void THTTPServerThread::Dispatch(const TBackloggedSocket& item, const String& address) {
  TXThreadList* pool = FServer->ThreadPool();
  THTTPConnectionThread* thread = nullptr;
  {
    TLockableGuard hold(pool);
    bool created = false;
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
      if (thread && created)
        delete thread;
      else if (thread)
        pool->Add(thread);
      return;
    }
  }
  try {
    thread->Wake();
  } catch (const std::exception& e) {
    // No thread could be started: this connection is closed, the listener lives on.
    {
      TLockableGuard hold(pool);
      FActiveConnections->Remove(thread);
      thread->ClearListener();
    }
    LogLine(u"THTTPServerThread: no connection thread for " + address + u": " + UTF8Decode(e.what()));
    delete thread;
  }
}

void THTTPServerThread::WaitForWork(bool listeningSocketToo) {
  WaitSocketAndEvents(listeningSocketToo ? FSocket : -1, POLLIN, {FWakeEvent->Handle()}, 100);
}

void THTTPServerThread::ReleaseResources() {
  if (FListening) FServer->SetBoundPort(0);
  FListening = false;
  FBoundPort = 0;
  if (FActiveConnections) {
    // The pool lock first: a connection thread reads and clears its listener reference under it.
    TLockableGuard pool(FServer->ThreadPool());
    TListAccess active(FActiveConnections.get());
    while (FBacklog && FBacklog->Count() > 0) sys::close(FBacklog->DeQueue().Socket);
    while (active.Count() > 0) {
      THTTPConnectionThread* thread = active.Thread(active.Count() - 1);
      FActiveConnections->Remove(thread);
      thread->ClearListener();
      thread->Terminate();
    }
  }
  FBacklog.reset();
  std::shared_ptr<TSocketEvent> wake;
  {
    std::lock_guard guard(FWakeEventLock);
    wake.swap(FWakeEvent);
  }
  // Connection threads may still hold the event: it is closed when the last one lets it go.
  wake.reset();
  FActiveConnections.reset();
  if (FSpareDescriptor >= 0) sys::close(FSpareDescriptor);
  FSpareDescriptor = -1;
  if (FSocket >= 0) {
    const int fd = FSocket;
    FSocket = -1;
    if (sys::close(fd) != 0) AssertFailed(u"Failed to close socket, Error #" + IntToStr(LastSocketError()), "UHTTPServer", __LINE__);
  }
}

// ---- THTTPConnectionThread: its life

THTTPConnectionThread::THTTPConnectionThread(THTTPServer* server, const RawByteString& serverName,
                                             TThreadPriority priority, bool transient)
    : FServer(server), FShared(server->Shared()), FServerName(serverName), FTransient(transient) {
  SetPriority(priority);
  FBuffer.resize(kReceiveBufferSize);
  FLive.Thread = this;
  FShared->RunningConnections.fetch_add(1);
}

THTTPConnectionThread::~THTTPConnectionThread() {
  if (FLiveEntry.Linked.load())
    if (THTTPServer* server = FServer.load()) server->RemoveLiveRequest(this);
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
  FKeepAliveState = kaBusy;
}

void THTTPConnectionThread::Wake() {
  // Read before the wake: a started thread woken may serve its connection, end and free itself
  // at once, so nothing of it is touched after the wake.
  const bool started = Started();
  {
    std::lock_guard guard(FWakeLock);
    FWakeSet = true;
    FWakeCond.notify_all();
  }
  if (!started) Start();
}

void THTTPConnectionThread::TerminatedSet() {
  {
    std::lock_guard guard(FWakeLock);
    FWakeSet = true;
    FWakeCond.notify_all();
  }
  WakeSocket();
}

bool THTTPConnectionThread::EvictIdle() {
  int idle = kaIdle;
  if (!FKeepAliveState.compare_exchange_strong(idle, kaEvicted)) return false;
  WakeSocket();
  return true;
}

// Ends the thread's wait on its socket: a poll through the wake-up event, a receive between
// requests by shutting the receiving side down. The caller changed the state the thread looks at
// after its wait (terminated, evicted) before.
void THTTPConnectionThread::WakeSocket() {
  std::lock_guard guard(FSocketLock);
  if (!FSocket) return;
  SetEventHandle(FSocket->WakeUpEvent());
  if (FIdleReceive) FSocket->ShutDownReceive();
}

int THTTPConnectionThread::ReceiveIdle(int ms, int& error) {
  // The flag goes up under the lock before the state is read: a stop or an eviction either comes
  // first and is seen here, or sees the flag and shuts the receive down. It goes down under the
  // lock before the socket can be closed.
  {
    std::lock_guard guard(FSocketLock);
    FIdleReceive = true;
  }
  int n = 0;
  error = 0;
  if (!Terminated() && FKeepAliveState.load() == kaIdle)
    n = FSocket->RecvWaiting(FBuffer.data(), kReceiveBufferSize, error, ms);
  {
    std::lock_guard guard(FSocketLock);
    FIdleReceive = false;
  }
  return n;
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
  FCompress = FHandled = FKeepAlive = false;
  FRejectStatus = 0;
  FRejectText.clear();
  FHeaderDeadline = 0;
  // FKeepAliveState stays: a connection closed to make room counts as closing until the thread
  // has left its slot (the next Assign resets it).
  FPending.clear();
  ReleaseRequestMemory();
}

void THTTPConnectionThread::ReleaseRequestMemory() {
  // What a large body or reply left in the thread's buffers: a pooled thread would keep it for
  // its whole life. Bytes of a next request already received stay.
  if (FRequest.FContentData.capacity() > kKeptBufferBytes) RawByteString().swap(FRequest.FContentData);
  if (FPending.capacity() > kKeptBufferBytes && FPending.size() <= kKeptBufferBytes) RawByteString(FPending).swap(FPending);
  if (FResponse.capacity() > kKeptBufferBytes) RawByteString().swap(FResponse);
  // Copies of the request made for its handlers keep the list they share; this record takes a new one.
  if (const auto* fields = dynamic_cast<const THTTPFields*>(FRequest.FFields.get());
      fields != nullptr && fields->Capacity() > kKeptHeaderFields)
    FRequest.FFields = std::make_shared<THTTPFields>();
}

void THTTPConnectionThread::PublishLive() {
  if (THTTPServer* server = FServer.load()) server->PublishLiveRequest(this, FLiveEntry, FLive);
}

void THTTPConnectionThread::Execute() {
  THTTPServer* server = FServer.load();
  SetCurrentThreadName(u"THTTPConnection:" + IntToStr(server ? server->Port() : 0));
  if (FTransient) {
    if (!FSocket) return;
    if (server) server->TransientThreads()->Add(this);
  } else if (!AwaitNextConnection()) {
    // A pooled thread parked until its first connection, stopped before it came.
    LeaveServer();
    if (!FPoolOwned) SetFreeOnTerminate(true);
    return;
  }
  for (;;) {
    const bool mustEnd = ServeAssignedConnection();
    if (mustEnd || Terminated()) break;
    if (!ReturnToPool()) break;
    if (!AwaitNextConnection()) break;
  }
  LeaveServer();
  // A pooled thread that ends outside the pool frees itself like a transient one; StopThreadPool
  // frees those it takes out of the pool.
  if (!FPoolOwned) SetFreeOnTerminate(true);
}

// Serves the connection that the listener assigned, then lets it go; true when the thread must
// end rather than return to the pool.
bool THTTPConnectionThread::ServeAssignedConnection() {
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
  if (THTTPServer* server = FServer.load()) server->RemoveLiveRequest(this);
  SetSocket(nullptr);
  ClearConnectionState();
  return mustEnd;
}

// Leaves the listener (its slot is free) and joins the pool while it has room; false when the
// thread ends instead. A thread that a stop terminated meanwhile never joins: its own termination
// would wake it at once, and it must not end while the pool still lists it.
bool THTTPConnectionThread::ReturnToPool() {
  THTTPServer* server = FServer.load();
  if (!server) return false;
  std::shared_ptr<TSocketEvent> listenerWake;
  bool pooled = false;
  {
    TXThreadList* pool = server->ThreadPool();
    TLockableGuard hold(pool);
    if (FListener) {
      FListener->ActiveConnections()->Remove(this);
      listenerWake = FListener->WakeEvent();
      FListener = nullptr;
    }
    if (!Terminated() && TListAccess(pool).Count() < server->ThreadPoolSize()) {
      pool->Add(this);
      pooled = true;
    }
  }
  // A listener waiting for a free slot looks again at once.
  if (listenerWake) listenerWake->SetEvent();
  return pooled;
}

// Waits in the pool; true when the listener handed over a new connection, false when the thread
// was terminated (StopThreadPool took it out of the pool first).
bool THTTPConnectionThread::AwaitNextConnection() {
  {
    std::unique_lock lock(FWakeLock);
    FWakeCond.wait(lock, [this] { return FWakeSet; });
  }
  if (!Terminated()) return true;
  if (!FPoolOwned)
    if (THTTPServer* server = FServer.load()) server->ThreadPool()->Remove(this);
  return false;
}

// The thread's last step with its server: no live record, no listener slot, not transient.
void THTTPConnectionThread::LeaveServer() {
  THTTPServer* server = FServer.load();
  if (!server) return;
  server->RemoveLiveRequest(this);
  // StopThreadPool holds the pool lock while it waits for a thread it owns; such a thread has no
  // listener any more.
  if (!FPoolOwned) {
    std::shared_ptr<TSocketEvent> listenerWake;
    {
      TLockableGuard hold(server->ThreadPool());
      if (FListener) {
        FListener->ActiveConnections()->Remove(this);
        listenerWake = FListener->WakeEvent();
        FListener = nullptr;
      }
    }
    if (listenerWake) listenerWake->SetEvent();
  }
  if (FTransient) server->TransientThreads()->Remove(this);
}

// ---- THTTPConnectionThread: one connection

THTTPConnectionThread::TAwait THTTPConnectionThread::AwaitBytes(int ms, int have) {
  const int fd = static_cast<int>(FSocket->Handle());
  // Bytes already there make poll report the socket readable at once; a low-water mark of one
  // more byte makes it wait for new ones instead.
  if (have > 0) {
    const int mark = have + 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
  }
  const uint64_t t0 = GetTickCount64();
  const TSocketWaitResult seen = FSocket->Wait(std::max(ms, 0));
  TAwait r;
  r.ElapsedMS = static_cast<int>(GetTickCount64() - t0);
  r.PeerClosed = (seen.Revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  if (have > 0) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
  return r;
}

void THTTPConnectionThread::StartHeaderDeadline() {
  THTTPServer* server = FServer.load();
  const int limit = server ? server->HeaderTimeOut() : THTTPServer::kDefaultHeaderTimeOut;
  FHeaderDeadline = limit > 0 ? GetTickCount64() + static_cast<uint64_t>(limit) : UINT64_MAX;
}

int THTTPConnectionThread::HeaderTimeLeft() const {
  if (FHeaderDeadline == 0 || FHeaderDeadline == UINT64_MAX) return INT_MAX;
  const uint64_t now = GetTickCount64();
  return now >= FHeaderDeadline ? 0 : static_cast<int>(std::min<uint64_t>(FHeaderDeadline - now, INT_MAX));
}

// The first phase: peeks, leaving the bytes in the socket, until they say which protocol this is.
THTTPConnectionThread::TFirstPhase THTTPConnectionThread::RecogniseProtocol(bool& mustEnd) {
  int budget = FReceiveTimeOut;
  int previous = 0;
  RawByteString peeked;
  while (!Terminated() && budget > 0) {
    const int wait = std::min(budget, HeaderTimeLeft());
    if (wait <= 0) {
      budget = 0;  // the header deadline counts from the connection's first byte
      break;
    }
    int error = 0;
    const int n = FSocket->Peek(FBuffer.data(), kFirstPhasePeek, error);
    if (n <= 0) {
      if (error != WSAEWOULDBLOCK) break;
      budget -= AwaitBytes(wait).ElapsedMS;
    } else if (n == previous) {
      // More bytes are needed; a peer that closed its side sends none.
      const TAwait seen = AwaitBytes(wait, n);
      budget -= seen.ElapsedMS;
      if (seen.PeerClosed) {
        int again = 0;
        if (FSocket->Peek(FBuffer.data(), kFirstPhasePeek, again) == n) budget = 0;
      } else if (seen.ElapsedMS == 0 && wait > 0) {
        // A socket that ignores the low-water mark reports its bytes at once: look again later.
        Sleep(5);
        budget -= 5;
      }
    } else {
      if (FHeaderDeadline == 0) StartHeaderDeadline();
      budget = FReceiveTimeOut;
      previous = n;
      peeked.assign(FBuffer.data(), static_cast<size_t>(n));
      THTTPServer* server = FServer.load();
      if (server && server->OfferConnection(peeked, this, FClientIP)) {
        mustEnd = true;
        return fpDone;
      }
      const size_t space = peeked.find(' ');
      if (space != RawByteString::npos && space + 1 >= 4) break;
      if (n > 50) {
        mustEnd = true;
        Terminate();
        return fpDone;
      }
    }
  }
  THTTPServer* server = FServer.load();
  if (!server) Terminate();
  if (Terminated()) return fpDone;
  if (budget <= 0) {
    // A last offer of what came; the connection ends either way.
    server->OfferConnection(peeked, this, FClientIP);
    mustEnd = true;
    Terminate();
    return fpDone;
  }
  return fpHTTP;
}

void THTTPConnectionThread::ServeConnection(bool& mustEnd) {
  // The header deadline starts with the connection's first byte (RecogniseProtocol): until then
  // the receive time-out alone limits the wait.
  if (RecogniseProtocol(mustEnd) == fpDone) return;

  FLive.Start(FSocket->RemoteIP());
  PublishLive();
  RawByteString& pending = FPending;
  pending.clear();
  ReceiveHTTPHeader(pending, FReceiveTimeOut);
  THTTPServer* server = FServer.load();
  if (FRequest.FMethod.empty() && !Terminated() && server) {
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

RawByteString THTTPConnectionThread::SafeHeaderText(std::string_view header) {
  static constexpr size_t kMaxLogged = 256;
  // Each byte is logged as one byte or more: the lines past the first kMaxLogged bytes, and the
  // part of a line beyond them, cannot show (a header without a size limit may be huge).
  const auto cut = [](std::string_view s) { return s.substr(0, kMaxLogged); };
  RawByteString masked;
  size_t pos = 0;
  while (pos < header.size() && masked.size() < kMaxLogged) {
    // A line ends at any CR or LF, a bare one too: a reader that ends lines there would take what
    // follows as a line of its own, so it is masked as one.
    size_t text = header.find_first_of("\r\n", pos);
    if (text == std::string_view::npos) text = header.size();
    size_t end = text;
    while (end < header.size() && (header[end] == '\r' || header[end] == '\n')) ++end;
    const std::string_view line(header.data() + pos, text - pos);
    const std::string_view lineEnd(header.data() + text, end - text);
    const size_t colon = line.find(':');
    // The name as any reader may take it: blanks around it do not hide a credential.
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : TrimSpaces(line.substr(0, colon));
    if (SameTextAscii(name, "Cookie") || SameTextAscii(name, "Authorization") || SameTextAscii(name, "Proxy-Authorization")) {
      masked.append(cut(line.substr(0, colon + 1)));
      masked.append(" ***");
    } else {
      masked.append(cut(line));
    }
    masked.append(cut(lineEnd));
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

void THTTPConnectionThread::ReceiveHTTPHeader(RawByteString& pending, int budgetMS, bool idleWait) {
  int budget = budgetMS;
  THTTPServer* server = FServer.load();
  const int maxHeader = server ? server->MaxHeaderSize() : THTTPServer::kDefaultMaxHeaderSize;
  // After a response the next request is seldom there yet: wait before the first read.
  bool readFirst = !(idleWait && pending.empty());
  // Where the search for the blank line goes on after more bytes came: a header without a size
  // limit must not be searched again from its start on every read.
  size_t searched = 0;
  for (;;) {
    const size_t blank = pending.find("\r\n\r\n", searched);
    searched = pending.size() > 3 ? pending.size() - 3 : 0;
    const size_t headerSize = blank != RawByteString::npos ? blank + 4 : pending.size();
    if (maxHeader > 0 && static_cast<int64_t>(headerSize) > maxHeader) {
      LogLine(Format(u"ReceiveHTTPHeader header larger than %d bytes from %s", {maxHeader, FClientIP}));
      FRequest.Clear();
      return;
    }
    if (blank != RawByteString::npos) {
      FRequest.Parse(std::string_view(pending.data(), blank + 4));
      FRequest.RemoteAddr = FClientIP;
      FRequestTick = GetTickCount64();
      if (FRequest.FMethod.empty())
        LogLine(u"ReceiveHTTPHeader invalid http header :" +
                AnsiToString(SafeHeaderText(std::string_view(pending).substr(0, blank + 4))));
      pending.erase(0, blank + 4);
      FLive.RequestKnown(FRequest);
      PublishLive();
      return;
    }
    // Not whole: the deadline runs from the first byte, which came just before.
    if (FHeaderDeadline == kDeadlineAtFirstWait) StartHeaderDeadline();
    if (readFirst) {
      int error = 0;
      const int n = FSocket->Recv(FBuffer.data(), kReceiveBufferSize, error);
      if (n > 0) {
        budget = FReceiveTimeOut;
        // The header's deadline runs from its first byte.
        if (FHeaderDeadline == 0) StartHeaderDeadline();
        pending.append(FBuffer.data(), static_cast<size_t>(n));
        continue;
      }
      if (error != WSAEWOULDBLOCK) {
        if (error != 0 && error != WSAECONNABORTED && error != WSAECONNRESET)
          LogLine(u"ReceiveHTTPHeader sock error :" + IntToStr(error));
        FRequest.Clear();
        return;
      }
    }
    readFirst = true;
    const int wait = std::min(budget, HeaderTimeLeft());
    if (wait <= 0 || Terminated()) {
      FRequest.Clear();
      return;
    }
    // Between requests of a kept-alive connection, the listener may close it to make room.
    if (idleWait && pending.empty()) {
      const uint64_t since = GetTickCount64();
      FIdleSince = since;
      FKeepAliveState = kaIdle;
      int error = 0;
      const int n = ReceiveIdle(wait, error);
      int expected = kaIdle;
      if (!FKeepAliveState.compare_exchange_strong(expected, kaBusy)) {
        FRequest.Clear();
        return;
      }
      if (n > 0) {
        budget = FReceiveTimeOut;
        // The header's deadline runs from this first byte; the clock is read for it only when
        // the header has not come whole (above, within the same millisecond).
        if (FHeaderDeadline == 0) FHeaderDeadline = kDeadlineAtFirstWait;
        pending.append(FBuffer.data(), static_cast<size_t>(n));
      } else if (error != WSAEWOULDBLOCK) {
        if (error != 0 && error != WSAECONNABORTED && error != WSAECONNRESET)
          LogLine(u"ReceiveHTTPHeader sock error :" + IntToStr(error));
        FRequest.Clear();
        return;
      } else {
        budget -= static_cast<int>(GetTickCount64() - since);
      }
      continue;
    }
    budget -= AwaitBytes(wait).ElapsedMS;
  }
}

bool THTTPConnectionThread::ReceiveMore(RawByteString& pending, int& budget) {
  for (;;) {
    if (Terminated()) return false;
    int error = 0;
    const int n = FSocket->Recv(FBuffer.data(), kReceiveBufferSize, error);
    if (n > 0) {
      budget = FReceiveTimeOut;
      pending.append(FBuffer.data(), static_cast<size_t>(n));
      return true;
    }
    if (error != WSAEWOULDBLOCK || budget <= 0) return false;
    budget -= AwaitBytes(budget).ElapsedMS;
  }
}

void THTTPConnectionThread::Reject(int status, RawByteString text) {
  FRejectStatus = status;
  FRejectText = std::move(text);
}

void THTTPConnectionThread::ReceiveHTTPBody(RawByteString& pending) {
  // Lines the parse did not read, or read otherwise than a strict reader, could frame the body
  // another way: nothing is read as a body, or as the next request.
  if (FRequest.FHeaderCut || FRequest.FBadSyntax) {
    Reject(400, "Malformed header");
    return;
  }
  if (FRequest.FHTTPVersion != "HTTP/1.0" && FRequest.FHTTPVersion != "HTTP/1.1") {
    Reject(505, "HTTP version not supported");
    return;
  }
  if (FRequest.FMethod == u"PUT" && FRequest.FExpect == "100-continue") {
    static constexpr char kContinue[] = "HTTP/1.0 100 Continue\r\n\r\n";
    int error = 0;
    FSocket->Send(kContinue, sizeof kContinue - 1, error);
  }
  THTTPServer* server = FServer.load();
  const int maxLength = server ? server->MaxContentLength() : THTTPServer::kDefaultMaxContentLength;
  // The body must be framed one way only, or it could be read as the next request.
  const TBodyFraming framing = BodyFramingOf(FRequest);
  if (framing.TransferEncodings > 0) {
    if (framing.HasContentLength)
      Reject(400, "Content-Length and Transfer-Encoding together");
    else if (!framing.Chunked)
      Reject(501, "Transfer-Encoding not implemented");
    else
      ReceiveChunkedBody(pending);
    return;
  }
  if (FRequest.FMalformed) {
    Reject(400, "Malformed Content-Length");
    return;
  }
  if (maxLength > 0 && FRequest.FContentLength > maxLength) {
    // Not read: larger than the server takes.
    Reject(413, "Content length " + std::to_string(FRequest.FContentLength) + " exceeds the limit");
    return;
  }
  if (FRequest.FContentLength <= 0) return;
  const size_t length = static_cast<size_t>(FRequest.FContentLength);
  int budget = FReceiveTimeOut;
  while (pending.size() < length) {
    const size_t before = pending.size();
    if (!ReceiveMore(pending, budget)) return;  // incomplete: the content data stays empty
    if (pending.size() != before) {
      FLive.Received(static_cast<int64_t>(pending.size()));
      PublishLive();
    }
  }
  FRequest.FContentData = pending.substr(0, length);
  pending.erase(0, length);
}

// A "chunked" body: size lines in hexadecimal (extensions after ";" ignored), each chunk's bytes
// and CR LF, a last chunk of size 0, then trailer lines up to an empty line (dropped). The decoded
// body is held to MaxContentLength and the trailer to MaxHeaderSize; a body that breaks the format
// or does not arrive whole is refused, and the connection closes after the reply.
void THTTPConnectionThread::ReceiveChunkedBody(RawByteString& pending) {
  THTTPServer* server = FServer.load();
  int64_t maxLength = server ? server->MaxContentLength() : THTTPServer::kDefaultMaxContentLength;
  if (maxLength <= 0 || maxLength > INT32_MAX) maxLength = INT32_MAX;
  int maxTrailer = server ? server->MaxHeaderSize() : THTTPServer::kDefaultMaxHeaderSize;
  if (maxTrailer <= 0) maxTrailer = INT_MAX;
  RawByteString body;
  size_t pos = 0;  // where parsing stands in pending
  int budget = FReceiveTimeOut;
  const auto more = [&] {
    // What was parsed goes, so that pending holds one chunk at most.
    pending.erase(0, pos);
    pos = 0;
    return ReceiveMore(pending, budget);
  };
  for (;;) {
    const size_t eol = pending.find("\r\n", pos);
    if (eol == RawByteString::npos || eol - pos > kMaxChunkLine) {
      if (pending.size() - pos > kMaxChunkLine) return Reject(400, "Malformed chunked body");
      if (!more()) return Reject(400, "Incomplete chunked body");
      continue;
    }
    const std::string_view line(pending.data() + pos, eol - pos);
    int64_t size = 0;
    size_t digits = 0;
    for (; digits < line.size(); ++digits) {
      const char c = line[digits];
      const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) break;
      size = size * 16 + v;
      if (size > maxLength) return Reject(413, "Chunked body exceeds the limit of " + std::to_string(maxLength) + " bytes");
    }
    if (digits == 0 || !IsChunkExtensions(line.substr(digits))) return Reject(400, "Malformed chunked body");
    pos = eol + 2;
    if (size == 0) break;
    if (static_cast<int64_t>(body.size()) + size > maxLength)
      return Reject(413, "Chunked body exceeds the limit of " + std::to_string(maxLength) + " bytes");
    const size_t chunk = static_cast<size_t>(size);
    while (pending.size() - pos < chunk + 2) {
      if (!more()) return Reject(400, "Incomplete chunked body");
      FLive.Received(static_cast<int64_t>(body.size() + pending.size()));
      PublishLive();
    }
    if (pending.compare(pos + chunk, 2, "\r\n") != 0) return Reject(400, "Malformed chunked body");
    body.append(pending, pos, chunk);
    pos += chunk + 2;
  }
  // The trailer lines up to their empty line, read as header lines are and dropped; a line that
  // breaks their syntax, or one that would frame a message (Content-Length, Transfer-Encoding),
  // is refused.
  size_t trailerEnd;
  for (size_t from = pos;;) {
    if (pending.compare(pos, 2, "\r\n") == 0) {
      trailerEnd = pos + 2;
      break;
    }
    const size_t blank = pending.find("\r\n\r\n", from);
    if (blank != RawByteString::npos) {
      trailerEnd = blank + 4;
      break;
    }
    if (static_cast<int64_t>(pending.size() - pos) > maxTrailer) return Reject(400, "Malformed chunked body");
    from = pending.size() - pos >= 3 ? pending.size() - 3 : pos;
    const size_t parsed = pos;
    if (!more()) return Reject(400, "Incomplete chunked body");
    from -= parsed;  // more() dropped what was parsed
  }
  if (static_cast<int64_t>(trailerEnd - pos) > maxTrailer) return Reject(400, "Malformed chunked body");
  if (trailerEnd > pos + 2) {
    THTTPRequest trailer;
    trailer.Clear();
    trailer.ParseHeader(std::string_view(pending).substr(pos, trailerEnd - pos));
    if (trailer.FHeaderCut || trailer.FBadSyntax || HasField(trailer, "content-length") ||
        HasField(trailer, "transfer-encoding"))
      return Reject(400, "Malformed chunked body");
  }
  pos = trailerEnd;
  // What follows the body is the next request of a kept-alive connection.
  pending.erase(0, pos);
  FRequest.FContentLength = static_cast<int32_t>(body.size());
  FRequest.FContentData = std::move(body);
  FLive.ExpectedSize = FRequest.FContentLength;
  FLive.Received(FRequest.FContentLength);
  PublishLive();
}

void THTTPConnectionThread::ServeKeepAlive(RawByteString& pending) {
  FSocket->SetTCPNoDelay(true);
  FKeepAlive = true;
  for (;;) {
    ReceiveHTTPBody(pending);
    // Said before the reply, so that its header says "close".
    if (EndsConnection(FRequest)) FKeepAlive = false;
    ComputeResponse();
    if (!FKeepAlive) break;
    // The wait for the next request may be long: the body and a large receive buffer go now.
    ReleaseRequestMemory();
    // The next request's header deadline runs from its first byte.
    FHeaderDeadline = 0;
    if (!pending.empty()) StartHeaderDeadline();
    ReceiveHTTPHeader(pending, kKeepAliveWaitMS, /*idleWait*/ true);
    if (Terminated() || FRequest.FMethod.empty()) break;
  }
  FSocket->Close(0);
}

// Answers a request that its framing or the caps refuse, then ends the connection.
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
  while (!Terminated()) {
    const uint64_t now = GetTickCount64();
    if (now >= deadline) break;
    int error = 0;
    const int n = FSocket->Recv(FBuffer.data(), kReceiveBufferSize, error);
    if (n <= 0 && error != WSAEWOULDBLOCK) break;
    if (n <= 0) AwaitBytes(static_cast<int>(deadline - now));
  }
}

void THTTPConnectionThread::ComputeResponse() {
  if (FRequest.FMethod.empty()) return;
  FLive.Computing();
  PublishLive();
  if (FRejectStatus != 0) {
    RejectRequest(FRejectStatus, FRejectText);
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
    // Where the body stopped is not known: what came of it (or comes later) is no next request, so
    // the connection ends with this reply.
    FKeepAlive = false;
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
    // The time from the request's complete header to its content (or failure).
    const auto processed = [&] {
      environment.Response()->SetProcessingTime(static_cast<int64_t>(GetTickCount64() - FRequestTick));
    };
    try {
      content = query->Execute(status);
      environment.Response()->SetContentType(content.MimeType);
      environment.Response()->SetContentData(content.Data);
      environment.Response()->SetStatusCode(status);
      processed();
      LogRequestEnd(number, environment.Response());
    } catch (const Exception& e) {
      processed();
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

namespace {

// zlib's state comes from operator new like the rest of the program's memory, so that running out
// of it shows as the out-of-memory error it is.
voidpf GZipAlloc(voidpf, uInt items, uInt size) {
  if (size != 0 && items > std::numeric_limits<size_t>::max() / size) return Z_NULL;
  return ::operator new(static_cast<size_t>(items) * size, std::nothrow);
}
void GZipFree(voidpf, voidpf address) { ::operator delete(address); }

}  // namespace

RawByteString THTTPConnectionThread::GZipCompress(const RawByteString& data, size_t pieceBytes) {
  // zlib counts what it is given and the room it writes to in uInt: the body goes in pieces of at
  // most pieceBytes, and the output room likewise, so a body of any size is compressed whole.
  pieceBytes = std::clamp<size_t>(pieceBytes, 1, std::numeric_limits<uInt>::max());
  z_stream z{};
  z.zalloc = GZipAlloc;
  z.zfree = GZipFree;
  const int init = deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (init == Z_MEM_ERROR) throw EOutOfMemory(u"Out of memory for the gzip compression of a reply");
  if (init != Z_OK) throw Exception("deflateInit2 failed");
  RawByteString out;
  size_t produced = 0;
  int rc = Z_OK;
  try {
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
    const char* in = data.data();
    size_t inLeft = data.size();
    while (rc == Z_OK) {
      if (z.avail_in == 0 && inLeft > 0) {
        const size_t piece = std::min(inLeft, pieceBytes);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        z.avail_in = static_cast<uInt>(piece);
        in += piece;
        inLeft -= piece;
      }
      // The bound holds for one pass; more room is made should the output still reach it.
      if (produced == out.size()) out.resize(out.size() + out.size() / 2 + 64);
      const size_t room = std::min(out.size() - produced, pieceBytes);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      z.avail_out = static_cast<uInt>(room);
      rc = deflate(&z, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
      produced += room - z.avail_out;
      // Z_BUF_ERROR only says that no progress was possible in this call: the loop gives more.
      if (rc == Z_BUF_ERROR) rc = Z_OK;
    }
  } catch (...) {
    deflateEnd(&z);
    throw;
  }
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw Exception("deflate failed");
  out.resize(produced);
  return out;
}

void THTTPConnectionThread::SendResponse() {
  RawByteString encoding;
  int64_t contentSize = -1;
  if (FContent) {
    if (FContent->Size() > 200 && WantsCompression()) {
      RawByteString packed = GZipCompress(ReadWhole(FContent));
      delete FContent;
      FContent = new TReadOnlyStream(std::move(packed));
      encoding = "gzip";
    }
    FKeepAlive = FKeepAlive && !SameTextAscii(FRequest.FMethod, "POST");
    contentSize = FContent->Size();
  } else {
    FExpire = 0;
  }
  // Header and a short body go out as one buffer, from where they lie.
  FResponse.clear();
  AppendResponseHeader(FResponse, encoding, contentSize);
  const bool withBody = FContent && FStatus != 304 && !SameTextAscii(FRequest.FMethod, "HEAD");
  TStream* stream = nullptr;
  if (withBody && contentSize > kInlineBodyLimit) {
    Rewind(FContent);
    // Read forward only (the aggregation never moves back), whatever part each send takes.
    stream = TReadOnlyAggregationStream::CreateOwning({new TReadOnlyStream(FResponse), FContent});
    FContent = nullptr;
  } else {
    if (withBody && contentSize > 0) {
      const size_t at = FResponse.size();
      FResponse.resize(at + static_cast<size_t>(contentSize));
      Rewind(FContent);
      FContent->ReadBuffer(FResponse.data() + at, contentSize);
    }
    delete FContent;
    FContent = nullptr;
    // Sent where they lie; the bytes stay with the thread, which reuses them.
    WriteBufferToSocket(FSocket, FResponse.data(), static_cast<int64_t>(FResponse.size()), FSendTimeOut);
    return;
  }
  WriteToSocket(FSocket, stream, FSendTimeOut);
}

void THTTPConnectionThread::AppendResponseHeader(RawByteString& out, const RawByteString& encoding, int64_t contentSize) {
  TReplyHeader h;
  h.Status = FStatus;
  h.ServerName = &FServerName;
  h.ContentType = &FContentType;
  h.Encoding = &encoding;
  h.ContentSize = contentSize;
  h.SendCORS = !FRequest.FRawOrigin.empty();
  h.AllowCORS = &FAllowCORS;
  h.Expire = FExpire;
  h.LastModified = FLastModified;
  h.KeepAlive = FKeepAlive;
  h.ViaProxy = !FRequest.FVia.empty();
  h.AdditionalHeader = &FAdditionalHeader;
  AppendReplyHeader(out, h);
}

TBlockStringStream* THTTPConnectionThread::BuildResponseHeader(const RawByteString& encoding) {
  RawByteString header;
  AppendResponseHeader(header, encoding, FContent ? FContent->Size() : -1);
  auto* s = new TBlockStringStream();
  s->WriteBytes(header);
  s->SetPosition(0);
  return s;
}

}  // namespace vt
