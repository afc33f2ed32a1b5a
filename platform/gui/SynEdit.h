// SynEdit: the code editor control, over QScintilla. It edits a UTF-16 text with syntax colouring
// by one of seven lexers (the highlighter kinds below, each with the colours the text editor
// gives it), a line-number gutter, tabs typed as 4 spaces, auto indent and virtual space (the
// caret may go past a line's end), undo and redo, the clipboard and a search and replace over the
// whole text or the selection (the engine of USearchReplace). Tab moves to the next word of the
// line above (smart tabs), Backspace in indentation unindents, and End goes to the end of a line's
// text before its end; dragging the vertical scroll bar shows the line that comes to the top.
//
// Positions are 0-based offsets of the text in 16-bit units, whatever the document stores (QScintilla
// keeps UTF-8); lines and columns are 1-based, columns counting tabs expanded and virtual space.
// Lines are separated by CR LF: a text set with CR, LF or CR LF breaks comes back with CR LF, and
// a line typed ends the same way. Main thread only.
#pragma once

#include <functional>

#include "Libraries/USearchReplace.h"
#include "platform/gui/Controls.h"

class QsciScintilla;
class QsciLexer;

namespace vt {

enum TSynHighlighterKind { shNone, shPascal, shCSS, shHTML, shXML, shSQL, shJavaScript, shINI };

// The editor's answer to each replacement it is about to make (with the match selected).
using TReplaceTextEvent = std::function<TSynReplaceAction(TObject* sender, const String& search, const String& replace)>;

class TSynEdit : public TWinControl {
  VT_CLASS(TSynEdit, TWinControl)
 public:
  explicit TSynEdit(TComponent* owner);
  ~TSynEdit() override;

  // The whole text, lines joined by CR LF.
  String EditorText() const;
  // Replaces the whole text as one undoable edit (line breaks become CR LF).
  void SetEditorText(const String& text);
  // Replaces the whole text and empties the undo history (a text opened: nothing to undo).
  void LoadText(const String& text);
  // Empties the text and the undo history.
  void ClearAll();
  void ClearUndo();
  int32_t TextLength() const;

  bool ReadOnly() const;
  void SetReadOnly(bool v);
  bool Modified() const;
  void SetModified(bool v);

  // The selection [SelStart, SelEnd) with the caret at one end; SetSelection puts the caret at
  // `caret` (one of the two ends; the end when it is neither).
  int32_t SelStart() const;
  int32_t SelEnd() const;
  int32_t CaretPos() const;
  void SetSelection(int32_t start, int32_t end, int32_t caret);
  // Moves the caret there without a selection.
  void SetCaretPos(int32_t pos) { SetSelection(pos, pos, pos); }
  bool SelAvail() const;
  String SelText() const;
  // Replaces the selection as one undoable edit; the caret after the new text.
  void SetSelText(const String& text);
  // The lines of the selection's ends (1-based).
  int32_t LineOfPos(int32_t pos) const;
  // The caret's 1-based line and column.
  int32_t CaretY() const;
  int32_t CaretX() const;
  // The first line shown (1-based).
  int32_t TopLine() const;
  void SetTopLine(int32_t line);
  void EnsureCaretVisible();

  bool CanUndo() const;
  bool CanRedo() const;
  void Undo();
  void Redo();
  void CutToClipboard();
  void CopyToClipboard();
  void PasteFromClipboard();
  bool CanPaste() const;
  // Smart tabs: Tab without a selection moves to the next word start of the nearest non-blank
  // line above (filling with spaces); false when there is none, for the plain tab.
  bool SmartTab();
  // The enhanced End key: to the end of the line's text, and from there to the line's end
  // (extend keeps the selection's anchor).
  bool EnhancedEnd(bool extend);

  TSynHighlighterKind Highlighter() const { return FHighlighter; }
  // Sets the lexer; the colours are the editor's for that kind (shNone: plain text).
  void SetHighlighter(TSynHighlighterKind kind);
  // The background of the INI lexer's plain text (the window colour at first).
  void SetIniSpaceBackground(TColor c);
  // The lexer's style colour (foreground) for a QScintilla style number, for tests.
  TColor StyleColor(int style) const;
  // The lexer behind the current highlighter (null for shNone).
  QsciLexer* Lexer() const { return FLexer; }

  // Searches (and replaces) with the engine's options from the caret and the selection. The match
  // found, or the last replacement, is selected and brought into view. A replace-all and a prompted
  // replace are one undoable edit. Returns the engine's count.
  int32_t SearchReplace(const String& search, const String& replace, TSynSearchOptions options);
  // Asked before each replacement when ssoPrompt is in the options; none: every match is replaced.
  TReplaceTextEvent OnReplaceText;

  // After every change of the text (typed or set by code).
  TNotifyEvent OnChange;
  // After every move of the caret or change of the selection.
  TNotifyEvent OnStatusChange;

  QsciScintilla* Scintilla() const;

 protected:
  QWidget* CreateWidget() override;

 private:
  friend class TVTScintilla;
  int32_t BytePos(int32_t pos) const;
  String TextRange(int32_t fromByte, int32_t toByte) const;
  int32_t UnitPos(int32_t bytePos) const;
  // Where a line starts and ends (the start of the next), in units and in bytes.
  struct TLineSpan {
    long UnitStart, UnitEnd, ByteStart, ByteEnd;
  };
  TLineSpan LineSpan(long line) const;
  // The byte reached from byte `from` over `units` units towards `limit` (backwards when limit is
  // below from), stopping at limit; a count that ends inside a surrogate pair stops at its start.
  // `crossed`: the units actually passed (one fewer or one more for a pair, fewer at limit).
  long WalkUnits(long from, long limit, long units, long& crossed) const;
  // The column (from 0, tabs expanded to their stops) of byte `pos`, as the engine counts it,
  // worked out from the last one asked when that lies on the same line and nearer than its start.
  long ColumnOf(long pos) const;
  // A search without replacement, on the document where it stands: it reads the text piece by
  // piece from where the search starts, so it costs as far as the match lies, not the whole text.
  int32_t FindInPlace(const String& search, TSynSearchOptions options);
  void ApplyTextChange(const String& oldText, const String& newText);
  // The whole text replaced, as one undoable edit or with the undo history emptied.
  void ReplaceAll(const String& text, bool undoable);
  void ApplyFonts();
  TSynHighlighterKind FHighlighter = shNone;
  QsciLexer* FLexer = nullptr;  // owned by the widget once set
  TColor FIniSpaceBackground = clWindow;
  bool FReadOnly = false;
  // The last position converted, as a byte and its unit, where the next conversion on its line
  // may start; forgotten (-1) when the text changes before it.
  mutable long FKnownByte = -1;
  mutable long FKnownUnit = -1;
  // The last byte whose column was asked, and that column; forgotten when the text changes before it.
  mutable long FColumnByte = -1;
  mutable long FColumn = -1;
  // The caret and anchor bytes and the caret's virtual space last reported by OnStatusChange.
  long FReportedCaret[3] = {-1, -1, -1};
};

}  // namespace vt
