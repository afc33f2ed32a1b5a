// hexview_demo: the hex viewer in a real window on the bytes of a file, started like the program
// (the same libraries in the same order), for tests/xcheck/hexview_xvfb.py. Commands come on
// stdin, one a line, answered by lines and "end":
//   state        "state page=<first line> row=<selected row or -1> rows=<rows> bytes=<per line>
//                columns=<width of the three columns> hmax=<horizontal scroll bar's Max, 0 without
//                one> hpage=<its page>"
//   geom         "window x y w h" and "view x y w h" (screen coordinates), "screen w h" of the
//                work area
//   shot PATH    the screen as a 24-bit BMP
//   quit
//   hexview_demo <file>
#include <QWidget>
#include <string>

#include "DemoCommandLoop.h"
#include "app/AnalyzerLibraries.h"
#include "app/FHexView.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Unicode.h"

using namespace vt;
using namespace demo;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hexview_demo <file>\n");
    return 2;
  }
  StartAnalyzerLibraries(argc, argv);
  {
    auto* view = new THexView(Application);
    view->Execute(new TFileStream(UTF8Decode(argv[1]), fmOpenRead | fmShareDenyNone),
                  HexViewOptionBit(hvoOwnsPassedDataStream), u"demo");
    TDemoCommandLoop loop(
        {{"state",
          [view](const std::string&) {
            TATBHexView* b = view->VG->HexBrowser();
            int32_t columns = 0;
            for (int i = 0; i < view->VG->Columns()->Count(); ++i) columns += view->VG->Columns()->GetItems(i)->Width();
            TICCScrollBar* h = view->VG->HScrollBar();
            Say("state page=" + std::to_string(view->PageLine()) +
                " row=" + std::to_string(b->Selected() < 0 ? -1 : b->Selected() / b->Bytes()) +
                " rows=" + std::to_string(b->Rows()) + " bytes=" + std::to_string(b->Bytes()) +
                " columns=" + std::to_string(columns) +
                " hmax=" + std::to_string(h ? h->Max() : 0) + " hpage=" + std::to_string(h ? h->PageSize() : 0));
          }},
         {"geom",
          [view](const std::string&) {
            Say("window " + ScreenRectText(view));
            Say("view " + ScreenRectText(view->VG));
            const TRect r = Screen->WorkAreaRect();
            Say("screen " + std::to_string(r.Width()) + " " + std::to_string(r.Height()));
          }},
         {"shot", SaveScreen}},
        [] { QApplication::quit(); });
    loop.Run();
  }
  StopAnalyzerLibraries();
  return 0;
}
