// Crypto: the platform's cryptographic primitives, over OpenSSL 3 (libcrypto): SHA3-256, random
// bytes from the system's cryptographic generator, ECDSA verification on P-256, the AES-256 block cipher (one block at a time,
// the modes being built by the callers), constant-time comparison, wiping, and the token texts
// made from digests.
//
// Everything here is reentrant; a TAES256Block object is used by one thread at a time.
// Nothing here logs or prints the bytes it handles.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Types.h"

namespace vt {

// A failure of the cryptographic library (an allocation or a provider missing) or a malformed
// cipher text where a mode raises (bad padding).
VT_EXCEPTION(ECryptoError, Exception);

// SHA3-256 (FIPS 202) of the bytes: 32 bytes.
RawByteString SHA3_256(std::string_view data);

// SHA3-256 over several pieces in order, without joining them first.
class TSHA3_256 {
 public:
  TSHA3_256();
  ~TSHA3_256();
  TSHA3_256(const TSHA3_256&) = delete;
  TSHA3_256& operator=(const TSHA3_256&) = delete;
  void Update(std::string_view data);
  // The 32-byte digest; the object is then spent.
  RawByteString Final();

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

// ECDSA on the secp256r1 curve (P-256): whether the 64-byte signature r || s (each 32 bytes,
// big-endian) verifies over the digest, taken as it is (not hashed again), with the public key as
// a 33-byte compressed point. False for a key of another length or off the curve, a signature of
// another length, or one that does not verify.
bool P256Verify(std::string_view publicKey, std::string_view digest, std::string_view signature);

// Bytes from the system's cryptographic generator. Raises ECryptoError when it fails (it never
// returns weak bytes).
void FillCryptoRandom(void* buffer, size_t count);
RawByteString CryptoRandomBytes(size_t count);

// True when both byte strings are equal; the time taken depends on the length only.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Overwrites memory (or a byte string's bytes) with zeros in a way the compiler keeps.
void SecureZero(void* buffer, size_t count);
void SecureZero(RawByteString& data);

// The AES-256 block cipher, enciphering whole 16-byte blocks (the key schedule is computed once,
// in the constructor). Raises ECryptoError for a key that is not 32 bytes.
class TAES256Block {
 public:
  explicit TAES256Block(std::string_view key);
  ~TAES256Block();
  TAES256Block(const TAES256Block&) = delete;
  TAES256Block& operator=(const TAES256Block&) = delete;
  // Enciphers `blocks` blocks of 16 bytes from `in` to `out` (they may be the same buffer).
  void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks);

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

// `count` characters of the URL-safe base64 alphabet of RFC 4648 ("A".."Z", "a".."z", "0".."9",
// "-", "_"): byte b of the first `count` bytes gives the character at index (b and 63). A count
// above the length of `bytes` fails an assertion.
String BytesToToken(std::string_view bytes, int count);
// The same with the index ((b * 31) shr 7) and 63.
String DigestToToken(std::string_view bytes, int count);

}  // namespace vt
