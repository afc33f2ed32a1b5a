// Dialogs: the standard open and save dialogs (Qt's file dialogs) and the input box. The filter is the platform's
// "Description|*.ext;*.ext2|..." form; FilterIndex counts from 1. Execute returns false when the
// user cancels. Tests answer the dialogs through ExecuteHook. Main thread.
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

  // The Qt filter text of a platform filter ("Text|*.txt|All|*.*" → "Text (*.txt);;All (*.*)").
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

// The platform's input box: a dialog with a title, a prompt and one edit holding value.
// InputQuery is false when the user cancels (value unchanged); InputBox then gives the initial
// value back. Tests answer through InputQueryHook.
bool InputQuery(const String& caption, const String& prompt, String& value);
String InputBox(const String& caption, const String& prompt, const String& defaultValue);
std::function<bool(const String& caption, const String& prompt, String& value)>& InputQueryHook();

}  // namespace vt
