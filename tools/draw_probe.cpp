// draw_probe: reads gradient requests on stdin, one per line, and writes one result line each,
// so that tests/xcheck/gradients.py can compare the gradient polygon, the banded and the brushed
// metal gradients with its own float32 references. Floats travel as the hexadecimal bits of a
// single; colours as decimal TColor values.
//
//   gradpoly curve c1 c2 clipTop clipBottom border x,y x,y ...  -> the primitives drawn, ';'-joined
//   gradrect orientation curve l t r b c1 c2                     -> the primitives drawn
//   metalseeds                                                   -> the 512 seeds
//   metalsin brushSize                                           -> the 512 sine-table bits
//   metalfx maxDeviationBits brushSize rowID wbits...            -> the processed weight bits
//   gradfx orientation curve w h c1 c2 maxDeviationBits brushSize -> hexadecimal b,g,r,a pixels
#include <bit>
#include <charconv>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Libraries/UGraphicUtils.h"
#include "Libraries/UPolygon.h"

using namespace vt;

namespace {

// std::from_chars takes a minus sign but no plus sign, so one leading plus is stepped over first.
// Parsing stops at the first character that is no digit of the base, and text without a number
// yields 0 because the error code is not looked at.
long long Int(const std::string& s, int base = 10) {
  long long v = 0;
  std::from_chars(s.data() + (s.size() && s[0] == '+'), s.data() + s.size(), v, base);
  return v;
}

// Goes through a 64-bit integer, so that patterns with the sign bit set fit before the cast:
// "3f800000" gives 1.0 and "bf800000" gives -1.0.
float Bits(const std::string& s) { return std::bit_cast<float>(static_cast<uint32_t>(Int(s, 16))); }

// Exact inverse of Bits, in lower case and without leading zeros, so 0.0 comes out as "0".
// std::to_chars writes no terminating zero, hence the string is built up to r.ptr.
std::string Hex32(float f) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::bit_cast<uint32_t>(f), 16);
  return std::string(buf, r.ptr);
}

std::string R(const TRect& r) {
  return std::to_string(r.Left) + "," + std::to_string(r.Top) + "," + std::to_string(r.Right) + "," + std::to_string(r.Bottom);
}

// Logs fills (with the brush colour), polygons (with pen and brush styles) and draws (pixels).
class TLogCanvas : public TVirtualCanvas {
 public:
  // Entries stand in the order of the drawing calls; the order is part of what gets compared.
  std::vector<std::string> Log;
  TColor Brush = 0;
  // Pen and brush state is only remembered here and reaches the log when a later fill or polygon
  // is drawn.
  TPenStyle Pen = psSolid;
  TBrushStyle BrushStyle = bsSolid;

  void SetPenColor(TColorBytes) override {}
  void SetPenWidth(float) override {}
  void SetPenStyle(TPenStyle s) override { Pen = s; }
  // Returns the last style set, so code that saves the style and puts it back afterwards works as
  // on a real canvas.
  TPenStyle GetPenStyle() override { return Pen; }
  using TVirtualCanvas::SetBrushColor;
  // Red and blue change places because the log shows a TColor, the same notation as the colours in
  // the requests.
  void SetBrushColor(TColorBytes c) override { Brush = static_cast<TColor>(SwapRedBlue(c.Value())); }
  void SetBrushStyle(TBrushStyle s) override { BrushStyle = s; }
  void SetFontName(const String&) override {}
  void SetFontHeight(float) override {}
  void SetFontColor(TColor) override {}
  void SetFontStyle(TFontStyles) override {}
  void SetFontRotation(float) override {}
  TSize TextExtent(const String&) override { return {}; }
  int32_t TextHeight(const String&) override { return 0; }
  int32_t TextWidth(const String&) override { return 0; }
  int32_t PixelsPerInch() override { return 96; }

 protected:
  // Of the drawing primitives only DoDraw, DoFillRect and DoPolygon write to the log; the others
  // are accepted and leave no trace in the result.
  void DoPlotPixel(TFloatPoint, TColorBytes) override {}
  void DoHorizLine(int32_t, int32_t, int32_t) override {}
  void DoVertLine(int32_t, int32_t, int32_t) override {}
  void DoArc(TFloatPoint, TFloatPoint, TFloatPoint, TFloatPoint) override {}
  void DoPie(TFloatPoint, TFloatPoint, TFloatPoint, TFloatPoint) override {}
  void DoAlphaBlend(int32_t, int32_t, TBMPPW32Bits*, int32_t, int32_t, const TRect&) override {}
  void DoBrushCopy(const TRect&, TBitmap*, const TRect&, TColor) override {}
  void DoCopyRect(const TRect&, TCanvas*, const TRect&) override {}
  // The cast is unchecked: the graphic has to be a TBitmap with four bytes per pixel. The position
  // is not logged, only the pixels.
  void DoDraw(int32_t, int32_t, TGraphic* g) override {
    auto* b = static_cast<TBitmap*>(g);
    static const char* d = "0123456789abcdef";
    std::string s = "draw ";
    for (int32_t y = 0; y < b->Height(); ++y) {
      const auto* p = static_cast<const uint8_t*>(b->ScanLine(y));
      // Counts bytes, not pixels: a row two pixels wide gives 8 bytes and thus 16 digits. Rows
      // follow each other without a separator.
      for (int32_t i = 0; i < b->Width() * 4; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
      }
    }
    Log.push_back(s);
  }
  int32_t DoDrawText(const String&, TRect&, uint32_t) override { return 0; }
  void DoEllipse(TFloatPoint, TFloatPoint) override {}
  // With brush colour 255, a fill of (0, 0)-(10, 5) is logged as "fill 0,0,10,5 255".
  void DoFillRect(const TRect& r) override { Log.push_back("fill " + R(r) + " " + std::to_string(Brush)); }
  void DoLine(TFloatPoint, TFloatPoint) override {}
  void DoPolygon(const std::vector<TPoint>& pts) override {
    std::string s = "polygon";
    for (const TPoint& p : pts) s += " " + std::to_string(p.X) + "," + std::to_string(p.Y);
    // The styles are written as the ordinal numbers of their enumerations, so reordering those
    // would change the output.
    Log.push_back(s + " pen" + std::to_string(Pen) + " brush" + std::to_string(BrushStyle));
  }
  void DoPolyline(const std::vector<TPoint>&) override {}
  void DoRectangle(TFloatPoint, TFloatPoint) override {}
  void DoRoundRect(TFloatPoint, TFloatPoint, TFloatPoint) override {}
  void DoInvertRect(const TRect&) override {}
  void DoStretchDraw(const TRect&, TGraphic*) override {}
  void DoTextOut(int32_t, int32_t, const String&) override {}
  void DoTextRect(const TRect&, int32_t, int32_t, const String&) override {}
};

// An empty result marks the first entry, which works because no log entry is ever empty.
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ";") + x;
  return s;
}

// Words are read by position: t must not be empty, and a request has to carry all the words its
// branch uses. Curves and orientations arrive as enumeration ordinals.
std::string Handle(const std::vector<std::string>& t) {
  const std::string& op = t[0];
  if (op == "gradpoly") {
    TLogCanvas c;
    // The request gives only the vertical clip limits; horizontally the clip is fixed at -1000 to
    // 1000, so test polygons should stay within that.
    c.SetClipRect(Rect(-1000, static_cast<int32_t>(Int(t[4])), 1000, static_cast<int32_t>(Int(t[5]))));
    std::vector<TPoint> pts;
    // The points start at the eighth word; "12,-3" becomes X = 12, Y = -3.
    for (size_t i = 7; i < t.size(); ++i) {
      const size_t comma = t[i].find(',');
      pts.push_back(TPoint{static_cast<int32_t>(Int(t[i].substr(0, comma))), static_cast<int32_t>(Int(t[i].substr(comma + 1)))});
    }
    FillGradientPolygon(&c, pts, static_cast<TColor>(Int(t[2])), static_cast<TColor>(Int(t[3])), goVertical,
                        static_cast<TGradientCurve>(Int(t[1])), t[6] == "1");
    return Joined(c.Log);
  }
  if (op == "gradrect") {
    TLogCanvas c;
    FillGradientRect(&c, Rect(Int(t[3]), Int(t[4]), Int(t[5]), Int(t[6])), static_cast<TColor>(Int(t[7])),
                     static_cast<TColor>(Int(t[8])), static_cast<TGradientOrientation>(Int(t[1])),
                     static_cast<TGradientCurve>(Int(t[2])));
    return Joined(c.Log);
  }
  if (op == "metalseeds") {
    TGradientBrushMetalFX fx(0.2f, 2);
    std::string s;
    for (int i = 0; i < 512; ++i) s += (i ? " " : "") + std::to_string(TGradientBrushMetalFX::Seeds()[i]);
    return s;
  }
  if (op == "metalsin") {
    // The request has no deviation word, so 0.2 is fixed and only the brush size varies.
    TGradientBrushMetalFX fx(0.2f, static_cast<int32_t>(Int(t[1])));
    std::string s;
    for (int i = 0; i < 512; ++i) s += (i ? " " : "") + Hex32(fx.SinTable[i]);
    return s;
  }
  if (op == "metalfx") {
    TGradientBrushMetalFX fx(Bits(t[1]), static_cast<int32_t>(Int(t[2])));
    TSingleDynArray src, dst;
    for (size_t i = 4; i < t.size(); ++i) src.push_back(Bits(t[i]));
    // The target gets the length of the source before Process runs; one processed weight is
    // printed per weight given.
    dst.resize(src.size());
    fx.Process(src, dst, static_cast<int32_t>(Int(t[3])));
    std::string s;
    for (float v : dst) s += (s.empty() ? "" : " ") + Hex32(v);
    return s;
  }
  if (op == "gradfx") {
    TLogCanvas c;
    // fx is handed over by pointer below and lives until this branch returns.
    TGradientBrushMetalFX fx(Bits(t[7]), static_cast<int32_t>(Int(t[8])));
    FillGradientRectFX(&c, Rect(0, 0, Int(t[3]), Int(t[4])), static_cast<TColor>(Int(t[5])), static_cast<TColor>(Int(t[6])),
                       static_cast<TGradientOrientation>(Int(t[1])), &fx, static_cast<TGradientCurve>(Int(t[2])));
    return Joined(c.Log);
  }
  // Answered as a normal result line, so the run goes on and answers stay in step with the
  // requests.
  return "error unknown request " + op;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> t;
    for (std::string w; in >> w;) t.push_back(w);
    // A blank line gets no answer, which a caller pairing lines with results has to allow for.
    if (t.empty()) continue;
    // std::cin is tied to std::cout, so answers are flushed before a read has to wait for more
    // input; a caller can therefore hold a dialogue over pipes.
    std::cout << Handle(t) << '\n';
  }
  // Reached at the end of the input, also when some requests were answered with an error line.
  return 0;
}
