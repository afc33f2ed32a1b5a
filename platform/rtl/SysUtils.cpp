// SysUtils: Format and the number writers. Float digits come from std::to_chars (locale-free,
// correctly rounded to 17 significant digits); every further rounding is done here on that
// decimal form, halves away from zero, which is how the original platform rounds.
#include "platform/rtl/SysUtils.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

// The defaults behind the overloads that take no settings: Format, FloatToStrF, FloatToStr,
// TryStrToFloat and TryStrToCurr. CurrToStr and FloatToStrFixedFrom1E5 read them directly. No lock
// guards this object or the flag below, so a write must not run beside another thread's
// conversion.
TFormatSettings gFormatSettings;
bool gFrozen = false;

// Widens byte by byte with no decoding, so it suits only ASCII text such as the output of
// std::to_string.
String Ascii(std::string_view s) { return String(s.begin(), s.end()); }

// A float as sign, digits d1 d2 ... (no leading zero) and exponent: value = 0.d1d2... x 10^Exponent.
struct TDecimal {
  bool Negative = false;
  std::string Digits;  // empty for zero
  // Counts the digits before the decimal point when positive: 1234.5 is "12345" with Exponent 4,
  // 0.25 is "25" with 0, and 0.03125 is "3125" with -1.
  int Exponent = 0;
};

// Prints the magnitude in scientific form and takes that text apart; the sign is read separately.
// The value must be finite, which the callers check first, since the parsing relies on finding an
// 'e'.
TDecimal ToDecimal(double v) {
  TDecimal d;
  d.Negative = std::signbit(v);
  // Zero keeps an empty digit string, which the writers below test for; negative zero still has
  // Negative set.
  if (v == 0) return d;
  char buf[64];
  // A precision of 16 counts the digits after the point, so with the one before it there are 17
  // significant digits.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, 16);
  std::string_view text(buf, r.ptr - buf);
  const auto e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') d.Digits.push_back(c);
  int exp10 = 0;
  // std::from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to
  // read.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp10);
  // The text has one digit before the point while TDecimal has none, hence the one added:
  // 1.2345e+03 becomes 0.12345 x 10^4.
  d.Exponent = exp10 + 1;
  while (!d.Digits.empty() && d.Digits.back() == '0') d.Digits.pop_back();
  return d;
}

// Keeps `count` leading digits, rounding half away from zero (count may be <= 0).
void RoundDigits(TDecimal& d, int count) {
  // Also guarantees that Digits[count] exists for the rounding test below when count is zero or
  // more.
  if (static_cast<int>(d.Digits.size()) <= count) return;
  // The first digit dropped would be a zero in front of the number, so the value rounds to zero
  // whatever its digits are.
  if (count < 0) {
    d.Digits.clear();
    return;
  }
  // The first dropped digit alone decides: at '5' or above the magnitude grows, whatever the sign.
  const bool up = d.Digits[count] >= '5';
  d.Digits.resize(count);
  if (up) {
    int i = count - 1;
    // The carry runs left through the nines: "1299" kept to 3 digits goes from "129" to "120",
    // then the 2 is raised to give "130", stored as "13".
    while (i >= 0 && d.Digits[i] == '9') {
      d.Digits[i] = '0';
      --i;
    }
    if (i >= 0) {
      ++d.Digits[i];
    } else {
      // Every kept digit was a nine, or none was kept. "999" to 2 digits becomes "00", then "10"
      // with the exponent one higher, so 0.999 turns into 0.1 x 10^1.
      d.Digits.insert(d.Digits.begin(), '1');
      d.Digits.pop_back();
      if (d.Digits.empty()) d.Digits = "1";
      ++d.Exponent;
      // With no digit kept, a leading digit of 5 or more still rounds up to one unit of the next
      // place: 0.5 at count 0 becomes "1" with Exponent 1, that is 1.
      if (count == 0) d.Digits = "1";
    }
  }
  while (!d.Digits.empty() && d.Digits.back() == '0') d.Digits.pop_back();
}

// Positions on either side of the stored digits read as '0', which supplies both the stripped
// trailing zeros and the zeros between the decimal point and the first digit.
char DigitAt(const TDecimal& d, int i) { return i >= 0 && i < static_cast<int>(d.Digits.size()) ? d.Digits[i] : '0'; }

// Fixed texts that ignore the settings and the requested format; a NaN gets no sign.
String SpecialText(double v) {
  if (std::isnan(v)) return u"NAN";
  return v < 0 ? u"-INF" : u"INF";
}

// `lowestFixedExponent`: the smallest decimal exponent (value = 0.d... x 10^exponent) still
// written in fixed notation; -3 (from 0.0001 on) for the platform's general format.
String GeneralText(double v, int precision, const TFormatSettings& fs, int lowestFixedExponent = -3) {
  // Rounding comes before the choice of notation because a carry can raise the exponent. At 15
  // digits it also hides binary noise: 0.1 + 0.2 has the 17 digits 0.30000000000000004 and is
  // written 0.3.
  TDecimal d = ToDecimal(v);
  RoundDigits(d, precision);
  // Returning before the sign is written makes negative zero a plain "0".
  if (d.Digits.empty()) return u"0";
  String out;
  if (d.Negative) out.push_back(u'-');
  const int n = static_cast<int>(d.Digits.size());
  // With precision 15, 1E14 has Exponent 15 and is written out in full, while 1E15 has 16 and goes
  // to scientific form. At the low end 0.0001 has Exponent -3 and stays fixed, and 0.00001 becomes
  // "1E-5".
  if (d.Exponent > precision || d.Exponent < lowestFixedExponent) {
    out.push_back(d.Digits[0]);
    if (n > 1) {
      out.push_back(fs.DecimalSeparator);
      for (int i = 1; i < n; ++i) out.push_back(d.Digits[i]);
    }
    out.push_back(u'E');
    // Back to one digit before the point, so the printed exponent is one less than the stored one.
    // It gets no '+' and no padding.
    const int e = d.Exponent - 1;
    if (e < 0) out.push_back(u'-');
    out += Ascii(std::to_string(std::abs(e)));
    return out;
  }
  if (d.Exponent <= 0) {
    out += u"0";
    out.push_back(fs.DecimalSeparator);
    // A zero or negative Exponent is the number of zeros after the point: 0.0001 has -3 and gives
    // "0." then "000" then "1".
    out.append(static_cast<size_t>(-d.Exponent), u'0');
    for (char c : d.Digits) out.push_back(c);
    return out;
  }
  // DigitAt fills in the zeros that were stripped, so 1200, held as "12" with Exponent 4, comes
  // out whole.
  for (int i = 0; i < d.Exponent; ++i) out.push_back(DigitAt(d, i));
  if (n > d.Exponent) {
    out.push_back(fs.DecimalSeparator);
    for (int i = d.Exponent; i < n; ++i) out.push_back(d.Digits[i]);
  }
  return out;
}

// Unlike GeneralText this keeps trailing zeros, so the mantissa has exactly `precision` digits,
// and it signs every exponent: 1234.5 with precision 5 and 3 exponent digits gives "1.2345E+003".
String ExponentText(double v, int precision, int expDigits, const TFormatSettings& fs) {
  TDecimal d = ToDecimal(v);
  RoundDigits(d, precision);
  String out;
  if (d.Negative && !d.Digits.empty()) out.push_back(u'-');
  out.push_back(DigitAt(d, 0));
  if (precision > 1) {
    out.push_back(fs.DecimalSeparator);
    for (int i = 1; i < precision; ++i) out.push_back(DigitAt(d, i));
  }
  // Zero has no leading digit to take an exponent from, so it is written with exponent 0.
  const int e = d.Digits.empty() ? 0 : d.Exponent - 1;
  out.push_back(u'E');
  out.push_back(e < 0 ? u'-' : u'+');
  String ed = Ascii(std::to_string(std::abs(e)));
  // expDigits is a minimum; a longer exponent is never cut.
  if (static_cast<int>(ed.size()) < expDigits) ed.insert(0, expDigits - ed.size(), u'0');
  return out + ed;
}

// Integer part and decimals of a fixed-point text; thousands separators when `thousands` is set.
String FixedDigits(const TDecimal& d0, int decimals, bool thousands, const TFormatSettings& fs, bool& isZero) {
  TDecimal d = d0;
  // Exponent digits stand before the point, so this count ends exactly at the last wanted decimal.
  // 1234.567 with 2 decimals keeps 4 + 2 digits, "123457". The count is negative for values far
  // below the last decimal, and these become zero.
  RoundDigits(d, d.Exponent + decimals);
  // Tells FloatText that nothing is left after rounding, so that -0.004 with 2 decimals is written
  // "0.00" and not "-0.00".
  isZero = d.Digits.empty();
  String intPart;
  if (d.Digits.empty() || d.Exponent <= 0) {
    intPart = u"0";
  } else {
    for (int i = 0; i < d.Exponent; ++i) intPart.push_back(DigitAt(d, i));
  }
  // A separator of 0 turns grouping off even for the formats that ask for it.
  if (thousands && fs.ThousandSeparator != 0) {
    String grouped;
    const int len = static_cast<int>(intPart.size());
    for (int i = 0; i < len; ++i) {
      // Counts from the right: a separator goes in wherever the digits still to come are a
      // multiple of three, and never before the first. "1234567" gets them at i = 1 and i = 4.
      if (i > 0 && (len - i) % 3 == 0) grouped.push_back(fs.ThousandSeparator);
      grouped.push_back(intPart[i]);
    }
    intPart = grouped;
  }
  if (decimals > 0) {
    intPart.push_back(fs.DecimalSeparator);
    // Decimal i lies at digit Exponent + i, which is before the stored digits for small values:
    // 0.01 is "1" with Exponent -1, so index -1 gives '0' and index 0 gives '1'.
    for (int i = 0; i < decimals; ++i) intPart.push_back(d.Digits.empty() ? '0' : DigitAt(d, d.Exponent + i));
  }
  return intPart;
}

// `amount` comes without a sign; the sign or parentheses are placed here. The default branches
// take the last layout, 3 or 15, together with every value outside the listed ones.
String CurrencyLayout(const String& amount, bool negative, const TFormatSettings& fs) {
  const String& c = fs.CurrencyString;
  if (!negative) {
    switch (fs.CurrencyFormat) {
      case 0: return c + amount;
      case 1: return amount + c;
      case 2: return c + u" " + amount;
      default: return amount + u" " + c;
    }
  }
  switch (fs.NegCurrFormat) {
    case 0: return u"(" + c + amount + u")";
    case 1: return u"-" + c + amount;
    case 2: return c + u"-" + amount;
    case 3: return c + amount + u"-";
    case 4: return u"(" + amount + c + u")";
    case 5: return u"-" + amount + c;
    case 6: return amount + u"-" + c;
    case 7: return amount + c + u"-";
    case 8: return u"-" + amount + u" " + c;
    case 9: return u"-" + c + u" " + amount;
    case 10: return amount + u" " + c + u"-";
    case 11: return c + u" " + amount + u"-";
    case 12: return c + u" -" + amount;
    case 13: return amount + u"- " + c;
    case 14: return u"(" + c + u" " + amount + u")";
    default: return u"(" + amount + u" " + c + u")";
  }
}

// The common end of all the float writers. `digits` depends on the format: the least number of
// exponent digits for ffExponent, the number of decimals for ffFixed, ffNumber and ffCurrency, and
// ignored for ffGeneral. `precision` matters only to ffGeneral and ffExponent.
String FloatText(double value, TFloatFormat format, int precision, int digits, const TFormatSettings& fs) {
  if (!std::isfinite(value)) return SpecialText(value);
  if (precision < 1) precision = 1;
  // ToDecimal yields 17 significant digits, so a higher precision would have nothing more to show.
  if (precision > 17) precision = 17;
  switch (format) {
    case ffGeneral:
      return GeneralText(value, precision, fs);
    case ffExponent:
      return ExponentText(value, precision, digits < 0 ? 0 : (digits > 4 ? 4 : digits), fs);
    case ffFixed:
    case ffNumber:
    case ffCurrency: {
      if (digits < 0) digits = 0;
      if (digits > 18) digits = 18;
      const TDecimal d = ToDecimal(value);
      bool isZero = false;
      // Only ffFixed goes without thousands separators.
      const String body = FixedDigits(d, digits, format != ffFixed, fs, isZero);
      const bool negative = d.Negative && !isZero;
      if (format == ffCurrency) return CurrencyLayout(body, negative, fs);
      return negative ? u"-" + body : body;
    }
  }
  return String();
}

[[noreturn]] void InvalidFormat(StringView fmt) {
  throw EConvertError(u"Format '" + String(fmt) + u"' invalid or incompatible with argument");
}

[[noreturn]] void MissingArgument(StringView fmt) { throw EConvertError(u"No argument for format '" + String(fmt) + u"'"); }

String IntDigits(uint64_t magnitude) { return Ascii(std::to_string(magnitude)); }

// Takes four bits at a time from the low end and inserts each in front; the do-while makes zero
// come out as "0" instead of an empty text.
String HexDigits(uint64_t v) {
  static const char kHex[] = "0123456789ABCDEF";
  String out;
  do {
    out.insert(out.begin(), kHex[v & 15]);
    v >>= 4;
  } while (v);
  return out;
}

}  // namespace

// Gives out the shared object itself, so a change made through the reference shows in the next
// call that uses the defaults.
TFormatSettings& FormatSettings() { return gFormatSettings; }
bool FormatSettingsFrozen() { return gFrozen; }
void FreezeFormatSettings() { gFrozen = true; }

// The text pointers are tried in a fixed order and the first one set wins; the 8-bit ones are
// decoded from UTF-8. With none set the result is empty.
String TVarRec::AsText() const {
  if (Kind == vtChar) return String(1, C);
  if (S) return *S;
  if (P16) return String(P16);
  if (S8) return UTF8Decode(*S8);
  if (P8) return UTF8Decode(P8);
  return String();
}

String Format(StringView fmt, TVarRecs args) { return Format(fmt, args, gFormatSettings); }

// Copies plain text through and expands each %[index:][-][width][.precision]type in that order.
// `next` is the argument to take next; '*' widths and precisions and the values all advance it. A
// malformed specifier, a mismatched type or a missing argument throws EConvertError, so no partial
// text is returned.
String Format(StringView fmt, TVarRecs args, const TFormatSettings& fs) {
  const TVarRec* argv = args.begin();
  const int argc = static_cast<int>(args.size());
  String out;
  out.reserve(fmt.size() + 16);
  int next = 0;
  const size_t n = fmt.size();
  size_t i = 0;
  auto takeArg = [&](int index) -> const TVarRec& {
    if (index >= argc) MissingArgument(fmt);
    return argv[index];
  };
  while (i < n) {
    const Char c = fmt[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    // A '%' at the very end has no type letter to follow.
    if (i >= n) InvalidFormat(fmt);
    if (fmt[i] == u'%') {
      out.push_back(u'%');
      ++i;
      continue;
    }
    // [index:]
    auto readNumber = [&](int& value) -> bool {
      if (i < n && fmt[i] == u'*') {
        // The star takes its argument before the value does, so "%*.*f" uses three in a row:
        // width, precision, value.
        const TVarRec& a = takeArg(next++);
        if (a.Kind != TVarRec::vtInteger && a.Kind != TVarRec::vtInt64) InvalidFormat(fmt);
        value = static_cast<int>(a.I);
        ++i;
        return true;
      }
      bool any = false;
      value = 0;
      while (i < n && fmt[i] >= u'0' && fmt[i] <= u'9') {
        // Stops growing once the value has nine digits, so it cannot exceed 999999999 and overflow
        // an int; further digits are still consumed.
        if (value < 100000000) value = value * 10 + (fmt[i] - u'0');
        ++i;
        any = true;
      }
      return any;
    };
    // [index:] is digits only; a '*' here is a width.
    {
      // Looks ahead with its own position, because digits are an index only if a ':' follows.
      // Otherwise `i` stays put and readNumber reads the same digits as a width.
      size_t k = i;
      int number = 0;
      while (k < n && fmt[k] >= u'0' && fmt[k] <= u'9') {
        if (number < 100000000) number = number * 10 + (fmt[k] - u'0');
        ++k;
      }
      if (k > i && k < n && fmt[k] == u':') {
        // The index also moves the sequence: after "%1:s" a plain "%s" takes argument 2.
        next = number;
        i = k + 1;
      }
    }
    bool left = false;
    if (i < n && fmt[i] == u'-') {
      left = true;
      ++i;
    }
    int width = -1;
    // -1 stands for no width. A negative width from '*' acts the same way, as the padding below
    // needs a width greater than the length of the piece.
    if (!readNumber(width)) width = -1;
    int precision = -1;
    if (i < n && fmt[i] == u'.') {
      ++i;
      // A '.' with no number after it means precision 0, not the default: "%.f" writes no
      // decimals.
      if (!readNumber(precision)) precision = 0;
    }
    if (i >= n) InvalidFormat(fmt);
    Char type = fmt[i++];
    // Type letters are matched without regard to case; this also means %x writes capital hex
    // digits.
    if (type >= u'a' && type <= u'z') type -= 32;
    const TVarRec& a = takeArg(next++);
    const bool isInt = a.Kind == TVarRec::vtInteger || a.Kind == TVarRec::vtInt64 || a.Kind == TVarRec::vtUInt64;
    const bool isFloat = a.Kind == TVarRec::vtExtended || a.Kind == TVarRec::vtCurrency;
    // A currency argument is held as an integer count of 1/10,000 units, so 12345 stands for
    // 1.2345.
    const double fv = a.Kind == TVarRec::vtCurrency ? static_cast<double>(a.I) / 10000.0 : a.D;
    String piece;
    switch (type) {
      case u'D':
      case u'U': {
        if (!isInt) InvalidFormat(fmt);
        bool neg = false;
        uint64_t mag;
        if (a.Kind == TVarRec::vtUInt64) {
          mag = a.U;
        } else if (type == u'U' && a.Kind == TVarRec::vtInteger) {
          // A 32-bit argument is cut to its own width first, so -1 gives 4294967295 and not the
          // 64-bit pattern 18446744073709551615.
          mag = static_cast<uint32_t>(a.I);
        } else if (type == u'U') {
          mag = static_cast<uint64_t>(a.I);
        } else {
          neg = a.I < 0;
          // Negating in unsigned arithmetic is defined even for INT64_MIN, whose magnitude does
          // not fit an int64_t.
          mag = neg ? 0 - static_cast<uint64_t>(a.I) : static_cast<uint64_t>(a.I);
        }
        piece = IntDigits(mag);
        // Precision is the least number of digits here. The zeros go in before the sign, so -5
        // with "%.3d" becomes "-005".
        if (precision > static_cast<int>(piece.size())) piece.insert(0, precision - piece.size(), u'0');
        if (neg) piece.insert(piece.begin(), u'-');
        break;
      }
      case u'X': {
        if (!isInt) InvalidFormat(fmt);
        // As with %u, a 32-bit argument shows only its own 32 bits: -1 gives FFFFFFFF.
        const uint64_t v = a.Kind == TVarRec::vtInteger ? static_cast<uint32_t>(a.I) : a.U;
        piece = HexDigits(v);
        if (precision > static_cast<int>(piece.size())) piece.insert(0, precision - piece.size(), u'0');
        break;
      }
      case u'E':
        if (!isFloat) InvalidFormat(fmt);
        // Here precision counts all significant digits of the mantissa, while for F, N and M it
        // counts decimals.
        piece = FloatText(fv, ffExponent, precision < 0 ? 15 : precision, 3, fs);
        break;
      case u'F':
        if (!isFloat) InvalidFormat(fmt);
        piece = FloatText(fv, ffFixed, 17, precision < 0 ? 2 : precision, fs);
        break;
      case u'G':
        if (!isFloat) InvalidFormat(fmt);
        piece = FloatText(fv, ffGeneral, precision < 0 ? 15 : precision, 3, fs);
        break;
      case u'N':
        if (!isFloat) InvalidFormat(fmt);
        piece = FloatText(fv, ffNumber, 17, precision < 0 ? 2 : precision, fs);
        break;
      case u'M':
        if (!isFloat) InvalidFormat(fmt);
        piece = FloatText(fv, ffCurrency, 17, precision < 0 ? fs.CurrencyDecimals : precision, fs);
        break;
      case u'P': {
        if (a.Kind != TVarRec::vtPointer) InvalidFormat(fmt);
        piece = HexDigits(reinterpret_cast<uintptr_t>(a.Ptr));
        piece.insert(0, 16 - piece.size(), u'0');
        break;
      }
      case u'S': {
        if (a.Kind != TVarRec::vtString && a.Kind != TVarRec::vtChar) InvalidFormat(fmt);
        piece = a.AsText();
        // For text, precision is a maximum length in Char units; it shortens and never pads.
        if (precision >= 0 && precision < static_cast<int>(piece.size())) piece.resize(precision);
        break;
      }
      default:
        InvalidFormat(fmt);
    }
    if (width > static_cast<int>(piece.size())) {
      if (left)
        piece.append(width - piece.size(), u' ');
      else
        piece.insert(0, width - piece.size(), u' ');
    }
    out += piece;
  }
  return out;
}

// Works in UTF-8 at both ends, so a width or precision inside still counts Chars of the decoded
// text, not bytes.
RawByteString FormatRaw(std::string_view fmt, TVarRecs args) { return UTF8Encode(Format(UTF8Decode(fmt), args)); }

String FloatToStrF(double value, TFloatFormat format, int precision, int digits) {
  return FloatText(value, format, precision, digits, gFormatSettings);
}

String FloatToStrF(double value, TFloatFormat format, int precision, int digits, const TFormatSettings& settings) {
  return FloatText(value, format, precision, digits, settings);
}

// Fifteen significant digits, which a double can carry from decimal text and back; the 17 that
// ToDecimal produces would show digits such as 0.10000000000000001 for 0.1.
String FloatToStr(double value) { return FloatText(value, ffGeneral, 15, 0, gFormatSettings); }
String FloatToStr(double value, const TFormatSettings& settings) { return FloatText(value, ffGeneral, 15, 0, settings); }

// Like FloatToStr but with the fixed range one decimal place wider: 0.00001 has Exponent -4 and
// stays "0.00001", while 0.000001 still becomes "1E-6".
String FloatToStrFixedFrom1E5(double value) {
  if (!std::isfinite(value)) return SpecialText(value);
  return GeneralText(value, 15, gFormatSettings, -4);
}

// Exact from the fixed-point value: a currency holds at most 19 digits, which general formatting
// writes in full (going through a double would write 1.2345 as 1.2344999999999999).
String CurrToStr(Currency value) {
  const bool negative = value.Value < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value.Value) : static_cast<uint64_t>(value.Value);
  String text = UIntToStr(magnitude / 10000);
  if (const uint64_t fraction = magnitude % 10000) {
    String digits = UIntToStr(fraction);
    // The remainder has lost its leading zeros and must be four places wide before trailing zeros
    // go: 10500 leaves 500, padded to "0500" and trimmed to "05", giving 1.05.
    digits.insert(0, 4 - digits.size(), u'0');
    while (digits.back() == u'0') digits.pop_back();
    text += gFormatSettings.DecimalSeparator;
    text += digits;
  }
  if (negative) text.insert(text.begin(), u'-');
  return text;
}

// Accepts spaces around the number, one sign, digits with at most one decimal separator, and an
// exponent; thousands separators are refused. `value` is written only when the result is true.
bool TryStrToFloat(StringView s, double& value, const TFormatSettings& settings) {
  size_t i = 0, n = s.size();
  while (i < n && s[i] == u' ') ++i;
  while (n > i && s[n - 1] == u' ') --n;
  // The number is copied to ASCII with '.' as its separator, checked, then read by from_chars.
  std::string text;
  // std::from_chars takes no leading '+', so only a minus is copied.
  if (i < n && (s[i] == u'+' || s[i] == u'-')) {
    if (s[i] == u'-') text.push_back('-');
    ++i;
  }
  int digits = 0, leadingExponent = 0;  // leadingExponent: decimal place of the first nonzero digit
  bool seenNonZero = false, fraction = false;
  for (; i < n; ++i) {
    const Char c = s[i];
    if (c >= u'0' && c <= u'9') {
      ++digits;
      if (c != u'0' && !seenNonZero) seenNonZero = true;
      // For a number of 1 or more this counts the integer digits from the first nonzero one (3 for
      // 123.4); below 1 it counts down the zeros after the separator (-2 for 0.001).
      if (!fraction && seenNonZero) ++leadingExponent;
      if (fraction && !seenNonZero) --leadingExponent;
      text.push_back(static_cast<char>(c));
    } else if (c == settings.DecimalSeparator && !fraction) {
      fraction = true;
      text.push_back('.');
    } else {
      break;
    }
  }
  // Refuses an empty text, a sign alone and a separator alone, but lets ".5" and "5." through.
  if (digits == 0) return false;
  int exponent = 0;
  if (i < n && (s[i] == u'e' || s[i] == u'E')) {
    text.push_back('e');
    ++i;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) text.push_back(static_cast<char>(s[i++]));
    const size_t start = i;
    bool negative = !text.empty() && text.back() == '-';
    for (; i < n && s[i] >= u'0' && s[i] <= u'9'; ++i) {
      text.push_back(static_cast<char>(s[i]));
      // The number kept here only helps to tell overflow from underflow, so it may stop growing;
      // `text` still has every digit.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - u'0');
    }
    if (i == start) return false;
    if (negative) exponent = -exponent;
  }
  // Whatever stopped the scan must have been the end of the text, so "12abc" fails.
  if (i != n) return false;
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ptr != text.data() + text.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small with the same error, so the decimal magnitude
    // decides. "1e-400" gives 1 - 400, below zero, and is accepted as a signed zero; "1e400" gives
    // 401 and is refused.
    if (!seenNonZero || leadingExponent + exponent < 0) {
      value = text[0] == '-' ? -0.0 : 0.0;
      return true;
    }
    return false;
  }
  if (r.ec != std::errc()) return false;
  value = v;
  return true;
}

bool TryStrToFloat(StringView s, double& value) { return TryStrToFloat(s, value, gFormatSettings); }

// Accepts the same syntax as TryStrToFloat but works on the decimal digits throughout, so no
// binary rounding enters. `value` is written only on success.
bool TryStrToCurr(StringView s, Currency& value, const TFormatSettings& settings) {
  size_t i = 0, n = s.size();
  while (i < n && s[i] == u' ') ++i;
  while (n > i && s[n - 1] == u' ') --n;
  bool negative = false;
  if (i < n && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  // The significant digits (leading zeros dropped) and the decimal place of the last one.
  std::string digits;
  int64_t place = 0;
  bool fraction = false, any = false;
  for (; i < n; ++i) {
    const Char c = s[i];
    if (c >= u'0' && c <= u'9') {
      any = true;
      // Each digit after the separator moves the last one a place down, leading zeros included:
      // "0.05" has digits "5" and place -2.
      if (fraction) --place;
      if (c != u'0' || !digits.empty()) digits.push_back(static_cast<char>(c));
    } else if (c == settings.DecimalSeparator && !fraction) {
      fraction = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  int64_t exponent = 0;
  if (i < n && (s[i] == u'e' || s[i] == u'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) negativeExponent = s[i++] == u'-';
    const size_t start = i;
    for (; i < n && s[i] >= u'0' && s[i] <= u'9'; ++i)
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - u'0');
    if (i == start) return false;
    if (negativeExponent) exponent = -exponent;
  }
  if (i != n) return false;
  if (digits.empty()) {
    value = Currency{0};
    return true;
  }
  // The value in 1/10,000 units is digits x 10^scale: the first `kept` digits (zeros after them
  // when scale is positive) make the whole units; of the digits dropped, the first (and whether
  // any later one is not zero) rounds halves to even. With kept below 0 every digit lies under a
  // tenth of a unit.
  const int64_t size = static_cast<int64_t>(digits.size());
  // The 4 scales to 1/10,000 units. "12.345" has 5 digits and place -3, so kept is 6 and the units
  // are 123450, the last zero being filled in.
  const int64_t kept = size + place + exponent + 4;
  if (kept > 19) return false;  // 10^19 units and more, whatever the digits
  unsigned __int128 units = 0;
  for (int64_t k = 0; k < kept; ++k)
    units = units * 10 + (k < size ? static_cast<unsigned>(digits[static_cast<size_t>(k)] - '0') : 0u);
  if (kept >= 0 && kept < size) {
    const int first = digits[static_cast<size_t>(kept)] - '0';
    const bool rest = digits.find_first_not_of('0', static_cast<size_t>(kept) + 1) != std::string::npos;
    // Ties go to the even unit, unlike the halves away from zero used when formatting: "0.00015"
    // has 1 unit and a tie, giving 2, while "0.00025" has 2 units and stays at 2.
    if (first > 5 || (first == 5 && (rest || (units & 1) != 0))) ++units;
  }
  // The negative side reaches one unit further, to 2^63. Up to 19 kept digits can exceed 64 bits
  // once scaled or rounded, hence the 128-bit sum compared before narrowing.
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (negative ? 0 : 1);
  if (units > limit) return false;
  value = Currency{negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(units)) : static_cast<int64_t>(units)};
  return true;
}

bool TryStrToCurr(StringView s, Currency& value) { return TryStrToCurr(s, value, gFormatSettings); }

Currency StrToCurr(StringView s) {
  Currency v;
  if (!TryStrToCurr(s, v)) throw EConvertError(u"'" + String(s) + u"' is not a valid floating point value");
  return v;
}

String IntToStr(int64_t value) { return Ascii(std::to_string(value)); }
String UIntToStr(uint64_t value) { return Ascii(std::to_string(value)); }

String IntToHex(uint64_t value, int digits) {
  String s = HexDigits(value);
  if (digits > static_cast<int>(s.size())) s.insert(0, digits - s.size(), u'0');
  return s;
}

// Reads an optional sign, then decimal digits or hexadecimal ones after "$" or "0x". Spaces are
// not trimmed, so " 5" fails, and `value` is set only on success.
bool TryStrToInt64(StringView s, int64_t& value) {
  size_t i = 0;
  const size_t n = s.size();
  bool neg = false;
  if (i < n && (s[i] == u'-' || s[i] == u'+')) {
    neg = s[i] == u'-';
    ++i;
  }
  int base = 10;
  if (i < n && s[i] == u'$') {
    base = 16;
    ++i;
  } else if (i + 1 < n && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  // Refuses an empty text as well as a sign or a hex prefix with no digits after it.
  if (i >= n) return false;
  uint64_t v = 0;
  for (; i < n; ++i) {
    const Char c = s[i];
    int dgt;
    if (c >= u'0' && c <= u'9')
      dgt = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f')
      dgt = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F')
      dgt = c - u'A' + 10;
    else
      return false;
    // Tests before multiplying, as a wrapped product could look valid; it holds exactly when v *
    // base + dgt would pass UINT64_MAX.
    if (v > (UINT64_MAX - dgt) / base) return false;
    v = v * base + dgt;
  }
  if (base == 10) {
    // Decimal text must fit the signed range, with the negative limit one larger so that INT64_MIN
    // can be read.
    if (neg ? v > static_cast<uint64_t>(INT64_MAX) + 1 : v > static_cast<uint64_t>(INT64_MAX)) return false;
    value = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  } else {
    // Hexadecimal text is taken as a bit pattern, so all 64 bits may be used: "$FFFFFFFFFFFFFFFF"
    // is -1.
    value = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  }
  return true;
}

bool TryStrToInt(StringView s, int& value) {
  int64_t v;
  if (!TryStrToInt64(s, v)) return false;
  // Hexadecimal texts may give the full 32-bit pattern ("$FFFFFFFF" = -1), as the platform's.
  if (v < INT32_MIN || v > UINT32_MAX) return false;
  // Values from 2^31 to 2^32 - 1 pass only for hexadecimal text; the decimal "4294967295" is
  // refused.
  if (v > INT32_MAX) {
    bool hex = false;
    for (Char c : s)
      if (c == u'$' || c == u'x' || c == u'X') hex = true;
    if (!hex) return false;
  }
  value = static_cast<int>(static_cast<uint32_t>(v));
  return true;
}

int StrToInt(StringView s) {
  int v;
  if (!TryStrToInt(s, v)) throw EConvertError(u"'" + String(s) + u"' is not a valid integer value");
  return v;
}

int64_t StrToInt64(StringView s) {
  int64_t v;
  if (!TryStrToInt64(s, v)) throw EConvertError(u"'" + String(s) + u"' is not a valid integer value");
  return v;
}

// The default also covers numbers out of range, not just malformed text.
int StrToIntDef(StringView s, int def) {
  int v;
  return TryStrToInt(s, v) ? v : def;
}

int64_t StrToInt64Def(StringView s, int64_t def) {
  int64_t v;
  return TryStrToInt64(s, v) ? v : def;
}

// Changes only the letters a to z; accented and other non-ASCII letters stay as they are, whatever
// the locale.
String UpperCase(StringView s) {
  String r(s);
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c -= 32;
  return r;
}

String LowerCase(StringView s) {
  String r(s);
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c += 32;
  return r;
}

// Removes every code unit up to and including the space, so tabs, line breaks and other control
// characters go too.
String Trim(StringView s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return String(s.substr(b, e - b));
}

String TrimLeft(StringView s) {
  size_t b = 0;
  while (b < s.size() && s[b] <= u' ') ++b;
  return String(s.substr(b));
}

String TrimRight(StringView s) {
  size_t e = s.size();
  while (e > 0 && s[e - 1] <= u' ') --e;
  return String(s.substr(0, e));
}

// Orders by code unit value, not by language rules. A text that is the beginning of the other
// sorts first: "ab" against "abc" gives -1. Only the sign carries the order; the size is a
// difference of units or of lengths.
int CompareStr(StringView a, StringView b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

bool SameStr(StringView a, StringView b) { return a == b; }

// Doubles each quote inside, so it's becomes 'it''s'.
String QuotedStr(StringView s) {
  String r = u"'";
  for (Char c : s) {
    r.push_back(c);
    if (c == u'\'') r.push_back(c);
  }
  r.push_back(u'\'');
  return r;
}

String StringOfChar(Char c, int count) { return count > 0 ? String(count, c) : String(); }

String IncludeTrailingPathDelimiter(StringView path) {
  String r(path);
  // An empty path becomes "/", the root folder.
  if (r.empty() || r.back() != u'/') r.push_back(u'/');
  return r;
}

String ExcludeTrailingPathDelimiter(StringView path) {
  String r(path);
  // Removes a single '/', and leaves the path "/" alone so that the root does not turn into an
  // empty path.
  if (r.size() > 1 && r.back() == u'/') r.pop_back();
  return r;
}

String ExtractFilePath(StringView fileName) {
  const auto p = fileName.rfind(u'/');
  // Keeps the final '/', so this and ExtractFileName join back into the whole name; ExtractFileDir
  // drops it.
  return p == StringView::npos ? String() : String(fileName.substr(0, p + 1));
}

String ExtractFileDir(StringView fileName) {
  const auto p = fileName.rfind(u'/');
  if (p == StringView::npos) return String();
  // A file directly under the root keeps the '/', since cutting before it would leave nothing:
  // "/a.txt" gives "/".
  return p == 0 ? String(u"/") : String(fileName.substr(0, p));
}

String ExtractFileName(StringView fileName) {
  const auto p = fileName.rfind(u'/');
  return String(p == StringView::npos ? fileName : fileName.substr(p + 1));
}

String ExtractFileExt(StringView fileName) {
  const auto slash = fileName.rfind(u'/');
  const auto dot = fileName.rfind(u'.');
  // A dot before the last '/' belongs to a folder name, so "a.d/file" has no extension. The result
  // includes its dot, and only the last one counts: "x.tar.gz" gives ".gz".
  if (dot == StringView::npos || (slash != StringView::npos && dot < slash)) return String();
  return String(fileName.substr(dot));
}

String ChangeFileExt(StringView fileName, StringView ext) {
  const auto slash = fileName.rfind(u'/');
  auto dot = fileName.rfind(u'.');
  // With no extension to replace, the cut falls at the end and `ext` is appended. No dot is added,
  // so `ext` must bring its own: "a.txt" with ".bak" gives "a.bak".
  if (dot == StringView::npos || (slash != StringView::npos && dot < slash)) dot = fileName.size();
  return String(fileName.substr(0, dot)) + String(ext);
}

}  // namespace vt
