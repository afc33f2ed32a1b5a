// UBitmapRenderer: `TBMPWRRenderer` paints horizontal spans into a 32-bit pixel wrapper with a
// solid colour (mode 0), a vertical gradient (mode 1) or a per-column colour table (mode 2). The
// custom control keeps one over its paint bitmap; its 3D buttons paint their faces and the tree
// view clears its background through it. The owner sets the fields directly before painting.
// One thread at a time, like the wrapper.
#pragma once

#include <functional>
#include <vector>

#include "Libraries/UBitmapScanline.h"
#include "Libraries/UDrawCanvas.h"

namespace vt {

// Paints pixels x1 to x2 (both included) of row y; coverage holds one byte per pixel of the span,
// or is null for full coverage.
using TSpanProc = std::function<void(int32_t x1, int32_t y, int32_t x2, const uint8_t* coverage)>;

class TBMPWRRenderer : public TObject {
  VT_CLASS(TBMPWRRenderer, TObject)
 public:
  // The wrapper (a TBMPPW32Bits, not owned); bounds (0, 0, its width, its height); mode 0,
  // colours zero, curve gcLinear.
  explicit TBMPWRRenderer(TBMPPixelWrapper* wrapper);

  // Every row of rect ∩ FBounds painted with the span procedure; nothing when that is empty.
  void FillRect(const TRect& rect);
  // The span procedure of FMode (mode 2 builds the column table first); any other mode fails an
  // assertion.
  TSpanProc GetSpanProc();
  // The column table of mode 2: FBounds.Right + 1 colours, indexed by x.
  void BuildColumnColors();

  void RenderSolidSpan(int32_t x1, int32_t y, int32_t x2, const uint8_t* coverage);
  void RenderVerticalGradientSpan(int32_t x1, int32_t y, int32_t x2, const uint8_t* coverage);
  void RenderColumnSpan(int32_t x1, int32_t y, int32_t x2, const uint8_t* coverage);

  TBMPPixelWrapper* FWrapper;
  TRect FBounds;
  TColorBytes FSolidColor;
  uint8_t FMode = 0;
  TColorBytes FColor1, FColor2;
  TFloatPoint FStartPoint, FEndPoint;
  TGradientCurve FCurve = gcLinear;
  std::vector<TColorBytes> FColumnColors;

 private:
  void PaintSpan(int32_t x1, int32_t y, int32_t x2, TColorBytes colour, const uint8_t* coverage);
};

// t in 0..1 shaped by the curve: gcRound 0.5 + sign(2t − 1) × (2t − 1)² / 2, gcSpiked
// 0.5 + sign(2t − 1) × √|2t − 1| / 2, gcLinear unchanged.
float ShapeGradientT(float t, TGradientCurve curve);

}  // namespace vt
