/*
 * Turns timer-queue callbacks into OnTimer calls through a posted message. Start gives the timer a
 * new session and registers it; the queue callback posts that serial and session, and WndProc
 * looks the timer up again before calling DoTimer. LockCS guards the list of registered timers,
 * while the unit lock serves only to create the handler. InitCTimer has to run before the first
 * Start: without the unit lock a timer becomes enabled but gets no queue timer.
 */
#include "Libraries/CTimer.h"

#include <algorithm>
#include <atomic>

#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS(TTimer97, TComponent)
VT_IMPLEMENT_CLASS(TTimer97Handler, TObject)

namespace {

constexpr uint32_t kMinInterval = 10;
constexpr uint32_t kDefaultInterval = 1000;

std::atomic<uint64_t> gNextSerial{1};
// The unit lock guards only the handler's creation; it exists while the machinery is on.
std::atomic<std::mutex*> gUnitLock{nullptr};
std::atomic<TTimer97Handler*> gHandler{nullptr};

// The tick callback, on the timer-queue thread: posting is all it does. Its parameter is the
// timer's identity, taken by value at registration, so it never touches the timer.
struct TTickParameter {
  // A raw pointer is enough: the handler's destructor ends the queue, and with it the callbacks,
  // before the handler is gone.
  TTimer97Handler* Handler;
  uint64_t Serial;
  int SessionID;
};

void TimerQueueCallback(const TTickParameter& parameter, bool fired) {
  if (fired) parameter.Handler->PostFor(parameter.Serial, parameter.SessionID);
}

}  // namespace

// ---- TTimer97

TTimer97::TTimer97(TComponent* aOwner) : TComponent(aOwner), FSerial(gNextSerial++) {
  // Set before Start, because registration hands FInterval to the queue.
  FInterval = kDefaultInterval;
  Start();
}

TTimer97::~TTimer97() { Stop(); }

void TTimer97::Start() {
  if (FEnabled) return;
  FEnabled = true;
  if (ComponentState() & csDesigning) return;
  // Advanced before registering, since RegisterTimer copies the session into the tick parameter.
  ++FSessionID;
  if (TTimer97Handler* handler = EnsureTimerHandler()) handler->RegisterTimer(this);
}

void TTimer97::Stop() {
  if (!FEnabled) return;
  FEnabled = false;
  if (ComponentState() & csDesigning) return;
  TTimer97Handler* handler = EnsureTimerHandler();
  // FHandle keeps its old value after unregistering, so it is the FEnabled test above that
  // prevents a second deletion.
  if (FHandle != 0 && handler) handler->UnRegisterTimer(this);
}

void TTimer97::SetEnabled(bool value) {
  if (value)
    Start();
  else
    Stop();
}

void TTimer97::SetInterval(uint32_t value) {
  // Clamped before the comparison: at an interval of 10, setting 3 changes nothing and does not
  // restart the timer.
  value = std::max(value, kMinInterval);
  if (value == FInterval) return;
  FInterval = value;
  if (FEnabled) {
    Stop();
    Start();
  }
}

void TTimer97::DoTimer() {
  if (OnTimer) OnTimer(this);
}

// ---- TTimer97Handler

class TTimer97Handler::THiddenWindow : public TMessageTarget {
 public:
  explicit THiddenWindow(TTimer97Handler* owner) : FOwner(owner) {}
  void HandleMessage(TMessage& message) override { FOwner->WndProc(message); }

 private:
  TTimer97Handler* FOwner;
};

TTimer97Handler::TTimer97Handler() : Queue(std::make_unique<TTimerQueue>()), FWindow(std::make_unique<THiddenWindow>(this)) {}

TTimer97Handler::~TTimer97Handler() {
  {
    std::lock_guard<std::recursive_mutex> g(LockCS);
    while (Timers.Count() > 0) Timers.Extract(Timers.Count() - 1)->FHandle = 0;
  }
  // The queue goes before the window because a running callback still posts to the window's
  // handle.
  Queue.reset();
  FWindow.reset();
}

THandle TTimer97Handler::Handle() const { return FWindow->Handle(); }

void TTimer97Handler::RegisterTimer(TTimer97* aTimer) {
  std::lock_guard<std::recursive_mutex> g(LockCS);
  const TTickParameter parameter{this, aTimer->FSerial, aTimer->FSessionID};
  aTimer->FHandle = Queue->CreateTimer([parameter] { TimerQueueCallback(parameter, true); }, aTimer->FInterval,
                                       aTimer->FInterval);
  Timers.Add(aTimer);
}

void TTimer97Handler::UnRegisterTimer(TTimer97* aTimer) {
  std::lock_guard<std::recursive_mutex> g(LockCS);
  Queue->DeleteTimer(aTimer->FHandle);
  Timers.Extract(aTimer);
}

void TTimer97Handler::PostFor(uint64_t serial, int sessionID) { PostMessage(Handle(), WM_USER, serial, sessionID); }

void TTimer97Handler::WndProc(TMessage& msg) {
  if (msg.Msg != WM_USER) return;
  TTimer97* timer = nullptr;
  {
    // The lock covers only the search, so OnTimer code runs without it. If the interval changes
    // while a tick of session 1 waits, the serial still matches but the session is now 2, and the
    // tick is dropped.
    std::lock_guard<std::recursive_mutex> g(LockCS);
    for (int i = 0; i < Timers.Count() && !timer; ++i)
      if (Timers[i]->FSerial == msg.WParam) timer = Timers[i];
  }
  // Timers are freed on the main thread, where this runs: one found above is still alive.
  if (timer && timer->FSessionID == msg.LParam && !timer->Destroying()) timer->DoTimer();
}

// ---- module

TTimer97Handler* TimerHandler() { return gHandler.load(); }

TTimer97Handler* EnsureTimerHandler() {
  if (TTimer97Handler* handler = gHandler.load()) return handler;
  std::mutex* unitLock = gUnitLock.load();
  if (!unitLock) return nullptr;
  std::lock_guard<std::mutex> g(*unitLock);
  // Checked again under the lock, as another thread may have created the handler since the first
  // test.
  if (!gHandler.load()) gHandler = new TTimer97Handler();
  return gHandler.load();
}

bool TimerMachineryAllowed(const String& executablePath, bool isLibrary) {
  // The extension is lowercased first, so "setup.TMP" is refused as well.
  return !isLibrary && LowerCase(ExtractFileExt(executablePath)) != u".tmp";
}

void InitCTimer() {
  // Everything here is linked into executables: never a dynamic library.
  if (TimerMachineryAllowed(GetExecutableFileName(), false)) gUnitLock = new std::mutex();
}

void FiniCTimer() {
  // The global is cleared before the destructor runs, so TimerHandler already returns null during
  // the shut-down.
  delete gHandler.exchange(nullptr);
  delete gUnitLock.exchange(nullptr);
}

}  // namespace vt
