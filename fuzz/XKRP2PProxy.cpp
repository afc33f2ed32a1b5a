// Fuzz target: the readers of the remote database proxy's wire data. The first byte chooses the
// reader: a reply packet's filer data (then its dispatch to a live client connection with an
// attached open query, whatever handles it read), a request packet's filer data, a row stream (a
// header, then rows read with fields of the announced types), or the request data of a query with
// its parameters. Damaged input must end in an exception; nothing may
// crash, hang or read out of bounds. The "-routed" seeds are the probe's replies (tools/
// xkr_p2p_probe --seeds) with the first byte 56, which points them at the live connection and query.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Libraries/CoreLibrary.h"
#include "Libraries/XClasses.h"
#include "XKR/XKRP2PClient.h"
#include "XKR/XKRP2PProxy.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Streams.h"

namespace {

// A client connection (never opened) holding a peer connection that is never started, with one
// query attached as Open leaves it, run number 1.
vt::TXKRP2PConnection* gConnection = nullptr;
vt::TP2PConnectionThread* gPeer = nullptr;
vt::TXKRP2PQuery* gQuery = nullptr;

void Init() {
  static const bool done = [] {
    vt::InitRuntime();
    vt::InitCoreLibrary();
    vt::InitXKRP2PProxy();
    gConnection = new vt::TXKRP2PConnection;
    gPeer = new vt::TP2PConnectionThread;
    gConnection->HoldPeerConnectionForReplies(gPeer);
    gQuery = new vt::TXKRP2PQuery;
    gQuery->AttachAsOpenForReplies(gConnection, 1);
    return true;
  }();
  (void)done;
}

// Points the reply at the live connection and query in most runs, so that the dispatch gets past
// the handle checks, and lets it arrive on the held peer connection unless bit 64 is set; the
// queued errors and stored replies are taken again.
void DispatchReply(vt::TPOXKRReply* reply, uint8_t selector) {
  if (!(selector & 64)) reply->SetConnection(gPeer);
  if (selector & 8) reply->SetConnexionID(gConnection->Handle());
  if (selector & 16) reply->SetQueryID(gQuery->Handle());
  if (selector & 32) reply->SetQueryIter(1);
  reply->Execute();  // frees it
  try {
    gConnection->RaisePendingExceptions();
  } catch (const vt::Exception&) {
  }
  // Closing drops what was received; the next run finds the query open again.
  try {
    gQuery->Close();
  } catch (const vt::Exception&) {
  }
  gQuery->AttachAsOpenForReplies(gConnection, 1);
}

template <class T>
std::unique_ptr<T> ReadPacket(const std::string& bytes) {
  auto packet = std::make_unique<T>();
  vt::TStringStream stream(bytes);
  vt::TBinaryReader reader(&stream, 4096);
  packet->ReadFromFiler(&reader);
  return packet;
}

// A header up to the first byte 0, then rows read with fields of the announced types until the
// end mark or the end of the data.
void ReadRowStream(const std::string& input, vt::TXKRFieldFormat format) {
  const size_t zero = input.find('\0');
  std::vector<std::unique_ptr<vt::TXKRP2PField>> fields;
  for (const auto& column : vt::ParseRowStreamHeader(input.substr(0, zero)))
    fields.emplace_back(vt::NewXKRP2PField(column.Name, column.DataType, format));
  if (zero == std::string::npos) return;
  vt::TStringStream rows(input.substr(zero + 1));
  while (rows.Position() < rows.Size()) {
    uint8_t mark = 0;
    rows.ReadBuffer(&mark, 1);
    if (mark == 0xFF) return;
    for (auto& f : fields) {
      f->ReadFromStream(&rows);
      if (!f->IsNull() && f->DataType() != vt::XKRftBlob) f->AsString();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Init();
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0:
        DispatchReply(ReadPacket<vt::TPOXKRReply>(input).release(), data[0]);
        break;
      case 1:
        ReadPacket<vt::TPOXKRRequest>(input);
        break;
      case 2:
        ReadRowStream(input, (data[0] & 4) ? vt::xkrffUnicode : vt::xkrffANSI);
        break;
      default: {
        vt::TXKRRequestData rd;
        vt::TXKRP2PParamList params;
        vt::ParseRequestData(input, rd, params);
        for (int i = 0; i < params.Count(); ++i) params.Items(i)->GetStrDebugValue();
      }
    }
  } catch (const vt::Exception&) {
  }
  return 0;
}
