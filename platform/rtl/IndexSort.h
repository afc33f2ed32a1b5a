// IndexSort: the quicksort that the string lists and the simple lists share, over items reached by
// index through two callbacks.
//
// Each pass partitions the range around its middle item the classic way (the pivot is an index
// and follows its item when that item is exchanged), so the order it leaves equal items in is the
// one these lists have always produced. Only the bookkeeping differs from the textbook form: the
// smaller part is sorted first by recursion and the larger one by the loop, so the stack holds at
// most log2(n) frames, and a range that has taken more passes than any shuffled input needs (four
// times log2(n), where a shuffled input's deepest range takes about three) is finished by a heap
// sort, so an input shaped against the middle pivot (an organ pipe) costs O(n log n) comparisons
// rather than n^2/4.
#pragma once

#include <bit>
#include <cstdint>

namespace vt {

// The heap sort of the items [low, high] that finishes a range the quicksort could not split
// evenly: compare(a, b) < 0 when item a goes before item b; exchange(a, b) swaps two items.
template <class Compare, class Exchange>
void IndexHeapSort(int low, int high, const Compare& compare, const Exchange& exchange) {
  const int64_t n = int64_t(high) - low + 1;
  const auto at = [low](int64_t k) { return int(low + k); };
  const auto siftDown = [&](int64_t root, int64_t end) {
    for (;;) {
      int64_t child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && compare(at(child), at(child + 1)) < 0) ++child;
      if (compare(at(root), at(child)) >= 0) return;
      exchange(at(root), at(child));
      root = child;
    }
  };
  for (int64_t k = n / 2; k-- > 0;) siftDown(k, n);
  for (int64_t end = n - 1; end > 0; --end) {
    exchange(at(0), at(end));
    siftDown(0, end);
  }
}

namespace detail {

template <class Compare, class Exchange>
void IndexQuickSortRange(int low, int high, const Compare& compare, const Exchange& exchange, bool exchangeSelf,
                         int passesLeft) {
  while (low < high) {
    if (passesLeft == 0) {
      IndexHeapSort(low, high, compare, exchange);
      return;
    }
    --passesLeft;
    int i = low;
    int j = high;
    int pivot = low + (high - low) / 2;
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
    } while (i <= j);
    // [low, j] and [i, high] are left to sort; the smaller one by recursion.
    if (j - low < high - i) {
      if (low < j) IndexQuickSortRange(low, j, compare, exchange, exchangeSelf, passesLeft);
      low = i;
    } else {
      if (i < high) IndexQuickSortRange(i, high, compare, exchange, exchangeSelf, passesLeft);
      high = j;
    }
  }
}

}  // namespace detail

// Sorts the items [low, high]. compare(i, p) compares item i with the pivot item p (any two items
// may be asked for); exchange(i, j) swaps two items. exchangeSelf says whether a pass that meets
// one item from both sides exchanges it with itself, as some lists' exchange callbacks expect.
// Equal items keep no particular order.
template <class Compare, class Exchange>
void IndexQuickSort(int low, int high, const Compare& compare, const Exchange& exchange, bool exchangeSelf) {
  if (low >= high) return;
  const int passes = 4 * int(std::bit_width(unsigned(high - low) + 1u));
  detail::IndexQuickSortRange(low, high, compare, exchange, exchangeSelf, passes);
}

}  // namespace vt
