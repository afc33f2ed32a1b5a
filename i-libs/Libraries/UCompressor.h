// UCompressor: the self-describing compressed byte string used by ".errlog" files, SFS archive
// entries and peer frames, and the framed LZRW1-KH stream used by persistent files and the SFS
// archive. A compressed string is a 3-letter tag naming the codec, then its payload:
//   "RAW" the bytes as they are          "RW1" a framed LZRW1-KH stream
//   "UCL" 32-bit length + NRV2E data     "SLZ" one SynLZ block
//   "DEF" raw deflate                    "LZM" the LZMA container
//   "LZe" the LZMA container over the data after the x86 call filter
// The empty string stands for empty data. A non-zero scramble seed XORs byte i of the whole
// string (tag included) with (seed + i) mod 256.
//
// LZMA container: $1409 and 5 as 16-bit values, the 5 properties bytes ($5D, then the 64 MiB
// dictionary size), then a raw LZMA1 stream read until the input ends or an end marker; a stream
// is written without one unless its last bytes would decode past the data's end.
//
// Framed stream: the signed 32-bit total length, then per block of min(remaining, 32768) bytes:
// the 16-bit length of the LZRW1-KH block, the block, the 32-bit byte sum of its data.
//
// Every function is safe to call from several threads at once ("RW1" compression runs one block
// at a time across the process, see lzrw1kh). Decoders treat their input as outside input: a
// malformed string raises an error, never reads or writes out of bounds, and allocates only what
// the data can justify.
#pragma once

#include <cstdint>
#include <functional>

#include "Libraries/UInflate.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Types.h"

namespace vt {

enum : uint8_t {
  cfRaw = 0,
  cfLZRW1 = 1,
  cfUCLFast = 2,
  cfUCLBest = 3,
  cfBest = 4,
  cfSynLZ = 5,
  cfDeflateBest = 6,
  cfDeflateFast = 7,
  cfLZMA = 8,
  cfLZMAexe = 9,
};

// The limit of the two-argument DeCompressString: none.
constexpr int64_t kNoDecodedLimit = INT64_MAX;

// Compresses data with the codec of `format`; keeps "RAW" + data when the data is shorter than
// 16 bytes or the codec saves 16 bytes or less (or fails). cfBest keeps the shortest result of
// every code, the first tried on a tie ("RAW", then 1, 2, 3, 5, 6, 7, 8, 9). Never fails on data;
// an unknown code raises EAssertionFailed "Invalid compression format" (data of 16 bytes or more).
RawByteString CompressString(const RawByteString& data, uint8_t scrambleSeed, uint8_t format);
// The same, consuming data: the stored form ("RAW" + data) is made in data's own buffer.
RawByteString CompressString(RawByteString&& data, uint8_t scrambleSeed, uint8_t format);

// The bytes a compressed string stands for. Raises "DeCompressString : invalid data." (fewer than
// 3 bytes, a malformed "SLZ" block), "DeCompressString : unknown compression." (unknown tag),
// "UCL decompression failed", "Deflate decompression failed", "LZMA decompression failed" (the
// codec gave nothing), EZDecompressionError (UInflate), "LZMA Error. Code: %d", and the framed stream's
// errors for "RW1". The caller's string is never changed.
RawByteString DeCompressString(const RawByteString& data, uint8_t scrambleSeed);

// The same, for data that may stand for at most `maxDecoded` bytes (a negative value counts as 0):
// a reader that knows the size or has a limit passes it. Decoding stops there and raises
// EDecompressionLimit (UInflate) "DeCompressString : "<tag>" data decodes to more than <max> bytes." for data
// that would give more; no codec allocates output (or an LZMA dictionary) beyond the limit.
// A declared length above the limit ("UCL", "SLZ", the "RW1" total) raises before decoding.
RawByteString DeCompressString(const RawByteString& data, uint8_t scrambleSeed, int64_t maxDecoded);
// The same, consuming data: "RAW" data gives its own buffer back, without the tag.
RawByteString DeCompressString(RawByteString&& data, uint8_t scrambleSeed, int64_t maxDecoded);

// ---- The streaming road of compression: a compressed string written as it is made

// The bytes to compress as their owner reads them (a file, say): their size is known ahead, they
// come piece by piece (TInflateInput: Next from the first byte, Rewind to start again), and the
// codecs that compress one whole buffer ("UCL", "SLZ", and the LZMA cache's digest) ask for all
// of them at once. Used by one compression on one thread.
class TCompressSource : public TInflateInput {
 public:
  virtual uint64_t Size() = 0;
  // Every byte (Size() of them), valid while the source lives.
  virtual const uint8_t* Whole() = 0;
};

// Where a compressed string goes, in order: Room and Commit as a decoder's output, Write for
// bytes the compressor holds, and Restart, which drops every byte written so far (a codec's
// result that saves too little gives way to "RAW").
class TCompressSink : public TDecodeOutput {
 public:
  // The default copies through Room and Commit.
  virtual void Write(const uint8_t* data, size_t length);
  virtual void Restart() = 0;
};

// Writes CompressString(the source's bytes, 0, format) to the sink: the same bytes, made as they
// go. "RAW", "RW1", "DEF", "LZM" and "LZe" read the source a piece at a time and hold a piece of
// output (besides the codec's own state: LZMA's 64 MiB dictionary and match finder take about
// 700 MiB); "UCL" and "SLZ" compress the whole source and hold their output before it goes on;
// a codec whose result is not kept is dropped by Restart and "RAW" follows; cfBest measures
// every candidate and then writes the shortest, compressing it a second time. The assertion of
// an unknown format as CompressString; the source's and the sink's errors pass through.
void CompressSourceToSink(TCompressSource& source, uint8_t format, TCompressSink& sink);

// CompressSourceToSink between files: the bytes of the file open as `sourceFd` (read from its
// start with pread, read whole for "UCL" and "SLZ") written to `destFd` from its offset. Errors raise
// EOSError naming the file: "Cannot read "<source>": ...", "Couldn't write "<dest>": ...".
void CompressFileToFile(int sourceFd, const String& sourceName, int destFd, const String& destName, uint8_t format);

// ---- The streaming road: a compressed string decoded to a sink as the output comes

// Receives the decoded bytes of one compressed string, in order, as decoding goes, so that the
// road never holds them whole: the decoders of "DEF" and "LZM" write into the sink's room piece
// by piece (TDecodeOutput: Room, then Commit), the others hand it bytes they hold (Write). Used
// by one decode on one thread.
class TDecompressSink : public TDecodeOutput {
 public:
  // Bytes the decoder holds: the one buffer of "UCL" and "SLZ" (the whole output, of the size
  // their header declares), the payload of "RAW", the blocks of "RW1" and of "LZe" (after the call
  // filter). The default copies them through Room and Commit.
  virtual void Write(const uint8_t* data, size_t length);
  // Called before any output when the decoded length is known ahead ("RAW", "RW1", "UCL", "SLZ"),
  // so that a sink can refuse it before anything is decoded. The default does nothing.
  virtual void Expect(uint64_t length);
  // Called once after the last byte: a sink flushes what it holds and raises its own errors.
  // The default does nothing.
  virtual void Finish();
};

// Told the bytes of the compressed string consumed so far and its size, as decoding goes (after
// each piece of output, and at the end with consumed = size).
using TDecompressProgress = std::function<void(int64_t consumed, int64_t size)>;

// Decodes a compressed string into `sink` and returns the decoded size. The sink receives exactly
// the bytes DeCompressString(data, scrambleSeed, maxDecoded) gives, with the same errors (raised
// as they are met: the sink has then received part of the output and Finish is not called); the
// sink's own errors pass through. "DEF", "LZM" and "LZe" hold a piece at a time (and, for LZMA,
// the dictionary); "UCL" and "SLZ" decode into one buffer of the declared size, which the sink is
// given piece by piece, each piece released once written; "RAW" and "RW1" need no buffer of the
// output at all.
int64_t DeCompressStringToSink(const RawByteString& data, uint8_t scrambleSeed, TDecompressSink& sink,
                               int64_t maxDecoded = kNoDecodedLimit, const TDecompressProgress& onProgress = nullptr);

// A compressed string that its owner reads piece by piece (a file, say) instead of holding it
// whole: the pieces of TInflateInput from the string's first byte (the tag's too), or the whole
// string at once. Errors of the reading are the source's own and pass through the decode.
class TCompressedSource : public TInflateInput {
 public:
  // The whole string from its first byte, whatever was read before.
  virtual RawByteString ReadWhole() = 0;
  // The string's size as known before it is read, for the progress (0 when unknown).
  virtual int64_t Size() = 0;
};

// DeCompressStringToSink(source's string, 0, sink, maxDecoded, onProgress): the same bytes and
// errors. A "DEF" string is read piece by piece as it is inflated, so that neither the string
// nor its output is held whole (a failed ISA-L decode rewinds the source for zlib); any other is
// read whole first. The progress's size is the source's Size, then the bytes read once the
// string's end is met.
int64_t DeCompressSourceToSink(TCompressedSource& source, TDecompressSink& sink, int64_t maxDecoded = kNoDecodedLimit,
                               const TDecompressProgress& onProgress = nullptr);

// Called after each block: the destination, the source's size, the source bytes done, the
// destination's size.
using TCompressProgressEvent =
    std::function<void(TStream* destination, int32_t sourceSize, int32_t processed, int32_t destinationSize)>;

// Writes the framed LZRW1-KH stream of the whole source (rewound first) at the destination's
// position. Raises "CompressStream got nil TStream", and EWriteError for a source above 2 GiB - 1
// (the frame's total is 32-bit).
void CompressStream(TStream* source, TStream* destination, const TCompressProgressEvent& onProgress = nullptr);

// Reads one framed stream from the source's position and writes its bytes at the destination's
// position. Raises "CompressStream got nil TStream", "DeCompressStream : data corrupt, failed
// total size test !" (a negative total, or one the rest of the source cannot hold), "... failed
// size test !" (a malformed block, or one beyond the total), "... failed CRC test !", and the
// stream's EReadError for a cut stream.
void DeCompressStream(TStream* source, TStream* destination);

// The x86 call filter: from byte 1024 on, the 32-bit value after each $E8 byte gets its position
// added (encode) or subtracted (decode). Data of 1024 bytes or fewer is left as it is.
void X86CallFilter(RawByteString& data, bool encode);

// Module setting: when not empty, LZMA payloads are cached in files named by this text followed
// by the SHA3-256 hex digest of the bytes to compress (so it ends with a delimiter). Empty by
// default; nothing in the system sets it. Guarded by a lock.
String LZMACacheFolder();
void SetLZMACacheFolder(const String& folder);

// Module shut-down: clears LZMACacheFolder.
void FinalizeCompressor();

}  // namespace vt
