// textformats_probe: the JavaScript literal writer, URL coding, HTTP dates and multipart parsing
// on the command line, for the python cross-checks in tests/xcheck (variant_js.py, http_text.py).
//
//   textformats_probe js-string        stdin: one hex UTF-8 text a line -> its literal
//   textformats_probe js-float|js-date stdin: one number a line -> its literal
//   textformats_probe url-encode FLAGS stdin: one hex byte string a line -> URLEncodeParam
//   textformats_probe url-decode       stdin: one line as it is -> hex of URLDecodeBytes
//   textformats_probe http-date        stdin: Unix seconds a line -> HTTPDateText (UTC)
//   textformats_probe http-date-local  stdin: "Y M D h m s" local time a line -> HTTPDateFromLocal
//   textformats_probe multipart        stdin: a body -> "name<TAB>hex data" a line
#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UHTTPUtils.h"
#include "Libraries/UStreams.h"
#include "Libraries/UVariantTools.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    out += static_cast<char>(v);
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

double ToDouble(const std::string& s) {
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

int Run(const std::string& command, const std::string& arg) {
  if (command == "multipart") {
    const std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    vt::TStringRessourceList list;
    vt::ParseFormData(body, &list);
    for (int i = 0; i < list.Count(); ++i)
      std::cout << vt::UTF8Encode(list.GetNames(i)) << '\t' << ToHex(list.GetData(i)) << '\n';
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (command == "js-string") {
      std::cout << vt::UTF8Encode(vt::TBoxedVariant(vt::Variant(vt::UTF8Decode(FromHex(line)))).ToJSON()) << '\n';
    } else if (command == "js-float" || command == "js-date") {
      vt::TBlockStringStream s;
      if (command == "js-float")
        vt::WriteFloatJS(s, ToDouble(line));
      else
        vt::WriteDateJS(s, ToDouble(line));
      std::cout << vt::UTF8Encode(s.ToString()) << '\n';
    } else if (command == "url-encode") {
      std::cout << vt::URLEncodeParam(FromHex(line), std::stoi(arg)) << '\n';
    } else if (command == "url-decode") {
      std::cout << ToHex(vt::URLDecodeBytes(line)) << '\n';
    } else if (command == "http-date") {
      std::cout << vt::UTF8Encode(vt::HTTPDateText(vt::UnixToDateTime(std::stoll(line)))) << '\n';
    } else if (command == "http-date-local") {
      std::istringstream in(line);
      int y, mo, d, h, mi, se;
      in >> y >> mo >> d >> h >> mi >> se;
      std::cout << vt::HTTPDateFromLocal(vt::EncodeDate(y, mo, d) + vt::EncodeTime(h, mi, se, 0)) << '\n';
    } else {
      std::cerr << "unknown command " << command << '\n';
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: textformats_probe COMMAND [ARG]\n";
    return 2;
  }
  vt::InitRuntime();
  vt::InitCoreLibrary();
  const int rc = Run(argv[1], argc > 2 ? argv[2] : "");
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
