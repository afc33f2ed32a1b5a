// Fuzz target: the SynLZ decoder on outside input, whole and partial, and the encoder/decoder
// mirror: the input itself, compressed, must decode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Libraries/SynLZ.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t len = static_cast<int64_t>(size);
  const int64_t n = vt::SynLZDecompressedLength(data, len);
  if (n >= 0) {
    std::vector<uint8_t> out(static_cast<size_t>(n) + 1);
    const int64_t got = vt::SynLZDecompress(data, len, out.data());
    if (got != -1 && got != n) std::abort();
    const int64_t limit = n / 2;
    std::vector<uint8_t> part(static_cast<size_t>(limit) + 1);
    const int64_t partial = vt::SynLZDecompressPartial(data, len, part.data(), limit);
    if (partial < -1 || partial > limit) std::abort();
    if (got == n && partial == limit && std::memcmp(out.data(), part.data(), static_cast<size_t>(limit)) != 0) std::abort();
  }
  std::vector<uint8_t> packed(static_cast<size_t>(vt::SynLZCompressBound(len)));
  const int64_t packedLength = vt::SynLZCompress(data, len, packed.data());
  std::vector<uint8_t> back(size + 1);
  if (vt::SynLZDecompress(packed.data(), packedLength, back.data()) != len) std::abort();
  if (size && std::memcmp(back.data(), data, size) != 0) std::abort();
  return 0;
}
