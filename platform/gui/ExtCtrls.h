// ExtCtrls: the picture control. TImage shows a graphic it owns, at its own size from the
// top-left corner, centred, or stretched (keeping proportions when asked). Main thread.
#pragma once

#include <memory>

#include "platform/gui/Controls.h"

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

}  // namespace vt
