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
//   machines                 this node's own known machines          -> "machines LINE;LINE;..."
//   quit
//
// Options: --key BASE64 (the connection key), --mode ecc|xorshift, --name MACHINENAME.
#include <poll.h>

#include <cstring>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>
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

// Lines of a list text on one line, separated by ";".
std::string Lines(const String& text) {
  std::string line = vt::ToUTF8(text);
  for (size_t at; (at = line.find("\r\n")) != std::string::npos;) line.replace(at, 2, ";");
  return line;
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

// The connection the commands use. A started connection frees itself when it ends: its destroy
// notification clears it here, and every use holds the lock, so a command never reaches a freed
// connection (it finds none instead).
class TConnectionHolder {
 public:
  // Takes a connection that is not started yet, so that it cannot end before it is watched.
  void Set(vt::TP2PConnectionThread* connection) {
    {
      std::lock_guard guard(FLock);
      FConnection = connection;
    }
    connection->DestroyNotification({this, 0, [this](vt::TObject* sender) {
                                       std::lock_guard guard(FLock);
                                       if (FConnection == sender) FConnection = nullptr;
                                     }});
  }
  // Runs use(connection) under the lock; connection is null when there is none (any more).
  template <class TUse>
  auto With(TUse&& use) {
    std::lock_guard guard(FLock);
    return use(FConnection);
  }

 private:
  std::mutex FLock;
  vt::TP2PConnectionThread* FConnection = nullptr;
};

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
    using vt::TP2PConnectionThread;
    if (verb == "connect") {
      TP2PConnectionThread* c = FNode->ConnectToMachine(vt::UTF8Decode(a), false, FKey, FMode);
      if (c) {
        FConnection.Set(c);
        c->Start();
      }
      const bool ok = c && WaitFor([&] {
        return FConnection.With([](TP2PConnectionThread* c) { return !c || c->HasStatus(vt::csIdentificationReceived); });
      }, 3000);
      const std::string address =
          FConnection.With([](TP2PConnectionThread* c) { return c ? vt::ToUTF8(c->RemoteIPPort()) : std::string(); });
      Reply(ok && !address.empty() ? "connected " + address : "failed");
      return;
    }
    if (verb == "machines") {
      Reply("machines " + Lines(FNode->KnownMachinesText()));
      return;
    }
    if (!FConnection.With([](TP2PConnectionThread* c) { return c != nullptr; })) {
      Reply("error: not connected");
    } else if (verb == "ping") {
      FConnection.With([](TP2PConnectionThread* c) {
        if (c) c->Ping();
      });
      const auto latency = [&] {
        return FConnection.With([](TP2PConnectionThread* c) { return c ? c->LastPingLatency() : int64_t(-1); });
      };
      Reply(WaitFor([&] { return latency() >= 0; }, 3000) ? "pong " + std::to_string(latency()) : "timeout");
    } else if (verb == "known" || verb == "localtime") {
      auto* request = new vt::TPOInfoRequest;
      request->SetInfo(verb == "known" ? u"KnownMachines" : u"LocalTime");
      const String ip = FConnection.With([&](TP2PConnectionThread* c) {
        if (!c) {
          delete request;
          return String();
        }
        c->Send(request, true);
        return c->RemoteIP();
      });
      if (verb == "known") {
        WaitFor([] { return false; }, 500);
        Reply("known " + Lines(FNode->KnownMachinesText()));
      } else {
        String value;
        WaitFor([&] { return !(value = FNode->RemoteLocalTime(ip)).empty(); }, 3000);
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
      FConnection.With([&](TP2PConnectionThread* c) {
        if (c)
          c->Send(request, true);
        else
          delete request;
      });
      const bool answered = WaitFor([&] { return waiter.Wait(0); }, 3000);
      vt::RemoveCryptRequestWaiter(&waiter);
      Reply(answered ? "crypt " + ToHex(waiter.Data) : "timeout");
    } else if (verb == "local") {
      Reply("local " + ToHex(vt::CryptWithLocalKey(FromHex(b), a == "e")));
    } else if (verb == "route") {
      const String target = FConnection.With([](TP2PConnectionThread* c) { return c ? c->RemoteIPPort() : String(); });
      TP2PConnectionThread* fresh = target.empty() ? nullptr : vt::EstablishStaticRoute(target, FNode);
      // The new connection is started and may end at any time: it is read only while listed.
      String address;
      if (fresh) {
        vt::TLockedList list(*FNode->Connections());
        if (list->IndexOf(fresh) >= 0) address = fresh->RemoteIPPort();
      }
      Reply(!address.empty() ? "route " + vt::ToUTF8(address) : "route none");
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
  TConnectionHolder FConnection;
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
