// The families the windows name resolve to installed fonts of the same widths, so that the
// windows' own sizes hold: a date-time is as wide as in Arial, the main window's filter labels fit
// their boxes.
#include <gtest/gtest.h>

#include <QFile>

#include "GuiTestSupport.h"
#include "platform/gui/Fonts.h"
#include "platform/gui/Graphics.h"

namespace vt {
namespace {

TEST(Fonts, NamedFamiliesResolveToTheirStandIns) {
  struct Case {
    const char* family;
    const char* expected;
  };
  const bool wine = QFile::exists(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf"));
  const Case cases[] = {
      {"Arial", "Liberation Sans"},        {"Courier New", "Liberation Mono"}, {"Courier", "Liberation Mono"},
      {"Times New Roman", "Liberation Serif"}, {"Segoe UI", "Liberation Sans"}, {"Consolas", "Liberation Mono"},
      {"Tahoma", wine ? "Tahoma" : "Liberation Sans"}, {"MS Sans Serif", wine ? "Tahoma" : "Liberation Sans"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolvedFontFamily(QString::fromLatin1(c.family)).toStdString(), c.expected) << c.family;
}

// Liberation Sans has Arial's advance widths: at 12 pixels a date and time is 113 pixels wide with
// the hinted widths of the original platform (digits 7, '/', ':' and the blank 3), 110 unhinted.
TEST(Fonts, WidthsOfTheOriginalFonts) {
  TBitmap scratch(1, 1, pf24bit);
  TFont* font = scratch.Canvas()->Font();
  font->SetName(u"Arial");
  font->SetHeight(-12);
  const int32_t dateTime = scratch.Canvas()->TextWidth(u"28/12/2026 23:59:59");
  EXPECT_GE(dateTime, 110) << dateTime;
  EXPECT_LE(dateTime, 113) << dateTime;
  // The main window's filter labels (110 pixels) in its Segoe UI 12 pixels.
  font->SetName(u"Segoe UI");
  for (const char16_t* caption : {u"Restrict to Client", u"Restrict to Prog", u"Restrict to User", u"Summary"})
    EXPECT_LE(scratch.Canvas()->TextWidth(caption), 110) << ToUTF8(caption);
}

}  // namespace
}  // namespace vt
