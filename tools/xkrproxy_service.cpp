// xkrproxy_service: a remote-database proxy service on 127.0.0.1 for the two-process checks. An
// HTTP server on an ephemeral port carries a peer-to-peer node; proxy requests that arrive on it
// are served from an alias file, and the statements they run are journaled in a query log. It
// prints "port N" once it listens and runs until stdin closes or reads "quit".
//
// Options:
//   --aliases FILE        the alias file (named XKRAliases.ini; its folder becomes the setting
//                         XKRAliases/Path, so that the service finds it again after each purge)
//   --querylog FILE       the query-log database (its writer is set for the service)
//   --allow ALIAS=VALUE   a line of the settings section "P2PAliasAccess" ("*" or peer hashes);
//                         written to this program's settings file
//   --key TEXT            the connection key; --mode ecc|xorshift; --name MACHINENAME
//   --port N              the port to listen on (default 0: an ephemeral one)
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "NetToolMain.h"
#include "Libraries/CoreLibrary.h"
#include "Misc/USystemUtils.h"
#include "Networking/CPeerToPeer.h"
#include "Networking/NetLibrary.h"
#include "Networking/UHTTPServer.h"
#include "XKR/XKRLibrary.h"
#include "XKR/XKRP2PProxyService.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace {

using vt::RawByteString;
using vt::String;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Run(int argc, char** argv) {
  RawByteString key;
  vt::TP2PEncryptionMode mode = vt::emECC_AES;
  String name = u"xkrproxy_service";
  std::string queryLog;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--key") {
      key = value;
    } else if (option == "--mode") {
      mode = value == "xorshift" ? vt::emXorShift : vt::emECC_AES;
    } else if (option == "--name") {
      name = vt::UTF8Decode(value);
    } else if (option == "--aliases") {
      vt::WriteSetting(u"XKRAliases", u"Path", vt::ExtractFilePath(vt::UTF8Decode(value)));
    } else if (option == "--querylog") {
      queryLog = value;
    } else if (option == "--port") {
      port = std::stoi(value);
    } else if (option == "--allow") {
      const size_t eq = value.find('=');
      if (eq == std::string::npos) throw vt::Exception("--allow takes ALIAS=VALUE");
      vt::WriteSetting(u"P2PAliasAccess", vt::UTF8Decode(value.substr(0, eq)), vt::UTF8Decode(value.substr(eq + 1)));
    } else {
      throw vt::Exception(("unknown option " + option).c_str());
    }
  }
  // The settings just written are read at the next use, not after the cache's second.
  vt::SetSettingsTickSource(nullptr);
  vt::InitXKRP2PProxyService();
  std::unique_ptr<vt::TDataBaseLoggerThread> writer;
  if (!queryLog.empty()) {
    writer = std::make_unique<vt::TDataBaseLoggerThread>(queryLog, false);
    vt::SetQueryLogWriter(writer.get());
  }
  auto* node = new vt::TPeerToPeer(nullptr);
  node->SetMachineName(name);
  node->SetActive(true);
  node->SetConnectionSettings(key, mode);
  auto* server = new vt::THTTPServer(nullptr);
  server->SetActive(false);
  server->SetPort(port);
  server->SetBindIP(u"127.0.0.1");
  server->SetMultiThreaded(true);
  server->SetActive(true);
  if (!server->Listening()) throw vt::Exception("cannot listen");
  node->SetServer(server);
  node->ResetKnownMachines();
  Say("port " + std::to_string(server->ActualPort()));

  std::string line;
  for (;;) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      vt::ProcessMainThreadQueue();
      continue;
    }
    if (!std::getline(std::cin, line) || line == "quit") break;
  }
  // The connections end first (each frees its service-side connection), then the writer stops
  // after committing what they posted.
  node->SetActive(false);
  delete node;
  delete server;
  if (writer) {
    vt::SetQueryLogWriter(nullptr);
    writer->Stop();
  }
  vt::FiniXKRP2PProxyService();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return vt::tools::RunNetTool(Run, argc, argv, "xkrproxy_service", vt::InitXKRLibrary, vt::FiniXKRLibrary);
}
