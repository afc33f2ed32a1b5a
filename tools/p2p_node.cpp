// p2p_node: an HTTP server with a peer-to-peer node as its protocol on 127.0.0.1, driven from
// stdin, for the python cross-checks. The server listens on an ephemeral port (printing "port N")
// and answers GET /hello; peers reach the node on the same port. One line per command:
//
//   connect ADDRESS          dial a peer (the node's key and mode)  -> "connected IP:PORT" | "failed"
//   ping                     ping it, wait for the pong              -> "pong MS" | "timeout"
//   known                    ask for its known machines, merge them  -> "known LINE;LINE;..."
//   localtime                ask for its local time                  -> "localtime TEXT;RECEIVED"
//   crypt e|d HEX            the peer's crypt service                 -> "crypt HEX" ("" when empty)
//   local e|d HEX            this process's own crypt key             -> "local HEX"
//   route                    a static route to the peer              -> "route IP:PORT" | "route none"
//   quit
//
// Options: --key BASE64 (the connection key), --mode ecc|xorshift, --name MACHINENAME.
#include <poll.h>

#include <cstring>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "NetToolMain.h"
#include "Libraries/CoreLibrary.h"
#include "Libraries/UBase64.h"
#include "Networking/CPeerToPeer.h"
#include "Networking/NetLibrary.h"
#include "Networking/UHTTPServer.h"
#include "Networking/UP2PCrypt.h"
#include "Networking/UP2PStaticRoutes.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"

namespace {

using vt::RawByteString;
using vt::String;

RawByteString FromHex(const std::string& text) {
  RawByteString out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    unsigned value = 0;
    std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    out += static_cast<char>(value);
  }
  return out;
}

std::string ToHex(const RawByteString& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

void Reply(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Waits on the main thread, pumping its queue.
bool WaitFor(const std::function<bool()>& done, int ms) {
  const uint64_t end = vt::GetTickCount64() + static_cast<uint64_t>(ms);
  while (!done()) {
    if (vt::GetTickCount64() > end) return false;
    vt::ProcessMainThreadQueue();
    vt::Sleep(5);
  }
  return true;
}

class TNode {
 public:
  TNode(const RawByteString& key, vt::TP2PEncryptionMode mode, const String& name) : FKey(key), FMode(mode) {
    FNode = new vt::TPeerToPeer(nullptr);
    FNode->SetMachineName(name);
    FNode->SetActive(true);
    FNode->SetConnectionSettings(key, mode);
    FServer = new vt::THTTPServer(nullptr);
    FServer->SetActive(false);
    FServer->SetPort(0);
    FServer->SetBindIP(u"127.0.0.1");
    FServer->SetMultiThreaded(true);
    FServer->OnHTTPStringRequestEvent2 = [](vt::TObject*, const vt::THTTPRequest& r, int&, RawByteString& content,
                                            String& contentType, String&, int&, bool& handled) {
      if (r.FRawURL != "/hello") return;
      content = "hello from p2p_node";
      contentType = u"text/plain";
      handled = true;
    };
    FServer->SetActive(true);
    if (!FServer->Listening()) throw vt::Exception("cannot listen");
    FPort = FServer->ActualPort();
    FNode->SetServer(FServer);
    FNode->ResetKnownMachines();
  }
  ~TNode() {
    FNode->SetActive(false);
    delete FNode;
    delete FServer;
  }
  int Port() const { return FPort; }

  void Command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, a, b;
    in >> verb >> a >> b;
    if (verb == "connect") {
      FConnection = FNode->ConnectToMachine(vt::UTF8Decode(a), true, FKey, FMode);
      const bool ok = FConnection && WaitFor([&] { return FConnection->HasStatus(vt::csIdentificationReceived); }, 3000);
      Reply(ok ? "connected " + vt::ToUTF8(FConnection->RemoteIPPort()) : "failed");
    } else if (!FConnection) {
      Reply("error: not connected");
    } else if (verb == "ping") {
      FConnection->Ping();
      Reply(WaitFor([&] { return FConnection->LastPingLatency() >= 0; }, 3000)
                ? "pong " + std::to_string(FConnection->LastPingLatency())
                : "timeout");
    } else if (verb == "known" || verb == "localtime") {
      auto* request = new vt::TPOInfoRequest;
      request->SetInfo(verb == "known" ? u"KnownMachines" : u"LocalTime");
      FConnection->Send(request, true);
      if (verb == "known") {
        WaitFor([] { return false; }, 500);
        std::string text = vt::ToUTF8(FNode->KnownMachinesText());
        for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, ";");
        Reply("known " + text);
      } else {
        String value;
        WaitFor([&] { return !(value = FNode->RemoteLocalTime(FConnection->RemoteIP())).empty(); }, 3000);
        std::string text = vt::ToUTF8(value);
        for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 2);
        Reply("localtime " + text);
      }
    } else if (verb == "crypt") {
      vt::CryptRequestWaiter waiter;
      waiter.Tag = ++FTag;
      vt::AddCryptRequestWaiter(&waiter);
      auto* request = new vt::TPOCryptRequest;
      request->SetDataTag(waiter.Tag);
      request->SetEncrypt(a == "e");
      request->SetData(FromHex(b));
      FConnection->Send(request, true);
      const bool answered = WaitFor([&] { return waiter.Wait(0); }, 3000);
      vt::RemoveCryptRequestWaiter(&waiter);
      Reply(answered ? "crypt " + ToHex(waiter.Data) : "timeout");
    } else if (verb == "local") {
      Reply("local " + ToHex(vt::CryptWithLocalKey(FromHex(b), a == "e")));
    } else if (verb == "route") {
      vt::TP2PConnectionThread* fresh = vt::EstablishStaticRoute(FConnection->RemoteIPPort(), FNode);
      Reply(fresh ? "route " + vt::ToUTF8(fresh->RemoteIPPort()) : "route none");
    } else {
      Reply("error: unknown command");
    }
  }

 private:
  vt::TPeerToPeer* FNode;
  RawByteString FKey;
  vt::TP2PEncryptionMode FMode;
  vt::THTTPServer* FServer;
  int FPort = 0;
  int FTag = 0;
  vt::TP2PConnectionThread* FConnection = nullptr;
};

int Run(int argc, char** argv) {
  RawByteString key;
  vt::TP2PEncryptionMode mode = vt::emECC_AES;
  String name = u"node";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--key") key = vt::Base64Decode(argv[i + 1]);
    else if (option == "--mode") mode = std::strcmp(argv[i + 1], "xorshift") == 0 ? vt::emXorShift : vt::emECC_AES;
    else if (option == "--name") name = vt::UTF8Decode(argv[i + 1]);
    else throw vt::Exception(("unknown option " + option).c_str());
  }
  TNode node(key, mode, name);
  Reply("port " + std::to_string(node.Port()));
  std::string line;
  for (;;) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      vt::ProcessMainThreadQueue();
      continue;
    }
    if (!std::getline(std::cin, line) || line == "quit") break;
    node.Command(line);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vt::tools::RunNetTool(Run, argc, argv); }
