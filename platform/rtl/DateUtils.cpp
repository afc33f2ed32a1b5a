// DateUtils: calendar arithmetic on day counts, the replaceable clock, and the formatter and
// parsers of the original platform's date-time texts. No C locale, no strftime: every text is
// built from the TFormatSettings given.
#include "platform/rtl/DateUtils.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>

#include "platform/rtl/Exceptions.h"

namespace vt {

namespace {

// Days in 1, 4, 100 and 400 years: 4 * 365 + 1 = 1461, 25 * 1461 - 1 = 36524 and 4 * 36524 + 1 =
// 146097.
constexpr int kD1 = 365, kD4 = 1461, kD100 = 36524, kD400 = 146097;
// Row 1 is for leap years; IsLeapYear's result is used directly as the row index.
constexpr uint8_t kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                       {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

// A date-time rounded to the millisecond: Days counts from 01/01/0001 (day 1), as the original
// platform's time stamps; Time is the millisecond of the day. False when the value cannot be one.
bool ToStamp(TDateTime v, int64_t& days, int64_t& msOfDay) {
  // Besides NaN and the infinities this stops values whose milliseconds would not fit: 1e9 days
  // are 8.64e16 ms, well inside an int64_t.
  if (!std::isfinite(v) || std::fabs(v) > 1e9) return false;
  const int64_t t = std::llrint(v * static_cast<double>(kMSecsPerDay));
  // Division cuts toward zero and the time drops its sign, which is the rule for negative
  // date-times: -1.25 gives one day back and 21600000 ms, 06:00.
  days = t / kMSecsPerDay + kDateDelta;
  msOfDay = (t < 0 ? -t : t) % kMSecsPerDay;
  return true;
}

// Null means the system clock. Atomic, so that a replacement can be installed while other threads
// read the time.
std::atomic<TClockFunction> gClock{nullptr};

// The sign is added after the padding, so -7 with two digits gives "-07".
String Digits(int64_t value, int minDigits) {
  String s;
  const bool negative = value < 0;
  // Negating as unsigned also works for the smallest int64_t, whose positive counterpart does not
  // exist as a signed number.
  uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    s.insert(s.begin(), static_cast<Char>(u'0' + v % 10));
    v /= 10;
  } while (v);
  if (static_cast<int>(s.size()) < minDigits) s.insert(0, minDigits - s.size(), u'0');
  if (negative) s.insert(s.begin(), u'-');
  return s;
}

bool SameAsciiNoCase(StringView text, size_t at, std::u16string_view word) {
  if (at + word.size() > text.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    Char a = text[at + k], b = word[k];
    if (a >= u'a' && a <= u'z') a -= 32;
    if (b >= u'a' && b <= u'z') b -= 32;
    if (a != b) return false;
  }
  return true;
}

// ---- Formatting

// One formatting run over one value. Formats nest (c, ddddd, t ...) at most two levels deep; the
// letter state (last letter seen, 12-hour clock) belongs to each level, as in the original.
class TDateTimeFormatter {
 public:
  TDateTimeFormatter(TDateTime value, const TFormatSettings& settings) : FValue(value), FSettings(settings) {}

  // An empty format means "C". The output is moved out, so a formatter serves one run.
  String Run(StringView format) {
    Append(format.empty() ? StringView(u"C") : format, 0);
    return std::move(FOut);
  }

 private:
  TDateTime FValue;
  const TFormatSettings& FSettings;
  String FOut;
  // The date and the time are decoded at the first letter that needs them and then kept, also
  // across nested formats.
  bool FDateDecoded = false, FTimeDecoded = false;
  int FYear = 0, FMonth = 0, FDay = 0, FHour = 0, FMin = 0, FSec = 0, FMSec = 0;

  void NeedDate() {
    if (!FDateDecoded) DecodeDate(FValue, FYear, FMonth, FDay);
    FDateDecoded = true;
  }
  void NeedTime() {
    if (!FTimeDecoded) DecodeTime(FValue, FHour, FMin, FSec, FMSec);
    FTimeDecoded = true;
  }
  int WeekDayIndex() { return DayOfWeek(FValue) - 1; }  // 0 = Sunday; DayOfWeek is 1 for bad values

  void Append(StringView fmt, int level) {
    // Without this limit a ShortDateFormat that itself contains "ddddd" or "c" would recurse for
    // ever; at the third level nothing is added.
    if (level >= 2) return;
    const size_t n = fmt.size();
    size_t i = 0;
    Char lastToken = u' ';
    bool use12Hour = false;
    while (i < n) {
      const Char starter = fmt[i++];
      Char token = starter;
      if (token >= u'a' && token <= u'z') token -= 32;
      if (token >= u'A' && token <= u'Z') {
        // An "m" whose last preceding letter was "h" means minutes: "hh:mm" gives hour and minute.
        // Separators and quoted text do not reset lastToken. It then becomes "N", so in "h:m m"
        // the second "m" is a month again.
        if (token == u'M' && lastToken == u'H') token = u'N';
        lastToken = token;
      }
      // Counts the run of the same character, case included, and moves i past it; "dD" is
      // therefore two runs of one.
      auto count = [&]() {
        const size_t start = i;
        while (i < n && fmt[i] == starter) ++i;
        return static_cast<int>(i - start) + 1;
      };
      switch (token) {
        case u'Y': {
          const int c = count();
          NeedDate();
          // One or two letters give two digits and longer runs four: 2005 becomes "05" or "2005".
          FOut += c <= 2 ? Digits(FYear % 100, 2) : Digits(FYear, 4);
          break;
        }
        case u'G':
          count();
          FOut += FSettings.EraName;
          break;
        case u'E': {
          const int c = count();
          NeedDate();
          if (c <= 2) {
            String yy = Digits(FYear % 100, 2);
            // A single "e" drops the leading zero: 2005 gives "5", while "ee" gives "05".
            if (c == 1 && yy[0] == u'0') yy.erase(0, 1);
            FOut += yy;
          } else {
            FOut += Digits(FYear, 4);
          }
          break;
        }
        case u'M': {
          const int c = count();
          NeedDate();
          // An undecodable date has month 0; the index then falls back to the first name to stay
          // inside the array.
          const int m = FMonth >= 1 && FMonth <= 12 ? FMonth - 1 : 0;
          if (c <= 2)
            FOut += Digits(FMonth, c);
          else if (c == 3)
            FOut += FSettings.ShortMonthNames[m];
          else
            FOut += FSettings.LongMonthNames[m];
          break;
        }
        case u'D': {
          const int c = count();
          NeedDate();
          switch (c) {
            case 1:
            case 2: FOut += Digits(FDay, c); break;
            case 3: FOut += FSettings.ShortDayNames[WeekDayIndex()]; break;
            case 4: FOut += FSettings.LongDayNames[WeekDayIndex()]; break;
            // Five letters stand for the short date format and six or more for the long one, each
            // run as a nested format.
            case 5: Append(FSettings.ShortDateFormat, level + 1); break;
            default: Append(FSettings.LongDateFormat, level + 1); break;
          }
          break;
        }
        case u'H': {
          int c = count();
          NeedTime();
          // A 12-hour clock when the first 'a' outside quotes up to the next 'h' starts a marker.
          bool quoted = false;
          // The hour is written before its marker is reached, so the format is searched ahead.
          // Once set, use12Hour also holds for later hours on this level.
          for (size_t p = i; p < n; ++p) {
            const Char ch = fmt[p];
            if ((ch == u'A' || ch == u'a') && !quoted) {
              if (SameAsciiNoCase(fmt, p, u"AM/PM") || SameAsciiNoCase(fmt, p, u"A/P") ||
                  SameAsciiNoCase(fmt, p, u"AMPM"))
                use12Hour = true;
              break;
            }
            if (ch == u'H' || ch == u'h') break;
            if (ch == u'\'' || ch == u'"') quoted = !quoted;
          }
          int h = FHour;
          if (use12Hour) {
            // On the 12-hour clock hour 0 shows as 12 and 15 as 3; 12 itself stays.
            if (h == 0)
              h = 12;
            else if (h > 12)
              h -= 12;
          }
          FOut += Digits(h, c > 2 ? 2 : c);
          break;
        }
        case u'N': {
          const int c = count();
          NeedTime();
          FOut += Digits(FMin, c > 2 ? 2 : c);
          break;
        }
        case u'S': {
          const int c = count();
          NeedTime();
          FOut += Digits(FSec, c > 2 ? 2 : c);
          break;
        }
        case u'Z': {
          const int c = count();
          NeedTime();
          // The count is a minimum width, not a precision: 7 ms gives "7", "07" or "007", and 123
          // ms gives "123" even for a single "z".
          FOut += Digits(FMSec, c > 3 ? 3 : c);
          break;
        }
        case u'T':
          Append(count() == 1 ? FSettings.ShortTimeFormat : FSettings.LongTimeFormat, level + 1);
          break;
        case u'C':
          count();
          Append(FSettings.ShortDateFormat, level + 1);
          NeedTime();
          // The time is left out only at exactly midnight: a millisecond past it shows 00:00:00.
          if (FHour != 0 || FMin != 0 || FSec != 0 || FMSec != 0) {
            FOut.push_back(u' ');
            Append(FSettings.LongTimeFormat, level + 1);
          }
          break;
        case u'A': {
          NeedTime();
          const size_t p = i - 1;  // the 'a' itself
          if (SameAsciiNoCase(fmt, p, u"AM/PM")) {
            // The marker is copied from the format and so keeps its case: "am/pm" at 15:00 gives
            // "pm", found 3 characters on, past "am/".
            FOut += fmt.substr(FHour >= 12 ? p + 3 : p, 2);
            i = p + 5;
            use12Hour = true;
          } else if (SameAsciiNoCase(fmt, p, u"A/P")) {
            FOut += fmt.substr(FHour >= 12 ? p + 2 : p, 1);
            i = p + 3;
            use12Hour = true;
          } else if (SameAsciiNoCase(fmt, p, u"AMPM")) {
            // This marker has no slash and takes its text from the settings, not from the format.
            FOut += FHour < 12 ? FSettings.TimeAMString : FSettings.TimePMString;
            i = p + 4;
            // AAAA has to be tried before AAA, which would match its first three letters and leave
            // one "a" over.
            use12Hour = true;
          } else if (SameAsciiNoCase(fmt, p, u"AAAA")) {
            FOut += FSettings.LongDayNames[WeekDayIndex()];
            i = p + 4;
          } else if (SameAsciiNoCase(fmt, p, u"AAA")) {
            FOut += FSettings.ShortDayNames[WeekDayIndex()];
            i = p + 3;
          } else {
            // An "a" that starts no marker is plain text; i already stands behind it.
            FOut.push_back(starter);
          }
          break;
        }
        case u'/':
          // A separator of 0 in the settings means that none is written.
          if (FSettings.DateSeparator != 0) FOut.push_back(FSettings.DateSeparator);
          break;
        case u':':
          if (FSettings.TimeSeparator != 0) FOut.push_back(FSettings.TimeSeparator);
          break;
        case u'\'':
        case u'"': {
          // Only the same kind of quote closes the text, so an apostrophe may stand inside double
          // quotes. Without a closing quote the rest of the format is taken literally.
          const size_t start = i;
          while (i < n && fmt[i] != starter) ++i;
          FOut += fmt.substr(start, i - start);
          if (i < n) ++i;
          break;
        }
        default:
          // Other characters, letters without a meaning included, are copied in their own case.
          FOut.push_back(starter);
      }
    }
  }
};

// ---- Strict parsing

struct TScan {
  // The text and the position reached. The scan functions share one such cursor, each going on
  // where the one before stopped.
  StringView S;
  size_t P = 0;
  bool AtEnd() const { return P >= S.size(); }
};

void ScanBlanks(TScan& s) {
  while (s.P < s.S.size() && s.S[s.P] == u' ') ++s.P;
}

// Up to four digits (reading stops once the number reaches 1000, as the original's scanner).
bool ScanNumber(TScan& s, int& number, int& digits) {
  ScanBlanks(s);
  size_t i = s.P;
  int v = 0;
  // Stops after "2024" in "20240115", so the number stays below 10000 and cannot overflow. Leading
  // zeros do not count toward the limit.
  while (i < s.S.size() && s.S[i] >= u'0' && s.S[i] <= u'9' && v < 1000) {
    v = v * 10 + (s.S[i] - u'0');
    ++i;
  }
  if (i == s.P) return false;
  // The digit count tells a year written "05" from one written "0005"; ScanDate completes the
  // century only for the first.
  digits = static_cast<int>(i - s.P);
  number = v;
  s.P = i;
  return true;
}

bool ScanChar(TScan& s, Char c) {
  ScanBlanks(s);
  // A separator of 0 matches nothing, as the settings use 0 for none.
  if (c != 0 && s.P < s.S.size() && s.S[s.P] == c) {
    ++s.P;
    return true;
  }
  return false;
}

bool ScanString(TScan& s, StringView symbol) {
  ScanBlanks(s);
  // An empty symbol would match anywhere without consuming text, so it counts as not found.
  if (symbol.empty() || !SameAsciiNoCase(s.S, s.P, symbol)) return false;
  s.P += symbol.size();
  return true;
}

enum TDateOrder { doMDY, doDMY, doYMD };

// The first of E, Y, M or D in the short date format decides: "dd.mm.yyyy" gives day, month, year.
// With none of them the order is month, day, year.
TDateOrder DateOrderOf(StringView shortDateFormat) {
  for (Char c : shortDateFormat) {
    if (c >= u'a' && c <= u'z') c -= 32;
    if (c == u'E' || c == u'Y') return doYMD;
    if (c == u'M') return doMDY;
    if (c == u'D') return doDMY;
  }
  return doMDY;
}

bool ScanDate(TScan& s, TDateTime& date, const TFormatSettings& f) {
  const TDateOrder order = DateOrderOf(f.ShortDateFormat);
  int n1 = 0, l1 = 0, n2 = 0, l2 = 0, n3 = 0, l3 = 0;
  if (!(ScanNumber(s, n1, l1) && ScanChar(s, f.DateSeparator) && ScanNumber(s, n2, l2))) return false;
  int y, m, d;
  // A second separator commits to a third number: "3/15/" is refused, while "3/15" takes the
  // current year.
  if (ScanChar(s, f.DateSeparator)) {
    if (!ScanNumber(s, n3, l3)) return false;
    int yearDigits;
    switch (order) {
      case doMDY: y = n3; yearDigits = l3; m = n1; d = n2; break;
      case doDMY: y = n3; yearDigits = l3; m = n2; d = n1; break;
      default: y = n1; yearDigits = l1; m = n2; d = n3; break;
    }
    if (yearDigits <= 2) {
      // With the year 2024 and a window of 50 the base is 1974: 80 becomes 1980 and stays, while
      // 30 becomes 1930, lies below the base and moves to 2030. A window of 0 keeps the current
      // century.
      const int centuryBase = CurrentYear() - f.TwoDigitYearCenturyWindow;
      y += centuryBase / 100 * 100;
      if (f.TwoDigitYearCenturyWindow > 0 && y < centuryBase) y += 100;
    }
  } else {
    y = CurrentYear();
    // Without a year, the year-first order reads the two numbers as month and day, like the
    // month-first one.
    if (order == doDMY) {
      d = n1;
      m = n2;
    } else {
      m = n1;
      d = n2;
    }
  }
  // Accepts a closing separator, as in "15.3.2024.", and skips blanks so that AtEnd or a following
  // time sees the next real character.
  ScanChar(s, f.DateSeparator);
  ScanBlanks(s);
  return TryEncodeDate(y, m, d, date);
}

// Milliseconds from the digits of a decimal fraction: ".5" is 500 ms; digits past the third are
// read and dropped.
bool ScanFraction(TScan& s, int& msec) {
  size_t i = s.P;
  int v = 0, k = 0;
  while (i < s.S.size() && s.S[i] >= u'0' && s.S[i] <= u'9') {
    if (k < 3) v = v * 10 + (s.S[i] - u'0');
    ++k;
    ++i;
  }
  if (k == 0) return false;
  // Scales short fractions up: "5" becomes 50, then 500. "1239" stays 123, as the fourth digit was
  // only skipped.
  for (; k < 3; ++k) v *= 10;
  msec = v;
  s.P = i;
  return true;
}

bool ScanMarker(TScan& s, const TFormatSettings& f, int& baseHour) {
  // The texts of the settings are tried first and plain AM and PM serve as well. When nothing
  // matches, baseHour is left alone.
  if (ScanString(s, f.TimeAMString) || ScanString(s, u"AM")) {
    baseHour = 0;
    return true;
  }
  if (ScanString(s, f.TimePMString) || ScanString(s, u"PM")) {
    baseHour = 12;
    return true;
  }
  return false;
}

bool ScanTime(TScan& s, TDateTime& time, const TFormatSettings& f) {
  // -1 stands for no marker seen, which means a 24-hour time. The marker may come before the hour
  // or, looked for further down, after the time.
  int baseHour = -1;
  if (ScanMarker(s, f, baseHour)) ScanBlanks(s);
  int hour = 0, min = 0, sec = 0, msec = 0, digits = 0;
  if (!ScanNumber(s, hour, digits)) return false;
  // Minutes, seconds and fraction are each optional, but a separator demands the number after it:
  // "14" is 14:00, "14:" fails.
  if (ScanChar(s, f.TimeSeparator)) {
    if (!ScanNumber(s, min, digits)) return false;
    if (ScanChar(s, f.TimeSeparator)) {
      if (!ScanNumber(s, sec, digits)) return false;
      if (ScanChar(s, f.DecimalSeparator) && !ScanFraction(s, msec)) return false;
    }
  }
  if (baseHour < 0) ScanMarker(s, f, baseHour);
  if (baseHour >= 0) {
    // With a marker the hour must be 1 to 12. 12 counts as 0 before the base is added, so 12 AM is
    // 0, 12 PM is 12 and 3 PM is 15.
    if (hour == 0 || hour > 12) return false;
    if (hour == 12) hour = 0;
    hour += baseHour;
  }
  ScanBlanks(s);
  return TryEncodeTime(hour, min, sec, msec, time);
}

[[noreturn]] void RaiseInvalid(StringView s, const char16_t* what) {
  throw EConvertError(u"'" + String(s) + u"' is not a valid " + what);
}

// Exactly `count` digits at s[p], advancing p.
bool FixedDigits(StringView s, size_t& p, int count, int& value) {
  if (p + count > s.size()) return false;
  int v = 0;
  for (int k = 0; k < count; ++k) {
    const Char c = s[p + k];
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
  }
  // The position moves only on success, so a failed attempt leaves p where it was.
  p += count;
  value = v;
  return true;
}

}  // namespace

// ---- Calendar

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInAMonth(int year, int month) {
  // A month out of range has no days, so a day test against the result refuses it.
  if (month < 1 || month > 12) return 0;
  return kMonthDays[IsLeapYear(year)][month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInAMonth(year, month)) return false;
  const auto& table = kMonthDays[IsLeapYear(year)];
  int64_t d = day;
  for (int m = 1; m < month; ++m) d += table[m - 1];
  const int64_t i = year - 1;
  // Days of the full years before, with their leap days, plus the day within the year. For
  // 01/03/2024, d is 31 + 29 + 1 = 61 and i is 2023: 738395 + 505 - 20 + 5 + 61 = 738946, counted
  // from 01/01/0001. kDateDelta then moves the origin.
  date = static_cast<TDateTime>(i * 365 + i / 4 - i / 100 + i / 400 + d - kDateDelta);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime d;
  if (!TryEncodeDate(year, month, day, d)) throw EConvertError(u"Invalid argument to date encode");
  return d;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time) {
  if (hour < 0 || hour >= kHoursPerDay || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999)
    return false;
  // The integer sum is at most 86399999, so the result lies from 0 to just below 1.
  time = static_cast<double>(((hour * 60 + min) * 60 + sec) * 1000 + msec) / static_cast<double>(kMSecsPerDay);
  return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime t;
  if (!TryEncodeTime(hour, min, sec, msec, t)) throw EConvertError(u"Invalid argument to time encode");
  return t;
}

// Before day 0 the fraction still runs forward from midnight, so it is subtracted: day -1 at 06:00
// is -1.25. Adding would give -0.75, which is day 0 at 18:00.
TDateTime ComposeDateTime(TDateTime date, TDateTime time) { return date >= 0 ? date + time : date - time; }

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  int64_t t, ms;
  // Zero in all three fields marks a value without a date; LocalTimeToUniversal tests for it
  // through the year.
  if (!ToStamp(value, t, ms) || t <= 0) {
    year = month = day = 0;
    return;
  }
  // From here the count starts at 0, which the divisions by cycle lengths need.
  --t;
  int64_t y = 1 + t / kD400 * 400;
  t %= kD400;
  int64_t i = t / kD100, d = t % kD100;
  // The last day of a 400-year cycle would open a fifth century. Day 146096 gives i = 4 and d = 0,
  // corrected to 3 and 36524, and ends as 31/12/0400.
  if (i == 4) {
    --i;
    d += kD100;
  }
  y += i * 100;
  y += d / kD4 * 4;
  d %= kD4;
  i = d / kD1;
  d %= kD1;
  // The same for the 366th day of a leap year, which would otherwise open a fifth year of the
  // four-year cycle.
  if (i == 4) {
    --i;
    d += kD1;
  }
  y += i;
  const auto& table = kMonthDays[IsLeapYear(static_cast<int>(y))];
  int m = 1;
  while (d >= table[m - 1]) {
    d -= table[m - 1];
    ++m;
  }
  year = static_cast<int>(y);
  month = m;
  day = static_cast<int>(d) + 1;
}

void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec) {
  int64_t t, ms;
  // A value that cannot be decoded shows as midnight.
  if (!ToStamp(value, t, ms)) ms = 0;
  hour = static_cast<int>(ms / 3600000);
  min = static_cast<int>(ms / 60000 % 60);
  sec = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

int DayOfWeek(TDateTime value) {
  int64_t t, ms;
  if (!ToStamp(value, t, ms) || t <= 0) return 1;
  // Day 1, 01/01/0001, is a Monday and gives 2, so Sunday is 1 and Saturday 7.
  return static_cast<int>(t % 7) + 1;
}

TDateTime DateOf(TDateTime value) {
  int64_t t, ms;
  if (!ToStamp(value, t, ms)) return 0;
  // Rounding to the millisecond comes first, so a value less than half a millisecond before
  // midnight already belongs to the next day.
  return static_cast<TDateTime>(t - kDateDelta);
}

TDateTime TimeOf(TDateTime value) {
  int64_t t, ms;
  if (!ToStamp(value, t, ms)) return 0;
  return static_cast<double>(ms) / static_cast<double>(kMSecsPerDay);
}

TDateTime IncMonth(TDateTime value, int months) {
  int y, m, d;
  DecodeDate(value, y, m, d);
  // Months counted on one line carry over years in both directions: January 2024 less one is
  // 24287, which is 2023 with remainder 11, December.
  int64_t total = static_cast<int64_t>(y) * 12 + (m - 1) + months;
  y = static_cast<int>(total / 12);
  m = static_cast<int>(total % 12) + 1;
  // The day is cut to the length of the new month: 31/01/2024 plus one month is 29/02/2024. A
  // value without a date has day 0, which EncodeDate then refuses by raising.
  if (d > DaysInAMonth(y, m)) d = DaysInAMonth(y, m);
  return ComposeDateTime(EncodeDate(y, m, d), TimeOf(value));
}

// ---- Clock

void SetClock(TClockFunction clock) { gClock.store(clock); }

TDateTime SystemClockNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  TDateTime d = 0, t = 0;
  TryEncodeDate(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, d);
  // The system may report second 60 for a leap second; TryEncodeTime would refuse it, so it
  // becomes 59.
  TryEncodeTime(lt.tm_hour, lt.tm_min, lt.tm_sec > 59 ? 59 : lt.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), t);
  return d + t;
}

TDateTime Now() {
  // Loaded once, so a clock removed between the test and the call cannot lead to calling null.
  const TClockFunction clock = gClock.load();
  return clock ? clock() : SystemClockNow();
}

// Date and Time each read the clock. Code that needs both for one moment should take Now once and
// split it, or midnight may fall between the two calls.
TDateTime Date() { return DateOf(Now()); }
TDateTime Time() { return TimeOf(Now()); }

int CurrentYear() {
  int y, m, d;
  DecodeDate(Now(), y, m, d);
  return y;
}

// ---- Unix time and time zones

namespace {

// Days since 30/12/1899 on a straight line (-0.75 is 29/12/1899 18:00 ... 06:00 is -0.75), and
// back to the date-time's rule, whose negative values count whole days back and keep the time
// of day as a positive fraction (-1.25 is 29/12/1899 06:00). Arithmetic on instants is done on
// the line: adding hours to a negative date-time directly would move it the wrong way.
double LinearDays(TDateTime value) {
  if (value >= 0) return value;
  const double day = std::trunc(value);
  // For -1.25 the whole part is -1 and the rest -0.25, which gives -0.75 on the line.
  return day - (value - day);
}

TDateTime FromLinearDays(double days) {
  if (days >= 0) return days;
  // Floor, not trunc, finds the day the instant lies in: -0.75 gives day -1 and a rest of 0.25,
  // and so -1.25 again.
  const double day = std::floor(days);
  return day - (days - day);
}

}  // namespace

TDateTime UnixToDateTime(int64_t unixSeconds) {
  return FromLinearDays(static_cast<double>(unixSeconds) / 86400.0 + kUnixDateDelta);
}

int64_t DateTimeToUnix(TDateTime utc) {
  if (!std::isfinite(utc) || std::fabs(utc) > 1e9) return 0;
  // Rounding to milliseconds first removes the noise of the floating-point fraction, which could
  // otherwise cut a whole second down by one.
  const int64_t ms = std::llround((LinearDays(utc) - kUnixDateDelta) * static_cast<double>(kMSecsPerDay));
  // Rounds down on both sides of 1970: -1 ms gives -1 and -1000 ms also -1, while -1001 ms gives
  // -2.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

TDateTime UniversalTimeToLocal(TDateTime utc) {
  const time_t t = static_cast<time_t>(DateTimeToUnix(utc));
  tm lt{};
  if (!localtime_r(&t, &lt)) return utc;
  // localtime_r supplies only the zone's offset at that instant. Adding it to the original value
  // keeps the milliseconds, which time_t has no room for.
  return FromLinearDays(LinearDays(utc) + static_cast<double>(lt.tm_gmtoff) / 86400.0);
}

TDateTime LocalTimeToUniversal(TDateTime local) {
  int y, mo, d, h, mi, s, ms;
  DecodeDate(local, y, mo, d);
  DecodeTime(local, h, mi, s, ms);
  if (y == 0) return local;
  tm lt{};
  lt.tm_year = y - 1900;
  lt.tm_mon = mo - 1;
  lt.tm_mday = d;
  lt.tm_hour = h;
  lt.tm_min = mi;
  lt.tm_sec = s;
  // Leaves it to mktime to find out whether summer time was in force at that local time.
  lt.tm_isdst = -1;
  time_t t;
  {
    // mktime reloads the time-zone rules on every call under a lock of glibc's own that
    // ThreadSanitizer cannot see; one lock here keeps concurrent callers visibly ordered.
    static std::mutex zoneLock;
    std::lock_guard guard(zoneLock);
    t = mktime(&lt);
  }
  // mktime works in whole seconds, so the milliseconds are added back, on the line so that dates
  // before 1899 move the right way.
  return FromLinearDays(LinearDays(UnixToDateTime(static_cast<int64_t>(t))) +
                        static_cast<double>(ms) / static_cast<double>(kMSecsPerDay));
}

// ---- Formatting

String FormatDateTime(StringView format, TDateTime value, const TFormatSettings& settings) {
  return TDateTimeFormatter(value, settings).Run(format);
}

String FormatDateTime(StringView format, TDateTime value) { return FormatDateTime(format, value, FormatSettings()); }

// The empty format runs as "C": the short date, then the long time unless it is exactly midnight.
String DateTimeToStr(TDateTime value, const TFormatSettings& settings) { return FormatDateTime(u"", value, settings); }
String DateTimeToStr(TDateTime value) { return DateTimeToStr(value, FormatSettings()); }
String DateToStr(TDateTime value, const TFormatSettings& settings) { return FormatDateTime(u"ddddd", value, settings); }
String DateToStr(TDateTime value) { return DateToStr(value, FormatSettings()); }
String TimeToStr(TDateTime value, const TFormatSettings& settings) { return FormatDateTime(u"tt", value, settings); }
String TimeToStr(TDateTime value) { return TimeToStr(value, FormatSettings()); }

// ---- Strict parsing

bool TryStrToDate(StringView s, TDateTime& value, const TFormatSettings& settings) {
  TScan scan{s};
  TDateTime d;
  // Text left over after the date is a failure, and `value` is written only on success.
  if (!ScanDate(scan, d, settings) || !scan.AtEnd()) return false;
  value = d;
  return true;
}

bool TryStrToTime(StringView s, TDateTime& value, const TFormatSettings& settings) {
  TScan scan{s};
  TDateTime t;
  if (!ScanTime(scan, t, settings) || !scan.AtEnd()) return false;
  value = t;
  return true;
}

bool TryStrToDateTime(StringView s, TDateTime& value, const TFormatSettings& settings) {
  TScan scan{s};
  TDateTime d, t = 0;
  // Tries a date with an optional time first. When that fails, the whole text is read again from
  // its start as a time alone, so "14:30" gives a value with day 0.
  if (ScanDate(scan, d, settings) && (scan.AtEnd() || (ScanTime(scan, t, settings) && scan.AtEnd()))) {
    value = ComposeDateTime(d, t);
    return true;
  }
  return TryStrToTime(s, value, settings);
}

bool TryStrToDate(StringView s, TDateTime& value) { return TryStrToDate(s, value, FormatSettings()); }
bool TryStrToTime(StringView s, TDateTime& value) { return TryStrToTime(s, value, FormatSettings()); }
bool TryStrToDateTime(StringView s, TDateTime& value) { return TryStrToDateTime(s, value, FormatSettings()); }

TDateTime StrToDate(StringView s) {
  TDateTime v;
  if (!TryStrToDate(s, v)) RaiseInvalid(s, u"date");
  return v;
}

TDateTime StrToTime(StringView s) {
  TDateTime v;
  if (!TryStrToTime(s, v)) RaiseInvalid(s, u"time");
  return v;
}

TDateTime StrToDateTime(StringView s) {
  TDateTime v;
  if (!TryStrToDateTime(s, v)) RaiseInvalid(s, u"date and time");
  return v;
}

// Accepts the forms with and without separators. A text with a zone is converted to local time;
// one without is taken as it stands.
bool TryISO8601ToDateTime(StringView text, TDateTime& value) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] <= u' ') ++b;
  while (e > b && text[e - 1] <= u' ') --e;
  const StringView s = text.substr(b, e - b);
  size_t p = 0;
  int year, month, day;
  if (!FixedDigits(s, p, 4, year)) return false;
  // The first hyphen settles the form of the date: with it a second one is required, without it
  // the day must follow at once.
  const bool extended = p < s.size() && s[p] == u'-';
  if (extended) ++p;
  if (!FixedDigits(s, p, 2, month)) return false;
  if (extended && !(p < s.size() && s[p++] == u'-')) return false;
  if (!FixedDigits(s, p, 2, day)) return false;
  TDateTime date;
  if (!TryEncodeDate(year, month, day, date)) return false;
  // A date alone is complete and undergoes no zone conversion.
  if (p == s.size()) {
    value = date;
    return true;
  }
  if (s[p] != u'T' && s[p] != u't' && s[p] != u' ') return false;
  ++p;
  int hour, min, sec = 0, msec = 0;
  if (!FixedDigits(s, p, 2, hour)) return false;
  // Decided apart from the date's form, so "2024-03-01T1430" is accepted too.
  const bool colon = p < s.size() && s[p] == u':';
  if (colon) ++p;
  if (!FixedDigits(s, p, 2, min)) return false;
  // Seconds are optional. In the form with colons another colon announces them, in the compact one
  // a digit does; anything else is left for the zone part.
  if (p < s.size() && (colon ? s[p] == u':' : (s[p] >= u'0' && s[p] <= u'9'))) {
    if (colon) ++p;
    if (!FixedDigits(s, p, 2, sec)) return false;
    if (p < s.size() && (s[p] == u'.' || s[p] == u',')) {
      // Borrows the fraction scanner, started just behind the point or comma, and takes its
      // position back.
      TScan scan{s, p + 1};
      if (!ScanFraction(scan, msec)) return false;
      p = scan.P;
    }
  }
  TDateTime time;
  if (!TryEncodeTime(hour, min, sec, msec, time)) return false;
  TDateTime result = ComposeDateTime(date, time);
  if (p < s.size()) {
    int offsetMinutes = 0;
    if (s[p] == u'Z' || s[p] == u'z') {
      ++p;
    } else if (s[p] == u'+' || s[p] == u'-') {
      const int sign = s[p++] == u'-' ? -1 : 1;
      int oh, om = 0;
      if (!FixedDigits(s, p, 2, oh)) return false;
      if (p < s.size() && s[p] == u':') ++p;
      if (p < s.size() && !FixedDigits(s, p, 2, om)) return false;
      if (oh > 23 || om > 59) return false;
      // "+02:00" gives 120 and "-0530" gives -330. Local time at an offset is ahead of UTC by it,
      // so the offset is subtracted below: 14:30+02:00 is 12:30 UTC.
      offsetMinutes = sign * (oh * 60 + om);
    } else {
      return false;
    }
    if (p != s.size()) return false;
    result = UniversalTimeToLocal(result - offsetMinutes / 1440.0);
  }
  value = result;
  return true;
}

}  // namespace vt
