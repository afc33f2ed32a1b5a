/*
 * Runs timers on one worker thread that sleeps until the earliest due time, then calls that
 * timer's callback. Creating a timer or stopping the queue changes the shared state under FLock
 * and signals FChanged, so Run scans the map again. Callbacks run unlocked; FRunning tells
 * DeleteTimer which one to wait for.
 */
#include "platform/rtl/TimerQueue.h"

#include "platform/rtl/Threads.h"

namespace vt {

// FThread is declared last, so the lock, map and flags are ready before Run uses them.
TTimerQueue::TTimerQueue() : FThread([this] { Run(); }) {}

TTimerQueue::~TTimerQueue() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStopping = true;
  }
  FChanged.notify_all();
  FThread.join();
}

NativeUInt TTimerQueue::CreateTimer(TCallback callback, uint32_t dueMs, uint32_t periodMs) {
  NativeUInt handle;
  {
    std::lock_guard<std::mutex> g(FLock);
    handle = FNextHandle++;
    FTimers.emplace(handle, TEntry{std::move(callback), std::chrono::steady_clock::now() + std::chrono::milliseconds(dueMs),
                                   std::chrono::milliseconds(periodMs)});
  }
  FChanged.notify_all();
  return handle;
}

bool TTimerQueue::DeleteTimer(NativeUInt handle) {
  std::unique_lock<std::mutex> g(FLock);
  const bool known = FTimers.erase(handle) != 0;
  // On the queue's own thread this wait would never end, as FRunning is cleared only after the
  // callback returns.
  if (std::this_thread::get_id() != FThread.get_id())
    FChanged.wait(g, [&] { return FRunning != handle; });
  return known;
}

void TTimerQueue::Run() {
  SetCurrentThreadName(u"TimerQueue");
  std::unique_lock<std::mutex> g(FLock);
  while (!FStopping) {
    auto next = FTimers.end();
    for (auto it = FTimers.begin(); it != FTimers.end(); ++it)
      if (next == FTimers.end() || it->second.Due < next->second.Due) next = it;
    if (next == FTimers.end()) {
      FChanged.wait(g);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next->second.Due) {
      const auto due = next->second.Due;  // the entry may be deleted while this waits
      FChanged.wait_until(g, due);
      continue;
    }
    TCallback callback = next->second.Callback;
    FRunning = next->first;
    if (next->second.Period.count() > 0) {
      // Keep the rhythm; after a stall, start again from now instead of firing a burst.
      next->second.Due += next->second.Period;
      // Period 10, due 100, run at 125: 110 has passed, so the next is 135.
      if (next->second.Due <= now) next->second.Due = now + next->second.Period;
    } else {
      FTimers.erase(next);
    }
    g.unlock();
    callback();
    // Drops the copy's captures while unlocked and before a waiting DeleteTimer can return.
    callback = nullptr;
    g.lock();
    FRunning = 0;
    FChanged.notify_all();
  }
}

}  // namespace vt
