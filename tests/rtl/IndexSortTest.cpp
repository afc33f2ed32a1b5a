// The index quicksort of the lists: sorted results on every input shape, the order of equal items
// that the lists have always produced, a bounded cost and stack on inputs shaped against the
// middle pivot.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/rtl/IndexSort.h"
#include "platform/rtl/StringsBase.h"

namespace vt {
namespace {

struct TKeyed {
  int Key;
  int Id;  // the position before the sort, to tell equal keys apart
};

// The lists' quicksort as it was first written (recursion into the left part): the reference for
// the order of equal keys.
template <class Compare, class Exchange>
void ClassicQuickSort(int low, int high, const Compare& compare, const Exchange& exchange, bool exchangeSelf) {
  while (low < high) {
    int i = low, j = high, pivot = (low + high) / 2;
    do {
      while (compare(i, pivot) < 0) ++i;
      while (compare(j, pivot) > 0) --j;
      if (j < i) break;
      if (i != j || exchangeSelf) exchange(i, j);
      if (pivot == i)
        pivot = j;
      else if (pivot == j)
        pivot = i;
      ++i;
      --j;
    } while (j >= i);
    if (low < j) ClassicQuickSort(low, j, compare, exchange, exchangeSelf);
    low = i;
  }
}

enum class TShape { Random, FewDistinct, Sorted, Reversed, AllEqual, OrganPipe, Sawtooth };

std::vector<TKeyed> Shaped(TShape shape, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<TKeyed> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    int key = 0;
    switch (shape) {
      case TShape::Random: key = int(rng() % unsigned(n)); break;
      case TShape::FewDistinct: key = int(rng() % 5); break;
      case TShape::Sorted: key = i; break;
      case TShape::Reversed: key = n - i; break;
      case TShape::AllEqual: key = 3; break;
      case TShape::OrganPipe: key = i < n / 2 ? i : n - i; break;
      case TShape::Sawtooth: key = i % 7; break;
    }
    v[size_t(i)] = {key, i};
  }
  return v;
}

struct TSortRun {
  std::vector<TKeyed> Items;
  int64_t Comparisons = 0;
};

template <class Sort>
TSortRun RunSort(std::vector<TKeyed> items, bool exchangeSelf, const Sort& sort) {
  TSortRun run;
  run.Items = std::move(items);
  auto& v = run.Items;
  const auto compare = [&](int a, int b) {
    ++run.Comparisons;
    return v[size_t(a)].Key < v[size_t(b)].Key ? -1 : v[size_t(a)].Key > v[size_t(b)].Key ? 1 : 0;
  };
  const auto exchange = [&](int a, int b) { std::swap(v[size_t(a)], v[size_t(b)]); };
  sort(0, int(v.size()) - 1, compare, exchange, exchangeSelf);
  return run;
}

bool IsSortedPermutation(const std::vector<TKeyed>& v) {
  std::vector<bool> seen(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0 && v[i - 1].Key > v[i].Key) return false;
    if (seen[size_t(v[i].Id)]) return false;
    seen[size_t(v[i].Id)] = true;
  }
  return true;
}

const auto kIndexQuickSort = [](int low, int high, const auto& compare, const auto& exchange, bool self) {
  IndexQuickSort(low, high, compare, exchange, self);
};
const auto kClassicQuickSort = [](int low, int high, const auto& compare, const auto& exchange, bool self) {
  ClassicQuickSort(low, high, compare, exchange, self);
};

// On the inputs the middle pivot splits well, equal keys end where they always did, exchange by
// exchange; on every shape the result is sorted and the comparisons stay within n log n.
TEST(IndexQuickSort, SortsEveryShapeAndKeepsTheClassicOrderOfEqualKeys) {
  const struct {
    TShape shape;
    const char* what;
    bool classicOrder;
  } cases[] = {
      {TShape::Random, "random", true},      {TShape::FewDistinct, "few distinct", true},
      {TShape::Sorted, "sorted", true},      {TShape::Reversed, "reversed", true},
      {TShape::AllEqual, "all equal", true}, {TShape::Sawtooth, "sawtooth", true},
      {TShape::OrganPipe, "organ pipe", false},
  };
  for (const auto& c : cases) {
    for (const int n : {0, 1, 2, 3, 17, 1000, 20000}) {
      for (const bool self : {false, true}) {
        const auto input = Shaped(c.shape, n, unsigned(n) + 1);
        const TSortRun ours = RunSort(input, self, kIndexQuickSort);
        ASSERT_TRUE(IsSortedPermutation(ours.Items)) << c.what << " n=" << n;
        const double bound = 8.0 * n * std::max(1, int(std::bit_width(unsigned(n)))) + 8;
        EXPECT_LE(double(ours.Comparisons), bound) << c.what << " n=" << n;
        if (!c.classicOrder) continue;
        const TSortRun classic = RunSort(input, self, kClassicQuickSort);
        for (size_t i = 0; i < ours.Items.size(); ++i)
          ASSERT_EQ(ours.Items[i].Id, classic.Items[i].Id) << c.what << " n=" << n << " at " << i;
      }
    }
  }
}

// An adversary that decides each comparison as the sort runs (McIlroy's "killer" for any pivot
// rule: the keys are fixed only where a comparison needs them, always against the pivot's side)
// makes every pass split off as little as it can; the depth bound still holds the cost to
// n log n.
TEST(IndexQuickSort, AnAdversaryOfThePivotStaysWithinNLogN) {
  for (const int n : {4096, 20000}) {
    const int unset = n;  // a key not decided yet
    std::vector<int> key(size_t(n), unset);
    std::vector<int> at(size_t(n), 0);
    for (int i = 0; i < n; ++i) at[size_t(i)] = i;  // the item at each place
    int decided = 0, candidate = 0;
    int64_t comparisons = 0;
    const auto compare = [&](int a, int b) {
      ++comparisons;
      const int x = at[size_t(a)], y = at[size_t(b)];
      if (key[size_t(x)] == unset && key[size_t(y)] == unset) key[size_t(x == candidate ? x : y)] = decided++;
      if (key[size_t(x)] == unset)
        candidate = x;
      else if (key[size_t(y)] == unset)
        candidate = y;
      return key[size_t(x)] < key[size_t(y)] ? -1 : key[size_t(x)] > key[size_t(y)] ? 1 : 0;
    };
    IndexQuickSort(0, n - 1, compare, [&](int a, int b) { std::swap(at[size_t(a)], at[size_t(b)]); }, false);
    for (int i = 1; i < n; ++i) ASSERT_LE(key[size_t(at[size_t(i - 1)])], key[size_t(at[size_t(i)])]) << n << " at " << i;
    EXPECT_LE(double(comparisons), 8.0 * n * std::bit_width(unsigned(n))) << n;
  }
}

// Two equal items are exchanged, and the lists that ask for it see the exchange of an item with
// itself where the two scans meet on it.
TEST(IndexQuickSort, ExchangesEqualItemsAndOptionallyAnItemWithItself) {
  for (const bool self : {false, true}) {
    std::vector<int> v{1, 1, 1};
    std::vector<std::pair<int, int>> exchanges;
    IndexQuickSort(
        0, 2, [&](int a, int b) { return v[size_t(a)] - v[size_t(b)]; },
        [&](int a, int b) { exchanges.emplace_back(a, b); }, self);
    const std::vector<std::pair<int, int>> expected =
        self ? std::vector<std::pair<int, int>>{{0, 2}, {1, 1}} : std::vector<std::pair<int, int>>{{0, 2}};
    EXPECT_EQ(exchanges, expected) << self;
  }
}

// An organ pipe of 200,000 texts took the stack down (one frame per pass) after n^2/4 comparisons.
TEST(TStringList, SortsAnOrganPipeOfTwoHundredThousandTexts) {
  constexpr int n = 200000;
  TStringList list;
  list.SetCaseSensitive(true);
  list.BeginUpdate();
  for (int i = 0; i < n; ++i) {
    const std::string digits = std::to_string(1000000 + (i < n / 2 ? i : n - i));
    list.Add(String(digits.begin(), digits.end()));
  }
  list.EndUpdate();
  list.Sort();
  ASSERT_EQ(list.Count(), n);
  for (int i = 1; i < n; ++i) ASSERT_LE(list.Get(i - 1).compare(list.Get(i)), 0) << i;
}

}  // namespace
}  // namespace vt
