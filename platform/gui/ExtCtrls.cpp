#include "platform/gui/ExtCtrls.h"

namespace vt {

VT_IMPLEMENT_CLASS(TImage, TGraphicControl)

void TImage::SetGraphic(TGraphic* g) {
  FGraphic.reset(g);
  Invalidate();
}

void TImage::SetStretch(bool v) {
  FStretch = v;
  Invalidate();
}

void TImage::SetCenter(bool v) {
  FCenter = v;
  Invalidate();
}

void TImage::SetProportional(bool v) {
  FProportional = v;
  Invalidate();
}

TRect TImage::DestRect() const {
  if (!FGraphic || FGraphic->Empty()) return {};
  int32_t w = FGraphic->Width(), h = FGraphic->Height();
  const int32_t cw = ClientWidth(), ch = ClientHeight();
  if (FStretch || (FProportional && (w > cw || h > ch))) {
    if (FProportional && w > 0 && h > 0) {
      // The larger scale that still fits, in integer arithmetic.
      if (static_cast<int64_t>(cw) * h > static_cast<int64_t>(ch) * w) {
        w = static_cast<int32_t>(static_cast<int64_t>(ch) * w / h);
        h = ch;
      } else {
        h = static_cast<int32_t>(static_cast<int64_t>(cw) * h / w);
        w = cw;
      }
    } else {
      w = cw;
      h = ch;
    }
  }
  TRect r = Bounds(0, 0, w, h);
  if (FCenter) OffsetRect(r, (cw - w) / 2, (ch - h) / 2);
  return r;
}

void TImage::Paint() {
  if (FGraphic && !FGraphic->Empty()) Canvas()->StretchDraw(DestRect(), FGraphic.get());
}

}  // namespace vt
