// ComCtrls: the progress bar, on QProgressBar. Position runs from Min to Max; the marquee style
// shows a busy bar without a position. Smooth is kept for the forms that set it (Qt's bar is
// always smooth). Main thread.
#pragma once

#include "platform/gui/Controls.h"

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

}  // namespace vt
