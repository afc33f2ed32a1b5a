#include "platform/rtl/Threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "platform/rtl/MainThread.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TThread, TObject)

uint64_t GetTickCount64() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t GetTickCountMicro() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void Sleep(int milliseconds) {
  if (milliseconds <= 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetCurrentThreadName(const String& name) {
  std::string n = UTF8Encode(name);
  if (n.size() > 15) n.resize(15);
  pthread_setname_np(pthread_self(), n.c_str());
}

String GetCurrentThreadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return UTF8Decode(buf);
}

int ProcessorCountInAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

uint64_t CurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

TThread::TThread() = default;

TThread::~TThread() {
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) {
      FThread.detach();  // freed from its own Execute (FreeOnTerminate)
    } else {
      Terminate();
      FThread.join();
    }
  }
}

void TThread::Start() {
  if (FStarted.exchange(true)) return;
  // The new thread waits at the gate until FThread and FThreadID are set: a self-freeing thread
  // whose Execute is short could otherwise delete the object while Start still writes to it. The
  // gate is shared, so neither side touches memory the other may already have freed.
  struct TStartGate {
    std::atomic<uint32_t> ThreadID{0};
    std::atomic<bool> Open{false};
  };
  auto gate = std::make_shared<TStartGate>();
  FThread = std::thread([this, gate] {
    gate->ThreadID = static_cast<uint32_t>(CurrentThreadId());
    gate->ThreadID.notify_all();
    gate->Open.wait(false);
    Run();
  });
  gate->ThreadID.wait(0);
  FThreadID = gate->ThreadID.load();
  gate->Open = true;
  gate->Open.notify_all();
}

void TThread::Run() {
  static const int kNice[] = {19, 10, 5};
  if (FPriority < tpNormal) setpriority(PRIO_PROCESS, static_cast<id_t>(FThreadID.load()), kNice[FPriority]);
  try {
    Execute();
  } catch (...) {
    FFatalException = std::current_exception();
  }
  if (OnTerminate) {
    // The platform runs OnTerminate synchronised with the main thread.
    TNotifyEvent handler = OnTerminate;
    try {
      Synchronize([this, handler] { handler(this); });
    } catch (...) {
    }
  }
  // Set last: a main thread waiting in WaitFor pumps the queue until it sees this.
  const bool freeSelf = FFreeOnTerminate;
  FFinished = true;
  if (freeSelf) {
    // Another thread may be between setting the flag and waking this one.
    { std::lock_guard guard(FTerminateLock); }
    delete this;
  }
}

void TThread::Terminate() {
  std::lock_guard guard(FTerminateLock);
  FTerminated = true;
  TerminatedSet();
}

int TThread::WaitFor() {
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) {
    // A waiting main thread keeps running the queue, so a Synchronize from the thread ends.
    if (IsMainThread()) {
      while (!FFinished) {
        ProcessMainThreadQueue();
        WaitForMainThreadWork(5);
      }
      ProcessMainThreadQueue();
    }
    FThread.join();
  }
  return FReturnValue;
}

void TThread::Synchronize(const std::function<void()>& proc) { SynchronizeWithMainThread(proc); }

void TThread::Queue(std::function<void()> proc) { QueueToMainThread(std::move(proc)); }

}  // namespace vt
