// The main-thread queue: one post queue of items (procedures or messages), never closed. Handles
// of message targets live in a map under a lock of their own; a message is delivered only when its
// target's handle is still in the map at its turn, so a post and a target's destruction never race.
#include "platform/rtl/MainThread.h"

#include <atomic>
#include <future>
#include <mutex>
#include <unordered_map>

#include "platform/rtl/PostQueue.h"

namespace vt {

namespace {

struct TItem {
  std::function<void()> Proc;  // set for procedures
  THandle Target = 0;          // set for messages
  TMessage Message;
};

struct TQueueState {
  TPostQueue<TItem> Items;
  std::mutex Lock;  // guards the targets, the next handle and the two hooks
  std::unordered_map<THandle, TMessageTarget*> Targets;
  THandle NextHandle = 1;
  std::function<void()> Wakeup;
  std::function<void(std::exception_ptr)> ExceptionHook;
};

TQueueState& State() {
  static TQueueState* state = new TQueueState();  // never freed: threads may post at exit
  return *state;
}

std::atomic<std::thread::id> gMainThread{};

void Enqueue(TItem item) {
  auto& st = State();
  st.Items.Post(std::move(item));
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> g(st.Lock);
    wake = st.Wakeup;
  }
  if (wake) wake();
}

void Deliver(THandle target, TMessage& m) {
  TMessageTarget* t = nullptr;
  {
    auto& st = State();
    std::lock_guard<std::mutex> g(st.Lock);
    const auto it = st.Targets.find(target);
    if (it != st.Targets.end()) t = it->second;
  }
  // Targets are destroyed on the main thread, so one found here stays alive while it runs.
  if (t) t->HandleMessage(m);
}

}  // namespace

void InitMainThread() { gMainThread = std::this_thread::get_id(); }
bool IsMainThread() { return std::this_thread::get_id() == gMainThread.load(); }
std::thread::id MainThreadID() { return gMainThread.load(); }

void QueueToMainThread(std::function<void()> proc) {
  TItem item;
  item.Proc = std::move(proc);
  Enqueue(std::move(item));
}

bool SynchronizeWithMainThread(const std::function<void()>& proc, int timeoutMs) {
  if (IsMainThread()) {
    proc();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  QueueToMainThread([proc, done]() {
    try {
      proc();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (timeoutMs >= 0) {
    if (f.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) return false;
  }
  f.get();
  return true;
}

int ProcessMainThreadQueue(int maxItems) {
  auto& st = State();
  size_t limit = st.Items.Size();
  if (maxItems >= 0 && static_cast<size_t>(maxItems) < limit) limit = static_cast<size_t>(maxItems);
  int ran = 0;
  for (size_t k = 0; k < limit; ++k) {
    TItem item;
    std::function<void(std::exception_ptr)> hook;
    if (st.Items.Wait(item, 0) != twItem) break;
    {
      std::lock_guard<std::mutex> g(st.Lock);
      hook = st.ExceptionHook;
    }
    ++ran;
    try {
      if (item.Proc)
        item.Proc();
      else
        Deliver(item.Target, item.Message);
    } catch (...) {
      if (!hook) throw;
      hook(std::current_exception());
    }
  }
  return ran;
}

bool WaitForMainThreadWork(int timeoutMs) {
  return State().Items.WaitForItem(timeoutMs < 0 ? 0 : timeoutMs);
}

int MainThreadQueueLength() {
  return static_cast<int>(State().Items.Size());
}

void SetMainThreadWakeup(std::function<void()> wakeup) {
  auto& st = State();
  std::lock_guard<std::mutex> g(st.Lock);
  st.Wakeup = std::move(wakeup);
}

void SetMainThreadExceptionHook(std::function<void(std::exception_ptr)> hook) {
  auto& st = State();
  std::lock_guard<std::mutex> g(st.Lock);
  st.ExceptionHook = std::move(hook);
}

TMessageTarget::TMessageTarget() {
  auto& st = State();
  std::lock_guard<std::mutex> g(st.Lock);
  FHandle = st.NextHandle++;
  st.Targets.emplace(FHandle, this);
}

TMessageTarget::~TMessageTarget() {
  auto& st = State();
  std::lock_guard<std::mutex> g(st.Lock);
  st.Targets.erase(FHandle);
}

bool IsValidMessageTarget(THandle target) {
  auto& st = State();
  std::lock_guard<std::mutex> g(st.Lock);
  return st.Targets.count(target) != 0;
}

bool PostMessage(THandle target, uint32_t msg, uint64_t wParam, int64_t lParam) {
  if (!IsValidMessageTarget(target)) return false;
  TItem item;
  item.Target = target;
  item.Message.Msg = msg;
  item.Message.WParam = wParam;
  item.Message.LParam = lParam;
  Enqueue(std::move(item));
  return true;
}

int64_t SendMessage(THandle target, uint32_t msg, uint64_t wParam, int64_t lParam) {
  TMessage m;
  m.Msg = msg;
  m.WParam = wParam;
  m.LParam = lParam;
  SynchronizeWithMainThread([&] { Deliver(target, m); });
  return m.Result;
}

int RemovePostedMessages(THandle target, uint32_t msg) {
  return static_cast<int>(State().Items.RemoveIf([&](const TItem& item) {
    return !item.Proc && item.Target == target && (msg == 0 || item.Message.Msg == msg);
  }));
}

}  // namespace vt
