// grid_shots: the analyzer's event list, rendered offscreen in fixed scenes at 96 and 144 ppi and
// written as PNG files, so that two builds of the grid can be compared pixel by pixel. The main
// window opens the log given (a make_errlog database) with its grid sized 1300 x 809 (scaled by
// ppi / 96), then goes through the scenes in order, each one starting where the previous left:
//   top          the listing as opened
//   select       a click on the fourth row
//   page3        three Page Down
//   down45       forty-five Down (the last ones scroll one row at a time)
//   wheel5       five wheel notches down
//   wheelup2     two wheel notches up
//   end, home    End, then Home
//   hoverhead    the mouse over the third header button
//   unfocused    the focus on the summary box
//   hscroll      the grid 700 wide, scrolled 150 pixels to the right
//   sorted       a click on the "Prog Name" header, the grid back to its size
//   sorteddesc   a second click
//
//   grid_shots <log.sql3> <folder>            writes <scene>-<ppi>.png into the folder
//   grid_shots --compare <folder> <folder>    the differing pixels of each pair of files; exit
//                                             code 1 when any pixel differs or a file is missing
#include <QDir>
#include <QImage>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Libraries/CIVirtualGrid.h"
#include "WindowDriving.h"
#include "app/AnalyzerLibraries.h"
#include "app/FAnalyzerMain.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

namespace {

struct TShots {
  TAnalyzerMain* Form;
  int PPI;
  QString Folder;
  TIVirtualGrid* Grid() const { return Form->VGData; }
  QWidget* Widget() const { return Grid()->Widget(); }
  int S(int v) const { return v * PPI / 96; }

  void SizeGrid(int width, int height) { drive::SizeControlInForm(Form, Grid(), width, height); }
  // An input event, then what it posted.
  template <class F, class... A>
  void Send(F event, A... args) {
    event(Widget(), args...);
    drive::Pump();
  }
  // The grid as the screen shows it: a paint of the widget, as Qt asks for one.
  void Shot(const char* scene) {
    drive::Pump();
    const QImage image = Widget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QString path = Folder + "/" + scene + "-" + QString::number(PPI) + ".png";
    if (!image.save(path)) std::fprintf(stderr, "cannot write %s\n", path.toUtf8().constData());
  }
  int HeaderCentre(int column) const {
    int x = -Grid()->HorzScrollPosition();
    for (int c = 0; c < column; ++c) x += S(Grid()->Columns()->GetItems(c)->Width());
    return x + S(Grid()->Columns()->GetItems(column)->Width()) / 2;
  }

  void Run() {
    SizeGrid(S(1300), S(809));
    Grid()->SetPPIOverride(PPI);
    Form->Widget()->activateWindow();
    Grid()->SetFocus();
    Grid()->InvalidateBitmap();
    Shot("top");
    const int rowY = Grid()->RenderedHeaderHeight() + Grid()->RenderedRowHeight() * 7 / 2;
    Send(drive::Click, QPoint{S(300), rowY});
    Shot("select");
    for (int i = 0; i < 3; ++i) Send(drive::Key, Qt::Key_PageDown);
    Shot("page3");
    for (int i = 0; i < 45; ++i) Send(drive::Key, Qt::Key_Down);
    Shot("down45");
    Send(drive::Wheel, -5);
    Shot("wheel5");
    Send(drive::Wheel, 2);
    Shot("wheelup2");
    Send(drive::Key, Qt::Key_End);
    Shot("end");
    Send(drive::Key, Qt::Key_Home);
    Shot("home");
    Send(drive::Move, QPoint{HeaderCentre(2), S(10)});
    Shot("hoverhead");
    Send(drive::Move, QPoint{S(300), rowY + S(60)});
    Form->EDSummary->SetFocus();
    drive::Pump();
    Shot("unfocused");
    Grid()->SetFocus();
    SizeGrid(S(700), S(809));
    if (Grid()->HScrollBar()) Grid()->HScrollBar()->IncPosition(S(150));
    drive::Pump();
    Shot("hscroll");
    SizeGrid(S(1300), S(809));
    if (Grid()->HScrollBar()) Grid()->HScrollBar()->MoveToMin();
    drive::Pump();
    Send(drive::Click, QPoint{HeaderCentre(7), S(10)});
    Send(drive::Move, QPoint{S(300), rowY + S(60)});
    Shot("sorted");
    Send(drive::Click, QPoint{HeaderCentre(7), S(10)});
    Send(drive::Move, QPoint{S(300), rowY + S(60)});
    Shot("sorteddesc");
  }
};

int Compare(const QString& a, const QString& b) {
  int failures = 0;
  const QStringList names = QDir(a).entryList({"*.png"}, QDir::Files, QDir::Name);
  if (names.isEmpty()) {
    std::printf("no images in %s\n", a.toUtf8().constData());
    return 1;
  }
  for (const QString& name : names) {
    const QImage x = QImage(a + "/" + name).convertToFormat(QImage::Format_RGB32);
    const QImage y = QImage(b + "/" + name).convertToFormat(QImage::Format_RGB32);
    if (y.isNull() || x.size() != y.size()) {
      std::printf("%-20s missing or of another size\n", name.toUtf8().constData());
      ++failures;
      continue;
    }
    int64_t differing = 0;
    int firstX = -1, firstY = -1;
    for (int row = 0; row < x.height(); ++row) {
      const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
      const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
      for (int col = 0; col < x.width(); ++col)
        if (p[col] != q[col]) {
          if (differing++ == 0) firstX = col, firstY = row;
        }
    }
    if (differing) {
      std::printf("%-20s %lld pixels differ, the first at (%d, %d)\n", name.toUtf8().constData(),
                  static_cast<long long>(differing), firstX, firstY);
      ++failures;
    } else {
      std::printf("%-20s identical (%d x %d)\n", name.toUtf8().constData(), x.width(), x.height());
    }
  }
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--compare") {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    return Compare(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: grid_shots log.sql3 folder | grid_shots --compare folderA folderB\n");
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string log = argv[1];
  const QString folder = QString::fromLocal8Bit(argv[2]);
  QDir().mkpath(folder);
  StartAnalyzerLibraries(argc, argv);
  for (int ppi : {96, 144}) {
    auto* form = new TAnalyzerMain(Application);
    form->Show();
    form->OpenLogFile(UTF8Decode(log));
    while (form->StatusText().empty()) Application->HandleMessage(1);
    TShots{form, ppi, folder}.Run();
    delete form;
  }
  FreeAnalyzerWindows();
  StopAnalyzerLibraries();
  return 0;
}
