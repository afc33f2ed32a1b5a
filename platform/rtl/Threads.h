// Threads: the monotonic clock, thread names, sleeping and the platform's thread class.
//
// `TThread` runs Execute on a thread of its own. Terminate only sets the flag that Execute
// polls; WaitFor joins. With FreeOnTerminate the object deletes itself when Execute ends (never
// wait for such a thread). OnTerminate runs on the main thread through the main-thread queue.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Types.h"

namespace vt {

// Milliseconds on a steady clock (never goes back, not the time of day).
uint64_t GetTickCount64();
// Microsecond resolution of the same clock, for time-outs that need it.
uint64_t GetTickCountMicro();

void Sleep(int milliseconds);

// Names the calling thread for the debugger (the kernel keeps the first 15 bytes).
void SetCurrentThreadName(const String& name);
String GetCurrentThreadName();

// The count of processors this process may run on (its affinity mask), at least 1.
int ProcessorCountInAffinity();

// A small kernel thread id, for logs.
uint64_t CurrentThreadId();

// The platform's thread priorities. Linux lets an unprivileged process only lower a thread's
// priority: a priority below tpNormal raises the thread's nice value when it starts (tpIdle 19,
// tpLowest 10, tpLower 5); tpNormal and above run at the process's own priority.
enum TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread : public TObject {
  VT_CLASS(TThread, TObject)
 public:
  // The thread does not run until Start: C++ cannot start it from a base constructor while the
  // derived object is still being built, so "created running" in a Part means "Start at once".
  TThread();
  ~TThread() override;

  void Start();
  // Safe from any thread while the caller knows the thread object exists when the call starts: a
  // thread that frees itself waits for a Terminate in progress before it goes.
  void Terminate();
  bool Terminated() const { return FTerminated; }
  bool Finished() const { return FFinished; }
  bool Started() const { return FStarted; }
  // Joins the thread; returns ReturnValue. Must not be called from the thread itself.
  int WaitFor();
  bool FreeOnTerminate() const { return FFreeOnTerminate; }
  void SetFreeOnTerminate(bool v) { FFreeOnTerminate = v; }
  int ReturnValue() const { return FReturnValue; }
  // Set before Start (see TThreadPriority).
  TThreadPriority Priority() const { return FPriority; }
  void SetPriority(TThreadPriority v) { FPriority = v; }
  // The kernel id of the thread (as CurrentThreadId reports it there); 0 before Start. Start
  // returns only once the new thread has published it.
  uint32_t ThreadID() const { return FThreadID.load(); }
  // The exception that ended Execute, or null.
  std::exception_ptr FatalException() const { return FFatalException; }
  TNotifyEvent OnTerminate;

  // Runs proc on the main thread and waits (the platform's Synchronize).
  static void Synchronize(const std::function<void()>& proc);
  // Runs proc later on the main thread (the platform's Queue).
  static void Queue(std::function<void()> proc);

 protected:
  virtual void Execute() = 0;
  // Called when Terminate sets the flag (a thread blocked in a wait can be woken here).
  virtual void TerminatedSet() {}
  void SetReturnValue(int v) { FReturnValue = v; }

 private:
  void Run();
  std::thread FThread;
  std::mutex FTerminateLock;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<uint32_t> FThreadID{0};
  int FReturnValue = 0;
  TThreadPriority FPriority = tpNormal;
  std::exception_ptr FFatalException;
};

}  // namespace vt
