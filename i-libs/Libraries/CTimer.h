// CTimer: the system's timer component. `TTimer97` needs no window of its own: a process-wide
// timer queue thread only posts its ticks to the hidden message target of `TTimer97Handler`, so
// `OnTimer` always runs on the main thread, from the main-thread queue.
//
// A tick names its timer by the timer's process-wide serial number (never reused, unlike an
// address) and carries the timer's session, which every start renews. A tick is dropped when its
// timer is no longer registered (stopped or freed), belongs to an older session (restarted or
// given a new interval) or its timer is being destroyed.
//
// Timers are used from the main thread only. The machinery stays off (timers never tick) when the
// executable's extension is ".tmp" or the code runs as a dynamic library.
#pragma once

#include <memory>
#include <mutex>

#include "Libraries/XCollections.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/TimerQueue.h"

namespace vt {

class TTimer97 : public TComponent {
  VT_CLASS(TTimer97, TComponent)
 public:
  // Enabled and running with an interval of 1000 ms.
  explicit TTimer97(TComponent* aOwner);
  ~TTimer97() override;

  // Nothing when already enabled; at design time only Enabled changes.
  void Start();
  // Nothing when not enabled; at design time only Enabled changes.
  void Stop();

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value);
  uint32_t Interval() const { return FInterval; }
  // Values below 10 become 10; a change restarts an enabled timer (new session, new period).
  void SetInterval(uint32_t value);

  // Calls OnTimer with this timer as sender, when assigned.
  void DoTimer();
  TNotifyEvent OnTimer;

  // The queue timer while registered (kept after unregistering, 0 once the handler shut down).
  NativeUInt Handle() const { return FHandle; }
  int SessionID() const { return FSessionID; }
  uint64_t Serial() const { return FSerial; }

 private:
  friend class TTimer97Handler;
  NativeUInt FHandle = 0;
  bool FEnabled = false;
  uint32_t FInterval = 1000;
  int FSessionID = 0;
  const uint64_t FSerial;
};

// The process-wide owner of the timer queue, the hidden message target and the registered timers.
// Created on first use (EnsureTimerHandler), freed by the unit's shut-down step.
class TTimer97Handler : public TObject {
  VT_CLASS(TTimer97Handler, TObject)
 public:
  TTimer97Handler();
  // Unregisters every timer (its handle becomes 0), waits for a running tick callback, deletes the
  // queue and the hidden target (ticks still queued for it are dropped).
  ~TTimer97Handler() override;

  THandle Handle() const;
  void RegisterTimer(TTimer97* aTimer);
  // Waits, holding the lock, until a running tick callback of the timer has returned (the
  // callback takes no lock, so this cannot block for long).
  void UnRegisterTimer(TTimer97* aTimer);
  // Posts WM_USER with the timer's serial and session to the hidden target (any thread).
  void PostFor(uint64_t serial, int sessionID);
  void WndProc(TMessage& msg);
  void Lock() { LockCS.lock(); }
  void UnLock() { LockCS.unlock(); }

  // The registered timers. Timers leave the list before it is freed, so it never frees one.
  TSimpleObjectList<TTimer97> Timers;
  std::unique_ptr<TTimerQueue> Queue;
  std::recursive_mutex LockCS;

 private:
  class THiddenWindow;
  std::unique_ptr<THiddenWindow> FWindow;
};

// The handler, creating it when missing and the machinery is on; null otherwise.
TTimer97Handler* EnsureTimerHandler();
// The handler if it exists.
TTimer97Handler* TimerHandler();
// Whether timers may tick for this executable (false for a ".tmp" executable or a library).
bool TimerMachineryAllowed(const String& executablePath, bool isLibrary);

// Module start-up: the unit lock, when the machinery is allowed. Shut-down: the handler is freed
// (timers become unregistered with their handle 0), then the unit lock.
void InitCTimer();
void FiniCTimer();

}  // namespace vt
