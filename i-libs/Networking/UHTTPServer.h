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
// 100 ms at a time. A connection thread waits with poll on its socket and the socket's wake-up
// event; it never sleeps or spins while its socket has bytes for it.
//
// Limits against hostile clients, beyond the component's own settings: a request header must be
// complete within HeaderTimeOut of its first byte (each byte restores only the receive budget);
// at most ConnectionLimit connections are served at once, a limit also bounded by the descriptors
// the process may open (each served connection holds two), and a connection past it is answered
// "HTTP/1.0 503 OK" and closed, after the idle keep-alive connections, oldest first, have been
// closed to make room. A spare descriptor lets the listener refuse a connection with that reply
// even while the process is out of descriptors. A body is framed by Content-Length or by the
// "chunked" transfer coding (decoded within MaxContentLength, its size lines and trailers read as
// strictly as its header); a request carrying both, or another transfer coding, is refused and its
// connection closed, so no body can be read as a request; so is a request whose header lines the
// parse could not all read (THTTPRequest::FHeaderCut), or whose request line or header lines break
// the message syntax (THTTPRequest::FBadSyntax), and one of another version than HTTP/1.0 and
// HTTP/1.1 ("505"). After a CONNECT or a protocol upgrade request the connection ends with the
// reply: what follows is not read as a request.
//
// Threads and locks: properties are set on the main thread. Locks, in the only orders in which two
// are ever held: the pool lock, then a listener's active-connection list lock, then a connection
// thread's socket lock; the live-request lock, then the transient list's lock or an entry's own
// lock. The protocol lock is held while a protocol's CanHandle and TakeConnection run. The hooks
// list's lock is a leaf. Waits of the main thread (StartServer, Destroy) keep the main-thread queue
// running, so a connection thread in a synchronised dispatch ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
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

// One published record of the live-request table: the record behind its own lock (so that a
// connection thread publishes a phase without taking the table's lock) and its links in the table,
// which only the table's lock changes. A connection thread owns the entry of its record;
// UpdateLiveRequest makes one for any other key and frees it when it is removed.
struct THTTPLiveEntry {
  THTTPLiveRequestData Data;
  std::mutex Lock;
  THTTPLiveEntry* Prev = nullptr;
  THTTPLiveEntry* Next = nullptr;
  std::atomic<bool> Linked{false};
  bool Owned = false;
};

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
  // Header cap: past it the connection is closed without a reply (one MSG line). Chunk trailers
  // are held to it as well.
  static constexpr int kDefaultMaxHeaderSize = 64 * 1024;
  // Body cap: a larger Content-Length gets "HTTP/1.0 413 OK" unread, then the connection closes;
  // a chunked body is refused the same way once its decoded size would pass it.
  static constexpr int kDefaultMaxContentLength = 64 * 1024 * 1024;
  // The whole header of a request must arrive within this many milliseconds of its first byte
  // (of the connection's first byte for the first request); past it the connection is closed
  // without a reply. 0 or less: no deadline.
  static constexpr int kDefaultHeaderTimeOut = 10000;
  // Descriptors that the connection limit leaves to the listener and the rest of the process.
  static constexpr int kDefaultDescriptorReserve = 64;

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
  // The pooled threads: made (and started, parked until their first connection) by a change of
  // the size, which restarts an active server; ended by StopThreadPool.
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
  int HeaderTimeOut() const { return FHeaderTimeOut; }
  void SetHeaderTimeOut(int v) { FHeaderTimeOut = v; }
  // The most connections served at once; 0 or less (the default): as many as the descriptor limit
  // allows. Either way at most (the soft RLIMIT_NOFILE - DescriptorReserve) / 2, read when the
  // listener starts. Unlike MaxConn, which queues the connections past it, a connection past this
  // limit is answered 503 at once (after idle keep-alive connections have been closed for it).
  int ConnectionLimit() const { return FConnectionLimit; }
  void SetConnectionLimit(int v) { FConnectionLimit = v; }
  int DescriptorReserve() const { return FDescriptorReserve; }
  void SetDescriptorReserve(int v) { FDescriptorReserve = v; }
  // The limit a starting listener applies (see ConnectionLimit).
  int EffectiveConnectionLimit() const;

  THTTPStringRequestEvent OnHTTPStringRequestEvent;
  THTTPStringRequestEvent2 OnHTTPStringRequestEvent2;
  THTTPStreamRequestEvent OnHTTPStreamRequestEvent;
  THTTPStreamRequestEvent2 OnHTTPStreamRequestEvent2;
  THTTPCheckRedirectEvent OnHTTPCheckRedirectEvent;
  THTTPExceptionEvent OnException;
  THTTPDebugLogEvent OnHTTPDebugLogEvent;

  // Settings without published properties (empty / 0 / false at start). Set them while stopped.
  TXStringList* IPFilter() const { return FIPFilter.get(); }
  TXStringList* NoCompressionUserAgents() const { return FNoCompressionUserAgents.get(); }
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
  TXThreadList* ThreadPool() const { return FThreadPool.get(); }
  TXThreadList* TransientThreads() const { return FTransientThreads.get(); }
  THTTPServerThread* Listener() const { return FServerThread; }
  std::string ServerNameUTF8() const;
  // The listener tells which port it holds (0 when it let it go).
  void SetBoundPort(int port) { FBoundPort = port; }
  // A connection thread publishes its record: its own entry is linked into the table on the
  // first publication of a connection (only while the thread still belongs to this server, so a
  // thread detached by a stop never adds a record again), later ones change the entry alone.
  void PublishLiveRequest(THTTPConnectionThread* thread, THTTPLiveEntry& entry, const THTTPLiveRequestData& record);

 private:
  void WaitPumping(const std::function<bool()>& done, int stepMS);
  bool IsLoadingOrDesigning() const;
  // Under FLiveLock.
  void LinkLiveEntry(THTTPLiveEntry* entry);
  void UnlinkLiveEntry(THTTPLiveEntry* entry);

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
  std::atomic<int> FHeaderTimeOut{kDefaultHeaderTimeOut};
  std::atomic<int> FConnectionLimit{0};
  std::atomic<int> FDescriptorReserve{kDefaultDescriptorReserve};
  std::unique_ptr<TXStringList> FIPFilter;
  std::unique_ptr<TXStringList> FNoCompressionUserAgents;
  int FDefaultExpiration = 0;
  bool FCompressResponses = false;

  THTTPServerThread* FServerThread = nullptr;
  std::recursive_mutex FProtocolLock;
  std::vector<THTTPServerProtocol*> FProtocols;
  std::unique_ptr<TXThreadList> FThreadPool;
  std::unique_ptr<TXThreadList> FTransientThreads;
  // The live-request table: entries newest first, and by thread.
  std::mutex FLiveLock;
  THTTPLiveEntry* FLiveFirst = nullptr;
  std::unordered_map<const THTTPConnectionThread*, THTTPLiveEntry*> FLiveIndex;
  std::mutex FHooksLock;
  std::vector<THTTPResultHook*> FResultHooks;
  std::shared_ptr<TShared> FShared;
};

// State that outlives the server for the threads that still run: the count of connection
// threads that may touch it (the server's destructor waits for 0).
struct THTTPServer::TShared {
  std::atomic<int> RunningConnections{0};
};

// The listener (see THTTPServer). Each pass of its loop accepts what waits, hands the queued
// sockets to connection threads while slots are free, and otherwise waits for the listening socket
// or its wake event (pulsed by threads that leave a slot), at most 100 ms.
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
  TXThreadList* ActiveConnections() const { return FActiveConnections.get(); }

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  struct TBackloggedSocket {
    int Socket = -1;
    sockaddr_in Addr{};
  };
  enum TAcceptResult { arAccepted, arExhausted, arFailed };
  void OpenListeningSocket();
  // One pass of the loop; false when accepting failed for good.
  bool ListenPass();
  bool MayAccept();
  TAcceptResult AcceptWaiting();
  // Out of descriptors: the spare one makes room to accept one connection and refuse it.
  bool RefuseWithSpareDescriptor();
  void DispatchBacklog();
  // Asks idle keep-alive connections, oldest first, to close until `wanted` of them are closing;
  // returns how many are (possibly more than wanted, from earlier requests).
  int RequestIdleEvictions(int wanted);
  // Answers 503 and closes (after the IP filter, which closes without a byte).
  void RefuseConnection(const TBackloggedSocket& item);
  void Dispatch(const TBackloggedSocket& item, const String& address);
  void WaitForWork(bool listeningSocketToo);
  void ReleaseResources();
  void SignalBound();

  THTTPServer* FServer;
  int FSocket = -1;
  int FSpareDescriptor = -1;
  int FConnectionLimit = 0;
  std::mutex FWakeEventLock;
  std::shared_ptr<TSocketEvent> FWakeEvent;
  sockaddr_in FAddr{};
  std::unique_ptr<TXThreadList> FActiveConnections;
  std::unique_ptr<TSimpleQueue<TBackloggedSocket>> FBacklog;
  std::atomic<int> FBoundPort{0};
  std::atomic<bool> FListening{false};
  std::mutex FBoundLock;
  std::condition_variable FBoundCond;
  bool FBoundDone = false;
};

// A connection thread (see THTTPServer); what it does with one connection is ServeConnection.
// Between connections it waits, idle, in the server's pool, or ends.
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
  // idleWait: the wait for the next request of a kept-alive connection, during which the
  // connection is idle and the listener may close it to make room.
  void ReceiveHTTPHeader(RawByteString& pending, int budgetMS, bool idleWait = false);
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
  // StopThreadPool took the thread: it must not free itself, nor take the pool lock again.
  void SetPoolOwned() { FPoolOwned = true; }
  // Idle keep-alive connections (the listener, under its active-connection lock): whether the
  // thread waits idle for the next request, since when (ms tick), and the request to close it,
  // which fails once the thread has left the idle wait.
  bool IdleKeepAlive() const { return FKeepAliveState.load() == kaIdle; }
  bool ClosingIdle() const { return FKeepAliveState.load() == kaEvicted; }
  uint64_t IdleSince() const { return FIdleSince.load(); }
  bool EvictIdle();
  // The gzip member (deflate level 1) of data, handed to zlib in pieces of at most pieceBytes
  // (zlib's counts are 32-bit: the default is the largest it takes).
  static RawByteString GZipCompress(const RawByteString& data,
                                    size_t pieceBytes = std::numeric_limits<uint32_t>::max());
  // The header text logged for an invalid header: at most 256 bytes, bytes outside 32..126
  // written as "\xHH", the values of Cookie, Authorization and Proxy-Authorization lines (names
  // compared without the blanks around them) replaced by "***".
  static RawByteString SafeHeaderText(std::string_view header);

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  enum : int { kaBusy = 0, kaIdle = 1, kaEvicted = 2 };
  // What one wait for bytes saw.
  struct TAwait {
    int ElapsedMS = 0;
    bool PeerClosed = false;  // the peer will send nothing more
  };
  // ---- Execute's steps
  bool ServeAssignedConnection();
  bool ReturnToPool();
  bool AwaitNextConnection();
  void LeaveServer();
  // ---- ServeConnection's steps
  enum TFirstPhase { fpHTTP, fpDone };
  TFirstPhase RecogniseProtocol(bool& mustEnd);
  // A wait within a request: poll on the socket (and its wake-up event) for at most ms
  // until more than `have` bytes can be read, the peer closes, or the thread is woken.
  TAwait AwaitBytes(int ms, int have = 0);
  // The wait between two requests of a kept-alive connection: the receive itself waits (at most ms)
  // and a stop or an eviction ends it by shutting the receiving side down. Returns as Recv.
  int ReceiveIdle(int ms, int& error);
  void WakeSocket();
  // Milliseconds left before the header deadline (INT_MAX without one), never below 0.
  int HeaderTimeLeft() const;
  void StartHeaderDeadline();
  // Reads more body bytes into pending within the receive budget; false at its end, on a socket
  // error or once the thread is terminated.
  bool ReceiveMore(RawByteString& pending, int& budget);
  void ReceiveChunkedBody(RawByteString& pending);
  void Reject(int status, RawByteString text);
  void RejectRequest(int status, const RawByteString& text);
  // The status line and headers for content of contentSize bytes (-1: none), appended to out.
  void AppendResponseHeader(RawByteString& out, const RawByteString& encoding, int64_t contentSize);
  void ClearConnectionState();
  // Frees the request's body, pending and reply buffers and its header list where they exceed a
  // small capacity.
  void ReleaseRequestMemory();
  void PublishLive();
  bool WantsCompression() const;
  void SetSocket(TSocketTCP* socket);

  std::atomic<THTTPServer*> FServer;
  std::shared_ptr<THTTPServer::TShared> FShared;
  RawByteString FServerName;
  THTTPServerThread* FListener = nullptr;  // read and written under the server's pool lock
  bool FTransient;
  std::atomic<bool> FPoolOwned{false};
  std::mutex FSocketLock;  // FSocket and FIdleReceive against TerminatedSet and EvictIdle
  TSocketTCP* FSocket = nullptr;
  // The thread waits in ReceiveIdle: the socket's descriptor is still open and may be shut down.
  bool FIdleReceive = false;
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
  // A request that the caps or its framing refuse: answered with this status and text, then the
  // connection closes (0: none).
  int FRejectStatus = 0;
  RawByteString FRejectText;
  // ms tick; 0 while the request's first byte has not come (see kDeadlineAtFirstWait)
  uint64_t FHeaderDeadline = 0;
  std::atomic<int> FKeepAliveState{kaBusy};
  std::atomic<uint64_t> FIdleSince{0};
  std::vector<char> FBuffer;
  RawByteString FPending;   // bytes received and not used yet
  RawByteString FResponse;  // the reply being written, kept for its capacity
  THTTPLiveRequestData FLive;
  THTTPLiveEntry FLiveEntry;
  uint64_t FDispatchTick = 0;
  // ms tick at which the current request's header was complete (its processing time counts from it)
  uint64_t FRequestTick = 0;
  std::mutex FWakeLock;
  std::condition_variable FWakeCond;
  bool FWakeSet = false;
};

}  // namespace vt
