// The platform's primitives against their standards' vectors, and the token alphabets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/rtl/Crypto.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

using namespace vt;
using vt::test::Hex;
using vt::test::ToHex;

// FIPS 202 SHA3-256, one-shot and in pieces.
TEST(Crypto, SHA3_256Vectors) {
  EXPECT_EQ(ToHex(SHA3_256("")), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(ToHex(SHA3_256("abc")), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  TSHA3_256 pieces;
  pieces.Update("a");
  pieces.Update("");
  pieces.Update("bc");
  EXPECT_EQ(pieces.Final(), SHA3_256("abc"));
}

// FIPS 197 appendix C.3 (AES-256), several blocks in one call and in place.
TEST(Crypto, AES256BlockVector) {
  TAES256Block aes(Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  RawByteString blocks = Hex("00112233445566778899aabbccddeeff") + Hex("00112233445566778899aabbccddeeff");
  aes.EncryptBlocks(reinterpret_cast<const uint8_t*>(blocks.data()), reinterpret_cast<uint8_t*>(blocks.data()), 2);
  EXPECT_EQ(ToHex(blocks), "8ea2b7ca516745bfeafc49904b496089" "8ea2b7ca516745bfeafc49904b496089");
  EXPECT_THROW(TAES256Block(RawByteString(16, 'k')), ECryptoError);
}

TEST(Crypto, TokensUseTheURLSafeAlphabet) {
  const RawByteString bytes = Hex("00 19 1a 33 34 3d 3e 3f 40 ff");
  EXPECT_EQ(BytesToToken(bytes, 10), u"AZaz09-_A_");
  EXPECT_EQ(BytesToToken(bytes, 3), u"AZa");
  // ((b * 31) shr 7) and 63: 0 -> 0, 128 -> 31, 255 -> 61.
  EXPECT_EQ(DigestToToken(Hex("00 80 ff"), 3), u"Af9");
  EXPECT_THROW(BytesToToken("ab", 3), EAssertionFailed);
}

// A token is never longer than the bytes it is made of (a consistency error, not a read past them).
TEST(Crypto, TokensRefuseMoreDigitsThanBytes) {
  for (auto* token : {&BytesToToken, &DigestToToken}) {
    for (int count : {3, -1}) EXPECT_THROW(token("ab", count), EAssertionFailed) << count;
    EXPECT_EQ(token("ab", 2).size(), 2u);
  }
}

TEST(Crypto, ComparisonAndRandomBytes) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_EQ(CryptoRandomBytes(33).size(), 33u);
  EXPECT_NE(CryptoRandomBytes(16), CryptoRandomBytes(16));
}

// On a system whose cryptographic library offers no provider of an algorithm (its configuration
// activates none), each use fails with ECryptoError naming the algorithm, instead of hashing,
// drawing or enciphering with nothing. The configuration is read when the library starts, so the
// uses run in a fresh copy of this program started under it.
TEST(CryptoWithoutProvider, EachUseNamesItsAlgorithm) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("openssl.cnf"),
                       "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                       "[provider_sect]\nnull = null_sect\n[null_sect]\nactivate = 1\n");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TScopedEnv conf("OPENSSL_CONF", dir.File("openssl.cnf").c_str());
  EXPECT_EXIT(
      {
        auto failure = [](const std::function<void()>& use) {
          try {
            use();
          } catch (const ECryptoError& e) {
            return ToUTF8(e.Message);
          }
          return std::string("no error");
        };
        std::fprintf(stderr, "[%s] [%s] [%s]\n", failure([] { (void)SHA3_256("x"); }).c_str(),
                     failure([] { (void)CryptoRandomBytes(4); }).c_str(),
                     failure([] { TAES256Block block(std::string(32, 'k')); }).c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[Cryptographic library failure: SHA3-256\\] \\[Cryptographic library failure: random generator\\] "
      "\\[Cryptographic library failure: AES-256\\]");
}
