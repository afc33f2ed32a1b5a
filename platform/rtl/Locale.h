// Locale: the user locale's case-insensitive text comparison and linguistic lower-casing, the two
// services the string toolbox takes from the platform's national-language functions.
//
// Both go through ICU, never through the C locale. The locale is the one named by LC_ALL, else
// LC_COLLATE, else LANG ("fr_FR.UTF-8" gives "fr_FR"); "C", "POSIX" or nothing give ICU's root
// locale. It is read once, on first use, and kept for the life of the process.
// Every function is thread-safe: the shared collator is only used through its const calls.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

// Compares two texts by the user locale's collation at secondary strength: letters, accents and
// other marks count, case does not ("abc" = "ABC", "e" < "\u00E9"). Returns -1, 0 or 1.
int LocaleCompareText(StringView a, StringView b);
// The position of one UTF-16 unit in the process-wide case-insensitive text order. ASCII signs sit
// at their code (letters folded to upper case); every other character sits just after the ASCII
// letter or digit whose primary collation weight is the greatest not above its own ("\u00E9" and
// "e" share "E"'s place, "\u00DF" comes after "S", Greek after "Z"; signs and punctuation of the
// locale after '/'), ordered there by its primary weight; characters the collation ignores come
// first. One key order for every unit keeps the comparison built on it transitive.
uint64_t TextOrderKey(Char c);
// The collation key of a text: two texts have the same key exactly when LocaleCompareText finds
// them equal, so texts can be grouped by a hash of it.
RawByteString LocaleSortKey(StringView s);

// The text lowered by the full Unicode rules of the user locale (so its length may change,
// "\u0130" giving "i\u0307" outside Turkish locales).
String LocaleLowerCase(StringView s);

// The simple (one to one) Unicode upper-case mapping of one UTF-16 unit; surrogates and units
// without a mapping come back unchanged.
Char UnicodeUpperChar(Char c);

// The ICU locale id in use ("" for the root locale).
const std::string& UserCollationLocale();

}  // namespace vt
