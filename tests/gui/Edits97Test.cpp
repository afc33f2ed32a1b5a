// The "97" edits and memo: the edit stand-ins' selection, undo and change events, the choice of
// context menu, the spelling language, and the red dotted underline of misspelt words drawn over
// the widget's own text (offscreen pixels, with a fake spell checker).
#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <set>

#include "GuiTestSupport.h"
#include "Libraries/UEditControlHelpers.h"
#include "Libraries/UMultiLang.h"
#include "Libraries/UPellinComps.h"
#include "Libraries/UPellinPopups.h"
#include "Libraries/USpellCheckPopup.h"
#include "SpellCheck/USpellCheck.h"
#include "SpellTestSupport.h"

using namespace vt;
using namespace vt::test;

namespace {

template <class TEdit>
struct TOnForm {
  TForm* Form;
  TEdit* Edit;
  explicit TOnForm(const String& text, int32_t width = 200, int32_t height = 24) {
    Form = new TForm(Application);
    Form->SetBounds(10, 10, width + 40, height + 40);
    Edit = new TEdit(Form);
    Edit->SetBounds(10, 10, width, height);
    Edit->SetParent(Form);
    Edit->SetText(text);
    Form->Show();
    RunLoopUntil([&] { return Edit->Showing(); });
  }
  ~TOnForm() { delete Form; }
};

bool IsRed(QRgb c) { return (c & 0xFFFFFF) == 0xFF0000; }

// The rows b + 1 and b + 2 under a word of [x1, x2): the pattern alternates red and clWindow,
// red where x + y is odd (the pattern's origin at the client origin).
void ExpectMarkUnder(const QImage& img, int32_t x1, int32_t x2, int32_t b, const char* what) {
  for (int32_t y = b + 1; y <= b + 2; ++y)
    for (int32_t x = std::max(x1, 0); x < std::min(x2, img.width()); ++x) {
      const QRgb c = img.pixel(x, y);
      if ((x + y) % 2) {
        EXPECT_TRUE(IsRed(c)) << what << " at " << x << "," << y;
      } else {
        EXPECT_EQ(c & 0xFFFFFF, 0xFFFFFFu) << what << " at " << x << "," << y;
      }
    }
}

int CountRed(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += IsRed(img.pixel(x, y));
  return n;
}

QImage Grab(TControl* c) { return c->Widget()->grab().toImage().convertToFormat(QImage::Format_RGB32); }

}  // namespace

// Typing and code both change Text and run OnChange once per change; the memo's line breaks
// count once.
TEST(Edit97, ChangeEvents) {
  TOnForm<TEdit97> t(u"abc");
  int changes = 0;
  t.Edit->OnChange = [&](TObject* s) {
    EXPECT_EQ(s, t.Edit);
    ++changes;
  };
  auto* line = static_cast<QLineEdit*>(t.Edit->Widget());
  line->setFocus();
  line->setCursorPosition(3);
  QTest::keyClicks(line, "de");
  EXPECT_EQ(t.Edit->Text(), u"abcde");
  EXPECT_EQ(changes, 2);
  t.Edit->SetText(u"xyz");
  EXPECT_EQ(changes, 3);
  t.Edit->SetText(u"xyz");
  EXPECT_EQ(changes, 3) << "the same text is no change";

  TOnForm<TMemo97> m(u"", 200, 80);
  int memoChanges = 0;
  m.Edit->OnChange = [&](TObject*) { ++memoChanges; };
  m.Edit->SetText(u"one\r\ntwo");
  EXPECT_EQ(m.Edit->Text(), u"one\ntwo");
  EXPECT_EQ(memoChanges, 1);
}

// Selection, replacement and undo through the properties and the messages.
TEST(Edit97, SelectionAndUndo) {
  TOnForm<TEdit97> t(u"hello world");
  TEdit97* e = t.Edit;
  e->Perform(EM_SETSEL, 6, 11);
  EXPECT_EQ(e->SelStart(), 6);
  EXPECT_EQ(e->SelLength(), 5);
  EXPECT_EQ(e->SelText(), u"world");
  const uint64_t sel = static_cast<uint64_t>(e->Perform(EM_GETSEL));
  EXPECT_EQ(sel & 0xFFFFFFFF, 6u);
  EXPECT_EQ(sel >> 32, 11u);
  e->Perform(EM_SETSEL, 0, -1);
  EXPECT_EQ(e->SelLength(), 11) << "-1 reaches the end";
  e->Perform(EM_SETSEL, 6, 11);
  const String there = u"there";
  e->Perform(EM_REPLACESEL, 1, reinterpret_cast<int64_t>(&there));
  EXPECT_EQ(e->Text(), u"hello there");
  EXPECT_TRUE(e->CanUndo());
  e->Undo();
  EXPECT_EQ(e->Text(), u"hello world");
  e->SetSelStart(0);
  e->SetSelLength(5);
  e->SetSelText(u"HELLO");
  EXPECT_EQ(e->Text(), u"HELLO world");
  EXPECT_FALSE(e->CanUndo()) << "SelText cannot be undone";

  TOnForm<TMemo97> m(u"first\nsecond", 200, 80);
  m.Edit->Perform(EM_SETSEL, 6, 12);
  EXPECT_EQ(m.Edit->SelText(), u"second");
  m.Edit->ReplaceSelection(u"2nd", true);
  EXPECT_EQ(m.Edit->Text(), u"first\n2nd");
  m.Edit->Undo();
  EXPECT_EQ(m.Edit->Text(), u"first\nsecond");
}

// The memo's lines are a view of its text; its defaults are the platform memo's.
TEST(Memo97, LinesAndDefaults) {
  TOnForm<TMemo97> m(u"", 200, 80);
  TStrings* lines = m.Edit->Lines();
  lines->Add(u"one");
  lines->Add(u"two");
  EXPECT_EQ(m.Edit->Text(), u"one\ntwo");
  lines->Insert(1, u"between");
  lines->Delete(0);
  EXPECT_EQ(m.Edit->Text(), u"between\ntwo");
  EXPECT_EQ(lines->Count(), 2);
  EXPECT_EQ(lines->Get(1), u"two");
  lines->Clear();
  EXPECT_EQ(lines->Count(), 0);
  EXPECT_TRUE(m.Edit->WordWrap());
  EXPECT_TRUE(m.Edit->WantReturns());
  EXPECT_FALSE(m.Edit->WantTabs());
  EXPECT_EQ(m.Edit->ScrollBars(), ssNone);
  EXPECT_TRUE(m.Edit->HideSelection());
  EXPECT_EQ(m.Edit->BorderStyle(), bsSingle);
}

// Ctrl+A alone selects all; with Shift it goes to the platform.
TEST(Memo97, CtrlASelectsAll) {
  TOnForm<TMemo97> m(u"abc def", 200, 80);
  uint16_t key = 'A';
  m.Edit->KeyDown(key, ssCtrl | ssShift);
  EXPECT_EQ(m.Edit->SelLength(), 0);
  key = 'A';
  m.Edit->KeyDown(key, ssCtrl);
  EXPECT_EQ(m.Edit->SelLength(), 7);
}

// The flat border: a sunken outer edge on the whole rectangle, a clBtnFace frame inside it.
TEST(Memo97, FlatBorder) {
  TOnForm<TMemo97> m(u"text", 120, 60);
  const QImage img = Grab(m.Edit);
  EXPECT_EQ(img.pixel(5, 0) & 0xFFFFFF, ToQColor(clBtnShadow).rgb() & 0xFFFFFF) << "top of the sunken edge";
  EXPECT_EQ(img.pixel(5, 59) & 0xFFFFFF, ToQColor(clBtnHighlight).rgb() & 0xFFFFFF) << "bottom of the sunken edge";
  EXPECT_EQ(img.pixel(5, 1) & 0xFFFFFF, ToQColor(clBtnFace).rgb() & 0xFFFFFF) << "the frame inside";
  EXPECT_EQ(img.pixel(1, 30) & 0xFFFFFF, ToQColor(clBtnFace).rgb() & 0xFFFFFF);
}

TEST(Edit97, SpellCheckLanguageOrder) {
  struct Case { const char* what; int32_t own, thread, app, locale, expected; };
  const Case cases[] = {
      {"the edit's own id first", 1033, 1031, 1036, 1040, 1033},
      {"then the thread's", 0, 1031, 1036, 1040, 1031},
      {"then the application's", -5, 0, 1036, 1040, 1036},
      {"then the locale's", 0, -1, 0, 1040, 1040},
      {"none", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseSpellCheckLanguage(c.own, c.thread, c.app, c.locale), c.expected) << c.what;
}

// The five rows of the menu choice, and the loading exception.
TEST(Edit97, ChooseSpellPopupMenu) {
  TEdit97 edit(nullptr);
  TPopupMenu own(nullptr);
  TPopupMenu* const editMenu = EditPopupMenu();
  TPopupMenu* const spellMenu = SpellCheckPopupMenu();
  struct Case { const char* what; bool spellCheck; TPopupMenu* current; TPopupMenu* expected; };
  const Case cases[] = {
      {"on, a menu of its own", true, &own, &own},
      {"on, no menu", true, nullptr, spellMenu},
      {"on, the edit menu", true, editMenu, spellMenu},
      {"off, the spell-check menu", false, spellMenu, editMenu},
      {"off, a menu of its own", false, &own, &own},
      {"off, no menu", false, nullptr, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseSpellPopupMenu(&edit, c.spellCheck, c.current), c.expected) << c.what;
  edit.SetLoading(true);
  EXPECT_EQ(ChooseSpellPopupMenu(&edit, true, nullptr), nullptr) << "while loading the menu is kept";

  // Through the properties: on gives the spell menu, off the plain edit menu; loading applies it.
  TEdit97 e2(nullptr);
  e2.SetSpellCheck(true);
  EXPECT_EQ(e2.PopupMenu(), spellMenu);
  e2.SetSpellCheck(false);
  EXPECT_EQ(e2.PopupMenu(), editMenu);
  TMemo97 memo(nullptr);
  memo.SetLoading(true);
  memo.SetSpellCheck(true);
  EXPECT_EQ(memo.PopupMenu(), nullptr);
  memo.Loaded();
  EXPECT_EQ(memo.PopupMenu(), spellMenu);
}

class SpellMarks : public TFakeSpellCheckerTest {};

TEST_F(SpellMarks, UnderlineMisspeltWords) {
  TOnForm<TEdit97> t(u"good badd good");
  t.Edit->SetSpellCheck(true);
  const QImage img = Grab(t.Edit);
  const TPoint p = EditPosFromChar(t.Edit, 5);
  const int32_t b = p.Y + std::abs(t.Edit->Font()->Height());
  ExpectMarkUnder(img, p.X, EditPosFromChar(t.Edit, 9).X, b, "badd");
  // Nothing under the correct words.
  for (int32_t x = 0; x < p.X; ++x) EXPECT_FALSE(IsRed(img.pixel(x, b + 1))) << x;
  EXPECT_FALSE(IsRed(img.pixel(EditPosFromChar(t.Edit, 10).X + 1, b + 2)));

  // The last word of the text is marked up to its last character's right edge.
  t.Edit->SetText(u"good badd");
  const QImage last = Grab(t.Edit);
  TBitmap bmp(1, 1);
  bmp.Canvas()->SetFont(t.Edit->Font());
  const int32_t x2 = EditPosFromChar(t.Edit, 8).X + bmp.Canvas()->TextWidth(u"d");
  ExpectMarkUnder(last, p.X, x2, b, "last word");
  EXPECT_FALSE(IsRed(last.pixel(x2, b + 1)) || IsRed(last.pixel(x2 + 1, b + 1)));
}

TEST_F(SpellMarks, NoMarksWhenOffReadOnlyHiddenDisabledOrNoChecker) {
  struct Case { const char* what; std::function<void(TEdit97*)> prepare; };
  const Case cases[] = {
      {"spell check off", [](TEdit97* e) { e->SetSpellCheck(false); }},
      {"read-only", [](TEdit97* e) { e->SetReadOnly(true); }},
      {"hidden", [](TEdit97* e) { e->SetVisible(false); }},
      {"disabled", [](TEdit97* e) { e->SetEnabled(false); }},
      {"no checker for the language", [](TEdit97* e) { e->SetSpellCheckLangID(1031); }},
  };
  for (const Case& c : cases) {
    TOnForm<TEdit97> t(u"badd badd");
    t.Edit->SetSpellCheck(true);
    ASSERT_GT(CountRed(Grab(t.Edit)), 0) << c.what;
    c.prepare(t.Edit);
    EXPECT_EQ(CountRed(Grab(t.Edit)), 0) << c.what;
  }
}

// The memo marks every visible line until one whose mark would come within 4 pixels of the
// bottom; that word and every later one get none.
TEST_F(SpellMarks, MemoStopsAtTheBottom) {
  TOnForm<TMemo97> t(u"badd\nbadd\nbadd\nbadd\nbadd\nbadd", 120, 50);
  t.Edit->SetSpellCheck(true);
  const QImage img = Grab(t.Edit);
  const int32_t h = std::abs(t.Edit->Font()->Height());
  int marked = 0;
  bool stopped = false;
  for (int32_t line = 0; line < 6; ++line) {
    const TPoint p = EditPosFromChar(t.Edit, line * 5);
    const int32_t b = p.Y + h;
    if (b + 4 >= t.Edit->Height()) stopped = true;
    if (!stopped) {
      ExpectMarkUnder(img, p.X, EditPosFromChar(t.Edit, line * 5 + 4).X, b, "visible line");
      ++marked;
    } else if (b + 2 < img.height()) {
      for (int32_t x = p.X; x < p.X + 10; ++x) EXPECT_FALSE(IsRed(img.pixel(x, b + 1))) << "line " << line;
    }
  }
  EXPECT_GE(marked, 1);
  EXPECT_TRUE(stopped);
}

// A memo scrolled down marks the words of its top visible line (and the lines below it): the
// lines above the view, all misspelt too, neither stop the walk nor take a mark.
TEST_F(SpellMarks, ScrolledMemoMarksItsTopLine) {
  String text;
  for (int i = 0; i < 12; ++i) text += u"badd\n";
  for (const int scrolled : {1, 4}) {
    SCOPED_TRACE(scrolled);
    TOnForm<TMemo97> t(text, 120, 80);
    t.Edit->SetSpellCheck(true);
    auto* memo = static_cast<QPlainTextEdit*>(t.Edit->Widget());
    memo->verticalScrollBar()->setValue(scrolled);
    memo->grab();
    ASSERT_EQ(memo->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(EditCharFromPos(t.Edit, {0, 0}), scrolled * 5) << "the first visible character";
    const QImage img = Grab(t.Edit);
    const int32_t h = std::abs(t.Edit->Font()->Height());
    for (const int line : {scrolled, scrolled + 1}) {
      const TPoint p = EditPosFromChar(t.Edit, line * 5);
      ASSERT_LT(p.Y, 40) << "line " << line << " is visible";
      ExpectMarkUnder(img, p.X, EditPosFromChar(t.Edit, line * 5 + 4).X, p.Y + h, "visible line");
    }
  }
}

// A line edit scrolled to its end keeps the marks under their words.
TEST_F(SpellMarks, ScrolledLineEdit) {
  TOnForm<TEdit97> t(u"good good good good badd", 60);
  t.Edit->SetSpellCheck(true);
  auto* line = static_cast<QLineEdit*>(t.Edit->Widget());
  line->setCursorPosition(24);
  line->grab();
  const QImage img = Grab(t.Edit);
  const TPoint p = EditPosFromChar(t.Edit, 20);
  ASSERT_GT(p.X, 0);
  ASSERT_LT(p.X, 60);
  const int32_t b = p.Y + std::abs(t.Edit->Font()->Height());
  TBitmap bmp(1, 1);
  bmp.Canvas()->SetFont(t.Edit->Font());
  ExpectMarkUnder(img, p.X, EditPosFromChar(t.Edit, 23).X + bmp.Canvas()->TextWidth(u"d"), b, "scrolled");
}

// A masked edit shows its chosen character; a digits-only edit refuses other typed characters.
TEST(Edit97, PasswordCharAndNumbersOnly) {
  TOnForm<TEdit97> t(u"secret");
  auto* line = static_cast<QLineEdit*>(t.Edit->Widget());
  t.Edit->SetPasswordChar(u'*');
  EXPECT_EQ(line->displayText(), QString("******"));
  EXPECT_EQ(t.Edit->Text(), u"secret");
  t.Edit->SetPasswordChar(0);
  EXPECT_EQ(line->displayText(), QString("secret"));

  TOnForm<TEdit97> n(u"");
  n.Edit->SetNumbersOnly(true);
  auto* digits = static_cast<QLineEdit*>(n.Edit->Widget());
  digits->setFocus();
  QTest::keyClicks(digits, "1a2-3");
  EXPECT_EQ(n.Edit->Text(), u"123");
}

// The memo's context menu (asked for on its viewport) is the control's menu when it has one,
// else Qt's own.
TEST(Memo97, ContextMenuOnTheViewport) {
  TOnForm<TMemo97> m(u"text", 200, 80);
  TPopupMenu menu(nullptr);
  m.Edit->SetPopupMenu(&menu);
  int popups = 0;
  TPopupMenu::PopupHook() = [&](TPopupMenu* p, TPoint) -> TMenuItem* {
    EXPECT_EQ(p, &menu);
    ++popups;
    return nullptr;
  };
  QWidget* viewport = static_cast<QPlainTextEdit*>(m.Edit->Widget())->viewport();
  QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(5, 5), viewport->mapToGlobal(QPoint(5, 5)));
  QCoreApplication::sendEvent(viewport, &e);
  TPopupMenu::PopupHook() = nullptr;
  EXPECT_EQ(popups, 1);
  EXPECT_EQ(menu.PopupComponent(), m.Edit);
}

// The set's combo box is the fast combo box, taking duplicate items as the forms need.
TEST(ComboBox97, AcceptsDuplicates) {
  TComboBox97 box(nullptr);
  EXPECT_TRUE(box.InheritsFrom(TFastComboBox::StaticClass()));
  box.SetSorted(true);
  box.Items()->Add(u"10.0.0.1");
  box.Items()->Add(u"10.0.0.1");
  EXPECT_EQ(box.Duplicates(), dupAccept);
  EXPECT_EQ(box.Items()->Count(), 2);
}

// Without WantReturns Enter inserts nothing, Ctrl+Enter still breaks the line.
TEST(Memo97, WantReturns) {
  TOnForm<TMemo97> m(u"ab", 200, 80);
  auto* e = static_cast<QPlainTextEdit*>(m.Edit->Widget());
  e->setFocus();
  e->moveCursor(QTextCursor::End);
  QTest::keyClick(e, Qt::Key_Return);
  EXPECT_EQ(m.Edit->Text(), u"ab\n");
  m.Edit->SetWantReturns(false);
  QTest::keyClick(e, Qt::Key_Return);
  EXPECT_EQ(m.Edit->Text(), u"ab\n");
  QTest::keyClick(e, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(m.Edit->Text(), u"ab\n\n");
}
