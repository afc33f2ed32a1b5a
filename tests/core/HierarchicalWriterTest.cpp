// Hierarchical writers: the text forms of the typed operations, the attribute list rules of the
// in-memory tree, and the XML writer's name rules and entity decoder.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "Libraries/Strings.h"
#include "Libraries/UVariantTools.h"
#include "Libraries/UXMLHierarchicalWriter.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/GraphicsTypes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

String AttributeLines(const TStringsHierarchicalWriter* node) {
  return node->Attributes() ? node->Attributes()->CommaText() : String();
}

// Attributes keep the place of their first setting (the line takes the new spelling of the
// name); an empty value deletes; names ignore case.
TEST(StringsHierarchicalWriter, AttributeListRules) {
  TStringsHierarchicalWriter root;
  root.SetAttribute(u"a", u"1");
  root.SetAttribute(u"b", u"2");
  root.SetAttribute(u"A", u"3");
  EXPECT_EQ(AttributeLines(&root), u"A=3,b=2");
  root.SetAttribute(u"a", u"");
  EXPECT_EQ(AttributeLines(&root), u"b=2");
  TStringsHierarchicalWriter empty;
  empty.SetAttribute(u"a", u"");
  EXPECT_EQ(empty.Attributes()->Count(), 0);
}

// Past the few attributes looked for line by line, names are found through an index: random
// settings, replacements and deletions (names in any case, accented, holding '=') leave the same
// lines as the list's own name=value rules.
TEST(StringsHierarchicalWriter, ManyAttributesFollowTheListRules) {
  const String names[] = {u"id", u"ID", u"\u00E9t\u00E9", u"\u00C9T\u00C9", u"a=b", u"a", u"x", u"stra\u00DFe"};
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    TStringsHierarchicalWriter node;
    TXStringList model;
    for (int step = 0; step < 400; ++step) {
      const String name = rng() % 3 == 0 ? names[rng() % std::size(names)] : u"n" + IntToStr(int(rng() % 60));
      const String value = rng() % 8 == 0 ? String() : IntToStr(step) + (rng() % 5 == 0 ? u"=v" : u"");
      node.SetAttribute(name, value);
      model.SetValue(name, value);
      ASSERT_EQ(node.Attributes()->Text(), model.Text()) << round << " " << step;
    }
  }
}

TEST(StringsHierarchicalWriter, TypedOperationsWriteText) {
  TStringsHierarchicalWriter root;
  root.SetAttribute(u"n", NativeInt(-42));
  root.SetAttribute(u"i", 7);
  root.SetAttribute(u"id", TID64{123456789012LL});
  root.SetAttribute(u"t", true);
  root.SetAttribute(u"f", 0.5);
  root.SetAttributeIfTrue(u"yes", false);
  root.SetAttributeIfFalse(u"no", false);
  root.SetAttributeIfFalse(u"never", true);
  root.SetColorAttribute(u"c", 0xFF8000);
  root.SetColorAttribute(0x12);
  root.SetColorAttribute(u"sys", clBtnFace);
  EXPECT_EQ(AttributeLines(&root),
            u"n=-42,i=7,id=123456789012,t=True,f=0.5,no=False,c=#FF8000,Color=#000012,sys=#" +
                IntToHex(static_cast<uint32_t>(ColorToRGB(clBtnFace)), 6));

  auto* c1 = static_cast<TStringsHierarchicalWriter*>(root.AddChild(u"int", int64_t(-5)));
  auto* c2 = static_cast<TStringsHierarchicalWriter*>(root.AddChildFloat(u"float", 1e20));
  auto* c3 = static_cast<TStringsHierarchicalWriter*>(root.AddChildDate(u"d", EncodeDate(2024, 2, 29)));
  auto* c4 = static_cast<TStringsHierarchicalWriter*>(
      root.AddChildDateTime(u"dt", EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 9, 0)));
  auto* c0 = static_cast<TStringsHierarchicalWriter*>(root.InsertChild(0, u"first", u"v"));
  EXPECT_EQ(c1->NodeValue(), u"-5");
  EXPECT_EQ(c2->NodeValue(), u"1E20");
  EXPECT_EQ(c3->NodeValue(), u"29/02/2024");
  EXPECT_EQ(c4->NodeValue(), u"29/02/2024 13:05:09");
  EXPECT_EQ(root.ChildByIndex(0), c0);
  EXPECT_EQ(root.ChildByIndex(1), c1);
  EXPECT_EQ(c1->ParentNode(), &root);
  for (const int position : {9, -1}) {
    try {
      root.InsertChild(position, u"x", u"");
      ADD_FAILURE() << position << ": no error";
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message, Format(u"List index out of bounds (%d)", {position}));
    }
  }
  EXPECT_EQ(root.ChildCount(), 5);
}

// A derived writer declared without a virtual constructor cannot make its child nodes (they are
// built by the node's own class): the add is refused before anything is attached.
class TNoFactoryWriter : public TStringsHierarchicalWriter {
  VT_CLASS(TNoFactoryWriter, TStringsHierarchicalWriter)
};
VT_IMPLEMENT_CLASS(TNoFactoryWriter, TStringsHierarchicalWriter)

TEST(StringsHierarchicalWriter, AClassWithoutFactoryMakesNoChildren) {
  TNoFactoryWriter root;
  EXPECT_THROW(root.AddChild(u"a", u"1"), EAssertionFailed);
  EXPECT_EQ(root.ChildCount(), 0);
}

// The tree writers and the script-literal writer write floats fixed from a magnitude of 0.00001
// on (the platform's FloatToStr turns to E notation below 0.0001), up to 15 digits before the point.
TEST(FloatTexts, FixedFromOneHundredThousandth) {
  const struct {
    double value;
    const char16_t* text;
  } cases[] = {
      {0.00001, u"0.00001"},     {0.00002, u"0.00002"},         {-0.0000123, u"-0.0000123"},
      {0.0000999, u"0.0000999"}, {0.0001, u"0.0001"},           {0.000009999, u"9.999E-6"},
      {1.5e-7, u"1.5E-7"},       {123456789012345.0, u"123456789012345"}, {1e15, u"1E15"},
      {0, u"0"},
  };
  for (const auto& c : cases) {
    TStringsHierarchicalWriter root;
    root.SetAttribute(u"f", c.value);
    EXPECT_EQ(AttributeLines(&root), u"f=" + String(c.text)) << c.value;
    EXPECT_EQ(static_cast<TStringsHierarchicalWriter*>(root.AddChildFloat(u"n", c.value))->NodeValue(), c.text)
        << c.value;
    EXPECT_EQ(TBoxedVariant(Variant(c.value)).ToJSON(), c.text) << c.value;
  }
  EXPECT_EQ(FloatToStr(0.00001), u"1E-5") << "the platform's own rule stays";
}

TEST(StringsHierarchicalWriter, AddChildStrings) {
  TStringsHierarchicalWriter root;
  std::unique_ptr<TXStringList> items(NewXStringListFromCommaText(u"x,y"));
  auto* list = static_cast<TStringsHierarchicalWriter*>(root.AddChildStrings(u"list", items.get(), u"item"));
  ASSERT_EQ(list->ChildCount(), 2);
  EXPECT_EQ(list->ChildByIndex(1)->NodeName(), u"item");
  EXPECT_EQ(list->ChildByIndex(1)->NodeValue(), u"y");
  items->Clear();
  auto* none = static_cast<TStringsHierarchicalWriter*>(root.AddChildStrings(u"none", items.get(), u"item"));
  EXPECT_EQ(none->NodeName(), u"none");
  EXPECT_EQ(none->ChildCount(), 0);
}

// Children of an XML writer are XML writers, and every name is made a valid XML name.
TEST(XMLHierarchicalWriter, NormalizesNamesOfItsNodes) {
  TXMLHierarchicalWriter root;
  auto* child = root.AddChild(u"1st", u"v");
  ASSERT_EQ(child->ClassType(), TXMLHierarchicalWriter::StaticClass());
  child->SetAttribute(u"a b", u"1");
  child->SetAttribute(u"xml:lang", u"fr");
  auto* node = static_cast<TXMLHierarchicalWriter*>(child);
  EXPECT_EQ(node->NodeName(), u"_1st");
  EXPECT_EQ(AttributeLines(node), u"a_b=1,xml:lang=fr");
  node->SetCDATA(u"<raw>");
  EXPECT_EQ(node->CDATA(), u"<raw>");
}

TEST(MakeXMLName, Rules) {
  struct Case { String in, out; };
  const Case cases[] = {
      {u"", u"NODE"},
      {u"1st", u"_1st"},
      {u".x", u"_.x"},
      {u"xmlData", u"_xmlData"},
      {u"XMLData", u"_XMLData"},
      {u":a", u"Unknown_ns:a"},
      {u"a:b:c", u"a:b_c"},
      {u"a b", u"a_b"},
      {U("Größe"), u"GroBe"},
      {U("Øre×÷Þ"), u"_0re___"},
      {U("€Šœ"), u"__S"},          // by their low bytes 0xAC, 0x60, 0x53
      {u"\u0141\u00C7", u"A" u"C"},  // U+0141 by its low byte 0x41 'A'
  };
  for (const auto& c : cases) EXPECT_EQ(MakeXMLName(c.in), c.out) << UTF8Encode(c.in);
  EXPECT_EQ(MakeXMLAttributeName(u"xml:lang"), u"xml:lang");
  EXPECT_EQ(MakeXMLAttributeName(u"xml:space"), u"xml:space");
  EXPECT_EQ(MakeXMLAttributeName(u"xmlns"), u"xmlns");
  EXPECT_EQ(MakeXMLAttributeName(u"xmlns:x"), u"xmlns:x");
  EXPECT_EQ(MakeXMLAttributeName(u"xmlnsx"), u"_xmlnsx");
  EXPECT_EQ(MakeXMLAttributeName(u"XMLNS:x"), u"_XMLNS:x");
}

TEST(DecodeXMLEntities, Table) {
  struct Case { String in, out; };
  const Case cases[] = {
      {u"a &lt; b &AMP; c", u"a < b & c"},
      {u"&#65;&#x42;", u"AB"},
      {u"&Quot;&apos;&GT;", u"\"'>"},
      {u"&nbsp;", u"&nbsp;"},
      {u"&#0;", u"&#0;"},
      {u"&#X41;", u"&#X41;"},
      {u"AT&T", u"AT&T"},
      {u"&;", u"&;"},
      {u"&amp;lt;", u"&lt;"},
      {u"&#1F;", u"&#1F;"},
      {u"&#x1F600;", u"\U0001F600"},
      {u"&#x110000;", u"&#x110000;"},
      {u"AT&T &amp; co;", u"AT&T & co;"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeXMLEntities(c.in), c.out) << UTF8Encode(c.in);
}

}  // namespace
}  // namespace vt
