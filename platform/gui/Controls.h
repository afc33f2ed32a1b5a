// Controls: the widget set's control classes over Qt widgets.
//
// Every control (windowed or not) has one QWidget of its own, created with the control and freed
// with it; the control is the owner of record, Qt only draws and delivers input. Input arrives as
// the original's virtual methods (MouseDown, KeyDown, ...) with virtual-key codes and shift
// states; window and control notifications (WM_SIZE, WM_KILLFOCUS, CM_MOUSEENTER, CM_HINTSHOW,
// WM_TIMER, ...) arrive through WndProc, which subclasses override and pass on. Messages posted to
// a control are custom events on its own widget: they run from the main loop and are dropped when
// the control is gone. Sizes are logical pixels; CurrentPPI is the widget's logical resolution
// (96 under Xvfb and offscreen). Controls are used from the main thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <unordered_map>

#include "platform/gui/Graphics.h"
#include "platform/rtl/MainThread.h"

namespace vt {

class TWinControl;
class TPopupMenu;
class TControlWidget;
class TControlEventBridge;

// ---- messages

enum : uint32_t {
  WM_NULL = 0, WM_SIZE = 0x0005, WM_SETFOCUS = 0x0007, WM_KILLFOCUS = 0x0008, WM_PAINT = 0x000F,
  WM_CLOSE = 0x0010, WM_ERASEBKGND = 0x0014, WM_SETCURSOR = 0x0020, WM_GETDLGCODE = 0x0087,
  WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101, WM_CHAR = 0x0102, WM_TIMER = 0x0113,
  WM_MOUSEMOVE = 0x0200, WM_LBUTTONDOWN = 0x0201, WM_LBUTTONUP = 0x0202, WM_LBUTTONDBLCLK = 0x0203,
  WM_RBUTTONDOWN = 0x0204, WM_RBUTTONUP = 0x0205, WM_MBUTTONDOWN = 0x0207, WM_MBUTTONUP = 0x0208,
  WM_MOUSEWHEEL = 0x020A, WM_CAPTURECHANGED = 0x0215, WM_ENTERMENULOOP = 0x0211, WM_EXITMENULOOP = 0x0212,
  CM_BASE = 0xB000, CM_ACTIVATE = CM_BASE + 0, CM_DEACTIVATE = CM_BASE + 1, CM_ENABLEDCHANGED = CM_BASE + 3,
  CM_FONTCHANGED = CM_BASE + 9, CM_COLORCHANGED = CM_BASE + 10, CM_VISIBLECHANGED = CM_BASE + 16,
  CM_TEXTCHANGED = CM_BASE + 18, CM_MOUSEENTER = CM_BASE + 19, CM_MOUSELEAVE = CM_BASE + 20,
  CM_RELEASE = CM_BASE + 33, CM_HINTSHOW = CM_BASE + 48, CM_CANCELMODE = CM_BASE + 4,
};

enum : int64_t { DLGC_WANTARROWS = 1, DLGC_WANTTAB = 2, DLGC_WANTALLKEYS = 4, DLGC_WANTCHARS = 0x80 };

// ---- input

enum TMouseButton { mbLeft, mbRight, mbMiddle };
using TShiftState = uint16_t;
enum : TShiftState { ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32, ssDouble = 64 };

// Virtual-key codes.
enum : uint16_t {
  VK_LBUTTON = 0x01, VK_RBUTTON = 0x02, VK_CANCEL = 0x03, VK_MBUTTON = 0x04, VK_BACK = 0x08, VK_TAB = 0x09,
  VK_CLEAR = 0x0C, VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_MENU = 0x12, VK_PAUSE = 0x13,
  VK_CAPITAL = 0x14, VK_ESCAPE = 0x1B, VK_SPACE = 0x20, VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23,
  VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_SNAPSHOT = 0x2C,
  VK_INSERT = 0x2D, VK_DELETE = 0x2E, VK_HELP = 0x2F, VK_LWIN = 0x5B, VK_RWIN = 0x5C, VK_APPS = 0x5D,
  VK_NUMPAD0 = 0x60, VK_MULTIPLY = 0x6A, VK_ADD = 0x6B, VK_SEPARATOR = 0x6C, VK_SUBTRACT = 0x6D,
  VK_DECIMAL = 0x6E, VK_DIVIDE = 0x6F, VK_F1 = 0x70, VK_F2, VK_F3, VK_F4, VK_F5, VK_F6, VK_F7, VK_F8,
  VK_F9, VK_F10, VK_F11, VK_F12, VK_NUMLOCK = 0x90, VK_SCROLL = 0x91,
  VK_OEM_1 = 0xBA, VK_OEM_PLUS = 0xBB, VK_OEM_COMMA = 0xBC, VK_OEM_MINUS = 0xBD, VK_OEM_PERIOD = 0xBE,
  VK_OEM_2 = 0xBF, VK_OEM_3 = 0xC0, VK_OEM_4 = 0xDB, VK_OEM_5 = 0xDC, VK_OEM_6 = 0xDD, VK_OEM_7 = 0xDE,
};

// The virtual-key code of a Qt key (letters and digits are their upper-case ASCII), 0 if none.
uint16_t VirtualKeyFromQt(int qtKey, bool keypad = false);
TShiftState ShiftStateFromQt(Qt::KeyboardModifiers mods, Qt::MouseButtons buttons = Qt::NoButton);
// Negative when the key (or mouse button) is down, like the platform's GetKeyState. Keys are
// tracked from every key event the application sees; a test may set them with SetKeyStateForTest.
int16_t GetKeyState(int vk);
void SetKeyStateForTest(int vk, bool down);
void TrackKeyState(int vk, bool down);

using TCursor = int16_t;
enum : TCursor {
  crDefault = 0, crNone = -1, crArrow = -2, crCross = -3, crIBeam = -4, crSizeNESW = -6, crSizeNS = -7,
  crSizeNWSE = -8, crSizeWE = -9, crUpArrow = -10, crHourGlass = -11, crDrag = -12, crNoDrop = -13,
  crHSplit = -14, crVSplit = -15, crMultiDrag = -16, crSQLWait = -17, crNo = -18, crAppStart = -19,
  crHelp = -20, crHandPoint = -21, crSizeAll = -22, crSize = -22,
};
Qt::CursorShape QtCursorShape(TCursor c);

using TMouseEvent = std::function<void(TObject* sender, TMouseButton button, TShiftState shift, int32_t x, int32_t y)>;
using TMouseMoveEvent = std::function<void(TObject* sender, TShiftState shift, int32_t x, int32_t y)>;
using TMouseWheelEvent = std::function<void(TObject* sender, TShiftState shift, int32_t wheelDelta, TPoint mousePos, bool& handled)>;
using TKeyEvent = std::function<void(TObject* sender, uint16_t& key, TShiftState shift)>;
using TKeyPressEvent = std::function<void(TObject* sender, Char& key)>;

// Drag and drop between controls of this process. The source calls BeginDrag; from then on the
// mouse is the drag's: each move offers the drag to the control under the cursor (DragOver, with
// dsDragEnter and dsDragLeave when the cursor crosses into and out of a control), the cursor shows
// the source's DragCursor where the target accepts and crNoDrop elsewhere, the left release drops
// on an accepting target (DragDrop) and Escape cancels; either way the source hears DoEndDrag with
// the target (null when nothing took the drop). A control freed during the drag leaves it quietly.
enum TDragState { dsDragEnter, dsDragLeave, dsDragMove };
using TDragOverEvent =
    std::function<void(TObject* sender, TObject* source, int32_t x, int32_t y, TDragState state, bool& accept)>;
using TDragDropEvent = std::function<void(TObject* sender, TObject* source, int32_t x, int32_t y)>;
using TEndDragEvent = std::function<void(TObject* sender, TObject* target, int32_t x, int32_t y)>;

// The request of CM_HINTSHOW (its LParam points to one): a handler may change the text, the
// position and the rectangle within which the hint stays up; a result of non-zero hides the hint.
struct THintInfo {
  class TControl* HintControl = nullptr;
  TPoint CursorPos;  // client coordinates
  TRect CursorRect;
  TPoint HintPos;    // screen coordinates
  int32_t HintMaxWidth = 0;
  String HintStr;
  int32_t HideTimeout = 0;
  int32_t ReshowTimeout = 0;
};

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TAlignment { taLeftJustify, taRightJustify, taCenter };
enum TTextLayout { tlTop, tlCenter, tlBottom };

// Owner-drawing states of list and menu items.
using TOwnerDrawState = uint16_t;
enum : TOwnerDrawState {
  odSelected = 1, odGrayed = 2, odDisabled = 4, odChecked = 8, odFocused = 16, odDefault = 32, odHotLight = 64,
  odInactive = 128, odNoAccel = 256, odNoFocusRect = 512, odComboBoxEdit = 4096,
};

// What a control does with its input and painting (the platform's ControlStyle).
using TControlStyle = uint32_t;
enum : TControlStyle {
  csAcceptsControls = 1, csCaptureMouse = 2, csClickEvents = 8, csFramed = 16, csSetCaption = 32,
  csOpaque = 64, csDoubleClicks = 128, csFixedWidth = 256, csFixedHeight = 512, csReplicatable = 2048,
  csNoStdEvents = 4096, csDisplayDragImage = 8192, csReflector = 16384, csActionClient = 32768, csMenuEvents = 65536,
};

// The edges of its parent a control keeps its distance to when the parent is resized: anchored
// on both sides of an axis it stretches, on the far side only it moves, on neither side its centre
// keeps its place in proportion.
enum TAnchorKind : uint8_t { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = uint8_t;

// Limits of a control's size; 0 is no limit. A window gets them as its Qt minimum and maximum size.
struct TSizeConstraints {
  int32_t MinWidth = 0;
  int32_t MinHeight = 0;
  int32_t MaxWidth = 0;
  int32_t MaxHeight = 0;
  bool operator==(const TSizeConstraints&) const = default;
};

// The context-menu request: mousePos in client coordinates, (-1, -1) from the keyboard; a handler
// that sets handled shows no popup menu.
using TContextPopupEvent = std::function<void(TObject* sender, TPoint mousePos, bool& handled)>;

// ---- controls

class TControl : public TComponent, public TMessageTarget {
  VT_CLASS(TControl, TComponent)
 public:
  explicit TControl(TComponent* owner);
  ~TControl() override;

  TWinControl* Parent() const { return FParent; }
  virtual void SetParent(TWinControl* parent);

  int32_t Left() const { return FLeft; }
  int32_t Top() const { return FTop; }
  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  void SetLeft(int32_t v) { SetBounds(v, FTop, FWidth, FHeight); }
  void SetTop(int32_t v) { SetBounds(FLeft, v, FWidth, FHeight); }
  void SetWidth(int32_t v) { SetBounds(FLeft, FTop, v, FHeight); }
  void SetHeight(int32_t v) { SetBounds(FLeft, FTop, FWidth, v); }
  virtual void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height);
  TRect BoundsRect() const { return Bounds(FLeft, FTop, FWidth, FHeight); }
  virtual TRect ClientRect() const { return {0, 0, FWidth, FHeight}; }
  int32_t ClientWidth() const { return ClientRect().Width(); }
  int32_t ClientHeight() const { return ClientRect().Height(); }
  TAlign Align() const { return FAlign; }
  void SetAlign(TAlign a);
  TAnchors Anchors() const { return FAnchors; }
  void SetAnchors(TAnchors v);
  const TSizeConstraints& Constraints() const { return FConstraints; }
  // Applies the limits at once (the size is clamped into them).
  void SetConstraints(const TSizeConstraints& v);

  bool Visible() const { return FVisible; }
  virtual void SetVisible(bool v);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  // Visible with every parent visible.
  bool Showing() const;
  bool Enabled() const { return FEnabled; }
  virtual void SetEnabled(bool v);

  const String& Caption() const { return FText; }
  void SetCaption(const String& v) { SetText(v); }
  const String& Text() const { return FText; }
  void SetText(const String& v);
  TColor Color() const { return FColor; }
  // An own colour: ParentColor goes off.
  void SetColor(TColor c);
  // With ParentColor the control takes its parent's colour, now and whenever the parent's changes.
  bool ParentColor() const { return FParentColor; }
  void SetParentColor(bool v);
  TFont* Font() { return &FFont; }
  void SetFont(TFont* f) { FFont.Assign(f); }
  bool ParentFont() const { return FParentFont; }
  void SetParentFont(bool v);
  const String& Hint() const { return FHint; }
  void SetHint(const String& v) { FHint = v; }
  // Whether the control shows its hint; with ParentShowHint (the default) the parent's setting
  // holds, up to the form. Setting ShowHint turns ParentShowHint off.
  bool ShowHint() const;
  void SetShowHint(bool v);
  bool ParentShowHint() const { return FParentShowHint; }
  void SetParentShowHint(bool v) { FParentShowHint = v; }
  TCursor Cursor() const { return FCursor; }
  void SetCursor(TCursor c);
  TPopupMenu* PopupMenu() const { return FPopupMenu; }
  void SetPopupMenu(TPopupMenu* m);
  // Without csDoubleClicks a double click arrives as a second press; without csClickEvents no
  // Click; csOpaque tells Qt the control paints its whole area.
  TControlStyle ControlStyle() const { return FControlStyle; }
  void SetControlStyle(TControlStyle s);

  // The mouse capture: while set, all mouse input goes to this control.
  bool MouseCapture() const;
  void SetMouseCapture(bool v);
  // Pixels per inch the control is shown at: the override when one is set (tests render at 96
  // and 144 offscreen), else the widget's logical resolution.
  int32_t CurrentPPI() const;
  void SetPPIOverride(int32_t ppi) { FPPIOverride = ppi; }

  TPoint ClientToScreen(TPoint p) const;
  TPoint ScreenToClient(TPoint p) const;
  void Invalidate();
  void Repaint();
  void Update();
  void BringToFront();

  // Runs the message through WndProc at once; returns its Result.
  int64_t Perform(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);
  // Posts the message to the control; any thread. From the main thread it is a custom event to
  // the control's own widget, from others it goes through the main-thread queue by handle; both
  // run from the main loop and are dropped when the control is freed first.
  void PostMessage(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);
  // Window timer: WM_TIMER with the id every interval milliseconds until KillTimer.
  void SetTimer(uint32_t id, uint32_t intervalMs);
  void KillTimer(uint32_t id);

  // Drag and drop (see TDragState). BeginDrag(false) waits until the cursor has moved threshold
  // pixels (negative: 5) from where it was called before the drag starts; a release before that
  // ends it without a drag. A second BeginDrag while a drag runs does nothing.
  TCursor DragCursor() const { return FDragCursor; }
  void SetDragCursor(TCursor c) { FDragCursor = c; }
  void BeginDrag(bool immediate, int32_t threshold = -1);
  bool Dragging() const;
  // Ends this control's drag: dropped on the target under the cursor (when it accepts), or cancelled.
  void EndDrag(bool drop);
  // The control a drag at the screen point would be offered to (windows transparent for input skipped).
  static TControl* DragTargetAt(TPoint screen);
  TDragOverEvent OnDragOver;
  TDragDropEvent OnDragDrop;
  TEndDragEvent OnEndDrag;

  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;
  TMouseEvent OnMouseDown;
  TMouseEvent OnMouseUp;
  TMouseMoveEvent OnMouseMove;
  TMouseWheelEvent OnMouseWheel;
  TNotifyEvent OnMouseEnter;
  TNotifyEvent OnMouseLeave;
  TNotifyEvent OnResize;
  TContextPopupEvent OnContextPopup;

  QWidget* Widget() const;
  // The control whose widget this is, or null.
  static TControl* FromWidget(const QWidget* w);

  // Platform-layer entry points called by the widget bridge.
  virtual void WndProc(TMessage& message);
  void HandleMessage(TMessage& message) override { WndProc(message); }
  virtual void MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y);
  virtual void MouseMove(TShiftState shift, int32_t x, int32_t y);
  virtual void MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y);
  virtual void Click();
  virtual void DblClick();
  // True when handled (the event's, else the default's).
  virtual bool DoMouseWheel(TShiftState shift, int32_t wheelDelta, TPoint mousePos);
  virtual void Paint() {}
  virtual void Resize();
  // Drag and drop, in client coordinates: accept starts true only when OnDragOver is assigned.
  virtual void DragOver(TObject* source, int32_t x, int32_t y, TDragState state, bool& accept);
  virtual void DragDrop(TObject* source, int32_t x, int32_t y);
  virtual void DoEndDrag(TObject* target, int32_t x, int32_t y);
  // Called when the Qt widget asks to paint: binds the canvas to the painter.
  virtual void PaintWidget(QPainter* painter);
  // The context-menu request at a screen point (right click, or the menu key with the cursor
  // where it is): OnContextPopup first, with the point in client coordinates; unless it handled
  // the request, the popup menu shows there.
  virtual void DoContextPopup(TPoint mousePos, bool& handled);
  // Window events of top-level controls (forms).
  virtual void WidgetCloseRequest(bool& accept) { accept = true; }
  virtual void WidgetShown() {}
  virtual void WidgetHidden() {}
  virtual void WidgetActivationChanged(bool) {}

 protected:
  // The widget the control lives in; a subclass may make its own kind (called once, lazily).
  virtual QWidget* CreateWidget();
  void SetWidgetAttributes(QWidget* w);
  void Notification(TComponent* component, TOperation operation) override;
  void FontChanged();

 private:
  friend class TControlWidget;
  friend class TControlEventBridge;
  friend class TWinControl;
  friend class TCustomForm;
  void ApplyBounds();
  void DoApplyVisible();
  // The size clamped into the constraints.
  void Constrain(int32_t& width, int32_t& height) const;
  void ApplyConstraintsToWindow();
  // Remembers the bounds against the parent's current client size, for the anchors.
  void UpdateAnchorRules();
  // Follows the parent's new client size by the anchors.
  void AnchorToParent();
  void ParentColorChanged();
  mutable QWidget* FWidget = nullptr;
  TControlEventBridge* FBridge = nullptr;
  TWinControl* FParent = nullptr;
  int32_t FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;
  TAlign FAlign = alNone;
  TAnchors FAnchors = akLeft | akTop;
  TSizeConstraints FConstraints;
  // The bounds and the parent's client size they were set against (see UpdateAnchorRules).
  TRect FAnchorBounds;
  TSize FAnchorParentSize;
  bool FAnchoring = false;
  bool FParentColor = false;
  bool FParentShowHint = true;
  bool FVisible = true;
  bool FEnabled = true;
  bool FParentFont = true;
  bool FShowHint = false;
  String FText;
  TColor FColor = clBtnFace;
  TFont FFont;
  String FHint;
  TCursor FCursor = crDefault;
  TCursor FDragCursor = crDrag;
  TPopupMenu* FPopupMenu = nullptr;
  TControlStyle FControlStyle = csCaptureMouse | csClickEvents | csSetCaption | csDoubleClicks;
  std::unordered_map<uint32_t, int> FTimers;  // our id -> Qt timer id
  bool FInDestructor = false;
  int32_t FPPIOverride = 0;
};

class TWinControl : public TControl {
  VT_CLASS(TWinControl, TControl)
 public:
  explicit TWinControl(TComponent* owner);
  // Frees the child controls first, as the platform does.
  ~TWinControl() override;

  int32_t ControlCount() const { return static_cast<int32_t>(FControls.size()); }
  TControl* Controls(int32_t i) const { return FControls.at(static_cast<size_t>(i)); }
  void InsertControl(TControl* c);
  void RemoveControl(TControl* c);
  // Called after a child control was inserted or changed its bounds (auto-sizing containers).
  virtual void ControlBoundsChanged(TControl*) {}

  bool TabStop() const { return FTabStop; }
  void SetTabStop(bool v);
  // The place among the parent's windowed controls that Tab goes through, from 0; a value past
  // the end moves the control last. Each new windowed control comes last. Tab visits a window's
  // controls depth first in this order (the controls of a container right after the container).
  int32_t TabOrder() const;
  void SetTabOrder(int32_t v);
  // The child windowed controls in tab order.
  const std::vector<TWinControl*>& TabList() const { return FTabList; }
  // A margin of this many pixels inside the control's edges that belongs to no child: the client
  // area (ClientRect, the children's origin) lies within it.
  int32_t BorderWidth() const { return FBorderWidth; }
  void SetBorderWidth(int32_t v);
  TRect ClientRect() const override;
  bool Focused() const;
  virtual bool CanFocus() const;
  virtual void SetFocus();
  bool DoubleBuffered() const { return FDoubleBuffered; }
  void SetDoubleBuffered(bool v) { FDoubleBuffered = v; }
  // The message-target handle (the original's window handle) and whether it exists: always here.
  THandle Handle() const { return TMessageTarget::Handle(); }
  bool HandleAllocated() const { return true; }
  // The widget the children's widgets are placed in (a scrolling control's content area).
  virtual QWidget* ClientWidget() const { return Widget(); }
  // Lays out the aligned children (alTop, alBottom, alLeft, alRight, alClient).
  void Realign();

  TKeyEvent OnKeyDown;
  TKeyEvent OnKeyUp;
  TKeyPressEvent OnKeyPress;
  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;

  virtual void KeyDown(uint16_t& key, TShiftState shift);
  virtual void KeyUp(uint16_t& key, TShiftState shift);
  virtual void KeyPress(Char& key);
  virtual void DoEnter();
  virtual void DoExit();
  void Resize() override;
  void WndProc(TMessage& message) override;

 private:
  friend class TControl;
  // Puts the Qt focus chain of the whole window in tab order.
  void UpdateTabChain();
  void AppendTabChain(std::vector<QWidget*>& chain) const;
  std::vector<TControl*> FControls;
  std::vector<TWinControl*> FTabList;
  int32_t FBorderWidth = 0;
  bool FTabStop = false;
  bool FDoubleBuffered = false;
};

// A windowed control that paints itself on its Canvas in Paint.
class TCustomControl : public TWinControl {
  VT_CLASS(TCustomControl, TWinControl)
 public:
  explicit TCustomControl(TComponent* owner);
  TCanvas* Canvas() { return &FCanvas; }
  void PaintWidget(QPainter* painter) override;

 private:
  TCanvas FCanvas;
};

// A non-windowed control with a Canvas (here too it has a widget, which takes no focus).
class TGraphicControl : public TControl {
  VT_CLASS(TGraphicControl, TControl)
 public:
  explicit TGraphicControl(TComponent* owner);
  TCanvas* Canvas() { return &FCanvas; }
  void PaintWidget(QPainter* painter) override;

 private:
  TCanvas FCanvas;
};

}  // namespace vt
