// Forms: top-level windows, the application object and the screen.
//
// The message loop is QApplication's. It also drains the runtime's main-thread queue (queued
// procedures, Synchronize calls and messages posted by handle), so every deferred piece of work
// runs from the one loop. An exception that escapes an event handler or a queued item reaches
// TApplication::HandleException (its OnException hook, else a line on stderr) instead of ending
// the program. Main thread only, except GetCursorPos.
#pragma once

#include <QEventLoop>
#include <exception>

#include "platform/gui/Controls.h"

namespace vt {

enum TFormStyle { fsNormal, fsMDIChild, fsMDIForm, fsStayOnTop };
enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TPosition { poDesigned, poDefault, poDefaultPosOnly, poDefaultSizeOnly, poScreenCenter, poDesktopCenter, poMainFormCenter, poOwnerFormCenter };
enum TCloseAction { caNone, caHide, caFree, caMinimize };
enum TWindowState { wsNormal, wsMinimized, wsMaximized };
// The buttons of a window's title bar: the system menu (with the close button), minimise,
// maximise and context help (shown only without the other two, as on the original platform).
enum TBorderIcon : uint8_t { biSystemMenu = 1, biMinimize = 2, biMaximize = 4, biHelp = 8 };
using TBorderIcons = uint8_t;

using TModalResult = int32_t;
enum : TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7, mrAll = 8, mrNoToAll = 9, mrYesToAll = 10, mrClose = 11 };

using TCloseEvent = std::function<void(TObject* sender, TCloseAction& action)>;
using TCloseQueryEvent = std::function<void(TObject* sender, bool& canClose)>;

// A top-level window. It starts hidden; Show shows it modeless, ShowModal runs a nested loop
// until ModalResult is set or the window closes (a Hide by the program leaves the loop running,
// and a Show makes the form modal again). Its owner (a form) makes it a transient child
// window; Position places it when first shown.
class TCustomForm : public TWinControl {
  VT_CLASS(TCustomForm, TWinControl)
 public:
  explicit TCustomForm(TComponent* owner);
  ~TCustomForm() override;

  void SetVisible(bool v) override;
  TFormBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TFormBorderStyle v);
  TFormStyle FormStyle() const { return FFormStyle; }
  void SetFormStyle(TFormStyle v);
  // Minimise and maximise exist with a single or sizeable border only; a dialog border offers
  // the system menu and help, a tool window its close button.
  TBorderIcons BorderIcons() const { return FBorderIcons; }
  void SetBorderIcons(TBorderIcons v);
  // The Qt window flags of a border style, border icons and form style.
  static Qt::WindowFlags WindowFlagsFor(TFormBorderStyle border, TBorderIcons icons, TFormStyle style);
  TPosition Position() const { return FPosition; }
  void SetPosition(TPosition v) { FPosition = v; }
  TWindowState WindowState() const;
  void SetWindowState(TWindowState v);
  bool KeyPreview() const { return FKeyPreview; }
  void SetKeyPreview(bool v) { FKeyPreview = v; }
  TWinControl* ActiveControl() const;
  void SetActiveControl(TWinControl* c);
  bool Active() const;
  bool Modal() const { return FModalLoop != nullptr; }

  TModalResult ModalResult() const { return FModalResult; }
  void SetModalResult(TModalResult v);
  TModalResult ShowModal();
  // Asks OnCloseQuery, then OnClose decides: hide (default), free (later, from the loop),
  // minimise or nothing. Closing the application's main form ends the application.
  void Close();
  bool CloseQuery();
  // Frees the form from the message loop, after the current event.
  void Release();
  void Activate() { Widget()->activateWindow(); }
  // With AutoSize the client area follows the child controls: it reaches the right and bottom
  // edges of the farthest ones (set again whenever a child is added or changes its bounds).
  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool v);
  // Window opacity: with AlphaBlend on, the window is shown with AlphaBlendValue / 255 opacity.
  bool AlphaBlend() const { return FAlphaBlend; }
  void SetAlphaBlend(bool v);
  uint8_t AlphaBlendValue() const { return FAlphaBlendValue; }
  void SetAlphaBlendValue(uint8_t v);
  void ControlBoundsChanged(TControl* child) override;
  // Runs UpdateActions of every action list the form owns (what the application's idle step does
  // for each visible form).
  virtual void UpdateActions();

  TNotifyEvent OnCreate;
  TNotifyEvent OnShow;
  TNotifyEvent OnHide;
  TNotifyEvent OnActivate;
  TNotifyEvent OnDeactivate;
  TNotifyEvent OnDestroy;
  TCloseEvent OnClose;
  TCloseQueryEvent OnCloseQuery;

  void WndProc(TMessage& message) override;
  void WidgetCloseRequest(bool& accept) override;
  void WidgetShown() override;
  void WidgetHidden() override;
  void WidgetActivationChanged(bool active) override;

 protected:
  QWidget* CreateWidget() override;
  virtual void DoCreate();
  virtual void DoShow();
  virtual void DoHide();
  void UpdateWindowFlags();

 private:
  friend class TApplication;
  void PlaceForFirstShow();
  void ApplyAlphaBlend();
  void AdjustToChildren();
  bool FAutoSize = false;
  bool FAlphaBlend = false;
  uint8_t FAlphaBlendValue = 255;
  TFormBorderStyle FBorderStyle = bsSizeable;
  TBorderIcons FBorderIcons = biSystemMenu | biMinimize | biMaximize;
  TFormStyle FFormStyle = fsNormal;
  TPosition FPosition = poDesigned;
  bool FKeyPreview = false;
  bool FPlaced = false;
  TModalResult FModalResult = mrNone;
  QEventLoop* FModalLoop = nullptr;
  bool FHiddenInModalRun = false;  // hidden by the program during its modal run (Hide, Visible false)
  QPointer<QWidget> FActiveControlWidget;
};

class TForm : public TCustomForm {
  VT_CLASS(TForm, TCustomForm)
 public:
  explicit TForm(TComponent* owner) : TCustomForm(owner) {}
};

// A container of non-visual components (menus, image lists) that lives without a window.
// OnCreate and OnDestroy are for the owner's use: a subclass calls them where its construction
// and destruction are complete.
class TDataModule : public TComponent {
  VT_CLASS(TDataModule, TComponent)
 public:
  explicit TDataModule(TComponent* owner) : TComponent(owner) {}
  TNotifyEvent OnCreate;
  TNotifyEvent OnDestroy;
};

// The form a control lies on, or null.
TCustomForm* GetParentForm(TControl* control);

// The window that shows a control's hint: a frameless top-level control in the hint colours.
// The application makes one of its HintWindowClass when a control asks for its hint
// (CM_HINTSHOW), sizes it with CalcHintRect and shows it with ActivateHint.
class THintWindow : public TCustomControl {
  VT_CLASS(THintWindow, TCustomControl)
 public:
  explicit THintWindow(TComponent* owner);
  // The size the hint needs within maxWidth: its text measured word-wrapped without prefix
  // processing, 6 wider and 2 higher.
  virtual TRect CalcHintRect(int32_t maxWidth, const String& hint, void* data);
  // Shows the hint at the screen rectangle (the window takes no focus).
  virtual void ActivateHint(const TRect& rect, const String& hint);
  void ReleaseHandle();
  void Paint() override;

 protected:
  QWidget* CreateWidget() override;
  // The window's face: the hint colour within a one-pixel frame.
  void PaintFace();
};

// Makes the application's hint window; SetHintWindowClass(&MakeHintWindow<T>) installs a class.
using THintWindowClass = THintWindow* (*)(TComponent* owner);
template <class T>
THintWindow* MakeHintWindow(TComponent* owner) {
  return new T(owner);
}

// A control whose children scroll: with AutoScroll, scroll bars appear when the children reach
// past the visible area; ClientRect is the visible area.
class TScrollingWinControl : public TWinControl {
  VT_CLASS(TScrollingWinControl, TWinControl)
 public:
  explicit TScrollingWinControl(TComponent* owner);
  ~TScrollingWinControl() override;
  bool AutoScroll() const { return FAutoScroll; }
  void SetAutoScroll(bool v);
  TRect ClientRect() const override;
  QWidget* ClientWidget() const override;
  // Brings a child into view.
  void ScrollInView(TControl* control);
  // Sizes the scrolled area to the children (called when they move or resize).
  void UpdateScrollRange();

 protected:
  QWidget* CreateWidget() override;

 private:
  bool FAutoScroll = false;
  QWidget* FContent = nullptr;  // owned by the scroll area
};

class TScrollBox : public TScrollingWinControl {
  VT_CLASS(TScrollBox, TScrollingWinControl)
 public:
  explicit TScrollBox(TComponent* owner);
};

using TExceptionEvent = std::function<void(TObject* sender, std::exception_ptr e)>;

class TApplication : public TComponent {
  VT_CLASS(TApplication, TComponent)
 public:
  explicit TApplication(TComponent* owner);
  ~TApplication() override;

  void Initialize() {}
  // Creates a form owned by the application; the first one becomes the main form.
  template <class T>
  void CreateForm(T*& reference) {
    reference = new T(this);
    if (!FMainForm) FMainForm = reference;
    reference->DoCreate();
  }
  TCustomForm* MainForm() const { return FMainForm; }
  void SetMainForm(TCustomForm* f) { FMainForm = f; }
  bool ShowMainForm() const { return FShowMainForm; }
  void SetShowMainForm(bool v) { FShowMainForm = v; }
  // Shows the main form and runs the message loop until Terminate.
  void Run();
  // Runs the pending events and queued work, then returns.
  void ProcessMessages();
  // Waits for one batch of events (or the time-out) and runs it.
  void HandleMessage(int timeoutMs = 100);
  void Terminate();
  bool Terminated() const { return FTerminated; }
  // The idle step, run whenever the message loop (or a nested one) is about to wait: every
  // visible form updates its actions, then OnIdle. An exception goes to HandleException.
  void Idle();
  TNotifyEvent OnIdle;

  const String& Title() const { return FTitle; }
  void SetTitle(const String& v);
  String ExeName() const;
  String Hint() const { return FHint; }
  void SetHint(const String& v);
  bool ShowHint() const { return FShowHint; }
  void SetShowHint(bool v) { FShowHint = v; }
  int32_t HintPause() const { return FHintPause; }
  void SetHintPause(int32_t ms) { FHintPause = ms; }
  int32_t HintHidePause() const { return FHintHidePause; }
  void SetHintHidePause(int32_t ms) { FHintHidePause = ms; }
  // Hides the hint window.
  void CancelHint();
  THintWindowClass HintWindowClass() const { return FHintWindowClass; }
  // A new class frees the current hint window; the next hint makes one of the new class.
  void SetHintWindowClass(THintWindowClass c);
  // The hint window, made on first use (null before any hint).
  THintWindow* HintWindow() const { return FHintWindow; }
  // Shows the hint of a CM_HINTSHOW request (HintPos in screen coordinates) until the mouse
  // leaves the control, presses, or HintHidePause passes.
  void ActivateHint(const THintInfo& info);
  int32_t ModalLevel() const { return FModalLevel; }

  // Where an exception from an event handler or queued work goes: OnException, else
  // ShowException.
  void HandleException(TObject* sender, std::exception_ptr e);
  // Writes the exception's class and message to stderr.
  void ShowException(std::exception_ptr e);
  TExceptionEvent OnException;
  TNotifyEvent OnHint;

  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TCustomForm;
  TCustomForm* FMainForm = nullptr;
  bool FShowMainForm = true;
  bool FTerminated = false;
  String FTitle;
  String FHint;
  bool FShowHint = true;
  int32_t FHintPause = 500;
  int32_t FHintHidePause = 2500;
  int32_t FModalLevel = 0;
  THintWindowClass FHintWindowClass = &MakeHintWindow<THintWindow>;
  THintWindow* FHintWindow = nullptr;
  QMetaObject::Connection FIdleConnection;
  bool FInIdle = false;
};

// The screen: its size and work area (the screen of a point, for windows placed near it), the
// logical resolution, the cursor shape of the whole application and the forms that exist.
class TScreen : public TComponent {
  VT_CLASS(TScreen, TComponent)
 public:
  explicit TScreen(TComponent* owner);
  int32_t Width() const;
  int32_t Height() const;
  TRect DesktopRect() const;
  TRect WorkAreaRect() const;
  TRect WorkAreaRectAt(TPoint screenPoint) const;
  int32_t WorkAreaLeft() const { return WorkAreaRect().Left; }
  int32_t WorkAreaTop() const { return WorkAreaRect().Top; }
  int32_t WorkAreaWidth() const { return WorkAreaRect().Width(); }
  int32_t WorkAreaHeight() const { return WorkAreaRect().Height(); }
  int32_t PixelsPerInch() const;
  // The logical resolution of the screen at (or nearest to) a screen point.
  int32_t PixelsPerInchAt(TPoint screenPoint) const;
  int32_t ColorDepth() const;
  // crDefault removes the application-wide cursor.
  TCursor Cursor() const { return FCursor; }
  void SetCursor(TCursor c);
  int32_t FormCount() const { return static_cast<int32_t>(FForms.size()); }
  TCustomForm* Forms(int32_t i) const { return FForms.at(static_cast<size_t>(i)); }
  TCustomForm* ActiveForm() const;
  TWinControl* ActiveControl() const;
  // The font of hints (colour clInfoText).
  TFont* HintFont() { return &FHintFont; }

 private:
  friend class TCustomForm;
  TFont FHintFont;
  std::vector<TCustomForm*> FForms;
  TCursor FCursor = crDefault;
};

extern TApplication* Application;
extern TScreen* Screen;

// The program's command line after the widget set took its own options: ParamStr(0) is the
// program, 1 .. ParamCount its parameters; an index out of range gives an empty text.
int32_t ParamCount();
String ParamStr(int32_t index);

// The platform's system metrics used here, at 96 pixels per inch: the scroll-bar thickness
// (17), the cursor size (32), the classic caption height (19) and sizing-frame height (4); the
// screen size from the primary screen; 0 for other indices.
enum : int {
  SM_CXSCREEN = 0, SM_CYSCREEN = 1, SM_CXVSCROLL = 2, SM_CYHSCROLL = 3, SM_CYCAPTION = 4, SM_CXCURSOR = 13,
  SM_CYCURSOR = 14, SM_CYFRAME = 33,
};
int32_t GetSystemMetrics(int index);
// The same metric for a resolution: sizes scaled by dpi / 96 (MulDiv), the screen size unchanged.
int32_t GetSystemMetricsForDpi(int index, int32_t dpi);

// The cursor's screen position; a test may fix it (QCursor does not follow synthetic events).
TPoint GetCursorPos();
void SetCursorPos(int32_t x, int32_t y);
void SetCursorPosForTest(const TPoint* p);  // null: the real cursor again

}  // namespace vt
