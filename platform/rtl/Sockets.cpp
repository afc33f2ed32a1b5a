/*
 * Translates errno values to socket error numbers and builds an auto-reset event on an eventfd
 * counter. TSocketEvent owns a descriptor and passes its signalling to SetEventHandle and
 * ResetEventHandle, which also accept a bare descriptor. WaitSocketAndEvents polls a socket
 * together with such events and consumes their signals through ResetEventHandle before it returns.
 */
#include "platform/rtl/Sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/Threads.h"

namespace vt {

int SocketErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EINVAL: return WSAEINVAL;
    case EINTR: return WSAEINTR;
    default: break;
  }
  const int mapped = 10000 + err;
  // On Linux EDEADLK is 35, which would give 10035, the number for "would block"; it becomes 11035
  // instead.
  for (const int known : {WSAEINTR, WSAEINVAL, WSAEWOULDBLOCK, WSAENOTSOCK, WSAECONNABORTED, WSAECONNRESET,
                          WSAENOTCONN, WSAESHUTDOWN, WSAETIMEDOUT, WSAECONNREFUSED})
    if (mapped == known) return 11000 + err;
  return mapped;
}

int LastSocketError() { return SocketErrorFromErrno(errno); }

bool SetDescriptorNonBlocking(int fd, bool nonBlocking) {
  const int flags = sys::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || sys::fcntl(fd, F_SETFL, wanted) == 0;
}

TSocketEvent::TSocketEvent() : FHandle(sys::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (FHandle < 0) RaiseLastOSError();
}

TSocketEvent::~TSocketEvent() { Release(); }

void TSocketEvent::SetEvent() const { SetEventHandle(FHandle); }
bool TSocketEvent::ResetEvent() const { return ResetEventHandle(FHandle); }

void TSocketEvent::Release() {
  if (FHandle >= 0) sys::close(FHandle);
  // The -1 lets Release run again, as it does in the destructor, without closing a descriptor
  // number that has since been reused.
  FHandle = -1;
}

void SetEventHandle(int eventFd) {
  if (eventFd < 0) return;
  const uint64_t one = 1;
  // A full counter (never reached) or a closed descriptor leaves nothing to do.
  while (sys::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool ResetEventHandle(int eventFd) {
  if (eventFd < 0) return false;
  uint64_t count = 0;
  for (;;) {
    const ssize_t n = sys::read(eventFd, &count, sizeof count);
    // A read returns the whole counter and zeroes it, so three signals before one reset count as
    // one. With the counter at zero, a non-blocking read fails with EAGAIN and the answer is
    // false.
    if (n == static_cast<ssize_t>(sizeof count)) return count != 0;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

TSocketWaitResult WaitSocketAndEvents(int fd, short events, std::initializer_list<int> eventFds, int milliSeconds) {
  pollfd fds[8];
  nfds_t count = 0;
  if (fd >= 0) fds[count++] = {fd, events, 0};
  const nfds_t firstEvent = count;
  for (const int e : eventFds)
    if (e >= 0 && count < 8) fds[count++] = {e, POLLIN, 0};

  TSocketWaitResult result;
  // The deadline is fixed once, so repeated interruptions cannot prolong the wait: 500 ms
  // interrupted after 200 resumes with 300.
  const uint64_t deadline = milliSeconds >= 0 ? GetTickCount64() + static_cast<uint64_t>(milliSeconds) : 0;
  int timeout = milliSeconds;
  for (;;) {
    const int n = poll(fds, count, timeout);
    if (n >= 0) break;
    if (errno != EINTR) return result;
    if (milliSeconds >= 0) {
      const uint64_t now = GetTickCount64();
      timeout = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
  }
  // Slot 0 belongs to the socket only when one was given; otherwise firstEvent is 0 and Revents
  // stays 0.
  if (firstEvent == 1) result.Revents = fds[0].revents;
  // The reset stands left of the || so that each signalled event is consumed, even after an
  // earlier one has already set EventSet.
  for (nfds_t i = firstEvent; i < count; ++i)
    if (fds[i].revents & POLLIN) result.EventSet = ResetEventHandle(fds[i].fd) || result.EventSet;
  return result;
}

}  // namespace vt
