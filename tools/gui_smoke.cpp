// gui_smoke: opens a real window with a custom control that paints a known pattern, waits
// until the window system shows it, grabs the screen and writes it as a 24-bit BMP. The smoke
// test runs it under xvfb-run and checks the screenshot pixel by pixel.
//   gui_smoke <output.bmp>   (prints "control at X Y W H" in screen coordinates)
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <cstdio>

#include "Libraries/CoreLibrary.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

namespace {

// Left half red, right half blue, a raised edge around the whole and a green diagonal.
class TPatternControl : public TCustomControl {
 public:
  using TCustomControl::TCustomControl;
  int Paints = 0;
  void Paint() override {
    ++Paints;
    TCanvas* c = Canvas();
    c->Brush()->SetColor(clRed);
    c->FillRect(Rect(0, 0, Width() / 2, Height()));
    c->Brush()->SetColor(clBlue);
    c->FillRect(Rect(Width() / 2, 0, Width(), Height()));
    c->Pen()->SetColor(clLime);
    c->MoveTo(10, 10);
    c->LineTo(40, 40);
    TRect r = ClientRect();
    DrawEdge(c, r, EDGE_RAISED, BF_RECT);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gui_smoke output.bmp\n");
    return 2;
  }
  InitRuntime();
  InitCoreLibrary();
  InitGuiLibrary(argc, argv);
  int rc = 1;
  {
    TForm* form = new TForm(Application);
    form->SetBorderStyle(bsNone);
    form->SetBounds(50, 40, 200, 120);
    form->SetColor(clBtnFace);
    auto* control = new TPatternControl(form);
    control->SetBounds(20, 10, 160, 100);
    control->SetParent(form);
    form->Show();
    QElapsedTimer t;
    t.start();
    while ((control->Paints == 0 || t.elapsed() < 500) && t.elapsed() < 10000) Application->HandleMessage(50);
    const TPoint at = control->ClientToScreen({0, 0});
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    TBitmap bmp;
    bmp.SetImage(shot.convertToFormat(QImage::Format_BGR888));
    bmp.SaveToFile(U(argv[1]));
    std::printf("control at %d %d %d %d paints %d\n", at.X, at.Y, control->Width(), control->Height(), control->Paints);
    rc = control->Paints > 0 ? 0 : 1;
    delete form;
  }
  FiniGuiLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return rc;
}
