// Float text in both directions: the platform's try-style reader takes only the settings'
// decimal separator, the writer always writes the process-wide '.', whatever the C locale says.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

// Runs tables of literal texts and doubles through TryStrToFloat, TryStrToCurr and FloatToStr and
// compares the results exactly, with no tolerance. Each reader row pairs a text with whether it
// must be accepted and the value expected then; the loops print the offending text as UTF-8. The
// readers report refusal through their bool result, while StrToCurr raises EConvertError. The last
// test joins both directions by feeding FloatToStrF output back into TryStrToFloat.
TEST(TryStrToFloat, DotSettings) {
  const TFormatSettings dot;
  struct Case { const char16_t* text; bool ok; double want; };
  // Digits on one side of the separator are enough, so "3." and ".5" pass while "." does not.
  // Spaces may surround the number but not split it, and an exponent mark needs at least one digit
  // after it.
  const Case cases[] = {
      {u"3.5", true, 3.5},
      {u"  -3.5  ", true, -3.5},
      {u"+3", true, 3},
      {u"3.", true, 3},
      {u".5", true, 0.5},
      {u"1e3", true, 1000},
      {u"1.5E-7", true, 1.5e-7},
      {u"2E+2", true, 200},
      {u"1.7976931348623157e308", true, DBL_MAX},
      {u"4.9406564584124654E-324", true, 4.9406564584124654E-324},
      {u"1e-400", true, 0},           // below the double range: zero
      {u"-1e-400", true, -0.0},
      {u"0e99999", true, 0},
      {u"1e309", false, 0},           // beyond it: refused
      {u"-1.8e308", false, 0},
      {u"3,5", false, 0},             // only the settings' separator
      {u"1,000.5", false, 0},
      {u"", false, 0},
      {u".", false, 0},
      {u"-", false, 0},
      {u"1e", false, 0},
      {u"1e+", false, 0},
      {u"1.5x", false, 0},
      {u"1.2.3", false, 0},
      {u"INF", false, 0},
      {u"NAN", false, 0},
      {u"0x10", false, 0},
      {u"1 2", false, 0},
  };
  for (const auto& c : cases) {
    // The start value 42 shows whether a refused text leaves the caller's variable untouched.
    double v = 42;
    EXPECT_EQ(TryStrToFloat(c.text, v, dot), c.ok) << ToUTF8(c.text);
    if (c.ok) {
      EXPECT_EQ(v, c.want) << ToUTF8(c.text);
      // -0.0 and 0.0 compare equal, so the sign bit is checked separately; without this the
      // "-1e-400" row could not tell the two zeros apart.
      EXPECT_EQ(std::signbit(v), std::signbit(c.want)) << ToUTF8(c.text);
    } else {
      EXPECT_EQ(v, 42) << ToUTF8(c.text);
    }
  }
}

TEST(TryStrToFloat, CommaSettingsRefuseTheDot) {
  TFormatSettings comma;
  comma.DecimalSeparator = u',';
  double v = 0;
  EXPECT_TRUE(TryStrToFloat(u"3,5", v, comma));
  EXPECT_EQ(v, 3.5);
  EXPECT_FALSE(TryStrToFloat(u"3.5", v, comma));
  EXPECT_TRUE(TryStrToFloat(u"-1,25e2", v, comma));
  EXPECT_EQ(v, -125);
}

// Currency texts are read from their digits: no double rounds the last of 19, digits past the
// fourth decimal round halves to even, and the range is the int64 of 1/10,000 units exactly.
TEST(TryStrToCurr, ExactFromTheDigits) {
  const TFormatSettings dot;
  struct Case { const char16_t* text; bool ok; int64_t units; };
  // "0.00025" is 2.5 units and goes to the even 2, while "0.000250001" is just above the half and
  // gives 3. The range is judged after rounding: "922337203685477.58074999" falls back to
  // INT64_MAX, but "922337203685477.58075" is a half that would round up to one unit too many.
  const Case cases[] = {
      {u"1234567890123.4567", true, 12345678901234567},
      {u"  -1.5  ", true, -15000},
      {u"+7", true, 70000},
      {u".5", true, 5000},
      {u"5.", true, 50000},
      {u"000000000000000000000012.5", true, 125000},
      {u"1E3", true, 10000000},
      {u"1.5e-4", true, 2},
      {u"0.00025", true, 2},
      {u"0.000250001", true, 3},
      {u"-0.00005", true, 0},
      {u"0.0000999", true, 1},
      {u"0.00000999", true, 0},
      {u"1e-30", true, 0},
      {u"0e99999", true, 0},
      {u"922337203685477.5807", true, INT64_MAX},
      {u"922337203685477.58074999", true, INT64_MAX},
      {u"-922337203685477.5808", true, INT64_MIN},
      {u"922337203685477.5808", false, 0},
      {u"922337203685477.58075", false, 0},
      {u"-922337203685477.5809", false, 0},
      {u"1e30", false, 0},
      {u"3,5", false, 0},
      {u"", false, 0},
      {u".", false, 0},
      {u"-", false, 0},
      {u"1e", false, 0},
      {u"1.2.3", false, 0},
      {u"\t1", false, 0},
      {u"1 000", false, 0},
      {u"INF", false, 0},
  };
  for (const auto& c : cases) {
    Currency v{42};
    EXPECT_EQ(TryStrToCurr(c.text, v, dot), c.ok) << ToUTF8(c.text);
    EXPECT_EQ(v.Value, c.ok ? c.units : 42) << ToUTF8(c.text);
  }
  TFormatSettings comma;
  comma.DecimalSeparator = u',';
  Currency v;
  EXPECT_TRUE(TryStrToCurr(u"-1,25", v, comma));
  EXPECT_EQ(v.Value, -12500);
  // The raising form must quote the whole input in its message, not just the part from the first
  // bad character.
  try {
    StrToCurr(u"12abc");
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, u"'12abc' is not a valid floating point value");
  }
}

// The writer's limits: 15 significant digits by default, 'E' exponents without a '+' or zeros.
TEST(FloatToStr, Limits) {
  struct Case { double v; const char16_t* want; };
  // 1e15 needs 16 integer digits and switches to the exponent form, while 1e14 still fits in 15.
  // Trailing zeros are dropped, which leaves DBL_MIN with 14 digits. Infinity times zero produces
  // the NaN.
  const Case cases[] = {
      {DBL_MAX, u"1.79769313486232E308"},
      {-DBL_MAX, u"-1.79769313486232E308"},
      {DBL_MIN, u"2.2250738585072E-308"},
      {4.9406564584124654E-324, u"4.94065645841247E-324"},
      {1e15, u"1E15"},
      {1e14, u"100000000000000"},
      {-0.001, u"-0.001"},
      {3.5, u"3.5"},
      {std::numeric_limits<double>::infinity() * 0, u"NAN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.v), c.want) << c.v;
}

// 17 significant digits written and read back give the same double.
TEST(FloatToStr, SeventeenDigitsRoundTrip) {
  // The fixed seed gives the same sequence on every run, so a failure can be reproduced.
  std::mt19937_64 rng(11);
  const TFormatSettings dot;
  for (int k = 0; k < 5000; ++k) {
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Random bits can form an infinity or a NaN. The reader refuses both texts, and a NaN would
    // not equal itself anyway.
    if (!std::isfinite(v)) continue;
    const String text = FloatToStrF(v, ffGeneral, 17, 0, dot);
    double back = 0;
    ASSERT_TRUE(TryStrToFloat(text, back, dot)) << ToUTF8(text);
    ASSERT_EQ(back, v) << ToUTF8(text);
  }
}
