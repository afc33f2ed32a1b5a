// UInflate: the system's one inflater, for raw deflate streams ("DEF" compressed strings) and zlib
// streams (RFC 1950: header and Adler-32, the body of a protected settings file), and the output
// plumbing that every streaming decoder of the compressed-string format writes through.
//
// Decoders treat their input as outside input: output goes to a TDecodeOutput piece by piece, a
// TLimitedOutput holds it to the size its reader allows, and no decoder allocates more than the
// output it was given. All functions are reentrant; an output object belongs to one decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Types.h"

namespace vt {

// The inflater's data errors, with zlib's texts ("invalid block type", "incorrect data check",
// "buffer error" for a stream that ends before its last block).
VT_EXCEPTION(EZDecompressionError, Exception);

// Compressed data that stands for more bytes than its reader allows.
VT_EXCEPTION(EDecompressionLimit, Exception);

// Raises EDecompressionLimit "DeCompressString : "<tag>" data decodes to more than <limit> bytes.".
[[noreturn]] void RaiseDecodedBeyond(const char* tag, uint64_t limit);

// Raises EOutOfMemory "Out of memory decoding "<tag>" data (<bytes> bytes asked)": what a decoder
// raises instead of std::bad_alloc.
[[noreturn]] void RaiseOutOfMemoryDecoding(const char* tag, uint64_t bytes);

// Where a decoder writes: free room at the end of the output, then how much of it it filled.
class TDecodeOutput {
 public:
  virtual ~TDecodeOutput() = default;
  // Free room for the next bytes, never empty. The same room comes back until Commit, so a decoder
  // may write into it, commit part and go on writing after the committed part.
  virtual uint8_t* Room(size_t& length) = 0;
  // The first `length` bytes of the last room are output (0 is allowed).
  virtual void Commit(size_t length) = 0;
};

// Holds an output to `limit` bytes for the decoder of `tag`: the room it offers never passes the
// limit, and once the limit is reached it is a one-byte probe; a decoder that commits a byte there
// has data beyond the limit, which raises EDecompressionLimit. A stream that ends exactly at the
// limit never writes into the probe.
class TLimitedOutput final : public TDecodeOutput {
 public:
  TLimitedOutput(TDecodeOutput& output, uint64_t limit, const char* tag) : FOutput(output), FLimit(limit), FTag(tag) {}
  uint8_t* Room(size_t& length) override;
  void Commit(size_t length) override;
  // Bytes committed so far.
  uint64_t Size() const { return FSize; }

 private:
  TDecodeOutput& FOutput;
  const uint64_t FLimit;
  const char* FTag;
  uint64_t FSize = 0;
  uint8_t FProbe = 0;
};

// Passes output on after dropping its first `skip` bytes (decoded into a scratch buffer): for a
// second decode of a stream whose first bytes the output already has.
class TSkipOutput final : public TDecodeOutput {
 public:
  TSkipOutput(TDecodeOutput& output, uint64_t skip) : FOutput(output), FSkip(skip) {}
  uint8_t* Room(size_t& length) override;
  void Commit(size_t length) override;

 private:
  TDecodeOutput& FOutput;
  uint64_t FSkip;
  uint8_t FScratch[65536];
};

enum TInflateWrapper : uint8_t {
  iwRaw,   // RFC 1951: no header, no checksum
  iwZLib,  // RFC 1950: 2-byte header, then raw deflate, then the Adler-32 of the output
};

// Told the input bytes consumed so far, after each piece of output.
using TInflateProgress = std::function<void(uint64_t consumed)>;

// Inflates the stream at data[0..n) into `output` until its end; bytes after the end are ignored.
// Raises EZDecompressionError for malformed data and for data that ends first ("buffer error"),
// and whatever the output raises. `output` has then received the bytes decoded before the error.
void InflateInto(const uint8_t* data, size_t n, TInflateWrapper wrapper, TDecodeOutput& output,
                 const TInflateProgress& onProgress = nullptr);

// The compressed stream read piece by piece (from a file, say), so that the inflater never holds
// it whole. Next gives the next bytes from where the last piece ended (valid until the next call),
// false at the end; Rewind starts again at the first byte (the second decode of a stream that
// ISA-L stopped on). Both raise the reader's own errors, which pass through the inflater.
class TInflateInput {
 public:
  virtual ~TInflateInput() = default;
  virtual bool Next(const uint8_t*& data, size_t& length) = 0;
  virtual void Rewind() = 0;
};

// The most bytes handed to a codec library at once: zlib and ISA-L count in 32 bits.
constexpr size_t kLibrarySlice = 1u << 30;

// The bytes of one buffer as an input, a slice at a time.
class TMemoryInput final : public TInflateInput {
 public:
  TMemoryInput(const uint8_t* data, size_t n) : FData(data), FSize(n) {}
  bool Next(const uint8_t*& data, size_t& length) override;
  void Rewind() override { FDone = 0; }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FDone = 0;
};

// Hands an input's pieces to a codec library in slices it can count (kLibrarySlice at most),
// skipping empty pieces; tells whether the input has ended and how many bytes were handed out.
class TInputFeed {
 public:
  explicit TInputFeed(TInflateInput& input) : FInput(input) {}
  // The next slice, or false once the input has no more.
  bool Next(const uint8_t*& data, uint32_t& length);
  bool Ended() const { return FEnded; }
  uint64_t Handed() const { return FHanded; }

 private:
  TInflateInput& FInput;
  const uint8_t* FData = nullptr;
  size_t FLeft = 0;
  bool FEnded = false;
  uint64_t FHanded = 0;
};

// The same as above for a stream given piece by piece: the same bytes and the same errors.
void InflateInto(TInflateInput& input, TInflateWrapper wrapper, TDecodeOutput& output,
                 const TInflateProgress& onProgress = nullptr);

// The whole stream as a byte string of at most `limit` bytes (EDecompressionLimit for `tag`
// beyond it); for small data: the string grows as the output comes.
RawByteString InflateToString(const uint8_t* data, size_t n, TInflateWrapper wrapper, uint64_t limit, const char* tag);

// The library the inflater runs on, chosen when the program was built: "ISA-L" or "zlib". Both
// give the same bytes and zlib's errors (see UInflate.cpp for the one known difference).
const char* InflateLibrary();

}  // namespace vt
