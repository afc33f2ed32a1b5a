// XCollections: the system's generic containers, instantiated where they are used: an array list
// (`TSimpleList`), an owning object list (`TSimpleObjectList`), a list of named values
// (`TSimpleNamedList`), a ring-buffer queue (`TSimpleQueue`), a doubly linked list
// (`TSimpleLinkedList`) and a persistent object list with notification hooks
// (`TGenericObjectList`). The unit also holds the helpers every instance shares: the index and
// unbalanced-operation errors, block moves on arrays of fixed-size elements and the index
// quicksort `QuickSortIndexed`.
//
// The containers are small on purpose: no locking (their users guard them), no change events,
// bounds checks on every operation that takes an index from outside (EListError "List index out
// of bounds (%d)", the container unchanged), and growth to capacity * 2 + 8 when an addition
// finds the array full. The capacity is observable and kept exactly as those rules say.
#pragma once

#include <algorithm>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "Libraries/XLists.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Types.h"

namespace vt {

// A callable comparing two values: negative, zero or positive.
template <class T>
using TCompareFunc = std::function<int(const T&, const T&)>;
// A callable taking a value by reference.
template <class T>
using TVarProc = std::function<void(T&)>;

// ---- shared helpers

// EListError "List index out of bounds (%d)" with the offending index.
[[noreturn]] void RaiseListIndexOutOfBounds(int index);
// EListError "Unbalanced operation: %s" with the operation's name ("DeQueue", ...).
[[noreturn]] void RaiseUnbalancedOperation(const String& operation);

// Linear search by reference in an array of pointers; -1 when absent.
int IndexOfPointer(const void* const* items, const void* value, int count);
// Swaps two elements of `size` bytes (nothing when a and b are the same address).
void SwapElements(void* a, void* b, size_t size);
// Moves the element at fromIndex to toIndex, shifting those between one place towards fromIndex.
void ArrayMoveItem(void* items, int fromIndex, int toIndex, size_t size);
// Moves the elements index+1..last down one place and zero-fills element `last`.
void ArrayDeleteItem(void* items, int index, int last, size_t size);
// Moves the elements index..last-1 up one place and zero-fills element `index`.
void ArrayInsertSlot(void* items, int index, int last, size_t size);

// Compares or exchanges the elements at two indexes of whatever is being sorted.
using TIndexCompare = std::function<int(int, int)>;
using TIndexExchange = std::function<void(int, int)>;

// Sorts the positions low..high of any container that can compare and exchange two positions,
// without copying elements. The pivot is an index that follows its element when it is exchanged.
// Not stable: two equal elements may be exchanged.
void QuickSortIndexed(int low, int high, const TIndexCompare& compare, const TIndexExchange& exchange,
                      bool ascending = true);

// The comparison of names in TSimpleNamedList and of text keys in the object lists:
// CompareTextFast of the string toolbox.
int CompareNamesIgnoringCase(const String& a, const String& b);

// Writes the object list record of count references (as a temporary shared object list would).
void WriteArrayAsObjectList(TObject* const* items, TVirtualWriter* writer, int count);

[[noreturn]] void RaiseListCapacityOutOfBounds(int capacity);

// Growth rule of every container of this unit: twice the capacity plus 8, held at the largest
// count a list holds (2^31 - 1, where the sum ran negative); a list that large cannot grow
// (EListError "List capacity out of bounds (%d)").
inline int GrowCapacity(int capacity) {
  constexpr int kMax = 0x7FFFFFFF;
  if (capacity >= kMax) RaiseListCapacityOutOfBounds(capacity);
  return capacity > (kMax - 8) / 2 ? kMax : capacity * 2 + 8;
}

namespace detail {
// Takes the element at `from` out and puts it at `to`, shifting those between.
template <class V>
void MoveSlot(std::vector<V>& items, int from, int to) {
  if (from < to)
    std::rotate(items.begin() + from, items.begin() + from + 1, items.begin() + to + 1);
  else if (from > to)
    std::rotate(items.begin() + to, items.begin() + from, items.begin() + from + 1);
}
}  // namespace detail

// ---- TSimpleList<T>: an array list of values.

template <class T>
class TSimpleList {
 public:
  TSimpleList() = default;
  virtual ~TSimpleList() = default;

  int Count() const { return FCount; }
  int Capacity() const { return static_cast<int>(FItems.size()); }

  // Appends; returns the index.
  int Add(T value) {
    Grow();
    FItems[FCount] = std::move(value);
    return FCount++;
  }
  // index 0..Count; opens a cleared slot by moving the tail up one element.
  void Insert(int index, T value) {
    if (index < 0 || index > FCount) RaiseListIndexOutOfBounds(index);
    Grow();
    std::move_backward(FItems.begin() + index, FItems.begin() + FCount, FItems.begin() + FCount + 1);
    FItems[index] = std::move(value);
    ++FCount;
  }
  // Clears the slot, moves the elements after it down one and clears the freed last slot.
  void Delete(int index) {
    CheckIndex(index);
    FItems[index] = T{};
    --FCount;
    if (index < FCount) {
      std::move(FItems.begin() + index + 1, FItems.begin() + FCount + 1, FItems.begin() + index);
      FItems[FCount] = T{};
    }
  }
  void Exchange(int index1, int index2) {
    CheckIndex(index1);
    CheckIndex(index2);
    if (index1 != index2) std::swap(FItems[index1], FItems[index2]);
  }
  // Takes the element out and puts it at newIndex, shifting those between.
  void Move(int oldIndex, int newIndex) {
    CheckIndex(oldIndex);
    CheckIndex(newIndex);
    detail::MoveSlot(FItems, oldIndex, newIndex);
  }

  const T& Items(int index) const {
    CheckIndex(index);
    return FItems[index];
  }
  T& Items(int index) {
    CheckIndex(index);
    return FItems[index];
  }
  const T& GetItem(int index) const { return Items(index); }
  void SetItem(int index, T value) { Items(index) = std::move(value); }
  const T& operator[](int index) const { return Items(index); }
  T& operator[](int index) { return Items(index); }

  // First index holding a value equal to `value`; -1 when absent.
  int IndexOf(const T& value) const {
    for (int i = 0; i < FCount; ++i)
      if (FItems[i] == value) return i;
    return -1;
  }

  // Capacity and count to 0 (the array is released).
  void Clear() {
    std::vector<T>().swap(FItems);
    FCount = 0;
  }
  // Resizes the array to n elements, cutting the count down to n when larger.
  void SetCapacity(int n) {
    if (n < 0) RaiseListIndexOutOfBounds(n);
    if (n < FCount) FCount = n;
    FItems.resize(static_cast<size_t>(n));
  }
  // Grows the capacity to n when needed, then sets the count (dropped slots are cleared).
  void SetCount(int n) {
    if (n < 0) RaiseListIndexOutOfBounds(n);
    if (n > Capacity()) FItems.resize(static_cast<size_t>(n));
    for (int i = n; i < FCount; ++i) FItems[i] = T{};
    FCount = n;
  }

  // Ascending by compare, through QuickSortIndexed (not stable).
  void QuickSort(const TCompareFunc<T>& compare) {
    if (FCount <= 1) return;
    QuickSortIndexed(
        0, FCount - 1, [&](int a, int b) { return compare(FItems[a], FItems[b]); },
        [&](int a, int b) {
          if (a != b) std::swap(FItems[a], FItems[b]);
        });
  }

  void ForEach(const TVarProc<T>& proc) {
    for (int i = 0; i < FCount; ++i) proc(FItems[i]);
  }

  // Range-for over the elements, first to last.
  T* begin() { return FItems.data(); }
  T* end() { return FItems.data() + FCount; }
  const T* begin() const { return FItems.data(); }
  const T* end() const { return FItems.data() + FCount; }

 protected:
  void CheckIndex(int index) const {
    if (index < 0 || index >= FCount) RaiseListIndexOutOfBounds(index);
  }
  void Grow() {
    if (FCount == Capacity()) FItems.resize(static_cast<size_t>(GrowCapacity(Capacity())));
  }
  std::vector<T> FItems;  // size() is the capacity; slots from FCount on hold T{}
  int FCount = 0;
};

// ---- TSimpleObjectList<T>: an owning list of objects (T a class). Freeing the list, Clear,
// SetCount, SetCapacity and SetItem free the objects they drop; Extract hands one back unfreed.
// With T a persistent class the list persists as the object list record (only T and its
// subclasses are rebuilt from stored data).

template <class T>
class TSimpleObjectList {
 public:
  TSimpleObjectList() = default;
  virtual ~TSimpleObjectList() { Clear(); }
  TSimpleObjectList(const TSimpleObjectList&) = delete;
  TSimpleObjectList& operator=(const TSimpleObjectList&) = delete;

  int Count() const { return FCount; }
  int Capacity() const { return static_cast<int>(FItems.size()); }

  int Add(T* value) {
    Grow();
    FItems[FCount] = value;
    return FCount++;
  }
  void Insert(int index, T* value) {
    if (index < 0 || index > FCount) RaiseListIndexOutOfBounds(index);
    Grow();
    std::move_backward(FItems.begin() + index, FItems.begin() + FCount, FItems.begin() + FCount + 1);
    FItems[index] = value;
    ++FCount;
  }
  T* Items(int index) const {
    CheckIndex(index);
    return FItems[index];
  }
  T* GetItem(int index) const { return Items(index); }
  T* operator[](int index) const { return Items(index); }
  T* First() const { return Items(0); }
  T* Last() const { return Items(FCount - 1); }
  // By reference; -1 when absent.
  int IndexOf(const T* value) const {
    for (int i = 0; i < FCount; ++i)
      if (FItems[i] == value) return i;
    return -1;
  }

  // Stores value and frees the object it replaces (storing the same object again frees nothing).
  void SetItem(int index, T* value) {
    CheckIndex(index);
    T* old = FItems[index];
    FItems[index] = value;
    if (old != value) delete old;
  }
  // Removes the object from the list without freeing it and returns it.
  T* Extract(int index) {
    CheckIndex(index);
    T* item = FItems[index];
    --FCount;
    std::move(FItems.begin() + index + 1, FItems.begin() + FCount + 1, FItems.begin() + index);
    FItems[FCount] = nullptr;
    return item;
  }
  // The same for an object found by IndexOf; nothing (null) when absent.
  T* Extract(T* value) {
    const int index = IndexOf(value);
    return index < 0 ? nullptr : Extract(index);
  }
  // Empties the list without freeing anything (the caller takes the objects over).
  void ExtractAll() {
    std::fill(FItems.begin(), FItems.begin() + FCount, nullptr);
    FCount = 0;
  }
  void Exchange(int index1, int index2) {
    CheckIndex(index1);
    CheckIndex(index2);
    std::swap(FItems[index1], FItems[index2]);
  }
  void Move(int oldIndex, int newIndex) {
    CheckIndex(oldIndex);
    CheckIndex(newIndex);
    detail::MoveSlot(FItems, oldIndex, newIndex);
  }

  // Growing fills the new slots with nil; shrinking frees the objects from the last down to n.
  void SetCount(int n) {
    if (n < 0) RaiseListIndexOutOfBounds(n);
    if (n > Capacity()) FItems.resize(static_cast<size_t>(n), nullptr);
    while (FCount > n) {
      // The slot is emptied before the object goes, so a destructor sees a consistent list.
      T* item = FItems[--FCount];
      FItems[FCount] = nullptr;
      delete item;
    }
    FCount = n;
  }
  // Below the count it first shrinks with SetCount, then resizes the array to n elements.
  void SetCapacity(int n) {
    if (n < 0) RaiseListIndexOutOfBounds(n);
    if (n < FCount) SetCount(n);
    FItems.resize(static_cast<size_t>(n), nullptr);
  }
  void Clear() {
    SetCount(0);
    std::vector<T*>().swap(FItems);
  }

  void QuickSort(const TCompareFunc<T*>& compare) {
    if (FCount <= 1) return;
    QuickSortIndexed(
        0, FCount - 1, [&](int a, int b) { return compare(FItems[a], FItems[b]); },
        [&](int a, int b) { std::swap(FItems[a], FItems[b]); });
  }

  T* const* begin() const { return FItems.data(); }
  T* const* end() const { return FItems.data() + FCount; }

  void WriteToFiler(TVirtualWriter* writer) const {
    std::vector<TObject*> items(FItems.begin(), FItems.begin() + FCount);
    WriteArrayAsObjectList(items.data(), writer, FCount);
  }
  void WriteToFiler(StringView objectName, TVirtualWriter* writer) const {
    writer->WriteObjectBegin(objectName);
    WriteToFiler(writer);
    writer->WriteObjectEnd();
  }
  // Clear, then the objects of the record are appended (those read before an error stay).
  void ReadFromFiler(TVirtualReader* reader) {
    Clear();
    ReadObjectListFromFiler(
        reader, [this](TObject* item) { Add(dynamic_cast<T*>(item)); }, nullptr, T::StaticClass());
  }
  void ReadFromFiler(StringView objectName, TVirtualReader* reader) {
    reader->ReadObjectBegin(objectName);
    ReadFromFiler(reader);
    reader->ReadObjectEnd();
  }

 protected:
  void CheckIndex(int index) const {
    if (index < 0 || index >= FCount) RaiseListIndexOutOfBounds(index);
  }
  void Grow() {
    if (FCount == Capacity()) FItems.resize(static_cast<size_t>(GrowCapacity(Capacity())), nullptr);
  }

  std::vector<T*> FItems;
  int FCount = 0;
};

// ---- TSimpleNamedList<T>: a list of (name, value) items.

template <class T>
struct TSimpleNamedItem {
  String Name;
  T Value{};
};

template <class T>
class TSimpleNamedList : public TSimpleList<TSimpleNamedItem<T>> {
  using Base = TSimpleList<TSimpleNamedItem<T>>;

 public:
  int Add(const String& name, T value) { return Base::Add(TSimpleNamedItem<T>{name, std::move(value)}); }
  using Base::Add;

  // The first item whose name equals `name` ignoring case; -1 when none.
  int IndexOfName(const String& name) const {
    for (int i = 0; i < this->FCount; ++i) {
      const String& n = this->FItems[i].Name;
      if (&n == &name || CompareNamesIgnoringCase(n, name) == 0) return i;
    }
    return -1;
  }

  const String& GetNames(int index) const { return this->Items(index).Name; }
  void SetNames(int index, const String& name) { this->Items(index).Name = name; }
  const T& GetValueFromIndex(int index) const { return this->Items(index).Value; }
  T& ValueFromIndex(int index) { return this->Items(index).Value; }
  void SetValueFromIndex(int index, T value) { this->Items(index).Value = std::move(value); }

  // Ascending by name, ignoring case (QuickSortIndexed, not stable).
  void Sort() {
    this->QuickSort([](const TSimpleNamedItem<T>& a, const TSimpleNamedItem<T>& b) {
      return CompareNamesIgnoringCase(a.Name, b.Name);
    });
  }
};

// ---- TSimpleQueue<T>: a first-in first-out ring buffer.

template <class T>
class TSimpleQueue {
 public:
  int Count() const { return FCount; }
  int Capacity() const { return static_cast<int>(FItems.size()); }

  // When full, grows to capacity * 2 + 8 keeping the queued order; stores at the head.
  void EnQueue(T value) {
    if (FCount == Capacity()) {
      std::vector<T> grown(static_cast<size_t>(GrowCapacity(Capacity())));
      for (int i = 0; i < FCount; ++i) grown[i] = std::move(FItems[(FTail + i) % Capacity()]);
      FItems.swap(grown);
      FTail = 0;
      FHead = FCount;
    }
    FItems[FHead] = std::move(value);
    FHead = (FHead + 1) % Capacity();
    ++FCount;
  }
  // The oldest element; EListError "Unbalanced operation: DeQueue" when empty.
  T DeQueue() {
    if (FCount == 0) RaiseUnbalancedOperation(u"DeQueue");
    T value = std::move(FItems[FTail]);
    FItems[FTail] = T{};
    FTail = (FTail + 1) % Capacity();
    --FCount;
    return value;
  }
  // The oldest element without removing it; the same error when empty.
  const T& Peek() const {
    if (FCount == 0) RaiseUnbalancedOperation(u"Peek");
    return FItems[FTail];
  }
  // Releases the array; head, tail and count to 0.
  void Clear() {
    std::vector<T>().swap(FItems);
    FHead = FTail = FCount = 0;
  }

 private:
  std::vector<T> FItems;
  int FHead = 0;  // next write
  int FTail = 0;  // next read
  int FCount = 0;
};

// ---- TSimpleLinkedList<T> and its items. An item belongs to at most one list (its Owner);
// freeing an item first takes it out of its list, and freeing or clearing a list frees its items.

template <class T>
class TSimpleLinkedList;

template <class T>
class TSimpleLinkedItem {
 public:
  explicit TSimpleLinkedItem(T value) : FValue(std::move(value)) {}
  virtual ~TSimpleLinkedItem() { Extract(); }
  TSimpleLinkedItem(const TSimpleLinkedItem&) = delete;
  TSimpleLinkedItem& operator=(const TSimpleLinkedItem&) = delete;

  TSimpleLinkedList<T>* Owner() const { return FOwner; }
  TSimpleLinkedItem* Prev() const { return FPrev; }
  TSimpleLinkedItem* Next() const { return FNext; }
  T& Value() { return FValue; }
  const T& Value() const { return FValue; }
  void SetValue(T value) { FValue = std::move(value); }

  // Takes the item out of its list (nothing when it has none); the item is not freed.
  void Extract() {
    if (!FOwner) return;
    --FOwner->FCount;
    Unlink();
    FOwner = nullptr;
  }
  // Links this item before / after `item`, in item's list (leaving its own list when another).
  void InsertBefore(TSimpleLinkedItem* item) {
    if (item == this) return;
    Join(item->FOwner);
    FPrev = item->FPrev;
    FNext = item;
    if (FPrev) FPrev->FNext = this; else FOwner->FFirst = this;
    item->FPrev = this;
  }
  void InsertAfter(TSimpleLinkedItem* item) {
    if (item == this) return;
    Join(item->FOwner);
    FPrev = item;
    FNext = item->FNext;
    if (FNext) FNext->FPrev = this; else FOwner->FLast = this;
    item->FNext = this;
  }
  // Links this item at the front / back of `list`.
  void AddFirst(TSimpleLinkedList<T>* list) {
    if (list->FFirst) {
      InsertBefore(list->FFirst);
    } else {
      Join(list);
      list->FFirst = list->FLast = this;
    }
  }
  void AddLast(TSimpleLinkedList<T>* list) {
    if (list->FLast) {
      InsertAfter(list->FLast);
    } else {
      Join(list);
      list->FFirst = list->FLast = this;
    }
  }

 private:
  friend class TSimpleLinkedList<T>;
  // Joins `list` unlinked: counted when coming from elsewhere, only unlinked when already in it.
  void Join(TSimpleLinkedList<T>* list) {
    if (FOwner == list) {
      Unlink();
      return;
    }
    Extract();
    FOwner = list;
    ++list->FCount;
  }
  void Unlink() {
    if (FPrev) FPrev->FNext = FNext; else FOwner->FFirst = FNext;
    if (FNext) FNext->FPrev = FPrev; else FOwner->FLast = FPrev;
    FPrev = FNext = nullptr;
  }

  TSimpleLinkedList<T>* FOwner = nullptr;
  TSimpleLinkedItem* FPrev = nullptr;
  TSimpleLinkedItem* FNext = nullptr;
  T FValue;
};

template <class T>
class TSimpleLinkedList {
 public:
  using TItem = TSimpleLinkedItem<T>;
  TSimpleLinkedList() = default;
  virtual ~TSimpleLinkedList() { Clear(); }
  TSimpleLinkedList(const TSimpleLinkedList&) = delete;
  TSimpleLinkedList& operator=(const TSimpleLinkedList&) = delete;

  TItem* First() const { return FFirst; }
  TItem* Last() const { return FLast; }
  int Count() const { return FCount; }

  // Create an item holding value, link it at the front / back and return it (owned by the list).
  TItem* AddFirst(T value) {
    auto* item = new TItem(std::move(value));
    item->AddFirst(this);
    return item;
  }
  TItem* AddLast(T value) {
    auto* item = new TItem(std::move(value));
    item->AddLast(this);
    return item;
  }
  // Take the first / last item out (the caller owns it); null when empty.
  TItem* ExtractFirst() {
    TItem* item = FFirst;
    if (item) item->Extract();
    return item;
  }
  TItem* ExtractLast() {
    TItem* item = FLast;
    if (item) item->Extract();
    return item;
  }
  // Frees the first item until the list is empty.
  void Clear() {
    while (FFirst) delete FFirst;
  }

 private:
  friend class TSimpleLinkedItem<T>;
  TItem* FFirst = nullptr;
  TItem* FLast = nullptr;
  int FCount = 0;
};

// ---- TGenericObjectList<T>: a persistent list of objects of class T (a TVirtualConstructedObject)
// that tells its subclass of every item added (ItemAdded) and of every item about to go when the
// count shrinks (ItemRemoving). It owns its items unless Flags holds golfSharedObjects. Its
// enumerator (range-for) runs from the last item down to the first. A concrete subclass declares
// its class metadata (VT_CLASS) to be registered and stored under its own name.
//
// C++ runs a base destructor after the subclass is gone, so the destructor does not reach a
// subclass's ItemRemoving: a subclass that needs it calls Clear in its own destructor.

enum TGenericObjectListFlag : unsigned { golfSharedObjects = 1 };
using TGenericObjectListFlags = unsigned;

template <class T>
class TGenericObjectList : public TClipBoardAble, public IReadOnlyObjectList {
 public:
  using TClipBoardAble::WriteToFiler;
  TGenericObjectList() = default;
  // Frees the owned items, last first, as Clear would, without the removal hook: called from here
  // through Clear, the hook is the base's, which does nothing, and GCC 12 at -O3 was seen calling
  // a subclass's override instead, after the subclass's members were destroyed.
  ~TGenericObjectList() override {
    if (!(FFlags & golfSharedObjects))
      for (int i = FCount - 1; i >= 0; --i) delete FItems[i];
  }
  TGenericObjectList(const TGenericObjectList&) = delete;
  TGenericObjectList& operator=(const TGenericObjectList&) = delete;

  TGenericObjectListFlags Flags() const { return FFlags; }
  void SetFlags(TGenericObjectListFlags flags) { FFlags = flags; }

  int Add(T* value) {
    if (FCount == Capacity()) FItems.resize(static_cast<size_t>(GrowCapacity(Capacity())), nullptr);
    FItems[FCount] = value;
    const int index = FCount++;
    ItemAdded(value);
    return index;
  }
  T* GetItem(int index) const override {
    if (index < 0 || index >= FCount) RaiseListIndexOutOfBounds(index);
    return FItems[index];
  }
  T* Items(int index) const { return GetItem(index); }
  T* operator[](int index) const { return GetItem(index); }
  int Count() const override { return FCount; }
  int Capacity() const { return static_cast<int>(FItems.size()); }
  int IndexOf(const T* value) const {
    for (int i = 0; i < FCount; ++i)
      if (FItems[i] == value) return i;
    return -1;
  }

  // Growing fills nil; shrinking, from the last item down to n: ItemRemoving, then the item is
  // freed unless the objects are shared.
  void SetCount(int n) {
    if (n < 0) RaiseListIndexOutOfBounds(n);
    if (n > Capacity()) FItems.resize(static_cast<size_t>(n), nullptr);
    while (FCount > n) {
      T* item = FItems[FCount - 1];
      ItemRemoving(item);
      FItems[--FCount] = nullptr;
      if (!(FFlags & golfSharedObjects)) delete item;
    }
    FCount = n;
  }
  void SetCapacity(int n) {
    if (n < 0) RaiseListIndexOutOfBounds(n);
    if (n < FCount) SetCount(n);
    FItems.resize(static_cast<size_t>(n), nullptr);
  }
  void Clear() { SetCount(0); }

  auto begin() const { return std::make_reverse_iterator(FItems.begin() + FCount); }
  auto end() const { return std::make_reverse_iterator(FItems.begin()); }

  void WriteToFiler(TVirtualWriter* writer) override { WriteObjectListToFiler(writer, this); }
  void ReadFromFiler(TVirtualReader* reader) override { ReadFromFiler(u"", reader, nullptr); }
  void ReadFromFiler(StringView objectName, TVirtualReader* reader) override {
    ReadFromFiler(objectName, reader, nullptr);
  }
  // afterCreated (optional) runs on each new item before it reads its data.
  void ReadFromFiler(StringView objectName, TVirtualReader* reader, const std::function<void(T*)>& afterCreated) {
    reader->ReadObjectBegin(objectName);
    Clear();
    TObjectListHook hook;
    if (afterCreated) hook = [&afterCreated](TObject* item) { afterCreated(dynamic_cast<T*>(item)); };
    ReadObjectListFromFiler(
        reader, [this](TObject* item) { Add(dynamic_cast<T*>(item)); }, hook, T::StaticClass());
    reader->ReadObjectEnd();
  }

 protected:
  virtual void ItemAdded(T* item) { (void)item; }
  virtual void ItemRemoving(T* item) { (void)item; }

 private:
  std::vector<T*> FItems;
  int FCount = 0;
  TGenericObjectListFlags FFlags = 0;
};

}  // namespace vt
