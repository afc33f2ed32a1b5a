// Graphics: the widget set's graphics device layer on Qt 6: fonts, pens, brushes, the canvas,
// the graphic classes and the bitmap.
//
// The canvas keeps the original platform's geometry rules, which every border of the controls
// depends on: `LineTo` does not draw its end pixel, `FillRect` leaves out the right and bottom
// edges, outlines of `Rectangle` / `Ellipse` / `RoundRect` lie inside (Left, Top)-(Right - 1,
// Bottom - 1), polygons fill odd-even, nothing is antialiased. One-pixel solid lines and outlines
// are rasterised here (Bresenham), so they come out exactly; wider or dashed pens go to QPainter.
// Canvas drawing writes opaque pixels (alpha 255) on 32-bit bitmaps.
//
// `TBitmap` owns its QImage alone (never shared, never premultiplied): pf32bit is
// Format_ARGB32, whose memory order b, g, r, a is that of TColorBytes, pf24bit is Format_BGR888
// (b, g, r), pf8bit and pf4bit are Format_Indexed8 with one byte per pixel (the 4-bit depth is
// remembered, rows are not packed), pf1bit is Format_Mono. Rows are top-down. `ScanLine` ends any
// painting on the bitmap's canvas first; the row pointers stay valid until the bitmap is resized,
// reformatted, assigned or freed. A bitmap and its canvas belong to one thread at a time; they
// may be used from any thread (no QPixmap is involved).
#pragma once

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <functional>
#include <memory>

#include "platform/rtl/Classes.h"
#include "platform/rtl/GraphicsTypes.h"
#include "platform/rtl/Streams.h"

namespace vt {

class TCanvas;
class TBitmap;

// The platform's MulDiv: a × b / c rounded to the nearest (halves away from zero); -1 for c = 0.
int32_t MulDiv(int32_t a, int32_t b, int32_t c);

// Conversions at the Qt boundary.
QString ToQString(const String& s);
String FromQString(const QString& s);
QColor ToQColor(TColor c);  // system colours resolved, opaque
QRect ToQRect(const TRect& r);
TRect FromQRect(const QRect& r);

// ---- fonts, pens, brushes

enum TFontStyle : uint8_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = uint8_t;
enum TFontPitch { fpDefault, fpVariable, fpFixed };
enum TFontQuality { fqDefault, fqDraft, fqProof, fqNonAntialiased, fqAntialiased, fqClearType, fqClearTypeNatural };

// The graphic object base: an OnChange event fired after each change.
class TGraphicsObject : public TPersistent {
  VT_CLASS(TGraphicsObject, TPersistent)
 public:
  TNotifyEvent OnChange;

 protected:
  void Changed();
};

// A font. A negative Height is the character height in pixels, a positive one the cell height
// (character plus internal leading); Size is in points at PixelsPerInch (-Height × 72 / ppi).
// Changing PixelsPerInch keeps Height, as on the original platform. Orientation is in tenths of
// a degree, counter-clockwise.
class TFont : public TGraphicsObject {
  VT_CLASS(TFont, TGraphicsObject)
 public:
  TFont();
  void Assign(TPersistent* source) override;

  const String& Name() const { return FName; }
  void SetName(const String& v);
  int32_t Height() const { return FHeight; }
  void SetHeight(int32_t v);
  int32_t Size() const;
  void SetSize(int32_t points);
  TColor Color() const { return FColor; }
  void SetColor(TColor v);
  TFontStyles Style() const { return FStyle; }
  void SetStyle(TFontStyles v);
  int32_t PixelsPerInch() const { return FPixelsPerInch; }
  void SetPixelsPerInch(int32_t v) { FPixelsPerInch = v; }
  int32_t Orientation() const { return FOrientation; }
  void SetOrientation(int32_t tenthsOfDegree);
  TFontPitch Pitch() const { return FPitch; }
  void SetPitch(TFontPitch v);
  TFontQuality Quality() const { return FQuality; }
  void SetQuality(TFontQuality v);
  uint8_t Charset() const { return FCharset; }
  void SetCharset(uint8_t v) { FCharset = v; }

  // The Qt font in device pixels (pixel size from Height).
  QFont ToQFont() const { return QtFont().Font; }

  // The Qt font and its metrics, made once for the font's current values and kept until one of
  // them changes (the colour and the pixels per inch play no part). Serial is new each time the
  // pair is made anew, so that a cache keyed by it never mixes two fonts. Not thread-safe: a font
  // belongs to one thread at a time, as its canvas does.
  struct TQtFont {
    QFont Font;
    QFontMetrics Metrics{QFont()};
    uint64_t Serial = 0;
  };
  const TQtFont& QtFont() const;

 private:
  QFont MakeQFont() const;
  String FName = u"Tahoma";
  int32_t FHeight = -11;
  TColor FColor = clWindowText;
  TFontStyles FStyle = 0;
  int32_t FPixelsPerInch = 96;
  int32_t FOrientation = 0;
  TFontPitch FPitch = fpDefault;
  TFontQuality FQuality = fqDefault;
  uint8_t FCharset = 1;  // DEFAULT_CHARSET
  // QtFont's pair and the values it was made from.
  mutable std::shared_ptr<const TQtFont> FQtFont;
  mutable String FQtName;
  mutable int32_t FQtHeight = 0;
  mutable TFontStyles FQtStyle = 0;
  mutable TFontPitch FQtPitch = fpDefault;
  mutable TFontQuality FQtQuality = fqDefault;
};

enum TPenStyle { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear, psInsideFrame, psUserStyle, psAlternate };
enum TPenMode {
  pmBlack, pmWhite, pmNop, pmNot, pmCopy, pmNotCopy, pmMergePenNot, pmMaskPenNot, pmMergeNotPen,
  pmMaskNotPen, pmMerge, pmNotMerge, pmMask, pmNotMask, pmXor, pmNotXor
};

class TPen : public TGraphicsObject {
  VT_CLASS(TPen, TGraphicsObject)
 public:
  void Assign(TPersistent* source) override;
  TColor Color() const { return FColor; }
  void SetColor(TColor v);
  int32_t Width() const { return FWidth; }
  void SetWidth(int32_t v);
  TPenStyle Style() const { return FStyle; }
  void SetStyle(TPenStyle v);
  TPenMode Mode() const { return FMode; }
  void SetMode(TPenMode v);

 private:
  TColor FColor = clBlack;
  int32_t FWidth = 1;
  TPenStyle FStyle = psSolid;
  TPenMode FMode = pmCopy;
};

enum TBrushStyle { bsSolid, bsClear, bsHorizontal, bsVertical, bsFDiagonal, bsBDiagonal, bsCross, bsDiagCross };

class TBrush : public TGraphicsObject {
  VT_CLASS(TBrush, TGraphicsObject)
 public:
  void Assign(TPersistent* source) override;
  TColor Color() const { return FColor; }
  // Setting a colour makes a clear brush solid, as on the original platform.
  void SetColor(TColor v);
  TBrushStyle Style() const { return FStyle; }
  void SetStyle(TBrushStyle v);
  // A pattern bitmap (not owned); when set it paints instead of the colour.
  TBitmap* Bitmap() const { return FBitmap; }
  void SetBitmap(TBitmap* v);

 private:
  TColor FColor = clWhite;
  TBrushStyle FStyle = bsSolid;
  TBitmap* FBitmap = nullptr;
};

// ---- text drawing flags (DrawText)

enum : uint32_t {
  DT_TOP = 0, DT_LEFT = 0, DT_CENTER = 1, DT_RIGHT = 2, DT_VCENTER = 4, DT_BOTTOM = 8,
  DT_WORDBREAK = 0x10, DT_SINGLELINE = 0x20, DT_EXPANDTABS = 0x40, DT_TABSTOP = 0x80,
  DT_NOCLIP = 0x100, DT_EXTERNALLEADING = 0x200, DT_CALCRECT = 0x400, DT_NOPREFIX = 0x800,
  DT_INTERNAL = 0x1000, DT_EDITCONTROL = 0x2000, DT_PATH_ELLIPSIS = 0x4000, DT_END_ELLIPSIS = 0x8000,
  DT_MODIFYSTRING = 0x10000, DT_RTLREADING = 0x20000, DT_WORD_ELLIPSIS = 0x40000,
  DT_NOFULLWIDTHCHARBREAK = 0x80000, DT_HIDEPREFIX = 0x100000, DT_PREFIXONLY = 0x200000,
};

// ---- edges and frames (DrawEdge, DrawFrameControl)

enum : uint32_t {
  BDR_RAISEDOUTER = 1, BDR_SUNKENOUTER = 2, BDR_RAISEDINNER = 4, BDR_SUNKENINNER = 8,
  BDR_OUTER = 3, BDR_INNER = 12, BDR_RAISED = 5, BDR_SUNKEN = 10,
  EDGE_RAISED = BDR_RAISEDOUTER | BDR_RAISEDINNER, EDGE_SUNKEN = BDR_SUNKENOUTER | BDR_SUNKENINNER,
  EDGE_ETCHED = BDR_SUNKENOUTER | BDR_RAISEDINNER, EDGE_BUMP = BDR_RAISEDOUTER | BDR_SUNKENINNER,
  BF_LEFT = 1, BF_TOP = 2, BF_RIGHT = 4, BF_BOTTOM = 8, BF_TOPLEFT = 3, BF_BOTTOMRIGHT = 12,
  BF_RECT = 15, BF_DIAGONAL = 0x10, BF_MIDDLE = 0x800, BF_SOFT = 0x1000, BF_ADJUST = 0x2000,
  BF_FLAT = 0x4000, BF_MONO = 0x8000,
};

enum : uint32_t {
  DFC_CAPTION = 1, DFC_MENU = 2, DFC_SCROLL = 3, DFC_BUTTON = 4,
  DFCS_BUTTONCHECK = 0, DFCS_BUTTONRADIO = 4, DFCS_BUTTON3STATE = 8, DFCS_BUTTONPUSH = 0x10,
  DFCS_SCROLLUP = 0, DFCS_SCROLLDOWN = 1, DFCS_SCROLLLEFT = 2, DFCS_SCROLLRIGHT = 3,
  DFCS_SCROLLCOMBOBOX = 5,
  DFCS_INACTIVE = 0x100, DFCS_PUSHED = 0x200, DFCS_CHECKED = 0x400, DFCS_TRANSPARENT = 0x800,
  DFCS_HOT = 0x1000, DFCS_ADJUSTRECT = 0x2000, DFCS_FLAT = 0x4000, DFCS_MONO = 0x8000,
};

// ---- graphics

class TGraphic;
using TGraphicClass = TClass;

// The platform's copy modes used here.
enum : uint32_t { cmSrcCopy = 0x00CC0020, cmSrcPaint = 0x00EE0086, cmSrcAnd = 0x008800C6, cmSrcInvert = 0x00660046, cmDstInvert = 0x00550009 };

// A drawing surface. A canvas draws on a QImage (a bitmap's canvas) or on a QPainter handed to it
// for the time of a paint (a control's canvas). Drawing outside that time does nothing.
class TCanvas : public TPersistent {
  VT_CLASS(TCanvas, TPersistent)
 public:
  TCanvas();
  ~TCanvas() override;

  TFont* Font() { return &FFont; }
  TPen* Pen() { return &FPen; }
  TBrush* Brush() { return &FBrush; }
  void SetFont(TFont* f) { FFont.Assign(f); }
  TPoint PenPos() const { return FPenPos; }
  void SetPenPos(TPoint p) { FPenPos = p; }
  uint32_t CopyMode() const { return FCopyMode; }
  void SetCopyMode(uint32_t v) { FCopyMode = v; }

  // The clip rectangle in device coordinates (the whole surface when none is set).
  TRect ClipRect() const;
  // Restricts drawing to r (intersected with the surface); an empty TRect removes the clip.
  void SetClipRect(const TRect& r);
  bool HasClip() const { return FHasClip; }

  void MoveTo(int32_t x, int32_t y) { FPenPos = {x, y}; }
  void LineTo(int32_t x, int32_t y);
  void Polyline(const TPoint* points, size_t count);
  void Polyline(const std::vector<TPoint>& points) { Polyline(points.data(), points.size()); }
  void Polygon(const TPoint* points, size_t count);
  void Polygon(const std::vector<TPoint>& points) { Polygon(points.data(), points.size()); }
  void Rectangle(int32_t l, int32_t t, int32_t r, int32_t b);
  void Rectangle(const TRect& r) { Rectangle(r.Left, r.Top, r.Right, r.Bottom); }
  void RoundRect(int32_t l, int32_t t, int32_t r, int32_t b, int32_t w, int32_t h);
  void Ellipse(int32_t l, int32_t t, int32_t r, int32_t b);
  void Ellipse(const TRect& r) { Ellipse(r.Left, r.Top, r.Right, r.Bottom); }
  // Arc and pie from the radial points (x3, y3) to (x4, y4), counter-clockwise.
  void Arc(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3, int32_t x4, int32_t y4);
  void Pie(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3, int32_t x4, int32_t y4);
  void FillRect(const TRect& r);
  // A one-pixel frame in the brush colour.
  void FrameRect(const TRect& r);
  void InvertRect(const TRect& r);
  // The dotted focus frame, drawn by inverting every other pixel; drawing it twice restores.
  void DrawFocusRect(const TRect& r);

  TColor Pixel(int32_t x, int32_t y);
  void SetPixel(int32_t x, int32_t y, TColor c);

  // Text at (x, y) (top-left of the cell), background filled with the brush unless it is clear.
  void TextOut(int32_t x, int32_t y, const String& text);
  // The same, clipped to r.
  void TextRect(const TRect& r, int32_t x, int32_t y, const String& text);
  TSize TextExtent(const String& text);
  int32_t TextWidth(const String& text) { return TextExtent(text).cx; }
  int32_t TextHeight(const String& text) { return TextExtent(text).cy; }
  // The platform's DrawText with the DT_* flags; returns the text height. With DT_CALCRECT it only
  // measures: r's right and bottom are set to the measured extent. A single line is measured (and
  // elided) once per text, font and width: the canvas remembers the last few thousand.
  int32_t DrawText(const String& text, TRect& r, uint32_t flags);

  void Draw(int32_t x, int32_t y, TGraphic* graphic);
  void StretchDraw(const TRect& r, TGraphic* graphic);
  // Copies the source rectangle of another canvas (image-backed) into dest, stretched, with the
  // copy mode.
  void CopyRect(const TRect& dest, TCanvas* canvas, const TRect& source);
  // Copies the source rectangle of a bitmap, with the pixels of colour `color` replaced by the brush.
  void BrushCopy(const TRect& dest, TBitmap* bitmap, const TRect& source, TColor color);

  // ---- binding (platform layer)

  // The painter, begun on the image when needed; null when the canvas has no surface.
  QPainter* Painter();
  // The image behind the canvas (painting on it is ended first), or the image a bound painter
  // paints on; null for a control's canvas, whose pixels cannot be read back.
  QImage* Image();
  // Ends painting on the image (bitmap canvases); the next drawing begins it again.
  void EndPainting();
  // Binds the canvas to an image (not owned) or to a painter active for a paint.
  void BindImage(QImage* image);
  void BindPainter(QPainter* painter, const QSize& size);
  void Unbind();
  int32_t SurfaceWidth() const;
  int32_t SurfaceHeight() const;

  // Called before the canvas draws (the owning bitmap ends scan-line access, marks itself changed).
  std::function<void()> OnChanging;

 private:
  void Changing();
  void ApplyPen(QPainter& p, bool forOutline);
  void ApplyBrush(QPainter& p);
  // Plots a one-pixel-pen point list with the pen mode.
  void PlotPoints(const std::vector<TPoint>& pts, TColor color, TPenMode mode);
  bool ThinSolidPen() const;
  void LineNoEnd(int32_t x1, int32_t y1, int32_t x2, int32_t y2, std::vector<TPoint>& out) const;
  void OutlineRect(int32_t l, int32_t t, int32_t r, int32_t b);
  // DrawText of one line without prefix or tab processing.
  int32_t DrawSingleLine(const String& text, const TRect& r, uint32_t flags);

  TFont FFont;
  TPen FPen;
  TBrush FBrush;
  TPoint FPenPos;
  uint32_t FCopyMode = cmSrcCopy;
  QImage* FImage = nullptr;
  std::unique_ptr<QPainter> FOwnPainter;
  QPainter* FExternal = nullptr;
  QSize FExternalSize;
  bool FHasClip = false;
  TRect FClip;
  struct TLineLayouts;
  std::unique_ptr<TLineLayouts> FLineLayouts;
};

// Edge and frame drawing with the classic system colours.
// DrawEdge draws the edge kinds on the given sides; BF_ADJUST shrinks r by what was drawn.
void DrawEdge(TCanvas* canvas, TRect& r, uint32_t edge, uint32_t flags);
void DrawFrameControl(TCanvas* canvas, TRect& r, uint32_t type, uint32_t state);
void DrawFocusRect(TCanvas* canvas, const TRect& r);
// The platform's two-colour GradientFill of a rectangle: colour1 at the left (or top) edge to
// colour2 at the last column (row), linear per channel, truncated.
void GradientFill(TCanvas* canvas, const TRect& r, TColor color1, TColor color2, bool vertical);
// Whether visual styles are on; never here, so the classic drawing is always used.
inline bool IsThemeActive() { return false; }

enum TTransparentMode { tmAuto, tmFixed };

// The abstract image: a graphic class registered by name and made through its virtual
// constructor (the class metadata's Create).
class TGraphic : public TPersistent {
  VT_CLASS(TGraphic, TPersistent)
 public:
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual void SetSize(int32_t w, int32_t h) = 0;
  bool Empty() const { return Width() == 0 || Height() == 0; }
  bool Transparent() const { return FTransparent; }
  virtual void SetTransparent(bool v) { FTransparent = v; }

  // Reads the graphic's file format from the stream's position to its end; raises
  // EInvalidGraphic on malformed data, leaving the graphic as it was.
  virtual void LoadFromStream(TStream* stream) = 0;
  virtual void SaveToStream(TStream* stream) = 0;
  void LoadFromFile(const String& fileName);
  void SaveToFile(const String& fileName);

  // Draws the graphic into r of the canvas (stretched when sizes differ).
  virtual void Draw(TCanvas* canvas, const TRect& r) = 0;
  // The graphic as a 32-bit image (for drawing and assignment across classes).
  virtual QImage ToImage() const = 0;

  // The graphic's change handler, for whoever shows it. Called by the code that fills a graphic
  // for a watcher (an image list's GetBitmap), not by every pixel drawn on a bitmap's canvas.
  TNotifyEvent OnChange;

 private:
  bool FTransparent = false;
};

VT_EXCEPTION(EInvalidGraphic, Exception);
VT_EXCEPTION(EInvalidGraphicOperation, Exception);

enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };
enum TAlphaFormat { afIgnored, afDefined, afPremultiplied };

class TBitmap : public TGraphic {
  VT_CLASS(TBitmap, TGraphic)
 public:
  TBitmap();
  TBitmap(int32_t w, int32_t h, TPixelFormat pf = pf32bit);
  ~TBitmap() override;
  void Assign(TPersistent* source) override;

  int32_t Width() const override { return FImage.width(); }
  int32_t Height() const override { return FImage.height(); }
  void SetWidth(int32_t w) { SetSize(w, Height()); }
  void SetHeight(int32_t h) { SetSize(Width(), h); }
  // Keeps the overlapping pixels; new pixels are zero bytes.
  void SetSize(int32_t w, int32_t h) override;
  TPixelFormat PixelFormat() const { return FPixelFormat; }
  // Converts the pixels to the new format.
  void SetPixelFormat(TPixelFormat pf);
  TAlphaFormat AlphaFormat() const { return FAlphaFormat; }
  void SetAlphaFormat(TAlphaFormat v) { FAlphaFormat = v; }
  // The colour drawn as transparent; with tmAuto (or clDefault) the bottom-left pixel's.
  TColor TransparentColor() const;
  void SetTransparentColor(TColor c);
  TTransparentMode TransparentMode() const { return FTransparentMode; }
  void SetTransparentMode(TTransparentMode m) { FTransparentMode = m; }

  // The canvas over the pixels; a 1/4/8-bit bitmap becomes pfDevice (no alpha) first.
  TCanvas* Canvas();
  // Address of the first byte of row y (top-down), detached and with painting ended.
  void* ScanLine(int32_t y);
  int32_t BytesPerLine() const { return static_cast<int32_t>(FImage.bytesPerLine()); }

  // Windows BMP: reads 1/4/8/16/24/32-bit files (core, info, V4 and V5 headers, RLE-free, bit
  // fields, bottom-up and top-down), keeping the 4th byte of 32-bit pixels as alpha and the depth
  // as the pixel format; writes 24-bit and 32-bit files (others as 32-bit).
  void LoadFromStream(TStream* stream) override;
  void SaveToStream(TStream* stream) override;
  // A transparent bitmap leaves out its transparent colour; a 32-bit one whose alpha is defined
  // (or premultiplied) is blended by it; any other is copied opaque (an ignored alpha is not read).
  void Draw(TCanvas* canvas, const TRect& r) override;
  QImage ToImage() const override;

  // The image itself (painting ended); it stays this bitmap's alone.
  const QImage& Image();
  // Takes a copy of the image; the pixel format follows its Qt format.
  void SetImage(const QImage& image);

 private:
  void EndCanvas();
  void Reformat(QImage::Format f);
  QImage FImage;
  TPixelFormat FPixelFormat = pfDevice;
  TAlphaFormat FAlphaFormat = afIgnored;
  TColor FTransparentColor = clDefault;
  TTransparentMode FTransparentMode = tmAuto;
  std::unique_ptr<TCanvas> FCanvas;
};

QImage::Format QtFormatOf(TPixelFormat pf);

// A picture: holds one graphic of any graphic class (owned) and tells OnChange when it changes.
class TPicture : public TGraphicsObject {
  VT_CLASS(TPicture, TGraphicsObject)
 public:
  TPicture();
  ~TPicture() override;
  // The graphic, null when none.
  TGraphic* Graphic() const { return FGraphic.get(); }
  // Holds a copy of the graphic (same class); null empties the picture.
  void SetGraphic(TGraphic* graphic);
  // The graphic as a bitmap: a picture without a bitmap is given an empty one.
  TBitmap* Bitmap();
  int32_t Width() const { return FGraphic ? FGraphic->Width() : 0; }
  int32_t Height() const { return FGraphic ? FGraphic->Height() : 0; }
  // From a picture or a graphic; null empties.
  void Assign(TPersistent* source) override;

 private:
  std::unique_ptr<TGraphic> FGraphic;
};

// Class registry of the graphic classes (TBitmap and those of GraphicFormats): by class name.
void RegisterGraphicClass(TGraphicClass c);
TGraphicClass FindGraphicClass(const String& name);
// Makes a new instance through the class's virtual constructor; null when not a graphic class.
TGraphic* CreateGraphic(TGraphicClass c);

}  // namespace vt
