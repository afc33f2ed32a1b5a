// CInternetClient: `TInternetClient` downloads URLs in the background. Requests wait in a queue;
// at most MaxThreadCount workers (`TReadFileThread`, one per request) run at once, each making
// one GET (or a POST when upload data is given) on the transfer core of UWinInet (one libcurl easy
// handle per worker: http/https redirects, TLS peers verified, the per-server limit) and reporting
// progress and completion through events, on the main thread (TThread::Synchronize) or, with
// MultiThreaded, in the worker.
//
// Locks, always taken in this order: the unit lock (the start of any worker against the
// deactivation of any client), the client's thread list (recursive, held while the events run),
// the queue. Workers share the client's core (its lock, list and owner) by reference count, so a
// client freed while a worker runs or waits for the main thread leaves nothing freed behind: the
// worker finds its owner cleared and ends without an event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Libraries/Strings.h"
#include "Libraries/UThreading.h"
#include "Libraries/XCollections.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Threads.h"

namespace vt {

class TInternetClient;

// One queued request.
struct TDownloadQueueItem {
  String url;
  String referrer;              // empty for none
  RawByteString uploadData;     // the body of a POST; empty for a GET
  String additionnalHeaders;    // extra request headers as a string list's comma text
  intptr_t context = 0;         // the caller's value, handed back in the events
};

using TDownloadQueue = TSimpleQueue<TDownloadQueueItem>;
using TThreadDownloadQueue = TLockHolder<TDownloadQueue>;

// (url, data, context); (url, data, contentType, status, context).
using TDownloadEvent = std::function<void(const String& url, const RawByteString& data, intptr_t context)>;
using TDownloadEventEx = std::function<void(const String& url, const RawByteString& data, const String& contentType,
                                            const String& status, intptr_t context)>;

// One request inside a worker.
struct TInetInfo {
  String url;  // canonicalised
  String referrer;
  RawByteString data;  // the bytes received so far
  String proxyUser, proxyPass;
  bool ignoreProxy = false;
  RawByteString uploadData;
  String additionalHeaders;
  intptr_t context = 0;
};

// What workers and their client share: the client (cleared on deactivation), its thread list and
// the session (the user agent; none while inactive).
struct TInternetClientCore;
struct TInternetSession;

// The URL as the browser mode of the platform canonicalises it: before the first '?' or '#',
// every byte of its UTF-8 form that is <= 0x20 or >= 0x7F becomes %XX (upper-case digits), an
// existing %XX stays, and "." and ".." path segments are removed; from the '?' or '#' on the text
// is kept as it is.
String CanonicalizeURL(const String& url);

class TReadFileThread : public TThread {
  VT_CLASS(TReadFileThread, TThread)
 public:
  TReadFileThread(std::shared_ptr<TInternetClientCore> core, std::shared_ptr<const TInternetSession> session,
                  bool multiThreaded, int32_t timeOutMs, TInetInfo info);
  ~TReadFileThread() override;

  TInternetClient* ownerClient() const { return FOwnerClient.load(); }
  void SetOwnerClient(TInternetClient* client) { FOwnerClient.store(client); }
  const TInetInfo& inetInfo() const { return FInetInfo; }
  bool multiThreaded() const { return FMultiThreaded; }
  const String& contentType() const { return FContentType; }
  const String& status() const { return FStatus; }
  int32_t timeOutMs() const { return FTimeOutMs; }

  // Hands the worker to its client's progress or completion handling when the client is set, in
  // the worker with multiThreaded, else synchronised with the main thread.
  void NotifyProgress();
  void NotifyCompletion();

 protected:
  void Execute() override;

 private:
  friend class TInternetClient;
  void Transfer(const std::string& referrerHeader);
  std::shared_ptr<TInternetClientCore> FCore;
  std::shared_ptr<const TInternetSession> FHInternet;
  std::atomic<TInternetClient*> FOwnerClient{nullptr};
  TInetInfo FInetInfo;
  bool FMultiThreaded;
  int32_t FTimeOutMs;
  String FContentType, FStatus;
};

class TInternetClient : public TComponent {
  VT_CLASS(TInternetClient, TComponent)
 public:
  explicit TInternetClient(TComponent* owner);
  ~TInternetClient() override;

  bool Active() const;
  void SetActive(bool value);

  // Queues one request and starts workers as allowed; never raises towards the caller.
  // additionalHeader: one header line per item, or none.
  void DownloadURL(const String& url, intptr_t context, const String& referrer = String(),
                   const RawByteString& uploadData = RawByteString(), TStrings* additionalHeader = nullptr);

  int MaxThreadCount() const { return FMaxThreadCount; }
  // Values below 1 become 1; starts queued requests as allowed.
  void SetMaxThreadCount(int value);

  const String& UserAgent() const { return FUserAgent; }
  void SetUserAgent(const String& v) { FUserAgent = v; }
  bool MultiThreaded() const { return FMultiThreaded; }
  void SetMultiThreaded(bool v) { FMultiThreaded = v; }
  bool IgnoreProxy() const { return FIgnoreProxy; }
  void SetIgnoreProxy(bool v) { FIgnoreProxy = v; }
  // Milliseconds without a byte (and the bound on connecting) that end a download with the bytes
  // received so far; 0 or less: libcurl's defaults.
  int32_t TimeOut() const { return FTimeOut; }
  void SetTimeOut(int32_t v) { FTimeOut = v; }
  const String& ProxyUser() const { return FProxyUser; }
  void SetProxyUser(const String& v) { FProxyUser = v; }
  const String& ProxyPass() const { return FProxyPass; }
  void SetProxyPass(const String& v) { FProxyPass = v; }

  // After the start and after each block received.
  TDownloadEvent OnDownloadProgress;
  // Once per request when it ends; the Ex event right after the other.
  TDownloadEvent OnDownloadTerminated;
  TDownloadEventEx OnDownloadTerminatedEx;

  // The requests not yet given to a worker, and the workers running or about to run (tests).
  int QueuedCount();
  int ThreadCount();

  static constexpr const char16_t* kDefaultUserAgent = u"Mozilla/4.0 (compatible)";

 private:
  friend class TReadFileThread;
  void Activate();
  void Deactivate();
  void StartQueuedRequests();
  void HandleProgress(TReadFileThread* worker);
  // The completion events, and the worker leaves the list. Starting queued requests is the
  // caller's next step (the worker's, or the start loop's own when the client is inactive).
  void HandleCompletion(TReadFileThread* worker);

  std::shared_ptr<TInternetClientCore> FCore;
  std::shared_ptr<const TInternetSession> FhInternet;  // none while inactive
  TThreadDownloadQueue FDownloadQueue;
  int FMaxThreadCount = 4;
  String FUserAgent = kDefaultUserAgent;
  bool FMultiThreaded = false;
  bool FIgnoreProxy = false;
  int32_t FTimeOut = 0;
  String FProxyUser, FProxyPass;
};

// Unit start-up (the unit lock) and shut-down: every worker still running is asked to end, and
// shut-down waits for them (at most a few seconds, running the main-thread queue meanwhile when
// called on the main thread) so that none is inside libcurl afterwards.
void InitCInternetClient();
void FiniCInternetClient();

}  // namespace vt
