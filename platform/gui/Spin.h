// Spin: the spin edit, a number edit with up and down arrows (a QSpinBox). Value stays within
// MinValue .. MaxValue; every change of Value, by the user or by code, runs OnChange once. Main
// thread.
#pragma once

#include "platform/gui/Controls.h"

namespace vt {

class TSpinEdit : public TWinControl {
  VT_CLASS(TSpinEdit, TWinControl)
 public:
  explicit TSpinEdit(TComponent* owner);
  int32_t MinValue() const { return FMinValue; }
  void SetMinValue(int32_t v);
  int32_t MaxValue() const { return FMaxValue; }
  void SetMaxValue(int32_t v);
  int32_t Value() const { return FValue; }
  // Clamped to the range.
  void SetValue(int32_t v);
  int32_t Increment() const { return FIncrement; }
  void SetIncrement(int32_t v);
  // The alignment of the text in the edit.
  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment v);
  TNotifyEvent OnChange;

 protected:
  QWidget* CreateWidget() override;

 private:
  void Apply();
  void WidgetChanged(int value);
  int32_t FMinValue = 0, FMaxValue = 100, FValue = 0, FIncrement = 1;
  TAlignment FAlignment = taLeftJustify;
  bool FApplying = false;
};

}  // namespace vt
