#include "Libraries/CoreLibrary.h"

#include "Libraries/Strings.h"
#include "platform/rtl/InitList.h"

namespace vt {

namespace {

// One line per unit with a start-up or shut-down step, in the order the units start.
const TInitStep kCoreSteps[] = {
    {"Strings", InitStringsModule, FiniStringsModule},
    {"placeholder", nullptr, nullptr},
};

}  // namespace

void InitCoreLibrary() { RunInitSteps(kCoreSteps); }
void FiniCoreLibrary() { RunFiniSteps(kCoreSteps); }

}  // namespace vt
