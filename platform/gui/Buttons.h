// Buttons: the bitmap button. A TBitBtn is a push button with a glyph (a strip of 1 to 4 equal
// cells: up, disabled, pressed, down; only the first is used here) beside its caption. It paints
// as an owner-drawn button: every paint sends CN_DRAWITEM to the button itself with a
// TDrawItemStruct whose device context is the paint canvas and whose item state holds
// ODS_SELECTED while the button is held down, ODS_FOCUS and ODS_DISABLED; subclasses replace the
// look by handling that message. A click sets the form's ModalResult when the button has one,
// then runs OnClick. Main thread.
#pragma once

#include <memory>

#include "platform/gui/ActnList.h"
#include "platform/gui/Forms.h"

namespace vt {

enum : uint32_t { CN_BASE = 0xBC00, WM_DRAWITEM = 0x002B, CN_DRAWITEM = CN_BASE + WM_DRAWITEM };
enum : uint32_t { ODT_BUTTON = 4 };
enum : uint32_t { ODS_SELECTED = 1, ODS_GRAYED = 2, ODS_DISABLED = 4, ODS_CHECKED = 8, ODS_FOCUS = 0x10 };

// The LParam of CN_DRAWITEM.
struct TDrawItemStruct {
  uint32_t CtlType = ODT_BUTTON;
  uint32_t itemState = 0;
  TControl* hwndItem = nullptr;
  TCanvas* hDC = nullptr;  // the canvas being painted
  TRect rcItem;
};

enum TButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };
using TNumGlyphs = int32_t;

class TBitBtn : public TWinControl, public TActionClient {
  VT_CLASS(TBitBtn, TWinControl)
 public:
  explicit TBitBtn(TComponent* owner);
  ~TBitBtn() override;

  // The linked action: the button shows its caption, hint, enabled and visible state, and a click
  // executes it in place of OnClick.
  TBasicAction* Action() const { return FAction; }
  void SetAction(TBasicAction* a);
  void ActionChanged(TBasicAction* action) override;
  void ActionFreed(TBasicAction* action) override;

  // The glyph picture, owned; SetGlyph copies.
  TBitmap* Glyph() { return FGlyph.get(); }
  void SetGlyph(TBitmap* v);
  TNumGlyphs NumGlyphs() const { return FNumGlyphs; }
  // 1 to 4; other values are ignored.
  void SetNumGlyphs(TNumGlyphs v);
  TButtonLayout Layout() const { return FLayout; }
  void SetLayout(TButtonLayout v);
  int32_t Spacing() const { return FSpacing; }
  void SetSpacing(int32_t v);
  int32_t Margin() const { return FMargin; }
  void SetMargin(int32_t v);
  bool WordWrap() const { return FWordWrap; }
  void SetWordWrap(bool v);
  TModalResult ModalResult() const { return FModalResult; }
  void SetModalResult(TModalResult v) { FModalResult = v; }
  bool Default() const { return FDefault; }
  void SetDefault(bool v) { FDefault = v; }
  bool Cancel() const { return FCancel; }
  void SetCancel(bool v) { FCancel = v; }
  // True while the left button (or space) holds the button down over it.
  bool Pressed() const { return FPressed && FPressedInside; }

  void Click() override;
  void WndProc(TMessage& message) override;
  void PaintWidget(QPainter* painter) override;
  void MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void MouseMove(TShiftState shift, int32_t x, int32_t y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void KeyDown(uint16_t& key, TShiftState shift) override;
  void KeyUp(uint16_t& key, TShiftState shift) override;

  // Paints the button on a canvas (what a paint does): CN_DRAWITEM with the current state.
  void PaintTo(TCanvas* canvas);

 protected:
  // The plain look: a push-button frame, the first glyph cell and the caption.
  virtual void DrawItem(const TDrawItemStruct& item);

 private:
  void SetPressed(bool pressed, bool inside);
  std::unique_ptr<TBitmap> FGlyph;
  TNumGlyphs FNumGlyphs = 1;
  TButtonLayout FLayout = blGlyphLeft;
  int32_t FSpacing = 4;
  int32_t FMargin = -1;
  bool FWordWrap = false;
  TModalResult FModalResult = 0;
  bool FDefault = false, FCancel = false;
  bool FPressed = false, FPressedInside = false;
  TBasicAction* FAction = nullptr;
};

}  // namespace vt
