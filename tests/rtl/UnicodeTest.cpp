/*
 * Checks the conversions between UTF-16 strings and two byte forms, UTF-8 and Windows-1252, in
 * both directions, including what stands in for input that has no counterpart on the other side.
 */
#include <gtest/gtest.h>

#include "platform/rtl/Unicode.h"

using namespace vt;

// Invalid UTF-8 decodes to one U+FFFD per maximal invalid subpart; valid text round-trips.
TEST(UTF8Decode, ReplacesInvalidSequences) {
  struct Case { const char* what; std::string bytes; String text; };
  const Case cases[] = {
      {"ascii", "abc", u"abc"},
      {"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"astral", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"lone continuation", "a\x80" "b", u"a\uFFFDb"},
      {"truncated 3-byte at end", "a\xE2\x82", u"a\uFFFD"},
      {"truncated then ascii", "\xE2\x82z", u"\uFFFDz"},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"surrogate encoded", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead", "\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(UTF8Decode(c.bytes), c.text) << c.what;
  // Bytes count as valid exactly when decoding and encoding give them back: a lone 80 becomes
  // U+FFFD, which encodes as EF BF BD, so it must be reported invalid.
  for (const auto& c : cases) EXPECT_EQ(IsValidUTF8(c.bytes), UTF8Encode(UTF8Decode(c.bytes)) == c.bytes) << c.what;
}

TEST(UTF8Encode, EncodesPairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(UTF8Encode(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // The x after the unpaired high surrogate must survive rather than be swallowed as its second
  // half.
  EXPECT_EQ(UTF8Encode(String(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(UTF8Encode(String(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

// Every byte survives an ANSI round trip, the five unassigned ones included.
TEST(Ansi, Windows1252RoundTrip) {
  std::string all;
  // The counter is an int because an 8-bit one could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(StringToAnsi(AnsiToString(all)), all);
  EXPECT_EQ(AnsiToString("\x80\x9F\xE9"), u"\u20AC\u0178\u00E9");
  EXPECT_EQ(StringToAnsi(u"\u4E2D"), "?");
}
