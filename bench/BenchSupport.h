// BenchSupport: what the benchmark programs share: the cached corpora (made once by
// make_corpus.py in the build folder) and a console reporter that remembers each run, so a
// program can print our figure next to the reference's and their ratio after one run.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vt::bench {

// Keeps the memory a run frees in the process's heap for the next run: every block from the heap
// (none mapped on its own) and the heap never trimmed. Without it, a block larger than malloc's
// mapping threshold (at most 32 MB) gets fresh pages from the kernel at every run, each faulted
// in at its first write, while smaller ones reuse the heap: a large case then also measures the
// kernel's page faults, a small one does not. For the benchmarks that compare cost per byte
// across sizes; each size then takes the fastest of repeated runs, all with the heap warm.
inline void KeepHeapMemory() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline std::string BenchDir() {
  const std::string dir = std::string(VT_BINARY_DIR) + "/bench";
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

// kind "db" (an SQLite log database) or "mixed" (half database, half log text), `mib` MiB.
inline std::string LoadCorpus(const std::string& kind, int mib) {
  const std::string path = BenchDir() + "/corpus-" + kind + "-" + std::to_string(mib) + ".bin";
  if (!FileExists(path)) {
    std::fprintf(stderr, "making %s (once)...\n", path.c_str());
    const std::string command = "python3 '" + std::string(VT_SOURCE_DIR) + "/bench/make_corpus.py' " + kind + " '" +
                                path + "' " + std::to_string(mib);
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make_corpus.py failed");
  }
  return ReadFile(path);
}

// An ".errlog" of `events` invented events made by make_errlog with --seed and --compress, kept in
// the build folder (made once; a million events take about a minute).
inline std::string MakeErrlog(int events, int seed, int compress) {
  const std::string path = BenchDir() + "/errlog-" + std::to_string(events) + "-seed" + std::to_string(seed) + "-code" +
                           std::to_string(compress) + ".errlog";
  if (!FileExists(path)) {
    std::fprintf(stderr, "making %s (once)...\n", path.c_str());
    const std::string make = std::string(VT_BINARY_DIR) + "/tools/make_errlog --events " + std::to_string(events) +
                             " --seed " + std::to_string(seed) + " --compress " + std::to_string(compress) + " '" +
                             path + "'";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("make_errlog failed");
  }
  return path;
}

// The seconds of the sqlite3 tool's ".timer on" lines ("Run Time: real 1.234 user ... sys ..."), in
// order.
inline std::vector<double> SQLiteTimerSeconds(const std::string& output) {
  std::vector<double> seconds;
  for (size_t at = output.find("Run Time: real "); at != std::string::npos; at = output.find("Run Time: real ", at + 1))
    seconds.push_back(std::atof(output.c_str() + at + 15));
  return seconds;
}

// A field of /proc/self/status ("RssAnon:", "VmHWM:"...) in bytes; -1 when it is missing.
inline int64_t StatusBytes(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string name(field);
  while (std::getline(f, line))
    if (line.compare(0, name.size(), name) == 0) return std::atoll(line.c_str() + name.size()) * 1024;
  return -1;
}

// The peak of the process's anonymous memory (RssAnon: pages of files mapped, such as SQLite's,
// are page cache and not counted), sampled every 10 ms by a thread of its own while the object
// lives, and once more when Peak is asked.
class TRssAnonSampler {
 public:
  TRssAnonSampler() : FPeak(StatusBytes("RssAnon:")), FThread([this] { Run(); }) {}
  ~TRssAnonSampler() {
    FStop = true;
    FThread.join();
  }
  int64_t Peak() {
    Sample();
    return FPeak;
  }

 private:
  void Sample() {
    const int64_t now = StatusBytes("RssAnon:");
    int64_t peak = FPeak;
    while (now > peak && !FPeak.compare_exchange_weak(peak, now)) {
    }
  }
  void Run() {
    while (!FStop) {
      Sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::atomic<int64_t> FPeak;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Remembers bytes per second, real time and CPU time per iteration of every run, by name; of a
// run repeated (--benchmark_repetitions, Repetitions) the fastest repetition is kept. The CPU time
// is the process's: on a machine busy with other work it is the fairer measure of what a run
// costs, since the real time then also counts the time others took the processor.
class TRememberingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.benchmark_name();
      const double seconds = r.GetAdjustedRealTime() / 1e3;  // reported in milliseconds
      const auto known = Seconds.find(name);
      if (known != Seconds.end() && known->second <= seconds) continue;
      const auto it = r.counters.find("bytes_per_second");
      BytesPerSecond[name] = it == r.counters.end() ? 0.0 : double(it->second);
      Seconds[name] = seconds;
      CPUSeconds[name] = r.GetAdjustedCPUTime() / 1e3;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> BytesPerSecond;
  std::map<std::string, double> Seconds;
  std::map<std::string, double> CPUSeconds;
};

}  // namespace vt::bench
