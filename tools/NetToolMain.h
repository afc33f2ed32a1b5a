// The main function of the command-line tools of the networking layer: the runtime, core and
// networking libraries start before run and stop after it in reverse order; extraInit/extraFini
// (the database layer's, for the tools that use it) start last and stop first. An exception that
// escapes run is reported on one line, "error: <message>" on standard output when errorName is
// null (what the peer-to-peer scripts read), else "<errorName>: <message>" on standard error,
// and gives exit code 1.
#pragma once

#include <cstdio>
#include <exception>

#include "Libraries/CoreLibrary.h"
#include "Networking/NetLibrary.h"
#include "platform/rtl/InitList.h"

namespace vt::tools {

inline int RunNetTool(int (*run)(int, char**), int argc, char** argv, const char* errorName = nullptr,
                      void (*extraInit)() = nullptr, void (*extraFini)() = nullptr) {
  InitRuntime();
  InitCoreLibrary();
  InitNetLibrary();
  if (extraInit) extraInit();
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
