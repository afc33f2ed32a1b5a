// The gradient panel: margin clamp, the gradient direction and colour swap, tiling without a
// background, the glyph placement and the picture that wins over a standard name.
#include <gtest/gtest.h>

#include "GuiTestSupport.h"
#include "Libraries/CGradient.h"

using namespace vt;
using namespace vt::test;

namespace {

// Paints the panel on a bitmap filled with `under` first.
std::unique_ptr<TBitmap> Painted(TCustomGradient& g, TColor under = clFuchsia) {
  auto b = std::make_unique<TBitmap>(g.Width(), g.Height(), pf32bit);
  b->Canvas()->Brush()->SetColor(under);
  b->Canvas()->FillRect(Rect(0, 0, g.Width(), g.Height()));
  g.Canvas()->BindImage(b->Canvas()->Image());
  g.Paint();
  g.Canvas()->Unbind();
  return b;
}

TBitmap* Solid(int32_t w, int32_t h, TColor c) {
  auto* b = new TBitmap(w, h, pf24bit);
  b->Canvas()->Brush()->SetColor(c);
  b->Canvas()->FillRect(Rect(0, 0, w, h));
  return b;
}

}  // namespace

TEST(Gradient, DefaultsAndMarginClamp) {
  TGradient g(nullptr);
  EXPECT_EQ(g.Width(), 100);
  EXPECT_EQ(g.Height(), 32);
  EXPECT_EQ(g.BorderMargin(), 6);
  EXPECT_EQ(g.Font()->Name(), u"Arial");
  EXPECT_EQ(g.Font()->Size(), 14);
  EXPECT_TRUE(g.ControlStyle() & csAcceptsControls);
  g.SetBorderMargin(-5);
  EXPECT_EQ(g.BorderMargin(), 0);
  g.SetGradientStyle(gsMetal);  // accepted, nothing changes
}

// Bottom-to-top swaps the colours: ColorEnd on the top row, ColorBegin on the bottom one.
TEST(Gradient, BottomToTopSwapsTheColours) {
  TGradient g(nullptr);
  g.SetBounds(0, 0, 40, 20);
  g.SetColorBegin(clWhite);
  g.SetColorEnd(clGray);
  g.SetOrientation(CGradient::goBottomToTop);
  for (bool direct : {false, true}) {
    g.SetDirectDraw(direct);
    auto b = Painted(g);
    for (int32_t x : {0, 20, 39}) {
      EXPECT_EQ(b->Canvas()->Pixel(x, 0), clGray) << direct;
      EXPECT_EQ(b->Canvas()->Pixel(x, 19), clWhite) << direct;
    }
  }
  g.SetOrientation(CGradient::goRightToLeft);
  auto h = Painted(g);
  EXPECT_EQ(h->Canvas()->Pixel(0, 10), clGray);
  EXPECT_EQ(h->Canvas()->Pixel(39, 10), clWhite);
  g.SetBackgroundStyle(bsBrushedGradient);
  auto brushed = Painted(g);
  EXPECT_NE(brushed->Canvas()->Pixel(20, 10), clFuchsia);
}

// Tiled without a background fills nothing: painted directly, the old pixels stay under the border.
TEST(Gradient, TiledWithoutBackgroundLeavesThePixels) {
  TGradient g(nullptr);
  g.SetBounds(0, 0, 40, 20);
  g.SetDirectDraw(true);
  g.SetBackgroundStyle(bsTiledBackground);
  g.SetBorderStyle(bsSingle);
  g.SetBorderColor(clRed);
  auto b = Painted(g);
  EXPECT_EQ(b->Canvas()->Pixel(10, 10), clFuchsia);
  EXPECT_EQ(b->Canvas()->Pixel(0, 0), clRed);
  EXPECT_EQ(b->Canvas()->Pixel(39, 19), clRed);
  // With a 16 × 8 background the tiles repeat from the top-left corner.
  std::unique_ptr<TBitmap> tile(Solid(16, 8, clLime));
  tile->Canvas()->SetPixel(0, 0, clBlue);
  g.SetBackground(tile.get());
  auto t = Painted(g);
  EXPECT_EQ(t->Canvas()->Pixel(16, 8), clBlue);
  EXPECT_EQ(t->Canvas()->Pixel(32, 16), clBlue);
  EXPECT_EQ(t->Canvas()->Pixel(33, 16), clLime);
}

// A glyph wider than the panel, centred, starts left of it and is cut on both sides.
TEST(Gradient, CentredWideGlyphHasNegativeX) {
  TGradient g(nullptr);
  g.SetBounds(0, 0, 40, 20);
  std::unique_ptr<TBitmap> glyph(Solid(60, 10, clBlue));
  glyph->Canvas()->Brush()->SetColor(clRed);
  glyph->Canvas()->FillRect(Rect(0, 0, 10, 10));  // the part left of the panel
  g.SetGlyph(glyph.get());
  auto b = Painted(g);
  EXPECT_EQ(b->Canvas()->Pixel(0, 10), clBlue);   // glyph x = -10: its red part is outside
  EXPECT_EQ(b->Canvas()->Pixel(39, 10), clBlue);
  EXPECT_EQ(b->Canvas()->Pixel(20, 5), clBlue);  // y = (20 - 10) div 2: rows 5 to 14
  EXPECT_EQ(b->Canvas()->Pixel(20, 14), clBlue);
  EXPECT_NE(b->Canvas()->Pixel(20, 4), clBlue);
  EXPECT_NE(b->Canvas()->Pixel(20, 15), clBlue);
  // Left-aligned at the margin, top layout.
  g.SetGlyphAlignment(taLeftJustify);
  g.SetGlyphLayout(tlTop);
  auto l = Painted(g);
  EXPECT_EQ(l->Canvas()->Pixel(6, 6), clRed);
  EXPECT_NE(l->Canvas()->Pixel(5, 6), clRed);
}

// A picture loaded from the form beats the standard name; outside loading a name empties the picture.
TEST(Gradient, StoredPictureWinsOverGlyphStandard) {
  TGradient g(nullptr);
  std::unique_ptr<TBitmap> glyph(Solid(8, 8, clRed));
  g.SetLoading(true);
  g.SetGlyphStandard(u"sb_agence");
  g.SetGlyph(glyph.get());
  EXPECT_EQ(g.GlyphStandard(), u"sb_agence");
  g.Loaded();
  EXPECT_TRUE(g.GlyphStandard().empty());
  EXPECT_EQ(g.Glyph()->Width(), 8);
  g.SetGlyphStandard(u"sb_agence");
  EXPECT_EQ(g.Glyph()->Graphic(), nullptr);
  // The standard icon is drawn while the picture is empty.
  g.SetBounds(0, 0, 40, 20);
  g.SetColorBegin(clWhite);
  g.SetColorEnd(clWhite);
  auto b = Painted(g);
  int drawn = 0;
  for (int32_t y = 2; y < 18; ++y)
    for (int32_t x = 12; x < 28; ++x) drawn += b->Canvas()->Pixel(x, y) != clWhite;
  EXPECT_GT(drawn, 20);
  // An empty graphic loaded from the form goes.
  TGradient empty(nullptr);
  TBitmap none;
  empty.SetLoading(true);
  empty.SetGlyphStandard(u"sb_agence");
  empty.SetGlyph(&none);
  empty.Loaded();
  EXPECT_EQ(empty.Glyph()->Graphic(), nullptr);
  EXPECT_EQ(empty.GlyphStandard(), u"sb_agence");
}

// tlBottom puts one line on the bottom edge of the text rectangle; gcsShadeHoriz adds a darker copy.
TEST(Gradient, CaptionLayoutAndShade) {
  TGradient g(nullptr);
  g.SetBounds(0, 0, 120, 40);
  g.SetColorBegin(clWhite);
  g.SetColorEnd(clWhite);
  g.Font()->SetColor(clBlack);
  g.SetMultiLang(false);
  g.SetCaption(u"Title");
  g.SetCaptionLayout(tlBottom);
  auto b = Painted(g);
  int32_t lowest = -1, highest = 1000;
  for (int32_t y = 0; y < 40; ++y)
    for (int32_t x = 0; x < 120; ++x)
      if ((b->Canvas()->Pixel(x, y) & 0xFF) < 100) {
        lowest = std::max(lowest, y);
        highest = std::min(highest, y);
      }
  ASSERT_GE(lowest, 0);
  EXPECT_LE(lowest, 40 - 6 - 1);
  EXPECT_GT(highest, 40 / 2 - 6);
  g.SetCaptionStyle(gcsShadeHoriz);
  g.Font()->SetColor(clRed);
  auto s = Painted(g);
  bool shade = false;
  for (int32_t y = 0; y < 40 && !shade; ++y)
    for (int32_t x = 0; x < 120; ++x) {
      // Dark red, as ShiftColorLightness(clRed, -0.25) gives, where the red copy does not cover it.
      const TColor p = s->Canvas()->Pixel(x, y);
      shade = shade || ((p & 0xFF) >= 100 && (p & 0xFF) <= 150 && ((p >> 8) & 0xFF) < 30 && ((p >> 16) & 0xFF) < 30);
    }
  EXPECT_TRUE(shade);
}

// A panel too large for its off-screen picture fails its paint with EOutOfMemory, and its glyph
// still tells it of changes afterwards (the paint lends that link away while it draws).
TEST(Gradient, APaintOutOfMemoryKeepsTheGlyphLinked) {
  TGradient g(nullptr);
  g.SetBounds(0, 0, 1 << 30, 1);  // 3 GiB a row: refused
  ASSERT_TRUE(static_cast<bool>(g.Glyph()->OnChange));
  EXPECT_THROW(g.Paint(), EOutOfMemory);
  EXPECT_TRUE(static_cast<bool>(g.Glyph()->OnChange));
  g.SetBounds(0, 0, 40, 20);
  EXPECT_EQ(Painted(g)->Width(), 40);
}
