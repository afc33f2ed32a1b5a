// UStringIterator: every read is bounded by the text, whatever the cursor and the skips say.
#include "Libraries/UStringIterator.h"

#include <unicode/uchar.h>

#include <limits>

#include "Libraries/Strings.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

int TStringIterator::LengthOf(size_t length) {
  // One below the int maximum, so that Length + 1 still fits; the comparison is made in size_t,
  // before the narrowing.
  constexpr int kMax = std::numeric_limits<int>::max() - 1;
  if (length > size_t(kMax))
    throw ERangeError(Format(u"A string iterator walks up to %d characters, not %d", {kMax, static_cast<int64_t>(length)}));
  return static_cast<int>(length);
}

namespace {

// The 1-based position a search starts at: the cursor's, but never before the text.
int SearchFrom(int position) { return position < 1 ? 1 : position; }
// Its 0-based index.
size_t IndexFrom(int position) { return static_cast<size_t>(SearchFrom(position) - 1); }

}  // namespace

// Half of a surrogate pair is neither, so characters beyond U+FFFF separate words.
bool IsLetterOrDigit(Char c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }

void TStringIterator::Next() {
  if (Position <= Length) ++Position;
}

void TStringIterator::Prev() {
  if (Position > 1) --Position;
}

String TStringIterator::Copy(int start, int count) const {
  if (start < 1) {
    // The part before the text is taken off the count: start -1 with count 5 becomes start 1 with
    // count 3.
    count += start - 1;
    start = 1;
  }
  if (count <= 0 || start > Length) return String();
  if (count > Length - start + 1) count = Length - start + 1;
  return Data.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count));
}

bool TStringIterator::SubEquals(int offset, StringView aString) const {
  const int64_t start = static_cast<int64_t>(Position) + offset;
  if (aString.empty() || start < 1 || start + static_cast<int64_t>(aString.size()) - 1 > Length) return false;
  return StringView(Data).substr(static_cast<size_t>(start - 1), aString.size()) == aString;
}

// In "<tag>rest" from position 1, with stop '>' and both skips 1, s is 2, q is 6 and the result is
// "tag"; the cursor then stands on 'r'. A start before the text is raised to 1 for the search,
// while Copy clips it by itself.
String TStringIterator::CollectUpTo(Char stopChar, int startSkip, int endSkip) {
  const int s = Position + startSkip;
  const size_t p = SearchFrom(s) <= Length ? Data.find(stopChar, IndexFrom(s)) : String::npos;
  if (p == String::npos) {
    Position = Length + 1;
    return Copy(s, Length - s + 1);
  }
  const int q = static_cast<int>(p) + 2;  // just after the stop
  Position = q;
  return Copy(s, q - s - endSkip);
}

String TStringIterator::CollectUpTo(StringView stopString, int startSkip, int endSkip) {
  const int s = Position + startSkip;
  // An empty stop counts as not found; find would otherwise match it at once.
  const size_t p = SearchFrom(s) <= Length && !stopString.empty()
                       ? StringView(Data).find(stopString, IndexFrom(s))
                       : String::npos;
  if (p == String::npos) {
    Position = Length + 1;
    return Copy(s, Length - s + 1);
  }
  // p is 0-based, so this is the 1-based position after the whole stop: for "-->" in "a-->b", p is
  // 1 and q is 5.
  const int q = static_cast<int>(p + stopString.size()) + 1;
  Position = q;
  return Copy(s, q - s - endSkip);
}

String TStringIterator::CollectUpToFirstMatchingChar(StringView stopChars, int startSkip, int endSkip) {
  const int s = Position + startSkip;
  // Used as a 1-based position, with 0 meaning no match. In "key=1" from position 1 with stop '='
  // it is 4; an endSkip of 1 then gives "key" and the cursor moves to 5.
  const int stop = PosOfAnyChar(Data, stopChars, s);
  if (stop == 0) {
    Position = Length + 1;
    return String();
  }
  Position = stop + 1;
  return Copy(s, stop - s + 1 - endSkip);
}

void TStringIterator::SkipUpTo(Char stopChar) {
  const size_t p = SearchFrom(Position) <= Length ? Data.find(stopChar, IndexFrom(Position)) : String::npos;
  // The cursor stays on the stop, so a second call does not move it, whereas CollectUpTo goes past
  // its stop.
  Position = p == String::npos ? Length + 1 : static_cast<int>(p) + 1;
}

void TStringIterator::SkipControlChars() {
  // CharAt gives 0 outside the text, which ends the loop there.
  for (Char c = CharAt(Position); c != 0 && c <= 32; c = CharAt(Position)) ++Position;
}

String TStringIterator::CollectNonControlChars(const TSysCharSet& controlChars) {
  const int start = Position;
  while (Position >= 1 && Position <= Length && !controlChars.Contains(Data[Position - 1])) ++Position;
  return Copy(start, Position - start);
}

void TStringIterator::SkipNonLetterOrDigit() {
  while (Position <= Length && !IsLetterOrDigit(CharAt(Position))) ++Position;
}

// Apostrophes and '_' continue a word but cannot start one, as the skip passes over them: "'don't'
// 5" gives "don't'" with WordStart 2 and WordEnd 8 (exclusive), then "5", then false.
bool TWordIterator::Next() {
  Iter.SkipNonLetterOrDigit();
  WordStart = Iter.Position;
  auto isWordChar = [](Char c) {
    if (c >= 128) return IsLetterOrDigit(c);
    return c == u'\'' || c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  };
  while (Iter.Position >= 1 && Iter.Position <= Iter.Length && isWordChar(Iter.CharAt(Iter.Position))) ++Iter.Position;
  WordEnd = Iter.Position;
  CurrentWord = Iter.Copy(WordStart, WordEnd - WordStart);
  return !CurrentWord.empty();
}

}  // namespace vt
