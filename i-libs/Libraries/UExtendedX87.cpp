#include "Libraries/UExtendedX87.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace vt {

namespace {

constexpr uint64_t kDoubleQuietNaN = 0x7FF8000000000000ull;
constexpr uint64_t kDoubleInfinity = 0x7FF0000000000000ull;

// m >> shift rounded to nearest, ties to even (shift 1..64).
uint64_t ShiftRoundEven(uint64_t m, int shift) {
  if (shift >= 65) return 0;  // below half of the last unit
  const uint64_t q = shift == 64 ? 0 : m >> shift;
  const uint64_t rem = shift == 64 ? m : m & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  if (rem > half || (rem == half && (q & 1))) return q + 1;
  return q;
}

}  // namespace

double Extended80ToDouble(const void* tenBytes) {
  const auto* b = static_cast<const uint8_t*>(tenBytes);
  uint64_t mantissa = 0;
  for (int i = 7; i >= 0; --i) mantissa = (mantissa << 8) | b[i];
  const unsigned signExp = static_cast<unsigned>(b[8]) | (static_cast<unsigned>(b[9]) << 8);
  const uint64_t sign = static_cast<uint64_t>(signExp >> 15) << 63;
  const int exponent = static_cast<int>(signExp & 0x7FFF);
  const bool integerBit = (mantissa >> 63) != 0;
  const uint64_t fraction = mantissa & 0x7FFFFFFFFFFFFFFFull;

  uint64_t bits;
  if (exponent == 0x7FFF) {
    if (!integerBit)
      bits = sign | kDoubleQuietNaN;  // pseudo-infinity or pseudo-NaN: invalid
    else if (fraction == 0)
      bits = sign | kDoubleInfinity;
    else
      bits = sign | kDoubleQuietNaN | (fraction >> 11);
  } else if (exponent == 0) {
    bits = sign;  // zero or an extended denormal: far below the smallest double denormal
  } else if (!integerBit) {
    bits = sign | kDoubleQuietNaN;  // unnormal: invalid
  } else {
    const int e = exponent - 16383;  // value = mantissa * 2^(e - 63), mantissa in [2^63, 2^64)
    if (e > 1023) {
      bits = sign | kDoubleInfinity;
    } else if (e >= -1022) {
      // q in [2^52, 2^53]; adding it to (e + 1022) << 52 carries a rounded-up 2^53 into the
      // exponent, and a carry out of the largest exponent lands exactly on infinity.
      const uint64_t q = ShiftRoundEven(mantissa, 11);
      bits = sign | ((static_cast<uint64_t>(e + 1022) << 52) + q);
    } else {
      // Denormal: the fraction field counts units of 2^-1074; a round-up to 2^52 is the
      // smallest normal, which the same bit pattern already is.
      bits = sign | ShiftRoundEven(mantissa, 11 + (-1022 - e));
    }
  }
  return std::bit_cast<double>(bits);
}

}  // namespace vt
