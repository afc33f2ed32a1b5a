/*
 * Builds both texts from procfs anew at each call, decoding UTF-8, and gives an empty text when
 * nothing can be read.
 */
#include "platform/rtl/ProcessInfo.h"

#include <unistd.h>

#include <string>

#include "platform/rtl/FileIO.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/Unicode.h"

namespace vt {

String GetExecutableFileName() {
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t n = sys::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink does not report truncation, so a result that fills the buffer may be cut: 4096
    // bytes read into 4096 lead to a retry with 8192.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return UTF8Decode(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

String GetProcessCommandLine() {
  const std::string raw = ReadWholeFile("/proc/self/cmdline");
  if (raw.empty()) return {};
  String line;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    const String arg = UTF8Decode(std::string_view(raw).substr(start, end - start));
    if (!line.empty()) line += u' ';
    // The argument a "b" becomes "a ""b""", and an empty one becomes "", so it stays visible.
    if (arg.empty() || arg.find_first_of(u" \t\"") != String::npos) {
      line += u'"';
      for (const Char c : arg) {
        if (c == u'"') line += u'"';
        line += c;
      }
      line += u'"';
    } else {
      line += arg;
    }
    start = end + 1;
  }
  return line;
}

}  // namespace vt
