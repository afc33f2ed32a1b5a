// Metafiles: placeable WMF and EMF files written record by record here, loaded through the
// graphic classes and played on a bitmap's canvas, checked on their pixels; malformed files raise
// the class's error. tests/xcheck/metafiles.py checks files of independent writers (libEMF, python).
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <memory>

#include "Libraries/UGraphicFormatsUtils.h"
#include "platform/gui/GraphicFormats.h"
#include "platform/gui/Metafile.h"
#include "support/FailureSweep.h"
#include "support/TestSupport.h"
#include "EmfWriting.h"

using namespace vt;
using namespace vt::emf_writing;

namespace {

// WMF records: the function number, then 16-bit parameters in the file's order.
class TWmfWriter {
 public:
  TWmfWriter& Rec(uint16_t function, std::initializer_list<int> params) {
    FLargest = std::max<uint32_t>(FLargest, static_cast<uint32_t>(3 + params.size()));
    Put32(FRecords, static_cast<uint32_t>(3 + params.size()));
    Put16(FRecords, function);
    for (int p : params) Put16(FRecords, static_cast<uint16_t>(p));
    return *this;
  }
  // A placeable file whose box (0, 0)-(w, h) is at 96 units per inch.
  RawByteString Finish(int w = 100, int h = 100) const {
    RawByteString out;
    Put32(out, 0x9AC6CDD7);
    uint16_t words[] = {0, 0, 0, static_cast<uint16_t>(w), static_cast<uint16_t>(h), 96, 0, 0};
    uint16_t sum = 0xCDD7 ^ 0x9AC6;
    for (uint16_t v : words) sum ^= v;
    for (uint16_t v : words) Put16(out, v);
    Put16(out, sum);
    const RawByteString body = FRecords + RawByteString("\x03\x00\x00\x00\x00\x00", 6);
    Put16(out, 1);  // header: memory metafile, 9 words, version 3
    Put16(out, 9);
    Put16(out, 0x300);
    Put32(out, static_cast<uint32_t>(9 + body.size() / 2));
    Put16(out, 16);  // objects
    Put32(out, FLargest);  // largest record, in words
    Put16(out, 0);
    return out + body;
  }

 private:
  RawByteString FRecords;
  uint32_t FLargest = 3;
};

// A white 100 x 100 bitmap with the graphic drawn over it.
std::unique_ptr<TBitmap> Play(const RawByteString& data, const char16_t* name, int w = 100, int h = 100) {
  std::unique_ptr<TGraphic> g(LoadGraphicFromString(data, name));
  auto bmp = std::make_unique<TBitmap>(w, h, pf32bit);
  bmp->Canvas()->Brush()->SetColor(clWhite);
  bmp->Canvas()->FillRect(Rect(0, 0, w, h));
  bmp->Canvas()->StretchDraw(Rect(0, 0, w, h), g.get());
  return bmp;
}

// A red rectangle without a pen, a line in a blue pen and a green ellipse outlined in it.
void Shapes(TEmfWriter& w) {
  SolidBrush(w, 1, kRGBRed).Rec(EMR_SELECTOBJECT, {kNullPen}).Rec(EMR_RECTANGLE, {10, 10, 30, 20});
  w.Rec(EMR_CREATEPEN, {2, 0, 1, 0, kRGBBlue}).Rec(EMR_SELECTOBJECT, {2});
  w.Rec(EMR_MOVETOEX, {5, 30}).Rec(EMR_LINETO, {95, 30});
  SolidBrush(w, 3, kRGBGreen).Rec(EMR_ELLIPSE, {60, 5, 90, 25});
}

TColor At(TBitmap& b, int x, int y) { return b.Canvas()->Pixel(x, y); }

int Count(TBitmap& b, TColor c, TRect r = Rect(0, 0, 100, 100)) {
  int n = 0;
  for (int y = r.Top; y < r.Bottom; ++y)
    for (int x = r.Left; x < r.Right; ++x) n += At(b, x, y) == c;
  return n;
}


}  // namespace

// The size shown: a WMF's box at its units per inch, an EMF's frame in hundredths of a millimetre.
TEST(Metafile, SizeFromTheHeader) {
  std::unique_ptr<TGraphic> wmf(LoadGraphicFromString(TWmfWriter().Finish(192, 48), u""));
  ASSERT_NE(dynamic_cast<TMetafile*>(wmf.get()), nullptr) << "placeable WMF by its data";
  EXPECT_EQ(wmf->Width(), 192);
  EXPECT_EQ(wmf->Height(), 48);
  EXPECT_FALSE(static_cast<TMetafile*>(wmf.get())->Enhanced());
  std::unique_ptr<TGraphic> emf(LoadGraphicFromString(TEmfWriter().Finish(120, 60), u"picture.EMF"));
  ASSERT_NE(dynamic_cast<TMetafile*>(emf.get()), nullptr);
  EXPECT_EQ(emf->Width(), 120);
  EXPECT_EQ(emf->Height(), 60);
  EXPECT_TRUE(static_cast<TMetafile*>(emf.get())->Enhanced());
}

// Brushes, pens, shapes and fill modes of an EMF, each at a place of its own.
TEST(Metafile, PlaysEnhancedShapes) {
  TEmfWriter w;
  Shapes(w);
  // A pentagram: its centre is inside with the winding rule only.
  const std::initializer_list<int64_t> star = {0, 0, 0, 0, 5, 35, 40, 50, 85, 11, 57, 59, 57, 20, 85};
  w.Rec(EMR_SETPOLYFILLMODE, {2}).Rec(EMR_POLYGON, star);
  w.Rec(EMR_SETPOLYFILLMODE, {1}).Rec(EMR_SETWINDOWORGEX, {-50, 0}).Rec(EMR_POLYGON, star);
  auto b = Play(w.Finish(), u"x.emf");
  EXPECT_EQ(At(*b, 20, 15), clRed) << "brush";
  EXPECT_EQ(At(*b, 10, 10), clRed) << "top-left corner";
  EXPECT_EQ(Count(*b, clRed, Rect(10, 10, 31, 21)), 19 * 9) << "no pen: the last column and row stay out";
  EXPECT_EQ(At(*b, 50, 30), clBlue) << "line";
  EXPECT_EQ(At(*b, 5, 31), clWhite);
  EXPECT_EQ(At(*b, 75, 15), clLime) << "ellipse inside";
  EXPECT_GT(Count(*b, clBlue, Rect(60, 5, 90, 25)), 40) << "ellipse outline in the pen";
  EXPECT_EQ(At(*b, 62, 6), clWhite) << "outside the ellipse, inside its box";
  EXPECT_EQ(At(*b, 35, 65), clLime) << "winding: the pentagram's centre is filled";
  EXPECT_EQ(At(*b, 85, 65), clWhite) << "alternate: the centre is a hole (the window origin moved it 50 right)";
  EXPECT_EQ(At(*b, 85, 46), clLime) << "alternate: a point of the star";
}

// The window / viewport transform and the fixed mapping modes.
TEST(Metafile, MapsLogicalUnits) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, std::vector<int64_t>>> mapping;
    std::vector<int64_t> box;  // logical rectangle expected at device (20, 20)-(60, 50)
  };
  const Case cases[] = {
      {"text mode", {}, {20, 20, 60, 50}},
      {"anisotropic 10:1", {{EMR_SETMAPMODE, {8}}, {EMR_SETWINDOWEXTEX, {1000, 1000}}, {EMR_SETVIEWPORTEXTEX, {100, 100}}},
       {200, 200, 600, 500}},
      {"window origin", {{EMR_SETWINDOWORGEX, {-20, -20}}}, {0, 0, 40, 30}},
      // 96 ppi: 1 mm = 96 / 25.4 px, so 10.583 mm = 40 px; y goes up from the origin.
      {"hi-metric, y up", {{EMR_SETMAPMODE, {3}}}, {529, -529, 1587, -1323}},
  };
  for (const Case& c : cases) {
    TEmfWriter w;
    for (const auto& [type, params] : c.mapping) {
      RawByteString r;
      Put32(r, type);
      Put32(r, static_cast<uint32_t>(8 + 4 * params.size()));
      for (int64_t p : params) Put32(r, static_cast<uint32_t>(p));
      w.Raw(r);
    }
    SolidBrush(w, 1, kRGBRed).Rec(EMR_SELECTOBJECT, {kNullPen});
    w.Rec(EMR_RECTANGLE, {c.box[0], c.box[1], c.box[2], c.box[3]});
    auto b = Play(w.Finish(), u"x.emf");
    EXPECT_EQ(At(*b, 21, 21), clRed) << c.what;
    EXPECT_EQ(At(*b, 57, 47), clRed) << c.what;
    EXPECT_EQ(At(*b, 18, 35), clWhite) << c.what;
    EXPECT_EQ(At(*b, 62, 35), clWhite) << c.what;
    EXPECT_EQ(At(*b, 40, 52), clWhite) << c.what;
  }
  // Stretched: the frame goes onto the destination rectangle.
  TEmfWriter w;
  SolidBrush(w, 1, kRGBRed).Rec(EMR_SELECTOBJECT, {kNullPen}).Rec(EMR_RECTANGLE, {0, 0, 50, 50});
  auto b = Play(w.Finish(50, 50), u"x.emf", 100, 100);
  EXPECT_EQ(At(*b, 97, 97), clRed) << "a 50-pixel picture stretched to 100";
}

// Clip rectangles intersect, are saved and restored with the state; an unknown record is skipped.
TEST(Metafile, ClipsSavesAndSkips) {
  TEmfWriter w;
  SolidBrush(w, 1, kRGBRed).Rec(EMR_SELECTOBJECT, {kNullPen});
  w.Rec(EMR_SAVEDC, {}).Rec(EMR_INTERSECTCLIPRECT, {0, 0, 30, 100}).Rec(EMR_RECTANGLE, {0, 0, 100, 40});
  w.Rec(EMR_RESTOREDC, {-1});
  w.Rec(58 /* miter limit: not played */, {10});
  w.Rec(250 /* no such record */, {7, 7});
  SolidBrush(w, 2, kRGBBlue).Rec(EMR_RECTANGLE, {0, 50, 100, 90});
  auto b = Play(w.Finish(), u"x.emf");
  EXPECT_EQ(At(*b, 10, 20), clRed);
  EXPECT_EQ(At(*b, 50, 20), clWhite) << "clipped";
  EXPECT_EQ(At(*b, 80, 70), clBlue) << "the clip is gone with the restored state; the records after the unknown ones play";
}

// Text in a font of its own and colour, and a DIB stretched over a rectangle (rows bottom-up).
TEST(Metafile, PlaysTextAndBitmaps) {
  TEmfWriter w;
  w.Raw(FontRecord(1, -24, 700, u"DejaVu Sans")).Rec(EMR_SELECTOBJECT, {1}).Rec(EMR_SETTEXTCOLOR, {kRGBRed}).Rec(EMR_SETBKMODE, {1});
  w.Raw(TextRecord(5, 5, u"HH"));
  w.Raw(StretchDibRecord(50, 50, 40, 40, Dib2x2()));
  auto b = Play(w.Finish(), u"x.emf");
  EXPECT_GT(Count(*b, clRed, Rect(0, 0, 50, 40)), 40) << "the text's letters";
  EXPECT_EQ(Count(*b, clRed, Rect(50, 0, 100, 40)), 0) << "nothing past two letters";
  EXPECT_EQ(At(*b, 55, 55), clRed) << "top-left of the DIB";
  EXPECT_EQ(At(*b, 85, 55), clBlack);
  EXPECT_EQ(At(*b, 55, 85), clBlue);
  EXPECT_EQ(At(*b, 85, 85), clLime);
}

// A placeable WMF: its window onto the destination, reversed parameters, objects in free slots.
TEST(Metafile, PlaysPlaceableWMF) {
  TWmfWriter w;
  w.Rec(0x020B, {0, 0}).Rec(0x020C, {1000, 1000});     // window origin (0, 0), extent 1000 x 1000
  w.Rec(0x02FC, {0, 0x00FF, 0x0000, 0});                 // solid red brush: slot 0
  w.Rec(0x02FA, {5, 0, 0, 0, 0});                        // null pen: slot 1
  w.Rec(0x012D, {0}).Rec(0x012D, {1});
  w.Rec(0x041B, {400, 300, 100, 100});                   // rectangle: bottom, right, top, left
  w.Rec(0x01F0, {0});                                    // delete the red brush: slot 0 free again
  w.Rec(0x02FC, {0, 0x0000, 0x00FF, 0});                 // solid blue brush takes slot 0
  w.Rec(0x012D, {0});
  w.Rec(0x0416, {1000, 1000, 500, 500});                 // clip to the bottom-right quarter
  w.Rec(0x0324, {3, 0, 1000, 1000, 1000, 1000, 0});      // a triangle over the whole picture
  auto b = Play(w.Finish(), u"x.wmf");
  EXPECT_EQ(At(*b, 20, 20), clRed) << "rectangle in tenths";
  EXPECT_EQ(At(*b, 28, 38), clRed);
  EXPECT_EQ(At(*b, 31, 20), clWhite);
  EXPECT_EQ(At(*b, 90, 90), clBlue) << "triangle, inside the clip";
  EXPECT_EQ(At(*b, 40, 90), clWhite) << "triangle, outside the clip";
}

// A file whose header or record chain does not hold together is refused with the class's error.
TEST(Metafile, RefusesMalformedFiles) {
  const RawByteString emf = TEmfWriter().Rec(EMR_RECTANGLE, {0, 0, 5, 5}).Finish();
  const RawByteString wmf = TWmfWriter().Rec(0x041B, {5, 5, 0, 0}).Finish();
  auto patched = [](RawByteString s, size_t at, uint32_t v) {
    std::memcpy(s.data() + at, &v, 4);
    return s;
  };
  struct Case { const char* what; RawByteString data; const char16_t* name; };
  const Case cases[] = {
      {"neither kind", RawByteString(64, 'x'), u"x.emf"},
      {"EMF header only", emf.substr(0, 108), u"x.emf"},
      {"EMF cut in a record", emf.substr(0, 108 + 10), u"x.emf"},
      {"EMF without its end record", emf.substr(0, emf.size() - 20), u"x.emf"},
      {"EMF record larger than the file", patched(emf, 108 + 4, 4000), u"x.emf"},
      {"EMF record size not a multiple of 4", patched(emf, 108 + 4, 26), u"x.emf"},
      {"EMF record of size 0", patched(emf, 108 + 4, 0), u"x.emf"},
      {"EMF polygon claiming more points than it holds", TEmfWriter().Rec(EMR_POLYGON, {0, 0, 0, 0, 1000, 1, 1}).Finish(), u"x.emf"},
      {"EMF header size beyond the file", patched(emf, 4, 100000), u"x.emf"},
      {"WMF header only", wmf.substr(0, 22 + 18), u"x.wmf"},
      {"WMF cut in a record", wmf.substr(0, wmf.size() - 8), u"x.wmf"},
      {"WMF record larger than the file", patched(wmf, 40, 5000), u"x.wmf"},
      {"WMF with no units per inch", [&] { RawByteString s = wmf; s[14] = s[15] = 0; return s; }(), u"x.wmf"},
  };
  for (const Case& c : cases) {
    try {
      std::unique_ptr<TGraphic> g(LoadGraphicFromString(c.data, c.name));
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(e.Message, u"Metafile is not valid") << c.what;
    }
  }
  // Empty data gives an empty metafile.
  std::unique_ptr<TGraphic> empty(LoadGraphicFromString("", u"x.emf"));
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->Empty());
}

// Files that ask for much work or memory from few bytes: each loads and plays in bounded time
// and memory, and what it draws is right. Small forms of them are seeds of the graphic fuzz
// target; bench/hostile_metafiles.py writes the large ones and times them.

// Every slot taken (300,000 object records, 65,535 slots): the slots freed are found again, the
// lowest first, and a record past the last slot makes no object.
TEST(Metafile, ManyObjectRecordsFillTheSlots) {
  TWmfWriter w;
  w.Rec(0x02FC, {0, 0x00FF, 0x0000, 0});  // slot 0: red brush
  for (int i = 1; i < 300000; ++i) w.Rec(0x02FC, {0, 0x0000, 0x00FF, 0});  // blue brushes, then nothing
  w.Rec(0x01F0, {9}).Rec(0x01F0, {7});     // slots 9 and 7 freed, 9 first
  w.Rec(0x02FC, {0, 0xFF00, 0x0000, 0});   // green brush: slot 7, the lowest
  w.Rec(0x02FA, {5, 0, 0, 0, 0});          // null pen: slot 9
  w.Rec(0x02FC, {0, 0, 0, 0});             // black brush: no slot left
  w.Rec(0x012D, {9}).Rec(0x012D, {0}).Rec(0x041B, {50, 50, 0, 0});
  w.Rec(0x012D, {7}).Rec(0x041B, {50, 100, 0, 50});
  w.Rec(0x012D, {65534}).Rec(0x041B, {100, 50, 50, 0});
  auto b = Play(w.Finish(), u"x.wmf");
  EXPECT_EQ(At(*b, 25, 25), clRed) << "slot 0";
  EXPECT_EQ(At(*b, 75, 25), clLime) << "the lowest slot freed";
  EXPECT_EQ(At(*b, 25, 75), clBlue) << "the last slot";
  EXPECT_EQ(At(*b, 75, 75), clWhite);
}

// 20,000 excluded rectangles: the clip region grows to kMaxClipRects rectangles; an exclusion
// beyond that leaves it as it was, and the records after it play.
TEST(Metafile, ManyExcludedClipRectangles) {
  TWmfWriter w;
  const auto hole = [](int i) { return Point(2 * (i % 200), 2 * (i / 200)); };
  for (int i = 0; i < 20000; ++i) {
    const TPoint p = hole(i);
    w.Rec(0x0415, {p.Y + 1, p.X + 1, p.Y, p.X});  // a one-pixel hole: bottom, right, top, left
  }
  w.Rec(0x02FC, {0, 0x00FF, 0, 0}).Rec(0x012D, {0}).Rec(0x02FA, {5, 0, 0, 0, 0}).Rec(0x012D, {1});
  w.Rec(0x041B, {201, 401, 0, 0});
  auto b = Play(w.Finish(400, 200), u"x.wmf", 400, 200);
  EXPECT_EQ(At(*b, hole(0).X, hole(0).Y), clWhite) << "first hole";
  EXPECT_EQ(At(*b, hole(100).X, hole(100).Y), clWhite) << "a hole within the bound";
  EXPECT_EQ(At(*b, hole(19999).X, hole(19999).Y), clRed) << "a hole past the bound is left out";
  EXPECT_EQ(At(*b, 1, 1), clRed);
  EXPECT_EQ(At(*b, 399, 199), clRed);
}

// A header declaring a picture too large to hold: it is shown scaled down to the largest size,
// its proportions kept, and drawn whole at that size (not an empty image, nor gigabytes).
TEST(Metafile, DeclaredSizesBeyondTheLargestAreScaledDown) {
  // A placeable box of w x h units at inch units per inch, with its right half red.
  const auto wmf = [](int w, int h, int inch) {
    TWmfWriter m;
    m.Rec(0x02FC, {0, 0x00FF, 0, 0}).Rec(0x012D, {0}).Rec(0x02FA, {5, 0, 0, 0, 0}).Rec(0x012D, {1});
    m.Rec(0x041B, {h + 1, w + 1, 0, w / 2});
    RawByteString s = m.Finish(w, h);
    const uint16_t units = static_cast<uint16_t>(inch);
    std::memcpy(s.data() + 14, &units, 2);
    uint16_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(static_cast<uint8_t>(s[i]) | static_cast<uint8_t>(s[i + 1]) << 8);
    std::memcpy(s.data() + 20, &sum, 2);
    return s;
  };
  struct Case {
    const char* what;
    RawByteString data;
    int32_t width, height;
  };
  const Case cases[] = {
      {"WMF 20000 x 20000", wmf(20000, 20000, 96), 2896, 2896},
      {"WMF 100000 x 100000", wmf(25000, 25000, 24), 2896, 2896},
      {"WMF 20000 x 10000", wmf(20000, 10000, 96), 4096, 2048},
      {"WMF 3145632 x 96 (the longest side)", wmf(32767, 1, 1), 32768, 1},
      {"WMF 2000 x 1000, shown as it is", wmf(2000, 1000, 96), 2000, 1000},
      {"EMF 100000 x 50000", TEmfWriter().Finish(100000, 50000), 4096, 2048},
  };
  for (const Case& c : cases) {
    const bool placeable = c.data.substr(0, 4) == RawByteString("\xD7\xCD\xC6\x9A", 4);
    std::unique_ptr<TGraphic> g(LoadGraphicFromString(c.data, placeable ? u"" : u"x.emf"));
    ASSERT_NE(g, nullptr) << c.what;
    ASSERT_EQ(g->Width(), c.width) << c.what;
    ASSERT_EQ(g->Height(), c.height) << c.what;
    EXPECT_LE(static_cast<double>(g->Width()) * g->Height(), kMaxShownArea) << c.what;
    if (c.height < 2) continue;
    TBitmap copy;
    copy.Assign(g.get());
    ASSERT_EQ(copy.Width(), c.width) << c.what;
    ASSERT_EQ(copy.Height(), c.height) << c.what;
    if (!placeable) continue;
    EXPECT_EQ(copy.Canvas()->Pixel(c.width - 2, c.height / 2), clRed) << c.what << ": the right half";
    EXPECT_EQ(qAlpha(copy.Image().pixel(2, c.height / 2)), 0) << c.what << ": the left half is not drawn";
  }
  // A size set beyond the largest is fitted when the picture is made an image.
  std::unique_ptr<TGraphic> g(LoadGraphicFromString(wmf(100, 100, 96), u""));
  g->SetSize(100000, 100000);
  const QImage image = g->ToImage();
  EXPECT_EQ(image.size(), QSize(2896, 2896));
}

// A polyline of 100,000 points in a wide pen costs more stroke than a play may spend: it is left
// out, and the strokes after it, within the budget, are drawn as their pens say.
TEST(Metafile, LongPolylinesAreBoundedByTheStrokeBudget) {
  TEmfWriter w;
  w.Rec(EMR_CREATEPEN, {1, 0, 20, 0, kRGBBlue}).Rec(EMR_SELECTOBJECT, {1});
  RawByteString poly;
  const uint32_t n = 100000;
  for (uint32_t v : {(uint32_t)EMR_POLYLINE16, 28 + 4 * n, 0u, 0u, 100u, 100u, n}) Put32(poly, v);
  for (uint32_t i = 0; i < n; ++i) {
    Put16(poly, static_cast<uint16_t>((i * 37) % 100));
    Put16(poly, static_cast<uint16_t>(i % 2 ? 0 : 99));
  }
  w.Raw(poly);
  w.Rec(EMR_CREATEPEN, {2, 0, 6, 0, kRGBRed}).Rec(EMR_SELECTOBJECT, {2});
  w.Rec(EMR_MOVETOEX, {10, 90}).Rec(EMR_LINETO, {90, 90});
  auto b = Play(w.Finish(), u"x.emf");
  EXPECT_EQ(Count(*b, clBlue), 0) << "the long polyline is left out";
  EXPECT_EQ(At(*b, 50, 90), clRed);
  EXPECT_EQ(At(*b, 50, 92), clRed) << "a stroke within the budget keeps its width";
}

// Many fills of the whole picture: a play pays for the pixels its fills cover, and the fills past
// its budget (64 fills of the largest picture's area) are left out, so such a file plays in a
// fraction of a second instead of minutes (100,000 of them took 17.6 s).
TEST(Metafile, ManyLargeFillsAreBoundedByTheFillBudget) {
  TEmfWriter w;
  SolidBrush(w, 1, kRGBRed).Rec(EMR_SELECTOBJECT, {kNullPen});
  for (int i = 0; i < 80; ++i) w.Rec(EMR_RECTANGLE, {0, 0, 101, 101});
  SolidBrush(w, 2, kRGBBlue).Rec(EMR_RECTANGLE, {0, 0, 101, 101});
  auto big = Play(w.Finish(), u"x.emf", 2896, 2896);
  EXPECT_EQ(At(*big, 1448, 1448), clRed) << "the fill past the budget is left out";
  // The same picture drawn small stays within the budget: every fill is drawn.
  auto small = Play(w.Finish(), u"x.emf");
  EXPECT_EQ(At(*small, 50, 50), clBlue);
}

// The outlines of shapes pay the stroke budget as lines do, for the part that can be seen: 120
// outlines of the whole picture spend it at its largest size, and a line after them is left out;
// small, as ordinary pictures are, and clipped away, they leave the line drawn. (100,000 of them
// took minutes, whether filled or not.)
TEST(Metafile, OutlinesOfShapesAreBoundedByTheStrokeBudget) {
  enum : uint32_t { EMR_ROUNDRECT = 44, EMR_ARC = 45, EMR_CHORD = 46 };
  const struct {
    uint32_t type;
    std::vector<int64_t> extra;
  } shapes[] = {{EMR_RECTANGLE, {}}, {EMR_ELLIPSE, {}}, {EMR_ROUNDRECT, {20, 20}},
                {EMR_ARC, {100, 50, 100, 51}}, {EMR_CHORD, {100, 50, 100, 51}}, {EMR_PIE, {100, 50, 100, 51}}};
  for (const auto& shape : shapes) {
    const auto picture = [&](bool clipped) {
      TEmfWriter w;
      w.Rec(EMR_CREATEBRUSHINDIRECT, {1, 1, 0, 0}).Rec(EMR_SELECTOBJECT, {1});  // hollow
      w.Rec(EMR_CREATEPEN, {2, 0, 0, 0, kRGBBlue}).Rec(EMR_SELECTOBJECT, {2});  // one pixel wide
      w.Rec(EMR_SAVEDC, {});
      if (clipped) w.Rec(EMR_INTERSECTCLIPRECT, {40, 40, 41, 41});
      std::vector<int64_t> params = {0, 0, 100, 100};
      params.insert(params.end(), shape.extra.begin(), shape.extra.end());
      for (int i = 0; i < 120; ++i) {
        RawByteString r;
        Put32(r, shape.type);
        Put32(r, static_cast<uint32_t>(8 + 4 * params.size()));
        for (int64_t v : params) Put32(r, static_cast<uint32_t>(v));
        w.Raw(r);
      }
      w.Rec(EMR_RESTOREDC, {-1});
      w.Rec(EMR_CREATEPEN, {3, 0, 0, 0, kRGBRed}).Rec(EMR_SELECTOBJECT, {3});
      // A line five times across the picture, longer than any one outline.
      RawByteString line;
      for (uint32_t v : {(uint32_t)EMR_POLYLINE16, 28u + 4u * 6u, 0u, 0u, 100u, 100u, 6u}) Put32(line, v);
      for (int i = 0; i < 6; ++i) Put16(line, i % 2 ? 100 : 0), Put16(line, 10);
      return w.Raw(line).Finish();
    };
    SCOPED_TRACE(shape.type);
    const TRect across = Rect(500, 280, 501, 300);
    EXPECT_EQ(Count(*Play(picture(false), u"x.emf", 2896, 2896), clRed, across), 0) << "the line past the stroke budget is left out";
    EXPECT_GT(Count(*Play(picture(false), u"x.emf"), clRed, Rect(20, 5, 21, 15)), 0) << "small outlines stay within the budget";
    EXPECT_GT(Count(*Play(picture(true), u"x.emf", 2896, 2896), clRed, across), 0) << "clipped outlines cost next to nothing";
  }
}

// Fills are paid for the part that can be seen: an ordinary picture of 300 cells, each clipped
// to its cell and filled with a rectangle of the whole picture, draws every cell at the largest
// size; and the opaque backgrounds and the glyphs of texts are fills like any other.
TEST(Metafile, ClippedFillsAndTextsPayTheFillBudgetForWhatIsSeen) {
  TEmfWriter cells;
  SolidBrush(cells, 1, kRGBRed).Rec(EMR_SELECTOBJECT, {kNullPen});
  for (int i = 0; i < 300; ++i) {
    const int x = (i % 20) * 5, y = (i / 20) * 6;
    cells.Rec(EMR_SAVEDC, {}).Rec(EMR_INTERSECTCLIPRECT, {x, y, x + 5, y + 6});
    cells.Rec(EMR_RECTANGLE, {0, 0, 101, 101}).Rec(EMR_RESTOREDC, {-1});
  }
  auto grid = Play(cells.Finish(), u"x.emf", 2896, 2896);
  EXPECT_EQ(At(*grid, 2800, 2550), clRed) << "the last cell";

  // 150 texts of a space, 100 units high and 200 wide, on a green background, then a red fill:
  // the backgrounds of texts are fills like any other.
  enum : uint32_t { EMR_SETBKCOLOR = 25 };
  TEmfWriter w;
  w.Raw(FontRecord(1, -100, 400)).Rec(EMR_SELECTOBJECT, {1}).Rec(EMR_SETBKCOLOR, {0x00FF00}).Rec(EMR_SETBKMODE, {2});
  RawByteString text;
  for (uint32_t v : {(uint32_t)EMR_EXTTEXTOUTW, 76u + 4u + 4u, 0u, 0u, 0u, 0u, 1u}) Put32(text, v);
  for (uint32_t v : {0x3F800000u, 0x3F800000u}) Put32(text, v);
  for (int64_t v : {0, 0, 1, 76, 0, 0, 0, 0, 0, 80}) Put32(text, static_cast<uint32_t>(v));
  Put16(text, u' ');
  Put16(text, 0);
  Put32(text, 200);
  for (int i = 0; i < 150; ++i) w.Raw(text);
  SolidBrush(w, 2, kRGBRed).Rec(EMR_SELECTOBJECT, {kNullPen}).Rec(EMR_RECTANGLE, {0, 0, 101, 101});
  EXPECT_NE(At(*Play(w.Finish(), u"x.emf", 2896, 2896), 2800, 100), clRed) << "the fill past the budget is left out";
  EXPECT_EQ(At(*Play(w.Finish(), u"x.emf"), 95, 5), clRed) << "drawn small, every fill is drawn";

  // Two letters 40 units high: at the largest size their glyphs (1,024 pixels) are filled as
  // shapes, at a cost the budget pays for one of them, and the second is left out; drawn small,
  // from the platform's cache, both are drawn.
  TEmfWriter letters;
  letters.Raw(FontRecord(1, -40, 400)).Rec(EMR_SELECTOBJECT, {1}).Rec(EMR_SETBKMODE, {1}).Rec(EMR_SETTEXTCOLOR, {kRGBRed});
  letters.Raw(TextRecord(0, 0, u"W")).Raw(TextRecord(50, 50, u"W"));
  auto large = Play(letters.Finish(), u"x.emf", 2896, 2896);
  EXPECT_GT(Count(*large, clRed, Rect(0, 0, 1448, 1448)), 0) << "the first letter";
  EXPECT_EQ(Count(*large, clRed, Rect(1448, 1448, 2896, 2896)), 0) << "the second, past the budget";
  auto small = Play(letters.Finish(), u"x.emf");
  EXPECT_GT(Count(*small, clRed, Rect(50, 50, 100, 100)), 0) << "drawn small, both are drawn";

  // 2,000 texts of 100 letters from the cache, a unit apart, then one in blue: every character
  // pays for its placing, so past 100,000 or so the characters are left out.
  TEmfWriter many;
  many.Raw(FontRecord(1, -1, 400)).Rec(EMR_SELECTOBJECT, {1}).Rec(EMR_SETBKMODE, {1}).Rec(EMR_SETTEXTCOLOR, {kRGBRed});
  for (int i = 0; i < 2000; ++i) many.Raw(TextRecord(0, i % 80, std::u16string(100, u'H'), std::vector<int32_t>(100, 1)));
  many.Rec(EMR_SETTEXTCOLOR, {kRGBBlue}).Raw(TextRecord(0, 90, std::u16string(100, u'H'), std::vector<int32_t>(100, 1)));
  auto dense = Play(many.Finish(), u"x.emf", 2896, 2896);
  EXPECT_GT(Count(*dense, clRed, Rect(0, 0, 100, 100)), 0);
  EXPECT_EQ(Count(*dense, clBlue, Rect(0, 2550, 2896, 2896)), 0) << "the last text, past the budget";
}

// Under a clip region of many rectangles the platform cuts every row of a fill by each of them (600
// fills of the whole picture under 500 excluded columns took 98 s): a fill pays for the rows each
// rectangle of the clip crosses, so at the largest size the fills past the budget are left out,
// while the same picture drawn small, and fills under one clip rectangle, are drawn whole.
TEST(Metafile, FillsUnderAComplexClipPayForItsRectangles) {
  const auto picture = [](bool columns) {
    TEmfWriter w;
    SolidBrush(w, 1, kRGBRed).Rec(EMR_SELECTOBJECT, {kNullPen});
    if (columns)
      for (int x = 1; x < 100; x += 2) w.Rec(EMR_EXCLUDECLIPRECT, {x, 0, x + 1, 100});  // 51 rectangles
    else
      w.Rec(EMR_INTERSECTCLIPRECT, {0, 0, 99, 100});
    for (int i = 0; i < 20; ++i) w.Rec(EMR_RECTANGLE, {0, 0, 101, 101});
    return SolidBrush(w, 2, kRGBBlue).Rec(EMR_RECTANGLE, {0, 0, 101, 101}).Finish();
  };
  auto big = Play(picture(true), u"x.emf", 2896, 2896);
  EXPECT_EQ(At(*big, 10, 1448), clRed) << "the last fill, past the budget, is left out";
  EXPECT_EQ(At(*big, 40, 1448), clWhite) << "an excluded column";
  EXPECT_EQ(At(*Play(picture(true), u"x.emf"), 50, 50), clBlue) << "drawn small, every fill is drawn";
  EXPECT_EQ(At(*Play(picture(false), u"x.emf", 2896, 2896), 1448, 1448), clBlue) << "one clip rectangle costs nothing more";

  // The first drawing under a changed region pays for laying it out: under 51 rectangles, 20
  // fills one unit high, each after a change of the clip (a one-unit hole made and given back),
  // spend the budget at the largest size, where the last are left out; drawn small, all are drawn.
  TEmfWriter cells;
  SolidBrush(cells, 1, kRGBRed).Rec(EMR_SELECTOBJECT, {kNullPen});
  for (int x = 1; x < 100; x += 2) cells.Rec(EMR_EXCLUDECLIPRECT, {x, 0, x + 1, 100});
  for (int i = 0; i < 20; ++i) {
    const int x = (i % 10) * 10, y = (i / 10) * 10;
    cells.Rec(EMR_SAVEDC, {}).Rec(EMR_EXCLUDECLIPRECT, {x + 9, y + 9, x + 10, y + 10});
    cells.Rec(EMR_RECTANGLE, {x, y, x + 9, y + 2}).Rec(EMR_RESTOREDC, {-1});
  }
  auto changed = Play(cells.Finish(), u"x.emf", 2896, 2896);
  EXPECT_EQ(At(*changed, 0, 0), clRed) << "the first cell";
  EXPECT_EQ(At(*changed, 2664, 300), clWhite) << "the last cell, past the budget";
  EXPECT_EQ(At(*Play(cells.Finish(), u"x.emf"), 92, 10), clRed) << "drawn small, the last cell";
}

// 300,000 characters with their own advances: a play places 16,384 characters one by one; the
// text of a record past that is drawn as one run at the font's advances.
TEST(Metafile, LongTextsWithAdvancesAreDrawnAsOneRun) {
  TEmfWriter w;
  w.Rec(EMR_SETTEXTCOLOR, {kRGBRed}).Rec(EMR_SETBKMODE, {1});
  w.Raw(TextRecord(5, 10, u"HH", {60, 0}));  // placed: the second H 60 pixels on
  w.Rec(EMR_SETTEXTCOLOR, {kRGBBlue});
  const size_t n = 300000;
  std::u16string many(n, u'H');
  w.Raw(TextRecord(5, 50, many, std::vector<int32_t>(n, 0)));
  auto b = Play(w.Finish(), u"x.emf");
  EXPECT_GT(Count(*b, clRed, Rect(60, 0, 80, 40)), 5) << "the second character at its advance";
  EXPECT_EQ(Count(*b, clRed, Rect(20, 0, 60, 40)), 0);
  EXPECT_GT(Count(*b, clBlue, Rect(60, 45, 100, 80)), 20) << "the long text runs at the font's advances";
}

// A bitmap of more than 2^24 pixels is not drawn, nor a brush pattern of more than 2^16: a
// one-bit bitmap of a few megabytes would otherwise be hundreds of megabytes as an image.
TEST(Metafile, LargeBitmapsAndManyAreNotRead) {
  // A one-bit DIB of w x h pixels, both colours red.
  const auto dib = [](int32_t w, int32_t h) {
    RawByteString d;
    for (int64_t v : {40, w, h}) Put32(d, static_cast<uint32_t>(v));
    Put16(d, 1);
    Put16(d, 1);
    for (int64_t v : {0, 0, 0, 0, 2, 0}) Put32(d, static_cast<uint32_t>(v));
    Put32(d, kRGBBlue);  // red as blue, green, red bytes
    Put32(d, kRGBBlue);
    d.append(static_cast<size_t>((w + 31) / 32 * 4) * static_cast<size_t>(h), '\0');
    return d;
  };
  const auto stretched = [&](int32_t w, int32_t h) {
    const RawByteString d = dib(w, h);
    RawByteString r;
    for (int64_t v : std::initializer_list<int64_t>{EMR_STRETCHDIBITS, 80 + static_cast<int64_t>(d.size()), 0, 0, 0, 0, 0, 0, 0, 0,
                                                    w, h, 80, 48, 128, static_cast<int64_t>(d.size()) - 48, 0, 0x00CC0020, 100, 100})
      Put32(r, static_cast<uint32_t>(v));
    return TEmfWriter().Raw(r + d).Finish();
  };
  const auto pattern = [&](int32_t w, int32_t h) {
    const RawByteString d = dib(w, h);
    RawByteString r;
    for (int64_t v : std::initializer_list<int64_t>{94, 32 + static_cast<int64_t>(d.size()), 1, 0, 32, 48, 80,
                                                    static_cast<int64_t>(d.size()) - 48})
      Put32(r, static_cast<uint32_t>(v));
    return TEmfWriter().Raw(r + d).Rec(EMR_SELECTOBJECT, {1}).Rec(EMR_SELECTOBJECT, {kNullPen}).Rec(EMR_RECTANGLE, {0, 0, 101, 101}).Finish();
  };
  struct Case {
    const char* what;
    RawByteString data;
    TColor expected;
  };
  const Case cases[] = {
      {"bitmap of 4096 x 4096", stretched(4096, 4096), clRed},
      {"bitmap of 8192 x 2049", stretched(8192, 2049), clWhite},
      {"pattern of 256 x 256", pattern(256, 256), clRed},
      {"pattern of 257 x 256", pattern(257, 256), clWhite},
  };
  for (const Case& c : cases) {
    auto b = Play(c.data, u"x.emf");
    EXPECT_EQ(At(*b, 50, 50), c.expected) << c.what;
  }

  // What a play reads is bounded too: bitmaps of the largest size are read while the fill budget
  // lasts (decoding one costs an eighth of it, drawing one a little more), a fifth is not; 64
  // patterns of the largest size are read, the brush of a 65th is hollow as if it could not be.
  TEmfWriter bitmaps;
  const RawByteString large = dib(4096, 4096);
  for (int i = 0; i < 5; ++i) {
    RawByteString r;
    for (int64_t v : std::initializer_list<int64_t>{EMR_STRETCHDIBITS, 80 + static_cast<int64_t>(large.size()), 0, 0, 0, 0, 20 * i, 0, 0, 0,
                                                    4096, 4096, 80, 48, 128, static_cast<int64_t>(large.size()) - 48, 0, 0x00CC0020, 20, 100})
      Put32(r, static_cast<uint32_t>(v));
    bitmaps.Raw(r + large);
  }
  auto b = Play(bitmaps.Finish(), u"x.emf");
  EXPECT_EQ(At(*b, 50, 50), clRed) << "the third bitmap";
  EXPECT_EQ(At(*b, 90, 50), clWhite) << "the fifth is not read";
  TEmfWriter patterns;
  const RawByteString tile = dib(256, 256);
  for (uint32_t i = 1; i <= 65; ++i) {
    RawByteString r;
    for (int64_t v : std::initializer_list<int64_t>{94, 32 + static_cast<int64_t>(tile.size()), i, 0, 32, 48, 80,
                                                    static_cast<int64_t>(tile.size()) - 48})
      Put32(r, static_cast<uint32_t>(v));
    patterns.Raw(r + tile);
  }
  patterns.Rec(EMR_SELECTOBJECT, {kNullPen});
  patterns.Rec(EMR_SELECTOBJECT, {64}).Rec(EMR_RECTANGLE, {0, 0, 51, 101});
  patterns.Rec(EMR_SELECTOBJECT, {65}).Rec(EMR_RECTANGLE, {50, 0, 101, 101});
  b = Play(patterns.Finish(), u"x.emf");
  EXPECT_EQ(At(*b, 25, 50), clRed) << "the 64th pattern";
  EXPECT_EQ(At(*b, 75, 50), clWhite) << "the 65th is not read";
}

// A metafile shown as an image at its full size (just under the largest area shown, 31 MiB of
// pixels) where the memory left does not hold it: the out-of-memory error, not a null image.
TEST(Metafile, AnImageBeyondTheMemoryLeftIsOutOfMemory) {
  if (test::UnderAddressSanitizer()) GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
  std::unique_ptr<TGraphic> wmf(LoadGraphicFromString(TWmfWriter().Finish(2800, 2800), u""));
  ASSERT_NE(dynamic_cast<TMetafile*>(wmf.get()), nullptr);
  EXPECT_EQ(test::RunWithAddressSpaceLimit(16 << 20,
                                           [&] {
                                             test::TakeTheMemoryLeftBut(2 << 20);
                                             (void)wmf->ToImage();
                                           }),
            "raised: Out of memory");
  EXPECT_EQ(wmf->ToImage().width(), 2800) << "with room enough it is made";
}

// Memory refused at each allocation of a play: the refusal reaches the caller with the painter's
// state given back as the caller left it (its transform and hints), and the next play on the same
// painter draws the whole picture.
TEST(Metafile, APlayThatRunsOutOfMemoryGivesThePainterBack) {
  TEmfWriter w;
  Shapes(w);
  const RawByteString emf = w.Finish();
  const QRect dest(0, 0, 100, 100);
  QImage reference(100, 100, QImage::Format_ARGB32);
  reference.fill(Qt::white);
  {
    QPainter p(&reference);
    PlayMetafile(p, emf, dest);
  }
  QImage image(100, 100, QImage::Format_ARGB32);
  QPainter painter(&image);
  const QTransform callers = QTransform::fromTranslate(3, 4);
  painter.setWorldTransform(callers);
  painter.setRenderHint(QPainter::Antialiasing, true);
  test::TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  options.Prepare = [&] {
    painter.save();
    painter.resetTransform();
    painter.fillRect(dest, Qt::white);
    painter.restore();
  };
  options.CheckSecondTry = [&] { EXPECT_TRUE(image == reference) << "the picture drawn whole"; };
  const test::TSweepSummary summary = test::SweepFailurePoints(
      [&] { PlayMetafile(painter, emf, dest); },
      [&](const test::TSweepRun& run) {
        if (run.Error) {
          EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
        }
        EXPECT_EQ(painter.worldTransform(), callers);
        EXPECT_TRUE(painter.testRenderHint(QPainter::Antialiasing));
      },
      options);
  EXPECT_GT(summary.Raised, 0) << summary.ToString();
}
