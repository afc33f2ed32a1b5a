// SynLZ: encoder and decoder of the SynLZ block. The two sides mirror each other's hash table:
// the encoder enters every position it visits while matching is possible (never the inside of
// a match), and only emits a match whose source lies at least 3 bytes back; the decoder enters
// literal positions 3 bytes late (their hash needs 3 known bytes) and catches up at each match,
// so at every match its slot holds what the encoder's held.
#include "Libraries/SynLZ.h"

#include <algorithm>
#include <cstring>

namespace vt {

namespace {

constexpr int kSlots = 4096;
constexpr int64_t kMaxMatchTail = 271;  // t of the longest match: 271 + 2 = 273 bytes
constexpr int64_t kDensestRatio = 91;   // a long match: 3 input bytes give 273 output bytes

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Store16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline unsigned SlotOf(uint32_t v) { return ((v >> 12) ^ v) & 0xFFFu; }
// The slot of a decoded position from its three bytes (the fourth may not exist yet).
inline unsigned SlotOf3(const uint8_t* p) {
  return SlotOf(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16);
}

int HeaderLength(const uint8_t* source, int64_t compressedLength, int64_t& n) {
  if (compressedLength < 2) return -1;
  const unsigned w = source[0] | unsigned(source[1]) << 8;
  if ((w & 0x8000u) == 0) {
    n = w;
    return 2;
  }
  if (compressedLength < 4) return -1;
  const unsigned high = source[2] | unsigned(source[3]) << 8;
  n = static_cast<int64_t>(w & 0x7FFFu) | static_cast<int64_t>(high) << 15;
  return 4;
}

// Decodes up to `limit` bytes (limit <= n). With `exact`, anything but exactly n sound bytes is
// malformed; without, decoding stops at the limit.
int64_t Decode(const uint8_t* source, int64_t compressedLength, uint8_t* destination, int64_t limit,
               bool exact) {
  int64_t n = 0;
  const int header = HeaderLength(source, compressedLength, n);
  if (header < 0) return -1;
  if (n == 0) return 0;
  if (n > (compressedLength - header) * kDensestRatio) return -1;
  if (!exact && limit > n) limit = n;
  if (exact) limit = n;

  int32_t positions[kSlots];
  std::memset(positions, 0xFF, sizeof positions);
  const uint8_t* in = source + header;
  const uint8_t* const end = source + compressedLength;
  int64_t y = 0;
  int64_t lastEntered = -1;
  for (;;) {
    if (in == end) break;
    if (end - in < 4) return -1;
    uint32_t control = Load32(in);
    in += 4;
    if (in == end) break;
    // Fast path: the 32 items of this word can neither use up the input (3 bytes at most each)
    // nor pass the limit (273 bytes at most each, plus the slack of the wide copies), so they
    // are decoded without bounds checks.
    if (end - in > 32 * 3 && limit - y > 32 * 273 + 32) {
      int bitsLeft = 32;
      while (bitsLeft > 0) {
        if ((control & 1u) == 0) {
          // A run of literals, copied 32 bytes wide, then their positions entered 3 bytes late.
          // Their hashes are read from the input (the same bytes): reading them back from the
          // output just written would stall on the wide stores.
          const int run = control == 0 ? bitsLeft : std::min(bitsLeft, __builtin_ctz(control));
          std::memcpy(destination + y, in, 32);
          const int64_t runStart = y;
          const uint8_t* literals = in;
          in += run;
          y += run;
          control = run == 32 ? 0 : control >> run;
          bitsLeft -= run;
          int64_t q = lastEntered + 1;
          for (; q < runStart && q <= y - 3; ++q)
            positions[SlotOf3(destination + q)] = static_cast<int32_t>(q);
          for (; q <= y - 3; ++q)
            positions[SlotOf(Load32(literals + (q - runStart)) & 0xFFFFFFu)] = static_cast<int32_t>(q);
          if (lastEntered < y - 3) lastEntered = y - 3;
          continue;
        }
        const unsigned w = in[0] | unsigned(in[1]) << 8;
        in += 2;
        int64_t length;
        if ((w & 15u) == 0) {
          length = int64_t(*in++) + 18;
        } else {
          length = int64_t(w & 15u) + 2;
        }
        const int32_t from = positions[w >> 4];
        if (from < 0) return -1;  // a slot no position was entered under
        uint8_t* d = destination + y;
        const uint8_t* src = destination + from;
        const int64_t distance = y - from;
        // The positions still to enter end at the match start, whose bytes are those of its
        // source (older output, read before the copy for the same reason as above).
        const uint32_t head = Load32(src);
        for (int64_t q = lastEntered + 1; q <= y; ++q) {
          uint32_t v;
          if (q == y) v = head;
          else if (q == y - 1) v = d[-1] | head << 8;
          else if (q == y - 2) v = d[-2] | unsigned(d[-1]) << 8 | head << 16;
          else v = Load32(destination + q);
          positions[SlotOf(v & 0xFFFFFFu)] = static_cast<int32_t>(q);
        }
        if (distance >= 16) {
          for (int64_t k = 0; k < length; k += 16) std::memcpy(d + k, src + k, 16);
        } else if (distance >= 8) {
          for (int64_t k = 0; k < length; k += 8) std::memcpy(d + k, src + k, 8);
        } else {
          for (int64_t k = 0; k < length; ++k) d[k] = src[k];
        }
        lastEntered = y + length - 1;
        y += length;
        control >>= 1;
        --bitsLeft;
      }
      continue;
    }
    for (int bit = 0; bit < 32; ++bit, control >>= 1) {
      if (y >= limit) return exact ? -1 : y;
      if ((control & 1u) == 0) {
        destination[y] = *in++;
        if (in == end) return exact && y + 1 != n ? -1 : y + 1;
        if (lastEntered < y - 2) {
          ++lastEntered;
          positions[SlotOf3(destination + lastEntered)] = static_cast<int32_t>(lastEntered);
        }
        ++y;
        continue;
      }
      if (end - in < 2) return -1;
      const unsigned w = in[0] | unsigned(in[1]) << 8;
      in += 2;
      int64_t length;
      if ((w & 15u) == 0) {
        if (in == end) return -1;
        length = int64_t(*in++) + 18;
      } else {
        length = int64_t(w & 15u) + 2;
      }
      const int32_t from = positions[w >> 4];
      if (from < 0) return -1;  // a slot no position was entered under
      uint8_t* d = destination + y;
      const uint8_t* s = destination + from;
      if (y + length > limit) {
        if (exact) return -1;
        length = limit - y;
        for (int64_t k = 0; k < length; ++k) d[k] = s[k];
        return limit;
      }
      const int64_t distance = y - from;
      if (distance >= 8 && y + length + 8 <= limit) {
        for (int64_t k = 0; k < length; k += 8) std::memcpy(d + k, s + k, 8);
      } else {
        for (int64_t k = 0; k < length; ++k) d[k] = s[k];  // overlapping: repeats the pattern
      }
      if (in == end) {
        y += length;
        return exact && y != n ? -1 : y;
      }
      for (int64_t q = lastEntered + 1; q <= y; ++q)
        positions[SlotOf3(destination + q)] = static_cast<int32_t>(q);
      lastEntered = y + length - 1;
      y += length;
    }
  }
  return exact && y != n ? -1 : y;
}

}  // namespace

int64_t SynLZCompress(const uint8_t* source, int64_t n, uint8_t* destination) {
  uint8_t* out = destination;
  if (n < 32768) {
    Store16(out, static_cast<unsigned>(n));
    out += 2;
  } else {
    Store16(out, static_cast<unsigned>((n & 0x7FFF) | 0x8000));
    Store16(out + 2, static_cast<unsigned>(n >> 15));
    out += 4;
  }
  if (n == 0) return 2;

  uint8_t* controlAt = out;
  out += 4;
  uint32_t control = 0;
  uint32_t bit = 1;
  auto nextBit = [&]() {
    bit <<= 1;
    if (bit == 0) {
      Store32(controlAt, control);
      controlAt = out;
      out += 4;
      control = 0;
      bit = 1;
    }
  };

  int32_t positions[kSlots];
  uint32_t cache[kSlots];
  std::memset(positions, 0xFF, sizeof positions);
  std::memset(cache, 0, sizeof cache);

  int64_t p = 0;
  const int64_t lastMatchStart = n - 11;
  while (p <= lastMatchStart) {
    const uint32_t v = Load32(source + p);
    const unsigned h = SlotOf(v);
    const int32_t e = positions[h];
    const uint32_t c = cache[h];
    positions[h] = static_cast<int32_t>(p);
    cache[h] = v;
    if (e >= 0 && ((v ^ c) & 0xFFFFFFu) == 0 && p - e > 2) {
      control |= bit;
      int64_t tmax = n - (p + 2) - 1;
      if (tmax > kMaxMatchTail) tmax = kMaxMatchTail;
      // Bytes 0..2 are equal (cached word); compare from the fourth byte on.
      int64_t t = 1;
      const uint8_t* a = source + p + 2;
      const uint8_t* b = source + e + 2;
      while (t + 8 <= tmax) {
        const uint64_t diff = Load64(a + t) ^ Load64(b + t);
        if (diff != 0) {
          t += __builtin_ctzll(diff) >> 3;
          goto matched;
        }
        t += 8;
      }
      while (t < tmax && a[t] == b[t]) ++t;
    matched:
      if (t <= 15) {
        Store16(out, (h << 4) | static_cast<unsigned>(t));
        out += 2;
      } else {
        Store16(out, h << 4);
        out[2] = static_cast<uint8_t>(t - 16);
        out += 3;
      }
      p += t + 2;
    } else {
      *out++ = source[p++];
    }
    nextBit();
  }
  while (p < n) {
    *out++ = source[p++];
    nextBit();
  }
  Store32(controlAt, control);
  return out - destination;
}

int64_t SynLZDecompressedLength(const uint8_t* source, int64_t compressedLength) {
  int64_t n = 0;
  const int header = HeaderLength(source, compressedLength, n);
  if (header < 0) return -1;
  if (n > (compressedLength - header) * kDensestRatio) return -1;
  return n;
}

int64_t SynLZDecompress(const uint8_t* source, int64_t compressedLength, uint8_t* destination) {
  return Decode(source, compressedLength, destination, 0, true);
}

int64_t SynLZDecompressPartial(const uint8_t* source, int64_t compressedLength, uint8_t* destination,
                               int64_t limit) {
  if (limit <= 0) return 0;
  return Decode(source, compressedLength, destination, limit, false);
}

}  // namespace vt
