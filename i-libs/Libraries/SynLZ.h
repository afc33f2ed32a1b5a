// SynLZ: the fast LZ77 codec behind "SLZ" compressed strings. A match stores no offset but the
// 12-bit hash slot under which the encoder found the earlier occurrence; the decoder keeps the
// same table of recent positions, entering exactly the positions the encoder entered.
//
// Block (little-endian): the length n as 16 bits when n < 32768, else (n and $7FFF) or $8000
// then n shr 15 as 16 bits; then 32-bit control words (bit 0 = first item), each before its 32
// items. Item: a literal byte (bit clear), or a match (bit set): 16 bits (h shl 4) or t with
// t = 1..15 for length t + 2, or h shl 4 and a byte u for length u + 18. A stored format: other
// readers decode what this writes. All functions are reentrant (their tables are on the stack).
#pragma once

#include <cstdint>

namespace vt {

// Largest length the header can carry (n shr 15 must fit 16 bits).
constexpr int64_t kSynLZMaxLength = (int64_t(1) << 31) - 1;

// Room the encoder needs for n input bytes.
constexpr int64_t SynLZCompressBound(int64_t n) { return n + n / 8 + 16; }

// Compresses n bytes (0..kSynLZMaxLength) into `destination` (SynLZCompressBound(n) bytes).
// Returns the block length.
int64_t SynLZCompress(const uint8_t* source, int64_t n, uint8_t* destination);

// The uncompressed length the block's header declares, or -1 when the header is missing or
// declares more than a block of this length could ever produce (a long match, 3 bytes, is the
// densest item: 273 bytes). Callers size their output with it.
int64_t SynLZDecompressedLength(const uint8_t* source, int64_t compressedLength);

// Decodes the block into `destination`, which holds SynLZDecompressedLength bytes. Returns that
// length, or -1 when the block is malformed (a header beyond what the data can produce, an item
// cut by the end of input, a match from a slot never entered, output beyond the declared length,
// fewer bytes than declared). Never reads past the block nor writes past the declared length.
int64_t SynLZDecompress(const uint8_t* source, int64_t compressedLength, uint8_t* destination);

// Decodes at most `limit` bytes: min(limit, n) for a sound block, fewer when the block ends
// before, -1 when an item on the way is malformed. `destination` holds min(limit, n) bytes.
int64_t SynLZDecompressPartial(const uint8_t* source, int64_t compressedLength, uint8_t* destination,
                               int64_t limit);

}  // namespace vt
