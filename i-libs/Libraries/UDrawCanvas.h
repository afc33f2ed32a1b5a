// UDrawCanvas: the abstract drawing surface `TVirtualCanvas`, which separates what is drawn from
// where it goes, and `TDrawCanvas`, its implementation on a platform canvas.
//
// A caller draws with the public operations in logical coordinates. Each one grows `DrawRect`
// (the area touched so far, in device coordinates), applies the optional offset and scale when
// the transform is on, and hands the result to a protected primitive (`Do…`) that a concrete
// canvas implements. Integer coordinates are transformed as x × FScaleDiv256 div 256 + the whole
// offset (truncating); the floating-point overloads use the same whole offset and FScaleDiv256 /
// 256 in single precision, so whole coordinates land on the integer calls' pixels.
//
// The base primitives that draw through other public operations (`DoDrawSubRect`,
// `DoResampleDraw`, `DoGradientPolygon`, `DoFillGradient`) receive device coordinates; they run
// those nested calls with the transform suspended, so nothing is offset or scaled twice
// (`DrawRect` still grows).
//
// Link groups and annotations are hooks for canvases that record a drawing with hyperlinks; the
// base keeps only their nesting count. A canvas belongs to one thread at a time.
#pragma once

#include <vector>

#include "Libraries/UColor.h"
#include "Libraries/UFloatPoint.h"
#include "platform/gui/Graphics.h"

namespace vt {

class TBMPPW32Bits;

enum TGradientOrientation { goHorizontal, goVertical };
enum TGradientCurve { gcLinear, gcRound, gcSpiked };

class TVirtualCanvas : public TObject {
  VT_CLASS(TVirtualCanvas, TObject)
 public:
  // DrawRect (0, 0, 1, 1), scale 1, no transform, ClipRect (0, 0, 0, 0), no open link group.
  TVirtualCanvas();
  // Never raises: a canvas destroyed with open link groups logs "Unbalanced BeginLinkGroup(s)".
  ~TVirtualCanvas() override;
  // Frees the canvas, then raises "Unbalanced BeginLinkGroup(s)" when link groups were left open.
  void Free();

  // ---- state

  const TRect& DrawRect() const { return FDrawRect; }
  void SetDrawRect(const TRect& r) { FDrawRect = r; }
  const TRect& ClipRect() const { return FClipRect; }
  void SetClipRect(const TRect& r) { FClipRect = r; }
  const TDoubleRect& ClipDoubleRect() const { return FClipDoubleRect; }
  void SetClipDoubleRect(const TDoubleRect& r) { FClipDoubleRect = r; }
  TFloatPoint Offset() const { return FOffset; }
  TPoint OffsetInt() const { return FOffsetInt; }
  void SetOffset(TFloatPoint value);
  double Scale() const { return FScale; }
  int32_t ScaleDiv256() const { return FScaleDiv256; }
  void SetScale(double value);
  bool TransformOn() const { return FTransformOn; }
  int32_t GroupDepth() const { return FGroupDepth; }

  void ResetDrawRect(int32_t X, int32_t Y);
  // Grows DrawRect by the rectangle, moved by the whole offset when the transform is on (never
  // scaled).
  void Union(const TRect& rect);
  void Union(int32_t left, int32_t top, int32_t right, int32_t bottom);
  // Grows DrawRect by the point, transformed (scaled and offset) when the transform is on.
  void Inclusion(int32_t x, int32_t y);

  int32_t TransformX(int32_t x) const;
  int32_t TransformY(int32_t y) const;
  TPoint TransformPoint(TPoint p) const;
  TRect TransformRect(const TRect& r) const;
  float TransformXF(float x) const;
  float TransformYF(float y) const;
  TFloatPoint TransformPointF(TFloatPoint p) const;
  TFloatRect TransformRectF(const TFloatRect& r) const;

  // ---- public virtual operations (slots 29 to 49)

  virtual TRect IntrinsicClipRect();
  virtual bool CanDraw();
  virtual void BeginLinkGroup(const String& linkRef, const String& linkTarget, const String& linkHint);
  // Raises "Unbalanced EndLinkGroup" when the depth falls below 0 (it stays −1).
  virtual void EndLinkGroup();
  virtual void Annotate(const String& text);
  virtual void SetPenColor(TColorBytes colour) = 0;
  virtual void SetPenWidth(float width) = 0;
  virtual void SetPenStyle(TPenStyle style) = 0;
  virtual TPenStyle GetPenStyle() = 0;
  TPenStyle PenStyle() { return GetPenStyle(); }
  virtual void SetPenMode(TPenMode mode);
  virtual void SetBrushColor(TColorBytes colour) = 0;
  virtual void SetBrushStyle(TBrushStyle style) = 0;
  virtual void SetFontName(const String& name) = 0;
  virtual void SetFontHeight(float height) = 0;
  virtual void SetFontColor(TColor colour) = 0;
  virtual void SetFontStyle(TFontStyles style) = 0;
  virtual void SetFontRotation(float degrees) = 0;
  virtual TSize TextExtent(const String& text) = 0;
  virtual int32_t TextHeight(const String& text) = 0;
  virtual int32_t TextWidth(const String& text) = 0;
  virtual int32_t PixelsPerInch() = 0;

  // ---- public drawing operations

  // Whether the rectangle (transformed when on), widened by the margin, meets ClipRect.
  bool RectIsVisible(const TRect& r);
  bool RectIsVisible(const TRect& r, int32_t margin);
  bool RectIsVisible(const TFloatRect& r, float margin);

  void PlotPixel(TFloatPoint xy, TColorBytes colour);
  void PlotPixel(float x, float y, TColorBytes colour);
  void PlotPixel(int32_t x, int32_t y, TColor colour);
  void HorizLine(int32_t xs, int32_t y, int32_t xe);
  void VertLine(int32_t x, int32_t ys, int32_t ye);
  void Line(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
  void Line(TPoint from, TPoint to);
  void Line(TFloatPoint from, TFloatPoint to);
  void Line(float x1, float y1, float x2, float y2);
  void Arc(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3, int32_t x4, int32_t y4);
  void Arc(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4);
  void Pie(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3, int32_t x4, int32_t y4);
  void Pie(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4);

  // The bitmap must be 32-bit (the wrapper's assertion). w and h are never scaled.
  void AlphaBlend(int32_t X, int32_t Y, TBitmap* bmp);
  void AlphaBlend(int32_t X, int32_t Y, TBitmap* bmp, const TRect& clipRect);
  void AlphaBlend(int32_t X, int32_t Y, TBitmap* bmp, int32_t w, int32_t h, const TRect& clipRect);
  void AlphaBlend(TFloatPoint xy, TBitmap* bmp);
  void BrushCopy(const TRect& dest, TBitmap* bitmap, const TRect& source, TColor colour);
  void CopyRect(const TRect& dest, TCanvas* canvas, const TRect& source);
  void Draw(int32_t X, int32_t Y, TGraphic* graphic);
  void Draw(TFloatPoint xy, TGraphic* graphic);
  // The part srcRect of the graphic (never transformed) drawn at destRect.
  void DrawSubRect(const TRect& destRect, TGraphic* graphic, const TRect& srcRect);
  int32_t DrawText(const String& text, TRect& dest, uint32_t format);
  void Ellipse(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
  void Ellipse(TFloatPoint p1, TFloatPoint p2);
  void Ellipse(const TFloatRect& r);
  void FillRect(const TRect& rect);
  void FillRect(const TFloatRect& rect);
  // The rectangle's outline as lines with the pen (no fill).
  void LineRect(const TFloatRect& r);
  void LineRect(const TRect& r);
  void Polygon(const std::vector<TPoint>& points);
  void Polygon(const TFloatPointDynArray& points);
  void PolygonShadow(const TFloatPointDynArray& points, TColorBytes shadowColor, float sigma);
  void Polyline(const std::vector<TPoint>& points);
  void Polyline(const TFloatPointDynArray& points);
  void Rectangle(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
  void Rectangle(const TRect& r);
  void Rectangle(TFloatPoint p1, TFloatPoint p2);
  void Rectangle(const TFloatRect& r);
  void RoundRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3);
  void RoundRect(TFloatPoint p1, TFloatPoint p2, TFloatPoint diameter);
  void RoundRect(const TFloatRect& r, TFloatPoint diameter);
  void InvertRect(const TRect& rect);
  void StretchDraw(const TRect& rect, TGraphic* graphic);
  void StretchDraw(const TFloatRect& rect, TGraphic* graphic);
  // The graphic scaled to destRect by area averaging (ClipRect is consulted).
  void ResampleDraw(const TRect& destRect, TGraphic* graphic);
  void TextOut(int32_t x, int32_t y, const String& text);
  void TextRect(const TRect& rect, int32_t x, int32_t y, const String& text);
  // Two-colour gradient fills through FillGradientPolygon (ClipRect is consulted).
  void GradientPolygon(const std::vector<TPoint>& points, TColor leftTopColor, TColor rightBottomColor,
                       TGradientOrientation orientation, TGradientCurve gradientCurve, bool drawBorder);
  void GradientPolygon(const TFloatPointDynArray& points, TColor leftTopColor, TColor rightBottomColor,
                       TGradientOrientation orientation, TGradientCurve gradientCurve, bool drawBorder);
  void FillGradient(const TFloatRect& rect, TColor leftTopColor, TColor rightBottomColor,
                    TGradientOrientation orientation, TGradientCurve gradientCurve, bool drawBorder);
  void FillGradient(const TRect& rect, TColor leftTopColor, TColor rightBottomColor,
                    TGradientOrientation orientation, TGradientCurve gradientCurve, bool drawBorder);

  // ---- pen, brush and font from platform values

  void SetPen(TPen* pen);
  void SetPenColor(TColor colour);
  void SetPenColor(TColor colour, float alpha);
  void SetBrush(TBrush* brush);
  void SetBrush(TColor colour, TBrushStyle style);
  void SetBrushColor(TColor colour);
  void SetBrushColor(TColor colour, float alpha);
  void SetFont(TFont* font);
  // Points at PixelsPerInch: the font height becomes −points × ppi / 72.
  void SetFontSize(int32_t points);

 protected:
  // ---- primitives (slots 0 to 27), device coordinates

  virtual void DoPlotPixel(TFloatPoint xy, TColorBytes colour) = 0;
  virtual void DoHorizLine(int32_t xs, int32_t y, int32_t xe) = 0;
  virtual void DoVertLine(int32_t x, int32_t ys, int32_t ye) = 0;
  virtual void DoArc(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4) = 0;
  virtual void DoPie(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4) = 0;
  virtual void DoAlphaBlend(int32_t x, int32_t y, TBMPPW32Bits* wrapper, int32_t w, int32_t h, const TRect& clipRect) = 0;
  virtual void DoBrushCopy(const TRect& dest, TBitmap* bitmap, const TRect& source, TColor colour) = 0;
  virtual void DoCopyRect(const TRect& dest, TCanvas* canvas, const TRect& source) = 0;
  virtual void DoDraw(int32_t x, int32_t y, TGraphic* graphic) = 0;
  virtual void DoDrawSubRect(const TRect& destRect, TGraphic* graphic, const TRect& srcRect);
  virtual int32_t DoDrawText(const String& text, TRect& dest, uint32_t format) = 0;
  virtual void DoEllipse(TFloatPoint p1, TFloatPoint p2) = 0;
  virtual void DoFillRect(const TRect& rect) = 0;
  virtual void DoLine(TFloatPoint from, TFloatPoint to) = 0;
  virtual void DoPolygon(const std::vector<TPoint>& points) = 0;
  virtual void DoPolygonF(const TFloatPointDynArray& points);
  virtual void DoPolygonShadow(const TFloatPointDynArray& points, TColorBytes shadowColor, float sigma);
  virtual void DoPolyline(const std::vector<TPoint>& points) = 0;
  virtual void DoPolylineF(const TFloatPointDynArray& points);
  virtual void DoRectangle(TFloatPoint p1, TFloatPoint p2) = 0;
  virtual void DoRoundRect(TFloatPoint p1, TFloatPoint p2, TFloatPoint diameter) = 0;
  virtual void DoInvertRect(const TRect& rect) = 0;
  virtual void DoStretchDraw(const TRect& rect, TGraphic* graphic) = 0;
  virtual void DoResampleDraw(const TRect& destRect, TGraphic* graphic);
  virtual void DoTextOut(int32_t x, int32_t y, const String& text) = 0;
  virtual void DoTextRect(const TRect& rect, int32_t x, int32_t y, const String& text) = 0;
  virtual void DoGradientPolygon(const TFloatPointDynArray& points, TColor leftTopColor, TColor rightBottomColor,
                                 TGradientOrientation orientation, TGradientCurve curve, bool drawBorder);
  virtual void DoFillGradient(const TFloatRect& rect, TColor leftTopColor, TColor rightBottomColor,
                              TGradientOrientation orientation, TGradientCurve curve, bool drawBorder);

  // Turns the transform off for the life of the guard (device coordinates passed on to public
  // operations), then back to what it was.
  class TTransformSuspension {
   public:
    explicit TTransformSuspension(TVirtualCanvas* c) : FCanvas(c), FWasOn(c->FTransformOn) { c->FTransformOn = false; }
    ~TTransformSuspension() { FCanvas->FTransformOn = FWasOn; }
    TTransformSuspension(const TTransformSuspension&) = delete;
    TTransformSuspension& operator=(const TTransformSuspension&) = delete;

   private:
    TVirtualCanvas* FCanvas;
    bool FWasOn;
  };

  void UpdateTransformOn();

  int32_t FGroupDepth = 0;
  TRect FDrawRect;
  TRect FClipRect;
  TDoubleRect FClipDoubleRect;
  TPoint FOffsetInt;
  TFloatPoint FOffset;
  double FScale = 1.0;
  int32_t FScaleDiv256 = 256;
  bool FTransformOn = false;

 private:
  // The float rectangle's whole-pixel hull for DrawRect.
  void UnionF(const TFloatRect& r);
  void InclusionF(TFloatPoint p);
};

// The virtual canvas on a platform canvas (not owned; the owner sets `Canvas` after creation).
// The pen, brush and font setters touch the platform objects only when the value changes.
class TDrawCanvas : public TVirtualCanvas {
  VT_CLASS(TDrawCanvas, TVirtualCanvas)
 public:
  TDrawCanvas() = default;
  explicit TDrawCanvas(TCanvas* canvas) { FCanvas = canvas; }

  TCanvas* Canvas() const { return FCanvas; }
  void SetCanvas(TCanvas* canvas) { FCanvas = canvas; }

  TRect IntrinsicClipRect() override;
  bool CanDraw() override;
  using TVirtualCanvas::SetBrushColor;
  using TVirtualCanvas::SetPenColor;
  void SetPenColor(TColorBytes colour) override;
  void SetPenWidth(float width) override;
  void SetPenStyle(TPenStyle style) override;
  TPenStyle GetPenStyle() override;
  void SetPenMode(TPenMode mode) override;
  void SetBrushColor(TColorBytes colour) override;
  void SetBrushStyle(TBrushStyle style) override;
  void SetFontName(const String& name) override;
  void SetFontHeight(float height) override;
  void SetFontColor(TColor colour) override;
  void SetFontStyle(TFontStyles style) override;
  void SetFontRotation(float degrees) override;
  TSize TextExtent(const String& text) override;
  int32_t TextHeight(const String& text) override;
  int32_t TextWidth(const String& text) override;
  int32_t PixelsPerInch() override;

  // The platform font's size in points.
  void SetFontSize(int32_t points);
  int32_t GetFontSize();

 protected:
  void DoPlotPixel(TFloatPoint xy, TColorBytes colour) override;
  void DoHorizLine(int32_t xs, int32_t y, int32_t xe) override;
  void DoVertLine(int32_t x, int32_t ys, int32_t ye) override;
  void DoArc(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4) override;
  void DoPie(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4) override;
  void DoAlphaBlend(int32_t x, int32_t y, TBMPPW32Bits* wrapper, int32_t w, int32_t h, const TRect& clipRect) override;
  void DoBrushCopy(const TRect& dest, TBitmap* bitmap, const TRect& source, TColor colour) override;
  void DoCopyRect(const TRect& dest, TCanvas* canvas, const TRect& source) override;
  void DoDraw(int32_t x, int32_t y, TGraphic* graphic) override;
  int32_t DoDrawText(const String& text, TRect& dest, uint32_t format) override;
  void DoEllipse(TFloatPoint p1, TFloatPoint p2) override;
  void DoFillRect(const TRect& rect) override;
  void DoLine(TFloatPoint from, TFloatPoint to) override;
  void DoPolygon(const std::vector<TPoint>& points) override;
  void DoPolyline(const std::vector<TPoint>& points) override;
  void DoRectangle(TFloatPoint p1, TFloatPoint p2) override;
  void DoRoundRect(TFloatPoint p1, TFloatPoint p2, TFloatPoint diameter) override;
  void DoInvertRect(const TRect& rect) override;
  void DoStretchDraw(const TRect& rect, TGraphic* graphic) override;
  void DoTextOut(int32_t x, int32_t y, const String& text) override;
  void DoTextRect(const TRect& rect, int32_t x, int32_t y, const String& text) override;

  TCanvas* FCanvas = nullptr;
};

}  // namespace vt
