// The connection pool: families by middleware and parameters, last-in first-out hand-out, the
// connection limit with its wait, release checks, spare queries and the idle sweep (on an injected
// steady clock). Every test ends with no fake connection or query left alive.
#include <gtest/gtest.h>

#include <thread>

#include "Libraries/CTimer.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "xkr/FakeMiddleware.h"

namespace vt::test {
namespace {

using StdXKR::EXKRConnexionFailed;
using StdXKR::EXKRException;

std::atomic<uint64_t> gIdleClock{0};
uint64_t IdleClock() { return gIdleClock.load(); }
constexpr uint64_t kMinute = 60 * 1000;

class ConnectionPool : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterFakeMiddleware();
    ResetFakeControl();
    gIdleClock = 1000 * kMinute;
    SetIdleTickFunction(&IdleClock);
  }

  void TearDown() override {
    for (TCustomXKRConnectionFamily* family : FFamilies) {
      try {
        family->UnRegisterUser(&FUser);
      } catch (const Exception&) {
      }
    }
    Sweep();  // frees the unused families, and the families object with them
    ProcessMainThreadQueue();
    SetIdleTickFunction(nullptr);
    EXPECT_EQ(FakeControl().Alive, 0) << "connections left alive";
    EXPECT_EQ(FakeControl().QueriesAlive, 0) << "queries left alive";
    TCustomXKRConnectionFamilies* families = LockConnectionFamilies();
    EXPECT_EQ(families->Count(), 0);
    UnlockConnectionFamilies();
  }

  // The family of the fake middleware with these parameters, with this test as a user.
  TCustomXKRConnectionFamily* Family(const String& params, int32_t maxConnections = 0) {
    TCustomXKRConnectionFamilies* families = LockConnectionFamilies();
    TCustomXKRConnectionFamily* family = families->GetOrCreate(u"Fake", params, maxConnections);
    family->RegisterUser(&FUser);
    UnlockConnectionFamilies();
    FFamilies.push_back(family);
    return family;
  }

  void Leave(TCustomXKRConnectionFamily* family) {
    family->UnRegisterUser(&FUser);
    FFamilies.erase(std::find(FFamilies.begin(), FFamilies.end(), family));
  }

  static void Sweep() { TCustomXKRConnectionFamilies::CleanupTimerTick(nullptr); }

  // Opens count connections at once and gives them all back, the first first: the returned list
  // runs from the oldest idle connection (position 0) to the newest.
  static std::vector<TCustomXKRConnection*> FillPool(TCustomXKRConnectionFamily* family, int count) {
    std::vector<TCustomXKRConnection*> held, pooled;
    for (int i = 0; i < count; ++i) held.push_back(family->Acquire());
    for (TCustomXKRConnection*& cx : held) {
      pooled.push_back(cx);
      family->Release(cx);
    }
    return pooled;
  }

  TObject FUser;
  std::vector<TCustomXKRConnectionFamily*> FFamilies;
};

// A connection taken and given back with memory refused at each allocation (the families object
// made afresh, the family, the connection, its place in the pool): the call raises the refusal and
// leaves nothing counted or alive that no one holds; the same road then goes through.
TEST_F(ConnectionPool, AcquireAndReleaseUnderARefusedAllocation) {
  TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  options.Prepare = [this] {
    Sweep();  // no family left: the road makes the families object and the family again
    ProcessMainThreadQueue();
  };
  const auto road = [this] {
    TCustomXKRConnectionFamilies* families = LockConnectionFamilies();
    TCustomXKRConnectionFamily* family;
    try {
      family = families->GetOrCreate(u"Fake", u"SWEPT=1", 0);
    } catch (...) {
      UnlockConnectionFamilies();
      throw;
    }
    UnlockConnectionFamilies();
    TCustomXKRConnection* cx = family->Acquire();
    family->Release(cx);
  };
  const auto summary = SweepFailurePoints(road, [](const TSweepRun& run) {
    if (run.Error) {
      EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
    }
    Sweep();
    ProcessMainThreadQueue();
    EXPECT_EQ(FakeControl().Alive, 0) << "a connection no one holds";
  }, options);
  EXPECT_GT(summary.Raised, 0) << summary.ToString();
}

// A connection given back inside a transaction, with memory refused at each allocation of the
// release: whether the refusal or the release's own error reaches the caller, the connection is
// rolled back and freed (none stays counted, the next Acquire gets a connection at once).
TEST_F(ConnectionPool, ReleaseInTransactionUnderARefusedAllocation) {
  TCustomXKRConnectionFamily* family = Family(u"INTX=1", 1);
  TCustomXKRConnection* cx = nullptr;
  TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  options.SecondTry = false;
  options.Prepare = [&] {
    cx = family->Acquire();
    cx->StartTransaction(tmNormal);
  };
  // The release's own refusal is the expected answer; anything else is the road's error.
  const auto road = [&] {
    try {
      family->Release(cx);
    } catch (const StdXKR::EXKRException& e) {
      if (e.Message != u"TFakeConnection Release while in transaction") throw;
    }
  };
  const auto summary = SweepFailurePoints(road, [&](const TSweepRun& run) {
    if (run.Error) {
      EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
    }
    EXPECT_EQ(FakeControl().Alive, 0) << "a connection no one holds";
    TCustomXKRConnection* next = family->Acquire();
    family->Release(next);
  }, options);
  EXPECT_GT(summary.Allocations, 0) << summary.ToString();
}

// Exact, case-sensitive keys; a found family takes the caller's limit.
TEST_F(ConnectionPool, GetOrCreateMatchesExactly) {
  TCustomXKRConnectionFamily* a = Family(u"DB_NAME=a,USER=x", 2);
  EXPECT_EQ(Family(u"DB_NAME=a,USER=x", 5), a);
  EXPECT_EQ(a->MaxConnections(), 5);
  EXPECT_EQ(a->Middleware(), u"Fake");
  EXPECT_EQ(a->ConnectionClass()->ClassInfo->ClassName(), u"TFakeConnection");
  EXPECT_NE(Family(u"DB_NAME=A,USER=x"), a);
  EXPECT_NE(Family(u"USER=x,DB_NAME=a"), a);

  TCustomXKRConnectionFamilies* families = LockConnectionFamilies();
  const int32_t count = families->Count();
  EXPECT_EQ(count, 3);
  EXPECT_EQ(MessageOf([&] { families->GetOrCreate(u"Nowhere", u"", 0); }),
            u"Exception: Unregistered Middleware: Nowhere");
  EXPECT_EQ(families->Count(), count);
  // The registry finds "fake" whatever its case, but the name as given is part of the family key.
  TCustomXKRConnectionFamily* lower = families->GetOrCreate(u"fake", u"DB_NAME=a,USER=x", 0);
  UnlockConnectionFamilies();
  EXPECT_NE(lower, a);
}

// The connection released last is handed out first, without reopening.
TEST_F(ConnectionPool, ReuseIsLastInFirstOut) {
  TCustomXKRConnectionFamily* family = Family(u"LIFO=1");
  TCustomXKRConnection* a = family->Acquire();
  TCustomXKRConnection* b = family->Acquire();
  TCustomXKRConnection* const first = a;
  TCustomXKRConnection* const second = b;
  EXPECT_EQ(first->ThreadID(), XKRCurrentThreadID());
  EXPECT_EQ(first->UsedCount(), 1);
  EXPECT_EQ(first->Family(), family);
  EXPECT_EQ(static_cast<TFakeConnection*>(first)->Params(), u"LIFO=1");
  family->Release(a);
  family->Release(b);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(first->ThreadID(), 0u);
  EXPECT_EQ(first->UsedCount(), 0);
  EXPECT_EQ(family->AvailableCount(), 2);
  TCustomXKRConnection* again = family->Acquire();
  EXPECT_EQ(again, second);
  TCustomXKRConnection* then = family->Acquire();
  EXPECT_EQ(then, first);
  EXPECT_EQ(FakeControl().Opens, 2);
  EXPECT_EQ(family->ConnectionCount(), 2);
  family->Release(again);
  family->Release(then);
}

// With one connection allowed, a second thread waits for it (polling) and gets the same one; when
// it is not released within 3 s, the wait ends with the limit error.
TEST_F(ConnectionPool, LimitOfOneMakesTheSecondThreadWait) {
  TCustomXKRConnectionFamily* family = Family(u"LIMIT=1", 1);
  TCustomXKRConnection* held = family->Acquire();
  TCustomXKRConnection* const only = held;
  std::atomic<TCustomXKRConnection*> got{nullptr};
  uint64_t waited = 0;
  std::thread second([&] {
    const uint64_t start = GetTickCount64();
    TCustomXKRConnection* cx = family->Acquire();
    waited = GetTickCount64() - start;
    got = cx;
    family->Release(cx);
  });
  Sleep(400);
  EXPECT_EQ(got.load(), nullptr);
  family->Release(held);
  second.join();
  EXPECT_EQ(got.load(), only);
  EXPECT_GE(waited, 300u);
  EXPECT_LT(waited, 2500u);

  held = family->Acquire();
  String error;
  uint64_t elapsed = 0;
  std::thread third([&] {
    const uint64_t start = GetTickCount64();
    error = MessageOf([&] { family->Acquire(); });
    elapsed = GetTickCount64() - start;
  });
  third.join();
  EXPECT_EQ(error, u"EXKRException: Maximum connection limit reached");
  EXPECT_GE(elapsed, 2900u);
  EXPECT_LT(elapsed, 4500u);
  EXPECT_EQ(FakeControl().Opens, 1);
  family->Release(held);
}

// A release that fails its checks clears the caller's reference. A connection of another thread
// or family is left as it was (its holder releases it later); one still in use, in a transaction
// or whose state cannot be had is rolled back, closed and freed, so the family's slot is not lost.
TEST_F(ConnectionPool, ReleaseMisuse) {
  TCustomXKRConnectionFamily* family = Family(u"MISUSE=1", 1);
  TCustomXKRConnectionFamily* other = Family(u"MISUSE=2");
  struct Case {
    const char* what;
    std::function<void(TCustomXKRConnection*)> prepare;
    bool fromOtherThread;
    bool intoOtherFamily;
    const char16_t* message;
    bool discarded;
    int rollbacks;
  };
  const Case cases[] = {
      {"wrong thread", nullptr, true, false, u"EXKRException: TFakeConnection Release from incorrect thread", false, 0},
      {"wrong family", nullptr, false, true, u"EXKRException: TFakeConnection Release into wrong family", false, 0},
      {"in transaction", [](TCustomXKRConnection* cx) { cx->StartTransaction(tmNormal); }, false, false,
       u"EXKRException: TFakeConnection Release while in transaction", true, 1},
      {"nested use", [](TCustomXKRConnection* cx) { cx->IncUse(); }, false, false,
       u"EXKRException: TFakeConnection Release with UsedCount<>0", true, 0},
      // A driver that cannot tell whether it is in a transaction: the connection is not pooled.
      {"state unknown", [](TCustomXKRConnection*) { FakeControl().FailStateChecks = 1; }, false, false,
       u"Exception: Fake state unknown", true, 0},
  };
  for (const auto& c : cases) {
    ResetFakeControl();
    TCustomXKRConnection* cx = family->Acquire();
    TCustomXKRConnection* const original = cx;
    if (c.prepare) c.prepare(cx);
    TCustomXKRConnectionFamily* target = c.intoOtherFamily ? other : family;
    String message;
    if (c.fromOtherThread) {
      std::thread t([&] { message = MessageOf([&] { target->Release(cx); }); });
      t.join();
    } else {
      message = MessageOf([&] { target->Release(cx); });
    }
    EXPECT_EQ(message, c.message) << c.what;
    EXPECT_EQ(cx, nullptr) << c.what;
    if (c.discarded) {
      EXPECT_EQ(family->ConnectionCount(), 0) << c.what;
      EXPECT_EQ(FakeControl().Closes, 1) << c.what;
      EXPECT_EQ(FakeControl().Rollbacks, c.rollbacks) << c.what;
      EXPECT_EQ(FakeControl().Alive, 0) << c.what;
    } else {
      EXPECT_EQ(original->ThreadID(), XKRCurrentThreadID()) << c.what;
      EXPECT_EQ(original->UsedCount(), 1) << c.what;
      EXPECT_EQ(family->ConnectionCount(), 1) << c.what;
      TCustomXKRConnection* back = original;
      family->Release(back);
      EXPECT_EQ(family->AvailableCount(), 1) << c.what;
    }
    // The slot is free again: at the limit of 1 the next caller does not wait.
    const uint64_t start = GetTickCount64();
    TCustomXKRConnection* next = family->Acquire();
    EXPECT_LT(GetTickCount64() - start, 1000u) << c.what;
    family->Release(next);
  }
  EXPECT_EQ(other->ConnectionCount(), 0);
}

// A connection marked not poolable is freed at release, which frees its slot at the limit.
TEST_F(ConnectionPool, NotPoolableIsFreedAtRelease) {
  TLogCapture log;
  TCustomXKRConnectionFamily* family = Family(u"NOTPOOLABLE=1", 1);
  TCustomXKRConnection* cx = family->Acquire();
  const int32_t id = cx->ConnectionID();
  cx->MarkNotPoolable();
  family->Release(cx);
  EXPECT_EQ(family->ConnectionCount(), 0);
  EXPECT_EQ(family->AvailableCount(), 0);
  EXPECT_EQ(FakeControl().Alive, 0);
  EXPECT_TRUE(log.Contains(u"MSG Releasing TFakeConnection flagged as non-poolable"));
  cx = family->Acquire();
  EXPECT_NE(cx->ConnectionID(), id);
  family->Release(cx);
}

// A pooled connection that lost its link is replaced transparently; an error while freeing it is
// logged, not raised.
TEST_F(ConnectionPool, BrokenPooledConnectionIsReplaced) {
  TLogCapture log;
  TCustomXKRConnectionFamily* family = Family(u"BROKEN=1", 1);
  TCustomXKRConnection* cx = family->Acquire();
  TFakeConnection* const broken = static_cast<TFakeConnection*>(cx);
  family->Release(cx);
  broken->LoseConnection();
  FakeControl().FailCloses = 1;
  cx = family->Acquire();
  EXPECT_EQ(log.Lines(), std::vector<String>{u"MSG Release not Connected in Acquire, Exception: Fake close failed"});
  EXPECT_TRUE(cx->Connected());
  EXPECT_EQ(FakeControl().Opens, 2);
  EXPECT_EQ(FakeControl().Alive, 1);
  EXPECT_EQ(family->ConnectionCount(), 1);
  family->Release(cx);
}

// A new connection that fails to open or sits elsewhere than required raises EXKRConnexionFailed
// and gives its slot back; a pooled one is handed out without the location check.
TEST_F(ConnectionPool, FailedNewConnections) {
  TCustomXKRConnectionFamily* family = Family(u"LOCATION=here", 1);
  FakeControl().FailOpens = 1;
  EXPECT_EQ(MessageOf([&] { family->Acquire(); }), u"EXKRConnexionFailed: Exception: Fake open failed");
  EXPECT_EQ(family->ConnectionCount(), 0);
  EXPECT_EQ(MessageOf([&] { family->Acquire(u"there"); }),
            u"EXKRConnexionFailed: Exception: Invalid DBLocation, expected \"there\" but got \"here\"");
  EXPECT_EQ(family->ConnectionCount(), 0);
  EXPECT_EQ(FakeControl().Alive, 0);
  TCustomXKRConnection* cx = family->Acquire(u"here");
  family->Release(cx);
  cx = family->Acquire(u"there");
  EXPECT_NE(cx, nullptr);
  family->Release(cx);
}

// The same failed opening whose close fails too, memory refused at each allocation (the log line
// of the failed close among them): the connection that could not be made is freed all the same,
// and its slot given back.
TEST_F(ConnectionPool, AFailedNewConnectionIsFreedUnderARefusedAllocation) {
  TCustomXKRConnectionFamily* family = Family(u"OPENOOM=1", 1);
  int refused = 0;
  for (int k = 1; k <= 40; ++k) {
    SCOPED_TRACE(testing::Message() << "allocation " << k);
    FakeControl().FailOpens = 1;
    FakeControl().FailCloses = 1;
    try {
      TAllocationFaults faults(k);
      family->Acquire();
      ADD_FAILURE() << "a failed opening handed out";
    } catch (const std::bad_alloc&) {
      ++refused;
    } catch (const Exception&) {
    }
    FakeControl().FailOpens = 0;
    FakeControl().FailCloses = 0;
    EXPECT_EQ(family->ConnectionCount(), 0);
    EXPECT_EQ(FakeControl().Alive, 0) << "the connection that could not be made is still alive";
  }
  EXPECT_GE(refused, 1);
}

// Up to 10 spare queries are kept, the last given back handed out first; the eleventh is freed.
TEST_F(ConnectionPool, SpareQueries) {
  TCustomXKRConnectionFamily* family = Family(u"QUERIES=1");
  std::vector<TCustomXKRQuery*> queries;
  for (int i = 0; i < 11; ++i) queries.push_back(family->AllocateQueryFromPool());
  EXPECT_EQ(queries[0]->ClassName(), u"TFakeQuery");
  EXPECT_EQ(FakeControl().QueriesAlive, 11);
  for (TCustomXKRQuery* q : queries) family->ReleaseQueryToPool(q);
  EXPECT_EQ(family->PooledQueryCount(), 10);
  EXPECT_EQ(FakeControl().QueriesAlive, 10);
  TCustomXKRQuery* q = family->AllocateQueryFromPool();
  EXPECT_EQ(q, queries[9]);
  family->ReleaseQueryToPool(q);
}

// Close errors of CloseAll are collected and raised once every connection is closed and freed.
TEST_F(ConnectionPool, CloseAllCollectsErrors) {
  TCustomXKRConnectionFamily* family = Family(u"CLOSEALL=1");
  TCustomXKRConnection* held = family->Acquire();
  FillPool(family, 2);
  family->ReleaseQueryToPool(family->AllocateQueryFromPool());
  FakeControl().FailCloses = 2;
  EXPECT_EQ(MessageOf([&] { family->CloseAll(); }),
            u"EXKRException: DB connection close exception(s):\r\nException: Fake close failed\r\n"
            u"Exception: Fake close failed\r\n");
  EXPECT_EQ(family->ConnectionCount(), 1);  // the held one is not touched
  EXPECT_EQ(FakeControl().Alive, 1);
  EXPECT_EQ(FakeControl().QueriesAlive, 0);
  EXPECT_TRUE(held->Connected());
  family->Release(held);
}

// Idle age is read on the steady clock: connections unused for more than 15 minutes are closed,
// except the one released longest ago; a wall-clock jump changes nothing.
TEST_F(ConnectionPool, SweepClosesLongInactiveConnections) {
  TCustomXKRConnectionFamily* family = Family(u"SWEEP=1");
  const std::vector<TCustomXKRConnection*> pooled = FillPool(family, 3);
  TCustomXKRConnection* const oldest = pooled[0];
  TCustomXKRConnection* const newest = pooled[2];
  TCustomXKRConnection* c = nullptr;

  gIdleClock += 14 * kMinute;
  SetClock([] { return SystemClockNow() + 1.0; });  // the wall clock jumps a day ahead
  Sweep();
  SetClock(nullptr);
  EXPECT_EQ(family->AvailableCount(), 3);

  gIdleClock += 2 * kMinute;
  c = family->Acquire();  // used again: its stamp is fresh
  EXPECT_EQ(c, newest);
  family->Release(c);
  {
    TLogCapture log;
    FakeControl().FailCloses = 1;  // logged; the connection still goes
    Sweep();
    EXPECT_EQ(log.Lines(), std::vector<String>{u"MSG CloseLongInactiveConnexions.Close, Exception: Fake close failed"});
  }
  EXPECT_EQ(family->AvailableCount(), 2);
  EXPECT_EQ(family->ConnectionCount(), 2);
  EXPECT_EQ(FakeControl().Closes, 1);
  EXPECT_EQ(FakeControl().Alive, 2);

  gIdleClock += 16 * kMinute;
  Sweep();
  EXPECT_EQ(family->AvailableCount(), 1);
  c = family->Acquire();
  EXPECT_EQ(c, oldest);
  family->Release(c);
}

// The sweep of idle connections whose driver fails to close them, memory refused at each
// allocation: the sweep runs on the cleanup timer, so it raises nothing (a failure is logged),
// and each connection taken out of the pool is freed (none stays alive uncounted); the next
// sweep closes the rest.
TEST_F(ConnectionPool, SweepUnderARefusedAllocation) {
  TCustomXKRConnectionFamily* family = Family(u"SWEEPOOM=1");
  TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  options.SecondTry = false;
  options.Prepare = [&] {
    FillPool(family, 3);
    gIdleClock += 16 * kMinute;
    FakeControl().FailCloses = 2;
  };
  TLogCapture log;
  const TSweepSummary summary = SweepFailurePoints(
      [] { Sweep(); },
      [&](const TSweepRun& run) {
        EXPECT_FALSE(run.Error) << run.ErrorText();
        EXPECT_EQ(FakeControl().Alive, family->ConnectionCount()) << "a connection out of the pool and never freed";
        FakeControl().FailCloses = 0;
        Sweep();
        EXPECT_EQ(family->AvailableCount(), 1);
        EXPECT_EQ(FakeControl().Alive, 1);
      },
      options);
  EXPECT_GT(summary.Allocations, 0) << summary.ToString();
}

// The sweep never waits behind a busy family: it skips it until its lock is free.
TEST_F(ConnectionPool, SweepSkipsABusyFamily) {
  TCustomXKRConnectionFamily* family = Family(u"BUSY=1");
  FillPool(family, 2);
  gIdleClock += 20 * kMinute;
  std::atomic<int> stage{0};
  std::thread holder([&] {
    family->Lock();
    stage = 1;
    while (stage.load() != 2) Sleep(1);
    family->Unlock();
  });
  while (stage.load() != 1) Sleep(1);
  Sweep();
  stage = 2;
  holder.join();
  EXPECT_EQ(family->AvailableCount(), 2);
  Sweep();
  EXPECT_EQ(family->AvailableCount(), 1);
}

// When the last user leaves, the idle connections close at once; the family goes with the next
// sweep and the families object with the unlock that finds it empty.
TEST_F(ConnectionPool, LastUserLeaving) {
  TCustomXKRConnectionFamily* family = Family(u"LEAVING=1");
  FillPool(family, 2);
  TObject secondUser;
  family->RegisterUser(&secondUser);
  Leave(family);
  EXPECT_EQ(family->AvailableCount(), 2);
  EXPECT_TRUE(family->Used());
  family->UnRegisterUser(&secondUser);
  EXPECT_FALSE(family->Used());
  EXPECT_EQ(family->AvailableCount(), 0);
  EXPECT_EQ(FakeControl().Closes, 2);
  EXPECT_EQ(FakeControl().Alive, 0);

  TCustomXKRConnectionFamilies* families = LockConnectionFamilies();
  EXPECT_EQ(families->Count(), 1);
  families->CloseLongInactiveConnexions();
  EXPECT_EQ(families->Count(), 0);
  UnlockConnectionFamilies();
}

// The families object owns a 60-second timer whose tick runs the sweep.
TEST_F(ConnectionPool, CleanupTimerRunsTheSweep) {
  TCustomXKRConnectionFamily* family = Family(u"TIMER=1");
  FillPool(family, 2);
  TCustomXKRConnectionFamilies* families = LockConnectionFamilies();
  TTimer97* timer = families->CleanupTimer();
  UnlockConnectionFamilies();
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->Interval(), 60000u);
  EXPECT_TRUE(timer->Enabled());
  gIdleClock += 16 * kMinute;
  timer->DoTimer();
  EXPECT_EQ(family->AvailableCount(), 1);
}

// The families object may go on any thread. Its timer stops at once, so that a tick already
// queued for it is dropped (it would otherwise sweep the next families object), and is freed on
// the main thread, where ticks are delivered.
TEST_F(ConnectionPool, FreeingTheFamiliesDropsQueuedTicks) {
  ASSERT_NE(EnsureTimerHandler(), nullptr);  // the timer machinery is on in tests
  for (const bool onWorker : {false, true}) {
    ProcessMainThreadQueue();
    const auto useAndFree = [] {
      TObject user;
      TCustomXKRConnectionFamilies* families = LockConnectionFamilies();
      TCustomXKRConnectionFamily* family = families->GetOrCreate(u"Fake", u"TICK=1", 0);
      family->RegisterUser(&user);
      TCustomXKRConnection* cx = family->Acquire();
      family->Release(cx);
      TTimer97* timer = families->CleanupTimer();
      TimerHandler()->PostFor(timer->Serial(), timer->SessionID());  // a tick on its way
      family->UnRegisterUser(&user);
      families->CloseLongInactiveConnexions();  // frees the family
      UnlockConnectionFamilies();               // frees the families object
    };
    if (onWorker) {
      std::thread worker(useAndFree);
      worker.join();
    } else {
      useAndFree();
    }
    EXPECT_EQ(FakeControl().Alive, 0);

    // A new families object with idle connections that a stray sweep would close.
    TCustomXKRConnectionFamily* family = Family(u"AFTER=1");
    FillPool(family, 2);
    gIdleClock += 16 * kMinute;
    ProcessMainThreadQueue();  // the stale tick, and on the worker's path the timer's freeing
    EXPECT_EQ(family->AvailableCount(), 2) << (onWorker ? "freed on a worker" : "freed on the main thread");
    EXPECT_EQ(MainThreadQueueLength(), 0);
    Leave(family);
    Sweep();
  }
}

// The sweep keeps a family without users while one of its connections is out: the holder gives
// it back through that family, and the next sweep frees it. Destroyed with a connection out all
// the same (as the families object does at shut-down), a family reports it as an "ERR" line
// instead of raising from a destructor.
TEST_F(ConnectionPool, AFamilyLivesWhileAConnectionOfItIsOut) {
  auto familyCount = [] {
    const int32_t count = LockConnectionFamilies()->Count();
    UnlockConnectionFamilies();
    return count;
  };
  TLogCapture log;
  TCustomXKRConnectionFamily* family = Family(u"HELD=1");
  TCustomXKRConnection* held = family->Acquire();
  Leave(family);
  Sweep();
  EXPECT_EQ(familyCount(), 1);
  family->Release(held);
  EXPECT_EQ(family->AvailableCount(), 1);
  Sweep();
  EXPECT_EQ(familyCount(), 0);
  EXPECT_EQ(FakeControl().Alive, 0);
  EXPECT_TRUE(log.Lines().empty());

  family = Family(u"HELD=2");
  held = family->Acquire();
  Leave(family);
  delete family;
  const std::vector<String> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(u"ERR Unreleased query at family destruction (StdXKR, line ", 0), 0u) << ToUTF8(lines[0]);
  delete held;  // its family is gone: nothing can take it back
}

// Several threads share a family at its limit while the main thread sweeps and ticks: every
// connection is accounted for at the end. Run under ThreadSanitizer as well.
TEST_F(ConnectionPool, ConcurrentUseWithSweeps) {
  TCustomXKRConnectionFamily* family = Family(u"CONCURRENT=1", 2);
  std::atomic<int> failures{0};
  std::atomic<int> running{4};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        try {
          TCustomXKRConnection* cx = family->Acquire();
          if ((i + t) % 7 == 0) cx->MarkNotPoolable();
          if ((i + t) % 11 == 0) cx->StartTransaction(tmNormal);  // discarded at release
          try {
            family->Release(cx);
          } catch (const EXKRException&) {
          }
          TCustomXKRQuery* q = family->AllocateQueryFromPool();
          family->ReleaseQueryToPool(q);
        } catch (const Exception&) {
          ++failures;
        }
      }
      --running;
    });
  }
  while (running.load() > 0) {
    gIdleClock += 16 * kMinute;
    Sweep();
    ProcessMainThreadQueue();
    Sleep(1);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(family->ConnectionCount(), family->AvailableCount());
  EXPECT_EQ(FakeControl().Alive, family->ConnectionCount());
  EXPECT_LE(family->ConnectionCount(), 2);
}

}  // namespace
}  // namespace vt::test
