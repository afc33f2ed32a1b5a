// The automatic width of one tree-view column over 50,000 rows (the event grid's worst case at
// each render) next to measuring the same 50,000 strings with QFontMetrics::horizontalAdvance
// alone. Our figure includes the data source walk and the text conversions; the goal is a ratio
// of at most 1.5.
#include <QFontMetrics>
#include <QString>
#include <cstdio>
#include <vector>

#include "BenchSupport.h"
#include "Libraries/CInteractiveTreeView.h"
#include "Libraries/CoreLibrary.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysUtils.h"

namespace vt {
namespace {

// main builds one TBench and publishes it through gBench, and both benchmarks read it: one asks
// the view for the width of column 1, the other measures the ready strings in Texts with the font
// of the view's canvas. The view walks its rows through TFlatLines, a cursor over two parallel
// vectors, so Names and Values must keep the same length.
constexpr int kRows = 50000;

// A flat list of lines, as the event grid's adapter is: node IDs are 1-based positions.
class TFlatLines : public TAbstractTreeBrowser {
 public:
  std::vector<String> Names, Values;
  // 1-based; 0 means no node, for which NodeID gives null and both text getters give an empty
  // string.
  int Current = 0;
  void GoToTopNode() override { Current = Names.empty() ? 0 : 1; }
  // The ID is the position cast to a pointer, not an object's address. Null or a position past the
  // end leaves no current node: with 50,000 rows, 50000 is the last row and 50001 gives 0.
  void GoToNode(TObject* id) override {
    const auto i = reinterpret_cast<intptr_t>(id);
    Current = i >= 1 && i <= static_cast<intptr_t>(Names.size()) ? static_cast<int>(i) : 0;
  }
  TObject* NodeID() override { return reinterpret_cast<TObject*>(static_cast<intptr_t>(Current)); }
  bool HasNextSibling() override { return Current > 0 && Current < static_cast<int>(Names.size()); }
  // Stepping on from the last row gives 0, and from 0 it stays there.
  void GoToNextSibling() override { Current = HasNextSibling() ? Current + 1 : 0; }
  bool HasPrevSibling() override { return Current > 1; }
  void GoToPrevSibling() override { Current = Current > 1 ? Current - 1 : 0; }
  String NodeName() override { return Current ? Names[static_cast<size_t>(Current - 1)] : String(); }
  String GetNodeSubItem(int index) override {
    return Current && index == 0 ? Values[static_cast<size_t>(Current - 1)] : String();
  }
};

struct TBench {
  TForm* Form = nullptr;
  TInteractiveTreeView* View = nullptr;
  TFlatLines Lines;
  std::vector<QString> Texts;
  TBench() {
    for (int i = 0; i < kRows; ++i) {
      Lines.Names.push_back(u"line " + IntToStr(i));
      // The product stays within int (at most 49999 * 7919 = 395,942,081). The remainder varies
      // the digits and their count: row 0 gives 0, row 13 gives 2947.
      Lines.Values.push_back(u"SELECT * FROM events WHERE id = " + IntToStr(i * 7919 % 100000) + u" AND kind = 'E'");
      // Converted here, outside the timing, so the reference pays for measuring alone.
      Texts.push_back(ToQString(Lines.Values.back()));
    }
    Form = new TForm(nullptr);
    View = new TInteractiveTreeView(Form);
    View->SetParent(Form);
    View->SetBounds(0, 0, 600, 400);
    View->Columns()->Add(u"Line", 80);
    View->Columns()->Add(u"Text", 200);
    View->SetBrowser(&Lines);
    View->Paint();  // the render font
  }
  // This body runs before the members are destroyed, so Lines still exists while the form is
  // deleted.
  ~TBench() { delete Form; }
};

// Benchmark functions receive only the state, so they reach the fixture here; it is set only while
// main's TBench lives.
TBench* gBench = nullptr;

void BM_ComputeAutoColumnWidth(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gBench->View->ComputeAutoColumnWidth(1));
}

void BM_HorizontalAdvance(benchmark::State& state) {
  const QFontMetrics metrics(gBench->View->Canvas()->Font()->ToQFont());
  for (auto _ : state) {
    int widest = 0;
    for (const QString& t : gBench->Texts) widest = std::max(widest, metrics.horizontalAdvance(t));
    benchmark::DoNotOptimize(widest);
  }
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  using namespace vt;
  // Set before the GUI library starts, so the run needs no display; a platform already chosen in
  // the environment is kept.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  InitRuntime();
  InitCoreLibrary();
  InitGuiLibrary(argc, argv);
  {
    // The enclosing block destroys the form before FiniGuiLibrary runs.
    TBench bench;
    gBench = &bench;
    benchmark::RegisterBenchmark("ComputeAutoColumnWidth/50000", BM_ComputeAutoColumnWidth)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("horizontalAdvance/50000", BM_HorizontalAdvance)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    bench::TRememberingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // UseRealTime appends "/real_time" to the registered name, so renaming a benchmark means
    // changing its key here too.
    const double ours = reporter.Seconds["ComputeAutoColumnWidth/50000/real_time"];
    const double reference = reporter.Seconds["horizontalAdvance/50000/real_time"];
    std::printf("\nComputeAutoColumnWidth %.1f ms, QFontMetrics::horizontalAdvance %.1f ms over %d rows: ratio %.2f (goal <= 1.5)\n",
                ours * 1e3, reference * 1e3, kRows, reference > 0 ? ours / reference : 0.0);
    gBench = nullptr;
  }
  FiniGuiLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
