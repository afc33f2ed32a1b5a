// UMath: small numeric helpers shared by the drawing and list code. Reentrant.
#pragma once

#include <cstdint>

namespace vt {

// min when value < min, else max when value > max, else value.
int32_t ClampInteger(int32_t value, int32_t min, int32_t max);
// The same for single floats, compared as doubles; a NaN value comes back unchanged.
float ClampSingle(float value, float min, float max);
// a when b > a, else b (so equal values give b).
float MinSingle(float a, float b);
// a when a > b, else b.
float MaxSingle(float a, float b);
void SwapIntegers(int32_t& a, int32_t& b);

}  // namespace vt
