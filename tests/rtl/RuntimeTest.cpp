#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"
#include "support/FaultInjection.h"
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
      const String why = p.What == "read-only file" ? SysErrorMessage(EACCES) : String(u"It exists and is not a regular file");
      EXPECT_EQ(e.Message, u"Cannot create file \"" + UTF8Decode(p.Path) + u"\". " + why) << p.What;
    }
    EXPECT_EQ(test::DescribePath(p.Path), before) << p.What;
  }
  {
    TFileStream f(dir.FileW("a-link"), fmCreate);
    f.WriteRaw("through the link");
  }
  EXPECT_EQ(test::ReadFileBytes(dir.File("link-target")), "through the link");
}

// A component whose making is refused partway (no memory while its owner tells the components
// it owns) is not kept by the owner: no destructor of it runs, so the owner's list would keep a
// freed component that the next one made is told about.
TEST(Component, AComponentRefusedWhileItsOwnerIsToldIsNotKept) {
  TComponent owner(nullptr);
  for (int i = 0; i < 3; ++i) new TComponent(&owner);
  int refused = 0;
  for (int k = 1; k <= 8; ++k) {
    TComponent* made = nullptr;
    try {
      test::TAllocationFaults faults(k);
      made = new TComponent(&owner);
    } catch (const std::bad_alloc&) {
      ++refused;
    }
    delete made;
    EXPECT_EQ(owner.ComponentCount(), 3) << "allocation " << k;
  }
  EXPECT_GE(refused, 2);
  auto* last = new TComponent(&owner);
  EXPECT_EQ(owner.ComponentCount(), 4);
  delete last;
}

// The same refusal one level down: a component made while its owner's components are told of
// another (a watcher that makes a companion for each newcomer and asks to hear of its end), and a
// component that makes a child of its own in its constructor. Whatever allocation is refused,
// the owner keeps exactly the components that were made, each watcher keeps no link to one that
// was not, and everything is freed once (the AddressSanitizer build sees a link left behind).
TEST(Component, AComponentRefusedInsideAnotherOnesMakingLeavesNoLinkBehind) {
  struct TWatcher : TComponent {
    using TComponent::TComponent;
    bool MakesCompanions = true;
    void Notification(TComponent* component, TOperation operation) override {
      TComponent::Notification(component, operation);
      if (operation != opInsert || !MakesCompanions || component->Owner() != Owner()) return;
      component->FreeNotification(this);
      MakesCompanions = false;  // the companion is a newcomer too
      try {
        new TComponent(Owner());
      } catch (...) {
        MakesCompanions = true;
        throw;
      }
      MakesCompanions = true;
    }
  };
  struct TParent : TComponent {
    explicit TParent(TComponent* owner) : TComponent(owner) { new TComponent(this); }
  };
  for (const bool parent : {false, true}) {
    int refused = 0, made = 0;
    for (int k = 1; k <= 40; ++k) {
      auto owner = std::make_unique<TComponent>(nullptr);
      auto* watcher = new TWatcher(owner.get());
      watcher->MakesCompanions = !parent;
      bool madeOne = false;
      try {
        test::TAllocationFaults faults(k);
        if (parent)
          new TParent(owner.get());
        else
          new TComponent(owner.get());
        madeOne = true;
      } catch (const std::bad_alloc&) {
        ++refused;
      }
      made += madeOne;
      // The watcher, the newcomer and (without a parent) its companion; or the watcher alone, or
      // with a companion made before the newcomer's own making was refused.
      const int count = owner->ComponentCount();
      if (madeOne) {
        EXPECT_EQ(count, 2 + !parent) << "allocation " << k << (parent ? ", parent" : "");
      }
      for (int i = 0; i < count; ++i) EXPECT_NE(owner->Components(i), nullptr);
      if (parent && madeOne) {
        EXPECT_EQ(owner->Components(1)->ComponentCount(), 1) << "allocation " << k;
      }
      owner.reset();  // frees the watcher, which tells each component it asked to hear of
    }
    EXPECT_GE(refused, 2) << parent;
    EXPECT_GE(made, 1) << parent;
  }
}

// A component that keeps the ones it was told are going.
struct TRemovalWatcher : TComponent {
  using TComponent::TComponent;
  std::vector<TComponent*> Removed;
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    if (op == opRemove) Removed.push_back(c);
  }
};

TEST(Component, OwnerFreesChildrenAndNotifies) {
  TRemovalWatcher watcher(nullptr);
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

// A free notification refused partway (no memory) is kept on neither side: one kept on one side
// only names the other after it is gone (that side never learns to take it out), so the going
// of one is told to the other exactly when the notification was made.
TEST(Component, AFreeNotificationRefusedPartwayIsKeptOnNeitherSide) {
  int refused = 0;
  for (int k = 1; k <= 4; ++k) {
    TRemovalWatcher watcher(nullptr);
    auto* watched = new TComponent(nullptr);
    bool made = true;
    try {
      test::TAllocationFaults faults(k);
      watched->FreeNotification(&watcher);
    } catch (const std::bad_alloc&) {
      made = false;
      ++refused;
    }
    delete watched;
    EXPECT_EQ(watcher.Removed.size(), made ? 1u : 0u) << "allocation " << k;
  }
  EXPECT_EQ(refused, 2);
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

// An error carried to another thread is raised again as its own class, with its data.
TEST(Exception, RethrowOfACloneKeepsClassAndData) {
  std::string caught;
  auto expect = [&](const Exception& e) { caught = UTF8Encode(e.ClassName()) + ": " + UTF8Encode(e.Message); };
  const std::pair<std::shared_ptr<const Exception>, std::string> cases[] = {
      {Exception(u"plain").Clone(), "Exception: plain"},
      {EOSError(ENOENT, u"gone").Clone(), "EOSError: gone"},
      {EAssertionFailed(u"Assertion failure", "Unit", 7).Clone(), "EAssertionFailed: Assertion failure (Unit, line 7)"},
      {ESaveTargetRefused(ELOOP, u"Couldn't save \"x\": loop", u"loop").Clone(),
       "ESaveTargetRefused: Couldn't save \"x\": loop"},
  };
  for (const auto& [clone, text] : cases) {
    caught.clear();
    try {
      clone->Rethrow();
    } catch (const EOSError& e) {
      expect(e);
      EXPECT_NE(e.ErrorCode, 0) << text;
    } catch (const EAssertionFailed& e) {
      expect(e);
      EXPECT_EQ(e.Line, 7);
    } catch (const Exception& e) {
      expect(e);
    }
    EXPECT_EQ(caught, text);
  }
}

// A class outside the persistent hierarchy is not registered by name.
TEST(ClassRegistry, RefusesWhatIsNotPersistent) {
  for (TClass c : {static_cast<TClass>(nullptr), TMemoryStream::StaticClass()}) {
    try {
      RegisterClass(c);
      ADD_FAILURE() << "no error";
    } catch (const EAssertionFailed& e) {
      EXPECT_EQ(e.Unit, u"ClassRegistry");
    }
  }
  EXPECT_EQ(GetClass(u"TMemoryStream"), nullptr);
}

// A start-up step that fails shuts down the steps already started, in reverse order, and its
// error reaches the caller, who can put it in words.
TEST(InitSteps, AFailingStepShutsDownTheStartedOnes) {
  static std::vector<std::string> log;
  log.clear();
  const TInitStep steps[] = {
      {"a", [] { log.push_back("init a"); }, [] { log.push_back("fini a"); }},
      {"b", [] { log.push_back("init b"); }, [] { log.push_back("fini b"); }},
      {"c", [] { throw EConvertError(u"c cannot start"); }, [] { log.push_back("fini c"); }},
      {"d", [] { log.push_back("init d"); }, nullptr},
  };
  std::exception_ptr error;
  try {
    RunInitSteps(steps, 4);
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"init a", "init b", "fini b", "fini a"}));
  EXPECT_EQ(StartFailureText(error), "c cannot start");
  EXPECT_EQ(StartFailureText(std::make_exception_ptr(42)), "unknown error");
}

// Without an exception hook, an error raised by queued work reaches the code that drains the
// queue; the work queued after it stays queued.
TEST(MainThreadQueue, AnErrorWithoutHookReachesThePump) {
  bool later = false;
  QueueToMainThread([] { throw EConvertError(u"queued failure"); });
  QueueToMainThread([&] { later = true; });
  try {
    ProcessMainThreadQueue();
    ADD_FAILURE() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, u"queued failure");
  }
  EXPECT_FALSE(later);
  ProcessMainThreadQueue();
  EXPECT_TRUE(later);
}

// A file that cannot be created is named with the reason, and what stood at the name is left.
TEST(Streams, CreateFailuresNameTheFile) {
  test::TTempDir dir;
  ::mkdir(dir.File("folder").c_str(), 0700);
  const String missing = dir.FileW("missing/f");
  const String folder = dir.FileW("folder");
  struct Case {
    const char* what;
    std::function<void()> create;
    String message;
  };
  const Case cases[] = {
      {"stream in a missing folder", [&] { TFileStream f(missing, fmCreate); },
       u"Cannot create file \"" + missing + u"\". No such file or directory"},
      {"save onto a folder", [&] { SaveFileThroughStream(folder, [](TStream* s) { s->WriteRaw("x"); }); },
       u"Cannot create file \"" + folder + u"\". It exists and is not a regular file"},
      {"save into a missing folder", [&] { SaveFileThroughStream(missing, [](TStream* s) { s->WriteRaw("x"); }); },
       u"Cannot create file \"" + missing + u"\". No such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      c.create();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EFCreateError& e) {
      EXPECT_EQ(e.Message, c.message) << c.what;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("folder")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

// A memory stream that cannot grow says so and keeps what it held.
TEST(Streams, MemoryStreamThatCannotGrowKeepsItsBytes) {
  if (test::UnderAddressSanitizer()) GTEST_SKIP() << "the sanitizer's allocator ends the process instead";
  TMemoryStream m;
  m.WriteRaw("kept");
  EXPECT_THROW(m.SetSize(int64_t{1} << 60), EOutOfMemory);
  EXPECT_EQ(m.Size(), 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), 4), "kept");
}

// A stream that answers a move it cannot make with -1 instead of raising (the base class allows
// either): whole copies and reads of what remains take -1 for no position or no size, never for
// a count, and raise the stream's read error with nothing copied.
class TNoSeekStream : public TStream {
 public:
  TNoSeekStream(RawByteString data, int failing) : FData(std::move(data)), FFailing(failing) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(FData.size()) - FPosition);
    if (n <= 0) return 0;
    std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (static_cast<int>(origin) == FFailing) return -1;
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : static_cast<int64_t>(FData.size());
    if (base + offset < 0 || base + offset > static_cast<int64_t>(FData.size())) return -1;
    return FPosition = base + offset;
  }

 private:
  RawByteString FData;
  int FFailing;
  int64_t FPosition = 0;
};

TEST(Streams, AMoveAnsweredWithMinusOneIsAReadError) {
  for (const TSeekOrigin failing : {soBeginning, soCurrent, soEnd}) {
    SCOPED_TRACE(static_cast<int>(failing));
    TNoSeekStream source("abc", static_cast<int>(failing));
    TStringStream copy;
    try {
      copy.CopyFrom(&source, 0);
      ADD_FAILURE() << "copied";
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message, u"Stream read error");
    }
    EXPECT_EQ(copy.DataString(), "");
    TNoSeekStream rest("abc", static_cast<int>(failing));
    EXPECT_THROW(rest.ReadRaw(-1), EReadError);
  }
}

// A stream on a pipe has no position and no size: a copy of "everything" from it is a seek
// error naming the stream and the reason, and a resize is the system's error.
TEST(Streams, APipeIsNeitherCopiedWholeNorResized) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  THandleStream source(ends[0], u"pipe");
  TMemoryStream copy;
  try {
    copy.CopyFrom(&source, 0);
    ADD_FAILURE() << "copied";
  } catch (const EStreamError& e) {
    // Copying whole moves the source to its start first: a pipe refuses that move.
    EXPECT_EQ(e.Message, u"Stream seek error \"pipe\".\r\nIllegal seek");
  }
  EXPECT_EQ(copy.Size(), 0);
  THandleStream sink(ends[1]);
  try {
    sink.SetSize(0);
    ADD_FAILURE() << "resized";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, EINVAL);
  }
  ::close(ends[0]);
  ::close(ends[1]);
}
