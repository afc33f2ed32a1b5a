// FaultInjection: failures on demand, for tests only.
//
// - TSysCallFaults arms the system-call table of platform/rtl/SysCalls.h for its lifetime: it
//   counts every call the program makes on files, folders and descriptors (per kind), and can make
//   the k-th counted call fail with a chosen errno, or cut the k-th read or write short (it moves
//   half of what was asked, at least one byte). The SQLite engine's own file calls count too: its
//   loader hands the engine the same table.
// - TAllocationFaults does the same for the test program's allocations: the k-th operator new
//   (any form) after arming throws std::bad_alloc (the nothrow forms return null). The replacement
//   of the global operator new and delete that makes this possible lives in FaultInjection.cpp,
//   compiled into every test program; unarmed, it is malloc and free with one relaxed load more.
//   With ownCodeOnly, only the allocations of the program's own code and of the C++ runtime are
//   counted and refused: Qt and the other shared libraries do not recover from a refusal inside
//   their own code (Qt documents none), so a road that runs Qt's widget machinery (showing a
//   window) is swept with theirs going through.
//
// A fault fires once: the calls after the failing one go to the system again. By default only the
// arming thread's calls are counted (and failed), so a road is failed at the same point in every
// run whatever other threads do; AllThreads counts every thread's, for roads that use workers.
// One object of each class may be armed at a time; arm and disarm from one thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/rtl/SysCalls.h"

namespace vt::test {

// A set of kinds of the table's calls. Empty (the default) stands for every kind.
class TSysCallSet {
 public:
  TSysCallSet() = default;
  TSysCallSet(std::initializer_list<TSysCall> kinds);
  bool Contains(TSysCall kind) const { return FBits == 0 || (FBits & (uint64_t{1} << kind)) != 0; }
  bool Empty() const { return FBits == 0; }
  std::string ToString() const;  // "open, write" or "every call"

 private:
  uint64_t FBits = 0;
};
static_assert(scCount <= 64, "TSysCallSet holds the kinds in 64 bits");

// The calls a short count applies to (the others pass untouched in a short-count plan).
bool MovesBytes(TSysCall kind);

struct TSysCallPlan {
  TSysCallSet Kinds;  // the calls counted for FailAt (every kind is counted per kind regardless)
  int FailAt = 0;     // the k-th counted call (1-based) fails; 0: nothing fails, calls are counted
  int Errno = EIO;    // the failing call's errno (its result is -1, or null for a pointer)
  bool ShortCount = false;  // instead of failing, the k-th read or write moves less than asked
  bool AllThreads = false;  // count every thread's calls, not the arming thread's only
  // Not empty: only the calls on a file of this name are counted for FailAt, so that a point is
  // named by the file and not by how many calls came before it (a walk down a deeper folder makes
  // more of them). A call is on the file when the last name of one of its paths is this one, or
  // of the path a descriptor it is given stands for: "new.sql3" is not "new.sql3.XXXX.tmp".
  std::string OnFile;
  // Calls that fail every time with RefusedErrno, as on a file system that cannot make them (no
  // hard links: linkat EPERM); empty: none. They are counted per kind, never for FailAt.
  TSysCallSet Refused;
  int RefusedErrno = EPERM;
};

class TSysCallFaults {
 public:
  explicit TSysCallFaults(const TSysCallPlan& plan = {});
  // Puts the system's own calls back in the table.
  ~TSysCallFaults();
  TSysCallFaults(const TSysCallFaults&) = delete;
  TSysCallFaults& operator=(const TSysCallFaults&) = delete;

  // Calls of one kind made so far, and calls of the plan's kinds (the ones FailAt counts).
  int Count(TSysCall kind) const;
  int Counted() const;
  // The kinds called, with their counts: "open 2, write 3".
  std::string Counts() const;
  // The k-th call came and was failed (or cut short); the call, with its arguments and the paths
  // of its descriptors: write(7 "/tmp/x/f.tmp", 11).
  bool Fired() const;
  std::string FiredCall() const;
};

class TAllocationFaults {
 public:
  // failAt: the k-th allocation (1-based) after arming is refused; 0 only counts.
  explicit TAllocationFaults(int failAt = 0, bool allThreads = false, bool ownCodeOnly = false);
  ~TAllocationFaults();
  TAllocationFaults(const TAllocationFaults&) = delete;
  TAllocationFaults& operator=(const TAllocationFaults&) = delete;

  int Count() const;
  bool Fired() const;
};

// "ENOSPC" for ENOSPC, the number for an errno without a name.
std::string ErrnoName(int code);

}  // namespace vt::test
