// ScaleControlsBench: the scale bench of the controls, the viewers and the text editor (see
// ScaleSupport.h for the table, the sizes and the bounds). Every row runs offscreen in a child
// process of its own, which starts the widget set itself (the table forks before anything of Qt
// exists), beside a Qt widget doing the same work (QScintilla alone for the editor).
//
//     build-rel/bench/bench_ScaleControlsBench [--filter=text] [--scale=f] [--sizes=k] [--timeout=s]
#include <QApplication>
#include <QKeyEvent>
#include <cstdlib>
#include <string>

#include "ScaleSupport.h"
#include "Libraries/CoreLibrary.h"
#include "Libraries/UStdDlgs.h"
#include "app/AnalyzerLibraries.h"
#include "app/FSearchReplaceForm.h"
#include "app/FTextEdit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "tools/WindowDriving.h"

#define slots Q_SLOTS
#define signals Q_SIGNALS
#include <Qsci/qsciscintilla.h>
#undef slots
#undef signals

namespace vt {
namespace {

using bench::scale::TBound;
using bench::scale::TRow;
using bench::scale::TRun;

// The libraries and the application object, once per child process.
void StartGui() {
  static bool started = false;
  if (started) return;
  started = true;
  static int argc = 1;
  static char name[] = "bench_ScaleControlsBench";
  static char* argv[] = {name, nullptr};
  StartAnalyzerLibraries(argc, argv);
  SetSilentDialogs(true);
}

// ---- the text editor

// A text of about n characters: lines of 60 to 90 characters (an accented letter in each, so that
// no line is plain ASCII) with CR LF breaks, or one line when `oneLine`. The word "needle" stands
// at `needleAt` (a fraction of the text) when that is not negative.
String EditorText(size_t n, bool oneLine, double needleAt = -1) {
  static const char16_t* const kWords[] = {u"erreur", u"d\u00E9lai", u"connexion", u"module", u"adresse", u"valeur", u"trace"};
  String s;
  s.reserve(n + 16);
  size_t lineStart = 0, k = 0;
  const size_t needle = needleAt < 0 ? String::npos : static_cast<size_t>(needleAt * static_cast<double>(n));
  while (s.size() < n) {
    if (needle != String::npos && s.size() >= needle && s.find(u"needle") == String::npos) s += u"needle ";
    s += kWords[k++ % 7];
    s += u' ';
    if (!oneLine && s.size() - lineStart > 60 + k % 31) {
      s += u"\r\n";
      lineStart = s.size();
    }
  }
  return s;
}

TTextEdit* OpenEditor(const String& text) {
  StartGui();
  TTextEdit* form = TextEditForm();
  form->SetupEditor(text, u"details.txt");
  form->Show();
  drive::Pump();
  return form;
}

QsciScintilla* OpenScintilla(const String& text) {
  StartGui();
  auto* e = new QsciScintilla();
  e->setUtf8(true);
  e->resize(934, 600);
  e->show();
  const std::string bytes = ToUTF8(text);
  e->SendScintilla(QsciScintillaBase::SCI_SETTEXT, 0UL, bytes.c_str());
  drive::Pump();
  return e;
}

void TypeKeys(QWidget* w, int count, const std::function<void()>& idle) {
  for (int i = 0; i < count; ++i) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    QApplication::sendEvent(w, &release);
    QApplication::processEvents();
    if (idle) idle();
  }
}

constexpr int kKeys = 10;

void AddEditorRows(bench::scale::TScaleTable& table) {
  for (const bool oneLine : {false, true}) {
    const std::string shape = oneLine ? "one line" : "lines of 60-90";
    const size_t base = oneLine ? 50000 : 200000;
    table.Add({"TTextEdit load (SetupEditor)", shape, TBound::Linear, base,
               [oneLine](TRun& r) {
                 const String text = EditorText(r.N, oneLine);
                 StartGui();
                 TTextEdit* form = TextEditForm();
                 r.Start();
                 form->SetupEditor(text, u"details.txt");
                 r.Stop();
                 r.Check(form->SynEdit->TextLength() == static_cast<int32_t>(text.size()), "length");
               },
               "QScintilla SCI_SETTEXT",
               [oneLine](TRun& r) {
                 const String text = EditorText(r.N, oneLine);
                 StartGui();
                 QsciScintilla e;
                 e.setUtf8(true);
                 r.Start();
                 const std::string bytes = ToUTF8(text);
                 e.SendScintilla(QsciScintillaBase::SCI_SETTEXT, 0UL, bytes.c_str());
                 r.Stop();
               },
               "chars"});
    // Ten keys typed at the end, each with the window's idle pass: one key costs the same at any
    // size of the text, so ten keys on 100 times the text stay within a linear bound only when
    // no key walks the text.
    table.Add({"TTextEdit type 10 keys at the end + UpdateActions", shape, TBound::Linear, base,
               [oneLine](TRun& r) {
                 TTextEdit* form = OpenEditor(EditorText(r.N, oneLine));
                 form->SynEdit->SetCaretPos(form->SynEdit->TextLength());
                 form->UpdateActions();
                 r.Start();
                 TypeKeys(form->SynEdit->Widget(), kKeys, [form] { form->UpdateActions(); });
                 r.Stop();
                 r.Check(form->SynEdit->TextLength() == static_cast<int32_t>(EditorText(r.N, oneLine).size()) + kKeys, "typed");
               },
               "QScintilla keys",
               [oneLine](TRun& r) {
                 QsciScintilla* e = OpenScintilla(EditorText(r.N, oneLine));
                 e->SendScintilla(QsciScintillaBase::SCI_DOCUMENTEND);
                 r.Start();
                 TypeKeys(e, kKeys, nullptr);
                 r.Stop();
                 delete e;
               },
               "chars"});
    // The window's idle pass (the action states) with the caret at the end: it looks at the caret
    // and the selection only, so it costs the same at any size of the text.
    table.Add({"TTextEdit 100 idle passes (UpdateActions), caret at the end", shape, TBound::Constant, base,
               [oneLine](TRun& r) {
                 TTextEdit* form = OpenEditor(EditorText(r.N, oneLine));
                 form->SynEdit->SetCaretPos(form->SynEdit->TextLength());
                 r.Start();
                 for (int i = 0; i < 100; ++i) form->UpdateActions();
                 r.Stop();
                 r.Check(!form->ACCopy->Enabled(), "no selection");
               },
               "", nullptr, "chars"});
    for (const bool backwards : {false, true}) {
      for (const bool far : {false, true}) {
        // The caret in the middle; the match 2,000 characters away (near) or at the far end.
        const double needle = backwards ? (far ? 0.0 : -1) : (far ? 0.999 : -1);
        const std::string name = std::string("TTextEdit find ") + (backwards ? "backwards" : "next") +
                                 (far ? ", match at the far end" : ", match 2000 chars away");
        table.Add({name, shape, far ? TBound::Linear : TBound::Constant, base,
                   [oneLine, backwards, far, needle](TRun& r) {
                     String text = EditorText(r.N, oneLine, needle);
                     const size_t middle = text.size() / 2;
                     if (!far) text.replace(backwards ? middle - 2000 : middle + 2000, 6, u"needle");
                     TTextEdit* form = OpenEditor(text);
                     form->ACSearchExecute(nullptr);
                     TSearchReplaceForm* dialog = form->SearchReplaceForm();
                     dialog->EDSearch->SetText(u"needle");
                     dialog->RBSearchUpward->SetChecked(backwards);
                     form->SynEdit->SetCaretPos(static_cast<int32_t>(middle));
                     r.Start();
                     if (backwards)
                       dialog->ACSearchExecute(nullptr);
                     else
                       form->ACSearchNextExecute(nullptr);
                     form->UpdateActions();
                     r.Stop();
                     r.Check(form->SynEdit->SelText() == u"needle", "found");
                   },
                   "QScintilla findFirst",
                   [oneLine, backwards, far, needle](TRun& r) {
                     String text = EditorText(r.N, oneLine, needle);
                     const size_t middle = text.size() / 2;
                     if (!far) text.replace(backwards ? middle - 2000 : middle + 2000, 6, u"needle");
                     QsciScintilla* e = OpenScintilla(text);
                     const long at = static_cast<long>(ToUTF8(text.substr(0, middle)).size());
                     e->SendScintilla(QsciScintillaBase::SCI_GOTOPOS, static_cast<unsigned long>(at));
                     r.Start();
                     const bool found = e->findFirst(QStringLiteral("needle"), false, false, false, true, !backwards);
                     r.Stop();
                     r.Check(found, "found");
                     delete e;
                   },
                   "chars"});
      }
    }
    table.Add({"TTextEdit replace all (a word of each ten)", shape, TBound::Linear, base,
               [oneLine](TRun& r) {
                 TTextEdit* form = OpenEditor(EditorText(r.N, oneLine));
                 form->ACSearchExecute(nullptr);
                 TSearchReplaceForm* dialog = form->SearchReplaceForm();
                 dialog->EDSearch->SetText(u"module");
                 dialog->EDReplace->SetText(u"unit");
                 dialog->CBPromptReplace->SetChecked(false);
                 dialog->RBEntireScope->SetChecked(true);
                 r.Start();
                 dialog->ACReplaceAllExecute(nullptr);
                 form->UpdateActions();
                 r.Stop();
                 r.Check(form->SynEdit->EditorText().find(u"module") == String::npos, "replaced");
               },
               "QScintilla target replace loop",
               [oneLine](TRun& r) {
                 QsciScintilla* e = OpenScintilla(EditorText(r.N, oneLine));
                 r.Start();
                 e->beginUndoAction();
                 long from = 0;
                 for (;;) {
                   e->SendScintilla(QsciScintillaBase::SCI_SETTARGETRANGE, static_cast<unsigned long>(from), e->length());
                   const long at = e->SendScintilla(QsciScintillaBase::SCI_SEARCHINTARGET, 6UL, "module");
                   if (at < 0) break;
                   e->SendScintilla(QsciScintillaBase::SCI_REPLACETARGET, 4UL, "unit");
                   from = at + 4;
                 }
                 e->endUndoAction();
                 r.Stop();
                 delete e;
               },
               "chars"});
  }
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  // The children's settings, registry and private files in a folder of this run.
  char folder[] = "/tmp/scalecontrols-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) setenv(v, folder, 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  vt::bench::scale::TScaleTable table("controls");
  vt::AddEditorRows(table);
  const int result = table.Main(argc, argv);
  std::system((std::string("rm -rf '") + folder + "'").c_str());
  return result;
}
