// Variant tools: the JavaScript literal of every variant kind, the string escapes and the boxed
// variant's array access. tests/xcheck/variant_js.py evaluates the same literals with node.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Libraries/UStreams.h"
#include "Libraries/UVariantTools.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

// Goes through the box, so the tables below cover ToJSON as well. The result is a JavaScript
// literal rather than strict JSON: NaN, Infinity and new Date(...) can occur.
String JS(const Variant& v) { return TBoxedVariant(v).ToJSON(); }

TEST(WriteVariantJS, EveryKind) {
  Variant array = Variant::Array(0, 2);
  array.SetItem(0, Variant(int32_t(1)));
  array.SetItem(1, Variant(String(u"a")));
  array.SetItem(2, Variant(true));
  // Starting at 5 shows that the bounds leave no trace in the output. Slot 6 stays unassigned and
  // is written as "", like a bare unassigned variant.
  Variant nested = Variant::Array(5, 6);
  nested.SetItem(5, array);
  struct Case { const char* what; Variant value; String js; };
  // Integers keep all digits: -9007199254740993 would be rounded if it went through a double.
  // Dates become milliseconds since 1970, day 25569, with no time zone shift: 0.123 seconds into
  // that day gives 123, and 23:59:58.877 on the day before gives -1123. Currency holds
  // ten-thousandths, so raw 12345 is 1.2345.
  const Case cases[] = {
      {"unassigned", Variant(), u"\"\""},
      {"null", Variant::Null(), u"null"},
      {"byte", Variant(uint8_t(200)), u"200"},
      {"shortint", Variant(int8_t(-5)), u"-5"},
      {"int64", Variant(int64_t(-9007199254740993LL)), u"-9007199254740993"},
      {"uint64 above the signed range", Variant(uint64_t(18446744073709551615ULL)), u"18446744073709551615"},
      {"double", Variant(0.5), u"0.5"},
      {"single", Variant(0.25f), u"0.25"},
      {"big double", Variant(1e20), u"1E20"},
      {"small double", Variant(1.5e-7), u"1.5E-7"},
      {"currency", Variant(Currency::FromRaw(12345)), u"1.2345"},
      {"NaN", Variant(std::numeric_limits<double>::quiet_NaN()), u"NaN"},
      {"Infinity", Variant(std::numeric_limits<double>::infinity()), u"Infinity"},
      {"-Infinity", Variant(-std::numeric_limits<double>::infinity()), u"-Infinity"},
      {"true", Variant(true), u"true"},
      {"false", Variant(false), u"false"},
      {"array", array, u"[1,\"a\",true]"},
      {"nested array with empty slot", nested, u"[[1,\"a\",true],\"\"]"},
      {"empty string", Variant(String()), u"\"\""},
      {"byte string through the ANSI code page", Variant(RawByteString("\xE9")), U("\"é\"")},
      {"OLE string", Variant::FromOleStr(u"o"), u"\"o\""},
      {"date 0", Variant::FromDateTime(0), u"(new Date(\"!\"))"},
      {"date", Variant::FromDateTime(EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 9, 123)),
       u"(new Date(1709211909123))"},
      {"first second of 1970", Variant::FromDateTime(25569 + 0.123 / 86400), u"(new Date(123))"},
      {"before 1970", Variant::FromDateTime(EncodeDate(1969, 12, 31) + EncodeTime(23, 59, 58, 877)),
       u"(new Date(-1123))"},
      {"unsupported kind", Variant::OfType(varDispatch), u"\"#VAL!\""},
      {"decimal", Variant::OfType(varDecimal), u"\"#VAL!\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JS(c.value), c.js) << c.what;
}

// Arrays nested a million deep are written without running off the call stack.
TEST(WriteVariantJS, ArraysNestedAMillionDeep) {
  constexpr size_t depth = 1000000;
  Variant v = Variant(int32_t{7});
  for (size_t i = 0; i < depth; ++i) {
    // Builds from the inside out: v becomes slot 0 of a new array, which then becomes v. Slot 1
    // stays unassigned.
    Variant outer = Variant::Array(0, 1);
    outer.SetItem(0, std::move(v));
    v = std::move(outer);
  }
  String expected(depth, u'[');
  expected += u"7";
  // Each level closes with its empty second slot; a depth of 2 would read [[7,""],""].
  for (size_t i = 0; i < depth; ++i) expected += u",\"\"]";
  const String js = JS(v);
  // Compared with == so that a failure prints only the size and not five million characters.
  EXPECT_TRUE(js == expected) << js.size();
}

TEST(WriteStringJS, Escapes) {
  struct Case { const char* what; String text; String js; };
  // A slash is escaped only after '<', which keeps a closing tag from appearing in the output.
  // Apostrophes are escaped inside double quotes too. U+00A4 gets an escape while é and € pass
  // unchanged.
  const Case cases[] = {
      {"closing tag", u"a</b>", u"\"a<\\/b>\""},
      {"plain slash", u"a/b", u"\"a/b\""},
      {"double quote", u"x\"y", u"\"x\\\"y\""},
      {"apostrophe, ampersand, backslash", u"'&\\", u"\"\\'\\&\\\\\""},
      {"NUL cuts the rest", String(u"ab\0cd", 5), u"\"ab\""},
      {"named controls", u"\b\t\n\f\r", u"\"\\b\\t\\n\\f\\r\""},
      {"other controls", u"\x01\x0B\x1F", u"\"\\u0001\\u000B\\u001F\""},
      {"currency sign", u"\u00A4", u"\"\\xA4\""},
      {"non-ASCII unchanged", U("été €"), U("\"été €\"")},
  };
  for (const auto& c : cases) EXPECT_EQ(JS(Variant(c.text)), c.js) << c.what;
  TBlockStringStream s;
  // The three calls append to one stream without separators. The last shows that an unassigned
  // variant is written with double quotes even when an apostrophe is asked for.
  WriteStringJS(s, u"it's", u'\'');
  WriteStringJS(s, u"", u'\'');
  WriteVariantJS(s, Variant(), u'\'');
  EXPECT_EQ(s.ToString(), u"'it\\'s'''\"\"");
}

TEST(TBoxedVariant, ArrayAccessAndSharedValues) {
  IVariantRef box = TBoxedVariant::Create(Variant::Array(1, 3));
  EXPECT_TRUE(box->IsArray());
  EXPECT_EQ(box->LowBound(), 1);
  EXPECT_EQ(box->HighBound(), 3);
  box->SetItem(2, Variant(int32_t(7)));
  EXPECT_EQ(box->GetItem(2).AsInt64(), 7);
  EXPECT_EQ(box->ToJSON(), u"[\"\",7,\"\"]");
  // Taken before the second SetItem, the copy must keep 7 while the box changes to 8.
  const Variant copy = box->GetValue();
  box->SetItem(2, Variant(int32_t(8)));
  EXPECT_EQ(copy.Item(2).AsInt64(), 7);
  IVariantRef text = TBoxedVariant::Create(String(u"t"));
  EXPECT_FALSE(text->IsArray());
  EXPECT_EQ(text->GetValue().VType(), varUString);
  EXPECT_THROW(text->LowBound(), EVariantError);
  // ASSERT rather than EXPECT, because the next line dereferences the reference.
  ASSERT_TRUE(EmptyBoxedVariant());
  EXPECT_TRUE(EmptyBoxedVariant()->GetValue().IsEmpty());
  // Both shared boxes hold something written as "", but this one holds a real string and the other
  // an unassigned variant.
  EXPECT_EQ(EmptyStringBoxedVariant()->GetValue().VType(), varUString);
  EXPECT_EQ(EmptyStringBoxedVariant()->ToJSON(), u"\"\"");
}

}  // namespace
}  // namespace vt
