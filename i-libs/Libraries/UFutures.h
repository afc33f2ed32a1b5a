// UFutures: generic futures. A value of type T is computed on another thread (a unit of the
// worker pool, or a dedicated thread) and a caller collects it later, waiting at most a given
// time in slices of at most 100 ms.
//
// `Future<T>` is passed by value and shares its `TFutureContainer<T>` with the closure that fills
// it, so dropping the caller's copy while the producer runs frees nothing early. A container may
// be read from any number of threads. A wait made on a pool worker for a value that the pool has
// not started to compute runs the computation inline on that worker (it cannot wait for a worker
// that may be itself), so such a wait never deadlocks the pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "Libraries/UThreadSynch.h"
#include "Libraries/UWorkerThreadPool.h"
#include "platform/rtl/Exceptions.h"

namespace vt {

VT_EXCEPTION(EFuturesException, Exception);
VT_EXCEPTION(EFuturesTimeOut, EFuturesException);

enum TFutureAvailability : uint8_t { faUnavailable = 0, faAvailable = 1, faAsyncSetFailed = 2 };

// The name of T in the container's class name (the time-out message). A unit that makes futures
// of its own type specialises it with the unit-qualified name ("UWinInet.TInetDownloadResult");
// the default is the C++ name.
String DemangledTypeName(const std::type_info& type);
template <class T>
String FutureTypeName() {
  return DemangledTypeName(typeid(T));
}

template <class T>
class IFuture {
 public:
  virtual ~IFuture() = default;
  // The value, waiting at most the time-out; raises EFuturesTimeOut when it runs out and
  // EFuturesException "AsyncSet failed" when the producer gave up.
  virtual T GetValue(uint32_t waitTimeOutMilliseconds) = 0;
  virtual void SetValue(const T& aValue) = 0;
  virtual bool Available() = 0;
  // Marks the producer as failed and releases every waiter.
  virtual void AbortWait() = 0;
};

template <class T>
using TFutureFunc = std::function<T()>;

// What fills a container: run once, by whoever claims it first (the pool's unit, or a worker
// that waits for the value before the unit started).
template <class T>
struct TFutureFill {
  TFutureFill(std::shared_ptr<IFuture<T>> aLoc, TFutureFunc<T> aFunc) : loc(std::move(aLoc)), asyncFunc(std::move(aFunc)) {}
  std::shared_ptr<IFuture<T>> loc;
  TFutureFunc<T> asyncFunc;
  std::atomic<bool> Claimed{false};

  // Sets the value, or on an exception aborts the waiters and raises it again.
  void Run() {
    if (Claimed.exchange(true)) return;
    try {
      loc->SetValue(asyncFunc());
    } catch (...) {
      loc->AbortWait();
      throw;
    }
  }
};

template <class T>
class TFutureContainer final : public IFuture<T> {
 public:
  static constexpr uint32_t kWaitSliceMs = 100;

  String ClassName() const { return u"TFutureContainer<" + FutureTypeName<T>() + u">"; }

  T GetValue(uint32_t waitTimeOutMilliseconds) override {
    RunPendingFillOnWorker();
    std::unique_lock<std::mutex> g(FLock);
    if (FAvailable == faAvailable) return FValue;
    if (FAvailable == faAsyncSetFailed) throw EFuturesException(u"AsyncSet failed");
    uint32_t remaining = waitTimeOutMilliseconds;
    for (;;) {
      if (FAvailable == faAvailable) return FValue;
      const uint32_t slice = remaining > kWaitSliceMs ? kWaitSliceMs : remaining;
      remaining -= slice;
      if (FEvent.wait_for(g, std::chrono::milliseconds(slice), [this] { return FAvailable != faUnavailable; })) {
        if (FAvailable == faAvailable) return FValue;
        throw EFuturesException(u"AsyncSet failed");
      }
      if (remaining == 0) throw EFuturesTimeOut(ClassName());
    }
  }

  void SetValue(const T& aValue) override {
    {
      std::lock_guard<std::mutex> g(FLock);
      FValue = aValue;
      FAvailable = faAvailable;
    }
    FEvent.notify_all();
  }

  bool Available() override { return FAvailable.load() == faAvailable; }

  void AbortWait() override {
    {
      std::lock_guard<std::mutex> g(FLock);
      FAvailable = faAsyncSetFailed;
    }
    FEvent.notify_all();
  }

  // The pool's fill of this container, which a waiting worker may run itself (not owned: the
  // queued unit owns it).
  void SetPendingFill(const std::shared_ptr<TFutureFill<T>>& fill) {
    std::lock_guard<std::mutex> g(FLock);
    FPendingFill = fill;
  }

 private:
  void RunPendingFillOnWorker() {
    if (!IsWorkerPoolThread() || FAvailable.load() != faUnavailable) return;
    std::shared_ptr<TFutureFill<T>> fill;
    {
      std::lock_guard<std::mutex> g(FLock);
      fill = FPendingFill.lock();
    }
    if (!fill) return;
    try {
      fill->Run();
    } catch (...) {
      // As the pool's unit would have: on to the main thread; the waiter reads "AsyncSet failed".
      HandleWorkUnitException(std::current_exception(), false);
    }
  }

  std::mutex FLock;
  std::condition_variable FEvent;  // "signalled" = FAvailable is no longer faUnavailable
  std::atomic<TFutureAvailability> FAvailable{faUnavailable};
  T FValue{};
  std::weak_ptr<TFutureFill<T>> FPendingFill;
};

template <class T>
struct Future {
  std::shared_ptr<IFuture<T>> Container;
  int32_t Dummy = 0;

  void Create() {
    Container = std::make_shared<TFutureContainer<T>>();
    Dummy = 0;
  }

  // Creates the container and fills it from a unit of the global worker pool. After the pool's
  // shut-down the unit is dropped and the value never comes.
  void AsyncSet(TFutureFunc<T> asyncFunc) {
    Create();
    auto fill = std::make_shared<TFutureFill<T>>(Container, std::move(asyncFunc));
    static_cast<TFutureContainer<T>*>(Container.get())->SetPendingFill(fill);
    QueueWorkUnit([fill] { fill->Run(); });
  }

  // Creates the container and fills it from a thread of its own (work that may block for long).
  // An exception of asyncFunc aborts the waiters and is discarded with the thread.
  void AsyncSetImmediate(TFutureFunc<T> asyncFunc) {
    Create();
    auto fill = std::make_shared<TFutureFill<T>>(Container, std::move(asyncFunc));
    TAsyncImmediateThread::Create([fill] { fill->Run(); });
  }

  // The empty value at once when the future was never created; else GetValue of the container.
  T WaitValue(uint32_t waitTimeOutMilliseconds) const {
    if (!Container) return T{};
    return Container->GetValue(waitTimeOutMilliseconds);
  }
};

}  // namespace vt
