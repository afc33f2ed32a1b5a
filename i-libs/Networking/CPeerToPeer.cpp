// CPeerToPeer: the node, its connections and the standard packets. In the order of this file:
// - hooks and the clock: what a higher layer plugs in (dialogs, beep) and the purge's time source;
// - packets: the base class's filer values, the identification and its key checks, the small
//   packets (ping, pong, ping interval, beep), the information messages and the info
//   request/reply;
// - connections: creation and teardown, the client-side connect, Send and the registrations,
//   then the loop and its steps: idle callbacks, the input step (marker, length limits, frame
//   check, ReceivePacket), the output step (batches, protection), the receive step with its one
//   idle back-off and the keep-alive (pings, the 3-second identification rule, the silence rule),
//   and the socket calls under them;
// - the node: activation and settings, the known machines, making and finding connections, the
//   server side's TakeConnection, the teardown accounting and the purge; the process-wide list.
#include "Networking/CPeerToPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "Libraries/CTimer.h"
#include "Libraries/UThreading.h"
#include "Libraries/UBase64.h"
#include "Libraries/UCompressor.h"
#include "Libraries/UDateTime.h"
#include "Misc/USystemUtils.h"
#include "Networking/UNetUtils.h"
#include "Networking/UP2PECC.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/LargeBuffers.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

const RawByteString kP2PMarker = "QVN-P2P";

namespace {

constexpr size_t kReceiveChunk = 131072;
constexpr size_t kSendChunk = 524288;
constexpr size_t kBatchLimit = 131071;
constexpr double kOneSecond = 1.0 / 86400.0;
// Waits of the loop, in ms: an idle pass with idle callbacks registered, without, and while the
// connect is under way; the connect's own limit.
constexpr int kIdleWaitWithCallbacks = 10;
constexpr int kIdleWait = 500;
constexpr int kNotConnectedWait = 50;
constexpr uint64_t kConnectLimit = 5000;

std::mutex gHooksLock;
TP2PUserHooks gHooks;
std::atomic<TP2PClock> gClock{nullptr};
std::atomic<uint32_t> gConnectionCounter{0};
std::unique_ptr<TXThreadList> gPeerToPeerList;
std::mutex gPeerToPeerListGuard;

bool SameTextAscii(StringView a, StringView b) { return LowerCase(a) == LowerCase(b); }

// An integer setting of section "P2P"; `def` when it is absent, not a number or below `min`, and
// at most `max`.
int64_t ReadP2PLimit(const String& key, int64_t def, int64_t min, int64_t max) {
  const int64_t value = StrToInt64Def(ReadSetting(u"P2P", key, u""), def);
  if (value < min) return def;
  return std::min(value, max);
}

TP2PUserHooks Hooks() {
  std::lock_guard guard(gHooksLock);
  return gHooks;
}

void LogLine(const String& text) { CallCrashLogHook(u"MSG", text, String()); }

// A name a peer sent, as it may stand in a log line or a message: its control characters become
// "?" (a CR LF would start a line of the peer's making) and past 64 characters it is cut, with its
// length, so a peer's megabyte of name never makes a megabyte of log.
String PeerText(const String& text) {
  constexpr size_t kShown = 64;
  String shown = text.substr(0, std::min(text.size(), kShown));
  for (Char& c : shown)
    if (c < 0x20 || c == 0x7F) c = u'?';
  if (text.size() > kShown) shown += Format(u"... (%d characters)", {static_cast<int64_t>(text.size())});
  return shown;
}

// A machine name a peer may announce: it becomes a line "name=address" of the known machines, the
// thread's name and part of log lines, so it holds no control character and no "=" and is no
// longer than a host name may be.
bool ValidMachineName(const RawByteString& name) {
  if (name.size() > 255) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '=') return false;
  }
  return true;
}

void LogException(const std::exception& e, const String& extra) {
  if (const auto* ve = dynamic_cast<const Exception*>(&e)) {
    CallCrashLogHook(u"EXC", ve->ClassName(), ve->Message + u"\r\n" + extra);
  } else {
    CallCrashLogHook(u"EXC", u"std::exception", UTF8Decode(e.what()) + u"\r\n" + extra);
  }
}

uint8_t CompressionFormat(TP2PCompression c) {
  switch (c) {
    case p2pcFast: return cfLZRW1;
    case p2pcHigh: return cfUCLBest;
    case p2pcSynLZ: return cfSynLZ;
    default: return cfRaw;
  }
}

// The length of a payload's AES form: IV, cipher text with its padding (1 to 16 bytes), tag.
size_t AESFrameLength(size_t payload) { return 16 + (payload / 16 + 1) * 16 + 16; }

void AppendFrame(RawByteString& out, RawByteString&& frame) {
  const auto n = static_cast<uint32_t>(frame.size());
  char length[4];
  for (int i = 0; i < 4; ++i) length[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  if (out.empty() && frame.size() > kSendChunk) {
    // A large frame alone becomes the output: its length goes in front of it in its own buffer.
    frame.insert(0, length, 4);
    out = std::move(frame);
    return;
  }
  out.append(length, 4);
  out += frame;
}

// Runs on the main thread and waits; pumps nothing itself (the main thread's loop or a test's pump
// does).
void RunOnMainThread(const std::function<void()>& proc) {
  if (IsMainThread())
    proc();
  else
    TThread::Synchronize(proc);
}

// Waits ms on the calling thread; on the main thread, queued work keeps running meanwhile.
void PumpingSleep(int ms) {
  const uint64_t end = GetTickCount64() + static_cast<uint64_t>(ms);
  while (GetTickCount64() < end) {
    if (IsMainThread()) ProcessMainThreadQueue();
    Sleep(10);
  }
}

}  // namespace

void SetP2PUserHooks(TP2PUserHooks hooks) {
  std::lock_guard guard(gHooksLock);
  gHooks = std::move(hooks);
}

void SetP2PClock(TP2PClock clock) { gClock = clock; }

TDateTime P2PNow() {
  const TP2PClock clock = gClock.load();
  return clock ? clock() : Now();
}

// ======================================================================== packets

VT_IMPLEMENT_CLASS_CREATE(TP2PPacketObject, TLoadSaveAble)
VT_IMPLEMENT_CLASS_CREATE(TPOIdentification, TP2PPacketObject)
VT_IMPLEMENT_CLASS_CREATE(TPOAdjustMaxPingAge, TP2PPacketObject)
VT_IMPLEMENT_CLASS_CREATE(TPOPing, TP2PPacketObject)
VT_IMPLEMENT_CLASS_CREATE(TPOPong, TP2PPacketObject)
VT_IMPLEMENT_CLASS_CREATE(TPOBeep, TP2PPacketObject)
VT_IMPLEMENT_CLASS_CREATE(TPOInformationDlg, TP2PPacketObject)
VT_IMPLEMENT_CLASS_CREATE(TPOBroadcastInformationDlg, TPOInformationDlg)
VT_IMPLEMENT_CLASS_CREATE(TPOInfoRequest, TP2PPacketObject)
VT_IMPLEMENT_CLASS_CREATE(TPOInfoReply, TPOInfoRequest)

TP2PPacketObject::TP2PPacketObject() = default;

void TP2PPacketObject::WriteToFiler(TVirtualWriter* writer) {
  writer->WriteVersion(0);
  writer->WriteBoolean(u"Synchronize", FSynchronizeExecution);
}

void TP2PPacketObject::ReadFromFiler(TVirtualReader* reader) {
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(version);
  FSenderSynchronizeExecution = reader->ReadBoolean(u"Synchronize");
}

void TP2PPacketObject::Execute() { delete this; }

bool TP2PPacketObject::SendBack(TP2PPacketObject* aPacket, bool freePacket) {
  if (!FConnection) {
    if (freePacket) delete aPacket;
    return false;
  }
  return FConnection->Send(aPacket, freePacket);
}

// ---- identification

TPOIdentification::TPOIdentification() {
  FSynchronizeExecution = false;
  FVersionCapabilities = ",ADV,SLZ,";
}

void TPOIdentification::WriteToFiler(TVirtualWriter* writer) {
  TP2PPacketObject::WriteToFiler(writer);
  writer->WriteVersion(3);
  writer->WriteDataString(u"MachineName", FMachineName);
  writer->WriteInteger(u"Port", FPort);
  writer->WriteDataString(u"Capabilities", FVersionCapabilities);
  writer->WriteDataString(u"PubKey", FEncryptionMode == emXorShift ? RawByteString() : GetLocalPubKeyData());
  writer->WriteDataString(u"Nonce", FConnectionNonce);
}

void TPOIdentification::ReadFromFiler(TVirtualReader* reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 3) RaiseFilerException(version);
  FMachineName = reader->ReadDataString(u"MachineName");
  if (!ValidMachineName(FMachineName))
    throw Exception(u"TPOIdentification: invalid machine name \"" + PeerText(UTF8Decode(FMachineName)) + u"\"");
  const int64_t port = reader->ReadInteger(u"Port");
  if (port < 0 || port > 65535) throw Exception(u"TPOIdentification: invalid port " + IntToStr(port));
  FPort = static_cast<int>(port);
  FVersionCapabilities = reader->ReadDataString(u"Capabilities");
  FReceivedPubKey = reader->ReadDataString(u"PubKey");
  TP2PConnectionThread* c = FConnection;
  if (c && c->FRemotePubKey.empty() && !FReceivedPubKey.empty()) {
    if (FReceivedPubKey.size() == kECCPublicKeySize) {
      c->FRemotePubKey = FReceivedPubKey;
      c->FRemotePubKeyHash = ECCPubKeyHash(FReceivedPubKey);
    } else {
      String hash;
      RawByteString ephemeral;
      if (VerifyStaticAndEphemeral(FReceivedPubKey, hash, ephemeral)) {
        c->FRemotePubKey = ephemeral;
        c->FRemotePubKeyHash = hash;
        c->FRemoteKeyVerified = true;
      } else {
        c->CloseASAP();
      }
    }
  }
  FConnectionNonce = reader->ReadDataString(u"Nonce");
}

void TPOIdentification::Execute() {
  std::unique_ptr<TPOIdentification> self(this);
  TP2PConnectionThread* c = FConnection;
  if (!c) return;
  if (c->ThreadID() != 0 && c->ThreadID() == CurrentThreadId()) SetCurrentThreadName(u"P2P-" + UTF8Decode(FMachineName));
  c->SetConnectedToMachineNameUTF8(FMachineName);
  c->FRemoteVersionCapabilities = UTF8Decode(FVersionCapabilities);
  String address = c->RemoteIP();
  if (FPort != 0) {
    c->FRemotePort = FPort;
    address += u":" + IntToStr(FPort);
  }
  if (!c->HasStatus(csServerSide) && c->FConnectionNonce.empty()) c->FConnectionNonce = FConnectionNonce;
  if (c->FRemotePubKey.empty()) {
    if (c->EncryptionMode() == emECC_AES) {
      c->CloseASAP();
      SecureZero(c->FSharedSecret);
      c->FSharedSecret.clear();
    }
  } else if (c->EncryptionMode() == emXorShift) {
    c->CloseASAP();
  } else if (!c->HasStatus(csCloseASAP)) {
    c->FSharedSecret = ECDHSharedSecret(c->FRemotePubKey);
  }
  if (c->HasStatus(csCloseASAP)) return;
  SetupCipher(*c);
  if (TPeerToPeer* node = c->PeerToPeer()) {
    // A peer names itself: only one whose signed key set verified is recorded (a bare key or none
    // proves nothing), and only once its first enciphered frame shows it holds the keys; it may
    // not take over this node's own entries (or an empty name).
    const String name = c->ConnectedToMachineName();
    if (c->RemoteKeyVerified() && !node->IsBuiltInName(LowerCase(name)) && node->ResolveMachine(name, false) != address) {
      c->FPendingKnownName = name;
      c->FPendingKnownAddress = address;
    }
  }
  c->AddStatus(csIdentificationReceived);
}

// ---- small packets

TPOAdjustMaxPingAge::TPOAdjustMaxPingAge() { FSynchronizeExecution = false; }

void TPOAdjustMaxPingAge::WriteToFiler(TVirtualWriter* writer) {
  TP2PPacketObject::WriteToFiler(writer);
  writer->WriteVersion(0);
  writer->WriteFloat(u"TimeInSec", FTimeInSec);
}

void TPOAdjustMaxPingAge::ReadFromFiler(TVirtualReader* reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(version);
  FTimeInSec = static_cast<float>(reader->ReadFloat(u"TimeInSec"));
}

void TPOAdjustMaxPingAge::Execute() {
  std::unique_ptr<TPOAdjustMaxPingAge> self(this);
  if (FConnection) FConnection->FMaxPingAge = FTimeInSec;
}

TPOPing::TPOPing() { FSynchronizeExecution = false; }

void TPOPing::Execute() {
  std::unique_ptr<TPOPing> self(this);
  SendBack(new TPOPong, true);
}

TPOPong::TPOPong() { FSynchronizeExecution = false; }

void TPOPong::Execute() {
  std::unique_ptr<TPOPong> self(this);
  if (FConnection)
    FConnection->FLastPingLatency = static_cast<int64_t>(GetTickCount64()) - FConnection->FLastPingTimeStamp.load();
}

TPOBeep::TPOBeep() { FSynchronizeExecution = false; }

void TPOBeep::Execute() {
  std::unique_ptr<TPOBeep> self(this);
  if (const auto beep = Hooks().Beep) beep();
}

// ---- information messages

TPOInformationDlg::TPOInformationDlg() { FSynchronizeExecution = true; }

void TPOInformationDlg::WriteToFiler(TVirtualWriter* writer) {
  TP2PPacketObject::WriteToFiler(writer);
  writer->WriteVersion(0);
  writer->WriteDataString(u"Text", StringToAnsi(FText));
}

void TPOInformationDlg::ReadFromFiler(TVirtualReader* reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(version);
  FText = AnsiToString(reader->ReadDataString(u"Text"));
}

void TPOInformationDlg::Execute() {
  std::unique_ptr<TPOInformationDlg> self(this);
  const TP2PUserHooks hooks = Hooks();
  const bool silent = hooks.GetSilentDialogs && hooks.GetSilentDialogs();
  if (!silent && hooks.ShowInformation && FConnection)
    hooks.ShowInformation(u"!Message from " + FConnection->ConnectedToMachineName() + u" (" +
                          DateTimeToDisplayStr(Now()) + u")\r\n\r\n" + FText);
  if (FConnection) FConnection->Terminate();
}

void TPOBroadcastInformationDlg::WriteToFiler(TVirtualWriter* writer) {
  TPOInformationDlg::WriteToFiler(writer);
  writer->WriteVersion(0);
}

void TPOBroadcastInformationDlg::ReadFromFiler(TVirtualReader* reader) {
  TPOInformationDlg::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(version);
}

void TPOBroadcastInformationDlg::Execute() {
  std::unique_ptr<TPOBroadcastInformationDlg> self(this);
  TPeerToPeer* node = FConnection ? FConnection->PeerToPeer() : nullptr;
  if (!node) return;
  std::unique_ptr<TStringList> names(node->ConnectedMachineNames());
  std::vector<TP2PConnectionThread*> made;
  for (int i = 0; i < names->Count(); ++i) {
    TP2PConnectionThread* c = node->ConnectToMachine(names->Get(i), false, RawByteString(), emECC_AES);
    if (!c) continue;
    auto* message = new TPOInformationDlg;
    message->SetText(FText);
    c->Send(message, true);
    c->Start();
    made.push_back(c);
  }
  if (made.empty()) return;
  PumpingSleep(2500);
  // Only connections still listed are alive: the others have freed themselves meanwhile.
  TLockedList list(*node->Connections());
  for (TP2PConnectionThread* c : made)
    if (list->IndexOf(c) >= 0) c->Terminate();
}

// ---- information request and reply

TPOInfoRequest::TPOInfoRequest() { FSynchronizeExecution = false; }

void TPOInfoRequest::WriteToFiler(TVirtualWriter* writer) {
  TP2PPacketObject::WriteToFiler(writer);
  writer->WriteVersion(0);
  writer->WriteDataString(u"Info", UTF8Encode(FInfo));
}

void TPOInfoRequest::ReadFromFiler(TVirtualReader* reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(version);
  FInfo = UTF8Decode(reader->ReadDataString(u"Info"));
}

void TPOInfoRequest::Execute() {
  std::unique_ptr<TPOInfoRequest> self(this);
  TPeerToPeer* node = FConnection ? FConnection->PeerToPeer() : nullptr;
  if (!node) return;
  auto* reply = new TPOInfoReply;
  reply->SetInfo(FInfo);
  node->GetInfo(FInfo, reply->Data());
  SendBack(reply, true);
}

TPOInfoReply::TPOInfoReply() : FData(std::make_unique<TXStringList>()) {}

void TPOInfoReply::WriteToFiler(TVirtualWriter* writer) {
  TPOInfoRequest::WriteToFiler(writer);
  writer->WriteVersion(0);
  TRawByteStringList lines;
  for (int i = 0; i < FData->Count(); ++i) lines.Add(UTF8Encode(FData->Get(i)));
  WriteRawByteStringList(writer, &lines, true);
}

void TPOInfoReply::ReadFromFiler(TVirtualReader* reader) {
  TPOInfoRequest::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(version);
  TRawByteStringList lines;
  ReadRawByteStringList(reader, &lines);
  FData->Clear();
  for (int i = 0; i < lines.Count(); ++i) FData->Add(UTF8Decode(lines.Get(i)));
}

void TPOInfoReply::Execute() {
  std::unique_ptr<TPOInfoReply> self(this);
  TPeerToPeer* node = FConnection ? FConnection->PeerToPeer() : nullptr;
  if (!node) return;
  if (FInfo == u"KnownMachines") {
    // Only an answer to a request this side sent on this connection, from a peer whose key set
    // verified, is merged, never over the node's own entries, and only under names a peer may
    // announce itself.
    if (!node->TakeKnownMachinesRequest(FConnection)) {
      LogLine(u"TPOInfoReply: unrequested KnownMachines reply from " + FConnection->RemoteIPPort() + u" dropped");
      return;
    }
    if (!FConnection->RemoteKeyVerified()) {
      LogLine(u"TPOInfoReply: KnownMachines reply from " + FConnection->RemoteIPPort() + u", whose key was not verified, dropped");
      return;
    }
    TStringList accepted;
    for (int i = 0; i < FData->Count(); ++i) {
      const String line = FData->Get(i);
      const size_t eq = line.find(u'=');
      if (eq == String::npos || eq == 0 || node->IsBuiltInName(LowerCase(line.substr(0, eq))) ||
          !ValidMachineName(UTF8Encode(line.substr(0, eq))))
        continue;
      accepted.Add(line);
    }
    node->MergeKnownMachines(&accepted);
  } else if (FInfo == u"LocalTime") {
    node->SetRemoteLocalTime(FConnection->RemoteIP(), FData->Text());
  } else {
    AssertFailed(PeerText(FInfo), UnitNameOf(__FILE__), __LINE__);
  }
}

// ======================================================================== connections

VT_IMPLEMENT_CLASS(TP2PConnectionThread, TThread)

TP2PConnectionThread::TP2PConnectionThread() {
  SetFreeOnTerminate(true);
  SetPriority(tpTimeCritical);
  FCreationTimeStamp = Now();
  FConnectionID = IntToBase32Raw(static_cast<int64_t>(++gConnectionCounter));
}

TP2PConnectionThread::~TP2PConnectionThread() {
  // Nothing here may raise, memory refused included: a line that cannot be made is lost, the
  // clean-up goes on.
  const auto logCleanupError = [this](const std::exception& e) {
    try {
      LogException(e, u"cleaning up TP2PConnectionThread " + FDebuggerName);
    } catch (...) {
    }
  };
  if (TPeerToPeer* node = PeerToPeer()) {
    try {
      node->ConnectionClosed(this);
      if (node->OnConnectionsChanged.IsSet()) RunOnMainThread([node] { node->DoConnectionsChanged(); });
    } catch (const std::exception& e) {
      logCleanupError(e);
    }
  }
  // Taken, not copied: a copy may be refused, and then no one told would free what it holds on
  // this connection (the proxy service's connection and its database).
  std::vector<TP2PNotifyEntry> notify;
  {
    std::lock_guard guard(FNotificationCS);
    notify.swap(FComponentsToNotify);
  }
  for (auto it = notify.rbegin(); it != notify.rend(); ++it) {
    try {
      if (it->Event) it->Event(this);
    } catch (const std::exception& e) {
      logCleanupError(e);
    }
  }
  // Last: the node waits for this before it goes.
  if (TPeerToPeer* node = PeerToPeer(); node && FTeardownCounted) node->ConnectionDetached();
  CloseSocket();
  SecureZero(FSharedSecret);
  SecureZero(FRawKey);
}

void TP2PConnectionThread::Free() {
  if (Started()) throw Exception(u"Never Free TP2PConnectionThread directly, use Terminate!");
  delete this;
}

void TP2PConnectionThread::CloseSocket() {
  const int fd = FSocket.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    sys::close(fd);
  }
}

void TP2PConnectionThread::AdoptSocket(int fd) {
  SetDescriptorNonBlocking(fd, true);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  FSocket = fd;
}

bool TP2PConnectionThread::Connect(TPeerToPeer* p2p, const String& remoteAddr, const RawByteString& aConnectionKey) {
  VT_ASSERT(p2p != nullptr);
  FInitiatedLocally = true;
  String host = remoteAddr;
  int port;
  const size_t colon = remoteAddr.find(u':');
  if (colon != String::npos) {
    host = remoteAddr.substr(0, colon);
    port = StrToIntDef(remoteAddr.substr(colon + 1), 0);
  } else {
    port = p2p->ServerPort() > 0 ? p2p->ServerPort() : 80;
  }
  StartupWinSock();
  const int fd = sys::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) AssertFailed(u"Failed to create a socket, Error #" + IntToStr(LastSocketError()), UnitNameOf(__FILE__), __LINE__);
  if (p2p->ServerPort() > 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    const String bindIP = p2p->ServerBindIP();
    local.sin_addr.s_addr = bindIP.empty() ? htonl(INADDR_ANY) : inet_addr(ToUTF8(bindIP).c_str());
    if (sys::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      const int err = LastSocketError();
      sys::close(fd);
      AssertFailed(u"Failed to bind a socket, Error #" + IntToStr(err), UnitNameOf(__FILE__), __LINE__);
    }
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  FRemoteAddr = host;
  FRemotePort = port;
  if (::inet_pton(AF_INET, ToUTF8(host).c_str(), &peer.sin_addr) != 1) {
    sys::close(fd);
    return false;
  }
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  if (rc != 0 && errno != EINPROGRESS) {
    sys::close(fd);
    return false;
  }
  FConnectPending = rc != 0;
  AdoptSocket(fd);
  FRawKey = aConnectionKey;
  auto* ident = new TPOIdentification;
  ident->FMachineName = p2p->MachineNameA();
  ident->FPort = p2p->ServerPort();
  ident->FEncryptionMode = FEncryptionMode;
  Send(ident, true);
  return true;
}

bool TP2PConnectionThread::Send(TP2PPacketObject* aPacket, bool freePacket) {
  std::unique_ptr<TP2PPacketObject> owned(freePacket ? aPacket : nullptr);
  TPeerToPeer* node = PeerToPeer();
  if (!node || Terminated() || FSocket.load() < 0) return false;
  VT_ASSERT(aPacket != nullptr);
  aPacket->SetConnection(this);
  RawByteString serialized = PacketStream(aPacket);
  const uint8_t format = CompressionFormat(aPacket->Compression());
  const bool delayed = aPacket->DelayedSend();
  if (aPacket->ClassType() == TPOInfoRequest::StaticClass() &&
      static_cast<TPOInfoRequest*>(aPacket)->Info() == u"KnownMachines")
    node->NoteKnownMachinesRequest(this);
  // A packet that carries a large value (a row batch with a big blob) is held once at a time: the
  // packet goes before its compressed copy is made, the serialized bytes before it is queued.
  owned.reset();
  RawByteString compressed = CompressString(std::move(serialized), 0, format);
  RawByteString().swap(serialized);
  FLastOutputTimeStamp = Now();
  std::lock_guard guard(FSendCS);
  // Refused once the loop has ended (the queue is closed then).
  if (!FPacketsToSend.Post(std::move(compressed))) return false;
  ++FPostedPackets;
  if (!delayed) SignalEvent();
  return true;
}

RawByteString TP2PConnectionThread::PacketStream(TP2PPacketObject* packet) {
  TStringStream stream;
  // A packet with a large value is written into room sized once, with space for what its frame
  // adds around it (the compression tag, the IV, the padding, the tag, the length), which is then
  // added in place.
  if (const size_t large = packet->LargeValueSize(); large > 0) ReserveLarge(stream.DataStringRef(), large + 256);
  {
    TBinaryWriter writer(&stream, 4096);
    writer.WriteDataString(u"ClassName", packet->ClassNameUTF8());
    packet->WriteToFiler(&writer);
  }
  return std::move(stream.DataStringRef());
}

RawByteString TP2PConnectionThread::ProofPing() {
  FLastPingTimeStamp = static_cast<int64_t>(GetTickCount64());
  FLastPingLatency = -1;
  TPOPing ping;
  ping.SetConnection(this);
  return CompressString(PacketStream(&ping), 0, CompressionFormat(ping.Compression()));
}

void TP2PConnectionThread::SignalEvent() { FSysEvent.SetEvent(); }

void TP2PConnectionThread::CloseASAP() { AddStatus(csCloseASAP); }

String TP2PConnectionThread::RemoteIP() const { return FRemoteAddr; }

String TP2PConnectionThread::RemoteIPPort() const { return FRemoteAddr + u":" + IntToStr(FRemotePort.load()); }

String TP2PConnectionThread::ConnectedToMachineName() const {
  std::lock_guard guard(FNameLock);
  return UTF8Decode(FConnectedToMachineNameUTF8);
}

void TP2PConnectionThread::SetConnectedToMachineNameUTF8(const RawByteString& name) {
  std::lock_guard guard(FNameLock);
  FConnectedToMachineNameUTF8 = name;
}

String TP2PConnectionThread::RemotePubKeyHash() const { return FRemotePubKeyHash; }

String TP2PConnectionThread::DebuggerName() const { return FDebuggerName; }

void TP2PConnectionThread::Ping() {
  FLastPingTimeStamp = static_cast<int64_t>(GetTickCount64());
  FLastPingLatency = -1;
  Send(new TPOPing, true);
}

double TP2PConnectionThread::LastPingAge() const {
  return static_cast<double>(static_cast<int64_t>(GetTickCount64()) - FLastPingTimeStamp.load()) * 0.001;
}

void TP2PConnectionThread::SetMaxPingAge(float x) {
  FLocalMaxPingAge = x;
  if (x == FMaxPingAge.load() && !std::isnan(x)) return;
  FMaxPingAge = x;
  auto* adjust = new TPOAdjustMaxPingAge;
  adjust->FTimeInSec = x;
  Send(adjust, true);
}

void TP2PConnectionThread::DestroyNotification(const TP2PNotifyEntry& event) {
  std::lock_guard guard(FNotificationCS);
  FComponentsToNotify.push_back(event);
}

void TP2PConnectionThread::RemoveDestroyNotification(void* object, int tag) {
  std::lock_guard guard(FNotificationCS);
  for (auto it = FComponentsToNotify.begin(); it != FComponentsToNotify.end(); ++it)
    if (it->Object == object && it->Tag == tag) {
      FComponentsToNotify.erase(it);
      return;
    }
}

void TP2PConnectionThread::RegisterIdleEvent(const TP2PIdleEventEntry& anEvent) {
  std::lock_guard guard(FEventsCS);
  if (FIdleEventsCount == static_cast<int>(FIdleEvents.size())) FIdleEvents.resize(FIdleEvents.size() + 4);
  FIdleEvents[static_cast<size_t>(FIdleEventsCount++)] = anEvent;
  ++FIdleEventsChanges;
}

void TP2PConnectionThread::UnRegisterIdleEvent(void* object, int tag) {
  std::lock_guard guard(FEventsCS);
  for (int i = 0; i < FIdleEventsCount; ++i)
    if (FIdleEvents[static_cast<size_t>(i)].Object == object && FIdleEvents[static_cast<size_t>(i)].Tag == tag) {
      for (int j = i; j + 1 < FIdleEventsCount; ++j) FIdleEvents[static_cast<size_t>(j)] = FIdleEvents[static_cast<size_t>(j + 1)];
      FIdleEvents[static_cast<size_t>(--FIdleEventsCount)] = {};
      break;
    }
  ++FIdleEventsChanges;
}

bool TP2PConnectionThread::ExecuteIdleEvents() {
  std::lock_guard guard(FEventsCS);
  const int64_t changes = FIdleEventsChanges.load();
  for (int i = FIdleEventsCount - 1; i >= 0; --i) {
    if (i >= FIdleEventsCount) continue;
    const TP2PThreadIdleEvent event = FIdleEvents[static_cast<size_t>(i)].Event;
    const bool done = event && event(this);
    if (FIdleEventsChanges.load() != changes) return done;
    if (done) return true;
  }
  return false;
}

// ---- input

bool TP2PConnectionThread::ProcessInput(const RawByteString& bytes) {
  if (!bytes.empty()) {
    AppendInput(bytes.data(), bytes.size());
    NoteReceived(GetTickCount64());
  }
  FMoreInput = true;
  return HandleInputFrame();
}

void TP2PConnectionThread::AppendInput(const char* data, size_t size) {
  // What was parsed goes once it is half the buffer, so frames are taken without moving the rest
  // each time.
  if (FInputPos > 0 && FInputPos >= FInputBuffer.size() / 2) {
    FInputBuffer.erase(0, FInputPos);
    FInputPos = 0;
  }
  FInputBuffer.append(data, size);
}

void TP2PConnectionThread::TakeInput(size_t size) {
  FInputPos += size;
  if (FInputPos == FInputBuffer.size()) {
    FInputBuffer.clear();
    FInputPos = 0;
  }
  // A buffer that grew for a large frame is halved when less than half of it is in use.
  if (FInputBuffer.capacity() > kReceiveChunk && UnreadInput() < FInputBuffer.capacity() / 2) {
    FInputBuffer.erase(0, FInputPos);
    FInputPos = 0;
    FInputBuffer.shrink_to_fit();
  }
}

// Step 2: at most one frame. Clears FMoreInput when more bytes are needed; raises what ends the
// connection.
bool TP2PConnectionThread::HandleInputFrame() {
  if (UnreadInput() == 0) {
    FMoreInput = false;
    return false;
  }
  const std::string_view unread = std::string_view(FInputBuffer).substr(FInputPos);
  const size_t m = kP2PMarker.size();
  if (unread.size() >= m && unread.substr(0, m) == kP2PMarker) {
    TakeInput(m);
    return HandleInputFrame();
  }
  if (unread.size() < m && std::string_view(kP2PMarker).substr(0, unread.size()) == unread) {
    FMoreInput = false;
    return false;
  }
  if (unread.size() < 4) {
    FMoreInput = false;
    return false;
  }
  uint32_t raw = 0;
  for (int i = 0; i < 4; ++i) raw |= static_cast<uint32_t>(static_cast<uint8_t>(unread[static_cast<size_t>(i)])) << (8 * i);
  const auto length = static_cast<int32_t>(raw);
  if (length < 0) throw Exception(u"Invalid packet length.");
  if (length > kP2PMaxFrameLength || length > InputFrameLimit()) throw Exception(u"Input packet is too long.");
  const size_t whole = static_cast<size_t>(length) + 4;
  if (unread.size() < whole) {
    // A large frame comes into room made for it once (what was read before it dropped first),
    // not into a buffer that grows and copies itself as the chunks arrive.
    if (whole > kReceiveChunk && FInputBuffer.capacity() < FInputPos + whole) {
      FInputBuffer.erase(0, FInputPos);
      FInputPos = 0;
      ReserveLarge(FInputBuffer, whole);
    }
    FMoreInput = false;
    return false;
  }
  RawByteString frame;
  if (whole > kReceiveChunk && unread.size() - whole <= kReceiveChunk) {
    // A large frame is taken with the buffer it arrived in; the few bytes after it stay.
    RawByteString rest(unread.substr(whole));
    const size_t start = FInputPos + 4;
    frame = std::move(FInputBuffer);
    frame.resize(start + static_cast<size_t>(length));
    frame.erase(0, start);
    FInputBuffer = std::move(rest);
    FInputPos = 0;
  } else {
    frame.assign(unread.substr(4, static_cast<size_t>(length)));
    TakeInput(whole);
  }
  if (!CheckFrame(*this, frame)) throw Exception(u"Integrity check failed.");
  if (FCypherAES) {
    // An enciphered frame passed its tag: the peer holds the connection key.
    FKeyProved = true;
    if (!FPendingKnownName.empty()) {
      if (TPeerToPeer* node = PeerToPeer()) node->SetKnownMachine(FPendingKnownAddress, FPendingKnownName);
      FPendingKnownName.clear();
    }
  }
  ReceivePacket(std::move(frame));
  FMoreInput = true;
  return true;
}

int32_t TP2PConnectionThread::InputFrameLimit() const {
  // Nothing is buffered on a peer's word beyond what it may send: 64 KiB until it has identified
  // itself and, when its frames are enciphered, until the first of them has passed its check (a
  // peer with another connection key fails only there, once the whole frame is in);
  // MaxFrameSize after that.
  const bool proved = HasStatus(csIdentificationReceived) && (!FCypherAES || FKeyProved);
  return proved ? FMaxFrameLength : std::min(FMaxFrameLength, kP2PMaxFrameBeforeIdentification);
}

void TP2PConnectionThread::ReceivePacket(RawByteString frame) {
  if (Terminated() || !PeerToPeer()) return;
  const bool identified = HasStatus(csIdentificationReceived);
  // A frame decodes to no more than a frame may hold: a small compressed frame never inflates
  // into memory beyond the limit its sender is held to.
  TStringStream stream(DeCompressString(std::move(frame), 0, InputFrameLimit()));
  TBinaryReader reader(&stream, 4096);
  const RawByteString name = reader.ReadDataString(u"ClassName");
  const String className = PeerText(UTF8Decode(name));
  const TClass cls = FindClassCachedUTF8(name, false);
  if (!cls) {
    LogLine(Format(u"Unknown packet class \"%s\"", {className}));
    if (!identified) throw Exception(Format(u"Packet \"%s\" before the identification", {className}));
    return;
  }
  if (!cls->InheritsFrom(TP2PPacketObject::StaticClass()) || !cls->Create)
    throw Exception(Format(u"Invalid packet class \"%s\"", {className}));
  if (cls == TPOIdentification::StaticClass()) {
    if (identified) {
      Terminate();
      throw Exception(u"Multiple identification packets");
    }
  } else if (!identified) {
    throw Exception(Format(u"Packet \"%s\" before the identification", {className}));
  }
  std::unique_ptr<TP2PPacketObject> packet(dynamic_cast<TP2PPacketObject*>(cls->Create()));
  if (!packet) throw Exception(Format(u"Invalid packet class \"%s\"", {className}));
  packet->SetConnection(this);
  packet->ReadFromFiler(&reader);
  TP2PPacketObject* p = packet.release();
  if (p->SynchronizeExecution()) {
    FSynchronizedPacketObject = p;
    try {
      RunOnMainThread([p] { p->Execute(); });
    } catch (...) {
      FSynchronizedPacketObject = nullptr;
      throw;
    }
    FSynchronizedPacketObject = nullptr;
  } else {
    p->Execute();
  }
}

// ---- output

// Takes the next batch out of the queue into FOutput (nothing when nothing may go yet).
void TP2PConnectionThread::BuildOutput() {
  FOutput.clear();
  FOutputPos = 0;
  FBatchPackets = 0;
  RawByteString packet;
  if (!HasStatus(csIdentificationSent)) {
    // The identification always travels scrambled: the peer has no cipher for it yet.
    if (FPacketsToSend.Wait(packet, 0) != twItem) return;
    FOutput = kP2PMarker;
    AppendFrame(FOutput, ScrambleFrame(packet));
    FBatchPackets = 1;
    AddStatus(csIdentificationSent);
    return;
  }
  // In ECC_AES mode nothing follows until the peer's identification gave this side its cipher.
  if (!HasStatus(csIdentificationReceived) && FEncryptionMode != emXorShift) return;
  // Each packet is protected once, as it joins the batch; the batch ends after the frame that
  // takes it past 131,071 bytes.
  size_t total = 0;
  while (total <= kBatchLimit && FPacketsToSend.Wait(packet, 0) == twItem) {
    if (FCypherAES && FSendCounter == 0 && AESFrameLength(packet.size()) > kP2PMaxFrameBeforeIdentification) {
      // The peer holds this side to 64 KiB until a first enciphered frame has proved the key: a
      // ping goes before a larger one.
      RawByteString proof = ProofPing();
      ProtectFrame(*this, proof);
      total += proof.size() + 4;
      AppendFrame(FOutput, std::move(proof));
    }
    ProtectFrame(*this, packet);
    total += packet.size() + 4;
    AppendFrame(FOutput, std::move(packet));
    ++FBatchPackets;
  }
}

// The whole batch went: the buffer is reused, or shrunk back once a large batch is behind it.
void TP2PConnectionThread::OutputSent() {
  FSentPackets += FBatchPackets;
  FBatchPackets = 0;
  FOutput.clear();
  FOutputPos = 0;
  if (FOutput.capacity() > kSendChunk && FPacketsToSend.Empty()) {
    RawByteString().swap(FOutput);
    FOutput.reserve(kSendChunk);
  }
}

RawByteString TP2PConnectionThread::TakeOutputBatch() {
  BuildOutput();
  RawByteString out;
  out.swap(FOutput);
  FOutputPos = 0;
  FTotalBytesSent += static_cast<int64_t>(out.size());
  FSentPackets += FBatchPackets;  // handed to the caller as if sent
  FBatchPackets = 0;
  return out;
}

// ---- the loop

// Step 1: the idle callbacks, after a pass that left at most one packet queued. A change of the
// registrations restarts the idle back-off.
void TP2PConnectionThread::RunIdleCallbacks(TLoopState& loop) {
  if (!loop.FewQueued) return;
  ExecuteIdleEvents();
  const int64_t changes = FIdleEventsChanges.load();
  if (changes != loop.SeenIdleChanges) {
    loop.SeenIdleChanges = changes;
    loop.Idle = 0;
  }
}

// Steps 3 and 4: builds the next batch when nothing is pending, ends a connection marked to close
// once its output has gone, and sends at most 524,288 bytes. False when the loop ends.
bool TP2PConnectionThread::SendStep(TLoopState& loop) {
  if (!OutputPending()) BuildOutput();
  if (!OutputPending()) {
    if (!HasStatus(csCloseASAP)) return true;
    Terminate();
    return false;
  }
  int error = 0;
  const size_t chunk = std::min(kSendChunk, FOutput.size() - FOutputPos);
  const int n = SocketSend(FOutput.data() + FOutputPos, static_cast<int>(chunk), error);
  if (n > 0) {
    FTotalBytesSent += n;
    FOutputPos += static_cast<size_t>(n);
    FLastSendProgressTick = GetTickCount64();
    loop.Idle = 0;
    if (!OutputPending()) OutputSent();
  } else if (error == WSAENOTCONN) {
    return !NotConnectedWait(loop);
  }
  return true;
}

// Step 7: receives at most 131,072 bytes; with nothing to read, backs off and keeps the connection
// alive. False when the loop ends.
bool TP2PConnectionThread::ReceiveStep(TLoopState& loop, char* buffer) {
  int error = 0;
  const int n = SocketRecv(buffer, static_cast<int>(kReceiveChunk), error);
  if (n > 0) {
    AppendInput(buffer, static_cast<size_t>(n));
    FTotalBytesReceived += n;
    FMoreInput = true;
    NoteReceived(GetTickCount64());
    return true;
  }
  switch (error) {
    case WSAEWOULDBLOCK:
      IdleBackOff(loop);
      return KeepAlive(GetTickCount64());
    case WSAENOTCONN:
      return !NotConnectedWait(loop);
    case 0:  // the peer closed the connection
    case WSAECONNABORTED:
    case WSAECONNRESET:
      return false;
    default:
      LogLine(Format(u"TP2PConnectionThread (%s) recv err code =%d ($%s) in %s",
                     {ConnectedToMachineName(), error, IntToHex(static_cast<uint32_t>(error), 8), FDebuggerName}));
      return false;
  }
}

void TP2PConnectionThread::IdleBackOff(TLoopState& loop) {
  if (++loop.Idle <= 2) {
    std::this_thread::yield();
    return;
  }
  int callbacks;
  {
    std::lock_guard guard(FEventsCS);
    callbacks = FIdleEventsCount;
  }
  WaitEvent(callbacks > 0 ? kIdleWaitWithCallbacks : kIdleWait);
}

// The connect is still under way: waits for it (the wait ends as it completes) for up to 5 s
// after the loop started, then ends the connection. True when it ended it.
bool TP2PConnectionThread::NotConnectedWait(const TLoopState& loop) {
  if (GetTickCount64() - loop.Start >= kConnectLimit) {
    Terminate();
    return true;
  }
  WaitEvent(kNotConnectedWait);
  return false;
}

void TP2PConnectionThread::NoteReceived(uint64_t now) {
  FLastReceiveTick = now;
  FSilencePingSent = false;
  FBytesSentAtReceive = FTotalBytesSent.load();
}

uint64_t TP2PConnectionThread::IntakeAllowanceMs() const {
  // Bytes that went out, not bytes queued: a peer that stops reading earns nothing by it.
  const int64_t bytes = std::max<int64_t>(FTotalBytesSent.load() - FBytesSentAtReceive, 0);
  return static_cast<uint64_t>(bytes / (kP2PPeerIntakeBytesPerSecond / 1000));
}

uint64_t TP2PConnectionThread::SilenceLimitMs() const {
  const double local = static_cast<double>(FLocalMaxPingAge.load());
  const double seconds = std::max(static_cast<double>(FSilenceTimeout), std::isfinite(local) ? 2 * local : 0.0);
  return static_cast<uint64_t>(std::min(seconds, 1e9) * 1000.0);  // at most some 31 years
}

bool TP2PConnectionThread::KeepAlive(uint64_t now) {
  if (!HasStatus(csIdentificationReceived)) {
    if (Now() - FCreationTimeStamp > 3 * kOneSecond) CloseASAP();
    return true;
  }
  // A peer that stays silent costs a thread and a socket: halfway through the silence limit it is
  // pinged (a live peer answers at once), and it is closed when the other half passes without an
  // answer once that ping has gone out, or without the peer reading anything while the ping
  // waits behind earlier output. A peer's own ping interval does not lengthen the limit, only
  // this side's does. A peer that was sent much since it last spoke answers only once it has
  // taken that in (a row batch with a large blob is one frame, deciphered, inflated and executed
  // before the ping behind it is read): the second half grows by the time that takes at the
  // slowest rate a live peer is expected to manage, for the bytes that went out to it since.
  const uint64_t limit = SilenceLimitMs(), half = limit - limit / 2;
  const uint64_t answerWindow = half + IntakeAllowanceMs();
  if (FSilencePingSent) {
    if (!FSilencePingLeft && FSentPackets >= FSilencePingSeq) {
      FSilencePingLeft = true;
      FSilencePingTick = now;
    }
    const bool unanswered = FSilencePingLeft && now - FSilencePingTick >= answerWindow;
    const bool unread = !FSilencePingLeft && now - std::max(FSilencePingTick, FLastSendProgressTick) >= answerWindow;
    if (unanswered || unread) {
      FEndReason = Format(u"the peer %s was silent for %d s",
                          {RemoteIPPort(), static_cast<int64_t>((now - FLastReceiveTick) / 1000)});
      LogLine(Format(u"TP2PConnectionThread (%s) closed: %s", {ConnectedToMachineName(), FEndReason}));
      Terminate();
      return false;
    }
  }
  bool pinged = false;
  if (LastPingAge() > FMaxPingAge.load()) {
    Ping();
    pinged = true;
  }
  if (!FSilencePingSent && now - FLastReceiveTick >= limit / 2) {
    if (!pinged) Ping();
    FSilencePingSent = true;
    FSilencePingLeft = false;
    FSilencePingTick = now;
    FSilencePingSeq = FPostedPackets.load();
  }
  return true;
}

void TP2PConnectionThread::Execute() {
  FDebuggerName = u"P2PConn-" + ConnectedToMachineName() + u"(" + RemoteIPPort() + u")";
  SetCurrentThreadName(FDebuggerName);
  TPeerToPeer* node = PeerToPeer();
  if (node && node->OnConnectionsChanged.IsSet()) RunOnMainThread([node] { node->DoConnectionsChanged(); });
  TLoopState loop;
  loop.Start = GetTickCount64();
  loop.SeenIdleChanges = FIdleEventsChanges.load();
  NoteReceived(loop.Start);
  const auto buffer = std::make_unique<char[]>(kReceiveChunk);
  FMoreInput = true;
  try {
    while (!Terminated()) {
      RunIdleCallbacks(loop);
      if (FMoreInput) HandleInputFrame();
      if (!SendStep(loop)) break;
      loop.FewQueued = FPacketsToSend.Size() <= 1;  // step 5
      if (FMoreInput) continue;                      // step 6: another frame may be waiting
      if (!ReceiveStep(loop, buffer.get())) break;
    }
  } catch (const std::exception& e) {
    // Whatever a peer sent or a packet raised ends this connection, never the process.
    const auto* E = dynamic_cast<const Exception*>(&e);
    FEndReason = E ? E->Message : UTF8Decode(e.what());
    LogException(e, u"within TP2PConnectionThread " + FDebuggerName);
  } catch (...) {
    CallCrashLogHook(u"EXC", u"unknown exception", u"within TP2PConnectionThread " + FDebuggerName);
  }
  EndLoop();
}

// After the loop: packets not sent are dropped (and later sends refused), the socket closes and
// the connection leaves its node's list; its teardown follows as the thread frees it.
void TP2PConnectionThread::EndLoop() {
  {
    std::lock_guard guard(FSendCS);
    FPacketsToSend.CloseAndDrain();
  }
  CloseSocket();
  if (TPeerToPeer* node = PeerToPeer()) {
    try {
      FTeardownCounted = node->ConnectionEnding(this);
    } catch (const std::exception& e) {
      LogException(e, u"cleaning up TP2PConnectionThread " + FDebuggerName);
    }
  }
  Terminate();
}

// ---- socket

int TP2PConnectionThread::ConnectState() {
  if (!FConnectPending) return 0;
  pollfd p{FSocket.load(), POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return WSAENOTCONN;
  int soError = 0;
  socklen_t len = sizeof soError;
  ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &soError, &len);
  if (soError != 0) return SocketErrorFromErrno(soError);
  FConnectPending = false;
  return 0;
}

int TP2PConnectionThread::SocketRecv(char* buf, int size, int& error) {
  error = ConnectState();
  if (error != 0) return 0;
  const ssize_t n = ::recv(FSocket.load(), buf, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  error = LastSocketError();
  return 0;
}

int TP2PConnectionThread::SocketSend(const char* buf, int size, int& error) {
  error = ConnectState();
  if (error != 0) return 0;
  const ssize_t n = ::send(FSocket.load(), buf, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) {
    FWantWrite = false;
    return static_cast<int>(n);
  }
  error = LastSocketError();
  if (error == WSAEWOULDBLOCK) FWantWrite = true;
  return 0;
}

void TP2PConnectionThread::WaitEvent(int ms) {
  // Writability only matters while a send would block or the connect is under way; a level-
  // triggered POLLOUT otherwise makes every wait return at once.
  const short events = POLLIN | POLLPRI | POLLRDHUP | ((FWantWrite || FConnectPending) ? POLLOUT : 0);
  WaitSocketAndEvents(FSocket.load(), events, {FSysEvent.Handle()}, ms);
}

// ======================================================================== the node

VT_IMPLEMENT_CLASS(TPeerToPeer, THTTPServerProtocol)

TPeerToPeer::TPeerToPeer(TComponent* aOwner)
    : THTTPServerProtocol(aOwner),
      FKnownMachines(std::make_unique<TStringList>()),
      FMainServers(std::make_unique<TStringList>()),
      FRemoteLocalTimes(std::make_unique<TStringList>()),
      FConnections(std::make_unique<TXThreadList>()),
      FPurgeTimer(std::make_unique<TTimer97>(nullptr)) {
  FPurgeTimer->SetEnabled(false);
  FPurgeTimer->SetInterval(10000);
  FPurgeTimer->OnTimer = [this](TObject*) { PurgeTimerTick(); };
  SetMarker(kP2PMarker);
  PeerToPeerList()->Add(this);
}

TPeerToPeer::~TPeerToPeer() {
  FPurgeTimer->SetEnabled(false);
  PeerToPeerList()->Remove(this);
  DetachFromServer();
  FActive = false;
  CloseAllConnections();
  // Connections that left the list may still be in their teardown, which calls back here.
  while (FClosing.load() > 0) {
    if (IsMainThread()) ProcessMainThreadQueue();
    Sleep(5);
  }
}

bool TPeerToPeer::Loading() const { return (ComponentState() & (csLoading | csDesigning)) != 0; }

void TPeerToPeer::Loaded() {
  TComponent::Loaded();
  ResetKnownMachines();
  if (FActive) Activate();
}

void TPeerToPeer::SetActive(bool value) {
  if (value == FActive) return;
  FActive = value;
  if (Loading()) return;
  if (value) {
    Activate();
  } else {
    CloseAllConnections();
    FPurgeTimer->SetEnabled(false);
  }
}

void TPeerToPeer::Activate() {
  if (Loading()) return;
  FConnectionKey = Base64Decode(UTF8Encode(ReadSetting(u"P2P", u"ConnectionKey", u"")));
  FEncryptionMode = SameTextAscii(ReadSetting(u"P2P", u"Encryption", u"ECC_AES"), u"XorShift") ? emXorShift : emECC_AES;
  if (FEncryptionMode == emXorShift)
    LogLine(u"TPeerToPeer " + Name() + u": XorShift mode, frames are neither secret nor authenticated and any peer is accepted");
  else if (FConnectionKey.empty())
    LogLine(u"TPeerToPeer " + Name() + u": the connection key is empty, any peer is accepted");
  SetPeerLimits(static_cast<int32_t>(ReadP2PLimit(u"MaxFrameSize", kP2PMaxFrameLength, 1, kP2PMaxFrameLength)),
                static_cast<int>(ReadP2PLimit(u"SilenceTimeout", kP2PDefaultSilenceTimeout, 1, 24 * 3600)));
  ResetKnownMachines();
  FPurgeTimer->SetEnabled(true);
}

void TPeerToPeer::SetConnectionSettings(const RawByteString& key, TP2PEncryptionMode mode) {
  FConnectionKey = key;
  FEncryptionMode = mode;
}

void TPeerToPeer::SetPeerLimits(int32_t maxFrameLength, int silenceTimeout) {
  FMaxFrameLength = std::clamp(maxFrameLength, int32_t(1), kP2PMaxFrameLength);
  FSilenceTimeout = std::max(silenceTimeout, 1);
}

void TPeerToPeer::SetMachineName(const String& name) {
  FMachineName = name;
  FMachineNameA = UTF8Encode(name);
}

void TPeerToPeer::SetMainServers(TStrings* lines) {
  std::lock_guard guard(FKnownMachinesLock);
  FMainServers->Assign(lines);
}

int TPeerToPeer::ServerPort() const { return Server() ? Server()->ActualPort() : FStandalonePort; }

String TPeerToPeer::ServerBindIP() const { return Server() ? Server()->BindIP() : FStandaloneBindIP; }

void TPeerToPeer::TakeConnection(const RawByteString& data, THTTPConnectionThread* httpConnection, const String& remoteIP) {
  (void)data;  // always empty: the marker and what follows are still unread in the socket
  TSocketTCP* socket = httpConnection->Socket();
  const int fd = static_cast<int>(socket->Handle());
  socket->SetTCPNoDelay(true);
  socket->SurrenderHandle();
  TakeConnectionSocket(fd, remoteIP);
}

void TPeerToPeer::SetStandaloneServer(int port, const String& bindIP) {
  FStandalonePort = port;
  FStandaloneBindIP = bindIP;
}

void TPeerToPeer::CloseAllConnections() {
  for (;;) {
    {
      TLockedList list(*FConnections);
      const int count = list->Count();
      for (int i = 0; i < count; ++i) static_cast<TP2PConnectionThread*>(list->Items(i))->Terminate();
      if (count == 0) break;
    }
    // A connection may wait for the main thread (a synchronised packet, its change event).
    if (IsMainThread()) ProcessMainThreadQueue();
    Sleep(10);
  }
  DoConnectionsChanged();
}

TPeerToPeer::TConnectionsChangedEvent& TPeerToPeer::TConnectionsChangedEvent::operator=(TNotifyEvent handler) {
  FSet.store(false, std::memory_order_release);
  FHandler = std::move(handler);
  FSet.store(static_cast<bool>(FHandler), std::memory_order_release);
  return *this;
}

void TPeerToPeer::DoConnectionsChanged() { OnConnectionsChanged(this); }

bool TPeerToPeer::IsBuiltInName(const String& lowerName) const {
  return lowerName.empty() || lowerName == u"localhost" || lowerName == u"127.0.0.1" || lowerName == LowerCase(FMachineName);
}

void TPeerToPeer::ResetKnownMachines() {
  const String port = ServerPort() > 0 ? u":" + IntToStr(ServerPort()) : String();
  std::lock_guard guard(FKnownMachinesLock);
  FKnownMachines->Clear();
  FKnownMachines->Add(FMachineName + u"=" + LocalIPAddresses() + port);
  FKnownMachines->Add(u"localhost=127.0.0.1" + port);
  FKnownMachines->Add(u"127.0.0.1=127.0.0.1" + port);
}

String TPeerToPeer::ResolveMachine(const String& name, bool retry) {
  if (name.find(u':') != String::npos) return NormalizeHostPort(name);
  const String lower = LowerCase(name);
  const auto lookUp = [&] {
    std::lock_guard guard(FKnownMachinesLock);
    String value = FKnownMachines->Values(lower);
    if (value.empty()) value = FMainServers->Values(lower);
    return value;
  };
  String address = lookUp();
  if (address.empty() && retry) {
    Sleep(500);
    address = lookUp();
  }
  return address;
}

void TPeerToPeer::SetKnownMachineLocked(const String& name, const String& address) {
  FKnownMachines->SetValues(LowerCase(name), address);
}

void TPeerToPeer::SetKnownMachine(const String& address, const String& name) {
  std::lock_guard guard(FKnownMachinesLock);
  SetKnownMachineLocked(name, address);
  FKnownMachinesChanged = Now();
}

void TPeerToPeer::MergeKnownMachines(TStrings* lines) {
  std::lock_guard guard(FKnownMachinesLock);
  for (int i = 0; i < lines->Count(); ++i) {
    const String line = lines->Get(i);
    const size_t eq = line.find(u'=');
    if (eq == String::npos || eq == 0) continue;
    SetKnownMachineLocked(line.substr(0, eq), line.substr(eq + 1));
  }
  FKnownMachinesChanged = Now();
}

String TPeerToPeer::KnownMachinesText() {
  std::lock_guard guard(FKnownMachinesLock);
  return FKnownMachines->Text();
}

TStringList* TPeerToPeer::ConnectedMachineNames() {
  auto names = std::make_unique<TStringList>();
  TLockedList list(*FConnections);
  for (int i = 0; i < list->Count(); ++i) names->Add(static_cast<TP2PConnectionThread*>(list->Items(i))->ConnectedToMachineName());
  return names.release();
}

int TPeerToPeer::ConnectionCount() { return TLockedList(*FConnections)->Count(); }

void TPeerToPeer::SetRemoteLocalTime(const String& ip, const String& text) {
  std::lock_guard guard(FRemoteLocalTimesLock);
  FRemoteLocalTimes->SetValues(ip, text + u";" + FloatToStr(Now()));
}

String TPeerToPeer::RemoteLocalTime(const String& ip) {
  std::lock_guard guard(FRemoteLocalTimesLock);
  return FRemoteLocalTimes->Values(ip);
}

TP2PConnectionThread* TPeerToPeer::CreateNewConnection(TP2PEncryptionMode mode) {
  if (!FActive) {
    LogLine(Format(u"TPeerToPeer.CreateNewConnection not Active \"%s\", \"%s\"", {Name(), FMachineName}));
    return nullptr;
  }
  auto* c = new TP2PConnectionThread;
  c->SetPeerToPeer(this);
  c->FRawKey = FConnectionKey;
  c->FEncryptionMode = mode;
  c->SetMaxFrameLength(FMaxFrameLength);
  c->SetSilenceTimeout(FSilenceTimeout);
  FConnections->Add(c);
  return c;
}

TP2PConnectionThread* TPeerToPeer::ConnectToMachine(const String& name, bool start, const RawByteString& aConnectionKey,
                                                    TP2PEncryptionMode mode) {
  TDateTime noted = FKnownMachinesChanged.load();
  String address = ResolveMachine(name, true);
  if (address.empty()) {
    const uint64_t end = GetTickCount64() + 2000;
    while (address.empty() && GetTickCount64() < end) {
      Sleep(10);
      if (FKnownMachinesChanged.load() != noted) {
        noted = FKnownMachinesChanged.load();
        address = ResolveMachine(name, true);
      }
    }
  }
  if (address.empty()) return nullptr;
  TP2PConnectionThread* c = CreateNewConnection(mode);
  if (!c) return nullptr;
  try {
    if (!c->Connect(this, address, aConnectionKey)) {
      DiscardConnection(c);
      return nullptr;
    }
    const size_t colon = name.find(u':');
    c->SetConnectedToMachineNameUTF8(UTF8Encode(colon == String::npos ? name : name.substr(0, colon)));
    if (start) c->Start();
  } catch (...) {
    // Connect also raises (no descriptor left for the socket, a bind refused, a key store that
    // cannot give the identification its key): the connection never ran, so nothing else would
    // ever take it off the list (the node could never stop) or close its socket.
    DiscardConnection(c);
    throw;
  }
  return c;
}

void TPeerToPeer::DiscardConnection(TP2PConnectionThread* connection) {
  FConnections->Remove(connection);
  connection->SetPeerToPeer(nullptr);
  connection->SetFreeOnTerminate(false);
  connection->Terminate();
  // Never started (or its thread could not be made): destroyed here, which closes its socket.
  delete connection;
}

TP2PConnectionThread* TPeerToPeer::FindConnectionByMachineName(const String& name) {
  TLockedList list(*FConnections);
  for (int i = 0; i < list->Count(); ++i) {
    auto* c = static_cast<TP2PConnectionThread*>(list->Items(i));
    if (SameTextAscii(c->ConnectedToMachineName(), name)) return c;
  }
  return nullptr;
}

TP2PConnectionThread* TPeerToPeer::FindConnectionByRemoteIPPort(const String& text) {
  TLockedList list(*FConnections);
  for (int i = 0; i < list->Count(); ++i) {
    auto* c = static_cast<TP2PConnectionThread*>(list->Items(i));
    if (SameTextAscii(c->RemoteIPPort(), text)) return c;
  }
  return nullptr;
}

void TPeerToPeer::GetInfo(const String& info, TStrings* lines) {
  if (info == u"KnownMachines") {
    std::lock_guard guard(FKnownMachinesLock);
    lines->Assign(FKnownMachines.get());
  } else if (info == u"LocalTime") {
    lines->SetText(FloatToStr(Now()));
  } else {
    lines->SetText(u"Unknown info \"" + info + u"\"");
  }
}

void TPeerToPeer::TakeConnectionSocket(int fd, const String& remoteIP) {
  // The descriptor is this node's from here on: closed when no connection can be made for it
  // (no descriptor left for its event), closed with the connection when that cannot start.
  TP2PConnectionThread* c;
  try {
    c = new TP2PConnectionThread;
  } catch (...) {
    sys::close(fd);
    throw;
  }
  c->AdoptSocket(fd);
  c->AddStatus(csServerSide);
  c->SetPeerToPeer(this);
  c->FRawKey = FConnectionKey;
  c->FRemoteAddr = remoteIP;
  c->FRemotePort = 0;
  c->FConnectionNonce = CryptoRandomBytes(16);
  c->FEncryptionMode = FEncryptionMode;
  c->SetMaxFrameLength(FMaxFrameLength);
  c->SetSilenceTimeout(FSilenceTimeout);
  FConnections->Add(c);
  try {
    auto* ident = new TPOIdentification;
    ident->FEncryptionMode = c->FEncryptionMode;
    ident->FConnectionNonce = c->FConnectionNonce;
    c->Send(ident, true);  // raises when the key store cannot give the identification its key
    c->Start();
  } catch (...) {
    DiscardConnection(c);
    throw;
  }
}

void TPeerToPeer::ConnectionClosed(TP2PConnectionThread* connection) {
  if (OnConnectionClosed) OnConnectionClosed(this, connection);
  FConnections->Remove(connection);
  std::lock_guard guard(FRequestsLock);
  std::erase(FKnownMachinesRequests, connection);
}

bool TPeerToPeer::ConnectionEnding(TP2PConnectionThread* connection) {
  // Counted before it leaves the list, so the node never sees "no connections" while this one is
  // still calling back in its teardown.
  TLockedList list(*FConnections);
  const bool listed = list->IndexOf(connection) >= 0;
  if (listed) {
    ++FClosing;
    list->Remove(connection);
  }
  return listed;
}

void TPeerToPeer::ConnectionDetached() { --FClosing; }

void TPeerToPeer::NoteKnownMachinesRequest(TP2PConnectionThread* connection) {
  std::lock_guard guard(FRequestsLock);
  FKnownMachinesRequests.push_back(connection);
}

bool TPeerToPeer::TakeKnownMachinesRequest(TP2PConnectionThread* connection) {
  std::lock_guard guard(FRequestsLock);
  const auto it = std::find(FKnownMachinesRequests.begin(), FKnownMachinesRequests.end(), connection);
  if (it == FKnownMachinesRequests.end()) return false;
  FKnownMachinesRequests.erase(it);
  return true;
}

void TPeerToPeer::PurgeTimerTick() {
  const TDateTime now = P2PNow();
  TLockedList list(*FConnections);
  for (int i = 0; i < list->Count(); ++i) {
    auto* c = static_cast<TP2PConnectionThread*>(list->Items(i));
    const TDateTime t = c->AutoPurgeTime();
    if (t > 0 && t < now) c->Terminate();
  }
}

TXThreadList* PeerToPeerList() {
  std::lock_guard guard(gPeerToPeerListGuard);
  if (!gPeerToPeerList) gPeerToPeerList = std::make_unique<TXThreadList>();
  return gPeerToPeerList.get();
}

TPeerToPeer* FindPeerToPeer(const String& name) {
  {
    std::lock_guard guard(gPeerToPeerListGuard);
    if (!gPeerToPeerList) return nullptr;
  }
  TLockedList list(*PeerToPeerList());
  for (int i = 0; i < list->Count(); ++i) {
    auto* node = static_cast<TPeerToPeer*>(list->Items(i));
    if (name.empty() || node->Name() == name) return node;
  }
  return nullptr;
}

void InitPeerToPeer() {
  gConnectionCounter = static_cast<uint32_t>((GetTickCount64() >> 1) & 0xFFFF);
  RegisterClasses({TPOIdentification::StaticClass(), TPOBeep::StaticClass(), TPOInformationDlg::StaticClass(),
                   TPOBroadcastInformationDlg::StaticClass(), TPOInfoRequest::StaticClass(), TPOInfoReply::StaticClass(),
                   TPOPing::StaticClass(), TPOPong::StaticClass(), TPOAdjustMaxPingAge::StaticClass()});
}

void FiniPeerToPeer() {
  std::lock_guard guard(gPeerToPeerListGuard);
  gPeerToPeerList.reset();
}

}  // namespace vt
