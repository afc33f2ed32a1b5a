// XLists: the system's workhorse lists. `TObjectList` is a growable array of object references,
// owning or shared, sortable and persistent; `TIntegerList`, `TInt64List`, `TDoubleList` and
// `TID64List` are persistent lists of numbers. All are clip-board-able persistent objects.
//
// Ownership: a TObjectList never frees its items by itself, not even when it is destroyed. Only
// Clean, CleanFree and DeleteAndFree free them, and a shared list refuses those three with
// EListErrorSharedViolation. Index and capacity arguments are checked (EListError) before anything
// changes.
//
// The object list record (`WriteObjectListToFiler` / `ReadObjectListFromFiler`) is the stored
// form of any list of objects in the system: version 0, then a list of items, each either a class
// name (the first time a class appears), or the index of a class met before, followed by the
// item's own data; nil and other references as IsObject=False and a raw value. Class names are
// part of the stored format. None of these lists is thread-safe.
#pragma once

#include <algorithm>
#include <functional>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "Libraries/XClasses.h"

namespace vt {

VT_EXCEPTION(EListErrorSharedViolation, EListError);

// The read-only view through which any container writes the object list record.
class IReadOnlyObjectList {
 public:
  virtual ~IReadOnlyObjectList() = default;
  virtual TObject* GetItem(int index) const = 0;
  virtual int Count() const = 0;
};

// Negative, zero or positive.
using TObjectListSortCompare = std::function<int(TObject* Item1, TObject* Item2)>;
using TObjectListSortCompareWithObjMethod = TObjectListSortCompare;
// Receives each item rebuilt from stored data.
using TObjectListAddProc = std::function<void(TObject* item)>;
// Runs on each new item after its construction and before it reads its data.
using TObjectListHook = std::function<void(TObject* item)>;

void WriteObjectListToFiler(TVirtualWriter* writer, const IReadOnlyObjectList* list);
// Reads the record, handing each item to `add`. Only classes deriving from itemClass are rebuilt
// (null: any persistent class); any other class, a class index out of range, an unexpected tag or
// a stored raw value that is not 0 raise Exception " ObjectList detected a broken item
// persistence." (raw values are taken back as references only when the reader allows it, see
// TVirtualReader::RawReferencesAllowed). An unknown version raises EFilerException, an unknown
// class name EClassNotFound. Every item built is handed to `add`, also one whose own reading
// fails (then partly read, before the error passes on), so the caller's clean-up frees it.
void ReadObjectListFromFiler(TVirtualReader* reader, const TObjectListAddProc& add, const TObjectListHook& hook,
                             TClass itemClass = nullptr);

class TIntegerList;

// The stable merge sort of every list sort here. Runs of kStableSortRun items are sorted by
// insertion and merged in pairs of growing width, back and forth between the array and a buffer;
// each half of the array is sorted so, with a buffer of half the array's size, and the two halves
// are merged with the left one moved into the buffer. An item goes before one it does not compare
// after, so items that compare equal keep their order in either direction. compare(a, b) is
// negative, zero or positive.
constexpr int kStableSortRun = 8;
// The span, kStableSortRun times a power of two, whose merges are made together (see SortWithBuffer).
constexpr int kStableSortBlock = 512 * kStableSortRun;

namespace stable_sort_detail {

// The default of StableMergeSort's `ahead`: nothing is fetched ahead.
struct TNothingAhead {
  template <class T>
  void operator()(const T*, const T*) const {}
};

// Sorts items[first, last) by insertion.
template <class T, class After>
void InsertionSort(T* first, T* last, const After& after) {
  for (T* i = first + 1; i < last; ++i) {
    if (!after(i[-1], *i)) continue;
    T moving = std::move(*i);
    T* j = i;
    do {
      *j = std::move(j[-1]);
      --j;
    } while (j > first && after(j[-1], moving));
    *j = std::move(moving);
  }
}

// Moves the runs [a, aEnd) and [b, bEnd) merged to out until one of them is used up; the left
// run wins ties. ahead(next, end) is told of each run's next item as it advances.
template <class T, class After, class Ahead>
T* MergeFronts(T*& a, T* aEnd, T*& b, T* bEnd, T* out, const After& after, const Ahead& ahead) {
  if constexpr (std::is_same_v<Ahead, TNothingAhead>) {
    while (a != aEnd && b != bEnd) *out++ = after(*a, *b) ? std::move(*b++) : std::move(*a++);
  } else {
    while (a != aEnd && b != bEnd)
      if (after(*a, *b)) {
        *out++ = std::move(*b++);
        ahead(b, bEnd);
      } else {
        *out++ = std::move(*a++);
        ahead(a, aEnd);
      }
  }
  return out;
}

// Moves the sorted runs [a, aEnd) and [b, bEnd) merged to out; the left run wins ties.
template <class T, class After, class Ahead>
T* MergeRuns(T* a, T* aEnd, T* b, T* bEnd, T* out, const After& after, const Ahead& ahead) {
  // Runs already in order (the left's last not after the right's first) are moved as they are.
  if (a != aEnd && b != bEnd && after(aEnd[-1], *b)) {
    ahead(a, aEnd);
    ahead(b, bEnd);
    out = MergeFronts(a, aEnd, b, bEnd, out, after, ahead);
  }
  out = std::move(a, aEnd, out);
  return std::move(b, bEnd, out);
}

// Merges the runs of `width` items of from[start, end) in pairs into to[start, end).
template <class T, class After, class Ahead>
void MergePass(T* from, T* to, int start, int end, int width, const After& after, const Ahead& ahead) {
  for (int first = start; first < end; first += 2 * width) {
    const int mid = std::min(first + width, end), last = std::min(first + 2 * width, end);
    MergeRuns(from + first, from + mid, from + mid, from + last, to + first, after, ahead);
  }
}

// Sorts items[0, count) with a buffer of count items. The passes below kStableSortBlock are made
// block by block (all of one block's, then the next block's), and only the wider ones across the
// whole range: the data that a block's comparisons read stays in the cache through its passes,
// where a pass over the whole range would bring it in again at every width. Every merge is the
// one a pass over the whole range makes (a block starts at a multiple of twice every width below
// it), so the comparisons and the order are the same.
template <class T, class After, class Ahead>
void SortWithBuffer(T* items, int count, T* buffer, const After& after, const Ahead& ahead) {
  const int blockWidth = std::min(kStableSortBlock, count);
  T* from = items;
  T* to = buffer;
  for (int start = 0; start < count; start += kStableSortBlock) {
    const int end = std::min(start + kStableSortBlock, count);
    for (int first = start; first < end; first += kStableSortRun)
      InsertionSort(items + first, items + std::min(first + kStableSortRun, end), after);
    from = items;
    to = buffer;
    // The same number of passes in every block, so each block ends on the same side.
    for (int width = kStableSortRun; width < blockWidth; width *= 2) {
      MergePass(from, to, start, end, width, after, ahead);
      std::swap(from, to);
    }
  }
  for (int width = kStableSortBlock; width < count; width *= 2) {
    MergePass(from, to, 0, count, width, after, ahead);
    std::swap(from, to);
  }
  if (from != items) std::move(from, from + count, items);
}

// Sorts items[0, count) with a buffer of (count + 1) / 2 items: each half with the buffer, then
// the left half moved into the buffer and merged back from the front (the output never passes the
// next item of the right half, which stays in place once the buffer is used up).
template <class T, class After, class Ahead>
void SortHalves(T* items, int count, T* buffer, const After& after, const Ahead& ahead) {
  if (count <= kStableSortRun) return InsertionSort(items, items + count, after);
  const int left = (count + 1) / 2;
  SortWithBuffer(items, left, buffer, after, ahead);
  SortWithBuffer(items + left, count - left, buffer, after, ahead);
  if (!after(items[left - 1], items[left])) return;
  T* a = buffer;
  T* const aEnd = std::move(items, items + left, buffer);
  T* b = items + left;
  ahead(a, aEnd);
  ahead(b, items + count);
  T* out = MergeFronts(a, aEnd, b, items + count, items, after, ahead);
  std::move(a, aEnd, out);
}

}  // namespace stable_sort_detail

// The sort with the caller's buffer of at least (count + 1) / 2 items (their values are left
// unspecified). ahead(next, end), when given, is called in the merges with a run's front as the
// run advances (next is end once it is used up) and may fetch into the cache what comparisons of
// items a little past it will read: items pointing to data spread over memory (a user's compare
// reading each item's object) otherwise wait on memory at every comparison once the data outgrows
// the cache. It must not change the items.
template <class T, class Compare, class Ahead = stable_sort_detail::TNothingAhead>
void StableMergeSort(T* items, int count, const Compare& compare, bool ascending, T* buffer, const Ahead& ahead = {}) {
  if (count < 2) return;
  // after(a, b): a goes after b in the order asked for; one instance per direction.
  if (ascending)
    stable_sort_detail::SortHalves(items, count, buffer, [&compare](const T& a, const T& b) { return compare(a, b) > 0; },
                                   ahead);
  else
    stable_sort_detail::SortHalves(items, count, buffer, [&compare](const T& a, const T& b) { return compare(a, b) < 0; },
                                   ahead);
}

template <class T, class Compare>
void StableMergeSort(T* items, int count, const Compare& compare, bool ascending) {
  if (count < 2) return;
  std::vector<T> buffer(static_cast<size_t>(count + 1) / 2);
  StableMergeSort(items, count, compare, ascending, buffer.data());
}

class TObjectList : public TClipBoardAble, public IReadOnlyObjectList {
  VT_CLASS(TObjectList, TClipBoardAble)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;

  // Owning.
  TObjectList() = default;
  // Shared: the items belong elsewhere.
  static TObjectList* CreateShared();
  // Clear only: the items are never freed here.
  ~TObjectList() override;
  TObjectList(const TObjectList&) = delete;
  TObjectList& operator=(const TObjectList&) = delete;

  bool Shared() const { return FShared; }

  int Add(TObject* item);
  // Items fromIndex..toIndex of source (fromIndex <= toIndex, both below its count: asserted).
  void AddRange(const TObjectList* source, int fromIndex, int toIndex);
  // Appends count references; returns the former count.
  int AddItems(TObject* const* items, int count);
  void Insert(int index, TObject* item);
  // Removes the reference (the item is not freed).
  void Delete(int index);
  // Removes the first occurrence (not freed); its former index or -1.
  int Remove(TObject* item);
  void Exchange(int index1, int index2);
  // Both items must be in the list (EListError otherwise).
  void ExchangeObjects(TObject* item1, TObject* item2);
  // Takes the item out and inserts it at newIndex, or appends it when newIndex is not below the
  // count after the removal.
  void Move(int curIndex, int newIndex);
  void MoveIndexToEnd(int index);
  void MoveToEnd(TObject* item);
  int IndexOf(const TObject* item) const;
  // The index of the occurrence of item nearest to hint, searched outward from it (hint, then
  // hint + 1, hint - 1, ...), or -1: as fast as IndexOf where the item may lie anywhere, and much
  // faster where it is known to lie near a position.
  int IndexOfNear(const TObject* item, int hint) const;
  bool Contains(const TObject* item) const { return IndexOf(item) >= 0; }

  TObject* Items(int index) const;
  void SetItems(int index, TObject* item);
  TObject* operator[](int index) const { return Items(index); }
  TObject* GetItem(int index) const override { return Items(index); }
  int Count() const override { return FCount; }
  int Capacity() const { return static_cast<int>(FItems.size()); }
  // Removes and returns the last item; nil when empty.
  TObject* Pop();
  bool Empty() const { return FCount == 0; }
  // Removes the nil entries, keeping the order of the others.
  void Pack();

  // Count and capacity to 0; nothing is freed.
  void Clear();
  void ClearKeepCapacity();
  // Exactly n entries (EListError when n is below the count).
  void SetCapacity(int n);
  // New slots nil; a negative n counts as 0; shrinking frees nothing.
  void SetCount(int n);
  void SetCountNoInit(int n) { SetCount(n); }

  // Shared list: EListErrorSharedViolation "%s is a SHARED list, item destruction is NOT allowed."
  void DeleteAndFree(int index);
  // Frees every item from the last down (an item's destructor may remove others), then Clear.
  void Clean();
  // Nothing for nil; else Clean, then frees the list.
  static void CleanFree(TObjectList* list);

  // Stable merge sort. The items are sorted in a copy that replaces them only once the sort is
  // through: a comparison that raises partway (a user's handler) leaves the list as it was, where
  // a merge in place would leave some items only in its buffer and others twice in the list.
  void Sort(const TObjectListSortCompare& compare, bool ascending = true);
  // The same with the comparison inlined (a lambda or function object).
  template <class Compare>
  void Sort(const Compare& compare, bool ascending = true) {
    if (FCount < 2) return;
    std::vector<TObject*> sorted = SortCopy();
    StableMergeSort(sorted.data(), FCount, compare, ascending, sorted.data() + FCount);
    std::copy(sorted.begin(), sorted.begin() + FCount, FItems.begin());
  }
  // keyOf is called once per item, in list order. Text keys compare ignoring case. groupList, when
  // given, receives for every item (at its index before the sort) the number of its group of
  // equal keys, counted from 0 in sorted order.
  void SortByStringKey(const std::function<String(TObject*)>& keyOf, bool ascending, TIntegerList* groupList);
  void SortByFloatKey(const std::function<double(TObject*)>& keyOf, bool ascending, TIntegerList* groupList);

  // Nil source: empty. A shared plain TObjectList source makes this plain list share its
  // references; otherwise a round trip that rebuilds every persistent item as a new object. The
  // class is checked before anything is emptied.
  void Assign(TPersistent* source) override;
  void WriteToFiler(TVirtualWriter* writer) override;
  // The list is emptied (cleaned when owning), becomes owning and holds the items read.
  void ReadFromFiler(TVirtualReader* reader) override;
  void ReadFromFilerWithHook(TVirtualReader* reader, const TObjectListHook& hook);

  TObject* const* begin() const { return FItems.data(); }
  TObject* const* end() const { return FItems.data() + FCount; }

 private:
  void CheckIndex(int index) const;
  void CheckNotShared() const;
  void Grow();
  // The items followed by room for a sort's buffer.
  std::vector<TObject*> SortCopy() const;
  template <class Wrapper, class KeyOf>
  void SortByKey(const KeyOf& keyOf, bool ascending, TIntegerList* groupList);
  std::vector<TObject*> FItems;  // size() is the capacity
  int FCount = 0;
  bool FShared = false;
};

// Signed 32-bit values. Its enumerator (range-for) runs from the last value down to the first.
class TIntegerList : public TClipBoardAble {
  VT_CLASS(TIntegerList, TClipBoardAble)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  int Add(int32_t value);
  void Insert(int index, int32_t value);
  void Delete(int index);
  void Exchange(int index1, int index2);
  void Move(int curIndex, int newIndex);
  int32_t Items(int index) const;
  void SetItems(int index, int32_t value);
  int32_t operator[](int index) const { return Items(index); }
  int Count() const { return FCount; }
  int Capacity() const { return static_cast<int>(FItems.size()); }
  void SetCapacity(int n);
  void SetCount(int n);
  void Clear();

  auto begin() const { return std::make_reverse_iterator(FItems.begin() + FCount); }
  auto end() const { return std::make_reverse_iterator(FItems.begin()); }

  // Nil clears; TIntegerList copies; TInt64List copies the low 32 bits of each value; anything
  // else: EConvertError "<class>.Assign : got wrong class type !".
  void Assign(TPersistent* source) override;
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;

 private:
  friend class TInt64List;
  std::vector<int32_t> FItems;
  int FCount = 0;
};

class TInt64List : public TClipBoardAble {
  VT_CLASS(TInt64List, TClipBoardAble)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  int Add(int64_t value);
  void Delete(int index);
  int64_t Items(int index) const;
  void SetItems(int index, int64_t value);
  int64_t operator[](int index) const { return Items(index); }
  int Count() const { return FCount; }
  int Capacity() const { return static_cast<int>(FItems.size()); }
  void SetCapacity(int n);
  void SetCount(int n);
  void Clear();
  // The last value, removed; 0 when empty.
  int64_t Pop();

  // The values joined by ';' / cut at ';' (and ',').
  String AsText() const { return GetDelimitedText(u';'); }
  void SetAsText(const String& text) { SetDelimitedText(u';', text); }
  // Cut at every separator and also at ',' and ';'; an empty field gives 0; a field that is not an
  // integer raises EConvertError (the values before it stay).
  void SetDelimitedText(Char separator, const String& text);
  String GetDelimitedText(Char separator) const;

  // Nil clears; TInt64List copies; TIntegerList copies sign-extended; anything else:
  // EConvertError "<class>.Assign: got wrong class type !".
  void Assign(TPersistent* source) override;
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;

 private:
  friend class TIntegerList;
  std::vector<int64_t> FItems;
  int FCount = 0;
};

class TDoubleList : public TClipBoardAble {
  VT_CLASS(TDoubleList, TClipBoardAble)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  int Add(double value);
  double Items(int index) const;
  void SetItems(int index, double value);
  double operator[](int index) const { return Items(index); }
  int Count() const { return FCount; }
  int Capacity() const { return static_cast<int>(FItems.size()); }
  void SetCapacity(int n);
  void SetCount(int n);
  void Clear();

  // Nil clears; TDoubleList copies; anything else: EConvertError "<class>.Assign : got wrong class
  // type !".
  void Assign(TPersistent* source) override;
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;

 private:
  std::vector<double> FItems;
  int FCount = 0;
};

// Database row identifiers over an owned TInt64List.
class TID64List : public TClipBoardAble {
  VT_CLASS(TID64List, TClipBoardAble)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  TID64List();
  ~TID64List() override;
  TID64List(const TID64List&) = delete;
  TID64List& operator=(const TID64List&) = delete;

  TInt64List* List() const { return FList; }
  int Add(TID64 id) { return FList->Add(id.ID); }
  TID64 Items(int index) const { return TID64{FList->Items(index)}; }
  int Count() const { return FList->Count(); }

  // From a TID64List: its inner list; any other source goes to the inner list's Assign.
  void Assign(TPersistent* source) override;
  void WriteToFiler(TVirtualWriter* writer) override { FList->WriteToFiler(writer); }
  void ReadFromFiler(TVirtualReader* reader) override { FList->ReadFromFiler(reader); }

 private:
  TInt64List* FList;
};

// The process-wide pool of spare TID64List objects (last in, first out, under one lock). Taking
// from an empty pool makes a new list; the caller owns what it takes.
TID64List* TakeID64ListFromPool();
void PutID64ListInPool(TID64List* list);

// Start-up: registers TObjectList, TIntegerList, TID64List, TInt64List and TDoubleList by name.
// Shut-down: drains the pool.
void InitXLists();
void FiniXLists();

}  // namespace vt
