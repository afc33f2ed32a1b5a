// The code editor control: positions in UTF-16 units over a UTF-8 document (also around
// characters beyond the BMP), CR LF line breaks, search and replace as one undoable edit with the
// prompt seeing each match selected, smart tabs and the enhanced End key.
#include <gtest/gtest.h>

#include <QTest>

#include "platform/gui/SynEdit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

// Offsets count 16-bit units: a character beyond the BMP takes two, an accented letter one.
TEST(SynEdit, PositionsInUTF16Units) {
  TSynEdit e(nullptr);
  e.SetEditorText(U("é\xF0\x9F\x98\x80x\nab"));
  EXPECT_EQ(e.EditorText(), U("é\xF0\x9F\x98\x80x\r\nab"));
  EXPECT_EQ(e.TextLength(), 8);
  e.SetSelection(1, 4, 4);
  EXPECT_EQ(e.SelText(), U("\xF0\x9F\x98\x80x"));
  EXPECT_EQ(e.SelStart(), 1);
  EXPECT_EQ(e.CaretPos(), 4);
  e.SetSelection(1, 4, 1);
  EXPECT_EQ(e.CaretPos(), 1);
  EXPECT_EQ(e.LineOfPos(7), 2);
  e.SetCaretPos(7);
  EXPECT_EQ(e.CaretY(), 2);
  EXPECT_EQ(e.CaretX(), 2);
}

// Replace-all with prompts: each answer is asked with its match selected and the earlier
// replacements in place; the whole is one undo step.
TEST(SynEdit, PromptedReplaceAllIsOneUndoStep) {
  TSynEdit e(nullptr);
  e.SetEditorText(u"a-a-a");
  e.ClearUndo();
  std::vector<String> seen;
  e.OnReplaceText = [&e, &seen](TObject*, const String&, const String&) {
    seen.push_back(e.EditorText() + u"|" + e.SelText() + u"@" + IntToStr(e.SelStart()));
    return seen.size() == 2 ? TSynReplaceAction::raSkip : TSynReplaceAction::raReplace;
  };
  EXPECT_EQ(e.SearchReplace(u"a", u"bb", ssoReplaceAll | ssoPrompt | ssoEntireScope), 2);
  EXPECT_EQ(e.EditorText(), u"bb-a-bb");
  EXPECT_EQ(seen, (std::vector<String>{u"a-a-a|a@0", u"bb-a-a|a@3", u"bb-a-a|a@5"}));
  e.Undo();
  EXPECT_EQ(e.EditorText(), u"a-a-a");
  EXPECT_FALSE(e.CanUndo());
}

// Tab goes under the next word of the nearest non-blank line above, else it is a plain tab of
// four spaces; End goes to the end of the text, then to the end of the line.
TEST(SynEdit, SmartTabsAndEnhancedEnd) {
  TSynEdit e(nullptr);
  e.SetEditorText(u"    foo  bar\n\nz");
  e.SetCaretPos(14);  // the empty line
  QWidget* w = e.Widget();
  QTest::keyClick(w, Qt::Key_Tab);
  EXPECT_EQ(e.CaretX(), 5);
  QTest::keyClick(w, Qt::Key_Tab);
  EXPECT_EQ(e.CaretX(), 10);
  QTest::keyClick(w, Qt::Key_Tab);
  EXPECT_EQ(e.CaretX(), 13);  // nothing further above: to the next tab stop
  EXPECT_EQ(e.EditorText(), u"    foo  bar\r\n            \r\nz");
  e.SetCaretPos(0);
  QTest::keyClick(w, Qt::Key_End);
  EXPECT_EQ(e.CaretPos(), 12);
  e.SetEditorText(u"ab   \nc");
  e.SetCaretPos(0);
  QTest::keyClick(w, Qt::Key_End);
  EXPECT_EQ(e.CaretPos(), 2);
  QTest::keyClick(w, Qt::Key_End, Qt::ShiftModifier);
  EXPECT_EQ(e.CaretPos(), 5);
  EXPECT_EQ(e.SelText(), u"   ");
}

}  // namespace
}  // namespace vt
