// Fuzz target: the readers of the remote database proxy's wire data. The first byte chooses the
// reader: a reply packet's filer data (then its dispatch with the handle read), a request packet's
// filer data, a row stream (a header, then rows read with fields of the announced types), or the
// request data of a query with its parameters. Damaged input must end in an exception; nothing may
// crash, hang or read out of bounds.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Libraries/CoreLibrary.h"
#include "Libraries/XClasses.h"
#include "XKR/XKRP2PProxy.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Streams.h"

namespace {

void Init() {
  static const bool done = [] {
    vt::InitRuntime();
    vt::InitCoreLibrary();
    vt::InitXKRP2PProxy();
    // Replies with a handle reach a dispatcher that reads them as the client does.
    vt::SetXKRReplyDispatcher([](vt::TPOXKRReply* r) {
      if (r->Reply() == "OpenQuery") {
        const size_t zero = r->Data().find('\0');
        vt::ParseRowStreamHeader(r->Data().substr(0, zero));
      }
    });
    return true;
  }();
  (void)done;
}

template <class T>
void ReadPacket(const std::string& bytes, bool execute) {
  auto* packet = new T;
  try {
    vt::TStringStream stream(bytes);
    vt::TBinaryReader reader(&stream, 4096);
    packet->ReadFromFiler(&reader);
  } catch (...) {
    delete packet;
    throw;
  }
  if (execute) packet->Execute();  // frees it
  else delete packet;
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
        ReadPacket<vt::TPOXKRReply>(input, true);
        break;
      case 1:
        ReadPacket<vt::TPOXKRRequest>(input, false);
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
