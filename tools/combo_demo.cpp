// combo_demo: two fast combo boxes of 100 items on a window and a second window, for driving the
// drop-down with real input (xdotool under Xvfb, tests/xcheck/combo_xvfb.py). Events go to
// stdout as they happen; commands come on stdin, one per line:
//   geom            "box N x y w h" for both boxes and "other x y w h" (screen coordinates)
//   state           "state N index=I dropped=0|1 focus=0|1 list=I|- top=T|- form=x y w h|-" per box
//   shot PATH       the screen as a 24-bit BMP
//   quit
// Events: "change N I", "dropdown N", "canceldropdown N", "enter N", "exit N".
//   combo_demo [--low]   (--low puts the window at the bottom of the screen)
#include <string>

#include "DemoCommandLoop.h"
#include "Libraries/CFastComboBox.h"
#include "Libraries/UPopupListBox.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/Unicode.h"

using namespace vt;
using namespace demo;

namespace {

TFastComboBox* MakeBox(TForm* form, int n, int32_t left) {
  auto* box = new TFastComboBox(form);
  box->SetBounds(left, 10, 180, 21);
  box->SetParent(form);
  box->BeginUpdate();
  for (int i = 0; i < 100; ++i) box->Items()->Add(U("Item " + std::string(i < 10 ? "0" : "") + std::to_string(i)));
  box->SetItemIndex(0);
  box->EndUpdate();
  const std::string id = std::to_string(n);
  box->OnChange = [box, id](TObject*) { Say("change " + id + " " + std::to_string(box->ItemIndex())); };
  box->OnDropDown = [id](TObject*) { Say("dropdown " + id); };
  box->OnCancelDropDown = [id](TObject*) { Say("canceldropdown " + id); };
  box->OnEnter = [id](TObject*) { Say("enter " + id); };
  box->OnExit = [id](TObject*) { Say("exit " + id); };
  return box;
}

}  // namespace

int main(int argc, char** argv) {
  const bool low = argc > 1 && std::string(argv[1]) == "--low";
  return RunGuiDemo(argc, argv, [&] {
    const TRect work = Screen->WorkAreaRect();
    auto* main = new TForm(Application);
    main->SetBorderStyle(bsNone);
    main->SetBounds(20, low ? work.Bottom - 60 : 20, 400, 60);
    TFastComboBox* boxes[2] = {MakeBox(main, 1, 10), MakeBox(main, 2, 200)};
    auto* other = new TForm(Application);
    other->SetBorderStyle(bsNone);
    other->SetBounds(450, 20, 150, 100);
    other->Show();
    main->Show();
    Application->ProcessMessages();
    boxes[0]->SetFocus();

    TDemoCommandLoop loop(
        {{"geom",
          [&](const std::string&) {
            for (int i = 0; i < 2; ++i) Say("box " + std::to_string(i + 1) + " " + ScreenRectText(boxes[i]));
            Say("other " + ScreenRectText(other));
          }},
         {"state",
          [&](const std::string&) {
            for (int i = 0; i < 2; ++i) {
              TFastComboBox* b = boxes[i];
              TPopupListBox* list = b->DropDownList();
              Say("state " + std::to_string(i + 1) + " index=" + std::to_string(b->ItemIndex()) + " dropped=" +
                  (b->DroppedDown() ? "1" : "0") + " focus=" + (b->Focused() ? "1" : "0") +
                  " list=" + (list ? std::to_string(list->ItemIndex()) : "-") +
                  " top=" + (list ? std::to_string(list->TopIndex()) : "-") +
                  " form=" + (b->DropDownForm() ? ScreenRectText(b->DropDownForm()) : "-"));
            }
          }},
         {"shot", SaveScreen}},
        [] {
          Application->Terminate();
          QApplication::exit(0);
        });
    loop.Run();
    delete other;
    delete main;
  });
}
