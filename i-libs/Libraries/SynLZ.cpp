// SynLZ: encoder and decoder of the SynLZ block. The two sides mirror each other's hash table:
// the encoder enters every position it visits while matching is possible (never the inside of
// a match), and only emits a match whose source lies at least 3 bytes back; the decoder enters
// literal positions 3 bytes late (their hash needs 3 known bytes) and catches up at each match,
// so at every match its slot holds what the encoder's held.
#include "Libraries/SynLZ.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
inline uint32_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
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

// Copies 16 bytes and returns the first four (at a match, the bytes of its start).
inline uint32_t Copy16(uint8_t* d, const uint8_t* s) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
#else
  uint8_t v[16];
  std::memcpy(v, s, 16);
  std::memcpy(d, v, 16);
  return Load32(v);
#endif
}

// Copies a match of `length` bytes from `s` = d - distance (distance >= 3) as if byte by byte,
// so that an overlapping copy repeats its pattern. May write up to 15 bytes past the match.
inline void CopyMatch(uint8_t* d, const uint8_t* s, int64_t length) {
  const int64_t distance = d - s;
  if (distance >= 16) {
    for (int64_t k = 0; k < length; k += 16) Copy16(d + k, s + k);
  } else if (distance >= 8) {
    for (int64_t k = 0; k < length; k += 8) std::memcpy(d + k, s + k, 8);
  } else {
    for (int64_t k = 0; k < length; ++k) d[k] = s[k];
  }
}

// Room the unchecked path needs for a control word: its 4 bytes and 32 items of at most 3
// bytes, the last a literal run read 32 bytes wide; 32 items of at most 273 output bytes, the
// last written up to 31 bytes past its end.
constexpr int64_t kWordInput = 4 + 32 * 3 + 32;
constexpr int64_t kWordOutput = 32 * 273 + 32;

// The decoder's state between items: `in` the next input byte, `y` the output length, and
// positions up to `lastEntered` entered (the rest, at most three, wait for their third byte).
struct TDecodeState {
  const uint8_t* in;
  int64_t y;
  int64_t lastEntered;
};

// Decodes whole control words without bounds checks while a word's worst case fits both the
// input and the room before `limit`; the checked loop does the rest. False for a match from a
// slot no position was entered under. The same items as the checked loop enter the same
// positions in the same order, only in straight lines: a match after a match (the common
// case) needs the start entered alone; after a run of literals the two positions before it
// are entered, from the run's last two bytes and the match's first two.
//
// A match's start is entered under the slot it was found under, without hashing its bytes:
// they are the three bytes of that slot's position (the source lies at least 3 bytes back),
// and a position is only ever entered under the slot of its own bytes. So the entry needs
// neither the copy nor its load, and the next lookup never waits for them.
bool DecodeWords(const uint8_t* end, uint8_t* base, int64_t limit, int32_t* positions, TDecodeState& s) {
  if (end - s.in < kWordInput || limit < kWordOutput) return true;
  const uint8_t* const inLast = end - kWordInput;
  const int64_t outLast = limit - kWordOutput;
  const uint8_t* ip = s.in;
  int64_t y = s.y;
  int64_t next = s.lastEntered + 1;  // the first position still to enter
  // Copies the match at ip to y, entering nothing. Its source is an entered position, so it
  // lies at least 3 bytes back: the start's three bytes (head) are known before the copy;
  // `slot` is the one the match was found under.
  uint32_t head = 0;
  unsigned slot = 0;
  int64_t length = 0;
  auto match = [&]() __attribute__((always_inline)) {
    const unsigned w = Load16(ip);
    slot = w >> 4;
    const int32_t from = positions[slot];
    if (from < 0) return false;
    if (((w + 1) & 14u) != 0 && y - from >= 16) [[likely]] {
      // Short form of 3..16 bytes from at least 16 bytes back: one wide copy.
      length = int64_t(w & 15u) + 2;
      ip += 2;
      head = Copy16(base + y, base + from);
    } else {
      if ((w & 15u) == 0) {
        length = int64_t(ip[2]) + 18;
        ip += 3;
      } else {
        length = int64_t(w & 15u) + 2;
        ip += 2;
      }
      head = Load32(base + from);
      CopyMatch(base + y, base + from, length);
    }
    return true;
  };
  while (ip <= inLast && y <= outLast) {
    // A marker bit above the 32 items: the word is done when only it is left.
    uint64_t control = Load32(ip) | (uint64_t(1) << 32);
    ip += 4;
    if (next < y) {
      // The previous word ended with literals whose positions still wait: the first items
      // read their bytes back from the output.
      const int run = __builtin_ctzll(control);
      if (run != 0) {
        Copy16(base + y, ip);
        Copy16(base + y + 16, ip + 16);
        for (; next + 2 < y + run; ++next) positions[SlotOf(Load32(base + next))] = static_cast<int32_t>(next);
        ip += run;
        y += run;
        control >>= run;
        if (control == 1) continue;
      }
      if (!match()) return false;
      const int64_t pending = y - next;
      if (pending != 0) {
        const uint32_t v = (pending == 1 ? uint32_t(base[y - 1]) << 8 : Load16(base + y - 2)) | head << 16;
        if (pending == 2) positions[SlotOf(v)] = static_cast<int32_t>(y - 2);
        positions[SlotOf(v >> 8)] = static_cast<int32_t>(y - 1);
      }
      positions[slot] = static_cast<int32_t>(y);
      y += length;
      next = y;
      control >>= 1;
      if (control == 1) continue;
    }
    // Here every position before y is entered.
    for (;;) {
      if ((control & 1) == 0) {
        // A run of literals, copied 32 bytes wide. The positions whose three bytes it holds are
        // entered from the input (the same bytes: reading back the wide stores would stall).
        const unsigned run = static_cast<unsigned>(__builtin_ctzll(control));
        Copy16(base + y, ip);
        Copy16(base + y + 16, ip + 16);
        for (unsigned j = 0; j + 2 < run; ++j) positions[SlotOf(Load32(ip + j))] = static_cast<int32_t>(y + j);
        ip += run;
        y += run;
        control >>= run;
        if (control == 1) {
          next = y - (run < 2 ? run : 2);
          break;
        }
        // The match after them. The two positions before its start wait: their bytes are the
        // two before the token and the match's first two. With u = v xor (v shr 12), the slot
        // of the position k bytes into v is (u shr 8k) and $FFF. After a run of one, the first
        // of them lies in the match before: it goes to the start's slot, which is written last.
        const uint32_t before = Load16(ip - 2);
        if (!match()) return false;
        const uint64_t v = before | uint64_t(head) << 16;
        const uint64_t u = v ^ (v >> 12);
        positions[run < 2 ? slot : static_cast<unsigned>(u) & 0xFFFu] = static_cast<int32_t>(y - 2);
        positions[(u >> 8) & 0xFFFu] = static_cast<int32_t>(y - 1);
        positions[slot] = static_cast<int32_t>(y);
      } else {
        if (!match()) return false;
        positions[slot] = static_cast<int32_t>(y);
      }
      y += length;
      control >>= 1;
      if (control == 1) {
        next = y;
        break;
      }
    }
  }
  s.in = ip;
  s.y = y;
  s.lastEntered = next - 1;
  return true;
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
  const uint8_t* const end = source + compressedLength;
  TDecodeState state{source + header, 0, -1};
  if (!DecodeWords(end, destination, limit, positions, state)) return -1;
  const uint8_t* in = state.in;
  int64_t y = state.y;
  int64_t lastEntered = state.lastEntered;

  // Checked path: the rest of the block, item by item.
  for (;;) {
    if (in == end) break;
    if (end - in < 4) return -1;
    uint32_t control = Load32(in);
    in += 4;
    if (in == end) break;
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
