// Fuzz target: an SFS archive from outside input (a file or a byte string handed to
// CreateFromString). Any input must either open or raise a vt::Exception; every entry of an
// archive that opens must then read or raise, with the crypt key set so that RC5 entries are
// deciphered too.
#include <cstdint>
#include <functional>
#include <memory>

#include "Libraries/Strings.h"
#include "Libraries/USFSObject.h"
#include "Libraries/XClasses.h"
#include "Libraries/XLists.h"
#include "platform/rtl/InitList.h"

namespace {

const vt::TInitStep kSteps[] = {
    {"Strings", vt::InitStringsModule, vt::FiniStringsModule},
    {"XLists", vt::InitXLists, vt::FiniXLists},
    {"XClasses", vt::InitXClasses, vt::FiniXClasses},
    {"USFSObject", vt::InitSFSObject, nullptr},
};

void StartOnce() {
  static const bool started = [] {
    vt::InitRuntime();
    vt::RunInitSteps(kSteps);
    return true;
  }();
  (void)started;
}

void ReadAll(vt::TSFSDirectory* dir) {
  for (int i = 0; i < dir->DirectoryCount(); ++i) ReadAll(dir->Directories(i));
  for (int i = 0; i < dir->FileCount(); ++i) {
    vt::TSFSFile* f = dir->Files(i);
    try {
      const vt::RawByteString data = f->Data();
      if (static_cast<int64_t>(data.size()) > f->ActualSize() && f->CompressionStyle() != vt::csNoCompression)
        std::abort();  // never more than recorded
    } catch (const vt::Exception&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartOnce();
  const vt::RawByteString input(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<vt::TSFSObject> sfs;
  try {
    sfs.reset(vt::TSFSObject::CreateFromString(input));
  } catch (const vt::Exception&) {
    return 0;
  }
  sfs->SetCryptKey("fuzz key");
  ReadAll(sfs->Root());
  (void)sfs->HasCryptedFiles();
  return 0;
}
