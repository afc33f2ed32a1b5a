/*
 * Holds equal-sized ARGB32 cells and draws them by index. Bitmaps enter through a step that turns
 * a mask into alpha 0, are cut or placed into cells of the list's size, and are stored; each
 * change to the stored cells then ends in the OnChange notification. Drawing works on a copy of
 * the cell, so tinting or greying leaves the stored pixels alone. A virtual list has no pixels of
 * its own making: it empties itself and refills from its collection, which picks or scales a
 * source for the list's size, through the same adding path.
 */
#include "platform/gui/ImgList.h"

namespace vt {

VT_IMPLEMENT_CLASS(TCustomImageList, TComponent)
VT_IMPLEMENT_CLASS(TImageList, TCustomImageList)
VT_IMPLEMENT_CLASS(TImageCollection, TComponent)
VT_IMPLEMENT_CLASS(TVirtualImageList, TCustomImageList)

TCustomImageList::TCustomImageList(TComponent* owner) : TComponent(owner) {}

TCustomImageList::TCustomImageList(TComponent* owner, int32_t width, int32_t height)
    : TComponent(owner), FWidth(width), FHeight(height) {}

void TCustomImageList::Changed() {
  if (OnChange) OnChange(this);
}

// An unchanged size returns early, keeping the images and raising no event. Any other size drops
// them, since the stored cells were cut for the old dimensions.
void TCustomImageList::SetSize(int32_t width, int32_t height) {
  if (width == FWidth && height == FHeight) return;
  FWidth = width;
  FHeight = height;
  FImages.clear();
  Changed();
}

// Places the image at the top left of a cell: what is larger is cropped, what is smaller is padded
// with transparent pixels.
QImage TCustomImageList::Normalize(const QImage& img) const {
  QImage out(FWidth, FHeight, QImage::Format_ARGB32);
  // A new QImage has uninitialised pixels, so the padding must be cleared. Source mode below then
  // copies alpha as it is instead of blending it.
  out.fill(0);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.drawImage(0, 0, img);
  return out;
}

namespace {

// Gives the bitmap's pixels a usable alpha. Unless it is 32-bit with an alpha format other than
// afIgnored, the alpha byte is forced to 255 first.
QImage WithMask(TBitmap* image, TBitmap* mask) {
  QImage img = image->ToImage();
  if (image->PixelFormat() != pf32bit || image->AlphaFormat() == afIgnored) {
    for (int y = 0; y < img.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
      for (int x = 0; x < img.width(); ++x) row[x] |= 0xFF000000u;
    }
  }
  if (mask && !mask->Empty()) {
    const QImage m = mask->ToImage();
    // Only the area shared by image and mask is visited, so pixels beyond a smaller mask keep
    // their alpha. Any mask pixel that is not black clears the image pixel, not just a white one.
    for (int y = 0; y < std::min(img.height(), m.height()); ++y) {
      auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
      const auto* mrow = reinterpret_cast<const QRgb*>(m.constScanLine(y));
      for (int x = 0; x < std::min(img.width(), m.width()); ++x)
        if ((mrow[x] & 0xFFFFFF) != 0) row[x] = 0;
    }
  }
  return img;
}

}  // namespace

int32_t TCustomImageList::AddImage(const QImage& image) {
  const int32_t first = Count();
  const QImage img = image.convertToFormat(QImage::Format_ARGB32);
  // Whole cells only: with FWidth 16, an image 40 wide gives 40 / 16 = 2 pieces and its last 8
  // columns are dropped, while one 10 wide still gives a single padded piece.
  const int pieces = std::max(1, img.width() / std::max(1, FWidth));
  for (int i = 0; i < pieces; ++i) FImages.push_back(Normalize(img.copy(i * FWidth, 0, FWidth, FHeight)));
  Changed();
  return first;
}

int32_t TCustomImageList::Add(TBitmap* image, TBitmap* mask) {
  if (!image || image->Empty()) return -1;
  return AddImage(WithMask(image, mask));
}

int32_t TCustomImageList::AddMasked(TBitmap* image, TColor maskColor) {
  if (!image || image->Empty()) return -1;
  QImage img = WithMask(image, nullptr);
  // The key is compared by RGB alone, so its alpha byte is masked off here and the pixel's below.
  // clDefault takes the bitmap's own transparent colour.
  const QRgb key = ToQColor(maskColor == clDefault ? image->TransparentColor() : maskColor).rgb() & 0xFFFFFF;
  for (int y = 0; y < img.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x)
      if ((row[x] & 0xFFFFFF) == key) row[x] = 0;
  }
  return AddImage(img);
}

// An index equal to Count() appends. Unlike Add, a wide image is not cut into pieces: only its top
// left cell is used.
void TCustomImageList::Insert(int32_t index, TBitmap* image, TBitmap* mask) {
  if (index < 0 || index > Count()) throw EInvalidOperation(u"Invalid image list index");
  FImages.insert(FImages.begin() + index, Normalize(WithMask(image, mask)));
  Changed();
}

void TCustomImageList::Replace(int32_t index, TBitmap* image, TBitmap* mask) {
  if (index < 0 || index >= Count()) throw EInvalidOperation(u"Invalid image list index");
  FImages[static_cast<size_t>(index)] = Normalize(WithMask(image, mask));
  Changed();
}

void TCustomImageList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) throw EInvalidOperation(u"Invalid image list index");
  FImages.erase(FImages.begin() + index);
  Changed();
}

void TCustomImageList::Clear() {
  FImages.clear();
  Changed();
}

// `to` is the final position, because the image is removed before it is inserted. Moving 0 to 2 in
// A B C D leaves B C D, then gives B C A D.
void TCustomImageList::Move(int32_t from, int32_t to) {
  if (from < 0 || from >= Count() || to < 0 || to >= Count()) throw EInvalidOperation(u"Invalid image list index");
  QImage img = FImages[static_cast<size_t>(from)];
  FImages.erase(FImages.begin() + from);
  FImages.insert(FImages.begin() + to, img);
  Changed();
}

bool TCustomImageList::GetBitmap(int32_t index, TBitmap* image) {
  if (!image || index < 0 || index >= Count()) return false;
  image->SetImage(FImages[static_cast<size_t>(index)]);
  // WithMask makes a bitmap marked afIgnored opaque, so this mark matters if the bitmap is later
  // added to a list again.
  image->SetAlphaFormat(afDefined);
  return true;
}

void TCustomImageList::Draw(TCanvas* canvas, int32_t x, int32_t y, int32_t index, bool enabled) {
  StretchDraw(canvas, Bounds(x, y, FWidth, FHeight), index, enabled);
}

// The steps build on each other: mask or highlight tint, background fill, greying, then the
// blended draw. A bad index draws nothing, whereas the editing methods throw.
void TCustomImageList::Draw(TCanvas* canvas, int32_t x, int32_t y, int32_t index, TDrawingStyle style, TImageType type,
                            bool enabled) {
  if (!canvas || index < 0 || index >= Count()) return;
  QPainter* p = canvas->Painter();
  if (!p) return;
  // The copy shares its pixels with the list until scanLine() detaches it, so the edits below do
  // not reach FImages.
  QImage img = FImages[static_cast<size_t>(index)];
  if (type == itMask) {
    for (int yy = 0; yy < img.height(); ++yy) {
      auto* row = reinterpret_cast<QRgb*>(img.scanLine(yy));
      for (int xx = 0; xx < img.width(); ++xx) row[xx] = qAlpha(row[xx]) ? 0xFF000000u : 0xFFFFFFFFu;
    }
  } else if (style == dsFocus || style == dsSelected) {
    const QColor h = ToQColor(clHighlight);
    const int k = style == dsFocus ? 64 : 128;
    for (int yy = 0; yy < img.height(); ++yy) {
      auto* row = reinterpret_cast<QRgb*>(img.scanLine(yy));
      for (int xx = 0; xx < img.width(); ++xx) {
        const QRgb c = row[xx];
        // A weighted mean in 256ths: with k = 64, a red of 0 and a highlight red of 200 give (0 *
        // 192 + 200 * 64) >> 8 = 50. Alpha is kept, so transparent pixels stay transparent.
        row[xx] = qRgba((qRed(c) * (256 - k) + h.red() * k) >> 8, (qGreen(c) * (256 - k) + h.green() * k) >> 8,
                        (qBlue(c) * (256 - k) + h.blue() * k) >> 8, qAlpha(c));
      }
    }
  }
  if (FBkColor != clNone && style != dsTransparent && type == itImage) {
    canvas->Brush()->SetColor(FBkColor);
    canvas->FillRect(Bounds(x, y, FWidth, FHeight));
  }
  // Runs after the tint, so a disabled selected image shows the grey of its tinted colours; alpha
  // 255 becomes 127.
  if (type == itImage && !enabled) {
    for (int yy = 0; yy < img.height(); ++yy) {
      auto* row = reinterpret_cast<QRgb*>(img.scanLine(yy));
      for (int xx = 0; xx < img.width(); ++xx) {
        const int g = qGray(row[xx]);
        row[xx] = qRgba(g, g, g, qAlpha(row[xx]) / 2);
      }
    }
  }
  p->save();
  p->setCompositionMode(QPainter::CompositionMode_SourceOver);
  p->drawImage(x, y, img);
  p->restore();
}

void TCustomImageList::StretchDraw(TCanvas* canvas, const TRect& r, int32_t index, bool enabled) {
  if (!canvas || index < 0 || index >= Count()) return;
  QPainter* p = canvas->Painter();
  if (!p) return;
  QImage img = FImages[static_cast<size_t>(index)];
  if (!enabled) {
    // Greyed: the luminance at half opacity.
    for (int yy = 0; yy < img.height(); ++yy) {
      auto* row = reinterpret_cast<QRgb*>(img.scanLine(yy));
      for (int xx = 0; xx < img.width(); ++xx) {
        const int g = qGray(row[xx]);
        row[xx] = qRgba(g, g, g, qAlpha(row[xx]) / 2);
      }
    }
  }
  p->save();
  p->setCompositionMode(QPainter::CompositionMode_SourceOver);
  p->drawImage(ToQRect(r), img);
  p->restore();
}

// ---- TImageCollection

TImageCollectionItem& TImageCollection::Add(const String& name) {
  FItems.push_back(TImageCollectionItem{name, {}});
  return FItems.back();
}

int32_t TImageCollection::GetIndexByName(StringView name) const {
  const QString wanted = QString::fromUtf16(name.data(), static_cast<qsizetype>(name.size()));
  for (size_t i = 0; i < FItems.size(); ++i) {
    const String& n = FItems[i].Name;
    // Lengths are compared first, which skips the case-insensitive comparison for most names. With
    // duplicate names the lowest index wins.
    if (n.size() == name.size() &&
        QString::fromUtf16(n.data(), static_cast<qsizetype>(n.size())).compare(wanted, Qt::CaseInsensitive) == 0)
      return static_cast<int32_t>(i);
  }
  return -1;
}

QImage TImageCollection::GetImage(int32_t index, int32_t w, int32_t h) const {
  if (index < 0 || index >= Count() || w <= 0 || h <= 0) return QImage();
  const std::vector<QImage>& sources = FItems[static_cast<size_t>(index)].SourceImages;
  const QImage* best = nullptr;
  for (const QImage& s : sources) {
    if (s.width() == w && s.height() == h) return s.convertToFormat(QImage::Format_ARGB32);
    // Keeps the source with the largest area, the earlier one on a tie. Sources of 16 × 16 and 32
    // × 32 asked for 24 × 24 yield the 32 × 32 one scaled down, stretched to w × h whatever its
    // proportions.
    if (!best || s.width() * s.height() > best->width() * best->height()) best = &s;
  }
  if (!best || best->isNull()) return QImage();
  // Scaled with premultiplied colours, so transparent pixels do not bleed into the edges.
  return best->convertToFormat(QImage::Format_ARGB32_Premultiplied)
      .scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
      .convertToFormat(QImage::Format_ARGB32);
}

// ---- TVirtualImageList

void TVirtualImageList::SetImageCollection(TImageCollection* collection) {
  FImageCollection = collection;
  Render();
}

void TVirtualImageList::AddItem(const TVirtualImageListItem& item) {
  FItems.push_back(item);
  Render();
}

void TVirtualImageList::ClearItems() {
  FItems.clear();
  Render();
}

void TVirtualImageList::EndUpdate() {
  // Updates nest, and only the outermost end renders. An end without a begin does nothing, so the
  // count cannot go negative.
  if (FUpdateCount > 0 && --FUpdateCount == 0) Render();
}

// The base class empties the list on a new size, so it must be filled again. Inside an update it
// stays empty until EndUpdate.
void TVirtualImageList::SetSize(int32_t width, int32_t height) {
  TCustomImageList::SetSize(width, height);
  Render();
}

// Rebuilds everything from FItems. Clear and each AddImage raise OnChange, so three items cause
// four events, and a handler can see a partly filled list.
void TVirtualImageList::Render() {
  if (FUpdateCount > 0) return;
  Clear();
  for (const TVirtualImageListItem& item : FItems) {
    QImage img = FImageCollection ? FImageCollection->GetImage(item.CollectionIndex, Width(), Height()) : QImage();
    if (img.isNull()) {
      // An item without image keeps its place, so indices stay those of the items.
      img = QImage(Width(), Height(), QImage::Format_ARGB32);
      img.fill(0);
    }
    // The image is exactly one cell wide, so AddImage stores one image per item and the indices
    // stay aligned.
    AddImage(img);
  }
}

}  // namespace vt
