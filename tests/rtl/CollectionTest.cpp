// The collection base: items built by the collection, notifications, the update hook and Assign.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Exceptions.h"
#include "support/FaultInjection.h"

namespace vt {
namespace {

class TTestItem : public TCollectionItem {
 public:
  using TCollectionItem::TCollectionItem;
  int Value = 7;  // set by the derived constructor: must survive the cnAdded notification
  int SeenAtAdd = -1;
  void Assign(TPersistent* source) override {
    if (auto* other = dynamic_cast<TTestItem*>(source)) {
      Value = other->Value;
      return;
    }
    TCollectionItem::Assign(source);
  }
  void Touch() { Changed(false); }
};

class TTestCollection : public TCollection {
 public:
  TTestCollection()
      : TCollection({TTestItem::StaticClass(), [](TCollection* c) -> TCollectionItem* { return new TTestItem(c); }}) {}
  std::vector<std::string> Log;
  TTestItem* Item(int i) const { return static_cast<TTestItem*>(GetItem(i)); }

 protected:
  void Update(TCollectionItem* item) override { Log.push_back(item ? "update item" : "update all"); }
  void Notify(TCollectionItem* item, TCollectionNotification action) override {
    if (action == cnAdded) {
      auto* t = static_cast<TTestItem*>(item);
      t->SeenAtAdd = t->Value;
      t->Value = Count();  // what a collection sets on adding stays
    }
    Log.push_back(action == cnAdded ? "added" : action == cnDeleting ? "deleting" : "extracting");
  }
};

// An item built but refused its place in the list (no memory) is freed: nobody else holds it.
TEST(Collection, AnItemRefusedItsPlaceIsFreed) {
  static int live = 0;
  struct TCounted : TCollectionItem {
    explicit TCounted(TCollection* c) : TCollectionItem(c) { ++live; }
    ~TCounted() override { --live; }
  };
  TCollection c({TCollectionItem::StaticClass(), [](TCollection* o) -> TCollectionItem* { return new TCounted(o); }});
  c.Add();  // the list is full: the next item needs room
  int refused = 0;
  for (int k = 1; k <= 4; ++k) {
    try {
      test::TAllocationFaults faults(k);
      c.Add();
    } catch (const std::bad_alloc&) {
      ++refused;
    }
    EXPECT_EQ(live, c.Count()) << "allocation " << k;
  }
  EXPECT_EQ(refused, 2);
}

TEST(Collection, AddNotifiesABuiltItemAndUpdates) {
  TTestCollection c;
  TTestItem* a = static_cast<TTestItem*>(c.Add());
  EXPECT_EQ(a->SeenAtAdd, 7);
  EXPECT_EQ(a->Value, 1);
  EXPECT_EQ(a->Collection(), &c);
  EXPECT_EQ(c.Log, (std::vector<std::string>{"added", "update all"}));
  c.Log.clear();
  c.BeginUpdate();
  c.Add();
  c.Insert(0);
  static_cast<TTestItem*>(c.GetItem(2))->Touch();  // nothing while updating
  c.EndUpdate();
  EXPECT_EQ(c.Log, (std::vector<std::string>{"added", "added", "update all"}));
  EXPECT_EQ(c.Count(), 3);
  EXPECT_EQ(a->Index(), 1);
  c.Log.clear();
  a->Touch();
  EXPECT_EQ(c.Log, (std::vector<std::string>{"update item"}));
  EXPECT_NE(c.FindItemID(a->ID()), nullptr);
  EXPECT_THROW(c.GetItem(3), EListError);
  EXPECT_THROW(c.Insert(5), EListError);
}

TEST(Collection, FreeingAnItemTakesItOut) {
  TTestCollection c;
  c.Add();
  TCollectionItem* b = c.Add();
  c.Add();
  c.Log.clear();
  delete b;
  EXPECT_EQ(c.Count(), 2);
  EXPECT_EQ(c.Log, (std::vector<std::string>{"extracting", "update all"}));
  c.Log.clear();
  c.Delete(0);
  EXPECT_EQ(c.Log, (std::vector<std::string>{"deleting", "extracting", "update all"}));
  c.Item(0)->SetIndex(0);
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
}

TEST(Collection, AssignCopiesItemsAndRefusesOthers) {
  TTestCollection a, b;
  a.Add()->SetIndex(0);
  a.Add();
  a.Item(0)->Value = 40;
  a.Item(1)->Value = 41;
  b.Add();
  b.Assign(&a);
  ASSERT_EQ(b.Count(), 2);
  EXPECT_EQ(b.Item(0)->Value, 40);
  EXPECT_EQ(b.Item(1)->Value, 41);
  TPersistent other;
  EXPECT_THROW(b.Assign(&other), EConvertError);
  EXPECT_EQ(b.Count(), 2);
}

// A collection whose item class cannot be built, or that is given nothing to copy, says so.
TEST(Collection, RefusesToBuildWithoutItemClassAndToAssignNothing) {
  TCollection bare({nullptr, nullptr});
  try {
    bare.Add();
    ADD_FAILURE() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, u"TCollection has no item class");
  }
  EXPECT_EQ(bare.Count(), 0);
  TTestCollection c;
  c.Add();
  try {
    c.Assign(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, u"Cannot assign a nil to a " + String(c.ClassName()));
  }
  EXPECT_EQ(c.Count(), 1);
}

// An error while clearing or copying items ends the update that was begun: the next change still
// reaches the update hook.
TEST(Collection, AFailingItemEndsTheUpdate) {
  class TRefusingCollection : public TTestCollection {
   public:
    bool RefuseDelete = false;

   protected:
    void Notify(TCollectionItem* item, TCollectionNotification action) override {
      if (action == cnDeleting && RefuseDelete) throw EListError(u"cannot delete");
      TTestCollection::Notify(item, action);
    }
  };
  TRefusingCollection c;
  c.Add();
  c.RefuseDelete = true;
  EXPECT_THROW(c.Clear(), EListError);
  c.RefuseDelete = false;
  c.Log.clear();
  c.Add();
  EXPECT_EQ(c.Log, (std::vector<std::string>{"added", "update all"})) << "after a failed Clear";

  // Items of another class cannot be copied into test items.
  TCollection other({TCollectionItem::StaticClass(), [](TCollection* o) { return new TCollectionItem(o); }});
  other.Add();
  EXPECT_THROW(c.Assign(&other), EConvertError);
  c.Log.clear();
  c.Add();
  EXPECT_EQ(c.Log, (std::vector<std::string>{"added", "update all"})) << "after a failed Assign";
}

}  // namespace
}  // namespace vt
