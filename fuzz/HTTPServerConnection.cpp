// Fuzz target: one connection of the HTTP server served from the fuzzer's bytes. The bytes are
// written into one end of a socket pair whose writing side is then shut; a connection thread
// object serves the other end on this thread (first phase, protocol offer, header and body,
// keep-alive, reply; bodies by length or chunked), with small time-outs, header deadline and caps
// so that every input ends quickly. One protocol with a marker is registered; the request events
// echo, compress and raise. Whatever the bytes, serving must stay inside its buffers, never hang
// and never raise.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "Libraries/CoreLibrary.h"
#include "Networking/UHTTPServer.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Streams.h"

namespace {

class TMarkerProtocol : public vt::THTTPServerProtocol {
 public:
  TMarkerProtocol() : THTTPServerProtocol(nullptr) { SetMarker("P2P"); }
  void TakeConnection(const vt::RawByteString&, vt::THTTPConnectionThread* connection, const vt::String&) override {
    const int fd = static_cast<int>(connection->Socket()->Handle());
    connection->Socket()->SurrenderHandle();
    close(fd);
  }
};

vt::THTTPServer* MakeServer() {
  auto* server = new vt::THTTPServer(nullptr);
  // Active without a listener: the flag alone, as while loading.
  server->SetActive(false);
  server->SetMultiThreaded(true);
  server->SetAllowKeepAlive(true);
  server->SetAllowCORS(u"*");
  server->SetCompressResponses(true);
  server->SetMaxHeaderSize(4096);
  server->SetMaxContentLength(8192);
  server->SetHeaderTimeOut(40);
  server->NoCompressionUserAgents()->Add(u"NoZip");
  server->SetLoading(true);
  server->SetActive(true);
  server->SetLoading(false);
  server->OnHTTPStringRequestEvent2 = [](vt::TObject*, const vt::THTTPRequest& r, int& status, vt::RawByteString& content,
                                         vt::String&, vt::String& header, int& expire, bool& handled) {
    if (r.FRawURL.rfind("/throw", 0) == 0) throw vt::Exception(u"raised");
    if (r.FRawURL.rfind("/echo", 0) == 0) {
      content = r.FContentData + r.FRawURL;
      expire = static_cast<int>(r.FContentData.size()) - 2;
      header = u"X-Echo: 1\r\n";
      status = r.FContentData.empty() ? 200 : 304;
      handled = true;
    } else if (r.FRawURL.rfind("/big", 0) == 0) {
      content.assign(1000, 'b');
      handled = true;
    }
  };
  static TMarkerProtocol protocol;
  protocol.SetServer(server);
  return server;
}

void StartOnce() {
  static const bool started = [] {
    vt::InitRuntime();
    vt::InitCoreLibrary();
    return true;
  }();
  (void)started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartOnce();
  static vt::THTTPServer* server = MakeServer();
  if (size > 32768) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int big = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (size > 0 && send(fds[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  shutdown(fds[0], SHUT_WR);
  // The replies are drained on another thread so that a large one never blocks the writer.
  std::thread drain([fd = fds[0]] {
    char buf[4096];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  {
    vt::THTTPConnectionThread connection(server, "fuzz", vt::tpNormal, /*transient*/ false);
    connection.Assign(nullptr, new vt::TSocketTCP(server, fds[1], peer), u"127.0.0.1", /*receive*/ 15, /*send*/ 200,
                      /*expire*/ 0, /*compress*/ true, 0);
    bool mustEnd = false;
    connection.ServeConnection(mustEnd);
    server->RemoveLiveRequest(&connection);
  }
  shutdown(fds[0], SHUT_RD);
  drain.join();
  close(fds[0]);
  return 0;
}
