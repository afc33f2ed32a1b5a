// UThreadSynch: the small thread tools that the worker pool and other modules share: a one-word
// spin lock (`TClassLock`), a self-freeing thread that runs one job (`TAsyncImmediateThread`) and
// the naming of threads for a debugger.
//
// On Linux a thread's name is the kernel's per-thread "comm" (15 bytes), which gdb, ps and top
// show at any time; so "a debugger is attached" is decided once, on the first naming request, and
// the answer here is always yes. Naming the calling thread before anything settled that state
// still does nothing, as it always has.
#pragma once

#include <atomic>
#include <functional>

#include "platform/rtl/Threads.h"
#include "platform/rtl/Types.h"

namespace vt {

// A busy lock for very short critical sections (a pointer test and one call). Not re-entrant; no
// owner is recorded. Usable when zero-initialised (a static or a zeroed field). Any thread.
struct TClassLock {
  std::atomic<int32_t> Locked{0};  // 0 = free, 1 = held

  // Spins two tries between yields of the processor; never sleeps.
  void Lock();
  void Unlock() { Locked.store(0, std::memory_order_release); }
};

// RAII holder of a TClassLock.
class TClassLockGuard {
 public:
  explicit TClassLockGuard(TClassLock& lock) : FLock(lock) { FLock.Lock(); }
  ~TClassLockGuard() { FLock.Unlock(); }
  TClassLockGuard(const TClassLockGuard&) = delete;
  TClassLockGuard& operator=(const TClassLockGuard&) = delete;

 private:
  TClassLock& FLock;
};

// Gives the thread with kernel id `threadId` (a thread of this process) a name shown by
// debuggers and process tools. Settles the "debugger present" state on its first call.
void NameThreadForDebugger(const RawByteString& name, uint32_t threadId);
// Names the calling thread, once the state is settled; before that it does nothing.
void NameCurrentThreadForDebugger(const String& name);

using TProc = std::function<void()>;

// A thread that runs one job at once and frees itself when the job ends; it holds the job until
// then. An exception of the job is kept by the thread object and discarded with it.
class TAsyncImmediateThread final : public TThread {
  VT_CLASS(TAsyncImmediateThread, TThread)
 public:
  // Starts the thread running `job`. The thread owns itself: no pointer to it is handed out.
  static void Create(TProc job);

 protected:
  void Execute() override;

 private:
  explicit TAsyncImmediateThread(TProc job);
  TProc FJob;
};

}  // namespace vt
