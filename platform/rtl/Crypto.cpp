/*
 * Puts OpenSSL's digest, cipher, random and signature calls behind plain functions and two small
 * classes. The hash and the block cipher each keep a library context in a private state object,
 * which is set up in the constructor, fed by later calls and freed with the object. Library
 * failures there and in the random generator end in ECryptoError. The P-256 path differs: it
 * answers false for malformed input and library failures alike, so its caller gets a single
 * verdict.
 */
#include "platform/rtl/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

namespace vt {

namespace {

[[noreturn]] void RaiseCrypto(const char16_t* what) {
  throw ECryptoError(String(u"Cryptographic library failure: ") + what);
}

// 64 characters, so an index masked with 63 stays inside the text and cannot reach the closing
// zero.
const char kTokenAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// ---- SHA3-256

struct TSHA3_256::TState {
  EVP_MD_CTX* Ctx = nullptr;
  // Freeing null does nothing, and FState is already built when the constructor body raises, so a
  // half-made object releases its context too.
  ~TState() { EVP_MD_CTX_free(Ctx); }
};

TSHA3_256::TSHA3_256() : FState(std::make_unique<TState>()) {
  FState->Ctx = EVP_MD_CTX_new();
  if (!FState->Ctx || EVP_DigestInit_ex(FState->Ctx, EVP_sha3_256(), nullptr) != 1) RaiseCrypto(u"SHA3-256");
}

TSHA3_256::~TSHA3_256() = default;

void TSHA3_256::Update(std::string_view data) {
  // An empty view may carry a null pointer, so it is skipped; the digest is the same with or
  // without it.
  if (!data.empty() && EVP_DigestUpdate(FState->Ctx, data.data(), data.size()) != 1) RaiseCrypto(u"SHA3-256");
}

RawByteString TSHA3_256::Final() {
  RawByteString digest(32, '\0');
  unsigned length = 0;
  const bool done = EVP_DigestFinal_ex(FState->Ctx, reinterpret_cast<unsigned char*>(digest.data()), &length) == 1;
  if (!done || length != 32) RaiseCrypto(u"SHA3-256");
  return digest;
}

RawByteString SHA3_256(std::string_view data) {
  TSHA3_256 hash;
  hash.Update(data);
  return hash.Final();
}

// ---- random bytes, comparison, wiping

void FillCryptoRandom(void* buffer, size_t count) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    // RAND_bytes takes an int count, so large requests go in pieces of 1 MiB: 2 MiB and 5 bytes
    // take three calls.
    const int piece = count > (1u << 20) ? (1 << 20) : static_cast<int>(count);
    if (RAND_bytes(p, piece) != 1) RaiseCrypto(u"random generator");
    p += piece;
    count -= static_cast<size_t>(piece);
  }
}

RawByteString CryptoRandomBytes(size_t count) {
  RawByteString bytes(count, '\0');
  FillCryptoRandom(bytes.data(), count);
  return bytes;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Lengths are compared openly and CRYPTO_memcmp needs equal ones; the time of the byte
  // comparison does not show where the first difference lies.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureZero(void* buffer, size_t count) {
  if (buffer && count) OPENSSL_cleanse(buffer, count);
}

void SecureZero(RawByteString& data) { SecureZero(data.data(), data.size()); }

// ---- AES-256 block cipher

struct TAES256Block::TState {
  EVP_CIPHER_CTX* Ctx = nullptr;
  ~TState() { EVP_CIPHER_CTX_free(Ctx); }
};

TAES256Block::TAES256Block(std::string_view key) : FState(std::make_unique<TState>()) {
  // OpenSSL reads 32 bytes from the key pointer without being told a length, so a shorter key must
  // be stopped before the init call.
  if (key.size() != 32) throw ECryptoError(u"AES-256 needs a key of 32 bytes");
  FState->Ctx = EVP_CIPHER_CTX_new();
  // The input comes in whole blocks and no final call is made, so padding is switched off.
  if (!FState->Ctx ||
      EVP_EncryptInit_ex(FState->Ctx, EVP_aes_256_ecb(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(FState->Ctx, 0) != 1)
    RaiseCrypto(u"AES-256");
}

TAES256Block::~TAES256Block() = default;

void TAES256Block::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
  // ECB keeps no state between blocks, so one context serves any number of calls.
  constexpr size_t kMaxBlocksPerCall = (1u << 26) / 16;
  while (blocks > 0) {
    // The library counts bytes in an int. A piece is at most 4194304 blocks, which is 64 MiB, so
    // piece * 16 fits.
    const size_t piece = blocks > kMaxBlocksPerCall ? kMaxBlocksPerCall : blocks;
    int written = 0;
    const bool done = EVP_EncryptUpdate(FState->Ctx, out, &written, in, static_cast<int>(piece * 16)) == 1;
    if (!done || written != static_cast<int>(piece * 16)) RaiseCrypto(u"AES-256");
    in += piece * 16;
    out += piece * 16;
    blocks -= piece;
  }
}

// ---- tokens

String BytesToToken(std::string_view bytes, int count) {
  VT_ASSERT(count >= 0 && static_cast<size_t>(count) <= bytes.size());
  String token(static_cast<size_t>(count), u'\0');
  // Going through uint8_t keeps bytes above 127 from becoming negative indexes. Byte 64 gives
  // index 0, "A"; byte 255 gives index 63, "_".
  for (int i = 0; i < count; ++i) token[i] = static_cast<Char>(kTokenAlphabet[static_cast<uint8_t>(bytes[i]) & 63]);
  return token;
}

String DigestToToken(std::string_view bytes, int count) {
  VT_ASSERT(count >= 0 && static_cast<size_t>(count) <= bytes.size());
  String token(static_cast<size_t>(count), u'\0');
  // Byte 128 gives 3968 shr 7 = 31, "f". The largest byte, 255, gives 7905 shr 7 = 61, "9", so "-"
  // and "_" do not occur in these tokens.
  for (int i = 0; i < count; ++i)
    token[i] = static_cast<Char>(kTokenAlphabet[((static_cast<uint8_t>(bytes[i]) * 31) >> 7) & 63]);
  return token;
}

// ---- P-256

namespace {

struct TPKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct TPKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The public key of a 33-byte compressed point, checked to lie on the curve; null otherwise.
std::unique_ptr<EVP_PKEY, TPKeyFree> ImportP256PublicKey(std::string_view point) {
  if (point.size() != 33) return nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM* params = nullptr;
  // The builder refers to the pushed bytes until OSSL_PARAM_BLD_to_param makes the final array, so
  // `point` must stay alive up to there; afterwards the builder can go.
  if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1)
    params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, TPKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  const bool made = ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
                    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
  OSSL_PARAM_free(params);
  // The parameters are freed before the outcome is looked at, so neither path leaks them; from
  // here the key has an owner.
  std::unique_ptr<EVP_PKEY, TPKeyFree> result(made ? key : nullptr);
  if (!result) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, TPKeyCtxFree> check(EVP_PKEY_CTX_new(result.get(), nullptr));
  // Verifying with a point off the curve would mean nothing, so the key is handed out after this
  // check passes.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return result;
}

}  // namespace

bool P256Verify(std::string_view publicKey, std::string_view digest, std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, TPKeyFree> key = ImportP256PublicKey(publicKey);
  if (!key) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(Bytes(signature), 32, nullptr);
  BIGNUM* s = BN_bin2bn(Bytes(signature) + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes over r and s, and freeing sig frees them. On failure they
  // still belong to this function and are freed one by one.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  // EVP_PKEY_verify expects the signature in DER form, not as r || s. With `der` null the encoder
  // allocates the buffer, which OPENSSL_free releases below.
  const int derSize = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (derSize <= 0) return false;
  std::unique_ptr<EVP_PKEY_CTX, TPKeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative number for an error,
  // hence the comparison with 1.
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
                  EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derSize), Bytes(digest), digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

}  // namespace vt
