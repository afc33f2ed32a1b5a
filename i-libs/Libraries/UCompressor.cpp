// UCompressor: the tags, the "RAW" fall-backs, cfBest, scrambling, the x86 call filter, the LZMA
// container and cache, and the framed LZRW1-KH stream. UInflate, UCL and liblzma do the work of
// "DEF", "UCL" and "LZM"/"LZe"; SynLZ and lzrw1kh are our own.
//
// Compressing is one road too, CompressSourceToSink: each codec reads a source (a buffer, or a
// file a piece at a time) and writes its tag and payload to a sink (a string, a file, or a
// counter that only measures for cfBest). CompressString is that road from a buffer into a
// string; CompressFileToFile from a file into a file, so a large file is compressed without
// being held.
//
// Decoding is one road, DeCompressStringToSink: the codecs write into a sink, held to the reader's
// limit by a TLimitedOutput. DeCompressString is that road into a sink that builds a string, so
// the two give the same bytes and the same errors.
//
// Memory: the streaming road holds a piece of output at a time ("DEF", "LZM", "LZe"), one buffer
// of the declared length for "UCL" and "SLZ" (address space reserved at once, its pages committed
// only as the decoder writes them and released as the sink takes them, so garbage behind a header
// that claims gigabytes fails with memory near the input's size), and nothing for "RAW" and "RW1".
// The whole string is never grown by reallocation (which holds the old and the new copy at once):
// output of a declared length goes into a string reserved for it; other output into a chain of
// mapped chunks that is moved into the result chunk by chunk, each chunk returned to the system as
// soon as it is copied. Peak memory stays near input + output. No allocation failure escapes as
// std::bad_alloc: it raises EOutOfMemory naming the codec and the bytes asked for.
#include "Libraries/UCompressor.h"

#include <lzma.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucl/ucl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <memory>
#include <optional>
#include <new>
#include <string>

#include "Libraries/SynLZ.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UInflate.h"
#include "Libraries/UStreams.h"
#include "Libraries/lzrw1kh.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/LargeBuffers.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

constexpr size_t kTagLength = 3;
constexpr int64_t kMinimumSaving = 16;
constexpr uint32_t kLZMADictionary = 67108864;  // 64 MiB
constexpr uint32_t kLZMADictionaryTrusted = kLZMADictionary;  // larger claims must be proven by the data
constexpr uint16_t kLZMAContainerMagic = 5129;  // $1409
constexpr int kLZMAPropertiesLength = 5;
constexpr int kLZMAHeaderLength = 9;
constexpr int kBlockSize = kLZRW1KHMaxBlock;
// The densest framed block (8 runs of 4111 in 35 bytes plus 6 bytes of frame) gives under 900
// bytes per input byte.
constexpr int64_t kFramedTrustedRatio = 1024;

// ---- small helpers

inline void PutLE16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline const uint8_t* Bytes(const RawByteString& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline uint8_t* Bytes(RawByteString& s) { return reinterpret_cast<uint8_t*>(s.data()); }

[[noreturn]] void Fail(const char16_t* message) { throw Exception(String(message)); }

void Scramble(RawByteString& s, uint8_t seed) {
  uint8_t k = seed;
  for (char& c : s) c = static_cast<char>(static_cast<uint8_t>(c) ^ k++);
}

uint32_t ByteSum(const uint8_t* p, int n) {
  uint32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += p[i];
  return sum;
}

// Room for n bytes in s (its size unchanged). Large buffers ask for transparent huge pages: a
// whole database is written through them, and a fault per 4 KiB page costs more than the copy.
void ReserveLarge(RawByteString& s, size_t n, const char* tag) {
  try {
    vt::ReserveLarge(s, n);
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemoryDecoding(tag, n);
  } catch (const std::length_error&) {
    RaiseOutOfMemoryDecoding(tag, n);  // more than a string can ever hold
  }
}

// Output of unknown length: mapped chunks of growing size (64 KiB up to 8 MiB), so that nothing
// is ever copied while decoding and each chunk can go back to the system once moved out. Never
// holds more than its limit: no chunk is mapped beyond it.
class TChunkedOutput final : public TDecodeOutput {
 public:
  TChunkedOutput(const char* tag, uint64_t limit) : FTag(tag), FLimit(limit) {}
  TChunkedOutput(const TChunkedOutput&) = delete;
  TChunkedOutput& operator=(const TChunkedOutput&) = delete;
  ~TChunkedOutput() {
    for (const auto& c : FChunks) ::munmap(c.Memory, c.Capacity);
  }

  // Free room at the end (a new chunk when the last one is full); the caller (a TLimitedOutput)
  // asks for none once the limit is reached.
  uint8_t* Room(size_t& length) override {
    const uint64_t left = std::max<uint64_t>(FLimit - FSize, 1);
    if (FChunks.empty() || FChunks.back().Used == FChunks.back().Capacity) {
      constexpr size_t kPage = 4096;
      size_t capacity = FChunks.empty() ? (64u << 10) : std::min<size_t>(FChunks.back().Capacity * 2, 8u << 20);
      if (left < capacity) capacity = static_cast<size_t>((left + kPage - 1) / kPage * kPage);
      void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) RaiseOutOfMemoryDecoding(FTag, capacity);
      if (capacity >= (4u << 20)) ::madvise(p, capacity, MADV_HUGEPAGE);
      try {
        FChunks.push_back({static_cast<uint8_t*>(p), capacity, 0});
      } catch (const std::bad_alloc&) {
        ::munmap(p, capacity);
        RaiseOutOfMemoryDecoding(FTag, capacity);
      }
    }
    auto& c = FChunks.back();
    length = static_cast<size_t>(std::min<uint64_t>(c.Capacity - c.Used, left));
    return c.Memory + c.Used;
  }
  void Commit(size_t length) override {
    if (length == 0) return;
    FChunks.back().Used += length;
    FSize += length;
  }
  size_t Size() const { return FSize; }

  // The whole content; the chunks are released while it is copied.
  RawByteString Take() {
    RawByteString result;
    ReserveLarge(result, FSize, FTag);
    for (auto& c : FChunks) {
      result.append(reinterpret_cast<const char*>(c.Memory), c.Used);
      ::munmap(c.Memory, c.Capacity);
    }
    FChunks.clear();
    FSize = 0;
    return result;
  }

 private:
  struct TChunk {
    uint8_t* Memory;
    size_t Capacity;
    size_t Used;
  };
  const char* FTag;
  uint64_t FLimit;
  std::vector<TChunk> FChunks;
  size_t FSize = 0;
};

// Output of known length: that much address space reserved at once, its pages committed only as
// the decoder writes them (a declared length is a claim, not a proof).
class TReservedOutput {
 public:
  // Raises EOutOfMemory for the decoder of `tag` when the system refuses the space; a compressor
  // passes a null tag and finds Data() null instead (its codec then counts as failed).
  TReservedOutput(size_t capacity, const char* tag) : FCapacity(capacity) {
    if (capacity == 0) return;
    if (capacity < kMappedOutput) {
      // Small output comes from the heap: a mapping of its own and its unmapping (which stops
      // every processor to flush its page tables) would cost more than decoding it.
      FHeap.reset(new (std::nothrow) uint8_t[capacity]);
      if (!FHeap) {
        if (!tag) return;
        RaiseOutOfMemoryDecoding(tag, capacity);
      }
      FMemory = FHeap.get();
      return;
    }
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      if (!tag) return;
      RaiseOutOfMemoryDecoding(tag, capacity);
    }
    if (capacity >= (4u << 20)) ::madvise(p, capacity, MADV_HUGEPAGE);
    FMemory = static_cast<uint8_t*>(p);
  }
  TReservedOutput(const TReservedOutput&) = delete;
  TReservedOutput& operator=(const TReservedOutput&) = delete;
  ~TReservedOutput() { Release(); }

  uint8_t* Data() { return FMemory; }
  size_t Capacity() const { return FCapacity; }

  // The first `length` bytes written to the sink from where they are, piece by piece, each
  // piece's pages going back to the system once written, so the output is held about once.
  template <class Sink>
  void WriteTo(Sink& sink, size_t length) {
    constexpr size_t kPiece = 8u << 20;
    size_t done = 0;
    while (done < length) {
      const size_t piece = std::min(kPiece, length - done);
      sink.Write(FMemory + done, piece);
      if (piece == kPiece) ::munmap(FMemory + done, kPiece);
      done += piece;
      FReleased = done - done % kPiece;
    }
    Release();
  }

 private:
  void Release() {
    if (FHeap) FHeap.reset();
    else if (FMemory && FCapacity > FReleased) ::munmap(FMemory + FReleased, FCapacity - FReleased);
    FMemory = nullptr;
  }
  static constexpr size_t kMappedOutput = 4u << 20;
  std::unique_ptr<uint8_t[]> FHeap;
  uint8_t* FMemory = nullptr;
  size_t FCapacity;
  size_t FReleased = 0;
};

// ---- the compressing road: each codec writes its tag and payload to a sink as they are made

// The bytes of a payload written through Room and Commit.
void PutBytes(TDecodeOutput& out, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    size_t room = 0;
    uint8_t* at = out.Room(room);
    const size_t n = std::min(room, length);
    std::memcpy(at, p, n);
    out.Commit(n);
    p += n;
    length -= n;
  }
}

// A payload is kept only when shorter than n - 16 bytes (kMinimumSaving; for the framed stream
// the whole result, tag included). The codecs write it through a TLimitedOutput of that many
// bytes: one that needs more writes into its probe byte and raises EDecompressionLimit, which
// here means "not kept"; one that ends on the limit exactly is refused by its length.

// ---- deflate

bool WriteDeflate(TInflateInput& input, uint64_t n, int level, TCompressSink& sink) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, &deflateEnd);
  const uint64_t limit = n - kMinimumSaving;
  sink.Write(reinterpret_cast<const uint8_t*>("DEF"), kTagLength);
  TLimitedOutput payload(sink, limit, "DEF");
  TInputFeed feed(input);
  for (;;) {
    if (z.avail_in == 0 && !feed.Ended()) {
      const uint8_t* data = nullptr;
      uint32_t length = 0;
      if (feed.Next(data, length)) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = length;
      }
    }
    size_t room = 0;
    z.next_out = payload.Room(room);
    z.avail_out = static_cast<uInt>(std::min(room, kLibrarySlice));
    const uInt before = z.avail_out;
    // The same stream as one call over the whole input: zlib waits for a full look-ahead before
    // it matches, so how the input comes in pieces changes nothing.
    const int r = deflate(&z, feed.Ended() && z.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    payload.Commit(before - z.avail_out);
    if (r == Z_STREAM_END) break;
    if (r != Z_OK && r != Z_BUF_ERROR) return false;
  }
  return payload.Size() < limit;
}

// ---- UCL

void InitUCL() {
  static std::once_flag once;
  std::call_once(once, [] { ucl_init(); });
}

// The whole input at once: UCL compresses one buffer into another.
bool WriteUCL(TCompressSource& source, uint64_t n, int level, TCompressSink& sink) {
  if (n > UINT32_MAX - (n / 8 + 260)) return false;
  InitUCL();
  const uint64_t capacity = n + n / 8 + 256;
  TReservedOutput out(static_cast<size_t>(capacity + 4), nullptr);
  if (!out.Data()) return false;
  ucl_uint outLength = static_cast<ucl_uint>(capacity);
  if (ucl_nrv2e_99_compress(source.Whole(), static_cast<ucl_uint>(n), out.Data() + 4, &outLength, nullptr, level,
                            nullptr, nullptr) != UCL_E_OK)
    return false;
  const uint64_t payload = uint64_t{outLength} + 4;
  if (payload >= n - kMinimumSaving) return false;
  PutLE32(out.Data(), static_cast<uint32_t>(n));
  sink.Write(reinterpret_cast<const uint8_t*>("UCL"), kTagLength);
  out.WriteTo(sink, static_cast<size_t>(payload));
  return true;
}

// Decodes NRV2E data that must give exactly `length` (non-zero) bytes into `out`; false on any
// failure.
bool DecodeUCL(const uint8_t* data, int64_t n, uint32_t length, uint8_t* out) {
  if (n > static_cast<int64_t>(UINT32_MAX)) return false;
  InitUCL();
  ucl_uint outLength = length;
  const int r = ucl_nrv2e_decompress_safe_8(data, static_cast<ucl_uint>(n), out, &outLength, nullptr);
  return r == UCL_E_OK && outLength == length;
}

// ---- SynLZ

bool WriteSynLZ(TCompressSource& source, uint64_t n, TCompressSink& sink) {
  if (n > static_cast<uint64_t>(kSynLZMaxLength)) return false;
  TReservedOutput out(static_cast<size_t>(SynLZCompressBound(static_cast<int64_t>(n))), nullptr);
  if (!out.Data()) return false;
  const int64_t length = SynLZCompress(source.Whole(), static_cast<int64_t>(n), out.Data());
  if (length >= static_cast<int64_t>(n) - kMinimumSaving) return false;
  sink.Write(reinterpret_cast<const uint8_t*>("SLZ"), kTagLength);
  out.WriteTo(sink, static_cast<size_t>(length));
  return true;
}

// ---- the framed LZRW1-KH stream

// An input as the framed compressor's source: read in order from its first byte (the compressor
// only rewinds it, asks its size and reads it through).
class TInputStream final : public TStream {
 public:
  TInputStream(TInflateInput& input, int64_t size) : FInput(input), FSize(size) {}
  int64_t Read(void* buffer, int64_t count) override {
    auto* to = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
      if (FLeft == 0 && !FInput.Next(FPiece, FLeft)) break;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(FLeft, static_cast<uint64_t>(count - done)));
      std::memcpy(to + done, FPiece, n);
      FPiece += n;
      FLeft -= n;
      done += static_cast<int64_t>(n);
    }
    FPosition += done;
    return done;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (offset == 0 && origin == TSeekOrigin::soBeginning) {
      FInput.Rewind();
      FLeft = 0;
      FPosition = 0;
    }
    return FPosition;
  }
  int64_t Size() override { return FSize; }
  void SetSize(int64_t) override {}

 private:
  TInflateInput& FInput;
  const int64_t FSize;
  const uint8_t* FPiece = nullptr;
  size_t FLeft = 0;
  int64_t FPosition = 0;
};

// An output as the framed compressor's destination, always at its end.
class TOutputStream final : public TStream {
 public:
  explicit TOutputStream(TDecodeOutput& output) : FOutput(output) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    PutBytes(FOutput, buffer, static_cast<size_t>(count));
    FSize += count;
    return count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return FSize; }
  int64_t Size() override { return FSize; }
  void SetSize(int64_t) override {}

 private:
  TDecodeOutput& FOutput;
  int64_t FSize = 0;
};

bool WriteFramed(TInflateInput& input, uint64_t n, TCompressSink& sink) {
  if (n > static_cast<uint64_t>(INT32_MAX)) return false;
  const uint64_t limit = n - kMinimumSaving;
  TLimitedOutput result(sink, limit, "RW1");
  PutBytes(result, "RW1", kTagLength);
  TInputStream source(input, static_cast<int64_t>(n));
  TOutputStream destination(result);
  CompressStream(&source, &destination);
  return result.Size() < limit;
}

// ---- LZMA

String LZMAError(int code) { return Format(u"LZMA Error. Code: %d", {code}); }

// Decodes a raw LZMA1 stream as it is written, as a reader of the container does (until its
// input ends or an end marker), counting the bytes it gives and keeping none.
class TLZMAStreamCheck {
 public:
  explicit TLZMAStreamCheck(const lzma_options_lzma& written) : FOptions(written) {
    FOptions.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    FOptions.ext_size_low = UINT32_MAX;
    FOptions.ext_size_high = UINT32_MAX;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &FOptions}, {LZMA_VLI_UNKNOWN, nullptr}};
    FFailed = lzma_raw_decoder(&FStream, filters) != LZMA_OK;
  }
  ~TLZMAStreamCheck() { lzma_end(&FStream); }
  TLZMAStreamCheck(const TLZMAStreamCheck&) = delete;
  TLZMAStreamCheck& operator=(const TLZMAStreamCheck&) = delete;

  void Feed(const uint8_t* data, size_t length) {
    FStream.next_in = data;
    FStream.avail_in = length;
    while (!FFailed && !FEnded) {
      FStream.next_out = FScratch.get();
      FStream.avail_out = kScratch;
      const lzma_ret r = lzma_code(&FStream, LZMA_RUN);
      const size_t given = kScratch - FStream.avail_out;
      Decoded += given;
      if (r == LZMA_STREAM_END) FEnded = true;
      else if (r != LZMA_OK && r != LZMA_BUF_ERROR) FFailed = true;
      if (FStream.avail_in == 0 && given < kScratch) break;
    }
  }
  // The stream, read to its end, gives exactly n bytes.
  bool Exact(uint64_t n) {
    Feed(nullptr, 0);
    return !FFailed && Decoded == n;
  }

 private:
  static constexpr size_t kScratch = 1u << 16;
  lzma_options_lzma FOptions;
  lzma_stream FStream = LZMA_STREAM_INIT;
  std::unique_ptr<uint8_t[]> FScratch{new uint8_t[kScratch]};
  uint64_t Decoded = 0;
  bool FFailed = false, FEnded = false;
};

// The LZMA container of the input's n bytes (header and raw stream) written to `out`; false
// when the encoder fails or the container would not be shorter than n - 16 bytes. As a rule the
// stream has no end marker and ends with the input; but the range coder's last bytes may hold
// one more symbol, which a reader decoding until the input is used up would give as data past
// the end. With `exact`, the stream is decoded as it is written and *exact tells whether it
// gives exactly n bytes; one that does not is to be written again with an end marker, which
// every reader of the container stops at.
bool EncodeLZMA(TInflateInput& input, uint64_t n, TDecodeOutput& out, bool endMarker, bool* exact) {
  const uint64_t limit = n - kMinimumSaving;
  if (limit <= kLZMAHeaderLength) return false;
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 9)) return false;
  options.dict_size = kLZMADictionary;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  options.mode = LZMA_MODE_NORMAL;
  options.nice_len = 64;
  options.mf = LZMA_MF_BT4;
  options.depth = 256;
  options.ext_flags = endMarker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  lzma_set_ext_size(options, n);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) return false;
  const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, &lzma_end);

  TLimitedOutput container(out, limit, "LZM");
  uint8_t header[kLZMAHeaderLength];
  PutLE16(header, kLZMAContainerMagic);
  PutLE16(header + 2, kLZMAPropertiesLength);
  header[4] = static_cast<uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc);
  PutLE32(header + 5, options.dict_size);
  PutBytes(container, header, sizeof header);
  std::unique_ptr<TLZMAStreamCheck> check;
  if (exact) check = std::make_unique<TLZMAStreamCheck>(options);
  TInputFeed feed(input);
  for (;;) {
    if (strm.avail_in == 0 && !feed.Ended()) {
      const uint8_t* data = nullptr;
      uint32_t length = 0;
      if (feed.Next(data, length)) {
        strm.next_in = data;
        strm.avail_in = length;
      }
    }
    size_t room = 0;
    strm.next_out = container.Room(room);
    strm.avail_out = room;
    // The encoder keeps the look-ahead it needs until the input ends: the stream is the same
    // whatever the pieces.
    const uint8_t* const written = strm.next_out;
    const lzma_ret r = lzma_code(&strm, feed.Ended() && strm.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    if (check) check->Feed(written, room - strm.avail_out);  // before the sink may reuse the room
    container.Commit(room - strm.avail_out);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) return false;
  }
  if (exact) *exact = check->Exact(n);
  return container.Size() < limit;
}

// The LZMA container's header, read: the properties, the declared dictionary, the raw stream.
struct TLZMAContainer {
  lzma_options_lzma Properties{};
  uint32_t Dictionary = 0;
  const uint8_t* Stream = nullptr;
  int64_t StreamLength = 0;
};

TLZMAContainer ReadLZMAContainer(const uint8_t* payload, int64_t n) {
  if (n < 4) Fail(u"LZMA decompression failed");
  const unsigned propertiesLength = payload[2] | unsigned(payload[3]) << 8;
  VT_ASSERT(propertiesLength == kLZMAPropertiesLength);
  if (n < kLZMAHeaderLength) Fail(u"LZMA decompression failed");
  unsigned p = payload[4];
  if (p >= 9 * 5 * 5) throw Exception(LZMAError(LZMA_OPTIONS_ERROR));
  TLZMAContainer c;
  c.Properties.lc = p % 9;
  p /= 9;
  c.Properties.lp = p % 5;
  c.Properties.pb = p / 5;
  c.Dictionary = GetLE32(payload + 5);
  c.Stream = payload + kLZMAHeaderLength;
  c.StreamLength = n - kLZMAHeaderLength;
  return c;
}

// Decodes the raw stream with the given dictionary size until the input is used up (or an end
// marker), telling `onProgress` the stream bytes consumed after each room. Returns the lzma
// status: LZMA_STREAM_END for success, else the error.
lzma_ret DecodeLZMAStream(const TLZMAContainer& c, uint32_t dictionary, TDecodeOutput& out,
                          const TInflateProgress& onProgress) {
  lzma_options_lzma options = c.Properties;
  options.dict_size = std::max<uint32_t>(dictionary, LZMA_DICT_SIZE_MIN);
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options.ext_size_low = UINT32_MAX;  // size unknown: an end marker ends it, so does the input
  options.ext_size_high = UINT32_MAX;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret r = lzma_raw_decoder(&strm, filters);
  if (r != LZMA_OK) return r;
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, &lzma_end);
  strm.next_in = c.Stream;
  strm.avail_in = static_cast<size_t>(c.StreamLength);
  for (;;) {
    size_t room = 0;
    strm.next_out = out.Room(room);
    strm.avail_out = room;
    r = lzma_code(&strm, LZMA_RUN);
    out.Commit(room - strm.avail_out);
    if (onProgress) onProgress(strm.total_in);
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_OK && strm.avail_in == 0 && strm.avail_out > 0) {
      r = LZMA_STREAM_END;  // all input used and all output given: the end of a stream without marker
      break;
    }
    if (r == LZMA_BUF_ERROR && strm.avail_in == 0) {
      r = LZMA_STREAM_END;
      break;
    }
    if (r != LZMA_OK) break;
  }
  return r;
}

// Decodes the container's stream into `out` (held to `limit`). No match reaches further back
// than the output, so a dictionary beyond the limit is never needed. One beyond the size this
// format writes is allocated only once the data proves it: a decode with the trusted size that
// fails after producing more than that size is redone with the declared one, the bytes already
// given being decoded again and dropped (they are the same: a stream decodes alike with either
// dictionary up to the first match that reaches beyond the smaller one, which is the failure).
void DecodeLZMA(const TLZMAContainer& c, const char* tag, uint64_t limit, TLimitedOutput& out,
                const TInflateProgress& onProgress) {
  const uint32_t bounded = static_cast<uint32_t>(std::min<uint64_t>(c.Dictionary, limit));
  const uint32_t trusted = std::min(bounded, kLZMADictionaryTrusted);
  lzma_ret r = DecodeLZMAStream(c, trusted, out, onProgress);
  if (r == LZMA_DATA_ERROR && bounded > trusted && out.Size() > kLZMADictionaryTrusted) {
    TSkipOutput rest(out, out.Size());
    r = DecodeLZMAStream(c, bounded, rest, onProgress);
    if (r == LZMA_MEM_ERROR) RaiseOutOfMemoryDecoding(tag, bounded);
  }
  if (r == LZMA_MEM_ERROR) RaiseOutOfMemoryDecoding(tag, std::max<uint32_t>(trusted, LZMA_DICT_SIZE_MIN));
  if (r != LZMA_STREAM_END) throw Exception(LZMAError(r));
}

// ---- LZMA cache

std::mutex& CacheFolderLock() {
  static std::mutex lock;
  return lock;
}
String& CacheFolderValue() {
  static String folder;
  return folder;
}

String SHA3Hex(const uint8_t* data, int64_t n) {
  static const char kHex[] = "0123456789abcdef";
  String hex;
  for (const char c : SHA3_256(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)))) {
    hex.push_back(static_cast<Char>(kHex[static_cast<uint8_t>(c) >> 4]));
    hex.push_back(static_cast<Char>(kHex[c & 15]));
  }
  return hex;
}

// ---- the x86 call filter

// Visits the positions of the x86 call filter that bytes[0, filled) (the data from position
// `base` on) decide, from `next` on and in the whole filter's order: position i only once byte
// i + 5 is there (i + 5 < base + filled, which at the end of the data is the whole filter's
// i < length - 5). The 32-bit value after an $E8 byte gets the position added (encode) or
// subtracted (decode). Returns how many of the bytes are final: those before the next position.
size_t X86CallFilterKnown(uint8_t* bytes, uint64_t base, size_t filled, uint64_t& next, bool encode) {
  const uint64_t end = base + filled;
  while (next + 5 < end) {
    uint8_t* at = bytes + (next - base);
    if (*at == 0xE8) {
      const uint32_t value = GetLE32(at + 1);
      const uint32_t offset = static_cast<uint32_t>(next);
      PutLE32(at + 1, encode ? value + offset : value - offset);
      next += 5;
    } else {
      ++next;
    }
  }
  return static_cast<size_t>(std::min(next, end) - base);
}

constexpr uint64_t kX86CallFilterStart = 1024;

// The filter (encode) over an input as it is read, for the "LZe" encoder: the final bytes are
// handed on, the few after the next position wait for what follows, and at the input's end the
// rest is final as it is.
class TX86CallInput final : public TInflateInput {
 public:
  explicit TX86CallInput(TInflateInput& input) : FInput(input), FBuffer(new uint8_t[kSize]) {}
  bool Next(const uint8_t*& data, size_t& length) override {
    // The bytes handed out last are done with: what waits moves to the front.
    std::memmove(FBuffer.get(), FBuffer.get() + FHanded, FFilled - FHanded);
    FBase += FHanded;
    FFilled -= FHanded;
    while (FFilled < kSize && !FEnded) {
      if (FLeft == 0 && !FInput.Next(FPiece, FLeft)) {
        FEnded = true;
        break;
      }
      const size_t n = std::min(FLeft, kSize - FFilled);
      std::memcpy(FBuffer.get() + FFilled, FPiece, n);
      FPiece += n;
      FLeft -= n;
      FFilled += n;
    }
    const size_t final = X86CallFilterKnown(FBuffer.get(), FBase, FFilled, FNext, true);
    // A full buffer always holds final bytes (no more than 5 wait), so none only at the end.
    FHanded = FEnded ? FFilled : final;
    data = FBuffer.get();
    length = FHanded;
    return FHanded > 0;
  }
  void Rewind() override {
    FInput.Rewind();
    FFilled = FHanded = 0;
    FBase = 0;
    FNext = kX86CallFilterStart;
    FPiece = nullptr;
    FLeft = 0;
    FEnded = false;
  }

 private:
  static constexpr size_t kSize = 1u << 20;
  TInflateInput& FInput;
  std::unique_ptr<uint8_t[]> FBuffer;
  size_t FFilled = 0;  // bytes in the buffer
  size_t FHanded = 0;  // of them, handed out by the last Next
  uint64_t FBase = 0;  // position of the buffer's first byte in the data
  uint64_t FNext = kX86CallFilterStart;
  const uint8_t* FPiece = nullptr;  // what is left of the input's last piece
  size_t FLeft = 0;
  bool FEnded = false;
};

// ---- the sources and sinks of compression

// CompressString's source: the caller's bytes.
class TMemoryCompressSource final : public TCompressSource {
 public:
  TMemoryCompressSource(const uint8_t* data, size_t n) : FInput(data, n), FData(data), FSize(n) {}
  uint64_t Size() override { return FSize; }
  bool Next(const uint8_t*& data, size_t& length) override { return FInput.Next(data, length); }
  void Rewind() override { FInput.Rewind(); }
  const uint8_t* Whole() override { return FData; }

 private:
  TMemoryInput FInput;
  const uint8_t* FData;
  size_t FSize;
};

// CompressString's sink: a byte string with room reserved for the longest result ("RAW" and the
// data), so that it grows in place as the output comes.
class TStringCompressSink final : public TCompressSink {
 public:
  explicit TStringCompressSink(uint64_t expected) { FData.reserve(static_cast<size_t>(expected)); }
  uint8_t* Room(size_t& length) override {
    if (FUsed == FData.size()) {
      size_t grow = std::max<size_t>(FData.size(), 4096);
      if (FData.size() < FData.capacity()) grow = std::min(grow, FData.capacity() - FData.size());
      FData.resize(FData.size() + grow);
    }
    length = FData.size() - FUsed;
    return Bytes(FData) + FUsed;
  }
  void Commit(size_t length) override { FUsed += length; }
  void Write(const uint8_t* data, size_t length) override {
    FData.resize(FUsed);
    FData.append(reinterpret_cast<const char*>(data), length);
    FUsed = FData.size();
  }
  void Restart() override {
    FData.clear();
    FUsed = 0;
  }
  RawByteString Take() {
    FData.resize(FUsed);
    return std::move(FData);
  }

 private:
  RawByteString FData;
  size_t FUsed = 0;
};

// What a candidate of cfBest writes, counted and dropped.
class TCountingSink final : public TCompressSink {
 public:
  uint8_t* Room(size_t& length) override {
    length = sizeof FScratch;
    return FScratch;
  }
  void Commit(size_t length) override { FCount += length; }
  void Write(const uint8_t*, size_t length) override { FCount += length; }
  void Restart() override { FCount = 0; }
  uint64_t Count() const { return FCount; }

 private:
  uint64_t FCount = 0;
  uint8_t FScratch[65536];
};

// ---- LZMA, with the cache

// The container of data[0..n) (already filtered for "LZe") through the cache folder: a cached
// container is taken as it is; otherwise it is made and, when it is worth keeping, cached.
RawByteString CachedLZMAContainer(const String& folder, const uint8_t* data, uint64_t n) {
  const String fileName = folder + SHA3Hex(data, static_cast<int64_t>(n));
  struct stat st {};
  if (sys::stat(UTF8Encode(fileName).c_str(), &st) == 0) return LoadStringFromFile(fileName);
  TMemoryInput input(data, static_cast<size_t>(n));
  TStringCompressSink container(n);
  bool kept = false, exact = false;
  try {
    kept = EncodeLZMA(input, n, container, false, &exact);
    if (kept && !exact) {
      container.Restart();
      input.Rewind();
      kept = EncodeLZMA(input, n, container, true, nullptr);
    }
  } catch (const EDecompressionLimit&) {
  }
  if (!kept) return {};
  RawByteString payload = container.Take();
  SaveStringToFile(fileName, payload);
  return payload;
}

bool WriteLZMA(TCompressSource& source, uint64_t n, bool exe, TCompressSink& sink) {
  const char* tag = exe ? "LZe" : "LZM";
  const String folder = LZMACacheFolder();
  if (!folder.empty()) {
    // The cache is named by the digest of every byte to compress: they are taken whole.
    const uint8_t* data = source.Whole();
    RawByteString filtered;
    if (exe) {
      filtered.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      X86CallFilter(filtered, true);
      data = Bytes(filtered);
    }
    const RawByteString payload = CachedLZMAContainer(folder, data, n);
    if (payload.empty() || static_cast<int64_t>(payload.size()) >= static_cast<int64_t>(n) - kMinimumSaving) return false;
    sink.Write(reinterpret_cast<const uint8_t*>(tag), kTagLength);
    sink.Write(Bytes(payload), payload.size());
    return true;
  }
  sink.Write(reinterpret_cast<const uint8_t*>(tag), kTagLength);
  std::optional<TX86CallInput> filtered;
  if (exe) filtered.emplace(source);
  TInflateInput& input = exe ? static_cast<TInflateInput&>(*filtered) : source;
  bool exact = false;
  if (!EncodeLZMA(input, n, sink, false, &exact)) return false;
  if (exact) return true;
  sink.Restart();
  input.Rewind();
  sink.Write(reinterpret_cast<const uint8_t*>(tag), kTagLength);
  return EncodeLZMA(input, n, sink, true, nullptr);
}

// ---- the codecs by format code

// The codec of `format` over the source's n bytes (16 or more) into the sink; false when its
// result is not kept (the sink may then hold a part of it).
bool WriteWith(TCompressSource& source, uint64_t n, uint8_t format, TCompressSink& sink) {
  switch (format) {
    case cfLZRW1: return WriteFramed(source, n, sink);
    case cfUCLFast: return WriteUCL(source, n, 3, sink);
    case cfUCLBest: return WriteUCL(source, n, 9, sink);
    case cfSynLZ: return WriteSynLZ(source, n, sink);
    case cfDeflateBest: return WriteDeflate(source, n, 9, sink);
    case cfDeflateFast: return WriteDeflate(source, n, 1, sink);
    case cfLZMA: return WriteLZMA(source, n, false, sink);
    case cfLZMAexe: return WriteLZMA(source, n, true, sink);
    default:
      VT_ASSERT_MSG(false, u"Invalid compression format");
      return false;
  }
}

// ---- files

constexpr size_t kFilePiece = 1u << 20;

// A file's bytes, read from its start a piece at a time (pread, so the descriptor's offset stays
// as it was), or mapped whole for the codecs that want them so.
class TFileCompressSource final : public TCompressSource {
 public:
  TFileCompressSource(int fd, const String& name) : FFd(fd), FName(UTF8Encode(name)), FBuffer(new uint8_t[kFilePiece]) {
    struct stat st {};
    if (sys::fstat(fd, &st) != 0) RaiseError(errno);
    FSize = static_cast<uint64_t>(st.st_size);
  }
  ~TFileCompressSource() override {
    if (FMapped) ::munmap(FMapped, static_cast<size_t>(FSize));
  }
  TFileCompressSource(const TFileCompressSource&) = delete;
  TFileCompressSource& operator=(const TFileCompressSource&) = delete;

  uint64_t Size() override { return FSize; }
  bool Next(const uint8_t*& data, size_t& length) override {
    if (FOffset >= FSize) return false;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kFilePiece, FSize - FOffset));
    ssize_t got;
    do {
      got = sys::pread(FFd, FBuffer.get(), want, static_cast<off_t>(FOffset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) RaiseError(errno);
    if (got == 0) RaiseError(EIO);  // shorter than it was: the bytes promised are not there
    FOffset += static_cast<uint64_t>(got);
    data = FBuffer.get();
    length = static_cast<size_t>(got);
    return true;
  }
  void Rewind() override { FOffset = 0; }
  // The whole file, read into memory of its own: a mapping of the file itself would fault
  // (SIGBUS) where another process cut the file short while it is compressed.
  const uint8_t* Whole() override {
    if (!FMapped && FSize > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(FSize), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) RaiseError(errno);
      FMapped = static_cast<uint8_t*>(p);
      for (uint64_t done = 0; done < FSize;) {
        const ssize_t got = sys::pread(FFd, FMapped + done, static_cast<size_t>(std::min<uint64_t>(FSize - done, 1u << 30)),
                                       static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) RaiseError(errno);
        if (got == 0) RaiseError(EIO);  // cut short while read: its size was taken at the start
        done += static_cast<uint64_t>(got);
      }
    }
    return FMapped;
  }

 private:
  [[noreturn]] void RaiseError(int error) const {
    throw EOSError(error, Format(u"Cannot read \"%s\": %s", {UTF8Decode(FName), SysErrorMessage(error)}));
  }
  const int FFd;
  const std::string FName;
  std::unique_ptr<uint8_t[]> FBuffer;
  uint64_t FSize = 0;
  uint64_t FOffset = 0;
  uint8_t* FMapped = nullptr;
};

// Writes to a file from the descriptor's offset at creation, a piece at a time; Restart cuts the
// file back to that offset.
class TFileCompressSink final : public TCompressSink {
 public:
  TFileCompressSink(int fd, const String& name) : FFd(fd), FName(UTF8Encode(name)), FBuffer(new uint8_t[kFilePiece]) {
    FStart = sys::lseek(fd, 0, SEEK_CUR);
    if (FStart < 0) RaiseError(errno);
  }
  uint8_t* Room(size_t& length) override {
    if (FUsed == kFilePiece) Flush();
    length = kFilePiece - FUsed;
    return FBuffer.get() + FUsed;
  }
  void Commit(size_t length) override { FUsed += length; }
  void Write(const uint8_t* data, size_t length) override {
    if (length < kFilePiece) return TCompressSink::Write(data, length);
    Flush();
    WriteAllToDescriptor(FFd, data, length, FName);
    FWritten = true;
  }
  void Restart() override {
    FUsed = 0;
    if (!FWritten) return;
    if (sys::ftruncate(FFd, FStart) != 0 || sys::lseek(FFd, FStart, SEEK_SET) < 0) RaiseError(errno);
    FWritten = false;
  }
  void Flush() {
    if (FUsed == 0) return;
    WriteAllToDescriptor(FFd, FBuffer.get(), FUsed, FName);
    FUsed = 0;
    FWritten = true;
  }

 private:
  [[noreturn]] void RaiseError(int error) const {
    throw EOSError(error, Format(u"Couldn't write \"%s\": %s", {UTF8Decode(FName), SysErrorMessage(error)}));
  }
  const int FFd;
  const std::string FName;
  std::unique_ptr<uint8_t[]> FBuffer;
  off_t FStart = 0;
  size_t FUsed = 0;
  bool FWritten = false;  // bytes reached the file since the start or the last Restart
};

}  // namespace

// ---- public

// What cfBest tries after "RAW", in the order a tie is settled.
constexpr uint8_t kBestCandidates[] = {cfLZRW1, cfUCLFast, cfUCLBest, cfSynLZ, cfDeflateBest, cfDeflateFast, cfLZMA, cfLZMAexe};

void TCompressSink::Write(const uint8_t* data, size_t length) { PutBytes(*this, data, length); }

void CompressSourceToSink(TCompressSource& source, uint8_t format, TCompressSink& sink) {
  const uint64_t n = source.Size();
  if (n == 0) return;
  if (format == cfBest) {
    // Every candidate is measured, then the shortest (the first tried on a tie, "RAW" before all)
    // is written: the same result as keeping the shortest string.
    uint8_t best = cfRaw;
    uint64_t shortest = n + kTagLength;
    for (uint8_t code : kBestCandidates) {
      TCountingSink candidate;
      source.Rewind();
      CompressSourceToSink(source, code, candidate);
      if (candidate.Count() < shortest) {
        best = code;
        shortest = candidate.Count();
      }
    }
    source.Rewind();
    return CompressSourceToSink(source, best, sink);
  }
  if (n >= 16 && format != cfRaw) {
    bool kept = false;
    try {
      kept = WriteWith(source, n, format, sink);
    } catch (const EDecompressionLimit&) {
      // The payload reached the most it may hold: not kept.
    }
    if (kept) return;
    sink.Restart();
    source.Rewind();
  }
  sink.Write(reinterpret_cast<const uint8_t*>("RAW"), kTagLength);
  const uint8_t* data = nullptr;
  size_t length = 0;
  while (source.Next(data, length)) sink.Write(data, length);
}

void CompressFileToFile(int sourceFd, const String& sourceName, int destFd, const String& destName, uint8_t format) {
  TFileCompressSource source(sourceFd, sourceName);
  TFileCompressSink sink(destFd, destName);
  CompressSourceToSink(source, format, sink);
  sink.Flush();
}

RawByteString CompressString(const RawByteString& data, uint8_t scrambleSeed, uint8_t format) {
  if (data.empty()) return {};
  if (format == cfBest) {
    RawByteString best = CompressString(data, scrambleSeed, cfRaw);
    for (uint8_t code : kBestCandidates) {
      RawByteString candidate = CompressString(data, scrambleSeed, code);
      if (candidate.size() < best.size()) best = std::move(candidate);
    }
    return best;
  }
  TMemoryCompressSource source(Bytes(data), data.size());
  TStringCompressSink sink(data.size() + kTagLength);
  CompressSourceToSink(source, format, sink);
  RawByteString result = sink.Take();
  if (scrambleSeed != 0) Scramble(result, scrambleSeed);
  return result;
}

RawByteString CompressString(RawByteString&& data, uint8_t scrambleSeed, uint8_t format) {
  if (data.empty() || format == cfBest) return CompressString(static_cast<const RawByteString&>(data), scrambleSeed, format);
  const uint64_t n = data.size();
  if (n >= 16 && format != cfRaw) {
    TMemoryCompressSource source(Bytes(data), data.size());
    TStringCompressSink sink(data.size() + kTagLength);
    bool kept = false;
    try {
      kept = WriteWith(source, n, format, sink);
    } catch (const EDecompressionLimit&) {
      // The payload reached the most it may hold: not kept.
    }
    if (kept) {
      RawByteString result = sink.Take();
      if (scrambleSeed != 0) Scramble(result, scrambleSeed);
      return result;
    }
  }
  // The stored form is made in data's own buffer: the bytes move up behind the tag.
  vt::ReserveLarge(data, kTagLength + data.size());
  data.insert(0, "RAW", kTagLength);
  if (scrambleSeed != 0) Scramble(data, scrambleSeed);
  return std::move(data);
}

namespace {

// ---- decoding: the streaming road, and the whole string as its sink

constexpr size_t kSinkSlice = 8u << 20;  // bytes handed to a sink at once from a buffer we hold

// The framed decoder's destination on the streaming road: its blocks go to the sink, and the
// source's position is the progress. It is always at its end (the framed decoder only asks for
// the position and the size, and sizes it once, which a sink does not need).
class TSinkStream : public TStream {
 public:
  TSinkStream(TDecompressSink& sink, TStream& source, const std::function<void(int64_t)>& tell)
      : FSink(sink), FSource(source), FTell(tell) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    FSink.Write(static_cast<const uint8_t*>(buffer), static_cast<size_t>(count));
    FSize += count;
    FTell(FSource.Position());
    return count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return FSize; }
  int64_t Size() override { return FSize; }
  void SetSize(int64_t) override {}

 private:
  TDecompressSink& FSink;
  TStream& FSource;
  const std::function<void(int64_t)>& FTell;
  int64_t FSize = 0;
};

// The x86 call filter (decode) applied as the output comes, between an LZMA decoder and the
// sink (see X86CallFilterKnown): bytes before the next position to visit are final and go on to
// the sink; the few after it (at most 5) wait in the buffer for what follows.
class TX86CallOutput final : public TDecodeOutput {
 public:
  explicit TX86CallOutput(TDecompressSink& sink) : FSink(sink), FBuffer(new uint8_t[kSize]) {}
  uint8_t* Room(size_t& length) override {
    length = kSize - FFilled;
    return FBuffer.get() + FFilled;
  }
  void Commit(size_t length) override {
    FFilled += length;
    uint8_t* p = FBuffer.get();
    const size_t final = X86CallFilterKnown(p, FBase, FFilled, FNext, false);
    if (final == 0) return;
    FSink.Write(p, final);
    std::memmove(p, p + final, FFilled - final);
    FBase += final;
    FFilled -= final;
  }
  // The bytes still waiting are past the last position the filter visits: final as they are.
  void Finish() {
    if (FFilled > 0) FSink.Write(FBuffer.get(), FFilled);
    FBase += FFilled;
    FFilled = 0;
  }

 private:
  static constexpr size_t kSize = 1u << 20;
  TDecompressSink& FSink;
  std::unique_ptr<uint8_t[]> FBuffer;
  size_t FFilled = 0;     // bytes in the buffer
  uint64_t FBase = 0;     // position of the buffer's first byte in the output
  uint64_t FNext = kX86CallFilterStart;  // next position to visit
};

// "RAW" and stored "UCL": the bytes of the payload itself, in slices.
void WriteSlices(const uint8_t* data, int64_t n, TDecompressSink& sink, const std::function<void(int64_t)>& tell,
                 int64_t offset) {
  for (int64_t done = 0; done < n;) {
    const int64_t slice = std::min<int64_t>(n - done, kSinkSlice);
    sink.Write(data + done, static_cast<size_t>(slice));
    done += slice;
    tell(offset + done);
  }
}

// Decodes the tagged string into the sink (its Finish excluded); returns the decoded size.
// `tell` is given the payload bytes consumed.
int64_t DecodeTaggedToSink(const RawByteString& data, uint64_t limit, TDecompressSink& sink,
                           const std::function<void(int64_t)>& tell) {
  if (data.size() < kTagLength) Fail(u"DeCompressString : invalid data.");
  const uint8_t* payload = Bytes(data) + kTagLength;
  const int64_t n = static_cast<int64_t>(data.size() - kTagLength);
  const std::string_view tag(data.data(), kTagLength);
  if (tag == "RAW") {
    if (static_cast<uint64_t>(n) > limit) RaiseDecodedBeyond("RAW", limit);
    sink.Expect(static_cast<uint64_t>(n));
    WriteSlices(payload, n, sink, tell, 0);
    return n;
  }
  if (tag == "SLZ") {
    const int64_t length = SynLZDecompressedLength(payload, n);
    if (length < 0) Fail(u"DeCompressString : invalid data.");
    if (static_cast<uint64_t>(length) > limit) RaiseDecodedBeyond("SLZ", limit);
    sink.Expect(static_cast<uint64_t>(length));
    TReservedOutput out(static_cast<size_t>(length), "SLZ");
    if (SynLZDecompress(payload, n, out.Data()) != length) Fail(u"DeCompressString : invalid data.");
    tell(n);
    out.WriteTo(sink, static_cast<size_t>(length));
    return length;
  }
  if (tag == "RW1") {
    const int32_t total = n >= 4 ? static_cast<int32_t>(GetLE32(payload)) : 0;
    if (total > 0 && static_cast<uint64_t>(total) > limit) RaiseDecodedBeyond("RW1", limit);
    if (total >= 0) sink.Expect(static_cast<uint64_t>(total));
    TReadOnlyStream source(payload, n);
    TSinkStream destination(sink, source, tell);
    DeCompressStream(&source, &destination);
    return destination.Size();
  }
  if (tag == "UCL") {
    if (n < 4) Fail(u"UCL decompression failed");
    const uint32_t length = GetLE32(payload);
    if (length == 0) {
      if (static_cast<uint64_t>(n - 4) > limit) RaiseDecodedBeyond("UCL", limit);
      if (n == 4) Fail(u"UCL decompression failed");
      sink.Expect(static_cast<uint64_t>(n - 4));
      WriteSlices(payload + 4, n - 4, sink, tell, 4);
      return n - 4;
    }
    if (length > limit) RaiseDecodedBeyond("UCL", limit);
    sink.Expect(length);
    TReservedOutput out(length, "UCL");
    if (!DecodeUCL(payload + 4, n - 4, length, out.Data())) Fail(u"UCL decompression failed");
    tell(n);
    out.WriteTo(sink, length);
    return length;
  }
  if (tag == "DEF") {
    TLimitedOutput limited(sink, limit, "DEF");
    InflateInto(payload, static_cast<size_t>(n), iwRaw, limited,
                [&](uint64_t consumed) { tell(static_cast<int64_t>(consumed)); });
    if (limited.Size() == 0) Fail(u"Deflate decompression failed");
    return static_cast<int64_t>(limited.Size());
  }
  if (tag == "LZM" || tag == "LZe") {
    const char* name = tag == "LZM" ? "LZM" : "LZe";
    const TLZMAContainer c = ReadLZMAContainer(payload, n);
    const auto progress = [&](uint64_t consumed) { tell(kLZMAHeaderLength + static_cast<int64_t>(consumed)); };
    uint64_t size = 0;
    if (tag == "LZM") {
      TLimitedOutput limited(sink, limit, name);
      DecodeLZMA(c, name, limit, limited, progress);
      size = limited.Size();
    } else {
      TX86CallOutput filtered(sink);
      TLimitedOutput limited(filtered, limit, name);
      DecodeLZMA(c, name, limit, limited, progress);
      filtered.Finish();
      size = limited.Size();
    }
    if (size == 0) Fail(u"LZMA decompression failed");
    return static_cast<int64_t>(size);
  }
  Fail(u"DeCompressString : unknown compression.");
}

const char* KnownTag(const RawByteString& data) {
  for (const char* known : {"RAW", "SLZ", "RW1", "UCL", "DEF", "LZM", "LZe"})
    if (data.compare(0, kTagLength, known) == 0) return known;
  return "?";
}

// What the codec libraries or a copy asked for is not known here; the input's size is.
[[noreturn]] void RaiseOutOfMemoryForInput(const char* tag, size_t inputSize) {
  throw EOutOfMemory(u"Out of memory decoding \"" + UTF8Decode(tag) + u"\" data (" +
                     UTF8Decode(std::to_string(inputSize)) + u" bytes of input)");
}

// The whole-string road's sink. Output of a length known ahead ("RAW", "RW1", "UCL", "SLZ") goes
// into a string reserved for exactly that length when the first byte comes (so a claim that the
// data does not bear out never reserves anything); other output goes into a chunk chain, which
// is copied into one string at the end.
class TWholeStringSink final : public TDecompressSink {
 public:
  TWholeStringSink(const char* tag, uint64_t limit) : FTag(tag), FChunks(tag, limit) {}
  uint8_t* Room(size_t& length) override { return FChunks.Room(length); }
  void Commit(size_t length) override { FChunks.Commit(length); }
  void Expect(uint64_t length) override { FExpected = length; }
  void Write(const uint8_t* data, size_t length) override {
    if (FExpected == kUnknown) return TDecompressSink::Write(data, length);
    if (FResult.capacity() < FExpected) ReserveLarge(FResult, static_cast<size_t>(FExpected), FTag);
    FResult.append(reinterpret_cast<const char*>(data), length);
  }
  RawByteString Take() { return FChunks.Size() > 0 ? FChunks.Take() : std::move(FResult); }

 private:
  static constexpr uint64_t kUnknown = UINT64_MAX;
  const char* FTag;
  TChunkedOutput FChunks;
  uint64_t FExpected = kUnknown;
  RawByteString FResult;
};

}  // namespace

RawByteString DeCompressString(const RawByteString& data, uint8_t scrambleSeed) {
  return DeCompressString(data, scrambleSeed, kNoDecodedLimit);
}

RawByteString DeCompressString(const RawByteString& data, uint8_t scrambleSeed, int64_t maxDecoded) {
  if (data.empty()) return {};
  if (scrambleSeed != 0) {
    RawByteString copy;
    try {
      copy = data;
    } catch (const std::bad_alloc&) {
      RaiseOutOfMemoryForInput("?", data.size());
    }
    Scramble(copy, scrambleSeed);
    return DeCompressString(copy, 0, maxDecoded);
  }
  TWholeStringSink sink(KnownTag(data), static_cast<uint64_t>(std::max<int64_t>(maxDecoded, 0)));
  DeCompressStringToSink(data, 0, sink, maxDecoded);
  return sink.Take();
}

RawByteString DeCompressString(RawByteString&& data, uint8_t scrambleSeed, int64_t maxDecoded) {
  if (scrambleSeed == 0 && data.size() >= kTagLength && std::string_view(data.data(), kTagLength) == "RAW") {
    const auto limit = static_cast<uint64_t>(std::max<int64_t>(maxDecoded, 0));
    if (data.size() - kTagLength > limit) RaiseDecodedBeyond("RAW", limit);
    // The stored bytes are the result: they move down over the tag instead of being copied.
    data.erase(0, kTagLength);
    return std::move(data);
  }
  return DeCompressString(static_cast<const RawByteString&>(data), scrambleSeed, maxDecoded);
}

void TDecompressSink::Write(const uint8_t* data, size_t length) { PutBytes(*this, data, length); }

void TDecompressSink::Expect(uint64_t) {}

void TDecompressSink::Finish() {}

int64_t DeCompressStringToSink(const RawByteString& data, uint8_t scrambleSeed, TDecompressSink& sink,
                               int64_t maxDecoded, const TDecompressProgress& onProgress) {
  if (scrambleSeed != 0 && !data.empty()) {
    RawByteString copy;
    try {
      copy = data;
    } catch (const std::bad_alloc&) {
      RaiseOutOfMemoryForInput(KnownTag(data), data.size());
    }
    Scramble(copy, scrambleSeed);
    return DeCompressStringToSink(copy, 0, sink, maxDecoded, onProgress);
  }
  const int64_t size = static_cast<int64_t>(data.size());
  const std::function<void(int64_t)> tell = [&](int64_t consumed) {
    if (onProgress) onProgress(std::min<int64_t>(static_cast<int64_t>(kTagLength) + consumed, size), size);
  };
  int64_t decoded = 0;
  if (!data.empty()) {
    try {
      decoded = DecodeTaggedToSink(data, static_cast<uint64_t>(std::max<int64_t>(maxDecoded, 0)), sink, tell);
    } catch (const std::bad_alloc&) {
      RaiseOutOfMemoryForInput(KnownTag(data), data.size());
    }
  }
  sink.Finish();
  if (onProgress) onProgress(size, size);
  return decoded;
}

namespace {

// The payload of a compressed string that a source gives: its pieces without the tag's bytes.
// Counts what it gave, for the progress.
class TPayloadInput final : public TInflateInput {
 public:
  explicit TPayloadInput(TCompressedSource& source) : FSource(source) {}
  bool Next(const uint8_t*& data, size_t& length) override {
    for (;;) {
      if (!FSource.Next(data, length)) return false;
      const size_t skip = std::min(FSkip, length);
      FSkip -= skip;
      data += skip;
      length -= skip;
      if (length > 0) {
        FGiven = std::max(FGiven, FOffset + length);
        FOffset += length;
        return true;
      }
    }
  }
  void Rewind() override {
    FSource.Rewind();
    FSkip = kTagLength;
    FOffset = 0;
  }
  // The most payload bytes given from the start.
  uint64_t Given() const { return FGiven; }

 private:
  TCompressedSource& FSource;
  size_t FSkip = kTagLength;
  uint64_t FOffset = 0;
  uint64_t FGiven = 0;
};

// The first bytes of the source's string (up to the tag's length), the source rewound after.
std::string SourceTag(TCompressedSource& source) {
  std::string tag;
  const uint8_t* data = nullptr;
  size_t length = 0;
  while (tag.size() < kTagLength && source.Next(data, length))
    tag.append(reinterpret_cast<const char*>(data), std::min(length, kTagLength - tag.size()));
  source.Rewind();
  return tag;
}

}  // namespace

int64_t DeCompressSourceToSink(TCompressedSource& source, TDecompressSink& sink, int64_t maxDecoded,
                               const TDecompressProgress& onProgress) {
  if (SourceTag(source) != "DEF") return DeCompressStringToSink(source.ReadWhole(), 0, sink, maxDecoded, onProgress);
  const int64_t known = std::max<int64_t>(source.Size(), 0);
  TPayloadInput payload(source);
  const auto tell = [&](uint64_t consumed) {
    const int64_t at = static_cast<int64_t>(kTagLength + consumed);
    if (onProgress) onProgress(at, std::max(known, at));
  };
  uint64_t decoded = 0;
  try {
    TLimitedOutput limited(sink, static_cast<uint64_t>(std::max<int64_t>(maxDecoded, 0)), "DEF");
    InflateInto(payload, iwRaw, limited, tell);
    if (limited.Size() == 0) Fail(u"Deflate decompression failed");
    decoded = limited.Size();
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemoryForInput("DEF", static_cast<size_t>(known));
  }
  sink.Finish();
  // The end: every byte the inflater was given (a longer source's tail is not part of the stream).
  const int64_t size = std::max(known, static_cast<int64_t>(kTagLength + payload.Given()));
  if (onProgress) onProgress(size, size);
  return static_cast<int64_t>(decoded);
}

void X86CallFilter(RawByteString& data, bool encode) {
  uint64_t next = kX86CallFilterStart;
  X86CallFilterKnown(Bytes(data), 0, data.size(), next, encode);
}

void CompressStream(TStream* source, TStream* destination, const TCompressProgressEvent& onProgress) {
  if (!source || !destination) Fail(u"CompressStream got nil TStream");
  const int64_t size = source->Size();
  if (size > INT32_MAX) throw EWriteError(u"CompressStream : source larger than 2 GiB");
  source->SetPosition(0);
  int32_t total = static_cast<int32_t>(size);
  uint8_t header[4];
  PutLE32(header, static_cast<uint32_t>(total));
  destination->WriteBuffer(header, 4);
  std::vector<uint8_t> in(kBlockSize), out(65536);
  int32_t done = 0;
  while (total > 0) {
    const int count = std::min<int32_t>(total, kBlockSize);
    source->ReadBuffer(in.data(), count);
    const uint32_t sum = ByteSum(in.data(), count);
    const int length = LZRW1KHCompress(in.data(), out.data() + 2, count);
    PutLE16(out.data(), static_cast<unsigned>(length));
    PutLE32(out.data() + 2 + length, sum);
    destination->WriteBuffer(out.data(), length + 6);
    total -= count;
    done += count;
    if (onProgress)
      onProgress(destination, static_cast<int32_t>(size), done, static_cast<int32_t>(destination->Size()));
  }
}

void DeCompressStream(TStream* source, TStream* destination) {
  if (!source || !destination) Fail(u"CompressStream got nil TStream");
  uint8_t header[4];
  source->ReadBuffer(header, 4);
  int64_t total = static_cast<int32_t>(GetLE32(header));
  if (total < 0) Fail(u"DeCompressStream : data corrupt, failed total size test !");
  // The total is sized once, and only as far as the rest of the source can justify.
  const int64_t available = source->Size() - source->Position();
  if (available >= 0 && total > available * kFramedTrustedRatio)
    Fail(u"DeCompressStream : data corrupt, failed total size test !");
  const int64_t position = destination->Position();
  if (destination->Size() < position + total) {
    destination->SetSize(position + total);
    destination->SetPosition(position);
  }
  std::vector<uint8_t> block(65536), data(kBlockSize);
  while (total > 0) {
    uint8_t word[4];
    source->ReadBuffer(word, 2);
    const int length = word[0] | word[1] << 8;
    source->ReadBuffer(block.data(), length);
    source->ReadBuffer(word, 4);
    const int decoded = LZRW1KHDecompress(block.data(), length, data.data(), kBlockSize);
    // A malformed block, one that gives nothing (which would loop for ever) or more than the
    // total has left, is refused.
    if (decoded <= 0 || decoded > total) Fail(u"DeCompressStream : data corrupt, failed size test !");
    if (ByteSum(data.data(), decoded) != GetLE32(word)) Fail(u"DeCompressStream : data corrupt, failed CRC test !");
    destination->WriteBuffer(data.data(), decoded);
    total -= decoded;
  }
}

String LZMACacheFolder() {
  std::lock_guard<std::mutex> guard(CacheFolderLock());
  return CacheFolderValue();
}

void SetLZMACacheFolder(const String& folder) {
  std::lock_guard<std::mutex> guard(CacheFolderLock());
  CacheFolderValue() = folder;
}

void FinalizeCompressor() { SetLZMACacheFolder(String()); }

}  // namespace vt
