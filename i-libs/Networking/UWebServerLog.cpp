#include "Networking/UWebServerLog.h"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "NetConstants.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

constexpr int kShutdownWaitMS = 3000;

// A mutex-guarded free list of records.
template <class T>
class TRecordPool {
 public:
  std::unique_ptr<T> Take() {
    std::lock_guard guard(FLock);
    if (FFree.empty()) return std::make_unique<T>();
    std::unique_ptr<T> r = std::move(FFree.back());
    FFree.pop_back();
    return r;
  }
  void Give(std::unique_ptr<T> r) {
    *r = T();
    std::lock_guard guard(FLock);
    FFree.push_back(std::move(r));
  }
  void Clear() {
    std::lock_guard guard(FLock);
    FFree.clear();
  }

 private:
  std::mutex FLock;
  std::vector<std::unique_ptr<T>> FFree;
};

// The port and what the consumer thread shares with the shut-down: kept alive by both.
struct TWebLogPort {
  std::mutex Lock;
  std::condition_variable Ready;
  std::deque<std::pair<int, void*>> Queue;
  bool Closed = false;
  std::atomic<int> WorkInProgress{0};
  std::unique_ptr<TWebLogConsumer> Consumer;
  TRecordPool<TWebLogStartRecord> StartPool;
  TRecordPool<TWebLogEndRecord> EndPool;

  ~TWebLogPort() {
    for (auto& [kind, record] : Queue) {
      if (kind == 1) delete static_cast<TWebLogStartRecord*>(record);
      else delete static_cast<TWebLogEndRecord*>(record);
    }
  }
  void Post(int kind, void* record) {
    {
      std::lock_guard guard(Lock);
      ++WorkInProgress;
      Queue.emplace_back(kind, record);
    }
    Ready.notify_one();
  }
  void Run() {
    for (;;) {
      std::pair<int, void*> item;
      {
        std::unique_lock guard(Lock);
        Ready.wait(guard, [this] { return Closed || !Queue.empty(); });
        if (Queue.empty()) return;
        item = Queue.front();
        Queue.pop_front();
      }
      try {
        if (item.first == 1) {
          std::unique_ptr<TWebLogStartRecord> r(static_cast<TWebLogStartRecord*>(item.second));
          Consumer->ConsumeStart(*r);
          StartPool.Give(std::move(r));
        } else {
          std::unique_ptr<TWebLogEndRecord> r(static_cast<TWebLogEndRecord*>(item.second));
          Consumer->ConsumeEnd(*r);
          EndPool.Give(std::move(r));
        }
      } catch (...) {
        // A consumer that fails loses that record, never the log.
      }
      --WorkInProgress;
    }
  }
};

struct TWebLogState {
  std::mutex OpenLock;  // serialises opening and shutting down
  std::shared_ptr<TWebLogPort> Port;
  std::atomic<uint64_t> Handle{0};
  std::atomic<uint64_t> CheckCopy{0};
  std::atomic<int64_t> Counter{0};
  // The time cache: the UTC time read at a millisecond tick.
  std::mutex TimeLock;
  uint64_t TimeTick = 0;
  TSystemTime Time;
};

TWebLogState& State() {
  static TWebLogState state;
  return state;
}

TSystemTime ReadUTCTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  TSystemTime t;
  t.wYear = static_cast<uint16_t>(parts.tm_year + 1900);
  t.wMonth = static_cast<uint16_t>(parts.tm_mon + 1);
  t.wDayOfWeek = static_cast<uint16_t>(parts.tm_wday);
  t.wDay = static_cast<uint16_t>(parts.tm_mday);
  t.wHour = static_cast<uint16_t>(parts.tm_hour);
  t.wMinute = static_cast<uint16_t>(parts.tm_min);
  t.wSecond = static_cast<uint16_t>(parts.tm_sec);
  t.wMilliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
  return t;
}

TSystemTime CachedTime() {
  TWebLogState& s = State();
  const uint64_t tick = GetTickCount64();
  std::lock_guard guard(s.TimeLock);
  if (tick != s.TimeTick) {
    s.Time = ReadUTCTime();
    s.TimeTick = tick;
  }
  return s.Time;
}

// The open port after the handle check, or null while the log is closed.
std::shared_ptr<TWebLogPort> CheckedPort() {
  TWebLogState& s = State();
  if (s.Handle.load() == 0) return nullptr;
  // Under the lock, so a shut-down between reading the handle and its check copy is no mismatch.
  std::lock_guard guard(s.OpenLock);
  const uint64_t handle = s.Handle.load();
  if (handle == 0) return nullptr;
  VT_ASSERT((s.CheckCopy.load() ^ VT_WEBLOG_CHECK_CONSTANT) == handle);
  return s.Port;
}

TWebLogEndRecord* FillEnd(TWebLogPort& port, int64_t requestNumber, TWebResponse* response) {
  std::unique_ptr<TWebLogEndRecord> r = port.EndPool.Take();
  r->RequestNumber = requestNumber;
  r->ProcessingTime = static_cast<int32_t>(response->ProcessingTime());
  r->Status = response->StatusCode();
  r->ContentSize = static_cast<int32_t>(response->ContentData().size());
  return r.release();
}

}  // namespace

void OpenWebServerLog(std::unique_ptr<TWebLogConsumer> consumer) {
  TWebLogState& s = State();
  std::lock_guard guard(s.OpenLock);
  if (s.Handle.load() != 0) throw Exception(u"OpenWebServerLog : the web server log is open already");
  auto port = std::make_shared<TWebLogPort>();
  port->Consumer = std::move(consumer);
  std::thread([port] {
    SetCurrentThreadName(u"WebServerLog");
    port->Run();
  }).detach();
  s.Port = port;
  const uint64_t handle = reinterpret_cast<uintptr_t>(port.get());
  s.CheckCopy.store(handle ^ VT_WEBLOG_CHECK_CONSTANT);
  s.Handle.store(handle);
}

bool WebServerLogOpen() { return State().Handle.load() != 0; }

int64_t LogRequestStart(TWebRequest* request) {
  const int64_t number = ++State().Counter;
  const std::shared_ptr<TWebLogPort> port = CheckedPort();
  if (!port) return number;
  std::unique_ptr<TWebLogStartRecord> r = port->StartPool.Take();
  r->RequestNumber = number;
  r->Time = CachedTime();
  r->RemoteIP = request->RemoteIP();
  r->Secure = request->Secure();
  r->Method = request->MethodVerb();
  r->URL = request->RawURL();
  r->Host = request->Header(u"Host");
  r->Referer = request->Header(u"Referer");
  r->UserAgent = request->Header(u"User-Agent");
  r->ContentLength = static_cast<int32_t>(request->ContentLength());
  if (r->ContentLength > 0) r->Content = request->ContentData();
  r->ThreadID = static_cast<uint32_t>(CurrentThreadId());
  port->Post(1, r.release());
  return number;
}

void LogRequestEnd(int64_t requestNumber, TWebResponse* response) {
  const std::shared_ptr<TWebLogPort> port = CheckedPort();
  if (!port) return;
  TWebLogEndRecord* r = FillEnd(*port, requestNumber, response);
  if (response->HasHint(shLogAsException)) r->Text = UTF8Decode(response->ContentData());
  port->Post(2, r);
}

void LogRequestException(int64_t requestNumber, TWebResponse* response, const Exception& e, const RawByteString& extra) {
  const std::shared_ptr<TWebLogPort> port = CheckedPort();
  if (!port) return;
  TWebLogEndRecord* r = FillEnd(*port, requestNumber, response);
  r->Data = extra;
  r->Text = String(e.ClassName()) + u": " + e.Message;
  port->Post(2, r);
}

void ShutdownWebServerLog() {
  TWebLogState& s = State();
  std::shared_ptr<TWebLogPort> port;
  {
    std::lock_guard guard(s.OpenLock);
    if (s.Handle.exchange(0) == 0) return;
    s.CheckCopy.store(0);
    port = std::move(s.Port);
  }
  {
    std::lock_guard guard(port->Lock);
    port->Closed = true;
  }
  port->Ready.notify_all();
  const uint64_t start = GetTickCount64();
  while (port->WorkInProgress.load() > 0 && GetTickCount64() - start < kShutdownWaitMS) Sleep(10);
  port->StartPool.Clear();
  port->EndPool.Clear();
  // The consumer goes with the last reference: now, or when a consumer still busy returns.
}

uint64_t WebServerLogCheckCopy() { return State().CheckCopy.load(); }
void SetWebServerLogCheckCopy(uint64_t value) { State().CheckCopy.store(value); }

void FiniWebServerLog() { ShutdownWebServerLog(); }

}  // namespace vt
