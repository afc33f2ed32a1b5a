// The tagged AES cipher: its layout, what deciphers to nothing, and the counter convention
// (bytes 0..7 big-endian, bytes 8..15 fixed), which differs from the common 128-bit counter from
// the second block on. The python cross-check computes the blocks independently.
#include <gtest/gtest.h>

#include "Networking/UP2PAES.h"
#include "support/TestSupport.h"

using namespace vt;
using vt::test::Hex;
using vt::test::ToHex;

TEST(AESCryptWithTag, RoundTripsWithThePaddedLayout) {
  for (const size_t size : {1u, 15u, 16u, 17u, 31u, 32u, 100u, 4103u}) {
    const RawByteString data = vt::test::RandomBytes(size, static_cast<uint32_t>(size));
    const RawByteString sealed = AESCryptWithTag(data, "password", true);
    EXPECT_EQ(sealed.size(), 16 + (size / 16 + 1) * 16 + 32) << size;
    EXPECT_EQ(AESCryptWithTag(sealed, "password", false), data) << size;
  }
  EXPECT_EQ(AESCryptWithTag(RawByteString(16, 'a'), "p", true).size(), 80u);
  EXPECT_EQ(AESCryptWithTag("", "p", true), "");
  EXPECT_EQ(AESCryptWithTag("", "p", false), "");
  EXPECT_NE(AESCryptWithTag("same", "p", true), AESCryptWithTag("same", "p", true)) << "a fresh IV each time";
}

// Anything but an untouched text under the same password deciphers to the empty result, also a
// well-tagged text whose padding this cipher never makes.
TEST(AESCryptWithTag, GivesNothingForForeignText) {
  const RawByteString sealed = AESCryptWithTag("some secret data", "password", true);
  const auto flipped = [&](size_t at) {
    RawByteString s = sealed;
    s[at] ^= 0x40;
    return s;
  };
  // A text under "password" with a valid tag around a chosen last plain byte.
  const auto tagged = [](uint8_t lastPlainByte) {
    TP2PAES cipher(SHA3_256("password"));
    RawByteString body = RawByteString(16, '\x07') + RawByteString(15, 'x') + static_cast<char>(lastPlainByte);
    cipher.CounterCrypt(reinterpret_cast<const uint8_t*>(body.data()), reinterpret_cast<const uint8_t*>(body.data()) + 16,
                        reinterpret_cast<uint8_t*>(body.data()) + 16, 16);
    return body + SHA3_256("password" + body);
  };
  struct Case { const char* what; RawByteString text; };
  const Case cases[] = {
      {"wrong password", AESCryptWithTag(sealed, "passwore", false)},
      {"IV changed", AESCryptWithTag(flipped(0), "password", false)},
      {"cipher text changed", AESCryptWithTag(flipped(20), "password", false)},
      {"last byte changed", AESCryptWithTag(flipped(sealed.size() - 1), "password", false)},
      {"47 bytes", AESCryptWithTag(sealed.substr(0, 47), "password", false)},
      {"not a multiple of 16", AESCryptWithTag(sealed + "x", "password", false)},
      {"IV and tag only", AESCryptWithTag(RawByteString(16, 'i') + SHA3_256("password" + RawByteString(16, 'i')),
                                          "password", false)},
      {"padding 0", AESCryptWithTag(tagged(0), "password", false)},
      {"padding 17", AESCryptWithTag(tagged(17), "password", false)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, "") << c.what;
  EXPECT_EQ(AESCryptWithTag(tagged(16), "password", false), "") << "a whole padding block leaves nothing";
  EXPECT_EQ(AESCryptWithTag(tagged(1), "password", false), RawByteString(15, 'x'));
}

namespace {
// `blocks` blocks of key stream from the counter block `iv`.
RawByteString KeyStream(TP2PAES& cipher, const RawByteString& iv, size_t blocks) {
  RawByteString stream(blocks * 16, '\0');
  cipher.CounterCrypt(reinterpret_cast<const uint8_t*>(iv.data()), reinterpret_cast<const uint8_t*>(stream.data()),
                      reinterpret_cast<uint8_t*>(stream.data()), stream.size());
  return stream;
}
}  // namespace

// Block k of the stream from IV equals block 0 of the stream from IV + k, where "+" acts on bytes
// 0..7 only: so a carry runs through byte 0 and wraps, and bytes 8..15 stay.
TEST(TP2PAES, CounterCoversBytesZeroToSevenOnly) {
  TP2PAES cipher(vt::test::RandomBytes(32, 11));
  const RawByteString tail = Hex("0123456789abcdef");
  struct Case { const char* iv; const char* next; };
  const Case cases[] = {
      {"00000000000000fe", "00000000000000ff"},
      {"00000000000000ff", "0000000000000100"},
      {"00ffffffffffffff", "0100000000000000"},
      {"ffffffffffffffff", "0000000000000000"},
  };
  for (const auto& c : cases) {
    const RawByteString stream = KeyStream(cipher, Hex(c.iv) + tail, 3);
    EXPECT_EQ(ToHex(stream.substr(16, 16)), ToHex(KeyStream(cipher, Hex(c.next) + tail, 1))) << c.iv;
  }
  // The stream is cut at any length, in any number of calls.
  const RawByteString iv = vt::test::RandomBytes(16, 12);
  const RawByteString whole = KeyStream(cipher, iv, 70);
  EXPECT_EQ(whole.substr(0, 16), KeyStream(cipher, iv, 1));
  RawByteString odd(1117, '\0');
  cipher.CounterCrypt(reinterpret_cast<const uint8_t*>(iv.data()), reinterpret_cast<const uint8_t*>(odd.data()),
                      reinterpret_cast<uint8_t*>(odd.data()), odd.size());
  EXPECT_EQ(odd, whole.substr(0, 1117));
}

TEST(TP2PAES, DecryptPaddedRaisesOnMalformedText) {
  TP2PAES cipher(RawByteString(32, 'k'));
  const RawByteString sealed = cipher.EncryptPadded("payload");
  EXPECT_EQ(cipher.DecryptPadded(sealed), "payload");
  EXPECT_THROW(cipher.DecryptPadded(sealed.substr(0, 16)), ECryptoError);
  EXPECT_THROW(cipher.DecryptPadded(sealed + "x"), ECryptoError);
  EXPECT_THROW(TP2PAES(RawByteString(31, 'k')), ECryptoError);
  // In place: in a buffer with room and in one that must grow, the room asked for kept; the
  // bytes after the cipher text (a frame's tag) are dropped.
  for (const size_t capacity : {size_t(0), size_t(100)}) {
    RawByteString s = "payload";
    s.reserve(capacity);
    cipher.EncryptPaddedInPlace(s, 20);
    EXPECT_EQ(s.size(), 32u);
    EXPECT_GE(s.capacity(), s.size() + 20);
    s += "tag";
    cipher.DecryptPaddedInPlace(s, 32);
    EXPECT_EQ(s, "payload");
  }
  RawByteString shortText = sealed.substr(0, 16);
  EXPECT_THROW(cipher.DecryptPaddedInPlace(shortText, 16), ECryptoError);
}
