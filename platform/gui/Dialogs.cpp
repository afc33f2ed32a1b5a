/*
 * Maps the platform's dialog components onto Qt dialogs. The open, input and print dialogs are
 * built anew for each call, filled from the component's fields or the arguments, run until
 * answered, and read back only when the user accepts. The find dialog instead keeps one modeless
 * window between calls, and its widgets write straight into the component's fields. Each of these
 * dialogs first looks at a hook held in a function-local static; a hook that is set replaces the
 * Qt dialog altogether.
 */
#include "platform/gui/Dialogs.h"

#include <QFileDialog>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QLineEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <QStringList>
#include <QTranslator>

#include <memory>

#include "Libraries/UMultiLang.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS(TOpenDialog, TComponent)
VT_IMPLEMENT_CLASS(TSaveDialog, TOpenDialog)
VT_IMPLEMENT_CLASS(TFindDialog, TComponent)
VT_IMPLEMENT_CLASS(TPrintDialog, TComponent)

std::function<bool(TOpenDialog*, std::vector<String>&)>& TOpenDialog::ExecuteHook() {
  // Created on the first call and handed out by reference, so assigning to the result sets the
  // hook; an empty function tests false and leaves the real dialog in use.
  static std::function<bool(TOpenDialog*, std::vector<String>&)> hook;
  return hook;
}

namespace {

// A text a dialog shows: its own (the source texts are French) or one given to it, through the
// translation layer as every other text shown (a text that begins with "!" shows without it).
QString Shown(const String& text) { return ToQString(TranslateAppText(text)); }

// The patterns of a filter part, blank-separated as Qt wants them; "*.*" (every file on the
// original platform, but only names with a dot here) becomes "*".
QStringList FilterPatterns(const QString& text) {
  QStringList patterns;
  // A run of separators counts as one, so "*.txt; *.doc" gives two patterns and no empty one.
  for (const QString& p : text.split(QRegularExpression(QStringLiteral("[;,\\s]+")), Qt::SkipEmptyParts))
    patterns << (p == QStringLiteral("*.*") ? QStringLiteral("*") : p);
  return patterns;
}

}  // namespace

void FollowLanguageInQtTexts() {
  // Qt keeps only a pointer to an installed translator, so this static owns it for as long as it
  // is installed.
  static std::unique_ptr<QTranslator> installed;
  static int32_t shown = -1;
  const int32_t wanted = GetThreadLangID();
  // Without an application object the call leaves before shown is recorded, so a later call still
  // does the work.
  if (wanted == shown || !QCoreApplication::instance()) return;
  // Recorded before the load is tried: a language without a catalogue is then not searched for
  // again at each dialog.
  shown = wanted;
  if (installed) {
    QCoreApplication::removeTranslator(installed.get());
    installed.reset();
  }
  auto catalogue = std::make_unique<QTranslator>();
  const QLocale language(ToQString(LangIDToIETF(wanted)).replace(u'-', u'_'));
  // Qt looks for the most specific name first, such as qtbase_fr_FR, then qtbase_fr. If nothing
  // loads, the new translator is dropped on return and installed stays empty.
  if (catalogue->load(language, QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
      QCoreApplication::installTranslator(catalogue.get()))
    installed = std::move(catalogue);
}

String TOpenDialog::QtFilter(const String& filter) {
  // Qt takes a filter's patterns from the parenthesis that ends its text, and only from there: a
  // description that already ends in its own list of the patterns gives that list in Qt's form,
  // any other description gets the patterns appended.
  const QStringList parts = ToQString(filter).split(u'|');
  QStringList out;
  // Takes the parts in pairs, description then patterns. A last description without patterns is
  // left out, and an empty filter gives an empty text.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QStringList patterns = FilterPatterns(parts[i + 1]);
    QString desc = parts[i].trimmed();
    if (desc.endsWith(u')')) {
      const qsizetype open = desc.lastIndexOf(u'(');
      // For "Text (*.txt)|*.txt" the size is 12 and open is 5, so mid(6, 5) reads "*.txt"; it
      // equals the patterns and the description is cut to "Text". "Images (old)|*.bmp" does not
      // match and keeps its parenthesis.
      if (open >= 0 && FilterPatterns(desc.mid(open + 1, desc.size() - open - 2)) == patterns) desc = desc.left(open).trimmed();
    }
    out << desc + QStringLiteral(" (") + patterns.join(u' ') + u')';
  }
  return FromQString(out.join(QStringLiteral(";;")));
}

// Stores an accepted answer, whether it came from the hook or from Qt. FileName is the first of
// the files, and an empty list clears both.
void TOpenDialog::TakeResult(const std::vector<String>& files) {
  FFiles = files;
  FFileName = files.empty() ? String() : files.front();
  if (FSave && !FDefaultExt.empty() && !FFileName.empty() && ExtractFileExt(FFileName).empty()) {
    // With the default extension "txt" or ".txt", the name "rapport" becomes "rapport.txt". The
    // list is then rebuilt from that name so that Files and FileName agree.
    FFileName += (FDefaultExt[0] == u'.' ? String() : String(u".")) + FDefaultExt;
    FFiles = {FFileName};
  }
}

bool TOpenDialog::Execute() {
  std::vector<String> files;
  if (ExecuteHook()) {
    // A refusal returns before TakeResult, so the previous file names remain, as they do when the
    // user cancels the Qt dialog.
    if (!ExecuteHook()(this, files)) return false;
    TakeResult(files);
    return true;
  }
  QWidget* parent = nullptr;
  if (Screen && Screen->ActiveForm()) parent = Screen->ActiveForm()->Widget();
  // Comes before the dialog is built, so that the texts Qt gives it are already in the current
  // language.
  FollowLanguageInQtTexts();
  QFileDialog dlg(parent, Shown(!FTitle.empty() ? FTitle : FSave ? String(u"Enregistrer sous") : String(u"Ouvrir")),
                  ToQString(FInitialDir));
  const QStringList filters = ToQString(QtFilter(FFilter)).split(QStringLiteral(";;"), Qt::SkipEmptyParts);
  if (!filters.isEmpty()) {
    dlg.setNameFilters(filters);
    // FilterIndex counts from 1 and the list from 0: index 2 selects filters[1]. An index out of
    // range leaves the choice to Qt.
    if (FFilterIndex >= 1 && FFilterIndex <= filters.size()) dlg.selectNameFilter(filters[FFilterIndex - 1]);
  }
  if (FSave) {
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    // Qt asks before overwriting by default, so the option is set when the prompt was not
    // requested.
    if (!(FOptions & ofOverwritePrompt)) dlg.setOption(QFileDialog::DontConfirmOverwrite);
  } else {
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    // Multiple selection is tested first because ExistingFiles also demands that the files exist,
    // whatever ofFileMustExist says.
    dlg.setFileMode((FOptions & ofAllowMultiSelect) ? QFileDialog::ExistingFiles
                    : (FOptions & ofFileMustExist) ? QFileDialog::ExistingFile
                                                   : QFileDialog::AnyFile);
  }
  dlg.setLabelText(QFileDialog::Accept, Shown(FSave ? u"Enregistrer" : u"Ouvrir"));
  dlg.setLabelText(QFileDialog::Reject, Shown(u"Annuler"));
  dlg.setLabelText(QFileDialog::LookIn, Shown(u"Regarder dans :"));
  dlg.setLabelText(QFileDialog::FileName, Shown(u"Nom du fichier :"));
  dlg.setLabelText(QFileDialog::FileType, Shown(u"Type de fichier :"));
  if (!FDefaultExt.empty()) dlg.setDefaultSuffix(ToQString(FDefaultExt));
  if (!FFileName.empty()) dlg.selectFile(ToQString(FFileName));
  if (dlg.exec() != QDialog::Accepted) return false;
  for (const QString& f : dlg.selectedFiles()) files.push_back(FromQString(f));
  // indexOf gives -1 when the filter is not in the list, so the stored index is then 0; otherwise
  // it counts from 1 again.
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
  QInputDialog dlg;
  dlg.setWindowTitle(Shown(caption));
  dlg.setLabelText(Shown(prompt));
  dlg.setOkButtonText(Shown(u"OK"));
  dlg.setCancelButtonText(Shown(u"Annuler"));
  dlg.setTextValue(ToQString(value));
  if (dlg.exec() != QDialog::Accepted) return false;
  // The only write to value on the Qt path, reached after acceptance, so cancelling leaves the
  // caller's text as it was.
  value = FromQString(dlg.textValue());
  return true;
}

String InputBox(const String& caption, const String& prompt, const String& defaultValue) {
  String value = defaultValue;
  // Returns defaultValue rather than value, so a hook that changes the text and then refuses has
  // no effect on the result.
  if (!InputQuery(caption, prompt, value)) return defaultValue;
  return value;
}

// ---- TFindDialog

std::function<void(TFindDialog*)>& TFindDialog::ExecuteHook() {
  static std::function<void(TFindDialog*)> hook;
  return hook;
}

// Deleting the window fires its destroyed handler, which still finds this object's fields alive.
// If the parent form deleted the window earlier, FWindow is already null and the delete does
// nothing.
TFindDialog::~TFindDialog() { delete static_cast<QDialog*>(FWindow); }

void TFindDialog::SetFindText(const String& v) {
  FFindText = v;
  // The window has a single line edit, so a search by type finds it. Its textChanged handler
  // stores the same text in FFindText again.
  if (auto* dlg = static_cast<QDialog*>(FWindow))
    if (auto* edit = dlg->findChild<QLineEdit*>()) edit->setText(ToQString(v));
}

void TFindDialog::Find() {
  // The "Find next" button and direct callers share this path. The flag stays in FOptions
  // afterwards.
  FOptions |= frFindNext;
  if (OnFind) OnFind(this);
}

void TFindDialog::CloseDialog() {
  // Hides the window without deleting it, so the next Execute can show it again.
  if (auto* dlg = static_cast<QDialog*>(FWindow)) dlg->hide();
}

bool TFindDialog::Execute() {
  if (ExecuteHook()) {
    ExecuteHook()(this);
    return true;
  }
  QWidget* parent = (Screen && Screen->ActiveForm()) ? Screen->ActiveForm()->Widget() : nullptr;
  auto* dlg = static_cast<QDialog*>(FWindow);
  // The window stays above its parent, so another active form needs a new window. The delete runs
  // the destroyed handler, which clears FWindow before the new pointer is stored below.
  if (dlg && dlg->parentWidget() != parent) {
    delete dlg;
    dlg = nullptr;
  }
  if (!dlg) {
    dlg = new QDialog(parent);
    dlg->setWindowTitle(Shown(u"Rechercher"));
    auto* edit = new QLineEdit(dlg);
    auto* matchCase = new QCheckBox(Shown(u"Respecter la casse"), dlg);
    // Keep "up" created before "down": the lookup below relies on child order, with radios[0] up
    // and radios[1] down. Sharing one parent also makes the two exclusive.
    auto* up = new QRadioButton(Shown(u"Vers le haut"), dlg);
    auto* down = new QRadioButton(Shown(u"Vers le bas"), dlg);
    auto* next = new QPushButton(Shown(u"Suivant"), dlg);
    auto* cancel = new QPushButton(Shown(u"Annuler"), dlg);
    next->setDefault(true);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(Shown(u"Rechercher :"), dlg));
    row->addWidget(edit);
    row->addWidget(next);
    auto* options = new QHBoxLayout;
    options->addWidget(matchCase);
    options->addWidget(up);
    options->addWidget(down);
    options->addStretch();
    options->addWidget(cancel);
    auto* all = new QVBoxLayout(dlg);
    all->addLayout(row);
    all->addLayout(options);
    QObject::connect(edit, &QLineEdit::textChanged, dlg, [this](const QString& t) { FFindText = FromQString(t); });
    QObject::connect(matchCase, &QCheckBox::toggled, dlg, [this](bool on) {
      FOptions = on ? (FOptions | frMatchCase) : (FOptions & ~static_cast<TFindOptions>(frMatchCase));
    });
    // Only "down" is watched: choosing "up" unchecks it, and that clears frDown.
    QObject::connect(down, &QRadioButton::toggled, dlg, [this](bool on) {
      FOptions = on ? (FOptions | frDown) : (FOptions & ~static_cast<TFindOptions>(frDown));
    });
    QObject::connect(next, &QPushButton::clicked, dlg, [this] { Find(); });
    QObject::connect(cancel, &QPushButton::clicked, dlg, &QDialog::hide);
    // The window belongs to the form it opened over as well: when that form goes first, Qt
    // deletes the window with it, and it must not be deleted again here.
    QObject::connect(dlg, &QObject::destroyed, [this] { FWindow = nullptr; });
    FWindow = dlg;
  }
  auto* edit = dlg->findChild<QLineEdit*>();
  edit->setText(ToQString(FFindText));
  const QList<QCheckBox*> checks = dlg->findChildren<QCheckBox*>();
  checks.front()->setChecked(FOptions & frMatchCase);
  checks.front()->setVisible(!(FOptions & frHideMatchCase));
  const QList<QRadioButton*> radios = dlg->findChildren<QRadioButton*>();
  // Qt refuses to uncheck the selected button of an exclusive pair, so when frDown is off it is
  // checking "up" on the next line that switches "down" off. Both calls are needed.
  radios[1]->setChecked(FOptions & frDown);
  radios[0]->setChecked(!(FOptions & frDown));
  for (QRadioButton* r : radios) r->setVisible(!(FOptions & frHideUpDown));
  // Show returns at once; raising and activating matter when the window was already open behind
  // another.
  dlg->show();
  dlg->raise();
  dlg->activateWindow();
  edit->setFocus();
  return true;
}

// ---- TPrintDialog

std::function<bool(TPrintDialog*)>& TPrintDialog::ExecuteHook() {
  static std::function<bool(TPrintDialog*)> hook;
  return hook;
}

bool TPrintDialog::Execute() {
  if (ExecuteHook()) return ExecuteHook()(this);
  // Declared before the dialog, which works on it through a pointer, so it outlives the dialog.
  QPrinter printer;
  if (!FPrinterName.empty()) printer.setPrinterName(ToQString(FPrinterName));
  printer.setCopyCount(std::max(1, FCopies));
  // A first page of 0 leaves the range unset. The last page is never below the first: from 3 to 0
  // becomes 3 to 3.
  if (FFromPage > 0) printer.setFromTo(FFromPage, std::max(FFromPage, FToPage));
  QWidget* parent = (Screen && Screen->ActiveForm()) ? Screen->ActiveForm()->Widget() : nullptr;
  FollowLanguageInQtTexts();
  QPrintDialog dlg(&printer, parent);
  dlg.setMinMax(FMinPage, FMaxPage);
  QAbstractPrintDialog::PrintDialogOptions options = QAbstractPrintDialog::PrintShowPageSize;
  if (FOptions & poPageNums) options |= QAbstractPrintDialog::PrintPageRange;
  if (FOptions & poSelection) options |= QAbstractPrintDialog::PrintSelection;
  if (FOptions & poPrintToFile) options |= QAbstractPrintDialog::PrintToFile;
  dlg.setOptions(options);
  if (FPrintRange == prPageNums) dlg.setPrintRange(QAbstractPrintDialog::PageRange);
  if (dlg.exec() != QDialog::Accepted) return false;
  // The printer object ends with this call, so the name, copies and range kept in the fields are
  // what the caller prints with.
  FPrinterName = FromQString(printer.printerName());
  FCopies = printer.copyCount();
  switch (dlg.printRange()) {
    case QAbstractPrintDialog::PageRange:
      FPrintRange = prPageNums;
      FFromPage = printer.fromPage();
      FToPage = printer.toPage();
      break;
    case QAbstractPrintDialog::Selection: FPrintRange = prSelection; break;
    // Leaves FFromPage and FToPage as they were; only a page range choice updates them.
    default: FPrintRange = prAllPages; break;
  }
  return true;
}

}  // namespace vt
