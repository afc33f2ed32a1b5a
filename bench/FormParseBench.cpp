// FormParseBench: ParseFormData over URL-encoded bodies of 25,000 to 1,600,000 distinct pairs and
// multipart bodies of as many parts (the largest is about 140 MB). Prints the time per body byte of
// each size, the largest against the smallest (goal <= 1.3: linear in the body), and ours against
// python's urllib.parse.parse_qsl(keep_blank_values=True) on the same URL-encoded bodies, timed by
// python itself in the same run.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UHTTPUtils.h"
#include "Libraries/UResList.h"
#include "bench/BenchSupport.h"
#include "platform/rtl/InitList.h"

namespace {

using namespace vt;

const int kPairs[] = {25000, 100000, 400000, 1600000};
constexpr int kSizes = sizeof kPairs / sizeof kPairs[0];

std::string URLEncodedBody(int pairs) {
  std::string body;
  for (int i = 0; i < pairs; ++i) {
    if (i) body += '&';
    body += "field" + std::to_string(i) + "=value+" + std::to_string(i * 7) + "%21";
  }
  return body;
}

std::string MultipartBody(int parts) {
  const std::string delimiter = "------vantrelbench";
  std::string body;
  for (int i = 0; i < parts; ++i)
    body += delimiter + "\r\nContent-Disposition: form-data; name=\"field" + std::to_string(i) + "\"\r\n\r\nvalue " +
            std::to_string(i * 7) + "\r\n";
  return body + delimiter + "--\r\n";
}

void BM_Parse(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    TStringRessourceList list;
    ParseFormData(body, &list);
    benchmark::DoNotOptimize(list.Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

// Seconds per parse_qsl call of the body in `path`, as python measures it (the fastest of `runs`).
double PythonSeconds(const std::string& path, int runs) {
  const std::string out = bench::BenchDir() + "/form-python.txt";
  const std::string command =
      "python3 -c \"import sys,time,urllib.parse\n"
      "d=open(sys.argv[1],'rb').read().decode('latin-1')\n"
      "best=None\n"
      "for _ in range(int(sys.argv[2])):\n"
      "  t=time.perf_counter(); urllib.parse.parse_qsl(d, keep_blank_values=True); t=time.perf_counter()-t\n"
      "  best=t if best is None or t<best else best\n"
      "print(best)\" '" +
      path + "' " + std::to_string(runs) + " > '" + out + "'";
  if (std::system(command.c_str()) != 0) return 0;
  return std::atof(bench::ReadFile(out).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bench::KeepHeapMemory();
  InitRuntime();
  InitCoreLibrary();
  std::string bodies[2][kSizes];
  for (int k = 0; k < kSizes; ++k) {
    bodies[0][k] = URLEncodedBody(kPairs[k]);
    bodies[1][k] = MultipartBody(kPairs[k]);
    for (int kind = 0; kind < 2; ++kind) {
      const std::string name = std::string(kind == 0 ? "urlencoded/" : "multipart/") + std::to_string(kPairs[k]);
      benchmark::RegisterBenchmark(name.c_str(), BM_Parse, bodies[kind][k])
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Repetitions(3);
    }
  }
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Per body byte, by real time or (cpu) by the process's CPU time.
  auto nsPerByte = [&](int kind, int k, bool cpu = false) {
    const std::string name = std::string(kind == 0 ? "urlencoded/" : "multipart/") + std::to_string(kPairs[k]) + "/repeats:3/real_time";
    return (cpu ? reporter.CPUSeconds[name] : reporter.Seconds[name]) * 1e9 / static_cast<double>(bodies[kind][k].size());
  };
  std::printf("\n");
  for (int kind = 0; kind < 2; ++kind) {
    const char* label = kind == 0 ? "urlencoded" : "multipart";
    for (int k = 0; k < kSizes; ++k)
      std::printf("%-10s %8d pairs %10zu bytes: %.2f ns/byte (CPU time %.2f ns/byte)\n", label, kPairs[k],
                  bodies[kind][k].size(), nsPerByte(kind, k), nsPerByte(kind, k, true));
    const double small = nsPerByte(kind, 0), large = nsPerByte(kind, kSizes - 1);
    const double smallCPU = nsPerByte(kind, 0, true), largeCPU = nsPerByte(kind, kSizes - 1, true);
    std::printf("%-10s %d pairs against %d pairs, per byte: ratio %.2f (goal <= 1.3); by CPU time %.2f\n", label,
                kPairs[kSizes - 1], kPairs[0], small > 0 ? large / small : 0.0, smallCPU > 0 ? largeCPU / smallCPU : 0.0);
  }
  for (int k = 0; k < kSizes; ++k) {
    const std::string path = bench::BenchDir() + "/form-" + std::to_string(kPairs[k]) + ".txt";
    bench::WriteFile(path, bodies[0][k]);
    const double python = PythonSeconds(path, kPairs[k] <= 100000 ? 5 : 2) * 1e9 / static_cast<double>(bodies[0][k].size());
    std::remove(path.c_str());
    const double ours = nsPerByte(0, k);
    std::printf("urlencoded %8d pairs: ours %.2f ns/byte, python parse_qsl %.2f ns/byte: ours/python %.2f\n", kPairs[k], ours,
                python, python > 0 ? ours / python : 0.0);
  }
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
