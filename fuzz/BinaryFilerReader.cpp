// Fuzz target: the binary filer reader on outside input (a stored object file, the clipboard, a
// peer packet). The bytes are read as an object list (every registered list class may be named in
// it), as a string list in both layouts, as variants, and value by value as the tags announce
// them. Any input must either read or raise a vt::Exception; a list that reads must save to bytes
// that read back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "Libraries/CoreLibrary.h"
#include "Libraries/Strings.h"
#include "Libraries/UStreams.h"
#include "Libraries/XClasses.h"
#include "Libraries/XLists.h"
#include "platform/rtl/InitList.h"

namespace {

void StartOnce() {
  static const bool started = [] {
    vt::InitRuntime();
    vt::InitCoreLibrary();
    return true;
  }();
  (void)started;
}

// Nested lists read from data own their items; a list never frees its items when freed itself.
void CleanDeep(vt::TObjectList& list) {
  for (vt::TObject* item : list)
    if (auto* inner = dynamic_cast<vt::TObjectList*>(item); inner && !inner->Shared()) CleanDeep(*inner);
  list.Clean();
}

template <class F>
void Guarded(F&& f) {
  try {
    f();
  } catch (const vt::Exception&) {
  }
}

// Reads whatever the next tags announce, until the data ends or a read refuses.
void WalkValues(const vt::RawByteString& input) {
  vt::TReadOnlyStream stream(input.data(), static_cast<int64_t>(input.size()));
  vt::TBinaryReader reader(&stream, 16384);
  while (stream.Position() < stream.Size()) {
    switch (reader.NextValue()) {
      case vt::vaList: reader.ReadListBegin(); break;
      case vt::vaNull: reader.ReadListEnd(); break;
      case vt::vaInt8: case vt::vaInt16: case vt::vaInt32: case vt::vaInt64: reader.ReadInt64(u"v"); break;
      case vt::vaFalse: case vt::vaTrue: reader.ReadBoolean(u"v"); break;
      case vt::vaString: case vt::vaLString: case vt::vaWString: case vt::vaUTF8String: reader.ReadString(u"v"); break;
      case vt::vaExtended: case vt::vaDouble: reader.ReadFloat(u"v"); break;
      case vt::vaSingle: reader.ReadSingle(u"v"); break;
      case vt::vaCurrency: reader.ReadCurrency(u"v"); break;
      case vt::vaDate: reader.ReadDate(u"v"); break;
      case vt::vaBinary: reader.ReadGUID(u"v"); break;
      default: (void)vt::ReadFilerVariant(&reader, u"v"); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartOnce();
  const vt::RawByteString input(reinterpret_cast<const char*>(data), size);

  vt::TObjectList list;
  bool read = false;
  Guarded([&] {
    list.LoadFromString(input);
    read = true;
  });
  if (read) {
    const vt::RawByteString saved = list.SaveToString();
    vt::TObjectList again;
    again.LoadFromString(saved);
    if (again.SaveToString() != saved) std::abort();
    CleanDeep(again);
  }
  CleanDeep(list);

  Guarded([&] {
    vt::TReadOnlyStream stream(input.data(), static_cast<int64_t>(size));
    vt::TBinaryReader reader(&stream, 16384);
    vt::TXStringList strings;
    strings.ReadFromFiler(&reader, u"Items");
  });
  Guarded([&] {
    vt::TReadOnlyStream stream(input.data(), static_cast<int64_t>(size));
    vt::TBinaryReader reader(&stream, 16384);
    vt::TRawByteStringList bytes;
    vt::ReadRawByteStringList(&reader, &bytes);
  });
  Guarded([&] {
    vt::TReadOnlyStream stream(input.data(), static_cast<int64_t>(size));
    vt::TBinaryReader reader(&stream, 16384);
    while (stream.Position() < stream.Size()) (void)vt::ReadFilerVariant(&reader, u"v");
  });
  Guarded([&] { WalkValues(input); });
  return 0;
}
