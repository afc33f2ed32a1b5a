// Records of the probe programs' stdin/stdout protocol: a 32-bit little-endian length followed by
// that many bytes. The python cross-checks in tests/xcheck speak the same framing.
#pragma once

#include <cstdio>
#include <string>

namespace probe {

// Reads one record from stdin; false at the end of input or on a record cut short.
inline bool ReadRecord(std::string& data) {
  unsigned char len[4];
  if (std::fread(len, 1, 4, stdin) != 4) return false;
  const size_t n = len[0] | len[1] << 8 | len[2] << 16 | static_cast<size_t>(len[3]) << 24;
  data.resize(n);
  return n == 0 || std::fread(data.data(), 1, n, stdin) == n;
}

inline void WriteRecord(const std::string& data) {
  const size_t n = data.size();
  const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  std::fwrite(len, 1, 4, stdout);
  std::fwrite(data.data(), 1, n, stdout);
}

}  // namespace probe
