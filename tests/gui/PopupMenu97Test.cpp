// The "97" popup menu: owner-drawn, manual hot keys, items of the set's own class; Popup returns
// when the menu has closed and the chosen item's click runs from the message loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include "GuiTestSupport.h"
#include "Libraries/UPellinComps.h"

using namespace vt;
using namespace vt::test;

TEST(PopupMenu97, ItemsAndPopup) {
  TPopupMenu97 menu(nullptr);
  EXPECT_TRUE(menu.OwnerDraw());
  EXPECT_EQ(menu.AutoHotkeys(), maManual);
  EXPECT_TRUE(menu.MultiLang());
  EXPECT_EQ(menu.MultiLangType(), dtApplication);
  EXPECT_EQ(menu.Items()->Count(), 0);
  int clicks = 0;
  TMenuItem97* first = menu.AddItem(u"Copier la cellule", u"hint", [&](TObject* s) {
    EXPECT_EQ(s, menu.Items()->Items(0));
    ++clicks;
  });
  TMenuItem97* second = menu.AddItem(String(), String(), nullptr);
  TMenuItem97* sub = menu.NewItem(second);
  EXPECT_EQ(first->Owner(), &menu);
  EXPECT_EQ(first->Caption(), u"Copier la cellule");
  EXPECT_EQ(first->Hint(), u"hint");
  EXPECT_TRUE(second->Caption().empty());
  EXPECT_EQ(sub->Parent(), second);
  EXPECT_FALSE(first->UseConfigDictionary());
  menu.SetTag(45);
  EXPECT_EQ(menu.Tag(), 45);

  std::vector<TPoint> at;
  TPopupMenu::PopupHook() = [&](TPopupMenu*, TPoint p) -> TMenuItem* {
    at.push_back(p);
    return first;
  };
  menu.Popup(30, 40);
  EXPECT_EQ(clicks, 0);  // the click runs from the loop, after Popup returned
  RunLoopUntil([&] { return clicks == 1; });
  EXPECT_EQ(clicks, 1);
  const TPoint cursor{120, 130};
  SetCursorPosForTest(&cursor);
  menu.PopupAtCursor();
  SetCursorPosForTest(nullptr);
  TPopupMenu::PopupHook() = nullptr;
  EXPECT_EQ(at, (std::vector<TPoint>{{30, 40}, {120, 130}}));
  RunLoopUntil([&] { return clicks == 2; });
}

// The form that owns a menu is freed while the menu is up (a timer runs from the menu's loop):
// Popup returns without touching the freed menu, and the end of the loop is still told.
TEST(PopupMenu97, OwnerFreedWhileTheMenuIsUp) {
  std::vector<uint32_t> seen;
  SetPopupList(new test::TPopupListRecorder(&seen));
  auto* form = new TForm(Application);
  auto* menu = new TPopupMenu97(form);
  menu->AddItem(u"Un", u"", nullptr);
  int closes = 0;
  menu->OnClose = [&](TObject*) { ++closes; };
  QTimer::singleShot(50, [&] {
    delete form;
    QTimer::singleShot(20, [] {
      if (QWidget* w = QApplication::activePopupWidget()) w->close();
    });
  });
  menu->Popup(10, 10);
  SetPopupList(nullptr);
  EXPECT_EQ(closes, 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), static_cast<uint32_t>(WM_ENTERMENULOOP));
  EXPECT_EQ(seen.back(), static_cast<uint32_t>(WM_EXITMENULOOP));
}
