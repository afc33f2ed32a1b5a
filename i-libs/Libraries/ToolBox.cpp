#include "Libraries/ToolBox.h"

#include <atomic>

#include "platform/gui/Forms.h"
#include "platform/rtl/Exceptions.h"

namespace vt {

namespace {

std::atomic<int32_t> gDepth{0};
TCursor gSavedCursor = crDefault;

}  // namespace

void BeginHourGlass() {
  if (gDepth.fetch_add(1) == 0 && Screen) {
    gSavedCursor = Screen->Cursor();
    Screen->SetCursor(crHourGlass);
  }
}

void EndHourGlass() {
  // The check and the decrement are one step, so two ends racing for the last count cannot both
  // pass the check.
  int32_t depth = gDepth.load();
  do {
    VT_ASSERT(depth > 0);
  } while (!gDepth.compare_exchange_weak(depth, depth - 1));
  if (depth == 1 && Screen) Screen->SetCursor(gSavedCursor);
}

int32_t HourGlassDepth() { return gDepth.load(); }

}  // namespace vt
