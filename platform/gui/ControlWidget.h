// ControlWidget: the Qt widget behind every control. It turns Qt's events into the control's
// virtual methods and messages; the control owns it. Platform layer only.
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

class TControlWidget : public QWidget {
 public:
  TControlWidget(TControl* control, QWidget* parent, Qt::WindowFlags flags = {});
  TControl* Control() const { return FControl; }
  void Detach() { FControl = nullptr; }

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void timerEvent(QTimerEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  TControl* FControl;
  bool FClicked = false;
};

}  // namespace vt
