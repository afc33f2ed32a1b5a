// WriteToSocketBench: WriteToSocket of 256 MiB over 127.0.0.1 to a thread that reads as fast as
// it can, next to a blocking send loop of the same bytes on the same kind of connection. Prints
// the time ratio (goal <= 1.25): a wait that missed writability would cost 50 ms per stall.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Libraries/CoreLibrary.h"
#include "Networking/USocket.h"
#include "bench/BenchSupport.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Streams.h"

namespace {

using namespace vt;

// Times two ways of pushing one shared payload through a fresh loopback connection, then prints
// the ratio of their times. Each iteration opens a TConnection, starts a reader thread on the
// client end, sends from the server end and joins the reader, so connection set-up and the receipt
// of the last byte count for both sides alike. main must fill Payload before the benchmarks run,
// because both send from it and the readers count up to kPayload.
constexpr size_t kPayload = 256u << 20;
std::string Payload;

// The payload's bytes as a stream, without copying them (WriteToSocket frees the stream).
class TBorrowedStream : public TCustomMemoryStream {
 public:
  // The stream points into data's own buffer, so the string must outlive the stream and not be
  // resized meanwhile.
  TBorrowedStream(const std::string& data) { SetPointer(reinterpret_cast<uint8_t*>(const_cast<char*>(data.data())), static_cast<int64_t>(data.size())); }
  // Accepts no bytes, so a write cannot alter the payload shared by later iterations.
  int64_t Write(const void*, int64_t) override { return 0; }
};

struct TConnection {
  // -1 marks an end that the destructor must leave alone.
  int Client = -1, Server = -1;
  sockaddr_in Peer{};
  TConnection() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    // The port in a is still 0, so bind picks a free one; getsockname writes it back into a for
    // the connect below.
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error("listener");
    Client = socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accept works on one thread because the kernel completes the connection in
    // the listen queue.
    if (connect(Client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    size = sizeof Peer;
    Server = accept(listener, reinterpret_cast<sockaddr*>(&Peer), &size);
    close(listener);
  }
  ~TConnection() {
    if (Client >= 0) close(Client);
    if (Server >= 0) close(Server);
  }
};

// Reads exactly `total` bytes from the client side.
std::thread StartReader(int fd, size_t total) {
  return std::thread([fd, total] {
    std::vector<char> buf(1 << 20);
    size_t got = 0;
    // Stops on the byte count, not on end of stream, so the sender need not close its end before
    // the join.
    while (got < total) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != total) std::fprintf(stderr, "reader got %zu of %zu bytes\n", got, total);
  });
}

void BM_WriteToSocket(benchmark::State& state) {
  for (auto _ : state) {
    TConnection c;
    std::thread reader = StartReader(c.Client, kPayload);
    TSocketTCP socket(nullptr, c.Server, c.Peer);
    // The descriptor has been handed to the socket object; -1 keeps ~TConnection from closing it
    // as well.
    c.Server = -1;
    if (!WriteToSocket(&socket, new TBorrowedStream(Payload), 10000)) state.SkipWithError("WriteToSocket failed");
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

void BM_BlockingSend(benchmark::State& state) {
  for (auto _ : state) {
    TConnection c;
    std::thread reader = StartReader(c.Client, kPayload);
    size_t sent = 0;
    while (sent < kPayload) {
      // send may take only part of the rest, hence the offset; MSG_NOSIGNAL turns a closed peer
      // into an error return instead of SIGPIPE.
      const ssize_t n = send(c.Server, Payload.data() + sent, kPayload - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        state.SkipWithError("send failed");
        break;
      }
      sent += static_cast<size_t>(n);
    }
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

}  // namespace

int main(int argc, char** argv) {
  InitRuntime();
  InitCoreLibrary();
  Payload.assign(kPayload, '\0');
  // Keeps bits 13 to 20 of the product: i = 1 gives 324027, whose low byte is 187.
  for (size_t i = 0; i < kPayload; ++i) Payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Interleaved, so both see the same machine load.
  for (int round = 0; round < 2; ++round) {
    benchmark::RegisterBenchmark("WriteToSocket/256MiB", BM_WriteToSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
    benchmark::RegisterBenchmark("BlockingSend/256MiB", BM_BlockingSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  }
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The key must match the registered name plus the suffixes that Iterations(5) and UseRealTime()
  // add.
  const double ours = reporter.Seconds["WriteToSocket/256MiB/iterations:5/real_time"];
  const double reference = reporter.Seconds["BlockingSend/256MiB/iterations:5/real_time"];
  std::printf("\nWriteToSocket %.1f ms, blocking send %.1f ms per 256 MiB; time ratio ours/reference %.3f (goal <= 1.25)\n",
              ours * 1e3, reference * 1e3, reference > 0 ? ours / reference : 0.0);
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
