// The string toolbox: positions, cuts, replacement strategies, comparisons, wildcard shortcuts,
// neutral float reading and the character tables.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "Libraries/Strings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Locale.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

// Positions are 1-based, 0 = absent; out-of-range starts are clamped or give 0 as each search says.
TEST(StringsSearch, PositionsAndClamping) {
  struct Case { const char* what; int64_t got; int64_t want; };
  const Case cases[] = {
      {"PosStr empty sub", PosStr(u"abc", u""), 0},
      {"PosStr found", PosStr(u"xabc", u"bc"), 3},
      {"PosStrEx from 3", PosStrEx(u"abcabc", u"bc", 3, 1), 5},
      {"PosStrEx start 0", PosStrEx(u"abcabc", u"bc", 0, 1), 0},
      {"PosStrEx start past end", PosStrEx(u"abc", u"c", 4, 1), 0},
      {"PosStrEx subStart 2", PosStrEx(u"xxcab", u"abc", 1, 3), 3},
      {"PosStrEx subStart past sub", PosStrEx(u"abc", u"b", 1, 2), 0},
      {"PosText ASCII case", PosText(u"Hello World", u"wORLD"), 7},
      {"PosText leaves non-ASCII", PosText(u"\u00C9t\u00E9", u"\u00E9t"), 0},
      {"PosTextEx", PosTextEx(u"aXaX", u"x", 3, 1), 4},
      {"PosRaw past NUL", PosRaw(std::string_view("a\0b", 3), "b"), 3},
      {"PosRawEx", PosRawEx("abab", "ab", 2, 1), 3},
      {"CharPosEx start 0", CharPosEx(u"abc", u'a', 0), 1},
      {"CharPosEx after", CharPosEx(u"abca", u'a', 2), 4},
      {"CharPos absent", CharPos(u"abc", u'z'), 0},
      {"CharPosRaw", CharPosRaw("abc", 'c', -5), 3},
      {"LastCharPos pos 0", LastCharPos(u"a.b.c", u'.', 0), 4},
      {"LastCharPos pos 3", LastCharPos(u"a.b.c", u'.', 3), 2},
      {"LastCharPos pos = length", LastCharPos(u"a.b.", u'.', 4), 4},
      {"LastCharPos absent", LastCharPos(u"abc", u'.', 2), 0},
      {"CountChar", CountChar(u'.', u"1.2.3", 1), 2},
      {"CountChar start 3", CountChar(u'.', u"1.2.3", 3), 1},
      {"CountChar start past end", CountChar(u'.', u"1.2.3", 9), 0},
      {"CountChar start negative", CountChar(u'.', u"..", -1), 2},
      {"PosOfAnyChar small set", PosOfAnyChar(u"hello, world; x", u";,", 1), 6},
      {"PosOfAnyChar large set", PosOfAnyChar(u"ab;", u";,.-_ba", 2), 2},
      {"PosOfAnyChar start past", PosOfAnyChar(u"ab", u"a", 3), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Positions past 2^31 and 2^32 are whole: they were cut to 32 bits, so that nothing was found past
// 2^31 and 8 was answered for 4,294,967,304. The text is a reserved range of which the searches,
// started near the marks, read a few pages only: it takes no memory.
TEST(StringsSearch, PositionsPastFourGigabytes) {
  constexpr size_t size = (size_t(1) << 32) + 16;
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  auto* bytes = static_cast<char*>(base);
  constexpr int64_t past31 = (int64_t(1) << 31) + 64;  // 1-based positions of the marks
  constexpr int64_t past32 = (int64_t(1) << 32) + 8;
  bytes[past31 - 1] = 'x';
  std::memcpy(bytes + past32 - 1, "yz", 2);
  const std::string_view raw(bytes, size);
  // The same memory as UTF-16 units: 'z' is the low byte of unit 2^31 + 4.
  const StringView text(reinterpret_cast<const Char*>(bytes), size / 2);
  constexpr int64_t unitZ = (int64_t(1) << 31) + 5;
  const struct {
    const char* what;
    int64_t got;
    int64_t want;
  } cases[] = {
      {"CharPosRaw", CharPosRaw(raw, 'x', past31 - 10), past31},
      {"CharPosRaw from past the mark", CharPosRaw(raw.substr(0, size_t(past31) + 100), 'x', past31 + 1), 0},
      {"PosRawEx", PosRawEx(raw, "yz", past32 - 10), past32},
      {"PosRawEx past the end", PosRawEx(raw, "yz", int64_t(size) + 1), 0},
      {"CharPosEx", CharPosEx(text, u'z', unitZ - 3), unitZ},
      {"PosStrEx", PosStrEx(text, u"z", unitZ - 3), unitZ},
      {"LastCharPos", LastCharPos(text, u'z', unitZ + 2), unitZ},
      {"CountChar", CountChar(u'z', text.substr(0, size_t(unitZ) + 10), unitZ - 3), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  munmap(base, size);
}

// Both methods of PosOfAnyChar (scan the text, or the first position per character) must agree.
TEST(StringsSearch, PosOfAnyCharMethodsAgree) {
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    String s, set;
    const int n = rng() % 12, m = 1 + rng() % 12;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<Char>(u'a' + rng() % 6));
    for (int i = 0; i < m; ++i) set.push_back(static_cast<Char>(u'a' + rng() % 8));
    const int start = static_cast<int>(rng() % 14) - 1;
    int want = 0;
    for (int i = std::max(start, 1); i <= n && want == 0; ++i)
      if (set.find(s[i - 1]) != String::npos) want = i;
    ASSERT_EQ(PosOfAnyChar(s, set, start), want) << UTF8Encode(s) << " / " << UTF8Encode(set) << " @" << start;
  }
}

TEST(StringsPrefix, PrefixAndSuffixTests) {
  const uint8_t png[] = {0x89, 'P', 'N', 'G'};
  struct Case { const char* what; bool got; bool want; };
  const Case cases[] = {
      {"StrHasPrefix empty", StrHasPrefix(u"abc", u""), false},
      {"StrHasPrefix", StrHasPrefix(u"abc", u"ab"), true},
      {"StrHasPrefix longer", StrHasPrefix(u"ab", u"abc"), false},
      {"StrHasSuffix empty", StrHasSuffix(u"abc", u""), false},
      {"StrHasSuffix", StrHasSuffix(u"abc", u"bc"), true},
      {"StrHasPrefixMem n 0", StrHasPrefixMem(u"abc", u"a", 0), false},
      {"StrHasPrefixMem", StrHasPrefixMem(u"abc", u"abz", 2), true},
      {"StrHasPrefixMemRaw", StrHasPrefixMemRaw("abc", "abc", 3), true},
      {"StrHasSuffixMem", StrHasSuffixMem(u"abc", u"c", 1), true},
      {"StrHasPrefixBytesRaw", StrHasPrefixBytesRaw("\x89PNG\r\n", png), true},
      {"StrHasPrefixBytesRaw empty", StrHasPrefixBytesRaw("abc", std::span<const uint8_t>()), false},
      {"StrHasPrefixBytesRaw list", StrHasPrefixBytesRaw("PK\x03\x04", {'P', 'K', 3, 4}), true},
      {"TextHasPrefix ASCII", TextHasPrefix(u"Content-Type: x", u"content-type"), true},
      {"TextHasPrefix accents", TextHasPrefix(u"\u00C9T\u00C9 2024", u"\u00E9t\u00E9"), true},
      {"TextHasPrefix empty", TextHasPrefix(u"abc", u""), false},
      {"TextHasPrefixRaw ANSI", TextHasPrefixRaw("\xC9t\xE9", "\xE9T"), true},
      {"TextHasPrefixRaw differs", TextHasPrefixRaw("abc", "abd"), false},
      {"TextHasSuffix empty", TextHasSuffix(u"abc", u""), true},
      {"TextHasSuffix", TextHasSuffix(u"file.TXT", u".txt"), true},
      {"TextHasSuffix shorter s", TextHasSuffix(u"t", u".txt"), false},
      {"TextHasSuffixRaw", TextHasSuffixRaw("FILE.Txt", ".tXT"), true},
      {"TextHasSuffixRaw empty", TextHasSuffixRaw("", ""), true},
      {"FirstCharIs empty", FirstCharIs(u"", u'a'), false},
      {"LastCharIs", LastCharIs(u"ab/", u'/'), true},
      {"LastCharIsRaw", LastCharIsRaw("ab", 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(StringsCut, CutsAndExtracts) {
  struct Case { const char* what; String got; String want; };
  const Case cases[] = {
      {"AfterChar", AfterChar(u"k=v=w", u'='), u"v=w"},
      {"AfterChar absent", AfterChar(u"kv", u'='), u""},
      {"BeforeChar absent", BeforeChar(u"kv", u'='), u"kv"},
      {"AfterNthChar 2", AfterNthChar(u"a/b/c", u'/', 2), u"c"},
      {"AfterNthChar 0", AfterNthChar(u"a/b/c", u'/', 0), u"a/b/c"},
      {"AfterNthChar too few", AfterNthChar(u"a/b", u'/', 2), u""},
      {"BeforeNthChar 2", BeforeNthChar(u"a/b/c", u'/', 2), u"a/b"},
      {"BeforeNthChar too few", BeforeNthChar(u"abc", u'/', 1), u"abc"},
      {"BeforeNthChar 0", BeforeNthChar(u"a/b", u'/', 0), u""},
      {"AfterStr", AfterStr(u"key: value", u": "), u"value"},
      {"AfterStr empty sub", AfterStr(u"abc", u""), u""},
      {"AfterText", AfterText(u"Host: X", u"HOST: "), u"X"},
      {"CopyAfter", CopyAfter(u"abcd", 2), u"cd"},
      {"CopyAfter past end", CopyAfter(u"abcd", 4), u""},
      {"CopyBefore", CopyBefore(u"abcd", 3), u"ab"},
      {"CopyBefore 1", CopyBefore(u"abcd", 1), u""},
      {"LeftStr", LeftStr(u"abcd", 9), u"abcd"},
      {"ExtractBetweenChars", ExtractBetweenChars(u"x(a)b)", u'(', u')'), u"a"},
      {"ExtractBetweenChars no close", ExtractBetweenChars(u"x(ab", u'(', u')'), u""},
      {"ExtractBetweenText start absent", ExtractBetweenText(u"abc]def", u"[", u"]"), u""},
      {"ExtractBetweenText", ExtractBetweenText(u"<A>x</a>", u"<a>", u"</A>"), u"x"},
      {"ExtractBetweenText end absent", ExtractBetweenText(u"<a>x", u"<a>", u"</a>"), u""},
      {"ExtractBetweenStr no end", ExtractBetweenStr(u"x[abc", u"[", u"]"), u"abc"},
      {"ExtractBetweenStr", ExtractBetweenStr(u"x[a]b]", u"[", u"]"), u"a"},
      {"ExtractBetweenStr case", ExtractBetweenStr(u"X[a]", u"x[", u"]"), u""},
      {"ReplaceChar", ReplaceChar(u'a', u'b', u"aXa"), u"bXb"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  EXPECT_EQ(AfterCharRaw("a=b", '='), "b");
  EXPECT_EQ(BeforeCharRaw("a=b", '='), "a");
  EXPECT_EQ(ExtractBetweenCharsRaw("[x]", '[', ']'), "x");
  EXPECT_EQ(ExtractBetweenTextRaw("<B>1</b><b>2</B>", "<b>", "</b>", 1), "1");
  EXPECT_EQ(ExtractBetweenTextRaw("<B>1</b><b>2</B>", "<b>", "</b>", 2), "2");
  EXPECT_EQ(ExtractBetweenTextRaw("<B>1", "<b>", "</b>", 1), "");
  EXPECT_EQ(TrimRaw(std::string("\0 \tab c\r\n", 9)), "ab c");
  EXPECT_EQ(TrimRightRaw(" ab \x01"), " ab");
  EXPECT_EQ(TrimRaw("   "), "");
}

namespace {

template <class S>
S NaiveReplace(const S& oldText, const S& newText, const S& s) {
  if (oldText.empty()) return s;
  S r;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, oldText.size(), oldText) == 0) {
      r += newText;
      i += oldText.size();
    } else {
      r += s[i++];
    }
  }
  return r;
}

}  // namespace

// Every strategy (equal, shorter, empty, longer replacement) gives the naive left-to-right result.
TEST(StringsReplace, FastStringReplaceMatchesNaiveReference) {
  EXPECT_EQ(FastStringReplace(u"ab", u"x", u"abcab"), u"xcx");
  EXPECT_EQ(FastStringReplace(u"", u"x", u"abc"), u"abc");
  EXPECT_EQ(FastStringReplace(u"aa", u"b", u"aaa"), u"ba");
  std::mt19937 rng(5);
  auto randomText = [&rng](int maxLen) {
    std::string s(rng() % (maxLen + 1), 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 3);
    return s;
  };
  for (int round = 0; round < 4000; ++round) {
    const std::string oldText = randomText(3), s = randomText(30);
    const std::string newText = randomText(6);
    ASSERT_EQ(FastStringReplaceRaw(oldText, newText, s), NaiveReplace(oldText, newText, s))
        << oldText << " -> " << newText << " in " << s;
    const String o16 = BytesToLatin1(oldText), n16 = BytesToLatin1(newText), s16 = BytesToLatin1(s);
    ASSERT_EQ(FastStringReplace(o16, n16, s16), NaiveReplace(o16, n16, s16));
  }
}

TEST(StringsReplace, FirstAndRange) {
  EXPECT_EQ(ReplaceFirstRaw("a", "xy", "banana"), "bxynana");
  EXPECT_EQ(ReplaceFirstRaw("", "x", "ab"), "ab");
  RawByteString s = "abcdef";
  ReplaceRangeRaw(s, 2, 2, "XYZ");
  EXPECT_EQ(s, "aXYZdef");
  ReplaceRangeRaw(s, 6, 100, "!");  // count cut to the bytes that exist
  EXPECT_EQ(s, "aXYZd!");
  for (const auto& [index, count] : {std::pair{0, 1}, std::pair{1, -1}, std::pair{7, 0}}) {
    RawByteString t = "abcdef";
    try {
      ReplaceRangeRaw(t, index, count, "x");
      ADD_FAILURE() << "no assertion for " << index << "," << count;
    } catch (const EAssertionFailed& e) {
      EXPECT_EQ(e.Unit, u"Strings");
      EXPECT_NE(e.Message.find(u"ReplaceRangeRaw"), String::npos);
      EXPECT_EQ(t, "abcdef");
    }
  }
}

// ASCII pairs fold directly; from the first pair at 128 or above the locale decides, ignoring case
// but not accents; the longer text sorts after an equal common part.
TEST(StringsCompare, CompareTextFastOrders) {
  struct Case { const char* what; const char16_t* a; const char16_t* b; int sign; };
  const Case cases[] = {
      {"case only", u"abc", u"ABC", 0},
      {"a < B", u"a", u"B", -1},
      {"longer after", u"ab", u"a", 1},
      {"empty first", u"", u"a", -1},
      {"both empty", u"", u"", 0},
      {"underscore after letters", u"_", u"a", 1},
      {"accented case", u"\u00E9t\u00E9", u"\u00C9T\u00C9", 0},
      {"e before e acute", u"e", u"\u00E9", -1},
      {"e acute before f", u"\u00E9", u"f", -1},
      {"sharp s vs upper", u"stra\u00DFe", u"STRA\u00DFE", 0},
      {"sharp s vs t", u"\u00DF", u"t", -1},
      {"greek case", u"\u03B1\u03B2\u03B3", u"\u0391\u0392\u0393", 0},
      {"greek order", u"\u03B1", u"\u0392", -1},
      {"accented prefix, longer after", u"\u00E9t\u00E9s", u"\u00C9T\u00C9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sign(CompareTextFast(c.a, c.b)), c.sign) << c.what;
    EXPECT_EQ(Sign(CompareTextFast(c.b, c.a)), -c.sign) << c.what << " (reversed)";
  }
  EXPECT_EQ(CompareTextFast(u"a", u"C"), 'A' - 'C');
  EXPECT_EQ(LocaleCompareText(u"\u00C9", u"\u00E9"), 0);
}

// The comparison is a total order over any mix of ASCII signs, letters of other scripts, accents,
// symbols and marks: a sort of every one- and two-unit text over such an alphabet leaves each text
// before or equal to every later one, and swapping the arguments swaps the sign. Sorting the event
// grid's text columns (and every case-insensitive string list) relies on it.
TEST(StringsCompare, CompareTextFastIsATotalOrder) {
  // With the letters that Estonian ("z" and "\u017E" after "s") and Lithuanian ("y" and "\u00FD"
  // beside "i") collate elsewhere than their code says, and the dotted and dotless i that Turkish
  // tells apart: the suite also runs under those locales.
  const String alphabet = u"z[_aEe09 ~st\u00E9\u00C9\u00DF\u00F8o\u00D6\u03B1\u0392\u00AB\u0301\u2014\u4E2D"
                          u"jy\u00FD\u017E\u00ADiI\u0131\u0130";
  std::vector<String> texts;
  for (Char x : alphabet) {
    texts.push_back(String(1, x));
    for (Char y : alphabet) texts.push_back(String{x, y});
  }
  std::stable_sort(texts.begin(), texts.end(),
                   [](const String& l, const String& r) { return CompareTextFast(l, r) < 0; });
  int unordered = 0, asymmetric = 0;
  for (size_t i = 0; i < texts.size(); ++i)
    for (size_t j = i; j < texts.size(); ++j) {
      const int ij = CompareTextFast(texts[i], texts[j]);
      if (ij > 0 && unordered++ < 5) ADD_FAILURE() << "out of order at " << i << ", " << j;
      if (Sign(ij) != -Sign(CompareTextFast(texts[j], texts[i]))) ++asymmetric;
    }
  EXPECT_EQ(unordered, 0);
  EXPECT_EQ(asymmetric, 0);
  // The cycle an ASCII code order beside the locale's order gave.
  EXPECT_LT(CompareTextFast(u"z", u"["), 0);
  EXPECT_LT(CompareTextFast(u"\u00E9", u"z"), 0);
  EXPECT_LT(CompareTextFast(u"\u00E9", u"["), 0);
  // Texts of the same letters longer than the usual cell: case still ignored, accents still count.
  const String tail(300, u'a'), upperTail(300, u'A');
  EXPECT_EQ(CompareTextFast(u"\u00E9" + tail, u"\u00C9" + upperTail), 0);
  EXPECT_LT(CompareTextFast(u"e" + tail, u"\u00C9" + upperTail), 0);
  EXPECT_GT(CompareTextFast(upperTail + u"\u00E9", tail + u"e"), 0);
}

// The key groups texts by a hash, so it must be equal exactly where the comparison says equal: also
// for units the collation alone ignores (controls, a soft hyphen, a zero-width space) or holds equal
// at its strength (full-width letters, the angstrom sign), and for the Turkish i's.
TEST(StringsCompare, CompareTextFastKeyIsEqualExactlyWhenTheTextsAre) {
  const String alphabet = u"aAeE\u00E9\u00C9\u00DFsS\u0131\u0130iI\x01\x02\u00AD\u200B\uFF21\u00C5\u212B\u0301_-";
  std::vector<String> texts = {String()};
  for (Char x : alphabet) {
    texts.push_back(String(1, x));
    for (Char y : alphabet) texts.push_back(String{x, y});
  }
  std::vector<RawByteString> keys;
  for (const String& t : texts) keys.push_back(CompareTextFastKey(t));
  int wrong = 0;
  for (size_t i = 0; i < texts.size(); ++i)
    for (size_t j = i + 1; j < texts.size(); ++j)
      if ((CompareTextFast(texts[i], texts[j]) == 0) != (keys[i] == keys[j]) && wrong++ < 5)
        ADD_FAILURE() << "texts " << i << " and " << j << ": the key and the comparison disagree";
  EXPECT_EQ(wrong, 0);
}

TEST(StringsCompare, CompareTextRawAndPrefixLengths) {
  EXPECT_LT(CompareTextRaw("abc", "ABD"), 0);
  EXPECT_LT(CompareTextRaw("", "a"), 0);
  EXPECT_GT(CompareTextRaw("a", ""), 0);
  EXPECT_EQ(CompareTextRaw("ab", "AB"), 0);
  EXPECT_EQ(CompareTextRaw("\xE9t\xE9", "\xC9T\xC9"), 0);  // ANSI é / É
  EXPECT_LT(CompareTextRaw("e", "\xE9"), 0);
  EXPECT_LT(CompareTextRaw("\xE9", "f"), 0);  // é sorts with the e, not after z
  EXPECT_GT(CompareTextRaw("abc", "ab"), 0);

  EXPECT_EQ(CommonPrefixLength(u"abcd", u"abxd"), 2);
  EXPECT_EQ(CommonPrefixLength(u"", u"a"), 0);
  EXPECT_EQ(CommonPrefixLengthIgnoreCase(u"HeLLo", u"hello world"), 5);
  EXPECT_EQ(CommonPrefixLengthIgnoreCase(u"\u00C9t\u00E9", u"\u00E9T\u00C9x"), 3);
  EXPECT_EQ(CommonPrefixLengthIgnoreCase(u"\u0391\u0392x", u"\u03B1\u03B2y"), 2);  // Greek: locale lowering
  EXPECT_EQ(CommonPrefixLengthIgnoreCase(u"abc", u""), 0);
  // Units are code points: the controls U+0080..U+009F have no case (the Windows-1252 letters of
  // those bytes are not theirs), and "\u00FF" is lowered from "\u0178", not from a control.
  struct PrefixCase { const char16_t* a; const char16_t* b; int64_t length; };
  for (const PrefixCase& c : {PrefixCase{u"\u009F-", u"\u00FF", 0}, PrefixCase{u"\u009A", u"\u008A", 0},
                              PrefixCase{u"\u008C", u"\u009C", 0}, PrefixCase{u"\u0178a", u"\u00FFA", 2},
                              PrefixCase{u"\u00FE\u00F7", u"\u00DE\u00D7", 1}, PrefixCase{u"\u00B5", u"\u00B5", 1}})
    EXPECT_EQ(CommonPrefixLengthIgnoreCase(c.a, c.b), c.length) << ToUTF8(c.a) << " / " << ToUTF8(c.b);
}

// The ANSI tables: upper case within Windows-1252, ranks a permutation of 1..255 in locale order.
TEST(StringsTables, AnsiTablesAreComplete) {
  EXPECT_EQ(AnsiUpperCaseOf(0), 0);
  EXPECT_EQ(AnsiUpperCaseOf('a'), 'A');
  EXPECT_EQ(AnsiUpperCaseOf(0xE9), 0xC9);  // é
  EXPECT_EQ(AnsiUpperCaseOf(0x9A), 0x8A);  // š
  EXPECT_EQ(AnsiUpperCaseOf(0xFF), 0x9F);  // ÿ -> Ÿ
  EXPECT_EQ(AnsiUpperCaseOf(0xDF), 0xDF);  // ß has no single upper case
  EXPECT_EQ(AnsiUpperCaseOf(0xB5), 0xB5);  // µ: its capital is outside the code page
  bool seen[256] = {};
  for (int b = 1; b < 256; ++b) {
    const int r = CollationRankOf(static_cast<uint8_t>(b));
    ASSERT_TRUE(r >= 1 && r <= 255 && !seen[r]) << b;
    seen[r] = true;
  }
  EXPECT_EQ(CollationRankOf(0), 0);
  EXPECT_LT(CollationRankOf('a'), CollationRankOf('b'));
  EXPECT_LT(CollationRankOf('e'), CollationRankOf(0xE9));
  EXPECT_LT(CollationRankOf(0xE9), CollationRankOf('f'));
  EXPECT_LT(CollationRankOf('1'), CollationRankOf('a'));
  ASSERT_EQ(AnsiCharMap().size(), 256u);
  EXPECT_EQ(AnsiCharMap()[0x80], u'\u20AC');
  EXPECT_EQ(AnsiCharMap()[0x81], u'\u0081');
  EXPECT_EQ(AnsiCharMap()[0xE9], u'\u00E9');
}

namespace {

// Independent reference: dynamic programming over the text and the mask.
bool ReferenceMatch(const String& text, const String& mask) {
  if (mask.empty()) return false;
  std::vector<std::vector<char>> m(mask.size() + 1, std::vector<char>(text.size() + 1, 0));
  m[0][0] = 1;
  for (size_t i = 1; i <= mask.size(); ++i) {
    for (size_t j = 0; j <= text.size(); ++j) {
      const Char c = mask[i - 1];
      if (c == u'*')
        m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
      else if (j > 0 && (c == u'?' || c == text[j - 1]))
        m[i][j] = m[i - 1][j - 1];
    }
  }
  return m[mask.size()][text.size()];
}

}  // namespace

TEST(StringsWildcard, GeneralMatcher) {
  struct Case { const char16_t* text; const char16_t* mask; bool want; };
  const Case cases[] = {
      {u"", u"*", true},      {u"", u"", false},       {u"abc", u"", false},
      {u"ac", u"a?c", false}, {u"abc", u"a?c", true},  {u"abc", u"a*", true},
      {u"abc", u"*c", true},  {u"abc", u"*b*", true},  {u"abc", u"A*", false},
      {u"a", u"a**", true},   {u"abcbc", u"*bc", true}, {u"ab", u"*?*?*", true},
      {u"a", u"?*?", false},  {u"x.txt", u"*.txt", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WildcardMatch(c.text, c.mask), c.want) << UTF8Encode(c.text) << " ~ " << UTF8Encode(c.mask);
  EXPECT_FALSE(WildcardMatch(String(18, u'x') + u"ab", u"ab"));
  // Many stars against a long text that almost matches: answered, not retried position by position
  // for every star (which would take longer than the test may run).
  const String run(300, u'a');
  EXPECT_FALSE(WildcardMatch(run, u"*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(WildcardMatch(run + u"b", u"*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_FALSE(WildcardMatch(run, u"?*a?*a?*a?*a?*a?*a?*a?*b*"));
}

// Long texts take the shortcuts (more than eight times the mask, no '?'); they must agree with an
// independent matcher on every mask shape.
TEST(StringsWildcard, ShortcutsAgreeWithReference) {
  std::mt19937 rng(3);
  const char16_t alphabet[] = u"ab*";
  for (int round = 0; round < 5000; ++round) {
    String mask, text;
    const int m = 1 + rng() % 5;
    for (int i = 0; i < m; ++i) mask.push_back(alphabet[rng() % 3]);
    const int n = (round % 2 == 0) ? 8 * m + 1 + rng() % 10 : rng() % 12;
    for (int i = 0; i < n; ++i) text.push_back(alphabet[rng() % 2]);
    if (round % 7 == 0 && mask.find(u'*') != String::npos) {
      // Make matches likely: the text built from the mask itself.
      text.clear();
      for (Char c : mask) text += (c == u'*') ? String(rng() % 20, u'a') : String(1, c);
    }
    ASSERT_EQ(WildcardMatch(text, mask), ReferenceMatch(text, mask)) << UTF8Encode(text) << " ~ " << UTF8Encode(mask);
  }
}

// '.' or ',' as separator in every locale (the suite also runs under fr_FR), the exact syntax,
// and the exponent limits counted from the first significant digit.
TEST(StringsFloat, NeutralReadingSyntax) {
  struct Ok { const char16_t* text; double value; };
  const Ok accepted[] = {
      {u"1,5", 1.5},          {u"1.5", 1.5},           {u" -2e3", -2000},   {u"3. ", 3},
      {u"\t+.5", 0.5},        {u"5.", 5},              {u"1e0005", 1e5},    {u"-0", -0.0},
      {u"1.5\tx", 1.5},       {u"0.000123", 0.000123}, {u"1E-3", 0.001},    {u"1e308", 1e308},
      {u"10e307", 1e308},     {u"1e-323", 1e-323},     {u"123456789012345678901", 123456789012345678901.0},
      {u"0.12345678901234567891", 0.12345678901234567},
  };
  for (const auto& c : accepted) {
    double v = 42;
    ASSERT_TRUE(TryStrToFloatNeutral(c.text, v)) << UTF8Encode(c.text);
    EXPECT_DOUBLE_EQ(v, c.value) << UTF8Encode(c.text);
  }
  String withNul = u"2.5";
  withNul.push_back(0);
  withNul += u"junk";
  double v = 0;
  EXPECT_TRUE(TryStrToFloatNeutral(withNul, v));
  EXPECT_EQ(v, 2.5);

  const char16_t* refused[] = {u"1.5x", u"", u".", u"1e", u"1e+", u"e5", u"1.2.3", u"1e1000", u"1e309",
                               u"10e308", u"1e-324", u"--1", u" ", u"1,5,", u"0x10", u"\u0661"};
  for (const char16_t* text : refused) {
    double keep = 42;
    EXPECT_FALSE(TryStrToFloatNeutral(text, keep)) << UTF8Encode(text);
    EXPECT_EQ(keep, 42) << UTF8Encode(text);
  }
  // A blank ends the number; what follows it is not read.
  EXPECT_TRUE(TryStrToFloatNeutral(u"1 000", v));
  EXPECT_EQ(v, 1);
}

TEST(StringsFloat, RaisingAndDefaultForms) {
  EXPECT_EQ(StrToFloatNeutral(u"2,25"), 2.25);
  try {
    StrToFloatNeutral(u"abc");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, u"Invalid floating point value: \"abc\"");
  }
  EXPECT_EQ(StrToFloatDefNeutral(u"", 7), 7);
  EXPECT_EQ(StrToFloatDefNeutral(u"x", 7), 7);
  EXPECT_EQ(StrToFloatDefNeutral(u"0.5", 7), 0.5);
}

TEST(StringsNumbers, IntegersBooleansAndSizes) {
  EXPECT_EQ(StrToIntRaw("-42"), -42);
  try {
    StrToIntRaw("4x");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, u"'4x' is not a valid integer value");
  }
  EXPECT_EQ(StrToIntDefRaw("", 9), 9);
  EXPECT_EQ(IntToStrRaw(-9223372036854775807LL - 1), "-9223372036854775808");
  EXPECT_EQ(SubStrToIntDef(u"ab123cd", 3, 3, -1), 123);
  EXPECT_EQ(SubStrToIntDef(u"ab123cd", 3, 4, -1), -1);

  struct Bool { const char16_t* s; bool def; bool want; };
  const Bool bools[] = {{u"oui", false, true}, {u"-1", false, true}, {u"-2", true, false}, {u"", true, true},
                        {u"Ja", false, true},  {u"da", false, true}, {u"no", true, false}, {u"vrai", false, true}};
  for (const auto& b : bools) {
    EXPECT_EQ(StrToBoolMultiLang(b.s, b.def), b.want) << UTF8Encode(b.s);
    EXPECT_EQ(StrToBoolMultiLangRaw(UTF8Encode(b.s), b.def), b.want) << UTF8Encode(b.s);
  }
  EXPECT_EQ(BoolToYN(true), u"Y");
  EXPECT_EQ(StringOfCharRaw('-', 3), "---");
  EXPECT_EQ(StringOfCharRaw('-', -1), "");

  struct Size { int64_t n; const char16_t* suffix; const char16_t* want; };
  const Size sizes[] = {
      {1023, u"B", u"1023 B"},          {1536, u"B", u"1.5 kB"},        {-2048, u"", u"-2.0 k"},
      {0, u"o", u"0 o"},                {1048576, u"B", u"1.00 MB"},    {1073741824LL * 3, u"", u"3.00 G"},
      {1099511627776LL * 5 / 2, u"B", u"2.500 TB"}, {INT64_MIN, u"", u"-8388608.000 T"},
  };
  for (const auto& s : sizes) EXPECT_EQ(FormatByteSize(s.n, s.suffix), s.want) << s.n;

  EXPECT_TRUE(AllDigitsFrom(u"ab123", 3));
  EXPECT_FALSE(AllDigitsFrom(u"ab123", 2));
  EXPECT_TRUE(AllDigitsFrom(u"ab", 5));
  EXPECT_TRUE(IsASCIIString(u""));
  EXPECT_FALSE(IsASCIIString(u"caf\u00E9"));
}

TEST(StringsNumbers, HexadecimalAndBase32) {
  EXPECT_EQ(RawToHex("\x01\xAB\xff"), u"01ABFF");
  struct Hex { const char16_t* s; int64_t want; };
  const Hex hex[] = {{u"0x1F", 31}, {u"$1F", 31}, {u"#1f", 31}, {u"1G", -1}, {u"", 0},
                     {u"FFFFFFFFFFFFFFFF", -1}, {u"123456789ABCDEF01", 0x23456789ABCDEF01}};
  for (const auto& h : hex) EXPECT_EQ(HexStrToInt(h.s), h.want) << UTF8Encode(h.s);
  EXPECT_EQ(HexBufToInt("ff", 2), 255);
  EXPECT_EQ(HexStrToInt(u"\u0131"), 1);  // judged by the low 8 bits only
  EXPECT_EQ(HexToIntDef(u"80000000", 7), 7);
  EXPECT_EQ(HexToIntDef(u"", 7), 7);
  EXPECT_EQ(HexToIntDef(u"zz", 7), 7);
  EXPECT_EQ(HexToIntDef(u"7fffffff", 7), 0x7fffffff);

  EXPECT_EQ(IntToHexRaw(255, 4), "00FF");
  EXPECT_EQ(IntToHexRaw(0, 0), "");
  EXPECT_EQ(IntToHexRaw(0, -3), "0");
  EXPECT_EQ(IntToHexRaw(74565, 2), "12345");
  EXPECT_EQ(IntToHexRaw(static_cast<uint32_t>(-1), 20), "FFFFFFFF");
  EXPECT_EQ(IntToHexRaw(1, 20), "00000001");

  EXPECT_EQ(IntToBase32Raw(31), "V");
  EXPECT_EQ(IntToBase32Raw(32), "10");
  EXPECT_EQ(IntToBase32Raw(-33), "-11");
  EXPECT_EQ(IntToBase32Raw(0), "0");
  EXPECT_EQ(IntToBase32Raw(INT64_MIN), "-8000000000000");
}

TEST(StringsVersions, NumbersAndOrder) {
  EXPECT_EQ(VersionNumbers(u"v1.10.x"), (std::vector<int>{1, 10, -1}));
  EXPECT_EQ(VersionNumbers(u"1..2"), (std::vector<int>{1, -1, 2}));
  EXPECT_EQ(VersionNumbers(u""), (std::vector<int>{-1}));
  EXPECT_GT(CompareVersionStrings(u"v1.10", u"1.9"), 0);
  EXPECT_LT(CompareVersionStrings(u"1.2", u"1.2.0"), 0);
  EXPECT_EQ(CompareVersionStrings(u"1.2", u"v1.2"), 0);
  EXPECT_GT(CompareVersionStrings(u"2147483647", u"x"), 0);  // the difference past the int range
  EXPECT_FALSE(IsVersionString(u"1.x"));
  EXPECT_FALSE(IsVersionString(u""));
  EXPECT_TRUE(IsVersionString(u"v3.0.12"));
}

TEST(StringsEncodings, Utf8IdentifiersAndSwaps) {
  EXPECT_EQ(FastUTF8Encode(u"abc"), "abc");
  EXPECT_EQ(FastUTF8Encode(u"ab\u00E9\U0001F600"), "ab\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(FastUTF8Decode("abc"), u"abc");
  EXPECT_EQ(FastUTF8Decode("x\xC3\xA9"), u"x\u00E9");

  EXPECT_EQ(RemoveDiacritics(u"\u00C0\u00E7\u00F1\u00FF\u0160\u00C6\u00DF\u0101"),
            u"Acny\u0160\u00C6\u00DF\u0101");
  EXPECT_EQ(RemoveDiacritics(String(1, Char(138)) + String(1, Char(159))), u"SY");
  EXPECT_EQ(DiacriticFree(215), 215);  // multiplication sign maps to itself
  EXPECT_EQ(MakeValidIdentifier(u"x2"), u"x2");
  EXPECT_EQ(MakeValidIdentifier(u"2 abc"), u"__abc");
  EXPECT_EQ(MakeValidIdentifier(u"\u00E9t\u00E9"), u"ete");
  EXPECT_EQ(MakeValidIdentifier(u""), u"");

  String t = u"\u0102A";
  SwapUTF16Bytes(t);
  EXPECT_EQ(t, String(u"\u0201\u4100"));
  uint32_t units[] = {0x11223344u, 0x000000FFu};
  SwapUCS4Bytes(units);
  EXPECT_EQ(units[0], 0x44332211u);
  EXPECT_EQ(units[1], 0xFF000000u);

  TStringStream stream;
  WriteRawLine("ab", &stream);
  WriteRawLine("", &stream);
  EXPECT_EQ(stream.DataString(), "ab\r\n\r\n");
}

TEST(StringsQuoting, DequoteAndSplit) {
  EXPECT_EQ(DequoteStr(u"\"a\"\"b\""), u"a\"b");
  EXPECT_EQ(DequoteStr(u"\""), u"");
  EXPECT_EQ(DequoteStr(u"ab\""), u"ab\"");
  EXPECT_EQ(DequoteStr(u"\"\""), u"");
  EXPECT_EQ(DequoteStrRaw("\"x\"\"\""), "x\"");
  EXPECT_EQ(SplitToArray(u"a,,b,", u','), (std::vector<String>{u"a", u"", u"b", u""}));
  EXPECT_TRUE(SplitToArray(u"", u',').empty());
  EXPECT_EQ(SplitToArray(u"abc", u','), (std::vector<String>{u"abc"}));
}

// The collation locale comes from LC_ALL, else LC_COLLATE, else LANG, without code set or modifier;
// the suite's second run (LC_ALL=fr_FR.UTF-8) checks the named form.
TEST(StringsLocale, LocaleFromEnvironmentAndConcurrentUse) {
  const std::string all = std::getenv("LC_ALL") != nullptr ? std::getenv("LC_ALL") : "";
  if (all == "fr_FR.UTF-8") {
    EXPECT_EQ(UserCollationLocale(), "fr_FR");
  } else if (all == "C.UTF-8" || all == "C") {
    EXPECT_EQ(UserCollationLocale(), "");
  }

  // The shared collator serves several threads at once with the same answers.
  const String a = u"\u00C9l\u00E8ve \u03B1\u03B2\u03B3", b = u"\u00E9L\u00C8VE \u0391\u0392\u0394";
  const int want = CompareTextFast(a, b);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (CompareTextFast(a, b) != want || LocaleLowerCase(u"\u00C9\u0391") != u"\u00E9\u03B1") ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LT(want, 0);
}
