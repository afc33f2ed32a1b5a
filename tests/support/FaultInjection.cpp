// FaultInjection: the replacements put in the system-call table while a TSysCallFaults is armed,
// and the test programs' global operator new and delete.
//
// The state is global and made of atomics, so a call that is still inside a replacement when the
// object disarms (another thread's, with AllThreads) reads valid state. The injector's own work
// (describing the failed call) is marked on its thread and neither counted nor failed.
#include "support/FaultInjection.h"
#include "support/LiveBlocks.h"

#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace vt::test {

namespace {

// The injector's own work on this thread: not counted, never failed.
thread_local int tInside = 0;

struct TInside {
  TInside() { ++tInside; }
  ~TInside() { --tInside; }
};

// ---- system calls

struct TSysCallState {
  std::atomic<bool> Armed{false};
  std::atomic<bool> AllThreads{false};
  std::atomic<pthread_t> Owner{};
  std::atomic<uint64_t> Kinds{0};  // 0: every kind
  std::atomic<int> FailAt{0};
  std::atomic<int> Errno{0};
  std::atomic<bool> ShortCount{false};
  std::atomic<uint64_t> Refused{0};
  std::atomic<int> RefusedErrno{0};
  std::atomic<int> Counts[scCount] = {};
  std::atomic<int> Counted{0};
  std::atomic<bool> Fired{false};
  std::mutex Lock;  // guards FiredCall
  std::string FiredCall;
  // The plan's file name (KeepFileName), or null.
  std::atomic<const std::string*> OnFile{nullptr};
};

TSysCallState& SysState() {
  static TSysCallState state;
  return state;
}

enum class TVerdict { Pass, Fail, Short, Refuse };

bool OnCountedThread(bool allThreads, pthread_t owner) { return allThreads || pthread_equal(owner, pthread_self()); }

// The names of the plans' files, kept for the program's life: a call still inside a replacement
// when another plan is armed reads a name that stays valid.
const std::string* KeepFileName(const std::string& name) {
  static std::mutex lock;
  static std::deque<std::string> names;
  const std::lock_guard<std::mutex> guard(lock);
  for (const std::string& kept : names)
    if (kept == name) return &kept;
  return &names.emplace_back(name);
}

// onFile(name) tells whether the call is on the plan's file (asked only when the plan names one).
template <class OnFile>
TVerdict Decide(TSysCall kind, const OnFile& onFile) {
  TSysCallState& s = SysState();
  if (tInside || !s.Armed.load(std::memory_order_acquire)) return TVerdict::Pass;
  if (!OnCountedThread(s.AllThreads.load(std::memory_order_relaxed), s.Owner.load(std::memory_order_relaxed)))
    return TVerdict::Pass;
  s.Counts[kind].fetch_add(1, std::memory_order_relaxed);
  if ((s.Refused.load(std::memory_order_relaxed) & (uint64_t{1} << kind)) != 0) return TVerdict::Refuse;
  const uint64_t kinds = s.Kinds.load(std::memory_order_relaxed);
  if (kinds != 0 && (kinds & (uint64_t{1} << kind)) == 0) return TVerdict::Pass;
  const bool shortCount = s.ShortCount.load(std::memory_order_relaxed);
  if (shortCount && !MovesBytes(kind)) return TVerdict::Pass;
  const std::string* file = s.OnFile.load(std::memory_order_relaxed);
  if (file && !onFile(*file)) return TVerdict::Pass;
  const int n = s.Counted.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != s.FailAt.load(std::memory_order_relaxed)) return TVerdict::Pass;
  return shortCount ? TVerdict::Short : TVerdict::Fail;
}

// The path a descriptor stands for, as /proc tells it ("" when it tells none).
std::string DescriptorTarget(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// A descriptor as a call's description shows it: its number and its path.
std::string PathOfDescriptor(int fd) {
  if (fd == AT_FDCWD) return "AT_FDCWD";
  const std::string target = DescriptorTarget(fd);
  return std::to_string(fd) + (target.empty() ? "" : " \"" + target + "\"");
}

// True for the arguments that are descriptors: the first of every call but socket (whose first
// is an address family), and the second folder of renameat, renameat2 and linkat.
template <TSysCall K, size_t I>
constexpr bool IsDescriptorArgument() {
  return (I == 0 && K != scSocket) || (I == 2 && (K == scRenameAt || K == scRenameAt2 || K == scLinkAt));
}

// The last name of a path ("b" of "/a/b").
std::string_view LastName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True when the argument names the file `name`: a path whose last name it is, a descriptor or a
// folder stream whose path ends in it.
template <TSysCall K, size_t I, class T>
bool ArgumentIsOnFile(T value, const std::string& name) {
  int fd = -1;
  if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return value && LastName(value) == name;
  } else if constexpr (std::is_same_v<T, DIR*>) {
    if (value) fd = ::dirfd(value);
  } else if constexpr (std::is_same_v<T, int>) {
    if (IsDescriptorArgument<K, I>()) fd = value;
  }
  if (fd < 0) return false;
  const std::string target = DescriptorTarget(fd);
  return !target.empty() && LastName(target) == name;
}

template <TSysCall K, class... A, size_t... I>
bool CallIsOnFile(const std::string& name, std::index_sequence<I...>, A... args) {
  const TInside inside;
  const int savedErrno = errno;
  const bool on = (ArgumentIsOnFile<K, I>(args, name) || ...);
  errno = savedErrno;
  return on;
}

// One argument of a call as the description shows it: texts quoted, descriptors with their path,
// numbers as they are, buffers and records left out.
template <TSysCall K, size_t I, class T>
void DescribeArgument(std::string& out, T value) {
  if (!out.empty() && out.back() != '(') out += ", ";
  if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    out += value ? "\"" + std::string(value) + "\"" : "null";
  } else if constexpr (std::is_same_v<T, DIR*>) {
    out += value ? "dir " + PathOfDescriptor(::dirfd(value)) : "null";
  } else if constexpr (std::is_same_v<T, int>) {
    out += IsDescriptorArgument<K, I>() ? PathOfDescriptor(value) : std::to_string(value);
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else {
    out += "...";
  }
}

template <TSysCall K, class... A, size_t... I>
std::string DescribeCall(std::index_sequence<I...>, A... args) {
  std::string out = std::string(SysCallName(K)) + "(";
  (DescribeArgument<K, I>(out, args), ...);
  return out + ")";
}

template <TSysCall K, class... A>
void RecordFired(const char* how, A... args) {
  const TInside inside;
  const int savedErrno = errno;
  TSysCallState& s = SysState();
  std::string call = DescribeCall<K>(std::index_sequence_for<A...>{}, args...) + how;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    s.FiredCall = std::move(call);
  }
  s.Fired.store(true, std::memory_order_release);
  errno = savedErrno;
}

template <class R>
R FailureResult() {
  if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else
    return static_cast<R>(-1);
}

template <TSysCall K, class Fn>
struct TInjected;
template <TSysCall K, class R, class... A>
struct TInjected<K, R (*)(A...)> {
  static R Call(A... args) {
    const auto system = DefaultSysCall<K>();
    switch (Decide(K, [&](const std::string& name) { return CallIsOnFile<K>(name, std::index_sequence_for<A...>{}, args...); })) {
      case TVerdict::Pass:
        break;
      case TVerdict::Fail: {
        const int code = SysState().Errno.load(std::memory_order_relaxed);
        RecordFired<K>((" failed with " + ErrnoName(code)).c_str(), args...);
        // A failed close frees the descriptor all the same (Linux does), a failed closedir its
        // stream: the call is made, its failure reported.
        if constexpr (K == scClose || K == scClosedir) system(args...);
        errno = code;
        return FailureResult<R>();
      }
      case TVerdict::Refuse:
        if constexpr (K == scClose || K == scClosedir) system(args...);
        errno = SysState().RefusedErrno.load(std::memory_order_relaxed);
        return FailureResult<R>();
      case TVerdict::Short:
        if constexpr (K == scRead || K == scPread || K == scWrite || K == scPwrite) {
          std::tuple<A...> shortened(args...);
          size_t& count = std::get<2>(shortened);
          if (count >= 2) count /= 2;
          RecordFired<K>((" cut short to " + std::to_string(count)).c_str(), args...);
          return std::apply(system, shortened);
        }
        break;
    }
    return system(args...);
  }
};

template <TSysCall K>
TSysCallPtr InjectedOf() {
  return reinterpret_cast<TSysCallPtr>(&TInjected<K, typename TSysCallSignature<K>::Fn>::Call);
}

const TSysCallPtr kInjected[scCount] = {
#define VT_SYSCALL_INJECTED(kind, name, result, params) InjectedOf<sc##kind>(),
    VT_SYSCALLS(VT_SYSCALL_INJECTED)
#undef VT_SYSCALL_INJECTED
};

// ---- allocations

struct TAllocationState {
  std::atomic<bool> Armed{false};
  std::atomic<bool> AllThreads{false};
  std::atomic<pthread_t> Owner{};
  std::atomic<int> FailAt{0};
  std::atomic<int> Count{0};
  std::atomic<bool> Fired{false};
  std::atomic<bool> OwnCodeOnly{false};
};

// Constant-initialised, so an allocation made before main (or after it) finds it ready.
constinit TAllocationState gAllocations;

// The code whose allocations are counted and refused with ownCodeOnly: the test program's own
// (every library of the project is linked into it) and the C++ runtime's, which builds its strings
// and containers.
// The other shared libraries (Qt and its plugins, fontconfig, glib) are not made to survive a
// refused allocation: Qt documents no recovery from one inside its own code (a refusal in
// QObject::connect leaves the object's connection lists broken, and freeing it later crashes),
// so an allocation whose caller lies in one of them goes through. Read only after the first
// arming has filled it (the program and the runtime are never unloaded).
struct TCodeRange {
  uintptr_t Begin = 0, End = 0;
};
TCodeRange gOwnCode[16];
int gOwnCodeCount = 0;

void FindOwnCode() {
  int index = 0;  // the program comes first
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        int& index = *static_cast<int*>(data);
        const bool program = index++ == 0;
        const bool runtime = info->dlpi_name && std::strstr(info->dlpi_name, "libstdc++");
        if (!program && !runtime) return 0;
        for (int i = 0; i < info->dlpi_phnum && gOwnCodeCount < 16; ++i) {
          const ElfW(Phdr)& h = info->dlpi_phdr[i];
          if (h.p_type != PT_LOAD || !(h.p_flags & PF_X)) continue;
          gOwnCode[gOwnCodeCount++] = {info->dlpi_addr + h.p_vaddr, info->dlpi_addr + h.p_vaddr + h.p_memsz};
        }
        return 0;
      },
      &index);
}

bool FromOwnCode(const void* caller) {
  const auto at = reinterpret_cast<uintptr_t>(caller);
  for (int i = 0; i < gOwnCodeCount; ++i)
    if (at >= gOwnCode[i].Begin && at < gOwnCode[i].End) return true;
  return false;
}

// True when this allocation (asked for by code at `caller`) is the one to refuse.
bool RefuseAllocation(const void* caller) {
  TAllocationState& s = gAllocations;
  if (!s.Armed.load(std::memory_order_acquire) || tInside) return false;
  if (s.OwnCodeOnly.load(std::memory_order_relaxed) && !FromOwnCode(caller)) return false;
  if (!OnCountedThread(s.AllThreads.load(std::memory_order_relaxed), s.Owner.load(std::memory_order_relaxed)))
    return false;
  const int n = s.Count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != s.FailAt.load(std::memory_order_relaxed)) return false;
  s.Fired.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace

TSysCallSet::TSysCallSet(std::initializer_list<TSysCall> kinds) {
  for (const TSysCall kind : kinds) FBits |= uint64_t{1} << kind;
}

std::string TSysCallSet::ToString() const {
  if (FBits == 0) return "every call";
  std::string text;
  for (int kind = 0; kind < scCount; ++kind) {
    if ((FBits & (uint64_t{1} << kind)) == 0) continue;
    if (!text.empty()) text += ", ";
    text += SysCallName(static_cast<TSysCall>(kind));
  }
  return text;
}

bool MovesBytes(TSysCall kind) { return kind == scRead || kind == scPread || kind == scWrite || kind == scPwrite; }

TSysCallFaults::TSysCallFaults(const TSysCallPlan& plan) {
  TSysCallState& s = SysState();
  if (s.Armed.load()) throw std::logic_error("TSysCallFaults: another one is armed");
  for (auto& count : s.Counts) count.store(0);
  s.Counted.store(0);
  s.Fired.store(false);
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    s.FiredCall.clear();
  }
  uint64_t bits = 0;
  for (int kind = 0; kind < scCount; ++kind)
    if (!plan.Kinds.Empty() && plan.Kinds.Contains(static_cast<TSysCall>(kind))) bits |= uint64_t{1} << kind;
  s.Kinds.store(bits);
  uint64_t refused = 0;
  for (int kind = 0; kind < scCount; ++kind)
    if (!plan.Refused.Empty() && plan.Refused.Contains(static_cast<TSysCall>(kind))) refused |= uint64_t{1} << kind;
  s.Refused.store(refused);
  s.RefusedErrno.store(plan.RefusedErrno);
  s.FailAt.store(plan.FailAt);
  s.Errno.store(plan.Errno);
  s.ShortCount.store(plan.ShortCount);
  s.AllThreads.store(plan.AllThreads);
  s.OnFile.store(plan.OnFile.empty() ? nullptr : KeepFileName(plan.OnFile));
  s.Owner.store(pthread_self());
  s.Armed.store(true, std::memory_order_release);
  for (int kind = 0; kind < scCount; ++kind) SetSysCall(static_cast<TSysCall>(kind), kInjected[kind]);
}

TSysCallFaults::~TSysCallFaults() {
  for (int kind = 0; kind < scCount; ++kind) SetSysCall(static_cast<TSysCall>(kind), nullptr);
  SysState().Armed.store(false, std::memory_order_release);
}

int TSysCallFaults::Count(TSysCall kind) const { return SysState().Counts[kind].load(); }
int TSysCallFaults::Counted() const { return SysState().Counted.load(); }

std::string TSysCallFaults::Counts() const {
  const TInside inside;
  std::string text;
  for (int kind = 0; kind < scCount; ++kind) {
    const int n = SysState().Counts[kind].load();
    if (n == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::string(SysCallName(static_cast<TSysCall>(kind))) + " " + std::to_string(n);
  }
  return text;
}

bool TSysCallFaults::Fired() const { return SysState().Fired.load(std::memory_order_acquire); }

std::string TSysCallFaults::FiredCall() const {
  const TInside inside;
  std::lock_guard<std::mutex> guard(SysState().Lock);
  return SysState().FiredCall;
}

TAllocationFaults::TAllocationFaults(int failAt, bool allThreads, bool ownCodeOnly) {
  TAllocationState& s = gAllocations;
  if (s.Armed.load()) throw std::logic_error("TAllocationFaults: another one is armed");
  static std::once_flag ownCode;
  std::call_once(ownCode, [] {
    const TInside inside;
    FindOwnCode();
  });
  s.Count.store(0);
  s.Fired.store(false);
  s.FailAt.store(failAt);
  s.AllThreads.store(allThreads);
  s.OwnCodeOnly.store(ownCodeOnly);
  s.Owner.store(pthread_self());
  s.Armed.store(true, std::memory_order_release);
}

TAllocationFaults::~TAllocationFaults() { gAllocations.Armed.store(false, std::memory_order_release); }

int TAllocationFaults::Count() const { return gAllocations.Count.load(); }
bool TAllocationFaults::Fired() const { return gAllocations.Fired.load(); }

std::string ErrnoName(int code) {
  if (const char* name = ::strerrorname_np(code)) return name;
  return std::to_string(code);
}

}  // namespace vt::test

// ---- the test programs' global operator new and delete

namespace {

// Blocks this thread has taken from operator new and not yet given back to operator delete.
thread_local int64_t tLiveBlocks = 0;

void* Allocate(size_t size, size_t alignment, bool nothrow, const void* caller) {
  if (vt::test::RefuseAllocation(caller)) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t))
      p = std::malloc(size);
    else if (::posix_memalign(&p, alignment, size) != 0)
      p = nullptr;
    if (p) {
      ++tLiveBlocks;
      return p;
    }
    const std::new_handler handler = std::get_new_handler();
    if (!handler) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    if (nothrow) {
      try {
        handler();
      } catch (...) {
        return nullptr;
      }
    } else {
      handler();
    }
  }
}

void Release(void* p) noexcept {
  if (!p) return;
  --tLiveBlocks;
  std::free(p);
}

}  // namespace

int64_t vt::test::LiveBlocksOfThisThread() { return tLiveBlocks; }

void* operator new(size_t size) { return Allocate(size, 0, false, __builtin_return_address(0)); }
void* operator new[](size_t size) { return Allocate(size, 0, false, __builtin_return_address(0)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0, true, __builtin_return_address(0)); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0, true, __builtin_return_address(0)); }
void* operator new(size_t size, std::align_val_t a) { return Allocate(size, static_cast<size_t>(a), false, __builtin_return_address(0)); }
void* operator new[](size_t size, std::align_val_t a) { return Allocate(size, static_cast<size_t>(a), false, __builtin_return_address(0)); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<size_t>(a), true, __builtin_return_address(0));
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<size_t>(a), true, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
