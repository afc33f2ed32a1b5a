// Fuzz target: DeCompressString on outside input (an ".errlog", an archive entry, a peer frame),
// read as a reader that allows 16 MiB. Any input must either decode or raise a vt::Exception;
// a decoded result must fit the limit, decode again at exactly its own size, be refused with the
// limit error one byte below it, and compress and decode back. The first byte doubles as a
// scramble seed for a second attempt on the rest.
#include <cstdint>
#include <cstdlib>

#include "Libraries/UCompressor.h"

namespace {

constexpr int64_t kLimit = 16 << 20;

void CheckExactLimit(const vt::RawByteString& input, const vt::RawByteString& result) {
  const int64_t size = static_cast<int64_t>(result.size());
  if (size > kLimit) std::abort();
  if (vt::DeCompressString(input, 0, size) != result) std::abort();
  if (size == 0) return;
  try {
    (void)vt::DeCompressString(input, 0, size - 1);
  } catch (const vt::EDecompressionLimit&) {
    return;
  }
  std::abort();  // accepted below its size, or refused with another error
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vt::RawByteString input(reinterpret_cast<const char*>(data), size);
  vt::RawByteString result;
  bool decoded = false;
  try {
    result = vt::DeCompressString(input, 0, kLimit);
    decoded = true;
  } catch (const vt::Exception&) {
  }
  if (decoded) {
    CheckExactLimit(input, result);
    if (vt::DeCompressString(vt::CompressString(result, 0, vt::cfSynLZ), 0) != result) std::abort();
  }
  if (size > 1) {
    try {
      (void)vt::DeCompressString(input.substr(1), data[0], kLimit);
    } catch (const vt::Exception&) {
    }
  }
  return 0;
}
