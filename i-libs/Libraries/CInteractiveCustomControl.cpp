/*
 * Draws a custom control through an off-screen 32-bit cache and sends mouse input to lightweight
 * areas laid over it. RenderCache rebuilds the cache and the list of areas; Paint shows the cache
 * as it is, or copies it and lets the areas draw on the copy. The mouse handlers search the list
 * from its end, which is the top, unless one area holds the capture and gets the events alone.
 * Handlers can change the list while it is being walked, so slots are set to null and packed
 * later, and a released area is freed by a posted message.
 */
#include "Libraries/CInteractiveCustomControl.h"

#include <QImage>
#include <chrono>
#include <cmath>
#include <cstring>

#include "Libraries/CTimer.h"
#include "Libraries/DInteractiveCustomControl.h"
#include "Libraries/HSLUtils.h"
#include "Libraries/UBitmapRenderer.h"
#include "Libraries/UBitmapScanline.h"
#include "Libraries/UColor.h"
#include "Libraries/UFontUtils.h"
#include "Libraries/UHierarchical.h"
#include "platform/gui/ExtCtrls.h"
#include "platform/rtl/DateUtils.h"

namespace vt {

namespace {

// Copies the pixels of one 32-bit bitmap into another of the same size.
void CopyPixels(TBitmap* dest, TBitmap* source) {
  // Both bitmaps must already be 32-bit, as four bytes per pixel are assumed here and not checked.
  // Any padding after the pixels of a row is left alone.
  const size_t rowBytes = static_cast<size_t>(source->Width()) * 4;
  for (int32_t y = 0; y < source->Height(); ++y) std::memcpy(dest->ScanLine(y), source->ScanLine(y), rowBytes);
}

bool SameSize(TBitmap* a, TBitmap* b) { return a->Width() == b->Width() && a->Height() == b->Height(); }

}  // namespace

// ---- module routines

TRect IntersectRectRaw(const TRect& a, const TRect& b) {
  // Nothing is normalised: rectangles that do not meet give an inverted result. {0,0,10,10} with
  // {20,0,30,10} gives Left 20 and Right 10, and RenderCache uses that sign to drop areas clipped
  // away entirely.
  return {std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right), std::min(a.Bottom, b.Bottom)};
}

// GetKeyState reports a held key in the top bit of a 16-bit value, so a pressed key reads as
// negative.
bool KeyIsDown(int vkey) { return GetKeyState(vkey) < 0; }

bool LeftButtonIsDown() { return GetKeyState(VK_LBUTTON) < 0; }

// ---- TICCArea

VT_IMPLEMENT_CLASS(TICCArea, TObject)
VT_IMPLEMENT_CLASS(TICCSquareArea, TICCArea)

TICCArea::TICCArea(TInteractiveCustomControl* owner) : FOwner(owner) {}

// The owner must not go on sending input to a dead area, so the capture pointer is cleared here.
// The list slot is not: whoever deletes an area empties its slot first, as FreeAreaAt does.
TICCArea::~TICCArea() {
  if (FOwner && FOwner->FIACapture == this) FOwner->FIACapture = nullptr;
}

void TICCArea::DoCustomPaint(TCanvas*, TBMPWRRenderer*) {}
void TICCArea::WriteSnapshotInfo(THierarchicalWriter*) {}
void TICCArea::DoMouseMove(int32_t, int32_t) {}
void TICCArea::DoMouseDown(int32_t, int32_t) {}
void TICCArea::DoMouseWheelDown(int32_t, int32_t) {}
void TICCArea::DoMouseWheelUp(int32_t, int32_t) {}
void TICCArea::DoMouseUp(int32_t, int32_t) {}
// The flag is left as it came, so the control's own popup menu still opens unless a subclass
// refuses it.
void TICCArea::DoRightClick(int32_t, int32_t, bool&) {}
// Leaving the flag alone makes HandleAreaDblClick go on to the control's AreaDblClick.
void TICCArea::DoDblClick(bool&) {}

// Leaving comes first, while the area is still in its captured state; ReleaseMouse may then queue
// it for deletion.
void TICCArea::CancelCapture() {
  DoMouseLeave();
  ReleaseMouse();
}

void TICCArea::DoMouseEnter() {
  FMouseInArea = true;
  // crDefault means the area has no cursor of its own, and the control's current cursor stays.
  if (FCursor != crDefault) FOwner->SetCursor(FCursor);
  FOwner->SetAreaHint(Hint());
}

void TICCArea::DoMouseLeave() {
  FMouseInArea = false;
  if (FCursor != crDefault) FOwner->SetCursor(crDefault);
  if (!FHint.empty()) FOwner->SetAreaHint(String());
}

// The callback wins over the stored text. The two setters below each clear the other source, so
// the one set last is the one in use.
String TICCArea::Hint() { return FOnNeedHint ? FOnNeedHint(this) : FHint; }

void TICCArea::SetHint(const String& v) {
  // Without dropping the callback, the new text would stay hidden behind it.
  FHint = v;
  FOnNeedHint = nullptr;
}

void TICCArea::SetOnNeedHint(TNeedHintEvent v) {
  FOnNeedHint = std::move(v);
  FHint.clear();
}

// Makes this area the sole receiver of mouse moves and of left and middle button events until
// ReleaseMouse. A second call does nothing, so the overlay bitmap is not acquired twice.
void TICCArea::CaptureMouse() {
  if (FMouseCaptured) return;
  FMouseCaptured = true;
  FOwner->FIACapture = this;
  // Once out of the list, the area survives a render during the drag, which frees the plain areas
  // it finds there. Paint and the mouse handlers reach it through FIACapture instead.
  FOwner->ExtractArea(this);
  FOwner->SetMouseCapture(true);
  // Paint composes into this bitmap for as long as the capture lasts, rather than taking one from
  // the pool for each paint.
  FOwner->FIACaptureOverlay = AcquireTempBitmap(FOwner->FCacheBitmap->Width(), FOwner->FCacheBitmap->Height(), pf32bit);
}

// Undoes CaptureMouse step by step. Without a capture it returns at once, so callers such as the
// scroll bar's right click need not check first.
void TICCArea::ReleaseMouse() {
  if (!FMouseCaptured) return;
  ReleaseTempBitmap(FOwner->FIACaptureOverlay);
  FOwner->FIACaptureOverlay = nullptr;
  FMouseCaptured = false;
  FOwner->FIACapture = nullptr;
  FOwner->SetMouseCapture(false);
  // An undying area goes back into the list, on top. Any other is freed later and not here,
  // because the caller is often one of its own methods, still running on this object.
  if (FUndying)
    FOwner->FInteractiveAreas->Add(this);
  else
    FOwner->DelayedFreeObject(this);
}

bool TICCArea::IsTouchedByCurrentCursor() {
  const TPoint p = FOwner->CursorClientPos();
  return IsTouched(p.X, p.Y);
}

// List order is stacking order: painting runs from the first item to the last and hit tests from
// the last to the first, so the end of the list is the top.
void TICCArea::BringToFront() {
  TObjectList* list = FOwner->FInteractiveAreas;
  const int i = list->IndexOf(this);
  // An area out of the list (held by the capture) stays out: ReleaseMouse puts it back on top.
  if (i < 0) return;
  // The old slot is emptied and not removed, so the indexes of a loop now walking the list do not
  // shift. Loops over the list therefore have to skip null.
  list->SetItems(i, nullptr);
  list->Add(this);
}

// ---- TICCSquareArea

bool TICCSquareArea::IsTouched(int32_t x, int32_t y) {
  // Right and bottom edges count as inside, so a rectangle from 0 to 10 is touched at x = 10.
  // Where two neighbours share an edge both are touched, and the one later in the list is tried
  // first.
  return x >= FRect.Left && x <= FRect.Right && y >= FRect.Top && y <= FRect.Bottom;
}

bool TICCSquareArea::QueryMouseOverArea() { return FRect.Contains(FOwner->CursorClientPos()); }

// Kept in screen coordinates, so the drag distance does not depend on where the control itself is
// at the moment.
void TICCSquareArea::DoMouseDown(int32_t, int32_t) { FMouseDownScreenPos = GetCursorPos(); }

void TICCSquareArea::DoMouseWheelDown(int32_t, int32_t) { FMouseDownScreenPos = GetCursorPos(); }

// An area created while the button is already held got no DoMouseDown. Recording the position here
// lets the following moves start a drag from it.
void TICCSquareArea::ImmediatelyDraggable() {
  if (LeftButtonIsDown() && QueryMouseOverArea()) FMouseDownScreenPos = GetCursorPos();
}

// Turns a press followed by enough movement into OnStartDrag. It needs a handler, a focused and
// enabled control, and the left button still down.
void TICCSquareArea::DoMouseMove(int32_t, int32_t) {
  if (!OnStartDrag || !FOwner->Focused() || !FOwner->Enabled() || !LeftButtonIsDown()) return;
  // The point (0, 0) stands for no press recorded yet.
  if (FMouseDownScreenPos == TPoint{0, 0}) return;
  const TPoint p = GetCursorPos();
  // Small hand movements do not count: from 100, a move to 102 is ignored and a move to 103 starts
  // the drag. Either axis is enough.
  if (std::abs(p.X - FMouseDownScreenPos.X) <= 2 && std::abs(p.Y - FMouseDownScreenPos.Y) <= 2) return;
  OnStartDrag(this);
}

TPoint TICCSquareArea::TopLeftInScreenCoords() { return FOwner->ClientToScreen(FRect.TopLeft()); }

// Paints the area as if it stood at destRect. The paint code reads FRect, so FRect is swapped for
// the call and put back even when painting throws.
void TICCSquareArea::DoCustomPaint(TCanvas* canvas, TBMPWRRenderer* renderer, const TRect& destRect) {
  const TRect saved = FRect;
  FRect = destRect;
  try {
    DoCustomPaint(canvas, renderer);
  } catch (...) {
    FRect = saved;
    throw;
  }
  FRect = saved;
}

// Renders the area alone into a bitmap of its own size, with its top left at (0, 0). The owner's
// paint target is cleared afterwards and not restored to an earlier one, so this must not be
// called in the middle of a render or paint.
void TICCSquareArea::DrawToBitmap(TBitmap* destBitmap) {
  // The format has to be set before SpecifyPaintBitmap, which asserts a 32-bit bitmap.
  destBitmap->SetPixelFormat(pf32bit);
  destBitmap->SetSize(Width(), Height());
  FOwner->SpecifyPaintBitmap(destBitmap);
  try {
    DoCustomPaint(FOwner->PaintCanvas(), FOwner->Renderer(), TRect{0, 0, Width(), Height()});
  } catch (...) {
    FOwner->SpecifyPaintBitmap(nullptr);
    throw;
  }
  FOwner->SpecifyPaintBitmap(nullptr);
}

void TICCSquareArea::WriteSnapshotInfo(THierarchicalWriter* writer) {
  writer->SetAttribute(u"Left", static_cast<NativeInt>(FRect.Left));
  writer->SetAttribute(u"Top", static_cast<NativeInt>(FRect.Top));
  writer->SetAttribute(u"Right", static_cast<NativeInt>(FRect.Right));
  writer->SetAttribute(u"Bottom", static_cast<NativeInt>(FRect.Bottom));
}

// ---- TInteractiveCustomControl

VT_IMPLEMENT_CLASS(TInteractiveCustomControl, TCustomControl)

TInteractiveCustomControl::TInteractiveCustomControl(TComponent* AOwner) : TCustomControl(AOwner) {
  try {
    SetControlStyle(ControlStyle() | csOpaque | csReplicatable);
    // Starts at size 0 by 0; RenderCache gives it the client size at the first paint.
    FCacheBitmap = new TBitmap(0, 0, pf32bit);
    FInteractiveAreas = new TObjectList();
    FRenderFont = new TFont();
    AssignFontScaled(FRenderFont, Font(), FRenderedPPI);
  } catch (...) {
    // Refused partway (no memory): no destructor of this class runs, so what was made goes here.
    delete FRenderFont;
    delete FInteractiveAreas;
    delete FCacheBitmap;
    throw;
  }
}

TInteractiveCustomControl::~TInteractiveCustomControl() {
  // The repeat event can hold a pointer to a scroll bar, so the timer stops before any area is
  // freed.
  StopAutoRepeat();
  // The renderer and the pixel wrapper refer to the paint bitmap, so they go before the cache they
  // may point at.
  SpecifyPaintBitmap(nullptr);
  delete FCacheBitmap;
  FCacheBitmap = nullptr;
  for (int i = FInteractiveAreas->Count() - 1; i >= 0; --i) {
    TObject* a = FInteractiveAreas->Items(i);
    // Emptying the slot first means that code run by the area's destructor does not find the dying
    // area in the list.
    FInteractiveAreas->SetItems(i, nullptr);
    delete a;
  }
  delete FInteractiveAreas;
  FInteractiveAreas = nullptr;
  // The capturing area lives outside the list; nobody else frees it now.
  if (FIACapture) {
    TICCArea* a = FIACapture;
    FIACapture = nullptr;
    // A released area may already wait in FDelayedFree, which is freed below; deleting it here as
    // well would free it twice.
    if (!FDelayedFree.count(a)) delete a;
  }
  ReleaseTempBitmap(FIACaptureOverlay);
  FIACaptureOverlay = nullptr;
  // These objects still wait for their posted message, which would come too late for this control.
  for (TObject* o : FDelayedFree) delete o;
  FDelayedFree.clear();
  delete FRenderFont;
  FRenderFont = nullptr;
}

void TInteractiveCustomControl::Loaded() {
  TCustomControl::Loaded();
  if (ParentFont()) SetParentFont(false);  // the font keeps its values
}

// Asks for a full render at the next paint. Calls made before that paint ask for just one
// Invalidate between them.
void TInteractiveCustomControl::InvalidateBitmap() {
  // Cleared even when the cache is already dirty: if a pixel-keeping request came first, the full
  // one must still win.
  FCachePixelsKept = false;
  if (FCacheBitmapIsDirty) return;
  FCacheBitmapIsDirty = true;
  Invalidate();
}

// Like InvalidateBitmap, but FCachePixelsKept stays as it is, so RenderToCache may find the last
// picture still in the cache and redraw only part of it.
void TInteractiveCustomControl::InvalidateBitmapKeepingPixels() {
  if (FCacheBitmapIsDirty) return;
  FCacheBitmapIsDirty = true;
  Invalidate();
}

void TInteractiveCustomControl::SetTransparent(bool v) {
  FTransparent = v;
  InvalidateBitmap();
}

void TInteractiveCustomControl::ChangeScale(int32_t, int32_t) { InvalidateBitmap(); }

// Frees one area and leaves a null slot, which keeps the indexes of a running loop valid. The
// caller packs the list when its loop is done.
void TInteractiveCustomControl::FreeAreaAt(int32_t index) {
  auto* a = static_cast<TICCArea*>(FInteractiveAreas->Items(index));
  if (a == FIACapture) FIACapture = nullptr;
  FInteractiveAreas->SetItems(index, nullptr);
  delete a;
}

// Removes what the last render added. Undying areas stay, in their old order, and an area holding
// the capture is not in the list at all.
void TInteractiveCustomControl::ClearInteractiveAreas() {
  for (int i = FInteractiveAreas->Count() - 1; i >= 0; --i) {
    auto* a = static_cast<TICCArea*>(FInteractiveAreas->Items(i));
    if (a && !a->Undying()) FreeAreaAt(i);
  }
  FInteractiveAreas->Pack();
}

// Chooses the bitmap that ScanLine, FillRectFast and the other fast drawing methods write to, and
// builds a pixel wrapper and renderer for it. Null ends the drawing, after which those methods do
// nothing.
void TInteractiveCustomControl::SpecifyPaintBitmap(TBitmap* aBitmap) {
  if (aBitmap) {
    VT_ASSERT(aBitmap->PixelFormat() == pf32bit);
    FPaintBitmap = aBitmap;
    // The size is recorded once and used for clipping, so the bitmap must be given its final size
    // before this call.
    FPaintBitmapWidth = aBitmap->Width();
    FPaintBitmapHeight = aBitmap->Height();
    FPaintCanvas = aBitmap->Canvas();
    delete FPaintBitmapWrapper;
    FPaintBitmapWrapper = new TBMPPW32Bits(aBitmap);
    delete FRenderer;
    FRenderer = new TBMPWRRenderer(FPaintBitmapWrapper);
    // Each target starts with the control's scaled font, whatever was last set on that canvas.
    AssignFontExact(FPaintCanvas->Font(), FRenderFont);
  } else {
    FPaintBitmap = nullptr;
    FPaintCanvas = nullptr;
    FPaintBitmapWidth = 0;
    FPaintBitmapHeight = 0;
    // The renderer was built on the wrapper, so it is deleted first.
    delete FRenderer;
    FRenderer = nullptr;
    delete FPaintBitmapWrapper;
    FPaintBitmapWrapper = nullptr;
  }
}

void TInteractiveCustomControl::CancelCapture() {
  if (!FIACapture) return;
  // The area's look is about to change without a render, so Paint must not show the cache alone.
  FAreasTouched = true;
  FIACapture->CancelCapture();
  SetCursor(crDefault);
}

// Writes one child node per area, named by its class, from bottom to top. An area holding the
// capture is out of the list and so does not appear.
void TInteractiveCustomControl::SnapshootInteractiveAreasToHW(THierarchicalWriter* node,
                                                              const TAreaInfoCallBack& onAreaCallback) {
  for (int i = 0; i < FInteractiveAreas->Count(); ++i) {
    auto* a = static_cast<TICCArea*>(FInteractiveAreas->Items(i));
    if (!a) continue;
    THierarchicalWriter* child = node->AddChild(a->ClassName());
    a->WriteSnapshotInfo(child);
    if (onAreaCallback) onAreaCallback(a, child);
  }
}

bool TInteractiveCustomControl::MouseOverControl() { return ScreenPointInClient(GetCursorPos()); }

// Frees an object after the current handlers have returned. The set owns it until then; the
// message only says when, and WndProc ignores one whose object has left the set.
void TInteractiveCustomControl::DelayedFreeObject(TObject* obj) {
  if (!obj) return;
  FDelayedFree.insert(obj);
  PostMessage(WM_USER + 1, reinterpret_cast<uint64_t>(obj));
}

// Takes the area out without freeing it and returns its former index, or -1 if it was not in the
// list. From then on a render cannot free it, so the caller has to see to its lifetime.
int32_t TInteractiveCustomControl::ExtractArea(TICCArea* area) {
  const int i = FInteractiveAreas->IndexOf(area);
  if (i >= 0) FInteractiveAreas->SetItems(i, nullptr);
  return i;
}

void TInteractiveCustomControl::ExtractScrollBar(TICCScrollBar* bar) {
  if (bar) ExtractArea(bar);
}

// HintShow prefers this text; an empty string brings back the control's own hint.
void TInteractiveCustomControl::SetAreaHint(const String& text) { FHint = text; }

// There is one timer and one event per control, so a new call replaces the repeat that was
// running. Scroll bars use this to change from a long first delay to a short interval.
void TInteractiveCustomControl::StartAutoRepeat(int32_t interval, TNotifyEvent event) {
  if (!event) {
    StopAutoRepeat();
    return;
  }
  // Negative intervals become 0 before the cast, since -1 would turn into 4294967295.
  SetTimer(1, static_cast<uint32_t>(std::max(interval, 0)));
  FAutoRepeatEvent = std::move(event);
}

void TInteractiveCustomControl::StopAutoRepeat() {
  // A set event doubles as the sign that the timer is running.
  if (!FAutoRepeatEvent) return;
  KillTimer(1);
  FAutoRepeatEvent = nullptr;
}

TPoint TInteractiveCustomControl::CursorClientPos() { return ScreenToClient(GetCursorPos()); }

bool TInteractiveCustomControl::ScreenPointInClient(TPoint point) { return ClientRect().Contains(ScreenToClient(point)); }

// Returns the topmost touched area, or null. It does not see an area holding the capture, as that
// one has left the list.
TICCArea* TInteractiveCustomControl::AreaAt(int32_t x, int32_t y) {
  for (int i = FInteractiveAreas->Count() - 1; i >= 0; --i) {
    auto* a = static_cast<TICCArea*>(FInteractiveAreas->Items(i));
    if (a && a->IsTouched(x, y)) return a;
  }
  return nullptr;
}

TICCArea* TInteractiveCustomControl::AreaUnderCursor() {
  const TPoint p = CursorClientPos();
  return AreaAt(p.X, p.Y);
}

TRect TInteractiveCustomControl::ClipToAreaClipRect(const TRect& rect) {
  // Only the last clip rectangle is applied, not the whole stack. A rectangle outside it comes
  // back inverted, and RenderCache then removes the area.
  return FAreaClipRects.empty() ? rect : IntersectRectRaw(rect, FAreaClipRects.back());
}

TICCSquareArea* TInteractiveCustomControl::AddSquareArea(const TRect& rect) {
  auto* a = new TICCSquareArea(this);
  a->SetRect(ClipToAreaClipRect(rect));
  FInteractiveAreas->Add(a);
  return a;
}

// Hands the area to the list, and unless it is undying the next render frees it. Do not keep the
// pointer past that point.
TICCArea* TInteractiveCustomControl::AddArea(TICCArea* area) {
  // Clipping happens once, here. A rectangle set after the area was added is not clipped.
  if (auto* sq = dynamic_cast<TICCSquareArea*>(area)) sq->SetRect(ClipToAreaClipRect(sq->Rect()));
  FInteractiveAreas->Add(area);
  return area;
}

// A steady clock does not jump when the system time is changed, so differences between two
// readings can be trusted as durations.
int64_t TInteractiveCustomControl::ReadPerfCounter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

float TInteractiveCustomControl::SecondsSince(int64_t counter) {
  // The subtraction is done in 64-bit integers first. A float keeps about seven digits, too few
  // for the raw nanosecond counts.
  return static_cast<float>(static_cast<double>(ReadPerfCounter() - counter) / 1e9);
}

// Builds a borderless, half-transparent window with a picture of the area, for use while dragging.
// The form has no owner and is returned hidden, so the caller must show it and free it; the image
// and timer belong to the form.
TForm* TInteractiveCustomControl::CreateDragImageForm(TICCSquareArea* area, TNotifyEvent onTimer) {
  auto* form = new TForm(nullptr);
  form->SetBorderStyle(bsNone);
  form->SetFormStyle(fsStayOnTop);
  form->SetAutoSize(true);
  form->SetAlphaBlend(true);
  form->SetAlphaBlendValue(200);
  auto* image = new TImage(form);
  image->SetParent(form);
  auto* picture = new TBitmap();
  area->DrawToBitmap(picture);
  // Converted only now, because DrawToBitmap needs and sets a 32-bit format.
  picture->SetPixelFormat(pf24bit);
  AdjustBitmapHSL(picture, 0, 0, 0.9f);
  image->SetBounds(0, 0, picture->Width(), picture->Height());
  image->SetGraphic(picture);
  auto* timer = new TTimer97(form);
  timer->SetInterval(10);
  timer->OnTimer = std::move(onTimer);
  // Enabled last, once the handler and interval are in place.
  timer->SetEnabled(true);
  return form;
}

TICCResize* TInteractiveCustomControl::AddResizeArea(const TRect& rect, TCursor cursor, TNotifyEvent onResize) {
  auto* a = new TICCResize(this);
  // The rectangle has to be set before AddArea, which clips it. The other Add methods below follow
  // the same order.
  a->SetRect(rect);
  a->SetCursor(cursor);
  a->OnResize = std::move(onResize);
  AddArea(a);
  return a;
}

TICCText3DSortButton* TInteractiveCustomControl::AddTextButton(const TRect& rect, const String& text, bool down,
                                                               bool interactive) {
  auto* a = new TICCText3DSortButton(this);
  a->SetRect(rect);
  a->SetText(text);
  a->SetDown(down);
  a->SetInteractive(interactive);
  AddArea(a);
  return a;
}

TICCPlusMinusButton* TInteractiveCustomControl::AddPlusMinusButton(const TRect& rect, bool down, bool interactive) {
  auto* a = new TICCPlusMinusButton(this);
  a->SetRect(rect);
  a->SetDown(down);
  a->SetInteractive(interactive);
  AddArea(a);
  return a;
}

TICCScrollBar* TInteractiveCustomControl::AddVertScrollBar(const TRect& rect) {
  auto* a = new TICCScrollBar(this);
  a->SetRect(rect);
  a->SetVertical(true);
  AddArea(a);
  return a;
}

TICCScrollBar* TInteractiveCustomControl::AddHorzScrollBar(const TRect& rect) {
  auto* a = new TICCScrollBar(this);
  a->SetRect(rect);
  a->SetVertical(false);
  AddArea(a);
  return a;
}

// ---- rendering and painting

void TInteractiveCustomControl::RenderCache() {
  // Rebuilds the cache: font, areas, background from RenderToCache, then the areas painted on top.
  // The paint target stays on the cache afterwards, and Paint's guard clears it.
  const int64_t start = ReadPerfCounter();
  const int32_t ppi = CurrentPPI();
  const int32_t previousPPI = FRenderedPPI;
  // A density of 0 means none is known yet and is taken as 96.
  FRenderedPPI = ppi != 0 ? ppi : 96;
  // Reusable only as the last render left it, at the same size and density; a render that throws
  // leaves nothing to reuse.
  const bool kept = FCachePixelsKept && previousPPI == FRenderedPPI && !FTransparent &&
                    FCacheBitmap->Width() == ClientWidth() && FCacheBitmap->Height() == ClientHeight();
  FCachePixelsKept = false;
  auto* font = new TFont();
  AssignFontScaled(font, Font(), FRenderedPPI);
  delete FRenderFont;
  FRenderFont = font;
  // Cleared before drawing: an InvalidateBitmap during the render asks for one more.
  FCacheBitmapIsDirty = false;
  // RenderToCache adds its areas afresh, so the old ones must go first or each render would double
  // them.
  ClearInteractiveAreas();
  FCacheBitmap->SetSize(ClientWidth(), ClientHeight());
  // Comes after SetSize, because the target's width and height are read here.
  SpecifyPaintBitmap(FCacheBitmap);
  // Set only for the length of RenderToCache, which can read it to learn whether the old pixels
  // are still there to build on.
  FCachePixelsKept = kept;
  FOpaqueRects.clear();
  try {
    RenderToCache(FPaintCanvas, FRenderer);
  } catch (...) {
    FCachePixelsKept = false;
    throw;
  }
  FCachePixelsKept = false;
  // Drops areas that clipping turned inside out. The test is strict, so an area of zero width or
  // height stays; undying areas are kept whatever their size.
  for (int i = FInteractiveAreas->Count() - 1; i >= 0; --i) {
    auto* sq = dynamic_cast<TICCSquareArea*>(FInteractiveAreas->Items(i));
    if (sq && !sq->Undying() && (sq->Right() < sq->Left() || sq->Bottom() < sq->Top())) FreeAreaAt(i);
  }
  FInteractiveAreas->Pack();
  for (int i = 0; i < FInteractiveAreas->Count(); ++i)
    if (auto* a = static_cast<TICCArea*>(FInteractiveAreas->Items(i))) a->DoCustomPaint(FPaintCanvas, FRenderer);
  // The cache now shows each listed area in its present state, so Paint may use it directly until
  // some input arrives.
  FAreasTouched = false;
  // A cache shown as it is must be opaque, as a composition is made (see Paint).
  if (FAreasPaintIdempotent && !FTransparent) MakeCacheOpaque();
  FOpaqueRects.clear();
  FCachePixelsKept = true;  // until an InvalidateBitmap
  FLastRenderTime = SecondsSince(start) * 1000;
}

// Opaque alpha on the whole cache, but for the rectangles the render declared opaque already.
void TInteractiveCustomControl::MakeCacheOpaque() {
  if (FOpaqueRects.empty()) {
    FPaintBitmapWrapper->SetAlpha(255);
    return;
  }
  constexpr uint32_t kOpaque = 0xFF000000u;
  // Declared outside the loop, so its memory is reused from row to row.
  std::vector<std::pair<int32_t, int32_t>> skipped;
  for (int32_t y = 0; y < FPaintBitmapHeight; ++y) {
    uint32_t* row = ScanLine(y);
    skipped.clear();
    for (const TRect& r : FOpaqueRects)
      if (y >= r.Top && y < r.Bottom && r.Right > r.Left) skipped.emplace_back(std::max(r.Left, 0), std::min(r.Right, FPaintBitmapWidth));
    // Sorted by left edge, the spans can be handled in a single pass from left to right.
    std::sort(skipped.begin(), skipped.end());
    int32_t x = 0;
    for (const auto& [left, right] : skipped) {
      for (; x < left; ++x) row[x] |= kOpaque;
      // The maximum keeps x from moving back when spans overlap. In a row of 100 with spans 10 to
      // 30 and 20 to 50, pixels 0 to 9 are set, x goes to 30 and then to 50, and the last loop
      // sets 50 to 99.
      x = std::max(x, right);
    }
    for (; x < FPaintBitmapWidth; ++x) row[x] |= kOpaque;
  }
}

// Brings the cache up to date, then shows it by one of two ways: directly, if the areas in it are
// still current, or through a composition on which the areas are painted again.
void TInteractiveCustomControl::Paint() {
  if (!FCacheBitmap || ClientWidth() == 0 || ClientHeight() == 0) return;
  // Its destructor runs on each way out, exceptions included. It clears the paint target and gives
  // back the pooled bitmap; the capture overlay is not pooled here and stays for the next paint.
  struct TPaintBitmapReset {
    TInteractiveCustomControl* Control;
    TBitmap* Pooled = nullptr;
    ~TPaintBitmapReset() {
      Control->SpecifyPaintBitmap(nullptr);
      ReleaseTempBitmap(Pooled);
    }
  } reset{this};
  if (FCacheBitmapIsDirty || CurrentPPI() != FRenderedPPI) RenderCache();
  // Each condition names a reason why the cache alone would be wrong: areas that may not be
  // painted twice alike, changed area state, a capture, or transparency that needs blending.
  if (FAreasPaintIdempotent && !FAreasTouched && !FIACapture && !FIACaptureOverlay && !FTransparent) {
    // The areas are in the cache as the render painted them and none has changed since.
    const QImage view(static_cast<const uchar*>(FCacheBitmap->ScanLine(0)), FCacheBitmap->Width(),
                      FCacheBitmap->Height(), FCacheBitmap->BytesPerLine(), QImage::Format_RGB32);
    if (QPainter* p = Canvas()->Painter()) {
      // Source mode replaces the pixels on the screen and does not blend with them. The default
      // mode is set back for whatever is painted next.
      p->setCompositionMode(QPainter::CompositionMode_Source);
      p->drawImage(0, 0, view);
      p->setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    return;
  }
  // The control was resized during the capture, so the overlay no longer fits. It is dropped, and
  // the rest of the drag uses pooled bitmaps.
  if (FIACaptureOverlay && !SameSize(FIACaptureOverlay, FCacheBitmap)) {
    ReleaseTempBitmap(FIACaptureOverlay);
    FIACaptureOverlay = nullptr;
  }
  TBitmap* composition = FIACaptureOverlay;
  if (!composition) {
    composition = reset.Pooled = AcquireTempBitmap(FCacheBitmap->Width(), FCacheBitmap->Height(), pf32bit);
    if (!composition) return;
  }
  // Areas draw on this copy, so a hover or press needs only a new composition and not a new
  // render.
  CopyPixels(composition, FCacheBitmap);
  SpecifyPaintBitmap(composition);
  if (FInteractiveAreas->Count() > 0)
    for (int i = 0; i < FInteractiveAreas->Count(); ++i)
      if (auto* a = static_cast<TICCArea*>(FInteractiveAreas->Items(i))) a->DoCustomPaint(FPaintCanvas, FRenderer);
  // The captured area is painted last and so appears above all the others.
  if (FIACapture) FIACapture->DoCustomPaint(FPaintCanvas, FRenderer);
  // Finishes the canvas's drawing before the alpha bytes are changed directly in the bitmap.
  FPaintCanvas->EndPainting();
  if (FTransparent)
    PremultiplyAlpha(composition);
  else
    FPaintBitmapWrapper->SetAlpha(255);
  // The composition's own bytes, read as opaque RGB32 (or premultiplied ARGB): no conversion.
  const QImage view(static_cast<const uchar*>(composition->ScanLine(0)), composition->Width(), composition->Height(),
                    composition->BytesPerLine(),
                    FTransparent ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
  if (QPainter* p = Canvas()->Painter()) {
    p->setCompositionMode(QPainter::CompositionMode_Source);
    p->drawImage(0, 0, view);
    p->setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
}

// ---- input

void TInteractiveCustomControl::MouseMove(TShiftState shift, int32_t x, int32_t y) {
  FAreasTouched = true;
  TCustomControl::MouseMove(shift, x, y);
  if (FIACapture) {
    // Gives the handler the cache as paint target while it runs, so it can use the canvas and the
    // fast drawing methods. The target is cleared again on both ways out.
    SpecifyPaintBitmap(FCacheBitmap);
    try {
      FIACapture->DoMouseMove(x, y);
    } catch (...) {
      SpecifyPaintBitmap(nullptr);
      throw;
    }
    SpecifyPaintBitmap(nullptr);
    return;
  }
  // Areas are left before others are entered. In the other order, the leaving area would reset the
  // cursor and hint that the new one had just set.
  for (int i = 0; i < FInteractiveAreas->Count(); ++i) {
    auto* a = static_cast<TICCArea*>(FInteractiveAreas->Items(i));
    if (a && a->MouseInArea() && !a->IsTouched(x, y)) a->DoMouseLeave();
  }
  for (int i = FInteractiveAreas->Count() - 1; i >= 0; --i) {
    // A handler may re-render the control and shorten the list, so the index is checked again on
    // each pass.
    if (i >= FInteractiveAreas->Count()) continue;
    auto* a = static_cast<TICCArea*>(FInteractiveAreas->Items(i));
    if (!a || !a->IsTouched(x, y)) continue;
    if (!a->MouseInArea()) a->DoMouseEnter();
    a->DoMouseMove(x, y);
    // An opaque area hides those beneath it; a non-opaque one lets the event through.
    if (a->MouseOpaque()) break;
  }
}

void TInteractiveCustomControl::MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  FAreasTouched = true;
  TCustomControl::MouseDown(button, shift, x, y);
  // The second press of a double click is left to DblClick.
  if (shift & ssDouble) return;
  if (FAutoFocus && CanFocus()) SetFocus();
  switch (button) {
    case mbRight: {
      // The area, or the background if none was hit, may clear this to keep the control's own menu
      // from opening.
      bool allowDefaultPopup = true;
      if (TICCArea* area = AreaAt(x, y)) {
        area->DoRightClick(x, y, allowDefaultPopup);
        // The area's own menu may have re-rendered the control (and freed a plain area).
        if (area == FIACapture || FInteractiveAreas->IndexOf(area) >= 0 || FDelayedFree.count(area))
          AreaRightClick(area, allowDefaultPopup);
      } else {
        BackgroundRightClick(allowDefaultPopup);
      }
      if (allowDefaultPopup && PopupMenu()) {
        PopupMenu()->SetPopupComponent(this);
        const TPoint p = GetCursorPos();
        PopupMenu()->Popup(p.X, p.Y);
      }
      break;
    }
    case mbMiddle:
      if (FIACapture) {
        FIACapture->DoMouseWheelDown(x, y);
      } else {
        // From the top down, until an opaque area has taken the press.
        for (int i = FInteractiveAreas->Count() - 1; i >= 0; --i) {
          if (i >= FInteractiveAreas->Count()) continue;
          auto* a = static_cast<TICCArea*>(FInteractiveAreas->Items(i));
          if (!a || !a->IsTouched(x, y)) continue;
          a->DoMouseWheelDown(x, y);
          if (a->MouseOpaque()) break;
        }
        // Closes the slots that handlers emptied on the way, for instance by capturing the mouse.
        FInteractiveAreas->Pack();
      }
      break;
    case mbLeft: {
      // MouseUp compares the release with this time and place to tell a click from a drag and a
      // short click from a long one.
      FMouseLeftDownTime = Now();
      FMouseLeftDownPos = {x, y};
      if (FIACapture) {
        FIACapture->DoMouseDown(x, y);
        break;
      }
      TICCArea* first = nullptr;
      for (int i = FInteractiveAreas->Count() - 1; i >= 0; --i) {
        if (i >= FInteractiveAreas->Count()) continue;
        auto* a = static_cast<TICCArea*>(FInteractiveAreas->Items(i));
        if (!a || !a->IsTouched(x, y)) continue;
        a->DoMouseDown(x, y);
        // AreaMouseDown is told about the topmost touched area only, though areas under it may
        // have had DoMouseDown too.
        if (!first) first = a;
        if (a->MouseOpaque()) break;
      }
      if (first)
        AreaMouseDown(first);
      else
        BackgroundMouseDown();
      FInteractiveAreas->Pack();
      break;
    }
  }
}

void TInteractiveCustomControl::MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  FAreasTouched = true;
  TCustomControl::MouseUp(button, shift, x, y);
  SetCursor(crDefault);
  // A release of whichever button ends the repeat started by a press on a scroll bar.
  StopAutoRepeat();
  switch (button) {
    case mbLeft: {
      if (FIACapture) {
        FIACapture->DoMouseUp(x, y);
        // If the area let go of the capture in DoMouseUp, the code goes on, and an undying area
        // that is back in the list can still receive its click.
        if (FIACapture) break;  // still captured: no click
      }
      TICCArea* target = nullptr;
      for (int i = FInteractiveAreas->Count() - 1; i >= 0; --i) {
        if (i >= FInteractiveAreas->Count()) continue;
        auto* a = static_cast<TICCArea*>(FInteractiveAreas->Items(i));
        if (!a || !a->IsTouched(x, y)) continue;
        a->DoMouseUp(x, y);
        // Overwritten on each pass, so the click goes to the lowest touched area that the loop
        // reached.
        target = a;
        if (a->MouseOpaque()) break;
      }
      FInteractiveAreas->Pack();
      // Only a release on the very pixel of the press is a click; one pixel off is not.
      if (target && x == FMouseLeftDownPos.X && y == FMouseLeftDownPos.Y) {
        // Now() counts in days, so the limit for a long click is a fraction of a day.
        if (Now() - FMouseLeftDownTime >= cICCLongClickDays)
          AreaLongClick(target);
        else
          AreaClick(target);
      }
      break;
    }
    case mbMiddle:
      if (FIACapture) {
        FIACapture->DoMouseWheelUp(x, y);
      } else {
        for (int i = FInteractiveAreas->Count() - 1; i >= 0; --i) {
          if (i >= FInteractiveAreas->Count()) continue;
          auto* a = static_cast<TICCArea*>(FInteractiveAreas->Items(i));
          if (!a || !a->IsTouched(x, y)) continue;
          a->DoMouseWheelUp(x, y);
          if (a->MouseOpaque()) break;
        }
        FInteractiveAreas->Pack();
      }
      break;
    case mbRight:
      break;
  }
  FMouseLeftDownTime = cICCNoPressTime;
}

TICCArea* TInteractiveCustomControl::HandleAreaDblClick(bool& allowDblClick) {
  // Uses the cursor's current position, as the double click brings no coordinates.
  TICCArea* area = AreaUnderCursor();
  if (area) {
    bool handled = false;
    area->DoDblClick(handled);
    if (!handled) AreaDblClick(area);
    // A scroll bar takes a double click as one more press, so the control's own double click must
    // not follow.
    if (dynamic_cast<TICCScrollBar*>(area)) allowDblClick = false;
  }
  return area;
}

void TInteractiveCustomControl::DblClick() {
  FAreasTouched = true;
  bool allowDblClick = true;
  HandleAreaDblClick(allowDblClick);
  if (allowDblClick) TCustomControl::DblClick();
}

// MouseDown opens the popup menus itself; marking this as handled keeps a second menu from
// appearing.
void TInteractiveCustomControl::DoContextPopup(TPoint, bool& handled) { handled = true; }

void TInteractiveCustomControl::HintShow(THintInfo* info) {
  TPoint p = GetCursorPos();
  const TPoint c = ScreenToClient(p);
  // A rectangle of one pixel makes the hint valid for this spot only, so it is asked for again
  // once the pointer moves.
  info->CursorRect = {c.X, c.Y, c.X + 1, c.Y + 1};
  const String text = !FHint.empty() ? FHint : Hint();
  // Keeps the hint from trembling: with the same text and a move of 10 across and 15 down, 25 in
  // all, the old position is used. At 30 the hint moves.
  if (text == FLastHint && std::abs(FLastHintPos.X - p.X) + std::abs(FLastHintPos.Y - p.Y) < 30) p = FLastHintPos;
  FLastHint = text;
  FLastHintPos = p;
  info->HintStr = text;
  // Placed one cursor height lower, so the pointer does not cover the text.
  info->HintPos = {p.X, p.Y + GetSystemMetricsForDpi(SM_CYCURSOR, CurrentPPI())};
  info->HintMaxWidth = Screen ? Screen->Width() : 0;
  info->ReshowTimeout = 1000;
}

void TInteractiveCustomControl::WndProc(TMessage& message) {
  // The messages that reach areas: their state may change without a render.
  if (message.Msg == WM_KILLFOCUS || message.Msg == WM_TIMER || message.Msg == CM_MOUSELEAVE) FAreasTouched = true;
  switch (message.Msg) {
    case WM_SIZE:
      TCustomControl::WndProc(message);
      InvalidateBitmap();
      return;
    case WM_ERASEBKGND:
      // Paint covers the whole client area, so erasing it beforehand would only cause flicker.
      message.Result = 1;
      return;
    case WM_GETDLGCODE:
      // Inside a dialog the arrow keys would otherwise move the focus and not reach this control.
      message.Result = DLGC_WANTARROWS | DLGC_WANTCHARS;
      return;
    case WM_KILLFOCUS:
      // Without the focus the button release may not arrive here, so the repeat and any drag end
      // now.
      StopAutoRepeat();
      CancelCapture();
      TCustomControl::WndProc(message);
      return;
    case WM_TIMER:
      if (FAutoRepeatEvent) {
        const TNotifyEvent event = FAutoRepeatEvent;  // the event may re-arm or stop the repeat
        event(this);
      }
      TCustomControl::WndProc(message);
      return;
    case WM_USER + 1: {
      auto* obj = reinterpret_cast<TObject*>(message.WParam);
      // The set decides: if the object is no longer in it, the pointer in the message is stale and
      // must not be touched.
      if (FDelayedFree.erase(obj)) delete obj;
      return;
    }
    case CM_MOUSEENTER:
      FMouseInControl = true;
      DoControlMouseEnter();
      TCustomControl::WndProc(message);
      return;
    case CM_MOUSELEAVE:
      FMouseInControl = false;
      // No more mouse moves come once the pointer is outside, so areas still marked as hovered are
      // told here.
      for (int i = 0; i < FInteractiveAreas->Count(); ++i) {
        auto* a = static_cast<TICCArea*>(FInteractiveAreas->Items(i));
        if (a && a->MouseInArea()) a->DoMouseLeave();
      }
      DoControlMouseLeave();
      TCustomControl::WndProc(message);
      return;
    case CM_TEXTCHANGED:
      TCustomControl::WndProc(message);
      InvalidateBitmap();
      return;
    case CM_HINTSHOW:
      HintShow(reinterpret_cast<THintInfo*>(message.LParam));
      message.Result = 0;
      return;
    default:
      TCustomControl::WndProc(message);
  }
}

// ---- drawing on the paint bitmap

uint32_t* TInteractiveCustomControl::ScanLine(int32_t y) {
  // Null stands both for no paint target and for a row outside it, so callers can test the pointer
  // and skip checks of their own.
  if (!FPaintBitmapWrapper || y < 0 || y >= FPaintBitmapHeight) return nullptr;
  return reinterpret_cast<uint32_t*>(FPaintBitmapWrapper->ScanLine(y));
}

void TInteractiveCustomControl::SetPixelFast(int32_t x, int32_t y, TColor color) {
  if (x < 0 || x >= FPaintBitmapWidth) return;
  if (uint32_t* row = ScanLine(y)) row[x] = ColorToPixel32(color);
}

void TInteractiveCustomControl::NoteVertPattern(int32_t x, int32_t top, int32_t bottom) {
  // Empty spans are not recorded.
  if (top < bottom) FVertPatternSpans.push_back({x, top, bottom});
}

// Spans wholly inside the rectangle (right and bottom excluded) are covered.
void TInteractiveCustomControl::CoverVertPatterns(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  // A span that is covered only in part stays in the list at its full length.
  std::erase_if(FVertPatternSpans, [&](const TVertSpan& span) {
    return span.X >= left && span.X < right && span.Top >= top && span.Bottom <= bottom;
  });
}

void TInteractiveCustomControl::FillRectFast(const TRect& rect, TColor color) {
  if (!FPaintBitmapWrapper) return;
  FPaintBitmapWrapper->FillRect(rect, TColorBytes::FromValue(ColorToPixel32(color)));
  if (!FVertPatternSpans.empty()) CoverVertPatterns(rect.Left, rect.Top, rect.Right, rect.Bottom);
}

// Orders and clips a span to the paint bitmap, and returns true when nothing is left to draw. With
// a width of 100, the pair 120 and -5 becomes 0 and 100.
bool TInteractiveCustomControl::ClipSpan(int32_t& x1, int32_t& x2) {
  if (x1 > x2) std::swap(x1, x2);
  if (x2 <= 0 || x1 >= FPaintBitmapWidth) return true;
  x2 = std::min(x2, FPaintBitmapWidth);
  x1 = std::max(x1, 0);
  return false;
}

void TInteractiveCustomControl::HorzLineFast(int32_t x1, int32_t y, int32_t x2, TColor color) {
  uint32_t* row = ScanLine(y);
  if (!row || ClipSpan(x1, x2)) return;
  x2 = std::min(x2, FPaintBitmapWidth - 1);  // the span includes x2: never one past the row
  const uint32_t px = ColorToPixel32(color);
  for (int32_t x = x1; x <= x2; ++x) row[x] = px;
}

// Unlike HorzLineFast, the end column x2 is not drawn.
void TInteractiveCustomControl::HorzPatternLine(int32_t x1, int32_t y, int32_t x2, TColor color, uint32_t pattern) {
  uint32_t* row = ScanLine(y);
  if (!row || ClipSpan(x1, x2)) return;
  const uint32_t px = ColorToPixel32(color);
  // The bit is chosen by the absolute column, so lines drawn in pieces join without a break in the
  // pattern. A pattern of 1 paints columns 0, 32, 64 and so on.
  for (int32_t x = x1; x < x2; ++x)
    if (pattern & (1u << (x & 31))) row[x] = px;
}

void TInteractiveCustomControl::VertPatternLine(int32_t x, int32_t y1, int32_t y2, TColor color, uint32_t pattern) {
  if (!FPaintBitmapWrapper || x < 0 || x >= FPaintBitmapWidth) return;
  if (y1 > y2) std::swap(y1, y2);
  if (y1 >= FPaintBitmapHeight || y2 <= 0) return;
  y1 = std::max(y1, 0);
  // With both ends clipped to the bitmap, ScanLine cannot return null in the loop below.
  y2 = std::min(y2, FPaintBitmapHeight);
  const uint32_t px = ColorToPixel32(color);
  NoteVertPattern(x, y1, y2);
  for (int32_t y = y1; y < y2; ++y)
    if (pattern & (1u << (y & 31))) ScanLine(y)[x] = px;
}

void TInteractiveCustomControl::DrawFocusRectFast(const TRect& rect) {
  // (XOR: a fill that covers the frame afterwards is not what a fill before it gives, but the
  // frame is drawn last on its row.)
  NoteVertPattern(rect.Left, rect.Top, rect.Bottom);
  NoteVertPattern(rect.Right - 1, rect.Top, rect.Bottom);
  // XOR with 0x80 turns each colour channel to the other half of its range, 0xFF to 0x7F for
  // example, and leaves alpha alone. Drawing the same frame twice restores the picture.
  auto xorAt = [this](int32_t x, int32_t y) {
    if (x < 0 || x >= FPaintBitmapWidth) return;
    if (uint32_t* row = ScanLine(y)) row[x] ^= 0x808080u;
  };
  // Only even coordinates are touched, which gives the dotted look and keeps the dots in place
  // when the rectangle grows.
  for (int32_t x = rect.Left; x < rect.Right; ++x)
    if ((x & 1) == 0) {
      xorAt(x, rect.Top);
      xorAt(x, rect.Bottom - 1);
    }
  for (int32_t y = rect.Top; y < rect.Bottom; ++y)
    if ((y & 1) == 0) {
      xorAt(rect.Left, y);
      xorAt(rect.Right - 1, y);
    }
}

void TInteractiveCustomControl::GradientFill(TCanvas* canvas, const TRect& rect, TColor topColor, TColor bottomColor) {
  // The fast way writes straight into the paint bitmap, so it may be taken only when the canvas
  // belongs to that bitmap.
  if (canvas && canvas == FPaintCanvas)
    GradientFillFast(rect, topColor, bottomColor);
  else if (canvas)
    GradientFillVertical(canvas, rect, topColor, bottomColor);
}

void TInteractiveCustomControl::GradientFillFast(const TRect& rect, TColor topColor, TColor bottomColor) {
  const int32_t n = rect.Height();
  if (n <= 0) return;
  const int32_t w = rect.Width();
  for (int32_t i = 0; i < n; ++i) {
    // i / n stays below 1, so the last row is close to bottomColor but not equal to it: four rows
    // use 0, 0.25, 0.5 and 0.75.
    const TColor c = BlendColors(topColor, bottomColor, static_cast<float>(static_cast<double>(i) / n));
    // HorzLineFast includes its end, hence Right - 1. A single column takes the other way, because
    // ClipSpan would treat a span from 0 to 0 as empty.
    if (w > 1)
      HorzLineFast(rect.Left, rect.Top + i, rect.Right - 1, c);
    else if (w == 1 && rect.Left >= 0 && rect.Left < FPaintBitmapWidth)
      SetPixelFast(rect.Left, rect.Top + i, c);
  }
}

void TInteractiveCustomControl::GradientFillAlpha(const TRect& rect, TColor topColor, TColor bottomColor,
                                                  uint8_t alpha) {
  if (!FPaintBitmapWrapper) return;
  const int32_t h = rect.Height();
  if (h <= 0) return;
  const TColorBytes top = ColorToColorBytes(topColor), bottom = ColorToColorBytes(bottomColor);
  for (int32_t y = rect.Top; y < rect.Bottom; ++y) {
    TColorBytes c = BlendColorBytes(top, bottom, static_cast<float>(static_cast<double>(y - rect.Top) / h));
    // Replaces the alpha that came out of the blend, so the fill has one alpha from top to bottom.
    c.a = alpha;
    FPaintBitmapWrapper->HorizLine(rect.Left, y, rect.Right, c, 255);
  }
  // The lines above are given rect.Right itself as their end, so that column is counted as covered
  // too.
  if (!FVertPatternSpans.empty()) CoverVertPatterns(rect.Left, rect.Top, rect.Right + 1, rect.Bottom);
}

void TInteractiveCustomControl::DrawTextInRect(const TRect& rect, const String& text, TAlignment alignment) {
  if (!FPaintCanvas) return;
  // DT_NOPREFIX draws an ampersand as it is, without underlining the letter after it.
  uint32_t flags = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
  if (alignment == taRightJustify) flags |= DT_RIGHT;
  if (alignment == taCenter) flags |= DT_CENTER;
  TRect r = rect;
  FPaintCanvas->DrawText(text, r, flags);
}

void TInteractiveCustomControl::Draw3DButtonFace(TCanvas* canvas, const TRect& rect, bool down, bool hot) {
  // A pressed face has its colours swapped, so it looks lit from below. A face that is not hot
  // gets the thin raised edge whether pressed or not.
  if (down)
    GradientFill(canvas, rect, clBtnFace, clBtnHighlight);
  else
    GradientFill(canvas, rect, clBtnHighlight, clBtnFace);
  TRect r = rect;
  DrawEdge(canvas, r, !hot ? BDR_RAISEDINNER : down ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
}

// ---- TICCResize

VT_IMPLEMENT_CLASS(TICCResize, TICCSquareArea)

void TICCResize::DoMouseDown(int32_t x, int32_t y) {
  TICCSquareArea::DoMouseDown(x, y);
  // A further press during a drag must not move the starting point.
  if (FMouseCaptured) return;
  FMouseMoved = false;
  CaptureMouse();
  FMouseDown = {x, y};
  FMouseLast = {x, y};
  // Called last, when the capture and both positions are already set for the handler to read.
  if (OnStart) OnStart(this);
}

void TICCResize::DoMouseMove(int32_t x, int32_t y) {
  if (!FMouseCaptured || !OnResize) return;
  FMouseMoved = true;
  FMousePos = {x, y};
  // OnResize may clear this to refuse the step. FMouseLast then stays behind: from 100, a refused
  // move to 103 and an accepted one to 106 make a step of 6.
  FAcknowledgeMouseMove = true;
  OnResize(this);
  if (FAcknowledgeMouseMove) FMouseLast = FMousePos;
}

void TICCResize::DoMouseUp(int32_t, int32_t) {
  DoMouseLeave();
  FOwner->InvalidateBitmap();
  // A press and release without a move changes nothing, so it is not reported as a completed
  // resize.
  if (FMouseMoved && OnComplete) OnComplete(this);
  // Has to come last, as it may queue this area for deletion.
  ReleaseMouse();
}

void TICCResize::CancelCapture() {
  if (FMouseMoved) {
    if (OnCancel)
      OnCancel(this);
    else
      DoMouseMove(FMouseDown.X, FMouseDown.Y);
  }
  TICCSquareArea::CancelCapture();
}

// ---- buttons

VT_IMPLEMENT_CLASS(TICCFlatButton, TICCSquareArea)
VT_IMPLEMENT_CLASS(TICC3DButton, TICCFlatButton)
VT_IMPLEMENT_CLASS(TICCText3DButton, TICC3DButton)
VT_IMPLEMENT_CLASS(TICCText3DSortButton, TICCText3DButton)
VT_IMPLEMENT_CLASS(TICCPlusMinusButton, TICCFlatButton)

void TICCFlatButton::DoMouseEnter() {
  TICCSquareArea::DoMouseEnter();
  // A pressed flat edge looks the same with and without the pointer over it, so no repaint is
  // asked for.
  if (!FDown) FOwner->Invalidate();
}

void TICCFlatButton::DoMouseLeave() {
  TICCSquareArea::DoMouseLeave();
  // Leaving cancels a press made by the mouse. A button that was set down from outside has
  // FClicked false and stays down.
  if (FClicked) FDown = false;
  if (!FDown) FOwner->Invalidate();
}

void TICCFlatButton::DoMouseDown(int32_t x, int32_t y) {
  TICCSquareArea::DoMouseDown(x, y);
  if (!FInteractive) return;
  FClicked = true;
  FDown = true;
  FMouseDownScreenPos = GetCursorPos();
  FOwner->Invalidate();
}

void TICCFlatButton::DoMouseUp(int32_t, int32_t) {
  // Only a release that ends a press made on this button counts; one that began elsewhere is
  // ignored.
  if (!(FDown && FClicked)) return;
  FDown = false;
  FClicked = false;
  FOwner->Invalidate();
}

// Puts the button into the state a real press leaves, but without testing FInteractive and without
// asking for a repaint.
void TICCFlatButton::ManualClick() {
  FDown = true;
  FClicked = true;
  FMouseDownScreenPos = GetCursorPos();
}

void TICCFlatButton::PaintFlatEdge(TCanvas* canvas) {
  if (!FInteractive) return;
  TRect r = FRect;
  if (FDown)
    DrawEdge(canvas, r, BDR_SUNKENINNER, BF_RECT);
  else if (FMouseInArea)
    DrawEdge(canvas, r, BDR_RAISEDINNER, BF_RECT);
}

void TICCFlatButton::DoCustomPaint(TCanvas* canvas, TBMPWRRenderer*) { PaintFlatEdge(canvas); }

void TICC3DButton::GradientColors(TColor& gradientDark, TColor& gradientLight) {
  gradientDark = clBtnFace;
  gradientLight = clBtnHighlight;
}

void TICC3DButton::DoCustomPaint(TCanvas* canvas, TBMPWRRenderer* renderer) {
  TColor dark, light;
  GradientColors(dark, light);
  // Tints both colours towards clHotLight, the darker one more strongly. FHotLight without the
  // pointer gives half as much.
  if (FInteractive && FMouseInArea) {
    light = BlendColors(light, clHotLight, 0.07f);
    dark = BlendColors(dark, clHotLight, 0.2f);
  } else if (FHotLight) {
    light = BlendColors(light, clHotLight, 0.035f);
    dark = BlendColors(dark, clHotLight, 0.1f);
  }
  if (FFlat) {
    const TColor c = BlendColors(light, dark, 0.5f);
    // FillRectFast writes only to the owner's paint bitmap, so another canvas has to be filled
    // with its brush.
    if (canvas == FOwner->PaintCanvas()) {
      FOwner->FillRectFast(FRect, c);
    } else {
      canvas->Brush()->SetStyle(bsSolid);
      canvas->Brush()->SetColor(c);
      canvas->FillRect(FRect);
    }
  } else {
    // A raised button has the dark colour on top unless FInvertedGradient is set. Pressing swaps
    // the two in either case.
    const bool darkOnTop = FDown == FInvertedGradient;
    const TColor top = darkOnTop ? dark : light, bottom = darkOnTop ? light : dark;
    if (renderer) {
      renderer->FMode = 1;
      renderer->FColor1 = ColorToColorBytes(top);
      renderer->FColor2 = ColorToColorBytes(bottom);
      renderer->FStartPoint = {static_cast<float>(FRect.Left), static_cast<float>(FRect.Top)};
      renderer->FEndPoint = {static_cast<float>(FRect.Right), static_cast<float>(FRect.Bottom)};
      // The renderer writes to the pixels directly, so the canvas must finish its own drawing
      // first.
      if (canvas) canvas->EndPainting();
      renderer->FillRect(FRect);
    } else {
      GradientFillVertical(canvas, FRect, top, bottom);
    }
  }
  TRect r = FRect;
  DrawEdge(canvas, r, FDown ? BDR_SUNKENINNER : BDR_RAISEDINNER, BF_RECT);
  PaintFlatEdge(canvas);
}

// A width of 0 means there is no glyph, and the caption gets the whole button.
TPoint TICCText3DButton::GlyphSize() { return {0, 0}; }
TAlignment TICCText3DButton::GlyphAlignment() { return taLeftJustify; }
void TICCText3DButton::DoPaintGlyph(TCanvas*, const TRect&) {}

void TICCText3DButton::DoCustomPaint(TCanvas* canvas, TBMPWRRenderer* renderer) {
  TICC3DButton::DoCustomPaint(canvas, renderer);
  if (FFont) {
    canvas->Font()->SetPixelsPerInch(FFont->PixelsPerInch());
    canvas->Font()->Assign(FFont);
  }
  // With a solid brush the text background would cover the gradient.
  canvas->Brush()->SetStyle(bsClear);
  TRect t = FRect;
  const TPoint size = GlyphSize();
  if (size.X > 0) {
    TRect g;
    // Centres the glyph vertically: with Top 10, Bottom 30 and a glyph 12 high, it runs from 14 to
    // 26.
    const int32_t a = t.Top + t.Bottom - size.Y;
    g.Top = a / 2;
    g.Bottom = g.Top + size.Y;
    switch (GlyphAlignment()) {
      case taLeftJustify:
        g.Left = t.Left;
        g.Right = t.Left + size.X;
        t.Left = g.Right;
        break;
      case taRightJustify:
        g.Right = t.Right;
        g.Left = t.Right - size.X;
        t.Right = g.Left;
        break;
      // A centred glyph takes no room from the caption, which is then drawn over it.
      case taCenter:
        g.Left = (t.Left + t.Right - size.X) / 2;
        g.Right = g.Left + size.X;
        break;
    }
    DoPaintGlyph(canvas, g);
  }
  // The rectangle loses one pixel on each side, so there must be more than two to start with.
  if (t.Left + 2 < t.Right) {
    InflateRect(t, -1, -1);
    const String text = FMultiLang.Active ? TranslateMultiLangText(FText, FMultiLang) : FText;
    uint32_t flags = DT_CENTER | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
    if (text.find(u'\r') == String::npos) flags |= DT_SINGLELINE;
    canvas->DrawText(text, t, flags);
  }
  // Other areas draw on the same canvas afterwards and expect the control's font.
  if (FFont) AssignFontExact(canvas->Font(), FOwner->RenderFont());
}

TPoint TICCText3DSortButton::GlyphSize() {
  if (!FShowArrow) return {0, 0};
  // Leaves four pixels of height free and stops at 20: a height of 18 gives 14, a height of 30
  // gives 20. At 4 or less the size is not positive and no glyph is drawn.
  const int32_t s = std::min(Height() - 4, 20);
  return {s, s};
}

void TICCText3DSortButton::DoPaintGlyph(TCanvas* canvas, const TRect& g) {
  if (!FShowArrow) return;
  // Only the pen: the brush stays clear (set by the text button), so the arrow is an outline and
  // the caption drawn next keeps the gradient behind it.
  canvas->Pen()->SetColor(clBtnShadow);
  canvas->Brush()->SetStyle(bsClear);
  // Takes the middle quarter of the height and the left three quarters of the width. A glyph box
  // of 16 by 16 at the origin gives {0, 6, 12, 10}.
  const TRect a{g.Left, (5 * g.Top + 3 * g.Bottom) >> 3, (g.Left + 3 * g.Right) >> 2, (3 * g.Top + 5 * g.Bottom) >> 3};
  DrawArrowInRect(FArrowDirection, canvas, a);
}

TICCPlusMinusButton::TICCPlusMinusButton(TInteractiveCustomControl* owner) : TICCFlatButton(owner) {}

void TICCPlusMinusButton::DoCustomPaint(TCanvas* canvas, TBMPWRRenderer*) {
  if (FDown)
    GradientFillVertical(canvas, FRect, clBtnFace, clWindow);
  else
    GradientFillVertical(canvas, FRect, clWindow, clBtnFace);
  canvas->Brush()->SetStyle(bsSolid);
  canvas->Brush()->SetColor(clGradientInactiveCaption);
  canvas->FrameRect(FRect);
  // Moves the corner pixels 40 percent of the way to the background colour, which makes the frame
  // look slightly rounded.
  const TColor corner = BlendColors(clGradientInactiveCaption, FBackColor, 0.4f);
  canvas->SetPixel(FRect.Left, FRect.Top, corner);
  canvas->SetPixel(FRect.Right - 1, FRect.Top, corner);
  canvas->SetPixel(FRect.Right - 1, FRect.Bottom - 1, corner);
  canvas->SetPixel(FRect.Left, FRect.Bottom - 1, corner);
  canvas->Pen()->SetStyle(psSolid);
  canvas->Pen()->SetColor(clWindowText);
  const int32_t midY = (FRect.Top + FRect.Bottom) / 2;
  canvas->MoveTo(FRect.Left + 2, midY);
  // LineTo leaves out its end point. In a box 9 pixels wide the line covers 2 to 6, which is even
  // on both sides of the middle pixel, 4.
  canvas->LineTo(FRect.Right - 2, midY);
  if (FPlus) {
    const int32_t midX = (FRect.Left + FRect.Right) / 2;
    canvas->MoveTo(midX, FRect.Top + 2);
    canvas->LineTo(midX, FRect.Bottom - 2);
  }
}

// ---- TICCScrollBar

VT_IMPLEMENT_CLASS(TICCScrollBar, TICCSquareArea)

TICCScrollBar::TICCScrollBar(TInteractiveCustomControl* owner) : TICCSquareArea(owner) { FMouseOpaque = true; }

TICCScrollBar::~TICCScrollBar() {
  // A press on an arrow or the track repeats through the owner's timer until the release; the
  // repeat steps this bar, so it goes with it (an owner drops its bar when everything fits).
  if (FDown != sbiNone && FDown != sbiThumb && FOwner && FOwner->AutoRepeatActive()) FOwner->StopAutoRepeat();
  if (TDMInteractiveCustomControl* dm = DMInteractiveCustomControlIfCreated())
    if (dm->CurrentScrollBar == this) dm->CurrentScrollBar = nullptr;
}

void TICCScrollBar::DoChange() {
  if (OnChange) OnChange(this);
}

void TICCScrollBar::SetNewPosition(int32_t v) {
  // At either end of the range a further step changes nothing, so OnChange is not called. No
  // repaint is asked for here either.
  if (v == FPosition) return;
  FPosition = v;
  DoChange();
}

// The last position is one page before FMax: with a maximum of 100 and a page of 20, a step of 10
// from 75 stops at 80.
void TICCScrollBar::IncPosition(int32_t delta) { SetNewPosition(std::min(FPosition + delta, FMax - FPageSize)); }

void TICCScrollBar::DecPosition(int32_t delta) { SetNewPosition(std::max(FPosition - delta, FMin)); }

void TICCScrollBar::MoveToMin() { SetNewPosition(FMin); }

void TICCScrollBar::MoveToMax() {
  if (FPosition < FMax - FPageSize) SetNewPosition(FMax - FPageSize);
}

// 64-bit products: a long log's row counts times the track length pass 32 bits. An empty or
// inverted range gives an arrow-long thumb, and no thumb is longer than the track, so the thumb
// never reaches past the bar.
void TICCScrollBar::ThumbPixels(int32_t& ws, int32_t& pageA, int32_t& pageB, int32_t& range) {
  ws = FVertical ? Width() : Height();
  range = FVertical ? Height() : Width();
  // Example for a vertical bar 16 wide and 200 high, range 0 to 1000, page 100, position 450: the
  // track is 168, the thumb 16, and the offset 450 * 152 / 900 = 76. The thumb then runs from 92
  // to 108, counted from the start of the bar.
  const int64_t span = static_cast<int64_t>(FMax) - FMin;
  const int64_t track = static_cast<int64_t>(range) - 2 * static_cast<int64_t>(ws);
  int64_t thumb = span > 0 ? track * FPageSize / span : ws;
  thumb = std::max<int64_t>(std::min<int64_t>(thumb, track), ws);
  const int64_t freeRange = span - FPageSize;
  // When a page fills the whole range there is nothing to scroll, and dividing by 1 avoids a
  // division by zero.
  const int64_t offset = (static_cast<int64_t>(FPosition) - FMin) * (track - thumb) / (freeRange > 0 ? freeRange : 1);
  pageA = static_cast<int32_t>(ws + offset);
  pageB = static_cast<int32_t>(ws + offset + thumb);
}

TICCScrollBarItem TICCScrollBar::ItemTouched(int32_t x, int32_t y) {
  int32_t ws, pageA, pageB, range;
  ThumbPixels(ws, pageA, pageB, range);
  // Only the distance along the bar is tested, not the position across it.
  const int32_t v = FVertical ? y - FRect.Top : x - FRect.Left;
  // From here on the limits rise from one end to the other, so the first one not yet reached names
  // the part. With the numbers of ThumbPixels' example, 50 is the track before the thumb, 95 the
  // thumb and 190 the far arrow.
  if (v < 0 || v >= range) return sbiNone;
  if (v < ws) return sbiArrowA;
  if (v < pageA) return sbiThumbA;
  if (v < pageB) return sbiThumb;
  if (v < range - ws) return sbiThumbB;
  return sbiArrowB;
}

namespace {

int32_t ScaledBarThickness(TInteractiveCustomControl* owner, int metric) {
  const int32_t screenPPI = Screen && Screen->PixelsPerInch() > 0 ? Screen->PixelsPerInch() : 96;
  // System metrics are for the screen's density, so they are scaled to that of the render: 17 at
  // 96 becomes 25 at 144. Multiplying first keeps the precision.
  return GetSystemMetrics(metric) * owner->RenderedPPI() / screenPPI;
}

}  // namespace

void TICCScrollBar::AlignRightInContainer(const TRect& box) {
  FRect.Top = box.Top;
  // In a box narrower than the bar, the bar shrinks to the box and does not stick out to the left.
  FRect.Left = std::max(box.Right - ScaledBarThickness(FOwner, SM_CXVSCROLL), box.Left);
  FRect.Right = box.Right;
  FRect.Bottom = box.Bottom;
}

void TICCScrollBar::AlignBottomInContainer(const TRect& box) {
  FRect.Left = box.Left;
  FRect.Top = std::max(box.Bottom - ScaledBarThickness(FOwner, SM_CYHSCROLL), box.Top);
  FRect.Right = box.Right;
  FRect.Bottom = box.Bottom;
}

void TICCScrollBar::AlignInContainer(const TRect& box, TICCScrollBar* hScroll, TICCScrollBar* vScroll) {
  if (vScroll) vScroll->AlignRightInContainer(box);
  if (hScroll) hScroll->AlignBottomInContainer(box);
  if (hScroll && vScroll) {
    // With both bars present, each stops where the other begins, and the corner square between
    // them belongs to neither.
    vScroll->SetBottom(hScroll->Top());
    hScroll->SetRight(vScroll->Left());
  }
}

void TICCScrollBar::DoMouseMove(int32_t x, int32_t y) {
  // Without a capture only the hovered part is tracked, and a repaint is asked for only when it
  // changes.
  if (!FMouseCaptured) {
    const TICCScrollBarItem h = ItemTouched(x, y);
    if (h != FHovered) {
      FHovered = h;
      FOwner->Invalidate();
    }
    return;
  }
  if (FDown != sbiThumb) return;
  int32_t ws, pageA, pageB, range;
  ThumbPixels(ws, pageA, pageB, range);
  // The pixels the thumb can travel: the track less the thumb, 152 in ThumbPixels' example, and at
  // least 1 because it is a divisor.
  const int64_t freeTrack = std::max<int64_t>(static_cast<int64_t>(range) + pageA - 2 * ws - pageB, 1);
  const int64_t moved = static_cast<int64_t>(FVertical ? y - FMouseDown.Y : x - FMouseDown.X) *
                        (static_cast<int64_t>(FMax) - FMin - FPageSize);
  // Measured from the press and not from the last move, so rounding does not add up and going back
  // to the start restores the old position. In the same example, 38 pixels give 38 * 900 / 152 =
  // 225, so 450 becomes 675.
  int64_t v = moved / freeTrack + FDownPosition;
  v = std::max<int64_t>(v, FMin);
  v = std::min<int64_t>(v, static_cast<int64_t>(FMax) - FPageSize);
  if (v == FPosition) return;
  FPosition = static_cast<int32_t>(v);
  FOwner->Invalidate();
  DoChange();
}

void TICCScrollBar::DoMouseLeave() {
  TICCSquareArea::DoMouseLeave();
  if (FHovered == sbiNone) return;
  // With nothing hovered, AutoRepeatStep also pauses, since it compares this with the pressed
  // part.
  FHovered = sbiNone;
  FOwner->Invalidate();
}

void TICCScrollBar::DoMouseDown(int32_t x, int32_t y) {
  TICCSquareArea::DoMouseDown(x, y);
  FMouseDown = {x, y};
  FDown = ItemTouched(x, y);
  // The starting point for a thumb drag, read by DoMouseMove.
  FDownPosition = FPosition;
  FOwner->Invalidate();
  switch (FDown) {
    case sbiArrowA: DecPosition(FSmallChange); break;
    case sbiArrowB: IncPosition(FSmallChange); break;
    case sbiThumbA: DecPosition(FPageSize); break;
    case sbiThumbB: IncPosition(FPageSize); break;
    // The thumb is dragged under a capture and needs no repeat.
    case sbiThumb: CaptureMouse(); return;
    case sbiNone: return;
  }
  // The event keeps a plain pointer to this bar, which is why the destructor has to stop the
  // repeat.
  FOwner->StartAutoRepeat(500, [this](TObject* s) { FirstAutoRepeat(s); });
}

// The first tick, 500 ms after the press, only re-arms the repeat every 50 ms.
void TICCScrollBar::FirstAutoRepeat(TObject*) {
  switch (FDown) {
    case sbiArrowA: case sbiArrowB: case sbiThumbA: case sbiThumbB:
      FOwner->StartAutoRepeat(50, [this](TObject* s) { AutoRepeatStep(s); });
      break;
    default:
      FOwner->StopAutoRepeat();
  }
}

// A step acts only while the pointer is over the pressed part.
void TICCScrollBar::AutoRepeatStep(TObject*) {
  if (FHovered != FDown) return;
  switch (FDown) {
    case sbiArrowA: DecPosition(FSmallChange); break;
    case sbiArrowB: IncPosition(FSmallChange); break;
    case sbiThumbA: DecPosition(FPageSize); break;
    case sbiThumbB: IncPosition(FPageSize); break;
    default: FOwner->StopAutoRepeat();
  }
}

void TICCScrollBar::DoMouseUp(int32_t, int32_t) {
  FDown = sbiNone;
  FOwner->Invalidate();
  if (FMouseCaptured) {
    // The drag itself asked only for repaints, so a full render is requested at its end.
    FOwner->InvalidateBitmap();
    ReleaseMouse();
  }
}

// MouseDown ignores the second press of a double click, so it is replayed at the last press
// position. Quick clicking on an arrow thus scrolls once for every click.
void TICCScrollBar::DoDblClick(bool&) { DoMouseDown(FMouseDown.X, FMouseDown.Y); }

int32_t TICCScrollBar::ScrollHereTarget(int32_t v) {
  int32_t ws, pageA, pageB, range;
  ThumbPixels(ws, pageA, pageB, range);
  const double track = std::max(static_cast<double>(range) - 2.0 * ws, 1.0);
  // Turns a distance from the start of the bar into the position that centres a page there. With
  // ThumbPixels' example, 100 gives (100 - 16) * 1000 / 168 - 50 = 450.
  const double t = FMin + (static_cast<double>(v) - ws) * (static_cast<double>(FMax) - FMin) / track - FPageSize / 2.0;
  const double clamped = std::min(std::max(std::nearbyint(t), static_cast<double>(FMin)), static_cast<double>(FMax));
  return static_cast<int32_t>(clamped);
}

void TICCScrollBar::DoRightClick(int32_t x, int32_t y, bool& allowDefaultPopup) {
  // Ends a thumb drag still in progress before the menu opens.
  ReleaseMouse();
  if (!allowDefaultPopup) return;
  allowDefaultPopup = false;
  TDMInteractiveCustomControl* dm = DMInteractiveCustomControl();
  // The menu is shared, so the bar and the target position, kept in the menu's tag, must be stored
  // before it pops up.
  dm->CurrentScrollBar = this;
  dm->PMScrollBar->SetTag(ScrollHereTarget(FVertical ? y - FRect.Top : x - FRect.Left));
  const TPoint p = FOwner->ClientToScreen({x, y});
  dm->PMScrollBar->Popup(p.X, p.Y);
}

void TICCScrollBar::PaintArrow(TCanvas* canvas, const TRect& r, TArrowTriangleDirection dir, bool pressed, bool hot) {
  FOwner->Draw3DButtonFace(canvas, r, pressed, hot);
  const TColor c = hot ? clBtnText : clBtnShadow;
  canvas->Pen()->SetColor(c);
  canvas->Brush()->SetColor(c);
  // A button of 16 by 16 gives 4. When the shorter side is below 10 the result is 0 or less, and
  // no triangle is drawn.
  const int32_t h = std::min(r.Height(), r.Width()) / 2 - 4;
  const int32_t l = h / 2;
  int32_t cx = (r.Left + r.Right - 1) / 2, cy = (r.Top + r.Bottom - 1) / 2;
  // One pixel down and to the right makes the arrow appear to sink with the button.
  if (pressed) {
    ++cx;
    ++cy;
  }
  switch (dir) {
    case atdRight: cx += l; break;
    case atdUp: cy -= l; break;
    case atdLeft: cx -= l; break;
    case atdDown: cy += l; break;
  }
  if (h > 0) DrawArrowTriangle(dir, canvas, cx, cy, h);
}

void TICCScrollBar::PaintTrack(TCanvas* canvas, const TRect& r, bool pressed) {
  const TColor c = ShiftColorLightness(clBtnFace, pressed ? -0.1f : 0.0f);
  // The gradient runs across the bar's thickness, so it looks the same however long the track is.
  if (FVertical)
    GradientFillHorizontal(canvas, r, c, clWindow);
  else
    GradientFillVertical(canvas, r, c, clWindow);
}

void TICCScrollBar::PaintThumb(TCanvas* canvas, const TRect& r, bool pressed, bool hot) {
  FOwner->Draw3DButtonFace(canvas, r, pressed, hot);
  const int32_t start = FVertical ? r.Top : r.Left, end = FVertical ? r.Bottom : r.Right;
  // Grip lines stand 4 pixels apart with 16 pixels kept free in all: a thumb 40 long gets 6, one
  // shorter than 20 gets none.
  const int32_t count = (end - start - 16) / 4;
  if (count <= 0) return;
  const int32_t d = pressed ? 1 : 0;
  const int32_t nearSide = (FVertical ? r.Left : r.Top) + 4 + d, farSide = (FVertical ? r.Right : r.Bottom) - 5 + d;
  canvas->Pen()->SetStyle(psSolid);
  for (int32_t i = 0; i < count; ++i) {
    // Centres the group on the thumb. For one from 0 to 40 the dark lines fall at 10, 14 and so on
    // up to 30, each with a light line just before it.
    const int32_t p = (start + end - 4 * count + 4) / 2 + 4 * i + d;
    const std::pair<int32_t, TColor> lines[2] = {{p - 1, clWindow}, {p, hot ? clBtnText : clBtnShadow}};
    for (const auto& [at, colour] : lines) {
      canvas->Pen()->SetColor(colour);
      if (FVertical) {
        canvas->MoveTo(nearSide, at);
        canvas->LineTo(farSide, at);
      } else {
        canvas->MoveTo(at, nearSide);
        canvas->LineTo(at, farSide);
      }
    }
  }
}

void TICCScrollBar::DoCustomPaint(TCanvas* canvas, TBMPWRRenderer*) {
  canvas->Pen()->SetStyle(psSolid);
  canvas->Brush()->SetStyle(bsSolid);
  int32_t ws, pageA, pageB, range;
  ThumbPixels(ws, pageA, pageB, range);
  // Turns offsets along the bar into a rectangle, so the code below is the same for both
  // directions.
  auto part = [&](int32_t a, int32_t b) {
    return FVertical ? TRect{FRect.Left, FRect.Top + a, FRect.Right, FRect.Top + b}
                     : TRect{FRect.Left + a, FRect.Top, FRect.Left + b, FRect.Bottom};
  };
  struct TPart {
    TICCScrollBarItem Item;
    int32_t From, To;
  };
  // These limits are the ones ItemTouched uses, so the part that is lit or pressed is the one
  // under the pointer. Change both together.
  const TPart parts[5] = {{sbiArrowA, 0, ws}, {sbiThumbA, ws, pageA}, {sbiThumb, pageA, pageB},
                          {sbiThumbB, pageB, range - ws}, {sbiArrowB, range - ws, range}};
  for (const TPart& p : parts) {
    if (p.To <= p.From) continue;  // a bar shorter than its two arrows has no track or thumb
    const TRect r = part(p.From, p.To);
    const bool pressed = FDown == p.Item, hot = FHovered == p.Item;
    switch (p.Item) {
      case sbiArrowA: PaintArrow(canvas, r, FVertical ? atdUp : atdLeft, pressed, hot); break;
      case sbiArrowB: PaintArrow(canvas, r, FVertical ? atdDown : atdRight, pressed, hot); break;
      case sbiThumb: PaintThumb(canvas, r, pressed, hot); break;
      default: PaintTrack(canvas, r, pressed); break;
    }
  }
}

}  // namespace vt
