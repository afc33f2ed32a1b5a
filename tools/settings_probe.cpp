// settings_probe: the protected settings form on the command line, for the python cross-checks.
// Protection is the null protector, so what is left to check is the layout around it.
//
//   settings_probe encode < text > protected     (stdin: the text in UTF-8)
//   settings_probe decode < protected > text     (stdout: the text in UTF-8)
//   settings_probe user                          (stdout: "<account> on <computer>")
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UCryptedIniFile.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/DataProtection.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

namespace {

std::string ReadStdin() {
  std::string data;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) data.append(buffer, n);
  return data;
}

void WriteStdout(const std::string& data) { std::fwrite(data.data(), 1, data.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 2 ? argv[1] : "";
  if (command != "encode" && command != "decode" && command != "user") {
    std::fprintf(stderr, "usage: settings_probe encode|decode|user\n");
    return 2;
  }
  vt::InitRuntime();
  vt::InitCoreLibrary();
  vt::SetCurrentUserDataProtector(vt::NewNullDataProtector());
  int rc = 0;
  try {
    if (command == "encode")
      WriteStdout(vt::EncodeCryptedText(vt::UTF8Decode(ReadStdin()), {}));
    else if (command == "decode")
      WriteStdout(vt::UTF8Encode(vt::DecodeCryptedText(ReadStdin(), {})));
    else
      WriteStdout(vt::UTF8Encode(vt::GetCurrentUserName() + u" on " + vt::GetLocalComputerName()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "settings_probe: %s\n", e.what());
    rc = 1;
  }
  vt::SetCurrentUserDataProtector(nullptr);
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
