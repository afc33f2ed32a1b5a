// UInflate: one loop that hands the output out room by room, over ISA-L's igzip where the build
// found it and zlib otherwise. The stream state is the library's; the output memory is the
// caller's, so nothing here grows with the data.
//
// zlib is the reference: ISA-L inflates (2 to 3 times faster) and zlib has the last word on what
// a stream is. A zlib header that zlib would refuse goes to zlib at once (ISA-L does not check the
// window size). When ISA-L stops on an error or before the end, zlib decodes the stream again,
// dropping the bytes already given, so the error is zlib's own text, and a stream that zlib
// accepts is zlib's output whole. The one difference left: a dynamic block whose distance code is
// incomplete, which zlib refuses at its header ("invalid distances set"), decodes under ISA-L as
// long as no missing code is met. No deflate writer makes such a block.
#include "Libraries/UInflate.h"

#include <zlib.h>

#if VT_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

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

// ---- TSkipOutput

uint8_t* TSkipOutput::Room(size_t& length) {
  if (FSkip == 0) return FOutput.Room(length);
  length = static_cast<size_t>(std::min<uint64_t>(sizeof FScratch, FSkip));
  return FScratch;
}

void TSkipOutput::Commit(size_t length) {
  if (FSkip == 0) return FOutput.Commit(length);
  FSkip -= length;
}

// ---- TMemoryInput, TInputFeed

bool TMemoryInput::Next(const uint8_t*& data, size_t& length) {
  if (FDone == FSize) return false;
  data = FData + FDone;
  length = std::min(FSize - FDone, kLibrarySlice);
  FDone += length;
  return true;
}

bool TInputFeed::Next(const uint8_t*& data, uint32_t& length) {
  while (FLeft == 0) {
    if (FEnded || !FInput.Next(FData, FLeft)) {
      FEnded = true;
      FLeft = 0;
      return false;
    }
  }
  const size_t slice = std::min(FLeft, kLibrarySlice);
  data = FData;
  length = static_cast<uint32_t>(slice);
  FData += slice;
  FLeft -= slice;
  FHanded += slice;
  return true;
}

namespace {

// ---- zlib

void ZLibInflate(TInflateInput& input, TInflateWrapper wrapper, TDecodeOutput& output,
                 const TInflateProgress& onProgress) {
  z_stream z{};
  if (inflateInit2(&z, wrapper == iwRaw ? -15 : 15) != Z_OK) throw EZDecompressionError(u"insufficient memory");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, &inflateEnd);
  TInputFeed feed(input);
  int r = Z_OK;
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
    z.next_out = output.Room(room);
    z.avail_out = static_cast<uInt>(std::min(room, kLibrarySlice));
    const uInt before = z.avail_out;
    r = inflate(&z, Z_NO_FLUSH);
    output.Commit(before - z.avail_out);
    if (onProgress) onProgress(feed.Handed() - z.avail_in);
    if (r == Z_STREAM_END) break;
    if (r == Z_BUF_ERROR && z.avail_in == 0 && feed.Ended()) break;  // the stream is cut
    if (r != Z_OK && r != Z_BUF_ERROR) break;
  }
  if (r == Z_STREAM_END) return;
  if (r == Z_BUF_ERROR) throw EZDecompressionError(u"buffer error");
  throw EZDecompressionError(UTF8Decode(z.msg ? z.msg : zError(r)));
}

// ---- ISA-L

#if VT_HAVE_ISAL

// True when zlib would read the 2-byte zlib header: deflate, a window of at most 32 KiB, the
// check bits right, no preset dictionary.
bool ZLibReadsHeader(const uint8_t* data, size_t n) {
  if (n < 2) return true;  // cut: both libraries stop, and zlib says so
  const unsigned cmf = data[0], flg = data[1];
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && (flg & 0x20) == 0;
}

// Inflates with ISA-L; false when it stopped on an error or before the end, after `committed`
// bytes (the failing call's output is not committed: ISA-L leaves its counts undefined then).
bool ISALInflate(TInflateInput& input, TInflateWrapper wrapper, TDecodeOutput& output,
                 const TInflateProgress& onProgress, uint64_t& committed) {
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = wrapper == iwRaw ? ISAL_DEFLATE : ISAL_ZLIB;
  TInputFeed feed(input);
  for (;;) {
    if (state->avail_in == 0 && !feed.Ended()) {
      const uint8_t* data = nullptr;
      uint32_t length = 0;
      if (feed.Next(data, length)) {
        state->next_in = const_cast<uint8_t*>(data);
        state->avail_in = length;
      }
    }
    size_t room = 0;
    state->next_out = output.Room(room);
    state->avail_out = static_cast<uint32_t>(std::min(room, kLibrarySlice));
    const uint32_t outBefore = state->avail_out, inBefore = state->avail_in;
    const int r = isal_inflate(state.get());
    if (r < 0 || r == ISAL_NEED_DICT) return false;
    const uint32_t produced = outBefore - state->avail_out;
    output.Commit(produced);
    committed += produced;
    if (onProgress) onProgress(feed.Handed() - state->avail_in);
    if (state->block_state == ISAL_BLOCK_FINISH) return true;
    // No step at all: the data ends first, or ISA-L is stuck on bytes it was given (zlib then has
    // the word on them).
    if (produced == 0 && state->avail_in == inBefore && (feed.Ended() || inBefore > 0)) return false;
  }
}

#endif

// A byte string that grows as the output comes, never beyond its limit.
class TStringOutput final : public TDecodeOutput {
 public:
  TStringOutput(uint64_t limit, const char* tag) : FLimit(limit), FTag(tag) {}
  uint8_t* Room(size_t& length) override {
    if (FUsed == FData.size()) {
      const uint64_t grow = std::min<uint64_t>(std::max<size_t>(FData.size(), 4096), FLimit - FUsed);
      try {
        FData.resize(FUsed + static_cast<size_t>(grow));
      } catch (const std::exception&) {  // std::bad_alloc (a size past max_size() is past the memory too)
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

void InflateInto(TInflateInput& input, TInflateWrapper wrapper, TDecodeOutput& output,
                 const TInflateProgress& onProgress) {
#if VT_HAVE_ISAL
  bool isal = wrapper == iwRaw;
  if (!isal) {
    // The header's two bytes, from however many pieces they take.
    uint8_t header[2];
    size_t got = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
    while (got < sizeof header && input.Next(data, length))
      for (size_t i = 0; i < length && got < sizeof header; ++i) header[got++] = data[i];
    isal = ZLibReadsHeader(header, got);
    input.Rewind();
  }
  if (isal) {
    uint64_t committed = 0;
    uint64_t told = 0;  // progress only rises, also while zlib goes over the same input again
    const TInflateProgress rising = [&](uint64_t consumed) {
      if (consumed > told && onProgress) onProgress(told = consumed);
    };
    if (ISALInflate(input, wrapper, output, rising, committed)) return;
    TSkipOutput rest(output, committed);
    input.Rewind();
    return ZLibInflate(input, wrapper, rest, rising);
  }
#endif
  ZLibInflate(input, wrapper, output, onProgress);
}

void InflateInto(const uint8_t* data, size_t n, TInflateWrapper wrapper, TDecodeOutput& output,
                 const TInflateProgress& onProgress) {
  TMemoryInput input(data, n);
  InflateInto(input, wrapper, output, onProgress);
}

RawByteString InflateToString(const uint8_t* data, size_t n, TInflateWrapper wrapper, uint64_t limit, const char* tag) {
  TStringOutput string(limit, tag);
  TLimitedOutput limited(string, limit, tag);
  InflateInto(data, n, wrapper, limited);
  return string.Take();
}

const char* InflateLibrary() {
#if VT_HAVE_ISAL
  return "ISA-L";
#else
  return "zlib";
#endif
}

}  // namespace vt
