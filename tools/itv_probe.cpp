// itv_probe: renders the interactive tree view offscreen in a few fixed scenes and answers pixel
// requests on stdin, for the python reference in tests/xcheck/itv_golden.py. Every scene is a
// view of 300 x 200 design pixels with columns A and B (100 each), four top-level nodes "n0".."n3"
// whose sub-items "0".."3" sort in the same order, and no focus. A request line is
// "scene ppi x y"; the answer is the cache pixel as 8 hexadecimal digits (a, r, g, b).
//
//   select    node 1 selected
//   fullrow   full-row selection and grid lines, node 1 selected
//   shade     row shading, column A coloured clYellow
//   sorted    sorted on column B
//   sortshade sorted on column B, row shading
//   gridcols  grid columns
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "Libraries/CInteractiveTreeView.h"
#include "Libraries/CoreLibrary.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysUtils.h"

using namespace vt;

namespace {

// Four flat nodes: IDs are 1-based positions; the cursor follows identity across swaps.
class TFourLines : public TAbstractTreeBrowser {
 public:
  std::vector<intptr_t> Order{1, 2, 3, 4};
  std::map<intptr_t, bool> Selected;
  int Position = -1;
  void GoToTopNode() override { Position = 0; }
  void GoToNode(TObject* id) override {
    Position = -1;
    for (size_t i = 0; i < Order.size(); ++i)
      if (Order[i] == reinterpret_cast<intptr_t>(id)) Position = static_cast<int>(i);
  }
  TObject* NodeID() override { return Position < 0 ? nullptr : reinterpret_cast<TObject*>(Order[static_cast<size_t>(Position)]); }
  bool HasNextSibling() override { return Position >= 0 && Position + 1 < static_cast<int>(Order.size()); }
  void GoToNextSibling() override { Position = HasNextSibling() ? Position + 1 : -1; }
  bool HasPrevSibling() override { return Position > 0; }
  void GoToPrevSibling() override { Position = Position > 0 ? Position - 1 : -1; }
  intptr_t Id() { return Position < 0 ? 0 : Order[static_cast<size_t>(Position)]; }
  String NodeName() override { return Position < 0 ? String() : u"n" + IntToStr(Id() - 1); }
  String GetNodeSubItem(int index) override { return Position < 0 || index != 0 ? String() : IntToStr(Id() - 1); }
  bool GetNodeSelected() override { return Position >= 0 && Selected[Id()]; }
  void SetNodeSelected(bool v) override {
    if (Position >= 0) Selected[Id()] = v;
  }
  bool CanSort() override { return true; }
  void SwapNodes(TObject* a, TObject* b) override {
    intptr_t *pa = nullptr, *pb = nullptr;
    for (intptr_t& i : Order) {
      if (i == reinterpret_cast<intptr_t>(a)) pa = &i;
      if (i == reinterpret_cast<intptr_t>(b)) pb = &i;
    }
    if (pa && pb) std::swap(*pa, *pb);
  }
};

struct TScene {
  std::unique_ptr<TForm> Form;
  TInteractiveTreeView* View = nullptr;
  TFourLines Lines;
};

std::unique_ptr<TScene> MakeScene(const std::string& name, int ppi) {
  auto s = std::make_unique<TScene>();
  s->Form = std::make_unique<TForm>(nullptr);
  s->View = new TInteractiveTreeView(s->Form.get());
  TInteractiveTreeView* v = s->View;
  v->SetParent(s->Form.get());
  v->SetPPIOverride(ppi);
  v->SetBounds(0, 0, 300 * ppi / 96, 200 * ppi / 96);
  v->Columns()->Add(u"A", 100);
  v->Columns()->Add(u"B", 100);
  v->SetBrowser(&s->Lines);
  if (name == "select" || name == "fullrow") v->SetSelectedID(reinterpret_cast<TObject*>(intptr_t{2}));
  if (name == "fullrow") v->SetOptions(ITVOptionBit(itvFullRowSelect) | ITVOptionBit(itvGridLines));
  if (name == "shade" || name == "sortshade") v->SetGridRowShading(true);
  if (name == "shade") v->Columns()->GetItems(0)->SetColor(clYellow);
  if (name == "sorted" || name == "sortshade") v->SortOnColumn(1, sdAscending);
  if (name == "gridcols") v->SetGridColumns(true);
  v->Paint();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  InitRuntime();
  InitCoreLibrary();
  InitGuiLibrary(argc, argv);
  {
    std::map<std::string, std::unique_ptr<TScene>> scenes;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string name;
      int ppi = 96, x = 0, y = 0;
      in >> name >> ppi >> x >> y;
      const std::string key = name + "/" + std::to_string(ppi);
      auto& scene = scenes[key];
      if (!scene) scene = MakeScene(name, ppi);
      TBitmap* b = scene->View->CacheBitmap();
      if (x < 0 || y < 0 || x >= b->Width() || y >= b->Height()) {
        std::printf("outside\n");
        continue;
      }
      std::printf("%08x\n", static_cast<const uint32_t*>(b->ScanLine(y))[x]);
    }
    std::fflush(stdout);
  }
  FiniGuiLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
