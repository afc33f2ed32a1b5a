// Sockets: the socket services of the platform on POSIX. The networking units speak the error
// numbers of the original socket library (10035 "would block", 10054 "reset" ...): callers
// compare them and the error log prints them, so every errno is translated here, once. Also the
// auto-reset event object that stands for the socket library's network-event object (an eventfd)
// and the wait on one descriptor plus such events, which the TCP socket, the HTTP listener and the
// peer connections share.
//
// Every function is reentrant; an event object may be set from any thread and waited on by one.
#pragma once

#include <initializer_list>

namespace vt {

// The socket error numbers that callers compare.
constexpr int WSAEINTR = 10004;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;

// The socket error number of an errno value: EAGAIN and EINPROGRESS 10035, ECONNABORTED 10053,
// ECONNRESET and EPIPE 10054, EBADF and ENOTSOCK 10038, ENOTCONN 10057, ESHUTDOWN 10058, ETIMEDOUT
// 10060, ECONNREFUSED 10061, EINVAL 10022, EINTR 10004, 0 for 0. Any other errno gives 10000 +
// errno, or 11000 + errno where that sum would be one of the numbers above, so no unrelated errno
// ever reads as "would block" or "reset".
int SocketErrorFromErrno(int err);
// SocketErrorFromErrno(errno).
int LastSocketError();

// Puts a descriptor into non-blocking (true) or blocking mode; false when fcntl fails.
bool SetDescriptorNonBlocking(int fd, bool nonBlocking);

// An auto-reset event on an eventfd: SetEvent signals it; a wait that sees it signalled resets it.
// The object owns the descriptor until Release.
class TSocketEvent {
 public:
  // Raises EOSError when no eventfd can be made.
  TSocketEvent();
  ~TSocketEvent();
  TSocketEvent(const TSocketEvent&) = delete;
  TSocketEvent& operator=(const TSocketEvent&) = delete;

  // The eventfd, -1 once released.
  int Handle() const { return FHandle; }
  void SetEvent() const;
  // Resets the event; true when it was signalled.
  bool ResetEvent() const;
  // Closes the descriptor.
  void Release();

 private:
  int FHandle = -1;
};

// Signals / resets an eventfd given by its descriptor (nothing for -1).
void SetEventHandle(int eventFd);
bool ResetEventHandle(int eventFd);

// What a wait saw.
struct TSocketWaitResult {
  short Revents = 0;         // the descriptor's poll events (0 when it was not ready)
  bool EventSet = false;     // at least one of the events was signalled (and is now reset)
  bool TimedOut() const { return Revents == 0 && !EventSet; }
};

// Waits at most milliSeconds (negative: without limit) until `fd` reports one of `events` (poll
// flags) or one of the eventfds is signalled; the signalled events are reset before returning.
// A descriptor of -1 is left out; -1 among the events is skipped. EINTR restarts the wait with the
// time left.
TSocketWaitResult WaitSocketAndEvents(int fd, short events, std::initializer_list<int> eventFds, int milliSeconds);

}  // namespace vt
