// SearchReplaceBench: the editor's replace-all over texts of 1,000,000 and 16,000,000 characters
// with a match every 10 characters (", " for ","), then the time per character of the large text
// against the small one: replacing all stays linear in the text (goal: ratio <= 1.5). Both texts
// (2 MB and 32 MB, and their results) are larger than the processor's second-level cache, so the
// two costs per character compare the same kind of memory traffic; a small text that stays in
// that cache would make the larger one look slower than linear. Every run starts with the caches
// emptied, so both sizes are measured cold.
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Libraries/CoreLibrary.h"
#include "Libraries/USearchReplace.h"
#include "bench/BenchSupport.h"
#include "platform/rtl/InitList.h"

namespace {

using namespace vt;

constexpr int kSizes[2] = {1000000, 16000000};

String Text(int size) {
  String s;
  s.reserve(static_cast<size_t>(size));
  while (static_cast<int>(s.size()) < size) s += u"\"ab\":123,";
  s.resize(static_cast<size_t>(size));
  return s;
}

// A buffer twice the last-level cache (at least 64 MB), written through before every run so that
// each run starts cold, whatever its size.
std::vector<uint8_t>& Evictor() {
  static std::vector<uint8_t> buffer(std::max<size_t>(64u << 20, 2 * static_cast<size_t>(std::max(0L, sysconf(_SC_LEVEL3_CACHE_SIZE)))));
  return buffer;
}

void EvictCaches() {
  std::vector<uint8_t>& b = Evictor();
  for (size_t i = 0; i < b.size(); i += 64) b[i] = static_cast<uint8_t>(b[i] + 1);
  benchmark::ClobberMemory();
}

void BM_ReplaceAll(benchmark::State& state, const String& text) {
  for (auto _ : state) {
    state.PauseTiming();
    EvictCaches();
    state.ResumeTiming();
    TSearchText t{text, 0, 0, 0};
    benchmark::DoNotOptimize(SearchReplace(t, u",", u", ", ssoReplaceAll | ssoEntireScope));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::KeepHeapMemory();
  InitRuntime();
  InitCoreLibrary();
  String texts[2];
  for (int k = 0; k < 2; ++k) {
    texts[k] = Text(kSizes[k]);
    benchmark::RegisterBenchmark(("replace-all/" + std::to_string(kSizes[k])).c_str(), BM_ReplaceAll, texts[k])
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(3);
  }
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double nsPerChar[2], cpuPerChar[2];
  for (int k = 0; k < 2; ++k) {
    const std::string name = "replace-all/" + std::to_string(kSizes[k]) + "/repeats:3/real_time";
    nsPerChar[k] = reporter.Seconds[name] * 1e9 / kSizes[k];
    cpuPerChar[k] = reporter.CPUSeconds[name] * 1e9 / kSizes[k];
  }
  std::printf("\nreplace-all: %d characters %.2f ns/char, %d characters %.2f ns/char: ratio %.2f (goal <= 1.5)\n", kSizes[0],
              nsPerChar[0], kSizes[1], nsPerChar[1], nsPerChar[0] > 0 ? nsPerChar[1] / nsPerChar[0] : 0.0);
  std::printf("by CPU time: %.2f ns/char and %.2f ns/char: ratio %.2f\n", cpuPerChar[0], cpuPerChar[1],
              cpuPerChar[0] > 0 ? cpuPerChar[1] / cpuPerChar[0] : 0.0);
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
