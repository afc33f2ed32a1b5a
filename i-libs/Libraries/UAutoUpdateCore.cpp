/*
 * Turns a JSON version list into entries, decides whether a check for updates may run, renders the
 * entries as HTML notes, and replaces an executable with downloaded bytes. Installing works on
 * bytes held in memory: digest and signature must both pass before the disk is touched, then a new
 * file is written beside the executable and two renames swap it in. A malformed list is reported
 * by throwing, while a refused or failed install step comes back as text in the result. The
 * functions keep no state between calls.
 */
#include "Libraries/UAutoUpdateCore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "Libraries/Strings.h"
#include "Libraries/UQVNCodeSign.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

const char16_t* const kRenameError = u"Impossible de renommer l'exécutable... droits insuffisants?";
const char16_t* const kReplaceError = u"Impossible de remplacer l'exécutable... droits insuffisants?";

String TextValue(const nlohmann::json& element, const char* key) {
  const auto it = element.find(key);
  // A missing key yields this word rather than an empty string. As a hash it can never equal a hex
  // digest, so InstallUpdateBytes would refuse it.
  if (it == element.end()) return u"undefined";
  if (it->is_object() || it->is_array()) throw Exception(u"Not a value");
  if (it->is_string()) return UTF8Decode(it->get<std::string>());
  // Numbers, booleans and null become their JSON text, so 12 gives "12" and null gives "null".
  return UTF8Decode(it->dump());
}

int64_t SizeValue(const nlohmann::json& element) {
  const auto it = element.find("size");
  if (it == element.end()) return 0;
  if (it->is_object() || it->is_array()) throw Exception(u"Not a value");
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) {
    // A size beyond the 64-bit range counts as none (the conversion would be undefined).
    const double d = it->get<double>();
    // The bounds sit just inside 2^63, about 9.22e18, so the cast stays defined; a fraction is cut
    // off, 1.9 giving 1.
    return d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  if (it->is_string()) return StrToInt64Def(UTF8Decode(it->get<std::string>()), 0);
  return 0;
}

bool IsAccessKey(const String& key) {
  if (key.size() != 8) return false;
  for (char16_t c : key)
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))) return false;
  return true;
}

// "{8-4-4-4-12}" hexadecimal (braces optional) into a GUID; false when malformed.
bool ParseGuid(String text, TGUID& g) {
  if (text.size() == 38 && text.front() == u'{' && text.back() == u'}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != u'-' || text[13] != u'-' || text[18] != u'-' || text[23] != u'-') return false;
  uint8_t bytes[16];
  int n = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == u'-') {
      ++i;
      continue;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k, ++i) {
      const char16_t c = text[i];
      const int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
      if (d < 0 || text[i] == u'-') return false;
      // The first digit of a pair is the high one: "3F" gives 3 * 16 + 15 = 63.
      v = v * 16 + d;
    }
    bytes[n++] = static_cast<uint8_t>(v);
  }
  // The text puts the most significant byte first, so the three numeric fields are built by shifts
  // and do not depend on the host's byte order; the last eight bytes keep their text order.
  g.D1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  g.D2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.D3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.D4[i] = bytes[8 + i];
  return true;
}

TUpdateInstallResult Failure(const String& message) {
  TUpdateInstallResult r;
  r.Error = message;
  return r;
}

// Writes the whole buffer to a new file named after the template (its last six "X" replaced by
// a name no file has; never through a link, never over an existing file) with the mode, flushed
// to disk. The file's path, or empty (and no file left) on any failure.
std::string WriteNewFile(std::string path, const RawByteString& bytes, mode_t mode) {
  // The call fills in the six X inside `path` itself, which is why the parameter is taken by value
  // and returned as the real name.
  TFileDescriptor fd(sys::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.Valid()) return {};
  try {
    WriteAllToDescriptor(fd.Get(), bytes, path);
    // The mask drops the file type bits of st_mode, 0100755 becoming 0755. Setting the mode is
    // needed because a file made this way starts readable and writable by its owner only, without
    // execute permission. Close is checked too, since it can still report a write error.
    if (sys::fchmod(fd.Get(), mode & 07777) == 0 && sys::fsync(fd.Get()) == 0 && fd.Close() == 0) return path;
  } catch (const EOSError&) {
  }
  fd.Close();
  sys::unlink(path.c_str());
  return {};
}

}  // namespace

// One bad element rejects the whole list, so a caller gets either every entry in its original
// order or an exception.
std::vector<TUpdateVersionEntry> ParseUpdateVersionList(std::string_view utf8) {
  nlohmann::json list;
  try {
    list = nlohmann::json::parse(utf8);
  } catch (const nlohmann::json::exception&) {
    throw Exception(u"Invalid version list");
  }
  if (!list.is_array() || list.empty()) throw Exception(u"Invalid version list");
  std::vector<TUpdateVersionEntry> out;
  for (const auto& element : list) {
    if (!element.is_object()) throw Exception(u"Invalid version list");
    TUpdateVersionEntry e;
    e.Version = TextValue(element, "version");
    e.Url = TextValue(element, "url");
    e.Hash = TextValue(element, "hash");
    e.Size = SizeValue(element);
    e.Changes = TextValue(element, "changes");
    out.push_back(std::move(e));
  }
  return out;
}

bool IsNewerUpdateVersion(const String& version, const TVersionNumber& running) {
  return CompareVersionNumbers(StrToVersionNumber(version), running) > 0;
}

bool UpdateCheckAllowed(const TGUID& machineDomain, const String& makerDomainGuid, const String& keySetting,
                        const String& accessKey, const String& disableSetting) {
  TGUID maker;
  // The order matters: `maker` is read only once ParseGuid has filled it. A maker GUID equal to
  // the default value never counts as inside, even when the machine's domain is the default as
  // well.
  const bool inside = ParseGuid(makerDomainGuid, maker) && !(maker == TGUID{}) && maker == machineDomain;
  // Inside the domain the access key plays no part, and only an exact "N" allows the check; an
  // empty setting or "n" refuses it.
  if (inside) return disableSetting == u"N";
  // The shape test keeps two empty strings, which are equal, from allowing the check.
  return IsAccessKey(accessKey) && keySetting == accessKey;
}

String UpdateNotesHTML(const std::vector<TUpdateVersionEntry>& list, const TVersionNumber& running) {
  String html =
      u"<style>h1 { font-size: 14px; color: #008; font-weight: normal; margin: 10px; padding: 0; }ul { margin: 0 0 15px "
      u"0; }.older h1, .older { color: #777; }</style>";
  for (const TUpdateVersionEntry& e : list) {
    // A missing size was read as 0, so such an entry is styled as older even when its version is
    // newer.
    html += e.Size != 0 && IsNewerUpdateVersion(e.Version, running) ? u"<div>" : u"<div class=\"older\">";
    html += u"<h1>Version " + e.Version;
    if (e.Size > 0) html += u" <small>(" + FormatByteSize(e.Size, u"B") + u")</small>";
    html += u"</h1>\r\n" + e.Changes + u"\r\n</div>\r\n";
  }
  return html;
}

String UpdateBackupPath(const String& executable) {
  return ExtractFilePath(executable) + u".backup/" + ExtractFileName(executable) + u".bak";
}

String UpdateHexDigest(std::string_view bytes) {
  static const char16_t* const kDigits = u"0123456789ABCDEF";
  String hex;
  // Unsigned, because a negative char would index before the digit table. Byte 0xAF gives "AF".
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

TUpdateInstallResult InstallUpdateBytes(const RawByteString& bytes, const String& expectedHash, const String& executable,
                                        std::string_view publicKey, TUpdateRenameFn renameFn,
                                        const TUpdateStepFn& onStep) {
  if (!renameFn) renameFn = &sys::rename;
  auto step = [&onStep](const char16_t* text) {
    if (onStep) onStep(text);
  };
  step(u"Verification...");
  // UpdateHexDigest writes capitals, so the expected hash is raised to match and may arrive in
  // either case.
  if (UpperCase(expectedHash) != UpdateHexDigest(SHA3_256(bytes)))
    return Failure(u"Invalid content downloaded, SHA-3 check failed.");
  step(u"Preparing signature check...");
  step(u"Checking signature...");
  const String signer = GetSignatureMarkSignerOfBytes(bytes, publicKey);
  if (signer.empty()) return Failure(kUpdateUnsignedError);
  step(u"Confirm signature...");

  step(u"Mise à jour...");
  const std::string exe = UTF8Encode(executable);
  const std::string backup = UTF8Encode(UpdateBackupPath(executable));
  const std::string backupDir = UTF8Encode(ExtractFilePath(executable) + u".backup");
  struct stat st {};
  // lstat looks at the name itself, so even a dangling link left there is found and removed;
  // having no backup is fine.
  if (sys::lstat(backup.c_str(), &st) == 0 && sys::unlink(backup.c_str()) != 0) return Failure(u"Unable to delete backup version");
  struct stat exeStat {};
  if (sys::stat(exe.c_str(), &exeStat) != 0) return Failure(kRenameError);
  // A directory kept from an earlier install is the normal case, hence EEXIST passes.
  if (sys::mkdir(backupDir.c_str(), 0755) != 0 && errno != EEXIST) return Failure(kRenameError);
  // A name of its own each time: a file an earlier install left behind must not stand in the way.
  const std::string temp =
      WriteNewFile(UTF8Encode(ExtractFilePath(executable)) + "." + UTF8Encode(ExtractFileName(executable)) + ".newXXXXXX",
                   bytes, exeStat.st_mode);
  if (temp.empty()) return Failure(kRenameError);
  // Until this rename the executable is untouched, so earlier failures have nothing to undo.
  // Renaming, unlike writing over the file, lets a running process keep its old contents.
  if (renameFn(exe.c_str(), backup.c_str()) != 0) {
    sys::unlink(temp.c_str());
    return Failure(kRenameError);
  }
  if (renameFn(temp.c_str(), exe.c_str()) != 0) {
    // Nothing stands under the executable's name at this point, so the backup is renamed back to
    // it before the new file is dropped. This calls sys::rename directly, not the caller's
    // renameFn.
    sys::rename(backup.c_str(), exe.c_str());
    sys::unlink(temp.c_str());
    return Failure(kReplaceError);
  }
  TUpdateInstallResult r;
  r.Installed = true;
  r.SignatureText = u"version signée par \"" + signer + u"\".";
  return r;
}

}  // namespace vt
