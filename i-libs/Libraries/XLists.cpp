/*
 * Implements growable lists of object pointers, 32- and 64-bit integers and doubles, along with
 * their storage in filer streams. Each of these lists keeps its values in a vector whose size is
 * the capacity, while FCount tells how many slots are in use, so slots past FCount may hold
 * leftovers. The object list stores bare pointers: its destructor leaves the items alive, and
 * freeing them takes an explicit call that a shared list refuses. Readers mirror their writers
 * value by value, so a change to one side of a stored form needs the same change on the other.
 * TID64List wraps a TInt64List, and a pool under a mutex hands such wrappers out again between
 * InitXLists and FiniXLists.
 */
#include "Libraries/XLists.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>

#include "Libraries/XCollections.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE(TObjectList, TClipBoardAble)
VT_IMPLEMENT_CLASS_CREATE(TIntegerList, TClipBoardAble)
VT_IMPLEMENT_CLASS_CREATE(TInt64List, TClipBoardAble)
VT_IMPLEMENT_CLASS_CREATE(TDoubleList, TClipBoardAble)
VT_IMPLEMENT_CLASS_CREATE(TID64List, TClipBoardAble)

namespace {

[[noreturn]] void RaiseBrokenItemPersistence() { throw Exception(u" ObjectList detected a broken item persistence."); }

[[noreturn]] void RaiseCapacityError(int n) { throw EListError(Format(u"List capacity out of bounds (%d)", {n})); }

// Compares the exact class, so a writer derived from TBinaryWriter counts as not binary and gets
// the listed form. The reader test below works the same way, and both sides must agree for a
// stream to be readable.
bool IsBinaryWriter(const TVirtualWriter* writer) { return writer->ClassType() == TBinaryWriter::StaticClass(); }
bool IsBinaryReader(const TVirtualReader* reader) { return reader->ClassType() == TBinaryReader::StaticClass(); }

// A capacity grown to `wanted`, held at the largest count a list holds (2^31 - 1, where the sum ran
// negative); a list that large cannot grow.
int GrownCapacity(int capacity, int64_t wanted) {
  constexpr int kMax = 0x7FFFFFFF;
  if (capacity >= kMax) RaiseCapacityError(capacity);
  // The sum comes in as 64 bits, so it cannot wrap before it is cut: 1,800,000,000 plus a quarter
  // plus 8 is 2,250,000,008, which becomes 2,147,483,647.
  return static_cast<int>(std::min<int64_t>(wanted, kMax));
}

// Growth of the number lists: a quarter plus 8.
int GrowNumbers(int capacity) { return GrownCapacity(capacity, int64_t(capacity) + capacity / 4 + 8); }

// Little-endian raw buffers of the number lists.
template <class T>
RawByteString PackLE(const T* values, int count) {
  RawByteString out(static_cast<size_t>(count) * sizeof(T), '\0');
  for (int i = 0; i < count; ++i) {
    // The bits are taken over into an unsigned type of the same width, since a double cannot be
    // shifted and a negative integer should not bring its sign into the shifts.
    const auto u = std::bit_cast<std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>>(values[i]);
    // Shifting instead of copying memory gives the same bytes on any host: 0x01020304 is stored as
    // 04 03 02 01.
    for (size_t b = 0; b < sizeof(T); ++b) out[i * sizeof(T) + b] = static_cast<char>(u >> (8 * b));
  }
  return out;
}

template <class T>
T UnpackLE(const uint8_t* p) {
  using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
  U u = 0;
  // The cast must come before the shift: a bare byte is promoted to int, which is too narrow for
  // the shifts of 32 to 56 bits that an 8-byte value needs.
  for (size_t b = 0; b < sizeof(T); ++b) u |= static_cast<U>(p[b]) << (8 * b);
  return std::bit_cast<T>(u);
}

// Reads count raw little-endian values after checking that the stream holds them.
template <class T>
std::vector<uint8_t> ReadRawValues(TVirtualReader* reader, int64_t count) {
  CheckStoredCount(reader, count, sizeof(T));
  std::vector<uint8_t> raw(static_cast<size_t>(count) * sizeof(T));
  if (!raw.empty()) reader->Read(u"Values", raw.data(), static_cast<int64_t>(raw.size()));
  return raw;
}

// The number lists' shared index check.
void CheckNumberIndex(int index, int count) {
  if (index < 0 || index >= count) RaiseListIndexOutOfBounds(index);
}

// Shared array mechanics of the number lists (capacity = vector size).
template <class T>
void SetNumberCapacity(std::vector<T>& items, int& count, int n) {
  if (n < 0) RaiseCapacityError(n);
  // A capacity below the count drops the tail instead of being refused: with 10 values, n = 4
  // keeps the first 4. TObjectList::SetCapacity raises an error in that case.
  if (n < count) count = n;
  items.resize(static_cast<size_t>(n));
}

template <class T>
void SetNumberCount(std::vector<T>& items, int& count, int n) {
  // A negative count is taken as 0. Growing past the capacity allocates exactly n slots with no
  // spare room, and lowering the count leaves the storage as it is.
  if (n < 0) n = 0;
  if (n > static_cast<int>(items.size())) items.resize(static_cast<size_t>(n));
  // Slots past the old count can still hold values from before a deletion or a lowered count, so
  // they are zeroed before they become visible.
  for (int i = count; i < n; ++i) items[i] = T{};
  count = n;
}

template <class T>
int AddNumber(std::vector<T>& items, int& count, T value) {
  // Storage grows only when every slot is taken: an empty list gets 8 slots, then 18 (8 + 2 + 8),
  // then 30 (18 + 4 + 8).
  if (count == static_cast<int>(items.size())) items.resize(static_cast<size_t>(GrowNumbers(count)));
  items[count] = value;
  return count++;
}

}  // namespace

// ---- the object list record

void WriteObjectListToFiler(TVirtualWriter* writer, const IReadOnlyObjectList* list) {
  // The record is a version, then a list with one entry per item. An entry is either a boolean
  // with a raw integer, or a class name or class index followed by the item's own data. The reader
  // tells these apart by the type of the next value alone.
  writer->WriteVersion(0);
  writer->WriteListBegin(u"Items");
  std::vector<TClass> classes;
  // A null list is written as an empty one.
  const int count = list ? list->Count() : 0;
  for (int i = 0; i < count; ++i) {
    TObject* item = list->GetItem(i);
    auto* persistent = dynamic_cast<TVirtualConstructedObject*>(item);
    // A null item also lands here, because the cast of null gives null. It is stored as RawValue
    // 0, which the reader turns back into a null entry.
    if (!persistent) {
      writer->WriteBoolean(u"IsObject", false);
      writer->WriteInteger(u"RawValue", static_cast<int64_t>(reinterpret_cast<intptr_t>(item)));
      continue;
    }
    const TClass c = persistent->ClassType();
    // A class name is written only the first time the class occurs, and later items refer to its
    // position in this table. Items of classes A, B, A store "A", "B" and then index 0. The reader
    // rebuilds the table in the same order.
    const auto known = std::find(classes.begin(), classes.end(), c);
    if (known == classes.end()) {
      classes.push_back(c);
      writer->WriteString(u"ClassName", persistent->ClassName());
    } else {
      writer->WriteInteger(u"ClassID", known - classes.begin());
    }
    writer->WriteObjectBegin(u"Item", c);
    persistent->WriteToFiler(writer);
    writer->WriteObjectEnd();
  }
  writer->WriteListEnd();
  writer->WriteVersionEnd();
}

// Builds the items of a record made by WriteObjectListToFiler and passes each one to add, in
// stored order. The type of the next value selects the form of the entry. The hook, if given, sees
// an item after its creation and before its data is read. A null itemClass admits any
// TVirtualConstructedObject.
void ReadObjectListFromFiler(TVirtualReader* reader, const TObjectListAddProc& add, const TObjectListHook& hook,
                             TClass itemClass) {
  const int64_t version = reader->ReadVersion();
  if (version != 0)
    throw EFilerException(Format(u"%s.ReadFromFiler : unknown archive version %d", {u"ObjectList", version}));
  if (!itemClass) itemClass = TVirtualConstructedObject::StaticClass();
  reader->ReadListBegin(u"Items");
  std::vector<TClass> classes;
  while (!reader->EndOfList()) {
    TClass c = nullptr;
    switch (reader->NextValue()) {
      case vaInt8:
      case vaInt16:
      case vaInt32: {
        const int64_t id = reader->ReadInteger(u"ClassID");
        // The index comes from the stream, so it is checked against the names met so far; an entry
        // can only refer back to an earlier one.
        if (id < 0 || id >= static_cast<int64_t>(classes.size())) RaiseBrokenItemPersistence();
        c = classes[static_cast<size_t>(id)];
        break;
      }
      case vaString:
      case vaLString:
      case vaUTF8String: {
        c = FindClassCached(reader->ReadString(u"ClassName"), true);
        // Only classes of the expected kind are ever built from stored names.
        if (!c->InheritsFrom(itemClass) || !c->Create) RaiseBrokenItemPersistence();
        // Added once per stored name and only after the check, which keeps the positions equal to
        // those the writer counted.
        classes.push_back(c);
        break;
      }
      case vaFalse:
      case vaTrue: {
        // Read only to move past it: true and false are handled alike, and the raw value that
        // follows decides.
        reader->ReadBoolean(u"IsObject");
        const int64_t raw = reader->ReadInteger(u"RawValue");
        if (raw == 0) {
          add(nullptr);
        } else if (reader->RawReferencesAllowed) {
          add(reinterpret_cast<TObject*>(static_cast<intptr_t>(raw)));
        } else {
          RaiseBrokenItemPersistence();  // an integer from outside never becomes a reference
        }
        // Continues the while loop, not the switch, so the creation of an object below is skipped
        // for raw entries.
        continue;
      }
      default:
        RaiseBrokenItemPersistence();
    }
    // Held before the check: an object of a class that cannot read itself is freed, not lost.
    std::unique_ptr<TObject> made(c->Create());
    auto* item = dynamic_cast<TVirtualConstructedObject*>(made.get());
    if (!item) RaiseBrokenItemPersistence();
    // From here on no smart pointer holds the item. Both the normal path and the catch block pass
    // it to add, whose receiver takes it over.
    made.release();
    try {
      if (hook) hook(item);
      item->ReadFromFiler(reader);
    } catch (...) {
      // Handed over all the same: whoever frees the list's items frees it and what it holds
      // (a nested list's own items would be out of reach if it were freed here).
      add(item);
      throw;
    }
    add(item);
  }
  reader->ReadListEnd();
}

// ---- TObjectList

TObjectList* TObjectList::CreateShared() {
  auto* list = new TObjectList();
  list->FShared = true;
  return list;
}

// Clear drops only the pointers. Whoever owns the items has to call Clean or CleanFree before the
// list goes, or free them by other means.
TObjectList::~TObjectList() { Clear(); }

void TObjectList::CheckIndex(int index) const {
  if (index < 0 || index >= FCount) RaiseListIndexOutOfBounds(index);
}

// Guards the methods that delete items. It runs before they change anything, so a refused call
// leaves the shared list intact.
void TObjectList::CheckNotShared() const {
  if (FShared) throw EListErrorSharedViolation(ClassName() + u" is a SHARED list, item destruction is NOT allowed.");
}

// Makes room for one more item by adding half the capacity plus 8 when the list is full: 0, 8, 20,
// 38 slots.
void TObjectList::Grow() {
  if (FCount == Capacity())
    FItems.resize(static_cast<size_t>(GrownCapacity(Capacity(), int64_t(Capacity()) + Capacity() / 2 + 8)), nullptr);
}

int TObjectList::Add(TObject* item) {
  Grow();
  FItems[FCount] = item;
  return FCount++;
}

// Both bounds are inclusive, so 2 to 4 adds three items, and an empty range cannot be expressed.
// The source may be this list itself: its storage is looked up anew on each round, and toIndex
// stays fixed while the list grows.
void TObjectList::AddRange(const TObjectList* source, int fromIndex, int toIndex) {
  VT_ASSERT(source && fromIndex <= toIndex && fromIndex >= 0 && toIndex < source->Count());
  for (int i = fromIndex; i <= toIndex; ++i) Add(source->FItems[i]);
}

// Appends a block and returns the index where its first item landed, or the unchanged count if
// there was nothing to add. Storage grows to the exact size needed. The items must not lie in this
// list's own storage, since the resize can move it.
int TObjectList::AddItems(TObject* const* items, int count) {
  const int former = FCount;
  if (count > 0) {
    // Summed in 64 bits so that the int additions below cannot overflow.
    if (int64_t(FCount) + count > 0x7FFFFFFF) RaiseCapacityError(FCount);
    if (FCount + count > Capacity()) FItems.resize(static_cast<size_t>(FCount + count), nullptr);
    std::copy(items, items + count, FItems.begin() + FCount);
    FCount += count;
  }
  return former;
}

void TObjectList::Insert(int index, TObject* item) {
  if (index < 0 || index > FCount) RaiseListIndexOutOfBounds(index);
  // Room is made before the shift, which needs one free slot behind the last item. An index equal
  // to the count is allowed and appends.
  Grow();
  ArrayInsertSlot(FItems.data(), index, FCount, sizeof(TObject*));
  FItems[index] = item;
  ++FCount;
}

// Takes the pointer out without freeing the object; DeleteAndFree does both. The count is lowered
// first, so the shift is given the number of items that remain.
void TObjectList::Delete(int index) {
  CheckIndex(index);
  --FCount;
  ArrayDeleteItem(FItems.data(), index, FCount, sizeof(TObject*));
}

int TObjectList::Remove(TObject* item) {
  const int index = IndexOf(item);
  if (index >= 0) Delete(index);
  return index;
}

void TObjectList::Exchange(int index1, int index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(FItems[index1], FItems[index2]);
}

// An item that is not in the list gives a negative index, which Exchange rejects with an index
// error before anything is swapped.
void TObjectList::ExchangeObjects(TObject* item1, TObject* item2) {
  const int a = IndexOf(item1);
  const int b = IndexOf(item2);
  Exchange(a, b);
}

// newIndex is the position after the removal: in A, B, C, D, moving 0 to 2 gives B, C, A, D. A
// newIndex past the end appends. Equal indexes return before any range check. The deletion frees a
// slot, so putting the item back never needs to grow the storage.
void TObjectList::Move(int curIndex, int newIndex) {
  if (curIndex == newIndex) return;
  CheckIndex(curIndex);
  if (newIndex < 0) RaiseListIndexOutOfBounds(newIndex);
  TObject* item = FItems[curIndex];
  Delete(curIndex);
  if (newIndex < FCount)
    Insert(newIndex, item);
  else
    Add(item);
}

void TObjectList::MoveIndexToEnd(int index) {
  if (index < 0) RaiseListIndexOutOfBounds(index);
  // An index at or past the last item is quietly accepted, since there is nothing to move; only a
  // negative one raises an error.
  if (index >= FCount - 1) return;
  ArrayMoveItem(FItems.data(), index, FCount - 1, sizeof(TObject*));
}

void TObjectList::MoveToEnd(TObject* item) {
  const int index = IndexOf(item);
  if (index >= 0) MoveIndexToEnd(index);
}

int TObjectList::IndexOf(const TObject* item) const {
  return IndexOfPointer(reinterpret_cast<const void* const*>(FItems.data()), item, FCount);
}

// Searches outwards from the hint, which is quick when an item has moved only a little. With 10
// items and hint 3 the order is 3, 4, 2, 5, 1, 6, 0, 7, 8, 9, so at equal distance the higher
// index wins. A hint out of range is clamped to the nearest end.
int TObjectList::IndexOfNear(const TObject* item, int hint) const {
  if (FCount == 0) return -1;
  hint = std::clamp(hint, 0, FCount - 1);
  if (FItems[hint] == item) return hint;
  const int reach = std::max(hint, FCount - 1 - hint);
  for (int d = 1; d <= reach; ++d) {
    if (hint + d < FCount && FItems[hint + d] == item) return hint + d;
    if (hint - d >= 0 && FItems[hint - d] == item) return hint - d;
  }
  return -1;
}

TObject* TObjectList::Items(int index) const {
  CheckIndex(index);
  return FItems[index];
}

void TObjectList::SetItems(int index, TObject* item) {
  CheckIndex(index);
  FItems[index] = item;
}

// Removes the last item without freeing it, so the caller takes it over. Null can mean an empty
// list or a stored null entry.
TObject* TObjectList::Pop() {
  if (FCount == 0) return nullptr;
  TObject* item = FItems[--FCount];
  FItems[FCount] = nullptr;
  return item;
}

// Closes the gaps left by null entries and keeps the order of the rest. The capacity stays, and
// slots behind the new count may still hold old pointers.
void TObjectList::Pack() {
  const auto end = std::remove(FItems.begin(), FItems.begin() + FCount, nullptr);
  FCount = static_cast<int>(end - FItems.begin());
}

void TObjectList::Clear() {
  // Swapping with an empty temporary releases the storage at once, which vector::clear would not
  // do. The objects pointed to are not touched.
  std::vector<TObject*>().swap(FItems);
  FCount = 0;
}

void TObjectList::ClearKeepCapacity() {
  std::fill(FItems.begin(), FItems.begin() + FCount, nullptr);
  FCount = 0;
}

void TObjectList::SetCapacity(int n) {
  // Also catches negative values, since the count is never below 0.
  if (n < FCount) RaiseCapacityError(n);
  FItems.resize(static_cast<size_t>(n), nullptr);
}

void TObjectList::SetCount(int n) {
  if (n < 0) n = 0;
  if (n > Capacity()) FItems.resize(static_cast<size_t>(n), nullptr);
  // Clears leftover pointers, such as those behind a packed list, before they come into view
  // again. Items cut off by a lower count are not freed.
  if (n > FCount) std::fill(FItems.begin() + FCount, FItems.begin() + n, nullptr);
  FCount = n;
}

void TObjectList::DeleteAndFree(int index) {
  CheckNotShared();
  CheckIndex(index);
  TObject* item = FItems[index];
  // Taken out of the list before it is deleted, so a destructor that looks at the list no longer
  // finds the dying item there.
  Delete(index);
  delete item;
}

void TObjectList::Clean() {
  CheckNotShared();
  for (int i = FCount - 1; i >= 0; --i) {
    // An item's destructor may remove itself or others: the slot is emptied before the item
    // goes, so whatever shifts below it is never freed twice.
    if (i >= FCount) continue;
    TObject* item = FItems[i];
    FItems[i] = nullptr;
    delete item;
  }
  Clear();
}

// Accepts null. For a shared list Clean throws before the delete, so the list itself survives as
// well.
void TObjectList::CleanFree(TObjectList* list) {
  if (!list) return;
  list->Clean();
  delete list;
}

void TObjectList::Sort(const TObjectListSortCompare& compare, bool ascending) {
  // The explicit template argument selects the template version; without it this call would pick
  // this same function and recurse.
  Sort<TObjectListSortCompare>(compare, ascending);
}

std::vector<TObject*> TObjectList::SortCopy() const {
  // The items, then room for the sort's buffer, in one block.
  std::vector<TObject*> copy(static_cast<size_t>(FCount) + static_cast<size_t>(FCount + 1) / 2);
  // With 5 items the block has 5 + 3 = 8 slots, and the last 3 stay null until the sort uses them.
  std::copy(FItems.begin(), FItems.begin() + FCount, copy.begin());
  return copy;
}

namespace {

// The sort entries: an item with its index before the sort, and its key.
struct TObjectSortEntryString {
  TObject* Item;
  int OldIndex;
  String Key;
  static int Compare(const String& a, const String& b) { return CompareNamesIgnoringCase(a, b); }
};

struct TObjectSortEntryFloat {
  TObject* Item;
  int OldIndex;
  double Key;
  // Two values neither less nor greater (NaN) count as equal.
  static int Compare(double a, double b) { return a < b ? -1 : a > b ? 1 : 0; }
};

}  // namespace

// Sorts by precomputed keys and optionally reports groups of equal keys. The list is rewritten
// only in the last step, so an exception from keyOf or from the group list leaves its order as it
// was.
template <class Entry, class KeyOf>
void TObjectList::SortByKey(const KeyOf& keyOf, bool ascending, TIntegerList* groupList) {
  // Each key is made once, in list order; the entries are sorted with the keys beside them.
  // The sort's buffer follows the entries in the same block (see StableMergeSort).
  std::vector<Entry> entries;
  // Reserves entries and buffer together, so the resize after filling does not move the entries
  // already made. Odd counts round the buffer up: 5 items need 8 entries.
  entries.reserve(static_cast<size_t>(FCount) + static_cast<size_t>(FCount + 1) / 2);
  for (int i = 0; i < FCount; ++i) entries.push_back(Entry{FItems[i], i, keyOf(FItems[i])});
  entries.resize(static_cast<size_t>(FCount) + static_cast<size_t>(FCount + 1) / 2);
  StableMergeSort(
      entries.data(), FCount, [](const Entry& a, const Entry& b) { return Entry::Compare(a.Key, b.Key); }, ascending,
      entries.data() + FCount);
  // The group list is indexed by the position before the sort and holds the number of the item's
  // group, counted from 0 in sorted order. Keys b, a, b sorted ascending give 1, 0, 1.
  if (groupList) {
    groupList->Clear();
    groupList->SetCount(FCount);
    int group = -1;
    const Entry* previous = nullptr;
    for (int i = 0; i < FCount; ++i) {
      const Entry& e = entries[static_cast<size_t>(i)];
      // Equal keys are neighbours after the sort, so comparing with the previous entry is enough
      // to find where a group starts.
      if (!previous || Entry::Compare(previous->Key, e.Key) != 0) ++group;
      previous = &e;
      groupList->SetItems(e.OldIndex, group);
    }
  }
  for (int i = 0; i < FCount; ++i) FItems[i] = entries[static_cast<size_t>(i)].Item;
}

void TObjectList::SortByStringKey(const std::function<String(TObject*)>& keyOf, bool ascending,
                                  TIntegerList* groupList) {
  SortByKey<TObjectSortEntryString>(keyOf, ascending, groupList);
}

void TObjectList::SortByFloatKey(const std::function<double(TObject*)>& keyOf, bool ascending,
                                 TIntegerList* groupList) {
  SortByKey<TObjectSortEntryFloat>(keyOf, ascending, groupList);
}

void TObjectList::Assign(TPersistent* source) {
  // Has to come first: emptying the list below would otherwise destroy the very items to be
  // copied.
  if (source == this) return;
  auto* src = dynamic_cast<TObjectList*>(source);
  // Pointers are copied only when the source is shared and both sides are exactly TObjectList. In
  // other cases the source's class must match this one, and the copying is left to the base class.
  const bool share = src && src->FShared && src->ClassType() == StaticClass() && ClassType() == StaticClass();
  // Checked first: a refused source leaves this list as it was.
  if (source && !share && source->ClassType() != ClassType())
    throw EConvertError(Format(u"%s.Assign: got wrong class type : %s!", {ClassName(), source->ClassName()}));
  // A shared list merely forgets its former items, while an owning one deletes them. This also
  // happens for a null source, which thus empties the list.
  if (FShared)
    ClearKeepCapacity();
  else
    Clean();
  if (!source) return;
  if (src) SetCapacity(src->FCount);
  if (share) {
    // The items still belong elsewhere, so this list is marked shared as well and will refuse to
    // free them.
    FShared = true;
    AddItems(src->FItems.data(), src->FCount);
    return;
  }
  TClipBoardAble::Assign(source);
}

void TObjectList::WriteToFiler(TVirtualWriter* writer) { WriteObjectListToFiler(writer, this); }

void TObjectList::ReadFromFiler(TVirtualReader* reader) { ReadFromFilerWithHook(reader, nullptr); }

void TObjectList::ReadFromFilerWithHook(TVirtualReader* reader, const TObjectListHook& hook) {
  reader->ReadObjectBegin(u"");
  if (FShared)
    ClearKeepCapacity();
  else
    Clean();
  // Items read from a stream are created for this list, so it may free them. The flag must change
  // only after the branch above: cleared earlier, it would make a shared list delete items it does
  // not own.
  FShared = false;
  ReadObjectListFromFiler(reader, [this](TObject* item) { Add(item); }, hook);
  reader->ReadObjectEnd();
}

// ---- TIntegerList

int TIntegerList::Add(int32_t value) { return AddNumber(FItems, FCount, value); }

void TIntegerList::Insert(int index, int32_t value) {
  if (index < 0 || index > FCount) RaiseListIndexOutOfBounds(index);
  if (FCount == Capacity()) FItems.resize(static_cast<size_t>(GrowNumbers(FCount)));
  ArrayInsertSlot(FItems.data(), index, FCount, sizeof(int32_t));
  FItems[index] = value;
  ++FCount;
}

void TIntegerList::Delete(int index) {
  CheckNumberIndex(index, FCount);
  --FCount;
  ArrayDeleteItem(FItems.data(), index, FCount, sizeof(int32_t));
}

void TIntegerList::Exchange(int index1, int index2) {
  CheckNumberIndex(index1, FCount);
  CheckNumberIndex(index2, FCount);
  std::swap(FItems[index1], FItems[index2]);
}

void TIntegerList::Move(int curIndex, int newIndex) {
  CheckNumberIndex(curIndex, FCount);
  // The target must be an existing index here, whereas TObjectList::Move takes one past the end as
  // a request to append.
  CheckNumberIndex(newIndex, FCount);
  ArrayMoveItem(FItems.data(), curIndex, newIndex, sizeof(int32_t));
}

int32_t TIntegerList::Items(int index) const {
  CheckNumberIndex(index, FCount);
  return FItems[index];
}

void TIntegerList::SetItems(int index, int32_t value) {
  CheckNumberIndex(index, FCount);
  FItems[index] = value;
}

void TIntegerList::SetCapacity(int n) { SetNumberCapacity(FItems, FCount, n); }
void TIntegerList::SetCount(int n) { SetNumberCount(FItems, FCount, n); }

void TIntegerList::Clear() {
  std::vector<int32_t>().swap(FItems);
  FCount = 0;
}

void TIntegerList::Assign(TPersistent* source) {
  if (source == this) return;
  auto* ints = dynamic_cast<TIntegerList*>(source);
  auto* int64s = dynamic_cast<TInt64List*>(source);
  // Checked before Clear, so a refused source leaves the values in place. A null source passes and
  // just empties the list.
  if (source && !ints && !int64s) throw EConvertError(ClassName() + u".Assign : got wrong class type !");
  Clear();
  if (ints) {
    SetCapacity(ints->FCount);
    for (int i = 0; i < ints->FCount; ++i) Add(ints->FItems[i]);
  } else if (int64s) {
    SetCapacity(int64s->FCount);
    // Keeps the low 32 bits only: 4,294,967,301 arrives as 5.
    for (int i = 0; i < int64s->FCount; ++i) Add(static_cast<int32_t>(int64s->FItems[i]));
  }
}

void TIntegerList::WriteToFiler(TVirtualWriter* writer) {
  writer->WriteInteger(u"Count", FCount);
  // An empty list consists of its count alone in either form, and ReadFromFiler stops at the same
  // point.
  if (FCount == 0) return;
  if (IsBinaryWriter(writer)) {
    const RawByteString raw = PackLE(FItems.data(), FCount);
    writer->Write(u"Values", raw.data(), static_cast<int64_t>(raw.size()));
  } else {
    writer->WriteListBegin(u"Values");
    for (int i = 0; i < FCount; ++i) writer->WriteInteger(u"Value", FItems[i]);
    writer->WriteListEnd();
  }
}

void TIntegerList::ReadFromFiler(TVirtualReader* reader) {
  const int64_t count = reader->ReadInteger(u"Count");
  // A stored value takes 4 bytes in the raw block and is counted as at least 1 byte in the listed
  // form. The check precedes Clear, so if it throws, the old values remain.
  CheckStoredCount(reader, count, IsBinaryReader(reader) ? 4 : 1);
  Clear();
  if (count == 0) return;
  if (IsBinaryReader(reader)) {
    const std::vector<uint8_t> raw = ReadRawValues<int32_t>(reader, count);
    SetCapacity(static_cast<int>(count));
    SetCount(static_cast<int>(count));
    for (int i = 0; i < FCount; ++i) FItems[i] = UnpackLE<int32_t>(raw.data() + 4 * i);
  } else {
    SetCapacity(static_cast<int>(count));
    reader->ReadListBegin(u"Values");
    for (int64_t i = 0; i < count; ++i) Add(static_cast<int32_t>(reader->ReadInteger(u"Value")));
    reader->ReadListEnd();
  }
}

// ---- TInt64List

int TInt64List::Add(int64_t value) { return AddNumber(FItems, FCount, value); }

void TInt64List::Delete(int index) {
  CheckNumberIndex(index, FCount);
  --FCount;
  ArrayDeleteItem(FItems.data(), index, FCount, sizeof(int64_t));
}

int64_t TInt64List::Items(int index) const {
  CheckNumberIndex(index, FCount);
  return FItems[index];
}

void TInt64List::SetItems(int index, int64_t value) {
  CheckNumberIndex(index, FCount);
  FItems[index] = value;
}

void TInt64List::SetCapacity(int n) { SetNumberCapacity(FItems, FCount, n); }
void TInt64List::SetCount(int n) { SetNumberCount(FItems, FCount, n); }

void TInt64List::Clear() {
  std::vector<int64_t>().swap(FItems);
  FCount = 0;
}

// Returns 0 for an empty list, which looks the same as a stored 0, so callers that care must test
// the count first.
int64_t TInt64List::Pop() {
  if (FCount == 0) return 0;
  const int64_t value = FItems[--FCount];
  FItems[FCount] = 0;
  return value;
}

// Replaces the values with the numbers in the text. Comma and semicolon separate fields in
// addition to the given separator. An empty field counts as 0, so "7,,9;" gives 7, 0, 9, 0, while
// an empty text gives an empty list.
void TInt64List::SetDelimitedText(Char separator, const String& text) {
  Clear();
  if (text.empty()) return;
  size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final field.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != separator && text[i] != u',' && text[i] != u';') continue;
    const StringView field(text.data() + start, i - start);
    Add(field.empty() ? 0 : StrToInt64(field));
    start = i + 1;
  }
}

String TInt64List::GetDelimitedText(Char separator) const {
  String out;
  for (int i = 0; i < FCount; ++i) {
    if (i > 0) out += separator;
    out += IntToStr(FItems[i]);
  }
  return out;
}

void TInt64List::Assign(TPersistent* source) {
  if (source == this) return;
  auto* int64s = dynamic_cast<TInt64List*>(source);
  auto* ints = dynamic_cast<TIntegerList*>(source);
  if (source && !int64s && !ints) throw EConvertError(Format(u"%s.Assign: got wrong class type !", {ClassName()}));
  Clear();
  if (int64s) {
    SetCapacity(int64s->FCount);
    for (int i = 0; i < int64s->FCount; ++i) Add(int64s->FItems[i]);
  } else if (ints) {
    SetCapacity(ints->FCount);
    for (int i = 0; i < ints->FCount; ++i) Add(ints->FItems[i]);
  }
}

void TInt64List::WriteToFiler(TVirtualWriter* writer) {
  // The listed form writes its begin and end even when empty, unlike TIntegerList, and the reader
  // expects them.
  if (!IsBinaryWriter(writer)) {
    writer->WriteInteger(u"Count", FCount);
    writer->WriteListBegin(u"Values");
    for (int i = 0; i < FCount; ++i) writer->WriteInt64(u"Value", FItems[i]);
    writer->WriteListEnd();
    return;
  }
  if (FCount == 0) {
    writer->WriteInteger(u"Count", 0);
    return;
  }
  // Values that all fit 32 bits are packed in 4 bytes each: 1 and 2,147,483,647 take 8 bytes. A
  // third value of 2,147,483,648 makes all three take 8 bytes each, 24 in total.
  const bool fits32 = std::all_of(FItems.begin(), FItems.begin() + FCount,
                                  [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; });
  if (fits32) {
    writer->WriteInteger(u"Count", FCount);
    std::vector<int32_t> low(FItems.begin(), FItems.begin() + FCount);
    const RawByteString raw = PackLE(low.data(), FCount);
    writer->Write(u"Values", raw.data(), static_cast<int64_t>(raw.size()));
  } else {
    // Written ahead of the count so that the reader can recognise the wide form from the type of
    // the first value; the narrow form starts directly with an integer.
    writer->WriteBoolean(u"64bit", true);
    writer->WriteInteger(u"Count", FCount);
    const RawByteString raw = PackLE(FItems.data(), FCount);
    writer->Write(u"Values", raw.data(), static_cast<int64_t>(raw.size()));
  }
}

void TInt64List::ReadFromFiler(TVirtualReader* reader) {
  // Emptied before anything is read, so a failing read leaves this list empty or partly filled
  // instead of keeping the old values.
  Clear();
  if (!IsBinaryReader(reader)) {
    const int64_t count = reader->ReadInteger(u"Count");
    CheckStoredCount(reader, count, 1);
    SetCapacity(static_cast<int>(count));
    reader->ReadListBegin(u"Values");
    for (int64_t i = 0; i < count; ++i) Add(reader->ReadInt64(u"Value"));
    reader->ReadListEnd();
    return;
  }
  // The boolean is consumed only if the next value is one; otherwise the stream stays at the
  // count, which the next line reads.
  const bool wide = reader->NextValue() == vaTrue && reader->ReadBoolean(u"64bit");
  const int64_t count = reader->ReadInteger(u"Count");
  if (count == 0 && !wide) return;
  const int itemBytes = wide ? 8 : 4;
  const std::vector<uint8_t> raw =
      wide ? ReadRawValues<int64_t>(reader, count) : ReadRawValues<int32_t>(reader, count);
  SetCapacity(static_cast<int>(count));
  SetCount(static_cast<int>(count));
  // Narrow values are unpacked as signed 32-bit numbers and then widened, so bytes FF FF FF FF
  // become -1 and not 4,294,967,295.
  for (int i = 0; i < FCount; ++i)
    FItems[i] = wide ? UnpackLE<int64_t>(raw.data() + 8 * i) : UnpackLE<int32_t>(raw.data() + itemBytes * i);
}

// ---- TDoubleList

int TDoubleList::Add(double value) { return AddNumber(FItems, FCount, value); }

double TDoubleList::Items(int index) const {
  CheckNumberIndex(index, FCount);
  return FItems[index];
}

void TDoubleList::SetItems(int index, double value) {
  CheckNumberIndex(index, FCount);
  FItems[index] = value;
}

void TDoubleList::SetCapacity(int n) { SetNumberCapacity(FItems, FCount, n); }
void TDoubleList::SetCount(int n) { SetNumberCount(FItems, FCount, n); }

void TDoubleList::Clear() {
  std::vector<double>().swap(FItems);
  FCount = 0;
}

void TDoubleList::Assign(TPersistent* source) {
  if (source == this) return;
  auto* doubles = dynamic_cast<TDoubleList*>(source);
  if (source && !doubles) throw EConvertError(ClassName() + u".Assign : got wrong class type !");
  Clear();
  if (doubles) {
    SetCapacity(doubles->FCount);
    for (int i = 0; i < doubles->FCount; ++i) Add(doubles->FItems[i]);
  }
}

void TDoubleList::WriteToFiler(TVirtualWriter* writer) {
  writer->WriteInteger(u"Count", FCount);
  // Doubles go out as raw bits to every kind of writer, with no listed form, so no digits are lost
  // to text conversion.
  const RawByteString raw = PackLE(FItems.data(), FCount);
  writer->Write(u"Values", raw.data(), static_cast<int64_t>(raw.size()));
}

void TDoubleList::ReadFromFiler(TVirtualReader* reader) {
  const int64_t count = reader->ReadInteger(u"Count");
  // Read completely before Clear, so a failure up to here leaves the old values in place.
  const std::vector<uint8_t> raw = ReadRawValues<double>(reader, count);
  Clear();
  SetCapacity(static_cast<int>(count));
  SetCount(static_cast<int>(count));
  for (int i = 0; i < FCount; ++i) FItems[i] = UnpackLE<double>(raw.data() + 8 * i);
}

// ---- TID64List and its pool

TID64List::TID64List() : FList(new TInt64List()) {}
TID64List::~TID64List() { delete FList; }

// Another TID64List is unwrapped first. Anything else goes to the inner list's Assign, which takes
// either integer list, empties itself on null and raises an error for other classes.
void TID64List::Assign(TPersistent* source) {
  if (source == this) return;
  if (auto* ids = dynamic_cast<TID64List*>(source))
    FList->Assign(ids->FList);
  else
    FList->Assign(source);
}

namespace {

struct TID64ListPool {
  std::mutex Lock;
  std::vector<TID64List*> Lists;
};

TID64ListPool& Pool() {
  // Created on the first call, and the language makes that safe when several threads arrive
  // together. Its lists are bare pointers, so the pool's own destruction does not free them;
  // FiniXLists does.
  static TID64ListPool pool;
  return pool;
}

}  // namespace

// Hands out the list returned last, or makes a new one if the pool is empty. The caller owns it
// until it is given back.
TID64List* TakeID64ListFromPool() {
  TID64ListPool& pool = Pool();
  {
    std::lock_guard<std::mutex> guard(pool.Lock);
    if (!pool.Lists.empty()) {
      TID64List* list = pool.Lists.back();
      pool.Lists.pop_back();
      return list;
    }
  }
  // Created after the lock is released, so other threads do not wait for the allocation.
  return new TID64List();
}

// Takes the list back, and the caller must not use it afterwards. It may be returned only once per
// take: a second entry would give the same list to two takers.
void PutID64ListInPool(TID64List* list) {
  if (!list) return;
  // Done before taking the lock, while the list still belongs to the caller alone. Clear also
  // releases the storage, so the pool keeps small empty objects.
  list->List()->Clear();
  TID64ListPool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.Lock);
  pool.Lists.push_back(list);
}

void InitXLists() {
  RegisterClasses({TObjectList::StaticClass(), TIntegerList::StaticClass(), TID64List::StaticClass(),
                   TInt64List::StaticClass(), TDoubleList::StaticClass()});
  // Creates the pool during start-up instead of at its first use.
  Pool();
}

// Frees only the lists lying in the pool; those still taken stay with their holders. The pool is
// left empty and usable, but lists returned later need another call to be freed.
void FiniXLists() {
  TID64ListPool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.Lock);
  for (TID64List* list : pool.Lists) delete list;
  pool.Lists.clear();
}

}  // namespace vt
