// Two nodes of this process on 127.0.0.1, each with its own listener: the crypt service with and
// without a connection key, and static routes by address, by host name with port, refused, and
// two at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "net/NetTestSupport.h"
#include "net/P2PTestSupport.h"
#include "Networking/UP2PCrypt.h"
#include "Networking/UP2PStaticRoutes.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

using namespace vt;
using namespace vt::test;

namespace {

std::atomic<TDateTime> gRouteNow{0};
TDateTime RouteNow() { return gRouteNow.load(); }

class P2PServices : public ::testing::Test {
 protected:
  // `beforeStart` is given the connection before its thread starts (what it sends is the first
  // packet after the identification).
  void Start(const RawByteString& key, bool announcePort = true,
             const std::function<void(TP2PConnectionThread*)>& beforeStart = nullptr) {
    for (auto* node : {&FRequester, &FPeer}) {
      *node = std::make_unique<TPeerToPeer>(nullptr);
      (*node)->SetActive(true);
      (*node)->SetConnectionSettings(key, emECC_AES);
    }
    FRequester->SetMachineName(u"Requester");
    FPeer->SetMachineName(u"Peer");
    FRequesterAcceptor = std::make_unique<TP2PAcceptor>(FRequester.get());
    FPeerAcceptor = std::make_unique<TP2PAcceptor>(FPeer.get());
    if (!announcePort) FRequester->SetStandaloneServer(0, u"");
    if (FAnnouncedPort > 0) FRequester->SetStandaloneServer(FAnnouncedPort, u"127.0.0.1");
    FRequester->ResetKnownMachines();
    FPeer->ResetKnownMachines();
    FConnection = FRequester->ConnectToMachine(PeerAddress(), !beforeStart, key, emECC_AES);
    ASSERT_NE(FConnection, nullptr);
    if (beforeStart) {
      beforeStart(FConnection);
      FConnection->Start();
    }
    ASSERT_TRUE(PumpUntil([&] { return FConnection->HasStatus(csIdentificationReceived); }, 3000));
    ASSERT_TRUE(PumpUntil([&] { return FPeer->ConnectionCount() == 1; }, 3000));
  }
  void TearDown() override {
    FRequesterAcceptor.reset();
    FPeerAcceptor.reset();
    FRequester.reset();
    FPeer.reset();
    SetP2PClock(nullptr);
  }
  String PeerAddress() const { return u"127.0.0.1:" + IntToStr(FPeerAcceptor->Port()); }

  // The port the requester announces instead of its listener's (when not 0).
  int FAnnouncedPort = 0;
  std::unique_ptr<TPeerToPeer> FRequester, FPeer;
  std::unique_ptr<TP2PAcceptor> FRequesterAcceptor, FPeerAcceptor;
  TP2PConnectionThread* FConnection = nullptr;
};

RawByteString AskCrypt(TP2PConnectionThread* c, int tag, const RawByteString& data, bool encrypt, bool* answered) {
  CryptRequestWaiter waiter;
  waiter.Tag = tag;
  AddCryptRequestWaiter(&waiter);
  auto* request = new TPOCryptRequest;
  request->SetDataTag(tag);
  request->SetData(data);
  request->SetEncrypt(encrypt);
  c->Send(request, true);
  *answered = waiter.Wait(3000);
  RemoveCryptRequestWaiter(&waiter);
  return waiter.Data;
}

}  // namespace

TEST_F(P2PServices, CryptRequestIsAnsweredWithThePeersKey) {
  Start("a shared connection key");
  bool answered = false;
  const RawByteString sealed = AskCrypt(FConnection, 41, "some value", true, &answered);
  ASSERT_TRUE(answered);
  EXPECT_EQ(CryptWithLocalKey(sealed, false), "some value") << "the peer's key is this process's key here";
  EXPECT_EQ(AskCrypt(FConnection, 42, sealed, false, &answered), "some value");
  EXPECT_EQ(AskCrypt(FConnection, 43, "not enciphered", false, &answered), "") << "what does not decipher is empty";
  EXPECT_TRUE(answered);
}

// A peer is held to 64 KiB frames until its first enciphered frame has proved its key; a first
// request and answer larger than that still arrive (a ping goes first).
TEST_F(P2PServices, LargeFirstEncipheredFramesArrive) {
  const RawByteString value = CryptoRandomBytes(200000);
  CryptRequestWaiter waiter;
  waiter.Tag = 5;
  AddCryptRequestWaiter(&waiter);
  Start("a shared connection key", true, [&](TP2PConnectionThread* c) {
    auto* request = new TPOCryptRequest;
    request->SetDataTag(5);
    request->SetData(value);
    request->SetEncrypt(true);
    c->Send(request, true);
  });
  const bool answered = waiter.Wait(5000);
  RemoveCryptRequestWaiter(&waiter);
  ASSERT_TRUE(answered);
  EXPECT_EQ(CryptWithLocalKey(waiter.Data, false), value);
}

TEST_F(P2PServices, CryptRequestNeedsAConnectionKey) {
  Start("");
  TLogRecorder log;
  bool answered = false;
  EXPECT_EQ(AskCrypt(FConnection, 7, "some value", true, &answered), "");
  EXPECT_TRUE(answered) << "answered with empty data";
  bool logged = false;
  for (const auto& line : log.Summaries()) logged |= line.find("Crypt request refused") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(P2PServices, StaticRouteByAddressAndHostName) {
  Start("route key");
  for (const String& target : {PeerAddress(), u"localhost:" + IntToStr(FPeerAcceptor->Port())}) {
    TP2PConnectionThread* fresh = EstablishStaticRoute(target, FRequester.get());
    ASSERT_NE(fresh, nullptr) << ToUTF8(target);
    EXPECT_NE(fresh, FConnection);
    EXPECT_TRUE(fresh->HasStatus(csServerSide)) << "the peer dialled back";
    // The peer's side of the new connection is acquitted: no purge time any more.
    EXPECT_TRUE(PumpUntil(
        [&] {
          TObjectList* list = FPeer->Connections()->LockList();
          int acquitted = 0;
          for (int i = 0; i < list->Count(); ++i) {
            auto* c = static_cast<TP2PConnectionThread*>(list->Items(i));
            acquitted += c->InitiatedLocally() && c->AutoPurgeTime() == 0 ? 1 : 0;
          }
          FPeer->Connections()->UnLockList();
          return acquitted >= 1;
        },
        3000));
    fresh->Terminate();
  }
  EXPECT_EQ(FConnection->ConnectedToMachineName(), u"") << "the server announced no name";
  EXPECT_EQ(EstablishStaticRoute(u"127.0.0.1:1", FRequester.get()), nullptr) << "no existing connection";
}

TEST_F(P2PServices, TwoRoutesAtOnce) {
  Start("route key");
  TP2PConnectionThread* results[2] = {nullptr, nullptr};
  std::thread a([&] { results[0] = EstablishStaticRoute(PeerAddress(), FRequester.get()); });
  std::thread b([&] { results[1] = EstablishStaticRoute(PeerAddress(), FRequester.get()); });
  PumpUntil([&] { return false; }, 1500);
  a.join();
  b.join();
  ASSERT_NE(results[0], nullptr);
  ASSERT_NE(results[1], nullptr);
  EXPECT_NE(results[0], results[1]) << "each caller gets its own connection";
}

// A peer that cannot dial back answers "Failed": the identifier leaves the pending list, and the
// caller still waits out its 60 seconds (on the injected clock).
TEST_F(P2PServices, FailedRouteEndsAfterItsWait) {
  Start("route key");
  gRouteNow = Now();
  SetP2PClock(&RouteNow);
  const String target = PeerAddress();
  std::atomic<bool> done{false};
  TP2PConnectionThread* result = FConnection;
  // The peer's own answer is replaced by one sent from here, before its dial-back could arrive.
  FRequesterAcceptor.reset();
  std::thread caller([&] {
    result = EstablishStaticRoute(target, FRequester.get());
    done = true;
  });
  String id;
  ASSERT_TRUE(PumpUntil([&] { return !(id = StaticRouteRequests()->CommaText()).empty(); }, 2000));
  TP2PConnectionThread* peerSide = nullptr;
  {
    TObjectList* list = FPeer->Connections()->LockList();
    for (int i = 0; i < list->Count(); ++i)
      if (auto* c = static_cast<TP2PConnectionThread*>(list->Items(i)); c->HasStatus(csServerSide)) peerSide = c;
    ASSERT_NE(peerSide, nullptr);
    auto* failed = new TPOStaticRouteRequest;
    failed->FAction = u"Failed";
    failed->FStaticRouteRequestGUID = id;
    peerSide->Send(failed, true);
    FPeer->Connections()->UnLockList();
  }
  ASSERT_TRUE(PumpUntil([&] { return StaticRouteRequests()->CommaText().empty(); }, 2000));
  PumpUntil([&] { return false; }, 300);
  EXPECT_FALSE(done) << "waits although refused";
  gRouteNow = gRouteNow.load() + 61.0 / 86400;
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 2000));
  caller.join();
  EXPECT_EQ(result, nullptr);
}

// Every "Establish" makes the peer dial a connection that waits up to 60 seconds for its "Acquit":
// a requester's stream of them gets 8 dialled at a time and "Failed" for the rest.
TEST_F(P2PServices, EstablishRequestsAreBoundedPerConnection) {
  // The requester announces a port that takes connections and never answers on them.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 64), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  FAnnouncedPort = ntohs(addr.sin_port);
  Start("route key");
  std::vector<String> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(u"{FLOOD-" + IntToStr(i) + u"}");
    StaticRouteRequests()->Add(ids.back());
    auto* establish = new TPOStaticRouteRequest;
    establish->FAction = u"Establish";
    establish->FStaticRouteRequestGUID = ids.back();
    ASSERT_TRUE(FConnection->Send(establish, true));
  }
  // The answer to this request comes after every "Failed" the peer sent back; those took their
  // identifiers out.
  auto* request = new TPOInfoRequest;
  request->SetInfo(u"LocalTime");
  ASSERT_TRUE(FConnection->Send(request, true));
  ASSERT_TRUE(PumpUntil([&] { return !FRequester->RemoteLocalTime(u"127.0.0.1").empty(); }, 5000));
  int pending = 0;
  {
    TXStringList* list = StaticRouteRequests()->LockList();
    for (const String& id : ids) pending += list->IndexOf(id) >= 0 ? 1 : 0;
    StaticRouteRequests()->UnLockList();
  }
  for (const String& id : ids) StaticRouteRequests()->Remove(id);
  EXPECT_EQ(pending, 8);
  FPeer.reset();
  ::close(silent);
}

// A broadcast makes the receiving node dial every machine it is connected to and send each the
// message; the message ends the connection it came on.
TEST_F(P2PServices, BroadcastReachesTheConnectedMachines) {
  Start("");
  std::vector<String> shown;
  SetP2PUserHooks({[&](const String& text) { shown.push_back(text); }, nullptr, nullptr});
  auto* broadcast = new TPOBroadcastInformationDlg;
  broadcast->SetText(u"to everyone");
  ASSERT_TRUE(FConnection->Send(broadcast, true));
  EXPECT_TRUE(PumpUntil([&] { return !shown.empty(); }, 5000));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].substr(0, 19), u"!Message from Peer ");
  EXPECT_EQ(shown[0].substr(shown[0].size() - 15), u"\r\n\r\nto everyone");
  PumpUntil([&] { return false; }, 2700);
  SetP2PUserHooks({});
}
