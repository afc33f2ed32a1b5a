// StringListBench: 3,200,000 Add calls on an empty TXStringList next to std::vector<std::u16string>
// push_back of the same texts, and the same for TRawByteStringList next to std::vector<std::string>,
// in one run (the texts are name=value pairs as form parsing makes them, copied from a prepared
// array by both sides; the list is freed inside the timing, as the vector is). Prints the fastest
// of three runs of each and their ratios; goal: at most 1.5 each.
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Libraries/CoreLibrary.h"
#include "Libraries/Strings.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysUtils.h"

namespace vt {
namespace {

constexpr int kAdds = 3200000;
std::vector<String> GTexts;
std::vector<RawByteString> GBytes;

// Appends every text to a new list (or vector), which is freed inside the timing.
template <class List, class Text, class Append>
void Fill(benchmark::State& state, const std::vector<Text>& texts, Append append) {
  for (auto _ : state) {
    List list;
    for (const Text& s : texts) append(list, s);
    benchmark::DoNotOptimize(&list);
  }
}

void BM_XStringList(benchmark::State& s) { Fill<TXStringList>(s, GTexts, [](TXStringList& l, const String& t) { l.Add(t); }); }
void BM_VectorU16(benchmark::State& s) {
  Fill<std::vector<std::u16string>>(s, GTexts, [](std::vector<std::u16string>& v, const String& t) { v.push_back(t); });
}
void BM_RawByteStringList(benchmark::State& s) {
  Fill<TRawByteStringList>(s, GBytes, [](TRawByteStringList& l, const RawByteString& t) { l.Add(t); });
}
void BM_VectorString(benchmark::State& s) {
  Fill<std::vector<std::string>>(s, GBytes, [](std::vector<std::string>& v, const RawByteString& t) { v.push_back(t); });
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  using namespace vt;
  InitRuntime();
  InitCoreLibrary();
  GTexts.reserve(kAdds);
  GBytes.reserve(kAdds);
  for (int i = 0; i < kAdds; ++i) {
    GTexts.push_back(u"field" + IntToStr(i) + u"=value " + IntToStr(i * 7) + u"!");
    GBytes.push_back("field" + std::to_string(i) + "=value " + std::to_string(i * 7) + "!");
  }
  const struct {
    const char *Ours, *Reference;
    void (*OurFn)(benchmark::State&);
    void (*RefFn)(benchmark::State&);
  } pairs[] = {
      {"TXStringList.Add", "vector<u16string>.push_back", BM_XStringList, BM_VectorU16},
      {"TRawByteStringList.Add", "vector<string>.push_back", BM_RawByteStringList, BM_VectorString},
  };
  for (const auto& p : pairs) {
    // The fastest of three runs each: the first 3.2M allocations of a process pay for growing its
    // heap, whichever side makes them.
    benchmark::RegisterBenchmark(p.Ours, p.OurFn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
    benchmark::RegisterBenchmark(p.Reference, p.RefFn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
  }
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (const auto& p : pairs) {
    const double ours = reporter.Seconds[std::string(p.Ours) + "/repeats:3/real_time"];
    const double reference = reporter.Seconds[std::string(p.Reference) + "/repeats:3/real_time"];
    std::printf("%d calls: %-22s %8.1f ms, %-27s %8.1f ms: ratio %.2f (goal <= 1.5)\n", kAdds, p.Ours, ours * 1e3,
                p.Reference, reference * 1e3, reference > 0 ? ours / reference : 0.0);
  }
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
