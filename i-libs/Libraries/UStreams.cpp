/*
 * Keeps bytes in memory behind the TStream interface in three ways: a view of existing bytes, a
 * chain of sources read in sequence, and growing block storage with text writers on top. The first
 * two accept no writes or resizing. In the block stream the text writers all end in one write
 * routine, which reserves capacity, copies block by block and advances a block index and offset.
 * Reads and whole-content exports share one copying routine, which relies on the requested range
 * lying within the size.
 */
#include "Libraries/UStreams.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>

namespace vt {

VT_IMPLEMENT_CLASS(TReadOnlyStream, TStream)
VT_IMPLEMENT_CLASS(TReadOnlyAggregationStream, TStream)
VT_IMPLEMENT_CLASS_CREATE(TBlockBufferedStream, TStream)
VT_IMPLEMENT_CLASS_CREATE(TBlockStringStream, TBlockBufferedStream)

namespace {

// The new position of a seek from origin 0 (start), 1 (position) or 2 (end).
int64_t SeekTarget(int64_t offset, TSeekOrigin origin, int64_t position, int64_t size) {
  // The result may lie outside the stream: each caller applies its own limit, an assertion for the
  // read-only view and clamping for the block stream.
  switch (origin) {
    case soCurrent: return position + offset;
    case soEnd: return size + offset;
    default: return offset;
  }
}

}  // namespace

void SaveStreamToFile(const String& fileName, TStream* source) {
  SaveFileThroughStream(fileName, [source](TStream* file) { file->CopyFrom(source, 0); });
}

// ---- TReadOnlyStream

TReadOnlyStream::TReadOnlyStream(RawByteString data) : FOwned(std::move(data)) { Point(FOwned, 1); }

TReadOnlyStream::TReadOnlyStream(std::shared_ptr<const RawByteString> data) { Attach(std::move(data), 1); }

TReadOnlyStream::TReadOnlyStream(RawByteString data, int64_t offset) : FOwned(std::move(data)) {
  // It must point into FOwned and not the parameter: a short string keeps its characters inside
  // the string object, so a view of the parameter would dangle.
  Point(FOwned, offset);
}

TReadOnlyStream::TReadOnlyStream(std::shared_ptr<const RawByteString> data, int64_t offset) {
  Attach(std::move(data), offset);
}

TReadOnlyStream::TReadOnlyStream(const void* memory, int64_t length)
    : FMemory(static_cast<const uint8_t*>(memory)), FSize(length < 0 ? 0 : length) {}

void TReadOnlyStream::Attach(std::shared_ptr<const RawByteString> data, int64_t offset) {
  // A null pointer becomes an empty string, so the dereference below is valid and the stream has
  // size 0.
  FData = data ? std::move(data) : std::make_shared<const RawByteString>();
  Point(*FData, offset);
}

// Turns the 1-based offset into a start address and a size. For 10 bytes, offset 4 starts at data
// + 3 and leaves 7 bytes, offset 10 leaves 1 and offset 11 none. Offsets below 1 count as 1.
void TReadOnlyStream::Point(const RawByteString& data, int64_t offset) {
  const auto length = static_cast<int64_t>(data.size());
  if (offset < 1) offset = 1;
  if (length < offset) {
    FSize = 0;
    FMemory = reinterpret_cast<const uint8_t*>(data.data());
  } else {
    FSize = length - offset + 1;
    FMemory = reinterpret_cast<const uint8_t*>(data.data()) + (offset - 1);
  }
}

void TReadOnlyStream::SetSize(int64_t) { throw Exception(u"SetSize no supported"); }

int64_t TReadOnlyStream::Read(void* buffer, int64_t count) {
  const int64_t n = std::min(count, FSize - FPosition);
  // Covers the end of the view and a negative count, which would turn into a huge size_t in
  // memcpy.
  if (n <= 0) return 0;
  std::memcpy(buffer, FMemory + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TReadOnlyStream::Write(const void*, int64_t) { return 0; }

int64_t TReadOnlyStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t target = SeekTarget(offset, origin, FPosition, FSize);
  VT_ASSERT(target >= 0 && target <= FSize);
  FPosition = target;
  return FPosition;
}

// ---- TReadOnlyAggregationStream

TReadOnlyAggregationStream::TReadOnlyAggregationStream(const std::vector<TStream*>& streams)
    : TReadOnlyAggregationStream(streams, false) {}

TReadOnlyAggregationStream::TReadOnlyAggregationStream(const std::vector<TStream*>& streams, bool owning)
    : FOwning(owning) {
  for (TStream* s : streams) {
    if (!s) continue;
    FQueue.EnQueue(s);
    FSize += s->Size() - s->Position();
  }
}

TReadOnlyAggregationStream* TReadOnlyAggregationStream::CreateOwning(const std::vector<TStream*>& streams) {
  return new TReadOnlyAggregationStream(streams, true);
}

TReadOnlyAggregationStream::~TReadOnlyAggregationStream() {
  if (FOwning) {
    // The current source has already left the queue, so it is freed separately.
    delete FCurrent;
    while (FQueue.Count() > 0) delete FQueue.DeQueue();
  }
}

void TReadOnlyAggregationStream::ReleaseCurrent() {
  if (FOwning) delete FCurrent;
  // Cleared so that the next Read takes a new source and the destructor does not free this one
  // again.
  FCurrent = nullptr;
}

void TReadOnlyAggregationStream::SetSize(int64_t) { throw Exception(u"SetSize not supported"); }

// With 5 and 10 bytes left in two sources and a count of 8, it takes 5 from the first, releases
// it, takes 3 from the second and keeps that one current. A source with nothing left is released
// without a read.
int64_t TReadOnlyAggregationStream::Read(void* buffer, int64_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (count > 0) {
    if (!FCurrent) {
      if (FQueue.Count() == 0) break;
      FCurrent = FQueue.DeQueue();
    }
    const int64_t remaining = FCurrent->Size() - FCurrent->Position();
    if (remaining > 0) {
      const int64_t n = FCurrent->Read(p, std::min(count, remaining));
      const int64_t got = n > 0 ? n : 0;
      FPosition += got;
      done += got;
      p += got;
      count -= got;
      // A short read leaves the source current for the next call.
      if (got < remaining) break;
    }
    ReleaseCurrent();
  }
  return done;
}

int64_t TReadOnlyAggregationStream::Write(const void*, int64_t) { return 0; }

int64_t TReadOnlyAggregationStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (offset != 0 || origin != soCurrent) throw Exception(u"Seek not supported");
  return FPosition;
}

// ---- TBlockBufferedStream

TBlockBufferedStream::TBlockBufferedStream(int64_t blockSize)
    : FBlockSize(blockSize > kDefaultBlockSize ? blockSize : kDefaultBlockSize) {}

TBlockBufferedStream::~TBlockBufferedStream() {
  for (uint8_t* block : FBlocks) delete[] block;
}

void TBlockBufferedStream::GrowTo(int64_t n) {
  if (n <= FCapacity) return;
  // Rounds up to whole blocks. With 16384-byte blocks, going from a capacity of 16384 to n = 40000
  // the division gives 1, which reaches only 32768, so a second block is added and the capacity
  // becomes 49152.
  int64_t add = (n - FCapacity) / FBlockSize;
  if (FCapacity + add * FBlockSize < n) ++add;
  for (int64_t i = 0; i < add; ++i) {
    // Zero-filled, so a size raised past the written bytes never shows stale heap memory.
    // The block is the list's once added; freed here if adding it fails.
    std::unique_ptr<uint8_t[]> block(new uint8_t[static_cast<size_t>(FBlockSize)]());
    FBlocks.Add(block.get());
    block.release();
    // Counted per block, so the capacity matches the list even if a later allocation throws.
    FCapacity += FBlockSize;
  }
}

void TBlockBufferedStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  GrowTo(newSize);
  FSize = newSize;
  // Shrinking pulls the position back, keeping it at or below the size.
  if (Pos() > FSize) SetPos(FSize);
}

// Splits the range at block borders: with 16384-byte blocks, 10 bytes from position 16380 are 4
// from the end of block 0 and 6 from the start of block 1.
void TBlockBufferedStream::CopyOut(int64_t position, void* buffer, int64_t count) const {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t index = position / FBlockSize;
  int64_t offset = position % FBlockSize;
  while (count > 0) {
    const int64_t n = std::min(count, FBlockSize - offset);
    std::memcpy(out, FBlocks[static_cast<int>(index)] + offset, static_cast<size_t>(n));
    out += n;
    count -= n;
    ++index;
    offset = 0;
  }
}

int64_t TBlockBufferedStream::Read(void* buffer, int64_t count) {
  const int64_t pos = Pos();
  const int64_t n = std::min(count, FSize - pos);
  if (n <= 0) return 0;
  CopyOut(pos, buffer, n);
  SetPos(pos + n);
  return n;
}

int64_t TBlockBufferedStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t pos = Pos();
  // Only a write past the end changes the size: 20 bytes at position 90 of 100 give 110. The
  // blocks are reserved first, so a failed allocation leaves size and position as they were.
  if (pos + count > FSize) {
    GrowTo(pos + count);
    FSize = pos + count;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t left = count;
  while (left > 0) {
    const int64_t n = std::min(left, FBlockSize - FBlockOffset);
    std::memcpy(FBlocks[static_cast<int>(FBlockIndex)] + FBlockOffset, in, static_cast<size_t>(n));
    in += n;
    left -= n;
    FBlockOffset += n;
    if (FBlockOffset == FBlockSize) {
      // A block filled to its end leaves the position at the start of the next one, which the
      // next write allocates.
      ++FBlockIndex;
      FBlockOffset = 0;
    }
  }
  return count;
}

int64_t TBlockBufferedStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t target = std::clamp<int64_t>(SeekTarget(offset, origin, Pos(), FSize), 0, FSize);
  SetPos(target);
  return target;
}

// ---- TBlockStringStream

TBlockStringStream::TBlockStringStream(const RawByteString& data, int64_t blockSize)
    : TBlockBufferedStream(blockSize) {
  if (!data.empty()) WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  Seek(0, soBeginning);
}

void TBlockStringStream::WriteChar(Char c) {
  // Low byte first whatever the host's byte order: U+20AC is stored as AC 20.
  const uint8_t b[2] = {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
  Write(b, 2);
}

void TBlockStringStream::WriteBytes(std::string_view s) { Write(s.data(), static_cast<int64_t>(s.size())); }

void TBlockStringStream::WriteString(StringView s) {
  if (s.empty()) return;
  if constexpr (std::endian::native == std::endian::little) {
    Write(s.data(), static_cast<int64_t>(s.size() * 2));
  } else {
    for (Char c : s) WriteChar(c);
  }
}

// The end is computed in 64 bits, so start + count cannot overflow. In a text of 6 characters,
// start -1 with count 4 writes characters 1 to 2, and start 5 with count 10 writes 5 to 6.
void TBlockStringStream::WriteSubString(StringView s, int start, int count) {
  if (count <= 0) return;
  const int64_t last = static_cast<int64_t>(start) + count - 1;  // 1-based, inclusive
  const int64_t first = start < 1 ? 1 : start;
  const int64_t end = std::min<int64_t>(last, static_cast<int64_t>(s.size()));
  if (end < first) return;
  WriteString(s.substr(static_cast<size_t>(first - 1), static_cast<size_t>(end - first + 1)));
}

// Narrows through a small buffer so that Write runs once per 32 characters: 70 characters make
// writes of 32, 32 and 6.
void TBlockStringStream::WriteAsciiString(StringView s) {
  char chunk[32];
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = std::min<size_t>(32, s.size() - i);
    for (size_t k = 0; k < n; ++k) chunk[k] = static_cast<char>(s[i + k] & 0xFF);
    Write(chunk, static_cast<int64_t>(n));
    i += n;
  }
}

void TBlockStringStream::WriteAsciiInteger(int32_t n) {
  // The longest int32_t, -2147483648, takes 11 characters, so to_chars cannot run out of room.
  char digits[16];
  const auto r = std::to_chars(digits, digits + sizeof digits, n);
  Write(digits, r.ptr - digits);
}

void TBlockStringStream::WriteInt64(int64_t n) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, n);
  for (const char* p = digits; p < r.ptr; ++p) WriteChar(static_cast<Char>(*p));
}

void TBlockStringStream::WriteStrings(StringView a, StringView b, StringView c) {
  WriteString(a);
  WriteString(b);
  WriteString(c);
}

void TBlockStringStream::WriteLineBreak() {
  // The break goes out as single bytes, also when the text around it was written as UTF-16.
  if (LineBreakMode == 0 || LineBreakMode == 0x0D0A) {
    Write("\r\n", 2);
  } else {
    VT_ASSERT(LineBreakMode == 10);
    Write("\n", 1);
  }
}

void TBlockStringStream::WriteBytesLine(std::string_view s) {
  WriteBytes(s);
  WriteLineBreak();
}

void TBlockStringStream::WriteAsciiLine(StringView s) {
  WriteAsciiString(s);
  WriteLineBreak();
}

RawByteString TBlockStringStream::ToRawByteString() const {
  const int64_t size = ContentSize();
  if (size <= 0) return {};
  RawByteString s(static_cast<size_t>(size), '\0');
  CopyOut(0, s.data(), size);
  return s;
}

String TBlockStringStream::ToString() const {
  // For 7 bytes this is 3 units, and 6 bytes are copied.
  const int64_t units = ContentSize() / 2;
  if (units <= 0) return {};
  String s(static_cast<size_t>(units), u'\0');
  CopyOut(0, s.data(), units * 2);
  if constexpr (std::endian::native != std::endian::little)
    for (Char& c : s) c = static_cast<Char>((c >> 8) | (c << 8));
  return s;
}

}  // namespace vt
