// FTextEdit: the text editor, a modal window that edits one text on the code editor control
// (SynEdit): syntax colouring chosen by a file extension, import and export, undo and redo, the
// clipboard, search and replace (FSearchReplaceForm), reformatting of JSON and XML and a view of
// the text in the HTML report preview. The log-entry window opens it on an event's texts.
//
// One window serves the whole process (`TextEditForm`): made on first use with the application as
// owner and reused; every Execute clears the editor and its undo history, frees the search dialog
// and sets everything up again. Texts come back with CR LF line breaks. Main thread only.
#pragma once

#include "Libraries/CSIImageList.h"
#include "Libraries/UPellinComps.h"
#include "platform/gui/ActnList.h"
#include "platform/gui/ComCtrls.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/ExtCtrls.h"
#include "platform/gui/Forms.h"
#include "platform/gui/SynEdit.h"

namespace vt {

class TSearchReplaceForm;

// The highlighter of an extension (lower case, with its point); the first rule that holds wins:
// ".pas", ".css", ".htm…", ".x…", ".sql", ".js…", "….ini", else none.
TSynHighlighterKind HighlighterForExtension(const String& extension);
// The open and save dialogs' filter for a highlighter: its own filter, "|" and "Tous les
// fichiers (*.*)|*.*" (only the latter without highlighter).
String TextEditFilter(TSynHighlighterKind kind);

// The JSON text re-indented (one tab per level, CR LF breaks, ": " after keys, empty containers
// kept as "{}" and "[]"); only white space outside strings changes, so number texts, escapes,
// duplicate keys and their order stay. False, with the JSON reader's message in `error`, for a
// text that is not one JSON value.
bool BeautifyJSONText(const String& text, String& result, String& error);
// The XML text parsed by the XML DOM parser and written back indented. False, with the parse
// errors (one a line) in `error`, when the parser recorded any.
bool BeautifyXMLText(const String& text, String& result, String& error);

class TTextEdit : public TForm {
  VT_CLASS(TTextEdit, TForm)
 public:
  explicit TTextEdit(TComponent* owner);
  ~TTextEdit() override;

  // Shows the text modally; true when the user confirmed with "Ok", and then textToEdit holds the
  // edited text; false leaves textToEdit unchanged. resourceName is a title or an extension
  // (SetupEditor). The help button is enabled only with a help handler.
  bool Execute(String& textToEdit, const String& resourceName, TNotifyEvent helpNeededEvent = nullptr);
  // Caption, extension and highlighter from resourceName (and customExtension when given), the
  // text loaded with an empty undo history, the search dialog freed, the caret reset.
  void SetupEditor(const String& text, const String& resourceName, const String& customExtension = String());
  // Selection and caret at the start of the text, first line at the top, changed mark "-".
  void ResetCaret();

  // The text is exported in the protected form and the caption shows " [ENCRYPTED]".
  bool ForceEncrypted() const { return FForceEncrypted; }
  void SetForceEncrypted(bool v) { FForceEncrypted = v; }
  bool Changed() const { return FChanged; }
  // The extension chosen by the last set-up (lower case, with its point; empty for none).
  const String& Extension() const { return FExtension; }
  // The search dialog, made on first need (owned by this window).
  TSearchReplaceForm* SearchReplaceForm();
  // The search dialog when one exists.
  TSearchReplaceForm* ExistingSearchReplaceForm() const { return FSearchReplaceForm; }

  void BBHelpClick(TObject* sender);
  void ACImportExecute(TObject* sender);
  void ACExportExecute(TObject* sender);
  void ACSearchExecute(TObject* sender);
  void ACSearchNextExecute(TObject* sender);
  void ACReplaceExecute(TObject* sender);
  void ACViewAsHTMLExecute(TObject* sender);
  void MIBeautifyJSONClick(TObject* sender);
  void MIBeautifyXMLClick(TObject* sender);
  // The action states: undo and redo as the editor can, paste as the clipboard holds text, copy
  // and cut while text is selected, next occurrence as the search dialog allows.
  void UpdateActions() override;
  void KeyDown(uint16_t& key, TShiftState shift) override;

  TPanel* PNTop = nullptr;
  TToolBar97* ToolBar1 = nullptr;
  TBitBtn97* BBHelp = nullptr;
  TBitBtn97* BBOk = nullptr;
  TBitBtn97* BBCancel = nullptr;
  TSynEdit* SynEdit = nullptr;
  TStatusBar* StatusBar1 = nullptr;
  TPopupMenu97* PopupMenu1 = nullptr;
  TMenuItem* MIBeautifyJSON = nullptr;
  TMenuItem* MIBeautifyXML = nullptr;
  TSIImageList* ImageList1 = nullptr;
  TActionList97* ActionList1 = nullptr;
  TAction* ACImport = nullptr;
  TAction* ACExport = nullptr;
  TAction* ACUndo = nullptr;
  TAction* ACRedo = nullptr;
  TAction* ACCut = nullptr;
  TAction* ACCopy = nullptr;
  TAction* ACPaste = nullptr;
  TAction* ACValidate = nullptr;
  TAction* ACCancel = nullptr;
  TAction* ACSearch = nullptr;
  TAction* ACSearchNext = nullptr;
  TAction* ACReplace = nullptr;
  TAction* ACViewAsHTML = nullptr;
  TOpenDialog* OpenDialog1 = nullptr;
  TSaveDialog* SaveDialog1 = nullptr;

 private:
  void SynEditStatusChange(TObject* sender);
  void SynEditChange(TObject* sender);
  void PlaceTopButtons();
  void FreeSearchReplaceForm();
  // Replaces the whole text as one undoable edit.
  void ReplaceText(const String& text);

  TNotifyEvent FHelpNeededEvent;
  bool FChanged = false;
  bool FResetting = false;
  bool FForceEncrypted = false;
  String FExtension;
  TSearchReplaceForm* FSearchReplaceForm = nullptr;
};

// The single window, made on first call (owned by the application) and kept until FiniFTextEdit.
TTextEdit* TextEditForm();
// Unit shut-down: frees the window.
void FiniFTextEdit();

}  // namespace vt
