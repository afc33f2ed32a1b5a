// The edit stand-ins' character geometry and the word routines on real edit widgets: positions
// come from the widget's own layout, and the word at a point is found from the character whose
// cell holds it.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "GuiTestSupport.h"
#include "Libraries/UEditControlHelpers.h"

using namespace vt;
using namespace vt::test;

namespace {

template <class TEdit>
struct TEditOnForm {
  TForm* Form;
  TEdit* Edit;
  explicit TEditOnForm(const String& text, int32_t width = 200, int32_t height = 24) {
    Form = new TForm(Application);
    Form->SetBounds(10, 10, width + 40, height + 40);
    Edit = new TEdit(Form);
    Edit->SetBounds(10, 10, width, height);
    Edit->SetParent(Form);
    Edit->SetText(text);
    Form->Show();
    RunLoopUntil([&] { return Edit->Showing(); });
  }
  ~TEditOnForm() { delete Form; }
  // A point inside the cell of the character: just right of its left edge, below its top.
  TPoint On(int32_t index) const {
    const TPoint p = EditPosFromChar(Edit, index);
    return {p.X + 1, p.Y + 3};
  }
};

// Every character's position is where the widget itself puts the cursor before it, and the point
// just inside its cell maps back to it; the widget scrolled to its end included.
TEST(EditControlHelpers, PositionsFollowTheWidgetsLayout) {
  TEditOnForm<TCustomEdit> t(u"hello world, l'arbre et le chêne");
  auto* line = static_cast<QLineEdit*>(t.Edit->Widget());
  const auto check = [&](const char* what) {
    const int32_t n = static_cast<int32_t>(t.Edit->Text().size());
    int32_t previousX = -100000;
    for (int32_t i = 0; i < n; ++i) {
      const TPoint p = EditPosFromChar(t.Edit, i);
      EXPECT_GT(p.X, previousX) << what << " index " << i;
      previousX = p.X;
      EXPECT_EQ(line->cursorPositionAt(QPoint(p.X, p.Y + 3)), i) << what << " index " << i;
      EXPECT_EQ(EditCharFromPos(t.Edit, t.On(i)), i) << what << " index " << i;
      // The last pixel of the cell still belongs to the character (the nearest cursor position
      // would already be the next one).
      if (i + 1 < n) {
        EXPECT_EQ(EditCharFromPos(t.Edit, {EditPosFromChar(t.Edit, i + 1).X - 1, p.Y + 3}), i) << what;
      }
    }
  };
  check("unscrolled");
  // A narrow edit with the cursor at the end shows the text's tail: positions move left.
  t.Edit->SetWidth(60);
  line->setCursorPosition(static_cast<int>(t.Edit->Text().size()));
  line->grab();  // a line edit scrolls when it paints
  EXPECT_LT(EditPosFromChar(t.Edit, 0).X, 0);
  check("scrolled");
}

TEST(EditControlHelpers, PastTheEnd) {
  TEditOnForm<TCustomEdit> t(u"hello world");
  const TPoint none = EditPosFromChar(t.Edit, 11);
  EXPECT_EQ(none.X, -1);
  EXPECT_EQ(none.Y, 65535);
  EXPECT_EQ(EditPosFromChar(t.Edit, 5000).Y, 65535);
  EXPECT_EQ(EditCharFromPos(t.Edit, {190, 10}), 11);

  TEditOnForm<TCustomEdit> empty(u"");
  EXPECT_EQ(EditPosFromChar(empty.Edit, 0).Y, 65535);
  int32_t first = 0, last = 0;
  EXPECT_FALSE(GetWordBoundsAt(empty.Edit, {20, 10}, first, last));
  EXPECT_EQ(GetWordAt(empty.Edit, {20, 10}), u"");
}

TEST(EditControlHelpers, WordAtAPoint) {
  struct Case { const char* what; String text; int32_t index; bool found; int32_t first, last; String word; };
  const Case cases[] = {
      {"the o of world", u"hello world", 7, true, 7, 11, u"world"},
      {"the last letter of the text", u"hello world", 10, true, 7, 11, u"world"},
      {"the space joins both words", u"hello world", 5, true, 1, 11, u"hello world"},
      {"a one-letter word", u"a bc", 0, false, 1, 1, u""},
      {"apostrophes belong to words", u"l'arbre", 3, true, 1, 7, u"l'arbre"},
      {"underscores and digits too", u"x my_var2 y", 4, true, 3, 9, u"my_var2"},
      {"letters beyond ASCII", u"le chêne vert", 5, true, 4, 8, u"chêne"},
  };
  for (const Case& c : cases) {
    TEditOnForm<TCustomEdit> t(c.text);
    int32_t first = 0, last = 0;
    EXPECT_EQ(GetWordBoundsAt(t.Edit, t.On(c.index), first, last), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(first, c.first) << c.what;
      EXPECT_EQ(last, c.last) << c.what;
    }
    EXPECT_EQ(GetWordAt(t.Edit, t.On(c.index)), c.word) << c.what;
  }

  // The right half of a word's last letter is still that letter, not the space after it.
  TEditOnForm<TCustomEdit> t(u"hello world");
  const TPoint space = EditPosFromChar(t.Edit, 5);
  EXPECT_EQ(GetWordAt(t.Edit, {space.X - 1, space.Y + 3}), u"hello");
  // Right of the text's end: its last word, and the bounds stay inside the text.
  int32_t first = 0, last = 0;
  EXPECT_TRUE(GetWordBoundsAt(t.Edit, {190, space.Y + 3}, first, last));
  EXPECT_EQ(first, 7);
  EXPECT_EQ(last, 11);
  TEditOnForm<TCustomEdit> trailing(u"hello ");
  EXPECT_FALSE(GetWordBoundsAt(trailing.Edit, {190, space.Y + 3}, first, last));
}

TEST(EditControlHelpers, IsWordChar) {
  for (Char c : {u'a', u'Z', u'0', u'\'', u'_', u'é', u'ß', u'ж'}) EXPECT_TRUE(IsWordChar(c)) << int(c);
  for (Char c : {u' ', u'-', u'.', u',', u'\n', u'\u2019', u'!'}) EXPECT_FALSE(IsWordChar(c)) << int(c);
}

// The memo: lines below each other, characters of later lines found at their own height.
TEST(EditControlHelpers, MemoLines) {
  TEditOnForm<TCustomMemo> t(u"first line\nsecond word here\nthird", 200, 120);
  const int32_t n = static_cast<int32_t>(t.Edit->Text().size());
  ASSERT_EQ(n, 33);
  EXPECT_GT(EditPosFromChar(t.Edit, 11).Y, EditPosFromChar(t.Edit, 0).Y);
  EXPECT_EQ(EditPosFromChar(t.Edit, 11).X, EditPosFromChar(t.Edit, 0).X);
  for (int32_t i = 0; i < n; ++i)
    if (t.Edit->Text()[i] != u'\n') {
      EXPECT_EQ(EditCharFromPos(t.Edit, t.On(i)), i) << i;
    }
  EXPECT_EQ(GetWordAt(t.Edit, t.On(19)), u"word");
  EXPECT_EQ(EditPosFromChar(t.Edit, n).Y, 65535);
  EXPECT_EQ(EditCharFromPos(t.Edit, {5, 115}), n) << "below the last line";
}

// Text set by code reaches the widget, typing reaches Text; ReadOnly is the widget's.
TEST(EditControlHelpers, TextAndReadOnlyFollowTheWidget) {
  TEditOnForm<TCustomEdit> t(u"abc");
  auto* line = static_cast<QLineEdit*>(t.Edit->Widget());
  EXPECT_EQ(line->text(), QString("abc"));
  line->setFocus();
  line->setCursorPosition(3);
  QTest::keyClicks(line, "de");
  EXPECT_EQ(t.Edit->Text(), u"abcde");
  t.Edit->SetReadOnly(true);
  EXPECT_TRUE(line->isReadOnly());

  TEditOnForm<TCustomMemo> m(u"one\r\ntwo", 200, 80);
  EXPECT_EQ(static_cast<QPlainTextEdit*>(m.Edit->Widget())->toPlainText(), QString("one\ntwo"));
  EXPECT_EQ(m.Edit->Text(), u"one\ntwo") << "the memo's text in the widget's own line breaks";
}

}  // namespace
