// RC5-32/12/b over byte strings: the designer's published vectors, the three modes, the zero
// padding and the key-length rule.
#include <gtest/gtest.h>

#include "crypto/RC5.h"
#include "platform/rtl/Exceptions.h"
#include "support/TestSupport.h"

using namespace vt;
using vt::test::Hex;
using vt::test::ToHex;

// The RC5-32/12/16 vectors of the cipher's publication, as bytes (the paper prints them as pairs
// of little-endian words): each plain text is the previous cipher text, the first is all zeros.
// A byte-swapped implementation still round-trips; only these catch it.
TEST(RC5, MatchesThePublishedVectors) {
  struct Case { const char* key; const char* cipher; };
  const Case cases[] = {
      {"00000000000000000000000000000000", "21a5dbee154b8f6d"},
      {"915f4619be41b2516355a50110a9ce91", "f7c013ac5b2b8952"},
      {"783348e75aeb0f2fd7b169bb8dc16787", "2f42b3b70369fc92"},
      {"dc49db1375a5584f6485b413b5f12baf", "65c178b284d197cc"},
      {"5269f149d41ba0152497574d7f153125", "eb44e415da319824"},
  };
  RawByteString plain(8, '\0');
  for (const auto& c : cases) {
    const RawByteString cipher = RC5EncryptString(plain, Hex(c.key), rc5ECB);
    EXPECT_EQ(ToHex(cipher), c.cipher) << c.key;
    EXPECT_EQ(RC5DecryptString(cipher, Hex(c.key), rc5ECB), plain) << c.key;
    plain = cipher;
  }
}

// CBC and OFB are built from the verified ECB block with an all-zero vector.
TEST(RC5, ChainingModesComposeTheBlockCipher) {
  const RawByteString key = Hex("915f4619be41b2516355a50110a9ce91");
  const RawByteString data = vt::test::RandomBytes(24, 3);
  const auto block = [&](const RawByteString& b) { return RC5EncryptString(b, key, rc5ECB); };
  const auto xor8 = [](RawByteString a, const RawByteString& b) {
    for (int i = 0; i < 8; ++i) a[i] ^= b[i];
    return a;
  };
  RawByteString cbc, ofb, chain(8, '\0'), stream(8, '\0');
  for (size_t off = 0; off < data.size(); off += 8) {
    chain = block(xor8(data.substr(off, 8), chain));
    cbc += chain;
    stream = block(stream);
    ofb += xor8(data.substr(off, 8), stream);
  }
  EXPECT_EQ(ToHex(RC5EncryptString(data, key, rc5CBC)), ToHex(cbc));
  EXPECT_EQ(ToHex(RC5EncryptString(data, key, rc5OFB)), ToHex(ofb));
  for (const uint8_t mode : {rc5ECB, rc5CBC, rc5OFB})
    EXPECT_EQ(RC5DecryptString(RC5EncryptString(data, key, mode), key, mode), data) << int(mode);
}

// Two equal plain blocks: ECB repeats them, CBC differs from the second block, OFB from the first.
TEST(RC5, ModesDifferWhereTheyShould) {
  const RawByteString key = "a key of some length";
  const RawByteString data = RawByteString(8, 'x') + RawByteString(8, 'x');
  const RawByteString ecb = RC5EncryptString(data, key, rc5ECB);
  const RawByteString cbc = RC5EncryptString(data, key, rc5CBC);
  const RawByteString ofb = RC5EncryptString(data, key, rc5OFB);
  EXPECT_EQ(ecb.substr(0, 8), ecb.substr(8, 8));
  EXPECT_EQ(cbc.substr(0, 8), ecb.substr(0, 8));
  EXPECT_NE(cbc.substr(8, 8), ecb.substr(8, 8));
  EXPECT_NE(ofb.substr(0, 8), ecb.substr(0, 8));
  EXPECT_NE(ofb.substr(8, 8), ecb.substr(8, 8));
}

// The padding is zero bytes and is not recorded; lengths that are no multiple of 8 decipher to nothing.
TEST(RC5, PadsWithZerosAndRefusesRaggedCipherText) {
  const RawByteString key = "k";
  const RawByteString cipher = RC5EncryptString("abcde", key, rc5CBC);
  EXPECT_EQ(cipher.size(), 8u);
  EXPECT_EQ(RC5DecryptString(cipher, key, rc5CBC), RawByteString("abcde\0\0\0", 8));
  EXPECT_EQ(RC5EncryptString("12345678", key, rc5CBC).size(), 8u);
  EXPECT_EQ(RC5EncryptString("", key, rc5CBC), "");
  EXPECT_EQ(RC5DecryptString("", key, rc5CBC), "");
  EXPECT_EQ(RC5DecryptString(RawByteString(12, 'a'), key, rc5CBC), "");
}

// Keys of 1 to 256 bytes work (a 256-byte key is longer than the 26-word table); others fail an
// assertion of the unit RC5.
TEST(RC5, KeyLengthRule) {
  for (const size_t length : {1u, 5u, 255u, 256u}) {
    const RawByteString key = vt::test::RandomBytes(length, static_cast<uint32_t>(length));
    EXPECT_EQ(RC5DecryptString(RC5EncryptString("sixteen bytes...", key, rc5CBC), key, rc5CBC), "sixteen bytes...")
        << length;
  }
  for (const size_t length : {0u, 257u}) {
    try {
      RC5EncryptString("data", RawByteString(length, 'k'), rc5ECB);
      ADD_FAILURE() << length;
    } catch (const EAssertionFailed& e) {
      EXPECT_EQ(e.Unit, u"RC5");
      EXPECT_EQ(e.Message.rfind(u"RC5: Key length must be between 1 and 256 bytes (RC5, line ", 0), 0u);
    }
  }
}

// An unknown mode fails at the first block, both ways; with no block there is nothing to refuse.
TEST(RC5, UnknownModeFailsAtTheFirstBlock) {
  EXPECT_THROW(RC5EncryptString("data", "key", 3), EAssertionFailed);
  EXPECT_THROW(RC5DecryptString(RawByteString(8, 'a'), "key", 200), EAssertionFailed);
  EXPECT_EQ(RC5EncryptString("", "key", 3), "");
}
