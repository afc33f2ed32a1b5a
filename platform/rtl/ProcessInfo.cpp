#include "platform/rtl/ProcessInfo.h"

#include <unistd.h>

#include <string>

#include "platform/rtl/Unicode.h"

namespace vt {

String GetExecutableFileName() {
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return UTF8Decode(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vt
