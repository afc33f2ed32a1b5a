// The scroll bar, spin edit, static text and paint box stand-ins: ranges and clamping, one
// OnChange per change whether the code or the widget moves the value, the widget in step, the
// static text's label and the paint box's paint event.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QSpinBox>

#include "platform/gui/ExtCtrls.h"
#include "platform/gui/Spin.h"
#include "platform/gui/StdCtrls.h"

namespace vt {
namespace {

TEST(ScrollBarStandIn, RangePositionAndChanges) {
  TScrollBar bar(nullptr);
  bar.SetKind(sbVertical);
  int changes = 0;
  bar.OnChange = [&](TObject*) { ++changes; };
  bar.SetParams(5, 0, 10);
  EXPECT_EQ(changes, 1);
  bar.SetParams(5, 0, 20);
  EXPECT_EQ(changes, 1) << "same position: no change";
  bar.SetPosition(99);
  EXPECT_EQ(bar.Position(), 20) << "every value up to Max (Qt's rule)";
  EXPECT_EQ(changes, 2);
  bar.SetMax(-3);
  EXPECT_EQ(bar.Min(), -3);
  EXPECT_EQ(bar.Max(), -3);
  EXPECT_EQ(bar.Position(), -3);
  bar.SetParams(0, 0, 100);
  bar.SetLargeChange(7);
  bar.SetPageSize(9);
  auto* w = qobject_cast<QScrollBar*>(bar.Widget());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->orientation(), Qt::Vertical);
  EXPECT_EQ(w->maximum(), 100);
  EXPECT_EQ(w->pageStep(), 9);
  changes = 0;
  w->setValue(42);  // as a drag of the thumb would
  EXPECT_EQ(bar.Position(), 42);
  EXPECT_EQ(changes, 1);
  bar.SetPosition(43);
  EXPECT_EQ(w->value(), 43);
  EXPECT_EQ(changes, 2) << "the widget following the code raises no second change";
}

TEST(SpinEditStandIn, ClampsAndReportsChanges) {
  TSpinEdit edit(nullptr);
  int changes = 0;
  edit.OnChange = [&](TObject*) { ++changes; };
  edit.SetMinValue(1);
  edit.SetMaxValue(9999);
  EXPECT_EQ(edit.Value(), 1) << "raised to the minimum";
  EXPECT_EQ(changes, 1);
  edit.SetValue(12000);
  EXPECT_EQ(edit.Value(), 9999);
  edit.SetValue(9999);
  EXPECT_EQ(changes, 2);
  auto* box = qobject_cast<QSpinBox*>(edit.Widget());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->maximum(), 9999);
  box->setValue(32);  // typed by the user
  EXPECT_EQ(edit.Value(), 32);
  EXPECT_EQ(changes, 3);
  edit.SetAlignment(taCenter);
  EXPECT_TRUE(box->alignment() & Qt::AlignHCenter);
}

TEST(StaticTextStandIn, LabelFollowsCaptionAlignmentAndBorder) {
  TStaticText text(nullptr);
  text.SetAlignment(taCenter);
  text.SetBorderStyle(sbsSunken);
  text.SetCaption(u"EAccessViolation");
  EXPECT_EQ(text.ShownText(), u"EAccessViolation");
  auto* label = qobject_cast<QLabel*>(text.Widget());
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
  EXPECT_EQ(label->frameShadow(), QFrame::Sunken);
  text.SetCaption(u"&<b>x</b>");
  EXPECT_EQ(label->textFormat(), Qt::PlainText) << "values are shown as they stand";
}

TEST(PaintBoxStandIn, PaintRunsOnPaint) {
  TPaintBox box(nullptr);
  int paints = 0;
  box.OnPaint = [&](TObject* sender) {
    EXPECT_EQ(sender, &box);
    ++paints;
  };
  box.Paint();
  EXPECT_EQ(paints, 1);
}

// A paint whose OnPaint raises hands the error on and leaves the canvas unbound from the painter
// of that paint (which ends with it); the next paint draws.
TEST(PaintBoxStandIn, APaintThatRaisesLeavesTheCanvasUnbound) {
  TPaintBox box(nullptr);
  box.SetBounds(0, 0, 8, 8);
  bool fail = true;
  box.OnPaint = [&](TObject*) {
    if (fail) throw EInvalidOperation(u"paint refused");
    box.Canvas()->Brush()->SetColor(clRed);
    box.Canvas()->FillRect(TRect{0, 0, 8, 8});
  };
  QImage image(8, 8, QImage::Format_ARGB32);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    EXPECT_THROW(box.PaintWidget(&painter), EInvalidOperation);
    EXPECT_EQ(box.Canvas()->Painter(), nullptr);
  }
  fail = false;
  {
    QPainter painter(&image);
    box.PaintWidget(&painter);
  }
  EXPECT_EQ(image.pixel(4, 4), qRgb(255, 0, 0));
}

}  // namespace
}  // namespace vt
