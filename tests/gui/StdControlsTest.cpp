// The label, the bitmap button, the scroll box and the accelerator underline of DrawText.
#include <gtest/gtest.h>

#include <QTest>

#include "GuiTestSupport.h"
#include "platform/gui/Buttons.h"
#include "platform/gui/Menus.h"
#include "platform/gui/StdCtrls.h"

using namespace vt;
using namespace vt::test;

namespace {

// The columns of the row just below the text's base line that hold ink.
std::vector<int32_t> UnderlinedColumns(const String& text, uint32_t flags) {
  TBitmap b(120, 30, pf32bit);
  TCanvas* c = b.Canvas();
  c->Brush()->SetColor(clWhite);
  c->FillRect(Rect(0, 0, 120, 30));
  c->Font()->SetColor(clBlack);
  TRect r = Rect(0, 0, 120, 30);
  c->DrawText(text, r, flags | DT_SINGLELINE);
  const int32_t y = QFontMetrics(c->Font()->ToQFont()).ascent() + 1;
  std::vector<int32_t> cols;
  for (int32_t x = 0; x < 120; ++x)
    if (c->Pixel(x, y) == clBlack) cols.push_back(x);
  return cols;
}

}  // namespace

TEST(DrawText, UnderlinesTheAcceleratorLetter) {
  TCanvas m;
  const int32_t before = m.TextWidth(u"Fi"), letter = m.TextWidth(u"l");
  const std::vector<int32_t> cols = UnderlinedColumns(u"Fi&le", 0);
  ASSERT_FALSE(cols.empty());
  EXPECT_EQ(cols.front(), before);
  EXPECT_EQ(cols.back(), before + letter - 1);
  EXPECT_TRUE(UnderlinedColumns(u"Fi&le", DT_NOPREFIX).empty());
  EXPECT_TRUE(UnderlinedColumns(u"Fi&le", DT_HIDEPREFIX).empty());
  EXPECT_TRUE(UnderlinedColumns(u"Fish && chi", 0).empty());
  EXPECT_EQ(StripHotkey(u"&File && &Edit"), u"File & Edit");
}

TEST(Label, AutoSizeFollowsTextAndKeepsTheRightEdgeWhenRightAligned) {
  TLabel label(nullptr);
  label.SetBounds(100, 10, 200, 40);
  label.SetCaption(u"abc");
  TCanvas m;
  m.SetFont(label.Font());
  EXPECT_EQ(label.BoundsRect(), Bounds(100, 10, m.TextWidth(u"abc"), m.TextHeight(u"abc")));
  label.SetAlignment(taRightJustify);
  const int32_t right = label.BoundsRect().Right;
  label.SetCaption(u"abcdef");
  EXPECT_EQ(label.BoundsRect().Right, right);
  // Not while loading.
  label.SetLoading(true);
  label.SetCaption(u"a");
  EXPECT_EQ(label.Width(), m.TextWidth(u"abcdef"));
  label.Loaded();
  EXPECT_EQ(label.Width(), m.TextWidth(u"a"));
}

TEST(BitBtn, DrawItemStateAndModalResult) {
  auto* form = new TForm(Application);
  form->SetBounds(0, 0, 150, 80);
  struct TLoggingBtn : TBitBtn {
    using TBitBtn::TBitBtn;
    std::vector<uint32_t> States;
    void DrawItem(const TDrawItemStruct& item) override { States.push_back(item.itemState); }
  };
  auto* btn = new TLoggingBtn(form);
  btn->SetParent(form);
  btn->SetModalResult(mrOk);
  form->Show();
  RunLoopUntil([&] { return btn->Showing(); });
  TBitmap face(75, 25, pf32bit);
  btn->PaintTo(face.Canvas());
  QTest::mousePress(btn->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  btn->PaintTo(face.Canvas());
  QTest::mouseRelease(btn->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  btn->SetEnabled(false);
  btn->PaintTo(face.Canvas());
  ASSERT_EQ(btn->States.size(), 3u);
  EXPECT_EQ(btn->States[0] & ODS_SELECTED, 0u);
  EXPECT_EQ(btn->States[1] & ODS_SELECTED, static_cast<uint32_t>(ODS_SELECTED));
  EXPECT_EQ(btn->States[2] & ODS_DISABLED, static_cast<uint32_t>(ODS_DISABLED));
  EXPECT_EQ(form->ModalResult(), mrOk);
  delete form;
}
