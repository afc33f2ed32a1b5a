/*
 * Puts a block of spelling items on top of the shared edit context menu and carries out their
 * clicks. A popup finds the word under the popup point, drops the previous block and builds a new
 * one from the edit's spell checker before the inherited popup runs. The click handlers look the
 * edit and its checker up again through PopupCheckable; those that need data read it from the
 * clicked item: the caption for a suggestion, the hint for a word to add, the tag for a language
 * code.
 */
#include "Libraries/USpellCheckPopup.h"

#include "Libraries/Strings.h"
#include "Libraries/UEditControlHelpers.h"
#include "Misc/USystemUtils.h"
#include "SpellCheck/USpellCheck.h"

namespace vt {

namespace {

TSpellCheckCustomEditPopupMenu* gSpellCheckPopupMenu = nullptr;

// The cast goes across from the edit to an interface that it may not implement, so it depends on
// the run-time type. The result is never null: an edit without the interface raises EInvalidCast
// instead.
ISpellCheckable* CheckableOf(TCustomEdit* edit) {
  auto* checkable = dynamic_cast<ISpellCheckable*>(edit);
  if (!checkable) throw EInvalidCast(u"Invalid class typecast: " + edit->ClassName() + u" does not support ISpellCheckable");
  return checkable;
}

// "!" + the text: the menu shows it as it stands, untranslated.
String Untranslated(const String& text) { return u"!" + text; }

}  // namespace

VT_IMPLEMENT_CLASS(TSpellCheckCustomEditPopupMenu, TCustomEditPopupMenu)

TSpellCheckCustomEditPopupMenu* SpellCheckPopupMenu() {
  if (!gSpellCheckPopupMenu) gSpellCheckPopupMenu = new TSpellCheckCustomEditPopupMenu(nullptr);
  return gSpellCheckPopupMenu;
}

// Before the menu is first made the global is null, and without the test on m a null argument
// would compare equal to it.
bool IsSpellCheckPopupMenu(const TPopupMenu* m) { return m && m == gSpellCheckPopupMenu; }

// Deleting null does nothing, so this also works when no menu was made. The reset lets
// SpellCheckPopupMenu build a new menu afterwards instead of handing out a freed pointer.
void FiniUSpellCheckPopup() {
  delete gSpellCheckPopupMenu;
  gSpellCheckPopupMenu = nullptr;
}

bool TSpellCheckCustomEditPopupMenu::PopupCheckable(TCustomEdit*& edit, ISpellCheckable*& checkable) const {
  edit = PopupEdit();
  if (!edit) return false;
  checkable = CheckableOf(edit);
  return true;
}

void TSpellCheckCustomEditPopupMenu::DoPopup(TObject* sender) {
  TCustomEdit* edit = nullptr;
  ISpellCheckable* checkable = nullptr;
  if (PopupCheckable(edit, checkable)) {
    const String w = GetWordAt(edit, edit->ScreenToClient(PopupPoint()));
    // An empty w leaves out the suggestions but still builds the submenu. When the edit is gone
    // this call is skipped and the previous block stays in the menu.
    RebuildSpellingBlock(checkable, w);
  }
  TCustomEditPopupMenu::DoPopup(sender);
}

// With a parent the item is appended to that submenu and index does not move; without one it goes
// into the top level at index, which then advances. Items thus appear in call order, ahead of the
// edit commands.
TMenuItem* TSpellCheckCustomEditPopupMenu::InsertItem(TMenuItem* parent, int32_t& index, const String& caption,
                                                       TNotifyEvent onClick) {
  auto* item = new TMenuItem(this);
  item->SetCaption(caption);
  item->OnClick = std::move(onClick);
  if (parent) {
    parent->Add(item);
  } else {
    Items()->Insert(index, item);
    ++index;
  }
  return item;
}

void TSpellCheckCustomEditPopupMenu::RebuildSpellingBlock(ISpellCheckable* checkable, const String& w) {
  // 1. The old block: everything down to the marked separator (freed, so nothing accumulates).
  for (int32_t i = 0; i < Items()->Count(); ++i)
    if (Items()->Items(i)->Tag() == cSpellBlockEndTag) {
      // Deletion runs from the separator down to 0, so the positions still to visit do not shift
      // as items leave the menu. With the separator at 5, items 5 to 0 go and the first edit
      // command becomes item 0.
      for (int32_t j = i; j >= 0; --j) delete Items()->Items(j);
      break;
    }
  // 2. Without a checker the menu is the edit menu.
  const ISpellCheckerRef checker = checkable->GetSpellChecker();
  if (!checker) return;
  int32_t index = 0;
  // 4. Suggestions for a misspelt word.
  if (!w.empty() && !checker->CheckWord(w)) {
    TXStringList suggestions;
    checker->GetSuggestions(w, &suggestions);
    for (int32_t i = 0; i < suggestions.Count(); ++i)
      InsertItem(nullptr, index, Untranslated(suggestions.Get(i)), [this](TObject* s) { SuggestionClick(s); });
    if (suggestions.Count() == 0) InsertItem(nullptr, index, u"Pas de suggestion", nullptr)->SetEnabled(false);
    InsertItem(nullptr, index, u"-", nullptr);
    // The hint carries the word to AddWordClick, so the word added is the one checked at popup
    // time.
    InsertItem(nullptr, index, u"Ajouter au dictionnaire", [this](TObject* s) { AddWordClick(s); })->SetHint(w);
  }
  // 5. The spelling submenu.
  TMenuItem* spelling = InsertItem(nullptr, index, u"Orthographe", nullptr);
  const int32_t languageCode = checker->GetLanguageCode();
  TMenuItem* language = InsertItem(
      spelling, index,
      Untranslated(TranslateAppText(u"Langue") + u" - " + LangIDToLanguageName(languageCode)), nullptr);
  std::unique_ptr<TIntegerList> codes(GetRegisteredSpellCheckerLanguages());
  if (!codes || codes->Count() == 0) {
    InsertItem(language, index, u"Aucun dictionnaire trouvé.", nullptr)->SetEnabled(false);
  } else {
    TXStringList names;
    // The language code rides in the object slot as an integer cast to a pointer, never
    // dereferenced, so it stays with its name while the list changes.
    for (int32_t i = 0; i < codes->Count(); ++i)
      names.AddObject(Untranslated(LangIDToLanguageName(codes->Items(i))),
                      reinterpret_cast<TObject*>(static_cast<intptr_t>(codes->Items(i))));
    names.RemoveDuplicates();
    for (int32_t i = 0; i < names.Count(); ++i) {
      const auto code = static_cast<int32_t>(reinterpret_cast<intptr_t>(names.GetObject(i)));
      TMenuItem* item = InsertItem(language, index, names.Get(i), [this](TObject* s) { LanguageClick(s); });
      item->SetRadioItem(true);
      item->SetTag(code);
      item->SetChecked(code == languageCode);
    }
  }
  InsertItem(spelling, index, u"Effacer le dictionnaire personnel", [this](TObject* s) { ClearDictionaryClick(s); });
  InsertItem(spelling, index, u"Consulter les dictionnaires personnels",
             [this](TObject* s) { OpenDictionariesClick(s); });
  // 6. The end of the block, directly above the edit items.
  InsertItem(nullptr, index, u"-", nullptr)->SetTag(cSpellBlockEndTag);
}

void TSpellCheckCustomEditPopupMenu::SuggestionClick(TObject* sender) {
  TCustomEdit* edit = nullptr;
  ISpellCheckable* checkable = nullptr;
  if (!PopupCheckable(edit, checkable)) return;
  int32_t first = 0, last = 0;
  // The bounds are looked up again at the same popup point, since only the word's text was used
  // when the menu was built.
  if (!GetWordBoundsAt(edit, edit->ScreenToClient(PopupPoint()), first, last)) return;
  // The bounds count from 1 with last included, while EM_SETSEL counts from 0 with the end
  // excluded: characters 3 to 5 are selected with 2 and 5.
  edit->Perform(EM_SETSEL, static_cast<uint64_t>(first - 1), last);
  // Drops the "!" that Untranslated put in front of the suggestion.
  const String replacement = static_cast<TMenuItem*>(sender)->Caption().substr(1);
  edit->ReplaceSelection(replacement, true);
}

void TSpellCheckCustomEditPopupMenu::AddWordClick(TObject* sender) {
  TCustomEdit* edit = nullptr;
  ISpellCheckable* checkable = nullptr;
  if (!PopupCheckable(edit, checkable)) return;
  if (const ISpellCheckerRef checker = checkable->GetSpellChecker()) {
    checker->AddWord(static_cast<TMenuItem*>(sender)->Hint());
    edit->Invalidate();
  }
}

void TSpellCheckCustomEditPopupMenu::ClearDictionaryClick(TObject*) {
  TCustomEdit* edit = nullptr;
  ISpellCheckable* checkable = nullptr;
  if (!PopupCheckable(edit, checkable)) return;
  if (const ISpellCheckerRef checker = checkable->GetSpellChecker()) {
    checker->ClearPersonalDictionary();
    edit->Invalidate();
  }
}

void TSpellCheckCustomEditPopupMenu::OpenDictionariesClick(TObject*) {
  TCustomEdit* edit = nullptr;
  ISpellCheckable* checkable = nullptr;
  if (!PopupCheckable(edit, checkable)) return;
  // The location goes to the opener as one argument, never through a shell.
  if (const ISpellCheckerRef checker = checkable->GetSpellChecker()) ShellOpenPath(checker->GetPersonalDictionaryLocation());
}

void TSpellCheckCustomEditPopupMenu::LanguageClick(TObject* sender) {
  TCustomEdit* edit = nullptr;
  ISpellCheckable* checkable = nullptr;
  if (!PopupCheckable(edit, checkable)) return;
  checkable->SetSpellCheckLanguage(static_cast<int32_t>(static_cast<TMenuItem*>(sender)->Tag()));
}

}  // namespace vt
