// The worker pool. The completion port of the original platform is a post queue of messages
// (run a unit, or stop) that the workers wait on; closing it wakes every waiter with a
// failed wait and drops the units not yet taken. Workers share the queue with the pool, so a
// worker that outlives the pool (it was still running a unit at shut-down) still finds it.
#include "Libraries/UWorkerThreadPool.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "Libraries/Strings.h"
#include "Libraries/UMath.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/PostQueue.h"

namespace vt {

VT_IMPLEMENT_CLASS(TWorkerThread, TThread)
VT_IMPLEMENT_CLASS(TWorkerThreadPool, TObject)

enum TPortMessageKind : int { pmRunUnit = 1, pmStop = 2 };

struct TPortMessage {
  int Kind = 0;
  TAnonymousWorkUnit Unit;
};

class TWorkerPort {
 public:
  // A message posted after the close is dropped here, outside the queue's lock (a unit's
  // captures may do work as they go).
  void Post(TPortMessage message) { FMessages.Post(std::move(message)); }

  // Waits for the next message; false once the port is closed.
  bool Get(TPortMessage& message) { return FMessages.Wait(message) == twItem; }

  // Closes the port and drops the units not yet taken.
  void Close() {
    FTerminated = true;
    std::deque<TPortMessage> dropped = FMessages.CloseAndDrain();
  }

  // Set when the pool is destroyed: every worker still alive counts as terminated.
  bool Terminated() const { return FTerminated.load(); }

 private:
  TPostQueue<TPortMessage> FMessages;
  std::atomic<bool> FTerminated{false};
};

struct TParallelForContext {
  explicit TParallelForContext(TAnonymousForWorkUnit body, int32_t count) : Body(std::move(body)), Remaining(count) {}
  const TAnonymousForWorkUnit Body;
  std::mutex Lock;
  std::condition_variable Changed;
  int32_t Remaining;     // units not yet finished (run or dropped)
  int32_t Running = 0;   // bodies running now
  bool Abandoned = false;  // the caller stopped waiting: bodies not started are skipped
};

namespace {

TClassLock WorkerPoolLock;
std::atomic<TWorkerThreadPool*> gGlobalWorkerPool{nullptr};
std::atomic<int32_t> gWorkerThreadCount{0};
thread_local bool tIsWorkerThread = false;

constexpr int kStopPollMs = 50;
constexpr int32_t kShutDownWaitMs = 500;

// Holds one unit's place in the countdown of its loop: the last copy of a unit going away (after
// its body ran, or unrun when the queue dropped it) counts it as finished.
struct TForTicket {
  explicit TForTicket(PParallelForContext context) : Context(std::move(context)) {}
  ~TForTicket() {
    std::lock_guard<std::mutex> g(Context->Lock);
    if (--Context->Remaining == 0) Context->Changed.notify_all();
  }
  TForTicket(const TForTicket&) = delete;
  TForTicket& operator=(const TForTicket&) = delete;
  PParallelForContext Context;
};

void RunForBody(TParallelForContext& context, int32_t i) {
  {
    std::lock_guard<std::mutex> g(context.Lock);
    if (context.Abandoned) return;
    ++context.Running;
  }
  struct TRunningGuard {
    TParallelForContext& C;
    ~TRunningGuard() {
      std::lock_guard<std::mutex> g(C.Lock);
      if (--C.Running == 0) C.Changed.notify_all();
    }
  } running{context};
  context.Body(i);
}

void RunLoopInline(int32_t first, int32_t last, const TAnonymousForWorkUnit& workUnit, uint32_t timeOutMs) {
  const uint64_t start = GetTickCount64();
  for (int64_t i = first; i <= last; ++i) {
    if (timeOutMs != INFINITE && GetTickCount64() - start >= timeOutMs) return;
    try {
      workUnit(static_cast<int32_t>(i));
    } catch (...) {
      HandleWorkUnitException(std::current_exception(), false);
    }
  }
}

}  // namespace

// ---- TWorkerThread

TWorkerThread::TWorkerThread(TWorkerThreadPool* aPool) : FWorkerThreadPool(aPool), FIOCP(aPool->FIOCP) {
  SetFreeOnTerminate(true);
  Start();
}

TWorkerThread::~TWorkerThread() {
  TClassLockGuard g(WorkerPoolLock);
  if (TWorkerThreadPool* pool = gGlobalWorkerPool.load()) pool->RemoveThread(this);
}

void TWorkerThread::Execute() {
  tIsWorkerThread = true;
  while (!Terminated() && !FIOCP->Terminated()) {
    TPortMessage message;
    if (!FIOCP->Get(message)) break;
    if (message.Kind == pmStop) break;
    try {
      message.Unit();
    } catch (...) {
      HandleWorkUnitException(std::current_exception(), Terminated() || FIOCP->Terminated());
    }
    message.Unit = nullptr;  // the reference the message carried
  }
}

// ---- TWorkerThreadPool

TWorkerThreadPool::TWorkerThreadPool(int32_t initialThreadCount) {
  VT_ASSERT(gGlobalWorkerPool.load() == nullptr);
  FIOCP = std::make_shared<TWorkerPort>();
  SetThreadCount(initialThreadCount);
}

TWorkerThreadPool::~TWorkerThreadPool() {
  std::vector<std::exception_ptr> unraised;
  {
    TClassLockGuard g(WorkerPoolLock);
    if (gGlobalWorkerPool.load() == this) gGlobalWorkerPool = nullptr;
    // The workers are not touched: one may be freeing itself right now. Closing the port marks
    // every one of them terminated and wakes those that wait.
    FThreads.ExtractAll();
    unraised.swap(FExceptions);
  }
  FIOCP->Close();
}

void TWorkerThreadPool::SetThreadCount(int32_t count) {
  while (gWorkerThreadCount.load() < count) {
    auto* worker = new TWorkerThread(this);
    NameThreadForDebugger("Worker" + IntToStrRaw(gWorkerThreadCount.load()), worker->ThreadID());
    FThreads.Add(worker);
    ++gWorkerThreadCount;
  }
  while (gWorkerThreadCount.load() > count) {
    PostStop();
    --gWorkerThreadCount;
  }
}

void TWorkerThreadPool::RemoveThread(TWorkerThread* thread) {
  FThreads.Extract(thread);
}

void TWorkerThreadPool::AddException(std::exception_ptr error) { FExceptions.push_back(std::move(error)); }

void TWorkerThreadPool::PostStop() { FIOCP->Post(TPortMessage{pmStop, nullptr}); }

void TWorkerThreadPool::QueueWork(TAnonymousWorkUnit workUnit) {
  FIOCP->Post(TPortMessage{pmRunUnit, std::move(workUnit)});
}

void TWorkerThreadPool::RaiseExceptions() {
  std::exception_ptr last;
  {
    TClassLockGuard g(WorkerPoolLock);
    if (FExceptions.empty()) return;
    last = std::move(FExceptions.back());
    FExceptions.pop_back();
  }
  std::rethrow_exception(last);
}

int TWorkerThreadPool::LiveThreadCount() {
  TClassLockGuard g(WorkerPoolLock);
  return FThreads.Count();
}

// ---- module functions

int32_t ProcessorCountOfMask(uint64_t mask) {
  const int32_t n = std::popcount(mask & 0xFFFFFFFFu);
  return n == 0 ? 1 : n;
}

int32_t GetProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= uint64_t{1} << cpu;
  return ProcessorCountOfMask(mask);
}

int32_t DefaultWorkerThreadCount(int32_t processorCount) { return ClampInteger(processorCount, 2, 4); }

TWorkerThreadPool* GlobalWorkerPool() {
  TClassLockGuard g(WorkerPoolLock);
  return gGlobalWorkerPool.load();
}

int32_t WorkerThreadCount() { return gWorkerThreadCount.load(); }

bool IsWorkerPoolThread() { return tIsWorkerThread; }

void HandleWorkUnitException(std::exception_ptr error, bool terminating) {
  if (terminating || !error) return;
  try {
    std::rethrow_exception(error);
  } catch (const Exception&) {
    // An Exception goes on to the main thread.
  } catch (...) {
    return;
  }
  TClassLockGuard g(WorkerPoolLock);
  TWorkerThreadPool* pool = gGlobalWorkerPool.load();
  if (!pool) return;
  pool->AddException(std::move(error));
  // The pool is freed on the main thread, so the one found there when the call runs is current.
  QueueToMainThread([] {
    if (TWorkerThreadPool* p = gGlobalWorkerPool.load()) p->RaiseExceptions();
  });
}

void QueueWorkUnit(TAnonymousWorkUnit workUnit) {
  TClassLockGuard g(WorkerPoolLock);
  if (TWorkerThreadPool* pool = gGlobalWorkerPool.load()) pool->QueueWork(std::move(workUnit));
}

void QueueForWorkUnit(int32_t i, const PParallelForContext& context) {
  auto ticket = std::make_shared<TForTicket>(context);
  QueueWorkUnit([ticket, i] { RunForBody(*ticket->Context, i); });
}

void ParallelFor(int32_t first, int32_t last, const TAnonymousForWorkUnit& workUnit, uint32_t timeOutMs) {
  const int64_t count = int64_t{last} - first + 1;
  if (count <= 0) return;
  if (IsWorkerPoolThread() || GlobalWorkerPool() == nullptr) {
    RunLoopInline(first, last, workUnit, timeOutMs);
    return;
  }
  auto context = std::make_shared<TParallelForContext>(workUnit, static_cast<int32_t>(count));
  for (int64_t i = first; i <= last; ++i) QueueForWorkUnit(static_cast<int32_t>(i), context);

  std::unique_lock<std::mutex> g(context->Lock);
  const auto finished = [&] { return context->Remaining == 0; };
  if (timeOutMs == INFINITE) {
    context->Changed.wait(g, finished);
  } else if (!context->Changed.wait_for(g, std::chrono::milliseconds(timeOutMs), finished)) {
    context->Abandoned = true;
    context->Changed.wait(g, [&] { return context->Running == 0; });
  }
}

void StopWorkerThreads(int32_t timeOutMs) {
  {
    TClassLockGuard g(WorkerPoolLock);
    if (TWorkerThreadPool* pool = gGlobalWorkerPool.load()) pool->SetThreadCount(0);
  }
  for (;;) {
    {
      TClassLockGuard g(WorkerPoolLock);
      TWorkerThreadPool* pool = gGlobalWorkerPool.load();
      if (!pool || pool->FThreads.Count() == 0) return;
    }
    Sleep(kStopPollMs);
    if (timeOutMs > 0) {
      timeOutMs -= kStopPollMs;
      if (timeOutMs <= 0) return;
    }
  }
}

void CreateGlobalWorkerPool() { CreateGlobalWorkerPool(GetProcessorCount()); }

void CreateGlobalWorkerPool(int32_t processorCount) {
  auto* pool = new TWorkerThreadPool(DefaultWorkerThreadCount(processorCount));
  gGlobalWorkerPool = pool;
}

void FreeGlobalWorkerPool() {
  StopWorkerThreads(kShutDownWaitMs);
  TWorkerThreadPool* pool;
  {
    TClassLockGuard g(WorkerPoolLock);
    pool = gGlobalWorkerPool.exchange(nullptr);
  }
  delete pool;
}

}  // namespace vt
