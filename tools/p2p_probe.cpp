// p2p_probe: the frame protection and the ECC primitives of the peer-to-peer layer on bytes given
// in hexadecimal, printing results in hexadecimal (an empty line for an empty result), so that
// independent python code can check them.
//
//   p2p_probe scramble SEED(8 hex digits) PAYLOAD      p2p_probe unscramble FRAME
//   p2p_probe aes-protect RAWKEY SECRET NONCE COUNTER PAYLOAD   (COUNTER decimal)
//   p2p_probe aes-check RAWKEY SECRET NONCE COUNTER FRAME       ("fail" when it does not pass)
//   p2p_probe hash-key RAWKEY SECRET NONCE
//   p2p_probe ecc-gen                       (public, then private)
//   p2p_probe ecc-sign PUBLIC PRIVATE DIGEST    p2p_probe ecc-verify PUBLIC DIGEST SIGNATURE
//   p2p_probe ecc-ecdh PUBLIC PRIVATE REMOTE    p2p_probe ecc-hash PUBLIC (the text)
//   p2p_probe ecc-verify-set DATA           (hash text and ephemeral key, or "fail")
//   p2p_probe ecc-store EXECUTABLE          (the static key's hash text, then the local key set)
//
// ecc-store uses the stores of $XDG_CONFIG_HOME / $XDG_DATA_HOME for the given executable path.
// Prints "error: ..." and exits with 1 on an error.
#include <charconv>
#include <cstdio>
#include <string>

#include "NetToolMain.h"
#include "Libraries/CoreLibrary.h"
#include "Networking/NetLibrary.h"
#include "Networking/UP2PECC.h"
#include "Networking/UP2PFrames.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

namespace {

using vt::RawByteString;

RawByteString FromHex(const std::string& text) {
  if (text.size() % 2 != 0) throw vt::Exception("odd hexadecimal text");
  RawByteString out;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (ec != std::errc() || end != text.data() + i + 2) throw vt::Exception("bad hexadecimal text");
    out += static_cast<char>(value);
  }
  return out;
}

void PrintHex(const RawByteString& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  std::printf("%s\n", text.c_str());
}

vt::TP2PFrameState CipherState(char** argv, int64_t counter) {
  vt::TP2PFrameState state;
  state.FRawKey = FromHex(argv[0]);
  state.FSharedSecret = FromHex(argv[1]);
  state.FConnectionNonce = FromHex(argv[2]);
  vt::SetupCipher(state);
  state.FSendCounter = state.FReceiveCounter = counter;
  return state;
}

int Run(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const int n = argc - 2;
  char** a = argv + 2;
  if (what == "scramble" && n == 2) {
    PrintHex(vt::ScrambleFrameWithSeed(FromHex(a[1]), static_cast<uint32_t>(std::stoul(a[0], nullptr, 16))));
  } else if (what == "unscramble" && n == 1) {
    PrintHex(vt::UnscrambleFrame(FromHex(a[0])));
  } else if (what == "aes-protect" && n == 5) {
    vt::TP2PFrameState state = CipherState(a, std::stoll(a[3]));
    RawByteString frame = FromHex(a[4]);
    vt::ProtectFrame(state, frame);
    PrintHex(frame);
  } else if (what == "aes-check" && n == 5) {
    vt::TP2PFrameState state = CipherState(a, std::stoll(a[3]));
    RawByteString frame = FromHex(a[4]);
    if (vt::CheckFrame(state, frame))
      PrintHex(frame);
    else
      std::printf("fail\n");
  } else if (what == "hash-key" && n == 3) {
    PrintHex(CipherState(a, 0).FHashKey);
  } else if (what == "ecc-gen" && n == 0) {
    const vt::TECCKeyPair pair = vt::ECCMakeKeyPair();
    PrintHex(pair.PublicKey);
    PrintHex(pair.PrivateKey);
  } else if (what == "ecc-sign" && n == 3) {
    PrintHex(vt::ECCSign({FromHex(a[0]), FromHex(a[1])}, FromHex(a[2])));
  } else if (what == "ecc-verify" && n == 3) {
    std::printf("%d\n", vt::ECCVerify(FromHex(a[0]), FromHex(a[1]), FromHex(a[2])) ? 1 : 0);
  } else if (what == "ecc-ecdh" && n == 3) {
    PrintHex(vt::ECCSharedSecret({FromHex(a[0]), FromHex(a[1])}, FromHex(a[2])));
  } else if (what == "ecc-hash" && n == 1) {
    std::printf("%s\n", vt::ToUTF8(vt::ECCPubKeyHash(FromHex(a[0]))).c_str());
  } else if (what == "ecc-verify-set" && n == 1) {
    vt::String hash;
    RawByteString ephemeral;
    if (vt::VerifyStaticAndEphemeral(FromHex(a[0]), hash, ephemeral)) {
      std::printf("%s\n", vt::ToUTF8(hash).c_str());
      PrintHex(ephemeral);
    } else {
      std::printf("fail\n");
    }
  } else if (what == "ecc-store" && n == 1) {
    vt::SetECCExecutableFileName(vt::UTF8Decode(a[0]));
    const RawByteString data = vt::GetLocalPubKeyData();
    std::printf("%s\n", vt::ToUTF8(vt::ECCPubKeyHash(data.substr(0, 33))).c_str());
    PrintHex(data);
  } else {
    std::fprintf(stderr, "usage: p2p_probe scramble|unscramble|aes-protect|aes-check|hash-key|ecc-... (see the source)\n");
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vt::tools::RunNetTool(Run, argc, argv); }
