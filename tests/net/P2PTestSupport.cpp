/*
 * Builds compressed packet payloads and exchanges them over real sockets, so that a test can play
 * the remote side of a connection. An outgoing payload is protected with the peer's State, given a
 * 4-byte length and sent; an incoming one passes through the FIn buffer, loses its length and is
 * checked with the same State. The acceptor covers the other direction: its own thread takes
 * loopback connections and passes them to the node under test.
 */
#include "net/P2PTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "Libraries/UCompressor.h"
#include "Libraries/XClasses.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"

namespace vt::test {

RawByteString EncodeRaw(const RawByteString& className, const std::function<void(TVirtualWriter*)>& values) {
  TStringStream stream;
  {
    // The inner scope destroys the writer before the stream is read, so output still in its buffer
    // is not missing from the payload.
    TBinaryWriter writer(&stream, 4096);
    writer.WriteDataString(u"ClassName", className);
    if (values) values(&writer);
  }
  return CompressString(stream.DataString(), 0, cfRaw);
}

RawByteString EncodePacket(TP2PPacketObject* packet, const RawByteString& className) {
  // A non-empty className replaces the packet's own name, so the name and the values that follow
  // can be made to disagree.
  return EncodeRaw(className.empty() ? packet->ClassNameUTF8() : className,
                   [packet](TVirtualWriter* w) { packet->WriteToFiler(w); });
}

std::string PacketClassName(const RawByteString& payload, RawByteString* rest) {
  TStringStream stream(DeCompressString(payload, 0));
  TBinaryReader reader(&stream, 4096);
  const RawByteString name = reader.ReadDataString(u"ClassName");
  if (rest) *rest = stream.DataString().substr(static_cast<size_t>(stream.Position()));
  return name;
}

RawByteString Framed(const RawByteString& frame) {
  RawByteString out;
  const auto n = static_cast<uint32_t>(frame.size());
  // Lowest byte first: a frame of 300 bytes (0x12C) gets the prefix 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + frame;
}

RawByteString IdentificationPayload(const RawByteString& machineName, int64_t port, const RawByteString& pubKey,
                                    const RawByteString& nonce, int version) {
  return EncodeRaw("TPOIdentification", [&](TVirtualWriter* w) {
    w->WriteVersion(0);
    w->WriteBoolean(u"Synchronize", false);
    w->WriteVersion(version);
    w->WriteDataString(u"MachineName", machineName);
    w->WriteInteger(u"Port", port);
    w->WriteDataString(u"Capabilities", ",ADV,SLZ,");
    w->WriteDataString(u"PubKey", pubKey);
    w->WriteDataString(u"Nonce", nonce);
  });
}

TFakePeer::TFakePeer(int fd) : FFd(fd) {}

TFakePeer::~TFakePeer() {
  if (FFd >= 0) ::close(FFd);
}

void TFakePeer::SendBytes(const RawByteString& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void TFakePeer::SendPayload(const RawByteString& payload) {
  RawByteString frame = payload;
  // Works on a copy and runs before framing, so the length prefix counts the frame as protected.
  ProtectFrame(State, frame);
  SendBytes(Framed(frame));
}

// Succeeds once FIn holds at least count bytes; any surplus stays there for the next read. The
// deadline is fixed at entry, so trickling bytes don't extend it.
bool TFakePeer::Fill(size_t count, int timeoutMs, bool* closed) {
  const uint64_t end = GetTickCount64() + static_cast<uint64_t>(timeoutMs);
  while (FIn.size() < count) {
    const int64_t left = static_cast<int64_t>(end) - static_cast<int64_t>(GetTickCount64());
    if (left <= 0) return false;
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return false;
    }
    FIn.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A time-out loses nothing: the marker and each frame leave FIn only when complete, so a later
// call resumes. Each Fill gets the full timeoutMs, so one call can take up to three times as long.
RawByteString TFakePeer::ReadPayload(int timeoutMs, bool* closed) {
  if (closed) *closed = false;
  if (!FMarkerRead) {
    if (!Fill(7, timeoutMs, closed)) return {};
    if (FIn.compare(0, 7, kP2PMarker) != 0) throw std::runtime_error("no marker");
    FIn.erase(0, 7);
    FMarkerRead = true;
  }
  if (!Fill(4, timeoutMs, closed)) return {};
  uint32_t n = 0;
  // Without the uint8_t cast, a byte such as 0x80 could sign-extend and set all the higher bits of
  // n.
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(FIn[static_cast<size_t>(i)])) << (8 * i);
  if (!Fill(4 + n, timeoutMs, closed)) return {};
  RawByteString frame = FIn.substr(4, n);
  FIn.erase(0, 4 + n);
  if (!CheckFrame(State, frame)) throw std::runtime_error("frame check failed");
  return frame;
}

bool TFakePeer::WaitClosed(int timeoutMs, size_t* bytes) {
  const uint64_t end = GetTickCount64() + static_cast<uint64_t>(timeoutMs);
  size_t total = 0;
  for (;;) {
    const int64_t left = static_cast<int64_t>(end) - static_cast<int64_t>(GetTickCount64());
    if (left <= 0) return false;
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    if (n <= 0) {
      // Counts only bytes received during this call, not those already in FIn, and is left unset
      // on a time-out.
      if (bytes) *bytes = total;
      return true;
    }
    total += static_cast<size_t>(n);
  }
}

TP2PAcceptor::TP2PAcceptor(TPeerToPeer* node) {
  FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(FListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(FListener, 16) != 0)
    throw std::runtime_error("listener");
  // Binding to port 0 let the system pick a free port; this reads back which one.
  socklen_t len = sizeof addr;
  ::getsockname(FListener, reinterpret_cast<sockaddr*>(&addr), &len);
  FPort = ntohs(addr.sin_port);
  node->SetStandaloneServer(FPort, u"127.0.0.1");
  FThread = std::thread([this, node] {
    while (!FStop) {
      pollfd p{FListener, POLLIN, 0};
      // The 50 ms limit lets the loop notice FStop without a connection arriving.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      socklen_t peerLen = sizeof peer;
      const int fd = ::accept4(FListener, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      node->TakeConnectionSocket(fd, UTF8Decode(ip));
    }
  });
}

TP2PAcceptor::~TP2PAcceptor() {
  // The thread polls FListener until joined, so the descriptor is closed last.
  FStop = true;
  FThread.join();
  ::close(FListener);
}

void SocketPair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
}

}  // namespace vt::test
