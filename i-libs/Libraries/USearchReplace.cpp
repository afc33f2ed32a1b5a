#include "Libraries/USearchReplace.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "Libraries/Strings.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/Locale.h"

namespace vt {

namespace {

bool IsWordChar(Char c) { return c == u'_' || u_isalnum(static_cast<UChar32>(c)) != 0; }

bool SameChar(Char a, Char b, bool matchCase) { return a == b || (!matchCase && UnicodeUpperChar(a) == UnicodeUpperChar(b)); }

bool MatchesAt(std::u16string_view text, int at, const String& search, bool matchCase, bool wholeWord) {
  const int n = static_cast<int>(search.size());
  for (int i = 0; i < n; ++i)
    if (!SameChar(text[static_cast<size_t>(at + i)], search[static_cast<size_t>(i)], matchCase)) return false;
  if (wholeWord) {
    if (at > 0 && IsWordChar(text[static_cast<size_t>(at - 1)])) return false;
    if (at + n < static_cast<int>(text.size()) && IsWordChar(text[static_cast<size_t>(at + n)])) return false;
  }
  return true;
}

int HexValue(Char c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

TSearchRange SearchRangeOf(int length, int selStart, int selEnd, int caret, TSynSearchOptions options) {
  selStart = std::clamp(selStart, 0, length);
  selEnd = std::clamp(selEnd, selStart, length);
  caret = std::clamp(caret, 0, length);
  // The scope, and where the search starts inside it.
  int scopeStart = 0, scopeEnd = length;
  if ((options & ssoSelectedOnly) && selStart < selEnd) {
    scopeStart = selStart;
    scopeEnd = selEnd;
  }
  if (options & ssoEntireScope) return {scopeStart, scopeEnd};
  if (options & ssoBackwards) return {scopeStart, std::clamp(caret, scopeStart, scopeEnd)};
  return {std::clamp(caret, scopeStart, scopeEnd), scopeEnd};
}

int FindSearchMatch(std::u16string_view text, int from, int to, const String& search, TSynSearchOptions options) {
  const int n = static_cast<int>(search.size());
  if (n == 0 || to - from < n) return -1;
  const bool matchCase = options & ssoMatchCase, wholeWord = options & ssoWholeWord;
  if (options & ssoBackwards) {
    for (int at = to - n; at >= from; --at)
      if (MatchesAt(text, at, search, matchCase, wholeWord)) return at;
  } else {
    for (int at = from; at <= to - n; ++at)
      if (MatchesAt(text, at, search, matchCase, wholeWord)) return at;
  }
  return -1;
}

int SearchReplace(TSearchText& t, const String& search, const String& replace, TSynSearchOptions options,
                  const TSynReplacePrompt& prompt) {
  const int length = static_cast<int>(t.Text.size());
  t.SelStart = std::clamp(t.SelStart, 0, length);
  t.SelEnd = std::clamp(t.SelEnd, t.SelStart, length);
  t.Caret = std::clamp(t.Caret, 0, length);
  const bool backwards = options & ssoBackwards;
  const bool replacing = options & (ssoReplace | ssoReplaceAll), all = options & ssoReplaceAll;
  bool askEach = (options & ssoPrompt) && prompt;
  // The part still to search: fixed at the start, it shrinks as replacements are made.
  const TSearchRange range = SearchRangeOf(length, t.SelStart, t.SelEnd, t.Caret, options);
  int from = range.From, to = range.To;

  // The search runs over the text as it was; the replacements are kept as the starts of the
  // matches they replace and the new text is made once, so that replacing many matches of a
  // long text stays linear. Forwards every replacement lies before the next match, backwards
  // after it: a match at `at` of the old text stands at `at + delta * count` (forwards) or at
  // `at` (backwards) of the new one.
  String source = std::move(t.Text);
  const int n = static_cast<int>(search.size());
  const int delta = static_cast<int>(replace.size()) - n;
  std::vector<int> replaced;  // in the order made: ascending forwards, descending backwards
  auto current = [&] {
    String out;
    out.reserve(source.size() + replaced.size() * static_cast<size_t>(std::max(delta, 0)));
    size_t copied = 0;
    auto add = [&](int at) {
      out.append(source, copied, static_cast<size_t>(at) - copied);
      out += replace;
      copied = static_cast<size_t>(at + n);
    };
    if (backwards)
      std::for_each(replaced.rbegin(), replaced.rend(), add);
    else
      std::for_each(replaced.begin(), replaced.end(), add);
    out.append(source, copied);
    return out;
  };
  // Selects the match at `at` of the old text in the new one, replaced or not.
  auto select = [&](int at, bool isReplaced) {
    const int before = backwards ? 0 : static_cast<int>(replaced.size()) - (isReplaced ? 1 : 0);
    t.SelStart = at + delta * before;
    t.SelEnd = t.SelStart + (isReplaced ? static_cast<int>(replace.size()) : n);
    t.Caret = isReplaced || !backwards ? t.SelEnd : t.SelStart;
  };
  int count = 0;
  bool found = false;
  for (;;) {
    const int at = FindSearchMatch(source, from, to, search, options);
    if (at < 0) break;
    found = true;
    select(at, false);
    if (!replacing) break;
    TSynReplaceAction action = TSynReplaceAction::raReplace;
    if (askEach) {
      t.Text = current();
      action = prompt(t);
      t.Text.clear();
    }
    if (action == TSynReplaceAction::raCancel) break;
    if (action == TSynReplaceAction::raReplaceAll) {
      askEach = false;
      action = TSynReplaceAction::raReplace;
    }
    if (action == TSynReplaceAction::raReplace) {
      replaced.push_back(at);
      select(at, true);
      ++count;
      // What is left to search: after the replacement (forwards) or before it (backwards).
      if (backwards)
        to = at;
      else
        from = at + n;
    } else if (backwards) {
      to = at + n - 1;
    } else {
      from = at + 1;
    }
    if (!all) break;
  }
  if (replaced.empty())
    t.Text = std::move(source);
  else
    t.Text = current();
  return replacing ? count : (found ? 1 : 0);
}

String ConvertExtendedSyntax(const String& s) {
  String out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != u'\\' || i + 1 == s.size()) {
      out += s[i];  // a plain character, or the backslash at the very end
      continue;
    }
    const Char c = s[++i];
    switch (c) {
      case u'0': out += u'\0'; break;
      case u'n': out += u'\n'; break;
      case u'r': out += u'\r'; break;
      case u't': out += u'\t'; break;
      case u'u': {
        int code = 0;
        bool valid = s.size() >= i + 5;
        for (size_t k = 1; valid && k <= 4; ++k) {
          const int v = HexValue(s[i + k]);
          if (v < 0) valid = false;
          else code = code * 16 + v;
        }
        // The four characters are consumed either way (as far as they go).
        i += std::min<size_t>(4, s.size() - 1 - i);
        out += valid ? static_cast<Char>(code) : u'?';
        break;
      }
      default: out += c;
    }
  }
  return out;
}

const char16_t* const kSearchReplaceKey = u"Software\\Orvandel\\SearchReplace";

namespace {

bool ReadFlag(const char16_t* name, bool def) {
  return StrToBoolMultiLang(RegReadString(HKEY_CURRENT_USER, kSearchReplaceKey, name, def ? u"Y" : u"N"), false);
}

void WriteFlag(const char16_t* name, bool value) {
  RegWriteString(HKEY_CURRENT_USER, kSearchReplaceKey, name, value ? u"Y" : u"N");
}

}  // namespace

TSearchReplaceSettings ReadSearchReplaceSettings() {
  TSearchReplaceSettings s;
  s.Transparency = ReadFlag(u"Transparency", false);
  s.WrapAround = ReadFlag(u"WrapAround", true);
  s.PromptReplace = ReadFlag(u"PromptReplace", true);
  return s;
}

void WriteSearchReplaceSettings(const TSearchReplaceSettings& settings) {
  WriteFlag(u"Transparency", settings.Transparency);
  WriteFlag(u"WrapAround", settings.WrapAround);
  WriteFlag(u"PromptReplace", settings.PromptReplace);
}

}  // namespace vt
