// StandaloneDriver: runs a fuzz target without libFuzzer. It replays every file of the corpus
// folders given on the command line, then feeds a bounded number of seeded random mutations of
// them (bit flips, byte changes, cuts, insertions, repeats, splices), so the normal build checks
// each target in a few seconds with the same seed every run.
//
//   fuzz_<name> [--mutations=N] [--seconds=S] [--seed=K] corpus-folder...
//
// A crash or a sanitizer report ends the run; the input being tried is then written to
// fuzz-failure-<name> in the current folder, so it can be replayed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Present when a sanitizer is linked in: called before it ends the process on a report.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

std::vector<std::string> ReadCorpus(const std::string& dir) {
  std::vector<std::string> inputs;
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::ifstream f(dir + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    inputs.push_back(s.str());
  }
  return inputs;
}

std::string Mutate(const std::vector<std::string>& corpus, std::mt19937& rng) {
  std::string s = corpus[rng() % corpus.size()];
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    const size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 8) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        break;
      case 1:
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 2:
        if (!s.empty()) s.resize(at);
        break;
      case 3:
        s.insert(at, 1 + rng() % 8, static_cast<char>(rng()));
        break;
      case 4:
        if (!s.empty()) s.erase(at, 1 + rng() % 16);
        break;
      case 5:
        if (!s.empty()) s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 64));
        break;
      case 6: {
        const std::string& other = corpus[rng() % corpus.size()];
        if (!other.empty()) s = s.substr(0, at) + other.substr(rng() % other.size());
        break;
      }
      default:
        // Interesting values in place: 0, 0xFF, 0x7F, 0x80.
        if (!s.empty()) s[at] = "\x00\xff\x7f\x80"[rng() % 4];
    }
  }
  return s;
}

std::string FailureFile;
const std::string* Current = nullptr;

// Writes the input being tried (async-signal-safe: open and write only).
void SaveCurrent() {
  if (!Current) return;
  const int fd = open(FailureFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = Current->data();
  size_t left = Current->size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

void OnFatalSignal(int sig) {
  SaveCurrent();
  signal(sig, SIG_DFL);
  raise(sig);
}

void Run(const std::string& input) {
  Current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  Current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  long mutations = 10000;
  double seconds = 5;
  unsigned seed = 1;
  std::vector<std::string> corpus;
  std::string name = argv[0];
  name = name.substr(name.find_last_of('/') + 1);
  FailureFile = "fuzz-failure-" + name;
  for (int sig : {SIGSEGV, SIGABRT, SIGILL, SIGFPE, SIGBUS}) signal(sig, OnFatalSignal);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(SaveCurrent);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mutations=", 0) == 0) mutations = std::atol(arg.c_str() + 12);
    else if (arg.rfind("--seconds=", 0) == 0) seconds = std::atof(arg.c_str() + 10);
    else if (arg.rfind("--seed=", 0) == 0) seed = static_cast<unsigned>(std::atol(arg.c_str() + 7));
    else for (auto& input : ReadCorpus(arg)) corpus.push_back(std::move(input));
  }
  if (corpus.empty()) corpus.emplace_back();
  for (const auto& input : corpus) Run(input);
  std::mt19937 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long done = 0;
  for (; done < mutations && std::chrono::steady_clock::now() < end; ++done) Run(Mutate(corpus, rng));
  std::printf("%s: %zu corpus inputs, %ld mutations\n", name.c_str(), corpus.size(), done);
  return 0;
}
