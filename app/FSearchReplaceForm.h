// FSearchReplaceForm: the text editor's search and replace dialog. It drives the editor control's
// search (USearchReplace's engine) with the usual options, the extended syntax for control
// characters, wrap-around, confirmation of each replacement and a semi-transparent mode.
//
// The text editor makes it on first need (owned by the editor window) and frees it whenever it
// loads a new text. While open it is a child window of the editor's window, so it stays above it
// and takes input while the editor is modal. Its three persistent choices (Transparency,
// WrapAround, PromptReplace) are read when it is made and written back when it is freed, under
// "Software\Orvandel\SearchReplace". Main thread only.
#pragma once

#include <functional>

#include "Libraries/UPellinComps.h"
#include "Libraries/USearchReplace.h"
#include "platform/gui/ActnList.h"
#include "platform/gui/Forms.h"
#include "platform/gui/StdCtrls.h"

namespace vt {

class TSynEdit;

enum TSearchReplaceOption : uint8_t {
  sroReadOnly,  // the editor may not be changed: replacing is off
  sroReplace,   // open as a replace dialog
};
using TSearchReplaceOptions = uint8_t;
constexpr TSearchReplaceOptions SearchReplaceOptionBit(TSearchReplaceOption o) {
  return static_cast<TSearchReplaceOptions>(1u << o);
}

class TSearchReplaceForm : public TForm {
  VT_CLASS(TSearchReplaceForm, TForm)
 public:
  explicit TSearchReplaceForm(TComponent* owner);
  // Writes the three persistent choices back.
  ~TSearchReplaceForm() override;

  // Opens the dialog on an editor: modally with sroReplace, else without waiting. Always true.
  bool Execute(TSynEdit* aSynEdit, TSearchReplaceOptions aOptions);
  // The editor search options the controls stand for.
  TSynSearchOptions SearchOptions() const;
  bool CanExecuteNext() const;
  // Finds the next occurrence forwards (the direction is restored afterwards).
  void ExecuteNext();

  void ACSearchExecute(TObject* sender);
  void ACReplaceExecute(TObject* sender);
  void ACReplaceAllExecute(TObject* sender);
  void ACExitExecute(TObject* sender);
  // The action states, the within-selection box and the transparency (the idle step runs it).
  void UpdateActions() override;
  void KeyDown(uint16_t& key, TShiftState shift) override;

  // The search and replace texts as used: converted when the extended syntax is on.
  String SearchText() const;
  String ReplaceText() const;
  // Replacing is possible: opened with sroReplace and without sroReadOnly.
  bool ReplacePossible() const;
  TSynEdit* SynEdit() const { return FSynEdit; }
  TSearchReplaceOptions Options() const { return FOptions; }
  // The editor's replacement question: "Confirmez-vous le remplacement de cette occurence?"
  // with Yes, No, All and Cancel.
  TSynReplaceAction AskReplace();
  // Test seam: answers the replacement question in place of the dialog box.
  std::function<TSynReplaceAction()> OnAskReplace;

  TLabel97* LASearch = nullptr;
  TEdit97* EDSearch = nullptr;
  TLabel97* LAReplace = nullptr;
  TEdit97* EDReplace = nullptr;
  TGroupBox* GBOptions = nullptr;
  TCheckBox97* CBCaseSensitive = nullptr;
  TCheckBox97* CBWholeWords = nullptr;
  TCheckBox97* CBExtendedSyntax = nullptr;
  TCheckBox97* CBWithinSelection = nullptr;
  TCheckBox97* CBWrapAround = nullptr;
  TCheckBox97* CBPromptReplace = nullptr;
  TGroupBox* GBDirection = nullptr;
  TRadioButton* RBSearchUpward = nullptr;
  TRadioButton* RBSearchDownward = nullptr;
  TGroupBox* GBOrigin = nullptr;
  TRadioButton* RBFromCursor = nullptr;
  TRadioButton* RBEntireScope = nullptr;
  TCheckBox97* CBAlphaTransparency = nullptr;
  TBitBtn97* BBNext = nullptr;
  TBitBtn97* BBReplace = nullptr;
  TBitBtn97* BBReplaceAll = nullptr;
  TBitBtn97* BBCancel = nullptr;
  TActionList97* ActionList1 = nullptr;
  TAction* ACSearch = nullptr;
  TAction* ACReplace = nullptr;
  TAction* ACReplaceAll = nullptr;
  TAction* ACExit = nullptr;

 private:
  int32_t Search(TSynSearchOptions options);
  // The editor's selection is the search text: exactly, or without regard to case while the
  // case box is off.
  bool SelectionMatchesSearch() const;
  void KeepAboveEditor();
  TSynEdit* FSynEdit = nullptr;
  TSearchReplaceOptions FOptions = 0;
};

}  // namespace vt
