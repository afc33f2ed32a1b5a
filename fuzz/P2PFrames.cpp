// Fuzz target: what a peer sends before and around the packet layer. The first byte chooses the
// reader: a signed key set (130 bytes, as the identification carries it), an XorShift frame, or an
// AES frame under a fixed connection key. Each must refuse what it cannot use (false, or
// ECryptoError for a well-tagged but malformed cipher text) and never read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Libraries/CoreLibrary.h"
#include "Networking/NetLibrary.h"
#include "Networking/UP2PECC.h"
#include "Networking/UP2PFrames.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/InitList.h"

namespace {

// The networking library keeps key files in the user's data folder and the ECC key store in the
// per-user registry: a run gets folders of its own, removed at exit, so it never touches the user's.
void PrivateFolders() {
  static char dir[] = "/tmp/vt-fuzz-p2p-XXXXXX";
  if (!::mkdtemp(dir)) return;
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
  setenv("TMPDIR", dir, 1);
  std::atexit([] { std::filesystem::remove_all(dir); });
}

void StartOnce() {
  static const bool started = [] {
    PrivateFolders();
    vt::InitRuntime();
    vt::InitCoreLibrary();
    vt::InitNetLibrary();
    return true;
  }();
  (void)started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartOnce();
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      input.resize(vt::kStaticAndEphemeralSize, '\0');
      vt::String hash;
      vt::RawByteString ephemeral;
      (void)vt::VerifyStaticAndEphemeral(input, hash, ephemeral);
      break;
    }
    case 1: {
      vt::TP2PFrameState state;
      (void)vt::CheckFrame(state, input);
      break;
    }
    default: {
      vt::TP2PFrameState state;
      state.FRawKey = "fuzz";
      state.FSharedSecret = std::string(32, 's');
      state.FConnectionNonce = std::string(16, 'n');
      vt::SetupCipher(state);
      try {
        (void)vt::CheckFrame(state, input);
      } catch (const vt::ECryptoError&) {
      }
    }
  }
  return 0;
}
