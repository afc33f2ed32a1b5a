// FormatSettings: loading the user's locale from ICU and the start-up freeze. The record itself
// and its frozen flag live with Format in SysUtils.cpp.
#include "platform/rtl/FormatSettings.h"

#include <unicode/ucurr.h>
#include <unicode/udat.h>
#include <unicode/unum.h>

#include <cmath>
#include <cstdlib>

namespace vt {

namespace {

// ICU's name of a POSIX locale: "fr_FR.UTF-8@euro" -> "fr_FR"; "C", "POSIX" -> "en_US_POSIX".
std::string IcuLocaleName(std::string_view posix) {
  std::string name(posix.substr(0, posix.find_first_of(".@")));
  if (name.empty() || name == "C" || name == "POSIX") return "en_US_POSIX";
  return name;
}

String FromICU(const UChar* s, int32_t length) {
  if (length <= 0) return String();
  return String(reinterpret_cast<const char16_t*>(s), static_cast<size_t>(length));
}

String NumberSymbol(const UNumberFormat* f, UNumberFormatSymbol which) {
  UChar buf[32];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = unum_getSymbol(f, which, buf, 32, &status);
  return U_SUCCESS(status) ? FromICU(buf, n) : String();
}

String DateSymbol(const UDateFormat* f, UDateFormatSymbolType type, int32_t index) {
  UChar buf[64];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = udat_getSymbols(f, type, index, buf, 64, &status);
  return U_SUCCESS(status) ? FromICU(buf, n) : String();
}

bool IsPatternSpace(Char c) { return c == u' ' || c == 0x00A0 || c == 0x202F; }

// The platform's currency layouts from an ICU currency pattern ("#,##0.00\u00A0\u00A4",
// "\u00A4#,##0.00;(\u00A4#,##0.00)"): where the symbol stands, whether a space separates it, and
// whether negative amounts are written in parentheses.
void CurrencyLayoutsFromPattern(const String& pattern, TFormatSettings& fs) {
  const String positive = pattern.substr(0, pattern.find(u';'));
  const size_t symbol = positive.find(u'\u00A4');
  const size_t digit = positive.find_first_of(u"#0");
  if (symbol == String::npos || digit == String::npos) return;
  const bool before = symbol < digit;
  const bool spaced = before ? symbol + 1 < positive.size() && IsPatternSpace(positive[symbol + 1])
                             : symbol > 0 && IsPatternSpace(positive[symbol - 1]);
  fs.CurrencyFormat = before ? (spaced ? 2 : 0) : (spaced ? 3 : 1);
  const bool parentheses = pattern.find(u'(') != String::npos;
  if (parentheses)
    fs.NegCurrFormat = before ? (spaced ? 14 : 0) : (spaced ? 15 : 4);
  else
    fs.NegCurrFormat = before ? (spaced ? 9 : 1) : (spaced ? 8 : 5);
}

}  // namespace

void LoadLocaleFormatSettings(TFormatSettings& fs, std::string_view localeName) {
  const std::string loc = IcuLocaleName(localeName);
  UErrorCode status = U_ZERO_ERROR;
  if (UNumberFormat* nf = unum_open(UNUM_DECIMAL, nullptr, 0, loc.c_str(), nullptr, &status); U_SUCCESS(status)) {
    const String dec = NumberSymbol(nf, UNUM_DECIMAL_SEPARATOR_SYMBOL);
    const String grp = NumberSymbol(nf, UNUM_GROUPING_SEPARATOR_SYMBOL);
    if (dec.size() == 1) fs.DecimalSeparator = dec[0];
    if (grp.size() == 1) fs.ThousandSeparator = grp[0];
    fs.ListSeparator = fs.DecimalSeparator == u',' ? u';' : u',';
    unum_close(nf);
  }
  status = U_ZERO_ERROR;
  if (UNumberFormat* cf = unum_open(UNUM_CURRENCY, nullptr, 0, loc.c_str(), nullptr, &status); U_SUCCESS(status)) {
    const String symbol = NumberSymbol(cf, UNUM_CURRENCY_SYMBOL);
    if (!symbol.empty()) fs.CurrencyString = symbol;
    const int32_t decimals = unum_getAttribute(cf, UNUM_MAX_FRACTION_DIGITS);
    if (decimals >= 0 && decimals <= 18) fs.CurrencyDecimals = static_cast<uint8_t>(decimals);
    UChar buf[128];
    UErrorCode ps = U_ZERO_ERROR;
    const int32_t n = unum_toPattern(cf, false, buf, 128, &ps);
    if (U_SUCCESS(ps)) CurrencyLayoutsFromPattern(FromICU(buf, n), fs);
    unum_close(cf);
  }
  status = U_ZERO_ERROR;
  UDateFormat* df = udat_open(UDAT_DEFAULT, UDAT_DEFAULT, loc.c_str(), nullptr, 0, nullptr, 0, &status);
  if (U_SUCCESS(status)) {
    auto setIfAny = [](String& target, String value) {
      if (!value.empty()) target = std::move(value);
    };
    for (int m = 0; m < 12; ++m) {
      setIfAny(fs.LongMonthNames[m], DateSymbol(df, UDAT_MONTHS, m));
      setIfAny(fs.ShortMonthNames[m], DateSymbol(df, UDAT_SHORT_MONTHS, m));
    }
    // ICU's weekdays are indexed from 1 (Sunday), ours from 0 (Sunday).
    for (int d = 0; d < 7; ++d) {
      setIfAny(fs.LongDayNames[d], DateSymbol(df, UDAT_WEEKDAYS, d + 1));
      setIfAny(fs.ShortDayNames[d], DateSymbol(df, UDAT_SHORT_WEEKDAYS, d + 1));
    }
    setIfAny(fs.TimeAMString, DateSymbol(df, UDAT_AM_PMS, 0));
    setIfAny(fs.TimePMString, DateSymbol(df, UDAT_AM_PMS, 1));
    setIfAny(fs.EraName, DateSymbol(df, UDAT_ERAS, 1));
    udat_close(df);
  }
}

std::string UserLocaleName(const char* categoryVariable) {
  for (const char* var : {"LC_ALL", categoryVariable, "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return "C";
}

void GetFormatSettings() {
  if (FormatSettingsFrozen()) return;
  TFormatSettings& fs = FormatSettings();
  // Names first, then currency, then numbers, so each category's own locale has the last word.
  LoadLocaleFormatSettings(fs, UserLocaleName("LC_TIME"));
  TFormatSettings money;
  LoadLocaleFormatSettings(money, UserLocaleName("LC_MONETARY"));
  fs.CurrencyString = money.CurrencyString;
  fs.CurrencyFormat = money.CurrencyFormat;
  fs.NegCurrFormat = money.NegCurrFormat;
  fs.CurrencyDecimals = money.CurrencyDecimals;
  TFormatSettings numbers;
  LoadLocaleFormatSettings(numbers, UserLocaleName("LC_NUMERIC"));
  fs.DecimalSeparator = numbers.DecimalSeparator;
  fs.ThousandSeparator = numbers.ThousandSeparator;
  fs.ListSeparator = numbers.ListSeparator;
}

uint16_t TwoDigitYearWindowAt(TDateTime now) {
  const double w = std::trunc(now / 365 - 50);
  if (!(w > 0)) return 0;
  return w > 65535 ? 65535 : static_cast<uint16_t>(w);
}

void FixProcessFormatSettings(TDateTime now) {
  GetFormatSettings();
  FreezeFormatSettings();
  TFormatSettings& fs = FormatSettings();
  fs.DecimalSeparator = u'.';
  // Where the locale groups thousands with '.' (de_DE, it_IT, pt_BR), "1.234.567.89" would read as
  // nonsense and "1.000" as one: the ISO grouping, a narrow no-break space, is never read as a
  // decimal point.
  if (fs.ThousandSeparator == u'.') fs.ThousandSeparator = u'\u202F';
  fs.TwoDigitYearCenturyWindow = TwoDigitYearWindowAt(now);
}

}  // namespace vt
