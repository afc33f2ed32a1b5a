// The classic system-colour scheme, fixed so that pixel tests and screenshots come out the same on
// every desktop.
#include "platform/rtl/GraphicsTypes.h"

namespace vt {

namespace {

// The enum skips 25, so that slot is a black filler; without it COLOR_HOTLIGHT (26) and later
// indices would read the wrong colour.
constexpr uint32_t kClassicSysColors[COLOR_ENDCOLORS + 1] = {
    RGB(212, 208, 200), RGB(58, 110, 165), RGB(10, 36, 106),   RGB(128, 128, 128),  // 0..3
    RGB(212, 208, 200), RGB(255, 255, 255), RGB(0, 0, 0),      RGB(0, 0, 0),        // 4..7
    RGB(0, 0, 0),       RGB(255, 255, 255), RGB(212, 208, 200), RGB(212, 208, 200), // 8..11
    RGB(128, 128, 128), RGB(10, 36, 106),   RGB(255, 255, 255), RGB(212, 208, 200), // 12..15
    RGB(128, 128, 128), RGB(128, 128, 128), RGB(0, 0, 0),      RGB(212, 208, 200),  // 16..19
    RGB(255, 255, 255), RGB(64, 64, 64),    RGB(212, 208, 200), RGB(0, 0, 0),       // 20..23
    RGB(255, 255, 225), RGB(0, 0, 0),       RGB(0, 0, 128),    RGB(166, 202, 240),  // 24..27
    RGB(192, 192, 192), RGB(49, 106, 197),  RGB(236, 233, 216),                     // 28..30
};

}  // namespace

bool IntersectRect(TRect& dest, const TRect& a, const TRect& b) {
  // The right side is built in full before the assignment, so dest may be the same object as a or
  // b.
  dest = {std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right), std::min(a.Bottom, b.Bottom)};
  if (dest.IsEmpty()) {
    // Rectangles that only touch, such as 0..10 and 10..20 across, would otherwise leave Left =
    // Right = 10.
    dest = {};
    return false;
  }
  return true;
}

// An empty rectangle is ignored, so a zero one cannot stretch the result to the origin.
TRect UnionRect(const TRect& a, const TRect& b) {
  if (a.IsEmpty()) return b;
  if (b.IsEmpty()) return a;
  return {std::min(a.Left, b.Left), std::min(a.Top, b.Top), std::max(a.Right, b.Right), std::max(a.Bottom, b.Bottom)};
}

uint32_t GetSysColor(int index) {
  if (index < 0 || index > COLOR_ENDCOLORS) return 0;
  return kClassicSysColors[index];
}

TColor ColorToRGB(TColor color) {
  // clWindow is 0xFF000005, which is negative, so its low byte 5 selects white; clNone and
  // clDefault are positive and pass through.
  return color < 0 ? static_cast<TColor>(GetSysColor(color & 0xFF)) : color;
}

}  // namespace vt
