// codec_probe: feeds the core library's base64, CRC-32 and charset decoders from stdin for the
// python cross-checks. Input and output are records of a 32-bit little-endian length followed by
// that many bytes; each input record gives one output record.
//
//   codec_probe b64enc | b64enc-crlf | b64dec | crc32 | charset NAME | codepage N
//
// crc32 answers the 4 bytes of the CRC, little-endian; charset and codepage answer the decoded
// text in UTF-8.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UBase64.h"
#include "Libraries/UCRC32.h"
#include "Libraries/UCharsetConvert.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"
#include "ProbeRecords.h"

namespace {

using probe::ReadRecord;
using probe::WriteRecord;

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  int codePage = 0;
  const bool plain = mode == "b64enc" || mode == "b64enc-crlf" || mode == "b64dec" || mode == "crc32";
  const bool valid = (plain && argc == 2) || (mode == "charset" && argc == 3) ||
                     (mode == "codepage" && argc == 3 &&
                      std::from_chars(arg.data(), arg.data() + arg.size(), codePage).ptr == arg.data() + arg.size() &&
                      !arg.empty());
  if (!valid) {
    std::fprintf(stderr, "usage: codec_probe b64enc|b64enc-crlf|b64dec|crc32|charset NAME|codepage N\n");
    return 2;
  }
  vt::InitRuntime();
  vt::InitCoreLibrary();
  std::string in;
  while (ReadRecord(in)) {
    if (mode == "b64enc") {
      WriteRecord(vt::Base64Encode(in));
    } else if (mode == "b64enc-crlf") {
      WriteRecord(vt::Base64Encode(in, vt::kBase64CRLF));
    } else if (mode == "b64dec") {
      WriteRecord(vt::Base64Decode(in));
    } else if (mode == "crc32") {
      const uint32_t c = vt::CRC32String(in);
      WriteRecord(std::string{static_cast<char>(c), static_cast<char>(c >> 8), static_cast<char>(c >> 16),
                              static_cast<char>(c >> 24)});
    } else if (mode == "charset") {
      WriteRecord(vt::UTF8Encode(vt::DecodeCharset(in, vt::UTF8Decode(arg))));
    } else {
      WriteRecord(vt::UTF8Encode(vt::DecodeCodePage(in, codePage)));
    }
  }
  std::fflush(stdout);
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return 0;
}
