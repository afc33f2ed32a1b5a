// spell_demo: a window with a spell-checking "97" edit for driving its context menu with real
// input (xdotool under Xvfb, tests/xcheck/spell_xvfb.py). A small checker is registered for the
// application's language: it rejects "helo" (suggesting "hello" and "halo") and accepts every
// other word. Commands come on stdin:
//   geom        "edit x y w h" (screen), "word x y" (a screen point inside the "e" of "helo")
//   text        "text <the edit's text>"
//   popup       "popup x y w h" of the open menu, or "popup -"
//   undo        undoes the edit's last change
//   shot PATH   the screen as a 24-bit BMP
//   quit
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UEditControlHelpers.h"
#include "Libraries/UMultiLang.h"
#include "Libraries/UPellinComps.h"
#include "SpellCheck/USpellCheck.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/StringsBase.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string RectText(int x, int y, int w, int h) {
  return std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " + std::to_string(h);
}

class TDemoChecker : public TSpellChecker {
 public:
  using TSpellChecker::TSpellChecker;
  bool CheckWord(const String& word) override { return word != u"helo"; }
  void GetSuggestions(const String& word, TStrings* list) override {
    if (word == u"helo") {
      list->Add(u"hello");
      list->Add(u"halo");
    }
  }
  void AddWord(const String&) override {}
  void ClearPersonalDictionary() override {}
  String GetPersonalDictionaryLocation() override { return Location(); }
};

}  // namespace

int main(int argc, char** argv) {
  InitRuntime();
  InitCoreLibrary();
  InitGuiLibrary(argc, argv);
  RegisterSpellCheckerClass(AppLanguageID(), SpellCheckerClassOf<TDemoChecker>(), u"/tmp");
  {
    auto* form = new TForm(Application);
    form->SetBorderStyle(bsNone);
    form->SetBounds(40, 40, 300, 80);
    auto* edit = new TEdit97(form);
    edit->SetParent(form);
    edit->SetBounds(20, 20, 240, 24);
    edit->SetText(u"le helo ici");
    edit->SetSpellCheck(true);
    form->Show();
    Application->ProcessMessages();

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
      char buf[512];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        Application->Terminate();
        QApplication::quit();
        return;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (line == "geom") {
          const TPoint e = edit->ClientToScreen({0, 0});
          Say("edit " + RectText(e.X, e.Y, edit->Width(), edit->Height()));
          const TPoint c = EditPosFromChar(edit, 4);
          const TPoint w = edit->ClientToScreen({c.X + 2, c.Y + 5});
          Say("word " + std::to_string(w.X) + " " + std::to_string(w.Y));
        } else if (line == "text") {
          Say("text " + ToUTF8(edit->Text()));
        } else if (line == "popup") {
          QWidget* w = QApplication::activePopupWidget();
          Say(w ? "popup " + RectText(w->x(), w->y(), w->width(), w->height()) : "popup -");
        } else if (line == "undo") {
          edit->Undo();
        } else if (line.rfind("shot ", 0) == 0) {
          const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
          TBitmap bmp;
          bmp.SetImage(shot.convertToFormat(QImage::Format_BGR888));
          bmp.SaveToFile(U(line.substr(5)));
        } else if (line == "quit") {
          Application->Terminate();
          QApplication::quit();
          return;
        }
        Say("end");
      }
    });
    Say("ready");
    QApplication::exec();
    delete form;
  }
  FiniGuiLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
