// The player keeps one device context (DC) state: the mapping, the selected pen, brush and font,
// the text settings, the current position and the clip region, with a stack for SaveDC. Logical
// coordinates go through the mapping to the picture's device space and from there to the
// destination rectangle; everything is drawn in destination pixels with an identity transform, so
// that one-pixel pens stay one pixel wide whatever the scale.
#include "platform/gui/Metafile.h"

#include <uemf.h>
#include <uemf_safe.h>
#include <uwmf.h>

#include <QPainterPath>
#include <QPolygonF>
#include <QRegion>
#include <QTransform>
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "platform/gui/Graphics.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

[[noreturn]] void Invalid() { throw EInvalidGraphic(u"Metafile is not valid"); }

constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
// Bounds of what a picture may ask for: object slots and saved states.
constexpr size_t kMaxObjects = 65535;
constexpr size_t kMaxSavedStates = 1024;
// Rectangles a clip region may consist of.
constexpr size_t kMaxClipRects = 1024;
// What one play may spend on strokes, in destination pixels of stroke area plus kSegmentCost per
// segment (see TPlayer::Prepare), and the characters it may place one by one at their own
// advances (see TPlayer::Text).
constexpr double kStrokeBudget = 1 << 20;
constexpr double kSegmentCost = 16;
// What one play may spend on fills, in destination pixels that a fill covers (within the
// destination): 64 fills of the largest picture's whole area, a full fill of which takes about
// 12 ms. A bitmap stretched over an area costs kImageWeight times its pixels, a hatched or pattern
// brush kPatternWeight times (the platform draws those per pixel, solid fills in blocks). Each
// filled shape costs kShapeCost at least.
constexpr double kFillBudget = double(uint64_t{1} << 29);
constexpr double kImageWeight = 16;
constexpr double kPatternWeight = 4;
constexpr double kShapeCost = 64;
// Under a clip region of more than one rectangle the platform cuts every row of a fill by each of
// the region's rectangles on that row (0.3 to 1 us each, the time of a few thousand pixels of a
// solid fill): a fill also pays kClipSpanCost for every row of it that each rectangle crosses.
// And the first drawing after the region changed lays it out as rows of spans, each row of each
// rectangle (a region of 500 columns at the largest size took 0.2 s): that drawing also pays
// kClipSetupCost for each.
constexpr double kClipSpanCost = 2048;
constexpr double kClipSetupCost = 256;
// Glyphs are fills too: each character also pays kGlyphCost (the platform places and draws a
// glyph of its cache in one to two microseconds, the time of some thousands of pixels of a solid
// fill), and a glyph taller than the platform caches (kCachedGlyphPixels) is filled as a shape, 30
// to 200 ns a pixel: its cell pays kShapeGlyphWeight a pixel.
constexpr double kGlyphCost = 4096;
constexpr double kShapeGlyphWeight = 256;
constexpr double kCachedGlyphPixels = 64;
constexpr size_t kPlacedCharsBudget = 16384;
// Points of one piece of a long stroked line.
constexpr qsizetype kStrokePiece = 1024;
// Pixels of a bitmap drawn (2^24: a 4096 x 4096 picture), and of a brush pattern, which is kept
// for as long as its object lives.
constexpr uint64_t kMaxDibPixels = uint64_t{1} << 24;
constexpr uint64_t kMaxPatternPixels = uint64_t{1} << 16;
// Decoding a bitmap costs kDecodeWeight a pixel out of the play's fill budget (whatever area it is
// drawn over: a one-bit bitmap is read through images 32 times its size), and the patterns of
// brushes a play reads come to kPatternPixelsBudget pixels at most (each is kept while its object
// lives, and a picture may hold 65,535 objects); a bitmap past those is not read.
constexpr double kDecodeWeight = 8;
constexpr uint64_t kPatternPixelsBudget = uint64_t{1} << 22;
// libUEMF's record checks and field readers take a record without its length and read its type's
// fixed part: each record is handed to them as a copy with this many zero bytes after it (more
// than the largest fixed part), aligned, so that no read of theirs leaves memory of ours.
constexpr size_t kRecordPad = 512;

// A record's copy with the padding above.
class TPaddedRecord {
 public:
  TPaddedRecord(const char* p, size_t n) : FBuffer((n + kRecordPad + 7) / 8, 0) { std::memcpy(FBuffer.data(), p, n); }
  const char* Data() const { return reinterpret_cast<const char*>(FBuffer.data()); }

 private:
  std::vector<uint64_t> FBuffer;
};

// A record's bytes; every read is checked against its end, and a read past it marks the view bad
// and gives zero.
class TRecordView {
 public:
  TRecordView(const uint8_t* p, size_t n) : FP(p), FN(n) {}
  size_t Size() const { return FN; }
  const uint8_t* Data() const { return FP; }
  bool Bad() const { return FBad; }
  bool Has(size_t off, size_t len) const { return off <= FN && len <= FN - off; }
  template <class T>
  T Get(size_t off) {
    T v{};
    if (!Has(off, sizeof(T))) {
      FBad = true;
      return v;
    }
    std::memcpy(&v, FP + off, sizeof(T));
    return v;
  }
  int32_t I32(size_t off) { return Get<int32_t>(off); }
  uint32_t U32(size_t off) { return Get<uint32_t>(off); }
  int16_t I16(size_t off) { return Get<int16_t>(off); }
  uint16_t U16(size_t off) { return Get<uint16_t>(off); }
  uint8_t U8(size_t off) { return Get<uint8_t>(off); }
  // An array of count items of itemSize bytes at off, or false (and bad) when it does not fit.
  bool Array(size_t off, uint64_t count, size_t itemSize) {
    if (count > FN || !Has(off, static_cast<size_t>(count) * itemSize)) {
      FBad = true;
      return false;
    }
    return true;
  }

 private:
  const uint8_t* FP;
  size_t FN;
  bool FBad = false;
};

// The placeable and standard headers of a WMF and their size, or 0. libUEMF's reader wants 62
// bytes of memory from the file's start (another placeable header's worth beyond both), which a
// small file lacks: it reads a padded copy of the headers, and the size is checked against the
// data here.
int ReadWmfHeader(const RawByteString& data, U_WMRPLACEABLE& placeable, U_WMRHEADER& header) {
  const size_t n = std::min<size_t>(data.size(), 64);
  const TPaddedRecord copy(data.data(), n);
  const int size = wmfheader_get(copy.Data(), copy.Data() + n + 64, &placeable, &header);
  return size > 0 && static_cast<size_t>(size) <= data.size() ? size : 0;
}

// ---- objects

QColor ColorRef(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

struct TPenObj {
  uint32_t Style = U_PS_SOLID;  // U_PS_* (style bits only)
  double Width = 0;             // logical units; 0: one device pixel
  QColor Color = Qt::black;
};

struct TBrushObj {
  uint32_t Style = U_BS_SOLID;  // U_BS_SOLID, U_BS_NULL, U_BS_HATCHED, or a pattern (Pattern set)
  QColor Color = Qt::white;
  uint32_t Hatch = 0;
  QImage Pattern;
};

struct TFontObj {
  int32_t Height = 0;  // logical units; negative: character height, positive: cell height
  int32_t Weight = 400;
  bool Italic = false, Underline = false, StrikeOut = false;
  int32_t Escapement = 0;  // tenths of a degree
  QString Face;
};

using TObject_ = std::variant<std::monostate, TPenObj, TBrushObj, TFontObj>;

// A set of slot numbers below kMaxObjects with its lowest member found in a bounded number of
// steps (a bit per slot and a bit per word of them), so that a file of many object records costs
// no search over every slot per record.
class TFreeSlots {
 public:
  void Free(uint32_t i) {
    FWords[i >> 6] |= uint64_t{1} << (i & 63);
    FSummary[i >> 12] |= uint64_t{1} << ((i >> 6) & 63);
  }
  void Take(uint32_t i) {
    FWords[i >> 6] &= ~(uint64_t{1} << (i & 63));
    if (FWords[i >> 6] == 0) FSummary[i >> 12] &= ~(uint64_t{1} << ((i >> 6) & 63));
  }
  std::optional<uint32_t> Lowest() const {
    for (size_t s = 0; s < FSummary.size(); ++s)
      if (FSummary[s] != 0) {
        const size_t w = s * 64 + static_cast<size_t>(std::countr_zero(FSummary[s]));
        return static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(FWords[w])));
      }
    return std::nullopt;
  }

 private:
  std::array<uint64_t, (kMaxObjects + 64) / 64> FWords{};
  std::array<uint64_t, ((kMaxObjects + 64) / 64 + 63) / 64> FSummary{};
};

// ---- device independent bitmaps

// A DIB (BITMAPINFO and bits) decoded by the bitmap class's reader behind a file header made for
// it; a null image when it is not one the reader takes.
QImage DecodeDIB(const uint8_t* bmi, size_t bmiSize, const uint8_t* bits, size_t bitsSize, uint64_t maxPixels) {
  if (bmiSize < 12 || bmiSize > (64u << 20) || bitsSize > (256u << 20)) return QImage();
  // A bitmap of more pixels than maxPixels is not read: a one-bit bitmap is 32 times larger as
  // the image drawn, and is decoded through two such images.
  uint32_t headerSize = 0;
  std::memcpy(&headerSize, bmi, 4);
  int64_t w = 0, h = 0;
  if (headerSize == 12) {
    uint16_t w16 = 0;
    int16_t h16 = 0;
    std::memcpy(&w16, bmi + 4, 2);
    std::memcpy(&h16, bmi + 6, 2);
    w = w16, h = h16;
  } else if (bmiSize >= 12) {
    int32_t w32 = 0, h32 = 0;
    std::memcpy(&w32, bmi + 4, 4);
    std::memcpy(&h32, bmi + 8, 4);
    w = w32, h = h32;
  }
  if (static_cast<uint64_t>(std::abs(w)) * static_cast<uint64_t>(std::abs(h)) > maxPixels) return QImage();
  RawByteString file;
  const uint32_t total = static_cast<uint32_t>(14 + bmiSize + bitsSize);
  const uint32_t offBits = static_cast<uint32_t>(14 + bmiSize);
  file.append("BM", 2);
  file.append(reinterpret_cast<const char*>(&total), 4);
  file.append(4, '\0');
  file.append(reinterpret_cast<const char*>(&offBits), 4);
  file.append(reinterpret_cast<const char*>(bmi), bmiSize);
  if (bits) file.append(reinterpret_cast<const char*>(bits), bitsSize);
  try {
    TStringStream stream(file);
    TBitmap bmp;
    bmp.LoadFromStream(&stream);
    return bmp.ToImage().convertToFormat(QImage::Format_RGB32);
  } catch (const Exception&) {
    return QImage();
  }
}

// ---- the device context

struct TDCState {
  uint32_t MapMode = U_MM_TEXT;
  QPointF WinOrg{0, 0}, WinExt{1, 1}, ViewOrg{0, 0}, ViewExt{1, 1};
  TPenObj Pen;
  TBrushObj Brush;
  TFontObj Font;
  QColor TextColor = Qt::black;
  QColor BkColor = Qt::white;
  uint32_t BkMode = U_OPAQUE;
  uint32_t TextAlign = 0;
  uint32_t PolyFill = U_ALTERNATE;
  bool Clockwise = false;
  QPointF Pos{0, 0};  // logical
  std::optional<QRegion> Clip;  // destination pixels; none: the painter's own clip only
};

class TPlayer {
 public:
  TPlayer(QPainter& p, const QRect& dest) : P(p), FDest(dest) {
    FBaseClip = p.hasClipping() ? std::optional<QRegion>(p.clipRegion()) : std::nullopt;
  }

  void PlayWMF(const RawByteString& data);
  void PlayEMF(const RawByteString& data);

 private:
  // ---- mapping

  // Logical units per device unit of the fixed mapping modes, in the picture's device space.
  QPointF ModeScale() const {
    const double mmX = FDeviceMM.x() > 0 && FDevicePx.x() > 0 ? FDevicePx.x() / FDeviceMM.x() : 96 / 25.4;
    const double mmY = FDeviceMM.y() > 0 && FDevicePx.y() > 0 ? FDevicePx.y() / FDeviceMM.y() : 96 / 25.4;
    double unitMM = 0;
    switch (D.MapMode) {
      case U_MM_LOMETRIC: unitMM = 0.1; break;
      case U_MM_HIMETRIC: unitMM = 0.01; break;
      case U_MM_LOENGLISH: unitMM = 0.254; break;
      case U_MM_HIENGLISH: unitMM = 0.0254; break;
      case U_MM_TWIPS: unitMM = 25.4 / 1440; break;
      default: return {1, 1};
    }
    return {unitMM * mmX, -unitMM * mmY};  // y grows upwards in the metric and English modes
  }

  // The logical-to-destination transform of the current state.
  void UpdateMapping() {
    double sx = 1, sy = 1;
    QPointF winOrg = D.WinOrg, viewOrg = D.ViewOrg;
    if (FWMF || D.MapMode == U_MM_ANISOTROPIC || D.MapMode == U_MM_ISOTROPIC) {
      // A placeable metafile maps its window onto the destination whatever its mode says.
      const QPointF view = FWMF ? QPointF(FDest.width(), FDest.height()) : D.ViewExt;
      if (FWMF) viewOrg = QPointF(0, 0);
      sx = D.WinExt.x() != 0 ? view.x() / D.WinExt.x() : 1;
      sy = D.WinExt.y() != 0 ? view.y() / D.WinExt.y() : 1;
      if (D.MapMode == U_MM_ISOTROPIC && !FWMF) {
        const double s = std::min(std::abs(sx), std::abs(sy));
        sx = std::copysign(s, sx);
        sy = std::copysign(s, sy);
      }
    } else {
      const QPointF s = ModeScale();
      sx = s.x();
      sy = s.y();
    }
    // logical -> picture device -> destination
    QTransform toDevice(sx, 0, 0, sy, viewOrg.x() - winOrg.x() * sx, viewOrg.y() - winOrg.y() * sy);
    FMap = toDevice * FDeviceToDest;
    FScaleX = std::abs(FMap.m11());
    FScaleY = std::abs(FMap.m22());
  }

  QPointF Map(QPointF p) const { return FMap.map(p); }
  // Points in whole destination pixels, as the platform draws them (no subpixel placement).
  QPolygon MapPoly(const QPolygonF& pts) const {
    QPolygon out;
    out.reserve(pts.size());
    for (const QPointF& p : pts) out << MapI(p);
    return out;
  }
  QPoint MapI(QPointF p) const {
    const QPointF q = Map(p);
    return {static_cast<int>(std::lround(q.x())), static_cast<int>(std::lround(q.y()))};
  }
  // A logical box as destination pixels, normalised, its right and bottom edges excluded.
  QRect MapBox(double l, double t, double r, double b) const {
    const QPoint a = MapI({l, t}), c = MapI({r, b});
    const int x = std::min(a.x(), c.x()), y = std::min(a.y(), c.y());
    return QRect(x, y, std::max(a.x(), c.x()) - x, std::max(a.y(), c.y()) - y);
  }

  // ---- drawing state

  void ApplyClip() {
    std::optional<QRegion> clip = D.Clip;
    if (clip && FBaseClip) clip = *clip & *FBaseClip;
    if (!clip) clip = FBaseClip;
    FClipRects.clear();
    FClipSetup = 0;
    if (clip && clip->rectCount() > 1) {
      FClipRects.assign(clip->begin(), clip->end());
      for (const QRect& r : FClipRects) FClipSetup += r.height() * kClipSetupCost;
    }
    if (clip)
      P.setClipRegion(*clip);
    else
      P.setClipping(false);
  }

  QPen MakePen() const {
    const TPenObj& o = D.Pen;
    const uint32_t style = o.Style & U_PS_STYLE_MASK;
    if (style == U_PS_NULL) return Qt::NoPen;
    QPen pen(o.Color);
    const double w = o.Width * (FScaleX + FScaleY) / 2;
    pen.setWidthF(w < 1.5 ? 0 : w);  // 0: Qt's cosmetic one-pixel pen
    switch (style) {
      case U_PS_DASH: pen.setStyle(Qt::DashLine); break;
      case U_PS_DOT: pen.setStyle(Qt::DotLine); break;
      case U_PS_DASHDOT: pen.setStyle(Qt::DashDotLine); break;
      case U_PS_DASHDOTDOT: pen.setStyle(Qt::DashDotDotLine); break;
      default: break;
    }
    const uint32_t endCap = o.Style & U_PS_ENDCAP_MASK;
    pen.setCapStyle(endCap == U_PS_ENDCAP_SQUARE ? Qt::SquareCap : endCap == U_PS_ENDCAP_FLAT ? Qt::FlatCap : Qt::RoundCap);
    const uint32_t join = o.Style & U_PS_JOIN_MASK;
    pen.setJoinStyle(join == U_PS_JOIN_BEVEL ? Qt::BevelJoin : join == U_PS_JOIN_MITER ? Qt::MiterJoin : Qt::RoundJoin);
    return pen;
  }

  QBrush MakeBrush() const {
    const TBrushObj& o = D.Brush;
    if (!o.Pattern.isNull()) return QBrush(o.Pattern);
    switch (o.Style) {
      case U_BS_NULL: return Qt::NoBrush;
      case U_BS_HATCHED: {
        static constexpr Qt::BrushStyle kHatch[] = {Qt::HorPattern, Qt::VerPattern, Qt::FDiagPattern,
                                                    Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
        return QBrush(o.Color, o.Hatch < 6 ? kHatch[o.Hatch] : Qt::SolidPattern);
      }
      default: return QBrush(o.Color);
    }
  }

  // The pen and brush of a shape. A path of `segments` segments and `length` destination pixels
  // is stroked while the play's stroke budget lasts: it costs its area (its length in a one-pixel
  // pen) plus kSegmentCost a segment. A wide stroke that the budget cannot pay is drawn one pixel
  // wide when that fits, and a stroke that does not fit at all is left out (the shape is still
  // filled): the platform's stroke costs in proportion to the pixels it touches, so that a long
  // polyline, or many, would otherwise cost without bound.
  void Prepare(bool fill, size_t segments = 0, double length = 0, const QRectF& area = QRectF()) {
    // A fill the play's fill budget can no longer pay is left out (its outline is still drawn).
    if (fill && !PayFill(area, FillWeight())) fill = false;
    QPen pen = MakePen();
    if (segments > 0 && pen.style() != Qt::NoPen) {
      const double w = std::max(1.0, pen.widthF());
      const double steps = static_cast<double>(segments) * kSegmentCost;
      const double wide = steps + (length + static_cast<double>(segments) * w) * w, thin = steps + length;
      if (wide <= FStrokeBudget) {
        FStrokeBudget -= wide;
      } else if (thin <= FStrokeBudget) {
        FStrokeBudget -= thin;
        pen.setWidthF(0);
      } else {
        pen = Qt::NoPen;
      }
    }
    // A stroke alone pays for laying out a new clip region too.
    if (!fill && pen.style() != Qt::NoPen && FClipSetup > 0 && !PayFill(QRectF(), 0)) pen = Qt::NoPen;
    P.setPen(pen);
    P.setBrush(fill ? MakeBrush() : QBrush(Qt::NoBrush));
    // Hatches and dashes are laid over the background colour unless the mode is transparent.
    P.setBackgroundMode(D.BkMode == U_TRANSPARENT ? Qt::TransparentMode : Qt::OpaqueMode);
    P.setBackground(D.BkColor);
  }

  // The fill budget: a fill covering `area` (destination pixels, the part within the destination
  // counts) at `weight` per pixel is paid when the budget still holds it. Fills cost in proportion
  // to the pixels they cover, so a picture of many large fills (a file of a few megabytes can hold
  // a hundred thousand of them) would otherwise play for minutes. `glyphs`: characters drawn
  // along the area, each paying kGlyphCost for the share of them that can be seen. A new clip
  // region of several rectangles is paid for by the first drawing under it.
  bool PayFill(const QRectF& area, double weight, double glyphs = 0) {
    if (FFillBudget < kShapeCost) return false;
    const QRectF visible = Visible(area);
    const double whole = std::abs(area.width() * area.height()), seen = visible.width() * visible.height();
    const double cost = std::max(kShapeCost, seen * weight) + ClipCost(visible) + FClipSetup +
                        (whole > 0 && seen > 0 ? glyphs * kGlyphCost * std::min(1.0, seen / whole) : 0);
    if (cost > FFillBudget) return false;
    FFillBudget -= cost;
    FClipSetup = 0;
    return true;
  }
  // What cutting a fill over `visible` by a clip region of several rectangles costs: each
  // rectangle, for the rows of the fill it crosses.
  double ClipCost(const QRectF& visible) const {
    if (FClipRects.empty() || visible.isEmpty()) return 0;
    const double top = std::floor(visible.top()), bottom = std::ceil(visible.bottom());
    double rows = 0;
    for (const QRect& r : FClipRects) rows += std::max(0.0, std::min<double>(bottom, r.y() + r.height()) - std::max<double>(top, r.y()));
    return rows * kClipSpanCost;
  }
  // The part of a destination area that can be drawn: within the destination and the clip region.
  QRectF Visible(const QRectF& area) const {
    QRectF visible = area.normalized().intersected(QRectF(FClipWorld));
    if (D.Clip) visible = visible.intersected(QRectF(D.Clip->boundingRect()));
    return visible;
  }
  // The outline of a shape drawn within `box`, in destination pixels: a closed curve within a box
  // is no longer than the box's perimeter, and only its visible part is drawn; the chord of a
  // chord and the radii of a pie add at most half that.
  double OutlineLength(const QRect& box, bool closedThroughBox = false) const {
    const QRectF v = Visible(QRectF(box));
    if (v.isEmpty()) return 0;
    return (v.width() + v.height()) * (closedThroughBox ? 3 : 2);
  }
  uint64_t Decodable() const { return std::min<uint64_t>(kMaxDibPixels, static_cast<uint64_t>(FFillBudget / kDecodeWeight)); }
  QImage Decoded(QImage img) {
    FFillBudget = std::max(0.0, FFillBudget - static_cast<double>(img.width()) * img.height() * kDecodeWeight);
    return img;
  }
  uint64_t PatternDecodable() const { return std::min(kMaxPatternPixels, FPatternPixels); }
  QImage PatternDecoded(QImage img) {
    FPatternPixels -= std::min(FPatternPixels, static_cast<uint64_t>(img.width()) * static_cast<uint64_t>(img.height()));
    return img;
  }
  double FillWeight() const {
    const TBrushObj& o = D.Brush;
    if (!o.Pattern.isNull() || o.Style == U_BS_HATCHED) return kPatternWeight;
    return 1;
  }

  // ---- primitives (logical coordinates)

  // The length of a path in destination pixels (closed: back to its first point).
  template <class Poly>
  static double PathLength(const Poly& d, bool closed) {
    double n = 0;
    for (qsizetype i = 1; i < d.size(); ++i) n += QLineF(d[i - 1], d[i]).length();
    if (closed && d.size() > 2) n += QLineF(d.back(), d.front()).length();
    return n;
  }
  // A long line in the current pen as pieces of kStrokePiece points, each beginning where the
  // last ended: the platform's stroke costs more than in proportion to the points of one path.
  void StrokePieces(const QPolygon& d) {
    for (qsizetype at = 0; at + 1 < d.size(); at += kStrokePiece - 1)
      P.drawPolyline(d.constData() + at, static_cast<int>(std::min<qsizetype>(kStrokePiece, d.size() - at)));
  }
  void Polyline(const QPolygonF& pts) {
    if (pts.size() < 2) return;
    const QPolygon d = MapPoly(pts);
    Prepare(false, static_cast<size_t>(d.size() - 1), PathLength(d, false));
    StrokePieces(d);
  }
  void Polygon(const QPolygonF& pts) {
    if (pts.size() < 2) return;
    const QPolygon d = MapPoly(pts);
    Prepare(true, static_cast<size_t>(d.size()), PathLength(d, true), d.boundingRect());
    const Qt::FillRule rule = D.PolyFill == U_WINDING ? Qt::WindingFill : Qt::OddEvenFill;
    if (d.size() <= kStrokePiece) {
      P.drawPolygon(d, rule);
      return;
    }
    // Filled whole, outlined in pieces.
    const QPen pen = P.pen();
    P.setPen(Qt::NoPen);
    P.drawPolygon(d, rule);
    P.setPen(pen);
    if (pen.style() != Qt::NoPen) StrokePieces(d + QPolygon{d.front()});
  }
  void PolyPolygon(const std::vector<QPolygonF>& polys) {
    QPainterPath path;
    path.setFillRule(D.PolyFill == U_WINDING ? Qt::WindingFill : Qt::OddEvenFill);
    size_t segments = 0;
    double length = 0;
    for (const QPolygonF& poly : polys)
      if (poly.size() >= 2) {
        const QPolygon d = MapPoly(poly);
        segments += static_cast<size_t>(d.size());
        length += PathLength(d, true);
        path.addPolygon(QPolygonF(d)), path.closeSubpath();
      }
    Prepare(true, segments, length, path.boundingRect());
    P.drawPath(path);
  }
  void Bezier(const QPolygonF& pts, bool fromPos) {
    QPolygonF all = pts;
    if (fromPos) all.prepend(D.Pos);
    if (all.size() < 4) return;
    const QPolygonF d = FMap.map(all);
    QPainterPath path(d[0]);
    for (qsizetype i = 1; i + 2 < d.size(); i += 3) path.cubicTo(d[i], d[i + 1], d[i + 2]);
    Prepare(false, static_cast<size_t>(d.size() - 1), PathLength(d, false));
    P.drawPath(path);
    if (fromPos) D.Pos = all.back();
  }
  // The outline of a box lies within it: a one-pixel pen on its first and last column and row.
  // Without a pen the fill leaves the last column and row out, as on the original platform.
  static QRect Inner(const QRect& box) { return QRect(box.left(), box.top(), std::max(0, box.width() - 1), std::max(0, box.height() - 1)); }
  void Rectangle(double l, double t, double r, double b) {
    const QRect box = Inner(MapBox(l, t, r, b));
    Prepare(true, 4, OutlineLength(box), box);
    P.drawRect(box);
  }
  void RoundRect(double l, double t, double r, double b, double w, double h) {
    const QRect box = Inner(MapBox(l, t, r, b));
    Prepare(true, 8, OutlineLength(box), box);
    P.drawRoundedRect(box, w * FScaleX / 2, h * FScaleY / 2);
  }
  void Ellipse(double l, double t, double r, double b) {
    const QRect box = Inner(MapBox(l, t, r, b));
    Prepare(true, 4, OutlineLength(box), box);
    P.drawEllipse(box);
  }
  // Arc, chord (closed by its chord) or pie (closed through the centre) of the box's ellipse, from
  // the radial through the start point to the one through the end point, counter-clockwise as
  // seen on the device unless the arc direction says clockwise (the compatible graphics mode,
  // whatever way the mapping turns the y axis).
  enum TArcKind { akArc, akChord, akPie };
  void Arc(TArcKind kind, double l, double t, double r, double b, QPointF start, QPointF end) {
    const QRect box = Inner(MapBox(l, t, r, b));
    if (box.width() <= 0 || box.height() <= 0) return;
    const QPointF c = QRectF(box).center();
    const auto angle = [&](QPointF logical) {
      const QPointF d = Map(logical) - c;
      // Angles of the ellipse's parameter, y upwards, in degrees.
      return std::atan2(-d.y() / box.height(), d.x() / box.width()) * 180 / M_PI;
    };
    const double a0 = angle(start), a1 = angle(end);
    const bool clockwise = D.Clockwise;
    double span = clockwise ? a0 - a1 : a1 - a0;
    while (span <= 0) span += 360;
    while (span > 360) span -= 360;
    const int s16 = static_cast<int>(std::lround(a0 * 16));
    const int span16 = static_cast<int>(std::lround((clockwise ? -span : span) * 16));
    Prepare(kind != akArc, 4, OutlineLength(box, kind != akArc), box);
    switch (kind) {
      case akArc: P.drawArc(box, s16, span16); break;
      case akChord: P.drawChord(box, s16, span16); break;
      case akPie: P.drawPie(box, s16, span16); break;
    }
  }

  // Text at a logical reference point with the alignment, the background mode and, when given,
  // per-character advances (logical units).
  void Text(QPointF ref, const QString& text, const std::vector<double>& dx, uint32_t options, std::optional<QRectF> rect) {
    const bool updateCP = (D.TextAlign & U_TA_UPDATECP) != 0;
    if (updateCP) ref = D.Pos;
    if (rect && (options & U_ETO_OPAQUE)) {
      const QRect box = MapBox(rect->left(), rect->top(), rect->right(), rect->bottom());
      if (PayFill(box, 1)) P.fillRect(box, D.BkColor);
    }
    const QTransform outer = P.transform();
    P.save();
    if (rect && (options & U_ETO_CLIPPED)) P.setClipRect(MapBox(rect->left(), rect->top(), rect->right(), rect->bottom()), Qt::IntersectClip);
    QFont f(D.Font.Face.isEmpty() ? QStringLiteral("Arial") : D.Font.Face);
    const double logicalHeight = D.Font.Height == 0 ? 12 : std::abs(D.Font.Height);
    // Glyphs beyond a thousand pixels would only cost time: no picture of the program is that large.
    int px = static_cast<int>(std::clamp(logicalHeight * FScaleY, 1.0, 1024.0));
    f.setPixelSize(px);
    if (D.Font.Height > 0) {
      // A positive height is the cell height: the character height is what is left of it.
      const QFontMetricsF m(f);
      if (m.height() > 0) f.setPixelSize(std::max(1, static_cast<int>(std::lround(px * px / m.height()))));
    }
    f.setWeight(static_cast<QFont::Weight>(std::clamp(D.Font.Weight <= 0 ? 400 : D.Font.Weight, 100, 900)));
    f.setItalic(D.Font.Italic);
    f.setUnderline(D.Font.Underline);
    f.setStrikeOut(D.Font.StrikeOut);
    f.setStyleStrategy(QFont::NoAntialias);
    const QFontMetricsF fm(f);
    std::vector<double> advances;
    double width = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
      const double a = i < static_cast<qsizetype>(dx.size()) ? dx[static_cast<size_t>(i)] * FScaleX : fm.horizontalAdvance(text[i]);
      advances.push_back(a);
      width += a;
    }
    const QPointF at = Map(ref);
    P.translate(at);
    if (D.Font.Escapement != 0) P.rotate(-D.Font.Escapement / 10.0);
    double x = 0, y = 0;
    switch (D.TextAlign & (U_TA_CENTER | U_TA_RIGHT)) {
      case U_TA_CENTER: x = -width / 2; break;
      case U_TA_RIGHT: x = -width; break;
      default: break;
    }
    switch (D.TextAlign & (U_TA_BASELINE | U_TA_BOTTOM)) {
      case U_TA_BASELINE: y = 0; break;
      case U_TA_BOTTOM: y = -fm.descent(); break;
      default: y = fm.ascent(); break;
    }
    if (D.BkMode == U_OPAQUE) {
      // The background of the text is a fill like any other (in the record's coordinates, which
      // the text's placement moves and turns).
      const QRectF back(x, y - fm.ascent(), width, fm.height());
      if (PayFill((P.transform() * outer.inverted()).mapRect(back), 1)) P.fillRect(back, D.BkColor);
    }
    P.setFont(f);
    P.setPen(D.TextColor);
    // Each character at its own advance is drawn on its own: a play places kPlacedCharsBudget
    // that way, and draws the text of a record past that as one run at the font's advances.
    // The glyphs are fills too: each character pays kGlyphCost and for its cell, the font's
    // advance by the line's height (at kShapeGlyphWeight when it is filled as a shape), and one
    // the budget cannot pay is left out.
    const QTransform local = P.transform() * outer.inverted();
    const double shownPixels = f.pixelSize() * std::sqrt(std::abs(P.transform().determinant()));
    const double glyphWeight = shownPixels > kCachedGlyphPixels ? kShapeGlyphWeight : 1;
    const auto pays = [&](double at, double advance, qsizetype chars) {
      return PayFill(local.mapRect(QRectF(at, y - fm.ascent(), std::max(1.0, advance), fm.height())), glyphWeight,
                     static_cast<double>(chars));
    };
    const bool placed = !dx.empty() && static_cast<size_t>(text.size()) <= FPlacedChars;
    if (!placed) {
      if (pays(x, fm.horizontalAdvance(text), text.size())) P.drawText(QPointF(x, y), text);
    } else {
      FPlacedChars -= static_cast<size_t>(text.size());
      double cx = x;
      for (qsizetype i = 0; i < text.size(); ++i) {
        if (pays(cx, fm.horizontalAdvance(text[i]), 1)) P.drawText(QPointF(cx, y), QString(text[i]));
        cx += advances[static_cast<size_t>(i)];
      }
    }
    P.restore();
    if (updateCP) D.Pos = FMap.inverted().map(at + QPointF((D.TextAlign & U_TA_RIGHT) ? -width : width, 0));
  }

  // A bitmap's source rectangle stretched over a logical destination rectangle.
  void Image(const QImage& img, double x, double y, double w, double h, QRect src) {
    if (img.isNull()) return;
    src &= img.rect();
    if (src.isEmpty()) return;
    const QRect box = MapBox(x, y, x + w, y + h);
    if (!PayFill(box, kImageWeight)) return;
    // A negative logical extent mirrors the picture.
    const bool mirrorX = (w < 0) != (FMap.m11() < 0), mirrorY = (h < 0) != (FMap.m22() < 0);
    // The whole bitmap is drawn as it is (a copy of the largest is 64 MB more).
    QImage part = src == img.rect() ? img : img.copy(src);
    if (mirrorX || mirrorY) part = part.mirrored(mirrorX, mirrorY);
    P.drawImage(box, part);
  }

  void PatternFill(double x, double y, double w, double h, uint32_t rop) {
    const QRect box = MapBox(x, y, x + w, y + h);
    if (!PayFill(box, rop == U_BLACKNESS || rop == U_WHITENESS ? 1 : FillWeight())) return;
    if (rop == U_BLACKNESS) P.fillRect(box, Qt::black);
    else if (rop == U_WHITENESS) P.fillRect(box, Qt::white);
    else if (D.Brush.Style != U_BS_NULL) P.fillRect(box, MakeBrush());
  }

  // An exclusion that would leave the clip region more than kMaxClipRects rectangles leaves it
  // as it was (the picture draws more than it asked): each exclusion costs work in proportion to
  // the region's rectangles, and so does every shape drawn within it.
  void IntersectClip(double l, double t, double r, double b, bool exclude) {
    const QRegion box(MapBox(l, t, r, b));
    const QRegion whole = D.Clip ? *D.Clip : QRegion(FClipWorld);
    QRegion clip = exclude ? whole.subtracted(box) : whole.intersected(box);
    if (clip.rectCount() > static_cast<int>(kMaxClipRects)) return;
    D.Clip = std::move(clip);
    ApplyClip();
  }

  void SaveDC() {
    if (FSaved.size() < kMaxSavedStates) FSaved.push_back(D);
  }
  void RestoreDC(int32_t relative) {
    // Negative: that many states back; positive: the state of that absolute number.
    size_t keep;
    if (relative < 0) {
      const size_t back = static_cast<size_t>(-static_cast<int64_t>(relative));
      if (back > FSaved.size()) return;
      keep = FSaved.size() - back;
    } else {
      if (relative == 0 || static_cast<size_t>(relative) > FSaved.size()) return;
      keep = static_cast<size_t>(relative) - 1;
    }
    D = FSaved[keep];
    FSaved.resize(keep);
    UpdateMapping();
    ApplyClip();
  }

  // ---- objects

  void Select(const TObject_& o) {
    if (auto* pen = std::get_if<TPenObj>(&o)) D.Pen = *pen;
    else if (auto* brush = std::get_if<TBrushObj>(&o)) D.Brush = *brush;
    else if (auto* font = std::get_if<TFontObj>(&o)) D.Font = *font;
  }
  void SelectStock(uint32_t index) {
    switch (index) {
      case U_WHITE_BRUSH: D.Brush = TBrushObj{U_BS_SOLID, Qt::white, 0, {}}; break;
      case U_LTGRAY_BRUSH: D.Brush = TBrushObj{U_BS_SOLID, QColor(192, 192, 192), 0, {}}; break;
      case U_GRAY_BRUSH: D.Brush = TBrushObj{U_BS_SOLID, QColor(128, 128, 128), 0, {}}; break;
      case U_DKGRAY_BRUSH: D.Brush = TBrushObj{U_BS_SOLID, QColor(64, 64, 64), 0, {}}; break;
      case U_BLACK_BRUSH: D.Brush = TBrushObj{U_BS_SOLID, Qt::black, 0, {}}; break;
      case U_NULL_BRUSH: D.Brush = TBrushObj{U_BS_NULL, Qt::white, 0, {}}; break;
      case U_WHITE_PEN: D.Pen = TPenObj{U_PS_SOLID, 0, Qt::white}; break;
      case U_BLACK_PEN: D.Pen = TPenObj{U_PS_SOLID, 0, Qt::black}; break;
      case U_NULL_PEN: D.Pen = TPenObj{U_PS_NULL, 0, Qt::black}; break;
      case U_OEM_FIXED_FONT: case U_ANSI_FIXED_FONT: case U_SYSTEM_FIXED_FONT:
        D.Font = TFontObj{};
        D.Font.Face = QStringLiteral("Courier New");
        break;
      case U_ANSI_VAR_FONT: case U_SYSTEM_FONT: case U_DEVICE_DEFAULT_FONT: case U_DEFAULT_GUI_FONT:
        D.Font = TFontObj{};
        break;
      default: break;
    }
  }
  // WMF objects take the lowest free slot: a deleted one, else the next never used.
  void AddWmfObject(TObject_ o) {
    if (const std::optional<uint32_t> slot = FFreeSlots.Lowest()) {
      FFreeSlots.Take(*slot);
      FObjects[*slot] = std::move(o);
    } else if (FObjects.size() < kMaxObjects) {
      FObjects.emplace_back(std::move(o));
    }
  }
  void DeleteWmfObject(uint32_t index) {
    if (index >= FObjects.size() || !FObjects[index]) return;
    FObjects[index].reset();
    FFreeSlots.Free(index);
  }
  void SetEmfObject(uint32_t index, TObject_ o) {
    if (index >= kMaxObjects) return;
    if (index >= FObjects.size()) FObjects.resize(index + 1);
    FObjects[index] = std::move(o);
  }

  void Reset(bool wmf) {
    FWMF = wmf;
    D = TDCState{};
    FSaved.clear();
    FStrokeBudget = kStrokeBudget;
    FFillBudget = kFillBudget;
    FPatternPixels = kPatternPixelsBudget;
    FPlacedChars = kPlacedCharsBudget;
    FObjects.clear();
    FFreeSlots = TFreeSlots{};
    FClipWorld = FDest.adjusted(-1, -1, 1, 1);
  }

  void EmfRecord(uint32_t type, TRecordView& r);
  void WmfRecord(uint8_t type, const char* rec, TRecordView& r);

  QPainter& P;
  QRect FDest;
  std::optional<QRegion> FBaseClip;
  QRect FClipWorld;
  // The rectangles of the painter's clip when it has more than one (see ClipCost), and what laying
  // them out costs until a drawing paid for it.
  std::vector<QRect> FClipRects;
  double FClipSetup = 0;
  bool FWMF = false;
  QTransform FDeviceToDest;
  QPointF FDevicePx{1024, 768}, FDeviceMM{320, 240};
  QTransform FMap;
  double FScaleX = 1, FScaleY = 1;
  double FStrokeBudget = kStrokeBudget;
  double FFillBudget = kFillBudget;
  uint64_t FPatternPixels = kPatternPixelsBudget;
  size_t FPlacedChars = kPlacedCharsBudget;
  TDCState D;
  std::vector<TDCState> FSaved;
  std::vector<std::optional<TObject_>> FObjects;
  TFreeSlots FFreeSlots;  // the deleted WMF slots below FObjects.size()
};

// A bitmap's source rectangle within the bitmap (any values a record holds); the device-independent
// records count its rows from the bitmap's bottom edge.
QRect SourceRect(const QImage& img, int64_t x, int64_t y, int64_t w, int64_t h, bool fromBottom) {
  if (fromBottom) y = img.height() - y - h;
  const int64_t l = std::clamp<int64_t>(x, 0, img.width()), t = std::clamp<int64_t>(y, 0, img.height());
  const int64_t r = std::clamp<int64_t>(x + w, 0, img.width()), b = std::clamp<int64_t>(y + h, 0, img.height());
  return QRect(static_cast<int>(l), static_cast<int>(t), static_cast<int>(std::max<int64_t>(0, r - l)),
               static_cast<int>(std::max<int64_t>(0, b - t)));
}

// ---- EMF

QPolygonF Points32(TRecordView& r, size_t off, uint32_t count) {
  QPolygonF pts;
  if (!r.Array(off, count, 8)) return pts;
  pts.reserve(static_cast<qsizetype>(count));
  for (uint32_t i = 0; i < count; ++i) pts << QPointF(r.I32(off + 8 * i), r.I32(off + 8 * i + 4));
  return pts;
}

QPolygonF Points16(TRecordView& r, size_t off, uint32_t count) {
  QPolygonF pts;
  if (!r.Array(off, count, 4)) return pts;
  pts.reserve(static_cast<qsizetype>(count));
  for (uint32_t i = 0; i < count; ++i) pts << QPointF(r.I16(off + 4 * i), r.I16(off + 4 * i + 2));
  return pts;
}

// The polygons of a poly-poly record: counts (u32 each) at off, then the points.
std::vector<QPolygonF> PolyPolys(TRecordView& r, size_t off, uint32_t polys, uint32_t total, bool small) {
  std::vector<QPolygonF> out;
  if (!r.Array(off, polys, 4)) return out;
  size_t at = off + 4 * static_cast<size_t>(polys);
  const size_t item = small ? 4 : 8;
  if (!r.Array(at, total, item)) return out;
  uint64_t used = 0;
  for (uint32_t i = 0; i < polys; ++i) {
    const uint32_t n = r.U32(off + 4 * i);
    if (used + n > total) break;
    out.push_back(small ? Points16(r, at, n) : Points32(r, at, n));
    at += item * n;
    used += n;
  }
  return out;
}

QImage EmfDIB(TRecordView& r, uint32_t offBmi, uint32_t cbBmi, uint32_t offBits, uint32_t cbBits,
              uint64_t maxPixels = kMaxDibPixels) {
  if (cbBmi == 0 || !r.Has(offBmi, cbBmi) || !r.Has(offBits, cbBits)) return QImage();
  return DecodeDIB(r.Data() + offBmi, cbBmi, r.Data() + offBits, cbBits, maxPixels);
}

TFontObj LogFontW(TRecordView& r, size_t off) {
  TFontObj f;
  f.Height = r.I32(off);
  f.Escapement = r.I32(off + 8);
  f.Weight = r.I32(off + 16);
  f.Italic = r.U8(off + 20) != 0;
  f.Underline = r.U8(off + 21) != 0;
  f.StrikeOut = r.U8(off + 22) != 0;
  for (size_t i = 0; i < 32; ++i) {
    const uint16_t c = r.U16(off + 28 + 2 * i);
    if (c == 0) break;
    f.Face += QChar(c);
  }
  return f;
}

void TPlayer::EmfRecord(uint32_t type, TRecordView& r) {
  switch (type) {
    case U_EMR_SETWINDOWEXTEX: D.WinExt = QPointF(r.I32(8), r.I32(12)); UpdateMapping(); break;
    case U_EMR_SETWINDOWORGEX: D.WinOrg = QPointF(r.I32(8), r.I32(12)); UpdateMapping(); break;
    case U_EMR_SETVIEWPORTEXTEX: D.ViewExt = QPointF(r.I32(8), r.I32(12)); UpdateMapping(); break;
    case U_EMR_SETVIEWPORTORGEX: D.ViewOrg = QPointF(r.I32(8), r.I32(12)); UpdateMapping(); break;
    case U_EMR_SCALEVIEWPORTEXTEX:
    case U_EMR_SCALEWINDOWEXTEX: {
      const int32_t xn = r.I32(8), xd = r.I32(12), yn = r.I32(16), yd = r.I32(20);
      if (xd == 0 || yd == 0) break;
      QPointF& ext = type == U_EMR_SCALEWINDOWEXTEX ? D.WinExt : D.ViewExt;
      ext = QPointF(ext.x() * xn / xd, ext.y() * yn / yd);
      UpdateMapping();
      break;
    }
    case U_EMR_SETMAPMODE: D.MapMode = r.U32(8); UpdateMapping(); break;
    case U_EMR_SETBKMODE: D.BkMode = r.U32(8); break;
    case U_EMR_SETPOLYFILLMODE: D.PolyFill = r.U32(8); break;
    case U_EMR_SETTEXTALIGN: D.TextAlign = r.U32(8); break;
    case U_EMR_SETTEXTCOLOR: D.TextColor = ColorRef(r.U32(8)); break;
    case U_EMR_SETBKCOLOR: D.BkColor = ColorRef(r.U32(8)); break;
    case U_EMR_SETARCDIRECTION: D.Clockwise = r.U32(8) == U_AD_CLOCKWISE; break;
    case U_EMR_MOVETOEX: D.Pos = QPointF(r.I32(8), r.I32(12)); break;
    case U_EMR_LINETO: {
      const QPointF to(r.I32(8), r.I32(12));
      if (r.Bad()) break;
      Polyline(QPolygonF{D.Pos, to});
      D.Pos = to;
      break;
    }
    case U_EMR_SETPIXELV: {
      const QPoint at = MapI(QPointF(r.I32(8), r.I32(12)));
      if (!r.Bad() && PayFill(QRectF(at, QSizeF(1, 1)), 1)) P.fillRect(QRect(at, QSize(1, 1)), ColorRef(r.U32(16)));
      break;
    }
    case U_EMR_POLYLINE: case U_EMR_POLYGON: case U_EMR_POLYBEZIER: case U_EMR_POLYLINETO: case U_EMR_POLYBEZIERTO:
    case U_EMR_POLYLINE16: case U_EMR_POLYGON16: case U_EMR_POLYBEZIER16: case U_EMR_POLYLINETO16: case U_EMR_POLYBEZIERTO16: {
      const bool small = type >= U_EMR_POLYBEZIER16;
      const QPolygonF pts = small ? Points16(r, 28, r.U32(24)) : Points32(r, 28, r.U32(24));
      if (r.Bad()) break;
      switch (type) {
        case U_EMR_POLYLINE: case U_EMR_POLYLINE16: Polyline(pts); break;
        case U_EMR_POLYGON: case U_EMR_POLYGON16: Polygon(pts); break;
        case U_EMR_POLYBEZIER: case U_EMR_POLYBEZIER16: Bezier(pts, false); break;
        case U_EMR_POLYBEZIERTO: case U_EMR_POLYBEZIERTO16: Bezier(pts, true); break;
        default:
          if (!pts.isEmpty()) {
            Polyline(QPolygonF{D.Pos} + pts);
            D.Pos = pts.back();
          }
          break;
      }
      break;
    }
    case U_EMR_POLYPOLYLINE: case U_EMR_POLYPOLYGON: case U_EMR_POLYPOLYLINE16: case U_EMR_POLYPOLYGON16: {
      const bool small = type == U_EMR_POLYPOLYLINE16 || type == U_EMR_POLYPOLYGON16;
      const std::vector<QPolygonF> polys = PolyPolys(r, 32, r.U32(24), r.U32(28), small);
      if (r.Bad()) break;
      if (type == U_EMR_POLYPOLYGON || type == U_EMR_POLYPOLYGON16)
        PolyPolygon(polys);
      else
        for (const QPolygonF& p : polys) Polyline(p);
      break;
    }
    case U_EMR_RECTANGLE: case U_EMR_ELLIPSE: {
      const int32_t l = r.I32(8), t = r.I32(12), rr = r.I32(16), b = r.I32(20);
      if (r.Bad()) break;
      if (type == U_EMR_RECTANGLE) Rectangle(l, t, rr, b);
      else Ellipse(l, t, rr, b);
      break;
    }
    case U_EMR_ROUNDRECT: {
      const int32_t l = r.I32(8), t = r.I32(12), rr = r.I32(16), b = r.I32(20), w = r.I32(24), h = r.I32(28);
      if (!r.Bad()) RoundRect(l, t, rr, b, w, h);
      break;
    }
    case U_EMR_ARC: case U_EMR_ARCTO: case U_EMR_CHORD: case U_EMR_PIE: {
      const int32_t l = r.I32(8), t = r.I32(12), rr = r.I32(16), b = r.I32(20);
      const QPointF s(r.I32(24), r.I32(28)), e(r.I32(32), r.I32(36));
      if (r.Bad()) break;
      Arc(type == U_EMR_CHORD ? akChord : type == U_EMR_PIE ? akPie : akArc, l, t, rr, b, s, e);
      if (type == U_EMR_ARCTO) D.Pos = e;
      break;
    }
    case U_EMR_CREATEPEN: {
      TPenObj pen{r.U32(12), static_cast<double>(r.I32(16)), ColorRef(r.U32(24))};
      if (!r.Bad()) SetEmfObject(r.U32(8), pen);
      break;
    }
    case U_EMR_EXTCREATEPEN: {
      TPenObj pen{r.U32(28), static_cast<double>(r.U32(32)), ColorRef(r.U32(40))};
      if (!r.Bad()) SetEmfObject(r.U32(8), pen);
      break;
    }
    case U_EMR_CREATEBRUSHINDIRECT: {
      TBrushObj brush{r.U32(12), ColorRef(r.U32(16)), r.U32(20), {}};
      if (!r.Bad()) SetEmfObject(r.U32(8), brush);
      break;
    }
    case U_EMR_CREATEDIBPATTERNBRUSHPT: case U_EMR_CREATEMONOBRUSH: {
      TBrushObj brush{U_BS_DIBPATTERNPT, Qt::black, 0, PatternDecoded(EmfDIB(r, r.U32(16), r.U32(20), r.U32(24), r.U32(28), PatternDecodable()))};
      if (r.Bad()) break;
      if (brush.Pattern.isNull()) brush.Style = U_BS_NULL;
      SetEmfObject(r.U32(8), brush);
      break;
    }
    case U_EMR_EXTCREATEFONTINDIRECTW: {
      TFontObj font = LogFontW(r, 12);
      if (!r.Bad()) SetEmfObject(r.U32(8), font);
      break;
    }
    case U_EMR_CREATEPALETTE:
      SetEmfObject(r.U32(8), std::monostate{});
      break;
    case U_EMR_SELECTOBJECT: {
      const uint32_t index = r.U32(8);
      if (r.Bad()) break;
      if (index & 0x80000000u)
        SelectStock(index);
      else if (index < FObjects.size() && FObjects[index])
        Select(*FObjects[index]);
      break;
    }
    case U_EMR_DELETEOBJECT: {
      const uint32_t index = r.U32(8);
      if (!r.Bad() && index < FObjects.size()) FObjects[index].reset();
      break;
    }
    case U_EMR_EXTTEXTOUTA: case U_EMR_EXTTEXTOUTW: {
      const QPointF ref(r.I32(36), r.I32(40));
      const uint32_t n = r.U32(44), offString = r.U32(48), options = r.U32(52), offDx = r.U32(72);
      const QRectF rect(QPointF(r.I32(56), r.I32(60)), QPointF(r.I32(64), r.I32(68)));
      if (r.Bad()) break;
      QString text;
      const bool wide = type == U_EMR_EXTTEXTOUTW;
      if (!r.Array(offString, n, wide ? 2 : 1)) break;
      if (wide) {
        for (uint32_t i = 0; i < n; ++i) text += QChar(r.U16(offString + 2 * i));
      } else {
        text = ToQString(AnsiToString(std::string_view(reinterpret_cast<const char*>(r.Data() + offString), n)));
      }
      std::vector<double> dx;
      if (offDx != 0 && r.Has(offDx, 4 * static_cast<size_t>(n)))
        for (uint32_t i = 0; i < n; ++i) dx.push_back(r.I32(offDx + 4 * i));
      const bool hasRect = !(options & U_ETO_NO_RECT) && rect.width() != 0;
      Text(ref, text, dx, options, hasRect ? std::optional<QRectF>(rect) : std::nullopt);
      break;
    }
    case U_EMR_BITBLT: case U_EMR_STRETCHBLT: {
      const int32_t x = r.I32(24), y = r.I32(28), w = r.I32(32), h = r.I32(36);
      const uint32_t rop = r.U32(40);
      const int32_t sx = r.I32(44), sy = r.I32(48);
      const uint32_t offBmi = r.U32(84), cbBmi = r.U32(88), offBits = r.U32(92), cbBits = r.U32(96);
      if (r.Bad()) break;
      if (cbBmi == 0) {
        PatternFill(x, y, w, h, rop);
        break;
      }
      const int32_t sw = type == U_EMR_STRETCHBLT ? r.I32(100) : w, sh = type == U_EMR_STRETCHBLT ? r.I32(104) : h;
      if (r.Bad()) break;
      const QImage img = Decoded(EmfDIB(r, offBmi, cbBmi, offBits, cbBits, Decodable()));
      Image(img, x, y, w, h, SourceRect(img, sx, sy, sw, sh, false));
      break;
    }
    case U_EMR_STRETCHDIBITS: {
      const int32_t x = r.I32(24), y = r.I32(28), sx = r.I32(32), sy = r.I32(36), sw = r.I32(40), sh = r.I32(44);
      const uint32_t offBmi = r.U32(48), cbBmi = r.U32(52), offBits = r.U32(56), cbBits = r.U32(60);
      const int32_t w = r.I32(72), h = r.I32(76);
      if (r.Bad()) break;
      const QImage img = Decoded(EmfDIB(r, offBmi, cbBmi, offBits, cbBits, Decodable()));
      Image(img, x, y, w, h, SourceRect(img, sx, sy, sw, sh, true));
      break;
    }
    case U_EMR_SETDIBITSTODEVICE: {
      const int32_t x = r.I32(24), y = r.I32(28), sx = r.I32(32), sy = r.I32(36), sw = r.I32(40), sh = r.I32(44);
      const uint32_t offBmi = r.U32(48), cbBmi = r.U32(52), offBits = r.U32(56), cbBits = r.U32(60);
      if (r.Bad()) break;
      const QImage img = Decoded(EmfDIB(r, offBmi, cbBmi, offBits, cbBits, Decodable()));
      Image(img, x, y, sw, sh, SourceRect(img, sx, sy, sw, sh, true));
      break;
    }
    case U_EMR_INTERSECTCLIPRECT: case U_EMR_EXCLUDECLIPRECT: {
      const int32_t l = r.I32(8), t = r.I32(12), rr = r.I32(16), b = r.I32(20);
      if (!r.Bad()) IntersectClip(l, t, rr, b, type == U_EMR_EXCLUDECLIPRECT);
      break;
    }
    case U_EMR_EXTSELECTCLIPRGN:
      // Only the reset to no clip (a copy of no region) is played.
      if (r.U32(8) == 0 && r.U32(12) == U_RGN_COPY && !r.Bad()) {
        D.Clip.reset();
        ApplyClip();
      }
      break;
    case U_EMR_SAVEDC: SaveDC(); break;
    case U_EMR_RESTOREDC: RestoreDC(r.I32(8)); break;
    default: break;  // not played
  }
}

void TPlayer::PlayEMF(const RawByteString& data) {
  Reset(false);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  TRecordView header(bytes, data.size());
  const QRectF frame(QPointF(header.I32(24), header.I32(28)), QPointF(header.I32(32), header.I32(36)));
  FDevicePx = QPointF(header.I32(72), header.I32(76));
  FDeviceMM = QPointF(header.I32(80), header.I32(84));
  // The frame in the picture's device pixels goes onto the destination.
  const double pxPerMMx = FDeviceMM.x() > 0 ? FDevicePx.x() / FDeviceMM.x() : 96 / 25.4;
  const double pxPerMMy = FDeviceMM.y() > 0 ? FDevicePx.y() / FDeviceMM.y() : 96 / 25.4;
  const QRectF frameDev(frame.left() / 100 * pxPerMMx, frame.top() / 100 * pxPerMMy,
                        frame.width() / 100 * pxPerMMx, frame.height() / 100 * pxPerMMy);
  const double kx = frameDev.width() > 0 ? FDest.width() / frameDev.width() : 1;
  const double ky = frameDev.height() > 0 ? FDest.height() / frameDev.height() : 1;
  FDeviceToDest = QTransform(kx, 0, 0, ky, FDest.left() - frameDev.left() * kx, FDest.top() - frameDev.top() * ky);
  UpdateMapping();
  ApplyClip();
  size_t at = 0;
  while (at + 8 <= data.size()) {
    TRecordView rec(bytes + at, data.size() - at);
    const uint32_t type = rec.U32(0), size = rec.U32(4);
    if (size < 8 || size > data.size() - at) break;
    TRecordView r(bytes + at, size);
    if (type == U_EMR_EOF) break;
    EmfRecord(type, r);
    at += size;
  }
}

// ---- WMF

TFontObj WmfFont(TRecordView& r, size_t off) {
  TFontObj f;
  f.Height = r.I16(off);
  f.Escapement = r.I16(off + 4);
  f.Weight = r.I16(off + 8);
  f.Italic = r.U8(off + 10) != 0;
  f.Underline = r.U8(off + 11) != 0;
  f.StrikeOut = r.U8(off + 12) != 0;
  std::string face;
  for (size_t i = 0; i < 32 && r.Has(off + 18 + i, 1); ++i) {
    const char c = static_cast<char>(r.U8(off + 18 + i));
    if (c == 0) break;
    face += c;
  }
  f.Face = ToQString(AnsiToString(face));
  return f;
}

// The offset of a pointer that libUEMF returned into the record, or none when it lies outside.
std::optional<size_t> OffsetIn(const TRecordView& r, const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  if (!p || u < r.Data() || u > r.Data() + r.Size()) return std::nullopt;
  return static_cast<size_t>(u - r.Data());
}

QImage WmfDIB(const TRecordView& r, const char* dib, uint64_t maxPixels = kMaxDibPixels) {
  const std::optional<size_t> off = OffsetIn(r, dib);
  if (!off || *off >= r.Size()) return QImage();
  // The rest of the record is the BITMAPINFO followed by the bits.
  const uint8_t* p = r.Data() + *off;
  const size_t n = r.Size() - *off;
  if (n < 4) return QImage();
  uint32_t headerSize = 0;
  std::memcpy(&headerSize, p, 4);
  if (headerSize < 12 || headerSize > n) return QImage();
  size_t colours = 0;
  uint16_t bitCount = 0;
  uint32_t compression = 0, used = 0;
  if (headerSize == 12) {
    std::memcpy(&bitCount, p + 10, 2);
    if (bitCount <= 8) colours = size_t{1} << bitCount;
    colours *= 3;
  } else {
    if (n < 40) return QImage();
    std::memcpy(&bitCount, p + 14, 2);
    std::memcpy(&compression, p + 16, 4);
    std::memcpy(&used, p + 32, 4);
    colours = used ? used : bitCount <= 8 ? size_t{1} << bitCount : 0;
    if (compression == U_BI_BITFIELDS && headerSize == 40) colours = 3;
    colours *= 4;
  }
  const size_t bmiSize = headerSize + colours;
  if (bmiSize > n) return QImage();
  return DecodeDIB(p, bmiSize, p + bmiSize, n - bmiSize, maxPixels);
}

void TPlayer::WmfRecord(uint8_t type, const char* rec, TRecordView& r) {
  U_POINT16 a{}, b{}, c{}, d{};
  U_RECT16 box{};
  uint16_t u = 0;
  int16_t s = 0;
  U_COLORREF colour{};
  const auto qc = [](const U_COLORREF& k) { return QColor(k.Red, k.Green, k.Blue); };
  const auto points = [&](const char* data, uint32_t count) {
    QPolygonF pts;
    const std::optional<size_t> off = OffsetIn(r, data);
    if (off) pts = Points16(r, *off, count);
    return pts;
  };
  switch (type) {
    case U_WMR_SETWINDOWORG: if (U_WMRSETWINDOWORG_get(rec, &a)) D.WinOrg = QPointF(a.x, a.y), UpdateMapping(); break;
    case U_WMR_SETWINDOWEXT: if (U_WMRSETWINDOWEXT_get(rec, &a)) D.WinExt = QPointF(a.x, a.y), UpdateMapping(); break;
    case U_WMR_OFFSETWINDOWORG: if (U_WMROFFSETWINDOWORG_get(rec, &a)) D.WinOrg += QPointF(a.x, a.y), UpdateMapping(); break;
    case U_WMR_SCALEWINDOWEXT:
      if (U_WMRSCALEWINDOWEXT_get(rec, &a, &b) && a.x != 0 && a.y != 0)
        D.WinExt = QPointF(D.WinExt.x() * b.x / a.x, D.WinExt.y() * b.y / a.y), UpdateMapping();
      break;
    case U_WMR_SETMAPMODE: if (U_WMRSETMAPMODE_get(rec, &u)) D.MapMode = u, UpdateMapping(); break;
    case U_WMR_SETBKMODE: if (U_WMRSETBKMODE_get(rec, &u)) D.BkMode = u; break;
    case U_WMR_SETPOLYFILLMODE: if (U_WMRSETPOLYFILLMODE_get(rec, &u)) D.PolyFill = u; break;
    case U_WMR_SETTEXTALIGN: if (U_WMRSETTEXTALIGN_get(rec, &u)) D.TextAlign = u; break;
    case U_WMR_SETTEXTCOLOR: if (U_WMRSETTEXTCOLOR_get(rec, &colour)) D.TextColor = qc(colour); break;
    case U_WMR_SETBKCOLOR: if (U_WMRSETBKCOLOR_get(rec, &colour)) D.BkColor = qc(colour); break;
    case U_WMR_MOVETO: if (U_WMRMOVETO_get(rec, &a)) D.Pos = QPointF(a.x, a.y); break;
    case U_WMR_LINETO:
      if (U_WMRLINETO_get(rec, &a)) {
        Polyline(QPolygonF{D.Pos, QPointF(a.x, a.y)});
        D.Pos = QPointF(a.x, a.y);
      }
      break;
    case U_WMR_SETPIXEL:
      if (U_WMRSETPIXEL_get(rec, &colour, &a) && PayFill(QRectF(MapI(QPointF(a.x, a.y)), QSizeF(1, 1)), 1))
        P.fillRect(QRect(MapI(QPointF(a.x, a.y)), QSize(1, 1)), qc(colour));
      break;
    case U_WMR_POLYLINE: case U_WMR_POLYGON: {
      const char* data = nullptr;
      if (!(type == U_WMR_POLYLINE ? U_WMRPOLYLINE_get(rec, &u, &data) : U_WMRPOLYGON_get(rec, &u, &data))) break;
      const QPolygonF pts = points(data, u);
      if (r.Bad()) break;
      if (type == U_WMR_POLYLINE) Polyline(pts);
      else Polygon(pts);
      break;
    }
    case U_WMR_POLYPOLYGON: {
      const uint16_t* counts = nullptr;
      const char* data = nullptr;
      if (!U_WMRPOLYPOLYGON_get(rec, &u, &counts, &data)) break;
      const std::optional<size_t> countsAt = OffsetIn(r, reinterpret_cast<const char*>(counts));
      std::optional<size_t> at = OffsetIn(r, data);
      if (!countsAt || !at || !r.Array(*countsAt, u, 2)) break;
      std::vector<QPolygonF> polys;
      for (uint16_t i = 0; i < u && !r.Bad(); ++i) {
        const uint16_t n = r.U16(*countsAt + 2 * i);
        polys.push_back(Points16(r, *at, n));
        *at += 4 * static_cast<size_t>(n);
      }
      if (!r.Bad()) PolyPolygon(polys);
      break;
    }
    case U_WMR_RECTANGLE: if (U_WMRRECTANGLE_get(rec, &box)) Rectangle(box.left, box.top, box.right, box.bottom); break;
    case U_WMR_ELLIPSE: if (U_WMRELLIPSE_get(rec, &box)) Ellipse(box.left, box.top, box.right, box.bottom); break;
    case U_WMR_ROUNDRECT: {
      int16_t w = 0, h = 0;
      if (U_WMRROUNDRECT_get(rec, &w, &h, &box)) RoundRect(box.left, box.top, box.right, box.bottom, w, h);
      break;
    }
    case U_WMR_ARC: case U_WMR_PIE: case U_WMR_CHORD: {
      const int ok = type == U_WMR_ARC ? U_WMRARC_get(rec, &a, &b, &box)
                     : type == U_WMR_PIE ? U_WMRPIE_get(rec, &a, &b, &box)
                                         : U_WMRCHORD_get(rec, &a, &b, &box);
      if (ok)
        Arc(type == U_WMR_ARC ? akArc : type == U_WMR_PIE ? akPie : akChord, box.left, box.top, box.right, box.bottom,
            QPointF(a.x, a.y), QPointF(b.x, b.y));
      break;
    }
    case U_WMR_INTERSECTCLIPRECT: case U_WMR_EXCLUDECLIPRECT: {
      const int ok = type == U_WMR_INTERSECTCLIPRECT ? U_WMRINTERSECTCLIPRECT_get(rec, &box) : U_WMREXCLUDECLIPRECT_get(rec, &box);
      if (ok) IntersectClip(box.left, box.top, box.right, box.bottom, type == U_WMR_EXCLUDECLIPRECT);
      break;
    }
    case U_WMR_SAVEDC: SaveDC(); break;
    case U_WMR_RESTOREDC: if (U_WMRRESTOREDC_get(rec, &s)) RestoreDC(s); break;
    case U_WMR_CREATEPENINDIRECT: {
      // Style, width (x, y) and colour, 16-bit aligned.
      TPenObj pen{r.U16(6), static_cast<double>(r.I16(8)), ColorRef(r.U32(12))};
      if (!r.Bad()) AddWmfObject(pen);
      break;
    }
    case U_WMR_CREATEBRUSHINDIRECT: {
      TBrushObj brush{r.U16(6), ColorRef(r.U32(8)), r.U16(12), {}};
      if (!r.Bad()) AddWmfObject(brush);
      break;
    }
    case U_WMR_CREATEFONTINDIRECT: {
      TFontObj font = WmfFont(r, 6);
      if (!r.Bad()) AddWmfObject(font);
      break;
    }
    case U_WMR_DIBCREATEPATTERNBRUSH: {
      const char* bm16 = nullptr;
      const char* dib = nullptr;
      uint16_t usage = 0;
      TBrushObj brush{U_BS_NULL, Qt::black, 0, {}};
      if (U_WMRDIBCREATEPATTERNBRUSH_get(rec, &u, &usage, &bm16, &dib) && dib) {
        brush.Pattern = PatternDecoded(WmfDIB(r, dib, PatternDecodable()));
        if (!brush.Pattern.isNull()) brush.Style = U_BS_DIBPATTERNPT;
      }
      AddWmfObject(brush);  // the slot is taken also when the pattern cannot be read
      break;
    }
    case U_WMR_CREATEPALETTE: case U_WMR_CREATEPATTERNBRUSH: case U_WMR_CREATEREGION:
    case U_WMR_CREATEBITMAPINDIRECT: case U_WMR_CREATEBITMAP:
      AddWmfObject(std::monostate{});
      break;
    case U_WMR_SELECTOBJECT:
      if (U_WMRSELECTOBJECT_get(rec, &u) && u < FObjects.size() && FObjects[u]) Select(*FObjects[u]);
      break;
    case U_WMR_DELETEOBJECT:
      if (U_WMRDELETEOBJECT_get(rec, &u)) DeleteWmfObject(u);
      break;
    case U_WMR_TEXTOUT: case U_WMR_EXTTEXTOUT: {
      const char* str = nullptr;
      const int16_t* dx = nullptr;
      uint16_t options = 0;
      int16_t length = 0;
      const int ok = type == U_WMR_TEXTOUT ? U_WMRTEXTOUT_get(rec, &a, &length, &str)
                                           : U_WMREXTTEXTOUT_get(rec, &a, &length, &options, &str, &dx, &box);
      const std::optional<size_t> at = OffsetIn(r, str);
      if (!ok || length <= 0 || !at || !r.Has(*at, static_cast<size_t>(length))) break;
      const QString text = ToQString(AnsiToString(std::string_view(reinterpret_cast<const char*>(r.Data() + *at), static_cast<size_t>(length))));
      std::vector<double> advances;
      if (const std::optional<size_t> dxAt = OffsetIn(r, reinterpret_cast<const char*>(dx)); dx && dxAt && r.Has(*dxAt, 2 * static_cast<size_t>(length)))
        for (int16_t i = 0; i < length; ++i) advances.push_back(r.I16(*dxAt + 2 * static_cast<size_t>(i)));
      const bool hasRect = type == U_WMR_EXTTEXTOUT && (options & (U_ETO_OPAQUE | U_ETO_CLIPPED));
      Text(QPointF(a.x, a.y), text, advances, options,
           hasRect ? std::optional<QRectF>(QRectF(QPointF(box.left, box.top), QPointF(box.right, box.bottom))) : std::nullopt);
      break;
    }
    case U_WMR_DIBBITBLT: case U_WMR_DIBSTRETCHBLT: case U_WMR_STRETCHDIB: case U_WMR_SETDIBTODEV: {
      const char* dib = nullptr;
      uint32_t rop = U_SRCCOPY;
      uint16_t usage = 0, scans = 0, startScan = 0;
      int ok = 0;
      switch (type) {
        case U_WMR_DIBBITBLT: ok = U_WMRDIBBITBLT_get(rec, &a, &b, &c, &rop, &dib); d = b; break;
        case U_WMR_DIBSTRETCHBLT: ok = U_WMRDIBSTRETCHBLT_get(rec, &a, &b, &c, &d, &rop, &dib); break;
        case U_WMR_STRETCHDIB: ok = U_WMRSTRETCHDIB_get(rec, &a, &b, &c, &d, &usage, &rop, &dib); break;
        default: ok = U_WMRSETDIBTODEV_get(rec, &a, &b, &c, &usage, &scans, &startScan, &dib); d = b; break;
      }
      if (!ok) break;
      if (!dib) {
        PatternFill(a.x, a.y, b.x, b.y, rop);
        break;
      }
      const QImage img = Decoded(WmfDIB(r, dib, Decodable()));
      // Source rectangles of the device-independent records count rows from the bottom.
      Image(img, a.x, a.y, b.x, b.y, SourceRect(img, c.x, c.y, d.x, d.y, type == U_WMR_STRETCHDIB || type == U_WMR_SETDIBTODEV));
      break;
    }
    default: break;  // not played
  }
}

void TPlayer::PlayWMF(const RawByteString& data) {
  Reset(true);
  const char* begin = data.data();
  const char* limit = begin + data.size();
  U_WMRPLACEABLE placeable{};
  U_WMRHEADER header{};
  const int headerSize = ReadWmfHeader(data, placeable, header);
  if (headerSize <= 0) return;
  // The box is the window until the records set one; the window goes onto the destination.
  D.WinOrg = QPointF(placeable.Dst.left, placeable.Dst.top);
  D.WinExt = QPointF(placeable.Dst.right - placeable.Dst.left, placeable.Dst.bottom - placeable.Dst.top);
  FDeviceToDest = QTransform::fromTranslate(FDest.left(), FDest.top());
  UpdateMapping();
  ApplyClip();
  const char* at = begin + headerSize;
  while (at < limit) {
    const size_t size = U_WMRRECSAFE_get(at, limit);
    if (size < 6) break;
    const uint8_t type = static_cast<uint8_t>(at[4]);
    if (type == U_WMR_EOF) break;
    const TPaddedRecord copy(at, size);
    TRecordView r(reinterpret_cast<const uint8_t*>(copy.Data()), size);
    WmfRecord(type, copy.Data(), r);
    at += size;
  }
}

// The EMF record types EmfRecord plays.
bool PlayedEmfRecord(uint32_t type) {
  switch (type) {
    case U_EMR_HEADER: case U_EMR_SETWINDOWEXTEX: case U_EMR_SETWINDOWORGEX: case U_EMR_SETVIEWPORTEXTEX:
    case U_EMR_SETVIEWPORTORGEX: case U_EMR_SCALEVIEWPORTEXTEX: case U_EMR_SCALEWINDOWEXTEX: case U_EMR_SETMAPMODE:
    case U_EMR_SETBKMODE: case U_EMR_SETPOLYFILLMODE: case U_EMR_SETTEXTALIGN: case U_EMR_SETTEXTCOLOR:
    case U_EMR_SETBKCOLOR: case U_EMR_SETARCDIRECTION: case U_EMR_MOVETOEX: case U_EMR_LINETO: case U_EMR_SETPIXELV:
    case U_EMR_POLYLINE: case U_EMR_POLYGON: case U_EMR_POLYBEZIER: case U_EMR_POLYLINETO: case U_EMR_POLYBEZIERTO:
    case U_EMR_POLYLINE16: case U_EMR_POLYGON16: case U_EMR_POLYBEZIER16: case U_EMR_POLYLINETO16:
    case U_EMR_POLYBEZIERTO16: case U_EMR_POLYPOLYLINE: case U_EMR_POLYPOLYGON: case U_EMR_POLYPOLYLINE16:
    case U_EMR_POLYPOLYGON16: case U_EMR_RECTANGLE: case U_EMR_ELLIPSE: case U_EMR_ROUNDRECT: case U_EMR_ARC:
    case U_EMR_ARCTO: case U_EMR_CHORD: case U_EMR_PIE: case U_EMR_CREATEPEN: case U_EMR_EXTCREATEPEN:
    case U_EMR_CREATEBRUSHINDIRECT: case U_EMR_CREATEDIBPATTERNBRUSHPT: case U_EMR_CREATEMONOBRUSH:
    case U_EMR_EXTCREATEFONTINDIRECTW: case U_EMR_CREATEPALETTE: case U_EMR_SELECTOBJECT: case U_EMR_DELETEOBJECT:
    case U_EMR_EXTTEXTOUTA: case U_EMR_EXTTEXTOUTW: case U_EMR_BITBLT: case U_EMR_STRETCHBLT: case U_EMR_STRETCHDIBITS:
    case U_EMR_SETDIBITSTODEVICE: case U_EMR_INTERSECTCLIPRECT: case U_EMR_EXCLUDECLIPRECT: case U_EMR_EXTSELECTCLIPRGN:
    case U_EMR_SAVEDC: case U_EMR_RESTOREDC: case U_EMR_EOF:
      return true;
    default:
      return false;
  }
}

}  // namespace

void FitShownSize(int32_t& width, int32_t& height) {
  if (width <= 0 || height <= 0) return;
  const double w = width, h = height;
  const double s = std::min({1.0, kMaxShownSide / w, kMaxShownSide / h, std::sqrt(kMaxShownArea / (w * h))});
  if (s >= 1) return;
  // Whole pixels (a product a rounding error short of a whole number counts as it), then made to
  // fit exactly.
  int64_t fw = std::clamp<int64_t>(static_cast<int64_t>(std::floor(w * s + 1e-6)), 1, static_cast<int64_t>(kMaxShownSide));
  int64_t fh = std::clamp<int64_t>(static_cast<int64_t>(std::floor(h * s + 1e-6)), 1, static_cast<int64_t>(kMaxShownSide));
  while (static_cast<double>(fw * fh) > kMaxShownArea) (fw >= fh ? fw : fh) -= 1;
  width = static_cast<int32_t>(fw);
  height = static_cast<int32_t>(fh);
}

TMetafileKind MetafileKindOf(const RawByteString& data) {
  uint32_t first = 0;
  if (data.size() >= 4) std::memcpy(&first, data.data(), 4);
  if (first == kPlaceableKey) return mkPlaceableWMF;
  uint32_t signature = 0;
  if (data.size() >= 44) std::memcpy(&signature, data.data() + 40, 4);
  if (first == U_EMR_HEADER && signature == kEmfSignature) return mkEMF;
  return mkNone;
}

TMetafileInfo ReadMetafileInfo(const RawByteString& data) {
  TMetafileInfo info;
  info.Kind = MetafileKindOf(data);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  if (info.Kind == mkPlaceableWMF) {
    const char* begin = data.data();
    const char* limit = begin + data.size();
    U_WMRPLACEABLE placeable{};
    U_WMRHEADER header{};
    const int headerSize = ReadWmfHeader(data, placeable, header);
    if (headerSize <= 0 || placeable.Inch == 0) Invalid();
    info.Width = MulDiv(std::abs(placeable.Dst.right - placeable.Dst.left), 96, placeable.Inch);
    info.Height = MulDiv(std::abs(placeable.Dst.bottom - placeable.Dst.top), 96, placeable.Inch);
    FitShownSize(info.Width, info.Height);
    const char* at = begin + headerSize;
    for (;;) {
      if (at >= limit) Invalid();  // no end-of-file record
      const size_t size = U_WMRRECSAFE_get(at, limit);
      if (size < 6) Invalid();
      if (static_cast<uint8_t>(at[4]) == U_WMR_EOF) break;
      at += size;
    }
    return info;
  }
  if (info.Kind != mkEMF) Invalid();
  TRecordView header(bytes, data.size());
  const uint32_t headerSize = header.U32(4);
  if (headerSize < 88 || headerSize > data.size() || headerSize % 4 != 0) Invalid();
  const int32_t fl = header.I32(24), ft = header.I32(28), fr = header.I32(32), fb = header.I32(36);
  // The frame is in hundredths of millimetres; shown at 96 pixels per inch.
  const auto shown = [](int64_t from, int64_t to) {
    return static_cast<int32_t>(std::min<int64_t>((std::abs(to - from) * 96 + 1270) / 2540, 1 << 20));
  };
  info.Width = shown(fl, fr);
  info.Height = shown(ft, fb);
  FitShownSize(info.Width, info.Height);
  size_t at = 0;
  for (;;) {
    if (data.size() - at < 8) Invalid();  // no end-of-file record
    TRecordView rec(bytes + at, data.size() - at);
    const uint32_t type = rec.U32(0), size = rec.U32(4);
    if (size < 8 || size % 4 != 0 || size > data.size() - at) Invalid();
    // Records the player reads pass libUEMF's check of their type; the others are skipped unread.
    if (PlayedEmfRecord(type) && !U_emf_record_safe(TPaddedRecord(data.data() + at, size).Data())) Invalid();
    if (type == U_EMR_EOF) break;
    at += size;
  }
  return info;
}

void PlayMetafile(QPainter& painter, const RawByteString& data, const QRect& dest) {
  if (dest.isEmpty()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setRenderHint(QPainter::TextAntialiasing, false);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.setWorldTransform(QTransform());
  try {
    TPlayer player(painter, dest);
    if (MetafileKindOf(data) == mkPlaceableWMF)
      player.PlayWMF(data);
    else if (MetafileKindOf(data) == mkEMF)
      player.PlayEMF(data);
  } catch (...) {
    painter.restore();
    throw;
  }
  painter.restore();
}

}  // namespace vt
