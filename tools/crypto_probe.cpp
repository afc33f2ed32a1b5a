// crypto_probe: runs the tagged AES cipher, its counter mode and the local crypt key on bytes
// given in hexadecimal and prints the result in hexadecimal (an empty line for an empty result),
// so that independent python code can check them.
//
//   crypto_probe aes-tag encrypt|decrypt PASSWORD_HEX DATA_HEX
//   crypto_probe ctr KEY_HEX IV_HEX DATA_HEX
//   crypto_probe local-key [--null-protector] [--machine-guid TEXT] [--setting TEXT]
//                          encrypt|decrypt DATA_HEX | keyfile
//
// local-key uses the data folder of $XDG_DATA_HOME and this program's own path; --setting stands
// for the "P2P"/"CryptKey" setting. Prints "error: ..." and exits with 1 on an error.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "Networking/UP2PAES.h"
#include "Networking/UP2PCrypt.h"
#include "platform/rtl/DataProtection.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/Unicode.h"

namespace {

using vt::RawByteString;
using vt::String;

RawByteString FromHex(const std::string& text) {
  if (text.size() % 2 != 0) throw vt::Exception("odd hexadecimal text");
  RawByteString out;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (ec != std::errc() || end != text.data() + i + 2) throw vt::Exception("bad hexadecimal text");
    out += static_cast<char>(value);
  }
  return out;
}

void PrintHex(const RawByteString& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  std::printf("%s\n", text.c_str());
}

String gMachineGuid;
String gSetting;

int LocalKey(int argc, char** argv, int i) {
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string option = argv[i];
    if (option == "--null-protector") {
      vt::SetCurrentUserDataProtector(vt::NewNullDataProtector());
    } else if (option == "--machine-guid" && i + 1 < argc) {
      gMachineGuid = vt::UTF8Decode(argv[++i]);
    } else if (option == "--setting" && i + 1 < argc) {
      gSetting = vt::UTF8Decode(argv[++i]);
    } else {
      throw vt::Exception(("unknown option " + option).c_str());
    }
  }
  vt::SetCryptKeySources({&vt::GetExecutableFileName, [] { return gMachineGuid; },
                          [](const String& section, const String& key, const String& def) {
                            return section == u"P2P" && key == u"CryptKey" ? gSetting : def;
                          }});
  if (i >= argc) throw vt::Exception("missing command");
  const std::string command = argv[i];
  if (command == "keyfile") {
    std::printf("%s\n", vt::ToUTF8(vt::CryptKeyFileName()).c_str());
  } else if ((command == "encrypt" || command == "decrypt") && i + 1 < argc) {
    PrintHex(vt::CryptWithLocalKey(FromHex(argv[i + 1]), command == "encrypt"));
  } else {
    throw vt::Exception(("unknown command " + command).c_str());
  }
  vt::FiniP2PCrypt();
  return 0;
}

int Run(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "aes-tag" && argc == 5) {
    const std::string mode = argv[2];
    if (mode != "encrypt" && mode != "decrypt") throw vt::Exception("encrypt or decrypt");
    PrintHex(vt::AESCryptWithTag(FromHex(argv[4]), FromHex(argv[3]), mode == "encrypt"));
    return 0;
  }
  if (what == "ctr" && argc == 5) {
    const RawByteString iv = FromHex(argv[3]);
    RawByteString data = FromHex(argv[4]);
    if (iv.size() != 16) throw vt::Exception("the IV has 16 bytes");
    vt::TP2PAES cipher(FromHex(argv[2]));
    cipher.CounterCrypt(reinterpret_cast<const uint8_t*>(iv.data()), reinterpret_cast<const uint8_t*>(data.data()),
                        reinterpret_cast<uint8_t*>(data.data()), data.size());
    PrintHex(data);
    return 0;
  }
  if (what == "local-key") return LocalKey(argc, argv, 2);
  std::fprintf(stderr, "usage: crypto_probe aes-tag|ctr|local-key ... (see the source)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vt::InitRuntime();
  int rc = 1;
  try {
    rc = Run(argc, argv);
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
  }
  vt::FiniRuntime();
  return rc;
}
