// codesign_probe: the two signer readers on the command line, for tests/xcheck/codesign.py.
//   codesign_probe mark <public key, 66 hex digits> <file>   prints the mark's signer
//   codesign_probe authenticode <file>                        prints the Authenticode signer
// The name is printed in UTF-8 between brackets ("[]" for none).
#include <cstdio>
#include <cstring>
#include <string>

#include "Libraries/UCodeSigning.h"
#include "Libraries/UQVNCodeSign.h"
#include "platform/rtl/Unicode.h"

namespace {

std::string FromHex(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  vt::String signer;
  if (argc == 4 && std::strcmp(argv[1], "mark") == 0)
    signer = vt::GetSignatureMarkSigner(vt::UTF8Decode(argv[3]), FromHex(argv[2]));
  else if (argc == 3 && std::strcmp(argv[1], "authenticode") == 0)
    signer = vt::GetAuthenticodeSigner(vt::UTF8Decode(argv[2]));
  else {
    std::fprintf(stderr, "usage: codesign_probe mark <key-hex> <file> | authenticode <file>\n");
    return 2;
  }
  std::printf("[%s]\n", vt::UTF8Encode(signer).c_str());
  return 0;
}
