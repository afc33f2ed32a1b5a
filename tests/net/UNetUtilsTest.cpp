// Address helpers: the resolve, split and service rules, and the machine's own address.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "Networking/UNetUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

// Literals and localhost never reach the resolver; everything else is its first IPv4 answer.
TEST(ResolveHostAddress, LiteralsNamesAndRefusals) {
  struct Case { const char* what; String host; String expected; };
  const Case cases[] = {
      {"empty", u"", u""},
      {"localhost in mixed case", u"LocalHost", u"127.0.0.1"},
      {"dotted quad as it is", u"10.1.2.3", u"10.1.2.3"},
      {"quad with leading zeros", u"010.001.002.003", u"010.001.002.003"},
      {"256 is no quad part: looked up, unknown", u"10.0.0.256", u""},
      {"a sign is no digit: looked up, unknown", u"1.2.3.+4", u""},
      {"unresolvable", u"nosuch.invalid", u""},
      {"a NUL never reaches the resolver", String(u"vm\0.evil", 8), u""},
      {"a blank never reaches the resolver", u"vm x", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToUTF8(ResolveHostAddress(c.host)), ToUTF8(c.expected)) << c.what;
  // Three parts are no quad: the resolver reads them its own way, never as the text given.
  EXPECT_EQ(ResolveHostAddress(u"1.2.3"), u"1.2.0.3");
  EXPECT_EQ(ResolveHostAddress(u"vm"), u"127.0.0.1");  // /etc/hosts of the test machine
}

TEST(SplitHostPort, BracketsAndFirstColon) {
  struct Case { String text, host, port; };
  const Case cases[] = {
      {u"[fe80::1]:8080", u"fe80::1", u"8080"},
      {u"[fe80::1]", u"fe80::1", u""},
      {u"[fe80::1", u"fe80::1", u""},
      {u"myhost:80:90", u"myhost", u"80:90"},
      {u"myhost", u"myhost", u""},
      {u"myhost:", u"myhost", u""},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    String host = u"x", port = u"y";
    SplitHostPort(c.text, host, port);
    EXPECT_EQ(host, c.host) << ToUTF8(c.text);
    EXPECT_EQ(port, c.port) << ToUTF8(c.text);
  }
}

TEST(PortFromService, NumbersBuiltInNamesAndTheServicesDatabase) {
  struct Case { String service; int expected; };
  const Case cases[] = {
      {u"XKR", 3562}, {u"kelda", 1341}, {u"80", 80}, {u"-5", -5}, {u"99999", 99999},
      {u"-1", -1},  // falls through to the database, which has no "-1"
      {u"http", 80}, {u"ssh", 22}, {u"nosuch", -1}, {u"", -1}, {String(u"http\0x", 6), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(PortFromService(c.service), c.expected) << ToUTF8(c.service);
}

TEST(NormalizeHostPort, ResolvedHostAndNumericPort) {
  struct Case { String text, expected; };
  const Case cases[] = {
      {u"localhost:kelda", u"127.0.0.1:1341"},
      {u"localhost:nosuch", u"127.0.0.1:-1"},
      {u"vm:http", u"127.0.0.1:80"},
      {u"[10.0.0.1]:xkr", u"10.0.0.1:3562"},
      {u"localhost", u"127.0.0.1"},
      {u"nosuch.invalid:80", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToUTF8(NormalizeHostPort(c.text)), ToUTF8(c.expected)) << ToUTF8(c.text);
}

// The test machine maps its host name to 127.0.0.1 but has an IPv4 interface: a peer must get
// that one, not loopback.
TEST(LocalIPAddresses, NotLoopbackWhenAnInterfaceHasIPv4) {
  bool interfaceHasIPv4 = false;
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (const ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK))
      interfaceHasIPv4 = true;
  freeifaddrs(list);
  const String address = LocalIPAddresses();
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(address.rfind(u"127.", 0) != 0, interfaceHasIPv4) << ToUTF8(address);
}

TEST(StartupWinSock, SetsTheFlagOnce) {
  StartupWinSock();
  StartupWinSock();
  EXPECT_TRUE(WinSockStarted());
}

}  // namespace
}  // namespace vt
