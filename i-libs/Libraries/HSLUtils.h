// HSLUtils: conversion between red-green-blue and hue-saturation-lightness, and the lightness
// shift the scroll bars, the tree view and the bitmap HSL adjustment use. All values are single
// precision and nominally 0 to 1; hue 0 is red, 1/3 green, 2/3 blue.
#pragma once

#include "Libraries/UColor.h"

namespace vt {

struct THSLColor {
  float H = 0;
  float S = 0;
  float L = 0;
};

// Alpha ignored.
THSLColor RGBToHSL(TColorBytes c);
THSLColor ColorToHSL(TColor colour);
// Greys come out opaque; chromatic colours with alpha 0 (callers replace or drop the alpha).
TColorBytes HSLToRGB(const THSLColor& hsl);
TColorBytes HSLToColorBytes(const THSLColor& hsl, uint8_t a);
TColor HSLToColor(const THSLColor& hsl);
TColor HSLToColor(float h, float s, float l);
// The colour with its lightness moved by delta and kept within 0..1.
TColor ShiftColorLightness(TColor c, float delta);

}  // namespace vt
