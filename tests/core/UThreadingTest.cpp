// The thread-safe lists; these suites also run under ThreadSanitizer (the tsan stage of test.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Libraries/UThreading.h"
#include "platform/rtl/SysUtils.h"

using namespace vt;

namespace {

struct TCounted : TObject {
  explicit TCounted(int v = 0) : Value(v) { ++Live; }
  ~TCounted() override { --Live; }
  int Value;
  static inline std::atomic<int> Live{0};
};

// A thread that takes a wrapper's lock and holds it until released.
class THolder {
 public:
  explicit THolder(std::function<void()> lock, std::function<void()> unlock)
      : FThread([this, lock, unlock] {
          lock();
          {
            std::unique_lock<std::mutex> g(FMutex);
            FHeld = true;
            FChanged.notify_all();
            FChanged.wait(g, [this] { return FRelease; });
          }
          unlock();
        }) {
    std::unique_lock<std::mutex> g(FMutex);
    FChanged.wait(g, [this] { return FHeld; });
  }
  ~THolder() {
    {
      std::lock_guard<std::mutex> g(FMutex);
      FRelease = true;
    }
    FChanged.notify_all();
    FThread.join();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FHeld = false;
  bool FRelease = false;
  std::thread FThread;
};

}  // namespace

// Pop on an empty list answers at once even while another thread holds the lock (and has added
// an item it has not given back yet).
TEST(TXThreadList, PopOnEmptyNeverWaits) {
  TXThreadList list;
  TCounted item;
  {
    THolder holder([&] { list.LockList()->Add(&item); }, [&] { list.UnLockList(); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(list.Pop(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  EXPECT_EQ(list.Pop(), &item);
  EXPECT_EQ(list.Pop(), nullptr);
}

// The thread that holds the lock sees what it put in through the inner list before giving it back.
TEST(TXThreadList, PopSeesItemsOfTheThreadThatHoldsTheLock) {
  TXThreadList list;
  TCounted a(1), b(2);
  TObjectList* inner = list.LockList();
  inner->Add(&a);
  EXPECT_EQ(list.Pop(), &a);
  inner->Add(&b);
  list.LockList();  // entered twice: the inner give-back leaves the lock held
  list.UnLockList();
  EXPECT_EQ(list.Pop(), &b);
  EXPECT_EQ(list.Pop(), nullptr);
  list.UnLockList();
}

TEST(TXThreadList, LockingRemoveCleanAndOwnership) {
  TCounted::Live = 0;
  auto* list = new TXThreadList();
  TObjectList* inner = list->LockList();
  EXPECT_EQ(list->LockList(), inner);  // recursive on the same thread
  list->UnLockList();
  list->UnLockList();
  bool free = false;
  std::thread([&] {
    free = list->TryLock();
    if (free) list->Unlock();
  }).join();
  EXPECT_TRUE(free);  // two LockList, two UnLockList: the lock is free again

  auto* a = new TCounted(1);
  TCounted outside(2);
  list->Add(a);
  list->Add(&outside);
  list->Remove(&outside);
  list->Remove(&outside);  // not there: nothing
  EXPECT_EQ(list->LockList()->Count(), 1);
  list->UnLockList();
  TXThreadList::CleanFree(nullptr);
  TXThreadList::CleanFree(list);
  EXPECT_EQ(TCounted::Live, 1);  // a freed, outside kept

  auto* kept = new TCounted(3);
  {
    TXThreadList dropped;
    dropped.Add(kept);
  }
  EXPECT_EQ(kept->Value, 3);  // freeing the wrapper leaves the items alive
  delete kept;
}

// Producers and consumers on one list: every item is taken exactly once.
TEST(TXThreadList, ConcurrentAddAndPop) {
  TXThreadList list;
  constexpr int kPerProducer = 2000;
  std::vector<TCounted> items(4 * kPerProducer);
  std::atomic<int> taken{0};
  std::vector<std::atomic<int>> seen(items.size());
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (i % 2)
          list.Add(&items[p * kPerProducer + i]);
        else {
          list.LockList()->Add(&items[p * kPerProducer + i]);
          list.UnLockList();
        }
      }
    });
  for (int c = 0; c < 3; ++c)
    threads.emplace_back([&] {
      while (taken.load() < static_cast<int>(items.size())) {
        if (TObject* o = list.Pop()) {
          ++seen[static_cast<TCounted*>(o) - items.data()];
          ++taken;
        }
      }
    });
  for (auto& t : threads) t.join();
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
}

// Every operation against every other from eight threads: items go in by Add and by LockList, and
// come out by Pop, by Pop and Remove on a thread that holds the lock (which sees the list as it is
// under its hands: an item there is never answered nil), each item exactly once.
TEST(TXThreadList, EveryOperationAgainstEveryOther) {
  TXThreadList list;
  constexpr int kPerProducer = 1500;
  constexpr int kProducers = 3;
  std::vector<TCounted> items((kProducers + 1) * kPerProducer);
  std::vector<std::atomic<int>> seen(items.size());
  std::atomic<int> taken{0}, blind{0};
  const auto take = [&](TObject* o) {
    ++seen[static_cast<TCounted*>(o) - items.data()];
    ++taken;
  };
  const int total = static_cast<int>(items.size());
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        TCounted* item = &items[p * kPerProducer + i];
        if (i % 2) {
          list.Add(item);
        } else {
          list.LockList()->Add(item);
          list.UnLockList();
        }
      }
    });
  threads.emplace_back([&] {  // adds its own items through the inner list and pops under the same lock
    for (int i = 0; taken.load() < total; ++i) {
      TObjectList* inner = list.LockList();
      // Every other round it empties the list first, so that its own item is the only one there.
      for (int k = 0; i % 2 && k < total && inner->Count() > 0; ++k)
        if (TObject* o = list.Pop()) take(o);
      if (i < kPerProducer) inner->Add(&items[kProducers * kPerProducer + i]);
      const bool any = inner->Count() > 0;
      TObject* o = list.Pop();
      if (any != (o != nullptr)) ++blind;
      if (o) take(o);
      list.UnLockList();
    }
  });
  threads.emplace_back([&] {  // removes what it finds under the lock
    while (taken.load() < total) {
      TObjectList* inner = list.LockList();
      if (inner->Count() > 0) {
        TObject* o = inner->Items(0);
        list.Remove(o);
        if (inner->IndexOf(o) < 0) take(o);
      }
      list.UnLockList();
    }
  });
  for (int c = 0; c < 2; ++c)
    threads.emplace_back([&] {
      while (taken.load() < total)
        if (TObject* o = list.Pop()) take(o);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(blind.load(), 0);
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
  EXPECT_EQ(list.Pop(), nullptr);
}

TEST(TXThreadStringList, SingleStepsUnderTheLock) {
  TXThreadStringList list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) list.Add(String(1, static_cast<Char>(u'a' + t)) + IntToStr(i));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(list.LockList()->Count(), 800);
  list.UnLockList();
  list.SetCommaText(u"c,\"a b\",b");
  list.Remove(u"B");  // the inner list's IndexOf: case-insensitive
  list.Remove(u"zz");
  EXPECT_FALSE(list.Sorted());
  list.SetSorted(true);
  EXPECT_TRUE(list.Sorted());
  EXPECT_EQ(list.CommaText(), u"\"a b\",c");
  TXThreadRawByteStringList raw;
  raw.LockList()->Add("k=v");
  EXPECT_EQ(raw.LockList()->GetValue("k"), "v");
  raw.UnLockList();
  raw.UnLockList();
}

TEST(TLockHolder, OwnsItsObjectBehindTheLock) {
  TCounted::Live = 0;
  {
    TLockHolder<TCounted> holder;
    EXPECT_EQ(TCounted::Live, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          ++holder.Lock()->Value;
          holder.UnLock();
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(holder.Lock()->Value, 4000);
    holder.UnLock();
  }
  EXPECT_EQ(TCounted::Live, 0);
}
