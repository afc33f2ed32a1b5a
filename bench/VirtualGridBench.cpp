// The virtual grid with 50,000 lines shaped like the event list (twelve cells: the time as data,
// captions from a few repeated values, a summary). Two measurements, each beside its reference in
// one run:
// - sorting on iskData, iskText and iskNumeric (keys, the stable merge sort, relinking) next to
//   std::stable_sort of the same keys with the same comparison, then the same relinking; goal:
//   ratio at most 1.5 each;
// - the repaint of a dirty 1280 x 800 page at 96 ppi (InvalidateBitmap, then the widget's repaint)
//   next to a bare QPainter drawing of the same visible cells (fills, texts, grid lines: see
//   GridPaintReference.h), the fastest of three runs each; goal: ratio at most 1.5.
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "GridPaintReference.h"
#include "Libraries/CIVirtualGrid.h"
#include "Libraries/CoreLibrary.h"
#include "Libraries/Strings.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysUtils.h"
#include "tools/WindowDriving.h"

namespace vt {
namespace {

constexpr int kLines = 50000;
const int kWidths[12] = {120, 110, 125, 80, 125, 70, 70, 95, 80, 80, 80, 250};

struct TBench {
  TForm* Form = nullptr;
  TIVirtualGrid* Grid = nullptr;
  std::vector<TIVirtualGridLine*> Original;
  TBench() {
    Form = new TForm(nullptr);
    Form->SetBounds(0, 0, 1300, 820);
    Grid = new TIVirtualGrid(Form);
    Grid->SetParent(Form);
    Grid->SetBounds(0, 0, 1280, 800);
    Grid->SetPPIOverride(96);
    Grid->SetHeaderHeight(20);
    Grid->SetRowHeight(19);
    Grid->SetGridRowShading(true);
    for (int c = 0; c < 12; ++c) Grid->Columns()->Add(u"Column " + IntToStr(c), kWidths[c]);
    Grid->Column(0)->SetOnCellNeedText([](TIVirtualGrid*, TIVirtualGridCell* cell, String& text) {
      text = DateTimeToStr(static_cast<double>(cell->Data()) / 86400000.0);
    });
    std::mt19937 random(11);
    const String programs[] = {u"Orvandel Desk", u"Kelda Server", u"Sync Agent", u"Importer"};
    const String hosts[] = {u"WS-0142", u"WS-0777", u"SRV-DB-02", u"LAPTOP-19"};
    Grid->BeginUpdate();
    for (int i = 0; i < kLines; ++i) {
      TIVirtualGridLine* line = Grid->Lines()->Add();
      line->SetTag(i + 1);
      line->SetCellData(0, 3'900'000'000'000 + static_cast<int64_t>(random() % 2'000'000'000));
      line->SetCellCaption(1, u"10.0." + IntToStr(random() % 4) + u"." + IntToStr(random() % 250));
      line->SetCellCaption(2, hosts[random() % 4]);
      line->SetCellCaption(3, u"user" + IntToStr(random() % 30));
      line->SetCellData(5, random() % 40000);
      line->SetCellCaption(5, IntToStr(random() % 40000));
      line->SetCellData(6, random() % 9000);
      line->SetCellCaption(7, programs[random() % 4]);
      line->SetCellCaption(8, u"3." + IntToStr(random() % 9) + u"." + IntToStr(random() % 200));
      line->SetCellCaption(9, u"op" + IntToStr(random() % 12));
      line->SetCellCaption(10, random() % 2 ? u"EXC" : u"ERR");
      line->SetCellCaption(11, u"Access violation at address " + IntToHex(random(), 8) + u" in module 'core'");
      Original.push_back(line);
    }
    Grid->EndUpdate();
  }
  // Shows the form (offscreen) for the repaints: a widget is painted only in a window shown and
  // exposed. The sorts run before, on the grid as it was made.
  void Show() {
    if (Form->Visible()) return;
    Form->Show();
    drive::Pump();
    Grid->Widget()->repaint();
  }
  ~TBench() { delete Form; }
  // The original order back, so every iteration sorts the same input.
  void Restore() {
    TObjectList* list = Grid->Lines()->LineList();
    for (int i = 0; i < kLines; ++i) list->SetItems(i, Original[static_cast<size_t>(i)]);
    Grid->Lines()->RelinkLines();
  }
};

TBench* gBench = nullptr;

TATBVirtualGrid* Adapter() { return static_cast<TATBVirtualGrid*>(gBench->Grid->Browser()); }

void OurSort(benchmark::State& state, int column, TITVSortKind kind) {
  for (auto _ : state) {
    state.PauseTiming();
    gBench->Restore();
    Adapter()->GoToNode(nullptr);
    state.ResumeTiming();
    Adapter()->Sort(column, kind, 0);
  }
}

// The reference: the same keys made once per line, std::stable_sort with the same comparison,
// written back to the list and relinked.
template <class Key, class MakeKey, class Less>
void ReferenceSort(benchmark::State& state, MakeKey makeKey, Less less) {
  std::vector<std::pair<Key, TIVirtualGridLine*>> keyed;
  keyed.reserve(kLines);
  for (auto _ : state) {
    state.PauseTiming();
    gBench->Restore();
    keyed.clear();
    state.ResumeTiming();
    for (TObject* o : *gBench->Grid->Lines()->LineList()) {
      auto* line = static_cast<TIVirtualGridLine*>(o);
      keyed.emplace_back(makeKey(line), line);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&less](const auto& a, const auto& b) { return less(a.first, b.first); });
    TObjectList* list = gBench->Grid->Lines()->LineList();
    for (int i = 0; i < kLines; ++i) list->SetItems(i, keyed[static_cast<size_t>(i)].second);
    gBench->Grid->Lines()->RelinkLines();
  }
}

void BM_OurData(benchmark::State& s) { OurSort(s, 0, iskData); }
void BM_OurText(benchmark::State& s) { OurSort(s, 2, iskText); }
void BM_OurNumeric(benchmark::State& s) { OurSort(s, 5, iskNumeric); }

void BM_RefData(benchmark::State& s) {
  ReferenceSort<int64_t>(s, [](TIVirtualGridLine* l) { return l->CellData(0); }, [](int64_t a, int64_t b) { return a < b; });
}
void BM_RefText(benchmark::State& s) {
  // Text is compared in place, as the grid does: the key is a pointer to the caption.
  ReferenceSort<const TIVirtualGridLine*>(s, [](TIVirtualGridLine* l) { return l; },
                                          [](const TIVirtualGridLine* a, const TIVirtualGridLine* b) {
                                            return CompareTextFast(a->CellIfAny(2)->Caption(), b->CellIfAny(2)->Caption()) < 0;
                                          });
}
void BM_RefNumeric(benchmark::State& s) {
  ReferenceSort<double>(s, [](TIVirtualGridLine* l) { return StrToFloatDefNeutral(l->CellIfAny(5)->Caption(), 0); },
                        [](double a, double b) { return a < b; });
}

void BM_RenderPage(benchmark::State& state) {
  gBench->Show();
  for (auto _ : state) {
    gBench->Grid->InvalidateBitmap();
    gBench->Grid->Widget()->repaint();
  }
}

void BM_QPainterPage(benchmark::State& state) {
  gBench->Show();
  bench::TGridPaintReference reference(gBench->Grid);
  if (reference.Cells() == 0) state.SkipWithError("the grid shows no cells");
  for (auto _ : state) reference.Draw();
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  using namespace vt;
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  InitRuntime();
  InitCoreLibrary();
  InitGuiLibrary(argc, argv);
  {
    TBench bench;
    gBench = &bench;
    const struct {
      const char *Ours, *Reference;
      void (*OurFn)(benchmark::State&);
      void (*RefFn)(benchmark::State&);
    } pairs[] = {
        {"Sort/iskData", "stable_sort/data", BM_OurData, BM_RefData},
        {"Sort/iskText", "stable_sort/text", BM_OurText, BM_RefText},
        {"Sort/iskNumeric", "stable_sort/numeric", BM_OurNumeric, BM_RefNumeric},
    };
    for (const auto& p : pairs) {
      benchmark::RegisterBenchmark(p.Ours, p.OurFn)->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark(p.Reference, p.RefFn)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::RegisterBenchmark("Render/1280x800", BM_RenderPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
    benchmark::RegisterBenchmark("QPainter/1280x800", BM_QPainterPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
    benchmark::Initialize(&argc, argv);
    bench::TRememberingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    for (const auto& p : pairs) {
      const double ours = reporter.Seconds[std::string(p.Ours) + "/real_time"];
      const double reference = reporter.Seconds[std::string(p.Reference) + "/real_time"];
      const double ratio = reference > 0 ? ours / reference : 0.0;
      std::printf("%-16s %7.2f ms, %-20s %7.2f ms over %d lines: ratio %.2f (goal <= 1.5: %s)\n", p.Ours, ours * 1e3,
                  p.Reference, reference * 1e3, kLines, ratio, ratio > 0 && ratio <= 1.5 ? "met" : "NOT met");
    }
    const double render = reporter.Seconds["Render/1280x800/repeats:3/real_time"];
    const double painter = reporter.Seconds["QPainter/1280x800/repeats:3/real_time"];
    const double paintRatio = painter > 0 ? render / painter : 0.0;
    std::printf("Repaint of a dirty 1280 x 800 page %.2f ms, bare QPainter of the same cells %.2f ms: ratio %.2f (goal <= 1.5: %s)\n",
                render * 1e3, painter * 1e3, paintRatio, paintRatio > 0 && paintRatio <= 1.5 ? "met" : "NOT met");
    gBench = nullptr;
  }
  FiniGuiLibrary();
  FiniCoreLibrary();
  FiniRuntime();
  return 0;
}
