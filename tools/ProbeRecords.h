// What the probe programs share: the records of their stdin/stdout protocol (a 32-bit
// little-endian length followed by that many bytes, as the python cross-checks in tests/xcheck
// speak it) and the hexadecimal form of bytes their line protocols use. Input is outside data:
// a record's length is believed only as far as bytes arrive, and a malformed record or hex text
// ends the run with exit code 1 and a message.
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace probe {

[[noreturn]] inline void ExitWithError(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Reads one record from stdin; false at the end of input. A record cut short ends the run. The
// data grows as it is read, so a length that claims more than the input holds costs only what
// is there.
inline bool ReadRecord(std::string& data) {
  unsigned char len[4];
  const size_t got = std::fread(len, 1, 4, stdin);
  if (got == 0) return false;
  if (got != 4) ExitWithError("record cut short in its length");
  const size_t n = len[0] | len[1] << 8 | len[2] << 16 | static_cast<size_t>(len[3]) << 24;
  data.clear();
  char buffer[65536];
  while (data.size() < n) {
    const size_t want = std::min(sizeof buffer, n - data.size());
    const size_t read = std::fread(buffer, 1, want, stdin);
    if (read == 0) ExitWithError("record cut short: " + std::to_string(data.size()) + " of " + std::to_string(n) + " bytes");
    data.append(buffer, read);
  }
  return true;
}

inline void WriteRecord(const std::string& data) {
  const size_t n = data.size();
  const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  std::fwrite(len, 1, 4, stdout);
  std::fwrite(data.data(), 1, n, stdout);
}

// The bytes of a hexadecimal text; false for an odd length or a character that is not a digit.
inline bool FromHex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return false;
    bytes += static_cast<char>(v);
  }
  return true;
}

inline std::string ToHex(const void* data, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

inline std::string ToHex(const std::string& bytes) { return ToHex(bytes.data(), bytes.size()); }

}  // namespace probe
