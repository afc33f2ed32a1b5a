// Fuzz target: DeCompressString on outside input (an ".errlog", an archive entry, a peer frame).
// Any input must either decode or raise a vt::Exception; the first byte doubles as a scramble
// seed for a second attempt on the rest. A decoded result must compress and decode back.
#include <cstdint>
#include <cstdlib>

#include "Libraries/UCompressor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vt::RawByteString input(reinterpret_cast<const char*>(data), size);
  try {
    const vt::RawByteString result = vt::DeCompressString(input, 0);
    if (vt::DeCompressString(vt::CompressString(result, 0, vt::cfSynLZ), 0) != result) std::abort();
  } catch (const vt::Exception&) {
  }
  if (size > 1) {
    try {
      (void)vt::DeCompressString(input.substr(1), data[0]);
    } catch (const vt::Exception&) {
    }
  }
  return 0;
}
