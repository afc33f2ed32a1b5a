// UHTTPServer: the framework's HTTP/1.0 server, `THTTPServer`, with optional keep-alive on one TCP
// port. A listener thread accepts connections, refuses addresses its IPFilter excludes, keeps
// accepted sockets in a backlog queue while all connection slots are busy and hands each to a
// connection thread: the most recently pooled idle one, else a transient thread that frees itself
// after its connection. Before a connection is read as HTTP, its first bytes are offered to the
// registered protocols (`THTTPServerProtocol`): the peer-to-peer node shares the port this way.
// A request is answered by the redirect event, else a broker class (TYVCServerBase), else the
// request events; the response is computed on the main thread unless MultiThreaded is set.
//
// The server keeps a table of the requests in progress (THTTPLiveRequestData) and renders it as
// the status page.
//
// POSIX stand-ins: the listener binds with SO_REUSEADDR (never SO_REUSEPORT), accepts with
// accept4 until it would block, and waits with poll on the listening socket plus its wake eventfd,
// 100 ms at a time.
//
// Threads and locks: properties are set on the main thread. Locks, in the only order in which two
// are ever held: the pool lock, then a listener's active-connection list lock. The protocol lock is
// held while a protocol's CanHandle and TakeConnection run. The live-request lock, the transient
// list's lock and the hooks list's lock are leaves. Waits of the main thread (StartServer, Destroy)
// keep the main-thread queue running, so a connection thread in a synchronised dispatch ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Libraries/UContentData.h"
#include "Libraries/UHTTPUtils.h"
#include "Libraries/UThreading.h"
#include "Libraries/XCollections.h"
#include "Networking/USocket.h"
#include "Networking/UZephraneClass.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"

namespace vt {

class THTTPServer;
class THTTPServerThread;
class THTTPConnectionThread;
class TStream;
class TBlockStringStream;

// Request events (Sender is the server).
using THTTPStringRequestEvent = std::function<void(TObject* sender, const THTTPRequest& request, int& errorLevel,
                                                   RawByteString& content, String& contentType, bool& handled)>;
using THTTPStreamRequestEvent = std::function<void(TObject* sender, const THTTPRequest& request, int& errorLevel,
                                                   TStream*& content, String& contentType, bool& handled)>;
using THTTPStringRequestEvent2 =
    std::function<void(TObject* sender, const THTTPRequest& request, int& errorLevel, RawByteString& content,
                       String& contentType, String& additionnalHeader, int& expire, bool& handled)>;
using THTTPStreamRequestEvent2 =
    std::function<void(TObject* sender, const THTTPRequest& request, int& errorLevel, TStream*& content,
                       String& contentType, String& additionnalHeader, int& expire, bool& handled)>;
using THTTPCheckRedirectEvent =
    std::function<void(TObject* sender, const THTTPRequest& request, RawByteString& redirect)>;
using THTTPDebugLogEvent = std::function<void(TObject* sender, const String& msg)>;

// A result hook: told of the content of every broker request whose filter wants it.
struct THTTPResultHook {
  std::function<void(THTTPResultHook* hook, TZephrane* query, const RawByteString& mimeType, bool& wanted)> Filter;
  std::function<void(THTTPResultHook* hook, TZephrane* query, TContentData& content)> Consumer;
};

// One record per connection being served, keyed by its thread.
struct THTTPLiveRequestData {
  enum : int { lrsReceivingHeader = 0, lrsRetrievingData = 1, lrsComputingResponse = 2, lrsSendingResponse = 3 };
  THTTPConnectionThread* Thread = nullptr;
  // The thread's kernel id, taken by Start: the status page shows it from a snapshot, when the
  // thread itself may be gone.
  uint32_t ThreadID = 0;
  int Status = lrsReceivingHeader;
  String ClientIP;
  RawByteString QueryURL;
  int32_t ExpectedSize = 0;
  int32_t ReceivedSize = 0;
  int32_t ResponseSize = 0;
  uint64_t StartTick = 0;

  // Status 0, the client IP, URL empty, sizes 0, start tick now; the calling thread's id.
  void Start(const String& clientIP);
  // Status 1, URL and expected size from the request.
  void RequestKnown(const THTTPRequest& request);
  // Received := the smaller of the expected size and count.
  void Received(int64_t count);
  // Status 2, received := expected.
  void Computing();
  // Status 3 with the response size.
  void Sending(int64_t responseSize);
  // Every field but the key and the start tick.
  void Assign(const THTTPLiveRequestData& source);
  // "Receiving Header", "Retrieving Data", "Computing Response", "Sending Response".
  static String StatusText(int status);
};
using THTTPLiveRequestList = TSimpleLinkedList<THTTPLiveRequestData>;

// What another protocol on the server's port implements (the peer-to-peer node is one).
class THTTPServerProtocol : public TComponent {
  VT_CLASS(THTTPServerProtocol, TComponent)
 public:
  explicit THTTPServerProtocol(TComponent* AOwner);
  // DetachFromServer.
  ~THTTPServerProtocol() override;

  // Connection threads of a protocol may read it while the owner detaches it.
  THTTPServer* Server() const { return FServer.load(std::memory_order_acquire); }
  // A different value: DetachFromServer (which clears Server), store, AttachToServer.
  void SetServer(THTTPServer* value);
  const RawByteString& Marker() const { return FMarker; }
  void SetMarker(const RawByteString& v) { FMarker = v; }

  // True when Marker is empty, else when data begins with Marker. Runs under the server's
  // protocol lock, on a connection thread.
  virtual bool CanHandle(const RawByteString& data);
  // AddProtocol with the server when Server is set.
  virtual void AttachToServer();
  // RemoveProtocol with the server when Server is set.
  virtual void DetachFromServer();
  // Takes the connection over (under the protocol lock, on the connection thread): reads
  // connection->Socket()->Handle() and calls SurrenderHandle, so that the connection thread's
  // later freeing of its socket object leaves the connection open. data is always empty: bytes
  // of a first-phase offer are still unread in the socket.
  virtual void TakeConnection(const RawByteString& data, THTTPConnectionThread* connection, const String& remoteIP) = 0;

 protected:
  friend class THTTPServer;
  std::atomic<THTTPServer*> FServer{nullptr};
  RawByteString FMarker;
};

class THTTPServer : public TYVCServerBase {
  VT_CLASS(THTTPServer, TYVCServerBase)
 public:
  // Header cap: past it the connection is closed without a reply (one MSG line).
  static constexpr int kDefaultMaxHeaderSize = 64 * 1024;
  // Body cap: a larger Content-Length gets "HTTP/1.0 413 OK" unread, then the connection closes.
  static constexpr int kDefaultMaxContentLength = 64 * 1024 * 1024;

  explicit THTTPServer(TComponent* AOwner);
  // Stops the server, the pool and every transient thread, removes the protocols; waits
  // (running the main-thread queue) until no connection thread can touch the server any more.
  ~THTTPServer() override;

  void Loaded() override;
  // StopServer when active; unless loading or designing: starts the listener and waits (at most
  // 5 s) until it bound its port or failed; then sets Active (also after a failure).
  virtual void StartServer();
  virtual void StopServer();

  bool Active() const { return FActive; }
  void SetActive(bool value);
  int Port() const { return FPort; }
  void SetPort(int value);
  String ServerName() const;
  void SetServerName(const String& value);
  String BindIP() const;
  void SetBindIP(const String& value);
  // Network byte order.
  uint32_t BindAddress() const { return FBindIP; }
  bool MultiThreaded() const { return FMultiThreaded; }
  void SetMultiThreaded(bool value);
  int MaxConn() const { return FMaxConn; }
  void SetMaxConn(int value) { FMaxConn = value; }
  int BackLogSize() const { return FBackLogSize; }
  void SetBackLogSize(int value) { FBackLogSize = value; }
  int ThreadPoolSize() const { return FThreadPoolSize; }
  void SetThreadPoolSize(int value);
  TThreadPriority ServerPriority() const { return FServerPriority; }
  void SetServerPriority(TThreadPriority v) { FServerPriority = v; }
  TThreadPriority ConnThreadPriority() const { return FConnThreadPriority; }
  void SetConnThreadPriority(TThreadPriority v) { FConnThreadPriority = v; }
  int ReceiveTimeOut() const { return FReceiveTimeOut; }
  void SetReceiveTimeOut(int v) { FReceiveTimeOut = v; }
  int SendTimeOut() const { return FSendTimeOut; }
  void SetSendTimeOut(int v) { FSendTimeOut = v; }
  bool AllowKeepAlive() const { return FAllowKeepAlive; }
  void SetAllowKeepAlive(bool v) { FAllowKeepAlive = v; }
  const String& AllowCORS() const { return FAllowCORS; }
  void SetAllowCORS(const String& v) { FAllowCORS = v; }
  int MaxHeaderSize() const { return FMaxHeaderSize; }
  void SetMaxHeaderSize(int v) { FMaxHeaderSize = v; }
  int MaxContentLength() const { return FMaxContentLength; }
  void SetMaxContentLength(int v) { FMaxContentLength = v; }

  THTTPStringRequestEvent OnHTTPStringRequestEvent;
  THTTPStringRequestEvent2 OnHTTPStringRequestEvent2;
  THTTPStreamRequestEvent OnHTTPStreamRequestEvent;
  THTTPStreamRequestEvent2 OnHTTPStreamRequestEvent2;
  THTTPCheckRedirectEvent OnHTTPCheckRedirectEvent;
  THTTPExceptionEvent OnException;
  THTTPDebugLogEvent OnHTTPDebugLogEvent;

  // Settings without published properties (empty / 0 / false at start). Set them while stopped.
  TXStringList* IPFilter() const { return FIPFilter; }
  TXStringList* NoCompressionUserAgents() const { return FNoCompressionUserAgents; }
  int DefaultExpiration() const { return FDefaultExpiration; }
  void SetDefaultExpiration(int v) { FDefaultExpiration = v; }
  bool CompressResponses() const { return FCompressResponses; }
  void SetCompressResponses(bool v) { FCompressResponses = v; }
  // ResultHooks, in order; the hooks are not owned.
  void AddResultHook(THTTPResultHook* hook);
  void RemoveResultHook(THTTPResultHook* hook);
  std::vector<THTTPResultHook*> ResultHooks();

  // ConnectionCount of the listener while active, else 0 (main thread).
  int NbConnections() override;
  // The port the listener bound while active and listening, else Port. Any thread.
  int ActualPort();
  // True while a listener holds its bound socket. Any thread.
  bool Listening();

  // Appends the protocol under the protocol lock (already there: assertion failure).
  void AddProtocol(THTTPServerProtocol* protocol);
  // Clears the protocol's Server, then removes it from the list when present.
  void RemoveProtocol(THTTPServerProtocol* protocol);
  // Asks each protocol in registration order (under the lock) whether it handles data; the first
  // that does gets TakeConnection("", connection, remoteIP) and the answer is true.
  bool OfferConnection(const RawByteString& data, THTTPConnectionThread* connection, const String& remoteIP);

  // Empty IPFilter: every address. Else, from "allowed", each "E" entry whose mask (from the
  // entry's third character) matches refuses, each "I" entry that matches allows again; the state
  // after the last entry decides.
  bool IPAllowed(const RawByteString& ip);

  // The request events in the order string v2, string v1, stream v2, stream v1; false at once
  // while not active. content belongs to the caller afterwards.
  virtual bool DoRequestEvents(const THTTPRequest& request, int& errorLevel, TStream*& content,
                               RawByteString& contentType, RawByteString& additionalHeader, int& expire);
  // Filters under the hooks lock, then the consumers of the hooks that wanted the content.
  void NotifyResultHooks(TZephrane* query, TContentData& content);

  // The live-request table (see THTTPLiveRequestData).
  void UpdateLiveRequest(const THTTPLiveRequestData& record);
  void RemoveLiveRequest(THTTPConnectionThread* thread);
  // A new list owned by the caller.
  THTTPLiveRequestList* SnapshotLiveRequests();
  // Every thread with a record leaves the transient list and loses its server reference; the
  // records are dropped.
  void DetachLiveConnections();
  // The HTML status page of the live-request table; asp is not used.
  TContentData RequestStatusPage(TAdminServicePage* asp) override;

  // From the last pooled thread to the first: terminate, wait, free.
  void StopThreadPool();
  // Formats the text and raises OnHTTPDebugLogEvent when assigned.
  void DebugLogFmt(StringView format, TVarRecs args);

  // For the listener and the connection threads.
  struct TShared;
  const std::shared_ptr<TShared>& Shared() const { return FShared; }
  // The idle pooled threads, last in first out; the list's own lock is the pool lock.
  TXThreadList* ThreadPool() const { return FThreadPool; }
  TXThreadList* TransientThreads() const { return FTransientThreads; }
  THTTPServerThread* Listener() const { return FServerThread; }
  std::string ServerNameUTF8() const;
  // The listener tells which port it holds (0 when it let it go).
  void SetBoundPort(int port) { FBoundPort = port; }

 private:
  void WaitPumping(const std::function<bool()>& done, int stepMS);
  bool IsLoadingOrDesigning() const;

  std::atomic<bool> FActive{true};
  std::atomic<int> FPort{80};
  RawByteString FServerName;  // UTF-8
  uint32_t FBindIP = 0;
  std::atomic<bool> FMultiThreaded{false};
  std::atomic<int> FMaxConn{0};
  std::atomic<int> FBackLogSize{50};
  std::atomic<int> FThreadPoolSize{0};
  // The port the running listener bound, 0 while none is bound (read by connection threads).
  std::atomic<int> FBoundPort{0};
  TThreadPriority FServerPriority = tpNormal;
  TThreadPriority FConnThreadPriority = tpNormal;
  std::atomic<int> FReceiveTimeOut{2000};
  std::atomic<int> FSendTimeOut{10000};
  std::atomic<bool> FAllowKeepAlive{false};
  String FAllowCORS;
  std::atomic<int> FMaxHeaderSize{kDefaultMaxHeaderSize};
  std::atomic<int> FMaxContentLength{kDefaultMaxContentLength};
  TXStringList* FIPFilter;
  TXStringList* FNoCompressionUserAgents;
  int FDefaultExpiration = 0;
  bool FCompressResponses = false;

  THTTPServerThread* FServerThread = nullptr;
  std::recursive_mutex FProtocolLock;
  std::vector<THTTPServerProtocol*> FProtocols;
  TXThreadList* FThreadPool;
  TXThreadList* FTransientThreads;
  std::mutex FLiveLock;
  THTTPLiveRequestList* FLiveRequests;
  // The table's items by thread, so that a publication never walks the table under the lock.
  std::unordered_map<const THTTPConnectionThread*, THTTPLiveRequestList::TItem*> FLiveIndex;
  std::mutex FHooksLock;
  std::vector<THTTPResultHook*> FResultHooks;
  std::shared_ptr<TShared> FShared;
};

// State that outlives the server for the threads that still run: the count of connection
// threads that may touch it (the server's destructor waits for 0).
struct THTTPServer::TShared {
  std::atomic<int> RunningConnections{0};
};

// The listener (see THTTPServer).
class THTTPServerThread : public TThread {
  VT_CLASS(THTTPServerThread, TThread)
 public:
  explicit THTTPServerThread(THTTPServer* server);
  ~THTTPServerThread() override;

  // The threads in the active-connection list, under its lock.
  int ConnectionCount();
  // The bound port (0 before binding or after a failure).
  int BoundPort() const { return FBoundPort; }
  bool Listening() const { return FListening; }
  // Waits at most timeoutMS until binding succeeded or failed; true when it did either.
  bool WaitBound(int timeoutMS);
  // Shared so that a connection thread's late pulse after the listener ended is harmless.
  std::shared_ptr<TSocketEvent> WakeEvent();
  TXThreadList* ActiveConnections() const { return FActiveConnections; }

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  struct TBackloggedSocket {
    int Socket = -1;
    sockaddr_in Addr{};
  };
  void Listen();
  void Dispatch(const TBackloggedSocket& item, const String& address);
  void ReleaseResources();
  void SignalBound();

  THTTPServer* FServer;
  int FSocket = -1;
  std::mutex FWakeEventLock;
  std::shared_ptr<TSocketEvent> FWakeEvent;
  sockaddr_in FAddr{};
  TXThreadList* FActiveConnections = nullptr;
  TSimpleQueue<TBackloggedSocket>* FBacklog = nullptr;
  bool FSkipWait = false;
  std::atomic<int> FBoundPort{0};
  std::atomic<bool> FListening{false};
  std::mutex FBoundLock;
  std::condition_variable FBoundCond;
  bool FBoundDone = false;
};

// A connection thread (see THTTPServer); what it does with one connection is ServeConnection.
class THTTPConnectionThread : public TThread {
  VT_CLASS(THTTPConnectionThread, TThread)
 public:
  THTTPConnectionThread(THTTPServer* server, const RawByteString& serverName, TThreadPriority priority,
                        bool transient);
  ~THTTPConnectionThread() override;

  // The socket of the current connection (null between connections); a protocol taking the
  // connection over surrenders its handle.
  TSocketTCP* Socket() const { return FSocket; }
  THTTPServer* Server() const { return FServer.load(); }
  bool Transient() const { return FTransient; }
  const String& ClientIP() const { return FClientIP; }
  const THTTPRequest& Request() const { return FRequest; }

  // ---- the steps of one connection, on this thread
  void ServeConnection(bool& mustEnd);
  void ReceiveHTTPHeader(RawByteString& pending, int budgetMS);
  void ReceiveHTTPBody(RawByteString& pending);
  void ServeKeepAlive(RawByteString& pending);
  void ComputeResponse();
  void DispatchRequest();
  bool CheckRedirect();
  void SendResponse();
  // The status line and headers; the caller owns the stream (positioned at 0).
  TBlockStringStream* BuildResponseHeader(const RawByteString& encoding);

  // ---- for the listener and the server
  // Hands a connection to the thread before it is woken.
  void Assign(THTTPServerThread* listener, TSocketTCP* socket, const String& clientIP, int receiveTimeOut,
              int sendTimeOut, int defaultExpire, bool compress, uint64_t dispatchTick);
  // Starts the thread when it has not run yet, else sets its wake event.
  void Wake();
  THTTPServerThread* ListenerRef() const { return FListener; }
  void ClearListener() { FListener = nullptr; }
  void ClearServer() { FServer = nullptr; }
  // StopThreadPool took the thread: it must not free itself.
  void SetPoolOwned() { FPoolOwned = true; }
  // The gzip member (deflate level 1) of data.
  static RawByteString GZipCompress(const RawByteString& data);
  // The header text logged for an invalid header: at most 256 bytes, bytes outside 32..126
  // written as "\xHH", the values of Cookie and Authorization lines replaced by "***".
  static RawByteString SafeHeaderText(const RawByteString& header);

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  void ClearConnectionState();
  void PublishLive();
  bool WantsCompression() const;
  void SetSocket(TSocketTCP* socket);
  void RejectRequest(int status, const RawByteString& text);

  std::atomic<THTTPServer*> FServer;
  std::shared_ptr<THTTPServer::TShared> FShared;
  RawByteString FServerName;
  THTTPServerThread* FListener = nullptr;  // read and written under the server's pool lock
  bool FTransient;
  std::atomic<bool> FPoolOwned{false};
  std::mutex FSocketLock;  // FSocket against TerminatedSet
  TSocketTCP* FSocket = nullptr;
  int FReceiveTimeOut = -1;
  int FSendTimeOut = -1;
  // per request
  THTTPRequest FRequest;
  String FClientIP;
  int FStatus = -1;
  TStream* FContent = nullptr;
  RawByteString FContentType;
  RawByteString FAdditionalHeader;
  int FExpire = 0;
  TDateTime FLastModified = 0;
  bool FCompress = false;
  int FDefaultExpire = 0;
  bool FHandled = false;
  bool FKeepAlive = false;
  String FAllowCORS;
  bool FRejected = false;  // a request the caps or a malformed length refuse: answer, then close
  std::vector<char> FBuffer;
  THTTPLiveRequestData FLive;
  uint64_t FDispatchTick = 0;
  std::mutex FWakeLock;
  std::condition_variable FWakeCond;
  bool FWakeSet = false;
};

}  // namespace vt
