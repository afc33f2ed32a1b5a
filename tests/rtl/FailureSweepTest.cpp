// The fault injection itself, then every failure point of the file layer's own primitives: each
// failed call, each read or write cut short and each refused allocation leaves the old file whole
// (or the new one complete), no temporary file, and an error naming the file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "platform/rtl/FileIO.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

using namespace vt;

namespace {

const std::vector<int> kEveryErrno = {ENOSPC, EIO, EACCES, EROFS, EINTR, EAGAIN};

// A content larger than one 64 KiB piece, so that reads and writes cut short come in pieces.
std::string Content(char fill) { return std::string(150000, fill) + "end"; }

unsigned NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666u & ~mask;
}

// An allocation refused on the way raises std::bad_alloc (or the runtime's out-of-memory error).
void ExpectOutOfMemory(const test::TSweepRun& run) {
  EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
}

}  // namespace

// The k-th call of the counted kinds fails once with the errno asked, a read or write cut short
// moves half, only the arming thread counts unless asked, and the table is the system's again
// afterwards.
TEST(SysCallFaults, FailsCountsAndCutsTheCallsAsked) {
  test::TTempDir dir;
  const std::string path = dir.File("f");
  auto writeThree = [&] {
    const int fd = sys::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<ssize_t> results;
    for (int i = 0; i < 3; ++i) {
      results.push_back(sys::write(fd, "0123456789", 10));
      if (results.back() < 0) results.push_back(errno);
    }
    sys::close(fd);
    return results;
  };
  {
    test::TSysCallFaults counting;
    writeThree();
    EXPECT_EQ(counting.Count(scOpen), 1);
    EXPECT_EQ(counting.Count(scWrite), 3);
    EXPECT_EQ(counting.Count(scClose), 1);
    EXPECT_EQ(counting.Counted(), 5);
    EXPECT_EQ(counting.Counts(), "open 1, close 1, write 3");
    EXPECT_FALSE(counting.Fired());
  }
  {
    test::TSysCallPlan plan;
    plan.Kinds = {scWrite};
    plan.FailAt = 2;
    plan.Errno = ENOSPC;
    test::TSysCallFaults faults(plan);
    EXPECT_EQ(writeThree(), (std::vector<ssize_t>{10, -1, ENOSPC, 10}));
    EXPECT_TRUE(faults.Fired());
    EXPECT_NE(faults.FiredCall().find("write("), std::string::npos) << faults.FiredCall();
    EXPECT_NE(faults.FiredCall().find("\"" + path + "\""), std::string::npos) << faults.FiredCall();
    EXPECT_NE(faults.FiredCall().find("failed with ENOSPC"), std::string::npos) << faults.FiredCall();
  }
  {
    test::TSysCallPlan plan;
    plan.FailAt = 1;
    plan.ShortCount = true;
    test::TSysCallFaults faults(plan);
    EXPECT_EQ(writeThree(), (std::vector<ssize_t>{5, 10, 10})) << "the open is not a read or write";
  }
  {
    test::TSysCallPlan plan;
    plan.FailAt = 1;
    test::TSysCallFaults faults(plan);
    std::thread([&] { EXPECT_EQ(writeThree(), (std::vector<ssize_t>{10, 10, 10})); }).join();
    EXPECT_EQ(faults.Counted(), 0) << "another thread's calls";
  }
  {
    test::TSysCallPlan plan;
    plan.Kinds = {scWrite};
    plan.FailAt = 3;
    plan.AllThreads = true;
    test::TSysCallFaults faults(plan);
    std::thread([&] { EXPECT_EQ(writeThree(), (std::vector<ssize_t>{10, 10, -1, EIO})); }).join();
  }
  {
    // Named by its file, a point stays where it is whatever calls on other files come first: by
    // a path ("f", not "f.tmp") or by a descriptor that stands for it.
    test::TSysCallPlan plan;
    plan.OnFile = "f";
    plan.FailAt = 2;
    test::TSysCallFaults faults(plan);
    const int other = sys::open(dir.File("f.tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(sys::write(other, "x", 1), 1);
    sys::close(other);
    EXPECT_EQ(writeThree(), (std::vector<ssize_t>{-1, EIO, 10, 10}));
    EXPECT_EQ(faults.Counted(), 5) << "the open, three writes and the close of f";
    EXPECT_EQ(faults.Count(scOpen), 2) << "every call is counted by kind";
  }
  for (int kind = 0; kind < scCount; ++kind)
    EXPECT_FALSE(SysCallReplaced(static_cast<TSysCall>(kind))) << SysCallName(static_cast<TSysCall>(kind));
}

// Arming and disarming while other threads call through the table: the arming thread's k-th call
// fails in every run whatever the others do, and no other thread's call is counted or failed
// (also a ThreadSanitizer test of the table's and the injector's state).
TEST(SysCallFaults, OtherThreadsNeitherCountNorFailWhileArmed) {
  test::TTempDir dir;
  const int fd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> othersFailed{0};
  std::vector<std::thread> others;
  for (int t = 0; t < 4; ++t)
    others.emplace_back([&] {
      struct stat st {};
      void* block = nullptr;
      while (!stop.load(std::memory_order_relaxed)) {
        if (sys::fstat(fd, &st) != 0) othersFailed.fetch_add(1);
        try {
          block = ::operator new(32);
          ::operator delete(block);
        } catch (const std::bad_alloc&) {
          othersFailed.fetch_add(1);
        }
      }
    });
  for (int run = 0; run < 300; ++run) {
    const int k = 1 + run % 5;
    test::TSysCallPlan plan;
    plan.FailAt = k;
    plan.Errno = EIO;
    std::vector<int> results;
    results.reserve(5);
    int counted = 0;
    bool refused = false;
    {
      test::TSysCallFaults faults(plan);
      struct stat st {};
      for (int i = 0; i < 5; ++i) results.push_back(sys::fstat(fd, &st));
      counted = faults.Counted();
      test::TAllocationFaults allocations(run % 2 ? 1 : 0);
      try {
        ::operator delete(::operator new(8));
      } catch (const std::bad_alloc&) {
        refused = true;
      }
    }
    std::vector<int> expected(5, 0);
    expected[static_cast<size_t>(k - 1)] = -1;
    ASSERT_EQ(results, expected) << "run " << run;
    ASSERT_EQ(counted, 5) << "run " << run;
    ASSERT_EQ(refused, run % 2 == 1) << "run " << run;
  }
  stop = true;
  for (auto& t : others) t.join();
  ::close(fd);
  EXPECT_EQ(othersFailed.load(), 0);
}

// The k-th allocation of the arming thread is refused once, in every form of operator new.
// (Explicit calls of operator new: the compiler may leave out a new-expression's allocation.)
TEST(AllocationFaults, RefusesTheKthAllocationOnce) {
  void* first = nullptr;
  void* third = nullptr;
  void* nothrow = &first;
  bool refused = false, fired = false;
  {
    test::TAllocationFaults faults(2);
    first = ::operator new(16);
    try {
      ::operator delete[](::operator new[](16));
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    third = ::operator new(16, std::align_val_t{64});
    fired = faults.Fired();
  }
  EXPECT_TRUE(first && third && refused && fired);
  ::operator delete(first);
  ::operator delete(third, std::align_val_t{64});
  {
    test::TAllocationFaults faults(1);
    nothrow = ::operator new(8, std::nothrow);
  }
  EXPECT_EQ(nothrow, nullptr) << "the nothrow form answers null";
}

// Replacing a file, at every failure point: an existing file stays whole with its mode, or the
// new content stands complete with the old file's mode; a new file is there complete or not at
// all; nothing else is ever left in the folder, and a second try without the fault succeeds.
TEST(FileIOSweep, ReplaceFileContentLeavesTheOldFileOrTheNewOne) {
  const std::string oldContent = Content('o'), newContent = Content('n');
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a new file");
    test::TTempDir dir;
    const std::string path = dir.File("data");
    test::WriteFileBytes(dir.File("neighbour"), "stays");
    test::TSweepOptions options;
    options.Errnos = kEveryErrno;
    options.ShortCounts = true;
    options.Allocations = true;
    options.Prepare = [&] {
      ::unlink(path.c_str());
      if (!existing) return;
      test::WriteFileBytes(path, oldContent);
      ::chmod(path.c_str(), 0640);
    };
    options.Prepare();
    const test::TFolderSnapshot before = test::SnapshotFolder(dir.Path());
    test::TFolderSnapshot after = before;
    after["data"] = {'f', existing ? 0640u : NewFileMode(), newContent};
    options.CheckSecondTry = [&] { EXPECT_EQ(test::CompareFolders(after, test::SnapshotFolder(dir.Path())), ""); };
    const test::TSweepSummary summary = test::SweepFailurePoints(
        [&] { ReplaceFileContent(UTF8Decode(path), newContent); },
        [&](const test::TSweepRun& run) {
          const test::TFolderSnapshot now = test::SnapshotFolder(dir.Path());
          if (!run.Error) {
            EXPECT_EQ(test::CompareFolders(after, now), "") << "went through: the new file, complete";
            return;
          }
          if (run.Kind == test::TFaultKind::Allocation)
            ExpectOutOfMemory(run);
          else
            test::ExpectErrorNaming<EOSError>(run, path);
          EXPECT_EQ(test::CompareFolders(before, now), "") << "failed: the folder as it was";
        },
        options);
    std::printf("ReplaceFileContent (%s): %s\n", existing ? "existing" : "new", summary.ToString().c_str());
    EXPECT_GT(summary.Calls, 5);
  }
}

// A save that must not replace (the first writer of a key file wins), at every failure point: the
// file is there complete or not at all, nothing else is left, and the second try writes it; also
// on a file system that cannot rename without replacing (renameat2 EINVAL: the save links).
TEST(FileIOSweep, ASaveThatMustNotReplaceWritesAllOrNothing) {
  for (const bool noReplaceRename : {true, false}) {
    SCOPED_TRACE(noReplaceRename ? "renameat2 RENAME_NOREPLACE" : "linkat where renameat2 cannot");
    test::TTempDir dir;
    const std::string path = dir.File("key"), content = Content('k');
    TReplaceOptions once;
    once.Replace = false;
    test::TSweepOptions options;
    options.Errnos = kEveryErrno;
    if (!noReplaceRename) {
      options.Refused = {scRenameAt2};
      options.RefusedErrno = EINVAL;
    }
    options.Prepare = [&] { ::unlink(path.c_str()); };
    options.CheckSecondTry = [&] { EXPECT_EQ(test::ReadFileBytes(path), content); };
    const test::TSweepSummary summary = test::SweepFailurePoints(
        [&] { ReplaceFileContent(UTF8Decode(path), content, once); },  // false on the second try after a save
        [&](const test::TSweepRun& run) {
          const test::TFolderSnapshot now = test::SnapshotFolder(dir.Path());
          if (run.Error) {
            test::ExpectErrorNaming<EOSError>(run, path);
            EXPECT_TRUE(now.empty()) << test::CompareFolders({}, now);
          } else {
            ASSERT_EQ(now.size(), 1u) << test::CompareFolders({}, now);
            EXPECT_EQ(now.begin()->second.Content, content);
          }
        },
        options);
    EXPECT_GT(summary.Calls, 5) << summary.ToString();
  }
}

// Reading a descriptor to its end: a failed read raises an error naming the file, a read cut
// short is continued, and what comes back is always the whole file.
TEST(FileIOSweep, ReadAllFromDescriptorReadsAllOrRaises) {
  test::TTempDir dir;
  const std::string path = dir.File("data"), content = Content('r');
  test::WriteFileBytes(path, content);
  TFileDescriptor fd;
  RawByteString read;
  test::TSweepOptions options;
  options.Errnos = kEveryErrno;
  options.ShortCounts = true;
  options.Allocations = true;
  options.Prepare = [&] {
    fd = TFileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    read.clear();
  };
  options.SecondTry = false;  // the descriptor has been read to its end
  const test::TSweepSummary summary = test::SweepFailurePoints(
      [&] { read = ReadAllFromDescriptor(fd.Get(), path); },
      [&](const test::TSweepRun& run) {
        if (!run.Error) {
          EXPECT_TRUE(read == content) << read.size() << " bytes read";
        } else if (run.Kind == test::TFaultKind::Allocation) {
          ExpectOutOfMemory(run);
        } else {
          test::ExpectErrorNaming<EOSError>(run, path);
        }
      },
      options);
  std::printf("ReadAllFromDescriptor: %s\n", summary.ToString().c_str());
}

// The file streams: a stream opened for reading reads the whole file or raises naming it; one
// created writes the whole content or raises naming it (it truncates in place, so the old content
// is gone either way, but nothing else appears); a save through a stream replaces the file whole
// or leaves it as it was.
TEST(FileIOSweep, FileStreamsReadWriteAndSaveWholeOrRaise) {
  test::TTempDir dir;
  const std::string path = dir.File("data"), oldContent = Content('o'), newContent = Content('n');
  const String name = UTF8Decode(path);
  struct Case {
    const char* what;
    std::function<void()> road;
    bool atomic;  // a failure leaves the old file whole
    std::string expected;  // the file after a run that went through
  } cases[] = {
      {"TFileStream read", [&] {
         TFileStream stream(name, fmOpenRead | fmShareDenyNone);
         if (stream.ReadRaw(-1) != oldContent) throw std::runtime_error("short");
       }, true, oldContent},
      {"TFileStream create and write", [&] {
         TFileStream stream(name, fmCreate);
         stream.WriteRaw(newContent);
       }, false, newContent},
      {"SaveFileThroughStream", [&] { SaveFileThroughStream(name, [&](TStream* s) { s->WriteRaw(newContent); }); }, true,
       newContent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TSweepOptions options;
    options.Errnos = kEveryErrno;
    options.ShortCounts = true;
    options.Allocations = true;
    options.Prepare = [&] { test::WriteFileBytes(path, oldContent); };
    options.Prepare();
    const test::TFolderSnapshot before = test::SnapshotFolder(dir.Path());
    const test::TSweepSummary summary = test::SweepFailurePoints(
        c.road,
        [&](const test::TSweepRun& run) {
          const test::TFolderSnapshot now = test::SnapshotFolder(dir.Path());
          EXPECT_EQ(now.size(), 1u) << "no other file: " << test::CompareFolders(before, now);
          if (!run.Error) {
            EXPECT_TRUE(test::ReadFileBytes(path) == c.expected);
            return;
          }
          if (run.Kind == test::TFaultKind::Allocation)
            ExpectOutOfMemory(run);
          else
            EXPECT_NE(run.ErrorText().find(path), std::string::npos) << "the error names the file: " << run.ErrorText();
          if (c.atomic) {
            EXPECT_TRUE(test::ReadFileBytes(path) == oldContent) << "the old file, whole";
          }
        },
        options);
    std::printf("%s: %s\n", c.what, summary.ToString().c_str());
  }
}
