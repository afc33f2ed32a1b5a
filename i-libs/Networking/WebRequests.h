// WebRequests: the web request, web response and web environment of the script-engine platform
// the request broker was written against, as far as the broker and the web request log use them.
// `TWebRequest` is abstract: a server answers its questions from its own request record (see
// UYVWebEnvironment); it keeps the path info and the query string and builds the header lookup and
// the query fields on top of its accessors. `TWebResponse` is a plain container for what a handler
// answers. `TWebEnvironment` pairs one request with one response and owns neither (its subclasses
// decide).
//
// One thread at a time uses these objects (the one that serves the request).
#pragma once

#include <cstdint>
#include <memory>

#include "Libraries/Strings.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Types.h"

namespace vt {

// The methods the platform knows; one byte. wrmvUnknown for any other (or a lower-case) name.
enum TWebRequestMethodVerb : uint8_t {
  wrmvUnknown = 0,
  wrmvOptions,
  wrmvGet,
  wrmvHead,
  wrmvPost,
  wrmvPut,
  wrmvDelete,
  wrmvTrace,
  wrmvConnect,
  wrmvTrack,
  wrmvMove,
  wrmvCopy,
  wrmvPropFind,
  wrmvPropPatch,
  wrmvMkCol,
  wrmvLock,
  wrmvUnLock,
  wrmvSearch,
};
constexpr int kWebRequestMethodVerbCount = 18;
// The platform's names: "?" for wrmvUnknown, then "OPTIONS" ... "SEARCH" in the enumeration's order.
extern const char16_t* const WebRequestMethodVerbNames[kWebRequestMethodVerbCount];

class TWebRequest : public TObject {
  VT_CLASS(TWebRequest, TObject)
 public:
  TWebRequest() = default;
  ~TWebRequest() override;
  TWebRequest(const TWebRequest&) = delete;
  TWebRequest& operator=(const TWebRequest&) = delete;

  // The platform's virtuals, in its slot order.
  // The header fields as name=value lines; the request owns the list.
  virtual TXStringList* GetHeaders() = 0;
  // A new list of the query fields (the caller owns it); QueryFields calls it once.
  virtual TXStringList* PrepareQueryFields() = 0;
  virtual String RemoteIP() = 0;
  virtual String RawURL() = 0;
  virtual String URL() = 0;
  virtual String FullURL() = 0;
  virtual String Method() = 0;
  virtual TWebRequestMethodVerb MethodVerb() = 0;
  virtual String Security() = 0;
  virtual bool Secure() = 0;
  virtual int64_t ContentLength() = 0;
  virtual RawByteString ContentData() = 0;
  // UTF-8 bytes.
  virtual RawByteString ContentType() = 0;

  // The value of a header field (names compared without regard to ASCII case); "" when absent.
  String Header(const String& name);
  // The decoded path of the URL (without the query) and the raw query after the first "?".
  const String& PathInfo() const { return FPathInfo; }
  const String& QueryString() const { return FQueryString; }
  // The query fields as name=value lines, built at first use; the request owns the list.
  TXStringList* QueryFields();

 protected:
  String FPathInfo;
  String FQueryString;

 private:
  std::unique_ptr<TXStringList> FQueryFields;
};

// Hints a handler gives about its response.
enum TWebResponseHint : uint8_t { shLogAsException = 0 };
using TWebResponseHints = uint32_t;  // a set of TWebResponseHint bits

class TWebResponse : public TObject {
  VT_CLASS(TWebResponse, TObject)
 public:
  TWebResponse();
  ~TWebResponse() override;
  TWebResponse(const TWebResponse&) = delete;
  TWebResponse& operator=(const TWebResponse&) = delete;

  const RawByteString& ContentType() const { return FContentType; }
  void SetContentType(const RawByteString& v) { FContentType = v; }
  const RawByteString& ContentData() const { return FContentData; }
  void SetContentData(const RawByteString& v) { FContentData = v; }
  // 0 until a handler or the server sets it.
  int StatusCode() const { return FStatusCode; }
  void SetStatusCode(int v) { FStatusCode = v; }
  // Milliseconds the server spent on the request.
  int64_t ProcessingTime() const { return FProcessingTime; }
  void SetProcessingTime(int64_t v) { FProcessingTime = v; }
  TWebResponseHints Hints() const { return FHints; }
  bool HasHint(TWebResponseHint h) const { return (FHints & (1u << h)) != 0; }
  void SetHint(TWebResponseHint h, bool on);
  // Extra header lines ("Name: value", without CR LF) the handler wants sent; owned.
  TRawByteStringList* CustomHeaders() { return FCustomHeaders.get(); }

 private:
  RawByteString FContentType;
  RawByteString FContentData;
  int FStatusCode = 0;
  int64_t FProcessingTime = 0;
  TWebResponseHints FHints = 0;
  std::unique_ptr<TRawByteStringList> FCustomHeaders;
};

class TWebEnvironment : public TObject {
  VT_CLASS(TWebEnvironment, TObject)
 public:
  TWebRequest* Request() const { return FRequest; }
  TWebResponse* Response() const { return FResponse; }

 protected:
  TWebRequest* FRequest = nullptr;
  TWebResponse* FResponse = nullptr;
};

}  // namespace vt
