// combo_demo: two fast combo boxes of 100 items on a window and a second window, for driving the
// drop-down with real input (xdotool under Xvfb, tests/xcheck/combo_xvfb.py). Events go to
// stdout as they happen; commands come on stdin, one per line:
//   geom            "box N x y w h" for both boxes and "other x y w h" (screen coordinates)
//   state           "state N index=I dropped=0|1 focus=0|1 list=I|- top=T|- form=x y w h|-" per box
//   shot PATH       the screen as a 24-bit BMP
//   quit
// Events: "change N I", "dropdown N", "canceldropdown N", "enter N", "exit N".
//   combo_demo [--low]   (--low puts the window at the bottom of the screen)
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "Libraries/CFastComboBox.h"
#include "Libraries/CoreLibrary.h"
#include "Libraries/UPopupListBox.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string RectText(const TRect& r) {
  return std::to_string(r.Left) + " " + std::to_string(r.Top) + " " + std::to_string(r.Width()) + " " + std::to_string(r.Height());
}

TRect ScreenRect(TControl* c) {
  const TPoint p = c->ClientToScreen({0, 0});
  return Bounds(p.X, p.Y, c->Width(), c->Height());
}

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
  InitRuntime();
  InitCoreLibrary();
  InitGuiLibrary(argc, argv);
  {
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

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
      char buf[512];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        Application->Terminate();
        QApplication::exit(0);
        return;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (line == "geom") {
          for (int i = 0; i < 2; ++i) Say("box " + std::to_string(i + 1) + " " + RectText(ScreenRect(boxes[i])));
          Say("other " + RectText(ScreenRect(other)));
        } else if (line == "state") {
          for (int i = 0; i < 2; ++i) {
            TFastComboBox* b = boxes[i];
            TPopupListBox* list = b->DropDownList();
            Say("state " + std::to_string(i + 1) + " index=" + std::to_string(b->ItemIndex()) + " dropped=" +
                (b->DroppedDown() ? "1" : "0") + " focus=" + (b->Focused() ? "1" : "0") +
                " list=" + (list ? std::to_string(list->ItemIndex()) : "-") +
                " top=" + (list ? std::to_string(list->TopIndex()) : "-") +
                " form=" + (b->DropDownForm() ? RectText(ScreenRect(b->DropDownForm())) : "-"));
          }
        } else if (line.rfind("shot ", 0) == 0) {
          const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
          TBitmap bmp;
          bmp.SetImage(shot.convertToFormat(QImage::Format_BGR888));
          bmp.SaveToFile(U(line.substr(5)));
        } else if (line == "quit") {
          Application->Terminate();
          QApplication::exit(0);
          return;
        }
        Say("end");
      }
    });
    Say("ready");
    QApplication::exec();
    delete other;
    delete main;
  }
  FiniGuiLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
