// UDynamicBinding: entry points of shared libraries found by name at run time, for optional
// system facilities that the program must run without. A library is loaded once, on the first
// request for one of its entries, and stays loaded until the unit's shut-down step; a library that
// fails to load is remembered as such and never tried again.
//
// Libraries are loaded with dlopen (RTLD_NOW | RTLD_LOCAL) under the name the caller gives, so
// the usual search path applies: callers pass fixed names written in the program ("libz.so.1"),
// never a name that comes from outside input.
//
// Thread-safe: one lock guards the list of bound libraries (the original calls came only from
// start-up code on one thread; the lock makes a later call from another thread harmless).
#pragma once

#include <string_view>

#include "platform/rtl/Types.h"

namespace vt {

// One bound library: its name exactly as the caller gave it and its handle (null when the load
// failed). The list is kept newest first.
struct TBoundDLLInfo {
  String Name;
  void* Module = nullptr;
  TBoundDLLInfo* Next = nullptr;
};

// The address of `entryName` in the library `libraryName` (compared exactly, case included), or
// null when the library cannot be loaded or has no such entry.
void* BindDLLEntry(const String& libraryName, std::string_view entryName);

// Typed form: the entry as a function pointer of type F (null as above).
template <class F>
F BindDLLEntryAs(const String& libraryName, std::string_view entryName) {
  return reinterpret_cast<F>(BindDLLEntry(libraryName, entryName));
}

// The loader behind BindDLLEntry: dlopen by default. Tests replace it to count load attempts;
// null brings the default back.
using TLibraryLoader = void* (*)(const char* fileName);
void SetLibraryLoader(TLibraryLoader loader);

// How many libraries the list holds (loaded or failed).
int BoundDLLCount();

// Module shut-down: unloads every bound library and empties the list. A later BindDLLEntry
// loads again.
void FiniDynamicBinding();

}  // namespace vt
