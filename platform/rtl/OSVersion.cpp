/*
 * Fills one record from two independent sources: uname for the kernel and the os-release text for
 * the distribution. ParseRelease splits the kernel's release into numbers, and OSReleaseValue
 * scans the text again for each key. If uname fails, the kernel fields keep their defaults; if the
 * text is empty, the name is empty and ProductType stays 1.
 */
#include "platform/rtl/OSVersion.h"

#include <sys/utsname.h>

#include <charconv>
#include <string>

#include "platform/rtl/FileIO.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

// The value of KEY in an os-release text: KEY=value, KEY="value" (backslash escapes $ " \ `) or
// KEY='value'. Empty when the key is missing.
std::string OSReleaseValue(const std::string& content, const std::string& key) {
  size_t lineStart = 0;
  while (lineStart < content.size()) {
    size_t lineEnd = content.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = content.size();
    const std::string_view line(content.data() + lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    // The length test comes first so that the character after the key exists. Matching from the
    // line's start keeps NAME from being found inside PRETTY_NAME.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string value;
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
      const char quote = raw[0];
      for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
        // Only these four characters lose their backslash, so \$ gives $ but \n stays as two
        // characters. Stepping over the pair also keeps an escaped quote from ending the value.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size() && std::string_view("$\"\\`").find(raw[i + 1]) != std::string_view::npos)
          ++i;
        value += raw[i];
      }
    } else {
      value.assign(raw);
    }
    // The first line with the key decides, even when its value is empty.
    return value;
  }
  return {};
}

// The first three numbers of a kernel release text ("6.1.0-18-amd64"); missing ones stay 0.
void ParseRelease(std::string_view release, int (&parts)[3]) {
  const char* p = release.data();
  const char* end = p + release.size();
  for (int& part : parts) {
    const auto result = std::from_chars(p, end, part);
    // A failed conversion leaves the part as the caller set it, so "6.1-rc2" gives 6, 1 and 0.
    if (result.ec != std::errc()) return;
    p = result.ptr;
    if (p == end || *p != '.') return;
    ++p;
  }
}

}  // namespace

TOSVersionInfo GetOSVersionInfo() {
  TOSVersionInfo info;
  struct utsname names {};
  if (::uname(&names) == 0) {
    info.SystemName = UTF8Decode(names.sysname);
    info.CSDVersion = UTF8Decode(names.version);
    int parts[3] = {0, 0, 0};
    ParseRelease(names.release, parts);
    info.Major = parts[0];
    info.Minor = parts[1];
    info.Build = parts[2];
  }
  std::string content = ReadWholeFile("/etc/os-release");
  if (content.empty()) content = ReadWholeFile("/usr/lib/os-release");
  std::string name = OSReleaseValue(content, "PRETTY_NAME");
  if (name.empty()) {
    name = OSReleaseValue(content, "NAME");
    const std::string version = OSReleaseValue(content, "VERSION");
    if (!name.empty() && !version.empty()) name += ' ' + version;
  }
  info.VersionName = UTF8Decode(name);
  if (OSReleaseValue(content, "VARIANT_ID").find("server") != std::string::npos) info.ProductType = 3;
  return info;
}

}  // namespace vt
