// Helpers of the peer-to-peer tests: packets encoded and decoded as a peer does it, and a fake
// peer on one end of a socket pair that speaks the wire format from this side of the test.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <string>

#include "Networking/CPeerToPeer.h"
#include "Networking/UP2PECC.h"
#include "platform/rtl/Types.h"
#include "support/TestSupport.h"

namespace vt::test {

// The frame payload of a packet: the compressed ("RAW") filer stream of "ClassName" and its values.
RawByteString EncodePacket(TP2PPacketObject* packet, const RawByteString& className = {});
// A packet of one of the raw forms: the class name and the filer values a writer callback gives.
RawByteString EncodeRaw(const RawByteString& className, const std::function<void(TVirtualWriter*)>& values);
// The class name of a decoded payload (the rest stays in `rest`, a filer stream after the name).
std::string PacketClassName(const RawByteString& payload, RawByteString* rest = nullptr);
// The length prefix and frame.
RawByteString Framed(const RawByteString& frame);
// The identification a peer sends: XorShift mode (no key) or a 33-byte / 130-byte key.
RawByteString IdentificationPayload(const RawByteString& machineName, int64_t port, const RawByteString& pubKey,
                                    const RawByteString& nonce, int version = 3);

// One end of a socket pair or loopback connection, blocking with time-outs.
class TFakePeer {
 public:
  explicit TFakePeer(int fd);
  ~TFakePeer();
  int Fd() const { return FFd; }
  void SendBytes(const RawByteString& bytes);
  // Protects (with State) and sends one frame.
  void SendPayload(const RawByteString& payload);
  // The next payload (checked with State, the marker read first), or empty on time-out or close.
  // `closed` tells whether the peer closed the stream.
  RawByteString ReadPayload(int timeoutMs, bool* closed = nullptr);
  // Reads until the other side closes; true when it did within the time.
  bool WaitClosed(int timeoutMs, size_t* bytes = nullptr);
  TP2PFrameState State;

 private:
  bool Fill(size_t count, int timeoutMs, bool* closed);
  int FFd;
  RawByteString FIn;
  bool FMarkerRead = false;
};

// A listener on 127.0.0.1 that hands every accepted connection to a node (as the HTTP server's
// protocol offer does) and tells the node its port.
class TP2PAcceptor {
 public:
  explicit TP2PAcceptor(TPeerToPeer* node);
  ~TP2PAcceptor();
  int Port() const { return FPort; }

 private:
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// A socket pair: [0] for the connection under test, [1] for the fake peer.
void SocketPair(int fds[2]);

}  // namespace vt::test
