// DataProtection: data protection for the current user. A protected byte string can be turned back
// into the data only by the same user (the holder of the user's key file), with the same optional
// entropy, and any change to it is detected.
//
// The protector of the program is AES-256-GCM under a per-user key: 32 random bytes in the file
// "user.key" of the Orvandel data folder (see UserFolders.h), made on first use with mode 0600.
// The key file is refused, never replaced, when it is a symbolic link, belongs to another user,
// can be read by others or does not hold 32 bytes: replacing it would make everything protected
// before unreadable. Protected form (bytes): the version byte 1, a 12-byte random nonce, the
// cipher text (as long as the data), the 16-byte GCM tag; the version byte and the entropy are
// authenticated with it.
//
// The protector in use is process-wide; tests may replace it (a null protector keeps the data
// as it is, so that files made with it can be read by other tools). Protectors are thread-safe.
#pragma once

#include <memory>

#include "platform/rtl/Types.h"

namespace vt {

class IDataProtector {
 public:
  virtual ~IDataProtector() = default;
  // The protected form of `data`. Raises EOSError when the user's key cannot be had or made
  // (ECryptoError on a failure of the cryptographic library).
  virtual RawByteString Protect(const RawByteString& data, const RawByteString& entropy) = 0;
  // The data back. Raises EOSError (EBADMSG) when `blob` was not made by this protector's key with
  // this entropy or was changed, and EOSError when the key cannot be had.
  virtual RawByteString Unprotect(const RawByteString& blob, const RawByteString& entropy) = 0;
};

// The protector of the current user with its key file at `keyFileName` (the folder must exist).
std::shared_ptr<IDataProtector> NewUserKeyDataProtector(const String& keyFileName);
// A protector that returns the data unchanged (for tests and cross-checks only).
std::shared_ptr<IDataProtector> NewNullDataProtector();

// The process-wide protector: by default the user-key protector with "user.key" in the Orvandel
// data folder of the moment (the folder is looked up at each call).
std::shared_ptr<IDataProtector> CurrentUserDataProtector();
// Replaces the process-wide protector; null brings the default back.
void SetCurrentUserDataProtector(std::shared_ptr<IDataProtector> protector);

// True when an EOSError of Unprotect, or of reading a private file (UserFolders.h), says that this
// user can never have the data: the blob was made by another key or changed (EBADMSG), the key
// file is missing, damaged or not a private file, or the file is no private file of this user
// (ENOENT, EINVAL, ELOOP, EPERM; EACCES for a file open to others). False for a failure of the
// moment (a read or a folder check that failed, no access, no room, no memory): the data may well
// be there.
class EOSError;
bool IsRefusedForThisUser(const EOSError& e);

// Shortcuts through the process-wide protector.
RawByteString ProtectForCurrentUser(const RawByteString& data, const RawByteString& entropy = {});
RawByteString UnprotectForCurrentUser(const RawByteString& blob, const RawByteString& entropy = {});

}  // namespace vt
