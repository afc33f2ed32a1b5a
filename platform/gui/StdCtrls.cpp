/*
 * Implements edits, memos, check boxes, radio buttons, labels, static texts, scroll bars and group
 * boxes. Edits, scroll bars and static texts wrap a Qt widget; the others paint on a canvas. Text
 * typed into an edit reaches Text through WidgetTextChanged, text set by code reaches the widget
 * through CM_TEXTCHANGED, and both paths end in Change. Selection and position messages go through
 * GetSelection, SetSelection, PosFromChar and CharFromPos, for which the memo has its own
 * versions. Check boxes and radio buttons treat a change of state as a click, with a flag that
 * keeps Click from changing the state twice.
 */
#include "platform/gui/StdCtrls.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <memory>

#include "platform/rtl/StringsBase.h"

namespace vt {

namespace {

// Null when the widget's control is not an edit; the paint and menu handlers below then do only
// what Qt does.
TCustomEdit* EditOf(const QWidget* w) { return dynamic_cast<TCustomEdit*>(TControl::FromWidget(w)); }

// Runs a check or radio button's Click for a change of its state: with `clicking` set, Click runs
// OnClick instead of changing the state again.
void ClickForChange(TControl* control, bool& clicking) {
  clicking = true;
  try {
    control->Click();
  } catch (...) {
    // The flag must not stay set after a handler throws: the user's next click would run OnClick
    // without changing the state.
    clicking = false;
    throw;
  }
  clicking = false;
}

// The line edit with its cursor rectangle in reach; the control paints after the widget.
class TVTLineEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;
  QRect CurrentCursorRect() const { return cursorRect(); }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QLineEdit::paintEvent(e);
    if (TCustomEdit* edit = EditOf(this)) {
      // Opened after the base call, which has closed its own painter by then; two painters cannot
      // be active on one widget at once.
      QPainter p(this);
      edit->WidgetPainted(&p, false);
    }
  }
};

// The plain-text edit with its block geometry in reach. The control paints after the text area
// (in client coordinates) and after the frame; its context menu goes to the control first (the
// viewport's events do not pass the control's event filter).
class TVTPlainTextEdit : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;
  QPointF ContentOffset() const { return contentOffset(); }
  QRectF BlockGeometry(const QTextBlock& block) const { return blockBoundingGeometry(block); }

 protected:
  bool event(QEvent* e) override {
    const bool result = QPlainTextEdit::event(e);
    // A paint event that arrives here is for the frame; the text area's painting comes in through
    // paintEvent. The flag passed to WidgetPainted tells the two apart.
    if (e->type() == QEvent::Paint)
      if (TCustomEdit* edit = EditOf(this)) {
        QPainter p(this);
        edit->WidgetPainted(&p, true);
      }
    return result;
  }
  void paintEvent(QPaintEvent* e) override {
    QPlainTextEdit::paintEvent(e);
    if (TCustomEdit* edit = EditOf(this)) {
      QPainter p(viewport());
      // Moves the origin from the viewport to the control: with the viewport at (2, 2), a point
      // drawn at client (10, 10) lands on viewport pixel (8, 8).
      p.translate(-viewport()->pos());
      p.setBrushOrigin(0, 0);
      edit->WidgetPainted(&p, false);
    }
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    TCustomEdit* edit = EditOf(this);
    if (edit && edit->WidgetContextMenu({e->globalPos().x(), e->globalPos().y()})) return;
    QPlainTextEdit::contextMenuEvent(e);
  }
};

// The style of a line edit that masks its characters with a chosen one.
class TPasswordStyle : public QProxyStyle {
 public:
  explicit TPasswordStyle(Char ch) : FChar(ch) {}
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return FChar;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }

 private:
  Char FChar;
};

// The shown text of a line edit laid out as the widget lays it out (its font, one line), and the
// widget x of the layout's x = 0 at the current scroll position. The origin comes from the
// widget's own cursor: its rectangle is centred on the cursor line, which sits at the rounded
// layout x of the cursor position.
struct TLineLayout {
  explicit TLineLayout(const TVTLineEdit* e) : Layout(e->displayText(), e->font()) {
    Layout.beginLayout();
    Line = Layout.createLine();
    Layout.endLayout();
    // A cursor rectangle at x 10 and 9 wide has its line at 10 + 4 = 14; if the cursor's layout x
    // is 7.6, rounded to 8, the layout starts at widget x 6. Scrolling moves the rectangle, so
    // Origin follows it and can be negative.
    const QRect cursor = e->CurrentCursorRect();
    Origin = cursor.x() + cursor.width() / 2 - qRound(Line.cursorToX(e->cursorPosition()));
    Top = cursor.y();
  }
  // Has to live as long as Line, which is only a handle into it.
  QTextLayout Layout;
  QTextLine Line;
  int Origin = 0;
  int Top = 0;
};

// The position (in the line's layout) of the character whose cell holds x: the nearest cursor
// position, one back when x lies left of it. Left of the line: its first character; right of
// it: the position after its last one.
int CharacterCellAt(const QTextLine& line, double x) {
  // With cursor positions at x 0, 8 and 16, x = 6 is nearest to position 1 but lies left of 8, so
  // the result is 0; x = 10 is also nearest to 1 and stays there. The test against textStart keeps
  // a point left of the line on its first character.
  int k = line.xToCursor(x, QTextLine::CursorBetweenCharacters);
  if (k > line.textStart() && x < line.cursorToX(k)) --k;
  return k;
}

// Packs x into the low 16 bits and y into the next 16. The arithmetic is unsigned, so the result
// cannot equal the -1 with which EM_POSFROMCHAR reports a failure: (-1, -1) packs to 0xFFFFFFFF,
// which is 4294967295 as int64_t.
int64_t PackPoint(int32_t x, int32_t y) {
  return static_cast<int64_t>((static_cast<uint32_t>(x) & 0xFFFF) | ((static_cast<uint32_t>(y) & 0xFFFF) << 16));
}

// The casts to int16_t restore the sign: 0xFFFD comes back as -3. Coordinates outside -32768 ..
// 32767 do not survive the trip through PackPoint.
TPoint UnpackPoint(int64_t lParam) {
  return {static_cast<int16_t>(lParam & 0xFFFF), static_cast<int16_t>((lParam >> 16) & 0xFFFF)};
}

}  // namespace

VT_IMPLEMENT_CLASS(TCustomEdit, TWinControl)
VT_IMPLEMENT_CLASS(TCustomMemo, TCustomEdit)

// ---- TCustomEdit

TCustomEdit::TCustomEdit(TComponent* owner, bool multiLine) : TWinControl(owner), FMultiLine(multiLine) {
  SetTabStop(true);
  SetColor(clWindow);
  SetBounds(0, 0, 121, 21);
}

QWidget* TCustomEdit::CreateWidget() {
  // FMultiLine decides the widget's class, and the unchecked casts in LineEdit and PlainTextEdit
  // depend on that choice.
  if (FMultiLine) {
    // Held until it is handed over: a connection refused (no memory) does not leak the box.
    std::unique_ptr<TVTPlainTextEdit> e(new TVTPlainTextEdit());
    // The text goes in before the signal is connected, so filling the new widget is not reported
    // as a change.
    e->setPlainText(ToQString(Text()));
    e->setReadOnly(FReadOnly);
    QObject::connect(e.get(), &QPlainTextEdit::textChanged, [this] { WidgetTextChanged(); });
    return e.release();
  }
  std::unique_ptr<TVTLineEdit> e(new TVTLineEdit());
  e->setText(ToQString(Text()));
  e->setReadOnly(FReadOnly);
  QObject::connect(e.get(), &QLineEdit::textChanged, [this] { WidgetTextChanged(); });
  return e.release();
}

// An unchecked cast, valid only for the single-line widget. Methods shared with the memo rule it
// out first, by a qobject_cast or by FMultiLine; the others have their own version in TCustomMemo.
QLineEdit* TCustomEdit::LineEdit() const { return static_cast<QLineEdit*>(Widget()); }

String TCustomEdit::WidgetText() const { return FromQString(LineEdit()->text()); }

void TCustomEdit::SetWidgetText(const String& text) { LineEdit()->setText(ToQString(text)); }

void TCustomEdit::WidgetTextChanged() {
  // Set while WndProc writes Text into the widget; without this test the widget's signal would
  // call SetText in the middle of that write.
  if (FSyncing) return;
  SetText(WidgetText());
}

void TCustomEdit::SetReadOnly(bool v) {
  FReadOnly = v;
  if (auto* e = qobject_cast<QLineEdit*>(Widget())) e->setReadOnly(v);
  if (auto* e = qobject_cast<QPlainTextEdit*>(Widget())) e->setReadOnly(v);
}

void TCustomEdit::WndProc(TMessage& message) {
  switch (message.Msg) {
    case CM_TEXTCHANGED:
      // A text set by code goes to the widget; the widget's own changes are already there.
      if (WidgetText() != Text()) {
        FSyncing = true;
        SetWidgetText(Text());
        FSyncing = false;
        // The widget may hold the text in its own form (the memo's line breaks): the nested
        // notification of that text reports the change.
        const String shown = WidgetText();
        if (shown != Text()) {
          // A memo given "a\r\nb" holds "a\nb". In the nested notification both sides are equal,
          // so Change runs there, and the return here avoids a second run.
          SetText(shown);
          return;
        }
      }
      TWinControl::WndProc(message);
      Change();
      return;
    case CM_COLORCHANGED: {
      // The colour is the background of the text (a disabled edit keeps the platform's look).
      QWidget* w = Widget();
      QPalette pal = w->palette();
      for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) pal.setColor(g, QPalette::Base, ToQColor(Color()));
      w->setPalette(pal);
      break;
    }
    case EM_POSFROMCHAR: {
      TPoint p;
      message.Result = PosFromChar(static_cast<int32_t>(message.WParam), p) ? PackPoint(p.X, p.Y) : -1;
      return;
    }
    case EM_CHARFROMPOS:
      message.Result = CharFromPos(UnpackPoint(message.LParam));
      return;
    case EM_GETSEL: {
      int32_t start = 0, end = 0;
      GetSelection(start, end);
      // Start fills the low 32 bits and end the high 32: a selection from 2 to 5 gives
      // 0x500000002.
      message.Result = static_cast<int64_t>(static_cast<uint32_t>(start)) | (static_cast<int64_t>(static_cast<uint32_t>(end)) << 32);
      return;
    }
    case EM_SETSEL: {
      const auto length = static_cast<int32_t>(WidgetText().size());
      // WParam is unsigned; the casts turn a sign-extended -1 back into -1 for the test below.
      auto start = static_cast<int32_t>(static_cast<int64_t>(message.WParam));
      auto end = static_cast<int32_t>(message.LParam);
      if (start < 0) {
        // No selection: the cursor stays where the selection started.
        int32_t s = 0, e = 0;
        GetSelection(s, e);
        SetSelection(s, s);
        return;
      }
      // A negative end means the end of the text, so 0 and -1 select everything. Larger values are
      // cut to the length: with 5 characters, (3, 9) selects 3 .. 5 and (8, 9) puts the cursor at
      // 5.
      if (end < 0 || end > length) end = length;
      SetSelection(std::min(start, length), end);
      return;
    }
    case EM_REPLACESEL:
      // LParam carries the address of a String, not of characters, and that String must live until
      // the message is handled. A null address leaves the selection alone; a WParam other than 0
      // makes the replacement undoable.
      if (message.LParam) ReplaceSelection(*reinterpret_cast<const String*>(message.LParam), message.WParam != 0);
      return;
    case EM_CANUNDO:
      message.Result = CanUndo() ? 1 : 0;
      return;
    case EM_UNDO:
      Undo();
      message.Result = 1;
      return;
    default:
      break;
  }
  TWinControl::WndProc(message);
}

void TCustomEdit::Change() {
  if (OnChange) OnChange(this);
}

// Called after the widget has painted itself; the flag is true for the memo's frame and false for
// its text area or a line edit.
void TCustomEdit::WidgetPainted(QPainter*, bool) {}

bool TCustomEdit::WidgetContextMenu(TPoint screenPos) {
  bool handled = false;
  DoContextPopup(screenPos, handled);
  return handled;
}

int32_t TCustomEdit::SelStart() const {
  int32_t start = 0, end = 0;
  GetSelection(start, end);
  return start;
}

// Sends v as both ends, so the selection collapses to a cursor at v. A negative v arrives as a
// negative start, which drops the selection and leaves the cursor where it began.
void TCustomEdit::SetSelStart(int32_t v) { Perform(EM_SETSEL, static_cast<uint64_t>(v), v); }

int32_t TCustomEdit::SelLength() const {
  int32_t start = 0, end = 0;
  GetSelection(start, end);
  return end - start;
}

// The start stays and the end moves. A negative length counts as 0, and EM_SETSEL cuts an end
// beyond the text.
void TCustomEdit::SetSelLength(int32_t v) {
  const int32_t start = SelStart();
  Perform(EM_SETSEL, static_cast<uint64_t>(start), start + std::max(v, 0));
}

String TCustomEdit::SelText() const {
  int32_t start = 0, end = 0;
  GetSelection(start, end);
  // Both versions of GetSelection give start <= end, so the length cannot wrap around in the cast
  // to size_t.
  return WidgetText().substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

void TCustomEdit::SetSelText(const String& v) { ReplaceSelection(v, false); }

void TCustomEdit::ReplaceSelection(const String& v, bool canUndo) {
  if (auto* m = qobject_cast<QPlainTextEdit*>(Widget())) {
    // Not undoable: the undo history is emptied, as the platform's edit does.
    if (!canUndo) m->document()->setUndoRedoEnabled(false);
    // insertText replaces what the cursor has selected and leaves the cursor after the new text.
    // textCursor gave a copy, so setTextCursor hands that position back to the widget.
    QTextCursor c = m->textCursor();
    c.insertText(ToQString(v));
    m->setTextCursor(c);
    if (!canUndo) m->document()->setUndoRedoEnabled(true);
    return;
  }
  auto* e = LineEdit();
  if (canUndo) {
    e->insert(ToQString(v));
    return;
  }
  // Not undoable: the new text replaces the old one, which empties the undo history.
  int32_t start = 0, end = 0;
  GetSelection(start, end);
  String text = WidgetText();
  text.replace(static_cast<size_t>(start), static_cast<size_t>(end - start), v);
  // setText leaves the cursor at the end, so it is put after the new text explicitly: replacing 1
  // .. 3 of "hello" with "XYZ" gives "hXYZlo" and the cursor at 4. The textChanged signal brings
  // Text up to date.
  e->setText(ToQString(text));
  e->setCursorPosition(start + static_cast<int32_t>(v.size()));
}

bool TCustomEdit::CanUndo() const {
  if (auto* e = qobject_cast<QPlainTextEdit*>(Widget())) return e->document()->isUndoAvailable();
  return LineEdit()->isUndoAvailable();
}

void TCustomEdit::Undo() {
  if (auto* e = qobject_cast<QPlainTextEdit*>(Widget())) e->undo();
  else LineEdit()->undo();
}

void TCustomEdit::CutToClipboard() {
  if (auto* e = qobject_cast<QPlainTextEdit*>(Widget())) e->cut();
  else LineEdit()->cut();
}

void TCustomEdit::CopyToClipboard() {
  if (auto* e = qobject_cast<QPlainTextEdit*>(Widget())) e->copy();
  else LineEdit()->copy();
}

void TCustomEdit::PasteFromClipboard() {
  if (auto* e = qobject_cast<QPlainTextEdit*>(Widget())) e->paste();
  else LineEdit()->paste();
}

void TCustomEdit::ClearSelection() {
  if (auto* e = qobject_cast<QPlainTextEdit*>(Widget())) e->textCursor().removeSelectedText();
  else LineEdit()->del();
}

void TCustomEdit::SelectAll() {
  if (auto* e = qobject_cast<QPlainTextEdit*>(Widget())) e->selectAll();
  else LineEdit()->selectAll();
}

void TCustomEdit::SetPasswordChar(Char v) {
  // A memo has to stop here, as the cast in LineEdit would be wrong for its widget.
  if (v == FPasswordChar || FMultiLine) return;
  FPasswordChar = v;
  QLineEdit* e = LineEdit();
  // Fetched before the change, because afterwards style() returns the new one.
  QStyle* old = e->style();
  if (v) {
    auto* style = new TPasswordStyle(v);
    // setStyle does not take ownership, so the line edit becomes the parent and deletes the style
    // with itself.
    style->setParent(e);
    e->setStyle(style);
    e->setEchoMode(QLineEdit::Password);
  } else {
    e->setStyle(nullptr);
    e->setEchoMode(QLineEdit::Normal);
  }
  // Only a mask style made here is deleted. Without one, style() may have returned the
  // application's style, which other widgets share.
  if (dynamic_cast<TPasswordStyle*>(old)) old->deleteLater();
}

void TCustomEdit::SetNumbersOnly(bool v) {
  if (v == FNumbersOnly || FMultiLine) return;
  FNumbersOnly = v;
  QLineEdit* e = LineEdit();
  // The pattern also matches an empty text, so the edit can be cleared. The line edit owns the
  // validator as its parent.
  if (v) e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e));
  else e->setValidator(nullptr);
}

void TCustomEdit::GetSelection(int32_t& start, int32_t& end) const {
  QLineEdit* e = LineEdit();
  if (e->hasSelectedText()) {
    start = e->selectionStart();
    end = e->selectionEnd();
  } else {
    // Without a selection both ends are the cursor position; selectionStart would give -1.
    start = end = e->cursorPosition();
  }
}

void TCustomEdit::SetSelection(int32_t start, int32_t end) {
  QLineEdit* e = LineEdit();
  // Equal ends are a plain cursor move. An end before start gives a negative length, which selects
  // backwards and leaves the cursor at end.
  if (start == end) e->setCursorPosition(start);
  else e->setSelection(start, end - start);
}

bool TCustomEdit::PosFromChar(int32_t index, TPoint& pos) const {
  auto* e = static_cast<TVTLineEdit*>(LineEdit());
  // Checked against displayText, as that is what the layout measures; masked characters have other
  // widths than the real ones. The position after the last character fails, since no character
  // stands there.
  if (index < 0 || index >= e->displayText().size()) return false;
  const TLineLayout layout(e);
  pos = {layout.Origin + qRound(layout.Line.cursorToX(index)), layout.Top};
  return true;
}

int32_t TCustomEdit::CharFromPos(TPoint pos) const {
  auto* e = static_cast<TVTLineEdit*>(LineEdit());
  if (e->displayText().isEmpty()) return 0;
  const TLineLayout layout(e);
  // pos.Y is not used: with a single line, a point above or below it gives the same character as
  // one on it.
  return CharacterCellAt(layout.Line, pos.X - layout.Origin);
}

// ---- TCustomMemo

// The memo's lines: a view of its text, split at each "\n"; every change rewrites the text.
class TMemoStrings : public TStrings {
 public:
  explicit TMemoStrings(TCustomMemo* memo) : FMemo(memo) {}
  String Get(int index) const override {
    // The text is split again for each Get and each GetCount, so a loop over n lines makes at
    // least n passes over the text.
    const std::vector<String> lines = Split();
    // The indexing below has no check of its own and relies on Error not returning.
    if (index < 0 || index >= static_cast<int>(lines.size())) Error(u"List index out of bounds (%d)", index);
    return lines[static_cast<size_t>(index)];
  }
  int GetCount() const override { return static_cast<int>(Split().size()); }
  void Clear() override { FMemo->SetText(String()); }
  void Delete(int index) override {
    std::vector<String> lines = Split();
    if (index < 0 || index >= static_cast<int>(lines.size())) Error(u"List index out of bounds (%d)", index);
    lines.erase(lines.begin() + index);
    Join(lines);
  }
  void Insert(int index, const String& s) override {
    std::vector<String> lines = Split();
    // Allows one index more than Get does: an index equal to the count appends.
    if (index < 0 || index > static_cast<int>(lines.size())) Error(u"List index out of bounds (%d)", index);
    lines.insert(lines.begin() + index, s);
    Join(lines);
  }
  void Put(int index, const String& s) override {
    std::vector<String> lines = Split();
    if (index < 0 || index >= static_cast<int>(lines.size())) Error(u"List index out of bounds (%d)", index);
    lines[static_cast<size_t>(index)] = s;
    Join(lines);
  }
  String GetTextStr() const override { return FMemo->Text(); }
  void SetTextStr(StringView text) override { FMemo->SetText(String(text)); }

 private:
  // The lines of the text; a text ending with a line break has no empty last line, an empty
  // text none at all.
  std::vector<String> Split() const {
    std::vector<String> lines;
    const String& text = FMemo->Text();
    size_t from = 0;
    // "a\n\nb\n" gives "a", "" and "b": after the last break, from equals the size and the loop
    // ends without another line.
    while (from < text.size()) {
      const size_t at = text.find(u'\n', from);
      if (at == String::npos) {
        lines.push_back(text.substr(from));
        break;
      }
      lines.push_back(text.substr(from, at - from));
      from = at + 1;
    }
    return lines;
  }
  void Join(const std::vector<String>& lines) {
    String text;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The break goes between lines, not after the last one: "a" and "b" make "a\nb".
      if (i) text += u'\n';
      text += lines[i];
    }
    FMemo->SetText(text);
  }
  TCustomMemo* FMemo;
};

// Passing true makes CreateWidget build the plain-text edit that PlainTextEdit casts to. The list
// only stores the memo's pointer, so it can be created while the memo is still under construction.
TCustomMemo::TCustomMemo(TComponent* owner) : TCustomEdit(owner, true), FLines(new TMemoStrings(this)) {
  SetBounds(0, 0, 185, 89);
  QPlainTextEdit* e = PlainTextEdit();
  e->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  e->setLineWidth(2);
  e->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Tab moves the focus until SetWantTabs(true) gives it to the text.
  e->setTabChangesFocus(true);
  e->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  SetHideSelection(true);
}

TCustomMemo::~TCustomMemo() { delete FLines; }

TStrings* TCustomMemo::Lines() const { return FLines; }

// The list object stays the memo's own and is filled from v, so a pointer got from Lines is not
// replaced by this call.
void TCustomMemo::SetLines(TStrings* v) { FLines->Assign(v); }

void TCustomMemo::SetWordWrap(bool v) {
  FWordWrap = v;
  PlainTextEdit()->setLineWrapMode(v ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

void TCustomMemo::SetWantTabs(bool v) {
  FWantTabs = v;
  PlainTextEdit()->setTabChangesFocus(!v);
}

void TCustomMemo::SetScrollBars(TScrollStyle v) {
  FScrollBars = v;
  QPlainTextEdit* e = PlainTextEdit();
  e->setHorizontalScrollBarPolicy(v == ssHorizontal || v == ssBoth ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  e->setVerticalScrollBarPolicy(v == ssVertical || v == ssBoth ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

void TCustomMemo::SetHideSelection(bool v) {
  FHideSelection = v;
  QPlainTextEdit* e = PlainTextEdit();
  QPalette pal = e->palette();
  const QPalette active = e->palette();
  if (v) {
    // Without the focus the selection looks like the rest of the text.
    pal.setColor(QPalette::Inactive, QPalette::Highlight, active.color(QPalette::Inactive, QPalette::Base));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText, active.color(QPalette::Inactive, QPalette::Text));
  } else {
    // The inactive colours are taken from the active group, so the selection looks the same with
    // and without the focus.
    pal.setColor(QPalette::Inactive, QPalette::Highlight, active.color(QPalette::Active, QPalette::Highlight));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText, active.color(QPalette::Active, QPalette::HighlightedText));
  }
  e->setPalette(pal);
}

void TCustomMemo::SetBorderStyle(TFormBorderStyle v) {
  FBorderStyle = v;
  PlainTextEdit()->setFrameStyle(v == bsNone ? static_cast<int>(QFrame::NoFrame) : QFrame::Panel | QFrame::Sunken);
  Invalidate();
}

void TCustomMemo::KeyDown(uint16_t& key, TShiftState shift) {
  // The inherited call gets key by reference, so the test below sees what it left there; a key
  // changed to another value is not handled as Enter.
  TCustomEdit::KeyDown(key, shift);
  if (key != VK_RETURN) return;
  if (shift & ssCtrl) {
    // Ctrl+Enter breaks the line whatever WantReturns says (Qt's widget ignores it).
    if (!ReadOnly()) ReplaceSelection(u"\n", true);
    key = 0;
  } else if (!FWantReturns) {
    // Without WantReturns Enter inserts nothing.
    key = 0;
  }
}

void TCustomMemo::GetSelection(int32_t& start, int32_t& end) const {
  const QTextCursor c = PlainTextEdit()->textCursor();
  // Without a selection both calls give the cursor position, so the separate case of the line edit
  // is not needed. A block break counts as one position, like the "\n" in the plain text.
  start = c.selectionStart();
  end = c.selectionEnd();
}

void TCustomMemo::SetSelection(int32_t start, int32_t end) {
  QPlainTextEdit* e = PlainTextEdit();
  QTextCursor c = e->textCursor();
  // The first call moves anchor and cursor to start, the second only the cursor, so the range
  // between them is selected. The cursor is a copy and takes effect through setTextCursor.
  c.setPosition(start);
  c.setPosition(end, QTextCursor::KeepAnchor);
  e->setTextCursor(c);
}

QPlainTextEdit* TCustomMemo::PlainTextEdit() const { return static_cast<QPlainTextEdit*>(Widget()); }

String TCustomMemo::WidgetText() const { return FromQString(PlainTextEdit()->toPlainText()); }

void TCustomMemo::SetWidgetText(const String& text) { PlainTextEdit()->setPlainText(ToQString(text)); }

bool TCustomMemo::PosFromChar(int32_t index, TPoint& pos) const {
  QPlainTextEdit* e = PlainTextEdit();
  // characterCount includes the final block separator, which is not part of the text: "abc" counts
  // 4, and 0 .. 2 are valid.
  if (index < 0 || index >= e->document()->characterCount() - 1) return false;
  QTextCursor cursor(e->document());
  cursor.setPosition(index);
  // cursorRect is relative to the viewport; adding the viewport's position gives client
  // coordinates. A character scrolled out above the area gets a negative y.
  const QPoint p = e->cursorRect(cursor).topLeft() + e->viewport()->pos();
  pos = {p.x(), p.y()};
  return true;
}

int32_t TCustomMemo::CharFromPos(TPoint pos) const {
  auto* e = static_cast<TVTPlainTextEdit*>(PlainTextEdit());
  const int32_t length = e->document()->characterCount() - 1;
  // A point on the frame counts at the nearest point of the text area, as the platform's client
  // area is the text area: (0, 0) is the first visible character, not one scrolled out above it.
  const QRect area = e->viewport()->geometry();
  // With the viewport at (2, 2), the point (0, 0) is first moved to (2, 2) and then becomes (0, 0)
  // in viewport coordinates.
  const QPoint vp = QPoint(std::clamp(pos.X, area.left(), area.right()), std::clamp(pos.Y, area.top(), area.bottom())) -
                    area.topLeft();
  const QTextBlock block = e->cursorForPosition(vp).block();
  const QTextLayout* layout = block.layout();
  if (!block.isValid() || !layout || layout->lineCount() == 0) return length;
  // Lines are placed relative to their layout, so the block's place, the scroll offset and the
  // layout's own position are added up to find that origin in the viewport.
  const QPointF origin = e->BlockGeometry(block).translated(e->ContentOffset()).topLeft() + layout->position();
  const double x = vp.x() - origin.x(), y = vp.y() - origin.y();
  QTextLine line = layout->lineAt(0);
  for (int i = 0; i < layout->lineCount(); ++i) {
    const QTextLine candidate = layout->lineAt(i);
    if (y < candidate.y()) break;
    line = candidate;
  }
  // Below the last line of the text: past its end.
  if (y >= line.y() + line.height() && !block.next().isValid()) return length;
  // CharacterCellAt counts from the start of the block; block.position() turns that into an index
  // in the whole text.
  return block.position() + CharacterCellAt(line, x);
}

// ---- check box

VT_IMPLEMENT_CLASS(TCheckBox, TCustomControl)

TCheckBox::TCheckBox(TComponent* owner) : TCustomControl(owner) {
  SetTabStop(true);
  SetBounds(0, 0, 97, 17);
}

void TCheckBox::SetState(TCheckBoxState v) {
  // Setting the same state again runs no OnClick. Otherwise FState is stored before the click, so
  // a handler reads the new state.
  if (v == FState) return;
  FState = v;
  Invalidate();
  // A change of state is a click, whoever made it.
  ClickForChange(this, FClicking);
}

void TCheckBox::SetAlignment(TAlignment v) {
  if (v == FAlignment) return;
  FAlignment = v;
  Invalidate();
}

// The cycle is unchecked, grayed (only with FAllowGrayed), checked, unchecked. A grayed box goes
// on to checked even when FAllowGrayed is off.
void TCheckBox::Toggle() {
  switch (FState) {
    case cbUnchecked: SetState(FAllowGrayed ? cbGrayed : cbChecked); break;
    case cbChecked: SetState(cbUnchecked); break;
    case cbGrayed: SetState(cbChecked); break;
  }
}

void TCheckBox::Click() {
  // The user's click moves the state on, and that change runs OnClick.
  if (FClicking) TCustomControl::Click();
  else Toggle();
}

void TCheckBox::KeyUp(uint16_t& key, TShiftState shift) {
  TCustomControl::KeyUp(key, shift);
  // Space with a modifier does not toggle. The key is read after the inherited call, so a key
  // cleared there has no effect either.
  if (key == VK_SPACE && shift == 0 && Enabled()) Toggle();
}

void TCheckBox::Paint() {
  TCanvas* canvas = Canvas();
  canvas->Brush()->SetColor(Color());
  canvas->FillRect(ClientRect());
  // Centres the 13-pixel box: at the constructor's height of 17, top is 2 and the box covers 2 ..
  // 15.
  const int32_t top = (Height() - 13) / 2;
  // The alignment names the side of the text: with taRightJustify the box is at the left edge and
  // the text starts at 13 + 4 = 17. Otherwise, at width 97, the box starts at 84 and the text ends
  // at 80.
  TRect box = FAlignment == taRightJustify ? Rect(0, top, 13, top + 13) : Rect(Width() - 13, top, Width(), top + 13);
  uint32_t state = DFCS_BUTTONCHECK;
  if (FState == cbChecked) state |= DFCS_CHECKED;
  if (FState == cbGrayed || !Enabled()) state |= DFCS_INACTIVE;
  DrawFrameControl(canvas, box, DFC_BUTTON, state);
  TRect text = ClientRect();
  if (FAlignment == taRightJustify) text.Left = box.Right + 4;
  else text.Right = box.Left - 4;
  canvas->SetFont(Font());
  if (!Enabled()) canvas->Font()->SetColor(clGrayText);
  canvas->Brush()->SetStyle(bsClear);
  canvas->DrawText(Caption(), text,
                   DT_SINGLELINE | DT_VCENTER | (FAlignment == taRightJustify ? DT_LEFT : static_cast<uint32_t>(DT_RIGHT)));
}

// ---- label

VT_IMPLEMENT_CLASS(TCustomLabel, TGraphicControl)
VT_IMPLEMENT_CLASS(TLabel, TCustomLabel)

uint32_t AlignmentToDrawTextFlag(TAlignment a) {
  return a == taRightJustify ? DT_RIGHT : a == taCenter ? DT_CENTER : DT_LEFT;
}

TCustomLabel::TCustomLabel(TComponent* owner) : TGraphicControl(owner) {
  SetControlStyle(ControlStyle() | csReplicatable);
  SetBounds(0, 0, 65, 17);
}

void TCustomLabel::SetAlignment(TAlignment v) {
  if (v == FAlignment) return;
  FAlignment = v;
  Invalidate();
}

void TCustomLabel::SetLayout(TTextLayout v) {
  if (v == FLayout) return;
  FLayout = v;
  Invalidate();
}

void TCustomLabel::SetAutoSize(bool v) {
  if (v == FAutoSize) return;
  FAutoSize = v;
  // Turning it off leaves the size as it is, since AdjustBounds then returns at once.
  AdjustBounds();
}

void TCustomLabel::SetWordWrap(bool v) {
  if (v == FWordWrap) return;
  FWordWrap = v;
  AdjustBounds();
  Invalidate();
}

void TCustomLabel::SetShowAccelChar(bool v) {
  if (v == FShowAccelChar) return;
  FShowAccelChar = v;
  AdjustBounds();
  Invalidate();
}

void TCustomLabel::SetTransparent(bool v) {
  if (v == FTransparent) return;
  FTransparent = v;
  // csOpaque has to agree with Paint, which fills the whole rectangle only when FTransparent is
  // off.
  SetControlStyle(v ? ControlStyle() & ~csOpaque : ControlStyle() | csOpaque);
  Invalidate();
}

void TCustomLabel::WndProc(TMessage& message) {
  TGraphicControl::WndProc(message);
  if (message.Msg == CM_TEXTCHANGED || message.Msg == CM_FONTCHANGED) {
    AdjustBounds();
    Invalidate();
  }
}

void TCustomLabel::Loaded() {
  TGraphicControl::Loaded();
  // Makes up for the calls that returned early because the component was loading.
  AdjustBounds();
}

void TCustomLabel::DoDrawText(TRect& r, uint32_t flags) {
  String text = GetLabelText();
  // When measuring, an empty text gets a space so that the label keeps the height of a line. A
  // lone "&" is treated alike, as it only marks an accelerator. The space goes into the local
  // string, not the caption.
  if ((flags & DT_CALCRECT) && (text.empty() || (FShowAccelChar && text == u"&"))) text += u' ';
  // Without this flag DrawText takes "&" as an accelerator mark and does not draw it as a
  // character.
  if (!FShowAccelChar) flags |= DT_NOPREFIX;
  TCanvas* canvas = Canvas();
  canvas->SetFont(Font());
  if (!Enabled()) {
    // The engraved look: a highlight copy one pixel down-right, the shadow copy on top.
    OffsetRect(r, 1, 1);
    canvas->Font()->SetColor(clBtnHighlight);
    canvas->DrawText(text, r, flags);
    OffsetRect(r, -1, -1);
    canvas->Font()->SetColor(clBtnShadow);
  }
  canvas->DrawText(text, r, flags);
}

void TCustomLabel::Paint() {
  TCanvas* canvas = Canvas();
  if (!FTransparent) {
    canvas->Brush()->SetColor(Color());
    canvas->Brush()->SetStyle(bsSolid);
    canvas->FillRect(ClientRect());
  }
  canvas->Brush()->SetStyle(bsClear);
  TRect r = ClientRect();
  // Indexed by FEllipsisPosition, so the order of the entries has to follow TEllipsisPosition; 0
  // adds no ellipsis.
  static constexpr uint32_t kEllipsis[] = {0, DT_PATH_ELLIPSIS, DT_END_ELLIPSIS, DT_WORD_ELLIPSIS};
  const uint32_t style = DT_EXPANDTABS | (FWordWrap ? static_cast<uint32_t>(DT_WORDBREAK) : 0u) | AlignmentToDrawTextFlag(FAlignment);
  // Centre and bottom need the height of the text, so a first pass measures into a copy of r. At
  // height 40 with text 16 high, tlBottom shifts it by 24 and the centred layout by 12.
  if (FLayout != tlTop) {
    TRect calc = r;
    DoDrawText(calc, style | DT_CALCRECT);
    OffsetRect(r, 0, FLayout == tlBottom ? Height() - calc.Bottom : (Height() - calc.Bottom) / 2);
  }
  DoDrawText(r, style | kEllipsis[FEllipsisPosition]);
}

void TCustomLabel::SetEllipsisPosition(TEllipsisPosition v) {
  if (v == FEllipsisPosition) return;
  FEllipsisPosition = v;
  Invalidate();
}

void TCustomLabel::AdjustBounds() {
  if ((ComponentState() & (csLoading | csReading)) || !FAutoSize) return;
  TRect r = ClientRect();
  // With word wrap, the present client width is where the lines break; DT_CALCRECT then sets r to
  // the size needed and draws nothing.
  DoDrawText(r, DT_EXPANDTABS | DT_CALCRECT | (FWordWrap ? static_cast<uint32_t>(DT_WORDBREAK) : 0u));
  int32_t x = Left();
  // Keeps the right edge in place: Left 10 and Width 65 with text 40 wide give x = 10 + 25 = 35,
  // and the edge stays at 75.
  if (FAlignment == taRightJustify) x += Width() - r.Right;
  SetBounds(x, Top(), r.Right, r.Bottom);
}

}  // namespace vt

namespace vt {

// ---- scroll bar

VT_IMPLEMENT_CLASS(TScrollBar, TWinControl)

TScrollBar::TScrollBar(TComponent* owner) : TWinControl(owner) { SetBounds(0, 0, 121, 17); }

QWidget* TScrollBar::CreateWidget() {
  // Held until it is handed over: a connection refused (no memory) does not leak the bar.
  std::unique_ptr<QScrollBar> bar(new QScrollBar(FKind == sbVertical ? Qt::Vertical : Qt::Horizontal));
  bar->setFocusPolicy(Qt::NoFocus);
  QObject::connect(bar.get(), &QScrollBar::valueChanged, [this](int value) { WidgetMoved(value); });
  // The signal is already connected: with FMin 5, FMax 10 and FPosition 7, setRange moves the new
  // bar from 0 to 5, and without the flag FPosition would become 5 before setValue reads it.
  FApplying = true;
  bar->setRange(FMin, FMax);
  bar->setValue(FPosition);
  bar->setSingleStep(FSmallChange);
  bar->setPageStep(std::max(1, FLargeChange));
  FApplying = false;
  return bar.release();
}

void TScrollBar::Apply() {
  auto* bar = qobject_cast<QScrollBar*>(Widget());
  if (!bar) return;
  // The guard matters for a changed range too: going from 0 .. 100 at 50 to 200 .. 300 at 250,
  // setRange first forces the bar to 200, which must not be taken for a move.
  FApplying = true;
  bar->setOrientation(FKind == sbVertical ? Qt::Vertical : Qt::Horizontal);
  bar->setRange(FMin, FMax);
  bar->setValue(FPosition);
  bar->setSingleStep(FSmallChange);
  FApplying = false;
}

void TScrollBar::SetKind(TScrollBarKind v) {
  if (v == FKind) return;
  FKind = v;
  // Swaps width and height, so a bar of 121 by 17 becomes 17 by 121 with the same top left corner.
  SetBounds(Left(), Top(), Height(), Width());
  Apply();
}

void TScrollBar::SetParams(int32_t position, int32_t min, int32_t max) {
  // std::clamp needs min <= max, so a smaller max is raised to min. SetParams(50, 0, 30) gives
  // position 30.
  if (max < min) max = min;
  position = std::clamp(position, min, max);
  const bool moved = position != FPosition;
  FMin = min;
  FMax = max;
  FPosition = position;
  Apply();
  // Runs after the fields and the bar are set, so a handler reads the new range and position. A
  // new range that leaves the position alone does not run it.
  if (moved && OnChange) OnChange(this);
}

void TScrollBar::SetPageSize(int32_t v) {
  FPageSize = std::max(0, v);
  if (auto* bar = qobject_cast<QScrollBar*>(Widget())) bar->setPageStep(std::max(1, FPageSize));
}

void TScrollBar::SetSmallChange(int32_t v) {
  FSmallChange = std::max(1, v);
  Apply();
}

void TScrollBar::SetLargeChange(int32_t v) {
  FLargeChange = std::max(1, v);
  if (auto* bar = qobject_cast<QScrollBar*>(Widget())) bar->setPageStep(FLargeChange);
}

void TScrollBar::WidgetMoved(int value) {
  // Signals caused by Apply and values already held stop here. No Apply follows, as the bar is
  // already at the new position.
  if (FApplying || value == FPosition) return;
  FPosition = std::clamp(value, FMin, FMax);
  if (OnChange) OnChange(this);
}

// ---- static text

VT_IMPLEMENT_CLASS(TStaticText, TWinControl)

TStaticText::TStaticText(TComponent* owner) : TWinControl(owner) { SetBounds(0, 0, 65, 17); }

QWidget* TStaticText::CreateWidget() {
  auto* label = new QLabel();
  // QLabel would otherwise detect rich text and render it; the text has to show as it was given.
  label->setTextFormat(Qt::PlainText);
  label->setAutoFillBackground(false);
  return label;
}

void TStaticText::Apply() {
  auto* label = qobject_cast<QLabel*>(Widget());
  if (!label) return;
  label->setText(ToQString(Text()));
  const Qt::Alignment h = FAlignment == taCenter ? Qt::AlignHCenter : FAlignment == taRightJustify ? Qt::AlignRight : Qt::AlignLeft;
  label->setAlignment(h | Qt::AlignVCenter);
  switch (FBorderStyle) {
    case sbsNone: label->setFrameStyle(QFrame::NoFrame); break;
    case sbsSingle: label->setFrameStyle(QFrame::Box | QFrame::Plain); break;
    case sbsSunken: label->setFrameStyle(QFrame::Panel | QFrame::Sunken); break;
  }
}

void TStaticText::SetAlignment(TAlignment v) {
  FAlignment = v;
  Apply();
}

void TStaticText::SetBorderStyle(TStaticBorderStyle v) {
  FBorderStyle = v;
  Apply();
}

String TStaticText::ShownText() const {
  auto* label = qobject_cast<QLabel*>(Widget());
  return label ? FromQString(label->text()) : String();
}

void TStaticText::WndProc(TMessage& message) {
  TWinControl::WndProc(message);
  if (message.Msg == CM_TEXTCHANGED) Apply();
}

// ---- radio button and group box

VT_IMPLEMENT_CLASS(TRadioButton, TCustomControl)
VT_IMPLEMENT_CLASS(TGroupBox, TCustomControl)

TRadioButton::TRadioButton(TComponent* owner) : TCustomControl(owner) {
  SetTabStop(true);
  SetBounds(0, 0, 113, 17);
}

void TRadioButton::SetChecked(bool v) {
  if (v == FChecked) return;
  FChecked = v;
  Invalidate();
  // Unchecking ends here without a click, which also ends the recursion started by the loop below.
  if (!v) return;
  // The group is the radio buttons directly under the same parent; a button without a parent
  // stands alone. The others are unchecked before the click, so a handler does not find two of
  // them checked.
  if (Parent())
    for (int32_t i = 0; i < Parent()->ControlCount(); ++i)
      if (auto* other = dynamic_cast<TRadioButton*>(Parent()->Controls(i)); other && other != this) other->SetChecked(false);
  // Only the button that becomes checked reports a click.
  ClickForChange(this, FClicking);
}

void TRadioButton::Click() {
  // The user's click checks the button, and that change runs OnClick.
  if (FClicking)
    TCustomControl::Click();
  else
    SetChecked(true);
}

void TRadioButton::KeyUp(uint16_t& key, TShiftState shift) {
  TCustomControl::KeyUp(key, shift);
  // SetChecked does nothing for a button already checked, so pressing space again does not run
  // OnClick.
  if (key == VK_SPACE && shift == 0 && Enabled()) SetChecked(true);
}

void TRadioButton::Paint() {
  TCanvas* canvas = Canvas();
  canvas->Brush()->SetColor(Color());
  canvas->FillRect(ClientRect());
  // At height 17, top is 2. The circle is 12 pixels wide, the dot 4 with an inset of 4 on each
  // side, and the text starts at 16, 4 pixels after the circle.
  const int32_t top = (Height() - 12) / 2;
  canvas->Pen()->SetColor(clBtnShadow);
  canvas->Brush()->SetColor(Enabled() ? clWindow : clBtnFace);
  canvas->Ellipse(0, top, 12, top + 12);
  if (FChecked) {
    canvas->Pen()->SetColor(Enabled() ? clWindowText : clGrayText);
    canvas->Brush()->SetColor(Enabled() ? clWindowText : clGrayText);
    canvas->Ellipse(4, top + 4, 8, top + 8);
  }
  TRect text = ClientRect();
  text.Left = 16;
  canvas->SetFont(Font());
  if (!Enabled()) canvas->Font()->SetColor(clGrayText);
  canvas->Brush()->SetStyle(bsClear);
  canvas->DrawText(Caption(), text, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
}

TGroupBox::TGroupBox(TComponent* owner) : TCustomControl(owner) { SetBounds(0, 0, 185, 105); }

void TGroupBox::Paint() {
  TCanvas* canvas = Canvas();
  canvas->Brush()->SetColor(Color());
  canvas->FillRect(ClientRect());
  canvas->SetFont(Font());
  // Measured on a fixed character, so the frame sits at the same height for an empty caption. The
  // font has to be on the canvas before this.
  const int32_t textHeight = canvas->TextHeight(u"0");
  // The top edge runs through the middle of the caption: with a text height of 13 it lies at 6.
  TRect frame = Rect(0, textHeight / 2, Width(), Height());
  DrawEdge(canvas, frame, EDGE_ETCHED, BF_RECT);
  if (Caption().empty()) return;
  TRect text = Rect(8, 0, 8 + canvas->TextWidth(Caption()) + 4, textHeight);
  // Clears the edge behind the caption, so the frame has to be drawn first. The rectangle is 4
  // pixels wider than the text, which DT_CENTER splits into 2 on each side.
  canvas->Brush()->SetColor(Color());
  canvas->FillRect(text);
  canvas->Brush()->SetStyle(bsClear);
  if (!Enabled()) canvas->Font()->SetColor(clGrayText);
  canvas->DrawText(Caption(), text, DT_SINGLELINE | DT_CENTER);
}

}  // namespace vt

