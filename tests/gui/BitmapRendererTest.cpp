// The span renderer's three modes and the font copies.
#include <gtest/gtest.h>

#include "Libraries/UBitmapRenderer.h"
#include "Libraries/UFontUtils.h"

namespace vt {
namespace {

// Draws with the span renderer on a small 32-bit bitmap and reads single pixels back, then checks
// two ways of copying a font. Each renderer test builds its own fixture, sets the mode and its
// colours or end points, and only then calls FillRect, which is expected to cut to the bitmap. The
// pixels are compared with the two end colours, with a BlendColorBytes mix of them, or with the
// mark that shows a pixel was left alone.
const TColorBytes kC1{10, 20, 30, 255}, kC2{250, 200, 150, 255}, kMark{1, 1, 1, 1};

// The members must stay in this order: the wrapper takes the bitmap's address and the renderer the
// wrapper's, and members are constructed in declaration order.
struct TRendererFixture {
  TBitmap bmp{8, 6, pf32bit};
  TBMPPW32Bits wrapper{&bmp};
  TBMPWRRenderer renderer{&wrapper};
  TRendererFixture() {
    wrapper.Fill(kMark);
    renderer.FColor1 = kC1;
    renderer.FColor2 = kC2;
  }
  TColorBytes At(int x, int y) { return wrapper.GetPixel(x, y); }
};

TEST(BMPWRRenderer, SolidFillIsCutToTheBitmap) {
  TRendererFixture f;
  EXPECT_EQ(f.renderer.FMode, 0);
  EXPECT_EQ(f.renderer.FCurve, gcLinear);
  EXPECT_EQ(f.renderer.FBounds, Rect(0, 0, 8, 6));
  f.renderer.FSolidColor = kC1;
  // Neither rectangle touches the bitmap: one starts at x 20 where the width is 8, the other ends
  // at y 0, its bottom edge being excluded.
  f.renderer.FillRect(Rect(20, 0, 30, 5));
  f.renderer.FillRect(Rect(0, -5, 8, 0));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(f.At(x, y), kMark);
  f.renderer.FillRect(Rect(6, 1, 50, 3));
  EXPECT_EQ(f.At(6, 1), kC1);
  EXPECT_EQ(f.At(7, 2), kC1);
  EXPECT_EQ(f.At(5, 1), kMark);
  EXPECT_EQ(f.At(7, 3), kMark);
  // With a coverage the span is blended.
  const uint8_t coverage[2] = {0, 255};
  // The third argument is the last column, included: columns 0 and 1 take coverage 0 and 255, so
  // the first keeps the mark and the second becomes kC1.
  f.renderer.GetSpanProc()(0, 5, 1, coverage);
  EXPECT_EQ(f.At(0, 5), kMark);
  EXPECT_EQ(f.At(1, 5), kC1);
}

TEST(BMPWRRenderer, VerticalGradientClampsAndMeetsInTheMiddle) {
  TRendererFixture f;
  f.renderer.FMode = 1;
  f.renderer.FStartPoint = {0, 2};
  f.renderer.FEndPoint = {0, 4};
  f.renderer.FillRect(Rect(0, 0, 8, 6));
  EXPECT_EQ(f.At(3, 0), kC1);
  EXPECT_EQ(f.At(3, 2), kC1);
  // Row 3 lies at (3 − 2) / (4 − 2) = 0.5 between the end points.
  EXPECT_EQ(f.At(3, 3), BlendColorBytes(kC1, kC2, 0.5f));
  EXPECT_EQ(f.At(3, 4), kC2);
  EXPECT_EQ(f.At(3, 5), kC2);

  TRendererFixture flat;
  flat.renderer.FMode = 1;
  flat.renderer.FCurve = gcSpiked;
  // With both ends on one row there is no length to divide by; all rows get the even mix, not just
  // row 3.
  flat.renderer.FStartPoint = flat.renderer.FEndPoint = {0, 3};
  flat.renderer.FillRect(Rect(0, 0, 8, 6));
  for (int y = 0; y < 6; ++y) EXPECT_EQ(flat.At(0, y), BlendColorBytes(kC1, kC2, 0.5f)) << y;
}

TEST(BMPWRRenderer, ColumnTableSidesFollowTheDirection) {
  struct Case { const char* what; float xs, xe; TColorBytes left, right; };
  const Case cases[] = {{"left to right", 2, 5, kC1, kC2}, {"right to left", 5, 2, kC2, kC1}};
  for (const auto& c : cases) {
    TRendererFixture f;
    f.renderer.FMode = 2;
    f.renderer.FStartPoint = {c.xs, 0};
    f.renderer.FEndPoint = {c.xe, 0};
    f.renderer.FillRect(Rect(0, 0, 8, 6));
    // The table has one entry more than the bitmap's 8 columns.
    ASSERT_EQ(f.renderer.FColumnColors.size(), 9u) << c.what;
    EXPECT_EQ(f.At(0, 0), c.left) << c.what;
    EXPECT_EQ(f.At(1, 3), c.left) << c.what;
    EXPECT_EQ(f.At(7, 5), c.right) << c.what;
    // Inside: t = (x − xs) / (xe − xs); x = 3 gives a third of the way from the start colour.
    EXPECT_EQ(f.renderer.FColumnColors[c.xs < c.xe ? 3 : 4], BlendColorBytes(kC1, kC2, 1.0f / 3)) << c.what;
  }
  TRendererFixture same;
  same.renderer.FMode = 2;
  same.renderer.FStartPoint = same.renderer.FEndPoint = {4, 0};
  same.renderer.FillRect(Rect(0, 0, 8, 1));
  EXPECT_EQ(same.At(4, 0), BlendColorBytes(kC1, kC2, 0.5f));
  // Unlike the vertical mode, only the shared column is mixed; the columns on both sides of it
  // take the end colour.
  EXPECT_EQ(same.At(0, 0), kC2);
  EXPECT_EQ(same.At(7, 0), kC2);
}

// An end at the far edge of the 32-bit range (a rectangle reaching it, as a single) keeps the
// columns near the start colour: the gradient spans four thousand million pixels.
TEST(BMPWRRenderer, ColumnTableWithAFarEnd) {
  struct Case { const char* what; float xs, xe; TColorBytes all; };
  // A single cannot hold 2147483647 and rounds it to 2^31. At x = 7 the first case gives t = 7 /
  // 2^31, too small to change a byte of kC1; in the second t is almost 1 throughout, hence kC2.
  const Case cases[] = {{"end at +2^31", 0, 2147483647.0f, kC1}, {"start at -2^31", -2147483648.0f, 7, kC2}};
  for (const auto& c : cases) {
    TRendererFixture f;
    f.renderer.FMode = 2;
    f.renderer.FStartPoint = {c.xs, 0};
    f.renderer.FEndPoint = {c.xe, 0};
    f.renderer.FillRect(Rect(0, 0, 8, 1));
    for (int x = 0; x < 8; ++x) EXPECT_EQ(f.At(x, 0), c.all) << c.what << " x " << x;
  }
}

TEST(BMPWRRenderer, UnknownModeFailsAnAssertion) {
  TRendererFixture f;
  f.renderer.FMode = 3;
  // The mode is checked when the span procedure is requested, before any pixel is drawn.
  EXPECT_THROW(f.renderer.GetSpanProc(), EAssertionFailed);
}

TEST(FontUtils, ScaledAndExactCopies) {
  TFont source;
  source.SetName(u"DejaVu Sans");
  source.SetHeight(-12);
  source.SetStyle(fsBold);
  source.SetColor(clRed);
  TFont scaled;
  // The height follows the resolution: −12 × 144 / 96 = −18.
  AssignFontScaled(&scaled, &source, 144);
  EXPECT_EQ(scaled.Height(), -18);
  EXPECT_EQ(scaled.PixelsPerInch(), 144);
  EXPECT_EQ(scaled.Name(), u"DejaVu Sans");
  EXPECT_EQ(scaled.Style(), fsBold);
  EXPECT_EQ(scaled.Color(), clRed);
  source.SetHeight(-13);
  AssignFontScaled(&scaled, &source, 120);  // 120 × −13 / 96 = −16.25, truncated
  EXPECT_EQ(scaled.Height(), -16);
  TFont exact;
  // Starts from a different resolution so that the check proves the exact copy replaces it with
  // the source's 96.
  exact.SetPixelsPerInch(200);
  AssignFontExact(&exact, &source);
  EXPECT_EQ(exact.PixelsPerInch(), 96);
  EXPECT_EQ(exact.Height(), -13);
}

}  // namespace
}  // namespace vt
