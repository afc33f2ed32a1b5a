/*
 * Keeps a bounded integer in fields and mirrors it into a QSpinBox. Setters change the fields and
 * push them out through Apply; edits in the box come back through WidgetChanged. FApplying marks
 * the pushes, so signals the box sends during them are not taken for the user's.
 */
#include "platform/gui/Spin.h"

#include <QSpinBox>
#include <algorithm>
#include <memory>

namespace vt {

VT_IMPLEMENT_CLASS(TSpinEdit, TWinControl)

TSpinEdit::TSpinEdit(TComponent* owner) : TWinControl(owner) {
  SetTabStop(true);
  SetBounds(0, 0, 121, 22);
}

QWidget* TSpinEdit::CreateWidget() {
  // Held until it is handed over: a connection refused (no memory) does not leak the box.
  std::unique_ptr<QSpinBox> box(new QSpinBox());
  QObject::connect(box.get(), &QSpinBox::valueChanged, [this](int value) { WidgetChanged(value); });
  // The signal is already connected: with range 5 to 10 and FValue 7, setRange moves the new box
  // from 0 to 5, and without the flag that 5 would replace the 7.
  FApplying = true;
  box->setRange(FMinValue, FMaxValue);
  box->setValue(FValue);
  box->setSingleStep(FIncrement);
  FApplying = false;
  return box.release();
}

void TSpinEdit::Apply() {
  auto* box = qobject_cast<QSpinBox*>(Widget());
  if (!box) return;
  FApplying = true;
  box->setRange(FMinValue, FMaxValue);
  box->setValue(FValue);
  box->setSingleStep(FIncrement);
  const Qt::Alignment h = FAlignment == taCenter ? Qt::AlignHCenter : FAlignment == taRightJustify ? Qt::AlignRight : Qt::AlignLeft;
  box->setAlignment(h | Qt::AlignVCenter);
  FApplying = false;
}

void TSpinEdit::SetMinValue(int32_t v) {
  FMinValue = v;
  FMaxValue = std::max(FMaxValue, v);
  SetValue(FValue);
  // Needed even after SetValue, which returns early when the clamped value is unchanged.
  Apply();
}

void TSpinEdit::SetMaxValue(int32_t v) {
  FMaxValue = v;
  FMinValue = std::min(FMinValue, v);
  SetValue(FValue);
  Apply();
}

void TSpinEdit::SetValue(int32_t v) {
  v = std::clamp(v, FMinValue, FMaxValue);
  if (v == FValue) return;
  FValue = v;
  Apply();
  if (OnChange) OnChange(this);
}

void TSpinEdit::SetIncrement(int32_t v) {
  FIncrement = std::max(1, v);
  Apply();
}

void TSpinEdit::SetAlignment(TAlignment v) {
  FAlignment = v;
  Apply();
}

void TSpinEdit::WidgetChanged(int value) {
  if (FApplying || value == FValue) return;
  FValue = std::clamp(value, FMinValue, FMaxValue);
  if (OnChange) OnChange(this);
}

}  // namespace vt
