// ImgList: the image list, a row of same-sized images drawn by index. Images are kept as 32-bit
// images with alpha (a mask or a mask colour becomes alpha 0); drawing blends them. Main thread.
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
  void SetSize(int32_t width, int32_t height);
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

}  // namespace vt
