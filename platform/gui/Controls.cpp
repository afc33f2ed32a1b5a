/*
 * Implements the controls on top of Qt widgets: a control makes its widget on first use, and an
 * event filter on it turns Qt events into virtual method calls and into messages that pass through
 * WndProc. Sizes flow from SetBounds through the constraints to the widget, then down to the
 * children by alignment and anchors, and a resize reported by Qt lays the children out again.
 * Painting comes back from the widget through PaintWidget. A drag is one process-wide operation
 * that watches the application's events until the drop. Handlers can free controls or end a drag
 * while they run, so the mouse, key and drag code checks its state again after calling them.
 */
#include "platform/gui/Controls.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <array>
#include <mutex>

#include "platform/gui/ControlWidget.h"
#include "platform/gui/Forms.h"
#include "platform/gui/Menus.h"

namespace vt {

// Needed by the destructor below, while the definition has to follow the drag class at the end.
void DragControlFreed(TControl* control);

// ---- input mapping

uint16_t VirtualKeyFromQt(int k, bool keypad) {
  // Both code ranges run without gaps in the same order, so the offset carries over: Qt::Key_C
  // lies 2 after Key_A and gives 'C'.
  if (k >= Qt::Key_A && k <= Qt::Key_Z) return static_cast<uint16_t>('A' + (k - Qt::Key_A));
  // The 7 of the main row gives '7', the 7 of the keypad gives VK_NUMPAD0 + 7.
  if (k >= Qt::Key_0 && k <= Qt::Key_9) return static_cast<uint16_t>(keypad ? VK_NUMPAD0 + (k - Qt::Key_0) : '0' + (k - Qt::Key_0));
  // Keys past F12 match no case of the switch either and end as 0.
  if (k >= Qt::Key_F1 && k <= Qt::Key_F12) return static_cast<uint16_t>(VK_F1 + (k - Qt::Key_F1));
  switch (k) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab: case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Return: case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
    case Qt::Key_Pause: return VK_PAUSE;
    case Qt::Key_CapsLock: return VK_CAPITAL;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Print: return VK_SNAPSHOT;
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Help: return VK_HELP;
    case Qt::Key_Meta: return VK_LWIN;
    case Qt::Key_Menu: return VK_APPS;
    // Off the keypad an asterisk is a typed character without a key code here; its text still
    // arrives through KeyPress.
    case Qt::Key_Asterisk: return keypad ? VK_MULTIPLY : 0;
    // Off the keypad plus and equal give the same code, as the two characters of one key.
    case Qt::Key_Plus: return keypad ? VK_ADD : VK_OEM_PLUS;
    case Qt::Key_Minus: return keypad ? VK_SUBTRACT : VK_OEM_MINUS;
    case Qt::Key_Slash: return keypad ? VK_DIVIDE : VK_OEM_2;
    case Qt::Key_Period: return keypad ? VK_DECIMAL : VK_OEM_PERIOD;
    case Qt::Key_Comma: return VK_OEM_COMMA;
    case Qt::Key_Semicolon: return VK_OEM_1;
    case Qt::Key_Equal: return VK_OEM_PLUS;
    case Qt::Key_NumLock: return VK_NUMLOCK;
    case Qt::Key_ScrollLock: return VK_SCROLL;
    case Qt::Key_QuoteLeft: return VK_OEM_3;
    case Qt::Key_BracketLeft: return VK_OEM_4;
    case Qt::Key_Backslash: return VK_OEM_5;
    case Qt::Key_BracketRight: return VK_OEM_6;
    case Qt::Key_Apostrophe: return VK_OEM_7;
    // Zero means "no virtual key": the bridge then skips KeyDown and KeyUp but still passes the
    // typed text to KeyPress. An exclamation mark is such a key.
    default: return 0;
  }
}

// For a button release Qt's buttons() no longer holds the button that went up, so its flag is
// missing from the result; the button itself is passed to MouseUp separately.
TShiftState ShiftStateFromQt(Qt::KeyboardModifiers mods, Qt::MouseButtons buttons) {
  TShiftState s = 0;
  if (mods & Qt::ShiftModifier) s |= ssShift;
  if (mods & Qt::AltModifier) s |= ssAlt;
  if (mods & Qt::ControlModifier) s |= ssCtrl;
  if (buttons & Qt::LeftButton) s |= ssLeft;
  if (buttons & Qt::RightButton) s |= ssRight;
  if (buttons & Qt::MiddleButton) s |= ssMiddle;
  return s;
}

namespace {

// One table for the process, made on first use with every key up.
std::array<bool, 256>& KeyTable() {
  static std::array<bool, 256> keys{};
  return keys;
}

// A move event carries no button and so maps to mbLeft too; the move branch of the bridge does not
// use the value.
TMouseButton ButtonOf(Qt::MouseButton b) {
  return b == Qt::RightButton ? mbRight : b == Qt::MiddleButton ? mbMiddle : mbLeft;
}

}  // namespace

// Codes outside 0 to 255 are ignored, which keeps the index inside the table.
void SetKeyStateForTest(int vk, bool down) {
  if (vk >= 0 && vk < 256) KeyTable()[static_cast<size_t>(vk)] = down;
}

void TrackKeyState(int vk, bool down) { SetKeyStateForTest(vk, down); }

// A key counts as down when the tracked table says so or, for the mouse buttons and the three
// modifiers, when Qt's own state does. The other keys depend on the table alone.
int16_t GetKeyState(int vk) {
  if (vk < 0 || vk >= 256) return 0;
  bool down = KeyTable()[static_cast<size_t>(vk)];
  // Without an application object there is no input state to ask for, and the table decides by
  // itself.
  if (qApp) {
    const Qt::MouseButtons b = QGuiApplication::mouseButtons();
    // Asks the window system for the modifiers held right now, not for those of the last event Qt
    // handled.
    const Qt::KeyboardModifiers m = QGuiApplication::queryKeyboardModifiers();
    switch (vk) {
      case VK_LBUTTON: down = down || (b & Qt::LeftButton); break;
      case VK_RBUTTON: down = down || (b & Qt::RightButton); break;
      case VK_MBUTTON: down = down || (b & Qt::MiddleButton); break;
      case VK_SHIFT: down = down || (m & Qt::ShiftModifier); break;
      case VK_CONTROL: down = down || (m & Qt::ControlModifier); break;
      case VK_MENU: down = down || (m & Qt::AltModifier); break;
      default: break;
    }
  }
  // As 16 bits, -32767 is 0x8001: the result is negative and has the high bit set, so tests for <
  // 0 and for 0x8000 both find the key down. The low bit is set along with it and tells nothing
  // about a toggle state.
  return down ? static_cast<int16_t>(-32767) : 0;
}

// Cursors not listed, crDefault among them, give the arrow. The code that sets a widget's cursor
// handles crDefault before it comes here, because there it means "no cursor of its own".
Qt::CursorShape QtCursorShape(TCursor c) {
  switch (c) {
    case crNone: return Qt::BlankCursor;
    case crCross: return Qt::CrossCursor;
    case crIBeam: return Qt::IBeamCursor;
    // NESW is the diagonal that rises to the right, which Qt calls BDiag; NWSE falls to the right
    // and is FDiag.
    case crSizeNESW: return Qt::SizeBDiagCursor;
    case crSizeNS: return Qt::SizeVerCursor;
    case crSizeNWSE: return Qt::SizeFDiagCursor;
    case crSizeWE: return Qt::SizeHorCursor;
    case crUpArrow: return Qt::UpArrowCursor;
    case crHourGlass: case crSQLWait: return Qt::WaitCursor;
    case crDrag: case crMultiDrag: return Qt::DragCopyCursor;
    case crNoDrop: case crNo: return Qt::ForbiddenCursor;
    case crHSplit: return Qt::SplitHCursor;
    case crVSplit: return Qt::SplitVCursor;
    case crAppStart: return Qt::BusyCursor;
    case crHelp: return Qt::WhatsThisCursor;
    case crHandPoint: return Qt::PointingHandCursor;
    case crSizeAll: return Qt::SizeAllCursor;
    default: return Qt::ArrowCursor;
  }
}

// ---- the widget bridge

QEvent::Type TMessageEvent::EventType() {
  // Registered once and kept, because a further registration would return another number and the
  // bridge would no longer recognise posted messages.
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

TControlWidget::TControlWidget(TControl* control, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), FControl(control) {}

void TControlWidget::paintEvent(QPaintEvent*) {
  // The control's destructor detaches the widget before deleting it, so a late paint finds null
  // here and draws nothing.
  if (!FControl) return;
  QPainter p(this);
  FControl->PaintWidget(&p);
}

bool TControlWidget::event(QEvent* e) {
  // Qt's handling has to run first, since its result tells the cases apart: for a mouse event on a
  // disabled widget it returns false.
  const bool handled = QWidget::event(e);
  // An enabled child control's mouse events end here (Qt's default hands them on to the parent);
  // a disabled one's still reach its parent, and a window keeps Qt's own rules.
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
      // QWidget's default mouse handlers ignore the event, which sends it on to the parent;
      // accepting it afterwards undoes that.
      if (handled && !isWindow()) e->accept();
      break;
    default:
      break;
  }
  return handled;
}

namespace {

// The property holds the control's address on its widget. FromWidget reads it to get from a widget
// back to the control, and the destructor clears it.
const char* const kControlProperty = "vtControl";

}  // namespace

// Returns false on every path, so the widget's own handling still follows the control's methods.
bool TControlEventBridge::Mouse(QWidget* w, QMouseEvent* e) {
  // A handler may free the control, whose destructor deletes this bridge. The guarded pointer then
  // turns null, and it must be tested before FControl, which is a member of the bridge.
  QPointer<TControlEventBridge> self(this);
  const TMouseButton b = ButtonOf(e->button());
  // Client coordinates start inside a border width.
  const auto* wc = dynamic_cast<const TWinControl*>(FControl);
  // Only a windowed control has a border width; for the others client and widget coordinates are
  // the same.
  const int32_t border = wc ? wc->BorderWidth() : 0;
  const QPoint at = e->position().toPoint();
  // With a border of 4, a press at widget x 10 is reported as 6, and one on the border itself as a
  // negative value. The unshifted point is kept for the hit test on release.
  const QPoint p = at - QPoint(border, border);
  const TShiftState shift = ShiftStateFromQt(e->modifiers(), e->buttons());
  switch (e->type()) {
    case QEvent::MouseButtonDblClick:
      if (FControl->ControlStyle() & csDoubleClicks) {
        // The platform's order: the double click, then a press flagged ssDouble; the release
        // that follows is no click.
        if (b == mbLeft) FControl->DblClick();
        if (self && FControl) FControl->MouseDown(b, shift | ssDouble, p.x(), p.y());
        // FClicked stays false here: the release of the first click cleared it and no plain press
        // has set it since. That is why the second release runs no Click.
        return false;
      }
      [[fallthrough]];  // without double clicks the second press is a press
    case QEvent::MouseButtonPress:
      // Set before MouseDown, because the bridge may be gone once the handler returns.
      if (b == mbLeft) FClicked = true;
      FControl->MouseDown(b, shift, p.x(), p.y());
      return false;
    case QEvent::MouseButtonRelease:
      FControl->MouseUp(b, shift, p.x(), p.y());
      if (self && FControl && b == mbLeft && FClicked) {
        // Cleared before Click, whose handler may free the bridge.
        FClicked = false;
        // Qt sends the release to the widget that got the press even when the pointer has left it,
        // so letting go outside the widget cancels the click.
        if (w->rect().contains(at) && (FControl->ControlStyle() & csClickEvents)) FControl->Click();
      }
      return false;
    case QEvent::MouseMove:
      FControl->MouseMove(shift, p.x(), p.y());
      return false;
    default:
      return false;
  }
}

// A key press passes the dialog code test, then KeyDown of a previewing form, KeyDown of the
// control, and last KeyPress for the typed text. A result of true keeps the event from the widget.
bool TControlEventBridge::Key(QWidget* widget, QKeyEvent* e) {
  auto* w = dynamic_cast<TWinControl*>(FControl);
  if (!w) return false;
  QPointer<TControlEventBridge> self(this);
  // Our own widgets take every key they get (a key does not travel on to the parent window, as
  // on the original platform); native widgets handle what the control let through.
  const bool ownWidget = dynamic_cast<TControlWidget*>(widget) != nullptr;
  uint16_t vk = VirtualKeyFromQt(e->key(), e->modifiers() & Qt::KeypadModifier);
  const TShiftState shift = ShiftStateFromQt(e->modifiers());
  if (e->type() == QEvent::KeyRelease) {
    if (vk != 0) w->KeyUp(vk, shift);
    // After the handler has freed the control, self is null and the event must end here. A vk of 0
    // while the lookup still gives a code means that the handler cleared the key.
    return !self || ownWidget || (vk == 0 && VirtualKeyFromQt(e->key()) != 0);
  }
  // The control is asked before any handler runs, the form's preview included. The base WndProc
  // answers 0, so Tab moves the focus unless a class claims it with DLGC_WANTTAB or
  // DLGC_WANTALLKEYS.
  if ((e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab) &&
      !(w->Perform(WM_GETDLGCODE) & (DLGC_WANTTAB | DLGC_WANTALLKEYS)))
    return false;  // focus navigation
  TCustomForm* form = GetParentForm(w);
  // When the form itself has the focus it would otherwise get the key twice, once as previewer and
  // once as target.
  if (form == w) form = nullptr;
  if (form && form->KeyPreview() && vk != 0) {
    // The form works on the same vk: a code it changes is what the control receives, and a cleared
    // one skips the control's KeyDown.
    form->KeyDown(vk, shift);
    if (!self || !FControl) return true;
  }
  if (vk != 0) w->KeyDown(vk, shift);
  if (!self || !FControl) return true;
  if (vk == 0 && VirtualKeyFromQt(e->key()) != 0) return true;  // cleared: the widget never sees it
  bool swallowed = false;
  // One key event can carry several characters, and each UTF-16 unit gets its own KeyPress. Keys
  // without text, such as the arrows, skip the loop. The event reaches a native widget whole or
  // not at all, so one cleared character is enough to hold it back.
  for (QChar c : e->text()) {
    Char ch = c.unicode();
    if (form && form->KeyPreview()) {
      form->KeyPress(ch);
      if (!self || !FControl) return true;
    }
    if (ch != 0) w->KeyPress(ch);
    if (!self || !FControl) return true;
    if (ch == 0) swallowed = true;
  }
  return swallowed || ownWidget;
}

// A result of true ends the event here, false lets the widget handle it as well. A detached bridge
// lets everything through.
bool TControlEventBridge::eventFilter(QObject* watched, QEvent* e) {
  auto* w = qobject_cast<QWidget*>(watched);
  if (!FControl || !w) return false;
  const QEvent::Type t = e->type();
  if (t == TMessageEvent::EventType()) {
    // Works on a copy, because WndProc may write to the message; the result of a posted message
    // goes nowhere.
    TMessage m = static_cast<TMessageEvent*>(e)->Message;
    FControl->WndProc(m);
    return true;
  }
  switch (t) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
      return Mouse(w, static_cast<QMouseEvent*>(e));
    case QEvent::Wheel: {
      auto* we = static_cast<QWheelEvent*>(e);
      const QPoint g = we->globalPosition().toPoint();
      // The position stays in screen coordinates. Qt counts eighths of a degree, so a usual wheel
      // notch of 15 degrees is a delta of 120. An unhandled turn goes on to the widget.
      return FControl->DoMouseWheel(ShiftStateFromQt(we->modifiers(), we->buttons()), we->angleDelta().y(), {g.x(), g.y()});
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      return Key(w, static_cast<QKeyEvent*>(e));
    case QEvent::Enter:
      FControl->Perform(CM_MOUSEENTER);
      return false;
    case QEvent::Leave:
      FControl->Perform(CM_MOUSELEAVE);
      return false;
    case QEvent::Resize:
      // Written straight to the fields, because the widget already has this size. SetBounds would
      // constrain it, set it on the widget again and record it as a new anchor reference.
      FControl->FWidth = w->width();
      FControl->FHeight = w->height();
      // Height goes in the upper half, width in the low 16 bits: 300 by 200 gives 200 * 65536 +
      // 300 = 13107500.
      FControl->Perform(WM_SIZE, 0, (static_cast<int64_t>(w->height()) << 16) | (w->width() & 0xFFFF));
      if (FControl) FControl->Resize();
      return false;
    case QEvent::Move:
      // Only a move by the window system (the user) changes a window's recorded position; our
      // own moves are recorded already and the platform may report them before the frame settles.
      if (w->isWindow() && e->spontaneous()) {
        FControl->FLeft = w->x();
        FControl->FTop = w->y();
      }
      return false;
    // A popup (menu, drop-down list) opening or closing takes no focus from the control on the
    // original platform: Qt's focus changes for it are no focus change here.
    case QEvent::FocusIn:
      if (static_cast<QFocusEvent*>(e)->reason() == Qt::PopupFocusReason) return false;
      FControl->Perform(WM_SETFOCUS);
      if (auto* wc = dynamic_cast<TWinControl*>(FControl)) wc->DoEnter();
      return false;
    case QEvent::FocusOut:
      if (static_cast<QFocusEvent*>(e)->reason() == Qt::PopupFocusReason) return false;
      // The Qt focus reason travels in the last argument, so a handler of the message can tell why
      // the focus went.
      FControl->Perform(WM_KILLFOCUS, 0, static_cast<QFocusEvent*>(e)->reason());
      if (auto* wc = dynamic_cast<TWinControl*>(FControl)) wc->DoExit();
      return false;
    case QEvent::Timer: {
      const int id = static_cast<QTimerEvent*>(e)->timerId();
      // Qt reports its own timer id, while the control knows its timers by the ids given to
      // SetTimer, hence the search by value. Timers that are not in the map belong to the widget
      // itself and pass through.
      for (const auto& [ours, qtId] : FControl->FTimers)
        if (qtId == id) {
          FControl->Perform(WM_TIMER, ours);
          // The loop must end here: the handler may have called KillTimer or SetTimer and changed
          // the map being walked.
          return true;
        }
      return false;
    }
    case QEvent::ContextMenu: {
      auto* ce = static_cast<QContextMenuEvent*>(e);
      bool handled = false;
      FControl->DoContextPopup({ce->globalPos().x(), ce->globalPos().y()}, handled);
      return handled;
    }
    case QEvent::ToolTip: {
      auto* h = static_cast<QHelpEvent*>(e);
      THintInfo info;
      info.HintControl = FControl;
      info.CursorPos = {h->pos().x(), h->pos().y()};
      info.CursorRect = FControl->ClientRect();
      // Placed 20 pixels below the pointer, so that the hint does not cover the spot it explains.
      info.HintPos = {h->globalPos().x(), h->globalPos().y() + 20};
      info.HintStr = FControl->Hint();
      info.HideTimeout = Application ? Application->HintHidePause() : 2500;
      // The handler gets the address of info and may change the text, place or timeout in it
      // before it is used below; a nonzero result refuses the hint. The record lives on the stack,
      // so the pointer must not be kept after the call.
      const int64_t refused = FControl->Perform(CM_HINTSHOW, 0, reinterpret_cast<int64_t>(&info));
      if (!Application) return true;
      if (refused || info.HintStr.empty() || !FControl->ShowHint() || !Application->ShowHint())
        Application->CancelHint();
      else
        Application->ActivateHint(info);
      // Taken in both cases, so Qt shows no tooltip of its own beside the hint.
      return true;
    }
    case QEvent::Close: {
      bool accept = true;
      FControl->WidgetCloseRequest(accept);
      if (!accept) {
        // Ignoring the event tells Qt that the window stays open, and returning true keeps it from
        // the widget, whose default close handler would accept it again.
        e->ignore();
        return true;
      }
      return false;
    }
    case QEvent::Show:
      // Spontaneous shows and hides come from the window system, as when a window is minimised or
      // restored, and do not count as the program showing or hiding the control.
      if (!e->spontaneous()) FControl->WidgetShown();
      return false;
    case QEvent::Hide:
      if (!e->spontaneous()) FControl->WidgetHidden();
      return false;
    case QEvent::ActivationChange:
      FControl->WidgetActivationChanged(w->isActiveWindow());
      return false;
    default:
      return false;
  }
}

// ---- TControl

VT_IMPLEMENT_CLASS(TControl, TComponent)
VT_IMPLEMENT_CLASS(TWinControl, TControl)
VT_IMPLEMENT_CLASS(TCustomControl, TWinControl)
VT_IMPLEMENT_CLASS(TGraphicControl, TControl)

TControl::TControl(TComponent* owner) : TComponent(owner) {
  // Changing the control's font ends its tie to the parent's. SetParent and SetParentFont take
  // this handler off while they copy the parent's font, since the copy would otherwise clear the
  // flag it follows.
  FFont.OnChange = [this](TObject*) {
    FParentFont = false;
    FontChanged();
  };
}

// Teardown runs from the outside in: the drag and the parent forget the control first, then the
// bridge and the widget are cut loose, and only then is the widget deleted. Deleting it can raise
// further Qt events, which must not reach a control whose derived parts are already gone.
TControl::~TControl() {
  // From here on BeginDrag refuses to make this control the source of a drag.
  FInDestructor = true;
  DragControlFreed(this);
  if (FParent) FParent->RemoveControl(this);
  if (FBridge) FBridge->Detach();
  if (FWidget) {
    if (auto* b = dynamic_cast<TControlWidget*>(FWidget)) b->Detach();
    FWidget->setProperty(kControlProperty, QVariant());
    QWidget* w = FWidget;
    // Cleared before the delete, so code that runs meanwhile and tests FWidget finds no widget.
    FWidget = nullptr;
    delete w;
  }
  delete FBridge;
}

// Made without a parent; Widget() places it in the parent's client widget.
QWidget* TControl::CreateWidget() { return new TControlWidget(this, nullptr); }

// Makes the widget on the first call and returns the same one afterwards. Code that must not
// create one as a side effect tests FWidget instead.
QWidget* TControl::Widget() const {
  if (!FWidget) {
    auto* self = const_cast<TControl*>(this);
    FWidget = self->CreateWidget();
    FWidget->setProperty(kControlProperty, QVariant::fromValue(reinterpret_cast<quintptr>(self)));
    // Without tracking Qt reports moves only while a button is held, and OnMouseMove would miss
    // plain hovering.
    FWidget->setMouseTracking(true);
    self->FBridge = new TControlEventBridge(self);
    FWidget->installEventFilter(self->FBridge);
    self->SetWidgetAttributes(FWidget);
    FWidget->setFont(FFont.ToQFont());
    // The parent comes before the bounds, because ApplyBounds treats a widget without a parent as
    // a window and places it in another way.
    if (FParent) FWidget->setParent(FParent->ClientWidget());
    self->ApplyBounds();
    if (FWidget->isWindow()) self->ApplyConstraintsToWindow();
    // Qt does not show a child added to a parent that is already visible, so it has to be shown
    // here.
    if (FParent && FVisible) FWidget->show();
  }
  return FWidget;
}

// Climbs from inner widgets, such as the viewport inside an edit box, to the nearest widget that
// carries a control's address. Returns null when no widget on the way up belongs to a control.
TControl* TControl::FromWidget(const QWidget* w) {
  for (; w; w = w->parentWidget()) {
    const QVariant v = w->property(kControlProperty);
    if (v.isValid()) return reinterpret_cast<TControl*>(v.value<quintptr>());
  }
  return nullptr;
}

void TControl::SetControlStyle(TControlStyle s) {
  FControlStyle = s;
  // The attribute tells Qt not to clear the background before painting, so an opaque control has
  // to fill its whole area itself.
  if (FWidget) FWidget->setAttribute(Qt::WA_OpaquePaintEvent, (s & csOpaque) != 0);
}

void TControl::SetWidgetAttributes(QWidget* w) {
  w->setAttribute(Qt::WA_OpaquePaintEvent, (FControlStyle & csOpaque) != 0);
  w->setEnabled(FEnabled);
  if (FCursor != crDefault) w->setCursor(QtCursorShape(FCursor));
}

// InsertControl sets FParent before Widget() is called, so a widget made here starts in the right
// parent. Bounds and anchor rules follow, then the inherited color and font, and alignment and tab
// order come last, once the control is fully in place.
void TControl::SetParent(TWinControl* parent) {
  if (parent == FParent) return;
  if (FParent) FParent->RemoveControl(this);
  FParent = nullptr;
  if (parent) parent->InsertControl(this);
  QWidget* w = Widget();
  // Qt hides a widget when it gets a new parent; the show() further down brings a visible control
  // back.
  w->setParent(parent ? parent->ClientWidget() : nullptr);
  ApplyBounds();
  UpdateAnchorRules();
  if (parent && FParentColor) ParentColorChanged();
  if (parent && FParentFont) {
    FFont.OnChange = nullptr;
    FFont.Assign(parent->Font());
    FFont.OnChange = [this](TObject*) {
      FParentFont = false;
      FontChanged();
    };
    w->setFont(FFont.ToQFont());
  }
  if (parent && FVisible) w->show();
  if (parent && FAlign != alNone) parent->Realign();
  if (auto* self = dynamic_cast<TWinControl*>(this)) self->UpdateTabChain();
}

// Limits the size, stores it and passes it to the widget, then lays out the children and lets the
// parent align again.
void TControl::SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) {
  Constrain(width, height);
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  // Compared before the fields are overwritten. A mere move leaves the children alone, since their
  // coordinates are relative to this control.
  const bool sized = width != FWidth || height != FHeight;
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
  ApplyBounds();
  // Bounds that come from anchoring are not recorded as a new reference. Repeated parent resizes
  // are thus worked out from the bounds set last by other means, and rounding does not add up.
  if (!FAnchoring) UpdateAnchorRules();
  // The children follow at once (Qt tells a hidden widget of its new size only when it shows).
  if (sized)
    if (auto* self = dynamic_cast<TWinControl*>(this)) {
      self->Realign();
      for (TControl* c : self->FControls) c->AnchorToParent();
    }
  // Realign calls SetBounds on this control again; the recursion stops once that call leaves the
  // size as it is.
  if (sized && FParent && FAlign != alNone) FParent->Realign();
  if (FParent) FParent->ControlBoundsChanged(this);
}

void TControl::ApplyBounds() {
  if (!FWidget) return;
  // For a window, move() places the outer frame, whereas setGeometry() would place the area inside
  // it.
  if (FWidget->isWindow()) {
    FWidget->move(FLeft, FTop);
    FWidget->resize(FWidth, FHeight);
  } else {
    // Child coordinates are client coordinates: they start inside the parent's border.
    const int32_t b = FParent ? FParent->FBorderWidth : 0;
    FWidget->setGeometry(FLeft + b, FTop + b, FWidth, FHeight);
  }
}

void TControl::SetAlign(TAlign a) {
  FAlign = a;
  if (FParent) FParent->Realign();
}

void TControl::SetAnchors(TAnchors v) {
  FAnchors = v;
  UpdateAnchorRules();
}

// Remembers the bounds together with the parent's client size they were set in, which
// AnchorToParent needs as a pair. Without a parent the size is 0 by 0, read there as "not placed
// yet".
void TControl::UpdateAnchorRules() {
  FAnchorBounds = BoundsRect();
  FAnchorParentSize = FParent ? TSize{FParent->ClientWidth(), FParent->ClientHeight()} : TSize{0, 0};
}

void TControl::AnchorToParent() {
  // Left and top anchors together mean a fixed place and size, so nothing follows the parent;
  // aligned controls are placed by Realign.
  if (!FParent || FAlign != alNone || FAnchors == (akLeft | akTop)) return;
  const int32_t pw = FParent->ClientWidth(), ph = FParent->ClientHeight();
  if (FAnchorParentSize.cx <= 0 || FAnchorParentSize.cy <= 0) {
    // Placed before the parent had a size: the parent's first size is the one it was placed in.
    UpdateAnchorRules();
    return;
  }
  // One axis: the start and length from the bounds set against the parent's old extent.
  const auto follow = [](int32_t start, int32_t length, int32_t oldExtent, int32_t extent, bool nearSide,
                         bool farSide, int32_t& outStart, int32_t& outLength) {
    // Take start 10, length 80 and a parent growing from 100 to 150. The near side alone changes
    // nothing, both sides give length 130, and the far side alone gives start 60. With neither
    // side the centre moves in proportion from 50 to 75, so the start becomes 35.
    outStart = start;
    outLength = length;
    if (nearSide && farSide)
      outLength = length + extent - oldExtent;
    else if (farSide)
      outStart = start + extent - oldExtent;
    else if (!nearSide)
      outStart = MulDiv(start + length / 2, extent, oldExtent) - length / 2;
  };
  const TRect& a = FAnchorBounds;
  int32_t l, t, w, h;
  follow(a.Left, a.Width(), FAnchorParentSize.cx, pw, FAnchors & akLeft, FAnchors & akRight, l, w);
  follow(a.Top, a.Height(), FAnchorParentSize.cy, ph, FAnchors & akTop, FAnchors & akBottom, t, h);
  // Tells SetBounds to keep the reference. The flag is also reset when a handler throws, or later
  // calls of SetBounds would stop recording the anchor rules.
  FAnchoring = true;
  try {
    SetBounds(l, t, w, h);
  } catch (...) {
    FAnchoring = false;
    throw;
  }
  FAnchoring = false;
}

// Zero means no limit. The minimum is applied last and wins a conflict: with a maximum of 50 and a
// minimum of 80 the result is 80.
void TControl::Constrain(int32_t& width, int32_t& height) const {
  const TSizeConstraints& c = FConstraints;
  if (c.MaxWidth > 0) width = std::min(width, c.MaxWidth);
  if (c.MaxHeight > 0) height = std::min(height, c.MaxHeight);
  if (c.MinWidth > 0) width = std::max(width, c.MinWidth);
  if (c.MinHeight > 0) height = std::max(height, c.MinHeight);
}

void TControl::SetConstraints(const TSizeConstraints& v) {
  FConstraints = v;
  if (FWidget && FWidget->isWindow()) ApplyConstraintsToWindow();
  // Setting the present bounds again runs them through the new limits at once.
  SetBounds(FLeft, FTop, FWidth, FHeight);
}

// A window can also be resized by the user at its frame, where SetBounds has no say, so Qt has to
// know the limits too.
void TControl::ApplyConstraintsToWindow() {
  const TSizeConstraints& c = FConstraints;
  FWidget->setMinimumSize(c.MinWidth, c.MinHeight);
  // A missing maximum must become Qt's largest size, since a maximum of 0 would shrink the window
  // to nothing.
  FWidget->setMaximumSize(c.MaxWidth > 0 ? c.MaxWidth : QWIDGETSIZE_MAX, c.MaxHeight > 0 ? c.MaxHeight : QWIDGETSIZE_MAX);
}

void TControl::SetVisible(bool v) {
  if (v == FVisible) return;
  FVisible = v;
  DoApplyVisible();
  Perform(CM_VISIBLECHANGED, v);
  // Realign skips hidden controls, so the siblings take over the space of a hidden control or give
  // it back to a shown one.
  if (FParent && FAlign != alNone) FParent->Realign();
}

void TControl::DoApplyVisible() {
  QWidget* w = Widget();
  if (!FVisible)
    w->hide();
  else if (FParent || w->isWindow())
    w->show();
}

// Asks the widget and not FVisible: a control set visible inside a hidden parent is not showing.
bool TControl::Showing() const { return FWidget && FWidget->isVisible(); }

void TControl::SetEnabled(bool v) {
  if (v == FEnabled) return;
  FEnabled = v;
  Widget()->setEnabled(v);
  Perform(CM_ENABLEDCHANGED);
  Invalidate();
}

void TControl::SetText(const String& v) {
  // An equal text sends no message, so a handler that sets the same text again does not loop.
  if (v == FText) return;
  FText = v;
  Perform(CM_TEXTCHANGED);
}

void TControl::SetColor(TColor c) {
  if (c == FColor) return;
  FColor = c;
  // A color of its own ends the tie to the parent's color.
  FParentColor = false;
  Perform(CM_COLORCHANGED);
  Invalidate();
}

void TControl::SetParentColor(bool v) {
  if (v == FParentColor) return;
  FParentColor = v;
  if (v && FParent) ParentColorChanged();
}

// Takes over the parent's color without clearing FParentColor. The message sent makes a windowed
// control pass the color on to its own children, so a change runs down the tree and stops where
// the color is already equal.
void TControl::ParentColorChanged() {
  if (!FParent || FParent->Color() == FColor) return;
  FColor = FParent->Color();
  Perform(CM_COLORCHANGED);
  Invalidate();
}

void TControl::SetParentFont(bool v) {
  FParentFont = v;
  if (v && FParent) {
    // Off during the copy, which would otherwise count as the control's own change and clear the
    // flag set above.
    FFont.OnChange = nullptr;
    FFont.Assign(FParent->Font());
    FFont.OnChange = [this](TObject*) {
      FParentFont = false;
      FontChanged();
    };
    FontChanged();
  }
}

void TControl::FontChanged() {
  if (FWidget) FWidget->setFont(FFont.ToQFont());
  Perform(CM_FONTCHANGED);
  Invalidate();
}

// Follows the parents upwards until one has a setting of its own or has no parent.
bool TControl::ShowHint() const {
  if (FParentShowHint && FParent) return FParent->ShowHint();
  return FShowHint;
}

void TControl::SetShowHint(bool v) {
  FShowHint = v;
  FParentShowHint = false;
}

void TControl::SetCursor(TCursor c) {
  FCursor = c;
  if (!FWidget) return;
  if (c == crDefault)
    FWidget->unsetCursor();
  else
    FWidget->setCursor(QtCursorShape(c));
}

void TControl::SetPopupMenu(TPopupMenu* m) {
  // The notifications let Notification clear the pointer when the menu is freed first. The old
  // menu must be released before the pointer is replaced.
  if (FPopupMenu) FPopupMenu->RemoveFreeNotification(this);
  FPopupMenu = m;
  if (m) m->FreeNotification(this);
}

void TControl::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove && component == FPopupMenu) FPopupMenu = nullptr;
}

bool TControl::MouseCapture() const { return FWidget && QWidget::mouseGrabber() == FWidget; }

void TControl::SetMouseCapture(bool v) {
  QWidget* w = Widget();
  if (v) {
    // Qt can grab the mouse only for a visible widget; for a hidden one the request has no effect.
    if (w->isVisible()) w->grabMouse();
  } else if (QWidget::mouseGrabber() == w) {
    w->releaseMouse();
  }
}

// An override wins; otherwise the widget's resolution counts, with 96 as the value when Qt reports
// none.
int32_t TControl::CurrentPPI() const {
  if (FPPIOverride > 0) return FPPIOverride;
  const int dpi = Widget()->logicalDpiX();
  return dpi > 0 ? dpi : 96;
}

// With a border of 4 the client point (0, 0) is the widget point (4, 4). ScreenToClient takes the
// same border off again.
TPoint TControl::ClientToScreen(TPoint p) const {
  const auto* w = dynamic_cast<const TWinControl*>(this);
  const int32_t b = w ? w->FBorderWidth : 0;
  const QPoint g = Widget()->mapToGlobal(QPoint(p.X + b, p.Y + b));
  return {g.x(), g.y()};
}

TPoint TControl::ScreenToClient(TPoint p) const {
  const auto* w = dynamic_cast<const TWinControl*>(this);
  const int32_t b = w ? w->FBorderWidth : 0;
  const QPoint l = Widget()->mapFromGlobal(QPoint(p.X, p.Y));
  return {l.x() - b, l.y() - b};
}

void TControl::Invalidate() {
  // Only schedules a paint, so several calls before the next one cost a single repaint; Repaint
  // and Update paint before they return.
  if (FWidget) FWidget->update();
}

void TControl::Repaint() {
  if (FWidget && FWidget->isVisible()) FWidget->repaint();
}

void TControl::Update() {
  if (FWidget && FWidget->isVisible()) FWidget->repaint();
}

void TControl::BringToFront() { Widget()->raise(); }

// Runs the message at once on the caller's stack and returns what WndProc left in Result.
int64_t TControl::Perform(uint32_t msg, uint64_t wParam, int64_t lParam) {
  TMessage m;
  m.Msg = msg;
  m.WParam = wParam;
  m.LParam = lParam;
  WndProc(m);
  return m.Result;
}

void TControl::PostMessage(uint32_t msg, uint64_t wParam, int64_t lParam) {
  TMessage m;
  m.Msg = msg;
  m.WParam = wParam;
  m.LParam = lParam;
  // On the main thread: a custom event to the control's own widget (Qt drops the events of a
  // deleted receiver). From other threads the widget may not exist yet and must not be made
  // there: the message goes through the main-thread queue by handle, dropped when the control
  // is freed first.
  if (IsMainThread())
    QCoreApplication::postEvent(Widget(), new TMessageEvent(m));
  else
    vt::PostMessage(TMessageTarget::Handle(), msg, wParam, lParam);
}

void TControl::SetTimer(uint32_t id, uint32_t intervalMs) {
  // Starting an id again replaces its timer. Without this the old Qt timer would run on while its
  // id was lost from the map.
  KillTimer(id);
  // The widget's own timer: its events reach the bridge, which turns them into WM_TIMER.
  FTimers[id] = Widget()->startTimer(static_cast<int>(intervalMs));
}

void TControl::KillTimer(uint32_t id) {
  const auto it = FTimers.find(id);
  if (it == FTimers.end()) return;
  // If the widget is gone, its Qt timers went with it and only the entry is left to remove.
  if (FWidget) FWidget->killTimer(it->second);
  FTimers.erase(it);
}

void TControl::WndProc(TMessage& message) {
  switch (message.Msg) {
    case CM_MOUSEENTER:
      if (OnMouseEnter) OnMouseEnter(this);
      break;
    case CM_MOUSELEAVE:
      if (OnMouseLeave) OnMouseLeave(this);
      break;
    case WM_GETDLGCODE:
      // Zero claims no keys, which leaves Tab to the focus navigation in the bridge's Key.
      message.Result = 0;
      break;
    case WM_ERASEBKGND:
      // Nonzero reports the background as already erased.
      message.Result = 1;
      break;
    default:
      break;
  }
}

void TControl::MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  if (OnMouseDown) OnMouseDown(this, button, shift, x, y);
}

void TControl::MouseMove(TShiftState shift, int32_t x, int32_t y) {
  if (OnMouseMove) OnMouseMove(this, shift, x, y);
}

void TControl::MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  if (OnMouseUp) OnMouseUp(this, button, shift, x, y);
}

void TControl::Click() {
  if (OnClick) OnClick(this);
}

void TControl::DblClick() {
  if (OnDblClick) OnDblClick(this);
}

bool TControl::DoMouseWheel(TShiftState shift, int32_t wheelDelta, TPoint mousePos) {
  // Stays false without a handler, so the wheel event goes on to the widget.
  bool handled = false;
  if (OnMouseWheel) OnMouseWheel(this, shift, wheelDelta, mousePos, handled);
  return handled;
}

void TControl::Resize() {
  if (OnResize) OnResize(this);
}

// The painter is dropped here, because a plain control has no canvas; the classes with one
// override the method and bind it.
void TControl::PaintWidget(QPainter*) { Paint(); }

// The handler comes first and can replace the menu by setting handled. It gets client coordinates,
// while Popup gets the screen point unchanged.
void TControl::DoContextPopup(TPoint mousePos, bool& handled) {
  if (OnContextPopup) {
    OnContextPopup(this, ScreenToClient(mousePos), handled);
    if (handled) return;
  }
  if (FPopupMenu && FPopupMenu->AutoPopup()) {
    FPopupMenu->SetPopupComponent(this);
    FPopupMenu->Popup(mousePos.X, mousePos.Y);
    handled = true;
  }
}

// ---- TWinControl

TWinControl::TWinControl(TComponent* owner) : TControl(owner) {}

TWinControl::~TWinControl() {
  while (!FControls.empty()) {
    TControl* c = FControls.back();
    FControls.pop_back();
    // The child is taken off the list and loses its parent before the delete, so its destructor
    // does not call RemoveControl on the list being emptied.
    c->FParent = nullptr;
    delete c;
  }
}

// Windowed controls also join the tab list, at its end, so the order of insertion is the first tab
// order.
void TWinControl::InsertControl(TControl* c) {
  FControls.push_back(c);
  if (auto* w = dynamic_cast<TWinControl*>(c)) FTabList.push_back(w);
  c->FParent = this;
  ControlBoundsChanged(c);
}

void TWinControl::RemoveControl(TControl* c) {
  FControls.erase(std::remove(FControls.begin(), FControls.end(), c), FControls.end());
  FTabList.erase(std::remove(FTabList.begin(), FTabList.end(), c), FTabList.end());
  c->FParent = nullptr;
}

void TWinControl::SetTabStop(bool v) {
  FTabStop = v;
  // Strong focus is reached by Tab and by click; click focus leaves the control out of the Tab
  // order only.
  Widget()->setFocusPolicy(v ? Qt::StrongFocus : Qt::ClickFocus);
}

int32_t TWinControl::TabOrder() const {
  if (!Parent()) return -1;
  const auto& list = Parent()->FTabList;
  return static_cast<int32_t>(std::find(list.begin(), list.end(), this) - list.begin());
}

void TWinControl::SetTabOrder(int32_t v) {
  TWinControl* parent = Parent();
  if (!parent || v < 0) return;
  auto& list = parent->FTabList;
  // Taken out before it is put in, so the index counts the list without this control: in A, B, C,
  // moving A to 1 gives B, A, C. An index past the end appends.
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  list.insert(list.begin() + std::min<size_t>(static_cast<size_t>(v), list.size()), this);
  UpdateTabChain();
}

// A container comes before its own children, and these before its next sibling, so Tab walks
// through one group completely before it goes on.
void TWinControl::AppendTabChain(std::vector<QWidget*>& chain) const {
  for (const TWinControl* c : FTabList) {
    chain.push_back(c->Widget());
    c->AppendTabChain(chain);
  }
}

// Rebuilds the chain of the whole tree from its topmost parent. Qt links widgets in pairs, so A,
// B, C takes the calls (A, B) and (B, C). Widgets that do not exist yet are made on the way.
void TWinControl::UpdateTabChain() {
  const TWinControl* top = this;
  while (top->Parent()) top = top->Parent();
  std::vector<QWidget*> chain;
  top->AppendTabChain(chain);
  for (size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void TWinControl::SetBorderWidth(int32_t v) {
  v = std::max(0, v);
  if (v == FBorderWidth) return;
  FBorderWidth = v;
  Widget()->setContentsMargins(v, v, v, v);
  // The children keep their client coordinates, but their widgets must shift by the new border.
  // Alignment and anchors come after that, as the client area has changed size too.
  for (TControl* c : FControls) c->ApplyBounds();
  Realign();
  for (TControl* c : FControls) c->AnchorToParent();
  Invalidate();
}

TRect TWinControl::ClientRect() const {
  // Width 100 with a border of 5 leaves 90. Borders wider than the control give an empty area, not
  // a negative one.
  return {0, 0, std::max(0, Width() - 2 * FBorderWidth), std::max(0, Height() - 2 * FBorderWidth)};
}

void TWinControl::WndProc(TMessage& message) {
  // The color goes down one level here; children that take it send the same message and pass it
  // further.
  TControl::WndProc(message);
  if (message.Msg == CM_COLORCHANGED)
    for (TControl* c : FControls)
      if (c->FParentColor) c->ParentColorChanged();
}

bool TWinControl::Focused() const { return Widget()->hasFocus(); }

bool TWinControl::CanFocus() const {
  // Starts with the control itself; one hidden or disabled parent anywhere above is enough to
  // refuse.
  for (const TControl* c = this; c; c = c->Parent())
    if (!c->Visible() || !c->Enabled()) return false;
  return true;
}

void TWinControl::SetFocus() {
  QWidget* w = Widget();
  if (w->focusPolicy() == Qt::NoFocus) w->setFocusPolicy(Qt::ClickFocus);
  w->setFocus(Qt::OtherFocusReason);
}

// Edge controls cut strips off the area in list order, so an earlier one keeps the full side. In
// 200 by 100, a top control 20 high and then a left one 50 wide leave the client control 150 by 80
// at (50, 20).
void TWinControl::Realign() {
  TRect area = ClientRect();
  for (TControl* c : FControls) {
    if (!c->Visible() || c->Align() == alNone) continue;
    switch (c->Align()) {
      case alTop:
        c->SetBounds(area.Left, area.Top, area.Width(), c->Height());
        // Height is read again after SetBounds, because the constraints may have changed it.
        area.Top += c->Height();
        break;
      case alBottom:
        c->SetBounds(area.Left, area.Bottom - c->Height(), area.Width(), c->Height());
        area.Bottom -= c->Height();
        break;
      case alLeft:
        c->SetBounds(area.Left, area.Top, c->Width(), area.Height());
        area.Left += c->Width();
        break;
      case alRight:
        c->SetBounds(area.Right - c->Width(), area.Top, c->Width(), area.Height());
        area.Right -= c->Width();
        break;
      default: break;
    }
  }
  // A second pass, since the remaining area is known only after the edge controls are placed,
  // wherever the client control stands in the list.
  for (TControl* c : FControls)
    if (c->Visible() && c->Align() == alClient) c->SetBounds(area.Left, area.Top, area.Width(), area.Height());
}

void TWinControl::Resize() {
  // Children are laid out before the handler runs, so OnResize sees their new places.
  Realign();
  for (TControl* c : FControls) c->AnchorToParent();
  TControl::Resize();
}

// The key goes by reference: a handler that sets it to 0 keeps the key from a native widget, as
// the bridge tests it after the call.
void TWinControl::KeyDown(uint16_t& key, TShiftState shift) {
  if (OnKeyDown) OnKeyDown(this, key, shift);
}

void TWinControl::KeyUp(uint16_t& key, TShiftState shift) {
  if (OnKeyUp) OnKeyUp(this, key, shift);
}

void TWinControl::KeyPress(Char& key) {
  if (OnKeyPress) OnKeyPress(this, key);
}

void TWinControl::DoEnter() {
  if (OnEnter) OnEnter(this);
}

void TWinControl::DoExit() {
  if (OnExit) OnExit(this);
}

// ---- TCustomControl, TGraphicControl

TCustomControl::TCustomControl(TComponent* owner) : TWinControl(owner) {}

void TCustomControl::PaintWidget(QPainter* painter) {
  // The canvas is the client area's: inside a border width.
  QSize size = Widget()->size();
  if (const int32_t b = BorderWidth()) {
    // Moves the origin so that Paint can draw from (0, 0) of the client area.
    painter->translate(b, b);
    size -= QSize(2 * b, 2 * b);
  }
  FCanvas.BindPainter(painter, size);
  try {
    Paint();
  } catch (...) {
    // The painter lives only as long as the paint event, so the canvas must let go of it even when
    // Paint throws.
    FCanvas.Unbind();
    throw;
  }
  FCanvas.Unbind();
}

TGraphicControl::TGraphicControl(TComponent* owner) : TControl(owner) {}

void TGraphicControl::PaintWidget(QPainter* painter) {
  // The canvas covers the whole widget, as there is no border to take off.
  FCanvas.BindPainter(painter, Widget()->size());
  try {
    Paint();
  } catch (...) {
    FCanvas.Unbind();
    throw;
  }
  FCanvas.Unbind();
}

}  // namespace vt

// =====================================================================================
// Drag and drop between the process's controls
// =====================================================================================
//
// Qt's own drag runs a nested loop until the drop and carries MIME data between applications;
// the controls' drag only needs to tell one control about another. While a drag runs, an
// application event filter takes the mouse moves, the left release and Escape; the source holds
// the mouse capture so that moves outside its window still arrive.

namespace vt {
namespace {

// One drag, from Begin until Finish or Freed. Unless it is immediate it waits until the mouse has
// moved far enough, and only then offers itself to the controls under the pointer. The object
// removes itself with deleteLater, because the end often comes from inside its own event filter or
// a handler it called.
class TDragOperation : public QObject {
 public:
  TControl* Source = nullptr;
  TControl* Target = nullptr;  // the control the last move was offered to
  bool Accepted = false;       // whether it took the offer
  bool Started = false;
  // Set once, at the start of the end. Handlers called after that cannot end the drag again, and
  // MoveTo stops when it finds the flag set.
  bool Ending = false;
  // Until the drag starts, this is the point from which the threshold is measured.
  TPoint LastPos;  // screen
  int32_t Threshold = 5;

  // Null when no drag runs. The reference lets callers both read and replace the pointer.
  static TDragOperation*& Current() {
    static TDragOperation* current = nullptr;
    return current;
  }

  void Begin(TControl* source, bool immediate, int32_t threshold) {
    Source = source;
    Threshold = threshold < 0 ? 5 : threshold;
    LastPos = GetCursorPos();
    qApp->installEventFilter(this);
    source->SetMouseCapture(true);
    if (immediate) Start();
  }

  void Start() {
    Started = true;
    // Pushed once here and restored once at the end; MoveTo only exchanges the shape, so the
    // cursor stack stays balanced.
    QGuiApplication::setOverrideCursor(QtCursorShape(crNoDrop));
    MoveTo(LastPos);
  }

  // Offers the drag to the control under the screen point; a handler may end the drag meanwhile.
  void MoveTo(TPoint screen) {
    LastPos = screen;
    TControl* now = TControl::DragTargetAt(screen);
    if (now != Target) {
      if (TControl* old = Target) {
        // Cleared before the old target hears the leave, so a handler that ends the drag at this
        // moment does not cause a second leave.
        Target = nullptr;
        Accepted = false;
        Offer(old, dsDragLeave);
        if (Ending) return;
      }
      // Stored before the offer, so that Freed can clear it if the handler frees the control.
      Target = now;
      if (Target) Accepted = Offer(Target, dsDragEnter);
      if (Ending) return;
    }
    // A new target gets the enter and then a move at the same point; the answer to the move is the
    // one that counts.
    if (Target) Accepted = Offer(Target, dsDragMove);
    if (Ending || !Source) return;
    QGuiApplication::changeOverrideCursor(QtCursorShape(Target && Accepted ? Source->DragCursor() : TCursor(crNoDrop)));
  }

  bool Offer(TControl* target, TDragState state) {
    const TPoint p = target->ScreenToClient(LastPos);
    bool accept = false;
    target->DragOver(Source, p.X, p.Y, state, accept);
    return accept;
  }

  // Ends the drag where the last move left it: dropped on an accepting target when asked to,
  // else the target hears the cursor leave; then the source hears the end.
  void Finish(bool drop) {
    if (Ending) return;
    Ending = true;
    // Filter, cursor and capture are given back before any handler runs, so a handler that opens a
    // dialog finds normal mouse input.
    qApp->removeEventFilter(this);
    if (Started) QGuiApplication::restoreOverrideCursor();
    if (Source) Source->SetMouseCapture(false);
    // A drag that did not start has made no offers, so no control needs to hear a leave.
    TControl* target = Started ? Target : nullptr;
    TPoint p;
    if (target && drop && Accepted) {
      p = target->ScreenToClient(LastPos);
      target->DragDrop(Source, p.X, p.Y);
    } else if (target) {
      Offer(target, dsDragLeave);
      Target = nullptr;
    }
    target = Target;  // null when nothing took the drop, or the target was freed by its handler
    if (!target) p = {};
    if (Source) Source->DoEndDrag(target, p.X, p.Y);
    // Cleared only after the source's end handler, so a BeginDrag called from inside that handler
    // is refused.
    Current() = nullptr;
    deleteLater();
  }

  // A control is being freed during the drag: it is forgotten; the drag ends silently with its source.
  void Freed(TControl* control) {
    // No early return here, because a control can be target and source at once.
    if (control == Target) {
      Target = nullptr;
      Accepted = false;
    }
    if (control != Source) return;
    Source = nullptr;
    // Finish is already running further up the stack; it finds Source null and completes the
    // cleanup itself.
    if (Ending) return;
    Ending = true;
    qApp->removeEventFilter(this);
    if (Started) QGuiApplication::restoreOverrideCursor();
    Current() = nullptr;
    deleteLater();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    // Qt sends a mouse event to the native window object first and to the widget after it. Taking
    // only the widget's keeps it from counting twice.
    if (Ending || !watched->isWidgetType()) return false;
    switch (e->type()) {
      case QEvent::MouseMove: {
        const QPoint g = static_cast<QMouseEvent*>(e)->globalPosition().toPoint();
        if (!Started) {
          // Either axis is enough: with a threshold of 5, a shift of (5, 0) starts the drag and
          // (4, 4) does not. Until then the control still gets its moves.
          if (std::abs(g.x() - LastPos.X) < Threshold && std::abs(g.y() - LastPos.Y) < Threshold) return false;
          LastPos = {g.x(), g.y()};
          Start();
        } else {
          MoveTo({g.x(), g.y()});
        }
        return true;
      }
      case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(e)->button() != Qt::LeftButton) return false;
        if (!Started) {  // released before the drag began: the click is the control's
          Finish(false);
          return false;
        }
        // The release is kept from the widget, so no MouseUp or Click follows a drop.
        Finish(true);
        return true;
      case QEvent::ShortcutOverride:  // Escape is the drag's, not a shortcut's
        if (static_cast<QKeyEvent*>(e)->key() != Qt::Key_Escape) return false;
        // An accepted override makes Qt deliver Escape as a normal key press, which the next case
        // turns into a cancel.
        e->accept();
        return true;
      case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(e)->key() != Qt::Key_Escape) return false;
        Finish(false);
        return true;
      default:
        return false;
    }
  }
};

}  // namespace

void DragControlFreed(TControl* control) {
  if (TDragOperation* d = TDragOperation::Current()) d->Freed(control);
}

void TControl::BeginDrag(bool immediate, int32_t threshold) {
  // A second drag is refused while one runs or is still ending.
  if (TDragOperation::Current() || FInDestructor) return;
  auto* d = new TDragOperation;
  // Set before Begin, because an immediate start already calls handlers, and these may ask
  // Dragging or call EndDrag.
  TDragOperation::Current() = d;
  d->Begin(this, immediate, threshold);
}

bool TControl::Dragging() const {
  const TDragOperation* d = TDragOperation::Current();
  // Already false inside the drop and end handlers, since Ending is set before they run.
  return d && !d->Ending && d->Source == this;
}

void TControl::EndDrag(bool drop) {
  // Only the source can end the drag; for other controls the call does nothing.
  if (Dragging()) TDragOperation::Current()->Finish(drop);
}

// Finds the control under a screen point. The first suitable window that contains the point
// decides, even if it belongs to no control and the result is null.
TControl* TControl::DragTargetAt(TPoint screen) {
  const QPoint g(screen.X, screen.Y);
  QWidgetList tops = QApplication::topLevelWidgets();
  // The active window lies on top of the others.
  if (QWidget* active = QApplication::activeWindow()) {
    // Moved to the end of the list, because the loop below runs backwards and tries the last entry
    // first.
    tops.removeAll(active);
    tops.append(active);
  }
  for (auto it = tops.crbegin(); it != tops.crend(); ++it) {
    QWidget* top = *it;
    // Windows that let the mouse through are passed over, so one lying under the pointer does not
    // hide the real target.
    if (!top->isVisible() || top->testAttribute(Qt::WA_TransparentForMouseEvents) ||
        (top->windowFlags() & Qt::WindowTransparentForInput) || !top->geometry().contains(g))
      continue;
    QWidget* child = top->childAt(top->mapFromGlobal(g));
    // A point on no child belongs to the window itself.
    return FromWidget(child ? child : top);
  }
  return nullptr;
}

void TControl::DragOver(TObject* source, int32_t x, int32_t y, TDragState state, bool& accept) {
  // Without a handler the drag is refused. With one, accept starts as true, so a handler that does
  // not want the drag has to set it to false.
  accept = static_cast<bool>(OnDragOver);
  if (accept) OnDragOver(this, source, x, y, state, accept);
}

void TControl::DragDrop(TObject* source, int32_t x, int32_t y) {
  if (OnDragDrop) OnDragDrop(this, source, x, y);
}

void TControl::DoEndDrag(TObject* target, int32_t x, int32_t y) {
  if (OnEndDrag) OnEndDrag(this, target, x, y);
}

}  // namespace vt
