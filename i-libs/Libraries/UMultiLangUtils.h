// UMultiLangUtils: the placeholders ("hotspots") of a format string and the check that a
// translated format carries the same placeholders as its French source. The translation services
// (UMultiLang) run the check on every translated format before formatting with it and fall back
// to the source format, marked "TRNERR:", when it reports a problem, so that a faulty translation
// shows in the message instead of breaking the formatting.
//
// A placeholder is read in the syntax that Format reads: '%', an optional argument index and ':',
// an optional '-', an optional width, an optional '.' and precision, and one of the conversion
// letters d e f g m n p s u x in either case; "%%" is an escaped percent. A '*' width or precision
// is not read: parsing stops there, as at any malformed placeholder.
// Reentrant: a parser object is used by one thread at a time; FormatStringCheck keeps no state.
#pragma once

#include <vector>

#include "Libraries/XCollections.h"
#include "platform/rtl/Types.h"

namespace vt {

// The 1-based positions of the '%' of each occurrence of one placeholder, in the order found.
struct TFormatStringOffsets {
  std::vector<int32_t> Offsets;

  // Appends one position; returns its index.
  int Add(int32_t position);
  void Clear() { Offsets.clear(); }
};

// One item per distinct placeholder text ("%s", "%0:s", "%-10.2f"), in the order of first
// appearance, with the positions where it occurs. Names are looked up and sorted without regard
// to case (TSimpleNamedList).
class TFormatStringParser : public TSimpleNamedList<TFormatStringOffsets> {
 public:
  // Empties the list, keeps the string and collects its placeholders; ParseError tells whether
  // the scan ended outside plain text (a malformed placeholder, or a trailing '%').
  void Parse(const String& aFormatString);

  const String& FormatString() const { return FFormatString; }
  bool ParseError() const { return FParseError; }

 private:
  // Adds the position to the item of that placeholder; slots: Parse's index of the items by text.
  void Record(StringView name, int32_t position, std::vector<uint64_t>& slots);
  String FFormatString;
  bool FParseError = false;
};

// Bit 0 of FormatStringCheck's flags: placeholders without a stated argument index are qualified
// by their order ("%s" as the second placeholder counts as "%1:s").
constexpr uint32_t fscQualifyByOrder = 1;

// Empty when the translated format carries the same set of distinct placeholders as the source,
// else "Hotspot count mismatch", "Hotspots order not qualified" or "Hotspots mismatched". A source
// without placeholders agrees with any translation. How often and where a placeholder occurs does
// not count. Never raises.
String FormatStringCheck(const String& source, const String& translated, uint32_t flags);

}  // namespace vt
