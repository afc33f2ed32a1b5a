// UStreams: the in-memory streams the system moves bytes on. `TReadOnlyStream` views a byte
// string or a memory block; `TReadOnlyAggregationStream` reads several streams one after another;
// `TBlockBufferedStream` grows as a list of fixed-size blocks that are never moved, and its
// descendant `TBlockStringStream` is what every serialiser of the system (binary filers, XML and
// HTTP writers, the compressed-string writer) writes into. `SaveStreamToFile` copies a stream into
// a file.
//
// Positions and sizes are 64-bit here (the stored formats that carry them keep their own widths).
// A stream belongs to one thread at a time.
#pragma once

#include <memory>
#include <vector>

#include "Libraries/XCollections.h"
#include "platform/rtl/Streams.h"

namespace vt {

// Creates (or truncates) the file and copies the whole of source into it from its first byte
// (source is rewound first). Errors of the file stream propagate; the file is closed in all cases.
void SaveStreamToFile(const String& fileName, TStream* source);

// A read-only view of bytes. Over a byte string it holds the string (moved in) or a counted
// reference to a shared one, so the bytes outlive the caller's variable; over raw memory the
// caller keeps the memory alive. Not copied: it may point into its own string. Write writes
// nothing and returns 0; SetSize raises "SetSize no supported"; a seek outside 0..size fails an
// assertion.
class TReadOnlyStream : public TStream {
  VT_CLASS(TReadOnlyStream, TStream)
 public:
  explicit TReadOnlyStream(RawByteString data);
  explicit TReadOnlyStream(std::shared_ptr<const RawByteString> data);
  // From a 1-based offset: size 0 when the length is below the offset, else length - offset + 1.
  TReadOnlyStream(RawByteString data, int64_t offset);
  TReadOnlyStream(std::shared_ptr<const RawByteString> data, int64_t offset);
  // Over memory; no copy is made.
  TReadOnlyStream(const void* memory, int64_t length);
  TReadOnlyStream(const TReadOnlyStream&) = delete;
  TReadOnlyStream& operator=(const TReadOnlyStream&) = delete;

  int64_t Size() override { return FSize; }
  void SetSize(int64_t newSize) override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

 private:
  void Attach(std::shared_ptr<const RawByteString> data, int64_t offset);
  void Point(const RawByteString& data, int64_t offset);
  std::shared_ptr<const RawByteString> FData;
  // The bytes of a stream made from a string it owns alone (no shared block to allocate).
  RawByteString FOwned;
  const uint8_t* FMemory = nullptr;
  int64_t FPosition = 0;
  int64_t FSize = 0;
};

// Concatenates what is left of each source stream, in order. The size is fixed at construction
// (each source's size minus its position then). Only Seek(0, soCurrent) is allowed (it gives the
// bytes read so far); other seeks raise "Seek not supported", SetSize "SetSize not supported",
// Write writes nothing. The sources must not be moved by others while it reads.
class TReadOnlyAggregationStream : public TStream {
  VT_CLASS(TReadOnlyAggregationStream, TStream)
 public:
  // Null entries are skipped. The streams are not owned.
  explicit TReadOnlyAggregationStream(const std::vector<TStream*>& streams);
  // The same, owning the streams: each is freed as soon as it has been read to its end, the
  // remaining ones when this object is freed.
  static TReadOnlyAggregationStream* CreateOwning(const std::vector<TStream*>& streams);
  ~TReadOnlyAggregationStream() override;
  TReadOnlyAggregationStream(const TReadOnlyAggregationStream&) = delete;
  TReadOnlyAggregationStream& operator=(const TReadOnlyAggregationStream&) = delete;

  int64_t Size() override { return FSize; }
  void SetSize(int64_t newSize) override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

 private:
  TReadOnlyAggregationStream(const std::vector<TStream*>& streams, bool owning);
  void ReleaseCurrent();
  TSimpleQueue<TStream*> FQueue;
  TStream* FCurrent = nullptr;
  bool FOwning = false;
  int64_t FSize = 0;
  int64_t FPosition = 0;
};

// A growable stream kept as equally sized blocks (at least 16384 bytes). Blocks are appended as
// the content grows and never moved or released before the stream is freed, so growing never
// copies content. Seeks are clamped to 0..size.
class TBlockBufferedStream : public TStream {
  VT_CLASS(TBlockBufferedStream, TStream)
 public:
  static constexpr int64_t kDefaultBlockSize = 16384;
  TBlockBufferedStream() = default;
  // The given size is used only when it exceeds 16384.
  explicit TBlockBufferedStream(int64_t blockSize);
  ~TBlockBufferedStream() override;
  TBlockBufferedStream(const TBlockBufferedStream&) = delete;
  TBlockBufferedStream& operator=(const TBlockBufferedStream&) = delete;

  int64_t Size() override { return FSize; }
  // Grows the capacity when needed; a smaller size keeps every block.
  void SetSize(int64_t newSize) override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

  int64_t BlockSize() const { return FBlockSize; }
  int64_t Capacity() const { return FCapacity; }
  int BlockCount() const { return FBlocks.Count(); }

 protected:
  // Copies `count` bytes from `position` (below the size) without moving the stream's position.
  void CopyOut(int64_t position, void* buffer, int64_t count) const;
  int64_t ContentSize() const { return FSize; }

 private:
  void GrowTo(int64_t n);
  int64_t Pos() const { return FBlockIndex * FBlockSize + FBlockOffset; }
  void SetPos(int64_t pos) {
    FBlockIndex = pos / FBlockSize;
    FBlockOffset = pos % FBlockSize;
  }
  TSimpleList<uint8_t*> FBlocks;
  int64_t FBlockSize = kDefaultBlockSize;
  int64_t FBlockIndex = 0;
  int64_t FBlockOffset = 0;
  int64_t FSize = 0;
  int64_t FCapacity = 0;
};

// A block stream with text writers. Texts go in as UTF-16LE code units, byte strings and ASCII as
// single bytes. `LineBreakMode` says what WriteLineBreak writes: 0 or $0D0A CR LF (the default),
// 10 LF; any other mode fails an assertion.
class TBlockStringStream : public TBlockBufferedStream {
  VT_CLASS(TBlockStringStream, TBlockBufferedStream)
 public:
  TBlockStringStream() = default;
  explicit TBlockStringStream(int64_t blockSize) : TBlockBufferedStream(blockSize) {}
  // Writes the bytes of data (nothing when empty) and seeks back to 0.
  TBlockStringStream(const RawByteString& data, int64_t blockSize);

  int32_t LineBreakMode = 0;

  void WriteChar(Char c);
  void WriteBytes(std::string_view s);
  void WriteString(StringView s);
  // Characters start .. start + count - 1 (1-based), clipped to the text; nothing when count <= 0.
  // A start below 1 reads as 1 while the end stays start + count - 1.
  void WriteSubString(StringView s, int start, int count);
  // One byte per code unit: its low 8 bits.
  void WriteAsciiString(StringView s);
  // Decimal digits as ASCII bytes, '-' first when negative.
  void WriteAsciiInteger(int32_t n);
  // Decimal digits as UTF-16 code units, '-' first when negative.
  void WriteInt64(int64_t n);
  void WriteStrings(StringView a, StringView b, StringView c);
  void WriteLineBreak();
  void WriteBytesLine(std::string_view s);
  void WriteAsciiLine(StringView s);

  // The whole content (the position does not matter and is not changed).
  RawByteString ToRawByteString() const;
  // The whole content as UTF-16 text of size div 2 code units (an odd last byte is dropped).
  String ToString() const;
};

}  // namespace vt
