/*
 * Puts top-level windows, modal runs, hints, scrolling containers and screen queries on top of Qt
 * widgets and events. Run sleeps in Qt's dispatcher and drains the main-thread queue after each
 * batch, while ShowModal runs a nested QEventLoop that a modal result, a hide or the form's
 * destruction ends. Just before any loop blocks, the dispatcher's signal triggers Idle, which
 * walks the forms registered in Screen. Forms, application and hint code reach each other through
 * the globals Application and Screen, either of which may be null. Construct TApplication after
 * the Qt application object, or it finds no dispatcher to connect its idle step to.
 */
#include "platform/gui/Forms.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCursor>
#include <QScrollArea>
#include <QScrollBar>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "platform/gui/ActnList.h"
#include "platform/gui/ControlWidget.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

TApplication* Application = nullptr;
TScreen* Screen = nullptr;

// ---- forms

VT_IMPLEMENT_CLASS(TCustomForm, TWinControl)
VT_IMPLEMENT_CLASS(TForm, TCustomForm)

TCustomForm::TCustomForm(TComponent* owner) : TWinControl(owner) {
  // Screen holds plain pointers, so each form adds itself here and its destructor takes it out. A
  // form made while Screen is null is not listed, and Idle then does not update its actions.
  FVisible = false;
  if (Screen) Screen->FForms.push_back(this);
}

// The order matters: a running modal loop is told to quit first, then OnDestroy runs while the
// form is still listed in Screen and may still be the main form, and only then are those pointers
// dropped. The quit only marks the loop; ShowModal goes on once the stack has unwound to it.
TCustomForm::~TCustomForm() {
  if (FModalLoop) FModalLoop->quit();
  if (OnDestroy) {
    try {
      OnDestroy(this);
    } catch (...) {
      // An exception must not leave a destructor, as that would end the program, so it is handed
      // on here or dropped when there is no application.
      if (Application) Application->HandleException(this, std::current_exception());
    }
  }
  if (Screen) Screen->FForms.erase(std::remove(Screen->FForms.begin(), Screen->FForms.end(), this), Screen->FForms.end());
  if (Application && Application->FMainForm == this) Application->FMainForm = nullptr;
}

// Builds the window from the values held at this moment. Later changes of caption and colour
// arrive as messages in WndProc, so a property added here needs its update there as well.
QWidget* TCustomForm::CreateWidget() {
  auto* w = new TControlWidget(this, nullptr, WindowFlagsFor(FBorderStyle, FBorderIcons, FFormStyle));
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, ToQColor(Color()));
  w->setPalette(pal);
  w->setWindowTitle(ToQString(Caption()));
  return w;
}

// CreateForm calls this after the constructor has finished and the caller's reference is set, so
// an OnCreate handler can already use that reference.
void TCustomForm::DoCreate() {
  if (OnCreate) OnCreate(this);
}

void TCustomForm::DoShow() {
  if (OnShow) OnShow(this);
}

void TCustomForm::DoHide() {
  if (OnHide) OnHide(this);
}

// Brings the window up to date, then passes the message on to TWinControl. The exception is
// CM_RELEASE, which returns at once because the object no longer exists after the delete.
void TCustomForm::WndProc(TMessage& message) {
  switch (message.Msg) {
    case CM_TEXTCHANGED:
      Widget()->setWindowTitle(ToQString(Caption()));
      break;
    case CM_COLORCHANGED: {
      QPalette pal = Widget()->palette();
      pal.setColor(QPalette::Window, ToQColor(Color()));
      Widget()->setPalette(pal);
      break;
    }
    case CM_RELEASE:
      delete this;  // delivered by the main-thread queue, outside this form's own handlers
      return;
    default:
      break;
  }
  TWinControl::WndProc(message);
}

Qt::WindowFlags TCustomForm::WindowFlagsFor(TFormBorderStyle border, TBorderIcons icons, TFormStyle style) {
  Qt::WindowFlags f = Qt::Window;
  // The title bar's buttons are chosen one by one (CustomizeWindowHint), so that a window
  // without minimise button really has none.
  const Qt::WindowFlags title = Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  const Qt::WindowFlags systemMenu =
      (icons & biSystemMenu) ? Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint : Qt::WindowFlags();
  // Dialog and tool borders replace the initial Qt::Window, since their own type already includes
  // it, while the others add to it. For example, bsSizeable with the default icons (1 + 2 + 4 = 7)
  // gets title, system menu, close, minimise and maximise; with biSystemMenu and biHelp (1 + 8 =
  // 9) it gets title, system menu, close and help. Without biSystemMenu no button is added,
  // whatever the other bits say.
  switch (border) {
    case bsNone: f |= Qt::FramelessWindowHint; break;
    case bsDialog:
      f = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | title | systemMenu;
      if ((icons & biSystemMenu) && (icons & biHelp)) f |= Qt::WindowContextHelpButtonHint;
      break;
    case bsToolWindow: case bsSizeToolWin: f = Qt::Tool | title | systemMenu; break;
    case bsSingle: case bsSizeable:
      f |= title | systemMenu;
      if (icons & biSystemMenu) {
        if (icons & biMinimize) f |= Qt::WindowMinimizeButtonHint;
        if (icons & biMaximize) f |= Qt::WindowMaximizeButtonHint;
        if ((icons & biHelp) && !(icons & (biMinimize | biMaximize))) f |= Qt::WindowContextHelpButtonHint;
      }
      break;
  }
  if (style == fsStayOnTop) f |= Qt::WindowStaysOnTopHint;
  return f;
}

void TCustomForm::UpdateWindowFlags() {
  QWidget* w = Widget();
  // Qt hides a window whose flags are changed, so the visible state is read beforehand and the
  // window shown again afterwards.
  const bool shown = w->isVisible();
  w->setWindowFlags(WindowFlagsFor(FBorderStyle, FBorderIcons, FFormStyle));
  if (shown) w->show();
}

void TCustomForm::SetBorderIcons(TBorderIcons v) {
  FBorderIcons = v;
  UpdateWindowFlags();
}

void TCustomForm::SetBorderStyle(TFormBorderStyle v) {
  FBorderStyle = v;
  UpdateWindowFlags();
}

void TCustomForm::SetFormStyle(TFormStyle v) {
  FFormStyle = v;
  UpdateWindowFlags();
}

void TCustomForm::SetAutoSize(bool v) {
  FAutoSize = v;
  if (v) AdjustToChildren();
}

void TCustomForm::ControlBoundsChanged(TControl*) {
  if (FAutoSize) AdjustToChildren();
}

// Takes the farthest right and bottom edges of the visible children and adds the border on both
// sides. A child at Left 10 with Width 100 and a BorderWidth of 2 gives 110 + 4 = 114. With no
// visible child only the border remains. SetBounds is skipped when the size already fits, so
// repeated notifications cause no further resizing.
void TCustomForm::AdjustToChildren() {
  int32_t w = 0, h = 0;
  for (int32_t i = 0; i < ControlCount(); ++i) {
    const TControl* c = Controls(i);
    if (!c->Visible()) continue;
    w = std::max(w, c->Left() + c->Width());
    h = std::max(h, c->Top() + c->Height());
  }
  w += 2 * BorderWidth();
  h += 2 * BorderWidth();
  if (w != Width() || h != Height()) SetBounds(Left(), Top(), w, h);
}

void TCustomForm::SetAlphaBlend(bool v) {
  FAlphaBlend = v;
  ApplyAlphaBlend();
}

void TCustomForm::SetAlphaBlendValue(uint8_t v) {
  FAlphaBlendValue = v;
  ApplyAlphaBlend();
}

// The divisor is a floating-point number so that the fraction survives: 128 gives about 0.502.
// With blending off, the stored value is kept but the window is fully opaque.
void TCustomForm::ApplyAlphaBlend() { Widget()->setWindowOpacity(FAlphaBlend ? FAlphaBlendValue / 255.0 : 1.0); }

TWindowState TCustomForm::WindowState() const {
  const Qt::WindowStates s = Widget()->windowState();
  // Qt can report a window as minimised and maximised at once; minimised is tested first and wins.
  return (s & Qt::WindowMinimized) ? wsMinimized : (s & Qt::WindowMaximized) ? wsMaximized : wsNormal;
}

void TCustomForm::SetWindowState(TWindowState v) {
  Widget()->setWindowState(v == wsMinimized ? Qt::WindowMinimized : v == wsMaximized ? Qt::WindowMaximized : Qt::WindowNoState);
}

TWinControl* TCustomForm::ActiveControl() const {
  // The widget that has the focus within the window counts first; the remembered one answers while
  // the window has none, as before the first show.
  QWidget* f = Widget()->focusWidget();
  if (!f) f = FActiveControlWidget;
  return dynamic_cast<TWinControl*>(TControl::FromWidget(f));
}

void TCustomForm::SetActiveControl(TWinControl* c) {
  // A form that is not yet visible only remembers the widget, and SetVisible gives it the focus
  // later. The QPointer becomes null if the widget is destroyed in between.
  FActiveControlWidget = c ? c->Widget() : nullptr;
  if (c && Widget()->isVisible()) c->SetFocus();
}

bool TCustomForm::Active() const { return Widget()->isActiveWindow(); }

void TCustomForm::PlaceForFirstShow() {
  // Runs once per form, so a form that is hidden and shown again stays where the user left it.
  if (FPlaced) return;
  FPlaced = true;
  TRect area = Screen ? Screen->WorkAreaRect() : TRect{0, 0, 1024, 768};
  // A window never opens larger than the work area, nor reaching past it.
  if (Screen && !area.IsEmpty() && (Width() > area.Width() || Height() > area.Height())) {
    // A 1400 x 900 form at (50, 200) in a work area of (0, 0, 1280, 1000) becomes 1280 x 900 at
    // (0, 100). As w and h are at most the area's size, the upper bound of each clamp is never
    // below its lower bound, which std::clamp requires.
    const int32_t w = std::min(Width(), area.Width()), h = std::min(Height(), area.Height());
    SetBounds(std::clamp(Left(), area.Left, area.Right - w), std::clamp(Top(), area.Top, area.Bottom - h), w, h);
  }
  const TCustomForm* around = nullptr;
  if (FPosition == poMainFormCenter && Application && Application->MainForm() != this) around = Application->MainForm();
  if (FPosition == poOwnerFormCenter) around = dynamic_cast<TCustomForm*>(Owner());
  // Centring falls back to the work area when there is no form to centre on or that form is not
  // visible. That covers the main form itself with poMainFormCenter, and an owner that is no form
  // with poOwnerFormCenter.
  if (FPosition == poMainFormCenter || FPosition == poOwnerFormCenter) {
    if (around && around->Widget()->isVisible()) area = around->BoundsRect();
  } else if (FPosition != poScreenCenter && FPosition != poDesktopCenter) {
    return;
  }
  // Halves the spare room on each axis: a form 400 wide in an area from 100 that is 1000 wide
  // starts at 100 + (1000 - 400) / 2 = 400.
  SetBounds(area.Left + (area.Width() - Width()) / 2, area.Top + (area.Height() - Height()) / 2, Width(), Height());
}

void TCustomForm::SetVisible(bool v) {
  // A modal form that its program hides keeps its modal run: the run ends by a modal result,
  // not by the hide, and the form is modal again when it shows.
  FHiddenInModalRun = !v && FModalLoop;
  if (v) {
    PlaceForFirstShow();
    QWidget* w = Widget();
    if (auto* owner = dynamic_cast<TCustomForm*>(Owner())) {
      // winId makes Qt create the native windows. Before that windowHandle may be null, and the
      // transient parent has to be set before the window is shown.
      owner->Widget()->winId();
      w->winId();
      if (w->windowHandle() && owner->Widget()->windowHandle()) w->windowHandle()->setTransientParent(owner->Widget()->windowHandle());
    }
  }
  TWinControl::SetVisible(v);
  if (v) {
    Widget()->raise();
    Widget()->activateWindow();
    if (FActiveControlWidget) FActiveControlWidget->setFocus();
  }
}

void TCustomForm::WidgetShown() { DoShow(); }
// Also reached when the window goes away without SetVisible, hence the reset of FVisible. In a
// modal run such a hide counts as a cancel and ends the loop, unless SetVisible marked it as the
// program's own hide.
void TCustomForm::WidgetHidden() {
  FVisible = false;
  DoHide();
  if (FModalLoop && !FHiddenInModalRun) {
    if (FModalResult == mrNone) FModalResult = mrCancel;
    FModalLoop->quit();
  }
}

void TCustomForm::WidgetActivationChanged(bool active) {
  if (active && OnActivate) OnActivate(this);
  if (!active && OnDeactivate) OnDeactivate(this);
}

void TCustomForm::WidgetCloseRequest(bool& accept) {
  // Refusing the event keeps Qt from hiding the window itself, so OnCloseQuery and OnClose are
  // asked before anything happens.
  accept = false;  // the form decides itself
  Close();
}

void TCustomForm::SetModalResult(TModalResult v) {
  FModalResult = v;
  // Only ends the nested loop. ShowModal then asks the close events and may set the result back to
  // mrNone, so setting a result does not yet mean that the form closes.
  if (v != mrNone && FModalLoop) FModalLoop->quit();
}

TModalResult TCustomForm::ShowModal() {
  // The loop pointer is tested too, because a form hidden by its program during a modal run is not
  // visible but still belongs to that run.
  if (FModalLoop || Visible()) throw EInvalidOperation(u"Cannot make a visible window modal");
  FModalResult = mrNone;
  QWidget* w = Widget();
  w->setWindowModality(Qt::ApplicationModal);
  QEventLoop loop;
  FModalLoop = &loop;
  if (Application) ++Application->FModalLevel;
  // The form may be deleted while the loop runs. This pointer then becomes null, and from there on
  // no member may be touched.
  QPointer<QWidget> alive(w);
  SetVisible(true);
  // A click on the close button travels through WidgetCloseRequest and Close to
  // SetModalResult(mrCancel), which makes exec return. If OnCloseQuery refuses, the result goes
  // back to mrNone and exec starts again on the still visible window. A form hidden by its program
  // stays in the loop as well.
  while (alive && FModalResult == mrNone && (w->isVisible() || FHiddenInModalRun)) {
    loop.exec(QEventLoop::DialogExec);
    if (alive && FModalResult != mrNone) {
      // The close query may refuse: then the loop goes on.
      TCloseAction action = caHide;
      if (!CloseQuery()) {
        FModalResult = mrNone;
        continue;
      }
      if (OnClose) OnClose(this, action);
      // Only caNone matters here: it keeps the form open. With caHide, caFree and caMinimize alike
      // the run ends and the form is hidden, not freed.
      if (action == caNone) {
        FModalResult = mrNone;
        continue;
      }
    }
  }
  if (Application) --Application->FModalLevel;
  if (!alive) return mrCancel;
  // The loop pointer is cleared before the hide below, so WidgetHidden does not take that hide for
  // a cancel. The result is copied first because an OnHide handler may change it; a run that ended
  // without one reports mrCancel.
  FModalLoop = nullptr;
  FHiddenInModalRun = false;
  const TModalResult result = FModalResult == mrNone ? mrCancel : FModalResult;
  w->hide();
  FVisible = false;
  w->setWindowModality(Qt::NonModal);
  return result;
}

bool TCustomForm::CloseQuery() {
  bool can = true;
  if (OnCloseQuery) OnCloseQuery(this, can);
  return can;
}

void TCustomForm::Close() {
  // In a modal run the close events are left to ShowModal, which asks them after its loop returns;
  // asking here too would call them twice.
  if (FModalLoop) {
    SetModalResult(mrCancel);
    return;
  }
  if (!CloseQuery()) return;
  // The handler receives the default action and may replace it. For the main form any answer but
  // caNone ends the application, so the switch below serves the other forms only.
  TCloseAction action = (Application && Application->MainForm() == this) ? caFree : caHide;
  if (OnClose) OnClose(this, action);
  if (action == caNone) return;
  if (Application && Application->MainForm() == this) {
    Application->Terminate();
    Hide();
    return;
  }
  switch (action) {
    case caHide: Hide(); break;
    case caMinimize: SetWindowState(wsMinimized); break;
    case caFree: Release(); break;
    default: break;
  }
}

// Posting instead of deleting lets a form release itself from one of its own event handlers, which
// still use it until they return.
void TCustomForm::Release() { vt::PostMessage(Handle(), CM_RELEASE); }

// The search begins with the control itself, so a form yields itself; a null control yields null.
TCustomForm* GetParentForm(TControl* control) {
  for (TControl* c = control; c; c = c->Parent())
    if (auto* f = dynamic_cast<TCustomForm*>(c)) return f;
  return nullptr;
}

// ---- application

VT_IMPLEMENT_CLASS(TApplication, TComponent)
VT_IMPLEMENT_CLASS(TScreen, TComponent)

TApplication::TApplication(TComponent* owner) : TComponent(owner) {
  // The lambda captures this without a context object, so Qt cannot drop the connection by itself.
  // The destructor does so, before it destroys the owned components.
  if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance())
    FIdleConnection = QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, [this] { Idle(); });
}

TApplication::~TApplication() {
  QObject::disconnect(FIdleConnection);
  DestroyComponents();
}

void TApplication::Idle() {
  if (FInIdle) return;  // an update that runs a loop of its own does not idle again inside it
  FInIdle = true;
  try {
    if (Screen)
      for (int32_t i = 0; i < Screen->FormCount(); ++i) {
        // The count is read again on each round because an action update may create or free forms.
        TCustomForm* form = Screen->Forms(i);
        if (form->Visible() && form->Widget()->isVisible()) form->UpdateActions();
      }
    if (OnIdle) OnIdle(this);
  } catch (...) {
    // The flag is cleared before the handler runs, so a dialog opened by OnException still gets
    // its idle steps. The remaining forms and OnIdle are left out of this step.
    FInIdle = false;
    HandleException(this, std::current_exception());
    return;
  }
  FInIdle = false;
}

void TCustomForm::UpdateActions() {
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* list = dynamic_cast<TActionList*>(Components(i))) list->UpdateActions();
}

void TApplication::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // Clears the pointer to a component that is going away, so neither is used after its
  // destruction. The hint window reports here because ActivateHint asked for its free
  // notification.
  if (operation == opRemove && component == FMainForm) FMainForm = nullptr;
  if (operation == opRemove && component == FHintWindow) FHintWindow = nullptr;
}

void TApplication::Run() {
  FTerminated = false;
  if (FMainForm && FShowMainForm) FMainForm->Show();
  // Each round sleeps in the event dispatcher until there is work (Terminate posts some). The
  // time-limited form of processEvents never waits: it would keep a core busy while idle.
  while (!FTerminated) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    ProcessMainThreadQueue();
  }
}

void TApplication::ProcessMessages() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  QCoreApplication::sendPostedEvents();
}

void TApplication::HandleMessage(int timeoutMs) {
  // Waits for events, or for the time-out when none come, then runs what arrived.
  QTimer wake;
  // The timer is what ends the wait when nothing else arrives. It lives on the stack, so it cannot
  // fire after this call; a negative time-out counts as 0.
  wake.setSingleShot(true);
  wake.start(std::max(0, timeoutMs));
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TApplication::Terminate() {
  // The flag alone would not wake a sleeping dispatcher, so an empty event is posted as well. Run
  // reads the flag between rounds only, and a nested ShowModal loop first runs to its own end.
  FTerminated = true;
  QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::None));
}

void TApplication::SetTitle(const String& v) {
  // Only kept: Qt would add a display name to every window title, and a window's title is its
  // caption alone.
  FTitle = v;
}

String TApplication::ExeName() const { return FromQString(QCoreApplication::applicationFilePath()); }

void TApplication::SetHint(const String& v) {
  if (v == FHint) return;
  FHint = v;
  if (OnHint) OnHint(this);
}

void TApplication::CancelHint() {
  if (FHintWindow) FHintWindow->ReleaseHandle();
}

void TApplication::SetHintWindowClass(THintWindowClass c) {
  // Ignoring null keeps FHintWindowClass callable, which ActivateHint relies on without a test.
  if (!c || c == FHintWindowClass) return;
  FHintWindowClass = c;
  delete FHintWindow;
  FHintWindow = nullptr;
}

namespace {

// Hides the hint when the mouse leaves its control or presses on it.
class THintWatcher : public QObject {
 public:
  static THintWatcher& Instance() {
    static THintWatcher* w = new THintWatcher();  // lives as long as the process's widgets
    return *w;
  }
  void Watch(QWidget* w) {
    // One widget is watched at a time, so the filter leaves the old one before it joins the new.
    // The QPointer covers a widget destroyed while its hint was showing.
    if (FWatched == w) return;
    if (FWatched) FWatched->removeEventFilter(this);
    FWatched = w;
    if (w) w->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    const QEvent::Type t = e->type();
    if (t == QEvent::Leave || t == QEvent::MouseButtonPress || t == QEvent::Hide || t == QEvent::KeyPress) {
      // Watching stops first, so further events of that widget no longer reach this filter. The
      // event is not consumed: returning false lets the control handle its click or key as usual.
      Watch(nullptr);
      if (Application) Application->CancelHint();
    }
    return false;
  }
  QTimer HideTimer;

 private:
  THintWatcher() {
    HideTimer.setSingleShot(true);
    QObject::connect(&HideTimer, &QTimer::timeout, [this] {
      Watch(nullptr);
      if (Application) Application->CancelHint();
    });
  }
  QPointer<QWidget> FWatched;
};

}  // namespace

// Makes the window on first use, measures the text, moves the rectangle to the hint position and
// shows it. A measured rectangle of 86 x 15 with HintPos (200, 300) becomes (200, 300, 286, 315).
// Non-positive limits in the request mean the defaults: the screen's width, or 800 without a
// screen, and FHintHidePause.
void TApplication::ActivateHint(const THintInfo& info) {
  if (!FHintWindow) {
    FHintWindow = FHintWindowClass(this);
    FHintWindow->FreeNotification(this);
  }
  const int32_t maxWidth = info.HintMaxWidth > 0 ? info.HintMaxWidth : (Screen ? Screen->Width() : 800);
  TRect r = FHintWindow->CalcHintRect(maxWidth, info.HintStr, nullptr);
  OffsetRect(r, info.HintPos.X, info.HintPos.Y);
  FHintWindow->ActivateHint(r, info.HintStr);
  THintWatcher& watcher = THintWatcher::Instance();
  watcher.Watch(info.HintControl ? info.HintControl->Widget() : nullptr);
  const int32_t timeout = info.HideTimeout > 0 ? info.HideTimeout : FHintHidePause;
  // Starting a running timer restarts it, so a new hint gets its full time even if the previous
  // one had nearly run out.
  watcher.HideTimer.start(timeout);
}

void TApplication::HandleException(TObject* sender, std::exception_ptr e) {
  if (OnException) {
    OnException(sender, e);
    return;
  }
  ShowException(e);
}

void TApplication::ShowException(std::exception_ptr e) {
  // Rethrowing is the way to learn the type behind an exception_ptr, which must not be null here.
  // Exception is caught first because only it offers a class name.
  try {
    std::rethrow_exception(e);
  } catch (const Exception& x) {
    std::fprintf(stderr, "%s: %s\n", UTF8Encode(x.ClassName()).c_str(), UTF8Encode(x.Message).c_str());
  } catch (const std::exception& x) {
    std::fprintf(stderr, "%s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "unknown exception\n");
  }
}

// ---- hint window

VT_IMPLEMENT_CLASS(THintWindow, TCustomControl)

THintWindow::THintWindow(TComponent* owner) : TCustomControl(owner) {
  SetVisible(false);
  SetColor(clInfoBk);
  if (Screen) Font()->Assign(Screen->HintFont());
}

QWidget* THintWindow::CreateWidget() {
  auto* w = new TControlWidget(this, nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
  // The tool tip must not take activation or focus, or showing a hint would interrupt typing in
  // the window below it.
  w->setAttribute(Qt::WA_ShowWithoutActivating);
  w->setFocusPolicy(Qt::NoFocus);
  return w;
}

TRect THintWindow::CalcHintRect(int32_t maxWidth, const String& hint, void*) {
  TRect r = Rect(0, 0, maxWidth, 0);
  Canvas()->SetFont(Font());
  Canvas()->DrawText(hint, r, DT_CALCRECT | DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
  // Paint begins 2 pixels in from the left and top, so the two must agree. Text measured at 80 x
  // 13 gives a window of 86 x 15, which leaves Paint 84 x 13: wide enough to wrap as measured.
  r.Right += 6;
  r.Bottom += 2;
  return r;
}

void THintWindow::ActivateHint(const TRect& rect, const String& hint) {
  SetCaption(hint);
  SetBounds(rect.Left, rect.Top, rect.Width(), rect.Height());
  SetVisible(true);
  Widget()->raise();
  Invalidate();
}

void THintWindow::ReleaseHandle() { SetVisible(false); }

void THintWindow::PaintFace() {
  TCanvas* canvas = Canvas();
  canvas->Brush()->SetColor(Color());
  canvas->Brush()->SetStyle(bsSolid);
  canvas->FillRect(ClientRect());
  canvas->Brush()->SetColor(clInfoText);
  canvas->FrameRect(ClientRect());
}

void THintWindow::Paint() {
  PaintFace();
  TCanvas* canvas = Canvas();
  TRect r = ClientRect();
  r.Left += 2;
  r.Top += 2;
  canvas->SetFont(Font());
  canvas->Brush()->SetStyle(bsClear);
  canvas->DrawText(Caption(), r, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
}

// ---- scrolling controls

VT_IMPLEMENT_CLASS(TScrollingWinControl, TWinControl)
VT_IMPLEMENT_CLASS(TScrollBox, TScrollingWinControl)

namespace {

// The scroll area of a scrolling control: its content follows the children's extent, which it
// learns from their move and resize events.
class TScrollArea : public QScrollArea {
 public:
  explicit TScrollArea(TScrollingWinControl* owner) : FOwner(owner) {
    // Qt must not size the content itself, because UpdateScrollRange does that from the children.
    setWidgetResizable(false);
    auto* content = new QWidget();
    content->installEventFilter(this);
    setWidget(content);
    viewport()->installEventFilter(this);
  }
  void Detach() { FOwner = nullptr; }
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (!FOwner) return false;
    switch (e->type()) {
      case QEvent::ChildAdded:
        // A child's moves and resizes are only seen through a filter on the child, so each one
        // added to the content gets it here.
        if (watched == widget())
          if (auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(e)->child())) child->installEventFilter(this);
        FOwner->UpdateScrollRange();
        break;
      case QEvent::ChildRemoved:
        if (watched == widget()) FOwner->UpdateScrollRange();
        break;
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::ShowToParent:
      case QEvent::HideToParent:
        // The content's own events are left out, since UpdateScrollRange resizes the content and
        // would be called again by its own work. The viewport's resize does count, so the content
        // grows with the visible area.
        if (watched != widget()) FOwner->UpdateScrollRange();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  TScrollingWinControl* FOwner;
};

}  // namespace

TScrollingWinControl::TScrollingWinControl(TComponent* owner) : TWinControl(owner) {}

TScrollingWinControl::~TScrollingWinControl() {
  // The children go before the scroll area does; it must not call back meanwhile.
  if (FContent) static_cast<TScrollArea*>(Widget())->Detach();
}

QWidget* TScrollingWinControl::CreateWidget() {
  auto* area = new TScrollArea(this);
  FContent = area->widget();
  area->setHorizontalScrollBarPolicy(FAutoScroll ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(FAutoScroll ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  return area;
}

QWidget* TScrollingWinControl::ClientWidget() const {
  // Called for its effect: CreateWidget sets FContent when the scroll area is made, so before that
  // the pointer would be null.
  Widget();
  return FContent;
}

TRect TScrollingWinControl::ClientRect() const {
  auto* area = static_cast<QScrollArea*>(Widget());
  const QSize v = area->viewport()->size();
  return {0, 0, v.width(), v.height()};
}

void TScrollingWinControl::SetAutoScroll(bool v) {
  FAutoScroll = v;
  auto* area = static_cast<QScrollArea*>(Widget());
  area->setHorizontalScrollBarPolicy(v ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(v ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  UpdateScrollRange();
}

void TScrollingWinControl::UpdateScrollRange() {
  // Events can arrive while CreateWidget is still building the scroll area; calling Widget() at
  // that point would ask for a widget that is not finished.
  if (!FContent) return;
  auto* area = static_cast<QScrollArea*>(Widget());
  int32_t w = 0, h = 0;
  for (int32_t i = 0; i < ControlCount(); ++i) {
    TControl* c = Controls(i);
    if (!c->Visible()) continue;
    w = std::max(w, c->Left() + c->Width());
    h = std::max(h, c->Top() + c->Height());
  }
  const QSize v = area->viewport()->size();
  if (!FAutoScroll) {
    w = 0;
    h = 0;
  }
  // The content is never smaller than the viewport. With AutoScroll, a viewport of 185 x 41 and a
  // child at (150, 5) sized 100 x 20 give 250 x 41; without it, the content is exactly the
  // viewport's size.
  const QSize want(std::max(w, v.width()), std::max(h, v.height()));
  if (FContent->size() != want) FContent->resize(want);
}

void TScrollingWinControl::ScrollInView(TControl* control) {
  // Only direct children are accepted, as ensureWidgetVisible needs a widget that lies inside the
  // scrolled content.
  if (!control || control->Parent() != this) return;
  auto* area = static_cast<QScrollArea*>(Widget());
  area->ensureWidgetVisible(control->Widget(), 0, 0);
}

TScrollBox::TScrollBox(TComponent* owner) : TScrollingWinControl(owner) {
  SetBounds(0, 0, 185, 41);
}

// ---- screen

TScreen::TScreen(TComponent* owner) : TComponent(owner) { FHintFont.SetColor(clInfoText); }

namespace {

QScreen* Primary() { return QGuiApplication::primaryScreen(); }

// The largest logical extent whose device pixels fit in `logical` of the screen. At a fractional
// scale Qt rounds both ways: 1600 device pixels at 1.5 read as 1067 logical ones, and a window 1067
// wide is 1601 device pixels. The device extent is at least ceil((logical - 0.5) x ratio); the
// result is the largest extent that rounds to no more than that.
int32_t FittingExtent(int32_t logical, double ratio) {
  if (ratio <= 0 || ratio == 1.0 || logical <= 0) return logical;
  // For 1067 at 1.5 this is ceil(1066.5 x 1.5) = ceil(1599.75) = 1600. The tiny 1e-9 keeps a
  // product that should be whole from being rounded up by a floating-point error.
  const double device = std::ceil((logical - 0.5) * ratio - 1e-9);
  // Continuing with 1600: 1600.5 / 1.5 = 1067, and one less is 1066, which takes 1599 device
  // pixels and fits. An extent that already fits is unchanged: 1536 at 1.25 gives 1920, then
  // ceil(1536.4) - 1 = 1536.
  return std::min(logical, static_cast<int32_t>(std::ceil((device + 0.5) / ratio - 1e-9)) - 1);
}

// The screen's available area in logical pixels that windows fit in whole.
TRect FittingWorkArea(const QScreen* s) {
  if (!s) return TRect{};
  TRect r = FromQRect(s->availableGeometry());
  const double ratio = s->devicePixelRatio();
  // Only the right and bottom edges move in; the origin stays where Qt reports it.
  r.Right = r.Left + FittingExtent(r.Width(), ratio);
  r.Bottom = r.Top + FittingExtent(r.Height(), ratio);
  return r;
}

std::optional<TPoint>& CursorOverride() {
  static std::optional<TPoint> p;
  return p;
}

}  // namespace

int32_t TScreen::Width() const { return Primary() ? Primary()->geometry().width() : 0; }
int32_t TScreen::Height() const { return Primary() ? Primary()->geometry().height() : 0; }
TRect TScreen::DesktopRect() const { return Primary() ? FromQRect(Primary()->virtualGeometry()) : TRect{}; }
TRect TScreen::WorkAreaRect() const { return FittingWorkArea(Primary()); }

TRect TScreen::WorkAreaRectAt(TPoint p) const {
  QScreen* s = QGuiApplication::screenAt(QPoint(p.X, p.Y));
  // A point that lies on no screen is answered with the primary screen.
  if (!s) s = Primary();
  return FittingWorkArea(s);
}

int32_t TScreen::PixelsPerInch() const {
  const int dpi = Primary() ? static_cast<int>(Primary()->logicalDotsPerInchX() + 0.5) : 96;
  return dpi > 0 ? dpi : 96;
}

int32_t TScreen::PixelsPerInchAt(TPoint p) const {
  QScreen* s = QGuiApplication::screenAt(QPoint(p.X, p.Y));
  if (!s) s = Primary();
  const int dpi = s ? static_cast<int>(s->logicalDotsPerInchX() + 0.5) : 96;
  return dpi > 0 ? dpi : 96;
}

int32_t TScreen::ColorDepth() const { return Primary() ? Primary()->depth() : 32; }

void TScreen::SetCursor(TCursor c) {
  if (c == FCursor) return;
  // Qt keeps override cursors on a stack. Removing the previous one before setting the next keeps
  // at most one entry from here, so a single restore brings the normal cursor back.
  if (FCursor != crDefault) QGuiApplication::restoreOverrideCursor();
  FCursor = c;
  if (c != crDefault) QGuiApplication::setOverrideCursor(QCursor(QtCursorShape(c)));
}

TCustomForm* TScreen::ActiveForm() const {
  return dynamic_cast<TCustomForm*>(TControl::FromWidget(QApplication::activeWindow()));
}

TWinControl* TScreen::ActiveControl() const {
  return dynamic_cast<TWinControl*>(TControl::FromWidget(QApplication::focusWidget()));
}

int32_t GetSystemMetrics(int index) { return GetSystemMetricsForDpi(index, 96); }

int32_t GetSystemMetricsForDpi(int index, int32_t dpi) {
  switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
      const QScreen* s = QGuiApplication::primaryScreen();
      if (!s) return 0;
      return index == SM_CXSCREEN ? s->geometry().width() : s->geometry().height();
    }
    case SM_CXVSCROLL:
    // Scaled from the 96 dpi size: at 192 dpi, 17 x 192 / 96 = 34.
    case SM_CYHSCROLL: return MulDiv(17, dpi, 96);
    case SM_CXCURSOR:
    case SM_CYCURSOR: return MulDiv(32, dpi, 96);
    case SM_CYCAPTION: return MulDiv(19, dpi, 96);
    case SM_CYFRAME: return MulDiv(4, dpi, 96);
    default: return 0;
  }
}

VT_IMPLEMENT_CLASS(TDataModule, TComponent)

TPoint GetCursorPos() {
  if (CursorOverride()) return *CursorOverride();
  const QPoint p = QCursor::pos();
  return {p.x(), p.y()};
}

void SetCursorPos(int32_t x, int32_t y) {
  // While a position is fixed, the move changes that position and leaves the real pointer alone,
  // so GetCursorPos reads back what was set.
  if (CursorOverride()) {
    CursorOverride() = TPoint{x, y};
    return;
  }
  QCursor::setPos(x, y);
}

void SetCursorPosForTest(const TPoint* p) {
  if (p)
    CursorOverride() = *p;
  else
    CursorOverride().reset();
}

int32_t ParamCount() {
  const int n = QCoreApplication::arguments().size();
  // The list includes the program itself, so three entries mean two parameters; an empty list
  // gives 0, not -1.
  return n > 0 ? n - 1 : 0;
}

String ParamStr(int32_t index) {
  const QStringList args = QCoreApplication::arguments();
  return index >= 0 && index < args.size() ? FromQString(args.at(index)) : String();
}

}  // namespace vt
