// icc_demo: an interactive custom control in a real window, for driving it with real input
// (xdotool under Xvfb, tests/xcheck/icc_xvfb.py). The control holds a target square (60 x 60 at
// (10, 10)) whose clicks are logged, and a vertical scroll bar (17 x 200 at (100, 0); range
// 0..100, page 10). Events go to stdout as they happen; commands come on stdin:
//   geom    "target x y w h" and "bar x y w h" in screen coordinates
//   state   "state position=P changes=N"
//   quit
// Events: "click", "dblclick" (the target's AreaClick and AreaDblClick).
#include <string>

#include "DemoCommandLoop.h"
#include "Libraries/CInteractiveCustomControl.h"
#include "platform/gui/Forms.h"

using namespace vt;
using namespace demo;

namespace {

class TDemoControl : public TInteractiveCustomControl {
 public:
  explicit TDemoControl(TComponent* owner) : TInteractiveCustomControl(owner) {}
  TICCSquareArea* Target = nullptr;
  TICCScrollBar* Bar = nullptr;
  int Changes = 0;

 protected:
  void RenderToCache(TCanvas*, TBMPWRRenderer*) override {
    FillRectFast(ClientRect(), clWindow);
    FillRectFast(TRect(10, 10, 70, 70), clBtnFace);
    Target = AddSquareArea(TRect(10, 10, 70, 70));
    if (!Bar) {
      Bar = AddVertScrollBar(TRect(100, 0, 117, 200));
      Bar->SetUndying(true);
      Bar->SetMax(100);
      Bar->SetPageSize(10);
      Bar->OnChange = [this](TObject*) {
        ++Changes;
        InvalidateBitmap();
      };
    }
  }
  void AreaClick(TICCArea* area) override {
    if (area == Target) Say("click");
  }
  void AreaDblClick(TICCArea* area) override {
    if (area == Target) Say("dblclick");
  }
};

}  // namespace

int main(int argc, char** argv) {
  return RunGuiDemo(argc, argv, [&] {
    auto* form = new TForm(Application);
    form->SetBorderStyle(bsNone);
    form->SetBounds(30, 30, 160, 220);
    auto* control = new TDemoControl(form);
    control->SetBounds(10, 10, 130, 200);
    control->SetParent(form);
    form->Show();
    Application->ProcessMessages();

    TDemoCommandLoop loop({{"geom",
                            [&](const std::string&) {
                              Say("target " + ScreenRectText(control, TRect(10, 10, 70, 70)));
                              Say("bar " + ScreenRectText(control, TRect(100, 0, 117, 200)));
                            }},
                           {"state",
                            [&](const std::string&) {
                              Say("state position=" + std::to_string(control->Bar ? control->Bar->Position() : -1) +
                                  " changes=" + std::to_string(control->Changes));
                            }}},
                          [] { QApplication::exit(0); });
    loop.Run();
    delete form;
  });
}
