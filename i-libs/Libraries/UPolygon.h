// UPolygon: a polygon filled on a virtual canvas with a two-colour gradient, row by row from the
// top vertex, equal neighbouring rows merged into one rectangle. It is the body of the canvas's
// GradientPolygon and FillGradient.
#pragma once

#include <vector>

#include "Libraries/UDrawCanvas.h"

namespace vt {

// The bounding rectangle, inclusive: Right is the largest X and Bottom the largest Y; (0, 0, 0, 0)
// for no points.
TRect PolygonBounds(const std::vector<TPoint>& points);

// Fills the polygon (device coordinates of the canvas's ClipRect) with the gradient from
// leftTopColor at the top row to rightBottomColor at the bottom; the bottom vertex row itself is
// not painted. Equal colours draw a plain Polygon, outlined only when drawBorder is set. Fewer
// than 3 points draw nothing. goHorizontal paints as goVertical.
void FillGradientPolygon(TVirtualCanvas* canvas, const std::vector<TPoint>& points, TColor leftTopColor,
                         TColor rightBottomColor, TGradientOrientation orientation, TGradientCurve gradientCurve,
                         bool drawBorder);

}  // namespace vt
