#include "XKR/XKRP2PClient.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Libraries/Strings.h"
#include "Libraries/UCrashTools.h"
#include "Libraries/XClasses.h"
#include "Libraries/XLists.h"
#include "Misc/USystemUtils.h"
#include "Networking/UNetUtils.h"
#include "Networking/UP2PStaticRoutes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE(TXKRP2PConnection, TCustomXKRConnection)
VT_IMPLEMENT_CLASS_CREATE(TXKRP2PQuery, TCustomXKRQuery)

// ======================================================================== shared states

// What the peer connection's thread touches of a connection. Lives as long as the connection
// object or a running dispatch, whichever ends last.
struct TXKRP2PConnectionState {
  uint64_t Handle = 0;
  // The connection object while it exists: its queries reach it through here, so one that
  // outlives it never follows a freed address.
  std::atomic<TXKRP2PConnection*> FOwner{nullptr};
  // Signalled when a named reply has been stored.
  TXKRAutoResetEvent FSignalEvent;
  // Guards FConnection.
  std::recursive_mutex FConnectionCS;
  TP2PConnectionThread* FConnection = nullptr;
  // Why the last peer connection ended, when it said (under FConnectionCS).
  String FLostReason;
  // Remote error texts not yet raised; the peer thread appends, the caller takes.
  std::mutex FPendingCS;
  std::vector<String> FPendingExceptions;
  // Guards FRequestReplies and FAskedNames. A reply is kept only under the name of a request this
  // connection sent: a service cannot make it hold replies nobody waits for.
  std::mutex FRepliesCS;
  std::unordered_map<RawByteString, RawByteString> FRequestReplies;
  std::unordered_set<RawByteString> FAskedNames;
  // Guards the attached queries (FQueriesData is kept in step with FQueries).
  std::recursive_mutex FQueriesCS;
  std::vector<std::shared_ptr<TXKRP2PQueryState>> FQueries;
  std::vector<RawByteString> FQueriesData;
  std::atomic<bool> FInTransaction{false};
  // The service's answer to "OpenDB" and the key hash it must have.
  std::mutex FInfoCS;
  String FServerVersion;
  TXKRFieldFormat FFieldFormat = xkrffANSI;
  String FP2PServerPubKeyHash;

  // All queued texts, each followed by CR LF, as one EXKRP2PRemoteException; nothing when none.
  void RaisePendingExceptions() {
    String text;
    {
      std::lock_guard<std::mutex> lock(FPendingCS);
      if (FPendingExceptions.empty()) return;
      for (const String& e : FPendingExceptions) text += e + u"\r\n";
      FPendingExceptions.clear();
    }
    throw EXKRP2PRemoteException(text);
  }
  void AddPendingException(const String& text) {
    std::lock_guard<std::mutex> lock(FPendingCS);
    FPendingExceptions.push_back(text);
  }
  // Marks every attached query aborted (under FQueriesCS).
  void MarkQueriesAborted();
  // Waits, outside every lock, while queries are attached: 100-ms checks, at most 3000 ms.
  void WaitQueriesDetached();
  int AttachedCount() {
    std::lock_guard<std::recursive_mutex> lock(FQueriesCS);
    return static_cast<int>(FQueries.size());
  }
  void OnConnectionDestroyed(TP2PConnectionThread* dying);
  void HandleConnectionReply(const RawByteString& name, const RawByteString& data);
  void DispatchQueryReply(uint64_t queryHandle, int32_t iter, const RawByteString& name, RawByteString&& data);
};

// What the peer connection's thread touches of a query.
struct TXKRP2PQueryState {
  uint64_t Handle = 0;
  std::atomic<TXKRP2PQueryStatus> FStatus{pqsClosed};
  // The status the last abort found (pqsOpen: the header had not come yet).
  std::atomic<TXKRP2PQueryStatus> FAbortedFrom{pqsClosed};
  std::atomic<int32_t> FCurrentIterator{0};
  // Signalled when header, rows, an acknowledgement or an error for this query arrive.
  TXKRAutoResetEvent FDataEvent;
  // Guards FDataOpen and FDataRecords.
  std::mutex FDataCS;
  RawByteString FDataOpen;
  RawByteString FDataRecords;
  std::atomic<TDateTime> FLastExecSQLAcquit{0};
  // Set by AbortQuery on the peer thread; the caller's thread drops the fields and clears it.
  std::atomic<bool> FAbortPending{false};
  // Held while an abort changes the status and records itself, and while the caller takes it: the
  // caller never sees an aborted status without the abort's record (whether rows were cut).
  std::mutex FAbortCS;

  // pqsOpen / pqsOpenReplied become pqsOpenAborted, pqsExec pqsExecAborted.
  void Abort() {
    std::lock_guard<std::mutex> lock(FAbortCS);
    TXKRP2PQueryStatus s = FStatus.load();
    for (;;) {
      TXKRP2PQueryStatus to;
      if (s == pqsOpen || s == pqsOpenReplied) to = pqsOpenAborted;
      else if (s == pqsExec) to = pqsExecAborted;
      else return;
      if (FStatus.compare_exchange_weak(s, to)) break;
    }
    FAbortedFrom = s;
    FAbortPending = true;
    FDataEvent.SetEvent();
  }
  void SetOpenData(const RawByteString& header) {
    VT_ASSERT_MSG(FStatus.load() == pqsOpen, u"OpenData received in wrong state");
    std::lock_guard<std::mutex> lock(FDataCS);
    FDataOpen = header;
  }
  void AppendRecordData(RawByteString&& data) {
    const TXKRP2PQueryStatus s = FStatus.load();
    VT_ASSERT_MSG(s == pqsOpen || s == pqsOpenReplied, u"RecordData received in wrong state");
    std::lock_guard<std::mutex> lock(FDataCS);
    // Taken over when nothing waits before it (always so for a batch with a large blob, which
    // the caller reads before the next one comes), appended otherwise.
    if (FDataRecords.empty()) FDataRecords = std::move(data);
    else FDataRecords += data;
  }
};

// ======================================================================== events and clocks

void TXKRAutoResetEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FSignaled = true;
  }
  FCond.notify_one();
}

void TXKRAutoResetEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(FLock);
  FSignaled = false;
}

bool TXKRAutoResetEvent::WaitFor(int ms) {
  std::unique_lock<std::mutex> lock(FLock);
  if (!FCond.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)), [this] { return FSignaled; })) return false;
  FSignaled = false;
  return true;
}

namespace {

// The process-wide counter of handles (connections and queries), never reused.
std::atomic<uint64_t> gNextHandle{0};
std::atomic<int32_t> gQueryIteration{0};

// The live-connection registry: handle to the connection's state.
std::mutex gLiveLock;
std::unordered_map<uint64_t, std::weak_ptr<TXKRP2PConnectionState>> gLiveConnections;

void RegisterLiveConnection(const std::shared_ptr<TXKRP2PConnectionState>& state) {
  std::lock_guard<std::mutex> lock(gLiveLock);
  gLiveConnections[state->Handle] = state;
}

void UnregisterLiveConnection(uint64_t handle) {
  std::lock_guard<std::mutex> lock(gLiveLock);
  gLiveConnections.erase(handle);
}

std::shared_ptr<TXKRP2PConnectionState> FindLiveConnection(uint64_t handle) {
  std::lock_guard<std::mutex> lock(gLiveLock);
  const auto it = gLiveConnections.find(handle);
  return it == gLiveConnections.end() ? nullptr : it->second.lock();
}

// Version texts compare byte-wise ("v1.05" < "v2.00").
bool VersionBelow(const String& version, const char* bound) { return CompareStr(version, UTF8Decode(bound)) < 0; }

}  // namespace

bool IsLiveConnection(uint64_t handle) { return FindLiveConnection(handle) != nullptr; }

int32_t NextQueryIteration() { return ++gQueryIteration; }

std::atomic<void (*)(TXKRP2PQuery*)> XKRP2PEofAnswerHook{nullptr};

// ======================================================================== reply dispatch

void TXKRP2PConnectionState::MarkQueriesAborted() {
  std::lock_guard<std::recursive_mutex> lock(FQueriesCS);
  for (const auto& q : FQueries) q->Abort();
}

void TXKRP2PConnectionState::WaitQueriesDetached() {
  for (int waited = 0; waited < 3000 && AttachedCount() > 0; waited += 100) Sleep(100);
}

void TXKRP2PConnectionState::OnConnectionDestroyed(TP2PConnectionThread* dying) {
  // The queries learn of the loss before the connection is forgotten; the wait for them to
  // detach holds no lock, so the callers' threads can close them meanwhile. A connection that was
  // already let go (DoClose) is no longer this state's business.
  {
    std::lock_guard<std::recursive_mutex> lock(FConnectionCS);
    if (FConnection != dying) return;
    FLostReason = dying->EndReason();
    MarkQueriesAborted();
    FConnection = nullptr;
    FInTransaction = false;
  }
  FSignalEvent.SetEvent();
  WaitQueriesDetached();
}

void TXKRP2PConnectionState::HandleConnectionReply(const RawByteString& name, const RawByteString& data) {
  if (name != "OpenDB") {
    {
      std::lock_guard<std::mutex> lock(FRepliesCS);
      if (FAskedNames.count(name) == 0) return;
      FRequestReplies[name] = data;
    }
    FSignalEvent.SetEvent();
    return;
  }
  String expected;
  {
    std::lock_guard<std::mutex> lock(FInfoCS);
    expected = FP2PServerPubKeyHash;
  }
  if (!expected.empty()) {
    String remote;
    {
      std::lock_guard<std::recursive_mutex> lock(FConnectionCS);
      if (FConnection) remote = FConnection->RemotePubKeyHash();
    }
    // Not caught: the peer connection ends and the waiting open fails as a lost connection.
    if (remote != expected) throw Exception(u"Mismatching server PubKeyHash");
  }
  std::lock_guard<std::mutex> lock(FInfoCS);
  FServerVersion = UTF8Decode(data);
  FFieldFormat = VersionBelow(FServerVersion, "v2.00") ? xkrffANSI : xkrffUnicode;
}

void TXKRP2PConnectionState::DispatchQueryReply(uint64_t queryHandle, int32_t iter, const RawByteString& name,
                                                RawByteString&& data) {
  std::lock_guard<std::recursive_mutex> lock(FQueriesCS);
  std::shared_ptr<TXKRP2PQueryState> query;
  for (const auto& q : FQueries)
    if (q->Handle == queryHandle) query = q;
  if (!query || query->FCurrentIterator.load() != iter) return;
  try {
    if (name == "OpenQuery") {
      const size_t zero = data.find('\0');
      query->SetOpenData(data.substr(0, zero));
      if (zero != RawByteString::npos) {
        data.erase(0, zero + 1);  // in place: the first block follows the header
        query->AppendRecordData(std::move(data));
      }
    } else if (name == "QueryData") {
      query->AppendRecordData(std::move(data));
    } else if (name == "ExecSQL") {
      query->FLastExecSQLAcquit = Now();
    } else {
      AssertFailed(UTF8Decode(data), UnitNameOf(__FILE__), __LINE__);
    }
  } catch (const Exception& e) {
    AddPendingException(String(e.ClassName()) + u", " + e.Message);
  }
  query->FDataEvent.SetEvent();
}

void DispatchXKRReply(TPOXKRReply* reply) {
  const std::shared_ptr<TXKRP2PConnectionState> state = FindLiveConnection(reply->ConnexionID());
  if (!state) return;
  // Handles are small numbers any peer can name: a reply counts only when it came over the peer
  // connection this client connection holds, so another peer (a second service, say) can neither
  // answer its requests, feed its queries nor queue errors on it.
  {
    std::lock_guard<std::recursive_mutex> lock(state->FConnectionCS);
    if (!state->FConnection || reply->Connection() != state->FConnection) return;
  }
  if (reply->Reply() == "Exception") {
    state->AddPendingException(UTF8Decode(reply->Data()));
    // Wakes a waiting caller at once: the query's wait, and the connection's own.
    state->FSignalEvent.SetEvent();
    if (reply->QueryID() != 0) {
      std::lock_guard<std::recursive_mutex> lock(state->FQueriesCS);
      for (const auto& q : state->FQueries)
        if (q->Handle == reply->QueryID()) q->FDataEvent.SetEvent();
    }
    return;
  }
  if (reply->QueryID() != 0)
    state->DispatchQueryReply(reply->QueryID(), reply->QueryIter(), reply->Reply(), reply->TakeData());
  else
    state->HandleConnectionReply(reply->Reply(), reply->Data());
}

// ======================================================================== the connection

TXKRP2PConnection::TXKRP2PConnection() : FState(std::make_shared<TXKRP2PConnectionState>()) {
  FState->Handle = ++gNextHandle;
  FState->FOwner = this;
  RegisterLiveConnection(FState);
}

TXKRP2PConnection::~TXKRP2PConnection() {
  FState->FOwner = nullptr;
  try {
    AbortQueries();
    ClearPendingExceptions();
    Close();
  } catch (const std::exception&) {
    // Destroying never raises; queued remote errors are discarded with the connection.
  }
  ReleasePeerConnection();
  UnregisterLiveConnection(FState->Handle);
}

uint64_t TXKRP2PConnection::Handle() const { return FState->Handle; }

String TXKRP2PConnection::HTMLAliasDocumentation() {
  return u"Permet de se connecter via un service distant XKR P2P PROXY.<p>La connection n'est pas directe à la "
         u"base de donné dans ce cas, c'est le service \"XKR P2P PROXY\" distant qui réalise la connection et "
         u"relai les ordres SQL.<br>L'intérêt de cette technique est double, cela permet de centraliser sur le "
         u"serveur les couches \"techniques\" (Drivers ODBC, client SGDBR, ...) et cela permet également de "
         u"compresser les flux de données en temps rééls entre le service XKR P2P PROXY et le client final afin "
         u"de minimiser le traffic réseau.<p><b>P2PServer</b>: nom d'hôte ou adresse ip [:port] du serveur XKR "
         u"P2P PROXY.<p><b>DBParams</b>: nom de l'alias XKR Distant ou paramètres d'accès à la base au format "
         u"CommaText.<p><b>P2PCompression</b>: niveau de compression (<i>Fast</i>/<i>High</i>/<i>None</i>), "
         u"par défaut <i>Fast</i> est utilisée, si le débit réseau est très faible et le serveur rapide, "
         u"<i>High</i> peut améliorer les performances.<p><b>P2PConnectionKey</b>: clef de connection P2P "
         u"éventuelle<p><b>P2PServerPubKeyHash</b>: hash de clef publique du serveur, permet de restreindre un "
         u"serveur.<p><b>P2PEncryption</b>: cryptage des connexions(<i>None</i>/<i>ECC_AES</i>), par défaut "
         u"<i>ECC_AES</i> est utilisé.<p><b>AsyncConnect</b>: l'établissement des connections est asynchrone "
         u"(False par défaut)<p><b>AsyncQueries</b>: les requêtes sont exécutées de manière asynchrone (False "
         u"par défaut)<p><b>QueryLogDB</b>: nom de la base dans le QueryLog (actif uniquement si DBParams est un "
         u"alias)<p><b>Vaccine</b>: protection contre l'injection SQL (True par défaut)<p>Exemples "
         u":<br>DBParams=KELDA&nbsp;&nbsp;&nbsp;&nbsp;// accès via un alias "
         u"distant<br>DBParams=\"MIDDLEWARE=ORA\",\"SERVER_NAME=KELDA\"&nbsp;&nbsp;&nbsp;&nbsp;// paramètres "
         u"fournis";
}

String TXKRP2PConnection::ServerVersion() {
  std::lock_guard<std::mutex> lock(FState->FInfoCS);
  return FState->FServerVersion;
}

TXKRFieldFormat TXKRP2PConnection::FieldFormat() {
  std::lock_guard<std::mutex> lock(FState->FInfoCS);
  return FState->FFieldFormat;
}

String TXKRP2PConnection::P2PServerPubKeyHash() {
  std::lock_guard<std::mutex> lock(FState->FInfoCS);
  return FState->FP2PServerPubKeyHash;
}

void TXKRP2PConnection::SetP2PServerPubKeyHash(const String& v) {
  std::lock_guard<std::mutex> lock(FState->FInfoCS);
  FState->FP2PServerPubKeyHash = v;
}

void TXKRP2PConnection::SetTimeOut(float value) {
  if (value == FTimeOutSecs) return;
  FTimeOutSecs = value;
  FTimeOutMilliseconds = static_cast<int32_t>(std::lround(static_cast<double>(value) * 1000.0));
  std::lock_guard<std::recursive_mutex> lock(FState->FConnectionCS);
  if (FState->FConnection) FState->FConnection->SetMaxPingAge(value * 1.2f);
}

// ---- errors and waits

void TXKRP2PConnection::RaisePendingExceptions() { FState->RaisePendingExceptions(); }

void TXKRP2PConnection::ClearPendingExceptions() {
  std::lock_guard<std::mutex> lock(FState->FPendingCS);
  FState->FPendingExceptions.clear();
}

void TXKRP2PConnection::RaiseLostConnection() {
  String reason;
  {
    std::lock_guard<std::recursive_mutex> lock(FState->FConnectionCS);
    if (!FState->FConnection) reason = FState->FLostReason;
  }
  StdXKR::EXKRException::CreateWithInfos(u"P2P Connection Lost." + (reason.empty() ? String() : u" " + reason),
                                         FP2PServer, FDBParams);
}

void TXKRP2PConnection::RaiseTimedOut() {
  // The order of later answers is unknown now: the pool retires this connection at its release.
  MarkNotPoolable();
  throw EXKRP2PException(u"Timed out");
}

bool TXKRP2PConnection::Connected() {
  RaisePendingExceptions();
  std::lock_guard<std::recursive_mutex> lock(FState->FConnectionCS);
  return FState->FConnection != nullptr;
}

void TXKRP2PConnection::CheckConnection(int64_t aConnectionID) {
  if (!Connected() || (aConnectionID != 0 && aConnectionID != ConnectionID())) RaiseLostConnection();
}

TPOXKRRequest* TXKRP2PConnection::NewRequestPacket(const RawByteString& name, const RawByteString& data) const {
  auto* request = new TPOXKRRequest;
  request->SetConnexionID(FState->Handle);
  request->SetRequest(name);
  request->SetData(data);
  return request;
}

void TXKRP2PConnection::SendRequest(const RawByteString& name, const RawByteString& data) {
  {
    std::lock_guard<std::mutex> lock(FState->FRepliesCS);
    FState->FAskedNames.insert(name);
  }
  std::lock_guard<std::recursive_mutex> lock(FState->FConnectionCS);
  if (FState->FConnection) FState->FConnection->Send(NewRequestPacket(name, data), true);
}

bool TXKRP2PConnection::TryTakeReply(const RawByteString& name, RawByteString& data) {
  std::lock_guard<std::mutex> lock(FState->FRepliesCS);
  const auto it = FState->FRequestReplies.find(name);
  if (it == FState->FRequestReplies.end()) return false;
  data = std::move(it->second);
  FState->FRequestReplies.erase(it);
  return true;
}

bool TXKRP2PConnection::WaitReply(const RawByteString& name, RawByteString& data) {
  const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(std::max(FTimeOutMilliseconds, 0));
  for (;;) {
    RaisePendingExceptions();
    if (TryTakeReply(name, data)) return true;
    const uint64_t now = GetTickCount64();
    if (now > deadline) return false;
    FState->FSignalEvent.WaitFor(static_cast<int>(std::min<uint64_t>(10, deadline - now + 1)));
    if (!Connected()) RaiseLostConnection();
  }
}

bool TXKRP2PConnection::SendAndWait(const RawByteString& name, const RawByteString& data, RawByteString& reply) {
  {
    std::lock_guard<std::mutex> lock(FState->FRepliesCS);
    FState->FRequestReplies.erase(name);
  }
  SendRequest(name, data);
  return WaitReply(name, reply);
}

RawByteString TXKRP2PConnection::WaitReplyUntilItComes(const RawByteString& name) {
  RawByteString reply;
  while (!WaitReply(name, reply)) {
  }
  return reply;
}

RawByteString TXKRP2PConnection::RequestBytes(const RawByteString& name, const RawByteString& data) {
  RaisePendingExceptions();
  CheckConnection(0);
  RawByteString reply;
  if (!SendAndWait(name, data, reply)) RaiseTimedOut();
  return reply;
}

String TXKRP2PConnection::RequestText(const RawByteString& name, const String& text) {
  return UTF8Decode(RequestBytes(name, UTF8Encode(text)));
}

// ---- parameters

void TXKRP2PConnection::SetParams(const String& value) {
  RaisePendingExceptions();
  FParams = value;
  TXStringList list;
  list.SetCommaText(value);
  const String server = list.GetValue(u"P2PServer");
  FP2PServer = NormalizeHostPort(server);
  if (FP2PServer.empty() && !server.empty()) FP2PServer = server;
  SetP2PServerPubKeyHash(list.GetValue(u"P2PServerPubKeyHash"));
  FP2PStaticRoute = list.GetValue(u"P2PStaticRoute");
  FP2PConnectionKey = UTF8Encode(list.GetValue(u"P2PConnectionKey"));
  FP2PAsyncConnect = StrToBoolMultiLang(list.GetValue(u"AsyncConnect"), false);
  FP2PEncryption = LowerCase(list.GetValue(u"P2PEncryption")) == u"none" ? emXorShift : emECC_AES;
  const String compression = list.GetValue(u"P2PCompression");
  if (LowerCase(compression) == u"high") FP2PCompression = p2pcHigh;
  else if (LowerCase(compression) == u"none") FP2PCompression = p2pcNone;
  else FP2PCompression = p2pcFast;
  if (FP2PServer.find(u':') == String::npos) FP2PServer += u":3562";  // the port of the service name "xkr"
  if (!FP2PStaticRoute.empty() && FP2PStaticRoute.find(u':') == String::npos &&
      FP2PStaticRoute.find(u'-') == String::npos)
    FP2PStaticRoute += u"-sep2pproxyservice";
  const String password = list.GetValue(u"PASSWORD");
  const String userName = list.GetValue(u"USER_NAME");
  const String dbParams = list.GetValue(u"DBParams");
  if (dbParams.find(u',') != String::npos) list.SetCommaText(dbParams);
  else list.SetText(dbParams);
  if (!password.empty()) list.SetValue(u"PASSWORD", password);
  if (!userName.empty()) list.SetValue(u"USER_NAME", userName);
  list.SetValue(u"P2PCompression", compression);
  FSQLVaccine = StrToBoolMultiLang(list.GetValue(u"Vaccine"), true);
  FDBParams = list.CommaText();
}

// ---- open and close

void TXKRP2PConnection::ReleasePeerConnection() {
  TP2PConnectionThread* c;
  {
    std::lock_guard<std::recursive_mutex> lock(FState->FConnectionCS);
    c = FState->FConnection;
    if (!c) return;
    FState->MarkQueriesAborted();
    // While the notification is registered and this lock held, the peer connection cannot finish
    // freeing itself (its notification waits for the lock): terminate it first, then remove the
    // notification. One already under way finds the connection forgotten and does nothing.
    c->Terminate();
    c->RemoveDestroyNotification(FState.get(), 0);
    FState->FConnection = nullptr;
  }
  FState->WaitQueriesDetached();
}

namespace {

// Where the client remembers the key of each service it met (trust on first use): one value per
// server name (host:port, or the static route), holding the service's key hash.
const StringView kKnownServerKeys = u"Software\\Orvandel\\P2PProxy\\ServerKeys";

}  // namespace

String KnownServerKeyHash(const String& server) {
  return RegReadString(HKEY_CURRENT_USER, String(kKnownServerKeys), server, String());
}

bool RememberServerKeyHash(const String& server, const String& hash) {
  return RegWriteString(HKEY_CURRENT_USER, String(kKnownServerKeys), server, hash);
}

void TXKRP2PConnection::RefuseOpen(const String& why) {
  ReleasePeerConnection();
  throw StdXKR::EXKRConnexionFailed(u"Failed to open connection, " + why);
}

String TXKRP2PConnection::WaitServerKeyHash(TP2PConnectionThread* connection) {
  // The identification arrives within the handshake's 3 s or the peer connection ends.
  const uint64_t deadline = GetTickCount64() + 3500;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(FState->FConnectionCS);
      if (FState->FConnection != connection) RaiseLostConnection();
      if (connection->HasStatus(csIdentificationReceived)) return connection->RemotePubKeyHash();
    }
    if (GetTickCount64() > deadline) RaiseLostConnection();
    Sleep(5);
  }
}

void TXKRP2PConnection::VerifyServerBeforeOpen(TP2PConnectionThread* connection) {
  TXStringList params;
  params.SetCommaText(FDBParams);
  const bool sendsPassword = !params.GetValue(u"PASSWORD").empty();
  const bool encrypted = connection->EncryptionMode() == emECC_AES;
  if (sendsPassword && !encrypted)
    RefuseOpen(u"a password is sent only over an encrypted connection (P2PEncryption ECC_AES)");
  const String pinned = P2PServerPubKeyHash();
  if (!encrypted && pinned.empty()) return;  // nothing to verify, nothing secret to send
  const String remote = WaitServerKeyHash(connection);
  if (!pinned.empty()) {
    if (remote != pinned) RefuseOpen(u"Mismatching server PubKeyHash");
    return;
  }
  if (remote.empty()) {
    // A connection without the service's key is not keyed to anyone.
    if (sendsPassword) RefuseOpen(u"a password is sent only to a service whose key is known");
    return;
  }
  // An encrypted connection without a pinned hash: the service must be the one met before.
  const String server = FP2PStaticRoute.empty() ? FP2PServer : FP2PStaticRoute;
  const String known = KnownServerKeyHash(server);
  if (known.empty()) {
    if (!RememberServerKeyHash(server, remote))
      LogMessage(Format(u"P2PProxy: the key of server %s cannot be remembered (the user's registry is not writable)",
                        {server}));
    return;
  }
  if (remote != known)
    RefuseOpen(Format(u"the key of server %s has changed (known %s, now %s): if the service's key was renewed, "
                      u"remove the value \"%s\" of the registry key \"%s\" or give P2PServerPubKeyHash",
                      {server, known, remote, server, String(kKnownServerKeys)}));
}

void TXKRP2PConnection::DoOpen() {
  FRemoteDBEngineRetrieved = false;
  ClearPendingExceptions();
  {
    std::lock_guard<std::recursive_mutex> lock(FState->FConnectionCS);
    VT_ASSERT_MSG(FState->FConnection == nullptr, u"P2P connection already held");
  }
  TPeerToPeer* node = FindPeerToPeer(String());
  VT_ASSERT_MSG(node != nullptr, u"No peer-to-peer node");
  TP2PConnectionThread* c;
  if (!FP2PStaticRoute.empty()) {
    c = EstablishStaticRoute(FP2PStaticRoute, node);
    if (!c) throw EXKRP2PException(Format(u"StaticRoute unavailable \"%s\"", {FP2PStaticRoute}));
  } else {
    c = node->ConnectToMachine(FP2PServer, false, FP2PConnectionKey, FP2PEncryption);
    if (!c) throw EXKRP2PException(Format(u"Unable to connect \"%s\"", {FP2PServer}));
  }
  {
    std::lock_guard<std::recursive_mutex> lock(FState->FConnectionCS);
    FState->FConnection = c;
    FState->FLostReason.clear();
    std::weak_ptr<TXKRP2PConnectionState> weak = FState;
    c->DestroyNotification({FState.get(), 0, [weak](TObject* sender) {
                              if (auto state = weak.lock())
                                state->OnConnectionDestroyed(static_cast<TP2PConnectionThread*>(sender));
                            }});
    c->SetMaxPingAge(FTimeOutSecs * 1.2f);
    if (!c->Started()) c->Start();
  }
  FAborting = true;
  try {
    VerifyServerBeforeOpen(c);
    SendRequest("OpenDB", UTF8Encode(UTF8Decode(kP2PProxyVersion) + FDBParams));
    if (!FP2PAsyncConnect) DBEngine();
  } catch (const StdXKR::EXKRLostConnexion& e) {
    throw StdXKR::EXKRConnexionFailed(u"Failed to open connection, " + e.Message);
  }
  FAborting = false;
}

void TXKRP2PConnection::DoClose() {
  FRemoteDBEngineRetrieved = false;
  RaisePendingExceptions();
  bool held;
  {
    std::lock_guard<std::recursive_mutex> lock(FState->FConnectionCS);
    held = FState->FConnection != nullptr;
  }
  if (held && !FAborting) {
    try {
      DBEngine();
    } catch (const Exception& e) {
      throw EXKRP2PException(Format(u"During DBEngine, %s: %s", {e.ClassName(), e.Message}));
    }
  }
  ReleasePeerConnection();
  FState->FInTransaction = false;
}

void TXKRP2PConnection::RecreateBrokenConnexion(const String&) {
  try {
    Close();
  } catch (const Exception& e) {
    LogRecreateBrokenConnexionError(u"Close", e);
  }
  Open();
}

// ---- transactions

void TXKRP2PConnection::StartTransaction(TXKRTransactionMode mode) {
  RaisePendingExceptions();
  CheckConnection(0);
  SendRequest(mode == tmReadOnly ? "StartTransRO" : "StartTrans", RawByteString());
  FState->FInTransaction = true;
  FTransactionQueryCount = 0;
}

String TXKRP2PConnection::SavePoint() {
  RaisePendingExceptions();
  CheckConnection(0);
  {
    std::lock_guard<std::mutex> lock(FState->FRepliesCS);
    FState->FRequestReplies.erase("SavePoint");
  }
  SendRequest("SavePoint", RawByteString());
  return UTF8Decode(WaitReplyUntilItComes("SavePoint"));
}

void TXKRP2PConnection::Commit() {
  RaisePendingExceptions();
  CheckConnection(0);
  if (!FState->FInTransaction) throw EXKRP2PException(u"Commit while not in Transaction!");
  FState->FInTransaction = false;
  if (FTransactionQueryCount <= 0) {
    SendRequest("Commit", "NoReply");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FState->FRepliesCS);
    FState->FRequestReplies.erase("Commit");
  }
  SendRequest("Commit", RawByteString());
  WaitReplyUntilItComes("Commit");
}

void TXKRP2PConnection::RollBack() {
  std::exception_ptr first;
  try {
    RaisePendingExceptions();
    CheckConnection(0);
  } catch (...) {
    first = std::current_exception();
  }
  FState->FInTransaction = false;
  if (FTransactionQueryCount <= 0) {
    SendRequest("RollBack", "NoReply");
  } else {
    {
      std::lock_guard<std::mutex> lock(FState->FRepliesCS);
      FState->FRequestReplies.erase("RollBack");
    }
    SendRequest("RollBack", RawByteString());
    if (!first) {
      WaitReplyUntilItComes("RollBack");
    } else {
      try {
        WaitReplyUntilItComes("RollBack");
      } catch (...) {
        // The first error is the one reported.
      }
    }
  }
  if (first) std::rethrow_exception(first);
}

bool TXKRP2PConnection::InTransaction() { return FState->FInTransaction; }

bool TXKRP2PConnection::HasPendingQueries() { return FState->FInTransaction && FTransactionQueryCount > 0; }

void TXKRP2PConnection::ProcessPendingQueries() {
  if (!HasPendingQueries()) return;
  RequestBytes("DBEngine", RawByteString());
}

// ---- driver operations

TDBEngine TXKRP2PConnection::DBEngine() {
  if (FRemoteDBEngineRetrieved) return FRemoteDBEngine;
  FRemoteDBEngine = StrToDBEngine(RequestText("DBEngine", String()));
  FRemoteDBEngineRetrieved = true;
  return FRemoteDBEngine;
}

String TXKRP2PConnection::DBLocationString() {
  RaisePendingExceptions();
  CheckConnection(0);
  if (VersionBelow(ServerVersion(), "v1.05")) return TCustomXKRConnection::DBLocationString();
  return RequestText("DBLocationString", String());
}

RawByteString TXKRP2PConnection::Encrypt(const RawByteString& data, bool encrypt) {
  return RequestBytes(encrypt ? "CryptEncrypt" : "CryptDecrypt", data);
}

namespace {

// A GUID in its braced text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
TGUID TextToGUID(const String& text) {
  auto fail = [&]() -> TGUID { throw EConvertError(Format(u"'%s' is not a valid GUID value", {text})); };
  if (text.size() != 38 || text[0] != u'{' || text[37] != u'}') return fail();
  uint8_t bytes[16];
  size_t pos = 1;
  for (int i = 0; i < 16; ++i) {
    if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
      if (text[pos] != u'-') return fail();
      ++pos;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const Char c = text[pos++];
      int d;
      if (c >= u'0' && c <= u'9') d = c - u'0';
      else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
      else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
      else return fail();
      v = v * 16 + d;
    }
    bytes[i] = static_cast<uint8_t>(v);
  }
  TGUID g;
  g.D1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.D2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.D3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.D4[i] = bytes[8 + i];
  return g;
}

RawByteString YesNo(bool b) { return b ? "Y" : "N"; }

}  // namespace

TGUID TXKRP2PConnection::QueryLogCheckpoint(const String& requester) {
  return TextToGUID(RequestText("QueryLogCheckpoint", requester));
}

String TXKRP2PConnection::TableNames(bool sys) { return UTF8Decode(RequestBytes("TableNames", YesNo(sys))); }
String TXKRP2PConnection::SequenceNames(bool sys) { return UTF8Decode(RequestBytes("SequenceNames", YesNo(sys))); }
String TXKRP2PConnection::IndexDefs(const String& tableName) { return RequestText("IndexDefs", tableName); }
String TXKRP2PConnection::FieldDefs(const String& tableName) { return RequestText("FieldDefs", tableName); }
String TXKRP2PConnection::ForeignKeyDefs(const String& tableName) { return RequestText("ForeignKeyDefs", tableName); }
String TXKRP2PConnection::ReferencedByTables(const String& tableName) {
  return RequestText("ReferencedByTables", tableName);
}
String TXKRP2PConnection::PrimaryKeyDef(const String& tableName) { return RequestText("PrimaryKeyDef", tableName); }
String TXKRP2PConnection::CheckConstraintsDefs(const String& tableName) {
  return RequestText("CheckConstraintsDefs", tableName);
}
String TXKRP2PConnection::TriggersDefs(const String& tableName) { return RequestText("TriggersDefs", tableName); }
String TXKRP2PConnection::SequenceProps(const String& sequenceName) {
  return RequestText("SequenceProps", sequenceName);
}

TInt64List* TXKRP2PConnection::SequenceGenerate(const String& sequenceName, int32_t nb) {
  const String answer = RequestText("SequenceGenerate", sequenceName + u"," + IntToStr(nb));
  auto list = std::make_unique<TInt64List>();
  list->SetAsText(answer);
  return list.release();
}

void TXKRP2PConnection::SequenceSet(const String& sequenceName, int64_t newValue) {
  RequestText("SequenceSet", sequenceName + u"," + IntToStr(newValue));
}

// ---- probe filter and queries

void TXKRP2PConnection::CheckSQLVaccine(const String& sql) {
  if (sql.empty() || sql[0] == u' ' || !FSQLVaccine) return;
  std::vector<TDBEngine> engines;
  if (FRemoteDBEngineRetrieved) {
    engines.push_back(FRemoteDBEngine);
  } else {
    for (int e = 0; e < kDBEngineCount; ++e) engines.push_back(static_cast<TDBEngine>(e));
  }
  if (SQLHasProbeText(sql, engines)) {
    Sleep(10);
    throw EXKRP2PException(u"SQL Syntax Error");
  }
}

void TXKRP2PConnection::AttachQuery(TXKRP2PQuery* query) {
  std::lock_guard<std::recursive_mutex> lock(FState->FQueriesCS);
  auto& list = FState->FQueries;
  if (std::find(list.begin(), list.end(), query->State()) != list.end()) return;
  list.push_back(query->State());
  FState->FQueriesData.emplace_back();
}

void TXKRP2PConnection::DetachQuery(TXKRP2PQuery* query) {
  std::lock_guard<std::recursive_mutex> lock(FState->FQueriesCS);
  auto& list = FState->FQueries;
  const auto it = std::find(list.begin(), list.end(), query->State());
  if (it == list.end()) return;
  FState->FQueriesData.erase(FState->FQueriesData.begin() + (it - list.begin()));
  list.erase(it);
}

void TXKRP2PConnection::HoldPeerConnectionForReplies(TP2PConnectionThread* connection) {
  std::lock_guard<std::recursive_mutex> lock(FState->FConnectionCS);
  FState->FConnection = connection;
}

void TXKRP2PConnection::AbortQueries() {
  FState->MarkQueriesAborted();
  FState->WaitQueriesDetached();
}

// ======================================================================== the query

namespace {

void DetachState(const std::shared_ptr<TXKRP2PConnectionState>& conn, const std::shared_ptr<TXKRP2PQueryState>& q) {
  if (!conn) return;
  std::lock_guard<std::recursive_mutex> lock(conn->FQueriesCS);
  auto& list = conn->FQueries;
  const auto it = std::find(list.begin(), list.end(), q);
  if (it == list.end()) return;
  conn->FQueriesData.erase(conn->FQueriesData.begin() + (it - list.begin()));
  list.erase(it);
}

}  // namespace

TXKRP2PQuery::TXKRP2PQuery() : FState(std::make_shared<TXKRP2PQueryState>()) { FState->Handle = ++gNextHandle; }

TXKRP2PQuery::~TXKRP2PQuery() { DetachState(FConnexionState, FState); }

uint64_t TXKRP2PQuery::Handle() const { return FState->Handle; }
TXKRP2PQueryStatus TXKRP2PQuery::Status() const { return FState->FStatus.load(); }
int32_t TXKRP2PQuery::CurrentIterator() const { return FState->FCurrentIterator.load(); }

void TXKRP2PQuery::SetConnexion(TCustomXKRConnection* connexion) {
  TXKRP2PConnection* c = nullptr;
  if (connexion) {
    c = dynamic_cast<TXKRP2PConnection*>(connexion);
    if (!c) throw EInvalidCast(u"Invalid class typecast");
  }
  // Compared by state, not by address: a new connection may sit where a freed one was.
  if ((c ? c->State() : nullptr) == FConnexionState) return;
  DetachState(FConnexionState, FState);
  FConnexionState = c ? c->State() : nullptr;
}

TCustomXKRConnection* TXKRP2PQuery::GetConnexion() { return FConnexionState ? FConnexionState->FOwner.load() : nullptr; }

TXKRP2PConnection& TXKRP2PQuery::CheckedConnexion() {
  TXKRP2PConnection* c = FConnexionState ? FConnexionState->FOwner.load() : nullptr;
  VT_ASSERT_MSG(c != nullptr, u"Query Connexion not set");
  return *c;
}

void TXKRP2PQuery::RaisePendingExceptions() {
  // Through the shared state: a query closed or freed after its connection object never touches it.
  if (FConnexionState) FConnexionState->RaisePendingExceptions();
}

void TXKRP2PQuery::FreeDataStream() { FDataStream.reset(); }

TXKRP2PQueryStatus TXKRP2PQuery::TakeAbort() {
  bool pending;
  TXKRP2PQueryStatus from, status;
  {
    std::lock_guard<std::mutex> lock(FState->FAbortCS);
    pending = FState->FAbortPending.exchange(false);
    from = FState->FAbortedFrom.load();
    status = FState->FStatus.load();
  }
  if (pending) {
    // Rows still to come, or the header: the result was cut. One whose end mark was read is whole.
    FResultCut = from == pqsOpen || FDataAvailable;
    FreeDataStream();
    FDataAvailable = false;
    ClearFields();
  }
  return status;
}

void TXKRP2PQuery::DropAbortedData() { TakeAbort(); }

void TXKRP2PQuery::CheckResultNotCut() {
  if (TakeAbort() != pqsOpenAborted || !FResultCut) return;
  String reason;
  if (FConnexionState) {
    std::lock_guard<std::recursive_mutex> lock(FConnexionState->FConnectionCS);
    reason = FConnexionState->FLostReason;
  }
  throw EXKRP2PException(u"Query aborted, connection lost" + (reason.empty() ? String() : u"\r\n" + reason));
}

void TXKRP2PQuery::ResetDataEvent() { FState->FDataEvent.ResetEvent(); }

RawByteString TXKRP2PQuery::BuildRequestData() {
  std::vector<TXKRP2PParam*> params;
  const int32_t count = ParamCount();
  for (int32_t i = 0; i < count; ++i) params.push_back(static_cast<TXKRP2PParam*>(ParamByIndex(i)));
  return vt::BuildRequestData(FSQL, params, MaxBlobSize(), MaxRowCount(), BypassQueryLog());
}

void TXKRP2PQuery::SendQueryRequest(const RawByteString& name, const RawByteString& data) {
  std::lock_guard<std::recursive_mutex> lock(FConnexionState->FConnectionCS);
  TP2PConnectionThread* c = FConnexionState->FConnection;
  if (!c) return;
  TPOXKRRequest* request = CheckedConnexion().NewRequestPacket(name, data);
  request->SetQueryID(FState->Handle);
  request->SetQueryIter(FState->FCurrentIterator.load());
  request->SetQueryName(UTF8Encode(Name()));
  c->Send(request, true);
}

void TXKRP2PQuery::SetSQL(const String& commaTextValue) {
  RaisePendingExceptions();
  TXStringList lines;
  lines.SetCommaText(commaTextValue);
  FSQL.clear();
  for (int i = 0; i < lines.Count(); ++i) FSQL += lines.Strings(i) + u"\r\n";
  ClearParams();
  InitEmptyParams();
  for (const String& name : ScanSQLParamNames(FSQL))
    if (!FindParam(name)) AddParam(new TXKRP2PParam(name));
}

void TXKRP2PQuery::Open(uint32_t&) {
  DropAbortedData();
  VT_ASSERT_MSG(FState->FStatus.load() == pqsClosed, u"Attempt to open non-closed query");
  TXKRP2PConnection& conn = CheckedConnexion();
  RaisePendingExceptions();
  {
    std::lock_guard<std::mutex> lock(FState->FDataCS);
    FState->FDataOpen.clear();
    FState->FDataRecords.clear();
  }
  FreeDataStream();
  FDataAvailable = false;
  FResultCut = false;
  conn.CheckConnection(0);
  conn.CheckSQLVaccine(FSQL);
  FState->FStatus = pqsOpen;
  // The new run number before the query can be found: a late reply of the previous run that is
  // dispatched in between must not match it.
  FState->FCurrentIterator = NextQueryIteration();
  conn.AttachQuery(this);
  try {
    ResetDataEvent();
    SendQueryRequest("OpenQuery", BuildRequestData());
    if (DebugSynchMode()) WaitOpenData();
  } catch (...) {
    conn.DetachQuery(this);
    FState->FStatus = pqsClosed;
    throw;
  }
  conn.IncTransactionQueryCount();
}

void TXKRP2PQuery::WaitOpenData() {
  while (FState->FStatus.load() == pqsOpen) ReceiveOpenData();
}

void TXKRP2PQuery::ReceiveOpenData() {
  TXKRP2PConnection& conn = CheckedConnexion();
  try {
    const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(std::max(conn.TimeOutMilliseconds(), 0));
    RawByteString header;
    bool taken = false;
    for (;;) {
      if (!conn.Connected() || FState->FStatus.load() == pqsOpenAborted) conn.RaiseLostConnection();
      {
        std::lock_guard<std::mutex> lock(FState->FDataCS);
        if (!FState->FDataOpen.empty()) {
          header = std::move(FState->FDataOpen);
          FState->FDataOpen.clear();
          taken = true;
        }
      }
      if (taken) break;
      const uint64_t now = GetTickCount64();
      if (now > deadline) break;
      FState->FDataEvent.WaitFor(static_cast<int>(std::min<uint64_t>(1000, deadline - now + 1)));
    }
    if (!taken) throw EXKRP2PException(u"Data retrieval timed out.");
    TXKRP2PQueryStatus expected = pqsOpen;
    if (!FState->FStatus.compare_exchange_strong(expected, pqsOpenReplied)) conn.RaiseLostConnection();
    const std::vector<TXKRColumnInfo> columns = ParseRowStreamHeader(header);
    ClearFields();
    const TXKRFieldFormat format = conn.FieldFormat();
    for (const TXKRColumnInfo& column : columns) AddField(NewXKRP2PField(column.Name, column.DataType, format));
    FDataAvailable = true;
    ReadNextRow();
  } catch (...) {
    conn.DetachQuery(this);
    throw;
  }
}

void TXKRP2PQuery::WaitRecordData() {
  if (FDataStream) return;
  TXKRP2PConnection& conn = CheckedConnexion();
  const int32_t connectionID = conn.ConnectionID();
  const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(std::max(conn.TimeOutMilliseconds(), 0));
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(FState->FDataCS);
      RawByteString& records = FState->FDataRecords;
      if (!records.empty()) {
        if (static_cast<uint8_t>(records[0]) == 0xFF) {
          FDataAvailable = false;
        } else {
          FDataAvailable = true;
          FDataStream = std::make_unique<TStringStream>(std::move(records));
          records.clear();
        }
      }
    }
    if (FDataStream || !FDataAvailable) return;
    const uint64_t now = GetTickCount64();
    if (now > deadline) break;
    FState->FDataEvent.WaitFor(static_cast<int>(std::min<uint64_t>(5000, deadline - now + 1)));
    if (!conn.Connected() || conn.ConnectionID() != connectionID || FState->FStatus.load() == pqsOpenAborted)
      conn.RaiseLostConnection();
  }
  // No rows within the time-out: an error rather than the previous row again.
  throw EXKRP2PException(u"Data retrieval timed out.");
}

void TXKRP2PQuery::ReadRow() {
  uint8_t mark = 0;
  FDataStream->ReadBuffer(&mark, 1);
  if (mark != 0) throw EXKRP2PException(Format(u"Invalid row mark %d", {static_cast<int>(mark)}));
  for (int32_t i = 0; i < static_cast<int32_t>(FFields.size()); ++i) FFields[static_cast<size_t>(i)]->ReadFromStream(FDataStream.get());
}

void TXKRP2PQuery::ReadNextRow() {
  const TXKRP2PQueryStatus s = TakeAbort();
  if (s == pqsOpenAborted) {
    // The connection ended since the caller last looked (while the header was being read, say):
    // rows still to come make it the lost connection's error, a result read to its end mark ends.
    CheckResultNotCut();
    FDataAvailable = false;
    FreeDataStream();
    return;
  }
  if (s != pqsOpen && s != pqsOpenReplied) throw EXKRP2PException(u"Query not opened");
  if (!FDataAvailable) return;
  if (!FDataStream) WaitRecordData();
  if (!FDataStream) return;
  uint8_t mark = 0;
  FDataStream->ReadBuffer(&mark, 1);
  if (mark == 0xFF) {
    FDataAvailable = false;
    FreeDataStream();
    return;
  }
  FDataStream->Seek(-1, soCurrent);
  ReadRow();
  if (FDataStream->Position() >= FDataStream->Size()) FreeDataStream();
}

void TXKRP2PQuery::CheckFieldsReady() {
  DropAbortedData();
  WaitOpenData();
  RaisePendingExceptions();
  DropAbortedData();
  CheckResultNotCut();
}

void TXKRP2PQuery::Next() {
  DropAbortedData();
  RaisePendingExceptions();
  if (TakeAbort() == pqsOpenAborted) {
    FResultCut = true;  // moving on from any row of an aborted query is an error
    CheckResultNotCut();
  }
  if (Eof()) throw EXKRP2PException(u"Query EOF reached");
  WaitOpenData();
  ReadNextRow();
}

bool TXKRP2PQuery::Eof() {
  DropAbortedData();
  RaisePendingExceptions();
  if (FState->FStatus.load() == pqsOpen) WaitOpenData();
  // An abort during the wait, or before it, ends a result that was still coming with an error.
  // The answer comes from the same look: an abort after it is found by the next read, which
  // raises it, so a cut result never answers as its end.
  const TXKRP2PQueryStatus s = TakeAbort();
  if (s == pqsOpenAborted) CheckResultNotCut();
  if (const auto hook = XKRP2PEofAnswerHook.load()) hook(this);
  return !(s == pqsOpenReplied && FDataAvailable);
}

bool TXKRP2PQuery::Active() {
  DropAbortedData();
  RaisePendingExceptions();
  const TXKRP2PQueryStatus s = FState->FStatus.load();
  return s == pqsOpen || s == pqsOpenReplied || s == pqsOpenAborted;
}

bool TXKRP2PQuery::Prepared() {
  RaisePendingExceptions();
  return true;
}

void TXKRP2PQuery::Close() {
  DropAbortedData();
  const TXKRP2PQueryStatus s = FState->FStatus.load();
  if (s == pqsClosed) throw EXKRP2PException(u"Query already closed.");
  const bool running = s == pqsOpen || (s == pqsOpenReplied && FDataAvailable);
  // Detached first: a batch dispatched meanwhile still finds the query open, so it is not
  // reported as received in a wrong state.
  DetachState(FConnexionState, FState);
  FState->FStatus = pqsClosed;
  if (running && FConnexionState) SendQueryRequest("CloseQuery", RawByteString());
  {
    std::lock_guard<std::mutex> lock(FState->FDataCS);
    FState->FDataOpen.clear();
    FState->FDataRecords.clear();
  }
  FreeDataStream();
  FDataAvailable = false;
  ClearFields();
  RaisePendingExceptions();
}

void TXKRP2PQuery::ExecSQL(uint32_t&) {
  DropAbortedData();
  RaisePendingExceptions();
  TXKRP2PConnection& conn = CheckedConnexion();
  VT_ASSERT_MSG(FState->FStatus.load() == pqsClosed, u"Attempt not Exec a non-Closed query");
  FState->FLastExecSQLAcquit = 0;
  struct TClosedAtEnd {
    TXKRP2PQueryState& S;
    ~TClosedAtEnd() { S.FStatus = pqsClosed; }
  };
  conn.CheckConnection(0);
  conn.CheckSQLVaccine(FSQL);
  FState->FStatus = pqsExec;
  TClosedAtEnd closedAtEnd{*FState};
  if (!DebugSynchMode() && conn.InTransaction()) {
    SendQueryRequest("ExecSQL", BuildRequestData());
    conn.IncTransactionQueryCount();
    return;
  }
  FState->FCurrentIterator = NextQueryIteration();  // before attaching, as in Open
  conn.AttachQuery(this);
  try {
    ResetDataEvent();
    const int32_t connectionID = conn.ConnectionID();
    SendQueryRequest("ExecSQL", BuildRequestData());
    if (conn.InTransaction()) conn.IncTransactionQueryCount();
    while (FState->FLastExecSQLAcquit.load() == 0) {
      conn.RaisePendingExceptions();
      FState->FDataEvent.WaitFor(5);
      if (FState->FStatus.load() == pqsExecAborted) conn.RaiseLostConnection();
      conn.CheckConnection(connectionID);
    }
  } catch (...) {
    conn.DetachQuery(this);
    throw;
  }
  conn.DetachQuery(this);
}

void TXKRP2PQuery::AbortQuery() { FState->Abort(); }

void TXKRP2PQuery::AttachAsOpenForReplies(TXKRP2PConnection* connexion, int32_t iter) {
  SetConnexion(connexion);
  FState->FStatus = pqsOpen;
  FState->FCurrentIterator = iter;
  connexion->AttachQuery(this);
}

// ======================================================================== unit start and stop

void InitXKRP2PClient() {
  RegisterMiddleware(u"P2PProxy", XKRConnectionClassOf<TXKRP2PConnection>(), XKRQueryClassOf<TXKRP2PQuery>());
}

void FiniXKRP2PClient() { UnRegisterMiddleware(u"P2PProxy"); }

}  // namespace vt
