// XKRLibrary: the start-up and shut-down of the database access layer. `InitXKRLibrary` runs the
// layer's units' start-up steps in the documented order (after the core and networking
// libraries); `FiniXKRLibrary` runs their shut-down steps in reverse. Called once by main and by
// each test main, on the main thread.
#pragma once

namespace vt {

void InitXKRLibrary();
void FiniXKRLibrary();

}  // namespace vt
