// The main window's rules that need no window: the version text, the SQL of the listing, the time
// cells and the status text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "app/FAnalyzerMain.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

// Covers splitting the text and the two version gates. A part that is missing or no number is
// expected as 0, so "2" and "1.x" both have minor 0. "3.4.5" is expected as 3 and 0, not 3 and 4.
TEST(AnalyzerRules, ParsesTheVersionText) {
  struct Case {
    const char16_t* Text;
    int32_t Major, Minor;
  };
  const Case cases[] = {
      {u"1.0", 1, 0}, {u"1.1", 1, 1}, {u"1.2", 1, 2}, {u"2", 2, 0}, {u"x.y", 0, 0},
      {u"1.x", 1, 0}, {u"", 0, 0},    {u"3.4.5", 3, 0},
  };
  for (const Case& c : cases) {
    // Both start at -1, a value no case expects, so a parse that leaves an output unset fails even
    // where 0 is the right answer.
    int32_t major = -1, minor = -1;
    ParseLogVersion(c.Text, major, minor);
    EXPECT_EQ(major, c.Major) << ToUTF8(c.Text);
    EXPECT_EQ(minor, c.Minor) << ToUTF8(c.Text);
  }
  EXPECT_FALSE(LogNewerThan10(1, 0));
  EXPECT_TRUE(LogNewerThan10(1, 1));
  EXPECT_TRUE(LogNewerThan10(2, 0));
  EXPECT_FALSE(LogNewerThan10(0, 9));
  EXPECT_FALSE(LogHasThreadID(1, 1));
  EXPECT_TRUE(LogHasThreadID(1, 2));
  // 2.0 has the thread column although its minor is 0, so the minor may only decide while the
  // major is 1.
  EXPECT_TRUE(LogHasThreadID(2, 0));
}

// The four lines reach the database (and the SQL trace) character for character.
TEST(AnalyzerRules, BuildsTheListingSQL) {
  const String line1 =
      u"select ROWID, LOG_TIME, CLIENT_IP, CLIENT_NAME,  MACHINE_USER, PROG_NAME, PROG_VERSION, USER_NAME,  ENTRY_CLASS, SUMMARY ";
  TLogFilter none;
  EXPECT_EQ(FilterSQLLines(none, 1, 2),
            (std::vector<String>{line1, u" , TSE_CLIENT_NAME, PROG_PID ", u" , THREAD_ID ",
                                 u" from LOG where 1=1 order by LOG_TIME desc"}));
  // A column the log lacks is selected as null under its own name, so the result has the same
  // columns for each version: 1.1 lacks only THREAD_ID, 1.0 all three.
  EXPECT_EQ(FilterSQLLines(none, 1, 1)[2], u" , null as THREAD_ID ");
  EXPECT_EQ(FilterSQLLines(none, 1, 0)[1], u" , null as TSE_CLIENT_NAME, null as PROG_PID ");
  EXPECT_EQ(FilterSQLLines(none, 1, 0)[2], u" , null as THREAD_ID ");
  EXPECT_EQ(FilterSQLLines(none, 2, 0)[2], u" , THREAD_ID ");

  struct Case {
    const char* What;
    int Box;  // -1: the summary
    const char16_t* Text;
    const char16_t* Where;
  };
  const Case cases[] = {
      {"client ip", 0, u"10.0.0.1", u"where 1=1 and client_ip='10.0.0.1'"},
      {"a quote", 1, u"O'Brien", u"where 1=1 and client_name='O''Brien'"},
      {"tse", 2, u"T", u"where 1=1 and tse_client_name='T'"},
      {"program", 3, u"P", u"where 1=1 and prog_name='P'"},
      {"version", 4, u"1.2", u"where 1=1 and prog_version='1.2'"},
      {"client user", 5, u"u", u"where 1=1 and MACHINE_USER='u'"},
      {"prog user", 6, u"u", u"where 1=1 and USER_NAME='u'"},
      {"class", 7, u"E", u"where 1=1 and ENTRY_CLASS='E'"},
      {"percent", -1, u"50%", u"where 1=1 and SUMMARY Like '%50/%%' escape '/'"},
      {"underscore and slash", -1, u"a_b/c", u"where 1=1 and SUMMARY Like '%a/_b//c%' escape '/'"},
      {"quote in summary", -1, u"it's", u"where 1=1 and SUMMARY Like '%it''s%' escape '/'"},
  };
  // Each case sets one field alone. Single quotes are doubled for the SQL literal; in the summary
  // %, _ and / also get a slash in front, so 50% becomes 50/% between the two outer wildcards and
  // matches a real percent sign.
  for (const Case& c : cases) {
    TLogFilter f;
    if (c.Box >= 0)
      f.Values[c.Box] = String(c.Text);
    else
      f.Summary = c.Text;
    EXPECT_EQ(FilterSQLLines(f, 1, 2)[3], u" from LOG " + String(c.Where) + u" order by LOG_TIME desc") << c.What;
  }
  TLogFilter all;
  all.Values[0] = u"a";
  all.Values[7] = u"b";
  all.Summary = u"c";
  EXPECT_EQ(FilterSQLLines(all, 1, 2)[3],
            u" from LOG where 1=1 and client_ip='a' and ENTRY_CLASS='b' and SUMMARY Like '%c%' escape '/' order by LOG_TIME desc");
}

TEST(AnalyzerRules, TimeCellsKeepMilliseconds) {
  // 0.5 ms steps: halves go to the even neighbour.
  EXPECT_EQ(LogTimeToCellData(0.5 / 86400000.0), 0);
  EXPECT_EQ(LogTimeToCellData(1.5 / 86400000.0), 2);
  // 2.5 goes down to 2 just as 1.5 goes up to 2; rounding halves away from zero would give 3 here.
  EXPECT_EQ(LogTimeToCellData(2.5 / 86400000.0), 2);
  // A quarter of a day is 86400000 / 4 = 21600000 ms, on top of 46000 whole days.
  EXPECT_EQ(LogTimeToCellData(46000.25), 46000LL * 86400000 + 21600000);
  const TDateTime midnight = EncodeDate(2024, 1, 2);
  EXPECT_EQ(TimeCellText(LogTimeToCellData(midnight)), u"02/01/2024");
  // The text drops the milliseconds, but the choice of its form still sees them.
  EXPECT_EQ(TimeCellText(LogTimeToCellData(midnight + EncodeTime(0, 0, 0, 1))), u"02/01/2024 00:00:00");
  EXPECT_EQ(TimeCellText(LogTimeToCellData(midnight + EncodeTime(13, 45, 6, 0))), u"02/01/2024 13:45:06");
}

// Every millisecond of the two seconds around midnight, near the calendar's day 0 and far from it:
// the cell shows the date alone only at exactly midnight, else the date of its own day and its time.
TEST(AnalyzerRules, TimeCellsShowTheDateAloneOnlyAtMidnight) {
  for (const TDateTime day : {EncodeDate(1899, 12, 31), EncodeDate(2024, 1, 2), EncodeDate(9999, 12, 31)}) {
    int y = 0, m = 0, d = 0;
    DecodeDate(day, y, m, d);
    char date[16];
    std::snprintf(date, sizeof date, "%02d/%02d/%04d", d, m, y);
    // Whole days are multiplied as integers, so adding ms gives exact cells with no rounding of a
    // fractional day.
    const int64_t midnight = static_cast<int64_t>(std::llround(day)) * 86400000;
    for (int64_t ms = -1000; ms < 1000; ++ms) {
      const int64_t cell = midnight + ms;
      const std::string text = ToUTF8(TimeCellText(cell));
      if (ms == 0) {
        ASSERT_EQ(text, date) << cell;
      } else if (ms > 0) {
        ASSERT_EQ(text, std::string(date) + " 00:00:00") << cell;
      } else {
        // The date takes 10 characters. From -1000 to -1 the time runs from 23:59:59.000 to
        // 23:59:59.999, so the seconds must be cut, not rounded.
        ASSERT_EQ(text.substr(10), " 23:59:59") << cell;  // the day before, with its time
        ASSERT_NE(text.substr(0, 10), date) << cell;
      }
    }
  }
}

TEST(AnalyzerRules, StatusTexts) {
  struct Case {
    int32_t Count;
    const char16_t* Text;
  };
  // 50000 itself already reads as more than 50000; 49999 is the last count shown as a number.
  const Case cases[] = {{0, u"No matching entries"}, {1, u"1 entry"}, {2, u"2 entries"},
                        {49999, u"49999 entries"},   {50000, u"More than 50000 entries"}};
  for (const Case& c : cases) EXPECT_EQ(EntryCountText(c.Count), c.Text) << c.Count;
}

}  // namespace
}  // namespace vt
