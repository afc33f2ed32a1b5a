// lzrw1kh: one block of at most 32768 bytes in the LZRW1-KH format, the codec inside the framed
// stream of UCompressor ("RW1" strings, compressed filer blocks, fast SFS entries).
//
// Block: a method byte ($40 compressed, $80 stored), then for a compressed block groups of 16
// items each preceded by a big-endian 16-bit control word (bit 15 = first item; 0 literal,
// 1 copy or run). Copy = 2 bytes (offset shl 4) or (length - 3), high byte first, offset
// 1..4095, length 3..18; run = $00, (count - 16) shr 8, (count - 16) and $FF, the byte,
// count 16..4111. The layout is a stored format: other readers decode what this writes.
//
// Compression uses one process-wide hash table under one process-wide lock (so it is
// serialised across threads); decompression keeps no shared state and runs in parallel.
#pragma once

#include <cstdint>

namespace vt {

constexpr int kLZRW1KHMaxBlock = 32768;

// Compresses `length` (0..32768) bytes of `source` into `destination`, which must hold
// length + 6 bytes. Returns the block length: at most length + 1 (the stored form when
// compression does not pay).
int LZRW1KHCompress(const uint8_t* source, uint8_t* destination, int length);

// Decodes a block of `compressedLength` bytes into `destination` (room for `capacity` bytes).
// Returns the decoded length, or -1 when the block is malformed: it would need more than
// `capacity` bytes, it ends inside an item, or a copy reaches before the start of the output.
// Never reads past the block nor writes past `capacity`.
int LZRW1KHDecompress(const uint8_t* source, int compressedLength, uint8_t* destination, int capacity);

// Module shut-down: frees the shared hash table (the next compression allocates it again).
void LZRW1KHFinalize();

}  // namespace vt
