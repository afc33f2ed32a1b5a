// UWinInet: the HTTP client. `TWinInetDownloader` makes one synchronous HTTP or HTTPS request
// with a verb, extra headers and an optional body, and returns the status code with the body,
// content type, content size, status text and raw response headers. Around it,
// `DownloadWithTimeout` gives a download whose caller waits at most a short time, by running it
// on a thread of its own behind a future.
//
// It runs on libcurl, one easy handle per request: redirects are followed (http and https only,
// credentials never sent to another host), TLS peers are always verified, and no cookie engine
// runs, so a "Cookie:" line given is the only cookie sent. Every request carries the user agent
// "Mozilla/5.0 <executable name>/<program version>". The system's proxy settings are those of
// the environment (http_proxy, https_proxy, no_proxy), which libcurl reads. At most 6 requests per
// server (host and port) run at once in the process; the others wait for a place. There is no
// shared HTTP cache on this platform: a cache-only request (negative time-out) finds nothing and
// gives status 0, and every other request goes to the server.
//
// Basic credentials over plain http travel in the clear, as the protocol has it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Libraries/Strings.h"
#include "Libraries/UContentData.h"
#include "Libraries/UFutures.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Types.h"

namespace vt {

// The result of a download behind a future.
struct TInetDownloadResult {
  String URL;
  int32_t StatusCode = 0;
  TContentData ContentData;
};

template <>
inline String FutureTypeName<TInetDownloadResult>() {
  return u"UWinInet.TInetDownloadResult";
}

// The parts of an address.
struct TServerPortAuth {
  String Server;
  int32_t Port = 0;
  String Obj;  // the path with its leading '/' and any query
  String AuthUser;
  String AuthPass;
};

// One request at a time; separate downloaders may run on separate threads at once.
class TWinInetDownloader : public TObject {
  VT_CLASS(TWinInetDownloader, TObject)
 public:
  TWinInetDownloader();
  ~TWinInetDownloader() override;

  // Requests `url` and returns the status code. timeOutMS > 0 is an overall deadline from the
  // call, the wait for a place among the requests per server included: when it passes, the
  // status is 0, the content type empty and the body received so far stays in Data; 0 means
  // none; below 0 reads the (absent) local cache only, giving status 0. An address without a
  // server gives status 0. When the request gets no answer at all (refused, name not
  // resolved, TLS peer not verified) EOSError is raised with libcurl's code and text. The verb is
  // aVerb when given, else POST with upload data and GET without. An address that begins with
  // "https" in any case is requested over TLS.
  int32_t DownloadURL(const String& url, int32_t timeOutMS, const TContentData& uploadData, const String& aVerb);
  int32_t DownloadURL(const String& url, int32_t timeOutMS);

  const String& UserAgent() const { return FUserAgent; }
  void SetUserAgent(const String& v) { FUserAgent = v; }
  const String& Referrer() const { return FReferrer; }
  void SetReferrer(const String& v) { FReferrer = v; }
  bool BypassProxy() const { return FBypassProxy; }
  void SetBypassProxy(bool v) { FBypassProxy = v; }
  // Proxy credentials, used only with the system's proxy settings.
  const String& ProxyUser() const { return FProxyUser; }
  void SetProxyUser(const String& v) { FProxyUser = v; }
  const String& ProxyPass() const { return FProxyPass; }
  void SetProxyPass(const String& v) { FProxyPass = v; }
  // Server credentials; credentials written in the address replace them.
  const String& AuthUser() const { return FAuthUser; }
  void SetAuthUser(const String& v) { FAuthUser = v; }
  const String& AuthPass() const { return FAuthPass; }
  void SetAuthPass(const String& v) { FAuthPass = v; }
  // Asks for gzip or deflate transfer and decodes it (on by default).
  bool HttpDecoding() const { return FHttpDecoding; }
  void SetHttpDecoding(bool v) { FHttpDecoding = v; }
  // Called after every received chunk (at most 131,072 bytes), ProgressDataSize then being the
  // bytes received so far. An exception it raises ends the transfer and leaves DownloadURL.
  TNotifyEvent OnProgress;

  // Extra request header lines, one "Name: value" per item (created when first read; owned).
  TXStringList* AdditionnalHeaders();
  const TContentData& ContentData() const { return FContentData; }
  int64_t ContentSize() const { return FContentSize; }
  int32_t StatusCode() const { return FStatusCode; }
  const String& StatusText() const { return FStatusText; }
  // The response's header lines, status line first (the final response after redirects).
  TXStringList* ResponseRawHeaders() const { return FResponseRawHeaders.get(); }
  int64_t ProgressDataSize() const { return FProgressDataSize; }
  const RawByteString& Data() const { return FContentData.Data; }
  const RawByteString& ContentType() const { return FContentData.MimeType; }

 private:
  struct TTransfer;
  String FUserAgent;
  String FReferrer;
  int64_t FProgressDataSize = 0;
  TContentData FContentData;
  int64_t FContentSize = 0;
  int32_t FStatusCode = 0;
  String FStatusText;
  bool FBypassProxy = false;
  String FProxyUser, FProxyPass;
  String FAuthUser, FAuthPass;
  bool FHttpDecoding = false;
  std::unique_ptr<TXStringList> FAdditionalHeaders;
  std::unique_ptr<TXStringList> FResponseRawHeaders;
};

// Splits an address. AuthUser and AuthPass keep what the caller set unless the address holds
// credentials ("user:pass@" or "user@" before the host). Port: 443 for "https" (in any case),
// else 80, unless written; a bracketed IPv6 host keeps its colons.
void SplitServerPortAuth(const String& url, TServerPortAuth& parts);

// "Mozilla/5.0 " + the executable's name without its extension + "/" + the program version.
void BuildDefaultUserAgent();
String DefaultUserAgent();

enum TFutureWinInetOption : uint8_t { fwoBypassProxy = 1, fwoDedicatedThread = 2 };
using TFutureWinInetOptions = uint8_t;

// A download behind a future; its own deadline is at least 15,000 ms (a negative time-out stays).
// With fwoDedicatedThread it runs on a thread of its own, else on the worker pool.
Future<TInetDownloadResult> FutureWinInetDownload(const String& url, TFutureWinInetOptions options, int32_t timeOutMS);
// Waits at most timeOutMS for a dedicated-thread download; any failure gives an empty result
// (URL empty, status 0). The download goes on until its own deadline.
TInetDownloadResult FutureDownloadAndWait(const String& url, bool bypassProxy, int32_t timeOutMS);
// A wait between 1 and 14,999 ms runs FutureDownloadAndWait; any other time-out (0 = none,
// negative = cache only) downloads on the calling thread, whose exceptions propagate.
TInetDownloadResult DownloadWithTimeout(const String& url, bool bypassProxy, int32_t timeOutMS);

// ---- the transfer core every HTTP client of the program shares

// What a request carries besides its address: the user agent, the referrer (none when empty) and
// the proxy (none at all when BypassProxy, else the environment's, with the credentials given).
struct TInetTransferSettings {
  std::string UserAgent;
  std::string Referrer;
  bool BypassProxy = false;
  std::string ProxyUser, ProxyPass;
};

// Sets on a libcurl easy handle (`curl`) the options every request shares: http and https only,
// redirects followed within those (at most 30, credentials never sent to another host), HTTP/1.1,
// no signals, TLS peers and host names verified, and the settings above.
void InetSetTransferOptions(void* curl, const TInetTransferSettings& settings);
// The address given to libcurl: the scheme ("https" when `secure`), the host and port of `parts`
// and its object in UTF-8, bytes <= 0x20 or >= 0x7F escaped as %XX ("/" for an empty object).
std::string InetTransferAddress(bool secure, const TServerPortAuth& parts);
// The value of a response header line when its name is `name` (without regard to ASCII case),
// blanks around it removed.
bool InetHeaderValue(const std::string& line, std::string_view name, std::string& value);

// A place in the process-wide limit of requests per server (host and port), given back when the
// object goes.
class TInetServerSlot {
 public:
  explicit TInetServerSlot(const TServerPortAuth& parts);
  ~TInetServerSlot();
  TInetServerSlot(const TInetServerSlot&) = delete;
  TInetServerSlot& operator=(const TInetServerSlot&) = delete;
  // Waits for a place until the tick count `deadlineMs` (0: no deadline); false when it passed.
  bool Acquire(uint64_t deadlineMs);

 private:
  std::string FKey;
  bool FHeld = false;
};

// The most requests per server running at once in the process (at least 1).
void SetMaxConnectionsPerServer(int32_t count);

// Module start-up: libcurl's global state and SetMaxConnectionsPerServer(6). Shut-down: the
// default user agent is cleared.
void InitUWinInet();
void FiniUWinInet();

}  // namespace vt
