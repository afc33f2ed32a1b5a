// Peer connections on their own threads: a fake peer on the other end of a socket pair (or a
// loopback connection) drives the handshake, keep-alive, the 3-second and 5-second rules, the
// draining close, sends from many threads and the node's teardown while connections end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "Libraries/XClasses.h"
#include "net/NetTestSupport.h"
#include "net/P2PTestSupport.h"
#include "Networking/UHTTPServer.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

using namespace vt;
using namespace vt::test;

namespace {

class P2PConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    FNode = std::make_unique<TPeerToPeer>(nullptr);
    FNode->SetActive(true);
  }
  void TearDown() override { FNode.reset(); }

  // A server-side connection on a socket pair; the fake peer gets the other end.
  std::unique_ptr<TFakePeer> Accept(TP2PEncryptionMode mode) {
    int fds[2];
    SocketPair(fds);
    FNode->SetConnectionSettings("", mode);
    FNode->TakeConnectionSocket(fds[0], u"127.0.0.1");
    return std::make_unique<TFakePeer>(fds[1]);
  }
  // Reads the node's identification and answers with an XorShift one.
  static void Handshake(TFakePeer& peer) {
    const RawByteString ident = peer.ReadPayload(3000);
    ASSERT_EQ(PacketClassName(ident), "TPOIdentification");
    peer.SendBytes(kP2PMarker);
    peer.SendPayload(IdentificationPayload("Peer", 0, "", ""));
  }
  TP2PConnectionThread* OnlyConnection() {
    TObjectList* list = FNode->Connections()->LockList();
    auto* c = list->Count() == 1 ? static_cast<TP2PConnectionThread*>(list->Items(0)) : nullptr;
    FNode->Connections()->UnLockList();
    return c;
  }
  bool Identified(TP2PConnectionThread* c) {
    return PumpUntil([&] { return c->HasStatus(csIdentificationReceived); }, 3000);
  }
  bool NoConnections(int ms) {
    return PumpUntil([&] { return FNode->ConnectionCount() == 0; }, ms);
  }
  static RawByteString PingPayload() {
    return EncodeRaw("TPOPing", [](TVirtualWriter* w) {
      w->WriteVersion(0);
      w->WriteBoolean(u"Synchronize", false);
    });
  }

  std::unique_ptr<TPeerToPeer> FNode;
};

}  // namespace

TEST_F(P2PConnection, XorShiftHandshakeAndOnePongPerPing) {
  std::unique_ptr<TFakePeer> peer = Accept(emXorShift);
  const RawByteString first = peer->ReadPayload(3000);
  RawByteString rest;
  ASSERT_EQ(PacketClassName(first, &rest), "TPOIdentification");
  TPOIdentification ident;
  TStringStream stream(rest);
  TBinaryReader reader(&stream, 4096);
  ident.ReadFromFiler(&reader);
  EXPECT_EQ(ident.FConnectionNonce.size(), 16u);
  EXPECT_EQ(ident.FMachineName, "");
  EXPECT_EQ(ident.FPort, 0);
  EXPECT_EQ(ident.FReceivedPubKey, "") << "XorShift mode sends no key";
  // The marker arrives in pieces.
  peer->SendBytes("QVN");
  Sleep(30);
  peer->SendBytes("-P2");
  Sleep(30);
  peer->SendBytes("P");
  peer->SendPayload(IdentificationPayload("Peer", 0, "", ""));
  TP2PConnectionThread* c = OnlyConnection();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(Identified(c));
  EXPECT_THROW(c->Free(), Exception) << "a started connection is never freed directly";
  for (int i = 0; i < 3; ++i) peer->SendPayload(PingPayload());
  int pongs = 0;
  for (;;) {
    const RawByteString payload = peer->ReadPayload(700);
    if (payload.empty()) break;
    pongs += PacketClassName(payload) == "TPOPong" ? 1 : 0;
  }
  EXPECT_EQ(pongs, 3);
  ::shutdown(peer->Fd(), SHUT_RDWR);
  EXPECT_TRUE(NoConnections(3000)) << "the peer's close ends the connection";
}

TEST_F(P2PConnection, ECCModeClosesAboutThreeSecondsWithoutIdentification) {
  const uint64_t start = GetTickCount64();
  std::unique_ptr<TFakePeer> peer = Accept(emECC_AES);
  ASSERT_EQ(PacketClassName(peer->ReadPayload(3000)), "TPOIdentification");
  TP2PConnectionThread* c = OnlyConnection();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Send(new TPOPing, true));
  size_t after = 0;
  ASSERT_TRUE(peer->WaitClosed(6000, &after));
  const uint64_t elapsed = GetTickCount64() - start;
  EXPECT_GE(elapsed, 2900u);
  EXPECT_LE(elapsed, 6000u) << "about 3 s (a loaded machine may add a little)";
  EXPECT_EQ(after, 0u) << "the queued packet is dropped with the connection";
  EXPECT_TRUE(NoConnections(2000));
}

TEST_F(P2PConnection, CloseASAPSendsWhatIsQueuedFirst) {
  std::unique_ptr<TFakePeer> peer = Accept(emXorShift);
  Handshake(*peer);
  TP2PConnectionThread* c = OnlyConnection();
  ASSERT_TRUE(Identified(c));
  for (int i = 0; i < 3; ++i) {
    auto* big = new TPOInformationDlg;
    big->SetCompression(p2pcNone);
    big->SetText(String(400000, u'z'));
    ASSERT_TRUE(c->Send(big, true));
  }
  c->CloseASAP();
  size_t bytes = 0;
  ASSERT_TRUE(peer->WaitClosed(10000, &bytes));
  EXPECT_GE(bytes, 3u * 400000u);
  EXPECT_TRUE(NoConnections(2000));
}

// Eight threads send while the connection also receives and answers; everything arrives.
TEST_F(P2PConnection, SendFromManyThreads) {
  std::unique_ptr<TFakePeer> peer = Accept(emXorShift);
  Handshake(*peer);
  TP2PConnectionThread* c = OnlyConnection();
  ASSERT_TRUE(Identified(c));
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([c] {
      for (int i = 0; i < kEach; ++i) {
        auto* request = new TPOInfoRequest;
        request->SetInfo(u"x");
        c->Send(request, true);
      }
    });
  int requests = 0, pongs = 0, sentPings = 0;
  const uint64_t end = GetTickCount64() + 10000;
  while (requests < kThreads * kEach && GetTickCount64() < end) {
    if (sentPings < 50) {
      peer->SendPayload(PingPayload());
      ++sentPings;
    }
    const RawByteString payload = peer->ReadPayload(500);
    if (payload.empty()) continue;
    const std::string name = PacketClassName(payload);
    requests += name == "TPOInfoRequest" ? 1 : 0;
    pongs += name == "TPOPong" ? 1 : 0;
  }
  for (auto& t : senders) t.join();
  while (pongs < sentPings) {
    const RawByteString payload = peer->ReadPayload(1000);
    if (payload.empty()) break;
    pongs += PacketClassName(payload) == "TPOPong" ? 1 : 0;
  }
  EXPECT_EQ(requests, kThreads * kEach);
  EXPECT_EQ(pongs, sentPings);
}

// The node goes while its connections are ending; a connection's teardown may still be calling
// back into it.
TEST_F(P2PConnection, NodeTeardownWhileConnectionsEnd) {
  std::vector<std::unique_ptr<TFakePeer>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(Accept(emXorShift));
    Handshake(*peers.back());
  }
  ASSERT_TRUE(PumpUntil([&] { return FNode->ConnectionCount() == 4; }, 2000));
  // From here on each connection's end waits for the main thread, which is in the teardown.
  int changes = 0;
  FNode->OnConnectionsChanged = [&](TObject*) { ++changes; };
  for (int i = 0; i < 2; ++i) ::shutdown(peers[static_cast<size_t>(i)]->Fd(), SHUT_RDWR);
  FNode.reset();
  EXPECT_GE(changes, 1);
  for (auto& p : peers) EXPECT_TRUE(p->WaitClosed(2000));
}

// A listener whose backlog is full never completes the connect: the connection ends about 5 s
// after its loop starts. A closed port ends it at once.
TEST_F(P2PConnection, ConnectThatNeverCompletesEndsAfterFiveSeconds) {
  {
    const TFullBacklogListener listener;
    const uint64_t start = GetTickCount64();
    TP2PConnectionThread* c = FNode->ConnectToMachine(u"127.0.0.1:" + IntToStr(listener.Port()), true, "", emXorShift);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(NoConnections(9000));
    const uint64_t elapsed = GetTickCount64() - start;
    EXPECT_GE(elapsed, 4900u);
    EXPECT_LE(elapsed, 8500u) << "about 5 s after the loop starts";
  }

  // A port nobody listens on.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  const uint64_t refusedStart = GetTickCount64();
  TLogRecorder log;
  FNode->ConnectToMachine(u"127.0.0.1:" + IntToStr(ntohs(addr.sin_port)), true, "", emXorShift);
  EXPECT_TRUE(NoConnections(3000));
  EXPECT_LE(GetTickCount64() - refusedStart, 2500u) << "at once, not after the 5-s rule";
}

// The node as a protocol of an HTTP server: peers and HTTP clients share the server's port.
TEST(P2PServerProtocol, PeersAndHTTPShareThePort) {
  THTTPServer server(nullptr);
  server.SetActive(false);
  server.SetPort(0);
  server.SetBindIP(u"127.0.0.1");
  server.SetMultiThreaded(true);
  server.SetActive(true);
  ASSERT_TRUE(server.Listening());
  const int port = server.ActualPort();
  TPeerToPeer node(nullptr);
  node.SetMachineName(u"Host");
  node.SetServer(&server);
  node.SetActive(true);
  node.SetConnectionSettings("key", emECC_AES);
  EXPECT_EQ(node.ResolveMachine(u"localhost", false), u"127.0.0.1:" + IntToStr(port));
  EXPECT_EQ(node.Marker(), "QVN-P2P");

  // A second node dials the first by name, through the server.
  TPeerToPeer client(nullptr);
  client.SetActive(true);
  client.SetKnownMachine(u"127.0.0.1:" + IntToStr(port), u"host");
  TP2PConnectionThread* c = client.ConnectToMachine(u"host", true, "key", emECC_AES);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return c->HasStatus(csIdentificationReceived); }, 5000));
  EXPECT_NE(c->FCypherAES, nullptr);
  EXPECT_EQ(c->ConnectedToMachineName(), u"") << "the server side announces no name";
  EXPECT_TRUE(PumpUntil([&] { return node.ConnectionCount() == 1; }, 2000));
  c->Ping();
  EXPECT_TRUE(PumpUntil([&] { return c->LastPingLatency() >= 0; }, 3000));

  // HTTP on the same port still gets the server's answer.
  const int http = ConnectLoopback(port);
  ASSERT_GE(http, 0);
  const std::string request = "GET /nothing HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(http, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(http, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(http);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.0 404") << answer.substr(0, 40);
  client.SetActive(false);
  node.SetActive(false);
  node.SetServer(nullptr);
}
