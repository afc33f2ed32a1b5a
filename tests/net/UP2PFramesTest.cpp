// Frame protection of the peer connections: the XorShift form and its check byte, the AES form
// with its per-direction counters, and the key derivation. The python cross-check rebuilds both
// forms byte by byte; these tests cover the failure paths.
#include <gtest/gtest.h>

#include <xxhash.h>

#include "Networking/UP2PFrames.h"
#include "platform/rtl/Crypto.h"
#include "support/TestSupport.h"

using namespace vt;

namespace {

TP2PFrameState CipherState(const RawByteString& nonce = RawByteString(16, 'n')) {
  TP2PFrameState s;
  s.FRawKey = "connection key";
  s.FSharedSecret = RawByteString(32, 's');
  s.FConnectionNonce = nonce;
  SetupCipher(s);
  return s;
}

}  // namespace

// A flipped bit passes exactly when the damaged frame's check byte still matches the low byte of
// xxHash32 over the bytes before it (one flip in 256 by chance): the 8-bit check is the format's,
// so the test asks for exactly that outcome on every flip, whatever seed the frame got.
TEST(P2PFrames, XorShiftRoundTripsAndRefusesDamage) {
  for (const size_t size : {1u, 3u, 4u, 5u, 8u, 1000u}) {
    const RawByteString payload = vt::test::RandomBytes(size, static_cast<uint32_t>(size));
    const RawByteString frame = ScrambleFrame(payload);
    ASSERT_EQ(frame.size(), size + 5);
    EXPECT_EQ(UnscrambleFrame(frame), payload) << size;
    for (size_t bit = 0; bit < frame.size() * 8; ++bit) {
      RawByteString damaged = frame;
      damaged[bit / 8] ^= static_cast<char>(1 << (bit % 8));
      const bool checkStillMatches =
          static_cast<uint8_t>(damaged.back()) == (XXH32(damaged.data(), damaged.size() - 1, 0) & 0xFF);
      TP2PFrameState plain;
      ASSERT_EQ(CheckFrame(plain, damaged), checkStillMatches) << size << " bytes, bit " << bit;
    }
  }
  TP2PFrameState plain;
  RawByteString empty;
  EXPECT_TRUE(CheckFrame(plain, empty)) << "the empty frame is the empty payload";
  RawByteString fiveBytes = ScrambleFrameWithSeed("x", 7).substr(0, 4);
  fiveBytes += static_cast<char>(0);
  EXPECT_TRUE(UnscrambleFrame(fiveBytes).empty());
  EXPECT_FALSE(CheckFrame(plain, fiveBytes)) << "a 5-byte frame carries an empty payload: refused";
  EXPECT_EQ(ScrambleFrame(""), "");
}

TEST(P2PFrames, AESFramesFollowTheirCounters) {
  TP2PFrameState sender = CipherState();
  TP2PFrameState receiver = CipherState();
  RawByteString frames[3];
  for (int i = 0; i < 3; ++i) {
    frames[i] = RawByteString(16, static_cast<char>('a' + i));
    ProtectFrame(sender, frames[i]);
    EXPECT_EQ(frames[i].size(), 64u) << "IV, 32 bytes with a full padding block, 16-byte tag";
  }
  EXPECT_EQ(sender.FSendCounter, 3);
  RawByteString first = frames[0];
  ASSERT_TRUE(CheckFrame(receiver, first));
  EXPECT_EQ(first, RawByteString(16, 'a'));
  RawByteString replay = frames[0];
  EXPECT_FALSE(CheckFrame(receiver, replay)) << "a replayed frame fails its tag";
  // The failed frame used counter 1: the stream is now out of step, as the connection would end.
  RawByteString second = frames[1];
  EXPECT_FALSE(CheckFrame(receiver, second));
  EXPECT_EQ(receiver.FReceiveCounter, 3);

  TP2PFrameState swapped = CipherState();
  RawByteString later = frames[1];
  EXPECT_FALSE(CheckFrame(swapped, later)) << "frames out of order fail";

  TP2PFrameState otherNonce = CipherState(RawByteString(16, 'm'));
  EXPECT_NE(otherNonce.FHashKey, sender.FHashKey);
  RawByteString foreign = frames[0];
  EXPECT_FALSE(CheckFrame(otherNonce, foreign)) << "another nonce derives other keys";

  RawByteString shortFrame(15, 'x');
  EXPECT_FALSE(CheckFrame(receiver, shortFrame));
}

TEST(P2PFrames, TaggedFrameWithMalformedCipherTextRaises) {
  TP2PFrameState receiver = CipherState();
  const auto tagged = [&](const RawByteString& body) {
    TSHA3_256 sha;
    sha.Update(body);
    sha.Update(receiver.FHashKey);
    sha.Update(RawByteString(8, '\0'));
    return body + sha.Final().substr(0, 16);
  };
  RawByteString oneBlock = tagged(RawByteString(16, 'i'));
  EXPECT_THROW(CheckFrame(receiver, oneBlock), ECryptoError) << "IV without cipher text";
  receiver.FReceiveCounter = 0;
  // A block whose last plain byte is above 16 (found by trying IVs) is no padding length.
  for (int iv = 0;; ++iv) {
    RawByteString body = RawByteString(15, 'v') + static_cast<char>(iv) + RawByteString(16, 'c');
    TP2PFrameState probe = CipherState();
    RawByteString plain = body;
    probe.FCypherAES->CounterCrypt(reinterpret_cast<const uint8_t*>(body.data()),
                                   reinterpret_cast<const uint8_t*>(body.data()) + 16,
                                   reinterpret_cast<uint8_t*>(plain.data()) + 16, 16);
    if (static_cast<uint8_t>(plain.back()) <= 16) continue;
    RawByteString frame = tagged(body);
    receiver.FReceiveCounter = 0;
    EXPECT_THROW(CheckFrame(receiver, frame), ECryptoError);
    break;
  }
}

TEST(P2PFrames, XorShiftModeHasNoCipher) {
  TP2PFrameState s = CipherState();
  s.FEncryptionMode = emXorShift;
  SetupCipher(s);
  EXPECT_EQ(s.FCypherAES, nullptr);
  RawByteString frame = "payload";
  ProtectFrame(s, frame);
  EXPECT_EQ(frame.size(), 12u);
  EXPECT_TRUE(CheckFrame(s, frame));
  EXPECT_EQ(frame, "payload");
}
