/*
 * Draws a push button with glyph and text, and turns mouse, keyboard and action events into state
 * changes, clicks and repaints. Painting runs from PaintWidget through PaintTo, which packs the
 * state into a TDrawItemStruct and sends it as CN_DRAWITEM to WndProc, and so to DrawItem.
 * SetPressed keeps the two pressed flags in step and repaints only on a change. A linked action
 * supplies caption, hint, enabled and visible state, and takes over the click.
 */
#include "platform/gui/Buttons.h"

#include <QWidget>

namespace vt {

VT_IMPLEMENT_CLASS(TBitBtn, TWinControl)

TBitBtn::TBitBtn(TComponent* owner) : TWinControl(owner), FGlyph(std::make_unique<TBitmap>()) {
  SetBounds(0, 0, 75, 25);
  SetTabStop(true);
}

TBitBtn::~TBitBtn() {
  // Without this the action would later call a destroyed button.
  if (FAction) FAction->RemoveClient(this);
}

void TBitBtn::SetAction(TBasicAction* a) { LinkActionClient(this, FAction, a); }

void TBitBtn::ActionChanged(TBasicAction* action) {
  // A plain TBasicAction has no caption or state to show, so the button then keeps its own.
  auto* a = dynamic_cast<TAction*>(action);
  if (!a) return;
  SetCaption(a->Caption());
  SetHint(a->Hint());
  SetEnabled(a->Enabled());
  SetVisible(a->Visible());
}

void TBitBtn::ActionFreed(TBasicAction* action) {
  // No RemoveClient is needed, because the action has already emptied its client list.
  if (FAction == action) FAction = nullptr;
}

void TBitBtn::SetGlyph(TBitmap* v) {
  if (v)
    FGlyph->Assign(v);
  else
    FGlyph->SetSize(0, 0);
  if (v && v->Height() > 0 && v->Width() % v->Height() == 0) {
    // Square cells are assumed: a 64 x 16 strip gives 4 glyphs. An 80 x 16 strip would give 5,
    // which is out of range, so the earlier count stays.
    const int32_t n = v->Width() / v->Height();
    if (n >= 1 && n <= 4) FNumGlyphs = n;
  }
  Invalidate();
}

void TBitBtn::SetNumGlyphs(TNumGlyphs v) {
  if (v < 1 || v > 4 || v == FNumGlyphs) return;
  FNumGlyphs = v;
  Invalidate();
}

void TBitBtn::SetLayout(TButtonLayout v) {
  if (v == FLayout) return;
  FLayout = v;
  Invalidate();
}

void TBitBtn::SetSpacing(int32_t v) {
  if (v == FSpacing) return;
  FSpacing = v;
  Invalidate();
}

void TBitBtn::SetMargin(int32_t v) {
  // -1 is the lowest value accepted and makes DrawItem centre the content instead of using a fixed
  // margin.
  if (v == FMargin || v < -1) return;
  FMargin = v;
  Invalidate();
}

void TBitBtn::SetWordWrap(bool v) {
  if (v == FWordWrap) return;
  FWordWrap = v;
  Invalidate();
}

void TBitBtn::Click() {
  // Set before the action or handler runs, so that code can still replace the result.
  if (FModalResult != mrNone)
    if (TCustomForm* form = GetParentForm(this)) form->SetModalResult(FModalResult);
  if (FAction) {
    FAction->Execute();
    return;
  }
  TWinControl::Click();
}

void TBitBtn::WndProc(TMessage& message) {
  if (message.Msg == CN_DRAWITEM) {
    DrawItem(*reinterpret_cast<const TDrawItemStruct*>(message.LParam));
    message.Result = 1;
    return;
  }
  // A button disabled while held down is released here, so letting go of the space bar afterwards
  // no longer clicks it.
  if (message.Msg == CM_ENABLEDCHANGED && !Enabled()) SetPressed(false, false);
  TWinControl::WndProc(message);
}

void TBitBtn::SetPressed(bool pressed, bool inside) {
  if (pressed == FPressed && inside == FPressedInside) return;
  FPressed = pressed;
  FPressedInside = inside;
  Invalidate();
}

void TBitBtn::MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  if (button == mbLeft && Enabled()) {
    if (TabStop() && CanFocus()) SetFocus();
    SetPressed(true, true);
  }
  TWinControl::MouseDown(button, shift, x, y);
}

void TBitBtn::MouseMove(TShiftState shift, int32_t x, int32_t y) {
  // Leaving the button with the mouse held clears only the inside flag, so moving back in shows it
  // pressed again.
  if (FPressed) SetPressed(true, ClientRect().Contains({x, y}));
  TWinControl::MouseMove(shift, x, y);
}

void TBitBtn::MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  if (button == mbLeft) SetPressed(false, false);
  TWinControl::MouseUp(button, shift, x, y);
}

void TBitBtn::KeyDown(uint16_t& key, TShiftState shift) {
  // The inherited call comes first and takes the key by reference, so if it changes the key, the
  // space bar does not press the button.
  TWinControl::KeyDown(key, shift);
  if (key == VK_SPACE && Enabled()) SetPressed(true, true);
}

void TBitBtn::KeyUp(uint16_t& key, TShiftState shift) {
  TWinControl::KeyUp(key, shift);
  if (key == VK_SPACE && FPressed) {
    // Released before Click, so the button is not left pressed while the handler runs.
    SetPressed(false, false);
    Click();
  }
}

void TBitBtn::PaintTo(TCanvas* canvas) {
  TDrawItemStruct item;
  item.hwndItem = this;
  item.hDC = canvas;
  item.rcItem = ClientRect();
  if (Pressed()) item.itemState |= ODS_SELECTED;
  if (Focused()) item.itemState |= ODS_FOCUS;
  if (!Enabled()) item.itemState |= ODS_DISABLED;
  // The message carries the address of a local, so it must be handled before Perform returns and
  // nobody may keep the pointer.
  Perform(CN_DRAWITEM, 0, reinterpret_cast<int64_t>(&item));
}

void TBitBtn::PaintWidget(QPainter* painter) {
  TCanvas canvas;
  canvas.BindPainter(painter, Widget()->size());
  try {
    PaintTo(&canvas);
  } catch (...) {
    // The canvas is unbound on both paths, so it does not hold on to the caller's painter after an
    // error.
    canvas.Unbind();
    throw;
  }
  canvas.Unbind();
}

void TBitBtn::DrawItem(const TDrawItemStruct& item) {
  TCanvas* canvas = item.hDC;
  TRect r = item.rcItem;
  const bool down = (item.itemState & ODS_SELECTED) != 0;
  uint32_t state = DFCS_BUTTONPUSH;
  if (down) state |= DFCS_PUSHED;
  if (!Enabled()) state |= DFCS_INACTIVE;
  DrawFrameControl(canvas, r, DFC_BUTTON, state);
  canvas->SetFont(Font());
  if (!Enabled()) canvas->Font()->SetColor(clGrayText);
  const String& text = Caption();
  TRect calc = Rect(0, 0, r.Width(), 0);
  // DT_CALCRECT only measures: it sets `calc` to the size of the text and draws nothing. The wrap
  // flags must match those of the drawing call below, or the text would not fit its rectangle.
  if (!text.empty()) canvas->DrawText(text, calc, DT_CALCRECT | (FWordWrap ? DT_WORDBREAK : DT_SINGLELINE));
  const int32_t tw = calc.Width(), th = calc.Height();
  const int32_t gw = FGlyph->Width() / FNumGlyphs, gh = FGlyph->Height();
  // The gap counts only between a glyph and a text; with just one of them it would push the
  // content off centre.
  const int32_t spacing = (gw > 0 && tw > 0) ? FSpacing : 0;
  const int32_t shift = down ? 1 : 0;
  int32_t gx, gy, tx, ty;
  if (FLayout == blGlyphLeft || FLayout == blGlyphRight) {
    const int32_t total = gw + spacing + tw;
    // With width 75, a 16-pixel glyph, spacing 4 and text 31 wide, total is 51, start is (75 - 51)
    // / 2 = 12 and the text begins at 12 + 16 + 4 = 32.
    const int32_t start = FMargin >= 0 ? FMargin : (r.Width() - total) / 2;
    gy = (r.Height() - gh) / 2;
    ty = (r.Height() - th) / 2;
    if (FLayout == blGlyphLeft) {
      gx = start;
      tx = start + gw + spacing;
    } else {
      tx = start;
      gx = start + tw + spacing;
    }
  } else {
    const int32_t total = gh + spacing + th;
    const int32_t start = FMargin >= 0 ? FMargin : (r.Height() - total) / 2;
    gx = (r.Width() - gw) / 2;
    tx = (r.Width() - tw) / 2;
    if (FLayout == blGlyphTop) {
      gy = start;
      ty = start + gh + spacing;
    } else {
      ty = start;
      gy = start + th + spacing;
    }
  }
  if (gw > 0) {
    // The leftmost cell is copied out of the strip, so that Draw does not paint the cells beside
    // it.
    TBitmap cell(gw, gh, pf32bit);
    cell.Canvas()->CopyRect(Rect(0, 0, gw, gh), FGlyph->Canvas(), Rect(0, 0, gw, gh));
    cell.SetTransparent(FGlyph->PixelFormat() != pf32bit);
    canvas->Draw(r.Left + gx + shift, r.Top + gy + shift, &cell);
  }
  if (!text.empty()) {
    // A clear brush keeps the text background from covering the button face.
    canvas->Brush()->SetStyle(bsClear);
    TRect tr = Bounds(r.Left + tx + shift, r.Top + ty + shift, tw, th);
    canvas->DrawText(text, tr, DT_CENTER | (FWordWrap ? DT_WORDBREAK : DT_SINGLELINE | DT_VCENTER));
  }
  if (item.itemState & ODS_FOCUS) {
    TRect f = item.rcItem;
    // The focus frame lies 4 pixels inside each edge: a 75 x 25 button gets one of 67 x 17.
    InflateRect(f, -4, -4);
    canvas->DrawFocusRect(f);
  }
}

}  // namespace vt
