// cstr_probe: the compressed-string format from the command line, for cross-checks against
// independent libraries and for making fixtures.
//
//   cstr_probe pack <format code 0..9> <input file> <output file>   CompressString, seed 0
//   cstr_probe unpack <input file> <output file>                    DeCompressString, seed 0
//
// Exit code 0 on success; 1 with the error's message on stderr otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UCompressor.h"
#include "Libraries/UFileUtils.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

int main(int argc, char** argv) {
  using namespace vt;
  const bool pack = argc == 5 && std::strcmp(argv[1], "pack") == 0;
  const bool unpack = argc == 4 && std::strcmp(argv[1], "unpack") == 0;
  if (!pack && !unpack) {
    std::fprintf(stderr, "usage: cstr_probe pack <code> <in> <out> | cstr_probe unpack <in> <out>\n");
    return 2;
  }
  InitRuntime();
  InitCoreLibrary();
  int rc = 0;
  try {
    const String in = UTF8Decode(argv[pack ? 3 : 2]);
    const String out = UTF8Decode(argv[pack ? 4 : 3]);
    const RawByteString data = LoadStringFromFile(in);
    if (pack)
      SaveStringToFile(out, CompressString(data, 0, static_cast<uint8_t>(std::atoi(argv[2]))));
    else
      SaveStringToFile(out, DeCompressString(data, 0));
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  FiniCoreLibrary();
  FiniRuntime();
  return rc;
}
