// The graphics layer: fonts, pens and brushes as plain values turned into Qt objects at drawing
// time; the canvas rasterising thin lines itself; the bitmap over its own QImage with our BMP codec.
#include "platform/gui/Graphics.h"

#include <QFontMetrics>
#include <QGlyphRun>
#include <QStringList>
#include <QTextLayout>
#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "platform/rtl/SysUtils.h"

namespace vt {

int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  const int64_t p = static_cast<int64_t>(a) * b;
  const int64_t half = (c < 0 ? -static_cast<int64_t>(c) : c) / 2;
  const int64_t q = ((p < 0) != (c < 0)) ? (p - ((p < 0) ? half : -half)) / c : (p + ((p < 0) ? -half : half)) / c;
  return static_cast<int32_t>(q);
}

QString ToQString(const String& s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
String FromQString(const QString& s) { return String(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size())); }

QColor ToQColor(TColor c) {
  const TColor v = ColorToRGB(c);
  return QColor(GetRValue(v), GetGValue(v), GetBValue(v));
}

QRect ToQRect(const TRect& r) { return QRect(r.Left, r.Top, r.Width(), r.Height()); }
TRect FromQRect(const QRect& r) { return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }

// ---- graphics objects

VT_IMPLEMENT_CLASS(TGraphicsObject, TPersistent)
VT_IMPLEMENT_CLASS_CREATE(TFont, TGraphicsObject)
VT_IMPLEMENT_CLASS_CREATE(TPen, TGraphicsObject)
VT_IMPLEMENT_CLASS_CREATE(TBrush, TGraphicsObject)

void TGraphicsObject::Changed() {
  if (OnChange) OnChange(this);
}

TFont::TFont() = default;

void TFont::Assign(TPersistent* source) {
  if (auto* f = dynamic_cast<TFont*>(source)) {
    FName = f->FName;
    FHeight = f->FHeight;
    FColor = f->FColor;
    FStyle = f->FStyle;
    FPixelsPerInch = f->FPixelsPerInch;
    FOrientation = f->FOrientation;
    FPitch = f->FPitch;
    FQuality = f->FQuality;
    FCharset = f->FCharset;
    Changed();
    return;
  }
  TGraphicsObject::Assign(source);
}

#define VT_SETTER(Class, Name, Type, Field) \
  void Class::Set##Name(Type v) {           \
    if (Field == v) return;                 \
    Field = v;                              \
    Changed();                              \
  }

VT_SETTER(TFont, Name, const String&, FName)
VT_SETTER(TFont, Height, int32_t, FHeight)
VT_SETTER(TFont, Color, TColor, FColor)
VT_SETTER(TFont, Style, TFontStyles, FStyle)
VT_SETTER(TFont, Orientation, int32_t, FOrientation)
VT_SETTER(TFont, Pitch, TFontPitch, FPitch)
VT_SETTER(TFont, Quality, TFontQuality, FQuality)
VT_SETTER(TPen, Color, TColor, FColor)
VT_SETTER(TPen, Width, int32_t, FWidth)
VT_SETTER(TPen, Style, TPenStyle, FStyle)
VT_SETTER(TPen, Mode, TPenMode, FMode)
VT_SETTER(TBrush, Style, TBrushStyle, FStyle)
VT_SETTER(TBrush, Bitmap, TBitmap*, FBitmap)

int32_t TFont::Size() const { return -MulDiv(FHeight, 72, FPixelsPerInch); }
void TFont::SetSize(int32_t points) { SetHeight(-MulDiv(points, FPixelsPerInch, 72)); }

const TFont::TQtFont& TFont::QtFont() const {
  if (!FQtFont || FQtName != FName || FQtHeight != FHeight || FQtStyle != FStyle || FQtPitch != FPitch ||
      FQtQuality != FQuality) {
    static std::atomic<uint64_t> serials{0};
    auto made = std::make_shared<TQtFont>();
    made->Font = MakeQFont();
    made->Metrics = QFontMetrics(made->Font);
    made->Serial = ++serials;
    FQtFont = std::move(made);
    FQtName = FName;
    FQtHeight = FHeight;
    FQtStyle = FStyle;
    FQtPitch = FPitch;
    FQtQuality = FQuality;
  }
  return *FQtFont;
}

QFont TFont::MakeQFont() const {
  QFont f(ToQString(FName));
  int32_t px = FHeight < 0 ? -FHeight : FHeight;
  if (px == 0) px = 11;
  f.setPixelSize(px);
  if (FHeight > 0) {
    // A positive height is the cell height: shrink the em so that ascent + descent fit it.
    const QFontMetrics fm(f);
    if (fm.height() > px) f.setPixelSize(std::max(1, px * px / fm.height()));
  }
  f.setBold(FStyle & fsBold);
  f.setItalic(FStyle & fsItalic);
  f.setUnderline(FStyle & fsUnderline);
  f.setStrikeOut(FStyle & fsStrikeOut);
  if (FPitch == fpFixed) f.setFixedPitch(true);
  f.setHintingPreference(QFont::PreferFullHinting);
  if (FQuality == fqNonAntialiased) f.setStyleStrategy(QFont::NoAntialias);
  return f;
}

void TPen::Assign(TPersistent* source) {
  if (auto* p = dynamic_cast<TPen*>(source)) {
    FColor = p->FColor;
    FWidth = p->FWidth;
    FStyle = p->FStyle;
    FMode = p->FMode;
    Changed();
    return;
  }
  TGraphicsObject::Assign(source);
}

void TBrush::Assign(TPersistent* source) {
  if (auto* b = dynamic_cast<TBrush*>(source)) {
    FColor = b->FColor;
    FStyle = b->FStyle;
    FBitmap = b->FBitmap;
    Changed();
    return;
  }
  TGraphicsObject::Assign(source);
}

void TBrush::SetColor(TColor v) {
  if (FColor == v && FStyle != bsClear) return;
  FColor = v;
  if (FStyle == bsClear) FStyle = bsSolid;
  Changed();
}

// ---- canvas

VT_IMPLEMENT_CLASS(TCanvas, TPersistent)

namespace {

Qt::BrushStyle QtBrushStyle(TBrushStyle s) {
  switch (s) {
    case bsSolid: return Qt::SolidPattern;
    case bsClear: return Qt::NoBrush;
    case bsHorizontal: return Qt::HorPattern;
    case bsVertical: return Qt::VerPattern;
    case bsFDiagonal: return Qt::FDiagPattern;
    case bsBDiagonal: return Qt::BDiagPattern;
    case bsCross: return Qt::CrossPattern;
    case bsDiagCross: return Qt::DiagCrossPattern;
  }
  return Qt::SolidPattern;
}

QPainter::CompositionMode QtPenMode(TPenMode m) {
  switch (m) {
    case pmXor: return QPainter::RasterOp_SourceXorDestination;
    case pmNotXor: return QPainter::RasterOp_NotSourceXorDestination;
    case pmNot: return QPainter::RasterOp_NotDestination;
    case pmMask: return QPainter::RasterOp_SourceAndDestination;
    case pmMerge: return QPainter::RasterOp_SourceOrDestination;
    case pmNotCopy: return QPainter::RasterOp_NotSource;
    default: return QPainter::CompositionMode_Source;
  }
}

// The raster operation of a pen mode on one 24-bit RGB value.
uint32_t ApplyPenMode(TPenMode m, uint32_t pen, uint32_t dst) {
  switch (m) {
    case pmBlack: return 0;
    case pmWhite: return 0xFFFFFF;
    case pmNop: return dst;
    case pmNot: return ~dst & 0xFFFFFF;
    case pmCopy: return pen;
    case pmNotCopy: return ~pen & 0xFFFFFF;
    case pmMergePenNot: return (pen | ~dst) & 0xFFFFFF;
    case pmMaskPenNot: return pen & ~dst & 0xFFFFFF;
    case pmMergeNotPen: return (~pen | dst) & 0xFFFFFF;
    case pmMaskNotPen: return ~pen & dst & 0xFFFFFF;
    case pmMerge: return pen | dst;
    case pmNotMerge: return ~(pen | dst) & 0xFFFFFF;
    case pmMask: return pen & dst;
    case pmNotMask: return ~(pen & dst) & 0xFFFFFF;
    case pmXor: return pen ^ dst;
    case pmNotXor: return ~(pen ^ dst) & 0xFFFFFF;
  }
  return pen;
}

// Angle in 1/16 degree of the radial point (x, y) seen from the centre, counter-clockwise.
int RadialAngle16(double cx, double cy, int32_t x, int32_t y) {
  const double a = std::atan2(-(y - cy), x - cx) * 180.0 / M_PI;
  return static_cast<int>(std::lround(a * 16.0));
}

}  // namespace

// The single lines DrawText has measured on this canvas: the line as drawn (line breaks made
// blanks, elided to the width when asked), its advance and the pixels its glyphs may cover, by
// text, font (its serial), width and elision; and, once drawn on an image, its shaped glyphs, so
// that drawing it again only places them. Two generations of at most kMaxLines each: when the
// current one is full it becomes the old one (the older is dropped), and a line found in the old
// one moves back into the current one, so the lines still in use survive. A page of a grid is a
// few hundred cells, and most of its texts recur from page to page.
struct TCanvas::TLineLayouts {
  static constexpr size_t kMaxLines = 4096;
  struct TKey {
    uint64_t Font;
    int32_t Width;  // -1 when the line is not elided
    int32_t Elision;
    QString Text;
    bool operator==(const TKey& o) const {
      return Font == o.Font && Width == o.Width && Elision == o.Elision && Text == o.Text;
    }
  };
  struct THash {
    size_t operator()(const TKey& k) const {
      return qHash(k.Text) ^ (k.Font * 0x9E3779B97F4A7C15ull) ^ (static_cast<size_t>(k.Width) << 20) ^
             static_cast<size_t>(k.Elision);
    }
  };
  struct TLine {
    QString Text;
    int32_t Advance = 0;
    QRect Ink;  // relative to the start of the base line
    // The glyphs as QPainter::drawText would shape and place them (relative to the start of the
    // base line), for the device resolution Dpi; Shaped false: not made yet, or the line needs
    // drawText itself (see ShapeLine). They are made at the line's first drawing on an image, in
    // place of the shaping drawText would do there, and the ink box then comes from them: a new
    // line (a new page's times and numbers) is shaped twice (its measure, its glyphs) instead of
    // three or four times (measure, ink box, drawText, glyphs at the next drawing).
    bool Shaped = false;
    int32_t Dpi = 0;
    QGlyphRun Glyphs;
  };
  using TMap = std::unordered_map<TKey, TLine, THash>;
  // Dying: the generation dropped at the last turn, freed a few lines at every line made, so that
  // no drawing pays for freeing a whole generation at once.
  TMap Lines, OldLines, Dying;
  // The line of the key in the current generation (moved there from the old one), or end().
  TMap::iterator Find(const TKey& key) {
    const auto found = Lines.find(key);
    if (found != Lines.end() || OldLines.empty()) return found;
    auto old = OldLines.extract(key);
    if (old.empty()) return Lines.end();
    MakeRoom();
    return Lines.insert(std::move(old)).position;
  }
  // Room for one more line in the current generation.
  void MakeRoom() {
    for (int i = 0; i < 2 && !Dying.empty(); ++i) Dying.erase(Dying.begin());
    if (Lines.size() < kMaxLines) return;
    Dying.clear();  // (already empty: two lines are freed for every line made)
    std::swap(Dying, OldLines);
    std::swap(OldLines, Lines);
  }
};

namespace {

// The glyphs of a line as QPainter::drawText(point, text) places them on the painter's device,
// relative to the start of the base line: one run of one font, left to right, without
// decoration. False for anything else (several fonts, right-to-left text, underlined or struck
// fonts), which is then drawn by drawText.
bool ShapeLine(const QString& text, QPainter* p, QGlyphRun& glyphs) {
  const QFont& font = p->font();
  if (text.isEmpty() || font.underline() || font.strikeOut() || font.overline()) return false;
  for (const QChar c : text) {
    switch (c.direction()) {
      case QChar::DirR: case QChar::DirAL: case QChar::DirRLE: case QChar::DirRLO: case QChar::DirRLI:
      case QChar::DirAN: case QChar::DirLRE: case QChar::DirLRO: case QChar::DirPDF: case QChar::DirLRI:
      case QChar::DirFSI: case QChar::DirPDI:
        return false;
      default:
        break;
    }
  }
  QTextLayout layout(text, font, p->device());
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setTextDirection(Qt::LeftToRight);
  layout.setTextOption(option);
  layout.beginLayout();
  const QTextLine line = layout.createLine();
  layout.endLayout();
  const QList<QGlyphRun> runs = layout.glyphRuns();
  if (runs.size() != 1 || !line.isValid()) return false;
  glyphs = runs.front();
  QList<QPointF> positions = glyphs.positions();
  const QPointF origin(line.x(), line.y() + line.ascent());
  for (QPointF& at : positions) at -= origin;
  glyphs.setPositions(positions);
  return true;
}

// The pixels a shaped line may touch, relative to the start of its base line: its glyphs' box
// rounded outwards, and a pixel more on every side for the smoothing of their edges.
QRect GlyphInk(const QGlyphRun& glyphs) { return glyphs.boundingRect().toAlignedRect().adjusted(-1, -1, 1, 1); }

}  // namespace

TCanvas::TCanvas() = default;
TCanvas::~TCanvas() { EndPainting(); }

void TCanvas::BindImage(QImage* image) {
  EndPainting();
  FExternal = nullptr;
  FImage = image;
}

void TCanvas::BindPainter(QPainter* painter, const QSize& size) {
  EndPainting();
  FImage = nullptr;
  FExternal = painter;
  FExternalSize = size;
  if (FExternal && FHasClip) FExternal->setClipRect(ToQRect(FClip));
}

void TCanvas::Unbind() {
  EndPainting();
  FImage = nullptr;
  FExternal = nullptr;
}

void TCanvas::EndPainting() {
  if (FOwnPainter) {
    FOwnPainter->end();
    FOwnPainter.reset();
  }
}

QPainter* TCanvas::Painter() {
  if (FExternal) return FExternal;
  if (!FImage || FImage->isNull()) return nullptr;
  if (!FOwnPainter) {
    FOwnPainter = std::make_unique<QPainter>(FImage);
    if (FHasClip) FOwnPainter->setClipRect(ToQRect(FClip));
  }
  return FOwnPainter.get();
}

QImage* TCanvas::Image() {
  EndPainting();
  if (!FImage && FExternal && FExternal->device() && FExternal->device()->devType() == QInternal::Image)
    return static_cast<QImage*>(FExternal->device());
  return FImage;
}

int32_t TCanvas::SurfaceWidth() const { return FImage ? FImage->width() : FExternal ? FExternalSize.width() : 0; }
int32_t TCanvas::SurfaceHeight() const { return FImage ? FImage->height() : FExternal ? FExternalSize.height() : 0; }

TRect TCanvas::ClipRect() const {
  const TRect all{0, 0, SurfaceWidth(), SurfaceHeight()};
  if (!FHasClip) return all;
  TRect r;
  IntersectRect(r, all, FClip);
  return r;
}

void TCanvas::SetClipRect(const TRect& r) {
  FHasClip = !(r == TRect{});
  FClip = r;
  if (QPainter* p = FOwnPainter ? FOwnPainter.get() : FExternal) {
    if (FHasClip)
      p->setClipRect(ToQRect(r));
    else
      p->setClipping(false);
  }
}

void TCanvas::Changing() {
  if (OnChanging) OnChanging();
}

bool TCanvas::ThinSolidPen() const {
  return FPen.Width() <= 1 && (FPen.Style() == psSolid || FPen.Style() == psInsideFrame);
}

void TCanvas::ApplyPen(QPainter& p, bool) {
  if (FPen.Style() == psClear) {
    p.setPen(Qt::NoPen);
    return;
  }
  QPen pen(ToQColor(FPen.Color()));
  pen.setWidth(std::max(1, FPen.Width()));
  pen.setCapStyle(Qt::FlatCap);
  pen.setJoinStyle(Qt::MiterJoin);
  switch (FPen.Style()) {
    case psDash: pen.setStyle(Qt::DashLine); break;
    case psDot: case psAlternate: pen.setStyle(Qt::DotLine); break;
    case psDashDot: pen.setStyle(Qt::DashDotLine); break;
    case psDashDotDot: pen.setStyle(Qt::DashDotDotLine); break;
    default: pen.setStyle(Qt::SolidLine); break;
  }
  p.setPen(pen);
  p.setCompositionMode(QtPenMode(FPen.Mode()));
}

void TCanvas::ApplyBrush(QPainter& p) {
  if (FBrush.Style() == bsClear) {
    p.setBrush(Qt::NoBrush);
    return;
  }
  if (FBrush.Bitmap() && !FBrush.Bitmap()->Empty()) {
    p.setBrush(QBrush(FBrush.Bitmap()->ToImage()));
    return;
  }
  p.setBrush(QBrush(ToQColor(FBrush.Color()), QtBrushStyle(FBrush.Style())));
}

void TCanvas::LineNoEnd(int32_t x1, int32_t y1, int32_t x2, int32_t y2, std::vector<TPoint>& out) const {
  // Bresenham from the start point to the end point, the end point itself left out.
  const int32_t dx = std::abs(x2 - x1), dy = -std::abs(y2 - y1);
  const int32_t sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
  int32_t err = dx + dy;
  int32_t x = x1, y = y1;
  while (!(x == x2 && y == y2)) {
    out.push_back({x, y});
    const int32_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

void TCanvas::PlotPoints(const std::vector<TPoint>& pts, TColor color, TPenMode mode) {
  if (pts.empty()) return;
  Changing();
  const uint32_t pen = static_cast<uint32_t>(ColorToRGB(color)) & 0xFFFFFF;
  if (FImage && !FImage->isNull() &&
      (FImage->format() == QImage::Format_ARGB32 || FImage->format() == QImage::Format_RGB32)) {
    // 32-bit pixels are written in place, next to a painter that may go on painting on the image
    // (as the custom controls' own pixel routines do): ending and beginning it again for every
    // line of a frame costs more than the frame.
    const TRect clip = ClipRect();
    uchar* const bits = FImage->bits();  // detached once, not at every pixel as scanLine would
    const qsizetype stride = FImage->bytesPerLine();
    for (const TPoint& p : pts) {
      if (!clip.Contains(p)) continue;
      QRgb& px = reinterpret_cast<QRgb*>(bits + stride * p.Y)[p.X];
      const uint32_t dst = static_cast<uint32_t>(RGB(qRed(px), qGreen(px), qBlue(px)));
      const uint32_t v = ApplyPenMode(mode, pen, dst);
      px = qRgba(GetRValue(v), GetGValue(v), GetBValue(v), 255);
    }
    return;
  }
  if (FImage && !FImage->isNull()) {
    EndPainting();
    const TRect clip = ClipRect();
    for (const TPoint& p : pts) {
      if (!clip.Contains(p)) continue;
      const QRgb old = FImage->pixel(p.X, p.Y);
      const uint32_t dst = static_cast<uint32_t>(RGB(qRed(old), qGreen(old), qBlue(old)));
      const uint32_t v = ApplyPenMode(mode, pen, dst);
      FImage->setPixel(p.X, p.Y, qRgba(GetRValue(v), GetGValue(v), GetBValue(v), 255));
    }
    return;
  }
  QPainter* p = Painter();
  if (!p) return;
  p->save();
  p->setPen(QPen(ToQColor(color), 1));
  p->setCompositionMode(QtPenMode(mode));
  QPolygon poly;
  poly.reserve(static_cast<int>(pts.size()));
  for (const TPoint& q : pts) poly << QPoint(q.X, q.Y);
  p->drawPoints(poly);
  p->restore();
}

void TCanvas::LineTo(int32_t x, int32_t y) {
  const TPoint from = FPenPos;
  FPenPos = {x, y};
  if (FPen.Style() == psClear) return;
  if (ThinSolidPen()) {
    std::vector<TPoint> pts;
    LineNoEnd(from.X, from.Y, x, y, pts);
    PlotPoints(pts, FPen.Color(), FPen.Mode());
    return;
  }
  Changing();
  if (QPainter* p = Painter()) {
    p->save();
    ApplyPen(*p, false);
    p->drawLine(from.X, from.Y, x, y);
    p->restore();
  }
}

void TCanvas::Polyline(const TPoint* points, size_t count) {
  if (count == 0) return;
  MoveTo(points[0].X, points[0].Y);
  for (size_t i = 1; i < count; ++i) LineTo(points[i].X, points[i].Y);
}

void TCanvas::Polygon(const TPoint* points, size_t count) {
  if (count < 2) return;
  Changing();
  if (FBrush.Style() != bsClear) {
    if (QPainter* p = Painter()) {
      p->save();
      p->setPen(Qt::NoPen);
      ApplyBrush(*p);
      p->setCompositionMode(QPainter::CompositionMode_Source);
      QPolygon poly;
      for (size_t i = 0; i < count; ++i) poly << QPoint(points[i].X, points[i].Y);
      p->drawPolygon(poly, Qt::OddEvenFill);
      p->restore();
    }
  }
  if (FPen.Style() == psClear) return;
  if (ThinSolidPen()) {
    std::vector<TPoint> pts;
    for (size_t i = 0; i < count; ++i) {
      const TPoint a = points[i], b = points[(i + 1) % count];
      LineNoEnd(a.X, a.Y, b.X, b.Y, pts);
    }
    PlotPoints(pts, FPen.Color(), FPen.Mode());
    return;
  }
  if (QPainter* p = Painter()) {
    p->save();
    ApplyPen(*p, true);
    p->setBrush(Qt::NoBrush);
    QPolygon poly;
    for (size_t i = 0; i < count; ++i) poly << QPoint(points[i].X, points[i].Y);
    p->drawPolygon(poly);
    p->restore();
  }
}

void TCanvas::OutlineRect(int32_t l, int32_t t, int32_t r, int32_t b) {
  // A frame inside (l, t)-(r - 1, b - 1), pen width pixels thick.
  const int32_t w = std::max(1, FPen.Width());
  std::vector<TPoint> pts;
  for (int32_t k = 0; k < w; ++k) {
    const int32_t L = l + k, T = t + k, R = r - 1 - k, B = b - 1 - k;
    if (L > R || T > B) break;
    for (int32_t x = L; x <= R; ++x) {
      pts.push_back({x, T});
      if (B != T) pts.push_back({x, B});
    }
    for (int32_t y = T + 1; y < B; ++y) {
      pts.push_back({L, y});
      if (R != L) pts.push_back({R, y});
    }
  }
  PlotPoints(pts, FPen.Color(), FPen.Mode());
}

void TCanvas::Rectangle(int32_t l, int32_t t, int32_t r, int32_t b) {
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
  const bool pen = FPen.Style() != psClear;
  const int32_t w = pen ? std::max(1, FPen.Width()) : 0;
  if (FBrush.Style() != bsClear) {
    // Without a pen the filled area is one pixel smaller, as on the original platform.
    const TRect inner = pen ? TRect{l + w, t + w, r - w, b - w} : TRect{l, t, r - 1, b - 1};
    FillRect(inner);
  }
  if (!pen) return;
  if (FPen.Style() == psSolid || FPen.Style() == psInsideFrame) {
    OutlineRect(l, t, r, b);
    return;
  }
  Changing();
  if (QPainter* p = Painter()) {
    p->save();
    ApplyPen(*p, true);
    p->setBrush(Qt::NoBrush);
    p->drawRect(QRect(l, t, r - l - 1, b - t - 1));
    p->restore();
  }
}

void TCanvas::RoundRect(int32_t l, int32_t t, int32_t r, int32_t b, int32_t w, int32_t h) {
  Changing();
  if (QPainter* p = Painter()) {
    p->save();
    ApplyPen(*p, true);
    ApplyBrush(*p);
    p->drawRoundedRect(QRect(l, t, r - l - 1, b - t - 1), w / 2.0, h / 2.0);
    p->restore();
  }
}

void TCanvas::Ellipse(int32_t l, int32_t t, int32_t r, int32_t b) {
  Changing();
  if (QPainter* p = Painter()) {
    p->save();
    ApplyPen(*p, true);
    ApplyBrush(*p);
    if (FPen.Style() == psClear)
      p->drawEllipse(QRect(l, t, r - l, b - t));
    else
      p->drawEllipse(QRect(l, t, r - l - 1, b - t - 1));
    p->restore();
  }
}

void TCanvas::Arc(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3, int32_t x4, int32_t y4) {
  Changing();
  if (QPainter* p = Painter()) {
    const double cx = (x1 + x2) / 2.0, cy = (y1 + y2) / 2.0;
    const int a = RadialAngle16(cx, cy, x3, y3);
    int span = RadialAngle16(cx, cy, x4, y4) - a;
    while (span <= 0) span += 360 * 16;
    p->save();
    ApplyPen(*p, true);
    p->drawArc(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1), a, span);
    p->restore();
  }
}

void TCanvas::Pie(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3, int32_t x4, int32_t y4) {
  Changing();
  if (QPainter* p = Painter()) {
    const double cx = (x1 + x2) / 2.0, cy = (y1 + y2) / 2.0;
    const int a = RadialAngle16(cx, cy, x3, y3);
    int span = RadialAngle16(cx, cy, x4, y4) - a;
    while (span <= 0) span += 360 * 16;
    p->save();
    ApplyPen(*p, true);
    ApplyBrush(*p);
    p->drawPie(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1), a, span);
    p->restore();
  }
}

void TCanvas::FillRect(const TRect& r) {
  if (r.IsEmpty() || FBrush.Style() == bsClear) return;
  Changing();
  if (QPainter* p = Painter()) {
    p->save();
    p->setCompositionMode(QPainter::CompositionMode_Source);
    if (FBrush.Bitmap() && !FBrush.Bitmap()->Empty())
      p->fillRect(ToQRect(r), QBrush(FBrush.Bitmap()->ToImage()));
    else
      p->fillRect(ToQRect(r), QBrush(ToQColor(FBrush.Color()), QtBrushStyle(FBrush.Style())));
    p->restore();
  }
}

void TCanvas::FrameRect(const TRect& r) {
  if (r.IsEmpty()) return;
  std::vector<TPoint> pts;
  for (int32_t x = r.Left; x < r.Right; ++x) {
    pts.push_back({x, r.Top});
    if (r.Bottom - 1 != r.Top) pts.push_back({x, r.Bottom - 1});
  }
  for (int32_t y = r.Top + 1; y < r.Bottom - 1; ++y) {
    pts.push_back({r.Left, y});
    if (r.Right - 1 != r.Left) pts.push_back({r.Right - 1, y});
  }
  PlotPoints(pts, FBrush.Color(), pmCopy);
}

void TCanvas::InvertRect(const TRect& r) {
  std::vector<TPoint> pts;
  for (int32_t y = r.Top; y < r.Bottom; ++y)
    for (int32_t x = r.Left; x < r.Right; ++x) pts.push_back({x, y});
  PlotPoints(pts, clBlack, pmNot);
}

void TCanvas::DrawFocusRect(const TRect& r) {
  if (r.IsEmpty()) return;
  std::vector<TPoint> pts;
  for (int32_t x = r.Left; x < r.Right; x += 2) {
    pts.push_back({x, r.Top});
    if (r.Bottom - 1 > r.Top) pts.push_back({x, r.Bottom - 1});
  }
  // The sides continue the dot pattern of the top row and skip the corners already inverted.
  for (int32_t y = r.Top + 2; y < r.Bottom - 1; y += 2) {
    pts.push_back({r.Left, y});
    if (r.Right - 1 > r.Left) pts.push_back({r.Right - 1, y});
  }
  PlotPoints(pts, clBlack, pmNot);
}

TColor TCanvas::Pixel(int32_t x, int32_t y) {
  if (!FImage || x < 0 || y < 0 || x >= FImage->width() || y >= FImage->height()) return clNone;
  EndPainting();
  const QRgb v = FImage->pixel(x, y);
  return RGB(qRed(v), qGreen(v), qBlue(v));
}

void TCanvas::SetPixel(int32_t x, int32_t y, TColor c) { PlotPoints({{x, y}}, c, pmCopy); }

namespace {

// Removes the '&' prefix marks: "&&" gives "&", a lone '&' is dropped. hotIndex receives the
// position (in the result) of the first letter a lone '&' marks, -1 when none.
QString StripPrefixes(const QString& s, qsizetype* hotIndex = nullptr) {
  QString out;
  out.reserve(s.size());
  if (hotIndex) *hotIndex = -1;
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] == u'&') {
      if (i + 1 < s.size() && s[i + 1] == u'&') {
        out += u'&';
        ++i;
      } else if (hotIndex && *hotIndex < 0 && i + 1 < s.size()) {
        *hotIndex = out.size();
      }
      continue;
    }
    out += s[i];
  }
  return out;
}

QString ExpandTabs(const QString& s, const QFontMetrics& fm) {
  if (!s.contains(u'\t')) return s;
  const int tab = 8 * std::max(1, fm.averageCharWidth());
  QString out;
  for (QChar c : s) {
    if (c != u'\t') {
      out += c;
      continue;
    }
    const int w = fm.horizontalAdvance(out);
    const int target = (w / tab + 1) * tab;
    do out += u' ';
    while (fm.horizontalAdvance(out) < target);
  }
  return out;
}

// Breaks a paragraph at blanks into lines of at most width pixels (a longer word stays whole).
// starts receives each line's offset in the paragraph.
QStringList WrapWords(const QString& para, int width, const QFontMetrics& fm, std::vector<qsizetype>& starts) {
  QStringList lines;
  QString line;
  qsizetype lineStart = 0, pos = 0;
  const QStringList words = para.split(u' ');
  for (const QString& w : words) {
    const QString candidate = line.isEmpty() ? w : line + u' ' + w;
    if (!line.isEmpty() && fm.horizontalAdvance(candidate) > width) {
      lines << line;
      starts.push_back(lineStart);
      line = w;
      lineStart = pos;
    } else {
      if (line.isEmpty()) lineStart = pos;
      line = candidate;
    }
    pos += w.size() + 1;
  }
  lines << line;
  starts.push_back(lineStart);
  return lines;
}

// The word ellipsis: the line cut after its last whole word that leaves room for the ellipsis;
// a first word too long for the width is cut within, as Qt elides.
QString ElideAtWord(const QString& line, int width, const QFontMetrics& fm) {
  const QString ellipsis(QChar(0x2026));
  for (qsizetype at = line.lastIndexOf(u' '); at > 0; at = line.lastIndexOf(u' ', at - 1)) {
    QString head = line.left(at);
    while (head.endsWith(u' ')) head.chop(1);
    if (!head.isEmpty() && fm.horizontalAdvance(head + ellipsis) <= width) return head + ellipsis;
  }
  return fm.elidedText(line, Qt::ElideRight, width);
}

}  // namespace

TSize TCanvas::TextExtent(const String& text) {
  const QFontMetrics fm(FFont.ToQFont());
  return {fm.horizontalAdvance(ToQString(text)), fm.height()};
}

void TCanvas::TextOut(int32_t x, int32_t y, const String& text) {
  Changing();
  QPainter* p = Painter();
  if (!p) return;
  const QFont f = FFont.ToQFont();
  const QFontMetrics fm(f);
  const QString s = ToQString(text);
  p->save();
  p->translate(x, y);
  if (FFont.Orientation() != 0) p->rotate(-FFont.Orientation() / 10.0);
  if (FBrush.Style() != bsClear) p->fillRect(QRect(0, 0, fm.horizontalAdvance(s), fm.height()), ToQColor(FBrush.Color()));
  p->setFont(f);
  p->setPen(ToQColor(FFont.Color()));
  p->drawText(0, fm.ascent(), s);
  p->restore();
  FPenPos = {x + fm.horizontalAdvance(s), y};
}

void TCanvas::TextRect(const TRect& r, int32_t x, int32_t y, const String& text) {
  Changing();
  QPainter* p = Painter();
  if (!p) return;
  const QFont f = FFont.ToQFont();
  const QFontMetrics fm(f);
  p->save();
  p->setClipRect(ToQRect(r), Qt::IntersectClip);
  if (FBrush.Style() != bsClear) p->fillRect(ToQRect(r), ToQColor(FBrush.Color()));
  p->setFont(f);
  p->setPen(ToQColor(FFont.Color()));
  p->drawText(x, y + fm.ascent(), ToQString(text));
  p->restore();
}

int32_t TCanvas::DrawSingleLine(const String& text, const TRect& r, uint32_t flags) {
  const TFont::TQtFont& font = FFont.QtFont();
  const QFontMetrics& fm = font.Metrics;
  const int width = r.Width();
  // 0: not elided, 1: at the end, 2: in the middle, 3: after the last whole word that leaves room
  // (as the general path below chooses).
  const bool wordEllipsis = (flags & DT_WORD_ELLIPSIS) && !(flags & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS));
  const int32_t elision = width >= 0 && (flags & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS | DT_PATH_ELLIPSIS))
                              ? ((flags & DT_PATH_ELLIPSIS) ? 2 : wordEllipsis ? 3 : 1)
                              : 0;
  if (!FLineLayouts) FLineLayouts = std::make_unique<TLineLayouts>();
  TLineLayouts::TKey key{font.Serial, elision ? width : -1, elision,
                         QString::fromRawData(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()))};
  auto found = FLineLayouts->Find(key);
  const int lineHeight = fm.height();
  Changing();
  QPainter* p = Painter();
  // On an image, without a transformation, a line is drawn from the glyphs shaped for it.
  QPaintDevice* device = p ? p->device() : nullptr;
  const bool onImage = device && device->devType() == QInternal::Image && p->transform().isIdentity();
  const int dpi = onImage ? device->logicalDpiY() : 0;
  if (p && p->font() != font.Font) p->setFont(font.Font);
  if (found == FLineLayouts->Lines.end()) {
    TLineLayouts::TLine line;
    line.Text = QString(key.Text.constData(), key.Text.size());
    line.Text.replace(u'\r', u' ').replace(u'\n', u' ');
    line.Advance = fm.horizontalAdvance(line.Text);
    if (elision && line.Advance > width) {
      line.Text = elision == 3 ? ElideAtWord(line.Text, width, fm)
                               : fm.elidedText(line.Text, elision == 2 ? Qt::ElideMiddle : Qt::ElideRight, width);
      line.Advance = fm.horizontalAdvance(line.Text);
    }
    if (onImage) {
      line.Shaped = ShapeLine(line.Text, p, line.Glyphs);
      line.Dpi = dpi;
    }
    line.Ink = line.Shaped ? GlyphInk(line.Glyphs) : fm.boundingRect(line.Text);
    FLineLayouts->MakeRoom();
    key.Text = QString(key.Text.constData(), key.Text.size());
    found = FLineLayouts->Lines.emplace(std::move(key), std::move(line)).first;
  }
  TLineLayouts::TLine& line = found->second;
  if (!p) return lineHeight;
  if (line.Dpi != dpi) {
    // Another device: the glyphs (and the ink box taken from them) are made again for it, or
    // drawText draws where no glyphs are kept.
    line.Shaped = onImage && ShapeLine(line.Text, p, line.Glyphs);
    line.Dpi = dpi;
    line.Ink = line.Shaped ? GlyphInk(line.Glyphs) : fm.boundingRect(line.Text);
  }
  int y = r.Top;
  if (flags & DT_VCENTER)
    y = r.Top + (r.Height() - lineHeight) / 2;
  else if (flags & DT_BOTTOM)
    y = r.Bottom - lineHeight;
  int x = r.Left;
  if (flags & DT_CENTER)
    x = r.Left + (width - line.Advance) / 2;
  else if (flags & DT_RIGHT)
    x = r.Right - line.Advance;
  const int baseline = y + fm.ascent();
  const bool fill = FBrush.Style() != bsClear;
  // The clip to r changes nothing when every pixel the line may touch (its ink box, which covers
  // every pixel its glyphs paint, and the fill) lies inside r: then it is left out, which spares
  // the painter a clip of its own for most cells of a grid.
  bool clip = !(flags & DT_NOCLIP);
  if (clip) {
    QRect touched = line.Ink.isEmpty() ? QRect() : line.Ink.translated(x, baseline);
    if (fill && line.Advance > 0) touched |= QRect(x, y, line.Advance, lineHeight);
    clip = !touched.isEmpty() && !ToQRect(r).contains(touched);
  }
  const bool saved = clip && p->hasClipping();
  if (saved) {
    p->save();
    p->setClipRect(ToQRect(r), Qt::IntersectClip);
  } else if (clip) {
    p->setClipRect(ToQRect(r));
  }
  if (fill) p->fillRect(QRect(x, y, line.Advance, lineHeight), ToQColor(FBrush.Color()));
  p->setPen(ToQColor(FFont.Color()));
  if (line.Shaped)
    p->drawGlyphRun(QPointF(x, baseline), line.Glyphs);
  else
    p->drawText(x, baseline, line.Text);
  if (saved)
    p->restore();
  else if (clip)
    p->setClipping(false);
  return lineHeight;
}

int32_t TCanvas::DrawText(const String& text, TRect& r, uint32_t flags) {
  // One line that needs neither prefix nor tab processing: measured once, drawn without the
  // general path's line lists.
  if ((flags & DT_SINGLELINE) && !(flags & DT_CALCRECT) &&
      ((flags & DT_NOPREFIX) || text.find(u'&') == String::npos) &&
      (!(flags & DT_EXPANDTABS) || text.find(u'\t') == String::npos))
    return DrawSingleLine(text, r, flags);
  const QFont f = FFont.ToQFont();
  const QFontMetrics fm(f);
  QString s = ToQString(text);
  // Without DT_NOPREFIX the letter after a lone '&' is underlined (unless DT_HIDEPREFIX).
  qsizetype hot = -1;
  if (!(flags & DT_NOPREFIX)) s = StripPrefixes(s, (flags & DT_HIDEPREFIX) ? nullptr : &hot);
  if ((flags & DT_EXPANDTABS) && s.contains(u'\t')) {
    s = ExpandTabs(s, fm);
    hot = -1;
  }
  const int width = r.Width();
  QStringList lines;
  std::vector<qsizetype> starts;  // each line's offset in s
  if (flags & DT_SINGLELINE) {
    lines << QString(s).replace(u'\r', u' ').replace(u'\n', u' ');
    starts.push_back(0);
  } else {
    qsizetype paraStart = 0;
    for (qsizetype i = 0; i <= s.size(); ++i) {
      if (i < s.size() && s[i] != u'\r' && s[i] != u'\n') continue;
      const QString para = s.mid(paraStart, i - paraStart);
      if ((flags & DT_WORDBREAK) && width > 0) {
        std::vector<qsizetype> local;
        lines << WrapWords(para, width, fm, local);
        for (qsizetype o : local) starts.push_back(paraStart + o);
      } else {
        lines << para;
        starts.push_back(paraStart);
      }
      if (i + 1 < s.size() && s[i] == u'\r' && s[i + 1] == u'\n') ++i;
      paraStart = i + 1;
    }
  }
  std::vector<bool> elided(static_cast<size_t>(lines.size()), false);
  if (width >= 0 && (flags & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS | DT_PATH_ELLIPSIS)) && !(flags & DT_CALCRECT)) {
    const Qt::TextElideMode mode = (flags & DT_PATH_ELLIPSIS) ? Qt::ElideMiddle : Qt::ElideRight;
    const bool wordEllipsis = (flags & DT_WORD_ELLIPSIS) && !(flags & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS));
    for (qsizetype i = 0; i < lines.size(); ++i)
      if (fm.horizontalAdvance(lines[i]) > width) {
        lines[i] = wordEllipsis ? ElideAtWord(lines[i], width, fm) : fm.elidedText(lines[i], mode, width);
        elided[static_cast<size_t>(i)] = true;
      }
  }
  const int lineHeight = fm.height();
  const int total = lineHeight * static_cast<int>(lines.size());
  if (flags & DT_CALCRECT) {
    int w = 0;
    for (const QString& line : lines) w = std::max(w, fm.horizontalAdvance(line));
    // Wrapped text too gets the width of its widest line, as the platform's hint sizes rely on.
    r.Right = r.Left + w;
    r.Bottom = r.Top + total;
    return total;
  }
  Changing();
  QPainter* p = Painter();
  if (!p) return total;
  p->save();
  if (!(flags & DT_NOCLIP)) p->setClipRect(ToQRect(r), Qt::IntersectClip);
  p->setFont(f);
  int y = r.Top;
  if (flags & DT_SINGLELINE) {
    if (flags & DT_VCENTER)
      y = r.Top + (r.Height() - lineHeight) / 2;
    else if (flags & DT_BOTTOM)
      y = r.Bottom - lineHeight;
  }
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString& line = lines[i];
    const int w = fm.horizontalAdvance(line);
    int x = r.Left;
    if (flags & DT_CENTER)
      x = r.Left + (width - w) / 2;
    else if (flags & DT_RIGHT)
      x = r.Right - w;
    if (FBrush.Style() != bsClear) p->fillRect(QRect(x, y, w, lineHeight), ToQColor(FBrush.Color()));
    p->setPen(ToQColor(FFont.Color()));
    p->drawText(x, y + fm.ascent(), line);
    const qsizetype at = hot - starts[static_cast<size_t>(i)];
    if (hot >= 0 && !elided[static_cast<size_t>(i)] && at >= 0 && at < line.size()) {
      // The accelerator's underline: one pixel below the base line under the marked letter.
      const int ux = x + fm.horizontalAdvance(line.left(at));
      const int uw = fm.horizontalAdvance(line.mid(at, 1));
      p->fillRect(QRect(ux, y + fm.ascent() + 1, std::max(1, uw), 1), ToQColor(FFont.Color()));
    }
    y += lineHeight;
  }
  p->restore();
  return total;
}

void TCanvas::Draw(int32_t x, int32_t y, TGraphic* graphic) {
  if (!graphic || graphic->Empty()) return;
  Changing();
  graphic->Draw(this, Bounds(x, y, graphic->Width(), graphic->Height()));
}

void TCanvas::StretchDraw(const TRect& r, TGraphic* graphic) {
  if (!graphic || graphic->Empty()) return;
  Changing();
  graphic->Draw(this, r);
}

void TCanvas::CopyRect(const TRect& dest, TCanvas* canvas, const TRect& source) {
  if (!canvas || dest.IsEmpty() || source.IsEmpty()) return;
  QImage* srcImage = canvas->Image();
  if (!srcImage) return;
  const QImage part = srcImage->copy(ToQRect(source)).convertToFormat(QImage::Format_ARGB32);
  Changing();
  if (FImage && FCopyMode != cmSrcCopy) {
    EndPainting();
    const QImage scaled = part.size() == QSize(dest.Width(), dest.Height())
                              ? part
                              : part.scaled(dest.Width(), dest.Height(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    const TRect clip = ClipRect();
    for (int32_t y = 0; y < dest.Height(); ++y)
      for (int32_t x = 0; x < dest.Width(); ++x) {
        const TPoint p{dest.Left + x, dest.Top + y};
        if (!clip.Contains(p)) continue;
        const QRgb s = scaled.pixel(x, y), d = FImage->pixel(p.X, p.Y);
        QRgb v = s;
        switch (FCopyMode) {
          case cmSrcPaint: v = s | d; break;
          case cmSrcAnd: v = s & d; break;
          case cmSrcInvert: v = s ^ d; break;
          case cmDstInvert: v = ~d; break;
          default: break;
        }
        FImage->setPixel(p.X, p.Y, v | 0xFF000000u);
      }
    return;
  }
  if (QPainter* p = Painter()) {
    p->save();
    p->setCompositionMode(QPainter::CompositionMode_Source);
    p->drawImage(ToQRect(dest), part);
    p->restore();
  }
}

void TCanvas::BrushCopy(const TRect& dest, TBitmap* bitmap, const TRect& source, TColor color) {
  if (!bitmap || dest.IsEmpty()) return;
  QImage part = bitmap->ToImage().copy(ToQRect(source)).convertToFormat(QImage::Format_ARGB32);
  const QRgb key = ToQColor(color).rgb() & 0xFFFFFF;
  const QRgb fill = ToQColor(FBrush.Color()).rgb();
  for (int y = 0; y < part.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(part.scanLine(y));
    for (int x = 0; x < part.width(); ++x)
      if ((row[x] & 0xFFFFFF) == key) row[x] = fill;
  }
  Changing();
  if (QPainter* p = Painter()) {
    p->save();
    p->setCompositionMode(QPainter::CompositionMode_Source);
    p->drawImage(ToQRect(dest), part);
    p->restore();
  }
}

// ---- edges and frames

namespace {

void Line(TCanvas* c, int32_t x1, int32_t y1, int32_t x2, int32_t y2, TColor color) {
  c->Pen()->SetColor(color);
  c->MoveTo(x1, y1);
  c->LineTo(x2, y2);
}

// One ring of an edge: top and left in `tl`, then right and bottom in `br`, so the top-right and
// bottom-left corner pixels take the bottom-right colour.
void Ring(TCanvas* c, const TRect& r, uint32_t flags, TColor tl, TColor br) {
  if (r.IsEmpty()) return;
  if (flags & BF_TOP) Line(c, r.Left, r.Top, r.Right, r.Top, tl);
  if (flags & BF_LEFT) Line(c, r.Left, r.Top, r.Left, r.Bottom, tl);
  if (flags & BF_RIGHT) Line(c, r.Right - 1, r.Top, r.Right - 1, r.Bottom, br);
  if (flags & BF_BOTTOM) Line(c, r.Left, r.Bottom - 1, r.Right, r.Bottom - 1, br);
}

}  // namespace

void DrawEdge(TCanvas* canvas, TRect& r, uint32_t edge, uint32_t flags) {
  if (!canvas) return;
  const TPen savedPen = [&] { TPen p; p.Assign(canvas->Pen()); return p; }();
  canvas->Pen()->SetStyle(psSolid);
  canvas->Pen()->SetWidth(1);
  canvas->Pen()->SetMode(pmCopy);
  TRect inner = r;
  const uint32_t outer = edge & BDR_OUTER, innerKind = edge & BDR_INNER;
  const auto shrink = [&](TRect& x) {
    if (flags & BF_LEFT) ++x.Left;
    if (flags & BF_TOP) ++x.Top;
    if (flags & BF_RIGHT) --x.Right;
    if (flags & BF_BOTTOM) --x.Bottom;
  };
  if (outer) {
    TColor tl, br;
    if (flags & BF_MONO) {
      tl = br = clWindowFrame;
    } else if (flags & BF_FLAT) {
      tl = br = clBtnShadow;
    } else if (outer & BDR_RAISEDOUTER) {
      tl = (flags & BF_SOFT) ? clBtnHighlight : cl3DLight;
      br = cl3DDkShadow;
    } else {
      tl = clBtnShadow;
      br = clBtnHighlight;
    }
    Ring(canvas, inner, flags, tl, br);
    shrink(inner);
  }
  if (innerKind) {
    TColor tl, br;
    if (flags & BF_MONO) {
      tl = br = clWindow;
    } else if (flags & BF_FLAT) {
      tl = br = clBtnFace;
    } else if (innerKind & BDR_RAISEDINNER) {
      tl = (flags & BF_SOFT) ? cl3DLight : clBtnHighlight;
      br = clBtnShadow;
    } else {
      tl = cl3DDkShadow;
      br = cl3DLight;
    }
    Ring(canvas, inner, flags, tl, br);
    shrink(inner);
  }
  if (flags & BF_MIDDLE) {
    const TColor savedBrush = canvas->Brush()->Color();
    const TBrushStyle savedStyle = canvas->Brush()->Style();
    canvas->Brush()->SetColor((flags & BF_MONO) ? clWindow : clBtnFace);
    canvas->FillRect(inner);
    canvas->Brush()->SetColor(savedBrush);
    canvas->Brush()->SetStyle(savedStyle);
  }
  canvas->Pen()->Assign(const_cast<TPen*>(&savedPen));
  if (flags & BF_ADJUST) r = inner;
}

void DrawFrameControl(TCanvas* canvas, TRect& r, uint32_t type, uint32_t state) {
  if (!canvas) return;
  const bool pushed = state & (DFCS_PUSHED | DFCS_CHECKED);
  const uint32_t flat = (state & DFCS_FLAT) ? static_cast<uint32_t>(BF_FLAT) : 0u;
  const uint32_t mono = (state & DFCS_MONO) ? static_cast<uint32_t>(BF_MONO) : 0u;
  if (type == DFC_BUTTON && (state & 0xFF) == DFCS_BUTTONPUSH) {
    TRect x = r;
    if (pushed)
      DrawEdge(canvas, x, (flat || mono) ? BDR_SUNKENOUTER : EDGE_SUNKEN, BF_RECT | BF_MIDDLE | BF_ADJUST | flat | mono);
    else
      DrawEdge(canvas, x, EDGE_RAISED, BF_RECT | BF_SOFT | BF_MIDDLE | BF_ADJUST | flat | mono);
    if (state & DFCS_ADJUSTRECT) r = x;
    return;
  }
  if (type == DFC_BUTTON && ((state & 0xFF) == DFCS_BUTTONCHECK || (state & 0xFF) == DFCS_BUTTON3STATE)) {
    // The square box of r's smaller side, centred (13 x 13 at 96 ppi): sunken edge, white (or
    // face when inactive or pushed) inside; the tick scales with it.
    const int32_t size = std::min(r.Width(), r.Height());
    TRect box = Bounds(r.Left + (r.Width() - size) / 2, r.Top + (r.Height() - size) / 2, size, size);
    DrawEdge(canvas, box, flat || mono ? BDR_SUNKENOUTER : EDGE_SUNKEN, BF_RECT | BF_ADJUST | flat | mono);
    canvas->Brush()->SetColor((state & (DFCS_INACTIVE | DFCS_PUSHED)) ? clBtnFace : clWindow);
    canvas->FillRect(box);
    if (state & DFCS_CHECKED) {
      // The tick of the 9-pixel inside: 7 columns, 3 pixels high each, starting 2 pixels in;
      // larger insides scale it.
      const TColor c = (state & DFCS_INACTIVE) ? clBtnShadow : clWindowText;
      static const int8_t kTick[7] = {2, 3, 4, 3, 2, 1, 0};
      const double k = box.Width() / 9.0;
      const int32_t columns = static_cast<int32_t>(std::lround(7 * k)), height = static_cast<int32_t>(std::lround(3 * k));
      for (int32_t col = 0; col < columns; ++col) {
        const int i = std::min(6, static_cast<int>(col / k));
        const int32_t x = box.Left + static_cast<int32_t>(std::lround(k)) + col;
        const int32_t y = box.Top + static_cast<int32_t>(std::lround((2 + kTick[i]) * k));
        Line(canvas, x, y, x, y + height, c);
      }
    }
    return;
  }
  if (type == DFC_SCROLL) {
    TRect x = r;
    DrawFrameControl(canvas, x, DFC_BUTTON, DFCS_BUTTONPUSH | (state & ~0xFFu));
    const int32_t cx = r.Left + r.Width() / 2 + (pushed ? 1 : 0), cy = r.Top + r.Height() / 2 + (pushed ? 1 : 0);
    const TColor c = (state & DFCS_INACTIVE) ? clBtnShadow : clBtnText;
    const uint32_t kind = state & 0xFF;
    for (int32_t i = 0; i < 4; ++i) {
      switch (kind) {
        case DFCS_SCROLLUP: Line(canvas, cx - i, cy - 2 + i, cx + i + 1, cy - 2 + i, c); break;
        case DFCS_SCROLLLEFT: Line(canvas, cx - 2 + i, cy - i, cx - 2 + i, cy + i + 1, c); break;
        case DFCS_SCROLLRIGHT: Line(canvas, cx + 1 - i, cy - i, cx + 1 - i, cy + i + 1, c); break;
        default: Line(canvas, cx - 3 + i, cy - 1 + i, cx + 4 - i, cy - 1 + i, c); break;  // down, combo
      }
    }
  }
}

void DrawFocusRect(TCanvas* canvas, const TRect& r) {
  if (canvas) canvas->DrawFocusRect(r);
}

void GradientFill(TCanvas* canvas, const TRect& r, TColor color1, TColor color2, bool vertical) {
  if (!canvas || r.IsEmpty()) return;
  const TColor a = ColorToRGB(color1), b = ColorToRGB(color2);
  const int32_t n = vertical ? r.Height() : r.Width();
  const TColor savedColor = canvas->Brush()->Color();
  const TBrushStyle savedStyle = canvas->Brush()->Style();
  for (int32_t i = 0; i < n; ++i) {
    const auto mix = [&](int shift) {
      const int x = (a >> shift) & 0xFF, y = (b >> shift) & 0xFF;
      return n > 1 ? x + (y - x) * i / (n - 1) : x;
    };
    canvas->Brush()->SetColor(RGB(static_cast<uint8_t>(mix(0)), static_cast<uint8_t>(mix(8)), static_cast<uint8_t>(mix(16))));
    canvas->FillRect(vertical ? TRect{r.Left, r.Top + i, r.Right, r.Top + i + 1} : TRect{r.Left + i, r.Top, r.Left + i + 1, r.Bottom});
  }
  canvas->Brush()->SetColor(savedColor);
  canvas->Brush()->SetStyle(savedStyle);
}

// ---- graphics

VT_IMPLEMENT_CLASS(TGraphic, TPersistent)
VT_IMPLEMENT_CLASS_CREATE(TBitmap, TGraphic)

void TGraphic::LoadFromFile(const String& fileName) {
  TFileStream s(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&s);
}

void TGraphic::SaveToFile(const String& fileName) {
  SaveFileThroughStream(fileName, [this](TStream* file) { SaveToStream(file); });
}

QImage::Format QtFormatOf(TPixelFormat pf) {
  switch (pf) {
    case pf1bit: return QImage::Format_Mono;
    case pf4bit: case pf8bit: return QImage::Format_Indexed8;
    case pf15bit: return QImage::Format_RGB555;
    case pf16bit: return QImage::Format_RGB16;
    case pf24bit: return QImage::Format_BGR888;
    default: return QImage::Format_ARGB32;
  }
}

namespace {

TPixelFormat PixelFormatOf(QImage::Format f) {
  switch (f) {
    case QImage::Format_Mono: case QImage::Format_MonoLSB: return pf1bit;
    case QImage::Format_Indexed8: return pf8bit;
    case QImage::Format_RGB555: return pf15bit;
    case QImage::Format_RGB16: return pf16bit;
    case QImage::Format_BGR888: case QImage::Format_RGB888: return pf24bit;
    default: return pf32bit;
  }
}

// A 256-entry grey-scale-free default palette: the 16 classic colours then black.
QList<QRgb> DefaultPalette(int count) {
  static const QRgb k16[16] = {0xFF000000, 0xFF800000, 0xFF008000, 0xFF808000, 0xFF000080, 0xFF800080,
                               0xFF008080, 0xFFC0C0C0, 0xFF808080, 0xFFFF0000, 0xFF00FF00, 0xFFFFFF00,
                               0xFF0000FF, 0xFFFF00FF, 0xFF00FFFF, 0xFFFFFFFF};
  QList<QRgb> t;
  if (count == 2) return {0xFF000000, 0xFFFFFFFF};
  for (int i = 0; i < count; ++i) t << (i < 16 ? k16[i] : 0xFF000000);
  return t;
}

QImage ConvertImage(const QImage& src, TPixelFormat pf) {
  const QImage::Format f = QtFormatOf(pf);
  if (src.isNull()) return src;
  if (src.format() == f) return src.copy();
  if (f == QImage::Format_Indexed8 || f == QImage::Format_Mono) {
    QImage out = src.convertToFormat(f, Qt::ThresholdDither | Qt::AvoidDither);
    return out;
  }
  return src.convertToFormat(f);
}

}  // namespace

TBitmap::TBitmap() = default;

TBitmap::TBitmap(int32_t w, int32_t h, TPixelFormat pf) {
  FPixelFormat = pf;
  SetSize(w, h);
}

TBitmap::~TBitmap() = default;

void TBitmap::EndCanvas() {
  if (FCanvas) FCanvas->EndPainting();
}

TCanvas* TBitmap::Canvas() {
  if (!FCanvas) {
    FCanvas = std::make_unique<TCanvas>();
    FCanvas->BindImage(&FImage);
  }
  // Qt cannot paint on indexed images: drawing on such a bitmap gives it the device format first.
  // Not pf32bit: a palette bitmap has no alpha, and it must keep the rules of one (drawn opaque,
  // or through its transparent colour), not become one that callers alpha-blend.
  if (FImage.format() == QImage::Format_Indexed8 || FImage.format() == QImage::Format_Mono) SetPixelFormat(pfDevice);
  return FCanvas.get();
}

void TBitmap::Reformat(QImage::Format f) {
  EndCanvas();
  FImage = FImage.convertToFormat(f);
}

void TBitmap::SetSize(int32_t w, int32_t h) {
  if (w < 0) w = 0;
  if (h < 0) h = 0;
  if (w == Width() && h == Height() && !FImage.isNull()) return;
  EndCanvas();
  if (w == 0 || h == 0) {
    FImage = QImage();
    return;
  }
  QImage img(w, h, QtFormatOf(FPixelFormat));
  if (img.isNull()) throw EOutOfMemory(u"Out of memory");
  img.fill(0);
  if (img.format() == QImage::Format_Indexed8 || img.format() == QImage::Format_Mono)
    img.setColorTable(FImage.colorCount() > 0 ? FImage.colorTable() : DefaultPalette(img.format() == QImage::Format_Mono ? 2 : 256));
  if (!FImage.isNull()) {
    const int cw = std::min(w, FImage.width()), ch = std::min(h, FImage.height());
    const QImage old = FImage.format() == img.format() ? FImage : FImage.convertToFormat(img.format());
    const int bytes = img.format() == QImage::Format_Mono ? (cw + 7) / 8 : cw * img.depth() / 8;
    for (int y = 0; y < ch; ++y) std::memcpy(img.scanLine(y), old.constScanLine(y), static_cast<size_t>(bytes));
  }
  FImage = img;
}

void TBitmap::SetPixelFormat(TPixelFormat pf) {
  if (pf == FPixelFormat) return;
  EndCanvas();
  const TPixelFormat old = FPixelFormat;
  FPixelFormat = pf;
  if (FImage.isNull()) return;
  if (QtFormatOf(pf) == FImage.format() && !(old == pfDevice || pf == pfDevice)) return;
  FImage = ConvertImage(FImage, pf);
}

TColor TBitmap::TransparentColor() const {
  if (FTransparentColor == clDefault || FTransparentMode == tmAuto) {
    if (FImage.isNull()) return clDefault;
    const QRgb v = FImage.pixel(0, FImage.height() - 1);
    return RGB(qRed(v), qGreen(v), qBlue(v));
  }
  return FTransparentColor;
}

void TBitmap::SetTransparentColor(TColor c) {
  FTransparentColor = c;
  FTransparentMode = c == clDefault ? tmAuto : tmFixed;
}

void* TBitmap::ScanLine(int32_t y) {
  EndCanvas();
  if (y < 0 || y >= Height()) throw EInvalidGraphicOperation(u"Scan line index out of range");
  return FImage.scanLine(y);  // detaches: the image stays this bitmap's alone
}

const QImage& TBitmap::Image() {
  EndCanvas();
  return FImage;
}

void TBitmap::SetImage(const QImage& image) {
  EndCanvas();
  FPixelFormat = PixelFormatOf(image.format());
  FImage = image.convertToFormat(QtFormatOf(FPixelFormat));
  FImage.detach();
  if (FImage.constBits() == image.constBits()) FImage = FImage.copy();
}

void TBitmap::Assign(TPersistent* source) {
  if (source == this) return;
  if (auto* b = dynamic_cast<TBitmap*>(source)) {
    EndCanvas();
    b->EndCanvas();
    FImage = b->FImage.copy();
    FPixelFormat = b->FPixelFormat;
    FAlphaFormat = b->FAlphaFormat;
    FTransparentColor = b->FTransparentColor;
    FTransparentMode = b->FTransparentMode;
    SetTransparent(b->Transparent());
    return;
  }
  if (auto* g = dynamic_cast<TGraphic*>(source)) {
    EndCanvas();
    FImage = g->ToImage().convertToFormat(QImage::Format_ARGB32);
    FPixelFormat = pf32bit;
    SetTransparent(g->Transparent());
    return;
  }
  TGraphic::Assign(source);
}

QImage TBitmap::ToImage() const {
  if (FImage.isNull()) return QImage();
  return FImage.convertToFormat(QImage::Format_ARGB32);
}

void TBitmap::Draw(TCanvas* canvas, const TRect& r) {
  if (FImage.isNull() || r.IsEmpty()) return;
  EndCanvas();
  QPainter* p = canvas->Painter();
  if (!p) return;
  QImage src = FImage.convertToFormat(QImage::Format_ARGB32);
  QPainter::CompositionMode mode = QPainter::CompositionMode_Source;
  if (Transparent()) {
    // Masked drawing: pixels of the transparent colour are left out.
    const QRgb key = ToQColor(TransparentColor()).rgb() & 0xFFFFFF;
    for (int y = 0; y < src.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(src.scanLine(y));
      for (int x = 0; x < src.width(); ++x) row[x] = (row[x] & 0xFFFFFF) == key ? 0 : (row[x] | 0xFF000000u);
    }
    mode = QPainter::CompositionMode_SourceOver;
  } else if (FPixelFormat == pf32bit && FAlphaFormat != afIgnored) {
    if (FAlphaFormat == afPremultiplied) src.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
    mode = QPainter::CompositionMode_SourceOver;
  } else {
    // Opaque: the alpha bytes of a 32-bit bitmap whose alpha is ignored may hold anything
    // (blending leaves 0 in the pixels it mixes), and are not copied as transparency.
    src = FImage.convertToFormat(QImage::Format_RGB32);
  }
  p->save();
  p->setCompositionMode(mode);
  p->drawImage(ToQRect(r), src);
  p->restore();
}

// ---- BMP codec

namespace {

[[noreturn]] void InvalidBitmap() { throw EInvalidGraphic(u"Bitmap image is not valid"); }

uint32_t Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Extracts a bit-field channel scaled to 8 bits; a zero mask gives `absent`. Any mask shape gives
// a value in bounded time: a contiguous run of bits is read as it stands, a mask with gaps reads its
// bits packed together from low to high, and a run of 8 bits or more keeps its top 8.
uint8_t Channel(uint32_t v, uint32_t mask, uint8_t absent) {
  if (mask == 0) return absent;
  const int shift = std::countr_zero(mask);
  const uint32_t m = mask >> shift;
  uint32_t x = 0;
  int bits = 0;
  if ((m & (m + 1)) == 0) {  // contiguous (m + 1 wraps to 0 for the all-ones mask)
    bits = std::popcount(m);
    x = (v & mask) >> shift;
  } else {
    for (uint32_t rest = mask; rest != 0; rest &= rest - 1, ++bits) x |= ((v >> std::countr_zero(rest)) & 1u) << bits;
  }
  if (bits >= 8) return static_cast<uint8_t>(x >> (bits - 8));
  const uint32_t top = (1u << bits) - 1;
  return static_cast<uint8_t>((x * 255 + top / 2) / top);
}

void Put16(RawByteString& s, uint16_t v) { s += static_cast<char>(v & 0xFF); s += static_cast<char>(v >> 8); }
void Put32(RawByteString& s, uint32_t v) { for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF); }

}  // namespace

void TBitmap::LoadFromStream(TStream* stream) {
  const RawByteString data = stream->ReadRaw(-1);
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  if (n == 0) {
    EndCanvas();
    FImage = QImage();
    return;
  }
  if (n < 14 + 12 || d[0] != 'B' || d[1] != 'M') InvalidBitmap();
  const uint32_t offBits = Get32(d + 10);
  const uint32_t hdrSize = Get32(d + 14);
  if (hdrSize != 12 && hdrSize < 40) InvalidBitmap();
  if (hdrSize > n - 14) InvalidBitmap();
  int64_t width, height;
  uint32_t bpp, compression = 0, clrUsed = 0;
  const uint8_t* h = d + 14;
  if (hdrSize == 12) {
    width = Get16(h + 4);
    height = static_cast<int16_t>(Get16(h + 6));
    if (Get16(h + 8) != 1) InvalidBitmap();
    bpp = Get16(h + 10);
  } else {
    width = static_cast<int32_t>(Get32(h + 4));
    height = static_cast<int32_t>(Get32(h + 8));
    if (Get16(h + 12) != 1) InvalidBitmap();
    bpp = Get16(h + 14);
    compression = Get32(h + 16);
    clrUsed = Get32(h + 32);
  }
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (width < 0 || width > 65535 || height > 65535) InvalidBitmap();
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) InvalidBitmap();
  // Bit masks: inside V2+ headers, or after an info header for BI_BITFIELDS / BI_ALPHABITFIELDS.
  uint32_t rMask = 0, gMask = 0, bMask = 0, aMask = 0;
  size_t tableAt = 14 + hdrSize;
  if (compression == 3 || compression == 6) {
    if (bpp != 16 && bpp != 32) InvalidBitmap();
    const size_t maskCount = compression == 6 ? 4 : 3;
    const uint8_t* m;
    if (hdrSize >= 52) {
      m = h + 40;
    } else {
      if (tableAt + 4 * maskCount > n) InvalidBitmap();
      m = d + tableAt;
      tableAt += 4 * maskCount;
    }
    rMask = Get32(m);
    gMask = Get32(m + 4);
    bMask = Get32(m + 8);
    if (hdrSize >= 56 || (maskCount == 4 && hdrSize < 52)) {
      aMask = Get32(m + 12);
    } else if (maskCount == 4) {
      // A 52-byte header holds the colour masks only: the alpha mask follows it.
      if (tableAt + 4 > n) InvalidBitmap();
      aMask = Get32(d + tableAt);
      tableAt += 4;
    }
  } else if (compression != 0) {
    InvalidBitmap();  // run-length and embedded JPEG/PNG bitmaps are not read here
  } else if (bpp == 16) {
    rMask = 0x7C00; gMask = 0x03E0; bMask = 0x001F;
  }
  QList<QRgb> palette;
  if (bpp <= 8) {
    const uint32_t maxColors = 1u << bpp;
    const size_t entry = hdrSize == 12 ? 3 : 4;
    uint32_t count = clrUsed == 0 ? maxColors : clrUsed;
    if (count > maxColors) InvalidBitmap();
    // A palette may end early where the pixels begin (writers often leave unused entries out).
    if (clrUsed == 0 && offBits > tableAt && offBits <= n)
      count = std::min<uint32_t>(count, static_cast<uint32_t>((offBits - tableAt) / entry));
    if (tableAt + count * entry > n) InvalidBitmap();
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = d + tableAt + i * entry;
      palette << qRgb(e[2], e[1], e[0]);
    }
    while (palette.size() < static_cast<qsizetype>(bpp == 1 ? 2 : 256)) palette << qRgb(0, 0, 0);
  }
  const uint64_t stride = ((static_cast<uint64_t>(width) * bpp + 31) / 32) * 4;
  const uint64_t need = stride * static_cast<uint64_t>(height);
  if (offBits < tableAt || offBits > n || need > n - offBits) InvalidBitmap();
  TPixelFormat pf;
  switch (bpp) {
    case 1: pf = pf1bit; break;
    case 4: pf = pf4bit; break;
    case 8: pf = pf8bit; break;
    case 16: pf = (gMask == 0x07E0) ? pf16bit : pf15bit; break;
    case 24: pf = pf24bit; break;
    default: pf = pf32bit; break;
  }
  QImage img;
  if (width > 0 && height > 0) {
    img = QImage(static_cast<int>(width), static_cast<int>(height), QtFormatOf(pf));
    if (img.isNull()) throw EOutOfMemory(u"Out of memory");
    if (bpp <= 8) img.setColorTable(palette);
    for (int64_t y = 0; y < height; ++y) {
      const uint8_t* src = d + offBits + stride * static_cast<uint64_t>(topDown ? y : height - 1 - y);
      uchar* dst = img.scanLine(static_cast<int>(y));
      switch (bpp) {
        case 1: std::memcpy(dst, src, static_cast<size_t>((width + 7) / 8)); break;
        case 4:
          for (int64_t x = 0; x < width; ++x) dst[x] = (x & 1) ? (src[x / 2] & 0x0F) : (src[x / 2] >> 4);
          break;
        case 8: std::memcpy(dst, src, static_cast<size_t>(width)); break;
        case 24: std::memcpy(dst, src, static_cast<size_t>(width * 3)); break;
        case 16:
        case 32:
          for (int64_t x = 0; x < width; ++x) {
            const uint32_t v = bpp == 16 ? Get16(src + 2 * x) : Get32(src + 4 * x);
            if (bpp == 32 && compression == 0) {
              std::memcpy(dst + 4 * x, src + 4 * x, 4);  // b, g, r and the 4th byte kept as alpha
              continue;
            }
            const QRgb c = qRgba(Channel(v, rMask, 0), Channel(v, gMask, 0), Channel(v, bMask, 0), Channel(v, aMask, 255));
            img.setPixel(static_cast<int>(x), static_cast<int>(y), c);
          }
          break;
      }
    }
  }
  EndCanvas();
  FImage = img;
  FPixelFormat = pf;
}

void TBitmap::SaveToStream(TStream* stream) {
  EndCanvas();
  const bool indexed = FImage.format() == QImage::Format_Indexed8;
  const uint32_t bpp = indexed ? 8 : (FPixelFormat == pf24bit || FPixelFormat == pf15bit || FPixelFormat == pf16bit) ? 24 : 32;
  const QImage img = indexed ? FImage : FImage.convertToFormat(bpp == 24 ? QImage::Format_BGR888 : QImage::Format_ARGB32);
  const uint32_t w = static_cast<uint32_t>(img.width()), h = static_cast<uint32_t>(img.height());
  const uint32_t stride = ((w * bpp + 31) / 32) * 4;
  const uint32_t colors = indexed ? 256 : 0;
  const uint32_t off = 14 + 40 + colors * 4;
  RawByteString s;
  s.reserve(off + stride * h);
  s += "BM";
  Put32(s, off + stride * h);
  Put32(s, 0);
  Put32(s, off);
  Put32(s, 40);
  Put32(s, w);
  Put32(s, h);
  Put16(s, 1);
  Put16(s, static_cast<uint16_t>(bpp));
  Put32(s, 0);
  Put32(s, stride * h);
  Put32(s, 3780);
  Put32(s, 3780);
  Put32(s, colors);
  Put32(s, 0);
  for (uint32_t i = 0; i < colors; ++i) {
    const QRgb c = i < static_cast<uint32_t>(img.colorCount()) ? img.color(static_cast<int>(i)) : 0;
    s += static_cast<char>(qBlue(c));
    s += static_cast<char>(qGreen(c));
    s += static_cast<char>(qRed(c));
    s += '\0';
  }
  const uint32_t rowBytes = w * bpp / 8;
  for (uint32_t y = h; y-- > 0;) {
    s.append(reinterpret_cast<const char*>(img.constScanLine(static_cast<int>(y))), rowBytes);
    s.append(stride - rowBytes, '\0');
  }
  stream->WriteRaw(s);
}

// ---- class registry

namespace {

struct TGraphicRegistry {
  std::mutex Lock;
  std::vector<TGraphicClass> Classes;
};

TGraphicRegistry& Registry() {
  static TGraphicRegistry r;
  return r;
}

}  // namespace

void RegisterGraphicClass(TGraphicClass c) {
  auto& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  if (std::find(r.Classes.begin(), r.Classes.end(), c) == r.Classes.end()) r.Classes.push_back(c);
}

TGraphicClass FindGraphicClass(const String& name) {
  auto& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  for (TGraphicClass c : r.Classes)
    if (UpperCase(c->ClassName()) == UpperCase(name)) return c;
  return nullptr;
}

TGraphic* CreateGraphic(TGraphicClass c) {
  if (!c || !c->Create || !c->InheritsFrom(TGraphic::StaticClass())) return nullptr;
  TObject* o = c->Create();
  auto* g = dynamic_cast<TGraphic*>(o);
  if (!g) delete o;
  return g;
}

// ---- picture

VT_IMPLEMENT_CLASS(TPicture, TGraphicsObject)

TPicture::TPicture() = default;
TPicture::~TPicture() = default;

void TPicture::SetGraphic(TGraphic* graphic) {
  if (!graphic) {
    FGraphic.reset();
  } else {
    std::unique_ptr<TGraphic> copy(CreateGraphic(graphic->ClassType()));
    if (!copy) throw EInvalidGraphic(u"Unknown picture format");
    copy->Assign(graphic);
    FGraphic = std::move(copy);
  }
  Changed();
}

TBitmap* TPicture::Bitmap() {
  auto* b = dynamic_cast<TBitmap*>(FGraphic.get());
  if (!b) {
    FGraphic = std::make_unique<TBitmap>();
    b = static_cast<TBitmap*>(FGraphic.get());
    Changed();
  }
  return b;
}

void TPicture::Assign(TPersistent* source) {
  if (!source) {
    SetGraphic(nullptr);
  } else if (auto* p = dynamic_cast<TPicture*>(source)) {
    SetGraphic(p->Graphic());
  } else if (auto* g = dynamic_cast<TGraphic*>(source)) {
    SetGraphic(g);
  } else {
    TGraphicsObject::Assign(source);
  }
}

}  // namespace vt
