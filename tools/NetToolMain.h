// The main function of the command-line tools of the networking layer: the runtime, core and
// networking libraries start before run and stop after it in reverse order; extraInit/extraFini
// (the database layer's, for the tools that use it) start last and stop first. An exception that
// escapes run is reported on one line, "error: <message>" on standard output when errorName is
// null (what the peer-to-peer scripts read), else "<errorName>: <message>" on standard error,
// and gives exit code 1. A library that cannot start stops those started before it, and the reason
// goes to standard error as "<tool>: <message>" with exit code 1.
#pragma once

#include <cstdio>
#include <cstring>
#include <exception>

#include "Libraries/CoreLibrary.h"
#include "Networking/NetLibrary.h"
#include "platform/rtl/InitList.h"

namespace vt::tools {

inline int RunNetTool(int (*run)(int, char**), int argc, char** argv, const char* errorName = nullptr,
                      void (*extraInit)() = nullptr, void (*extraFini)() = nullptr) {
  int started = 0;
  try {
    InitRuntime();
    ++started;
    InitCoreLibrary();
    ++started;
    InitNetLibrary();
    ++started;
    if (extraInit) extraInit();
  } catch (...) {
    if (started > 2) FiniNetLibrary();
    if (started > 1) FiniCoreLibrary();
    if (started > 0) FiniRuntime();
    const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    return ReportStartFailure(errorName ? errorName : slash ? slash + 1 : argc > 0 ? argv[0] : "tool",
                              std::current_exception());
  }
  int rc = 1;
  try {
    rc = run(argc, argv);
  } catch (const std::exception& e) {
    if (errorName)
      std::fprintf(stderr, "%s: %s\n", errorName, e.what());
    else
      std::printf("error: %s\n", e.what());
  }
  if (extraFini) extraFini();
  FiniNetLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return rc;
}

}  // namespace vt::tools
