// The placeholder check of translated formats: what the parser collects, and the verdicts that
// decide whether the translation services fall back to "TRNERR:" + the source.
#include <gtest/gtest.h>

#include "Libraries/UMultiLangUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

namespace {

std::vector<String> Names(const TFormatStringParser& p) {
  std::vector<String> names;
  for (int i = 0; i < p.Count(); ++i) names.push_back(p.GetNames(i));
  return names;
}

}  // namespace

// Distinct placeholders in order of first appearance, each with the 1-based positions of its '%'.
TEST(TFormatStringParser, CollectsDistinctPlaceholdersWithTheirOffsets) {
  TFormatStringParser p;
  p.Parse(u"%s a %s b %0:d %-10.2f 100%% %S");
  EXPECT_EQ(Names(p), (std::vector<String>{u"%s", u"%0:d", u"%-10.2f"}));
  EXPECT_EQ(p.GetValueFromIndex(0).Offsets, (std::vector<int32_t>{1, 6, 30}));  // %S is %s ignoring case
  EXPECT_EQ(p.GetValueFromIndex(1).Offsets, (std::vector<int32_t>{11}));
  EXPECT_EQ(p.GetValueFromIndex(2).Offsets, (std::vector<int32_t>{16}));
  EXPECT_FALSE(p.ParseError());
  EXPECT_EQ(p.FormatString(), u"%s a %s b %0:d %-10.2f 100%% %S");

  // Parsing again starts afresh.
  p.Parse(u"plain");
  EXPECT_EQ(p.Count(), 0);
}

// Many distinct placeholders, each met again in the other case: every one is found again (the
// parser's index of those met grows as it goes), in the order of first appearance.
TEST(TFormatStringParser, FindsEachOfManyPlaceholdersAgain) {
  constexpr int kCount = 300;
  String text;
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < kCount; ++i) text += u"%" + IntToStr(i) + (pass == 0 ? u":x " : u":X ");
  TFormatStringParser p;
  p.Parse(text);
  ASSERT_EQ(p.Count(), kCount);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(p.GetNames(i), u"%" + IntToStr(i) + u":x");
    ASSERT_EQ(p.GetValueFromIndex(i).Offsets.size(), 2u) << i;
    EXPECT_EQ(text[size_t(p.GetValueFromIndex(i).Offsets[1]) - 1], u'%');
    EXPECT_GT(p.GetValueFromIndex(i).Offsets[1], p.GetValueFromIndex(i).Offsets[0]);
  }
}

// The scan stops at a malformed placeholder or ends inside one; what came before is kept.
TEST(TFormatStringParser, StopsAtMalformedPlaceholders) {
  struct Case {
    const char* what;
    String format;
    std::vector<String> names;
    bool error;
  };
  const Case cases[] = {
      {"trailing percent", u"100%", {}, true},
      {"unknown letter", u"%s then %y and %d", {u"%s"}, true},
      {"star width", u"%*d %s", {}, true},
      {"letter right after the precision dot", u"%-4.f", {}, true},
      {"open placeholder at the end", u"%s %0:", {u"%s"}, true},
      {"escaped percents only", u"100%% sur %%", {}, false},
      {"precision without width", u"%.3d", {u"%.3d"}, false},
      {"index, then width", u"%1:-5s", {u"%1:-5s"}, false},
  };
  for (const auto& c : cases) {
    TFormatStringParser p;
    p.Parse(c.format);
    EXPECT_EQ(Names(p), c.names) << c.what;
    EXPECT_EQ(p.ParseError(), c.error) << c.what;
  }
}

// Every placeholder the check recognises is one that Format reads, in the same syntax: a format
// the parser reads through without error formats without error.
TEST(TFormatStringParser, AgreesWithFormat) {
  enum TArgs { aText, aInt, aFloat, aTextInt };
  struct Case {
    String format;
    TArgs args;
    String formatted;
  };
  const Case cases[] = {
      {u"%s", aText, u"x"},
      {u"%S", aText, u"x"},
      {u"%5s|", aText, u"    x|"},
      {u"%-5s|", aText, u"x    |"},
      {u"%0:s %0:s", aText, u"x x"},
      {u"%1:d", aTextInt, u"7"},
      {u"%1:4d", aTextInt, u"   7"},
      {u"%1:-3d|", aTextInt, u"7  |"},
      {u"%6.2f", aFloat, u"  2.50"},
      {u"%.1f", aFloat, u"2.5"},
      {u"%D%%", aInt, u"7%"},
  };
  const String x = u"x";
  for (const auto& c : cases) {
    TFormatStringParser p;
    p.Parse(c.format);
    EXPECT_FALSE(p.ParseError()) << ToUTF8(c.format);
    EXPECT_EQ(p.Count(), 1) << ToUTF8(c.format);
    String formatted;
    switch (c.args) {
      case aText: formatted = Format(c.format, {x}); break;
      case aInt: formatted = Format(c.format, {7}); break;
      case aFloat: formatted = Format(c.format, {2.5}); break;
      case aTextInt: formatted = Format(c.format, {x, 7}); break;
    }
    EXPECT_EQ(formatted, c.formatted) << ToUTF8(c.format);
  }
}

TEST(FormatStringCheck, Verdicts) {
  struct Case {
    const char* what;
    String source, translated;
    uint32_t flags;
    String expected;
  };
  const Case cases[] = {
      {"swapped unindexed placeholders", u"%s in %d", u"%d in %s", fscQualifyByOrder, u"Hotspots mismatched"},
      {"swapped indexed placeholders", u"%0:s in %1:d", u"%1:d in %0:s", 0, u""},
      {"same order", u"%s in %d", u"%s dans %d", fscQualifyByOrder, u""},
      {"unindexed without the flag", u"Fichier %s", u"File %s", 0, u"Hotspots order not qualified"},
      {"unindexed source, indexed translation", u"%s in %d", u"%0:s dans %1:d", fscQualifyByOrder, u""},
      {"a placeholder repeated", u"Fichier %s", u"%s, file %s", fscQualifyByOrder, u""},
      {"a placeholder dropped", u"%0:s de %1:s à %2:d", u"%0:s to %2:d", 0, u"Hotspot count mismatch"},
      {"other conversion", u"%d fichiers", u"%s files", fscQualifyByOrder, u"Hotspots mismatched"},
      {"source without placeholders", u"100%%", u"%s %d", 0, u""},
      {"malformed translation", u"%s", u"%y", fscQualifyByOrder, u"Hotspot count mismatch"},
      {"case of the letter counts", u"%0:s", u"%0:S", 0, u"Hotspots mismatched"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatStringCheck(c.source, c.translated, c.flags), c.expected) << c.what;
}
