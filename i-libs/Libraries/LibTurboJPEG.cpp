/*
 * Holds one process-wide TurboJPEG handle and entry table behind a mutex; unloading closes the
 * handle and then nulls both in the same locked step, so a second unload finds no handle and
 * returns at once.
 */
#include "Libraries/LibTurboJPEG.h"

#include <dlfcn.h>

#include <mutex>

namespace vt {

namespace {

struct TTurboJPEGBinding {
  std::mutex Lock;
  void* Handle = nullptr;
  void* Entries[kTurboJPEGEntryCount] = {};
};

TTurboJPEGBinding& Binding() {
  static TTurboJPEGBinding b;
  return b;
}

}  // namespace

bool TurboJPEGLoaded() {
  auto& b = Binding();
  std::lock_guard<std::mutex> g(b.Lock);
  return b.Handle != nullptr;
}

void UnloadTurboJPEG() {
  auto& b = Binding();
  std::lock_guard<std::mutex> g(b.Lock);
  if (!b.Handle) return;
  dlclose(b.Handle);
  b.Handle = nullptr;
  for (void*& e : b.Entries) e = nullptr;
}

void FinalizeLibTurboJPEG() { UnloadTurboJPEG(); }

}  // namespace vt
