// itv_demo: the interactive tree view in a real window, for driving it with real input (xdotool
// under Xvfb, tests/xcheck/itv_xvfb.py). Three columns "Name", "Value" and "Extra" (100 pixels
// each) over three editable rows "alpha", "beta", "gamma" whose values are "v0".."v2" and "x0".."x2".
// Commands come on stdin, one per line, each answered by its lines and "end":
//   geom        "header I x y w h" per column index and "row R x y w h" per row (screen coordinates)
//   state       "ranks R0 R1 R2", "widths W0 W1 W2", "names A B C", "editing 0|1"
//   shot PATH   the screen as a 24-bit BMP
//   quit
#include <string>
#include <vector>

#include "DemoCommandLoop.h"
#include "Libraries/CInteractiveTreeView.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

using namespace vt;
using namespace demo;

namespace {

// Three flat rows; IDs are 1-based positions.
class TThreeRows : public TAbstractTreeBrowser {
 public:
  std::vector<std::vector<String>> Cells{{u"alpha", u"v0", u"x0"}, {u"beta", u"v1", u"x1"}, {u"gamma", u"v2", u"x2"}};
  std::vector<bool> Selected = std::vector<bool>(3, false);
  int Position = -1;
  void GoToTopNode() override { Position = 0; }
  void GoToNode(TObject* id) override {
    const intptr_t i = reinterpret_cast<intptr_t>(id);
    Position = i >= 1 && i <= 3 ? static_cast<int>(i - 1) : -1;
  }
  TObject* NodeID() override { return Position < 0 ? nullptr : reinterpret_cast<TObject*>(intptr_t{Position + 1}); }
  bool HasNextSibling() override { return Position >= 0 && Position < 2; }
  void GoToNextSibling() override { Position = HasNextSibling() ? Position + 1 : -1; }
  bool HasPrevSibling() override { return Position > 0; }
  void GoToPrevSibling() override { Position = Position > 0 ? Position - 1 : -1; }
  String NodeName() override { return Position < 0 ? String() : Cells[Position][0]; }
  String GetNodeSubItem(int index) override {
    return Position < 0 || index < 0 || index > 1 ? String() : Cells[Position][static_cast<size_t>(index) + 1];
  }
  bool GetNodeSelected() override { return Position >= 0 && Selected[static_cast<size_t>(Position)]; }
  void SetNodeSelected(bool v) override {
    if (Position >= 0) Selected[static_cast<size_t>(Position)] = v;
  }
  void SetNodeName(const String& text) override {
    if (Position >= 0) Cells[Position][0] = text;
  }
  bool SetNodeSubItem(int index, const String& text) override {
    if (Position < 0 || index < 0 || index > 1) return false;
    Cells[Position][static_cast<size_t>(index) + 1] = text;
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  return RunGuiDemo(argc, argv, [&] {
    TThreeRows rows;
    auto* form = new TForm(Application);
    form->SetBorderStyle(bsNone);
    form->SetBounds(30, 30, 360, 200);
    auto* view = new TInteractiveTreeView(form);
    view->SetBounds(10, 10, 340, 180);
    view->SetParent(form);
    view->SetPPIOverride(96);
    view->SetReadOnly(false);
    for (const char16_t* caption : {u"Name", u"Value", u"Extra"}) view->Columns()->Add(caption, 100)->SetReadOnly(false);
    view->SetBrowser(&rows);
    form->Show();
    form->Widget()->activateWindow();
    view->SetFocus();
    Application->ProcessMessages();

    TDemoCommandLoop loop(
        {{"geom",
          [&](const std::string&) {
            TITVColumns* columns = view->Columns();
            for (int i = 0; i < columns->Count(); ++i) {
              TITVColumn* c = columns->GetItems(i);
              Say("header " + std::to_string(i) + " " + ScreenRectText(view, TRect(c->Left(), 0, c->Left() + c->Width(), 18)));
            }
            for (int r = 0; r < 3; ++r) Say("row " + std::to_string(r) + " " + ScreenRectText(view, TRect(0, 18 + 18 * r, 300, 36 + 18 * r)));
          }},
         {"state",
          [&](const std::string&) {
            TITVColumns* columns = view->Columns();
            std::string ranks = "ranks", widths = "widths", names = "names";
            for (int i = 0; i < columns->Count(); ++i) {
              ranks += " " + std::to_string(columns->GetItems(i)->Rank());
              widths += " " + std::to_string(columns->GetItems(i)->Width());
            }
            for (const auto& r : rows.Cells) names += " " + ToUTF8(r[0]);
            Say(ranks);
            Say(widths);
            Say(names);
            Say(std::string("editing ") + (view->CurrentEditor() ? "1" : "0"));
          }},
         {"shot", SaveScreen}},
        [] { QApplication::exit(0); });
    loop.Run();
    delete form;
  });
}
