// The message timer and the status bar with fixed panels.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <stdexcept>

#include "gui/GuiTestSupport.h"
#include "platform/gui/ComCtrls.h"
#include "platform/gui/ExtCtrls.h"

namespace vt {
namespace {

// Enabling a running timer keeps its count: the tick comes one interval after the first start,
// not after the second call; disabling stops it; a new interval starts a new period.
TEST(MessageTimer, EnablingARunningTimerKeepsItsCount) {
  TTimer timer(nullptr);
  timer.SetEnabled(false);
  timer.SetInterval(300);
  EXPECT_FALSE(timer.Running());
  int ticks = 0;
  QElapsedTimer clock;
  qint64 at = -1;
  timer.OnTimer = [&](TObject*) {
    if (++ticks == 1) at = clock.elapsed();
    timer.SetEnabled(false);
  };
  clock.start();
  timer.SetEnabled(true);
  test::RunLoopFor(200);
  timer.SetEnabled(true);
  ASSERT_TRUE(test::RunLoopUntil([&] { return ticks > 0; }));
  EXPECT_LT(at, 450);  // a restart at 200 ms would tick at 500 ms
  EXPECT_FALSE(timer.Enabled());
  test::RunLoopFor(400);
  EXPECT_EQ(ticks, 1);
}

// An exception from OnTimer goes to the application's handler, and the timer keeps ticking.
TEST(MessageTimer, ExceptionsGoToTheApplication) {
  int reports = 0;
  Application->OnException = [&](TObject*, std::exception_ptr) { ++reports; };
  TTimer timer(nullptr);
  timer.SetInterval(20);
  int ticks = 0;
  timer.OnTimer = [&](TObject*) {
    ++ticks;
    throw std::runtime_error("tick");
  };
  ASSERT_TRUE(test::RunLoopUntil([&] { return ticks >= 2; }));
  timer.SetEnabled(false);
  EXPECT_EQ(reports, ticks);
  Application->OnException = nullptr;
}

std::vector<QLabel*> PanelLabels(TStatusBar* bar) {
  std::vector<QLabel*> labels;
  QLayout* layout = bar->Widget()->layout();
  for (int i = 0; i < layout->count(); ++i) labels.push_back(qobject_cast<QLabel*>(layout->itemAt(i)->widget()));
  return labels;
}

// Fixed panels keep their width, the last one takes what remains (never less than its width); a
// date-time panel shows now.
TEST(StatusBarPanels, FixedPanelsAndTheRest) {
  TForm form(nullptr);
  form.SetBounds(0, 0, 600, 200);
  auto* bar = new TStatusBar(&form);
  bar->SetParent(&form);
  TStatusPanel* clock = bar->AddPanel();
  clock->SetStyle(psDateTime);
  clock->SetWidth(140);
  clock->SetAlignment(taCenter);
  TStatusPanel* text = bar->AddPanel();
  text->SetWidth(50);
  text->SetText(u"  12 entries");
  form.Show();
  test::RunLoopFor(50);
  EXPECT_EQ(bar->Align(), alBottom);
  EXPECT_EQ(bar->Top() + bar->Height(), form.ClientHeight());
  const std::vector<QLabel*> labels = PanelLabels(bar);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0]->width(), 140);
  EXPECT_GT(labels[1]->width(), 400);
  EXPECT_EQ(labels[1]->text().toStdString(), "  12 entries");
  EXPECT_EQ(labels[0]->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
  EXPECT_EQ(FromQString(labels[0]->text()).substr(0, 10), TStatusBar::DateTimePanelText().substr(0, 10));
  form.SetBounds(0, 0, 150, 200);
  test::RunLoopFor(50);
  EXPECT_GE(PanelLabels(bar)[1]->width(), 50);
}

}  // namespace
}  // namespace vt
