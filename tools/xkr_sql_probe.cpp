// xkr_sql_probe: the SQL literal helpers on the command line, for tests/xcheck/sql_like.py. Each
// input line is a text in hexadecimal UTF-8; each output line is "<EscapeSQLLike>\t<SQLQuotedStr>",
// both in hexadecimal UTF-8. A line that is not hexadecimal ends the run (exit 1).
#include <cstdio>
#include <iostream>
#include <string>

#include "XKR/UDBTools.h"
#include "platform/rtl/Unicode.h"
#include "ProbeRecords.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: xkr_sql_probe < lines of hexadecimal UTF-8\n");
    return 2;
  }
  std::string line, bytes;
  for (int number = 1; std::getline(std::cin, line); ++number) {
    if (!probe::FromHex(line, bytes)) probe::ExitWithError("xkr_sql_probe: line " + std::to_string(number) + " is not hexadecimal");
    const vt::String text = vt::UTF8Decode(bytes);
    std::cout << probe::ToHex(vt::UTF8Encode(vt::EscapeSQLLike(text))) << '\t'
              << probe::ToHex(vt::UTF8Encode(vt::SQLQuotedStr(text))) << '\n';
  }
  return 0;
}
