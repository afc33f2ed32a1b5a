/*
 * Routes OpenSSL's allocations through functions that can return null for one chosen call. Arming
 * an object writes the target, the thread and fresh counters into one global state, which Refuse
 * consults on each malloc or realloc. The counters outlive the disarming and are reset by the next
 * arming.
 */
#include "net/OpenSSLAllocationFaults.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace vt::test {

namespace {

struct TState {
  std::atomic<bool> Installed{false};
  std::atomic<bool> Armed{false};
  std::atomic<pthread_t> Owner{};
  std::atomic<int> FailAt{0};
  std::atomic<int> Count{0};
  std::atomic<bool> Fired{false};
};
constinit TState gState;

bool Refuse() {
  TState& s = gState;
  if (!s.Armed.load(std::memory_order_acquire) || !pthread_equal(s.Owner.load(), pthread_self())) return false;
  // Counting starts at 1 and continues after a refusal: with FailAt 3, calls 1 and 2 pass, the
  // third gets null, the fourth passes.
  const int n = s.Count.fetch_add(1) + 1;
  if (n != s.FailAt.load()) return false;
  s.Fired.store(true);
  return true;
}

void* Malloc(size_t size, const char*, int) { return Refuse() ? nullptr : std::malloc(size); }
void* Realloc(void* p, size_t size, const char*, int) { return Refuse() ? nullptr : std::realloc(p, size); }
void Free(void* p, const char*, int) { std::free(p); }

}  // namespace

bool InstallOpenSSLAllocationHooks() {
  if (CRYPTO_set_mem_functions(Malloc, Realloc, Free) != 1) return false;
  gState.Installed.store(true);
  return true;
}

bool OpenSSLAllocationHooksInstalled() { return gState.Installed.load(); }

TOpenSSLAllocationFaults::TOpenSSLAllocationFaults(int failAt) {
  TState& s = gState;
  if (s.Armed.load()) throw std::logic_error("TOpenSSLAllocationFaults: another one is armed");
  s.Count.store(0);
  s.Fired.store(false);
  s.FailAt.store(failAt);
  s.Owner.store(pthread_self());
  // Stored last with release order, so a thread that sees Armed also sees the Owner and FailAt set
  // above.
  s.Armed.store(true, std::memory_order_release);
}

TOpenSSLAllocationFaults::~TOpenSSLAllocationFaults() { gState.Armed.store(false, std::memory_order_release); }

int TOpenSSLAllocationFaults::Count() const { return gState.Count.load(); }
bool TOpenSSLAllocationFaults::Fired() const { return gState.Fired.load(); }

}  // namespace vt::test
