#include "platform/gui/Dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QStringList>

#include "platform/gui/Forms.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS(TOpenDialog, TComponent)
VT_IMPLEMENT_CLASS(TSaveDialog, TOpenDialog)

std::function<bool(TOpenDialog*, std::vector<String>&)>& TOpenDialog::ExecuteHook() {
  static std::function<bool(TOpenDialog*, std::vector<String>&)> hook;
  return hook;
}

String TOpenDialog::QtFilter(const String& filter) {
  const QStringList parts = ToQString(filter).split(u'|');
  QStringList out;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(u';', u' ');
    QString desc = parts[i];
    out << (desc.contains(u'(') ? desc + QStringLiteral(" [") + patterns + u']' : desc + QStringLiteral(" (") + patterns + u')');
  }
  return FromQString(out.join(QStringLiteral(";;")));
}

void TOpenDialog::TakeResult(const std::vector<String>& files) {
  FFiles = files;
  FFileName = files.empty() ? String() : files.front();
  if (FSave && !FDefaultExt.empty() && !FFileName.empty() && ExtractFileExt(FFileName).empty()) {
    FFileName += (FDefaultExt[0] == u'.' ? String() : String(u".")) + FDefaultExt;
    FFiles = {FFileName};
  }
}

bool TOpenDialog::Execute() {
  std::vector<String> files;
  if (ExecuteHook()) {
    if (!ExecuteHook()(this, files)) return false;
    TakeResult(files);
    return true;
  }
  QWidget* parent = nullptr;
  if (Screen && Screen->ActiveForm()) parent = Screen->ActiveForm()->Widget();
  QFileDialog dlg(parent, ToQString(FTitle), ToQString(FInitialDir));
  const QStringList filters = ToQString(QtFilter(FFilter)).split(QStringLiteral(";;"), Qt::SkipEmptyParts);
  if (!filters.isEmpty()) {
    dlg.setNameFilters(filters);
    if (FFilterIndex >= 1 && FFilterIndex <= filters.size()) dlg.selectNameFilter(filters[FFilterIndex - 1]);
  }
  if (FSave) {
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    if (!(FOptions & ofOverwritePrompt)) dlg.setOption(QFileDialog::DontConfirmOverwrite);
  } else {
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode((FOptions & ofAllowMultiSelect) ? QFileDialog::ExistingFiles
                    : (FOptions & ofFileMustExist) ? QFileDialog::ExistingFile
                                                   : QFileDialog::AnyFile);
  }
  if (!FDefaultExt.empty()) dlg.setDefaultSuffix(ToQString(FDefaultExt));
  if (!FFileName.empty()) dlg.selectFile(ToQString(FFileName));
  if (dlg.exec() != QDialog::Accepted) return false;
  for (const QString& f : dlg.selectedFiles()) files.push_back(FromQString(f));
  FFilterIndex = static_cast<int32_t>(filters.indexOf(dlg.selectedNameFilter())) + 1;
  TakeResult(files);
  return !files.empty();
}

std::function<bool(const String&, const String&, String&)>& InputQueryHook() {
  static std::function<bool(const String&, const String&, String&)> hook;
  return hook;
}

bool InputQuery(const String& caption, const String& prompt, String& value) {
  if (InputQueryHook()) return InputQueryHook()(caption, prompt, value);
  bool ok = false;
  const QString answer = QInputDialog::getText(nullptr, ToQString(caption), ToQString(prompt), QLineEdit::Normal,
                                               ToQString(value), &ok);
  if (ok) value = FromQString(answer);
  return ok;
}

String InputBox(const String& caption, const String& prompt, const String& defaultValue) {
  String value = defaultValue;
  if (!InputQuery(caption, prompt, value)) return defaultValue;
  return value;
}

}  // namespace vt
