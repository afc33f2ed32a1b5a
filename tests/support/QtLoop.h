// Running Qt's loop in tests until a condition holds.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace vt::test {

// Runs Qt's loop and delivers the posted events (the main-thread queue's among them) until cond()
// or the time-out. A loop run inside a posted event's handler (a modal window's queued call) does
// not deliver newer posted events by itself, hence the explicit delivery, as ProcessMessages does.
template <class F>
bool RunLoopUntil(F cond, int timeoutMs = 3000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    QCoreApplication::sendPostedEvents();
  }
  return true;
}

}  // namespace vt::test
