// UP2PFrames: the protection of the frames that a peer connection sends, and their check on
// arrival. Two forms exist:
// - XorShift (no key): seed word S (32-bit LE), the payload xored with a 64-bit xorshift stream
//   (x ^= x << 13; x ^= x >> 17; x ^= x << 5; the low 32 bits per step) whose state starts at
//   S * M, a word (LE) or, for the 1 to 3 bytes of the tail, a byte per step; then one check byte,
//   the low 8 bits of xxHash32 (seed 0) over everything before it. An empty payload is the empty
//   frame.
// - AES (once the connection has its cipher): IV (16 random bytes), the counter-mode encryption
//   (UP2PAES) of the payload and its PKCS#7 padding, then the first 16 bytes of SHA3-256 over
//   (IV and cipher text, the tag key, the frame counter as 8 bytes LE). Each direction counts its
//   own AES frames from 0, so a replayed, dropped or reordered frame fails its tag.
// `SetupCipher` derives a connection's AES key (SHA3-256 over the 6-byte label, the connection key,
// the ECDH secret and the server's nonce) and its tag key (SHA3-256 over the connection key, the
// AES key and the nonce). M and the label are fixed for every peer (cmake/NetConstants.cmake).
//
// A TP2PFrameState belongs to one connection and is used by its thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "Networking/UP2PAES.h"
#include "platform/rtl/Types.h"

namespace vt {

enum TP2PEncryptionMode : uint8_t { emECC_AES, emXorShift };

// The fields of a connection that its frame protection reads and writes.
struct TP2PFrameState {
  TP2PEncryptionMode FEncryptionMode = emECC_AES;
  RawByteString FRawKey;           // the connection key
  RawByteString FSharedSecret;     // 32 bytes of ECDH secret
  RawByteString FConnectionNonce;  // 16 bytes chosen by the server side
  std::unique_ptr<TP2PAES> FCypherAES;
  RawByteString FHashKey;  // 32 bytes, the tag key
  int64_t FSendCounter = 0;
  int64_t FReceiveCounter = 0;
};

// One step of the generator.
uint32_t XorShiftNext(uint64_t& state);
// The initial state for a seed word: S * M on 64 bits.
uint64_t XorShiftState(uint32_t seed);
// The XorShift form of a payload with a fresh seed word (empty for an empty payload), and with a
// given one (for tests and cross-checks).
RawByteString ScrambleFrame(const RawByteString& payload);
RawByteString ScrambleFrameWithSeed(const RawByteString& payload, uint32_t seed);
// The payload of an XorShift frame; empty when the frame is shorter than 5 bytes or its check byte
// differs.
RawByteString UnscrambleFrame(const RawByteString& frame);

// Replaces the payload by its protected form: scrambled while the state has no cipher, else
// enciphered with the next send counter.
void ProtectFrame(TP2PFrameState& connection, RawByteString& frame);
// Replaces a protected frame by its payload and returns true, or returns false when it does not
// pass (the receive counter advances for every AES frame, passed or not). Raises ECryptoError for
// an AES frame whose tag passes but whose cipher text or padding is malformed.
bool CheckFrame(TP2PFrameState& connection, RawByteString& frame);
// Derives FCypherAES and FHashKey (see above); in XorShift mode only drops any cipher.
void SetupCipher(TP2PFrameState& connection);

}  // namespace vt
