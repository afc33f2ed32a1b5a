// UFloatPoint: the single-precision point and rectangle records of the drawing canvas and their
// conversions to whole pixels. Round rounds halves to the even neighbour throughout.
#pragma once

#include <vector>

#include "platform/rtl/GraphicsTypes.h"

namespace vt {

struct TFloatPoint {
  float X = 0;
  float Y = 0;
  friend bool operator==(const TFloatPoint& a, const TFloatPoint& b) { return a.X == b.X && a.Y == b.Y; }
};

struct TFloatRect {
  float Left = 0, Top = 0, Right = 0, Bottom = 0;
};

struct TDoubleRect {
  double Left = 0, Top = 0, Right = 0, Bottom = 0;
};

using TFloatPointDynArray = std::vector<TFloatPoint>;
using TDynIntegerArray = std::vector<int32_t>;

// The processor's rounding: halves go to the even neighbour (never std::round).
int32_t RoundHalfEven(double v);

TFloatPoint FloatPoint(float x, float y);
TFloatPoint PointToFloatPoint(TPoint p);
TPoint FloatPointToPoint(TFloatPoint fp);
// The point in 24.8 fixed point: (Round(X × 256), Round(Y × 256)).
TPoint FloatPointToFixed8(TFloatPoint fp);
// The four corners, clockwise on screen from the top-left one.
TFloatPointDynArray FloatRectToPolygon(const TFloatRect& r);
bool RectInsideRect(const TRect& inner, const TRect& outer);

}  // namespace vt
