// SynLexers: the editor's own lexers for the two languages whose QScintilla lexers lack a style
// the text editor colours: Pascal, whose floating-point numbers are told from integers, and CSS,
// whose numbers have a style of their own. Both style the document themselves (container
// lexing) in styles of their own numbering below; everything they do not name keeps the default
// style. They read the document's UTF-8 bytes, all of whose syntax is ASCII. Main thread only.
#pragma once

// QScintilla's headers use Qt's keyword macros, which the project turns off (QT_NO_KEYWORDS).
#include <QtGlobal>
#define slots Q_SLOTS
#define signals Q_SIGNALS
#include <Qsci/qscilexercustom.h>
#undef slots
#undef signals

namespace vt {

enum TSynPascalStyle : int {
  spsDefault, spsComment, spsDirective, spsNumber, spsFloat, spsHexNumber, spsString, spsAsm, spsKeyword,
  spsStyleCount
};

enum TSynCSSStyle : int { scsDefault, scsComment, scsNumber, scsString, scsStyleCount };

// Pascal: comments ({ }, (* *), //), compiler directives ({$ }, (*$ *)), strings and '#'
// character codes, decimal integers, floats (a fraction or an exponent), '$' hexadecimal numbers,
// reserved words, and the body of an asm block up to its "end". Each line's end state (inside a
// comment, a directive or an asm block) is its line state, so styling resumes at any line.
class TSynPascalLexer : public QsciLexerCustom {
 public:
  explicit TSynPascalLexer(QObject* parent) : QsciLexerCustom(parent) {}
  const char* language() const override { return "Pascal"; }
  QString description(int style) const override;
  void styleText(int start, int end) override;
  // The styles of one line's bytes from the state the previous line ended in; returns the end state.
  static int StyleLine(const char* text, int length, int state, unsigned char* styles);
};

// CSS: comments (/* */, across lines), quoted strings, and numbers (an optional sign, digits and
// a fraction) that start a token, so that "12px" has the number 12 and "h1" none.
class TSynCSSLexer : public QsciLexerCustom {
 public:
  explicit TSynCSSLexer(QObject* parent) : QsciLexerCustom(parent) {}
  const char* language() const override { return "CSS"; }
  QString description(int style) const override;
  void styleText(int start, int end) override;
  static int StyleLine(const char* text, int length, int state, unsigned char* styles);
};

}  // namespace vt
