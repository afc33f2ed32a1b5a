/*
 * Reads, blends and fills pixels directly in the memory of 24-bit and 32-bit bitmaps. The base
 * constructor stores the address of each row, so a wrapper is usable only while the bitmap keeps
 * that pixel memory. The base class builds lines, rectangles and moves on the pixel operations of
 * the two derived classes, and the 32-bit class has its own faster forms of several. GetPixel,
 * SetPixel, PixelAddress, BlendAt and BlendSpan check no bounds; the line and rectangle operations
 * clip before they reach them. Blending with partial coverage goes through BlendPixelColor.
 */
#include "Libraries/UBitmapScanline.h"

#include <algorithm>
#include <cstring>

namespace vt {

namespace {

// Called in the initialiser list, so a null or wrongly formatted bitmap fails here before the base
// constructor reads from it.
TBitmap* Check24(TBitmap* b) {
  if (!b || b->PixelFormat() != pf24bit) AssertFailed(u"Assertion failure", "UBitmapScanLine", 799);
  return b;
}

TBitmap* Check32(TBitmap* b) {
  if (!b || b->PixelFormat() != pf32bit) AssertFailed(u"Assertion failure", "UBitmapScanLine", 893);
  return b;
}

// Memory order is b, g, r, a, which Store32 mirrors.
TColorBytes Load32(const uint8_t* p) { return TColorBytes{p[0], p[1], p[2], p[3]}; }

void Store32(uint8_t* p, TColorBytes c) {
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
  p[3] = c.a;
}

}  // namespace

// Combines alpha and coverage into one opacity k. When either is 255, k equals the other; 128 with
// 128 gives 65. The alpha channel is mixed like the colours.
TColorBytes BlendPixelColor(TColorBytes pixel, TColorBytes colour, uint8_t coverage) {
  const uint32_t k = (static_cast<uint32_t>(colour.a) * coverage + colour.a + coverage) >> 8;
  if (k == 0) return pixel;
  // Reached only when alpha and coverage are both 255.
  if (k == 255) return colour;
  // The weights add up to 257, so mixing equal values returns that value and the largest sum, 255
  // * 257 = 65535, still shifts down to 255. With k = 127, 200 over 100 gives (200 * 128 + 100 *
  // 129) >> 8 = 150.
  const uint32_t w = k + 1, v = 256 - k;
  const auto mix = [w, v](uint8_t c, uint8_t p) { return static_cast<uint8_t>((c * w + p * v) >> 8); };
  return TColorBytes{mix(colour.b, pixel.b), mix(colour.g, pixel.g), mix(colour.r, pixel.r), mix(colour.a, pixel.a)};
}

// ---- base

VT_IMPLEMENT_CLASS(TBMPPixelWrapper, TObject)
VT_IMPLEMENT_CLASS(TBMPPW24Bits, TBMPPixelWrapper)
VT_IMPLEMENT_CLASS(TBMPPW32Bits, TBMPPixelWrapper)

TBMPPixelWrapper::TBMPPixelWrapper(TBitmap* bitmap)
    : FPixelFormat(bitmap->PixelFormat()), FWidth(bitmap->Width()), FHeight(bitmap->Height()) {
  if (FHeight <= 0 || FWidth <= 0) {
    FHeight = std::max(FHeight, 0);
    // No rows means no row table, and ScanLine must not be asked for row 0.
    if (FHeight == 0) return;
  }
  auto* row0 = static_cast<uint8_t*>(bitmap->ScanLine(0));
  // The distance between the first two rows includes any padding and is negative when the bitmap
  // is stored bottom-up. A single row has no second one to measure and needs no stride.
  const ptrdiff_t stride = FHeight >= 2 ? static_cast<uint8_t*>(bitmap->ScanLine(1)) - row0 : 0;
  FScanLines.resize(static_cast<size_t>(FHeight));
  for (int32_t y = 0; y < FHeight; ++y) FScanLines[static_cast<size_t>(y)] = row0 + y * stride;
}

int32_t TBMPPixelWrapper::BytesPerPixel() const {
  switch (FPixelFormat) {
    case pf24bit: return 3;
    case pf32bit: return 4;
    default: AssertFailed(u"Assertion failure", "UBitmapScanLine", 456);
  }
}

// The checked counterpart of BlendAt: points outside the bitmap are ignored.
void TBMPPixelWrapper::BlendPixel(int32_t x, int32_t y, TColorBytes colour, uint8_t coverage) {
  if (Inside(x, y) && coverage != 0) BlendAt(PixelAddress(x, y), colour, coverage);
}

namespace {

// The four weights of a sub-pixel point, or false when the point is dropped: a negative fixed
// coordinate lies outside (its truncated fraction would give weights out of range).
bool SubPixelWeights(TFloatPoint point, uint8_t coverage, int32_t& x, int32_t& y, uint32_t w[4]) {
  const TPoint f = FloatPointToFixed8(point);
  if (coverage == 0 || f.X < 0 || f.Y < 0) return false;
  // The fixed coordinates count 1/256 of a pixel: the quotient is the pixel, the remainder the
  // position within it.
  x = f.X / 256;
  y = f.Y / 256;
  const uint32_t fx = static_cast<uint32_t>(f.X % 256), fy = static_cast<uint32_t>(f.Y % 256), o = coverage;
  // Order: the pixel itself, its right neighbour, the one below, the one diagonally below. With
  // coverage 255, fx = 128 and fy = 0 the weights are 126, 127, 0 and 0. None exceeds 253 (255 *
  // 255 * 255 >> 16), so each fits a byte.
  w[0] = (o * (255 - fx) * (255 - fy)) >> 16;
  w[1] = (o * fx * (255 - fy)) >> 16;
  w[2] = (o * (255 - fx) * fy) >> 16;
  w[3] = (o * fx * fy) >> 16;
  return true;
}

}  // namespace

// Spreads the colour over the 2 by 2 pixels around the point. The point is dropped entirely unless
// all four lie in the bitmap, so nothing is drawn from the last column or row; the 32-bit class
// keeps the part that fits.
void TBMPPixelWrapper::PlotSubPixel(TFloatPoint point, TColorBytes colour, uint8_t coverage) {
  int32_t x, y;
  uint32_t w[4];
  if (!SubPixelWeights(point, coverage, x, y, w)) return;
  if (!(x + 1 < FWidth && y + 1 < FHeight)) return;
  BlendAt(PixelAddress(x, y), colour, static_cast<uint8_t>(w[0]));
  BlendAt(PixelAddress(x + 1, y), colour, static_cast<uint8_t>(w[1]));
  BlendAt(PixelAddress(x, y + 1), colour, static_cast<uint8_t>(w[2]));
  BlendAt(PixelAddress(x + 1, y + 1), colour, static_cast<uint8_t>(w[3]));
}

void TBMPPixelWrapper::GradientHorizLine(int32_t x1, int32_t y, int32_t x2, TColorBytes colourA, TColorBytes colourB,
                                         uint8_t coverageA, uint8_t coverageB) {
  if (y < 0 || y >= FHeight) return;
  if (x1 > x2) std::swap(x1, x2);
  // A single column would make span zero and the divisions below fail, so it gets the two colours
  // mixed about evenly and the mean coverage.
  if (x1 == x2) {
    BlendPixel(x1, y, BlendPixelColor(colourA, colourB, 127), static_cast<uint8_t>((coverageA + coverageB) / 2));
    return;
  }
  const int32_t span = x2 - x1;
  // The ends are not clipped: BlendPixel drops the columns outside, and the proportions stay those
  // of the whole line.
  for (int32_t x = x1; x <= x2; ++x) {
    const auto t = static_cast<uint8_t>((x2 - x) * 255 / span);
    const auto cov = static_cast<uint8_t>((coverageA * (x2 - x) + coverageB * (x - x1)) / span);
    BlendPixel(x, y, BlendPixelColor(colourA, colourB, t), cov);
  }
}

// The caller guarantees that count pixels from the address lie within the row and that coverages
// holds as many bytes.
void TBMPPixelWrapper::BlendSpan(uint8_t* pixel, int32_t count, TColorBytes colour, const uint8_t* coverages) {
  const int32_t bpp = BytesPerPixel();
  for (int32_t i = 0; i < count; ++i) BlendAt(pixel + i * bpp, colour, coverages[i]);
}

// Both ends are painted and may come in either order. A line wholly outside is rejected before
// clamping, which would otherwise pull it onto the edge column.
void TBMPPixelWrapper::HorizLine(int32_t x1, int32_t y, int32_t x2, TColorBytes colour, uint8_t coverage) {
  if (y < 0 || y >= FHeight) return;
  if (x1 > x2) std::swap(x1, x2);
  if (x2 < 0 || x1 >= FWidth) return;
  x1 = std::max(x1, 0);
  x2 = std::min(x2, FWidth - 1);
  // The AND is 255 only when coverage and alpha both are, the one case where the old pixel does
  // not matter.
  if ((coverage & colour.a) == 255) {
    for (int32_t x = x1; x <= x2; ++x) SetPixel(x, y, colour);
  } else {
    for (int32_t x = x1; x <= x2; ++x) BlendAt(PixelAddress(x, y), colour, coverage);
  }
}

void TBMPPixelWrapper::VertLine(int32_t x, int32_t y1, int32_t y2, TColorBytes colour, uint8_t coverage) {
  if (x < 0 || x >= FWidth) return;
  if (y1 > y2) std::swap(y1, y2);
  if (y2 < 0 || y1 >= FHeight) return;
  y1 = std::max(y1, 0);
  y2 = std::min(y2, FHeight - 1);
  // Only the coverage is tested here: at 255 the colour is stored as it is, whatever its alpha.
  if (coverage == 255) {
    for (int32_t y = y1; y <= y2; ++y) SetPixel(x, y, colour);
  } else {
    for (int32_t y = y1; y <= y2; ++y) BlendAt(PixelAddress(x, y), colour, coverage);
  }
}

void TBMPPixelWrapper::BlendRect(const TRect& rect, TColorBytes colour, uint8_t coverage) {
  if (rect.Right < 0 || rect.Left >= FWidth) return;
  const int32_t bottom = std::min(FHeight, rect.Bottom);
  // Only the rows are cut here; HorizLine cuts the columns.
  for (int32_t y = std::max(rect.Top, 0); y < bottom; ++y) HorizLine(rect.Left, y, rect.Right, colour, coverage);
}

// Draws a dotted frame by XOR, so a second call with the same rectangle restores the pixels.
void TBMPPixelWrapper::DrawFocusRect(const TRect& rect) {
  const TColorBytes c = TColorBytes::FromValue(0x808080);
  for (int32_t x = rect.Left; x < rect.Right; ++x) {
    // Dots fall on even bitmap coordinates, not on offsets from the rectangle, so the pattern does
    // not shift with the rectangle's position.
    if (x % 2 != 0) continue;
    XorPixel(x, rect.Top, c);
    XorPixel(x, rect.Bottom - 1, c);
  }
  for (int32_t y = rect.Top; y < rect.Bottom; ++y) {
    if (y % 2 != 0) continue;
    XorPixel(rect.Left, y, c);
    XorPixel(rect.Right - 1, y, c);
  }
}

void TBMPPixelWrapper::MoveRect(const TRect& source, TPoint dest) {
  // Sound form of the original's unchecked copy: the source is clipped to the bitmap, a negative
  // destination does nothing, and rows are walked bottom-up when moving down so that overlapping
  // rows are read before they are overwritten.
  if (dest.X < 0 || dest.Y < 0) return;
  TRect src;
  if (!IntersectRect(src, source, TRect{0, 0, FWidth, FHeight})) return;
  // What clipping took off the source's left and top is added to the destination, so the remaining
  // pixels land where they would have. A source starting at -5 sent to 10 becomes 0 sent to 15.
  dest.X += src.Left - source.Left;
  dest.Y += src.Top - source.Top;
  const int32_t bpp = BytesPerPixel();
  // Cut at the bitmap's right edge; a destination beyond it gives zero or less and ends the move.
  const int32_t bytes = std::min(FWidth - dest.X, src.Width()) * bpp;
  if (bytes <= 0) return;
  // The last destination row, cut at the bottom edge: 10 rows sent to row 95 of a bitmap 100 high
  // end at 99.
  const int32_t last = std::min(src.Bottom + dest.Y - src.Top, FHeight) - 1;
  const auto move = [&](int32_t y) {
    // Here y is a destination row. memmove is needed because a sideways move overlaps within one
    // row.
    std::memmove(ScanLine(y) + dest.X * bpp, ScanLine(y + src.Top - dest.Y) + src.Left * bpp, static_cast<size_t>(bytes));
  };
  if (dest.Y <= src.Top) {
    for (int32_t y = dest.Y; y <= last; ++y) move(y);
  } else {
    for (int32_t y = last; y >= dest.Y; --y) move(y);
  }
}

void TBMPPixelWrapper::AddPixel(int32_t x, int32_t y, TColorBytes colour) {
  if (Inside(x, y) && colour.a != 0) SetPixel(x, y, AddColorBytes(GetPixel(x, y), colour));
}

void TBMPPixelWrapper::XorPixel(int32_t x, int32_t y, TColorBytes colour) {
  if (Inside(x, y)) SetPixel(x, y, XorColorBytes(GetPixel(x, y), colour));
}

// ---- 24 bits

TBMPPW24Bits::TBMPPW24Bits(TBitmap* bitmap) : TBMPPixelWrapper(Check24(bitmap)) {}

// There is no stored alpha, so each pixel reads as opaque. SetPixel drops the alpha in turn.
TColorBytes TBMPPW24Bits::GetPixel(int32_t x, int32_t y) {
  const uint8_t* p = ScanLine(y) + 3 * x;
  return TColorBytes{p[0], p[1], p[2], 255};
}

void TBMPPW24Bits::SetPixel(int32_t x, int32_t y, TColorBytes colour) {
  uint8_t* p = ScanLine(y) + 3 * x;
  p[0] = colour.b;
  p[1] = colour.g;
  p[2] = colour.r;
}

uint8_t* TBMPPW24Bits::PixelAddress(int32_t x, int32_t y) { return ScanLine(y) + 3 * x; }

void TBMPPW24Bits::Fill(TColorBytes colour) { FillRect(TRect{0, 0, FWidth, FHeight}, colour); }

// Right and bottom are exclusive; clipping to the bitmap makes the unchecked SetPixel usable. An
// empty or reversed rectangle runs no loop.
void TBMPPW24Bits::FillRect(const TRect& rect, TColorBytes colour) {
  const int32_t x0 = std::max(rect.Left, 0), x1 = std::min(FWidth, rect.Right);
  const int32_t bottom = std::min(FHeight, rect.Bottom);
  for (int32_t y = std::max(rect.Top, 0); y < bottom; ++y)
    for (int32_t x = x0; x < x1; ++x) SetPixel(x, y, colour);
}

void TBMPPW24Bits::BlendAt(uint8_t* pixel, TColorBytes colour, uint8_t coverage) {
  if (coverage == 0) return;
  // Full coverage replaces the pixel without looking at the colour's alpha, which counts only in
  // the blend below.
  if (coverage == 255) {
    pixel[0] = colour.b;
    pixel[1] = colour.g;
    pixel[2] = colour.r;
    return;
  }
  const TColorBytes c = BlendPixelColor(TColorBytes{pixel[0], pixel[1], pixel[2], 255}, colour, coverage);
  pixel[0] = c.b;
  pixel[1] = c.g;
  pixel[2] = c.r;
}

// ---- 32 bits

TBMPPW32Bits::TBMPPW32Bits(TBitmap* bitmap) : TBMPPixelWrapper(Check32(bitmap)) {}

TColorBytes TBMPPW32Bits::GetPixel(int32_t x, int32_t y) { return Load32(ScanLine(y) + 4 * x); }

void TBMPPW32Bits::SetPixel(int32_t x, int32_t y, TColorBytes colour) { Store32(ScanLine(y) + 4 * x, colour); }

uint8_t* TBMPPW32Bits::PixelAddress(int32_t x, int32_t y) { return ScanLine(y) + 4 * x; }

void TBMPPW32Bits::Fill(TColorBytes colour) { FillRect(TRect{0, 0, FWidth, FHeight}, colour); }

void TBMPPW32Bits::FillRect(const TRect& rect, TColorBytes colour) {
  const int32_t x0 = std::max(rect.Left, 0), x1 = std::min(FWidth, rect.Right);
  // An empty or reversed range must stop here: std::fill would be given an end before its start.
  if (x1 <= x0) return;
  const int32_t bottom = std::min(FHeight, rect.Bottom);
  // The pixel as one word (b, g, r, a in memory), stored a row at a time.
  uint8_t bytes[4];
  // Going through bytes keeps the memory order b, g, r, a on any machine.
  Store32(bytes, colour);
  uint32_t pixel;
  std::memcpy(&pixel, bytes, 4);
  for (int32_t y = std::max(rect.Top, 0); y < bottom; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(ScanLine(y)) + x0;
    std::fill(row, row + (x1 - x0), pixel);
  }
}

// Each of the four pixels is tested by itself, so a point on the last column or row still paints
// the part inside the bitmap.
void TBMPPW32Bits::PlotSubPixel(TFloatPoint point, TColorBytes colour, uint8_t coverage) {
  int32_t x, y;
  uint32_t w[4];
  if (!SubPixelWeights(point, coverage, x, y, w)) return;
  // SubPixelWeights has already refused negative coordinates, so only the far edges need a test.
  if (!(x < FWidth && y < FHeight)) return;
  const TPoint at[4] = {{x, y}, {x + 1, y}, {x, y + 1}, {x + 1, y + 1}};
  for (int i = 0; i < 4; ++i) {
    if (!Inside(at[i].X, at[i].Y)) continue;
    uint8_t* p = PixelAddress(at[i].X, at[i].Y);
    Store32(p, BlendPixelColor(Load32(p), colour, static_cast<uint8_t>(w[i])));
  }
}

void TBMPPW32Bits::BlendAt(uint8_t* pixel, TColorBytes colour, uint8_t coverage) {
  if (coverage == 0) return;
  if (coverage == 255) {
    Store32(pixel, colour);
    return;
  }
  Store32(pixel, BlendPixelColor(Load32(pixel), colour, coverage));
}

// Skips the call per pixel of the base form. As there, the caller answers for the bounds and the
// number of coverages.
void TBMPPW32Bits::BlendSpan(uint8_t* pixel, int32_t count, TColorBytes colour, const uint8_t* coverages) {
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* p = pixel + 4 * i;
    const uint8_t cov = coverages[i];
    if (cov == 0) continue;
    // A translucent colour still blends under full coverage: alpha 128 with coverage 255 gives an
    // opacity of 128.
    if (colour.a == 255 && cov == 255)
      Store32(p, colour);
    else
      Store32(p, BlendPixelColor(Load32(p), colour, cov));
  }
}

// Clips like the base form but takes the row address once and writes along it. It blends through
// BlendPixelColor and not BlendAt, so the colour's alpha also counts at coverage 255.
void TBMPPW32Bits::HorizLine(int32_t x1, int32_t y, int32_t x2, TColorBytes colour, uint8_t coverage) {
  if (y < 0 || y >= FHeight) return;
  if (x1 > x2) std::swap(x1, x2);
  if (x2 < 0 || x1 >= FWidth) return;
  x1 = std::max(x1, 0);
  x2 = std::min(x2, FWidth - 1);
  uint8_t* row = ScanLine(y);
  if ((coverage & colour.a) == 255) {
    for (int32_t x = x1; x <= x2; ++x) Store32(row + 4 * x, colour);
  } else {
    for (int32_t x = x1; x <= x2; ++x) Store32(row + 4 * x, BlendPixelColor(Load32(row + 4 * x), colour, coverage));
  }
}

void TBMPPW32Bits::XorPixel(int32_t x, int32_t y, TColorBytes colour) {
  if (!Inside(x, y)) return;
  uint8_t* p = PixelAddress(x, y);
  // All four bytes are XORed, so a colour with alpha 0 leaves the pixel's alpha unchanged.
  Store32(p, TColorBytes::FromValue(Load32(p).Value() ^ colour.Value()));
}

// Places the source's top left corner at (x, y) and copies the part that fits, alpha included,
// without blending. With x = -3 the copy starts at column 0 here and column 3 of the source.
void TBMPPW32Bits::CopyFrom(TBMPPW32Bits* source, int32_t x, int32_t y) {
  const int32_t c0 = std::max(x, 0), c1 = std::min(FWidth, x + source->Width());
  const int32_t r0 = std::max(y, 0), r1 = std::min(FHeight, y + source->Height());
  if (c0 >= c1 || r0 >= r1) return;
  for (int32_t row = r0; row < r1; ++row)
    std::memmove(ScanLine(row) + 4 * c0, source->ScanLine(row - y) + 4 * (c0 - x), static_cast<size_t>(4 * (c1 - c0)));
}

void TBMPPW32Bits::SetAlpha(uint8_t a) {
  // Whole pixels at a time (b, g, r, a in memory: the alpha is the top byte of the little-endian
  // word), which the compiler turns into vector operations. A row whose alpha is already right is
  // only read: most bitmaps this is called on are opaque already.
  const uint32_t alpha = static_cast<uint32_t>(a) << 24;
  for (int32_t y = 0; y < FHeight; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(ScanLine(y));
    uint32_t differing = 0;
    // Gathers every alpha bit that differs in the row; a zero result means the row needs no write.
    for (int32_t x = 0; x < FWidth; ++x) differing |= (row[x] ^ alpha) & 0xFF000000u;
    if (differing == 0) continue;
    for (int32_t x = 0; x < FWidth; ++x) row[x] = (row[x] & 0x00FFFFFFu) | alpha;
  }
}

// The caller owns the new wrapper, and must expect null for formats other than these two.
TBMPPixelWrapper* CreatePixelWrapper(TBitmap* bitmap) {
  switch (bitmap->PixelFormat()) {
    case pf24bit: return new TBMPPW24Bits(bitmap);
    case pf32bit: return new TBMPPW32Bits(bitmap);
    default: return nullptr;
  }
}

}  // namespace vt
