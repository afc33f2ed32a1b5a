/*
 * Supplies the non-template code that list templates can share: error raising, raw block moves,
 * index sorting and the bridge to the stored object list record. The block helpers treat elements
 * as plain bytes and check no index, so callers validate positions first and pass only types that
 * may be copied bytewise. Sorting never sees the elements; it works through the caller's compare
 * and exchange callbacks.
 */
#include "Libraries/XCollections.h"

#include <cstring>

#include "Libraries/Strings.h"
#include "platform/rtl/IndexSort.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

void RaiseListIndexOutOfBounds(int index) { throw EListError(Format(u"List index out of bounds (%d)", {index})); }
void RaiseListCapacityOutOfBounds(int capacity) {
  throw EListError(Format(u"List capacity out of bounds (%d)", {capacity}));
}

void RaiseUnbalancedOperation(const String& operation) {
  throw EListError(Format(u"Unbalanced operation: %s", {operation}));
}

int IndexOfPointer(const void* const* items, const void* value, int count) {
  for (int i = 0; i < count; ++i)
    if (items[i] == value) return i;
  return -1;
}

void SwapElements(void* a, void* b, size_t size) {
  if (a == b) return;
  if (size == 4) {
    uint32_t t;
    std::memcpy(&t, a, 4);
    std::memcpy(a, b, 4);
    std::memcpy(b, &t, 4);
  } else if (size == 8) {
    uint64_t t;
    std::memcpy(&t, a, 8);
    std::memcpy(a, b, 8);
    std::memcpy(b, &t, 8);
  } else {
    std::vector<uint8_t> t(size);
    std::memcpy(t.data(), a, size);
    std::memcpy(a, b, size);
    std::memcpy(b, t.data(), size);
  }
}

// Saves the moving element first, because the shift overwrites its slot. Moving 1 to 3 in A B C D
// saves B, shifts to A C D D, then writes B into slot 3: A C D B.
void ArrayMoveItem(void* items, int fromIndex, int toIndex, size_t size) {
  if (fromIndex == toIndex) return;
  auto* p = static_cast<uint8_t*>(items);
  std::vector<uint8_t> saved(p + fromIndex * size, p + (fromIndex + 1) * size);
  if (fromIndex < toIndex)
    std::memmove(p + fromIndex * size, p + (fromIndex + 1) * size, (toIndex - fromIndex) * size);
  else
    std::memmove(p + (toIndex + 1) * size, p + toIndex * size, (fromIndex - toIndex) * size);
  std::memcpy(p + toIndex * size, saved.data(), size);
}

// Here last is the index of the final element, not the count; when it equals index, nothing shifts
// and the slot is just zeroed.
void ArrayDeleteItem(void* items, int index, int last, size_t size) {
  auto* p = static_cast<uint8_t*>(items);
  if (last > index) std::memmove(p + index * size, p + (index + 1) * size, (last - index) * size);
  std::memset(p + last * size, 0, size);
}

// Here last is the count before insertion, so the array must already have room for last + 1
// elements.
void ArrayInsertSlot(void* items, int index, int last, size_t size) {
  auto* p = static_cast<uint8_t*>(items);
  if (last > index) std::memmove(p + (index + 1) * size, p + index * size, (last - index) * size);
  std::memset(p + index * size, 0, size);
}

void QuickSortIndexed(int low, int high, const TIndexCompare& compare, const TIndexExchange& exchange,
                      bool ascending) {
  if (ascending)
    IndexQuickSort(low, high, compare, exchange, true);
  else
    IndexQuickSort(
        low, high,
        [&compare](int a, int b) {
          // Descending order flips the sign through fixed values, since negating c would overflow
          // for the smallest int.
          const int c = compare(a, b);
          return c > 0 ? -1 : c < 0 ? 1 : 0;
        },
        exchange, true);
}

namespace {

// The read-only view of an array of references that the object list record is written through.
class TArrayObjectListView : public IReadOnlyObjectList {
 public:
  // Borrows the array, which must outlive the view.
  TArrayObjectListView(TObject* const* items, int count) : FItems(items), FCount(count) {}
  TObject* GetItem(int index) const override { return FItems[index]; }
  int Count() const override { return FCount; }

 private:
  TObject* const* FItems;
  int FCount;
};

}  // namespace

void WriteArrayAsObjectList(TObject* const* items, TVirtualWriter* writer, int count) {
  const TArrayObjectListView view(items, count);
  WriteObjectListToFiler(writer, &view);
}

int CompareNamesIgnoringCase(const String& a, const String& b) { return CompareTextFast(a, b); }

}  // namespace vt
