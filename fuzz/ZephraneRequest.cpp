// Fuzz target: a request as the HTTP server hands it to a broker instance and to the web
// environment. After the parser, every list an instance builds on demand (URL, form and cookie
// parameters, the request helper, the requested file) and every accessor of the web request must
// stay inside the bytes given and never raise.
#include <cstdint>
#include <cstring>
#include <memory>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UHTTPUtils.h"
#include "Networking/UYVWebEnvironment.h"
#include "Networking/UZephraneClass.h"
#include "platform/rtl/InitList.h"

namespace {

void StartOnce() {
  static const bool started = [] {
    vt::InitRuntime();
    vt::InitCoreLibrary();
    return true;
  }();
  (void)started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartOnce();
  std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  const std::string_view input(bytes.get(), size);
  vt::THTTPRequest request;
  request.Parse(input);
  const size_t split = input.find("\r\n\r\n");
  request.FContentData = split == std::string_view::npos ? std::string() : std::string(input.substr(split + 4));

  vt::TZephrane query;
  query.SetHttpData(request);
  (void)query.Params();
  (void)query.FormParams();
  (void)query.CookieParams();
  (void)query.RequestHelper()->Params();
  (void)query.RequestedFile();
  int errorCode = 200;
  (void)query.Execute(errorCode);

  vt::TYVWebEnvironment env(&query, &request);
  vt::TWebRequest* web = env.Request();
  (void)web->GetHeaders();
  (void)web->Header(u"Content-Type");
  (void)web->QueryFields();
  (void)web->RemoteIP();
  (void)web->RawURL();
  (void)web->URL();
  (void)web->FullURL();
  (void)web->Method();
  (void)web->MethodVerb();
  (void)web->Security();
  (void)web->Secure();
  (void)web->ContentLength();
  (void)web->ContentData();
  (void)web->ContentType();
  return 0;
}
