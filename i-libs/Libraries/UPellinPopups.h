// UPellinPopups: the context menu of the "97" edits and memos, with the six standard edit
// commands. One shared menu (EditPopupMenu) serves every edit that needs it; it and the shared
// image list of its icons are made on first use and freed at shut-down (the menu first). The
// spell-check menu (USpellCheckPopup) derives from it. Main thread only.
#pragma once

#include "Libraries/UPellinComps.h"

namespace vt {

class TSIImageList;

// The edit menu: "Défaire", "-", "Couper", "Copier", "Coller", "Supprimer", "-",
// "Tout sélectionner", the first four with the undo, cut, copy and paste images. Each popup
// enables the items for the edit that opened it; the commands act on that edit. The menu forgets
// an edit that is freed while it is the popup component, so a late click does nothing.
class TCustomEditPopupMenu : public TPopupMenu97 {
  VT_CLASS(TCustomEditPopupMenu, TPopupMenu97)
 public:
  explicit TCustomEditPopupMenu(TComponent* owner);

  TMenuItem* UndoItem() const { return FUndo; }
  TMenuItem* CutItem() const { return FCut; }
  TMenuItem* CopyItem() const { return FCopy; }
  TMenuItem* PasteItem() const { return FPaste; }
  TMenuItem* DeleteItem() const { return FDelete; }
  TMenuItem* SelectAllItem() const { return FSelectAll; }

  // Enables the edit items for the popup component, then the inherited popup (owner drawing).
  // Raises EInvalidCast naming both classes when the popup component is not an edit.
  void DoPopup(TObject* sender) override;

 protected:
  // The popup component as an edit: null when there is none (or it was freed); EInvalidCast
  // when it is not an edit.
  TCustomEdit* PopupEdit() const;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TMenuItem* NewEditItem(const String& caption, int32_t imageIndex, void (TCustomEdit::*command)());
  void DeleteSelection(TObject* sender);
  TMenuItem* FUndo;
  TMenuItem* FCut;
  TMenuItem* FCopy;
  TMenuItem* FPaste;
  TMenuItem* FDelete;
  TMenuItem* FSelectAll;
};

// The component as an edit, or EInvalidCast naming its class and TCustomEdit (null stays null).
TCustomEdit* EditFromComponent(TComponent* component);

// The shared edit menu, made on first use.
TCustomEditPopupMenu* EditPopupMenu();
// The shared image list of the edit menus ("Sb_Std_Undo,Sb_Std_Cut,Sb_Std_Copy,Sb_Std_Paste"),
// made on first use.
TSIImageList* EditPopupImages();

// Unit shut-down: frees the shared menu, then the image list.
void FiniUPellinPopups();

}  // namespace vt
