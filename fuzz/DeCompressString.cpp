// Fuzz target: DeCompressString on outside input (an ".errlog", an archive entry, a peer frame),
// read as a reader that allows 16 MiB. Any input must either decode or raise a vt::Exception, and
// the streaming road (DeCompressStringToSink, in small pieces) must give the same bytes or the
// same error, and a "DEF" string the bytes or the error that zlib called directly gives (but
// for the one known difference of ISA-L, see UInflate.cpp); a decoded result must fit the limit, decode again at exactly its own size, be
// refused with the limit error one byte below it, and compress and decode back. The first byte
// doubles as a scramble seed for a second attempt on the rest.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zlib.h>

#include "Libraries/UCompressor.h"
#include "platform/rtl/Unicode.h"

namespace {

constexpr int64_t kLimit = 16 << 20;

// Keeps what it is given, offering rooms of 1000 bytes.
class TStringSink : public vt::TDecompressSink {
 public:
  uint8_t* Room(size_t& length) override {
    length = sizeof FRoom;
    return FRoom;
  }
  void Commit(size_t length) override { Data.append(reinterpret_cast<const char*>(FRoom), length); }
  void Write(const uint8_t* data, size_t length) override { Data.append(reinterpret_cast<const char*>(data), length); }
  std::string Data;

 private:
  uint8_t FRoom[1000];
};

// The bytes, or the error's class and message.
template <class F>
std::string Outcome(F&& decode) {
  try {
    return "ok " + decode();
  } catch (const vt::Exception& e) {
    return std::string("error ") + e.what() + " " + vt::UTF8Encode(e.ClassName());
  }
}

// zlib's verdict on a "DEF" payload, worded as DeCompressString words its own.
std::string ZLibVerdict(const vt::RawByteString& payload) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  z.avail_in = static_cast<uInt>(payload.size());
  std::string out;
  char buffer[1 << 16];
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (r == Z_OK && static_cast<int64_t>(out.size()) <= kLimit);
  const std::string message = z.msg ? z.msg : "";
  inflateEnd(&z);
  if (static_cast<int64_t>(out.size()) > kLimit) return "limit";
  if (r == Z_STREAM_END) return out.empty() ? "error Deflate decompression failed" : "ok " + out;
  return "error " + (r == Z_BUF_ERROR ? std::string("buffer error") : message);
}

// DeCompressString's outcome in ZLibVerdict's words.
std::string Verdict(const std::string& outcome) {
  if (outcome.compare(0, 3, "ok ") == 0) return outcome;
  if (outcome.find(" EDecompressionLimit") != std::string::npos) return "limit";
  return outcome.substr(0, outcome.rfind(' '));
}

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
  const std::string whole = Outcome([&] { return vt::DeCompressString(input, 0, kLimit); });
  const std::string streamed = Outcome([&] {
    TStringSink sink;
    vt::DeCompressStringToSink(input, 0, sink, kLimit);
    return sink.Data;
  });
  if (whole != streamed) std::abort();
  if (input.compare(0, 3, "DEF") == 0) {
    const std::string theirs = ZLibVerdict(input.substr(3));
    if (Verdict(whole) != theirs && !(theirs == "error invalid distances set" && whole.compare(0, 3, "ok ") == 0))
      std::abort();
  }
  const bool decoded = whole.compare(0, 3, "ok ") == 0;
  const vt::RawByteString result = decoded ? whole.substr(3) : vt::RawByteString();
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
