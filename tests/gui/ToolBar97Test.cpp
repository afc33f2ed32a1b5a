// The "97" tool bar: its background by shape and by KeldaGradient, the frame of a button by its
// state, the pressed drop-down while its menu is open, and MultiLang while loading.
#include <gtest/gtest.h>

#include <QHelpEvent>

#include "GuiTestSupport.h"
#include "Libraries/UPellinComps.h"

using namespace vt;
using namespace vt::test;

namespace {

// Paints the bar on a bitmap of its size.
std::unique_ptr<TBitmap> Painted(TToolBar97& bar) {
  auto b = std::make_unique<TBitmap>(bar.Width(), bar.Height(), pf32bit);
  bar.Canvas()->BindImage(b->Canvas()->Image());
  bar.Paint();
  bar.Canvas()->Unbind();
  return b;
}

}  // namespace

// A wide bar fades from top to bottom, a tall one from left to right (window colour to face).
TEST(ToolBar97, GradientRunsAlongTheShortSide) {
  TToolBar97 wide(nullptr), tall(nullptr);
  wide.SetBounds(0, 0, 300, 26);
  tall.SetBounds(0, 0, 26, 300);
  auto w = Painted(wide), t = Painted(tall);
  EXPECT_EQ(w->Canvas()->Pixel(0, 0), ColorToRGB(clWindow));
  EXPECT_EQ(t->Canvas()->Pixel(0, 0), ColorToRGB(clWindow));
  for (int32_t i = 0; i < 26; ++i) {
    EXPECT_EQ(w->Canvas()->Pixel(150, i), w->Canvas()->Pixel(0, i)) << i;
    EXPECT_EQ(w->Canvas()->Pixel(299, i), w->Canvas()->Pixel(0, i)) << i;
    EXPECT_EQ(t->Canvas()->Pixel(i, 150), t->Canvas()->Pixel(i, 0)) << i;
    EXPECT_EQ(t->Canvas()->Pixel(i, 299), t->Canvas()->Pixel(i, 0)) << i;
  }
  EXPECT_NE(w->Canvas()->Pixel(0, 24), w->Canvas()->Pixel(0, 0));
  EXPECT_NE(t->Canvas()->Pixel(24, 0), t->Canvas()->Pixel(0, 0));
}

// Kelda bands for clWindow (255,255,255) to clBtnFace (212,208,200); the blends made with
// python3: (x·2^20 + (y − x)·round(t·2^20)) >> 20 per channel for t = 0.5 and 0.75.
TEST(ToolBar97, KeldaGradientBands) {
  TToolBar97 bar(nullptr);
  bar.SetBounds(0, 0, 100, 10);
  bar.SetKeldaGradient(true);
  auto b = Painted(bar);
  const TColor expected[] = {RGB(255, 255, 255), RGB(233, 231, 227), RGB(222, 219, 213), RGB(212, 208, 200)};
  for (int32_t y = 0; y < 10; ++y) EXPECT_EQ(b->Canvas()->Pixel(50, y), expected[std::min(y, 3)]) << y;
}

// Hot: a raised inner edge; pressed (down, or held): a sunken outer edge; normal: no frame.
TEST(ToolBar97, FrameByState) {
  TToolBar97 bar(nullptr);
  bar.SetBounds(0, 0, 100, 26);
  bar.SetKeldaGradient(true);
  auto* button = new TToolButton(&bar);
  button->SetToolBar(&bar);
  const TRect r = button->BoundsRect();
  struct Case {
    const char* what;
    std::function<void()> set;
    TColor topLeft, bottomRight;
  };
  const TColor face = ColorToRGB(clBtnFace);
  const Case cases[] = {
      {"normal", [&] {}, ColorToRGB(clWindow), face},
      {"hot", [&] { bar.MouseMove(0, 5, 5); }, ColorToRGB(clBtnHighlight), ColorToRGB(clBtnShadow)},
      {"down", [&] { button->SetDown(true); }, ColorToRGB(clBtnShadow), ColorToRGB(clBtnHighlight)},
      {"down and hot", [&] { bar.MouseMove(0, 5, 5); }, ColorToRGB(clBtnShadow), ColorToRGB(clBtnHighlight)},
      {"held", [&] { button->SetDown(false); bar.MouseDown(mbLeft, 0, 5, 5); }, ColorToRGB(clBtnShadow), ColorToRGB(clBtnHighlight)},
  };
  for (const auto& c : cases) {
    c.set();
    auto b = Painted(bar);
    EXPECT_EQ(b->Canvas()->Pixel(r.Left, r.Top), c.topLeft) << c.what;
    EXPECT_EQ(b->Canvas()->Pixel(r.Right - 1, r.Bottom - 1), c.bottomRight) << c.what;
  }
  int clicks = 0;
  button->OnClick = [&](TObject*) { ++clicks; };
  bar.MouseUp(mbLeft, 0, 5, 5);
  EXPECT_EQ(clicks, 1);
  button->SetEnabled(false);
  bar.MouseMove(0, 5, 5);
  auto b = Painted(bar);
  EXPECT_EQ(b->Canvas()->Pixel(r.Left, r.Top), ColorToRGB(clWindow));
}

// While the menu is open the arrow part is sunken; afterwards the bar paints normally again.
TEST(ToolBar97, DropDownPressedWhileItsMenuIsOpen) {
  TToolBar97 bar(nullptr);
  bar.SetBounds(0, 0, 100, 26);
  bar.SetKeldaGradient(true);
  auto* button = new TToolButton(&bar);
  button->SetStyle(tbsDropDown);
  button->SetToolBar(&bar);
  TPopupMenu97 menu(nullptr);
  menu.AddItem(u"One", u"", nullptr);
  button->SetDropdownMenu(&menu);
  const TRect r = button->BoundsRect();
  const int32_t arrowLeft = r.Right + bar.ButtonWidth() - button->Width() + 1;
  std::unique_ptr<TBitmap> during;
  TPopupMenu::PopupHook() = [&](TPopupMenu*, TPoint) {
    EXPECT_EQ(bar.DropdownPressedButton(), button);
    during = Painted(bar);
    return nullptr;
  };
  bar.MouseMove(0, r.Right - 3, 5);
  bar.MouseDown(mbLeft, 0, r.Right - 3, 5);
  TPopupMenu::PopupHook() = nullptr;
  ASSERT_TRUE(during);
  EXPECT_EQ(during->Canvas()->Pixel(arrowLeft, r.Top), ColorToRGB(clBtnShadow));
  EXPECT_EQ(during->Canvas()->Pixel(r.Left, r.Top), ColorToRGB(clBtnShadow));
  EXPECT_EQ(bar.DropdownPressedButton(), nullptr);
  bar.Perform(CM_MOUSELEAVE);
  auto after = Painted(bar);
  EXPECT_EQ(after->Canvas()->Pixel(arrowLeft, r.Top), ColorToRGB(clWindow));
  // The arrow is drawn in the arrow part.
  int dark = 0;
  for (int32_t y = r.Top; y < r.Bottom; ++y)
    for (int32_t x = arrowLeft + 2; x < r.Right - 2; ++x) dark += (after->Canvas()->Pixel(x, y) & 0xFF) < 100;
  EXPECT_GT(dark, 4);
}

TEST(ToolBar97, MultiLangIgnoredWhileLoading) {
  TToolBar97 bar(nullptr);
  EXPECT_TRUE(bar.MultiLang());
  EXPECT_TRUE(bar.List());
  EXPECT_TRUE(bar.Transparent());
  bar.SetLoading(true);
  bar.SetMultiLang(false);
  EXPECT_TRUE(bar.MultiLang());
  bar.Loaded();
  bar.SetMultiLang(false);
  EXPECT_FALSE(bar.MultiLang());
}

// The hint of the button under the mouse is the one shown (the buttons are no windows of their
// own): merged by the "97" action list as "Caption;Hint", through the application's hint window.
TEST(ToolBar97, HintOfTheButtonUnderTheMouse) {
  auto* form = new TForm(Application);
  form->SetBounds(0, 0, 200, 80);
  form->SetShowHint(true);
  auto* bar = new TToolBar97(form);
  bar->SetParent(form);
  bar->SetBounds(0, 0, 200, 26);
  auto* actions = new TActionList97(form);
  auto* a = new TAction(actions);
  a->SetActionList(actions);
  a->SetCaption(u"Importer");
  a->SetHint(u"Importer un fichier");
  actions->SetLoading(true);
  actions->Loaded();
  auto* first = new TToolButton(bar);
  first->SetToolBar(bar);
  first->SetAction(a);
  auto* second = new TToolButton(bar);
  second->SetToolBar(bar);
  form->Show();
  RunLoopUntil([&] { return bar->Showing(); });
  auto ask = [&](TPoint at) {
    Application->CancelHint();
    QHelpEvent e(QEvent::ToolTip, QPoint(at.X, at.Y), bar->Widget()->mapToGlobal(QPoint(at.X, at.Y)));
    QCoreApplication::sendEvent(bar->Widget(), &e);
    THintWindow* hint = Application->HintWindow();
    return hint && hint->Visible() ? hint->Caption() : String(u"(none)");
  };
  const TRect r1 = first->BoundsRect(), r2 = second->BoundsRect();
  EXPECT_EQ(ask({r1.Left + 3, r1.Top + 3}), u"Importer;Importer un fichier");
  EXPECT_EQ(ask({r2.Left + 3, r2.Top + 3}), u"(none)") << "a button without a hint";
  Application->CancelHint();
  delete form;
}
