/*
 * Converts canvas points and rectangles between single precision, whole pixels and 24.8 fixed
 * point, with each float-to-integer step going through RoundHalfEven.
 */
#include "Libraries/UFloatPoint.h"

#include <cmath>

namespace vt {

int32_t RoundHalfEven(double v) { return static_cast<int32_t>(std::nearbyint(v)); }

TFloatPoint FloatPoint(float x, float y) { return {x, y}; }

TFloatPoint PointToFloatPoint(TPoint p) { return {static_cast<float>(p.X), static_cast<float>(p.Y)}; }

TPoint FloatPointToPoint(TFloatPoint fp) { return {RoundHalfEven(fp.X), RoundHalfEven(fp.Y)}; }

TPoint FloatPointToFixed8(TFloatPoint fp) {
  return {RoundHalfEven(static_cast<double>(fp.X) * 256.0), RoundHalfEven(static_cast<double>(fp.Y) * 256.0)};
}

TFloatPointDynArray FloatRectToPolygon(const TFloatRect& r) {
  return {{r.Left, r.Top}, {r.Right, r.Top}, {r.Right, r.Bottom}, {r.Left, r.Bottom}};
}

// Shared edges count as inside.
bool RectInsideRect(const TRect& inner, const TRect& outer) {
  return inner.Left >= outer.Left && inner.Right <= outer.Right && inner.Top >= outer.Top &&
         inner.Bottom <= outer.Bottom;
}

}  // namespace vt
