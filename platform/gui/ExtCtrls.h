// ExtCtrls: the picture control, the panel and the message timer. TImage shows a graphic it
// owns, at its own size from the top-left corner, centred, or stretched (keeping proportions when
// asked). TPanel is a container that fills itself with its colour, draws its outer and inner
// bevels and its caption. TTimer ticks on the main thread from the message loop (a QTimer).
// Main thread.
#pragma once

#include <memory>

#include "platform/gui/Controls.h"

class QTimer;

namespace vt {

class TImage : public TGraphicControl {
  VT_CLASS(TImage, TGraphicControl)
 public:
  explicit TImage(TComponent* owner) : TGraphicControl(owner) {}
  TGraphic* Graphic() const { return FGraphic.get(); }
  // Takes ownership of the graphic (null clears it).
  void SetGraphic(TGraphic* g);
  bool Stretch() const { return FStretch; }
  void SetStretch(bool v);
  bool Center() const { return FCenter; }
  void SetCenter(bool v);
  bool Proportional() const { return FProportional; }
  void SetProportional(bool v);
  // Where the graphic is drawn within the client area.
  TRect DestRect() const;
  void Paint() override;

 private:
  std::unique_ptr<TGraphic> FGraphic;
  bool FStretch = false, FCenter = false, FProportional = false;
};

// The paint box: a non-windowed control that draws nothing itself; OnPaint draws on its Canvas.
class TPaintBox : public TGraphicControl {
  VT_CLASS(TPaintBox, TGraphicControl)
 public:
  explicit TPaintBox(TComponent* owner);
  TNotifyEvent OnPaint;
  void Paint() override;
};

enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };

class TCustomPanel : public TCustomControl {
  VT_CLASS(TCustomPanel, TCustomControl)
 public:
  explicit TCustomPanel(TComponent* owner);
  TBevelCut BevelOuter() const { return FBevelOuter; }
  void SetBevelOuter(TBevelCut v);
  TBevelCut BevelInner() const { return FBevelInner; }
  void SetBevelInner(TBevelCut v);
  int32_t BevelWidth() const { return FBevelWidth; }
  void SetBevelWidth(int32_t v);
  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment v);
  bool ShowCaption() const { return FShowCaption; }
  void SetShowCaption(bool v);
  void Paint() override;

 private:
  TBevelCut FBevelOuter = bvRaised;
  TBevelCut FBevelInner = bvNone;
  int32_t FBevelWidth = 1;
  TAlignment FAlignment = taCenter;
  bool FShowCaption = true;
};

class TPanel : public TCustomPanel {
  VT_CLASS(TPanel, TCustomPanel)
 public:
  explicit TPanel(TComponent* owner) : TCustomPanel(owner) {}
};

// The platform's message timer: OnTimer runs from the main loop every Interval milliseconds while
// Enabled. Enabling a running timer keeps its count: only a change
// of Interval, or a new start after it was disabled, starts a new period. An exception that
// escapes OnTimer goes to the application's exception handler; the timer keeps its state.
class TTimer : public TComponent {
  VT_CLASS(TTimer, TComponent)
 public:
  // Enabled, 1000 ms.
  explicit TTimer(TComponent* owner);
  ~TTimer() override;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v);
  uint32_t Interval() const { return FInterval; }
  // 0 stops the ticks (the timer stays Enabled).
  void SetInterval(uint32_t ms);
  // True while a period is counting.
  bool Running() const;
  TNotifyEvent OnTimer;
  // What a tick runs: OnTimer when assigned.
  virtual void Timer();

 private:
  void UpdateTimer(bool restart);
  QTimer* FTimer;
  bool FEnabled = true;
  uint32_t FInterval = 1000;
};

}  // namespace vt
