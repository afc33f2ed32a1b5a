// Futures: waits in slices with a time-out, values that arrive, producers that give up, and the
// lifetime of a container shared with its producer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "Libraries/UFutures.h"
#include "platform/rtl/MainThread.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

String RaisedMessage(const std::function<void()>& f, bool& timedOut) {
  timedOut = false;
  try {
    f();
  } catch (const EFuturesTimeOut& e) {
    timedOut = true;
    return e.Message;
  } catch (const Exception& e) {
    return e.Message;
  }
  return u"(nothing raised)";
}

}  // namespace

TEST(Futures, ZeroWaitTimesOutUntilTheValueIsSet) {
  Future<int> f;
  EXPECT_EQ(f.WaitValue(0), 0) << "a future never created gives the empty value";
  f.Create();
  bool timedOut = false;
  EXPECT_EQ(RaisedMessage([&] { f.WaitValue(0); }, timedOut), u"TFutureContainer<int>");
  EXPECT_TRUE(timedOut);
  EXPECT_FALSE(f.Container->Available());

  f.Container->SetValue(42);
  EXPECT_TRUE(f.Container->Available());
  EXPECT_EQ(f.WaitValue(0), 42);
  EXPECT_EQ(f.WaitValue(0), 42) << "read twice, the same value";
}

// A value set 30 ms into a long wait is returned then, not at the end of the 100 ms slice.
// A busy machine can delay one wake-up past the slice, so the wait gets three tries: a wait that
// ends only at a slice's end never comes in under it.
TEST(Futures, ValueArrivingEndsTheWaitAtOnce) {
  uint64_t fastestMs = UINT64_MAX;
  for (int attempt = 0; attempt < 3 && fastestMs >= 95u; ++attempt) {
    Future<String> f;
    f.AsyncSetImmediate([] {
      Sleep(30);
      return String(u"late");
    });
    const uint64_t start = GetTickCountMicro();
    EXPECT_EQ(f.WaitValue(5000), u"late");
    const uint64_t elapsedMs = (GetTickCountMicro() - start) / 1000;
    EXPECT_GE(elapsedMs, 25u);
    fastestMs = std::min(fastestMs, elapsedMs);
  }
  EXPECT_LT(fastestMs, 95u);

  Future<int> pooled;
  pooled.AsyncSet([] { return 7; });
  EXPECT_EQ(pooled.WaitValue(5000), 7);
}

TEST(Futures, ShortWaitTimesOutAfterItsSlices) {
  Future<int> f;
  f.Create();
  const uint64_t start = GetTickCount64();
  bool timedOut = false;
  RaisedMessage([&] { f.WaitValue(250); }, timedOut);
  EXPECT_TRUE(timedOut);
  EXPECT_GE(GetTickCount64() - start, 240u);
}

TEST(Futures, AbortWaitReleasesAWaiterAtOnce) {
  Future<int> f;
  f.Create();
  std::atomic<bool> gotFailure{false};
  std::atomic<uint64_t> endedAt{0};
  std::thread waiter([&] {
    bool timedOut = false;
    gotFailure = RaisedMessage([&] { f.WaitValue(10000); }, timedOut) == u"AsyncSet failed" && !timedOut;
    endedAt = GetTickCount64();
  });
  Sleep(50);
  const uint64_t abortedAt = GetTickCount64();
  f.Container->AbortWait();
  waiter.join();
  EXPECT_TRUE(gotFailure);
  EXPECT_LT(endedAt - abortedAt, 1000u);
  bool timedOut = false;
  EXPECT_EQ(RaisedMessage([&] { f.WaitValue(0); }, timedOut), u"AsyncSet failed") << "and every later wait";
}

// A producer that raises aborts the waiters; on the pool its exception also reaches the main
// thread, on a dedicated thread it is discarded with the thread.
TEST(Futures, ProducerFailureAbortsTheWait) {
  String raisedOnMain;
  SetMainThreadExceptionHook([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const Exception& ex) {
      raisedOnMain = ex.Message;
    }
  });
  Future<int> pooled;
  pooled.AsyncSet([]() -> int { throw EConvertError(u"no value"); });
  bool timedOut = false;
  EXPECT_EQ(RaisedMessage([&] { pooled.WaitValue(5000); }, timedOut), u"AsyncSet failed");
  EXPECT_TRUE(test::PumpUntil([&] { return !raisedOnMain.empty(); }));
  EXPECT_EQ(raisedOnMain, u"no value");

  raisedOnMain.clear();
  Future<int> immediate;
  immediate.AsyncSetImmediate([]() -> int { throw EConvertError(u"discarded"); });
  EXPECT_EQ(RaisedMessage([&] { immediate.WaitValue(5000); }, timedOut), u"AsyncSet failed");
  Sleep(20);
  ProcessMainThreadQueue();
  EXPECT_TRUE(raisedOnMain.empty());
  SetMainThreadExceptionHook(nullptr);
}

TEST(Futures, ProducerKeepsTheContainerAliveAfterTheCallerLetsGo) {
  std::weak_ptr<IFuture<std::string>> watch;
  {
    Future<std::string> f;
    f.AsyncSetImmediate([] {
      Sleep(50);
      return std::string(1000, 'x');
    });
    watch = f.Container;
  }
  EXPECT_FALSE(watch.expired()) << "the producer's closure still holds it";
  EXPECT_TRUE(test::PumpUntil([&] { return watch.expired(); }));
}

// Every worker waiting at once for a value the pool has not begun: each computes its own inline.
TEST(Futures, WaitOnAWorkerDoesNotDeadlockThePool) {
  const int workers = WorkerThreadCount();
  std::atomic<int> arrived{0};
  std::atomic<int> sum{0};
  for (int w = 0; w < workers; ++w) {
    QueueWorkUnit([&, w] {
      ++arrived;
      while (arrived < workers) std::this_thread::yield();
      Future<int> f;
      f.AsyncSet([w] { return w + 1; });
      sum += f.WaitValue(10000);
    });
  }
  ASSERT_TRUE(test::PumpUntil([&] { return sum == workers * (workers + 1) / 2; }, 10000));
}

}  // namespace vt
