// UP2PAES: AES-256 in the counter mode of the peer-to-peer layer, and the tagged AES cipher
// `AESCryptWithTag` that the local crypt key and the ECC key store keep their secrets with.
//
// Counter mode: the counter block starts as the 16-byte IV; each 16-byte block of key stream is
// the AES encryption of the counter block, after which bytes 0 to 7 of the counter block, read as
// a big-endian 64-bit number, are incremented by one (wrapping to 0; bytes 8 to 15 never change).
// This is not the common 128-bit counter: from the second block on the two differ. Deciphering is
// the same operation. Padding is PKCS#7 (1 to 16 bytes of the pad length).
//
// A TP2PAES object is used by one thread at a time; AESCryptWithTag is reentrant.
// Nothing here logs or prints keys, passwords or plain text.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/rtl/Crypto.h"
#include "platform/rtl/Types.h"

namespace vt {

// AES-256 in the counter mode above; the key schedule is computed once, each message brings its
// own IV.
class TP2PAES {
 public:
  // Raises ECryptoError for a key that is not 32 bytes.
  explicit TP2PAES(std::string_view key);
  ~TP2PAES();
  TP2PAES(const TP2PAES&) = delete;
  TP2PAES& operator=(const TP2PAES&) = delete;

  // Xors `size` bytes with the key stream that starts at the counter block `iv` (16 bytes).
  // `in` and `out` may be the same buffer.
  void CounterCrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t size);
  // 16 random bytes of IV, then the counter-mode encryption of `data` and its PKCS#7 padding.
  RawByteString EncryptPadded(std::string_view data);
  // The reverse of EncryptPadded. Raises ECryptoError when the input is shorter than 32 bytes or
  // not a multiple of 16, or when the last byte is no padding length (1 to 16).
  RawByteString DecryptPadded(std::string_view ivAndCipher);
  // The same two in the string itself: data becomes IV, cipher text and `room` more bytes of
  // capacity (for what the caller appends); the first `size` bytes of s (IV and cipher text)
  // become the plain text, and what followed them is dropped.
  void EncryptPaddedInPlace(RawByteString& data, size_t room);
  void DecryptPaddedInPlace(RawByteString& s, size_t size);

 private:
  TAES256Block FBlock;
};

// Enciphers (`encrypt` true) or deciphers `data` with `password`: the key is SHA3-256 of the
// password, the cipher AES-256 in the counter mode above. Enciphering n >= 1 bytes gives the IV
// (16 random bytes), the encryption of the data and its padding, then the tag: SHA3-256 over the
// password followed by everything before the tag (32 bytes). Enciphering empty data gives empty
// data. Deciphering gives the empty result for anything that is not such a text under this
// password: shorter than 64 bytes, not a multiple of 16 long, a tag that differs, or a last plain
// byte that is no padding length.
RawByteString AESCryptWithTag(const RawByteString& data, const RawByteString& password, bool encrypt);

}  // namespace vt
