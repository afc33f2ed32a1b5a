// AnalyzerGridBench: the event list of the analyzer's main window, offscreen, over a 50,000-event
// log (made once in the build folder by make_errlog: bench/errlog-50k.sql3), with the window sized
// so that the grid is 1300 x 809. Three figures, printed side by side in one run:
// - the repaint of a dirty page (InvalidateBitmap, then the widget's repaint, as a change of the
//   listing makes it) next to a bare QPainter drawing of the same visible cells into an image of
//   the grid's size: each cell's fill, its text in its column's alignment (already elided where the
//   grid elides it) and the dotted grid lines; goal: ratio at most 1.5;
// - paging through all the lines with Page Down (the key event, then the repaint), each step
//   timed: median, p99 and the slowest step; goal: p99 at most 12 ms;
// - the same repaint of a dirty page at 144 ppi, for the record.
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "BenchSupport.h"
#include "Libraries/CIVirtualGrid.h"
#include "Libraries/HSLUtils.h"
#include "app/AnalyzerLibraries.h"
#include "app/FAnalyzerMain.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

constexpr int kEvents = 50000;
constexpr int kGridWidth = 1300;
constexpr int kGridHeight = 809;

TAnalyzerMain* GForm = nullptr;

TIVirtualGrid* Grid() { return GForm->VGData; }

void Pump() { QApplication::processEvents(); }

// Sizes the window so that its grid (aligned to the client) gets width x height.
void SizeGrid(int width, int height) {
  for (int pass = 0; pass < 3; ++pass) {
    const int dw = width - Grid()->Width(), dh = height - Grid()->Height();
    if (dw == 0 && dh == 0) return;
    GForm->SetBounds(0, 0, GForm->Width() + dw, GForm->Height() + dh);
    Pump();
  }
}

void RepaintDirty() {
  Grid()->InvalidateBitmap();
  Grid()->Widget()->repaint();
}

void BM_Repaint(benchmark::State& state) {
  for (auto _ : state) RepaintDirty();
}

// What the reference draws: the visible cells of the current page as the grid shows them.
struct TRefCell {
  QRect Rect;
  QColor Fill;
  int Flags;
  QString Text;
};

std::vector<TRefCell> VisibleCells() {
  TIVirtualGrid* grid = Grid();
  std::vector<TRefCell> cells;
  const QFont font = grid->RenderFont()->ToQFont();
  const QFontMetrics metrics(font);
  const int rowHeight = grid->RenderedRowHeight();
  const int rows = (grid->ClientHeight() - grid->RenderedHeaderHeight() + rowHeight - 1) / rowHeight;
  const QColor window = ToQColor(clWindow), shaded = ToQColor(ShiftColorLightness(clWindow, -0.02f));
  TIVirtualGridLine* line = grid->TopLine();
  for (int r = 0; r < rows && line; ++r, line = line->NextVisibleLine()) {
    const int top = grid->RenderedHeaderHeight() + r * rowHeight;
    int x = 0;
    for (int c = 0; c < grid->Columns()->Count(); ++c) {
      auto* column = static_cast<TIVGColumn*>(grid->Columns()->GetItems(c));
      const int width = column->Width() * grid->RenderedPPI() / 96;
      String text = line->CellCaption(c);
      if (column->OnCellNeedText()) column->OnCellNeedText()(grid, line->GetCell(c), text);
      const QRect textRect(x + 3, top, width - 6, rowHeight);
      const int align = column->Alignment() == taCenter         ? Qt::AlignHCenter
                        : column->Alignment() == taRightJustify ? Qt::AlignRight
                                                                : Qt::AlignLeft;
      cells.push_back({QRect(x, top, width, rowHeight), (line->Index() & 1) ? shaded : window,
                       align | Qt::AlignVCenter | Qt::TextSingleLine,
                       metrics.elidedText(ToQString(text), Qt::ElideRight, textRect.width())});
      cells.back().Rect = textRect.adjusted(-3, 0, 3, 0);
      x += width;
    }
  }
  return cells;
}

void BM_QPainter(benchmark::State& state) {
  TIVirtualGrid* grid = Grid();
  QImage image(grid->ClientWidth(), grid->ClientHeight(), QImage::Format_RGB32);
  const std::vector<TRefCell> cells = VisibleCells();
  const QFont font = grid->RenderFont()->ToQFont();
  QPen dotted(ToQColor(grid->GridColor()), 1, Qt::CustomDashLine);
  dotted.setDashPattern({1, 1});
  const QPen text(Qt::black);
  for (auto _ : state) {
    QPainter p(&image);
    p.setFont(font);
    for (const TRefCell& c : cells) {
      p.fillRect(c.Rect, c.Fill);
      p.setPen(text);
      p.drawText(c.Rect.adjusted(3, 0, -3, 0), c.Flags, c.Text);
      p.setPen(dotted);
      p.drawLine(c.Rect.left(), c.Rect.bottom(), c.Rect.right(), c.Rect.bottom());
      p.drawLine(c.Rect.right(), c.Rect.top(), c.Rect.right(), c.Rect.bottom());
    }
  }
}

void BM_Repaint144(benchmark::State& state) {
  Grid()->SetPPIOverride(144);
  for (auto _ : state) RepaintDirty();
  Grid()->SetPPIOverride(0);
  RepaintDirty();
}

// Page Down from the first line to the last, each step the key press and the repaint it causes.
std::vector<double> PageThrough() {
  TIVirtualGrid* grid = Grid();
  grid->SetTopLine(grid->Lines()->First());
  grid->SetSelectedLine(grid->Lines()->First());
  RepaintDirty();
  std::vector<double> steps;
  QElapsedTimer timer;
  while (grid->SelectedLine() != grid->Lines()->Last()) {
    timer.start();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier);
    QApplication::sendEvent(grid->Widget(), &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_PageDown, Qt::NoModifier);
    QApplication::sendEvent(grid->Widget(), &release);
    grid->Widget()->repaint();
    steps.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    Pump();
    if (steps.size() > static_cast<size_t>(kEvents)) break;  // a key that does not move: stop
  }
  return steps;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  using namespace vt;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  StartAnalyzerLibraries(argc, argv);
  const std::string log = bench::BenchDir() + "/errlog-50k.sql3";
  if (!bench::FileExists(log)) {
    std::fprintf(stderr, "making %s (once)...\n", log.c_str());
    const std::string make = std::string(VT_BINARY_DIR) + "/tools/make_errlog --events " + std::to_string(kEvents) +
                             " --seed 7 '" + log + "'";
    if (std::system(make.c_str()) != 0) return 1;
  }
  GForm = new TAnalyzerMain(Application);
  GForm->Show();
  GForm->Widget()->activateWindow();
  GForm->OpenLogFile(UTF8Decode(log));
  while (GForm->StatusText().empty()) Application->HandleMessage(1);
  SizeGrid(kGridWidth, kGridHeight);
  Grid()->SetFocus();
  Pump();
  RepaintDirty();

  benchmark::RegisterBenchmark("Repaint/1300x809", BM_Repaint)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("QPainter/1300x809", BM_QPainter)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Repaint/1300x809@144ppi", BM_Repaint144)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::vector<double> steps = PageThrough();

  const double ours = reporter.Seconds["Repaint/1300x809/real_time"] * 1e3;
  const double painter = reporter.Seconds["QPainter/1300x809/real_time"] * 1e3;
  std::printf("\nanalyzer window, grid %d x %d, %d lines listed, focused %d\n", Grid()->Width(), Grid()->Height(),
              Grid()->RowCount(), Grid()->Focused() ? 1 : 0);
  std::printf("repaint of a dirty page %.2f ms, bare QPainter of the same cells %.2f ms: ratio %.2f (goal <= 1.5)\n",
              ours, painter, painter > 0 ? ours / painter : 0.0);
  std::printf("repaint of a dirty page at 144 ppi %.2f ms\n", reporter.Seconds["Repaint/1300x809@144ppi/real_time"] * 1e3);
  std::printf("paging through %d lines: %zu steps, median %.2f ms, p99 %.2f ms (goal <= 12), max %.2f ms\n",
              Grid()->RowCount(), steps.size(), Percentile(steps, 0.5), Percentile(steps, 0.99),
              steps.empty() ? 0.0 : *std::max_element(steps.begin(), steps.end()));
  delete GForm;
  FreeAnalyzerWindows();
  StopAnalyzerLibraries();
  return 0;
}
