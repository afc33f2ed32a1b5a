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
//   hright37     then 37 pixels further right (the scroll bar)
//   hleftdown3   20 pixels back left and three lines down at once
//   hend, hstart the scroll bar to its right end, then (three lines up again) to its left end
//   sorted       a click on the "Prog Name" header, the grid back to its size
//   sorteddesc   a second click
//   down1, up1   one Down with the selection on the last row, then (after Up to the top row)
//                one Up with it on the first
//   thumb2       the scroll bar moved by two lines
//
// Each scene is also rendered a second time in full (everything drawn anew) and compared with
// the render that the scene's own input caused, which after a scroll moves the rows that stay and
// draws only what changed: any pixel that differs is reported, and the exit code is 1.
//
//   grid_shots <log.sql3> <folder>            writes <scene>-<ppi>.png into the folder
//   grid_shots --compare <folder> <folder>    the differing pixels of each pair of files; exit
//                                             code 1 when any pixel differs or a file is missing
#include <QDir>
#include <QImage>
#include <cstdio>
#include <functional>
#include <optional>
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
  void MoveTo(QPoint p) {
    Send(drive::Move, p);
    MouseAt = p;
  }
  void ClickAt(QPoint p) {
    Send(drive::Click, p);
    MouseAt = p;
  }
  std::optional<QPoint> MouseAt;
  // The grid as the screen shows it: a paint of the widget, as Qt asks for one.
  void Shot(const char* scene) {
    drive::Pump();
    const QImage image = Widget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QString path = Folder + "/" + scene + "-" + QString::number(PPI) + ".png";
    if (!image.save(path)) std::fprintf(stderr, "cannot write %s\n", path.toUtf8().constData());
    // (A render makes new header buttons, which the mouse must meet again to be drawn hot.)
    Grid()->InvalidateBitmap();
    Widget()->grab();
    if (MouseAt) drive::Move(Widget(), *MouseAt);
    const QImage full = Widget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QRect box;
    const int64_t differing = DifferingPixels(image, full, box);
    if (differing != 0) {
      std::printf("%s at %d ppi: %lld pixels differ from a full render, within (%d, %d)-(%d, %d)\n", scene, PPI,
                  static_cast<long long>(differing), box.left(), box.top(), box.right(), box.bottom());
      ++Failures;
    }
  }
  // The pixels that differ, and the rectangle around them.
  static int64_t DifferingPixels(const QImage& x, const QImage& y, QRect& box) {
    if (x.size() != y.size()) {
      box = x.rect();
      return static_cast<int64_t>(x.width()) * x.height();
    }
    int64_t differing = 0;
    for (int row = 0; row < x.height(); ++row) {
      const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
      const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
      for (int col = 0; col < x.width(); ++col)
        if (p[col] != q[col]) {
          ++differing;
          box |= QRect(col, row, 1, 1);
        }
    }
    return differing;
  }
  int Failures = 0;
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
    ClickAt(QPoint{S(300), rowY});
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
    MoveTo(QPoint{HeaderCentre(2), S(10)});
    Shot("hoverhead");
    MoveTo(QPoint{S(300), rowY + S(60)});
    Form->EDSummary->SetFocus();
    drive::Pump();
    Shot("unfocused");
    Grid()->SetFocus();
    SizeGrid(S(700), S(809));
    if (Grid()->HScrollBar()) Grid()->HScrollBar()->IncPosition(S(150));
    drive::Pump();
    Shot("hscroll");
    if (Grid()->HScrollBar()) {
      Grid()->HScrollBar()->IncPosition(37);
      Shot("hright37");
      Grid()->HScrollBar()->DecPosition(S(20));
      if (Grid()->VScrollBar()) Grid()->VScrollBar()->IncPosition(3);
      Shot("hleftdown3");
      Grid()->HScrollBar()->MoveToMax();
      Shot("hend");
      if (Grid()->VScrollBar()) Grid()->VScrollBar()->DecPosition(3);
      Grid()->HScrollBar()->MoveToMin();
      Shot("hstart");
    }
    SizeGrid(S(1300), S(809));
    if (Grid()->HScrollBar()) Grid()->HScrollBar()->MoveToMin();
    drive::Pump();
    ClickAt(QPoint{HeaderCentre(7), S(10)});
    MoveTo(QPoint{S(300), rowY + S(60)});
    Shot("sorted");
    ClickAt(QPoint{HeaderCentre(7), S(10)});
    MoveTo(QPoint{S(300), rowY + S(60)});
    Shot("sorteddesc");
    const int rows = Grid()->VisibleRowCount();
    for (int i = 0; i < rows; ++i) Send(drive::Key, Qt::Key_Down);
    Shot("down1");
    for (int i = 0; i < rows; ++i) Send(drive::Key, Qt::Key_Up);
    Shot("up1");
    if (Grid()->VScrollBar()) Grid()->VScrollBar()->IncPosition(2);
    Shot("thumb2");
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
  int failures = 0;
  for (int ppi : {96, 144}) {
    auto* form = new TAnalyzerMain(Application);
    form->Show();
    form->OpenLogFile(UTF8Decode(log));
    while (form->StatusText().empty()) Application->HandleMessage(1);
    TShots shots{form, ppi, folder, {}, {}};
    shots.Run();
    failures += shots.Failures;
    delete form;
  }
  FreeAnalyzerWindows();
  StopAnalyzerLibraries();
  return failures ? 1 : 0;
}
