// xkr_p2p_probe: writes the remote database proxy's wire data for tests/xcheck/xkr_p2p_wire.py,
// one hexadecimal line per item: a named request, an unnamed request, a reply, a row stream of an
// "OpenQuery" reply (header, 00, rows of every field type, end mark), and two query request data
// (version 0 with parameters of every kind, version 2). With "--seeds DIR" it also writes each
// item as a fuzz seed file. With "--read-rows unicode|ansi HEX" it reads the "OpenQuery" data HEX
// (header, 00, rows, end mark) as the proxy client does and prints one line per row: the values
// separated by tabs (strings as UTF-8, floats and date-times with 17 digits, currency as its count
// of 1/10,000, blobs in hexadecimal, NULL for a null value).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Libraries/CoreLibrary.h"
#include "Libraries/XClasses.h"
#include "XKR/XKRP2PProxy.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Unicode.h"

namespace {

template <class T>
std::string Save(T& packet) {
  vt::TStringStream stream;
  {
    vt::TBinaryWriter writer(&stream, 4096);
    packet.WriteToFiler(&writer);
  }
  return stream.DataString();
}

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A field with a fixed value, written in the field stream format.
class TFixedField : public vt::TXKRField {
 public:
  TFixedField(vt::String name, vt::TXKRFieldType type) : FName(std::move(name)), FType(type) {}
  vt::TXKRFieldType DataType() override { return FType; }
  vt::String FieldName() override { return FName; }
  bool IsNull() override { return Null; }
  vt::String AsString() override { return u"h\u00e9llo"; }
  int32_t AsInteger() override { return -5; }
  int64_t AsInt64() override { return 3000000000LL; }
  double AsFloat() override { return 2.5; }
  vt::TDateTime AsDateTime() override { return 45000.25; }
  vt::Currency AsCurrency() override { return vt::Currency::FromRaw(15000); }
  vt::RawByteString AsBlobData() override { return std::string("\x00\x01\xFF", 3); }
  using vt::TXKRField::AsString;
  bool Null = false;

 private:
  vt::String FName;
  vt::TXKRFieldType FType;
};

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

int ReadRows(vt::TXKRFieldFormat format, const std::string& data) {
  const size_t zero = data.find('\0');
  std::vector<std::unique_ptr<vt::TXKRP2PField>> fields;
  for (const auto& column : vt::ParseRowStreamHeader(data.substr(0, zero)))
    fields.emplace_back(vt::NewXKRP2PField(column.Name, column.DataType, format));
  vt::TStringStream rows(data.substr(zero + 1));
  for (;;) {
    uint8_t mark = 0;
    rows.ReadBuffer(&mark, 1);
    if (mark == 0xFF) break;
    std::string line;
    for (auto& f : fields) {
      f->ReadFromStream(&rows);
      if (!line.empty()) line += '\t';
      if (f->IsNull()) {
        line += "NULL";
        continue;
      }
      char buf[64];
      switch (f->DataType()) {
        case vt::XKRftInteger: line += std::to_string(f->AsInteger()); break;
        case vt::XKRftInt64: line += std::to_string(f->AsInt64()); break;
        case vt::XKRftFloat:
        case vt::XKRftDateTime:
          std::snprintf(buf, sizeof buf, "%.17g", f->AsFloat());
          line += buf;
          break;
        case vt::XKRftCurrency: line += std::to_string(f->AsCurrency().Value); break;
        case vt::XKRftBlob: line += Hex(f->AsBlobData()); break;
        default: line += vt::UTF8Encode(f->AsString());
      }
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vt::InitRuntime();
  vt::InitCoreLibrary();
  if (argc == 4 && std::string(argv[1]) == "--read-rows")
    return ReadRows(std::string(argv[2]) == "unicode" ? vt::xkrffUnicode : vt::xkrffANSI, FromHex(argv[3]));
  std::vector<std::pair<std::string, std::string>> items;

  vt::TPOXKRRequest named;
  named.SetConnexionID(0x0102030405060708ULL);
  named.SetQueryID(9);
  named.SetQueryIter(300);
  named.SetQueryName("qry");
  named.SetRequest("OpenQuery");
  named.SetData("args");
  items.push_back({"request-named", Save(named)});
  vt::TPOXKRRequest plain;
  plain.SetRequest("ServerVersion");
  items.push_back({"request-plain", Save(plain)});
  vt::TPOXKRReply reply;
  reply.SetConnexionID(77);
  reply.SetQueryID(0xFFFFFFFFFFFFFFFFULL);
  reply.SetQueryIter(-2);
  reply.SetReply("OpenDB");
  reply.SetData("v3.00");
  items.push_back({"reply", Save(reply)});

  TFixedField fs(u"S", vt::XKRftString), fi(u"I", vt::XKRftInteger), ff(u"F", vt::XKRftFloat),
      fd(u"D", vt::XKRftDateTime), fb(u"B", vt::XKRftBlob), fc(u"C", vt::XKRftCurrency),
      fl(u"L", vt::XKRftInt64), fn(u"N", vt::XKRftInteger);
  fn.Null = true;
  const std::vector<vt::TXKRField*> fields{&fs, &fi, &ff, &fd, &fb, &fc, &fl, &fn};
  for (const auto format : {vt::xkrffUnicode, vt::xkrffANSI}) {
    vt::TStringStream rows;
    vt::WriteRowToStream(&rows, fields, format, 0);
    vt::WriteRowToStream(&rows, fields, format, 0);
    rows.WriteBuffer(vt::kP2PProxyEndMark, 4);
    vt::TPOXKRReply open;
    open.SetConnexionID(1);
    open.SetQueryID(2);
    open.SetQueryIter(3);
    open.SetReply("OpenQuery");
    open.SetData(vt::BuildRowStreamHeader(fields) + std::string(1, '\0') + rows.DataString());
    items.push_back({format == vt::xkrffUnicode ? "openquery-unicode" : "openquery-ansi", Save(open)});
  }

  vt::TXKRP2PParam ps(u"s"), pi(u"i"), pl(u"l"), pf(u"f"), pd(u"d"), pc(u"c"), pb(u"b"), pn(u"n");
  ps.SetAsString(u"caf\u00e9");
  pi.SetAsInteger(-300);
  pl.SetAsInt64(-5000000000LL);
  pf.SetAsFloat(0.1);
  pd.SetAsDateTime(45000.5);
  pc.SetAsCurrency(vt::Currency::FromRaw(15000));
  pb.SetAsBlob(std::string("\x00\xFE", 2));
  pn.SetNull();
  items.push_back({"requestdata-v0", vt::BuildRequestData(u"select :s", {&ps, &pi, &pl, &pf, &pd, &pc, &pb, &pn},
                                                          1024, 0, false)});
  items.push_back({"requestdata-v2", vt::BuildRequestData(u"delete", {}, 0, 0, true)});

  std::string seeds;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seeds") seeds = argv[i + 1];
  // The fuzz target's first byte chooses the reader: 0 reply, 1 request, 2 row stream, 3 request data.
  for (const auto& [name, bytes] : items) {
    std::printf("%s %s\n", name.c_str(), Hex(bytes).c_str());
    if (seeds.empty()) continue;
    const char selector = name.rfind("reply", 0) == 0 || name.rfind("openquery", 0) == 0 ? 0
                          : name.rfind("request-", 0) == 0                               ? 1
                                                                                         : 3;
    vt::ReplaceFileContent(vt::UTF8Decode(seeds + "/" + name), std::string(1, selector) + bytes);
  }
  return 0;
}
