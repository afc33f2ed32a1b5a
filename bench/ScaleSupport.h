// ScaleSupport: the harness of the scale benches (bench/Scale*Bench.cpp). Each bench is a table of
// rows: one operation on one input shape (random, sorted, reversed, organ pipe, all equal, few
// distinct keys, nested deep, one huge line, very many headers...), run at three sizes n, 10n and
// 100n, each beside a reference on the same input (std::sort, a plain linear pass, zlib's crc32, a
// Qt widget doing the same). For every size it prints the time, the peak memory per item and the
// reference's time; for the row, the growth exponent between the two larger sizes (and between
// the two smaller), and "NOT met" when the exponent passes the row's bound (about 1.15 for linear
// work, 1.25 for n log n, 0.15 for a step that must cost the same at any size; where the
// reference's own exponent plus 0.15 is higher, that) or when a run crashes or passes its time
// limit. A growth past the bound is measured once more at the two larger sizes before it is
// reported, each size keeping its faster time.
//
// Every run (ours and the reference's, at each size) happens in a child process of its own: a
// crash (a stack overflow on a deep input) is reported as such and the table goes on, and the peak
// memory of one run is not hidden by what an earlier run left in the heap. A run builds its input
// first and then calls Start() and Stop() around the part that is timed; the peak counts from
// Start() (the input built before it is not counted) and is read from the kernel's high-water mark
// of the resident set, reset at Start().
//
// The child runs the body once to warm up, and that run gives the peak memory; then it runs it
// again (twice, once when a run passes 2 s, up to fifteen times while the runs are short: a run of
// some milliseconds varies with what other cores do to the shared caches, and the fastest of many
// is what the work costs) and keeps the fastest for the time. The heap keeps what a run frees (no
// block mapped on its own, never trimmed, and one for every thread: a thread's own arena would map
// a block of more than 64 MiB on its own and unmap it when freed), so the timed runs reuse pages
// already touched: on a virtual machine whose first touch of a page costs tens of microseconds, a
// run that touches fresh memory would otherwise measure the host's page faults more than its own
// work, and more so the larger it is. A timed run need not lay its blocks out as the warm run did
// (blocks kept in malloc's caches split the free space, so a large block goes past them), so the
// heap is touched beyond its top for as much again as the warm run took, input included: otherwise
// a run at 10^6 items spent most of its time in the faults of its own array's last growth, and the
// growth exponent measured the layout. The time is the process's CPU time (user and system, every
// thread), which other work on a shared machine does not inflate; the wall time is printed beside
// it.
//
// A row may also bound its memory: PeakGrowthBound is the most the peak may grow per item between
// the two larger sizes (what the body costs beyond a fixed part, such as a window's pixels), and
// a row whose peak grows more is "NOT met" with the figure beside it. Every size's line also says
// when the timed runs kept memory ("kept ... a run": heap blocks still in use after the body
// returned, run over run), which a body that leaks its input piles up in its child.
//
// Usage, in a bench's main:
//     vt::bench::scale::TScaleTable table("core");
//     table.Add({"TXStringList.Sort", "organ pipe", TBound::NLogN, 10000, [](TRun& r) { ... },
//                "std::sort", [](TRun& r) { ... }});
//     return table.Main(argc, argv);
// Options: --filter=<text> (rows whose name or shape contain it; "name|shape": both), --scale=<f> (every n times f,
// e.g. 0.01 for a smoke run), --sizes=<k> (1 to 3 sizes), --timeout=<s> (per run, default 300),
// --list.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vt::bench::scale {

enum class TBound {
  Linear,    // exponent at most 1.15
  NLogN,     // exponent at most 1.25
  Constant,  // exponent at most 0.15: one step whose cost must not grow with the data around it
             // (a key typed at the end of a text, a find whose match is near)
};

inline double BoundExponent(TBound b) { return b == TBound::Linear ? 1.15 : b == TBound::NLogN ? 1.25 : 0.15; }
inline const char* BoundName(TBound b) { return b == TBound::Linear ? "n" : b == TBound::NLogN ? "n log n" : "1"; }

// One run of an operation at size N, in its own process. The body builds its input, then calls
// Start(), does the work, and calls Stop(). Start/Stop may be called again to time several
// pieces (the times add up); Keep() hands a value to the optimizer so work is not dropped.
class TRun {
 public:
  explicit TRun(size_t n) : N(n) {}
  const size_t N;

  void Start() {
    ResetPeak();
    FBaseRss = ReadStatus("VmRSS:");
    FStarted = std::chrono::steady_clock::now();
    FStartedCPU = ProcessCPUSeconds();
    FRunning = true;
  }
  void Stop() {
    if (!FRunning) return;
    FWallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - FStarted).count();
    FSeconds += ProcessCPUSeconds() - FStartedCPU;
    FRunning = false;
    const int64_t peak = ReadStatus("VmHWM:") - FBaseRss;
    FPeakBytes = std::max(FPeakBytes, peak);
  }
  template <class T>
  static void Keep(const T& value) {
    asm volatile("" : : "r"(&value) : "memory");
  }
  // A check of the result: a run whose result is wrong is reported as failed (a mend that made an
  // operation fast and wrong is no mend).
  void Check(bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "check failed: %s\n", what);
      std::fflush(stderr);
      _exit(3);
    }
  }
  // CPU seconds of the timed parts (every thread of the process).
  double Seconds() const { return FSeconds; }
  double WallSeconds() const { return FWallSeconds; }
  int64_t PeakBytes() const { return FPeakBytes; }

  // A field of /proc/self/status in bytes (kB in the file), 0 when missing. Read into the stack:
  // nothing is allocated while a run's data lives (a small block freed then is kept in malloc's
  // per-thread cache, never merged, and would cut the heap's free space in two for the next run).
  static int64_t ReadStatus(const char* field) {
    char text[8192];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    const char* at = std::strstr(text, field);
    return at == nullptr ? 0 : std::atoll(at + std::strlen(field)) * 1024;
  }

 private:
  static void ResetPeak() {
    // "5" resets the peak resident set size (VmHWM) of this process to its current size.
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t ignored = write(fd, "5", 1);
    (void)ignored;
    close(fd);
  }
  static double ProcessCPUSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  }
  double FSeconds = 0;
  double FWallSeconds = 0;
  double FStartedCPU = 0;
  int64_t FPeakBytes = 0;
  int64_t FBaseRss = 0;
  bool FRunning = false;
  std::chrono::steady_clock::time_point FStarted;
};

struct TRow {
  std::string Operation;  // "TXStringList.Sort"
  std::string Shape;      // "organ pipe"
  TBound Bound = TBound::Linear;
  size_t BaseN = 0;  // the smallest size; the others are 10 and 100 times it
  std::function<void(TRun&)> Ours;
  std::string ReferenceName;  // empty: no reference
  std::function<void(TRun&)> Reference;
  // What one item is ("keys", "bytes", "headers"), for the table.
  std::string Unit = "items";
  // Bytes per item that the peak may grow by between the two larger sizes; 0: not judged.
  double PeakGrowthBound = 0;
};

// What a run in a child process came back with.
struct TOutcome {
  enum TKind { Ok, Crashed, TimedOut, Failed } Kind = Ok;
  double Seconds = 0;  // CPU time of the fastest timed run
  int64_t PeakBytes = 0;
  std::string Why;  // the signal or exit status when not Ok
  double WallSeconds = 0;  // wall time of that run
  double KeptBytes = 0;    // heap in use after a timed run, beyond that before it, on average
};

class TScaleTable {
 public:
  explicit TScaleTable(std::string name) : FName(std::move(name)) {}
  void Add(TRow row) { FRows.push_back(std::move(row)); }

  int Main(int argc, char** argv) {
    std::string filter;
    double scale = 1.0;
    int sizes = 3;
    double timeout = 300;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a.rfind("--filter=", 0) == 0) filter = a.substr(9);
      else if (a.rfind("--scale=", 0) == 0) scale = std::atof(a.c_str() + 8);
      else if (a.rfind("--sizes=", 0) == 0) sizes = std::clamp(std::atoi(a.c_str() + 8), 1, 3);
      else if (a.rfind("--timeout=", 0) == 0) timeout = std::atof(a.c_str() + 10);
      else if (a == "--list") list = true;
      else {
        std::fprintf(stderr, "usage: %s [--filter=text] [--scale=f] [--sizes=1..3] [--timeout=s] [--list]\n", argv[0]);
        return 2;
      }
    }
    if (list) {
      for (const TRow& r : FRows)
        if (Selected(r, filter)) std::printf("%s | %s\n", r.Operation.c_str(), r.Shape.c_str());
      return 0;
    }
    std::printf("scale bench \"%s\": each row at n, 10n, 100n; CPU time (wall time) of ours / reference, on a "
                "warm heap; peak = memory from the timed start of the first run, per item; e = growth exponent between the two larger sizes (between the two smaller in "
                "brackets)\n\n",
                FName.c_str());
    int notMet = 0, rows = 0;
    for (const TRow& r : FRows) {
      if (!Selected(r, filter)) continue;
      ++rows;
      if (!RunRow(r, scale, sizes, timeout)) ++notMet;
    }
    std::printf("\n%d rows, %d NOT met\n", rows, notMet);
    return notMet == 0 ? 0 : 1;
  }

 private:
  // A filter "text" takes the rows whose name or shape contain it; "name|shape" those whose name
  // contains the part before the bar and whose shape contains the part after it.
  static bool Selected(const TRow& r, const std::string& filter) {
    if (filter.empty()) return true;
    const size_t bar = filter.find('|');
    if (bar != std::string::npos)
      return r.Operation.find(filter.substr(0, bar)) != std::string::npos &&
             r.Shape.find(filter.substr(bar + 1)) != std::string::npos;
    return r.Operation.find(filter) != std::string::npos || r.Shape.find(filter) != std::string::npos;
  }
  static std::string Human(double seconds) {
    char b[32];
    if (seconds < 1e-3) std::snprintf(b, sizeof b, "%.1f us", seconds * 1e6);
    else if (seconds < 1) std::snprintf(b, sizeof b, "%.2f ms", seconds * 1e3);
    else std::snprintf(b, sizeof b, "%.2f s", seconds);
    return b;
  }
  static std::string Describe(const TOutcome& o) {
    switch (o.Kind) {
      case TOutcome::Ok: return Human(o.Seconds) + " (" + Human(o.WallSeconds) + ")";
      case TOutcome::Crashed: return "CRASH (" + o.Why + ")";
      case TOutcome::TimedOut: return "TIMEOUT";
      case TOutcome::Failed: return "FAILED (" + o.Why + ")";
    }
    return "?";
  }

  // Makes the heap's next `bytes` (and 1 MiB) past its free space resident: a block larger than all
  // the free space together can only come from the top, which it extends; written, then freed back
  // into the top, which is never trimmed.
  static void TouchHeapTop(int64_t bytes) {
    const size_t size = mallinfo2().fordblks + size_t(bytes) + (size_t(1) << 20);
    void* block = std::malloc(size);
    if (block == nullptr) return;
    std::memset(block, 1, size);
    TRun::Keep(block);
    std::free(block);
  }

  // Runs `body` at size n in a child: once to warm up (its peak memory is the one reported), then
  // timed twice (once past 2 s), and more while the runs are short (up to fifteen, until 500 ms
  // are spent), the fastest kept.
  static TOutcome RunChild(const std::function<void(TRun&)>& body, size_t n, double timeout) {
    int fds[2];
    if (pipe(fds) != 0) return {TOutcome::Failed, 0, 0, "pipe"};
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) return {TOutcome::Failed, 0, 0, "fork"};
    if (pid == 0) {
      close(fds[0]);
      mallopt(M_MMAP_MAX, 0);
      mallopt(M_TRIM_THRESHOLD, -1);
      // One arena for every thread: a thread's own arena maps a block of more than 64 MiB on its
      // own whatever M_MMAP_MAX says, and unmaps it when it is freed.
      mallopt(M_ARENA_MAX, 1);
      int64_t peak = 0;
      {
        const int64_t before = TRun::ReadStatus("VmRSS:");
        TRun warm(n);
        body(warm);
        warm.Stop();
        peak = warm.PeakBytes();
        TouchHeapTop(std::max<int64_t>({TRun::ReadStatus("VmHWM:") - before, peak, 0}));
      }
      double best = -1, bestWall = 0;
      double spent = 0;
      // What the heap holds once the warm run's body returned: the timed runs should end with as much.
      const double heldBefore = double(mallinfo2().uordblks);
      int timed = 0;
      for (int rep = 0; rep < 15; ++rep) {
        ++timed;
        TRun run(n);
        body(run);
        run.Stop();
        if (best < 0 || run.Seconds() < best) {
          best = run.Seconds();
          bestWall = run.WallSeconds();
        }
        spent += run.Seconds();
        // Two timed runs, so that a burst of other work on a shared machine during one run (a
        // memory-bound run at 10^6 items doubled its time under such bursts) is not the size's
        // time; more while they are short; one when it is long enough to average over bursts
        // (and a second would bring the child nearer its time limit).
        if (run.Seconds() > 2 || (rep >= 1 && (spent > 0.5 || run.Seconds() > 0.1))) break;
      }
      const double kept = (double(mallinfo2().uordblks) - heldBefore) / timed;
      const double result[4] = {best, double(peak), bestWall, kept};
      ssize_t ignored = write(fds[1], result, sizeof result);
      (void)ignored;
      _exit(0);
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    int status = 0;
    bool timedOut = false;
    for (;;) {
      const pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double result[4] = {0, 0, 0, 0};
    const ssize_t got = read(fds[0], result, sizeof result);
    close(fds[0]);
    if (timedOut) return {TOutcome::TimedOut, 0, 0, ""};
    if (WIFSIGNALED(status)) return {TOutcome::Crashed, 0, 0, strsignal(WTERMSIG(status))};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != sizeof result)
      return {TOutcome::Failed, 0, 0, "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)};
    return {TOutcome::Ok, result[0], int64_t(result[1]), "", result[2], result[3]};
  }

  static double Exponent(const TOutcome& a, const TOutcome& b) {
    if (a.Kind != TOutcome::Ok || b.Kind != TOutcome::Ok || a.Seconds <= 0 || b.Seconds <= 0) return NAN;
    return std::log10(b.Seconds / a.Seconds);
  }

  bool RunRow(const TRow& r, double scale, int sizes, double timeout) {
    const size_t base = std::max<size_t>(1, size_t(double(r.BaseN) * scale));
    std::printf("%s [%s], bound %s\n", r.Operation.c_str(), r.Shape.c_str(), BoundName(r.Bound));
    std::vector<TOutcome> ours, refs;
    bool ok = true;
    size_t n = base;
    for (int i = 0; i < sizes; ++i, n *= 10) {
      TOutcome o = RunChild(r.Ours, n, timeout);
      TOutcome ref;
      if (r.Reference) ref = RunChild(r.Reference, n, timeout);
      char ratio[32] = "";
      if (r.Reference && o.Kind == TOutcome::Ok && ref.Kind == TOutcome::Ok && ref.Seconds > 0)
        std::snprintf(ratio, sizeof ratio, "x%.2f", o.Seconds / ref.Seconds);
      std::printf("  n=%-10zu %-7s ours %-24s", n, r.Unit.c_str(), Describe(o).c_str());
      if (o.Kind == TOutcome::Ok) std::printf(" peak %8.1f B/item", double(o.PeakBytes) / double(n));
      // Small holdings (a font's glyphs cached on the first timed run) are not worth a word.
      if (o.Kind == TOutcome::Ok && o.KeptBytes > 16.0 * double(n) && o.KeptBytes > 1e6)
        std::printf(" kept %.1f B/item a run", o.KeptBytes / double(n));
      if (r.Reference)
        std::printf("   %s %-24s %s", r.ReferenceName.c_str(), Describe(ref).c_str(), ratio);
      std::printf("\n");
      std::fflush(stdout);
      if (o.Kind != TOutcome::Ok) ok = false;
      ours.push_back(o);
      refs.push_back(ref);
      if (o.Kind != TOutcome::Ok) break;  // a crash or time-out at n: larger sizes say nothing more
    }
    double bound = BoundExponent(r.Bound);
    bool byReference = false;
    // Where the reference itself grows faster than its work (the caches, or fresh memory whose
    // first touch costs more than the work on it), ours may grow as much again as the bound allows
    // over linear work.
    const auto judge = [&] {
      bound = BoundExponent(r.Bound);
      double eRef = NAN;
      if (refs.size() >= 2 && refs.size() == ours.size()) eRef = Exponent(refs[refs.size() - 2], refs.back());
      byReference = !std::isnan(eRef) && eRef + (BoundExponent(TBound::Linear) - 1) > bound;
      if (byReference) bound = eRef + (BoundExponent(TBound::Linear) - 1);
      return ours.size() >= 2 ? Exponent(ours[ours.size() - 2], ours.back()) : NAN;
    };
    // A growth past the bound is measured once more at the two larger sizes, each size keeping
    // its faster time, so that a burst of other work on a shared machine during one run is not
    // taken for a cost that grows; a cost that truly grows shows again.
    if (ok && ours.size() >= 2 && !(judge() <= bound)) {
      std::printf("  again:");
      for (size_t k = ours.size() - 2; k < ours.size(); ++k) {
        const size_t at = base * size_t(std::pow(10.0, double(k)));
        const TOutcome o = RunChild(r.Ours, at, timeout);
        if (o.Kind == TOutcome::Ok && o.Seconds < ours[k].Seconds) ours[k] = o;
        if (r.Reference) {
          const TOutcome ref = RunChild(r.Reference, at, timeout);
          if (ref.Kind == TOutcome::Ok && refs[k].Kind == TOutcome::Ok && ref.Seconds < refs[k].Seconds) refs[k] = ref;
        }
        std::printf(" n=%zu ours %s%s%s", at, Describe(ours[k]).c_str(), r.Reference ? ", reference " : "",
                    r.Reference ? Describe(refs[k]).c_str() : "");
      }
      std::printf("\n");
    }
    if (ours.size() >= 2) {
      const double eHigh = judge();
      const double eLow = ours.size() >= 3 ? Exponent(ours[0], ours[1]) : NAN;
      // A run of a few milliseconds says little about growth: the exponent is judged on the larger
      // pair, which is the one that counts for users.
      const bool met = !std::isnan(eHigh) && eHigh <= bound;
      if (!met) ok = false;
      std::printf("  e = %.2f", eHigh);
      if (!std::isnan(eLow)) std::printf(" (%.2f)", eLow);
      std::printf(" against %.2f%s", bound, byReference ? " (the reference's growth + 0.15)" : "");
    } else {
      std::printf("  e = -");
    }
    if (r.PeakGrowthBound > 0 && ours.size() >= 2 && ours[ours.size() - 2].Kind == TOutcome::Ok && ours.back().Kind == TOutcome::Ok) {
      const double larger = double(base) * std::pow(10.0, double(ours.size() - 1));
      const double growth = double(ours.back().PeakBytes - ours[ours.size() - 2].PeakBytes) / (larger - larger / 10);
      const bool met = growth <= r.PeakGrowthBound;
      if (!met) ok = false;
      std::printf(", peak +%.1f B/item against %.1f", growth, r.PeakGrowthBound);
    }
    std::printf("%s\n\n", ok ? "" : "   NOT met");
    std::fflush(stdout);
    return ok;
  }

  std::string FName;
  std::vector<TRow> FRows;
};

}  // namespace vt::bench::scale
