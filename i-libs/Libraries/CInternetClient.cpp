// The background downloader. A worker reaches its client only through the shared core: it reads
// its owner under the thread list's lock, which deactivation takes to clear every owner, so a
// client seen there is alive for as long as the lock is held.
#include "Libraries/CInternetClient.h"

#include <curl/curl.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "Libraries/UWinInet.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TReadFileThread, TThread)
VT_IMPLEMENT_CLASS(TInternetClient, TComponent)

struct TInternetSession {
  std::string UserAgent;
};

struct TInternetClientCore {
  TXThreadList ThreadList;
  // Workers (other than the main thread) still inside their client's code after their events:
  // the client's destructor waits for them.
  std::mutex BusyLock;
  std::condition_variable BusyDone;
  int Busy = 0;
};

namespace {

constexpr size_t kBlockSize = 16384;
constexpr size_t kMaxHeaderText = 255;
constexpr int kShutdownWaitMs = 5000;

// The unit lock: the start of every worker against the deactivation of any client.
std::recursive_mutex* gUnitLock = nullptr;

std::recursive_mutex& UnitLock() {
  static std::recursive_mutex* fallback = new std::recursive_mutex();  // before start-up (tests of pure parts)
  return gUnitLock ? *gUnitLock : *fallback;
}

// The workers started and not yet at the end of Execute, for the unit's shut-down.
struct TLiveWorkers {
  std::mutex Lock;
  std::condition_variable Changed;
  std::set<TReadFileThread*> Workers;
};

TLiveWorkers& LiveWorkers() {
  static TLiveWorkers* live = new TLiveWorkers();  // never freed: a worker may outlive main
  return *live;
}

// RFC 3986's removal of dot segments on a path.
String RemoveDotSegments(String in) {
  String out;
  auto dropLastSegment = [&out] {
    const size_t slash = out.rfind(u'/');
    out.resize(slash == String::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with(u"../")) {
      in.erase(0, 3);
    } else if (in.starts_with(u"./")) {
      in.erase(0, 2);
    } else if (in.starts_with(u"/./")) {
      in.erase(0, 2);
    } else if (in == u"/.") {
      in = u"/";
    } else if (in.starts_with(u"/../")) {
      in.erase(0, 3);
      dropLastSegment();
    } else if (in == u"/..") {
      in = u"/";
      dropLastSegment();
    } else if (in == u"." || in == u"..") {
      in.clear();
    } else {
      const size_t next = in.find(u'/', 1);
      const size_t n = next == String::npos ? in.size() : next;
      out.append(in, 0, n);
      in.erase(0, n);
    }
  }
  return out;
}

bool HasLineBreakOrNul(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// The header lines of a comma text, each split again at line breaks (a header never carries one).
std::vector<std::string> HeaderLines(const String& commaText) {
  std::vector<std::string> lines;
  if (commaText.empty()) return lines;
  TXStringList list;
  list.SetCommaText(commaText);
  for (int i = 0; i < list.Count(); ++i) {
    const std::string bytes = UTF8Encode(list.Strings(i));
    size_t start = 0;
    while (start <= bytes.size()) {
      size_t end = bytes.find_first_of(std::string("\r\n\0", 3), start);
      if (end == std::string::npos) end = bytes.size();
      if (end > start) lines.push_back(bytes.substr(start, end - start));
      start = end + 1;
    }
  }
  return lines;
}

struct TCurlList {
  curl_slist* List = nullptr;
  ~TCurlList() { curl_slist_free_all(List); }
  void Add(const std::string& line) {
    if (curl_slist* l = curl_slist_append(List, line.c_str())) List = l;
  }
};

}  // namespace

// ---- canonicalisation

String CanonicalizeURL(const String& url) {
  const size_t tailAt = std::min(url.find(u'?'), url.find(u'#'));
  const String head = url.substr(0, tailAt);
  const String tail = tailAt == String::npos ? String() : url.substr(tailAt);
  // The path starts at the first '/' after "scheme://host"; without "//" the whole head is one.
  size_t pathAt = 0;
  const size_t slashes = head.find(u"//");
  if (slashes != String::npos) pathAt = std::min(head.find(u'/', slashes + 2), head.size());
  const String cleaned = head.substr(0, pathAt) + RemoveDotSegments(head.substr(pathAt));

  static const char16_t kHex[] = u"0123456789ABCDEF";
  String out;
  for (const unsigned char c : UTF8Encode(cleaned)) {
    if (c <= 0x20 || c >= 0x7F) {
      out += u'%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  // An existing %XX stays as it is: '%' itself is never escaped.
  return out + tail;
}

// ---- TReadFileThread

TReadFileThread::TReadFileThread(std::shared_ptr<TInternetClientCore> core, std::shared_ptr<const TInternetSession> session,
                                 bool multiThreaded, int32_t timeOutMs, TInetInfo info)
    : FCore(std::move(core)), FHInternet(std::move(session)), FInetInfo(std::move(info)), FMultiThreaded(multiThreaded),
      FTimeOutMs(timeOutMs) {}

TReadFileThread::~TReadFileThread() = default;

void TReadFileThread::NotifyProgress() {
  auto handle = [this] {
    FCore->ThreadList.LockList();
    if (TInternetClient* client = ownerClient()) client->HandleProgress(this);
    FCore->ThreadList.UnLockList();
  };
  if (FMultiThreaded)
    handle();
  else
    Synchronize(handle);
}

void TReadFileThread::NotifyCompletion() {
  auto handle = [this] {
    const bool onMain = IsMainThread();
    TInternetClient* client = nullptr;
    FCore->ThreadList.LockList();
    if (TInternetClient* owner = ownerClient()) {
      owner->HandleCompletion(this);
      // An event may have freed or deactivated the client: then its owner is clear.
      client = ownerClient();
      if (client && !onMain) {
        std::lock_guard<std::mutex> g(FCore->BusyLock);
        ++FCore->Busy;
      }
    }
    FCore->ThreadList.UnLockList();
    if (!client) return;
    client->StartQueuedRequests();
    if (!onMain) {
      std::lock_guard<std::mutex> g(FCore->BusyLock);
      if (--FCore->Busy == 0) FCore->BusyDone.notify_all();
    }
  };
  if (FMultiThreaded)
    handle();
  else
    Synchronize(handle);
}

void TReadFileThread::Execute() {
  struct TUnregister {
    TReadFileThread* Worker;
    ~TUnregister() {
      TLiveWorkers& live = LiveWorkers();
      std::lock_guard<std::mutex> g(live.Lock);
      live.Workers.erase(Worker);
      live.Changed.notify_all();
    }
  } unregister{this};

  std::string referrer;
  {
    std::lock_guard<std::recursive_mutex> g(UnitLock());
    if (!ownerClient()) return;
    referrer = UTF8Encode(FInetInfo.referrer);
  }
  NotifyProgress();
  if (ownerClient() && !Terminated()) Transfer(referrer);
  NotifyCompletion();
}

void TReadFileThread::Transfer(const std::string& referrer) {
  const String& url = FInetInfo.url;
  TServerPortAuth parts;
  SplitServerPortAuth(url, parts);
  if (parts.Server.empty() || !FHInternet) return;
  const bool secure = LowerCase(url.substr(0, 6)) == u"https:";

  CURL* curl = curl_easy_init();
  if (!curl) return;
  struct TGuard {
    CURL* Handle;
    ~TGuard() { curl_easy_cleanup(Handle); }
  } guard{curl};

  TInetTransferSettings settings;
  settings.UserAgent = FHInternet->UserAgent;
  // A referrer is the page's own address: one holding a line break or NUL would add headers.
  if (!HasLineBreakOrNul(referrer)) settings.Referrer = referrer;
  settings.BypassProxy = FInetInfo.ignoreProxy;
  settings.ProxyUser = UTF8Encode(FInetInfo.proxyUser);
  settings.ProxyPass = UTF8Encode(FInetInfo.proxyPass);
  const std::string address = InetTransferAddress(secure, parts);
  const std::string user = UTF8Encode(parts.AuthUser), pass = UTF8Encode(parts.AuthPass);
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  InetSetTransferOptions(curl, settings);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kBlockSize));
  if (!user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, pass.c_str());
  }
  if (FTimeOutMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FTimeOutMs));

  // The same additional header lines for a POST and a GET.
  TCurlList headers;
  headers.Add("Expect:");
  bool ownContentType = false;
  for (const std::string& line : HeaderLines(FInetInfo.additionalHeaders)) {
    std::string ignored;
    if (InetHeaderValue(line, "Content-Type", ignored)) ownContentType = true;
    headers.Add(line);
  }
  const bool post = !FInetInfo.uploadData.empty();
  if (post) {
    if (!ownContentType) headers.Add("Content-Type:");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(FInetInfo.uploadData.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, FInetInfo.uploadData.data());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.List);

  struct TState {
    TReadFileThread* Worker;
    uint64_t LastByte;
    std::vector<std::string> Headers;  // of the latest response
  } state{this, GetTickCount64(), {}};

  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* s = static_cast<TState*>(user);
    const size_t total = size * count;
    s->LastByte = GetTickCount64();
    for (size_t done = 0; done < total;) {
      if (s->Worker->Terminated() || !s->Worker->ownerClient()) return 0;
      const size_t n = std::min(total - done, kBlockSize);
      s->Worker->FInetInfo.data.append(data + done, n);
      done += n;
      s->Worker->NotifyProgress();
    }
    return total;
  });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* s = static_cast<TState*>(user);
    s->LastByte = GetTickCount64();
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) s->Headers.clear();
    if (!line.empty()) s->Headers.push_back(std::move(line));
    return size * count;
  });
  // Ends the transfer when the worker is asked to, or when no byte came for the time-out.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION,
                   +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                     auto* s = static_cast<TState*>(user);
                     if (s->Worker->Terminated() || !s->Worker->ownerClient()) return 1;
                     const int32_t limit = s->Worker->FTimeOutMs;
                     return limit > 0 && GetTickCount64() - s->LastByte > static_cast<uint64_t>(limit) ? 1 : 0;
                   });

  TInetServerSlot slot(parts);
  while (!slot.Acquire(GetTickCount64() + 100))
    if (Terminated() || !ownerClient()) return;
  state.LastByte = GetTickCount64();
  curl_easy_perform(curl);
  FInetInfo.uploadData.clear();

  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (code <= 0 || state.Headers.empty()) return;
  FStatus = IntToStr(static_cast<int>(code));
  std::string value;
  for (const auto& line : state.Headers)
    if (InetHeaderValue(line, "Content-Type", value)) FContentType = value.size() <= kMaxHeaderText ? AnsiToString(value) : String();
}

// ---- TInternetClient

TInternetClient::TInternetClient(TComponent* owner) : TComponent(owner), FCore(std::make_shared<TInternetClientCore>()) {}

TInternetClient::~TInternetClient() {
  Deactivate();
  // A worker that completed a request may still be starting queued ones on its own thread.
  std::unique_lock<std::mutex> g(FCore->BusyLock);
  FCore->BusyDone.wait(g, [this] { return FCore->Busy == 0; });
}

bool TInternetClient::Active() const { return FhInternet != nullptr; }

void TInternetClient::SetActive(bool value) {
  if (value)
    Activate();
  else
    Deactivate();
}

void TInternetClient::Activate() {
  std::lock_guard<std::recursive_mutex> g(UnitLock());
  if (FhInternet) return;
  auto session = std::make_shared<TInternetSession>();
  session->UserAgent = UTF8Encode(FUserAgent);
  FhInternet = std::move(session);
}

void TInternetClient::Deactivate() {
  std::lock_guard<std::recursive_mutex> g(UnitLock());
  TObjectList* list = FCore->ThreadList.LockList();
  for (int i = 0; i < list->Count(); ++i) {
    auto* worker = static_cast<TReadFileThread*>(list->Items(i));
    worker->SetOwnerClient(nullptr);
    worker->Terminate();
  }
  list->Clear();
  {
    TDownloadQueue* queue = FDownloadQueue.Lock();
    while (queue->Count() > 0) queue->DeQueue();
    FDownloadQueue.UnLock();
  }
  FCore->ThreadList.UnLockList();
  FhInternet.reset();
}

void TInternetClient::DownloadURL(const String& url, intptr_t context, const String& referrer, const RawByteString& uploadData,
                                  TStrings* additionalHeader) {
  TDownloadQueueItem item;
  item.url = url;
  item.referrer = referrer;
  item.uploadData = uploadData;
  if (additionalHeader) item.additionnalHeaders = additionalHeader->CommaText();
  item.context = context;
  TDownloadQueue* queue = FDownloadQueue.Lock();
  queue->EnQueue(std::move(item));
  FDownloadQueue.UnLock();
  StartQueuedRequests();
}

void TInternetClient::SetMaxThreadCount(int value) {
  FMaxThreadCount = value < 1 ? 1 : value;
  StartQueuedRequests();
}

int TInternetClient::QueuedCount() {
  const int n = FDownloadQueue.Lock()->Count();
  FDownloadQueue.UnLock();
  return n;
}

int TInternetClient::ThreadCount() {
  const int n = FCore->ThreadList.LockList()->Count();
  FCore->ThreadList.UnLockList();
  return n;
}

void TInternetClient::StartQueuedRequests() {
  for (;;) {
    if (ThreadCount() >= FMaxThreadCount) return;
    TDownloadQueueItem item;
    {
      TDownloadQueue* queue = FDownloadQueue.Lock();
      const bool empty = queue->Count() == 0;
      if (!empty) item = queue->DeQueue();
      FDownloadQueue.UnLock();
      if (empty) return;
    }
    TInetInfo info;
    info.url = CanonicalizeURL(item.url);
    info.referrer = item.referrer;
    info.uploadData = std::move(item.uploadData);
    info.additionalHeaders = item.additionnalHeaders;
    info.ignoreProxy = FIgnoreProxy;
    info.proxyUser = FProxyUser;
    info.proxyPass = FProxyPass;
    info.context = item.context;
    auto* worker = new TReadFileThread(FCore, FhInternet, FMultiThreaded, FTimeOut, std::move(info));
    worker->SetOwnerClient(this);
    FCore->ThreadList.Add(worker);
    bool started = false;
    {
      std::lock_guard<std::recursive_mutex> g(UnitLock());
      if (FhInternet) {
        worker->SetFreeOnTerminate(true);
        {
          TLiveWorkers& live = LiveWorkers();
          std::lock_guard<std::mutex> lg(live.Lock);
          live.Workers.insert(worker);
        }
        worker->Start();
        started = true;
      }
    }
    if (!started) {
      // Inactive: the request ends at once on this thread, with empty data.
      HandleCompletion(worker);
      delete worker;
    }
  }
}

void TInternetClient::HandleProgress(TReadFileThread* worker) {
  TObjectList* list = worker->FCore->ThreadList.LockList();
  if (list->IndexOf(worker) >= 0 && OnDownloadProgress) {
    const TDownloadEvent handler = OnDownloadProgress;
    handler(worker->FInetInfo.url, worker->FInetInfo.data, worker->FInetInfo.context);
  }
  worker->FCore->ThreadList.UnLockList();
}

void TInternetClient::HandleCompletion(TReadFileThread* worker) {
  // The core outlives this client when an event frees it.
  const std::shared_ptr<TInternetClientCore> core = worker->FCore;
  TObjectList* list = core->ThreadList.LockList();
  if (list->IndexOf(worker) >= 0) {
    const TInetInfo& info = worker->FInetInfo;
    const TDownloadEvent terminated = OnDownloadTerminated;
    const TDownloadEventEx terminatedEx = OnDownloadTerminatedEx;
    if (terminated) terminated(info.url, info.data, info.context);
    // The first event may have freed or deactivated the client (the worker left the list then).
    if (terminatedEx && list->IndexOf(worker) >= 0)
      terminatedEx(info.url, info.data, worker->FContentType, worker->FStatus, info.context);
    list->Remove(worker);
  }
  core->ThreadList.UnLockList();
}

// ---- unit

void InitCInternetClient() {
  if (!gUnitLock) gUnitLock = new std::recursive_mutex();
}

void FiniCInternetClient() {
  TLiveWorkers& live = LiveWorkers();
  const uint64_t deadline = GetTickCount64() + kShutdownWaitMs;
  std::unique_lock<std::mutex> g(live.Lock);
  for (TReadFileThread* worker : live.Workers) worker->Terminate();
  while (!live.Workers.empty() && GetTickCount64() < deadline) {
    if (IsMainThread()) {
      // A worker waiting for the main thread ends once its call has run.
      g.unlock();
      ProcessMainThreadQueue();
      WaitForMainThreadWork(5);
      g.lock();
    } else {
      live.Changed.wait_for(g, std::chrono::milliseconds(20));
    }
  }
  // The lock itself stays: a worker past the deadline may still take it.
}

}  // namespace vt
