/*
 * Keeps a registry of spell-checker classes and a locked list of the checkers made from it. A
 * request searches the list first and constructs a checker from the registry when the language has
 * none yet. InitSpellCheck must run before a class is registered, and references must be gone
 * before FiniSpellCheck, because the list owns the checkers.
 */
#include "SpellCheck/USpellCheck.h"

#include <memory>

#include "Libraries/UMultiLang.h"
#include "Libraries/UThreading.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Exceptions.h"

namespace vt {

namespace {

using TSpellCheckerRegistry = TSimpleList<TRegisteredSpellCheckerClass>;

// Created at start-up, freed at shut-down; null outside that span (requests then answer none).
TSpellCheckerRegistry* gRegistry = nullptr;
TLockHolder<TSpellCheckerList>* gCheckers = nullptr;

// Leaves the holder's lock on every way out of GetSpellChecker, a constructor's throw included.
class TCheckersLock {
 public:
  // Lock both takes the lock and hands out the list, so the list pointer may be used only while
  // this object lives.
  explicit TCheckersLock(TLockHolder<TSpellCheckerList>* holder) : FHolder(holder), FList(holder->Lock()) {}
  ~TCheckersLock() { FHolder->UnLock(); }
  TCheckersLock(const TCheckersLock&) = delete;
  TCheckersLock& operator=(const TCheckersLock&) = delete;
  TSpellCheckerList* List() const { return FList; }

 private:
  TLockHolder<TSpellCheckerList>* FHolder;
  TSpellCheckerList* FList;
};

}  // namespace

VT_IMPLEMENT_CLASS(TSpellChecker, TObject)

TSpellChecker::TSpellChecker(const String& aLocation, int32_t aLanguageCode)
    : FLocation(aLocation), FLanguageCode(aLanguageCode) {}

TSpellChecker::~TSpellChecker() {
  // The check fails an assertion naming the class; a destructor never throws, so the assertion's
  // text goes to the error log instead.
  if (UsageCount() != 0) {
    // Built for its message only and never thrown.
    const EAssertionFailed e(ClassName(), "USpellCheck", __LINE__);
    CallCrashLogHook(u"EXC", e.ClassName(), e.Message);
  }
}

void RegisterSpellCheckerClass(int32_t languageCode, TSpellCheckerClass spellCheckerClass, const String& location) {
  VT_ASSERT(gRegistry != nullptr);
  gRegistry->Add(TRegisteredSpellCheckerClass{languageCode, spellCheckerClass, location});
}

// A language registered twice appears twice.
TIntegerList* GetRegisteredSpellCheckerLanguages() {
  auto* result = new TIntegerList();
  if (!gRegistry) return result;
  result->SetCapacity(gRegistry->Count());
  for (int i = 0; i < gRegistry->Count(); ++i) result->Add(gRegistry->Items(i).LanguageCode);
  return result;
}

ISpellCheckerRef GetSpellChecker(int32_t languageCode) {
  if (!gCheckers || !gRegistry) return nullptr;
  TCheckersLock lock(gCheckers);
  TSpellCheckerList* list = lock.List();
  // The returned reference is counted before the lock is left, because the guard is destroyed
  // after the return value is made.
  for (int i = list->Count() - 1; i >= 0; --i)
    if (list->Items(i)->GetLanguageCode() == languageCode) return ISpellCheckerRef(list->Items(i));
  for (int i = 0; i < gRegistry->Count(); ++i) {
    const TRegisteredSpellCheckerClass entry = gRegistry->Items(i);
    // An entry without a class is passed over, so a later entry for the same language can still
    // serve.
    if (entry.LanguageCode != languageCode || !entry.SpellCheckerClass) continue;
    // Until Add has succeeded this pointer owns the checker and frees it if Add throws; release
    // then leaves it to the list.
    std::unique_ptr<TSpellChecker> checker(entry.SpellCheckerClass(entry.Location, entry.LanguageCode));
    list->Add(checker.get());
    return ISpellCheckerRef(checker.release());
  }
  return nullptr;
}

ISpellCheckerRef GetSpellCheckerFor(bool spellCheck, int32_t languageId) {
  if (!spellCheck) return nullptr;
  int32_t language = languageId;
  if (language <= 0) language = GetThreadLangID();
  if (language <= 0) language = ReferenceLangID;
  // The mask keeps the low 16 bits: 0x10409 becomes 0x0409.
  if (language <= 0) language = GetThreadLocaleLangID() & 0xFFFF;
  if (language <= 0) return nullptr;
  return GetSpellChecker(language);
}

void InitSpellCheck() {
  if (!gRegistry) gRegistry = new TSpellCheckerRegistry();
  if (!gCheckers) gCheckers = new TLockHolder<TSpellCheckerList>();
}

void FiniSpellCheck() {
  // With either pointer null, GetSpellChecker answers none.
  FreeAndNil(gRegistry);
  FreeAndNil(gCheckers);
}

}  // namespace vt
