// UCodeSigning: the signer of a program file's embedded Authenticode signature. The reader walks
// the PE image's certificate table (data directory 4) with every offset bounds-checked, takes its
// single entry and verifies the entry's PKCS #7 signed message: its signed content is either
// plain data or, as signing tools write it, an SpcIndirectDataContent SEQUENCE, whose content
// octets the message digest covers. The name is the simple display name of the signer's
// certificate (its common name, else its organisation).
//
// Only the message signature is checked: neither the certificate's chain of trust and revocation
// nor the file's own digest. A certificate table copied onto any file still names its signer, so
// the result is for display only and never decides whether a file is trusted (the signature mark
// of UQVNCodeSign does). Reentrant; no state.
#pragma once

#include <string_view>

#include "platform/rtl/Types.h"

namespace vt {

// Empty when the file cannot be read, is no PE image (an ELF program, say), carries no
// certificate entry or more than one, or its message does not verify. Never raises.
String GetAuthenticodeSigner(const String& fileName);
String GetAuthenticodeSignerOfBytes(std::string_view bytes);

}  // namespace vt
