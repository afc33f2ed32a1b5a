/*
 * Wraps one TCP descriptor together with an eventfd, and builds on them a sender for whole streams
 * and memory blocks. FHandle is -1 while the object holds no descriptor; the receive, send and
 * closing calls test it first, so on a closed socket they report WSAENOTSOCK or do nothing. A Send
 * that would block sets FWantWrite, which Wait reads to decide whether to watch for writability.
 * WriteToSocket and WriteBufferToSocket both run SendPieces, which alternates Send with
 * WaitWritable and gets its bytes through two callbacks: one hands out the next piece, the other
 * takes back the part that was not sent.
 */
#include "Networking/USocket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "Networking/UNetUtils.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TSocketTCP, TObject)

namespace {

// Linger is always switched on here; the seconds decide what close does. 0, as Reset passes, drops
// unsent bytes and resets the connection, while a positive value lets close wait for them. 70000
// is cut to 65535.
void SetLinger(NativeInt handle, int seconds) {
  linger value{};
  value.l_onoff = 1;
  value.l_linger = std::clamp(seconds, 0, 65535);
  setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

void SetIntOption(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

int MakeWakeUpEvent() { return sys::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

}  // namespace

TSocketTCP::TSocketTCP(TObject* aServer, NativeInt socketHandle, const sockaddr_in& aBindAddr)
    : FServerObject(aServer), FHandle(socketHandle), FBindAddr(aBindAddr) {
  FWakeUpEvent = MakeWakeUpEvent();
  if (FWakeUpEvent < 0 || (FHandle != -1 && !SetDescriptorNonBlocking(static_cast<int>(FHandle), true))) {
    // Read before the clean-up, whose close calls may overwrite the error number.
    const int error = LastSocketError();
    // The destructor does not run for a constructor that raises: undo by hand.
    CloseEvent();
    // The descriptor was taken over on entry, so it is closed on failure too; the caller must not
    // close it again.
    Close(0);
    throw Exception(Format(u"WSAEventSelect failed, err :%d", {error}));
  }
}

TSocketTCP::TSocketTCP(TObject* aServer, const String& address, int port)
    : FServerObject(aServer), FRemoteAddress(address), FRemotePort(port) {
  FWakeUpEvent = MakeWakeUpEvent();
  if (FWakeUpEvent < 0) throw Exception(Format(u"WSAEventSelect failed, err :%d", {LastSocketError()}));
}

TSocketTCP::~TSocketTCP() {
  CloseEvent();
  // A virtual call in a destructor stays in this class: an override of Close in a derived class
  // does not run here.
  Close(0);
}

TSocketTCP* TSocketTCP::ConnectNonBlocking(TObject* aServer, const String& address, int port,
                                           TSocketKeepAlive keepAlive) {
  // Held by a unique_ptr so that a raised assertion frees the object and its event; each normal
  // return releases it to the caller.
  std::unique_ptr<TSocketTCP> socket(new TSocketTCP(aServer, address, port));
  const String ip = ResolveHostAddress(address);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  if (ip.empty() || inet_pton(AF_INET, UTF8Encode(ip).c_str(), &target.sin_addr) != 1) return socket.release();
  // Stored before the connect is tried, so RemoteIP names the target even when the socket comes
  // back closed.
  socket->FBindAddr = target;

  const int fd = sys::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int error = LastSocketError();
    VT_ASSERT_MSG(false, u"Failed to create a socket, Error #" + IntToStr(error));
  }
  if (keepAlive != skaNone) SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  // With these timings a silent peer is given up after about 10 + 3 x 2 = 16 seconds without
  // traffic.
  if (keepAlive == skaFast) {
    SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 10);
    SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 2);
    SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 3);
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS) {
      // The object does not own fd until FHandle is set below, so its destructor would not close
      // it.
      sys::close(fd);
      return socket.release();
    }
    // Connect completion shows as writability, like the original's connect event.
    socket->FWantWrite = true;
  }
  socket->FHandle = fd;
  return socket.release();
}

// Shared by Recv and Peek, which differ only in the flag and the event. MSG_DONTWAIT is passed on
// each call because RecvWaiting may have left the descriptor in blocking mode.
int TSocketTCP::Receive(void* buf, int bufSize, int& error, int flags, const TSocketRawDataEvent& event) {
  if (FHandle == -1) {
    error = WSAENOTSOCK;
    return 0;
  }
  // A negative bufSize becomes 0; converted directly to size_t it would claim a huge buffer.
  const ssize_t n = recv(static_cast<int>(FHandle), buf, static_cast<size_t>(std::max(bufSize, 0)), MSG_DONTWAIT | flags);
  if (n <= 0) {
    error = n == 0 ? 0 : LastSocketError();
    return 0;
  }
  error = 0;
  if (event) event(this, RawByteString(static_cast<const char*>(buf), static_cast<size_t>(n)));
  return static_cast<int>(n);
}

int TSocketTCP::RecvWaiting(void* buf, int bufSize, int& error, int milliSeconds) {
  if (FHandle == -1) {
    error = WSAENOTSOCK;
    return 0;
  }
  const int fd = static_cast<int>(FHandle);
  // Remembered so that later calls save the system call that switches the mode.
  if (!FBlockingReceive) {
    SetDescriptorNonBlocking(fd, false);
    FBlockingReceive = true;
  }
  // A timeout of 0 would wait for ever.
  const int ms = std::max(milliSeconds, 1);
  // The timeout is set only when it changes. FReceiveWaitMS starts at 0 and ms is at least 1, so
  // the first call sets it. 1500 ms becomes 1 second and 500000 microseconds.
  if (ms != FReceiveWaitMS) {
    timeval limit{};
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    FReceiveWaitMS = ms;
  }
  const ssize_t n = recv(fd, buf, static_cast<size_t>(std::max(bufSize, 0)), 0);
  if (n <= 0) {
    // A signal ends the wait like its time: the caller looks at its budget and waits again.
    error = n == 0 ? 0 : errno == EINTR ? WSAEWOULDBLOCK : LastSocketError();
    return 0;
  }
  error = 0;
  if (FOnRawRecv) FOnRawRecv(this, RawByteString(static_cast<const char*>(buf), static_cast<size_t>(n)));
  return static_cast<int>(n);
}

void TSocketTCP::ShutDownReceive() {
  if (FHandle != -1) shutdown(static_cast<int>(FHandle), SHUT_RD);
}

int TSocketTCP::Recv(void* buf, int bufSize, int& error) { return Receive(buf, bufSize, error, 0, FOnRawRecv); }

int TSocketTCP::Peek(void* buf, int bufSize, int& error) { return Receive(buf, bufSize, error, MSG_PEEK, FOnRawPeek); }

int TSocketTCP::Send(const void* buf, int bufSize, int& error) {
  if (FHandle == -1) {
    error = WSAENOTSOCK;
    return 0;
  }
  // May take fewer bytes than asked; the caller must send the rest itself. MSG_NOSIGNAL turns a
  // write to a broken connection into an error return instead of a signal that would end the
  // process.
  const ssize_t n = send(static_cast<int>(FHandle), buf, static_cast<size_t>(std::max(bufSize, 0)),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n <= 0) {
    error = n == 0 ? 0 : LastSocketError();
    if (error == WSAEWOULDBLOCK) FWantWrite = true;
    return 0;
  }
  FWantWrite = false;
  error = 0;
  if (FOnRawSend) FOnRawSend(this, RawByteString(static_cast<const char*>(buf), static_cast<size_t>(n)));
  return static_cast<int>(n);
}

TSocketWaitResult TSocketTCP::Wait(int milliSeconds) {
  if (FWakeUpEvent == -1) return {};
  short events = POLLIN | POLLPRI | POLLRDHUP;
  // Watched only on demand: an idle socket can nearly always take data, so POLLOUT would end each
  // Wait at once.
  if (FWantWrite) events |= POLLOUT;
  return WaitSocketAndEvents(static_cast<int>(FHandle), events, {FWakeUpEvent}, milliSeconds);
}

TSocketWaitResult TSocketTCP::WaitWritable(int milliSeconds) {
  if (FWakeUpEvent == -1) return {};
  // POLLERR and POLLHUP are always reported: a reset ends the wait too.
  return WaitSocketAndEvents(static_cast<int>(FHandle), POLLOUT, {FWakeUpEvent}, milliSeconds);
}

void TSocketTCP::ShutDownSend() {
  if (FHandle == -1 || FIsInFinWaitState) return;
  shutdown(static_cast<int>(FHandle), SHUT_WR);
  FIsInFinWaitState = true;
}

// With a time-out, linger must be set before the descriptor is closed, because it is close that
// then waits for unsent bytes. Close(0) leaves the linger setting as an earlier call made it.
void TSocketTCP::Close(int shutdownTimeOut) {
  if (FHandle == -1) return;
  if (shutdownTimeOut > 0) {
    SetDescriptorNonBlocking(static_cast<int>(FHandle), false);
    SetShutDownTimeout(shutdownTimeOut);
    ShutDownSend();
  }
  sys::close(static_cast<int>(FHandle));
  // The system reuses descriptor numbers, so a second close of the old number could hit an
  // unrelated connection.
  FHandle = -1;
  FIsInFinWaitState = false;
}

void TSocketTCP::Close2(int shutdownTimeOut) {
  if (FHandle == -1) return;
  SetShutDownTimeout(shutdownTimeOut);
  if (!FIsInFinWaitState) shutdown(static_cast<int>(FHandle), SHUT_RDWR);
  sys::close(static_cast<int>(FHandle));
  FHandle = -1;
  FIsInFinWaitState = false;
}

void TSocketTCP::Reset() {
  if (FHandle == -1) return;
  SetLinger(FHandle, 0);
  sys::close(static_cast<int>(FHandle));
  FHandle = -1;
}

void TSocketTCP::SetShutDownTimeout(int shutdownTimeOut) {
  if (FHandle == -1 || shutdownTimeOut <= 0) return;
  SetLinger(FHandle, shutdownTimeOut);
}

// The caller must fetch Handle() first, as it is lost here. With FHandle at -1 the destructor's
// Close does nothing, and with the event gone Wait returns at once.
void TSocketTCP::SurrenderHandle() {
  FHandle = -1;
  CloseEvent();
}

void TSocketTCP::CloseEvent() {
  if (FWakeUpEvent != -1) sys::close(FWakeUpEvent);
  FWakeUpEvent = -1;
}

String TSocketTCP::RemoteIP() const {
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &FBindAddr.sin_addr, text, sizeof text)) return {};
  return UTF8Decode(text);
}

// getpeername fails while a connect is still in progress, so false can mean "not yet" as well as
// "failed".
bool TSocketTCP::Connected() const {
  if (FHandle == -1) return false;
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  return getpeername(static_cast<int>(FHandle), reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

void TSocketTCP::SetTCPNoDelay(bool value) {
  if (FHandle == -1) return;
  SetIntOption(static_cast<int>(FHandle), IPPROTO_TCP, TCP_NODELAY, value ? 1 : 0);
}

namespace {

// WriteToSocket's loop over size bytes: piece(count) gives the next count bytes (and moves past
// them), unsent(count) says that the last count of them were not taken: they begin the next piece.
template <class TPiece, class TUnsent>
int64_t SendPieces(TSocketTCP* socket, int64_t size, int timeOutMS, const TWriteToSocketProgress& onProgress,
                   TPiece&& piece, TUnsent&& unsent) {
  // Counts the bytes not yet accepted by Send and is the result, so anything above 0 means the
  // transfer stopped early. A size of 0 reports progress once, skips the loop and returns 0.
  int64_t remaining = size;
  if (onProgress) onProgress(socket, 0, size);
  int chunk, budget;
  if (size < 32768) {
    chunk = 32768;
    // Integer division: a timeOutMS below 4 gives a budget of 0, and nothing is sent.
    budget = timeOutMS / 4;
  } else if (size < 262144) {
    chunk = 131072;
    budget = timeOutMS;
  } else {
    chunk = 524288;
    // Saturates: four times a time-out past INT_MAX / 4 (INT_MAX meaning "no limit") would wrap
    // negative and send nothing.
    budget = static_cast<int>(std::clamp<int64_t>(4 * static_cast<int64_t>(timeOutMS), INT_MIN, INT_MAX));
  }
  int64_t sentSoFar = 0;
  // Limits the time without progress, not the whole transfer, since each successful send refills
  // it.
  int timeLeft = budget;
  while (remaining > 0 && timeLeft > 0) {
    const int count = static_cast<int>(std::min<int64_t>(remaining, chunk));
    const char* bytes = piece(count);
    int sent = 0;
    bool gaveUp = false;
    for (;;) {
      int error = 0;
      sent = socket->Send(bytes, count, error);
      if (sent >= 1 && sent <= count) {
        timeLeft = budget;
        break;
      }
      if (error == WSAEWOULDBLOCK) {
        socket->WaitWritable(50);
        // Charges the full 50 ms even when the wait ended sooner. With timeOutMS 8000 and a small
        // stream the budget is 2000: 40 would-blocks in a row bring it to 0, and the 41st makes it
        // negative and ends the loop.
        timeLeft -= 50;
        if (timeLeft < 0) break;
        continue;
      }
      if (error != WSAECONNABORTED && error != WSAECONNRESET)
        CallCrashLogHook(u"MSG", Format(u"WriteToSocket unhandled sock error %d", {error}), String());
      gaveUp = true;
      break;
    }
    if (gaveUp) break;
    if (timeLeft < 0) {
      CallCrashLogHook(u"MSG", Format(u"WriteToSocket timeout occured after %d", {budget}), String());
      break;
    }
    remaining -= sent;
    sentSoFar += sent;
    if (onProgress) onProgress(socket, sentSoFar, size);
    // For a piece of 131072 bytes of which 100000 were sent, the last 31072 are handed back. They
    // are still counted in remaining, so the next piece is at least that long and starts with
    // them.
    if (sent < count) unsent(count - sent);
  }
  return remaining;
}

// Runs send (which returns the bytes left unsent): an exception is logged as a line with the
// source "WriteToSocket" and raised again. True when every byte was sent.
template <class TSend>
bool LoggingSendErrors(TSend&& send) {
  try {
    return send() == 0;
  } catch (const Exception& e) {
    CallCrashLogHook(u"EXC", e.ClassName(), e.Message + u"\r\nWriteToSocket");
    throw;
  } catch (const std::exception& e) {
    CallCrashLogHook(u"EXC", UTF8Decode(typeid(e).name()), UTF8Decode(e.what()) + u"\r\nWriteToSocket");
    throw;
  }
}

}  // namespace

bool WriteToSocket(TSocketTCP* socket, TStream* stream, int timeOutMS, const TWriteToSocketProgress& onProgress) {
  // Takes ownership first, so the stream is freed on return and on an exception alike.
  const std::unique_ptr<TStream> owned(stream);
  return LoggingSendErrors([&] {
    const int64_t size = stream->Size();
    // A memory stream's bytes are sent where they lie: reading them into the buffer would copy
    // every byte once more.
    if (auto* memory = dynamic_cast<TCustomMemoryStream*>(stream))
      return SendPieces(
          socket, size, timeOutMS, onProgress,
          [&](int count) -> const char* {
            const int64_t position = memory->Position();
            // Size is the whole stream, not what follows the position: a 100-byte stream standing
            // at 40 is asked for 100 bytes, and 140 > 100 raises before anything is sent.
            if (position + count > memory->Size()) throw EReadError(u"Stream read error");
            memory->Seek(count, soCurrent);
            return reinterpret_cast<const char*>(memory->Memory()) + position;
          },
          [&](int count) { memory->Seek(-static_cast<int64_t>(count), soCurrent); });
    // Any other stream is read forward only: what a partial send left is moved to the buffer's
    // start and the next piece reads only the bytes after it.
    const int chunk = size < 32768 ? 32768 : size < 262144 ? 131072 : 524288;
    // Sized by the same limits as SendPieces' chunk; the two must change together, or a piece
    // could overrun the buffer.
    const std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(chunk) + 1]);
    int held = 0;       // unsent bytes at the buffer's start
    int lastPiece = 0;  // the size of the piece last given
    return SendPieces(
        socket, size, timeOutMS, onProgress,
        [&](int count) -> const char* {
          // count is never below held, so the kept bytes are always used up by this piece and held
          // can go back to 0.
          if (count > held) stream->ReadBuffer(buffer.get() + held, count - held);
          held = 0;
          lastPiece = count;
          return buffer.get();
        },
        [&](int count) {
          // The two ranges may overlap when less than half of the piece was sent, hence memmove
          // and not memcpy.
          std::memmove(buffer.get(), buffer.get() + (lastPiece - count), static_cast<size_t>(count));
          held = count;
        });
  });
}

bool WriteBufferToSocket(TSocketTCP* socket, const void* data, int64_t size, int timeOutMS,
                         const TWriteToSocketProgress& onProgress) {
  return LoggingSendErrors([&] {
    const char* at = static_cast<const char*>(data);
    // A negative size counts as empty: nothing is sent and the result is true.
    return SendPieces(
        socket, std::max<int64_t>(size, 0), timeOutMS, onProgress,
        [&](int count) {
          const char* bytes = at;
          at += count;
          return bytes;
        },
        [&](int count) { at -= count; });
  });
}

}  // namespace vt
