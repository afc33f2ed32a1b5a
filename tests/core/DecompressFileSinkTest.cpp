// The file sink of the streaming decoder: every codec's output reaches the file whole and in
// order, a full piece is written while the next one is filled, interrupted and short writes lose
// nothing, and a full disk, a budget and a damaged stream end with their errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Libraries/UCompressor.h"
#include "Libraries/UDecompressFileSink.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

using test::RandomBytes;
using test::ReadFileBytes;
using test::TTempDir;

// Log-like text with some noise: several pieces long, compressible by every codec.
RawByteString SampleData(size_t n) {
  RawByteString s;
  const RawByteString noise = RandomBytes(4096, 9);
  for (int i = 0; s.size() < n; ++i)
    s += "event " + std::to_string(i % 977) + " in module " + std::to_string(i % 13) + ": " +
         noise.substr(i % 4000, 9) + "\n";
  s.resize(n);
  return s;
}

// An open file in a temporary folder, closed at the end.
struct TOpenFile {
  explicit TOpenFile(const std::string& path)
      : Path(path), Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {}
  ~TOpenFile() {
    if (Fd >= 0) ::close(Fd);
  }
  std::string Path;
  int Fd;
};

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return UTF8Encode(e.ClassName()) + ": " + UTF8Encode(e.Message);
  }
  return "(no error)";
}

// Every codec through a file sink of small pieces: the file holds the decoded bytes, whichever
// way the codec hands them over (pieces, blocks, one long buffer).
TEST(FileDecompressSink, WritesEveryCodecsOutputToTheFile) {
  TTempDir dir;
  const RawByteString data = SampleData(640 << 10);
  for (const uint8_t code : {cfRaw, cfLZRW1, cfUCLFast, cfSynLZ, cfDeflateFast, cfLZMA, cfLZMAexe}) {
    const RawByteString packed = CompressString(data, 0, code);
    TOpenFile file(dir.File("copy" + std::to_string(code)));
    TFileDecompressSink sink(file.Fd, UTF8Decode(file.Path), kNoSinkBudget, 64 << 10);
    EXPECT_EQ(DeCompressStringToSink(packed, 0, sink), static_cast<int64_t>(data.size())) << int(code);
    EXPECT_EQ(sink.Size(), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(ReadFileBytes(file.Path) == data) << int(code);
  }
  // With write-back started as it goes, on a file that already holds a head: the same bytes after
  // the head, over several write-back steps.
  const RawByteString large = SampleData(17 << 20);
  for (const uint8_t code : {cfRaw, cfDeflateFast}) {
    TOpenFile file(dir.File("large" + std::to_string(code)));
    ASSERT_EQ(::write(file.Fd, "head", 4), 4);
    TFileDecompressSink sink(file.Fd, UTF8Decode(file.Path), kNoSinkBudget, 64 << 10, true);
    EXPECT_EQ(DeCompressStringToSink(CompressString(large, 0, code), 0, sink), static_cast<int64_t>(large.size()));
    EXPECT_TRUE(ReadFileBytes(file.Path) == "head" + large) << int(code);
  }
}

// The decoder does not wait for the file: a full piece reaches a pipe's reader before the
// decoder gives the sink anything more, and the rest follows at Finish.
TEST(FileDecompressSink, WritesAFullPieceWhileTheNextIsFilled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr size_t kPiece = 16 << 10;  // fits the pipe's buffer
  const RawByteString data = RandomBytes(kPiece + 100, 3);
  TFileDecompressSink sink(fds[1], u"pipe", kNoSinkBudget, kPiece);
  size_t room = 0;
  std::memcpy(sink.Room(room), data.data(), kPiece);
  ASSERT_EQ(room, kPiece);
  sink.Commit(kPiece);
  std::string first(kPiece, '\0');
  size_t got = 0;
  while (got < kPiece) {
    const ssize_t n = ::read(fds[0], first.data() + got, kPiece - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_TRUE(first == data.substr(0, kPiece));
  sink.Write(reinterpret_cast<const uint8_t*>(data.data()) + kPiece, 100);
  sink.Finish();
  ::close(fds[1]);
  std::string rest(200, '\0');
  EXPECT_EQ(::read(fds[0], rest.data(), rest.size()), 100);
  EXPECT_TRUE(rest.substr(0, 100) == data.substr(kPiece));
  ::close(fds[0]);
}

std::atomic<int> gInterrupts{0};
void CountInterrupt(int) { ++gInterrupts; }

// Writes interrupted by a signal (EINTR, or a short count when part was written) go on where
// they stopped: 8 MiB through a pipe read 4 KiB at a time, under a signal every millisecond that
// only the writer thread takes, arrive whole and in order.
TEST(FileDecompressSink, InterruptedAndShortWritesLoseNothing) {
  struct sigaction action {}, previous {};
  action.sa_handler = CountInterrupt;  // no SA_RESTART: a blocked write returns early
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const RawByteString data = RandomBytes(8 << 20, 4);
  std::string received;
  {
    // The writer thread starts with the signal open; this thread and the reader then close it.
    TFileDecompressSink sink(fds[1], u"pipe", kNoSinkBudget, 64 << 10);
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm, &old), 0);
    std::thread reader([&] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;)
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
    });
    const itimerval every{{0, 1000}, {0, 1000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
    for (size_t done = 0; done < data.size();) {
      size_t room = 0;
      uint8_t* at = sink.Room(room);
      const size_t n = std::min(room, data.size() - done);
      std::memcpy(at, data.data() + done, n);
      sink.Commit(n);
      done += n;
    }
    sink.Finish();
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::close(fds[1]);
    reader.join();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ::close(fds[0]);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
  RecordProperty("interrupts", gInterrupts.load());
}

// A budget stops the decode before the file takes more: at once when the codec knows its length
// ahead ("UCL", "RAW"), at the piece that passes it when the output streams ("DEF", "LZM");
// exactly the budget is allowed.
TEST(FileDecompressSink, StopsAtItsBudget) {
  TTempDir dir;
  const RawByteString data = SampleData(1 << 20);
  const int64_t n = static_cast<int64_t>(data.size());
  struct Case { uint8_t code; int64_t budget; bool known; };
  const Case cases[] = {{cfUCLFast, n - 1, true}, {cfRaw, n - 1, true}, {cfDeflateFast, n - 1, false},
                        {cfLZMA, n - 1, false},   {cfDeflateFast, n, false}, {cfUCLFast, n, true}};
  for (const auto& c : cases) {
    const RawByteString packed = CompressString(data, 0, c.code);
    TOpenFile file(dir.File("copy.sql3"));
    const String name = UTF8Decode(file.Path);
    const std::string message = MessageOf([&] {
      TFileDecompressSink sink(file.Fd, name, c.budget, 64 << 10);
      DeCompressStringToSink(packed, 0, sink);
    });
    const std::string written = ReadFileBytes(file.Path);
    if (c.budget >= n) {
      EXPECT_EQ(message, "(no error)") << int(c.code);
      EXPECT_TRUE(written == data);
      continue;
    }
    EXPECT_EQ(message, "EDecompressBudget: Couldn't write \"" + file.Path + "\": the decoded data passes the " +
                           std::to_string(c.budget) + " bytes allowed for it")
        << int(c.code);
    EXPECT_LE(static_cast<int64_t>(written.size()), c.budget) << int(c.code);
    if (c.known) {
      EXPECT_EQ(written.size(), 0u) << int(c.code);
    }
  }
}

// A full disk names the file, whether the writer thread meets it or a long buffer written from
// where it is; a damaged stream or a cancel stops the decode with its own error, and the sink,
// never finished, stops its writer.
TEST(FileDecompressSink, FailuresEndTheDecodeWithTheirError) {
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const RawByteString data = SampleData(2 << 20);
  for (const uint8_t code : {cfDeflateFast, cfUCLFast, cfLZRW1}) {
    const RawByteString packed = CompressString(data, 0, code);
    EXPECT_EQ(MessageOf([&] {
                TFileDecompressSink sink(full, u"/media/disk/copy.sql3", kNoSinkBudget, 64 << 10);
                DeCompressStringToSink(packed, 0, sink);
              }),
              "EFileSave: Couldn't write \"/media/disk/copy.sql3\": No space left on device")
        << int(code);
  }
  ::close(full);

  TTempDir dir;
  const RawByteString def = CompressString(data, 0, cfDeflateFast);
  TOpenFile file(dir.File("cut.sql3"));
  EXPECT_EQ(MessageOf([&] {
              TFileDecompressSink sink(file.Fd, UTF8Decode(file.Path), kNoSinkBudget, 64 << 10);
              DeCompressStringToSink(def.substr(0, def.size() / 2), 0, sink);
            }),
            "EZDecompressionError: buffer error");
  const std::string written = ReadFileBytes(file.Path);
  EXPECT_TRUE(written == data.substr(0, written.size())) << "a prefix of the output, " << written.size() << " bytes";

  // A progress callback that raises (the user cancels) ends the decode with its own error.
  TOpenFile cancelled(dir.File("cancelled.sql3"));
  int calls = 0;
  EXPECT_EQ(MessageOf([&] {
              TFileDecompressSink sink(cancelled.Fd, UTF8Decode(cancelled.Path), kNoSinkBudget, 64 << 10);
              DeCompressStringToSink(def, 0, sink, kNoDecodedLimit, [&](int64_t consumed, int64_t size) {
                ++calls;
                if (consumed > size / 4) throw EAbort(u"cancelled");
              });
            }),
            "EAbort: cancelled");
  EXPECT_GT(calls, 1);
}

// A finished sink takes nothing more: asking it for room or handing it a long buffer is a
// consistency failure, and the file keeps what it held at the finish.
TEST(FileDecompressSink, UseAfterFinishIsRefused) {
  TTempDir dir;
  TOpenFile file(dir.File("finished"));
  TFileDecompressSink sink(file.Fd, UTF8Decode(file.Path), kNoSinkBudget, 64 << 10);
  sink.Write(reinterpret_cast<const uint8_t*>("kept"), 4);
  sink.Finish();
  size_t room = 0;
  EXPECT_THROW(sink.Room(room), EAssertionFailed);
  const RawByteString large(128 << 10, 'x');
  EXPECT_THROW(sink.Write(reinterpret_cast<const uint8_t*>(large.data()), large.size()), EAssertionFailed);
  EXPECT_EQ(ReadFileBytes(file.Path), "kept");
}

}  // namespace
}  // namespace vt
