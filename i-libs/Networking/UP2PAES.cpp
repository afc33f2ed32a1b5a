#include "Networking/UP2PAES.h"

#include <algorithm>
#include <cstring>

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

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* U8(RawByteString& s) { return reinterpret_cast<uint8_t*>(s.data()); }

}  // namespace

TP2PAES::TP2PAES(std::string_view key) : FBlock(key) {}

TP2PAES::~TP2PAES() = default;

void TP2PAES::CounterCrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t size) {
  uint8_t counter[kBlock];
  std::memcpy(counter, iv, kBlock);
  uint8_t stream[kBatchBlocks * kBlock];
  while (size > 0) {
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
  const size_t pad = kBlock - data.size() % kBlock;
  RawByteString out(kBlock + data.size() + pad, '\0');
  FillCryptoRandom(out.data(), kBlock);
  std::memcpy(out.data() + kBlock, data.data(), data.size());
  std::memset(out.data() + kBlock + data.size(), static_cast<int>(pad), pad);
  CounterCrypt(U8(out), U8(out) + kBlock, U8(out) + kBlock, data.size() + pad);
  return out;
}

RawByteString TP2PAES::DecryptPadded(std::string_view ivAndCipher) {
  if (ivAndCipher.size() < 2 * kBlock || ivAndCipher.size() % kBlock != 0)
    throw ECryptoError(u"AES: invalid cipher text length");
  RawByteString plain(ivAndCipher.size() - kBlock, '\0');
  CounterCrypt(U8(ivAndCipher), U8(ivAndCipher) + kBlock, U8(plain), plain.size());
  const size_t pad = static_cast<uint8_t>(plain.back());
  if (pad < 1 || pad > kBlock) {
    SecureZero(plain);
    throw ECryptoError(u"AES: invalid padding");
  }
  plain.resize(plain.size() - pad);
  return plain;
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
