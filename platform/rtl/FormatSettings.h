// FormatSettings: the process-wide number, currency and date settings that Format, the float
// writers and the date-time engine read.
//
// They start with neutral values ('.' decimal, English names) so nothing depends on the C
// locale. The core library's start-up loads the user's locale into them once, fixes the decimal
// separator and the date and time formats, then freezes them; after that they are read-only and
// may be read from any thread.
//
// The user's locale comes from ICU, named by the POSIX locale variables of each category
// (LC_ALL, then LC_NUMERIC / LC_MONETARY / LC_TIME, then LANG); "C" and "POSIX" are ICU's
// "en_US_POSIX". Loading reads ICU's data, never the C library's locale.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/rtl/Types.h"

namespace vt {

struct TFormatSettings {
  Char DecimalSeparator = u'.';
  Char ThousandSeparator = u',';
  Char DateSeparator = u'/';
  Char TimeSeparator = u':';
  Char ListSeparator = u',';
  String CurrencyString = u"\u20AC";
  uint8_t CurrencyFormat = 3;   // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  uint8_t NegCurrFormat = 8;    // the platform's 16 negative layouts
  uint8_t CurrencyDecimals = 2;
  String ShortDateFormat = u"dd/mm/yyyy";
  String LongDateFormat = u"dddd d mmmm yyyy";
  String ShortTimeFormat = u"hh:nn";
  String LongTimeFormat = u"hh:nn:ss";
  String TimeAMString = u"AM";
  String TimePMString = u"PM";
  // The era of the Gregorian calendar as the 'g' format letter writes it.
  String EraName = u"AD";
  std::array<String, 12> ShortMonthNames{u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                         u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  std::array<String, 12> LongMonthNames{u"January", u"February", u"March",     u"April",
                                        u"May",     u"June",     u"July",      u"August",
                                        u"September", u"October", u"November", u"December"};
  // Index 0 is Sunday, as the platform's day names.
  std::array<String, 7> ShortDayNames{u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
  std::array<String, 7> LongDayNames{u"Sunday", u"Monday", u"Tuesday", u"Wednesday",
                                     u"Thursday", u"Friday", u"Saturday"};
  uint16_t TwoDigitYearCenturyWindow = 50;
};

// The process-wide settings. Written only during start-up, before other threads exist.
TFormatSettings& FormatSettings();

// Once frozen, FormatSettingsFrozen() is true and reloads from the locale do nothing.
bool FormatSettingsFrozen();
void FreezeFormatSettings();

// Fills the locale-dependent members of `settings` from the ICU locale named ("fr_FR"; the POSIX
// forms "fr_FR.UTF-8@euro", "C" and "POSIX" are accepted): the decimal, thousands and list
// separators, the currency symbol, layouts and decimals, the month, day and era names and the
// AM/PM markers. The date and time separators and formats are left alone. A locale ICU does not
// know gives ICU's root data.
void LoadLocaleFormatSettings(TFormatSettings& settings, std::string_view localeName);

// The user's locale name for a POSIX category variable ("LC_TIME"): LC_ALL, else that variable,
// else LANG, else "C".
std::string UserLocaleName(const char* categoryVariable);

// The platform's reload of the process-wide settings from the user's locale (numbers from
// LC_NUMERIC, currency from LC_MONETARY, names from LC_TIME); does nothing once frozen.
void GetFormatSettings();

// The two-digit-year window at the date-time `now`: trunc(now / 365 - 50) (73 at the end of 2022);
// a two-digit year falls in the hundred years that begin that many years before the current year.
uint16_t TwoDigitYearWindowAt(TDateTime now);

// The start-up of the process-wide settings: loads the user's locale once, freezes the settings,
// then sets the decimal separator '.' (a thousands separator '.' becomes U+202F, the narrow
// no-break space) and the two-digit-year window for `now`. Main thread only,
// before other threads start.
void FixProcessFormatSettings(TDateTime now);

}  // namespace vt
