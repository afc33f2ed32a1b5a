/*
 * Presents one HTTP request record through the web-request interface and pairs it with an empty
 * response. The constructor splits the raw URL once, and the header list and the verb are worked
 * out on demand and then kept. The other answers are read from the record at each call.
 */
#include "Networking/UYVWebEnvironment.h"

#include "Libraries/Strings.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TYVCWebRequest, TWebRequest)
VT_IMPLEMENT_CLASS(TYVWebEnvironment, TWebEnvironment)

TYVCWebRequest::TYVCWebRequest(PHTTPRequest request) : FRequest(request) {
  // The query stays percent-encoded while the path is decoded: "/a%20b?x=1&y=2" gives the path "/a
  // b" and the query "x=1&y=2".
  const std::string_view raw = FRequest->FRawURL;
  const size_t q = raw.find('?');
  std::string_view url = raw;
  if (q != std::string_view::npos) {
    FQueryString = UTF8Decode(raw.substr(q + 1));
    url = raw.substr(0, q);
  }
  FPathInfo = URLDecodeText(url);
}

TYVCWebRequest::~TYVCWebRequest() = default;

TXStringList* TYVCWebRequest::GetHeaders() {
  if (!FHeaders) {
    FHeaders = std::make_unique<TXStringList>();
    // Without header fields the list stays empty but is still returned, so callers get no null.
    if (FRequest->FFields) FRequest->FFields->AddToStrings(FHeaders.get());
  }
  return FHeaders.get();
}

TXStringList* TYVCWebRequest::PrepareQueryFields() {
  auto* fields = new TXStringList();
  // Splitting needs the escapes intact: a "%26" inside a value must not count as a separator.
  SplitNonEmptyURLParams(UTF8Encode(FQueryString), fields);
  return fields;
}

String TYVCWebRequest::RemoteIP() { return FRequest->RemoteAddr; }
String TYVCWebRequest::RawURL() { return UTF8Decode(FRequest->FRawURL); }
String TYVCWebRequest::URL() { return RawURL(); }
String TYVCWebRequest::FullURL() { return RawURL(); }

TWebRequestMethodVerb TYVCWebRequest::MethodVerb() {
  // The array index becomes the enum value, so names and enum must keep the same order.
  if (FVerb == wrmvUnknown)
    for (int v = 1; v < kWebRequestMethodVerbCount; ++v)
      if (FRequest->FMethod == WebRequestMethodVerbNames[v]) {
        FVerb = static_cast<TWebRequestMethodVerb>(v);
        break;
      }
  return FVerb;
}

String TYVCWebRequest::Method() { return WebRequestMethodVerbNames[MethodVerb()]; }
String TYVCWebRequest::Security() { return FRequest->FSecure ? u"Secure" : u""; }
bool TYVCWebRequest::Secure() { return FRequest->FSecure; }
int64_t TYVCWebRequest::ContentLength() { return static_cast<int64_t>(FRequest->FContentData.size()); }
RawByteString TYVCWebRequest::ContentData() { return FRequest->FContentData; }
RawByteString TYVCWebRequest::ContentType() { return UTF8Encode(AnsiToString(FRequest->FContentType)); }

TYVWebEnvironment::TYVWebEnvironment(TZephrane* query, PHTTPRequest request) : FQuery(query) {
  FRequest = new TYVCWebRequest(request);
  FResponse = new TWebResponse();
}

TYVWebEnvironment::~TYVWebEnvironment() {
  delete FRequest;
  delete FResponse;
}

}  // namespace vt
