// UMultiLangUtils: a small state machine over the format string, and the comparison of the two
// placeholder sets after qualifying unindexed placeholders by their order.
#include "Libraries/UMultiLangUtils.h"

#include <algorithm>

#include "platform/rtl/SysUtils.h"

namespace vt {

namespace {

// The scanner's states.
enum TParseState {
  psText = 0,       // plain text
  psPercent = 1,    // after '%'
  psIndex = 2,      // in an argument index (or a width written directly after the '%')
  psAfterIndex = 3, // after the index's ':'
  psWidth = 4,      // in a width (after '-' or width digits)
  psDot = 5,        // after the precision's '.'
  psPrecision = 6,  // in a precision
  psError = 8,
};

bool IsDigit(Char c) { return c >= u'0' && c <= u'9'; }

// The conversion letters that Format reads (it takes them in either case).
bool IsConversionLetter(Char c) {
  if (c >= u'A' && c <= u'Z') c = static_cast<Char>(c + 32);
  switch (c) {
    case u'd': case u'e': case u'f': case u'g': case u'm':
    case u'n': case u'p': case u's': case u'u': case u'x':
      return true;
    default:
      return false;
  }
}

// "%s" at item index 1 becomes "%1:s".
void QualifyByOrder(TFormatStringParser& list, int index) {
  const String& name = list.GetNames(index);
  list.SetNames(index, u"%" + IntToStr(index) + u":" + name.substr(1));
}

bool HasStatedIndex(const String& name) { return name.find(u':') != String::npos; }

// Placeholder texts are ASCII ('%', digits, ':', '-', '.', a letter): folding A-Z is all that
// the list's case-blind comparison of them does.
Char LowerAscii(Char c) { return c >= u'A' && c <= u'Z' ? static_cast<Char>(c + 32) : c; }

uint64_t PlaceholderHash(StringView text) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a over the folded characters
  for (const Char c : text) h = (h ^ LowerAscii(c)) * 1099511628211ull;
  // The table takes the low bits, which FNV leaves weak: mix the high ones in.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

bool SamePlaceholder(StringView a, StringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace

int TFormatStringOffsets::Add(int32_t position) {
  Offsets.push_back(position);
  return static_cast<int>(Offsets.size()) - 1;
}

void TFormatStringParser::Record(StringView name, int32_t position, std::vector<uint64_t>& slots) {
  // slots is an open-addressing table over the placeholder texts without regard to case, kept at
  // most half full: each slot holds the high half of a text's hash and its item index + 1 (0:
  // free), so a probe reads an item only when the hashes agree. One probe sequence per
  // placeholder instead of a search of the list keeps a text of many distinct ones linear.
  const auto slotOf = [](uint64_t hash, int item) { return (hash & ~0xFFFFFFFFull) | uint32_t(item + 1); };
  if (2 * (static_cast<size_t>(Count()) + 1) > slots.size()) {
    slots.assign(std::max<size_t>(64, 2 * slots.size()), 0);
    for (int item = 0; item < Count(); ++item) {
      const uint64_t hash = PlaceholderHash(GetNames(item));
      size_t at = hash & (slots.size() - 1);
      while (slots[at] != 0) at = (at + 1) & (slots.size() - 1);
      slots[at] = slotOf(hash, item);
    }
  }
  const uint64_t hash = PlaceholderHash(name);
  size_t at = hash & (slots.size() - 1);
  for (; slots[at] != 0; at = (at + 1) & (slots.size() - 1)) {
    if ((slots[at] ^ hash) >> 32 != 0) continue;
    const int item = int(uint32_t(slots[at])) - 1;
    if (SamePlaceholder(GetNames(item), name)) {
      ValueFromIndex(item).Add(position);
      return;
    }
  }
  slots[at] = slotOf(hash, Count());
  TFormatStringOffsets offsets;
  offsets.Add(position);
  Add(String(name), std::move(offsets));
}

void TFormatStringParser::Parse(const String& aFormatString) {
  Clear();
  FFormatString = aFormatString;
  std::vector<uint64_t> slots;
  int state = psText;
  size_t percent = 0;  // 0-based index of the '%' that opened the current placeholder
  for (size_t i = 0; i < aFormatString.size() && state != psError; ++i) {
    const Char c = aFormatString[i];
    const bool digit = IsDigit(c);
    const bool letter = IsConversionLetter(c);
    if (state != psText && state != psDot && letter) {
      Record(StringView(aFormatString).substr(percent, i - percent + 1), static_cast<int32_t>(percent + 1), slots);
      state = psText;
      continue;
    }
    switch (state) {
      case psText:
        if (c == u'%') {
          state = psPercent;
          percent = i;
        }
        break;
      case psPercent:
        if (digit) state = psIndex;
        else if (c == u'%') state = psText;  // an escaped percent: nothing recorded
        else if (c == u'-') state = psWidth;
        else if (c == u'.') state = psPrecision;
        else state = psError;
        break;
      case psIndex:
        if (digit) break;
        // Digits directly after the '%' followed by a '.' were a width ("%5.2f"), as Format
        // reads them.
        if (c == u':') state = psAfterIndex;
        else if (c == u'.') state = psDot;
        else state = psError;
        break;
      case psAfterIndex:
        if (digit || c == u'-') state = psWidth;
        else if (c == u'.') state = psPrecision;
        else state = psError;
        break;
      case psWidth:
        if (digit) break;
        state = c == u'.' ? psDot : psError;
        break;
      case psDot:
        state = (digit || c == u'.') ? psPrecision : psError;
        break;
      case psPrecision:
        if (!digit) state = psError;
        break;
    }
  }
  FParseError = state != psText;
}

String FormatStringCheck(const String& source, const String& translated, uint32_t flags) {
  TFormatStringParser p;
  p.Parse(source);
  if (p.Count() == 0) return String();
  TFormatStringParser q;
  q.Parse(translated);
  if (p.Count() != q.Count()) return u"Hotspot count mismatch";
  bool renamed = false;
  for (int i = 0; i < p.Count(); ++i) {
    if (HasStatedIndex(p.GetNames(i))) continue;
    if ((flags & fscQualifyByOrder) == 0) return u"Hotspots order not qualified";
    QualifyByOrder(p, i);
    renamed = true;
  }
  if (renamed) {
    for (int i = 0; i < q.Count(); ++i)
      if (!HasStatedIndex(q.GetNames(i))) QualifyByOrder(q, i);
  }
  p.Sort();
  q.Sort();
  for (int i = 0; i < p.Count(); ++i)
    if (p.GetNames(i) != q.GetNames(i)) return u"Hotspots mismatched";
  return String();
}

}  // namespace vt
