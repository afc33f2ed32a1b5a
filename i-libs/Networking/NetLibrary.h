// NetLibrary: the start-up and shut-down of the networking units. `InitNetLibrary` runs their
// start-up steps in order (after InitCoreLibrary); `FiniNetLibrary` runs their shut-down steps in
// reverse. Called once by main and by each test main, on the main thread.
#pragma once

namespace vt {

void InitNetLibrary();
void FiniNetLibrary();

}  // namespace vt
