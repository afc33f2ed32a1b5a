// xkr_probe: writes field values in the field stream format, and reads tagged strings back, for
// the python cross-check in tests/xcheck/field_stream.py. Input and output are records of a 32-bit
// little-endian length followed by that many bytes; each input record gives one output record.
//
//   xkr_probe write   record: type (1 byte), null flag (1), format (1), the writer's maxBlobSize
//                     (int32), the query's MaxBlobSize (int64), then the value: int32, int64 or
//                     double little-endian, UTF-16LE text, or the blob bytes.
//                     answer: the bytes WriteToStream appended.
//   xkr_probe read    record: one tagged string (and possibly more bytes).
//                     answer: "S", the null flag (1 byte), the bytes left (int32), UTF-16LE text;
//                     or "E" and the error class name when reading fails.
//
// Exit code 2 with the usage for a bad argument; 1 with a message for a record cut short, a write
// record shorter than its 15 fixed bytes, an unknown data type or format, or a failing write.
#include <cstdio>
#include <cstring>
#include <string>

#include "Libraries/CoreLibrary.h"
#include "XKR/StdXKR.h"
#include "XKR/XKRLibrary.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Unicode.h"
#include "ProbeRecords.h"

namespace {

using probe::ReadRecord;
using probe::WriteRecord;

template <class T>
T Get(const std::string& s, size_t at) {
  T v{};
  if (at + sizeof(T) <= s.size()) std::memcpy(&v, s.data() + at, sizeof(T));
  return v;
}

// A field holding one value of the record, read by the accessor of its type.
class TProbeField : public vt::TXKRField {
 public:
  TProbeField(vt::TXKRFieldType type, bool isNull, std::string value)
      : FType(type), FNull(isNull), FValue(std::move(value)) {}
  vt::TXKRFieldType DataType() override { return FType; }
  vt::String FieldName() override { return u"PROBE"; }
  bool IsNull() override { return FNull; }
  vt::String AsString() override {
    vt::String s(FValue.size() / 2, u'\0');
    std::memcpy(s.data(), FValue.data(), s.size() * 2);
    return s;
  }
  int32_t AsInteger() override { return Get<int32_t>(FValue, 0); }
  int64_t AsInt64() override { return Get<int64_t>(FValue, 0); }
  double AsFloat() override { return Get<double>(FValue, 0); }
  vt::TDateTime AsDateTime() override { return Get<double>(FValue, 0); }
  vt::Currency AsCurrency() override { return vt::Currency{Get<int64_t>(FValue, 0)}; }
  vt::RawByteString AsBlobData() override { return FValue; }

 private:
  vt::TXKRFieldType FType;
  bool FNull;
  std::string FValue;
};

class TProbeQuery : public vt::TCustomXKRQuery {
 public:
  void Hold(TProbeField* field) { AddField(field); }
};

std::string WriteValue(const std::string& in) {
  if (in.size() < 15) probe::ExitWithError("xkr_probe: a write record has 15 bytes before its value, this one " + std::to_string(in.size()));
  if (Get<uint8_t>(in, 0) >= vt::kXKRFieldTypeCount)
    probe::ExitWithError("xkr_probe: unknown data type " + std::to_string(Get<uint8_t>(in, 0)));
  if (Get<uint8_t>(in, 2) > vt::xkrffUnicode) probe::ExitWithError("xkr_probe: unknown format " + std::to_string(Get<uint8_t>(in, 2)));
  TProbeQuery query;
  query.SetMaxBlobSize(Get<int64_t>(in, 7));
  query.Hold(new TProbeField(static_cast<vt::TXKRFieldType>(Get<uint8_t>(in, 0)), Get<uint8_t>(in, 1) != 0,
                             in.size() > 15 ? in.substr(15) : std::string()));
  vt::TStringStream out;
  query.FieldByIndex(0)->WriteToStream(&out, static_cast<vt::TXKRFieldFormat>(Get<uint8_t>(in, 2)),
                                       Get<int32_t>(in, 3));
  return out.DataString();
}

std::string ReadTagged(const std::string& in) {
  vt::TStringStream stream(in);
  vt::String text;
  bool isNull = false;
  try {
    vt::TXKRField::ReadUnicodeFromStream(&stream, text, isNull);
  } catch (const vt::Exception& e) {
    return "E" + vt::ToUTF8(e.ClassName());
  }
  const int32_t left = static_cast<int32_t>(stream.Size() - stream.Position());
  std::string out = "S";
  out.push_back(isNull ? 1 : 0);
  out.append(reinterpret_cast<const char*>(&left), 4);
  out.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "write" && mode != "read") {
    std::fprintf(stderr, "usage: xkr_probe write|read\n");
    return 2;
  }
  vt::InitRuntime();
  vt::InitCoreLibrary();
  vt::InitXKRLibrary();
  std::string in;
  try {
    while (ReadRecord(in)) WriteRecord(mode == "write" ? WriteValue(in) : ReadTagged(in));
  } catch (const vt::Exception& e) {
    probe::ExitWithError(std::string("xkr_probe: ") + e.what());
  }
  vt::FiniXKRLibrary();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return 0;
}
