/*
 * Exercises the blocking queue first from one thread and then from several: order, time-outs,
 * closing, draining and selective removal. A wait ends in one of three ways: with an item, timed
 * out, or closed, the last only once the queue is empty. The threaded tests join their threads
 * before reading the counters, so a missed wake-up shows as a hang, not as a failed check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/rtl/PostQueue.h"

using namespace vt;

TEST(PostQueue, HandsOutInOrderAndKeepsQueuedItemsAfterClose) {
  // A move-only item type makes the test fail to compile if posting or waiting needs a copy.
  TPostQueue<std::unique_ptr<int>> q;
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(q.Post(std::make_unique<int>(i)));
  q.Close();
  auto refused = std::make_unique<int>(9);
  EXPECT_FALSE(q.Post(std::move(refused)));
  ASSERT_TRUE(refused);  // a refused item stays with its caller
  std::unique_ptr<int> out;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(q.Wait(out), twItem);
    EXPECT_EQ(*out, i);
  }
  EXPECT_EQ(q.Wait(out), twClosed);  // empty and closed: at once, even without a time-out
  EXPECT_EQ(q.Wait(out, 50), twClosed);
}

TEST(PostQueue, TimesOutWhileOpenAndEmpty) {
  TPostQueue<int> q;
  int out = 0;
  EXPECT_EQ(q.Wait(out, 0), twTimedOut);
  EXPECT_EQ(q.Wait(out, 20), twTimedOut);
  EXPECT_FALSE(q.WaitForItem(10));
  q.Post(5);
  EXPECT_TRUE(q.WaitForItem(10));
  EXPECT_EQ(q.Size(), 1u);  // WaitForItem takes nothing
}

TEST(PostQueue, CloseWakesEveryWaiterAndCloseAndDrainTakesWhatIsLeft) {
  TPostQueue<int> q;
  std::atomic<int> closedSeen{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      int out;
      if (q.Wait(out) == twClosed) ++closedSeen;
    });
  // Gives the waiters time to block. A late one would still get twClosed, but without having been
  // woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  q.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(closedSeen.load(), 4);

  TPostQueue<int> r;
  r.Post(1);
  r.Post(2);
  const auto left = r.CloseAndDrain();
  EXPECT_EQ(left.size(), 2u);
  int out;
  EXPECT_EQ(r.Wait(out), twClosed);
  EXPECT_FALSE(r.PostAndClose(3));
}

TEST(PostQueue, PostAndCloseIsTheLastItemAndRemoveIfKeepsTheOthers) {
  TPostQueue<int> q;
  for (int i = 1; i <= 5; ++i) q.Post(i);
  // Takes out 2 and 4 and leaves 1, 3, 5 in their order, with 99 then added behind them.
  EXPECT_EQ(q.RemoveIf([](const int& v) { return v % 2 == 0; }), 2u);
  EXPECT_TRUE(q.PostAndClose(99));
  EXPECT_FALSE(q.Post(100));
  const auto rest = q.Drain();
  EXPECT_EQ(std::vector<int>(rest.begin(), rest.end()), (std::vector<int>{1, 3, 5, 99}));
}

TEST(PostQueue, ManyProducersAndConsumersLoseNothing) {
  TPostQueue<int> q;
  constexpr int kPerProducer = 20000;
  std::atomic<long long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c)
    consumers.emplace_back([&] {
      int v;
      while (q.Wait(v) == twItem) {
        sum += v;
        ++taken;
      }
    });
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) q.Post(i);
    });
  // The producers must finish before Close, since a closed queue refuses posts. The consumers
  // still empty what is queued and leave their loops on twClosed.
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(taken.load(), 3 * kPerProducer);
  // The sum, 600030000, catches what the count misses: one item lost while another is handed out
  // twice.
  EXPECT_EQ(sum.load(), 3LL * kPerProducer * (kPerProducer + 1) / 2);
}
