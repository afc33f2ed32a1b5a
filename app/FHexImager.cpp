/*
 * Turns stream bytes into a bitmap in RenderHexImage and shows that bitmap, zoomed, in a small
 * tool window. Control changes, resizes and the owner's calls all end in RefreshBitmap, which
 * builds a THexImagerRequest from the controls and the paint box and draws again only if it
 * differs from the last one. Painting never reads the stream: PaintBoxPaint just places the
 * finished bitmap where PictureRect says. The owner sets stream and position first and then calls
 * RefreshBitmap, as the setters alone draw nothing.
 */
#include "app/FHexImager.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/Streams.h"

namespace vt {

VT_IMPLEMENT_CLASS(THexImager, TForm)

namespace {

constexpr int32_t kClientWidth = 668, kClientHeight = 293, kPanelHeight = 30;

}  // namespace

// Any index outside the list, such as -1 for no selection, counts as one byte a pixel, so the
// result is never zero and can be divided by.
int32_t HexImagerBytesPerPixel(int32_t formatIndex) {
  switch (formatIndex) {
    case hifRGB: return 3;
    case hifRGBA: return 4;
    default: return 1;
  }
}

void RenderHexImage(TStream* stream, const THexImagerRequest& request, TBitmap* bitmap) {
  const int32_t w = std::max(0, request.Width), rows = std::max(0, request.Rows);
  bitmap->SetPixelFormat(pf24bit);
  bitmap->SetSize(w, rows);
  // The size is set before this test, so an empty request still leaves an empty bitmap rather than
  // the former picture.
  if (w == 0 || rows == 0) return;  // an empty picture has no rows to fill
  for (int32_t y = 0; y < rows; ++y) std::memset(bitmap->ScanLine(y), 0xFF, static_cast<size_t>(w) * 3);
  // Without a stream the picture keeps its size and is wholly white.
  if (!stream) return;

  const int32_t b = HexImagerBytesPerPixel(request.FormatIndex);
  // The stride comes from RowWidth, not Width: at 100 RGB pixels a row it is 300 bytes, and the
  // second row starts 300 bytes on even if only 60 pixels are drawn. The floor of 1 keeps it
  // positive.
  const int64_t stride = static_cast<int64_t>(b) * std::max(1, request.RowWidth);
  // One row buffer, zero at start and kept from row to row; only the bytes read are drawn.
  std::vector<uint8_t> row(static_cast<size_t>(stride), 0);
  const int64_t size = stream->Size();
  if (request.Position < 0 || request.Position >= size) return;  // nothing to read: all white
  stream->SetPosition(request.Position);
  for (int32_t r = 0; r < rows; ++r) {
    // A negative result counts as zero bytes. With a stride of 96 and 50 bytes left in RGB, 50 / 3
    // gives 16 pixels; the 2 bytes over are not drawn.
    const int64_t got = std::max<int64_t>(0, stream->Read(row.data(), stride));
    // Pixels whose bytes were all read; the rest of a short row stays white.
    const int32_t pixels = static_cast<int32_t>(std::min<int64_t>(w, got / b));
    auto* out = static_cast<uint8_t*>(bitmap->ScanLine(r));
    for (int32_t x = 0; x < pixels; ++x) {
      const uint8_t* p = row.data() + static_cast<size_t>(x) * static_cast<size_t>(b);
      // 24-bit pixels are stored blue, green, red.
      if (b == 1) {
        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = p[0];
      } else {
        // The first byte of a pixel goes to blue and the third to red. For RGBA the fourth byte is
        // stepped over through b and never drawn.
        out[3 * x] = p[0];
        out[3 * x + 1] = p[1];
        out[3 * x + 2] = p[2];
      }
    }
    // A short row means the stream has ended, so the rows below keep their white fill.
    if (got < stride) break;
    if (request.Skip > 0) {
      const int64_t at = stream->Position();
      // For a stride of 48 and a skip of 2 this moves 96 bytes on, or to the end if fewer are
      // left; the next read then returns nothing and ends the loop.
      const int64_t forward = std::min<int64_t>(stride * request.Skip, std::max<int64_t>(0, size - at));
      stream->SetPosition(at + forward);
    }
  }
}

// Builds the controls in code. RefreshBitmap reads all of them, so FCreating holds it back until
// the last line here, when they all exist.
THexImager::THexImager(TComponent* owner) : TForm(owner) {
  SetCaption(u"HexImager");
  Font()->SetName(u"Segoe UI");
  Font()->SetHeight(-12);
  SetBounds(Left(), Top(), kClientWidth, kClientHeight);

  Panel1 = new TPanel(this);
  Panel1->SetParent(this);
  Panel1->SetAlign(alTop);
  Panel1->SetHeight(kPanelHeight);
  Panel1->SetBevelOuter(bvNone);

  auto label = [this](const String& caption, int32_t left, int32_t width, bool translated) {
    auto* l = new TLabel97(this);
    l->SetParent(Panel1);
    l->SetAutoSize(false);
    l->SetBounds(left, 0, width, kPanelHeight);
    l->SetLayout(tlCenter);
    l->SetAlignment(taCenter);
    l->SetMultiLang(translated);
    l->SetCaption(caption);
    return l;
  };
  auto spin = [this](int32_t left, int32_t min, int32_t max, int32_t value) {
    auto* s = new TSpinEdit(this);
    s->SetParent(Panel1);
    s->SetBounds(left, 4, 64, 22);
    s->SetMinValue(min);
    s->SetMaxValue(max);
    s->SetValue(value);
    s->SetAlignment(taCenter);
    // Connected after the limits and the value are set, so the starting values raise no change
    // through this handler.
    s->OnChange = [this](TObject* sender) { CBFormatChange(sender); };
    return s;
  };
  Label1 = label(u"Size", 4, 32, true);
  SEWidth = spin(36, 1, 9999, 32);
  Label2 = label(u"x", 100, 16, false);
  // Starts at the maximum, so the paint box's height is the limit until the user picks a smaller
  // one.
  SEHeight = spin(116, 1, 9999, 9999);

  CBZoom = new TComboBox97(this);
  CBZoom->SetParent(Panel1);
  CBZoom->SetBounds(188, 4, 56, 22);
  CBZoom->SetAlignment(taCenter);
  // The item's index is the power of two: x8 is index 3, and 1 << 3 is 8. RefreshBitmap and
  // PictureRect shift by the index, so a new item must keep this order.
  for (const char16_t* z : {u"x1", u"x2", u"x4", u"x8", u"x16"}) CBZoom->Items()->Add(z);
  CBZoom->SetItemIndex(0);
  CBZoom->OnChange = [this](TObject* sender) { CBFormatChange(sender); };

  CBFormat = new TComboBox97(this);
  CBFormat->SetParent(Panel1);
  CBFormat->SetBounds(252, 4, 130, 22);
  // The order must match THexImagerFormat, since the item index is passed on as FormatIndex.
  for (const char16_t* f : {u"Grayscale 1 bpp", u"RGB 3 bpp", u"RGBA 4 bpp"}) CBFormat->Items()->Add(f);
  CBFormat->SetItemIndex(0);
  CBFormat->OnChange = [this](TObject* sender) { CBFormatChange(sender); };

  Label3 = label(u"Skip", 390, 32, true);
  SESkip = spin(424, 0, 9999, 0);

  PaintBox = new TPaintBox(this);
  PaintBox->SetParent(this);
  PaintBox->SetAlign(alClient);
  PaintBox->SetColor(clBtnShadow);
  PaintBox->OnPaint = [this](TObject* sender) { PaintBoxPaint(sender); };

  OnHide = [this](TObject* sender) { FormHide(sender); };
  OnResize = [this](TObject* sender) { FormResize(sender); };
  FCreating = false;
}

THexImager::~THexImager() = default;

void THexImager::RefreshBitmap() {
  if (FCreating) return;
  // Step 1: the drawn width and height never exceed the paint box.
  const int32_t w = std::min(SEWidth->Value(), PaintBox->Width());
  const int32_t h = std::min(SEHeight->Value(), PaintBox->Height());
  const int32_t zoom = std::max(0, CBZoom->ItemIndex());
  THexImagerRequest request;
  request.Position = FPosition;
  request.RowWidth = SEWidth->Value();
  request.Width = std::max(0, w);
  // Only the rows are reduced by the zoom: a height of 200 at x4 gives 50 rows, shown 200 high.
  // The width is not reduced, so a wide picture may run past the right edge when zoomed.
  request.Rows = std::max(0, h) >> zoom;
  request.FormatIndex = std::max(0, CBFormat->ItemIndex());
  request.ZoomIndex = zoom;
  request.Skip = SESkip->Value();
  if (!FBitmap) {
    FBitmap = std::make_unique<TBitmap>();
    FBitmap->SetPixelFormat(pf24bit);
    // A new bitmap has no content yet, so the comparison below must not find it up to date.
    FHasLast = false;
  }
  // Unchanged: the same stream, position, row width, picture size, format, zoom and skip.
  if (FHasLast && FStream == FLastStream && request.Position == FLastPosition && request.RowWidth == FLastRowWidth &&
      request.Width == FLastWidth && request.Rows == FLastRows && request.FormatIndex == FLastFormatIndex &&
      request.ZoomIndex == FLastZoom && request.Skip == FLastSkip)
    return;
  FLastPosition = request.Position;
  FLastFormatIndex = request.FormatIndex;
  FLastZoom = request.ZoomIndex;
  FLastSkip = request.Skip;
  FLastStream = FStream;
  FLastRowWidth = request.RowWidth;
  FLastWidth = request.Width;
  FLastRows = request.Rows;
  FHasLast = true;
  RenderHexImage(FStream, request, FBitmap.get());
  ++FDrawCount;
  PaintBox->Invalidate();
}

TRect THexImager::PictureRect() const {
  if (!FBitmap) return {};
  const int32_t f = 1 << std::max(0, CBZoom->ItemIndex());
  const int32_t pw = f * FBitmap->Width(), ph = f * FBitmap->Height();
  // A 32-pixel picture at x4 is 128 wide and starts at (600 - 128) / 2 = 236 in a box 600 wide. A
  // picture larger than the box would get a negative start, so it is set to 0 and its top left
  // corner stays in view.
  int32_t x = (PaintBox->Width() - pw) / 2, y = (PaintBox->Height() - ph) / 2;
  if (x < 1) x = 0;
  if (y < 1) y = 0;
  return {x, y, x + pw, y + ph};
}

void THexImager::PaintBoxPaint(TObject*) {
  TCanvas* canvas = PaintBox->Canvas();
  canvas->Brush()->SetColor(clBtnShadow);
  canvas->Brush()->SetStyle(bsSolid);
  canvas->FillRect(PaintBox->ClientRect());
  if (!FBitmap || FBitmap->Width() == 0 || FBitmap->Height() == 0) return;
  const TRect r = PictureRect();
  // The widths are equal only at x1, where a plain copy is enough.
  if (r.Width() == FBitmap->Width())
    canvas->Draw(r.Left, r.Top, FBitmap.get());
  else
    canvas->StretchDraw(r, FBitmap.get());
}

void THexImager::FormHide(TObject*) {
  // Gives the picture's memory back while the window is hidden; the next RefreshBitmap makes a new
  // bitmap and draws it in full.
  FBitmap.reset();
  FHasLast = false;
}

void THexImager::FormResize(TObject*) {
  // A resize while hidden reads nothing from the stream.
  if (Visible()) RefreshBitmap();
}

void THexImager::CBFormatChange(TObject*) { RefreshBitmap(); }

}  // namespace vt
