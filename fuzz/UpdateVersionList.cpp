// Fuzz target: the update service's version list (outside bytes from the network) read and turned
// into the window's notes page. A bad list may only raise the unit's own errors.
#include <cstdint>
#include <string_view>

#include "Libraries/UAutoUpdateCore.h"
#include "platform/rtl/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto list = vt::ParseUpdateVersionList(bytes);
    const vt::TVersionNumber running{1, 2, 3, 4};
    (void)vt::UpdateNotesHTML(list, running);
    for (const vt::TUpdateVersionEntry& e : list) (void)vt::IsNewerUpdateVersion(e.Version, running);
  } catch (const vt::Exception&) {
  }
  return 0;
}
