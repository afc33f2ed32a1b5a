// SysCalls: the table itself. Every entry starts without a replacement (the C library's own
// function, which SysCalls.h calls), so the table needs no code to start.
#include "platform/rtl/SysCalls.h"

namespace vt {

namespace sys::detail {

constinit TSysCallEntry gTable[scCount] = {
#define VT_SYSCALL_ENTRY(kind, name, result, params) {#name, nullptr},
    VT_SYSCALLS(VT_SYSCALL_ENTRY)
#undef VT_SYSCALL_ENTRY
};

}  // namespace sys::detail

TSysCallEntry& SysCallEntry(TSysCall call) { return sys::detail::gTable[call]; }

TSysCallEntry* FindSysCall(std::string_view name) {
  for (TSysCallEntry& entry : sys::detail::gTable)
    if (name == entry.Name) return &entry;
  return nullptr;
}

const char* SysCallName(TSysCall call) { return call < scCount ? sys::detail::gTable[call].Name : "?"; }

TSysCallPtr SetSysCall(TSysCall call, TSysCallPtr fn) {
  return sys::detail::gTable[call].Replacement.exchange(fn, std::memory_order_acq_rel);
}

void RestoreSysCalls() {
  for (TSysCallEntry& entry : sys::detail::gTable) entry.Replacement.store(nullptr, std::memory_order_release);
}

}  // namespace vt
