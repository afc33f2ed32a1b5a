/*
 * Runs start-up tables forwards and shut-down tables backwards, and turns a start-up error into
 * text and an exit status.
 */
#include "platform/rtl/InitList.h"

#include <cstdio>

#include "platform/rtl/MainThread.h"

namespace vt {

void RunInitSteps(const TInitStep* steps, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    try {
      if (steps[i].Init) steps[i].Init();
    } catch (...) {
      // Passing i leaves out the step that failed: if step 2 throws, only the Fini of 1 and then 0
      // run.
      RunFiniSteps(steps, i);
      throw;
    }
  }
}

void RunFiniSteps(const TInitStep* steps, size_t count) {
  for (size_t i = count; i-- > 0;) {
    try {
      if (steps[i].Fini) steps[i].Fini();
    } catch (...) {
    }
  }
}

void InitRuntime() { InitMainThread(); }
void FiniRuntime() {}

std::string StartFailureText(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  // Reached for a null error too, and for a thrown type not derived from std::exception.
  return "unknown error";
}

int ReportStartFailure(const char* program, std::exception_ptr error) {
  std::fprintf(stderr, "%s: %s\n", program, StartFailureText(error).c_str());
  return 1;
}

}  // namespace vt
