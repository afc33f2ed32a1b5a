// ImgList: the image list, a row of same-sized images drawn by index. Images are kept as 32-bit
// images with alpha (a mask or a mask colour becomes alpha 0); drawing blends them. Main thread.
//
// `TImageCollection` keeps named images at their own sizes, and `TVirtualImageList` is an image
// list whose images are items of a collection, rendered at the list's size.
#pragma once

#include <vector>

#include "platform/gui/Graphics.h"

namespace vt {

enum TDrawingStyle { dsFocus, dsSelected, dsNormal, dsTransparent };
enum TImageType { itImage, itMask };
enum TColorDepth { cdDeviceDependent, cd4Bit, cd8Bit, cd16Bit, cd24Bit, cd32Bit };

class TCustomImageList : public TComponent {
  VT_CLASS(TCustomImageList, TComponent)
 public:
  explicit TCustomImageList(TComponent* owner);
  TCustomImageList(TComponent* owner, int32_t width, int32_t height);

  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  // Changing the size clears the list, as on the original platform.
  virtual void SetSize(int32_t width, int32_t height);
  void SetWidth(int32_t w) { SetSize(w, FHeight); }
  void SetHeight(int32_t h) { SetSize(FWidth, h); }
  int32_t Count() const { return static_cast<int32_t>(FImages.size()); }
  TColor BkColor() const { return FBkColor; }
  void SetBkColor(TColor c) { FBkColor = c; }
  TDrawingStyle DrawingStyle() const { return FDrawingStyle; }
  void SetDrawingStyle(TDrawingStyle s) { FDrawingStyle = s; }
  // The depth the images are kept at (here always 32 bits with alpha; the value is what callers
  // asked for and read back).
  TColorDepth ColorDepth() const { return FColorDepth; }
  void SetColorDepth(TColorDepth d) { FColorDepth = d; }

  // Adds the image (cut into Width-wide pieces when wider); a mask's white pixels become
  // transparent. Returns the index of the first image added.
  int32_t Add(TBitmap* image, TBitmap* mask);
  // The same with the pixels of maskColor transparent.
  int32_t AddMasked(TBitmap* image, TColor maskColor);
  int32_t AddImage(const QImage& image);
  void Insert(int32_t index, TBitmap* image, TBitmap* mask);
  void Replace(int32_t index, TBitmap* image, TBitmap* mask);
  void Delete(int32_t index);
  void Clear();
  void Move(int32_t from, int32_t to);

  // Copies image `index` into the bitmap (32-bit, alpha kept, AlphaFormat afDefined).
  bool GetBitmap(int32_t index, TBitmap* image);
  const QImage& Image(int32_t index) const { return FImages.at(static_cast<size_t>(index)); }
  // Draws the image with its alpha; disabled images are drawn greyed.
  void Draw(TCanvas* canvas, int32_t x, int32_t y, int32_t index, bool enabled = true);
  // dsFocus / dsSelected blend the image with the highlight colour (25% / 50%); with a BkColor
  // other than clNone the background is filled first; itMask draws the mask (black where opaque,
  // white where transparent).
  void Draw(TCanvas* canvas, int32_t x, int32_t y, int32_t index, TDrawingStyle style, TImageType type, bool enabled);
  void StretchDraw(TCanvas* canvas, const TRect& r, int32_t index, bool enabled = true);

  TNotifyEvent OnChange;

 private:
  QImage Normalize(const QImage& img) const;
  void Changed();
  int32_t FWidth = 16;
  int32_t FHeight = 16;
  TColor FBkColor = clNone;
  TDrawingStyle FDrawingStyle = dsNormal;
  TColorDepth FColorDepth = cd32Bit;
  std::vector<QImage> FImages;
};

class TImageList : public TCustomImageList {
  VT_CLASS(TImageList, TCustomImageList)
 public:
  using TCustomImageList::TCustomImageList;
};

// One named image of a collection, with its source images (the same picture at one or more
// sizes; 32-bit with alpha, not premultiplied).
struct TImageCollectionItem {
  String Name;
  std::vector<QImage> SourceImages;
};

// Named images, each kept at the sizes it was given; lists render them at their own size.
class TImageCollection : public TComponent {
  VT_CLASS(TImageCollection, TComponent)
 public:
  explicit TImageCollection(TComponent* owner) : TComponent(owner) {}

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // A new item at the end (the reference stays valid until the next Add or Clear).
  TImageCollectionItem& Add(const String& name);
  const TImageCollectionItem& Items(int32_t index) const { return FItems.at(static_cast<size_t>(index)); }
  void Clear() { FItems.clear(); }
  // The first item of that name, compared ignoring case ("Sb_Std_Undo" finds SB_STD_UNDO); -1.
  int32_t GetIndexByName(StringView name) const;
  // The item at w × h: its source of that size, else its largest source scaled smoothly; a null
  // image for an index out of range or an item without source.
  QImage GetImage(int32_t index, int32_t w, int32_t h) const;

 private:
  std::vector<TImageCollectionItem> FItems;
};

// An item of a virtual image list: the collection item it shows, by index (-1: none) and name.
struct TVirtualImageListItem {
  String Name;
  String CollectionName;
  int32_t CollectionIndex = -1;
};

// An image list whose images are the collection's items of its own items, drawn at the list's
// size; the images follow every change of the items, the collection or the size. The collection
// is not owned and must outlive the list's use of it.
class TVirtualImageList : public TCustomImageList {
  VT_CLASS(TVirtualImageList, TCustomImageList)
 public:
  explicit TVirtualImageList(TComponent* owner) : TCustomImageList(owner) {}

  TImageCollection* ImageCollection() const { return FImageCollection; }
  void SetImageCollection(TImageCollection* collection);
  int32_t ItemCount() const { return static_cast<int32_t>(FItems.size()); }
  const TVirtualImageListItem& Item(int32_t index) const { return FItems.at(static_cast<size_t>(index)); }
  void AddItem(const TVirtualImageListItem& item);
  void ClearItems();
  // Changes between the two are rendered once, at EndUpdate.
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  void SetSize(int32_t width, int32_t height) override;

 private:
  void Render();
  TImageCollection* FImageCollection = nullptr;
  std::vector<TVirtualImageListItem> FItems;
  int FUpdateCount = 0;
};

}  // namespace vt
