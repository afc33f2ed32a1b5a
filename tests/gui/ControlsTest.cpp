// Controls, forms and the other widget-set services under the offscreen platform: input arrives
// as the original's virtual methods with virtual keys and shift states, forms run modal loops,
// menus post their clicks, and the clipboard, image lists and dialogs do what the system asks of them.
#include <gtest/gtest.h>

#include <QDialog>
#include <QFileDialog>
#include <QAbstractButton>
#include <QFileSystemModel>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include "GuiTestSupport.h"
#include "platform/gui/ActnList.h"
#include "platform/gui/ComCtrls.h"
#include "platform/gui/Clipbrd.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/ExtCtrls.h"
#include "platform/gui/ImgList.h"
#include "platform/gui/Menus.h"
#include "Libraries/UMultiLang.h"

using namespace vt;
using namespace vt::test;

namespace {

struct TFormWithControl {
  TForm* Form;
  TLogControl* Control;
  TFormWithControl() {
    Form = new TForm(Application);
    Form->SetBounds(10, 10, 200, 150);
    Control = new TLogControl(Form);
    Control->SetBounds(10, 20, 100, 60);
    Control->SetParent(Form);
    Form->Show();
    RunLoopUntil([&] { return Control->Showing(); });
    Control->Log.clear();
  }
  ~TFormWithControl() { delete Form; }
};

}  // namespace

TEST(Controls, MouseInputAsTheOriginalSees) {
  TFormWithControl t;
  QWidget* w = t.Control->Widget();
  QTest::mouseClick(w, Qt::LeftButton, Qt::ShiftModifier, QPoint(5, 6));
  EXPECT_EQ(t.Control->Log, (std::vector<std::string>{"down 0 9 5,6", "up 0 1 5,6", "click"}));
  t.Control->Log.clear();
  QTest::mouseClick(w, Qt::RightButton, Qt::ControlModifier, QPoint(1, 1));
  EXPECT_EQ(t.Control->Log, (std::vector<std::string>{"down 1 20 1,1", "up 1 4 1,1"}));  // no click for the right button
  t.Control->Log.clear();
  // Qt's order press, release, double click, release: the double click comes first, then the
  // press flagged ssDouble (64) and ssLeft (8); the release after it is no click.
  const QPointF at(3, 4), global(w->mapToGlobal(QPoint(3, 4)));
  const std::pair<QEvent::Type, Qt::MouseButtons> seq[] = {{QEvent::MouseButtonPress, Qt::LeftButton},
                                                           {QEvent::MouseButtonRelease, Qt::NoButton},
                                                           {QEvent::MouseButtonDblClick, Qt::LeftButton},
                                                           {QEvent::MouseButtonRelease, Qt::NoButton}};
  for (const auto& [type, buttons] : seq) {
    QMouseEvent e(type, at, global, Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
  }
  EXPECT_EQ(t.Control->Log, (std::vector<std::string>{"down 0 8 3,4", "up 0 0 3,4", "click", "dblclick", "down 0 72 3,4",
                                                      "up 0 0 3,4"}));
  t.Control->Log.clear();
  QWheelEvent wheel(QPointF(5, 5), QPointF(w->mapToGlobal(QPoint(5, 5))), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(w, &wheel);
  EXPECT_EQ(t.Control->Log, (std::vector<std::string>{"wheel -120"}));
  t.Control->SetMouseCapture(true);
  EXPECT_TRUE(t.Control->MouseCapture());
  t.Control->SetMouseCapture(false);
  EXPECT_FALSE(t.Control->MouseCapture());
}

// A click on a child control is the child's alone: presses, releases and double clicks do not
// travel on to the parent, whose Click would run as well (a window whose click saves its page
// saved it on every tool-bar click). A click on the form itself is the form's.
TEST(Controls, ChildClicksStayWithTheChild) {
  TFormWithControl t;
  int formClicks = 0, formDowns = 0, toolClicks = 0;
  t.Form->OnClick = [&](TObject*) { ++formClicks; };
  t.Form->OnMouseDown = [&](TObject*, TMouseButton, TShiftState, int32_t, int32_t) { ++formDowns; };
  auto* bar = new TToolBar(t.Form);
  bar->SetParent(t.Form);
  bar->SetBounds(120, 10, 60, 26);
  auto* button = new TToolButton(t.Form);
  button->SetToolBar(bar);
  button->OnClick = [&](TObject*) { ++toolClicks; };
  RunLoopUntil([&] { return bar->Showing(); });
  QTest::mouseClick(t.Control->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 6));
  QTest::mouseDClick(t.Control->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 6));
  const TRect b = button->BoundsRect();
  QTest::mouseClick(bar->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(b.Left + 3, b.Top + 3));
  EXPECT_EQ(toolClicks, 1);
  EXPECT_EQ(formClicks, 0);
  EXPECT_EQ(formDowns, 0);
  QTest::mouseClick(t.Form->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(150, 100));
  EXPECT_EQ(formClicks, 1);
  EXPECT_EQ(formDowns, 1);
}

TEST(Controls, KeysAsVirtualKeyCodes) {
  TFormWithControl t;
  QWidget* w = t.Control->Widget();
  QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, QStringLiteral("A"));
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::ShiftModifier, QStringLiteral("A"));
  QCoreApplication::sendEvent(w, &press);
  QCoreApplication::sendEvent(w, &release);
  QTest::keyClick(w, Qt::Key_Left);
  QTest::keyClick(w, Qt::Key_Return);
  EXPECT_EQ(t.Control->Log, (std::vector<std::string>{"keydown 65 1", "keypress 65", "keyup 65", "keydown 37 0", "keyup 37",
                                                      "keydown 13 0", "keypress 13", "keyup 13"}));
  EXPECT_EQ(VirtualKeyFromQt(Qt::Key_F5), VK_F5);
  EXPECT_EQ(VirtualKeyFromQt(Qt::Key_5, true), VK_NUMPAD0 + 5);
  SetKeyStateForTest(VK_CONTROL, true);
  EXPECT_LT(GetKeyState(VK_CONTROL), 0);
  SetKeyStateForTest(VK_CONTROL, false);
  EXPECT_EQ(GetKeyState(VK_CONTROL), 0);
  // A form with KeyPreview sees the keys first.
  std::vector<uint16_t> preview;
  t.Form->SetKeyPreview(true);
  t.Form->OnKeyDown = [&](TObject*, uint16_t& key, TShiftState) { preview.push_back(key); };
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_EQ(preview, (std::vector<uint16_t>{VK_ESCAPE}));
}

TEST(Controls, PaintsThroughItsCanvasAndNotifiesChanges) {
  TFormWithControl t;
  t.Control->OnPaint = [&] {
    TCanvas* c = t.Control->Canvas();
    c->Brush()->SetColor(clRed);
    c->FillRect(Rect(0, 0, 50, 60));
    c->Brush()->SetColor(clBlue);
    c->FillRect(Rect(50, 0, 100, 60));
  };
  const QImage img = t.Control->Widget()->grab().toImage();
  EXPECT_EQ(img.pixel(10, 10) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(img.pixel(60, 10) & 0xFFFFFF, 0x0000FFu);
  t.Control->Log.clear();
  t.Control->SetBounds(0, 0, 120, 70);
  t.Control->SetText(u"x");
  EXPECT_NE(std::find(t.Control->Log.begin(), t.Control->Log.end(), "size"), t.Control->Log.end());
  EXPECT_NE(std::find(t.Control->Log.begin(), t.Control->Log.end(), "text"), t.Control->Log.end());
  EXPECT_EQ(t.Control->CurrentPPI(), 96);
  EXPECT_EQ(t.Control->ClientToScreen(Point(0, 0)), t.Form->ClientToScreen(Point(0, 0)));
  // Aligned children fill the parent.
  auto* top = new TLogControl(t.Form);
  top->SetHeight(30);
  top->SetParent(t.Form);
  top->SetAlign(alTop);
  EXPECT_EQ(top->BoundsRect(), Rect(0, 0, 200, 30));
}

TEST(Controls, HintRequestGoesThroughCmHintShow) {
  TFormWithControl t;
  THintInfo* seen = nullptr;
  struct THinted : TLogControl {
    using TLogControl::TLogControl;
    THintInfo** Seen = nullptr;
    void WndProc(TMessage& m) override {
      if (m.Msg == CM_HINTSHOW) {
        *Seen = reinterpret_cast<THintInfo*>(m.LParam);
        (*Seen)->HintStr = u"changed";
        m.Result = 1;  // refused: no tooltip
        return;
      }
      TLogControl::WndProc(m);
    }
  };
  auto* h = new THinted(t.Form);
  h->Seen = &seen;
  h->SetBounds(0, 0, 30, 30);
  h->SetParent(t.Form);
  h->SetHint(u"tip");
  h->SetShowHint(true);
  QHelpEvent e(QEvent::ToolTip, QPoint(3, 4), h->Widget()->mapToGlobal(QPoint(3, 4)));
  QCoreApplication::sendEvent(h->Widget(), &e);
  ASSERT_NE(seen, nullptr);
}

TEST(Forms, ModalResultEndsTheNestedLoop) {
  auto* f = new TForm(Application);
  f->SetBounds(0, 0, 100, 80);
  QTimer::singleShot(20, f->Widget(), [f] { f->SetModalResult(mrOk); });
  EXPECT_EQ(f->ShowModal(), mrOk);
  EXPECT_FALSE(f->Visible());
  // Close asks the close query; a refusal keeps the loop going.
  int queries = 0;
  f->OnCloseQuery = [&](TObject*, bool& can) { can = ++queries > 1; };
  QTimer::singleShot(20, f->Widget(), [f] { f->Close(); });
  QTimer::singleShot(60, f->Widget(), [f] { f->Close(); });
  EXPECT_EQ(f->ShowModal(), mrCancel);
  EXPECT_EQ(queries, 2);
  // The program hiding its modal form does not end the run: it goes on hidden, the form is modal
  // again once shown, and its modal result still ends it. A hide from outside (the window
  // system) still cancels.
  f->OnCloseQuery = nullptr;
  bool hiddenRuns = false, modalAgain = false;
  QTimer::singleShot(20, [&] {
    f->Hide();
    QCoreApplication::processEvents();
    hiddenRuns = f->Modal() && !f->Widget()->isVisible();
    f->Show();
    modalAgain = f->Widget()->isModal() && f->Widget()->isVisible();
    f->SetModalResult(mrOk);
  });
  EXPECT_EQ(f->ShowModal(), mrOk);
  EXPECT_TRUE(hiddenRuns);
  EXPECT_TRUE(modalAgain);
  QTimer::singleShot(20, [f] { f->Widget()->hide(); });
  EXPECT_EQ(f->ShowModal(), mrCancel);
  delete f;
}

// A form already shown, or already in its modal loop, is refused a modal run: it stays as it was
// (shown, not modal), and once hidden it runs modally.
TEST(Forms, AVisibleOrModalFormIsRefusedAModalRun) {
  auto* f = new TForm(Application);
  f->SetBounds(0, 0, 100, 80);
  f->Show();
  try {
    f->ShowModal();
    ADD_FAILURE() << "no error";
  } catch (const EInvalidOperation& e) {
    EXPECT_EQ(e.Message, u"Cannot make a visible window modal");
  }
  EXPECT_TRUE(f->Visible());
  EXPECT_FALSE(f->Modal());
  f->Hide();
  bool nestedRefused = false;
  QTimer::singleShot(20, f->Widget(), [&] {
    f->Hide();  // hidden by the program: the run goes on, but a second modal run is no new one
    try {
      f->ShowModal();
    } catch (const EInvalidOperation&) {
      nestedRefused = true;
    }
    f->SetModalResult(mrOk);
  });
  EXPECT_EQ(f->ShowModal(), mrOk);
  EXPECT_TRUE(nestedRefused);
  delete f;
}

// The default report of an error that no handler took names its class and text on the standard
// error stream, for the project's errors and for any other.
TEST(Application, ShowExceptionReportsAnyError) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    std::string expected;
  };
  const Case cases[] = {
      {"project error", std::make_exception_ptr(EInvalidOperation(u"Grid index é")), "EInvalidOperation: Grid index é\n"},
      {"library error", std::make_exception_ptr(std::runtime_error("short read")), "short read\n"},
      {"anything", std::make_exception_ptr(42), "unknown exception\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    Application->ShowException(c.error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.what;
  }
}

// A window larger than the work area opens within it.
TEST(Forms, OpenWithinTheWorkArea) {
  const TRect wa = Screen->WorkAreaRect();
  auto* f = new TForm(Application);
  f->SetBounds(wa.Left + 10, wa.Top + 10, wa.Width() + 500, wa.Height() + 300);
  f->Show();
  EXPECT_LE(f->Width(), wa.Width());
  EXPECT_LE(f->Height(), wa.Height());
  EXPECT_GE(f->Left(), wa.Left);
  EXPECT_LE(f->Left() + f->Width(), wa.Right);
  delete f;
}

TEST(Forms, CloseActionsAndPosition) {
  auto* f = new TForm(Application);
  f->SetBounds(0, 0, 100, 80);
  f->SetPosition(poScreenCenter);
  f->SetCaption(u"Caption é");
  f->Show();
  const TRect wa = Screen->WorkAreaRect();
  EXPECT_EQ(f->Left(), wa.Left + (wa.Width() - 100) / 2);
  EXPECT_EQ(FromQString(f->Widget()->windowTitle()), u"Caption é");
  bool destroyed = false;
  f->OnDestroy = [&](TObject*) { destroyed = true; };
  f->OnClose = [](TObject*, TCloseAction& a) { a = caFree; };
  f->Close();
  ASSERT_TRUE(RunLoopUntil([&] { return destroyed; }));
  EXPECT_GT(Screen->Width(), 0);
  EXPECT_EQ(Screen->PixelsPerInch(), 96);
  const TPoint fixed{123, 45};
  SetCursorPosForTest(&fixed);
  EXPECT_EQ(GetCursorPos(), fixed);
  SetCursorPosForTest(nullptr);
}

TEST(Menus, PopupPostsTheChosenClick) {
  auto* owner = new TComponent(nullptr);
  auto* menu = new TPopupMenu(owner);
  auto* a = new TMenuItem(owner);
  a->SetCaption(u"First");
  auto* b = new TMenuItem(owner);
  b->SetCaption(u"Second");
  menu->Items()->Add(a);
  menu->Items()->Add(b);
  int clicks = 0;
  b->OnClick = [&](TObject*) { ++clicks; };
  TPoint seenAt;
  TPopupMenu::PopupHook() = [&](TPopupMenu*, TPoint at) {
    seenAt = at;
    return b;
  };
  menu->Popup(40, 50);
  EXPECT_EQ(seenAt, Point(40, 50));
  EXPECT_EQ(clicks, 0);  // not yet: the click runs from the loop
  ASSERT_TRUE(RunLoopUntil([&] { return clicks == 1; }));
  // An item freed before its click comes is skipped.
  menu->Popup(0, 0);
  delete b;
  RunLoopFor(20);
  EXPECT_EQ(clicks, 1);
  TPopupMenu::PopupHook() = nullptr;
  EXPECT_EQ(menu->Items()->Count(), 1);
  delete owner;
}

TEST(Menus, ActionsDriveTheirItems) {
  auto* owner = new TComponent(nullptr);
  auto* list = new TActionList(owner);
  auto* act = new TAction(owner);
  act->SetActionList(list);
  act->SetCaption(u"Copy");
  act->SetShortCut(ShortCut('C', ssCtrl));
  int runs = 0;
  act->OnExecute = [&](TObject*) { ++runs; };
  auto* item = new TMenuItem(owner);
  item->SetAction(act);
  EXPECT_EQ(item->Caption(), u"Copy");
  EXPECT_EQ(ShortCutToText(item->ShortCut()), u"Ctrl+C");
  item->Click();
  EXPECT_EQ(runs, 1);
  act->SetEnabled(false);
  EXPECT_FALSE(item->Enabled());
  item->Click();
  EXPECT_EQ(runs, 1);
  act->SetEnabled(true);
  EXPECT_TRUE(list->IsShortCut(ShortCut('C', ssCtrl)));
  EXPECT_EQ(runs, 2);
  delete act;  // the item forgets it
  EXPECT_EQ(item->Action(), nullptr);
  delete owner;
}

TEST(Clipboard, TextAndRegisteredFormats) {
  Clipboard()->SetAsText(u"héllo");
  EXPECT_EQ(Clipboard()->AsText(), u"héllo");
  EXPECT_TRUE(Clipboard()->HasFormat(CF_TEXT));
  const TClipboardFormat f = ClipboardFormatOfClass(u"TPolypoint");
  EXPECT_GE(f, 0xC000u);
  EXPECT_EQ(RegisterClipboardFormat(u"cf_tpolypoint"), f);
  EXPECT_EQ(ClipboardFormatName(f), u"CF_TPolypoint");
  const RawByteString raw("\x00\x01\xFFpayload", 10);
  Clipboard()->Open();
  Clipboard()->SetAsText(u"both");
  Clipboard()->SetBuffer(f, raw);
  Clipboard()->Close();
  EXPECT_TRUE(Clipboard()->HasFormat(f));
  EXPECT_EQ(Clipboard()->GetAsBuffer(f), raw);
  EXPECT_EQ(Clipboard()->AsText(), u"both");
  EXPECT_THROW(Clipboard()->SetBuffer(0x9999, raw), EInvalidOperation);
}

TEST(ImageList, MaskedImagesDrawWithTransparency) {
  TImageList list(nullptr, 4, 4);
  TBitmap strip(8, 4, pf24bit);
  strip.Canvas()->Brush()->SetColor(clFuchsia);
  strip.Canvas()->FillRect(Rect(0, 0, 8, 4));
  strip.Canvas()->Brush()->SetColor(clRed);
  strip.Canvas()->FillRect(Rect(1, 1, 3, 3));
  strip.Canvas()->Brush()->SetColor(clBlue);
  strip.Canvas()->FillRect(Rect(4, 0, 8, 4));
  EXPECT_EQ(list.AddMasked(&strip, clFuchsia), 0);
  EXPECT_EQ(list.Count(), 2);
  TBitmap target(4, 4, pf32bit);
  target.Canvas()->Brush()->SetColor(clLime);
  target.Canvas()->FillRect(Rect(0, 0, 4, 4));
  list.Draw(target.Canvas(), 0, 0, 0);
  EXPECT_EQ(target.Canvas()->Pixel(0, 0), clLime);
  EXPECT_EQ(target.Canvas()->Pixel(1, 1), clRed);
  target.Canvas()->Brush()->SetColor(clBlack);
  target.Canvas()->FillRect(Rect(0, 0, 4, 4));
  list.Draw(target.Canvas(), 0, 0, 1, false);  // disabled: greyed at half opacity
  const TColor grey = target.Canvas()->Pixel(2, 2);
  EXPECT_EQ(GetRValue(grey), GetGValue(grey));
  TBitmap out;
  EXPECT_TRUE(list.GetBitmap(1, &out));
  EXPECT_EQ(out.Width(), 4);
  list.SetSize(8, 8);
  EXPECT_EQ(list.Count(), 0);
}

namespace {

// A new form, shown and active, owning a find dialog component whose window is opened over it:
// that window, or null when the form did not become active or holds no single such window.
QDialog* OpenFindOverANewForm(TForm*& form) {
  form = new TForm(Application);
  form->SetBounds(10, 10, 300, 200);
  auto* find = new TFindDialog(form);
  form->Show();
  form->Widget()->activateWindow();
  if (!RunLoopUntil([&] { return Screen->ActiveForm() == form; })) return nullptr;
  find->Execute();
  const QList<QDialog*> windows = form->Widget()->findChildren<QDialog*>();
  return windows.size() == 1 ? windows[0] : nullptr;
}

}  // namespace

// The find window opens over the active form, which holds it as a Qt child: when that form goes
// before the dialog component (its own owner, here), the window goes with it and the component
// neither uses nor frees it again.
TEST(Dialogs, FindWindowGoesWithTheFormItOpenedOver) {
  TForm* form = nullptr;
  ASSERT_NE(OpenFindOverANewForm(form), nullptr);
  // The form's window is freed before its components, the find dialog among them.
  delete form;
}

// Qt reads a filter's patterns from the parenthesis that ends it; what the file dialog's model then
// filters with must be the platform filter's own patterns ("*.*" meaning every file).
TEST(Dialogs, FiltersReachQtWithTheirPatterns) {
  struct Case {
    const char* what;
    const char16_t* filter;
    const char16_t* qt;
    std::vector<QStringList> patterns;
  };
  const Case cases[] = {
      {"description names its pattern", u"Log files (*.errlog)|*.errlog|All Files (*.*)|*.*",
       u"Log files (*.errlog);;All Files (*)", {{"*.errlog"}, {"*"}}},
      {"description without patterns", u"Logs|*.errlog;*.sql3", u"Logs (*.errlog *.sql3)", {{"*.errlog", "*.sql3"}}},
      {"patterns written with '; '", u"Page Web, HTML seul (*.htm; *.html)|*.htm;*.html",
       u"Page Web, HTML seul (*.htm *.html)", {{"*.htm", "*.html"}}},
      {"patterns written with ','", u"HTML Document (*.htm,*.html)|*.htm;*.html", u"HTML Document (*.htm *.html)",
       {{"*.htm", "*.html"}}},
      {"a parenthesis that is no pattern list", u"Export (compressed)|*.gz", u"Export (compressed) (*.gz)", {{"*.gz"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TOpenDialog::QtFilter(c.filter), c.qt) << c.what;
    QFileDialog dlg;
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    const QStringList filters = ToQString(TOpenDialog::QtFilter(c.filter)).split(QStringLiteral(";;"));
    dlg.setNameFilters(filters);
    auto* model = dlg.findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    for (qsizetype i = 0; i < filters.size(); ++i) {
      dlg.selectNameFilter(filters[i]);
      EXPECT_EQ(model->nameFilters(), c.patterns.at(static_cast<size_t>(i))) << c.what << " " << i;
    }
  }
}

namespace {

// The texts a platform dialog shows (its buttons, labels and title, its own or given to it) go
// through the translation layer as every other text does: with the layer's debug markers on, each
// shows marked. The texts that show unmarked are returned.
QStringList UnmarkedTexts(QWidget* dlg) {
  QStringList texts{dlg->windowTitle()};
  for (auto* label : dlg->findChildren<QLabel*>())
    if (label->isVisibleTo(dlg)) texts << label->text();
  for (auto* button : dlg->findChildren<QAbstractButton*>())
    if (button->isVisibleTo(dlg)) texts << button->text();
  QStringList unmarked;
  for (const QString& t : texts)
    if (!t.isEmpty() && !(t.startsWith(QStringLiteral("[#")) && t.endsWith(QStringLiteral("#]")))) unmarked << t;
  return unmarked;
}

}  // namespace

TEST(Dialogs, TheirTextsGoThroughTheTranslationLayer) {
  const bool active = MultiLangActive(), markers = MultiLangDebugMarkers();
  OverrideMultiLangModes(true, true);
  // A modal dialog is read and closed from the loop it runs.
  auto readAndClose = [](QStringList& unmarked, bool& seen) {
    QTimer::singleShot(0, [&unmarked, &seen] {
      RunLoopUntil([] { return QApplication::activeModalWidget() != nullptr; });
      if (QWidget* dlg = QApplication::activeModalWidget()) {
        seen = true;
        unmarked = UnmarkedTexts(dlg);
        static_cast<QDialog*>(dlg)->reject();
      }
    });
  };
  struct Case {
    const char* what;
    std::function<void()> open;
  };
  String value = u"$0010";
  TOpenDialog open(nullptr);
  TSaveDialog save(nullptr);
  const Case modal[] = {
      {"input box", [&] { EXPECT_FALSE(InputQuery(u"Atteindre...", u"Indiquez la position en octets", value)); }},
      {"open dialog", [&] { EXPECT_FALSE(open.Execute()); }},
      {"save dialog", [&] { EXPECT_FALSE(save.Execute()); }},
  };
  for (const Case& c : modal) {
    QStringList unmarked;
    bool seen = false;
    readAndClose(unmarked, seen);
    c.open();
    EXPECT_TRUE(seen) << c.what;
    EXPECT_TRUE(unmarked.isEmpty()) << c.what << ": " << unmarked.join(QStringLiteral(" | ")).toStdString();
  }
  EXPECT_EQ(value, u"$0010");

  TForm* form = nullptr;
  QDialog* findWindow = OpenFindOverANewForm(form);
  EXPECT_NE(findWindow, nullptr);
  if (findWindow) {
    const QStringList unmarked = UnmarkedTexts(findWindow);
    EXPECT_TRUE(unmarked.isEmpty()) << "find dialog: " << unmarked.join(QStringLiteral(" | ")).toStdString();
  }
  delete form;
  OverrideMultiLangModes(active, markers);
}

// Qt's own texts in its dialogs (the file dialog's tooltips and columns) follow the language
// the translation layer shows: French in a French window, Qt's English for English.
TEST(Dialogs, QtsOwnTextsSpeakTheLanguageShown) {
  const int32_t before = GetThreadLangID();
  SetThreadLangID(1036);
  FollowLanguageInQtTexts();
  EXPECT_NE(QCoreApplication::translate("QFileDialog", "Detail View"), QStringLiteral("Detail View"));
  EXPECT_NE(QCoreApplication::translate("QFileSystemModel", "Date Modified"), QStringLiteral("Date Modified"));
  SetThreadLangID(1033);
  FollowLanguageInQtTexts();
  EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Detail View"), QStringLiteral("Detail View"));
  SetThreadLangID(before);
  FollowLanguageInQtTexts();
}

TEST(Dialogs, FiltersAndTheTestHook) {
  TSaveDialog save(nullptr);
  save.SetDefaultExt(u"txt");
  TOpenDialog::ExecuteHook() = [](TOpenDialog* d, std::vector<String>& files) {
    files.push_back(d->IsSave() ? u"/tmp/report" : u"/tmp/a.errlog");
    return true;
  };
  ASSERT_TRUE(save.Execute());
  EXPECT_EQ(save.FileName(), u"/tmp/report.txt");
  TOpenDialog open(nullptr);
  ASSERT_TRUE(open.Execute());
  EXPECT_EQ(open.FileName(), u"/tmp/a.errlog");
  TOpenDialog::ExecuteHook() = [](TOpenDialog*, std::vector<String>&) { return false; };
  EXPECT_FALSE(open.Execute());
  TOpenDialog::ExecuteHook() = nullptr;
}

TEST(Controls, ControlStyleDecidesDoubleClicks) {
  TFormWithControl t;
  t.Control->SetControlStyle(t.Control->ControlStyle() & ~csDoubleClicks);
  QWidget* w = t.Control->Widget();
  QMouseEvent e(QEvent::MouseButtonDblClick, QPointF(2, 2), QPointF(w->mapToGlobal(QPoint(2, 2))), Qt::LeftButton,
                Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
  EXPECT_EQ(t.Control->Log, (std::vector<std::string>{"down 0 8 2,2"}));  // a plain second press
}

TEST(Controls, ImageControlPlacesItsGraphic) {
  auto* form = new TForm(Application);
  auto* img = new TImage(form);
  img->SetBounds(0, 0, 40, 20);
  img->SetParent(form);
  auto* bmp = new TBitmap(10, 10, pf24bit);
  bmp->Canvas()->Brush()->SetColor(clRed);
  bmp->Canvas()->FillRect(Rect(0, 0, 10, 10));
  img->SetGraphic(bmp);
  EXPECT_EQ(img->DestRect(), Rect(0, 0, 10, 10));
  img->SetCenter(true);
  EXPECT_EQ(img->DestRect(), Rect(15, 5, 25, 15));
  img->SetStretch(true);
  img->SetProportional(true);
  EXPECT_EQ(img->DestRect(), Rect(10, 0, 30, 20));
  form->Show();
  const QImage shot = img->Widget()->grab().toImage();
  EXPECT_EQ(shot.pixel(20, 10) & 0xFFFFFF, 0xFF0000u);
  delete form;
}

TEST(Menus, OwnerDrawnItemsMeasureAndDrawThemselves) {
  auto* owner = new TComponent(nullptr);
  auto* menu = new TPopupMenu(owner);
  menu->SetOwnerDraw(true);
  auto* a = new TMenuItem(owner);
  a->SetCaption(u"Open");
  auto* line = new TMenuItem(owner);
  line->SetCaption(u"-");
  auto* b = new TMenuItem(owner);
  b->SetCaption(u"Close");
  b->SetEnabled(false);
  for (TMenuItem* i : {a, line, b}) menu->Items()->Add(i);
  std::vector<std::string> drawn;
  for (TMenuItem* i : {a, line, b}) {
    i->OnMeasureItem = [](TObject*, TCanvas*, int32_t& w, int32_t& h) {
      w = 120;
      h = 30;
    };
    i->OnAdvancedDrawItem = [&drawn, i](TObject*, TCanvas* c, const TRect& r, TOwnerDrawState st) {
      drawn.push_back(UTF8Encode(i->Caption()) + " " + std::to_string(st) + " " + std::to_string(r.Height()));
      c->Brush()->SetColor(clLime);
      c->FillRect(r);
    };
  }
  QMenu qm;
  menu->Items()->BuildQMenu(&qm);
  qm.setActiveAction(qm.actions()[0]);
  const QImage shot = qm.grab().toImage();
  EXPECT_EQ(drawn, (std::vector<std::string>{"Open 1 30", "- 6 30", "Close 6 30"}));  // selected; separators and disabled grayed
  EXPECT_EQ(shot.pixel(shot.width() / 2, shot.height() / 2) & 0xFFFFFF, 0x00FF00u);
  EXPECT_GE(qm.sizeHint().height(), 90);
  delete owner;
}

// An owner-drawn item that opens a sub-menu gets the system's arrow at its right, over what its
// owner drew (here a white face), and room for it; an item without sub-menu gets none.
TEST(Menus, OwnerDrawnSubMenuItemsShowTheirArrow) {
  auto* owner = new TComponent(nullptr);
  auto* menu = new TPopupMenu(owner);
  menu->SetOwnerDraw(true);
  auto add = [&](TMenuItem* parent, const char16_t* caption) {
    auto* item = new TMenuItem(owner);
    item->SetCaption(caption);
    item->OnAdvancedDrawItem = [](TObject*, TCanvas* c, const TRect& r, TOwnerDrawState) {
      c->Brush()->SetColor(clWhite);
      c->FillRect(r);
    };
    parent->Add(item);
    return item;
  };
  TMenuItem* view = add(menu->Items(), u"View...");
  add(view, u"16 bytes");
  add(menu->Items(), u"Copy");
  QMenu qm;
  menu->Items()->BuildQMenu(&qm);
  const QImage shot = qm.grab().toImage();
  auto darkAtRight = [&](int action) {
    const QRect r = qm.actionGeometry(qm.actions()[action]);
    int dark = 0;
    for (int x = r.right() - 16; x < r.right() - 4; ++x)
      for (int y = r.top(); y <= r.bottom(); ++y) dark += qGray(shot.pixel(x, y)) < 128;
    return dark;
  };
  EXPECT_GE(darkAtRight(0), 8) << "the arrow of \"View...\"";
  EXPECT_EQ(darkAtRight(1), 0);
  delete owner;
}

TEST(Menus, PopupListHearsMenuLoopsAndSelection) {
  std::vector<uint32_t> seen;
  SetPopupList(new test::TPopupListRecorder(&seen));
  auto* owner = new TComponent(nullptr);
  auto* menu = new TPopupMenu(owner);
  auto* a = new TMenuItem(owner);
  a->SetCaption(u"Item");
  menu->Items()->Add(a);
  TPopupMenu::PopupHook() = [](TPopupMenu*, TPoint) { return nullptr; };
  menu->Popup(1, 1);
  TPopupMenu::PopupHook() = nullptr;
  QMenu qm;
  menu->Items()->BuildQMenu(&qm);
  qm.setActiveAction(qm.actions()[0]);
  EXPECT_EQ(seen, (std::vector<uint32_t>{WM_ENTERMENULOOP, WM_EXITMENULOOP, WM_MENUSELECT}));
  EXPECT_EQ(TMenuItem::FromQAction(qm.actions()[0]), a);
  delete owner;
  EXPECT_EQ(TMenuItem::FromQAction(qm.actions()[0]), nullptr);  // freed items are not reached
  SetPopupList(nullptr);
}

TEST(Controls, FocusMovesWithEnterExitAndKillFocus) {
  TFormWithControl t;
  auto* other = new TLogControl(t.Form);
  other->SetBounds(120, 20, 50, 50);
  other->SetParent(t.Form);
  other->SetTabStop(true);
  std::vector<std::string> seen;
  t.Control->OnEnter = [&](TObject*) { seen.push_back("enter"); };
  t.Control->OnExit = [&](TObject*) { seen.push_back("exit"); };
  QApplication::setActiveWindow(t.Form->Widget());
  ASSERT_TRUE(RunLoopUntil([&] { return t.Form->Active(); }));
  t.Control->SetFocus();
  ASSERT_TRUE(RunLoopUntil([&] { return t.Control->Focused(); }));
  EXPECT_EQ(t.Form->ActiveControl(), t.Control);
  EXPECT_EQ(Screen->ActiveControl(), t.Control);
  other->SetFocus();
  ASSERT_TRUE(RunLoopUntil([&] { return other->Focused(); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"enter", "exit"}));
  EXPECT_FALSE(t.Control->Focused());
  EXPECT_TRUE(other->CanFocus());
  other->SetEnabled(false);
  EXPECT_FALSE(other->CanFocus());
}
