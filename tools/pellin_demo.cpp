// pellin_demo: a window of "97" components (main menu, tool bar with a drop-down button, bit
// button, label) for driving them with real input (xdotool under Xvfb,
// tests/xcheck/pellin_xvfb.py). Events go to stdout as they happen; commands come on stdin:
//   geom        "bar x y w h" (the File item), "tool N x y w h" per button, "ok x y w h",
//               "form x y w h" (screen coordinates)
//   popup       "popup x y w h" of the open menu, or "popup -"
//   shot PATH   the screen as a 24-bit BMP
//   quit
// Events: "click ok", "menu <caption>", "toolclick 1", "loop 2301", "loop 2302".
#include <QMenuBar>
#include <string>

#include "DemoCommandLoop.h"
#include "Libraries/UPellinComps.h"
#include "platform/rtl/Unicode.h"

using namespace vt;
using namespace demo;

namespace {

std::string RectText(const QRect& r) { return demo::RectText(r.x(), r.y(), r.width(), r.height()); }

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
  return RunGuiDemo(argc, argv, [&] {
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

    TDemoCommandLoop loop(
        {{"geom",
          [&](const std::string&) {
            auto* qbar = static_cast<QMenuBar*>(menu->MenuBar());
            const QRect item = qbar->actionGeometry(qbar->actions().at(0));
            Say("bar " + RectText(QRect(qbar->mapToGlobal(item.topLeft()), item.size())));
            for (int i = 0; i < bar->ButtonCount(); ++i)
              Say("tool " + std::to_string(i + 1) + " " + ScreenRectText(bar, bar->Buttons(i)->BoundsRect()));
            Say("ok " + ScreenRectText(ok));
            Say("form " + ScreenRectText(form));
          }},
         {"popup", SayPopup},
         {"shot", SaveScreen}},
        [] {
          Application->Terminate();
          QApplication::quit();
        });
    loop.Run();
    delete form;
  });
}
