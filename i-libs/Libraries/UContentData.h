// UContentData: a byte string with its MIME type, as the HTTP client, the HTTP request and reply
// code, the translation layer's online requests and the report preview pass content around.
// A plain value record: copying copies both byte strings.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

struct TContentData {
  RawByteString MimeType;
  RawByteString Data;

  void Clear();
  int64_t Size() const { return static_cast<int64_t>(Data.size()); }
  // Data := the UTF-8 bytes; "text/html", with "; charset=utf-8" when a byte is 128 or more.
  void SetHTML(const RawByteString& utf8);
  // Data := the text in UTF-8; "text/" + subtype, with "; charset=utf-8" when a byte is 128 or more.
  void SetText(StringView subtype, StringView text);
  void SetPlainText(StringView text);
  // Data as text: UTF-8 when the MIME type ends with "charset=utf-8" or "charset=utf8" (ASCII case
  // ignored), else UTF-8 after a leading byte-order mark when more than the mark is there, else
  // through the ANSI code page.
  String AsString() const;

  static bool IsASCIIRaw(const RawByteString& bytes);
};

}  // namespace vt
