// CoreLibrary: the start-up and shut-down of the core runtime library. `InitCoreLibrary` runs
// the units' start-up steps in the documented order (after InitRuntime); `FiniCoreLibrary` runs
// their shut-down steps in reverse. Called once by main and by each test main, on the main thread.
#pragma once

namespace vt {

void InitCoreLibrary();
void FiniCoreLibrary();

}  // namespace vt
