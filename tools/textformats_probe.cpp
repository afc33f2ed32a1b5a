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
//
// Exit code 2 with the usage for an unknown command or bad arguments; 1 with the message for a
// malformed line (not hexadecimal, not a number, a date field out of range).
#include <charconv>
#include <cstdint>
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
#include "ProbeRecords.h"

namespace {

const char kUsage[] =
    "usage: textformats_probe js-string | js-float | js-date | url-encode FLAGS | url-decode | http-date |\n"
    "       http-date-local | multipart   (the data on stdin; FLAGS 0..7)\n";

// A bad line of input: the run stops with the message (exit 1).
struct TBadInput {
  std::string Message;
};

std::string FromHex(const std::string& hex) {
  std::string bytes;
  if (!probe::FromHex(hex, bytes)) throw TBadInput{"not hexadecimal: " + hex};
  return bytes;
}

using probe::ToHex;

// The whole text as a number of type T, or false.
template <class T>
bool ParseWhole(const std::string& s, T& v) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

template <class T>
T Number(const std::string& s) {
  T v{};
  if (!ParseWhole(s, v)) throw TBadInput{"not a number: " + s};
  return v;
}

int Run(const std::string& command, int flags) {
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
        vt::WriteFloatJS(s, Number<double>(line));
      else
        vt::WriteDateJS(s, Number<double>(line));
      std::cout << vt::UTF8Encode(s.ToString()) << '\n';
    } else if (command == "url-encode") {
      std::cout << vt::URLEncodeParam(FromHex(line), flags) << '\n';
    } else if (command == "url-decode") {
      std::cout << ToHex(vt::URLDecodeBytes(line)) << '\n';
    } else if (command == "http-date") {
      std::cout << vt::UTF8Encode(vt::HTTPDateText(vt::UnixToDateTime(Number<int64_t>(line)))) << '\n';
    } else if (command == "http-date-local") {
      std::istringstream in(line);
      std::string w[7];
      int v[6];
      for (int i = 0; i < 7; ++i) in >> w[i];
      if (!w[6].empty()) throw TBadInput{"want Y M D h m s: " + line};
      for (int i = 0; i < 6; ++i) v[i] = Number<int>(w[i]);
      // EncodeDate and EncodeTime raise EConvertError for a field out of range (month 13).
      std::cout << vt::HTTPDateFromLocal(vt::EncodeDate(v[0], v[1], v[2]) + vt::EncodeTime(v[3], v[4], v[5], 0)) << '\n';
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static const char* const kCommands[] = {"js-string",  "js-float",        "js-date",  "url-encode",
                                          "url-decode", "http-date",       "http-date-local", "multipart"};
  const std::string command = argc > 1 ? argv[1] : "";
  bool known = false;
  for (const char* c : kCommands) known = known || command == c;
  int flags = 0;
  const bool takesFlags = command == "url-encode";
  const bool argsFit = takesFlags ? argc == 3 && ParseWhole(std::string(argv[2]), flags) && flags >= 0 && flags <= 7
                                  : argc == 2;
  if (!known || !argsFit) {
    std::cerr << kUsage;
    return 2;
  }
  vt::InitRuntime();
  vt::InitCoreLibrary();
  int rc = 0;
  try {
    rc = Run(command, flags);
  } catch (const TBadInput& e) {
    std::cerr << "textformats_probe: " << e.Message << '\n';
    rc = 1;
  } catch (const vt::Exception& e) {
    std::cerr << "textformats_probe: " << e.what() << '\n';
    rc = 1;
  }
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
