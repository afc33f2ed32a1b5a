/*
 * Draws shapes, text and pictures given in logical coordinates on a device canvas. The public
 * operations of TVirtualCanvas widen FDrawRect, apply the offset and scale when FTransformOn is
 * set, and pass device coordinates to a virtual Do method. TDrawCanvas carries those out on its
 * FCanvas, rounding fractions to whole pixels. Some base Do methods build their result from public
 * operations again; they suspend the transform first, since their coordinates have already been
 * through it. Link groups are counted in FGroupDepth, which must be back at 0 when the canvas is
 * freed.
 */
#include "Libraries/UDrawCanvas.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "Libraries/UBitmapResample.h"
#include "Libraries/UBitmapScanline.h"
#include "Libraries/UGraphicFormatsUtils.h"
#include "Libraries/UGraphicUtils.h"
#include "Libraries/UPolygon.h"
#include "platform/rtl/CrashLogHook.h"

namespace vt {

namespace {

// Shared by the destructor, which logs it, and Free, which throws it.
const char16_t kUnbalancedBegin[] = u"Unbalanced BeginLinkGroup(s)";

// A PNG whose pixels carry their own alpha (colour type 6) is drawn by alpha blending.
TPngImage* AlphaPng(TGraphic* graphic) {
  // The cast gives null for a null graphic as well as for another class, so callers can use the
  // result as their choice between the alpha path and the plain one.
  auto* png = dynamic_cast<TPngImage*>(graphic);
  return png && png->ColorType() == COLOR_RGBALPHA ? png : nullptr;
}

// Gives the temporary bitmap back however the drawing ends.
struct TTempBitmap {
  // May be null when no bitmap could be had; the users below test it before they draw. Copying is
  // ruled out because two holders would give the same bitmap back twice.
  TBitmap* Bitmap;
  explicit TTempBitmap(TBitmap* b) : Bitmap(b) {}
  ~TTempBitmap() { ReleaseTempBitmap(Bitmap); }
  TTempBitmap(const TTempBitmap&) = delete;
  TTempBitmap& operator=(const TTempBitmap&) = delete;
};

// Brings fractional points to whole pixels for the base methods that fall back on integer drawing.
// Order and count are kept, so neighbouring points may become equal.
std::vector<TPoint> RoundPoints(const TFloatPointDynArray& points) {
  std::vector<TPoint> out;
  out.reserve(points.size());
  for (const TFloatPoint& p : points) out.push_back(FloatPointToPoint(p));
  return out;
}

}  // namespace

VT_IMPLEMENT_CLASS(TVirtualCanvas, TObject)
VT_IMPLEMENT_CLASS(TDrawCanvas, TVirtualCanvas)

// ---- TVirtualCanvas: state

TVirtualCanvas::TVirtualCanvas() { ResetDrawRect(0, 0); }

// An exception leaving a destructor would end the program, so groups still open are only logged
// here. Free is the way to get them as an exception.
TVirtualCanvas::~TVirtualCanvas() {
  if (FGroupDepth > 0) CallCrashLogHook(u"ERR", kUnbalancedBegin, ClassName());
}

// The depth is read into a local because no member may be touched after "delete this". Setting it
// to 0 keeps the destructor from logging what is thrown here, and throwing comes last so that the
// object is released in either case.
void TVirtualCanvas::Free() {
  const bool unbalanced = FGroupDepth > 0;
  FGroupDepth = 0;
  delete this;
  if (unbalanced) throw Exception(kUnbalancedBegin);
}

// The transform methods below work with the rounded offset, for float shapes too, so integer and
// float drawing move by the same whole number of pixels.
void TVirtualCanvas::SetOffset(TFloatPoint value) {
  FOffset = value;
  FOffsetInt = FloatPointToPoint(value);
  UpdateTransformOn();
}

// The transform uses the scale in steps of 1/256: 1.5 becomes 384, and 1.001 becomes 256.256,
// rounded to 256, which is no scaling.
void TVirtualCanvas::SetScale(double value) {
  FScale = value;
  FScaleDiv256 = RoundHalfEven(value * 256);
  UpdateTransformOn();
}

// Tests the rounded values, so an offset of 0.4 or a scale of 1.001 leaves the transform off and
// coordinates pass unchanged. Must run after each change of offset or scale, as the drawing
// operations look only at this flag.
void TVirtualCanvas::UpdateTransformOn() {
  FTransformOn = FOffsetInt.X != 0 || FOffsetInt.Y != 0 || FScaleDiv256 != 256;
}

// The area starts as one pixel at the given point. Later calls can only widen it, so that point
// stays part of the result until the next reset.
void TVirtualCanvas::ResetDrawRect(int32_t X, int32_t Y) { FDrawRect = TRect{X, Y, X + 1, Y + 1}; }

void TVirtualCanvas::Union(const TRect& rect) { Union(rect.Left, rect.Top, rect.Right, rect.Bottom); }

void TVirtualCanvas::Union(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (FTransformOn) {
    left += FOffsetInt.X;
    right += FOffsetInt.X;
    top += FOffsetInt.Y;
    bottom += FOffsetInt.Y;
  }
  FDrawRect.Left = std::min(FDrawRect.Left, left);
  FDrawRect.Top = std::min(FDrawRect.Top, top);
  FDrawRect.Right = std::max(FDrawRect.Right, right);
  FDrawRect.Bottom = std::max(FDrawRect.Bottom, bottom);
}

// Expects the point as the caller gave it, because the transform is applied here. The operations
// below therefore call it before they transform their own coordinates; a point already transformed
// would be moved and scaled twice.
void TVirtualCanvas::Inclusion(int32_t x, int32_t y) {
  if (FTransformOn) {
    x = TransformX(x);
    y = TransformY(y);
  }
  FDrawRect.Left = std::min(FDrawRect.Left, x);
  FDrawRect.Top = std::min(FDrawRect.Top, y);
  FDrawRect.Right = std::max(FDrawRect.Right, x);
  FDrawRect.Bottom = std::max(FDrawRect.Bottom, y);
}

// The corners may come in either order. Rounding goes outwards, so partly covered pixels count:
// edges 1.2 and 3.7 become 1 and 4.
void TVirtualCanvas::UnionF(const TFloatRect& r) {
  Union(static_cast<int32_t>(std::floor(std::min(r.Left, r.Right))), static_cast<int32_t>(std::floor(std::min(r.Top, r.Bottom))),
        static_cast<int32_t>(std::ceil(std::max(r.Left, r.Right))), static_cast<int32_t>(std::ceil(std::max(r.Top, r.Bottom))));
}

void TVirtualCanvas::InclusionF(TFloatPoint p) {
  const TPoint q = FloatPointToPoint(p);
  Inclusion(q.X, q.Y);
}

// Multiplies before dividing to keep the fraction of the scale: with scale 384 and offset 5, 10
// gives 3840 / 256 + 5 = 20. The division drops the fraction towards zero, so without offset 3
// gives 4 and -3 gives -4.
int32_t TVirtualCanvas::TransformX(int32_t x) const { return x * FScaleDiv256 / 256 + FOffsetInt.X; }
int32_t TVirtualCanvas::TransformY(int32_t y) const { return y * FScaleDiv256 / 256 + FOffsetInt.Y; }
TPoint TVirtualCanvas::TransformPoint(TPoint p) const { return TPoint{TransformX(p.X), TransformY(p.Y)}; }
// Edges are transformed one by one, so rectangles that share an edge still share it afterwards,
// while equal widths may differ by a pixel: at scale 384 the edges 1, 2, 3 become 1, 3, 4.
TRect TVirtualCanvas::TransformRect(const TRect& r) const {
  return TRect{TransformX(r.Left), TransformY(r.Top), TransformX(r.Right), TransformY(r.Bottom)};
}
// Keeps the fraction that the integer form drops: 3 at scale 384 gives 4.5 here and 4 there. An
// integer shape and a float shape with the same corners can therefore differ slightly when scaled.
float TVirtualCanvas::TransformXF(float x) const {
  return x * static_cast<float>(FScaleDiv256) / 256.0f + static_cast<float>(FOffsetInt.X);
}
float TVirtualCanvas::TransformYF(float y) const {
  return y * static_cast<float>(FScaleDiv256) / 256.0f + static_cast<float>(FOffsetInt.Y);
}
TFloatPoint TVirtualCanvas::TransformPointF(TFloatPoint p) const { return TFloatPoint{TransformXF(p.X), TransformYF(p.Y)}; }
TFloatRect TVirtualCanvas::TransformRectF(const TFloatRect& r) const {
  return TFloatRect{TransformXF(r.Left), TransformYF(r.Top), TransformXF(r.Right), TransformYF(r.Bottom)};
}

// ---- public virtual operations

TRect TVirtualCanvas::IntrinsicClipRect() { return TRect{-1073741823, -1073741823, 1073741823, 1073741823}; }
// The base has no device that could be absent; TDrawCanvas answers by whether it has a canvas.
bool TVirtualCanvas::CanDraw() { return true; }
// The base ignores the texts and keeps only the nesting depth, which EndLinkGroup and the end of
// the canvas check.
void TVirtualCanvas::BeginLinkGroup(const String&, const String&, const String&) { ++FGroupDepth; }

// An End without its Begin takes the depth from 0 to -1 and is reported at once, unlike a missing
// End, which shows only when the canvas goes.
void TVirtualCanvas::EndLinkGroup() {
  if (--FGroupDepth < 0) throw Exception(u"Unbalanced EndLinkGroup");
}

void TVirtualCanvas::Annotate(const String&) {}
void TVirtualCanvas::SetPenMode(TPenMode) {}

// ---- public drawing operations

bool TVirtualCanvas::RectIsVisible(const TRect& r) { return RectIsVisible(r, 0); }

// The margin is added after the transform, so it is in device pixels and does not grow with the
// scale. The comparisons are strict: a rectangle whose right edge equals the left edge of
// FClipRect only touches it and is not visible.
bool TVirtualCanvas::RectIsVisible(const TRect& r, int32_t margin) {
  TRect d = FTransformOn ? TransformRect(r) : r;
  InflateRect(d, margin, margin);
  return d.Right > FClipRect.Left && d.Left < FClipRect.Right && d.Bottom > FClipRect.Top && d.Top < FClipRect.Bottom;
}

// Same rule as the integer form, with the margin added inside the comparisons and fractions kept,
// so an overlap of less than a pixel already counts as visible.
bool TVirtualCanvas::RectIsVisible(const TFloatRect& r, float margin) {
  const TFloatRect d = FTransformOn ? TransformRectF(r) : r;
  return d.Right + margin > static_cast<float>(FClipRect.Left) && d.Left - margin < static_cast<float>(FClipRect.Right) &&
         d.Bottom + margin > static_cast<float>(FClipRect.Top) && d.Top - margin < static_cast<float>(FClipRect.Bottom);
}

void TVirtualCanvas::PlotPixel(TFloatPoint xy, TColorBytes colour) {
  InclusionF(xy);
  DoPlotPixel(FTransformOn ? TransformPointF(xy) : xy, colour);
}

void TVirtualCanvas::PlotPixel(float x, float y, TColorBytes colour) { PlotPixel(TFloatPoint{x, y}, colour); }

// The point is transformed as integers and only then made a float point, so it lands on the same
// pixel as an integer line through it.
void TVirtualCanvas::PlotPixel(int32_t x, int32_t y, TColor colour) {
  Inclusion(x, y);
  const TPoint p = FTransformOn ? TransformPoint(TPoint{x, y}) : TPoint{x, y};
  DoPlotPixel(PointToFloatPoint(p), ColorToColorBytes(colour));
}

// The two ends are included separately, so xs may lie to the right of xe.
void TVirtualCanvas::HorizLine(int32_t xs, int32_t y, int32_t xe) {
  Inclusion(xs, y);
  Inclusion(xe, y);
  if (FTransformOn)
    DoHorizLine(TransformX(xs), TransformY(y), TransformX(xe));
  else
    DoHorizLine(xs, y, xe);
}

void TVirtualCanvas::VertLine(int32_t x, int32_t ys, int32_t ye) {
  Inclusion(x, ys);
  Inclusion(x, ye);
  if (FTransformOn)
    DoVertLine(TransformX(x), TransformY(ys), TransformY(ye));
  else
    DoVertLine(x, ys, ye);
}

void TVirtualCanvas::Line(int32_t x1, int32_t y1, int32_t x2, int32_t y2) { Line(TPoint{x1, y1}, TPoint{x2, y2}); }

// FDrawRect must be widened before from and to are overwritten with their device positions.
void TVirtualCanvas::Line(TPoint from, TPoint to) {
  Inclusion(from.X, from.Y);
  Inclusion(to.X, to.Y);
  if (FTransformOn) {
    from = TransformPoint(from);
    to = TransformPoint(to);
  }
  DoLine(PointToFloatPoint(from), PointToFloatPoint(to));
}

// The fractions reach DoLine, and the canvas decides what to do with them; TDrawCanvas rounds them
// to pixels.
void TVirtualCanvas::Line(TFloatPoint from, TFloatPoint to) {
  InclusionF(from);
  InclusionF(to);
  if (FTransformOn)
    DoLine(TransformPointF(from), TransformPointF(to));
  else
    DoLine(from, to);
}

void TVirtualCanvas::Line(float x1, float y1, float x2, float y2) { Line(TFloatPoint{x1, y1}, TFloatPoint{x2, y2}); }

// Goes through the float form, so under a scale the corners keep fractions that TransformX would
// have dropped.
void TVirtualCanvas::Arc(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3, int32_t x4, int32_t y4) {
  Arc(TFloatPoint{float(x1), float(y1)}, TFloatPoint{float(x2), float(y2)}, TFloatPoint{float(x3), float(y3)},
      TFloatPoint{float(x4), float(y4)});
}

// p1 and p2 are the corners of the box that holds the ellipse, p3 and p4 fix where the arc starts
// and ends. The last two may lie far outside the box, so they do not widen the drawn area.
void TVirtualCanvas::Arc(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4) {
  UnionF(TFloatRect{p1.X, p1.Y, p2.X, p2.Y});
  if (FTransformOn)
    DoArc(TransformPointF(p1), TransformPointF(p2), TransformPointF(p3), TransformPointF(p4));
  else
    DoArc(p1, p2, p3, p4);
}

void TVirtualCanvas::Pie(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3, int32_t x4, int32_t y4) {
  Pie(TFloatPoint{float(x1), float(y1)}, TFloatPoint{float(x2), float(y2)}, TFloatPoint{float(x3), float(y3)},
      TFloatPoint{float(x4), float(y4)});
}

// Bounded by p1 and p2 as in Arc: the slice, its centre included, stays inside their box.
void TVirtualCanvas::Pie(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4) {
  UnionF(TFloatRect{p1.X, p1.Y, p2.X, p2.Y});
  if (FTransformOn)
    DoPie(TransformPointF(p1), TransformPointF(p2), TransformPointF(p3), TransformPointF(p4));
  else
    DoPie(p1, p2, p3, p4);
}

void TVirtualCanvas::AlphaBlend(int32_t X, int32_t Y, TBitmap* bmp) { AlphaBlend(X, Y, bmp, FClipRect); }

void TVirtualCanvas::AlphaBlend(int32_t X, int32_t Y, TBitmap* bmp, const TRect& clipRect) {
  AlphaBlend(X, Y, bmp, bmp->Width(), bmp->Height(), clipRect);
}

// Only the position is transformed. The bitmap's pixels and w and h go on unscaled, and clipRect
// is passed as it is, so it must be in device coordinates like FClipRect. The bitmap must not be
// null, since its size is read first.
void TVirtualCanvas::AlphaBlend(int32_t X, int32_t Y, TBitmap* bmp, int32_t w, int32_t h, const TRect& clipRect) {
  Union(X, Y, X + bmp->Width(), Y + bmp->Height());
  if (FTransformOn) {
    X = TransformX(X);
    Y = TransformY(Y);
  }
  TBMPPW32Bits wrapper(bmp);
  DoAlphaBlend(X, Y, &wrapper, w, h, clipRect);
}

void TVirtualCanvas::AlphaBlend(TFloatPoint xy, TBitmap* bmp) {
  const TPoint p = FloatPointToPoint(xy);
  AlphaBlend(p.X, p.Y, bmp);
}

void TVirtualCanvas::BrushCopy(const TRect& dest, TBitmap* bitmap, const TRect& source, TColor colour) {
  Union(dest);
  // The source rectangle counts pixels of the bitmap, not positions on this canvas, so it is left
  // untransformed. The same holds for CopyRect and DrawSubRect.
  DoBrushCopy(FTransformOn ? TransformRect(dest) : dest, bitmap, source, colour);
}

void TVirtualCanvas::CopyRect(const TRect& dest, TCanvas* canvas, const TRect& source) {
  Union(dest);
  DoCopyRect(FTransformOn ? TransformRect(dest) : dest, canvas, source);
}

// Moves the picture but does not scale it: at scale 512 a 10 pixel wide graphic still goes to
// DoDraw at its own size. StretchDraw is the operation whose size follows the scale.
void TVirtualCanvas::Draw(int32_t X, int32_t Y, TGraphic* graphic) {
  Union(X, Y, X + graphic->Width(), Y + graphic->Height());
  if (FTransformOn) {
    X = TransformX(X);
    Y = TransformY(Y);
  }
  DoDraw(X, Y, graphic);
}

void TVirtualCanvas::Draw(TFloatPoint xy, TGraphic* graphic) {
  const TPoint p = FloatPointToPoint(xy);
  Draw(p.X, p.Y, graphic);
}

void TVirtualCanvas::DrawSubRect(const TRect& destRect, TGraphic* graphic, const TRect& srcRect) {
  Union(destRect);
  DoDrawSubRect(FTransformOn ? TransformRect(destRect) : destRect, graphic, srcRect);
}

int32_t TVirtualCanvas::DrawText(const String& text, TRect& dest, uint32_t format) {
  Union(dest);
  // Without a transform, dest itself is handed on, so a measured size arrives in it directly.
  if (!FTransformOn) return DoDrawText(text, dest, format);
  TRect d = TransformRect(dest);
  const int32_t result = DoDrawText(text, d, format);
  // Only a measuring call changes dest, and only its right and bottom: with scale 512 and Left 10,
  // a device width of 80 becomes 80 * 256 / 512 = 40 and Right 50. A very small scale rounds to 0,
  // and 256 then stands in so that the division is possible.
  if (format & DT_CALCRECT) {
    // The measured size comes back in logical units.
    const int32_t s = FScaleDiv256 != 0 ? FScaleDiv256 : 256;
    dest.Right = dest.Left + (d.Right - d.Left) * 256 / s;
    dest.Bottom = dest.Top + (d.Bottom - d.Top) * 256 / s;
  }
  return result;
}

void TVirtualCanvas::Ellipse(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  Union(x1, y1, x2, y2);
  if (FTransformOn)
    DoEllipse(PointToFloatPoint(TransformPoint({x1, y1})), PointToFloatPoint(TransformPoint({x2, y2})));
  else
    DoEllipse(TFloatPoint{float(x1), float(y1)}, TFloatPoint{float(x2), float(y2)});
}

void TVirtualCanvas::Ellipse(TFloatPoint p1, TFloatPoint p2) {
  UnionF(TFloatRect{p1.X, p1.Y, p2.X, p2.Y});
  if (FTransformOn)
    DoEllipse(TransformPointF(p1), TransformPointF(p2));
  else
    DoEllipse(p1, p2);
}

void TVirtualCanvas::Ellipse(const TFloatRect& r) { Ellipse(TFloatPoint{r.Left, r.Top}, TFloatPoint{r.Right, r.Bottom}); }

void TVirtualCanvas::FillRect(const TRect& rect) {
  Union(rect);
  DoFillRect(FTransformOn ? TransformRect(rect) : rect);
}

// Edges are rounded to the nearest pixel, halves to the even one: 1.5 to 4.5 fills 2 to 4. UnionF
// rounds the same edges outwards to 1 and 5, so without a transform the recorded area covers the
// filled one.
void TVirtualCanvas::FillRect(const TFloatRect& rect) {
  UnionF(rect);
  const TFloatRect d = FTransformOn ? TransformRectF(rect) : rect;
  DoFillRect(TRect{RoundHalfEven(d.Left), RoundHalfEven(d.Top), RoundHalfEven(d.Right), RoundHalfEven(d.Bottom)});
}

// The first corner is repeated because a polyline is not closed by itself; without the fifth point
// the left side would be missing. Unlike Rectangle, this goes through the polyline path, which
// draws an outline and no filling.
void TVirtualCanvas::LineRect(const TFloatRect& r) {
  Polyline(TFloatPointDynArray{{r.Left, r.Top}, {r.Right, r.Top}, {r.Right, r.Bottom}, {r.Left, r.Bottom}, {r.Left, r.Top}});
}

void TVirtualCanvas::LineRect(const TRect& r) {
  Polyline(std::vector<TPoint>{{r.Left, r.Top}, {r.Right, r.Top}, {r.Right, r.Bottom}, {r.Left, r.Bottom}, {r.Left, r.Top}});
}

// Without a transform the caller's list is passed on and nothing is copied. Otherwise a second
// list is built, because the points are the caller's and must not change.
void TVirtualCanvas::Polygon(const std::vector<TPoint>& points) {
  for (const TPoint& p : points) Inclusion(p.X, p.Y);
  if (!FTransformOn) {
    DoPolygon(points);
    return;
  }
  std::vector<TPoint> t;
  t.reserve(points.size());
  for (const TPoint& p : points) t.push_back(TransformPoint(p));
  DoPolygon(t);
}

// Ends in DoPolygonF, not DoPolygon, so that a canvas able to draw fractions receives them. The
// base version rounds the points and falls back on DoPolygon.
void TVirtualCanvas::Polygon(const TFloatPointDynArray& points) {
  for (const TFloatPoint& p : points) InclusionF(p);
  if (!FTransformOn) {
    DoPolygonF(points);
    return;
  }
  TFloatPointDynArray t;
  t.reserve(points.size());
  for (const TFloatPoint& p : points) t.push_back(TransformPointF(p));
  DoPolygonF(t);
}

void TVirtualCanvas::PolygonShadow(const TFloatPointDynArray& points, TColorBytes shadowColor, float sigma) {
  for (const TFloatPoint& p : points) InclusionF(p);
  if (!FTransformOn) {
    DoPolygonShadow(points, shadowColor, sigma);
    return;
  }
  TFloatPointDynArray t;
  for (const TFloatPoint& p : points) t.push_back(TransformPointF(p));
  DoPolygonShadow(t, shadowColor, sigma);
}

void TVirtualCanvas::Polyline(const std::vector<TPoint>& points) {
  for (const TPoint& p : points) Inclusion(p.X, p.Y);
  if (!FTransformOn) {
    DoPolyline(points);
    return;
  }
  std::vector<TPoint> t;
  t.reserve(points.size());
  for (const TPoint& p : points) t.push_back(TransformPoint(p));
  DoPolyline(t);
}

// As with polygons, the float list has its own virtual method, and the rounding happens after the
// transform: at scale 512, 1.25 becomes 2.5 first, where rounding beforehand would have given 2.
void TVirtualCanvas::Polyline(const TFloatPointDynArray& points) {
  for (const TFloatPoint& p : points) InclusionF(p);
  if (!FTransformOn) {
    DoPolylineF(points);
    return;
  }
  TFloatPointDynArray t;
  t.reserve(points.size());
  for (const TFloatPoint& p : points) t.push_back(TransformPointF(p));
  DoPolylineF(t);
}

void TVirtualCanvas::Rectangle(int32_t x1, int32_t y1, int32_t x2, int32_t y2) { Rectangle(TRect{x1, y1, x2, y2}); }

// Transformed as integers and then converted, so the edges agree with those FillRect gives for the
// same TRect.
void TVirtualCanvas::Rectangle(const TRect& r) {
  Union(r);
  const TRect d = FTransformOn ? TransformRect(r) : r;
  DoRectangle(TFloatPoint{float(d.Left), float(d.Top)}, TFloatPoint{float(d.Right), float(d.Bottom)});
}

void TVirtualCanvas::Rectangle(TFloatPoint p1, TFloatPoint p2) {
  UnionF(TFloatRect{p1.X, p1.Y, p2.X, p2.Y});
  if (FTransformOn)
    DoRectangle(TransformPointF(p1), TransformPointF(p2));
  else
    DoRectangle(p1, p2);
}

void TVirtualCanvas::Rectangle(const TFloatRect& r) { Rectangle(TFloatPoint{r.Left, r.Top}, TFloatPoint{r.Right, r.Bottom}); }

void TVirtualCanvas::RoundRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3) {
  Union(x1, y1, x2, y2);
  TRect d{x1, y1, x2, y2};
  TPoint dia{x3, y3};
  if (FTransformOn) {
    d = TransformRect(d);
    // The corner diameter is a size, not a position, so it takes the scale but no offset: 7 at
    // scale 384 gives 2688 / 256 = 10.
    dia = TPoint{x3 * FScaleDiv256 / 256, y3 * FScaleDiv256 / 256};
  }
  DoRoundRect(TFloatPoint{float(d.Left), float(d.Top)}, TFloatPoint{float(d.Right), float(d.Bottom)},
              PointToFloatPoint(dia));
}

void TVirtualCanvas::RoundRect(TFloatPoint p1, TFloatPoint p2, TFloatPoint diameter) {
  UnionF(TFloatRect{p1.X, p1.Y, p2.X, p2.Y});
  if (FTransformOn) {
    // The same factor as in TransformXF, again without the offset; here the diameter keeps its
    // fraction, 7 giving 10.5.
    const float s = static_cast<float>(FScaleDiv256) / 256.0f;
    DoRoundRect(TransformPointF(p1), TransformPointF(p2), TFloatPoint{diameter.X * s, diameter.Y * s});
  } else {
    DoRoundRect(p1, p2, diameter);
  }
}

void TVirtualCanvas::RoundRect(const TFloatRect& r, TFloatPoint diameter) {
  RoundRect(TFloatPoint{r.Left, r.Top}, TFloatPoint{r.Right, r.Bottom}, diameter);
}

void TVirtualCanvas::InvertRect(const TRect& rect) {
  Union(rect);
  DoInvertRect(FTransformOn ? TransformRect(rect) : rect);
}

void TVirtualCanvas::StretchDraw(const TRect& rect, TGraphic* graphic) {
  Union(rect);
  DoStretchDraw(FTransformOn ? TransformRect(rect) : rect, graphic);
}

// Rounds its edges exactly as the float FillRect does, so a picture stretched over a filled
// rectangle covers the same pixels.
void TVirtualCanvas::StretchDraw(const TFloatRect& rect, TGraphic* graphic) {
  UnionF(rect);
  const TFloatRect d = FTransformOn ? TransformRectF(rect) : rect;
  DoStretchDraw(TRect{RoundHalfEven(d.Left), RoundHalfEven(d.Top), RoundHalfEven(d.Right), RoundHalfEven(d.Bottom)}, graphic);
}

void TVirtualCanvas::ResampleDraw(const TRect& destRect, TGraphic* graphic) {
  Union(destRect);
  DoResampleDraw(FTransformOn ? TransformRect(destRect) : destRect, graphic);
}

// The text is not measured here: FDrawRect takes in the start point alone. The position is
// transformed, while the font keeps the height it was set to.
void TVirtualCanvas::TextOut(int32_t x, int32_t y, const String& text) {
  Inclusion(x, y);
  if (FTransformOn)
    DoTextOut(TransformX(x), TransformY(y), text);
  else
    DoTextOut(x, y, text);
}

// The start of the text and the rectangle get the same transform, so the text keeps its place
// relative to the rectangle.
void TVirtualCanvas::TextRect(const TRect& rect, int32_t x, int32_t y, const String& text) {
  Union(rect);
  if (FTransformOn)
    DoTextRect(TransformRect(rect), TransformX(x), TransformY(y), text);
  else
    DoTextRect(rect, x, y, text);
}

// Widened to float before the transform, so scaled corners keep their fractions until a Do method
// rounds them.
void TVirtualCanvas::GradientPolygon(const std::vector<TPoint>& points, TColor leftTopColor, TColor rightBottomColor,
                                     TGradientOrientation orientation, TGradientCurve gradientCurve, bool drawBorder) {
  TFloatPointDynArray f;
  f.reserve(points.size());
  for (const TPoint& p : points) f.push_back(PointToFloatPoint(p));
  GradientPolygon(f, leftTopColor, rightBottomColor, orientation, gradientCurve, drawBorder);
}

void TVirtualCanvas::GradientPolygon(const TFloatPointDynArray& points, TColor leftTopColor, TColor rightBottomColor,
                                     TGradientOrientation orientation, TGradientCurve gradientCurve, bool drawBorder) {
  for (const TFloatPoint& p : points) InclusionF(p);
  if (!FTransformOn) {
    DoGradientPolygon(points, leftTopColor, rightBottomColor, orientation, gradientCurve, drawBorder);
    return;
  }
  TFloatPointDynArray t;
  t.reserve(points.size());
  for (const TFloatPoint& p : points) t.push_back(TransformPointF(p));
  DoGradientPolygon(t, leftTopColor, rightBottomColor, orientation, gradientCurve, drawBorder);
}

// Has its own virtual method, so that a canvas with a native rectangle gradient can use it; the
// base turns the rectangle into a polygon.
void TVirtualCanvas::FillGradient(const TFloatRect& rect, TColor leftTopColor, TColor rightBottomColor,
                                  TGradientOrientation orientation, TGradientCurve gradientCurve, bool drawBorder) {
  UnionF(rect);
  DoFillGradient(FTransformOn ? TransformRectF(rect) : rect, leftTopColor, rightBottomColor, orientation, gradientCurve,
                 drawBorder);
}

void TVirtualCanvas::FillGradient(const TRect& rect, TColor leftTopColor, TColor rightBottomColor,
                                  TGradientOrientation orientation, TGradientCurve gradientCurve, bool drawBorder) {
  FillGradient(TFloatRect{float(rect.Left), float(rect.Top), float(rect.Right), float(rect.Bottom)}, leftTopColor,
               rightBottomColor, orientation, gradientCurve, drawBorder);
}

// ---- pen, brush and font from platform values

void TVirtualCanvas::SetPen(TPen* pen) {
  // Spread over the single setters, so a derived canvas that implements those handles a whole pen
  // without further code.
  SetPenColor(ColorToColorBytes(pen->Color()));
  SetPenWidth(static_cast<float>(pen->Width()));
  SetPenStyle(pen->Style());
  SetPenMode(pen->Mode());
}

void TVirtualCanvas::SetPenColor(TColor colour) { SetPenColor(ColorToColorBytes(colour)); }

void TVirtualCanvas::SetPenColor(TColor colour, float alpha) {
  TColorBytes c = ColorToColorBytes(colour);
  // Expects alpha from 0 to 1: 0.5 gives 127.5, rounded to 128. Values outside that range do not
  // stop at the ends but wrap in the byte: 1.1 gives 280, stored as 24.
  c.a = static_cast<uint8_t>(RoundHalfEven(static_cast<double>(alpha) * 255.0));
  SetPenColor(c);
}

void TVirtualCanvas::SetBrush(TBrush* brush) {
  SetBrushColor(ColorToColorBytes(brush->Color()));
  // The style is set last, so it holds even where setting the colour has an effect on the brush's
  // style.
  SetBrushStyle(brush->Style());
}

void TVirtualCanvas::SetBrush(TColor colour, TBrushStyle style) {
  SetBrushColor(colour);
  SetBrushStyle(style);
}

void TVirtualCanvas::SetBrushColor(TColor colour) { SetBrushColor(ColorToColorBytes(colour)); }

void TVirtualCanvas::SetBrushColor(TColor colour, float alpha) {
  TColorBytes c = ColorToColorBytes(colour);
  // The same conversion and the same range for alpha as in SetPenColor.
  c.a = static_cast<uint8_t>(RoundHalfEven(static_cast<double>(alpha) * 255.0));
  SetBrushColor(c);
}

void TVirtualCanvas::SetFont(TFont* font) {
  SetFontName(font->Name());
  // Takes the height rather than the size in points, so the resolution of this canvas plays no
  // part in the result.
  SetFontHeight(static_cast<float>(font->Height()));
  SetFontColor(font->Color());
  SetFontStyle(font->Style());
}

void TVirtualCanvas::SetFontSize(int32_t points) {
  // A point is 1/72 inch, so 9 points at 96 pixels per inch give -12. The minus sign marks a
  // character height, as opposed to the height of the whole line cell.
  SetFontHeight(-static_cast<float>(points) * static_cast<float>(PixelsPerInch()) / 72.0f);
}

// ---- base primitives

void TVirtualCanvas::DoPolygonF(const TFloatPointDynArray& points) { DoPolygon(RoundPoints(points)); }
// Shadows are optional: a canvas that does not override this draws none, and PolygonShadow can
// still be called on it.
void TVirtualCanvas::DoPolygonShadow(const TFloatPointDynArray&, TColorBytes, float) {}
void TVirtualCanvas::DoPolylineF(const TFloatPointDynArray& points) { DoPolyline(RoundPoints(points)); }

void TVirtualCanvas::DoDrawSubRect(const TRect& destRect, TGraphic* graphic, const TRect& srcRect) {
  TTempBitmap tmp(AcquireTempBitmap(srcRect.Width(), srcRect.Height(), pf32bit));
  // Without a temporary bitmap nothing is drawn and no error is raised.
  if (!tmp.Bitmap) return;
  // destRect is already in device coordinates, and the public AlphaBlend and StretchDraw called
  // below would transform it a second time.
  TTransformSuspension deviceCoordinates(this);
  TBMPPW32Bits wrapper(tmp.Bitmap);
  if (TPngImage* png = AlphaPng(graphic)) {
    // Opaque red shows only where the source rectangle reaches outside the image.
    wrapper.Fill(TColorBytes{0, 0, 255, 255});
    // The PNG is decoded as a whole, because the copy below takes its part from a 32 bit bitmap.
    // It has its own bitmap, freed at the end of the block, apart from the one for the part.
    std::unique_ptr<TBitmap> whole(new TBitmap(png->Width(), png->Height(), pf32bit));
    PngToBitmap32(png, whole.get());
    TBMPPW32Bits source(whole.get());
    // The negative offset brings the wanted corner to 0,0: with srcRect.Left 10, column 10 of the
    // image lands in column 0. From there it is blended at its own size; only the left and top of
    // destRect are used.
    wrapper.CopyFrom(&source, -srcRect.Left, -srcRect.Top);
    AlphaBlend(destRect.Left, destRect.Top, tmp.Bitmap, FClipRect);
  } else {
    // A key colour that marks the pixels the graphic leaves untouched. 18, 52, 86 are 0x12, 0x34,
    // 0x56, the same colour as 0x563412 below, where red is the lowest byte. The two must be
    // changed together, or the untouched pixels would be painted.
    wrapper.Fill(MakeColorBytes(18, 52, 86, 0));
    tmp.Bitmap->Canvas()->Draw(-srcRect.Left, -srcRect.Top, graphic);
    tmp.Bitmap->SetTransparentColor(0x563412);
    tmp.Bitmap->SetTransparent(true);
    // Being transparent, tmp is freed when it is given back, not pooled.
    StretchDraw(destRect, tmp.Bitmap);
  }
}

void TVirtualCanvas::DoResampleDraw(const TRect& destRect, TGraphic* graphic) {
  const int32_t w = destRect.Width(), h = destRect.Height();
  // An empty or reversed rectangle and a null graphic draw nothing; the sizes below are relied on
  // to be positive.
  if (w <= 0 || h <= 0 || !graphic) return;
  // The drawing below goes through public operations with device coordinates, so the transform
  // must rest until this method returns.
  TTransformSuspension deviceCoordinates(this);
  // A graphic of the destination's size: drawn as it is, or only its visible part.
  auto drawAtOwnSize = [&](TGraphic* g) {
    // Wholly inside the clip rectangle, the graphic is drawn in one go; otherwise only the overlap
    // is, and without an overlap nothing.
    if (RectInsideRect(destRect, FClipRect)) {
      Draw(destRect.Left, destRect.Top, g);
    } else {
      TRect visible;
      if (IntersectRect(visible, destRect, FClipRect)) {
        TRect src = visible;
        // Turns the visible part from canvas into image coordinates: with destRect.Left 100 and a
        // clip starting at 120, the source starts at column 20. This works because graphic and
        // destination have the same size, one pixel for one.
        OffsetRect(src, -destRect.Left, -destRect.Top);
        DrawSubRect(visible, g, src);
      }
    }
  };
  // Equal sizes need no resampling, which spares the temporary bitmaps and leaves the pixels as
  // they are.
  if (graphic->Width() == w && graphic->Height() == h) {
    drawAtOwnSize(graphic);
    return;
  }
  TTempBitmap tmp(AcquireTempBitmap(graphic->Width(), graphic->Height(), pf32bit));
  if (!tmp.Bitmap) return;
  if (TPngImage* png = AlphaPng(graphic)) {
    PngToBitmap32(png, tmp.Bitmap);
    // A second bitmap is needed because the resampling reads from one size and writes to another.
    // The result keeps its alpha and is blended, with FClipRect cutting off what lies outside.
    TTempBitmap out(AcquireTempBitmap(w, h, pf32bit));
    ResampleBitmap(tmp.Bitmap, out.Bitmap);
    AlphaBlend(destRect.Left, destRect.Top, out.Bitmap, FClipRect);
    return;
  }
  tmp.Bitmap->Assign(graphic);
  // A metafile is a list of drawing commands and need not cover its whole area. White is laid
  // under it first, so the uncovered parts do not show what the bitmap held before.
  if (dynamic_cast<TMetafile*>(graphic)) {
    TCanvas* c = tmp.Bitmap->Canvas();
    c->Brush()->SetStyle(bsSolid);
    c->Brush()->SetColor(clWhite);
    c->FillRect(Rect(0, 0, tmp.Bitmap->Width(), tmp.Bitmap->Height()));
  }
  tmp.Bitmap->Canvas()->Draw(0, 0, graphic);
  // Resized in place, so that the bitmap meets the condition of drawAtOwnSize: the same width and
  // height as destRect.
  ResizeBitmapKeepAlpha(tmp.Bitmap, w, h);
  drawAtOwnSize(tmp.Bitmap);
}

void TVirtualCanvas::DoGradientPolygon(const TFloatPointDynArray& points, TColor leftTopColor, TColor rightBottomColor,
                                       TGradientOrientation orientation, TGradientCurve curve, bool drawBorder) {
  // FillGradientPolygon draws back through this canvas, and the points are already in device
  // coordinates.
  TTransformSuspension deviceCoordinates(this);
  FillGradientPolygon(this, RoundPoints(points), leftTopColor, rightBottomColor, orientation, curve, drawBorder);
}

void TVirtualCanvas::DoFillGradient(const TFloatRect& rect, TColor leftTopColor, TColor rightBottomColor,
                                    TGradientOrientation orientation, TGradientCurve curve, bool drawBorder) {
  // Calls the Do method, not the public GradientPolygon, so the rectangle is neither transformed
  // nor added to FDrawRect again. A canvas that overrides the polygon gradient gets the rectangle
  // one with it.
  DoGradientPolygon(FloatRectToPolygon(rect), leftTopColor, rightBottomColor, orientation, curve, drawBorder);
}

// ---- TDrawCanvas

TRect TDrawCanvas::IntrinsicClipRect() { return FCanvas ? FCanvas->ClipRect() : TRect{}; }
// The setters and Do methods below use FCanvas without a test, so they may be called only while
// this is true.
bool TDrawCanvas::CanDraw() { return FCanvas != nullptr; }

void TDrawCanvas::SetPenColor(TColorBytes colour) {
  // TColorBytes has blue in its lowest byte and TColor has red there, so the two are exchanged.
  // The pen is touched only when the colour differs, which spares a change for each of many shapes
  // in one colour.
  const auto c = static_cast<TColor>(SwapRedBlue(colour.Value()));
  if (FCanvas->Pen()->Color() != c) FCanvas->Pen()->SetColor(c);
}

void TDrawCanvas::SetPenWidth(float width) {
  // Compared after rounding, so 1.8 and 2.2 count as the same width 2. Halves go to the even
  // number: 1.5 and 2.5 both give 2.
  const int32_t w = RoundHalfEven(width);
  if (FCanvas->Pen()->Width() != w) FCanvas->Pen()->SetWidth(w);
}

void TDrawCanvas::SetPenStyle(TPenStyle style) {
  if (FCanvas->Pen()->Style() != style) FCanvas->Pen()->SetStyle(style);
}

TPenStyle TDrawCanvas::GetPenStyle() { return FCanvas->Pen()->Style(); }

void TDrawCanvas::SetPenMode(TPenMode mode) {
  if (FCanvas->Pen()->Mode() != mode) FCanvas->Pen()->SetMode(mode);
}

void TDrawCanvas::SetBrushColor(TColorBytes colour) {
  // The same exchange of red and blue as for the pen; without it a red brush would fill blue.
  const auto c = static_cast<TColor>(SwapRedBlue(colour.Value()));
  if (FCanvas->Brush()->Color() != c) FCanvas->Brush()->SetColor(c);
}

void TDrawCanvas::SetBrushStyle(TBrushStyle style) {
  if (FCanvas->Brush()->Style() != style) FCanvas->Brush()->SetStyle(style);
}

void TDrawCanvas::SetFontName(const String& name) {
  if (FCanvas->Font()->Name() != name) FCanvas->Font()->SetName(name);
}

void TDrawCanvas::SetFontHeight(float height) {
  // The sign survives the rounding, so a height from the base SetFontSize formula still means a
  // character height: -12.4 becomes -12.
  const int32_t h = RoundHalfEven(height);
  if (FCanvas->Font()->Height() != h) FCanvas->Font()->SetHeight(h);
}

void TDrawCanvas::SetFontColor(TColor colour) {
  if (FCanvas->Font()->Color() != colour) FCanvas->Font()->SetColor(colour);
}

void TDrawCanvas::SetFontStyle(TFontStyles style) {
  if (FCanvas->Font()->Style() != style) FCanvas->Font()->SetStyle(style);
}

void TDrawCanvas::SetFontRotation(float degrees) { RotateFont(FCanvas->Font(), degrees); }
TSize TDrawCanvas::TextExtent(const String& text) { return FCanvas->TextExtent(text); }
int32_t TDrawCanvas::TextHeight(const String& text) { return FCanvas->TextHeight(text); }
int32_t TDrawCanvas::TextWidth(const String& text) { return FCanvas->TextWidth(text); }
int32_t TDrawCanvas::PixelsPerInch() { return FCanvas->Font()->PixelsPerInch(); }
// Replaces the base formula: the font converts points itself, and GetFontSize reads back from the
// same font.
void TDrawCanvas::SetFontSize(int32_t points) { FCanvas->Font()->SetSize(points); }
int32_t TDrawCanvas::GetFontSize() { return FCanvas->Font()->Size(); }

void TDrawCanvas::DoPlotPixel(TFloatPoint xy, TColorBytes colour) {
  // Points arrive transformed, so this rounding to a pixel is the last step.
  FCanvas->SetPixel(RoundHalfEven(xy.X), RoundHalfEven(xy.Y), static_cast<TColor>(SwapRedBlue(colour.Value())));
}

void TDrawCanvas::DoHorizLine(int32_t xs, int32_t y, int32_t xe) {
  // The line starts at the canvas's current position, which MoveTo must set first; otherwise it
  // would begin where the previous drawing ended.
  FCanvas->MoveTo(xs, y);
  FCanvas->LineTo(xe, y);
}

void TDrawCanvas::DoVertLine(int32_t x, int32_t ys, int32_t ye) {
  FCanvas->MoveTo(x, ys);
  FCanvas->LineTo(x, ye);
}

void TDrawCanvas::DoArc(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4) {
  // The box corners and the two end points are rounded separately. In a very small arc the end
  // points can fall together.
  const TPoint a = FloatPointToPoint(p1), b = FloatPointToPoint(p2), c = FloatPointToPoint(p3), d = FloatPointToPoint(p4);
  FCanvas->Arc(a.X, a.Y, b.X, b.Y, c.X, c.Y, d.X, d.Y);
}

void TDrawCanvas::DoPie(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4) {
  const TPoint a = FloatPointToPoint(p1), b = FloatPointToPoint(p2), c = FloatPointToPoint(p3), d = FloatPointToPoint(p4);
  FCanvas->Pie(a.X, a.Y, b.X, b.Y, c.X, c.Y, d.X, d.Y);
}

void TDrawCanvas::DoAlphaBlend(int32_t x, int32_t y, TBMPPW32Bits* wrapper, int32_t w, int32_t h, const TRect& clipRect) {
  // The canvas receives the clip rectangle of the caller, so a bitmap may reach beyond it without
  // the caller cutting it first.
  BlendWrapperToCanvas(FCanvas, x, y, wrapper, w, h, clipRect);
}

void TDrawCanvas::DoBrushCopy(const TRect& dest, TBitmap* bitmap, const TRect& source, TColor colour) {
  FCanvas->BrushCopy(dest, bitmap, source, colour);
}

void TDrawCanvas::DoCopyRect(const TRect& dest, TCanvas* canvas, const TRect& source) {
  FCanvas->CopyRect(dest, canvas, source);
}

void TDrawCanvas::DoDraw(int32_t x, int32_t y, TGraphic* graphic) { FCanvas->Draw(x, y, graphic); }

int32_t TDrawCanvas::DoDrawText(const String& text, TRect& dest, uint32_t format) {
  // dest is passed by reference to the canvas, so a measuring call writes its rectangle there and
  // TVirtualCanvas::DrawText can convert it back.
  return FCanvas->DrawText(text, dest, format);
}

void TDrawCanvas::DoEllipse(TFloatPoint p1, TFloatPoint p2) {
  const TPoint a = FloatPointToPoint(p1), b = FloatPointToPoint(p2);
  FCanvas->Ellipse(a.X, a.Y, b.X, b.Y);
}

void TDrawCanvas::DoFillRect(const TRect& rect) { FCanvas->FillRect(rect); }

void TDrawCanvas::DoLine(TFloatPoint from, TFloatPoint to) {
  // Both ends are rounded by the same rule, so lines that share a float end point also meet in the
  // same pixel.
  const TPoint a = FloatPointToPoint(from), b = FloatPointToPoint(to);
  FCanvas->MoveTo(a.X, a.Y);
  FCanvas->LineTo(b.X, b.Y);
}

// Float polygons get here too, rounded by the base DoPolygonF.
void TDrawCanvas::DoPolygon(const std::vector<TPoint>& points) { FCanvas->Polygon(points); }
void TDrawCanvas::DoPolyline(const std::vector<TPoint>& points) { FCanvas->Polyline(points); }

void TDrawCanvas::DoRectangle(TFloatPoint p1, TFloatPoint p2) {
  const TPoint a = FloatPointToPoint(p1), b = FloatPointToPoint(p2);
  FCanvas->Rectangle(a.X, a.Y, b.X, b.Y);
}

void TDrawCanvas::DoRoundRect(TFloatPoint p1, TFloatPoint p2, TFloatPoint diameter) {
  // The diameter has been scaled by RoundRect and is only rounded here, with the point conversion
  // used for the corners.
  const TPoint a = FloatPointToPoint(p1), b = FloatPointToPoint(p2), d = FloatPointToPoint(diameter);
  FCanvas->RoundRect(a.X, a.Y, b.X, b.Y, d.X, d.Y);
}

void TDrawCanvas::DoInvertRect(const TRect& rect) { FCanvas->InvertRect(rect); }
void TDrawCanvas::DoStretchDraw(const TRect& rect, TGraphic* graphic) { FCanvas->StretchDraw(rect, graphic); }
void TDrawCanvas::DoTextOut(int32_t x, int32_t y, const String& text) { FCanvas->TextOut(x, y, text); }

void TDrawCanvas::DoTextRect(const TRect& rect, int32_t x, int32_t y, const String& text) {
  FCanvas->TextRect(rect, x, y, text);
}

}  // namespace vt
