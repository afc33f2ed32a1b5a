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
// step with the widget's text both ways and answer the edit-control messages EM_POSFROMCHAR and
// EM_CHARFROMPOS from the widget's own text layout, at the current scroll position:
//   EM_POSFROMCHAR (wParam: 0-based character index) answers the client position of the character
//     packed as x in the low 16 bits and y in the high 16 bits, or all ones (-1) for an index at or
//     past the end of the text.
//   EM_CHARFROMPOS (lParam: the client point packed as signed 16-bit x low and y high) answers the
//     0-based index of the character whose cell holds the point (the text's length past its end),
//     at full width: the original packs a line number into the high 16 bits and so wraps past
//     65,535 characters; here the line is not reported.
// The memo's text separates lines with a single "\n" (the widget's own), so character indexes of
// the messages and of Text agree. Main thread only.
#pragma once

#include <functional>

#include "platform/gui/Controls.h"

class QLineEdit;
class QPlainTextEdit;

namespace vt {

enum : uint32_t { EM_POSFROMCHAR = 0x00D6, EM_CHARFROMPOS = 0x00D7 };

// The kinds of combo box.
enum TComboBoxStyle { csDropDown, csSimple, csDropDownList, csOwnerDrawFixed, csOwnerDrawVariable };

// Owner drawing of list rows: the control, the item's index, its rectangle and state.
using TDrawItemEvent = std::function<void(TWinControl* control, int32_t index, TRect rect, TOwnerDrawState state)>;
// The height of a variable-height row.
using TMeasureItemEvent = std::function<void(TWinControl* control, int32_t index, int32_t& height)>;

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
};

class TLabel : public TCustomLabel {
  VT_CLASS(TLabel, TCustomLabel)
 public:
  explicit TLabel(TComponent* owner) : TCustomLabel(owner) {}
};

// The horizontal DT_* flag of an alignment.
uint32_t AlignmentToDrawTextFlag(TAlignment a);

class TCustomEdit : public TWinControl {
  VT_CLASS(TCustomEdit, TWinControl)
 public:
  explicit TCustomEdit(TComponent* owner) : TCustomEdit(owner, false) {}

  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool v);

  void WndProc(TMessage& message) override;

 protected:
  // The widget is made during construction (TabStop needs it), so the kind is chosen here.
  TCustomEdit(TComponent* owner, bool multiLine);
  QWidget* CreateWidget() override;
  // The widget's text and its replacement (the text is the control's, kept in step).
  virtual String WidgetText() const;
  virtual void SetWidgetText(const String& text);
  // The client position of the character at index (0 .. length - 1); false past the end.
  virtual bool PosFromChar(int32_t index, TPoint& pos) const;
  // The index of the character whose cell holds the client point; the length past the end.
  virtual int32_t CharFromPos(TPoint pos) const;
  // Called by the widget whenever its text changes (typing or code).
  void WidgetTextChanged();

 private:
  QLineEdit* LineEdit() const;
  bool FMultiLine;
  bool FReadOnly = false;
  bool FSyncing = false;
};

class TCustomMemo : public TCustomEdit {
  VT_CLASS(TCustomMemo, TCustomEdit)
 public:
  explicit TCustomMemo(TComponent* owner);

 protected:
  String WidgetText() const override;
  void SetWidgetText(const String& text) override;
  bool PosFromChar(int32_t index, TPoint& pos) const override;
  int32_t CharFromPos(TPoint pos) const override;

 private:
  QPlainTextEdit* PlainTextEdit() const;
};

}  // namespace vt
