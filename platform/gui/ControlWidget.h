// ControlWidget: how a control and its Qt widget meet. The event bridge is an event filter on
// the control's widget (our plain TControlWidget, or any Qt widget a control class makes, such as
// an edit box) that turns Qt's events into the control's virtual methods and messages before the
// widget's own handling; a key whose KeyDown or KeyPress clears it does not reach the widget.
// The control owns the widget and the bridge. Platform layer only.
#pragma once

#include <QEvent>
#include <QWidget>

#include "platform/gui/Controls.h"

namespace vt {

// A message posted to a control, delivered as a custom event to its own widget.
class TMessageEvent : public QEvent {
 public:
  static QEvent::Type EventType();
  explicit TMessageEvent(const TMessage& m) : QEvent(EventType()), Message(m) {}
  TMessage Message;
};

// The plain widget of custom-drawn controls and forms: it paints through the control. A child
// control keeps the mouse presses, releases, double clicks and moves it gets (the bridge has
// given them to the control): they do not travel on to the parent, whose Click would run too.
class TControlWidget : public QWidget {
 public:
  TControlWidget(TControl* control, QWidget* parent, Qt::WindowFlags flags = {});
  void Detach() { FControl = nullptr; }

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  TControl* FControl;
};

class TControlEventBridge : public QObject {
 public:
  explicit TControlEventBridge(TControl* control) : FControl(control) {}
  void Detach() { FControl = nullptr; }
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  bool Mouse(QWidget* w, QMouseEvent* e);
  bool Key(QWidget* widget, QKeyEvent* e);
  TControl* FControl;
  bool FClicked = false;
};

}  // namespace vt
