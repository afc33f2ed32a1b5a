// Menus: menu items, popup menus and the main menu bar over QMenu / QMenuBar.
//
// Items form a tree (an item frees its sub-items); an item linked to an action shows the action's
// state and executes it when clicked. A popup menu is built into a QMenu when it opens; Popup
// returns when it has closed and the chosen item's click then runs from the message loop (it is
// dropped when the item was freed meanwhile). A menu with OwnerDraw set measures and draws every
// item (separators too) through the item's MeasureItem and AdvancedDrawItem (their events, else a
// plain default), on a canvas in the menu's own pixels; Qt keeps the menu mechanics (hover, keys,
// sub-menus). Every menu tells the process's popup list (PopupList) when its loop starts and ends
// and which item is selected, as the platform's menu messages do. Main thread.
#pragma once

#include <QMenu>
#include <vector>

#include "platform/gui/ActnList.h"
#include "platform/gui/Controls.h"

namespace vt {

class TMenu;
class TCustomImageList;

using TMenuDrawItemEvent = std::function<void(TObject* sender, TCanvas* canvas, const TRect& r, bool selected)>;
using TAdvancedMenuDrawItemEvent = std::function<void(TObject* sender, TCanvas* canvas, const TRect& r, TOwnerDrawState state)>;
using TMenuMeasureItemEvent = std::function<void(TObject* sender, TCanvas* canvas, int32_t& width, int32_t& height)>;

VT_EXCEPTION(EMenuError, Exception);

// The caption without its accelerator marks: a lone '&' goes, "&&" becomes "&".
String StripHotkey(const String& text);

enum : uint32_t { CM_MENUCLICK = CM_BASE + 200, WM_MENUSELECT = 0x011F };
// WM_MENUSELECT flags (high word of wParam).
enum : uint32_t { MF_GRAYED = 0x1, MF_DISABLED = 0x2, MF_CHECKED = 0x8, MF_POPUP = 0x10, MF_HILITE = 0x80, MF_OWNERDRAW = 0x100, MF_MOUSESELECT = 0x8000 };

// The process's receiver of menu notifications (the platform's popup list window): menus send it
// WM_ENTERMENULOOP (wParam 1 for a popup menu), WM_EXITMENULOOP and WM_MENUSELECT (wParam = the
// item's Command in the low word, MF_* flags in the high word; lParam = the menu's Handle). The
// in-house menus replace it with SetPopupList to pass these on to the active form.
class TPopupList : public TObject {
  VT_CLASS(TPopupList, TObject)
 public:
  virtual void WndProc(TMessage& message);
};
TPopupList* PopupList();
// Installs a replacement (owned from then on; the previous one is freed). Null restores the default.
void SetPopupList(TPopupList* list);

class TMenuItem : public TComponent, public TMessageTarget, public TActionClient {
  VT_CLASS(TMenuItem, TComponent)
 public:
  explicit TMenuItem(TComponent* owner);
  ~TMenuItem() override;

  const String& Caption() const { return FCaption; }
  void SetCaption(const String& v) { FCaption = v; }
  // A caption of "-" makes a separator line.
  bool IsLine() const { return FCaption == u"-"; }
  bool Checked() const { return FChecked; }
  void SetChecked(bool v);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  bool Visible() const { return FVisible; }
  void SetVisible(bool v) { FVisible = v; }
  bool Default() const { return FDefault; }
  void SetDefault(bool v) { FDefault = v; }
  bool RadioItem() const { return FRadioItem; }
  void SetRadioItem(bool v) { FRadioItem = v; }
  bool AutoCheck() const { return FAutoCheck; }
  void SetAutoCheck(bool v) { FAutoCheck = v; }
  uint8_t GroupIndex() const { return FGroupIndex; }
  void SetGroupIndex(uint8_t v) { FGroupIndex = v; }
  const String& Hint() const { return FHint; }
  void SetHint(const String& v) { FHint = v; }
  TShortCut ShortCut() const { return FShortCut; }
  void SetShortCut(TShortCut v) { FShortCut = v; }
  int32_t ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int32_t v) { FImageIndex = v; }
  TBasicAction* Action() const { return FAction; }
  void SetAction(TBasicAction* a);

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TMenuItem* Items(int32_t i) const { return FItems.at(static_cast<size_t>(i)); }
  TMenuItem* Parent() const { return FParent; }
  int32_t MenuIndex() const;
  int32_t IndexOf(const TMenuItem* item) const;
  void Add(TMenuItem* item);
  void Insert(int32_t index, TMenuItem* item);
  void Delete(int32_t index);  // frees nothing: the item is removed
  void Remove(TMenuItem* item);
  void Clear();                // frees the sub-items
  // The menu this item belongs to (through its parents), or null.
  TMenu* GetParentMenu() const;

  // Runs the click: AutoCheck, then the action (when linked) or OnClick.
  virtual void Click();
  // Owner drawing: OnAdvancedDrawItem, else OnDrawItem, else the default look; OnMeasureItem,
  // else the default size. topLevel is true for the items of a menu bar.
  virtual void AdvancedDrawItem(TCanvas* canvas, const TRect& r, TOwnerDrawState state, bool topLevel);
  virtual void MeasureItem(TCanvas* canvas, int32_t& width, int32_t& height);
  // A process-unique 16-bit number, the item's id in WM_MENUSELECT.
  uint16_t Command() const { return FCommand; }
  // Images of the sub-items (else the menu's Images).
  TCustomImageList* SubMenuImages() const { return FSubMenuImages; }
  void SetSubMenuImages(TCustomImageList* v) { FSubMenuImages = v; }

  TNotifyEvent OnClick;
  TMenuDrawItemEvent OnDrawItem;
  TAdvancedMenuDrawItemEvent OnAdvancedDrawItem;
  TMenuMeasureItemEvent OnMeasureItem;

  void HandleMessage(TMessage& message) override;
  void ActionChanged(TBasicAction* action) override;
  void ActionFreed(TBasicAction* action) override;

  // Fills a QMenu with the sub-items (platform layer).
  void BuildQMenu(QMenu* menu);
  // The item behind an action of a menu built by BuildQMenu, or null (freed meanwhile).
  static TMenuItem* FromQAction(const QAction* action);

 private:
  friend class TMenu;
  String FCaption, FHint;
  bool FChecked = false, FEnabled = true, FVisible = true, FDefault = false, FRadioItem = false, FAutoCheck = false;
  uint8_t FGroupIndex = 0;
  TShortCut FShortCut = scNone;
  int32_t FImageIndex = -1;
  TBasicAction* FAction = nullptr;
  TMenuItem* FParent = nullptr;
  TMenu* FMenu = nullptr;  // set on a menu's root item
  TCustomImageList* FSubMenuImages = nullptr;
  uint16_t FCommand = 0;
  std::vector<TMenuItem*> FItems;
};

enum TMenuAutoFlag { maAutomatic, maManual, maParent };

class TMenu : public TComponent {
  VT_CLASS(TMenu, TComponent)
 public:
  explicit TMenu(TComponent* owner);
  ~TMenu() override;
  TMenuItem* Items() const { return FItems; }
  TCustomImageList* Images() const { return FImages; }
  void SetImages(TCustomImageList* v);
  bool OwnerDraw() const { return FOwnerDraw; }
  void SetOwnerDraw(bool v) { FOwnerDraw = v; }
  TMenuAutoFlag AutoHotkeys() const { return FAutoHotkeys; }
  void SetAutoHotkeys(TMenuAutoFlag v) { FAutoHotkeys = v; }
  // The enabled item (at any depth) with that shortcut, clicked; false when none.
  bool IsShortCut(TShortCut s);
  // The menu's identity in WM_MENUSELECT.
  THandle Handle() const { return FItems->TMessageTarget::Handle(); }
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TMenuItem* FItems;
  TCustomImageList* FImages = nullptr;
  bool FOwnerDraw = false;
  TMenuAutoFlag FAutoHotkeys = maAutomatic;
};

enum TPopupAlignment { paLeft, paRight, paCenter };

class TPopupMenu : public TMenu {
  VT_CLASS(TPopupMenu, TMenu)
 public:
  explicit TPopupMenu(TComponent* owner) : TMenu(owner) {}
  // Opens the menu at a screen point and returns when it has closed; the chosen item's click is
  // posted to the message loop.
  virtual void Popup(int32_t x, int32_t y);
  bool AutoPopup() const { return FAutoPopup; }
  void SetAutoPopup(bool v) { FAutoPopup = v; }
  TComponent* PopupComponent() const { return FPopupComponent; }
  void SetPopupComponent(TComponent* c) { FPopupComponent = c; }
  TPoint PopupPoint() const { return FPopupPoint; }
  TPopupAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TPopupAlignment a) { FAlignment = a; }
  TNotifyEvent OnPopup;
  TNotifyEvent OnClose;
  // Runs OnPopup; Popup calls it before the menu is built.
  virtual void DoPopup(TObject* sender);

  // Test seam: when set, Popup asks it for the chosen item (null: none) instead of showing a menu.
  static std::function<TMenuItem*(TPopupMenu* menu, TPoint at)>& PopupHook();

 private:
  bool FAutoPopup = true;
  TComponent* FPopupComponent = nullptr;
  TPoint FPopupPoint;
  TPopupAlignment FAlignment = paLeft;
};

// The menu bar of a form. With OwnerDraw its items are measured and drawn like the popup items
// (topLevel true; the state holds odHotLight while the mouse is over an item and odSelected while
// its menu is open), and the bar's empty part shows the background pattern when one is set.
class TMainMenu : public TMenu {
  VT_CLASS(TMainMenu, TMenu)
 public:
  explicit TMainMenu(TComponent* owner) : TMenu(owner) {}
  // Builds (again) the menu bar at the top of the form's window (BeforeAttach first).
  void AttachTo(TWinControl* form);
  QWidget* MenuBar() const { return FMenuBar; }
  // The bar's background brush: the pattern (not owned) tiled with its origin at (0, -originY)
  // of the bar; null paints clMenuBar.
  void SetBackgroundPattern(TBitmap* pattern, int32_t originY);
  TBitmap* BackgroundPattern() const { return FPattern; }
  int32_t BackgroundOriginY() const { return FPatternOriginY; }

 protected:
  // Called when the bar is about to be (re)built: the items' texts may have changed.
  virtual void BeforeAttach() {}

 private:
  QPointer<QWidget> FMenuBar;
  TBitmap* FPattern = nullptr;
  int32_t FPatternOriginY = 0;
};

}  // namespace vt
