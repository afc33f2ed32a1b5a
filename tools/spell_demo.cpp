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
#include <string>

#include "DemoCommandLoop.h"
#include "Libraries/UEditControlHelpers.h"
#include "Libraries/UMultiLang.h"
#include "Libraries/UPellinComps.h"
#include "SpellCheck/USpellCheck.h"
#include "platform/rtl/StringsBase.h"
#include "platform/rtl/Unicode.h"

using namespace vt;
using namespace demo;

namespace {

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
  return RunGuiDemo(argc, argv, [&] {
    RegisterSpellCheckerClass(AppLanguageID(), SpellCheckerClassOf<TDemoChecker>(), u"/tmp");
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

    TDemoCommandLoop loop(
        {{"geom",
          [&](const std::string&) {
            Say("edit " + ScreenRectText(edit));
            const TPoint c = EditPosFromChar(edit, 4);
            const TPoint w = edit->ClientToScreen({c.X + 2, c.Y + 5});
            Say("word " + std::to_string(w.X) + " " + std::to_string(w.Y));
          }},
         {"text", [&](const std::string&) { Say("text " + ToUTF8(edit->Text())); }},
         {"popup", SayPopup},
         {"undo", [&](const std::string&) { edit->Undo(); }},
         {"shot", SaveScreen}},
        [] {
          Application->Terminate();
          QApplication::quit();
        });
    loop.Run();
    delete form;
  });
}
