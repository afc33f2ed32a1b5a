// LibTurboJPEG: the dynamic binding of the TurboJPEG interface, of which only the unloading side
// exists: a table of 39 entry points and the library handle under one lock. Nothing loads the
// library; unloading clears whatever a loader would have set.
#pragma once

namespace vt {

constexpr int kTurboJPEGEntryCount = 39;

bool TurboJPEGLoaded();
// Releases the library when loaded and clears the table and the handle. Any thread.
void UnloadTurboJPEG();
// Shut-down step: unloads.
void FinalizeLibTurboJPEG();

}  // namespace vt
