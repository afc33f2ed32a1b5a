// Posted messages and the main-thread queue under the Qt loop: delivery on the main thread, in
// order, dropped for freed targets; exceptions reaching the application's hook.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "GuiTestSupport.h"

using namespace vt;
using namespace vt::test;

namespace {

// Collects the text of each exception passed to the application's hook. The handler captures this,
// so the guard must stay at one address while installed; the destructor clears the hook and does
// not put back an earlier handler.
struct THookGuard {
  std::vector<std::string> Seen;
  THookGuard() {
    Application->OnException = [this](TObject*, std::exception_ptr e) {
      try {
        // Rethrowing is how the type behind an exception_ptr is recovered: an Exception gives its
        // message as UTF-8, anything else is noted as "?".
        std::rethrow_exception(e);
      } catch (const Exception& x) {
        Seen.push_back(UTF8Encode(x.Message));
      } catch (...) {
        Seen.push_back("?");
      }
    };
  }
  ~THookGuard() { Application->OnException = nullptr; }
};

}  // namespace

TEST(Messages, PostedToAControlArriveInOrderOnTheMainThread) {
  auto* c = new TLogControl(nullptr);
  std::vector<bool> onMain;
  std::thread worker([c] {
    // The cast comes before the minus because negating a uint32_t wraps: for i = 3 the message
    // carries WParam 30 and LParam -3, not 4294967293.
    for (uint32_t i = 1; i <= 5; ++i) c->PostMessage(WM_USER + i, i * 10, -static_cast<int64_t>(i));
  });
  worker.join();
  EXPECT_TRUE(c->Messages.empty());  // nothing runs before the loop does
  ASSERT_TRUE(RunLoopUntil([&] { return c->Messages.size() == 5; }));
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(c->Messages[i].Msg, WM_USER + 1 + i);
    EXPECT_EQ(c->Messages[i].WParam, (i + 1) * 10);
    EXPECT_EQ(c->Messages[i].LParam, -static_cast<int64_t>(i + 1));
  }
  delete c;
}

TEST(Messages, ByHandleThroughTheQueueAndDroppedForFreedTargets) {
  auto* a = new TLogControl(nullptr);
  auto* b = new TLogControl(nullptr);
  const THandle ha = a->Handle(), hb = b->Handle();
  std::thread worker([&] {
    EXPECT_TRUE(vt::PostMessage(ha, WM_USER + 2, 7));
    EXPECT_TRUE(vt::PostMessage(hb, WM_USER + 3));
  });
  worker.join();
  b->PostMessage(WM_USER + 4);
  delete b;  // both kinds of message to b are dropped
  EXPECT_FALSE(vt::PostMessage(hb, WM_USER + 5));
  ASSERT_TRUE(RunLoopUntil([&] { return !a->Messages.empty(); }));
  // The wait above ends at a's first message, so the loop runs on to let a stray second one show
  // up.
  RunLoopFor(30);
  ASSERT_EQ(a->Messages.size(), 1u);
  EXPECT_EQ(a->Messages[0].WParam, 7u);
  delete a;
}

TEST(Messages, QueueAndSynchronizeRunFromTheQtLoop) {
  // Reaches 2 only when the queued closure has run and the worker has come back from its
  // synchronized call.
  std::atomic<int> ran{0};
  std::thread::id where;
  std::thread worker([&] {
    QueueToMainThread([&] {
      where = std::this_thread::get_id();
      ++ran;
    });
    int value = 0;
    EXPECT_TRUE(SynchronizeWithMainThread([&] { value = 42; }, 3000));
    EXPECT_EQ(value, 42);
    ++ran;
  });
  // The loop has to run before the join: the worker waits for the main thread to execute its
  // closure, which a main thread blocked in join could not do.
  ASSERT_TRUE(RunLoopUntil([&] { return ran == 2; }));
  worker.join();
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_EQ(MainThreadQueueLength(), 0);
}

TEST(Messages, ExceptionsReachTheApplicationHook) {
  THookGuard hook;
  QueueToMainThread([] { throw EConvertError(u"from the queue"); });
  auto* c = new TLogControl(nullptr);
  c->SetBounds(0, 0, 20, 20);
  c->OnPaint = [] { throw EInvalidOperation(u"from a paint"); };
  c->Widget()->show();
  c->Invalidate();
  // A paint can happen more than once and throw each time, so the count is a minimum and the texts
  // are searched for instead of being read by index.
  ASSERT_TRUE(RunLoopUntil([&] { return hook.Seen.size() >= 2; }));
  EXPECT_NE(std::find(hook.Seen.begin(), hook.Seen.end(), "from the queue"), hook.Seen.end());
  EXPECT_NE(std::find(hook.Seen.begin(), hook.Seen.end(), "from a paint"), hook.Seen.end());
  delete c;
}

TEST(Messages, WindowTimersAndReleasedForms) {
  auto* c = new TLogControl(nullptr);
  c->SetTimer(3, 10);
  // Two entries show that the timer repeats after a single SetTimer.
  ASSERT_TRUE(RunLoopUntil([&] { return std::count(c->Log.begin(), c->Log.end(), "timer 3") >= 2; }));
  c->KillTimer(3);
  delete c;
  // Release frees the form from the loop, after the current event.
  bool destroyed = false;
  auto* f = new TForm(Application);
  f->OnDestroy = [&](TObject*) { destroyed = true; };
  f->Release();
  // Still false here because the loop has not run since Release; once it has, f is dangling and
  // must not be touched.
  EXPECT_FALSE(destroyed);
  ASSERT_TRUE(RunLoopUntil([&] { return destroyed; }));
}
