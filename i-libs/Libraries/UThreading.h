// UThreading: the system's lists wrapped in a lock so that several threads can share them.
// `TXThreadList` wraps a TObjectList, `TXThreadStringList` a TXStringList,
// `TXThreadRawByteStringList` a TRawByteStringList, and the lock holder `TLockHolder<T>` any
// object. Each wrapper owns its inner object and one recursive lock (TLockableObject): callers use
// the single-step operations, which lock around one inner operation, or take the inner object with
// LockList (Lock) and give it back with UnLockList (UnLock) on the same thread around a longer
// sequence. Nothing orders the locks of different wrappers; a caller holding two takes them in one
// fixed order of its own.
//
// The lock holder is named TLockHolder<T> here (the system's own name for it, "TThread<T>", is
// taken by the thread class).
#pragma once

#include <atomic>
#include <utility>

#include "Libraries/Strings.h"
#include "Libraries/XClasses.h"
#include "Libraries/XLists.h"

namespace vt {

// An owning TObjectList behind the lock. Freeing the wrapper frees the inner list, never its items:
// they stay with whoever put them in, unless Clean or CleanFree frees them.
class TXThreadList : public TLockableObject {
  VT_CLASS(TXThreadList, TLockableObject)
 public:
  TXThreadList();
  ~TXThreadList() override;
  TXThreadList(const TXThreadList&) = delete;
  TXThreadList& operator=(const TXThreadList&) = delete;

  // Enters the lock and returns the inner list; UnLockList on the same thread leaves it.
  TObjectList* LockList();
  void UnLockList();

  void Add(TObject* item);
  // Removes the first occurrence (not freed); nothing when absent.
  void Remove(TObject* item);
  // The last item, removed; nil when empty. An empty list answers at once, without waiting for a
  // thread that holds the lock; on the thread that holds it, items added through LockList count.
  TObject* Pop();
  // Frees every item under the lock and empties the list.
  void Clean();
  // Nothing for nil; else Clean, then frees the wrapper.
  static void CleanFree(TXThreadList* list);

 private:
  // Called under the lock after every change: the count that Pop may read without it.
  void Published() { FPublishedCount.store(FList->Count(), std::memory_order_release); }
  TObjectList* FList;
  std::atomic<int> FPublishedCount{0};
};

// A TXStringList behind the lock.
class TXThreadStringList : public TLockableObject {
  VT_CLASS(TXThreadStringList, TLockableObject)
 public:
  TXThreadStringList();
  ~TXThreadStringList() override;
  TXThreadStringList(const TXThreadStringList&) = delete;
  TXThreadStringList& operator=(const TXThreadStringList&) = delete;

  TXStringList* LockList();
  void UnLockList();
  void Add(const String& item);
  // Deletes the item the inner list's IndexOf finds; nothing when absent.
  void Remove(const String& item);
  String CommaText();
  void SetCommaText(const String& text);
  bool Sorted();
  // Switching it on sorts the list at once.
  void SetSorted(bool sorted);

 private:
  TXStringList* FList;
};

// A TRawByteStringList behind the lock.
class TXThreadRawByteStringList : public TLockableObject {
  VT_CLASS(TXThreadRawByteStringList, TLockableObject)
 public:
  TXThreadRawByteStringList();
  ~TXThreadRawByteStringList() override;
  TXThreadRawByteStringList(const TXThreadRawByteStringList&) = delete;
  TXThreadRawByteStringList& operator=(const TXThreadRawByteStringList&) = delete;

  TRawByteStringList* LockList();
  void UnLockList();

 private:
  TRawByteStringList* FList;
};

// Holds a wrapper's lock for a scope: LockList when made, UnLockList when it goes, also when the
// scope is left by an exception. `->` and `*` reach the inner list.
template <class TWrapper>
class TLockedList {
 public:
  explicit TLockedList(TWrapper& wrapper) : FWrapper(wrapper), FList(wrapper.LockList()) {}
  ~TLockedList() { FWrapper.UnLockList(); }
  TLockedList(const TLockedList&) = delete;
  TLockedList& operator=(const TLockedList&) = delete;
  auto* operator->() const { return FList; }
  auto& operator*() const { return *FList; }

 private:
  TWrapper& FWrapper;
  decltype(std::declval<TWrapper&>().LockList()) FList;
};

// Owns one T (made by its default constructor) behind the lock; freeing the holder frees it.
template <class T>
class TLockHolder : public TLockableObject {
 public:
  TLockHolder() : FObject(new T()) {}
  ~TLockHolder() override { delete FObject; }
  TLockHolder(const TLockHolder&) = delete;
  TLockHolder& operator=(const TLockHolder&) = delete;

  // Enters the lock and returns the object; UnLock on the same thread leaves it.
  T* Lock() {
    TLockableObject::Lock();
    return FObject;
  }
  void UnLock() { TLockableObject::Unlock(); }

 private:
  T* FObject;
};

}  // namespace vt
