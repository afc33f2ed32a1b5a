/*
 * Keeps the state of a progress bar, a status bar and a tool bar in plain fields and carries it to
 * the screen in two ways. The first two push their fields into Qt widgets: a QProgressBar, and a
 * row of QLabels that matches the panel list by position. The tool bar paints its buttons itself:
 * setters that affect size or place run LayoutButtons, which stores each button's bounds, and
 * painting, hit-testing and the menu position all read those bounds. Bar and buttons point at each
 * other without ownership, so whichever goes first must clear the other's pointer.
 */
#include "platform/gui/ComCtrls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <algorithm>

#include "platform/rtl/DateUtils.h"

#include "platform/gui/ImgList.h"

namespace vt {

VT_IMPLEMENT_CLASS(TProgressBar, TWinControl)

TProgressBar::TProgressBar(TComponent* owner) : TWinControl(owner) {}

QWidget* TProgressBar::CreateWidget() {
  auto* bar = new QProgressBar();
  bar->setTextVisible(false);
  bar->setRange(FMin, FMax);
  bar->setValue(FPosition);
  return bar;
}

// Qt shows a range of 0 to 0 as a busy bar. The real range and position stay in the fields, so
// leaving the marquee style brings them back.
void TProgressBar::Apply() {
  auto* bar = qobject_cast<QProgressBar*>(Widget());
  if (!bar) return;
  if (FStyle == pbstMarquee) {
    bar->setRange(0, 0);
  } else {
    bar->setRange(FMin, FMax);
    bar->setValue(FPosition);
  }
}

void TProgressBar::SetMin(int32_t v) {
  FMin = v;
  // The other limit moves along so that FMin <= FMax holds, which std::clamp requires. With 0..100
  // and position 30, SetMin(150) gives 150..150 and position 150.
  if (FMax < FMin) FMax = FMin;
  FPosition = std::clamp(FPosition, FMin, FMax);
  Apply();
}

void TProgressBar::SetMax(int32_t v) {
  FMax = v;
  if (FMin > FMax) FMin = FMax;
  FPosition = std::clamp(FPosition, FMin, FMax);
  Apply();
}

void TProgressBar::SetPosition(int32_t v) {
  FPosition = std::clamp(v, FMin, FMax);
  Apply();
}

void TProgressBar::StepIt() {
  // As the platform's bar: past the end it starts again from the beginning.
  int32_t next = FPosition + FStep;
  // The first step past the end lands on FMin. With 0..100, position 95 and step 10, next is 105
  // and becomes 0 + (105 - 100 - 1) % 101 = 4. The modulus keeps a step longer than the whole
  // range inside it.
  if (next > FMax) next = FMin + (next - FMax - 1) % std::max(1, FMax - FMin + 1);
  SetPosition(next);
}

void TProgressBar::SetStyle(TProgressBarStyle v) {
  FStyle = v;
  Apply();
}

// ---- status bar

VT_IMPLEMENT_CLASS(TStatusBar, TWinControl)

void TStatusPanel::SetText(const String& v) {
  FText = v;
  FBar->RefreshPanels();
}

void TStatusPanel::SetWidth(int32_t v) {
  FWidth = std::max(0, v);
  FBar->Rebuild();
}

void TStatusPanel::SetAlignment(TAlignment v) {
  FAlignment = v;
  FBar->Rebuild();
}

void TStatusPanel::SetStyle(TStatusPanelStyle v) {
  FStyle = v;
  FBar->Rebuild();
}

String TStatusPanel::ShownText() const { return FStyle == psDateTime ? TStatusBar::DateTimePanelText() : FText; }

TStatusBar::TStatusBar(TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 200, 19);
  SetAlign(alBottom);
}

// The timer has no Qt parent and its lambda holds this bar, so it must end with the bar or a later
// tick would reach a destroyed object.
TStatusBar::~TStatusBar() { delete FClock; }

TStatusPanel* TStatusBar::AddPanel() {
  // The panel's constructor is private, open to this class as a friend, so std::make_unique could
  // not call it. The bar owns the panel; callers get a plain pointer.
  FPanels.push_back(std::unique_ptr<TStatusPanel>(new TStatusPanel(this)));
  Rebuild();
  return FPanels.back().get();
}

String TStatusBar::DateTimePanelText() { return FormatDateTime(u"ddddd tt", Now()); }

QWidget* TStatusBar::CreateWidget() {
  auto* w = new QWidget();
  // Passing w installs the layout on the widget and gives it ownership; Rebuild and RefreshPanels
  // find it again through Widget()->layout().
  auto* layout = new QHBoxLayout(w);
  layout->setContentsMargins(0, 2, 0, 0);
  layout->setSpacing(2);
  return w;
}

// One sunken label per panel, made again whenever the panel list or a panel's width, alignment or
// style changes (rare); text changes only set the labels' texts.
void TStatusBar::Rebuild() {
  QWidget* w = Widget();
  auto* layout = qobject_cast<QHBoxLayout*>(w->layout());
  while (QLayoutItem* item = layout->takeAt(0)) {
    // takeAt only detaches the item, and deleting a layout item does not delete its widget, so the
    // old label needs its own delete.
    delete item->widget();
    delete item;
  }
  bool clock = false;
  for (size_t i = 0; i < FPanels.size(); ++i) {
    const TStatusPanel& p = *FPanels[i];
    auto* label = new QLabel(w);
    label->setFrameShape(QFrame::Panel);
    label->setFrameShadow(QFrame::Sunken);
    label->setAlignment(Qt::AlignVCenter | (p.FAlignment == taCenter         ? Qt::AlignHCenter
                                            : p.FAlignment == taRightJustify ? Qt::AlignRight
                                                                             : Qt::AlignLeft));
    const bool last = i + 1 == FPanels.size();
    if (last) {
      label->setMinimumWidth(p.FWidth);
      // Ignored makes the layout disregard the label's size hint, so a long text does not force
      // the bar wider; the stretch of 1 below gives this label the remaining width.
      label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    } else {
      label->setFixedWidth(p.FWidth);
    }
    layout->addWidget(label, last ? 1 : 0);
    clock = clock || p.FStyle == psDateTime;
  }
  // The timer exists only while at least one panel shows the time, so a bar of plain text panels
  // has no tick every second.
  if (clock && !FClock) {
    FClock = new QTimer();
    QObject::connect(FClock, &QTimer::timeout, [this] { RefreshPanels(); });
    FClock->start(1000);
  } else if (!clock && FClock) {
    delete FClock;
    FClock = nullptr;
  }
  // The new labels are still without text at this point.
  RefreshPanels();
}

void TStatusBar::RefreshPanels() {
  QLayout* layout = Widget()->layout();
  // Label i belongs to panel i, because Rebuild adds them in list order. The second bound keeps
  // the loop within the labels that exist.
  for (size_t i = 0; i < FPanels.size() && static_cast<int>(i) < layout->count(); ++i)
    if (auto* label = qobject_cast<QLabel*>(layout->itemAt(static_cast<int>(i))->widget()))
      label->setText(ToQString(FPanels[i]->ShownText()));
}

// ---- tool bar

VT_IMPLEMENT_CLASS(TToolButton, TComponent)
VT_IMPLEMENT_CLASS(TToolBar, TCustomControl)

// ---- buttons

TToolButton::~TToolButton() {
  // Action, menu and bar each hold a pointer to this button, so it must leave all three before it
  // is gone.
  if (FAction) FAction->RemoveClient(this);
  if (FDropdownMenu) FDropdownMenu->RemoveFreeNotification(this);
  if (FToolBar) FToolBar->RemoveButton(this);
}

void TToolButton::SetToolBar(TToolBar* bar) {
  if (bar == FToolBar) return;
  // Leaving the old bar comes first: RemoveButton sets FToolBar to null, which would undo the link
  // that InsertButton makes.
  if (FToolBar) FToolBar->RemoveButton(this);
  if (bar) bar->InsertButton(this);
}

void TToolButton::Changed() {
  if (FToolBar) {
    FToolBar->LayoutButtons();
    FToolBar->Invalidate();
  }
}

void TToolButton::SetCaption(const String& v) {
  if (v == FCaption) return;
  FCaption = v;
  Changed();
}

void TToolButton::SetImageIndex(int32_t v) {
  if (v == FImageIndex) return;
  FImageIndex = v;
  Changed();
}

void TToolButton::SetStyle(TToolButtonStyle v) {
  if (v == FStyle) return;
  FStyle = v;
  Changed();
}

void TToolButton::SetDown(bool v) {
  if (v == FDown) return;
  FDown = v;
  if (v && FGrouped && FToolBar) {
    // A grouped button going down releases the other grouped buttons next to it.
    const int32_t i = Index();
    for (int32_t step : {-1, 1})
      for (int32_t j = i + step; j >= 0 && j < FToolBar->ButtonCount(); j += step) {
        TToolButton* b = FToolBar->Buttons(j);
        // The group has no list of its own; it is the unbroken run of grouped buttons of the same
        // style around this one. With grouped check buttons 0, 1 and 2, a separator at 3 and
        // grouped ones at 4 and 5, pressing 1 releases 0 and 2 but not 4 or 5.
        if (!b->FGrouped || b->FStyle != FStyle) break;
        // Written directly rather than through SetDown, as one Invalidate at the end covers the
        // whole run.
        b->FDown = false;
      }
  }
  if (FToolBar) FToolBar->Invalidate();
}

void TToolButton::SetEnabled(bool v) {
  if (v == FEnabled) return;
  FEnabled = v;
  if (FToolBar) FToolBar->Invalidate();
}

void TToolButton::SetVisible(bool v) {
  if (v == FVisible) return;
  FVisible = v;
  Changed();
}

void TToolButton::SetAutoSize(bool v) {
  if (v == FAutoSize) return;
  FAutoSize = v;
  Changed();
}

void TToolButton::SetSeparatorWidth(int32_t v) {
  if (v == FSeparatorWidth) return;
  FSeparatorWidth = v;
  Changed();
}

void TToolButton::SetDropdownMenu(TPopupMenu* m) {
  // Unregistering comes before registering, so setting the same menu again leaves the button
  // registered.
  if (FDropdownMenu) FDropdownMenu->RemoveFreeNotification(this);
  FDropdownMenu = m;
  if (m) m->FreeNotification(this);
}

void TToolButton::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // The menu is not owned; this keeps the pointer from outliving it.
  if (operation == opRemove && component == FDropdownMenu) FDropdownMenu = nullptr;
}

int32_t TToolButton::Index() const {
  if (!FToolBar) return -1;
  const auto& v = FToolBar->FButtons;
  const auto it = std::find(v.begin(), v.end(), this);
  return it == v.end() ? -1 : static_cast<int32_t>(it - v.begin());
}

void TToolButton::Click() {
  // Down changes before the action or OnClick runs, so a handler already reads the new state.
  if (FStyle == tbsCheck) SetDown(FGrouped ? true : !FDown);
  if (FAction) {
    FAction->Execute();
    return;
  }
  if (OnClick) OnClick(this);
}

void TToolButton::SetAction(TBasicAction* a) { LinkActionClient(this, FAction, a); }

void TToolButton::ActionChanged(TBasicAction* action) {
  // An action that is not a TAction changes nothing here, since the properties copied below are
  // read from that class.
  auto* a = dynamic_cast<TAction*>(action);
  if (!a) return;
  SetCaption(a->Caption());
  SetHint(a->Hint());
  SetImageIndex(a->ImageIndex());
  SetEnabled(a->Enabled());
  SetVisible(a->Visible());
  if (FStyle == tbsCheck) SetDown(a->Checked());
}

void TToolButton::ActionFreed(TBasicAction* action) {
  if (FAction == action) FAction = nullptr;
}

// ---- bar

TToolBar::TToolBar(TComponent* owner) : TCustomControl(owner) {
  SetBounds(0, 0, 150, 29);
}

TToolBar::~TToolBar() {
  if (FImages) FImages->RemoveFreeNotification(this);
  // The bar does not own its buttons. Without this a button that outlives the bar would call
  // RemoveButton on a destroyed object.
  for (TToolButton* b : FButtons) b->FToolBar = nullptr;
}

void TToolBar::InsertButton(TToolButton* b) {
  FButtons.push_back(b);
  b->FToolBar = this;
  LayoutButtons();
  Invalidate();
}

void TToolBar::RemoveButton(TToolButton* b) {
  FButtons.erase(std::remove(FButtons.begin(), FButtons.end(), b), FButtons.end());
  b->FToolBar = nullptr;
  // These three pointers may name the button being removed, and painting and mouse handling would
  // go on using them.
  if (FHotButton == b) FHotButton = nullptr;
  if (FPressedButton == b) FPressedButton = nullptr;
  if (FMenuButton == b) FMenuButton = nullptr;
  LayoutButtons();
  Invalidate();
}

void TToolBar::SetButtonWidth(int32_t v) {
  FButtonWidth = v;
  LayoutButtons();
  Invalidate();
}

void TToolBar::SetButtonHeight(int32_t v) {
  FButtonHeight = v;
  LayoutButtons();
  Invalidate();
}

void TToolBar::SetImages(TCustomImageList* v) {
  if (FImages) FImages->RemoveFreeNotification(this);
  FImages = v;
  if (v) v->FreeNotification(this);
  LayoutButtons();
  Invalidate();
}

void TToolBar::SetList(bool v) {
  FList = v;
  LayoutButtons();
  Invalidate();
}

void TToolBar::SetShowCaptions(bool v) {
  FShowCaptions = v;
  LayoutButtons();
  Invalidate();
}

void TToolBar::Notification(TComponent* component, TOperation operation) {
  TCustomControl::Notification(component, operation);
  if (operation == opRemove && component == FImages) FImages = nullptr;
}

// Measures with the bar's own font, the one DefaultDrawButton paints with, so the result fits the
// painted caption. It is 0 when captions are off or the button has none.
int32_t TToolBar::ButtonTextWidth(TToolButton* b) {
  if (!FShowCaptions || b->Caption().empty()) return 0;
  Canvas()->SetFont(Font());
  TRect r = Rect(0, 0, 0, 0);
  Canvas()->DrawText(b->Caption(), r, DT_CALCRECT | DT_SINGLELINE);
  return r.Width();
}

// Walks the buttons with a running x. With the default sizes, a plain button, a separator and a
// drop-down button get 0..23, 23..31 and 31..68, the last being 23 + 14 wide. A hidden button gets
// an empty rectangle and takes no room. The row does not wrap, so buttons may run past the bar's
// right edge.
void TToolBar::LayoutButtons() {
  int32_t x = 0;
  const int32_t imageWidth = FImages ? FImages->Width() : 0;
  for (TToolButton* b : FButtons) {
    if (!b->Visible()) {
      b->FBounds = Rect(x, 0, x, 0);
      continue;
    }
    int32_t w;
    if (b->Style() == tbsSeparator || b->Style() == tbsDivider) {
      w = b->SeparatorWidth();
    } else if (b->AutoSize() && FShowCaptions && FList) {
      w = imageWidth + ButtonTextWidth(b) + 8;
      if (b->Style() == tbsDropDown) w += kDropDownArrowWidth;
    } else {
      w = FButtonWidth;
      if (b->Style() == tbsDropDown) w += kDropDownArrowWidth;
    }
    b->FBounds = Bounds(x, 0, w, FButtonHeight);
    x += w;
  }
}

void TToolBar::Resize() {
  LayoutButtons();
  TCustomControl::Resize();
}

TToolButton* TToolBar::ButtonAtPos(TPoint p) const {
  for (TToolButton* b : FButtons)
    if (b->Visible() && b->BoundsRect().Contains(p)) return b;
  return nullptr;
}

// Combines the bar's mouse and menu state with the button's own flags: an enabled check button
// that is down and under the mouse gives cdsHot | cdsChecked = 64 + 8 = 72. A disabled button is
// never reported as hot, even while FHotButton points at it.
TCustomDrawState TToolBar::ButtonState(TToolButton* b) const {
  TCustomDrawState s = 0;
  if (!b->Enabled()) s |= cdsDisabled | cdsGrayed;
  if (b == FHotButton && b->Enabled()) s |= cdsHot;
  if (b == FPressedButton || b == FMenuButton) s |= cdsSelected;
  if (b->Down()) s |= cdsChecked;
  return s;
}

// The plain events count only before painting, the advanced ones at whichever stage is asked
// about, so an advanced handler alone is enough to get the post-paint call.
bool TToolBar::IsCustomDrawn(TCustomDrawTarget target, TCustomDrawStage stage) {
  if (target == dtControl) return (stage == cdPrePaint && OnCustomDraw) || OnAdvancedCustomDraw;
  if (target == dtItem) return (stage == cdPrePaint && OnCustomDrawButton) || OnAdvancedCustomDrawButton;
  return false;
}

bool TToolBar::CustomDraw(const TRect& rect, TCustomDrawStage stage) {
  bool defaultDraw = true;
  if (stage == cdPrePaint && OnCustomDraw) OnCustomDraw(this, rect, defaultDraw);
  // Both handlers share defaultDraw: the advanced one runs second, sees the plain one's answer and
  // can overrule it.
  if (OnAdvancedCustomDraw) OnAdvancedCustomDraw(this, rect, stage, defaultDraw);
  return defaultDraw;
}

bool TToolBar::CustomDrawButton(TToolButton* button, TCustomDrawState state, TCustomDrawStage stage,
                                TTBCustomDrawFlags& flags) {
  bool defaultDraw = true;
  if (stage == cdPrePaint && OnCustomDrawButton) OnCustomDrawButton(this, button, state, defaultDraw);
  if (OnAdvancedCustomDrawButton) OnAdvancedCustomDrawButton(this, button, state, stage, flags, defaultDraw);
  return defaultDraw;
}

// Paints back to front: background, then each visible button, then the control's post-paint stage
// on top. Refusing the default painting skips only that one step; the buttons and the post-paint
// stages still run. The answers from the post-paint calls are not used.
void TToolBar::Paint() {
  TCanvas* canvas = Canvas();
  const TRect client = ClientRect();
  bool defaultDraw = true;
  if (IsCustomDrawn(dtControl, cdPrePaint)) defaultDraw = CustomDraw(client, cdPrePaint);
  if (defaultDraw && !FTransparent) {
    canvas->Brush()->SetColor(Color());
    canvas->Brush()->SetStyle(bsSolid);
    canvas->FillRect(client);
  }
  for (TToolButton* b : FButtons) {
    if (!b->Visible()) continue;
    const TCustomDrawState state = ButtonState(b);
    // Starts at 0 for each button, and what a pre-paint handler sets is passed on to the same
    // button's post-paint call.
    TTBCustomDrawFlags flags = 0;
    bool drawButton = true;
    if (IsCustomDrawn(dtItem, cdPrePaint)) drawButton = CustomDrawButton(b, state, cdPrePaint, flags);
    if (drawButton) DefaultDrawButton(b, state);
    if (IsCustomDrawn(dtItem, cdPostPaint)) CustomDrawButton(b, state, cdPostPaint, flags);
  }
  if (IsCustomDrawn(dtControl, cdPostPaint)) CustomDraw(client, cdPostPaint);
}

void TToolBar::DefaultDrawButton(TToolButton* b, TCustomDrawState state) {
  TCanvas* canvas = Canvas();
  TRect r = b->BoundsRect();
  if (b->Style() == tbsSeparator || b->Style() == tbsDivider) {
    if (b->Style() == tbsDivider) {
      // A strip 2 pixels wide around the middle, of which only the left edge is drawn. A divider
      // at 23..31 gives 23 + 4 - 1 = 26 to 28.
      TRect line = Rect(r.Left + r.Width() / 2 - 1, r.Top + 2, r.Left + r.Width() / 2 + 1, r.Bottom - 2);
      DrawEdge(canvas, line, EDGE_ETCHED, BF_LEFT);
    }
    return;
  }
  // Pressed or down wins over hot, so a held button looks sunken although the mouse is over it.
  if (state & (cdsSelected | cdsChecked)) {
    DrawEdge(canvas, r, BDR_SUNKENOUTER, BF_RECT);
  } else if (state & cdsHot) {
    DrawEdge(canvas, r, BDR_RAISEDINNER, BF_RECT);
  }
  if (FImages && b->ImageIndex() >= 0)
    FImages->Draw(canvas, r.Left + (r.Width() - FImages->Width()) / 2, r.Top + (r.Height() - FImages->Height()) / 2,
                  b->ImageIndex(), b->Enabled());
  if (FShowCaptions && !b->Caption().empty()) {
    canvas->SetFont(Font());
    if (!b->Enabled()) canvas->Font()->SetColor(clGrayText);
    // A clear brush keeps the text from filling its background over what is already painted.
    canvas->Brush()->SetStyle(bsClear);
    canvas->DrawText(b->Caption(), r, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  }
}

void TToolBar::WndProc(TMessage& message) {
  if (message.Msg == CM_MOUSELEAVE && FHotButton) {
    FHotButton = nullptr;
    Invalidate();
  }
  TCustomControl::WndProc(message);
  // The buttons are no windows of their own: over a button, its hint is the one asked for, and
  // it stays up within the button.
  if (message.Msg == CM_HINTSHOW && message.LParam != 0 && message.Result == 0) {
    auto* info = reinterpret_cast<THintInfo*>(message.LParam);
    if (TToolButton* b = ButtonAtPos(info->CursorPos)) {
      info->HintStr = b->Hint();
      info->CursorRect = b->BoundsRect();
    }
  }
}

void TToolBar::MouseMove(TShiftState shift, int32_t x, int32_t y) {
  TToolButton* b = ButtonAtPos({x, y});
  // Separators and dividers count as empty space, so they never become the hot button.
  if (b && (b->Style() == tbsSeparator || b->Style() == tbsDivider)) b = nullptr;
  if (b != FHotButton) {
    FHotButton = b;
    Invalidate();
  }
  TCustomControl::MouseMove(shift, x, y);
}

void TToolBar::MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  TCustomControl::MouseDown(button, shift, x, y);
  if (button != mbLeft) return;
  TToolButton* b = ButtonAtPos({x, y});
  if (!b || !b->Enabled() || b->Style() == tbsSeparator || b->Style() == tbsDivider) return;
  // The arrow part of a drop-down button opens its menu at once.
  if (b->Style() == tbsDropDown && x >= b->BoundsRect().Right - kDropDownArrowWidth) {
    // The arrow part is the last 14 pixels: for a button at 31..68 it begins at x = 54. Such a
    // press never sets FPressedButton, so the release that follows causes no click.
    CheckMenuDropdown(b);
    return;
  }
  FPressedButton = b;
  Invalidate();
}

void TToolBar::MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  TCustomControl::MouseUp(button, shift, x, y);
  if (button != mbLeft || !FPressedButton) return;
  TToolButton* b = FPressedButton;
  // Cleared before Click, because the handler may run for long or remove the button, and the bar
  // should no longer count it as held.
  FPressedButton = nullptr;
  Invalidate();
  // Releasing anywhere but over the pressed button cancels the click.
  if (ButtonAtPos({x, y}) == b) b->Click();
}

bool TToolBar::CheckMenuDropdown(TToolButton* button) {
  if (!button || !button->DropdownMenu()) return false;
  TPopupMenu* menu = button->DropdownMenu();
  const TPoint at = ClientToScreen({button->Left(), button->BoundsRect().Bottom});
  // Set and painted before Popup, which returns only when the menu has closed, so that the button
  // looks pressed the whole time the menu is open.
  FMenuButton = button;
  Repaint();
  menu->SetPopupComponent(button);
  menu->Popup(at.X, at.Y);
  FMenuButton = nullptr;
  Invalidate();
  return true;
}

}  // namespace vt
