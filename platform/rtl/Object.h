// Object: the root class of every object of the system, with the class metadata (name, parent,
// factory) that class references and the registry by name (persistent objects) are built on.
//
// A class declares its metadata with VT_CLASS(Name, Parent) in its body and defines it with
// VT_IMPLEMENT_CLASS(Name, Parent) (no factory) or VT_IMPLEMENT_CLASS_CREATE(Name, Parent) (a
// default-constructed instance) in its .cpp. A class without the macros reports its nearest
// ancestor's metadata. The metadata objects are function-local statics: nothing runs before main.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

class TObject;
class TPropertyTable;

// The metadata of one class: what the original platform's class reference gives.
struct TClassInfo {
  const char16_t* Name;
  const TClassInfo* Parent;
  TObject* (*Create)();  // nullptr when the class cannot be built without arguments
  // The class's own published properties (TypInfo.h), or nullptr when it publishes none.
  const TPropertyTable* (*PublishedProperties)() = nullptr;

  String ClassName() const { return Name; }
  // True when this class is `other` or derives from it.
  bool InheritsFrom(const TClassInfo* other) const;
};

using TClass = const TClassInfo*;

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;

  static TClass StaticClass();
  virtual TClass ClassType() const { return StaticClass(); }

  String ClassName() const { return ClassType()->Name; }
  bool ClassNameIs(StringView name) const;
  bool InheritsFrom(TClass c) const { return ClassType()->InheritsFrom(c); }
  TClass ClassParent() const { return ClassType()->Parent; }
};

// Free of a possibly null object, setting the pointer to null (the platform's FreeAndNil).
template <class T>
void FreeAndNil(T*& p) {
  T* q = p;
  p = nullptr;
  delete q;
}

}  // namespace vt

#define VT_CLASS(Name, Parent)                                   \
 public:                                                         \
  static ::vt::TClass StaticClass();                             \
  ::vt::TClass ClassType() const override { return StaticClass(); }

#define VT_IMPLEMENT_CLASS(Name, Parent)                                     \
  ::vt::TClass Name::StaticClass() {                                         \
    static const ::vt::TClassInfo info{u"" #Name, Parent::StaticClass(), nullptr}; \
    return &info;                                                            \
  }

#define VT_IMPLEMENT_CLASS_CREATE(Name, Parent)                                    \
  ::vt::TClass Name::StaticClass() {                                               \
    static const ::vt::TClassInfo info{u"" #Name, Parent::StaticClass(),           \
                                       []() -> ::vt::TObject* { return new Name(); }}; \
    return &info;                                                                  \
  }
