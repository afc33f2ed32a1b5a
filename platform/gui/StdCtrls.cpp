#include "platform/gui/StdCtrls.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>

namespace vt {

namespace {

// The line edit with its cursor rectangle in reach.
class TVTLineEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;
  QRect CurrentCursorRect() const { return cursorRect(); }
};

// The plain-text edit with its block geometry in reach.
class TVTPlainTextEdit : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;
  QPointF ContentOffset() const { return contentOffset(); }
  QRectF BlockGeometry(const QTextBlock& block) const { return blockBoundingGeometry(block); }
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
    const QRect cursor = e->CurrentCursorRect();
    Origin = cursor.x() + cursor.width() / 2 - qRound(Line.cursorToX(e->cursorPosition()));
    Top = cursor.y();
  }
  QTextLayout Layout;
  QTextLine Line;
  int Origin = 0;
  int Top = 0;
};

// The position (in the line's layout) of the character whose cell holds x: the nearest cursor
// position, one back when x lies left of it. Left of the line: its first character; right of
// it: the position after its last one.
int CharacterCellAt(const QTextLine& line, double x) {
  int k = line.xToCursor(x, QTextLine::CursorBetweenCharacters);
  if (k > line.textStart() && x < line.cursorToX(k)) --k;
  return k;
}

int64_t PackPoint(int32_t x, int32_t y) {
  return static_cast<int64_t>((static_cast<uint32_t>(x) & 0xFFFF) | ((static_cast<uint32_t>(y) & 0xFFFF) << 16));
}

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
  if (FMultiLine) {
    auto* e = new TVTPlainTextEdit();
    e->setPlainText(ToQString(Text()));
    e->setReadOnly(FReadOnly);
    QObject::connect(e, &QPlainTextEdit::textChanged, [this] { WidgetTextChanged(); });
    return e;
  }
  auto* e = new TVTLineEdit();
  e->setText(ToQString(Text()));
  e->setReadOnly(FReadOnly);
  QObject::connect(e, &QLineEdit::textChanged, [this] { WidgetTextChanged(); });
  return e;
}

QLineEdit* TCustomEdit::LineEdit() const { return static_cast<QLineEdit*>(Widget()); }

String TCustomEdit::WidgetText() const { return FromQString(LineEdit()->text()); }

void TCustomEdit::SetWidgetText(const String& text) { LineEdit()->setText(ToQString(text)); }

void TCustomEdit::WidgetTextChanged() {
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
        // The widget may hold the text in its own form (the memo's line breaks).
        SetText(WidgetText());
      }
      break;
    case EM_POSFROMCHAR: {
      TPoint p;
      message.Result = PosFromChar(static_cast<int32_t>(message.WParam), p) ? PackPoint(p.X, p.Y) : -1;
      return;
    }
    case EM_CHARFROMPOS:
      message.Result = CharFromPos(UnpackPoint(message.LParam));
      return;
    default:
      break;
  }
  TWinControl::WndProc(message);
}

bool TCustomEdit::PosFromChar(int32_t index, TPoint& pos) const {
  auto* e = static_cast<TVTLineEdit*>(LineEdit());
  if (index < 0 || index >= e->displayText().size()) return false;
  const TLineLayout layout(e);
  pos = {layout.Origin + qRound(layout.Line.cursorToX(index)), layout.Top};
  return true;
}

int32_t TCustomEdit::CharFromPos(TPoint pos) const {
  auto* e = static_cast<TVTLineEdit*>(LineEdit());
  if (e->displayText().isEmpty()) return 0;
  const TLineLayout layout(e);
  return CharacterCellAt(layout.Line, pos.X - layout.Origin);
}

// ---- TCustomMemo

TCustomMemo::TCustomMemo(TComponent* owner) : TCustomEdit(owner, true) { SetBounds(0, 0, 185, 89); }

QPlainTextEdit* TCustomMemo::PlainTextEdit() const { return static_cast<QPlainTextEdit*>(Widget()); }

String TCustomMemo::WidgetText() const { return FromQString(PlainTextEdit()->toPlainText()); }

void TCustomMemo::SetWidgetText(const String& text) { PlainTextEdit()->setPlainText(ToQString(text)); }

bool TCustomMemo::PosFromChar(int32_t index, TPoint& pos) const {
  QPlainTextEdit* e = PlainTextEdit();
  if (index < 0 || index >= e->document()->characterCount() - 1) return false;
  QTextCursor cursor(e->document());
  cursor.setPosition(index);
  const QPoint p = e->cursorRect(cursor).topLeft() + e->viewport()->pos();
  pos = {p.x(), p.y()};
  return true;
}

int32_t TCustomMemo::CharFromPos(TPoint pos) const {
  auto* e = static_cast<TVTPlainTextEdit*>(PlainTextEdit());
  const int32_t length = e->document()->characterCount() - 1;
  const QPoint vp = QPoint(pos.X, pos.Y) - e->viewport()->pos();
  const QTextBlock block = e->cursorForPosition(vp).block();
  const QTextLayout* layout = block.layout();
  if (!block.isValid() || !layout || layout->lineCount() == 0) return length;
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
  return block.position() + CharacterCellAt(line, x);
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
  AdjustBounds();
}

void TCustomLabel::DoDrawText(TRect& r, uint32_t flags) {
  String text = GetLabelText();
  if ((flags & DT_CALCRECT) && (text.empty() || (FShowAccelChar && text == u"&"))) text += u' ';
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
  const uint32_t style = DT_EXPANDTABS | (FWordWrap ? static_cast<uint32_t>(DT_WORDBREAK) : 0u) | AlignmentToDrawTextFlag(FAlignment);
  if (FLayout != tlTop) {
    TRect calc = r;
    DoDrawText(calc, style | DT_CALCRECT);
    OffsetRect(r, 0, FLayout == tlBottom ? Height() - calc.Bottom : (Height() - calc.Bottom) / 2);
  }
  DoDrawText(r, style);
}

void TCustomLabel::AdjustBounds() {
  if ((ComponentState() & (csLoading | csReading)) || !FAutoSize) return;
  TRect r = ClientRect();
  DoDrawText(r, DT_EXPANDTABS | DT_CALCRECT | (FWordWrap ? static_cast<uint32_t>(DT_WORDBREAK) : 0u));
  int32_t x = Left();
  if (FAlignment == taRightJustify) x += Width() - r.Right;
  SetBounds(x, Top(), r.Right, r.Bottom);
}

}  // namespace vt
