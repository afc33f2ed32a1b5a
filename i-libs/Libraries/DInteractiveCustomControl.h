// DInteractiveCustomControl: the shared menus of the custom-drawn controls: the scroll-bar context
// menu and the tree view's column menus, in one data module created on first use (without owner)
// and freed at the graphics library's shut-down. Main thread only.
#pragma once

#include "Libraries/UPellinComps.h"
#include "platform/gui/Forms.h"
#include "platform/gui/ImgList.h"

namespace vt {

class TICCScrollBar;

class TDMInteractiveCustomControl : public TDataModule {
  VT_CLASS(TDMInteractiveCustomControl, TDataModule)
 public:
  // Builds the menus with their French captions, then DataModuleCreate.
  explicit TDMInteractiveCustomControl(TComponent* owner);
  ~TDMInteractiveCustomControl() override;

  // English captions when the reference language is English (primary id 9).
  void DataModuleCreate(TObject* Sender);
  // Each command works on CurrentScrollBar and does nothing without one.
  void MIScrollHereClick(TObject* Sender);
  void MIScrollTopClick(TObject* Sender);
  void MIScrollBottomClick(TObject* Sender);
  void MIScrollPreviousClick(TObject* Sender);
  void MIScrollNextClick(TObject* Sender);

  TPopupMenu97* PMScrollBar;
  TMenuItem* MIScrollHere;
  TMenuItem* N1;
  TMenuItem* MIScrollTop;
  TMenuItem* MIScrollBottom;
  TMenuItem* N2;
  TMenuItem* MIScrollPrevious;
  TMenuItem* MIScrollNext;
  // The image list of every menu of the module: a standard-icon list (no names chosen).
  TCustomImageList* SIImageList;
  // Filled by the tree view.
  TPopupMenu97* PMColumn;
  TPopupMenu97* PMColumnSize;
  TMenuItem* MIColumnAutoWidth;
  TMenuItem* MIColumnMinWidth;
  TMenuItem* MIColumnCustomWidth;

  // The bar whose menu is open; cleared when that bar is freed.
  TICCScrollBar* CurrentScrollBar = nullptr;
};

// The shared data module, created on first use.
TDMInteractiveCustomControl* DMInteractiveCustomControl();
// The module when it exists, else null (never creates it).
TDMInteractiveCustomControl* DMInteractiveCustomControlIfCreated();
// Frees the module (graphics library shut-down).
void FinalizeDInteractiveCustomControl();

}  // namespace vt
