// UCryptedIniFile: the settings file of the whole system, an INI file held in memory as sections
// of ident=value lines and stored either as plain UTF-8 text or in the protected form that only
// the same user can read back. The settings reader of the system utilities reads through it, the
// database layer keeps its alias file in it and the networking code its key pairs.
//
// Protected form (bytes):
//   "!CP " + UTF-8 account name + " on " + computer name + CR LF      (informative only)
//   base64 with CR LF after every 76 characters of
//     the user's data protection (DataProtection.h, no entropy) of
//       the zlib stream (RFC 1950, best compression) of the UTF-8 bytes of the INI text.
// An empty text skips the zlib step. The protection is the process-wide data protector: AES-256-GCM
// under the user's own key file, so a protected file copied to another user or another machine does
// not open; tests may install the null protector, whose files other tools can read.
//
// Plain form: UTF-8 without byte-order mark; each section is "[name]", its lines, then an empty
// line, every line ended by CR LF. On reading, a byte-order mark (UTF-8, UTF-16) selects the
// encoding; bytes without one that are not valid UTF-8 are read as Windows-1252 (never as empty
// settings, which the next write would store over every other value).
//
// Writing replaces the file in one step: the text goes to a new file in the same folder, is
// flushed to disk and renamed over the old one, so a crash leaves the old file or the new, never a
// part. A folder that refuses new files fails the write (EOSError) and the file stays as it was:
// it is never rewritten in place.
//
// A TCryptedIniFile is not locked: one thread at a time, or its users guard it.
#pragma once

#include "Libraries/Strings.h"
#include "platform/rtl/IniFiles.h"
#include "platform/rtl/Types.h"

namespace vt {

// The protected form of a text (see above). Raises the protector's EOSError when it fails.
RawByteString EncodeCryptedText(const String& text, const RawByteString& entropy);
// The text of a protected form. Input that does not begin with "!CP" is a programming error
// (assertion); a protection that does not open (another user or machine, damage) raises the
// protector's EOSError; damaged compressed data, or data that inflates beyond 64 MiB, raises Exception.
String DecodeCryptedText(const RawByteString& bytes, const RawByteString& entropy);

class TCryptedIniFile : public TCustomIniFile {
  VT_CLASS(TCryptedIniFile, TCustomIniFile)
 public:
  // Loads the file: a missing file gives no sections; a file that cannot be opened (its folder
  // missing included) raises EOSError; a protected file that cannot be read raises Exception
  // "Unable to read crypted ini file "<name>" (<reason>)".
  explicit TCryptedIniFile(const String& fileName);
  ~TCryptedIniFile() override;

  String ReadString(const String& section, const String& ident, const String& def) override;
  // Creates the section when missing (at the end); a non-empty value replaces the ident's line or
  // adds ident=value, an empty value deletes the line (the string list's name=value rule).
  void WriteString(const String& section, const String& ident, const String& value) override;
  void ReadSection(const String& section, TStrings* strings) override;
  void ReadSections(TStrings* strings) override;
  void ReadSectionValues(const String& section, TStrings* strings) override;
  void EraseSection(const String& section) override;
  void DeleteKey(const String& section, const String& ident) override;
  // Writes the whole INI text back, plain or protected as Crypted says (see above). Raises
  // EOSError when the file cannot be written; the sections in memory stay as they are.
  void UpdateFile() override;

  // Removes every section.
  void Clear();
  // Appends, per section: "[name]", its lines, an empty line.
  void GetStrings(TStrings* list) const;
  // Replaces the sections with those parsed from the lines: trimmed lines, blanks and ";" comments
  // skipped, "[name]" opening a section (a repeated name makes a second section that lookups never
  // reach), lines before the first section dropped, "a = b" stored as "a=b".
  void SetStrings(TStrings* list);

  bool Crypted() const { return FCrypted; }
  void SetCrypted(bool crypted) { FCrypted = crypted; }
  // Seconds since 1970 (UTC) at the last load.
  int64_t LoadTimeStamp() const { return FLoadTimeStamp; }

 private:
  TXStringList* SectionLines(const String& section) const;

  bool FCrypted = false;
  TXStringList* FSections;  // owned; each object is the section's owned TXStringList of lines
  int64_t FLoadTimeStamp = 0;
};

}  // namespace vt
