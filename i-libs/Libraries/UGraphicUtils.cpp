// The pool is one TXThreadList of platform bitmaps; its lock is held only while a bitmap is
// searched for, taken out or added, so reformatting a reused bitmap happens outside it.
#include "Libraries/UGraphicUtils.h"

#include <QGuiApplication>
#include <QScreen>
#include <cmath>
#include <cstring>

#include "Libraries/HSLUtils.h"
#include "Libraries/UBitmapResample.h"
#include "Libraries/UThreading.h"
#include "Libraries/UWorkerThreadPool.h"
#include "platform/rtl/ScopeExit.h"

namespace vt {

namespace {

// Null before InitGraphicUtils and after FiniGraphicUtils. Without a pool, acquiring allocates and
// releasing deletes.
TXThreadList* gTempBitmaps = nullptr;

constexpr int kMaxPooledBitmaps = 4;
// A 256 x 256 bitmap has exactly 65536 pixels and is not pooled; one of 255 x 257 has 65535 and
// may be.
constexpr int64_t kMaxPooledPixels = 65536;   // pooled only below this many pixels
constexpr int64_t kSerialMaskPixels = 50001;  // masks below this run in the caller's thread

[[noreturn]] void GraphicUtilsAssert(int line) { AssertFailed(u"Assertion failure", "UGraphicUtils", line); }

// The row is read as four-byte pixels, so b must be pf32bit.
TColorBytes* Row32(TBitmap* b, int32_t y) { return static_cast<TColorBytes*>(b->ScanLine(y)); }

}  // namespace

VT_IMPLEMENT_CLASS(TXBitmap, TRefCountedObject)
VT_IMPLEMENT_CLASS(TFillGradientFX, TObject)
VT_IMPLEMENT_CLASS(TGradientBrushMetalFX, TFillGradientFX)

// ---- TXBitmap

TXBitmap::TXBitmap(TPixelFormat aPixelFormat) : FBitmap(new TBitmap()) { FBitmap->SetPixelFormat(aPixelFormat); }

TXBitmap* TXBitmap::Capture(TBitmap* aBitmap) {
  auto* x = new TXBitmap();
  // The wrapper takes over aBitmap and deletes it in its destructor, so the caller must not delete
  // it too. Null gives a new empty bitmap instead.
  x->FBitmap = aBitmap ? aBitmap : new TBitmap();
  return x;
}

TXBitmap::~TXBitmap() { delete FBitmap; }

bool TXBitmap::GetTransparent() const { return FBitmap->Transparent(); }
void TXBitmap::SetTransparent(bool v) { FBitmap->SetTransparent(v); }
TPixelFormat TXBitmap::PixelFormat() const { return FBitmap->PixelFormat(); }
void TXBitmap::LoadFromStream(TStream* aStream) { FBitmap->LoadFromStream(aStream); }
int32_t TXBitmap::GetWidth() { return FBitmap->Width(); }
int32_t TXBitmap::GetHeight() { return FBitmap->Height(); }
bool TXBitmap::HasAlpha() { return FBitmap->PixelFormat() == pf32bit; }
TCanvas* TXBitmap::GetCanvas() { return FBitmap->Canvas(); }
void TXBitmap::SetSize(int32_t w, int32_t h) { FBitmap->SetSize(w, h); }
void TXBitmap::Resize(int32_t w, int32_t h) { ResizeBitmapKeepAlpha(FBitmap, w, h); }
void TXBitmap::DrawTo(TCanvas* canvas, int32_t x, int32_t y) { canvas->Draw(x, y, FBitmap); }

// A 32-bit bitmap is blended by its alpha channel. Other formats are drawn with a transparent
// colour, and the bitmap's Transparent flag stays set afterwards.
void TXBitmap::BlendTo(TCanvas* canvas, int32_t x, int32_t y) {
  if (FBitmap->PixelFormat() == pf32bit) {
    BlendBitmapTo(canvas, x, y, FBitmap);
  } else {
    FBitmap->SetTransparent(true);
    canvas->Draw(x, y, FBitmap);
  }
}

void TXBitmap::BlendTo(TCanvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height) {
  if (width == FBitmap->Width() && height == FBitmap->Height()) {
    BlendTo(canvas, x, y);
    return;
  }
  // Scaling happens on a clone, so this bitmap keeps its size and pixels; the clone goes when its
  // reference does.
  Ref<IBitmap> copy = Clone();
  copy->Resize(width, height);
  copy->BlendTo(canvas, x, y);
}

Ref<IBitmap> TXBitmap::Clone() {
  auto* x = new TXBitmap(FBitmap->PixelFormat());
  // The reference is taken before Assign runs, so a throwing Assign releases the new object.
  Ref<IBitmap> result(x);
  x->FBitmap->Assign(FBitmap);
  return result;
}

// ---- temporary bitmaps

TBitmap* AcquireTempBitmap(int32_t w, int32_t h, TPixelFormat pixelFormat) {
  // An empty size gives null, which callers with unchecked sizes must test for. The pixels are not
  // cleared: an exact match comes back holding whatever its last user left.
  if (w <= 0 || h <= 0) return nullptr;
  TBitmap* result = nullptr;
  if (gTempBitmaps) {
    TObjectList* list = gTempBitmaps->LockList();
    // The guard unlocks on each way out of this block, including an exception from a list call.
    const TScopeExit unlock([] { gTempBitmaps->UnLockList(); });
    const int n = list->Count();
    for (int i = 0; i < n && !result; ++i) {
      auto* b = static_cast<TBitmap*>(list->Items(i));
      if (b->Width() == w && b->Height() == h && b->PixelFormat() == pixelFormat) {
        result = b;
        list->Delete(i);
      }
    }
    // Without an exact match the last entry is taken and reformatted below, which reuses an idle
    // object instead of allocating another.
    if (!result && n > 0) {
      result = static_cast<TBitmap*>(list->Items(n - 1));
      list->Delete(n - 1);
    }
  }
  if (!result) result = new TBitmap();
  if (result->Width() == w && result->Height() == h && result->PixelFormat() == pixelFormat) return result;
  try {
    // Emptying the bitmap first leaves the format change no old pixels to convert.
    result->SetSize(0, 0);
    result->SetPixelFormat(pixelFormat);
    result->SetSize(w, h);
  } catch (...) {
    // No memory for that size: the bitmap, empty now, goes back rather than being lost.
    ReleaseTempBitmap(result);
    throw;
  }
  // A reformatted bitmap must not inherit its last user's flags. An exact match returns before
  // this point, but it cannot be transparent, because ReleaseTempBitmap pools no transparent
  // bitmap.
  result->SetTransparent(false);
  result->SetAlphaFormat(afIgnored);
  return result;
}

// Ends the caller's use of the bitmap: it is either deleted or pooled, and from the pool another
// thread may take it at once.
void ReleaseTempBitmap(TBitmap* bitmap) {
  if (!bitmap) return;
  // The product is made in 64 bits, so a huge bitmap cannot wrap round to a small count and slip
  // under the limit.
  if (gTempBitmaps && !bitmap->Transparent() &&
      static_cast<int64_t>(bitmap->Width()) * bitmap->Height() < kMaxPooledPixels) {
    TObjectList* list = gTempBitmaps->LockList();
    // The count and the Add share one lock, so two threads releasing together cannot push the pool
    // past its limit.
    const bool pooled = list->Count() < kMaxPooledBitmaps;
    if (pooled) list->Add(bitmap);
    gTempBitmaps->UnLockList();
    if (pooled) return;
  }
  delete bitmap;
}

int TempBitmapPoolCount() {
  if (!gTempBitmaps) return 0;
  const int n = gTempBitmaps->LockList()->Count();
  gTempBitmaps->UnLockList();
  return n;
}

void InitGraphicUtils() {
  // A second call keeps the existing pool.
  if (!gTempBitmaps) gTempBitmaps = new TXThreadList();
}

void FiniGraphicUtils() {
  TXThreadList* list = gTempBitmaps;
  // The global is cleared before the list is freed, so later calls find no pool and allocate or
  // delete directly.
  gTempBitmaps = nullptr;
  TXThreadList::CleanFree(list);
}

// ---- blending onto a canvas

void BlendRow(TColorBytes* dst, const TColorBytes* src, int32_t n) {
  // Blends straight alpha, with a shift by 8 in place of a division by 255. For example, 200 over
  // 100 at alpha 128 gives (100 x 127 + 200 x 128) >> 8 = 149.
  for (int32_t i = 0; i < n; ++i) {
    const TColorBytes s = src[i];
    // Opaque pixels are copied whole because the shift would darken them: 255 x 255 >> 8 is 254.
    if (s.a == 255) {
      dst[i] = s;
    } else if (s.a != 0) {
      TColorBytes& d = dst[i];
      const uint32_t a = s.a, na = 255 - a;
      d.b = static_cast<uint8_t>((d.b * na + s.b * a) >> 8);
      d.g = static_cast<uint8_t>((d.g * na + s.g * a) >> 8);
      d.r = static_cast<uint8_t>((d.r * na + s.r * a) >> 8);
      // Alpha afterwards depends on the case: 0 for a blended pixel, 255 for a copied one, and
      // unchanged where the source is fully transparent.
      d.a = 0;
    }
  }
}

void BlendBitmapTo(TCanvas* canvas, int32_t x, int32_t y, TBitmap* bitmap) {
  if (!bitmap) return;
  TBMPPW32Bits wrapper(bitmap);
  // The empty rectangle is a filler, as BlendWrapperToCanvas ignores it and takes the clip from
  // the canvas.
  BlendWrapperToCanvas(canvas, x, y, &wrapper, wrapper.Width(), wrapper.Height(), TRect{});
}

void BlendWrapperToCanvas(TCanvas* canvas, int32_t x, int32_t y, TBMPPW32Bits* wrapper, int32_t w, int32_t h,
                          const TRect& /*clipRect*/) {
  // A request larger than the wrapper is cut down to it; nothing is stretched.
  w = std::min(w, wrapper->Width());
  h = std::min(h, wrapper->Height());
  if (w <= 0 || h <= 0 || !canvas) return;
  QImage* image = canvas->Image();
  // The copy loops below know just these two layouts: four bytes per pixel, or three in blue,
  // green, red order. Another format must take the painter path.
  const bool readable = image && !image->isNull() &&
                        (image->format() == QImage::Format_ARGB32 || image->format() == QImage::Format_BGR888);
  if (!readable) {
    // No pixels to read back (a control's paint, or nothing bound): draw source-over.
    const int32_t stride = h > 1 ? static_cast<int32_t>(wrapper->ScanLine(1) - wrapper->ScanLine(0)) : w * 4;
    // src borrows the wrapper's memory, so it may be used only while the wrapper lives. The stride
    // is measured between the first two rows, or taken as w x 4 for a single row.
    const QImage src(wrapper->ScanLine(0), w, h, stride, QImage::Format_ARGB32);
    if (QPainter* p = canvas->Painter()) {
      // Saving and restoring keeps the composition mode from affecting later drawing with the same
      // painter.
      p->save();
      p->setCompositionMode(QPainter::CompositionMode_SourceOver);
      p->drawImage(QPoint(x, y), src);
      p->restore();
    }
    return;
  }
  // Cannot be null here, since w and h were both tested to be positive.
  TBitmap* tmp = AcquireTempBitmap(w, h, pf32bit);
  // The canvas area into tmp (a block copy; tmp keeps its old pixels where the area leaves the
  // image), the rows blended, then tmp back within the canvas's clip.
  const bool is32 = image->format() == QImage::Format_ARGB32;
  const int32_t iw = image->width(), ih = image->height();
  for (int32_t row = 0; row < h; ++row) {
    const int32_t cy = y + row;
    TColorBytes* t = Row32(tmp, row);
    // A line outside the image has no memory to read, so it is skipped, as are single columns
    // below.
    if (cy < 0 || cy >= ih) continue;
    const uint8_t* line = image->constScanLine(cy);
    for (int32_t col = 0; col < w; ++col) {
      const int32_t cx = x + col;
      if (cx < 0 || cx >= iw) continue;
      if (is32) {
        std::memcpy(&t[col], line + cx * 4, 4);
      } else {
        const uint8_t* p = line + cx * 3;
        // The alpha of 255 is a filler: BlendRow does not read the target's alpha, and the
        // write-back for this format drops it.
        t[col] = TColorBytes{p[0], p[1], p[2], 255};
      }
    }
  }
  for (int32_t row = 0; row < h; ++row)
    BlendRow(Row32(tmp, row), reinterpret_cast<const TColorBytes*>(wrapper->ScanLine(row)), w);
  TRect area;
  // The area is in canvas coordinates, hence the cy - y and cx - x when tmp is read. Only pixels
  // inside it are written, though the whole of tmp was blended.
  IntersectRect(area, canvas->ClipRect(), Bounds(x, y, w, h));
  for (int32_t cy = area.Top; cy < area.Bottom; ++cy) {
    const TColorBytes* t = Row32(tmp, cy - y);
    uint8_t* line = image->scanLine(cy);
    for (int32_t cx = area.Left; cx < area.Right; ++cx) {
      const TColorBytes s = t[cx - x];
      if (is32) {
        std::memcpy(line + cx * 4, &s, 4);
      } else {
        uint8_t* p = line + cx * 3;
        p[0] = s.b;
        p[1] = s.g;
        p[2] = s.r;
      }
    }
  }
  ReleaseTempBitmap(tmp);
}

// ---- gradients

float GradientCurveWeight(TGradientCurve curve, int32_t i, float step) {
  // With a step of 1 / (count - 1), o runs from 1 at the first entry through 0 in the middle to -1
  // at the last.
  const float o = 1.0f - static_cast<float>(2 * i) * step;
  switch (curve) {
    case gcRound:
      // Steep at the ends and flat in the middle: a quarter of the way along, o = 0.5 gives 0.5 -
      // 0.125 = 0.375, where the straight line has 0.25.
      return o >= 0 ? 0.5f - o * o / 2 : 0.5f + o * o / 2;
    case gcSpiked:
      // The opposite shape, flat at the ends and steep in the middle: o = 0.5 gives about 0.146.
      // Splitting on the sign keeps the argument of sqrt from being negative.
      return o >= 0 ? 0.5f - std::sqrt(o) / 2 : 0.5f + std::sqrt(-o) / 2;
    default:
      return static_cast<float>(i) * step;
  }
}

void MakeGradientCurve(TSingleDynArray& weights, TGradientCurve curve) {
  const auto n = static_cast<int32_t>(weights.size());
  if (n == 1) {
    // One entry has no step: the weight of the first colour.
    weights[0] = 0;
    return;
  }
  // Dividing by n - 1 brings the last entry to 1, up to float rounding. An empty array makes no
  // pass through the loop, so its step is not used.
  const float step = 1.0f / static_cast<float>(n - 1);
  for (int32_t i = 0; i < n; ++i) weights[static_cast<size_t>(i)] = GradientCurveWeight(curve, i, step);
}

void FillGradientRect(TCanvas* canvas, const TRect& rect, TColor color1, TColor color2,
                      TGradientOrientation orientation, TGradientCurve curve) {
  TDrawCanvas dc(canvas);
  FillGradientRect(&dc, rect, color1, color2, orientation, curve);
}

void FillGradientRect(TVirtualCanvas* canvas, const TRect& rect, TColor color1, TColor color2,
                      TGradientOrientation orientation, TGradientCurve curve) {
  canvas->SetBrushStyle(bsSolid);
  const TColorBytes c1 = ColorToColorBytes(color1), c2 = ColorToColorBytes(color2);
  // e is the index of the last line, so a side of 100 pixels has steps of 1/99 and both end
  // colours are reached. The return for e <= 0 keeps the division below away from zero.
  const int32_t e = (orientation == goVertical ? rect.Height() : rect.Width()) - 1;
  if (e <= 0) return;
  const float step = 1.0f / static_cast<float>(e);
  bool first = true;
  TColor previous = 0;
  for (int32_t f = 0; f <= e; ++f) {
    const float w = GradientCurveWeight(curve, f, step);
    // TColor keeps red in its low byte while the colour bytes start with blue, so the two are
    // exchanged.
    const auto colour = static_cast<TColor>(SwapRedBlue(BlendColorBytes(c1, c2, w).Value()));
    // Neighbouring lines often round to the same colour, and the brush is then left as it is. The
    // first flag is needed because previous starts as 0, which is also a real colour, black.
    if (first || colour != previous) canvas->SetBrushColor(colour);
    first = false;
    previous = colour;
    if (orientation == goVertical)
      canvas->FillRect(TRect{rect.Left, rect.Top + f, rect.Right, rect.Top + f + 1});
    else
      canvas->FillRect(TRect{rect.Left + f, rect.Top, rect.Left + f + 1, rect.Bottom});
  }
}

const uint16_t* TGradientBrushMetalFX::Seeds() {
  // A linear congruential generator of its own from 0, the first 50 values dropped, the high 16
  // bits kept. Computed once: every construction would write the same values, and a table that
  // never changes can be read by any thread while another brush is made.
  struct TSeedTable {
    uint16_t Seeds[512];
    TSeedTable() {
      uint32_t x = 0;
      // Unsigned overflow wraps modulo 2^32, which is the modulus this generator relies on.
      for (int k = 1; k <= 50; ++k) x = x * 134775813u + 1u;
      for (auto& seed : Seeds) {
        x = x * 134775813u + 1u;
        seed = static_cast<uint16_t>(x >> 16);
      }
    }
  };
  // C++ initialises a function-level static once, even when several threads arrive here together.
  static const TSeedTable table;
  return table.Seeds;
}

TGradientBrushMetalFX::TGradientBrushMetalFX(float maxDeviation, int32_t brushSize) {
  const double pi = 3.14159265358979323846;
  for (int i = 0; i < 512; ++i) {
    // brushSize is the number of full sine waves across the 512 entries. The square root, taken
    // with the sign kept, swells the wave towards its peaks: 0.25 becomes 0.5 and -0.25 becomes
    // -0.5.
    const auto s = static_cast<float>(std::sin(i * 2 * pi / 512 * brushSize));
    SinTable[i] = s >= 0 ? std::sqrt(s) : -std::sqrt(-s);
  }
  // Process multiplies this by 0 to 255, so a weight moves by less than maxDeviation.
  DeviationRatio = maxDeviation / 256;
}

void TGradientBrushMetalFX::Process(const TSingleDynArray& srcData, TSingleDynArray& dstData, int32_t rowID) {
  // The mask wraps rowID into the table, so the pattern repeats after 512 rows and a given row
  // comes out the same each time it is painted.
  const uint32_t a = Seeds()[rowID & 511];
  // a is at most 65535, so its square fits in 32 bits. Bits 2 to 9 of the square set the row's
  // strength: a = 100 gives 10000 >> 2 = 2500, and 2500 & 255 = 196.
  const float amplitude = static_cast<float>(((a * a) >> 2) & 255) * DeviationRatio;
  const size_t n = std::min(srcData.size(), dstData.size());
  for (size_t i = 0; i < n; ++i) {
    // The seed also chooses where the row starts in the sine table, and the mask wraps the index
    // at the table's end.
    float v = srcData[i] + SinTable[(a + i) & 511] * amplitude;
    // The result is clamped to 0..1 so that it remains a valid blend weight. signbit also catches
    // negative zero and turns it into plain 0.
    if (std::signbit(v))
      v = 0;
    else if (v > 1)
      v = 1;
    dstData[i] = v;
  }
}

void FillGradientRectFX(TVirtualCanvas* canvas, const TRect& rect, TColor color1, TColor color2,
                        TGradientOrientation orientation, TFillGradientFX* fx, TGradientCurve curve) {
  if (!fx || ScreenColorDepth() <= 14) {
    FillGradientRect(canvas, rect, color1, color2, orientation, curve);
    return;
  }
  const TColorBytes c1 = ColorToColorBytes(color1), c2 = ColorToColorBytes(color2);
  const bool vertical = orientation == goVertical;
  // n counts the lines given to the effect and g the pixels along the gradient. A vertical
  // gradient is therefore processed column by column, with the column number as the effect's
  // rowID.
  const int32_t n = vertical ? rect.Width() : rect.Height();
  const int32_t g = vertical ? rect.Height() : rect.Width();
  if (n <= 0 || g <= 0) return;
  TBitmap* tmp = AcquireTempBitmap(rect.Width(), rect.Height(), pf32bit);
  TSingleDynArray weights(static_cast<size_t>(g)), out(static_cast<size_t>(g));
  MakeGradientCurve(weights, curve);
  try {
    std::vector<TColorBytes*> rows(static_cast<size_t>(rect.Height()));
    // Row pointers are fetched once up front, because a vertical gradient touches each row again
    // for every column.
    for (int32_t y = 0; y < rect.Height(); ++y) rows[static_cast<size_t>(y)] = Row32(tmp, y);
    for (int32_t i = 0; i < n; ++i) {
      fx->Process(weights, out, i);
      for (int32_t j = 0; j < g; ++j) {
        const TColorBytes c = BlendColorBytes(c1, c2, out[static_cast<size_t>(j)]);
        if (vertical)
          rows[static_cast<size_t>(j)][i] = c;
        else
          rows[static_cast<size_t>(i)][j] = c;
      }
    }
    canvas->Draw(rect.Left, rect.Top, tmp);
  } catch (...) {
    // The effect or the drawing may throw, and the bitmap must be released on that path too.
    ReleaseTempBitmap(tmp);
    throw;
  }
  ReleaseTempBitmap(tmp);
}

// ---- alpha masks and pixel tools

namespace {

// last is inclusive, so a bitmap of height 0, passed as rows 0 to -1, is left untouched.
void MaskRows(const TBMPPW32Bits& wrapper, int32_t first, int32_t last, TColorBytes colour, uint8_t matchAlpha,
              uint8_t otherAlpha) {
  const int32_t w = wrapper.Width();
  for (int32_t y = first; y <= last; ++y) {
    auto* row = reinterpret_cast<TColorBytes*>(wrapper.ScanLine(y));
    for (int32_t x = 0; x < w; ++x) {
      TColorBytes& p = row[x];
      // Only blue, green and red decide the match; the alpha in colour is ignored, and the pixel's
      // own colour bytes stay as they were.
      p.a = (p.b == colour.b && p.g == colour.g && p.r == colour.r) ? matchAlpha : otherAlpha;
    }
  }
}

}  // namespace

std::vector<std::pair<int32_t, int32_t>> AlphaMaskBands(int32_t height) {
  // There are at least two bands, and the last takes the remainder. A height of 400 gives 3 bands
  // with step 133: 0 to 132, 133 to 265 and 266 to 399. A height of 1 gives step 0, so the first
  // band is the empty (0, -1).
  const int32_t nb = std::max(height / 128, 2);
  const int32_t step = height / nb;
  std::vector<std::pair<int32_t, int32_t>> bands;
  for (int32_t k = 0; k < nb; ++k) bands.emplace_back(k * step, k == nb - 1 ? height - 1 : (k + 1) * step - 1);
  return bands;
}

void AlphaMaskBitmap(TBitmap* bitmap, TColorBytes colour, uint8_t matchAlpha, uint8_t otherAlpha) {
  const TBMPPW32Bits wrapper(bitmap);
  const int32_t h = wrapper.Height();
  // The test is strict: 50000 pixels are still done here, 50001 are split into bands.
  if (static_cast<int64_t>(wrapper.Width()) * h < kSerialMaskPixels) {
    MaskRows(wrapper, 0, h - 1, colour, matchAlpha, otherAlpha);
    return;
  }
  ThreadedAlphaMask(wrapper, colour, matchAlpha, otherAlpha);
}

void ThreadedAlphaMask(const TBMPPW32Bits& wrapper, TColorBytes colour, uint8_t matchAlpha, uint8_t otherAlpha) {
  // Each band writes only the alpha bytes of its own rows; the row table is shared and unchanging.
  const auto bands = AlphaMaskBands(wrapper.Height());
  // The lambda borrows bands and the arguments by reference, so it must not run after this
  // function returns.
  ParallelFor(0, static_cast<int32_t>(bands.size()) - 1, [&](int32_t k) {
    const auto& band = bands[static_cast<size_t>(k)];
    MaskRows(wrapper, band.first, band.second, colour, matchAlpha, otherAlpha);
  });
}

void AlphaMaskBitmapByColor(TBitmap* bitmap, TColor colour, uint8_t matchAlpha, uint8_t otherAlpha) {
  AlphaMaskBitmap(bitmap, ColorToColorBytes(colour), matchAlpha, otherAlpha);
}

void PremultiplyAlpha(TBitmap* bitmap) {
  const TBMPPW32Bits wrapper(bitmap);
  for (int32_t y = 0; y < wrapper.Height(); ++y) {
    auto* row = reinterpret_cast<TColorBytes*>(wrapper.ScanLine(y));
    for (int32_t x = 0; x < wrapper.Width(); ++x) {
      TColorBytes& p = row[x];
      // Each call scales the colours again, so a bitmap should pass through once. The shift
      // divides by 256: 200 at alpha 128 becomes 100, and 255 at alpha 255 becomes 254.
      p.b = static_cast<uint8_t>((p.b * p.a) >> 8);
      p.g = static_cast<uint8_t>((p.g * p.a) >> 8);
      p.r = static_cast<uint8_t>((p.r * p.a) >> 8);
    }
  }
}

void BuildColorRamp(TColor darkColor, TColor lightColor, TColorBytes* ramp) {
  const auto v1 = static_cast<uint32_t>(ColorToRGB(darkColor)), v2 = static_cast<uint32_t>(ColorToRGB(lightColor));
  const int r1 = v1 & 0xFF, g1 = (v1 >> 8) & 0xFF, b1 = (v1 >> 16) & 0xFF;
  const int r2 = v2 & 0xFF, g2 = (v2 >> 8) & 0xFF, b2 = (v2 >> 16) & 0xFF;
  // (c2 − c1) × i / 256 rounded down, also when negative (an arithmetic shift).
  auto step = [](int c1, int c2, int i) { return static_cast<uint8_t>(c1 + (((c2 - c1) * i) >> 8)); };
  // From black to white, entry 128 is 127 and entry 255 is 254, because the divisor is 256.
  for (int i = 0; i < 256; ++i)
    ramp[i] = TColorBytes{step(b1, b2, i), step(g1, g2, i), step(r1, r2, i), 255};
}

void ColorizeBitmap(TBitmap* bitmap, TColor darkColor, TColor lightColor) {
  const TPixelFormat pf = bitmap->PixelFormat();
  // The assertion does not return, so the code below can rely on pixels of three or four bytes.
  if (pf != pf24bit && pf != pf32bit) GraphicUtilsAssert(2550);
  TColorBytes ramp[256];
  BuildColorRamp(darkColor, lightColor, ramp);
  const int32_t bpp = pf == pf32bit ? 4 : 3;
  for (int32_t y = 0; y < bitmap->Height(); ++y) {
    auto* p = static_cast<uint8_t*>(bitmap->ScanLine(y));
    for (int32_t x = 0; x < bitmap->Width(); ++x, p += bpp) {
      // The weights 5, 9 and 2 for red, green and blue add up to 16, so the shift by 4 gives a
      // brightness of 0 to 255, which fits the ramp. Pure red gives 1275 >> 4 = 79. The fourth
      // byte of a 32-bit pixel is left alone.
      const TColorBytes& c = ramp[(p[2] * 5 + p[1] * 9 + p[0] * 2) >> 4];
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
    }
  }
}

void DrawBitmapColorized(TCanvas* canvas, int32_t x, int32_t y, TBitmap* bitmap, TColor darkColor, TColor lightColor,
                         uint32_t flags) {
  if (!bitmap) return;
  // Colourising works on a temporary copy, so the caller's bitmap keeps its colours. An empty
  // bitmap gives null and nothing is drawn.
  TBitmap* tmp = AcquireTempBitmap(bitmap->Width(), bitmap->Height(), bitmap->PixelFormat());
  if (!tmp) return;
  try {
    TCanvas* c = tmp->Canvas();
    // Bit 0 of flags asks for transparent drawing. The temporary bitmap may hold old pixels, so it
    // is painted white first for the places the source does not cover.
    if (flags & 1) {
      c->Brush()->SetColor(clWhite);
      c->Brush()->SetStyle(bsSolid);
      c->FillRect(c->ClipRect());
    }
    c->Draw(0, 0, bitmap);
    ColorizeBitmap(tmp, darkColor, lightColor);
    // With bit 0 set the copy becomes transparent, and ReleaseTempBitmap then deletes it instead
    // of pooling it.
    tmp->SetTransparent((flags & 1) != 0);
    canvas->Draw(x, y, tmp);
  } catch (...) {
    ReleaseTempBitmap(tmp);
    throw;
  }
  ReleaseTempBitmap(tmp);
}

void AdjustBitmapHSL(TBitmap* bitmap, float dh, float ds, float fl) {
  std::unique_ptr<TBMPPixelWrapper> wrapper(CreatePixelWrapper(bitmap));
  // Without a wrapper for the bitmap the call ends and the pixels stay unchanged.
  if (!wrapper) return;
  for (int32_t y = 0; y < wrapper->Height(); ++y)
    for (int32_t x = 0; x < wrapper->Width(); ++x) {
      const TColorBytes p = wrapper->GetPixel(x, y);
      THSLColor hsl = RGBToHSL(p);
      // Hue and saturation are shifted while lightness is scaled, so the neutral arguments are 0,
      // 0 and 1. Alpha is carried over from the old pixel.
      hsl.H += dh;
      hsl.S += ds;
      hsl.L *= fl;
      wrapper->SetPixel(x, y, HSLToColorBytes(hsl, p.a));
    }
}

void HalveBitmap24(TBitmap* bitmap) {
  if (!bitmap || bitmap->PixelFormat() != pf24bit) GraphicUtilsAssert(3332);
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  // The condition makes sure that row 2k + 1 exists. A height of 5 runs k = 0 and 1, and the odd
  // last row is dropped.
  for (int32_t k = 0; 2 * k < h - 1; ++k) {
    auto* out = static_cast<uint8_t*>(bitmap->ScanLine(k));
    const auto* r0 = static_cast<const uint8_t*>(bitmap->ScanLine(2 * k));
    const auto* r1 = static_cast<const uint8_t*>(bitmap->ScanLine(2 * k + 1));
    for (int32_t j = 0; j < w / 2; ++j)
      for (int c = 0; c < 3; ++c) {
        // i0 and i1 address the same channel in two neighbouring pixels. With the row below that
        // makes four values, averaged downwards: 10, 11, 12 and 12 give 45 >> 2 = 11.
        const int i0 = 6 * j + c, i1 = 6 * j + 3 + c;
        // Row 2k is read before it is written: pixel j of row k lies at or left of pixel 2j.
        out[3 * j + c] = static_cast<uint8_t>((r0[i0] + r0[i1] + r1[i0] + r1[i1]) >> 2);
      }
  }
  // The shrink must come last, since the loop still reads the full-size rows. The result lies in
  // the top-left quarter, which SetSize has to preserve.
  bitmap->SetSize(w / 2, h / 2);
}

void ResizeBitmapKeepAlpha(TBitmap* bitmap, int32_t w, int32_t h) {
  if (bitmap->Width() == w && bitmap->Height() == h) return;
  const bool transparent = bitmap->Transparent();
  // Transparency is off during the copy so that Draw covers all of tmp, whose old pixels are not
  // cleared. The flag is put back at the end and after a failed allocation.
  bitmap->SetTransparent(false);
  TBitmap* tmp = AcquireTempBitmap(bitmap->Width(), bitmap->Height(), pf32bit);
  if (tmp) {
    if (bitmap->PixelFormat() == pf32bit) {
      // Rows are copied byte for byte so that the alpha channel arrives unchanged.
      for (int32_t y = 0; y < bitmap->Height(); ++y)
        std::memcpy(tmp->ScanLine(y), bitmap->ScanLine(y), static_cast<size_t>(bitmap->Width()) * 4);
    } else {
      tmp->Canvas()->Draw(0, 0, bitmap);
    }
  }
  const TPixelFormat oldFormat = bitmap->PixelFormat();
  // The new pixels are made before the bitmap is emptied: a size that cannot be allocated raises
  // with the bitmap as it was.
  std::unique_ptr<TBitmap> resized;
  try {
    resized = std::make_unique<TBitmap>(w, h, pf32bit);
  } catch (...) {
    ReleaseTempBitmap(tmp);
    bitmap->SetTransparent(transparent);
    throw;
  }
  // An empty source has nothing to resample: the new pixels stay zero.
  if (tmp) ResampleBitmap(tmp, resized.get());
  // Emptied first, so that the change to 32 bits has no old pixels to convert.
  bitmap->SetHeight(0);
  bitmap->SetPixelFormat(pf32bit);
  bitmap->SetImage(resized->Image());
  resized.reset();
  // The bitmap is 32-bit at this point; converting back returns it to the caller in the format it
  // came in.
  if (oldFormat != pf32bit) bitmap->SetPixelFormat(oldFormat);
  ReleaseTempBitmap(tmp);
  bitmap->SetTransparent(transparent);
}

// ---- arrows

std::vector<TPoint> ArrowTrianglePoints(TArrowTriangleDirection direction, int32_t cx, int32_t cy, int32_t size) {
  // The index order must match the enum's values: 0 points right, 1 up, 2 left and 3 down, with y
  // growing downwards. Another value would read outside the tables, so DrawArrowTriangle tests the
  // direction first.
  static const int32_t kDx[] = {1, 0, -1, 0}, kDy[] = {0, -1, 0, 1};
  const int32_t a = size * kDx[direction], b = size * kDy[direction];
  // The tip is (cx, cy), and the other two corners lie size behind it and size to either side.
  // Pointing right from (10, 10) with size 4, a = 4 and b = 0 give (6, 6) and (6, 14).
  return {TPoint{cx, cy}, TPoint{cx - a + b, cy - b - a}, TPoint{cx - a - b, cy - b + a}};
}

void DrawArrowTriangle(TArrowTriangleDirection direction, TCanvas* canvas, int32_t cx, int32_t cy, int32_t size) {
  if (direction < atdRight || direction > atdDown) return;
  canvas->Polygon(ArrowTrianglePoints(direction, cx, cy, size));
}

void DrawArrowInRect(TArrowTriangleDirection direction, TCanvas* canvas, const TRect& rect) {
  // The tip goes to the middle of the edge the arrow points at, and half the length of that edge
  // is the size. In a rectangle from (0, 0) to (20, 10), pointing right gives tip (20, 5), size 5
  // and a base at x = 15.
  switch (direction) {
    case atdRight:
      DrawArrowTriangle(direction, canvas, rect.Right, (rect.Top + rect.Bottom) / 2, (rect.Bottom - rect.Top) / 2);
      break;
    case atdLeft:
      DrawArrowTriangle(direction, canvas, rect.Left, (rect.Top + rect.Bottom) / 2, (rect.Bottom - rect.Top) / 2);
      break;
    case atdUp:
      DrawArrowTriangle(direction, canvas, (rect.Left + rect.Right) / 2, rect.Top, (rect.Right - rect.Left) / 2);
      break;
    case atdDown:
      DrawArrowTriangle(direction, canvas, (rect.Left + rect.Right) / 2, rect.Bottom, (rect.Right - rect.Left) / 2);
      break;
  }
}

// ---- image lists and text

void ImageListToBitmap(TCustomImageList* list, int32_t index, TBitmap* bitmap, TColor backColor, TBrushStyle backStyle) {
  if (!list || !bitmap) GraphicUtilsAssert(871);
  bitmap->SetPixelFormat(list->ColorDepth() == cd32Bit ? pf32bit : pf24bit);
  bitmap->SetSize(list->Width(), list->Height());
  TCanvas* c = bitmap->Canvas();
  const TColor oldColor = c->Brush()->Color();
  const TBrushStyle oldStyle = c->Brush()->Style();
  c->Brush()->SetColor(backColor);
  c->Brush()->SetStyle(backStyle);
  c->FillRect(Rect(0, 0, bitmap->Width(), bitmap->Height()));
  // The brush is put back before the image is drawn, so backColor and backStyle affect only the
  // background fill.
  c->Brush()->SetColor(oldColor);
  c->Brush()->SetStyle(oldStyle);
  list->Draw(c, 0, 0, index, true);
}

Ref<IBitmap> ImageListToBitmap(TCustomImageList* list, int32_t index, TColor backColor, TBrushStyle backStyle) {
  if (!list) GraphicUtilsAssert(895);
  auto* x = new TXBitmap(list->ColorDepth() == cd32Bit ? pf32bit : pf24bit);
  // result holds the new bitmap from here on, so an exception while filling it releases it.
  Ref<IBitmap> result(x);
  x->SetSize(list->Width(), list->Height());
  ImageListToBitmap(list, index, x->Bitmap(), backColor, backStyle);
  return result;
}

void DrawImageListTransparent(TCanvas* canvas, int32_t x, int32_t y, TCustomImageList* list, int32_t index) {
  list->Draw(canvas, x, y, index, dsNormal, itImage, true);
}

void DrawImageListDisabled(TCanvas* canvas, int32_t x, int32_t y, TCustomImageList* list, int32_t index) {
  list->Draw(canvas, x, y, index, false);
}

TSize CanvasTextExtent(TCanvas* canvas, const String& text) {
  if (text.empty()) return TSize{};
  return canvas->TextExtent(text);
}

TSize CanvasTextExtentMultiLine(TCanvas* canvas, const String& text) {
  TRect r{0, 0, 0, 0};
  // DT_CALCRECT measures without painting and stores the extent in r. As r starts at 0, 0, its
  // right and bottom are the width and height. DT_NOPREFIX makes an ampersand count as an ordinary
  // character.
  canvas->DrawText(text, r, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
  return TSize{r.Right, r.Bottom};
}

// Orientation is in tenths of a degree, so 12.5 degrees becomes 125.
void RotateFont(TFont* font, float degrees) { font->SetOrientation(RoundHalfEven(static_cast<double>(degrees) * 10)); }

TPoint OffsetPoint(TPoint p, int32_t dx, int32_t dy) { return TPoint{p.X + dx, p.Y + dy}; }

int32_t ScreenColorDepth() {
  // Without an application object or a screen the depth is taken as 32, which keeps
  // FillGradientRectFX on its effect path.
  const QScreen* screen = QGuiApplication::instance() ? QGuiApplication::primaryScreen() : nullptr;
  return screen ? screen->depth() : 32;
}

// ---- the custom controls' module routines

uint32_t ColorToPixel32(TColor color) {
  const auto v = static_cast<uint32_t>(ColorToRGB(color));
  // Alpha is forced to 255 and red moves from the low byte to bits 16 to 23: the colour 0x0000FF
  // becomes 0xFFFF0000.
  return 0xFF000000u | ((v & 0xFF) << 16) | (v & 0xFF00) | ((v >> 16) & 0xFF);
}

namespace {

void GradientFillLines(TCanvas* canvas, const TRect& rect, TColor c1, TColor c2, bool vertical) {
  const int32_t n = vertical ? rect.Height() : rect.Width();
  if (n <= 0) return;
  TBrush* brush = canvas->Brush();
  // The canvas's own brush is used and not restored: it ends up solid, in the colour of the last
  // line.
  brush->SetStyle(bsSolid);
  bool first = true;
  TColor previous = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Dividing by n, not n - 1, stops the last line one step short of c2: four lines get shares of
    // 0, 0.25, 0.5 and 0.75. A single line is painted in c1.
    const TColor c = BlendColors(c1, c2, static_cast<float>(i) / static_cast<float>(n));
    if (first || c != previous) brush->SetColor(c);
    first = false;
    previous = c;
    if (vertical)
      canvas->FillRect(TRect{rect.Left, rect.Top + i, rect.Right, rect.Top + i + 1});
    else
      canvas->FillRect(TRect{rect.Left + i, rect.Top, rect.Left + i + 1, rect.Bottom});
  }
}

}  // namespace

void GradientFillVertical(TCanvas* canvas, const TRect& rect, TColor c1, TColor c2) {
  GradientFillLines(canvas, rect, c1, c2, true);
}

void GradientFillHorizontal(TCanvas* canvas, const TRect& rect, TColor c1, TColor c2) {
  GradientFillLines(canvas, rect, c1, c2, false);
}

}  // namespace vt
