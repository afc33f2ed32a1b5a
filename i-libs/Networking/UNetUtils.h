// UNetUtils: the address helpers the networking code needs before it opens a socket: turning a
// host name into one dotted IPv4 address, splitting host-and-port texts, mapping service names to
// port numbers and finding the machine's own address. The peer-to-peer node normalises peer
// addresses and publishes its own with them; the static routes and the remote-database client
// normalise their targets with them. Results are IPv4 dotted text (four decimal numbers).
//
// Every function may be called from any thread and never raises on bad input: a host that cannot
// be resolved gives "", a service that cannot be mapped gives -1.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

// The assertion text of a socket library that cannot be started. On POSIX there is nothing to
// start, so StartupWinSock never raises it; the text is kept for the callers that name it.
extern const StringView kStartupWinSockFailed;  // "Failed to startup WinSocket, error #"

// Records that the socket library is started (a process-wide atomic flag, never cleared).
void StartupWinSock();
bool WinSockStarted();

// The dotted IPv4 address of a host: "" for an empty host; "127.0.0.1" for "localhost" (any
// case) without a lookup; a dotted quad (four parts of 1 to 3 decimal digits, each at most 255)
// as it is; otherwise the first IPv4 answer of the resolver, "" when there is none. A host that
// holds a NUL or a byte below 33 gives "" without a lookup.
String ResolveHostAddress(const String& host);

// "host", "host:port" or "[address]:port": after a leading "[", the host runs to the next "]" (the
// rest when there is none) and the port is the text after the first "]:"; otherwise the host is
// the text before the first ":" and the port the text after it (empty without ":").
void SplitHostPort(const String& text, String& host, String& port);

// A decimal integer other than -1 as it is (no range check); "kelda" 1341 and "xkr" 3562 (any
// case); otherwise the port of the services database for any protocol (the name in the system
// code page); -1 when nothing matches.
int PortFromService(const String& service);

// The resolved host, followed by ":" and PortFromService of the port when the text has a port;
// "" when the host does not resolve.
String NormalizeHostPort(const String& text);

// One IPv4 address of this machine: the last answer of the lookup of the host name. When that
// lookup gives only loopback addresses (Debian maps the host name to 127.0.1.1), the last
// non-loopback IPv4 address of an interface that is up; the loopback answer only when there is
// none. "" when the host name does not resolve.
String LocalIPAddresses();

}  // namespace vt
