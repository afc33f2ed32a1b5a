// The edit context menu and the spell-check context menu: the items enabled for the edit that
// opened the menu, the commands acting on it, and the spelling block rebuilt at every popup for
// the word under the popup point (with the fake spell checker).
#include <gtest/gtest.h>

#include <QLineEdit>

#include "GuiTestSupport.h"
#include "Libraries/CSIImageList.h"
#include "Libraries/UEditControlHelpers.h"
#include "Libraries/UPellinComps.h"
#include "Libraries/UPellinPopups.h"
#include "Libraries/USpellCheckPopup.h"
#include "Misc/USystemUtils.h"
#include "SpellTestSupport.h"
#include "platform/gui/Clipbrd.h"

using namespace vt;
using namespace vt::test;

namespace {

template <class TEdit>
struct TOnForm {
  TForm* Form;
  TEdit* Edit;
  explicit TOnForm(const String& text, int32_t width = 240) {
    Form = new TForm(Application);
    Form->SetBounds(10, 10, width + 40, 64);
    Edit = new TEdit(Form);
    Edit->SetBounds(10, 10, width, 24);
    Edit->SetParent(Form);
    Edit->SetText(text);
    Form->Show();
    RunLoopUntil([&] { return Edit->Showing(); });
  }
  ~TOnForm() { delete Form; }
  // The screen point inside the cell of the character.
  TPoint ScreenOn(int32_t index) const {
    const TPoint p = EditPosFromChar(Edit, index);
    return Edit->ClientToScreen({p.X + 1, p.Y + 3});
  }
};

// Pops the edit's menu up at a screen point; the hook picks the item to click (null: none) after
// recording the menu as it is shown. Pumps the loop so that a chosen click has run.
void PopupAt(TCustomEdit* edit, TPoint screen, const std::function<TMenuItem*(TPopupMenu*)>& pick = nullptr) {
  bool clicked = false;
  TMenuItem* chosen = nullptr;
  TNotifyEvent original;
  TPopupMenu::PopupHook() = [&](TPopupMenu* m, TPoint) -> TMenuItem* {
    chosen = pick ? pick(m) : nullptr;
    if (chosen) {
      // The item's own handler, and a note that it ran (taken out again below).
      original = chosen->OnClick;
      chosen->OnClick = [&clicked, &original](TObject* s) {
        clicked = true;
        if (original) original(s);
      };
    }
    clicked = !chosen;
    return chosen;
  };
  bool handled = false;
  edit->DoContextPopup(screen, handled);
  TPopupMenu::PopupHook() = nullptr;
  EXPECT_TRUE(handled);
  EXPECT_TRUE(RunLoopUntil([&] { return clicked; }));
  if (chosen) chosen->OnClick = original;
}

std::vector<String> Captions(const TMenuItem* parent) {
  std::vector<String> out;
  for (int32_t i = 0; i < parent->Count(); ++i) out.push_back(parent->Items(i)->Caption());
  return out;
}

std::vector<String> Concat(std::vector<String> a, const std::vector<String>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<String> kEditItems{u"Défaire", u"-", u"Couper", u"Copier", u"Coller", u"Supprimer", u"-", u"Tout sélectionner"};

TMenuItem* ItemCaptioned(const TMenuItem* parent, const String& caption) {
  for (int32_t i = 0; i < parent->Count(); ++i)
    if (parent->Items(i)->Caption() == caption) return parent->Items(i);
  return nullptr;
}

}  // namespace

TEST(EditPopupMenu, ItemsAndImages) {
  TCustomEditPopupMenu* m = EditPopupMenu();
  EXPECT_EQ(m, EditPopupMenu());
  EXPECT_EQ(m->Owner(), nullptr);
  EXPECT_EQ(Captions(m->Items()), kEditItems);
  std::vector<int32_t> images;
  for (int32_t i = 0; i < m->Items()->Count(); ++i) images.push_back(m->Items()->Items(i)->ImageIndex());
  EXPECT_EQ(images, (std::vector<int32_t>{0, -1, 1, 2, 3, -1, -1, -1}));
  ASSERT_EQ(m->Images(), EditPopupImages());
  EXPECT_EQ(EditPopupImages()->StandardImages()->CommaText(), u"Sb_Std_Undo,Sb_Std_Cut,Sb_Std_Copy,Sb_Std_Paste");
  EXPECT_TRUE(m->OwnerDraw());
}

// Which items the edit's state enables.
TEST(EditPopupMenu, EnableTable) {
  struct Case { const char* what; bool readOnly, selection, clipboard, undo; std::vector<bool> expected; };
  // Défaire, Couper, Copier, Coller, Supprimer, Tout sélectionner
  const Case cases[] = {
      {"read-only, nothing selected, text on the clipboard", true, false, true, false, {false, false, false, true, false, true}},
      {"read-only with a selection", true, true, false, false, {false, false, true, false, false, true}},
      {"writable with a selection and undo", false, true, true, true, {true, true, true, true, true, true}},
      {"writable, nothing selected, empty clipboard", false, false, false, false, {false, false, false, false, false, true}},
  };
  TCustomEditPopupMenu* m = EditPopupMenu();
  for (const Case& c : cases) {
    TOnForm<TEdit97> t(u"hello world");
    t.Edit->SetPopupMenu(m);
    if (c.undo) {
      t.Edit->SetSelStart(11);
      t.Edit->ReplaceSelection(u"!", true);
    }
    t.Edit->SetReadOnly(c.readOnly);
    t.Edit->Perform(EM_SETSEL, 0, c.selection ? 5 : 0);
    if (c.clipboard) Clipboard()->SetAsText(u"clip");
    else Clipboard()->Clear();
    PopupAt(t.Edit, t.ScreenOn(0));
    const std::vector<bool> enabled{m->UndoItem()->Enabled(), m->CutItem()->Enabled(), m->CopyItem()->Enabled(),
                                    m->PasteItem()->Enabled(), m->DeleteItem()->Enabled(), m->SelectAllItem()->Enabled()};
    EXPECT_EQ(enabled, c.expected) << c.what;
  }
}

// The commands act on the edit that opened the menu; "Supprimer" leaves the clipboard alone.
TEST(EditPopupMenu, Commands) {
  TCustomEditPopupMenu* m = EditPopupMenu();
  TOnForm<TEdit97> t(u"hello world");
  t.Edit->SetPopupMenu(m);
  Clipboard()->SetAsText(u"kept");
  t.Edit->Perform(EM_SETSEL, 5, 11);
  PopupAt(t.Edit, t.ScreenOn(0), [&](TPopupMenu*) { return m->DeleteItem(); });
  EXPECT_EQ(t.Edit->Text(), u"hello");
  EXPECT_EQ(Clipboard()->AsText(), u"kept");
  PopupAt(t.Edit, t.ScreenOn(0), [&](TPopupMenu*) { return m->SelectAllItem(); });
  EXPECT_EQ(t.Edit->SelLength(), 5);
  PopupAt(t.Edit, t.ScreenOn(0), [&](TPopupMenu*) { return m->CutItem(); });
  EXPECT_EQ(t.Edit->Text(), u"");
  EXPECT_EQ(Clipboard()->AsText(), u"hello");
  PopupAt(t.Edit, t.ScreenOn(0), [&](TPopupMenu*) { return m->UndoItem(); });
  EXPECT_EQ(t.Edit->Text(), u"hello");
  t.Edit->SetSelStart(5);
  PopupAt(t.Edit, t.ScreenOn(0), [&](TPopupMenu*) { return m->PasteItem(); });
  EXPECT_EQ(t.Edit->Text(), u"hellohello");
}

// A popup component that is not an edit is a typed error naming both classes, never undefined
// behaviour; an edit freed before the click is forgotten and the click does nothing.
TEST(EditPopupMenu, CheckedCastAndFreedEdit) {
  TCustomEditPopupMenu* m = EditPopupMenu();
  TCheckBox97 box(nullptr);
  m->SetPopupComponent(&box);
  TPopupMenu::PopupHook() = [](TPopupMenu*, TPoint) -> TMenuItem* { return nullptr; };
  try {
    m->Popup(0, 0);
    ADD_FAILURE() << "no exception";
  } catch (const EInvalidCast& e) {
    EXPECT_NE(e.Message.find(u"TCheckBox97"), String::npos);
    EXPECT_NE(e.Message.find(u"TCustomEdit"), String::npos);
  }
  TPopupMenu::PopupHook() = nullptr;
  m->SetPopupComponent(nullptr);

  auto* t = new TOnForm<TEdit97>(u"hello");
  t->Edit->SetPopupMenu(m);
  TPopupMenu::PopupHook() = [&](TPopupMenu*, TPoint) -> TMenuItem* { return m->SelectAllItem(); };
  bool handled = false;
  t->Edit->DoContextPopup(t->ScreenOn(0), handled);
  TPopupMenu::PopupHook() = nullptr;
  delete t;  // before the posted click runs
  EXPECT_EQ(m->PopupComponent(), nullptr);
  RunLoopFor(30);
}

class SpellCheckPopup : public TFakeSpellCheckerTest {};

// The spelling block for the word under the popup point.
TEST_F(SpellCheckPopup, BlockTable) {
  const String language = u"!" + TranslateAppText(u"Langue") + u" - " + LangIDToLanguageName(1036);
  const std::vector<String> spellingOnly{u"Orthographe", u"-"};
  struct Case { const char* what; String text; int32_t index; int32_t langID; std::vector<String> block; };
  const Case cases[] = {
      {"two suggestions", u"le helo", 4, 0, {u"!hello", u"!halo", u"-", u"Ajouter au dictionnaire", u"Orthographe", u"-"}},
      {"no suggestion", u"le xyzzy", 4, 0, {u"Pas de suggestion", u"-", u"Ajouter au dictionnaire", u"Orthographe", u"-"}},
      {"a correct word", u"le good", 4, 0, spellingOnly},
      {"outside a word", u"le helo  ", 8, 0, spellingOnly},
      {"a one-letter word", u"q helo", 0, 0, spellingOnly},
      {"no checker for the language", u"le helo", 4, 1031, {}},
  };
  TSpellCheckCustomEditPopupMenu* m = SpellCheckPopupMenu();
  for (const Case& c : cases) {
    TOnForm<TEdit97> t(c.text);
    t.Edit->SetSpellCheck(true);
    t.Edit->SetSpellCheckLangID(c.langID);
    ASSERT_EQ(t.Edit->PopupMenu(), m);
    PopupAt(t.Edit, t.ScreenOn(c.index));
    EXPECT_EQ(Captions(m->Items()), Concat(c.block, kEditItems)) << c.what;
    if (c.block.empty()) continue;
    const int32_t end = static_cast<int32_t>(c.block.size()) - 1;
    EXPECT_EQ(m->Items()->Items(end)->Tag(), cSpellBlockEndTag) << c.what;
    TMenuItem* spelling = m->Items()->Items(end - 1);
    EXPECT_EQ(Captions(spelling), (std::vector<String>{language, u"Effacer le dictionnaire personnel",
                                                       u"Consulter les dictionnaires personnels"}))
        << c.what;
    if (TMenuItem* add = ItemCaptioned(m->Items(), u"Ajouter au dictionnaire")) {
      EXPECT_EQ(add->Hint(), c.text.substr(3)) << c.what;
    }
    if (TMenuItem* none = ItemCaptioned(m->Items(), u"Pas de suggestion")) {
      EXPECT_FALSE(none->Enabled());
    }
  }
}

// The language list: one radio item per language name, sorted, a language registered twice
// listed once, the checker's own checked; choosing one sets the edit's language.
TEST_F(SpellCheckPopup, Languages) {
  RegisterSpellCheckerClass(1036, SpellCheckerClassOf<TFakeSpellChecker>(), u"/dicts/second");
  RegisterSpellCheckerClass(1033, SpellCheckerClassOf<TFakeSpellChecker>(), u"/dicts/en");
  TOnForm<TEdit97> t(u"le helo");
  t.Edit->SetSpellCheck(true);
  TSpellCheckCustomEditPopupMenu* m = SpellCheckPopupMenu();
  TMenuItem* english = nullptr;
  PopupAt(t.Edit, t.ScreenOn(4), [&](TPopupMenu*) -> TMenuItem* {
    TMenuItem* languages = ItemCaptioned(m->Items(), u"Orthographe")->Items(0);
    std::vector<String> names{u"!" + LangIDToLanguageName(1033), u"!" + LangIDToLanguageName(1036)};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Captions(languages), names);
    for (int32_t i = 0; i < languages->Count(); ++i) {
      TMenuItem* item = languages->Items(i);
      EXPECT_TRUE(item->RadioItem());
      EXPECT_EQ(item->Checked(), item->Tag() == 1036);
      if (item->Tag() == 1033) english = item;
    }
    return english;
  });
  EXPECT_EQ(t.Edit->SpellCheckLangID(), 1033);
}

// Ten popups leave the same menu; a suggestion replaces the whole word and one undo restores it.
TEST_F(SpellCheckPopup, RebuiltEachTimeAndSuggestionReplacesTheWord) {
  TOnForm<TEdit97> t(u"le helo ici");
  t.Edit->SetSpellCheck(true);
  TSpellCheckCustomEditPopupMenu* m = SpellCheckPopupMenu();
  PopupAt(t.Edit, t.ScreenOn(5));
  const int32_t components = m->ComponentCount();
  for (int i = 0; i < 10; ++i) PopupAt(t.Edit, t.ScreenOn(5));
  EXPECT_EQ(m->Items()->Count(), 6 + 8);
  EXPECT_EQ(m->ComponentCount(), components) << "the old block is freed";
  PopupAt(t.Edit, t.ScreenOn(5), [&](TPopupMenu*) { return m->Items()->Items(1); });
  EXPECT_EQ(t.Edit->Text(), u"le halo ici");
  t.Edit->Undo();
  EXPECT_EQ(t.Edit->Text(), u"le helo ici");
}

// Adding, clearing and opening go to the checker; opening hands the location over whole.
TEST_F(SpellCheckPopup, DictionaryCommands) {
  TOnForm<TEdit97> t(u"le helo");
  t.Edit->SetSpellCheck(true);
  TSpellCheckCustomEditPopupMenu* m = SpellCheckPopupMenu();
  PopupAt(t.Edit, t.ScreenOn(4), [&](TPopupMenu*) { return ItemCaptioned(m->Items(), u"Ajouter au dictionnaire"); });
  EXPECT_EQ(FakeSpellLog().Added, std::vector<String>{u"helo"});
  PopupAt(t.Edit, t.ScreenOn(4), [&](TPopupMenu*) {
    return ItemCaptioned(ItemCaptioned(m->Items(), u"Orthographe"), u"Effacer le dictionnaire personnel");
  });
  EXPECT_EQ(FakeSpellLog().Cleared, 1);
  std::vector<std::string> argv;
  SetShellSpawnProc([&](const std::vector<std::string>& a) {
    argv = a;
    return true;
  });
  PopupAt(t.Edit, t.ScreenOn(4), [&](TPopupMenu*) {
    return ItemCaptioned(ItemCaptioned(m->Items(), u"Orthographe"), u"Consulter les dictionnaires personnels");
  });
  SetShellSpawnProc(nullptr);
  EXPECT_EQ(argv, (std::vector<std::string>{"xdg-open", "/dicts/personal dictionaries"}));
}

// An edit that does not check its spelling cannot use the spell-check menu: a typed error.
TEST_F(SpellCheckPopup, EditWithoutSpellCheckingIsATypeError) {
  TOnForm<TCustomEdit> t(u"le helo");
  t.Edit->SetPopupMenu(SpellCheckPopupMenu());
  TPopupMenu::PopupHook() = [](TPopupMenu*, TPoint) -> TMenuItem* { return nullptr; };
  bool handled = false;
  EXPECT_THROW(t.Edit->DoContextPopup(t.ScreenOn(4), handled), EInvalidCast);
  TPopupMenu::PopupHook() = nullptr;
}
