// UBitmapScanline: direct, bounds-aware access to the pixels of a 24-bit or 32-bit bitmap.
// Everything drawn pixel by pixel goes through these wrappers: the canvas's alpha blending, the
// alpha masks and colourising, the span renderer and the custom controls' paint bitmap.
//
// A wrapper does not own its bitmap; it computes the row addresses once, so the bitmap must not
// be resized, reformatted, assigned or freed while the wrapper is in use. Coordinates are signed;
// coverages are bytes (0 nothing, 255 full); colours are TColorBytes (alpha 0 transparent).
// GetPixel, SetPixel, PixelAddress and BlendAt do no bounds checks: callers pass pixels inside.
// One thread at a time.
#pragma once

#include <vector>

#include "Libraries/UColor.h"
#include "Libraries/UFloatPoint.h"
#include "platform/gui/Graphics.h"

namespace vt {

// The core per-pixel blend: k = ((a + 1) × (coverage + 1) − 1) / 256 of the colour's alpha;
// k = 0 leaves the pixel, k = 255 stores the colour, otherwise each of the four bytes moves
// towards the colour by (k + 1) / 256.
TColorBytes BlendPixelColor(TColorBytes pixel, TColorBytes colour, uint8_t coverage);

class TBMPPixelWrapper : public TObject {
  VT_CLASS(TBMPPixelWrapper, TObject)
 public:
  explicit TBMPPixelWrapper(TBitmap* bitmap);

  virtual TColorBytes GetPixel(int32_t x, int32_t y) = 0;
  virtual void SetPixel(int32_t x, int32_t y, TColorBytes colour) = 0;
  virtual uint8_t* PixelAddress(int32_t x, int32_t y) = 0;
  virtual void Fill(TColorBytes colour) = 0;
  // Rows max(Top, 0) to min(Height, Bottom) − 1, columns max(Left, 0) to min(Width, Right) − 1.
  virtual void FillRect(const TRect& rect, TColorBytes colour) = 0;
  virtual void BlendPixel(int32_t x, int32_t y, TColorBytes colour, uint8_t coverage);
  // Anti-aliased point spread over four pixels from its 24.8 fixed-point position.
  virtual void PlotSubPixel(TFloatPoint point, TColorBytes colour, uint8_t coverage);
  virtual void BlendAt(uint8_t* pixel, TColorBytes colour, uint8_t coverage) = 0;
  // Colour from colourB at the left end to colourA at the right, coverage from coverageA to
  // coverageB; both ends included.
  virtual void GradientHorizLine(int32_t x1, int32_t y, int32_t x2, TColorBytes colourA, TColorBytes colourB,
                                 uint8_t coverageA, uint8_t coverageB);
  virtual void BlendSpan(uint8_t* pixel, int32_t count, TColorBytes colour, const uint8_t* coverages);
  // Both ends included, clipped to the bitmap.
  virtual void HorizLine(int32_t x1, int32_t y, int32_t x2, TColorBytes colour, uint8_t coverage);
  virtual void VertLine(int32_t x, int32_t y1, int32_t y2, TColorBytes colour, uint8_t coverage);
  // Column Right included, row Bottom excluded.
  virtual void BlendRect(const TRect& rect, TColorBytes colour, uint8_t coverage);
  // Dotted frame by exclusive or with $808080 on the even absolute coordinates.
  virtual void DrawFocusRect(const TRect& rect);
  // Copies a rectangle of the bitmap to another place of it (overlap-safe); the source is clipped
  // to the bitmap, a negative destination does nothing.
  virtual void MoveRect(const TRect& source, TPoint dest);
  virtual void AddPixel(int32_t x, int32_t y, TColorBytes colour);
  virtual void XorPixel(int32_t x, int32_t y, TColorBytes colour);

  // 3 for pf24bit, 4 for pf32bit; any other format fails an assertion.
  int32_t BytesPerPixel() const;
  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  TPixelFormat PixelFormat() const { return FPixelFormat; }
  uint8_t* ScanLine(int32_t y) const { return FScanLines[static_cast<size_t>(y)]; }
  size_t RowCount() const { return FScanLines.size(); }

 protected:
  bool Inside(int32_t x, int32_t y) const { return x >= 0 && y >= 0 && x < FWidth && y < FHeight; }

  std::vector<uint8_t*> FScanLines;
  TPixelFormat FPixelFormat;
  int32_t FWidth;
  int32_t FHeight;
};

class TBMPPW24Bits : public TBMPPixelWrapper {
  VT_CLASS(TBMPPW24Bits, TBMPPixelWrapper)
 public:
  // The bitmap must be pf24bit (assertion).
  explicit TBMPPW24Bits(TBitmap* bitmap);
  TColorBytes GetPixel(int32_t x, int32_t y) override;
  void SetPixel(int32_t x, int32_t y, TColorBytes colour) override;
  uint8_t* PixelAddress(int32_t x, int32_t y) override;
  void Fill(TColorBytes colour) override;
  void FillRect(const TRect& rect, TColorBytes colour) override;
  void BlendAt(uint8_t* pixel, TColorBytes colour, uint8_t coverage) override;
};

class TBMPPW32Bits : public TBMPPixelWrapper {
  VT_CLASS(TBMPPW32Bits, TBMPPixelWrapper)
 public:
  // The bitmap must be pf32bit (assertion).
  explicit TBMPPW32Bits(TBitmap* bitmap);
  TColorBytes GetPixel(int32_t x, int32_t y) override;
  void SetPixel(int32_t x, int32_t y, TColorBytes colour) override;
  uint8_t* PixelAddress(int32_t x, int32_t y) override;
  void Fill(TColorBytes colour) override;
  void FillRect(const TRect& rect, TColorBytes colour) override;
  void PlotSubPixel(TFloatPoint point, TColorBytes colour, uint8_t coverage) override;
  void BlendAt(uint8_t* pixel, TColorBytes colour, uint8_t coverage) override;
  void BlendSpan(uint8_t* pixel, int32_t count, TColorBytes colour, const uint8_t* coverages) override;
  void HorizLine(int32_t x1, int32_t y, int32_t x2, TColorBytes colour, uint8_t coverage) override;
  void XorPixel(int32_t x, int32_t y, TColorBytes colour) override;

  // Plain copy of the source's pixels with its top-left corner at (x, y), clipped.
  void CopyFrom(TBMPPW32Bits* source, int32_t x, int32_t y);
  void SetAlpha(uint8_t a);
};

// A new wrapper for a pf24bit or pf32bit bitmap, null for any other format; the caller frees it.
TBMPPixelWrapper* CreatePixelWrapper(TBitmap* bitmap);

}  // namespace vt
