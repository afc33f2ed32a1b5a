// The arithmetic follows the original's precision step by step: the constants 1/255, 1/510, 1/6,
// 1/3 and 2/3 are single-precision values, intermediate expressions are evaluated in double
// precision and stored to single where the original stores to a single variable (L, S, k, H, m1,
// m2). The hue offsets of HSLToRGB are double-precision 1/3 and the channel is computed in double.
#include "Libraries/HSLUtils.h"

#include <algorithm>

#include "Libraries/UFloatPoint.h"

namespace vt {

namespace {

// The double 1.0 divided by 255 would give other low bits; the formulas below widen these singles
// to double first and round once on storing.
constexpr float kOneBy255 = 1.0f / 255.0f;
constexpr float kOneBy510 = 1.0f / 510.0f;
constexpr float kOneBy6 = 1.0f / 6.0f;
constexpr float kOneBy3 = 1.0f / 3.0f;
constexpr float kTwoBy3 = 2.0f / 3.0f;

// A channel rises from m1 to m2 over the first sixth of the hue circle, stays at m2 up to one
// half, falls back until two thirds and rests at m1. With m1 = 0, m2 = 1 and h = 1/12, v is 0.5,
// and 127.5 rounds to the even 128.
uint8_t HueToChannel(double m1, double m2, double h) {
  // The callers shift the hue by a third either way, so one wrap brings a hue of 0..1 back into
  // range.
  if (h < 0) h += 1;
  if (h > 1) h -= 1;
  double v;
  if (h < 1.0 / 6.0)
    v = m1 + (m2 - m1) * 6.0 * h;
  else if (h < 0.5)
    v = m2;
  else if (h < 2.0 / 3.0)
    v = m1 + (m2 - m1) * (4.0 - 6.0 * h);
  else
    v = m1;
  return static_cast<uint8_t>(RoundHalfEven(255.0 * v));
}

}  // namespace

THSLColor RGBToHSL(TColorBytes c) {
  const int r = c.r, g = c.g, b = c.b;
  const int mx = std::max(r, std::max(g, b));
  const int mn = std::min(r, std::min(g, b));
  THSLColor hsl;
  // Greys leave here with H and S at their default 0, which also keeps d below from being a zero
  // divisor.
  if (mx == mn) {
    hsl.L = static_cast<float>(mx * static_cast<double>(kOneBy255));
    return hsl;
  }
  const int sum = mx + mn;
  hsl.L = static_cast<float>(sum * static_cast<double>(kOneBy510));
  const int d = mx - mn;
  // Both divisors give 1 for the widest spread possible at that lightness, and they meet at 255.
  // For (200, 100, 50), sum is 250 and d is 150, so S is 0.6.
  hsl.S = static_cast<float>(sum > 254 ? static_cast<double>(d) / (510 - sum) : static_cast<double>(d) / sum);
  const float k = static_cast<float>(static_cast<double>(kOneBy6) / d);
  if (r == mx)
    hsl.H = static_cast<float>((g - b) * static_cast<double>(k));
  else if (g == mx)
    hsl.H = static_cast<float>(static_cast<double>(kOneBy3) + (b - r) * static_cast<double>(k));
  else
    hsl.H = static_cast<float>(static_cast<double>(kTwoBy3) + (r - g) * static_cast<double>(k));
  // Only the red branch can go below 0: (255, 0, 128) gives about -0.084, stored as 0.916.
  if (hsl.H < 0) hsl.H = static_cast<float>(static_cast<double>(hsl.H) + 1.0);
  return hsl;
}

THSLColor ColorToHSL(TColor colour) { return RGBToHSL(ColorToColorBytes(colour)); }

TColorBytes HSLToRGB(const THSLColor& hsl) {
  const double h = hsl.H, s = hsl.S, l = hsl.L;
  if (s <= 0) {
    if (l <= 0) return TColorBytes{0, 0, 0, 255};
    if (l >= 1) return TColorBytes{255, 255, 255, 255};
    const auto v = static_cast<uint8_t>(RoundHalfEven(l * 255.0));
    return TColorBytes{v, v, v, 255};
  }
  // m2 is the upper channel level and m1 the lower, with m1 + m2 = 2l. For h = 0, s = 1, l = 0.5
  // they are 1 and 0, which gives (255, 0, 0).
  float m2;
  if (s >= 1)
    m2 = l > 0.5 ? 1.0f : (l > 0 ? static_cast<float>(2 * l) : 0.0f);
  else if (l <= 0.5)
    m2 = l > 0 ? static_cast<float>(l * (s + 1)) : 0.0f;
  else
    m2 = l < 1 ? static_cast<float>(l + s - l * s) : 1.0f;
  const float m1 = l <= 0 ? m2 : static_cast<float>((l >= 1 ? 2.0 : 2 * l) - m2);
  TColorBytes c;
  c.r = HueToChannel(m1, m2, h + 1.0 / 3.0);
  c.g = HueToChannel(m1, m2, h);
  c.b = HueToChannel(m1, m2, h - 1.0 / 3.0);
  c.a = 0;
  return c;
}

TColorBytes HSLToColorBytes(const THSLColor& hsl, uint8_t a) {
  TColorBytes c = HSLToRGB(hsl);
  c.a = a;
  return c;
}

TColor HSLToColor(const THSLColor& hsl) { return static_cast<TColor>(SwapRedBlue(HSLToRGB(hsl).Value())); }

TColor HSLToColor(float h, float s, float l) { return HSLToColor(THSLColor{h, s, l}); }

// Clamping loses hue and saturation: once L reaches 0 or 1 the result is black or white, and
// shifting back by -delta yields a grey.
TColor ShiftColorLightness(TColor c, float delta) {
  THSLColor hsl = ColorToHSL(ColorToRGB(c));
  hsl.L = static_cast<float>(static_cast<double>(hsl.L) + delta);
  if (hsl.L > 1) hsl.L = 1;
  if (hsl.L < 0) hsl.L = 0;
  return HSLToColor(hsl);
}

}  // namespace vt
