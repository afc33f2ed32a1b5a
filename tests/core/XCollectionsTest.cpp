#include <gtest/gtest.h>

#include <functional>

#include <deque>
#include <memory>

#include "Libraries/Strings.h"
#include "Libraries/XCollections.h"
#include "platform/rtl/SysUtils.h"

using namespace vt;

namespace {

// Counts live instances, so ownership mistakes show as a wrong count (and ASan sees double frees).
struct TCounted {
  explicit TCounted(int v = 0) : Value(v) { ++Live; }
  ~TCounted() { --Live; }
  int Value;
  static inline int Live = 0;
};

template <class F>
String ErrorOf(F&& f) {
  try {
    f();
  } catch (const EListError& e) {
    return e.Message;
  }
  return u"(no error)";
}

}  // namespace

// Growth is capacity * 2 + 8: the first element gives 8, the ninth 24.
TEST(TSimpleList, GrowsByDoublingPlusEight) {
  TSimpleList<int> list;
  EXPECT_EQ(list.Capacity(), 0);
  list.Add(1);
  EXPECT_EQ(list.Capacity(), 8);
  for (int i = 2; i <= 8; ++i) list.Add(i);
  EXPECT_EQ(list.Capacity(), 8);
  list.Add(9);
  EXPECT_EQ(list.Capacity(), 24);
  list.SetCapacity(3);
  EXPECT_EQ(list.Count(), 3);
  list.Clear();
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(list.Count(), 0);
}

// Every operation that takes an index names it in the error and leaves the list unchanged.
TEST(TSimpleList, BadIndexesRaiseAndChangeNothing) {
  TSimpleList<String> list;
  list.Add(u"a");
  list.Add(u"b");
  struct Case {
    const char* what;
    std::function<void()> op;
    const char16_t* message;
  };
  const Case cases[] = {
      {"get -1", [&] { list.Items(-1); }, u"List index out of bounds (-1)"},
      {"get Count", [&] { list.Items(2); }, u"List index out of bounds (2)"},
      {"insert Count+1", [&] { list.Insert(3, u"x"); }, u"List index out of bounds (3)"},
      {"delete Count", [&] { list.Delete(2); }, u"List index out of bounds (2)"},
      {"exchange", [&] { list.Exchange(0, 5); }, u"List index out of bounds (5)"},
      {"move", [&] { list.Move(-2, 0); }, u"List index out of bounds (-2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.op), c.message) << c.what;
    ASSERT_EQ(list.Count(), 2) << c.what;
    EXPECT_EQ(list[0], u"a");
    EXPECT_EQ(list[1], u"b");
  }
}

// Insert at Count appends; Delete moves the tail down and clears the freed slot.
TEST(TSimpleList, InsertDeleteMoveExchange) {
  TSimpleList<String> list;
  for (const char16_t* s : {u"a", u"b", u"c"}) list.Add(s);
  list.Insert(3, u"d");
  list.Insert(0, u"z");
  EXPECT_EQ(std::vector<String>(list.begin(), list.end()), (std::vector<String>{u"z", u"a", u"b", u"c", u"d"}));
  list.Delete(0);
  list.SetCount(5);  // the slot freed by Delete comes back cleared
  EXPECT_EQ(list[4], u"");
  list.SetCount(4);
  list.Move(0, 3);
  EXPECT_EQ(std::vector<String>(list.begin(), list.end()), (std::vector<String>{u"b", u"c", u"d", u"a"}));
  list.Move(3, 1);
  list.Exchange(0, 3);
  EXPECT_EQ(std::vector<String>(list.begin(), list.end()), (std::vector<String>{u"d", u"a", u"c", u"b"}));
  list.Delete(3);  // the last: nothing moves
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.IndexOf(u"c"), 2);
  EXPECT_EQ(list.IndexOf(u"q"), -1);
}

// The index quicksort sorts both ways and, not being stable, exchanges two equal elements.
TEST(QuickSortIndexed, SortsAndExchangesEqualElements) {
  std::vector<int> v{5, 3, 9, 1, 3, 7, 0, 8, 2, 6, 4};
  auto cmp = [&](int a, int b) { return v[a] < v[b] ? -1 : v[a] > v[b] ? 1 : 0; };
  auto swp = [&](int a, int b) { std::swap(v[a], v[b]); };
  QuickSortIndexed(0, static_cast<int>(v.size()) - 1, cmp, swp, true);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  QuickSortIndexed(0, static_cast<int>(v.size()) - 1, cmp, swp, false);
  EXPECT_TRUE(std::is_sorted(v.rbegin(), v.rend()));

  std::vector<std::pair<int, char>> equal{{1, 'a'}, {1, 'b'}};
  int exchanges = 0;
  QuickSortIndexed(
      0, 1, [](int, int) { return 0; },
      [&](int a, int b) {
        ++exchanges;
        std::swap(equal[a], equal[b]);
      });
  EXPECT_EQ(exchanges, 1);
  EXPECT_EQ(equal[0].second, 'b');

  TSimpleList<int> list;
  for (int x : {4, 2, 8, 6}) list.Add(x);
  list.QuickSort([](const int& a, const int& b) { return a - b; });
  EXPECT_EQ(std::vector<int>(list.begin(), list.end()), (std::vector<int>{2, 4, 6, 8}));
}

// Organ-pipe keys (up, then down) took the middle pivot's worst case: one stack frame per pass, a
// crash at 150,000 keys. Each list's sort must finish them in order.
TEST(QuickSortIndexed, SortsOrganPipesOfTwoHundredThousandKeys) {
  constexpr int n = 200000;
  const auto key = [](int i) { return i < n / 2 ? i : n - i; };

  TSimpleList<int> numbers;
  TSimpleNamedList<int> named;
  TSimpleObjectList<TCounted> objects;
  for (int i = 0; i < n; ++i) {
    numbers.Add(key(i));
    named.Add(u"k" + IntToStr(1000000 + key(i)), i);
    objects.Add(new TCounted(key(i)));
  }
  numbers.QuickSort([](const int& a, const int& b) { return a - b; });
  named.Sort();
  objects.QuickSort([](TCounted* const& a, TCounted* const& b) { return a->Value - b->Value; });
  ASSERT_EQ(numbers.Count(), n);
  for (int i = 1; i < n; ++i) {
    ASSERT_LE(numbers[i - 1], numbers[i]) << i;
    ASSERT_LE(CompareNamesIgnoringCase(named.GetNames(i - 1), named.GetNames(i)), 0) << i;
    ASSERT_LE(objects[i - 1]->Value, objects[i]->Value) << i;
  }
}

// Growth stops at the largest count a list holds: the doubled capacity ran negative past 2^30 (a
// resize to a size_t of 2^64 - something, or a string list that dropped every item).
TEST(GrowCapacity, HeldAtTheLargestCount) {
  constexpr int kMax = 0x7FFFFFFF;
  const struct {
    const char* what;
    int (*grow)(int);
  } rules[] = {{"GrowCapacity", GrowCapacity}, {"string lists", TStringListItems<String>::Grown}};
  for (const auto& r : rules) {
    EXPECT_EQ(r.grow(1 << 30), kMax) << r.what;
    EXPECT_EQ(r.grow(kMax - 1), kMax) << r.what;
    EXPECT_EQ(ErrorOf([&] { r.grow(kMax); }), u"List capacity out of bounds (2147483647)") << r.what;
  }
  EXPECT_EQ(GrowCapacity(0), 8);
  EXPECT_EQ(TStringListItems<String>::Grown(10), 24);
}

// The owning list frees what it drops (SetItem, SetCount, Clear, destructor) and not what
// Extract hands back.
TEST(TSimpleObjectList, FreesWhatItDropsOnly) {
  TCounted::Live = 0;
  auto* kept = new TCounted(2);
  {
    TSimpleObjectList<TCounted> list;
    list.Add(new TCounted(0));
    list.Add(new TCounted(1));
    list.Add(kept);
    list.Add(new TCounted(3));
    EXPECT_EQ(list.First()->Value, 0);
    EXPECT_EQ(list.Last()->Value, 3);
    list.SetItem(0, new TCounted(10));  // frees the 0
    EXPECT_EQ(TCounted::Live, 4);
    list.SetItem(0, list[0]);  // the same object again: nothing freed
    EXPECT_EQ(list[0]->Value, 10);
    EXPECT_EQ(list.Extract(kept), kept);
    EXPECT_EQ(list.Extract(kept), nullptr);
    EXPECT_EQ(list.Count(), 3);
    list.SetCount(1);  // frees the 3 and the 1
    EXPECT_EQ(TCounted::Live, 2);
    list.SetCount(3);
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(ErrorOf([&] { list.Extract(3); }), u"List index out of bounds (3)");
  }
  EXPECT_EQ(TCounted::Live, 1);
  delete kept;
  EXPECT_EQ(TCounted::Live, 0);
}

TEST(TSimpleNamedList, FindsNamesIgnoringCaseAndSortsByName) {
  TSimpleNamedList<int> list;
  list.Add(u"Name", 1);
  list.Add(u"beta", 2);
  list.Add(u"Alpha", 3);
  EXPECT_EQ(list.IndexOfName(u"NAME"), 0);
  EXPECT_EQ(list.IndexOfName(u"Éclair"), -1);
  list.Sort();
  EXPECT_EQ(list.GetNames(0), u"Alpha");
  EXPECT_EQ(list.GetNames(1), u"beta");
  EXPECT_EQ(list.GetValueFromIndex(2), 1);
  list.SetValueFromIndex(2, 7);
  EXPECT_EQ(list.ValueFromIndex(2), 7);
  // The value accessors check the index like every other accessor.
  EXPECT_EQ(ErrorOf([&] { list.SetValueFromIndex(3, 0); }), u"List index out of bounds (3)");
  EXPECT_EQ(ErrorOf([&] { list.SetNames(-1, u"x"); }), u"List index out of bounds (-1)");
}

// A queue that has wrapped (tail past head) and then grows keeps first-in first-out order.
TEST(TSimpleQueue, WrappedQueueGrowsInOrder) {
  TSimpleQueue<int> q;
  std::deque<int> model;
  int next = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) {
      q.EnQueue(next);
      model.push_back(next++);
    }
  };
  auto pop = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(q.DeQueue(), model.front());
      model.pop_front();
    }
  };
  push(6);
  pop(4);
  push(6);  // wraps round
  EXPECT_EQ(q.Capacity(), 8);
  push(5);  // grows while wrapped
  EXPECT_EQ(q.Capacity(), 24);
  EXPECT_EQ(q.Count(), static_cast<int>(model.size()));
  EXPECT_EQ(q.Peek(), model.front());
  pop(model.size());
  EXPECT_EQ(ErrorOf([&] { q.DeQueue(); }), u"Unbalanced operation: DeQueue");
  q.EnQueue(1);
  q.Clear();
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.Capacity(), 0);
}

namespace {
std::vector<int> Values(TSimpleLinkedList<int>& list) {
  std::vector<int> out;
  for (auto* item = list.First(); item; item = item->Next()) out.push_back(item->Value());
  std::vector<int> back;
  for (auto* item = list.Last(); item; item = item->Prev()) back.insert(back.begin(), item->Value());
  EXPECT_EQ(out, back) << "forward and backward links disagree";
  EXPECT_EQ(static_cast<int>(out.size()), list.Count());
  return out;
}
}  // namespace

// Moving an item between lists updates both counts and both ends; within a list it only relinks.
TEST(TSimpleLinkedList, ItemsMoveBetweenAndWithinLists) {
  TSimpleLinkedList<int> a, b;
  auto* a1 = a.AddLast(1);
  a.AddLast(2);
  auto* a3 = a.AddLast(3);
  auto* b9 = b.AddFirst(9);
  a3->InsertBefore(b9);  // 3 leaves a, joins b before 9
  EXPECT_EQ(Values(a), (std::vector<int>{1, 2}));
  EXPECT_EQ(Values(b), (std::vector<int>{3, 9}));
  EXPECT_EQ(a3->Owner(), &b);
  EXPECT_EQ(b.First(), a3);
  a1->InsertAfter(a.Last());  // within a: relinked, not counted twice
  EXPECT_EQ(Values(a), (std::vector<int>{2, 1}));
  a1->InsertAfter(a1);  // itself: nothing
  EXPECT_EQ(Values(a), (std::vector<int>{2, 1}));
  b9->AddFirst(&a);
  EXPECT_EQ(Values(a), (std::vector<int>{9, 2, 1}));
  EXPECT_EQ(Values(b), (std::vector<int>{3}));
  TSimpleLinkedList<int> empty;
  a1->AddLast(&empty);
  EXPECT_EQ(Values(empty), (std::vector<int>{1}));
  EXPECT_EQ(empty.First(), empty.Last());
  delete b9;  // an item's destructor takes it out of its list
  EXPECT_EQ(Values(a), (std::vector<int>{2}));
  std::unique_ptr<TSimpleLinkedItem<int>> loose(b.ExtractLast());
  EXPECT_EQ(loose->Owner(), nullptr);
  EXPECT_EQ(b.Count(), 0);
  EXPECT_EQ(b.First(), nullptr);
}

TEST(ArrayHelpers, BlockMovesOnFixedSizeElements) {
  int v[5] = {10, 11, 12, 13, 14};
  ArrayMoveItem(v, 0, 3, sizeof(int));
  EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{11, 12, 13, 10, 14}));
  ArrayMoveItem(v, 4, 1, sizeof(int));
  EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{11, 14, 12, 13, 10}));
  ArrayDeleteItem(v, 1, 4, sizeof(int));
  EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{11, 12, 13, 10, 0}));
  ArrayInsertSlot(v, 0, 4, sizeof(int));
  EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{0, 11, 12, 13, 10}));
  struct Three {
    char c[3];
  } t[2] = {{{'a', 'b', 'c'}}, {{'x', 'y', 'z'}}};
  SwapElements(&t[0], &t[1], sizeof(Three));
  EXPECT_EQ(std::string(t[0].c, 3), "xyz");
  SwapElements(&v[1], &v[2], sizeof(int));
  EXPECT_EQ(v[1], 12);
  int a = 0, b = 0;
  const void* ptrs[] = {&a, &b};
  EXPECT_EQ(IndexOfPointer(ptrs, &b, 2), 1);
  EXPECT_EQ(IndexOfPointer(ptrs, v, 2), -1);
}

// Negative counts and capacities, an insert past the end and a look into an empty queue are refused;
// the container keeps what it held.
TEST(SimpleContainers, SizeMisuseIsRefusedAndChangesNothing) {
  TSimpleList<int> list;
  list.Add(1);
  TSimpleObjectList<TCounted> objects;
  objects.Add(new TCounted(1));
  TSimpleQueue<int> queue;
  struct Case {
    const char* what;
    std::function<void()> op;
    const char16_t* message;
  };
  const Case cases[] = {
      {"list count -1", [&] { list.SetCount(-1); }, u"List index out of bounds (-1)"},
      {"list capacity -2", [&] { list.SetCapacity(-2); }, u"List index out of bounds (-2)"},
      {"object list count -1", [&] { objects.SetCount(-1); }, u"List index out of bounds (-1)"},
      {"object list capacity -3", [&] { objects.SetCapacity(-3); }, u"List index out of bounds (-3)"},
      {"object list insert past the end", [&] { objects.Insert(2, nullptr); }, u"List index out of bounds (2)"},
      {"peek into an empty queue", [&] { queue.Peek(); }, u"Unbalanced operation: Peek"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.op), c.message) << c.what;
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0], 1);
  ASSERT_EQ(objects.Count(), 1);
  EXPECT_EQ(objects.First()->Value, 1);
  EXPECT_EQ(queue.Count(), 0);
}
