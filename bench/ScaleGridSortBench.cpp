// ScaleGridSortBench: the virtual grid's column sorts at 500, 5,000 and 50,000 lines (the
// analyzer's list holds at most 50,000; the smart-text sorts at 5,000 to 500,000: runs of a
// millisecond at 5,000 lines came out at 0.6 times the reference's and at 50,000 the same as it,
// so the growth between them measured the caches more than the sort), each sort kind on every
// input order that could make a
// sort degrade: random, sorted, reversed, organ pipe, all equal, two distinct keys. Ours is the
// grid's own road, as the main window's refill takes it (SortOnColumn: the adapter's sort, the
// node list rebuilt); the reference is std::stable_sort by the same comparison (text compared in
// place, smart-text and other keys made once per line), written back to the list. Each run checks that the lines
// come out in order and that lines of equal keys keep their order (the sort is stable).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Libraries/CIVirtualGrid.h"
#include "Libraries/CInteractiveTreeView.h"
#include "Libraries/Strings.h"
#include "Libraries/CoreLibrary.h"
#include "ScaleSupport.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiLibrary.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

using bench::scale::TBound;
using bench::scale::TRun;
using bench::scale::TScaleTable;

enum class TShape { Random, Sorted, Reversed, OrganPipe, AllEqual, TwoKeys };

// The key of line i of n in a shape, a number from 0 up.
int64_t KeyOf(TShape shape, size_t i, size_t n) {
  switch (shape) {
    case TShape::Random: return static_cast<int64_t>((i * 2654435761u) % 1000003u);
    case TShape::Sorted: return static_cast<int64_t>(i);
    case TShape::Reversed: return static_cast<int64_t>(n - i);
    case TShape::OrganPipe: return static_cast<int64_t>(i < n / 2 ? i : n - i);
    case TShape::AllEqual: return 7;
    case TShape::TwoKeys: return static_cast<int64_t>(i % 2);
  }
  return 0;
}

// A grid's caption of a key: the same width for every key, so that text order is key order.
String KeyText(int64_t key) {
  char s[32];
  std::snprintf(s, sizeof s, "host-%08lld", static_cast<long long>(key));
  return UTF8Decode(s);
}

// The GUI once per child process (each run is a process of its own).
void InitOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  static int argc = 1;
  static char name[] = "bench_ScaleGridSortBench";
  static char* argv[] = {name, nullptr};
  InitRuntime();
  InitCoreLibrary();
  InitGuiLibrary(argc, argv);
}

// n lines of one column holding the key as data, as text and as a number's text (tag: the line's
// first position, which tells whether equal keys kept their order).
struct TGridInput {
  TForm* Form;
  TIVirtualGrid* Grid;
  explicit TGridInput(TShape shape, size_t n) {
    InitOnce();
    Form = new TForm(nullptr);
    Grid = new TIVirtualGrid(Form);
    Grid->SetParent(Form);
    Grid->Columns()->Add(u"Data", 100);
    Grid->Columns()->Add(u"Text", 100);
    Grid->Columns()->Add(u"Number", 100);
    Grid->BeginUpdate();
    for (size_t i = 0; i < n; ++i) {
      const int64_t key = KeyOf(shape, i, n);
      TIVirtualGridLine* line = Grid->Lines()->Add();
      line->SetTag(static_cast<int64_t>(i));
      line->SetCellData(0, key);
      line->SetCellCaption(1, KeyText(key));
      line->SetCellCaption(2, IntToStr(key));
    }
    Grid->EndUpdate();
  }
  ~TGridInput() { delete Form; }
  int64_t Key(int position) const {
    return static_cast<TIVirtualGridLine*>(Grid->Lines()->LineList()->GetItem(position))->CellData(0);
  }
  int64_t Tag(int position) const {
    return static_cast<TIVirtualGridLine*>(Grid->Lines()->LineList()->GetItem(position))->Tag();
  }
  // Ascending by key, equal keys in their first order.
  bool InOrder() const {
    const int n = Grid->Lines()->LineList()->Count();
    for (int i = 1; i < n; ++i) {
      if (Key(i - 1) > Key(i)) return false;
      if (Key(i - 1) == Key(i) && Tag(i - 1) > Tag(i)) return false;
    }
    return true;
  }
};

struct TKind {
  const char* Name;
  TITVSortKind Kind;
  int Column;
};

const TKind kKinds[] = {
    {"iskData", iskData, 0},         {"iskText", iskText, 1},       {"iskSmartText", iskSmartText, 1},
    {"iskSeparatedText", iskSeparatedText, 1}, {"iskNumeric", iskNumeric, 2}, {"iskTag", iskTag, 0},
};

void Ours(TRun& r, TShape shape, const TKind& kind) {
  TGridInput input(shape, r.N);
  input.Grid->Column(kind.Column)->SetSortKind(kind.Kind);
  r.Start();
  input.Grid->SortOnColumn(kind.Column, sdAscending);
  r.Stop();
  // The tag is the first position: sorted by tag the lines are back in their first order.
  if (kind.Kind != iskTag) r.Check(input.InOrder(), "lines in key order, equal keys in their first order");
}

// The same order by the same comparison, each line's key made once (text keys compared in place,
// as the grid compares captions).
void Reference(TRun& r, TShape shape, const TKind& kind) {
  TGridInput input(shape, r.N);
  TObjectList* list = input.Grid->Lines()->LineList();
  auto caption = [&kind](TObject* o) -> const String& {
    return static_cast<TIVirtualGridLine*>(o)->CellIfAny(kind.Column)->Caption();
  };
  r.Start();
  std::vector<TObject*> lines(list->begin(), list->end());
  const bool byText = kind.Kind == iskText || kind.Kind == iskSeparatedText;
  if (kind.Kind == iskSmartText) {
    // The grid reads each caption as a date, a number and a version once: so does the reference.
    std::vector<std::pair<TSmartTextKey, TObject*>> keyed;
    keyed.reserve(r.N);
    for (TObject* o : lines) keyed.emplace_back(SmartTextKey(caption(o)), o);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return SmartCompareKeys(a.first, b.first) < 0; });
    for (size_t i = 0; i < keyed.size(); ++i) lines[i] = keyed[i].second;
  } else if (byText) {
    std::stable_sort(lines.begin(), lines.end(), [&](TObject* a, TObject* b) {
      switch (kind.Kind) {
        case iskSeparatedText: return CompareSeparatedText(caption(a), caption(b)) < 0;
        default: return CompareTextFast(caption(a), caption(b)) < 0;
      }
    });
  } else {
    std::vector<std::pair<double, TObject*>> keyed;
    keyed.reserve(r.N);
    for (TObject* o : lines) {
      auto* line = static_cast<TIVirtualGridLine*>(o);
      const double key = kind.Kind == iskTag       ? static_cast<double>(line->Tag())
                         : kind.Kind == iskNumeric ? StrToFloatDefNeutral(caption(o), 0)
                                                   : static_cast<double>(line->CellData(0));
      keyed.emplace_back(key, o);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) lines[i] = keyed[i].second;
  }
  for (size_t i = 0; i < lines.size(); ++i) list->SetItems(static_cast<int>(i), lines[i]);
  input.Grid->Lines()->RelinkLines();
  r.Stop();
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  using namespace vt;
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  TScaleTable table("grid sorts");
  const struct {
    const char* Name;
    TShape Shape;
  } shapes[] = {{"random", TShape::Random},       {"sorted", TShape::Sorted},       {"reversed", TShape::Reversed},
                {"organ pipe", TShape::OrganPipe}, {"all equal", TShape::AllEqual}, {"two keys", TShape::TwoKeys}};
  for (const TKind& kind : kKinds)
    for (const auto& s : shapes)
      table.Add({std::string("TIVirtualGrid.SortOnColumn ") + kind.Name, s.Name, TBound::NLogN,
                 size_t{kind.Kind == iskSmartText ? 5000u : 500u},
                 [&kind, shape = s.Shape](TRun& r) { Ours(r, shape, kind); }, "std::stable_sort",
                 [&kind, shape = s.Shape](TRun& r) { Reference(r, shape, kind); }, "lines"});
  return table.Main(argc, argv);
}
