// The wait dialog (its time-left text, its quarter-second refresh on a fake clock, the interrupt
// request, the gauge's rounding, its placement), the wait cursor's nesting, and the panel and
// progress bar it is made of.
#include <gtest/gtest.h>

#include <atomic>

#include "GuiTestSupport.h"
#include "Libraries/FProgressWait.h"
#include "Libraries/ToolBox.h"
#include "platform/gui/ComCtrls.h"
#include "platform/gui/ExtCtrls.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/MainThread.h"

namespace vt {
namespace {

// Runs the wait dialog on a clock moved by hand: FakeClock returns gNow, and a test lets time pass
// by adding multiples of kSecond, a second as a fraction of a day. The fixture installs the clock
// before it creates the form and deletes the form before it takes the clock out again. The tests
// then call Start, Progress and Stop and read the results from the form's own controls. The other
// tests need no fake clock and cover the text and placement functions, the hourglass nesting, a
// panel's painted pixels and the progress bar's range.
constexpr double kSecond = 1.0 / 86400;

// Shared by the whole file and moved on by the tests, so SetUp puts it back to the same moment
// before each fixture test.
TDateTime gNow = 0;
TDateTime FakeClock() { return gNow; }

class ProgressWait : public ::testing::Test {
 protected:
  void SetUp() override {
    gNow = EncodeDate(2026, 12, 15) + EncodeTime(10, 0, 0, 0);
    SetClock(FakeClock);
    Form = new TProgressWaitForm(Application);
  }
  void TearDown() override {
    delete Form;
    SetClock(nullptr);
  }
  TProgressWaitForm* Form = nullptr;
};

TEST(ProgressWaitText, EstimatesTheTimeLeft) {
  const double day = 1.0;
  const double twoDays = 2 + (5 * 3600 + 14 * 60 + 9) * kSecond;
  // The estimate is elapsed * (100 - percent) / percent, so at 50 percent the time left equals the
  // time spent: 207 s gives 00:03:27. Zero or less cannot be divided by and gives question marks.
  // A day count appears once a full day is left.
  struct {
    double Elapsed, Percent;
    const char* Text;
  } cases[] = {
      {10 * kSecond, 0, "ETR ???"},
      {10 * kSecond, -1, "ETR ???"},
      {10 * kSecond, 100, "ETR 00:00:00"},
      {207 * kSecond, 50, "ETR 00:03:27"},
      {1.5 * day, 50, "ETR 1 d 12:00:00"},
      {twoDays, 50, "ETR 2 d 05:14:09"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUTF8(ProgressWaitETRText(c.Elapsed, c.Percent)), c.Text) << c.Elapsed << " " << c.Percent;
}

TEST(ProgressWaitText, PlacesTheWindowInTheUpperLeftQuarter) {
  // Half the screen minus half the window, halved again: (960 - 261) / 2 = 349 and (540 - 54) / 2
  // = 243.
  EXPECT_EQ(ProgressWaitPlacement(1920, 1080, 522, 108), (TPoint{349, 243}));
  EXPECT_EQ(ProgressWaitPlacement(1025, 769, 523, 109), (TPoint{(512 - 261) / 2, (384 - 54) / 2}));
  // A window larger than the quarter is not pushed back to zero: the result is (-55, -2), since
  // integer division drops the fraction.
  EXPECT_EQ(ProgressWaitPlacement(300, 100, 522, 108), (TPoint{(150 - 261) / 2, (50 - 54) / 2}));
}

// Title is the form's caption itself, whichever side writes it.
TEST_F(ProgressWait, TitleIsTheCaption) {
  EXPECT_EQ(ToUTF8(Form->Title()), "En cours ...");
  Form->SetCaption(u"Autre");
  EXPECT_EQ(ToUTF8(Form->Title()), "Autre");
  Form->Execute(u"Loading error log database", u"Checking version", false);
  EXPECT_EQ(ToUTF8(Form->Caption()), "Loading error log database");
  EXPECT_EQ(Form->Title(), Form->Caption());
}

TEST_F(ProgressWait, RefreshesAtMostEveryQuarterSecond) {
  Form->Execute(u"Loading error log database", u"Checking version", false);
  EXPECT_TRUE(Form->Visible());
  EXPECT_FALSE(Form->InterruptButtonVisible());
  EXPECT_EQ(ToUTF8(Form->Libelle()), "Checking version");
  Form->Start();
  // The call of Progress inside Start shows nothing: no time has passed.
  EXPECT_TRUE(Form->LAetr->Visible());
  EXPECT_EQ(ToUTF8(Form->LAetr->Caption()), "ETR 00:00:00");

  // The queued function runs only when messages are processed, so this counter shows whether
  // Progress did so.
  std::atomic<int> ran{0};
  QueueToMainThread([&] { ++ran; });
  gNow += 0.2 * kSecond;
  EXPECT_TRUE(Form->Progress(50));
  EXPECT_EQ(ToUTF8(Form->LAetr->Caption()), "ETR 00:00:00");
  EXPECT_EQ(Form->Gauge->Position(), 0);
  EXPECT_EQ(ran.load(), 0) << "a call within the quarter second processes no message";

  gNow += 0.1 * kSecond;  // 0.3 s after Start
  // 0.3 s have passed since the last refresh, because the skipped call at 0.2 s did not restart
  // the wait.
  EXPECT_TRUE(Form->Progress(50));
  EXPECT_EQ(ToUTF8(Form->LAetr->Caption()), "ETR 00:00:00");  // 0.3 s left, shown in whole seconds
  EXPECT_EQ(Form->Gauge->Position(), 50);
  EXPECT_EQ(ran.load(), 1);
  // LastTick holds the time since Start in days, not a time of day.
  EXPECT_NEAR(Form->LastTick() * 86400, 0.3, 1e-6);

  gNow += 100 * kSecond;
  Form->Progress(25);
  // 100.3 s at 25 percent leave 300.9 s, and the fraction is dropped, not rounded up to 00:05:01.
  EXPECT_EQ(ToUTF8(Form->LAetr->Caption()), "ETR 00:05:00");
  // The estimate is never cut: its label takes the width of its text.
  TBitmap scratch(1, 1, pf24bit);
  scratch.Canvas()->Font()->Assign(Form->LAetr->Font());
  EXPECT_GE(Form->LAetr->Width(), scratch.Canvas()->TextWidth(Form->LAetr->Caption()));
  gNow += 100000 * kSecond;
  Form->Progress(25);
  // 100100.3 s * 3 = 300300.9 s, which is 3 days (259200 s) and 41100 s, or 11:25:00.
  EXPECT_EQ(ToUTF8(Form->LAetr->Caption()), "ETR 3 d 11:25:00");
  EXPECT_GE(Form->LAetr->Width(), scratch.Canvas()->TextWidth(Form->LAetr->Caption()));
  gNow += 1 * kSecond;
  Form->Progress(0);
  EXPECT_EQ(ToUTF8(Form->LAetr->Caption()), "ETR ???");
  EXPECT_EQ(Form->Gauge->Position(), 0);

  // Halves go to the even integer.
  for (auto [percent, position] : {std::pair{2.5f, 2}, {3.5f, 4}, {99.5f, 100}, {100.0f, 100}}) {
    // Without this step the call would fall within the quarter second and the gauge would keep its
    // previous value.
    gNow += 1 * kSecond;
    Form->Progress(percent);
    EXPECT_EQ(Form->Gauge->Position(), position) << percent;
  }
  Form->Stop();
  EXPECT_FALSE(Form->Visible());
  EXPECT_FALSE(Form->Timer->Enabled());
}

TEST_F(ProgressWait, KeepsAnInterruptUntilTheNextStart) {
  Form->Execute(u"Long work", u"Step 1", true);
  EXPECT_TRUE(Form->InterruptButtonVisible());
  Form->Start();
  Form->BUCancel->Click();
  EXPECT_TRUE(Form->Interrupted());
  EXPECT_FALSE(Form->BUCancel->Enabled());
  // The return value tells the caller whether to go on, so it must report the interrupt even when
  // the refresh is skipped.
  EXPECT_FALSE(Form->Progress(10)) << "within the quarter second too";
  gNow += 1 * kSecond;
  EXPECT_FALSE(Form->Progress(20));
  Form->Start();
  EXPECT_TRUE(Form->BUCancel->Enabled());
  EXPECT_TRUE(Form->Progress(20));
  // Setting the flag from code disables the button just as a click does, and Execute clears it as
  // Start did above.
  Form->SetInterrupted(true);
  EXPECT_FALSE(Form->BUCancel->Enabled());
  Form->Execute(u"Long work", u"again", true);
  EXPECT_FALSE(Form->Interrupted());
  Form->Stop();
}

TEST_F(ProgressWait, TimerShowsTheWindowAgainOnce) {
  Form->Execute(u"t", u"l", false);
  Form->Start();
  EXPECT_TRUE(Form->Timer->Enabled());
  Form->Hide();
  // The handler is called directly instead of waiting for the timer. It switches the timer off
  // itself, which makes it a single shot.
  Form->TimerTimer(Form->Timer);
  EXPECT_FALSE(Form->Timer->Enabled());
  EXPECT_TRUE(Form->Visible());
  EXPECT_EQ(Form->FormStyle(), fsStayOnTop);
  Form->Stop();
}

TEST_F(ProgressWait, ModalRunEndsWithStop) {
  // The call returns at once instead of looping until the form closes, so the work can run after
  // it. Stop has to undo the modality.
  Form->ExecuteModal(u"t", u"l", false);
  EXPECT_TRUE(Form->ModalRun());
  EXPECT_EQ(Form->Widget()->windowModality(), Qt::ApplicationModal);
  Form->StartUndefined();
  EXPECT_EQ(Form->Gauge->Style(), pbstMarquee);
  Form->Stop();
  EXPECT_FALSE(Form->ModalRun());
  EXPECT_FALSE(Form->Visible());
  EXPECT_EQ(Form->Widget()->windowModality(), Qt::NonModal);
  for (int i = 0; i < 101; ++i) Form->StepIt();
  EXPECT_EQ(Form->Gauge->Position(), 0) << "101 steps from 0: 100, then back to 0";
}

TEST(HourGlass, OnlyTheOutermostPairChangesTheCursor) {
  ASSERT_EQ(HourGlassDepth(), 0);
  // A cursor other than the default, so that restoring the saved one can be told from a plain
  // reset.
  Screen->SetCursor(crHandPoint);
  BeginHourGlass();
  EXPECT_EQ(Screen->Cursor(), crHourGlass);
  Screen->SetCursor(crDrag);  // changed inside: not what comes back
  BeginHourGlass();
  EXPECT_EQ(Screen->Cursor(), crDrag);
  EndHourGlass();
  EXPECT_EQ(Screen->Cursor(), crDrag);
  EndHourGlass();
  EXPECT_EQ(Screen->Cursor(), crHandPoint);
  EXPECT_EQ(HourGlassDepth(), 0);
  // The unmatched call must throw before it touches the counter or the cursor, as the checks after
  // the block show.
  try {
    EndHourGlass();
    FAIL() << "an unmatched EndHourGlass must fail its assertion";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(ToUTF8(e.Message).find("ToolBox"), std::string::npos) << ToUTF8(e.Message);
  }
  EXPECT_EQ(HourGlassDepth(), 0);
  EXPECT_EQ(Screen->Cursor(), crHandPoint);
  // Screen is shared, so the cursor is put back for the tests that follow.
  Screen->SetCursor(crDefault);
}

TEST(Panel, FillsItsColourInsideItsBevels) {
  TForm form(nullptr);
  form.SetBounds(0, 0, 60, 40);
  // The form owns the panel and frees it, so there is no delete here.
  auto* panel = new TPanel(&form);
  panel->SetParent(&form);
  panel->SetBounds(0, 0, 60, 40);
  panel->SetColor(clWhite);
  panel->SetBevelOuter(bvLowered);
  // grab() paints the widget into a pixmap, so the form need not be shown first.
  const QImage image = panel->Widget()->grab().toImage();
  EXPECT_EQ(image.pixelColor(30, 20), QColor(255, 255, 255));
  EXPECT_NE(image.pixelColor(0, 20), QColor(255, 255, 255)) << "the lowered bevel's edge";
  panel->SetBevelOuter(bvNone);
  EXPECT_EQ(panel->Widget()->grab().toImage().pixelColor(0, 20), QColor(255, 255, 255));
}

TEST(ProgressBar, KeepsItsPositionInRange) {
  TForm form(nullptr);
  auto* bar = new TProgressBar(&form);
  bar->SetParent(&form);
  bar->SetPosition(150);
  EXPECT_EQ(bar->Position(), 100);
  bar->SetPosition(-3);
  EXPECT_EQ(bar->Position(), 0);
  // The position is clamped against the current maximum, so after this 70 ends at 50 where 150
  // ended at 100 before.
  bar->SetMax(50);
  bar->SetPosition(70);
  EXPECT_EQ(bar->Position(), 50);
}

}  // namespace
}  // namespace vt
