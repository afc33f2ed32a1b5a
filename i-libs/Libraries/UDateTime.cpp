// UDateTime: the lenient reading decides by counting separators before it hands the text to the
// platform's strict parsers, so a text is never read in a form the user did not write.
#include "Libraries/UDateTime.h"

#include <atomic>

#include "Libraries/Strings.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

namespace {

// Null stands for no translation. The two pointers are stored and tested separately, so
// DateToDisplayStr works with one of them set.
std::atomic<TTranslateAppTextHook> gTranslateAppText{nullptr};
std::atomic<TTranslatedFormatDateTimeHook> gTranslatedFormatDateTime{nullptr};

}  // namespace

void SetFixedDateTimeFormats() {
  TFormatSettings& fs = FormatSettings();
  fs.DateSeparator = u'/';
  fs.ShortDateFormat = u"dd/mm/yyyy";
  fs.LongDateFormat = u"dddd d mmmm yyyy";
  fs.TimeSeparator = u':';
  fs.ShortTimeFormat = u"hh:nn";
  fs.LongTimeFormat = u"hh:nn:ss";
}

// DayOfWeek counts from 1 for Sunday; the shift moves Sunday to the end: Sunday 1 gives 6 % 7 + 1
// = 7, Monday 2 gives 7 % 7 + 1 = 1.
int ISODayOfWeek(TDateTime value) { return (DayOfWeek(value) + 5) % 7 + 1; }

String DateTimeToDisplayStr(TDateTime value) {
  // Written as a negated test because a comparison with NaN is false; "value <= 0" would let NaN
  // through to the formatting.
  if (!(value > 0)) return u"N/A";
  return FormatDateTime(u"dd/mm/yyyy hh:nn", value);
}

String DateToDisplayStr(TDateTime value) {
  if (!(value > 0)) {
    // One load into a local, so the pointer tested is the pointer called even when another thread
    // replaces the hook in between.
    const TTranslateAppTextHook translate = gTranslateAppText.load();
    return translate ? translate(u"N/A") : String(u"N/A");
  }
  const TTranslatedFormatDateTimeHook format = gTranslatedFormatDateTime.load();
  return format ? format(u"dd/mm/yyyy", value) : FormatDateTime(u"dd/mm/yyyy", value);
}

void SetDateDisplayTranslation(TTranslateAppTextHook translateAppText,
                               TTranslatedFormatDateTimeHook translatedFormatDateTime) {
  gTranslateAppText.store(translateAppText);
  gTranslatedFormatDateTime.store(translatedFormatDateTime);
}

bool TryStrToDateTimeLenient(StringView text, TDateTime& value, const TFormatSettings& settings) {
  const int64_t dateSeparators = CountChar(settings.DateSeparator, text);
  if (dateSeparators >= 3) return false;
  if (text.find(settings.TimeSeparator) != StringView::npos) {
    if (dateSeparators == 0) return TryStrToTime(text, value, settings);
    if (dateSeparators == 2) return TryStrToDateTime(text, value, settings);
    // A time beside a single date separator, as in "1/2 12:30", is refused: the day and month
    // would lack their year.
    return false;
  }
  if (dateSeparators == 1) return TryStrToDate(text, value, settings);
  if (dateSeparators == 2) {
    const size_t first = text.find(settings.DateSeparator);
    // Length of the part between the separators: "01/02/2024" has them at 2 and 5, so 5 - 2 - 1 =
    // 2 and it is read; "1//2024" gives 0 and fails.
    const size_t middle = text.find(settings.DateSeparator, first + 1) - first - 1;
    if (middle == 1 || middle == 2) return TryStrToDate(text, value, settings);
  }
  return false;
}

bool TryStrToDateTimeLenient(StringView text, TDateTime& value) {
  return TryStrToDateTimeLenient(text, value, FormatSettings());
}

TDateTime StrToDateTimeLenient(StringView text) { return StrToDateTimeLenientDef(text, 0); }

TDateTime StrToDateTimeLenientDef(StringView text, TDateTime def) {
  if (text.empty() || CompareTextFast(text, u"N/A") == 0) return def;
  // Left unset; it is returned only after a reader has reported success.
  TDateTime v;
  if (TryStrToDateTimeLenient(text, v)) return v;
  // When the ISO reading fails, a text with '-' still goes on to the count below, so a negative
  // number can be read as a float.
  if (text.find(u'-') != StringView::npos && TryISO8601ToDateTime(text, v)) return v;
  switch (CountChar(u'.', text)) {
    case 0:
    case 1:
      return TryStrToFloat(text, v) ? v : def;
    case 2: {
      // A copy, so the process-wide separator stays '/'. The time separator is kept, so
      // "01.02.2024 10:30" reads too.
      TFormatSettings dotted = FormatSettings();
      dotted.DateSeparator = u'.';
      return TryStrToDateTimeLenient(text, v, dotted) ? v : def;
    }
    default:
      return def;
  }
}

bool TryStrToDateTimeAuto(StringView text, TDateTime& value) {
  value = 0;
  // A leading space or sign also ends here, before a parser sees the text.
  if (text.empty() || text[0] < u'0' || text[0] > u'9') return false;
  const TFormatSettings& fs = FormatSettings();
  const bool hasDate = CountChar(fs.DateSeparator, text) >= 2;
  const bool hasTime = text.find(fs.TimeSeparator) != StringView::npos;
  bool ok;
  if (hasDate && hasTime)
    ok = TryStrToDateTime(text, value, fs);
  else if (hasDate)
    ok = TryStrToDate(text, value, fs);
  else if (hasTime)
    ok = TryStrToTime(text, value, fs);
  else
    return false;
  // Clears whatever a failed parser may have put into value.
  if (!ok) value = 0;
  return ok;
}

}  // namespace vt
