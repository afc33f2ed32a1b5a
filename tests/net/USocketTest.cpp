// The TCP socket on real loopback connections, and WriteToSocket through a socket whose Send
// follows a script.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "Networking/USocket.h"
#include "net/NetTestSupport.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

using test::TLogRecorder;
using test::TLoopbackListener;
using test::TLoopbackPair;

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TSocketTCP* Wrap(TLoopbackPair& pair) {
  return new TSocketTCP(nullptr, pair.TakeServer(), pair.ServerPeer);
}

// ---- WriteToSocket through a scripted Send

struct TSendCall {
  int Size;
  RawByteString Data;
};

// Send answers from the script (call number, piece size) -> (bytes taken, error); taken bytes are
// kept. The wait is the real one, on an idle socketpair that can take data: it returns at once.
class TScriptedSocket : public TSocketTCP {
 public:
  using TScript = std::function<std::pair<int, int>(int call, int size)>;
  TScriptedSocket(int fd, TScript script) : TSocketTCP(nullptr, fd, sockaddr_in{}), FScript(std::move(script)) {}
  int Send(const void* buf, int bufSize, int& error) override {
    const auto [taken, err] = FScript(static_cast<int>(Calls.size()), bufSize);
    Calls.push_back({bufSize, RawByteString(static_cast<const char*>(buf), static_cast<size_t>(bufSize))});
    error = err;
    if (taken > 0) Received.append(static_cast<const char*>(buf), static_cast<size_t>(taken));
    return taken;
  }
  std::vector<TSendCall> Calls;
  RawByteString Received;

 private:
  TScript FScript;
};

// A stream that says when it is freed, and can fail on reading or refuse to move but forward
// (as TReadOnlyAggregationStream does).
class TWatchedStream : public TStringStream {
 public:
  TWatchedStream(RawByteString data, bool* freed, bool failRead = false, bool forwardOnly = false)
      : TStringStream(std::move(data)), FFreed(freed), FFailRead(failRead), FForwardOnly(forwardOnly) {}
  ~TWatchedStream() override { *FFreed = true; }
  int64_t Read(void* buffer, int64_t count) override {
    if (FFailRead) throw EReadError(u"disk gone");
    return TStringStream::Read(buffer, count);
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (FForwardOnly && (offset != 0 || origin != soCurrent)) throw Exception(u"Seek not supported");
    return TStringStream::Seek(offset, origin);
  }

 private:
  bool* FFreed;
  bool FFailRead;
  bool FForwardOnly;
};

struct TWriteRun {
  bool Result = false;
  bool Freed = false;
  std::vector<TSendCall> Calls;
  RawByteString Received;
  std::vector<std::pair<int64_t, int64_t>> Progress;
  std::vector<std::string> Log;
};

TWriteRun RunWrite(const RawByteString& data, int timeOutMS, TScriptedSocket::TScript script, bool forwardOnly = false) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TWriteRun run;
  TLogRecorder log;
  {
    TScriptedSocket socket(fds[0], std::move(script));
    run.Result = WriteToSocket(&socket, new TWatchedStream(data, &run.Freed, false, forwardOnly), timeOutMS,
                               [&](TSocketTCP*, int64_t sent, int64_t total) { run.Progress.push_back({sent, total}); });
    run.Calls = socket.Calls;
    run.Received = socket.Received;
  }
  close(fds[1]);
  run.Log = log.Summaries();
  return run;
}

std::pair<int, int> TakeAll(int, int size) { return {size, 0}; }
std::pair<int, int> AlwaysBlocks(int, int) { return {0, WSAEWOULDBLOCK}; }

// The stream's size picks chunk and budget: the pieces show the chunk, a socket that never takes
// anything shows the budget (one try, then one more per 50 ms of budget, the last at 0 left).
TEST(WriteToSocket, SizeClassesPickChunkAndBudget) {
  struct Case { int size; std::vector<int> pieces; int budget; };
  const Case cases[] = {
      {32767, {32767}, 25},
      {32768, {32768}, 100},
      {262143, {131072, 131071}, 100},
      {262144, {262144}, 400},
      {600000, {524288, 75712}, 400},
  };
  for (const Case& c : cases) {
    const RawByteString data = test::RandomBytes(static_cast<size_t>(c.size), 7);
    const TWriteRun sent = RunWrite(data, 100, &TakeAll);
    EXPECT_TRUE(sent.Result) << c.size;
    EXPECT_TRUE(sent.Freed) << c.size;
    std::vector<int> pieces;
    for (const TSendCall& call : sent.Calls) pieces.push_back(call.Size);
    EXPECT_EQ(pieces, c.pieces) << c.size;
    EXPECT_TRUE(sent.Received == data) << c.size;

    const TWriteRun stuck = RunWrite(data, 100, &AlwaysBlocks);
    EXPECT_FALSE(stuck.Result) << c.size;
    EXPECT_TRUE(stuck.Freed) << c.size;
    EXPECT_EQ(static_cast<int>(stuck.Calls.size()), c.budget / 50 + 1) << c.size;
    EXPECT_EQ(stuck.Log, std::vector<std::string>{"MSG: WriteToSocket timeout occured after " + std::to_string(c.budget)})
        << c.size;
    EXPECT_EQ(stuck.Progress, (std::vector<std::pair<int64_t, int64_t>>{{0, c.size}})) << c.size;
  }
}

// The largest time-outs (INT_MAX as "no limit") still give a budget above 0: four times the
// time-out saturates instead of wrapping negative, which sent nothing.
TEST(WriteToSocket, HugeTimeOutStillSends) {
  for (const int size : {1000, 100000, 300000}) {
    const RawByteString data = test::RandomBytes(static_cast<size_t>(size), 9);
    for (const int timeOut : {INT_MAX, INT_MAX / 4 + 1}) {
      const TWriteRun run = RunWrite(data, timeOut, &TakeAll);
      EXPECT_TRUE(run.Result) << size << " " << timeOut;
      EXPECT_TRUE(run.Received == data) << size << " " << timeOut;
    }
  }
}

// A partial send makes the next piece start at the first byte not taken, also from a stream
// that cannot move back.
TEST(WriteToSocket, PartialSendResendsTheUnsentPart) {
  for (const bool forwardOnly : {false, true}) {
    const RawByteString data = test::RandomBytes(600000, 3);
    const TWriteRun run = RunWrite(
        data, 1000, [](int call, int size) -> std::pair<int, int> { return {call == 0 ? 1000 : call == 1 ? 5 : size, 0}; },
        forwardOnly);
    ASSERT_TRUE(run.Result) << forwardOnly;
    ASSERT_EQ(run.Calls.size(), 4u) << forwardOnly;
    EXPECT_EQ(run.Calls[1].Size, 524288) << forwardOnly;
    EXPECT_TRUE(run.Calls[1].Data == data.substr(1000, 524288)) << forwardOnly;
    EXPECT_TRUE(run.Calls[2].Data == data.substr(1005, 524288)) << forwardOnly;
    EXPECT_TRUE(run.Calls[3].Data == data.substr(525293)) << forwardOnly;
    EXPECT_TRUE(run.Received == data) << forwardOnly;
    EXPECT_EQ(run.Progress, (std::vector<std::pair<int64_t, int64_t>>{{0, 600000}, {1000, 600000}, {1005, 600000},
                                                                      {525293, 600000}, {600000, 600000}}))
        << forwardOnly;
    EXPECT_TRUE(run.Log.empty()) << forwardOnly;
  }
}

// A memory stream is sent from its own bytes; a partial send still resumes at the first byte not
// taken, and the stream is freed.
TEST(WriteToSocket, MemoryStreamPartialSends) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const RawByteString data = test::RandomBytes(300000, 11);
  auto* stream = new TMemoryStream();
  stream->WriteRaw(data);
  stream->SetPosition(0);
  {
    TScriptedSocket socket(fds[0], [](int call, int size) -> std::pair<int, int> {
      if (call % 2 == 1) return {0, WSAEWOULDBLOCK};
      return {std::min(size, 70001), 0};
    });
    EXPECT_TRUE(WriteToSocket(&socket, stream, 1000));
    EXPECT_TRUE(socket.Received == data);
    EXPECT_TRUE(socket.Calls[2].Data == data.substr(70001, 300000 - 70001));
  }
  close(fds[1]);
}

// Progress restores the budget: every piece may use it all again.
TEST(WriteToSocket, ProgressRestoresTheBudget) {
  // Budget 100 (32 KiB .. 256 KiB, time-out 100): each piece blocks twice (100 ms) and then goes.
  const RawByteString data = test::RandomBytes(40000, 5);
  int blocked = 0;
  const TWriteRun run = RunWrite(data, 100, [&](int, int) -> std::pair<int, int> {
    if (blocked++ % 3 < 2) return {0, WSAEWOULDBLOCK};
    return {10000, 0};
  });
  EXPECT_TRUE(run.Result);
  EXPECT_TRUE(run.Received == data);
  EXPECT_EQ(run.Calls.size(), 12u);
}

TEST(WriteToSocket, EndsWithoutSendingOrOnErrors) {
  struct Case {
    const char* what;
    int size, timeOut;
    TScriptedSocket::TScript script;
    bool result;
    size_t calls;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"empty stream: true, nothing sent", 0, 1000, &TakeAll, true, 0, {}},
      {"3 ms on a small payload: a budget of 0", 100, 3, &TakeAll, false, 0, {}},
      {"a reset gives up quietly", 100, 1000, [](int, int) { return std::pair{0, WSAECONNRESET}; }, false, 1, {}},
      {"an abort gives up quietly", 100, 1000, [](int, int) { return std::pair{0, WSAECONNABORTED}; }, false, 1, {}},
      {"any other error is logged", 100, 1000, [](int, int) { return std::pair{0, WSAENOTSOCK}; }, false, 1,
       {"MSG: WriteToSocket unhandled sock error 10038"}},
  };
  for (const Case& c : cases) {
    const TWriteRun run = RunWrite(RawByteString(static_cast<size_t>(c.size), 'x'), c.timeOut, c.script);
    EXPECT_EQ(run.Result, c.result) << c.what;
    EXPECT_TRUE(run.Freed) << c.what;
    EXPECT_EQ(run.Calls.size(), c.calls) << c.what;
    EXPECT_EQ(run.Log, c.log) << c.what;
    EXPECT_EQ(run.Progress.front(), (std::pair<int64_t, int64_t>{0, c.size})) << c.what;
    EXPECT_EQ(run.Progress.size(), 1u) << c.what;
  }
}

// A stream whose read fails with an error that is no vt::Exception.
class TForeignFailureStream : public TWatchedStream {
 public:
  using TWatchedStream::TWatchedStream;
  int64_t Read(void*, int64_t) override { throw std::runtime_error("disk gone"); }
};

// The program's own errors and the C++ library's alike: logged with the source "WriteToSocket",
// raised again as they were, and the stream is freed.
TEST(WriteToSocket, AFailingStreamIsLoggedRaisedAndFreed) {
  struct Case {
    const char* what;
    std::function<TStream*(bool*)> stream;
    std::u16string summaryPart;
  };
  const Case cases[] = {
      {"a read error", [](bool* freed) { return new TWatchedStream("abc", freed, /*failRead*/ true); }, u"EReadError"},
      {"a C++ library error", [](bool* freed) { return new TForeignFailureStream("abc", freed); }, u"runtime_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TLogRecorder log;
    bool freed = false;
    std::string raised;
    {
      TScriptedSocket socket(fds[0], &TakeAll);
      try {
        WriteToSocket(&socket, c.stream(&freed), 1000);
      } catch (const std::exception& e) {
        raised = e.what();
      }
      EXPECT_TRUE(socket.Calls.empty());
    }
    close(fds[1]);
    EXPECT_EQ(raised, "disk gone");
    EXPECT_TRUE(freed);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].EntryClass, u"EXC");
    EXPECT_NE(log.Lines()[0].Summary.find(c.summaryPart), std::u16string::npos) << UTF8Encode(log.Lines()[0].Summary);
    EXPECT_EQ(log.Lines()[0].Details, u"disk gone\r\nWriteToSocket");
  }
}

// The whole stream is sent from where it stands: a memory stream moved past its start holds less
// than its size, and the read of the missing bytes fails as a stream read does; nothing is sent.
TEST(WriteToSocket, AMemoryStreamPastItsStartIsAReadError) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TLogRecorder log;
  auto* stream = new TMemoryStream();
  stream->WriteRaw("0123456789");
  stream->SetPosition(3);
  {
    TScriptedSocket socket(fds[0], &TakeAll);
    try {
      WriteToSocket(&socket, stream, 1000);
      ADD_FAILURE() << "sent";
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message, u"Stream read error");
    }
    EXPECT_TRUE(socket.Calls.empty());
  }
  close(fds[1]);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].Details, u"Stream read error\r\nWriteToSocket");
}

// ---- TSocketTCP on loopback

TEST(TSocketTCP, RecvPeekAndOrderlyClose) {
  TLoopbackPair pair;
  std::unique_ptr<TSocketTCP> socket(Wrap(pair));
  EXPECT_EQ(socket->RemoteIP(), u"127.0.0.1");
  RawByteString peeked, received;
  socket->FOnRawPeek = [&](TSocketTCP*, const RawByteString& d) { peeked += d; };
  socket->SetOnRawRecv([&](TSocketTCP*, const RawByteString& d) { received += d; });

  char buf[16];
  int error = 0;
  EXPECT_EQ(socket->Recv(buf, sizeof buf, error), 0);
  EXPECT_EQ(error, WSAEWOULDBLOCK);

  ASSERT_EQ(send(pair.Client, "hello", 5, 0), 5);
  socket->Wait(2000);
  EXPECT_EQ(socket->Peek(buf, sizeof buf, error), 5);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(peeked, "hello");
  // Reads are level-triggered: the bytes a peek left make the next wait return at once.
  const auto start = std::chrono::steady_clock::now();
  socket->Wait(3000);
  EXPECT_LT(MillisSince(start), 1000);
  EXPECT_EQ(socket->Recv(buf, sizeof buf, error), 5);
  EXPECT_EQ(received, "hello");

  shutdown(pair.Client, SHUT_WR);
  socket->Wait(2000);
  EXPECT_EQ(socket->Recv(buf, sizeof buf, error), 0);
  EXPECT_EQ(error, 0);
}

TEST(TSocketTCP, WaitWakesOnDataAndOnTheEventAndSleepsWhenIdle) {
  TLoopbackPair pair;
  std::unique_ptr<TSocketTCP> socket(Wrap(pair));
  // Idle and writable: writability is not watched, so the wait takes its time.
  auto start = std::chrono::steady_clock::now();
  socket->Wait(300);
  EXPECT_GE(MillisSince(start), 280);

  std::thread writer([&] {
    Sleep(100);
    send(pair.Client, "x", 1, 0);
  });
  start = std::chrono::steady_clock::now();
  socket->Wait(5000);
  EXPECT_LT(MillisSince(start), 2500);
  writer.join();
  char c;
  int error = 0;
  ASSERT_EQ(socket->Recv(&c, 1, error), 1);

  const int event = socket->WakeUpEvent();
  std::thread waker([event] {
    Sleep(100);
    SetEventHandle(event);
  });
  start = std::chrono::steady_clock::now();
  socket->Wait(5000);
  EXPECT_LT(MillisSince(start), 2500);
  waker.join();
  // The event is auto-reset: the next wait sleeps again.
  start = std::chrono::steady_clock::now();
  socket->Wait(200);
  EXPECT_GE(MillisSince(start), 180);
}

// A send that would block arms the write watch: the wait ends once the peer reads.
TEST(TSocketTCP, WaitAfterABlockedSendEndsWhenWritable) {
  TLoopbackPair pair;
  std::unique_ptr<TSocketTCP> socket(Wrap(pair));
  const RawByteString chunk(65536, 'w');
  int error = 0;
  int64_t queued = 0;
  for (int n; (n = socket->Send(chunk.data(), static_cast<int>(chunk.size()), error)) > 0;) queued += n;
  ASSERT_EQ(error, WSAEWOULDBLOCK);
  std::atomic<bool> drained{false};
  std::thread reader([&] {
    Sleep(200);
    std::vector<char> buf(1 << 20);
    int64_t got = 0;
    while (got < queued) {
      const ssize_t n = recv(pair.Client, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += n;
    }
    drained = true;
  });
  const auto start = std::chrono::steady_clock::now();
  socket->Wait(5000);
  EXPECT_LT(MillisSince(start), 4000);
  reader.join();
  EXPECT_TRUE(drained);
}

// Waiting to write waits for room, not for input: a peer that has sent a byte not read yet, or has
// shut its sending side down, keeps the socket readable, and still gets the whole stream once it
// reads (4 MiB: a budget of 4 x 1,000 ms, the reader starting after 300 ms).
TEST(WriteToSocket, WaitsForRoomWhateverThePeerSent) {
  struct Case { const char* what; std::function<void(int client)> before; };
  const Case cases[] = {
      {"a quiet peer", [](int) {}},
      {"a peer whose byte is unread", [](int client) { ASSERT_EQ(send(client, "x", 1, 0), 1); }},
      {"a half-closed peer", [](int client) { shutdown(client, SHUT_WR); }},
  };
  const RawByteString data = test::RandomBytes(4 << 20, 9);
  for (const Case& c : cases) {
    TLoopbackPair pair;
    std::unique_ptr<TSocketTCP> socket(Wrap(pair));
    c.before(pair.Client);
    Sleep(20);
    RawByteString received;
    std::thread reader([&] {
      Sleep(300);
      std::vector<char> buf(1 << 16);
      while (received.size() < data.size()) {
        const ssize_t n = recv(pair.Client, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        received.append(buf.data(), static_cast<size_t>(n));
      }
    });
    TLogRecorder log;
    EXPECT_TRUE(WriteToSocket(socket.get(), new TStringStream(data), 1000)) << c.what;
    socket->ShutDownSend();  // the reader sees the end after what was sent, also after a failure
    reader.join();
    EXPECT_EQ(received.size(), data.size()) << c.what;
    EXPECT_TRUE(received == data) << c.what;
    EXPECT_TRUE(log.Summaries().empty()) << c.what;
  }
}

TEST(TSocketTCP, SurrenderedHandleOutlivesTheObject) {
  TLoopbackPair pair;
  const int fd = pair.Server;
  {
    std::unique_ptr<TSocketTCP> socket(Wrap(pair));
    socket->SurrenderHandle();
    EXPECT_EQ(socket->Handle(), -1);
    EXPECT_EQ(socket->WakeUpEvent(), -1);
    const auto start = std::chrono::steady_clock::now();
    socket->Wait(1000);  // no event: at once
    EXPECT_LT(MillisSince(start), 500);
    int error = 0;
    char c;
    EXPECT_EQ(socket->Recv(&c, 1, error), 0);
    EXPECT_EQ(error, WSAENOTSOCK);
    EXPECT_EQ(socket->Send("x", 1, error), 0);
    EXPECT_EQ(error, WSAENOTSOCK);
  }
  ASSERT_EQ(send(fd, "still", 5, MSG_NOSIGNAL), 5);
  char buf[8];
  EXPECT_EQ(recv(pair.Client, buf, sizeof buf, 0), 5);
  close(fd);
}

TEST(TSocketTCP, ResetReachesThePeerAsReset) {
  TLoopbackPair pair;
  std::unique_ptr<TSocketTCP> socket(Wrap(pair));
  socket->Reset();
  EXPECT_FALSE(socket->SocketIsValid());
  char buf[4];
  errno = 0;
  EXPECT_LT(recv(pair.Client, buf, sizeof buf, 0), 0);
  EXPECT_EQ(LastSocketError(), WSAECONNRESET);
}

// A peer that has gone: sends fail with "reset" and never raise SIGPIPE.
TEST(TSocketTCP, SendToAClosedPeerReportsReset) {
  TLoopbackPair pair;
  std::unique_ptr<TSocketTCP> socket(Wrap(pair));
  close(pair.Client);
  pair.Client = -1;
  int error = 0;
  for (int i = 0; i < 50 && error != WSAECONNRESET; ++i) {
    socket->Send("data", 4, error);
    Sleep(10);
  }
  EXPECT_EQ(error, WSAECONNRESET);
}

TEST(TSocketTCP, CloseWithLingerReturnsWhileThePeerDoesNotRead) {
  TLoopbackPair pair;
  std::unique_ptr<TSocketTCP> socket(Wrap(pair));
  const RawByteString chunk(65536, 'z');
  int error = 0;
  while (socket->Send(chunk.data(), static_cast<int>(chunk.size()), error) > 0) {
  }
  const auto start = std::chrono::steady_clock::now();
  socket->Close(1);
  EXPECT_LT(MillisSince(start), 3000);
  EXPECT_FALSE(socket->SocketIsValid());
  EXPECT_FALSE(socket->FIsInFinWaitState);
}

TEST(TSocketTCP, ShutDownSendAndClose2) {
  TLoopbackPair pair;
  std::unique_ptr<TSocketTCP> socket(Wrap(pair));
  socket->ShutDownSend();
  EXPECT_TRUE(socket->FIsInFinWaitState);
  char buf[4];
  EXPECT_EQ(recv(pair.Client, buf, sizeof buf, 0), 0);  // orderly end seen by the peer
  socket->Close2(1);
  EXPECT_FALSE(socket->SocketIsValid());
  EXPECT_FALSE(socket->FIsInFinWaitState);
  socket->Close(0);  // nothing for a closed socket
}

TEST(TSocketTCP, ConnectNonBlocking) {
  TLoopbackListener listener;
  std::unique_ptr<TSocketTCP> socket(TSocketTCP::ConnectNonBlocking(nullptr, u"localhost", listener.Port(), skaFast));
  ASSERT_TRUE(socket->SocketIsValid());
  EXPECT_EQ(socket->RemoteAddress(), u"localhost");
  EXPECT_EQ(socket->RemotePort(), listener.Port());
  for (int i = 0; i < 100 && !socket->Connected(); ++i) socket->Wait(20);
  EXPECT_TRUE(socket->Connected());
  const int accepted = listener.Accept();
  int error = 0;
  EXPECT_EQ(socket->Send("ping", 4, error), 4);
  char buf[4];
  EXPECT_EQ(recv(accepted, buf, 4, 0), 4);
  close(accepted);

  std::unique_ptr<TSocketTCP> nowhere(TSocketTCP::ConnectNonBlocking(nullptr, u"nosuch.invalid", 80, skaNone));
  EXPECT_FALSE(nowhere->SocketIsValid());
  EXPECT_FALSE(nowhere->Connected());

  int closedPort;
  {
    TLoopbackListener gone;
    closedPort = gone.Port();
  }
  std::unique_ptr<TSocketTCP> refused(TSocketTCP::ConnectNonBlocking(nullptr, u"127.0.0.1", closedPort, skaNormal));
  for (int i = 0; i < 10; ++i) refused->Wait(20);
  EXPECT_FALSE(refused->Connected());
}

// The system refuses the wake-up event or the connecting socket (out of descriptors): the error
// names the call's number, the accepted connection is closed rather than left open, and nothing
// made before the refusal stays behind; the next socket is made as usual.
TEST(TSocketTCP, RefusedEventOrSocketIsRaisedAndLeavesNothingOpen) {
  test::TLoopbackListener listener;
  struct Case {
    const char* what;
    TSysCall refused;
    std::function<void(TLoopbackPair&)> make;
    const char16_t* message;
  };
  const Case cases[] = {
      {"the event of an accepted connection", scEventfd,
       [](TLoopbackPair& pair) { delete Wrap(pair); }, u"WSAEventSelect failed, err :10024"},
      {"the event of a connecting socket", scEventfd,
       [&](TLoopbackPair&) { delete TSocketTCP::ConnectNonBlocking(nullptr, u"127.0.0.1", listener.Port(), skaNone); },
       u"WSAEventSelect failed, err :10024"},
      {"the connecting socket", scSocket,
       [&](TLoopbackPair&) { delete TSocketTCP::ConnectNonBlocking(nullptr, u"127.0.0.1", listener.Port(), skaNone); },
       u"Failed to create a socket, Error #10024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLoopbackPair pair;
    const int before = OpenDescriptors();
    String raised;
    {
      test::TSysCallPlan plan;
      plan.Kinds = {c.refused};
      plan.FailAt = 1;
      plan.Errno = EMFILE;
      test::TSysCallFaults faults(plan);
      try {
        c.make(pair);
      } catch (const Exception& e) {
        raised = e.Message;
      }
      EXPECT_TRUE(faults.Fired());
    }
    EXPECT_EQ(OpenDescriptors(), before - (pair.Server == -1 ? 1 : 0)) << "a descriptor made before the refusal stays open";
    EXPECT_EQ(raised.substr(0, std::char_traits<char16_t>::length(c.message)), c.message) << UTF8Encode(raised);
    if (pair.Server == -1) {
      // The accepted handle went with the refused object: the client sees the end.
      char byte;
      EXPECT_EQ(recv(pair.Client, &byte, 1, 0), 0);
    }
  }
  std::unique_ptr<TSocketTCP> next(TSocketTCP::ConnectNonBlocking(nullptr, u"127.0.0.1", listener.Port(), skaNone));
  EXPECT_TRUE(next->SocketIsValid());
}

TEST(TSocketTCP, ABadDescriptorIsRefusedAndClosed) {
  try {
    TSocketTCP socket(nullptr, 100000, sockaddr_in{});
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"WSAEventSelect failed, err :10038");
  }
}

}  // namespace
}  // namespace vt
