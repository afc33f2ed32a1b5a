// The platform's variant conversions to text and to 64-bit integers, which property access by
// name relies on, and arrays nested deeper than any call stack.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Variants.h"

namespace vt {
namespace {

TEST(VarToStr, WritesEachKind) {
  struct Case {
    const char* what;
    Variant value;
    String text;
  };
  const Case cases[] = {
      {"empty", Variant(), u""},
      {"null", Variant::Null(), u""},
      {"true", Variant(true), u"True"},
      {"integer", Variant(int32_t{-12}), u"-12"},
      {"unsigned 64", Variant(uint64_t{18446744073709551615ull}), u"18446744073709551615"},
      {"double", Variant(0.5), u"0.5"},
      {"currency", Variant(Currency{12345}), u"1.2345"},
      {"currency, negative", Variant(Currency{-10500}), u"-1.05"},
      {"currency, lowest", Variant(Currency{-9223372036854775807LL - 1}), u"-922337203685477.5808"},
      {"date", Variant::FromDateTime(EncodeDate(2024, 3, 4)), u"04/03/2024"},
      {"text", Variant(String(u"\u00e9t\u00e9")), u"\u00e9t\u00e9"},
      {"bytes, ANSI", Variant(RawByteString("caf\xe9")), u"caf\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(VarToStr(c.value), c.text) << c.what;
  EXPECT_THROW(VarToStr(Variant::Array(0, 1)), EVariantError);
}

TEST(VarToInt64, ReadsNumbersAndNumericTexts) {
  struct Case {
    const char* what;
    Variant value;
    int64_t number;
  };
  const Case cases[] = {
      {"empty", Variant(), 0},
      {"integer", Variant(int32_t{7}), 7},
      {"double rounds", Variant(2.5), 3},
      {"text", Variant(String(u"-42")), -42},
      {"hexadecimal text", Variant(String(u"$10")), 16},
      {"float text", Variant(String(u"1.4")), 1},
      {"bytes", Variant(RawByteString("5000000000")), 5000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(VarToInt64(c.value), c.number) << c.what;
  try {
    VarToInt64(Variant(String(u"abc")));
    ADD_FAILURE() << "no error";
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.Message, u"Could not convert variant of type (UnicodeString) into type (Int64)");
  }
  EXPECT_THROW(VarToInt64(Variant::Null()), EVariantError);
}

// Arrays of one element nested `depth` deep around leaf.
Variant Nested(int depth, Variant leaf) {
  Variant v = std::move(leaf);
  for (int i = 0; i < depth; ++i) {
    Variant outer = Variant::Array(0, 0);
    outer.SetItem(0, std::move(v));
    v = std::move(outer);
  }
  return v;
}

// A million levels are compared, shared, overwritten and freed without running off the call
// stack, and dropping one of two references to a nesting leaves the other whole.
TEST(Variant, ArraysNestedAMillionDeep) {
  constexpr int depth = 1000000;
  Variant a = Nested(depth, Variant(int32_t{1}));
  Variant c = Nested(depth, Variant(int32_t{2}));
  EXPECT_TRUE(a == Nested(depth, Variant(int32_t{1})));
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == Nested(depth - 1, Variant(int32_t{1})));

  Variant shared = a;
  a = Variant(int32_t{0});
  EXPECT_TRUE(shared == Nested(depth, Variant(int32_t{1})));
  shared = c.Item(0);  // frees the first nesting; keeps all but the outer array of the second
  c = shared.Item(0);
  EXPECT_TRUE(shared == Nested(depth - 1, Variant(int32_t{2})));
  EXPECT_TRUE(c == Nested(depth - 2, Variant(int32_t{2})));
}

// Copies made in one thread and handed to others share their arrays: while some threads still
// compare theirs, others drop the whole nesting or keep only an inner array, and whichever drops
// the last reference of an array frees it, with nothing read after it was freed (a sanitizer
// build of threads sees the order of every release).
TEST(Variant, CopiesDroppedInSeveralThreadsWhileOthersCompare) {
  constexpr int depth = 300;
  const Variant expected = Nested(depth, Variant(int32_t{7}));
  for (int round = 0; round < 20; ++round) {
    const int threads = 2 + round % 7;
    std::vector<Variant> copies(static_cast<size_t>(threads), Nested(depth, Variant(int32_t{7})));
    std::atomic<int> wrong{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
      running.emplace_back([&, t] {
        Variant mine = std::move(copies[static_cast<size_t>(t)]);
        if (!(mine == expected)) ++wrong;
        Variant inner = t % 2 ? mine.Item(0) : Variant();
        mine = Variant();
        if (t % 2 && !(inner == expected.Item(0))) ++wrong;
      });
    for (std::thread& t : running) t.join();
    EXPECT_EQ(wrong.load(), 0) << threads << " threads";
  }
}

// An array shared with a copy is copied before an item is set; once the copy is gone, in another
// thread that read it just before, the item is set in place, and that thread's reads come first.
TEST(Variant, AnItemIsSetInPlaceOnlyAfterTheOtherThreadsCopyIsGone) {
  for (int round = 0; round < 50; ++round) {
    Variant v = Variant::Array(0, 1);
    v.SetItem(0, Variant(String(u"first")));
    v.SetItem(1, Variant(String(u"second")));
    Variant copy = v;
    std::atomic<bool> read{false};
    std::thread other([&] {
      const Variant mine = std::move(copy);
      read = mine.Item(1).AsString() == u"second";
    });
    v.SetItem(1, Variant(int32_t{round}));
    other.join();
    EXPECT_TRUE(read.load()) << round;
    EXPECT_EQ(v.Item(1).AsInt64(), round);
  }
}

// A typed read of a variant of another kind raises EVariantError; the variant is left as it was.
TEST(VariantAccess, ReadsOfAnotherKindAreRefused) {
  const String conversion = u"Invalid variant type conversion";
  struct Case {
    const char* what;
    Variant value;
    std::function<void(const Variant&)> read;
    String message;
  };
  const Variant array = Variant::Array(1, 2);
  const Case cases[] = {
      {"text as integer", Variant(String(u"12")), [](const Variant& v) { (void)v.AsInt64(); }, conversion},
      {"double past int64", Variant(1e19), [](const Variant& v) { (void)v.AsInt64(); }, conversion},
      {"NaN as integer", Variant(std::nan("")), [](const Variant& v) { (void)v.AsInt64(); }, conversion},
      {"bytes as double", Variant(RawByteString("1.5")), [](const Variant& v) { (void)v.AsDouble(); }, conversion},
      {"text as boolean", Variant(String(u"True")), [](const Variant& v) { (void)v.AsBoolean(); }, conversion},
      {"empty as boolean", Variant(), [](const Variant& v) { (void)v.AsBoolean(); }, conversion},
      {"integer as text", Variant(int32_t{7}), [](const Variant& v) { (void)v.AsString(); }, conversion},
      {"text as bytes", Variant(String(u"x")), [](const Variant& v) { (void)v.AsRawByteString(); }, conversion},
      {"integer's bounds", Variant(int32_t{7}), [](const Variant& v) { (void)v.LowBound(); }, u"Variant is not an array"},
      {"an item past the end", array, [](const Variant& v) { (void)v.Item(3); },
       u"Variant or safe array index out of bounds"},
      {"an item before the start", array, [](const Variant& v) { (void)v.Item(0); },
       u"Variant or safe array index out of bounds"},
  };
  for (const auto& c : cases) {
    const String before = c.value.IsArray() ? String() : VarToStr(c.value);
    try {
      c.read(c.value);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EVariantError& e) {
      EXPECT_EQ(e.Message, c.message) << c.what;
    }
    if (!c.value.IsArray()) {
      EXPECT_EQ(VarToStr(c.value), before) << c.what;
    }
  }
  EXPECT_EQ(array.HighBound(), 2);
}

}  // namespace
}  // namespace vt
