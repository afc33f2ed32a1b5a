// The input and output steps of a peer connection without its thread: the marker and the frame
// lengths, the first-frame rule, class lookup, the identification's key checks, output batches
// and the information packets. The threaded loop is covered in CPeerToPeerConnectionTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "Libraries/UCompressor.h"
#include "Libraries/XClasses.h"
#include "net/NetTestSupport.h"
#include "net/P2PTestSupport.h"
#include "support/FaultInjection.h"
#include "Networking/UP2PStaticRoutes.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

using namespace vt;
using namespace vt::test;

namespace {

// A registered class that is no packet.
class TNotAPacket : public TPersistent {
  VT_CLASS(TNotAPacket, TPersistent)
};

}  // namespace

VT_IMPLEMENT_CLASS_CREATE(TNotAPacket, TPersistent)

namespace {

struct TFreeConnection {
  void operator()(TP2PConnectionThread* c) const { c->Free(); }
};
using TConnectionPtr = std::unique_ptr<TP2PConnectionThread, TFreeConnection>;

class P2PInput : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterClass(TNotAPacket::StaticClass());
    FNode = std::make_unique<TPeerToPeer>(nullptr);
    FNode->SetMachineName(u"Self");
    FNode->ResetKnownMachines();
  }
  void TearDown() override { UnRegisterClass(TNotAPacket::StaticClass()); }

  // A connection that was never started; with a socket when output is to be looked at.
  TConnectionPtr Connection(TP2PEncryptionMode mode, bool withSocket = false, bool serverSide = true) {
    TConnectionPtr c(new TP2PConnectionThread);
    c->SetPeerToPeer(FNode.get());
    c->SetEncryptionMode(mode);
    c->FRemoteAddr = u"10.1.2.3";
    if (serverSide) {
      c->AddStatus(csServerSide);
      c->FConnectionNonce = RawByteString(16, 'N');
    }
    if (withSocket) {
      int fds[2];
      SocketPair(fds);
      c->AdoptSocket(fds[0]);
      FPeerFds.push_back(fds[1]);
    }
    return c;
  }
  ~P2PInput() override {
    for (const int fd : FPeerFds) ::close(fd);
  }

  static RawByteString Scrambled(const RawByteString& payload) { return Framed(ScrambleFrame(payload)); }
  // An ECC_AES connection that a peer with a signed key set identified itself on; `peer` protects
  // what that peer sends next, with the connection key `peerKey` (the connection's is empty).
  TConnectionPtr IdentifiedConnection(TP2PFrameState& peer, const RawByteString& name = "Peer", int port = 0,
                                      const RawByteString& peerKey = "") {
    TConnectionPtr c = Connection(emECC_AES, true);
    const TECCKeyPair keys = ECCMakeKeyPair(), ephemeral = ECCMakeKeyPair();
    const RawByteString set = keys.PublicKey + ephemeral.PublicKey + ECCSign(keys, SHA3_256(ephemeral.PublicKey));
    c->ProcessInput(kP2PMarker + Scrambled(IdentificationPayload(name, port, set, "")));
    EXPECT_TRUE(c->RemoteKeyVerified());
    peer.FRawKey = peerKey;
    peer.FSharedSecret = ECCSharedSecret(ephemeral, GetLocalPubKeyData().substr(33, 33));
    peer.FConnectionNonce = c->FConnectionNonce;
    SetupCipher(peer);
    return c;
  }
  // The same, followed by the peer's first enciphered frame (a ping).
  TConnectionPtr VerifiedConnection(TP2PFrameState& peer, const RawByteString& name = "Peer", int port = 0) {
    TConnectionPtr c = IdentifiedConnection(peer, name, port);
    EXPECT_TRUE(c->ProcessInput(Protected(peer, PingPayload())));
    return c;
  }
  static RawByteString PingPayload() {
    return EncodeRaw("TPOPing", [](TVirtualWriter* w) {
      w->WriteVersion(0);
      w->WriteBoolean(u"Synchronize", false);
    });
  }
  static RawByteString Protected(TP2PFrameState& peer, RawByteString payload) {
    ProtectFrame(peer, payload);
    return Framed(payload);
  }
  static RawByteString XorShiftIdentification(const RawByteString& name = "Peer", int port = 0) {
    return Scrambled(IdentificationPayload(name, port, "", ""));
  }
  // The message an input step raises, or "" when it raises nothing.
  static std::string RaisedBy(TP2PConnectionThread* c, const RawByteString& bytes) {
    try {
      c->ProcessInput(bytes);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  static RawByteString Header(int32_t length) {
    RawByteString h(4, '\0');
    for (int i = 0; i < 4; ++i) h[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(length) >> (8 * i)) & 0xFF);
    return h;
  }
  // The frames of an output batch (marker skipped).
  static std::vector<RawByteString> Frames(RawByteString batch) {
    if (batch.compare(0, 7, kP2PMarker) == 0) batch.erase(0, 7);
    std::vector<RawByteString> frames;
    size_t at = 0;
    while (at + 4 <= batch.size()) {
      uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(batch[at + static_cast<size_t>(i)])) << (8 * i);
      frames.push_back(batch.substr(at + 4, n));
      at += 4 + n;
    }
    EXPECT_EQ(at, batch.size());
    return frames;
  }

  // The one packet of the connection's next output batch, read back into `packet` (an XorShift
  // frame of the class expected).
  static void ReadBackOnly(TP2PConnectionThread* c, TP2PPacketObject& packet) {
    const std::vector<RawByteString> out = Frames(c->TakeOutputBatch());
    ASSERT_EQ(out.size(), 1u);
    RawByteString payload = out[0], rest;
    TP2PFrameState plain;
    ASSERT_TRUE(CheckFrame(plain, payload));
    ASSERT_EQ(PacketClassName(payload, &rest), ToUTF8(packet.ClassName()));
    TStringStream stream(rest);
    TBinaryReader reader(&stream, 4096);
    packet.ReadFromFiler(&reader);
  }

  std::unique_ptr<TPeerToPeer> FNode;
  std::vector<int> FPeerFds;
};

}  // namespace

TEST_F(P2PInput, MarkerInPiecesThenIdentification) {
  TConnectionPtr c = Connection(emXorShift);
  EXPECT_FALSE(c->ProcessInput("QV"));
  EXPECT_FALSE(c->ProcessInput("N-P2"));
  EXPECT_FALSE(c->ProcessInput("P")) << "the marker is complete and dropped";
  const RawByteString ident = XorShiftIdentification("Peer", 3562);
  EXPECT_FALSE(c->ProcessInput(ident.substr(0, 9)));
  EXPECT_TRUE(c->ProcessInput(ident.substr(9)));
  EXPECT_TRUE(c->HasStatus(csIdentificationReceived));
  EXPECT_EQ(c->ConnectedToMachineName(), u"Peer");
  EXPECT_EQ(c->RemoteIPPort(), u"10.1.2.3:3562");
  EXPECT_EQ(c->RemoteVersionCapabilities(), u",ADV,SLZ,");
  EXPECT_EQ(FNode->ResolveMachine(u"PEER", false), u"") << "a peer without a verified key is not recorded";
  EXPECT_EQ(c->FCypherAES, nullptr) << "XorShift mode has no cipher";
}

// A length is refused as soon as its 4 bytes are there, before any of the frame is buffered.
TEST_F(P2PInput, FrameLengthLimits) {
  struct TCase {
    const char* what;
    bool identified;
    RawByteString input;
    std::string raised;
    int32_t maxFrame = kP2PMaxFrameLength;
  } cases[] = {
      {"largest length accepted", true, Header(kP2PMaxFrameLength), ""},
      {"one more refused before the body", true, Header(kP2PMaxFrameLength + 1), "Input packet is too long."},
      {"negative length", true, Header(-1), "Invalid packet length."},
      {"64 KiB before the identification", false, kP2PMarker + Header(65536), ""},
      {"above 64 KiB before the identification", false, kP2PMarker + Header(65537), "Input packet is too long."},
      {"MaxFrameSize once identified", true, Header(1000), "", 1000},
      {"above MaxFrameSize once identified", true, Header(1001), "Input packet is too long.", 1000},
      {"a lower MaxFrameSize also before", false, kP2PMarker + Header(1001), "Input packet is too long.", 1000},
      {"check byte wrong", false, kP2PMarker + Header(6) + "abcdef", "Integrity check failed."},
      {"empty frame: no class name", true, Header(0), "TBinaryReader, unexpected end of data"},
  };
  for (const TCase& t : cases) {
    TConnectionPtr c = Connection(emXorShift);
    c->SetMaxFrameLength(t.maxFrame);
    if (t.identified) {
      ASSERT_TRUE(c->ProcessInput(kP2PMarker + XorShiftIdentification()));
    }
    EXPECT_EQ(RaisedBy(c.get(), t.input), t.raised) << t.what;
  }
}

// A small frame never inflates beyond what a frame may hold: 64 KiB before the identification,
// MaxFrameSize after it (a few kilobytes of deflate would otherwise decode to gigabytes).
// A peer whose signed key set verified may still hold another connection key: that shows only at
// the tag of its first enciphered frame, once the whole frame is in. Until that frame has passed,
// a frame is held to 64 KiB and refused before it is buffered (three such peers declaring 380 MiB
// each would cost the node over a gigabyte). This side in turn sends a ping before a first
// enciphered frame above 64 KiB, so that a peer holding it to the same rule reads it.
TEST_F(P2PInput, UntilItsKeyIsProvedAPeerIsHeldTo64KiB) {
  constexpr int32_t k380MiB = 380 << 20;
  struct TCase {
    const char* what;
    bool proved;
    int32_t length;
    std::string raised;
  } cases[] = {
      {"64 KiB before the first enciphered frame", false, 65536, ""},
      {"one byte more before it", false, 65537, "Input packet is too long."},
      {"380 MiB before it", false, k380MiB, "Input packet is too long."},
      {"380 MiB once it passed", true, k380MiB, ""},
  };
  for (const TCase& t : cases) {
    TP2PFrameState peer;
    TConnectionPtr c = t.proved ? VerifiedConnection(peer) : IdentifiedConnection(peer);
    EXPECT_EQ(RaisedBy(c.get(), Header(t.length)), t.raised) << t.what;
  }
  {
    TP2PFrameState impostor;
    TConnectionPtr c = IdentifiedConnection(impostor, "Peer", 0, "another connection key");
    EXPECT_EQ(RaisedBy(c.get(), Protected(impostor, PingPayload())), "Integrity check failed.");
  }
  for (const int size : {1000, 70000}) {
    TP2PFrameState peer;
    TConnectionPtr c = IdentifiedConnection(peer);
    c->AddStatus(csIdentificationSent);
    auto* message = new TPOInformationDlg;
    message->SetCompression(p2pcNone);
    message->SetText(String(static_cast<size_t>(size), u'x'));
    ASSERT_TRUE(c->Send(message, true));
    std::vector<std::string> classes;
    for (RawByteString frame : Frames(c->TakeOutputBatch())) {
      if (classes.empty()) {
        EXPECT_LE(frame.size(), 65536u) << size;
      }
      ASSERT_TRUE(CheckFrame(peer, frame)) << size;
      classes.push_back(PacketClassName(frame));
    }
    const std::vector<std::string> expected = size > 65536 ? std::vector<std::string>{"TPOPing", "TPOInformationDlg"}
                                                           : std::vector<std::string>{"TPOInformationDlg"};
    EXPECT_EQ(classes, expected) << size;
    EXPECT_EQ(c->LastPingLatency(), size > 65536 ? -1 : 0) << "the ping is timed like any other";
  }
}

TEST_F(P2PInput, FramesDecodeNoLargerThanAFrameMayBe) {
  auto deflated = [](const RawByteString& className, size_t padding) {
    const RawByteString raw = EncodeRaw(className, [padding](TVirtualWriter* w) {
      w->WriteVersion(0);
      w->WriteBoolean(u"Synchronize", false);
      w->WriteDataString(u"Padding", RawByteString(padding, 'A'));
    });
    return CompressString(DeCompressString(raw, 0), 0, cfDeflateBest);
  };
  {
    TConnectionPtr c = Connection(emXorShift);
    const RawByteString bomb = deflated("TPOIdentification", 70000);
    ASSERT_LT(bomb.size(), 1000u);
    EXPECT_THAT(RaisedBy(c.get(), kP2PMarker + Scrambled(bomb)), ::testing::HasSubstr("decodes to more than 65536 bytes"));
  }
  {
    TConnectionPtr c = Connection(emXorShift);
    c->SetMaxFrameLength(100000);
    ASSERT_TRUE(c->ProcessInput(kP2PMarker + XorShiftIdentification()));
    EXPECT_THAT(RaisedBy(c.get(), Scrambled(deflated("TPOPing", 200000))),
                ::testing::HasSubstr("decodes to more than 100000 bytes"));
  }
}

TEST_F(P2PInput, IdentificationComesFirstAndOnce) {
  const RawByteString ping = Scrambled(EncodeRaw("TPOPing", [](TVirtualWriter* w) {
    w->WriteVersion(0);
    w->WriteBoolean(u"Synchronize", false);
  }));
  const RawByteString unknown = Scrambled(EncodeRaw("TPONoSuchPacket", nullptr));
  {
    TConnectionPtr c = Connection(emXorShift);
    EXPECT_EQ(RaisedBy(c.get(), kP2PMarker + ping), "Packet \"TPOPing\" before the identification");
  }
  {
    TLogRecorder log;
    TConnectionPtr c = Connection(emXorShift);
    EXPECT_EQ(RaisedBy(c.get(), kP2PMarker + unknown), "Packet \"TPONoSuchPacket\" before the identification");
    ASSERT_FALSE(log.Summaries().empty());
    EXPECT_EQ(log.Summaries()[0], "MSG: Unknown packet class \"TPONoSuchPacket\"");
  }
  {
    TConnectionPtr c = Connection(emXorShift, true);
    ASSERT_TRUE(c->ProcessInput(kP2PMarker + XorShiftIdentification()));
    c->TakeOutputBatch();  // nothing queued yet: no identification of ours either
    EXPECT_TRUE(c->ProcessInput(unknown)) << "skipped after the identification";
    EXPECT_TRUE(c->ProcessInput(ping)) << "the next frame is still read";
    c->AddStatus(csIdentificationSent);
    TPOPong pong;
    ReadBackOnly(c.get(), pong);
    EXPECT_EQ(RaisedBy(c.get(), Scrambled(EncodeRaw("TNotAPacket", nullptr))), "Invalid packet class \"TNotAPacket\"");
    EXPECT_EQ(RaisedBy(c.get(), XorShiftIdentification()), "Multiple identification packets");
    EXPECT_TRUE(c->Terminated());
  }
  for (const int version : {2, 4}) {
    TConnectionPtr c = Connection(emXorShift);
    EXPECT_EQ(RaisedBy(c.get(), kP2PMarker + Scrambled(IdentificationPayload("Peer", 0, "", "", version))),
              "TPOIdentification.ReadFromFiler : unknown archive version " + std::to_string(version));
    EXPECT_FALSE(c->HasStatus(csIdentificationReceived));
  }
}

// What a peer names travels into the known machines ("name=address" lines), the thread's name and
// log lines: a machine name with a control character or "=", or longer than a host name, and a
// port that is no port are refused; a packet class nobody knows is logged cut and on one line.
TEST_F(P2PInput, PeerNamesAndPortsAreChecked) {
  struct TCase {
    RawByteString name;
    int64_t port;
    const char* raised;
  } cases[] = {
      {RawByteString(255, 'a'), 65535, ""},
      {"far=10.9.9.9", 0, "TPOIdentification: invalid machine name \"far=10.9.9.9\""},
      {"x\r\n01/01/24 - forged", 0, "TPOIdentification: invalid machine name \"x??01/01/24 - forged\""},
      {RawByteString(256, 'a'), 0,
       "TPOIdentification: invalid machine name \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa... (256 characters)\""},
      {"Peer", 65536, "TPOIdentification: invalid port 65536"},
      {"Peer", -1, "TPOIdentification: invalid port -1"},
      {"Peer", (int64_t{1} << 32) + 80, "TPOIdentification: invalid port 4294967376"},
  };
  for (const TCase& t : cases) {
    TConnectionPtr c = Connection(emXorShift);
    EXPECT_EQ(RaisedBy(c.get(), kP2PMarker + Scrambled(IdentificationPayload(t.name, t.port, "", ""))), t.raised)
        << t.name;
    EXPECT_EQ(c->HasStatus(csIdentificationReceived), *t.raised == 0) << t.name;
  }

  TLogRecorder log;
  TConnectionPtr c = Connection(emXorShift, true);
  ASSERT_TRUE(c->ProcessInput(kP2PMarker + XorShiftIdentification()));
  const RawByteString forged = "TPOX\r\n01/01/24 - 00:00:00 - forged" + RawByteString(1 << 16, 'x');
  EXPECT_TRUE(c->ProcessInput(Scrambled(EncodeRaw(forged, nullptr)))) << "skipped, the connection goes on";
  ASSERT_EQ(log.Summaries().size(), 1u);
  EXPECT_EQ(log.Summaries()[0], "MSG: Unknown packet class \"TPOX??01/01/24 - 00:00:00 - forged" + std::string(30, 'x') +
                                    "... (65570 characters)\"");
}

TEST_F(P2PInput, IdentificationKeyChecks) {
  const TECCKeyPair peerStatic = ECCMakeKeyPair();
  const TECCKeyPair peerEphemeral = ECCMakeKeyPair();
  const RawByteString goodSet =
      peerStatic.PublicKey + peerEphemeral.PublicKey + ECCSign(peerStatic, SHA3_256(peerEphemeral.PublicKey));
  const RawByteString badSet =
      peerStatic.PublicKey + peerEphemeral.PublicKey + ECCSign(peerStatic, SHA3_256(peerStatic.PublicKey));
  // Only a peer whose signed key set verified is recorded among the known machines (by the port
  // it announced), and only once its first enciphered frame passed: a bare key or none proves
  // nothing, so anyone could claim a name with it.
  struct TCase {
    const char* what;
    TP2PEncryptionMode mode;
    RawByteString pubKey;
    bool identified;
    bool recorded;
  } cases[] = {
      {"XorShift without key", emXorShift, "", true, false},
      {"ECC_AES without key", emECC_AES, "", false, false},
      {"ECC_AES with a bare key", emECC_AES, peerEphemeral.PublicKey, true, false},
      {"ECC_AES with a signed set", emECC_AES, goodSet, true, true},
      {"ECC_AES with a forged set", emECC_AES, badSet, false, false},
      {"XorShift with a forged set", emXorShift, badSet, false, false},
      {"XorShift with a key", emXorShift, goodSet, false, false},
  };
  const RawByteString localEphemeral = GetLocalPubKeyData().substr(33, 33);
  for (const TCase& t : cases) {
    FNode->ResetKnownMachines();
    TConnectionPtr c = Connection(t.mode);
    c->ProcessInput(kP2PMarker + Scrambled(IdentificationPayload("Peer", 3562, t.pubKey, "")));
    EXPECT_EQ(c->HasStatus(csIdentificationReceived), t.identified) << t.what;
    EXPECT_EQ(c->HasStatus(csCloseASAP), !t.identified) << t.what;
    EXPECT_EQ(FNode->ResolveMachine(u"peer", false), u"") << t.what << ": nothing recorded before an enciphered frame";
    if (t.identified && t.mode == emECC_AES) {
      TP2PFrameState peer;
      peer.FSharedSecret = ECCSharedSecret(peerEphemeral, localEphemeral);
      peer.FConnectionNonce = c->FConnectionNonce;
      SetupCipher(peer);
      EXPECT_TRUE(c->ProcessInput(Protected(peer, PingPayload()))) << t.what;
    }
    EXPECT_EQ(FNode->ResolveMachine(u"peer", false), t.recorded ? u"10.1.2.3:3562" : u"") << t.what;
    if (t.identified && t.mode == emECC_AES) {
      EXPECT_EQ(c->FSharedSecret, ECCSharedSecret(peerEphemeral, localEphemeral)) << t.what;
      EXPECT_NE(c->FCypherAES, nullptr);
      EXPECT_EQ(c->RemotePubKeyHash(), ECCPubKeyHash(t.pubKey.size() == 33 ? t.pubKey : peerStatic.PublicKey));
    }
  }
  // The client side takes the server's nonce; the server side keeps its own.
  TConnectionPtr client = Connection(emXorShift, false, false);
  client->ProcessInput(kP2PMarker + Scrambled(IdentificationPayload("", 0, "", RawByteString(16, 'S'))));
  EXPECT_EQ(client->FConnectionNonce, RawByteString(16, 'S'));
  TConnectionPtr server = Connection(emXorShift);
  server->ProcessInput(kP2PMarker + Scrambled(IdentificationPayload("", 0, "", RawByteString(16, 'S'))));
  EXPECT_EQ(server->FConnectionNonce, RawByteString(16, 'N'));
}

// Identification and replies, even from verified peers, never take over the node's own entries or
// empty names; a reply is merged only when requested, and only from a verified peer.
TEST_F(P2PInput, PeersCannotTakeOverBuiltInNames) {
  for (const char* name : {"localhost", "127.0.0.1", "SELF", ""}) {
    TP2PFrameState peer;
    TConnectionPtr c = VerifiedConnection(peer, name, 9999);
    EXPECT_TRUE(c->HasStatus(csIdentificationReceived)) << name;
  }
  EXPECT_EQ(FNode->ResolveMachine(u"localhost", false), u"127.0.0.1");
  EXPECT_EQ(FNode->ResolveMachine(u"self", false).find(u"9999"), String::npos);

  const auto replyPayload = [](const char* info, std::vector<RawByteString> lines) {
    return EncodeRaw("TPOInfoReply", [&](TVirtualWriter* w) {
      w->WriteVersion(0);
      w->WriteBoolean(u"Synchronize", false);
      w->WriteVersion(0);
      w->WriteDataString(u"Info", info);
      w->WriteVersion(0);
      TRawByteStringList list;
      for (const auto& l : lines) list.Add(l);
      WriteRawByteStringList(w, &list, true);
    });
  };
  const RawByteString known = replyPayload("KnownMachines", {"far=10.9.9.9:1", "localhost=6.6.6.6", "=x", "self=6.6.6.6"});
  const auto request = [](TP2PConnectionThread* c) {
    auto* r = new TPOInfoRequest;
    r->SetInfo(u"KnownMachines");
    ASSERT_TRUE(c->Send(r, true));
  };
  {
    TLogRecorder log;
    TConnectionPtr plain = Connection(emXorShift, true);
    ASSERT_TRUE(plain->ProcessInput(kP2PMarker + XorShiftIdentification()));
    request(plain.get());
    plain->ProcessInput(Scrambled(known));
    EXPECT_EQ(FNode->ResolveMachine(u"far", false), u"") << "a reply from a peer whose key was not verified is dropped";
  }
  TP2PFrameState peer;
  TConnectionPtr c = VerifiedConnection(peer);
  const auto reply = [&](const char* info, std::vector<RawByteString> lines) {
    return Protected(peer, replyPayload(info, std::move(lines)));
  };
  {
    TLogRecorder log;
    c->ProcessInput(Protected(peer, known));
    EXPECT_EQ(FNode->ResolveMachine(u"far", false), u"") << "an unrequested reply is dropped";
  }
  request(c.get());
  c->ProcessInput(Protected(peer, known));
  EXPECT_EQ(FNode->ResolveMachine(u"far", false), u"10.9.9.9:1");
  EXPECT_EQ(FNode->ResolveMachine(u"localhost", false), u"127.0.0.1");
  c->ProcessInput(Protected(peer, known));
  c->ProcessInput(reply("LocalTime", {"46000.5"}));
  EXPECT_EQ(FNode->RemoteLocalTime(u"10.1.2.3").substr(0, 10), u"46000.5\r\n;");
  EXPECT_NE(RaisedBy(c.get(), reply("Other", {})).find("Other"), std::string::npos) << "an unknown Info ends the connection";
}

TEST_F(P2PInput, InfoRequestsAndPingLatency) {
  TConnectionPtr c = Connection(emXorShift, true);
  ASSERT_TRUE(c->ProcessInput(kP2PMarker + XorShiftIdentification()));
  c->AddStatus(csIdentificationSent);
  const auto answer = [&](const char* info) {
    auto* request = new TPOInfoRequest;
    request->SetInfo(UTF8Decode(info));
    c->ProcessInput(Scrambled(EncodePacket(request)));
    delete request;
    TPOInfoReply reply;
    ReadBackOnly(c.get(), reply);
    EXPECT_EQ(reply.Info(), UTF8Decode(info));
    return reply.Data()->Text();
  };
  EXPECT_EQ(answer("localtime"), u"Unknown info \"localtime\"\r\n");
  const String known = answer("KnownMachines");
  EXPECT_NE(known.find(u"localhost=127.0.0.1\r\n"), String::npos);
  double now = 0;
  const String localTime = answer("LocalTime");
  ASSERT_TRUE(TryStrToFloat(localTime.substr(0, localTime.size() - 2), now));
  EXPECT_NEAR(now, Now(), 1.0 / 86400 * 5);

  c->Ping();
  EXPECT_EQ(c->LastPingLatency(), -1);
  c->TakeOutputBatch();
  auto* pong = new TPOPong;
  c->ProcessInput(Scrambled(EncodePacket(pong)));
  delete pong;
  EXPECT_GE(c->LastPingLatency(), 0);
}

TEST_F(P2PInput, OutputBatches) {
  TConnectionPtr c = Connection(emXorShift, true);
  auto* ident = new TPOIdentification;
  ident->FEncryptionMode = emXorShift;
  ASSERT_TRUE(c->Send(ident, true));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(c->Send(new TPOPing, true));
  const RawByteString first = c->TakeOutputBatch();
  EXPECT_EQ(first.compare(0, 7, kP2PMarker), 0);
  EXPECT_EQ(Frames(first).size(), 1u) << "the marker and the identification alone";
  EXPECT_EQ(Frames(c->TakeOutputBatch()).size(), 30u) << "thirty small packets leave in one batch";
  // Frames of about 50,000 bytes: the third takes the batch past 131,071 bytes and is its last.
  for (int i = 0; i < 4; ++i) {
    auto* big = new TPOInformationDlg;
    big->SetCompression(p2pcNone);
    big->SetText(String(50000, u'x'));
    ASSERT_TRUE(c->Send(big, true));
  }
  EXPECT_EQ(Frames(c->TakeOutputBatch()).size(), 3u);
  EXPECT_EQ(Frames(c->TakeOutputBatch()).size(), 1u);
  EXPECT_EQ(c->TakeOutputBatch(), "");
}

// ECC_AES: after our identification nothing goes until the peer's has been executed; then the
// queued packets go in order, enciphered with keys the peer derives alike.
TEST_F(P2PInput, AESQueueWaitsForThePeer) {
  TConnectionPtr c = Connection(emECC_AES, true);
  c->FRawKey = "shared connection key";
  auto* ident = new TPOIdentification;
  ident->FConnectionNonce = c->FConnectionNonce;
  ASSERT_TRUE(c->Send(ident, true));
  ASSERT_TRUE(c->Send(new TPOPing, true));
  auto* info = new TPOInfoRequest;
  info->SetInfo(u"x");
  ASSERT_TRUE(c->Send(info, true));
  const std::vector<RawByteString> first = Frames(c->TakeOutputBatch());
  ASSERT_EQ(first.size(), 1u);
  RawByteString ours = first[0];
  TP2PFrameState plain;
  ASSERT_TRUE(CheckFrame(plain, ours)) << "the identification is scrambled";
  RawByteString rest;
  ASSERT_EQ(PacketClassName(ours, &rest), "TPOIdentification");
  EXPECT_EQ(c->TakeOutputBatch(), "") << "nothing else before the peer's identification";

  const TECCKeyPair peer = ECCMakeKeyPair();
  c->ProcessInput(kP2PMarker + Scrambled(IdentificationPayload("Peer", 0, peer.PublicKey, "")));
  ASSERT_TRUE(c->HasStatus(csIdentificationReceived));
  TP2PFrameState peerState;
  peerState.FRawKey = "shared connection key";
  peerState.FSharedSecret = ECCSharedSecret(peer, GetLocalPubKeyData().substr(33, 33));
  peerState.FConnectionNonce = c->FConnectionNonce;
  SetupCipher(peerState);
  const std::vector<RawByteString> frames = Frames(c->TakeOutputBatch());
  ASSERT_EQ(frames.size(), 2u);
  RawByteString a = frames[0], b = frames[1];
  ASSERT_TRUE(CheckFrame(peerState, a));
  ASSERT_TRUE(CheckFrame(peerState, b));
  EXPECT_EQ(PacketClassName(a), "TPOPing");
  EXPECT_EQ(PacketClassName(b), "TPOInfoRequest");
  // And the peer's enciphered frames are read back.
  RawByteString pong = EncodeRaw("TPOPong", [](TVirtualWriter* w) {
    w->WriteVersion(0);
    w->WriteBoolean(u"Synchronize", false);
  });
  ProtectFrame(peerState, pong);
  EXPECT_TRUE(c->ProcessInput(Framed(pong)));
  RawByteString wrongKey = EncodeRaw("TPOPong", nullptr);
  TP2PFrameState other;
  other.FRawKey = "another key";
  other.FSharedSecret = peerState.FSharedSecret;
  other.FConnectionNonce = peerState.FConnectionNonce;
  other.FSendCounter = peerState.FSendCounter;
  SetupCipher(other);
  ProtectFrame(other, wrongKey);
  EXPECT_EQ(RaisedBy(c.get(), Framed(wrongKey)), "Integrity check failed.");
}

TEST_F(P2PInput, InformationMessageGoesThroughTheHook) {
  String shown;
  bool silent = false;
  SetP2PUserHooks({[&](const String& text) { shown = text; }, [&] { return silent; }, nullptr});
  TConnectionPtr c = Connection(emXorShift);
  ASSERT_TRUE(c->ProcessInput(kP2PMarker + XorShiftIdentification("Peer")));
  TPOInformationDlg message;
  message.SetText(u"caf\u00e9 \u4e2d");
  ASSERT_TRUE(c->ProcessInput(Scrambled(EncodePacket(&message))));
  EXPECT_EQ(shown.substr(0, 19), u"!Message from Peer ");
  EXPECT_EQ(shown.substr(shown.size() - 11), u")\r\n\r\ncaf\u00e9 ?") << "characters outside the code page are replaced";
  EXPECT_TRUE(c->Terminated()) << "the message ends its connection";
  shown.clear();
  silent = true;
  TConnectionPtr quiet = Connection(emXorShift);
  quiet->ProcessInput(kP2PMarker + XorShiftIdentification("Peer"));
  quiet->ProcessInput(Scrambled(EncodePacket(&message)));
  EXPECT_EQ(shown, u"");
  // A hook that raises on the main thread ends the message's connection with its error, and the
  // connection no longer names the packet as the one it waits for.
  SetP2PUserHooks({[](const String&) { throw Exception(u"no desktop to show it on"); }, nullptr, nullptr});
  TConnectionPtr failing = Connection(emXorShift);
  failing->ProcessInput(kP2PMarker + XorShiftIdentification("Peer"));
  EXPECT_EQ(RaisedBy(failing.get(), Scrambled(EncodePacket(&message))), "no desktop to show it on");
  EXPECT_EQ(failing->FSynchronizedPacketObject, nullptr);
  SetP2PUserHooks({});
}

// Misuse of a connection is a consistency failure that leaves it as it was: a connect without a
// node, a send of no packet.
TEST_F(P2PInput, ConnectWithoutANodeAndSendOfNoPacketAreConsistencyFailures) {
  TConnectionPtr c = Connection(emXorShift, true, false);
  EXPECT_THROW(c->Connect(nullptr, u"127.0.0.1:1", ""), EAssertionFailed);
  EXPECT_THROW(c->Send(nullptr, false), EAssertionFailed);
  EXPECT_THROW(c->Send(nullptr, true), EAssertionFailed);
  EXPECT_TRUE(c->Send(new TPOPing, true)) << "the connection still sends";
}

// The system refuses the socket of an outgoing connection, or its bind to the node's address: the
// consistency failure names the error number, the descriptor is closed, and the next try connects.
TEST_F(P2PInput, RefusedSocketOrBindOfAConnectIsAConsistencyFailure) {
  test::TLoopbackListener listener;
  FNode->SetStandaloneServer(listener.Port(), u"127.0.0.1");
  const String target = u"127.0.0.1:" + IntToStr(listener.Port());
  struct Case {
    TSysCall refused;
    int error;
    const char16_t* message;
  };
  const Case cases[] = {
      {scSocket, EMFILE, u"Failed to create a socket, Error #10024"},
      {scBind, EADDRINUSE, u"Failed to bind a socket, Error #10098"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SysCallName(c.refused));
    TConnectionPtr connection = Connection(emXorShift, false, false);
    String raised;
    {
      test::TSysCallPlan plan;
      plan.Kinds = {c.refused};
      plan.FailAt = 1;
      plan.Errno = c.error;
      test::TSysCallFaults faults(plan);
      try {
        connection->Connect(FNode.get(), target, "");
      } catch (const EAssertionFailed& e) {
        raised = e.Message;
      }
      EXPECT_TRUE(faults.Fired());
      EXPECT_EQ(faults.Count(scClose), c.refused == scBind ? 1 : 0) << "the socket made is closed";
    }
    EXPECT_EQ(raised.substr(0, std::char_traits<char16_t>::length(c.message)), c.message) << UTF8Encode(raised);
    EXPECT_TRUE(connection->Connect(FNode.get(), target, "")) << "a second try connects";
  }
}

// A late "Incoming" (its caller gave up) closes that connection instead of acquitting it, or it
// would never be purged; "Acquit" clears the purge time.
TEST_F(P2PInput, StaticRouteAnswersOnTheConnection) {
  TConnectionPtr c = Connection(emXorShift, true);
  ASSERT_TRUE(c->ProcessInput(kP2PMarker + XorShiftIdentification()));
  const auto route = [](const char* action, const char* id) {
    TPOStaticRouteRequest packet;
    packet.FAction = UTF8Decode(action);
    packet.FStaticRouteRequestGUID = UTF8Decode(id);
    return Scrambled(EncodePacket(&packet));
  };
  c->SetAutoPurgeTime(46000);
  c->ProcessInput(route("Acquit", "{X}"));
  EXPECT_EQ(c->AutoPurgeTime(), 0);
  c->ProcessInput(route("Something else", "{X}"));
  EXPECT_FALSE(c->HasStatus(csCloseASAP));
  c->ProcessInput(route("Incoming", "{NOT-PENDING}"));
  EXPECT_TRUE(c->HasStatus(csCloseASAP));

  TConnectionPtr pending = Connection(emXorShift, true);
  ASSERT_TRUE(pending->ProcessInput(kP2PMarker + XorShiftIdentification()));
  pending->AddStatus(csIdentificationSent);
  StaticRouteRequests()->Add(u"{PENDING}");
  pending->ProcessInput(route("Incoming", "{PENDING}"));
  TXStringList* list = StaticRouteRequests()->LockList();
  EXPECT_EQ(list->GetObject(list->IndexOf(u"{PENDING}")), pending.get());
  StaticRouteRequests()->UnLockList();
  StaticRouteRequests()->Remove(u"{PENDING}");
  TPOStaticRouteRequest answer;
  ReadBackOnly(pending.get(), answer);
  EXPECT_EQ(answer.FAction, u"Acquit");
}

// Idle callbacks run from the last registered to the first; one that returns true ends the walk,
// and so does a change of the registrations. Destroy notifications run last to first.
TEST_F(P2PInput, IdleCallbacksAndDestroyNotifications) {
  std::vector<std::string> calls;
  {
    TConnectionPtr c = Connection(emXorShift);
    int a = 0, b = 0, d = 0;
    bool bDone = false;
    c->RegisterIdleEvent({&a, 0, [&](TP2PConnectionThread*) { calls.push_back("a"); return false; }});
    c->RegisterIdleEvent({&b, 0, [&](TP2PConnectionThread*) { calls.push_back("b"); return bDone; }});
    EXPECT_FALSE(c->ExecuteIdleEvents());
    bDone = true;
    EXPECT_TRUE(c->ExecuteIdleEvents());
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "a", "b"}));
    calls.clear();
    c->RegisterIdleEvent({&d, 0, [&](TP2PConnectionThread* self) {
                            calls.push_back("d");
                            self->UnRegisterIdleEvent(&d, 0);  // re-entrant on the same thread
                            return false;
                          }});
    EXPECT_FALSE(c->ExecuteIdleEvents());
    EXPECT_EQ(calls, (std::vector<std::string>{"d"})) << "a changed registration stops the walk";
    calls.clear();
    c->UnRegisterIdleEvent(&b, 0);
    c->UnRegisterIdleEvent(&b, 0);  // nothing matches: still counted as a change
    EXPECT_FALSE(c->ExecuteIdleEvents());
    EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
    calls.clear();
    int x = 0, y = 0, z = 0;
    c->DestroyNotification({&x, 0, [&](TObject* sender) { calls.push_back(sender == c.get() ? "x" : "?"); }});
    c->DestroyNotification({&y, 0, [&](TObject*) { calls.push_back("y"); }});
    c->DestroyNotification({&z, 0, [&](TObject*) { calls.push_back("z"); }});
    c->RemoveDestroyNotification(&y, 0);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"z", "x"}));
}

// An identified peer that sends nothing is pinged halfway through the silence limit and closed
// when the other half has passed since the ping went out (or, while the ping cannot go out, since
// the peer last read anything); what it sends restarts the count. A longer ping interval that the
// peer asks for does not lengthen the limit, one set on this side does.
TEST_F(P2PInput, SilentPeersAreClosed) {
  // Whether the next output batch is one ping.
  const auto pinged = [](TP2PConnectionThread* c) {
    const std::vector<RawByteString> frames = Frames(c->TakeOutputBatch());
    if (frames.size() != 1) return false;
    RawByteString payload = frames[0];
    TP2PFrameState plain;
    return CheckFrame(plain, payload) && PacketClassName(payload) == "TPOPing";
  };
  const auto identified = [this](int silenceTimeout) {
    TConnectionPtr c = Connection(emXorShift, true);
    c->SetSilenceTimeout(silenceTimeout);
    c->AddStatus(csIdentificationSent);
    c->ProcessInput(kP2PMarker + XorShiftIdentification());
    c->FMaxPingAge = 1e6f;  // the regular ping stays out of the way
    return c;
  };
  const uint64_t t0 = GetTickCount64();  // at most the tick of the identification's arrival
  {
    TConnectionPtr c = identified(60);
    EXPECT_TRUE(c->KeepAlive(t0 + 29000));
    EXPECT_FALSE(pinged(c.get())) << "no ping before half the limit";
    EXPECT_TRUE(c->KeepAlive(t0 + 31000));
    EXPECT_TRUE(pinged(c.get()));
    EXPECT_TRUE(c->KeepAlive(t0 + 35000)) << "the first pass after the ping went out";
    EXPECT_FALSE(pinged(c.get())) << "one ping per silence";
    EXPECT_TRUE(c->KeepAlive(t0 + 64000));
    EXPECT_FALSE(c->Terminated());
    TLogRecorder log;
    EXPECT_FALSE(c->KeepAlive(t0 + 66000)) << "the ping went unanswered for half the limit";
    EXPECT_TRUE(c->Terminated());
    ASSERT_FALSE(log.Summaries().empty());
    EXPECT_NE(log.Summaries()[0].find("was silent for"), std::string::npos) << log.Summaries()[0];
  }
  {
    // The ping never gets out (the peer reads nothing of the output before it).
    TConnectionPtr c = identified(60);
    EXPECT_TRUE(c->KeepAlive(t0 + 31000));
    EXPECT_TRUE(c->KeepAlive(t0 + 60000));
    EXPECT_FALSE(c->KeepAlive(t0 + 62000));
  }
  {
    TConnectionPtr c = identified(60);
    EXPECT_TRUE(c->KeepAlive(t0 + 31000));
    c->TakeOutputBatch();
    auto* pong = new TPOPong;
    c->ProcessInput(Scrambled(EncodePacket(pong)));
    delete pong;
    EXPECT_TRUE(c->KeepAlive(t0 + 62000)) << "the pong restarted the count";
  }
  {
    TConnectionPtr c = identified(60);
    TPOAdjustMaxPingAge adjust;
    adjust.FTimeInSec = 1000;
    c->ProcessInput(Scrambled(EncodePacket(&adjust)));
    EXPECT_TRUE(c->KeepAlive(t0 + 31000));
    EXPECT_TRUE(pinged(c.get())) << "the peer's interval leaves the limit at 60 s";
  }
  {
    TConnectionPtr c = identified(60);
    c->SetMaxPingAge(100);
    c->TakeOutputBatch();  // the interval sent to the peer
    c->FMaxPingAge = 1e6f;
    EXPECT_TRUE(c->KeepAlive(t0 + 99000));
    EXPECT_FALSE(pinged(c.get())) << "this side's 100-s interval allows 200 s";
    EXPECT_TRUE(c->KeepAlive(t0 + 101000));
    EXPECT_TRUE(pinged(c.get()));
  }
  {
    // A peer just sent 4 MiB answers only after taking them in: the answer may come 4 s later
    // (at 1 MiB a second), and the limit is kept after that.
    TConnectionPtr c = identified(4);
    auto* large = new TPOInfoRequest;
    large->SetInfo(String(4u << 20, u'x'));
    large->SetCompression(p2pcNone);  // 4 MiB on the wire too
    ASSERT_TRUE(c->Send(large, true));
    c->TakeOutputBatch();
    EXPECT_TRUE(c->KeepAlive(t0 + 2500));
    EXPECT_TRUE(pinged(c.get()));
    EXPECT_TRUE(c->KeepAlive(t0 + 3000)) << "the ping went out";
    EXPECT_TRUE(c->KeepAlive(t0 + 8500)) << "past half the limit, within the time to take in 4 MiB";
    EXPECT_FALSE(c->KeepAlive(t0 + 9600)) << "still no answer after that time too";
    EXPECT_NE(UTF8Encode(c->EndReason()).find("was silent for"), std::string::npos);
  }
}

TEST_F(P2PInput, PingIntervalAndBeep) {
  int beeps = 0;
  SetP2PUserHooks({nullptr, nullptr, [&] { ++beeps; }});
  TConnectionPtr c = Connection(emXorShift, true);
  ASSERT_TRUE(c->ProcessInput(kP2PMarker + XorShiftIdentification()));
  c->AddStatus(csIdentificationSent);
  EXPECT_EQ(c->MaxPingAge(), 15.0f);
  c->SetMaxPingAge(15.0f);
  EXPECT_EQ(c->TakeOutputBatch(), "") << "an unchanged interval sends nothing";
  c->SetMaxPingAge(30.5f);
  TPOAdjustMaxPingAge adjust;
  ReadBackOnly(c.get(), adjust);
  EXPECT_EQ(adjust.FTimeInSec, 30.5f);
  adjust.FTimeInSec = 7.25f;
  c->ProcessInput(Scrambled(EncodePacket(&adjust)));
  EXPECT_EQ(c->MaxPingAge(), 7.25f) << "the peer's interval is taken without an answer";
  EXPECT_EQ(c->TakeOutputBatch(), "");
  TPOBeep beep;
  c->ProcessInput(Scrambled(EncodePacket(&beep)));
  EXPECT_EQ(beeps, 1);
  SetP2PUserHooks({});
}

namespace {

// Reads as the binary reader does, but the n-th version it meets is one more than was written.
class TFutureVersionReader : public TBinaryReader {
 public:
  TFutureVersionReader(TStream* stream, int raisedCall) : TBinaryReader(stream, 4096), FRaisedCall(raisedCall) {}
  int64_t ReadVersion() override {
    const int64_t written = TBinaryReader::ReadVersion();
    return ++FCalls == FRaisedCall ? written + 1 : written;
  }

 private:
  const int FRaisedCall;
  int FCalls = 0;
};

}  // namespace

// A packet written by a later version of its class, at any level of its class chain, is refused
// naming the class rather than misread.
TEST(P2PPackets, AnArchiveVersionFromTheFutureIsRefused) {
  const struct {
    const char16_t* name;
    int levels;
  } cases[] = {{u"TPOAdjustMaxPingAge", 2}, {u"TPOInformationDlg", 2}, {u"TPOBroadcastInformationDlg", 3},
               {u"TPOInfoRequest", 2}, {u"TPOInfoReply", 3}, {u"TPOCrypt", 2}};
  for (const auto& c : cases) {
    const TClass cls = FindClass(c.name);
    for (int level = 1; level <= c.levels; ++level) {
      std::unique_ptr<TP2PPacketObject> written(dynamic_cast<TP2PPacketObject*>(cls->Create()));
      ASSERT_TRUE(written) << UTF8Encode(c.name);
      TStringStream stream;
      {
        TBinaryWriter writer(&stream, 4096);
        written->WriteToFiler(&writer);
      }
      stream.SetPosition(0);
      std::unique_ptr<TP2PPacketObject> read(dynamic_cast<TP2PPacketObject*>(cls->Create()));
      TFutureVersionReader reader(&stream, level);
      try {
        read->ReadFromFiler(&reader);
        ADD_FAILURE() << UTF8Encode(c.name) << " level " << level << ": read";
      } catch (const EFilerException& e) {
        EXPECT_EQ(e.Message, String(c.name) + u".ReadFromFiler : unknown archive version 1") << level;
      }
    }
  }
}
