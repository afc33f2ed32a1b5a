/*
 * Turns edit-control messages into points and character indexes, then widens the index under a
 * point in both directions over the control's text to get a word's bounds, from which the word is
 * cut.
 */
#include "Libraries/UEditControlHelpers.h"

#include "Libraries/UStringIterator.h"

namespace vt {

TPoint EditPosFromChar(TCustomEdit* edit, int32_t charIndex) {
  const auto answer = static_cast<uint64_t>(edit->Perform(EM_POSFROMCHAR, static_cast<uint64_t>(charIndex), 0));
  return {static_cast<int16_t>(answer & 0xFFFF), static_cast<int32_t>((answer >> 16) & 0xFFFF)};
}

int32_t EditCharFromPos(TCustomEdit* edit, TPoint point) {
  // Masking keeps a negative X from spreading its sign bits into Y's half.
  const int64_t packed = (static_cast<uint32_t>(point.X) & 0xFFFF) | ((static_cast<uint32_t>(point.Y) & 0xFFFF) << 16);
  return static_cast<int32_t>(edit->Perform(EM_CHARFROMPOS, 0, packed));
}

bool IsWordChar(Char ch) { return ch == u'\'' || ch == u'_' || IsLetterOrDigit(ch); }

bool GetWordBoundsAt(TCustomEdit* edit, TPoint point, int32_t& first, int32_t& last) {
  const int32_t c = EditCharFromPos(edit, point);
  // Bounds are 1-based, so text[first - 2] and text[last] are the outer neighbours: in "it is"
  // with c = 1, both start at 2 and end as 1 and 2.
  first = c + 1;
  last = c + 1;
  const String& text = edit->Text();
  const auto n = static_cast<int32_t>(text.size());
  while (first > 1 && first - 1 <= n && IsWordChar(text[first - 2])) --first;
  while (last < n && IsWordChar(text[last])) ++last;
  // Past the end there is no character at the point: the word stops at the text's end.
  if (last > n) last = n;
  return first < last;
}

String GetWordAt(TCustomEdit* edit, TPoint point) {
  int32_t first = 0, last = 0;
  if (!GetWordBoundsAt(edit, point, first, last)) return {};
  return edit->Text().substr(static_cast<size_t>(first - 1), static_cast<size_t>(last - first + 1));
}

}  // namespace vt
