// Classes: the platform's persistent and component base classes.
//
// `TPersistent` gives Assign/AssignTo with the platform's "Cannot assign" error. `TComponent`
// owns the components created with it as owner (freeing the owner frees them, last created
// first) and tells the components that asked for it (FreeNotification) when one goes away.
// Components are used from the main thread.
//
// C++ destroys a derived object's members before its base destructor runs; a component whose
// owned components still need it while they go away calls DestroyComponents() in its own
// destructor.
//
// `TCollection` owns a list of `TCollectionItem`s of one item class. Because a C++ base
// constructor cannot see the derived item yet, items are made by the collection (Add, Insert),
// which builds one of its item class and inserts it afterwards; the notification cnAdded therefore
// reaches a fully constructed item. Freeing an item takes it out of its collection.
#pragma once

#include <functional>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Types.h"

namespace vt {

using TNotifyEvent = std::function<void(TObject* sender)>;

class TPersistent : public TObject {
  VT_CLASS(TPersistent, TObject)
 public:
  // Copies `source` into this object; the default asks the source (AssignTo), which raises
  // EConvertError "Cannot assign a <source class> to a <target class>".
  virtual void Assign(TPersistent* source);

 protected:
  virtual void AssignTo(TPersistent* dest);
  [[noreturn]] void AssignError(TPersistent* source);
};

enum TOperation { opInsert, opRemove };

// Component state flags the system tests.
enum TComponentStateFlag : uint16_t { csLoading = 1, csReading = 2, csWriting = 4, csDestroying = 8, csDesigning = 16 };

class TComponent : public TPersistent {
  VT_CLASS(TComponent, TPersistent)
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  const String& Name() const { return FName; }
  virtual void SetName(const String& name);
  NativeInt Tag() const { return FTag; }
  void SetTag(NativeInt tag) { FTag = tag; }
  uint16_t ComponentState() const { return FComponentState; }
  bool Destroying() const { return (FComponentState & csDestroying) != 0; }

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int index) const { return FComponents.at(static_cast<size_t>(index)); }
  int ComponentIndex() const;
  // The owned component of that name (compared without regard to ASCII case), or null.
  TComponent* FindComponent(StringView name) const;

  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);
  // Frees and removes every owned component.
  void DestroyComponents();

  // Asks to be told (Notification opRemove) when `component` is freed.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

  // Loading from a form description: the builder sets csLoading on the components it fills and
  // calls Loaded on each when all are filled; Loaded clears the flag.
  void SetLoading(bool loading);
  virtual void Loaded();

 protected:
  virtual void Notification(TComponent* component, TOperation operation);
  // Marks the component as being destroyed (its owner's destructor calls it first).
  void Destroying_();
  // Puts the component (and those it owns) in the design-time state or takes it out.
  void SetDesigning(bool value);

 private:
  void NotifyAll(TComponent* component, TOperation operation);
  TComponent* FOwner = nullptr;
  String FName;
  NativeInt FTag = 0;
  uint16_t FComponentState = 0;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
};

class TCollection;

// A class reference for collection items: its metadata and how to build one for a collection.
struct TCollectionItemClass {
  TClass Class = nullptr;
  class TCollectionItem* (*Create)(TCollection* collection) = nullptr;
};

enum TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

class TCollectionItem : public TPersistent {
  VT_CLASS(TCollectionItem, TPersistent)
 public:
  // Built by `collection` (its Add/Insert), which inserts the item once it is constructed.
  explicit TCollectionItem(TCollection* /*collection*/) {}
  // Takes the item out of its collection.
  ~TCollectionItem() override;
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;

  TCollection* Collection() const { return FCollection; }
  // Moves the item to the end of another collection (null: out of any).
  void SetCollection(TCollection* collection);
  // The position in the collection, -1 outside one.
  int Index() const;
  void SetIndex(int value);
  // A number unique within the collection for the item's life.
  int ID() const { return FID; }
  // The item's name in a collection editor; the class name by default.
  virtual String GetDisplayName() const;
  String DisplayName() const { return GetDisplayName(); }
  virtual String GetNamePath() const;

 protected:
  // Tells the collection that this item (or, with allItems, the whole collection) changed.
  void Changed(bool allItems);

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
};

class TCollection : public TPersistent {
  VT_CLASS(TCollection, TPersistent)
 public:
  explicit TCollection(TCollectionItemClass itemClass);
  // Frees the items.
  ~TCollection() override;
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  const TCollectionItemClass& ItemClass() const { return FItemClass; }
  int Count() const { return static_cast<int>(FItems.size()); }
  // EListError "List index out of bounds (%d)" for a bad index.
  TCollectionItem* GetItem(int index) const;
  TCollectionItem* Items(int index) const { return GetItem(index); }
  TCollectionItem* Add();
  TCollectionItem* Insert(int index);
  // Frees the item at the index.
  void Delete(int index);
  // Frees every item.
  void Clear();
  TCollectionItem* FindItemID(int id) const;

  // While updates are open, Update runs once, at the last EndUpdate.
  virtual void BeginUpdate();
  virtual void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  // Another collection: the items are replaced by new ones of this collection's item class, each
  // assigned from the source's item at the same index. Anything else: the platform's error.
  void Assign(TPersistent* source) override;
  virtual TPersistent* GetOwner() const { return nullptr; }

 protected:
  // The update hook: item is the changed item, or null when the whole collection changed.
  virtual void Update(TCollectionItem* /*item*/) {}
  virtual void Notify(TCollectionItem* /*item*/, TCollectionNotification /*action*/) {}
  void Changed();

 private:
  friend class TCollectionItem;
  TCollectionItem* BuildItem();
  void InsertItem(TCollectionItem* item, int index);
  void RemoveItem(TCollectionItem* item);
  TCollectionItemClass FItemClass;
  std::vector<TCollectionItem*> FItems;
  int FUpdateCount = 0;
  int FNextID = 0;
};

}  // namespace vt
