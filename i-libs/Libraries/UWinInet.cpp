// The HTTP client on libcurl. One easy handle per request; the address is split by
// SplitServerPortAuth (not by libcurl) and rebuilt without its credentials, which go to libcurl
// separately. The deadline runs from the call, through the wait for a place among the requests per
// server; the transfer gets what is left as libcurl's overall time-out, so a transfer that
// outlives it ends with the bytes received so far.
#include "Libraries/UWinInet.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>

#include "Libraries/UStreams.h"
#include "platform/rtl/Exceptions.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TWinInetDownloader, TObject)

namespace {

constexpr long kChunkSize = 131072;
constexpr size_t kMaxStatusText = 249;
constexpr size_t kMaxContentType = 255;
constexpr size_t kMaxRawHeaders = 32767;
constexpr int32_t kShortWaitLimitMs = 15000;
constexpr long kMaxRedirects = 30;

std::mutex gUserAgentLock;
String gDefaultUserAgent;

String BuiltUserAgent() {
  return u"Mozilla/5.0 " + ChangeFileExt(ExtractFileName(GetExecutableFileName()), u"") + u"/" + GetProgramVersion();
}

// The process-wide limit of requests running at once per server.
class TServerSlots {
 public:
  void SetLimit(int32_t limit) {
    {
      std::lock_guard<std::mutex> g(FLock);
      FLimit = limit < 1 ? 1 : limit;
    }
    FChanged.notify_all();
  }
  // Takes a place for the server, waiting until `deadlineMs` (0: no deadline); false when the
  // deadline came first.
  bool Acquire(const std::string& server, uint64_t deadlineMs) {
    std::unique_lock<std::mutex> g(FLock);
    const auto free = [&] { return FActive[server] < FLimit; };
    if (deadlineMs == 0) {
      FChanged.wait(g, free);
    } else {
      const uint64_t now = GetTickCount64();
      if (!FChanged.wait_for(g, std::chrono::milliseconds(deadlineMs > now ? deadlineMs - now : 0), free)) return false;
    }
    ++FActive[server];
    return true;
  }
  void Release(const std::string& server) {
    {
      std::lock_guard<std::mutex> g(FLock);
      if (--FActive[server] <= 0) FActive.erase(server);
    }
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::map<std::string, int32_t> FActive;
  int32_t FLimit = 6;
};

TServerSlots& ServerSlots() {
  static TServerSlots* slots = new TServerSlots();  // never freed: a download may outlive main
  return *slots;
}

// Schemes are compared without regard to case: "HTTPS://h/" is as secure as "https://h/".
bool IsSecureAddress(StringView url) { return TextHasPrefix(url, u"https"); }

int64_t DecimalOrZero(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return (r.ec == std::errc() && r.ptr == s.data() + s.size()) ? v : 0;
}

// The request's header list, freed with the transfer.
struct TCurlHeaders {
  curl_slist* List = nullptr;
  ~TCurlHeaders() { curl_slist_free_all(List); }
  void Add(const std::string& line) {
    if (curl_slist* l = curl_slist_append(List, line.c_str())) List = l;
  }
};

}  // namespace

// The state of one transfer, shared with libcurl's callbacks.
struct TWinInetDownloader::TTransfer {
  TWinInetDownloader* Owner = nullptr;
  TBlockStringStream Body;  // the body as received, in blocks never moved once written
  int64_t Received = 0;
  std::vector<std::string> HeaderLines;  // of the latest response, status line first
  std::exception_ptr ProgressError;

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    const size_t total = size * count;
    // libcurl delivers at most the buffer size; progress is still reported per 128 KiB at most.
    for (size_t done = 0; done < total;) {
      const size_t n = std::min(total - done, static_cast<size_t>(kChunkSize));
      t->Body.WriteBytes(std::string_view(data + done, n));
      t->Received += static_cast<int64_t>(n);
      done += n;
      if (t->Owner->OnProgress) {
        t->Owner->FProgressDataSize = t->Received;
        try {
          t->Owner->OnProgress(t->Owner);
        } catch (...) {
          t->ProgressError = std::current_exception();
          return 0;  // ends the transfer
        }
      }
    }
    return total;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A new status line starts a new response (a redirect, an authentication round, a 100).
    if (line.compare(0, 5, "HTTP/") == 0) t->HeaderLines.clear();
    if (!line.empty()) t->HeaderLines.push_back(std::move(line));
    return size * count;
  }
};

// ---- TWinInetDownloader

TWinInetDownloader::TWinInetDownloader() : FResponseRawHeaders(std::make_unique<TXStringList>()) {
  {
    std::lock_guard<std::mutex> g(gUserAgentLock);
    if (gDefaultUserAgent.empty()) gDefaultUserAgent = BuiltUserAgent();
    FUserAgent = gDefaultUserAgent;
  }
  FHttpDecoding = IsWinVistaOrLater();
}

TWinInetDownloader::~TWinInetDownloader() = default;

TXStringList* TWinInetDownloader::AdditionnalHeaders() {
  if (!FAdditionalHeaders) FAdditionalHeaders = std::make_unique<TXStringList>();
  return FAdditionalHeaders.get();
}

int32_t TWinInetDownloader::DownloadURL(const String& url, int32_t timeOutMS) {
  return DownloadURL(url, timeOutMS, TContentData(), String());
}

int32_t TWinInetDownloader::DownloadURL(const String& url, int32_t timeOutMS, const TContentData& uploadData,
                                        const String& aVerb) {
  FProgressDataSize = 0;
  FContentData.Clear();
  const bool cacheOnly = timeOutMS < 0;
  if (cacheOnly) timeOutMS = 0;
  const bool secure = IsSecureAddress(url);
  const uint64_t deadline = timeOutMS > 0 ? GetTickCount64() + static_cast<uint64_t>(timeOutMS) : 0;
  const String verb = !aVerb.empty() ? aVerb : (!uploadData.Data.empty() ? String(u"POST") : String(u"GET"));

  TServerPortAuth parts;
  parts.AuthUser = FAuthUser;
  parts.AuthPass = FAuthPass;
  SplitServerPortAuth(url, parts);

  CURL* curl = (parts.Server.empty() || cacheOnly) ? nullptr : curl_easy_init();
  if (!curl) {
    // The request cannot be opened (no server; nothing in a cache there is not).
    FStatusCode = 0;
    FContentData.MimeType.clear();
    return FStatusCode;
  }
  struct TCurlGuard {
    CURL* Handle;
    ~TCurlGuard() { curl_easy_cleanup(Handle); }
  } curlGuard{curl};

  const std::string address = InetTransferAddress(secure, parts);
  const std::string user = UTF8Encode(parts.AuthUser), pass = UTF8Encode(parts.AuthPass);
  const std::string verbBytes = UTF8Encode(verb);
  char errorText[CURL_ERROR_SIZE] = {};

  TInetTransferSettings settings;
  settings.UserAgent = UTF8Encode(FUserAgent);
  settings.Referrer = UTF8Encode(FReferrer);
  settings.BypassProxy = FBypassProxy;
  settings.ProxyUser = UTF8Encode(FProxyUser);
  settings.ProxyPass = UTF8Encode(FProxyPass);
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  InetSetTransferOptions(curl, settings);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kChunkSize);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  if (!user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, pass.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
  }

  // Headers: only what the request asks for. libcurl's own Accept, Expect and form Content-Type
  // are taken out; the extra lines go as given, one header per line. A "Cookie:" line needs no
  // flag here: no cookie engine runs, so it is the only cookie sent.
  TCurlHeaders headers;
  headers.Add("Accept:");
  headers.Add("Expect:");
  if (FHttpDecoding) {
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip,deflate");
    headers.Add("Accept-Encoding:gzip,deflate");
  }
  if (FAdditionalHeaders)
    for (int i = 0; i < FAdditionalHeaders->Count(); ++i) {
      const std::string bytes = UTF8Encode(FAdditionalHeaders->Strings(i));
      size_t start = 0;
      while (start <= bytes.size()) {
        const size_t end = std::min(bytes.find_first_of("\r\n", start), bytes.size());
        if (end > start) headers.Add(bytes.substr(start, end - start));
        start = end + 1;
      }
    }
  // Content-Type only for a body with a MIME type: "Content-Type:" alone takes out the form type
  // libcurl gives any POST, a POST without a body included.
  if (!uploadData.Data.empty() && !uploadData.MimeType.empty())
    headers.Add("Content-Type: " + uploadData.MimeType);
  else
    headers.Add("Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.List);

  if (verb == u"HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (!uploadData.Data.empty() || verb == u"POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(uploadData.Data.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, uploadData.Data.data());
  }
  if (verb != u"GET" && verb != u"POST" && verb != u"HEAD") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verbBytes.c_str());
  else if (verb == u"GET" && !uploadData.Data.empty()) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");

  TTransfer transfer;
  transfer.Owner = this;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &TTransfer::OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &TTransfer::OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  CURLcode rc = CURLE_OPERATION_TIMEDOUT;
  {
    TInetServerSlot slot(parts);
    if (slot.Acquire(deadline)) {
      // The one deadline counts from the call: the transfer gets what the wait for a place left.
      if (deadline != 0) {
        const uint64_t now = GetTickCount64();
        const long left = now < deadline ? static_cast<long>(deadline - now) : 1L;
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, left);
      }
      rc = curl_easy_perform(curl);
    }
  }
  FProgressDataSize = 0;
  if (transfer.ProgressError) std::rethrow_exception(transfer.ProgressError);

  FContentSize = 0;
  std::string value;
  for (const auto& line : transfer.HeaderLines)
    if (InetHeaderValue(line, "Content-Length", value)) FContentSize = DecimalOrZero(value);
  FContentData.Data = transfer.Body.ToRawByteString();

  if (rc == CURLE_OPERATION_TIMEDOUT || (deadline != 0 && GetTickCount64() > deadline)) {
    FStatusCode = 0;
    FContentData.MimeType.clear();
    return FStatusCode;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0 || transfer.HeaderLines.empty()) {
    const String detail = UTF8Decode(errorText[0] ? errorText : curl_easy_strerror(rc));
    throw EOSError(rc, Format(u"System Error.  Code: %d.\n%s", {static_cast<int>(rc), detail}));
  }
  FStatusCode = static_cast<int32_t>(status);

  // The reason phrase: the status line after "HTTP/x.y nnn ".
  const std::string& statusLine = transfer.HeaderLines.front();
  const size_t codeAt = statusLine.find(' ');
  const size_t reasonAt = codeAt == std::string::npos ? std::string::npos : statusLine.find(' ', codeAt + 1);
  const std::string reason = reasonAt == std::string::npos ? std::string() : statusLine.substr(reasonAt + 1);
  FStatusText = reason.size() <= kMaxStatusText ? AnsiToString(reason) : String();

  FContentData.MimeType.clear();
  for (const auto& line : transfer.HeaderLines)
    if (InetHeaderValue(line, "Content-Type", value)) FContentData.MimeType = value.size() <= kMaxContentType ? value : "";

  // The raw headers as one CR LF text ending in a blank line, when it fits in 32,767 characters.
  std::string raw;
  for (const auto& line : transfer.HeaderLines) raw += line + "\r\n";
  raw += "\r\n";
  if (raw.size() <= kMaxRawHeaders)
    FResponseRawHeaders->SetTextStr(AnsiToString(raw));
  else
    FResponseRawHeaders->Clear();
  return FStatusCode;
}

// ---- the transfer core

void InetSetTransferOptions(void* curl, const TInetTransferSettings& settings) {
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl copies every text option, so the settings need not outlive the call.
  curl_easy_setopt(curl, CURLOPT_USERAGENT, settings.UserAgent.c_str());
  if (!settings.Referrer.empty()) curl_easy_setopt(curl, CURLOPT_REFERER, settings.Referrer.c_str());
  if (settings.BypassProxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  } else {
    if (!settings.ProxyUser.empty()) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, settings.ProxyUser.c_str());
    if (!settings.ProxyPass.empty()) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, settings.ProxyPass.c_str());
  }
}

std::string InetTransferAddress(bool secure, const TServerPortAuth& parts) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = std::string(secure ? "https://" : "http://") + UTF8Encode(parts.Server) + ":" + std::to_string(parts.Port);
  for (const unsigned char c : UTF8Encode(parts.Obj.empty() ? String(u"/") : parts.Obj)) {
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool InetHeaderValue(const std::string& line, std::string_view name, std::string& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i]))) return false;
  size_t start = name.size() + 1;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  size_t end = line.size();
  while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  value = line.substr(start, end - start);
  return true;
}

TInetServerSlot::TInetServerSlot(const TServerPortAuth& parts)
    : FKey(UTF8Encode(LowerCase(parts.Server)) + ":" + std::to_string(parts.Port)) {}

TInetServerSlot::~TInetServerSlot() {
  if (FHeld) ServerSlots().Release(FKey);
}

bool TInetServerSlot::Acquire(uint64_t deadlineMs) {
  if (!FHeld) FHeld = ServerSlots().Acquire(FKey, deadlineMs);
  return FHeld;
}

// ---- module functions

void SplitServerPortAuth(const String& url, TServerPortAuth& parts) {
  parts.Server.clear();
  parts.Obj.clear();
  parts.Port = IsSecureAddress(url) ? 443 : 80;
  const size_t slashes = url.find(u"//");
  if (slashes == String::npos) return;
  parts.Server = url.substr(slashes + 2);
  const size_t slash = parts.Server.find(u'/');
  if (slash != String::npos) {
    parts.Obj = parts.Server.substr(slash);
    parts.Server.resize(slash);
  }
  const size_t at = parts.Server.find(u'@');
  if (at != String::npos) {
    const String userPart = parts.Server.substr(0, at);
    parts.Server.erase(0, at + 1);
    const size_t colon = userPart.find(u':');
    parts.AuthUser = userPart.substr(0, colon);
    parts.AuthPass = colon == String::npos ? String() : userPart.substr(colon + 1);
  }
  // The port colon; in "[::1]:8080" it is the one after the bracket.
  const size_t bracket = parts.Server.rfind(u']');
  const size_t colon = parts.Server.find(u':', parts.Server.starts_with(u'[') && bracket != String::npos ? bracket : 0);
  if (colon != String::npos) {
    int port = 0;
    if (TryStrToInt(StringView(parts.Server).substr(colon + 1), port)) parts.Port = port;
    parts.Server.resize(colon);
  }
}

void BuildDefaultUserAgent() {
  const String agent = BuiltUserAgent();
  std::lock_guard<std::mutex> g(gUserAgentLock);
  gDefaultUserAgent = agent;
}

String DefaultUserAgent() {
  std::lock_guard<std::mutex> g(gUserAgentLock);
  return gDefaultUserAgent;
}

Future<TInetDownloadResult> FutureWinInetDownload(const String& url, TFutureWinInetOptions options, int32_t timeOutMS) {
  const bool bypass = (options & fwoBypassProxy) != 0;
  const int32_t ownTimeOut =
      static_cast<uint32_t>(timeOutMS) < static_cast<uint32_t>(kShortWaitLimitMs) ? kShortWaitLimitMs : timeOutMS;
  TFutureFunc<TInetDownloadResult> body = [url, bypass, ownTimeOut] { return DownloadWithTimeout(url, bypass, ownTimeOut); };
  Future<TInetDownloadResult> future;
  if (options & fwoDedicatedThread)
    future.AsyncSetImmediate(std::move(body));
  else
    future.AsyncSet(std::move(body));
  return future;
}

TInetDownloadResult FutureDownloadAndWait(const String& url, bool bypassProxy, int32_t timeOutMS) {
  try {
    const Future<TInetDownloadResult> future =
        FutureWinInetDownload(url, fwoDedicatedThread | (bypassProxy ? fwoBypassProxy : 0), timeOutMS);
    return future.WaitValue(static_cast<uint32_t>(timeOutMS));
  } catch (...) {
    return TInetDownloadResult();
  }
}

TInetDownloadResult DownloadWithTimeout(const String& url, bool bypassProxy, int32_t timeOutMS) {
  const auto wait = static_cast<uint32_t>(timeOutMS);
  if (wait > 0 && wait < static_cast<uint32_t>(kShortWaitLimitMs)) return FutureDownloadAndWait(url, bypassProxy, timeOutMS);
  TWinInetDownloader downloader;
  downloader.SetBypassProxy(bypassProxy);
  downloader.DownloadURL(url, timeOutMS);
  TInetDownloadResult result;
  result.URL = url;
  result.StatusCode = downloader.StatusCode();
  result.ContentData = downloader.ContentData();
  return result;
}

void SetMaxConnectionsPerServer(int32_t count) { ServerSlots().SetLimit(count); }

void InitUWinInet() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  SetMaxConnectionsPerServer(6);
}

void FiniUWinInet() {
  // libcurl's global state stays: a download behind a future may still be running.
  std::lock_guard<std::mutex> g(gUserAgentLock);
  gDefaultUserAgent.clear();
}

}  // namespace vt
