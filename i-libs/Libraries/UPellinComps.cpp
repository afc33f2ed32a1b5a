/*
 * Draws and measures owner-drawn menus, a tool bar, buttons, labels, hints, spell-checked edits
 * and check boxes, passing their captions through the dictionary translation on the way to the
 * canvas. Main and popup menus install callbacks on their items, and these end in the shared
 * MeasureMenuItem97 and DrawMenuItem97, so measuring and drawing must stay in step. The edits
 * share the helpers that choose the checker and the popup menu and that paint the underlines. A
 * few small bitmaps are built on first use and kept in function-local slots. InitUPellinComps
 * installs the hint window class, the popup list and the disabled text colour, and
 * FiniUPellinComps undoes the first two and empties the slots.
 */
#include "Libraries/UPellinComps.h"

#include <QPainter>
#include <cmath>

#include "Libraries/UColor.h"
#include "Libraries/HSLUtils.h"
#include "Libraries/UEditControlHelpers.h"
#include "Libraries/UFloatPoint.h"
#include "Libraries/UGraphicUtils.h"
#include "Libraries/UPellinPopups.h"
#include "Libraries/USpellCheckPopup.h"
#include "Libraries/UStandardIcons.h"
#include "Libraries/UStringIterator.h"
#include "platform/gui/ImgList.h"
#include "Misc/USystemUtils.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

// Shared by menus, labels and check boxes. It starts as the system gray and becomes a
// half-and-half blend of button face and button text once InitUPellinComps has run. Tool buttons
// and TBitBtn97 use system colours of their own for disabled captions.
TColor DisabledTextColor = clGrayText;

namespace {

// The application dictionary, as the hint texts use it.
const TMultiLangRecord kAppDictionary{true, dtApplication};

}  // namespace

// ---- menus

namespace {

// Left end of the gradient behind a menu item's icon. The right end is the item's own back colour,
// so the column runs into the text area without a visible seam.
const TColor kIconColumnColor = 0x00FFF0F8;

// The slot is handed out by reference so that the getter can fill it and FiniUPellinComps can
// reset it. A getter called after a reset builds its bitmap again.
std::unique_ptr<TBitmap>& CheckSlot() {
  static std::unique_ptr<TBitmap> b;
  return b;
}
std::unique_ptr<TBitmap>& ArrowSlot() {
  static std::unique_ptr<TBitmap> b;
  return b;
}
std::unique_ptr<TBitmap>& MenuBarSlot() {
  static std::unique_ptr<TBitmap> b;
  return b;
}

// A symbol drawn big and centred on a 24-bit square, then halved and made transparent. The
// symbol fonts of the original are absent: DejaVu Sans carries the same shapes.
std::unique_ptr<TBitmap> HalvedSymbol(int32_t size, TColor back, Char symbol, int32_t points) {
  auto b = std::make_unique<TBitmap>(size, size, pf24bit);
  TCanvas* c = b->Canvas();
  // The fill must come before the brush is set to bsClear below: the clear brush keeps the text
  // from painting a box of its own over this background.
  c->Brush()->SetColor(back);
  c->FillRect(Rect(0, 0, size, size));
  c->Font()->SetName(u"DejaVu Sans");
  c->Font()->SetSize(points);
  c->Font()->SetColor(clMenuText);
  c->Brush()->SetStyle(bsClear);
  TRect r = Rect(0, 0, size, size);
  c->DrawText(String(1, symbol), r, DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
  HalveBitmap24(b.get());
  b->SetTransparent(true);
  return b;
}

// With translation active the hotkey mark is removed before the lookup, so "&File" is looked up as
// "File". Without it the caption goes out as it stands and DrawText interprets the '&'.
String MenuItemText(TMenuItem* item, const TMultiLangRecord& rec) {
  return rec.Active ? TranslateMultiLangText(StripHotkey(item->Caption()), rec) : item->Caption();
}

// The images of an item: its parent's SubMenuImages, else the menu's Images.
TCustomImageList* MenuItemImages(const TMenuItem* item, const TMenu* menu) {
  if (item->Parent() && item->Parent()->SubMenuImages()) return item->Parent()->SubMenuImages();
  return menu->Images();
}

// The resolution is set before the size because the point size turns into pixels through it: 9
// points make 12 pixels at 96 ppi and 18 at 144. Measuring and drawing both come through here,
// which keeps their text widths equal.
void SetMenuFont(TCanvas* canvas, int32_t ppi) {
  canvas->Font()->SetPixelsPerInch(ppi);
  canvas->Font()->SetSize(9);
}

}  // namespace

// The pointer is borrowed: the slot owns the bitmap, and it stays valid until FiniUPellinComps.
// The colours are those in force at the first call.
TBitmap* MenuCheckBitmap() {
  if (!CheckSlot()) CheckSlot() = HalvedSymbol(32, clMenu, u'\u2713', 24);
  return CheckSlot().get();
}

// Borrowed like the check mark. Tool buttons of the drop-down style draw it in their arrow area.
TBitmap* MenuArrowBitmap() {
  if (!ArrowSlot()) ArrowSlot() = HalvedSymbol(16, clWhite, u'\u25BC', 14);
  return ArrowSlot().get();
}

// Builds a 16 by 40 tile in three vertical parts: plain bar colour at the top, a spiked gradient
// from row f - 1 to mid, and a linear one from mid to the bottom. The tile is moved into its slot
// only once it is finished.
TBitmap* MenuBarBitmap() {
  if (!MenuBarSlot()) {
    const int32_t h = 40;
    auto b = std::make_unique<TBitmap>(16, h, pf24bit);
    TCanvas* c = b->Canvas();
    // Rows above the painted ones keep the bar colour.
    c->Brush()->SetColor(clMenuBar);
    c->FillRect(Rect(0, 0, 16, h));
    const int32_t f = GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYCAPTION);
    // The change of gradient lies two thirds of the way from f to the bottom edge. With f = 28 and
    // h = 40 it is (28 + 80) / 3 = 36.
    const int32_t mid = (f + 2 * h) / 3;
    FillGradientRect(c, Rect(0, f - 1, 16, mid), clMenu, clMenuBar, goVertical, gcSpiked);
    FillGradientRect(c, Rect(0, mid, 16, h), clMenuBar, clBtnFace, goVertical, gcLinear);
    c->Brush()->SetBitmap(b.get());
    MenuBarSlot() = std::move(b);
  }
  return MenuBarSlot().get();
}

// A bar item hangs directly under the menu's root item, which has no parent itself. The root fails
// the first test, and top items of a popup menu fail the cast, so both count as ordinary items.
bool IsMenuBarItem(const TMenuItem* item) {
  const TMenuItem* parent = item->Parent();
  return parent && !parent->Parent() && dynamic_cast<TMainMenu*>(parent->GetParentMenu()) != nullptr;
}

// Width is the left margin plus the text plus 5 scaled pixels. At 96 ppi a drop-down item with 60
// pixels of text gets 44 + 60 + 5 = 109, and its height is at least 31. Bar items have no margin
// and no minimum height.
void MeasureMenuItem97(TMenuItem* item, TCanvas* canvas, int32_t& width, int32_t& height, const TMultiLangRecord& rec,
                       int32_t ppi) {
  SetMenuFont(canvas, ppi);
  // Separators return before any text is measured, so the items with text decide how wide the menu
  // becomes.
  if (item->IsLine()) {
    width = ScaleForPPI(5, ppi);
    height = ScaleForPPI(5, ppi);
    return;
  }
  String text = MenuItemText(item, rec);
  int32_t start, minWidth = 0, minHeight = 0;
  if (IsMenuBarItem(item)) {
    // The menu width of the non-client metrics is not available here: no minimum.
    start = 0;
  } else {
    start = ScaleForPPI(44, ppi);
    minHeight = ScaleForPPI(31, ppi);
  }
  // DrawMenuItem97 paints the shortcut separately at the right edge. Appending it to the measured
  // text reserves the room for it, and the two spaces keep it off the caption.
  if (item->ShortCut() != scNone) text += u"  " + ShortCutToText(item->ShortCut());
  // Must come before the measurement: the default item is drawn bold, and bold text is usually
  // wider.
  if (item->Default()) canvas->Font()->SetStyle(canvas->Font()->Style() | fsBold);
  TRect r = Rect(0, 0, 0, 0);
  canvas->DrawText(text, r, DT_CALCRECT | DT_SINGLELINE | DT_NOCLIP);
  width = std::max(start + r.Width() + ScaleForPPI(5, ppi), minWidth);
  height = std::max(r.Height(), minHeight);
}

// Paints from back to front: icon column with image, check mark, text area, highlight frame, then
// caption and shortcut or the separator line. The icon column and the text area meet at 24 scaled
// pixels, so the later fill of the text area leaves the icon alone. A null images list means no
// image.
void DrawMenuItem97(TMenuItem* item, TCanvas* canvas, TRect rect, TOwnerDrawState state, TCustomImageList* images,
                    const TMultiLangRecord& rec, int32_t ppi) {
  const bool bar = IsMenuBarItem(item);
  // A disabled item does not count as selected, so it keeps its plain background and gets no frame
  // under the cursor.
  const bool selected = (state & odSelected) && item->Enabled();
  // The canvas belongs to the caller. A bitmap left on its brush would replace the plain colours
  // of the fills below.
  canvas->Brush()->SetBitmap(nullptr);
  // The marker for "the menu-bar pattern" (only with visual themes, which are never on here).
  constexpr TColor kPatternBack = clNone;
  // The highlight colour is the starting value. It survives for a hot-tracked bar item and for a
  // selected drop-down item; the other cases replace it below.
  TColor back = BlendColors(clHotLight, clWindow, 0.9f);
  TRect iconColumn = rect;
  if (bar) {
    // Deliberately empty: a hot-tracked bar item keeps the highlight colour set above, and testing
    // it first gives it precedence over the selected state.
    if (state & odHotLight) {
    } else if (selected) {
      back = ShiftColorLightness(clMenu, -0.2f);
    } else {
      back = (IsThemeActive() && MenuBarSlot()) ? kPatternBack : clMenu;
    }
  } else {
    // Only drop-down items have an icon column. It must end at the same offset at which textArea
    // starts further down.
    iconColumn.Right = rect.Left + ScaleForPPI(24, ppi);
    if (!selected) back = clWindow;
  }
  canvas->Font()->SetColor(clMenuText);
  SetMenuFont(canvas, ppi);
  const bool hasImage = images && item->ImageIndex() >= 0;
  if (!bar) {
    FillGradientRect(canvas, iconColumn, kIconColumnColor, back, goHorizontal, gcLinear);
    if (hasImage) {
      const int32_t x = rect.Left + ScaleForPPI(3, ppi), y = rect.Top + (rect.Height() - images->Height()) / 2;
      if (item->Enabled())
        DrawImageListTransparent(canvas, x, y, images, item->ImageIndex());
      else
        DrawImageListDisabled(canvas, x, y, images, item->ImageIndex());
    }
  }
  // For an item 31 pixels high at 96 ppi, starting at 0, top is (31 - 16) / 2 - 2 = 5, so the box
  // covers rows 5 to 24. Its right side at 21 stays inside the 24-pixel icon column. An item with
  // an image is framed instead of ticked, since the mark would cover the image.
  if (item->Checked()) {
    const int32_t top = rect.Top + (rect.Height() - ScaleForPPI(16, ppi)) / 2 - 2;
    TRect box = Rect(rect.Left + ScaleForPPI(2, ppi), top, rect.Left + ScaleForPPI(21, ppi), top + ScaleForPPI(20, ppi));
    if (hasImage)
      DrawEdge(canvas, box, BDR_SUNKENOUTER, BF_RECT);
    else
      canvas->Draw(box.Left + ScaleForPPI(2, ppi), box.Top + ScaleForPPI(5, ppi), MenuCheckBitmap());
  }
  TRect textArea = rect;
  if (!bar) textArea.Left = rect.Left + ScaleForPPI(24, ppi);
  if (back == kPatternBack) {
    // The pattern bitmap is owned by its slot, so it is taken off the brush again right after the
    // fill.
    canvas->Brush()->SetBitmap(MenuBarBitmap());
    canvas->FillRect(textArea);
    canvas->Brush()->SetBitmap(nullptr);
  } else {
    canvas->Brush()->SetColor(back);
    canvas->Brush()->SetStyle(bsSolid);
    canvas->FillRect(textArea);
    if (!bar) {
      // A strip two pixels wide in the menu colour closes the right edge. It is painted before the
      // highlight frame, which therefore stays on top of it.
      canvas->Brush()->SetColor(clMenu);
      canvas->FillRect(Rect(rect.Right - 2, rect.Top, rect.Right, rect.Bottom));
    }
  }
  // Bar items are framed while hot-tracked, drop-down items while selected. The clear brush keeps
  // the background, and the inner rectangle lies one scaled pixel inside the outer one to give a
  // two-tone border.
  if (bar ? (state & odHotLight) != 0 : selected) {
    const int32_t r = ScaleForPPI(6, ppi), one = ScaleForPPI(1, ppi);
    canvas->Brush()->SetStyle(bsClear);
    canvas->Pen()->SetColor(clHotLight);
    canvas->RoundRect(rect.Left, rect.Top, rect.Right, rect.Bottom, r, r);
    canvas->Pen()->SetColor(clWindow);
    canvas->RoundRect(rect.Left + one, rect.Top + one, rect.Right - one, rect.Bottom - one, r, r);
  }
  textArea.Left += ScaleForPPI(2, ppi);
  if (!item->IsLine()) {
    // Only a TMenuItem97 can ask for the configuration dictionary. For a plain TMenuItem the cast
    // yields null and the menu's own translation record applies.
    const auto* item97 = dynamic_cast<const TMenuItem97*>(item);
    const String text =
        item97 && item97->UseConfigDictionary() ? TranslateConfigText(item->Caption()) : MenuItemText(item, rec);
    canvas->Brush()->SetStyle(bsClear);
    if (!item->Enabled()) canvas->Font()->SetColor(DisabledTextColor);
    if (item->Default()) canvas->Font()->SetStyle(canvas->Font()->Style() | fsBold);
    TRect tr = textArea;
    canvas->DrawText(text, tr, DT_SINGLELINE | DT_VCENTER | (bar ? static_cast<uint32_t>(DT_CENTER) : static_cast<uint32_t>(DT_LEFT)));
    // The shortcut uses the muted colour on enabled items too, and ends 12 scaled pixels before
    // the right edge. It is a second DrawText in the same area, relying on the width reserved by
    // MeasureMenuItem97.
    if (item->ShortCut() != scNone) {
      canvas->Font()->SetColor(DisabledTextColor);
      TRect sr = textArea;
      sr.Right -= ScaleForPPI(12, ppi);
      canvas->DrawText(ShortCutToText(item->ShortCut()), sr, DT_SINGLELINE | DT_VCENTER | DT_RIGHT);
    }
  } else {
    // A shadow line with a highlight line one scaled pixel below it looks engraved. Both start at
    // the text area and leave the icon column's gradient unbroken.
    const int32_t y = (rect.Top + rect.Bottom) / 2;
    canvas->Pen()->SetColor(BlendColors(clBtnShadow, clBtnFace, 0.5f));
    canvas->MoveTo(textArea.Left, y);
    canvas->LineTo(rect.Right, y);
    canvas->Pen()->SetColor(clBtnHighlight);
    canvas->MoveTo(textArea.Left, y + ScaleForPPI(1, ppi));
    canvas->LineTo(rect.Right, y + ScaleForPPI(1, ppi));
  }
}

// Walks the tree below the item; the item itself is not touched. A child with its own OnDrawItem
// keeps its drawing, but its submenu is still visited. Running it again assigns the same handlers,
// so it may be repeated after items are added.
void HookMenuItemDrawing(TMenuItem* item, const TAdvancedMenuDrawItemEvent& draw, const TMenuMeasureItemEvent& measure) {
  for (int32_t i = 0; i < item->Count(); ++i) {
    TMenuItem* child = item->Items(i);
    if (!child->OnDrawItem) {
      child->OnAdvancedDrawItem = draw;
      child->OnMeasureItem = measure;
    }
    HookMenuItemDrawing(child, draw, measure);
  }
}

VT_IMPLEMENT_CLASS(TMainMenu97, TMainMenu)

TMainMenu97::TMainMenu97(TComponent* owner) : TMainMenu(owner) {
  SetOwnerDraw(true);
  // Manual hotkeys keep the menu from inserting '&' marks into the captions by itself. The
  // registration below is paired with the one call in the destructor.
  SetAutoHotkeys(maManual);
  RegisterMultiLangComponent(this);
}

TMainMenu97::~TMainMenu97() { UnregisterMultiLangComponent(this); }

// An owner that is no control, or no owner at all, makes the cast yield null and the menu falls
// back to 96 ppi.
int32_t TMainMenu97::MenuPPI() const {
  if (auto* c = dynamic_cast<TControl*>(Owner())) return c->CurrentPPI();
  return 96;
}

void TMainMenu97::DrawItem(TObject* sender, TCanvas* canvas, const TRect& r, TOwnerDrawState state) {
  auto* item = static_cast<TMenuItem*>(sender);
  DrawMenuItem97(item, canvas, r, state, MenuItemImages(item, this), FMultiLang, MenuPPI());
}

void TMainMenu97::MeasureItem(TObject* sender, TCanvas* canvas, int32_t& width, int32_t& height) {
  MeasureMenuItem97(static_cast<TMenuItem*>(sender), canvas, width, height, FMultiLang, MenuPPI());
}

// The handlers capture this, so they must not be called once the menu is gone. Items on the bar
// are hooked unconditionally, even with an OnDrawItem of their own; below them HookMenuItemDrawing
// respects it.
void TMainMenu97::HookItems() {
  const TAdvancedMenuDrawItemEvent draw = [this](TObject* s, TCanvas* c, const TRect& r, TOwnerDrawState st) {
    DrawItem(s, c, r, st);
  };
  const TMenuMeasureItemEvent measure = [this](TObject* s, TCanvas* c, int32_t& w, int32_t& h) { MeasureItem(s, c, w, h); };
  for (int32_t i = 0; i < Items()->Count(); ++i) {
    TMenuItem* top = Items()->Items(i);
    top->OnAdvancedDrawItem = draw;
    top->OnMeasureItem = measure;
    HookMenuItemDrawing(top, draw, measure);
  }
}

void TMainMenu97::Loaded() {
  // GetHandle reads this flag: the patterned bar is used from 16 bits per pixel upwards.
  FBackgroundAllowed = ScreenColorDepth() > 15;
  HookItems();
  TMainMenu::Loaded();
}

THandle TMainMenu97::GetHandle() {
  // The original gives the pattern brush to the window system's menu information
  // (MIM_BACKGROUND); here the bar paints its empty part with it.
  const THandle h = Handle();
  // FBackgroundHandle remembers which handle already has its pattern, so repeated calls do nothing
  // more, and a recreated handle gets the pattern anew. The offset f is computed as in
  // MenuBarBitmap, which keeps the tile's gradient rows in place.
  if (FBackgroundAllowed && h != FBackgroundHandle) {
    const int32_t f = GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYCAPTION);
    SetBackgroundPattern(MenuBarBitmap(), f);
    FBackgroundHandle = h;
  }
  return h;
}

void TMainMenu97::BeforeAttach() {
  // The bar is rebuilt when its texts change: hook again, and the bar takes the handle.
  HookItems();
  // Called for its side effect of setting the background pattern; the handle itself is not needed
  // here.
  GetHandle();
}

// ---- popup list and action list

VT_IMPLEMENT_CLASS(TPopupListEx, TPopupList)
VT_IMPLEMENT_CLASS(TActionList97, TActionList)

void TPopupListEx::WndProc(TMessage& message) {
  // Zero stands for "do not forward". The two menu-loop messages reach the active form under their
  // own 97 numbers, while WM_MENUSELECT keeps its number.
  uint32_t forward = 0;
  switch (message.Msg) {
    case WM_MENUSELECT: forward = WM_MENUSELECT; break;
    case WM_ENTERMENULOOP: forward = WM_ENTERMENULOOP97; break;
    case WM_EXITMENULOOP: forward = WM_EXITMENULOOP97; break;
    default: break;
  }
  // Without a Screen or an active form nothing is forwarded. The inherited handling runs in either
  // case, after the form has seen the message.
  if (forward != 0 && Screen)
    if (TCustomForm* form = Screen->ActiveForm()) form->Perform(forward, message.WParam, message.LParam);
  TPopupList::WndProc(message);
}

// Rewrites hints to the form "caption;hint": caption "Save" with hint "Write the file" gives
// "Save;Write the file". An empty hint becomes the caption. A hint equal to the caption, or one
// that already holds a ';', is left alone, so it is not prefixed twice.
void TActionList97::Loaded() {
  TActionList::Loaded();
  // At design time the rewritten hints would otherwise end up in the stored form.
  if (ComponentState() & csDesigning) return;
  for (int32_t i = 0; i < ActionCount(); ++i) {
    TAction* a = Actions(i);
    if (a->Hint().empty())
      a->SetHint(a->Caption());
    else if (a->Hint() != a->Caption() && a->Hint().find(u';') == String::npos)
      a->SetHint(a->Caption() + u";" + a->Hint());
  }
}

// ---- tool bar

VT_IMPLEMENT_CLASS(TToolBar97, TToolBar)

TToolBar97::TToolBar97(TComponent* owner) : TToolBar(owner) {
  SetTransparent(true);
  SetList(true);
  SetDoubleBuffered(true);
  // csOpaque belongs together with the swallowed WM_ERASEBKGND in WndProc: CustomDraw fills the
  // background itself, so erasing first would only cause flicker.
  SetControlStyle((ControlStyle() & ~csCaptureMouse) | csOpaque);
}

// Has no effect while the component is loading; after that it switches the caption translation and
// repaints.
void TToolBar97::SetMultiLang(bool v) {
  if (ComponentState() & csLoading) return;
  FMultiLang.Active = v;
  Invalidate();
}

void TToolBar97::SetKeldaGradient(bool v) {
  FKeldaGradient = v;
  Invalidate();
}

void TToolBar97::WndProc(TMessage& message) {
  if (message.Msg == WM_ERASEBKGND) {
    // A result of 1 reports the background as erased, and the inherited handler is skipped.
    message.Result = 1;
    return;
  }
  TToolBar::WndProc(message);
}

// Claims the pre-paint stage of the bar and of its items even when no handler is assigned. Without
// this CustomDraw and CustomDrawButton would depend on the base class finding a handler.
bool TToolBar97::IsCustomDrawn(TCustomDrawTarget target, TCustomDrawStage stage) {
  if (stage == cdPrePaint && (target == dtControl || target == dtItem)) return true;
  return TToolBar::IsCustomDrawn(target, stage);
}

// Paints the background first and then lets the handlers draw on top of it. Both handlers share
// defaultDraw, so the advanced one, running last, has the final word. With no handler the result
// is true and the standard drawing goes on.
bool TToolBar97::CustomDraw(const TRect& rect, TCustomDrawStage stage) {
  TCanvas* canvas = Canvas();
  const TColor s = GradientStartColor(), e = GradientEndColor();
  if (FKeldaGradient) {
    canvas->Brush()->SetStyle(bsSolid);
    // The top three rows step from the start colour over 50 % and 75 % blends, and everything from
    // the fourth row down is the end colour. The loop also stops at the bottom of a rectangle
    // lower than three rows.
    const TColor bands[3] = {s, BlendColors(s, e, 0.5f), BlendColors(s, e, 0.75f)};
    for (int32_t i = 0; i < 3 && rect.Top + i < rect.Bottom; ++i) {
      canvas->Brush()->SetColor(bands[i]);
      canvas->FillRect(Rect(rect.Left, rect.Top + i, rect.Right, rect.Top + i + 1));
    }
    canvas->Brush()->SetColor(e);
    canvas->FillRect(Rect(rect.Left, rect.Top + 3, rect.Right, rect.Bottom));
  } else {
    // The gradient runs across the shorter side: a bar of 400 by 26 shades from top to bottom, an
    // upright one from side to side.
    FillGradientRect(canvas, rect, s, e, Width() >= Height() ? goVertical : goHorizontal, gcRound);
  }
  bool defaultDraw = true;
  if (stage == cdPrePaint && OnCustomDraw) OnCustomDraw(this, rect, defaultDraw);
  if (OnAdvancedCustomDraw) OnAdvancedCustomDraw(this, rect, stage, defaultDraw);
  return defaultDraw;
}

bool TToolBar97::CustomDrawButton(TToolButton* button, TCustomDrawState state, TCustomDrawStage stage,
                                  TTBCustomDrawFlags& flags) {
  // Starts as false, unlike in CustomDraw. A handler that sets it to true hands the button to the
  // standard painting, and the method returns at once; otherwise PaintButton draws it, in the
  // pre-paint stage only.
  bool defaultDraw = false;
  if (OnAdvancedCustomDrawButton) {
    OnAdvancedCustomDrawButton(this, button, state, stage, flags, defaultDraw);
    if (defaultDraw) return true;
  }
  if (OnCustomDrawButton) {
    OnCustomDrawButton(this, button, state, defaultDraw);
    if (defaultDraw) return true;
  }
  if (stage == cdPrePaint) PaintButton(button, state);
  return false;
}

// The field is set and the bar repainted before the inherited call, so PaintButton shows the arrow
// part pressed while that call runs. Afterwards the field must be cleared again, or the arrow
// would keep its sunken edge.
bool TToolBar97::CheckMenuDropdown(TToolButton* button) {
  FPressedDropdown = button;
  Repaint();
  const bool result = TToolBar::CheckMenuDropdown(button);
  FPressedDropdown = nullptr;
  Invalidate();
  return result;
}

// Works in the tool bar's coordinates: splits the button into face and arrow, places image and
// caption, derives one visual state from the flags and paints edge, image, arrow and caption in
// that order.
void TToolBar97::PaintButton(TToolButton* button, TCustomDrawState state) {
  if (button->Style() == tbsSeparator || button->Style() == tbsDivider) return;
  TCanvas* canvas = Canvas();
  TRect r = button->BoundsRect();
  r.Bottom = std::min(r.Bottom, Height());
  const bool dropDown = button->Style() == tbsDropDown;
  TRect a = r;
  if (dropDown) {
    // An auto-sized button takes its arrow area from its last 18 pixels, and the face still spans
    // the whole button. Otherwise the face is cut off: with ButtonWidth 23 and a button 38 wide at
    // 0, the arrow area starts at 38 + 23 - 38 + 1 = 24.
    if (button->AutoSize()) {
      a.Left = r.Right - 18;
    } else {
      a.Left = r.Right + ButtonWidth() - button->Width() + 1;
      r.Right = a.Left;
    }
  }
  // Image and caption areas.
  TRect imageArea = r, captionArea = r;
  String text;
  canvas->SetFont(Font());
  if (ShowCaptions()) text = TranslateMultiLangText(button->Caption(), FMultiLang);
  TCustomImageList* images = Images();
  // Without an image list both areas stay the whole face and the caption is simply centred in it.
  if (images) {
    TRect calc = Rect(0, 0, 0, 0);
    if (!text.empty()) canvas->DrawText(text, calc, DT_CALCRECT | DT_SINGLELINE);
    if (List()) {
      // Shares the spare width between image and caption. With a face 100 wide, text 40 and images
      // 16, free is 60: the image area ends at 36, the caption area starts at 26, and the centred
      // image covers 10 to 26, right up to the caption area.
      const int32_t free = r.Width() - calc.Width();
      imageArea.Right = r.Left + images->Width() + free / 3;
      captionArea.Left = imageArea.Right - free / 6;
    } else {
      const int32_t free = r.Height() - calc.Height();
      imageArea.Bottom = r.Top + images->Height() + free / 3;
      captionArea.Top = imageArea.Bottom - free / 6;
    }
  }
  // Visual state.
  enum { vsNormal, vsHot, vsPressed, vsCheckedHot, vsDisabled } look;
  const bool hot = (state & cdsHot) != 0;
  // Disabled wins over the rest. A button that is pressed, checked, down or the owner of the open
  // menu looks sunken whether hot or not; normal and disabled buttons get no edge.
  if (!button->Enabled()) {
    look = vsDisabled;
    canvas->Font()->SetColor(clGrayText);
  } else if ((state & (cdsSelected | cdsChecked)) || button->Down() || button == MenuButton()) {
    look = hot ? vsCheckedHot : vsPressed;
  } else {
    look = hot ? vsHot : vsNormal;
  }
  canvas->Brush()->SetStyle(bsClear);
  const bool sunken = look == vsPressed || look == vsCheckedHot;
  if (look == vsHot) {
    DrawEdge(canvas, r, BDR_RAISEDINNER, BF_RECT);
    // While its menu is open only the arrow part is sunken here, and the face of the hot button
    // stays raised.
    if (dropDown) DrawEdge(canvas, a, button == FPressedDropdown ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT);
  } else if (sunken) {
    DrawEdge(canvas, r, BDR_SUNKENOUTER, BF_RECT);
    if (dropDown) DrawEdge(canvas, a, BDR_SUNKENOUTER, BF_RECT);
  }
  if (images && button->ImageIndex() >= 0) {
    const int32_t x = (imageArea.Left + imageArea.Right - images->Width()) / 2;
    const int32_t y = (imageArea.Top + imageArea.Bottom - images->Height()) / 2;
    if (button->Enabled())
      DrawImageListTransparent(canvas, x, y, images, button->ImageIndex());
    else
      DrawImageListDisabled(canvas, x, y, images, button->ImageIndex());
  }
  if (dropDown) {
    // The arrow is borrowed from the shared slot, so the disabled look is produced while drawing
    // and the bitmap itself must not be altered.
    TBitmap* arrow = MenuArrowBitmap();
    const int32_t x = (a.Left + a.Right - arrow->Width()) / 2, y = (a.Top + a.Bottom - arrow->Height()) / 2;
    if (!button->Enabled())
      DrawBitmapColorized(canvas, x, y, arrow, clBtnShadow, clBtnFace, 1);
    else if (arrow->PixelFormat() == pf32bit)
      BlendBitmapTo(canvas, x, y, arrow);
    else
      canvas->Draw(x, y, arrow);
  }
  if (!text.empty()) {
    canvas->Brush()->SetStyle(bsClear);
    canvas->DrawText(text, captionArea, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  }
}

// ---- bit button

VT_IMPLEMENT_CLASS(TBitBtn97, TBitBtn)

TBitBtn97Positions BitBtn97Positions(TButtonLayout layout, TButtonGlyphAnchor anchor, int32_t w, int32_t h, int32_t gw,
                                     int32_t gh, int32_t tw, int32_t th, int32_t spacing) {
  // Pure arithmetic on sizes, relative to the button's top left corner. With w = 100, h = 30, a 16
  // by 16 glyph, text 40 by 13, spacing 4 and the glyph on the left, the glyph lands at (20, 7)
  // and the text at (39, 8).
  TBitBtn97Positions p;
  switch (layout) {
    case blGlyphLeft:
      p.Glyph = {(w - gw - spacing - tw) / 2, (h - gh) / 2};
      p.Text = {p.Glyph.X + spacing + gw - 1, (h - th) / 2};
      break;
    case blGlyphRight:
      p.Text = {(w - gw - spacing - tw) / 2, (h - th) / 2};
      p.Glyph = {p.Text.X + tw + spacing, (h - gh) / 2};
      break;
    case blGlyphTop:
      p.Glyph = {(w - gw) / 2, (h - gh - spacing - th) / 2};
      p.Text = {(w - tw) / 2, p.Glyph.Y + spacing + gh - 1};
      break;
    case blGlyphBottom:
      p.Text = {(w - tw) / 2, (h - gh - spacing - th) / 2};
      p.Glyph = {(w - gw) / 2, p.Text.Y + spacing + th - 1};
      break;
  }
  // A left anchor replaces both X values in whatever layout was chosen and keeps the Y values. A
  // glyph 16 wide then sits at 8 and the text at 32, with the spacing left out of account.
  if (anchor == bgaLeft) {
    p.Glyph.X = gw / 2;
    p.Text.X = 2 * gw;
  }
  return p;
}

TBitBtn97::TBitBtn97(TComponent* owner) : TBitBtn(owner) {
  // The control paints its whole face in DrawButton and ignores WM_ERASEBKGND, hence the opaque
  // style.
  SetControlStyle(ControlStyle() | csOpaque);
  SetDoubleBuffered(true);
}

TBitBtn97::~TBitBtn97() = default;

void TBitBtn97::SetShowCaption(bool v) {
  if (v == FShowCaption) return;
  FShowCaption = v;
  Invalidate();
}

// Setting a name empties the present glyph, because DrawButton fetches the named icon only when
// the glyph is empty. Clearing the name leaves the glyph as it is.
void TBitBtn97::SetGlyphStandard(const String& v) {
  if (v == FGlyphStandard) return;
  FGlyphStandard = v;
  if (!v.empty()) Glyph()->SetSize(0, 0);
  Invalidate();
}

void TBitBtn97::SetGlyphAnchor(TButtonGlyphAnchor v) {
  if (v == FGlyphAnchor) return;
  FGlyphAnchor = v;
  Invalidate();
}

void TBitBtn97::WndProc(TMessage& message) {
  switch (message.Msg) {
    case CM_MOUSEENTER:
    case CM_MOUSELEAVE:
      if (!(ComponentState() & csDesigning)) {
        // The hot state is tracked on a disabled button as well, so it is right when the button is
        // enabled again; only the repaint is left out.
        FHot = message.Msg == CM_MOUSEENTER;
        if (Enabled()) Invalidate();
      }
      break;
    case WM_ERASEBKGND:
      message.Result = 1;
      return;
    default:
      break;
  }
  TBitBtn::WndProc(message);
}

// The owner-draw request carries a canvas in its hDC, and ODS_SELECTED there means the button is
// held down.
void TBitBtn97::DrawItem(const TDrawItemStruct& item) {
  item.hDC->Brush()->SetStyle(bsSolid);
  DrawButton(item.hDC, item.rcItem, (item.itemState & ODS_SELECTED) != 0, CurrentPPI());
}

// r is a working copy that shrinks along the way, for text wrapping and the focus rectangle, while
// item keeps the full rectangle for centring a caption without a glyph.
void TBitBtn97::DrawButton(TCanvas* canvas, TRect r, bool pressed, int32_t ppi) {
  const TRect item = r;
  // Unthemed face: the push-button frame, then a sunken edge inside its bottom and right sides.
  {
    uint32_t state = DFCS_BUTTONPUSH;
    if (pressed) state |= DFCS_PUSHED;
    if (!Enabled()) state |= DFCS_INACTIVE;
    TRect frame = r;
    DrawFrameControl(canvas, frame, DFC_BUTTON, state);
    TRect edge = r;
    edge.Right -= 1;
    edge.Bottom -= 1;
    DrawEdge(canvas, edge, BDR_SUNKENOUTER, BF_BOTTOM | BF_RIGHT);
  }
  const int32_t s2 = ScaleForPPI(2, ppi);
  InflateRect(r, -s2, -s2);

  canvas->SetFont(Font());
  const String text = FShowCaption ? TranslateMultiLangText(Caption(), FMultiLang) : String();
  // The same flags serve measuring and drawing. If they differed, the text would wrap in other
  // places than the measured box allows for.
  const uint32_t lineFlags = WordWrap() ? static_cast<uint32_t>(DT_WORDBREAK) : static_cast<uint32_t>(DT_SINGLELINE);
  int32_t tw = 0, th = 0;
  if (!text.empty()) {
    TRect calc = Rect(0, 0, r.Width(), 0);
    canvas->DrawText(text, calc, DT_CALCRECT | lineFlags);
    tw = calc.Width();
    th = calc.Height();
  }
  if (!Enabled()) canvas->Font()->SetColor(clBtnShadow);

  // The fetch happens at the first paint that needs it. Once assigned, the glyph is no longer
  // empty and later paints skip the lookup; when no icon comes back the glyph stays empty and the
  // text-only layout below applies.
  TBitmap* glyph = Glyph();
  if (!FGlyphStandard.empty() && glyph->Empty()) {
    // The named icon becomes the glyph, fetched at 96 ppi; a strip twice as wide as high holds
    // two cells.
    if (Ref<IBitmap> icon = GetStandardIcon(FGlyphStandard, 96)) {
      glyph->Assign(icon->GetBitmap());
      SetNumGlyphs(glyph->Width() == 2 * glyph->Height() ? 2 : 1);
    }
  }
  int32_t tx, ty;
  if (glyph->Width() < 1) {
    tx = item.Left + (item.Width() - tw) / 2 - 1;
    ty = item.Top + (item.Height() - th) / 2;
  } else {
    // gw is the width of one cell, so a 32 by 16 strip with two cells gives 16. NumGlyphs must not
    // be zero here.
    int32_t gw = glyph->Width() / NumGlyphs(), gh = glyph->Height();
    // A glyph narrower than NumGlyphs has empty cells: no bitmap, nothing to draw.
    TBitmap* cell = AcquireTempBitmap(gw, gh, pf32bit);
    if (cell) {
      // Copies the first cell in the enabled and the disabled state alike; the disabled look comes
      // from recolouring the copy, so the button's glyph stays untouched.
      cell->Canvas()->CopyRect(Rect(0, 0, gw, gh), glyph->Canvas(), Rect(0, 0, gw, gh));
      if (Enabled()) {
        cell->SetTransparentColor(glyph->TransparentColor());
      } else {
        // The key colour is recoloured with the rest: the recoloured cell's own corner pixel
        // marks what stays transparent (a fixed key would match nothing any more).
        ColorizeBitmap(cell, clBtnShadow, clBtnFace);
        cell->SetTransparentMode(tmAuto);
      }
      cell->SetTransparent(true);
      // Glyphs are kept at 96 ppi and scaled per paint: 16 pixels become 24 at 144 ppi. The size
      // is read back from the cell because the positions below depend on it.
      if (ppi != 96) {
        ResizeBitmapKeepAlpha(cell, gw * ppi / 96, gh * ppi / 96);
        gw = cell->Width();
        gh = cell->Height();
      }
    }
    // Without text the spacing has to be zero, otherwise a lone glyph would sit off centre.
    const int32_t spacing = text.empty() ? 0 : ScaleForPPI(4, ppi);
    const TBitBtn97Positions p =
        BitBtn97Positions(Layout(), FGlyphAnchor, Width(), Height(), gw, gh, tw, th, spacing);
    tx = p.Text.X;
    ty = p.Text.Y;
    if (cell) {
      // A 32-bit glyph is blended through its alpha channel, others rely on the transparent colour
      // set on the cell. The temporary bitmap is given back only after this last use.
      if (glyph->PixelFormat() == pf32bit)
        BlendBitmapTo(canvas, p.Glyph.X, p.Glyph.Y + 1, cell);
      else
        canvas->Draw(p.Glyph.X, p.Glyph.Y + 1, cell);
      ReleaseTempBitmap(cell);
    }
  }
  if (!text.empty()) {
    canvas->Brush()->SetStyle(bsClear);
    TRect tr = Rect(tx, ty, tx + tw, ty + th);
    canvas->DrawText(text, tr, DT_CENTER | lineFlags);
  }
  if (Focused() && TabStop()) {
    // Together with the earlier inset the focus rectangle lies 5 pixels inside the button at 96
    // ppi.
    InflateRect(r, -3, -3);
    canvas->Brush()->SetColor(clWhite);
    canvas->Brush()->SetStyle(bsSolid);
    canvas->DrawFocusRect(r);
  }
}

// ---- label

VT_IMPLEMENT_CLASS(TLabel97, TLabel)

TLabel97::TLabel97(TComponent* owner) : TLabel(owner) {
  // A transparent label lets its parent show through. Registration must stay paired with the call
  // in the destructor.
  SetTransparent(true);
  RegisterMultiLangComponent(this);
}

TLabel97::~TLabel97() { UnregisterMultiLangComponent(this); }

void TLabel97::SetActive(bool v) {
  if (v == FActive) return;
  FActive = v;
  Invalidate();
}

void TLabel97::SetMultiLang(bool v) {
  // Translation can change the length of the text, so an auto-sized label is measured again before
  // the repaint.
  FMultiLang.Active = v;
  AdjustBounds();
  Invalidate();
}

void TLabel97::SetMultiLangType(TDictionaryType v) {
  FMultiLang.DicType = v;
  AdjustBounds();
  Invalidate();
}

// Text given here is already translated: DoDrawText prefers it to the caption and does not look it
// up. The caption is cleared, so passing an empty string leaves the label without any text.
void TLabel97::SetTranslatedCaption(const String& text) {
  FTranslatedCaption = text;
  SetCaption(String());
  AdjustBounds();
  Invalidate();
}

void TLabel97::SetBorderStyle(TLabelBorderStyle v) {
  if (v == FBorderStyle) return;
  FBorderStyle = v;
  AdjustBounds();
  Invalidate();
}

void TLabel97::SetRounded(bool v) {
  FRounded = v;
  AdjustBounds();
  Invalidate();
}

void TLabel97::SetStdIcon(const String& v) {
  FStdIcon = v;
  AdjustBounds();
  Invalidate();
}

void TLabel97::WndProc(TMessage& message) {
  TLabel::WndProc(message);
  // The inherited handler has run by now. The hot flag follows the mouse on inactive labels too,
  // but only an active, enabled label looks different and needs the repaint.
  if ((message.Msg == CM_MOUSEENTER || message.Msg == CM_MOUSELEAVE) && !(ComponentState() & csDesigning)) {
    FHot = message.Msg == CM_MOUSEENTER;
    if (FActive && Enabled()) Invalidate();
  }
}

void TLabel97::Click() {
  TLabel::Click();
  // An assigned OnClick handler takes the place of opening the URL; the inherited Click has
  // already run at this point.
  if (FActive && !FURL.empty() && !OnClick) ShellOpen(FURL);
}

// Serves measuring and painting through the same font, text and flags, so AutoSize agrees with
// what is painted. With DT_CALCRECT it returns the text rectangle in r and draws nothing.
void TLabel97::DoDrawText(TRect& r, uint32_t flags) {
  const bool measuring = (flags & DT_CALCRECT) != 0;
  String text = !FTranslatedCaption.empty() ? FTranslatedCaption : TranslateMultiLangText(GetLabelText(), FMultiLang);
  if (FWordEllipsis) flags |= DT_WORD_ELLIPSIS;
  // A blank is measured in place of text that shows nothing, so an empty auto-sized label keeps
  // the height of a line.
  if (measuring && (text.empty() || (ShowAccelChar() && text == u"&"))) text += u' ';
  if (!ShowAccelChar()) flags |= DT_NOPREFIX;
  TCanvas* canvas = Canvas();
  canvas->SetFont(Font());
  // A disabled rounded label keeps its font colour, since PaintRounded already shows the state by
  // turning the pill to clBtnShadow.
  if (!Enabled() && !FRounded) {
    canvas->Font()->SetColor(DisabledTextColor);
  } else if (FHot && FActive) {
    canvas->Font()->SetColor(FHotColor);
    if (FHotUnderline) canvas->Font()->SetStyle(canvas->Font()->Style() | fsUnderline);
  }
  const TRect outer = r;
  TRect tr = r;
  // The inset for the border is applied only when painting. AdjustBounds takes off the matching 6
  // by 4 pixels itself, so the two places must change together.
  if (!measuring && FBorderStyle != lbsNone) InflateRect(tr, -3, -2);
  // Keeps the text clear of the round ends: a rectangle 20 high loses 10 pixels on either side.
  if (FRounded) InflateRect(tr, -(tr.Height() / 2), 0);
  canvas->DrawText(text, tr, flags);
  if (measuring) {
    r = tr;
    return;
  }
  TRect edge = outer;
  switch (FBorderStyle) {
    case lbsSingle: DrawEdge(canvas, edge, BDR_RAISEDOUTER, BF_RECT | BF_MONO); break;
    case lbsSunken: DrawEdge(canvas, edge, BDR_SUNKENOUTER, BF_RECT); break;
    case lbsRaised: DrawEdge(canvas, edge, BDR_RAISEDINNER, BF_RECT); break;
    case lbsFlat: DrawEdge(canvas, edge, EDGE_BUMP, BF_RECT | BF_FLAT); break;
    case lbsNone: break;
  }
}

// Measures the text through DoDrawText and adds the border, the round ends and the icon to the
// result. It does nothing while the label is loading or being read, or when AutoSize is off.
void TLabel97::AdjustBounds() {
  if ((ComponentState() & (csLoading | csReading)) || !AutoSize()) return;
  // The old height is taken before measuring; the extra widths for the round ends below are based
  // on it.
  const int32_t h = Height();
  TRect r = ClientRect();
  const bool bordered = FBorderStyle != lbsNone;
  if (bordered) {
    r.Right -= 6;
    r.Bottom -= 4;
  }
  DoDrawText(r, DT_EXPANDTABS | DT_CALCRECT | (WordWrap() ? static_cast<uint32_t>(DT_WORDBREAK) : 0u));
  if (bordered) {
    r.Right += 6;
    r.Bottom += 4;
  }
  if (FRounded) {
    const int32_t measured = r.Height();
    r.Bottom += (Font()->Style() & fsBold) ? 3 : 1;
    r.Right += h / 2;
    // Room for the icon is estimated as a square as high as the measured text.
    if (!FStdIcon.empty()) r.Right += measured;
  }
  int32_t x = Left();
  if (Alignment() == taRightJustify) {
    r.Right += h / 2;
    // Keeps the right edge fixed and lets the label grow to the left: at Left 100 with Width 80, a
    // new width of 100 moves it to 80 and the edge stays at 180.
    x = Left() + Width() - r.Right;
  }
  SetBounds(x, Top(), r.Right, r.Bottom);
}

void TLabel97::Paint() {
  if (FRounded)
    PaintRounded();
  else
    TLabel::Paint();
}

// Paints the pill, measures the text for its vertical place, then draws text and icon. The clip
// rectangle of the canvas is taken as the label's area.
void TLabel97::PaintRounded() {
  TCanvas* canvas = Canvas();
  TRect c = canvas->ClipRect();
  const int32_t h = Height();
  if (QPainter* p = canvas->Painter()) {
    // The pill: a full circle, a right half-disc and the band between, anti-aliased and opaque.
    p->save();
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setPen(Qt::NoPen);
    p->setBrush(ToQColor(Enabled() ? Color() : clBtnShadow));
    // Qt counts angles in sixteenths of a degree. Starting at the top, a full turn gives the left
    // disc, and minus 180 degrees, clockwise, gives the right half.
    p->drawPie(QRectF(c.Left, c.Top, h, h - 1), 90 * 16, 360 * 16);
    p->drawPie(QRectF(c.Right - h, c.Top, h, h - 1), 90 * 16, -180 * 16);
    // The band overlaps the right half-disc slightly so that anti-aliasing leaves no seam: for an
    // area 100 wide and 20 high it runs from 10 to 92, past the disc's centre at 90.
    p->drawRect(QRectF(c.Left + h / 2, c.Top, c.Right - h + 2, h));
    p->restore();
  }
  canvas->Brush()->SetStyle(bsClear);
  if (Font()->Orientation() != 0) return;
  const uint32_t flags = (WordWrap() ? static_cast<uint32_t>(DT_WORDBREAK) : 0u) | DT_EXPANDTABS |
                         AlignmentToDrawTextFlag(Alignment());
  TRect calc = c;
  DoDrawText(calc, flags | DT_CALCRECT);
  // DoDrawText aligns to the top, so the layout is done by shifting the rectangle: height 24 and a
  // text bottom of 14 move it down by 5 when centred.
  if (Layout() == tlCenter)
    OffsetRect(c, 0, (h - calc.Bottom) / 2);
  else if (Layout() == tlBottom)
    OffsetRect(c, 0, h - calc.Bottom);
  Ref<IBitmap> icon;
  // A name of blanks counts as none. An icon that is missing or not 32-bit is left out, and the
  // text is drawn alone at the end.
  if (!Trim(FStdIcon).empty()) icon = GetStandardIcon(FStdIcon, 96);
  if (icon && icon->GetPixelFormat() == pf32bit) {
    const int32_t iw = icon->GetWidth(), tw = calc.Width();
    // Left-aligned and centred text makes way for the icon on its left. Right-aligned text stays
    // at its edge, and the icon's x is computed back from it.
    if (Alignment() != taRightJustify) c.Left += iw + FIconGap;
    DoDrawText(c, flags);
    int32_t x;
    switch (Alignment()) {
      case taLeftJustify: x = h / 2; break;
      case taRightJustify: x = Width() - h / 2 - FIconGap - iw - tw; break;
      // Centres icon, gap and text as one group, which fits the text area already shifted above.
      default: x = Width() / 2 - (tw + FIconGap + iw) / 2; break;
    }
    BlendBitmapTo(canvas, x, (h - icon->GetHeight()) / 2 + 1, icon->GetBitmap());
    return;
  }
  DoDrawText(c, flags);
}

// ---- hint window

VT_IMPLEMENT_CLASS(THintWindow97, THintWindow)

String PrepareHintText(const String& hint) {
  if (hint.empty()) return String();
  // Splits off a trailing parenthesis so that it is not translated. For "Save (Ctrl+S)" the '(' is
  // at 5: "Save" is translated and "(Ctrl+S)" appended after a blank. The character before the '('
  // is dropped and taken to be that blank. A hint that starts with its last '(' is translated
  // whole.
  const size_t open = hint.rfind(u'(');
  if (hint.back() == u')' && open != String::npos && open + 1 >= 2) {
    const size_t p = open + 1;  // 1-based
    return TranslateMultiLangText(hint.substr(0, p - 2), kAppDictionary) + u" " + hint.substr(p - 1);
  }
  return TranslateMultiLangText(hint, kAppDictionary);
}

// Must prepare the same text with the same wrapping flags as Paint, or lines would be cut off. The
// added 6 by 2 pixels leave room for the 2-pixel offset that Paint applies.
TRect THintWindow97::CalcHintRect(int32_t maxWidth, const String& hint, void*) {
  TRect r = Rect(0, 0, maxWidth, 0);
  Canvas()->SetFont(Font());
  Canvas()->DrawText(PrepareHintText(hint), r, DT_CALCRECT | DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
  r.Right += 6;
  r.Bottom += 2;
  return r;
}

void THintWindow97::Paint() {
  PaintFace();
  TCanvas* canvas = Canvas();
  TRect r = ClientRect();
  r.Left += 2;
  r.Top += 2;
  canvas->SetFont(Font());
  // The colour comes from the screen's hint font, the rest of the font from the window itself.
  if (Screen) canvas->Font()->SetColor(Screen->HintFont()->Color());
  canvas->Brush()->SetStyle(bsClear);
  canvas->DrawText(PrepareHintText(Caption()), r, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
}

// ---- scroll box

VT_IMPLEMENT_CLASS(TScrollBox97, TScrollBox)

TScrollBox97::TScrollBox97(TComponent* owner) : TScrollBox(owner) { SetAutoScroll(true); }

// ---- start-up

void InitUPellinComps() {
  if (Application) Application->SetHintWindowClass(&MakeHintWindow<THintWindow97>);
  SetPopupList(new TPopupListEx());
  // Blended at start-up rather than in the static initialiser, which holds only the plain system
  // gray.
  DisabledTextColor = BlendColors(clBtnFace, clBtnText, 0.5f);
}

// Frees the bitmaps now instead of at static destruction, when the graphics system may already be
// gone. Pointers handed out earlier by the bitmap getters are invalid after this.
void FiniUPellinComps() {
  CheckSlot().reset();
  ArrowSlot().reset();
  MenuBarSlot().reset();
  if (Application) Application->SetHintWindowClass(&MakeHintWindow<THintWindow>);
  SetPopupList(nullptr);
}

// ---- popup menu

VT_IMPLEMENT_CLASS(TMenuItem97, TMenuItem)
VT_IMPLEMENT_CLASS(TPopupMenu97, TPopupMenu)

TPopupMenu97::TPopupMenu97(TComponent* owner) : TPopupMenu(owner) {
  SetOwnerDraw(true);
  SetAutoHotkeys(maManual);
}

TMenuItem97* TPopupMenu97::NewItem(TMenuItem* parent) {
  // The menu is the item's component owner, so callers receive a borrowed pointer. A null parent
  // puts the item at the top level.
  auto* item = new TMenuItem97(this);
  (parent ? parent : Items())->Add(item);
  return item;
}

TMenuItem97* TPopupMenu97::AddActionItem(TMenuItem* parent, TBasicAction* action, const String& caption) {
  TMenuItem97* item = NewItem(parent);
  // The caption counts only when there is no action; otherwise the item takes its text from the
  // action.
  if (action)
    item->SetAction(action);
  else
    item->SetCaption(caption);
  return item;
}

TMenuItem97* TPopupMenu97::AddItem(const String& caption, const String& hint, TNotifyEvent onClick) {
  TMenuItem97* item = NewItem(nullptr);
  item->SetCaption(caption);
  item->SetHint(hint);
  item->OnClick = std::move(onClick);
  return item;
}

void TPopupMenu97::DoPopup(TObject* sender) {
  // The inherited call comes first because it runs the OnPopup handler, which may add items;
  // hooking afterwards catches those as well. Repeating this at every popup only assigns handlers
  // again.
  TPopupMenu::DoPopup(sender);
  HookMenuItemDrawing(
      Items(), [this](TObject* s, TCanvas* c, const TRect& r, TOwnerDrawState st) { DrawItem(s, c, r, st); },
      [this](TObject* s, TCanvas* c, int32_t& w, int32_t& h) { MeasureItem(s, c, w, h); });
}

int32_t TPopupMenu97::MenuPPI() const {
  // The owner's resolution is preferred, then that of the screen at the popup point, then 96.
  if (auto* c = dynamic_cast<TControl*>(Owner())) return c->CurrentPPI();
  return Screen ? Screen->PixelsPerInchAt(PopupPoint()) : 96;
}

void TPopupMenu97::DrawItem(TObject* sender, TCanvas* canvas, const TRect& r, TOwnerDrawState state) {
  auto* item = static_cast<TMenuItem*>(sender);
  DrawMenuItem97(item, canvas, r, state, MenuItemImages(item, this), FMultiLang, MenuPPI());
}

void TPopupMenu97::MeasureItem(TObject* sender, TCanvas* canvas, int32_t& width, int32_t& height) {
  MeasureMenuItem97(static_cast<TMenuItem*>(sender), canvas, width, height, FMultiLang, MenuPPI());
}

void TPopupMenu97::PopupAtCursor() {
  const TPoint p = GetCursorPos();
  Popup(p.X, p.Y);
}

// ---- edits, memo, combo box and check box

VT_IMPLEMENT_CLASS(TCustomEdit97, TCustomEdit)
VT_IMPLEMENT_CLASS(TEdit97, TCustomEdit97)
VT_IMPLEMENT_CLASS(TCustomMemo97, TCustomMemo)
VT_IMPLEMENT_CLASS(TMemo97, TCustomMemo97)
VT_IMPLEMENT_CLASS(TComboBox97, TFastComboBox)
VT_IMPLEMENT_CLASS(TCheckBox97, TCheckBox)

int32_t ChooseSpellCheckLanguage(int32_t ownLangID, int32_t threadLangID, int32_t appLangID, int32_t localeLangID) {
  // The list order is the priority, and zero or a negative value means "not set": {0, 0, 1036,
  // 1033} gives 1036. With nothing set the result is 0.
  for (const int32_t id : {ownLangID, threadLangID, appLangID, localeLangID})
    if (id > 0) return id;
  return 0;
}

// Tries the edit's own language, then the thread's, the application's and last the locale's. A
// null result means no checking, either because it is switched off or because no language was
// found.
ISpellCheckerRef SpellCheckerFor(bool spellCheck, int32_t spellCheckLangID) {
  if (!spellCheck) return nullptr;
  // The locale's id is asked for only when nothing before it is set.
  int32_t language = ChooseSpellCheckLanguage(spellCheckLangID, GetThreadLangID(), AppLanguageID(), 0);
  if (language <= 0) language = ChooseSpellCheckLanguage(GetThreadLocaleLangID(), 0, 0, 0);
  if (language <= 0) return nullptr;
  return GetSpellChecker(language);
}

// Exchanges only the two standard menus for one another. A menu assigned by the form is kept, and
// so is an absent menu when checking is off. During loading and design the current menu is
// returned unchanged, which is why the Loaded methods ask again.
TPopupMenu* ChooseSpellPopupMenu(TControl* control, bool spellCheck, TPopupMenu* current) {
  if (control->ComponentState() & (csDesigning | csLoading)) return current;
  if (spellCheck) {
    if (!current || current == EditPopupMenu()) return SpellCheckPopupMenu();
    return current;
  }
  if (IsSpellCheckPopupMenu(current)) return EditPopupMenu();
  return current;
}

namespace {

// The 2 × 2 pattern of the spelling underline: clWindow at (0, 0) and (1, 1), pure red at the
// other two, so that a filled rectangle is a red dotted line.
void MakeSpellingPattern(TBitmap& pattern) {
  pattern.SetPixelFormat(pf24bit);
  pattern.SetSize(2, 2);
  TCanvas* c = pattern.Canvas();
  c->SetPixel(0, 0, clWindow);
  c->SetPixel(1, 1, clWindow);
  c->SetPixel(1, 0, static_cast<TColor>(0x0000FF));
  c->SetPixel(0, 1, static_cast<TColor>(0x0000FF));
}

// The underline of the spelling edits: with a checker and on an edit that is neither read-only,
// nor hidden, nor disabled.
void PaintSpellingMarks(TCustomEdit* edit, ISpellCheckable* checkable, QPainter* painter) {
  if (edit->ReadOnly() || !edit->Visible() || !edit->Enabled()) return;
  // The reference is held for the whole method, so the raw pointer passed to DrawSpellingMarks
  // stays valid. The canvas only borrows the painter and must let go of it before it is destroyed.
  const ISpellCheckerRef checker = checkable->GetSpellChecker();
  if (!checker) return;
  TCanvas canvas;
  canvas.BindPainter(painter, QSize(edit->Width(), edit->Height()));
  canvas.SetFont(edit->Font());
  DrawSpellingMarks(edit, &canvas, checker.get(), std::abs(edit->Font()->Height()));
  canvas.Unbind();
}

}  // namespace

// Walks the words of the whole text in order, skips those before the view, asks the checker about
// the rest and underlines the ones it rejects. The walk ends at the first such word below the
// view.
void DrawSpellingMarks(TCustomEdit* edit, TCanvas* canvas, ISpellChecker* checker, int32_t fontHeight) {
  if (!checker || edit->ReadOnly() || !edit->Visible() || !edit->Enabled()) return;
  // Character at the top left corner of the view. Words ending before it are passed over by the
  // first half of the test in the loop, so the checker is not asked about scrolled-off text.
  const int32_t first = EditCharFromPos(edit, {0, 0});
  TBitmap pattern;
  MakeSpellingPattern(pattern);
  // The pattern is a local bitmap, so the brush must be freed of it before the method returns.
  canvas->Brush()->SetBitmap(&pattern);
  TWordIterator words(edit->Text());
  while (words.Next()) {
    // WordStart and WordEnd are 1-based: the word's first character and the one after it.
    if (words.WordEnd < first - 1 || checker->CheckWord(words.CurrentWord)) continue;
    const TPoint start = EditPosFromChar(edit, words.WordStart - 1);
    int32_t x2 = 0;
    // WordEnd - 1 is the 0-based index of the character after the word, and the message answers -1
    // when there is none. For the text "abc" WordEnd is 4: index 3 lies past the end, so the last
    // character at index 2 is used instead.
    if (edit->Perform(EM_POSFROMCHAR, static_cast<uint64_t>(words.WordEnd - 1)) != -1) {
      x2 = EditPosFromChar(edit, words.WordEnd - 1).X;
    } else {
      // The word ends the text: up to the right edge of its last character.
      const Char last = edit->Text()[static_cast<size_t>(words.WordEnd - 2)];
      x2 = EditPosFromChar(edit, words.WordEnd - 2).X + canvas->TextWidth(String(1, last));
    }
    // The y of a line scrolled above the view is negative: EditPosFromChar hands back its 16 bits
    // unsigned (as if far below, which would stop the walk). Such a mark falls outside the view.
    const int32_t b = static_cast<int16_t>(start.Y) + fontHeight;
    // Words come in text order, so later ones lie no higher than this one and the walk can stop.
    // The mark fills the two rows b + 1 and b + 2.
    if (b + 4 >= edit->Height()) break;
    canvas->FillRect(Rect(start.X, b + 1, x2, b + 3));
  }
  canvas->Brush()->SetBitmap(nullptr);
}

// TEdit97

void TEdit97::SetSpellCheck(bool v) {
  FSpellCheck = v;
  // Switching the check also switches between the standard edit menu and the spelling menu, unless
  // the form has assigned a menu of its own.
  SetPopupMenu(ChooseSpellPopupMenu(this, FSpellCheck, PopupMenu()));
  Invalidate();
}

void TEdit97::SetSpellCheckLangID(int32_t v) {
  FSpellCheckLangID = v;
  Invalidate();
}

void TEdit97::Loaded() {
  // The inherited call has to come first: it ends the loading state, during which
  // ChooseSpellPopupMenu leaves the menu unchanged.
  TCustomEdit97::Loaded();
  SetPopupMenu(ChooseSpellPopupMenu(this, FSpellCheck, PopupMenu()));
}

void TEdit97::WidgetPainted(QPainter* painter, bool frame) {
  TCustomEdit97::WidgetPainted(painter, frame);
  // The marks go on after the inherited painting, over the text, and not in the separate pass for
  // the frame.
  if (!frame && FSpellCheck) PaintSpellingMarks(this, this, painter);
}

// TCustomMemo97

void TCustomMemo97::SetSpellCheck(bool v) {
  FSpellCheck = v;
  SetPopupMenu(ChooseSpellPopupMenu(this, FSpellCheck, PopupMenu()));
  Invalidate();
}

void TCustomMemo97::SetSpellCheckLangID(int32_t v) {
  FSpellCheckLangID = v;
  Invalidate();
}

void TCustomMemo97::Loaded() {
  TCustomMemo::Loaded();
  SetPopupMenu(ChooseSpellPopupMenu(this, FSpellCheck, PopupMenu()));
}

void TCustomMemo97::KeyDown(uint16_t& key, TShiftState shift) {
  // The comparison is exact, so Ctrl+Shift+A is left to the inherited handler. Setting key to 0
  // marks the keystroke as used.
  if (key == 'A' && shift == ssCtrl) {
    SelectAll();
    key = 0;
    return;
  }
  TCustomMemo::KeyDown(key, shift);
}

// Called separately for contents and frame: the contents pass adds the spelling marks, the frame
// pass draws a border of its own unless the style is bsNone.
void TCustomMemo97::WidgetPainted(QPainter* painter, bool frame) {
  TCustomMemo::WidgetPainted(painter, frame);
  if (!frame) {
    if (FSpellCheck) PaintSpellingMarks(this, this, painter);
    return;
  }
  if (BorderStyle() == bsNone) return;
  // The flat border in place of the platform's sunken frame.
  TCanvas canvas;
  canvas.BindPainter(painter, QSize(Width(), Height()));
  TRect r = Rect(0, 0, Width(), Height());
  DrawEdge(&canvas, r, BDR_SUNKENOUTER, BF_RECT);
  // The second line of the border lies one pixel further in and has the face colour, which
  // flattens the sunken look.
  InflateRect(r, -1, -1);
  canvas.Brush()->SetColor(clBtnFace);
  canvas.FrameRect(r);
  canvas.Unbind();
}

// TCheckBox97

TCheckBox97Layout CheckBox97Layout(TAlignment alignment, int32_t w, int32_t h, int32_t ppi) {
  // Sizes are given for 96 ppi and rounded half to even: at 144 ppi the box width is 19.5, hence
  // 20. At 96 ppi with w = 100 and h = 17, the box on the left is (0, 2, 13, 16) and the text runs
  // from 18 to 100. The gap of 5 is not scaled.
  const double s = ppi / 96.0;
  const int32_t boxWidth = RoundHalfEven(13 * s);
  const int32_t top = RoundHalfEven(2 * s) + (h - RoundHalfEven(16 * s)) / 2;
  TCheckBox97Layout l;
  l.Box = alignment == taRightJustify ? Rect(0, top, boxWidth, top + RoundHalfEven(14 * s))
                                      : Rect(w - boxWidth, top, w, top + RoundHalfEven(14 * s));
  l.Text = Rect(0, 0, w, h);
  if (alignment == taRightJustify) l.Text.Left = l.Box.Right + 5;
  else l.Text.Right = l.Box.Left - 5;
  return l;
}

uint32_t CheckBox97FrameState(TCheckBoxState state, bool enabled) {
  uint32_t flags = DFCS_BUTTONCHECK;
  if (state == cbChecked) flags |= DFCS_CHECKED;
  // A grayed or disabled box is marked inactive by the same single flag, so a box that is both
  // looks no different.
  if (state == cbGrayed || !enabled) flags |= DFCS_INACTIVE;
  return flags;
}

// Relies on the theme states of each kind following one another as normal, hot, pressed and
// disabled, so the look is an offset from the kind's normal state. Pressed counts only while hot:
// dragging off the box shows it normal again.
TCheckBoxThemeState CheckBox97ThemeState(TCheckBoxState state, bool enabled, bool hot, bool pressed) {
  const int32_t base = state == cbChecked ? cbsCheckedNormal : state == cbGrayed ? cbsMixedNormal : cbsUncheckedNormal;
  const int32_t look = !enabled ? 3 : pressed && hot ? 2 : hot ? 1 : 0;
  return static_cast<TCheckBoxThemeState>(base + look);
}

TCheckBox97::TCheckBox97(TComponent* owner) : TCheckBox(owner) {}

void TCheckBox97::MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  TCheckBox::MouseDown(button, shift, x, y);
  if (button == mbLeft && Enabled()) {
    FPressed = true;
    // With the mouse captured, the release arrives here even outside the control, so FPressed does
    // not stay set.
    SetMouseCapture(true);
    Invalidate();
  }
}

void TCheckBox97::MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  TCheckBox::MouseUp(button, shift, x, y);
  if (Enabled()) {
    FPressed = false;
    if (button == mbLeft) SetMouseCapture(false);
    Invalidate();
  }
}

void TCheckBox97::MouseMove(TShiftState shift, int32_t x, int32_t y) {
  TCheckBox::MouseMove(shift, x, y);
  // The hot state starts with the first move, since CM_MOUSEENTER only repaints. Testing FHot
  // limits the repaint to that first move; CM_MOUSELEAVE resets it.
  if (Enabled() && !FHot) {
    FHot = true;
    Invalidate();
  }
}

void TCheckBox97::Click() {
  TCheckBox::Click();
  Invalidate();
}

// The inherited handler runs for each message; the cases add the repaint or the hot state around
// it. For WM_ERASEBKGND the result is set afterwards, so that the inherited value cannot replace
// the 1.
void TCheckBox97::WndProc(TMessage& message) {
  switch (message.Msg) {
    case CM_MOUSEENTER:
      TCheckBox::WndProc(message);
      Invalidate();
      return;
    case CM_MOUSELEAVE:
      TCheckBox::WndProc(message);
      FHot = false;
      if (Enabled()) Invalidate();
      return;
    case CM_TEXTCHANGED:
    case CM_ENABLEDCHANGED:
      Invalidate();
      TCheckBox::WndProc(message);
      return;
    case WM_ERASEBKGND:
      TCheckBox::WndProc(message);
      message.Result = 1;
      return;
    default:
      TCheckBox::WndProc(message);
  }
}

void TCheckBox97::Paint() {
  TCanvas* canvas = Canvas();
  // With clNone nothing is filled, and whatever lies behind the control stays visible.
  if (Color() != clNone) {
    canvas->Brush()->SetColor(Color());
    canvas->FillRect(canvas->ClipRect());
  }
  const int32_t ppi = CurrentPPI();
  const TCheckBox97Layout l = CheckBox97Layout(Alignment(), Width(), Height(), ppi);
  // Classic look (there are no visual themes here): checked, and inactive once for a grayed or
  // a disabled box.
  TRect box = l.Box;
  // Box, text and focus positions come from one layout, so they keep together at any resolution.
  // The frame gets its own copy of the box rectangle.
  DrawFrameControl(canvas, box, DFC_BUTTON, CheckBox97FrameState(State(), Enabled()));
  if (Caption().empty()) return;
  TRect text = l.Text;
  canvas->SetFont(Font());
  if (!Enabled()) canvas->Font()->SetColor(DisabledTextColor);
  canvas->Brush()->SetStyle(bsClear);
  const String caption = TranslateMultiLangText(Caption(), FMultiLang);
  const uint32_t align = Alignment() == taRightJustify ? static_cast<uint32_t>(DT_LEFT) : DT_RIGHT;
  canvas->DrawText(caption, text, DT_SINGLELINE | DT_VCENTER | align);
  if (Focused()) {
    const int32_t gap = static_cast<int32_t>(2.0 * ppi / 96);
    TRect focus = l.Text;
    // Fits the focus rectangle to the caption but not beyond the text area. At 96 ppi with the
    // text area starting at 18 and a caption 40 wide, it runs from 16 to 60.
    focus.Right = std::min(focus.Right, focus.Left + canvas->TextWidth(caption) + gap);
    focus.Left -= gap;
    canvas->DrawFocusRect(focus);
  }
}

}  // namespace vt
