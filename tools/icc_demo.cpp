// icc_demo: an interactive custom control in a real window, for driving it with real input
// (xdotool under Xvfb, tests/xcheck/icc_xvfb.py). The control holds a target square (60 x 60 at
// (10, 10)) whose clicks are logged, and a vertical scroll bar (17 x 200 at (100, 0); range
// 0..100, page 10). Events go to stdout as they happen; commands come on stdin:
//   geom    "target x y w h" and "bar x y w h" in screen coordinates
//   state   "state position=P changes=N"
//   quit
// Events: "click", "dblclick" (the target's AreaClick and AreaDblClick).
#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "Libraries/CInteractiveCustomControl.h"
#include "Libraries/CoreLibrary.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"

using namespace vt;

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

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

std::string ScreenRectText(TControl* c, const TRect& r) {
  const TPoint p = c->ClientToScreen({r.Left, r.Top});
  return std::to_string(p.X) + " " + std::to_string(p.Y) + " " + std::to_string(r.Width()) + " " + std::to_string(r.Height());
}

}  // namespace

int main(int argc, char** argv) {
  InitRuntime();
  InitCoreLibrary();
  InitGuiLibrary(argc, argv);
  {
    auto* form = new TForm(Application);
    form->SetBorderStyle(bsNone);
    form->SetBounds(30, 30, 160, 220);
    auto* control = new TDemoControl(form);
    control->SetBounds(10, 10, 130, 200);
    control->SetParent(form);
    form->Show();
    Application->ProcessMessages();

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
      char buf[512];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        QApplication::exit(0);
        return;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (line == "geom") {
          Say("target " + ScreenRectText(control, TRect(10, 10, 70, 70)));
          Say("bar " + ScreenRectText(control, TRect(100, 0, 117, 200)));
        } else if (line == "state") {
          Say("state position=" + std::to_string(control->Bar ? control->Bar->Position() : -1) +
              " changes=" + std::to_string(control->Changes));
        } else if (line == "quit") {
          QApplication::exit(0);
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
