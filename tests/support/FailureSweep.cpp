/*
 * Runs a test's road once under counters, then again for each point to fail, and hands every
 * outcome to the caller's check. The plain run's counts set how far each sweep goes, so point k
 * means the same call only while the road repeats its calls in the same order. Fault guards are
 * scope objects that live just around the road, which keeps the fixture and the check outside
 * them. Growth of GoogleTest's result count stops a sweep. Folder snapshots are compared as maps
 * to show what a failure left on disk.
 */
#include "support/FailureSweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"

namespace vt::test {

namespace {

// The number of GoogleTest results (failures among them) the running test has so far: a check
// failed when it grew.
int TestPartCount() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? info->result()->total_part_count() : 0;
}

const char* FaultKindName(TFaultKind kind) {
  switch (kind) {
    case TFaultKind::Errno: return "call";
    case TFaultKind::ShortCount: return "read or write";
    case TFaultKind::Allocation: return "allocation";
  }
  return "?";
}

// Turns the road's outcome into a value, null when it went through, so the error can outlive the
// fault guard it was raised under.
std::exception_ptr RunRoad(const std::function<void()>& road) {
  try {
    road();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Adds the entries below root/relative, keyed by their path from root. A folder that cannot be
// opened adds nothing here, though its own entry was already recorded by the level above.
void Walk(const std::string& root, const std::string& relative, TFolderSnapshot& into) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  // Names are gathered first so that the handle is closed before the recursion: a deep tree then
  // holds no chain of open descriptors.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string path = root + "/" + rel;
    struct stat st {};
    // lstat describes a link itself, so a link to a folder is not entered and cannot lead the walk
    // in a circle. An entry that vanished since the listing is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    TFolderEntry entry;
    // Keeps the permission, set-id and sticky bits; the file type goes into Kind instead.
    entry.Mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      entry.Kind = 'f';
      std::ifstream in(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      entry.Content = bytes.str();
    } else if (S_ISLNK(st.st_mode)) {
      entry.Kind = 'l';
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      // readlink writes no terminator, so the length comes from its result.
      if (n > 0) entry.Content.assign(target, static_cast<size_t>(n));
    } else if (S_ISDIR(st.st_mode)) {
      entry.Kind = 'd';
    }
    into[rel] = entry;
    if (entry.Kind == 'd') Walk(root, rel, into);
  }
}

std::string Octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

}  // namespace

std::string TSweepRun::Describe() const {
  std::string text = "point " + std::to_string(K) + " of " + std::to_string(Points) + " (" + FaultKindName(Kind) + "): ";
  // A run can make fewer calls than the plain one; Call then has nothing to show, and the text
  // ends here.
  if (!Fired) return text + "not reached in this run";
  text += Kind == TFaultKind::Allocation ? std::string("operator new refused") : Call;
  if (Error) text += "; the road raised: " + ErrorText();
  return text;
}

std::string TSweepRun::ErrorText() const {
  if (!Error) return {};
  try {
    std::rethrow_exception(Error);
  } catch (const vt::Exception& e) {
    // The class name leads the text, so a search of ErrorText can match it as well as the message.
    return ToUTF8(e.ClassName()) + ": " + ToUTF8(e.Message);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of an unknown class";
  }
}

std::string TSweepSummary::ToString() const {
  return std::to_string(Runs) + " failing runs (" + std::to_string(Raised) + " raised) over " + std::to_string(Calls) +
         " calls [" + Counts + "] and " + std::to_string(Allocations) + " allocations";
}

TSweepSummary SweepFailurePoints(const std::function<void()>& road, const std::function<void(const TSweepRun&)>& check,
                                 const TSweepOptions& options) {
  TSweepSummary summary;
  // The plain run: the points to fail.
  if (options.Prepare) options.Prepare();
  int shortPoints = 0;
  {
    TSysCallPlan counting;
    counting.Kinds = options.Kinds;
    counting.AllThreads = options.AllThreads;
    counting.Refused = options.Refused;
    counting.RefusedErrno = options.RefusedErrno;
    TSysCallFaults calls(counting);
    TAllocationFaults allocations(0, options.AllThreads, options.OwnAllocationsOnly);
    const std::exception_ptr error = RunRoad(road);
    summary.Calls = calls.Counted();
    summary.Allocations = allocations.Count();
    summary.Counts = calls.Counts();
    // Short counts apply just to the swept kinds that move bytes: with 2 opens and 3 writes
    // counted, Calls is 5 but shortPoints is 3.
    for (int kind = 0; kind < scCount; ++kind)
      if (MovesBytes(static_cast<TSysCall>(kind)) && options.Kinds.Contains(static_cast<TSysCall>(kind)))
        shortPoints += calls.Count(static_cast<TSysCall>(kind));
    // A road that already fails unaided would make every later result meaningless, so no point is
    // tried.
    if (error) {
      TSweepRun plain;
      plain.Error = error;
      ADD_FAILURE() << "the road fails without a fault: " << plain.ErrorText();
      return summary;
    }
  }

  // One failing run: Prepare, the road armed, the check, the second try.
  auto runPoint = [&](TFaultKind kind, int k, int points, int code) {
    // The fixture is restored before a guard exists, so its own calls neither use up points nor
    // fail.
    if (options.Prepare) options.Prepare();
    TSweepRun run;
    run.Kind = kind;
    run.K = k;
    run.Points = points;
    run.Errno = code;
    if (kind == TFaultKind::Allocation) {
      TAllocationFaults allocations(k, options.AllThreads, options.OwnAllocationsOnly);
      run.Error = RunRoad(road);
      run.Fired = allocations.Fired();
    } else {
      TSysCallPlan plan;
      plan.Kinds = options.Kinds;
      plan.FailAt = k;
      plan.Errno = code;
      plan.ShortCount = kind == TFaultKind::ShortCount;
      plan.AllThreads = options.AllThreads;
      plan.Refused = options.Refused;
      plan.RefusedErrno = options.RefusedErrno;
      TSysCallFaults calls(plan);
      run.Error = RunRoad(road);
      run.Fired = calls.Fired();
      run.Call = calls.FiredCall();
    }
    ++summary.Runs;
    if (run.Error) ++summary.Raised;
    // Taken per run, so failures recorded earlier in the same test do not stop the sweep.
    const int before = TestPartCount();
    {
      SCOPED_TRACE(run.Describe());
      check(run);
      // Skipped after a failed check, whose message would otherwise be followed by errors that
      // merely result from it.
      if (options.SecondTry && TestPartCount() == before) {
        std::exception_ptr again;
        if (options.Refused.Empty()) {
          again = RunRoad(road);
        } else {
          // The refused kinds stay refused here too, since they stand for the file system and not
          // for the injected fault; no point is set to fail.
          TSysCallPlan refusing;
          refusing.Refused = options.Refused;
          refusing.RefusedErrno = options.RefusedErrno;
          refusing.AllThreads = options.AllThreads;
          const TSysCallFaults calls(refusing);
          again = RunRoad(road);
        }
        if (again) {
          TSweepRun second;
          second.Error = again;
          ADD_FAILURE() << "the second try, without a fault, fails: " << second.ErrorText();
        } else if (options.CheckSecondTry) {
          options.CheckSecondTry();
        }
      }
    }
    return TestPartCount() == before;
  };

  // Two errnos over 5 calls give 10 runs. An empty Errnos leaves this sweep out.
  for (const int code : options.Errnos)
    for (int k = 1; k <= summary.Calls; ++k)
      if (!runPoint(TFaultKind::Errno, k, summary.Calls, code)) return summary;
  if (options.ShortCounts)
    for (int k = 1; k <= shortPoints; ++k)
      if (!runPoint(TFaultKind::ShortCount, k, shortPoints, 0)) return summary;
  if (options.Allocations) {
    // k = 1, 1 + stride, ... and the last one.
    const int n = summary.Allocations, stride = std::max(1, options.AllocationStride);
    // With n = 10 and stride 4, k is 1, 5, 9, then 13 is cut to 10, and 11 ends the loop. With n =
    // 0 nothing runs.
    for (int k = 1; k <= n; k = k == n ? n + 1 : std::min(n, k + stride))
      if (!runPoint(TFaultKind::Allocation, k, n, 0)) return summary;
  }
  return summary;
}

TFolderSnapshot SnapshotFolder(const std::string& folder) {
  TFolderSnapshot snapshot;
  Walk(folder, "", snapshot);
  return snapshot;
}

// An entry present in both can give up to three lines, for kind, mode and content; a renamed one
// shows as removed and added.
std::string CompareFolders(const TFolderSnapshot& before, const TFolderSnapshot& after) {
  std::string text;
  auto line = [&text](const std::string& s) { text += (text.empty() ? "" : "\n") + s; };
  for (const auto& [name, was] : before) {
    const auto it = after.find(name);
    if (it == after.end()) {
      line("removed " + name);
      continue;
    }
    const TFolderEntry& now = it->second;
    if (now.Kind != was.Kind) line("kind of " + name + " '" + now.Kind + "', was '" + was.Kind + "'");
    if (now.Mode != was.Mode) line("mode of " + name + " " + Octal(now.Mode) + ", was " + Octal(was.Mode));
    if (now.Content != was.Content)
      line("changed " + name + ": " + std::to_string(now.Content.size()) + " bytes, were " + std::to_string(was.Content.size()));
  }
  for (const auto& [name, entry] : after)
    if (!before.count(name)) line("added " + name);
  return text;
}

int CountOutOfMemoryErrorsNaming(const std::function<void()>& road, const std::string& words) {
  TSweepOptions options;
  // Drops the default EIO, so no system call is failed.
  options.Errnos = {};
  options.Allocations = true;
  int named = 0;
  SweepFailurePoints(
      road,
      [&](const TSweepRun& run) {
        // A refusal the road absorbed is not counted.
        if (!run.Error) return;
        // The assertion leaves just this lambda; the failure it records is what makes the sweep
        // stop, and the count returned is then partial.
        ASSERT_TRUE(run.OutOfMemory()) << run.Describe() << ": " << run.ErrorText();
        if (run.ErrorText().find(words) != std::string::npos) ++named;
      },
      options);
  return named;
}

void ExpectOSErrorOnPath(const TSweepRun& run, const std::string& path, bool orBelow) {
  if (run.Kind == TFaultKind::Allocation && run.OutOfMemory()) return;
  // A run without an error fails here as well, so callers filter those out first.
  ASSERT_NE(run.ErrorAs<EOSError>(), nullptr) << run.ErrorText();
  const std::string text = run.ErrorText();
  // Without any quote, open is npos and open + 1 wraps to 0; the second search finds nothing
  // either, and the assertion below reports the text.
  const size_t open = text.find('"'), close = text.find('"', open + 1);
  ASSERT_NE(close, std::string::npos) << text;
  const std::string named = text.substr(open + 1, close - open - 1);
  // For path /tmp/x/d, an error naming /tmp/x passes, while /tmp/x/d/f passes only with orBelow.
  EXPECT_TRUE(path.starts_with(named) || (orBelow && named.starts_with(path))) << text;
}

}  // namespace vt::test
