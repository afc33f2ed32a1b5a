// TypInfo: the lookups over the per-class tables and the typed accessors.
#include "platform/rtl/TypInfo.h"

#include "platform/rtl/SysUtils.h"

namespace vt {

namespace {

// Null for a class that publishes no table of its own; both lookups then just go on to the next
// class.
const TPropertyTable* OwnTable(TClass c) { return c->PublishedProperties ? c->PublishedProperties() : nullptr; }

[[noreturn]] void NotReadable(const TPropInfo* prop) {
  throw EPropertyError(u"Property " + prop->Name + u" is not readable");
}
[[noreturn]] void NotWritable(const TPropInfo* prop) {
  throw EPropertyError(u"Property " + prop->Name + u" is not writable");
}

// Each typed getter passes its own slot of the property, so asking for the wrong kind, such as
// GetOrdProp where only Text has a getter, ends in the same EPropertyError as a write-only
// property.
template <class V>
V Read(const TPropAccess<V>& access, const TObject* instance, const TPropInfo* prop) {
  if (!access.Get) NotReadable(prop);
  return access.Get(instance);
}

template <class V>
void Write(const TPropAccess<V>& access, TObject* instance, const TPropInfo* prop, const V& value) {
  if (!access.Set) NotWritable(prop);
  access.Set(instance, value);
}

}  // namespace

// True if at least one of the five slots can be read; it does not tell which typed getter will
// work.
bool TPropInfo::HasGetter() const {
  return Ordinal.Get || Float.Get || Text.Get || Bytes.Get || Object.Get;
}

bool TPropInfo::HasSetter() const {
  return Ordinal.Set || Float.Set || Text.Set || Bytes.Set || Object.Set;
}

// Collects the chain from the class up to the root and walks it backwards, so inherited properties
// come before the class's own. A name published again by a descendant is listed twice. The
// pointers refer to the tables' own items, so the caller must not free them.
std::vector<const TPropInfo*> GetPropList(TClass aClass) {
  std::vector<TClass> chain;
  for (TClass c = aClass; c; c = c->Parent) chain.push_back(c);
  std::vector<const TPropInfo*> list;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (const TPropertyTable* table = OwnTable(*it))
      for (const TPropInfo& p : table->Items()) list.push_back(&p);
  return list;
}

// Searches from the class upwards, so the nearest declaration of a name wins over an inherited
// one. Case is ignored for ASCII letters only, because UpperCase converts no others; the size test
// avoids converting names that cannot match.
const TPropInfo* GetPropInfo(TClass aClass, StringView name) {
  const String wanted = UpperCase(name);
  for (TClass c = aClass; c; c = c->Parent)
    if (const TPropertyTable* table = OwnTable(c))
      for (const TPropInfo& p : table->Items())
        if (p.Name.size() == wanted.size() && UpperCase(p.Name) == wanted) return &p;
  // Callers must test for null before using the typed accessors, which dereference prop unchecked.
  return nullptr;
}

int64_t GetOrdProp(const TObject* instance, const TPropInfo* prop) { return Read(prop->Ordinal, instance, prop); }
void SetOrdProp(TObject* instance, const TPropInfo* prop, int64_t value) { Write(prop->Ordinal, instance, prop, value); }
double GetFloatProp(const TObject* instance, const TPropInfo* prop) { return Read(prop->Float, instance, prop); }
void SetFloatProp(TObject* instance, const TPropInfo* prop, double value) { Write(prop->Float, instance, prop, value); }
String GetStrProp(const TObject* instance, const TPropInfo* prop) { return Read(prop->Text, instance, prop); }
void SetStrProp(TObject* instance, const TPropInfo* prop, const String& value) { Write(prop->Text, instance, prop, value); }
RawByteString GetAnsiStrProp(const TObject* instance, const TPropInfo* prop) { return Read(prop->Bytes, instance, prop); }
void SetAnsiStrProp(TObject* instance, const TPropInfo* prop, const RawByteString& value) {
  Write(prop->Bytes, instance, prop, value);
}
TObject* GetObjectProp(const TObject* instance, const TPropInfo* prop) { return Read(prop->Object, instance, prop); }
void SetObjectProp(TObject* instance, const TPropInfo* prop, TObject* value) {
  Write(prop->Object, instance, prop, value);
}

}  // namespace vt
