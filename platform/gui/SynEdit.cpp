#include "platform/gui/SynEdit.h"

#include <algorithm>

// QScintilla's headers use Qt's keyword macros, which the project turns off (QT_NO_KEYWORDS).
#include <QtGlobal>
#define slots Q_SLOTS
#define signals Q_SIGNALS
#include <Qsci/qscilexerhtml.h>
#include <Qsci/qscilexerjavascript.h>
#include <Qsci/qscilexerproperties.h>
#include <Qsci/qscilexersql.h>
#include <Qsci/qscilexerxml.h>
#include <Qsci/qsciscintilla.h>
#undef slots
#undef signals

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QCursor>
#include <QScrollBar>
#include <QToolTip>

#include "Libraries/UMultiLang.h"
#include "platform/gui/SynLexers.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TSynEdit, TWinControl)

// The QScintilla widget of a TSynEdit: its context menu goes to the control's popup menu first.
class TVTScintilla : public QsciScintilla {
 public:
  explicit TVTScintilla(TSynEdit* edit) : FEdit(edit) {}

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    const Qt::KeyboardModifiers mods = e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    if (FEdit && e->key() == Qt::Key_Tab && mods == Qt::NoModifier && FEdit->SmartTab()) return;
    if (FEdit && e->key() == Qt::Key_End && (mods == Qt::NoModifier || mods == Qt::ShiftModifier) &&
        FEdit->EnhancedEnd(mods == Qt::ShiftModifier))
      return;
    QsciScintilla::keyPressEvent(e);
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    bool handled = false;
    if (FEdit) FEdit->DoContextPopup({e->globalPos().x(), e->globalPos().y()}, handled);
    if (!handled) QsciScintilla::contextMenuEvent(e);
  }

 private:
  TSynEdit* FEdit;
};

namespace {

bool IsHighSurrogate(Char c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(Char c) { return c >= 0xDC00 && c <= 0xDFFF; }

QColor Rgb(int r, int g, int b) { return QColor(r, g, b); }
const QColor kNavy = Rgb(0, 0, 128), kGrey = Rgb(128, 128, 128), kBlue = Rgb(0, 0, 255), kRed = Rgb(255, 0, 0),
             kAqua = Rgb(0, 255, 255), kGreen = Rgb(0, 128, 0);

// The UTF-8 bytes of a text with every line break as CR LF (converted as it stands when its
// breaks are all CR LF already, as the editor's own text is).
std::string CRLFUtf8(const String& text) {
  size_t first = 0;  // the first break that is not CR LF
  for (; first < text.size(); ++first) {
    const Char c = text[first];
    if (c == u'\n') break;
    if (c == u'\r' && (first + 1 == text.size() || text[first + 1] != u'\n')) break;
    if (c == u'\r') ++first;
  }
  if (first >= text.size()) return ToUTF8(text);
  String s(text, 0, first);
  s.reserve(text.size() + text.size() / 16);
  for (size_t i = first; i < text.size(); ++i) {
    const Char c = text[i];
    if (c == u'\r') {
      s += u"\r\n";
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else if (c == u'\n') {
      s += u"\r\n";
    } else {
      s += c;
    }
  }
  return ToUTF8(s);
}

QFont FixedFont(int pixels) {
  // In points: Scintilla sizes its styles from the point size (pixels at 96 pixels per inch).
  // "Consolas" resolves to its installed stand-in (Fonts.h).
  QFont f(QStringLiteral("Consolas"));
  f.setPointSizeF(pixels * 72.0 / 96.0);
  f.setStyleHint(QFont::TypeWriter);
  return f;
}

void SetItalic(QsciLexer* lexer, int style) {
  QFont f = lexer->font(style);
  f.setItalic(true);
  lexer->setFont(f, style);
}

void SetBold(QsciLexer* lexer, int style) {
  QFont f = lexer->font(style);
  f.setBold(true);
  lexer->setFont(f, style);
}

}  // namespace

TSynEdit::TSynEdit(TComponent* owner) : TWinControl(owner) {
  SetTabStop(true);
  SetColor(clWindow);
  SetBounds(0, 0, 200, 150);
}

TSynEdit::~TSynEdit() = default;

QsciScintilla* TSynEdit::Scintilla() const { return static_cast<QsciScintilla*>(Widget()); }

QWidget* TSynEdit::CreateWidget() {
  auto* e = new TVTScintilla(this);
  e->setUtf8(true);
  e->SendScintilla(QsciScintillaBase::SCI_SETEOLMODE, QsciScintillaBase::SC_EOL_CRLF);
  // A UTF-16 index of the lines, so that converting positions does not walk the text.
  e->SendScintilla(QsciScintillaBase::SCI_ALLOCATELINECHARACTERINDEX, QsciScintillaBase::SC_LINECHARACTERINDEX_UTF16);
  e->setAutoIndent(true);
  e->setIndentationsUseTabs(false);
  e->setTabWidth(4);
  e->setTabIndents(true);
  e->setBackspaceUnindents(true);
  e->SendScintilla(QsciScintillaBase::SCI_SETSCROLLWIDTHTRACKING, 1);
  e->SendScintilla(QsciScintillaBase::SCI_SETSCROLLWIDTH, 1);
  // The caret and the selection may go past a line's end.
  e->SendScintilla(QsciScintillaBase::SCI_SETVIRTUALSPACEOPTIONS,
                   QsciScintillaBase::SCVS_RECTANGULARSELECTION | QsciScintillaBase::SCVS_USERACCESSIBLE);
  e->setMarginType(0, QsciScintilla::NumberMargin);
  e->setMarginLineNumbers(0, true);
  e->setMarginsForegroundColor(ToQColor(cl3DDkShadow));
  e->setMarginsFont(FixedFont(11));
  e->setMarginWidth(0, QStringLiteral("000000"));
  e->setMarginWidth(1, 0);
  e->setFont(FixedFont(13));
  QObject::connect(e, &QsciScintilla::textChanged, [this] {
    if (OnChange) OnChange(this);
  });
  // A change before the last position converted, or the last column worked out, moves it: forgotten.
  QObject::connect(e, &QsciScintillaBase::SCN_MODIFIED, [this](int position, int type, const char*, int, int, int, int, int, int, int) {
    if (!(type & (QsciScintillaBase::SC_MOD_INSERTTEXT | QsciScintillaBase::SC_MOD_DELETETEXT))) return;
    if (position < FKnownByte) FKnownByte = FKnownUnit = -1;
    if (position < FColumnByte) FColumnByte = FColumn = -1;
  });
  // The scroll hint: the line that will be at the top while the thumb is dragged.
  QScrollBar* bar = e->verticalScrollBar();
  QObject::connect(bar, &QScrollBar::sliderMoved, e, [bar](int value) {
    QToolTip::showText(QCursor::pos(), ToQString(TranslatedFormatApp(u"Ligne %d", {TVarRec(value + 1)})), bar);
  });
  QObject::connect(bar, &QScrollBar::sliderReleased, e, [] { QToolTip::hideText(); });
  // Typing moves the caret without a selection update: every update that finds the caret or the
  // anchor somewhere else is reported too.
  QObject::connect(e, &QsciScintillaBase::SCN_UPDATEUI, [this, e](int updated) {
    const long main = e->SendScintilla(QsciScintillaBase::SCI_GETMAINSELECTION);
    const long caret[3] = {e->SendScintilla(QsciScintillaBase::SCI_GETCURRENTPOS),
                           e->SendScintilla(QsciScintillaBase::SCI_GETANCHOR),
                           e->SendScintilla(QsciScintillaBase::SCI_GETSELECTIONNCARETVIRTUALSPACE, static_cast<unsigned long>(main))};
    const bool moved = !std::equal(caret, caret + 3, FReportedCaret);
    std::copy(caret, caret + 3, FReportedCaret);
    if ((moved || (updated & QsciScintillaBase::SC_UPDATE_SELECTION)) && OnStatusChange) OnStatusChange(this);
  });
  return e;
}

// ---- text and positions

// Positions convert through Scintilla's UTF-16 index of the lines: from the start of the line that
// holds the position, back from its end, or from the last position converted on that line,
// whichever is nearest, and by a subtraction on a line of single-byte characters only (as many
// bytes as units). A conversion costs at most half a line whatever the size of the text, and on a
// long line one near the last (the caret, then a match near it) costs as far as they lie apart.
int32_t TSynEdit::BytePos(int32_t pos) const {
  if (pos <= 0) return 0;
  QsciScintilla* e = Scintilla();
  const unsigned long utf16 = QsciScintillaBase::SC_LINECHARACTERINDEX_UTF16;
  const long lines = e->SendScintilla(QsciScintillaBase::SCI_GETLINECOUNT);
  if (pos >= e->SendScintilla(QsciScintillaBase::SCI_INDEXPOSITIONFROMLINE, static_cast<unsigned long>(lines), static_cast<long>(utf16)))
    return static_cast<int32_t>(e->length());
  const auto [unitStart, unitEnd, byteStart, byteEnd] =
      LineSpan(e->SendScintilla(QsciScintillaBase::SCI_LINEFROMINDEXPOSITION, static_cast<unsigned long>(pos), static_cast<long>(utf16)));
  if (byteEnd - byteStart == unitEnd - unitStart) return static_cast<int32_t>(byteStart + (pos - unitStart));
  // The nearest known pair of byte and unit on the line, and the walk from it.
  long fromByte = byteStart, fromUnit = unitStart;
  if (unitEnd - pos < pos - unitStart) fromByte = byteEnd, fromUnit = unitEnd;
  if (FKnownByte >= byteStart && FKnownByte <= byteEnd && std::labs(pos - FKnownUnit) < std::labs(pos - fromUnit))
    fromByte = FKnownByte, fromUnit = FKnownUnit;
  long crossed = 0;
  const long byte = pos >= fromUnit ? WalkUnits(fromByte, byteEnd, pos - fromUnit, crossed)
                                    : WalkUnits(fromByte, byteStart, fromUnit - pos, crossed);
  FKnownByte = byte;
  FKnownUnit = pos >= fromUnit ? fromUnit + crossed : fromUnit - crossed;
  return static_cast<int32_t>(byte);
}

TSynEdit::TLineSpan TSynEdit::LineSpan(long line) const {
  QsciScintilla* e = Scintilla();
  const auto utf16 = static_cast<long>(QsciScintillaBase::SC_LINECHARACTERINDEX_UTF16);
  const auto at = [e, utf16](long l, bool units) {
    return units ? e->SendScintilla(QsciScintillaBase::SCI_INDEXPOSITIONFROMLINE, static_cast<unsigned long>(l), utf16)
                 : e->SendScintilla(QsciScintillaBase::SCI_POSITIONFROMLINE, static_cast<unsigned long>(l));
  };
  return {at(line, true), at(line + 1, true), at(line, false), at(line + 1, false)};
}

// The document is valid UTF-8 (every text reaches it through UTF8Encode, which writes a lone
// surrogate as U+FFFD): a character's lead byte gives its length, and one of four bytes is two
// units. The bytes are read in place, on either side of Scintilla's gap, so a walk never moves it.
long TSynEdit::WalkUnits(long from, long limit, long units, long& crossed) const {
  QsciScintilla* e = Scintilla();
  const long gap = e->SendScintilla(QsciScintillaBase::SCI_GETGAPPOSITION);
  auto bytes = [e](long at, long count) {
    return reinterpret_cast<const uint8_t*>(
        e->SendScintilla(QsciScintillaBase::SCI_GETRANGEPOINTER, static_cast<unsigned long>(at), count));
  };
  crossed = 0;
  long p = from;
  if (limit >= from) {
    bool inPair = false;
    while (!inPair && crossed < units && p < limit) {
      const long end = p < gap && gap < limit ? gap : limit;
      const uint8_t* s = bytes(p, end - p);
      long i = 0;
      while (crossed < units && i < end - p) {
        const uint8_t c = s[i];
        const long length = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const long width = length == 4 ? 2 : 1;
        if (crossed + width > units) {  // the position falls inside a pair: its character's start
          inPair = true;
          break;
        }
        i += length;
        crossed += width;
      }
      p += i;
    }
    return std::min(p, limit);
  }
  while (crossed < units && p > limit) {
    const long start = p > gap && gap > limit ? gap : limit;
    const uint8_t* s = bytes(start, p - start);
    long i = p - start;
    while (crossed < units && i > 0) {
      long j = i - 1;
      while (j > 0 && (s[j] & 0xC0) == 0x80) --j;
      crossed += i - j == 4 ? 2 : 1;  // inside a pair: past its start, one unit more than asked
      i = j;
    }
    p = start + i;
  }
  return p;
}

int32_t TSynEdit::UnitPos(int32_t bytePos) const {
  if (bytePos <= 0) return 0;
  QsciScintilla* e = Scintilla();
  const long at = std::min<long>(bytePos, e->length());
  const auto [unitStart, unitEnd, byteStart, byteEnd] =
      LineSpan(e->SendScintilla(QsciScintillaBase::SCI_LINEFROMPOSITION, static_cast<unsigned long>(at)));
  if (byteEnd - byteStart == unitEnd - unitStart) return static_cast<int32_t>(unitStart + (at - byteStart));
  long fromByte = byteStart, fromUnit = unitStart;
  if (byteEnd - at < at - byteStart) fromByte = byteEnd, fromUnit = unitEnd;
  if (FKnownByte >= byteStart && FKnownByte <= byteEnd && std::labs(at - FKnownByte) < std::labs(at - fromByte))
    fromByte = FKnownByte, fromUnit = FKnownUnit;
  const auto count = [e](long from, long to) {
    return e->SendScintilla(QsciScintillaBase::SCI_COUNTCODEUNITS, static_cast<unsigned long>(from), to);
  };
  FKnownByte = at;
  FKnownUnit = at >= fromByte ? fromUnit + count(fromByte, at) : fromUnit - count(at, fromByte);
  return static_cast<int32_t>(FKnownUnit);
}

String TSynEdit::TextRange(int32_t fromByte, int32_t toByte) const {
  // QScintilla's bytes() carry Scintilla's terminating NUL as their last byte.
  const QByteArray bytes = Scintilla()->bytes(fromByte, toByte);
  const size_t n = bytes.isEmpty() ? 0 : static_cast<size_t>(bytes.size()) - 1;
  return UTF8Decode(std::string_view(bytes.constData(), n));
}

String TSynEdit::EditorText() const {
  return TextRange(0, Scintilla()->length());
}

int32_t TSynEdit::TextLength() const {
  QsciScintilla* e = Scintilla();
  const long lines = e->SendScintilla(QsciScintillaBase::SCI_GETLINECOUNT);
  return static_cast<int32_t>(e->SendScintilla(QsciScintillaBase::SCI_INDEXPOSITIONFROMLINE, static_cast<unsigned long>(lines),
                                               static_cast<long>(QsciScintillaBase::SC_LINECHARACTERINDEX_UTF16)));
}

bool TSynEdit::SelAvail() const {
  // Equal bytes are equal units: no conversion needed.
  return Scintilla()->SendScintilla(QsciScintillaBase::SCI_GETSELECTIONSTART) !=
         Scintilla()->SendScintilla(QsciScintillaBase::SCI_GETSELECTIONEND);
}

void TSynEdit::ReplaceAll(const String& text, bool undoable) {
  QsciScintilla* e = Scintilla();
  const std::string bytes = CRLFUtf8(text);
  const bool ro = e->isReadOnly();
  e->setReadOnly(false);
  // Without undo the engine keeps no copy of the text replaced nor of the new one.
  if (!undoable) e->SendScintilla(QsciScintillaBase::SCI_SETUNDOCOLLECTION, 0UL);
  e->beginUndoAction();
  e->SendScintilla(QsciScintillaBase::SCI_SETTARGETRANGE, 0UL, static_cast<long>(e->length()));
  e->SendScintilla(QsciScintillaBase::SCI_REPLACETARGET, static_cast<unsigned long>(bytes.size()), bytes.c_str());
  e->endUndoAction();
  if (!undoable) {
    ClearUndo();
    e->SendScintilla(QsciScintillaBase::SCI_SETUNDOCOLLECTION, 1UL);
  }
  e->setReadOnly(ro);
}

void TSynEdit::SetEditorText(const String& text) { ReplaceAll(text, true); }

void TSynEdit::LoadText(const String& text) { ReplaceAll(text, false); }

void TSynEdit::ClearAll() { ReplaceAll(String(), false); }

void TSynEdit::ClearUndo() { Scintilla()->SendScintilla(QsciScintillaBase::SCI_EMPTYUNDOBUFFER); }

bool TSynEdit::ReadOnly() const { return FReadOnly; }

void TSynEdit::SetReadOnly(bool v) {
  FReadOnly = v;
  Scintilla()->setReadOnly(v);
}

bool TSynEdit::Modified() const { return Scintilla()->isModified(); }

void TSynEdit::SetModified(bool v) { Scintilla()->setModified(v); }

int32_t TSynEdit::SelStart() const {
  return UnitPos(static_cast<int32_t>(Scintilla()->SendScintilla(QsciScintillaBase::SCI_GETSELECTIONSTART)));
}

int32_t TSynEdit::SelEnd() const {
  return UnitPos(static_cast<int32_t>(Scintilla()->SendScintilla(QsciScintillaBase::SCI_GETSELECTIONEND)));
}

int32_t TSynEdit::CaretPos() const {
  return UnitPos(static_cast<int32_t>(Scintilla()->SendScintilla(QsciScintillaBase::SCI_GETCURRENTPOS)));
}

void TSynEdit::SetSelection(int32_t start, int32_t end, int32_t caret) {
  const int32_t length = TextLength();
  start = std::clamp(start, 0, length);
  end = std::clamp(end, start, length);
  const int32_t anchor = caret == start ? end : start;
  const int32_t at = caret == start ? start : end;
  Scintilla()->SendScintilla(QsciScintillaBase::SCI_SETSEL, static_cast<unsigned long>(BytePos(anchor)),
                             static_cast<long>(BytePos(at)));
  // Scintilla reports moves when it next updates its view; code wants the status now.
  if (OnStatusChange) OnStatusChange(this);
}

String TSynEdit::SelText() const {
  const long from = Scintilla()->SendScintilla(QsciScintillaBase::SCI_GETSELECTIONSTART);
  const long to = Scintilla()->SendScintilla(QsciScintillaBase::SCI_GETSELECTIONEND);
  return TextRange(static_cast<int32_t>(from), static_cast<int32_t>(to));
}

void TSynEdit::SetSelText(const String& text) {
  const std::string bytes = CRLFUtf8(text);
  Scintilla()->SendScintilla(QsciScintillaBase::SCI_REPLACESEL, 0UL, bytes.c_str());
  if (OnStatusChange) OnStatusChange(this);
}

int32_t TSynEdit::LineOfPos(int32_t pos) const {
  return static_cast<int32_t>(Scintilla()->SendScintilla(QsciScintillaBase::SCI_LINEFROMPOSITION,
                                                         static_cast<unsigned long>(BytePos(pos)))) + 1;
}

int32_t TSynEdit::CaretY() const {
  const long pos = Scintilla()->SendScintilla(QsciScintillaBase::SCI_GETCURRENTPOS);
  return static_cast<int32_t>(Scintilla()->SendScintilla(QsciScintillaBase::SCI_LINEFROMPOSITION, static_cast<unsigned long>(pos))) + 1;
}

namespace {

bool IsTrailByte(long ch) { return (static_cast<uint8_t>(ch) & 0xC0) == 0x80; }

}  // namespace

// The engine counts a column from the start of the line at every call: on a long line the status
// of each caret move would cost the whole way from it. From the last byte asked on the same line,
// a walk forward adds its characters and tab stops; a walk back without a tab takes its characters
// off (a tab's width depends on what comes before it, so a walk back over one asks the engine).
long TSynEdit::ColumnOf(long pos) const {
  QsciScintilla* e = Scintilla();
  const long line = e->SendScintilla(QsciScintillaBase::SCI_LINEFROMPOSITION, static_cast<unsigned long>(pos));
  const long lineStart = e->SendScintilla(QsciScintillaBase::SCI_POSITIONFROMLINE, static_cast<unsigned long>(line));
  const long tab = std::max<long>(1, e->SendScintilla(QsciScintillaBase::SCI_GETTABWIDTH));
  // Both ends on a character's start (a caret may stand inside one, or between CR and LF).
  const auto charStart = [e](long p) {
    return !IsTrailByte(e->SendScintilla(QsciScintillaBase::SCI_GETCHARAT, static_cast<unsigned long>(p)));
  };
  const bool known = FColumnByte >= lineStart && FColumnByte <= e->length() &&
                     e->SendScintilla(QsciScintillaBase::SCI_LINEFROMPOSITION, static_cast<unsigned long>(FColumnByte)) == line &&
                     charStart(FColumnByte) && charStart(pos);
  // The bytes of [from, to) read in place, on either side of the gap.
  const auto read = [e](long from, long to, const auto& each) {
    const long gap = e->SendScintilla(QsciScintillaBase::SCI_GETGAPPOSITION);
    for (long p = from; p < to;) {
      const long end = p < gap && gap < to ? gap : to;
      const auto* s = reinterpret_cast<const uint8_t*>(
          e->SendScintilla(QsciScintillaBase::SCI_GETRANGEPOINTER, static_cast<unsigned long>(p), end - p));
      for (long i = 0; i < end - p; ++i) each(s[i]);
      p = end;
    }
  };
  long column = -1;
  if (known && FColumnByte <= pos && pos - FColumnByte < pos - lineStart) {
    column = FColumn;
    bool lineEnd = false;  // the engine stops counting at a line end
    read(FColumnByte, pos, [&column, &lineEnd, tab](uint8_t c) {
      lineEnd = lineEnd || c == '\r' || c == '\n';
      if (lineEnd) return;
      if (c == '\t')
        column = (column / tab + 1) * tab;
      else if ((c & 0xC0) != 0x80)
        ++column;
    });
  } else if (known && FColumnByte > pos && FColumnByte - pos < pos - lineStart) {
    long characters = 0;
    bool overTab = false;
    read(pos, FColumnByte, [&characters, &overTab](uint8_t c) {
      overTab = overTab || c == '\t' || c == '\r' || c == '\n';
      characters += (c & 0xC0) != 0x80;
    });
    if (!overTab) column = FColumn - characters;  // else the engine counts
  }
  if (column < 0) column = e->SendScintilla(QsciScintillaBase::SCI_GETCOLUMN, static_cast<unsigned long>(pos));
  FColumnByte = pos;
  FColumn = column;
  return column;
}

int32_t TSynEdit::CaretX() const {
  QsciScintilla* e = Scintilla();
  const long column = ColumnOf(e->SendScintilla(QsciScintillaBase::SCI_GETCURRENTPOS));
  const long main = e->SendScintilla(QsciScintillaBase::SCI_GETMAINSELECTION);
  const long virtualSpace = e->SendScintilla(QsciScintillaBase::SCI_GETSELECTIONNCARETVIRTUALSPACE, static_cast<unsigned long>(main));
  return static_cast<int32_t>(column + virtualSpace) + 1;
}

int32_t TSynEdit::TopLine() const { return static_cast<int32_t>(Scintilla()->firstVisibleLine()) + 1; }

void TSynEdit::SetTopLine(int32_t line) { Scintilla()->setFirstVisibleLine(std::max(0, line - 1)); }

void TSynEdit::EnsureCaretVisible() { Scintilla()->ensureCursorVisible(); }

// ---- editing

bool TSynEdit::SmartTab() {
  QsciScintilla* e = Scintilla();
  if (e->isReadOnly() || e->SendScintilla(QsciScintillaBase::SCI_GETSELECTIONS) != 1 ||
      !e->SendScintilla(QsciScintillaBase::SCI_GETSELECTIONEMPTY) ||
      e->SendScintilla(QsciScintillaBase::SCI_GETSELECTIONNCARETVIRTUALSPACE, 0UL) > 0)
    return false;
  const long pos = e->SendScintilla(QsciScintillaBase::SCI_GETCURRENTPOS);
  const long line = e->SendScintilla(QsciScintillaBase::SCI_LINEFROMPOSITION, static_cast<unsigned long>(pos));
  const long column = e->SendScintilla(QsciScintillaBase::SCI_GETCOLUMN, static_cast<unsigned long>(pos));
  auto charAt = [e](long p) { return static_cast<char>(e->SendScintilla(QsciScintillaBase::SCI_GETCHARAT, static_cast<unsigned long>(p))); };
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The nearest line above that holds more than white space.
  for (long above = line - 1; above >= 0; --above) {
    const long start = e->SendScintilla(QsciScintillaBase::SCI_POSITIONFROMLINE, static_cast<unsigned long>(above));
    const long end = e->SendScintilla(QsciScintillaBase::SCI_GETLINEENDPOSITION, static_cast<unsigned long>(above));
    long p = start;
    while (p < end && blank(charAt(p))) ++p;
    if (p == end) continue;
    // From the caret's column in that line: past the rest of its word and the blanks after it.
    p = e->SendScintilla(QsciScintillaBase::SCI_FINDCOLUMN, static_cast<unsigned long>(above), column);
    if (e->SendScintilla(QsciScintillaBase::SCI_GETCOLUMN, static_cast<unsigned long>(p)) < column) return false;
    while (p < end && !blank(charAt(p))) ++p;
    while (p < end && blank(charAt(p))) ++p;
    if (p >= end) return false;
    const long target = e->SendScintilla(QsciScintillaBase::SCI_GETCOLUMN, static_cast<unsigned long>(p));
    if (target <= column) return false;
    const std::string spaces(static_cast<size_t>(target - column), ' ');
    e->SendScintilla(QsciScintillaBase::SCI_REPLACESEL, 0UL, spaces.c_str());
    return true;
  }
  return false;
}

bool TSynEdit::EnhancedEnd(bool extend) {
  QsciScintilla* e = Scintilla();
  if (e->SendScintilla(QsciScintillaBase::SCI_GETSELECTIONS) != 1) return false;
  const long pos = e->SendScintilla(QsciScintillaBase::SCI_GETCURRENTPOS);
  const long line = e->SendScintilla(QsciScintillaBase::SCI_LINEFROMPOSITION, static_cast<unsigned long>(pos));
  const long start = e->SendScintilla(QsciScintillaBase::SCI_POSITIONFROMLINE, static_cast<unsigned long>(line));
  const long end = e->SendScintilla(QsciScintillaBase::SCI_GETLINEENDPOSITION, static_cast<unsigned long>(line));
  long last = end;
  while (last > start) {
    const char c = static_cast<char>(e->SendScintilla(QsciScintillaBase::SCI_GETCHARAT, static_cast<unsigned long>(last - 1)));
    if (c != ' ' && c != '\t') break;
    --last;
  }
  const bool inVirtualSpace = e->SendScintilla(QsciScintillaBase::SCI_GETSELECTIONNCARETVIRTUALSPACE, 0UL) > 0;
  // First to the end of the text of the line, then to the line's end.
  const long target = pos == last && !inVirtualSpace ? end : last;
  if (extend)
    e->SendScintilla(QsciScintillaBase::SCI_SETSEL, static_cast<unsigned long>(e->SendScintilla(QsciScintillaBase::SCI_GETANCHOR)),
                     target);
  else
    e->SendScintilla(QsciScintillaBase::SCI_GOTOPOS, static_cast<unsigned long>(target));
  e->SendScintilla(QsciScintillaBase::SCI_CHOOSECARETX);
  return true;
}

bool TSynEdit::CanUndo() const { return Scintilla()->isUndoAvailable(); }
bool TSynEdit::CanRedo() const { return Scintilla()->isRedoAvailable(); }
void TSynEdit::Undo() { Scintilla()->undo(); }
void TSynEdit::Redo() { Scintilla()->redo(); }
void TSynEdit::CutToClipboard() { Scintilla()->cut(); }
void TSynEdit::CopyToClipboard() { Scintilla()->copy(); }
void TSynEdit::PasteFromClipboard() { Scintilla()->paste(); }
bool TSynEdit::CanPaste() const { return Scintilla()->SendScintilla(QsciScintillaBase::SCI_CANPASTE) != 0; }

// ---- highlighters

void TSynEdit::ApplyFonts() {
  if (!FLexer) return;
  const QFont font = FixedFont(13);
  FLexer->setDefaultFont(font);
  FLexer->setFont(font, -1);
}

void TSynEdit::SetHighlighter(TSynHighlighterKind kind) {
  QsciScintilla* e = Scintilla();
  QsciLexer* old = FLexer;
  FLexer = nullptr;
  FHighlighter = kind;
  switch (kind) {
    case shNone: break;
    case shPascal: {
      // QScintilla's Pascal lexer has one style for all numbers: ours tells floats apart.
      auto* l = new TSynPascalLexer(e);
      FLexer = l;
      ApplyFonts();
      // The rest in the window text colour on the window colour; reserved words bold.
      l->setColor(ToQColor(clWindowText), -1);
      l->setPaper(ToQColor(clWindow), -1);
      l->setDefaultColor(ToQColor(clWindowText));
      l->setDefaultPaper(ToQColor(clWindow));
      SetBold(l, spsKeyword);
      l->setColor(kNavy, spsComment);
      l->setColor(kGrey, spsDirective);
      l->setColor(kBlue, spsNumber);
      l->setColor(kBlue, spsFloat);
      SetBold(l, spsFloat);
      l->setColor(kBlue, spsHexNumber);
      SetItalic(l, spsHexNumber);
      l->setColor(kRed, spsString);
      l->setColor(kAqua, spsAsm);
      break;
    }
    case shCSS: {
      // QScintilla's CSS lexer has no number style: ours has.
      auto* l = new TSynCSSLexer(e);
      FLexer = l;
      ApplyFonts();
      l->setColor(ToQColor(clWindowText), -1);
      l->setPaper(ToQColor(clWindow), -1);
      l->setColor(kNavy, scsComment);
      l->setColor(kBlue, scsNumber);
      l->setColor(kRed, scsString);
      break;
    }
    case shHTML:
    case shXML: {
      QsciLexerHTML* l = kind == shHTML ? new QsciLexerHTML(e) : new QsciLexerXML(e);
      FLexer = l;
      ApplyFonts();
      for (int s : {QsciLexerHTML::HTMLDoubleQuotedString, QsciLexerHTML::HTMLSingleQuotedString, QsciLexerHTML::HTMLValue})
        l->setColor(kRed, s);
      if (kind == shHTML) {
        l->setColor(kGrey, QsciLexerHTML::HTMLComment);
        SetItalic(l, QsciLexerHTML::HTMLComment);
        l->setColor(Rgb(64, 0, 255), QsciLexerHTML::Tag);
        l->setColor(kGreen, QsciLexerHTML::Entity);
      } else {
        l->setColor(kNavy, QsciLexerHTML::CDATA);
        // Braces are text: no template syntax inside the markup.
        l->setDjangoTemplates(false);
        l->setMakoTemplates(false);
      }
      break;
    }
    case shSQL: {
      FLexer = new QsciLexerSQL(e);
      ApplyFonts();
      break;
    }
    case shJavaScript: {
      auto* l = new QsciLexerJavaScript(e);
      FLexer = l;
      ApplyFonts();
      for (int s : {QsciLexerJavaScript::Comment, QsciLexerJavaScript::CommentLine, QsciLexerJavaScript::CommentDoc})
        l->setColor(ToQColor(clGrayText), s);
      l->setColor(kNavy, QsciLexerJavaScript::Number);
      for (int s : {QsciLexerJavaScript::DoubleQuotedString, QsciLexerJavaScript::SingleQuotedString}) l->setColor(kGreen, s);
      break;
    }
    case shINI: {
      auto* l = new QsciLexerProperties(e);
      FLexer = l;
      ApplyFonts();
      l->setColor(kNavy, QsciLexerProperties::Comment);
      // Values are the INI file's strings.
      for (int s : {QsciLexerProperties::Default, QsciLexerProperties::DefaultValue}) l->setColor(kRed, s);
      l->setPaper(ToQColor(FIniSpaceBackground), -1);
      l->setDefaultPaper(ToQColor(FIniSpaceBackground));
      break;
    }
  }
  e->setLexer(FLexer);
  if (!FLexer) {
    e->setFont(FixedFont(13));
    e->setColor(ToQColor(clWindowText));
    e->setPaper(ToQColor(clWindow));
  }
  // The gutter keeps its own look whatever the lexer.
  e->setMarginsFont(FixedFont(11));
  e->setMarginsForegroundColor(ToQColor(cl3DDkShadow));
  delete old;
}

void TSynEdit::SetIniSpaceBackground(TColor c) {
  FIniSpaceBackground = c;
  if (FHighlighter == shINI && FLexer) {
    FLexer->setPaper(ToQColor(c), -1);
    FLexer->setDefaultPaper(ToQColor(c));
  }
}

TColor TSynEdit::StyleColor(int style) const {
  if (!FLexer) return clNone;
  const QColor c = FLexer->color(style);
  return static_cast<TColor>(c.red() | (c.green() << 8) | (c.blue() << 16));
}

// ---- search

void TSynEdit::ApplyTextChange(const String& oldText, const String& newText) {
  // Only the part between the common start and the common end changes, so the rest of the
  // document (and its view) stays as it is.
  size_t prefix = 0;
  const size_t common = std::min(oldText.size(), newText.size());
  while (prefix < common && oldText[prefix] == newText[prefix]) ++prefix;
  if (prefix > 0 && IsHighSurrogate(oldText[prefix - 1])) --prefix;
  size_t suffix = 0;
  while (suffix < common - prefix && oldText[oldText.size() - 1 - suffix] == newText[newText.size() - 1 - suffix]) ++suffix;
  if (suffix > 0 && IsLowSurrogate(oldText[oldText.size() - suffix])) --suffix;
  if (prefix == oldText.size() && prefix == newText.size()) return;
  const int32_t from = BytePos(static_cast<int32_t>(prefix));
  const int32_t to = BytePos(static_cast<int32_t>(oldText.size() - suffix));
  const std::string middle = ToUTF8(newText.substr(prefix, newText.size() - suffix - prefix));
  QsciScintilla* e = Scintilla();
  e->SendScintilla(QsciScintillaBase::SCI_SETTARGETRANGE, static_cast<unsigned long>(from), static_cast<long>(to));
  e->SendScintilla(QsciScintillaBase::SCI_REPLACETARGET, static_cast<unsigned long>(middle.size()), middle.c_str());
}

namespace {

// The bytes of the UTF-8 form of a text's first `count` units. The document is valid UTF-8 (every
// text reaches it through UTF8Encode, which writes a lone surrogate as U+FFFD), so a text read
// from it holds only whole surrogate pairs: each of their units stands for two of the four bytes.
long UTF8Length(const Char* units, size_t count) {
  long n = 0;
  for (size_t i = 0; i < count; ++i) {
    const Char c = units[i];
    n += c < 0x80 ? 1 : c < 0x800 || (c >= 0xD800 && c <= 0xDFFF) ? 2 : 3;
  }
  return n;
}

// The first piece a search reads, in bytes; each next one is twice as large, up to kLastPiece.
constexpr long kFirstPiece = 16 << 10;
constexpr long kLastPiece = 4 << 20;

}  // namespace

int32_t TSynEdit::FindInPlace(const String& search, TSynSearchOptions options) {
  QsciScintilla* e = Scintilla();
  const int32_t n = static_cast<int32_t>(search.size());
  const TSearchRange range = SearchRangeOf(TextLength(), SelStart(), SelEnd(), CaretPos(), options);
  if (n == 0 || range.To - range.From < n) return 0;
  const bool backwards = (options & ssoBackwards) != 0;
  const long length = e->length();
  auto charAt = [e](long p) { return e->SendScintilla(QsciScintillaBase::SCI_GETCHARAT, static_cast<unsigned long>(p)); };
  // The start of the character that holds byte p, and the end of the one that starts at p.
  auto charStart = [&](long p) {
    while (p > 0 && p < length && IsTrailByte(charAt(p))) --p;
    return p;
  };
  auto charEnd = [&](long p) {
    if (p >= length) return length;
    ++p;
    while (p < length && IsTrailByte(charAt(p))) ++p;
    return p;
  };
  // Each piece holds the candidates it decides on and one character on either side of them (whole
  // words look at a match's neighbours); the next piece overlaps it by the search's length, so a
  // match across their border lies whole in one of them. The pieces grow, so a near match costs
  // little and a far one few reads.
  long size = std::max<long>(kFirstPiece, 8L * (n + 2));
  int32_t at = -1;
  if (!backwards) {
    long from = BytePos(range.From);  // the first candidate's byte
    int32_t fromUnit = UnitPos(static_cast<int32_t>(from));
    for (;;) {
      const int32_t firstStart = std::max(fromUnit, range.From);
      const long b0 = from > 0 ? charStart(from - 1) : 0;
      const long b1 = std::min(length, from + size) < length ? charStart(from + size) : length;
      const String before = TextRange(static_cast<int32_t>(b0), static_cast<int32_t>(from));
      const String text = before + TextRange(static_cast<int32_t>(from), static_cast<int32_t>(b1));
      const int32_t offset = fromUnit - static_cast<int32_t>(before.size());
      const int32_t end = offset + static_cast<int32_t>(text.size());
      const bool last = b1 >= length;
      // Candidates whose match and the unit after it lie within the piece.
      const int32_t lastStart = std::min(range.To - n, end - n - (last ? 0 : 1));
      if (lastStart >= firstStart) {
        const int found = FindSearchMatch(text, firstStart - offset, lastStart + n - offset, search, options);
        if (found >= 0) {
          at = offset + found;
          break;
        }
      }
      if (last || lastStart >= range.To - n) break;
      int32_t next = lastStart + 1;
      if (IsLowSurrogate(text[static_cast<size_t>(next - offset)])) --next;  // from the start of its pair
      from = b0 + UTF8Length(text.data(), static_cast<size_t>(next - offset));
      fromUnit = next;
      size = std::min(2 * size, kLastPiece);
    }
  } else {
    long to = BytePos(range.To);  // the byte after the last candidate's match
    int32_t toUnit = UnitPos(static_cast<int32_t>(to));
    for (;;) {
      const long b1 = charEnd(to);
      const long b0 = to - size > 0 ? charStart(to - size) : 0;
      const String text = TextRange(static_cast<int32_t>(b0), static_cast<int32_t>(to));
      const int32_t offset = toUnit - static_cast<int32_t>(text.size());
      const String piece = text + TextRange(static_cast<int32_t>(to), static_cast<int32_t>(b1));
      const bool first = b0 == 0;
      // Candidates with the unit before them within the piece.
      const int32_t firstStart = std::max(range.From, offset + (first ? 0 : 1));
      if (toUnit - firstStart >= n) {
        const int found = FindSearchMatch(piece, firstStart - offset, toUnit - offset, search, options);
        if (found >= 0) {
          at = offset + found;
          break;
        }
      }
      if (first || firstStart <= range.From) break;
      // The next piece ends where the matches of the candidates before firstStart may end.
      int32_t next = firstStart + n - 1;
      if (IsLowSurrogate(piece[static_cast<size_t>(next - offset)])) ++next;  // after the whole pair
      to = b0 + UTF8Length(piece.data(), static_cast<size_t>(next - offset));
      toUnit = next;
      size = std::min(2 * size, kLastPiece);
    }
  }
  if (at < 0) return 0;
  SetSelection(at, at + n, backwards ? at : at + n);
  EnsureCaretVisible();
  return 1;
}

int32_t TSynEdit::SearchReplace(const String& search, const String& replace, TSynSearchOptions options) {
  if (!(options & (ssoReplace | ssoReplaceAll))) return FindInPlace(search, options);
  TSearchText t{EditorText(), SelStart(), SelEnd(), CaretPos()};
  String shown = t.Text;  // what the document holds now
  bool grouped = false;
  auto beginGroup = [&] {
    if (!grouped) Scintilla()->beginUndoAction();
    grouped = true;
  };
  TSynReplacePrompt prompt;
  if ((options & ssoPrompt) && OnReplaceText)
    prompt = [&](const TSearchText& at) {
      // The user sees the replacements so far and the match in question.
      beginGroup();
      ApplyTextChange(shown, at.Text);
      shown = at.Text;
      SetSelection(at.SelStart, at.SelEnd, at.Caret);
      EnsureCaretVisible();
      return OnReplaceText(this, search, replace);
    };
  int32_t count = 0;
  try {
    count = vt::SearchReplace(t, search, replace, options, prompt);
  } catch (...) {
    if (grouped) Scintilla()->endUndoAction();
    throw;
  }
  if (t.Text != shown) {
    beginGroup();
    ApplyTextChange(shown, t.Text);
  }
  if (grouped) Scintilla()->endUndoAction();
  if (count > 0) {
    SetSelection(t.SelStart, t.SelEnd, t.Caret);
    EnsureCaretVisible();
  }
  return count;
}

}  // namespace vt
