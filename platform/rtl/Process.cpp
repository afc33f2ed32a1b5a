/*
 * Reads the executable's link on the first call; the local static then keeps the result, even an
 * empty one.
 */
#include "platform/rtl/Process.h"

#include <unistd.h>

#include <climits>

#include "platform/rtl/Unicode.h"

namespace vt {

String ExecutablePath() {
  static const String path = [] {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? UTF8Decode(std::string(buf, static_cast<size_t>(n))) : String();
  }();
  return path;
}

}  // namespace vt
