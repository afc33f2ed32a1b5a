// TypInfo: the published properties of a class, what the original platform's run-time type
// information tells: for each property its name, its kind, and a getter and a setter when it has
// them. C++ has no such information, so each class that publishes properties declares one table
// of its own, built once on first use and reached through its class metadata (TClassInfo); a
// class's properties are those of its ancestors, first, then its own, in the order declared.
//
// A class publishes its properties like this:
//
//   class THeaders : public TObject {
//     VT_CLASS_PUBLISHED(THeaders, TObject)
//    public:
//     const String& Accept() const;  void SetAccept(const String& v);
//     TStrings* Lines() const;
//   };
//   // .cpp
//   VT_IMPLEMENT_CLASS_PUBLISHED(THeaders, TObject)
//   const TPropertyTable* THeaders::PublishedProperties() {
//     static const TPropertyTable table = TPropertyTable::Of<THeaders>([](auto& p) {
//       p.Text(u"Accept", &THeaders::Accept, &THeaders::SetAccept);
//       p.template Object<TStrings>(u"Lines", &THeaders::Lines, nullptr);
//     });
//     return &table;
//   }
//
// Getters are const member functions without arguments (or callables taking a const pointer to
// the object), setters member functions of one argument; a data member serves as either, read or
// written directly. nullptr stands for a missing one. Tables are immutable once built and may be read from any
// thread; reading or writing a property runs the class's own member function.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Types.h"

namespace vt {

// Misuse of a property: the wrong kind of access, a missing getter or setter.
VT_EXCEPTION(EPropertyError, Exception);

// The kinds of the original platform, in its order.
enum TTypeKind : uint8_t {
  tkUnknown, tkInteger, tkChar, tkEnumeration, tkFloat, tkString /* short string */, tkSet, tkClass,
  tkMethod, tkWChar, tkLString /* byte string */, tkWString, tkVariant, tkArray, tkRecord, tkInterface,
  tkInt64, tkDynArray, tkUString,
};

// How a property's value is reached, by the kind of value it carries.
template <class V>
struct TPropAccess {
  std::function<V(const TObject*)> Get;
  std::function<void(TObject*, const V&)> Set;
};

// One published property.
struct TPropInfo {
  String Name;
  TTypeKind Kind = tkUnknown;
  // The declared class of a tkClass property; null for other kinds.
  TClass PropType = nullptr;
  TPropAccess<int64_t> Ordinal;      // tkInteger, tkChar, tkWChar, tkEnumeration, tkSet, tkInt64
  TPropAccess<double> Float;         // tkFloat
  TPropAccess<String> Text;          // tkUString, tkWString, tkString
  TPropAccess<RawByteString> Bytes;  // tkLString
  TPropAccess<TObject*> Object;      // tkClass

  bool HasGetter() const;
  bool HasSetter() const;
};

template <class C>
class TPropertyTableBuilder;

// The properties one class declares itself (not those of its ancestors), in declaration order.
class TPropertyTable {
 public:
  // A table filled by fill(builder) for class C.
  template <class C, class F>
  static TPropertyTable Of(F&& fill) {
    TPropertyTable table;
    TPropertyTableBuilder<C> builder(table);
    fill(builder);
    return table;
  }
  const std::vector<TPropInfo>& Items() const { return FItems; }

 private:
  template <class C>
  friend class TPropertyTableBuilder;
  std::vector<TPropInfo> FItems;
};

namespace detail {

// The value type a setter takes: the argument of a member function, or the type of a data member
// (a field written directly, as a property whose setter is its field).
template <class S>
struct TSetterArg;
template <class R, class K, class A>
struct TSetterArg<R (K::*)(A)> {
  using Type = std::decay_t<A>;
};
template <class M, class K>
  requires std::is_object_v<M>
struct TSetterArg<M K::*> {
  using Type = M;
};

template <class S, class K, class A>
void InvokeSetter(S set, K* o, A&& v) {
  if constexpr (std::is_member_object_pointer_v<S>)
    o->*set = std::forward<A>(v);
  else
    std::invoke(set, o, std::forward<A>(v));
}

// A getter of V from a const member function pointer of C (empty for nullptr).
template <class C, class V, class G>
std::function<V(const TObject*)> MakeGetter(G get) {
  if constexpr (std::is_null_pointer_v<G>) {
    return {};
  } else {
    return [get](const TObject* o) -> V { return static_cast<V>(std::invoke(get, static_cast<const C*>(o))); };
  }
}

// A setter taking V from a member function pointer of C (empty for nullptr).
template <class C, class V, class S>
std::function<void(TObject*, const V&)> MakeSetter(S set) {
  if constexpr (std::is_null_pointer_v<S>) {
    return {};
  } else {
    using A = typename TSetterArg<S>::Type;
    return [set](TObject* o, const V& v) { InvokeSetter(set, static_cast<C*>(o), static_cast<A>(v)); };
  }
}

}  // namespace detail

// Declares the properties of class C into a table, one call per property.
template <class C>
class TPropertyTableBuilder {
 public:
  explicit TPropertyTableBuilder(TPropertyTable& table) : FTable(table) {}

  // 32-bit integers (and other integers read and written as such).
  template <class G, class S>
  TPropertyTableBuilder& Integer(const char16_t* name, G get, S set) {
    return Ordinal(name, tkInteger, get, set);
  }
  template <class G, class S>
  TPropertyTableBuilder& Int64(const char16_t* name, G get, S set) {
    return Ordinal(name, tkInt64, get, set);
  }
  // Enumerations and Booleans, by their ordinal value.
  template <class G, class S>
  TPropertyTableBuilder& Enumeration(const char16_t* name, G get, S set) {
    return Ordinal(name, tkEnumeration, get, set);
  }
  // Sets, by their bits (bit n for the element of ordinal n).
  template <class G, class S>
  TPropertyTableBuilder& Set(const char16_t* name, G get, S set) {
    return Ordinal(name, tkSet, get, set);
  }
  template <class G, class S>
  TPropertyTableBuilder& Float(const char16_t* name, G get, S set) {
    TPropInfo& p = Add(name, tkFloat);
    p.Float = {detail::MakeGetter<C, double>(get), detail::MakeSetter<C, double>(set)};
    return *this;
  }
  // UTF-16 texts.
  template <class G, class S>
  TPropertyTableBuilder& Text(const char16_t* name, G get, S set) {
    return TextKind(name, tkUString, get, set);
  }
  // Short strings (at most 255 characters, kept by the class), read and written as texts.
  template <class G, class S>
  TPropertyTableBuilder& ShortString(const char16_t* name, G get, S set) {
    return TextKind(name, tkString, get, set);
  }
  // Byte strings.
  template <class G, class S>
  TPropertyTableBuilder& Bytes(const char16_t* name, G get, S set) {
    TPropInfo& p = Add(name, tkLString);
    p.Bytes = {detail::MakeGetter<C, RawByteString>(get), detail::MakeSetter<C, RawByteString>(set)};
    return *this;
  }
  // An object reference of declared class T.
  template <class T, class G, class S>
  TPropertyTableBuilder& Object(const char16_t* name, G get, S set) {
    TPropInfo& p = Add(name, tkClass);
    p.PropType = T::StaticClass();
    p.Object.Get = detail::MakeGetter<C, TObject*>(get);
    if constexpr (!std::is_null_pointer_v<S>) {
      using A = typename detail::TSetterArg<S>::Type;
      p.Object.Set = [set](TObject* o, TObject* const& v) { detail::InvokeSetter(set, static_cast<C*>(o), dynamic_cast<A>(v)); };
    }
    return *this;
  }

 private:
  TPropInfo& Add(const char16_t* name, TTypeKind kind) {
    TPropInfo& p = FTable.FItems.emplace_back();
    p.Name = name;
    p.Kind = kind;
    return p;
  }
  template <class G, class S>
  TPropertyTableBuilder& Ordinal(const char16_t* name, TTypeKind kind, G get, S set) {
    TPropInfo& p = Add(name, kind);
    p.Ordinal = {detail::MakeGetter<C, int64_t>(get), detail::MakeSetter<C, int64_t>(set)};
    return *this;
  }
  template <class G, class S>
  TPropertyTableBuilder& TextKind(const char16_t* name, TTypeKind kind, G get, S set) {
    TPropInfo& p = Add(name, kind);
    p.Text = {detail::MakeGetter<C, String>(get), detail::MakeSetter<C, String>(set)};
    return *this;
  }
  TPropertyTable& FTable;
};

// Every published property of the class: those of its ancestors first, then its own, each in
// declaration order.
std::vector<const TPropInfo*> GetPropList(TClass aClass);
// The property of that name (ASCII case ignored), looked up from the class towards its
// ancestors; null when there is none.
const TPropInfo* GetPropInfo(TClass aClass, StringView name);
inline const TPropInfo* GetPropInfo(const TObject* instance, StringView name) {
  return GetPropInfo(instance->ClassType(), name);
}

// Typed reads and writes. Each raises EPropertyError "Property %s is not readable" / "Property %s
// is not writable" when the property has no getter or setter of that kind.
int64_t GetOrdProp(const TObject* instance, const TPropInfo* prop);
void SetOrdProp(TObject* instance, const TPropInfo* prop, int64_t value);
double GetFloatProp(const TObject* instance, const TPropInfo* prop);
void SetFloatProp(TObject* instance, const TPropInfo* prop, double value);
String GetStrProp(const TObject* instance, const TPropInfo* prop);
void SetStrProp(TObject* instance, const TPropInfo* prop, const String& value);
RawByteString GetAnsiStrProp(const TObject* instance, const TPropInfo* prop);
void SetAnsiStrProp(TObject* instance, const TPropInfo* prop, const RawByteString& value);
TObject* GetObjectProp(const TObject* instance, const TPropInfo* prop);
void SetObjectProp(TObject* instance, const TPropInfo* prop, TObject* value);

}  // namespace vt

// In the class body: the class metadata and the declaration of its property table.
#define VT_CLASS_PUBLISHED(Name, Parent) \
  VT_CLASS(Name, Parent)                 \
                                         \
 public:                                 \
  static const ::vt::TPropertyTable* PublishedProperties();

// In the .cpp: the class metadata with the property table (the class defines PublishedProperties).
#define VT_IMPLEMENT_CLASS_PUBLISHED(Name, Parent)                                                       \
  ::vt::TClass Name::StaticClass() {                                                                     \
    static const ::vt::TClassInfo info{u"" #Name, Parent::StaticClass(), nullptr, &Name::PublishedProperties}; \
    return &info;                                                                                        \
  }

#define VT_IMPLEMENT_CLASS_CREATE_PUBLISHED(Name, Parent)                                                 \
  ::vt::TClass Name::StaticClass() {                                                                      \
    static const ::vt::TClassInfo info{u"" #Name, Parent::StaticClass(),                                  \
                                       []() -> ::vt::TObject* { return new Name(); },                     \
                                       &Name::PublishedProperties};                                       \
    return &info;                                                                                         \
  }
