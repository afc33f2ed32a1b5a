// The label, the bitmap button, the scroll box and the accelerator underline of DrawText.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <QImage>
#include <QPainter>
#include <QTest>

#include "GuiTestSupport.h"
#include "platform/gui/Buttons.h"
#include "platform/gui/ImgList.h"
#include "platform/gui/Menus.h"
#include "platform/gui/StdCtrls.h"
#include "platform/rtl/StringsBase.h"
#include "platform/rtl/Unicode.h"

using namespace vt;
using namespace vt::test;

namespace {

// The columns of the row just below the text's base line that hold ink.
std::vector<int32_t> UnderlinedColumns(const String& text, uint32_t flags) {
  // Black text on a white ground lets one row of pixels show the underline. The rectangle starts
  // at the top of the bitmap and no vertical alignment flag is added, so the text's first line
  // begins at y = 0.
  TBitmap b(120, 30, pf32bit);
  TCanvas* c = b.Canvas();
  c->Brush()->SetColor(clWhite);
  c->FillRect(Rect(0, 0, 120, 30));
  c->Font()->SetColor(clBlack);
  TRect r = Rect(0, 0, 120, 30);
  c->DrawText(text, r, flags | DT_SINGLELINE);
  // With the text at the top, the ascent gives the base line and one more pixel gives the row
  // where the underline lies. The sample texts need letters without descenders, since a "p" or "g"
  // would put ink in this row too.
  const int32_t y = QFontMetrics(c->Font()->ToQFont()).ascent() + 1;
  std::vector<int32_t> cols;
  // Only pure black counts, so a pixel blended with the white ground is passed over.
  for (int32_t x = 0; x < 120; ++x)
    if (c->Pixel(x, y) == clBlack) cols.push_back(x);
  return cols;
}

}  // namespace

TEST(DrawText, UnderlinesTheAcceleratorLetter) {
  TCanvas m;
  // The width of the text before the marked letter gives the underline's first column, and the
  // letter's own width its length: with widths 10 and 3 the columns run from 10 to 12.
  const int32_t before = m.TextWidth(u"Fi"), letter = m.TextWidth(u"l");
  const std::vector<int32_t> cols = UnderlinedColumns(u"Fi&le", 0);
  ASSERT_FALSE(cols.empty());
  EXPECT_EQ(cols.front(), before);
  EXPECT_EQ(cols.back(), before + letter - 1);
  // DT_NOPREFIX draws the ampersand as an ordinary character, while DT_HIDEPREFIX still takes it
  // as a prefix but leaves out the line. A doubled ampersand stands for a literal one, so it marks
  // no letter either.
  EXPECT_TRUE(UnderlinedColumns(u"Fi&le", DT_NOPREFIX).empty());
  EXPECT_TRUE(UnderlinedColumns(u"Fi&le", DT_HIDEPREFIX).empty());
  EXPECT_TRUE(UnderlinedColumns(u"Fish && chi", 0).empty());
  EXPECT_EQ(StripHotkey(u"&File && &Edit"), u"File & Edit");
}

TEST(Label, AutoSizeFollowsTextAndKeepsTheRightEdgeWhenRightAligned) {
  TLabel label(nullptr);
  label.SetBounds(100, 10, 200, 40);
  // The caption alone shrinks the 200 x 40 box to the text, with the top left corner staying at
  // (100, 10).
  label.SetCaption(u"abc");
  TCanvas m;
  m.SetFont(label.Font());
  EXPECT_EQ(label.BoundsRect(), Bounds(100, 10, m.TextWidth(u"abc"), m.TextHeight(u"abc")));
  label.SetAlignment(taRightJustify);
  // Taken after the alignment changes and before the longer caption, so the label can only keep it
  // by moving its left edge.
  const int32_t right = label.BoundsRect().Right;
  label.SetCaption(u"abcdef");
  EXPECT_EQ(label.BoundsRect().Right, right);
  // Not while loading.
  label.SetLoading(true);
  label.SetCaption(u"a");
  // The new caption is held but the width is still that of "abcdef"; Loaded then fits the label
  // without the caption being set again.
  EXPECT_EQ(label.Width(), m.TextWidth(u"abcdef"));
  label.Loaded();
  EXPECT_EQ(label.Width(), m.TextWidth(u"a"));
}

TEST(BitBtn, DrawItemStateAndModalResult) {
  auto* form = new TForm(Application);
  form->SetBounds(0, 0, 150, 80);
  // Records the state passed to each drawing instead of drawing, so every PaintTo leaves one entry
  // to compare.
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
  // The press is held across the second paint, which must therefore report the button as selected.
  // The release inside the button completes the click, and that hands mrOk to the form.
  QTest::mousePress(btn->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  btn->PaintTo(face.Canvas());
  QTest::mouseRelease(btn->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  // Disabled only after the click, because a disabled widget does not act on the mouse.
  btn->SetEnabled(false);
  btn->PaintTo(face.Canvas());
  ASSERT_EQ(btn->States.size(), 3u);
  EXPECT_EQ(btn->States[0] & ODS_SELECTED, 0u);
  EXPECT_EQ(btn->States[1] & ODS_SELECTED, static_cast<uint32_t>(ODS_SELECTED));
  EXPECT_EQ(btn->States[2] & ODS_DISABLED, static_cast<uint32_t>(ODS_DISABLED));
  EXPECT_EQ(form->ModalResult(), mrOk);
  delete form;
}

// An OnClick that raises while a state change runs it hands the error on; the change stands, and
// the next click of the user moves the state on again (it is not taken for the handler's call).
TEST(CheckBoxAndRadioButton, AClickHandlerThatRaisesLeavesTheControlUsable) {
  TForm form(nullptr);
  auto* box = new TCheckBox(&form);
  box->SetParent(&form);
  auto* radio = new TRadioButton(&form);
  radio->SetParent(&form);
  int clicks = 0;
  bool fail = true;
  const TNotifyEvent handler = [&](TObject*) {
    ++clicks;
    if (fail) throw EInvalidOperation(u"refused");
  };
  box->OnClick = handler;
  radio->OnClick = handler;
  // The state is set before the handler runs, so it is already cbChecked when the exception comes
  // out.
  EXPECT_THROW(box->SetState(cbChecked), EInvalidOperation);
  EXPECT_EQ(box->State(), cbChecked);
  EXPECT_THROW(radio->SetChecked(true), EInvalidOperation);
  EXPECT_TRUE(radio->Checked());
  fail = false;
  box->Click();
  EXPECT_EQ(box->State(), cbUnchecked) << "the user's click toggles";
  // Unchecked first so that the click has something to change; this step does not run OnClick.
  radio->SetChecked(false);
  radio->Click();
  EXPECT_TRUE(radio->Checked());
  // Two calls that raised, SetState and SetChecked(true), and the two clicks make four.
  EXPECT_EQ(clicks, 4);
}

// A button whose drawing raises hands the error on from its paint; the paint's painter stays the
// caller's, and the next paint draws.
TEST(BitBtn, ADrawingThatRaisesLeavesThePainterToItsPaint) {
  struct TFailingBtn : TBitBtn {
    using TBitBtn::TBitBtn;
    bool Fail = true;
    // Counted after the throw, so a refused drawing leaves it at 0 and the second paint brings it
    // to 1.
    int Draws = 0;
    void DrawItem(const TDrawItemStruct& item) override {
      if (Fail) throw EInvalidOperation(u"cannot draw");
      ++Draws;
      TBitBtn::DrawItem(item);
    }
  };
  TFailingBtn btn(nullptr);
  btn.SetBounds(0, 0, 40, 20);
  QImage image(40, 20, QImage::Format_ARGB32);
  QPainter painter(&image);
  EXPECT_THROW(btn.PaintWidget(&painter), EInvalidOperation);
  // The exception must not end a painter that the button did not create, since the same one serves
  // the next paint.
  EXPECT_TRUE(painter.isActive());
  btn.Fail = false;
  btn.PaintWidget(&painter);
  EXPECT_EQ(btn.Draws, 1);
}

// A memo's lines, a menu's items and an image list refuse an index they do not hold, and keep
// what they held.
TEST(IndexedControls, BadIndexesAreRefusedAndChangeNothing) {
  auto* form = new TForm(Application);
  auto* memo = new TCustomMemo(form);
  memo->SetParent(form);
  memo->SetText(u"one\r\ntwo");
  // Read back from the memo rather than taken from the literal, so the final comparison does not
  // depend on how the memo stores line breaks.
  const String text = memo->Text();
  TMenuItem menu(nullptr);
  auto* item = new TMenuItem(nullptr);
  menu.Add(item);
  TImageList images(nullptr, 4, 4);
  TBitmap picture(4, 4, pf24bit);
  images.Add(&picture, nullptr);
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string expected;
  };
  // Joins class name and message into one string, so a single comparison checks both. A call that
  // is wrongly accepted yields "no error" and fails its own case without stopping the others.
  auto refusal = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const Exception& e) {
      return UTF8Encode(e.ClassName()) + ": " + UTF8Encode(e.Message);
    }
    return std::string("no error");
  };
  // The cases run in order on the same memo, menu and image list, which hold two lines, one item
  // and one image. Indexes are chosen on both sides of the valid range, such as -1 and 1 for the
  // single image.
  const Case cases[] = {
      {"memo line 2 of 2", [&] { (void)memo->Lines()->Strings(2); }, "EStringListError: List index out of bounds (2)"},
      {"memo delete -1", [&] { memo->Lines()->Delete(-1); }, "EStringListError: List index out of bounds (-1)"},
      {"memo insert at 3", [&] { memo->Lines()->Insert(3, u"x"); }, "EStringListError: List index out of bounds (3)"},
      {"memo replace line 5", [&] { memo->Lines()->SetStrings(5, u"x"); }, "EStringListError: List index out of bounds (5)"},
      {"menu item added twice", [&] { menu.Add(item); }, "EMenuError: Menu inserted twice"},
      {"menu insert at 5", [&] { TMenuItem other(nullptr); menu.Insert(5, &other); }, "EMenuError: Menu index out of range"},
      {"menu delete 1 of 1", [&] { menu.Delete(1); }, "EMenuError: Menu index out of range"},
      {"image insert at 2", [&] { images.Insert(2, &picture, nullptr); }, "EInvalidOperation: Invalid image list index"},
      {"image replace 1", [&] { images.Replace(1, &picture, nullptr); }, "EInvalidOperation: Invalid image list index"},
      {"image delete -1", [&] { images.Delete(-1); }, "EInvalidOperation: Invalid image list index"},
      {"image move to 1", [&] { images.Move(0, 1); }, "EInvalidOperation: Invalid image list index"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.expected) << c.what;
  // Checked once after all the cases, so a refused call that still altered something shows up
  // here.
  EXPECT_EQ(memo->Text(), text);
  EXPECT_EQ(memo->Lines()->Count(), 2);
  EXPECT_EQ(menu.Count(), 1);
  EXPECT_EQ(images.Count(), 1);
  delete form;
}
