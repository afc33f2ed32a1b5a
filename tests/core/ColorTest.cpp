// Colour records and arithmetic, points and HSL: the cases the drawing code relies on. The wide
// vector tables are in tests/xcheck/colour_hsl.py.
#include <gtest/gtest.h>

#include "Libraries/HSLUtils.h"
#include "Libraries/UColor.h"
#include "Libraries/UFloatPoint.h"

using namespace vt;

namespace {

// Arguments go in the record's order, blue first, so pure red is CB(0, 0, 255, a).
TColorBytes CB(uint8_t b, uint8_t g, uint8_t r, uint8_t a) { return TColorBytes{b, g, r, a}; }

}  // namespace

TEST(UColor, ColorToColorBytesResolvesNoneAndSystemColours) {
  EXPECT_EQ(ColorToColorBytes(clNone), CB(0, 0, 0, 0));
  // A colour number has red in its low byte: 0x123456 is blue 12, green 34, red 56. Apart from
  // clNone the result is opaque.
  EXPECT_EQ(ColorToColorBytes(0x123456), CB(0x12, 0x34, 0x56, 255));
  EXPECT_EQ(ColorToColorBytes(clBtnFace), CB(200, 208, 212, 255));     // classic 212, 208, 200
  EXPECT_EQ(ColorToColorBytes(cl3DDkShadow), CB(64, 64, 64, 255));
  EXPECT_EQ(ColorToColorBytes(clInfoBk), CB(225, 255, 255, 255));
}

TEST(UColor, SwapsAndTriples) {
  // The outer two of the three low bytes change places and the top byte is cleared, unlike the
  // variant below that keeps alpha.
  EXPECT_EQ(SwapRedBlue(0xAA123456u), 0x00563412u);
  EXPECT_EQ(SwapRedBlueKeepAlpha(CB(1, 2, 3, 4)), CB(3, 2, 1, 4));
  EXPECT_EQ(ColorToRGBTriple(0x123456), (TRGBTriple{0x12, 0x34, 0x56}));
  EXPECT_EQ(ColorToRGBTriple(clWindow), (TRGBTriple{255, 255, 255}));
  EXPECT_EQ(RGBTripleToColor(TRGBTriple{0x12, 0x34, 0x56}), 0x123456);
  EXPECT_EQ(ColorBytesToTriple(CB(1, 2, 3, 4)), (TRGBTriple{1, 2, 3}));
  EXPECT_EQ(GrayColorBytes(77), CB(77, 77, 77, 255));
  // This one takes red first, hence the reversed order in the expected value.
  EXPECT_EQ(MakeColorBytes(10, 20, 30, 0.5f), CB(30, 20, 10, 128));  // Round(127.5) = 128
  // Alpha is combined like the other channels, so two equal alphas give 0.
  EXPECT_EQ(XorColorBytes(CB(0xFF, 0, 0x0F, 0x80), CB(0x0F, 0xF0, 0x0F, 0x80)), CB(0xF0, 0xF0, 0, 0));
}

TEST(UColor, BlendsInFixedPoint) {
  // Halfway to 255 gives 127: the blend drops the fraction of 127.5, where MakeColorBytes rounds
  // it up to 128.
  EXPECT_EQ(BlendColorBytes(CB(0, 0, 0, 0), CB(255, 255, 255, 255), 0.5f), CB(127, 127, 127, 127));
  EXPECT_EQ(BlendColorBytes(CB(9, 8, 7, 6), CB(1, 2, 3, 4), 0.0f), CB(9, 8, 7, 6));
  EXPECT_EQ(BlendColorBytes(CB(9, 8, 7, 6), CB(1, 2, 3, 4), 1.0f), CB(1, 2, 3, 4));
  // t = 0 keeps c1 without its top byte, t = 1 gives c2 with system colours resolved.
  EXPECT_EQ(BlendColors(0x7F123456, 0x00FFFFFF, 0.0f), 0x00123456);
  EXPECT_EQ(BlendColors(0x123456, clBtnShadow, 1.0f), 0x808080);
  EXPECT_EQ(BlendColors(0x000000, 0x0000FF, 0.5f), 0x00007F);
}

TEST(UColor, AddColorBytesWeighsBySourceAlpha) {
  // The source is scaled by its alpha and added, and alphas are summed, all capped at 255. For the
  // half source 200 * 128 / 255 is about 100, so blue is 10 + 100 = 110 and alpha 100 + 128 = 228.
  // A destination with alpha 0 adds none of its colour.
  struct Case { const char* what; TColorBytes dst, src, want; };
  const Case cases[] = {
      {"transparent source", CB(10, 20, 30, 40), CB(200, 200, 200, 0), CB(10, 20, 30, 40)},
      {"opaque onto transparent", CB(10, 20, 30, 0), CB(1, 2, 3, 255), CB(1, 2, 3, 255)},
      {"opaque onto opaque saturates", CB(200, 20, 30, 255), CB(100, 2, 3, 255), CB(255, 22, 33, 255)},
      {"half source", CB(10, 10, 10, 100), CB(200, 100, 0, 128), CB(110, 60, 10, 228)},
      {"alpha saturates", CB(0, 0, 0, 200), CB(0, 0, 0, 100), CB(0, 0, 0, 255)},
  };
  for (const auto& c : cases) EXPECT_EQ(AddColorBytes(c.dst, c.src), c.want) << c.what;
}

TEST(UFloatPoint, ConversionsRoundHalvesToEven) {
  EXPECT_EQ(FloatPointToPoint(FloatPoint(0.5f, 1.5f)), Point(0, 2));
  EXPECT_EQ(FloatPointToPoint(FloatPoint(-2.5f, 2.4999f)), Point(-2, 2));
  // Fixed-point values count 256ths: 1.5 * 256 = 384 and -0.25 * 256 = -64.
  EXPECT_EQ(FloatPointToFixed8(FloatPoint(1.5f, -0.25f)), Point(384, -64));
  EXPECT_EQ(PointToFloatPoint(Point(-3, 7)), FloatPoint(-3, 7));
  const TFloatPointDynArray p = FloatRectToPolygon(TFloatRect{1, 2, 3, 4});
  // Stops the test before the indexing below if the corners are not there. They run from left top
  // over right top and right bottom to left bottom.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], FloatPoint(1, 2));
  EXPECT_EQ(p[1], FloatPoint(3, 2));
  EXPECT_EQ(p[2], FloatPoint(3, 4));
  EXPECT_EQ(p[3], FloatPoint(1, 4));
  // Shared edges count as inside; one unit wider does not.
  EXPECT_TRUE(RectInsideRect(Rect(0, 0, 10, 10), Rect(0, 0, 10, 10)));
  EXPECT_FALSE(RectInsideRect(Rect(0, 0, 11, 10), Rect(0, 0, 10, 10)));
}

TEST(HSLUtils, KnownColours) {
  const THSLColor red = RGBToHSL(CB(0, 0, 255, 255));
  EXPECT_EQ(red.H, 0.0f);
  EXPECT_EQ(red.S, 1.0f);
  EXPECT_EQ(red.L, 0.5f);
  // Hue runs over 0 to 1, and two thirds has no exact float, hence the tolerance.
  EXPECT_NEAR(RGBToHSL(CB(255, 0, 0, 255)).H, 2.0f / 3.0f, 1e-6);
  EXPECT_EQ(HSLToRGB(THSLColor{0, 0, 0.5f}), CB(128, 128, 128, 255));
  EXPECT_EQ(HSLToColor(0, 1, 0.5f), 0x0000FF);
  EXPECT_EQ(HSLToRGB(THSLColor{0, 1, 0.5f}).a, 0);  // chromatic colours come with alpha 0
  EXPECT_EQ(HSLToColorBytes(THSLColor{0, 1, 0.5f}, 200), CB(0, 0, 255, 200));
  // Lightness is held at its ends, so white can't get lighter nor black darker.
  EXPECT_EQ(ShiftColorLightness(clWhite, 0.2f), clWhite);
  EXPECT_EQ(ShiftColorLightness(clBlack, -0.1f), clBlack);
  EXPECT_EQ(ShiftColorLightness(clBtnFace, 0), 0xC8D0D4);  // system colour resolved first
  EXPECT_EQ(ColorToHSL(clNone).L, 0.0f);
}

// Every colour of a 16-step grid survives the round trip within one step per channel.
TEST(HSLUtils, RoundTripWithinOne) {
  // Steps of 17 reach both 0 and 255, as 15 * 17 = 255. The counters are int because a byte could
  // never reach 256 to end the loop.
  for (int r = 0; r < 256; r += 17)
    for (int g = 0; g < 256; g += 17)
      for (int b = 0; b < 256; b += 17) {
        const TColorBytes c = CB(static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r), 255);
        // Alpha is not compared: it comes back as 0 for chromatic colours and 255 for the grey
        // tested above.
        const TColorBytes back = HSLToRGB(RGBToHSL(c));
        EXPECT_LE(std::abs(back.r - r), 1) << r << " " << g << " " << b;
        EXPECT_LE(std::abs(back.g - g), 1) << r << " " << g << " " << b;
        EXPECT_LE(std::abs(back.b - b), 1) << r << " " << g << " " << b;
      }
}
