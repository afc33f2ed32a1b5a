#include "net/NetTestSupport.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "Libraries/UCrashLogging.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Unicode.h"

namespace vt::test {

namespace {

std::mutex gLock;
std::vector<TLogRecorder::TLine> gLines;

void Record(const String& entryClass, const String& summary, const String& details) {
  std::lock_guard guard(gLock);
  gLines.push_back({entryClass, summary, details});
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

TLoopbackListener::TLoopbackListener() {
  FHandle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (FHandle < 0 || bind(FHandle, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FHandle, 16) != 0)
    throw std::runtime_error("loopback listener");
  // Binding to port 0 lets the kernel choose, so the real port must be read back, in network byte
  // order.
  socklen_t size = sizeof a;
  getsockname(FHandle, reinterpret_cast<sockaddr*>(&a), &size);
  FPort = ntohs(a.sin_port);
}

TLoopbackListener::~TLoopbackListener() {
  if (FHandle >= 0) close(FHandle);
}

int TLoopbackListener::Accept(sockaddr_in* peer) const {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  const int fd = accept4(FHandle, reinterpret_cast<sockaddr*>(&a), &size, SOCK_CLOEXEC);
  if (peer) *peer = a;
  return fd;
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Loopback(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

TLoopbackPair::TLoopbackPair() {
  TLoopbackListener listener;
  // One thread can play both ends: the kernel completes the handshake into the listen backlog, so
  // connect returns before Accept is called.
  Client = ConnectLoopback(listener.Port());
  Server = listener.Accept(&ServerPeer);
  if (Client < 0 || Server < 0) throw std::runtime_error("loopback pair");
}

TLoopbackPair::~TLoopbackPair() {
  if (Client >= 0) close(Client);
  if (Server >= 0) close(Server);
}

int TLoopbackPair::TakeServer() {
  // The -1 left behind makes the destructor skip this end, so the caller alone closes it.
  const int fd = Server;
  Server = -1;
  return fd;
}

TLogRecorder::TLogRecorder() {
  std::lock_guard guard(gLock);
  gLines.clear();
  SetCrashLogHook(&Record);
}

TLogRecorder::~TLogRecorder() {
  // Back to the error log's own routine, as its start-up installed it.
  SetCrashLogHook(&CrashLog);
}

std::vector<TLogRecorder::TLine> TLogRecorder::Lines() const {
  // The copy is made under the lock, so callers can walk it while other threads still log.
  std::lock_guard guard(gLock);
  return gLines;
}

std::vector<std::string> TLogRecorder::Summaries() const {
  std::vector<std::string> result;
  for (const TLine& l : Lines()) result.push_back(ToUTF8(l.EntryClass) + ": " + ToUTF8(l.Summary));
  return result;
}

}  // namespace vt::test
