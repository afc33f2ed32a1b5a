// Compressed strings that stand for far more than they hold, for the tests of every reader that
// bounds its decoder (compressed strings, SFS entries, protected settings) and for fuzz seeds.
#pragma once

#include <lzma.h>
#include <zlib.h>

#include <string>

namespace vt::test {

// A raw deflate stream of `mebibytes` MiB of zeros, about 1 KiB per MiB: the second flushed
// block only copies from the zeros before it, so it can be repeated as often as wanted.
// `windowBits` -15 gives raw deflate, 15 a zlib stream (whose Adler-32 is then left out: the
// output is refused at its end, after all of it was decoded).
inline std::string DeflateBombPayload(size_t mebibytes, int windowBits = -15) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string block(1 << 16, '\0');
  auto flushed = [&] {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(block.data());
    z.avail_out = static_cast<uInt>(block.size());
    deflate(&z, Z_SYNC_FLUSH);
    return block.substr(0, block.size() - z.avail_out);
  };
  const std::string first = flushed(), next = flushed();
  deflateEnd(&z);
  std::string out = first;
  for (size_t i = 1; i < mebibytes; ++i) out += next;
  return out + std::string("\x03\x00", 2);  // an empty final block ends it
}

// The "DEF" compressed string of `mebibytes` MiB of zeros.
inline std::string DeflateBomb(size_t mebibytes) { return "DEF" + DeflateBombPayload(mebibytes); }

// The "LZM" compressed string of `mebibytes` MiB of zeros (1 MiB dictionary declared, the stream
// ends with a marker).
inline std::string LZMABomb(size_t mebibytes) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 0);
  options.dict_size = 1 << 20;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) return {};
  const std::string zeros(1 << 20, '\0');
  std::string out(4 << 20, '\0');
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  for (size_t i = 0; i < mebibytes; ++i) {
    strm.next_in = reinterpret_cast<const uint8_t*>(zeros.data());
    strm.avail_in = zeros.size();
    while (strm.avail_in > 0)
      if (lzma_code(&strm, LZMA_RUN) != LZMA_OK) return {};
  }
  while (lzma_code(&strm, LZMA_FINISH) == LZMA_OK) {
  }
  out.resize(out.size() - strm.avail_out);
  lzma_end(&strm);
  return std::string("LZM\x09\x14\x05\x00\x5d\x00\x00\x10\x00", 12) + out;
}

}  // namespace vt::test
