// The virtual canvas: its transform arithmetic, the area it records, link groups, and the base
// primitives that draw through other public operations (transformed once, not twice).
#include <gtest/gtest.h>

#include "Libraries/UGraphicUtils.h"
#include "Libraries/UPolygon.h"
#include "RecordingCanvas.h"
#include "platform/gui/GraphicFormats.h"

namespace vt {
namespace {

using test::TRecordingCanvas;

TEST(VirtualCanvas, OffsetAndScaleRoundAndSwitchTheTransform) {
  struct Case { const char* what; TFloatPoint offset; double scale; TPoint offsetInt; int32_t div256; bool on; int32_t xOfMinus3; };
  const Case cases[] = {
      {"offset rounds to (10, -3)", {10.4f, -2.6f}, 1.0, {10, -3}, 256, true, 7},
      {"sub-pixel offset stays off", {0.4f, 0.4f}, 1.0, {0, 0}, 256, false, -3},
      {"scale 1.5 truncates -1152/256", {0, 0}, 1.5, {0, 0}, 384, true, -4},
      {"scale and offset", {2.5f, 0}, 1.5, {2, 0}, 384, true, -2},
      {"scale rounding half-even 1/512", {0, 0}, 1.0 + 0.5 / 256, {0, 0}, 256, false, -3},
  };
  for (const auto& c : cases) {
    TRecordingCanvas canvas;
    canvas.SetOffset(c.offset);
    canvas.SetScale(c.scale);
    EXPECT_EQ(canvas.OffsetInt().X, c.offsetInt.X) << c.what;
    EXPECT_EQ(canvas.OffsetInt().Y, c.offsetInt.Y) << c.what;
    EXPECT_EQ(canvas.ScaleDiv256(), c.div256) << c.what;
    EXPECT_EQ(canvas.TransformOn(), c.on) << c.what;
    EXPECT_EQ(canvas.TransformX(-3), c.xOfMinus3) << c.what;
  }
}

TEST(VirtualCanvas, DrawRectGrowsByUnionAndInclusion) {
  TRecordingCanvas canvas;
  EXPECT_EQ(canvas.DrawRect(), Rect(0, 0, 1, 1));
  canvas.FillRect(Rect(5, 5, 20, 30));
  EXPECT_EQ(canvas.DrawRect(), Rect(0, 0, 20, 30));
  EXPECT_EQ(canvas.Log, std::vector<std::string>{"fill 5,5,20,30 000000"});

  // With the transform on, Union adds only the whole offset; Inclusion scales as well.
  TRecordingCanvas t;
  t.SetOffset({10, 0});
  t.SetScale(2);
  t.Union(0, 0, 5, 5);
  EXPECT_EQ(t.DrawRect(), Rect(0, 0, 15, 5));
  t.Inclusion(5, 5);
  EXPECT_EQ(t.DrawRect(), Rect(0, 0, 20, 10));
  t.FillRect(Rect(1, 1, 2, 2));
  EXPECT_EQ(t.Log.back(), "fill 12,2,14,4 000000");
}

TEST(VirtualCanvas, LinkGroupsMustBalance) {
  TRecordingCanvas canvas;
  try {
    canvas.EndLinkGroup();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"Unbalanced EndLinkGroup");
  }
  EXPECT_EQ(canvas.GroupDepth(), -1);

  auto* open = new TRecordingCanvas();
  open->BeginLinkGroup(u"ref", u"target", u"hint");
  try {
    open->Free();  // freed first (ASan would report a leak otherwise), then the error
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"Unbalanced BeginLinkGroup(s)");
  }
  auto* balanced = new TRecordingCanvas();
  balanced->BeginLinkGroup(u"", u"", u"");
  balanced->EndLinkGroup();
  EXPECT_NO_THROW(balanced->Free());
}

// The base primitives get device coordinates and draw through public operations: the offset
// must be applied once.
TEST(VirtualCanvas, NestedDrawingIsTransformedOnce) {
  TBitmap bmp(4, 4, pf24bit);
  {
    TRecordingCanvas canvas;
    canvas.SetOffset({10, 20});
    canvas.DrawSubRect(Rect(0, 0, 4, 4), &bmp, Rect(0, 0, 4, 4));
    EXPECT_EQ(canvas.Log, std::vector<std::string>{"stretch 10,20,14,24"});
    EXPECT_TRUE(canvas.TransformOn());
    EXPECT_EQ(canvas.DrawRect(), Rect(0, 0, 14, 24));
  }
  {
    TRecordingCanvas canvas;
    canvas.SetOffset({10, 20});
    canvas.SetClipRect(Rect(0, 0, 100, 100));
    canvas.FillGradient(Rect(0, 0, 3, 3), clBlack, clWhite, goVertical, gcLinear, false);
    EXPECT_EQ(canvas.Fills(), (std::vector<std::string>{"fill 10,20,13,21 000000", "fill 10,21,13,22 7F7F7F",
                                                          "fill 10,22,13,23 FFFFFF"}));
  }
}

TEST(VirtualCanvas, DrawSubRectOfNothingDrawsNothing) {
  TBitmap bmp(4, 4, pf24bit);
  TRecordingCanvas canvas;
  canvas.DrawSubRect(Rect(0, 0, 4, 4), &bmp, Rect(2, 2, 2, 6));
  EXPECT_TRUE(canvas.Log.empty());
}

// Past the edge of an alpha PNG the sub-rectangle shows opaque red.
TEST(VirtualCanvas, DrawSubRectOfAlphaPngBlendsWithRedOutside) {
  QImage img(2, 2, QImage::Format_ARGB32);
  img.fill(qRgba(0, 255, 0, 128));
  TPngImage png;
  png.CreateAlpha();  // colour type 6 first: it makes the pixels of an image without alpha opaque
  png.SetImage(img);
  ASSERT_EQ(png.ColorType(), COLOR_RGBALPHA);
  TRecordingCanvas canvas;
  canvas.SetClipRect(Rect(0, 0, 50, 50));
  canvas.DrawSubRect(Rect(5, 5, 8, 7), &png, Rect(0, 0, 3, 2));
  ASSERT_EQ(canvas.Log, std::vector<std::string>{"blend 5,5 3x2"});
  ASSERT_EQ(canvas.LastBlend.size(), 6u);
  EXPECT_EQ(canvas.LastBlend[0], (TColorBytes{0, 255, 0, 128}));
  EXPECT_EQ(canvas.LastBlend[2], (TColorBytes{0, 0, 255, 255}));
}

TEST(VirtualCanvas, ResampleDrawAtOwnSizeDrawsOnlyTheVisiblePart) {
  TBitmap bmp(8, 8, pf24bit);
  TRecordingCanvas canvas;
  canvas.SetClipRect(Rect(0, 0, 10, 10));
  canvas.ResampleDraw(Rect(1, 1, 9, 9), &bmp);
  EXPECT_EQ(canvas.Log, std::vector<std::string>{"draw 1,1 8x8"});
  canvas.Log.clear();
  canvas.ResampleDraw(Rect(5, 5, 13, 13), &bmp);
  EXPECT_EQ(canvas.Log, std::vector<std::string>{"stretch 5,5,10,10"});
  canvas.Log.clear();
  canvas.ResampleDraw(Rect(20, 20, 28, 28), &bmp);
  EXPECT_TRUE(canvas.Log.empty());
  // Another size goes through the resampled copy.
  canvas.ResampleDraw(Rect(0, 0, 4, 4), &bmp);
  EXPECT_EQ(canvas.Log, std::vector<std::string>{"draw 0,0 4x4"});
}

// The platform canvas's pen, brush and font change only when the value does.
TEST(DrawCanvas, SettersTouchThePlatformObjectsOnlyOnChange) {
  TBitmap bmp(10, 10, pf32bit);
  TDrawCanvas dc(bmp.Canvas());
  int brushChanges = 0, penChanges = 0, fontChanges = 0;
  bmp.Canvas()->Brush()->OnChange = [&](TObject*) { ++brushChanges; };
  bmp.Canvas()->Pen()->OnChange = [&](TObject*) { ++penChanges; };
  bmp.Canvas()->Font()->OnChange = [&](TObject*) { ++fontChanges; };
  dc.SetBrushColor(clRed);
  dc.SetBrushColor(clRed);
  dc.SetPenWidth(1.4f);  // still 1
  dc.SetPenColor(clBlack);
  dc.SetFontName(bmp.Canvas()->Font()->Name());
  dc.SetFontHeight(-11.2f);
  EXPECT_EQ(brushChanges, 1);
  EXPECT_EQ(penChanges, 0);
  EXPECT_EQ(fontChanges, 0);
  EXPECT_EQ(bmp.Canvas()->Brush()->Color(), clRed);
  dc.FillRect(Rect(0, 0, 2, 2));
  EXPECT_EQ(bmp.Canvas()->Pixel(1, 1), clRed);
  EXPECT_EQ(bmp.Canvas()->Pixel(2, 2), 0);
}


TEST(GradientPolygon, BoundsAndPlainPolygons) {
  EXPECT_EQ(PolygonBounds({}), Rect(0, 0, 0, 0));
  EXPECT_EQ(PolygonBounds({{3, -4}}), Rect(3, -4, 3, -4));
  EXPECT_EQ(PolygonBounds({{3, -4}, {-1, 7}, {2, 2}}), Rect(-1, -4, 3, 7));

  TRecordingCanvas canvas;
  canvas.SetClipRect(Rect(0, 0, 50, 50));
  FillGradientPolygon(&canvas, {{0, 0}, {5, 5}}, clRed, clBlue, goVertical, gcLinear, true);
  EXPECT_TRUE(canvas.Log.empty());
  // Equal colours: one plain polygon, outlined only with drawBorder; the pen style comes back.
  canvas.SetPenStyle(psDash);
  FillGradientPolygon(&canvas, {{0, 0}, {5, 0}, {5, 5}}, clRed, clRed, goVertical, gcLinear, false);
  FillGradientPolygon(&canvas, {{0, 0}, {5, 0}, {5, 5}}, clRed, clRed, goVertical, gcLinear, true);
  EXPECT_EQ(canvas.Log, (std::vector<std::string>{"polygon 0,0 5,0 5,5 noborder", "polygon 0,0 5,0 5,5"}));
  EXPECT_EQ(canvas.PenStyle, psDash);
  EXPECT_EQ(canvas.BrushColour, ColorToColorBytes(clRed));
}

}  // namespace
}  // namespace vt
