/*
 * Produces a key stream by enciphering successive counter blocks and xors it over the data, so
 * CounterCrypt serves both directions. The in-place methods add or strip the IV and padding around
 * it, and the copying ones work through them. AESCryptWithTag builds a cipher for one call from
 * the hashed password and covers IV and cipher text with a tag, which must match before anything
 * is deciphered.
 */
#include "Networking/UP2PAES.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/LargeBuffers.h"

namespace vt {

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kTagSize = 32;
// Key-stream blocks computed per call into the block cipher.
constexpr size_t kBatchBlocks = 64;

// Bytes 0..7 of the counter block as a big-endian number, plus one; a carry out of byte 0 is lost.
inline void IncrementCounter(uint8_t* counter) {
  for (int i = 7; i >= 0; --i)
    if (++counter[i] != 0) break;
}

uint8_t* U8(RawByteString& s) { return reinterpret_cast<uint8_t*>(s.data()); }

}  // namespace

TP2PAES::TP2PAES(std::string_view key) : FBlock(key) {}

TP2PAES::~TP2PAES() = default;

void TP2PAES::CounterCrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t size) {
  uint8_t counter[kBlock];
  std::memcpy(counter, iv, kBlock);
  uint8_t stream[kBatchBlocks * kBlock];
  while (size > 0) {
    // Rounded up so a partial last block gets key stream too: 1000 bytes take 63 blocks (1008
    // bytes), of which the last 8 go unused.
    const size_t blocks = std::min(kBatchBlocks, (size + kBlock - 1) / kBlock);
    for (size_t b = 0; b < blocks; ++b) {
      std::memcpy(stream + b * kBlock, counter, kBlock);
      IncrementCounter(counter);
    }
    FBlock.EncryptBlocks(stream, stream, blocks);
    const size_t bytes = std::min(size, blocks * kBlock);
    for (size_t i = 0; i < bytes; ++i) out[i] = in[i] ^ stream[i];
    in += bytes;
    out += bytes;
    size -= bytes;
  }
  SecureZero(stream, sizeof stream);
  SecureZero(counter, sizeof counter);
}

RawByteString TP2PAES::EncryptPadded(std::string_view data) {
  RawByteString out;
  // Room for the IV and the longest padding, so the in-place call need not move the plain text to
  // another buffer.
  ReserveLarge(out, 2 * kBlock + data.size());
  out.assign(data);
  EncryptPaddedInPlace(out, 0);
  return out;
}

RawByteString TP2PAES::DecryptPadded(std::string_view ivAndCipher) {
  RawByteString plain(ivAndCipher);
  DecryptPaddedInPlace(plain, plain.size());
  return plain;
}

void TP2PAES::EncryptPaddedInPlace(RawByteString& data, size_t room) {
  const size_t size = data.size();
  // Never 0, so the last byte always tells the pad length: 20 bytes get 12 (total 48), 32 bytes
  // get a full 16 (total 64).
  const size_t pad = kBlock - size % kBlock;
  const size_t total = kBlock + size + pad;
  if (data.capacity() < total + room) {
    // No room to grow in place: the plain bytes are not left behind in the old buffer.
    RawByteString grown;
    ReserveLarge(grown, total + room);
    grown.append(data);
    SecureZero(data);
    data.swap(grown);
  }
  data.insert(0, kBlock, '\0');
  data.append(pad, static_cast<char>(pad));
  FillCryptoRandom(data.data(), kBlock);
  CounterCrypt(U8(data), U8(data) + kBlock, U8(data) + kBlock, size + pad);
}

void TP2PAES::DecryptPaddedInPlace(RawByteString& s, size_t size) {
  if (size > s.size() || size < 2 * kBlock || size % kBlock != 0) throw ECryptoError(u"AES: invalid cipher text length");
  uint8_t iv[kBlock];
  std::memcpy(iv, s.data(), kBlock);
  CounterCrypt(iv, U8(s) + kBlock, U8(s) + kBlock, size - kBlock);
  const size_t pad = static_cast<uint8_t>(s[size - 1]);
  if (pad < 1 || pad > kBlock) {
    SecureZero(s);
    throw ECryptoError(u"AES: invalid padding");
  }
  // The padding goes first because size still counts the IV: with size 48 and pad 12, cutting to
  // 36 and then dropping 16 leaves 20 bytes.
  s.resize(size - pad);
  s.erase(0, kBlock);
}

RawByteString AESCryptWithTag(const RawByteString& data, const RawByteString& password, bool encrypt) {
  if (data.empty()) return {};
  RawByteString key = SHA3_256(password);
  TP2PAES cipher(key);
  SecureZero(key);
  if (encrypt) {
    RawByteString out = cipher.EncryptPadded(data);
    TSHA3_256 tag;
    tag.Update(password);
    tag.Update(out);
    return out + tag.Final();
  }
  // Keeps the subtraction below from wrapping. A 48-byte input passes here, but its 16-byte body
  // is turned away after the tag check.
  if (data.size() < 3 * kBlock || data.size() % kBlock != 0) return {};
  const std::string_view body(data.data(), data.size() - kTagSize);
  TSHA3_256 tag;
  tag.Update(password);
  tag.Update(body);
  if (!ConstantTimeEquals(tag.Final(), std::string_view(data).substr(body.size()))) return {};
  if (body.size() < 2 * kBlock) return {};
  try {
    return cipher.DecryptPadded(body);
  } catch (const ECryptoError&) {
    return {};  // a tagged text whose padding was never made by this cipher
  }
}

}  // namespace vt
