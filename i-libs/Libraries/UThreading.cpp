#include "Libraries/UThreading.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE(TXThreadList, TLockableObject)
VT_IMPLEMENT_CLASS_CREATE(TXThreadStringList, TLockableObject)
VT_IMPLEMENT_CLASS_CREATE(TXThreadRawByteStringList, TLockableObject)

namespace {

// Holds a wrapper's lock for a scope (released also when an error passes).
class TLockGuard {
 public:
  explicit TLockGuard(TLockableObject& object) : FObject(object) { object.Lock(); }
  ~TLockGuard() { FObject.Unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TLockableObject& FObject;
};

}  // namespace

// ---- TXThreadList

TXThreadList::TXThreadList() : FList(new TObjectList()) {}

TXThreadList::~TXThreadList() { delete FList; }

TObjectList* TXThreadList::LockList() {
  Lock();
  return FList;
}

void TXThreadList::UnLockList() {
  Published();
  Unlock();
}

void TXThreadList::Add(TObject* item) {
  TLockGuard guard(*this);
  FList->Add(item);
  Published();
}

void TXThreadList::Remove(TObject* item) {
  TLockGuard guard(*this);
  FList->Remove(item);
  Published();
}

TObject* TXThreadList::Pop() {
  // The early exit reads the count published under the lock, never the list itself. Nothing
  // published may still hide items that the holder of the lock added through LockList: a try-lock
  // tells, without waiting for another thread, whether that holder is this thread (the lock is
  // recursive) or nobody, and then the list itself is read.
  if (FPublishedCount.load(std::memory_order_acquire) == 0) {
    if (!TryLock()) return nullptr;
  } else {
    Lock();
  }
  TObject* item = FList->Pop();  // nil when another thread emptied the list meanwhile
  Published();
  Unlock();  // nothing above can throw
  return item;
}

void TXThreadList::Clean() {
  TLockGuard guard(*this);
  FList->Clean();
  Published();
}

void TXThreadList::CleanFree(TXThreadList* list) {
  if (!list) return;
  list->Clean();
  delete list;
}

// ---- TXThreadStringList

TXThreadStringList::TXThreadStringList() : FList(new TXStringList()) {}

TXThreadStringList::~TXThreadStringList() { delete FList; }

TXStringList* TXThreadStringList::LockList() {
  Lock();
  return FList;
}

void TXThreadStringList::UnLockList() { Unlock(); }

void TXThreadStringList::Add(const String& item) {
  TLockGuard guard(*this);
  FList->Add(item);
}

void TXThreadStringList::Remove(const String& item) {
  TLockGuard guard(*this);
  const int index = FList->IndexOf(item);
  if (index >= 0) FList->Delete(index);
}

String TXThreadStringList::CommaText() {
  TLockGuard guard(*this);
  return FList->CommaText();
}

void TXThreadStringList::SetCommaText(const String& text) {
  TLockGuard guard(*this);
  FList->SetCommaText(text);
}

bool TXThreadStringList::Sorted() {
  TLockGuard guard(*this);
  return FList->Sorted();
}

void TXThreadStringList::SetSorted(bool sorted) {
  TLockGuard guard(*this);
  FList->SetSorted(sorted);
}

// ---- TXThreadRawByteStringList

TXThreadRawByteStringList::TXThreadRawByteStringList() : FList(new TRawByteStringList()) {}

TXThreadRawByteStringList::~TXThreadRawByteStringList() { delete FList; }

TRawByteStringList* TXThreadRawByteStringList::LockList() {
  Lock();
  return FList;
}

void TXThreadRawByteStringList::UnLockList() { Unlock(); }

}  // namespace vt
