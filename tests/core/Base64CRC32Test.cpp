// Base64 with and without line breaks, its lenient decoder, and CRC-32. The byte-exact comparison
// with python's base64 and zlib on random data is tests/xcheck/base64_crc32.py.
#include <gtest/gtest.h>

#include "Libraries/UBase64.h"
#include "Libraries/UCRC32.h"
#include "platform/rtl/Exceptions.h"
#include "support/TestSupport.h"

using namespace vt;
using vt::test::RandomBytes;

TEST(Base64Encode, StandardVectors) {
  struct Case { RawByteString data, want; };
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"}, {RawByteString(1, '\0'), "AA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.want) << c.data;
    EXPECT_EQ(Base64Encode(c.data, kBase64CRLF), c.want) << c.data;
    EXPECT_EQ(Base64Decode(c.want), c.data) << c.want;
  }
  EXPECT_EQ(Base64EncodeBuffer("foobar", 3), "Zm9v");
}

// A break follows every 76 characters but never ends the output.
TEST(Base64Encode, LineBreaksEvery76Characters) {
  struct Case { size_t bytes; size_t lines; size_t lastLine; };
  const Case cases[] = {{57, 1, 76}, {58, 2, 4}, {114, 2, 76}, {115, 3, 4}, {1000, 18, 44}};
  for (const auto& c : cases) {
    const RawByteString text = Base64Encode(RandomBytes(c.bytes, 3), kBase64CRLF);
    size_t lines = 0, start = 0, pos;
    while ((pos = text.find("\r\n", start)) != RawByteString::npos) {
      EXPECT_EQ(pos - start, 76u) << c.bytes;
      ++lines;
      start = pos + 2;
    }
    EXPECT_EQ(lines + 1, c.lines) << c.bytes;
    EXPECT_EQ(text.size() - start, c.lastLine) << c.bytes;
    EXPECT_EQ(text.find('\n', start), RawByteString::npos);
    EXPECT_EQ(Base64Encode(RandomBytes(c.bytes, 3)).find('\r'), RawByteString::npos);
  }
  const RawByteString fiftyEight = Base64Encode(RawByteString(58, 'x'), kBase64CRLF);
  EXPECT_EQ(fiftyEight.substr(76, 2), "\r\n");
  EXPECT_EQ(fiftyEight.substr(80), "==");
  // Any two bytes can be the break, low byte first.
  EXPECT_EQ(Base64Encode(RawByteString(60, 'x'), 0x0A).substr(76, 2), RawByteString("\n\0", 2));
}

TEST(Base64Decode, RoundTripsWithAndWithoutBreaks) {
  for (size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 59u, 200u, 4097u}) {
    const RawByteString data = RandomBytes(n, static_cast<uint32_t>(n));
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << n;
    EXPECT_EQ(Base64Decode(Base64Encode(data, kBase64CRLF)), data) << n;
    EXPECT_EQ(Base64Decode(Base64Encode(data, kBase64CRLF) + "\r\n"), data) << n;
  }
}

// The decoder never fails: it skips separators between groups, counts padding from the last
// alphabet or '=' byte, and decodes a short final group as far as it goes.
TEST(Base64Decode, LenientForms) {
  struct Case { const char* what; RawByteString text, want; };
  const Case cases[] = {
      {"three characters", "Zm9", ""},
      {"padding before a trailing CR LF", "Zg==\r\n", "f"},
      {"blanks between groups", "  Zm9v \t Zm9v\r\n", "foofoo"},
      {"unpadded final group of 2", "Zm9vYg", "foob"},
      {"unpadded final group of 3", "Zm9vYmE", "fooba"},
      {"final group of 1", "Zm9vY", "foo"},
      {"padding group without data", "====", ""},
      {"only separators", "\r\n\r\n\r\n", ""},
      {"short group with one '='", "Zm9vYg=", "foob"},
      {"stray '=' inside data", "Zm=v", "fo\xEF"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.want) << c.what;
  EXPECT_EQ(Base64DecodeUnicode(u"Zm9v\r\nYmFy"), "foobar");
}

TEST(Base64Decode, RandomGarbageStaysInBounds) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    const RawByteString junk = RandomBytes(seed % 37, seed);
    const RawByteString out = Base64Decode(junk);
    EXPECT_LE(out.size(), junk.size() / 4 * 3 + 3);
  }
}

TEST(CRC32, KnownValues) {
  EXPECT_EQ(CRC32String(""), 0u);
  EXPECT_EQ(CRC32String("123456789"), 0xCBF43926u);
  EXPECT_EQ(CRC32String("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  EXPECT_EQ(CRC32Buffer("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(CRC32String(RawByteString(1, '\0')), 0xD202EF8Du);
}

// A use before the unit's start-up step (or after its shut-down) fails its consistency check
// instead of reading tables that are not there; after the step it works.
TEST(Base64, UseBeforeTheStartUpStepIsRefused) {
  FiniBase64();
  try {
    Base64Encode("x");
    ADD_FAILURE() << "no error";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message.find(u"UBase64 used before its start-up step"), 0u);
  }
  InitBase64();
  EXPECT_EQ(Base64Encode("x"), "eA==");
}
