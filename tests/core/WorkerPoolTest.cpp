// The worker pool: its size, the parallel loop, exceptions carried to the main thread, shut-down,
// and the two ways a blocking wait from a worker could deadlock the pool.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Libraries/UThreadSynch.h"
#include "Libraries/UWorkerThreadPool.h"
#include "platform/rtl/MainThread.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

// A gate that units wait at until the test opens it.
class TGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(FLock);
    FChanged.wait(g, [this] { return FOpen; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;
};

// Collects what the main-thread queue raises while it lives.
class TMainThreadRaises {
 public:
  TMainThreadRaises() {
    SetMainThreadExceptionHook([this](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const Exception& ex) {
        Messages.push_back(ex.Message);
      }
    });
  }
  ~TMainThreadRaises() { SetMainThreadExceptionHook(nullptr); }
  std::vector<String> Messages;
};

std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = test::ReadFileBytes(std::string("/proc/self/task/") + e->d_name + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      names.insert(comm);
    }
    closedir(d);
  }
  return names;
}

// Waits until the threads named Worker0.. are exactly the pool's `count` (the workers of an
// earlier pool take a moment to end after leaving their list).
bool WaitForWorkerNames(int count) {
  const uint64_t end = GetTickCount64() + 5000;
  for (;;) {
    const auto names = ThreadNames();
    bool exact = true;
    for (int i = 0; i < 8; ++i) exact = exact && names.count("Worker" + std::to_string(i)) == (i < count ? 1u : 0u);
    if (exact) return true;
    if (GetTickCount64() > end) return false;
    Sleep(5);
  }
}

bool WaitForLiveWorkers(int count) {
  const uint64_t end = GetTickCount64() + 5000;
  while (GlobalWorkerPool()->LiveThreadCount() != count)
    if (GetTickCount64() > end) return false; else Sleep(5);
  return true;
}

// Replaces the process's pool for one test and puts a normal one back afterwards.
class TReplacedPool {
 public:
  explicit TReplacedPool(int processorCount) {
    FreeGlobalWorkerPool();
    CreateGlobalWorkerPool(processorCount);
  }
  ~TReplacedPool() {
    FreeGlobalWorkerPool();
    CreateGlobalWorkerPool();
  }
};

}  // namespace

// The process has one pool: a second is refused while it stands, and the first goes on working.
TEST(WorkerPool, ASecondPoolIsRefused) {
  ASSERT_NE(GlobalWorkerPool(), nullptr);
  EXPECT_THROW(TWorkerThreadPool second(2), EAssertionFailed);
  std::atomic<bool> ran{false};
  QueueWorkUnit([&] { ran = true; });
  const uint64_t end = GetTickCount64() + 5000;
  while (!ran && GetTickCount64() < end) Sleep(1);
  EXPECT_TRUE(ran);
}

// Only the first 32 processors of the affinity mask count; an empty count is 1; 2 to 4 workers.
TEST(WorkerPool, SizeFollowsTheProcessorCount) {
  struct Case { const char* what; uint64_t mask; int32_t processors; };
  const Case masks[] = {
      {"one processor", 0x1, 1},
      {"sixteen processors", 0xFFFF, 16},
      {"only above bit 31", uint64_t{1} << 40, 1},
      {"two low, one high", (uint64_t{1} << 32) | 0x3, 2},
      {"empty", 0, 1},
  };
  for (const auto& c : masks) EXPECT_EQ(ProcessorCountOfMask(c.mask), c.processors) << c.what;
  EXPECT_GE(GetProcessorCount(), 1);

  for (const auto& [processors, workers] : {std::pair{1, 2}, {3, 3}, {16, 4}}) {
    TReplacedPool pool(processors);
    EXPECT_EQ(WorkerThreadCount(), workers) << processors;
    ASSERT_TRUE(WaitForLiveWorkers(workers)) << processors;
    EXPECT_TRUE(WaitForWorkerNames(workers)) << "named Worker0 to Worker" << workers - 1;
  }
  EXPECT_EQ(WorkerThreadCount(), DefaultWorkerThreadCount(GetProcessorCount()));
}

TEST(WorkerPool, ParallelForRunsEveryIndexOnceOnTheWorkers) {
  std::atomic<int> calls{0};
  ParallelFor(5, 4, [&](int32_t) { ++calls; });
  EXPECT_EQ(calls, 0) << "an empty range queues nothing";

  std::vector<int32_t> seen;
  ParallelFor(0, 0, [&](int32_t i) { seen.push_back(i); });
  EXPECT_EQ(seen, std::vector<int32_t>{0});

  std::vector<std::atomic<int>> hits(1000);
  std::atomic<bool> onMainThread{false};
  ParallelFor(-500, 499, [&](int32_t i) {
    ++hits[static_cast<size_t>(i + 500)];
    if (IsMainThread()) onMainThread = true;
  });
  for (size_t k = 0; k < hits.size(); ++k) ASSERT_EQ(hits[k], 1) << k;
  EXPECT_FALSE(onMainThread);
}

// A raising index lets the loop finish; its exception is raised later on the main thread. Units
// that raised while the main thread was busy are raised once each, the last collected first.
TEST(WorkerPool, ExceptionsReachTheMainThreadOnceEachLastFirst) {
  TMainThreadRaises raises;
  std::atomic<int> ran{0};
  ParallelFor(0, 9, [&](int32_t i) {
    ++ran;
    if (i == 3) throw EConvertError(u"index 3");
  });
  EXPECT_EQ(ran, 10);
  EXPECT_TRUE(test::PumpUntil([&] { return raises.Messages.size() == 1; }));
  EXPECT_EQ(raises.Messages, std::vector<String>{u"index 3"});

  raises.Messages.clear();
  const int queuedBefore = MainThreadQueueLength();
  for (int k = 1; k <= 3; ++k) {
    QueueWorkUnit([k] { throw EListError(u"unit " + String(1, Char(u'0' + k))); });
    const uint64_t end = GetTickCount64() + 5000;
    while (MainThreadQueueLength() < queuedBefore + k && GetTickCount64() < end) Sleep(1);
  }
  QueueWorkUnit([] { throw std::runtime_error("not an Exception: discarded"); });
  ParallelFor(0, 0, [](int32_t) {});  // the unit above has been taken by now
  Sleep(20);
  ProcessMainThreadQueue();
  EXPECT_EQ(raises.Messages, (std::vector<String>{u"unit 3", u"unit 2", u"unit 1"}));
}

// After a time-out no body starts and none is still running once ParallelFor has returned, so a
// body that uses the caller's stack is safe; the countdown lives on with the queued units.
TEST(WorkerPool, ParallelForTimeOutLeavesNothingRunning) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto lateBodies = std::make_shared<std::atomic<int>>(0);
  int onTheStack = 0;
  std::atomic<int> started{0};
  const uint64_t start = GetTickCount64();
  ParallelFor(0, 63, [&, returned, lateBodies](int32_t) {
    if (*returned) ++*lateBodies;
    ++started;
    Sleep(30);
    std::atomic_ref<int>(onTheStack).fetch_add(1);
    if (*returned) ++*lateBodies;
  }, 10);
  *returned = true;
  EXPECT_LT(GetTickCount64() - start, 64u * 30 / 4) << "returned before the loop was done";
  EXPECT_LT(started.load(), 64);
  EXPECT_EQ(std::atomic_ref<int>(onTheStack).load(), started.load()) << "every started body had ended";
  Sleep(100);
  EXPECT_EQ(*lateBodies, 0);
}

// A ParallelFor made on a worker runs inline there, so every worker doing one at once still ends.
TEST(WorkerPool, ParallelForInsideWorkersDoesNotDeadlock) {
  const int workers = WorkerThreadCount();
  std::atomic<int> arrived{0};
  std::atomic<int> finished{0};
  std::atomic<int> foreignIndexes{0};
  TGate gate;
  for (int w = 0; w < workers; ++w) {
    QueueWorkUnit([&] {
      ++arrived;
      gate.Wait();
      const auto self = std::this_thread::get_id();
      ParallelFor(0, 19, [&](int32_t) {
        if (std::this_thread::get_id() != self) ++foreignIndexes;
      });
      ++finished;
    });
  }
  ASSERT_TRUE(test::PumpUntil([&] { return arrived == workers; }));
  gate.Open();
  ASSERT_TRUE(test::PumpUntil([&] { return finished == workers; }, 10000));
  EXPECT_EQ(foreignIndexes, 0);
}

// Shut-down waits up to 500 ms for busy workers, then drops what is still queued; afterwards
// QueueWorkUnit drops units without running them.
TEST(WorkerPool, ShutDownDropsQueuedUnits) {
  std::atomic<int> busy{0};
  std::atomic<int> lateRuns{0};
  auto dropped = std::make_shared<int>(0);
  auto gate = std::make_shared<TGate>();
  {
    const int workers = WorkerThreadCount();
    for (int w = 0; w < workers; ++w) QueueWorkUnit([&busy, gate] { ++busy; gate->Wait(); });
    ASSERT_TRUE(test::PumpUntil([&] { return busy == workers; }));
    for (int k = 0; k < 5; ++k) QueueWorkUnit([&lateRuns, dropped] { ++lateRuns; });
    EXPECT_EQ(dropped.use_count(), 6);

    const uint64_t start = GetTickCount64();
    FreeGlobalWorkerPool();
    EXPECT_GE(GetTickCount64() - start, 450u) << "the stop waits for the busy workers";
    EXPECT_EQ(GlobalWorkerPool(), nullptr);
    EXPECT_EQ(dropped.use_count(), 1) << "queued units were dropped with the queue";

    QueueWorkUnit([&lateRuns, dropped] { ++lateRuns; });
    EXPECT_EQ(dropped.use_count(), 1);
    gate->Open();  // the busy workers end their unit, see they are terminated, and end
  }
  Sleep(50);
  EXPECT_EQ(lateRuns, 0);
  CreateGlobalWorkerPool();
  ASSERT_TRUE(WaitForLiveWorkers(WorkerThreadCount()));
}

TEST(ClassLock, ExcludesAndYields) {
  TClassLock lock;  // zero-initialised: usable as it is
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        TClassLockGuard g(lock);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);

  lock.Lock();
  std::atomic<bool> acquired{false};
  std::thread second([&] {
    lock.Lock();
    acquired = true;
    lock.Unlock();
  });
  Sleep(30);
  EXPECT_FALSE(acquired) << "a second Lock spins until Unlock";
  lock.Unlock();
  second.join();
  EXPECT_TRUE(acquired);
}

TEST(AsyncImmediateThread, RunsItsJobOnceAndFreesItself) {
  auto job = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> otherThread{false};
  TAsyncImmediateThread::Create([job, &otherThread] {
    otherThread = !IsMainThread();
    ++*job;
  });
  TAsyncImmediateThread::Create([] { throw EConvertError(u"kept by the thread, not reported"); });
  ASSERT_TRUE(test::PumpUntil([&] { return job.use_count() == 1; }));
  EXPECT_EQ(*job, 1);
  EXPECT_TRUE(otherThread);
  EXPECT_EQ(MainThreadQueueLength(), 0);
}

TEST(ThreadNames, NameTheCallingThreadOnceSettled) {
  // The pool's start-up named its workers, which settled the state.
  std::thread t([] {
    NameCurrentThreadForDebugger(u"Named thread");
    EXPECT_EQ(GetCurrentThreadName(), u"Named thread");
    NameThreadForDebugger("Renamed", static_cast<uint32_t>(CurrentThreadId()));
    EXPECT_EQ(GetCurrentThreadName(), u"Renamed");
  });
  t.join();
}

}  // namespace vt
