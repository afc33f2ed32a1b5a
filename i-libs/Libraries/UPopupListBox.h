// UPopupListBox: the drop-down list of the fast combo box. TPopupListBox draws the rows of a
// string list it does not own on the interactive custom control: each row in view is a hit area
// (rows exist only for the items shown), with a vertical scroll bar when not all items fit. It
// tracks the item under the mouse and reports a validation (a press and release on a row), a
// cancellation (a press outside the list) and each selection change through its events.
// TPopupListBoxForm is the borderless window that hosts it.
//
// Linux decisions (made once, here):
// - The form is a frameless Qt popup shown without activation. While it is open Qt hands it every
//   mouse press, on any window of the program: that is the list's mouse capture. Presses, moves,
//   releases and wheel turns that reach the form outside the list go to the list (a press outside
//   its client rectangle cancels), never to Qt's own popup closing: the form closes only when its
//   combo box dismisses it. A press that cancels is consumed, as a captured press would be (no
//   replay to the window under it).
// - Keys that Qt hands the open popup go to the combo box that opened it (form's Tag), which keeps
//   the focus meanwhile. Should the window system hide the popup (the program loses the
//   activation), the box is asked to dismiss it.
// - No drop shadow: the window manager decides on shadows.
// Main thread only.
#pragma once

#include "Libraries/CInteractiveCustomControl.h"
#include "platform/gui/StdCtrls.h"

namespace vt {

class TPopupListBox;

// A row of the list; Command holds the item index, ParamString its text, Param its object.
class TICCItemAreaBase : public TICCSquareArea {
  VT_CLASS(TICCItemAreaBase, TICCSquareArea)
 public:
  explicit TICCItemAreaBase(TInteractiveCustomControl* owner) : TICCSquareArea(owner) {}
  // Hovering a row selects it.
  void DoMouseMove(int32_t x, int32_t y) override;
  // A press on a row makes the next release a validation.
  void DoMouseDown(int32_t x, int32_t y) override;

 protected:
  TPopupListBox* List() const;
  // Brush and font colours of the row: the highlight for the selected item.
  void PrepareCanvas(TCanvas* canvas) const;
};

// A row drawing its (translated) text.
class TICCItemAreaDefault : public TICCItemAreaBase {
  VT_CLASS(TICCItemAreaDefault, TICCItemAreaBase)
 public:
  explicit TICCItemAreaDefault(TInteractiveCustomControl* owner) : TICCItemAreaBase(owner) {}
  using TICCSquareArea::DoCustomPaint;
  void DoCustomPaint(TCanvas* canvas, TBMPWRRenderer* renderer) override;
};

// A row drawn by the list's OnDrawItem.
class TICCItemAreaCustom : public TICCItemAreaBase {
  VT_CLASS(TICCItemAreaCustom, TICCItemAreaBase)
 public:
  explicit TICCItemAreaCustom(TInteractiveCustomControl* owner) : TICCItemAreaBase(owner) {}
  using TICCSquareArea::DoCustomPaint;
  void DoCustomPaint(TCanvas* canvas, TBMPWRRenderer* renderer) override;
};

class TPopupListBox : public TInteractiveCustomControl {
  VT_CLASS(TPopupListBox, TInteractiveCustomControl)
 public:
  // ItemIndex -1, ItemHeight 13, left-justified, AutoFocus off.
  explicit TPopupListBox(TComponent* AOwner);
  ~TPopupListBox() override;

  // The items shown: the owner's list, not copied and not owned.
  TStrings* Items() const { return FItems; }
  void SetItems(TStrings* v);
  int32_t ItemIndex() const { return FItemIndex; }
  // Clamped to -1 .. count - 1; a change scrolls the item into view and calls DoChange.
  void SetItemIndex(int32_t v);
  int32_t TopIndex() const { return FTopIndex; }
  // Not clamped.
  void SetTopIndex(int32_t v);
  int32_t ItemHeight() const { return FItemHeight; }
  void SetItemHeight(int32_t v);
  int32_t ItemsVisible() const { return FItemsVisible; }
  void SetItemsVisible(int32_t v);
  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment v);
  const TMultiLangRecord& MultiLang() const { return FMultiLang; }
  void SetMultiLang(const TMultiLangRecord& v);
  // The canvas an owner-drawn row is being drawn on.
  TCanvas* CurrentCanvas() const { return FCurrentCanvas; }
  // The vertical scroll bar, present only while not all items fit (owned).
  TICCScrollBar* ScrollBar() const { return FScrollBar; }
  // A row has received a press since the list appeared.
  bool GotMouseDown() const { return FGotMouseDown; }

  // Height := ItemsVisible rows; TopIndex kept so that the last row shows an item.
  void UpdateLayout();
  void RemoveScrollBar();
  // Takes the mouse so that later presses anywhere reach the list. Inside its popup form the
  // popup already has every press, so this only matters for a list on an ordinary window.
  void TakeMouseCapture();

  TDrawItemEvent OnDrawItem;
  TNotifyEvent OnValidated;
  TNotifyEvent OnCanceled;
  TNotifyEvent OnChange;

  void MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  // Through the scroll bar: one notch (120) moves 6 rows; not handled without a bar.
  bool DoMouseWheel(TShiftState shift, int32_t wheelDelta, TPoint mousePos) override;

 protected:
  virtual void DoValidated();
  virtual void DoCanceled();
  virtual void DoChange();
  QWidget* CreateWidget() override;
  void RenderToCache(TCanvas* canvas, TBMPWRRenderer* renderer) override;

 private:
  friend class TICCItemAreaBase;
  friend class TICCItemAreaCustom;
  void ScrollBarChange(TObject* sender);
  void RegainPopupGrab();

  TStrings* FItems = nullptr;
  int32_t FItemIndex = -1;
  int32_t FTopIndex = 0;
  int32_t FItemHeight = 13;
  int32_t FItemsVisible = 0;
  TAlignment FAlignment = taLeftJustify;
  TMultiLangRecord FMultiLang;
  TICCScrollBar* FScrollBar = nullptr;
  bool FGotMouseDown = false;
  TCanvas* FCurrentCanvas = nullptr;
};

// The window of the drop-down: no border, on top, never activated, framed in FrameColor.
class TPopupListBoxForm : public TForm {
  VT_CLASS(TPopupListBoxForm, TForm)
 public:
  // The platform's CreateNew: position as designed, no border, stay on top, window colour.
  explicit TPopupListBoxForm(TComponent* AOwner);
  ~TPopupListBoxForm() override;

  TColor FrameColor = clWindowFrame;

  // The list that input reaching the form outside the list goes to (the box sets it).
  TPopupListBox* List() const { return FList; }
  void SetList(TPopupListBox* list) { FList = list; }
  // Shows the form without activating it (the platform's SW_SHOWNOACTIVATE).
  void ShowNoActivate();

  void MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void MouseMove(TShiftState shift, int32_t x, int32_t y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  bool DoMouseWheel(TShiftState shift, int32_t wheelDelta, TPoint mousePos) override;
  void KeyDown(uint16_t& key, TShiftState shift) override;
  void KeyPress(Char& key) override;
  void PaintWidget(QPainter* painter) override;
  void WidgetHidden() override;

 protected:
  QWidget* CreateWidget() override;

 private:
  // The control of the form's Tag (the combo box that opened it), or null.
  TWinControl* TagControl() const;
  TPopupListBox* FList = nullptr;
  TCanvas FCanvas;
};

}  // namespace vt
