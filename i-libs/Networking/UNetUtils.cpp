#include "Networking/UNetUtils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "Libraries/Strings.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

const StringView kStartupWinSockFailed = u"Failed to startup WinSocket, error #";

namespace {

std::atomic<bool> gWinSockStarted{false};

bool IsDottedQuad(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) {
      value = value * 10 + (s[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool HasControlBytes(std::string_view s) {
  for (const char c : s)
    if (static_cast<uint8_t>(c) < 33) return true;
  return false;
}

RawByteString TrimBelow33(RawByteString s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) < 33) ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) < 33) --e;
  return s.substr(b, e - b);
}

RawByteString DottedText(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &addr, text, sizeof text)) return {};
  return TrimBelow33(text);
}

// The IPv4 answers of the resolver for a name, in its order (one per address).
std::vector<in_addr> LookUpIPv4(const RawByteString& name) {
  std::vector<in_addr> result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
  addrinfo* answers = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &answers) != 0) return result;
  for (const addrinfo* a = answers; a; a = a->ai_next)
    if (a->ai_family == AF_INET && a->ai_addr) result.push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
  freeaddrinfo(answers);
  return result;
}

bool IsLoopback(const in_addr& addr) { return (ntohl(addr.s_addr) >> 24) == 127; }

// A decimal integer with an optional sign that fits 32 bits.
bool TryDecimal(std::string_view s, int& value) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

void StartupWinSock() { gWinSockStarted.store(true); }

bool WinSockStarted() { return gWinSockStarted.load(); }

String ResolveHostAddress(const String& host) {
  if (host.empty()) return {};
  const RawByteString name = UTF8Encode(host);
  if (CompareTextRaw(name, "localhost") == 0) return u"127.0.0.1";
  if (name.find('.') != RawByteString::npos && IsDottedQuad(name)) return host;
  // A NUL would cut the name the resolver sees; blanks and controls are never part of a host.
  if (HasControlBytes(name)) return {};
  StartupWinSock();
  const std::vector<in_addr> answers = LookUpIPv4(name);
  if (answers.empty()) return {};
  return UTF8Decode(DottedText(answers.front()));
}

void SplitHostPort(const String& text, String& host, String& port) {
  if (!text.empty() && text[0] == u'[') {
    const size_t close = text.find(u']', 1);
    host = close == String::npos ? text.substr(1) : text.substr(1, close - 1);
    const size_t sep = text.find(u"]:");
    port = sep == String::npos ? String() : text.substr(sep + 2);
    return;
  }
  const size_t colon = text.find(u':');
  if (colon != String::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else {
    host = text;
    port.clear();
  }
}

int PortFromService(const String& service) {
  const RawByteString ascii = StringToAnsi(service);
  int value = 0;
  if (TryDecimal(ascii, value) && value != -1) return value;
  if (CompareTextRaw(ascii, "kelda") == 0) return 1341;
  if (CompareTextRaw(ascii, "xkr") == 0) return 3562;
  if (ascii.empty() || ascii.find('\0') != RawByteString::npos) return -1;
  StartupWinSock();
  servent entry{};
  servent* found = nullptr;
  std::vector<char> buffer(4096);
  if (getservbyname_r(ascii.c_str(), nullptr, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return -1;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

String NormalizeHostPort(const String& text) {
  String host, port;
  SplitHostPort(text, host, port);
  const String resolved = ResolveHostAddress(host);
  if (resolved.empty()) return {};
  if (port.empty()) return resolved;
  return resolved + u":" + IntToStr(PortFromService(port));
}

String LocalIPAddresses() {
  char name[65] = {};
  if (gethostname(name, 64) != 0) return {};
  const std::vector<in_addr> answers = LookUpIPv4(name);
  if (answers.empty()) return {};
  bool onlyLoopback = true;
  for (const in_addr& a : answers) onlyLoopback = onlyLoopback && IsLoopback(a);
  if (!onlyLoopback) return UTF8Decode(DottedText(answers.back()));

  // The host name maps to loopback: a peer could never reach that address, so publish the last
  // up, non-loopback IPv4 address of the interfaces instead.
  RawByteString interfaceAddress;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
      const in_addr& addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
      if (!IsLoopback(addr)) interfaceAddress = DottedText(addr);
    }
    freeifaddrs(list);
  }
  return UTF8Decode(interfaceAddress.empty() ? DottedText(answers.back()) : interfaceAddress);
}

}  // namespace vt
