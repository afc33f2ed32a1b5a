// OpenSSLAllocationFaults: the k-th allocation the OpenSSL library makes is refused, for tests of
// the code that calls it (its malloc and realloc return null, as when memory runs out). The
// library takes memory functions of ours only before its first allocation, so the suite's main
// installs them first thing; unarmed they are malloc, realloc and free.
//
// Only the arming thread's allocations are counted and refused; one object may be armed at a time.
// Warm the library up (one unarmed call of the road) before arming: a failure in its one-time
// start-up would stay for the rest of the process.
#pragma once

namespace vt::test {

// Puts the hooks in place; false when the library had already allocated (then nothing is refused).
bool InstallOpenSSLAllocationHooks();
bool OpenSSLAllocationHooksInstalled();

class TOpenSSLAllocationFaults {
 public:
  // failAt: the k-th allocation (1-based, malloc or realloc) after arming is refused; 0 only counts.
  explicit TOpenSSLAllocationFaults(int failAt = 0);
  ~TOpenSSLAllocationFaults();
  TOpenSSLAllocationFaults(const TOpenSSLAllocationFaults&) = delete;
  TOpenSSLAllocationFaults& operator=(const TOpenSSLAllocationFaults&) = delete;

  int Count() const;
  bool Fired() const;
};

}  // namespace vt::test
