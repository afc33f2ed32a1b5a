// icc_probe: renders a custom control holding a plus box (9 x 9 at (0, 0)), a pressed minus box
// (9 x 9 at (10, 0)) and a vertical scroll bar (17 x 100 at (20, 0); range 0..100, page 10,
// position 0) on the offscreen platform, and prints the cache's pixels, for the python
// reference in tests/xcheck/icc_golden.py: one line per row of the 37 x 100 picture, each pixel
// as 8 hexadecimal digits (a, r, g, b).
#include <cstdio>
#include <cstdlib>

#include "Libraries/CInteractiveCustomControl.h"
#include "Libraries/CoreLibrary.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"

using namespace vt;

namespace {

class TProbeControl : public TInteractiveCustomControl {
 public:
  using TInteractiveCustomControl::TInteractiveCustomControl;
  void RenderToCache(TCanvas*, TBMPWRRenderer*) override {
    FillRectFast(ClientRect(), clBlack);
    AddPlusMinusButton({0, 0, 9, 9}, false, true)->SetPlus(true);
    AddPlusMinusButton({10, 0, 19, 9}, true, true);
    AddVertScrollBar({20, 0, 37, 100});
  }
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  InitRuntime();
  InitCoreLibrary();
  InitGuiLibrary(argc, argv);
  {
    TForm form(nullptr);
    auto* c = new TProbeControl(&form);
    c->SetBounds(0, 0, 37, 100);
    c->SetParent(&form);
    c->Paint();
    TBitmap* b = c->CacheBitmap();
    for (int y = 0; y < b->Height(); ++y) {
      const auto* row = static_cast<const uint32_t*>(b->ScanLine(y));
      for (int x = 0; x < b->Width(); ++x) std::printf("%s%08x", x ? " " : "", row[x]);
      std::printf("\n");
    }
  }
  FiniGuiLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
