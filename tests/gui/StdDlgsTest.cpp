// The standard message dialogs: the silent forms of every routine, the layout as a pure function
// of the text's metrics (96 and 144 ppi), and the real dialog offscreen: its buttons, Escape,
// the close box, Ctrl+C and the colour of its button area.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QTimer>
#include <functional>

#include "GuiTestSupport.h"
#include "Libraries/UColor.h"
#include "Libraries/UCrashLogging.h"
#include "Libraries/UStdDlgs.h"
#include "platform/gui/Clipbrd.h"
#include "support/FaultInjection.h"

namespace vt {
namespace {

std::vector<std::string> gLines;
bool gCapturing = false;
void Sink(const String& c, const String& s, const String&, const std::vector<RawByteString>&) {
  if (gCapturing) gLines.push_back(ToUTF8(c) + " " + ToUTF8(s));
}

class SilentDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    AddCrashLogSink(&Sink);
    gLines.clear();
    gCapturing = true;
    SetSilentDialogs(true);
  }
  void TearDown() override {
    gCapturing = false;
    SetSilentDialogs(false);
  }
};

TEST_F(SilentDialogs, LogInsteadOfShowing) {
  ShowErrorMessage(u"disk full");
  EXPECT_TRUE(AskQuestion(u"go on?", true));
  EXPECT_FALSE(AskQuestion(u"really?", false, 2));
  bool all = true, cancel = true;
  EXPECT_FALSE(AskQuestionYesNoAllCancel(u"replace?", all, cancel, false));
  EXPECT_TRUE(all && cancel) << "the out flags stay untouched";
  ShowInformation(u"done");
  ShowErrorMessageFmt(u"%d files", {TVarRec(3)});
  EXPECT_TRUE(AskQuestionFmt(u"delete %s?", {TVarRec(String(u"x"))}, true));
  ShowInformationFmt(u"%s", {TVarRec(String(u"ok"))});
  const std::vector<std::string> expected = {
      "MSG ERRMSG: disk full", "MSG QUEMSG: go on?", "MSG QUEMSG: really?", "MSG QUEMSG: replace?",
      "MSG INFMSG: done",      "MSG ERRMSG: !3 files", "MSG QUEMSG: !delete x?", "MSG INFMSG: !ok",
  };
  EXPECT_EQ(gLines, expected);
}

// Metrics of a made-up font: 7 pixels a character, 15 a line; wrapping fills lines of whole
// characters.
TStdDlgLayoutInput Input(const String& text, int buttons, int32_t ppi = 96) {
  TStdDlgLayoutInput in;
  in.Text = text;
  for (int i = 0; i < buttons; ++i) in.Buttons.push_back(u"Ok");
  in.PPI = ppi;
  in.ScreenWidth = 1280;
  in.ScreenHeight = 800;
  in.VScrollWidth = 17;
  in.HScrollHeight = 17;
  in.MeasureLine = [](const String& t) { return TSize{static_cast<int32_t>(t.size()) * 7, 15}; };
  in.MeasureWrapped = [](const String& t, int32_t width) {
    const int32_t perLine = std::max<int32_t>(1, width / 7);
    const int32_t lines = (static_cast<int32_t>(t.size()) + perLine - 1) / perLine;
    return TSize{std::min<int32_t>(static_cast<int32_t>(t.size()), perLine) * 7, lines * 15};
  };
  return in;
}

TEST(StdDlgLayout, SizesTheDialogToItsText) {
  // A one-word message: at least n × 100 wide and never narrower than 100 + 3m + ic.
  for (int n : {1, 2, 4}) {
    const TStdDlgLayout l = ComputeStdDlgLayout(Input(u"Hi", n));
    EXPECT_GE(l.ClientWidth, n * 100) << n;
    EXPECT_GE(l.ClientWidth, 100 + 3 * 12 + 32) << n;
    EXPECT_FALSE(l.Wrapped || l.Scrolls || l.Clipped);
    EXPECT_EQ(l.ButtonBounds.size(), static_cast<size_t>(n));
    EXPECT_EQ(l.ButtonAreaHeight, l.ClientHeight - 36);
    EXPECT_EQ(l.LabelBounds, TRect(2 * 12 + 32, 12, l.ClientWidth - 12, l.ClientHeight - 48));
    EXPECT_TRUE(l.CentreVertically);
  }
  const TStdDlgLayout one = ComputeStdDlgLayout(Input(u"Hi", 1));
  EXPECT_EQ(one.ClientWidth, 112 + 36 + 32 + 2);  // max(14, max(100, 96 + 16)) + 3m + ic, + 2
  EXPECT_EQ(one.ClientHeight, 32 + 60 + 2);
  // bw 96, gap min((182 - 32 - 96) div 2, 32) = 27, x0 = 13 + 182 - 123; top 58 + 6 + 1.
  EXPECT_EQ(one.ButtonBounds[0], TRect(72, 65, 72 + 96, 65 + 24));

  // At 144 ppi: m = 18, ic = 48, buttons 144 wide.
  const TStdDlgLayout big = ComputeStdDlgLayout(Input(u"Hi", 1, 144));
  EXPECT_EQ(big.Margin, 18);
  EXPECT_EQ(big.IconSize, 48);
  EXPECT_EQ(big.ClientWidth, std::max(14, std::max(100, 144 + 16)) + 54 + 48 + 2);
}

TEST(StdDlgLayout, WrapsScrollsAndCuts) {
  // Wider than 90/128 of the screen (900 of 1280): wrapped within the dialog.
  const String longLine(200, u'x');  // 1400 pixels
  const TStdDlgLayout wrapped = ComputeStdDlgLayout(Input(longLine, 2));
  EXPECT_TRUE(wrapped.Wrapped);
  EXPECT_FALSE(wrapped.Scrolls);
  EXPECT_EQ(wrapped.ClientWidth, 1280 * 90 / 128 + 2);
  EXPECT_TRUE(wrapped.LabelWordWrap);

  // Still too high for the screen minus 128: a scroll box.
  const String huge(200 * 60, u'x');
  const TStdDlgLayout scrolls = ComputeStdDlgLayout(Input(huge, 1));
  EXPECT_TRUE(scrolls.Scrolls);
  EXPECT_EQ(scrolls.ClientHeight, 800 - 128 + 2 + 17 + 8);
  EXPECT_FALSE(scrolls.LabelWordWrap);
  EXPECT_EQ(scrolls.LabelBounds.Left, 2);
  EXPECT_EQ(scrolls.LabelBounds.Top, 0);
  EXPECT_EQ(scrolls.ScrollBoxBounds.Left, 2 * 12 + 32 - 2);

  // Over 32,000 pixels on one line: cut, with the ellipsis, and its width kept at 32,000.
  const TStdDlgLayoutInput cutInput = Input(String(5000, u'y'), 1);
  const TStdDlgLayout cut = ComputeStdDlgLayout(cutInput);
  EXPECT_TRUE(cut.Clipped);
  EXPECT_EQ(cut.TextWidth, 32000);
  EXPECT_TRUE(cut.Scrolls);
  EXPECT_EQ(cut.LabelBounds.Width(), 32000);
}

// Runs `action` on the dialog once it shows, then returns what the routine returned.
template <class F>
void WhenDialogShows(F action) {
  QTimer::singleShot(0, [action] {
    test::RunLoopUntil([] { return QApplication::activeModalWidget() != nullptr; }, 3000);
    auto* dlg = dynamic_cast<TStdMessageDlg*>(TControl::FromWidget(QApplication::activeModalWidget()));
    ASSERT_NE(dlg, nullptr);
    test::RunLoopUntil([dlg] { return !dlg->ButtonControls().empty(); }, 3000);
    action(dlg);
  });
}

TEST(StdMessageDlg, AnswersByButtonEscapeAndCloseBox) {
  const String yes = StdDlgText(sdtYes), no = StdDlgText(sdtNo);
  EXPECT_EQ(StdDlgLanguage() == 2, AppLanguageID() == 1033);
  EXPECT_EQ(ToUTF8(yes), StdDlgLanguage() == 2 ? "Yes" : "Oui");

  std::vector<std::string> captions;
  WhenDialogShows([&](TStdMessageDlg* dlg) {
    for (TBitBtn97* b : dlg->ButtonControls()) captions.push_back(ToUTF8(b->Caption()));
    dlg->ButtonControls()[0]->Click();
  });
  EXPECT_TRUE(AskQuestion(u"!Go on?"));
  EXPECT_EQ(captions, (std::vector<std::string>{ToUTF8(yes), ToUTF8(no)}));

  WhenDialogShows([](TStdMessageDlg* dlg) { dlg->ButtonControls()[1]->Click(); });
  EXPECT_FALSE(AskQuestion(u"!Go on?"));

  WhenDialogShows([](TStdMessageDlg* dlg) { QTest::keyClick(dlg->Widget(), Qt::Key_Escape); });
  EXPECT_FALSE(AskQuestion(u"!Go on?", true));

  bool all = true, cancel = true;
  WhenDialogShows([](TStdMessageDlg* dlg) { QTest::keyClick(dlg->Widget(), Qt::Key_Escape); });
  EXPECT_FALSE(AskQuestionYesNoAllCancel(u"!Replace?", all, cancel));
  EXPECT_FALSE(all || cancel) << "Escape answers like No";

  WhenDialogShows([](TStdMessageDlg* dlg) { dlg->ButtonControls()[2]->Click(); });
  EXPECT_TRUE(AskQuestionYesNoAllCancel(u"!Replace?", all, cancel));
  EXPECT_TRUE(all);
  EXPECT_FALSE(cancel);

  WhenDialogShows([](TStdMessageDlg* dlg) { dlg->ButtonControls()[3]->Click(); });
  EXPECT_FALSE(AskQuestionYesNoAllCancel(u"!Replace?", all, cancel));
  EXPECT_FALSE(all);
  EXPECT_TRUE(cancel);

  WhenDialogShows([](TStdMessageDlg* dlg) { dlg->Close(); });
  EXPECT_EQ(ToUTF8(TStdMessageDlg::ExecuteDlg(u"!Title", u"!Text", {u"!A", u"!B"}, String())), "");
}

// Enter answers with the button of the default answer (the first button when there is none),
// which has the focus; once the focus moves to another button, Enter clicks that one.
TEST(StdMessageDlg, EnterTakesTheDefaultOrFocusedButton) {
  const String yes = StdDlgText(sdtYes), no = StdDlgText(sdtNo);
  struct Case {
    const char* what;
    std::function<String()> show;
    int focus;  // the button given the focus before Enter, or -1
    String expected;
  };
  const Case cases[] = {
      {"question, default yes", [] { return AskQuestion(u"!Go on?", true) ? StdDlgText(sdtYes) : StdDlgText(sdtNo); }, -1, yes},
      {"question, default no", [] { return AskQuestion(u"!Go on?", false) ? StdDlgText(sdtYes) : StdDlgText(sdtNo); }, -1, no},
      {"four buttons, default no",
       [] {
         bool a = false, c = false;
         return AskQuestionYesNoAllCancel(u"!Replace?", a, c, false) ? StdDlgText(sdtYes) : StdDlgText(sdtNo);
       },
       -1, no},
      {"information", [] { return TStdMessageDlg::ExecuteDlg(u"!Information", u"!Done", {u"!Ok"}, String()); }, -1, u"!Ok"},
      {"focus on the third button", [] { return TStdMessageDlg::ExecuteDlg(u"!T", u"!X", {u"!A", u"!B", u"!C"}, String(), 1); }, 2,
       u"!C"},
  };
  for (const Case& c : cases) {
    bool focusedDefault = false, answered = false;
    WhenDialogShows([&c, &focusedDefault, &answered](TStdMessageDlg* dlg) {
      TBitBtn97* start = dlg->ButtonControls()[static_cast<size_t>(dlg->DefaultButton)];
      test::RunLoopUntil([start] { return start->Focused(); }, 1000);
      focusedDefault = start->Focused();
      if (c.focus >= 0) dlg->ButtonControls()[static_cast<size_t>(c.focus)]->SetFocus();
      QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : dlg->Widget();
      QTest::keyClick(target, Qt::Key_Return);
      answered = dlg->ModalResult() == mrOk;
      if (!answered) dlg->Close();
    });
    EXPECT_EQ(ToUTF8(c.show()), ToUTF8(c.expected)) << c.what;
    EXPECT_TRUE(answered) << c.what << ": Enter clicked no button";
    EXPECT_TRUE(focusedDefault) << c.what << ": the default button has the focus";
  }
}

TEST(StdMessageDlg, CopiesItsTextAndPaintsItsButtonArea) {
  std::string copied;
  QColor area, line, above, client, icon;
  TColor expected = BlendColors(ColorToRGB(clWindow), ColorToRGB(clBtnFace), 0.66f);
  WhenDialogShows([&](TStdMessageDlg* dlg) {
    Clipboard()->SetAsText(u"before");
    QTest::keyClick(dlg->Widget(), Qt::Key_C, Qt::ControlModifier);
    copied = ToUTF8(Clipboard()->AsText());
    const QImage image = dlg->Widget()->grab().toImage();
    const int y = dlg->ButtonAreaHeight();
    area = image.pixelColor(3, y + 2);
    line = image.pixelColor(3, y - 2);
    above = image.pixelColor(3, y - 3);
    client = image.pixelColor(dlg->Width() - 3, dlg->Margin() + 2);
    icon = image.pixelColor(dlg->Margin() + 16, dlg->Margin() + 16);
    dlg->ButtonControls()[0]->Click();
  });
  ShowInformation(u"!Copied text");
  EXPECT_EQ(copied, "Copied text");
  const QColor blend(GetRValue(expected), GetGValue(expected), GetBValue(expected));
  EXPECT_EQ(area, blend);
  EXPECT_EQ(line, blend);
  const TColor window = ColorToRGB(clWindow);
  EXPECT_EQ(above, QColor(GetRValue(window), GetGValue(window), GetBValue(window)));
  EXPECT_EQ(client, QColor(GetRValue(window), GetGValue(window), GetBValue(window)));
  EXPECT_NE(icon, QColor(GetRValue(window), GetGValue(window), GetBValue(window))) << "the information icon at (m, m)";
}

// A paint that runs out of memory leaves the dialog's canvas free of the painter it was given
// (that painter is gone once the paint event ends): the next paint, with another painter, draws
// the dialog as before.
TEST(StdMessageDlg, APaintThatRunsOutOfMemoryLeavesItsCanvasFree) {
  TStdMessageDlg dlg(Application, 0);
  dlg.SetupDlg({u"!Ok"});
  dlg.SetBounds(0, 0, 240, 120);
  auto paint = [&dlg] {
    QImage image(240, 120, QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    dlg.PaintWidget(&painter);
    painter.end();
    return image;
  };
  const QImage expected = paint();
  int refused = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    QImage image(240, 120, QImage::Format_ARGB32);
    bool fired = false;
    {
      QPainter painter(&image);
      test::TAllocationFaults faults(k);
      try {
        dlg.PaintWidget(&painter);
      } catch (const std::bad_alloc&) {
        ++refused;
      } catch (const EOutOfMemory&) {
        ++refused;
      }
      fired = faults.Fired();
    }
    if (!fired) break;
    EXPECT_TRUE(paint() == expected);
  }
  EXPECT_GT(refused, 0);
}

// A dialog whose set-up fails (here the copy of its icon's name, refused) is freed before the
// error travels on: no window is left behind, and the next dialog shows and answers.
TEST(StdMessageDlg, ADialogWhoseSetUpFailsIsFreed) {
  // The allocations of a new dialog, counted once the first one has made what Qt shares.
  auto allocationsOfANewDialog = [] {
    test::TAllocationFaults counter(0);
    auto* dlg = new TStdMessageDlg(Application, 0);
    const int n = counter.Count();
    delete dlg;
    return n;
  };
  allocationsOfANewDialog();
  const int made = allocationsOfANewDialog();
  ASSERT_EQ(allocationsOfANewDialog(), made);
  const String icon(64, u'i');  // too long to be held inside the string itself
  const String caption = u"!Title", text = u"!Text";
  const std::vector<String> buttons = {u"!Ok"};
  const size_t windows = QApplication::topLevelWidgets().size();
  {
    test::TAllocationFaults faults(made + 1);
    EXPECT_THROW(TStdMessageDlg::ExecuteDlg(caption, text, buttons, icon), std::bad_alloc);
    EXPECT_TRUE(faults.Fired());
  }
  EXPECT_EQ(QApplication::topLevelWidgets().size(), windows);
  WhenDialogShows([](TStdMessageDlg* dlg) { dlg->ButtonControls()[0]->Click(); });
  EXPECT_EQ(ToUTF8(TStdMessageDlg::ExecuteDlg(caption, text, buttons, icon)), "!Ok");
}

// A message of several lines gets a label that holds all of them (the widest line across, every
// line down), on the form while it fits and in the scroll box past the screen's height.
TEST(StdMessageDlg, SizesItsLabelToEveryLine) {
  struct Case {
    const char* what;
    int lines;
    bool scrolls;
  };
  const Case cases[] = {{"one line", 1, false}, {"three lines", 3, false}, {"ten lines", 10, false}, {"200 lines", 200, true}};
  for (const Case& c : cases) {
    String text = u"!";
    for (int i = 1; i <= c.lines; ++i) text += (i > 1 ? u"\r\n" : u"") + (u"Line " + IntToStr(i) + (i == 2 ? u" is the widest of all" : u""));
    int32_t labelWidth = 0, labelHeight = 0, needWidth = 0, needHeight = 0;
    bool inScrollBox = false;
    WhenDialogShows([&](TStdMessageDlg* dlg) {
      TLabel97* label = dlg->TextLabel;
      labelWidth = label->Width();
      labelHeight = label->Height();
      inScrollBox = dlg->TextScrollBox != nullptr;
      TBitmap scratch(1, 1, pf24bit);
      scratch.Canvas()->Font()->Assign(dlg->Font());
      TRect r(0, 0, 0, 0);
      scratch.Canvas()->DrawText(dlg->MessageTextTranslated, r, DT_CALCRECT | DT_NOPREFIX);
      needWidth = r.Width();
      needHeight = r.Height();
      dlg->ButtonControls()[0]->Click();
    });
    ShowErrorMessage(text);
    EXPECT_EQ(inScrollBox, c.scrolls) << c.what;
    EXPECT_GE(labelWidth, needWidth) << c.what;
    EXPECT_GE(labelHeight, needHeight) << c.what;
  }
}

}  // namespace
}  // namespace vt
