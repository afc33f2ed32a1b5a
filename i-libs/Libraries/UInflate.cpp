// UInflate: zlib's inflate behind one loop that hands the output out room by room. The stream
// state is the library's; the output memory is the caller's, so nothing here grows with the data.
#include "Libraries/UInflate.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "platform/rtl/Unicode.h"

namespace vt {

void RaiseDecodedBeyond(const char* tag, uint64_t limit) {
  throw EDecompressionLimit(u"DeCompressString : \"" + UTF8Decode(tag) + u"\" data decodes to more than " +
                            UTF8Decode(std::to_string(limit)) + u" bytes.");
}

void RaiseOutOfMemoryDecoding(const char* tag, uint64_t bytes) {
  throw EOutOfMemory(u"Out of memory decoding \"" + UTF8Decode(tag) + u"\" data (" + UTF8Decode(std::to_string(bytes)) +
                     u" bytes asked)");
}

// ---- TLimitedOutput

uint8_t* TLimitedOutput::Room(size_t& length) {
  if (FSize == FLimit) {
    length = 1;
    return &FProbe;
  }
  uint8_t* room = FOutput.Room(length);
  length = static_cast<size_t>(std::min<uint64_t>(length, FLimit - FSize));
  return room;
}

void TLimitedOutput::Commit(size_t length) {
  if (length == 0) return;
  if (FSize == FLimit) RaiseDecodedBeyond(FTag, FLimit);
  FOutput.Commit(length);
  FSize += length;
}

namespace {

// ---- zlib

void ZLibInflate(const uint8_t* data, size_t n, TInflateWrapper wrapper, TDecodeOutput& output,
                 const TInflateProgress& onProgress) {
  z_stream z{};
  if (inflateInit2(&z, wrapper == iwRaw ? -15 : 15) != Z_OK) throw EZDecompressionError(u"insufficient memory");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, &inflateEnd);
  constexpr size_t kSlice = 1u << 30;  // zlib counts in 32 bits
  size_t inDone = 0;
  int r = Z_OK;
  for (;;) {
    if (z.avail_in == 0 && inDone < n) {
      const size_t slice = std::min(n - inDone, kSlice);
      z.next_in = const_cast<Bytef*>(data + inDone);
      z.avail_in = static_cast<uInt>(slice);
      inDone += slice;
    }
    size_t room = 0;
    z.next_out = output.Room(room);
    z.avail_out = static_cast<uInt>(std::min(room, kSlice));
    const uInt before = z.avail_out;
    r = inflate(&z, Z_NO_FLUSH);
    output.Commit(before - z.avail_out);
    if (onProgress) onProgress(inDone - z.avail_in);
    if (r == Z_STREAM_END) break;
    if (r == Z_BUF_ERROR && z.avail_in == 0 && inDone == n) break;  // the stream is cut
    if (r != Z_OK && r != Z_BUF_ERROR) break;
  }
  if (r == Z_STREAM_END) return;
  if (r == Z_BUF_ERROR) throw EZDecompressionError(u"buffer error");
  throw EZDecompressionError(UTF8Decode(z.msg ? z.msg : zError(r)));
}

// A byte string that grows as the output comes, never beyond its limit.
class TStringOutput final : public TDecodeOutput {
 public:
  TStringOutput(uint64_t limit, const char* tag) : FLimit(limit), FTag(tag) {}
  uint8_t* Room(size_t& length) override {
    if (FUsed == FData.size()) {
      const uint64_t grow = std::min<uint64_t>(std::max<size_t>(FData.size(), 4096), FLimit - FUsed);
      try {
        FData.resize(FUsed + static_cast<size_t>(grow));
      } catch (const std::bad_alloc&) {
        RaiseOutOfMemoryDecoding(FTag, FUsed + grow);
      } catch (const std::length_error&) {
        RaiseOutOfMemoryDecoding(FTag, FUsed + grow);
      }
    }
    length = FData.size() - FUsed;
    return reinterpret_cast<uint8_t*>(FData.data()) + FUsed;
  }
  void Commit(size_t length) override { FUsed += length; }
  RawByteString Take() {
    FData.resize(FUsed);
    return std::move(FData);
  }

 private:
  const uint64_t FLimit;
  const char* FTag;
  RawByteString FData;
  size_t FUsed = 0;
};

}  // namespace

void InflateInto(const uint8_t* data, size_t n, TInflateWrapper wrapper, TDecodeOutput& output,
                 const TInflateProgress& onProgress) {
  ZLibInflate(data, n, wrapper, output, onProgress);
}

RawByteString InflateToString(const uint8_t* data, size_t n, TInflateWrapper wrapper, uint64_t limit, const char* tag) {
  TStringOutput string(limit, tag);
  TLimitedOutput limited(string, limit, tag);
  InflateInto(data, n, wrapper, limited);
  return string.Take();
}

const char* InflateLibrary() { return "zlib"; }

}  // namespace vt
