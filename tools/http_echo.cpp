// http_echo: the HTTP server on 127.0.0.1 with keep-alive allowed, answering every request with what
// it parsed, for the framing cross-check (tests/xcheck/http_framing.py). It listens on an ephemeral
// port, prints "port N" and serves until its standard input ends or reads "quit".
//
// The reply body has one line per item, each value in hexadecimal:
//   method HEX / url HEX / version HEX / field NAMEHEX VALUEHEX (each header line, in order) /
//   body HEX
// Options: --receive-timeout MS (default 1000).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "NetToolMain.h"
#include "Networking/UHTTPServer.h"
#include "platform/rtl/Unicode.h"

namespace {

using vt::RawByteString;

std::string ToHex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

RawByteString Describe(const vt::THTTPRequest& r) {
  RawByteString out = "method " + ToHex(vt::StringToAnsi(r.FMethod)) + "\nurl " + ToHex(r.FRawURL) + "\nversion " +
                      ToHex(r.FHTTPVersion) + "\n";
  for (int i = 0; r.FFields && i < r.FFields->Count(); ++i)
    out += "field " + ToHex(r.FFields->GetFieldName(i)) + " " + ToHex(r.FFields->GetFieldValueAt(i)) + "\n";
  out += "body " + ToHex(r.FContentData) + "\n";
  return out;
}

int Run(int argc, char** argv) {
  int receiveTimeOut = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--receive-timeout")
      receiveTimeOut = std::stoi(argv[i + 1]);
    else
      throw vt::Exception(("unknown option " + option).c_str());
  }
  vt::THTTPServer server(nullptr);
  server.SetActive(false);
  server.SetPort(0);
  server.SetBindIP(u"127.0.0.1");
  server.SetMultiThreaded(true);
  server.SetAllowKeepAlive(true);
  server.SetReceiveTimeOut(receiveTimeOut);
  server.OnHTTPStringRequestEvent2 = [](vt::TObject*, const vt::THTTPRequest& r, int&, RawByteString& content,
                                        vt::String& contentType, vt::String&, int&, bool& handled) {
    content = Describe(r);
    contentType = u"text/plain";
    handled = true;
  };
  server.SetActive(true);
  if (!server.Listening()) throw vt::Exception("cannot listen");
  std::printf("port %d\n", server.ActualPort());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
  server.SetActive(false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vt::tools::RunNetTool(Run, argc, argv); }
