/*
 * Enciphers and deciphers byte strings with RC5, block by block and in place. The two string
 * functions settle the length, then pass a copy of the data to Crypt, which fills a context
 * through RC5SetKey and lets CryptBlocks walk the buffer in steps of 8. The table ctx.S stays
 * fixed after the key schedule, while ctx.Chain moves on with each CBC or OFB block, so blocks
 * must be taken in order and a context serves one message.
 */
#include "crypto/RC5.h"

#include <cstring>

#include "platform/rtl/Crypto.h"
#include "platform/rtl/Exceptions.h"

namespace vt {

namespace {

constexpr uint32_t P32 = 0xB7E15163u;
constexpr uint32_t Q32 = 0x9E3779B9u;

// S[i] = P32 + i * Q32, the table every key schedule starts from.
struct TInitialTable {
  uint32_t S[RC5_TABLE_WORDS];
  constexpr TInitialTable() : S() {
    // The unsigned sum wraps modulo 2^32, as the cipher requires: S[1] = 0xB7E15163 + 0x9E3779B9 =
    // 0x5618CB1C.
    for (int i = 0; i < RC5_TABLE_WORDS; ++i) S[i] = P32 + static_cast<uint32_t>(i) * Q32;
  }
};
constexpr TInitialTable kInitialTable;

inline uint32_t RotL(uint32_t x, uint32_t n) {
  // Only the low five bits of the count matter, so 37 rotates by 5. A count of 0 is returned
  // apart, because shifting a 32-bit value by 32 is undefined.
  n &= 31;
  return n ? (x << n) | (x >> (32 - n)) : x;
}
inline uint32_t RotR(uint32_t x, uint32_t n) {
  n &= 31;
  return n ? (x >> n) | (x << (32 - n)) : x;
}

inline uint32_t LoadLE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void StoreLE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void EncryptBlock(const TRC5Context& ctx, uint8_t* block) {
  uint32_t a = LoadLE(block) + ctx.S[0];
  uint32_t b = LoadLE(block + 4) + ctx.S[1];
  for (int r = 1; r <= RC5_ROUNDS; ++r) {
    // The second half-step uses the a just computed, so DecryptBlock has to undo b before a and
    // run the rounds backwards.
    a = RotL(a ^ b, b) + ctx.S[2 * r];
    b = RotL(b ^ a, a) + ctx.S[2 * r + 1];
  }
  StoreLE(block, a);
  StoreLE(block + 4, b);
}

void DecryptBlock(const TRC5Context& ctx, uint8_t* block) {
  uint32_t a = LoadLE(block);
  uint32_t b = LoadLE(block + 4);
  for (int r = RC5_ROUNDS; r >= 1; --r) {
    b = RotR(b - ctx.S[2 * r + 1], a) ^ a;
    a = RotR(a - ctx.S[2 * r], b) ^ b;
  }
  StoreLE(block, a - ctx.S[0]);
  StoreLE(block + 4, b - ctx.S[1]);
}

inline void XorBlock(uint8_t* dst, const uint8_t* src) {
  for (int i = 0; i < 8; ++i) dst[i] ^= src[i];
}

// A context that is wiped however the operation ends.
struct TWipedContext {
  TRC5Context Ctx;
  TWipedContext() { std::memset(&Ctx, 0, sizeof Ctx); }
  ~TWipedContext() { SecureZero(&Ctx, sizeof Ctx); }
};

void CryptBlocks(TRC5Context& ctx, uint8_t* data, size_t size, uint8_t mode, bool encrypt) {
  uint8_t saved[8];
  for (size_t off = 0; off < size; off += 8) {
    uint8_t* block = data + off;
    switch (mode) {
      case rc5ECB:
        encrypt ? EncryptBlock(ctx, block) : DecryptBlock(ctx, block);
        break;
      case rc5CBC:
        if (encrypt) {
          XorBlock(block, ctx.Chain);
          EncryptBlock(ctx, block);
          std::memcpy(ctx.Chain, block, 8);
        } else {
          // Deciphering overwrites the block, yet its ciphertext is the chain value for the next
          // one, so it is kept first.
          std::memcpy(saved, block, 8);
          DecryptBlock(ctx, block);
          XorBlock(block, ctx.Chain);
          std::memcpy(ctx.Chain, saved, 8);
        }
        break;
      case rc5OFB:  // the same both ways
        // The cipher runs on the chain, not on the data, so deciphering needs EncryptBlock too.
        EncryptBlock(ctx, ctx.Chain);
        XorBlock(block, ctx.Chain);
        break;
      default:
        SecureZero(saved, sizeof saved);
        if (encrypt)
          VT_ASSERT_MSG(false, u"RC5: unknown encryption mode");
        else
          VT_ASSERT_MSG(false, u"RC5: unknown decryption mode");
    }
  }
  SecureZero(saved, sizeof saved);
}

RawByteString Crypt(RawByteString data, const RawByteString& key, uint8_t mode, bool encrypt) {
  TWipedContext context;
  RC5SetKey(context.Ctx, key.data(), static_cast<int>(key.size()));
  try {
    CryptBlocks(context.Ctx, reinterpret_cast<uint8_t*>(data.data()), data.size(), mode, encrypt);
  } catch (...) {
    // On failure the buffer may hold partly processed data, so it is wiped before the exception
    // goes on.
    SecureZero(data);
    throw;
  }
  return data;
}

}  // namespace

void RC5SetKey(TRC5Context& context, const void* key, int keyLength, const uint8_t* vector) {
  VT_ASSERT_MSG(keyLength >= 1 && keyLength <= 256, u"RC5: Key length must be between 1 and 256 bytes");
  // The zero fill completes the last key word: a 5-byte key gives c = (5 + 3) / 4 = 2 words, the
  // second holding one key byte and three zeros. 256 bytes give 64 words, the full size of l.
  uint8_t bytes[256] = {};
  std::memcpy(bytes, key, static_cast<size_t>(keyLength));
  const int c = (keyLength + 3) / 4;
  uint32_t l[64];
  for (int i = 0; i < c; ++i) l[i] = LoadLE(bytes + 4 * i);
  std::memcpy(context.S, kInitialTable.S, sizeof context.S);
  uint32_t a = 0, b = 0;
  int i = 0, j = 0;
  // Three passes over the longer table: a 16-byte key has c = 4 and takes 3 * 26 = 78 steps, a
  // 256-byte key 3 * 64 = 192.
  const int steps = 3 * (c > RC5_TABLE_WORDS ? c : RC5_TABLE_WORDS);
  for (int k = 0; k < steps; ++k) {
    a = context.S[i] = RotL(context.S[i] + a + b, 3);
    b = l[j] = RotL(l[j] + a + b, a + b);
    i = (i + 1) % RC5_TABLE_WORDS;
    j = (j + 1) % c;
  }
  SecureZero(bytes, sizeof bytes);
  SecureZero(l, sizeof l);
  if (vector)
    std::memcpy(context.IV, vector, 8);
  else
    std::memset(context.IV, 0, 8);
  std::memcpy(context.Chain, context.IV, 8);
}

RawByteString RC5EncryptString(const RawByteString& data, const RawByteString& key, uint8_t mode) {
  if (data.empty()) return {};
  RawByteString padded = data;
  // Rounds up to whole blocks: 13 bytes give 20 / 8 * 8 = 16, and 8 bytes stay 8.
  padded.resize((data.size() + 7) / 8 * 8, '\0');
  return Crypt(std::move(padded), key, mode, /*encrypt*/ true);
}

RawByteString RC5DecryptString(const RawByteString& data, const RawByteString& key, uint8_t mode) {
  // CryptBlocks works on full blocks, so a partial last one would take it past the end of the
  // buffer.
  if (data.empty() || data.size() % 8 != 0) return {};
  return Crypt(data, key, mode, /*encrypt*/ false);
}

}  // namespace vt
