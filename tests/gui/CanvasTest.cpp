// The canvas's geometry rules, pixel by pixel on 32-bit bitmaps: fills leave out the right and
// bottom edges, lines their end pixel, outlines lie inside, polygons fill odd-even; the edge and
// frame routines use the classic colours; text measures by the font's pixel height.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QPainter>

#include "platform/gui/Graphics.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

namespace {

constexpr TColor kBg = 0x000000;

struct TSurface {
  TBitmap Bmp;
  TSurface(int w, int h) : Bmp(w, h, pf32bit) {
    Bmp.Canvas()->Brush()->SetColor(kBg);
    Bmp.Canvas()->FillRect(Rect(0, 0, w, h));
  }
  TCanvas* C() { return Bmp.Canvas(); }
  TColor At(int x, int y) { return Bmp.Canvas()->Pixel(x, y); }
  // The image as rows of characters: '.' background, '#' the given colour, '?' anything else.
  std::vector<std::string> Rows(TColor ink) {
    std::vector<std::string> rows;
    for (int y = 0; y < Bmp.Height(); ++y) {
      std::string r;
      for (int x = 0; x < Bmp.Width(); ++x) {
        const TColor c = At(x, y);
        r += c == kBg ? '.' : c == ink ? '#' : '?';
      }
      rows.push_back(r);
    }
    return rows;
  }
};

using Rows = std::vector<std::string>;

}  // namespace

TEST(Canvas, FillRectExcludesRightAndBottom) {
  TSurface s(6, 5);
  s.C()->Brush()->SetColor(clRed);
  s.C()->FillRect(Rect(1, 1, 4, 3));
  s.C()->FillRect(Rect(5, 4, 5, 9));  // empty: nothing
  EXPECT_EQ(s.Rows(clRed), (Rows{"......", ".###..", ".###..", "......", "......"}));
  EXPECT_EQ(s.Bmp.Image().pixel(1, 1) >> 24, 255u);  // opaque pixels
}

TEST(Canvas, LinesLeaveOutTheEndPixel) {
  TSurface s(7, 7);
  TCanvas* c = s.C();
  c->Pen()->SetColor(clLime);
  c->MoveTo(0, 0);
  c->LineTo(4, 0);  // horizontal
  c->MoveTo(6, 1);
  c->LineTo(6, 4);  // vertical
  c->MoveTo(0, 2);
  c->LineTo(3, 5);  // diagonal
  EXPECT_EQ(c->PenPos(), Point(3, 5));
  EXPECT_EQ(s.Rows(clLime), (Rows{"####...", "......#", "#.....#", ".#....#", "..#....", ".......", "......."}));
}

TEST(Canvas, PolylineJoinsAndPenModeXor) {
  TSurface s(5, 3);
  TCanvas* c = s.C();
  c->Pen()->SetColor(clWhite);
  const std::vector<TPoint> pts{{0, 0}, {4, 0}, {4, 2}};
  c->Polyline(pts);
  EXPECT_EQ(s.Rows(clWhite), (Rows{"#####", "....#", "....."}));  // each segment draws its start
  c->Pen()->SetMode(pmXor);
  c->Polyline(pts);  // xor twice restores
  EXPECT_EQ(s.Rows(clWhite), (Rows{".....", ".....", "....."}));
}

TEST(Canvas, RectangleOutlineInsideAndFilled) {
  TSurface s(6, 5);
  TCanvas* c = s.C();
  c->Pen()->SetColor(clWhite);
  c->Brush()->SetColor(clRed);
  c->Rectangle(0, 0, 5, 4);
  EXPECT_EQ(s.Rows(clWhite), (Rows{"#####.", "#???#.", "#???#.", "#####.", "......"}));
  EXPECT_EQ(s.At(2, 2), clRed);
  // No pen: the filled area is one pixel smaller. Clear brush: outline only.
  TSurface t(6, 5);
  t.C()->Pen()->SetStyle(psClear);
  t.C()->Brush()->SetColor(clRed);
  t.C()->Rectangle(0, 0, 5, 4);
  EXPECT_EQ(t.Rows(clRed), (Rows{"####..", "####..", "####..", "......", "......"}));
  TSurface u(4, 4);
  u.C()->Pen()->SetColor(clWhite);
  u.C()->Brush()->SetStyle(bsClear);
  u.C()->Rectangle(0, 0, 4, 4);
  EXPECT_EQ(u.Rows(clWhite), (Rows{"####", "#..#", "#..#", "####"}));
}

TEST(Canvas, PolygonFillsOddEvenWithinItsEdges) {
  // A square, filled without a pen, covers the pixels whose centres lie inside: x 1..4, y 1..3.
  TSurface s(7, 6);
  s.C()->Pen()->SetStyle(psClear);
  s.C()->Brush()->SetColor(clRed);
  s.C()->Polygon(std::vector<TPoint>{{1, 1}, {5, 1}, {5, 4}, {1, 4}});
  EXPECT_EQ(s.Rows(clRed), (Rows{".......", ".####..", ".####..", ".####..", ".......", "......."}));
  // Two overlapping squares in one path: the overlap crosses two edges and stays empty.
  TSurface t(8, 4);
  t.C()->Pen()->SetStyle(psClear);
  t.C()->Brush()->SetColor(clRed);
  t.C()->Polygon(std::vector<TPoint>{{0, 0}, {5, 0}, {5, 3}, {0, 3}, {0, 0}, {3, 0}, {3, 3}, {8, 3}, {8, 0}, {3, 0}});
  EXPECT_EQ(t.Rows(clRed), (Rows{"###..###", "###..###", "###..###", "........"}));
  // With a pen the outline is drawn as closed lines over the fill.
  TSurface u(5, 5);
  u.C()->Pen()->SetColor(clWhite);
  u.C()->Brush()->SetColor(clRed);
  u.C()->Polygon(std::vector<TPoint>{{0, 0}, {4, 0}, {4, 4}, {0, 4}});
  EXPECT_EQ(u.Rows(clWhite), (Rows{"#####", "#???#", "#???#", "#???#", "#####"}));
}

TEST(Canvas, EdgesUseTheClassicColours) {
  const TColor light = 0xFFFFFF, shadow = 0x808080, dark = 0x404040, face = 0xC8D0D4;
  struct Case { const char* what; uint32_t edge, flags; TColor outerTL, outerBR, innerTL, innerBR; };
  const Case cases[] = {
      {"raised", EDGE_RAISED, BF_RECT, face, dark, light, shadow},
      {"sunken", EDGE_SUNKEN, BF_RECT, shadow, light, dark, face},
      {"raised soft", EDGE_RAISED, BF_RECT | BF_SOFT, light, dark, face, shadow},
      {"flat sunken outer", BDR_SUNKENOUTER, BF_RECT | BF_FLAT, shadow, shadow, kBg, kBg},
      {"mono raised outer", BDR_RAISEDOUTER, BF_RECT | BF_MONO, 0x000000, 0x000000, kBg, kBg},
  };
  for (const auto& c : cases) {
    TSurface s(6, 6);
    s.C()->Brush()->SetColor(kBg);
    TRect r = Rect(0, 0, 6, 6);
    DrawEdge(s.C(), r, c.edge, c.flags | BF_ADJUST);
    EXPECT_EQ(s.At(0, 0), c.outerTL) << c.what;
    EXPECT_EQ(s.At(4, 0), c.outerTL) << c.what;
    EXPECT_EQ(s.At(5, 0), c.outerBR) << c.what;  // top-right corner takes the bottom-right colour
    EXPECT_EQ(s.At(0, 5), c.outerBR) << c.what;
    EXPECT_EQ(s.At(5, 5), c.outerBR) << c.what;
    EXPECT_EQ(s.At(1, 1), c.innerTL) << c.what;
    EXPECT_EQ(s.At(4, 4), c.innerBR) << c.what;
    const bool two = (c.edge & BDR_INNER) != 0;
    EXPECT_EQ(r, two ? Rect(2, 2, 4, 4) : Rect(1, 1, 5, 5)) << c.what;
  }
  // BF_MIDDLE fills the inside with the button face; only the sides asked for are drawn.
  TSurface s(5, 5);
  TRect r = Rect(0, 0, 5, 5);
  DrawEdge(s.C(), r, BDR_RAISEDINNER, BF_TOP | BF_MIDDLE);
  EXPECT_EQ(s.At(0, 0), light);
  EXPECT_EQ(s.At(0, 3), face);
  EXPECT_EQ(s.At(2, 4), face);
}

TEST(Canvas, FrameControlsAndFocusRect) {
  TSurface s(20, 20);
  TRect r = Rect(0, 0, 20, 20);
  DrawFrameControl(s.C(), r, DFC_BUTTON, DFCS_BUTTONPUSH);
  EXPECT_EQ(s.At(0, 0), 0xFFFFFF);   // soft raised: highlight outside
  EXPECT_EQ(s.At(19, 19), 0x404040);
  EXPECT_EQ(s.At(10, 10), 0xC8D0D4);
  DrawFrameControl(s.C(), r, DFC_BUTTON, DFCS_BUTTONPUSH | DFCS_PUSHED);
  EXPECT_EQ(s.At(0, 0), 0x808080);
  TSurface cb(13, 13);
  TRect box = Rect(0, 0, 13, 13);
  DrawFrameControl(cb.C(), box, DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_CHECKED);
  EXPECT_EQ(cb.At(0, 0), 0x808080);
  EXPECT_EQ(cb.At(10, 2), 0xFFFFFF);       // window colour inside
  EXPECT_EQ(cb.At(3, 6), 0x000000);        // the tick
  TSurface f(8, 6);
  f.C()->Brush()->SetColor(clRed);
  f.C()->FillRect(Rect(0, 0, 8, 6));
  DrawFocusRect(f.C(), Rect(0, 0, 8, 6));
  EXPECT_EQ(f.At(0, 0), 0xFFFF00);  // inverted red
  EXPECT_EQ(f.At(1, 0), clRed);
  DrawFocusRect(f.C(), Rect(0, 0, 8, 6));
  EXPECT_EQ(f.Rows(clRed), Rows(6, "########"));
}

TEST(Canvas, InvertAndPixels) {
  TSurface s(3, 2);
  s.C()->SetPixel(1, 1, 0x123456);
  EXPECT_EQ(s.At(1, 1), 0x123456);
  EXPECT_EQ(s.At(3, 0), clNone);
  s.C()->InvertRect(Rect(1, 0, 3, 2));
  EXPECT_EQ(s.At(1, 1), 0xEDCBA9);
  EXPECT_EQ(s.At(0, 0), kBg);
  EXPECT_EQ(s.At(2, 0), 0xFFFFFF);
}

TEST(Canvas, ClipRectLimitsDrawing) {
  TSurface s(6, 3);
  s.C()->SetClipRect(Rect(2, 0, 4, 3));
  EXPECT_EQ(s.C()->ClipRect(), Rect(2, 0, 4, 3));
  s.C()->Brush()->SetColor(clRed);
  s.C()->FillRect(Rect(0, 0, 6, 1));
  s.C()->Pen()->SetColor(clRed);
  s.C()->MoveTo(0, 2);
  s.C()->LineTo(6, 2);
  EXPECT_EQ(s.Rows(clRed), (Rows{"..##..", "......", "..##.."}));
  s.C()->SetClipRect(TRect{});
  EXPECT_EQ(s.C()->ClipRect(), Rect(0, 0, 6, 3));
}

TEST(Canvas, TextMeasuresByPixelHeight) {
  TBitmap b(200, 60, pf32bit);
  TCanvas* c = b.Canvas();
  c->Font()->SetName(u"Liberation Sans");
  c->Font()->SetHeight(-12);
  const TSize small = c->TextExtent(u"Hello world");
  c->Font()->SetHeight(-24);
  const TSize big = c->TextExtent(u"Hello world");
  EXPECT_GT(small.cx, 30);
  EXPECT_NEAR(big.cx, 2 * small.cx, small.cx / 5);  // hinting keeps it from being exact
  EXPECT_NEAR(big.cy, 2 * small.cy, 3);
  // The same font at 144 pixels per inch: Size keeps the points, Height grows.
  TFont f;
  f.SetPixelsPerInch(144);
  f.SetSize(8);
  EXPECT_EQ(f.Height(), -16);
  EXPECT_EQ(f.Size(), 8);
}

TEST(Canvas, DrawTextFlags) {
  TBitmap b(300, 100, pf32bit);
  TCanvas* c = b.Canvas();
  c->Font()->SetName(u"Liberation Sans");
  c->Font()->SetHeight(-12);
  const int line = c->TextHeight(u"X");
  TRect calc = Rect(0, 0, 0, 0);
  EXPECT_EQ(c->DrawText(u"one two", calc, DT_CALCRECT | DT_SINGLELINE), line);
  EXPECT_EQ(calc.Right, c->TextWidth(u"one two"));
  TRect lines = Rect(0, 0, 0, 0);
  c->DrawText(u"a\r\nbb\nccc", lines, DT_CALCRECT);
  EXPECT_EQ(lines.Bottom, 3 * line);
  TRect wrap = Rect(0, 0, c->TextWidth(u"alpha beta") + 2, 0);
  c->DrawText(u"alpha beta alpha beta", wrap, DT_CALCRECT | DT_WORDBREAK);
  EXPECT_EQ(wrap.Bottom, 2 * line);
  TRect prefix = Rect(0, 0, 0, 0);
  c->DrawText(u"&File", prefix, DT_CALCRECT | DT_SINGLELINE);
  EXPECT_EQ(prefix.Right, c->TextWidth(u"File"));
  TRect noPrefix = Rect(0, 0, 0, 0);
  c->DrawText(u"&File", noPrefix, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  EXPECT_EQ(noPrefix.Right, c->TextWidth(u"&File"));
  // Drawing with an end ellipsis stays inside the rectangle; a clear brush leaves the background.
  c->Brush()->SetColor(kBg);
  c->FillRect(Rect(0, 0, 300, 100));
  c->Brush()->SetStyle(bsClear);
  c->Font()->SetColor(clWhite);
  TRect r = Rect(10, 10, 60, 30);
  c->DrawText(u"a long text that does not fit", r, DT_SINGLELINE | DT_END_ELLIPSIS | DT_VCENTER);
  int inked = 0, outside = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 300; ++x)
      if (c->Pixel(x, y) != kBg) (r.Contains(Point(x, y)) ? inked : outside)++;
  EXPECT_GT(inked, 20);
  EXPECT_EQ(outside, 0);
}

TEST(Canvas, BitmapDrawCopiesOrMasks) {
  TBitmap src(2, 1, pf32bit);
  src.Canvas()->SetPixel(0, 0, clRed);
  src.Canvas()->SetPixel(1, 0, clLime);
  TSurface s(3, 1);
  s.C()->Draw(1, 0, &src);
  EXPECT_EQ(s.Rows(clRed), (Rows{".#?"}));
  EXPECT_EQ(s.At(2, 0), clLime);
  src.SetTransparent(true);
  src.SetTransparentColor(clLime);
  TSurface t(3, 1);
  t.C()->Draw(0, 0, &src);
  EXPECT_EQ(t.Rows(clRed), (Rows{"#.."}));
  // Stretched drawing.
  TSurface u(4, 2);
  src.SetTransparent(false);
  u.C()->StretchDraw(Rect(0, 0, 4, 2), &src);
  EXPECT_EQ(u.Rows(clRed), (Rows{"##??", "##??"}));
}

// Painting on a palette bitmap keeps it a bitmap without alpha: it does not turn into a 32-bit
// one (which callers blend by its alpha), and its transparent colour still masks it.
TEST(Canvas, PaletteBitmapPaintedOnStaysWithoutAlpha) {
  for (TPixelFormat pf : {pf1bit, pf4bit, pf8bit}) {
    TBitmap src(2, 1, pf);
    src.Canvas()->SetPixel(0, 0, clWhite);
    src.Canvas()->SetPixel(1, 0, clBlack);
    EXPECT_NE(src.PixelFormat(), pf32bit) << pf;
    src.SetTransparent(true);
    src.SetTransparentColor(clBlack);
    TSurface s(2, 1);
    s.C()->Draw(0, 0, &src);
    EXPECT_EQ(s.Rows(clWhite), (Rows{"#."})) << pf;
  }
}

TEST(Canvas, GradientFillRunsFromFirstToLastLine) {
  TSurface s(1, 4);
  GradientFill(s.C(), Rect(0, 0, 1, 4), clBlack, clWhite, true);
  EXPECT_EQ(s.At(0, 0), 0x000000);
  EXPECT_EQ(s.At(0, 1), 0x555555);
  EXPECT_EQ(s.At(0, 3), 0xFFFFFF);
  EXPECT_FALSE(IsThemeActive());
}

// A line too wide for its rectangle: the end ellipsis cuts it anywhere, the word ellipsis after
// its last whole word that leaves room, the path ellipsis in the middle; each draws exactly what
// text output of the elided line draws. A line that fits is drawn whole.
TEST(Canvas, DrawTextElidesWhereClipped) {
  const String text = u"a long text does not fit";
  const String ellipsis(1, u'\u2026');
  TSurface probe(1, 1);
  probe.C()->Font()->SetName(u"Liberation Sans");
  probe.C()->Font()->SetHeight(-14);
  const int width = probe.C()->TextWidth(u"a long text do" + ellipsis) + 1;
  struct Case { const char* what; uint32_t flag; String source, drawn; int rectWidth; };
  const Case cases[] = {
      {"end", DT_END_ELLIPSIS, text, u"a long text do" + ellipsis, width},
      {"word", DT_WORD_ELLIPSIS, text, u"a long text" + ellipsis, width},
      {"word, first word too long: cut within", DT_WORD_ELLIPSIS, u"averyverylongword text", u"a" + ellipsis,
       probe.C()->TextWidth(u"a" + ellipsis) + 1},
      {"fits: drawn whole", DT_WORD_ELLIPSIS, text, text, probe.C()->TextWidth(text) + 2},
  };
  for (const Case& c : cases) {
    TSurface got(300, 30), want(300, 30);
    for (TSurface* s : {&got, &want}) {
      s->C()->Font()->SetName(u"Liberation Sans");
      s->C()->Font()->SetHeight(-14);
      s->C()->Font()->SetColor(clWhite);
      s->C()->Brush()->SetStyle(bsClear);
    }
    TRect r = Rect(5, 5, 5 + c.rectWidth, 25);
    got.C()->DrawText(c.source, r, DT_SINGLELINE | DT_NOPREFIX | c.flag);
    want.C()->TextOut(5, 5, c.drawn);
    EXPECT_EQ(got.Rows(clWhite), want.Rows(clWhite)) << c.what;
  }
  // The path ellipsis keeps both ends.
  TSurface path(300, 30);
  path.C()->Font()->SetName(u"Liberation Sans");
  path.C()->Font()->SetHeight(-14);
  path.C()->Font()->SetColor(clWhite);
  path.C()->Brush()->SetStyle(bsClear);
  TRect r = Rect(0, 0, width, 20);
  path.C()->DrawText(text, r, DT_SINGLELINE | DT_PATH_ELLIPSIS);
  int last = -1;
  for (int x = 0; x < 300; ++x)
    for (int y = 0; y < 20; ++y)
      if (path.At(x, y) == clWhite) last = x;
  EXPECT_GT(last, width - 12) << "the text's end is kept";
  EXPECT_LT(last, width);
}

// A single line is measured once per text, font and width and then reused: each of these must
// still draw what a first drawing would.
TEST(Canvas, SingleLinesRememberedPerFontAndWidth) {
  TBitmap b(400, 60, pf32bit);
  TCanvas* c = b.Canvas();
  c->Font()->SetName(u"Liberation Sans");
  c->Font()->SetHeight(-12);
  c->Font()->SetColor(clWhite);
  // The inked box of a drawing into r on a cleared bitmap, and whether any ink left r.
  struct TInk {
    TRect Box;
    bool Outside = false;
  };
  const auto draw = [&](const String& text, TRect r, uint32_t flags) {
    c->Brush()->SetStyle(bsSolid);
    c->Brush()->SetColor(kBg);
    c->FillRect(Rect(0, 0, 400, 60));
    c->Brush()->SetStyle(bsClear);
    c->DrawText(text, r, flags);
    TInk ink{Rect(400, 60, -1, -1)};
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 400; ++x)
        if (c->Pixel(x, y) != kBg) {
          ink.Box = Rect(std::min(ink.Box.Left, x), std::min(ink.Box.Top, y), std::max(ink.Box.Right, x + 1),
                         std::max(ink.Box.Bottom, y + 1));
          if (!r.Contains(Point(x, y))) ink.Outside = true;
        }
    return ink;
  };
  const String text = u"Access violation at address";
  const uint32_t flags = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
  const TInk small = draw(text, Rect(2, 2, 398, 58), flags);
  c->Font()->SetHeight(-24);
  const TInk big = draw(text, Rect(2, 2, 398, 58), flags);
  EXPECT_GT(big.Box.Width(), small.Box.Width() * 3 / 2) << "the larger font";
  EXPECT_GT(big.Box.Height(), small.Box.Height() * 3 / 2) << "the larger font";
  c->Font()->SetHeight(-12);
  EXPECT_EQ(draw(text, Rect(2, 2, 398, 58), flags).Box, small.Box) << "back to the first font";
  c->Font()->SetName(u"DejaVu Sans Mono");
  EXPECT_NE(draw(text, Rect(2, 2, 398, 58), flags).Box.Width(), small.Box.Width()) << "another family";
  c->Font()->SetName(u"Liberation Sans");
  const TInk narrow = draw(text, Rect(2, 2, 80, 58), flags);
  EXPECT_FALSE(narrow.Outside) << "elided to the narrow width";
  EXPECT_LT(narrow.Box.Width(), small.Box.Width());
  EXPECT_EQ(draw(text, Rect(2, 2, 398, 58), flags).Box, small.Box) << "the wide width again";
  // Without an ellipsis the line is cut at the rectangle, unless DT_NOCLIP lets it run on.
  const uint32_t plain = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;
  EXPECT_FALSE(draw(text, Rect(2, 2, 80, 58), plain).Outside) << "clipped";
  EXPECT_TRUE(draw(text, Rect(2, 2, 80, 58), plain | DT_NOCLIP).Outside) << "not clipped";
  EXPECT_FALSE(draw(text, Rect(2, 2, 80, 58), plain).Outside) << "clipped again after DT_NOCLIP";
  // Line breaks are blanks on one line.
  EXPECT_EQ(draw(u"Access violation\nat address", Rect(2, 2, 398, 58), flags).Box, small.Box);
}

// From its second drawing on, a line is drawn from the glyphs shaped at the first one: the pixels
// must be those QPainter::drawText gives, for every kind of text (kerning, accents, other scripts,
// fallback fonts, right-to-left text, which keeps drawText).
TEST(Canvas, SingleLinesDrawnAgainMatchDrawText) {
  const String texts[] = {u"AVATAR To Ty Wa", u"élodie ÉÈÂ çà", u"01/12/2026 10:42:13", u"'12,5' is not a valid integer",
                          u"Ωμέγα Привет", u"日本語 text", u"שלום abc", u"fi ffl"};
  for (const int height : {-12, -18})
    for (const String& text : texts) {
      TBitmap b(400, 40, pf32bit);
      TCanvas* c = b.Canvas();
      c->Font()->SetName(u"Liberation Sans");
      c->Font()->SetHeight(height);
      c->Font()->SetColor(clBlack);
      c->Brush()->SetColor(clWhite);
      c->FillRect(Rect(0, 0, 400, 40));
      c->Brush()->SetStyle(bsClear);
      QImage expected = b.Image().copy();
      {
        QPainter p(&expected);
        p.setClipRect(QRect(5, 3, 390, 34));  // DrawText's rectangle (an accent may reach above it)
        p.setFont(c->Font()->ToQFont());
        p.setPen(Qt::black);
        p.drawText(5, 3 + QFontMetrics(c->Font()->ToQFont()).ascent(), ToQString(text));
      }
      for (int drawing = 1; drawing <= 3; ++drawing) {
        c->Brush()->SetStyle(bsSolid);
        c->FillRect(Rect(0, 0, 400, 40));
        c->Brush()->SetStyle(bsClear);
        TRect r = Rect(5, 3, 395, 37);
        c->DrawText(text, r, DT_SINGLELINE | DT_NOPREFIX);
        EXPECT_EQ(b.Image(), expected) << ToUTF8(text) << ", height " << height << ", drawing " << drawing;
      }
    }
}

// The remembered lines are kept in generations that turn over as new lines come: a line in use
// and a line drawn again only long after must both still draw as at their first drawing, after
// thousands of other lines (several turns, the dropped lines freed while drawing goes on).
TEST(Canvas, SingleLinesSurviveTheTurnOfTheirMemory) {
  TBitmap b(300, 24, pf32bit);
  TCanvas* c = b.Canvas();
  c->Font()->SetName(u"Liberation Sans");
  c->Font()->SetHeight(-12);
  c->Font()->SetColor(clBlack);
  c->Brush()->SetColor(clWhite);
  const auto draw = [&](const String& text) {
    c->Brush()->SetStyle(bsSolid);
    c->FillRect(Rect(0, 0, 300, 24));
    c->Brush()->SetStyle(bsClear);
    TRect r = Rect(2, 2, 120, 22);
    c->DrawText(text, r, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
    return b.Image().copy();
  };
  const String kept = u"Access violation at address 0040A1F2 in module 'core'", later = u"user17 on WS-0142";
  const QImage keptFirst = draw(kept), laterFirst = draw(later);
  for (int i = 0; i < 12000; ++i) {
    draw(u"line " + IntToStr(i));
    if (i % 500 == 0) {
      ASSERT_EQ(draw(kept), keptFirst) << "after " << i << " other lines";
    }
  }
  EXPECT_EQ(draw(kept), keptFirst);
  EXPECT_EQ(draw(later), laterFirst);
}
