// Pixel access on 24-bit and 32-bit bitmaps: the blend rule, the clipping of every operation at
// the edges, and the resampler's same-size copy.
#include <gtest/gtest.h>

#include <memory>

#include "Libraries/UBitmapResample.h"
#include "Libraries/UBitmapScanline.h"

using namespace vt;

namespace {

// Exercises the pixel wrappers by drawing on small bitmaps and reading the pixels back. Make
// builds a bitmap with its wrapper and fills it with one colour, a test draws through the wrapper,
// and Changed lists the pixels that no longer equal the fill. Expected blends are either literal
// bytes or the result of BlendPixelColor, whose arithmetic the first test pins down. CB takes its
// bytes in memory order, blue first, so pure red is CB(0, 0, 255, 255).
TColorBytes CB(uint8_t b, uint8_t g, uint8_t r, uint8_t a) { return TColorBytes{b, g, r, a}; }

// The wrapper is built on a raw pointer to the bitmap. Members are destroyed in reverse order, so
// W goes before Bitmap; keep them declared this way round.
struct TWrapped {
  std::unique_ptr<TBitmap> Bitmap;
  std::unique_ptr<TBMPPixelWrapper> W;
};

TWrapped Make(TPixelFormat pf, int w, int h, TColorBytes fill) {
  TWrapped t;
  t.Bitmap = std::make_unique<TBitmap>(w, h, pf);
  // The wrapper comes back as an owning raw pointer. It is null for a format such as pf8bit, and
  // the next line dereferences it, so pf must be pf24bit or pf32bit.
  t.W.reset(CreatePixelWrapper(t.Bitmap.get()));
  t.W->Fill(fill);
  return t;
}

// The pixels that differ from `fill`, as "x,y" strings in row order.
std::string Changed(TBMPPixelWrapper* w, TColorBytes fill) {
  // A 24-bit pixel reads back with alpha 255, so the fill passed here needs alpha 255 too, or
  // every pixel of a 24-bit bitmap would be listed. Each entry ends in a space, which the expected
  // strings repeat.
  std::string s;
  for (int y = 0; y < w->Height(); ++y)
    for (int x = 0; x < w->Width(); ++x)
      if (!(w->GetPixel(x, y) == fill)) s += std::to_string(x) + "," + std::to_string(y) + " ";
  return s;
}

}  // namespace

TEST(UBitmapScanline, BlendPixelColorRule) {
  struct Case { const char* what; TColorBytes pixel, colour; uint8_t coverage; TColorBytes want; };
  // The last case gives k = (128*255 + 128 + 255) >> 8 = 128, so white over zero becomes 255*129
  // >> 8 = 128, and alpha goes through the same formula: 128*129 >> 8 = 64.
  const Case cases[] = {
      {"opaque at full coverage stores", CB(1, 2, 3, 4), CB(10, 20, 30, 255), 255, CB(10, 20, 30, 255)},
      {"transparent colour: k = 0", CB(1, 2, 3, 4), CB(10, 20, 30, 0), 255, CB(1, 2, 3, 4)},
      {"no coverage", CB(1, 2, 3, 4), CB(10, 20, 30, 255), 0, CB(1, 2, 3, 4)},
      // k = (255*128 + 255 + 128) >> 8 = 128: (c*129 + p*128) >> 8
      {"half coverage", CB(0, 100, 200, 255), CB(255, 0, 100, 255), 128, CB(128, 50, 150, 255)},
      {"half alpha, full coverage", CB(0, 0, 0, 0), CB(255, 255, 255, 128), 255, CB(128, 128, 128, 64)},
  };
  for (const auto& c : cases) EXPECT_EQ(BlendPixelColor(c.pixel, c.colour, c.coverage), c.want) << c.what;
}

TEST(UBitmapScanline, WrappersCheckTheFormat) {
  TBitmap b24(4, 3, pf24bit), b32(4, 3, pf32bit), b8(4, 3, pf8bit);
  // The temporary unique_ptr owns the wrapper until the end of the statement, so the cast result
  // is compared while the object still exists, and it is freed afterwards.
  EXPECT_NE(dynamic_cast<TBMPPW24Bits*>(std::unique_ptr<TBMPPixelWrapper>(CreatePixelWrapper(&b24)).get()), nullptr);
  EXPECT_NE(dynamic_cast<TBMPPW32Bits*>(std::unique_ptr<TBMPPixelWrapper>(CreatePixelWrapper(&b32)).get()), nullptr);
  EXPECT_EQ(CreatePixelWrapper(&b8), nullptr);
  // The factory answers a wrong format with null, but a constructor called directly throws. FAIL()
  // is reached only if it did not.
  try {
    TBMPPW24Bits w(&b32);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Unit, u"UBitmapScanLine");
    // Unit and Line are compared exactly, so the exception must go on carrying these values even
    // if the code that raises it moves.
    EXPECT_EQ(e.Line, 799);
  }
  try {
    TBMPPW32Bits w(&b24);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Line, 893);
  }
  // Rows: one for a 1-row bitmap, none for an empty one; the stride of a real bitmap.
  TBitmap one(5, 1, pf32bit), none(0, 0, pf32bit);
  EXPECT_EQ(TBMPPW32Bits(&one).RowCount(), 1u);
  EXPECT_EQ(TBMPPW32Bits(&none).RowCount(), 0u);
  TBMPPW24Bits w(&b24);
  EXPECT_EQ(w.BytesPerPixel(), 3);
  EXPECT_EQ(w.ScanLine(2) - w.ScanLine(0), 2 * (w.ScanLine(1) - w.ScanLine(0)));
  EXPECT_EQ(w.ScanLine(1) - w.ScanLine(0), b24.BytesPerLine());
}

TEST(UBitmapScanline, MemoryLayoutIsBGRA) {
  TBitmap b(2, 1, pf32bit);
  TBMPPW32Bits w(&b);
  w.SetPixel(1, 0, CB(1, 2, 3, 4));
  const auto* p = static_cast<const uint8_t*>(b.ScanLine(0));
  // Pixel 1 starts at byte 4 because a pixel takes four bytes.
  EXPECT_EQ(std::vector<int>(p + 4, p + 8), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(b.Image().pixel(1, 0), 0x04030201u);  // QImage ARGB32 reads the same bytes
  TBitmap c(2, 1, pf24bit);
  TBMPPW24Bits v(&c);
  v.SetPixel(1, 0, CB(1, 2, 3, 4));
  const auto* q = static_cast<const uint8_t*>(c.ScanLine(0));
  // Here pixel 1 starts at byte 3. The alpha of 4 has nowhere to be stored, which is why the pixel
  // reads back with 255.
  EXPECT_EQ(std::vector<int>(q + 3, q + 6), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(v.GetPixel(1, 0), CB(1, 2, 3, 255));
}

// Every clipped operation near the edges of a 6 x 4 bitmap, on both formats.
TEST(UBitmapScanline, ClippingAtTheEdges) {
  const TColorBytes bg = CB(0, 0, 0, 255), red = CB(0, 0, 255, 255);
  // Two expected strings are kept because the formats may differ: PlotSubPixel at exactly (5, 3)
  // changes nothing on 24 bits but changes that pixel on 32 bits.
  struct Case {
    const char* what;
    std::function<void(TBMPPixelWrapper*)> draw;
    std::string want24, want32;
  };
  // Lines take start, fixed coordinate, end, or for vertical ones x, then both y values.
  // HorizLine(9, 1, -3) becomes -3..9 and is cut to 0..5. FillRect(-2, -2, 2, 1) keeps x 0..1 and
  // y 0, hence two pixels.
  const Case cases[] = {
      {"BlendPixel outside", [&](TBMPPixelWrapper* w) { w->BlendPixel(-1, 0, red, 255); w->BlendPixel(0, 4, red, 255); w->BlendPixel(6, 3, red, 255); }, "", ""},
      {"BlendPixel corner", [&](TBMPPixelWrapper* w) { w->BlendPixel(5, 3, red, 255); }, "5,3 ", "5,3 "},
      {"PlotSubPixel at the last pixel", [&](TBMPPixelWrapper* w) { w->PlotSubPixel(FloatPoint(5, 3), red, 255); }, "", "5,3 "},
      {"PlotSubPixel negative", [&](TBMPPixelWrapper* w) { w->PlotSubPixel(FloatPoint(-0.5f, 1), red, 255); }, "", ""},
      {"PlotSubPixel between four", [&](TBMPPixelWrapper* w) { w->PlotSubPixel(FloatPoint(1.5f, 1.5f), red, 255); }, "1,1 2,1 1,2 2,2 ", "1,1 2,1 1,2 2,2 "},
      {"HorizLine clamped, ends swapped", [&](TBMPPixelWrapper* w) { w->HorizLine(9, 1, -3, red, 255); }, "0,1 1,1 2,1 3,1 4,1 5,1 ", "0,1 1,1 2,1 3,1 4,1 5,1 "},
      {"HorizLine off the bitmap", [&](TBMPPixelWrapper* w) { w->HorizLine(-5, 1, -1, red, 255); w->HorizLine(0, 4, 3, red, 255); }, "", ""},
      {"VertLine clamped", [&](TBMPPixelWrapper* w) { w->VertLine(5, 7, -2, red, 255); }, "5,0 5,1 5,2 5,3 ", "5,0 5,1 5,2 5,3 "},
      {"BlendRect includes Right, not Bottom", [&](TBMPPixelWrapper* w) { w->BlendRect(Rect(3, 2, 10, 10), red, 255); }, "3,2 4,2 5,2 3,3 4,3 5,3 ", "3,2 4,2 5,2 3,3 4,3 5,3 "},
      {"FillRect excludes Right and Bottom", [&](TBMPPixelWrapper* w) { w->FillRect(Rect(-2, -2, 2, 1), red); }, "0,0 1,0 ", "0,0 1,0 "},
      {"GradientHorizLine clipped in y", [&](TBMPPixelWrapper* w) { w->GradientHorizLine(0, -1, 5, red, red, 255, 255); }, "", ""},
      {"AddPixel outside", [&](TBMPPixelWrapper* w) { w->AddPixel(6, 0, red); w->AddPixel(0, -1, red); }, "", ""},
      {"XorPixel corner", [&](TBMPPixelWrapper* w) { w->XorPixel(0, 3, CB(1, 0, 0, 0)); w->XorPixel(-1, 3, CB(1, 0, 0, 0)); }, "0,3 ", "0,3 "},
  };
  for (const auto& c : cases) {
    // Both bitmaps are made anew for each case, so nothing drawn by an earlier case shows up in
    // Changed.
    auto t24 = Make(pf24bit, 6, 4, bg);
    auto t32 = Make(pf32bit, 6, 4, bg);
    c.draw(t24.W.get());
    c.draw(t32.W.get());
    EXPECT_EQ(Changed(t24.W.get(), bg), c.want24) << c.what << " (24-bit)";
    EXPECT_EQ(Changed(t32.W.get(), bg), c.want32) << c.what << " (32-bit)";
  }
}

// At full coverage a vertical line stores the colour as it is; a horizontal one on 32 bits blends
// a translucent colour, and the 24-bit BlendAt stores the colour bytes.
TEST(UBitmapScanline, FullCoverageOfATranslucentColour) {
  const TColorBytes bg = CB(0, 0, 0, 255), half = CB(200, 100, 50, 128);
  auto t32 = Make(pf32bit, 4, 4, bg);
  // The vertical line takes column 0 and the horizontal one starts at x = 1, so they share no
  // pixel and each result can be read alone.
  t32.W->VertLine(0, 0, 3, half, 255);
  t32.W->HorizLine(1, 0, 3, half, 255);
  EXPECT_EQ(t32.W->GetPixel(0, 2), half);
  // Alpha 128 at coverage 255 gives k = 128, so blue 200 over 0 becomes 200*129 >> 8 = 100, not
  // the stored 200 of the vertical line.
  EXPECT_EQ(t32.W->GetPixel(2, 0), BlendPixelColor(bg, half, 255));
  auto t24 = Make(pf24bit, 4, 4, bg);
  t24.W->HorizLine(0, 0, 3, half, 255);
  EXPECT_EQ(t24.W->GetPixel(2, 0), CB(200, 100, 50, 255));
  // The 32-bit span blends a translucent colour even at coverage 255.
  const uint8_t cov[3] = {0, 255, 128};
  // The span takes one coverage byte per pixel, starting in column 0 where the vertical line has
  // already written.
  t32.W->BlendSpan(t32.W->PixelAddress(0, 3), 3, half, cov);
  EXPECT_EQ(t32.W->GetPixel(0, 3), half);  // the vertical line put it there; coverage 0 keeps it
  EXPECT_EQ(t32.W->GetPixel(1, 3), BlendPixelColor(bg, half, 255));
  EXPECT_EQ(t32.W->GetPixel(2, 3), BlendPixelColor(bg, half, 128));
}

TEST(UBitmapScanline, GradientRunsFromColourBToColourA) {
  const TColorBytes a = CB(0, 0, 255, 255), b = CB(255, 0, 0, 255);
  auto t = Make(pf32bit, 5, 1, CB(0, 0, 0, 255));
  t.W->GradientHorizLine(4, 0, 0, a, b, 255, 255);
  EXPECT_EQ(t.W->GetPixel(0, 0), b);
  EXPECT_EQ(t.W->GetPixel(4, 0), a);
  // Pixel 2 of 0..4 is halfway, 255*2/4 cut to 127. Blending b over a at 127 gives blue 255*128 >>
  // 8 = 127 and red 255*129 >> 8 = 128.
  EXPECT_EQ(t.W->GetPixel(2, 0), BlendPixelColor(a, b, 127));
  auto one = Make(pf32bit, 1, 1, CB(0, 0, 0, 255));
  // A run of one pixel has no length to divide by and takes the middle of everything: the colours
  // mixed at 127 and the coverages averaged, (200 + 100) / 2 = 150.
  one.W->GradientHorizLine(0, 0, 0, a, b, 200, 100);
  EXPECT_EQ(one.W->GetPixel(0, 0), BlendPixelColor(CB(0, 0, 0, 255), BlendPixelColor(a, b, 127), 150));
}

TEST(UBitmapScanline, FocusRectTwiceRestores) {
  for (TPixelFormat pf : {pf24bit, pf32bit}) {
    auto t = Make(pf, 9, 7, CB(10, 20, 30, 255));
    // A marker inside the frame. It must survive both calls, so it is the one pixel that still
    // differs from the fill at the end.
    t.W->SetPixel(3, 3, CB(1, 2, 3, 255));
    t.W->DrawFocusRect(Rect(1, 1, 8, 6));
    EXPECT_EQ(t.W->GetPixel(2, 1), CB(10 ^ 0x80, 20 ^ 0x80, 30 ^ 0x80, 255));
    EXPECT_EQ(t.W->GetPixel(3, 1), CB(10, 20, 30, 255));  // odd x: untouched
    // XOR undoes itself: 10 ^ 0x80 = 138, and 138 ^ 0x80 = 10. The second call must therefore hit
    // exactly the same pixels.
    t.W->DrawFocusRect(Rect(1, 1, 8, 6));
    EXPECT_EQ(Changed(t.W.get(), CB(10, 20, 30, 255)), "3,3 ");
  }
}

TEST(UBitmapScanline, MoveRectOverlapsBothWays) {
  for (int down = 0; down < 2; ++down) {
    auto t = Make(pf32bit, 3, 6, CB(0, 0, 0, 255));
    // Each row carries its own index in blue, so the final column shows which source row landed
    // where.
    for (int y = 0; y < 6; ++y) t.W->SetPixel(0, y, CB(static_cast<uint8_t>(y), 0, 0, 255));
    if (down)
      t.W->MoveRect(Rect(0, 0, 3, 4), Point(0, 2));  // rows 0..3 to 2..5
    else
      t.W->MoveRect(Rect(0, 2, 3, 6), Point(0, 0));  // rows 2..5 to 0..3
    std::string col;
    for (int y = 0; y < 6; ++y) col += std::to_string(t.W->GetPixel(0, y).b);
    // The order of copying decides this. Moving down from the top row first would read rows
    // already overwritten and give 010101; moving up from the bottom row first would give 454545.
    EXPECT_EQ(col, down ? "010123" : "234545");
  }
  // A source reaching outside and a negative destination are refused or clipped, never overrun.
  auto t = Make(pf24bit, 4, 4, CB(0, 0, 0, 255));
  t.W->SetPixel(3, 3, CB(9, 9, 9, 255));
  // The source is cut to the 2 x 2 corner that exists, so pixel (3, 3) lands on (1, 1).
  t.W->MoveRect(Rect(2, 2, 100, 100), Point(0, 0));
  EXPECT_EQ(t.W->GetPixel(1, 1), CB(9, 9, 9, 255));
  t.W->MoveRect(Rect(0, 0, 2, 2), Point(-1, 0));
}

TEST(UBitmapScanline, CopyFromAndSetAlpha) {
  TBitmap sb(3, 2, pf32bit), db(4, 4, pf32bit);
  TBMPPW32Bits s(&sb), d(&db);
  s.Fill(CB(5, 5, 5, 5));
  d.Fill(CB(0, 0, 0, 0));
  // At y = -1 source row 0 falls above the bitmap and row 1 lands on row 0. Columns 0..2 go to
  // 2..4, and 4 is cut off.
  d.CopyFrom(&s, 2, -1);
  EXPECT_EQ(Changed(&d, CB(0, 0, 0, 0)), "2,0 3,0 ");
  d.SetAlpha(77);
  EXPECT_EQ(d.GetPixel(0, 3).a, 77);
  EXPECT_EQ(d.GetPixel(2, 0), CB(5, 5, 5, 77));
}

TEST(UBitmapResample, SameSizeCopiesAndFormatsAreChecked) {
  TBitmap src(5, 3, pf32bit), dst(5, 3, pf32bit);
  TBMPPW32Bits w(&src);
  // The products stay within a byte (at most 200 and 160), and blue and green together identify
  // each pixel, so a shifted or swapped copy cannot pass.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) w.SetPixel(x, y, CB(static_cast<uint8_t>(x * 50), static_cast<uint8_t>(y * 80), 7, static_cast<uint8_t>(x + y)));
  ResampleBitmap(&src, &dst);
  TBMPPW32Bits v(&dst);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(v.GetPixel(x, y), w.GetPixel(x, y)) << x << "," << y;
  // Just one of the two bitmaps is 8-bit in each call below, so the differing Line values tell
  // whether the source or the destination was refused.
  TBitmap b8(2, 2, pf8bit);
  try {
    ResampleBitmap(&b8, &dst);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Line, 260);
  }
  try {
    ResampleBitmap(&src, &b8);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Line, 263);
  }
}
