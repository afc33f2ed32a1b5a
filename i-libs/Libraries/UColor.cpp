/*
 * Converts between platform colours, which keep red in the lowest byte, and bitmap pixels, which
 * store blue first, and mixes either kind with integer arithmetic. The functions share no state
 * and return new values. Fractional weights are first rounded to fixed-point integers, and the
 * channels are then computed with shifts that drop the remainder.
 */
#include "Libraries/UColor.h"

#include <algorithm>

#include "Libraries/UFloatPoint.h"

namespace vt {

TColorBytes ColorToColorBytes(TColor c) {
  uint32_t v = static_cast<uint32_t>(c);
  if (v > 0x00FFFFFFu) {
    // This test must precede the masking below, which would otherwise look clNone up as a system
    // colour by its low byte.
    if (c == clNone) return TColorBytes{0, 0, 0, 0};
    v = GetSysColor(static_cast<int>(v & 0xFF));
  }
  return TColorBytes{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 255};
}

uint32_t SwapRedBlue(uint32_t v) { return ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16); }

TColorBytes SwapRedBlueKeepAlpha(TColorBytes c) {
  std::swap(c.b, c.r);
  return c;
}

TRGBTriple ColorToRGBTriple(TColor c) {
  const uint32_t v = static_cast<uint32_t>(ColorToRGB(c));
  return TRGBTriple{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

TColor RGBTripleToColor(TRGBTriple t) { return t.rgbtRed + t.rgbtGreen * 256 + t.rgbtBlue * 65536; }

TRGBTriple ColorBytesToTriple(TColorBytes c) { return TRGBTriple{c.b, c.g, c.r}; }

TColorBytes GrayColorBytes(uint8_t v) { return TColorBytes{v, v, v, 255}; }

TColorBytes MakeColorBytes(uint8_t r, uint8_t g, uint8_t b, float alpha) {
  return TColorBytes{b, g, r, static_cast<uint8_t>(RoundHalfEven(static_cast<double>(alpha) * 255.0))};
}

TColorBytes BlendColorBytes(TColorBytes c1, TColorBytes c2, float t) {
  const uint32_t k = static_cast<uint32_t>(RoundHalfEven(static_cast<double>(t) * 1024.0));
  const auto mix = [k](uint8_t x, uint8_t y) -> uint8_t {
    // At k = 1024 this gives exactly y; halfway from 0 to 255 it gives 127, as the shift
    // truncates.
    return static_cast<uint8_t>((x * (1024u - k) + y * k) >> 10);
  };
  return TColorBytes{mix(c1.b, c2.b), mix(c1.g, c2.g), mix(c1.r, c2.r), mix(c1.a, c2.a)};
}

TColorBytes AddColorBytes(TColorBytes dst, TColorBytes src) {
  const uint32_t f = src.a;
  if (f == 0) return dst;
  // Full alpha needs its own branch: the weighted form below would turn 255 into (255 * 255) >> 8
  // = 254.
  if (f == 255) {
    if (dst.a == 0) return src;
    const auto add = [](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::min(x + y, 255)); };
    return TColorBytes{add(dst.b, src.b), add(dst.g, src.g), add(dst.r, src.r), 255};
  }
  const auto add = [f](uint8_t x, uint8_t y) {
    return static_cast<uint8_t>(std::min<uint32_t>(x + ((y * f) >> 8), 255));
  };
  return TColorBytes{add(dst.b, src.b), add(dst.g, src.g), add(dst.r, src.r),
                     static_cast<uint8_t>(std::min<uint32_t>(dst.a + f, 255))};
}

// Alpha is XORed too, so two opaque colours give alpha 0.
TColorBytes XorColorBytes(TColorBytes c1, TColorBytes c2) { return TColorBytes::FromValue(c1.Value() ^ c2.Value()); }

TColor BlendColors(TColor c1, TColor c2, float t) {
  const uint32_t a = static_cast<uint32_t>(ColorToRGB(c1));
  const uint32_t b = static_cast<uint32_t>(ColorToRGB(c2));
  const int32_t f = RoundHalfEven(static_cast<double>(t) * 1048576.0);
  uint32_t result = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const int32_t x = static_cast<int32_t>((a >> shift) & 0xFF);
    const int32_t y = static_cast<int32_t>((b >> shift) & 0xFF);
    // 32-bit wrap-around arithmetic, logical shift, as the fixed-point original does.
    const uint32_t v = static_cast<uint32_t>(x) * 1048576u + static_cast<uint32_t>(y - x) * static_cast<uint32_t>(f);
    // A falling channel works because the wrap cancels in the sum: 200 to 100 at t = 0.5 gives
    // 150. The mask wraps results outside 0 to 255 instead of clamping them.
    result |= ((v >> 20) & 0xFF) << shift;
  }
  return static_cast<TColor>(result);
}

}  // namespace vt
