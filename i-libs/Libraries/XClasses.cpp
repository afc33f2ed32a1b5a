#include "Libraries/XClasses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Libraries/UCompressor.h"
#include "Libraries/UExtendedX87.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UStreams.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/LargeBuffers.h"
#include "platform/rtl/Clipboard.h"
#include "platform/rtl/StringsBase.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TVirtualFiler, TObject)
VT_IMPLEMENT_CLASS(TVirtualReader, TVirtualFiler)
VT_IMPLEMENT_CLASS(TVirtualWriter, TVirtualFiler)
VT_IMPLEMENT_CLASS(TBinaryWriter, TVirtualWriter)
VT_IMPLEMENT_CLASS(TBinaryReader, TVirtualReader)
VT_IMPLEMENT_CLASS_CREATE(TVirtualConstructedObject, TPersistent)
VT_IMPLEMENT_CLASS_CREATE(TNonRefCountedObject, TVirtualConstructedObject)
VT_IMPLEMENT_CLASS_CREATE(TReadWriteAble, TNonRefCountedObject)
VT_IMPLEMENT_CLASS_CREATE(TLoadSaveAble, TReadWriteAble)
VT_IMPLEMENT_CLASS_CREATE(TClipBoardAble, TLoadSaveAble)
VT_IMPLEMENT_CLASS(TRefCountedObject, TObject)
VT_IMPLEMENT_CLASS_CREATE(TLockableObject, TObject)

namespace {

const char16_t* const kValueTypeNames[] = {
    u"vaNull",   u"vaList",   u"vaInt8",    u"vaInt16",      u"vaInt32",  u"vaExtended",
    u"vaString", u"vaIdent",  u"vaFalse",   u"vaTrue",       u"vaBinary", u"vaSet",
    u"vaLString", u"vaNil",   u"vaCollection", u"vaSingle",  u"vaCurrency", u"vaDate",
    u"vaWString", u"vaInt64", u"vaUTF8String", u"vaDouble"};

// The refusal of a list nested deeper than a reader takes back (EWriteError).
[[noreturn]] void RefuseDeeperList(const TVirtualWriter* writer) {
  throw EWriteError(Format(u"%s, lists nested deeper than %d", {writer->ClassName(), kMaxFilerNesting}));
}

// Little-endian encoding of fixed-size values, whatever the machine.
template <class T>
void PutLE(uint8_t* out, T value) {
  auto u = std::bit_cast<std::conditional_t<sizeof(T) == 8, uint64_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
}

template <class T>
T GetLE(const uint8_t* in) {
  using U = std::conditional_t<sizeof(T) == 8, uint64_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>>;
  U u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(in[i]) << (8 * i));
  return std::bit_cast<T>(u);
}

bool IsAscii(StringView text) {
  return std::all_of(text.begin(), text.end(), [](Char c) { return c <= 127; });
}

// True when the text holds a surrogate without its partner (UTF-8 cannot carry it).
bool HasLoneSurrogate(StringView text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const Char c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return true;
  }
  return false;
}

void CheckLength32(size_t length) {
  if (length > 0x7FFFFFFFu) throw EWriteError(u"Value too long for the binary filer: more than 2147483647 units");
}

}  // namespace

String ValueTypeName(uint8_t tag) {
  if (tag <= vaDouble) return kValueTypeNames[tag];
  return Format(u"valType %d", {static_cast<int>(tag)});
}

void CheckStoredCount(TVirtualReader* reader, int64_t count, int64_t itemBytes) {
  if (itemBytes < 1) itemBytes = 1;
  TStream* s = reader->Stream();
  const int64_t size = s->Size();
  const int64_t position = s->Position();
  const bool known = size >= 0 && position >= 0;
  const int64_t reserved = reader->ReservedItemBytes();
  const int64_t left = known ? size - position : int64_t{-1};
  if (count >= 0 && count <= 0x7FFFFFFF && (!known || count <= (left - reserved) / itemBytes)) return;
  if (reserved > 0)
    throw EReadError(Format(u"%s, invalid count %d: the data holds %d more bytes, %d of them owed to the items of "
                            u"enclosing counts",
                            {reader->ClassName(), count, left, reserved}));
  throw EReadError(Format(u"%s, invalid count %d: the data holds %d more bytes", {reader->ClassName(), count, left}));
}

TStoredItems::TStoredItems(TVirtualReader* reader, int64_t count, int64_t itemBytes, int64_t itemMemory)
    : FReader(reader), FItemBytes(std::max<int64_t>(itemBytes, 1)), FItemMemory(std::max<int64_t>(itemMemory, 0)), FLeft(0) {
  CheckStoredCount(reader, count, FItemBytes);
  FLeft = count;
  FReader->FReservedItemBytes += FLeft * FItemBytes;
}

TStoredItems::~TStoredItems() { FReader->FReservedItemBytes -= FLeft * FItemBytes; }

void TStoredItems::Next() {
  if (FLeft == 0) return;
  --FLeft;
  FReader->FReservedItemBytes -= FItemBytes;
  if (FItemMemory == 0) return;
  FReader->FItemMemory += FItemMemory;
  if (MemoryLeft() < 0)
    throw EReadError(Format(u"%s, the items read take more than %d bytes of memory",
                            {FReader->ClassName(), MemoryLeft() + FReader->FItemMemory}));
}

int64_t TStoredItems::MemoryLeft() const {
  const int64_t size = FReader->Stream()->Size();
  if (size < 0) return INT64_MAX;
  return std::max(kFilerItemMemoryFloor, size * kFilerItemMemoryPerByte) - FReader->FItemMemory;
}

// ---- filers

TVirtualFiler::TVirtualFiler(TStream* stream, int bufferSize) : FStream(stream) { (void)bufferSize; }

void TVirtualWriter::WriteDataString(StringView name, TStream* stream) {
  WriteDataString(name, stream->ReadRaw(-1));
}

// ---- TBinaryWriter

void TBinaryWriter::Tag(TValueType tag) {
  const uint8_t b = tag;
  FStream->WriteBuffer(&b, 1);
}

void TBinaryWriter::Write(StringView, const void* buffer, int64_t size) {
  if (size > 0) FStream->WriteBuffer(buffer, size);
}

void TBinaryWriter::WriteInt64(StringView, int64_t value) {
  uint8_t b[9];
  size_t n;
  if (value >= -128 && value <= 127) {
    b[0] = vaInt8;
    b[1] = static_cast<uint8_t>(value);
    n = 2;
  } else if (value >= -32768 && value <= 32767) {
    b[0] = vaInt16;
    PutLE(b + 1, static_cast<int16_t>(value));
    n = 3;
  } else if (value >= INT32_MIN && value <= INT32_MAX) {
    b[0] = vaInt32;
    PutLE(b + 1, static_cast<int32_t>(value));
    n = 5;
  } else {
    b[0] = vaInt64;
    PutLE(b + 1, value);
    n = 9;
  }
  FStream->WriteBuffer(b, static_cast<int64_t>(n));
}

void TBinaryWriter::WriteBoolean(StringView, bool value) { Tag(value ? vaTrue : vaFalse); }

void TBinaryWriter::WriteChar(StringView name, Char c) { WriteString(name, StringView(&c, 1)); }

void TBinaryWriter::WriteDataString(StringView, std::string_view data) {
  CheckLength32(data.size());
  if (data.size() <= 255) {
    const uint8_t head[2] = {vaString, static_cast<uint8_t>(data.size())};
    FStream->WriteBuffer(head, 2);
  } else {
    uint8_t head[5] = {vaLString};
    PutLE(head + 1, static_cast<int32_t>(data.size()));
    FStream->WriteBuffer(head, 5);
  }
  if (!data.empty()) FStream->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
}

void TBinaryWriter::WriteString(StringView name, StringView text) {
  if (IsAscii(text)) {
    RawByteString bytes(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<char>(text[i]);
    WriteDataString(name, bytes);
    return;
  }
  CheckLength32(text.size());
  uint8_t head[5];
  // A lone surrogate has no UTF-8 form: such a text goes as UTF-16 so that it reads back unchanged.
  const RawByteString utf8 = HasLoneSurrogate(text) ? RawByteString() : UTF8Encode(text);
  if (!utf8.empty() && utf8.size() < 2 * text.size()) {
    head[0] = vaUTF8String;
    PutLE(head + 1, static_cast<int32_t>(utf8.size()));
    FStream->WriteBuffer(head, 5);
    FStream->WriteBuffer(utf8.data(), static_cast<int64_t>(utf8.size()));
    return;
  }
  head[0] = vaWString;
  PutLE(head + 1, static_cast<int32_t>(text.size()));
  FStream->WriteBuffer(head, 5);
  std::vector<uint8_t> units(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) PutLE(units.data() + 2 * i, static_cast<uint16_t>(text[i]));
  FStream->WriteBuffer(units.data(), static_cast<int64_t>(units.size()));
}

void TBinaryWriter::WriteWideString(StringView name, StringView text) { WriteString(name, text); }

void TBinaryWriter::WriteCurrency(StringView, Currency value) {
  uint8_t b[9] = {vaCurrency};
  PutLE(b + 1, value.Value);
  FStream->WriteBuffer(b, 9);
}

void TBinaryWriter::WriteSingle(StringView, float value) {
  uint8_t b[5] = {vaSingle};
  PutLE(b + 1, value);
  FStream->WriteBuffer(b, 5);
}

void TBinaryWriter::WriteFloat(StringView, double value) {
  uint8_t b[9] = {vaDouble};
  PutLE(b + 1, value);
  FStream->WriteBuffer(b, 9);
}

void TBinaryWriter::WriteDate(StringView, TDateTime value) {
  uint8_t b[9] = {vaDate};
  PutLE(b + 1, value);
  FStream->WriteBuffer(b, 9);
}

void TBinaryWriter::WriteGUID(StringView, const TGUID& value) {
  uint8_t b[17] = {vaBinary};
  PutLE(b + 1, value.D1);
  PutLE(b + 5, value.D2);
  PutLE(b + 7, value.D3);
  std::memcpy(b + 9, value.D4, 8);
  FStream->WriteBuffer(b, 17);
}

// Lists nest as deep as the reader takes them back, counted as it counts them (every list open,
// whatever holds it): a deeper one is refused before its tag is written.
void TBinaryWriter::WriteListBegin(StringView) {
  if (FDepth >= kMaxFilerNesting) RefuseDeeperList(this);
  Tag(vaList);
  ++FDepth;
}

void TBinaryWriter::WriteListEnd() {
  Tag(vaNull);
  if (FDepth > 0) --FDepth;
}
void TBinaryWriter::WriteObjectBegin(StringView, TClass) {}
void TBinaryWriter::WriteObjectEnd() {}

// ---- TBinaryReader

void TBinaryReader::TypeError(const char16_t* expected, uint8_t encountered) {
  throw EReadError(Format(u"%s, read type error: expected %s, encountered %s",
                          {ClassName(), expected, ValueTypeName(encountered)}));
}

void TBinaryReader::ReadExact(void* buffer, int64_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const int64_t n = FStream->Read(p, count);
    if (n <= 0) throw EReadError(Format(u"%s, unexpected end of data", {ClassName()}));
    p += n;
    count -= n;
  }
}

template <class T>
T TBinaryReader::ReadFixed() {
  uint8_t b[sizeof(T)];
  ReadExact(b, sizeof(T));
  return GetLE<T>(b);
}

RawByteString TBinaryReader::ReadPayload(int64_t count) {
  // A small payload is simply read (a short stream fails the read); a larger one must fit in what
  // the stream still holds before anything is allocated for it.
  constexpr int64_t kSmallPayload = 4096;
  if (count < 0 || count > kSmallPayload) CheckStoredCount(this, count, 1);
  RawByteString out;
  if (auto* strings = dynamic_cast<TStringStream*>(FStream)) {
    if (!AppendFromStringStream(*strings, out, static_cast<size_t>(count)))
      throw EReadError(Format(u"%s, unexpected end of data", {ClassName()}));
    return out;
  }
  // In slices: a stream whose size is unknown never makes us allocate more than it delivers.
  constexpr int64_t kSlice = 1 << 20;
  while (count > 0) {
    const int64_t want = std::min(count, kSlice);
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(want));
    ReadExact(out.data() + at, want);
    count -= want;
  }
  return out;
}

uint8_t TBinaryReader::ReadTag() {
  uint8_t b;
  ReadExact(&b, 1);
  return b;
}

int64_t TBinaryReader::ReadLength() { return ReadFixed<int32_t>(); }

void TBinaryReader::Read(StringView, void* buffer, int64_t size) {
  if (size <= 0) return;
  if (size > 4096) CheckStoredCount(this, size, 1);
  ReadExact(buffer, size);
}

TValueType TBinaryReader::NextValue() {
  const int64_t position = FStream->Position();
  const uint8_t tag = ReadTag();
  FStream->SetPosition(position);
  return static_cast<TValueType>(tag);
}

int64_t TBinaryReader::ReadInt64(StringView) {
  const uint8_t tag = ReadTag();
  switch (tag) {
    case vaInt8: return static_cast<int8_t>(ReadTag());
    case vaInt16: return ReadFixed<int16_t>();
    case vaInt32: return ReadFixed<int32_t>();
    case vaInt64: return ReadFixed<int64_t>();
    default: TypeError(u"vaInt64", tag);
  }
}

bool TBinaryReader::ReadBoolean(StringView) {
  const uint8_t tag = ReadTag();
  if (tag == vaFalse) return false;
  if (tag == vaTrue) return true;
  TypeError(u"vaTrue", tag);
}

Char TBinaryReader::ReadChar(StringView name) {
  const String s = ReadString(name);
  if (s.size() != 1) TypeError(u"vaInt8", vaString);
  return s[0];
}

RawByteString TBinaryReader::ReadDataString(StringView) {
  const uint8_t tag = ReadTag();
  switch (tag) {
    case vaString: return ReadPayload(ReadTag());
    case vaLString:
    case vaUTF8String: return ReadPayload(ReadLength());
    default: TypeError(u"vaString", tag);
  }
}

String TBinaryReader::ReadText(uint8_t tag, const char16_t* expected) {
  switch (tag) {
    case vaString: return AnsiToString(ReadPayload(ReadTag()));
    case vaLString: return AnsiToString(ReadPayload(ReadLength()));
    case vaUTF8String: return UTF8Decode(ReadPayload(ReadLength()));
    case vaWString: {
      const int64_t units = ReadLength();
      CheckStoredCount(this, units, 2);
      const RawByteString bytes = ReadPayload(units * 2);
      String s(static_cast<size_t>(units), u'\0');
      for (int64_t i = 0; i < units; ++i)
        s[static_cast<size_t>(i)] = GetLE<uint16_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * i);
      return s;
    }
    default: TypeError(expected, tag);
  }
}

String TBinaryReader::ReadString(StringView) { return ReadText(ReadTag(), u"vaString"); }
String TBinaryReader::ReadWideString(StringView) { return ReadText(ReadTag(), u"vaWString"); }

Currency TBinaryReader::ReadCurrency(StringView) {
  const uint8_t tag = ReadTag();
  if (tag != vaCurrency) TypeError(u"vaCurrency", tag);
  return Currency{ReadFixed<int64_t>()};
}

float TBinaryReader::ReadSingle(StringView) {
  const uint8_t tag = ReadTag();
  if (tag != vaSingle) TypeError(u"vaSingle", tag);
  return ReadFixed<float>();
}

double TBinaryReader::ReadFloat(StringView) {
  const uint8_t tag = ReadTag();
  switch (tag) {
    case vaExtended: {
      uint8_t b[10];
      ReadExact(b, 10);
      return Extended80ToDouble(b);
    }
    case vaSingle: return ReadFixed<float>();
    case vaDouble: return ReadFixed<double>();
    default: TypeError(u"vaExtended", tag);
  }
}

TDateTime TBinaryReader::ReadDate(StringView) {
  const uint8_t tag = ReadTag();
  if (tag != vaDate) TypeError(u"vaDate", tag);
  return ReadFixed<double>();
}

TGUID TBinaryReader::ReadGUID(StringView) {
  const uint8_t tag = ReadTag();
  if (tag != vaBinary) TypeError(u"vaBinary", tag);
  uint8_t p[16];
  ReadExact(p, 16);
  TGUID g;
  g.D1 = GetLE<uint32_t>(p);
  g.D2 = GetLE<uint16_t>(p + 4);
  g.D3 = GetLE<uint16_t>(p + 6);
  std::memcpy(g.D4, p + 8, 8);
  return g;
}

void TBinaryReader::ReadListBegin(StringView) {
  const uint8_t tag = ReadTag();
  if (tag != vaList) TypeError(u"vaList", tag);
  if (++FDepth > kMaxFilerNesting)
    throw EReadError(Format(u"%s, lists nested deeper than %d", {ClassName(), kMaxFilerNesting}));
}

void TBinaryReader::ReadListEnd() {
  const uint8_t tag = ReadTag();
  if (tag != vaNull) TypeError(u"vaNull", tag);
  if (FDepth > 0) --FDepth;
}

bool TBinaryReader::EndOfList() { return NextValue() == vaNull; }
void TBinaryReader::ReadObjectBegin(StringView) {}
void TBinaryReader::ReadObjectEnd() {}

// ---- variants

namespace {

// Arrays nest as deep as a reader takes them back (kMaxFilerNesting) and no deeper: a deeper one
// is refused before its list begins, rather than written for no reader or run off the stack.
void WriteFilerVariantAt(TVirtualWriter* writer, StringView name, const Variant& value, int depth) {
  if (value.IsArray()) {
    if (depth >= kMaxFilerNesting) RefuseDeeperList(writer);
    writer->WriteListBegin(u"array");
    writer->WriteInteger(u"count", value.HighBound() - value.LowBound() + 1);
    for (int i = value.LowBound(); i <= value.HighBound(); ++i)
      WriteFilerVariantAt(writer, u"item", value.Item(i), depth + 1);
    writer->WriteListEnd();
    return;
  }
  const uint16_t vtype = value.VType();
  switch (vtype) {
    case varEmpty:
    case varNull: {
      const uint8_t b = vtype == varEmpty ? vaNil : vaNull;
      writer->Write(name, &b, 1);
      return;
    }
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
      writer->WriteInteger(name, value.AsInt64());
      return;
    case varUInt32:
      writer->WriteInt64(name, static_cast<int64_t>(static_cast<uint32_t>(value.AsInt64())));
      return;
    case varInt64: case varUInt64: writer->WriteInt64(name, value.AsInt64()); return;
    case varSingle: writer->WriteSingle(name, value.AsSingle()); return;
    case varDouble: writer->WriteFloat(name, value.AsDouble()); return;
    case varCurrency: writer->WriteCurrency(name, value.AsCurrency()); return;
    case varDate: writer->WriteDate(name, value.AsDateTime()); return;
    case varBoolean: writer->WriteBoolean(name, value.AsBoolean()); return;
    case varOleStr: writer->WriteWideString(name, value.AsString()); return;
    case varString: writer->WriteDataString(name, value.AsRawByteString()); return;
    case varUString: writer->WriteString(name, value.AsString()); return;
    default:
      // Interfaces, error codes, references, decimals, and kinds with no text form.
      throw EWriteError(u"Streaming not supported");
  }
}

}  // namespace

void WriteFilerVariant(TVirtualWriter* writer, StringView name, const Variant& value) {
  WriteFilerVariantAt(writer, name, value, 0);
}

Variant ReadFilerVariant(TVirtualReader* reader, StringView name) {
  const uint8_t tag = reader->NextValue();
  switch (tag) {
    case vaNull:
    case vaNil: {
      uint8_t b;
      reader->Read(name, &b, 1);
      return tag == vaNil ? Variant() : Variant::Null();
    }
    case vaList: {
      reader->ReadListBegin(name);
      const int64_t count = reader->ReadInteger(u"count");
      // Every item takes a byte at least, on top of what the enclosing arrays still owe theirs:
      // the elements built at once never outnumber the bytes of the whole read; and each is
      // charged the memory of its variant against the read's bound.
      TStoredItems items(reader, count, 1, static_cast<int64_t>(sizeof(Variant)));
      // The elements are made as they are read: a count the data does not bear out makes nothing
      // for the items that never come.
      std::vector<Variant> read;
      read.reserve(static_cast<size_t>(std::min<int64_t>(count, 4096)));
      for (int64_t i = 0; i < count; ++i) {
        items.Next();
        // The array grows by doubling, but never past the items announced nor past what the
        // bound on elements leaves: its memory stays within the bound too.
        if (read.size() == read.capacity()) {
          const int64_t fits = static_cast<int64_t>(read.size()) + 1 + items.MemoryLeft() / static_cast<int64_t>(sizeof(Variant));
          read.reserve(static_cast<size_t>(std::min({count, 2 * static_cast<int64_t>(read.capacity()), fits})));
        }
        read.push_back(ReadFilerVariant(reader, u"item"));
      }
      reader->ReadListEnd();
      return Variant::Array(0, std::move(read));
    }
    case vaInt8:
    case vaInt16: return Variant(static_cast<int16_t>(reader->ReadInteger(name)));
    case vaInt32: return Variant(static_cast<int32_t>(reader->ReadInteger(name)));
    case vaInt64: return Variant(static_cast<long long>(reader->ReadInt64(name)));
    case vaExtended:
    case vaDouble: return Variant(reader->ReadFloat(name));
    case vaSingle: return Variant(reader->ReadSingle(name));
    case vaCurrency: return Variant(reader->ReadCurrency(name));
    case vaDate: return Variant::FromDateTime(reader->ReadDate(name));
    case vaString:
    case vaLString: return Variant(reader->ReadDataString(name));
    case vaWString:
    case vaUTF8String: return Variant(reader->ReadString(name));
    case vaFalse:
    case vaTrue: {
      uint8_t b;
      reader->Read(name, &b, 1);
      return Variant(tag == vaTrue);
    }
    default: throw EReadError(Format(u"Invalid variant stream (valType %d)", {static_cast<int>(tag)}));
  }
}

// ---- string lists

namespace {

bool IsTextTag(uint8_t tag) { return tag == vaString || tag == vaLString || tag == vaWString || tag == vaUTF8String; }
bool IsIntegerTag(uint8_t tag) { return tag == vaInt8 || tag == vaInt16 || tag == vaInt32 || tag == vaInt64; }

TObject* SlotOf(int64_t value) { return reinterpret_cast<TObject*>(static_cast<intptr_t>(value)); }

}  // namespace

void WriteStringsToFiler(TVirtualWriter* writer, StringView name, const TStrings* strings, bool storeObjects) {
  writer->WriteListBegin(name);
  const int count = strings ? strings->Count() : 0;
  for (int i = 0; i < count; ++i) {
    writer->WriteString(u"String", strings->Get(i));
    TObject* object = storeObjects ? strings->GetObject(i) : nullptr;
    if (object) writer->WriteInt64(u"Object", static_cast<int64_t>(reinterpret_cast<intptr_t>(object)));
  }
  writer->WriteListEnd();
}

void ReadStringsFromFiler(TVirtualReader* reader, StringView name, TStrings* strings) {
  if (reader->NextValue() == vaList) {
    reader->ReadListBegin(name);
    {
      TStringsUpdateGuard update(*strings);
      strings->Clear();
      while (IsTextTag(reader->NextValue())) {
        const String s = reader->ReadString(u"String");
        if (IsIntegerTag(reader->NextValue()))
          strings->AddObject(s, SlotOf(reader->ReadInt64(u"Object")));
        else
          strings->Add(s);
      }
    }
    reader->ReadListEnd();
    return;
  }
  TStringsUpdateGuard update(*strings);
  strings->Clear();
  const bool storeObjects = reader->ReadBoolean(u"StoreObjects");
  const int64_t count = reader->ReadInteger(u"Count");
  CheckStoredCount(reader, count, storeObjects ? 4 : 2);
  for (int64_t i = 0; i < count; ++i) {
    const String s = reader->ReadString(u"String");
    if (storeObjects)
      strings->AddObject(s, SlotOf(reader->ReadInteger(u"Object")));
    else
      strings->Add(s);
  }
}

// ---- persistent objects

void TVirtualConstructedObject::Assign(TPersistent* source) {
  if (!source) throw EConvertError(Format(u"%s.Assign: got a nil!", {ClassName()}));
  if (source == this) return;
  auto* src = dynamic_cast<TVirtualConstructedObject*>(source);
  if (!src || source->ClassType() != ClassType())
    throw EConvertError(Format(u"%s.Assign: got wrong class type : %s!", {ClassName(), source->ClassName()}));
  TBlockBufferedStream stream(16384);
  {
    TBinaryWriter writer(&stream, 16384);
    src->WriteToFiler(&writer);
  }
  stream.Seek(0, soBeginning);
  TBinaryReader reader(&stream, 16384);
  // These bytes were written by this process a moment ago: references stored raw may be restored.
  reader.RawReferencesAllowed = true;
  ReadFromFiler(&reader);
}

RawByteString TVirtualConstructedObject::ClassNameUTF8() const { return UTF8Encode(ClassName()); }

namespace {

// A new object of the given class by its factory (the virtual constructor).
TObject* ConstructByClass(TClass c) {
  VT_ASSERT_MSG(c && c->Create, u"Class " + String(c ? c->Name : u"(nil)") + u" has no virtual constructor");
  return c->Create();
}

template <class T>
T* CloneOf(T* obj) {
  // Held before the check: an object of another class than the metadata promised is freed.
  std::unique_ptr<TObject> made(ConstructByClass(obj->ClassType()));
  VT_ASSERT(dynamic_cast<T*>(made.get()) != nullptr);
  std::unique_ptr<T> clone(dynamic_cast<T*>(made.release()));
  clone->Assign(obj);
  return clone.release();
}

}  // namespace

TVirtualConstructedObject* CloneConstructedObject(TVirtualConstructedObject* obj) {
  return obj ? CloneOf(obj) : nullptr;
}

void TReadWriteAble::WriteToFiler(StringView objectName, TVirtualWriter* writer) {
  writer->WriteObjectBegin(objectName, ClassType());
  WriteToFiler(writer);
  writer->WriteObjectEnd();
}

void TReadWriteAble::ReadFromFiler(StringView objectName, TVirtualReader* reader) {
  reader->ReadObjectBegin(objectName);
  ReadFromFiler(reader);
  reader->ReadObjectEnd();
}

void TReadWriteAble::AssignIRWA(IReadWriteAble* source) {
  TObject* self = source ? source->GetSelf() : nullptr;
  auto* persistent = dynamic_cast<TPersistent*>(self);
  if (self && !persistent) throw EInvalidCast(u"Invalid class typecast");
  Assign(persistent);
}

void TReadWriteAble::RaiseFilerException(int64_t archiveVersion) const {
  RaiseFilerException(ClassType(), archiveVersion);
}

void TReadWriteAble::RaiseFilerException(TClass aClass, int64_t archiveVersion) {
  throw EFilerException(Format(u"%s.ReadFromFiler : unknown archive version %d",
                               {String(aClass ? aClass->Name : u""), archiveVersion}));
}

RawByteString TLoadSaveAble::SaveToString() {
  TBlockStringStream stream(16384);
  TBinaryWriter writer(&stream, 16384);
  WriteToFiler(&writer);
  return stream.ToRawByteString();
}

void TLoadSaveAble::LoadFromString(const RawByteString& source) {
  if (source.empty()) return;
  TReadOnlyStream stream(source.data(), static_cast<int64_t>(source.size()));
  TBinaryReader reader(&stream, 16384);
  ReadFromFiler(&reader);
}

void TLoadSaveAble::SaveToStream(TStream* stream) {
  TBinaryWriter writer(stream, 65536);
  WriteToFiler(&writer);
}

void TLoadSaveAble::LoadFromStream(TStream* stream) {
  TBinaryReader reader(stream, 65536);
  ReadFromFiler(&reader);
}

TLoadSaveAble* TLoadSaveAble::CreateClone() { return CloneOf(this); }

namespace {

// The backup of a saved file: ".bak" in place of a three-letter extension, else appended.
String BackupFileName(const String& fileName) {
  const size_t n = fileName.size();
  if (n > 3 && fileName[n - 4] == u'.') return fileName.substr(0, n - 4) + u".bak";
  return fileName + u".bak";
}

}  // namespace

void TLoadSaveAble::SaveToFile(const String& fileName) {
  // 0. Only a regular file (or nothing, or a link to a regular file, which is followed) is
  // replaced: a directory, FIFO, device or socket at the path stays as it is.
  CheckSaveTarget(fileName);
  // 1. The new content, complete, in memory: a failing writer leaves no file behind.
  const RawByteString header = FileFormatIDHeader();
  TBlockStringStream content(16384);
  content.WriteBytes(header);
  if (UseCompressionForFiles()) {
    // The header once, then the framed stream compression of the filer data.
    TBlockBufferedStream plain(16384);
    {
      TBinaryWriter writer(&plain, 16384);
      WriteToFiler(&writer);
    }
    CompressStream(&plain, &content);
  } else {
    // The header a second time, then the filer data as it is.
    content.WriteBytes(header);
    TBinaryWriter writer(&content, 16384);
    WriteToFiler(&writer);
  }

  // 2. The temporary file fileName + ".$n" (the first n not taken), written and flushed to disk
  // before anything else is touched.
  // 3. The previous file becomes the backup. A hard link keeps it in place as well, so the target
  // never goes missing; where links are refused it is moved aside and put back on failure.
  // 4. The new file replaces the target in one step.
  // Every step works in the target's folder as the save holds it open.
  TReplaceOptions options;
  std::string temporary;  // the temporary name last tried, for the message of a failure
  options.TemporaryName = [&temporary](const std::string& target, int n) {
    return temporary = target + ".$" + std::to_string(n);
  };
  std::string backup, name;
  TFileDescriptor folder;  // the target's folder, for putting a moved file back
  bool movedAside = false, moving = false;
  options.BeforeReplace = [&](const TSaveTarget& target) {
    moving = true;
    if (!target.Exists) return;
    const String backupName = BackupFileName(UTF8Decode(target.Name));
    if (backupName == UTF8Decode(target.Name)) return;
    backup = UTF8Encode(backupName);
    name = target.Name;
    const int at = target.Folder.Get();
    const bool unlinked = sys::unlinkat(at, backup.c_str(), 0) == 0 || errno == ENOENT;
    // Another save of the same file running meanwhile: a backup that stands again once the old
    // one went was made by it, and a file gone from the name (ENOENT) was replaced by it. Either
    // is left so; moving the file aside then would leave the name empty while both saves run.
    const bool linked = sys::linkat(at, name.c_str(), at, backup.c_str(), 0) == 0;
    if (!linked && errno != ENOENT && !(errno == EEXIST && unlinked)) {
      folder = TFileDescriptor(sys::fcntl(at, F_DUPFD_CLOEXEC, 0L));
      movedAside = folder.Valid() && sys::renameat(at, name.c_str(), at, backup.c_str()) == 0;
    }
  };
  try {
    ReplaceFileAtomically(
        fileName, [&](int fd, const std::string&) {
          THandleStream file(fd, fileName);
          file.CopyFrom(&content, 0);
        },
        options);
  } catch (const ESaveTargetRefused&) {
    CheckSaveTarget(fileName);
    throw;
  } catch (const EOSError& e) {
    if (!moving) {
      const String failed = temporary.empty() ? fileName : UTF8Decode(temporary);
      throw EFCreateError(Format(u"Cannot create file \"%s\". %s", {failed, SysErrorMessage(e.ErrorCode)}));
    }
    // The move failed: the file moved aside goes back.
    if (movedAside) sys::renameat(folder.Get(), backup.c_str(), folder.Get(), name.c_str());
    throw EFilerException(Format(u"Unable to save to file \"%s\"", {fileName}));
  }
}

void TLoadSaveAble::LoadFromFile(const String& fileName) {
  // Through links: a dangling link is a file that does not exist, and nothing happens.
  struct stat st {};
  if (sys::stat(UTF8Encode(fileName).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;
  RawByteString data;
  {
    TFileStream file(fileName, fmOpenRead | fmShareDenyNone);
    data = file.ReadRaw(-1);
  }
  const RawByteString header = FileFormatIDHeader();
  if (data.compare(0, header.size(), header) != 0) throw Exception(u"Invalid File IDHeader");
  if (UseCompressionForFiles()) {
    TReadOnlyStream packed(data.data() + header.size(), static_cast<int64_t>(data.size() - header.size()));
    TBlockBufferedStream plain(16384);
    DeCompressStream(&packed, &plain);
    plain.Seek(0, soBeginning);
    TBinaryReader reader(&plain, 16384);
    ReadFromFiler(&reader);
    return;
  }
  if (data.compare(header.size(), header.size(), header) != 0) throw Exception(u"Invalid File IDHeader");
  const size_t start = 2 * header.size();
  TReadOnlyStream stream(data.data() + start, static_cast<int64_t>(data.size() - start));
  TBinaryReader reader(&stream, 16384);
  ReadFromFiler(&reader);
}

// ---- clipboard

String TClipBoardAble::GetClipBoardFormatName() const { return u"CF_" + ClassName(); }

unsigned TClipBoardAble::GetClipBoardFormat() const { return RegisterClipboardFormat(GetClipBoardFormatName()); }

bool TClipBoardAble::TryCopyToClipBoard() {
  try {
    const RawByteString data = SaveToString();
    IClipboardPort& clipboard = ClipboardPort();
    if (!clipboard.Open()) return false;
    try {
      clipboard.Clear();
      clipboard.SetText(GetClipBoardFormatName());
      clipboard.SetData(GetClipBoardFormat(), data);
    } catch (...) {
      clipboard.Close();
      return false;
    }
    clipboard.Close();
    return true;
  } catch (...) {
    return false;
  }
}

void TClipBoardAble::CopyToClipBoard() { TryCopyToClipBoard(); }

bool TClipBoardAble::CutToClipBoard() {
  if (!TryCopyToClipBoard()) return false;
  delete this;
  return true;
}

void TClipBoardAble::PasteFromClipBoard() {
  IClipboardPort& clipboard = ClipboardPort();
  if (!clipboard.Open()) return;
  RawByteString data;
  bool found;
  try {
    found = clipboard.GetData(GetClipBoardFormat(), data);
  } catch (...) {
    clipboard.Close();
    throw;
  }
  clipboard.Close();
  if (!found) return;
  TReadOnlyStream stream(data.data(), static_cast<int64_t>(data.size()));
  TBinaryReader reader(&stream, 16384);
  ReadFromFiler(&reader);
}

// ---- small shared types

int TRefCountedObject::Release() {
  const int n = --FRefCount;
  if (n == 0) delete this;
  return n;
}

String TID64::ToString() const { return IntToStr(ID); }

// ---- class lookup cache

namespace {

struct TClassCache {
  std::mutex Lock;
  // 256 buckets of (upper-case name, class), each sorted by name; made on the first lookup.
  std::unique_ptr<std::array<std::vector<std::pair<String, TClass>>, 256>> Buckets;
};

TClassCache& ClassCache() {
  static TClassCache cache;
  return cache;
}

}  // namespace

TClass FindClassCached(const String& className, bool mustExist) {
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < className.size(); ++i) sum += className[i];
  const String key = UpperCase(className);
  TClassCache& cache = ClassCache();
  std::lock_guard<std::mutex> guard(cache.Lock);
  if (!cache.Buckets) cache.Buckets = std::make_unique<std::array<std::vector<std::pair<String, TClass>>, 256>>();
  auto& bucket = (*cache.Buckets)[sum % 256];
  const auto it = std::lower_bound(bucket.begin(), bucket.end(), key,
                                   [](const std::pair<String, TClass>& e, const String& k) { return e.first < k; });
  if (it != bucket.end() && it->first == key) return it->second;
  const TClass found = mustExist ? FindClass(className) : GetClass(className);
  if (found) bucket.insert(it, {key, found});
  return found;
}

TClass FindClassCachedUTF8(const RawByteString& className, bool mustExist) {
  return FindClassCached(UTF8Decode(className), mustExist);
}

void InitXClasses() { ClassCache(); }

void FiniXClasses() {
  TClassCache& cache = ClassCache();
  std::lock_guard<std::mutex> guard(cache.Lock);
  cache.Buckets.reset();
}

}  // namespace vt
