// UQVNProperties: property access by dotted name over the class's published-property table.
#include "Libraries/UQVNProperties.h"

#include "Libraries/Strings.h"
#include "Libraries/UCharsetConvert.h"
#include "Libraries/UResList.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/TypInfo.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TQVNPropertiesPublisher, TNonRefCountedObject)

namespace {

// tkLString is left out because its values are raw bytes and go through their own conversion.
bool IsTextKind(TTypeKind k) { return k == tkUString || k == tkWString || k == tkString; }

// "prop.sub": split at the first '.'.
void SplitName(const String& name, String& prop, String& sub) {
  // Later dots stay in sub: "Res.logo.data" gives "Res" and "logo.data". Without a dot sub is
  // empty, which the callers take as the whole property.
  const size_t dot = name.find(u'.');
  prop = dot == String::npos ? name : name.substr(0, dot);
  sub = dot == String::npos ? String() : name.substr(dot + 1);
}

// The object a class property holds, or null (also for a property without a getter).
TObject* HeldObject(TObject* owner, const TPropInfo* p) {
  return p->Kind == tkClass && p->Object.Get ? GetObjectProp(owner, p) : nullptr;
}

// Listing lines for one property.
void AddListing(TObject* owner, const TPropInfo* p, TStrings* list) {
  // Text has no parts to address, so the property name is its only line.
  if (IsTextKind(p->Kind) || p->Kind == tkLString) {
    list->Add(p->Name);
    return;
  }
  // Null for kinds other than tkClass; both casts below then fail and the property gets no line.
  TObject* held = HeldObject(owner, p);
  if (auto* strings = dynamic_cast<TStrings*>(held)) {
    list->Add(p->Name);
    for (int i = 0; i < strings->Count(); ++i) {
      const String n = strings->Names(i);
      // Entries without a name cannot be reached as "prop.name", so they are not listed.
      if (!n.empty()) list->Add(p->Name + u"." + n);
    }
  } else if (auto* resources = dynamic_cast<TStringRessourceList*>(held)) {
    list->Add(p->Name);
    // Each named resource gives two lines, one for its value and one for its data: "Res.logo" and
    // "Res.logo.data".
    for (int i = 0; i < resources->Count(); ++i) {
      const String n = resources->GetNames(i);
      if (n.empty()) continue;
      list->Add(p->Name + u"." + n);
      list->Add(p->Name + u"." + n + u".data");
    }
  }
}

// The comma text of one name=value line per resource, the value decoded from UTF-8.
String ResourcesCommaText(const TStringRessourceList* resources) {
  // Going through a string list leaves the quoting to CommaText, and SetPropertyAsVariant parses
  // the text back with the same class.
  TXStringList lines;
  for (int i = 0; i < resources->Count(); ++i) lines.Add(resources->GetNames(i) + u"=" + resources->GetValueFromIndex(i));
  return lines.CommaText();
}

// Without a dot, find returns npos and substr yields the whole string.
String BeforeFirstDot(const String& s) { return s.substr(0, s.find(u'.')); }

}  // namespace

EQVNPropertiesNotReadableException::EQVNPropertiesNotReadableException(const String& propertyName)
    : EQVNPropertiesException(Format(u"Property \"%s\" is not readable.", {propertyName})) {}

// The owner may be null: listing then adds nothing, reading gives an empty Variant and writing
// returns false.
TQVNPropertiesPublisher::TQVNPropertiesPublisher(TObject* aOwner, TQVNPropertiesPublisherModes mode)
    : FOwner(aOwner), FMode(mode) {}

void TQVNPropertiesPublisher::CollectReadableProperties(TStrings* readProps) {
  // The lines are appended; what the caller's list already holds stays.
  if (!FMode.Contains(ppmRead) || FOwner == nullptr) return;
  for (const TPropInfo* p : GetPropList(FOwner->ClassType()))
    if (p->HasGetter()) AddListing(FOwner, p, readProps);
}

void TQVNPropertiesPublisher::CollectWriteableProperties(TStrings* writeProps) {
  if (!FMode.Contains(ppmWrite) || FOwner == nullptr) return;
  for (const TPropInfo* p : GetPropList(FOwner->ClassType()))
    if (p->HasSetter()) AddListing(FOwner, p, writeProps);
}

Variant TQVNPropertiesPublisher::GetPropertyAsVariant(const String& name) {
  // A missing read mode raises, whereas an unknown property or one without a getter gives an empty
  // Variant.
  if (!FMode.Contains(ppmRead)) throw EQVNPropertiesNotReadableException(name);
  String prop, sub;
  SplitName(name, prop, sub);
  const TPropInfo* p = FOwner ? GetPropInfo(FOwner, prop) : nullptr;
  if (p == nullptr || !p->HasGetter()) return Variant();
  if (IsTextKind(p->Kind)) return sub.empty() ? Variant(GetStrProp(FOwner, p)) : Variant();
  if (p->Kind == tkLString) return sub.empty() ? Variant(RawBytesToString(GetAnsiStrProp(FOwner, p))) : Variant();
  // Kinds not handled above, integers among them, hold no object here and fall through to the
  // empty Variant at the end.
  TObject* held = HeldObject(FOwner, p);
  if (auto* strings = dynamic_cast<TStrings*>(held))
    return Variant(sub.empty() ? strings->CommaText() : strings->Values(sub));
  if (auto* resources = dynamic_cast<TStringRessourceList*>(held)) {
    if (sub.empty()) return Variant(ResourcesCommaText(resources));
    // The suffix is cut off for the lookup, so "logo.data" asks for the data of "logo"; the
    // "_DATA" form below passes the name whole.
    if (TextHasSuffix(sub, u".data")) return Variant(RawBytesToString(resources->DataFromName(BeforeFirstDot(sub))));
    if (TextHasSuffix(sub, u"_DATA")) return Variant(RawBytesToString(resources->DataFromName(sub)));
    return Variant(resources->GetValues(sub));
  }
  return Variant();
}

bool TQVNPropertiesPublisher::SetPropertyAsVariant(const String& name, const Variant& value) {
  // Unlike reading, writing without the mode is reported by the result and not by an exception.
  if (!FMode.Contains(ppmWrite)) return false;
  String prop, sub;
  SplitName(name, prop, sub);
  const TPropInfo* p = FOwner ? GetPropInfo(FOwner, prop) : nullptr;
  // An object property with a getter is changed in place, setter or not.
  if (p == nullptr || !(p->HasSetter() || (p->Kind == tkClass && p->HasGetter()))) return false;
  // Simple kinds are finished inside the switch and refuse a sub-name; only tkClass leaves it, to
  // be handled by the object it holds.
  switch (p->Kind) {
    case tkInteger:
    case tkInt64:
      // The setter of this kind's own accessor group is tested before the call, and the same is
      // done for text and bytes below.
      if (!sub.empty() || !p->Ordinal.Set) return false;
      SetOrdProp(FOwner, p, VarToInt64(value));
      return true;
    case tkUString:
    case tkWString:
    case tkString:
      if (!sub.empty() || !p->Text.Set) return false;
      SetStrProp(FOwner, p, VarToStr(value));
      return true;
    case tkLString:
      if (!sub.empty() || !p->Bytes.Set) return false;
      // The reverse of the RawBytesToString conversion made when reading.
      SetAnsiStrProp(FOwner, p, StringToRawBytes(VarToStr(value)));
      return true;
    case tkClass:
      break;
    default:
      return false;
  }
  // The held object is edited and never replaced. When there is none, both casts fail and the
  // result is false.
  TObject* held = HeldObject(FOwner, p);
  if (auto* strings = dynamic_cast<TStrings*>(held)) {
    // Without a sub-name the whole list is replaced from comma text; with one, only that name's
    // value is set.
    if (sub.empty())
      strings->SetCommaText(VarToStr(value));
    else
      strings->SetValues(sub, VarToStr(value));
    return true;
  }
  if (auto* resources = dynamic_cast<TStringRessourceList*>(held)) {
    if (sub.empty()) {
      TXStringList lines;
      // The text is converted and parsed before Clear, so an exception raised here leaves the
      // resources as they were. "a=1,b=2" then sets a to 1 and b to 2, and resources not named in
      // the text are gone.
      lines.SetCommaText(VarToStr(value));
      resources->Clear();
      for (int i = 0; i < lines.Count(); ++i) resources->SetValues(lines.Names(i), lines.ValueFromIndex(i));
    } else if (TextHasSuffix(sub, u".data")) {
      resources->SetDataFromName(BeforeFirstDot(sub), StringToAnsi(VarToStr(value)));
    } else {
      resources->SetValues(sub, VarToStr(value));
    }
    return true;
  }
  // Reached when the property holds no object or one that is neither a string list nor a resource
  // list.
  return false;
}

}  // namespace vt
