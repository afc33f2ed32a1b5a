// StdCtrls: the standard controls' types, the label and the least edit controls.
//
// A label is a non-windowed control that draws its caption on its parent's background
// (Transparent) or on its Color; with AutoSize it takes the size of its text whenever the text,
// the font or the wrapping changes, keeping its right edge when right-aligned. The label measures
// and draws through the one virtual DoDrawText, which subclasses override to change what is drawn
// and how; AdjustBounds is virtual for the same reason.
//
// TCustomEdit is a one-line edit over a QLineEdit, TCustomMemo (an edit of the same family, as on
// the original platform) a multi-line one over a QPlainTextEdit. Both keep the control's Text in
// step with the widget's text both ways (OnChange after each change) and answer the edit-control messages EM_POSFROMCHAR and
// EM_CHARFROMPOS from the widget's own text layout, at the current scroll position:
//   EM_POSFROMCHAR (wParam: 0-based character index) answers the client position of the character
//     packed as x in the low 16 bits and y in the high 16 bits, or all ones (-1) for an index at or
//     past the end of the text.
//   EM_CHARFROMPOS (lParam: the client point packed as signed 16-bit x low and y high) answers the
//     0-based index of the character whose cell holds the point (the text's length past its end),
//     at full width: the original packs a line number into the high 16 bits and so wraps past
//     65,535 characters; here the line is not reported.
// The memo's text separates lines with a single "\n" (the widget's own), so character indexes of
// the messages and of Text agree. Subclasses paint over the widget after it has painted
// (WidgetPainted: the memo's text area, then its frame) and get the context menu first; an edit
// without PopupMenu shows Qt's own. TCheckBox is a custom-drawn control with the platform's
// state cycle. Main thread only.
#pragma once

#include <algorithm>
#include <functional>

#include "platform/gui/Controls.h"
#include "platform/gui/Forms.h"

class QLineEdit;
class QPlainTextEdit;

namespace vt {

enum : uint32_t {
  EM_GETSEL = 0x00B0, EM_SETSEL = 0x00B1, EM_REPLACESEL = 0x00C2, EM_CANUNDO = 0x00C6, EM_UNDO = 0x00C7,
  EM_POSFROMCHAR = 0x00D6, EM_CHARFROMPOS = 0x00D7,
};

// The kinds of combo box.
enum TComboBoxStyle { csDropDown, csSimple, csDropDownList, csOwnerDrawFixed, csOwnerDrawVariable };

// Owner drawing of list rows: the control, the item's index, its rectangle and state.
using TDrawItemEvent = std::function<void(TWinControl* control, int32_t index, TRect rect, TOwnerDrawState state)>;
// The height of a variable-height row.
using TMeasureItemEvent = std::function<void(TWinControl* control, int32_t index, int32_t& height)>;

// Where a label whose text does not fit its width is cut and given an ellipsis.
enum TEllipsisPosition { epNone, epPathEllipsis, epEndEllipsis, epWordEllipsis };

class TCustomLabel : public TGraphicControl {
  VT_CLASS(TCustomLabel, TGraphicControl)
 public:
  explicit TCustomLabel(TComponent* owner);

  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment v);
  TTextLayout Layout() const { return FLayout; }
  void SetLayout(TTextLayout v);
  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool v);
  bool WordWrap() const { return FWordWrap; }
  void SetWordWrap(bool v);
  // An ampersand marks the accelerator letter (drawn underlined) when set.
  bool ShowAccelChar() const { return FShowAccelChar; }
  void SetShowAccelChar(bool v);
  bool Transparent() const { return FTransparent; }
  void SetTransparent(bool v);
  // The ellipsis drawn where the text is clipped (epNone: cut at the edge).
  TEllipsisPosition EllipsisPosition() const { return FEllipsisPosition; }
  void SetEllipsisPosition(TEllipsisPosition v);

  void Paint() override;
  void WndProc(TMessage& message) override;
  void Loaded() override;

  // Measures (flags with DT_CALCRECT: r receives the extent) or draws the label text in r.
  virtual void DoDrawText(TRect& r, uint32_t flags);
  // Resizes the label to its text when AutoSize is set and the label is not being loaded.
  virtual void AdjustBounds();

 protected:
  // The text drawn: the caption.
  virtual String GetLabelText() { return Caption(); }

 private:
  TAlignment FAlignment = taLeftJustify;
  TTextLayout FLayout = tlTop;
  bool FAutoSize = true;
  bool FWordWrap = false;
  bool FShowAccelChar = true;
  bool FTransparent = false;
  TEllipsisPosition FEllipsisPosition = epNone;
};

class TLabel : public TCustomLabel {
  VT_CLASS(TLabel, TCustomLabel)
 public:
  explicit TLabel(TComponent* owner) : TCustomLabel(owner) {}
};

// The horizontal DT_* flag of an alignment.
uint32_t AlignmentToDrawTextFlag(TAlignment a);

// The kinds of scroll bars of a memo.
enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

// The states of a check box.
enum TCheckBoxState { cbUnchecked, cbChecked, cbGrayed };

// The one edit class of both kinds. Selection positions are 0-based character indexes of Text.
// Messages answered through Perform besides the two above: EM_SETSEL (wParam start, lParam end;
// -1 as start removes the selection, -1 as end reaches the text's end), EM_GETSEL (start in the
// low 32 bits, end in the high ones), EM_CANUNDO, EM_UNDO and EM_REPLACESEL (wParam non-zero: the
// replacement can be undone; lParam a const String*).
class TCustomEdit : public TWinControl {
  VT_CLASS(TCustomEdit, TWinControl)
 public:
  explicit TCustomEdit(TComponent* owner) : TCustomEdit(owner, false) {}

  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool v);
  int32_t SelStart() const;
  // Moves the cursor there, removing the selection.
  void SetSelStart(int32_t v);
  int32_t SelLength() const;
  // Selects from SelStart on.
  void SetSelLength(int32_t v);
  String SelText() const;
  // Replaces the selection (or inserts at the cursor); as on the platform this cannot be undone
  // and empties the undo history.
  void SetSelText(const String& v);
  // Replaces the selection, undoable only when canUndo is set (EM_REPLACESEL).
  void ReplaceSelection(const String& v, bool canUndo);
  bool CanUndo() const;
  void Undo();
  void CutToClipboard();
  void CopyToClipboard();
  void PasteFromClipboard();
  // Deletes the selected text (undoable).
  void ClearSelection();
  void SelectAll();
  // A non-zero character masks every character shown (one-line edits).
  Char PasswordChar() const { return FPasswordChar; }
  void SetPasswordChar(Char v);
  // Only digits can be typed (one-line edits).
  bool NumbersOnly() const { return FNumbersOnly; }
  void SetNumbersOnly(bool v);

  // After every change of Text, typed or set by code.
  TNotifyEvent OnChange;

  void WndProc(TMessage& message) override;

  // Platform layer: the widget has painted (for a memo: its text area, the painter translated to
  // client coordinates; then its frame, with frame true and the painter on the whole control).
  virtual void WidgetPainted(QPainter* painter, bool frame);
  // Platform layer: a context menu was asked for at a screen point; false leaves Qt's own menu.
  bool WidgetContextMenu(TPoint screenPos);

 protected:
  // The widget is made during construction (TabStop needs it), so the kind is chosen here.
  TCustomEdit(TComponent* owner, bool multiLine);
  QWidget* CreateWidget() override;
  // Calls OnChange.
  virtual void Change();
  // The widget's text and its replacement (the text is the control's, kept in step).
  virtual String WidgetText() const;
  virtual void SetWidgetText(const String& text);
  // The client position of the character at index (0 .. length - 1); false past the end.
  virtual bool PosFromChar(int32_t index, TPoint& pos) const;
  // The index of the character whose cell holds the client point; the length past the end.
  virtual int32_t CharFromPos(TPoint pos) const;
  // The selection as 0-based start and end of the widget's text, and its replacement.
  virtual void GetSelection(int32_t& start, int32_t& end) const;
  virtual void SetSelection(int32_t start, int32_t end);
  // Called by the widget whenever its text changes (typing or code).
  void WidgetTextChanged();

 private:
  QLineEdit* LineEdit() const;
  bool FMultiLine;
  bool FReadOnly = false;
  bool FSyncing = false;
  Char FPasswordChar = 0;
  bool FNumbersOnly = false;
};

class TMemoStrings;
class TStrings;

class TCustomMemo : public TCustomEdit {
  VT_CLASS(TCustomMemo, TCustomEdit)
 public:
  explicit TCustomMemo(TComponent* owner);
  ~TCustomMemo() override;

  // The text's lines (owned by the memo): reading and writing them reads and writes Text.
  TStrings* Lines() const;
  void SetLines(TStrings* v);
  bool WordWrap() const { return FWordWrap; }
  void SetWordWrap(bool v);
  // Enter inserts a line break; without it only Ctrl+Enter does.
  bool WantReturns() const { return FWantReturns; }
  void SetWantReturns(bool v) { FWantReturns = v; }
  // Tab inserts a tab; without it Tab moves the focus.
  bool WantTabs() const { return FWantTabs; }
  void SetWantTabs(bool v);
  TScrollStyle ScrollBars() const { return FScrollBars; }
  void SetScrollBars(TScrollStyle v);
  // The selection is shown only while the memo has the focus.
  bool HideSelection() const { return FHideSelection; }
  void SetHideSelection(bool v);
  // bsSingle draws the sunken frame, bsNone none.
  TFormBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TFormBorderStyle v);

  void KeyDown(uint16_t& key, TShiftState shift) override;

 protected:
  String WidgetText() const override;
  void SetWidgetText(const String& text) override;
  bool PosFromChar(int32_t index, TPoint& pos) const override;
  int32_t CharFromPos(TPoint pos) const override;
  void GetSelection(int32_t& start, int32_t& end) const override;
  void SetSelection(int32_t start, int32_t end) override;

 private:
  QPlainTextEdit* PlainTextEdit() const;
  TMemoStrings* FLines;
  bool FWordWrap = true;
  bool FWantReturns = true;
  bool FWantTabs = false;
  TScrollStyle FScrollBars = ssNone;
  bool FHideSelection = true;
  TFormBorderStyle FBorderStyle = bsSingle;
};

// The check box: a box and its caption on the right (taRightJustify, the default) or on the
// left. A click or Space (released) moves the state on: unchecked to checked (to grayed first
// when AllowGrayed), checked to unchecked, grayed to checked. Every change of the state, by the
// user or by code, runs OnClick.
// The platform look paints the classic box; subclasses paint in Paint.
class TCheckBox : public TCustomControl {
  VT_CLASS(TCheckBox, TCustomControl)
 public:
  explicit TCheckBox(TComponent* owner);

  TCheckBoxState State() const { return FState; }
  void SetState(TCheckBoxState v);
  bool Checked() const { return FState == cbChecked; }
  void SetChecked(bool v) { SetState(v ? cbChecked : cbUnchecked); }
  bool AllowGrayed() const { return FAllowGrayed; }
  void SetAllowGrayed(bool v) { FAllowGrayed = v; }
  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment v);

  void Click() override;
  void KeyUp(uint16_t& key, TShiftState shift) override;
  void Paint() override;

 protected:
  // The next state of a click.
  void Toggle();

 private:
  TCheckBoxState FState = cbUnchecked;
  bool FAllowGrayed = false;
  TAlignment FAlignment = taRightJustify;
  bool FClicking = false;
};

}  // namespace vt

namespace vt {

// The scroll bar control (a QScrollBar). Qt's range rule: Position takes every value from Min to
// Max, PageSize only sizes the thumb and LargeChange is the page jump (both Qt's page step: the
// last one set wins). Every change of Position, by the user or by code, runs OnChange once.
enum TScrollBarKind { sbHorizontal, sbVertical };

class TScrollBar : public TWinControl {
  VT_CLASS(TScrollBar, TWinControl)
 public:
  explicit TScrollBar(TComponent* owner);
  TScrollBarKind Kind() const { return FKind; }
  void SetKind(TScrollBarKind v);
  int32_t Min() const { return FMin; }
  int32_t Max() const { return FMax; }
  // Max below Min becomes Min; the position is kept within the range.
  void SetMin(int32_t v) { SetParams(FPosition, v, std::max(v, FMax)); }
  void SetMax(int32_t v) { SetParams(FPosition, std::min(FMin, v), v); }
  int32_t Position() const { return FPosition; }
  void SetPosition(int32_t v) { SetParams(v, FMin, FMax); }
  void SetParams(int32_t position, int32_t min, int32_t max);
  int32_t PageSize() const { return FPageSize; }
  void SetPageSize(int32_t v);
  int32_t SmallChange() const { return FSmallChange; }
  void SetSmallChange(int32_t v);
  int32_t LargeChange() const { return FLargeChange; }
  void SetLargeChange(int32_t v);
  TNotifyEvent OnChange;

 protected:
  QWidget* CreateWidget() override;

 private:
  void Apply();
  void WidgetMoved(int value);
  TScrollBarKind FKind = sbHorizontal;
  int32_t FMin = 0, FMax = 100, FPosition = 0, FPageSize = 0, FSmallChange = 1, FLargeChange = 1;
  bool FApplying = false;
};

// A static text: a windowed one-line label (a QLabel) with an alignment and an optional border.
enum TStaticBorderStyle { sbsNone, sbsSingle, sbsSunken };

class TStaticText : public TWinControl {
  VT_CLASS(TStaticText, TWinControl)
 public:
  explicit TStaticText(TComponent* owner);
  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment v);
  TStaticBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TStaticBorderStyle v);
  // The text the label widget shows now.
  String ShownText() const;
  void WndProc(TMessage& message) override;

 protected:
  QWidget* CreateWidget() override;

 private:
  void Apply();
  TAlignment FAlignment = taLeftJustify;
  TStaticBorderStyle FBorderStyle = sbsNone;
};

// The radio button: a round box and its caption on the right. Checking one (a click, Space, or
// code) unchecks the other radio buttons of the same parent and runs its OnClick (the buttons
// unchecked by it run none).
class TRadioButton : public TCustomControl {
  VT_CLASS(TRadioButton, TCustomControl)
 public:
  explicit TRadioButton(TComponent* owner);
  bool Checked() const { return FChecked; }
  void SetChecked(bool v);

  void Click() override;
  void KeyUp(uint16_t& key, TShiftState shift) override;
  void Paint() override;

 private:
  bool FChecked = false;
  bool FClicking = false;
};

// The group box: an etched frame with its caption in the top line, around child controls.
class TGroupBox : public TCustomControl {
  VT_CLASS(TGroupBox, TCustomControl)
 public:
  explicit TGroupBox(TComponent* owner);
  void Paint() override;
};

}  // namespace vt
