// The interactive tree view offscreen: scroll bars, scrolling, sorting, header areas, automatic
// widths, deferred selection events and the row painter's pixels at 96 and 144 ppi. Expected
// colours come from the colour routines (cross-checked against the python reference by
// xcheck.colour_hsl); what is tested here is which rule the painter applies where.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <memory>

#include "GuiTestSupport.h"
#include "Libraries/CInteractiveTreeView.h"
#include "Libraries/HSLUtils.h"
#include "Libraries/UColor.h"
#include "TreeTestSource.h"
#include "platform/gui/Forms.h"
#include "platform/gui/ImgList.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"

namespace vt {
namespace {

using test::RunLoopUntil;
using test::TTestNode;
using test::TTestTreeSource;

// Records how many characters each painted sub-item cell drew.
class TRecordingPainter : public TITVRowRenderInformation {
 public:
  using TITVRowRenderInformation::TITVRowRenderInformation;
  static inline std::vector<int32_t>* Lengths = nullptr;
  void PaintCell(int32_t rank, const String& text, int32_t imageIndex) override {
    TITVRowRenderInformation::PaintCell(rank, text, imageIndex);
    if (Lengths && rank == 1) Lengths->push_back(LastDrawnTextLength());
  }
};

class TTestView : public TInteractiveTreeView {
 public:
  using TInteractiveTreeView::TInteractiveTreeView;
  using TInteractiveCustomControl::AreaAt;
  using TInteractiveTreeView::AreaClick;
  using TInteractiveTreeView::HandleAreaDblClick;
  TITVRowRenderInformationClass RowRenderInformationClass() const override {
    return {TRecordingPainter::StaticClass(),
            [](TInteractiveTreeView* v, const TRect& r) -> TITVRowRenderInformation* { return new TRecordingPainter(v, r); }};
  }
};

struct TViewFixture {
  TForm* Form;
  TTestView* View;
  TTestTreeSource Source;
  int PPI;
  explicit TViewFixture(int ppi = 96, int width = 300, int height = 200) : PPI(ppi) {
    Form = new TForm(nullptr);
    Form->SetBounds(0, 0, width + 50, height + 50);
    View = new TTestView(Form);
    View->SetParent(Form);
    View->SetBounds(0, 0, width, height);
    View->SetPPIOverride(ppi);
  }
  ~TViewFixture() { delete Form; }
  int S(int v) const { return v * PPI / 96; }
  std::vector<TTestNode*> AddNodes(int n, TTestNode* parent = nullptr) {
    std::vector<TTestNode*> out;
    for (int i = 0; i < n; ++i)
      out.push_back(Source.Add(parent, u"n" + Format(u"%.2d", {i}), {IntToStr(i % 7)}));
    return out;
  }
  void Attach() { View->SetBrowser(&Source); }
  void Render() {
    View->InvalidateBitmap();
    View->Paint();
  }
  TColor Pixel(int x, int y) {
    const auto* row = static_cast<const uint8_t*>(View->CacheBitmap()->ScanLine(y)) + 4 * x;
    return row[2] | (row[1] << 8) | (row[0] << 16);
  }
  // Top of row i (below the header).
  int RowTop(int i) const { return S(18) + i * S(18); }
};

TColor RGB(TColor c) { return ColorToRGB(c); }

// ---- scroll bars

TEST(TreeView, ScrollBarsAppearSettleAndGo) {
  TViewFixture f;
  f.View->Columns()->Add(u"Name", 120);
  f.View->Columns()->Add(u"Value", 100);
  std::vector<TTestNode*> nodes = f.AddNodes(5);
  f.Attach();
  f.Render();
  EXPECT_EQ(f.View->VScrollBar(), nullptr) << "5 rows fit";
  EXPECT_EQ(f.View->HScrollBar(), nullptr);

  for (TTestNode* n : f.AddNodes(45)) nodes.push_back(n);
  f.Render();
  ASSERT_NE(f.View->VScrollBar(), nullptr);
  EXPECT_EQ(f.View->VScrollBar()->Max(), 50);
  EXPECT_EQ(f.View->VScrollBar()->PageSize(), 10);  // (200 - 18) div 18
  EXPECT_EQ(f.View->VScrollBar()->Position(), 0);
  EXPECT_EQ(f.View->HScrollBar(), nullptr);

  // Columns wider than the rows once the vertical bar narrows them: both bars, arranged together.
  f.View->Columns()->GetItems(1)->SetWidth(300 - 120 - 4);
  f.Render();
  ASSERT_NE(f.View->HScrollBar(), nullptr);
  ASSERT_NE(f.View->VScrollBar(), nullptr);
  EXPECT_EQ(f.View->VScrollBar()->Bottom(), f.View->HScrollBar()->Top());
  EXPECT_EQ(f.View->HScrollBar()->Right(), f.View->VScrollBar()->Left());
  EXPECT_EQ(f.View->HScrollBar()->PageSize(), f.View->VScrollBar()->Left());
  EXPECT_EQ(f.View->VScrollBar()->PageSize(), (200 - 18 - f.View->HScrollBar()->Height()) / 18);
  const int32_t rows = f.View->VisibleRowCount();
  EXPECT_EQ(rows, (200 - 18 - f.View->HScrollBar()->Height()) / 18);

  f.View->Columns()->GetItems(1)->SetWidth(100);
  f.Render();
  EXPECT_EQ(f.View->HScrollBar(), nullptr);

  // Scrolled: the bar stays while the top is not the first node, and goes once all remaining
  // rows fit with the top at position 0.
  f.View->SetTopID(nodes[45]);
  f.Render();
  ASSERT_NE(f.View->VScrollBar(), nullptr);
  EXPECT_EQ(f.View->VScrollBar()->Position(), 45);
  for (int i = 49; i >= 5; --i) f.Source.Remove(nodes[static_cast<size_t>(i)]);
  f.Render();  // the top node was freed: the first node takes its place
  EXPECT_EQ(f.View->TopID(), nodes[0]);
  EXPECT_EQ(f.View->VScrollBar(), nullptr);
}

// A bar whose arrow is held steps on a timer; when a step leaves nothing to scroll (the columns fit
// at the left end of a widened view, the rows fit at the top) the render drops the bar, and its
// repeat goes with it: the next tick has no bar to step.
TEST(TreeView, ScrollBarDroppedWhileItsArrowIsHeld) {
  for (const bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    TViewFixture f(96, 200, 200);
    for (int i = 0; i < 3; ++i) f.View->Columns()->Add(u"c" + IntToStr(i), vertical ? 60 : 100);
    std::vector<TTestNode*> nodes = f.AddNodes(5);
    f.Attach();
    if (vertical) {
      f.View->SetTopID(nodes[1]);
    } else {
      f.Render();
      ASSERT_NE(f.View->HScrollBar(), nullptr);
      f.View->HScrollBar()->IncPosition(8);
      f.Render();
      f.View->SetBounds(0, 0, 400, 200);
    }
    f.Render();
    TICCScrollBar* bar = vertical ? f.View->VScrollBar() : f.View->HScrollBar();
    ASSERT_NE(bar, nullptr);
    const int x = vertical ? (bar->Left() + bar->Right()) / 2 : bar->Left() + 3;
    const int y = vertical ? bar->Top() + 3 : (bar->Top() + bar->Bottom()) / 2;
    f.View->MouseMove(0, x, y);
    f.View->MouseDown(mbLeft, ssLeft, x, y);
    EXPECT_EQ(bar->Position(), 0);
    f.View->Paint();
    EXPECT_EQ(vertical ? f.View->VScrollBar() : f.View->HScrollBar(), nullptr);
    EXPECT_FALSE(f.View->AutoRepeatActive());
    TMessage tick{};
    tick.Msg = WM_TIMER;
    f.View->WndProc(tick);
    f.View->MouseUp(mbLeft, 0, x, y);
  }
}

TEST(TreeView, ScrollIntoViewTable) {
  TViewFixture f;
  f.View->Columns()->Add(u"Name", 120);
  std::vector<TTestNode*> nodes = f.AddNodes(50);
  f.Attach();
  f.Render();
  ASSERT_EQ(f.View->VisibleRowCount(), 10);
  struct Case {
    int top, node, expectedTop;
  };
  const Case cases[] = {
      {0, 5, 0},   // visible: stays
      {0, 9, 0},   // last visible row
      {0, 10, 1},  // just below: becomes the last row
      {0, 15, 6},
      {20, 3, 3},  // above: becomes the first row
      {20, 29, 20},
      {0, 49, 40},
  };
  for (const Case& c : cases) {
    f.View->SetTopID(nodes[static_cast<size_t>(c.top)]);
    f.View->ScrollIntoView(nodes[static_cast<size_t>(c.node)]);
    EXPECT_EQ(f.View->TopID(), nodes[static_cast<size_t>(c.expectedTop)]) << c.top << " -> " << c.node;
  }
  TTestNode stranger;
  f.View->ScrollIntoView(&stranger);  // not in the list: nothing
  EXPECT_EQ(f.View->TopID(), nodes[40]);
}

TEST(TreeView, NodeAtYAndCellBounds) {
  TViewFixture f(144);
  f.View->Columns()->Add(u"Name", 100);
  f.View->Columns()->Add(u"Value", 60);
  std::vector<TTestNode*> nodes = f.AddNodes(3);
  f.Attach();
  f.Render();
  EXPECT_EQ(f.View->NodeAtY(0), nullptr) << "header strip";
  EXPECT_EQ(f.View->NodeAtY(f.S(18) - 1), nullptr) << "header strip";
  EXPECT_EQ(f.View->NodeAtY(f.S(18)), nodes[0]);
  EXPECT_EQ(f.View->NodeAtY(f.RowTop(2) + 5), nodes[2]);
  EXPECT_EQ(f.View->NodeAtY(f.RowTop(3)), nullptr);
  const TRect r = f.View->CellBounds(nodes[1], 1);
  EXPECT_EQ(r.Left, 150);
  EXPECT_EQ(r.Right, 240);
  // Odd widths at 144 ppi: each width is scaled on its own, as the header and rows paint them.
  f.View->Columns()->GetItems(0)->SetWidth(25);
  f.View->Columns()->Add(u"Third", 25);
  EXPECT_EQ(f.View->CellBounds(nodes[1], 1).Left, 37);
  EXPECT_EQ(f.View->CellBounds(nodes[1], 2).Left, 37 + 90);
  EXPECT_EQ(r.Top, f.RowTop(1));
  EXPECT_EQ(r.Bottom, f.RowTop(2));
  const TRect t = f.View->CellTextBounds(nodes[1], 0);
  EXPECT_EQ(t.Left, f.S(20));  // shown root: one indentation step
  EXPECT_TRUE(f.View->CellBounds(nodes[1], 5).IsEmpty());
  TObject* stale = nodes[2];
  f.Source.Remove(nodes[2]);
  EXPECT_TRUE(f.View->CellBounds(stale, 0).IsEmpty());
}

// Sorting while scrolled keeps the top position, not the top node; a header click toggles.
TEST(TreeView, SortKeepsTheTopPosition) {
  TViewFixture f;
  f.View->Columns()->Add(u"Name", 120);
  std::vector<TTestNode*> nodes = f.AddNodes(50);
  f.Attach();
  f.View->SetTopID(nodes[20]);
  f.Render();
  int beforeSort = 0;
  f.View->Columns()->GetItems(0)->OnBeforeSort = [&](TObject* sender) {
    EXPECT_EQ(sender, f.View);
    ++beforeSort;
  };
  f.View->SortOnColumn(0, sdDescending);
  EXPECT_EQ(f.View->TopID(), nodes[29]);
  EXPECT_EQ(f.View->LastSortColumn(), f.View->Columns()->GetItems(0));
  EXPECT_EQ(f.View->LastSortDirection(), sdDescending);
  EXPECT_EQ(beforeSort, 1);
  EXPECT_EQ(f.Source.Roots().front(), nodes[49]);

  // The header button: clicked, it sorts the other way and stays pressed across the re-layout.
  f.Render();
  TICCArea* button = f.View->AreaAt(10, 5);
  ASSERT_NE(button, nullptr);
  ASSERT_EQ(button->Command(), 4);
  f.View->AreaClick(button);
  EXPECT_EQ(f.View->LastSortDirection(), sdAscending);
  EXPECT_EQ(f.Source.Roots().front(), nodes[0]);
  EXPECT_TRUE(f.View->Columns()->GetItems(0)->ButtonDown());
  f.Render();
  EXPECT_FALSE(f.View->Columns()->GetItems(0)->ButtonDown());

  // A new data source forgets the last sort; writing the sort kind re-sorts the last column.
  f.View->SetBrowser(&f.Source);
  EXPECT_EQ(f.View->LastSortColumnIndex(), -1);
  EXPECT_EQ(f.View->LastSortColumn(), nullptr);
  f.View->SortOnColumn(1, sdAscending);  // no such column: only noted
  EXPECT_EQ(f.View->LastSortColumnIndex(), 1);
  EXPECT_EQ(f.View->LastSortColumn(), nullptr);
}

TEST(TreeView, HeaderAreas) {
  for (const int ppi : {96, 144}) {
    TViewFixture f(ppi);
    f.View->Columns()->Add(u"Name", 100);
    f.View->Columns()->Add(u"Auto", 60)->SetAutoWidth(true);
    f.View->Columns()->Add(u"Flat", 40)->SetSortKind(iskNoSort);
    f.AddNodes(2);
    f.Attach();
    f.Render();
    TICCArea* grip = f.View->AreaAt(f.S(100), f.S(5));
    ASSERT_NE(grip, nullptr) << ppi;
    EXPECT_EQ(grip->Command(), 3);
    EXPECT_EQ(grip->Param(), f.View->Columns()->GetItems(0));
    EXPECT_EQ(grip->Tag(), f.S(100));
    EXPECT_TRUE(dynamic_cast<TICCResize*>(grip));
    auto* button = dynamic_cast<TICCText3DSortButton*>(f.View->AreaAt(f.S(50), f.S(5)));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->Command(), 4);
    EXPECT_EQ(button->Text(), u"Name");
    EXPECT_FALSE(button->Flat());
    TITVColumn* autoColumn = f.View->Columns()->GetItems(1);
    EXPECT_LT(autoColumn->Width(), 60) << "measured at the render";
    auto* flat = dynamic_cast<TICCText3DSortButton*>(f.View->AreaAt(f.S(autoColumn->Right()) + f.S(20), f.S(5)));
    ASSERT_NE(flat, nullptr);
    EXPECT_TRUE(flat->Flat());
    // No grip on the automatic column: the button of the next column is under its right edge,
    // whose own grip comes next.
    TICCArea* afterAuto = f.View->AreaAt(f.S(autoColumn->Right()) + 1, f.S(5));
    ASSERT_NE(afterAuto, nullptr);
    EXPECT_NE(afterAuto->Command(), 3);
    TICCArea* blank = f.View->AreaAt(f.S(autoColumn->Right() + 40) + 10, f.S(5));
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(blank->Command(), 5);
    TICCArea* row = f.View->AreaAt(f.S(50), f.RowTop(1) + 2);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Command(), 2);
    EXPECT_EQ(row->Param(), f.Source.Roots()[1]);
  }
}

// A data source that fails while an automatic width is measured hands the error on; every column
// keeps its width and its automatic-width setting.
TEST(TreeView, AnAutomaticWidthWhoseSourceFailsKeepsTheColumns) {
  struct TFailingSource : TTestTreeSource {
    bool Fail = false;
    String GetNodeSubItem(int index) override {
      if (Fail) throw EInvalidOperation(u"source failed");
      return TTestTreeSource::GetNodeSubItem(index);
    }
  };
  TViewFixture f;
  f.View->Columns()->Add(u"N", 120);
  f.View->Columns()->Add(u"V", 30);
  TFailingSource source;
  source.Add(nullptr, u"short", {u"a long sub-item text"});
  f.View->SetBrowser(&source);
  f.Render();
  source.Fail = true;
  EXPECT_THROW(f.View->ComputeAutoColumnWidth(1), EInvalidOperation);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(f.View->Columns()->GetItems(i)->AutoWidth()) << i;
  EXPECT_EQ(f.View->Columns()->GetItems(0)->Width(), 120);
  EXPECT_EQ(f.View->Columns()->GetItems(1)->Width(), 30);
  source.Fail = false;
  EXPECT_EQ(f.View->ComputeAutoColumnWidth(1), f.View->Canvas()->TextWidth(u"a long sub-item text") + 7);
  f.View->SetBrowser(nullptr);
}

TEST(TreeView, AutomaticWidths) {
  TViewFixture f;
  f.View->Columns()->Add(u"N", 120);
  f.View->Columns()->Add(u"V", 30);
  TTestNode* a = f.Source.Add(nullptr, u"short", {u"x"});
  f.Source.Add(a, u"a much longer child name", {u"a long sub-item text"});
  a->Expanded = true;
  f.Attach();
  f.Render();
  TCanvas* measure = f.View->Canvas();
  const int name = f.View->ComputeAutoColumnWidth(0);
  // The child sits two indentation steps in (root shown): 2 × 20 + text + 7.
  EXPECT_EQ(name, 40 + measure->TextWidth(u"a much longer child name") + 7);
  EXPECT_EQ(f.View->ComputeAutoColumnWidth(1), measure->TextWidth(u"a long sub-item text") + 7);
  EXPECT_EQ(f.View->Columns()->GetItems(0)->Width(), 120);
  EXPECT_EQ(f.View->Columns()->GetItems(1)->Width(), 30);
  EXPECT_FALSE(f.View->Columns()->GetItems(1)->AutoWidth());
  try {
    f.View->ComputeAutoColumnWidth(2);
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message.rfind(u"Assertion failure", 0), 0u);
  }
  // A text far wider than any column: the automatic width stops at the column limit.
  f.Source.Roots()[0]->Children[0]->SubItems[0] = String(20000, u'W');
  EXPECT_EQ(f.View->ComputeAutoColumnWidth(1), 32000);
  f.View->Columns()->GetItems(1)->DoAutoWidthClick(nullptr);
  EXPECT_EQ(f.View->Columns()->GetItems(1)->Width(), 32000);
}

TEST(TreeView, MouseWheelScrollsInNotches) {
  TViewFixture f;
  f.View->Columns()->Add(u"Name", 120);
  std::vector<TTestNode*> nodes = f.AddNodes(50);
  f.Attach();
  f.Render();
  int scrolled = 0;
  f.View->OnScrolled = [&](TObject*) { ++scrolled; };
  EXPECT_TRUE(f.View->DoMouseWheel(0, -120, {}));
  EXPECT_EQ(f.View->TopID(), nodes[3]);
  EXPECT_TRUE(f.View->DoMouseWheel(0, 0, {}));  // sideways
  f.View->DoMouseWheel(0, -60, {});
  EXPECT_EQ(f.View->TopID(), nodes[3]);
  f.View->DoMouseWheel(0, -60, {});
  EXPECT_EQ(f.View->TopID(), nodes[6]);
  f.View->DoMouseWheel(0, 120, {});
  EXPECT_EQ(f.View->TopID(), nodes[3]);
  EXPECT_EQ(scrolled, 3);
}

// A selection handler that raises reports its error through the application, and the view takes
// the next selection at once (it is not taken to be still inside the handler).
TEST(TreeView, ASelectionHandlerThatRaisesDefersNothingAfterIt) {
  TViewFixture f;
  f.View->Columns()->Add(u"Name", 120);
  std::vector<TTestNode*> nodes = f.AddNodes(3);
  f.Attach();
  int reports = 0;
  Application->OnException = [&](TObject*, std::exception_ptr) { ++reports; };
  int calls = 0;
  f.View->OnSelectionChanged = [&](TObject*) {
    if (++calls == 1) throw EInvalidOperation(u"handler failed");
  };
  f.View->SetSelectedID(nodes[1]);
  ASSERT_TRUE(RunLoopUntil([&] { return reports == 1; }));
  f.View->SetSelectedID(nodes[2]);
  EXPECT_EQ(f.View->SelectedID(), nodes[2]) << "not deferred";
  ASSERT_TRUE(RunLoopUntil([&] { return calls == 2; }));
  Application->OnException = nullptr;
}

// OnSelectionChanged runs from the message loop only, and a selection asked for inside it is
// deferred as well.
TEST(TreeView, SelectionEventsAreDeferred) {
  TViewFixture f;
  f.View->Columns()->Add(u"Name", 120);
  std::vector<TTestNode*> nodes = f.AddNodes(5);
  f.Attach();
  std::vector<TObject*> seen;
  f.View->OnSelectionChanged = [&](TObject*) {
    seen.push_back(f.View->SelectedID());
    if (seen.size() == 1) {
      f.View->SetSelectedID(nodes[3]);
      EXPECT_EQ(f.View->SelectedID(), nodes[1]) << "deferred inside the handler";
    }
  };
  f.View->SetSelectedID(nodes[1]);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(nodes[1]->Selected);
  ASSERT_TRUE(RunLoopUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0], nodes[1]);
  EXPECT_EQ(seen[1], nodes[3]);
  EXPECT_FALSE(nodes[1]->Selected);
  EXPECT_TRUE(nodes[3]->Selected);
  EXPECT_EQ(f.View->SelectedCount(), 1);

  // A freed selected node is never touched; selecting a node the source does not know clears.
  f.Source.Remove(nodes[3]);
  f.View->SetSelectedID(nodes[0]);
  EXPECT_EQ(f.View->SelectedID(), nodes[0]);
  TTestNode stranger;
  f.View->SetSelectedID(&stranger);
  EXPECT_EQ(f.View->SelectedID(), nullptr);
  f.View->SetBrowser(nullptr);
  f.View->SetSelectedID(nodes[1]);
  EXPECT_EQ(f.View->SelectedID(), nullptr);
  RunLoopUntil([&] { return seen.size() == 4; });
  EXPECT_EQ(seen.size(), 4u) << "no event without a change";
}

// Freeing nodes between renders: the top, selected and hovered IDs go stale and the next render
// copes through the data source alone (run under ASan).
TEST(TreeView, NodesFreedBetweenRenders) {
  TViewFixture f;
  f.View->Columns()->Add(u"Name", 120);
  f.View->Columns()->Add(u"V", 60);
  f.View->SetOptions(ITVOptionBit(itvGridLines) | ITVOptionBit(itvFullRowSelect) | ITVOptionBit(itvHoverLight));
  std::vector<TTestNode*> nodes = f.AddNodes(30);
  for (TTestNode* child : f.AddNodes(3, nodes[12])) child->Name = u"child";
  nodes[12]->Expanded = true;
  f.Attach();
  f.View->SetSelectedID(nodes[12]);
  f.View->SetTopID(nodes[10]);
  f.Render();
  for (int i = 5; i < 20; ++i) f.Source.Remove(nodes[static_cast<size_t>(i)]);
  f.Render();
  EXPECT_EQ(f.View->TopID(), nodes[0]);
  EXPECT_EQ(f.View->NodeList().Count(), 15);
  f.View->SetSelectedID(nodes[2]);
  f.View->SortOnColumn(0, sdDescending);
  f.Render();
  EXPECT_EQ(f.Source.StackCount(), 0);
}

// A top node that still exists but is no longer shown (its parent collapsed, or hidden itself)
// gives way as a freed one does: the rows are painted from a node of the list, so the row under
// the mouse is the one painted there and the first rows can be scrolled back to.
TEST(TreeView, TopNodeNoLongerShown) {
  const struct {
    const char* What;
    std::function<void(TInteractiveTreeView*, TTestNode* parent, TTestNode* top)> Hide;
  } cases[] = {
      {"parent collapsed", [](TInteractiveTreeView* view, TTestNode*, TTestNode*) { view->CollapseAll(); }},
      {"hidden", [](TInteractiveTreeView*, TTestNode*, TTestNode* top) { top->Hidden = true; }},
      {"parent hidden", [](TInteractiveTreeView*, TTestNode* parent, TTestNode*) { parent->Hidden = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TViewFixture f;
    f.View->Columns()->Add(u"Name", 120);
    TTestNode* parent = f.Source.Add(nullptr, u"P");
    parent->Expanded = true;
    std::vector<TTestNode*> children = f.AddNodes(30, parent);
    f.AddNodes(5);
    f.Attach();
    f.View->SetTopID(children[10]);
    f.Render();
    ASSERT_EQ(f.View->TopID(), children[10]);
    c.Hide(f.View, parent, children[10]);
    f.Render();
    ASSERT_GT(f.View->NodeList().Count(), 0);
    EXPECT_EQ(f.View->TopID(), f.Source.Roots().front());
    const int y = f.RowTop(0) + 5;
    TICCArea* row = f.View->AreaAt(10, y);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Param(), f.View->NodeAtY(y)) << "the row painted is the row clicked";
    EXPECT_EQ(f.Source.StackCount(), 0);
  }
}

// Without columns no header is drawn: the rows start at the top, and the row under the mouse
// (hover, double click, rows per page) is the one painted there.
TEST(TreeView, WithoutColumnsTheRowsStartAtTheTop) {
  TViewFixture f;
  std::vector<TTestNode*> nodes = f.AddNodes(20);
  f.View->SetOptions(ITVOptionBit(itvHoverLight));
  f.Attach();
  f.Render();
  EXPECT_EQ(f.View->Columns()->ColumnIndexFromX(50), 0);
  EXPECT_EQ(f.View->VisibleRowCount(), 200 / 18);
  for (const int row : {0, 1, 5}) {
    SCOPED_TRACE(row);
    const int y = row * 18 + 5;
    TICCArea* area = f.View->AreaAt(10, y);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->Param(), nodes[static_cast<size_t>(row)]);
    EXPECT_EQ(f.View->NodeAtY(y), nodes[static_cast<size_t>(row)]);
    f.View->MouseMove(0, 10, y);
    EXPECT_EQ(f.View->HoverID(), nodes[static_cast<size_t>(row)]);
  }
  const TPoint firstRow = f.View->ClientToScreen({10, 5});
  SetCursorPosForTest(&firstRow);
  bool allow = true;
  f.View->HandleAreaDblClick(allow);
  SetCursorPosForTest(nullptr);
  EXPECT_TRUE(allow) << "the first row is no header";
}

// ---- the row painter

class TreeRowPainter : public ::testing::TestWithParam<int> {};

TEST_P(TreeRowPainter, BackgroundsSelectionShadingAndTint) {
  const int ppi = GetParam();
  TViewFixture f(ppi, 300 * ppi / 96, 200 * ppi / 96);
  f.View->Columns()->Add(u"A", 100);
  f.View->Columns()->Add(u"B", 100);
  std::vector<TTestNode*> nodes = f.AddNodes(4);
  f.Attach();
  const int inB = f.S(150), blank = f.S(250), top1 = f.RowTop(1) + 1;

  // Unfocused selection in the tree column: the highlight sits behind the text only.
  f.View->SetSelectedID(nodes[1]);
  f.Render();
  ASSERT_FALSE(f.View->Focused());
  const TColor unfocused = RGB(BlendColors(clHighlight, clWindow, 0.75f));
  EXPECT_EQ(f.Pixel(f.S(20) + 3 - 2, top1), unfocused) << "2 pixels left of the text";
  EXPECT_EQ(f.Pixel(f.S(20) + 3 - 3, top1), RGB(clWindow));
  EXPECT_EQ(f.Pixel(inB, top1), RGB(clWindow));
  EXPECT_EQ(f.Pixel(f.S(20) + 3, f.RowTop(2) - 1), RGB(clWindow)) << "one pixel above the bottom";

  // Full-row selection: every cell and the blank area, which leaves its last line to the grid.
  f.View->SetOptions(ITVOptionBit(itvFullRowSelect) | ITVOptionBit(itvGridLines));
  f.Render();
  EXPECT_EQ(f.Pixel(inB, top1), unfocused);
  EXPECT_EQ(f.Pixel(blank, top1), unfocused);
  EXPECT_NE(f.Pixel(blank, f.RowTop(2) - 1), unfocused);
  // The grid line: GridColor where bit (x mod 32) of $55555555 is set, on the row's last line.
  const int gy = f.RowTop(0) + f.S(18) - 1;
  EXPECT_EQ(f.Pixel(f.S(60) & ~1, gy), RGB(clBtnFace));
  EXPECT_EQ(f.Pixel((f.S(60) & ~1) + 1, gy), RGB(clWindow));

  // Shading: odd rows, a cell without its own colour two steps, with one one step; the blank
  // area is never shaded.
  f.View->SetSelectedID(nullptr);
  f.View->SetOptions(ITVOptionBit(itvGridRowShading));
  f.View->Columns()->GetItems(0)->SetColor(clYellow);
  f.Render();
  const TColor once = RGB(ShiftColorLightness(clWindow, -0.02f));
  EXPECT_EQ(f.Pixel(inB, f.RowTop(0) + 1), RGB(clWindow));
  EXPECT_EQ(f.Pixel(inB, top1), RGB(ShiftColorLightness(once, -0.02f)));
  EXPECT_EQ(f.Pixel(f.S(60), top1 + f.S(12)), RGB(ShiftColorLightness(clYellow, -0.02f)));
  EXPECT_EQ(f.Pixel(blank, top1), RGB(clWindow));

  // The sorted column is tinted towards clHotLight unless told not to.
  f.View->Columns()->GetItems(0)->SetColor(clNone);
  f.View->SetOptions(0);
  f.View->SortOnColumn(1, sdAscending);
  f.Render();
  EXPECT_EQ(f.Pixel(inB, top1), RGB(BlendColors(clWindow, clHotLight, 0.03f)));
  EXPECT_EQ(f.Pixel(f.S(60), top1 + f.S(12)), RGB(clWindow));
  f.View->SetShadeSortedColumn(false);
  f.Render();
  EXPECT_EQ(f.Pixel(inB, top1), RGB(clWindow));

  // Grid columns: a dotted line at each column's right edge - 1.
  f.View->SetGridColumns(true);
  f.Render();
  const int gx = f.S(100) - 1;
  const int ey = (f.RowTop(1) + 1) & ~1;
  EXPECT_EQ(f.Pixel(gx, ey), RGB(clBtnFace));
  EXPECT_EQ(f.Pixel(gx, ey + 1), RGB(clWindow));
}

INSTANTIATE_TEST_SUITE_P(AtDensity, TreeRowPainter, ::testing::Values(96, 144));

// A hidden column paints nothing: the next column starts where it would have.
TEST(TreeRowPainterColumns, HiddenColumnHasNoSpan) {
  TViewFixture f;
  f.View->Columns()->Add(u"A", 100);
  f.View->Columns()->Add(u"B", 100)->SetColor(clRed);
  f.View->Columns()->Add(u"C", 100)->SetColor(clLime);
  f.View->Columns()->GetItems(1)->SetVisible(false);
  f.AddNodes(2);
  f.Attach();
  f.Render();
  EXPECT_EQ(f.Pixel(150, f.RowTop(0) + 2), RGB(clLime));
  EXPECT_EQ(f.Pixel(250, f.RowTop(0) + 2), RGB(clWindow));
}

// The colour rules on their own: a selected row keeps its text colour without the focus, a cut
// node's text is halfway from clInactiveCaption.
TEST(TreeRowPainterColumns, ForeColours) {
  TViewFixture f;
  f.View->Columns()->Add(u"A", 100);
  std::vector<TTestNode*> nodes = f.AddNodes(2);
  f.Attach();
  f.View->SetSelectedID(nodes[0]);
  nodes[1]->Cut = true;
  f.Source.GoToNode(nodes[0]);
  TITVRowRenderInformation painter(f.View, {0, 18, 300, 200});
  EXPECT_EQ(painter.DefaultCellForeColor(0, clWindowText), clWindowText);
  f.Source.GoToNode(nodes[1]);
  EXPECT_EQ(painter.DefaultCellForeColor(0, clWindowText), BlendColors(clInactiveCaption, clWindowText, 0.5f));
  EXPECT_THROW(painter.DefaultCellBackgroundColor(1), EAssertionFailed);
  try {
    painter.PaintCellContent(3, u"x", -1);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message.rfind(u"Invalid PaintCellContent column", 0), 0u);
  }
}

// Expand buttons: the click area always, the visible button only when the first column reaches
// its right edge.
TEST(TreeRowPainterColumns, PlusMinusNeedsRoom) {
  for (const int width : {100, 5}) {
    TViewFixture f;
    f.View->Columns()->Add(u"A", width);
    TTestNode* parent = f.Source.Add(nullptr, u"p");
    f.Source.Add(parent, u"c");
    f.Attach();
    f.Render();
    const int x = 10, y = f.RowTop(0) + 9;
    TICCArea* area = f.View->AreaAt(x, y);
    ASSERT_NE(area, nullptr) << width;
    EXPECT_EQ(area->Command(), 1);
    EXPECT_EQ(area->Param(), parent);
    EXPECT_EQ(dynamic_cast<TICCPlusMinusButton*>(area) != nullptr, width == 100) << width;
  }
}

// Texts are cut by count before measuring: a 10,000-character text in a 100-pixel cell draws 32.
TEST(TreeRowPainterColumns, LongTextsAreCut) {
  TViewFixture f;
  f.View->Columns()->Add(u"A", 100);
  f.View->Columns()->Add(u"B", 100);
  f.Source.Add(nullptr, u"n", {String(10000, u'x')});
  f.Source.Add(nullptr, u"m", {u"short"});
  f.Attach();
  std::vector<int32_t> lengths;
  TRecordingPainter::Lengths = &lengths;
  f.Render();
  TRecordingPainter::Lengths = nullptr;
  ASSERT_EQ(lengths.size(), 2u);
  EXPECT_EQ(lengths[0], 32);
  EXPECT_EQ(lengths[1], 5);
}

// Dragging a grip writes the width (unscaled, from the width at the press) and reports it; a
// double resize to the same width reports once.
TEST(TreeView, GripResizesItsColumn) {
  for (const int ppi : {96, 144}) {
    TViewFixture f(ppi);
    f.View->Columns()->Add(u"Name", 100);
    f.View->Columns()->Add(u"Value", 60);
    f.AddNodes(3);
    f.Attach();
    f.Render();
    std::vector<TITVColumn*> resized;
    f.View->OnColumnResize = [&](TITVColumn* c) { resized.push_back(c); };
    auto* grip = dynamic_cast<TICCResize*>(f.View->AreaAt(f.S(100), 5));
    ASSERT_NE(grip, nullptr);
    grip->DoMouseDown(f.S(100), 5);
    grip->DoMouseMove(f.S(100) + f.S(30), 5);
    EXPECT_EQ(f.View->Columns()->GetItems(0)->Width(), 130) << ppi;
    grip->DoMouseMove(f.S(100) + f.S(30), 5);
    grip->DoMouseMove(f.S(100) - f.S(200), 5);
    EXPECT_EQ(f.View->Columns()->GetItems(0)->Width(), 0);
    EXPECT_EQ(resized.size(), 2u);
    EXPECT_TRUE(f.View->AutoRepeatActive());
    grip->CancelCapture();
    EXPECT_FALSE(f.View->AutoRepeatActive());
  }
}

// With the focus: the selection is clHighlight, the tree column's text takes the highlight text
// colour, and the first node gets the focus frame while nothing is selected.
TEST(TreeRowPainterColumns, FocusedSelection) {
  TViewFixture f;
  f.View->Columns()->Add(u"A", 100);
  f.View->Columns()->Add(u"B", 100);
  std::vector<TTestNode*> nodes = f.AddNodes(3);
  f.Attach();
  f.Form->Show();
  QApplication::setActiveWindow(f.Form->Widget());
  ASSERT_TRUE(RunLoopUntil([&] { return f.Form->Active(); }));
  f.View->SetFocus();
  ASSERT_TRUE(RunLoopUntil([&] { return f.View->Focused(); }));
  f.Render();
  // The focus frame: every other pixel of the first row's frame inverted.
  EXPECT_EQ(f.Pixel(f.S(20) + 2, f.RowTop(0)), RGB(clWindow) ^ 0x808080);
  f.View->SetSelectedID(nodes[1]);
  f.Render();
  EXPECT_EQ(f.Pixel(f.S(20) + 2, f.RowTop(0)), RGB(clWindow)) << "no frame once a node is selected";
  EXPECT_EQ(f.Pixel(f.S(20) + 1, f.RowTop(1) + 1), RGB(clHighlight));
  f.Source.GoToNode(nodes[1]);
  TITVRowRenderInformation painter(f.View, {0, 18, 300, 200});
  EXPECT_EQ(painter.DefaultCellForeColor(0, clWindowText), clHighlightText);
  EXPECT_EQ(painter.DefaultCellForeColor(1, clWindowText), clWindowText) << "other columns without full-row selection";
  EXPECT_EQ(painter.SelectionColor(), clHighlight);
}

TEST(TreeView, DefaultsAndPropertyRules) {
  TViewFixture f;
  EXPECT_EQ(f.View->HeaderHeight(), 18);
  EXPECT_EQ(f.View->RowHeight(), 18);
  EXPECT_EQ(f.View->RowIndent(), 20);
  EXPECT_EQ(f.View->Color(), clWindow);
  EXPECT_TRUE(f.View->TabStop());
  EXPECT_TRUE(f.View->HeaderParentFont());
  EXPECT_TRUE(f.View->HeaderMultiLang());
  EXPECT_TRUE(f.View->ReadOnly());
  EXPECT_EQ(f.View->LastSortColumnIndex(), 0);
  // Any change of the header font stops following the control's font.
  TFont font;
  font.SetName(u"DejaVu Sans");
  f.View->SetHeaderFont(&font);
  EXPECT_FALSE(f.View->HeaderParentFont());
  EXPECT_EQ(f.View->HeaderFont()->Name(), u"DejaVu Sans");
  f.View->SetHeaderParentFont(true);
  f.View->HeaderFont()->SetStyle(1);
  EXPECT_FALSE(f.View->HeaderParentFont());
  // Switching multi-selection clears the selected node; the other option bits do not.
  std::vector<TTestNode*> nodes = f.AddNodes(2);
  f.Attach();
  f.View->SetSelectedID(nodes[0]);
  f.View->SetRowSelect(true);
  EXPECT_EQ(f.View->SelectedID(), nodes[0]);
  f.View->SetOptions(f.View->Options() | ITVOptionBit(itvMultiSelect));
  EXPECT_EQ(f.View->SelectedID(), nullptr);
  EXPECT_TRUE(f.View->MultiSelect() && f.View->RowSelect());
  f.Render();
  f.View->SetMultiSelect(false);  // only the bit: no repaint
  EXPECT_FALSE(f.View->CacheBitmapIsDirty());
}

// Images: the node's image at the text's left, vertically centred, the text moved past it; a cut
// node's image in the disabled look; the text bounds skip indentation and image.
TEST(TreeRowPainterColumns, NodeImages) {
  TViewFixture f;
  TCustomImageList images(nullptr, 16, 16);
  QImage red(16, 16, QImage::Format_ARGB32);
  red.fill(QColor(255, 0, 0));
  images.AddImage(red);
  f.View->SetImages(&images);
  f.View->Columns()->Add(u"A", 100);
  std::vector<TTestNode*> nodes = f.AddNodes(2);
  nodes[0]->ImageIndex = 0;
  nodes[1]->ImageIndex = 0;
  nodes[1]->Cut = true;
  f.Attach();
  f.Render();
  const int y0 = (f.RowTop(0) + f.RowTop(1) - 16) / 2;
  EXPECT_EQ(f.Pixel(20, y0 + 8), RGB(clRed));
  EXPECT_EQ(f.Pixel(35, y0 + 8), RGB(clRed));
  EXPECT_EQ(f.Pixel(36, y0 + 8), RGB(clWindow));
  const int y1 = (f.RowTop(1) + f.RowTop(2) - 16) / 2;
  EXPECT_NE(f.Pixel(28, y1 + 8), RGB(clRed)) << "cut: disabled look";
  EXPECT_EQ(f.View->CellTextBounds(nodes[0], 0).Left, 20 + 16 + 4);
  EXPECT_EQ(f.View->CellTextBounds(nodes[0], 0).Right, 100);
  nodes[0]->ImageIndex = -1;
  EXPECT_EQ(f.View->CellTextBounds(nodes[0], 0).Left, 20);
}

// HeaderFitWidth stretches the last column to the client width, and again when a bar appears.
TEST(TreeView, HeaderFitWidth) {
  TViewFixture f;
  f.View->Columns()->Add(u"A", 100);
  f.View->Columns()->Add(u"B", 50)->SetMinWidth(20);
  f.View->SetHeaderFitWidth(true);
  std::vector<TTestNode*> nodes = f.AddNodes(3);
  f.Attach();
  f.Render();
  EXPECT_EQ(f.View->Columns()->GetItems(1)->Width(), 200);
  for (TTestNode* n : f.AddNodes(40)) nodes.push_back(n);
  f.Render();
  ASSERT_NE(f.View->VScrollBar(), nullptr);
  EXPECT_EQ(f.View->Columns()->GetItems(1)->Width(), 200 - f.View->VScrollBar()->Width());
  EXPECT_EQ(f.View->HScrollBar(), nullptr) << "the stretched column fits beside the bar";
}

}  // namespace
}  // namespace vt
