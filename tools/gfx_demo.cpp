// gfx_demo: what the graphics layer draws, in real windows under Xvfb, for
// tests/xcheck/gfx_xvfb.py and for screenshots. Commands on stdin, one per line:
//   wait TEXT           the wait dialog shown with TEXT as its line: "wait x y w h" of the
//                       window and "label x y w h" of the line's label (screen coordinates)
//   labels TEXT         a window with two "97" labels 200 pixels wide showing TEXT, the first with
//                       word ellipsis: "label1 x y w h", "label2 x y w h"
//   picture PATH W H    a window whose image control stretches the graphic file PATH (any class
//                       the file name picks) over W x H pixels on white: "picture x y w h"
//   shot PATH           the screen as a 24-bit BMP
//   quit
#include <memory>
#include <string>

#include "DemoCommandLoop.h"
#include "Libraries/FProgressWait.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UGraphicFormatsUtils.h"
#include "Libraries/UPellinComps.h"
#include "platform/gui/ExtCtrls.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/Unicode.h"

using namespace vt;
using namespace demo;

int main(int argc, char** argv) {
  return RunGuiDemo(argc, argv, [&] {
    std::unique_ptr<TProgressWaitForm> wait;
    std::unique_ptr<TForm> labels, picture;
    TDemoCommandLoop loop(
        {{"wait",
          [&](const std::string& text) {
            wait = std::make_unique<TProgressWaitForm>(Application);
            wait->Execute(u"Attente", UTF8Decode(text), true);
            Application->ProcessMessages();
            Say("wait " + ScreenRectText(wait.get()));
            Say("label " + ScreenRectText(wait->LALibelle));
          }},
         {"labels",
          [&](const std::string& text) {
            labels = std::make_unique<TForm>(Application);
            labels->SetBorderStyle(bsNone);
            labels->SetColor(clWhite);
            labels->SetBounds(600, 20, 240, 80);
            for (int i = 0; i < 2; ++i) {
              auto* l = new TLabel97(labels.get());
              l->SetParent(labels.get());
              l->SetAutoSize(false);
              l->SetBounds(20, 10 + 30 * i, 200, 20);
              l->SetMultiLang(false);
              l->SetCaption(UTF8Decode(text));
              l->SetWordEllipsis(i == 0);
              l->SetParentFont(false);
              l->Font()->SetName(u"Arial");
              l->Font()->SetHeight(-15);
            }
            labels->Show();
            Application->ProcessMessages();
            for (int i = 0; i < 2; ++i) Say("label" + std::to_string(i + 1) + " " + ScreenRectText(labels->Controls(i)));
          }},
         {"picture",
          [&](const std::string& rest) {
            const size_t b2 = rest.rfind(' '), b1 = rest.rfind(' ', b2 - 1);
            const String path = UTF8Decode(rest.substr(0, b1));
            const int w = std::stoi(rest.substr(b1 + 1, b2 - b1 - 1)), h = std::stoi(rest.substr(b2 + 1));
            picture = std::make_unique<TForm>(Application);
            picture->SetBorderStyle(bsNone);
            picture->SetColor(clWhite);
            picture->SetBounds(20, 300, w + 20, h + 20);
            auto* image = new TImage(picture.get());
            image->SetParent(picture.get());
            image->SetBounds(10, 10, w, h);
            image->SetStretch(true);
            image->SetGraphic(LoadGraphicFromString(LoadStringFromFile(path), path));
            picture->Show();
            Application->ProcessMessages();
            Say("picture " + ScreenRectText(image));
          }},
         {"shot", SaveScreen}},
        [] {
          Application->Terminate();
          QApplication::exit(0);
        });
    loop.Run();
    wait.reset();
    labels.reset();
    picture.reset();
  });
}
