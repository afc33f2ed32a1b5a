#include "Libraries/UThreadSynch.h"

#include <pthread.h>

#include <string>

#include "platform/rtl/SysCalls.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TAsyncImmediateThread, TThread)

namespace {

// Whether a debugger can see thread names: 0 undecided, -1 absent, 1 present.
std::atomic<int> gDebuggerState{0};

// Linux keeps 15 bytes of a thread name (plus the terminating zero).
constexpr size_t kMaxThreadNameBytes = 15;

void SetKernelThreadName(std::string name, uint32_t threadId) {
  if (name.size() > kMaxThreadNameBytes) name.resize(kMaxThreadNameBytes);
  if (threadId == static_cast<uint32_t>(CurrentThreadId())) {
    pthread_setname_np(pthread_self(), name.c_str());
    return;
  }
  // Another thread of this process: its comm file takes the name.
  const std::string path = "/proc/self/task/" + std::to_string(threadId) + "/comm";
  const int fd = sys::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  sys::write(fd, name.data(), name.size());
  sys::close(fd);
}

}  // namespace

void TClassLock::Lock() {
  for (;;) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      int32_t expected = 0;
      if (Locked.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    }
    std::this_thread::yield();
  }
}

void NameThreadForDebugger(const RawByteString& name, uint32_t threadId) {
  if (gDebuggerState.load() < 0) return;
  // Thread names are always visible to a debugger here (see the header).
  gDebuggerState.store(1);
  SetKernelThreadName(name, threadId);
}

void NameCurrentThreadForDebugger(const String& name) {
  if (gDebuggerState.load() != 1) return;
  NameThreadForDebugger(StringToAnsi(name), static_cast<uint32_t>(CurrentThreadId()));
}

TAsyncImmediateThread::TAsyncImmediateThread(TProc job) : FJob(std::move(job)) { SetFreeOnTerminate(true); }

void TAsyncImmediateThread::Create(TProc job) { (new TAsyncImmediateThread(std::move(job)))->Start(); }

void TAsyncImmediateThread::Execute() {
  if (FJob) FJob();
}

}  // namespace vt
