// Fuzz target: DeCompressString on outside input (an ".errlog", an archive entry, a peer frame),
// read as a reader that allows 1 MiB. Any input must either decode or raise a vt::Exception; the
// streaming road (DeCompressStringToSink, in small pieces) must give the same bytes or the same
// error; a "DEF" string must give the bytes or the error of zlib called directly (but for the one
// known difference of ISA-L, see UInflate.cpp); a decoded result must decode again at exactly its
// own size, be refused with the limit error one byte below it, and compress and decode back. The
// first byte doubles as a scramble seed for a second attempt on the rest.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Libraries/UCompressor.h"
#include "platform/rtl/Unicode.h"
#include "tests/support/ZLibReference.h"

namespace {

constexpr int64_t kLimit = 1 << 20;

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
  const vt::test::TZLibReading zlib = vt::test::ZLibRead(payload, false, kLimit);
  if (zlib.Beyond) return "limit";
  if (zlib.Ended) return zlib.Output.empty() ? "error Deflate decompression failed" : "ok " + zlib.Output;
  return "error " + zlib.Error;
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
