// UCharsetConvert: turns bytes of declared or undeclared encoding into text. Maps charset names to
// code-page numbers, detects an encoding from a byte-order mark, the byte pattern, an XML
// declaration or an HTML meta charset, and decodes. The text-file reader (and through it the
// string lists' LoadFromFile) decodes every file here.
//
// Nothing raises for bad input: unknown charset names and unsupported code pages fall back to the
// ANSI code page (Windows-1252), incomplete trailing UTF-16 and UTF-32 units are dropped, invalid
// sequences become U+FFFD. Code pages other than UTF-8, UTF-16, UTF-32 and 1252 are decoded by ICU's
// converters. All functions are reentrant.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

enum TStringEncodingType : uint8_t { setUnknown, setCharset, setUnicode };

struct TStringEncoding {
  uint8_t BytesPerChar = 1;  // 1, 2 or 4 for setUnicode (UTF-8, UTF-16, UTF-32)
  TStringEncodingType Encoding = setUnknown;
  RawByteString BOM;         // the byte-order mark found at the start, empty when none
  bool BigEndian = false;    // for 2 and 4 bytes per character
  String Charset;            // "utf-8", "utf-16", "utf-32" or the declared name
};

// The code page of a charset name (ASCII case ignored): "utf-8" 65001, "us-ascii" 20127,
// "windows-N" N, "iso-8859-N" and "iso8859-N" 28590 + N, "koi8-r" 20866, "gb2312" 936,
// "iso-2022-jp" 932, "utf-16"/"utf-16le" 1200, "utf-16be" 1201, "utf-32"/"utf-32le" 12000,
// "utf-32be" 12001; -1 otherwise. After a prefix the leading decimal digits count, -1 for none.
int CharsetToCodePage(StringView charset);

// Decodes by charset name: empty, unknown and "us-ascii" names through the ANSI code page, "utf-8"
// as UTF-8, others through DecodeCodePage. "iso-2022-jp" is decoded as ISO-2022-JP (its code page
// number, 932, names Shift-JIS, which would garble it).
String DecodeCharset(const RawByteString& bytes, StringView charset);
// The bytes converted in that code page; when that yields no characters (unsupported code page),
// the bytes converted in the ANSI code page.
String DecodeCodePage(const RawByteString& bytes, int codePage);

TStringEncoding DetectStringEncoding(const RawByteString& bytes);
// Decodes as `encoding` says; setUnknown bytes become one character per byte with rawFallback,
// else go through the ANSI code page. A setUnicode encoding with another BytesPerChar than 1, 2
// or 4 is a programming error (assertion).
String DecodeWithEncoding(const RawByteString& bytes, const TStringEncoding& encoding, bool rawFallback);
String BytesToStringAutoDetect(const RawByteString& bytes, bool rawFallback);

// One byte per character and back, without a code page: the low 8 bits of each unit / the byte
// value as the character code.
RawByteString StringToRawBytes(StringView text);
String RawBytesToString(const RawByteString& bytes);

}  // namespace vt
