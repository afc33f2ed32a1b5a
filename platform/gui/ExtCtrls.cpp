#include "platform/gui/ExtCtrls.h"

namespace vt {

VT_IMPLEMENT_CLASS(TImage, TGraphicControl)
VT_IMPLEMENT_CLASS(TPaintBox, TGraphicControl)
VT_IMPLEMENT_CLASS(TCustomPanel, TCustomControl)
VT_IMPLEMENT_CLASS(TPanel, TCustomPanel)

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

// ---- panel

TCustomPanel::TCustomPanel(TComponent* owner) : TCustomControl(owner) {
  SetControlStyle(ControlStyle() | csAcceptsControls | csOpaque);
  SetColor(clBtnFace);
}

void TCustomPanel::SetBevelOuter(TBevelCut v) {
  FBevelOuter = v;
  Invalidate();
}

void TCustomPanel::SetBevelInner(TBevelCut v) {
  FBevelInner = v;
  Invalidate();
}

void TCustomPanel::SetBevelWidth(int32_t v) {
  FBevelWidth = v < 1 ? 1 : v;
  Invalidate();
}

void TCustomPanel::SetAlignment(TAlignment v) {
  FAlignment = v;
  Invalidate();
}

void TCustomPanel::SetShowCaption(bool v) {
  FShowCaption = v;
  Invalidate();
}

void TCustomPanel::Paint() {
  TCanvas* canvas = Canvas();
  TRect r = ClientRect();
  canvas->Brush()->SetColor(Color());
  canvas->FillRect(r);
  auto bevel = [&](TBevelCut cut) {
    if (cut != bvLowered && cut != bvRaised) {
      if (cut == bvSpace) InflateRect(r, -FBevelWidth, -FBevelWidth);
      return;
    }
    for (int32_t i = 0; i < FBevelWidth; ++i) {
      TRect edge = r;
      DrawEdge(canvas, edge, cut == bvLowered ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT);
      InflateRect(r, -1, -1);
    }
  };
  bevel(FBevelOuter);
  bevel(FBevelInner);
  if (FShowCaption && !Caption().empty()) {
    canvas->Font()->Assign(Font());
    canvas->Brush()->SetStyle(bsClear);
    uint32_t flags = DT_SINGLELINE | DT_VCENTER | DT_EXPANDTABS;
    flags |= FAlignment == taLeftJustify ? DT_LEFT : FAlignment == taRightJustify ? DT_RIGHT : DT_CENTER;
    canvas->DrawText(Caption(), r, flags);
  }
}

}  // namespace vt

namespace vt {

TPaintBox::TPaintBox(TComponent* owner) : TGraphicControl(owner) { SetBounds(0, 0, 105, 105); }

void TPaintBox::Paint() {
  if (OnPaint) OnPaint(this);
}

}  // namespace vt
