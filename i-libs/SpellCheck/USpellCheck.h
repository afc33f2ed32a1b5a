// USpellCheck: what a spell checker is for the system's edit controls, and the one shared spell
// checker per language. An implementation derives from TSpellChecker and is registered for a
// language code with the location of its dictionaries (RegisterSpellCheckerClass); the first
// request for that language creates it, every later request gets the same object. Nothing in the
// system registers a class: without one, every request answers none and spell checking is off.
//
// Lifetime: a checker lives from its first request to the module's shut-down, when the shared list
// frees it. Interface references (ISpellCheckerRef) only count the checker's use; they never free
// it, and none may be held past the shut-down (a checker still in use then is logged).
//
// Threads: GetSpellChecker and GetSpellCheckerFor may be called from any thread (the list of
// created checkers is behind its own lock; the usage count is atomic). The registry has no lock:
// classes are registered at start-up, before spell checking is used on other threads.
#pragma once

#include <atomic>

#include "Libraries/XCollections.h"
#include "Libraries/XLists.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Types.h"

namespace vt {

class TStrings;

// The spell checker of one language. _AddRef and _Release count the holders of a reference and
// return the new count; they free nothing.
class ISpellChecker {
 public:
  static constexpr TGUID IID{0x9ED8F8E3, 0x6C44, 0x4282, {0x90, 0x64, 0x22, 0x49, 0x79, 0xE1, 0x4E, 0xEB}};
  virtual int32_t _AddRef() = 0;
  virtual int32_t _Release() = 0;
  virtual int32_t GetLanguageCode() = 0;
  // True when the word is spelt correctly.
  virtual bool CheckWord(const String& word) = 0;
  // Fills the list with suggestions for the word.
  virtual void GetSuggestions(const String& word, TStrings* list) = 0;
  // Adds the word to the personal dictionary.
  virtual void AddWord(const String& word) = 0;
  virtual void ClearPersonalDictionary() = 0;
  // Where the personal dictionaries are.
  virtual String GetPersonalDictionaryLocation() = 0;

 protected:
  ~ISpellChecker() = default;
};

// A counted reference to a spell checker (null for none): copying adds a use, dropping removes it.
class ISpellCheckerRef {
 public:
  ISpellCheckerRef() = default;
  ISpellCheckerRef(std::nullptr_t) {}
  explicit ISpellCheckerRef(ISpellChecker* intf) : FIntf(intf) {
    if (FIntf) FIntf->_AddRef();
  }
  ISpellCheckerRef(const ISpellCheckerRef& other) : ISpellCheckerRef(other.FIntf) {}
  ISpellCheckerRef(ISpellCheckerRef&& other) noexcept : FIntf(other.FIntf) { other.FIntf = nullptr; }
  ISpellCheckerRef& operator=(ISpellCheckerRef other) noexcept {
    std::swap(FIntf, other.FIntf);
    return *this;
  }
  ~ISpellCheckerRef() {
    if (FIntf) FIntf->_Release();
  }
  ISpellChecker* get() const { return FIntf; }
  ISpellChecker* operator->() const { return FIntf; }
  explicit operator bool() const { return FIntf != nullptr; }
  friend bool operator==(const ISpellCheckerRef& a, const ISpellCheckerRef& b) { return a.FIntf == b.FIntf; }
  friend bool operator==(const ISpellCheckerRef& a, std::nullptr_t) { return a.FIntf == nullptr; }

 private:
  ISpellChecker* FIntf = nullptr;
};

// What a spell-checking edit control offers (without reference counting: the control owns itself).
class ISpellCheckable {
 public:
  static constexpr TGUID IID{0xD44443A5, 0x870A, 0x4ABA, {0x8E, 0x55, 0x40, 0x9E, 0xB4, 0x5D, 0x02, 0x51}};
  // None when the control does not spell-check.
  virtual ISpellCheckerRef GetSpellChecker() = 0;
  virtual void SetSpellCheckLanguage(int32_t languageCode) = 0;

 protected:
  ~ISpellCheckable() = default;
};

// The base of every spell-checker implementation. The shared list owns the instances; the
// interface's reference count is the usage count only.
class TSpellChecker : public TObject, public ISpellChecker {
  VT_CLASS(TSpellChecker, TObject)
 public:
  TSpellChecker(const String& aLocation, int32_t aLanguageCode);
  // A checker still in use (UsageCount not 0) is logged as the failed assertion naming its class.
  ~TSpellChecker() override;
  TSpellChecker(const TSpellChecker&) = delete;
  TSpellChecker& operator=(const TSpellChecker&) = delete;

  const String& Location() const { return FLocation; }
  int32_t LanguageCode() const { return FLanguageCode; }
  int32_t UsageCount() const { return FUsageCount.load(); }

  int32_t _AddRef() override { return FUsageCount.fetch_add(1) + 1; }
  int32_t _Release() override { return FUsageCount.fetch_sub(1) - 1; }
  int32_t GetLanguageCode() override { return FLanguageCode; }

 private:
  String FLocation;
  int32_t FLanguageCode;
  std::atomic<int32_t> FUsageCount{0};
};

// The class reference of a spell checker: its constructor (location, language code).
using TSpellCheckerClass = TSpellChecker* (*)(const String& aLocation, int32_t aLanguageCode);

// The class reference of T (a TSpellChecker with the constructor (location, language code)).
template <class T>
TSpellCheckerClass SpellCheckerClassOf() {
  return [](const String& aLocation, int32_t aLanguageCode) -> TSpellChecker* { return new T(aLocation, aLanguageCode); };
}

struct TRegisteredSpellCheckerClass {
  int32_t LanguageCode = 0;
  TSpellCheckerClass SpellCheckerClass = nullptr;
  String Location;
};

// The created checkers; freeing the list frees them.
class TSpellCheckerList : public TSimpleObjectList<TSpellChecker> {};

// Appends a registry entry. Entries are never removed; the first one of a language is used.
void RegisterSpellCheckerClass(int32_t languageCode, TSpellCheckerClass spellCheckerClass, const String& location);

// A new list (the caller frees it) of the registry's language codes in registration order.
TIntegerList* GetRegisteredSpellCheckerLanguages();

// The shared checker of the language, created from the first registered class on first request;
// none when no class is registered for it. A constructor's exception reaches the caller and
// nothing is added.
ISpellCheckerRef GetSpellChecker(int32_t languageCode);

// The checker an edit control uses: none when spellCheck is false; else the language is the first
// positive of languageId, the calling thread's language, the reference language (1036) and the
// thread locale's language.
ISpellCheckerRef GetSpellCheckerFor(bool spellCheck, int32_t languageId);

// Start-up and shut-down of the registry and the created checkers (shut-down frees the registry,
// then the checkers).
void InitSpellCheck();
void FiniSpellCheck();

}  // namespace vt
