/*
 * Turns a connection's payloads into protected frames and back. ProtectFrame and CheckFrame choose
 * the form by whether FCypherAES is set, so a connection scrambles until SetupCipher gives it a
 * cipher, and both ends must switch at the same frame. In the AES form the counters in
 * TP2PFrameState keep sender and receiver in step, as the counter enters the tag but does not
 * travel.
 */
#include "Networking/UP2PFrames.h"

#include <xxhash.h>

#include <chrono>
#include <cstring>

#include "NetConstants.h"
#include "platform/rtl/Crypto.h"

namespace vt {

namespace {

constexpr size_t kTag = 16;

uint8_t CheckByte(const char* data, size_t size) { return static_cast<uint8_t>(XXH32(data, size, 0) & 0xFF); }

// Xors the payload in place with the generator's stream (words, then the tail byte by byte).
void XorStream(char* p, size_t n, uint32_t seed) {
  // The xor is its own inverse, so the same call with the same seed scrambles and restores. A
  // payload of 10 bytes takes two generator steps for bytes 0 to 7, then one step each for bytes 8
  // and 9.
  uint64_t state = XorShiftState(seed);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint32_t k = XorShiftNext(state);
    for (int b = 0; b < 4; ++b) p[i + b] = static_cast<char>(static_cast<uint8_t>(p[i + b]) ^ ((k >> (8 * b)) & 0xFF));
  }
  for (; i < n; ++i) p[i] = static_cast<char>(static_cast<uint8_t>(p[i]) ^ (XorShiftNext(state) & 0xFF));
}

// The 16 tag bytes over `body` with the tag key and a frame counter.
RawByteString FrameTag(std::string_view body, const RawByteString& hashKey, int64_t counter) {
  TSHA3_256 sha;
  sha.Update(body);
  sha.Update(hashKey);
  char le[8];
  const auto c = static_cast<uint64_t>(counter);
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((c >> (8 * i)) & 0xFF);
  sha.Update(std::string_view(le, 8));
  return sha.Final().substr(0, kTag);
}

// Puts a zero byte after each character, so a label of 3 characters gives 6 bytes; another width
// would change the derived key.
RawByteString KeyLabel() {
  RawByteString label;
  for (const char c : std::string_view(VT_P2P_KEY_LABEL)) {
    label += c;
    label += '\0';
  }
  return label;
}

}  // namespace

uint32_t XorShiftNext(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return static_cast<uint32_t>(state);
}

uint64_t XorShiftState(uint32_t seed) { return static_cast<uint64_t>(seed) * static_cast<uint64_t>(VT_P2P_XORSHIFT_M); }

RawByteString ScrambleFrameWithSeed(const RawByteString& payload, uint32_t seed) {
  if (payload.empty()) return {};
  RawByteString out(4 + payload.size() + 1, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((seed >> (8 * i)) & 0xFF);
  std::memcpy(out.data() + 4, payload.data(), payload.size());
  XorStream(out.data() + 4, payload.size(), seed);
  // Taken last, as it covers the seed word and the scrambled bytes; a 10-byte payload makes a
  // 15-byte frame.
  out.back() = static_cast<char>(CheckByte(out.data(), out.size() - 1));
  return out;
}

RawByteString ScrambleFrame(const RawByteString& payload) {
  // The seed is not secret: the low 32 bits of the monotonic nanoseconds times M.
  const auto ns = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return ScrambleFrameWithSeed(payload, static_cast<uint32_t>(ns * VT_P2P_XORSHIFT_M));
}

RawByteString UnscrambleFrame(const RawByteString& frame) {
  if (frame.size() < 5) return {};
  if (static_cast<uint8_t>(frame.back()) != CheckByte(frame.data(), frame.size() - 1)) return {};
  uint32_t seed = 0;
  for (int i = 0; i < 4; ++i) seed |= static_cast<uint32_t>(static_cast<uint8_t>(frame[i])) << (8 * i);
  RawByteString payload = frame.substr(4, frame.size() - 5);
  XorStream(payload.data(), payload.size(), seed);
  return payload;
}

void ProtectFrame(TP2PFrameState& connection, RawByteString& frame) {
  if (!connection.FCypherAES) {
    frame = ScrambleFrame(frame);
    return;
  }
  // Enciphered where it stands, with room for the tag and the length the frame goes out behind:
  // a large frame is held once, and no plain copy of it is left behind.
  connection.FCypherAES->EncryptPaddedInPlace(frame, kTag + 4);
  // Tagged after the enciphering, so that CheckFrame can test a frame before it deciphers any of
  // it.
  frame += FrameTag(frame, connection.FHashKey, connection.FSendCounter);
  ++connection.FSendCounter;
}

bool CheckFrame(TP2PFrameState& connection, RawByteString& frame) {
  if (!connection.FCypherAES) {
    // The empty frame stands for an empty payload and passes; past this point an empty result
    // means a refused frame.
    if (frame.empty()) return true;
    frame = UnscrambleFrame(frame);
    return !frame.empty();
  }
  // Too short to hold a tag: refused before the receive counter moves.
  if (frame.size() < kTag) return false;
  const std::string_view body(frame.data(), frame.size() - kTag);
  const RawByteString tag = FrameTag(body, connection.FHashKey, connection.FReceiveCounter);
  ++connection.FReceiveCounter;
  if (!ConstantTimeEquals(tag, std::string_view(frame).substr(body.size()))) return false;
  connection.FCypherAES->DecryptPaddedInPlace(frame, body.size());
  return true;
}

void SetupCipher(TP2PFrameState& connection) {
  // Dropped first, so that XorShift mode returns to scrambling. In AES mode the connection key,
  // secret and nonce must be set by now and equal at both ends, or the tags will not match.
  connection.FCypherAES.reset();
  if (connection.FEncryptionMode == emXorShift) return;
  TSHA3_256 keySha;
  keySha.Update(KeyLabel());
  keySha.Update(connection.FRawKey);
  keySha.Update(connection.FSharedSecret);
  keySha.Update(connection.FConnectionNonce);
  RawByteString aesKey = keySha.Final();
  connection.FCypherAES = std::make_unique<TP2PAES>(aesKey);
  TSHA3_256 hashSha;
  hashSha.Update(connection.FRawKey);
  hashSha.Update(aesKey);
  hashSha.Update(connection.FConnectionNonce);
  connection.FHashKey = hashSha.Final();
  // Wiped only here, since the tag key is derived from it too.
  SecureZero(aesKey);
}

}  // namespace vt
