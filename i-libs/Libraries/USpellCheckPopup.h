// USpellCheckPopup: the context menu of the edits and memos that check their spelling. It is the
// edit menu with a block of spelling items above the edit commands, rebuilt at every popup for
// the word under the point where the menu was asked for: the suggestions for a misspelt word,
// adding it to the personal dictionary, and a submenu with the spelling language, clearing the
// personal dictionary and opening the personal dictionaries. The spelling work is the checker's
// that the edit reports through ISpellCheckable. Main thread only.
#pragma once

#include "Libraries/UPellinPopups.h"

namespace vt {

class ISpellCheckable;

// The Tag of the separator that ends the spelling block; every item above it belongs to it.
inline constexpr int64_t cSpellBlockEndTag = 123456789;

class TSpellCheckCustomEditPopupMenu : public TCustomEditPopupMenu {
  VT_CLASS(TSpellCheckCustomEditPopupMenu, TCustomEditPopupMenu)
 public:
  explicit TSpellCheckCustomEditPopupMenu(TComponent* owner) : TCustomEditPopupMenu(owner) {}

  // Rebuilds the spelling block for the word at the popup point, then the edit menu's popup.
  // Raises EInvalidCast naming both classes when the popup component is not an edit, or not one
  // that checks its spelling.
  void DoPopup(TObject* sender) override;

 private:
  // Removes the old block and builds the new one for word w (possibly empty).
  void RebuildSpellingBlock(ISpellCheckable* checkable, const String& w);
  TMenuItem* InsertItem(TMenuItem* parent, int32_t& index, const String& caption, TNotifyEvent onClick);
  // The edit and its spell-check interface behind the popup component, or false when it is gone.
  bool PopupCheckable(TCustomEdit*& edit, ISpellCheckable*& checkable) const;
  void SuggestionClick(TObject* sender);
  void AddWordClick(TObject* sender);
  void ClearDictionaryClick(TObject* sender);
  void OpenDictionariesClick(TObject* sender);
  void LanguageClick(TObject* sender);
};

// The shared spell-check menu, made on first use (it starts with the eight edit items).
TSpellCheckCustomEditPopupMenu* SpellCheckPopupMenu();
// True when the shared spell-check menu exists and is m.
bool IsSpellCheckPopupMenu(const TPopupMenu* m);

// Unit shut-down: frees the shared menu.
void FiniUSpellCheckPopup();

}  // namespace vt
