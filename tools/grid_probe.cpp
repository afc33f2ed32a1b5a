// grid_probe: the event list's grid in a real window (twelve columns, header 20, row 19) over
// 50,000 lines whose "Time" cells hold pseudo-random millisecond values. It writes those values
// in line order to <values.txt>, clicks the "Time" header twice with real mouse events, prints
// the first shown line ("first <tag> <time>") and writes a screenshot of the window as a 24-bit
// BMP. Run under xvfb-run by tests/xcheck/virtual_grid.py.
//   grid_probe <values.txt> <shot.bmp>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <cstdio>
#include <random>

#include "Libraries/CIVirtualGrid.h"
#include "WindowDriving.h"
#include "Libraries/CoreLibrary.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

namespace {

void Pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) Application->HandleMessage(20);
}


}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: grid_probe values.txt shot.bmp\n");
    return 2;
  }
  InitRuntime();
  InitCoreLibrary();
  InitGuiLibrary(argc, argv);
  int rc = 1;
  {
    TForm* form = new TForm(Application);
    form->SetBounds(20, 20, 1000, 600);
    auto* grid = new TIVirtualGrid(form);
    grid->SetParent(form);
    grid->SetBounds(0, 0, 1000, 600);
    grid->SetHeaderHeight(20);
    grid->SetRowHeight(19);
    grid->SetGridRowShading(true);
    const struct {
      const char16_t* Caption;
      int Width;
      TAlignment Alignment;
      TITVSortKind Kind;
    } columns[] = {
        {u"Time", 120, taCenter, iskData},          {u"Client IP", 110, taCenter, iskSmartText},
        {u"Client Name", 125, taCenter, iskSmartText}, {u"Client User", 100, taCenter, iskSmartText},
        {u"TSE Client Name", 125, taCenter, iskSmartText}, {u"Prog PID", 70, taRightJustify, iskData},
        {u"Thread ID", 70, taRightJustify, iskData}, {u"Prog Name", 95, taCenter, iskSmartText},
        {u"Prog Version", 80, taCenter, iskSmartText}, {u"Prog User", 80, taCenter, iskSmartText},
        {u"Entry Class", 80, taCenter, iskSmartText}, {u"Summary", 250, taLeftJustify, iskSmartText},
    };
    for (const auto& c : columns) grid->Columns()->Add(c.Caption, c.Width, c.Alignment, c.Kind);
    grid->Column(0)->SetOnCellNeedText([](TIVirtualGrid*, TIVirtualGridCell* cell, String& text) {
      text = DateTimeToStr(static_cast<double>(cell->Data()) / 86400000.0);
    });
    std::string values;
    std::mt19937_64 random(5);
    grid->BeginUpdate();
    for (int i = 0; i < 50000; ++i) {
      TIVirtualGridLine* line = grid->Lines()->Add();
      const int64_t ms = 3'900'000'000'000 + static_cast<int64_t>(random() % 1'000'000'000);
      line->SetTag(i + 1);
      line->SetCellData(0, ms);
      line->SetCellCaption(1, u"10.0.0." + IntToStr(i % 250));
      line->SetCellCaption(11, u"Summary of event " + IntToStr(i + 1));
      values += std::to_string(ms) + "\n";
    }
    grid->EndUpdate();
    ReplaceFileContent(UTF8Decode(argv[1]), values);
    form->Show();
    Pump(500);
    // Twice on the header of "Time": ascending, then descending (newest first).
    const QPoint header(60, 10);
    drive::Click(grid->Widget(), header);
    Pump(300);
    drive::Click(grid->Widget(), header);
    Pump(500);
    TIVirtualGridLine* first = grid->Lines()->First();
    std::printf("first %lld %lld sorted %d\n", static_cast<long long>(first->Tag()), static_cast<long long>(first->CellData(0)),
                grid->LastSortDirection() == sdDescending ? -1 : 1);
    const TPoint at = grid->ClientToScreen({0, 0});
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, at.X, at.Y, grid->Width(), grid->Height()).toImage();
    TBitmap bmp;
    bmp.SetImage(shot.convertToFormat(QImage::Format_BGR888));
    bmp.SaveToFile(U(argv[2]));
    rc = 0;
    delete form;
  }
  FiniGuiLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return rc;
}
