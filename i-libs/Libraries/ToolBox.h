// ToolBox: the nestable wait cursor. BeginHourGlass / EndHourGlass pairs may nest and come from
// any thread: only the outermost pair changes the screen's cursor (to the hourglass, then back to
// the cursor that was current at the outermost BeginHourGlass). An EndHourGlass without an open
// BeginHourGlass fails an assertion and changes nothing.
#pragma once

#include <cstdint>

namespace vt {

void BeginHourGlass();
void EndHourGlass();
// The nesting depth (0 when no hourglass is shown).
int32_t HourGlassDepth();

}  // namespace vt
