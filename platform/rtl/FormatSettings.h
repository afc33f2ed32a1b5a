// FormatSettings: the process-wide number, currency and date settings that Format, the float
// writers and the date-time engine read.
//
// They start with neutral values ('.' decimal, English names) so nothing depends on the C
// locale. The core library's start-up loads the user's locale into them once, fixes the decimal
// separator and the date and time formats, then freezes them; after that they are read-only and
// may be read from any thread.
#pragma once

#include <array>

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

}  // namespace vt
