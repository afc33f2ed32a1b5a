// RC5: the RC5-32/12/b block cipher (32-bit words, 64-bit blocks, 12 rounds, keys of 1 to 256
// bytes) as its designer published it, over byte strings in ECB, CBC or OFB mode. The SFS archive
// enciphers its protected entries with it (CBC) and the database layer deciphers its protected
// connection parameters with it (CBC).
//
// Zero padding, an all-zero vector and no integrity check: this is obfuscation for formats that
// already exist, not a protection for new secrets (use the tagged AES cipher for those).
// Reentrant: each call has its own context, wiped (all bytes 0) when it ends, also on error.
#pragma once

#include <cstdint>

#include "platform/rtl/Types.h"

namespace vt {

// Modes (a byte on the callers' side; other values fail an assertion at the first block).
enum : uint8_t { rc5ECB = 0, rc5CBC = 1, rc5OFB = 2 };

constexpr int RC5_ROUNDS = 12;
constexpr int RC5_TABLE_WORDS = 2 * RC5_ROUNDS + 2;  // 26

// The cipher context: the initialisation vector, the running chaining block (starts equal to
// the vector) and the expanded key table S.
struct TRC5Context {
  uint8_t IV[8];
  uint8_t Chain[8];
  uint32_t S[RC5_TABLE_WORDS];
};

// The key schedule. A key length outside 1..256 fails an assertion with the message
// "RC5: Key length must be between 1 and 256 bytes". Without a vector it is all zeros.
void RC5SetKey(TRC5Context& context, const void* key, int keyLength, const uint8_t* vector = nullptr);

// Pads a copy of `data` with zero bytes to the next multiple of 8 (nothing when it is one) and
// enciphers it in `mode`. The padding is not recorded; the empty string gives the empty result.
RawByteString RC5EncryptString(const RawByteString& data, const RawByteString& key, uint8_t mode);
// The deciphered copy of `data`, padding included; the empty result when `data` is empty or its
// length is not a multiple of 8.
RawByteString RC5DecryptString(const RawByteString& data, const RawByteString& key, uint8_t mode);

}  // namespace vt
