// The search and replace dialog offscreen on the text editor's control: opening (prefilled texts,
// "Limiter à la sélection", captions, replacing off for a search), the wrap-around retry and the
// "nothing found" box, the extended syntax, replace and replace-all with the count, scripted
// replacement answers, the replace button's case rule, the next-occurrence key and the three
// choices kept in the registry.
#include <gtest/gtest.h>

#include <QPalette>
#include <QWidget>
#include <deque>
#include <memory>
#include <new>

#include "AppTestSupport.h"
#include "Libraries/UStdDlgs.h"
#include "Misc/USystemUtils.h"
#include "app/FSearchReplaceForm.h"
#include "app/FTextEdit.h"
#include "platform/rtl/Unicode.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

class SearchReplaceForm : public ::testing::Test {
 protected:
  void SetUp() override {
    test::CaptureMessages(true);
    SetSilentDialogs(true);
    Editor = TextEditForm();
    Editor->SetForceEncrypted(false);
  }
  void TearDown() override {
    SetSilentDialogs(false);
    test::CaptureMessages(false);
    Editor->SetupEditor(String(), String());  // frees the dialog
  }
  // A text in the editor, the selection, and the dialog opened on it as a search (non-modal).
  TSearchReplaceForm* Open(const String& text, int32_t selStart, int32_t selEnd, TSearchReplaceOptions options = 0) {
    Editor->SetupEditor(text, String());
    Editor->SynEdit->SetSelection(selStart, selEnd, selEnd);
    TSearchReplaceForm* f = Editor->SearchReplaceForm();
    if (options & SearchReplaceOptionBit(sroReplace)) {
      // The replace dialog is modal: the test reads it once it is up, then it is closed.
      QueueToMainThread([this, f] {
        Inside(f);
        f->ACExit->Execute();
      });
    }
    f->Execute(Editor->SynEdit, options);
    return f;
  }
  // Each test starts from an empty registry of its own.
  test::TTempDir ConfigDir;
  test::TScopedEnv Config{"XDG_CONFIG_HOME", ConfigDir.Path().c_str()};
  TTextEdit* Editor = nullptr;
  std::function<void(TSearchReplaceForm*)> Inside = [](TSearchReplaceForm*) {};
};

// A one-line selection fills both texts; a selection over two lines checks "Limiter à la
// sélection"; a search leaves replacing off.
TEST_F(SearchReplaceForm, OpensOnTheSelection) {
  TSearchReplaceForm* f = Open(u"alpha beta\r\ngamma", 6, 10);
  EXPECT_EQ(f->Caption(), u"Rechercher un texte");
  EXPECT_EQ(f->EDSearch->Text(), u"beta");
  EXPECT_EQ(f->EDReplace->Text(), u"beta");
  EXPECT_EQ(f->EDSearch->SelText(), u"beta");  // typing replaces it
  EXPECT_FALSE(f->CBWithinSelection->Checked());
  EXPECT_FALSE(f->EDReplace->Enabled());
  EXPECT_FALSE(f->CBPromptReplace->Enabled());
  f->UpdateActions();
  EXPECT_TRUE(f->ACSearch->Enabled());
  EXPECT_FALSE(f->ACReplaceAll->Enabled());
  EXPECT_EQ(f->EDReplace->Color(), clBtnFace);
  EXPECT_TRUE(f->Visible());

  // Closing the editor takes a search dialog left open along.
  TSearchReplaceForm* left = nullptr;
  QueueToMainThread([this, &left] {
    left = Editor->SearchReplaceForm();
    left->Execute(Editor->SynEdit, 0);
    EXPECT_TRUE(left->Visible());
    Editor->ACCancel->Execute();
  });
  String text;
  Editor->Execute(text, String());
  ASSERT_NE(left, nullptr);
  EXPECT_FALSE(left->Visible());

  f = Open(u"alpha beta\r\ngamma", 2, 14);
  EXPECT_TRUE(f->CBWithinSelection->Checked());
  EXPECT_TRUE(f->SearchOptions() & ssoSelectedOnly);

  bool modalSeen = false;
  Inside = [&modalSeen](TSearchReplaceForm* d) {
    modalSeen = d->Modal();
    EXPECT_EQ(d->Caption(), u"Remplacer un texte");
    EXPECT_TRUE(d->EDReplace->Enabled());
    // The replacement field shows the button face until replacing all is possible.
    auto shown = [d] { return d->EDReplace->Widget()->palette().color(QPalette::Active, QPalette::Base); };
    EXPECT_EQ(shown(), ToQColor(clBtnFace));
    d->EDSearch->SetText(u"one");
    d->UpdateActions();
    EXPECT_EQ(shown(), ToQColor(clWindow));
  };
  f = Open(u"one", 0, 0, SearchReplaceOptionBit(sroReplace));
  EXPECT_TRUE(modalSeen);
  EXPECT_FALSE(f->Visible());
  // Read-only editors never replace.
  Inside = [](TSearchReplaceForm* d) { EXPECT_FALSE(d->ReplacePossible()); };
  Open(u"one", 0, 0, SearchReplaceOptionBit(sroReplace) | SearchReplaceOptionBit(sroReadOnly));
}

// From below the last occurrence the search wraps to the first; without wrap-around nothing is
// found and the box says so, the editor unchanged.
TEST_F(SearchReplaceForm, WrapAroundAndNothingFound) {
  TSearchReplaceForm* f = Open(u"cat dog cat bird", 0, 0);
  f->EDSearch->SetText(u"cat");
  f->UpdateActions();
  TSynEdit* e = Editor->SynEdit;
  e->SetCaretPos(12);
  f->ACSearch->Execute();
  EXPECT_EQ(e->SelStart(), 0);
  EXPECT_EQ(e->SelEnd(), 3);
  EXPECT_TRUE(test::Messages().empty());

  f->CBWrapAround->SetChecked(false);
  e->SetCaretPos(12);
  f->ACSearch->Execute();
  ASSERT_EQ(test::Messages().size(), 1u);
  EXPECT_NE(test::Messages()[0].find(ToUTF8(U("Aucune occurence trouvée"))), std::string::npos);
  EXPECT_EQ(e->CaretPos(), 12);
  EXPECT_EQ(e->EditorText(), u"cat dog cat bird");

  // Backwards from the end, then from the cursor onwards: the found one is selected.
  f->RBSearchUpward->SetChecked(true);
  e->SetCaretPos(16);
  f->ACSearch->Execute();
  EXPECT_EQ(e->SelStart(), 8);
  EXPECT_TRUE(f->RBFromCursor->Checked());
}

// With the extended syntax "\n" finds the line break of a CR LF text, "\u0041" the letter A and
// "\uZZZZ" a question mark.
TEST_F(SearchReplaceForm, ExtendedSyntax) {
  TSearchReplaceForm* f = Open(u"why?\r\nAnd", 0, 0);
  f->CBExtendedSyntax->SetChecked(true);
  struct Case {
    const char16_t* typed;
    int32_t at;
    int32_t length;
  };
  for (const Case& c : {Case{u"\\n", 5, 1}, Case{u"\\u0041", 6, 1}, Case{u"\\uZZZZ", 3, 1}, Case{u"\\r\\nA", 4, 3}}) {
    Editor->SynEdit->SetCaretPos(0);
    f->EDSearch->SetText(c.typed);
    f->UpdateActions();
    f->ACSearch->Execute();
    EXPECT_EQ(Editor->SynEdit->SelStart(), c.at) << ToUTF8(c.typed);
    EXPECT_EQ(Editor->SynEdit->SelEnd() - Editor->SynEdit->SelStart(), c.length) << ToUTF8(c.typed);
  }
  EXPECT_TRUE(test::Messages().empty());
}

// "Tout remplacer" of a text found three times reports 3 and is one undoable edit; the dialog is
// hidden while the editor replaces and comes back still modal; scripted answers replace, skip and
// stop as told.
TEST_F(SearchReplaceForm, ReplaceAllAndPrompts) {
  TSynEdit* e = Editor->SynEdit;
  Inside = [e](TSearchReplaceForm* f) {
    bool hiddenWhileAsked = false;
    f->CBPromptReplace->SetChecked(true);
    f->OnAskReplace = [&] {
      hiddenWhileAsked = !f->Widget()->isVisible();
      return TSynReplaceAction::raReplaceAll;
    };
    f->EDSearch->SetText(u"ab");
    f->EDReplace->SetText(u"XYZ");
    f->UpdateActions();
    ASSERT_TRUE(f->ACReplaceAll->Enabled());
    f->ACReplaceAll->Execute();
    EXPECT_EQ(e->EditorText(), u"XYZ-XYZ\r\nXYZ");
    EXPECT_TRUE(hiddenWhileAsked);
    EXPECT_TRUE(f->Widget()->isVisible());
    EXPECT_TRUE(f->Modal());
    f->OnAskReplace = nullptr;
  };
  Open(u"ab-ab\nab", 0, 0, SearchReplaceOptionBit(sroReplace));
  ASSERT_EQ(test::Messages().size(), 1u);
  EXPECT_NE(test::Messages()[0].find(ToUTF8(U("3 occurrence(s) remplacée(s)."))), std::string::npos) << test::Messages()[0];
  e->Undo();
  EXPECT_EQ(e->EditorText(), u"ab-ab\r\nab");

  struct Case {
    const char* what;
    std::vector<TSynReplaceAction> answers;
    const char16_t* result;
  };
  using A = TSynReplaceAction;
  const Case cases[] = {
      {"yes, no, all", {A::raReplace, A::raSkip, A::raReplaceAll}, u"1 a 3 4"},
      {"no, cancel", {A::raSkip, A::raCancel}, u"a a a a"},
      {"yes each", {A::raReplace, A::raReplace, A::raReplace, A::raReplace}, u"1 2 3 4"},
  };
  for (const Case& c : cases) {
    std::deque<A> answers(c.answers.begin(), c.answers.end());
    int asked = 0;
    Inside = [&](TSearchReplaceForm* f) {
      f->CBPromptReplace->SetChecked(true);
      f->OnAskReplace = [&] {
        ++asked;
        const A a = answers.front();
        answers.pop_front();
        return a;
      };
      f->EDSearch->SetText(u"a");
      f->EDReplace->SetText(u"#");
      f->UpdateActions();
      f->ACReplaceAll->Execute();
    };
    Open(u"a a a a", 0, 0, SearchReplaceOptionBit(sroReplace));
    // The numbers stand for the replaced ones.
    String expected = c.result, got = e->EditorText();
    for (Char& ch : expected)
      if (ch >= u'1' && ch <= u'4') ch = u'#';
    EXPECT_EQ(got, expected) << c.what;
    EXPECT_EQ(asked, static_cast<int>(c.answers.size())) << c.what;
  }
}

// A replace-all that runs out of memory half-way (the allocation after the second answer refused)
// raises the error with the dialog back on screen and no count shown; the replacements made so
// far are one undoable edit, and the next replace-all goes through.
TEST_F(SearchReplaceForm, AReplaceAllCutShortBringsTheDialogBack) {
  TSynEdit* e = Editor->SynEdit;
  std::unique_ptr<test::TAllocationFaults> faults;
  Inside = [&](TSearchReplaceForm* f) {
    int asked = 0;
    f->CBPromptReplace->SetChecked(true);
    f->OnAskReplace = [&] {
      if (++asked == 2) faults = std::make_unique<test::TAllocationFaults>(1);
      return TSynReplaceAction::raReplace;
    };
    f->EDSearch->SetText(u"a");
    f->EDReplace->SetText(u"#");
    f->UpdateActions();
    EXPECT_THROW(f->ACReplaceAll->Execute(), std::bad_alloc);
    ASSERT_TRUE(faults && faults->Fired());
    faults.reset();
    EXPECT_TRUE(f->Widget()->isVisible());
    EXPECT_TRUE(f->Modal());
    EXPECT_TRUE(test::Messages().empty());
    e->Undo();
    EXPECT_EQ(e->EditorText(), u"a a a");
    f->OnAskReplace = nullptr;
    f->CBPromptReplace->SetChecked(false);
    e->SetSelection(0, 0, 0);
    f->ACReplaceAll->Execute();
    EXPECT_EQ(e->EditorText(), u"# # #");
  };
  Open(u"a a a", 0, 0, SearchReplaceOptionBit(sroReplace));
}

// "Remplacer" replaces the selection when it is the search text, then finds the next one; a
// selection that matches without regard to case enables the button and is replaced while the
// case box is off.
TEST_F(SearchReplaceForm, ReplaceOneAndItsState) {
  TSynEdit* e = Editor->SynEdit;
  Inside = [e](TSearchReplaceForm* f) {
    f->EDSearch->SetText(u"Cat");
    f->EDReplace->SetText(u"dog");
    e->SetSelection(0, 3, 3);  // "cat"
    f->UpdateActions();
    EXPECT_TRUE(f->ACReplace->Enabled());
    f->CBCaseSensitive->SetChecked(true);
    f->UpdateActions();
    EXPECT_FALSE(f->ACReplace->Enabled());
    f->CBCaseSensitive->SetChecked(false);
    f->UpdateActions();
    f->ACReplace->Execute();
    EXPECT_EQ(e->EditorText(), u"dog Cat cat");
    EXPECT_EQ(e->SelStart(), 4);  // the next one, case ignored
    EXPECT_EQ(e->SelEnd(), 7);
    f->ACReplace->Execute();
    EXPECT_EQ(e->EditorText(), u"dog dog cat");
    EXPECT_EQ(e->SelStart(), 8);
    EXPECT_EQ(e->SelEnd(), 11);
  };
  Open(u"cat Cat cat", 0, 0, SearchReplaceOptionBit(sroReplace));
}

// F3 goes forwards through the occurrences (also after an upward search), and wraps.
TEST_F(SearchReplaceForm, NextOccurrence) {
  TSearchReplaceForm* f = Open(u"x1 x2 x3", 0, 0);
  f->EDSearch->SetText(u"x");
  f->UpdateActions();
  f->RBSearchUpward->SetChecked(true);
  std::vector<int32_t> starts;
  Editor->UpdateActions();
  for (int i = 0; i < 4; ++i) {
    Editor->ACSearchNext->Execute();
    starts.push_back(Editor->SynEdit->SelStart());
  }
  EXPECT_EQ(starts, (std::vector<int32_t>{0, 3, 6, 0}));
  EXPECT_TRUE(f->RBSearchUpward->Checked());
}

// The three choices: defaults when nothing is stored, what is stored read with the
// multi-language rule, and written back as "Y" or "N" when the dialog goes.
TEST_F(SearchReplaceForm, ChoicesKeptInTheRegistry) {
  TSearchReplaceForm* f = Open(u"", 0, 0);
  EXPECT_FALSE(f->CBAlphaTransparency->Checked());
  EXPECT_TRUE(f->CBWrapAround->Checked());
  EXPECT_TRUE(f->CBPromptReplace->Checked());
  f->CBAlphaTransparency->SetChecked(true);
  f->CBWrapAround->SetChecked(false);
  Editor->SetupEditor(u"", u"");  // frees the dialog
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kSearchReplaceKey, u"Transparency", u""), u"Y");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kSearchReplaceKey, u"WrapAround", u""), u"N");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kSearchReplaceKey, u"PromptReplace", u""), u"Y");

  RegWriteString(HKEY_CURRENT_USER, kSearchReplaceKey, u"WrapAround", u"oui");
  RegWriteString(HKEY_CURRENT_USER, kSearchReplaceKey, u"PromptReplace", u"0");
  f = Open(u"", 0, 0);
  EXPECT_TRUE(f->CBAlphaTransparency->Checked());
  EXPECT_TRUE(f->CBWrapAround->Checked());
  EXPECT_FALSE(f->CBPromptReplace->Checked());
  // Transparent while inactive (offscreen windows never are active).
  f->UpdateActions();
  EXPECT_TRUE(f->AlphaBlend());
  EXPECT_EQ(f->AlphaBlendValue(), 160);
  f->CBAlphaTransparency->SetChecked(false);
  f->UpdateActions();
  EXPECT_FALSE(f->AlphaBlend());
  Editor->SetupEditor(u"", u"");
}

}  // namespace
}  // namespace vt
