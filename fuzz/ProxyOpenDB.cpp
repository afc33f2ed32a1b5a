// Fuzz target: the data of an "OpenDB" request as the proxy service reads it (the version in
// front, the comma text of an alias name or of direct parameters, the compression wish), executed
// on a peer connection that is never started. No alias file is found and forwarding is off, so no
// database is opened; every input must be answered by exactly one reply, and nothing may crash.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Libraries/CoreLibrary.h"
#include "Networking/CPeerToPeer.h"
#include "Networking/NetLibrary.h"
#include "XKR/XKRLibrary.h"
#include "XKR/XKRP2PProxyService.h"
#include "platform/rtl/InitList.h"

namespace {

char gFolder[] = "/tmp/fuzz-proxyopendb-XXXXXX";

vt::TPeerToPeer* Node() {
  static vt::TPeerToPeer* node = [] {
    // The settings, the error log and the key files of the run stay in a folder of its own.
    if (::mkdtemp(gFolder)) {
      setenv("XDG_DATA_HOME", gFolder, 1);
      setenv("TMPDIR", gFolder, 1);
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(gFolder, ignored);
      });
    }
    vt::InitRuntime();
    vt::InitCoreLibrary();
    vt::InitNetLibrary();
    vt::InitXKRLibrary();
    vt::InitXKRP2PProxyService();
    auto* n = new vt::TPeerToPeer(nullptr);
    n->SetMachineName(u"Service");
    return n;
  }();
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::TPeerToPeer* node = Node();
  auto* connection = new vt::TP2PConnectionThread;
  connection->SetPeerToPeer(node);
  connection->AddStatus(vt::csIdentificationSent);
  connection->AddStatus(vt::csIdentificationReceived);
  connection->SetEncryptionMode(vt::emXorShift);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  connection->AdoptSocket(fds[0]);
  auto* po = new vt::TPOXKRRequest;
  po->SetConnection(connection);
  po->SetConnexionID(1);
  po->SetRequest("OpenDB");
  po->SetData(std::string(reinterpret_cast<const char*>(data), size));
  po->Execute();  // frees it
  const std::string out = connection->TakeOutputBatch();
  // One frame: its length prefix covers the rest of the batch.
  if (out.size() < 4) std::abort();
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(out[static_cast<size_t>(i)])) << (8 * i);
  if (n + 4 != out.size()) std::abort();
  connection->Free();  // frees the service-side connection with it
  ::close(fds[1]);
  return 0;
}
