// UGraphicUtils: the bitmap toolbox. `IBitmap` is the reference-counted named bitmap in which
// icons and off-screen images travel between the icon cache, the controls and the component set
// (implemented by `TXBitmap`); the two-colour gradients (plain bands, and a textured variant
// computed through a pluggable effect such as `TGradientBrushMetalFX`); alpha masks, computed in
// parallel bands for large bitmaps; alpha blending of 32-bit bitmaps onto a platform canvas;
// colourising and HSL adjustment; arrow triangles; image-list rendering; and the small
// process-wide pool of temporary bitmaps every off-screen drawing step uses.
//
// The pool may be used from any thread (a bitmap taken from it belongs to the taker alone); the
// rest works on bitmaps and canvases that belong to the calling thread.
//
// The custom controls' module routines `ColorToPixel32`, `GradientFillVertical` and
// `GradientFillHorizontal` live here as well, beside the other gradients.
#pragma once

#include <vector>

#include "Libraries/UBitmapScanline.h"
#include "Libraries/UDrawCanvas.h"
#include "Libraries/XClasses.h"
#include "platform/gui/ImgList.h"

namespace vt {

using TSingleDynArray = std::vector<float>;

// ---- reference-counted bitmaps

class IGraphic : public virtual IRefCounted {
 public:
  virtual TGraphic* GetGraphic() = 0;
  virtual String GetName() = 0;
  virtual void SetName(const String& name) = 0;
  virtual int32_t GetWidth() = 0;
  virtual int32_t GetHeight() = 0;
  // True for a pf32bit bitmap.
  virtual bool HasAlpha() = 0;

 protected:
  ~IGraphic() = default;
};

class IBitmap : public virtual IRefCounted {
 public:
  virtual TBitmap* GetBitmap() = 0;
  virtual int32_t GetWidth() = 0;
  virtual int32_t GetHeight() = 0;
  virtual TCanvas* GetCanvas() = 0;
  virtual TPixelFormat GetPixelFormat() = 0;
  virtual void SetSize(int32_t w, int32_t h) = 0;
  // Resamples the content to w × h (ResizeBitmapKeepAlpha).
  virtual void Resize(int32_t w, int32_t h) = 0;
  virtual void DrawTo(TCanvas* canvas, int32_t x, int32_t y) = 0;
  // A 32-bit bitmap is alpha-blended; any other is drawn transparent (its transparent colour).
  virtual void BlendTo(TCanvas* canvas, int32_t x, int32_t y) = 0;
  // At another size a resized clone is blended; the bitmap itself is unchanged.
  virtual void BlendTo(TCanvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  virtual Ref<IGraphic> AsGraphic() = 0;
  // A new bitmap with the same pixel format and pixels; the name is not copied.
  virtual Ref<IBitmap> Clone() = 0;

 protected:
  ~IBitmap() = default;
};

// The implementation of both interfaces: a name and an owned platform bitmap. Lives as long as a
// reference to it exists.
class TXBitmap : public TRefCountedObject, public IBitmap, public IGraphic {
  VT_CLASS(TXBitmap, TRefCountedObject)
 public:
  // A 0 × 0 bitmap of that pixel format.
  explicit TXBitmap(TPixelFormat aPixelFormat);
  // Takes the bitmap over (it is freed with this object).
  static TXBitmap* Capture(TBitmap* aBitmap);
  ~TXBitmap() override;

  int AddRef() override { return TRefCountedObject::AddRef(); }
  int Release() override { return TRefCountedObject::Release(); }

  const String& Name() const { return FName; }
  TBitmap* Bitmap() const { return FBitmap; }
  bool GetTransparent() const;
  void SetTransparent(bool v);
  TPixelFormat PixelFormat() const;
  void LoadFromStream(TStream* aStream);

  // IGraphic
  TGraphic* GetGraphic() override { return FBitmap; }
  String GetName() override { return FName; }
  void SetName(const String& name) override { FName = name; }
  int32_t GetWidth() override;
  int32_t GetHeight() override;
  bool HasAlpha() override;
  // IBitmap
  TBitmap* GetBitmap() override { return FBitmap; }
  TCanvas* GetCanvas() override;
  TPixelFormat GetPixelFormat() override { return PixelFormat(); }
  void SetSize(int32_t w, int32_t h) override;
  void Resize(int32_t w, int32_t h) override;
  void DrawTo(TCanvas* canvas, int32_t x, int32_t y) override;
  void BlendTo(TCanvas* canvas, int32_t x, int32_t y) override;
  void BlendTo(TCanvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height) override;
  Ref<IGraphic> AsGraphic() override { return Ref<IGraphic>(this); }
  Ref<IBitmap> Clone() override;

 private:
  TXBitmap() = default;
  String FName;
  TBitmap* FBitmap = nullptr;
};

// ---- temporary bitmaps

// A bitmap of w × h in that pixel format, from the pool when one is there (an exact match is
// preferred, else the last pooled one is reformatted), else new; null when w or h is 0 or less.
// Its pixels are undefined; it is not transparent and its alpha format is afIgnored. The caller
// owns it until ReleaseTempBitmap. A size that cannot be allocated raises EOutOfMemory. Any thread.
TBitmap* AcquireTempBitmap(int32_t w, int32_t h, TPixelFormat pixelFormat);
// Pools the bitmap when it is not transparent, has fewer than 65536 pixels and the pool holds
// fewer than 4; frees it otherwise. Null does nothing. Any thread.
void ReleaseTempBitmap(TBitmap* bitmap);
// The number of pooled bitmaps (for tests).
int TempBitmapPoolCount();

// ---- blending onto a platform canvas

// Nothing for null; the 32-bit bitmap drawn with BlendWrapperToCanvas at its full size.
void BlendBitmapTo(TCanvas* canvas, int32_t x, int32_t y, TBitmap* bitmap);
// The wrapper's w × h (each cut to the wrapper's size) blended over the canvas at (x, y): alpha
// 255 copies, 0 leaves the canvas, between gives (d × (255 − a) + s × a) >> 8 per colour and
// alpha 0. On a canvas without an image behind it (a control's paint) the pixels cannot be read
// back and are drawn source-over instead. clipRect is not consulted: the canvas clips.
void BlendWrapperToCanvas(TCanvas* canvas, int32_t x, int32_t y, TBMPPW32Bits* wrapper, int32_t w, int32_t h,
                          const TRect& clipRect);
// The blend of one row of n pixels of src over dst (the rule above).
void BlendRow(TColorBytes* dst, const TColorBytes* src, int32_t n);

// ---- gradients

// Weights from 0 to 1 along the curve for the length of the array (a single entry gets 0).
void MakeGradientCurve(TSingleDynArray& weights, TGradientCurve curve);
// The weight of step i for the step 1 / e (single precision) of a curve.
float GradientCurveWeight(TGradientCurve curve, int32_t i, float step);

void FillGradientRect(TCanvas* canvas, const TRect& rect, TColor color1, TColor color2,
                      TGradientOrientation orientation, TGradientCurve curve);
// One band per row (goVertical) or column (goHorizontal) from color1 to color2; nothing when the
// rectangle is one line or less in that direction. The brush colour changes only between bands
// of different colours.
void FillGradientRect(TVirtualCanvas* canvas, const TRect& rect, TColor color1, TColor color2,
                      TGradientOrientation orientation, TGradientCurve curve);

// Turns the weights of one line of a gradient into those drawn for line rowID.
class TFillGradientFX : public TObject {
  VT_CLASS(TFillGradientFX, TObject)
 public:
  // dstData must be at least as long as srcData.
  virtual void Process(const TSingleDynArray& srcData, TSingleDynArray& dstData, int32_t rowID) = 0;
};

// Brushed metal: every line's weights perturbed by a sine table scaled by a fixed pseudo-random
// amplitude per line.
class TGradientBrushMetalFX : public TFillGradientFX {
  VT_CLASS(TGradientBrushMetalFX, TFillGradientFX)
 public:
  TGradientBrushMetalFX(float maxDeviation, int32_t brushSize);
  void Process(const TSingleDynArray& srcData, TSingleDynArray& dstData, int32_t rowID) override;

  float DeviationRatio = 0;
  float SinTable[512] = {};

  // The class's seed table (512 values, the same on every run).
  static const uint16_t* Seeds();
};

// The gradient with fx applied to every line, computed into a temporary 32-bit bitmap and drawn
// once; exactly FillGradientRect when fx is null or the screen has 14 bits of colour or fewer.
void FillGradientRectFX(TVirtualCanvas* canvas, const TRect& rect, TColor color1, TColor color2,
                        TGradientOrientation orientation, TFillGradientFX* fx, TGradientCurve curve);

// ---- alpha masks and pixel tools (32-bit bitmaps unless said otherwise)

// Alpha matchAlpha where b, g, r equal the colour's, otherAlpha elsewhere; colours untouched.
// From 50,001 pixels up the rows are split into height div 128 bands (at least 2) run in
// parallel on the worker pool.
void AlphaMaskBitmap(TBitmap* bitmap, TColorBytes colour, uint8_t matchAlpha, uint8_t otherAlpha);
void AlphaMaskBitmapByColor(TBitmap* bitmap, TColor colour, uint8_t matchAlpha, uint8_t otherAlpha);
// The mask over the bands of AlphaMaskBands, run as one ParallelFor on the worker pool (inline on
// a worker thread or without a pool); returns when every band is done.
void ThreadedAlphaMask(const TBMPPW32Bits& wrapper, TColorBytes colour, uint8_t matchAlpha, uint8_t otherAlpha);
// The bands ThreadedAlphaMask uses for a height: (first row, last row) each.
std::vector<std::pair<int32_t, int32_t>> AlphaMaskBands(int32_t height);
void PremultiplyAlpha(TBitmap* bitmap);
// The 256-entry ramp from c1 to c2: c1 + floor((c2 − c1) × i / 256) per channel.
void BuildColorRamp(TColor darkColor, TColor lightColor, TColorBytes* ramp);
// Recolours every pixel of a 24-bit or 32-bit bitmap by its luminance (5r + 9g + 2b) >> 4 on the
// ramp from darkColor to lightColor; alpha stays.
void ColorizeBitmap(TBitmap* bitmap, TColor darkColor, TColor lightColor);
// flags bit 0: white background under the bitmap, and drawn transparent.
void DrawBitmapColorized(TCanvas* canvas, int32_t x, int32_t y, TBitmap* bitmap, TColor darkColor, TColor lightColor,
                         uint32_t flags);
void AdjustBitmapHSL(TBitmap* bitmap, float dh, float ds, float fl);
// Halves a 24-bit bitmap by averaging 2 × 2 pixels.
void HalveBitmap24(TBitmap* bitmap);
// Resamples the bitmap to w × h, keeping its transparency and pixel format. A size that cannot be
// allocated raises EOutOfMemory with the bitmap unchanged.
void ResizeBitmapKeepAlpha(TBitmap* bitmap, int32_t w, int32_t h);

// ---- arrows

enum TArrowTriangleDirection { atdRight, atdUp, atdLeft, atdDown };

// The platform polygon (current pen and brush) of the arrow with its tip at (cx, cy), size pixels
// long and 2 × size wide.
void DrawArrowTriangle(TArrowTriangleDirection direction, TCanvas* canvas, int32_t cx, int32_t cy, int32_t size);
void DrawArrowInRect(TArrowTriangleDirection direction, TCanvas* canvas, const TRect& rect);
// The three points DrawArrowTriangle draws.
std::vector<TPoint> ArrowTrianglePoints(TArrowTriangleDirection direction, int32_t cx, int32_t cy, int32_t size);

// ---- image lists and text

void ImageListToBitmap(TCustomImageList* list, int32_t index, TBitmap* bitmap, TColor backColor, TBrushStyle backStyle);
Ref<IBitmap> ImageListToBitmap(TCustomImageList* list, int32_t index, TColor backColor, TBrushStyle backStyle);
void DrawImageListTransparent(TCanvas* canvas, int32_t x, int32_t y, TCustomImageList* list, int32_t index);
void DrawImageListDisabled(TCanvas* canvas, int32_t x, int32_t y, TCustomImageList* list, int32_t index);
TSize CanvasTextExtent(TCanvas* canvas, const String& text);
TSize CanvasTextExtentMultiLine(TCanvas* canvas, const String& text);
void RotateFont(TFont* font, float degrees);
TPoint OffsetPoint(TPoint p, int32_t dx, int32_t dy);
int32_t ScreenColorDepth();

// ---- the custom controls' module routines

// An opaque pixel value $FFRRGGBB (system colours resolved).
uint32_t ColorToPixel32(TColor color);
// The same value under the name the vector-graphics callers use.
inline uint32_t ColorToARGB(TColor color) { return ColorToPixel32(color); }
// Row i of n = height filled with BlendColors(c1, c2, i / n): starts at c1 and ends one step short
// of c2. The brush colour changes only when the row's colour does.
void GradientFillVertical(TCanvas* canvas, const TRect& rect, TColor c1, TColor c2);
// The same by columns.
void GradientFillHorizontal(TCanvas* canvas, const TRect& rect, TColor c1, TColor c2);

// Module start-up (the empty pool) and shut-down (pooled bitmaps freed).
void InitGraphicUtils();
void FiniGraphicUtils();

}  // namespace vt
