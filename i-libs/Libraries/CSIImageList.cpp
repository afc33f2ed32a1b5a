#include "Libraries/CSIImageList.h"

namespace vt {

VT_IMPLEMENT_CLASS(TSIImageList, TVirtualImageList)

TSIImageList::TSIImageList(TComponent* owner) : TVirtualImageList(owner), FStandardImages(new TStringList()) {}

TSIImageList::~TSIImageList() { delete FStandardImages; }

void TSIImageList::SetStandardImages(TStrings* value) {
  FStandardImages->Assign(value);
  PrepareList(false);
}

void TSIImageList::SetStandardImages(StringView commaText) {
  FStandardImages->SetCommaText(commaText);
  PrepareList(false);
}

void TSIImageList::Loaded() {
  FLoaded = true;
  PrepareList(false);
  TVirtualImageList::Loaded();
}

void TSIImageList::PrepareList(bool internalCall) {
  if (FStandardImages->Count() == 0) return;
  if (internalCall) Clear();
  TImageCollection* collection = StandardIconCollection();
  BeginUpdate();
  // The items are replaced, not appended to: each preparation gives exactly one image per name,
  // so an image's index is its name's index however often the names are set.
  ClearItems();
  for (int i = 0; i < FStandardImages->Count(); ++i) {
    const String name = FStandardImages->Strings(i);
    AddItem(TVirtualImageListItem{name, name, collection->GetIndexByName(name)});
  }
  SetImageCollection(collection);
  EndUpdate();
}

void TSIImageList::DrawTransparent(TCanvas* canvas, int32_t x, int32_t y, int32_t idx, int32_t ppi) {
  (void)ppi;
  DrawImageListTransparent(canvas, x, y, this, idx);
}

bool TSIImageList::GetBitmap(int32_t Index, TBitmap* Image) {
  if (Image->Width() != Width() || Image->Height() != Height()) Image->SetSize(Width(), Height());
  DrawTransparent(Image->Canvas(), 0, 0, Index, 96);
  if (Image->OnChange) Image->OnChange(Image);
  return true;
}

}  // namespace vt
