// UDateTime: the system's fixed date and time formats, the display texts of dates ("dd/mm/yyyy",
// "N/A" for values of 0 or less) and the lenient date reading used by the tree view, the virtual
// grid, the remote database driver and the translation layer. Dates are read day first on every
// machine. Reentrant: the process-wide settings are read-only after start-up.
#pragma once

#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Types.h"

namespace vt {

// The start-up step: date separator '/', "dd/mm/yyyy", "dddd d mmmm yyyy", time separator ':',
// "hh:nn", "hh:nn:ss" in the process-wide settings. Runs after the locale is loaded.
void SetFixedDateTimeFormats();

// 1 for Monday ... 7 for Sunday.
int ISODayOfWeek(TDateTime value);

// "N/A" for values of 0 or less (and NaN), else "dd/mm/yyyy hh:nn" with the process-wide settings.
String DateTimeToDisplayStr(TDateTime value);
// "N/A" through the translation layer for values of 0 or less, else the date in the format
// "dd/mm/yyyy" as the translation layer formats it in the calling thread's language.
String DateToDisplayStr(TDateTime value);

// What DateToDisplayStr asks of the translation layer, which installs both at its start-up.
// Unset (the default), texts stay untranslated and dates use the process-wide settings.
using TTranslateAppTextHook = String (*)(const String& text);
using TTranslatedFormatDateTimeHook = String (*)(const String& format, TDateTime value);
void SetDateDisplayTranslation(TTranslateAppTextHook translateAppText,
                               TTranslatedFormatDateTimeHook translatedFormatDateTime);

// By the count of separators: with a time separator, no date separator reads a time and two read
// a date and time; without one, one date separator reads a day and month (current year) and two
// read a date when the part between them has one or two characters. Everything else fails.
// False leaves value untouched.
bool TryStrToDateTimeLenient(StringView text, TDateTime& value);
bool TryStrToDateTimeLenient(StringView text, TDateTime& value, const TFormatSettings& settings);
TDateTime StrToDateTimeLenient(StringView text);
// Empty or "N/A" gives def; else the lenient reading, else ISO 8601 when the text holds '-', else
// by the count of '.': below two the text as a float ('.' decimal), exactly two a date with '.'
// as its separator; def when nothing reads.
TDateTime StrToDateTimeLenientDef(StringView text, TDateTime def);
// value := 0; true when the text starts with a digit and reads strictly as a date and time (two
// date separators and a time separator), a date (two date separators) or a time (a time
// separator); anything else is false with value 0.
bool TryStrToDateTimeAuto(StringView text, TDateTime& value);

}  // namespace vt
