// DateUtils: the platform's date-time engine. A TDateTime counts local days since 30/12/1899, the
// fraction being the time of day; a negative value keeps its day in the whole part and its time of
// day in the absolute fraction (-1.25 is 29/12/1899 06:00), as the original platform does.
//
// It holds the calendar arithmetic, the clock ("now", replaceable so that tests are
// deterministic), the conversions to and from Unix time, the one date-time formatter with the
// original platform's format letters (FormatDateTime, DateTimeToStr) and the strict date and time
// parsers that read with a TFormatSettings. Everything here is reentrant; the formatter and the
// parsers read the settings they are given (the process-wide ones when none are).
#pragma once

#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Types.h"

namespace vt {

constexpr int kHoursPerDay = 24;
constexpr int64_t kMSecsPerDay = 86400000;
// Days from 01/01/0001 to 30/12/1899, and from 30/12/1899 to 01/01/1970.
constexpr int kDateDelta = 693594;
constexpr TDateTime kUnixDateDelta = 25569;
// The calendar range the engine encodes: 01/01/0001 to 31/12/9999.
constexpr TDateTime kMinDateTime = -693593.0;
constexpr TDateTime kMaxDateTime = 2958465.99999999;

// ---- Calendar
bool IsLeapYear(int year);
// 28..31; 0 for a month outside 1..12.
int DaysInAMonth(int year, int month);

// Years 1..9999, months 1..12, days of that month; false (value untouched) otherwise.
bool TryEncodeDate(int year, int month, int day, TDateTime& date);
// Raises EConvertError "Invalid argument to date encode".
TDateTime EncodeDate(int year, int month, int day);
// Hours 0..23, minutes and seconds 0..59, milliseconds 0..999.
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time);
// Raises EConvertError "Invalid argument to time encode".
TDateTime EncodeTime(int hour, int min, int sec, int msec);
// A date plus a time of day, keeping the sign rule of negative values.
TDateTime ComposeDateTime(TDateTime date, TDateTime time);

// The value is first rounded to the nearest millisecond (so 23:59:59.9996 is the next day).
// Values before 01/01/0001, beyond a billion days, or NaN decode to year, month and day 0.
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec);
// 1 for Sunday ... 7 for Saturday.
int DayOfWeek(TDateTime value);
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);
// The same day and time `months` later (or earlier); the day is cut to the target month's length.
TDateTime IncMonth(TDateTime value, int months = 1);

// ---- Clock
// The clock gives the local date-time "now". Tests install a fixed clock; nullptr restores the
// system clock. Installing is not synchronised with readers: do it before other threads run.
using TClockFunction = TDateTime (*)();
void SetClock(TClockFunction clock);
TDateTime SystemClockNow();
TDateTime Now();
TDateTime Date();
TDateTime Time();
int CurrentYear();

// ---- Unix time and time zones (the system's zone rules for the local time)
TDateTime UnixToDateTime(int64_t unixSeconds);   // UTC
int64_t DateTimeToUnix(TDateTime utc);           // whole seconds, rounded down
TDateTime UniversalTimeToLocal(TDateTime utc);
TDateTime LocalTimeToUniversal(TDateTime local);

// ---- Formatting
// The original platform's format language, letters matched without regard to case and counted as
// written: quoted text, '/', ':', c, d..dddddd, m..mmmm (minutes after an h), yy, yyyy, h, hh
// (12-hour with am/pm, a/p or ampm), n, nn, s, ss, z, zzz, t, tt, am/pm, a/p, ampm, aaa, aaaa,
// e, g; nested formats (c, ddddd, dddddd, t, tt) go at most two levels deep. An empty format is "c".
String FormatDateTime(StringView format, TDateTime value);
String FormatDateTime(StringView format, TDateTime value, const TFormatSettings& settings);
// "c", the short date format and the long time format.
String DateTimeToStr(TDateTime value);
String DateTimeToStr(TDateTime value, const TFormatSettings& settings);
String DateToStr(TDateTime value);
String DateToStr(TDateTime value, const TFormatSettings& settings);
String TimeToStr(TDateTime value);
String TimeToStr(TDateTime value, const TFormatSettings& settings);

// ---- Strict parsing
// A date is two or three numbers separated by the date separator, in the order of the short date
// format (day first here); without a year the current one is taken; a year of one or two digits
// falls in the hundred years that begin TwoDigitYearCenturyWindow years before the current year.
// A time is hours[:minutes[:seconds[<decimal separator>fraction]]] with an optional AM/PM marker
// (the settings' or the English one) before or after it. Blanks around the parts are allowed; the
// whole text must be read. False leaves value untouched.
bool TryStrToDate(StringView s, TDateTime& value);
bool TryStrToDate(StringView s, TDateTime& value, const TFormatSettings& settings);
bool TryStrToTime(StringView s, TDateTime& value);
bool TryStrToTime(StringView s, TDateTime& value, const TFormatSettings& settings);
// A date followed by an optional time, or a time alone.
bool TryStrToDateTime(StringView s, TDateTime& value);
bool TryStrToDateTime(StringView s, TDateTime& value, const TFormatSettings& settings);
// The same, raising EConvertError "'%s' is not a valid date" (time, date and time).
TDateTime StrToDate(StringView s);
TDateTime StrToTime(StringView s);
TDateTime StrToDateTime(StringView s);

// ISO 8601: "yyyy-mm-dd" or "yyyymmdd", optionally followed by 'T' or a space and
// "hh:nn[:ss[.fff]]" or "hhnn[ss]", optionally followed by 'Z' or an offset "+hh[:nn]" / "-hh[nn]".
// A time with a zone is converted to local time; one without is taken as local. Surrounding
// blanks are ignored. False leaves value untouched.
bool TryISO8601ToDateTime(StringView s, TDateTime& value);

}  // namespace vt
