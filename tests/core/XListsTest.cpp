#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Libraries/UStreams.h"
#include "Libraries/XCollections.h"
#include "Libraries/XLists.h"
#include "platform/rtl/ClassRegistry.h"
#include "support/TestSupport.h"

using namespace vt;
using test::Hex;
using test::ToHex;

namespace {

template <class E, class F>
String ErrorOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message;
  }
  return u"(no error)";
}

// An item that counts its lives and can take other items of its list with it when freed.
struct TItem : TObject {
  explicit TItem(int key = 0) : Key(key) { ++Live; }
  ~TItem() override {
    --Live;
    ++Frees[this];
    if (RemoveFrom) RemoveFrom->Remove(this);
    if (Partner && RemoveFrom) RemoveFrom->Remove(Partner);
  }
  int Key;
  TObjectList* RemoveFrom = nullptr;
  TItem* Partner = nullptr;  // removed from the list (not freed) along with this one
  static inline int Live = 0;
  static inline std::map<const void*, int> Frees;
};

RawByteString Saved(TLoadSaveAble& object) { return object.SaveToString(); }

TObjectList* Loaded(const RawByteString& bytes) {
  auto* list = new TObjectList();
  try {
    list->LoadFromString(bytes);
  } catch (...) {
    TObjectList::CleanFree(list);
    throw;
  }
  return list;
}

TIntegerList* Ints(std::initializer_list<int> values) {
  auto* list = new TIntegerList();
  for (int v : values) list->Add(v);
  return list;
}

}  // namespace

TEST(TObjectList, RecordBytes) {
  TObjectList empty;
  EXPECT_EQ(ToHex(Saved(empty)), ToHex(Hex("02 00 01 00")));
  TObjectList nil;
  nil.Add(nullptr);
  EXPECT_EQ(ToHex(Saved(nil)), ToHex(Hex("02 00 01 08 02 00 00")));
  // Two items of one class: the class name for the first, its index 0 for the second.
  TObjectList two;
  two.Add(Ints({1}));
  two.Add(Ints({2}));
  EXPECT_EQ(ToHex(Saved(two)), ToHex(Hex("02 00 01 06 0C") + "TIntegerList" + Hex("02 01 01 00 00 00") +
                                     Hex("02 00 02 01 02 00 00 00 00")));
  std::unique_ptr<TObjectList> back(Loaded(Saved(two)));
  ASSERT_EQ(back->Count(), 2);
  EXPECT_EQ(static_cast<TIntegerList*>(back->Items(1))->Items(0), 2);
  EXPECT_FALSE(back->Shared());
  back->Clean();
  two.Clean();
}

// Stored data that does not describe a list of the expected objects is refused.
TEST(TObjectList, RefusesBrokenRecords) {
  const String broken = u" ObjectList detected a broken item persistence.";
  struct Case {
    const char* what;
    RawByteString bytes;
    String message;
  };
  const Case cases[] = {
      {"first entry is a class index", Hex("02 00 01 02 00 02 00 00"), broken},
      {"class index out of range", Hex("02 00 01 06 0C") + "TIntegerList" + Hex("02 00 02 01 02 00 00"), broken},
      {"negative class index", Hex("02 00 01 06 0C") + "TIntegerList" + Hex("02 00 02 FF 02 00 00"), broken},
      {"unknown class", Hex("02 00 01 06 0C") + "TNoSuchClass" + Hex("00"), u"Class TNoSuchClass not found"},
      {"unexpected tag", Hex("02 00 01 15 00 00 00 00 00 00 00 00 00"), broken},
      {"raw value from outside", Hex("02 00 01 08 04 78 56 34 12 00"), broken},
      {"unknown version", Hex("02 01 01 00"), u"ObjectList.ReadFromFiler : unknown archive version 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf<Exception>([&] { delete Loaded(c.bytes); }), c.message) << c.what;
  }
  EXPECT_THROW(delete Loaded(Hex("02 00 01 06 0C") + "TNoSuchClass" + Hex("00")), EClassNotFound);
}

// A persistent class that cannot read itself from a filer (no virtual constructed object), counted.
class TCountedPersistent : public TPersistent {
  VT_CLASS(TCountedPersistent, TPersistent)
 public:
  TCountedPersistent() { ++Live; }
  ~TCountedPersistent() override { --Live; }
  static inline int Live = 0;
};
VT_IMPLEMENT_CLASS_CREATE(TCountedPersistent, TPersistent)

// A list read for items of a wider class than the readable ones refuses a stored class that cannot
// read itself, and frees the object it built to find that out.
TEST(TObjectList, RefusesAStoredClassThatCannotReadItself) {
  RegisterClass(TCountedPersistent::StaticClass());
  const RawByteString bytes = Hex("02 00 01 06 12") + "TCountedPersistent" + Hex("00");
  TReadOnlyStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TBinaryReader reader(&stream, 16384);
  std::vector<TObject*> added;
  EXPECT_EQ(ErrorOf<Exception>([&] {
              ReadObjectListFromFiler(&reader, [&](TObject* item) { added.push_back(item); }, nullptr,
                                      TPersistent::StaticClass());
            }),
            u" ObjectList detected a broken item persistence.");
  UnRegisterClass(TCountedPersistent::StaticClass());
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(TCountedPersistent::Live, 0) << "the object built was not freed";
}

// Items read before an error stay in the list, owned by it, and so does the one whose reading
// failed (partly read): cleaning the list frees everything.
TEST(TObjectList, KeepsItemsReadBeforeAnError) {
  TObjectList list;
  list.Add(Ints({1}));
  const RawByteString good = Saved(list);
  list.Clean();
  const RawByteString bytes = good.substr(0, good.size() - 1) + Hex("06 0C") + "TIntegerList" + Hex("02 05 01");
  TObjectList target;
  EXPECT_THROW(target.LoadFromString(bytes), EReadError);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_EQ(static_cast<TIntegerList*>(target[0])->Items(0), 1);
  EXPECT_EQ(static_cast<TIntegerList*>(target[1])->Count(), 0);
  target.Clean();
}

TEST(TObjectList, OwnershipAndSharedRefusal) {
  TItem::Live = 0;
  auto* a = new TItem(1);
  auto* b = new TItem(2);
  {
    TObjectList owning;
    owning.Add(a);
    owning.Add(b);
  }
  EXPECT_EQ(TItem::Live, 2);  // freeing the list never frees its items
  std::unique_ptr<TObjectList> shared(TObjectList::CreateShared());
  shared->Add(a);
  const String message = u"TObjectList is a SHARED list, item destruction is NOT allowed.";
  EXPECT_EQ(ErrorOf<EListErrorSharedViolation>([&] { shared->Clean(); }), message);
  EXPECT_EQ(ErrorOf<EListErrorSharedViolation>([&] { shared->DeleteAndFree(0); }), message);
  EXPECT_EQ(ErrorOf<EListErrorSharedViolation>([&] { TObjectList::CleanFree(shared.get()); }), message);
  EXPECT_EQ(shared->Count(), 1);
  TObjectList::CleanFree(nullptr);
  auto* owning = new TObjectList();
  owning->Add(a);
  owning->Add(b);
  owning->DeleteAndFree(1);
  EXPECT_EQ(TItem::Live, 1);
  TObjectList::CleanFree(owning);
  EXPECT_EQ(TItem::Live, 0);
}

// Items whose destructors remove themselves and others are freed exactly once.
TEST(TObjectList, CleanSurvivesItemsRemovingOthers) {
  TItem::Frees.clear();
  TObjectList list;
  std::vector<TItem*> items;
  for (int i = 0; i < 6; ++i) items.push_back(new TItem(i));
  for (TItem* item : items) {
    item->RemoveFrom = &list;
    list.Add(item);
  }
  auto* extra = new TItem(9);  // freed by its partner only
  list.Insert(0, extra);
  items[5]->Partner = items[1];
  items[3]->Partner = extra;
  extra->RemoveFrom = nullptr;
  // items[1] goes out of the list with items[5] and is never freed by Clean; free it ourselves.
  list.Clean();
  EXPECT_EQ(list.Count(), 0);
  for (int i : {0, 2, 3, 4, 5}) EXPECT_EQ(TItem::Frees[items[i]], 1) << i;
  EXPECT_EQ(TItem::Frees.count(items[1]), 0u);
  EXPECT_EQ(TItem::Frees.count(extra), 0u);
  items[1]->RemoveFrom = nullptr;
  delete items[1];
  delete extra;
}

TEST(TObjectList, ArrayOperations) {
  TItem i0(0), i1(1), i2(2), i3(3);
  TObjectList list;
  EXPECT_EQ(list.Pop(), nullptr);
  EXPECT_TRUE(list.Empty());
  list.Add(&i0);
  EXPECT_EQ(list.Capacity(), 8);
  for (TItem* p : {&i1, &i2, &i3}) list.Add(p);
  auto keys = [&] {
    std::vector<int> k;
    for (TObject* o : list) k.push_back(o ? static_cast<TItem*>(o)->Key : -1);
    return k;
  };
  list.MoveToEnd(&i3);  // already last
  list.MoveToEnd(nullptr);  // not in the list
  EXPECT_EQ(keys(), (std::vector<int>{0, 1, 2, 3}));
  list.MoveToEnd(&i0);
  EXPECT_EQ(keys(), (std::vector<int>{1, 2, 3, 0}));
  list.Move(0, 10);  // beyond the end: appended
  EXPECT_EQ(keys(), (std::vector<int>{2, 3, 0, 1}));
  list.Move(3, 0);
  list.ExchangeObjects(&i2, &i3);
  EXPECT_EQ(keys(), (std::vector<int>{1, 3, 2, 0}));
  list.Insert(1, nullptr);
  list.Add(nullptr);
  list.Pack();
  EXPECT_EQ(keys(), (std::vector<int>{1, 3, 2, 0}));
  EXPECT_EQ(list.Remove(&i2), 2);
  EXPECT_EQ(list.Remove(&i2), -1);
  EXPECT_EQ(list.Pop(), &i0);
  TObjectList other;
  other.AddRange(&list, 0, 1);
  EXPECT_EQ(other.Count(), 2);
  EXPECT_THROW(other.AddRange(&list, 1, 0), EAssertionFailed);
  EXPECT_EQ(ErrorOf<EListError>([&] { list.Items(2); }), u"List index out of bounds (2)");
  EXPECT_EQ(ErrorOf<EListError>([&] { list.SetCapacity(1); }), u"List capacity out of bounds (1)");
  EXPECT_THROW(list.ExchangeObjects(&i0, &i1), EListError);
  list.SetCount(-3);
  EXPECT_EQ(list.Count(), 0);
  list.SetCount(2);
  EXPECT_EQ(keys(), (std::vector<int>{-1, -1}));
  // Growth: capacity + capacity / 2 + 8.
  TObjectList grow;
  for (int i = 0; i < 9; ++i) grow.Add(nullptr);
  EXPECT_EQ(grow.Capacity(), 20);
}

// A bad index or capacity is refused with the index named, and the list keeps what it held.
TEST(NumberLists, IndexAndCapacityMisuseIsRefused) {
  std::unique_ptr<TIntegerList> ints(Ints({1, 2, 3}));
  TInt64List wide;
  wide.Add(7);
  TDoubleList doubles;
  doubles.Add(1.5);
  TObjectList objects;
  TItem a(1), b(2);
  objects.Add(&a);
  objects.Add(&b);
  struct Case {
    const char* what;
    std::function<void()> op;
    const char16_t* message;
  };
  const Case cases[] = {
      {"integer insert past the end", [&] { ints->Insert(4, 9); }, u"List index out of bounds (4)"},
      {"integer insert at -1", [&] { ints->Insert(-1, 9); }, u"List index out of bounds (-1)"},
      {"integer delete at the count", [&] { ints->Delete(3); }, u"List index out of bounds (3)"},
      {"integer move to the count", [&] { ints->Move(0, 3); }, u"List index out of bounds (3)"},
      {"integer capacity -1", [&] { ints->SetCapacity(-1); }, u"List capacity out of bounds (-1)"},
      {"int64 item 1 of 1", [&] { wide.Items(1); }, u"List index out of bounds (1)"},
      {"int64 capacity -2", [&] { wide.SetCapacity(-2); }, u"List capacity out of bounds (-2)"},
      {"double item -1", [&] { doubles.Items(-1); }, u"List index out of bounds (-1)"},
      {"double capacity -3", [&] { doubles.SetCapacity(-3); }, u"List capacity out of bounds (-3)"},
      {"object insert past the end", [&] { objects.Insert(3, &a); }, u"List index out of bounds (3)"},
      {"object move to -1", [&] { objects.Move(1, -1); }, u"List index out of bounds (-1)"},
      {"object move-to-end of -1", [&] { objects.MoveIndexToEnd(-1); }, u"List index out of bounds (-1)"},
      // The sum is checked before a pointer is read: the items given are never touched.
      {"objects added past 2^31 - 1", [&] { objects.AddItems(nullptr, 0x7FFFFFFF); }, u"List capacity out of bounds (2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf<EListError>(c.op), c.message) << c.what;
  }
  ASSERT_EQ(ints->Count(), 3);
  EXPECT_EQ(ints->Items(0) * 100 + ints->Items(1) * 10 + ints->Items(2), 123);
  EXPECT_EQ(wide.AsText(), u"7");
  EXPECT_EQ(doubles.Count(), 1);
  ASSERT_EQ(objects.Count(), 2);
  EXPECT_EQ(objects[0], &a);
  EXPECT_EQ(objects[1], &b);
}

// IndexOfNear finds what IndexOf finds wherever the hint points, even outside the list.
TEST(TObjectList, IndexOfNearFindsFromAnyHint) {
  std::vector<std::unique_ptr<TItem>> items;
  TObjectList list;
  for (int i = 0; i < 7; ++i) {
    items.push_back(std::make_unique<TItem>(i));
    list.Add(items.back().get());
  }
  TItem stranger(9);
  for (int hint : {-5, 0, 3, 6, 40})
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(list.IndexOfNear(items[static_cast<size_t>(i)].get(), hint), i) << "hint " << hint;
      EXPECT_EQ(list.IndexOfNear(&stranger, hint), -1) << "hint " << hint;
    }
  TObjectList empty;
  EXPECT_EQ(empty.IndexOfNear(&stranger, 0), -1);
}

// The merge sort is stable both ways; the key sorts number the groups of equal keys.
TEST(TObjectList, StableSortsAndKeySorts) {
  std::vector<std::unique_ptr<TItem>> items;
  TObjectList list;
  for (int key : {2, 1, 2, 1, 3, 2}) {
    items.push_back(std::make_unique<TItem>(key));
    list.Add(items.back().get());
  }
  auto byKey = [](TObject* a, TObject* b) { return static_cast<TItem*>(a)->Key - static_cast<TItem*>(b)->Key; };
  auto order = [&] {
    std::vector<size_t> o;
    for (TObject* p : list)
      o.push_back(static_cast<size_t>(std::find_if(items.begin(), items.end(), [&](auto& u) { return u.get() == p; }) - items.begin()));
    return o;
  };
  list.Sort(byKey, true);
  EXPECT_EQ(order(), (std::vector<size_t>{1, 3, 0, 2, 5, 4}));
  list.Sort(byKey, false);
  EXPECT_EQ(order(), (std::vector<size_t>{4, 0, 2, 5, 1, 3}));

  struct TNamed : TObject {
    explicit TNamed(String n) : Name(std::move(n)) {}
    String Name;
  };
  TNamed b(u"b"), A(u"A"), a(u"a"), c(u"c");
  TObjectList named;
  for (TNamed* p : {&b, &A, &a, &c}) named.Add(p);
  int calls = 0;
  TIntegerList groups;
  named.SortByStringKey(
      [&](TObject* o) {
        ++calls;
        return static_cast<TNamed*>(o)->Name;
      },
      true, &groups);
  EXPECT_EQ(calls, 4);
  std::vector<String> names;
  for (TObject* o : named) names.push_back(static_cast<TNamed*>(o)->Name);
  EXPECT_EQ(names, (std::vector<String>{u"A", u"a", u"b", u"c"}));
  EXPECT_EQ((std::vector<int>{groups[0], groups[1], groups[2], groups[3]}), (std::vector<int>{1, 0, 0, 2}));

  TObjectList floats;
  for (auto& p : items) floats.Add(p.get());
  TIntegerList floatGroups;
  floats.SortByFloatKey([](TObject* o) { return static_cast<TItem*>(o)->Key * 0.5; }, false, &floatGroups);
  EXPECT_EQ(static_cast<TItem*>(floats[0])->Key, 3);
  EXPECT_EQ(floatGroups[4], 0);  // the 3 was at index 4
  EXPECT_EQ(floatGroups[1], 2);
}

// The merge sort against std::stable_sort with the same comparison: every size up to 70, around
// every multiple of the insertion runs and every power of two up to 2^14, in the orders that
// stress a merge (sorted, reversed, organ pipe, all equal, few keys, sawtooth), both directions.
// Items carry a text, so an item moved from and then read, lost or copied twice shows. One buffer
// serves every sort in turn, longer after shorter and shorter after longer, with what the last
// sort left in it.
TEST(StableMergeSort, AgreesWithStdStableSort) {
  struct TEntry {
    int Key;
    std::string Tag;
  };
  std::vector<int> sizes;
  for (int n = 0; n <= 70; ++n) sizes.push_back(n);
  for (int m = 9; m <= 40; ++m)
    for (int d : {-1, 0, 1}) sizes.push_back(m * kStableSortRun + d);
  const std::vector<int> small = sizes;
  sizes.insert(sizes.end(), small.rbegin(), small.rend());  // then shorter after longer
  for (int p = 9; p <= 14; ++p)
    for (int d : {-1, 0, 1}) sizes.push_back((1 << p) + d);
  // Halves of several blocks, the last one short of its runs.
  const int largest = 5 * kStableSortBlock + 3 * kStableSortRun + 1;
  sizes.push_back(largest);
  std::mt19937 random(11);
  std::vector<TEntry> buffer((static_cast<size_t>(largest) + 1) / 2, TEntry{-7, "stale"});
  const auto compare = [](const TEntry& a, const TEntry& b) { return (a.Key > b.Key) - (a.Key < b.Key); };
  const char* patterns[] = {"random", "few keys", "sorted", "reversed", "organ pipe", "all equal", "sawtooth"};
  for (int n : sizes)
    for (int pattern = 0; pattern < 7; ++pattern)
      for (bool ascending : {true, false}) {
        std::vector<TEntry> items(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
          int key = 0;
          switch (pattern) {
            case 0: key = static_cast<int>(random() % 1000); break;
            case 1: key = static_cast<int>(random() % 3); break;
            case 2: key = i / 2; break;
            case 3: key = (n - i) / 2; break;
            case 4: key = std::min(i, n - 1 - i); break;
            case 5: key = 4; break;
            case 6: key = i % 9; break;
          }
          items[static_cast<size_t>(i)] = TEntry{key, std::to_string(i)};
        }
        std::vector<TEntry> expected = items;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const TEntry& a, const TEntry& b) { return ascending ? compare(a, b) < 0 : compare(a, b) > 0; });
        // ahead is told of a run's front, never past the run's end, and reading it changes nothing.
        bool aheadPastTheEnd = false;
        StableMergeSort(items.data(), n, compare, ascending, buffer.data(), [&](const TEntry* next, const TEntry* end) {
          if (next > end) {
            aheadPastTheEnd = true;
          } else if (next < end) {
            volatile int key = next->Key;
            (void)key;
          }
        });
        ASSERT_FALSE(aheadPastTheEnd) << n << " items";
        std::vector<TEntry> alone = expected;  // the overload that makes its own buffer
        std::shuffle(alone.begin(), alone.end(), random);
        std::vector<TEntry> reference = alone;
        std::stable_sort(reference.begin(), reference.end(),
                         [&](const TEntry& a, const TEntry& b) { return ascending ? compare(a, b) < 0 : compare(a, b) > 0; });
        StableMergeSort(alone.data(), n, compare, ascending);
        const auto same = [](const std::vector<TEntry>& a, const std::vector<TEntry>& b) {
          return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                            [](const TEntry& x, const TEntry& y) { return x.Key == y.Key && x.Tag == y.Tag; });
        };
        ASSERT_TRUE(same(items, expected)) << n << " items, " << patterns[pattern] << (ascending ? " ascending" : " descending");
        ASSERT_TRUE(same(alone, reference)) << n << " items, shuffled, " << (ascending ? " ascending" : " descending");
      }
}

TEST(TObjectList, Assign) {
  TItem plain(5);  // not persistent: carried over as a reference within the process
  TObjectList source;
  source.Add(Ints({4, 2}));
  source.Add(&plain);
  source.Add(nullptr);
  TObjectList copy;
  copy.Add(Ints({9}));
  copy.Assign(&source);
  ASSERT_EQ(copy.Count(), 3);
  EXPECT_NE(copy[0], source[0]);  // rebuilt as a new object
  EXPECT_EQ(static_cast<TIntegerList*>(copy[0])->Items(1), 2);
  EXPECT_EQ(copy[1], &plain);
  EXPECT_EQ(copy[2], nullptr);
  copy.SetItems(1, nullptr);
  copy.Clean();

  std::unique_ptr<TObjectList> shared(TObjectList::CreateShared());
  shared->Add(&plain);
  TObjectList sharing;
  sharing.Assign(shared.get());
  EXPECT_TRUE(sharing.Shared());
  EXPECT_EQ(sharing[0], &plain);

  // A refused source leaves the target as it was; nil empties it (an owning one frees its items).
  TItem::Live = 0;
  TIntegerList wrong;
  TObjectList keep;
  keep.Add(new TItem(8));
  EXPECT_EQ(ErrorOf<EConvertError>([&] { keep.Assign(&wrong); }),
            u"TObjectList.Assign: got wrong class type : TIntegerList!");
  EXPECT_EQ(keep.Count(), 1);
  keep.Assign(nullptr);
  EXPECT_EQ(keep.Count(), 0);
  EXPECT_EQ(TItem::Live, 0);
  source.SetItems(1, nullptr);
  source.Clean();
}

TEST(NumberLists, StoredForms) {
  TInt64List small;
  small.Add(-5);
  small.Add(7);
  EXPECT_EQ(ToHex(Saved(small)), ToHex(Hex("02 02 FB FF FF FF 07 00 00 00")));
  TInt64List big;
  big.Add(3000000000LL);
  EXPECT_EQ(ToHex(Saved(big)), ToHex(Hex("09 02 01 00 5E D0 B2 00 00 00 00")));
  TInt64List back;
  back.LoadFromString(Saved(big));
  EXPECT_EQ(back.Items(0), 3000000000LL);
  back.LoadFromString(Saved(small));
  EXPECT_EQ(back.GetDelimitedText(u','), u"-5,7");
  TInt64List none;
  EXPECT_EQ(ToHex(Saved(none)), "0200");

  std::unique_ptr<TIntegerList> ints(Ints({1, -2}));
  EXPECT_EQ(ToHex(Saved(*ints)), ToHex(Hex("02 02 01 00 00 00 FE FF FF FF")));
  TIntegerList intsBack;
  intsBack.LoadFromString(Saved(*ints));
  EXPECT_EQ(intsBack.Count(), 2);
  EXPECT_EQ(intsBack[1], -2);

  TDoubleList doubles;
  doubles.Add(1.5);
  EXPECT_EQ(ToHex(Saved(doubles)), ToHex(Hex("02 01 00 00 00 00 00 00 F8 3F")));
  TDoubleList doublesBack;
  doublesBack.LoadFromString(Saved(doubles));
  EXPECT_EQ(doublesBack[0], 1.5);

  TID64List ids;
  ids.Add(TID64{-5});
  ids.Add(TID64{7});
  EXPECT_EQ(Saved(ids), Saved(small));
  TID64List idsBack;
  idsBack.LoadFromString(Saved(ids));
  EXPECT_TRUE(idsBack.Items(1) == TID64{7});

  // A count larger than the data refuses before anything is sized by it.
  for (TLoadSaveAble* list : std::initializer_list<TLoadSaveAble*>{&intsBack, &back, &doublesBack}) {
    EXPECT_THROW(list->LoadFromString(Hex("04 00 CA 9A 3B 01 02")), EReadError) << list->ClassNameUTF8();
  }
}

TEST(NumberLists, TextAssignAndEnumeration) {
  TInt64List list;
  list.SetAsText(u"1;2;;3;");
  EXPECT_EQ(list.GetDelimitedText(u'|'), u"1|2|0|3|0");
  list.SetDelimitedText(u'/', u"4/5,6;7");
  EXPECT_EQ(list.AsText(), u"4;5;6;7");
  list.SetAsText(u"");
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.AsText(), u"");
  EXPECT_THROW(list.SetAsText(u"8;x;9"), EConvertError);
  EXPECT_EQ(list.AsText(), u"8");  // the values before the bad field stay
  EXPECT_EQ(list.Pop(), 8);
  EXPECT_EQ(list.Pop(), 0);

  std::unique_ptr<TIntegerList> ints(Ints({1, 2, 3}));
  std::vector<int> seen;
  for (int v : *ints) seen.push_back(v);
  EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));  // the enumerator runs backwards

  TInt64List wide;
  wide.Add(0x100000002LL);
  wide.Add(-1);
  TIntegerList narrow;
  narrow.Assign(&wide);
  EXPECT_EQ(narrow[0], 2);
  EXPECT_EQ(narrow[1], -1);
  TInt64List widened;
  widened.Assign(&narrow);
  EXPECT_EQ(widened[1], -1);
  TDoubleList doubles;
  doubles.Add(2.5);
  // Three texts, as each class has always written them.
  EXPECT_EQ(ErrorOf<EConvertError>([&] { narrow.Assign(&doubles); }), u"TIntegerList.Assign : got wrong class type !");
  EXPECT_EQ(ErrorOf<EConvertError>([&] { widened.Assign(&doubles); }), u"TInt64List.Assign: got wrong class type !");
  EXPECT_EQ(ErrorOf<EConvertError>([&] { doubles.Assign(&narrow); }), u"TDoubleList.Assign : got wrong class type !");
  EXPECT_EQ(narrow.Count(), 2);  // a refused source changes nothing
  EXPECT_EQ(doubles.Count(), 1);
  narrow.Assign(nullptr);
  EXPECT_EQ(narrow.Count(), 0);

  TID64List ids;
  ids.Assign(&widened);
  EXPECT_EQ(ids.Count(), 2);
  TID64List ids2;
  ids2.Assign(&ids);
  EXPECT_TRUE(ids2.Items(0) == TID64{2});
}

TEST(TID64List, PoolIsLastInFirstOut) {
  TID64List* a = TakeID64ListFromPool();
  TID64List* b = TakeID64ListFromPool();
  EXPECT_NE(a, b);
  a->Add(TID64{1});
  PutID64ListInPool(a);
  PutID64ListInPool(b);
  EXPECT_EQ(TakeID64ListFromPool(), b);
  TID64List* again = TakeID64ListFromPool();
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->Count(), 0);
  delete a;
  delete b;
}

// ---- the generic containers' persistence

namespace {

class TTestGenericList : public TGenericObjectList<TIntegerList> {
  VT_CLASS(TTestGenericList, TClipBoardAble)
 public:
  std::vector<std::string> Events;

 protected:
  void ItemAdded(TIntegerList* item) override { Events.push_back("added " + std::to_string(item->Count())); }
  void ItemRemoving(TIntegerList* item) override { Events.push_back("removing " + std::to_string(item->Count())); }
};
VT_IMPLEMENT_CLASS_CREATE(TTestGenericList, TClipBoardAble)

}  // namespace

// The generic object list refuses a bad index or size and keeps its items.
TEST(TGenericObjectList, SizeAndIndexMisuseIsRefused) {
  TTestGenericList list;
  list.Add(new TIntegerList());
  struct Case {
    const char* what;
    std::function<void()> op;
    const char16_t* message;
  };
  const Case cases[] = {
      {"item 1 of 1", [&] { list.GetItem(1); }, u"List index out of bounds (1)"},
      {"item -1", [&] { list.GetItem(-1); }, u"List index out of bounds (-1)"},
      {"count -1", [&] { list.SetCount(-1); }, u"List index out of bounds (-1)"},
      {"capacity -4", [&] { list.SetCapacity(-4); }, u"List index out of bounds (-4)"},
  };
  for (const auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message, c.message) << c.what;
    }
    EXPECT_EQ(list.Count(), 1) << c.what;
  }
}

TEST(TGenericObjectList, HooksSharedFlagAndPersistence) {
  std::unique_ptr<TIntegerList> one(Ints({1})), two(Ints({1, 2}));
  {
    TTestGenericList list;
    list.SetFlags(golfSharedObjects);
    list.Add(one.get());
    list.Add(two.get());
    std::vector<TIntegerList*> seen(list.begin(), list.end());
    EXPECT_EQ(seen, (std::vector<TIntegerList*>{two.get(), one.get()}));  // backwards
    list.Clear();  // shared objects: removing hooks, nothing freed
    EXPECT_EQ(list.Events, (std::vector<std::string>{"added 1", "added 2", "removing 2", "removing 1"}));
  }
  EXPECT_EQ(two->Count(), 2);

  TTestGenericList source;
  source.Add(Ints({3}));
  source.Add(Ints({4, 5}));
  const RawByteString bytes = source.SaveToString();
  TTestGenericList back;
  int hooked = 0;
  TBlockStringStream stream(bytes, 0);
  TBinaryReader reader(&stream, 16384);
  back.ReadFromFiler(u"list", &reader, [&](TIntegerList* item) {
    EXPECT_EQ(item->Count(), 0);  // before it reads its data
    ++hooked;
  });
  EXPECT_EQ(hooked, 2);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back[1]->Items(1), 5);

  // Only the list's item class (and its subclasses) is rebuilt from stored data.
  TObjectList foreign;
  foreign.Add(new TInt64List());
  const RawByteString other = foreign.SaveToString();
  foreign.Clean();
  EXPECT_EQ(ErrorOf<Exception>([&] { back.LoadFromString(other); }), u" ObjectList detected a broken item persistence.");
}

TEST(TSimpleObjectList, PersistsAsTheObjectListRecord) {
  TSimpleObjectList<TIntegerList> list;
  list.Add(Ints({7}));
  list.Add(nullptr);
  TBlockStringStream stream;
  {
    TBinaryWriter writer(&stream, 16384);
    list.WriteToFiler(u"items", &writer);
  }
  TObjectList same;
  same.Add(Ints({7}));
  same.Add(nullptr);
  EXPECT_EQ(stream.ToRawByteString(), same.SaveToString());
  same.Clean();

  stream.Seek(0, soBeginning);
  TBinaryReader reader(&stream, 16384);
  TSimpleObjectList<TIntegerList> back;
  back.Add(Ints({1}));  // cleared (and freed) first
  back.ReadFromFiler(u"items", &reader);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back[0]->Items(0), 7);
  EXPECT_EQ(back[1], nullptr);
}

// A comparison that raises partway through a sort (a user's handler) leaves the list as it was:
// every item once, in its old order, whichever comparison raises, in either overload and
// direction, at sizes within one insertion run, across runs and across the halves' merge.
TEST(TObjectList, SortRaisingPartwayLeavesTheListAsItWas) {
  std::mt19937 random(3);
  for (int n : {2, kStableSortRun, kStableSortRun + 1, 3 * kStableSortRun + 5, 200})
    for (bool ascending : {true, false}) {
      std::vector<std::unique_ptr<TItem>> items;
      TObjectList list;
      for (int i = 0; i < n; ++i) {
        items.push_back(std::make_unique<TItem>(static_cast<int>(random() % 7)));
        list.Add(items.back().get());
      }
      const std::vector<TObject*> before(list.begin(), list.end());
      int calls = 0, raiseAt = 0;
      const auto compare = [&](TObject* a, TObject* b) {
        if (++calls == raiseAt) throw Exception(u"compare failed");
        return static_cast<TItem*>(a)->Key - static_cast<TItem*>(b)->Key;
      };
      list.Sort(compare, ascending);  // counts the comparisons of a whole sort
      const int total = calls;
      for (int k = 1; k <= total; k += n > 50 ? 7 : 1)
        for (bool inlined : {true, false}) {
          SCOPED_TRACE(std::to_string(n) + " items, comparison " + std::to_string(k) + (inlined ? " inlined" : ""));
          for (int i = 0; i < n; ++i) list.SetItems(i, before[static_cast<size_t>(i)]);
          calls = 0;
          raiseAt = k;
          if (inlined)
            EXPECT_THROW(list.Sort(compare, ascending), Exception);
          else
            EXPECT_THROW(list.Sort(TObjectListSortCompare(compare), ascending), Exception);
          raiseAt = 0;
          ASSERT_EQ(std::vector<TObject*>(list.begin(), list.end()), before);
        }
    }
}
