#include "Libraries/UCryptedIniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "Libraries/UBase64.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UInflate.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/DataProtection.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/StringsBase.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TCryptedIniFile, TCustomIniFile)

namespace {

constexpr char kCryptedMark[] = "!CP";

// ---- zlib (RFC 1950) of the protected form

RawByteString ZCompress(const RawByteString& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  RawByteString out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                           static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
  if (rc != Z_OK) throw Exception(u"zlib compression failed (" + IntToStr(rc) + u")");
  out.resize(size);
  return out;
}

// No settings file holds more: a protected value that inflates beyond it is a bomb, not settings.
constexpr size_t kMaxDecodedSettings = 64u << 20;

RawByteString ZDecompress(const RawByteString& data) {
  try {
    return InflateToString(reinterpret_cast<const uint8_t*>(data.data()), data.size(), iwZLib, kMaxDecodedSettings,
                           "zlib");
  } catch (const EDecompressionLimit&) {
    throw Exception(u"zlib decompression failed: the decoded settings exceed 64 MiB");
  } catch (const EZDecompressionError& e) {
    throw Exception(u"zlib decompression failed: " + (e.Message == u"buffer error" ? String(u"truncated data") : e.Message));
  }
}

// ---- reading and writing the file

[[noreturn]] void RaiseReadError(const String& fileName, int code) {
  throw EOSError(code, Format(u"Couldn't read the file \"%s\".\r\n%s", {fileName, OpenFailureText(code)}));
}

// The whole file; empty when it does not exist while its folder does. Errors name the file.
RawByteString ReadWholeFile(const String& fileName) {
  TFileDescriptor fd = OpenRegularFile(ToUTF8(fileName), O_RDONLY);
  if (!fd.Valid()) {
    const int code = errno;
    if (code == ENOENT) {
      // A missing file reads as empty, a missing folder is an error (as "path not found" is).
      const String folder = ExtractFileDir(fileName);
      struct stat st {};
      if (folder.empty() || (sys::stat(ToUTF8(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return {};
    }
    RaiseReadError(fileName, code);
  }
  try {
    return ReadAllFromDescriptor(fd.Get(), ToUTF8(fileName));
  } catch (const EOSError& e) {
    RaiseReadError(fileName, e.ErrorCode);
  }
}

// The plain form's text: a byte-order mark chooses the encoding; without one, UTF-8 when the bytes
// are valid UTF-8, else Windows-1252.
String DecodePlainText(const RawByteString& bytes) {
  if (const TEncoding* encoding = TEncoding::FromPreamble(bytes))
    return encoding->GetString(std::string_view(bytes).substr(encoding->GetPreamble().size()));
  if (IsValidUTF8(bytes)) return UTF8Decode(bytes);
  return AnsiToString(bytes);
}

// Replaces the file's content in one step (see the header): a reader sees the old file or the new
// one, never a part. A symbolic link keeps pointing at the file, which gets the new content; a
// folder that refuses new names fails the write, the file staying as it was (it is never
// rewritten in place). Through the links, only a regular file is replaced (a directory, FIFO or
// device stays); every failure is an EOSError that names the file and gives the system's reason.
void WriteSettingsFile(const String& fileName, const RawByteString& data) { ReplaceFileContent(fileName, data); }

// One line: each CR LF, bare CR or bare LF (the system's texts hold either) becomes one blank.
String WithoutLineBreaks(const String& text) {
  String line;
  line.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' || text[i] == u'\n') {
      if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      line += u' ';
    } else {
      line += text[i];
    }
  }
  return line;
}

}  // namespace

RawByteString EncodeCryptedText(const String& text, const RawByteString& entropy) {
  const RawByteString utf8 = UTF8Encode(text);
  const RawByteString blob = ProtectForCurrentUser(utf8.empty() ? utf8 : ZCompress(utf8), entropy);
  return "!CP " + UTF8Encode(GetCurrentUserName()) + " on " + UTF8Encode(GetLocalComputerName()) + "\r\n" +
         Base64Encode(blob, kBase64CRLF);
}

String DecodeCryptedText(const RawByteString& bytes, const RawByteString& entropy) {
  VT_ASSERT(bytes.compare(0, 3, kCryptedMark) == 0);
  // The header line is informative only: the body starts after its CR LF.
  const size_t eol = bytes.find("\r\n");
  const RawByteString body = eol == RawByteString::npos ? RawByteString() : bytes.substr(eol + 2);
  const RawByteString data = UnprotectForCurrentUser(Base64Decode(body), entropy);
  if (data.empty()) return {};
  return UTF8Decode(ZDecompress(data));
}

TCryptedIniFile::TCryptedIniFile(const String& fileName) : TCustomIniFile(fileName), FSections(new TXStringList) {
  try {
    FLoadTimeStamp = static_cast<int64_t>(std::time(nullptr));
    const RawByteString content = ReadWholeFile(fileName);
    if (content.empty()) return;
    String text;
    if (content.compare(0, 3, kCryptedMark) == 0) {
      FCrypted = true;
      try {
        text = DecodeCryptedText(content, {});
      } catch (const EOSError& e) {
        // The user's protection key could not be had: an error of the system, and it stays one,
        // so that callers tell it from a file whose content is damaged.
        throw EOSError(e.ErrorCode, u"Unable to read crypted ini file \"" + fileName + u"\" (" +
                                        WithoutLineBreaks(e.Message) + u")");
      } catch (const EOutOfMemory&) {
        throw;  // no memory to decode it: the content may well be sound
      } catch (const Exception& e) {
        throw Exception(u"Unable to read crypted ini file \"" + fileName + u"\" (" + WithoutLineBreaks(e.Message) +
                        u")");
      }
    } else {
      text = DecodePlainText(content);
    }
    TXStringList lines;
    lines.SetTextStr(text);
    SetStrings(&lines);
  } catch (...) {
    Clear();
    delete FSections;
    throw;
  }
}

TCryptedIniFile::~TCryptedIniFile() {
  Clear();
  delete FSections;
}

TXStringList* TCryptedIniFile::SectionLines(const String& section) const {
  const int i = FSections->IndexOf(section);
  return i < 0 ? nullptr : static_cast<TXStringList*>(FSections->GetObject(i));
}

String TCryptedIniFile::ReadString(const String& section, const String& ident, const String& def) {
  const TXStringList* lines = SectionLines(section);
  if (!lines) return def;
  const int i = lines->IndexOfName(ident);
  return i < 0 ? def : lines->ValueFromIndex(i);
}

void TCryptedIniFile::WriteString(const String& section, const String& ident, const String& value) {
  TXStringList* lines = SectionLines(section);
  if (!lines) {
    // Owned by the list of sections once added; freed here if adding it fails.
    auto added = std::make_unique<TXStringList>();
    FSections->AddObject(section, added.get());
    lines = added.release();
  }
  lines->SetValue(ident, value);
}

void TCryptedIniFile::ReadSection(const String& section, TStrings* strings) {
  TStringsUpdateGuard update(*strings);
  strings->Clear();
  if (const TXStringList* lines = SectionLines(section))
    for (int i = 0; i < lines->Count(); ++i) strings->Add(lines->GetName(i));
}

void TCryptedIniFile::ReadSections(TStrings* strings) {
  TStringsUpdateGuard update(*strings);
  strings->Clear();
  for (int i = 0; i < FSections->Count(); ++i) strings->Add(FSections->Get(i));
}

void TCryptedIniFile::ReadSectionValues(const String& section, TStrings* strings) {
  TStringsUpdateGuard update(*strings);
  strings->Clear();
  if (const TXStringList* lines = SectionLines(section))
    for (int i = 0; i < lines->Count(); ++i) strings->Add(lines->Get(i));
}

void TCryptedIniFile::EraseSection(const String& section) {
  const int i = FSections->IndexOf(section);
  if (i < 0) return;
  delete FSections->GetObject(i);
  FSections->Delete(i);
}

void TCryptedIniFile::DeleteKey(const String& section, const String& ident) {
  if (TXStringList* lines = SectionLines(section)) {
    const int i = lines->IndexOfName(ident);
    if (i >= 0) lines->Delete(i);
  }
}

void TCryptedIniFile::UpdateFile() {
  TXStringList list;
  GetStrings(&list);
  String text = list.GetTextStr();
  RawByteString data;
  if (FCrypted) {
    if (text.empty()) text = u"\r\n";
    data = EncodeCryptedText(text, {});
  } else {
    data = UTF8Encode(text);
  }
  WriteSettingsFile(FileName(), data);
}

void TCryptedIniFile::Clear() {
  FSections->FreeObjects();
  FSections->Clear();
}

void TCryptedIniFile::GetStrings(TStrings* list) const {
  TStringsUpdateGuard update(*list);
  for (int i = 0; i < FSections->Count(); ++i) {
    list->Add(u"[" + FSections->Get(i) + u"]");
    const auto* lines = static_cast<const TXStringList*>(FSections->GetObject(i));
    for (int j = 0; j < lines->Count(); ++j) list->Add(lines->Get(j));
    list->Add(String());
  }
}

void TCryptedIniFile::SetStrings(TStrings* list) {
  Clear();
  TXStringList* lines = nullptr;
  for (int i = 0; i < list->Count(); ++i) {
    const String line = Trim(list->Get(i));
    if (line.empty() || line[0] == u';') continue;
    if (line[0] == u'[' && line.back() == u']') {
      auto added = std::make_unique<TXStringList>();
      FSections->AddObject(Trim(StringView(line).substr(1, line.size() - 2)), added.get());
      lines = added.release();
      continue;
    }
    if (!lines) continue;  // before the first section
    const size_t eq = line.find(u'=');
    if (eq == String::npos)
      lines->Add(line);
    else
      lines->Add(Trim(StringView(line).substr(0, eq)) + u"=" + Trim(StringView(line).substr(eq + 1)));
  }
}

}  // namespace vt
