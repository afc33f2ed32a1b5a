/*
 * Builds the shared menus once and routes the scroll-bar commands to whichever bar is current.
 * Each menu item's click lambda forwards to a method of the module, which acts on
 * CurrentScrollBar; "scroll here" also reads its target position from the Tag of PMScrollBar. Both
 * values must therefore be set before a command runs. The single shared instance lives behind
 * Instance(), which the accessor fills and the destructor empties.
 */
#include "Libraries/DInteractiveCustomControl.h"

#include "Libraries/CInteractiveCustomControl.h"
#include "Libraries/CSIImageList.h"

namespace vt {

namespace {

// Returns a reference to the pointer so that callers can assign it. Being a plain pointer, it
// frees nothing at program exit; FinalizeDInteractiveCustomControl does that.
TDMInteractiveCustomControl*& Instance() {
  static TDMInteractiveCustomControl* dm = nullptr;
  return dm;
}

// Without onClick the item gets an empty handler, as for the "-" separators and the column width
// items.
TMenuItem* NamedItem(TPopupMenu97* menu, const char16_t* name, const char16_t* caption, TNotifyEvent onClick = {}) {
  TMenuItem* item = menu->NewItem(nullptr);
  item->SetName(name);
  item->SetCaption(caption);
  item->OnClick = std::move(onClick);
  return item;
}

// The primary language is the low byte of a language id; English is 9.
bool IsEnglish(int32_t langID) { return (langID & 0xFF) == 9; }

}  // namespace

VT_IMPLEMENT_CLASS(TDMInteractiveCustomControl, TDataModule)

TDMInteractiveCustomControl::TDMInteractiveCustomControl(TComponent* owner) : TDataModule(owner) {
  // Created before the menus, because each of them is given this list.
  SIImageList = new TSIImageList(this);
  SIImageList->SetName(u"SIImageList");

  PMScrollBar = new TPopupMenu97(this);
  PMScrollBar->SetName(u"PMScrollBar");
  PMScrollBar->SetImages(SIImageList);
  MIScrollHere = NamedItem(PMScrollBar, u"MIScrollHere", u"Défilement ici", [this](TObject* s) { MIScrollHereClick(s); });
  N1 = NamedItem(PMScrollBar, u"N1", u"-");
  MIScrollTop = NamedItem(PMScrollBar, u"MIScrollTop", u"Debut", [this](TObject* s) { MIScrollTopClick(s); });
  MIScrollBottom = NamedItem(PMScrollBar, u"MIScrollBottom", u"Fin", [this](TObject* s) { MIScrollBottomClick(s); });
  N2 = NamedItem(PMScrollBar, u"N2", u"-");
  MIScrollPrevious =
      NamedItem(PMScrollBar, u"MIScrollPrevious", u"Page précédente", [this](TObject* s) { MIScrollPreviousClick(s); });
  MIScrollNext = NamedItem(PMScrollBar, u"MIScrollNext", u"Page suivante", [this](TObject* s) { MIScrollNextClick(s); });

  PMColumn = new TPopupMenu97(this);
  PMColumn->SetName(u"PMColumn");
  PMColumn->SetImages(SIImageList);

  PMColumnSize = new TPopupMenu97(this);
  PMColumnSize->SetName(u"PMColumnSize");
  PMColumnSize->SetImages(SIImageList);
  MIColumnAutoWidth = NamedItem(PMColumnSize, u"MIColumnAutoWidth", u"Largeur Automatique");
  MIColumnMinWidth = NamedItem(PMColumnSize, u"MIColumnMinWidth", u"Largeur Minimale");
  MIColumnCustomWidth = NamedItem(PMColumnSize, u"MIColumnCustomWidth", u"Largeur Personnalisée...");

  // Runs once the items exist, since it writes to their captions directly.
  DataModuleCreate(this);
  if (OnCreate) OnCreate(this);
}

TDMInteractiveCustomControl::~TDMInteractiveCustomControl() {
  if (OnDestroy) OnDestroy(this);
  // Only the shared module clears the pointer; destroying a separately created one leaves the
  // shared one reachable. OnDestroy above still finds the module through Instance().
  if (Instance() == this) Instance() = nullptr;
}

void TDMInteractiveCustomControl::DataModuleCreate(TObject*) {
  // For example 0x0409 and 0x0809 both have low byte 9 and switch to English, while 0x040C gives
  // 12 and keeps the French captions.
  if (!IsEnglish(ReferenceLangID)) return;
  MIScrollHere->SetCaption(u"Scroll Here");
  MIScrollTop->SetCaption(u"Begin");
  MIScrollBottom->SetCaption(u"End");
  MIScrollPrevious->SetCaption(u"Previous Page");
  MIScrollNext->SetCaption(u"Next Page");
}

// The bar lands on the target stored at the right click (or its upper limit); OnChange may fire
// twice.
void TDMInteractiveCustomControl::MIScrollHereClick(TObject*) {
  if (!CurrentScrollBar) return;
  CurrentScrollBar->MoveToMin();
  if (!CurrentScrollBar) return;  // an OnChange handler freed the bar
  // The step is relative to the minimum just reached: with Min 10 and Tag 45 the bar goes to 10,
  // then advances by 35 to 45.
  CurrentScrollBar->IncPosition(static_cast<int32_t>(PMScrollBar->Tag()) - CurrentScrollBar->Min());
}

void TDMInteractiveCustomControl::MIScrollTopClick(TObject*) {
  if (CurrentScrollBar) CurrentScrollBar->MoveToMin();
}

void TDMInteractiveCustomControl::MIScrollBottomClick(TObject*) {
  if (CurrentScrollBar) CurrentScrollBar->MoveToMax();
}

void TDMInteractiveCustomControl::MIScrollPreviousClick(TObject*) {
  if (CurrentScrollBar) CurrentScrollBar->DecPosition(CurrentScrollBar->PageSize());
}

void TDMInteractiveCustomControl::MIScrollNextClick(TObject*) {
  if (CurrentScrollBar) CurrentScrollBar->IncPosition(CurrentScrollBar->PageSize());
}

TDMInteractiveCustomControl* DMInteractiveCustomControl() {
  // The pointer is assigned only after the constructor returns, so code run by the constructor
  // must not call this function: it would still find null and build another module.
  if (!Instance()) Instance() = new TDMInteractiveCustomControl(nullptr);
  return Instance();
}

TDMInteractiveCustomControl* DMInteractiveCustomControlIfCreated() { return Instance(); }

// Does nothing when no module was created. The destructor resets the pointer, so a later
// DMInteractiveCustomControl() would build a new module.
void FinalizeDInteractiveCustomControl() { delete Instance(); }

}  // namespace vt
