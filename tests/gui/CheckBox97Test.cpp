// The "97" check box: its DPI-scaled box, the classic look by state, hot and pressed, the click
// cycle, the translated caption in the disabled colour, and the focus rectangle.
#include <gtest/gtest.h>

#include <QImage>

#include "GuiTestSupport.h"
#include "Libraries/UPellinComps.h"

using namespace vt;
using namespace vt::test;

namespace {

struct TBoxOnForm {
  TForm* Form;
  TCheckBox97* Box;
  explicit TBoxOnForm(const String& caption, int32_t w = 120, int32_t h = 21) {
    Form = new TForm(Application);
    Form->SetBounds(10, 10, w + 40, h + 40);
    Box = new TCheckBox97(Form);
    Box->SetBounds(10, 10, w, h);
    Box->SetParent(Form);
    Box->SetCaption(caption);
    Form->Show();
    RunLoopUntil([&] { return Box->Showing(); });
  }
  ~TBoxOnForm() { delete Form; }
  QImage Grab() const { return Box->Widget()->grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

uint32_t Rgb(TColor c) { return ToQColor(c).rgb() & 0xFFFFFF; }

bool Holds(const QImage& img, const TRect& r, uint32_t rgb) {
  for (int y = r.Top; y < r.Bottom; ++y)
    for (int x = r.Left; x < r.Right; ++x)
      if ((img.pixel(x, y) & 0xFFFFFF) == rgb) return true;
  return false;
}

}  // namespace

// round(13s) wide (halves to even), top round(2s) + (h − round(16s)) div 2, round(14s) high.
TEST(CheckBox97, LayoutByPPI) {
  struct Case { const char* what; TAlignment a; int32_t h, ppi; TRect box, text; };
  const Case cases[] = {
      {"96 ppi", taRightJustify, 17, 96, Rect(0, 2, 13, 16), Rect(18, 0, 100, 17)},
      {"120 ppi: 2.5 rounds to 2, 17.5 to 18", taRightJustify, 21, 120, Rect(0, 2, 16, 20), Rect(21, 0, 100, 21)},
      {"144 ppi: 19.5 rounds to 20", taRightJustify, 30, 144, Rect(0, 6, 20, 27), Rect(25, 0, 100, 30)},
      {"144 ppi, short control", taRightJustify, 17, 144, Rect(0, 0, 20, 21), Rect(25, 0, 100, 17)},
      {"caption on the left", taLeftJustify, 17, 96, Rect(87, 2, 100, 16), Rect(0, 0, 82, 17)},
  };
  for (const Case& c : cases) {
    const TCheckBox97Layout l = CheckBox97Layout(c.a, 100, c.h, c.ppi);
    EXPECT_EQ(l.Box, c.box) << c.what;
    EXPECT_EQ(l.Text, c.text) << c.what;
  }
}

// Classic flags: checked, and inactive once for grayed or disabled. The themed looks map as
// listed, pressed without hot looking normal.
TEST(CheckBox97, LookByState) {
  EXPECT_EQ(CheckBox97FrameState(cbUnchecked, true), uint32_t{DFCS_BUTTONCHECK});
  EXPECT_EQ(CheckBox97FrameState(cbChecked, true), uint32_t{DFCS_BUTTONCHECK | DFCS_CHECKED});
  EXPECT_EQ(CheckBox97FrameState(cbChecked, false), uint32_t{DFCS_BUTTONCHECK | DFCS_CHECKED | DFCS_INACTIVE});
  EXPECT_EQ(CheckBox97FrameState(cbGrayed, false), uint32_t{DFCS_BUTTONCHECK | DFCS_INACTIVE}) << "inactive only";
  struct Case { TCheckBoxState s; bool enabled, hot, pressed; TCheckBoxThemeState expected; };
  const Case cases[] = {
      {cbUnchecked, false, true, true, cbsUncheckedDisabled}, {cbChecked, true, true, true, cbsCheckedPressed},
      {cbGrayed, true, true, false, cbsMixedHot},             {cbChecked, true, false, true, cbsCheckedNormal},
      {cbGrayed, true, false, false, cbsMixedNormal},         {cbGrayed, false, false, false, cbsMixedDisabled},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckBox97ThemeState(c.s, c.enabled, c.hot, c.pressed), c.expected);
}

// A click or Space moves the state on and runs OnClick; hot and pressed follow the mouse on an
// enabled box only.
TEST(CheckBox97, ClickHotAndPressed) {
  TBoxOnForm t(u"Option");
  TCheckBox97* b = t.Box;
  EXPECT_TRUE(b->MultiLang());
  EXPECT_EQ(b->MultiLangType(), dtApplication);
  EXPECT_EQ(b->Alignment(), taRightJustify);
  int clicks = 0;
  b->OnClick = [&](TObject*) { ++clicks; };
  b->MouseMove(0, 3, 3);
  EXPECT_TRUE(b->Hot());
  b->MouseDown(mbLeft, ssLeft, 3, 3);
  EXPECT_TRUE(b->Pressed());
  EXPECT_TRUE(b->MouseCapture());
  b->MouseUp(mbLeft, 0, 3, 3);
  EXPECT_FALSE(b->Pressed());
  b->Click();
  EXPECT_EQ(b->State(), cbChecked);
  EXPECT_EQ(clicks, 1);
  uint16_t space = VK_SPACE;
  b->KeyUp(space, 0);
  EXPECT_EQ(b->State(), cbUnchecked);
  EXPECT_EQ(clicks, 2);
  b->SetAllowGrayed(true);
  std::vector<TCheckBoxState> cycle;
  for (int i = 0; i < 3; ++i) {
    b->Click();
    cycle.push_back(b->State());
  }
  EXPECT_EQ(cycle, (std::vector<TCheckBoxState>{cbGrayed, cbChecked, cbUnchecked}));
  b->SetChecked(true);
  EXPECT_EQ(clicks, 6) << "a change by code is a click too";
  b->Perform(CM_MOUSELEAVE);
  EXPECT_FALSE(b->Hot());
  b->SetEnabled(false);
  b->MouseMove(0, 3, 3);
  b->MouseDown(mbLeft, ssLeft, 3, 3);
  EXPECT_FALSE(b->Hot());
  EXPECT_FALSE(b->Pressed());
  EXPECT_EQ(b->Perform(WM_ERASEBKGND), 1);
}

// The box where the layout puts it (white inside, face when grayed and disabled), scaled at
// 144 ppi; the caption in the text colour, or DisabledTextColor when disabled.
TEST(CheckBox97, Paint) {
  TBoxOnForm t(u"Option", 120, 21);
  const TCheckBox97Layout l = CheckBox97Layout(taRightJustify, 120, 21, 96);
  QImage img = t.Grab();
  EXPECT_EQ(img.pixel(l.Box.Left + 4, l.Box.Top + 4) & 0xFFFFFF, Rgb(clWindow));
  EXPECT_EQ(img.pixel(l.Box.Left, l.Box.Top + 1) & 0xFFFFFF, Rgb(clBtnShadow)) << "the sunken edge";
  EXPECT_EQ(img.pixel(l.Box.Right + 1, 10) & 0xFFFFFF, Rgb(clBtnFace));
  EXPECT_TRUE(Holds(img, l.Text, Rgb(clWindowText)));
  EXPECT_FALSE(Holds(img, l.Text, Rgb(DisabledTextColor)));

  t.Box->SetState(cbGrayed);
  t.Box->SetEnabled(false);
  img = t.Grab();
  EXPECT_EQ(img.pixel(l.Box.Left + 4, l.Box.Top + 4) & 0xFFFFFF, Rgb(clBtnFace));
  EXPECT_TRUE(Holds(img, l.Text, Rgb(DisabledTextColor)));
  EXPECT_FALSE(Holds(img, l.Text, Rgb(clWindowText)));

  TBoxOnForm big(u"", 120, 30);
  big.Box->SetPPIOverride(144);
  const TCheckBox97Layout b = CheckBox97Layout(taRightJustify, 120, 30, 144);
  ASSERT_EQ(b.Box.Width(), 20);
  img = big.Grab();
  EXPECT_EQ(img.pixel(b.Box.Left + 17, b.Box.Top + 17) & 0xFFFFFF, Rgb(clWindow)) << "the box fills its 20 pixels";
  EXPECT_EQ(img.pixel(b.Box.Right + 1, b.Box.Top + 10) & 0xFFFFFF, Rgb(clBtnFace));
}

// With the focus, the dotted rectangle around the caption: from trunc(2s) left of the text to
// its end + trunc(2s).
TEST(CheckBox97, FocusRectangle) {
  TBoxOnForm t(u"Option", 150, 21);
  t.Form->Widget()->activateWindow();
  t.Box->SetFocus();
  ASSERT_TRUE(RunLoopUntil([&] { return t.Box->Focused(); }));
  const QImage img = t.Grab();
  const TCheckBox97Layout l = CheckBox97Layout(taRightJustify, 150, 21, 96);
  TBitmap bmp(1, 1);
  bmp.Canvas()->SetFont(t.Box->Font());
  const int32_t right = l.Text.Left + bmp.Canvas()->TextWidth(u"Option") + 2;
  const uint32_t face = Rgb(clBtnFace);
  // The top edge of the frame changes every other pixel from the face colour.
  int changed = 0;
  for (int32_t x = l.Text.Left - 2; x < right; ++x) changed += (img.pixel(x, 0) & 0xFFFFFF) != face;
  EXPECT_GE(changed, (right - l.Text.Left) / 2 - 1);
  for (int32_t x = right + 1; x < 150; ++x) EXPECT_EQ(img.pixel(x, 0) & 0xFFFFFF, face) << x;
  EXPECT_EQ(img.pixel(l.Text.Left - 3, 0) & 0xFFFFFF, face);
}
