/*
 * Paints rows of pixels through a wrapper by way of a span procedure picked from the mode field.
 * FillRect clips the rectangle, asks GetSpanProc for the procedure once and calls it for each row
 * left. The solid and vertical painters reduce a row to one colour and share PaintSpan, while the
 * column painter looks up a colour per pixel in a table that GetSpanProc builds beforehand. The
 * procedures read the object's fields when they run, so they must not outlive the renderer.
 */
#include "Libraries/UBitmapRenderer.h"

#include <algorithm>
#include <cmath>

namespace vt {

VT_IMPLEMENT_CLASS(TBMPWRRenderer, TObject)

float ShapeGradientT(float t, TGradientCurve curve) {
  // Maps t to g in -1..1 so that both curves mirror around the middle: 0, 0.5 and 1 stay where
  // they are. For t = 0.75, g is 0.5, which gives 0.625 with gcRound and about 0.854 with
  // gcSpiked.
  const float g = (t - 0.5f) * 2;
  switch (curve) {
    case gcRound:
      return g >= 0 ? g * g / 2 + 0.5f : 0.5f - g * g / 2;
    case gcSpiked:
      return g >= 0 ? std::sqrt(g) / 2 + 0.5f : 0.5f - std::sqrt(-g) / 2;
    default:
      return t;
  }
}

TBMPWRRenderer::TBMPWRRenderer(TBMPPixelWrapper* wrapper)
    : FWrapper(wrapper), FBounds{0, 0, wrapper->Width(), wrapper->Height()} {}

void TBMPWRRenderer::FillRect(const TRect& rect) {
  TRect r;
  if (!IntersectRect(r, rect, FBounds)) return;
  const TSpanProc span = GetSpanProc();
  // The rectangle's right edge is exclusive but a span includes its last pixel, hence the - 1.
  for (int32_t y = r.Top; y < r.Bottom; ++y) span(r.Left, y, r.Right - 1, nullptr);
}

TSpanProc TBMPWRRenderer::GetSpanProc() {
  using namespace std::placeholders;
  switch (FMode) {
    case 0:
      return std::bind(&TBMPWRRenderer::RenderSolidSpan, this, _1, _2, _3, _4);
    case 1:
      return std::bind(&TBMPWRRenderer::RenderVerticalGradientSpan, this, _1, _2, _3, _4);
    case 2:
      // The table is a snapshot: after a change to the colours, points, curve or bounds,
      // GetSpanProc must be called again before mode 2 paints them.
      BuildColumnColors();
      return std::bind(&TBMPWRRenderer::RenderColumnSpan, this, _1, _2, _3, _4);
    default:
      AssertFailed(u"Assertion failure", "UBitmapRenderer", 286);
  }
}

void TBMPWRRenderer::PaintSpan(int32_t x1, int32_t y, int32_t x2, TColorBytes colour, const uint8_t* coverage) {
  // The two paths differ in clipping: HorizLine cuts the span to the bitmap, but BlendSpan trusts
  // the address and count, so a span with coverage must already lie inside.
  if (coverage)
    FWrapper->BlendSpan(FWrapper->PixelAddress(x1, y), x2 - x1 + 1, colour, coverage);
  else
    FWrapper->HorizLine(x1, y, x2, colour, 255);
}

void TBMPWRRenderer::RenderSolidSpan(int32_t x1, int32_t y, int32_t x2, const uint8_t* coverage) {
  PaintSpan(x1, y, x2, FSolidColor, coverage);
}

void TBMPWRRenderer::RenderVerticalGradientSpan(int32_t x1, int32_t y, int32_t x2, const uint8_t* coverage) {
  const float span = FEndPoint.Y - FStartPoint.Y;
  float t = 0.5f;
  // Ends closer than 0.01 would make the division blow up; such a gradient paints its middle on
  // each row. Otherwise, with ends at 10 and 20, row 15 gives t = 0.5 and rows outside clamp to 0
  // or 1.
  if (std::fabs(span) > 0.01f) {
    t = std::clamp((static_cast<float>(y) - FStartPoint.Y) / span, 0.0f, 1.0f);
    t = ShapeGradientT(t, FCurve);
  }
  PaintSpan(x1, y, x2, BlendColorBytes(FColor1, FColor2, t), coverage);
}

void TBMPWRRenderer::RenderColumnSpan(int32_t x1, int32_t y, int32_t x2, const uint8_t* coverage) {
  // Columns without a table entry (a span not cut to the bounds) are left alone.
  const auto columns = static_cast<int32_t>(FColumnColors.size());
  for (int32_t x = std::max(x1, 0); x <= x2 && x < columns; ++x)
    FWrapper->BlendAt(FWrapper->PixelAddress(x, y), FColumnColors[static_cast<size_t>(x)], coverage ? coverage[x - x1] : 255);
}

void TBMPWRRenderer::BuildColumnColors() {
  const int32_t right = std::max(FBounds.Right, 0);
  FColumnColors.assign(static_cast<size_t>(right) + 1, TColorBytes{});
  const float xs = FStartPoint.X, xe = FEndPoint.X;
  // Clamped before the conversion to an integer: an end beyond the 32-bit range (a rectangle's
  // edge near it, as a single) lands on the nearer bound instead of wrapping to the far side.
  const auto column = [&](double v) {
    return v < FBounds.Left ? FBounds.Left : v > right ? right : static_cast<int32_t>(v);
  };
  // For ends at 10.3 and 20.2, lo is 10 and hi is 21 (20.7 rounded). Both are capped at right, the
  // table's last index, so the loops below stay inside it.
  const int32_t lo = column(std::trunc(std::min(xs, xe)));
  const int32_t hi = column(std::nearbyint(static_cast<double>(std::max(xs, xe)) + 0.5));
  const int32_t left = std::max(FBounds.Left, 0);
  // Columns beside the gradient take the colour of the end nearer to them, so a gradient running
  // right to left swaps the two.
  for (int32_t x = left; x < lo; ++x) FColumnColors[static_cast<size_t>(x)] = xe > xs ? FColor1 : FColor2;
  // Start and end on one column: the gradient's middle there.
  const float reciprocal = xe != xs ? 1.0f / (xe - xs) : 0.0f;
  for (int32_t x = std::max(lo, 0); x <= hi; ++x) {
    float t = 0.5f;
    if (xe != xs) t = ShapeGradientT(std::clamp((static_cast<float>(x) - xs) * reciprocal, 0.0f, 1.0f), FCurve);
    FColumnColors[static_cast<size_t>(x)] = BlendColorBytes(FColor1, FColor2, t);
  }
  for (int32_t x = std::max(hi + 1, 0); x <= right; ++x) FColumnColors[static_cast<size_t>(x)] = xs > xe ? FColor1 : FColor2;
}

}  // namespace vt
