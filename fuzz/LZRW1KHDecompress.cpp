// Fuzz target: the LZRW1-KH block decoder on outside input, with the framed stream's 32768-byte
// buffer, and the encoder/decoder round trip of the input's first 32768 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Libraries/lzrw1kh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(vt::kLZRW1KHMaxBlock);
  const int length = static_cast<int>(size > 65535 ? 65535 : size);
  const int got = vt::LZRW1KHDecompress(data, length, out.data(), vt::kLZRW1KHMaxBlock);
  if (got < -1 || got > vt::kLZRW1KHMaxBlock) std::abort();

  const int n = static_cast<int>(size > 32768 ? 32768 : size);
  std::vector<uint8_t> packed(static_cast<size_t>(n) + 6);
  const int packedLength = vt::LZRW1KHCompress(data, packed.data(), n);
  if (packedLength > n + 1) std::abort();
  if (vt::LZRW1KHDecompress(packed.data(), packedLength, out.data(), vt::kLZRW1KHMaxBlock) != n) std::abort();
  if (n && std::memcmp(out.data(), data, static_cast<size_t>(n)) != 0) std::abort();
  return 0;
}
