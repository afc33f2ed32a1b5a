// Strings: the string toolbox of the whole system. Free functions that search, test, cut, replace,
// compare, convert and quote texts (UTF-16) and byte strings (the `Raw` twins), plus the three
// character tables the module builds at start-up.
//
// Conventions every function keeps:
// - positions are 1-based and 0 means "not found"; counts and lengths are never negative;
// - an empty argument is always accepted; out-of-range start positions are clamped, never raised;
// - names beginning with `Str` compare case-sensitively, with `Text` case-insensitively;
// - searches, tests and cuts take the subject first; replacements take old, new, then the subject;
//   counting takes the character, the text, then the start.
// Every function is reentrant. The tables are written only by BuildCharacterTables during the
// core library's start-up, before any other thread exists, and are read-only afterwards.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "platform/rtl/Types.h"

namespace vt {

class TStream;

// ---- Character tables (filled by BuildCharacterTables) ----

// Fills the ANSI upper-case table, the collation rank table and the ANSI character map.
void BuildCharacterTables();
// Releases the ANSI character map (the module's shut-down step).
void ReleaseCharacterTables();
// Byte b upper-cased in the ANSI code page (Windows-1252); entry 0 is 0.
uint8_t AnsiUpperCaseOf(uint8_t b);
// Rank 1..255 of byte b among all bytes sorted by the user locale ignoring case; entry 0 is 0.
uint8_t CollationRankOf(uint8_t b);
// The 256 characters of the ANSI code page, character b being byte b decoded.
const String& AnsiCharMap();
// The replacement of a character code below 256 with its diacritics removed ('\u00E9' -> 'e').
Char DiacriticFree(uint8_t code);

// ---- 1. Searching (1-based position, 0 when absent) ----

int PosStr(StringView s, StringView sub);
// First occurrence of sub from subStart on, at or after start; 0 when s or sub is empty, start < 1,
// subStart < 1, start > length of s or subStart > length of sub.
int PosStrEx(StringView s, StringView sub, int start, int subStart = 1);
// As PosStr/PosStrEx with A-Z lowered (ASCII letters only) in both texts.
int PosText(StringView s, StringView sub);
int PosTextEx(StringView s, StringView sub, int start, int subStart = 1);
int PosRaw(std::string_view s, std::string_view sub);
int PosRawEx(std::string_view s, std::string_view sub, int start, int subStart = 1);
int CharPos(StringView s, Char c);
// First position at or after start holding c; start < 1 counts as 1.
int CharPosEx(StringView s, Char c, int start);
int CharPosRaw(std::string_view s, char c, int start = 1);
// Last position at or before pos holding c; pos < 1 or pos >= length counts as the length.
int LastCharPos(StringView s, Char c, int pos);
// First position at or after start holding any character of chars; start < 1 counts as 1.
int PosOfAnyChar(StringView s, StringView chars, int start);
// Occurrences of c from start to the end; start < 1 counts as 1.
int CountChar(Char c, StringView s, int start = 1);

// ---- 2. Prefix and suffix tests ----

bool StrHasPrefix(StringView s, StringView prefix);
bool StrHasPrefixRaw(std::string_view s, std::string_view prefix);
bool StrHasPrefixMem(StringView s, const Char* p, int n);
bool StrHasPrefixMemRaw(std::string_view s, const char* p, int n);
// File-signature test: s begins with the given bytes; false for an empty array.
bool StrHasPrefixBytesRaw(std::string_view s, std::span<const uint8_t> bytes);
bool StrHasPrefixBytesRaw(std::string_view s, std::initializer_list<uint8_t> bytes);
// Case-insensitive by the rule of CompareTextFast; false for an empty prefix.
bool TextHasPrefix(StringView s, StringView prefix);
// Case-insensitive through the ANSI upper-case table; false for an empty prefix.
bool TextHasPrefixRaw(std::string_view s, std::string_view prefix);
bool FirstCharIs(StringView s, Char c);
bool StrHasSuffix(StringView s, StringView suffix);
bool StrHasSuffixMem(StringView s, const Char* p, int n);
bool LastCharIs(StringView s, Char c);
bool LastCharIsRaw(std::string_view s, char c);
// Case-insensitive by CompareTextFast; true for an empty suffix.
bool TextHasSuffix(StringView s, StringView suffix);
// Case-insensitive on ASCII letters; true for an empty suffix.
bool TextHasSuffixRaw(std::string_view s, std::string_view suffix);

// ---- 3. Cutting ----

String AfterChar(StringView s, Char c);            // empty when c is absent
RawByteString AfterCharRaw(std::string_view s, char c);
String BeforeChar(StringView s, Char c);           // the whole s when c is absent
RawByteString BeforeCharRaw(std::string_view s, char c);
String AfterNthChar(StringView s, Char c, int n);   // whole s when n <= 0, empty when fewer than n
String BeforeNthChar(StringView s, Char c, int n);  // empty when n <= 0, whole s when fewer than n
String AfterStr(StringView s, StringView sub);     // empty when sub is absent or empty
String AfterText(StringView s, StringView sub);
String CopyAfter(StringView s, int index);          // characters index + 1 to the end
String CopyBefore(StringView s, int index);         // characters 1 to index - 1
String LeftStr(StringView s, int count);
String ExtractBetweenChars(StringView s, Char open, Char close);
RawByteString ExtractBetweenCharsRaw(std::string_view s, char open, char close);
// After the first startText up to the next endText (the rest when endText is absent).
String ExtractBetweenStr(StringView s, StringView startText, StringView endText);
// Both found case-insensitively; empty when either is absent.
String ExtractBetweenText(StringView s, StringView startText, StringView endText);
// As ExtractBetweenText, searching startText from position from; the bytes come from s unchanged.
RawByteString ExtractBetweenTextRaw(std::string_view s, std::string_view startText, std::string_view endText,
                                    int from = 1);
RawByteString TrimRaw(std::string_view s);       // without leading and trailing bytes below 33
RawByteString TrimRightRaw(std::string_view s);  // without trailing bytes below 33

// ---- 4. Replacing (old, new, subject) ----

String ReplaceChar(Char oldChar, Char newChar, StringView s);
// Every occurrence of old (case-sensitive, left to right, not overlapping) replaced by new; s
// unchanged when old is empty. The result is allocated once.
String FastStringReplace(StringView oldText, StringView newText, StringView s);
RawByteString FastStringReplaceRaw(std::string_view oldText, std::string_view newText, std::string_view s);
RawByteString ReplaceFirstRaw(std::string_view oldText, std::string_view newText, std::string_view s);
// Replaces count bytes of s from index (cut to the bytes that exist) by newText, in place.
// index < 1, count < 0 or index beyond the length is a programming error (EAssertionFailed).
void ReplaceRangeRaw(RawByteString& s, int index, int count, std::string_view newText);

// ---- 5. Case, comparison and matching ----

RawByteString LowerCaseRaw(std::string_view s);  // 'A'-'Z' lowered, ASCII only
// Case-insensitive byte-string order through the ANSI upper-case and collation rank tables.
int CompareTextRaw(std::string_view a, std::string_view b);
// The process-wide case-insensitive text order: ASCII folded directly, the rest by the user
// locale from the first character of 128 or above. Negative, 0 or positive.
int CompareTextFast(StringView a, StringView b);
int CommonPrefixLength(StringView a, StringView b);
int CommonPrefixLengthIgnoreCase(StringView a, StringView b);
// '*' matches any run (also empty), '?' exactly one character; case-sensitive; an empty mask
// matches nothing.
bool WildcardMatch(StringView text, StringView mask);

// ---- 6. Splitting ----

// CountChar + 1 parts; an empty s gives an empty array.
std::vector<String> SplitToArray(StringView s, Char c);

// ---- 7. Quoting ----

// The text between enclosing double quotes with every doubled quote made single; else s unchanged.
String DequoteStr(StringView s);
RawByteString DequoteStrRaw(std::string_view s);

// ---- 8. Numbers as text ----

// Decimal integer with an optional sign; EConvertError "'%s' is not a valid integer value".
int StrToIntRaw(std::string_view s);
int StrToIntDefRaw(std::string_view s, int def);
RawByteString IntToStrRaw(int64_t value);
// The integer of the count characters from index, or def.
int SubStrToIntDef(StringView s, int index, int count, int def);
// Float with '.' or ',' as decimal separator in every locale; EConvertError
// "Invalid floating point value: "<s>"" on invalid text.
double StrToFloatNeutral(StringView s);
// False (value untouched) on invalid text.
bool TryStrToFloatNeutral(StringView s, double& value);
double StrToFloatDefNeutral(StringView s, double def);
// True for a first letter of Yes/Oui/1/True/Vrai/Ja/Da in either case, or exactly "-1".
bool StrToBoolMultiLang(StringView s, bool def);
bool StrToBoolMultiLangRaw(std::string_view s, bool def);
String BoolToYN(bool b);
RawByteString StringOfCharRaw(char c, int count);
// "1023 B", "1.5 kB", "2.00 MB"... : the size in the largest fitting unit, then suffix.
String FormatByteSize(int64_t bytes, StringView suffix);
// Every character from pos (at least 1) to the end is a decimal digit; true past the end.
bool AllDigitsFrom(StringView s, int pos);
bool IsASCIIString(StringView s);

// ---- 9. Hexadecimal and other bases ----

String RawToHex(std::string_view bytes);  // upper case, high nibble first
// count characters read every stride bytes (1 for bytes, 2 for UTF-16 units), judged by their low
// 8 bits; '#', '$', '&', 'X', 'x' are skipped; any other non-digit gives -1. No overflow check.
int64_t HexCharsToInt(const void* p, int count, int stride);
int64_t HexBufToInt(const void* p, int count);
int64_t HexStrToInt(StringView s);
// HexStrToInt's low 32 bits as a signed value, or def when s is empty or that value is negative.
int HexToIntDef(StringView s, int def);
// Without leading zeros, left-padded to at least digits (above 8 counts as 8, negative as 1).
RawByteString IntToHexRaw(uint32_t value, int digits);
// Base 32 with the digits 0-9, A-V; '-' before negative values.
RawByteString IntToBase32Raw(int64_t value);

// ---- 10. Versions ----

// One entry per dot-separated part, -1 for a part that is not a decimal integer; a leading 'v'
// is skipped.
std::vector<int> VersionNumbers(StringView s);
int CompareVersionStrings(StringView a, StringView b);
bool IsVersionString(StringView s);

// ---- 11. Encodings and identifiers ----

RawByteString FastUTF8Encode(StringView text);
String FastUTF8Decode(std::string_view bytes);
String RemoveDiacritics(StringView text);
// Diacritics removed, then every character other than A-Z, a-z, '_' and (not first) 0-9 made '_'.
String MakeValidIdentifier(StringView text);
void SwapUTF16Bytes(String& text);
void SwapUCS4Bytes(std::span<uint32_t> units);
// Writes the bytes (if any), then CR LF.
void WriteRawLine(std::string_view bytes, TStream* stream);

}  // namespace vt
