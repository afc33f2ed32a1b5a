// WindowDriving: what the tools and benchmarks that drive a window offscreen share: Qt input
// events sent to a widget as the platform delivers them (clicks, moves, keys, wheel notches),
// running the pending events, and sizing a form so that a control aligned in it gets a size.
// Main thread only.
#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include "platform/gui/Controls.h"

namespace vt::drive {

// Runs the events already posted (a few passes: handling one may post the next).
inline void Pump() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

inline void MouseEvent(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons buttons) {
  const QPointF local(p), global(w->mapToGlobal(p));
  QMouseEvent event(type, local, global, button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &event);
}

// A left press and release at p.
inline void Click(QWidget* w, QPoint p) {
  MouseEvent(w, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
  MouseEvent(w, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
}

// The mouse moved to p with no button down.
inline void Move(QWidget* w, QPoint p) { MouseEvent(w, QEvent::MouseMove, p, Qt::NoButton, Qt::NoButton); }

// A press and release of the key.
inline void Key(QWidget* w, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

// Wheel notches at (100, 100): positive away from the user (up), negative towards.
inline void Wheel(QWidget* w, int notches) {
  const QPointF at(100, 100);
  QWheelEvent event(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &event);
}

// Resizes the form until the control, which its alignment sizes with the form, is width x height.
inline void SizeControlInForm(TControl* form, TControl* control, int width, int height) {
  for (int pass = 0; pass < 3; ++pass) {
    const int dw = width - control->Width(), dh = height - control->Height();
    if (dw == 0 && dh == 0) return;
    form->SetBounds(form->Left(), form->Top(), form->Width() + dw, form->Height() + dh);
    Pump();
  }
}

}  // namespace vt::drive
