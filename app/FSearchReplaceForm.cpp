/*
 * Drives an editor control's search engine from a dialog, either modeless for searching or modal
 * for replacing. Execute binds the dialog to one editor, seeds the fields from its selection and
 * installs the replacement question; the actions then turn the check boxes and radio buttons into
 * option bits and pass them to the editor through Search. UpdateActions recomputes which actions
 * are possible from the texts, the selection and the options given to Execute. The constructor
 * loads three stored choices and the destructor writes them back, so a dialog must be freed for a
 * change to be stored.
 */
#include "app/FSearchReplaceForm.h"

#include "Libraries/UMultiLang.h"
#include "Libraries/Strings.h"
#include "Libraries/UStdDlgs.h"
#include "platform/gui/SynEdit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TSearchReplaceForm, TForm)

namespace {

// 160 out of 255 leaves the window about 63 % opaque. It takes effect only while alpha blending is
// switched on, which UpdateActions decides.
constexpr uint8_t kAlphaBlendValue = 160;

}  // namespace

TSearchReplaceForm::TSearchReplaceForm(TComponent* owner) : TForm(owner) {
  SetCaption(u"Remplacer le texte");
  SetBorderStyle(bsDialog);
  SetBorderWidth(12);
  SetPosition(poMainFormCenter);
  Font()->SetName(u"Arial");
  Font()->SetHeight(-12);
  SetShowHint(true);
  // The form needs to see keys before the focused control does, otherwise KeyDown would miss
  // Escape typed in one of the edits.
  SetKeyPreview(true);
  SetAlphaBlendValue(kAlphaBlendValue);

  // Labels sit 3 pixels lower than the edit of the same row, so that the same top value can be
  // given to both and their texts line up.
  auto label = [this](const String& caption, int32_t top) {
    auto* l = new TLabel97(this);
    l->SetParent(this);
    l->SetAutoSize(false);
    l->SetBounds(0, top + 3, 100, 17);
    l->SetCaption(caption);
    return l;
  };
  auto edit = [this](int32_t top) {
    auto* e = new TEdit97(this);
    e->SetParent(this);
    e->SetBounds(104, top, 300, 22);
    return e;
  };
  LASearch = label(u"Chercher", 0);
  EDSearch = edit(0);
  LAReplace = label(u"Remplacer par", 30);
  EDReplace = edit(30);
  // Enter in the search field starts the search as the button would. The key is cleared so that it
  // is not processed further, and the focus moves to BBNext, which is also one of the cases where
  // UpdateActions may make the dialog transparent over the text being searched.
  EDSearch->OnKeyDown = [this](TObject*, uint16_t& key, TShiftState) {
    if (key == VK_RETURN && ACSearch->Enabled()) {
      key = 0;
      BBNext->SetFocus();
      ACSearch->Execute();
    }
  };

  auto group = [this](const String& caption, int32_t left, int32_t top, int32_t width, int32_t height) {
    auto* g = new TGroupBox(this);
    g->SetParent(this);
    g->SetBounds(left, top, width, height);
    g->SetCaption(caption);
    return g;
  };
  GBOptions = group(u"Options", 0, 64, 250, 150);
  auto check = [this](TWinControl* parent, const String& caption, int32_t left, int32_t top, int32_t width) {
    auto* c = new TCheckBox97(this);
    c->SetParent(parent);
    c->SetBounds(left, top, width, 19);
    c->SetCaption(caption);
    return c;
  };
  CBCaseSensitive = check(GBOptions, U("Sensible à la casse"), 10, 18, 232);
  CBWholeWords = check(GBOptions, u"Mots entiers", 10, 39, 232);
  CBExtendedSyntax = check(GBOptions, U("Syntaxe étendue (\\n, \\t, etc.)"), 10, 60, 232);
  CBExtendedSyntax->SetShowHint(true);
  CBExtendedSyntax->SetHint(U("Quand cet option est cochée, la syntaxe est étendue avec\r\n"
                              "\\\\ correspond à un seul caractère \\\r\n"
                              "\\r correspond à CR\r\n"
                              "\\n correspond à LF\r\n"
                              "\\t correspond à TAB\r\n"
                              "\\0 correspond à NUL\r\n"
                              "\\uXXXX correspond au caractère unicode\r\n"));
  CBWithinSelection = check(GBOptions, U("Limiter à la sélection"), 10, 81, 232);
  CBWrapAround = check(GBOptions, u"Rebouclage auto", 10, 102, 232);
  CBPromptReplace = check(GBOptions, u"Confirmer remplacements", 10, 123, 232);

  auto radio = [this](TWinControl* parent, const String& caption, int32_t top) {
    auto* r = new TRadioButton(this);
    r->SetParent(parent);
    r->SetBounds(10, top, 134, 19);
    r->SetCaption(caption);
    return r;
  };
  GBDirection = group(u"Direction", 258, 64, 146, 70);
  RBSearchUpward = radio(GBDirection, U("en arrière"), 20);
  RBSearchDownward = radio(GBDirection, u"en avant", 42);
  RBSearchDownward->SetChecked(true);
  GBOrigin = group(u"Origine", 258, 144, 146, 70);
  RBFromCursor = radio(GBOrigin, u"depuis le curseur", 20);
  RBEntireScope = radio(GBOrigin, U("toute la portée"), 42);
  RBFromCursor->SetChecked(true);

  CBAlphaTransparency = check(this, u"Transparence", 0, 222, 250);
  CBAlphaTransparency->SetShowHint(true);
  CBAlphaTransparency->SetHint(U("Rend la fenêtre semi-transparente quand elle perd le focus"));

  ActionList1 = new TActionList97(this);
  // The buttons made below take their caption, click and enabled state from these actions, so
  // UpdateActions only has to set the state on the action.
  auto action = [this](const String& caption, std::function<void(TObject*)> execute) {
    return ActionList1->AddAction(this, caption, std::move(execute));
  };
  ACSearch = action(u"Chercher", [this](TObject* s) { ACSearchExecute(s); });
  ACReplace = action(u"Remplacer", [this](TObject* s) { ACReplaceExecute(s); });
  ACReplaceAll = action(u"Tout remplacer", [this](TObject* s) { ACReplaceAllExecute(s); });
  ACExit = action(u"Quitter", [this](TObject* s) { ACExitExecute(s); });
  ActionList1->Loaded();
  auto button = [this](TAction* a, const String& glyph, int32_t top) {
    auto* b = new TBitBtn97(this);
    b->SetParent(this);
    b->SetBounds(416, top, 120, 28);
    b->SetAction(a);
    if (!glyph.empty()) b->SetGlyphStandard(glyph);
    return b;
  };
  BBNext = button(ACSearch, u"Sb_Arrow_Right", 0);
  BBReplace = button(ACReplace, u"Sb_Std_Modify", 32);
  BBReplaceAll = button(ACReplaceAll, String(), 64);
  BBCancel = button(ACExit, u"Sb_Std_Cancel", 96);
  BBCancel->SetCancel(true);
  // The contents within the border width.
  SetBounds(Left(), Top(), 416 + 120 + 2 * 12, 222 + 19 + 2 * 12);

  // Runs at each showing, not just the first. Focus is requested only when the edit can take it,
  // since focusing a control that cannot is an error.
  OnShow = [this](TObject*) {
    if (!EDSearch->CanFocus()) return;
    EDSearch->SetFocus();
    // Selected, so that typing replaces the text the dialog opened with.
    EDSearch->SelectAll();
  };

  // Read last, because the check boxes that receive the values must exist by now.
  const TSearchReplaceSettings stored = ReadSearchReplaceSettings();
  CBAlphaTransparency->SetChecked(stored.Transparency);
  CBWrapAround->SetChecked(stored.WrapAround);
  CBPromptReplace->SetChecked(stored.PromptReplace);
}

TSearchReplaceForm::~TSearchReplaceForm() {
  // The handler set by Execute captures this dialog, so it must not stay on an editor that
  // outlives it. For the same reason the editor must still exist when the dialog is freed.
  if (FSynEdit) FSynEdit->OnReplaceText = nullptr;
  TSearchReplaceSettings now;
  now.Transparency = CBAlphaTransparency->Checked();
  now.WrapAround = CBWrapAround->Checked();
  now.PromptReplace = CBPromptReplace->Checked();
  // A destructor may not let an exception out: the program would be terminated. Failing to store
  // three preferences is not worth that.
  try {
    WriteSearchReplaceSettings(now);
  } catch (...) {
    // A store that cannot be written keeps what it held.
  }
}

// Tests the bits, not the enum values: sroReadOnly is bit 1 and sroReplace is bit 2. Options 2
// allow replacing, 3 (replace on a read-only editor) and 0 (plain search) do not.
bool TSearchReplaceForm::ReplacePossible() const {
  return (FOptions & SearchReplaceOptionBit(sroReplace)) && !(FOptions & SearchReplaceOptionBit(sroReadOnly));
}

// With the extended syntax on, the typed text and the searched text can differ in length: the four
// typed characters a\tb become three, with a TAB in the middle. Code that compares with the
// editor's content must use this result, not the edit's text.
String TSearchReplaceForm::SearchText() const {
  return CBExtendedSyntax->Checked() ? ConvertExtendedSyntax(EDSearch->Text()) : EDSearch->Text();
}

String TSearchReplaceForm::ReplaceText() const {
  return CBExtendedSyntax->Checked() ? ConvertExtendedSyntax(EDReplace->Text()) : EDReplace->Text();
}

// The selection and prompt boxes count only while they are enabled. A box can stay checked from an
// earlier use while it no longer applies, for instance the stored prompt choice in a plain search.
TSynSearchOptions TSearchReplaceForm::SearchOptions() const {
  TSynSearchOptions o = 0;
  if (CBCaseSensitive->Checked()) o |= ssoMatchCase;
  if (CBWholeWords->Checked()) o |= ssoWholeWord;
  if (CBWithinSelection->Checked() && CBWithinSelection->Enabled()) o |= ssoSelectedOnly;
  if (CBPromptReplace->Checked() && CBPromptReplace->Enabled()) o |= ssoPrompt;
  if (RBSearchUpward->Checked()) o |= ssoBackwards;
  if (RBEntireScope->Checked()) o |= ssoEntireScope;
  return o;
}

bool TSearchReplaceForm::CanExecuteNext() const { return !EDSearch->Text().empty(); }

void TSearchReplaceForm::KeepAboveEditor() {
  // A child window of the editor's window: above it, and not blocked while that one is modal.
  TCustomForm* editorForm = FSynEdit ? GetParentForm(FSynEdit) : nullptr;
  // Works on the Qt widgets directly. Giving the parent replaces the window flags, so Qt::Dialog
  // has to be passed again or the dialog would become an embedded child of the editor window. Qt
  // also hides a widget when its parent changes, hence the renewed show for one that was visible.
  // Nothing is done when the parent is already right.
  QWidget* w = Widget();
  if (editorForm && w->parentWidget() != editorForm->Widget()) {
    const bool shown = w->isVisible();
    w->setParent(editorForm->Widget(), Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    if (shown) w->show();
  }
}

// The selection decides how the dialog starts. A selection within one line is taken as the text to
// look for and copied to both edits; one that spans lines is taken as the area to search, so the
// within-selection box is checked instead. Without a selection the edits keep their earlier texts.
bool TSearchReplaceForm::Execute(TSynEdit* aSynEdit, TSearchReplaceOptions aOptions) {
  for (auto [control, caption] : {std::pair<TControl*, const char16_t*>{GBOptions, u"Options"},
                                  {GBDirection, u"Direction"},
                                  {RBSearchDownward, u"en avant"},
                                  {RBSearchUpward, u"en arri\u00E8re"},
                                  {GBOrigin, u"Origine"},
                                  {RBFromCursor, u"depuis le curseur"},
                                  {RBEntireScope, u"toute la port\u00E9e"}})
    control->SetCaption(TranslateAppText(caption));
  FOptions = aOptions;
  FSynEdit = aSynEdit;
  const bool selection = FSynEdit->SelAvail();
  const bool oneLine = selection && FSynEdit->LineOfPos(FSynEdit->SelStart()) == FSynEdit->LineOfPos(FSynEdit->SelEnd());
  if (oneLine) {
    EDSearch->SetText(FSynEdit->SelText());
    EDReplace->SetText(FSynEdit->SelText());
  }
  const bool replacing = ReplacePossible();
  // Read-only and plain search openings grey out what concerns replacing; SearchOptions then
  // ignores the disabled prompt box although its check mark is kept.
  EDReplace->SetEnabled(replacing);
  LAReplace->SetEnabled(replacing);
  CBPromptReplace->SetEnabled(replacing);
  CBWithinSelection->SetChecked(selection && !oneLine);
  SetCaption(TranslateAppText((aOptions & SearchReplaceOptionBit(sroReplace)) ? u"Remplacer un texte" : u"Rechercher un texte"));
  // The editor calls this for a replacement that has to be confirmed; the texts it passes are not
  // needed for the question.
  FSynEdit->OnReplaceText = [this](TObject*, const String&, const String&) { return AskReplace(); };
  KeepAboveEditor();
  // Sets the states before the dialog appears instead of leaving them to the first idle step.
  UpdateActions();
  if (aOptions & SearchReplaceOptionBit(sroReplace)) {
    // A dialog still open from a plain search is closed first, so that the modal run starts from a
    // hidden window.
    if (Visible()) Close();
    ShowModal();
  } else {
    Show();
  }
  // After a modal run the question is no longer wanted. After Show this line is reached at once,
  // while the dialog is still open; no question can be needed there, as replacing requires
  // sroReplace.
  if (FSynEdit) FSynEdit->OnReplaceText = nullptr;
  return true;
}

// Returns the editor's count of occurrences. Without an editor it is 0, which callers treat like a
// text that was not found.
int32_t TSearchReplaceForm::Search(TSynSearchOptions options) {
  return FSynEdit ? FSynEdit->SearchReplace(SearchText(), ReplaceText(), options) : 0;
}

void TSearchReplaceForm::ACSearchExecute(TObject*) {
  const TSynSearchOptions options = SearchOptions();
  int32_t found = Search(options);
  // Wrapping round is a second search over the entire scope, tried only if the first started at
  // the cursor. A search that already covered the entire scope would find nothing new.
  if (found == 0 && CBWrapAround->Checked() && RBFromCursor->Checked()) found = Search(options | ssoEntireScope);
  if (found == 0) {
    ShowInformation(U("Aucune occurence trouvée"));
    return;
  }
  // After a hit the next search has to go on from the cursor: left as they were, the two settings
  // would confine it to the selection or start it over from the beginning of the scope.
  CBWithinSelection->SetChecked(false);
  RBFromCursor->SetChecked(true);
}

bool TSearchReplaceForm::SelectionMatchesSearch() const {
  if (!FSynEdit || !FSynEdit->SelAvail()) return false;
  // Texts of other lengths never match, with or without regard to case: a selection of the whole
  // text is not copied at every idle pass to learn it.
  const String search = SearchText();
  if (FSynEdit->SelEnd() - FSynEdit->SelStart() != static_cast<int32_t>(search.size())) return false;
  const String selected = FSynEdit->SelText();
  return selected == search || (!CBCaseSensitive->Checked() && CompareTextFast(selected, search) == 0);
}

// Replaces the current match, then moves to the next one. If the selection is not a match, nothing
// is replaced and the call is a plain search. After the last occurrence that search reports that
// nothing was found.
void TSearchReplaceForm::ACReplaceExecute(TObject* sender) {
  // The rule that enables the button: a match found without regard to case is replaced too.
  if (SelectionMatchesSearch()) FSynEdit->SetSelText(ReplaceText());
  ACSearchExecute(sender);
}

void TSearchReplaceForm::ACReplaceAllExecute(TObject*) {
  // Out of the way while the editor replaces (the questions and the count come in their own
  // boxes); a modal run goes on while the dialog is hidden.
  const bool shown = Visible();
  if (shown) Hide();
  try {
    const int32_t count = Search(SearchOptions() | ssoReplaceAll);
    ShowInformationFmt(U("%d occurrence(s) remplacée(s)."), {count});
  } catch (...) {
    // Shown again before the exception goes on; a modal run would otherwise continue with no
    // window to close it from.
    if (shown) Show();
    throw;
  }
  if (shown) Show();
}

void TSearchReplaceForm::ACExitExecute(TObject*) {
  // A modal run ends through its result, which lets ShowModal return to Execute; a modeless dialog
  // is simply closed.
  if (Modal())
    SetModalResult(mrOk);
  else
    Close();
}

// Borrows the direction buttons for one search, since SearchOptions reads the direction from them.
// It works with the dialog hidden, on the texts it still holds.
void TSearchReplaceForm::ExecuteNext() {
  const bool upward = RBSearchUpward->Checked();
  RBSearchDownward->SetChecked(true);
  // From the end of the selection, so that the same occurrence is not found again.
  if (FSynEdit && FSynEdit->SelAvail() && FSynEdit->CaretPos() == FSynEdit->SelStart()) FSynEdit->SetCaretPos(FSynEdit->SelEnd());
  ACSearchExecute(this);
  if (upward) RBSearchUpward->SetChecked(true);
}

TSynReplaceAction TSearchReplaceForm::AskReplace() {
  if (OnAskReplace) return OnAskReplace();
  bool all = false, cancel = false;
  const bool yes = AskQuestionYesNoAllCancel(u"Confirmez-vous le remplacement de cette occurence?", all, cancel);
  // Cancel and All are reported through the flags, so they are examined before the plain yes or no
  // answer.
  if (cancel) return TSynReplaceAction::raCancel;
  if (all) return TSynReplaceAction::raReplaceAll;
  return yes ? TSynReplaceAction::raReplace : TSynReplaceAction::raSkip;
}

void TSearchReplaceForm::UpdateActions() {
  TForm::UpdateActions();
  const bool selection = FSynEdit && FSynEdit->SelAvail();
  CBWithinSelection->SetEnabled(selection);
  ACSearch->SetEnabled(!EDSearch->Text().empty());
  // Equal texts would change nothing, so replacing is off for them. Just after opening on a
  // one-line selection both edits hold that selection, and the replace buttons therefore stay
  // disabled until one of the texts is edited.
  const bool replaceAll = !EDSearch->Text().empty() && EDSearch->Text() != EDReplace->Text() && ReplacePossible();
  ACReplaceAll->SetEnabled(replaceAll);
  EDReplace->SetColor(replaceAll ? clWindow : clBtnFace);
  ACReplace->SetEnabled(replaceAll && SelectionMatchesSearch());
  // See-through while another window is active, or while the focus is on the search or replace
  // button, when the user is looking at the text rather than typing in the dialog.
  const bool transparent =
      CBAlphaTransparency->Checked() && (!Active() || BBNext->Focused() || BBReplace->Focused());
  // Set only on a change, since this method runs repeatedly at idle.
  if (transparent != AlphaBlend()) SetAlphaBlend(transparent);
}

void TSearchReplaceForm::KeyDown(uint16_t& key, TShiftState shift) {
  // Escape is "Quitter" (the cancel button's key).
  if (key == VK_ESCAPE && shift == 0) {
    key = 0;
    ACExit->Execute();
    return;
  }
  TForm::KeyDown(key, shift);
}

}  // namespace vt
