// The process-wide format settings after the core library's start-up: numbers written with '.'
// and read with '.' or ',' whatever the locale of the run (this suite also runs under fr_FR), the
// user's locale loaded once and frozen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Libraries/Strings.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/SysUtils.h"

using namespace vt;

TEST(FormatSettingsStartUp, NumbersAreNeutralInEveryLocale) {
  EXPECT_EQ(StrToFloatNeutral(u"3,5"), 3.5);
  EXPECT_EQ(StrToFloatNeutral(u"3.5"), 3.5);
  EXPECT_EQ(StrToFloatDefNeutral(u"3,5", 0), 3.5);
  double v = 0;
  EXPECT_TRUE(TryStrToFloat(u"3.5", v));  // the try-style reading takes only '.'
  EXPECT_EQ(v, 3.5);
  EXPECT_FALSE(TryStrToFloat(u"3,5", v));
  EXPECT_EQ(FloatToStr(3.5), u"3.5");
  EXPECT_EQ(Format(u"%.2f|%g", {3.5, 0.25}), u"3.50|0.25");
  EXPECT_EQ(FormatSettings().DecimalSeparator, u'.');
}

TEST(FormatSettingsStartUp, LocaleLoadedOnceAndFrozen) {
  ASSERT_TRUE(FormatSettingsFrozen());
  const TFormatSettings& fs = FormatSettings();
  const std::string locale = UserLocaleName("LC_TIME");
  TFormatSettings expected;
  LoadLocaleFormatSettings(expected, locale);
  EXPECT_EQ(fs.LongMonthNames, expected.LongMonthNames) << locale;
  EXPECT_EQ(fs.ShortDayNames, expected.ShortDayNames) << locale;
  if (locale.rfind("fr_FR", 0) == 0) {
    EXPECT_EQ(fs.LongMonthNames[0], u"janvier");
  }
  // The window of today: trunc(now / 365 - 50).
  EXPECT_NEAR(fs.TwoDigitYearCenturyWindow, TwoDigitYearWindowAt(Now()), 1);

  // A reload after a change of the user's locale does nothing.
  const char* old = std::getenv("LC_ALL");
  const std::string saved = old ? old : "";
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  GetFormatSettings();
  if (old)
    setenv("LC_ALL", saved.c_str(), 1);
  else
    unsetenv("LC_ALL");
  EXPECT_EQ(fs.LongMonthNames, expected.LongMonthNames);
  EXPECT_EQ(fs.DecimalSeparator, u'.');
}

// Grouped numbers and currency never use the decimal point as the thousands separator: where the
// locale groups with '.', U+202F takes its place. The suite runs under each of these locales.
TEST(FormatSettingsStartUp, ThousandsNeverLookLikeTheDecimalPoint) {
  struct Case { const char* locale; const char16_t* grouped; const char16_t* rounded; const char16_t* money; };
  const Case cases[] = {
      {"de_DE", u"1\u202F234\u202F567.89", u"1\u202F000", u"1\u202F234.50 \u20AC"},
      {"it_IT", u"1\u202F234\u202F567.89", u"1\u202F000", u"1\u202F234.50 \u20AC"},
      {"pt_BR", u"1\u202F234\u202F567.89", u"1\u202F000", u"R$ 1\u202F234.50"},
      {"fr_FR", u"1\u202F234\u202F567.89", u"1\u202F000", u"1\u202F234.50 \u20AC"},
      {"C", u"1,234,567.89", u"1,000", u"$ 1,234.50"},
  };
  const std::string locale = UserLocaleName("LC_NUMERIC");
  EXPECT_NE(FormatSettings().ThousandSeparator, u'.');
  for (const auto& c : cases) {
    if (locale.rfind(c.locale, 0) != 0) continue;
    EXPECT_EQ(Format(u"%n", {1234567.891}), c.grouped) << locale;
    EXPECT_EQ(Format(u"%.0n", {999.5}), c.rounded) << locale;
    EXPECT_EQ(Format(u"%m", {1234.5}), c.money) << locale;
    return;
  }
}
