/*
 * Fills a polygon by reducing it to one horizontal span per pixel row. ScanEdge widens each row's
 * leftmost and rightmost x with every edge, and FillGradientPolygon then walks the rows downward,
 * painting each span in its blended colour. A gap between two parts of the outline in the same row
 * is therefore painted over.
 */
#include "Libraries/UPolygon.h"

#include <algorithm>

#include "Libraries/UGraphicUtils.h"

namespace vt {

namespace {

// Scans the edge a–b (y relative to the bounds' top) into the rows' leftmost and rightmost x.
void ScanEdge(TPoint a, TPoint b, std::vector<int32_t>& minX, std::vector<int32_t>& maxX) {
  // Puts the upper end first, so the loops below can count y upward.
  if (a.Y > b.Y) std::swap(a, b);
  auto take = [&](int32_t y, int32_t lo, int32_t hi) {
    const auto i = static_cast<size_t>(y);
    minX[i] = std::min(minX[i], lo);
    maxX[i] = std::max(maxX[i], hi);
  };
  // A horizontal edge covers its whole x range in one row, and handling it here keeps the slope
  // from dividing by zero.
  if (a.Y == b.Y) {
    if (a.X <= b.X)
      take(a.Y, a.X, b.X);
    else
      take(a.Y, b.X, a.X);
    return;
  }
  if (a.X == b.X) {
    for (int32_t y = a.Y; y <= b.Y; ++y) take(y, a.X, a.X);
    return;
  }
  const auto slope = static_cast<float>(static_cast<double>(b.X - a.X) / static_cast<double>(b.Y - a.Y));
  for (int32_t y = a.Y; y <= b.Y; ++y) {
    const auto x = static_cast<float>(a.X + static_cast<double>(y - a.Y) * slope);
    // Both neighbouring pixels are offered: on the edge (0,0) to (5,4) the slope is 1.25, so row 1
    // has x = 1.25 and takes 1 and 2.
    take(y, RoundHalfEven(x), RoundHalfEven(static_cast<double>(x) + 0.5));
  }
}

}  // namespace

TRect PolygonBounds(const std::vector<TPoint>& points) {
  if (points.empty()) return TRect{};
  // Starts from a real point, since starting from zeros would stretch the box to the origin.
  TRect r{points[0].X, points[0].Y, points[0].X, points[0].Y};
  for (const TPoint& p : points) {
    r.Left = std::min(r.Left, p.X);
    r.Top = std::min(r.Top, p.Y);
    r.Right = std::max(r.Right, p.X);
    r.Bottom = std::max(r.Bottom, p.Y);
  }
  return r;
}

void FillGradientPolygon(TVirtualCanvas* canvas, const std::vector<TPoint>& points, TColor leftTopColor,
                         TColor rightBottomColor, TGradientOrientation /*orientation*/, TGradientCurve gradientCurve,
                         bool drawBorder) {
  if (points.size() < 3) return;
  canvas->SetBrushStyle(bsSolid);
  if (leftTopColor == rightBottomColor) {
    canvas->SetBrushColor(leftTopColor);
    const TPenStyle saved = canvas->GetPenStyle();
    canvas->SetPenStyle(drawBorder ? psSolid : psClear);
    canvas->Polygon(points);
    canvas->SetPenStyle(saved);
    return;
  }
  const TRect bounds = PolygonBounds(points);
  // Bounds are inclusive: top 10 and bottom 14 give 5 rows.
  const auto rows = static_cast<size_t>(bounds.Bottom - bounds.Top + 1);
  std::vector<int32_t> minX(rows, 0x7F7F7F7F), maxX(rows, 0);
  const TPoint origin{0, bounds.Top};
  for (size_t i = 0; i < points.size(); ++i) {
    const TPoint& a = points[i];
    // The modulo joins the last point back to the first, closing the outline.
    const TPoint& b = points[(i + 1) % points.size()];
    ScanEdge(TPoint{a.X, a.Y - origin.Y}, TPoint{b.X, b.Y - origin.Y}, minX, maxX);
  }
  const TColorBytes c1 = ColorToColorBytes(leftTopColor), c2 = ColorToColorBytes(rightBottomColor);
  // The rows of the bounds but the last, which is the bottom vertex (both orientations).
  const int32_t n = bounds.Bottom - bounds.Top - 1;
  // Negative when all points share one row; nothing is painted then, not even the border. Top 10
  // and bottom 14 give n = 3, so rows 10 to 13 are painted with a step of 1/3.
  if (n < 0) return;
  const float step = n == 0 ? 1.0f : 1.0f / static_cast<float>(n);
  // Left beyond Right marks it as empty, so the first paintPending draws nothing.
  TRect pending{1, 0, -1, 0};
  TColor pendingColour = 0;
  auto paintPending = [&] {
    if (pending.Left < pending.Right) {
      canvas->SetBrushColor(pendingColour);
      canvas->FillRect(pending);
    }
  };
  const TRect clip = canvas->ClipRect();
  for (int32_t pos = 0; pos <= n; ++pos) {
    const int32_t y = bounds.Top + pos;
    if (y < clip.Top) continue;
    if (y > clip.Bottom) break;
    const float w = GradientCurveWeight(gradientCurve, pos, step);
    const auto colour = static_cast<TColor>(SwapRedBlue(BlendColorBytes(c1, c2, w).Value()));
    const TRect span{minX[static_cast<size_t>(pos)], y, maxX[static_cast<size_t>(pos)], y + 1};
    // Rows 5 and 6, both from 10 to 30 in one colour, become a single rectangle with top 5 and
    // bottom 7.
    if (span.Left == pending.Left && span.Right == pending.Right && colour == pendingColour) {
      ++pending.Bottom;
      continue;
    }
    paintPending();
    pending = span;
    pendingColour = colour;
  }
  // The loop paints only when a row differs, so the last group is still waiting here.
  paintPending();
  if (drawBorder) {
    // The clear brush keeps the outline from covering the gradient; the canvas's current pen draws
    // it.
    canvas->SetBrushStyle(bsClear);
    canvas->Polygon(points);
  }
}

}  // namespace vt
