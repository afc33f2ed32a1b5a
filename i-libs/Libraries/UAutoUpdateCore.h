// UAutoUpdateCore: the parts of the program updater that need no window: the service's version
// list, the gate that lets checks start by themselves, version comparison, the change-notes page
// and the installation of a downloaded executable in place of the running one.
//
// Installation trusts a download only through its digest (from the list) and its signature mark
// (UQVNCodeSign) checked against the configured public key, both on the downloaded bytes
// themselves; those very bytes are then written beside the executable and renamed over it, so
// that what was checked is what runs. An Authenticode signature alone is never enough (it covers
// neither the file's digest nor a chain of trust). Reentrant; the install touches only the paths
// it is given.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "Misc/USystemUtils.h"
#include "platform/rtl/Types.h"

namespace vt {

// One element of the version list; element 0 is the latest version.
struct TUpdateVersionEntry {
  String Version;  // "undefined" when missing, like every missing text
  String Url;
  String Hash;     // SHA3-256 of the executable, hexadecimal
  int64_t Size = 0;
  String Changes;  // HTML fragment
};

// The list from the service's UTF-8 JSON answer. Raises Exception "Not a value" for an object or
// an array in place of a value, and "Invalid version list" for text that is no JSON, an empty
// list, a value that is no array or an element that is no object. A size given as text is read
// as a number (0 when it is none).
std::vector<TUpdateVersionEntry> ParseUpdateVersionList(std::string_view utf8);

// Whether `version` is newer than the running version (parts compared in order).
bool IsNewerUpdateVersion(const String& version, const TVersionNumber& running);

// Whether checks may start by themselves. Inside the maker's domain (the machine's domain GUID
// equals makerDomainGuid, a "{8-4-4-4-12}" text that is neither empty, malformed nor all zero)
// only when disableSetting is "N"; elsewhere only when keySetting equals accessKey, an access key
// being 8 letters or digits (an empty or malformed one never matches).
bool UpdateCheckAllowed(const TGUID& machineDomain, const String& makerDomainGuid, const String& keySetting,
                        const String& accessKey, const String& disableSetting);

// The change-notes page of the window: the style block, then one block per element ("older" for
// a size of 0 or a version not newer than the running one), its size shown when above 0.
String UpdateNotesHTML(const std::vector<TUpdateVersionEntry>& list, const TVersionNumber& running);

// The backup path of an executable: its folder + ".backup/" + its name + ".bak".
String UpdateBackupPath(const String& executable);

struct TUpdateInstallResult {
  bool Installed = false;
  String Error;          // the message to show when not installed
  String SignatureText;  // "version signée par "<signer>"." when installed
};

// Checks the downloaded bytes and puts them in place of the executable:
// 1. SHA3-256 of the bytes against expectedHash (letter case ignored): else "Invalid content
//    downloaded, SHA-3 check failed.";
// 2. a valid signature mark (against publicKey): else "Nouvelle version non signée, installation
//    refusée.";
// 3. an old backup that cannot be deleted: "Unable to delete backup version";
// 4. the bytes written to a new file in the executable's folder (exclusive, not through a link,
//    the executable's mode, flushed to disk); the ".backup" folder made; the executable renamed to
//    the backup path: any failure here "Impossible de renommer l'exécutable... droits
//    insuffisants?", the new file removed and the executable untouched;
// 5. the new file renamed to the executable's path: on failure the backup is moved back, the new
//    file removed, and "Impossible de remplacer l'exécutable... droits insuffisants?".
// Nothing is changed before checks 1 and 2 passed.
// renameFn stands in for rename(2) (tests make a step fail); null is rename(2). onStep, when
// set, receives the progress texts as the steps begin: "Verification...", "Preparing signature
// check...", "Checking signature...", "Confirm signature...", "Mise à jour...".
using TUpdateRenameFn = int (*)(const char* from, const char* to);
using TUpdateStepFn = std::function<void(const String& step)>;
TUpdateInstallResult InstallUpdateBytes(const RawByteString& bytes, const String& expectedHash, const String& executable,
                                        std::string_view publicKey, TUpdateRenameFn renameFn = nullptr,
                                        const TUpdateStepFn& onStep = nullptr);

// The message of a download that carries no valid signature mark.
inline constexpr const char16_t* kUpdateUnsignedError = u"Nouvelle version non signée, installation refusée.";

// Upper-case hexadecimal of the bytes.
String UpdateHexDigest(std::string_view bytes);

}  // namespace vt
