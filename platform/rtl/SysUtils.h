// SysUtils: the platform's text formatting and integer conversions, locale-free.
//
// `Format` follows the original platform: "%[index:][-][width][.precision]type" with the types
// d u e f g n m p s x (case-insensitive), '*' for a width or precision taken from the arguments,
// and "%%". A mismatch between a type and its argument raises EConvertError "Format '%s' invalid
// or incompatible with argument"; a missing argument "No argument for format '%s'".
// Floats use the process-wide FormatSettings: general float text has 15 significant digits and
// writes its exponent as "E", a '-' only when negative, and no leading zeros ("1E20", "1.5E-7").
// Everything here is reentrant.
#pragma once

#include <initializer_list>

#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Types.h"

namespace vt {

// One argument of Format (the platform's "array of const" entry).
class TVarRec {
 public:
  enum TKind : uint8_t { vtInteger, vtInt64, vtUInt64, vtExtended, vtCurrency, vtChar, vtString, vtPointer, vtBoolean };

  TVarRec(int v) : Kind(vtInteger), I(v) {}
  TVarRec(long v) : Kind(vtInt64), I(v) {}
  TVarRec(long long v) : Kind(vtInt64), I(v) {}
  TVarRec(unsigned v) : Kind(vtInt64), I(v) {}
  TVarRec(unsigned long v) : Kind(vtUInt64), U(v) {}
  TVarRec(unsigned long long v) : Kind(vtUInt64), U(v) {}
  TVarRec(short v) : Kind(vtInteger), I(v) {}
  TVarRec(unsigned short v) : Kind(vtInteger), I(v) {}
  TVarRec(signed char v) : Kind(vtInteger), I(v) {}
  TVarRec(unsigned char v) : Kind(vtInteger), I(v) {}
  TVarRec(double v) : Kind(vtExtended), D(v) {}
  TVarRec(float v) : Kind(vtExtended), D(v) {}
  TVarRec(long double v) : Kind(vtExtended), D(static_cast<double>(v)) {}
  TVarRec(Currency v) : Kind(vtCurrency), I(v.Value) {}
  TVarRec(char16_t v) : Kind(vtChar), C(v) {}
  TVarRec(char v) : Kind(vtChar), C(static_cast<uint8_t>(v)) {}
  TVarRec(bool v) : Kind(vtBoolean), I(v) {}
  TVarRec(const String& v) : Kind(vtString), S(&v) {}
  TVarRec(const char16_t* v) : Kind(vtString), P16(v) {}
  // Byte strings and C strings are taken as UTF-8.
  TVarRec(const RawByteString& v) : Kind(vtString), S8(&v) {}
  TVarRec(const char* v) : Kind(vtString), P8(v) {}
  TVarRec(const void* v) : Kind(vtPointer), Ptr(v) {}
  TVarRec(std::nullptr_t) : Kind(vtPointer), Ptr(nullptr) {}

  TKind Kind;
  union {
    int64_t I;
    uint64_t U;
    double D;
    char16_t C;
    const void* Ptr;
  };
  const String* S = nullptr;
  const char16_t* P16 = nullptr;
  const RawByteString* S8 = nullptr;
  const char* P8 = nullptr;

  // The text of a vtString or vtChar argument.
  String AsText() const;
};

using TVarRecs = std::initializer_list<TVarRec>;

String Format(StringView fmt, TVarRecs args);
String Format(StringView fmt, TVarRecs args, const TFormatSettings& settings);
// Byte-string twin: the format and the result are UTF-8.
RawByteString FormatRaw(std::string_view fmt, TVarRecs args);

enum TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// The platform's float writer. Precision is the count of significant digits (clamped to 1..17),
// digits the exponent's minimum digit count (ffExponent) or the count of decimals. "INF", "-INF"
// and "NAN" for the special values. Halves are rounded away from zero on the value's 17-digit
// decimal form.
String FloatToStrF(double value, TFloatFormat format, int precision, int digits);
String FloatToStrF(double value, TFloatFormat format, int precision, int digits, const TFormatSettings& settings);
// General float text with 15 significant digits.
String FloatToStr(double value);
String FloatToStr(double value, const TFormatSettings& settings);
// General float text with 15 significant digits whose fixed notation reaches down to a magnitude
// of 0.00001 (FloatToStr turns to "1E-5" below 0.0001): the float text of the tree writers and of
// the script-literal writer.
String FloatToStrFixedFrom1E5(double value);
String CurrToStr(Currency value);

// The platform's try-style float reading: blanks around the number, an optional sign, digits with
// the settings' decimal separator only (the process-wide one is '.') and an optional exponent;
// no thousands separators, no INF or NAN. False, value untouched, for anything else or a value
// beyond the double range; a value below it reads as zero. Locale-free.
bool TryStrToFloat(StringView s, double& value);
bool TryStrToFloat(StringView s, double& value, const TFormatSettings& settings);
// The platform's currency reading: the texts TryStrToFloat reads, converted exactly to 1/10,000
// units from their digits (no double on the way: "1234567890123.4567" keeps its last digit),
// digits past the fourth decimal rounded halves to even. False, value untouched, for any other
// text or a value outside the currency range. StrToCurr raises EConvertError "'%s' is not a
// valid floating point value" then.
bool TryStrToCurr(StringView s, Currency& value);
bool TryStrToCurr(StringView s, Currency& value, const TFormatSettings& settings);
Currency StrToCurr(StringView s);

String IntToStr(int64_t value);
String UIntToStr(uint64_t value);
// Upper-case hexadecimal, left-padded with '0' to at least `digits` characters.
String IntToHex(uint64_t value, int digits);

// Decimal integer with an optional sign (and the platform's '$' / "0x" hexadecimal prefixes);
// surrounding blanks are refused. StrToInt raises EConvertError "'%s' is not a valid integer value".
bool TryStrToInt(StringView s, int& value);
bool TryStrToInt64(StringView s, int64_t& value);
int StrToInt(StringView s);
int64_t StrToInt64(StringView s);
int StrToIntDef(StringView s, int def);
int64_t StrToInt64Def(StringView s, int64_t def);

// ASCII-only case conversions and blank trimming (characters <= ' '), as the platform's.
String UpperCase(StringView s);
String LowerCase(StringView s);
String Trim(StringView s);
String TrimLeft(StringView s);
String TrimRight(StringView s);
// Case-sensitive ordinal comparison: negative, 0 or positive.
int CompareStr(StringView a, StringView b);
bool SameStr(StringView a, StringView b);
// The text between single quotes, inner quotes doubled.
String QuotedStr(StringView s);
String StringOfChar(Char c, int count);
String IncludeTrailingPathDelimiter(StringView path);
String ExcludeTrailingPathDelimiter(StringView path);
String ExtractFilePath(StringView fileName);   // with its trailing '/'
String ExtractFileDir(StringView fileName);    // without it
String ExtractFileName(StringView fileName);
String ExtractFileExt(StringView fileName);    // with its '.'
String ChangeFileExt(StringView fileName, StringView ext);

}  // namespace vt
