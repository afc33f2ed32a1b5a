#include "platform/rtl/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vt {

namespace {

[[noreturn]] void RaiseCrypto(const char16_t* what) {
  throw ECryptoError(String(u"Cryptographic library failure: ") + what);
}

const char kTokenAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// ---- SHA3-256

struct TSHA3_256::TState {
  EVP_MD_CTX* Ctx = nullptr;
  ~TState() { EVP_MD_CTX_free(Ctx); }
};

TSHA3_256::TSHA3_256() : FState(std::make_unique<TState>()) {
  FState->Ctx = EVP_MD_CTX_new();
  if (!FState->Ctx || EVP_DigestInit_ex(FState->Ctx, EVP_sha3_256(), nullptr) != 1) RaiseCrypto(u"SHA3-256");
}

TSHA3_256::~TSHA3_256() = default;

void TSHA3_256::Update(std::string_view data) {
  if (!data.empty() && EVP_DigestUpdate(FState->Ctx, data.data(), data.size()) != 1) RaiseCrypto(u"SHA3-256");
}

RawByteString TSHA3_256::Final() {
  RawByteString digest(32, '\0');
  unsigned length = 0;
  if (EVP_DigestFinal_ex(FState->Ctx, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != 32)
    RaiseCrypto(u"SHA3-256");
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
  if (key.size() != 32) throw ECryptoError(u"AES-256 needs a key of 32 bytes");
  FState->Ctx = EVP_CIPHER_CTX_new();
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
    const size_t piece = blocks > kMaxBlocksPerCall ? kMaxBlocksPerCall : blocks;
    int written = 0;
    if (EVP_EncryptUpdate(FState->Ctx, out, &written, in, static_cast<int>(piece * 16)) != 1 ||
        written != static_cast<int>(piece * 16))
      RaiseCrypto(u"AES-256");
    in += piece * 16;
    out += piece * 16;
    blocks -= piece;
  }
}

// ---- tokens

String BytesToToken(std::string_view bytes, int count) {
  VT_ASSERT(count >= 0 && static_cast<size_t>(count) <= bytes.size());
  String token(static_cast<size_t>(count), u'\0');
  for (int i = 0; i < count; ++i) token[i] = static_cast<Char>(kTokenAlphabet[static_cast<uint8_t>(bytes[i]) & 63]);
  return token;
}

String DigestToToken(std::string_view bytes, int count) {
  VT_ASSERT(count >= 0 && static_cast<size_t>(count) <= bytes.size());
  String token(static_cast<size_t>(count), u'\0');
  for (int i = 0; i < count; ++i)
    token[i] = static_cast<Char>(kTokenAlphabet[((static_cast<uint8_t>(bytes[i]) * 31) >> 7) & 63]);
  return token;
}

}  // namespace vt
