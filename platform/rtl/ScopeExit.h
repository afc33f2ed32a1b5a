// ScopeExit: clean-up that runs exactly once.
//
// - TScopeExit runs its function when the scope ends, also on an exception (unless dismissed).
// - RunThenAlways(f, g) runs f, then g exactly once, and says whose error travels.
#pragma once

#include <type_traits>
#include <utility>

namespace vt {

// Runs `f` once when the scope ends. `Dismiss` cancels it. `f` must not raise: it runs in a
// destructor.
template <class F>
class TScopeExit {
 public:
  explicit TScopeExit(F f) : FFunc(std::move(f)) {}
  ~TScopeExit() {
    if (FArmed) FFunc();
  }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;
  void Dismiss() { FArmed = false; }

 private:
  F FFunc;
  bool FArmed = true;
};

// Runs f, then g exactly once whatever happens. When f raises, its error travels (an error of g is
// then dropped); when f succeeds and g raises, g's error travels. Returns what f returns.
template <class F, class G>
auto RunThenAlways(F&& f, G&& g) {
  if constexpr (std::is_void_v<decltype(f())>) {
    try {
      f();
    } catch (...) {
      try {
        g();
      } catch (...) {
      }
      throw;
    }
    g();
  } else {
    auto result = [&] {
      try {
        return f();
      } catch (...) {
        try {
          g();
        } catch (...) {
        }
        throw;
      }
    }();
    g();
    return result;
  }
}

}  // namespace vt
