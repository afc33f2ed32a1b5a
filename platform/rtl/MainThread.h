// MainThread: the main-thread queue. Work that must run on the main thread (the platform's
// Synchronize and Queue, posted window messages, timer ticks) is put on one FIFO queue from any
// thread and run by the main thread: by the program's event loop (which installs a wake-up hook)
// or, in tests, by an explicit `ProcessMainThreadQueue` pump.
//
// Posted messages go to a message target by handle, never by pointer: a target that is freed
// unregisters its handle, and messages still queued for it are dropped when their turn comes.
#pragma once

#include <functional>
#include <thread>

#include "platform/rtl/Types.h"

namespace vt {

// Records the calling thread as the main thread (the program's main and each test main call it
// first).
void InitMainThread();
bool IsMainThread();
std::thread::id MainThreadID();

// Runs `proc` later on the main thread (after what is queued already). Any thread.
void QueueToMainThread(std::function<void()> proc);
// Runs `proc` on the main thread and waits for it: at once when called from the main thread,
// else queued; an exception raised by `proc` is raised again in the caller. Gives up waiting
// and returns false when `timeoutMs` (>= 0) passes first; the proc then still runs later.
bool SynchronizeWithMainThread(const std::function<void()>& proc, int timeoutMs = -1);

// Runs what is queued, in order, up to the given count (all when negative). Items queued while
// it runs wait for the next call. Returns the count run. Main thread only. An exception from an
// item goes to the main-thread exception hook (default: rethrown to the caller after the item).
int ProcessMainThreadQueue(int maxItems = -1);
// Waits up to timeoutMs for queued work (a test helper); true when something is queued.
bool WaitForMainThreadWork(int timeoutMs);
int MainThreadQueueLength();

// The event loop's wake-up: called (from any thread) each time an item is queued.
void SetMainThreadWakeup(std::function<void()> wakeup);
// Where an exception raised by a queued item goes; the default rethrows it.
void SetMainThreadExceptionHook(std::function<void(std::exception_ptr)> hook);

// ---- posted messages

using THandle = uint64_t;  // 0 = no target

struct TMessage {
  uint32_t Msg = 0;
  uint64_t WParam = 0;
  int64_t LParam = 0;
  int64_t Result = 0;
};

enum : uint32_t { WM_USER = 0x0400 };

// A receiver of posted messages. Its handle is valid from construction to destruction.
class TMessageTarget {
 public:
  TMessageTarget();
  virtual ~TMessageTarget();
  TMessageTarget(const TMessageTarget&) = delete;
  TMessageTarget& operator=(const TMessageTarget&) = delete;
  THandle Handle() const { return FHandle; }
  // Runs on the main thread for each message posted to the handle.
  virtual void HandleMessage(TMessage& message) = 0;

 private:
  THandle FHandle;
};

// Posts a message to the target's queue; false when the handle is not (or no longer) valid.
bool PostMessage(THandle target, uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);
// Delivers a message at once when on the main thread (else like SynchronizeWithMainThread);
// returns the message's Result, 0 for an invalid handle.
int64_t SendMessage(THandle target, uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);
bool IsValidMessageTarget(THandle target);
// Drops the queued messages of a target (with msg 0: all of its messages). Returns the count.
int RemovePostedMessages(THandle target, uint32_t msg = 0);

}  // namespace vt
