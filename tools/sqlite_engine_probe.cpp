// sqlite_engine_probe: drives the SQLite engine loader in a process of its own, for the python
// cross-check tests/xcheck/sqlite_engine.py (every run starts with nothing loaded, which a test
// inside one process cannot repeat). Prints one line per step; exit code 0 unless a step raised.
//
//   sqlite_engine_probe [--bundle ZIP --sha3 TEXT] COMMAND
//     --bundle, --sha3  put resources of the caller's own in front of the bundled ones
//     path              SQLiteEngineFileName (verifies or writes the file, loads nothing)
//     sha3              ResourceSQLiteSHA3
//     load              LoadSQLiteEngine twice, the engine file removed in between
//     threads           8 threads ask for the first load at once
//   Lines: "path <p>", "sha3 <d>", "load <0|1> <version>", "extractions <n>", "error <class> <msg>".
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UFileUtils.h"
#include "XKR/SQLite3.h"
#include "XKR/XKRLibrary.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/Unicode.h"

namespace {

void Print(const std::string& line) { std::printf("%s\n", line.c_str()); }
std::string U8(const vt::String& s) { return vt::UTF8Encode(s); }

int Run(const std::string& command) {
  if (command == "path") {
    Print("path " + U8(vt::SQLiteEngineFileName()));
  } else if (command == "sha3") {
    Print("sha3 " + U8(vt::ResourceSQLiteSHA3()));
  } else if (command == "load") {
    const bool first = vt::LoadSQLiteEngine();
    Print("load " + std::to_string(first) + " " + U8(vt::SQLiteLibVersion()));
    const vt::String path = vt::SQLiteEnginePath();
    Print("path " + U8(path));
    vt::sys::unlink(U8(path).c_str());
    Print("load " + std::to_string(vt::LoadSQLiteEngine()) + " " + U8(vt::SQLiteLibVersion()));
  } else if (command == "threads") {
    std::atomic<int> ready{0}, loaded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < 8) std::this_thread::yield();
        if (vt::LoadSQLiteEngine()) ++loaded;
      });
    for (auto& t : threads) t.join();
    Print("loaded " + std::to_string(loaded.load()));
  } else {
    Print("error usage unknown command " + command);
    return 2;
  }
  Print("extractions " + std::to_string(vt::SQLiteEngineExtractionCount()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bundle, sha3, command;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bundle" && i + 1 < argc) bundle = argv[++i];
    else if (arg == "--sha3" && i + 1 < argc) sha3 = argv[++i];
    else command = arg;
  }
  vt::InitRuntime();
  try {
    vt::InitCoreLibrary();
  } catch (...) {
    return vt::ReportStartFailure("sqlite_engine_probe", std::current_exception());
  }
  try {
    vt::InitXKRLibrary();
  } catch (...) {
    vt::FiniCoreLibrary();
    return vt::ReportStartFailure("sqlite_engine_probe", std::current_exception());
  }
  std::string bundleBytes;
  vt::TResourceItem own[2] = {};
  if (!bundle.empty()) {
    bundleBytes = vt::LoadStringFromFile(vt::UTF8Decode(bundle));
    sha3 += "\r\n";
    own[0] = {"BUNDLE", "SQLite3", bundleBytes.data(), bundleBytes.size()};
    own[1] = {"Bundle_SHA3", "SQLITE3", sha3.data(), sha3.size()};
    vt::RegisterResources(own, 2);
  }
  int rc = 0;
  try {
    rc = Run(command);
  } catch (const vt::Exception& e) {
    Print(std::string("error ") + U8(e.ClassName()) + " " + e.what());
    Print("extractions " + std::to_string(vt::SQLiteEngineExtractionCount()));
    // A second attempt must try again (a failed binding leaves the engine unloaded).
    try {
      Print("retry " + std::to_string(vt::LoadSQLiteEngine()));
    } catch (const vt::Exception& e2) {
      Print(std::string("retry-error ") + U8(e2.ClassName()) + " " + e2.what());
    }
    rc = 1;
  }
  if (!bundle.empty()) vt::UnRegisterResources(own);
  vt::FiniXKRLibrary();
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
