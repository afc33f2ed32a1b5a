// UWorkerThreadPool: short pieces of background work on a small process-wide pool of 2 to 4
// worker threads, and a parallel loop over an index range on top of it.
//
// The pool is created by the module's start-up step and stopped by its shut-down step (a wait of
// up to 500 ms); it is never created on demand, and after shut-down queued units are dropped.
// Workers take units from one FIFO (the stand-in for the completion port of the original
// platform). An `Exception` escaping a unit never ends its worker: it is collected and raised
// again on the main thread through the main-thread queue, once per exception, the most recent
// first when several wait. Other thrown objects are discarded.
//
// A worker that blocks on the pool would deadlock a pool this small, so `ParallelFor` called on a
// worker runs its loop inline on that worker (the futures of UFutures do the same for their fill).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "Libraries/UThreadSynch.h"
#include "Libraries/XCollections.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Threads.h"

namespace vt {

// A unit of work; the queued copy keeps its captured state alive until it has run (or is dropped).
using TAnonymousWorkUnit = std::function<void()>;
// The body of a parallel loop, called with the loop index.
using TAnonymousForWorkUnit = std::function<void(int32_t)>;

class TWorkerPort;  // the queue the workers wait on (defined in the .cpp)
class TWorkerThreadPool;

// One worker: created running, frees itself when its thread ends.
class TWorkerThread final : public TThread {
  VT_CLASS(TWorkerThread, TThread)
 public:
  explicit TWorkerThread(TWorkerThreadPool* aPool);
  ~TWorkerThread() override;

 protected:
  void Execute() override;

 private:
  TWorkerThreadPool* FWorkerThreadPool;
  std::shared_ptr<TWorkerPort> FIOCP;
};

// The pool. One exists at a time (a second raises the assertion of the unit); use the module
// functions below rather than the class. Thread-safe.
class TWorkerThreadPool : public TObject {
  VT_CLASS(TWorkerThreadPool, TObject)
 public:
  explicit TWorkerThreadPool(int32_t initialThreadCount);
  // Marks the remaining workers terminated (each ends after its current unit), closes the queue
  // (waiting workers end, units not yet taken are dropped) and frees the exceptions not raised.
  ~TWorkerThreadPool() override;

  // Queues the unit (any thread).
  void QueueWork(TAnonymousWorkUnit workUnit);
  // Raises on the calling thread the most recently collected exception (nothing when none).
  void RaiseExceptions();
  // The workers still alive (they leave the list as they really end).
  int LiveThreadCount();

 private:
  friend class TWorkerThread;
  friend void StopWorkerThreads(int32_t timeOutMs);
  friend void HandleWorkUnitException(std::exception_ptr error, bool terminating);
  void SetThreadCount(int32_t count);
  void RemoveThread(TWorkerThread* thread);
  void AddException(std::exception_ptr error);
  void PostStop();

  // The live workers, in creation order. They free themselves: the list never frees one.
  TSimpleObjectList<TWorkerThread> FThreads;
  // Exceptions waiting to be raised on the main thread (freed with the pool when not raised).
  std::vector<std::exception_ptr> FExceptions;
  std::shared_ptr<TWorkerPort> FIOCP;
};

// The processors the process may run on: CPUs 0 to 31 of its affinity mask, at least 1.
int32_t GetProcessorCount();
// The same count from the first 64 bits of an affinity mask (bits above 31 are not counted).
int32_t ProcessorCountOfMask(uint64_t mask);
// The workers a pool gets for a processor count: the count clamped between 2 and 4.
int32_t DefaultWorkerThreadCount(int32_t processorCount);

// The global pool (null before start-up and after shut-down), and the workers asked for so far.
TWorkerThreadPool* GlobalWorkerPool();
int32_t WorkerThreadCount();
// True on a thread of the pool.
bool IsWorkerPoolThread();

// Queues the unit on the global pool; without a pool it is dropped without running.
void QueueWorkUnit(TAnonymousWorkUnit workUnit);

// The state shared by the units of one parallel loop. The units own it with the caller, so a
// caller that stops waiting leaves nothing behind on its stack.
struct TParallelForContext;
using PParallelForContext = std::shared_ptr<TParallelForContext>;
// Queues the unit for index i of the loop whose body and countdown the context holds.
void QueueForWorkUnit(int32_t i, const PParallelForContext& context);

inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

// Runs `workUnit` once per index from `first` to `last` on the pool and waits, at most
// `timeOutMs` (INFINITE: no limit). Nothing is reported when the wait times out: the indices not
// started by then are skipped, and ParallelFor returns once the bodies already running have
// ended, so a body may use the caller's stack. An exception of a body goes to the main thread
// like any unit's; the other indices still run. On a worker thread, or without a pool, the loop
// runs inline on the calling thread (in increasing order, until the time-out).
void ParallelFor(int32_t first, int32_t last, const TAnonymousForWorkUnit& workUnit, uint32_t timeOutMs = INFINITE);

// Asks every worker to stop and waits for them, polling every 50 ms; at most `timeOutMs`
// (0 or less: until every worker has gone).
void StopWorkerThreads(int32_t timeOutMs);

// An exception that escaped a unit, as a worker handles it: discarded when the worker is
// terminating, when it is no `Exception` or when there is no pool; else collected and raised
// later on the main thread.
void HandleWorkUnitException(std::exception_ptr error, bool terminating);

// Module start-up: the global pool with DefaultWorkerThreadCount of the processor count (the
// argument stands in for GetProcessorCount). Module shut-down: stop with 500 ms, then free.
void CreateGlobalWorkerPool();
void CreateGlobalWorkerPool(int32_t processorCount);
void FreeGlobalWorkerPool();

}  // namespace vt
