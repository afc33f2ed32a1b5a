/*
 * Checks Format with its integer, string, float and pointer conversions, then the general float
 * text, integer parsing and file name helpers built around the same String type. Most tests walk a
 * table of inputs and expected results, labelled where the input alone would not identify the row.
 * Error cases expect EConvertError, and several also compare its message, since that text tells
 * the caller which format or input was refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

TEST(Format, IntegerStringAndLayout) {
  const String name = u"TList";
  // The Format calls run while the table is being built, so an unexpected exception ends the test
  // before any row is compared.
  struct Case { const char* what; String got; String want; };
  // Precision pads with zeros and does not count the sign, so -42 with .4 becomes -0042; width
  // pads with spaces. Hex output follows the argument's size: -1 gives 8 digits as int and 16 as
  // int64_t. An explicit index also moves the position for what follows: after %0:s, the plain %s
  // takes argument 1, giving "b a b".
  const Case cases[] = {
      {"plain d", Format(u"%d", {42}), u"42"},
      {"negative precision", Format(u"%.4d", {-42}), u"-0042"},
      {"width right", Format(u"[%5d]", {42}), u"[   42]"},
      {"width left", Format(u"[%-5d]", {42}), u"[42   ]"},
      {"star width", Format(u"[%*d]", {4, 7}), u"[   7]"},
      {"u of negative int", Format(u"%u", {-1}), u"4294967295"},
      {"x int", Format(u"%x", {255}), u"FF"},
      {"x int negative", Format(u"%x", {-1}), u"FFFFFFFF"},
      {"x int64 negative", Format(u"%x", {int64_t(-1)}), u"FFFFFFFFFFFFFFFF"},
      {"x precision", Format(u"%.4x", {255}), u"00FF"},
      {"s", Format(u"%s.Get : write only !", {name}), u"TList.Get : write only !"},
      {"s precision", Format(u"%.3s", {name}), u"TLi"},
      {"s utf8", Format(u"%s", {"\xC3\xA9t\xC3\xA9"}), u"\u00E9t\u00E9"},
      {"char", Format(u"%s", {u'x'}), u"x"},
      {"index", Format(u"%1:s %0:s %s", {u"a", u"b"}), u"b a b"},
      {"percent", Format(u"100%%", {}), u"100%"},
      {"upper type", Format(u"%D", {3}), u"3"},
      {"pointer", Format(u"%p", {static_cast<const void*>(nullptr)}), u"0000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Format, Floats) {
  struct Case { const char* what; String got; String want; };
  // 0.25 is exact in binary, so %.1f meets a true half and 0.3 proves that it rounds away from
  // zero; half to even would give 0.2. A result that rounds to zero loses its minus sign. For %e
  // the precision counts significant digits, not decimals: .3 turns -12345 into -1.23E+004, with a
  // signed exponent of at least three digits.
  const Case cases[] = {
      {"f default", Format(u"%f", {1.5}), u"1.50"},
      {"f precision", Format(u"%.3f", {-2.0}), u"-2.000"},
      {"f half away from zero", Format(u"%.1f", {0.25}), u"0.3"},
      {"f negative rounds to zero", Format(u"%.1f", {-0.04}), u"0.0"},
      {"f large", Format(u"%.1f", {1234567.0}), u"1234567.0"},
      {"n thousands", Format(u"%.2n", {1234567.891}), u"1,234,567.89"},
      {"g", Format(u"%g", {0.1}), u"0.1"},
      {"e", Format(u"%e", {1.0}), u"1.00000000000000E+000"},
      {"e precision", Format(u"%.3e", {-12345.0}), u"-1.23E+004"},
      {"byte size", Format(u"%.1f k", {1536.0 / 1024}), u"1.5 k"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Format, MismatchAndMissingRaise) {
  // Arguments are not converted between kinds: an integer is refused by %f and %s just as a float
  // is by %d.
  EXPECT_THROW(Format(u"%d", {1.5}), EConvertError);
  EXPECT_THROW(Format(u"%s", {3}), EConvertError);
  EXPECT_THROW(Format(u"%f", {3}), EConvertError);
  EXPECT_THROW(Format(u"%d", {}), EConvertError);
  EXPECT_THROW(Format(u"%", {}), EConvertError);
  EXPECT_THROW(Format(u"%y", {1}), EConvertError);
  try {
    Format(u"%d", {u"x"});
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, u"Format '%d' invalid or incompatible with argument");
  }
  try {
    Format(u"%s %s", {u"x"});
  } catch (const EConvertError& e) {
    // The first %s uses up the only argument, and the message quotes the whole format rather than
    // the directive that found nothing.
    EXPECT_EQ(e.Message, u"No argument for format '%s %s'");
  }
}

// General float text: 15 significant digits, "E" exponent with a sign only when negative.
TEST(FloatToStr, GeneralForm) {
  struct Case { double v; String want; };
  // Rounding to 15 digits comes before the choice of form: 999999999999999.9 rounds up to
  // 1000000000000000, which has 16 digits and is written 1E15. On the small side 0.0001 stays
  // plain and 0.00001 becomes 1E-5. Negative zero is written without its sign.
  const Case cases[] = {
      {0, u"0"},
      {-0.0, u"0"},
      {1, u"1"},
      {-1.5, u"-1.5"},
      {0.1, u"0.1"},
      {1.0 / 3, u"0.333333333333333"},
      {2.0 / 3, u"0.666666666666667"},
      {1e20, u"1E20"},
      {1.5e-7, u"1.5E-7"},
      {0.0001, u"0.0001"},
      {0.00001, u"1E-5"},
      {123456789012345.0, u"123456789012345"},
      {1234567890123456.0, u"1.23456789012346E15"},
      {999999999999999.9, u"1E15"},
      {45000.25, u"45000.25"},
      {std::numeric_limits<double>::infinity(), u"INF"},
      {-std::numeric_limits<double>::infinity(), u"-INF"},
      {std::nan(""), u"NAN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.v), c.want) << c.v;
}

TEST(StrToInt, AcceptsSignsAndHexRefusesRest) {
  struct Case { String text; bool ok; int64_t value; };
  // Surrounding spaces are refused here, unlike in TryStrToFloat. Hex may start with $ or 0x, and
  // the negative limit reaches one further than the positive one.
  const Case cases[] = {
      {u"0", true, 0},         {u"-12", true, -12},      {u"+7", true, 7},
      {u"$1F", true, 31},      {u"0x10", true, 16},      {u"", false, 0},
      {u" 1", false, 0},       {u"1 ", false, 0},        {u"1.0", false, 0},
      {u"-", false, 0},        {u"9223372036854775807", true, INT64_MAX},
      {u"9223372036854775808", false, 0},
      {u"-9223372036854775808", true, INT64_MIN},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(TryStrToInt64(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  int i;
  EXPECT_FALSE(TryStrToInt(u"2147483648", i));
  // Hex is taken as a 32-bit pattern, so $FFFFFFFF is accepted and becomes -1, although the
  // smaller decimal 2147483648 is out of range.
  EXPECT_TRUE(TryStrToInt(u"$FFFFFFFF", i));
  EXPECT_EQ(i, -1);
  try {
    StrToInt(u"abc");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, u"'abc' is not a valid integer value");
  }
}

// ExtractFilePath keeps the final slash and ExtractFileDir drops it. A dot in a directory name
// does not start an extension, so ChangeFileExt appends to "/x.y/log" instead of cutting it at
// ".y".
TEST(FileNames, PartsOfAPath) {
  EXPECT_EQ(ExtractFilePath(u"/a/b.c/d.txt"), u"/a/b.c/");
  EXPECT_EQ(ExtractFileDir(u"/a/b.c/d.txt"), u"/a/b.c");
  EXPECT_EQ(ExtractFileName(u"/a/b.c/d.txt"), u"d.txt");
  EXPECT_EQ(ExtractFileExt(u"/a/b.c/d"), u"");
  EXPECT_EQ(ChangeFileExt(u"/x/log.errlog", u".sql3"), u"/x/log.sql3");
  EXPECT_EQ(ChangeFileExt(u"/x.y/log", u".sql3"), u"/x.y/log.sql3");
}

// Each conversion refuses an argument of another kind, and a directive cut short is refused; the
// caller is told which format failed.
TEST(Format, EachConversionRefusesAnotherKind) {
  const String kText = u"Format '%s' invalid or incompatible with argument";
  struct Case {
    const char16_t* format;
    // Each call is stored as a function so that it runs inside the try below; calling Format in
    // the table itself would raise before the loop began.
    std::function<String(const String&)> call;
  };
  // Text holding a number is still text: %g refuses "1", and the star in %*d refuses "4" as a
  // width. "%5" and "%." end before a type letter.
  const Case cases[] = {
      {u"%x", [](const String& f) { return Format(f, {1.5}); }},
      {u"%e", [](const String& f) { return Format(f, {3}); }},
      {u"%g", [](const String& f) { return Format(f, {u"1"}); }},
      {u"%n", [](const String& f) { return Format(f, {3}); }},
      {u"%m", [](const String& f) { return Format(f, {3}); }},
      {u"%p", [](const String& f) { return Format(f, {3}); }},
      {u"%*d", [](const String& f) { return Format(f, {u"4", 3}); }},
      {u"%5", [](const String& f) { return Format(f, {3}); }},
      {u"%.", [](const String& f) { return Format(f, {3}); }},
  };
  for (const auto& c : cases) {
    try {
      c.call(c.format);
      ADD_FAILURE() << UTF8Encode(c.format) << ": no error";
    } catch (const EConvertError& e) {
      // The expected message is built by Format itself. The failing format goes in as an argument,
      // so its own percent sign is copied and not interpreted.
      EXPECT_EQ(e.Message, Format(kText, {c.format})) << UTF8Encode(c.format);
    }
  }
}
