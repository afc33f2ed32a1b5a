// pellin_demo: a window of "97" components (main menu, tool bar with a drop-down button, bit
// button, label) for driving them with real input (xdotool under Xvfb,
// tests/xcheck/pellin_xvfb.py). Events go to stdout as they happen; commands come on stdin:
//   geom        "bar x y w h" (the File item), "tool N x y w h" per button, "ok x y w h",
//               "form x y w h" (screen coordinates)
//   popup       "popup x y w h" of the open menu, or "popup -"
//   shot PATH   the screen as a 24-bit BMP
//   quit
// Events: "click ok", "menu <caption>", "toolclick 1", "loop 2301", "loop 2302".
#include <QApplication>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QSocketNotifier>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "Libraries/CoreLibrary.h"
#include "Libraries/UPellinComps.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string RectText(const QRect& r) {
  return std::to_string(r.x()) + " " + std::to_string(r.y()) + " " + std::to_string(r.width()) + " " + std::to_string(r.height());
}

class TDemoForm : public TForm {
 public:
  using TForm::TForm;
  void WndProc(TMessage& m) override {
    if (m.Msg == WM_ENTERMENULOOP97 || m.Msg == WM_EXITMENULOOP97) Say("loop " + std::to_string(m.Msg));
    TForm::WndProc(m);
  }
};

TMenuItem* MenuItem(TComponent* owner, TMenuItem* parent, const String& caption) {
  auto* i = new TMenuItem97(owner);
  i->SetCaption(caption);
  parent->Add(i);
  i->OnClick = [caption](TObject*) { Say("menu " + ToUTF8(caption)); };
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  InitRuntime();
  InitCoreLibrary();
  InitGuiLibrary(argc, argv);
  {
    auto* form = new TDemoForm(Application);
    form->SetBorderStyle(bsNone);
    form->SetBounds(20, 20, 360, 200);
    auto* menu = new TMainMenu97(form);
    TMenuItem* file = MenuItem(menu, menu->Items(), u"&File");
    MenuItem(menu, file, u"&Open");
    MenuItem(menu, file, u"-");
    MenuItem(menu, file, u"Quit")->SetEnabled(false);
    menu->SetLoading(true);
    menu->Loaded();
    menu->AttachTo(form);

    auto* bar = new TToolBar97(form);
    bar->SetParent(form);
    bar->SetBounds(0, 40, 360, 26);
    auto* b1 = new TToolButton(bar);
    b1->SetToolBar(bar);
    b1->OnClick = [](TObject*) { Say("toolclick 1"); };
    auto* b2 = new TToolButton(bar);
    b2->SetStyle(tbsDropDown);
    b2->SetToolBar(bar);
    auto* drop = new TPopupMenu97(form);
    drop->AddItem(u"First", u"", [](TObject*) { Say("menu First"); });
    drop->AddItem(u"Second", u"", [](TObject*) { Say("menu Second"); });
    b2->SetDropdownMenu(drop);

    auto* ok = new TBitBtn97(form);
    ok->SetParent(form);
    ok->SetBounds(20, 100, 100, 30);
    ok->SetCaption(u"!OK");
    ok->SetGlyphStandard(u"sb_agence");
    ok->OnClick = [](TObject*) { Say("click ok"); };

    auto* label = new TLabel97(form);
    label->SetParent(form);
    label->SetBounds(150, 105, 100, 20);
    label->SetCaption(u"!A label");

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
          auto* qbar = static_cast<QMenuBar*>(menu->MenuBar());
          const QRect item = qbar->actionGeometry(qbar->actions().at(0));
          Say("bar " + RectText(QRect(qbar->mapToGlobal(item.topLeft()), item.size())));
          for (int i = 0; i < bar->ButtonCount(); ++i) {
            const TRect r = bar->Buttons(i)->BoundsRect();
            const TPoint p = bar->ClientToScreen({r.Left, r.Top});
            Say("tool " + std::to_string(i + 1) + " " + RectText(QRect(p.X, p.Y, r.Width(), r.Height())));
          }
          const TPoint p = ok->ClientToScreen({0, 0});
          Say("ok " + RectText(QRect(p.X, p.Y, ok->Width(), ok->Height())));
          const TPoint f = form->ClientToScreen({0, 0});
          Say("form " + RectText(QRect(f.X, f.Y, form->Width(), form->Height())));
        } else if (line == "popup") {
          QWidget* w = QApplication::activePopupWidget();
          Say(w ? "popup " + RectText(w->geometry()) : "popup -");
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
