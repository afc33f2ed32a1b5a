/*
 * Limits, picks and swaps numbers, keeping no state.
 */
#include "Libraries/UMath.h"

namespace vt {

int32_t ClampInteger(int32_t value, int32_t min, int32_t max) {
  // min is tested first, so crossed bounds give 10 for ClampInteger(5, 10, 0).
  if (value < min) return min;
  if (value > max) return max;
  return value;
}

float ClampSingle(float value, float min, float max) {
  const double v = value;
  if (v < static_cast<double>(min)) return min;
  if (v > static_cast<double>(max)) return max;
  return value;
}

// With NaN on either side the comparison fails, giving b.
float MinSingle(float a, float b) { return b > a ? a : b; }
float MaxSingle(float a, float b) { return a > b ? a : b; }

void SwapIntegers(int32_t& a, int32_t& b) {
  const int32_t t = a;
  a = b;
  b = t;
}

}  // namespace vt
