/*
 * Turns a tree of menu items into Qt menus and brings the user's choices back to the items.
 * BuildQMenu creates an action per visible item and stores the item's message handle on it;
 * hovering or drawing looks the item up again by that handle, so an item freed meanwhile is simply
 * not found. A chosen action posts CM_MENUCLICK, and the click runs later, from the message loop.
 * Owner-drawn menus share one style object that passes measuring and painting to the items. Loop
 * starts, loop ends and selections are reported to a process-wide popup list.
 */
#include "platform/gui/Menus.h"

#include <QAction>
#include <QActionGroup>
#include <QMenuBar>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>
#include <memory>
#include <unordered_map>

#include "platform/gui/ImgList.h"

namespace vt {

namespace {

const char* const kItemProperty = "vtMenuItem";

// The live items by message handle, so that a Qt action reaches its item only while it exists.
std::unordered_map<THandle, TMenuItem*>& LiveItems() {
  static std::unordered_map<THandle, TMenuItem*> items;
  return items;
}

// Counts 1 to 65535 and then starts at 1 again; 0 is skipped when the counter wraps.
uint16_t NextCommand() {
  static uint16_t next = 0;
  if (++next == 0) next = 1;
  return next;
}

std::unique_ptr<TPopupList>& PopupListSlot() {
  static std::unique_ptr<TPopupList> list;
  return list;
}

// Calls the list directly rather than posting, so the receiver has handled the message when this
// returns.
void NotifyPopupList(uint32_t msg, uint64_t wParam, int64_t lParam) {
  TMessage m;
  m.Msg = msg;
  m.WParam = wParam;
  m.LParam = lParam;
  PopupList()->WndProc(m);
}

// A right-pointing triangle, 4 pixels wide and 7 high, 8 pixels from the item's right edge.
void DrawSubMenuArrow(QPainter* painter, const QRect& r, bool enabled) {
  // For a row at left 0, 100 wide and 19 high, right() is 99, so x is 87 and y is 9: the base runs
  // from (87, 6) to (87, 12) and the tip is at (90, 9).
  const int x = r.right() - 8 - 4, y = r.top() + r.height() / 2;
  const QPoint points[3] = {QPoint(x, y - 3), QPoint(x + 3, y), QPoint(x, y + 3)};
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, false);
  const QColor colour = ToQColor(enabled ? clMenuText : clGrayText);
  painter->setPen(colour);
  painter->setBrush(colour);
  painter->drawPolygon(points, 3);
  painter->restore();
}

// Owner-drawn menus: Qt measures and paints each item through this style, which hands the work to
// the item behind the action (found by the action's property, set when the menu is built).
class TOwnerDrawMenuStyle : public QProxyStyle {
 public:
  // Gives null for an option that is not a menu item, a text without the mark, an index out of
  // range or a freed item; the callers then fall back to the base style.
  static TMenuItem* ItemOf(const QStyleOption* opt, const QWidget* widget) {
    const auto* mi = qstyleoption_cast<const QStyleOptionMenuItem*>(opt);
    if (!mi || !widget) return nullptr;
    // The text carries the action's index among the menu's actions (see BuildQMenu).
    bool ok = false;
    // The text "\x01" followed by "3" gives index 3. The number alone proves nothing, since "x3"
    // would parse too, so the leading mark is checked as well.
    const int index = mi->text.mid(1).toInt(&ok);
    if (!ok || !mi->text.startsWith(u'\x01')) return nullptr;
    const QList<QAction*> actions = widget->actions();
    return index >= 0 && index < actions.size() ? TMenuItem::FromQAction(actions[index]) : nullptr;
  }

  // The item's own measurement replaces the size Qt worked out; the base style is asked only when
  // no item is found.
  QSize sizeFromContents(ContentsType type, const QStyleOption* opt, const QSize& size, const QWidget* widget) const override {
    if (type == CT_MenuItem || type == CT_MenuBarItem)
      if (TMenuItem* item = ItemOf(opt, widget)) {
        // A canvas of its own for each item, as the platform's measure message brings one: what
        // an owner sets on its font (bold for a default item) does not carry to the next item.
        TBitmap scratch(1, 1, pf32bit);
        int32_t w = 0, h = 0;
        item->MeasureItem(scratch.Canvas(), w, h);
        // Room for the sub-menu arrow, which the system adds to what the owner measured.
        const auto* mi = qstyleoption_cast<const QStyleOptionMenuItem*>(opt);
        if (type == CT_MenuItem && mi && mi->menuItemType == QStyleOptionMenuItem::SubMenu) w += 12;
        return QSize(w, h);
      }
    return QProxyStyle::sizeFromContents(type, opt, size, widget);
  }

  int pixelMetric(PixelMetric metric, const QStyleOption* opt, const QWidget* widget) const override {
    // With these margins at zero the item rectangles fill the menu edge to edge, so no strip is
    // left that the items do not paint.
    switch (metric) {
      case PM_MenuHMargin:
      case PM_MenuVMargin:
      case PM_MenuBarItemSpacing:
      case PM_MenuBarPanelWidth:
      case PM_MenuBarHMargin:
      case PM_MenuBarVMargin:
        return 0;
      default:
        return QProxyStyle::pixelMetric(metric, opt, widget);
    }
  }

  // Translates Qt's state flags into the owner-draw state and lets the item paint itself. The
  // bar's empty area is painted here too, and everything else goes to the base style.
  void drawControl(ControlElement element, const QStyleOption* opt, QPainter* painter, const QWidget* widget) const override {
    if (element == CE_MenuItem || element == CE_MenuBarItem)
      if (TMenuItem* item = ItemOf(opt, widget)) {
        const auto* mi = qstyleoption_cast<const QStyleOptionMenuItem*>(opt);
        const bool bar = element == CE_MenuBarItem;
        TOwnerDrawState state = 0;
        if (bar) {
          // Hovered: hot; pressed (its menu open): selected.
          if (mi->state & State_Sunken)
            state |= odSelected;
          else if (mi->state & State_Selected)
            state |= odHotLight;
        } else if (mi->state & State_Selected) {
          state |= odSelected;
        }
        if (!(mi->state & State_Enabled)) state |= odDisabled | odGrayed;
        if (mi->checked) state |= odChecked;
        if (item->Default()) state |= odDefault;
        TCanvas canvas;
        canvas.BindPainter(painter, widget->size());
        item->AdvancedDrawItem(&canvas, FromQRect(mi->rect), state, bar);
        // The canvas must let go of the painter before the arrow is drawn with that same painter.
        canvas.Unbind();
        // As the platform's menus do, the system draws the arrow of an item that opens a sub-menu
        // over what the owner drew.
        if (!bar && mi->menuItemType == QStyleOptionMenuItem::SubMenu) DrawSubMenuArrow(painter, mi->rect, item->Enabled());
        return;
      }
    if (element == CE_MenuBarEmptyArea) {
      TMainMenu* menu = MainMenuOf(widget);
      TBitmap* pattern = menu ? menu->BackgroundPattern() : nullptr;
      if (pattern && !pattern->Empty()) {
        QBrush brush(pattern->ToImage());
        // Brush tiles start at the bar's top-left corner; shifting them up by the origin makes the
        // bar show the pattern from row originY on. With an origin of 10, the bar's row 0 shows
        // pattern row 10.
        brush.setTransform(QTransform::fromTranslate(0, -menu->BackgroundOriginY()));
        painter->fillRect(opt->rect, brush);
      } else {
        painter->fillRect(opt->rect, ToQColor(clMenuBar));
      }
      return;
    }
    QProxyStyle::drawControl(element, opt, painter, widget);
  }

  // The main menu whose bar this is.
  static TMainMenu* MainMenuOf(const QWidget* widget) {
    if (!widget) return nullptr;
    const QList<QAction*> actions = widget->actions();
    // The first action with a live item decides, since the items of one bar share a root. A bar
    // with no live items gives null and is painted in the plain colour.
    for (QAction* a : actions)
      if (TMenuItem* item = TMenuItem::FromQAction(a)) return dynamic_cast<TMainMenu*>(item->GetParentMenu());
    return nullptr;
  }
};

QStyle* OwnerDrawMenuStyle() {
  // A widget does not take ownership of a style set on it, so one object can serve all the menus;
  // it holds no state of its own per menu.
  static TOwnerDrawMenuStyle* style = new TOwnerDrawMenuStyle();  // lives as long as the process's menus
  return style;
}

}  // namespace

String StripHotkey(const String& text) {
  String out;
  out.reserve(text.size());
  // Pairs are taken from the left: "&&&Save" gives "&Save", as the first two marks make one '&'
  // and the third is dropped. A mark at the very end is dropped too.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'&') {
      if (i + 1 < text.size() && text[i + 1] == u'&') {
        out += u'&';
        ++i;
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

VT_IMPLEMENT_CLASS(TPopupList, TObject)

void TPopupList::WndProc(TMessage&) {}

TPopupList* PopupList() {
  auto& slot = PopupListSlot();
  // Made on first use, and again on the first use after SetPopupList was given null.
  if (!slot) slot = std::make_unique<TPopupList>();
  return slot.get();
}

// The slot deletes what it holds, so the list must come from new and must not be freed elsewhere.
void SetPopupList(TPopupList* list) { PopupListSlot().reset(list); }

VT_IMPLEMENT_CLASS(TMenuItem, TComponent)
VT_IMPLEMENT_CLASS(TMenu, TComponent)
VT_IMPLEMENT_CLASS(TPopupMenu, TMenu)
VT_IMPLEMENT_CLASS(TMainMenu, TMenu)

TMenuItem::TMenuItem(TComponent* owner) : TComponent(owner), FCommand(NextCommand()) {
  LiveItems()[TMessageTarget::Handle()] = this;
}

// An action without the property was not built from an item. The handle, not a pointer, is stored
// on the action, so a stale action leads to a failed lookup instead of freed memory.
TMenuItem* TMenuItem::FromQAction(const QAction* action) {
  if (!action) return nullptr;
  const QVariant v = action->property(kItemProperty);
  if (!v.isValid()) return nullptr;
  const auto it = LiveItems().find(v.value<quint64>());
  return it == LiveItems().end() ? nullptr : it->second;
}

TMenuItem::~TMenuItem() {
  // Unregistered first, so that no Qt action finds the item while it is being taken apart. It then
  // leaves its action and its parent, so neither keeps a pointer to it, and frees its sub-items
  // last.
  LiveItems().erase(TMessageTarget::Handle());
  if (FAction) FAction->RemoveClient(this);
  if (FParent) FParent->Remove(this);
  Clear();
}

void TMenuItem::SetChecked(bool v) {
  if (v == FChecked) return;
  FChecked = v;
  // A checked radio item unchecks the others of its group.
  if (v && FRadioItem && FParent)
    for (TMenuItem* i : FParent->FItems)
      if (i != this && i->FRadioItem && i->FGroupIndex == FGroupIndex) i->FChecked = false;
}

void TMenuItem::SetAction(TBasicAction* a) { LinkActionClient(this, FAction, a); }

// Copies the action's state over the item's own values, so what was set on the item by hand is
// lost at the next change. An action that is not a TAction leaves the item as it was.
void TMenuItem::ActionChanged(TBasicAction* action) {
  auto* a = dynamic_cast<TAction*>(action);
  if (!a) return;
  FCaption = a->Caption();
  FHint = a->Hint();
  FEnabled = a->Enabled();
  FChecked = a->Checked();
  FVisible = a->Visible();
  FImageIndex = a->ImageIndex();
  FShortCut = a->ShortCut();
}

void TMenuItem::ActionFreed(TBasicAction* action) {
  // Without this the destructor would call RemoveClient on a freed action.
  if (FAction == action) FAction = nullptr;
}

int32_t TMenuItem::IndexOf(const TMenuItem* item) const {
  const auto it = std::find(FItems.begin(), FItems.end(), item);
  return it == FItems.end() ? -1 : static_cast<int32_t>(it - FItems.begin());
}

int32_t TMenuItem::MenuIndex() const { return FParent ? FParent->IndexOf(this) : -1; }

void TMenuItem::Add(TMenuItem* item) { Insert(Count(), item); }

void TMenuItem::Insert(int32_t index, TMenuItem* item) {
  // An item has one parent at a time: to move it, remove it from the old one first. Once inserted
  // it is freed by its parent's Clear.
  if (!item || item->FParent) throw EMenuError(u"Menu inserted twice");
  if (index < 0 || index > Count()) throw EMenuError(u"Menu index out of range");
  FItems.insert(FItems.begin() + index, item);
  item->FParent = this;
}

void TMenuItem::Delete(int32_t index) {
  if (index < 0 || index >= Count()) throw EMenuError(u"Menu index out of range");
  FItems[static_cast<size_t>(index)]->FParent = nullptr;
  FItems.erase(FItems.begin() + index);
}

void TMenuItem::Remove(TMenuItem* item) {
  const int32_t i = IndexOf(item);
  if (i >= 0) Delete(i);
}

void TMenuItem::Clear() {
  while (!FItems.empty()) {
    TMenuItem* i = FItems.back();
    // Taken out of the list and unlinked before the delete, because the sub-item's destructor
    // calls Remove on its parent and would otherwise change this list in the middle of the loop.
    FItems.pop_back();
    i->FParent = nullptr;
    delete i;
  }
}

TMenu* TMenuItem::GetParentMenu() const {
  const TMenuItem* i = this;
  while (i->FParent) i = i->FParent;
  // Only a menu's root item has FMenu set, so a tree that hangs under no menu gives null.
  return i->FMenu;
}

void TMenuItem::Click() {
  // Tested here and not only in the Qt menu: a click arrives by message, and the item may have
  // been disabled since it was chosen.
  if (!FEnabled) return;
  // Toggled before the handler runs, so the handler sees the new state. With a linked action
  // OnClick is not called.
  if (FAutoCheck) SetChecked(!FChecked);
  if (FAction) {
    FAction->Execute();
    return;
  }
  if (OnClick) OnClick(this);
}

void TMenuItem::AdvancedDrawItem(TCanvas* canvas, const TRect& r, TOwnerDrawState state, bool topLevel) {
  if (OnAdvancedDrawItem) {
    OnAdvancedDrawItem(this, canvas, r, state);
    return;
  }
  if (OnDrawItem) {
    OnDrawItem(this, canvas, r, (state & odSelected) != 0);
    return;
  }
  // The plain look: highlight band, caption after a 20-pixel check column, etched separators.
  const bool selected = (state & odSelected) && !IsLine();
  canvas->Brush()->SetColor(selected ? clHighlight : (topLevel ? clMenuBar : clMenu));
  canvas->FillRect(r);
  if (IsLine()) {
    TRect line = Rect(r.Left + 2, r.Top + r.Height() / 2 - 1, r.Right - 2, r.Top + r.Height() / 2 + 1);
    DrawEdge(canvas, line, EDGE_ETCHED, BF_TOP);
    return;
  }
  canvas->Brush()->SetStyle(bsClear);
  canvas->Font()->SetColor((state & odDisabled) ? clGrayText : selected ? clHighlightText : clMenuText);
  TRect text = Rect(r.Left + (topLevel ? 6 : 20), r.Top, r.Right - 4, r.Bottom);
  // The caption is drawn with its '&' marks interpreted; the shortcut text and the check mark use
  // DT_NOPREFIX so that an '&' there would stay a character.
  canvas->DrawText(FCaption, text, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
  if (FShortCut != scNone) canvas->DrawText(ShortCutToText(FShortCut), text, DT_SINGLELINE | DT_VCENTER | DT_RIGHT | DT_NOPREFIX);
  if (state & odChecked) canvas->DrawText(u"\u2713", text = Rect(r.Left + 4, r.Top, r.Left + 20, r.Bottom), DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
}

void TMenuItem::MeasureItem(TCanvas* canvas, int32_t& width, int32_t& height) {
  if (IsLine()) {
    width = 10;
    height = 8;
  } else {
    TRect calc = Rect(0, 0, 0, 0);
    canvas->DrawText(FCaption, calc, DT_CALCRECT | DT_SINGLELINE);
    int32_t extra = 0;
    if (FShortCut != scNone) extra = canvas->TextWidth(ShortCutToText(FShortCut)) + 16;
    // A caption 60 pixels wide with a shortcut 30 wide gives 60 + 40 + 30 + 16 = 146.
    width = calc.Right + 40 + extra;
    height = std::max<int32_t>(calc.Bottom + 6, 19);
  }
  // The handler gets the default size and may change either value or leave both.
  if (OnMeasureItem) OnMeasureItem(this, canvas, width, height);
}

void TMenuItem::HandleMessage(TMessage& message) {
  if (message.Msg == CM_MENUCLICK) Click();
}

// Calls itself for sub-menus. The lambdas capture handles, never item or menu pointers, because
// items can be freed while the Qt menu is still open.
void TMenuItem::BuildQMenu(QMenu* menu) {
  TMenu* owner = GetParentMenu();
  TCustomImageList* images = FSubMenuImages ? FSubMenuImages : owner ? owner->Images() : nullptr;
  const bool ownerDraw = owner && owner->OwnerDraw();
  if (ownerDraw) menu->setStyle(OwnerDrawMenuStyle());
  const THandle menuHandle = owner ? owner->Handle() : 0;
  QObject::connect(menu, &QMenu::hovered, menu, [menuHandle](QAction* a) {
    if (TMenuItem* item = FromQAction(a)) {
      uint32_t flags = MF_HILITE | MF_MOUSESELECT;
      if (!item->Enabled()) flags |= MF_GRAYED | MF_DISABLED;
      if (item->Checked()) flags |= MF_CHECKED;
      if (item->Count() > 0) flags |= MF_POPUP;
      // For an enabled, checked item with Command 5 the flags are 0x80 + 0x8000 + 0x8 = 0x8088, so
      // wParam is 0x80880005.
      NotifyPopupList(WM_MENUSELECT, item->Command() | (static_cast<uint64_t>(flags) << 16), static_cast<int64_t>(menuHandle));
    }
  });
  std::unordered_map<int, QActionGroup*> groups;
  for (TMenuItem* item : FItems) {
    if (!item->Visible()) continue;
    QAction* a;
    // In an owner-drawn menu a separator becomes an ordinary action, so that it carries an index
    // and reaches the item's own measuring and drawing.
    if (item->IsLine() && !ownerDraw) {
      a = menu->addSeparator();
    } else if (item->Count() > 0) {
      QMenu* sub = menu->addMenu(QString());
      item->BuildQMenu(sub);
      a = sub->menuAction();
    } else {
      a = menu->addAction(QString());
      const THandle target = item->TMessageTarget::Handle();
      QObject::connect(a, &QAction::triggered, menu, [target]() { vt::PostMessage(target, CM_MENUCLICK); });
    }
    a->setProperty(kItemProperty, QVariant::fromValue<quint64>(item->TMessageTarget::Handle()));
    if (ownerDraw) {
      // The style finds the item by the action's index, which the text carries.
      a->setText(u'\x01' + QString::number(menu->actions().indexOf(a)));
      // Keeps a separator from being chosen; the general enabling below skips lines so as not to
      // undo this.
      if (item->IsLine()) a->setEnabled(false);
    } else {
      QString text = ToQString(item->Caption());
      // QMenu shows what follows the tab in its shortcut column. It is only text: the key itself
      // is handled by TMenu::IsShortCut.
      if (item->ShortCut() != scNone) text += u'\t' + ToQString(ShortCutToText(item->ShortCut()));
      a->setText(text);
    }
    if (!item->IsLine()) a->setEnabled(item->Enabled());
    a->setStatusTip(ToQString(item->Hint()));
    if (item->Checked() || item->AutoCheck() || item->RadioItem()) {
      a->setCheckable(true);
      a->setChecked(item->Checked());
    }
    if (item->RadioItem()) {
      // One group per GroupIndex within this menu. The map is local to the call, so equal indexes
      // in a sub-menu form a separate group.
      QActionGroup*& g = groups[item->GroupIndex()];
      if (!g) g = new QActionGroup(menu);
      g->addAction(a);
    }
    if (item->Default()) {
      QFont f = a->font();
      f.setBold(true);
      a->setFont(f);
    }
    if (!ownerDraw && images && item->ImageIndex() >= 0 && item->ImageIndex() < images->Count())
      a->setIcon(QIcon(QPixmap::fromImage(images->Image(item->ImageIndex()))));
  }
}

// ---- menus

TMenu::TMenu(TComponent* owner) : TComponent(owner), FItems(new TMenuItem(nullptr)) { FItems->FMenu = this; }

TMenu::~TMenu() { delete FItems; }

void TMenu::SetImages(TCustomImageList* v) {
  // Only the current list stays registered; Notification clears the pointer when that list is
  // freed.
  if (FImages) FImages->RemoveFreeNotification(this);
  FImages = v;
  if (v) v->FreeNotification(this);
}

void TMenu::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove && component == FImages) FImages = nullptr;
}

namespace {

// Depth first, each item before its sub-items, so the first match in menu order wins. A disabled
// or hidden match is passed over and the search goes on.
TMenuItem* FindShortCut(TMenuItem* root, TShortCut s) {
  for (int32_t i = 0; i < root->Count(); ++i) {
    TMenuItem* item = root->Items(i);
    if (item->ShortCut() == s && item->Enabled() && item->Visible()) return item;
    if (TMenuItem* sub = FindShortCut(item, s)) return sub;
  }
  return nullptr;
}

}  // namespace

bool TMenu::IsShortCut(TShortCut s) {
  TMenuItem* item = FindShortCut(FItems, s);
  if (!item) return false;
  // Runs at once, unlike a click in an open menu, which is posted.
  item->Click();
  return true;
}

std::function<TMenuItem*(TPopupMenu*, TPoint)>& TPopupMenu::PopupHook() {
  static std::function<TMenuItem*(TPopupMenu*, TPoint)> hook;
  return hook;
}

void TPopupMenu::DoPopup(TObject* sender) {
  if (OnPopup) OnPopup(sender);
}

void TPopupMenu::Popup(int32_t x, int32_t y) {
  FPopupPoint = {x, y};
  // Before the menu is built, so that an OnPopup handler can still change the items that will be
  // shown.
  DoPopup(this);
  // The loop runs the message loop: the menu (with the form that owns it) may be freed before it
  // ends. The end of the loop is told all the same; the freed menu is not touched again.
  const THandle handle = Handle();
  NotifyPopupList(WM_ENTERMENULOOP, 1, static_cast<int64_t>(handle));
  if (PopupHook()) {
    if (TMenuItem* chosen = PopupHook()(this, FPopupPoint)) vt::PostMessage(chosen->TMessageTarget::Handle(), CM_MENUCLICK);
  } else {
    QMenu menu;
    Items()->BuildQMenu(&menu);
    QPoint at(x, y);
    if (FAlignment != paLeft) {
      const int w = menu.sizeHint().width();
      // The width is known only once the menu is filled. At x = 500 with a menu 200 wide, paRight
      // opens it at 300 and paCenter at 400.
      at.rx() -= FAlignment == paRight ? w : w / 2;
    }
    menu.exec(at);
  }
  const bool alive = IsValidMessageTarget(handle);
  NotifyPopupList(WM_EXITMENULOOP, 1, static_cast<int64_t>(handle));
  if (alive && OnClose) OnClose(this);
}

void TMainMenu::SetBackgroundPattern(TBitmap* pattern, int32_t originY) {
  // Only the pointer is kept, and it is read at each paint: the bitmap must outlive its use here
  // or be replaced with null first.
  FPattern = pattern;
  FPatternOriginY = originY;
  if (FMenuBar) FMenuBar->update();
}

void TMainMenu::AttachTo(TWinControl* form) {
  BeforeAttach();
  QWidget* w = form->Widget();
  auto* bar = qobject_cast<QMenuBar*>(FMenuBar.data());
  // FMenuBar turns null by itself when Qt destroys the bar with its window; a bar that still
  // exists is emptied and filled again.
  if (!bar) {
    bar = new QMenuBar(w);
    bar->move(0, 0);
    FMenuBar = bar;
  }
  bar->clear();
  if (OwnerDraw()) bar->setStyle(OwnerDrawMenuStyle());
  const THandle handle = Handle();
  for (int32_t i = 0; i < Items()->Count(); ++i) {
    TMenuItem* top = Items()->Items(i);
    if (!top->Visible()) continue;
    QMenu* m = bar->addMenu(ToQString(top->Caption()));
    m->setEnabled(top->Enabled());
    m->menuAction()->setProperty(kItemProperty, QVariant::fromValue<quint64>(top->TMessageTarget::Handle()));
    // The style finds an owner-drawn bar item by the action's index, which the text carries.
    if (OwnerDraw()) m->menuAction()->setText(u'\x01' + QString::number(bar->actions().indexOf(m->menuAction())));
    QObject::connect(m, &QMenu::aboutToShow, m, [handle] { NotifyPopupList(WM_ENTERMENULOOP, 0, static_cast<int64_t>(handle)); });
    QObject::connect(m, &QMenu::aboutToHide, m, [handle] { NotifyPopupList(WM_EXITMENULOOP, 0, static_cast<int64_t>(handle)); });
    top->BuildQMenu(m);
  }
  bar->resize(w->width(), bar->sizeHint().height());
  bar->show();
}

}  // namespace vt
