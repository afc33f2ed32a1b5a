/*
 * Paints the picture, panel and paint box controls and drives the timer component. The picture and
 * panel setters store a value and invalidate the control, and the layout is worked out afresh at
 * the next Paint. The timer's setters go through UpdateTimer, which alone starts and stops the
 * QTimer.
 */
#include "platform/gui/ExtCtrls.h"

#include <QTimer>
#include <algorithm>
#include <climits>

#include "platform/gui/Forms.h"

namespace vt {

VT_IMPLEMENT_CLASS(TImage, TGraphicControl)
VT_IMPLEMENT_CLASS(TPaintBox, TGraphicControl)
VT_IMPLEMENT_CLASS(TCustomPanel, TCustomControl)
VT_IMPLEMENT_CLASS(TPanel, TCustomPanel)
VT_IMPLEMENT_CLASS(TTimer, TComponent)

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
  // Proportional without Stretch only shrinks a graphic that is too large; with Stretch it also
  // enlarges a small one.
  if (FStretch || (FProportional && (w > cw || h > ch))) {
    if (FProportional && w > 0 && h > 0) {
      // The larger scale that still fits, in integer arithmetic.
      if (static_cast<int64_t>(cw) * h > static_cast<int64_t>(ch) * w) {
        // A 400x300 graphic in a 200x100 client area: 200*300 exceeds 100*400, so the height
        // limits, and the size becomes 133x100. The 64-bit products keep large sizes from
        // overflowing.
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
  // A graphic larger than the client area gets a negative offset: 300 wide in 200 starts at -50,
  // cutting both sides equally.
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
  // Each call shrinks the shared r, so the inner bevel lies within the outer one and the caption
  // is placed in what remains. bvSpace insets without drawing; bvNone leaves r alone.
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
    // A clear brush keeps the text from painting its own background over the panel.
    canvas->Brush()->SetStyle(bsClear);
    uint32_t flags = DT_SINGLELINE | DT_VCENTER | DT_EXPANDTABS;
    flags |= FAlignment == taLeftJustify ? DT_LEFT : FAlignment == taRightJustify ? DT_RIGHT : DT_CENTER;
    canvas->DrawText(Caption(), r, flags);
  }
}

// ---- timer

TTimer::TTimer(TComponent* owner) : TComponent(owner), FTimer(new QTimer()) {
  QObject::connect(FTimer, &QTimer::timeout, [this] {
    // An exception must not travel through Qt's event loop, so it is caught here.
    try {
      Timer();
    } catch (...) {
      if (Application) Application->HandleException(this, std::current_exception());
    }
  });
  UpdateTimer(true);
}

TTimer::~TTimer() { delete FTimer; }

void TTimer::SetEnabled(bool v) {
  if (v == FEnabled) return;
  FEnabled = v;
  UpdateTimer(false);
}

void TTimer::SetInterval(uint32_t ms) {
  if (ms == FInterval) return;
  FInterval = ms;
  UpdateTimer(true);
}

bool TTimer::Running() const { return FTimer->isActive(); }

void TTimer::Timer() {
  if (OnTimer) OnTimer(this);
}

// QTimer::start restarts a running count, so a running timer is left alone unless the period
// itself changed.
void TTimer::UpdateTimer(bool restart) {
  // A QTimer with period 0 would fire at each pass of the event loop, so an interval of 0 stops it
  // instead.
  if (!FEnabled || FInterval == 0) {
    FTimer->stop();
    return;
  }
  if (FTimer->isActive() && !restart) return;
  // QTimer takes a signed int: an interval of 3000000000 is held to 2147483647.
  FTimer->start(static_cast<int>(std::min<uint32_t>(FInterval, INT32_MAX)));
}

}  // namespace vt

namespace vt {

TPaintBox::TPaintBox(TComponent* owner) : TGraphicControl(owner) { SetBounds(0, 0, 105, 105); }

void TPaintBox::Paint() {
  if (OnPaint) OnPaint(this);
}

}  // namespace vt
