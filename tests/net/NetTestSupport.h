// Helpers of the networking tests: connected TCP pairs on 127.0.0.1, and a recorder of the lines
// the error log would get.
#pragma once

#include <netinet/in.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/Types.h"

namespace vt::test {

// A listening socket on 127.0.0.1 (an ephemeral port); closed with the object.
class TLoopbackListener {
 public:
  TLoopbackListener();
  ~TLoopbackListener();
  int Port() const { return FPort; }
  int Handle() const { return FHandle; }
  // Accepts one connection (blocking); the peer's address in `peer`. The caller owns the fd.
  int Accept(sockaddr_in* peer = nullptr) const;

 private:
  int FHandle = -1;
  int FPort = 0;
};

// A blocking client connected to 127.0.0.1:port; -1 on failure. The caller owns the fd.
int ConnectLoopback(int port);

// One connection on 127.0.0.1: `Client` is the connecting side (blocking), `Server` the accepted
// one (the caller hands it to a TSocketTCP or closes it); both closed with the object unless taken.
struct TLoopbackPair {
  TLoopbackPair();
  ~TLoopbackPair();
  int TakeServer();
  int Client = -1;
  int Server = -1;
  sockaddr_in ServerPeer{};  // the client's address as the accepting side sees it
};

// Collects every line handed to the crash-log hook while it lives (tests run one at a time).
class TLogRecorder {
 public:
  TLogRecorder();
  ~TLogRecorder();
  struct TLine {
    String EntryClass, Summary, Details;
  };
  std::vector<TLine> Lines() const;
  // The summaries, each prefixed with its entry class and ": ".
  std::vector<std::string> Summaries() const;
};

}  // namespace vt::test
