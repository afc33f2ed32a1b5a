#include "Networking/UWebServerLog.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "NetConstants.h"
#include "platform/rtl/PostQueue.h"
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

// One posted record: kind 1 a start record, kind 2 an end record.
struct TWebLogItem {
  int Kind = 0;
  std::unique_ptr<TWebLogStartRecord> Start;
  std::unique_ptr<TWebLogEndRecord> End;
};

// The port and what the consumer thread shares with the shut-down: kept alive by both. Records
// posted and not consumed when the port goes are freed with it.
struct TWebLogPort {
  TPostQueue<TWebLogItem> Queue;
  std::atomic<int> WorkInProgress{0};
  std::unique_ptr<TWebLogConsumer> Consumer;
  TRecordPool<TWebLogStartRecord> StartPool;
  TRecordPool<TWebLogEndRecord> EndPool;

  void Post(TWebLogItem item) {
    ++WorkInProgress;
    // Refused once the port is closed: the record is not delivered (it goes with the item).
    if (!Queue.Post(std::move(item))) --WorkInProgress;
  }
  // The consumer thread: every record posted before the close is consumed, then it returns.
  void Run() {
    TWebLogItem item;
    while (Queue.Wait(item) == twItem) {
      try {
        if (item.Kind == 1) {
          Consumer->ConsumeStart(*item.Start);
          StartPool.Give(std::move(item.Start));
        } else {
          Consumer->ConsumeEnd(*item.End);
          EndPool.Give(std::move(item.End));
        }
      } catch (...) {
        // A consumer that fails loses that record, never the log.
      }
      item = TWebLogItem();
      --WorkInProgress;
    }
  }
};

// Set by the consumer thread once it let go of its port: the shut-down that waits for it then
// holds the last reference, and the consumer is freed before the shut-down returns.
struct TWebLogThreadEnd {
  std::mutex Lock;
  std::condition_variable Cond;
  bool Done = false;

  void Set() {
    std::lock_guard guard(Lock);
    Done = true;
    Cond.notify_all();
  }
  // Whether the thread let go before the tick `deadline` (ms).
  bool WaitUntil(uint64_t deadline) {
    std::unique_lock guard(Lock);
    while (!Done) {
      const uint64_t now = GetTickCount64();
      if (now >= deadline) return false;
      Cond.wait_for(guard, std::chrono::milliseconds(deadline - now));
    }
    return true;
  }
};

struct TWebLogState {
  std::mutex OpenLock;  // serialises opening and shutting down
  std::shared_ptr<TWebLogPort> Port;
  std::shared_ptr<TWebLogThreadEnd> ThreadEnd;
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

std::unique_ptr<TWebLogEndRecord> FillEnd(TWebLogPort& port, int64_t requestNumber, TWebResponse* response) {
  std::unique_ptr<TWebLogEndRecord> r = port.EndPool.Take();
  r->RequestNumber = requestNumber;
  r->ProcessingTime = static_cast<int32_t>(response->ProcessingTime());
  r->Status = response->StatusCode();
  r->ContentSize = static_cast<int32_t>(response->ContentData().size());
  return r;
}

}  // namespace

void OpenWebServerLog(std::unique_ptr<TWebLogConsumer> consumer) {
  TWebLogState& s = State();
  std::lock_guard guard(s.OpenLock);
  if (s.Handle.load() != 0) throw Exception(u"OpenWebServerLog : the web server log is open already");
  auto port = std::make_shared<TWebLogPort>();
  port->Consumer = std::move(consumer);
  auto threadEnd = std::make_shared<TWebLogThreadEnd>();
  std::thread([port, threadEnd]() mutable {
    SetCurrentThreadName(u"WebServerLog");
    port->Run();
    port.reset();
    threadEnd->Set();
  }).detach();
  s.Port = port;
  s.ThreadEnd = threadEnd;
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
  port->Post(TWebLogItem{1, std::move(r), nullptr});
  return number;
}

void LogRequestEnd(int64_t requestNumber, TWebResponse* response) {
  const std::shared_ptr<TWebLogPort> port = CheckedPort();
  if (!port) return;
  std::unique_ptr<TWebLogEndRecord> r = FillEnd(*port, requestNumber, response);
  if (response->HasHint(shLogAsException)) r->Text = UTF8Decode(response->ContentData());
  port->Post(TWebLogItem{2, nullptr, std::move(r)});
}

void LogRequestException(int64_t requestNumber, TWebResponse* response, const Exception& e, const RawByteString& extra) {
  const std::shared_ptr<TWebLogPort> port = CheckedPort();
  if (!port) return;
  std::unique_ptr<TWebLogEndRecord> r = FillEnd(*port, requestNumber, response);
  r->Data = extra;
  r->Text = String(e.ClassName()) + u": " + e.Message;
  port->Post(TWebLogItem{2, nullptr, std::move(r)});
}

void ShutdownWebServerLog() {
  TWebLogState& s = State();
  std::shared_ptr<TWebLogPort> port;
  std::shared_ptr<TWebLogThreadEnd> threadEnd;
  {
    std::lock_guard guard(s.OpenLock);
    if (s.Handle.exchange(0) == 0) return;
    s.CheckCopy.store(0);
    port = std::move(s.Port);
    threadEnd = std::move(s.ThreadEnd);
  }
  port->Queue.Close();
  const uint64_t start = GetTickCount64();
  while (port->WorkInProgress.load() > 0 && GetTickCount64() - start < kShutdownWaitMS) Sleep(10);
  port->StartPool.Clear();
  port->EndPool.Clear();
  // The consumer goes with the last reference: here once the consumer thread let go of its own,
  // or, when a consumer is still busy past the wait, as that thread ends.
  threadEnd->WaitUntil(start + kShutdownWaitMS);
}

uint64_t WebServerLogCheckCopy() { return State().CheckCopy.load(); }
void SetWebServerLogCheckCopy(uint64_t value) { State().CheckCopy.store(value); }

void FiniWebServerLog() { ShutdownWebServerLog(); }

}  // namespace vt
