// Strings: the toolbox's free functions and character tables. The text and byte-string twins
// share one template each, so both kinds keep exactly the same rules.
#include "Libraries/Strings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Libraries/UFileUtils.h"
#include "Libraries/UStreams.h"
#include "Libraries/XClasses.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Locale.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

// ---- character tables ----

uint8_t gAnsiUpperCase[256];
// Both byte tables hold zeros until BuildCharacterTables has run. Before that the byte-string
// comparisons that use them find any two bytes equal, so CompareTextRaw would tell texts apart by
// length alone.
uint8_t gCollationRank[256];
String gAnsiCharMap;

// The table starts as the identity, so a code that no fill names maps to itself; 198, 216 and 223,
// for instance, come through unchanged. It is computed at compile time and needs no start-up step.
constexpr std::array<Char, 256> MakeDiacriticsTable() {
  std::array<Char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<Char>(i);
  auto fill = [&t](int from, int to, char c) {
    for (int i = from; i <= to; ++i) t[i] = static_cast<Char>(c);
  };
  fill(192, 197, 'A');
  fill(199, 199, 'C');
  fill(200, 203, 'E');
  fill(204, 207, 'I');
  fill(209, 209, 'N');
  fill(210, 214, 'O');
  fill(217, 220, 'U');
  fill(221, 221, 'Y');
  fill(224, 229, 'a');
  fill(231, 231, 'c');
  fill(232, 235, 'e');
  fill(236, 239, 'i');
  fill(241, 241, 'n');
  fill(242, 246, 'o');
  fill(249, 252, 'u');
  fill(253, 253, 'y');
  fill(255, 255, 'y');
  // The Windows-1252 positions of S, Z, s, z and Y with their marks, applied as character codes.
  fill(138, 138, 'S');
  fill(142, 142, 'Z');
  fill(154, 154, 's');
  fill(158, 158, 'z');
  fill(159, 159, 'Y');
  return t;
}

constexpr std::array<Char, 256> kDiacritics = MakeDiacriticsTable();

// ---- generic helpers over both string kinds ----

template <class C>
constexpr C LowerAscii(C c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<C>(c + ('a' - 'A')) : c;
}

// Only A to Z change and each unit stays one unit, so a position found in the copy is also the
// position in the original. The case-insensitive searches and cuts below depend on that.
template <class C>
std::basic_string<C> LowerAsciiCopy(std::basic_string_view<C> s) {
  std::basic_string<C> r(s);
  for (C& c : r) c = LowerAscii(c);
  return r;
}

// The length of s as a 64-bit position.
template <class C>
int64_t Len(std::basic_string_view<C> s) {
  return static_cast<int64_t>(s.size());
}

// The 1-based position of a found offset, 0 for npos.
inline int64_t PositionOf(size_t p) { return p == size_t(-1) ? 0 : static_cast<int64_t>(p) + 1; }

// Positions are 1-based, and subStart skips the first units of sub. With s = "abcabc", sub =
// "xbc", start = 3 and subStart = 2, "bc" is sought from offset 2 and found at offset 4, so the
// result is 5. An empty text or a start outside its text gives 0.
template <class C>
int64_t PosEx(std::basic_string_view<C> s, std::basic_string_view<C> sub, int64_t start, int64_t subStart) {
  const int64_t n = Len(s);
  const int64_t m = Len(sub);
  if (n == 0 || m == 0 || start < 1 || subStart < 1 || start > n || subStart > m) return 0;
  return PositionOf(s.find(sub.substr(static_cast<size_t>(subStart - 1)), static_cast<size_t>(start - 1)));
}

// A start below 1 is taken as 1 here, whereas PosEx answers 0 for it.
template <class C>
int64_t CharPosFrom(std::basic_string_view<C> s, C c, int64_t start) {
  if (start < 1) start = 1;
  if (start > Len(s)) return 0;
  return PositionOf(s.find(c, static_cast<size_t>(start - 1)));
}

// An empty prefix counts as no prefix and gives false. WildcardMatch has to keep empty mask pieces
// away from this test for that reason.
template <class C>
bool HasPrefix(std::basic_string_view<C> s, std::basic_string_view<C> prefix) {
  return !prefix.empty() && s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

template <class C>
bool HasSuffix(std::basic_string_view<C> s, std::basic_string_view<C> suffix) {
  return !suffix.empty() && s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// When c does not occur the result is empty, while BeforeFirst then returns the whole text. For
// "key" cut at '=', the part before is "key" and the part after is "".
template <class C>
std::basic_string<C> AfterFirst(std::basic_string_view<C> s, C c) {
  const size_t p = s.find(c);
  return p == std::basic_string_view<C>::npos ? std::basic_string<C>() : std::basic_string<C>(s.substr(p + 1));
}

// If c is missing, find returns npos and substr takes everything up to the end.
template <class C>
std::basic_string<C> BeforeFirst(std::basic_string_view<C> s, C c) {
  return std::basic_string<C>(s.substr(0, s.find(c)));
}

// The closing character is sought only behind the opening one, so both may be the same character.
// The first closing one ends the cut without regard to nesting: "a(b(c)d)" gives "b(c".
template <class C>
std::basic_string<C> BetweenChars(std::basic_string_view<C> s, C open, C close) {
  const size_t p = s.find(open);
  if (p == std::basic_string_view<C>::npos) return {};
  const size_t q = s.find(close, p + 1);
  if (q == std::basic_string_view<C>::npos) return {};
  return std::basic_string<C>(s.substr(p + 1, q - p - 1));
}

// Text that does not both begin and end with a double quote comes back unchanged. Inside the outer
// pair a doubled quote becomes one and a single one is kept. A text that is just one quote passes
// the first test as its own partner and gives an empty result.
template <class C>
std::basic_string<C> Dequote(std::basic_string_view<C> s) {
  constexpr C q = '"';
  if (s.empty() || s.front() != q || s.back() != q) return std::basic_string<C>(s);
  if (s.size() == 1) return {};
  const std::basic_string_view<C> inner = s.substr(1, s.size() - 2);
  std::basic_string<C> r;
  r.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    r.push_back(inner[i]);
    // The quote has been copied already; stepping over its twin turns "" into one quote.
    if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
  }
  return r;
}

// The first character decides, so a longer word counts by its initial; "-1" is the one case where
// two characters are looked at. def is used for empty text alone: "no" gives false even when def
// is true.
template <class C>
bool MultiLangBool(std::basic_string_view<C> s, bool def) {
  if (s.empty()) return def;
  static constexpr char kTrue[] = "YyOo1TtVvJjDd";
  for (const char* p = kTrue; *p != 0; ++p)
    if (s[0] == static_cast<C>(*p)) return true;
  return s.size() == 2 && s[0] == '-' && s[1] == '1';
}

// The four replacement strategies; each allocates the result once.
template <class C>
std::basic_string<C> Replace(std::basic_string_view<C> oldText, std::basic_string_view<C> newText,
                             std::basic_string_view<C> s) {
  using View = std::basic_string_view<C>;
  const size_t ol = oldText.size();
  const size_t nl = newText.size();
  // An empty oldText would match at every position without moving on, so it is answered with a
  // plain copy.
  if (ol == 0 || s.size() < ol) return std::basic_string<C>(s);
  // Every search below runs over s and never over the result, so inserted text is not matched
  // again, even when newText contains oldText.
  size_t p = s.find(oldText);
  if (p == View::npos) return std::basic_string<C>(s);

  if (nl == ol) {
    // Same length: overwrite the copy in place at each match.
    std::basic_string<C> r(s);
    // With equal lengths an offset found in s is the same offset in r.
    while (p != View::npos) {
      r.replace(p, nl, newText);
      p = s.find(oldText, p + ol);
    }
    return r;
  }
  if (nl == 0) {
    // Empty: the runs between the matches are copied together.
    std::basic_string<C> r;
    r.reserve(s.size());
    size_t read = 0;
    while (p != View::npos) {
      r.append(s.data() + read, p - read);
      read = p + ol;
      p = s.find(oldText, read);
    }
    r.append(s.data() + read, s.size() - read);
    return r;
  }
  if (nl < ol) {
    // Shorter: each match is overwritten and the tail moved left; the search goes on after the
    // match, which in the copy is right after the inserted text.
    std::basic_string<C> r(s);
    // read is the next unit not yet taken over and w the end of the finished part; w never passes
    // read, so r still holds the original units from read on. For "xABCy" with "ABC" replaced by
    // "Z", w becomes 2 and read 4, the last unit moves to offset 2 and the text is cut to "xZy".
    size_t w = 0, read = 0;
    while (p != View::npos) {
      if (w != read) std::char_traits<C>::move(r.data() + w, r.data() + read, p - read);
      w += p - read;
      std::char_traits<C>::copy(r.data() + w, newText.data(), nl);
      w += nl;
      read = p + ol;
      p = s.find(oldText, read);
    }
    std::char_traits<C>::move(r.data() + w, r.data() + read, s.size() - read);
    r.resize(w + s.size() - read);
    return r;
  }
  // Longer: collect the match positions, size the result once, fill it in one pass.
  std::vector<size_t> matches;
  while (p != View::npos) {
    matches.push_back(p);
    p = s.find(oldText, p + ol);
  }
  std::basic_string<C> r;
  // Each match adds nl - ol units: 5 units with two matches that grow by 2 each make 9. The
  // copying below fills exactly that size.
  r.resize(s.size() + matches.size() * (nl - ol));
  C* out = r.data();
  size_t read = 0;
  for (const size_t m : matches) {
    out = std::copy(s.data() + read, s.data() + m, out);
    out = std::copy(newText.data(), newText.data() + nl, out);
    read = m + ol;
  }
  std::copy(s.data() + read, s.data() + s.size(), out);
  return r;
}

// ---- wildcard matching ----

// '?' takes one character, '*' any run. Only the last '*' met is ever retried (one position further
// each time): a match found with an earlier star retried instead would also be found this way, so
// the answer is that of trying every position for every star, in time proportional to text × mask
// rather than exponential in the number of stars ("*a*a*a*a*b" against a long run of a's).
bool MatchGeneral(const Char* t, const Char* te, const Char* m, const Char* me) {
  const Char* starMask = nullptr;  // the mask just after the last '*' met
  const Char* starText = nullptr;  // where the text stood when that star began to match
  while (t < te) {
    if (m < me && *m == u'*') {
      starMask = ++m;
      starText = t;
      // A star at the end of the mask takes whatever is left of the text.
      if (m == me) return true;
    } else if (m < me && (*m == u'?' || *m == *t)) {
      ++m;
      ++t;
    } else if (starMask) {
      // On a mismatch the last star swallows one more character and the mask restarts just behind
      // it. For "aab" against "*ab", the star first takes nothing, 'b' fails against the second
      // 'a', and the retry from offset 1 matches "ab".
      m = starMask;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (m < me && *m == u'*') ++m;
  return m == me;
}

// ---- numbers ----

bool IsDigit(Char c) { return c >= u'0' && c <= u'9'; }

// The whole text must be one decimal number that fits an int. A leading '-' is taken, while a '+'
// or a space fails. The length limit keeps the copy inside buf. value may have been written even
// when the result is false, as "3b" stores 3 before the end test fails.
bool ParseDecimalInt(StringView s, int& value) {
  if (s.empty() || s.size() > 12) return false;
  char buf[16];
  for (size_t i = 0; i < s.size(); ++i) {
    // This has to come before the narrowing: U+0131 cut to eight bits would be 0x31, the digit
    // '1'.
    if (s[i] > 127) return false;
    buf[i] = static_cast<char>(s[i]);
  }
  const auto r = std::from_chars(buf, buf + s.size(), value);
  return r.ec == std::errc() && r.ptr == buf + s.size();
}

}  // namespace

// ---- start-up ----

void PatchRTLRoutines() {
  // The four routines are passed on in one structure. Two of them call CompareTextFast or walk a
  // TStrings, and none needs the byte tables that BuildCharacterTables fills later.
  TStringsRoutines routines;
  routines.CompareText = CompareTextFast;
  routines.GetDelimitedText = StringsGetDelimitedText;
  routines.SetDelimitedText = StringsSetDelimitedText;
  routines.GetValueFromIndex = StringsGetValueFromIndex;
  SetStringsRoutines(routines);
  // Numbers and dates read and write the same way on every machine: the locale is loaded once and
  // frozen, then the decimal separator and the two-digit-year window are fixed.
  FixProcessFormatSettings(Now());
}

// The tables come second because their ranks are sorted with LocaleCompareText, and the step
// before is the one that loads and freezes the locale.
void InitStringsModule() {
  PatchRTLRoutines();
  BuildCharacterTables();
}

void FiniStringsModule() { ReleaseCharacterTables(); }

// ---- character tables ----

void BuildCharacterTables() {
  // Each byte goes to its character, to upper case and back to a byte. Where the upper-case
  // character has no byte in the code page, the byte stands as its own upper case.
  for (int b = 0; b < 256; ++b) {
    const int upper = CharToAnsiByte(UnicodeUpperChar(AnsiCharToChar(static_cast<uint8_t>(b))));
    gAnsiUpperCase[b] = static_cast<uint8_t>(upper >= 0 ? upper : b);
  }
  gAnsiUpperCase[0] = 0;

  // Rank of each byte: an exchange sort of the bytes 1..255, each compared as the ANSI text of
  // the byte followed by 'z' with the locale's case-insensitive comparison.
  String keys[256];
  for (int b = 1; b < 256; ++b) {
    const char two[2] = {static_cast<char>(b), 'z'};
    keys[b] = AnsiToString(std::string_view(two, 2));
  }
  // Entry 0 stays out of the sort, so byte 0 keeps rank 0, below all others.
  uint8_t order[256];
  for (int i = 0; i < 256; ++i) order[i] = static_cast<uint8_t>(i);
  // This makes about 32,000 locale comparisons (255 x 254 / 2), a cost paid once per build.
  for (int i = 1; i < 255; ++i)
    for (int j = i + 1; j < 256; ++j)
      if (LocaleCompareText(keys[order[i]], keys[order[j]]) > 0) std::swap(order[i], order[j]);
  gCollationRank[0] = 0;
  // This inverts the sorted order: if byte 66 ended up at order[40], its rank is 40. As order is a
  // permutation, no two bytes share a rank, even where the locale holds them equal.
  for (int i = 1; i < 256; ++i) gCollationRank[order[i]] = static_cast<uint8_t>(i);

  gAnsiCharMap.resize(256);
  for (int b = 0; b < 256; ++b) gAnsiCharMap[b] = AnsiCharToChar(static_cast<uint8_t>(b));
}

// Swapping with an empty temporary gives the buffer back, which clear() need not do. The two byte
// tables are static arrays and stay filled.
void ReleaseCharacterTables() { String().swap(gAnsiCharMap); }

uint8_t AnsiUpperCaseOf(uint8_t b) { return gAnsiUpperCase[b]; }
uint8_t CollationRankOf(uint8_t b) { return gCollationRank[b]; }
const String& AnsiCharMap() { return gAnsiCharMap; }
Char DiacriticFree(uint8_t code) { return kDiacritics[code]; }

// ---- 1. Searching ----

int64_t PosStr(StringView s, StringView sub) { return PosEx(s, sub, 1, 1); }
int64_t PosStrEx(StringView s, StringView sub, int64_t start, int64_t subStart) {
  return PosEx(s, sub, start, subStart);
}

int64_t PosText(StringView s, StringView sub) { return PosTextEx(s, sub, 1, 1); }
// Only ASCII letters are folded, so an accented capital does not match its small form. Both texts
// are copied at each call; a loop over many hits in one long text pays for that each time.
int64_t PosTextEx(StringView s, StringView sub, int64_t start, int64_t subStart) {
  if (s.empty() || sub.empty()) return 0;
  const String ls = LowerAsciiCopy(s);
  const String lsub = LowerAsciiCopy(sub);
  return PosEx(StringView(ls), StringView(lsub), start, subStart);
}

int64_t PosRaw(std::string_view s, std::string_view sub) { return PosEx(s, sub, 1, 1); }
int64_t PosRawEx(std::string_view s, std::string_view sub, int64_t start, int64_t subStart) {
  return PosEx(s, sub, start, subStart);
}

int64_t CharPos(StringView s, Char c) { return CharPosFrom(s, c, 1); }
int64_t CharPosEx(StringView s, Char c, int64_t start) { return CharPosFrom(s, c, start); }
int64_t CharPosRaw(std::string_view s, char c, int64_t start) { return CharPosFrom(s, c, start); }

// pos limits the search to the first pos characters, that one included; a value outside 1..n-1
// means the whole text. For "a.b.c" and '.', pos 3 gives 2 and pos 4 gives 4.
int64_t LastCharPos(StringView s, Char c, int64_t pos) {
  const int64_t n = Len(s);
  if (pos < 1 || pos >= n) pos = n;
  return PositionOf(s.substr(0, static_cast<size_t>(pos)).rfind(c));
}

int64_t PosOfAnyChar(StringView s, StringView chars, int64_t start) {
  if (start < 1) start = 1;
  if (s.empty() || chars.empty() || start > Len(s)) return 0;
  // Both ways give the same answer and differ in cost alone. Three characters against a text of
  // seven (6 < 7) scan the text; against a text of six each character is searched on its own.
  if (chars.size() * 2 < s.size()) {
    // A small set: scan the text once, looking each character up in the set.
    for (size_t i = static_cast<size_t>(start - 1); i < s.size(); ++i)
      if (chars.find(s[i]) != StringView::npos) return static_cast<int64_t>(i) + 1;
    return 0;
  }
  // A large set: the earliest first position of any of its characters.
  int64_t best = 0;
  for (const Char c : chars) {
    const int64_t p = CharPosFrom(s, c, start);
    if (p != 0 && (best == 0 || p < best)) best = p;
  }
  return best;
}

// The test against the length must precede the iterator arithmetic, since stepping past end() is
// undefined. A start beyond the text counts nothing.
int64_t CountChar(Char c, StringView s, int64_t start) {
  if (start < 1) start = 1;
  if (start > Len(s)) return 0;
  return static_cast<int64_t>(std::count(s.begin() + (start - 1), s.end(), c));
}

// ---- 2. Prefix and suffix tests ----

bool StrHasPrefix(StringView s, StringView prefix) { return HasPrefix(s, prefix); }
bool StrHasPrefixRaw(std::string_view s, std::string_view prefix) { return HasPrefix(s, prefix); }

// n is tested before the cast, which would turn a negative count into a huge length.
bool StrHasPrefixMem(StringView s, const Char* p, int64_t n) {
  return n > 0 && HasPrefix(s, StringView(p, static_cast<size_t>(n)));
}
bool StrHasPrefixMemRaw(std::string_view s, const char* p, int64_t n) {
  return n > 0 && HasPrefix(s, std::string_view(p, static_cast<size_t>(n)));
}

bool StrHasPrefixBytesRaw(std::string_view s, std::span<const uint8_t> bytes) {
  return HasPrefix(s, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// The initializer list's array lives until the caller's full expression ends, so the span over it
// holds for the whole call.
bool StrHasPrefixBytesRaw(std::string_view s, std::initializer_list<uint8_t> bytes) {
  return StrHasPrefixBytesRaw(s, std::span<const uint8_t>(bytes.begin(), bytes.size()));
}

// s is cut to the length of prefix first, because CompareTextFast never finds texts of different
// lengths equal. An empty prefix gives false here, while TextHasSuffix accepts an empty suffix.
bool TextHasPrefix(StringView s, StringView prefix) {
  return !prefix.empty() && s.size() >= prefix.size() && CompareTextFast(s.substr(0, prefix.size()), prefix) == 0;
}

// Upper case comes from the ANSI table, so accented letters of the code page fold too. It needs
// BuildCharacterTables to have run: with the table still zero, any long enough text would match.
bool TextHasPrefixRaw(std::string_view s, std::string_view prefix) {
  if (prefix.empty() || s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<uint8_t>(s[i]);
    const auto b = static_cast<uint8_t>(prefix[i]);
    if (a != b && gAnsiUpperCase[a] != gAnsiUpperCase[b]) return false;
  }
  return true;
}

bool FirstCharIs(StringView s, Char c) { return !s.empty() && s.front() == c; }
bool StrHasSuffix(StringView s, StringView suffix) { return HasSuffix(s, suffix); }
bool StrHasSuffixMem(StringView s, const Char* p, int64_t n) {
  return n > 0 && HasSuffix(s, StringView(p, static_cast<size_t>(n)));
}
bool LastCharIs(StringView s, Char c) { return !s.empty() && s.back() == c; }
bool LastCharIsRaw(std::string_view s, char c) { return !s.empty() && s.back() == c; }

// An empty suffix is accepted, unlike in StrHasSuffix, which refuses it.
bool TextHasSuffix(StringView s, StringView suffix) {
  if (suffix.empty()) return true;
  if (s.size() < suffix.size()) return false;
  return CompareTextFast(s.substr(s.size() - suffix.size()), suffix) == 0;
}

// Folding covers ASCII letters only, so this works without the character tables; TextHasPrefixRaw
// folds by the ANSI table instead.
bool TextHasSuffixRaw(std::string_view s, std::string_view suffix) {
  if (suffix.empty()) return true;
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0, k = s.size() - suffix.size(); i < suffix.size(); ++i, ++k)
    if (LowerAscii(s[k]) != LowerAscii(suffix[i])) return false;
  return true;
}

// ---- 3. Cutting ----

String AfterChar(StringView s, Char c) { return AfterFirst(s, c); }
RawByteString AfterCharRaw(std::string_view s, char c) { return AfterFirst(s, c); }
String BeforeChar(StringView s, Char c) { return BeforeFirst(s, c); }
RawByteString BeforeCharRaw(std::string_view s, char c) { return BeforeFirst(s, c); }

// For "a,b,c,d" and n = 2 the result is "c,d". With fewer than n occurrences it is empty, and with
// n of 0 or less it is the whole text.
String AfterNthChar(StringView s, Char c, int64_t n) {
  if (n <= 0) return String(s);
  // npos doubles as the mark for "nothing found yet", which lets the first round start at offset 0
  // and the later ones behind the previous hit.
  size_t p = StringView::npos;
  for (int64_t k = 0; k < n; ++k) {
    p = s.find(c, p == StringView::npos ? 0 : p + 1);
    if (p == StringView::npos) return String();
  }
  return String(s.substr(p + 1));
}

// The counterpart of AfterNthChar with the edge cases turned round: n = 2 on "a,b,c,d" gives
// "a,b", too few occurrences give the whole text, and n of 0 or less gives an empty one.
String BeforeNthChar(StringView s, Char c, int64_t n) {
  if (n <= 0) return String();
  size_t p = StringView::npos;
  for (int64_t k = 0; k < n; ++k) {
    p = s.find(c, p == StringView::npos ? 0 : p + 1);
    if (p == StringView::npos) return String(s);
  }
  return String(s.substr(0, p));
}

// An empty sub is never found by PosStr, so it gives an empty result and not the whole text.
String AfterStr(StringView s, StringView sub) {
  const int64_t p = PosStr(s, sub);
  return p == 0 ? String() : String(s.substr(static_cast<size_t>(p - 1) + sub.size()));
}

// The search ignores ASCII case, but the cut is made in s itself, so the result keeps its original
// letters.
String AfterText(StringView s, StringView sub) {
  const int64_t p = PosText(s, sub);
  return p == 0 ? String() : String(s.substr(static_cast<size_t>(p - 1) + sub.size()));
}

// index is the number of characters to skip: "abcd" with 2 gives "cd". CopyBefore below takes a
// 1-based position instead, and "abcd" with 3 gives "ab".
String CopyAfter(StringView s, int64_t index) {
  if (index < 0) index = 0;
  return static_cast<size_t>(index) >= s.size() ? String() : String(s.substr(static_cast<size_t>(index)));
}

String CopyBefore(StringView s, int64_t index) {
  if (index <= 1) return String();
  return String(s.substr(0, static_cast<size_t>(index - 1)));
}

String LeftStr(StringView s, int64_t count) {
  return count <= 0 ? String() : String(s.substr(0, static_cast<size_t>(count)));
}

String ExtractBetweenChars(StringView s, Char open, Char close) { return BetweenChars(s, open, close); }
RawByteString ExtractBetweenCharsRaw(std::string_view s, char open, char close) {
  return BetweenChars(s, open, close);
}

// A missing endText yields everything after startText. For "<b>hi" with "<b>" and "</b>", p is 1,
// from is 4, q is 0 and the result is "hi". ExtractBetweenText, which ignores ASCII case, returns
// an empty text in that situation.
String ExtractBetweenStr(StringView s, StringView startText, StringView endText) {
  const int64_t p = PosStr(s, startText);
  if (p == 0) return String();
  const int64_t from = p + Len(startText);
  const int64_t q = PosStrEx(s, endText, from, 1);
  if (q == 0) return String(s.substr(static_cast<size_t>(from - 1)));
  return String(s.substr(static_cast<size_t>(from - 1), static_cast<size_t>(q - from)));
}

String ExtractBetweenText(StringView s, StringView startText, StringView endText) {
  const int64_t p = PosText(s, startText);
  if (p == 0) return String();
  const int64_t from = p + Len(startText);
  const int64_t q = PosTextEx(s, endText, from, 1);
  if (q == 0) return String();
  return String(s.substr(static_cast<size_t>(from - 1), static_cast<size_t>(q - from)));
}

// Both marks are sought in lower-cased copies and the result is cut from s, whose positions are
// the same. from is the 1-based place where the search for startText begins, and values below 1
// mean the start. Any empty argument or missing mark gives an empty result.
RawByteString ExtractBetweenTextRaw(std::string_view s, std::string_view startText, std::string_view endText,
                                    int64_t from) {
  if (s.empty() || startText.empty() || endText.empty()) return RawByteString();
  const RawByteString ls = LowerAsciiCopy(s);
  const RawByteString lstart = LowerAsciiCopy(startText);
  const RawByteString lend = LowerAsciiCopy(endText);
  const int64_t p = PosEx(std::string_view(ls), std::string_view(lstart), from < 1 ? 1 : from, 1);
  if (p == 0) return RawByteString();
  const int64_t begin = p + Len(startText);
  const int64_t q = PosEx(std::string_view(ls), std::string_view(lend), begin, 1);
  if (q == 0) return RawByteString();
  return RawByteString(s.substr(static_cast<size_t>(begin - 1), static_cast<size_t>(q - begin)));
}

// Bytes 0 to 32 are cut, that is control codes as well as blanks. The cast to unsigned matters
// where char is signed: bytes from 128 up would otherwise be negative and be trimmed too.
RawByteString TrimRaw(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) < 33) ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) < 33) --e;
  return RawByteString(s.substr(b, e - b));
}

RawByteString TrimRightRaw(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && static_cast<uint8_t>(s[e - 1]) < 33) --e;
  return RawByteString(s.substr(0, e));
}

// ---- 4. Replacing ----

String ReplaceChar(Char oldChar, Char newChar, StringView s) {
  String r(s);
  std::replace(r.begin(), r.end(), oldChar, newChar);
  return r;
}

String FastStringReplace(StringView oldText, StringView newText, StringView s) {
  return Replace(oldText, newText, s);
}

RawByteString FastStringReplaceRaw(std::string_view oldText, std::string_view newText, std::string_view s) {
  return Replace(oldText, newText, s);
}

RawByteString ReplaceFirstRaw(std::string_view oldText, std::string_view newText, std::string_view s) {
  RawByteString r(s);
  if (oldText.empty()) return r;
  const size_t p = r.find(oldText);
  if (p != RawByteString::npos) r.replace(p, oldText.size(), newText);
  return r;
}

// index must name an existing byte, so the range cannot start right behind the end and an empty s
// fails the assertions. count may reach too far: for "abcdef", index 3 and count 10, only the 4
// bytes available are replaced.
void ReplaceRangeRaw(RawByteString& s, int64_t index, int64_t count, std::string_view newText) {
  VT_ASSERT_MSG(index >= 1, u"ReplaceRangeRaw: index >= 1");
  VT_ASSERT_MSG(count >= 0, u"ReplaceRangeRaw: count >= 0");
  VT_ASSERT_MSG(index <= Length(s), u"ReplaceRangeRaw: index <= Length(s)");
  const int64_t available = Length(s) - index + 1;
  s.replace(static_cast<size_t>(index - 1), static_cast<size_t>(std::min(count, available)), newText);
}

// ---- 5. Case, comparison and matching ----

RawByteString LowerCaseRaw(std::string_view s) { return LowerAsciiCopy(s); }

// Two bytes count as equal when their upper cases agree; the first pair that does not is ordered
// by the ranks of the bytes as they stand. Ranks are distinct, so that difference is never 0. With
// no such pair the shorter text comes first. BuildCharacterTables must have run.
int CompareTextRaw(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? 0 : -1;
  if (b.empty()) return 1;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<uint8_t>(a[i]);
    const auto y = static_cast<uint8_t>(b[i]);
    if (x != y && gAnsiUpperCase[x] != gAnsiUpperCase[y]) return gCollationRank[x] - gCollationRank[y];
  }
  return a.size() > b.size() ? 1 : (a.size() < b.size() ? -1 : 0);
}

namespace {

// The order of CompareTextFast up to its last step; sameBaseLetters tells whether the texts had
// units of one place that differ (the last step then decides between texts found equal here).
inline int CompareTextLetters(StringView a, StringView b, bool& sameBaseLetters) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    Char x = a[i];
    Char y = b[i];
    if (x == y) continue;
    if (x < 128 && y < 128) {
      // Folding goes to upper case, which settles where the signs between the two alphabets fall:
      // '_' (95) comes after 'Z' (90) and so after all ASCII letters.
      if (x >= u'a' && x <= u'z') x = static_cast<Char>(x - 32);
      if (y >= u'a' && y <= u'z') y = static_cast<Char>(y - 32);
      if (x != y) return static_cast<int>(x) - static_cast<int>(y);
      continue;
    }
    // Beyond ASCII each unit has one place in the order, between the ASCII letters (TextOrderKey):
    // comparing the locale's order of the rest against the ASCII codes of other pairs would not be
    // transitive ("z" < "[" by code, "[" < "\u00E9" and "\u00E9" < "z" by the locale), and a sort
    // then leaves equal texts apart (or worse).
    const uint64_t kx = TextOrderKey(x);
    const uint64_t ky = TextOrderKey(y);
    if (kx != ky) return kx < ky ? -1 : 1;
    sameBaseLetters = true;
  }
  // Length decides before any accent does, so two texts of different length never give 0, and
  // sameBaseLetters then has no effect on the result.
  if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
  return 0;
}

}  // namespace

// Leaves out the locale step of CompareTextFast: texts of one length whose units share their
// TextOrderKey pairwise give 0 here, though the full comparison may still put one first.
int CompareTextFastLetters(StringView a, StringView b) {
  bool sameBaseLetters = false;
  return CompareTextLetters(a, b, sameBaseLetters);
}

// An empty text goes before any other. After that CompareTextLetters decides by letters and
// length, and the locale is asked only for texts still equal that had differing units beyond plain
// ASCII case.
int CompareTextFast(StringView a, StringView b) {
  if (a.empty()) return b.empty() ? 0 : -1;
  if (b.empty()) return 1;
  bool sameBaseLetters = false;
  if (const int c = CompareTextLetters(a, b, sameBaseLetters); c != 0) return c;
  // Texts of the same letters that differ by accents or by letters the collation holds equal: the
  // locale's comparison of the whole texts decides, with ASCII letters in upper case as the pairs
  // above compare them (a locale that tells "i" from "I", Turkish, would otherwise find "\u0131"
  // equal to "I" and "I" equal to "i", but "\u0131" before "i").
  if (!sameBaseLetters) return 0;
  const auto hasLower = [](StringView s) {
    return std::any_of(s.begin(), s.end(), [](Char c) { return c >= u'a' && c <= u'z'; });
  };
  // Without small ASCII letters the upper-case copies would equal the originals, so none are made.
  if (!hasLower(a) && !hasLower(b)) return LocaleCompareText(a, b);
  // Upper-case copies, on the stack for the usual cell texts (a sort of equal texts comes here at
  // every comparison).
  constexpr size_t kOnStack = 256;
  Char stackA[kOnStack], stackB[kOnStack];
  // These live outside the lambda because the views it returns may point into them and must last
  // until the comparison is done.
  String heapA, heapB;
  const auto upper = [](StringView s, Char* stack, String& heap) {
    Char* out = stack;
    if (s.size() > kOnStack) {
      heap.resize(s.size());
      out = heap.data();
    }
    for (size_t i = 0; i < s.size(); ++i) out[i] = s[i] >= u'a' && s[i] <= u'z' ? static_cast<Char>(s[i] - 32) : s[i];
    return StringView(out, s.size());
  };
  return LocaleCompareText(upper(a, stackA, heapA), upper(b, stackB, heapB));
}

RawByteString CompareTextFastKey(StringView s) {
  // CompareTextFast finds two texts equal when they have the same length, each pair of units the
  // same TextOrderKey (ASCII letters fold to one key) and, where units of one place differ, the
  // same collation of their ASCII-upper-cased copies; the collation of identical copies is equal.
  RawByteString key;
  // Eight bytes for the length, eight per unit for the order keys, and an estimate for the
  // collation key, which may still make the string grow.
  key.reserve(8 + s.size() * sizeof(uint64_t) + s.size() * 2 + 8);
  const uint64_t length = s.size();  // first, so that where the collation key begins is known
  key.append(reinterpret_cast<const char*>(&length), sizeof length);
  for (const Char c : s) {
    const uint64_t order = TextOrderKey(c);
    // The integers go in as the machine stores them, so keys tell whether two texts are equal but
    // do not sort in text order.
    key.append(reinterpret_cast<const char*>(&order), sizeof order);
  }
  String upper(s);
  for (Char& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<Char>(c - 32);
  key += LocaleSortKey(upper);
  return key;
}

int64_t CommonPrefixLength(StringView a, StringView b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return static_cast<int64_t>(i);
}

namespace {

// The upper case of a unit below 256 among those units (Unicode's: ASCII and the Latin-1 letters
// but the division sign). The units are code points, not bytes of the ANSI code page: its table
// would take U+0080..U+009F, controls, for the Windows-1252 letters of those bytes ("\u009F" for
// the upper case of "\u00FF").
inline Char Latin1UpperCase(Char c) {
  if (c >= u'a' && c <= u'z') return static_cast<Char>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<Char>(c - 32);
  // Units whose upper case lies at 256 or above, such as 0xFF, are left as they are.
  return c;
}

}  // namespace

// Pairs below 256 are compared without any copy. The first unit from 256 up that is met before a
// mismatch hands the whole comparison to lower-cased copies, starting again from the front.
int64_t CommonPrefixLengthIgnoreCase(StringView a, StringView b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const Char x = a[i];
    const Char y = b[i];
    if (x >= 256 || y >= 256) return CommonPrefixLength(LocaleLowerCase(a), LocaleLowerCase(b));
    if (x != y && Latin1UpperCase(x) != Latin1UpperCase(y)) return static_cast<int64_t>(i);
  }
  return static_cast<int64_t>(n);
}

bool WildcardMatch(StringView text, StringView mask) {
  // An empty mask matches nothing, not even an empty text.
  if (mask.empty()) return false;
  // The shortcuts compare mask pieces literally, hence no '?'. They also need a text much longer
  // than the mask: "aba" begins with "ab" and ends with "ba", yet does not match "ab*ba", because
  // the pieces overlap. A text over eight times the mask's length rules that out.
  if (text.size() > mask.size() * 8 && mask.find(u'?') == StringView::npos) {
    const size_t stars = static_cast<size_t>(std::count(mask.begin(), mask.end(), u'*'));
    const size_t m = mask.size();
    if (stars == 0) return false;  // the text is longer than the mask
    if (m == 1) return true;       // "*"
    if (stars == 1) {
      // The mask has at least two characters by now, so the piece beside its single star is not
      // empty and HasSuffix or HasPrefix can accept it.
      if (mask.front() == u'*') return HasSuffix(text, mask.substr(1));
      if (mask.back() == u'*') return HasPrefix(text, mask.substr(0, m - 1));
      const size_t star = mask.find(u'*');
      return HasPrefix(text, mask.substr(0, star)) && HasSuffix(text, mask.substr(star + 1));
    }
    // For "**" the middle piece is empty; find answers 0 for it, so the mask matches as it should.
    if (stars == 2 && mask.front() == u'*' && mask.back() == u'*')
      return text.find(mask.substr(1, m - 2)) != StringView::npos;
  }
  return MatchGeneral(text.data(), text.data() + text.size(), mask.data(), mask.data() + mask.size());
}

// ---- 6. Splitting ----

void SplitToList(StringView s, Char c, TStrings* list) {
  // The list is emptied even when s is. An empty s gives no item at all, while a separator at
  // either end gives an empty one: "a,,b," becomes "a", "", "b" and "".
  list->Clear();
  if (s.empty()) return;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(c, start);
    list->Add(String(s.substr(start, p == StringView::npos ? StringView::npos : p - start)));
    if (p == StringView::npos) return;
    start = p + 1;
  }
}

std::vector<String> SplitToArray(StringView s, Char c) {
  std::vector<String> parts;
  if (s.empty()) return parts;
  // One part more than there are separators, so the vector is allocated once.
  parts.reserve(static_cast<size_t>(CountChar(c, s, 1)) + 1);
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(c, start);
    if (p == StringView::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// ---- 7. Quoting ----

String DequoteStr(StringView s) { return Dequote(s); }
RawByteString DequoteStrRaw(std::string_view s) { return Dequote(s); }

// ---- 8. Numbers as text ----

int StrToIntRaw(std::string_view s) { return StrToInt(BytesToLatin1(s)); }
int StrToIntDefRaw(std::string_view s, int def) { return StrToIntDef(BytesToLatin1(s), def); }

// The longest value, -9223372036854775808, takes 20 characters, so the buffer is large enough and
// the result code needs no check.
RawByteString IntToStrRaw(int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return RawByteString(buf, r.ptr);
}

// index is 1-based and a count past the end is cut short. For "2024-05", index 6 and count 2, the
// text "05" gives 5. An empty range gives def without a conversion.
int SubStrToIntDef(StringView s, int64_t index, int64_t count, int def) {
  if (index < 1) index = 1;
  if (count <= 0 || static_cast<size_t>(index) > s.size()) return def;
  return StrToIntDef(s.substr(static_cast<size_t>(index - 1), static_cast<size_t>(count)), def);
}

// The process's format settings play no part: '.' and ',' are both taken as the decimal sign.
// Digits and exponent are gathered as integers, and one from_chars call at the end does the
// rounding to double. value is written on success only.
bool TryStrToFloatNeutral(StringView s, double& value) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && (s[i] == u' ' || s[i] == u'\t')) ++i;
  bool negative = false;
  if (i < n && (s[i] == u'+' || s[i] == u'-')) {
    negative = s[i] == u'-';
    ++i;
  }
  // Up to 17 significant digits; the value is digits x 10^scale.
  char digits[17];
  int count = 0;
  int scale = 0;
  bool anyDigit = false;
  for (; i < n && IsDigit(s[i]); ++i) {
    anyDigit = true;
    // Leading zeros take no place among the 17 digits, but anyDigit remembers them, so "0" is a
    // number although count stays 0.
    if (count == 0 && s[i] == u'0') continue;
    // Further digits before the decimal sign are dropped, each raising the power of ten by one to
    // keep the magnitude.
    if (count < 17)
      digits[count++] = static_cast<char>(s[i]);
    else
      ++scale;
  }
  if (i < n && (s[i] == u'.' || s[i] == u',')) {
    for (++i; i < n && IsDigit(s[i]); ++i) {
      anyDigit = true;
      // Zeros between the sign and the first significant digit only shift the scale. "0.0012"
      // comes to scale -2 after the zeros, then stores 1 and 2 and ends as 12 x 10^-4.
      if (count == 0 && s[i] == u'0') {
        --scale;
      } else if (count < 17) {
        digits[count++] = static_cast<char>(s[i]);
        --scale;
      }
    }
  }
  // Refuses texts such as "", "-" and ".", which have passed the loops without a digit.
  if (!anyDigit) return false;
  int exponent = 0;
  if (i < n && (s[i] == u'e' || s[i] == u'E')) {
    ++i;
    bool expNegative = false;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) {
      expNegative = s[i] == u'-';
      ++i;
    }
    // An 'e' must be followed by a digit: "5e" and "5e+" fail rather than being read as 5.
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && s[i] == u'0') ++i;
    int expDigits = 0;
    for (; i < n && IsDigit(s[i]); ++i) {
      // Leading zeros of the exponent are skipped before this count, so "1e0005" passes and
      // "1e1000" fails. The limit also keeps the int from overflowing.
      if (++expDigits > 3) return false;
      exponent = exponent * 10 + (s[i] - u'0');
    }
    if (expNegative) exponent = -exponent;
  }
  // The number may be followed by a blank, a line break or a NUL, and what comes after that is
  // ignored: "1.5 mm" gives 1.5 while "1.5mm" fails.
  if (i < n && s[i] != 0 && s[i] != u'\t' && s[i] != u'\n' && s[i] != u'\r' && s[i] != u' ') return false;

  double v = 0.0;
  if (count > 0) {
    // For "12.5e3" the digits are 125, scale is -1 and exponent 3; power is 2, the text becomes
    // "125e2" and the first digit stands for 10^4. The range test also keeps power short enough
    // for the text buffer.
    const int power = scale + exponent;
    const int decimalExponent = power + count - 1;  // of the first significant digit
    if (decimalExponent > 308 || decimalExponent < -323) return false;
    char text[48];
    std::copy(digits, digits + count, text);
    char* p = text + count;
    *p++ = 'e';
    p = std::to_chars(p, text + sizeof text, power).ptr;
    const auto r = std::from_chars(text, p, v);
    // The range test admits values a little too large, such as 2e308; from_chars reports those.
    if (r.ec != std::errc()) return false;
  }
  value = negative ? -v : v;
  return true;
}

// The raising form: text that TryStrToFloatNeutral refuses becomes an EConvertError that quotes
// it.
double StrToFloatNeutral(StringView s) {
  double v = 0.0;
  if (!TryStrToFloatNeutral(s, v)) throw EConvertError(u"Invalid floating point value: \"" + String(s) + u"\"");
  return v;
}

double StrToFloatDefNeutral(StringView s, double def) {
  double v = def;
  return (!s.empty() && TryStrToFloatNeutral(s, v)) ? v : def;
}

bool StrToBoolMultiLang(StringView s, bool def) { return MultiLangBool(s, def); }
bool StrToBoolMultiLangRaw(std::string_view s, bool def) { return MultiLangBool(s, def); }

String BoolToYN(bool b) { return b ? u"Y" : u"N"; }

// A count of 0 or less gives an empty string; the test comes before the cast, which would make a
// negative count enormous.
RawByteString StringOfCharRaw(char c, int64_t count) {
  return count > 0 ? RawByteString(static_cast<size_t>(count), c) : RawByteString();
}

String FormatByteSize(int64_t bytes, StringView suffix) {
  // The size without its sign picks the unit. Negating in unsigned arithmetic also works for the
  // smallest int64_t, which has no positive counterpart. The sign shows through n: -1536 with
  // suffix "B" falls into the second range and is scaled to -1.5.
  const uint64_t m = bytes < 0 ? 0 - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
  const double n = static_cast<double>(bytes);
  String r;
  if (m < 1024)
    r = Format(u"%d ", {bytes});
  else if (m < (uint64_t(1) << 20))
    r = Format(u"%.1f k", {n / 1024.0});
  else if (m < (uint64_t(1) << 30))
    r = Format(u"%.2f M", {n / double(uint64_t(1) << 20)});
  else if (m < (uint64_t(1) << 40))
    r = Format(u"%.2f G", {n / double(uint64_t(1) << 30)});
  else
    r = Format(u"%.3f T", {n / double(uint64_t(1) << 40)});
  r += suffix;
  return r;
}

// With nothing to look at, be it an empty text or a pos behind the end, the answer is true. A
// caller that needs at least one digit has to check the length itself.
bool AllDigitsFrom(StringView s, int64_t pos) {
  if (pos < 1) pos = 1;
  for (size_t i = static_cast<size_t>(pos - 1); i < s.size(); ++i)
    if (!IsDigit(s[i])) return false;
  return true;
}

bool IsASCIIString(StringView s) {
  return std::all_of(s.begin(), s.end(), [](Char c) { return c < 128; });
}

// ---- 9. Hexadecimal and other bases ----

String RawToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  String r(bytes.size() * 2, u'0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    r[2 * i] = static_cast<Char>(kDigits[b >> 4]);
    r[2 * i + 1] = static_cast<Char>(kDigits[b & 15]);
  }
  return r;
}

// Reads one byte of each stride-wide unit, so one loop serves bytes and UTF-16. The marks '#',
// '$', '&' and 'x' are skipped wherever they stand: "$FF" gives 255, and "0x1F" takes 0, 1 and F
// and gives 31. Another character ends it with -1. Beyond 16 digits the shifts drop the leading
// ones.
int64_t HexCharsToInt(const void* p, int64_t count, int stride) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  // The low byte of a multi-byte unit comes first on a little-endian machine.
  const int low = (std::endian::native == std::endian::little || stride <= 1) ? 0 : stride - 1;
  uint64_t v = 0;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t c = bytes[static_cast<size_t>(i) * static_cast<size_t>(stride) + static_cast<size_t>(low)];
    if (c >= '0' && c <= '9')
      v = (v << 4) | static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = (v << 4) | static_cast<uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v = (v << 4) | static_cast<uint64_t>(c - 'A' + 10);
    else if (c == '#' || c == '$' || c == '&' || c == 'X' || c == 'x')
      continue;
    else
      return -1;
  }
  return static_cast<int64_t>(v);
}

int64_t HexBufToInt(const void* p, int64_t count) { return HexCharsToInt(p, count, 1); }

int64_t HexStrToInt(StringView s) {
  return HexCharsToInt(s.data(), Len(s), static_cast<int>(sizeof(Char)));
}

// The low 32 bits are read as a signed number and a negative one gives def. That covers the -1 for
// a bad character, and also values from "80000000" to "FFFFFFFF"; "7FFFFFFF" is the largest that
// comes through.
int HexToIntDef(StringView s, int def) {
  if (s.empty()) return def;
  const auto v = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(HexStrToInt(s))));
  return v < 0 ? def : v;
}

// digits is a minimum width, held to at most 8; a negative one counts as 1. 255 with 4 digits
// leaves n at 2 and puts two zeros in front: "00FF". No digit is cut from a longer value, and 0
// with a width of 0 gives an empty string.
RawByteString IntToHexRaw(uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (digits > 8) digits = 8;
  if (digits < 0) digits = 1;
  char buf[8];
  int n = 0;
  for (uint32_t v = value; v != 0; v >>= 4) buf[n++] = kDigits[v & 15];
  RawByteString r;
  if (digits > n) r.assign(static_cast<size_t>(digits - n), '0');
  while (n > 0) r.push_back(buf[--n]);
  return r;
}

RawByteString IntToBase32Raw(int64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  // Unsigned negation handles the smallest int64_t, whose magnitude does not fit the signed type.
  uint64_t m = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // 64 bits in groups of five need at most 13 digits.
  char buf[16];
  int n = 0;
  // The loop runs at least once so that 0 gives "0". 1000 is 31 x 32 + 8, so it stores '8', then
  // 'V', and the reversed result is "V8".
  do {
    buf[n++] = kDigits[m & 31];
    m >>= 5;
  } while (m != 0);
  RawByteString r;
  if (value < 0) r.push_back('-');
  while (n > 0) r.push_back(buf[--n]);
  return r;
}

// ---- 10. Versions ----

std::vector<int> VersionNumbers(StringView s) {
  std::vector<int> numbers;
  numbers.reserve(static_cast<size_t>(CountChar(u'.', s, 1)) + 1);
  // Only a small 'v' at the very start is skipped: "v1.2.x" gives 1, 2 and -1.
  size_t partStart = (!s.empty() && s[0] == u'v') ? 1 : 0;
  auto addPart = [&](size_t end) {
    int v = -1;
    // The reset is needed because a part such as "3b" has already stored 3 in v when the parse
    // fails.
    if (!ParseDecimalInt(s.substr(partStart, end - partStart), v)) v = -1;
    numbers.push_back(v);
  };
  for (size_t i = partStart; i < s.size(); ++i) {
    if (s[i] == u'.') {
      addPart(i);
      partStart = i + 1;
    }
  }
  // The last part has no dot behind it and is added here. So the result always has an entry: an
  // empty text gives a single -1, and "1." gives 1 and -1.
  addPart(std::max(partStart, s.size()));
  return numbers;
}

// Parts compare as numbers, so "1.10" comes after "1.9". When all common parts agree the longer
// version is the greater: "1.2" against "1.2.0" gives -1. A part that is not a number counts as -1
// and goes below 0.
int CompareVersionStrings(StringView a, StringView b) {
  const std::vector<int> x = VersionNumbers(a);
  const std::vector<int> y = VersionNumbers(b);
  const size_t n = std::min(x.size(), y.size());
  // a's entry minus b's, held at the ends of the range where it does not fit (2147483647 - -1).
  const auto difference = [](int64_t d) {
    return static_cast<int>(std::clamp<int64_t>(d, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return difference(int64_t(x[i]) - y[i]);
  return difference(int64_t(x.size()) - int64_t(y.size()));
}

// VersionNumbers marks an unreadable part with a negative entry, so an empty text or one with an
// empty part is no version.
bool IsVersionString(StringView s) {
  const std::vector<int> v = VersionNumbers(s);
  return !v.empty() && std::none_of(v.begin(), v.end(), [](int x) { return x < 0; });
}

// ---- 11. Encodings and identifiers ----

RawByteString FastUTF8Encode(StringView text) {
  RawByteString r(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    // ASCII text needs one byte per unit and is finished in this loop. The first other unit
    // discards the partial result and the full encoder starts from the beginning.
    if (text[i] >= 128) return UTF8Encode(text);
    r[i] = static_cast<char>(text[i]);
  }
  return r;
}

String FastUTF8Decode(std::string_view bytes) {
  String r(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (static_cast<uint8_t>(bytes[i]) >= 128) return UTF8Decode(bytes);
    r[i] = static_cast<Char>(bytes[i]);
  }
  return r;
}

String RemoveDiacritics(StringView text) {
  String r(text);
  for (Char& c : r)
    if (c < 256) c = kDiacritics[c];
  return r;
}

// The length stays the same, since each unit that does not fit turns into '_'. A digit is allowed
// anywhere but in first place: "2é x" becomes "_e_x". An empty text stays empty.
String MakeValidIdentifier(StringView text) {
  String r = RemoveDiacritics(text);
  for (size_t i = 0; i < r.size(); ++i) {
    const Char c = r[i];
    const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
    if (!letter && !(i > 0 && IsDigit(c))) r[i] = u'_';
  }
  return r;
}

void SwapUTF16Bytes(String& text) {
  // The shift is computed as an int, and the cast back to 16 bits drops what went over the top:
  // 0x1234 becomes 0x3412.
  for (Char& c : text) c = static_cast<Char>((c >> 8) | (c << 8));
}

void SwapUCS4Bytes(std::span<uint32_t> units) {
  for (uint32_t& u : units)
    u = (u >> 24) | ((u >> 8) & 0x0000FF00u) | ((u << 8) & 0x00FF0000u) | (u << 24);
}

// An empty line is written as its line break alone.
void WriteRawLine(std::string_view bytes, TStream* stream) {
  if (!bytes.empty()) stream->WriteRaw(bytes);
  stream->WriteRaw("\r\n");
}

// ---- delimited text and value by index of every string list ----

String StringsGetDelimitedText(const TStrings& list, const TDelimiterSettings& settings) {
  const int n = list.Count();
  const Char quote = settings.QuoteChar;
  const Char delimiter = settings.Delimiter;
  // A list of one empty item would otherwise give the same empty text as an empty list. The pair
  // of quotes keeps the two apart, and StringsSetDelimitedText reads it back as one empty item.
  if (n == 1 && list.Get(0).empty()) return String(2, quote);
  String r;
  for (int i = 0; i < n; ++i) {
    const String s = list.Get(i);
    // Besides the quote and the delimiter, blanks and line breaks call for quotes, because the
    // reader ends an unquoted item at a blank unless StrictDelimiter is set.
    const bool needsQuotes = std::any_of(s.begin(), s.end(), [&](Char c) {
      return c == u'\t' || c == u'\n' || c == u'\r' || c == u' ' || c == quote || c == delimiter;
    });
    if (needsQuotes) {
      r += quote;
      for (const Char c : s) {
        r += c;
        // A quote inside is doubled, which the reader turns back into one.
        if (c == quote) r += quote;
      }
      r += quote;
    } else {
      r += s;
    }
    r += delimiter;
  }
  // Each item was followed by a delimiter; this takes off the last. The items "a b" and "c" give
  // "\"a b\",c" with a comma and double quotes.
  if (!r.empty()) r.pop_back();
  return r;
}

void StringsSetDelimitedText(TStrings& list, StringView text, const TDelimiterSettings& settings) {
  const Char quote = settings.QuoteChar;
  const Char delimiter = settings.Delimiter;
  const bool strict = settings.StrictDelimiter;
  // Holds change events back until the function returns, so listeners hear of one change and not
  // one per item.
  TStringsUpdateGuard updating(list);
  list.Clear();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && text[i] <= u' ') ++i;
  while (i < n) {
    String item;
    if (text[i] == quote) {
      ++i;
      // Reads to the closing quote, with a doubled quote standing for one. If the text ends first,
      // what was read so far is the item.
      while (i < n) {
        if (text[i] == quote) {
          if (i + 1 < n && text[i + 1] == quote) {
            item += quote;
            i += 2;
            continue;
          }
          ++i;  // the closing quote
          break;
        }
        item += text[i++];
      }
    } else {
      // A blank ends an unquoted item unless strict is set: "a b,c" gives a, b and c, or "a b" and
      // c in strict mode.
      const size_t start = i;
      while (i < n && text[i] != delimiter && (strict || (text[i] != u'\t' && text[i] != u' '))) ++i;
      item.assign(text.substr(start, i - start));
    }
    list.Add(item);
    while (i < n && text[i] <= u' ') ++i;
    if (i < n && text[i] == delimiter) {
      ++i;
      // A delimiter at the very end announces one more item, an empty one, so "a," gives two.
      if (i == n) list.Add(String());
      while (i < n && text[i] >= u'\t' && text[i] <= u' ') ++i;
    }
  }
}

String StringsGetValueFromIndex(const TStrings& list, int index) {
  // A negative index gives an empty text, so the result of a failed search can be passed straight
  // in; an index too large is left to the list.
  if (index < 0) return String();
  const String s = list.Get(index);
  const size_t p = s.find(u'=');
  return p == String::npos ? String() : s.substr(p + 1);
}

// ---- TXStringList ----

VT_IMPLEMENT_CLASS_CREATE(TXStringList, TStrings)

namespace {

constexpr const char16_t* kIndexOutOfBounds = u"Index out of bounds: %d";

[[noreturn]] void RaiseIndexError(int index) { throw EStringListError(Format(kIndexOutOfBounds, {index})); }
[[noreturn]] void RaiseSortedError() { throw EStringListError(u"Operation not allowed on sorted list"); }
[[noreturn]] void RaiseDuplicateError() { throw EStringListError(u"String list does not allow duplicates"); }

// The number travels in the object slot and is not an address to follow. FreeObjects must not be
// called on a list filled this way, as it deletes what the slot holds.
TObject* DataAsObject(int64_t data) { return reinterpret_cast<TObject*>(static_cast<intptr_t>(data)); }

// Items waiting to be merged into a sorted list (see TXStringList::AddPending): the first run takes
// at most kFirstRun items, inserted in place; a full run is merged into the next, which holds up
// to kRunRatio times as many, so an item moves a few times in all and the runs stay few.
constexpr size_t kFirstRun = 64;
// The runs are therefore merged down on reaching 64, 512, 4096 items and so on.
constexpr size_t kRunRatio = 8;

}  // namespace

// Clearing the handler first means that nothing done during destruction can call out with a
// half-destroyed list.
TXStringList::~TXStringList() { OnChange = nullptr; }

// Checks against FCount, which leaves out the items still waiting in FPending. Methods that can
// meet a list with waiting items call Settle before this.
void TXStringList::CheckIndex(int index) const {
  if (index < 0 || index >= FCount) RaiseIndexError(index);
}

// Stays silent while an update is open; SetUpdateState raises the one event when it ends.
void TXStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TXStringList::SetUpdateState(bool updating) {
  if (updating) return;
  // The waiting items go in before the event, so a handler sees the complete list.
  Settle();
  Changed();
}

// Assigning a list to itself has to stop here, since Clear would empty the source as well.
void TXStringList::Assign(TPersistent* source) {
  if (source == this) return;
  if (source == nullptr) {
    Clear();
    return;
  }
  if (auto* other = dynamic_cast<TXStringList*>(source)) {
    Clear();
    // The rules are set on the emptied list, before the base class copies the items, so nothing
    // has to be sorted again and the items come in under the source's rules.
    FSorted = other->FSorted;
    FDuplicates = other->FDuplicates;
    FCaseSensitive = other->FCaseSensitive;
  }
  TStrings::Assign(source);
}

// Settle has to come first: the index counts all items, but FList holds the waiting ones only
// after they are merged.
String TXStringList::Get(int index) const {
  Settle();
  CheckIndex(index);
  return FList[index].FString;
}

TObject* TXStringList::GetObject(int index) const {
  Settle();
  CheckIndex(index);
  return FList[index].FObject;
}

String TXStringList::GetTextStr() const {
  Settle();
  size_t size = 0;
  // The exact size, with two units per line break, so the text is allocated once. The last item
  // gets its line break too.
  for (int i = 0; i < FCount; ++i) size += FList[i].FString.size() + 2;
  String r;
  r.reserve(size);
  for (int i = 0; i < FCount; ++i) {
    r += FList[i].FString;
    r += u"\r\n";
  }
  return r;
}

void TXStringList::Put(int index, const String& s) {
  Settle();
  CheckIndex(index);
  // On a sorted list the new text stays in place only if it lies strictly between its neighbours.
  // In a, c, e, changing item 1 to "d" fits, while "f" does not: c is deleted and "f" is added at
  // the end. A text equal to a neighbour also takes the long way, so the duplicate rule is
  // applied.
  const bool fits = !FSorted || ((index == 0 || CompareStrings(FList[index - 1].FString, s) < 0) &&
                                 (index == FCount - 1 || CompareStrings(s, FList[index + 1].FString) < 0));
  if (fits) {
    FList[index].FString = s;
    Changed();
    return;
  }
  if (FDuplicates == dupError) {
    // Refuse before anything changes: another item equal to the new text would make the adding
    // rules raise after the item had already been deleted.
    int found;
    if (FindFlat(s, found)) {
      // Equal texts stand side by side, so looking one place to each side is enough. The item
      // being replaced is left out, as it may itself equal s.
      for (int k = std::max(found - 1, 0); k <= std::min(found + 1, FCount - 1); ++k)
        if (k != index && CompareStrings(FList[k].FString, s) == 0) RaiseDuplicateError();
    }
  }
  // Delete empties the slot, so the object is kept here and goes back in with the new text,
  // perhaps at another index.
  TObject* object = FList[index].FObject;
  Delete(index);
  AddObject(s, object);
}

void TXStringList::PutObject(int index, TObject* object) {
  Settle();
  CheckIndex(index);
  FList[index].FObject = object;
  Changed();
}

// With items waiting, this reports the capacity the merge would arrive at, without merging.
int TXStringList::GetCapacity() const { return FPendingCount == 0 ? FList.Capacity() : GrownCapacity(GetCount()); }

// Repeats the growth step of Grow until count fits, so merging many items at once ends at the same
// capacity as adding them one at a time.
int TXStringList::GrownCapacity(int count) const {
  int capacity = FList.Capacity();
  while (capacity < count) capacity = TStringListItems<TStringItem>::Grown(capacity);
  return capacity;
}

// Items are never cut off: a smaller n is raised to FCount. TRawByteStringList::SetCapacity does
// shorten its list.
void TXStringList::SetCapacity(int n) {
  Settle();
  if (n < FCount) n = FCount;
  FList.Reallocate(n, FCount);
}

void RaiseStringListCapacity(int capacity) {
  throw EListError(Format(u"List capacity out of bounds (%d)", {capacity}));
}

void TXStringList::Grow() { SetCapacity(TStringListItems<TStringItem>::Grown(FList.Capacity())); }

// Puts the item at the end without checking order or duplicates and without an event. Callers sort
// afterwards if needed and let the surrounding update guard report the change.
void TXStringList::AppendItem(const String& s, TObject* object) {
  if (FCount == FList.Capacity()) Grow();
  FList[FCount].FString = s;
  FList[FCount].FObject = object;
  ++FCount;
}

// Whole items are swapped, so each object stays with its text.
void TXStringList::QuickSort() {
  StringListQuickSort(
      0, FCount - 1, [this](int i, int p) { return CompareStrings(FList[i].FString, FList[p].FString); },
      [this](int i, int j) { std::swap(FList[i], FList[j]); });
}

void TXStringList::SetTextStr(StringView text) {
  if (text.empty()) {
    Clear();
    return;
  }
  // The guard makes one change out of the clearing, the appending and the sorting.
  TStringsUpdateGuard updating(*this);
  Clear();
  // Lines are appended unchecked and sorted once at the end, which is much cheaper than finding a
  // place for each. The duplicate rule is not applied on this path.
  ForEachTextLine(text, [this](StringView line) { AppendItem(String(line), nullptr); });
  if (FSorted && FCount > 1) QuickSort();
}

// The one order that sorting, searching and merging share. An FList sorted under one setting of
// FCaseSensitive cannot be searched under the other, which is why SetCaseSensitive sorts again.
int TXStringList::CompareStrings(StringView a, StringView b) const {
  if (FCaseSensitive) return a.compare(b);
  return CompareTextFast(a, b);
}

int TXStringList::Add(const String& s) { return AddObject(s, nullptr); }

// On a sorted list with an update open the item goes to the waiting runs, which saves moving a
// long FList for each addition. Otherwise it goes straight into FList, at the end or at its sorted
// place.
int TXStringList::AddObject(const String& s, TObject* object) {
  if (FSorted && UpdateCount() > 0) return AddPending(s, object);
  Settle();
  int index;
  if (!FSorted) {
    index = FCount;
    // On an unsorted list this check scans all items, so each addition costs time in proportion to
    // the length. An ignored duplicate returns FCount and not the place of the item already there.
    if (FDuplicates != dupAccept && IndexOf(s) >= 0) {
      if (FDuplicates == dupIgnore) return FCount;
      RaiseDuplicateError();
    }
  } else if (FindFlat(s, index)) {
    if (FDuplicates == dupIgnore) return index;
    if (FDuplicates == dupError) RaiseDuplicateError();
  }
  InsertItem(index, s, object);
  return index;
}

namespace {

// The two runs merged, a's items first among equal texts. The order is chosen before anything
// moves, so that a comparison or an allocation that raises leaves both runs whole.
template <class Item, class Compare>
std::vector<Item> MergeRuns(std::vector<Item>& a, std::vector<Item>& b, const Compare& compare) {
  std::vector<bool> fromB(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // b's item goes first only if it is strictly less, which keeps a's items ahead on ties. With a
    // = {b, d} and b = {a, c}, fromB reads 1, 0, 1, 0.
    const bool takeB = i == a.size() || (j < b.size() && compare(b[j].FString, a[i].FString) < 0);
    fromB[i + j] = takeB;
    ++(takeB ? j : i);
  }
  std::vector<Item> merged;
  // With the room reserved, the push_backs below do not allocate, so once the moving starts it is
  // not cut short by a lack of memory.
  merged.reserve(fromB.size());
  i = j = 0;
  for (const bool takeB : fromB) merged.push_back(std::move(takeB ? b[j++] : a[i++]));
  return merged;
}

}  // namespace

// Gives the same answers as a sorted AddObject: the returned index is the item's place among
// merged and waiting items together, found without merging them.
int TXStringList::AddPending(const String& s, TObject* object) {
  int index;
  if (FindPending(s, index)) {
    if (FDuplicates == dupIgnore) return index;
    if (FDuplicates == dupError) RaiseDuplicateError();
  }
  constexpr int kMaxCount = 0x7FFFFFFF;
  if (GetCount() == kMaxCount) RaiseStringListCapacity(kMaxCount);
  const auto compare = [this](StringView a, StringView b) { return CompareStrings(a, b); };
  // The copy is made before the runs change, so a failure here leaves them as they were.
  TStringItem item{s, object};
  if (FPending.empty()) FPending.emplace_back();
  // A full first run goes down before the item comes in: every step leaves the runs whole, so an
  // allocation refused on the way adds nothing.
  size_t limit = kFirstRun;
  // With 64 items in the first run, the next one moves them all to the second run and then enters
  // an empty first run. The loop goes on while the run just filled has reached its own limit in
  // turn.
  for (size_t r = 0; r < FPending.size() && FPending[r].size() >= limit; ++r, limit *= kRunRatio) {
    if (r + 1 == FPending.size()) FPending.emplace_back();
    // Run r holds newer items than run r + 1, so it is passed first to stay ahead among equal
    // texts.
    std::vector<TStringItem> merged = MergeRuns(FPending[r], FPending[r + 1], compare);
    FPending[r + 1].swap(merged);
    FPending[r].clear();
  }
  // Before the equal texts already waiting in this run: the newest comes first, as in place.
  std::vector<TStringItem>& run = FPending.front();
  const auto at = std::lower_bound(run.begin(), run.end(), s, [this](const TStringItem& a, const String& b) {
    return CompareStrings(a.FString, b) < 0;
  });
  run.insert(at, std::move(item));
  ++FPendingCount;
  return index;
}

bool TXStringList::FindPending(StringView s, int& index) const {
  // The items before s in FList and in each run add up to its place among them all; an equal text
  // in any of them is found.
  int before = 0, equal = 0;
  int low = 0, high = FCount;
  // Finds the first item of FList that is not less than s; low is then the number of items that go
  // before s.
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (CompareStrings(FList[mid].FString, s) < 0)
      low = mid + 1;
    else
      high = mid;
  }
  before += low;
  // Counting stops at two, because only none, one or several makes a difference below.
  for (int i = low; i < FCount && equal < 2 && CompareStrings(FList[i].FString, s) == 0; ++i) ++equal;
  for (const std::vector<TStringItem>& run : FPending) {
    const auto at = std::lower_bound(run.begin(), run.end(), s, [this](const TStringItem& a, StringView b) {
      return CompareStrings(a.FString, b) < 0;
    });
    // The places add up. With FList {a, c}, one run {b, d} and s = "c", each contributes one item
    // before it, and "c" is at index 2 of a, b, c, d.
    before += static_cast<int>(at - run.begin());
    for (auto i = at; i != run.end() && equal < 2 && CompareStrings(i->FString, s) == 0; ++i) ++equal;
  }
  if (equal > 1 && FDuplicates != dupAccept) {
    // Which of several equal texts the search stops at depends on where they stand.
    Settle();
    return FindFlat(s, index);
  }
  index = before;
  return equal > 0;
}

void TXStringList::MergePending() {
  // The waiting items in order (the runs' newest first among equal texts), and for each its place
  // in FList (before the equal items there: it is newer). Both are chosen by comparisons alone,
  // before anything moves, so that a comparison or an allocation that raises leaves the list whole.
  const int total = GetCount();
  const size_t waiting = static_cast<size_t>(FPendingCount);
  // Points into the runs. They are neither resized nor cleared before the last item has been moved
  // out, so the pointers stay good.
  std::vector<TStringItem*> order;
  order.reserve(waiting);
  std::vector<size_t> at(FPending.size(), 0);
  for (size_t k = 0; k < waiting; ++k) {
    TStringItem* best = nullptr;
    size_t bestRun = 0;
    for (size_t r = 0; r < FPending.size(); ++r) {
      if (at[r] == FPending[r].size()) continue;
      TStringItem& item = FPending[r][at[r]];
      // Only a strictly smaller text replaces the current choice, so among equals the lowest run
      // wins, and it holds the newest items.
      if (best == nullptr || CompareStrings(item.FString, best->FString) < 0) {
        best = &item;
        bestRun = r;
      }
    }
    order.push_back(best);
    ++at[bestRun];
  }
  std::vector<int> place(waiting);
  // low is not set back between items: they come in ascending order, so none belongs before the
  // place of the one ahead of it.
  int low = 0;
  for (size_t k = 0; k < waiting; ++k) {
    int high = FCount;
    while (low < high) {
      const int mid = low + (high - low) / 2;
      if (CompareStrings(FList[mid].FString, order[k]->FString) < 0)
        low = mid + 1;
      else
        high = mid;
    }
    place[k] = low;
  }
  const int capacity = GrownCapacity(total);
  if (capacity == FList.Capacity()) {
    // Room enough: in place from the end, each item of FList moving up by the waiting items that
    // go before it (a few waiting items cost what inserting them one by one did).
    FList.ConstructTo(total);
    // Working from the end overwrites no item still needed. With a, c, e in FList and b, d
    // waiting, the places are 1 and 2: e moves to 4, d goes to 3, c moves to 2, b goes to 1 and a
    // stays.
    int to = total - 1, from = FCount - 1;
    for (size_t k = waiting; k-- > 0;) {
      for (; from >= place[k]; --from, --to) FList[to] = std::move(FList[from]);
      FList[to--] = std::move(*order[k]);
    }
  } else {
    TStringListItems<TStringItem> merged;
    merged.Reallocate(capacity, 0);
    int to = 0, from = 0;
    // Into a new buffer the same merge runs forwards: the items of FList ahead of each place go
    // first, then the waiting one.
    for (size_t k = 0; k < waiting; ++k) {
      for (; from < place[k]; ++from) merged[to++] = std::move(FList[from]);
      merged[to++] = std::move(*order[k]);
    }
    for (; from < FCount; ++from) merged[to++] = std::move(FList[from]);
    FList.Swap(merged);
  }
  // The counts change only now, when all slots up to total are filled.
  FCount = total;
  FPending.clear();
  FPendingCount = 0;
}

int TXStringList::AddWithData(const String& s, int64_t data) { return AddObject(s, DataAsObject(data)); }

// Adds the part of s from the 1-based index on. An index behind the end still adds an item, an
// empty one.
int TXStringList::AddObjectFrom(StringView s, int index, TObject* object) {
  if (index < 1) index = 1;
  return AddObject(static_cast<size_t>(index) > s.size() ? String() : String(s.substr(static_cast<size_t>(index - 1))),
                   object);
}

void TXStringList::AddStrings(TStrings* strings) {
  if (strings == nullptr) return;
  Settle();
  auto* other = dynamic_cast<TXStringList*>(strings);
  // The loop reads the other list's FList directly, so its waiting items have to be merged first.
  if (other != nullptr) other->Settle();
  TStringsUpdateGuard updating(*this);
  // The count is taken once, so a list added to itself is doubled and the loop ends.
  const int n = strings->Count();
  // Room for all is made ahead, so AppendItem does not reallocate in the loop and s may refer to
  // an item of this very list.
  if (FCount + n > FList.Capacity()) SetCapacity(FCount + n);
  for (int i = 0; i < n; ++i) {
    const String& s = other != nullptr ? other->FList[i].FString : strings->Get(i);
    TObject* object = other != nullptr ? other->FList[i].FObject : strings->GetObject(i);
    // Where duplicates are accepted, items are appended unchecked and sorted once below. Otherwise
    // each must pass the duplicate rule in AddObject.
    if (FDuplicates == dupAccept)
      AppendItem(s, object);
    else
      AddObject(s, object);
  }
  Settle();
  if (FSorted && FCount > 1) QuickSort();
}

void TXStringList::Clear() {
  // Clearing an empty list raises no event; GetCount includes the waiting items. The objects are
  // only let go here, so an owner that wants them deleted calls FreeObjects first.
  if (GetCount() == 0) return;
  FList.Reset();
  FPending.clear();
  FPendingCount = 0;
  FCount = 0;
  Changed();
}

void TXStringList::ClearKeepCapacity() {
  Settle();
  if (FCount == 0) return;
  // Writing empty items frees their texts while the slots themselves stay allocated for the next
  // filling.
  for (int i = 0; i < FCount; ++i) FList[i] = TStringItem();
  FCount = 0;
  Changed();
}

// For lists that own their objects: each pointer must be a real object attached to one item only,
// and not a number stored by AddWithData. The slots are set to null, so calling it again does no
// harm.
void TXStringList::FreeObjects() {
  Settle();
  for (int i = 0; i < FCount; ++i) {
    delete FList[i].FObject;
    FList[i].FObject = nullptr;
  }
}

void TXStringList::Delete(int index) {
  Settle();
  CheckIndex(index);
  for (int i = index; i < FCount - 1; ++i) FList[i] = std::move(FList[i + 1]);
  --FCount;
  // After the shift the old last slot is still there behind the count; resetting it frees whatever
  // it holds.
  FList[FCount] = TStringItem();
  Changed();
}

void TXStringList::Exchange(int index1, int index2) {
  Settle();
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(FList[index1], FList[index2]);
  Changed();
}

// While items wait, the search goes through FList and the runs, so looking up between additions
// does not force a merge each time.
bool TXStringList::Find(StringView s, int& index) const {
  return FPendingCount == 0 ? FindFlat(s, index) : FindPending(s, index);
}

bool TXStringList::FindFlat(StringView s, int& index) const {
  return StringListBinarySearch(
      FCount, [&](int i) { return CompareStrings(FList[i].FString, s); }, FDuplicates == dupAccept, index);
}

// The linear branch needs no Settle: items wait only in a sorted list, and SetSorted merges them
// before it changes the flag.
int TXStringList::IndexOf(StringView s) const {
  if (FSorted) {
    int index;
    return Find(s, index) ? index : -1;
  }
  for (int i = 0; i < FCount; ++i) {
    const String& item = FList[i].FString;
    // Texts of different length are never equal under CompareTextFast, so the length test rejects
    // most candidates cheaply.
    if (FCaseSensitive ? item == s : (item.size() == s.size() && CompareTextFast(item, s) == 0)) return i;
  }
  return -1;
}

int TXStringList::IndexOfName(StringView name) const {
  Settle();
  const Char separator = NameValueSeparator();
  if (FSorted) {
    // The key includes the separator, and each item is cut to the key's length before comparing:
    // "width=10" cut to six characters equals "width=".
    const String key = String(name) + separator;
    int index;
    const bool found = StringListBinarySearch(
        FCount, [&](int i) { return CompareStrings(StringView(FList[i].FString).substr(0, key.size()), key); },
        FDuplicates == dupAccept, index);
    return found ? index : -1;
  }
  for (int i = 0; i < FCount; ++i) {
    const String& item = FList[i].FString;
    // The length test guards the index that follows, and the separator test spares a full
    // comparison for most items.
    if (item.size() > name.size() && item[name.size()] == separator &&
        CompareStrings(StringView(item).substr(0, name.size()), name) == 0)
      return i;
  }
  return -1;
}

int TXStringList::IndexOfObject(TObject* object) const {
  Settle();
  for (int i = 0; i < FCount; ++i)
    if (FList[i].FObject == object) return i;
  return -1;
}

void TXStringList::Insert(int index, const String& s) { InsertObject(index, s, nullptr); }

// index may equal FCount, which appends. The duplicate rule is not applied to insertions by
// position.
void TXStringList::InsertObject(int index, const String& s, TObject* object) {
  if (FSorted) RaiseSortedError();
  if (index < 0 || index > FCount) RaiseIndexError(index);
  InsertItem(index, s, object);
}

void TXStringList::InsertWithData(int index, const String& s, int64_t data) {
  InsertObject(index, s, DataAsObject(data));
}

void TXStringList::InsertItem(int index, const String& s, TObject* object) {
  Settle();
  // The shift below writes to slot FCount, so it must exist first.
  if (FCount == FList.Capacity()) Grow();
  for (int i = FCount; i > index; --i) FList[i] = std::move(FList[i - 1]);
  FList[index].FString = s;
  FList[index].FObject = object;
  ++FCount;
  Changed();
}

void TXStringList::Sort() {
  Settle();
  // A list flagged as sorted is kept in order by the adding rules and needs no work.
  if (FSorted || FCount < 2) return;
  QuickSort();
  Changed();
}

void TXStringList::SetSorted(bool sorted) {
  if (sorted == FSorted) return;
  Settle();
  // Sort returns at once when FSorted is set, so the items must be sorted before the flag is.
  if (sorted) Sort();
  FSorted = sorted;
}

void TXStringList::SetCaseSensitive(bool caseSensitive) {
  if (caseSensitive == FCaseSensitive) return;
  // The waiting runs were ordered under the old setting and can only be merged correctly under it,
  // so this comes before the flag changes.
  Settle();
  FCaseSensitive = caseSensitive;
  if (FSorted && FCount > 1) {
    QuickSort();
    Changed();
  }
}

// Shrinking drops items from the end without an event and without deleting their objects. Growing
// adds empty items through AddObject, so a sorted list takes them at its front, and the guard
// reports one change.
void TXStringList::SetCount(int n) {
  Settle();
  if (n < 0) n = 0;
  if (n < FCount) {
    for (int i = n; i < FCount; ++i) FList[i] = TStringItem();
    FCount = n;
    return;
  }
  TStringsUpdateGuard updating(*this);
  while (GetCount() < n) {
    const int before = GetCount();
    AddObject(String(), nullptr);
    if (GetCount() == before) break;  // a list that ignores duplicates takes one empty item only
  }
}

void TXStringList::Remove(StringView s) {
  const int i = IndexOf(s);
  if (i >= 0) Delete(i);
}

String TXStringList::GetName(int index) const {
  Settle();
  CheckIndex(index);
  const String& s = FList[index].FString;
  const size_t p = s.find(NameValueSeparator());
  return p == String::npos ? String() : s.substr(0, p);
}

String TXStringList::GetValue(StringView name) const {
  const int i = IndexOfName(name);
  // IndexOfName has merged the waiting items, so i is a direct index into FList; the 1 steps over
  // the separator.
  return i < 0 ? String() : FList[i].FString.substr(name.size() + 1);
}

// An empty value removes the line, so a name with nothing behind the separator is not stored this
// way. On a sorted list Put may move the changed line.
void TXStringList::SetValue(StringView name, StringView value) {
  const int i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  String line = String(name) + NameValueSeparator() + String(value);
  if (i < 0)
    AddObject(line, nullptr);
  else
    Put(i, line);
}

void TXStringList::RemoveDuplicates() {
  Settle();
  if (FCount < 2) return;
  TStringsUpdateGuard updating(*this);
  // Sorting brings equal texts together, so one pass finds them all. The list stays sorted
  // afterwards even if it was not before, and the original order is lost.
  Sort();
  int w = 1;
  for (int i = 1; i < FCount; ++i) {
    // Compares with the last item kept. For a, a, b the second a is skipped, b moves to slot 1 and
    // w ends at 2.
    if (CompareStrings(FList[i].FString, FList[w - 1].FString) == 0) continue;
    // The test avoids moving an item onto itself, which could leave its text in an unspecified
    // state.
    if (w != i) FList[w] = std::move(FList[i]);
    ++w;
  }
  for (int i = w; i < FCount; ++i) FList[i] = TStringItem();
  FCount = w;
}

void TXStringList::RemoveEmptyStrings() {
  Settle();
  // One pass closes the gaps (a Delete per empty item moved the rest each time); the change events
  // stay one per removed item, then one more.
  int w = 0;
  for (int i = 0; i < FCount; ++i) {
    if (FList[i].FString.empty()) continue;
    if (w != i) FList[w] = std::move(FList[i]);
    ++w;
  }
  const int removed = FCount - w;
  for (int i = w; i < FCount; ++i) FList[i] = TStringItem();
  FCount = w;
  for (int i = 0; i < removed; ++i) Changed();
  Changed();
}

// Empty text gives one empty item, where SplitToArray gives none. An empty separator would be
// found at every position without advancing, so the text is then added whole.
void TXStringList::Split(StringView text, StringView separator) {
  Clear();
  if (separator.empty()) {
    Add(String(text));
    return;
  }
  size_t start = 0;
  for (;;) {
    const size_t p = text.find(separator, start);
    if (p == StringView::npos) {
      Add(String(text.substr(start)));
      return;
    }
    Add(String(text.substr(start, p - start)));
    start = p + separator.size();
  }
}

String TXStringList::JoinQuoted(StringView separator, StringView quote) const {
  Settle();
  if (FCount == 0) return String();
  TBlockStringStream out;
  // A quote inside an item is doubled: with separator "," and quote "'", the items a and b'c give
  // 'a','b''c'.
  const String doubled = String(quote) + String(quote);
  for (int i = 0; i < FCount; ++i) {
    if (i > 0) out.WriteString(separator);
    if (quote.empty()) {
      out.WriteString(FList[i].FString);
    } else {
      out.WriteStrings(quote, FastStringReplace(quote, doubled, FList[i].FString), quote);
    }
  }
  return out.ToString();
}

void TXStringList::WriteToFiler(TVirtualWriter* writer, StringView name, bool storeObjects) const {
  WriteStringsToFiler(writer, name, this, storeObjects);
}

void TXStringList::ReadFromFiler(TVirtualReader* reader, StringView name) { ReadStringsFromFiler(reader, name, this); }

void TXStringList::LoadFromFile(const String& fileName) {
  // The content is read in full and the file closed before the list is touched, so a file that
  // cannot be opened or read leaves the list as it was.
  RawByteString bytes;
  {
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    bytes = file.ReadRaw(-1);
  }
  SetTextStr(TextOfFileBytes(bytes));
}

void TXStringList::SaveToFile(const String& fileName, const TEncoding* encoding) {
  // The file is replaced whole in one step and keeps the attributes (mode) of the one it replaces;
  // a missing file gets the normal attributes (less the umask). Nothing is written on an error,
  // which names the file and gives the system's reason.
  ReplaceFileAtomically(fileName, [&](int fd, const std::string&) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    THandleStream stream(fd, fileName);
    SaveToStream(&stream, encoding);
  });
}

TXStringList* NewXStringList() { return new TXStringList(); }

// The caller owns the returned list. All items share the one object, so FreeObjects would delete
// it once per item and is not meant for such a list.
TXStringList* NewXStringListFromCommaText(StringView commaText, TObject* object) {
  auto* list = new TXStringList();
  list->SetCommaText(commaText);
  if (object != nullptr)
    for (int i = 0; i < list->Count(); ++i) list->PutObject(i, object);
  return list;
}

// ---- TRawByteStringList ----

VT_IMPLEMENT_CLASS_CREATE(TRawByteStringList, TObject)

TRawByteStringList::~TRawByteStringList() { Clear(); }

void TRawByteStringList::CheckIndex(int index) const {
  if (index < 0 || index >= FCount) RaiseIndexError(index);
}

int TRawByteStringList::AddObject(std::string_view s, TObject* object) {
  if (FCount == FList.Capacity()) SetCapacity(TStringListItems<TRawItem>::Grown(FList.Capacity()));
  FList[FCount].FString.assign(s);
  FList[FCount].FObject = object;
  return FCount++;
}

// Appends the other list's items with their objects, which both lists then point to; a null list
// adds nothing.
void TRawByteStringList::AddFrom(const TRawByteStringList* list) {
  if (list == nullptr || list == this) {
    if (list == this) {
      // The count is fixed first, since a loop up to FCount would chase its own additions without
      // end.
      const int n = FCount;
      // The temporary copy is needed because AddObject may move FList to a new buffer while still
      // reading the text.
      for (int i = 0; i < n; ++i) AddObject(RawByteString(FList[i].FString), FList[i].FObject);
    }
    return;
  }
  if (FCount + list->FCount > FList.Capacity()) SetCapacity(FCount + list->FCount);
  for (int i = 0; i < list->FCount; ++i) AddObject(list->FList[i].FString, list->FList[i].FObject);
}

void TRawByteStringList::Assign(const TRawByteStringList* list) {
  if (list == this) return;
  Clear();
  AddFrom(list);
}

// The reference points into FList and holds only until the list is next changed.
const RawByteString& TRawByteStringList::Get(int index) const {
  CheckIndex(index);
  return FList[index].FString;
}

void TRawByteStringList::Put(int index, std::string_view s) {
  CheckIndex(index);
  FList[index].FString.assign(s);
}

TObject* TRawByteStringList::GetObject(int index) const {
  CheckIndex(index);
  return FList[index].FObject;
}

void TRawByteStringList::PutObject(int index, TObject* object) {
  CheckIndex(index);
  FList[index].FObject = object;
}

void TRawByteStringList::Delete(int index) {
  CheckIndex(index);
  for (int i = index; i < FCount - 1; ++i) FList[i] = std::move(FList[i + 1]);
  --FCount;
  FList[FCount] = TRawItem();
}

void TRawByteStringList::Exchange(int index1, int index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(FList[index1], FList[index2]);
}

// The items between the two places each shift by one to close the gap. In a, b, c, d, moving 0 to
// 2 gives b, c, a, d.
void TRawByteStringList::Move(int fromIndex, int toIndex) {
  CheckIndex(fromIndex);
  CheckIndex(toIndex);
  if (fromIndex == toIndex) return;
  TRawItem item = std::move(FList[fromIndex]);
  if (fromIndex < toIndex)
    for (int i = fromIndex; i < toIndex; ++i) FList[i] = std::move(FList[i + 1]);
  else
    for (int i = fromIndex; i > toIndex; --i) FList[i] = std::move(FList[i - 1]);
  FList[toIndex] = std::move(item);
}

void TRawByteStringList::Clear() {
  FList.Reset();
  FCount = 0;
}

void TRawByteStringList::SetCount(int n) {
  // A count of 0 or less also gives the buffer back, as Clear does; a smaller positive count keeps
  // it.
  if (n <= 0) {
    Clear();
    return;
  }
  if (n < FCount) {
    for (int i = n; i < FCount; ++i) FList[i] = TRawItem();
    FCount = n;
    return;
  }
  if (n > FList.Capacity()) SetCapacity(n);
  // The new slots must be constructed as empty items before the count covers them.
  FList.ConstructTo(n);
  FCount = n;
}

void TRawByteStringList::SetCapacity(int n) {
  if (n < 0) n = 0;
  // A capacity below the count shortens the list: the items from n on are lost.
  if (n < FCount) FCount = n;
  FList.Reallocate(n, FCount);
}

// The name is compared together with its '=' by way of TextHasPrefixRaw, so case is ignored by the
// ANSI table: "Host" finds "HOST=x" and passes over "Hostname=x". The first match wins.
int TRawByteStringList::IndexOfName(std::string_view name) const {
  const RawByteString prefix = RawByteString(name) + '=';
  for (int i = 0; i < FCount; ++i)
    if (TextHasPrefixRaw(FList[i].FString, prefix)) return i;
  return -1;
}

RawByteString TRawByteStringList::GetName(int index) const {
  CheckIndex(index);
  const RawByteString& s = FList[index].FString;
  const size_t p = s.find('=');
  return p == RawByteString::npos ? RawByteString() : s.substr(0, p);
}

// An item without '=' is returned whole, as a value with no name; StringsGetValueFromIndex gives
// an empty text for such an item.
RawByteString TRawByteStringList::GetValueFromIndex(int index) const {
  CheckIndex(index);
  const RawByteString& s = FList[index].FString;
  const size_t p = s.find('=');
  return p == RawByteString::npos ? s : s.substr(p + 1);
}

RawByteString TRawByteStringList::GetValue(std::string_view name) const {
  const int i = IndexOfName(name);
  return i < 0 ? RawByteString() : GetValueFromIndex(i);
}

RawByteString TRawByteStringList::GetText() const {
  size_t size = 0;
  for (int i = 0; i < FCount; ++i) size += FList[i].FString.size() + 2;
  RawByteString r;
  r.reserve(size);
  for (int i = 0; i < FCount; ++i) {
    r += FList[i].FString;
    r += "\r\n";
  }
  return r;
}

void TRawByteStringList::SetText(std::string_view bytes) {
  Clear();
  ForEachTextLine(bytes, [this](std::string_view line) { Add(line); });
}

void TRawByteStringList::LoadFromStream(TStream* stream) {
  Clear();
  SetText(stream->ReadRaw(-1));
}

void TRawByteStringList::SaveToStream(TStream* stream) const { stream->WriteRaw(GetText()); }

// One part more than there are delimiters, so empty input gives one empty item.
void TRawByteStringList::Split(char delimiter, std::string_view bytes) {
  Clear();
  size_t start = 0;
  for (;;) {
    const size_t p = bytes.find(delimiter, start);
    if (p == std::string_view::npos) {
      Add(bytes.substr(start));
      return;
    }
    Add(bytes.substr(start, p - start));
    start = p + 1;
  }
}

// Each result is stored before the next call, so a function that raises leaves the items ahead of
// that one changed and the rest as they were.
void TRawByteStringList::ApplyToAll(const std::function<RawByteString(const RawByteString&)>& function) {
  for (int i = 0; i < FCount; ++i) FList[i].FString = function(FList[i].FString);
}

void TRawByteStringList::TrimAll() {
  ApplyToAll([](const RawByteString& s) { return TrimRaw(s); });
}

namespace {

TObject* DataSlot(int64_t value) { return reinterpret_cast<TObject*>(static_cast<intptr_t>(value)); }

// Both stored layouts of a byte-string list; they differ only in the name of the slot's value.
void ReadRawByteStringItems(TVirtualReader* reader, TRawByteStringList* list, StringView slotName) {
  list->Clear();
  // The order of the reads follows WriteRawByteStringList: the flag, the count, then each text
  // with its slot value.
  const bool storeObjects = reader->ReadBoolean(u"StoreObjects");
  const int64_t count = reader->ReadInteger(u"Count");
  // The count is checked before SetCapacity uses it, so a damaged number cannot ask for a huge
  // allocation or overflow the cast to int.
  CheckStoredCount(reader, count, storeObjects ? 4 : 2);  // each item takes 2 bytes or more
  list->SetCapacity(static_cast<int>(count));
  for (int64_t i = 0; i < count; ++i) {
    // Read in a statement of its own because the order in which call arguments are evaluated is
    // not fixed, and the text must be read before the slot value.
    const RawByteString s = reader->ReadDataString(u"String");
    list->AddObject(s, storeObjects ? DataSlot(reader->ReadInt64(slotName)) : nullptr);
  }
}

}  // namespace

void TRawByteStringList::ReadFromFiler(TVirtualReader* reader) { ReadRawByteStringItems(reader, this, u"Data"); }

void WriteRawByteStringList(TVirtualWriter* writer, const TRawByteStringList* list, bool storeObjects) {
  writer->WriteBoolean(u"StoreObjects", storeObjects);
  // A null list is written like an empty one, with a count of 0.
  const int count = list ? list->Count() : 0;
  writer->WriteInteger(u"Count", count);
  for (int i = 0; i < count; ++i) {
    writer->WriteDataString(u"String", list->Get(i));
    // The slot goes out as a plain number, which has a meaning on reading only if it held data and
    // not the address of an object.
    if (storeObjects) writer->WriteInteger(u"Object", static_cast<int64_t>(reinterpret_cast<intptr_t>(list->GetObject(i))));
  }
}

void ReadRawByteStringList(TVirtualReader* reader, TRawByteStringList* list) {
  ReadRawByteStringItems(reader, list, u"Object");
}

}  // namespace vt
