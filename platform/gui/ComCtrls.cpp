#include "platform/gui/ComCtrls.h"

#include <QProgressBar>
#include <algorithm>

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
  if (next > FMax) next = FMin + (next - FMax - 1) % std::max(1, FMax - FMin + 1);
  SetPosition(next);
}

void TProgressBar::SetStyle(TProgressBarStyle v) {
  FStyle = v;
  Apply();
}

}  // namespace vt
