/*
 * Typed access to an INI store, layered on the string operations that a derived class supplies.
 * Typed reads fetch text through ReadString with an empty default and then parse it, so missing,
 * empty and unreadable values end alike in the caller's def. Writers turn the value into text for
 * WriteString, and the existence tests search the ident list that ReadSection fills.
 */
#include "platform/rtl/IniFiles.h"

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/StringsBase.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS(TCustomIniFile, TObject)

namespace {

// Reads a date or time value with one of the strict parsers; def when empty or unreadable.
template <class TryParse>
TDateTime ReadDateValue(TCustomIniFile& ini, const String& section, const String& ident, TDateTime def,
                        TryParse tryParse) {
  const String text = ini.ReadString(section, ident, String());
  TDateTime value = def;
  // A parser that fails may already have changed value, so def is put back.
  if (!text.empty() && !tryParse(text, value)) value = def;
  return value;
}

}  // namespace

bool TCustomIniFile::SectionExists(const String& section) {
  TStringList idents;
  ReadSection(section, &idents);
  // A section that is present but has no idents counts as absent here.
  return idents.Count() > 0;
}

bool TCustomIniFile::ValueExists(const String& section, const String& ident) {
  TStringList idents;
  ReadSection(section, &idents);
  // Looks for the ident itself, so one with an empty value is still found.
  return idents.IndexOf(ident) >= 0;
}

int TCustomIniFile::ReadInteger(const String& section, const String& ident, int def) {
  return StrToIntDef(ReadString(section, ident, String()), def);
}

void TCustomIniFile::WriteInteger(const String& section, const String& ident, int value) {
  WriteString(section, ident, IntToStr(value));
}

bool TCustomIniFile::ReadBool(const String& section, const String& ident, bool def) {
  // def travels as 1 or 0; a stored "2" gives true, while a word such as "yes" is no integer and
  // gives def.
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

void TCustomIniFile::WriteBool(const String& section, const String& ident, bool value) {
  WriteString(section, ident, value ? u"1" : u"0");
}

TDateTime TCustomIniFile::ReadDate(const String& section, const String& ident, TDateTime def) {
  return ReadDateValue(*this, section, ident, def, [](StringView s, TDateTime& v) { return TryStrToDate(s, v); });
}

TDateTime TCustomIniFile::ReadDateTime(const String& section, const String& ident, TDateTime def) {
  return ReadDateValue(*this, section, ident, def, [](StringView s, TDateTime& v) { return TryStrToDateTime(s, v); });
}

TDateTime TCustomIniFile::ReadTime(const String& section, const String& ident, TDateTime def) {
  return ReadDateValue(*this, section, ident, def, [](StringView s, TDateTime& v) { return TryStrToTime(s, v); });
}

void TCustomIniFile::WriteDate(const String& section, const String& ident, TDateTime value) {
  // The text follows the process-wide date format, so ReadDate recovers it only while those
  // settings still match.
  WriteString(section, ident, DateToStr(value));
}

void TCustomIniFile::WriteDateTime(const String& section, const String& ident, TDateTime value) {
  WriteString(section, ident, DateTimeToStr(value));
}

void TCustomIniFile::WriteTime(const String& section, const String& ident, TDateTime value) {
  WriteString(section, ident, TimeToStr(value));
}

}  // namespace vt
