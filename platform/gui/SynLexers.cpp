/*
 * Colours Pascal and CSS text in a QScintilla editor, one whole line at a time. A shared driver
 * reads a line's bytes and passes them, with the state the previous line ended in, to the
 * language's line styler, which writes one style per byte and returns the state for the next line.
 * The driver sends the styles to the editor and stores the state there as the line state. The
 * stylers keep nothing between calls, so whatever must carry over a line break has to fit in that
 * one int.
 */
#include "platform/gui/SynLexers.h"

// QScintilla's header uses the plain Qt words slots and signals, which a build without Qt's
// keywords would not parse, so they are defined around this include alone.
#define slots Q_SLOTS
#define signals Q_SIGNALS
#include <Qsci/qsciscintilla.h>
#undef slots
#undef signals

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

namespace {

// These tests are plain ASCII ranges, free of the locale. The bytes of a non-ASCII UTF-8 character
// match none of them, so such a character never forms part of a word or number.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

using TLineStyler = int (*)(const char* text, int length, int state, unsigned char* styles);

// Styles whole lines from the one holding `start`, resuming from the previous line's state, at
// least up to `end` and then on while a line's end state differs from what it was (a comment
// opened or closed changes the lines after it).
void StyleByLines(QsciLexerCustom* lexer, int start, int end, TLineStyler styleLine) {
  QsciScintilla* e = lexer->editor();
  if (!e) return;
  const long length = e->SendScintilla(QsciScintillaBase::SCI_GETLENGTH);
  const long lines = e->SendScintilla(QsciScintillaBase::SCI_GETLINECOUNT);
  long line = e->SendScintilla(QsciScintillaBase::SCI_LINEFROMPOSITION, static_cast<unsigned long>(start));
  // The first line has no predecessor and starts in state 0, which both stylers read as being
  // outside everything.
  int state = line > 0 ? static_cast<int>(e->SendScintilla(QsciScintillaBase::SCI_GETLINESTATE, line - 1)) : 0;
  // Styling starts at the line's first byte, not at `start`, because the stylers need the whole
  // line; each setStyling call then continues where the last one ended.
  lexer->startStyling(static_cast<int>(e->SendScintilla(QsciScintillaBase::SCI_POSITIONFROMLINE, line)));
  std::vector<char> text;
  std::vector<unsigned char> styles;
  for (; line < lines; ++line) {
    const long from = e->SendScintilla(QsciScintillaBase::SCI_POSITIONFROMLINE, line);
    const long to = line + 1 < lines ? e->SendScintilla(QsciScintillaBase::SCI_POSITIONFROMLINE, line + 1) : length;
    const int n = static_cast<int>(std::max(0L, to - from));
    // One byte more than the line, since SCI_GETTEXTRANGE also writes a terminating NUL.
    text.assign(static_cast<size_t>(n) + 1, '\0');
    styles.assign(static_cast<size_t>(n), 0);
    if (n > 0) e->SendScintilla(QsciScintillaBase::SCI_GETTEXTRANGE, from, to, text.data());
    state = styleLine(text.data(), n, state, styles.data());
    // Equal neighbouring styles go out as one run: 1 1 1 0 0 makes two calls, (3, 1) and (2, 0).
    for (int i = 0; i < n;) {
      int j = i + 1;
      while (j < n && styles[static_cast<size_t>(j)] == styles[static_cast<size_t>(i)]) ++j;
      lexer->setStyling(j - i, styles[static_cast<size_t>(i)]);
      i = j;
    }
    const int old = static_cast<int>(e->SendScintilla(QsciScintillaBase::SCI_GETLINESTATE, line));
    e->SendScintilla(QsciScintillaBase::SCI_SETLINESTATE, static_cast<unsigned long>(line), static_cast<long>(state));
    if (to >= end && old == state) break;
  }
}

// ---- Pascal

// Line states: what the line ends inside of, plus the asm flag.
enum : int { psNormal = 0, psBraceComment = 1, psParenComment = 2, psBraceDirective = 3, psParenDirective = 4, psAsm = 8 };

// Entries must be lower case, as words are lowered before the lookup. The search is linear, so
// their order is free, but the array size must follow the count: too large a size leaves empty
// entries.
constexpr std::array<std::string_view, 65> kPascalReserved = {
    "and", "array", "as", "asm", "begin", "case", "class", "const", "constructor", "destructor",
    "dispinterface", "div", "do", "downto", "else", "end", "except", "exports", "file", "finalization",
    "finally", "for", "function", "goto", "if", "implementation", "in", "inherited", "initialization",
    "inline", "interface", "is", "label", "library", "mod", "nil", "not", "object", "of", "or", "out",
    "packed", "procedure", "program", "property", "raise", "record", "repeat", "resourcestring", "set",
    "shl", "shr", "string", "then", "threadvar", "to", "try", "type", "unit", "until", "uses", "var",
    "while", "with", "xor"};

// Pascal's words are ASCII and case-insensitive.
std::string LowerWord(const char* from, const char* to) {
  std::string word(from, to);
  // The cast matters because tolower is undefined for negative values, which a signed char holds
  // for bytes above 127.
  for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return word;
}

bool IsPascalReserved(std::string_view lower) {
  return std::find(kPascalReserved.begin(), kPascalReserved.end(), lower) != kPascalReserved.end();
}

}  // namespace

QString TSynPascalLexer::description(int style) const {
  // Indexed by style number, so the order must follow the style constants. QScintilla takes an
  // empty description to mean that the style does not exist.
  static const char* const kNames[spsStyleCount] = {"Default", "Comment", "Directive", "Number", "Float",
                                                    "Hexadecimal number", "String", "Assembler", "Reserved word"};
  return style >= 0 && style < spsStyleCount ? QString::fromLatin1(kNames[style]) : QString();
}

void TSynPascalLexer::styleText(int start, int end) { StyleByLines(this, start, end, &StyleLine); }

// Each pass of the loop styles at least one byte and moves past it, so the scan ends and leaves no
// gap. The order of the branches matters: an open comment comes first, comment openers come before
// the assembler branches so that comments work inside asm, and those come before strings and
// numbers, which asm text therefore never reaches.
int TSynPascalLexer::StyleLine(const char* t, int n, int state, unsigned char* st) {
  // The flag and the comment kind are independent: state 9 is a brace comment (1) inside an asm
  // block (8), and closing the comment returns to asm.
  bool inAsm = (state & psAsm) != 0;
  int open = state & ~psAsm;
  const auto fill = [st](int from, int to, int style) { std::fill(st + from, st + to, static_cast<unsigned char>(style)); };
  int i = 0;
  while (i < n) {
    if (open != psNormal) {
      // Inside a comment or directive: up to its closing mark, or the line's end.
      const bool brace = open == psBraceComment || open == psBraceDirective;
      const int style = open == psBraceDirective || open == psParenDirective ? spsDirective : spsComment;
      int j = i;
      while (j < n && !(brace ? t[j] == '}' : (t[j] == '*' && j + 1 < n && t[j + 1] == ')'))) ++j;
      if (j < n) {
        j += brace ? 1 : 2;
        open = psNormal;
      }
      fill(i, j, style);
      i = j;
      continue;
    }
    const char c = t[i];
    if (c == '{') {
      open = i + 1 < n && t[i + 1] == '$' ? psBraceDirective : psBraceComment;
      fill(i, i + 1, open == psBraceDirective ? spsDirective : spsComment);
      ++i;
    } else if (c == '(' && i + 1 < n && t[i + 1] == '*') {
      // Both opener bytes are consumed here, so the star in "(*)" cannot also serve as the closing
      // one and the comment stays open.
      open = i + 2 < n && t[i + 2] == '$' ? psParenDirective : psParenComment;
      fill(i, i + 2, open == psParenDirective ? spsDirective : spsComment);
      i += 2;
    } else if (c == '/' && i + 1 < n && t[i + 1] == '/') {
      int j = i;
      while (j < n && t[j] != '\r' && t[j] != '\n') ++j;
      fill(i, j, spsComment);
      i = j;
    } else if (inAsm && IsIdentStart(c)) {
      int j = i;
      while (j < n && IsIdentChar(t[j])) ++j;
      // The word is taken whole before comparing, so "endp" does not end the block.
      if (LowerWord(t + i, t + j) == "end") {
        inAsm = false;
        fill(i, j, spsKeyword);
      } else {
        fill(i, j, spsAsm);
      }
      i = j;
    } else if (inAsm) {
      fill(i, i + 1, c == '\r' || c == '\n' ? spsDefault : spsAsm);
      ++i;
    } else if (c == '\'') {
      // '' inside a string is a quote; an unclosed string ends with the line.
      int j = i + 1;
      while (j < n && t[j] != '\r' && t[j] != '\n') {
        if (t[j] == '\'') {
          // Skipping both quotes keeps the string open: 'it''s' is one run of 7 bytes.
          if (j + 1 < n && t[j + 1] == '\'') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      fill(i, j, spsString);
      i = j;
    } else if (c == '#') {
      int j = i + 1;
      // A character code takes the string colour, in decimal (#13) or hexadecimal ($ after the #).
      if (j < n && t[j] == '$')
        for (++j; j < n && IsHexDigit(t[j]);) ++j;
      else
        while (j < n && IsDigit(t[j])) ++j;
      fill(i, j, spsString);
      i = j;
    } else if (c == '$') {
      int j = i + 1;
      while (j < n && IsHexDigit(t[j])) ++j;
      // A lone $ with no digits after it is not a number.
      fill(i, j, j > i + 1 ? spsHexNumber : spsDefault);
      i = j;
    } else if (IsDigit(c)) {
      int j = i;
      bool isFloat = false;
      while (j < n && IsDigit(t[j])) ++j;
      // A fraction needs a digit after the point ("1..5" is a range of integers).
      if (j + 1 < n && t[j] == '.' && IsDigit(t[j + 1])) {
        isFloat = true;
        for (++j; j < n && IsDigit(t[j]);) ++j;
      }
      if (j < n && (t[j] == 'e' || t[j] == 'E')) {
        // The exponent is looked at through k, and j moves only once a digit is found. "1e-3"
        // becomes one float, while "2e+" leaves j after the 2, an integer, and the e is then
        // scanned as a word.
        int k = j + 1;
        if (k < n && (t[k] == '+' || t[k] == '-')) ++k;
        if (k < n && IsDigit(t[k])) {
          isFloat = true;
          for (j = k; j < n && IsDigit(t[j]);) ++j;
        }
      }
      fill(i, j, isFloat ? spsFloat : spsNumber);
      i = j;
    } else if (IsIdentStart(c)) {
      int j = i;
      while (j < n && IsIdentChar(t[j])) ++j;
      const std::string word = LowerWord(t + i, t + j);
      const bool reserved = IsPascalReserved(word);
      fill(i, j, reserved ? spsKeyword : spsDefault);
      // Set after the fill, so the word itself is coloured as reserved and the assembler style
      // starts with the next byte.
      if (word == "asm") inAsm = true;
      i = j;
    } else {
      fill(i, i + 1, spsDefault);
      ++i;
    }
  }
  return open | (inAsm ? psAsm : 0);
}

// ---- CSS

QString TSynCSSLexer::description(int style) const {
  static const char* const kNames[scsStyleCount] = {"Default", "Comment", "Number", "String"};
  return style >= 0 && style < scsStyleCount ? QString::fromLatin1(kNames[style]) : QString();
}

void TSynCSSLexer::styleText(int start, int end) { StyleByLines(this, start, end, &StyleLine); }

// The state is 1 inside a comment and 0 elsewhere; nothing else carries over a line break. Only
// comments, strings and numbers are told apart, and all other text is default.
int TSynCSSLexer::StyleLine(const char* t, int n, int state, unsigned char* st) {
  const auto fill = [st](int from, int to, int style) { std::fill(st + from, st + to, static_cast<unsigned char>(style)); };
  int i = 0;
  bool inComment = state != 0;
  while (i < n) {
    if (inComment) {
      int j = i;
      while (j < n && !(t[j] == '*' && j + 1 < n && t[j + 1] == '/')) ++j;
      if (j < n) {
        j += 2;
        inComment = false;
      }
      fill(i, j, scsComment);
      i = j;
      continue;
    }
    const char c = t[i];
    // A token starts where the previous byte is no part of a name ("h1", "#e0e0e0", "a-2").
    const bool tokenStart = i == 0 || !(IsIdentChar(t[i - 1]) || t[i - 1] == '-' || t[i - 1] == '#' || t[i - 1] == '.');
    if (c == '/' && i + 1 < n && t[i + 1] == '*') {
      inComment = true;
      fill(i, i + 2, scsComment);
      i += 2;
    } else if (c == '"' || c == '\'') {
      // A backslash takes the next byte with it, so an escaped quote does not end the string.
      // Without its closing quote the string stops at the line break.
      int j = i + 1;
      while (j < n && t[j] != c && t[j] != '\r' && t[j] != '\n') j += t[j] == '\\' && j + 1 < n ? 2 : 1;
      if (j < n && t[j] == c) ++j;
      j = std::min(j, n);
      fill(i, j, scsString);
      i = j;
    } else if (tokenStart && (IsDigit(c) || ((c == '-' || c == '+' || c == '.') && i + 1 < n &&
                                               (IsDigit(t[i + 1]) || (t[i + 1] == '.' && i + 2 < n && IsDigit(t[i + 2])))))) {
      // A sign or leading point is stepped over first. For "-.5", j starts at 1, finds no digits
      // there, then takes the point and the 5, giving 3 bytes. In "12px" only the 12 is coloured
      // and the unit stays default.
      int j = i + (IsDigit(c) ? 0 : 1);
      while (j < n && IsDigit(t[j])) ++j;
      if (j + 1 < n && t[j] == '.' && IsDigit(t[j + 1]))
        for (++j; j < n && IsDigit(t[j]);) ++j;
      fill(i, j, scsNumber);
      i = j;
    } else {
      fill(i, i + 1, scsDefault);
      ++i;
    }
  }
  return inComment ? 1 : 0;
}

}  // namespace vt
