// The display texts and the lenient readings of dates, with the process-wide settings that the
// start-up fixed (dates day first), and the small numeric helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Libraries/UDateTime.h"
#include "Libraries/UMath.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

namespace {

// Whole days plus a fraction of a day: 1/1/2024 10:30 is 45292 + 0.4375. Adding is right only from
// 30/12/1899 on, as negative date values count the time of day away from zero.
TDateTime DT(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
  return EncodeDate(y, m, d) + EncodeTime(h, n, s, 0);
}

TDateTime gNow = 0;
TDateTime FixedClock() { return gNow; }

// Sets the clock for one scope. The destructor goes back to the default clock and not to the one
// before, so two of these must not be nested.
struct TClockAt {
  explicit TClockAt(TDateTime now) {
    gNow = now;
    SetClock(FixedClock);
  }
  ~TClockAt() { SetClock(nullptr); }
};

}  // namespace

TEST(UDateTime, FixedFormatsAfterStartUp) {
  // Reads the process-wide settings, so it also fails if another test changes them and does not
  // put them back.
  const TFormatSettings& fs = FormatSettings();
  EXPECT_EQ(fs.DateSeparator, u'/');
  EXPECT_EQ(fs.ShortDateFormat, u"dd/mm/yyyy");
  EXPECT_EQ(fs.LongDateFormat, u"dddd d mmmm yyyy");
  EXPECT_EQ(fs.TimeSeparator, u':');
  EXPECT_EQ(fs.ShortTimeFormat, u"hh:nn");
  EXPECT_EQ(fs.LongTimeFormat, u"hh:nn:ss");
  EXPECT_EQ(DateTimeToStr(DT(2024, 1, 1, 10, 30)), u"01/01/2024 10:30:00");
}

TEST(UDateTime, DisplayTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(DateTimeToDisplayStr(0), u"N/A");
  EXPECT_EQ(DateTimeToDisplayStr(-3.5), u"N/A");
  EXPECT_EQ(DateTimeToDisplayStr(nan), u"N/A");
  EXPECT_EQ(DateTimeToDisplayStr(DT(2024, 1, 1, 10, 30)), u"01/01/2024 10:30");
  // Day 0 is 30/12/1899, so half a day is noon of that date. Only 0 itself, negative values and
  // NaN count as no date.
  EXPECT_EQ(DateTimeToDisplayStr(0.5), u"30/12/1899 12:00");
  EXPECT_EQ(DateToDisplayStr(0), u"N/A");
  EXPECT_EQ(DateToDisplayStr(nan), u"N/A");
  // The time is cut off, not rounded: one minute before midnight is still the 14th.
  EXPECT_EQ(DateToDisplayStr(DT(2026, 12, 14, 23, 59)), u"14/12/2026");
}

// The translation layer's hooks decide both texts of DateToDisplayStr.
TEST(UDateTime, DateToDisplayStrGoesThroughTheTranslationHooks) {
  // The second hook takes the character at index 2 of the format it is given. With "dd/mm/yyyy"
  // that is '/', so it formats with "yyyy/mm"; the result 2026/12 proves that the hook got the
  // short date format.
  SetDateDisplayTranslation([](const String& t) { return u"[" + t + u"]"; },
                            [](const String& f, TDateTime v) { return FormatDateTime(u"yyyy" + f.substr(2, 1) + u"mm", v); });
  EXPECT_EQ(DateToDisplayStr(0), u"[N/A]");
  EXPECT_EQ(DateToDisplayStr(DT(2026, 12, 14)), u"2026/12");
  // The hooks are process-wide, so they must be removed or the texts of later tests would change.
  SetDateDisplayTranslation(nullptr, nullptr);
  EXPECT_EQ(DateToDisplayStr(DT(2026, 12, 14)), u"14/12/2026");
}

TEST(UDateTime, ISODayOfWeek) {
  EXPECT_EQ(ISODayOfWeek(DT(2026, 12, 13)), 7);  // Sunday
  EXPECT_EQ(ISODayOfWeek(DT(2026, 12, 14)), 1);  // Monday
  // A Saturday late in the evening: the time of day must not push the result on to Sunday.
  EXPECT_EQ(ISODayOfWeek(DT(2026, 12, 19, 23, 0)), 6);
}

TEST(UDateTime, TryStrToDateTimeLenient) {
  // Needed for "14/12", which takes its year from the clock; without a fixed one the expected date
  // would hold only in 2026.
  TClockAt clock(DT(2026, 6, 1, 9, 0));
  struct Case { const char16_t* text; bool ok; TDateTime want; };
  const Case cases[] = {
      {u"14/12/2026", true, DT(2026, 12, 14)},
      {u"14/12/2026 10:30", true, DT(2026, 12, 14, 10, 30)},
      {u"14/12", true, DT(2026, 12, 14)},     // the current year
      {u"10:30", true, EncodeTime(10, 30, 0, 0)},
      {u"1/2/26", true, DT(2026, 2, 1)},
      {u"14/2026/12", false, 0},             // middle part of four characters
      {u"14//2026", false, 0},               // or of none
      {u"14/12 10:30", false, 0},            // one date separator with a time
      {u"1/2/3/4", false, 0},
      {u"14/12/2026 10:30:00 x", false, 0},
      {u"2026", false, 0},
      {u"", false, 0},
  };
  for (const auto& c : cases) {
    // A value that no case expects. After a refusal it must still be there, so a caller's default
    // survives a failed reading.
    TDateTime v = -7;
    EXPECT_EQ(TryStrToDateTimeLenient(c.text, v), c.ok) << ToUTF8(c.text);
    EXPECT_DOUBLE_EQ(v, c.ok ? c.want : -7) << ToUTF8(c.text);
  }
}

// A two-digit year falls in the hundred years starting W = trunc(now / 365 - 50) years back.
TEST(UDateTime, TwoDigitYearsFollowTheWindow) {
  // On 1/1/2022 the day number is 44562: 44562 / 365 - 50 is 72.09, so the window starts 72 years
  // back, in 1950. On 31/12/2022 it is 73 years, in 1949. The other years give the same two
  // starts, so 48 has to be 2048 and 51 has to be 1951.
  for (int year = 2022; year <= 2026; ++year) {
    for (const TDateTime now : {DT(year, 1, 1), DT(year, 12, 31)}) {
      TClockAt clock(now);
      // A copy, so the window of the process-wide settings stays as it is.
      TFormatSettings fs = FormatSettings();
      fs.TwoDigitYearCenturyWindow = TwoDigitYearWindowAt(now);
      TDateTime v;
      ASSERT_TRUE(TryStrToDateTimeLenient(u"01/02/48", v, fs));
      EXPECT_EQ(v, DT(2048, 2, 1)) << year;
      ASSERT_TRUE(TryStrToDateTimeLenient(u"01/02/51", v, fs));
      EXPECT_EQ(v, DT(1951, 2, 1)) << year;
    }
  }
}

TEST(UDateTime, StrToDateTimeLenientDef) {
  TClockAt clock(DT(2026, 6, 1, 9, 0));
  struct Case { const char16_t* text; TDateTime want; };
  // The default 7 marks a refusal. One dot makes a number (45000.25 is day 45000 at 06:00), while
  // two dots are date separators. 2026-13-14 has the ISO form but no such month, and is not tried
  // as something else.
  const Case cases[] = {
      {u"n/a", 7},
      {u"N/A", 7},
      {u"", 7},
      {u"45000", 45000},
      {u"45000.25", 45000.25},
      {u"-2.5", -2.5},                         // '-' but no ISO date: a number
      {u"45000,25", 7},                        // the number reading takes only '.'
      {u"14.12.2026", DT(2026, 12, 14)},
      {u"14.12.2026 10:30", DT(2026, 12, 14, 10, 30)},
      {u"14.2026.12", 7},
      {u"1.2.3.4", 7},
      {u"2026-12-14T10:00:00", DT(2026, 12, 14, 10, 0)},
      {u"2026-12-14", DT(2026, 12, 14)},
      {u"2026-13-14", 7},
      {u"14/12/2026", DT(2026, 12, 14)},
      {u"soon", 7},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(StrToDateTimeLenientDef(c.text, 7), c.want) << ToUTF8(c.text);
  // Without a default, an unreadable text gives 0, which the display functions show as N/A.
  EXPECT_EQ(StrToDateTimeLenient(u"soon"), 0);
  EXPECT_EQ(StrToDateTimeLenient(u"14/12/2026"), DT(2026, 12, 14));
}

TEST(UDateTime, TryStrToDateTimeAuto) {
  struct Case { const char16_t* text; bool ok; TDateTime want; };
  // Stricter than the lenient reader: "14/12" without a year is refused, and so is a leading
  // blank. No case needs the current year, so the clock is not fixed.
  const Case cases[] = {
      {u"14/12/2026", true, DT(2026, 12, 14)},
      {u"14/12/2026 10:30", true, DT(2026, 12, 14, 10, 30)},
      {u"10:30", true, EncodeTime(10, 30, 0, 0)},
      {u"x14/12/2026", false, 0},
      {u" 14/12/2026", false, 0},
      {u"1430", false, 0},
      {u"14/12", false, 0},
      {u"31/02/2026", false, 0},
      {u"25:00", false, 0},
      {u"", false, 0},
  };
  for (const auto& c : cases) {
    TDateTime v = -7;
    EXPECT_EQ(TryStrToDateTimeAuto(c.text, v), c.ok) << ToUTF8(c.text);
    // Refused cases expect 0, so this reader overwrites the -7, whereas TryStrToDateTimeLenient
    // leaves the variable alone.
    EXPECT_DOUBLE_EQ(v, c.want) << ToUTF8(c.text);
  }
}

TEST(UMath, ClampMinMaxSwap) {
  EXPECT_EQ(ClampInteger(5, 1, 3), 3);
  EXPECT_EQ(ClampInteger(0, 1, 3), 1);
  EXPECT_EQ(ClampInteger(2, 1, 3), 2);
  EXPECT_EQ(ClampSingle(5.5f, 1, 3), 3.0f);
  EXPECT_EQ(ClampSingle(-1, 1, 3), 1.0f);
  // NaN passes through instead of becoming one of the limits, so callers have to test for it
  // themselves.
  EXPECT_TRUE(std::isnan(ClampSingle(std::nanf(""), 1, 3)));
  // Equal values give the second argument: -0 and +0 compare equal but keep their sign.
  EXPECT_TRUE(std::signbit(MinSingle(0.0f, -0.0f)));
  EXPECT_FALSE(std::signbit(MinSingle(-0.0f, 0.0f)));
  EXPECT_EQ(MinSingle(1, 2), 1.0f);
  EXPECT_EQ(MaxSingle(1, 2), 2.0f);
  EXPECT_TRUE(std::signbit(MaxSingle(0.0f, -0.0f)));
  int32_t a = 1, b = 2;
  SwapIntegers(a, b);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
}

// Random texts of date characters through every reader: a result or a refusal, nothing else.
TEST(UDateTime, RandomTextsAreReadOrRefused) {
  const char16_t alphabet[] = u"0123456789/:.-+ TZamp";
  // A fixed seed gives the same 3000 texts in each run, so a failure can be repeated.
  uint32_t state = 5;
  for (int k = 0; k < 3000; ++k) {
    String text;
    // Lengths run from 0 to 23, so the empty text is among them.
    const int length = k % 24;
    for (int i = 0; i < length; ++i) {
      state = state * 1103515245u + 12345u;
      // Uses the upper bits because the low bits of such a generator repeat after a few steps. The
      // - 1 keeps the terminating zero of the literal out of the choice.
      text.push_back(alphabet[(state >> 16) % (std::size(alphabet) - 1)]);
    }
    TDateTime v;
    // The results are not compared: these three calls only have to return, without an exception or
    // a crash.
    TryStrToDateTimeLenient(text, v);
    TryStrToDateTimeAuto(text, v);
    TryISO8601ToDateTime(text, v);
    const TDateTime d = StrToDateTimeLenientDef(text, 7);
    EXPECT_FALSE(std::isnan(d)) << ToUTF8(text);
  }
}
