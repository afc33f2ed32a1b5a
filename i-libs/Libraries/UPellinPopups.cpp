/*
 * Builds a right-click menu for edit controls and binds its items to whichever edit is the popup
 * component at that moment. Opening it runs DoPopup, which asks to be told when the edit is freed
 * and then sets the enabled states. A later click looks the edit up afresh through PopupEdit, so
 * the one shared menu can serve many edits in turn.
 */
#include "Libraries/UPellinPopups.h"

#include "Libraries/CSIImageList.h"
#include "platform/gui/Clipbrd.h"

namespace vt {

namespace {

TCustomEditPopupMenu* gEditPopupMenu = nullptr;
TSIImageList* gEditPopupImages = nullptr;

}  // namespace

VT_IMPLEMENT_CLASS(TCustomEditPopupMenu, TPopupMenu97)

TCustomEdit* EditFromComponent(TComponent* component) {
  if (!component) return nullptr;
  if (auto* edit = dynamic_cast<TCustomEdit*>(component)) return edit;
  throw EInvalidCast(u"Invalid class typecast: " + component->ClassName() + u" is not a TCustomEdit");
}

TSIImageList* EditPopupImages() {
  if (!gEditPopupImages) {
    gEditPopupImages = new TSIImageList(nullptr);
    gEditPopupImages->SetStandardImages(u"Sb_Std_Undo,Sb_Std_Cut,Sb_Std_Copy,Sb_Std_Paste");
  }
  return gEditPopupImages;
}

TCustomEditPopupMenu* EditPopupMenu() {
  if (!gEditPopupMenu) gEditPopupMenu = new TCustomEditPopupMenu(nullptr);
  return gEditPopupMenu;
}

void FiniUPellinPopups() {
  // The menu was given the image list in its constructor, so it goes first. Nulling both pointers
  // lets a later call build them anew.
  delete gEditPopupMenu;
  gEditPopupMenu = nullptr;
  delete gEditPopupImages;
  gEditPopupImages = nullptr;
}

TCustomEditPopupMenu::TCustomEditPopupMenu(TComponent* owner) : TPopupMenu97(owner) {
  SetImages(EditPopupImages());
  FUndo = NewEditItem(u"Défaire", 0, &TCustomEdit::Undo);
  NewEditItem(u"-", -1, nullptr);
  FCut = NewEditItem(u"Couper", 1, &TCustomEdit::CutToClipboard);
  FCopy = NewEditItem(u"Copier", 2, &TCustomEdit::CopyToClipboard);
  FPaste = NewEditItem(u"Coller", 3, &TCustomEdit::PasteFromClipboard);
  FDelete = NewEditItem(u"Supprimer", -1, nullptr);
  FDelete->OnClick = [this](TObject* sender) { DeleteSelection(sender); };
  NewEditItem(u"-", -1, nullptr);
  FSelectAll = NewEditItem(u"Tout sélectionner", -1, &TCustomEdit::SelectAll);
}

// A null command leaves OnClick unset: the separators stay inert, and Delete gets its own handler
// in the constructor because it needs an argument.
TMenuItem* TCustomEditPopupMenu::NewEditItem(const String& caption, int32_t imageIndex, void (TCustomEdit::*command)()) {
  auto* item = new TMenuItem(this);
  item->SetCaption(caption);
  item->SetImageIndex(imageIndex);
  if (command)
    item->OnClick = [this, command](TObject*) {
      if (TCustomEdit* edit = PopupEdit()) (edit->*command)();
    };
  Items()->Add(item);
  return item;
}

void TCustomEditPopupMenu::DeleteSelection(TObject*) {
  if (TCustomEdit* edit = PopupEdit()) edit->SetSelText(String());
}

TCustomEdit* TCustomEditPopupMenu::PopupEdit() const { return EditFromComponent(PopupComponent()); }

void TCustomEditPopupMenu::Notification(TComponent* component, TOperation operation) {
  TPopupMenu97::Notification(component, operation);
  // Compares the raw component, not PopupEdit(), which would raise for a component that is not an
  // edit.
  if (operation == opRemove && component == PopupComponent()) SetPopupComponent(nullptr);
}

void TCustomEditPopupMenu::DoPopup(TObject* sender) {
  TCustomEdit* edit = PopupEdit();
  // The menu does not own the edit, so without this request Notification could miss its removal
  // and leave a dangling popup component.
  if (edit) edit->FreeNotification(this);
  const bool selected = edit && edit->SelLength() > 0;
  // With 5 characters selected in a read-only edit, Copy is enabled while Cut and Delete are not.
  FCut->SetEnabled(selected && !edit->ReadOnly());
  FCopy->SetEnabled(selected);
  // Pasting is offered even on a read-only edit, which then ignores it.
  FPaste->SetEnabled(edit && Clipboard()->HasFormat(CF_TEXT));
  FUndo->SetEnabled(edit && edit->CanUndo());
  FDelete->SetEnabled(FCut->Enabled());
  FSelectAll->SetEnabled(true);
  TPopupMenu97::DoPopup(sender);
}

}  // namespace vt
