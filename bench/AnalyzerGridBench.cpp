// AnalyzerGridBench: the event list of the analyzer's main window, offscreen, over a 50,000-event
// log (made once in the build folder by make_errlog: bench/errlog-50k.sql3), with the window sized
// so that the grid is 1300 x 809. Three figures, printed side by side in one run (the repaints
// and their references as the fastest of three runs each):
// - the repaint of a dirty page (InvalidateBitmap, then the widget's repaint, as a change of the
//   listing makes it) next to a bare QPainter drawing of the same visible cells into an image of
//   the grid's size: each cell's fill, its text in its column's alignment (already elided where the
//   grid elides it) and the dotted grid lines; goal: ratio at most 1.5;
// - paging through all the lines with Page Down (the key event, then the repaint), each step
//   timed, three passes: median, p99 and the slowest step of each; goal: the median of the three
//   p99 at most 12 ms;
// - the same for 2,000 steps of Down from the first line (past the first page, each one scrolls
//   by a line);
// - with the grid 700 wide (the columns do not fit): 400 steps of the horizontal scroll bar by its
//   small change, to the right end and back, each the move and the repaint it causes, beside the
//   same steps with every repaint drawn in full (InvalidateBitmap): median and p99 of three
//   passes;
// - the same repaint and reference at 144 ppi, for the record.
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "BenchSupport.h"
#include "GridPaintReference.h"
#include "Libraries/CIVirtualGrid.h"
#include "app/AnalyzerLibraries.h"
#include "app/FAnalyzerMain.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/Unicode.h"
#include "tools/WindowDriving.h"

namespace vt {
namespace {

constexpr int kEvents = 50000;
constexpr int kGridWidth = 1300;
constexpr int kGridHeight = 809;
// Down steps in a pass: the first forty move the selection in the page, the others scroll by one.
constexpr size_t kLineSteps = 2000;
// The horizontal steps: the grid narrowed so that the columns do not fit.
constexpr int kNarrowGridWidth = 700;
constexpr size_t kSidewaysSteps = 400;

TAnalyzerMain* GForm = nullptr;

TIVirtualGrid* Grid() { return GForm->VGData; }


void RepaintDirty() {
  Grid()->InvalidateBitmap();
  Grid()->Widget()->repaint();
}

void BM_Repaint(benchmark::State& state) {
  for (auto _ : state) RepaintDirty();
}

void BM_QPainter(benchmark::State& state) {
  bench::TGridPaintReference reference(Grid());
  if (reference.Cells() == 0) state.SkipWithError("the grid shows no cells");
  for (auto _ : state) reference.Draw();
}

void BM_Repaint144(benchmark::State& state) {
  Grid()->SetPPIOverride(144);
  for (auto _ : state) RepaintDirty();
  Grid()->SetPPIOverride(0);
  RepaintDirty();
}

void BM_QPainter144(benchmark::State& state) {
  Grid()->SetPPIOverride(144);
  RepaintDirty();
  bench::TGridPaintReference reference(Grid());
  if (reference.Cells() == 0) state.SkipWithError("the grid shows no cells");
  for (auto _ : state) reference.Draw();
  Grid()->SetPPIOverride(0);
  RepaintDirty();
}

double ThreadCPUms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The steps of one pass: wall-clock times, and the time the thread itself ran (which leaves out
// the time other processes of a busy machine took from it).
struct TPass {
  std::vector<double> Wall, CPU;
};

// Page Down (or Down) from the first line to the last, or for at most maxSteps steps, each step
// the key press and the repaint it causes.
TPass StepThrough(int key, size_t maxSteps) {
  TIVirtualGrid* grid = Grid();
  grid->SetTopLine(grid->Lines()->First());
  grid->SetSelectedLine(grid->Lines()->First());
  RepaintDirty();
  TPass pass;
  QElapsedTimer timer;
  while (grid->SelectedLine() != grid->Lines()->Last()) {
    timer.start();
    const double cpu = ThreadCPUms();
    drive::Key(grid->Widget(), key);
    grid->Widget()->repaint();
    pass.CPU.push_back(ThreadCPUms() - cpu);
    pass.Wall.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    drive::Pump();
    if (pass.Wall.size() >= maxSteps || pass.Wall.size() > static_cast<size_t>(kEvents)) break;  // (a key that does not move)
  }
  return pass;
}

// Steps of the horizontal scroll bar by its small change, right to the end, then left to the start
// and so on, each step the move and the repaint it causes; full: each repaint draws everything
// anew, as before the rows were moved sideways (the reference).
TPass SidewaysSteps(size_t steps, bool full) {
  TIVirtualGrid* grid = Grid();
  TPass pass;
  TICCScrollBar* bar = grid->HScrollBar();
  if (!bar) return pass;
  bar->MoveToMin();
  RepaintDirty();
  int direction = 1;
  QElapsedTimer timer;
  while (pass.Wall.size() < steps) {
    const int32_t before = bar->Position();
    timer.start();
    const double cpu = ThreadCPUms();
    if (direction > 0)
      bar->IncPosition(bar->SmallChange());
    else
      bar->DecPosition(bar->SmallChange());
    if (full) grid->InvalidateBitmap();
    grid->Widget()->repaint();
    pass.CPU.push_back(ThreadCPUms() - cpu);
    pass.Wall.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    drive::Pump();
    if (bar->Position() == before) {
      // At an end: the step moved nothing and is not counted.
      pass.CPU.pop_back();
      pass.Wall.pop_back();
      direction = -direction;
    }
  }
  return pass;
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
  // --page-steps=N pages N steps only (a profile of the paging needs no more).
  size_t pageSteps = static_cast<size_t>(-1);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--page-steps=", 13) == 0) {
      pageSteps = static_cast<size_t>(std::atol(argv[i] + 13));
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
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
  GForm->OpenLogFile(UTF8Decode(log));
  while (GForm->StatusText().empty()) Application->HandleMessage(1);
  GForm->Widget()->activateWindow();  // after the open: its progress window took the activation
  drive::SizeControlInForm(GForm, Grid(), kGridWidth, kGridHeight);
  // A click on the first row, as a user starts: the grid takes the focus and selects the row.
  drive::Click(Grid()->Widget(), {300, Grid()->RenderedHeaderHeight() + Grid()->RenderedRowHeight() / 2});
  drive::Pump();
  RepaintDirty();

  benchmark::RegisterBenchmark("Repaint/1300x809", BM_Repaint)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
  benchmark::RegisterBenchmark("QPainter/1300x809", BM_QPainter)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
  benchmark::RegisterBenchmark("Repaint/1300x809@144ppi", BM_Repaint144)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
  benchmark::RegisterBenchmark("QPainter/1300x809@144ppi", BM_QPainter144)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Three passes: the p99 of one pass is at the mercy of whatever else the machine does.
  std::vector<TPass> passes, linePasses;
  for (int pass = 0; pass < 3; ++pass) passes.push_back(StepThrough(Qt::Key_PageDown, pageSteps));
  for (int pass = 0; pass < 3; ++pass) linePasses.push_back(StepThrough(Qt::Key_Down, kLineSteps));
  drive::SizeControlInForm(GForm, Grid(), kNarrowGridWidth, kGridHeight);
  RepaintDirty();
  const int32_t narrowTotal = Grid()->HScrollBar() ? Grid()->HScrollBar()->Max() : 0;
  std::vector<TPass> sidePasses, sideFullPasses;
  for (int pass = 0; pass < 3; ++pass) {
    sidePasses.push_back(SidewaysSteps(kSidewaysSteps, false));
    sideFullPasses.push_back(SidewaysSteps(kSidewaysSteps, true));
  }
  drive::SizeControlInForm(GForm, Grid(), kGridWidth, kGridHeight);

  const double ours = reporter.Seconds["Repaint/1300x809/repeats:3/real_time"] * 1e3;
  const double painter = reporter.Seconds["QPainter/1300x809/repeats:3/real_time"] * 1e3;
  std::printf("\nanalyzer window, grid %d x %d, %d lines listed, focused %d\n", Grid()->Width(), Grid()->Height(),
              Grid()->RowCount(), Grid()->Focused() ? 1 : 0);
  std::printf("repaint of a dirty page %.2f ms, bare QPainter of the same cells %.2f ms: ratio %.2f (goal <= 1.5)\n",
              ours, painter, painter > 0 ? ours / painter : 0.0);
  const double ours144 = reporter.Seconds["Repaint/1300x809@144ppi/repeats:3/real_time"] * 1e3;
  const double painter144 = reporter.Seconds["QPainter/1300x809@144ppi/repeats:3/real_time"] * 1e3;
  std::printf("at 144 ppi: repaint of a dirty page %.2f ms, bare QPainter %.2f ms: ratio %.2f\n", ours144, painter144,
              painter144 > 0 ? ours144 / painter144 : 0.0);
  auto report = [](const char* what, const std::vector<TPass>& runs) {
    std::vector<double> p99s, cpuP99s;
    for (const TPass& pass : runs) {
      p99s.push_back(Percentile(pass.Wall, 0.99));
      cpuP99s.push_back(Percentile(pass.CPU, 0.99));
      std::printf("%s: %zu steps, median %.2f ms, p99 %.2f ms, max %.2f ms (thread time: median %.2f ms, p99 %.2f ms)\n", what,
                  pass.Wall.size(), Percentile(pass.Wall, 0.5), p99s.back(),
                  pass.Wall.empty() ? 0.0 : *std::max_element(pass.Wall.begin(), pass.Wall.end()), Percentile(pass.CPU, 0.5),
                  cpuP99s.back());
    }
    return std::pair{Percentile(p99s, 0.5), Percentile(cpuP99s, 0.5)};
  };
  const auto [pageP99, pageCPUP99] = report("paging through the lines with Page Down", passes);
  std::printf("page step p99, median of the three passes: %.2f ms (goal <= 12); thread time %.2f ms\n", pageP99, pageCPUP99);
  const auto [lineP99, lineCPUP99] = report("Down from the first line", linePasses);
  std::printf("line step p99, median of the three passes: %.2f ms; thread time %.2f ms\n", lineP99, lineCPUP99);
  std::printf("grid %d wide, columns %d pixels wide:\n", kNarrowGridWidth, narrowTotal);
  const auto [sideP99, sideCPUP99] = report("horizontal scroll bar steps", sidePasses);
  const auto [sideFullP99, sideFullCPUP99] = report("the same steps drawn in full", sideFullPasses);
  auto medianOfMedians = [](const std::vector<TPass>& runs) {
    std::vector<double> medians;
    for (const TPass& pass : runs) medians.push_back(Percentile(pass.Wall, 0.5));
    return Percentile(medians, 0.5);
  };
  std::printf("horizontal step: median %.2f ms, p99 %.2f ms (thread time %.2f ms); drawn in full: median %.2f ms, p99 %.2f ms "
              "(thread time %.2f ms)\n",
              medianOfMedians(sidePasses), sideP99, sideCPUP99, medianOfMedians(sideFullPasses), sideFullP99, sideFullCPUP99);
  delete GForm;
  FreeAnalyzerWindows();
  StopAnalyzerLibraries();
  return 0;
}
