#include "platform/gui/Menus.h"

#include <QAction>
#include <QActionGroup>
#include <QMenuBar>
#include <QVBoxLayout>

#include "platform/gui/ImgList.h"

namespace vt {

VT_IMPLEMENT_CLASS(TMenuItem, TComponent)
VT_IMPLEMENT_CLASS(TMenu, TComponent)
VT_IMPLEMENT_CLASS(TPopupMenu, TMenu)
VT_IMPLEMENT_CLASS(TMainMenu, TMenu)

TMenuItem::TMenuItem(TComponent* owner) : TComponent(owner) {}

TMenuItem::~TMenuItem() {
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

void TMenuItem::SetAction(TBasicAction* a) {
  if (FAction) FAction->RemoveClient(this);
  FAction = a;
  if (a) {
    a->AddClient(this);
    ActionChanged(a);
  }
}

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
  if (FAction == action) FAction = nullptr;
}

int32_t TMenuItem::IndexOf(const TMenuItem* item) const {
  const auto it = std::find(FItems.begin(), FItems.end(), item);
  return it == FItems.end() ? -1 : static_cast<int32_t>(it - FItems.begin());
}

int32_t TMenuItem::MenuIndex() const { return FParent ? FParent->IndexOf(this) : -1; }

void TMenuItem::Add(TMenuItem* item) { Insert(Count(), item); }

void TMenuItem::Insert(int32_t index, TMenuItem* item) {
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
    FItems.pop_back();
    i->FParent = nullptr;
    delete i;
  }
}

TMenu* TMenuItem::GetParentMenu() const {
  const TMenuItem* i = this;
  while (i->FParent) i = i->FParent;
  return i->FMenu;
}

void TMenuItem::Click() {
  if (!FEnabled) return;
  if (FAutoCheck) SetChecked(!FChecked);
  if (FAction) {
    FAction->Execute();
    return;
  }
  if (OnClick) OnClick(this);
}

void TMenuItem::DrawItem(TCanvas* canvas, const TRect& r, bool selected) {
  if (OnDrawItem) OnDrawItem(this, canvas, r, selected);
}

void TMenuItem::MeasureItem(TCanvas* canvas, int32_t& width, int32_t& height) {
  if (OnMeasureItem) OnMeasureItem(this, canvas, width, height);
}

void TMenuItem::HandleMessage(TMessage& message) {
  if (message.Msg == CM_MENUCLICK) Click();
}

void TMenuItem::BuildQMenu(QMenu* menu) {
  TMenu* owner = GetParentMenu();
  TCustomImageList* images = owner ? owner->Images() : nullptr;
  std::unordered_map<int, QActionGroup*> groups;
  for (TMenuItem* item : FItems) {
    if (!item->Visible()) continue;
    if (item->IsLine()) {
      menu->addSeparator();
      continue;
    }
    QString text = ToQString(item->Caption());
    if (item->ShortCut() != scNone) text += u'\t' + ToQString(ShortCutToText(item->ShortCut()));
    QAction* a;
    if (item->Count() > 0) {
      QMenu* sub = menu->addMenu(text);
      item->BuildQMenu(sub);
      a = sub->menuAction();
    } else {
      a = menu->addAction(text);
      const THandle target = item->TMessageTarget::Handle();
      QObject::connect(a, &QAction::triggered, menu, [target]() { vt::PostMessage(target, CM_MENUCLICK); });
    }
    a->setEnabled(item->Enabled());
    a->setStatusTip(ToQString(item->Hint()));
    if (item->Checked() || item->AutoCheck() || item->RadioItem()) {
      a->setCheckable(true);
      a->setChecked(item->Checked());
    }
    if (item->RadioItem()) {
      QActionGroup*& g = groups[item->GroupIndex()];
      if (!g) g = new QActionGroup(menu);
      g->addAction(a);
    }
    if (item->Default()) {
      QFont f = a->font();
      f.setBold(true);
      a->setFont(f);
    }
    if (images && item->ImageIndex() >= 0 && item->ImageIndex() < images->Count())
      a->setIcon(QIcon(QPixmap::fromImage(images->Image(item->ImageIndex()))));
  }
}

// ---- menus

TMenu::TMenu(TComponent* owner) : TComponent(owner), FItems(new TMenuItem(nullptr)) { FItems->FMenu = this; }

TMenu::~TMenu() { delete FItems; }

void TMenu::SetImages(TCustomImageList* v) {
  if (FImages) FImages->RemoveFreeNotification(this);
  FImages = v;
  if (v) v->FreeNotification(this);
}

void TMenu::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove && component == FImages) FImages = nullptr;
}

namespace {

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
  item->Click();
  return true;
}

std::function<TMenuItem*(TPopupMenu*, TPoint)>& TPopupMenu::PopupHook() {
  static std::function<TMenuItem*(TPopupMenu*, TPoint)> hook;
  return hook;
}

void TPopupMenu::Popup(int32_t x, int32_t y) {
  FPopupPoint = {x, y};
  if (OnPopup) OnPopup(this);
  if (PopupHook()) {
    if (TMenuItem* chosen = PopupHook()(this, FPopupPoint)) vt::PostMessage(chosen->TMessageTarget::Handle(), CM_MENUCLICK);
  } else {
    QMenu menu;
    Items()->BuildQMenu(&menu);
    QPoint at(x, y);
    if (FAlignment != paLeft) {
      const int w = menu.sizeHint().width();
      at.rx() -= FAlignment == paRight ? w : w / 2;
    }
    menu.exec(at);
  }
  if (OnClose) OnClose(this);
}

void TMainMenu::AttachTo(TWinControl* form) {
  QWidget* w = form->Widget();
  QMenuBar* bar = w->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly);
  if (!bar) {
    bar = new QMenuBar(w);
    bar->move(0, 0);
  }
  bar->clear();
  for (int32_t i = 0; i < Items()->Count(); ++i) {
    TMenuItem* top = Items()->Items(i);
    if (!top->Visible()) continue;
    QMenu* m = bar->addMenu(ToQString(top->Caption()));
    m->setEnabled(top->Enabled());
    top->BuildQMenu(m);
  }
  bar->resize(w->width(), bar->sizeHint().height());
  bar->show();
}

}  // namespace vt
