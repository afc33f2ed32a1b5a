// FormParseBench: ParseFormData over URL-encoded bodies of 25,000 and 100,000 distinct pairs and
// multipart bodies of as many parts. Prints the time per body byte of the large body against the
// small one (goal <= 1.3: linear in the body), and ours against python's
// urllib.parse.parse_qsl(keep_blank_values=True) on the same URL-encoded body, timed by python
// itself in the same run.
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

const int kPairs[] = {25000, 100000};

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

// Seconds per parse_qsl call of the body in `path`, as python measures it.
double PythonSeconds(const std::string& path) {
  const std::string out = bench::BenchDir() + "/form-python.txt";
  const std::string command =
      "python3 -c \"import sys,time,urllib.parse\n"
      "d=open(sys.argv[1],'rb').read().decode('latin-1')\n"
      "n=5\nt=time.perf_counter()\n"
      "for _ in range(n): urllib.parse.parse_qsl(d, keep_blank_values=True)\n"
      "print((time.perf_counter()-t)/n)\" '" +
      path + "' > '" + out + "'";
  if (std::system(command.c_str()) != 0) return 0;
  return std::atof(bench::ReadFile(out).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  InitRuntime();
  InitCoreLibrary();
  std::string bodies[2][2];
  for (int k = 0; k < 2; ++k) {
    bodies[0][k] = URLEncodedBody(kPairs[k]);
    bodies[1][k] = MultipartBody(kPairs[k]);
    for (int kind = 0; kind < 2; ++kind) {
      const std::string name = std::string(kind == 0 ? "urlencoded/" : "multipart/") + std::to_string(kPairs[k]);
      benchmark::RegisterBenchmark(name.c_str(), BM_Parse, bodies[kind][k])->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto nsPerByte = [&](const std::string& name, const std::string& body) {
    return reporter.Seconds[name + "/real_time"] * 1e9 / static_cast<double>(body.size());
  };
  std::printf("\n");
  for (int kind = 0; kind < 2; ++kind) {
    const char* label = kind == 0 ? "urlencoded" : "multipart";
    const double small = nsPerByte(std::string(label) + "/" + std::to_string(kPairs[0]), bodies[kind][0]);
    const double large = nsPerByte(std::string(label) + "/" + std::to_string(kPairs[1]), bodies[kind][1]);
    std::printf("%-10s %d pairs %.2f ns/byte (%zu bytes), %d pairs %.2f ns/byte (%zu bytes): ratio %.2f (goal <= 1.3)\n",
                label, kPairs[0], small, bodies[kind][0].size(), kPairs[1], large, bodies[kind][1].size(),
                small > 0 ? large / small : 0.0);
  }
  for (int k = 0; k < 2; ++k) {
    const std::string path = bench::BenchDir() + "/form-" + std::to_string(kPairs[k]) + ".txt";
    bench::WriteFile(path, bodies[0][k]);
    const double python = PythonSeconds(path) * 1e9 / static_cast<double>(bodies[0][k].size());
    const double ours = nsPerByte("urlencoded/" + std::to_string(kPairs[k]), bodies[0][k]);
    std::printf("urlencoded %d pairs: ours %.2f ns/byte, python parse_qsl %.2f ns/byte: ours/python %.2f\n", kPairs[k],
                ours, python, python > 0 ? ours / python : 0.0);
  }
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
