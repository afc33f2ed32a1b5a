// PostQueue: one closable FIFO that threads post to and one or more consumers wait on.
//
// Every producer/consumer hand-over of the framework goes through it (the main-thread queue, the
// worker pool's completion port, the web server log, the query-log writer), so their closing rules
// are one set:
//   - Post adds an item and wakes one waiter; it refuses (returns false, the item stays with the
//     caller) once the queue is closed.
//   - Wait hands out queued items first, even after Close, so what was posted before the close is
//     still consumed; on an empty closed queue it returns at once with twClosed.
//   - Close wakes every waiter. CloseAndDrain closes and takes every item not yet handed out, in
//     one step, so no waiter can take one of them after it (the worker pool drops them).
//
// Thread rules: every member is safe from any thread. Items are moved in and out, never copied;
// an item is destroyed outside the lock by whoever receives it (Drain's caller, a waiter, or the
// queue's destructor for items nobody took).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace vt {

enum TPostWait { twItem, twTimedOut, twClosed };

template <class T>
class TPostQueue {
 public:
  TPostQueue() = default;
  TPostQueue(const TPostQueue&) = delete;
  TPostQueue& operator=(const TPostQueue&) = delete;

  // Adds `item` at the end; false when the queue is closed (`item` is then left as it was).
  bool Post(T&& item) {
    bool wakeAll;
    {
      std::lock_guard guard(FLock);
      if (FClosed) return false;
      FItems.push_back(std::move(item));
      wakeAll = FWatchers != 0;
    }
    if (wakeAll)
      FReady.notify_all();
    else
      FReady.notify_one();
    return true;
  }
  bool Post(const T& item) {
    T copy(item);
    return Post(std::move(copy));
  }

  // Takes the first item into `out`. Waits up to `timeoutMs` (forever when negative, not at all
  // when 0) while the queue is empty and open.
  TPostWait Wait(T& out, int timeoutMs = -1) {
    std::unique_lock guard(FLock);
    const auto ready = [this] { return FClosed || !FItems.empty(); };
    if (timeoutMs < 0) {
      FReady.wait(guard, ready);
    } else if (!FReady.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready)) {
      return twTimedOut;
    }
    if (FItems.empty()) return twClosed;
    out = std::move(FItems.front());
    FItems.pop_front();
    return twItem;
  }

  // Waits up to `timeoutMs` (>= 0) until an item is queued or the queue is closed, and takes
  // nothing; true when an item is queued.
  bool WaitForItem(int timeoutMs) {
    std::unique_lock guard(FLock);
    ++FWatchers;
    const bool ready = FReady.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return FClosed || !FItems.empty(); });
    --FWatchers;
    return ready && !FItems.empty();
  }

  // Removes the queued items for which `pred` is true; returns their count. The removed items
  // are destroyed outside the lock.
  template <class TPred>
  size_t RemoveIf(TPred pred) {
    std::deque<T> removed;
    {
      std::lock_guard guard(FLock);
      for (auto it = FItems.begin(); it != FItems.end();) {
        if (pred(static_cast<const T&>(*it))) {
          removed.push_back(std::move(*it));
          it = FItems.erase(it);
        } else {
          ++it;
        }
      }
    }
    return removed.size();
  }

  // Refuses later posts and wakes every waiter; queued items stay to be taken.
  void Close() {
    {
      std::lock_guard guard(FLock);
      FClosed = true;
    }
    FReady.notify_all();
  }

  // Posts `item` as the last one and closes, in one step (a stop marker that nothing can follow).
  // False when the queue was already closed.
  bool PostAndClose(T&& item) {
    {
      std::lock_guard guard(FLock);
      if (FClosed) return false;
      FItems.push_back(std::move(item));
      FClosed = true;
    }
    FReady.notify_all();
    return true;
  }

  // Takes every queued item, oldest first; the queue stays open or closed as it was.
  std::deque<T> Drain() {
    std::lock_guard guard(FLock);
    std::deque<T> items;
    items.swap(FItems);
    return items;
  }

  // Closes and takes every queued item, in one step.
  std::deque<T> CloseAndDrain() {
    std::deque<T> items;
    {
      std::lock_guard guard(FLock);
      FClosed = true;
      items.swap(FItems);
    }
    FReady.notify_all();
    return items;
  }

  bool Closed() const {
    std::lock_guard guard(FLock);
    return FClosed;
  }
  size_t Size() const {
    std::lock_guard guard(FLock);
    return FItems.size();
  }
  bool Empty() const { return Size() == 0; }

 private:
  mutable std::mutex FLock;
  std::condition_variable FReady;
  std::deque<T> FItems;
  int FWatchers = 0;  // threads in WaitForItem: a post wakes all waiters while there are any
  bool FClosed = false;
};

}  // namespace vt
