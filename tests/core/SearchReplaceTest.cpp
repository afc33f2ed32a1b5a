// The editor's search engine over UTF-16 texts and the search dialog's extended syntax: tables of
// options, scopes, directions and replacements, and scripted replacement prompts.
#include <gtest/gtest.h>

#include "Libraries/USearchReplace.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

TEST(ConvertExtendedSyntax, Table) {
  const struct {
    String in, out;
  } cases[] = {
      {u"a\\nb", u"a\nb"},
      {u"\\r\\n\\t", u"\r\n\t"},
      {u"x\\0y", String(u"x\0y", 3)},
      {u"\\\\", u"\\"},
      {u"\\\\n", u"\\n"},
      {u"\\u0041", u"A"},
      {u"\\u00e9\\u20AC", u"\u00e9\u20ac"},
      {u"\\uZZZZ", u"?"},
      {u"\\u12", u"?"},          // fewer than four characters
      {u"\\u123", u"?"},
      {u"\\u12345", u"\u12345"},  // four digits only
      {u"\\x", u"x"},
      {u"\\q\\\"", u"q\""},
      {u"end\\", u"end\\"},      // the backslash at the very end stays
      {u"plain", u"plain"},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertExtendedSyntax(c.in), c.out) << UTF8Encode(c.in);
}

TEST(SearchReplace, FindTable) {
  const String text = u"Foo foo_bar FOO foo.\r\nfoo";
  const struct {
    const char* name;
    String search;
    TSynSearchOptions options;
    int caret, selStart, selEnd;
    int found;  // the match's start, -1 for none
  } cases[] = {
      {"from the caret, any case", u"foo", 0, 0, 0, 0, 0},
      {"past the caret", u"foo", 0, 1, 1, 1, 4},
      {"match case", u"FOO", ssoMatchCase, 1, 1, 1, 12},
      {"match case, none after", u"Foo", ssoMatchCase, 1, 1, 1, -1},
      {"whole word skips foo_bar", u"foo", ssoWholeWord, 1, 1, 1, 12},
      {"whole word, '.' is no word char", u"foo", ssoWholeWord | ssoMatchCase, 1, 1, 1, 16},
      {"backwards from the caret", u"foo", ssoBackwards, 15, 15, 15, 12},
      {"backwards, match must end before the caret", u"foo", ssoBackwards, 14, 14, 14, 4},
      {"backwards entire scope starts at the end", u"foo", ssoBackwards | ssoEntireScope, 0, 0, 0, 22},
      {"entire scope ignores the caret", u"foo", ssoEntireScope, 20, 20, 20, 0},
      {"nothing after the last", u"foo", 0, 23, 23, 23, -1},
      {"selection only", u"foo", ssoSelectedOnly | ssoEntireScope, 0, 5, 15, 12},
      {"selection only, whole word", u"foo", ssoSelectedOnly | ssoEntireScope | ssoWholeWord, 0, 5, 14, -1},
      {"LF in a CR LF text", u"\n", 0, 0, 0, 0, 21},
      {"CR LF pair", u".\r\nf", 0, 0, 0, 0, 19},
      {"empty search", u"", 0, 0, 0, 0, -1},
      {"non-ASCII case", u"\u00c9t\u00c9", 0, 0, 0, 0, -1},
  };
  for (const auto& c : cases) {
    TSearchText t{text, c.selStart, c.selEnd, c.caret};
    const int n = SearchReplace(t, c.search, u"", c.options);
    EXPECT_EQ(n, c.found >= 0 ? 1 : 0) << c.name;
    if (c.found >= 0 && n == 1) {
      EXPECT_EQ(t.SelStart, c.found) << c.name;
      EXPECT_EQ(t.SelEnd, c.found + static_cast<int>(c.search.size())) << c.name;
      EXPECT_EQ(t.Caret, (c.options & ssoBackwards) ? c.found : t.SelEnd) << c.name;
    }
    EXPECT_EQ(t.Text, text) << c.name;
  }
  TSearchText accents{u"\u00e9t\u00e9", 0, 0, 0};
  EXPECT_EQ(SearchReplace(accents, u"\u00c9T\u00c9", u"", 0), 1);  // case folding beyond ASCII
}

TEST(SearchReplace, WrapRetryFindsTheFirstFromTheTop) {
  // The dialog retries with entire scope: below the last occurrence, the first one is found.
  TSearchText t{u"ab x ab y", 9, 9, 9};
  EXPECT_EQ(SearchReplace(t, u"ab", u"", 0), 0);
  EXPECT_EQ(SearchReplace(t, u"ab", u"", ssoEntireScope), 1);
  EXPECT_EQ(t.SelStart, 0);
}

TEST(SearchReplace, ReplaceAndReplaceAll) {
  TSearchText t{u"one two one two one", 0, 0, 0};
  EXPECT_EQ(SearchReplace(t, u"one", u"1", ssoReplaceAll | ssoEntireScope), 3);
  EXPECT_EQ(t.Text, u"1 two 1 two 1");

  // A replacement holding the search text is not searched again.
  TSearchText grow{u"aa", 0, 0, 0};
  EXPECT_EQ(SearchReplace(grow, u"a", u"aa", ssoReplaceAll), 2);
  EXPECT_EQ(grow.Text, u"aaaa");

  // One replacement from the caret, selected in place.
  TSearchText one{u"x cat cat", 1, 1, 1};
  EXPECT_EQ(SearchReplace(one, u"cat", u"dog", ssoReplace), 1);
  EXPECT_EQ(one.Text, u"x dog cat");
  EXPECT_EQ(one.SelStart, 2);
  EXPECT_EQ(one.SelEnd, 5);

  // Within the selection only, the scope follows the replacements.
  TSearchText sel{u"ab ab ab ab", 3, 8, 0};
  EXPECT_EQ(SearchReplace(sel, u"ab", u"XYZ", ssoReplaceAll | ssoSelectedOnly | ssoEntireScope), 2);
  EXPECT_EQ(sel.Text, u"ab XYZ XYZ ab");

  // Backwards replace-all.
  TSearchText back{u"a-a-a", 5, 5, 5};
  EXPECT_EQ(SearchReplace(back, u"a", u"bb", ssoReplaceAll | ssoBackwards), 3);
  EXPECT_EQ(back.Text, u"bb-bb-bb");
}

// Each question comes with the match selected in the text as it stands (the earlier replacements
// in place); afterwards the last match asked about or replaced stays selected.
TEST(SearchReplace, ScriptedPrompts) {
  using A = TSynReplaceAction;
  const struct {
    const char* name;
    bool backwards;
    std::vector<A> answers;
    std::vector<int> askedAt;
    const char16_t* result;
    int count;
    int selStart, selEnd;
  } cases[] = {
      {"yes, no, yes, no", false, {A::raReplace, A::raSkip, A::raReplace, A::raSkip}, {0, 3, 5, 8}, u"XY o XY o", 2, 8, 9},
      {"no, all", false, {A::raSkip, A::raReplaceAll}, {0, 2}, u"o XY XY XY", 3, 8, 10},
      {"yes, cancel", false, {A::raReplace, A::raCancel}, {0, 3}, u"XY o o o", 1, 3, 4},
      {"cancel", false, {A::raCancel}, {0}, u"o o o o", 0, 0, 1},
      {"backwards yes, no, yes, cancel", true, {A::raReplace, A::raSkip, A::raReplace, A::raCancel}, {6, 4, 2, 0},
       u"o XY o XY", 2, 0, 1},
      {"backwards all", true, {A::raReplaceAll}, {6}, u"XY XY XY XY", 4, 0, 2},
  };
  for (const auto& c : cases) {
    TSearchText t{u"o o o o", 7, 7, 7};
    size_t asked = 0;
    std::vector<int> askedAt;
    const TSynSearchOptions options = ssoReplaceAll | ssoPrompt | ssoEntireScope | (c.backwards ? ssoBackwards : 0);
    const int n = SearchReplace(t, u"o", u"XY", options, [&](const TSearchText& s) {
      askedAt.push_back(s.SelStart);
      EXPECT_EQ(s.Text.substr(static_cast<size_t>(s.SelStart), static_cast<size_t>(s.SelEnd - s.SelStart)), u"o") << c.name;
      return c.answers.at(asked++);
    });
    EXPECT_EQ(n, c.count) << c.name;
    EXPECT_EQ(t.Text, c.result) << c.name;
    EXPECT_EQ(askedAt, c.askedAt) << c.name;
    EXPECT_EQ(t.SelStart, c.selStart) << c.name;
    EXPECT_EQ(t.SelEnd, c.selEnd) << c.name;
  }
}

TEST(SearchReplaceSettings, DefaultsAndStoredValues) {
  test::TTempDir dir;
  test::TScopedEnv config("XDG_CONFIG_HOME", dir.Path().c_str());
  FiniSystemUtils();  // forget any store already opened
  const TSearchReplaceSettings defaults = ReadSearchReplaceSettings();
  EXPECT_FALSE(defaults.Transparency);
  EXPECT_TRUE(defaults.WrapAround);
  EXPECT_TRUE(defaults.PromptReplace);

  WriteSearchReplaceSettings({true, false, true});
  const TSearchReplaceSettings back = ReadSearchReplaceSettings();
  EXPECT_TRUE(back.Transparency);
  EXPECT_FALSE(back.WrapAround);
  EXPECT_TRUE(back.PromptReplace);
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kSearchReplaceKey, u"Transparency", u""), u"Y");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kSearchReplaceKey, u"WrapAround", u""), u"N");

  // Any value that StrToBoolMultiLang takes for true ("Oui", "1", ...) counts as checked.
  RegWriteString(HKEY_CURRENT_USER, kSearchReplaceKey, u"WrapAround", u"oui");
  RegWriteString(HKEY_CURRENT_USER, kSearchReplaceKey, u"PromptReplace", u"x");
  const TSearchReplaceSettings other = ReadSearchReplaceSettings();
  EXPECT_TRUE(other.WrapAround);
  EXPECT_FALSE(other.PromptReplace);
  FiniSystemUtils();
}

}  // namespace
}  // namespace vt
