// Dialogs: the standard open and save dialogs (Qt's file dialogs) and the input box. The filter is the platform's
// "Description|*.ext;*.ext2|..." form; FilterIndex counts from 1. Execute returns false when the
// user cancels. Tests answer the dialogs through ExecuteHook. Main thread. The texts the dialogs
// show of their own (buttons, labels, a default title) and the titles and prompts given to them go
// through the translation layer (TranslateAppText), as every other text shown does.
#pragma once

#include <vector>

#include "platform/rtl/Classes.h"

namespace vt {

enum TOpenOption : uint32_t {
  ofReadOnly = 1, ofOverwritePrompt = 2, ofHideReadOnly = 4, ofNoChangeDir = 8, ofShowHelp = 16,
  ofNoValidate = 32, ofAllowMultiSelect = 64, ofExtensionDifferent = 128, ofPathMustExist = 256,
  ofFileMustExist = 512, ofCreatePrompt = 1024, ofShareAware = 2048, ofNoReadOnlyReturn = 4096,
  ofNoTestFileCreate = 8192, ofEnableSizing = 0x800000,
};
using TOpenOptions = uint32_t;

class TOpenDialog : public TComponent {
  VT_CLASS(TOpenDialog, TComponent)
 public:
  explicit TOpenDialog(TComponent* owner) : TComponent(owner) {}
  virtual bool Execute();
  const String& FileName() const { return FFileName; }
  void SetFileName(const String& v) { FFileName = v; }
  const std::vector<String>& Files() const { return FFiles; }
  const String& Filter() const { return FFilter; }
  void SetFilter(const String& v) { FFilter = v; }
  int32_t FilterIndex() const { return FFilterIndex; }
  void SetFilterIndex(int32_t v) { FFilterIndex = v; }
  const String& InitialDir() const { return FInitialDir; }
  void SetInitialDir(const String& v) { FInitialDir = v; }
  const String& DefaultExt() const { return FDefaultExt; }
  void SetDefaultExt(const String& v) { FDefaultExt = v; }
  const String& Title() const { return FTitle; }
  void SetTitle(const String& v) { FTitle = v; }
  TOpenOptions Options() const { return FOptions; }
  void SetOptions(TOpenOptions v) { FOptions = v; }
  bool IsSave() const { return FSave; }

  // The Qt filter text of a platform filter ("Text|*.txt|All|*.*" → "Text (*.txt);;All (*)"): each
  // description ends in its patterns, the form Qt reads them from.
  static String QtFilter(const String& filter);
  // Test seam: when set, Execute calls it (it may set the file names) instead of showing a dialog.
  static std::function<bool(TOpenDialog* dialog, std::vector<String>& files)>& ExecuteHook();

 protected:
  bool FSave = false;

 private:
  void TakeResult(const std::vector<String>& files);
  String FFileName, FFilter, FInitialDir, FDefaultExt, FTitle;
  std::vector<String> FFiles;
  int32_t FFilterIndex = 1;
  TOpenOptions FOptions = ofHideReadOnly | ofEnableSizing;
};

class TSaveDialog : public TOpenDialog {
  VT_CLASS(TSaveDialog, TOpenDialog)
 public:
  explicit TSaveDialog(TComponent* owner) : TOpenDialog(owner) { FSave = true; }
};

// Qt's own texts (the file dialog's columns, tooltips and menus, the print dialog, the edit
// controls' context menus) in the language the translation layer shows: Qt's catalogue of that
// language is installed, or none where Qt has no catalogue for it. Main thread; the dialogs call
// it before they show, the GUI library once at its start.
void FollowLanguageInQtTexts();

// The platform's input box: a dialog with a title, a prompt and one edit holding value.
// InputQuery is false when the user cancels (value unchanged); InputBox then gives the initial
// value back. Tests answer through InputQueryHook.
bool InputQuery(const String& caption, const String& prompt, String& value);
String InputBox(const String& caption, const String& prompt, const String& defaultValue);
std::function<bool(const String& caption, const String& prompt, String& value)>& InputQueryHook();

// The find dialog: a modeless window with the text to find, "match case" and the direction;
// "Find next" calls OnFind with FindText and Options set. It stays over the window that was
// active when Execute showed it (a modal one included). Tests call Find after setting the text.
enum TFindOption : uint32_t {
  frDown = 1, frFindNext = 8, frHideMatchCase = 0x8000, frHideWholeWord = 0x10000, frHideUpDown = 0x4000,
  frMatchCase = 4, frWholeWord = 2,
};
using TFindOptions = uint32_t;

class TFindDialog : public TComponent {
  VT_CLASS(TFindDialog, TComponent)
 public:
  explicit TFindDialog(TComponent* owner) : TComponent(owner) {}
  ~TFindDialog() override;
  // Shows the dialog (again) with FindText; true.
  bool Execute();
  void CloseDialog();
  const String& FindText() const { return FFindText; }
  void SetFindText(const String& v);
  TFindOptions Options() const { return FOptions; }
  void SetOptions(TFindOptions v) { FOptions = v; }
  // What "Find next" does: frFindNext added, then OnFind.
  void Find();
  TNotifyEvent OnFind;
  // Test seam: when set, Execute calls it instead of showing the window.
  static std::function<void(TFindDialog* dialog)>& ExecuteHook();

 private:
  String FFindText;
  TFindOptions FOptions = frDown;
  void* FWindow = nullptr;  // the QDialog once shown; null again when Qt deletes it with its parent
};

// The print dialog: the printer, the page range and the copies. Execute is false when the user
// cancels. Tests answer through ExecuteHook (which may set the range, copies and printer).
enum TPrintDialogOption : uint32_t { poPrintToFile = 1, poPageNums = 2, poSelection = 4, poWarning = 8, poHelp = 16, poDisablePrintToFile = 32 };
using TPrintDialogOptions = uint32_t;
enum TPrintRange { prAllPages, prSelection, prPageNums };

class TPrintDialog : public TComponent {
  VT_CLASS(TPrintDialog, TComponent)
 public:
  explicit TPrintDialog(TComponent* owner) : TComponent(owner) {}
  bool Execute();
  TPrintDialogOptions Options() const { return FOptions; }
  void SetOptions(TPrintDialogOptions v) { FOptions = v; }
  int32_t MinPage() const { return FMinPage; }
  void SetMinPage(int32_t v) { FMinPage = v; }
  int32_t MaxPage() const { return FMaxPage; }
  void SetMaxPage(int32_t v) { FMaxPage = v; }
  int32_t FromPage() const { return FFromPage; }
  void SetFromPage(int32_t v) { FFromPage = v; }
  int32_t ToPage() const { return FToPage; }
  void SetToPage(int32_t v) { FToPage = v; }
  int32_t Copies() const { return FCopies; }
  void SetCopies(int32_t v) { FCopies = v; }
  TPrintRange PrintRange() const { return FPrintRange; }
  void SetPrintRange(TPrintRange v) { FPrintRange = v; }
  // The printer chosen (empty: the default one).
  const String& PrinterName() const { return FPrinterName; }
  void SetPrinterName(const String& v) { FPrinterName = v; }
  static std::function<bool(TPrintDialog* dialog)>& ExecuteHook();

 private:
  TPrintDialogOptions FOptions = 0;
  int32_t FMinPage = 0, FMaxPage = 0, FFromPage = 0, FToPage = 0, FCopies = 1;
  TPrintRange FPrintRange = prAllPages;
  String FPrinterName;
};

}  // namespace vt
