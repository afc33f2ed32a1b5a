// UColor: the four-byte colour of the pixel accessors, the canvas, the gradients and the span
// renderer, and the integer fixed-point colour arithmetic that makes every control's colours
// come out the same. `TColorBytes` is b, g, r, a in memory: one pixel of a 32-bit bitmap, and,
// read as a 32-bit value, b in the lowest byte and a in the highest.
#pragma once

#include <cstdint>

#include "platform/rtl/GraphicsTypes.h"

namespace vt {

struct TColorBytes {
  uint8_t b = 0, g = 0, r = 0, a = 0;

  uint32_t Value() const { return b | (g << 8) | (r << 16) | (static_cast<uint32_t>(a) << 24); }
  static TColorBytes FromValue(uint32_t v) {
    return TColorBytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 24)};
  }
  friend bool operator==(const TColorBytes& x, const TColorBytes& y) { return x.Value() == y.Value(); }
};
static_assert(sizeof(TColorBytes) == 4);

// A 32-bit scan line addressed as an unbounded array of colours.
using TColorBytesArray = TColorBytes[];
using PColorBytesArray = TColorBytes*;

// One pixel of a 24-bit bitmap: blue, green, red.
struct TRGBTriple {
  uint8_t rgbtBlue = 0, rgbtGreen = 0, rgbtRed = 0;
  friend bool operator==(const TRGBTriple& x, const TRGBTriple& y) {
    return x.rgbtBlue == y.rgbtBlue && x.rgbtGreen == y.rgbtGreen && x.rgbtRed == y.rgbtRed;
  }
};
static_assert(sizeof(TRGBTriple) == 3);

// Opaque colour bytes; clNone gives (0, 0, 0, 0), any other value above $00FFFFFF is resolved as
// a system colour by its lowest byte.
TColorBytes ColorToColorBytes(TColor c);
// Bytes 0 and 2 exchanged, top byte 0: colour bytes to a TColor and back (alpha lost).
uint32_t SwapRedBlue(uint32_t v);
TColorBytes SwapRedBlueKeepAlpha(TColorBytes c);
TRGBTriple ColorToRGBTriple(TColor c);
TColor RGBTripleToColor(TRGBTriple t);
TRGBTriple ColorBytesToTriple(TColorBytes c);
TColorBytes GrayColorBytes(uint8_t v);
// alpha runs from 0 to 1; the byte is the low 8 bits of Round(alpha × 255).
TColorBytes MakeColorBytes(uint8_t r, uint8_t g, uint8_t b, float alpha);
// Per channel (c1 × (1024 − k) + c2 × k) >> 10 with k = Round(t × 1024).
TColorBytes BlendColorBytes(TColorBytes c1, TColorBytes c2, float t);
// Additive composition of src onto dst, weighted by src's alpha, saturating at 255.
TColorBytes AddColorBytes(TColorBytes dst, TColorBytes src);
TColorBytes XorColorBytes(TColorBytes c1, TColorBytes c2);
// Interpolation of two platform colours in 12.20 fixed point; system colours are resolved first.
TColor BlendColors(TColor c1, TColor c2, float t);

}  // namespace vt
