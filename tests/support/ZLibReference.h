// zlib called directly, as the independent reading of deflate and zlib streams that the
// inflater's cross-checks (tests and fuzz targets) compare it with.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace vt::test {

struct TZLibReading {
  bool Ended = false;   // the stream ended (zlib's Z_STREAM_END)
  bool Beyond = false;  // it gave more than the bytes allowed (reading stopped there)
  std::string Output;   // the bytes it gave
  std::string Error;    // zlib's text when it did not end; "buffer error" for a stream cut short
};

// Reads a raw deflate stream (zlibWrapper false) or a zlib stream until its end, an error, or
// more than `maxOutput` bytes.
inline TZLibReading ZLibRead(const std::string& stream, bool zlibWrapper, size_t maxOutput = SIZE_MAX) {
  z_stream z{};
  inflateInit2(&z, zlibWrapper ? 15 : -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  TZLibReading reading;
  char buffer[1 << 16];
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    r = inflate(&z, Z_NO_FLUSH);
    reading.Output.append(buffer, sizeof buffer - z.avail_out);
  } while (r == Z_OK && reading.Output.size() <= maxOutput);
  reading.Ended = r == Z_STREAM_END;
  reading.Beyond = reading.Output.size() > maxOutput;
  if (!reading.Ended) reading.Error = r == Z_BUF_ERROR ? "buffer error" : z.msg ? z.msg : zError(r);
  inflateEnd(&z);
  return reading;
}

}  // namespace vt::test
