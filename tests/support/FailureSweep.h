// FailureSweep: runs a road (an operation under test) again and again, failing its 1st, 2nd, ...
// N-th system call (and, by option, cutting its reads and writes short and refusing its
// allocations), and lets a check look after each run at what the failure left: the error raised,
// the files, the object. For GoogleTest suites; usable from every one (FaultInjection.h is the
// machinery underneath).
//
//   const auto before = test::SnapshotFolder(dir.Path());
//   test::TSweepOptions options;
//   options.Errnos = {ENOSPC, EIO};
//   options.Prepare = [&] { test::WriteFileBytes(path, "old"); };
//   test::SweepFailurePoints([&] { SaveTheThing(); }, [&](const test::TSweepRun& run) {
//     if (!run.Error) return;                        // the failure was absorbed (EINTR retried)
//     test::ExpectErrorNaming<EOSError>(run, "data");
//     EXPECT_EQ(test::CompareFolders(before, test::SnapshotFolder(dir.Path())), "");
//   }, options);
//
// A failed check stops the sweep; GoogleTest's message then names the point: which k, which call
// (kind, arguments and the paths of its descriptors) and which errno.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "support/FaultInjection.h"

namespace vt::test {

enum class TFaultKind { Errno, ShortCount, Allocation };

// One failing run of a road.
struct TSweepRun {
  TFaultKind Kind = TFaultKind::Errno;
  int K = 0;       // the k-th counted call (or allocation), from 1
  int Points = 0;  // N: how many the plain run made
  int Errno = 0;   // for TFaultKind::Errno
  bool Fired = false;        // the k-th call came in this run
  std::string Call;          // the call that was failed, as FaultInjection describes it
  std::exception_ptr Error;  // what the road raised; null when it went through

  // "point 3 of 7: write(7 "/tmp/x/f.tmp", ..., 11) failed with ENOSPC".
  std::string Describe() const;
  // The error's text (a vt::Exception's message, what() otherwise); empty without an error.
  std::string ErrorText() const;
  // The error as an E, or null (no error, or another class).
  template <class E>
  const E* ErrorAs() const {
    if (!Error) return nullptr;
    try {
      std::rethrow_exception(Error);
    } catch (const E& e) {
      return &e;  // the exception object lives as long as Error holds it
    } catch (...) {
    }
    return nullptr;
  }
  // The road raised what a refused allocation raises: std::bad_alloc, or the runtime's EOutOfMemory.
  bool OutOfMemory() const { return ErrorAs<std::bad_alloc>() != nullptr || ErrorAs<EOutOfMemory>() != nullptr; }
};

struct TSweepOptions {
  TSysCallSet Kinds;               // the calls failed (default: every kind)
  std::vector<int> Errnos = {EIO};  // every point fails once with each of them
  bool ShortCounts = false;        // and each read or write is cut short once
  bool Allocations = false;        // and each allocation is refused once
  // Only the allocations of the project's code (and of the C++ runtime) are refused: for roads
  // through Qt's widget machinery, which does not recover from a refusal of its own.
  bool OwnAllocationsOnly = false;
  bool AllThreads = false;         // count and fail every thread's calls
  // Calls refused in every run, the plain one and the second try included (TSysCallPlan::Refused):
  // the sweep of a road on a file system that cannot make them.
  TSysCallSet Refused;
  int RefusedErrno = EPERM;
  // Refuses only every AllocationStride-th allocation (1, 1 + stride, ...) and the last one: for
  // roads whose thousands of allocations make a full sweep too long for CI.
  int AllocationStride = 1;
  // Runs, unarmed, before the plain run and before every failing run: puts the fixture back.
  std::function<void()> Prepare;
  // After each failing run and its check, the road runs again without a fault (on the state the
  // failure left, no Prepare) and must go through; then this checks its result.
  bool SecondTry = true;
  std::function<void()> CheckSecondTry;
};

struct TSweepSummary {
  int Calls = 0;        // the counted calls of the plain run (the points of each errno)
  int Allocations = 0;  // its allocations (the points of the allocation sweep)
  int Runs = 0;         // the failing runs made
  int Raised = 0;       // those in which the road raised an error
  std::string Counts;   // the plain run's calls by kind: "open 2, write 3"
  std::string ToString() const;
};

// The plain run (counting), then the failing runs, each followed by `check` and the second try.
// Stops at the first point whose check (or second try) fails.
TSweepSummary SweepFailurePoints(const std::function<void()>& road, const std::function<void(const TSweepRun&)>& check,
                                 const TSweepOptions& options = {});

// Every allocation of `road` refused in turn (no system call failed): each refusal must end the
// road with an out-of-memory error (a test failure names the one that did not); returns how many
// of those errors hold `words` in their text.
int CountOutOfMemoryErrorsNaming(const std::function<void()>& road, const std::string& words);

// A folder's content, below it: the relative name of every entry with its kind, mode and content
// (a file's bytes, a link's target; a folder's entries are entries of their own).
struct TFolderEntry {
  char Kind = '?';  // 'f' file, 'd' folder, 'l' link, '?' anything else
  unsigned Mode = 0;
  std::string Content;
  bool operator==(const TFolderEntry&) const = default;
};
using TFolderSnapshot = std::map<std::string, TFolderEntry>;
TFolderSnapshot SnapshotFolder(const std::string& folder);
// What changed, one line per name ("added data.$0", "changed data: 11 bytes, were 7", "mode of
// data 0600, was 0644", "removed data.bak"); empty when nothing did.
std::string CompareFolders(const TFolderSnapshot& before, const TFolderSnapshot& after);

// Expects the run's error to be an E whose text names `name`.
template <class E>
void ExpectErrorNaming(const TSweepRun& run, const std::string& name) {
  ASSERT_TRUE(run.Error) << "no error";
  EXPECT_NE(run.ErrorAs<E>(), nullptr) << "another class of error: " << run.ErrorText();
  EXPECT_NE(run.ErrorText().find(name), std::string::npos) << "the error does not name " << name << ": " << run.ErrorText();
}

// Expects the run's error to be an EOSError whose text names, as the first name it quotes, the
// folder `path` or a folder above it (a road that makes or checks the folders on its way), or,
// with `orBelow`, also a file or folder below it. In an allocation run, what a refused allocation
// raises passes as well.
void ExpectOSErrorOnPath(const TSweepRun& run, const std::string& path, bool orBelow = false);

}  // namespace vt::test
