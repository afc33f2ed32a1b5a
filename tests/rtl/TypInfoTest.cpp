// Published properties through the per-class tables: inheritance order, lookup by name, each kind's
// access, and the errors of a missing getter or setter.
#include <gtest/gtest.h>

#include "platform/rtl/TypInfo.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

// The underlying byte gives Light the ordinal 0 and Dark 1, the number the write test passes
// through SetOrdProp.
enum class TShade : uint8_t { Light, Dark };

// Publishes one property with both accessors and one with a getter alone. Its fields are protected
// because the derived class writes FCount directly.
class TBasePublished : public TObject {
  VT_CLASS_PUBLISHED(TBasePublished, TObject)
 public:
  const String& Caption() const { return FCaption; }
  void SetCaption(const String& v) { FCaption = v; }
  int32_t Count() const { return FCount; }

 protected:
  String FCaption;
  // This class has no setter for it, so the 3 stays until a derived object's SetCount replaces it.
  int32_t FCount = 3;
};

// Adds one property for each remaining kind of access, on top of the two inherited ones.
class TDerivedPublished : public TBasePublished {
  VT_CLASS_PUBLISHED(TDerivedPublished, TBasePublished)
 public:
  int64_t Size() const { return FSize; }
  void SetSize(int64_t v) { FSize = v; }
  // Writes the inherited field, so a value sent through the write-only NewCount can be read back
  // through Count.
  void SetCount(int32_t v) { FCount = v; }
  TShade Shade() const { return FShade; }
  void SetShade(TShade v) { FShade = v; }
  double Ratio() const { return FRatio; }
  void SetRatio(double v) { FRatio = v; }
  const RawByteString& Data() const { return FData; }
  void SetData(const RawByteString& v) { FData = v; }
  String Code() const { return FCode; }
  // Keeps at most 255 UTF-16 units: a text of 300 is stored as its first 255, while a shorter or
  // empty one is stored whole.
  void SetCode(const String& v) { FCode = v.substr(0, 255); }
  TBasePublished* Child() const { return FChild; }
  // Stores the bare pointer; the test hands in a child that lives on the stack.
  void SetChild(TBasePublished* v) { FChild = v; }

 private:
  int64_t FSize = 0;
  TShade FShade = TShade::Light;
  double FRatio = 0;
  RawByteString FData;
  String FCode;
  TBasePublished* FChild = nullptr;
};

VT_IMPLEMENT_CLASS_PUBLISHED(TBasePublished, TObject)
const TPropertyTable* TBasePublished::PublishedProperties() {
  // A local static is built on the first call and keeps its address afterwards, so the returned
  // pointer stays valid between calls.
  static const TPropertyTable table = TPropertyTable::Of<TBasePublished>([](auto& p) {
    p.Text(u"Caption", &TBasePublished::Caption, &TBasePublished::SetCaption);
    // The null setter is what makes Count read-only, and the missing-accessor test relies on it.
    p.Integer(u"Count", &TBasePublished::Count, nullptr);
  });
  return &table;
}

VT_IMPLEMENT_CLASS_PUBLISHED(TDerivedPublished, TBasePublished)
const TPropertyTable* TDerivedPublished::PublishedProperties() {
  // Only this class's own properties are entered here. Their order is the one the listing test
  // expects, so moving a line breaks that test.
  static const TPropertyTable table = TPropertyTable::Of<TDerivedPublished>([](auto& p) {
    p.Int64(u"Size", &TDerivedPublished::Size, &TDerivedPublished::SetSize);
    p.Enumeration(u"Shade", &TDerivedPublished::Shade, &TDerivedPublished::SetShade);
    p.Float(u"Ratio", &TDerivedPublished::Ratio, &TDerivedPublished::SetRatio);
    p.Bytes(u"Data", &TDerivedPublished::Data, &TDerivedPublished::SetData);
    p.ShortString(u"Code", &TDerivedPublished::Code, &TDerivedPublished::SetCode);
    // The word "template" is needed because the type of p depends on the generic lambda's
    // argument; without it the "<" would be parsed as a comparison.
    p.template Object<TBasePublished>(u"Child", &TDerivedPublished::Child, &TDerivedPublished::SetChild);
    // Write only: a setter without a getter.
    p.Integer(u"NewCount", nullptr, &TDerivedPublished::SetCount);
  });
  return &table;
}

TEST(TypInfo, ListsAncestorsFirstInDeclarationOrder) {
  std::vector<String> names;
  std::vector<TTypeKind> kinds;
  for (const TPropInfo* p : GetPropList(TDerivedPublished::StaticClass())) {
    names.push_back(p->Name);
    kinds.push_back(p->Kind);
  }
  // Two base names come first, then the seven derived ones.
  EXPECT_EQ(names, (std::vector<String>{u"Caption", u"Count", u"Size", u"Shade", u"Ratio", u"Data", u"Code",
                                        u"Child", u"NewCount"}));
  // Three text kinds are kept apart: Caption is tkUString, Data is tkLString and Code is tkString.
  EXPECT_EQ(kinds, (std::vector<TTypeKind>{tkUString, tkInteger, tkInt64, tkEnumeration, tkFloat, tkLString, tkString,
                                           tkClass, tkInteger}));
  EXPECT_EQ(GetPropList(TBasePublished::StaticClass()).size(), 2u);
  EXPECT_TRUE(GetPropList(TObject::StaticClass()).empty());
}

TEST(TypInfo, ReadsAndWritesEachKindByName) {
  TDerivedPublished o;
  TBasePublished child;
  // Comparing pointers shows more than a match that ignores case: the derived object yields the
  // very entry of the base class, not a copy of it.
  EXPECT_EQ(GetPropInfo(&o, u"cAPTION"), GetPropInfo(TBasePublished::StaticClass(), u"Caption"));
  EXPECT_EQ(GetPropInfo(&o, u"Missing"), nullptr);
  // Size belongs to the derived class, so a plain base object must not find it.
  EXPECT_EQ(GetPropInfo(&child, u"Size"), nullptr);

  SetStrProp(&o, GetPropInfo(&o, u"Caption"), u"Titre");
  // This value needs more than 32 bits, so a cut to int32_t on the way in or out would show.
  SetOrdProp(&o, GetPropInfo(&o, u"Size"), int64_t{1} << 40);
  SetOrdProp(&o, GetPropInfo(&o, u"Shade"), 1);
  SetFloatProp(&o, GetPropInfo(&o, u"Ratio"), 0.25);
  // The length is given because the first byte is zero; built from the literal alone, the string
  // would end there and be empty.
  SetAnsiStrProp(&o, GetPropInfo(&o, u"Data"), RawByteString("\x00\xFF", 2));
  SetStrProp(&o, GetPropInfo(&o, u"Code"), String(300, u'c'));
  SetObjectProp(&o, GetPropInfo(&o, u"Child"), &child);
  SetOrdProp(&o, GetPropInfo(&o, u"NewCount"), 9);

  EXPECT_EQ(o.Caption(), u"Titre");
  EXPECT_EQ(GetStrProp(&o, GetPropInfo(&o, u"Caption")), u"Titre");
  EXPECT_EQ(GetOrdProp(&o, GetPropInfo(&o, u"Size")), int64_t{1} << 40);
  EXPECT_EQ(o.Shade(), TShade::Dark);
  EXPECT_EQ(GetOrdProp(&o, GetPropInfo(&o, u"Shade")), 1);
  EXPECT_EQ(GetFloatProp(&o, GetPropInfo(&o, u"Ratio")), 0.25);
  EXPECT_EQ(GetAnsiStrProp(&o, GetPropInfo(&o, u"Data")), RawByteString("\x00\xFF", 2));
  EXPECT_EQ(GetStrProp(&o, GetPropInfo(&o, u"Code")).size(), 255u);
  EXPECT_EQ(GetObjectProp(&o, GetPropInfo(&o, u"Child")), &child);
  // The 9 was written through NewCount and has replaced the initial 3 in the shared field.
  EXPECT_EQ(GetOrdProp(&o, GetPropInfo(&o, u"Count")), 9);
}

TEST(TypInfo, MissingAccessorsRaise) {
  TDerivedPublished o;
  const TPropInfo* count = GetPropInfo(&o, u"Count");
  EXPECT_TRUE(count->HasGetter());
  EXPECT_FALSE(count->HasSetter());
  try {
    SetOrdProp(&o, count, 1);
    ADD_FAILURE() << "no error";
  } catch (const EPropertyError& e) {
    EXPECT_EQ(e.Message, u"Property Count is not writable");
  }
  const TPropInfo* newCount = GetPropInfo(&o, u"NewCount");
  EXPECT_FALSE(newCount->HasGetter());
  // NewCount is tkInteger like Count, so it is the absent getter that raises here, not the kind.
  EXPECT_THROW(GetOrdProp(&o, newCount), EPropertyError);
  // The wrong kind of access is refused the same way.
  EXPECT_THROW(GetStrProp(&o, GetPropInfo(&o, u"Size")), EPropertyError);
}

}  // namespace
}  // namespace vt
