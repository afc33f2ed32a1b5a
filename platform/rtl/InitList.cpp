#include "platform/rtl/InitList.h"

#include "platform/rtl/MainThread.h"

namespace vt {

void RunInitSteps(const TInitStep* steps, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    try {
      if (steps[i].Init) steps[i].Init();
    } catch (...) {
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

}  // namespace vt
