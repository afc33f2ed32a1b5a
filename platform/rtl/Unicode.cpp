// Unicode conversions: a hand-written UTF-8 coder (no locale, no iconv) and the Windows-1252 table.
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Windows-1252 bytes 0x80..0x9F; the unassigned five map to the C1 control of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Writes the shortest UTF-8 form, the lead byte carrying the top bits and each later byte six
// more: 0x20AC gives E2 82 AC. It doesn't check cp, so the caller must already have replaced
// unpaired surrogates.
void AppendUTF8(RawByteString& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point at s[i]. Returns the number of bytes taken (at least 1) and sets cp, or
// sets valid = false with the length of the maximal invalid subpart.
size_t DecodeOne(std::string_view s, size_t i, uint32_t& cp, bool& valid) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t need;
  // The bounds for the next continuation byte. Some lead bytes narrow them for the first one,
  // which rejects bad sequences before a whole code point is built.
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so they fall to the invalid branch, as do
  // stray continuation bytes and F5..FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // A second byte below A0 would encode a value under 0x800, which has a two-byte form.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // F0 needs 90 or more to reach 0x10000; F4 stops at 8F because 0x10FFFF is the last code
    // point.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    valid = false;
    return 1;
  }
  size_t taken = 1;
  for (size_t k = 0; k < need; ++k) {
    // A sequence cut off by the end of the text counts as one invalid part: a final E2 82 returns
    // 2.
    if (i + taken >= s.size()) {
      valid = false;
      return taken;
    }
    const auto b = static_cast<uint8_t>(s[i + taken]);
    // The offending byte isn't counted, so decoding resumes on it: E2 41 yields U+FFFD and then
    // "A".
    if (b < lo || b > hi) {
      valid = false;
      return taken;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++taken;
  }
  return taken;
}

}  // namespace

RawByteString UTF8Encode(StringView s) {
  RawByteString out;
  out.reserve(s.size() + s.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUTF8(out, c);
  }
  return out;
}

String UTF8Decode(std::string_view s) {
  String out;
  // One unit per byte is always enough: four bytes make at most two units, and an invalid part of
  // one or more bytes makes one.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    bool valid;
    const size_t n = DecodeOne(s, i, cp, valid);
    i += n;
    if (!valid) {
      out.push_back(kReplacement);
    } else if (cp >= 0x10000) {
      // 0x1F600 leaves 0xF600, whose top ten bits 0x3D give D83D and low ten bits 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    bool valid;
    i += DecodeOne(s, i, cp, valid);
    if (!valid) return false;
  }
  return true;
}

Char AnsiCharToChar(uint8_t b) {
  if (b >= 0x80 && b < 0xA0) return kCp1252High[b - 0x80];
  return b;
}

int CharToAnsiByte(Char c) {
  // U+0080..U+009F must go through the table: U+0081 is found there, but U+0080 is not and gives
  // -1.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  for (int k = 0; k < 32; ++k)
    if (kCp1252High[k] == c) return 0x80 + k;
  return -1;
}

String AnsiToString(std::string_view s) {
  String out(s.size(), u'\0');
  for (size_t i = 0; i < s.size(); ++i) out[i] = AnsiCharToChar(static_cast<uint8_t>(s[i]));
  return out;
}

RawByteString StringToAnsi(StringView s) {
  RawByteString out(s.size(), '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    // Works per UTF-16 unit, so a surrogate pair becomes two question marks.
    const int b = CharToAnsiByte(s[i]);
    out[i] = static_cast<char>(b < 0 ? '?' : b);
  }
  return out;
}

String BytesToLatin1(std::string_view s) {
  String out(s.size(), u'\0');
  // The cast prevents sign extension where char is signed: byte E9 must become U+00E9, not U+FFE9.
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<uint8_t>(s[i]);
  return out;
}

RawByteString Latin1ToBytes(StringView s) {
  RawByteString out(s.size(), '\0');
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<char>(s[i] & 0xFF);
  return out;
}

}  // namespace vt
