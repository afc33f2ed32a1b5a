// CSIImageList: the standard-icon image list, an image list whose images are chosen by icon name
// (StandardImages) and rendered at the list's size from the standard icon collection
// (UStandardIcons). Disabled images are drawn greyed by the image list itself. It may be created
// without an owner. Main thread.
#pragma once

#include "Libraries/UStandardIcons.h"
#include "platform/gui/ImgList.h"
#include "platform/rtl/StringsBase.h"

namespace vt {

class TSIImageList : public TVirtualImageList {
  VT_CLASS(TSIImageList, TVirtualImageList)
 public:
  explicit TSIImageList(TComponent* owner = nullptr);
  ~TSIImageList() override;

  // The icon names, in image order (owned by the list).
  TStrings* StandardImages() const { return FStandardImages; }
  // Takes a copy of the names, then prepares the list.
  void SetStandardImages(TStrings* value);
  // The same from a comma text ("Sb_Std_Undo,Sb_Std_Cut"; names ignore case).
  void SetStandardImages(StringView commaText);

  void Loaded() override;
  // Nothing for an empty name list (the list keeps what it has). Otherwise the items become one
  // per name, in order, each showing the collection item of that name; internalCall first removes
  // the rendered images.
  void PrepareList(bool internalCall);
  // Draws image idx transparently; ppi is not used (the list is already at its size).
  void DrawTransparent(TCanvas* canvas, int32_t x, int32_t y, int32_t idx, int32_t ppi);
  // Sizes image to the list's width × height when it differs and draws image Index on it at
  // (0, 0). Always true.
  bool GetBitmap(int32_t Index, TBitmap* Image);

 private:
  TStringList* FStandardImages;
  bool FLoaded = false;
};

}  // namespace vt
