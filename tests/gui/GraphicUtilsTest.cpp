// The bitmap toolbox: the temporary-bitmap pool, the reference-counted bitmap, blending onto a
// canvas, the gradients and the arrow triangles.
#include <gtest/gtest.h>

#include <thread>

#include "Libraries/UGraphicUtils.h"
#include "RecordingCanvas.h"

namespace vt {
namespace {

using test::TRecordingCanvas;

// Empties the pool so each test starts from the same state.
void DrainPool() {
  // Each acquire on a non-empty pool takes one bitmap out, by exact match or by reformatting the
  // last one, so the count falls until the loop ends. The taken bitmaps are then deleted, not
  // released, because a release would put them straight back.
  std::vector<TBitmap*> taken;
  while (TempBitmapPoolCount() > 0) taken.push_back(AcquireTempBitmap(1, 1, pf32bit));
  for (TBitmap* b : taken) delete b;
}

TEST(TempBitmapPool, ReusesAnExactMatchAndFreesWhatItCannotKeep) {
  DrainPool();
  TBitmap* a = AcquireTempBitmap(30, 20, pf32bit);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Width(), 30);
  EXPECT_EQ(a->PixelFormat(), pf32bit);
  EXPECT_FALSE(a->Transparent());
  ReleaseTempBitmap(a);
  EXPECT_EQ(AcquireTempBitmap(30, 20, pf32bit), a);

  // No match: the last pooled bitmap is reformatted.
  TBitmap* other = AcquireTempBitmap(5, 5, pf24bit);
  // The order of these two releases matters: `a` goes in last, so it is the one reformatted for
  // the 7 x 3 request, although `other` already has the wanted pixel format.
  ReleaseTempBitmap(other);
  ReleaseTempBitmap(a);
  TBitmap* reused = AcquireTempBitmap(7, 3, pf24bit);
  EXPECT_EQ(reused, a);
  EXPECT_EQ(reused->PixelFormat(), pf24bit);
  EXPECT_EQ(reused->Width(), 7);
  EXPECT_EQ(reused->AlphaFormat(), afIgnored);
  ReleaseTempBitmap(reused);
  DrainPool();

  // A zero or negative size gives null instead of an error, and releasing null is accepted, so a
  // caller can pair the two calls without checking the size first.
  EXPECT_EQ(AcquireTempBitmap(0, 20, pf32bit), nullptr);
  EXPECT_EQ(AcquireTempBitmap(20, -1, pf32bit), nullptr);
  ReleaseTempBitmap(nullptr);

  // Two kinds of bitmap are freed on release instead of being pooled: one marked transparent, and
  // one of 256 x 256 = 65536 pixels. After its release such a pointer is dead, so only the pool
  // count is checked.
  TBitmap* transparent = AcquireTempBitmap(4, 4, pf32bit);
  transparent->SetTransparent(true);
  ReleaseTempBitmap(transparent);
  ReleaseTempBitmap(AcquireTempBitmap(256, 256, pf32bit));  // 65536 pixels
  EXPECT_EQ(TempBitmapPoolCount(), 0);

  // All five are acquired before the first release. Acquiring and releasing in turn would hand
  // back the same bitmap each time and never fill the pool to its limit of four.
  TBitmap* five[5];
  for (auto& b : five) b = AcquireTempBitmap(8, 8, pf32bit);
  for (auto* b : five) ReleaseTempBitmap(b);  // the fifth is freed (ASan checks the rest)
  EXPECT_EQ(TempBitmapPoolCount(), 4);
  DrainPool();
}

// A size the platform cannot allocate raises; the pooled bitmap taken for it goes back to the pool
// (empty) instead of being lost.
TEST(TempBitmapPool, FailedAllocationGivesThePooledBitmapBack) {
  DrainPool();
  TBitmap* a = AcquireTempBitmap(6, 6, pf32bit);
  ReleaseTempBitmap(a);
  ASSERT_EQ(TempBitmapPoolCount(), 1);
  EXPECT_THROW(AcquireTempBitmap(1 << 29, 1, pf32bit), EOutOfMemory);  // 2^31 bytes a row: refused
  EXPECT_EQ(TempBitmapPoolCount(), 1);
  // The failed call left the bitmap empty, so this 6 x 6 request has no exact match and takes the
  // reformatting path. Getting `a` back at the right size shows that it is still usable.
  TBitmap* again = AcquireTempBitmap(6, 6, pf32bit);
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->Width(), 6);
  ReleaseTempBitmap(again);
  DrainPool();
}

// The threads take no lock of their own, so the pool has to keep its list consistent by itself.
TEST(TempBitmapPool, SharedBetweenThreads) {
  DrainPool();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Widths of 30 to 32 and two formats make the threads hit exact matches as well as
        // reformatting. For t = 1, i = 1 the request is 30 + 2 % 3 = 32 wide and 32-bit; for t =
        // 0, i = 0 it is 30 wide and 24-bit.
        TBitmap* b = AcquireTempBitmap(30 + (i + t) % 3, 20, i % 2 ? pf32bit : pf24bit);
        // Writing a pixel touches the memory itself, so a bitmap handed to two threads at once
        // would be a data race that a thread checker can report.
        static_cast<uint8_t*>(b->ScanLine(0))[0] = static_cast<uint8_t>(i);
        ReleaseTempBitmap(b);
      }
    });
  for (auto& th : threads) th.join();
  // Only the upper bound is certain: how many bitmaps remain depends on how many were in use at
  // the same moment.
  EXPECT_LE(TempBitmapPoolCount(), 4);
  DrainPool();
}

TEST(XBitmap, CloneCopiesPixelsNotTheName) {
  Ref<IBitmap> bmp(new TXBitmap(pf32bit));
  bmp->SetSize(3, 2);
  static_cast<TColorBytes*>(bmp->GetBitmap()->ScanLine(1))[2] = TColorBytes{1, 2, 3, 4};
  bmp->AsGraphic()->SetName(u"icon");
  Ref<IBitmap> copy = bmp->Clone();
  EXPECT_NE(copy.get(), bmp.get());
  EXPECT_EQ(copy->AsGraphic()->GetName(), u"");
  EXPECT_EQ(bmp->AsGraphic()->GetName(), u"icon");
  EXPECT_EQ(copy->GetPixelFormat(), pf32bit);
  EXPECT_TRUE(copy->AsGraphic()->HasAlpha());
  EXPECT_EQ(static_cast<TColorBytes*>(copy->GetBitmap()->ScanLine(1))[2], (TColorBytes{1, 2, 3, 4}));
  // One reference each: releasing the handles frees both (ASan).
  auto* raw = dynamic_cast<TXBitmap*>(bmp.get());
  // `raw` is a plain pointer that adds no reference, so the count of 1 shows that the temporaries
  // from Clone and AsGraphic above have let go. AsGraphic returns a handle to the same object,
  // hence 2 while `g` lives.
  EXPECT_EQ(raw->RefCount(), 1);
  Ref<IGraphic> g = bmp->AsGraphic();
  EXPECT_EQ(raw->RefCount(), 2);
}

// The blend rule: alpha 255 copies, 0 leaves, between mixes and clears the alpha.
TEST(BlendRow, CopiesLeavesOrMixes) {
  TColorBytes dst[3] = {{10, 20, 30, 200}, {10, 20, 30, 200}, {100, 100, 100, 255}};
  const TColorBytes src[3] = {{1, 2, 3, 255}, {1, 2, 3, 0}, {200, 0, 50, 128}};
  BlendRow(dst, src, 3);
  EXPECT_EQ(dst[0], (TColorBytes{1, 2, 3, 255}));
  EXPECT_EQ(dst[1], (TColorBytes{10, 20, 30, 200}));
  // (100 × 127 + 200 × 128) >> 8 = 149, (100 × 127) >> 8 = 49, (100 × 127 + 50 × 128) >> 8 = 74
  EXPECT_EQ(dst[2], (TColorBytes{149, 49, 74, 0}));
}

TEST(XBitmap, BlendToAtOwnSizeBlendsInPlace) {
  TBitmap target(4, 4, pf32bit);
  target.Canvas()->Brush()->SetColor(clWhite);
  target.Canvas()->FillRect(Rect(0, 0, 4, 4));
  Ref<IBitmap> bmp(new TXBitmap(pf32bit));
  bmp->SetSize(2, 2);
  TBMPPW32Bits(bmp->GetBitmap()).Fill(TColorBytes{0, 0, 255, 255});
  bmp->BlendTo(target.Canvas(), 1, 1, 2, 2);
  // ScanLine is asked for again on each read, so a read after the second BlendTo sees that drawing
  // and does not use a row pointer taken before it.
  auto px = [&](int x, int y) { return static_cast<TColorBytes*>(target.ScanLine(y))[x]; };
  EXPECT_EQ(px(1, 1), (TColorBytes{0, 0, 255, 255}));
  EXPECT_EQ(px(0, 0), (TColorBytes{255, 255, 255, 255}));
  EXPECT_EQ(px(3, 3), (TColorBytes{255, 255, 255, 255}));
  // Another size blends a resized copy; the bitmap keeps its own size.
  bmp->BlendTo(target.Canvas(), 0, 0, 4, 4);
  EXPECT_EQ(bmp->GetWidth(), 2);
  EXPECT_EQ(px(3, 3), (TColorBytes{0, 0, 255, 255}));
}

TEST(Gradients, CurveWeights) {
  // The wanted weights are all exact binary fractions (0.375 is 3/8, 0.625 is 5/8), which is why
  // they can be compared with plain equality. Linear weights are i / (n - 1); a single entry would
  // make that 0 / 0, so its weight is fixed at 0.
  struct Case { const char* what; size_t n; TGradientCurve curve; std::vector<float> want; };
  const Case cases[] = {
      {"round, 3", 3, gcRound, {0, 0.5f, 1}},
      {"linear, 5", 5, gcLinear, {0, 0.25f, 0.5f, 0.75f, 1}},
      {"spiked, 3", 3, gcSpiked, {0, 0.5f, 1}},
      {"round, 5", 5, gcRound, {0, 0.375f, 0.5f, 0.625f, 1}},
      {"one entry", 1, gcLinear, {0}},
  };
  for (const auto& c : cases) {
    TSingleDynArray w(c.n);
    MakeGradientCurve(w, c.curve);
    EXPECT_EQ(w, c.want) << c.what;
  }
}

TEST(Gradients, FillGradientRectBandsAndBrushChanges) {
  TRecordingCanvas one;
  // A height of 1 leaves no room for two colours, and nothing is drawn, not even the first colour.
  FillGradientRect(&one, Rect(0, 0, 10, 1), clBlack, clWhite, goVertical, gcLinear);
  EXPECT_TRUE(one.Log.empty());
  TRecordingCanvas two;
  // Two rows give the weights 0 and 1, so each end colour appears unmixed. The log prints a colour
  // with blue in the high byte: 0000FF is red and FF0000 is blue.
  FillGradientRect(&two, Rect(0, 0, 10, 2), clRed, clBlue, goVertical, gcLinear);
  EXPECT_EQ(two.Log, (std::vector<std::string>{"fill 0,0,10,1 0000FF", "fill 0,1,10,2 FF0000"}));
  TRecordingCanvas same;
  // A horizontal gradient has one fill per column, here 3, whatever the height. With equal end
  // colours the brush is set once, since it changes only when the next band's colour differs.
  FillGradientRect(&same, Rect(0, 0, 3, 5), clRed, clRed, goHorizontal, gcRound);
  EXPECT_EQ(same.Fills().size(), 3u);
  EXPECT_EQ(same.BrushColourSets, 1);
}

TEST(Gradients, GradientFillVerticalStopsOneStepShortOfTheSecondColour) {
  TBitmap bmp(3, 4, pf32bit);
  GradientFillVertical(bmp.Canvas(), Rect(0, 0, 3, 4), clBlack, clWhite);
  // The step is the full range divided by the height, not by the height less one: 255 * y / 4
  // gives 0, 63, 127 and 191, so the second colour itself is never reached.
  const int want[] = {0, 63, 127, 191};
  for (int y = 0; y < 4; ++y) EXPECT_EQ(bmp.Canvas()->Pixel(2, y), RGB(want[y], want[y], want[y])) << y;
  TBitmap h(4, 1, pf32bit);
  GradientFillHorizontal(h.Canvas(), Rect(0, 0, 4, 1), clBlack, clWhite);
  EXPECT_EQ(h.Canvas()->Pixel(3, 0), RGB(191, 191, 191));
  GradientFillVertical(h.Canvas(), Rect(0, 0, 4, 0), clRed, clRed);  // nothing
}

TEST(ModuleRoutines, ColorToPixel32IsOpaqueARGB) {
  // RGB keeps red in the lowest byte, while the 32-bit pixel has it above green and blue, so the
  // conversion swaps red and blue and sets the alpha to FF.
  EXPECT_EQ(ColorToPixel32(RGB(0x12, 0x34, 0x56)), 0xFF123456u);
  EXPECT_EQ(ColorToARGB(clBlack), 0xFF000000u);
  // A system colour has no fixed value, so the expected pixel is built from whatever ColorToRGB
  // resolves it to, with the bytes swapped by hand.
  const auto sys = static_cast<uint32_t>(ColorToRGB(clBtnFace));
  EXPECT_EQ(ColorToPixel32(clBtnFace), 0xFF000000u | ((sys & 0xFF) << 16) | (sys & 0xFF00) | (sys >> 16));
}

TEST(Arrows, TrianglePoints) {
  // The tip comes first and the base lies `size` behind it, reaching `size` to either side.
  // Pointing down from (4, 5) with size 4, the base is at y = 5 - 4 = 1, from x = 8 to x = 0.
  EXPECT_EQ(ArrowTrianglePoints(atdDown, 4, 5, 4), (std::vector<TPoint>{{4, 5}, {8, 1}, {0, 1}}));
  EXPECT_EQ(ArrowTrianglePoints(atdRight, 10, 5, 3), (std::vector<TPoint>{{10, 5}, {7, 2}, {7, 8}}));
  TBitmap bmp(10, 6, pf32bit);
  bmp.Canvas()->Brush()->SetColor(clBlack);
  bmp.Canvas()->Pen()->SetColor(clBlack);
  DrawArrowInRect(atdDown, bmp.Canvas(), Rect(0, 0, 9, 5));
  EXPECT_EQ(bmp.Canvas()->Pixel(4, 3), clBlack);  // inside the triangle (tip (4, 5), base at y 1)
  EXPECT_EQ(bmp.Canvas()->Pixel(4, 0), 0);
}


TEST(AlphaMask, LargeBitmapsRunInBandsWithTheSerialResult) {
  // Both ends of a band are inclusive, and the last band takes the rows left over: 201 rows split
  // into 100 and 101, and with 641 rows the last band, 512 to 640, has 129.
  EXPECT_EQ(AlphaMaskBands(201), (std::vector<std::pair<int32_t, int32_t>>{{0, 99}, {100, 200}}));
  EXPECT_EQ(AlphaMaskBands(640).size(), 5u);
  EXPECT_EQ(AlphaMaskBands(641).back(), (std::pair<int32_t, int32_t>{512, 640}));
  for (int h : {200, 201, 700}) {
    TBitmap bmp(250, h, pf32bit);
    TBMPPW32Bits w(&bmp);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < 250; ++x) w.SetPixel(x, y, TColorBytes{uint8_t((x * y) % 3 ? 9 : 8), 7, 6, 33});
    // Pixels where x * y is a multiple of 3 have blue 8 and match the key, so they get alpha 0 and
    // the others 255. The key's own alpha is not compared: it is 0 while the pixels hold 33. As 33
    // is neither result, a row missed between two bands would show.
    AlphaMaskBitmap(&bmp, TColorBytes{8, 7, 6, 0}, 0, 255);
    bool same = true;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < 250; ++x) same = same && w.GetPixel(x, y).a == ((x * y) % 3 ? 255 : 0);
    EXPECT_TRUE(same) << h;
  }
  TBitmap small(3, 1, pf32bit);
  TBMPPW32Bits(&small).SetPixel(1, 0, ColorToColorBytes(clRed));
  // The first number goes to the pixels of the given colour, the second to the others.
  AlphaMaskBitmapByColor(&small, clRed, 10, 20);
  EXPECT_EQ(TBMPPW32Bits(&small).GetPixel(1, 0).a, 10);
  EXPECT_EQ(TBMPPW32Bits(&small).GetPixel(0, 0).a, 20);
}

// The ramp rounds down, also from a light to a dark colour (truncation would give 255 at step 1).
TEST(Colorize, RampRoundsDownAndKeepsAlpha) {
  TColorBytes ramp[256];
  // Entry i is the first colour plus i * difference / 256, rounded down. From 255 to 0, step 1 is
  // 255 + floor(-0.996) = 254, and step 255 is 255 + floor(-254.004) = 0.
  BuildColorRamp(clWhite, clBlack, ramp);
  EXPECT_EQ(ramp[0], (TColorBytes{255, 255, 255, 255}));
  EXPECT_EQ(ramp[1].r, 254);
  EXPECT_EQ(ramp[255].r, 0);
  BuildColorRamp(clBlack, RGB(255, 0, 128), ramp);
  // Going up, the last entry stops short of the second colour: 255 * 255 / 256 gives 254 for red
  // and 128 * 255 / 256 gives 127 for blue.
  EXPECT_EQ(ramp[255], (TColorBytes{127, 0, 254, 255}));

  TBitmap bmp(2, 1, pf32bit);
  TBMPPW32Bits w(&bmp);
  w.SetPixel(0, 0, TColorBytes{50, 100, 200, 77});  // luminance (1000 + 900 + 100) >> 4 = 125
  w.SetPixel(1, 0, TColorBytes{255, 255, 255, 3});
  ColorizeBitmap(&bmp, clBlack, clWhite);
  // Luminance 125 picks ramp entry 125: 255 * 125 / 256 = 124. White has luminance 255 and gets
  // 254, not 255. The alpha comes from the pixel, not from the ramp, whose entries have 255.
  EXPECT_EQ(w.GetPixel(0, 0), (TColorBytes{124, 124, 124, 77}));
  EXPECT_EQ(w.GetPixel(1, 0), (TColorBytes{254, 254, 254, 3}));

  TBitmap b24(1, 1, pf24bit);
  // The new pixel is black, so it takes ramp entry 0, exactly the dark colour; byte 2 of a 24-bit
  // pixel is red.
  ColorizeBitmap(&b24, RGB(10, 20, 30), clWhite);
  EXPECT_EQ(static_cast<uint8_t*>(b24.ScanLine(0))[2], 10);
  TBitmap b8(1, 1, pf8bit);
  EXPECT_THROW(ColorizeBitmap(&b8, clBlack, clWhite), EAssertionFailed);
}

TEST(PixelTools, HalveBitmap24AveragesTwoByTwo) {
  TBitmap bmp(5, 3, pf24bit);
  for (int y = 0; y < 3; ++y) {
    auto* p = static_cast<uint8_t*>(bmp.ScanLine(y));
    for (int i = 0; i < 15; ++i) p[i] = static_cast<uint8_t>(10 * y + i);
  }
  // The odd fifth column and third row have no partner and are dropped, so 5 x 3 becomes 2 x 1.
  HalveBitmap24(&bmp);
  ASSERT_EQ(bmp.Width(), 2);
  ASSERT_EQ(bmp.Height(), 1);
  const auto* p = static_cast<const uint8_t*>(bmp.ScanLine(0));
  // Pixel 0 channel 0: (0 + 3 + 10 + 13) >> 2 = 6; pixel 1 channel 2: (8 + 11 + 18 + 21) >> 2 = 14.
  EXPECT_EQ(p[0], 6);
  EXPECT_EQ(p[5], 14);
  TBitmap b32(2, 2, pf32bit);
  EXPECT_THROW(HalveBitmap24(&b32), EAssertionFailed);
}

TEST(PixelTools, ResizeKeepsAlphaFormatAndTransparency) {
  TBitmap bmp(2, 2, pf32bit);
  // With one colour throughout, averaging cannot change it, so a difference after the resize would
  // come from the alpha handling.
  TBMPPW32Bits(&bmp).Fill(TColorBytes{10, 20, 30, 40});
  ResizeBitmapKeepAlpha(&bmp, 1, 1);
  EXPECT_EQ(TBMPPW32Bits(&bmp).GetPixel(0, 0), (TColorBytes{10, 20, 30, 40}));
  TBitmap b24(4, 4, pf24bit);
  b24.SetTransparent(true);
  ResizeBitmapKeepAlpha(&b24, 2, 3);
  EXPECT_EQ(b24.PixelFormat(), pf24bit);
  EXPECT_EQ(b24.Width(), 2);
  EXPECT_EQ(b24.Height(), 3);
  EXPECT_TRUE(b24.Transparent());
  TBitmap empty;
  empty.SetPixelFormat(pf32bit);
  ResizeBitmapKeepAlpha(&empty, 3, 3);  // nothing to resample
  EXPECT_EQ(empty.Width(), 3);
  EXPECT_EQ(empty.PixelFormat(), pf32bit);
}

// A size that cannot be allocated raises and leaves the bitmap as it was: its size, pixels, format
// and transparency; the scratch copy goes back to the pool.
TEST(PixelTools, ResizeThatCannotAllocateKeepsTheBitmap) {
  TBitmap b24(4, 3, pf24bit);
  TBMPPW24Bits(&b24).Fill(TColorBytes{1, 2, 3, 255});
  b24.SetTransparent(true);
  // The pool is emptied just before the failing call, so the count of 1 further down can only be
  // the scratch copy taken by the resize.
  DrainPool();
  EXPECT_THROW(ResizeBitmapKeepAlpha(&b24, 1 << 29, 1), EOutOfMemory);  // 2^31 bytes a row: refused
  EXPECT_EQ(b24.Width(), 4);
  EXPECT_EQ(b24.Height(), 3);
  EXPECT_EQ(b24.PixelFormat(), pf24bit);
  EXPECT_TRUE(b24.Transparent());
  EXPECT_EQ(TBMPPW24Bits(&b24).GetPixel(3, 2), (TColorBytes{1, 2, 3, 255}));
  EXPECT_EQ(TempBitmapPoolCount(), 1);
  // The same bitmap still resizes.
  ResizeBitmapKeepAlpha(&b24, 2, 2);
  EXPECT_EQ(TBMPPW24Bits(&b24).GetPixel(1, 1), (TColorBytes{1, 2, 3, 255}));
}

TEST(PixelTools, PremultiplyAndHSL) {
  TBitmap bmp(1, 1, pf32bit);
  TBMPPW32Bits w(&bmp);
  w.SetPixel(0, 0, TColorBytes{200, 100, 255, 128});
  PremultiplyAlpha(&bmp);
  // Each colour is multiplied by the alpha and shifted right by 8: 200 * 128 >> 8 = 100 and 255 *
  // 128 >> 8 = 127. Dividing by 255 would give 128 for the last.
  EXPECT_EQ(w.GetPixel(0, 0), (TColorBytes{100, 50, 127, 128}));
  w.SetPixel(0, 0, TColorBytes{0, 0, 255, 99});  // red
  // The hue is shifted by a fraction of the full circle, so a third turns red into green. Here 0
  // leaves the saturation and 1 the lightness unchanged, and the alpha of 99 stays.
  AdjustBitmapHSL(&bmp, 1.0f / 3, 0, 1);         // to green
  EXPECT_EQ(w.GetPixel(0, 0), (TColorBytes{0, 255, 0, 99}));
}

// flags bit 0: a white background and transparent drawing, whose key is the bottom-left pixel.
// A drawing that fails half-way (an effect that raises, a bitmap of a format the colouring cannot
// take) hands the error on and gives its temporary bitmap back to the pool; the target is not
// drawn on.
TEST(TempBitmapPool, AFailedDrawingGivesItsBitmapBack) {
  struct TFailingFX : TFillGradientFX {
    void Process(const TSingleDynArray&, TSingleDynArray&, int32_t rowID) override {
      // Rows 0 to 2 pass first, so the error comes while the gradient is partly built in its
      // temporary bitmap.
      if (rowID == 3) throw EInvalidOperation(u"effect failed");
    }
  };
  TBitmap target(8, 8, pf32bit);
  target.Canvas()->Brush()->SetColor(clBlue);
  target.Canvas()->FillRect(Rect(0, 0, 8, 8));
  DrainPool();
  TFailingFX fx;
  if (ScreenColorDepth() > 14) {
    TRecordingCanvas canvas;
    EXPECT_THROW(FillGradientRectFX(&canvas, Rect(0, 0, 8, 8), clRed, clWhite, goVertical, &fx, gcLinear),
                 EInvalidOperation);
    EXPECT_TRUE(canvas.Log.empty()) << "nothing drawn";
    EXPECT_EQ(TempBitmapPoolCount(), 1);
  }
  TBitmap eightBit(4, 4, pf8bit);
  // The effect check may have left a bitmap in the pool; without emptying it the count below would
  // prove nothing about the colouring.
  DrainPool();
  EXPECT_THROW(DrawBitmapColorized(target.Canvas(), 0, 0, &eightBit, clRed, clWhite, 0), EAssertionFailed);
  EXPECT_EQ(TempBitmapPoolCount(), 1);
  EXPECT_EQ(target.Canvas()->Pixel(2, 2), clBlue);
  DrainPool();
}

TEST(DrawBitmapColorized, WhiteBackgroundAndTransparency) {
  TBitmap src(2, 1, pf24bit);
  auto* p = static_cast<uint8_t*>(src.ScanLine(0));
  p[0] = p[1] = p[2] = 0;    // black: the dark colour
  p[3] = p[4] = p[5] = 255;  // white: ramp entry 255, one step short of the light colour
  TBitmap target(2, 1, pf24bit);
  target.Canvas()->Brush()->SetColor(clBlue);
  target.Canvas()->FillRect(Rect(0, 0, 2, 1));
  // The black source pixel becomes red, and as the bottom-left pixel it is also the transparent
  // key, so the blue target shows through. The white one becomes 255 * 255 >> 8 = 254 in green and
  // blue.
  DrawBitmapColorized(target.Canvas(), 0, 0, &src, clRed, clWhite, 1);
  EXPECT_EQ(target.Canvas()->Pixel(0, 0), clBlue);
  EXPECT_EQ(target.Canvas()->Pixel(1, 0), RGB(255, 254, 254));
  // With no flags the key is not applied, and the red pixel is drawn. In the second, red falls to
  // 255 + floor(-254.004) = 0 while green rises to 254.
  DrawBitmapColorized(target.Canvas(), 0, 0, &src, clRed, clLime, 0);
  EXPECT_EQ(target.Canvas()->Pixel(0, 0), clRed);
  EXPECT_EQ(target.Canvas()->Pixel(1, 0), RGB(0, 254, 0));
  DrawBitmapColorized(target.Canvas(), 0, 0, nullptr, clRed, clLime, 0);
}

TEST(ImageLists, ToBitmapFillsTheBackground) {
  TImageList list(nullptr, 4, 3);
  Ref<IBitmap> b = ImageListToBitmap(&list, 0, clYellow, bsSolid);  // no image 0: background only
  EXPECT_EQ(b->GetWidth(), 4);
  EXPECT_EQ(b->GetHeight(), 3);
  EXPECT_EQ(b->GetPixelFormat(), pf32bit);
  EXPECT_EQ(b->GetCanvas()->Pixel(3, 2), clYellow);
  EXPECT_EQ(b->GetCanvas()->Brush()->Color(), clWhite);  // the brush is put back
  EXPECT_THROW(ImageListToBitmap(nullptr, 0, clYellow, bsSolid), EAssertionFailed);
  TBitmap target(1, 1, pf24bit);
  // The arguments are checked before the target is resized, so a refused call leaves the 1 x 1
  // bitmap unchanged.
  EXPECT_THROW(ImageListToBitmap(nullptr, 0, &target, clYellow, bsSolid), EAssertionFailed);
  EXPECT_THROW(ImageListToBitmap(&list, 0, nullptr, clYellow, bsSolid), EAssertionFailed);
  EXPECT_EQ(target.Width(), 1) << "the target is left as it was";
}

TEST(Text, ExtentsAndRotation) {
  TBitmap bmp(10, 10, pf32bit);
  EXPECT_EQ(CanvasTextExtent(bmp.Canvas(), u""), (TSize{0, 0}));
  const TSize one = CanvasTextExtent(bmp.Canvas(), u"Wg");
  EXPECT_GT(one.cx, 0);
  const TSize two = CanvasTextExtentMultiLine(bmp.Canvas(), u"Wg\r\nWg");
  EXPECT_EQ(two.cx, one.cx);
  EXPECT_GT(two.cy, one.cy);
  TFont font;
  RotateFont(&font, 45.25f);
  // Orientation is held in whole tenths of a degree: 45.25 * 10 = 452.5 becomes 452.
  EXPECT_EQ(font.Orientation(), 452);
  EXPECT_EQ(OffsetPoint(TPoint{1, 2}, 3, -4), (TPoint{4, -2}));
  EXPECT_GE(ScreenColorDepth(), 15);
}


// On an image-backed canvas the exact blend rule applies, clipped to the image.
// Blending leaves alpha 0 in the mixed pixels of a bitmap whose alpha is ignored (every temporary
// bitmap's): drawn elsewhere, such a bitmap is opaque, whatever the destination's format.
TEST(BlendWrapperToCanvas, MixedPixelsOfAnAlphaIgnoredBitmapDrawOpaque) {
  TBitmap src(2, 1, pf32bit);
  TBMPPW32Bits(&src).SetPixel(0, 0, TColorBytes{0, 0, 255, 128});
  TBMPPW32Bits(&src).SetPixel(1, 0, TColorBytes{0, 0, 255, 0});
  TBitmap* tmp = AcquireTempBitmap(2, 1, pf32bit);
  ASSERT_EQ(tmp->AlphaFormat(), afIgnored);
  TBMPPW32Bits(tmp).Fill(TColorBytes{255, 255, 255, 255});
  BlendBitmapTo(tmp->Canvas(), 0, 0, &src);
  // The weights are 127 and 128, which add up to 255 over a divisor of 256, so even full red drops
  // by one: (255 * 127 + 255 * 128) >> 8 = 254. Blue and green are 255 * 127 >> 8 = 126.
  ASSERT_EQ(TBMPPW32Bits(tmp).GetPixel(0, 0), (TColorBytes{126, 126, 254, 0}));
  for (TPixelFormat pf : {pf24bit, pf32bit}) {
    TBitmap target(3, 1, pf);
    target.Canvas()->Brush()->SetColor(clBlue);
    target.Canvas()->FillRect(Rect(0, 0, 3, 1));
    target.Canvas()->Draw(0, 0, tmp);
    // If the alpha of 0 left by the mixing were honoured, the blue background would show here
    // instead of the mixed colour.
    EXPECT_EQ(target.Canvas()->Pixel(0, 0), RGB(254, 126, 126)) << "mixed pixel, destination " << pf;
    EXPECT_EQ(target.Canvas()->Pixel(1, 0), clWhite) << "pixel left as it was, destination " << pf;
    EXPECT_EQ(target.Canvas()->Pixel(2, 0), clBlue) << pf;
    if (pf == pf32bit) {
      EXPECT_EQ(qAlpha(target.Image().pixel(0, 0)), 255);
    }
  }
  ReleaseTempBitmap(tmp);
}

TEST(BlendWrapperToCanvas, ExactRuleAtTheImageEdge) {
  TBitmap target(4, 4, pf32bit);
  TBMPPW32Bits(&target).Fill(TColorBytes{255, 255, 255, 255});
  TBitmap src(2, 2, pf32bit);
  TBMPPW32Bits(&src).Fill(TColorBytes{0, 0, 255, 128});
  TDrawCanvas dc(target.Canvas());
  dc.AlphaBlend(3, 3, &src);
  // Only the source's top-left pixel falls inside the 4 x 4 image; the other three are clipped.
  EXPECT_EQ(TBMPPW32Bits(&target).GetPixel(3, 3), (TColorBytes{126, 126, 254, 0}));
  EXPECT_EQ(TBMPPW32Bits(&target).GetPixel(2, 2), (TColorBytes{255, 255, 255, 255}));
  // The recorded rectangle is not clipped to the image: its far corner is 3 + 2 = 5 in both
  // directions.
  EXPECT_EQ(dc.DrawRect(), Rect(0, 0, 5, 5));
  TBitmap b24(3, 3, pf24bit);
  EXPECT_THROW(dc.AlphaBlend(0, 0, &b24), EAssertionFailed);
}

}  // namespace
}  // namespace vt
