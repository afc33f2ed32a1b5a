// Fuzz target: HTTP request bytes as the server receives them. The request parser, URL decoding,
// the request helper's lists and the form and multipart parsers must stay inside the bytes given
// and never raise.
#include <cstdint>
#include <cstring>
#include <memory>

#include "Libraries/UHTTPUtils.h"
#include "Libraries/CoreLibrary.h"
#include "platform/rtl/InitList.h"

namespace {

// The core library's start-up, once (the string lists need their routines).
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
  // An exact-size copy, so that a read past the end is caught.
  std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  const std::string_view input(bytes.get(), size);
  vt::THTTPRequest request;
  request.Parse(input);
  const size_t split = input.find("\r\n\r\n");
  request.FContentData = split == std::string_view::npos ? std::string() : std::string(input.substr(split + 4));
  if (request.FContentLength == 0 && !request.FContentData.empty()) request.FContentLength = 1;
  vt::THTTPRequestHelper helper(request);
  (void)helper.URL();
  (void)helper.FileName();
  (void)helper.Params();
  vt::TStringRessourceList multipart;
  vt::ParseMultipartFormData(input, &multipart);
  vt::RawByteString contentType, contentDisposition;
  (void)vt::StripContentHeaders(input, contentType, contentDisposition);
  request.ParseHeader(input);
  return 0;
}
