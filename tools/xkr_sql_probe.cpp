// xkr_sql_probe: the SQL literal helpers on the command line, for tests/xcheck/sql_like.py. Each
// input line is a text in hexadecimal UTF-8; each output line is "<EscapeSQLLike>\t<SQLQuotedStr>",
// both in hexadecimal UTF-8.
#include <cstdio>
#include <iostream>
#include <string>

#include "XKR/UDBTools.h"
#include "platform/rtl/Unicode.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const vt::String text = vt::UTF8Decode(FromHex(line));
    std::cout << ToHex(vt::UTF8Encode(vt::EscapeSQLLike(text))) << '\t'
              << ToHex(vt::UTF8Encode(vt::SQLQuotedStr(text))) << '\n';
  }
  return 0;
}
