#include "Libraries/UContentData.h"

#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

bool EndsWithNoCase(const RawByteString& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t k = 0; k < suffix.size(); ++k) {
    char c = s[s.size() - suffix.size() + k];
    if (c >= 'A' && c <= 'Z') c += 32;
    if (c != suffix[k]) return false;
  }
  return true;
}

constexpr std::string_view kUTF8Suffix = "; charset=utf-8";

}  // namespace

void TContentData::Clear() {
  MimeType.clear();
  Data.clear();
}

void TContentData::SetHTML(const RawByteString& utf8) {
  Data = utf8;
  MimeType = IsASCIIRaw(Data) ? "text/html" : "text/html" + RawByteString(kUTF8Suffix);
}

void TContentData::SetText(StringView subtype, StringView text) {
  Data = UTF8Encode(text);
  MimeType = "text/" + UTF8Encode(subtype);
  if (!IsASCIIRaw(Data)) MimeType += kUTF8Suffix;
}

void TContentData::SetPlainText(StringView text) { SetText(u"plain", text); }

String TContentData::AsString() const {
  if (EndsWithNoCase(MimeType, "charset=utf-8") || EndsWithNoCase(MimeType, "charset=utf8")) return UTF8Decode(Data);
  if (Data.size() > 3 && Data.compare(0, 3, "\xEF\xBB\xBF") == 0) return UTF8Decode(std::string_view(Data).substr(3));
  return AnsiToString(Data);
}

bool TContentData::IsASCIIRaw(const RawByteString& bytes) {
  for (char c : bytes)
    if (static_cast<uint8_t>(c) >= 128) return false;
  return true;
}

}  // namespace vt
