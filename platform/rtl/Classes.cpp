/*
 * Implements object copying, the component ownership tree and item collections. A component is
 * linked to its owner and, through free notifications, to other components; both kinds of link are
 * undone when either end is destroyed. Collection items enter and leave through InsertItem and
 * RemoveItem, which keep the item's back pointer in step with the list and raise the
 * notifications. Update calls are held back while FUpdateCount is above zero.
 */
#include "platform/rtl/Classes.h"

#include <algorithm>

#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE(TPersistent, TObject)
VT_IMPLEMENT_CLASS(TComponent, TPersistent)
VT_IMPLEMENT_CLASS(TCollectionItem, TPersistent)
VT_IMPLEMENT_CLASS(TCollection, TPersistent)

void TPersistent::Assign(TPersistent* source) {
  if (source) {
    source->AssignTo(this);
  } else {
    AssignError(nullptr);
  }
}

// Reached when neither class knows how to copy: the target's Assign called the source's AssignTo,
// which now hands back to the target so that the message names both classes.
void TPersistent::AssignTo(TPersistent* dest) { dest->AssignError(this); }

void TPersistent::AssignError(TPersistent* source) {
  const String sourceName = source ? source->ClassName() : String(u"nil");
  throw EConvertError(u"Cannot assign a " + sourceName + u" to a " + ClassName());
}

// The owner hears opInsert from here, when only the TComponent part of the new object exists; an
// override of Notification cannot yet use the derived class.
TComponent::TComponent(TComponent* owner) {
  if (!owner) return;
  try {
    owner->InsertComponent(this);
  } catch (...) {
    // Told to the owned components and refused partway (no memory): the component is not made,
    // so its owner must not keep it (no destructor of this one runs to take it out).
    auto& list = owner->FComponents;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    FOwner = nullptr;
    // A second failure while telling the others is swallowed, so the exception that leaves the
    // constructor is the first one.
    try {
      owner->NotifyAll(this, opRemove);
    } catch (...) {
    }
    throw;
  }
}

// The whole owned tree is marked csDestroying before anyone is told, which stops Notification from
// passing news down to components about to go.
TComponent::~TComponent() {
  Destroying_();
  // Those that asked to be told, then the owned components, then the owner's list.
  while (!FFreeNotifies.empty()) {
    TComponent* c = FFreeNotifies.back();
    // The entry is popped before the call, so the loop advances whatever the handler does to the
    // link.
    FFreeNotifies.pop_back();
    c->RemoveFreeNotification(this);
    c->Notification(this, opRemove);
  }
  DestroyComponents();
  if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::Destroying_() {
  if (FComponentState & csDestroying) return;
  FComponentState |= csDestroying;
  for (TComponent* c : FComponents) c->Destroying_();
}

// Reaches the components owned now; one inserted later does not take over the flag.
void TComponent::SetDesigning(bool value) {
  if (value)
    FComponentState |= csDesigning;
  else
    FComponentState &= static_cast<uint16_t>(~csDesigning);
  for (TComponent* c : FComponents) c->SetDesigning(value);
}

void TComponent::SetName(const String& name) { FName = name; }

void TComponent::SetLoading(bool loading) {
  if (loading)
    FComponentState |= csLoading;
  else
    FComponentState &= static_cast<uint16_t>(~csLoading);
}

void TComponent::Loaded() { SetLoading(false); }

int TComponent::ComponentIndex() const {
  if (!FOwner) return -1;
  const auto& list = FOwner->FComponents;
  const auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

TComponent* TComponent::FindComponent(StringView name) const {
  // Without this test an empty name would match the first unnamed component. Names are not checked
  // for duplicates, so the earliest in the list wins.
  if (name.empty()) return nullptr;
  const String upper = UpperCase(name);
  for (TComponent* c : FComponents)
    if (UpperCase(c->FName) == upper) return c;
  return nullptr;
}

// Inserting a component its owner already has moves it to the end, with opRemove and then
// opInsert. FOwner is set after push_back, so running out of memory leaves the component without
// an owner.
void TComponent::InsertComponent(TComponent* component) {
  if (component->FOwner) component->FOwner->RemoveComponent(component);
  FComponents.push_back(component);
  component->FOwner = this;
  NotifyAll(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  // Told while the component is still listed and owned, so handlers can still look it up.
  NotifyAll(component, opRemove);
  const auto it = std::find(FComponents.begin(), FComponents.end(), component);
  if (it != FComponents.end()) FComponents.erase(it);
  component->FOwner = nullptr;
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* c = FComponents.back();
    FComponents.pop_back();
    // With the owner cleared, the child's destructor does not call RemoveComponent on a list it
    // has already left.
    c->FOwner = nullptr;
    delete c;
  }
}

// The link is stored on both sides, so whichever component is freed first tells the other and no
// stale pointer stays behind.
void TComponent::FreeNotification(TComponent* component) {
  if (!component || component == this) return;
  // True when this call adds the entry, so the rollback below leaves one from an earlier call in
  // place.
  const bool mine = std::find(FFreeNotifies.begin(), FFreeNotifies.end(), component) == FFreeNotifies.end();
  if (mine) FFreeNotifies.push_back(component);
  if (std::find(component->FFreeNotifies.begin(), component->FFreeNotifies.end(), this) ==
      component->FFreeNotifies.end()) {
    try {
      component->FFreeNotifies.push_back(this);
    } catch (...) {
      // Both sides or neither: a one-sided entry would outlive the component it names (the other
      // side never learns to take it out when it goes).
      if (mine) FFreeNotifies.pop_back();
      throw;
    }
  }
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  auto& a = FFreeNotifies;
  a.erase(std::remove(a.begin(), a.end(), component), a.end());
  auto& b = component->FFreeNotifies;
  b.erase(std::remove(b.begin(), b.end(), this), b.end());
}

// The loop walks a copy of FComponents, because a handler that inserts or removes a component
// would invalidate iterators into the list itself. An override should call this one, or the
// free-notification link is not dropped on opRemove.
void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component) RemoveFreeNotification(component);
  // Owned components hear about each other, as the platform's.
  if (!(FComponentState & csDestroying))
    for (TComponent* c : std::vector<TComponent*>(FComponents))
      if (c != component) c->Notification(component, operation);
}

void TComponent::NotifyAll(TComponent* component, TOperation operation) {
  Notification(component, operation);
}

// ---- TCollectionItem

TCollectionItem::~TCollectionItem() {
  if (FCollection) FCollection->RemoveItem(this);
}

// The item gets a new ID from the collection it joins, and lands last there.
void TCollectionItem::SetCollection(TCollection* collection) {
  if (collection == FCollection) return;
  if (FCollection) FCollection->RemoveItem(this);
  if (collection) collection->InsertItem(this, collection->Count());
}

int TCollectionItem::Index() const {
  if (!FCollection) return -1;
  const auto& items = FCollection->FItems;
  const auto it = std::find(items.begin(), items.end(), this);
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

void TCollectionItem::SetIndex(int value) {
  const int current = Index();
  if (current < 0 || value == current) return;
  auto& items = FCollection->FItems;
  // The index is the final position, counted after the item is taken out: moving A to 2 in A B C D
  // leaves B C D, then B C A D. With four items, 9 becomes 3.
  value = std::clamp(value, 0, static_cast<int>(items.size()) - 1);
  items.erase(items.begin() + current);
  items.insert(items.begin() + value, this);
  Changed(true);
}

String TCollectionItem::GetDisplayName() const { return ClassName(); }

String TCollectionItem::GetNamePath() const {
  return ClassName() + u"[" + IntToStr(Index()) + u"]";
}

// While updates are open the call is dropped; the last EndUpdate then reports null, not the single
// item.
void TCollectionItem::Changed(bool allItems) {
  if (FCollection && FCollection->FUpdateCount == 0) FCollection->Update(allItems ? nullptr : this);
}

// ---- TCollection

TCollection::TCollection(TCollectionItemClass itemClass) : FItemClass(itemClass) {}

// Each delete makes the item remove itself from FItems, which ends the loop. Notify resolves to
// the empty base version here, so a derived collection hears nothing.
TCollection::~TCollection() {
  FUpdateCount = 1;  // no update notifications while going away
  while (!FItems.empty()) delete FItems.back();
}

TCollectionItem* TCollection::GetItem(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return FItems[static_cast<size_t>(index)];
}

TCollectionItem* TCollection::BuildItem() {
  if (!FItemClass.Create) throw EConvertError(ClassName() + u" has no item class");
  return FItemClass.Create(this);
}

TCollectionItem* TCollection::Add() { return Insert(Count()); }

TCollectionItem* TCollection::Insert(int index) {
  if (index < 0 || index > Count()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
  TCollectionItem* item = BuildItem();
  try {
    InsertItem(item, index);
  } catch (...) {
    // No room in the list (no memory): nobody holds the new item, so it goes. Once listed, it is
    // the collection's, also when a notification fails after.
    if (!item->Collection()) delete item;
    throw;
  }
  return item;
}

void TCollection::Delete(int index) {
  TCollectionItem* item = GetItem(index);
  // cnDeleting comes while the item is whole. The cnExtracting sent from its destructor comes when
  // the derived part is already gone.
  Notify(item, cnDeleting);
  delete item;
}

void TCollection::Clear() {
  if (FItems.empty()) return;
  BeginUpdate();
  try {
    while (!FItems.empty()) {
      TCollectionItem* item = FItems.back();
      Notify(item, cnDeleting);
      delete item;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int id) const {
  for (TCollectionItem* item : FItems)
    if (item->FID == id) return item;
  return nullptr;
}

void TCollection::BeginUpdate() { ++FUpdateCount; }

void TCollection::EndUpdate() {
  // Nested pairs count: going from 2 to 1 reports nothing, from 1 to 0 calls Update once.
  if (FUpdateCount > 0) --FUpdateCount;
  Changed();
}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}

void TCollection::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TCollection*>(source);
  if (!other) {
    TPersistent::Assign(source);
    return;
  }
  // Assigning to itself must stop here, since Clear would empty the source.
  if (other == this) return;
  BeginUpdate();
  try {
    Clear();
    for (TCollectionItem* item : other->FItems) Add()->Assign(item);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::InsertItem(TCollectionItem* item, int index) {
  FItems.insert(FItems.begin() + index, item);
  item->FCollection = this;
  // Numbers are not reused: after items 0, 1 and 2, deleting 1 and adding another gives 3.
  item->FID = FNextID++;
  // Sent once list, back pointer and ID are set, so a handler can use Index and Collection.
  Notify(item, cnAdded);
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* item) {
  Notify(item, cnExtracting);
  const auto it = std::find(FItems.begin(), FItems.end(), item);
  if (it != FItems.end()) FItems.erase(it);
  item->FCollection = nullptr;
  Changed();
}

}  // namespace vt
