// UYVWebEnvironment: one request of the HTTP server in the shape of the platform's web
// environment (WebRequests.h). `TYVCWebRequest` answers the web-request questions from the
// server's THTTPRequest record without copying it; `TYVWebEnvironment` pairs such a request with a
// fresh web response and with the broker instance (TZephrane) that serves the request. The server
// makes one per broker request when its UseWebServerLog switch is on; the web request log reads
// the request and the response through it.
//
// Used only on the thread that serves the request. The record must outlive the request object.
#pragma once

#include <memory>

#include "Libraries/UHTTPUtils.h"
#include "Networking/WebRequests.h"

namespace vt {

class TZephrane;
using PHTTPRequest = THTTPRequest*;

class IGetZephrane {
 public:
  virtual ~IGetZephrane() = default;
  virtual TZephrane* GetZephrane() = 0;
};

class TYVCWebRequest : public TWebRequest {
  VT_CLASS(TYVCWebRequest, TWebRequest)
 public:
  // The query string is the raw URL after its first "?" (UTF-8), the path info the URL before it,
  // percent-decoded ("+" a space, a bad escape "?") and read as UTF-8.
  explicit TYVCWebRequest(PHTTPRequest request);
  ~TYVCWebRequest() override;

  // name=value per header field (UTF-8), built at first use.
  TXStringList* GetHeaders() override;
  // The query string's pairs (split at "&" and ";", decoded); a new list.
  TXStringList* PrepareQueryFields() override;
  String RemoteIP() override;
  // The raw URL as UTF-8; URL and FullURL are the same text.
  String RawURL() override;
  String URL() override;
  String FullURL() override;
  // The platform's name of MethodVerb ("?" when unknown).
  String Method() override;
  // The method compared exactly (case-sensitive) with the platform's names; a match is kept, an
  // unknown method is compared again at the next call.
  TWebRequestMethodVerb MethodVerb() override;
  // "Secure" for a request that came over a secure channel, else "".
  String Security() override;
  bool Secure() override;
  // The bytes received, not the announced length.
  int64_t ContentLength() override;
  RawByteString ContentData() override;
  // The request's content type (system code page) as UTF-8.
  RawByteString ContentType() override;

 private:
  PHTTPRequest FRequest;
  std::unique_ptr<TXStringList> FHeaders;
  TWebRequestMethodVerb FVerb = wrmvUnknown;
};

class TYVWebEnvironment : public TWebEnvironment, public IGetZephrane {
  VT_CLASS(TYVWebEnvironment, TWebEnvironment)
 public:
  // Owns its TYVCWebRequest over `request` and an empty web response; `query` is not owned.
  TYVWebEnvironment(TZephrane* query, PHTTPRequest request);
  ~TYVWebEnvironment() override;
  TYVWebEnvironment(const TYVWebEnvironment&) = delete;
  TYVWebEnvironment& operator=(const TYVWebEnvironment&) = delete;

  TZephrane* GetZephrane() override { return FQuery; }

 private:
  TZephrane* FQuery;
};

}  // namespace vt
