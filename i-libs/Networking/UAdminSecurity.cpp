/*
 * Creates the admin-session globals at start-up and releases them at shut-down. InitAdminSecurity
 * compares the disable setting with a hash of the machine GUID, keeps only the outcome, then
 * derives the cookie name from the executable's file name. The session list exists only between
 * InitAdminSecurity and FiniAdminSecurity; outside them its pointer is null.
 */
#include "Networking/UAdminSecurity.h"

#include <openssl/evp.h>

#include "Misc/USystemUtils.h"
#include "NetConstants.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/Unicode.h"

namespace vt {

IIPRestrictionRef AdminSessionIPRestriction;
TXThreadRawByteStringList* AdminSessions = nullptr;
bool AdminSecurityDisabled = false;
String AdminSessionCookieName;

namespace {

RawByteString SHA256LowerHex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  RawByteString hex;
  // The high half of each byte comes first, so 0xAF becomes "af"; SHA-256's 32 bytes give 64
  // digits.
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  SecureZero(digest, sizeof digest);
  return hex;
}

}  // namespace

RawByteString AdminDisableCode(const String& machineGuid) {
  return SHA256LowerHex(UTF8Encode(machineGuid) + VT_ADMIN_SECURITY_SUFFIX);
}

bool AdminSecurityDisabledBy(const String& setting, const String& machineGuid) {
  const RawByteString value = UTF8Encode(setting);
  if (value.empty()) return false;
  RawByteString code = AdminDisableCode(machineGuid);
  // The outcome is stored before the wipe, which destroys the code being compared.
  const bool equal = ConstantTimeEquals(value, code);
  SecureZero(code);
  return equal;
}

// The file name is the only input that varies, so changing the literal or the length renames the
// cookie.
String AdminSessionCookieNameFor(const String& executableFileName) {
  return DigestToToken(SHA3_256(UTF8Encode(executableFileName) + "AdminSessionCookie"), 10);
}

void InitAdminSecurity() {
  AdminSessionIPRestriction = std::make_shared<TIPRestriction>(u"AdminSessionIP");
  AdminSessions = new TXThreadRawByteStringList();
  // Declared outside the try: if ReadSetting throws, it is still empty, which
  // AdminSecurityDisabledBy answers with false.
  String setting;
  try {
    setting = ReadSetting(u"AdminSecurity", u"Disable", u"");
  } catch (const Exception& e) {
    // An unreadable settings file leaves admin security on rather than stopping the start.
    CallCrashLogHook(u"MSG", u"Admin security: the settings cannot be read; the disable switch stays off", e.Message);
  }
  AdminSecurityDisabled = AdminSecurityDisabledBy(setting, GetMachineGuid());
  if (AdminSecurityDisabled)
    CallCrashLogHook(u"MSG", u"Admin security is disabled on this machine (setting AdminSecurity/Disable)", String());
  AdminSessionCookieName = AdminSessionCookieNameFor(GetExecutableFileName());
}

void FiniAdminSecurity() {
  delete AdminSessions;
  // With the pointer null, a repeated call deletes nothing.
  AdminSessions = nullptr;
  AdminSessionIPRestriction.reset();
  AdminSessionCookieName.clear();
}

}  // namespace vt
