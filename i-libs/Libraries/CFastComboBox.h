// CFastComboBox: the pick-only combo box drawn by the system itself (the analyzer's filter boxes,
// the tree view's combo cell editor). Its items live in a TXStringList it owns; the drop-down
// (TPopupListBoxForm with a TPopupListBox, UPopupListBox) shows them straight from that list and
// builds rows only for the items in view, so a box of hundreds of thousands of items opens at
// once. Typing selects the best-matching item, the wheel and the arrow keys step through the
// items, and OnChange is posted: it runs from the message loop, once per change of the selection,
// changes made by code included. The drop-down closes through a posted message too, after a
// validation, a cancellation, Enter, Escape, a loss of focus or any change of the items.
// Main thread only.
#pragma once

#include "Libraries/Strings.h"
#include "Libraries/UMultiLang.h"
#include "platform/gui/StdCtrls.h"

namespace vt {

class TPopupListBox;
class TPopupListBoxForm;

enum TFastComboBoxVisualStyle { cbvsDefault, cbvsFlat };

class TFastComboBox : public TCustomControl {
  VT_CLASS(TFastComboBox, TCustomControl)
 public:
  // Width 120, height 21, window colour, no selection, 16 rows, 13-pixel rows.
  explicit TFastComboBox(TComponent* AOwner);
  // Closes an open drop-down, then frees the items.
  ~TFastComboBox() override;

  // Opens the drop-down below the box (above it when it would pass the work area's bottom);
  // nothing when one is open or without items.
  void DoDropDown();
  // Closes the drop-down at once (its form is freed from the message loop).
  void DoCancelDropDown();
  // Closes the drop-down from the message loop.
  void DismissDropDown();
  // The selection moved by delta from the open list's (else the box's), kept within the items.
  void ItemIndexOffset(int32_t delta);
  void BeginUpdate();
  void EndUpdate();
  // Draws the box into any canvas.
  void DrawTo(TCanvas* destCanvas, const TRect& destRect);
  // The drop button within the rectangle r of the box.
  static TRect ButtonRect(const TRect& r);

  // The items (owned); Assign copies another list into them.
  TXStringList* Items() const { return FItems; }
  void SetItems(TStrings* v);
  int32_t ItemIndex() const { return FItemIndex; }
  // Out of range becomes -1; a change posts OnChange and repaints; an open list follows.
  void SetItemIndex(int32_t v);
  // The selected item, empty without a selection; setting selects the text's item (or none).
  String Text() const;
  void SetText(const String& v);
  // The object of the selected item; setting selects the first item holding it (none if absent).
  TObject* SelectedObject() const;
  void SetSelectedObject(TObject* v);
  bool DroppedDown() const { return FDDForm != nullptr; }
  void SetDroppedDown(bool v);
  int32_t ItemHeight() const { return FItemHeight; }
  // An open drop-down is opened again with the new height.
  void SetItemHeight(int32_t v);
  int32_t DropdownCount() const { return FDropdownCount; }
  void SetDropdownCount(int32_t v);
  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment v);
  TFastComboBoxVisualStyle VisualStyle() const { return FVisualStyle; }
  void SetVisualStyle(TFastComboBoxVisualStyle v);
  TComboBoxStyle Style() const { return FStyle; }
  void SetStyle(TComboBoxStyle v);
  bool Sorted() const { return FItems->Sorted(); }
  void SetSorted(bool v) { FItems->SetSorted(v); }
  TDuplicates Duplicates() const { return FItems->Duplicates(); }
  void SetDuplicates(TDuplicates v) { FItems->SetDuplicates(v); }
  bool ShowHighLight() const { return FShowHighLight; }
  void SetShowHighLight(bool v);
  bool MultiLang() const { return FMultiLang.Active; }
  void SetMultiLang(bool v);
  TDictionaryType MultiLangType() const { return FMultiLang.DicType; }
  void SetMultiLangType(TDictionaryType v);
  // The canvas being drawn on (during drawing only).
  TCanvas* CurrentCanvas() const { return FCurrentCanvas; }
  bool PressingButton() const { return FPressingButton; }
  // The open drop-down's form and list, or null.
  TPopupListBoxForm* DropDownForm() const { return FDDForm; }
  TPopupListBox* DropDownList() const { return FDDList; }

  TNotifyEvent OnChange;
  TNotifyEvent OnDropDown;
  TNotifyEvent OnCancelDropDown;
  TDrawItemEvent OnDrawItem;
  // Kept for forms that set it; this box has fixed-height rows and never calls it.
  TMeasureItemEvent OnMeasureItem;

  void Paint() override;
  void MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void MouseMove(TShiftState shift, int32_t x, int32_t y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  bool DoMouseWheel(TShiftState shift, int32_t wheelDelta, TPoint mousePos) override;
  void KeyDown(uint16_t& key, TShiftState shift) override;
  // Type-ahead: the character is consumed.
  void KeyPress(Char& key) override;
  // The item the type-ahead selects for the typed text: the first one that begins with all of it
  // (ignoring case), else the first of those sharing its longest beginning; -1 when no item shares
  // its first character (or when nothing is typed). On a sorted list that ignores case, a few
  // binary searches: one range of items for each place in the list's order that a typed letter's
  // case partners hold; the items are walked only when those ranges would pass a small number.
  static int32_t TypeAheadMatch(const TXStringList& items, StringView typed);
  void WndProc(TMessage& message) override;

 protected:
  // Calls OnChange unless the component is loading.
  virtual void Change();

 private:
  void ListValidated(TObject* sender);
  void ListCanceled(TObject* sender);
  void ListDrawItem(TWinControl* control, int32_t index, TRect rect, TOwnerDrawState state);
  void ItemsChanged(TObject* sender);
  void PostChange();
  bool OwnerDraw() const { return FStyle == csOwnerDrawFixed || FStyle == csOwnerDrawVariable; }

  TFastComboBoxVisualStyle FVisualStyle = cbvsDefault;
  TXStringList* FItems;
  int32_t FItemIndex = -1;
  int32_t FItemHeight = 13;
  bool FPressingButton = false;
  TAlignment FAlignment = taLeftJustify;
  int32_t FDropdownCount = 16;
  TComboBoxStyle FStyle = csDropDownList;
  TPopupListBoxForm* FDDForm = nullptr;
  TPopupListBox* FDDList = nullptr;
  TDateTime FLastKeyPress = 0;
  String FKeyPressBuffer;
  TCanvas* FCurrentCanvas = nullptr;
  bool FShowHighLight = true;
  bool FDropButtonHighlighted = false;
  TMultiLangRecord FMultiLang;
};

// The time within which typed characters extend the type-ahead buffer: 1.25 s in days.
inline constexpr TDateTime cFastComboTypeAheadDays = 0.000014467592592592593;

}  // namespace vt
