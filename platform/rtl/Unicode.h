// Unicode: conversions between UTF-16 texts, UTF-8 byte strings and the ANSI code page.
//
// The ANSI code page is Windows-1252 on every machine (a fixed table). Its five unassigned bytes
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the same value, so every byte string
// survives an ANSI round trip. Invalid UTF-8 decodes to U+FFFD, one per maximal invalid subpart
// (the rule of the platform's converter); an unpaired surrogate encodes as U+FFFD.
// All functions are reentrant and need no start-up.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

// Full UTF-8 encoder and decoder.
RawByteString UTF8Encode(StringView s);
String UTF8Decode(std::string_view s);
inline String UTF8ToString(std::string_view s) { return UTF8Decode(s); }

// True when the bytes form valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUTF8(std::string_view s);

// Windows-1252 conversions. A character the code page lacks becomes '?'.
String AnsiToString(std::string_view s);
RawByteString StringToAnsi(StringView s);
Char AnsiCharToChar(uint8_t b);
// The Windows-1252 byte of a character, or -1 when the code page lacks it.
int CharToAnsiByte(Char c);

// UTF-8 text of a String for C and C++ interfaces (what(), file names, logs).
inline std::string ToUTF8(StringView s) { return UTF8Encode(s); }
// String from a UTF-8 literal or C string written in the program's sources.
inline String U(std::string_view utf8) { return UTF8Decode(utf8); }

// Widening of a byte string one byte per character (Latin-1), and its inverse that keeps the low
// byte of every character. Used where a Part copies bytes into a text unchanged.
String BytesToLatin1(std::string_view s);
RawByteString Latin1ToBytes(StringView s);

}  // namespace vt
