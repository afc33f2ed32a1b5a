/*
 * Keeps a linked list of loaded libraries behind one lock and looks up their entries with dlsym.
 * BindDLLEntry takes the lock and calls FindOrLoad, which adds a node on the first request even
 * when the load fails. FiniDynamicBinding empties the list, so pointers handed out before it must
 * no longer be called.
 */
#include "Misc/UDynamicBinding.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

void* DefaultLoader(const char* fileName) { return ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL); }

struct TBindingState {
  std::mutex Lock;
  TBoundDLLInfo* Head = nullptr;
  TLibraryLoader Loader = &DefaultLoader;
};

TBindingState& State() {
  static TBindingState state;
  return state;
}

// The node of the library, loading it (once) when it is not in the list yet. Caller holds the lock.
TBoundDLLInfo* FindOrLoad(TBindingState& st, const String& libraryName) {
  for (TBoundDLLInfo* p = st.Head; p; p = p->Next)
    if (p->Name == libraryName) return p;
  auto* info = new TBoundDLLInfo;
  info->Name = libraryName;
  info->Module = st.Loader(ToUTF8(libraryName).c_str());
  info->Next = st.Head;
  st.Head = info;
  return info;
}

}  // namespace

void* BindDLLEntry(const String& libraryName, std::string_view entryName) {
  TBindingState& st = State();
  std::lock_guard guard(st.Lock);
  const TBoundDLLInfo* info = FindOrLoad(st, libraryName);
  if (!info->Module) return nullptr;
  // A string_view need not end in a NUL, which dlsym requires, hence the temporary string.
  return ::dlsym(info->Module, std::string(entryName).c_str());
}

void SetLibraryLoader(TLibraryLoader loader) {
  TBindingState& st = State();
  std::lock_guard guard(st.Lock);
  st.Loader = loader ? loader : &DefaultLoader;
}

int BoundDLLCount() {
  TBindingState& st = State();
  std::lock_guard guard(st.Lock);
  int n = 0;
  for (const TBoundDLLInfo* p = st.Head; p; p = p->Next) ++n;
  return n;
}

void FiniDynamicBinding() {
  TBindingState& st = State();
  std::lock_guard guard(st.Lock);
  while (TBoundDLLInfo* p = st.Head) {
    // The head moves on before the node is deleted, since Next is read from that node.
    st.Head = p->Next;
    if (p->Module) ::dlclose(p->Module);
    delete p;
  }
}

}  // namespace vt
