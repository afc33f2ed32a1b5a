// ComCtrls: the progress bar, the status bar and the tool bar.
//
// The progress bar is a QProgressBar. Position runs from Min to Max; the marquee style shows a
// busy bar without a position. Smooth is kept for the forms that set it (Qt's bar is always
// smooth).
//
// The status bar is a row of fixed panels (sunken labels) along its parent's bottom edge. Every
// panel but the last keeps its Width; the last takes the remaining width, at least its Width. A
// date-time panel shows the short date and the long time of now, refreshed every second.
//
// A TToolBar is a plain custom control that lays its buttons out from left to right and paints
// them itself; its buttons (TToolButton) are not windows of their own. Painting goes through the
// platform's custom-draw stages: when IsCustomDrawn answers true for the control (or an item) in
// a stage, CustomDraw (or CustomDrawButton) runs there and its result says whether the default
// painting follows. A drop-down button opens its DropdownMenu below itself through
// CheckMenuDropdown, which returns when the menu has closed. The hint asked for over a button is
// that button's. Main thread.
#pragma once

#include <memory>
#include <vector>

#include "platform/gui/ActnList.h"
#include "platform/gui/Menus.h"

class QTimer;

namespace vt {

enum TProgressBarStyle { pbstNormal, pbstMarquee };

class TProgressBar : public TWinControl {
  VT_CLASS(TProgressBar, TWinControl)
 public:
  explicit TProgressBar(TComponent* owner);
  int32_t Min() const { return FMin; }
  void SetMin(int32_t v);
  int32_t Max() const { return FMax; }
  void SetMax(int32_t v);
  int32_t Position() const { return FPosition; }
  // Kept within Min..Max.
  void SetPosition(int32_t v);
  void StepIt();
  int32_t Step() const { return FStep; }
  void SetStep(int32_t v) { FStep = v; }
  bool Smooth() const { return FSmooth; }
  void SetSmooth(bool v) { FSmooth = v; }
  TProgressBarStyle Style() const { return FStyle; }
  void SetStyle(TProgressBarStyle v);

 protected:
  QWidget* CreateWidget() override;

 private:
  void Apply();
  int32_t FMin = 0, FMax = 100, FPosition = 0, FStep = 10;
  bool FSmooth = false;
  TProgressBarStyle FStyle = pbstNormal;
};

enum TStatusPanelStyle { psText, psDateTime };

class TStatusBar;

class TStatusPanel {
 public:
  const String& Text() const { return FText; }
  void SetText(const String& v);
  int32_t Width() const { return FWidth; }
  void SetWidth(int32_t v);
  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment v);
  TStatusPanelStyle Style() const { return FStyle; }
  void SetStyle(TStatusPanelStyle v);
  // The text the panel shows now (the date-time panel's current text).
  String ShownText() const;

 private:
  friend class TStatusBar;
  explicit TStatusPanel(TStatusBar* bar) : FBar(bar) {}
  TStatusBar* FBar;
  String FText;
  int32_t FWidth = 50;
  TAlignment FAlignment = taLeftJustify;
  TStatusPanelStyle FStyle = psText;
};

class TStatusBar : public TWinControl {
  VT_CLASS(TStatusBar, TWinControl)
 public:
  // Aligned to the bottom, 19 pixels high, no panels.
  explicit TStatusBar(TComponent* owner);
  ~TStatusBar() override;
  int32_t PanelCount() const { return static_cast<int32_t>(FPanels.size()); }
  TStatusPanel* Panels(int32_t i) const { return FPanels.at(static_cast<size_t>(i)).get(); }
  TStatusPanel* AddPanel();
  // What a date-time panel shows now.
  static String DateTimePanelText();

 protected:
  QWidget* CreateWidget() override;

 private:
  friend class TStatusPanel;
  void Rebuild();
  void RefreshPanels();
  std::vector<std::unique_ptr<TStatusPanel>> FPanels;
  QTimer* FClock = nullptr;
};

class TToolBar;
class TCustomImageList;

enum TToolButtonStyle { tbsButton, tbsCheck, tbsDropDown, tbsSeparator, tbsDivider, tbsTextButton };
enum TCustomDrawTarget { dtControl, dtItem, dtSubItem };
enum TCustomDrawStage { cdPrePaint, cdPostPaint, cdPreErase, cdPostErase };
using TCustomDrawState = uint16_t;
enum : TCustomDrawState {
  cdsSelected = 1, cdsGrayed = 2, cdsDisabled = 4, cdsChecked = 8, cdsFocused = 16, cdsDefault = 32, cdsHot = 64,
  cdsMarked = 128, cdsIndeterminate = 256,
};
using TTBCustomDrawFlags = uint16_t;
enum : TTBCustomDrawFlags { tbNoEdges = 1, tbHiliteHotTrack = 2, tbNoOffset = 4, tbNoMark = 8, tbNoEtchedEffect = 16 };

class TToolButton : public TComponent, public TActionClient {
  VT_CLASS(TToolButton, TComponent)
 public:
  explicit TToolButton(TComponent* owner) : TComponent(owner) {}
  ~TToolButton() override;

  // The linked action: the button shows its caption, hint, image, enabled, checked (Down) and
  // visible state, and a click executes it in place of OnClick.
  TBasicAction* Action() const { return FAction; }
  void SetAction(TBasicAction* a);
  void ActionChanged(TBasicAction* action) override;
  void ActionFreed(TBasicAction* action) override;

  TToolBar* ToolBar() const { return FToolBar; }
  // Appends the button to the bar (null takes it off).
  void SetToolBar(TToolBar* bar);
  const String& Caption() const { return FCaption; }
  void SetCaption(const String& v);
  const String& Hint() const { return FHint; }
  void SetHint(const String& v) { FHint = v; }
  int32_t ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int32_t v);
  TToolButtonStyle Style() const { return FStyle; }
  void SetStyle(TToolButtonStyle v);
  bool Down() const { return FDown; }
  void SetDown(bool v);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v);
  bool Visible() const { return FVisible; }
  void SetVisible(bool v);
  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool v);
  bool Grouped() const { return FGrouped; }
  void SetGrouped(bool v) { FGrouped = v; }
  TPopupMenu* DropdownMenu() const { return FDropdownMenu; }
  void SetDropdownMenu(TPopupMenu* m);
  // The width of a separator or divider (8 at first).
  int32_t SeparatorWidth() const { return FSeparatorWidth; }
  void SetSeparatorWidth(int32_t v);
  // Laid out by the bar, in its client coordinates.
  TRect BoundsRect() const { return FBounds; }
  int32_t Left() const { return FBounds.Left; }
  int32_t Width() const { return FBounds.Width(); }
  int32_t Height() const { return FBounds.Height(); }
  int32_t Index() const;

  // A check button toggles Down (a grouped one only to down, releasing the others of its group);
  // then OnClick.
  virtual void Click();
  TNotifyEvent OnClick;

  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TToolBar;
  void Changed();
  TToolBar* FToolBar = nullptr;
  String FCaption, FHint;
  int32_t FImageIndex = -1;
  TToolButtonStyle FStyle = tbsButton;
  bool FDown = false, FEnabled = true, FVisible = true, FAutoSize = false, FGrouped = false;
  TPopupMenu* FDropdownMenu = nullptr;
  int32_t FSeparatorWidth = 8;
  TRect FBounds;
  TBasicAction* FAction = nullptr;
};

using TTBCustomDrawEvent = std::function<void(TToolBar* sender, const TRect& rect, bool& defaultDraw)>;
using TTBAdvancedCustomDrawEvent =
    std::function<void(TToolBar* sender, const TRect& rect, TCustomDrawStage stage, bool& defaultDraw)>;
using TTBCustomDrawBtnEvent =
    std::function<void(TToolBar* sender, TToolButton* button, TCustomDrawState state, bool& defaultDraw)>;
using TTBAdvancedCustomDrawBtnEvent =
    std::function<void(TToolBar* sender, TToolButton* button, TCustomDrawState state, TCustomDrawStage stage,
                       TTBCustomDrawFlags& flags, bool& defaultDraw)>;

class TToolBar : public TCustomControl {
  VT_CLASS(TToolBar, TCustomControl)
 public:
  explicit TToolBar(TComponent* owner);
  ~TToolBar() override;

  int32_t ButtonCount() const { return static_cast<int32_t>(FButtons.size()); }
  TToolButton* Buttons(int32_t i) const { return FButtons.at(static_cast<size_t>(i)); }
  int32_t ButtonWidth() const { return FButtonWidth; }
  void SetButtonWidth(int32_t v);
  int32_t ButtonHeight() const { return FButtonHeight; }
  void SetButtonHeight(int32_t v);
  TCustomImageList* Images() const { return FImages; }
  void SetImages(TCustomImageList* v);
  // Captions to the right of the images (else below them).
  bool List() const { return FList; }
  void SetList(bool v);
  bool ShowCaptions() const { return FShowCaptions; }
  void SetShowCaptions(bool v);
  bool Flat() const { return FFlat; }
  void SetFlat(bool v) { FFlat = v; Invalidate(); }
  bool Transparent() const { return FTransparent; }
  void SetTransparent(bool v) { FTransparent = v; Invalidate(); }
  TColor GradientStartColor() const { return FGradientStartColor; }
  void SetGradientStartColor(TColor v) { FGradientStartColor = v; Invalidate(); }
  TColor GradientEndColor() const { return FGradientEndColor; }
  void SetGradientEndColor(TColor v) { FGradientEndColor = v; Invalidate(); }

  // The button under the mouse (null when none), and the one held down.
  TToolButton* HotButton() const { return FHotButton; }
  TToolButton* PressedButton() const { return FPressedButton; }
  // The button whose drop-down menu is open (null when none).
  TToolButton* MenuButton() const { return FMenuButton; }
  // The button at a client point, null when none.
  TToolButton* ButtonAtPos(TPoint p) const;
  // The width of a drop-down button's arrow part.
  static constexpr int32_t kDropDownArrowWidth = 14;

  TTBCustomDrawEvent OnCustomDraw;
  TTBAdvancedCustomDrawEvent OnAdvancedCustomDraw;
  TTBCustomDrawBtnEvent OnCustomDrawButton;
  TTBAdvancedCustomDrawBtnEvent OnAdvancedCustomDrawButton;

  void Paint() override;
  void WndProc(TMessage& message) override;
  void MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void MouseMove(TShiftState shift, int32_t x, int32_t y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void Resize() override;
  void Notification(TComponent* component, TOperation operation) override;

  // Places the buttons from the left; called whenever a button or a metric changes.
  void LayoutButtons();
  // True when CustomDraw (dtControl) or CustomDrawButton (dtItem) is to run at the stage: the
  // matching events are assigned (the pre-paint stage for the plain events).
  virtual bool IsCustomDrawn(TCustomDrawTarget target, TCustomDrawStage stage);
  // Runs OnCustomDraw (pre-paint only), then OnAdvancedCustomDraw; true lets the default run.
  virtual bool CustomDraw(const TRect& rect, TCustomDrawStage stage);
  // Runs OnCustomDrawButton (pre-paint only), then OnAdvancedCustomDrawButton; true lets the
  // default run.
  virtual bool CustomDrawButton(TToolButton* button, TCustomDrawState state, TCustomDrawStage stage,
                                TTBCustomDrawFlags& flags);
  // Opens the button's drop-down menu below it and returns when it closes; false without a menu.
  virtual bool CheckMenuDropdown(TToolButton* button);
  // The custom-draw state of a button now.
  TCustomDrawState ButtonState(TToolButton* button) const;

 private:
  friend class TToolButton;
  void InsertButton(TToolButton* b);
  void RemoveButton(TToolButton* b);
  void DefaultDrawButton(TToolButton* button, TCustomDrawState state);
  int32_t ButtonTextWidth(TToolButton* b);
  std::vector<TToolButton*> FButtons;
  int32_t FButtonWidth = 23, FButtonHeight = 22;
  TCustomImageList* FImages = nullptr;
  bool FList = false, FShowCaptions = false, FFlat = true, FTransparent = false;
  TColor FGradientStartColor = clWindow, FGradientEndColor = clBtnFace;
  TToolButton* FHotButton = nullptr;
  TToolButton* FPressedButton = nullptr;
  TToolButton* FMenuButton = nullptr;
};

}  // namespace vt
