// Every value the original keeps in a single-precision variable (the scale factors, the span
// bounds and their fractions, the four sums) is stored to float here; the expressions between
// are evaluated in double precision, as the original's compiler does.
#include "Libraries/UBitmapResample.h"

#include <cmath>
#include <memory>

#include "Libraries/UBitmapScanline.h"

namespace vt {

namespace {

// One axis of the source area under a destination pixel. Pixel I0 counts for 1 - F0, pixel I1 for
// F1 and those between count whole.
struct TSpan {
  float Lo, Hi;     // the covered source span
  int32_t I0, I1;   // the bounds' integer parts
  float F0, F1;     // and fractions
};

// Scales both edges of destination pixel d into the source. The end uses 0.9999 instead of 1 so
// that it stays short of the next pixel: at scale 2, d = 0 covers 0 to 1.9998, pixels 0 and 1, and
// not pixel 2. At scale 2.5, d = 1 covers 2.5 to 4.99975, so I0 = 2, F0 = 0.5 and I1 = 4.
TSpan CoveredSpan(int32_t d, float scale, int32_t sourceSize) {
  constexpr float kAlmostOne = 0.9999f;
  TSpan s;
  s.Lo = static_cast<float>(static_cast<double>(d) * scale);
  s.Hi = static_cast<float>((d + static_cast<double>(kAlmostOne)) * scale);
  s.I0 = static_cast<int32_t>(std::trunc(s.Lo));
  s.I1 = static_cast<int32_t>(std::trunc(s.Hi));
  s.F0 = static_cast<float>(static_cast<double>(s.Lo) - s.I0);
  s.F1 = static_cast<float>(static_cast<double>(s.Hi) - s.I1);
  // Guard: single precision can round the last bound of a very large bitmap up to its size.
  if (s.I1 >= sourceSize) {
    s.I1 = sourceSize - 1;
    s.F1 = 1;
  }
  // The pixel reads do no bounds check, so the first index has to follow the last one back into
  // the source.
  if (s.I0 > s.I1) s.I0 = s.I1;
  return s;
}

}  // namespace

void ResampleBitmap(TBitmap* source, TBitmap* destination) {
  if (source->PixelFormat() != pf24bit && source->PixelFormat() != pf32bit)
    AssertFailed(u"Assertion failure", "UBitmapResample", 260);
  if (destination->PixelFormat() != pf24bit && destination->PixelFormat() != pf32bit)
    AssertFailed(u"Assertion failure", "UBitmapResample", 263);
  const int32_t sw = source->Width(), sh = source->Height();
  const int32_t dw = destination->Width(), dh = destination->Height();
  // Must come before the scale factors, which divide by the destination's size.
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  std::unique_ptr<TBMPPixelWrapper> src(CreatePixelWrapper(source));
  std::unique_ptr<TBMPPixelWrapper> dst(CreatePixelWrapper(destination));
  const float sx = static_cast<float>(static_cast<double>(sw) / dw);
  const float sy = static_cast<float>(static_cast<double>(sh) / dh);
  // The inverse of the source area under one destination pixel; it turns a weighted sum into an
  // average. Halving both sides gives 1 / (2 * 2) = 0.25.
  const float e = static_cast<float>(1.0 / (static_cast<double>(sx) * sy));
  for (int32_t dy = 0; dy < dh; ++dy) {
    const TSpan ys = CoveredSpan(dy, sy, sh);
    for (int32_t dx = 0; dx < dw; ++dx) {
      const TSpan xs = CoveredSpan(dx, sx, sw);
      // The destination pixel falls inside a single source pixel, so it is copied unchanged. This
      // is the usual case when enlarging: at scale 0.5, destination pixels 0 and 1 both copy
      // source pixel 0.
      if (ys.I0 == ys.I1 && xs.I0 == xs.I1) {
        dst->SetPixel(dx, dy, src->GetPixel(xs.I0, ys.I0));
        continue;
      }
      float a = 0, b = 0, g = 0, r = 0;
      const auto add = [&](int32_t x, int32_t y, double w) {
        const TColorBytes c = src->GetPixel(x, y);
        a = static_cast<float>(a + c.a * w);
        b = static_cast<float>(b + c.b * w);
        g = static_cast<float>(g + c.g * w);
        r = static_cast<float>(r + c.r * w);
      };
      const double spanY = static_cast<double>(ys.Hi) - ys.Lo;
      const double spanX = static_cast<double>(xs.Hi) - xs.Lo;
      // With a single source row its weight is the covered height, spanY. The general loop below
      // would give that row 1 - F0 and ignore where the span ends.
      if (ys.I0 == ys.I1) {
        add(xs.I0, ys.I0, (1.0 - xs.F0) * spanY);
        for (int32_t x = xs.I0 + 1; x < xs.I1; ++x) add(x, ys.I0, spanY);
        add(xs.I1, ys.I0, static_cast<double>(xs.F1) * spanY);
      } else if (xs.I0 == xs.I1) {
        // The same case turned round: one source column, weighted by the covered width.
        add(xs.I0, ys.I0, spanX * (1.0 - ys.F0));
        for (int32_t y = ys.I0 + 1; y < ys.I1; ++y) add(xs.I0, y, spanX);
        add(xs.I0, ys.I1, spanX * ys.F1);
      } else {
        for (int32_t y = ys.I0; y <= ys.I1; ++y) {
          // The first and last rows differ here, so each gets its own fraction. The columns follow
          // the same rule, and a pixel's weight is the product of the two.
          const double wy = y == ys.I0 ? 1.0 - ys.F0 : y == ys.I1 ? static_cast<double>(ys.F1) : 1.0;
          for (int32_t x = xs.I0; x <= xs.I1; ++x) {
            const double wx = x == xs.I0 ? 1.0 - xs.F0 : x == xs.I1 ? static_cast<double>(xs.F1) : 1.0;
            add(x, y, wy * wx);
          }
        }
      }
      // Rounding makes up for the small part lost to 0.9999: four pixels of 255 at scale 2 sum to
      // about 1019.8, times 0.25 is 254.95, stored as 255.
      const auto channel = [e](float sum) {
        return static_cast<uint8_t>(static_cast<int32_t>(std::nearbyint(static_cast<double>(sum) * e)) & 0xFF);
      };
      dst->SetPixel(dx, dy, TColorBytes{channel(b), channel(g), channel(r), channel(a)});
    }
  }
}

}  // namespace vt
