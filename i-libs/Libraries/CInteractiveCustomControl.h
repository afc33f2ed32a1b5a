// CInteractiveCustomControl: the base of every custom-drawn control (the tree view and, through it,
// the event grid and the hex view; the popup list of the combo boxes). A subclass never paints the
// window directly: it renders its whole content into an off-screen 32-bit cache bitmap
// (RenderToCache) and, while doing so, declares rectangular hit areas that receive the mouse. Each
// paint copies the cache, lets every area draw its current state (hover, pressed) on the copy and
// blits the copy; the cache is rendered again only after InvalidateBitmap marked it dirty.
//
// Ownership: the control owns its cache bitmap, its area list with every area in it, the render
// font and, while a paint bitmap is set, the pixel wrapper and the span renderer; it never owns
// the paint bitmap itself. Areas live from the render that created them to the next render,
// except Undying ones (kept by their owner subclass, which removes them with ExtractArea before
// freeing them) and the capturing area, which lives outside the list until ReleaseMouse.
//
// Also here: the concrete areas (resize handle, flat / 3D / text / sort buttons, plus/minus box,
// scroll bar) and the drawing routines on the paint bitmap. Main thread only.
#pragma once

#include <functional>
#include <unordered_set>

#include "Libraries/UGraphicUtils.h"
#include "Libraries/UMultiLang.h"
#include "Libraries/XLists.h"
#include "platform/gui/Controls.h"
#include "platform/gui/Forms.h"

namespace vt {

class TBMPPW32Bits;
class TBMPWRRenderer;
class THierarchicalWriter;
class TInteractiveCustomControl;
class TICCArea;

enum TICCStyle { iccFlat, iccXPGradient };

using TNeedHintEvent = std::function<String(TICCArea* Sender)>;
using TAreaInfoCallBack = std::function<void(TICCArea* Sender, THierarchicalWriter* infoNode)>;

// The press time of a control outside a left press.
inline constexpr TDateTime cICCNoPressTime = 2147483647.0;
// 0.25 s in days: from this long after the press a release at the press pixel is a long click.
inline constexpr TDateTime cICCLongClickDays = 2.8935185185185184e-6;

// A hit area of a control: receives the mouse while it lies under it, draws its state on each
// paint. Belongs to its owner control's area list (or, while capturing, to nobody but itself).
class TICCArea : public TObject {
  VT_CLASS(TICCArea, TObject)
 public:
  explicit TICCArea(TInteractiveCustomControl* owner);
  ~TICCArea() override;

  virtual bool IsTouched(int32_t x, int32_t y) = 0;
  virtual void DoCustomPaint(TCanvas* canvas, TBMPWRRenderer* renderer);

  virtual void WriteSnapshotInfo(THierarchicalWriter* writer);
  // DoMouseLeave, then ReleaseMouse.
  virtual void CancelCapture();
  virtual void DoMouseEnter();
  virtual void DoMouseLeave();
  virtual void DoMouseMove(int32_t x, int32_t y);
  virtual void DoMouseDown(int32_t x, int32_t y);
  // Press and release of the middle (wheel) button, not a rotation of the wheel.
  virtual void DoMouseWheelDown(int32_t x, int32_t y);
  virtual void DoMouseWheelUp(int32_t x, int32_t y);
  virtual void DoMouseUp(int32_t x, int32_t y);
  virtual void DoRightClick(int32_t x, int32_t y, bool& allowDefaultPopup);
  virtual void DoDblClick(bool& handled);

  // Takes the mouse: the area leaves the owner's list, the window captures the mouse and the
  // owner composes its paints on a capture overlay. Nothing when already captured.
  void CaptureMouse();
  // Ends the capture. An Undying area goes back on top of the owner's list; any other area is
  // freed from the message loop (DelayedFreeObject), so the caller may still return through it.
  void ReleaseMouse();
  bool IsTouchedByCurrentCursor();
  // Moves an area that is in the owner's list to its end (top). An area held by the capture is
  // out of the list and stays out until the capture ends (ReleaseMouse puts an Undying one back on
  // top); nothing then.
  void BringToFront();

  TInteractiveCustomControl* Owner() const { return FOwner; }
  bool Undying() const { return FUndying; }
  void SetUndying(bool v) { FUndying = v; }
  bool MouseInArea() const { return FMouseInArea; }
  bool MouseCaptured() const { return FMouseCaptured; }
  bool MouseOpaque() const { return FMouseOpaque; }
  void SetMouseOpaque(bool v) { FMouseOpaque = v; }
  TCursor Cursor() const { return FCursor; }
  void SetCursor(TCursor v) { FCursor = v; }
  // OnNeedHint's text when assigned, else the fixed text.
  String Hint();
  // Setting the fixed text clears OnNeedHint, setting OnNeedHint clears the text.
  void SetHint(const String& v);
  const TNeedHintEvent& OnNeedHint() const { return FOnNeedHint; }
  void SetOnNeedHint(TNeedHintEvent v);
  int32_t Command() const { return FCommand; }
  void SetCommand(int32_t v) { FCommand = v; }
  TObject* Param() const { return FParam; }
  void SetParam(TObject* v) { FParam = v; }
  const String& ParamString() const { return FParamString; }
  void SetParamString(const String& v) { FParamString = v; }
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t v) { FTag = v; }

 protected:
  TInteractiveCustomControl* FOwner;
  bool FUndying = false;
  bool FMouseInArea = false;
  bool FMouseCaptured = false;
  bool FMouseOpaque = false;
  TCursor FCursor = crDefault;
  int32_t FCommand = 0;
  int32_t FTag = 0;
  TObject* FParam = nullptr;
  String FHint;
  String FParamString;
  TNeedHintEvent FOnNeedHint;
};

// A rectangular area; IsTouched includes all four edges.
class TICCSquareArea : public TICCArea {
  VT_CLASS(TICCSquareArea, TICCArea)
 public:
  explicit TICCSquareArea(TInteractiveCustomControl* owner) : TICCArea(owner) {}

  bool IsTouched(int32_t x, int32_t y) override;
  int32_t Width() const { return FRect.Right - FRect.Left; }
  int32_t Height() const { return FRect.Bottom - FRect.Top; }
  // The cursor lies in Rect, right and bottom edges excluded.
  bool QueryMouseOverArea();
  void DoMouseDown(int32_t x, int32_t y) override;
  void DoMouseWheelDown(int32_t x, int32_t y) override;
  // With the left button down over the area, records the press position so that the next move
  // can start a drag without a press on the area.
  void ImmediatelyDraggable();
  // Calls OnStartDrag once the cursor moved more than 2 pixels from the press (left button down,
  // owner focused and enabled).
  void DoMouseMove(int32_t x, int32_t y) override;
  TPoint TopLeftInScreenCoords();
  using TICCArea::DoCustomPaint;
  // Draws the area into destRect instead of its own rectangle.
  void DoCustomPaint(TCanvas* canvas, TBMPWRRenderer* renderer, const TRect& destRect);
  // destBitmap becomes Width x Height, 32 bits, and receives the area drawn at (0, 0).
  void DrawToBitmap(TBitmap* destBitmap);
  // Integer attributes "Left", "Top", "Right", "Bottom".
  void WriteSnapshotInfo(THierarchicalWriter* writer) override;

  const TRect& Rect() const { return FRect; }
  void SetRect(const TRect& r) { FRect = r; }
  int32_t Left() const { return FRect.Left; }
  void SetLeft(int32_t v) { FRect.Left = v; }
  int32_t Top() const { return FRect.Top; }
  void SetTop(int32_t v) { FRect.Top = v; }
  int32_t Right() const { return FRect.Right; }
  void SetRight(int32_t v) { FRect.Right = v; }
  int32_t Bottom() const { return FRect.Bottom; }
  void SetBottom(int32_t v) { FRect.Bottom = v; }
  // Screen position of the cursor at the last press; (0, 0) when none was recorded.
  TPoint MouseDownScreenPos() const { return FMouseDownScreenPos; }
  TNotifyEvent OnStartDrag;

 protected:
  TRect FRect;
  TPoint FMouseDownScreenPos;
};

// Drag handle (column resizing); invisible. Captures the mouse on a press and reports each move.
class TICCResize : public TICCSquareArea {
  VT_CLASS(TICCResize, TICCSquareArea)
 public:
  explicit TICCResize(TInteractiveCustomControl* owner) : TICCSquareArea(owner) {}
  void DoMouseDown(int32_t x, int32_t y) override;
  void DoMouseMove(int32_t x, int32_t y) override;
  void DoMouseUp(int32_t x, int32_t y) override;
  // A drag cancelled without OnCancel gets one more OnResize back at the press point.
  void CancelCapture() override;

  TPoint MouseDown() const { return FMouseDown; }
  void SetMouseDown(TPoint p) { FMouseDown = p; }
  int32_t MouseDownX() const { return FMouseDown.X; }
  int32_t MouseDownY() const { return FMouseDown.Y; }
  TPoint MouseLast() const { return FMouseLast; }
  TPoint MousePos() const { return FMousePos; }
  bool MouseMoved() const { return FMouseMoved; }
  // A resize handler that clears it keeps MouseLast at the last accepted point.
  bool AcknowledgeMouseMove() const { return FAcknowledgeMouseMove; }
  void SetAcknowledgeMouseMove(bool v) { FAcknowledgeMouseMove = v; }
  TNotifyEvent OnResize;
  TNotifyEvent OnStart;
  TNotifyEvent OnCancel;
  TNotifyEvent OnComplete;

 private:
  TPoint FMouseDown, FMouseLast, FMousePos;
  bool FAcknowledgeMouseMove = false;
  bool FMouseMoved = false;
};

// Button that shows an edge when hovered or down. It has no click event: the owner reacts through
// its click hooks.
class TICCFlatButton : public TICCSquareArea {
  VT_CLASS(TICCFlatButton, TICCSquareArea)
 public:
  explicit TICCFlatButton(TInteractiveCustomControl* owner) : TICCSquareArea(owner) {}
  void DoMouseEnter() override;
  void DoMouseLeave() override;
  void DoMouseDown(int32_t x, int32_t y) override;
  void DoMouseUp(int32_t x, int32_t y) override;
  void DoCustomPaint(TCanvas* canvas, TBMPWRRenderer* renderer) override;
  using TICCSquareArea::DoCustomPaint;
  // Down and Clicked on, press position := the cursor's screen position.
  void ManualClick();

  bool Down() const { return FDown; }
  void SetDown(bool v) { FDown = v; }
  bool Interactive() const { return FInteractive; }
  void SetInteractive(bool v) { FInteractive = v; }
  bool Clicked() const { return FClicked; }

 protected:
  // The hover / down edge of an interactive button.
  void PaintFlatEdge(TCanvas* canvas);
  bool FDown = false;
  bool FInteractive = false;
  bool FClicked = false;
};

// Gradient button.
class TICC3DButton : public TICCFlatButton {
  VT_CLASS(TICC3DButton, TICCFlatButton)
 public:
  explicit TICC3DButton(TInteractiveCustomControl* owner) : TICCFlatButton(owner) {}
  virtual void GradientColors(TColor& gradientDark, TColor& gradientLight);
  void DoCustomPaint(TCanvas* canvas, TBMPWRRenderer* renderer) override;
  using TICCSquareArea::DoCustomPaint;

  bool InvertedGradient() const { return FInvertedGradient; }
  void SetInvertedGradient(bool v) { FInvertedGradient = v; }
  bool Flat() const { return FFlat; }
  void SetFlat(bool v) { FFlat = v; }
  bool HotLight() const { return FHotLight; }
  void SetHotLight(bool v) { FHotLight = v; }

 private:
  bool FInvertedGradient = false;
  bool FFlat = false;
  bool FHotLight = false;
};

// Gradient button with a caption (translated when MultiLang is active) and an optional glyph.
class TICCText3DButton : public TICC3DButton {
  VT_CLASS(TICCText3DButton, TICC3DButton)
 public:
  explicit TICCText3DButton(TInteractiveCustomControl* owner) : TICC3DButton(owner) {}
  virtual TPoint GlyphSize();
  virtual TAlignment GlyphAlignment();
  virtual void DoPaintGlyph(TCanvas* canvas, const TRect& glyphRect);
  void DoCustomPaint(TCanvas* canvas, TBMPWRRenderer* renderer) override;
  using TICCSquareArea::DoCustomPaint;

  // A font to draw the caption with (not owned); none: the owner's render font.
  TFont* Font() const { return FFont; }
  void SetFont(TFont* v) { FFont = v; }
  const String& Text() const { return FText; }
  void SetText(const String& v) { FText = v; }
  const TMultiLangRecord& MultiLang() const { return FMultiLang; }
  void SetMultiLang(const TMultiLangRecord& v) { FMultiLang = v; }

 private:
  TFont* FFont = nullptr;
  String FText;
  TMultiLangRecord FMultiLang;
};

// Column header with a sort arrow at its right end.
class TICCText3DSortButton : public TICCText3DButton {
  VT_CLASS(TICCText3DSortButton, TICCText3DButton)
 public:
  explicit TICCText3DSortButton(TInteractiveCustomControl* owner) : TICCText3DButton(owner) {}
  // (s, s) with s = min(height - 4, 20) when ShowArrow, else (0, 0).
  TPoint GlyphSize() override;
  TAlignment GlyphAlignment() override { return taRightJustify; }
  void DoPaintGlyph(TCanvas* canvas, const TRect& glyphRect) override;

  bool ShowArrow() const { return FShowArrow; }
  void SetShowArrow(bool v) { FShowArrow = v; }
  TArrowTriangleDirection ArrowDirection() const { return FArrowDirection; }
  void SetArrowDirection(TArrowTriangleDirection v) { FArrowDirection = v; }

 private:
  bool FShowArrow = false;
  TArrowTriangleDirection FArrowDirection = atdRight;
};

// Expand/collapse box of tree rows.
class TICCPlusMinusButton : public TICCFlatButton {
  VT_CLASS(TICCPlusMinusButton, TICCFlatButton)
 public:
  explicit TICCPlusMinusButton(TInteractiveCustomControl* owner);
  void DoCustomPaint(TCanvas* canvas, TBMPWRRenderer* renderer) override;
  using TICCSquareArea::DoCustomPaint;

  bool Plus() const { return FPlus; }
  void SetPlus(bool v) { FPlus = v; }
  // The colour the corners soften towards (clWindow by default).
  TColor BackColor() const { return FBackColor; }
  void SetBackColor(TColor v) { FBackColor = v; }

 private:
  bool FPlus = false;
  TColor FBackColor = clWindow;
};

// sbiArrowA is the top or left arrow, sbiThumbA the track between it and the thumb.
enum TICCScrollBarItem { sbiNone, sbiArrowA, sbiArrowB, sbiThumbA, sbiThumb, sbiThumbB };

// Owner-drawn scroll bar: arrows, paging, thumb dragging, auto-repeat and a context menu. Its
// owner creates it once, marks it Undying and updates Min, Max, Position and PageSize at each
// render. The usable range of Position is Min to Max - PageSize.
class TICCScrollBar : public TICCSquareArea {
  VT_CLASS(TICCScrollBar, TICCSquareArea)
 public:
  // Min 0, Max 100, PageSize 10, SmallChange 1, Position 0, mouse-opaque.
  explicit TICCScrollBar(TInteractiveCustomControl* owner);
  ~TICCScrollBar() override;

  // Each position operation calls DoChange only when Position changes; on no bar (null) nothing.
  void IncPosition(int32_t delta);
  void DecPosition(int32_t delta);
  void MoveToMin();
  void MoveToMax();
  void DoChange();
  // ws: the arrow length; pageA / pageB: where the thumb starts / ends, from Top (Left);
  // range: the bar's length.
  void ThumbPixels(int32_t& ws, int32_t& pageA, int32_t& pageB, int32_t& range);
  TICCScrollBarItem ItemTouched(int32_t x, int32_t y);
  void AlignRightInContainer(const TRect& containerRect);
  void AlignBottomInContainer(const TRect& containerRect);
  // Aligns whichever bars exist; with both, the corner between them stays empty.
  static void AlignInContainer(const TRect& containerRect, TICCScrollBar* hScroll, TICCScrollBar* vScroll);

  void DoMouseMove(int32_t x, int32_t y) override;
  void DoMouseLeave() override;
  void DoMouseDown(int32_t x, int32_t y) override;
  void DoMouseUp(int32_t x, int32_t y) override;
  // One more press at the press point: a double click on an arrow or the track steps twice.
  void DoDblClick(bool& handled) override;
  // Opens the shared scroll-bar menu unless allowDefaultPopup was cleared already.
  void DoRightClick(int32_t x, int32_t y, bool& allowDefaultPopup) override;
  void DoCustomPaint(TCanvas* canvas, TBMPWRRenderer* renderer) override;
  using TICCSquareArea::DoCustomPaint;

  TICCScrollBarItem Down() const { return FDown; }
  void SetDown(TICCScrollBarItem v) { FDown = v; }
  TICCScrollBarItem Hovered() const { return FHovered; }
  void SetHovered(TICCScrollBarItem v) { FHovered = v; }
  TPoint MouseDown() const { return FMouseDown; }
  void SetMouseDown(TPoint p) { FMouseDown = p; }
  int32_t Min() const { return FMin; }
  void SetMin(int32_t v) { FMin = v; }
  int32_t Max() const { return FMax; }
  void SetMax(int32_t v) { FMax = v; }
  int32_t Position() const { return FPosition; }
  void SetPosition(int32_t v) { FPosition = v; }
  int32_t PageSize() const { return FPageSize; }
  void SetPageSize(int32_t v) { FPageSize = v; }
  int32_t DownPosition() const { return FDownPosition; }
  void SetDownPosition(int32_t v) { FDownPosition = v; }
  int32_t SmallChange() const { return FSmallChange; }
  void SetSmallChange(int32_t v) { FSmallChange = v; }
  bool Vertical() const { return FVertical; }
  void SetVertical(bool v) { FVertical = v; }
  TNotifyEvent OnChange;

  // The "scroll here" target of a right click at v pixels from Top (Left): rounded half to even,
  // clamped to Min .. Max.
  int32_t ScrollHereTarget(int32_t v);

 private:
  void SetNewPosition(int32_t v);
  void AutoRepeatStep(TObject* sender);
  void FirstAutoRepeat(TObject* sender);
  void PaintArrow(TCanvas* canvas, const TRect& r, TArrowTriangleDirection dir, bool pressed, bool hot);
  void PaintTrack(TCanvas* canvas, const TRect& r, bool pressed);
  void PaintThumb(TCanvas* canvas, const TRect& r, bool pressed, bool hot);

  TICCScrollBarItem FDown = sbiNone;
  TICCScrollBarItem FHovered = sbiNone;
  TPoint FMouseDown;
  int32_t FMin = 0, FMax = 100, FPosition = 0, FPageSize = 10, FDownPosition = 0, FSmallChange = 1;
  bool FVertical = false;
};

class TInteractiveCustomControl : public TCustomControl {
  VT_CLASS(TInteractiveCustomControl, TCustomControl)
 public:
  explicit TInteractiveCustomControl(TComponent* AOwner);
  ~TInteractiveCustomControl() override;

  // Marks the cache dirty and invalidates the window; nothing when it is dirty already. The next
  // render draws everything anew.
  void InvalidateBitmap();
  // The same for a change that leaves most of the picture as it is (a scroll, a moved selection):
  // the next render may reuse the pixels of the last one (CachePixelsKept), unless something
  // called InvalidateBitmap meanwhile.
  void InvalidateBitmapKeepingPixels();
  // Frees every area that is not Undying, then packs the list.
  void ClearInteractiveAreas();
  // Makes a 32-bit bitmap the current paint target (assertion otherwise), or none.
  void SpecifyPaintBitmap(TBitmap* aBitmap);
  // The capturing area's CancelCapture, then the default cursor.
  void CancelCapture();
  // A child node per area (named after its class): WriteSnapshotInfo, then the callback.
  void SnapshootInteractiveAreasToHW(THierarchicalWriter* node, const TAreaInfoCallBack& onAreaCallback);
  // The cursor lies in the client area.
  bool MouseOverControl();
  // Frees the object from the message loop (posted WM_USER + 1); objects still queued are freed
  // with the control. Only objects queued here are freed by that message.
  void DelayedFreeObject(TObject* obj);

  TObject* TagObject() const { return FTagObject; }
  void SetTagObject(TObject* v) { FTagObject = v; }
  // Duration of the last render, in milliseconds.
  float LastRenderTime() const { return FLastRenderTime; }
  bool Transparent() const { return FTransparent; }
  // Invalidates the bitmap, also when unchanged.
  void SetTransparent(bool v);
  int32_t InteractiveAreasCount() const { return FInteractiveAreas ? FInteractiveAreas->Count() : -1; }
  int32_t RenderedPPI() const { return FRenderedPPI; }
  TFont* RenderFont() const { return FRenderFont; }
  bool AutoFocus() const { return FAutoFocus; }
  void SetAutoFocus(bool v) { FAutoFocus = v; }
  TICCStyle ICCStyle() const { return FICCStyle; }
  // The area holding the mouse capture, or null.
  TICCArea* CaptureArea() const { return FIACapture; }
  // The cache bitmap and whether it must be rendered again.
  TBitmap* CacheBitmap() const { return FCacheBitmap; }
  bool CacheBitmapIsDirty() const { return FCacheBitmapIsDirty; }

  // Inherited operations.
  void Loaded() override;
  void Paint() override;
  void MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void MouseMove(TShiftState shift, int32_t x, int32_t y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void DblClick() override;
  // The control opens its popup menu from the right press itself.
  void DoContextPopup(TPoint mousePos, bool& handled) override;
  void WndProc(TMessage& message) override;
  virtual void ChangeScale(int32_t M, int32_t D);

  // The area (and other) callbacks into the control.
  int32_t ExtractArea(TICCArea* area);
  void ExtractScrollBar(TICCScrollBar* bar);
  void SetAreaHint(const String& text);
  void StartAutoRepeat(int32_t interval, TNotifyEvent event);
  void StopAutoRepeat();
  bool AutoRepeatActive() const { return static_cast<bool>(FAutoRepeatEvent); }
  TPoint CursorClientPos();
  bool ScreenPointInClient(TPoint point);
  TBitmap* PaintBitmap() const { return FPaintBitmap; }
  TCanvas* PaintCanvas() const { return FPaintCanvas; }
  TBMPWRRenderer* Renderer() const { return FRenderer; }

 protected:
  // Overridable hooks, all empty except HandleAreaDblClick.
  virtual void DoControlMouseEnter() {}
  virtual void DoControlMouseLeave() {}
  // The area under the cursor gets DoDblClick, else AreaDblClick; a scroll bar refuses the
  // control's own double click. Returns the area.
  virtual TICCArea* HandleAreaDblClick(bool& allowDblClick);
  virtual void RenderToCache(TCanvas* /*canvas*/, TBMPWRRenderer* /*renderer*/) {}
  virtual void AreaMouseDown(TICCArea* /*area*/) {}
  virtual void AreaClick(TICCArea* /*area*/) {}
  virtual void AreaLongClick(TICCArea* /*area*/) {}
  virtual void BackgroundMouseDown() {}
  virtual void AreaRightClick(TICCArea* /*area*/, bool& /*allowDefaultPopup*/) {}
  virtual void BackgroundRightClick(bool& /*allowDefaultPopup*/) {}
  virtual void AreaDblClick(TICCArea* /*area*/) {}

  TICCArea* AreaAt(int32_t x, int32_t y);
  TICCArea* AreaUnderCursor();
  TICCSquareArea* AddSquareArea(const TRect& rect);
  TICCArea* AddArea(TICCArea* area);
  TRect ClipToAreaClipRect(const TRect& rect);
  // The clip stack for new areas (empty unless a subclass pushes).
  void PushAreaClipRect(const TRect& rect) { FAreaClipRects.push_back(rect); }
  void PopAreaClipRect() { if (!FAreaClipRects.empty()) FAreaClipRects.pop_back(); }
  // For a subclass whose areas paint the same pixels however often they paint over the cache (each
  // fills what it draws on): a paint while no area has met the mouse since the render shows the
  // cache itself, which already holds every area as the render painted it, instead of a copy with
  // the areas painted once more.
  void SetAreasPaintIdempotent(bool v) { FAreasPaintIdempotent = v; }
  // During RenderToCache: the cache still holds the whole last render, at the same size and pixel
  // density, and only InvalidateBitmapKeepingPixels asked for this one. The subclass may then move
  // what stays and draw only what changed, as long as the result is what a full render draws.
  bool CachePixelsKept() const { return FCachePixelsKept; }
  // During RenderToCache, with CachePixelsKept: the pixels in the rectangle are opaque already
  // (kept from the last render), so that the render need not make them opaque again.
  void DeclareOpaque(const TRect& rect) { FOpaqueRects.push_back(rect); }
  // Whether something drawn since ClearVertPatternDrawn still shows dots of the vertical pattern
  // routines (VertPatternLine, the sides of DrawFocusRectFast), which follow the parity of the
  // pixel row: such pixels do not survive a move by an odd number of pixels. An opaque fill over
  // the whole of a dotted span (FillRectFast, GradientFillAlpha) takes it off.
  bool VertPatternDrawn() const { return !FVertPatternSpans.empty(); }
  void ClearVertPatternDrawn() { FVertPatternSpans.clear(); }
  int32_t ScaleByPPI(int32_t v) const { return v * FRenderedPPI / 96; }
  int32_t UnscaleByPPI(int32_t v) const { return v * 96 / FRenderedPPI; }
  static int64_t ReadPerfCounter();
  static float SecondsSince(int64_t counter);
  // A form without owner showing the area darkened, translucent and on top, with a 10 ms timer
  // calling onTimer. The caller positions, shows and frees it.
  TForm* CreateDragImageForm(TICCSquareArea* area, TNotifyEvent onTimer);

  // Area factories (the rectangle clipped by ClipToAreaClipRect, the area appended).
  TICCResize* AddResizeArea(const TRect& rect, TCursor cursor, TNotifyEvent onResize);
  TICCText3DSortButton* AddTextButton(const TRect& rect, const String& text, bool down, bool interactive);
  TICCPlusMinusButton* AddPlusMinusButton(const TRect& rect, bool down, bool interactive);
  TICCScrollBar* AddVertScrollBar(const TRect& rect);
  TICCScrollBar* AddHorzScrollBar(const TRect& rect);

 public:
  // ---- drawing on the paint bitmap (nothing outside it, nothing without one)
  uint32_t* ScanLine(int32_t y);
  void SetPixelFast(int32_t x, int32_t y, TColor color);
  void FillRectFast(const TRect& rect, TColor color);
  // Puts the ends in order; true (nothing to draw) when x2 <= 0 or x1 >= the width; else clamps
  // x2 to the width and x1 to 0.
  bool ClipSpan(int32_t& x1, int32_t& x2);
  // x1 to x2 inclusive (the last column at most).
  void HorzLineFast(int32_t x1, int32_t y, int32_t x2, TColor color);
  // x1 to x2 - 1, where bit (x and 31) of the pattern is set.
  void HorzPatternLine(int32_t x1, int32_t y, int32_t x2, TColor color, uint32_t pattern);
  void VertPatternLine(int32_t x, int32_t y1, int32_t y2, TColor color, uint32_t pattern);
  // XOR $808080 of the even pixels of the frame; twice restores.
  void DrawFocusRectFast(const TRect& rect);
  void GradientFill(TCanvas* canvas, const TRect& rect, TColor topColor, TColor bottomColor);
  void GradientFillFast(const TRect& rect, TColor topColor, TColor bottomColor);
  // Rows Top to Bottom - 1, columns Left to Right inclusive, blended with alpha.
  void GradientFillAlpha(const TRect& rect, TColor topColor, TColor bottomColor, uint8_t alpha);
  void DrawTextInRect(const TRect& rect, const String& text, TAlignment alignment);
  void Draw3DButtonFace(TCanvas* canvas, const TRect& rect, bool down, bool hot);

 private:
  friend class TICCArea;
  void FreeAreaAt(int32_t index);
  void RenderCache();
  void HintShow(THintInfo* info);

  bool FAutoFocus = true;
  bool FMouseInControl = false;
  TDateTime FMouseLeftDownTime = cICCNoPressTime;
  TPoint FMouseLeftDownPos;
  TObjectList* FInteractiveAreas = nullptr;
  std::vector<TRect> FAreaClipRects;
  TICCArea* FIACapture = nullptr;
  String FHint;
  String FLastHint;
  TPoint FLastHintPos;
  bool FTransparent = false;
  TObject* FTagObject = nullptr;
  int32_t FPaintBitmapWidth = 0;
  int32_t FPaintBitmapHeight = 0;
  TBMPPW32Bits* FPaintBitmapWrapper = nullptr;
  TBitmap* FPaintBitmap = nullptr;
  TCanvas* FPaintCanvas = nullptr;
  TBMPWRRenderer* FRenderer = nullptr;
  TBitmap* FCacheBitmap = nullptr;
  bool FCacheBitmapIsDirty = true;
  // Only InvalidateBitmapKeepingPixels since the last complete render (see CachePixelsKept).
  bool FCachePixelsKept = false;
  std::vector<TRect> FOpaqueRects;
  void MakeCacheOpaque();
  struct TVertSpan {
    int32_t X, Top, Bottom;
  };
  std::vector<TVertSpan> FVertPatternSpans;
  void NoteVertPattern(int32_t x, int32_t top, int32_t bottom);
  void CoverVertPatterns(int32_t left, int32_t top, int32_t right, int32_t bottom);
  TBitmap* FIACaptureOverlay = nullptr;
  TICCStyle FICCStyle = iccFlat;
  float FLastRenderTime = 0;
  int32_t FPrinting = 0;
  int32_t FPrintingAreaCount = 0;
  TNotifyEvent FAutoRepeatEvent;
  int32_t FRenderedPPI = 96;
  TFont* FRenderFont = nullptr;
  std::unordered_set<TObject*> FDelayedFree;
  bool FAreasPaintIdempotent = false;
  // An area may have changed its state (mouse, capture, timer) since the last render.
  bool FAreasTouched = true;
};

// ---- module routines

// Left, top: the larger; right, bottom: the smaller (not normalised).
TRect IntersectRectRaw(const TRect& a, const TRect& b);
bool KeyIsDown(int vkey);
bool LeftButtonIsDown();

}  // namespace vt
