// TimerQueue: the stand-in for the system's timer queues. A queue has one thread of its own that
// calls each timer's callback at its due time and then every period. Callbacks run on that thread
// without any lock held, so they must be short and must not call back into the queue (the
// system's one user only posts a message).
//
// Thread-safe: timers may be created and deleted from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/rtl/Types.h"

namespace vt {

class TTimerQueue {
 public:
  using TCallback = std::function<void()>;

  TTimerQueue();
  // Deletes every timer, waiting until a running callback has returned, and ends the thread.
  ~TTimerQueue();
  TTimerQueue(const TTimerQueue&) = delete;
  TTimerQueue& operator=(const TTimerQueue&) = delete;

  // A timer calling `callback` first after dueMs, then every periodMs (0: once). Returns its
  // handle, never 0.
  NativeUInt CreateTimer(TCallback callback, uint32_t dueMs, uint32_t periodMs);
  // Deletes the timer and waits until a callback of it that is running has returned. False when
  // the handle is unknown (already deleted, or a one-shot timer that has fired).
  bool DeleteTimer(NativeUInt handle);

 private:
  struct TEntry {
    TCallback Callback;
    std::chrono::steady_clock::time_point Due;
    std::chrono::milliseconds Period;
  };
  void Run();

  std::mutex FLock;
  std::condition_variable FChanged;
  std::map<NativeUInt, TEntry> FTimers;
  NativeUInt FNextHandle = 1;
  NativeUInt FRunning = 0;  // the timer whose callback runs now
  bool FStopping = false;
  std::thread FThread;
};

}  // namespace vt
