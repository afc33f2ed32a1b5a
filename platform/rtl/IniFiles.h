// IniFiles: the platform's abstract INI file, the base of the settings-file classes. A derived
// class keeps the sections and their ident=value lines and provides the string operations below;
// the typed readers and writers (integers, Booleans, dates and times) are built here on
// ReadString and WriteString, as the platform's are. Not thread-safe: one object belongs to one
// thread at a time, or its users guard it.
#pragma once

#include "platform/rtl/Object.h"
#include "platform/rtl/Types.h"

namespace vt {

class TStrings;

class TCustomIniFile : public TObject {
  VT_CLASS(TCustomIniFile, TObject)
 public:
  explicit TCustomIniFile(String fileName) : FFileName(std::move(fileName)) {}
  TCustomIniFile(const TCustomIniFile&) = delete;
  TCustomIniFile& operator=(const TCustomIniFile&) = delete;

  const String& FileName() const { return FFileName; }

  // The value of ident in section, else def.
  virtual String ReadString(const String& section, const String& ident, const String& def) = 0;
  virtual void WriteString(const String& section, const String& ident, const String& value) = 0;
  // Clears strings, then adds the idents of the section (nothing when it does not exist).
  virtual void ReadSection(const String& section, TStrings* strings) = 0;
  // strings becomes the list of section names.
  virtual void ReadSections(TStrings* strings) = 0;
  // Clears strings, then adds the section's ident=value lines.
  virtual void ReadSectionValues(const String& section, TStrings* strings) = 0;
  virtual void EraseSection(const String& section) = 0;
  virtual void DeleteKey(const String& section, const String& ident) = 0;
  // Writes what is held in memory to the file.
  virtual void UpdateFile() = 0;

  // True when the section holds at least one line / when the section holds the ident.
  bool SectionExists(const String& section);
  bool ValueExists(const String& section, const String& ident);

  // A decimal (or "$" / "0x" hexadecimal) integer; def when the value is missing or no integer.
  int ReadInteger(const String& section, const String& ident, int def);
  void WriteInteger(const String& section, const String& ident, int value);
  // An integer value other than 0 is true; def when the value is missing or no integer.
  bool ReadBool(const String& section, const String& ident, bool def);
  // Writes "1" or "0".
  void WriteBool(const String& section, const String& ident, bool value);
  // Dates and times in the process-wide format settings; def when the value is missing, and also
  // when it cannot be read as a date or time.
  TDateTime ReadDate(const String& section, const String& ident, TDateTime def);
  TDateTime ReadDateTime(const String& section, const String& ident, TDateTime def);
  TDateTime ReadTime(const String& section, const String& ident, TDateTime def);
  void WriteDate(const String& section, const String& ident, TDateTime value);
  void WriteDateTime(const String& section, const String& ident, TDateTime value);
  void WriteTime(const String& section, const String& ident, TDateTime value);

 private:
  String FFileName;
};

}  // namespace vt
