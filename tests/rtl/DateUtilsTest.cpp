// The date-time engine: calendar arithmetic, the clock, the formatter's letters and the strict
// and ISO 8601 parsers. Every test uses its own TFormatSettings, so the locale of the run does
// not matter.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

namespace {

// ComposeDateTime joins the two parts instead of a plain sum, because before 30/12/1899 the time
// is subtracted from the day: 29/12/1899 06:00 is -1.25, while a sum would give -0.75.
TDateTime DT(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  return ComposeDateTime(EncodeDate(y, m, d), EncodeTime(h, n, s, ms));
}

// Neutral names with the system's fixed date and time formats.
TFormatSettings Fixed() {
  TFormatSettings fs;
  fs.ShortDateFormat = u"dd/mm/yyyy";
  fs.LongDateFormat = u"dddd d mmmm yyyy";
  fs.ShortTimeFormat = u"hh:nn";
  fs.LongTimeFormat = u"hh:nn:ss";
  // Taken at a fixed date and not at today's, so that the two-digit years in the parser cases do
  // not change meaning as the real year moves on. For 2024 the window is 75.
  fs.TwoDigitYearCenturyWindow = TwoDigitYearWindowAt(DT(2024, 6, 1));
  return fs;
}

// FixedClock takes no argument, so the time it returns has to be kept outside it.
TDateTime gFixedNow = 0;
TDateTime FixedClock() { return gFixedNow; }

// Installs a fixed clock for the life of the object.
struct TClockAt {
  // The time is stored before the clock is installed, so the new clock never returns an older
  // value. Only one object may live at a time: a second would overwrite the shared time, and its
  // end would bring the system clock back for the first as well.
  explicit TClockAt(TDateTime now) {
    gFixedNow = now;
    SetClock(FixedClock);
  }
  ~TClockAt() { SetClock(nullptr); }
};

}  // namespace

TEST(DateUtils, EncodeKnownDays) {
  struct Case { int y, m, d; double want; };
  // Day 0 is 30/12/1899, which makes 1/1/1900 day 2, and earlier dates are negative. The first and
  // last days of the range, in years 1 and 9999, are both here. Whole days are exact in a double,
  // so plain equality is enough.
  const Case cases[] = {
      {1899, 12, 30, 0}, {1900, 1, 1, 2}, {2024, 1, 1, 45292}, {2000, 2, 29, 36585},
      {1, 1, 1, -693593}, {9999, 12, 31, 2958465}, {1600, 3, 1, -109511},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
}

TEST(DateUtils, EncodeRefusesInvalidParts) {
  struct Case { int y, m, d; };
  const Case dates[] = {{2023, 2, 29}, {1900, 2, 29}, {2024, 13, 1}, {2024, 0, 1}, {2024, 4, 31}, {0, 1, 1}, {10000, 1, 1}, {2024, 1, 0}};
  // A recognisable value, checked after the loop: a refused date must leave the caller's variable
  // as it was.
  TDateTime v = 123;
  for (const auto& c : dates) EXPECT_FALSE(TryEncodeDate(c.y, c.m, c.d, v)) << c.y << "-" << c.m << "-" << c.d;
  EXPECT_EQ(v, 123);
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, v));
  // Each part is tried at the first value past its range. Hour 24 is refused even with all other
  // parts at zero.
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, v));
  // Caught by hand because the message is checked too, which EXPECT_THROW alone cannot do.
  try {
    EncodeDate(2023, 2, 29);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, u"Invalid argument to date encode");
  }
  EXPECT_THROW(EncodeTime(25, 0, 0, 0), EConvertError);
}

// Every day of the calendar range decodes to the parts that encode back to it.
TEST(DateUtils, DecodeInvertsEncodeOverTheWholeRange) {
  // Starts on 1/1/1 and moves 97 days at a time, which gives about 37,650 dates on both sides of
  // day 0.
  for (int day = -693593; day <= 2958465; day += 97) {
    int y, m, d;
    // The added 18 hours must not move the date. For day -1 the value is -1.75, whose whole part
    // is still -1; rounding down would give -2 and the wrong day.
    DecodeDate(ComposeDateTime(day, 0.75), y, m, d);
    TDateTime back;
    ASSERT_TRUE(TryEncodeDate(y, m, d, back)) << day;
    ASSERT_EQ(back, day) << day;
  }
}

TEST(DateUtils, DecodeRoundsToTheMillisecondAndKeepsTheNegativeRule) {
  int y, m, d, h, n, s, ms;
  DecodeDate(-1.25, y, m, d);
  DecodeTime(-1.25, h, n, s, ms);
  EXPECT_EQ((std::array{y, m, d, h, n}), (std::array{1899, 12, 29, 6, 0}));
  // 0.4 milliseconds before midnight rounds up to midnight of the next day. The date and the time
  // must round alike: if only the time did, the result would be 1 January at 00:00, a whole day
  // early.
  const TDateTime almostMidnight = 45292 + (kMSecsPerDay - 0.4) / kMSecsPerDay;
  DecodeDate(almostMidnight, y, m, d);
  DecodeTime(almostMidnight, h, n, s, ms);
  EXPECT_EQ((std::array{y, m, d, h, n, s, ms}), (std::array{2024, 1, 2, 0, 0, 0, 0}));
  DecodeTime(DT(2024, 1, 1, 13, 5, 9, 7), h, n, s, ms);
  EXPECT_EQ((std::array{h, n, s, ms}), (std::array{13, 5, 9, 7}));
  // Values no calendar holds decode to zeros instead of failing.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300, -700000.0}) {
    // NaN, infinity and 1e300 have no day number, and -700000 lies before the first day, -693593.
    // The parts are overwritten with zeros, so a caller can recognise the case by a year of 0.
    DecodeDate(bad, y, m, d);
    EXPECT_EQ((std::array{y, m, d}), (std::array{0, 0, 0})) << bad;
  }
}

TEST(DateUtils, DayOfWeekAndMonthArithmetic) {
  // Days are numbered from 1 for Sunday to 7 for Saturday.
  EXPECT_EQ(DayOfWeek(DT(2024, 1, 1)), 2);  // a Monday
  EXPECT_EQ(DayOfWeek(DT(2026, 12, 13)), 1);  // a Sunday
  EXPECT_EQ(DayOfWeek(0), 7);  // 30/12/1899, a Saturday
  // -1.5 is noon on 29/12/1899, a Friday. The whole part is cut toward zero to -1; rounding down
  // to -2 would give Thursday, 5.
  EXPECT_EQ(DayOfWeek(-1.5), 6);
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_EQ(DaysInAMonth(2024, 2), 29);
  // A month outside 1 to 12 has no days; the call returns 0 and does not raise.
  EXPECT_EQ(DaysInAMonth(2024, 13), 0);
  // The day is cut to the length of the target month, so 31 January becomes 29 February in a leap
  // year, and the time of day is kept.
  EXPECT_EQ(IncMonth(DT(2024, 1, 31, 10, 30)), DT(2024, 2, 29, 10, 30));
  EXPECT_EQ(IncMonth(DT(2023, 3, 31), -1), DT(2023, 2, 28));
  // The month count carries over years in both directions: November 2023 plus 14 is January 2025,
  // and January 2023 minus 13 is December 2021.
  EXPECT_EQ(IncMonth(DT(2023, 11, 15), 14), DT(2025, 1, 15));
  EXPECT_EQ(IncMonth(DT(2023, 1, 15), -13), DT(2021, 12, 15));
  EXPECT_EQ(DateOf(DT(2024, 1, 1, 23, 59)), DT(2024, 1, 1));
  EXPECT_DOUBLE_EQ(TimeOf(DT(2024, 1, 1, 6)), 0.25);
}

TEST(DateUtils, ClockCanBeReplaced) {
  const TDateTime at = DT(2022, 12, 31, 18, 0);
  {
    // The inner block ends the object's life before the last check, which needs the system clock
    // back.
    TClockAt clock(at);
    EXPECT_EQ(Now(), at);
    EXPECT_EQ(Date(), DT(2022, 12, 31));
    EXPECT_DOUBLE_EQ(Time(), 0.75);
    EXPECT_EQ(CurrentYear(), 2022);
  }
  // The system clock again: somewhere after the code was written.
  EXPECT_GT(Now(), DT(2024, 1, 1));
}

TEST(DateUtils, TwoDigitYearWindow) {
  // The window grows by one each year: both results are the year minus 1949. Day 1000 falls in
  // 1902, where that would be negative, and the result is 0.
  EXPECT_EQ(TwoDigitYearWindowAt(DT(2022, 12, 31)), 73);
  EXPECT_EQ(TwoDigitYearWindowAt(DT(2026, 12, 31)), 77);
  EXPECT_EQ(TwoDigitYearWindowAt(1000), 0);
}

TEST(DateUtils, UnixTimeAndZones) {
  // 25569 is the number of days from 30/12/1899 to 1/1/1970, the offset between the two scales.
  EXPECT_EQ(UnixToDateTime(0), 25569);
  EXPECT_EQ(UnixToDateTime(1700000000), DT(2023, 11, 14, 22, 13, 20));
  EXPECT_EQ(DateTimeToUnix(DT(2023, 11, 14, 22, 13, 20)), 1700000000);
  // Half a second before the Unix epoch belongs to the second 23:59:59, which is -1. Cutting -0.5
  // toward zero would give 0, a moment that had not yet come.
  EXPECT_EQ(DateTimeToUnix(DT(1969, 12, 31, 23, 59, 59, 500)), -1);
  const TDateTime utc = DT(2024, 1, 15, 12, 0, 0, 250);
  // The tolerance, in days, is a little under a tenth of a millisecond. The time passes through
  // the zone of the run, so only the round trip can be checked and not the local value.
  EXPECT_NEAR(LocalTimeToUniversal(UniversalTimeToLocal(utc)), utc, 1e-9);
}

// Before 30/12/1899 the date-time's whole part counts days back and its fraction, taken as
// positive, is the time of that day (-1.25 is 29/12/1899 06:00): Unix time converts both ways by
// that rule, so an instant and its text agree across the boundary.
TEST(DateUtils, UnixTimeAcrossTheEpochOfDates) {
  struct Case { int64_t unix; TDateTime value; const char16_t* text; };
  // The value does not rise steadily before day 0. At -2209248001 it is just above -3, the last
  // second of 28/12/1899; one second later it jumps to -1, midnight of the 29th, and then falls
  // toward -2 as that day passes. Neither comparing nor subtracting such values gives the order or
  // the distance of two instants.
  const Case cases[] = {
      {-2209161600, 0, u"30/12/1899 00:00:00"},
      {-2209118400, 0.5, u"30/12/1899 12:00:00"},
      {-2209204800, -1.5, u"29/12/1899 12:00:00"},
      {-2209226400, -1.25, u"29/12/1899 06:00:00"},
      {-2209183200, -1.75, u"29/12/1899 18:00:00"},
      {-2209248000, -1, u"29/12/1899 00:00:00"},
      {-2209248001, -2 - 86399.0 / 86400, u"28/12/1899 23:59:59"},
      {-2209161601, -1 - 86399.0 / 86400, u"29/12/1899 23:59:59"},
      {-2208988800, 2, u"01/01/1900 00:00:00"},
      {-2240697600, -365, u"30/12/1898 00:00:00"},
      {-2240676000, -365.25, u"30/12/1898 06:00:00"},
  };
  const TFormatSettings fs = Fixed();
  for (const auto& c : cases) {
    EXPECT_NEAR(UnixToDateTime(c.unix), c.value, 1e-9) << c.unix;
    // Fractions such as 86399/86400 are not exact in a double, yet the seconds must match exactly,
    // so the conversion has to round and not cut.
    EXPECT_EQ(DateTimeToUnix(c.value), c.unix) << c.value;
    EXPECT_EQ(FormatDateTime(u"dd/mm/yyyy hh:nn:ss", UnixToDateTime(c.unix), fs), c.text) << c.unix;
  }
  // Local and universal time move an instant the same way on either side (the run's zone).
  for (const TDateTime utc : {-1.25, -700.75, 0.25, 45000.5})
    EXPECT_NEAR(LocalTimeToUniversal(UniversalTimeToLocal(utc)), utc, 1e-6) << utc;
}

TEST(FormatDateTime, FormatLetters) {
  const TFormatSettings fs = Fixed();
  const TDateTime t = DT(2024, 3, 5, 13, 5, 9, 7);  // a Tuesday
  struct Case { const char16_t* format; TDateTime value; const char16_t* want; };
  // Letters count in either case, and a run longer than its longest form acts as that form:
  // "MMMMMM" is the full month name and "hhh" two digits. "am/pm" is written as the format spells
  // it, while "ampm" gives "PM" for the same hour. An hour of 0 on the 12-hour clock shows as 12.
  // An empty format acts as "c".
  const Case cases[] = {
      {u"dd/mm/yyyy hh:nn", DT(2024, 1, 1, 10, 30), u"01/01/2024 10:30"},
      {u"d/m/yy", t, u"5/3/24"},
      {u"ddd dddd", t, u"Tue Tuesday"},
      {u"aaa aaaa", t, u"Tue Tuesday"},
      {u"mmm mmmm", t, u"Mar March"},
      {u"MMMMMM", t, u"March"},
      {u"hh:mm", t, u"13:05"},          // m after h is minutes
      {u"mm", t, u"03"},
      {u"hh x mm", t, u"13 x 03"},      // the nearest letter before m is x
      {u"h:nn am/pm", t, u"1:05 pm"},
      {u"hh AM/PM", DT(2024, 3, 5, 0, 10), u"12 AM"},
      {u"h a/p", t, u"1 p"},
      {u"h ampm", t, u"1 PM"},
      {u"hh:nn am/pm hh", t, u"01:05 pm 01"},  // the marker met earlier keeps the 12-hour clock
      {u"hh \"am/pm\"", t, u"13 am/pm"},        // a quoted marker does not count
      {u"H:N:S.Z", t, u"13:5:9.7"},
      {u"hh:nn:ss.zzz", t, u"13:05:09.007"},
      {u"hhh nnn sss zzzz", t, u"13 05 09 007"},
      {u"\"at\" hh", t, u"at 13"},
      {u"'d' d", t, u"d 5"},
      {u"'unclosed", t, u"unclosed"},
      {u"c", DT(2024, 3, 5), u"05/03/2024"},
      {u"c", t, u"05/03/2024 13:05:09"},
      {u"c", DT(2024, 3, 5, 0, 0, 0, 1), u"05/03/2024 00:00:00"},  // only exact midnight drops the time
      {u"", t, u"05/03/2024 13:05:09"},
      {u"ddddd", t, u"05/03/2024"},
      {u"dddddd", t, u"Tuesday 5 March 2024"},
      {u"t|tt", t, u"13:05|13:05:09"},
      {u"yyyy", DT(5, 1, 1), u"0005"},
      {u"y", DT(2005, 1, 1), u"05"},
      {u"e ee eee", DT(2005, 1, 1), u"5 05 2005"},
      {u"yyyy g", t, u"2024 AD"},
      {u"[x]", t, u"[x]"},
      {u"dd/mm/yyyy hh:nn", -1.25, u"29/12/1899 06:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, c.value, fs), c.want) << ToUTF8(c.format);
}

TEST(FormatDateTime, SeparatorsAndNesting) {
  TFormatSettings fs = Fixed();
  const TDateTime t = DT(2024, 3, 5, 13, 5, 9);
  // In a format, '/' and ':' stand for the separators of the settings and are not copied as they
  // are. A separator of 0 writes nothing, which turns "05-03 13.05" into "0503 1305".
  fs.DateSeparator = u'-';
  fs.TimeSeparator = u'.';
  EXPECT_EQ(FormatDateTime(u"dd/mm hh:nn", t, fs), u"05-03 13.05");
  fs.DateSeparator = 0;
  fs.TimeSeparator = 0;
  EXPECT_EQ(FormatDateTime(u"dd/mm hh:nn", t, fs), u"0503 1305");
  // Formats nest two levels deep; a third is skipped.
  fs.ShortDateFormat = u"[ddddd]";
  // "ddddd" opens the short date format, the second level. The "ddddd" inside it would be a third
  // and yields nothing, so only the brackets remain. This limit is what ends a format that refers
  // to itself.
  EXPECT_EQ(FormatDateTime(u"ddddd", t, fs), u"[]");
  EXPECT_EQ(FormatDateTime(u"c", DT(2024, 3, 5), fs), u"[]");
  fs.ShortDateFormat = u"[dd]";
  EXPECT_EQ(FormatDateTime(u"c", DT(2024, 3, 5), fs), u"[05]");
}

TEST(FormatDateTime, ShortForms) {
  const TFormatSettings fs = Fixed();
  // At exact midnight the time is left out, as with "c". TimeToStr uses the long time format, so
  // it shows seconds.
  EXPECT_EQ(DateTimeToStr(DT(2024, 3, 5), fs), u"05/03/2024");
  EXPECT_EQ(DateTimeToStr(DT(2024, 3, 5, 8, 0, 1), fs), u"05/03/2024 08:00:01");
  EXPECT_EQ(DateToStr(DT(2024, 3, 5, 8, 0), fs), u"05/03/2024");
  EXPECT_EQ(TimeToStr(DT(2024, 3, 5, 8, 0), fs), u"08:00:00");
}

TEST(StrToDateTime, StrictDateForms) {
  // "14/12" takes its year from the clock, so the clock is pinned to the same date as the window
  // in Fixed.
  TClockAt clock(DT(2024, 6, 1, 12, 0));
  const TFormatSettings fs = Fixed();
  struct Case { const char16_t* text; bool ok; TDateTime want; };
  // Two-digit years fall between 1949 and 2048 here: the clock's year 2024 less the window of 75
  // gives 1949, so 48 becomes 2048 and 51 stays 1951. A closing separator is accepted after a full
  // date but not after a day and month alone.
  const Case cases[] = {
      {u"14/12/2026", true, DT(2026, 12, 14)},
      {u" 14 / 12 / 2026 ", true, DT(2026, 12, 14)},
      {u"14/12/2026/", true, DT(2026, 12, 14)},
      {u"14/12", true, DT(2024, 12, 14)},        // the clock's year
      {u"1/2/48", true, DT(2048, 2, 1)},          // the two-digit-year window
      {u"1/2/51", true, DT(1951, 2, 1)},
      {u"1/2/0048", true, DT(48, 2, 1)},          // four digits are taken as written
      {u"31/02/2026", false, 0},
      {u"14-12-2026", false, 0},
      {u"14/12/2026x", false, 0},
      {u"14/12/", false, 0},
      {u"12345/1/2020", false, 0},
      {u"", false, 0},
      {u"/", false, 0},
  };
  for (const auto& c : cases) {
    // No case expects -7, so finding it again shows that a refused text left the variable alone.
    TDateTime v = -7;
    EXPECT_EQ(TryStrToDate(c.text, v, fs), c.ok) << ToUTF8(c.text);
    EXPECT_EQ(v, c.ok ? c.want : -7) << ToUTF8(c.text);
  }
}

TEST(StrToDateTime, StrictTimeAndDateTimeForms) {
  TClockAt clock(DT(2024, 6, 1, 12, 0));
  const TFormatSettings fs = Fixed();
  struct Case { const char16_t* text; bool ok; TDateTime want; };
  // Digits after the point are a decimal fraction of a second: ".5" is 500 milliseconds, and
  // ".1234" is cut to 123. The marker may stand before or after the time. With a marker, hour 13
  // is refused and 12 AM is 0.
  const Case times[] = {
      {u"10:30", true, EncodeTime(10, 30, 0, 0)},
      {u"10", true, EncodeTime(10, 0, 0, 0)},
      {u"10:30:15", true, EncodeTime(10, 30, 15, 0)},
      {u"10:30:15.5", true, EncodeTime(10, 30, 15, 500)},
      {u"10:30:15.1234", true, EncodeTime(10, 30, 15, 123)},
      {u"1:05 PM", true, EncodeTime(13, 5, 0, 0)},
      {u"pm 1:05", true, EncodeTime(13, 5, 0, 0)},
      {u"12:00 AM", true, 0},
      {u"13:00 PM", false, 0},
      {u"24:00", false, 0},
      {u"10:60", false, 0},
      {u"10:", false, 0},
      {u"10:30:15.", false, 0},
      {u"10:30x", false, 0},
  };
  for (const auto& c : times) {
    TDateTime v = -7;
    EXPECT_EQ(TryStrToTime(c.text, v, fs), c.ok) << ToUTF8(c.text);
    // The value is compared only on success, so these cases promise nothing about the variable
    // after a refused time.
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.want) << ToUTF8(c.text);
    }
  }
  // A time without a date is accepted and gives the bare fraction, which is that time on day 0. A
  // valid date does not rescue a wrong time: the whole text is refused.
  const Case dateTimes[] = {
      {u"14/12/2026 10:30", true, DT(2026, 12, 14, 10, 30)},
      {u"14/12/2026", true, DT(2026, 12, 14)},
      {u"10:30", true, EncodeTime(10, 30, 0, 0)},
      {u"14/12/2026 10:30 x", false, 0},
      {u"14/12/2026 25:00", false, 0},
  };
  for (const auto& c : dateTimes) {
    TDateTime v = -7;
    EXPECT_EQ(TryStrToDateTime(c.text, v, fs), c.ok) << ToUTF8(c.text);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.want) << ToUTF8(c.text);
    }
  }
  // Before 1899 the time of day is subtracted, as the engine stores it.
  TDateTime v;
  // The date is -1 and 06:00 is 0.25, giving -1.25. Adding the two would give -0.75, which reads
  // as 18:00 on 30/12/1899.
  ASSERT_TRUE(TryStrToDateTime(u"29/12/1899 06:00", v, fs));
  EXPECT_DOUBLE_EQ(v, -1.25);
}

TEST(StrToDateTime, RaisingFormsNameTheText) {
  // These forms take no settings, so the text is one that fails whatever the formats of the run
  // are.
  const struct { TDateTime (*parse)(StringView); const char16_t* want; } cases[] = {
      {StrToDate, u"'x' is not a valid date"},
      {StrToTime, u"'x' is not a valid time"},
      {StrToDateTime, u"'x' is not a valid date and time"},
  };
  for (const auto& c : cases) {
    try {
      // Must raise: the ADD_FAILURE after it is what catches a parse that quietly succeeds.
      c.parse(u"x");
      ADD_FAILURE() << ToUTF8(c.want);
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, c.want);
    }
  }
}

TEST(ISO8601, ReadsDatesTimesAndZones) {
  struct Case { const char16_t* text; bool ok; TDateTime want; };
  const TDateTime t = DT(2026, 12, 14, 10, 0);
  // Without a zone the time is taken as written. With one it is brought to universal time and then
  // to local: 10:00+02:00 is 08:00 and 10:00-0130 is 11:30. The expected values go through the
  // same local conversion, so the cases hold in any zone. A time needs at least hours and minutes,
  // and either a point or a comma may start the fraction.
  const Case cases[] = {
      {u"2026-12-14", true, DT(2026, 12, 14)},
      {u"20261214", true, DT(2026, 12, 14)},
      {u"2026-12-14T10:00:00", true, t},
      {u" 2026-12-14T10:00 ", true, t},
      {u"2026-12-14 10:00", true, t},
      {u"20261214T100000", true, t},
      {u"2026-12-14T10:00:00.250", true, DT(2026, 12, 14, 10, 0, 0, 250)},
      {u"2026-12-14T10:00:00,5", true, DT(2026, 12, 14, 10, 0, 0, 500)},
      {u"2026-12-14T10:00:00Z", true, UniversalTimeToLocal(t)},
      {u"2026-12-14T10:00:00+02:00", true, UniversalTimeToLocal(DT(2026, 12, 14, 8, 0))},
      {u"2026-12-14T10:00-0130", true, UniversalTimeToLocal(DT(2026, 12, 14, 11, 30))},
      {u"2026-02-30", false, 0},
      {u"2026-1-14", false, 0},
      {u"2026-12-14T25:00", false, 0},
      {u"2026-12-14T10", false, 0},
      {u"2026-12-14T10:00:00+", false, 0},
      {u"2026-12-14T10:00:00+2", false, 0},
      {u"2026-12-14T10:00:00Zx", false, 0},
      {u"2026-12-14x", false, 0},
      {u"", false, 0},
  };
  for (const auto& c : cases) {
    TDateTime v = -7;
    EXPECT_EQ(TryISO8601ToDateTime(c.text, v), c.ok) << ToUTF8(c.text);
    if (c.ok)
      EXPECT_NEAR(v, c.want, 1e-9) << ToUTF8(c.text);
    else
      EXPECT_EQ(v, -7) << ToUTF8(c.text);
  }
}

TEST(FormatSettings, LoadsNamesAndSeparatorsFromTheLocale) {
  TFormatSettings fr;
  LoadLocaleFormatSettings(fr, "fr_FR.UTF-8");
  // Months count from 0 for January and days from 0 for Sunday, so index 1 of the day names is
  // Monday.
  EXPECT_EQ(fr.LongMonthNames[0], u"janvier");
  EXPECT_EQ(fr.LongDayNames[0], u"dimanche");
  EXPECT_EQ(fr.DecimalSeparator, u',');
  EXPECT_EQ(fr.ListSeparator, u';');
  EXPECT_EQ(fr.CurrencyString, u"\u20AC");
  EXPECT_EQ(fr.CurrencyFormat, 3);
  EXPECT_EQ(fr.NegCurrFormat, 8);
  EXPECT_EQ(fr.ShortDateFormat, u"dd/mm/yyyy");  // date formats are never taken from the locale
  TFormatSettings c;
  LoadLocaleFormatSettings(c, "C");
  EXPECT_EQ(c.LongMonthNames[11], u"December");
  EXPECT_EQ(c.ShortDayNames[1], u"Mon");
  EXPECT_EQ(c.DecimalSeparator, u'.');
  EXPECT_EQ(c.ListSeparator, u',');
  EXPECT_EQ(c.CurrencyFormat, 2);  // ICU's "\u00A4\u00A00.00"
  TFormatSettings de;
  LoadLocaleFormatSettings(de, "de_DE");
  EXPECT_EQ(de.LongMonthNames[2], u"M\u00E4rz");
  // Only the names come from the locale; the order and the spaces are those of the format passed
  // in.
  EXPECT_EQ(FormatDateTime(u"dddd d mmmm yyyy", DT(2024, 3, 5), de), u"Dienstag 5 M\u00E4rz 2024");
}
