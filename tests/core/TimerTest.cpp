// The timer component: ticks on the main thread through the queue, and the rules that drop a
// tick whose timer was stopped, restarted or freed before the tick's turn came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libraries/CTimer.h"
#include "platform/rtl/Threads.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

// Waits without pumping until something sits in the main-thread queue (a posted tick).
bool WaitForQueuedTick() {
  const uint64_t end = GetTickCount64() + 5000;
  while (MainThreadQueueLength() == 0)
    if (GetTickCount64() > end) return false; else Sleep(1);
  return true;
}

class TTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { ProcessMainThreadQueue(); }
  void TearDown() override { ProcessMainThreadQueue(); }
};

class TDesignedTimer : public TTimer97 {
 public:
  TDesignedTimer() : TTimer97(nullptr) {}
  using TComponent::SetDesigning;
};

}  // namespace

TEST_F(TTimerTest, IntervalAndStartRules) {
  TTimer97 timer(nullptr);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 1000u);
  EXPECT_NE(timer.Handle(), 0u);
  const int session = timer.SessionID();

  timer.SetInterval(5);
  EXPECT_EQ(timer.Interval(), 10u);
  EXPECT_EQ(timer.SessionID(), session + 1) << "a new interval restarts";
  timer.SetInterval(10);
  EXPECT_EQ(timer.SessionID(), session + 1) << "the same interval does not";
  timer.Start();
  EXPECT_EQ(timer.SessionID(), session + 1) << "Start of an enabled timer does nothing";

  timer.SetEnabled(false);
  timer.SetInterval(50);
  EXPECT_EQ(timer.SessionID(), session + 1) << "a disabled timer only stores the interval";
  timer.SetEnabled(true);
  EXPECT_EQ(timer.SessionID(), session + 2);

  TDesignedTimer designed;
  designed.Stop();
  designed.SetDesigning(true);
  const NativeUInt handle = designed.Handle();
  designed.Start();
  EXPECT_TRUE(designed.Enabled());
  EXPECT_EQ(designed.Handle(), handle) << "at design time no queue timer is made";
  EXPECT_EQ(TimerHandler()->Timers.Count(), 1) << "only `timer` is registered";
}

// Ticks run on the main thread, with the timer as sender, in the order they and other work
// were queued.
TEST_F(TTimerTest, TicksRunOnTheMainThreadInQueueOrder) {
  std::vector<std::string> events;
  TTimer97 timer(nullptr);
  timer.SetInterval(200);  // no second tick comes between the first and the queued procedure
  timer.OnTimer = [&](TObject* sender) {
    EXPECT_EQ(sender, &timer);
    EXPECT_TRUE(IsMainThread());
    events.push_back("tick");
  };
  ASSERT_TRUE(WaitForQueuedTick());
  QueueToMainThread([&] { events.push_back("proc"); });
  ProcessMainThreadQueue(2);
  EXPECT_EQ(events, (std::vector<std::string>{"tick", "proc"}));
  timer.SetInterval(10);
  ASSERT_TRUE(test::PumpUntil([&] { return events.size() >= 6; }));
}

// A tick already in the queue is dropped when its timer was stopped, restarted, freed (even with
// a new timer in its place), or being destroyed.
TEST_F(TTimerTest, QueuedTicksOfStoppedRestartedOrFreedTimersAreDropped) {
  int calls = 0;
  const auto count = [&](TObject*) { ++calls; };

  TTimer97 stopped(nullptr);
  stopped.SetInterval(10);
  stopped.OnTimer = count;
  ASSERT_TRUE(WaitForQueuedTick());
  stopped.Stop();
  ProcessMainThreadQueue();
  EXPECT_EQ(calls, 0) << "stopped";

  TTimer97 restarted(nullptr);
  restarted.SetInterval(200);
  restarted.OnTimer = count;
  ASSERT_TRUE(WaitForQueuedTick());
  restarted.Stop();
  restarted.Start();  // a new session; its first tick is 200 ms away
  ProcessMainThreadQueue();
  EXPECT_EQ(calls, 0) << "restarted";
  restarted.Stop();

  auto* freed = new TTimer97(nullptr);
  freed->SetInterval(10);
  freed->OnTimer = count;
  ASSERT_TRUE(WaitForQueuedTick());
  delete freed;
  // Most likely at the freed timer's address, and in the same session.
  TTimer97 successor(nullptr);
  successor.SetInterval(300);
  successor.OnTimer = count;
  ProcessMainThreadQueue();
  EXPECT_EQ(calls, 0) << "freed, then replaced";
}

TEST_F(TTimerTest, OnTimerMayStopOrFreeItsTimer) {
  int stopCalls = 0;
  TTimer97 stopping(nullptr);
  stopping.SetInterval(10);
  stopping.OnTimer = [&](TObject*) {
    ++stopCalls;
    stopping.SetEnabled(false);
  };
  ASSERT_TRUE(test::PumpUntil([&] { return stopCalls == 1; }));
  Sleep(50);
  ProcessMainThreadQueue();
  EXPECT_EQ(stopCalls, 1) << "no tick after Enabled := false, posted or not";

  int freeCalls = 0;
  auto* selfFreeing = new TTimer97(nullptr);
  selfFreeing->SetInterval(10);
  selfFreeing->OnTimer = [&](TObject* sender) {
    ++freeCalls;
    delete static_cast<TTimer97*>(sender);
  };
  ASSERT_TRUE(test::PumpUntil([&] { return freeCalls == 1; }));
  Sleep(50);
  ProcessMainThreadQueue();
  EXPECT_EQ(freeCalls, 1);
}

TEST_F(TTimerTest, MachineryOffNeverTicks) {
  struct Case { const char* what; const char16_t* path; bool library; bool allowed; };
  const Case cases[] = {
      {"program", u"/usr/bin/vantrel", false, true},
      {"temporary executable", u"/tmp/setup.TMP", false, false},
      {"dynamic library", u"/usr/lib/libvantrel.so", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(TimerMachineryAllowed(c.path, c.library), c.allowed) << c.what;

  auto* registered = new TTimer97(nullptr);
  FiniCTimer();  // as at shut-down: the registered timer loses its handle
  EXPECT_EQ(registered->Handle(), 0u);
  delete registered;  // Stop skips the handler that is gone

  int calls = 0;
  {
    TTimer97 timer(nullptr);  // no unit lock: no handler is created
    timer.SetInterval(10);
    timer.OnTimer = [&](TObject*) { ++calls; };
    EXPECT_EQ(timer.Handle(), 0u);
    EXPECT_EQ(TimerHandler(), nullptr);
    Sleep(40);
    ProcessMainThreadQueue();
  }
  EXPECT_EQ(calls, 0);
  InitCTimer();
}

}  // namespace vt
