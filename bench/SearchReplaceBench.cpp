// SearchReplaceBench: the editor's replace-all over texts of 100,000 and 1,000,000 characters
// with a match every 10 characters (", " for ","), then the time per character of the large text
// against the small one: replacing all stays linear in the text (goal: ratio <= 1.5).
#include "Libraries/CoreLibrary.h"
#include "Libraries/USearchReplace.h"
#include "bench/BenchSupport.h"
#include "platform/rtl/InitList.h"

namespace {

using namespace vt;

constexpr int kSizes[2] = {100000, 1000000};

String Text(int size) {
  String s;
  s.reserve(static_cast<size_t>(size));
  while (static_cast<int>(s.size()) < size) s += u"\"ab\":123,";
  s.resize(static_cast<size_t>(size));
  return s;
}

void BM_ReplaceAll(benchmark::State& state, const String& text) {
  for (auto _ : state) {
    TSearchText t{text, 0, 0, 0};
    benchmark::DoNotOptimize(SearchReplace(t, u",", u", ", ssoReplaceAll | ssoEntireScope));
  }
}

}  // namespace

int main(int argc, char** argv) {
  InitRuntime();
  InitCoreLibrary();
  String texts[2];
  for (int k = 0; k < 2; ++k) {
    texts[k] = Text(kSizes[k]);
    benchmark::RegisterBenchmark(("replace-all/" + std::to_string(kSizes[k])).c_str(), BM_ReplaceAll, texts[k])
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double nsPerChar[2];
  for (int k = 0; k < 2; ++k)
    nsPerChar[k] = reporter.Seconds["replace-all/" + std::to_string(kSizes[k]) + "/real_time"] * 1e9 / kSizes[k];
  std::printf("\nreplace-all: %d characters %.2f ns/char, %d characters %.2f ns/char: ratio %.2f (goal <= 1.5)\n", kSizes[0],
              nsPerChar[0], kSizes[1], nsPerChar[1], nsPerChar[0] > 0 ? nsPerChar[1] / nsPerChar[0] : 0.0);
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
