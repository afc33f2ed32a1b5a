// UCharsetConvert: the charset table, the detection steps in their fixed order and the decoders.
// UTF-8, UTF-16, UTF-32 and Windows-1252 are decoded here; the other code pages by ICU converters
// opened per call (ICU shares their tables; a converter object is never shared between threads).
#include "Libraries/UCharsetConvert.h"

#include <unicode/ucnv.h>

#include <string>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

constexpr Char kReplacement = 0xFFFD;
constexpr int kCodePageUTF8 = 65001;
constexpr int kCodePageAnsi = 1252;
// DecodeCharset passes this straight to DecodeCodePage, because the number CharsetToCodePage gives
// for the same name is 932.
constexpr int kCodePageISO2022JP = 50220;

// Only A to Z change, so matching a charset name doesn't depend on the locale.
String LowerAscii(StringView s) {
  String r(s);
  for (Char& c : r)
    if (c >= u'A' && c <= u'Z') c += 32;
  return r;
}

// substr clips at the end of `s`, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool StartsWith(StringView s, StringView prefix) { return s.substr(0, prefix.size()) == prefix; }

// The text after a charset prefix as a decimal integer; when it is not one, its leading digits;
// -1 when there are none (or they do not fit).
int NumberAfterPrefix(StringView rest) {
  // Worked cases: "1252" gives 1252, "1252x" gives 1252, "+1252x" gives -1 and an empty text gives
  // -1.
  size_t i = 0;
  bool negative = false;
  if (i < rest.size() && (rest[i] == u'+' || rest[i] == u'-')) negative = rest[i++] == u'-';
  const size_t digitsStart = i;
  int64_t v = 0;
  bool fits = true;
  for (; i < rest.size() && rest[i] >= u'0' && rest[i] <= u'9'; ++i) {
    // Once `v` passes INT32_MAX it stops growing, so a long run of digits can't overflow the
    // 64-bit value; the loop still runs on to find where the digits end.
    if (fits) v = v * 10 + (rest[i] - u'0');
    if (v > INT32_MAX) fits = false;
  }
  if (!fits || i == digitsStart) return -1;
  if (i == rest.size()) return static_cast<int>(negative ? -v : v);
  // Not a valid integer: its leading decimal digits, which a sign in front rules out.
  return digitsStart == 0 ? static_cast<int>(v) : -1;
}

String DecodeUTF16(const RawByteString& bytes, size_t start, bool bigEndian) {
  // The comparison comes first because the subtraction is unsigned and would wrap if `start` lay
  // past the end. Halving drops an odd last byte: 7 bytes from offset 2 give 2 units. Surrogates
  // are copied as they come, without checking that they pair up.
  const size_t count = start < bytes.size() ? (bytes.size() - start) / 2 : 0;
  String out(count, u'\0');
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + start;
  for (size_t k = 0; k < count; ++k, b += 2)
    out[k] = static_cast<Char>(bigEndian ? (b[0] << 8 | b[1]) : (b[1] << 8 | b[0]));
  return out;
}

// UTF-32 units to UTF-16: pairs above U+FFFF; surrogate values and values above U+10FFFF, which
// no character has, become U+FFFD.
String DecodeUTF32(const RawByteString& bytes, size_t start, bool bigEndian) {
  const size_t count = start < bytes.size() ? (bytes.size() - start) / 4 : 0;
  String out;
  // A lower bound only: each unit above U+FFFF adds two characters, so the string may still grow.
  out.reserve(count);
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + start;
  for (size_t k = 0; k < count; ++k, b += 4) {
    // The bytes are widened before shifting, since a uint8_t promotes to a signed int and a shift
    // by 24 could reach its sign bit.
    const uint32_t v = bigEndian ? (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3])
                                 : (uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]);
    if (v >= 0x10000 && v <= 0x10FFFF) {
      // U+1F600, for example, leaves 0xF600 after the subtraction: the upper bits 0x3D give 0xD83D
      // here and the low ten bits 0x200 give 0xDE00 on the next line.
      out.push_back(static_cast<Char>(0xD800 + ((v - 0x10000) >> 10)));
      out.push_back(static_cast<Char>(0xDC00 + ((v - 0x10000) & 0x3FF)));
    } else if (v < 0x10000 && (v < 0xD800 || v > 0xDFFF)) {
      out.push_back(static_cast<Char>(v));
    } else {
      out.push_back(kReplacement);
    }
  }
  return out;
}

// ICU's names for the code pages it converts (tried in order).
std::vector<std::string> ConverterNames(int codePage) {
  const std::string n = std::to_string(codePage);
  // Reverses the 28590 + N numbering of CharsetToCodePage: 28605 becomes "ISO-8859-15".
  if (codePage >= 28591 && codePage <= 28606) return {"ISO-8859-" + std::to_string(codePage - 28590)};
  switch (codePage) {
    case 20127: return {"US-ASCII"};
    case 20866: return {"KOI8-R"};
    case 21866: return {"KOI8-U"};
    case 50220:
    case 50221:
    case 50222: return {"ISO-2022-JP"};
    case 20932:
    case 51932: return {"EUC-JP"};
    case 51949: return {"EUC-KR"};
    case 54936: return {"GB18030"};
    case 65000: return {"UTF-7"};
    case 10000: return {"macintosh"};
    case 437:
    case 850:
    case 852:
    case 866: return {"ibm-" + n};
    // Two spellings for numbers without an entry above: 936 is tried as "windows-936", then as
    // "cp936".
    default: return {"windows-" + n, "cp" + n};
  }
}

String ConvertWithICU(const RawByteString& bytes, int codePage) {
  UConverter* converter = nullptr;
  for (const std::string& name : ConverterNames(codePage)) {
    // Each attempt needs a fresh status, because ICU functions return at once when they are handed
    // one that already holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    converter = ucnv_open(name.c_str(), &status);
    if (U_SUCCESS(status)) break;
    converter = nullptr;
  }
  // No name was accepted. The empty result makes DecodeCodePage fall back to the ANSI code page.
  if (!converter) return String();
  String out(bytes.size() * 2 + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(converter, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                            bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  // On overflow ICU still returns the full length needed, so one retry with exactly that size,
  // plus one unit for the terminating zero, is enough. The status must be cleared first or the
  // second call would do nothing.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n) + 1, u'\0');
    status = U_ZERO_ERROR;
    n = ucnv_toUChars(converter, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                      bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  }
  ucnv_close(converter);
  if (U_FAILURE(status) || n <= 0) return String();
  // Cuts off the unused zero units of the buffer, which would otherwise count as part of the text.
  out.resize(static_cast<size_t>(n));
  return out;
}

// The UTF-16 and UTF-32 cases start at offset 0, so a byte-order mark in the bytes is decoded like
// any other character; skipping it is done in DecodeWithEncoding.
String ConvertFromCodePage(const RawByteString& bytes, int codePage) {
  switch (codePage) {
    case kCodePageUTF8: return UTF8Decode(bytes);
    case kCodePageAnsi: return AnsiToString(bytes);
    case 1200: return DecodeUTF16(bytes, 0, false);
    case 1201: return DecodeUTF16(bytes, 0, true);
    case 12000: return DecodeUTF32(bytes, 0, false);
    case 12001: return DecodeUTF32(bytes, 0, true);
    default: return ConvertWithICU(bytes, codePage);
  }
}

// ASCII-case-insensitive search of `word` in bytes[from, to); npos when absent.
size_t FindNoCase(const RawByteString& bytes, std::string_view word, size_t from, size_t to) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (to > bytes.size()) to = bytes.size();
  // Written as a sum because `to - word.size()` would wrap around when the range is shorter than
  // the word.
  for (size_t i = from; i + word.size() <= to; ++i) {
    size_t k = 0;
    while (k < word.size() && lower(bytes[i + k]) == lower(word[k])) ++k;
    if (k == word.size()) return i;
  }
  return RawByteString::npos;
}

// The text from `from` up to the next double quote before `to`; empty when no quote closes it.
String QuotedValue(const RawByteString& bytes, size_t from, size_t to) {
  // The search itself runs to the end of the bytes, so a quote found at or after `to` has to be
  // rejected afterwards.
  const size_t end = bytes.find('"', from);
  if (end == RawByteString::npos || end >= to) return String();
  return BytesToLatin1(std::string_view(bytes).substr(from, end - from));
}

// The marks are views with a length because the UTF-32 ones contain zero bytes, at which a plain C
// string would end.
struct TMark {
  std::string_view Bytes;
  uint8_t BytesPerChar;
  bool BigEndian;
  const char16_t* Charset;
};

// Tested in this order: the UTF-32 little-endian mark begins with the UTF-16 one.
constexpr TMark kMarks[] = {
    {"\xEF\xBB\xBF", 1, false, u"utf-8"},
    {std::string_view("\xFF\xFE\x00\x00", 4), 4, false, u"utf-32"},
    {std::string_view("\x00\x00\xFE\xFF", 4), 4, true, u"utf-32"},
    {"\xFF\xFE", 2, false, u"utf-16"},
    {"\xFE\xFF", 2, true, u"utf-16"},
};

}  // namespace

int CharsetToCodePage(StringView charset) {
  const String n = LowerAscii(charset);
  if (n == u"utf-8") return 65001;
  if (n == u"us-ascii") return 20127;
  if (n == u"koi8-r") return 20866;
  if (n == u"gb2312") return 936;
  if (n == u"iso-2022-jp") return 932;
  if (n == u"utf-16" || n == u"utf-16le") return 1200;
  if (n == u"utf-16be") return 1201;
  if (n == u"utf-32" || n == u"utf-32le") return 12000;
  if (n == u"utf-32be") return 12001;
  // The number is taken as it stands, without checking that such a code page exists:
  // "windows-1251" gives 1251.
  if (StartsWith(n, u"windows-")) return NumberAfterPrefix(StringView(n).substr(8));
  if (StartsWith(n, u"iso-8859-")) return 28590 + NumberAfterPrefix(StringView(n).substr(9));
  if (StartsWith(n, u"iso8859-")) return 28590 + NumberAfterPrefix(StringView(n).substr(8));
  return -1;
}

String DecodeCharset(const RawByteString& bytes, StringView charset) {
  if (charset.empty()) return AnsiToString(bytes);
  // Has to come before the mapping below, which would turn this name into 932.
  if (LowerAscii(charset) == u"iso-2022-jp") return DecodeCodePage(bytes, kCodePageISO2022JP);
  // The mask turns the -1 of an unknown name into 65535, which the switch sends to the ANSI code
  // page.
  const int codePage = CharsetToCodePage(charset) & 0xFFFF;
  switch (codePage) {
    case kCodePageUTF8: return UTF8Decode(bytes);
    // Handled here so that bytes above 0x7F are read as Windows-1252; through DecodeCodePage,
    // 20127 would go to ICU's US-ASCII converter.
    case 20127:
    case 65535: return AnsiToString(bytes);
    default: return DecodeCodePage(bytes, codePage);
  }
}

String DecodeCodePage(const RawByteString& bytes, int codePage) {
  String text = ConvertFromCodePage(bytes, codePage);
  // An empty result is the only sign of failure. It also occurs when the input is too short for
  // one unit: a single byte given as 1200 yields no UTF-16 character and is then decoded as ANSI.
  return text.empty() ? AnsiToString(bytes) : text;
}

TStringEncoding DetectStringEncoding(const RawByteString& bytes) {
  const size_t n = bytes.size();
  for (const TMark& m : kMarks) {
    if (n >= m.Bytes.size() && std::string_view(bytes).substr(0, m.Bytes.size()) == m.Bytes) {
      // Both byte orders get the same Charset name, so a decoder must take the order from
      // BigEndian.
      return TStringEncoding{m.BytesPerChar, setUnicode, RawByteString(m.Bytes), m.BigEndian, m.Charset};
    }
  }
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  // Without a mark, a zero among the first two bytes hints at wide characters. The patterns below
  // recognise characters under U+0100, and the length checks keep the indexing inside the bytes.
  if (n >= 4 && (b[0] == 0 || b[1] == 0)) {
    if (n >= 8) {
      // Two whole units are required, such as 41 00 00 00 42 00 00 00, so UTF-32 without a mark is
      // recognised only from 8 bytes on.
      if (b[0] && !b[1] && !b[2] && !b[3] && b[4] && !b[5] && !b[6] && !b[7])
        return TStringEncoding{4, setUnicode, {}, false, u"utf-32"};
      if (!b[0] && !b[1] && !b[2] && b[3] && !b[4] && !b[5] && !b[6] && b[7])
        return TStringEncoding{4, setUnicode, {}, true, u"utf-32"};
    }
    // Two characters such as 41 00 42 00. UTF-32 units of this kind can't match, since their third
    // byte is zero.
    if (b[0] && !b[1] && b[2] && !b[3]) return TStringEncoding{2, setUnicode, {}, false, u"utf-16"};
    if (!b[0] && b[1] && !b[2] && b[3]) return TStringEncoding{2, setUnicode, {}, true, u"utf-16"};
  }
  TStringEncoding result;
  // The comparison is exact: lower case, at the very first byte and with the space. Anything else
  // is searched as HTML.
  if (std::string_view(bytes).substr(0, 6) == "<?xml ") {
    // Only a double-quoted encoding value inside the declaration counts.
    size_t end = bytes.find('>');
    if (end == RawByteString::npos) end = n;
    const size_t at = FindNoCase(bytes, "encoding=\"", 0, end);
    if (at != RawByteString::npos) result.Charset = QuotedValue(bytes, at + 10, end);
  } else {
    // The charset= of a content attribute between <head> and </head>, searched from the last '<'
    // of the first 10 bytes.
    const size_t lt = std::string_view(bytes).substr(0, 10).rfind('<');
    if (lt != std::string_view::npos) {
      const size_t head = FindNoCase(bytes, "<head>", lt, n);
      // A missing <head> is passed on as npos; adding 6 to npos would wrap to a small offset and
      // start a search near the beginning.
      const size_t headEnd = head == RawByteString::npos ? head : FindNoCase(bytes, "</head>", head + 6, n);
      if (headEnd != RawByteString::npos) {
        const size_t at = FindNoCase(bytes, "charset=", head + 6, headEnd);
        // The value ends at the quote that closes the whole content attribute: content="text/html;
        // charset=koi8-r" gives koi8-r.
        if (at != RawByteString::npos) result.Charset = QuotedValue(bytes, at + 8, headEnd);
      }
    }
  }
  // A declared utf-8 relies on the defaults of `result`, one byte per character and no mark, so
  // DecodeWithEncoding decodes it from the first byte. Without a declared name the encoding stays
  // setUnknown.
  if (!result.Charset.empty()) result.Encoding = LowerAscii(result.Charset) == u"utf-8" ? setUnicode : setCharset;
  return result;
}

String DecodeWithEncoding(const RawByteString& bytes, const TStringEncoding& encoding, bool rawFallback) {
  switch (encoding.Encoding) {
    case setCharset:
      return DecodeCharset(bytes, encoding.Charset);
    case setUnicode: {
      // Skips the mark. The limit matters when the caller pairs an encoding with shorter bytes
      // than it was detected on, as substr throws for a start beyond the end.
      const size_t start = encoding.BOM.size() < bytes.size() ? encoding.BOM.size() : bytes.size();
      switch (encoding.BytesPerChar) {
        case 1: return UTF8Decode(std::string_view(bytes).substr(start));
        case 2: return DecodeUTF16(bytes, start, encoding.BigEndian);
        case 4: return DecodeUTF32(bytes, start, encoding.BigEndian);
        default: VT_ASSERT_MSG(false, u"Unexpected BytesPerChar for a Unicode encoding");
      }
    }
    case setUnknown:
      break;
  }
  // `rawFallback` has no influence on a detected encoding. For undetected bytes it decides, for
  // instance, whether 0x80 becomes U+0080 or the euro sign of Windows-1252.
  return rawFallback ? RawBytesToString(bytes) : AnsiToString(bytes);
}

String BytesToStringAutoDetect(const RawByteString& bytes, bool rawFallback) {
  return DecodeWithEncoding(bytes, DetectStringEncoding(bytes), rawFallback);
}

RawByteString StringToRawBytes(StringView text) { return Latin1ToBytes(text); }
String RawBytesToString(const RawByteString& bytes) { return BytesToLatin1(bytes); }

}  // namespace vt
