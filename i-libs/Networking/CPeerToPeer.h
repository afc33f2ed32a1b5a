// CPeerToPeer: the peer-to-peer messaging layer. `TPeerToPeer` is the node: it takes over peer
// connections that its HTTP server accepted (their first bytes are the marker "QVN-P2P") and dials
// other peers by machine name; it keeps its live connections, a directory of known machines and
// the local times peers reported. `TP2PConnectionThread` owns one TCP connection and runs it on a
// thread of its own: the marker once per direction, then frames (int32 LE length + a protected
// frame, UP2PFrames) each carrying one compressed packet: a binary filer stream of the data string
// "ClassName" and the packet's values. `TP2PPacketObject` descendants are rebuilt on arrival from
// their registered class name and execute themselves there.
//
// Rules a peer must follow (and this side enforces): its first frame is its TPOIdentification;
// until that has been executed any other frame ends the connection. A frame that declares more
// than 64 KiB is refused before it is buffered until the peer has identified itself and, in
// ECC_AES mode, until its first enciphered frame has passed its check (proving that it holds the
// connection key); after that the limit is the node's MaxFrameSize setting. So that a peer never
// refuses this side's first enciphered frame, a ping goes before it when it would be larger. An
// identified peer from which nothing arrives for the node's SilenceTimeout is pinged halfway and
// closed at the end (a live peer answers the ping). Only a peer whose signed key set verified, and
// whose first enciphered frame then passed its check (it knows the connection key), is recorded in
// the known machines. In ECC_AES mode every frame after the identifications is AES-protected with
// keys derived from the connection key, the ECDH secret of the ephemeral keys and the server's
// nonce.
//
// Threads: `Send`, `SignalEvent`, `Terminate`, `CloseASAP`, `Ping`, `SetMaxPingAge` and the
// registrations may be called from any thread. A started connection frees itself when its loop
// ends; never free it, terminate it. The node's lists have their own locks; `OnConnectionsChanged`
// is assigned and runs on the main thread (connection threads only see whether one is set),
// `OnConnectionClosed` and destroy notifications run on the connection's.
// The information dialog and the beep go through hooks a higher layer sets (`SetP2PUserHooks`).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Libraries/Strings.h"
#include "Libraries/UThreading.h"
#include "Libraries/XClasses.h"
#include "Networking/UHTTPServer.h"
#include "Networking/UP2PFrames.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/PostQueue.h"
#include "platform/rtl/Sockets.h"
#include "platform/rtl/StringsBase.h"
#include "platform/rtl/Threads.h"

namespace vt {

class TPeerToPeer;
class TP2PConnectionThread;
class TTimer97;
class TVirtualReader;
class TVirtualWriter;

extern const RawByteString kP2PMarker;  // "QVN-P2P"
// The largest frame length a peer may declare (0x18800000): the wire's limit and the default of
// the MaxFrameSize setting. Until it has identified itself (and proved its key, see above) a
// peer's frames may declare at most 64 KiB.
constexpr int32_t kP2PMaxFrameLength = 411041792;
constexpr int32_t kP2PMaxFrameBeforeIdentification = 65536;
// The default of the SilenceTimeout setting, in seconds.
constexpr int kP2PDefaultSilenceTimeout = 60;
// The slowest rate at which a live peer is expected to take in what it is sent (decipher,
// inflate and execute a frame): the answer to a silence ping may come that much later.
constexpr int64_t kP2PPeerIntakeBytesPerSecond = 1 << 20;

// ---- hooks and clock

struct TP2PUserHooks {
  // Shows an information message (the text may begin with "!", which keeps it from translation).
  std::function<void(const String& text)> ShowInformation;
  // Whether dialogs are silent (nothing is shown).
  std::function<bool()> GetSilentDialogs;
  std::function<void()> Beep;
};
void SetP2PUserHooks(TP2PUserHooks hooks);
// The clock of AutoPurgeTime, the purge and the static-route wait (default: Now).
using TP2PClock = TDateTime (*)();
void SetP2PClock(TP2PClock clock);
TDateTime P2PNow();

// ---- packets

enum TP2PCompression : uint8_t { p2pcFast, p2pcHigh, p2pcSynLZ, p2pcNone };

class TP2PPacketObject : public TLoadSaveAble {
  VT_CLASS(TP2PPacketObject, TLoadSaveAble)
 public:
  TP2PPacketObject();
  using TReadWriteAble::ReadFromFiler;
  using TReadWriteAble::WriteToFiler;
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;
  // Runs on the receiving side and frees the packet, also when it raises.
  virtual void Execute();
  // Send on the packet's connection; false without one.
  bool SendBack(TP2PPacketObject* aPacket, bool freePacket);

  TP2PConnectionThread* Connection() const { return FConnection; }
  void SetConnection(TP2PConnectionThread* c) { FConnection = c; }
  TP2PCompression Compression() const { return FCompression; }
  void SetCompression(TP2PCompression c) { FCompression = c; }
  bool DelayedSend() const { return FDelayedSend; }
  void SetDelayedSend(bool v) { FDelayedSend = v; }
  bool SynchronizeExecution() const { return FSynchronizeExecution; }
  void SetSynchronizeExecution(bool v) { FSynchronizeExecution = v; }
  bool SenderSynchronizeExecution() const { return FSenderSynchronizeExecution; }
  // The size of a large value the packet carries (0: none), so that sending sizes its buffers once.
  virtual size_t LargeValueSize() const { return 0; }

 protected:
  TP2PConnectionThread* FConnection = nullptr;
  TP2PCompression FCompression = p2pcFast;
  bool FDelayedSend = false;
  bool FSynchronizeExecution = true;
  bool FSenderSynchronizeExecution = false;
};

class TPOIdentification : public TP2PPacketObject {
  VT_CLASS(TPOIdentification, TP2PPacketObject)
 public:
  TPOIdentification();
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;
  void Execute() override;
  RawByteString FMachineName;
  int FPort = 0;
  RawByteString FVersionCapabilities;
  RawByteString FConnectionNonce;
  TP2PEncryptionMode FEncryptionMode = emECC_AES;
  const RawByteString& VersionCapabilities() const { return FVersionCapabilities; }
  void SetVersionCapabilities(const RawByteString& v) { FVersionCapabilities = v; }
  TP2PEncryptionMode EncryptionMode() const { return FEncryptionMode; }
  void SetEncryptionMode(TP2PEncryptionMode m) { FEncryptionMode = m; }
  // Not on the wire: the PubKey value read (tests and the fuzz target look at it).
  RawByteString FReceivedPubKey;
};

class TPOAdjustMaxPingAge : public TP2PPacketObject {
  VT_CLASS(TPOAdjustMaxPingAge, TP2PPacketObject)
 public:
  TPOAdjustMaxPingAge();
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;
  void Execute() override;
  float FTimeInSec = 0;
};

class TPOPing : public TP2PPacketObject {
  VT_CLASS(TPOPing, TP2PPacketObject)
 public:
  TPOPing();
  void Execute() override;
};

class TPOPong : public TP2PPacketObject {
  VT_CLASS(TPOPong, TP2PPacketObject)
 public:
  TPOPong();
  void Execute() override;
};

class TPOBeep : public TP2PPacketObject {
  VT_CLASS(TPOBeep, TP2PPacketObject)
 public:
  TPOBeep();
  void Execute() override;
};

class TPOInformationDlg : public TP2PPacketObject {
  VT_CLASS(TPOInformationDlg, TP2PPacketObject)
 public:
  TPOInformationDlg();
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;
  void Execute() override;
  const String& Text() const { return FText; }
  void SetText(const String& t) { FText = t; }
  String FText;
};

class TPOBroadcastInformationDlg : public TPOInformationDlg {
  VT_CLASS(TPOBroadcastInformationDlg, TPOInformationDlg)
 public:
  TPOBroadcastInformationDlg() = default;
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;
  void Execute() override;
};

class TPOInfoRequest : public TP2PPacketObject {
  VT_CLASS(TPOInfoRequest, TP2PPacketObject)
 public:
  TPOInfoRequest();
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;
  void Execute() override;
  const String& Info() const { return FInfo; }
  void SetInfo(const String& i) { FInfo = i; }
  String FInfo;
};

class TPOInfoReply : public TPOInfoRequest {
  VT_CLASS(TPOInfoReply, TPOInfoRequest)
 public:
  TPOInfoReply();
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;
  void Execute() override;
  TStrings* Data() const { return FData.get(); }

 private:
  std::unique_ptr<TStrings> FData;
};

// ---- connections

// A set of TP2PConnectionStatus bits.
using TP2PConnectionStatuses = uint32_t;
enum TP2PConnectionStatus : uint32_t {
  csIdentificationSent = 1,
  csIdentificationReceived = 2,
  csServerSide = 4,
  csCloseASAP = 8,
};

using TP2PThreadIdleEvent = std::function<bool(TP2PConnectionThread* connection)>;
// An idle callback or destroy notification with the object it belongs to: two entries are equal
// when they name the same object and the same tag (what the platform's method pointers compare).
struct TP2PIdleEventEntry {
  void* Object = nullptr;
  int Tag = 0;
  TP2PThreadIdleEvent Event;
};
struct TP2PNotifyEntry {
  void* Object = nullptr;
  int Tag = 0;
  TNotifyEvent Event;
};

class TP2PConnectionThread : public TThread, public TP2PFrameState {
  VT_CLASS(TP2PConnectionThread, TThread)
 public:
  // Suspended until Start; frees itself when its loop ends.
  TP2PConnectionThread();
  ~TP2PConnectionThread() override;

  // Client side: a non-blocking connect to remoteAddr (dotted host, ":" port; without one the
  // node's server port, else 80), then the identification is queued. False when the connect cannot
  // start.
  bool Connect(TPeerToPeer* p2p, const String& remoteAddr, const RawByteString& aConnectionKey);
  // Serialises, compresses and queues (any thread). False without node, when terminated or
  // without socket; with freePacket the packet is freed in every case.
  bool Send(TP2PPacketObject* aPacket, bool freePacket);
  void SignalEvent();
  void CloseASAP();
  String RemoteIP() const;
  String RemoteIPPort() const;
  void Ping();
  double LastPingAge() const;
  float MaxPingAge() const { return FMaxPingAge; }
  // Also keeps the peer's silence allowed here at twice x at least: a side that asks for pings
  // this rarely waits as long for its peer.
  void SetMaxPingAge(float x);
  // The largest frame the peer may declare once it has identified itself (the node's MaxFrameSize
  // when the connection was made).
  int32_t MaxFrameLength() const { return FMaxFrameLength; }
  void SetMaxFrameLength(int32_t length) { FMaxFrameLength = length; }
  // Seconds an identified peer may stay silent (the node's SilenceTimeout when it was made).
  int SilenceTimeout() const { return FSilenceTimeout; }
  void SetSilenceTimeout(int seconds) { FSilenceTimeout = seconds; }
  // Whether the peer's identification carried a signed key set that verified.
  bool RemoteKeyVerified() const { return FRemoteKeyVerified; }
  void DestroyNotification(const TP2PNotifyEntry& event);
  void RemoveDestroyNotification(void* object, int tag);
  void RegisterIdleEvent(const TP2PIdleEventEntry& anEvent);
  void UnRegisterIdleEvent(void* object, int tag);
  bool ExecuteIdleEvents();
  // Frees a connection that was never started; raises Exception "Never Free TP2PConnectionThread
  // directly, use Terminate!" for a started one.
  void Free();

  // The server side: takes an accepted descriptor over (the node's TakeConnection).
  void AdoptSocket(int fd);
  bool HasStatus(TP2PConnectionStatus s) const { return (FStatus.load() & s) != 0; }
  void AddStatus(TP2PConnectionStatus s) { FStatus.fetch_or(s); }
  TP2PConnectionStatuses Status() const { return FStatus.load(); }

  TPeerToPeer* PeerToPeer() const { return FPeerToPeer.load(); }
  void SetPeerToPeer(TPeerToPeer* p) { FPeerToPeer = p; }
  TDateTime AutoPurgeTime() const { return FAutoPurgeTime.load(); }
  void SetAutoPurgeTime(TDateTime t) { FAutoPurgeTime = t; }
  const RawByteString& ConnectionID() const { return FConnectionID; }
  String RemotePubKeyHash() const;
  const RawByteString& RemotePubKey() const { return FRemotePubKey; }
  TP2PEncryptionMode EncryptionMode() const { return FEncryptionMode; }
  void SetEncryptionMode(TP2PEncryptionMode m) { FEncryptionMode = m; }
  String ConnectedToMachineName() const;
  void SetConnectedToMachineNameUTF8(const RawByteString& name);
  bool InitiatedLocally() const { return FInitiatedLocally; }
  TDateTime CreationTimeStamp() const { return FCreationTimeStamp; }
  TDateTime LastOutputTimeStamp() const { return FLastOutputTimeStamp.load(); }
  int64_t TotalBytesReceived() const { return FTotalBytesReceived.load(); }
  int64_t TotalBytesSent() const { return FTotalBytesSent.load(); }
  // Why the loop ended when this side ended it ("Input packet is too long.", "the peer ... was
  // silent for 60 s"), empty when the peer closed; written before the loop ends, so destroy
  // notifications (on this thread) read it.
  const String& EndReason() const { return FEndReason; }
  int64_t LastPingLatency() const { return FLastPingLatency.load(); }
  int64_t Tag() const { return FTag; }
  void SetTag(int64_t t) { FTag = t; }
  TObject* TagObject() const { return FTagObject; }
  void SetTagObject(TObject* o) { FTagObject = o; }
  const RawByteString& ConnectionKey() const { return FRawKey; }
  const String& RemoteVersionCapabilities() const { return FRemoteVersionCapabilities; }
  String DebuggerName() const;

  // ---- the input step, without a thread (tests and the fuzz target)
  // Appends received bytes and handles at most one frame, as one pass of the loop does; true when
  // a frame was handled. Raises what the loop would end the connection with.
  bool ProcessInput(const RawByteString& bytes);
  // Handles one checked frame (the compressed packet).
  void ReceivePacket(RawByteString frame);
  // Builds the next output batch as the loop would and returns its bytes (empty when nothing can
  // go yet); nothing is sent, but the batch counts as sent (packets and bytes).
  RawByteString TakeOutputBatch();
  // One idle pass's keep-alive at the tick `now` (ms), as the loop does it: the ping when due, the
  // 3-second identification rule and the silence rule. False when the connection must end.
  bool KeepAlive(uint64_t now);

  // Fields the packets of this unit and of the crypt, route and database units use.
  std::atomic<int64_t> FLastPingTimeStamp{0};
  std::atomic<int64_t> FLastPingLatency{0};
  std::atomic<float> FMaxPingAge{15.0f};
  String FRemoteAddr;
  std::atomic<int> FRemotePort{0};
  String FRemoteVersionCapabilities;
  RawByteString FRemotePubKey;
  String FRemotePubKeyHash;
  bool FRemoteKeyVerified = false;
  // The name and address the peer's identification asked to record; recorded once the peer's
  // first enciphered frame passes its check.
  String FPendingKnownName, FPendingKnownAddress;
  // A connection dialled back for a static route: the ConnectionID of the connection whose
  // "Establish" asked for it (written and read under the node's connection list lock).
  RawByteString FRouteOrigin;
  // Set in tests: the thread's debugger name is not changed by the identification.
  TP2PPacketObject* FSynchronizedPacketObject = nullptr;

 protected:
  void Execute() override;
  void TerminatedSet() override { SignalEvent(); }

 private:
  friend class TPeerToPeer;
  // What one run of the loop carries from pass to pass.
  struct TLoopState {
    uint64_t Start = 0;            // tick count when the loop started (the 5-second connect rule)
    int Idle = 0;                  // consecutive passes with nothing to read; a send resets it
    bool FewQueued = true;         // the previous pass ended with at most one packet queued
    int64_t SeenIdleChanges = 0;   // FIdleEventsChanges when last looked at
  };
  // The steps of one pass, in their order.
  void RunIdleCallbacks(TLoopState& loop);
  bool HandleInputFrame();
  bool SendStep(TLoopState& loop);
  bool ReceiveStep(TLoopState& loop, char* buffer);
  // The one back-off of the loop: a pass that found nothing to read yields, then waits.
  void IdleBackOff(TLoopState& loop);
  bool NotConnectedWait(const TLoopState& loop);
  void EndLoop();

  // The largest frame the peer may declare now (see the rules at the top).
  int32_t InputFrameLimit() const;
  // A packet's filer stream: "ClassName", then its values.
  static RawByteString PacketStream(TP2PPacketObject* packet);
  // A ping's compressed stream, as Ping sends it (the pong is timed from now).
  RawByteString ProofPing();
  size_t UnreadInput() const { return FInputBuffer.size() - FInputPos; }
  void AppendInput(const char* data, size_t size);
  void TakeInput(size_t size);
  bool OutputPending() const { return FOutputPos < FOutput.size(); }
  void BuildOutput();
  void OutputSent();
  void NoteReceived(uint64_t now);
  uint64_t SilenceLimitMs() const;
  // The time the peer is given to take in what it was sent since it last spoke.
  uint64_t IntakeAllowanceMs() const;
  int SocketRecv(char* buf, int size, int& error);
  int SocketSend(const char* buf, int size, int& error);
  // A connect under way: 0 once it completed, WSAENOTCONN while it is pending, or its error.
  int ConnectState();
  void WaitEvent(int ms);
  void CloseSocket();

  bool FInitiatedLocally = false;
  bool FTeardownCounted = false;
  std::vector<TP2PNotifyEntry> FComponentsToNotify;
  std::vector<TP2PIdleEventEntry> FIdleEvents;
  int FIdleEventsCount = 0;
  std::atomic<int64_t> FIdleEventsChanges{0};
  TSocketEvent FSysEvent;
  std::atomic<int> FSocket{-1};
  bool FConnectPending = false;
  bool FWantWrite = false;
  // Received bytes; those before FInputPos are parsed already.
  RawByteString FInputBuffer;
  size_t FInputPos = 0;
  bool FMoreInput = true;
  // An enciphered frame of the peer has passed its check.
  bool FKeyProved = false;
  // The batch being sent; the bytes before FOutputPos have gone.
  RawByteString FOutput;
  size_t FOutputPos = 0;
  int32_t FMaxFrameLength = kP2PMaxFrameLength;
  int FSilenceTimeout = kP2PDefaultSilenceTimeout;
  std::atomic<float> FLocalMaxPingAge{0};
  // The silence rule: when bytes last came, and the ping sent to a silent peer (queued as the
  // FSilencePingSeq-th packet; FSilencePingTick is when it was queued, then when it had left).
  uint64_t FLastReceiveTick = 0;
  uint64_t FLastSendProgressTick = 0;
  bool FSilencePingSent = false;
  bool FSilencePingLeft = false;
  uint64_t FSilencePingTick = 0;
  int64_t FSilencePingSeq = 0;
  // Packets queued so far (any thread), packets whose bytes have all gone, and packets in the batch
  // being sent.
  std::atomic<int64_t> FPostedPackets{0};
  // FTotalBytesSent when the peer last sent something: what went out since, the peer has to take
  // in before it can answer.
  int64_t FBytesSentAtReceive = 0;
  // Why the loop ended when this side ended it (a refused frame, a silent peer); empty otherwise.
  String FEndReason;
  int64_t FSentPackets = 0;
  int64_t FBatchPackets = 0;
  mutable std::mutex FNameLock;
  RawByteString FConnectedToMachineNameUTF8;
  std::atomic<TDateTime> FAutoPurgeTime{0};
  std::atomic<TP2PConnectionStatuses> FStatus{0};
  std::atomic<TPeerToPeer*> FPeerToPeer{nullptr};
  // Compressed packets waiting to be framed, in the order they were sent (any thread posts, the
  // connection thread takes); closed when the loop ends, so later sends are refused.
  TPostQueue<RawByteString> FPacketsToSend;
  // Held by Send from posting to signalling and by the loop's end while it closes the queue: a
  // send that got its packet in has signalled the event before the connection can go on to its
  // teardown (which closes the event).
  std::mutex FSendCS;
  std::mutex FNotificationCS;
  std::recursive_mutex FEventsCS;
  TDateTime FCreationTimeStamp = 0;
  std::atomic<TDateTime> FLastOutputTimeStamp{0};
  std::atomic<int64_t> FTotalBytesReceived{0}, FTotalBytesSent{0};
  int64_t FTag = 0;
  TObject* FTagObject = nullptr;
  RawByteString FConnectionID;
  String FDebuggerName;
};

// ---- the node

using TConnectionClosedEvent = std::function<void(TObject* sender, TP2PConnectionThread* connection)>;

// A protocol of its HTTP server (Server, Marker "QVN-P2P"): the server hands it every accepted
// socket that begins with the marker.
class TPeerToPeer : public THTTPServerProtocol {
  VT_CLASS(TPeerToPeer, THTTPServerProtocol)
 public:
  explicit TPeerToPeer(TComponent* aOwner);
  ~TPeerToPeer() override;
  void Loaded() override;
  // The server side of a connection: takes the socket over from the server's connection thread.
  void TakeConnection(const RawByteString& data, THTTPConnectionThread* httpConnection, const String& remoteIP) override;

  bool Active() const { return FActive.load(); }
  void SetActive(bool value);
  const String& MachineName() const { return FMachineName; }
  void SetMachineName(const String& name);
  const RawByteString& MachineNameA() const { return FMachineNameA; }
  TStrings* MainServers() const { return FMainServers.get(); }
  void SetMainServers(TStrings* lines);
  // Assigned and run on the main thread; connection threads ask the main thread to run it when
  // they start and end, and only read whether one is set.
  class TConnectionsChangedEvent {
   public:
    TConnectionsChangedEvent& operator=(TNotifyEvent handler);
    bool IsSet() const { return FSet.load(std::memory_order_acquire); }
    void operator()(TObject* sender) const {
      if (FHandler) FHandler(sender);
    }

   private:
    TNotifyEvent FHandler;
    std::atomic<bool> FSet{false};
  };
  TConnectionsChangedEvent OnConnectionsChanged;
  TConnectionClosedEvent OnConnectionClosed;

  void Activate();
  void CloseAllConnections();
  void DoConnectionsChanged();
  String ResolveMachine(const String& name, bool retry);
  void SetKnownMachine(const String& address, const String& name);
  void MergeKnownMachines(TStrings* lines);
  void ResetKnownMachines();
  // The caller frees the list.
  TStringList* ConnectedMachineNames();
  void SetRemoteLocalTime(const String& ip, const String& text);
  String RemoteLocalTime(const String& ip);
  TP2PConnectionThread* CreateNewConnection(TP2PEncryptionMode mode);
  bool IsBuiltInName(const String& lowerName) const;
  // Nil when the name resolves to nothing or the connect cannot start; what Connect raises is
  // raised again once the connection is discarded.
  TP2PConnectionThread* ConnectToMachine(const String& name, bool start, const RawByteString& aConnectionKey,
                                         TP2PEncryptionMode mode);
  TP2PConnectionThread* FindConnectionByMachineName(const String& name);
  TP2PConnectionThread* FindConnectionByRemoteIPPort(const String& text);
  void GetInfo(const String& info, TStrings* lines);
  // The server side of a connection: the accepted descriptor (taken over, also when this raises:
  // it is closed then) and the peer's address.
  void TakeConnectionSocket(int fd, const String& remoteIP);
  void ConnectionClosed(TP2PConnectionThread* connection);
  void PurgeTimerTick();
  // Lines of the known machines (a copy).
  String KnownMachinesText();
  TXThreadList* Connections() const { return FConnections.get(); }
  int ConnectionCount();
  const RawByteString& ConnectionKey() const { return FConnectionKey; }
  TP2PEncryptionMode EncryptionMode() const { return FEncryptionMode; }
  void SetConnectionSettings(const RawByteString& key, TP2PEncryptionMode mode);
  // The MaxFrameSize (bytes) and SilenceTimeout (seconds) settings, given to each new connection.
  int32_t MaxFrameLength() const { return FMaxFrameLength; }
  int SilenceTimeout() const { return FSilenceTimeout; }
  void SetPeerLimits(int32_t maxFrameLength, int silenceTimeout);
  // The port peers dial (the server's actual port, 0 without a server) and the address to bind.
  int ServerPort() const;
  String ServerBindIP() const;
  // Without an HTTP server: the port and bind address of the owner's own listener, which hands
  // accepted peers to TakeConnectionSocket (tools and tests).
  void SetStandaloneServer(int port, const String& bindIP);
  // Records that a KnownMachines request went out on the connection (only then is a reply merged).
  void NoteKnownMachinesRequest(TP2PConnectionThread* connection);
  bool TakeKnownMachinesRequest(TP2PConnectionThread* connection);
  // A connection's loop ended: it leaves the list and is counted until its teardown callbacks are
  // done (ConnectionDetached). False when it was not listed.
  bool ConnectionEnding(TP2PConnectionThread* connection);
  void ConnectionDetached();

 private:
  bool Loading() const;
  void SetKnownMachineLocked(const String& name, const String& address);
  // Takes a connection that never ran off the list and destroys it.
  void DiscardConnection(TP2PConnectionThread* connection);

  // Connection threads read it (a static route opens a connection from one).
  std::atomic<bool> FActive{false};
  String FMachineName;
  RawByteString FMachineNameA;
  std::unique_ptr<TStringList> FKnownMachines;
  std::recursive_mutex FKnownMachinesLock;
  std::unique_ptr<TStringList> FMainServers;
  std::unique_ptr<TStringList> FRemoteLocalTimes;
  std::mutex FRemoteLocalTimesLock;
  std::unique_ptr<TXThreadList> FConnections;
  std::atomic<TDateTime> FKnownMachinesChanged{0};
  std::unique_ptr<TTimer97> FPurgeTimer;
  RawByteString FConnectionKey;
  TP2PEncryptionMode FEncryptionMode = emECC_AES;
  int32_t FMaxFrameLength = kP2PMaxFrameLength;
  int FSilenceTimeout = kP2PDefaultSilenceTimeout;
  std::atomic<int> FClosing{0};
  int FStandalonePort = 0;
  String FStandaloneBindIP;
  std::mutex FRequestsLock;
  std::vector<TP2PConnectionThread*> FKnownMachinesRequests;
};

// The node named so (exact component name), the first one for an empty name, nil when none.
TPeerToPeer* FindPeerToPeer(const String& name);
TXThreadList* PeerToPeerList();

void InitPeerToPeer();
void FiniPeerToPeer();

}  // namespace vt
