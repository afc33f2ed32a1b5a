// UAdminSecurity: the process-wide state that the administration pages of services built on the
// HTTP server and the request broker use to protect admin sessions: the IP restriction of the
// settings section "AdminSessionIP", the list of open admin sessions, the switch that turns admin
// security off on one given machine, and the admin-session cookie's name. The unit builds them at
// start-up and frees them at shut-down; nothing else in the system reads them.
//
// The disable switch: the setting "AdminSecurity"/"Disable" holds this machine's disable code, the
// lower-case hexadecimal SHA-256 of the UTF-8 machine GUID followed by a 4-character suffix that
// the build configures (cmake/NetConstants.cmake). The code is compared in constant time and never
// logged; while the switch is on, start-up writes one "MSG" line saying so.
//
// Threads: built on the main thread before any service runs, read-only afterwards; the session
// list carries its own lock.
#pragma once

#include "Libraries/UThreading.h"
#include "Networking/UIPRestriction.h"
#include "platform/rtl/Types.h"

namespace vt {

extern IIPRestrictionRef AdminSessionIPRestriction;
extern TXThreadRawByteStringList* AdminSessions;
extern bool AdminSecurityDisabled;
extern String AdminSessionCookieName;

// The disable code of a machine: 64 lower-case hexadecimal digits.
RawByteString AdminDisableCode(const String& machineGuid);
// True when the setting (UTF-8) equals the machine's disable code byte for byte; an empty setting
// is false without building the code.
bool AdminSecurityDisabledBy(const String& setting, const String& machineGuid);
// 10 characters of DigestToToken over SHA3-256 of the UTF-8 executable path + "AdminSessionCookie".
String AdminSessionCookieNameFor(const String& executableFileName);

// Unit start-up (in the order above) and shut-down.
void InitAdminSecurity();
void FiniAdminSecurity();

}  // namespace vt
