// Fuzz target: the input step of a peer connection without its thread (marker, frame length,
// CheckFrame, ReceivePacket with every packet class), on a connection that is not yet identified
// and on one that is. The first byte chooses the state and the mode; the rest is split into
// chunks as a socket would deliver them, and short inputs are taken as payloads of one frame (so
// that mutations reach the packet readers). Everything a peer may send must end in a refusal
// (an exception that ends the connection) or be handled; nothing may crash or read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Libraries/CoreLibrary.h"
#include "Networking/CPeerToPeer.h"
#include "Networking/NetLibrary.h"
#include "Networking/UP2PFrames.h"
#include "platform/rtl/InitList.h"

namespace {

// The networking library keeps key files in the user's data folder and the ECC key store in the
// per-user registry: a run gets folders of its own, removed at exit, so it never touches the user's.
void PrivateFolders() {
  static char dir[] = "/tmp/vt-fuzz-p2p-XXXXXX";
  if (!::mkdtemp(dir)) return;
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
  setenv("TMPDIR", dir, 1);
  std::atexit([] { std::filesystem::remove_all(dir); });
}

vt::TPeerToPeer* Node() {
  static vt::TPeerToPeer* node = [] {
    PrivateFolders();
    vt::InitRuntime();
    vt::InitCoreLibrary();
    vt::InitNetLibrary();
    auto* n = new vt::TPeerToPeer(nullptr);
    n->SetMachineName(u"fuzz");
    n->ResetKnownMachines();
    return n;
  }();
  return node;
}

std::string Framed(const std::string& payload) {
  std::string frame = vt::ScrambleFrameWithSeed(payload, 0x1234567u);
  std::string out(4, '\0');
  const auto n = static_cast<uint32_t>(frame.size());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + frame;
}

// An XorShift identification without key ("RAW" filer bytes of TPOIdentification version 3).
std::string Identification() {
  // Built by hand to stay independent of the writer under test.
  std::string filer;
  const auto str = [&](const std::string& s) {
    filer += static_cast<char>(6);
    filer += static_cast<char>(s.size());
    filer += s;
  };
  str("TPOIdentification");
  filer += static_cast<char>(2);
  filer += static_cast<char>(0);  // version 0
  filer += static_cast<char>(8);  // Synchronize false
  filer += static_cast<char>(2);
  filer += static_cast<char>(3);  // version 3
  str("peer");
  filer += static_cast<char>(2);
  filer += static_cast<char>(0);  // port 0
  str(",ADV,SLZ,");
  str("");
  str("");
  return "RAW" + filer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::TPeerToPeer* node = Node();
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto* c = new vt::TP2PConnectionThread;
  c->SetPeerToPeer(node);
  c->SetEncryptionMode((control & 2) ? vt::emECC_AES : vt::emXorShift);
  c->FRemoteAddr = u"10.0.0.1";
  if (control & 4) c->AddStatus(vt::csServerSide);
  try {
    std::string stream = vt::kP2PMarker;
    if (control & 1) stream += Framed(Identification());
    // Short inputs are one frame's payload; longer ones the raw stream after the marker.
    stream += (control & 8) ? Framed(input) : input;
    const size_t chunk = 1 + (control >> 4) * 7;
    for (size_t at = 0; at < stream.size() && !c->Terminated(); at += chunk) {
      c->ProcessInput(stream.substr(at, chunk));
      while (!c->Terminated() && c->ProcessInput("")) {
      }
    }
  } catch (const std::exception&) {
    // The connection would end here.
  }
  c->SetPeerToPeer(nullptr);
  c->Free();
  return 0;
}
