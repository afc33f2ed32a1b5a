// USocket: one connected TCP socket, `TSocketTCP`, whose reads, peeks and writes return at once
// and whose owner waits for network activity with `Wait` instead of blocking in the socket calls
// (but for `RecvWaiting`, a receive that waits itself, for an owner with nothing else to watch);
// and `WriteToSocket`, which sends a whole stream with a time budget that limits the time without
// progress. The HTTP server wraps every accepted connection in one; the peer-to-peer node takes
// the raw descriptor out of it (SurrenderHandle) when it takes a connection over.
//
// POSIX stand-in for the socket library's event object: `WakeUpEvent` is an eventfd that anyone
// may signal (SetEventHandle) to end a Wait early; Wait polls the socket for reading (level
// triggered, so bytes left by a Peek make the next Wait return at once), for out-of-band data and
// for the peer's close, and for writing only after a send that would block, until a send succeeds
// (the original's write event fires once the socket can take data again, never while it can).
// WaitWritable, the wait of a writer, watches writability and failure alone: bytes the peer sent
// and left unread, or its end of sending, stay readable and would end every Wait at once.
// Sends never raise SIGPIPE. Errors are the socket library's numbers (platform/rtl/Sockets.h).
//
// No lock: one thread at a time uses a socket; raw-data events run on the calling thread.
#pragma once

#include <netinet/in.h>

#include <functional>

#include "platform/rtl/Object.h"
#include "platform/rtl/Sockets.h"
#include "platform/rtl/Types.h"

namespace vt {

class TStream;
class TSocketTCP;

using TSocketRawDataEvent = std::function<void(TSocketTCP* sender, const RawByteString& data)>;

enum TSocketKeepAlive : uint8_t { skaNone, skaFast, skaNormal };

class TSocketTCP : public TObject {
  VT_CLASS(TSocketTCP, TObject)
 public:
  // Takes the descriptor over, makes its wake-up event and puts it into non-blocking mode. When
  // that fails, the descriptor and the event are closed and Exception "WSAEventSelect failed,
  // err :%d" is raised.
  TSocketTCP(TObject* aServer, NativeInt socketHandle, const sockaddr_in& aBindAddr);
  // Closes the event, then Close(0).
  ~TSocketTCP() override;
  TSocketTCP(const TSocketTCP&) = delete;
  TSocketTCP& operator=(const TSocketTCP&) = delete;

  // A non-blocking connect to the IPv4 address that `address` resolves to (UNetUtils), with the
  // keep-alive mode: skaNormal the system's timings, skaFast 10 s idle, 2 s between probes, 3
  // probes. RemoteAddress and RemotePort keep the arguments. When the address does not resolve or
  // the connect fails at once the socket is returned closed (SocketIsValid false). Raises an
  // assertion "Failed to create a socket, Error #" when no socket can be made. The caller owns it.
  static TSocketTCP* ConnectNonBlocking(TObject* aServer, const String& address, int port, TSocketKeepAlive keepAlive);

  // One receive / receive-with-peek / send call. 0 with error 0: the peer closed in order (Recv,
  // Peek); 0 with an error number: nothing done (10035 would block, 10053/10054 aborted or reset,
  // 10038 for a closed socket). Otherwise the byte count, error 0, and the raw event with a copy.
  virtual int Recv(void* buf, int bufSize, int& error);
  virtual int Peek(void* buf, int bufSize, int& error);
  virtual int Send(const void* buf, int bufSize, int& error);
  // Recv that waits in the kernel at most milliSeconds (at least 1) for bytes, for an owner that
  // has nothing else to watch: one system call instead of a Wait and a Recv. The descriptor goes to
  // blocking mode at the first call and stays there (every other call passes its own non-blocking
  // flag). Returns as Recv; error 10035 when the time passed without bytes. Another thread ends the
  // wait early with ShutDownReceive (0 with error 0, as for the peer's close).
  int RecvWaiting(void* buf, int bufSize, int& error, int milliSeconds);
  // Shuts the receiving side down (nothing goes to the peer): a RecvWaiting in progress, or the
  // next one, returns at once. The caller makes sure that the descriptor is still this socket's.
  void ShutDownReceive();
  // Shuts the sending side down once (FIsInFinWaitState).
  virtual void ShutDownSend();
  // With shutdownTimeOut > 0: back to blocking mode, linger that many seconds, shut the sending
  // side down; then close. Nothing for a closed socket.
  virtual void Close(int shutdownTimeOut);
  // Linger, shut both sides down (unless the sending side already is), close.
  virtual void Close2(int shutdownTimeOut);
  // Linger 0 and close: the peer gets a reset instead of an orderly close.
  virtual void Reset();
  // For a value above 0: linger on with that many seconds (clamped to 65,535).
  virtual void SetShutDownTimeout(int shutdownTimeOut);

  // Waits at most milliSeconds for network activity or the wake-up event (see the header); at once
  // when the event is gone (surrendered). Tells what it saw (nothing for a surrendered socket).
  TSocketWaitResult Wait(int milliSeconds);
  // Waits at most milliSeconds until a send can go on: the socket can take data, has failed or
  // was reset (POLLERR, POLLHUP), or the wake-up event is set; input does not end it. At once
  // when the event is gone (surrendered).
  TSocketWaitResult WaitWritable(int milliSeconds);
  // Forgets the descriptor without closing it and closes the event; destroying the object then
  // leaves the connection to its new owner.
  void SurrenderHandle();
  // The dotted text of BindAddr.
  String RemoteIP() const;
  // The connect of ConnectNonBlocking finished without error (the socket has a peer).
  bool Connected() const;
  bool SocketIsValid() const { return FHandle != -1; }

  const String& RemoteAddress() const { return FRemoteAddress; }
  int RemotePort() const { return FRemotePort; }
  TObject* ServerObject() const { return FServerObject; }
  NativeInt Handle() const { return FHandle; }
  const sockaddr_in& BindAddr() const { return FBindAddr; }
  // The eventfd; -1 once surrendered (0 is a valid descriptor here).
  int WakeUpEvent() const { return FWakeUpEvent; }
  // The write-only property TCPNoDelay: TCP_NODELAY on or off (nothing for a closed socket).
  void SetTCPNoDelay(bool value);
  const TSocketRawDataEvent& OnRawRecv() const { return FOnRawRecv; }
  void SetOnRawRecv(TSocketRawDataEvent e) { FOnRawRecv = std::move(e); }
  const TSocketRawDataEvent& OnRawSend() const { return FOnRawSend; }
  void SetOnRawSend(TSocketRawDataEvent e) { FOnRawSend = std::move(e); }

  TObject* FServerObject = nullptr;
  NativeInt FHandle = -1;
  sockaddr_in FBindAddr{};
  int FWakeUpEvent = -1;
  TSocketRawDataEvent FOnRawRecv;
  // Set through the field: the peek event has no property.
  TSocketRawDataEvent FOnRawPeek;
  TSocketRawDataEvent FOnRawSend;
  bool FIsInFinWaitState = false;
  String FRemoteAddress;
  int FRemotePort = 0;

 protected:
  // For ConnectNonBlocking: a socket not yet connected.
  TSocketTCP(TObject* aServer, const String& address, int port);

 private:
  int Receive(void* buf, int bufSize, int& error, int flags, const TSocketRawDataEvent& event);
  void CloseEvent();
  // A send would block: Wait also watches for writability until a send succeeds.
  bool FWantWrite = false;
  // RecvWaiting's state of the descriptor: blocking mode, and the receive timeout last set.
  bool FBlockingReceive = false;
  int FReceiveWaitMS = 0;
};

// Called with the socket, the bytes sent so far and the total.
using TWriteToSocketProgress = std::function<void(TSocketTCP* socket, int64_t sent, int64_t total)>;

// Sends the whole stream and frees it (in every case). Chunks and budget by size: below 32,768
// bytes, 32 KiB chunks and timeOutMS / 4; below 262,144, 128 KiB and timeOutMS; else 512 KiB and
// 4 x timeOutMS. Each send that makes progress restores the budget; each would-block wait
// (WaitWritable, at most 50 ms) lowers it by 50. A reset or abort gives up quietly; another error
// logs "WriteToSocket unhandled sock error %d", a spent budget "WriteToSocket timeout occured after
// %d" (the budget). A stream or raw event that raises is logged as an exception line with the
// source "WriteToSocket" and raised again. True when every byte was sent.
//
// The streams it takes: any. It asks a stream for its Size() (the bytes to send, from its current
// position, normally its start; fewer bytes raise EReadError) and reads it forward only: the bytes
// that a partial send leaves stay in its buffer and go first with the next piece, so a stream that
// refuses to move back (TReadOnlyAggregationStream, a handler's own stream) serves. A memory
// stream (TCustomMemoryStream) is sent from where its bytes lie instead, moving its position
// forward and back over them.
bool WriteToSocket(TSocketTCP* socket, TStream* stream, int timeOutMS, const TWriteToSocketProgress& onProgress = {});
// The same for size bytes in memory, which the caller keeps: WriteToSocket over a memory stream of
// them, without the stream.
bool WriteBufferToSocket(TSocketTCP* socket, const void* data, int64_t size, int timeOutMS,
                         const TWriteToSocketProgress& onProgress = {});

}  // namespace vt
