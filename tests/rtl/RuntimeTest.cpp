#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <thread>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

using namespace vt;

TEST(Assertion, NamesUnitAndLineAndDoesNotAbort) {
  try {
    VT_ASSERT(1 + 1 == 3);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Unit, u"RuntimeTest");
    EXPECT_GT(e.Line, 0);
    EXPECT_NE(e.Message.find(u"(RuntimeTest, line "), String::npos);
    EXPECT_EQ(String(e.ClassName()), u"EAssertionFailed");
  }
}

// Texts equal up to the shorter one's length order by length, also where the difference passes the
// int range (cut to 32 bits, 2^32 + 1 units against 1 came out equal). The long text is a reserved
// range of which one unit is read.
TEST(CompareStr, LengthsPastTheIntRange) {
  constexpr size_t units = (size_t(1) << 32) + 1;
  void* base = mmap(nullptr, units * sizeof(Char), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  const StringView huge(static_cast<const Char*>(base), units);
  const Char zero[1] = {0};
  EXPECT_GT(CompareStr(huge, StringView(zero, 1)), 0);
  EXPECT_LT(CompareStr(StringView(zero, 1), huge), 0);
  EXPECT_EQ(CompareStr(u"ab", u"abc"), -1);
  munmap(base, units * sizeof(Char));
}

TEST(Exception, CloneKeepsTheMostDerivedClass) {
  const EConvertError e(u"bad");
  const auto copy = e.Clone();
  EXPECT_EQ(String(copy->ClassName()), u"EConvertError");
  EXPECT_THROW(copy->Rethrow(), EConvertError);
  EXPECT_EQ(String(EOSError(2, u"x").Clone()->ClassName()), u"EOSError");
}

TEST(TObject, ClassMetadata) {
  TMemoryStream m;
  EXPECT_EQ(m.ClassName(), u"TMemoryStream");
  EXPECT_TRUE(m.InheritsFrom(TStream::StaticClass()));
  EXPECT_FALSE(m.InheritsFrom(THandleStream::StaticClass()));
  EXPECT_TRUE(m.ClassNameIs(u"tmemorystream"));
  std::unique_ptr<TObject> made(TMemoryStream::StaticClass()->Create());
  EXPECT_EQ(made->ClassName(), u"TMemoryStream");
}

TEST(Streams, MemoryAndFileShortReads) {
  test::TTempDir dir;
  TMemoryStream m;
  m.WriteRaw("hello");
  EXPECT_EQ(m.Size(), 5);
  m.SetPosition(1);
  EXPECT_EQ(m.ReadRaw(3), "ell");
  char buf[4];
  m.SetPosition(3);
  EXPECT_THROW(m.ReadBuffer(buf, 4), EReadError);
  m.SaveToFile(dir.FileW("a.bin"));
  {
    TFileStream f(dir.FileW("a.bin"), fmOpenRead);
    EXPECT_EQ(f.Size(), 5);
    EXPECT_EQ(f.ReadRaw(-1), "hello");
  }
  try {
    TFileStream f(dir.FileW("missing"), fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_NE(e.Message.find(u"Cannot open file \""), String::npos);
    EXPECT_NE(e.Message.find(u"No such file or directory"), String::npos);
  }
  EXPECT_THROW(TFileStream(UTF8Decode(dir.Path()), fmOpenRead), EFOpenError);
}

// fmCreate empties a regular file, through a link too; a directory, FIFO or device at the path is
// refused before anything is opened for writing, and left as it was.
TEST(Streams, FileCreateTruncatesOnlyRegularFiles) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("old"), "previous content");
  {
    TFileStream f(dir.FileW("old"), fmCreate);
    f.WriteRaw("new");
  }
  EXPECT_EQ(test::ReadFileBytes(dir.File("old")), "new");
  for (const auto& p : test::MakeSpecialPaths(dir)) {
    if (p.What.find("link") != std::string::npos) continue;  // links are followed
    const std::string before = test::DescribePath(p.Path);
    try {
      TFileStream f(UTF8Decode(p.Path), fmCreate);
      ADD_FAILURE() << p.What << ": accepted";
    } catch (const EFCreateError& e) {
      EXPECT_EQ(e.Message, u"Cannot create file \"" + UTF8Decode(p.Path) + u"\". It exists and is not a regular file") << p.What;
    }
    EXPECT_EQ(test::DescribePath(p.Path), before) << p.What;
  }
  {
    TFileStream f(dir.FileW("a-link"), fmCreate);
    f.WriteRaw("through the link");
  }
  EXPECT_EQ(test::ReadFileBytes(dir.File("link-target")), "through the link");
}

TEST(Component, OwnerFreesChildrenAndNotifies) {
  struct TWatcher : TComponent {
    using TComponent::TComponent;
    std::vector<TComponent*> Removed;
    void Notification(TComponent* c, TOperation op) override {
      TComponent::Notification(c, op);
      if (op == opRemove) Removed.push_back(c);
    }
  };
  TWatcher watcher(nullptr);
  auto* owner = new TComponent(nullptr);
  auto* child = new TComponent(owner);
  child->SetName(u"Child");
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(owner->FindComponent(u"CHILD"), child);
  child->FreeNotification(&watcher);
  delete owner;
  ASSERT_EQ(watcher.Removed.size(), 1u);
  EXPECT_EQ(watcher.Removed[0], child);
}

TEST(MainThreadQueue, RunsInOrderFromAnyThreadAndDropsFreedTargets) {
  std::vector<int> seen;
  struct TTarget : TMessageTarget {
    std::vector<int>* Seen;
    void HandleMessage(TMessage& m) override { Seen->push_back(static_cast<int>(m.Msg)); }
  };
  auto* target = new TTarget();
  target->Seen = &seen;
  const THandle h = target->Handle();
  std::thread t([&] {
    QueueToMainThread([&] { seen.push_back(1); });
    PostMessage(h, WM_USER + 1);
    QueueToMainThread([&] { seen.push_back(3); });
  });
  t.join();
  EXPECT_EQ(ProcessMainThreadQueue(), 3);
  EXPECT_EQ(seen, (std::vector<int>{1, WM_USER + 1, 3}));
  PostMessage(h, WM_USER + 2);
  delete target;  // the queued message is dropped when its turn comes
  EXPECT_FALSE(PostMessage(h, WM_USER + 3));
  ProcessMainThreadQueue();
  EXPECT_EQ(seen.size(), 3u);
}

TEST(MainThreadQueue, SynchronizeCarriesExceptionsBack) {
  std::atomic<bool> caught{false};
  std::thread t([&] {
    try {
      SynchronizeWithMainThread([] { throw EConvertError(u"boom"); });
    } catch (const EConvertError&) {
      caught = true;
    }
  });
  EXPECT_TRUE(test::PumpUntil([&] { return caught.load(); }));
  t.join();
}

TEST(TThread, SynchronizeFromExecuteWhileMainWaits) {
  struct TWorker : TThread {
    int Value = 0;
    void Execute() override { Synchronize([this] { Value = IsMainThread() ? 7 : -1; }); }
  };
  TWorker w;
  bool terminated = false;
  w.OnTerminate = [&](TObject*) { terminated = IsMainThread(); };
  w.Start();
  w.WaitFor();
  EXPECT_EQ(w.Value, 7);
  EXPECT_TRUE(terminated);
}

// A thread that frees itself as soon as it sees the flag must not go while Terminate, called from
// another thread, is still waking it.
TEST(TThread, SelfFreeingThreadOutlivesATerminateInProgress) {
  static std::atomic<bool> destroyed{false}, destroyedDuringSignal{false};
  struct TWorker : TThread {
    ~TWorker() override { destroyed = true; }
    void Execute() override {
      while (!Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TerminatedSet() override {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      destroyedDuringSignal = destroyed.load();
    }
  };
  auto* w = new TWorker;
  w->SetFreeOnTerminate(true);
  w->Start();
  w->Terminate();
  EXPECT_FALSE(destroyedDuringSignal.load());
  for (int i = 0; i < 2000 && !destroyed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(destroyed.load());
}
