/*
 * Keeps one process-wide map from upper-cased class names to class references, guarded by a single
 * mutex. Registration walks a class's Parent chain into the map, and lookups upper-case the name
 * they are given before searching it.
 */
#include "platform/rtl/ClassRegistry.h"

#include <map>
#include <mutex>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

namespace {

struct TRegistry {
  std::mutex Lock;
  std::map<String, TClass> ByName;  // key: the name in ASCII upper case
};

// Built on first call, so static initialisers elsewhere can register classes whatever the order
// they run in.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

}  // namespace

void RegisterClass(TClass aClass) {
  VT_ASSERT(aClass && aClass->InheritsFrom(TPersistent::StaticClass()));
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  // Every name is checked before any is added, so a clash registers nothing.
  for (TClass c = aClass; c != TPersistent::StaticClass(); c = c->Parent) {
    const auto it = r.ByName.find(UpperCase(c->Name));
    if (it != r.ByName.end() && it->second != c)
      throw EFilerError(Format(u"A class named %s already exists", {String(c->Name)}));
  }
  // emplace leaves an existing entry alone, so ancestors registered earlier stay as they are.
  for (TClass c = aClass; c != TPersistent::StaticClass(); c = c->Parent) r.ByName.emplace(UpperCase(c->Name), c);
}

// Each class takes the lock separately: a clash at the third leaves the first two registered.
void RegisterClasses(std::initializer_list<TClass> classes) {
  for (TClass c : classes) RegisterClass(c);
}

void UnRegisterClass(TClass aClass) {
  if (!aClass) return;
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  const auto it = r.ByName.find(UpperCase(aClass->Name));
  // The pointer comparison keeps another class registered under the same name.
  if (it != r.ByName.end() && it->second == aClass) r.ByName.erase(it);
}

TClass GetClass(StringView className) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  const auto it = r.ByName.find(UpperCase(className));
  return it == r.ByName.end() ? nullptr : it->second;
}

TClass FindClass(StringView className) {
  TClass c = GetClass(className);
  if (!c) throw EClassNotFound(Format(u"Class %s not found", {String(className)}));
  return c;
}

}  // namespace vt
