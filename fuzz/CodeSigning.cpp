// Fuzz target: the two signer readers on outside bytes (a downloaded program, a file on disk).
// The input is read both as a file with a signature mark, checked against a fixed valid public
// key, and as a PE image with a certificate table. Neither may raise or read out of bounds.
#include <cstdint>
#include <string_view>

#include "Libraries/UCodeSigning.h"
#include "Libraries/UQVNCodeSign.h"

namespace {

// The generator point of P-256, compressed: a valid key nobody's mark verifies against.
const std::string_view kKey(
    "\x03\x6b\x17\xd1\xf2\xe1\x2c\x42\x47\xf8\xbc\xe6\xe5\x63\xa4\x40\xf2\x77\x03\x7d\x81\x2d\xeb\x33\xa0\xf4\xa1\x39\x45\xd8\x98\xc2\x96",
    33);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)vt::GetSignatureMarkSignerOfBytes(bytes, kKey);
  (void)vt::GetAuthenticodeSignerOfBytes(bytes);
  return 0;
}
