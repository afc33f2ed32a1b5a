// USearchReplace: the text editor's search engine and the search dialog's extended syntax, with
// no window: a search (and replace) over a UTF-16 text with a selection and a caret, as the
// editor's plain search engine does it, and the conversion of "\n"-style escapes.
//
// Positions are 0-based offsets in 16-bit units; a selection is [SelStart, SelEnd) with the
// caret at one of its ends (SelStart = SelEnd when nothing is selected).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/rtl/Types.h"

namespace vt {

// The editor's search options.
enum TSynSearchOption : uint16_t {
  ssoMatchCase = 1,
  ssoWholeWord = 2,      // no letter, digit or '_' on either side of a match
  ssoBackwards = 4,
  ssoEntireScope = 8,    // from the scope's start (its end when backwards) instead of the caret
  ssoSelectedOnly = 16,  // the scope is the selection, else the whole text
  ssoReplace = 32,
  ssoReplaceAll = 64,
  ssoPrompt = 128,       // ask before each replacement
};
using TSynSearchOptions = uint16_t;

// The answer to a replacement prompt.
enum class TSynReplaceAction { raReplace, raSkip, raReplaceAll, raCancel };

// What is searched: the text, the selection and the caret. A search selects what it finds.
struct TSearchText {
  String Text;
  int SelStart = 0;
  int SelEnd = 0;
  int Caret = 0;
};

// Asked with the match selected in `text` (SelStart..SelEnd).
using TSynReplacePrompt = std::function<TSynReplaceAction(const TSearchText& text)>;

// Searches `search` in the scope and returns the count found (a plain search or a single
// replace: 0 or 1) or replaced (replace-all). A match found is selected, the caret after it (before
// it when backwards); a replacement is selected in its place, the caret after it. Replace-all goes
// through every match of the scope from the starting point and keeps the selection scope in step
// with the replacements. An empty search finds nothing.
int SearchReplace(TSearchText& text, const String& search, const String& replace, TSynSearchOptions options,
                  const TSynReplacePrompt& prompt = nullptr);

// The part of a text of `length` units that a search with these options looks through, from the
// selection and the caret (clamped to the text): [From, To); matches lie wholly within it.
struct TSearchRange {
  int From = 0;
  int To = 0;
};
TSearchRange SearchRangeOf(int length, int selStart, int selEnd, int caret, TSynSearchOptions options);

// The first match of `search` starting in [from, to - n] of `text` (the last one with
// ssoBackwards), by the options' case and whole-word rules; -1 when none (and for an empty
// search). Whole words look at the units just before and after a match in `text`: a piece of a
// longer text searched this way holds, where the longer text goes on, one unit more on each side.
int FindSearchMatch(std::u16string_view text, int from, int to, const String& search, TSynSearchOptions options);

// The search dialog's extended syntax: "\0" NUL, "\n" LF, "\r" CR, "\t" TAB, "\u" and four
// hexadecimal digits that character ("?" when the four characters are not hexadecimal or fewer
// than four follow), a backslash before any other character gives that character, and a backslash
// at the very end stays.
String ConvertExtendedSyntax(const String& s);

// The search dialog's three choices kept per user, under "Software\Orvandel\SearchReplace" as
// "Y" or "N" ("Transparency", default "N"; "WrapAround" and "PromptReplace", default "Y"). A
// stored value counts as checked when StrToBoolMultiLang takes it for true.
struct TSearchReplaceSettings {
  bool Transparency = false;
  bool WrapAround = true;
  bool PromptReplace = true;
};
extern const char16_t* const kSearchReplaceKey;
TSearchReplaceSettings ReadSearchReplaceSettings();
// Each value is written only when it differs from the stored one; a store that cannot be written
// keeps what it held, without a report.
void WriteSearchReplaceSettings(const TSearchReplaceSettings& settings);

}  // namespace vt
