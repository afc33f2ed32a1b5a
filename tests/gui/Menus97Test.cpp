// The "97" menu items: measured and drawn on bitmap canvases at 96, 120 and 144 pixels per inch,
// and the hooking of owner drawing through a menu tree.
#include <gtest/gtest.h>

#include <QMenu>

#include "GuiTestSupport.h"
#include "Libraries/HSLUtils.h"
#include "Libraries/UColor.h"
#include "Libraries/UPellinComps.h"

using namespace vt;
using namespace vt::test;

namespace {

const TMultiLangRecord kOn{true, dtApplication}, kOff{false, dtApplication};

struct TPopupFixture {
  TPopupMenu Menu{nullptr};
  TMenuItem* Add(const String& caption) {
    auto* i = new TMenuItem(&Menu);
    i->SetCaption(caption);
    Menu.Items()->Add(i);
    return i;
  }
};

std::unique_ptr<TBitmap> Drawn(TMenuItem* item, int32_t w, int32_t h, TOwnerDrawState state, const TMultiLangRecord& rec,
                               int32_t ppi) {
  auto b = std::make_unique<TBitmap>(w, h, pf32bit);
  b->Canvas()->Brush()->SetColor(clBlack);
  b->Canvas()->FillRect(Rect(0, 0, w, h));
  DrawMenuItem97(item, b->Canvas(), Rect(0, 0, w, h), state, nullptr, rec, ppi);
  return b;
}

int CountColor(TBitmap& b, TColor c, TRect area) {
  int n = 0;
  for (int32_t y = area.Top; y < area.Bottom; ++y)
    for (int32_t x = area.Left; x < area.Right; ++x) n += b.Canvas()->Pixel(x, y) == ColorToRGB(c);
  return n;
}

}  // namespace

TEST(Menus97, MeasureScalesWithThePPI) {
  TPopupFixture f;
  TMenuItem* line = f.Add(u"-");
  TMenuItem* open = f.Add(u"&Open");
  TMenuItem* save = f.Add(u"Save");
  save->SetShortCut(ShortCut('S', ssCtrl));
  struct Case {
    int32_t ppi, five, fortyFour, thirtyOne;
  };
  for (const Case c : {Case{96, 5, 44, 31}, Case{120, 6, 55, 38}, Case{144, 7, 66, 46}}) {
    TBitmap scratch(1, 1, pf32bit);
    TCanvas* canvas = scratch.Canvas();
    int32_t w = 0, h = 0;
    MeasureMenuItem97(line, canvas, w, h, kOn, c.ppi);
    EXPECT_EQ(w, c.five) << c.ppi;
    EXPECT_EQ(h, c.five) << c.ppi;
    TCanvas m;
    m.Font()->SetPixelsPerInch(c.ppi);
    m.Font()->SetSize(9);
    MeasureMenuItem97(open, canvas, w, h, kOn, c.ppi);
    EXPECT_EQ(w, c.fortyFour + m.TextWidth(u"Open") + c.five) << c.ppi;
    EXPECT_EQ(h, c.thirtyOne) << c.ppi;
    MeasureMenuItem97(save, canvas, w, h, kOn, c.ppi);
    EXPECT_EQ(w, c.fortyFour + m.TextWidth(u"Save  Ctrl+S") + c.five) << c.ppi;
  }
}

// At 144 ppi a 46-pixel row has a 36-pixel icon column fading from $00FFF0F8 to the window colour,
// the text area in the window colour and a 2-pixel strip of the menu colour at the right.
TEST(Menus97, PopupRowIconColumnAndBackground) {
  TPopupFixture f;
  TMenuItem* item = f.Add(u"Open");
  auto b = Drawn(item, 200, 46, 0, kOn, 144);
  EXPECT_EQ(b->Canvas()->Pixel(0, 5), static_cast<TColor>(0x00FFF0F8));
  EXPECT_NE(b->Canvas()->Pixel(20, 5), static_cast<TColor>(0x00FFF0F8));
  EXPECT_EQ(b->Canvas()->Pixel(36, 5), ColorToRGB(clWindow));
  EXPECT_EQ(b->Canvas()->Pixel(197, 5), ColorToRGB(clWindow));
  EXPECT_EQ(b->Canvas()->Pixel(198, 5), ColorToRGB(clMenu));
  EXPECT_EQ(b->Canvas()->Pixel(199, 45), ColorToRGB(clMenu));
  // Selected: the blended back and the rounded double frame (hot-light outside, window inside).
  auto s = Drawn(item, 200, 46, odSelected, kOn, 144);
  EXPECT_EQ(s->Canvas()->Pixel(100, 0), ColorToRGB(clHotLight));
  EXPECT_EQ(s->Canvas()->Pixel(100, 1), ColorToRGB(clWindow));
  EXPECT_EQ(s->Canvas()->Pixel(100, 3), BlendColors(clHotLight, clWindow, 0.9f));
  // A disabled item is not drawn selected.
  item->SetEnabled(false);
  auto d = Drawn(item, 200, 46, odSelected, kOn, 144);
  EXPECT_EQ(d->Canvas()->Pixel(100, 0), ColorToRGB(clWindow));
}

TEST(Menus97, SeparatorDrawsTwoLines) {
  TPopupFixture f;
  TMenuItem* line = f.Add(u"-");
  auto b = Drawn(line, 100, 5, 0, kOn, 96);
  const TColor dark = BlendColors(clBtnShadow, clBtnFace, 0.5f);
  EXPECT_EQ(CountColor(*b, dark, Rect(0, 2, 100, 3)), 100 - 26);
  EXPECT_EQ(CountColor(*b, clBtnHighlight, Rect(26, 3, 100, 4)), 100 - 26);
  EXPECT_EQ(b->Canvas()->Pixel(25, 2), ColorToRGB(clWindow));
  EXPECT_EQ(CountColor(*b, dark, Rect(0, 0, 100, 2)) + CountColor(*b, dark, Rect(0, 3, 100, 5)), 0);
  auto big = Drawn(line, 100, 7, 0, kOn, 144);
  EXPECT_EQ(CountColor(*big, dark, Rect(0, 3, 100, 4)), 100 - 39);
  EXPECT_EQ(CountColor(*big, clBtnHighlight, Rect(39, 4, 100, 5)), 100 - 39);
}

// Disabled captions and every shortcut are drawn in DisabledTextColor.
TEST(Menus97, DisabledTextAndShortcutColours) {
  TPopupFixture f;
  TMenuItem* item = f.Add(u"Open");
  auto enabled = Drawn(item, 200, 31, 0, kOn, 96);
  EXPECT_GT(CountColor(*enabled, clMenuText, Rect(24, 0, 120, 31)), 0);
  EXPECT_EQ(CountColor(*enabled, DisabledTextColor, Rect(24, 0, 200, 31)), 0);
  item->SetShortCut(ShortCut('O', ssCtrl));
  auto withShortcut = Drawn(item, 200, 31, 0, kOn, 96);
  EXPECT_GT(CountColor(*withShortcut, DisabledTextColor, Rect(120, 0, 200, 31)), 0);
  EXPECT_EQ(CountColor(*withShortcut, clMenuText, Rect(120, 0, 200, 31)), 0);
  item->SetEnabled(false);
  auto disabled = Drawn(item, 200, 31, 0, kOn, 96);
  EXPECT_GT(CountColor(*disabled, DisabledTextColor, Rect(24, 0, 120, 31)), 0);
  EXPECT_EQ(CountColor(*disabled, clMenuText, Rect(24, 0, 200, 31)), 0);
}

// Only an inactive record leaves the accelerator mark to the text drawing, which underlines it.
TEST(Menus97, AcceleratorUnderlinedOnlyWithoutTranslation) {
  TPopupFixture f;
  TMenuItem* item = f.Add(u"&Open");
  auto marked = Drawn(item, 200, 31, 0, kOff, 96);
  auto stripped = Drawn(item, 200, 31, 0, kOn, 96);
  item->SetCaption(u"Open");
  auto plain = Drawn(item, 200, 31, 0, kOff, 96);
  std::vector<int32_t> rows;
  int differing = 0;
  for (int32_t y = 0; y < 31; ++y)
    for (int32_t x = 0; x < 200; ++x) {
      EXPECT_EQ(stripped->Canvas()->Pixel(x, y), plain->Canvas()->Pixel(x, y));
      if (marked->Canvas()->Pixel(x, y) != plain->Canvas()->Pixel(x, y)) {
        ++differing;
        if (rows.empty() || rows.back() != y) rows.push_back(y);
      }
    }
  EXPECT_GT(differing, 3);
  EXPECT_EQ(rows.size(), 1u);
}

// An item's own OnDrawItem survives the hooking; its children are hooked all the same.
TEST(Menus97, HookingKeepsOwnDrawingAndVisitsChildren) {
  TPopupFixture f;
  TMenuItem* plain = f.Add(u"Plain");
  TMenuItem* own = f.Add(u"Own");
  bool ownDrawn = false;
  own->OnDrawItem = [&](TObject*, TCanvas*, const TRect&, bool) { ownDrawn = true; };
  auto* child = new TMenuItem(&f.Menu);
  child->SetCaption(u"Child");
  own->Add(child);
  int draws = 0, measures = 0;
  HookMenuItemDrawing(
      f.Menu.Items(), [&](TObject*, TCanvas*, const TRect&, TOwnerDrawState) { ++draws; },
      [&](TObject*, TCanvas*, int32_t&, int32_t&) { ++measures; });
  EXPECT_TRUE(plain->OnAdvancedDrawItem && plain->OnMeasureItem);
  EXPECT_FALSE(own->OnAdvancedDrawItem);
  EXPECT_TRUE(child->OnAdvancedDrawItem && child->OnMeasureItem);
  TBitmap b(50, 20, pf32bit);
  own->OnDrawItem(own, b.Canvas(), Rect(0, 0, 50, 20), false);
  child->OnAdvancedDrawItem(child, b.Canvas(), Rect(0, 0, 50, 20), 0);
  EXPECT_TRUE(ownDrawn);
  EXPECT_EQ(draws, 1);
}

// A main menu hooks its top-level items at loading; a bar item is measured without the popup
// column and drawn centred, hot with the frame.
TEST(Menus97, MainMenuHooksAndDrawsBarItems) {
  TMainMenu97 menu(nullptr);
  auto* file = new TMenuItem(&menu);
  file->SetCaption(u"&File");
  menu.Items()->Add(file);
  auto* quit = new TMenuItem(&menu);
  quit->SetCaption(u"Quit");
  file->Add(quit);
  EXPECT_TRUE(menu.OwnerDraw());
  EXPECT_EQ(menu.AutoHotkeys(), maManual);
  menu.SetLoading(true);
  menu.Loaded();
  ASSERT_TRUE(file->OnAdvancedDrawItem && quit->OnAdvancedDrawItem);
  EXPECT_TRUE(IsMenuBarItem(file));
  EXPECT_FALSE(IsMenuBarItem(quit));
  TBitmap scratch(1, 1, pf32bit);
  int32_t w = 0, h = 0;
  file->MeasureItem(scratch.Canvas(), w, h);
  TCanvas m;
  m.Font()->SetSize(9);
  EXPECT_EQ(w, m.TextWidth(u"File") + 5);
  EXPECT_EQ(h, m.TextHeight(u"File"));
  TBitmap bar(60, 20, pf32bit);
  file->AdvancedDrawItem(bar.Canvas(), Rect(0, 0, 60, 20), odHotLight, true);
  EXPECT_EQ(bar.Canvas()->Pixel(30, 0), ColorToRGB(clHotLight));
  EXPECT_EQ(bar.Canvas()->Pixel(30, 3), BlendColors(clHotLight, clWindow, 0.9f));
  file->AdvancedDrawItem(bar.Canvas(), Rect(0, 0, 60, 20), odSelected, true);
  EXPECT_EQ(bar.Canvas()->Pixel(30, 0), ShiftColorLightness(clMenu, -0.2f));
}

// Each popup hooks the items again, so items added at run time are owner-drawn too.
TEST(Menus97, PopupMenuHooksItsItemsAtEveryPopup) {
  TPopupMenu97 menu(nullptr);
  TMenuItem97* first = menu.AddItem(u"First", u"", nullptr);
  int popups = 0;
  menu.OnPopup = [&](TObject*) { ++popups; };
  TPopupMenu::PopupHook() = [](TPopupMenu*, TPoint) { return nullptr; };
  menu.Popup(5, 5);
  EXPECT_EQ(popups, 1);
  EXPECT_TRUE(first->OnAdvancedDrawItem && first->OnMeasureItem);
  TMenuItem97* later = menu.NewItem(first);
  EXPECT_FALSE(later->OnAdvancedDrawItem);
  menu.Popup(5, 5);
  TPopupMenu::PopupHook() = nullptr;
  EXPECT_TRUE(later->OnAdvancedDrawItem && later->OnMeasureItem);
  EXPECT_EQ(menu.MenuPPI(), 96);
  TBitmap scratch(1, 1, pf32bit);
  int32_t w = 0, h = 0;
  later->MeasureItem(scratch.Canvas(), w, h);
  EXPECT_EQ(h, 31);
}

// Every item is measured on a canvas of its own, as the platform hands one per measure message:
// a default item measured in bold leaves the items after it, in this menu and in the next ones,
// at their plain width.
TEST(Menus97, DefaultItemsBoldOnlyThemselves) {
  auto widthOfPlain = [](bool defaultFirst) {
    TPopupMenu97 menu(nullptr);
    menu.AddItem(u"Quitter", u"", nullptr)->SetDefault(defaultFirst);
    menu.AddItem(u"Ouvrir un journal", u"", nullptr);
    TPopupMenu::PopupHook() = [](TPopupMenu*, TPoint) { return nullptr; };
    menu.Popup(1, 1);
    TPopupMenu::PopupHook() = nullptr;
    QMenu qm;
    menu.Items()->BuildQMenu(&qm);
    qm.adjustSize();
    return std::make_pair(qm.actionGeometry(qm.actions()[0]).width(), qm.actionGeometry(qm.actions()[1]).width());
  };
  TCanvas m;
  m.Font()->SetSize(9);
  const int plain = 44 + m.TextWidth(u"Ouvrir un journal") + 5;
  const auto before = widthOfPlain(false);
  EXPECT_EQ(before.second, plain);
  const auto withDefault = widthOfPlain(true);
  m.Font()->SetStyle(fsBold);
  EXPECT_GE(withDefault.first, 44 + m.TextWidth(u"Quitter") + 5);
  EXPECT_EQ(withDefault.second, plain) << "the plain item after a default one";
  EXPECT_EQ(widthOfPlain(false).second, plain) << "a later menu";
}
