// A virtual canvas that logs the primitives it receives, in device coordinates, and keeps the pen,
// brush and font values it was given; the drawing tests read the log.
#pragma once

#include <string>
#include <vector>

#include "Libraries/UBitmapScanline.h"
#include "Libraries/UDrawCanvas.h"

namespace vt::test {

// Draws nothing: each Do override turns its call into one line of text in Log, so a test can
// compare drawing as strings. These overrides are protected, so calls reach them through the base
// class. Pen and brush setters store the latest value, which DoFillRect and DoPolygon read when
// they write their line. Widths and font settings are dropped, and text measures as zero, so
// results do not depend on installed fonts.
class TRecordingCanvas : public TVirtualCanvas {
 public:
  // Lines stay in call order. Nothing in the class empties the list, so a test that reuses a
  // canvas clears it itself.
  std::vector<std::string> Log;
  TColorBytes PenColour, BrushColour;
  TPenStyle PenStyle = psSolid;
  TBrushStyle BrushStyle = bsSolid;
  // Counts calls, not changes: setting the same colour twice adds two.
  int BrushColourSets = 0;

  // Rounds to whole pixels with halves going to the even number, so 2.5 logs as 2 and 3.5 as 4.
  // Differences smaller than a pixel may not show in the log.
  static std::string P(TFloatPoint p) { return std::to_string(RoundHalfEven(p.X)) + "," + std::to_string(RoundHalfEven(p.Y)); }
  // Writes the four edges, not a width and height, so Rect(3, 2, 10, 10) becomes 3,2,10,10.
  static std::string R(const TRect& r) {
    return std::to_string(r.Left) + "," + std::to_string(r.Top) + "," + std::to_string(r.Right) + "," + std::to_string(r.Bottom);
  }
  void Add(std::string s) { Log.push_back(std::move(s)); }
  // The FillRect lines only, each with the brush colour as a TColor in hex.
  std::vector<std::string> Fills() const {
    std::vector<std::string> out;
    // rfind with position 0 matches only at the start of the line, and the space after the word
    // keeps out longer words with the same beginning.
    for (const auto& s : Log)
      if (s.rfind("fill ", 0) == 0) out.push_back(s);
    return out;
  }

  void SetPenColor(TColorBytes c) override { PenColour = c; }
  void SetPenWidth(float) override {}
  void SetPenStyle(TPenStyle s) override { PenStyle = s; }
  TPenStyle GetPenStyle() override { return PenStyle; }
  void SetBrushColor(TColorBytes c) override {
    BrushColour = c;
    ++BrushColourSets;
  }
  using TVirtualCanvas::SetBrushColor;
  using TVirtualCanvas::SetPenColor;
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
  void DoPlotPixel(TFloatPoint xy, TColorBytes) override { Add("pixel " + P(xy)); }
  // The numbers are start x, y, end x, while DoVertLine writes x, start y, end y. A line from 0 to
  // 9 on row 5 is logged as hline 0,5,9.
  void DoHorizLine(int32_t xs, int32_t y, int32_t xe) override { Add("hline " + std::to_string(xs) + "," + std::to_string(y) + "," + std::to_string(xe)); }
  void DoVertLine(int32_t x, int32_t ys, int32_t ye) override { Add("vline " + std::to_string(x) + "," + std::to_string(ys) + "," + std::to_string(ye)); }
  // Only the corners of the bounding box are logged; the two points that limit the arc are left
  // out, as they are for DoPie.
  void DoArc(TFloatPoint a, TFloatPoint b, TFloatPoint, TFloatPoint) override { Add("arc " + P(a) + " " + P(b)); }
  void DoPie(TFloatPoint a, TFloatPoint b, TFloatPoint, TFloatPoint) override { Add("pie " + P(a) + " " + P(b)); }
  void DoAlphaBlend(int32_t x, int32_t y, TBMPPW32Bits* w, int32_t ww, int32_t hh, const TRect&) override {
    Add("blend " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(ww) + "x" + std::to_string(hh));
    // Only the latest blend is kept. The pixels are copied out, so they can still be read once the
    // source bitmap is gone, and they cover the whole source, whatever size was asked for.
    LastBlend.clear();
    for (int32_t j = 0; j < w->Height(); ++j)
      for (int32_t i = 0; i < w->Width(); ++i) LastBlend.push_back(w->GetPixel(i, j));
  }
  void DoBrushCopy(const TRect& d, TBitmap*, const TRect&, TColor) override { Add("brushcopy " + R(d)); }
  void DoCopyRect(const TRect& d, TCanvas*, const TRect&) override { Add("copyrect " + R(d)); }
  void DoDraw(int32_t x, int32_t y, TGraphic* g) override {
    Add("draw " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(g->Width()) + "x" + std::to_string(g->Height()));
  }
  // The rectangle is left as it came, so a caller that measures with it gets its own input back.
  int32_t DoDrawText(const String&, TRect& d, uint32_t) override {
    Add("text " + R(d));
    return 0;
  }
  void DoEllipse(TFloatPoint a, TFloatPoint b) override { Add("ellipse " + P(a) + " " + P(b)); }
  void DoFillRect(const TRect& r) override {
    char colour[16];
    // The colour is taken at the moment of the fill, so a later SetBrushColor does not alter a
    // line already logged.
    snprintf(colour, sizeof colour, "%06X", SwapRedBlue(BrushColour.Value()));
    Add("fill " + R(r) + " " + colour);
  }
  void DoLine(TFloatPoint a, TFloatPoint b) override { Add("line " + P(a) + " " + P(b)); }
  void DoPolygon(const std::vector<TPoint>& pts) override {
    std::string s = "polygon";
    for (const TPoint& p : pts) s += " " + std::to_string(p.X) + "," + std::to_string(p.Y);
    // A polygon without outline or filling is still logged, with a suffix for each part missing.
    // The styles must therefore be set before the call.
    Add(s + (PenStyle == psClear ? " noborder" : "") + (BrushStyle == bsClear ? " nofill" : ""));
  }
  void DoPolyline(const std::vector<TPoint>& pts) override {
    std::string s = "polyline";
    for (const TPoint& p : pts) s += " " + std::to_string(p.X) + "," + std::to_string(p.Y);
    Add(s);
  }
  void DoRectangle(TFloatPoint a, TFloatPoint b) override { Add("rectangle " + P(a) + " " + P(b)); }
  void DoRoundRect(TFloatPoint a, TFloatPoint b, TFloatPoint d) override { Add("roundrect " + P(a) + " " + P(b) + " " + P(d)); }
  void DoInvertRect(const TRect& r) override { Add("invert " + R(r)); }
  void DoStretchDraw(const TRect& r, TGraphic*) override { Add("stretch " + R(r)); }
  void DoTextOut(int32_t x, int32_t y, const String&) override { Add("textout " + std::to_string(x) + "," + std::to_string(y)); }
  void DoTextRect(const TRect& r, int32_t, int32_t, const String&) override { Add("textrect " + R(r)); }

 public:
  // Runs row by row from the top: pixel (i, j) is at j * width + i, so in a bitmap 3 wide (1, 2)
  // is entry 7. Empty until the first blend.
  std::vector<TColorBytes> LastBlend;
};

}  // namespace vt::test
