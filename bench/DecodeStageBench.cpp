// DecodeStageBench: the decode stage of the log open alone, on a 1,000,000-event ".errlog"
// (make_errlog --events 1000000 --seed 1 --compress 6: deflate, about 739 MB decoded), read into
// memory once. In one run, side by side:
//   stream      DeCompressStringToSink into a TFileDecompressSink on a file of the build folder:
//               the open's road (decode, and the copy written by the sink's thread while the next
//               piece decodes; the write-back left to the kernel, the copy not flushed)
//   stream/writeback  the same, the write-back started as each few MiB are written
//   reference+write   the inflater's library (ISA-L's isal_inflate, else zlib's inflate) called
//               directly, a MiB at a time into one resident buffer, each MiB written to the same
//               file (a tool's road: the decoded bytes written once, not flushed)
//   reference   the inflater's library called directly into memory of the decoded size, already
//               resident and holding the decoded bytes from a decode before the timing (the
//               decode alone)
//   fresh       the same into memory allocated for it (its page faults counted)
//   stream/null the streaming road into a file sink on /dev/null (the writer thread, no file)
//   stream/none the streaming road into a sink that keeps nothing (the decoder alone)
//   whole+write DeCompressString, then one write of the result to the file: the road before
//   whole       DeCompressString alone
//   zlib        zlib's inflate called directly into resident memory (for scale)
// The goal (at most 1.10) compares like with like: both roads writing the copy (stream /
// reference+write), and both decoding into memory (stream/none / reference). Also prints stream /
// whole+write, and the peak of anonymous memory (RssAnon, sampled every 10 ms) above what was
// resident before, for each road.
//
// VT_BENCH_EVENTS sets another number of events for a quick try. The file is removed at the end.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#if __has_include(<isa-l/igzip_lib.h>)
#include <isa-l/igzip_lib.h>
#define VT_BENCH_ISAL 1
#endif

#include <cstring>
#include <memory>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UCompressor.h"
#include "Libraries/UDecompressFileSink.h"
#include "bench/BenchSupport.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

namespace {

using namespace vt;

std::string GLog;      // the compressed string, read whole
size_t GDecoded = 0;   // its decoded size
std::string GCopy;     // the file the roads write

const uint8_t* Payload() { return reinterpret_cast<const uint8_t*>(GLog.data()) + 3; }
size_t PayloadSize() { return GLog.size() - 3; }

size_t ZLibDirect(uint8_t* out, size_t size) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<Bytef*>(Payload());
  z.avail_in = static_cast<uInt>(PayloadSize());
  z.next_out = out;
  z.avail_out = static_cast<uInt>(size);
  inflate(&z, Z_FINISH);
  const size_t done = z.total_out;
  inflateEnd(&z);
  return done;
}

size_t LibraryDirect(uint8_t* out, size_t size) {
#if VT_BENCH_ISAL
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->next_in = const_cast<uint8_t*>(Payload());
  state->avail_in = static_cast<uint32_t>(PayloadSize());
  state->next_out = out;
  state->avail_out = static_cast<uint32_t>(size);
  const int r = isal_inflate(state.get());
  return r == ISAL_DECOMP_OK && state->block_state == ISAL_BLOCK_FINISH ? state->total_out : 0;
#else
  return ZLibDirect(out, size);
#endif
}

// Inflates a MiB at a time into one buffer and gives each piece to `piece`; the decoded size, or
// 0 on failure.
template <class Piece>
size_t LibraryInPieces(Piece&& piece) {
  static std::unique_ptr<uint8_t[]> buffer;  // resident after the first run
  constexpr size_t kPiece = 1u << 20;
  if (!buffer) buffer.reset(new uint8_t[kPiece]);
  size_t done = 0;
#if VT_BENCH_ISAL
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->next_in = const_cast<uint8_t*>(Payload());
  state->avail_in = static_cast<uint32_t>(PayloadSize());
  while (state->block_state != ISAL_BLOCK_FINISH) {
    state->next_out = buffer.get();
    state->avail_out = kPiece;
    if (isal_inflate(state.get()) != ISAL_DECOMP_OK) return 0;
    const size_t n = kPiece - state->avail_out;
    if (n == 0 && state->block_state != ISAL_BLOCK_FINISH) return 0;
    if (!piece(buffer.get(), n)) return 0;
    done += n;
  }
#else
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<Bytef*>(Payload());
  z.avail_in = static_cast<uInt>(PayloadSize());
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = buffer.get();
    z.avail_out = kPiece;
    r = inflate(&z, Z_NO_FLUSH);
    const size_t n = kPiece - z.avail_out;
    if (!piece(buffer.get(), n)) r = Z_DATA_ERROR;
    done += n;
  }
  inflateEnd(&z);
  if (r != Z_STREAM_END) return 0;
#endif
  return done;
}

int OpenCopy() { return ::open(GCopy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

// Each road once; the decoded size, or 0 on failure.
size_t StreamToFile(bool startWriteBack) {
  const int fd = OpenCopy();
  if (fd < 0) return 0;
  int64_t decoded = 0;
  {
    TFileDecompressSink sink(fd, UTF8Decode(GCopy), kNoSinkBudget, TFileDecompressSink::kDefaultPieceSize,
                             startWriteBack);
    decoded = DeCompressStringToSink(GLog, 0, sink);
  }
  ::close(fd);
  return static_cast<size_t>(decoded);
}
size_t Stream() { return StreamToFile(false); }
size_t StreamWriteBack() { return StreamToFile(true); }

size_t ReferenceAndWrite() {
  const int fd = OpenCopy();
  if (fd < 0) return 0;
  const size_t decoded = LibraryInPieces([fd](const uint8_t* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, data, n);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  });
  ::close(fd);
  return decoded;
}

size_t StreamToNull() {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int64_t decoded = 0;
  {
    TFileDecompressSink sink(fd, u"/dev/null");
    decoded = DeCompressStringToSink(GLog, 0, sink);
  }
  ::close(fd);
  return static_cast<size_t>(decoded);
}

// Offers the same 1 MiB room again and again.
class TNoSink : public TDecompressSink {
 public:
  TNoSink() : FRoom(new uint8_t[TFileDecompressSink::kDefaultPieceSize]) {}
  uint8_t* Room(size_t& length) override {
    length = TFileDecompressSink::kDefaultPieceSize;
    return FRoom.get();
  }
  void Commit(size_t) override {}

 private:
  std::unique_ptr<uint8_t[]> FRoom;
};

size_t StreamToNothing() {
  TNoSink sink;
  return static_cast<size_t>(DeCompressStringToSink(GLog, 0, sink));
}

size_t WholeAndWrite() {
  const RawByteString database = DeCompressString(GLog, 0);
  const int fd = OpenCopy();
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < database.size()) {
    const ssize_t n = ::write(fd, database.data() + done, database.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done;
}

size_t Whole() { return DeCompressString(GLog, 0).size(); }

std::unique_ptr<uint8_t[]> GResident;  // GDecoded bytes, touched once

size_t IntoResident(size_t (*decode)(uint8_t*, size_t)) { return decode(GResident.get(), GDecoded); }

size_t IntoFresh(size_t (*decode)(uint8_t*, size_t)) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[GDecoded]);
  return decode(out.get(), GDecoded);
}

struct TRoad {
  const char* Name;
  size_t (*Run)();
};
const TRoad kRoads[] = {
    {"stream", Stream},
    {"stream/writeback", StreamWriteBack},
    {"reference+write", ReferenceAndWrite},
    {"stream/null", StreamToNull},
    {"stream/none", StreamToNothing},
    {"reference", [] { return IntoResident(LibraryDirect); }},
    {"fresh", [] { return IntoFresh(LibraryDirect); }},
    {"whole+write", WholeAndWrite},
    {"whole", Whole},
    {"zlib", [] { return IntoResident(ZLibDirect); }},
};

void BM_Road(benchmark::State& state, const TRoad* road) {
  for (auto _ : state) {
    if (road->Run() != GDecoded) state.SkipWithError("wrong size");
    state.PauseTiming();
    ::truncate(GCopy.c_str(), 0);  // the next run starts from an empty file, outside the timing
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(GDecoded));
}

// Peak anonymous memory above the resident baseline during one run of the road, in MiB.
double PeakMiB(const TRoad& road) {
  malloc_trim(0);
  const int64_t before = bench::StatusBytes("RssAnon:");
  bench::TRssAnonSampler sampler;
  if (road.Run() != GDecoded) return -1;
  const int64_t peak = sampler.Peak();
  ::truncate(GCopy.c_str(), 0);
  return static_cast<double>(peak - before) / 1048576.0;
}

}  // namespace

int main(int argc, char** argv) {
  // A fixed threshold: every large buffer is mapped and returned when freed, so one measurement
  // never finds the buffers of another already resident.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  InitRuntime();
  InitCoreLibrary();
  const char* eventsText = std::getenv("VT_BENCH_EVENTS");
  const int events = eventsText ? std::atoi(eventsText) : 1000000;
  GLog = bench::ReadFile(bench::MakeErrlog(events, 1, 6));
  GCopy = bench::BenchDir() + "/decode-stage-copy.sql3";
  GDecoded = DeCompressString(GLog, 0).size();
  GResident.reset(new uint8_t[GDecoded]);
  // Resident with the decoded bytes themselves: on the virtual machine of these figures the first
  // decode into a buffer only cleared (to 0 or to 1) took 1.15 s and the next ones 0.83 s, so the
  // timing starts from a buffer that has held a decode once.
  std::memset(GResident.get(), 0, GDecoded);
  LibraryDirect(GResident.get(), GDecoded);
  for (const TRoad& road : kRoads)
    benchmark::RegisterBenchmark(road.Name, BM_Road, &road)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto seconds = [&](const char* name) { return reporter.Seconds[std::string(name) + "/iterations:3/real_time"]; };
  const double stream = seconds("stream"), reference = seconds("reference"), wholeWrite = seconds("whole+write");
  const double referenceWrite = seconds("reference+write"), decoderAlone = seconds("stream/none");
  const char* library =
#if VT_BENCH_ISAL
      "ISA-L";
#else
      "zlib";
#endif
  std::printf("\n%d events: input %.1f MB, decoded %.1f MB; inflater %s\n", events, GLog.size() / 1e6, GDecoded / 1e6,
              InflateLibrary());
  const double writing = referenceWrite > 0 ? stream / referenceWrite : 0.0;
  const double inMemory = reference > 0 ? decoderAlone / reference : 0.0;
  std::printf("both writing the copy: stream / reference+write (%s a MiB at a time, each written): %.3f (goal <= 1.10: %s)\n",
              library, writing, writing > 0 && writing <= 1.10 ? "met" : "NOT met");
  std::printf("both into memory: stream/none / reference (%s into memory): %.3f (goal <= 1.10: %s)\n", library, inMemory,
              inMemory > 0 && inMemory <= 1.10 ? "met" : "NOT met");
  std::printf("stream / reference: %.3f (the copy's write against none); stream/null / reference: %.3f (the writer "
              "thread, no file); stream/writeback / reference+write: %.3f\n",
              reference > 0 ? stream / reference : 0.0, reference > 0 ? seconds("stream/null") / reference : 0.0,
              referenceWrite > 0 ? seconds("stream/writeback") / referenceWrite : 0.0);
  std::printf("stream / fresh: %.3f; stream / whole+write: %.3f; whole / reference: %.3f; zlib / reference: %.3f\n",
              seconds("fresh") > 0 ? stream / seconds("fresh") : 0.0, wholeWrite > 0 ? stream / wholeWrite : 0.0,
              reference > 0 ? seconds("whole") / reference : 0.0, reference > 0 ? seconds("zlib") / reference : 0.0);
  std::printf("peak anonymous memory above the input (the resident buffer freed):");
  GResident.reset();
  for (const TRoad& road : kRoads)
    if (std::strncmp(road.Name, "reference", 9) != 0 && std::strcmp(road.Name, "zlib") != 0 &&
        std::strncmp(road.Name, "stream/", 7) != 0)
      std::printf(" %s %.0f MiB;", road.Name, PeakMiB(road));
  std::printf("\n");
  std::remove(GCopy.c_str());
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
