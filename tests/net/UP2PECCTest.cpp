// The ECC key store: the key set a process sends, the check of a peer's set with its cache, the
// ECDH secret, and the store's choice between the file and the registry. The python cross-check
// verifies the encodings with an independent library and the reuse across processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "Misc/USystemUtils.h"
#include "Networking/UP2PECC.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/DataProtection.h"
#include "net/NetTestSupport.h"
#include "net/OpenSSLAllocationFaults.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

using namespace vt;

namespace {

// A private registry and executable path; the key material is loaded afresh.
class ECCStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    FOldConfig = old ? old : "";
    FHadConfig = old != nullptr;
    setenv("XDG_CONFIG_HOME", FDir.File("config").c_str(), 1);
    SetECCExecutableFileName(UTF8Decode(FDir.File("prog")));
    FiniP2PECC();
  }
  void TearDown() override {
    FiniP2PECC();
    SetECCExecutableFileName(u"");
    if (FHadConfig)
      setenv("XDG_CONFIG_HOME", FOldConfig.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
  vt::test::TTempDir FDir;
  std::string FOldConfig;
  bool FHadConfig = false;
};

RawByteString SignedSet(const TECCKeyPair& signer, const RawByteString& ephemeral, const RawByteString& signedKey) {
  return signer.PublicKey + ephemeral + ECCSign(signer, SHA3_256(signedKey));
}

}  // namespace

TEST_F(ECCStore, LocalKeySetVerifiesAndIsCached) {
  const RawByteString data = GetLocalPubKeyData();
  ASSERT_EQ(data.size(), kStaticAndEphemeralSize);
  String hash;
  RawByteString ephemeral;
  ASSERT_TRUE(VerifyStaticAndEphemeral(data, hash, ephemeral));
  EXPECT_EQ(hash, ECCPubKeyHash(data.substr(0, 33)));
  EXPECT_EQ(ephemeral, data.substr(33, 33));
  EXPECT_EQ(ECCStaticAndEphemeralCacheCount(), 1);
  ASSERT_TRUE(VerifyStaticAndEphemeral(data, hash, ephemeral));
  EXPECT_EQ(ECCStaticAndEphemeralCacheCount(), 1) << "the same set is found, not added again";
  EXPECT_EQ(GetLocalPubKeyData(), data) << "one ephemeral pair per process";
  EXPECT_EQ(hash.size(), 22u);
  for (const Char c : hash) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  EXPECT_EQ(ECCPubKeyHash("short"), u"");
  // Reused from the registry after the unit restarts (same executable, same user).
  FiniP2PECC();
  EXPECT_EQ(GetLocalPubKeyData().substr(0, 33), data.substr(0, 33));
  EXPECT_NE(GetLocalPubKeyData().substr(33, 33), data.substr(33, 33));
}

TEST_F(ECCStore, RefusesSetsThatDoNotVerify) {
  const TECCKeyPair signer = ECCMakeKeyPair();
  const TECCKeyPair eph = ECCMakeKeyPair();
  const TECCKeyPair other = ECCMakeKeyPair();
  String hash;
  RawByteString ephemeral;
  EXPECT_TRUE(VerifyStaticAndEphemeral(SignedSet(signer, eph.PublicKey, eph.PublicKey), hash, ephemeral));
  EXPECT_FALSE(VerifyStaticAndEphemeral(SignedSet(signer, eph.PublicKey, other.PublicKey), hash, ephemeral))
      << "the signature covers another ephemeral key";
  EXPECT_FALSE(VerifyStaticAndEphemeral(SignedSet(signer, eph.PublicKey, eph.PublicKey).substr(0, 129), hash, ephemeral));
  RawByteString offCurve = SignedSet(signer, eph.PublicKey, eph.PublicKey);
  offCurve[0] = 0x05;
  EXPECT_FALSE(VerifyStaticAndEphemeral(offCurve, hash, ephemeral));
}

TEST_F(ECCStore, SixtyFifthSetClearsTheCache) {
  const TECCKeyPair signer = ECCMakeKeyPair();
  RawByteString first;
  String hash;
  RawByteString ephemeral;
  for (int i = 0; i < kECCCacheLimit + 1; ++i) {
    const TECCKeyPair eph = ECCMakeKeyPair();
    const RawByteString set = SignedSet(signer, eph.PublicKey, eph.PublicKey);
    if (i == 0) first = set;
    ASSERT_TRUE(VerifyStaticAndEphemeral(set, hash, ephemeral));
    EXPECT_EQ(ephemeral, eph.PublicKey);
  }
  EXPECT_EQ(ECCStaticAndEphemeralCacheCount(), 1) << "cleared before the 65th entry";
  ASSERT_TRUE(VerifyStaticAndEphemeral(first, hash, ephemeral)) << "still verified after the clear";
  EXPECT_EQ(ECCStaticAndEphemeralCacheCount(), 2);
}

TEST_F(ECCStore, SharedSecretAgreesBothWays) {
  const RawByteString local = GetLocalPubKeyData();
  const TECCKeyPair peer = ECCMakeKeyPair();
  const RawByteString ours = ECDHSharedSecret(peer.PublicKey);
  EXPECT_EQ(ours.size(), 32u);
  EXPECT_EQ(ECCSharedSecret(peer, local.substr(33, 33)), ours);
  EXPECT_EQ(ECCSharedSecretCacheCount(), 1);
  EXPECT_EQ(ECDHSharedSecret(peer.PublicKey), ours);
  EXPECT_THROW(ECDHSharedSecret("short"), Exception);
  RawByteString bad = peer.PublicKey;
  bad[0] = 0x04;
  try {
    ECDHSharedSecret(bad);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"ECDH failed");
  }
}

TEST_F(ECCStore, DamagedRegistryStoreIsKeptAside) {
  const RawByteString firstKey = LocalStaticPublicKey();
  const String key = ECCRegistryKey();
  const String oldPublic = RegReadString(HKEY_CURRENT_USER, key, u"public", u"");
  RegWriteString(HKEY_CURRENT_USER, key, u"private", u"AAAA");
  FiniP2PECC();
  vt::test::TLogRecorder log;
  EXPECT_NE(LocalStaticPublicKey(), firstKey) << "a new pair replaces the unusable one";
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, key, u"public.bak", u""), oldPublic);
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, key, u"private.bak", u""), u"AAAA");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, key, u"", u""), UTF8Decode(FDir.File("prog")));
  bool logged = false;
  for (const auto& line : log.Summaries()) logged |= line.find("ECC key store") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A ".ecc.ini" whose pair cannot be read back, or whose new pair cannot be stored (the user's
// protection key damaged, no room for the new file), stays where it is as it was: the load
// raises, and once the cause is gone the same key is loaded again (not a new identity from the
// registry, which the store's absence would select).
TEST_F(ECCStore, FileStoreThatCannotBeRewrittenStaysAsItWas) {
  const std::string store = FDir.File("prog.ecc.ini");
  std::ofstream(store).close();
  const RawByteString stored = LocalStaticPublicKey();
  const std::string content = vt::test::ReadFileBytes(store);
  ASSERT_FALSE(content.empty());
  const auto bytes = [](const std::string& path) {
    return std::filesystem::exists(path) ? vt::test::ReadFileBytes(path) : std::string("(no file)");
  };
  const auto files = [&] {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(FDir.Path())) ++n;
    return n;
  };
  const std::string damagedKey = FDir.File("user.key");
  std::ofstream(damagedKey) << "short";
  ::chmod(damagedKey.c_str(), 0600);
  const int before = files();
  rlimit sizeLimit{};
  getrlimit(RLIMIT_FSIZE, &sizeLimit);

  struct TCase {
    const char* what;
    std::function<void()> damage, repair;
  } cases[] = {
      {"the user's protection key is damaged",
       [&] { SetCurrentUserDataProtector(NewUserKeyDataProtector(UTF8Decode(damagedKey))); },
       [] { SetCurrentUserDataProtector(nullptr); }},
      {"the file cannot be read back and no new file fits",
       [&] {
         std::ofstream(store, std::ios::binary | std::ios::trunc) << "[ECC]\r\npublic=AAAA\r\n";
         signal(SIGXFSZ, SIG_IGN);
         const rlimit small{16, sizeLimit.rlim_max};
         setrlimit(RLIMIT_FSIZE, &small);
       },
       [&] {
         setrlimit(RLIMIT_FSIZE, &sizeLimit);
         signal(SIGXFSZ, SIG_DFL);
       }},
  };
  for (const TCase& t : cases) {
    FiniP2PECC();
    t.damage();
    const std::string kept = bytes(store);
    EXPECT_ANY_THROW(GetStaticECCKeys()) << t.what;
    t.repair();
    EXPECT_EQ(bytes(store), kept) << t.what << ": the store is where it was";
    EXPECT_EQ(files(), before) << t.what << ": nothing else left behind";
    for (const auto& entry : std::filesystem::directory_iterator(FDir.Path()))
      if (entry.path().extension() == ".bak" && entry.path().string().find("prog.ecc.ini.") != std::string::npos &&
          vt::test::ReadFileBytes(entry.path().string()) == kept)
        std::filesystem::remove(entry.path());  // what the unmended store left behind
    std::ofstream(store, std::ios::binary | std::ios::trunc) << content;
  }
  FiniP2PECC();
  EXPECT_EQ(LocalStaticPublicKey(), stored);
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, ECCRegistryKey(), u"public", u""), u"") << "the registry is not used";
}

// A pair that cannot sign is refused with the reason, and nothing is signed.
TEST(ECCSign, RefusesPairsThatCannotSign) {
  const TECCKeyPair good = ECCMakeKeyPair();
  TECCKeyPair offCurve = good;
  offCurve.PublicKey[0] = 0x05;
  TECCKeyPair shortPrivate = good;
  shortPrivate.PrivateKey.resize(31);
  TECCKeyPair publicOnly = good;
  publicOnly.PrivateKey.clear();
  const struct {
    const char* what;
    TECCKeyPair pair;
    const char16_t* message;
  } cases[] = {
      {"public key off the curve", offCurve, u"ECC: invalid key pair"},
      {"private key cut short", shortPrivate, u"ECC: invalid key pair"},
      {"no private key", publicOnly, u"ECC: signing failed"},
  };
  const RawByteString digest = SHA3_256("to sign");
  for (const auto& c : cases) {
    try {
      ECCSign(c.pair, digest);
      ADD_FAILURE() << c.what << ": signed";
    } catch (const ECryptoError& e) {
      EXPECT_EQ(e.Message, c.message) << c.what;
    }
  }
  EXPECT_TRUE(ECCVerify(good.PublicKey, digest, ECCSign(good, digest)));
}

// When the crypto library runs out of memory at any of its allocations while a pair is made or
// a digest signed, the call raises ECryptoError naming the step (or goes through, where the
// library copes), never gives a pair or signature that does not verify, and the next call works.
TEST(ECCPrimitives, RefusedLibraryAllocationsAreNamedErrors) {
  if (!test::OpenSSLAllocationHooksInstalled()) GTEST_SKIP() << "the crypto library allocated before main";
  const TECCKeyPair good = ECCMakeKeyPair();
  const RawByteString digest = SHA3_256("to sign");
  ECCVerify(good.PublicKey, digest, ECCSign(good, digest));  // the library's start-up, unarmed
  // Each road gives a public key and a signature of `digest` that must verify with it.
  struct TSigned {
    RawByteString PublicKey, Signature;
  };
  struct Case {
    const char* what;
    std::function<TSigned()> road;
    std::set<std::u16string> texts;  // the errors the road may raise
    std::u16string mustSee;          // one that the sweep must reach
  };
  TECCKeyPair made;
  const Case cases[] = {
      {"make a pair",
       [&] {
         made = ECCMakeKeyPair();
         return TSigned{};
       },
       {u"ECC: key generation failed", u"ECC: point format", u"ECC: public key export", u"ECC: private key export"},
       u"ECC: key generation failed"},
      {"sign", [&] { return TSigned{good.PublicKey, ECCSign(good, digest)}; },
       {u"ECC: invalid key pair", u"ECC: signing failed"}, u"ECC: signing failed"},
  };
  for (const auto& c : cases) {
    std::set<std::u16string> seen;
    for (int k = 1;; ++k) {
      made = {};
      bool fired;
      bool raised = false;
      TSigned result;
      {
        test::TOpenSSLAllocationFaults faults(k);
        try {
          result = c.road();
        } catch (const ECryptoError& e) {
          raised = true;
          EXPECT_TRUE(c.texts.count(e.Message)) << c.what << ", allocation " << k << ": " << UTF8Encode(e.Message);
          seen.insert(e.Message);
        }
        fired = faults.Fired();
      }
      if (!raised) {
        if (!made.PublicKey.empty()) result = {made.PublicKey, ECCSign(made, digest)};
        EXPECT_TRUE(ECCVerify(result.PublicKey, digest, result.Signature)) << c.what << ", allocation " << k;
      }
      result = c.road();  // the second try, unarmed
      if (!fired) break;
      ASSERT_LT(k, 100000) << c.what;
    }
    EXPECT_TRUE(seen.count(c.mustSee)) << c.what;
  }
}

TEST(ECCBase64, SkipsControlCodesAndTakesURLDigits) {
  EXPECT_EQ(ECCBase64Decode("+/+/"), ECCBase64Decode("-_-_"));
  EXPECT_EQ(ECCBase64Decode("QU\r\nJD\t"), "ABC");
  EXPECT_EQ(ECCBase64Decode("QUI="), "AB");
  EXPECT_EQ(ECCBase64Decode("QQ"), "A");
  EXPECT_EQ(ECCBase64Decode("QU*J"), "");
}
