// What the tree view does with its user's mouse and keys, offscreen: the selection rules of
// clicks with Ctrl and Shift, right clicks, the key table, type-ahead with an injected clock,
// double clicks, the copy menu and the lines it copies (read back by python3's csv module).
#include <gtest/gtest.h>

#include <QTest>
#include <cstdio>
#include <fstream>

#include "GuiTestSupport.h"
#include "Libraries/CInteractiveTreeView.h"
#include "Libraries/DInteractiveCustomControl.h"
#include "TreeTestSource.h"
#include "platform/gui/Clipbrd.h"
#include "platform/gui/Forms.h"

namespace vt {
namespace {

using test::RunLoopUntil;
using test::TTestNode;
using test::TTestTreeSource;

// Each pass handles the events pending at that moment, so four passes also reach events that
// earlier handlers posted. It waits for no condition, so use RunLoopUntil where a particular state
// must be reached.
void Pump() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

// Overrides the click hooks without calling the inherited ones, so a click leaves only a (node,
// column) pair here. The lists grow for the life of the view and are never cleared, which is why
// tests look at back() or at the exact size.
class TClickView : public TInteractiveTreeView {
 public:
  using TInteractiveTreeView::TInteractiveTreeView;
  std::vector<std::pair<TObject*, int>> CellClicks, CellDblClicks;
  void DoCellClick(TObject* nodeID, int32_t columnIndex) override { CellClicks.emplace_back(nodeID, columnIndex); }
  void DoCellDblClick(TObject* nodeID, int32_t columnIndex) override { CellDblClicks.emplace_back(nodeID, columnIndex); }
  TObject* NoDrag = nullptr;  // the row CanDragNode refuses
  void CanDragNode(TObject* nodeID, bool& allow) override { allow = nodeID != NoDrag; }
};

// Menus answer through the test seam: the menus shown are recorded, nothing is chosen.
struct TMenuRecorder {
  std::vector<TPopupMenu*> Shown;
  // The hook is shared by the whole process and captures this object's address, so the recorder
  // must stay in place and live for as long as a menu may pop up. Use one at a time: the
  // destructor sets the hook to null and does not restore an earlier one.
  TMenuRecorder() {
    TPopupMenu::PopupHook() = [this](TPopupMenu* menu, TPoint) -> TMenuItem* {
      Shown.push_back(menu);
      return nullptr;
    };
  }
  ~TMenuRecorder() { TPopupMenu::PopupHook() = nullptr; }
};

// Two columns ("Name", "Value"), rows of 18 pixels below an 18-pixel header.
struct TViewFixture {
  // Deleted in the destructor's body, before the members are destroyed, so Source and its nodes
  // are still there while the form goes. View is created with the form as its owner and is not
  // deleted separately.
  TForm* Form;
  TClickView* View;
  TTestTreeSource Source;
  std::vector<TTestNode*> Nodes;
  // Pass 0 rows to build a tree by hand. Nodes is then empty, and Selection() sees just the nodes
  // that the test pushes into it.
  explicit TViewFixture(int rows = 8) {
    Form = new TForm(Application);
    Form->SetBounds(0, 0, 320, 240);
    View = new TClickView(Form);
    View->SetParent(Form);
    View->SetBounds(0, 0, 300, 200);
    // Fixes the scale, so the pixel numbers in the tests hold on any screen: Name spans x 0 to
    // 119, Value 120 to 219, and 220 to 299 belongs to no column.
    View->SetPPIOverride(96);
    View->Columns()->Add(u"Name", 120);
    View->Columns()->Add(u"Value", 100);
    for (int i = 0; i < rows; ++i) Nodes.push_back(Source.Add(nullptr, u"n" + IntToStr(i), {u"v" + IntToStr(i)}));
    View->SetBrowser(&Source);
    Form->Show();
    Form->Widget()->activateWindow();
    // Showing and activation arrive through the event loop, so it has to run before the first key
    // or click is sent.
    RunLoopUntil([&] { return View->Showing() && Form->Widget()->isActiveWindow(); });
    Render();
  }
  ~TViewFixture() {
    // The simulated key states live outside the fixture. Left set, a modifier would still count as
    // held in the next test.
    for (int vk : {VK_SHIFT, VK_CONTROL, VK_MENU}) SetKeyStateForTest(vk, false);
    delete Form;
  }
  // Paints at once instead of waiting for a paint event, so the rows and header areas on screen
  // match the current nodes and columns before the next input is aimed at them.
  void Render() {
    View->InvalidateBitmap();
    View->Paint();
  }
  // Middle of row i: row 2 gives 18 + 36 + 9 = 63. Row -1 gives 9, the middle of the header. With
  // 8 rows the last one ends at 162, so row 9 gives 189, which is blank space still inside the
  // 200-pixel view.
  int RowY(int i) const { return 18 + i * 18 + 9; }
  // Ctrl and Shift travel through the simulated key state, while the Qt event itself carries no
  // modifier. The simulated cursor is put on the same point as the event, so code that asks for
  // the cursor position agrees with it. Everything is reset before Pump(), so deferred handlers
  // run with the keys released.
  void Click(int row, bool ctrl = false, bool shift = false, Qt::MouseButton button = Qt::LeftButton, int x = 30) {
    SetKeyStateForTest(VK_CONTROL, ctrl);
    SetKeyStateForTest(VK_SHIFT, shift);
    const QPoint p(x, RowY(row));
    const TPoint screen = View->ClientToScreen({p.x(), p.y()});
    SetCursorPosForTest(&screen);
    QTest::mouseClick(View->Widget(), button, Qt::NoModifier, p);
    SetCursorPosForTest(nullptr);
    SetKeyStateForTest(VK_CONTROL, false);
    SetKeyStateForTest(VK_SHIFT, false);
    Pump();
    Render();
  }
  // Shift is given both in the event and in the simulated key state; Ctrl, Alt and the keypad flag
  // are given in the event alone.
  void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    SetKeyStateForTest(VK_SHIFT, (mods & Qt::ShiftModifier) != 0);
    // The letters follow each other in Qt's key codes, so Ctrl+A sends character 1, Ctrl+D 4 and
    // Ctrl+X 24. Ctrl+Shift+A takes this branch too.
    if ((mods & Qt::ControlModifier) && key >= Qt::Key_A && key <= Qt::Key_Z)
      // The control character a keyboard gives for Ctrl and a letter (QTest would send the letter).
      QTest::sendKeyEvent(QTest::Click, View->Widget(), key, QChar(key - Qt::Key_A + 1), mods);
    else
      QTest::keyClick(View->Widget(), key, mods);
    SetKeyStateForTest(VK_SHIFT, false);
    Pump();
    Render();
  }
  // The selected rows as "0,3" and the selected node's row after a '/'.
  std::string Selection() {
    // The two halves have different sources, the nodes' own Selected flags and the view's
    // SelectedID, and may disagree. "3,4,5/5" is a range that ends on row 5, "/7" an unmarked row
    // 7 that is still the selected node, and "/" nothing at all.
    std::string out;
    for (size_t i = 0; i < Nodes.size(); ++i)
      if (Nodes[i]->Selected) out += (out.empty() ? "" : ",") + std::to_string(i);
    out += "/";
    // Compares addresses and never follows SelectedID. A selected node that is not in Nodes leaves
    // this half empty.
    for (size_t i = 0; i < Nodes.size(); ++i)
      if (Nodes[i] == View->SelectedID()) out += std::to_string(i);
    return out;
  }
};

TEST(TreeViewInteraction, ClickSelectionRules) {
  TMenuRecorder menus;
  TViewFixture f;
  f.View->SetMultiSelect(true);
  struct Step {
    const char* what;
    int row;
    bool ctrl, shift;
    Qt::MouseButton button;
    const char* selection;
  };
  // Each step starts from the state the previous one left, so steps cannot be moved or dropped
  // alone. Shift ranges start at the selected node, which then moves to the clicked row: 3 to 5
  // gives "3,4,5/5", and the next range therefore runs from 5 back to 0.
  const Step steps[] = {
      {"plain click", 1, false, false, Qt::LeftButton, "1/1"},
      {"ctrl adds", 3, true, false, Qt::LeftButton, "1,3/3"},
      {"ctrl on a selected row unselects it, the selected node stays", 1, true, false, Qt::LeftButton, "3/3"},
      {"shift extends from the selected node, others dropped", 5, false, true, Qt::LeftButton, "3,4,5/5"},
      {"ctrl+shift extends and keeps", 0, true, true, Qt::LeftButton, "0,1,2,3,4,5/0"},
      {"right click inside the selection keeps it", 2, false, false, Qt::RightButton, "0,1,2,3,4,5/0"},
      {"right click outside selects that row", 7, false, false, Qt::RightButton, "7/7"},
      {"ctrl on the selected node unselects it", 7, true, false, Qt::LeftButton, "/7"},
      {"a plain click on it selects it again", 7, false, false, Qt::LeftButton, "7/7"},
      {"shift extends", 5, false, true, Qt::LeftButton, "5,6,7/5"},
      {"a plain click on the selected node leaves it alone selected", 5, false, false, Qt::LeftButton, "5/5"},
      {"a click below the rows clears", 9, false, false, Qt::LeftButton, "/"},
  };
  for (const Step& s : steps) {
    f.Click(s.row, s.ctrl, s.shift, s.button);
    EXPECT_EQ(f.Selection(), s.selection) << s.what;
  }
  // Single selection: a ctrl click is a plain click.
  f.View->SetMultiSelect(false);
  // Gives the Ctrl click something to add to. With multi-selection still on, the result would be
  // "2,4/4" instead of "4/4".
  f.Click(2);
  f.Click(4, true);
  EXPECT_EQ(f.Selection(), "4/4");
  ASSERT_FALSE(f.View->CellClicks.empty());
  // The list also holds the clicks of the steps above, so the last entry is the one to check. x =
  // 30 lies in Name, hence column 0.
  EXPECT_EQ(f.View->CellClicks.back(), std::make_pair(static_cast<TObject*>(f.Nodes[4]), 0));
  // x = 150 lies in Value, [120, 220), and 260 lies past its right edge but still inside the view.
  f.Click(4, false, false, Qt::LeftButton, 150);
  EXPECT_EQ(f.View->CellClicks.back().second, 1);
  EXPECT_EQ(f.View->LastColumnClickedIndex(), 1);
  f.Click(4, false, false, Qt::LeftButton, 260);
  EXPECT_EQ(f.View->LastColumnClickedIndex(), -1) << "beyond the last column";
}

// An editor needs both the view and the clicked column to be writable. Column 0 is left as it was
// created, so the same row opens an editor in column 1 and none in column 0.
TEST(TreeViewInteraction, EditAlwaysOpensTheClickedCell) {
  TViewFixture f;
  f.View->SetReadOnly(false);
  f.View->SetEditAlways(true);
  f.View->Columns()->GetItems(1)->SetReadOnly(false);
  f.Click(2, false, false, Qt::LeftButton, 30);
  EXPECT_EQ(f.View->CurrentEditor(), nullptr) << "column 0 is read-only";
  f.Click(2, false, false, Qt::LeftButton, 150);
  ASSERT_NE(f.View->CurrentEditor(), nullptr);
  EXPECT_EQ(f.View->CurrentEditor()->ColumnIndex(), 1);
  EXPECT_EQ(f.View->CurrentEditor()->NodeID(), f.Nodes[2]);
  // Right presses open nothing while editing (the press leaves the focus where it is here, so
  // the editor stays open).
  f.View->SetAutoFocus(false);
  TMenuRecorder menus;
  // Calls the handler directly on row 3. The selection staying "2/2" shows that this press did not
  // select its row, as a right click outside the selection otherwise does.
  f.View->MouseDown(mbRight, 0, 30, f.RowY(3));
  EXPECT_TRUE(menus.Shown.empty());
  EXPECT_EQ(f.Selection(), "2/2");
}

TEST(TreeViewInteraction, KeyTable) {
  struct Step {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    const char* selection;
  };
  // The steps build on each other. With five rows visible, page down from row 1 skips the four
  // rows 2 to 5 and lands on 6; from 6 the same jump would pass the end, so it stops at row 7.
  const Step steps[] = {
      {"down from nothing", Qt::Key_Down, Qt::NoModifier, "0/0"},
      {"down", Qt::Key_Down, Qt::NoModifier, "1/1"},
      {"page down: visible rows - 1 skipped", Qt::Key_PageDown, Qt::NoModifier, "6/6"},
      {"page down to the end", Qt::Key_PageDown, Qt::NoModifier, "7/7"},
      {"page down from the last row", Qt::Key_PageDown, Qt::NoModifier, "7/7"},
      {"home", Qt::Key_Home, Qt::NoModifier, "0/0"},
      {"up at the top", Qt::Key_Up, Qt::NoModifier, "0/0"},
      {"end", Qt::Key_End, Qt::NoModifier, "7/7"},
      {"shift+up in single selection moves", Qt::Key_Up, Qt::ShiftModifier, "6/6"},
      {"ctrl+a needs multi-select", Qt::Key_A, Qt::ControlModifier, "6/6"},
      {"ctrl+d clears", Qt::Key_D, Qt::ControlModifier, "/"},
  };
  TViewFixture f(8);
  f.View->SetBounds(0, 0, 300, 18 + 5 * 18);  // five rows visible
  f.Render();
  for (const Step& s : steps) {
    f.Key(s.key, s.mods);
    EXPECT_EQ(f.Selection(), s.selection) << s.what;
  }
  f.View->SetMultiSelect(true);
  f.Key(Qt::Key_Home);
  // The second press has to keep row 0: a range rebuilt from the selected node, by then row 1,
  // would give "1,2/2".
  f.Key(Qt::Key_Down, Qt::ShiftModifier);
  f.Key(Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(f.Selection(), "0,1,2/2") << "shift+arrows extend";
  f.Key(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(f.Selection(), "0,1,2/2") << "Ctrl means exactly Ctrl";
  f.Key(Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(f.Selection(), "0,1,2,3,4,5,6,7/2");
  // Clears the selected node first. Selecting all marks the rows without choosing a selected node,
  // so the part after the slash stays empty here, where it kept row 2 above.
  f.Key(Qt::Key_D, Qt::ControlModifier);
  f.Key(Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(f.Selection(), "0,1,2,3,4,5,6,7/") << "all marked, no selected node";
  f.Key(Qt::Key_D, Qt::ControlModifier);
  EXPECT_EQ(f.Selection(), "/") << "ctrl+d clears the marks";
  f.Key(Qt::Key_Home);
  // Marks rows 0 to 7 with the last one as the selected node. Down then has nowhere to go but must
  // still reduce the range to row 7.
  f.Key(Qt::Key_End, Qt::ShiftModifier);
  f.Key(Qt::Key_Down);
  EXPECT_EQ(f.Selection(), "7/7") << "down from the last row of a range keeps that row alone";

  // Cut keys only under itvCut.
  f.Key(Qt::Key_X, Qt::ControlModifier);
  EXPECT_FALSE(f.Nodes[0]->Cut);
  // Adds the bit to the current options, because multi-selection is an option bit as well and
  // SelectAll() below relies on it.
  f.View->SetOptions(f.View->Options() | ITVOptionBit(itvCut));
  f.View->SelectAll();
  int cuts = 0;
  // Counts cutting and cancelling alike. All eight rows are marked, yet the total after
  // Shift+Delete and Escape is 2, so the event is not raised once per row.
  f.View->OnAfterCutAction = [&](TObject*) { ++cuts; };
  f.Key(Qt::Key_Delete, Qt::ShiftModifier);
  EXPECT_TRUE(f.Nodes[3]->Cut);
  f.Key(Qt::Key_Escape);
  EXPECT_FALSE(f.Nodes[3]->Cut);
  EXPECT_EQ(cuts, 2);

  // Enter fires OnDblClick with a selected node.
  int dbl = 0;
  // Row 7 is still the selected node here, since neither SelectAll() nor the cut keys change it.
  // Ctrl+D then removes it, and the second Return must leave the count at 1.
  f.View->OnDblClick = [&](TObject*) { ++dbl; };
  f.Key(Qt::Key_Return);
  EXPECT_EQ(dbl, 1);
  f.Key(Qt::Key_D, Qt::ControlModifier);
  f.Key(Qt::Key_Return);
  EXPECT_EQ(dbl, 1) << "nothing selected";
}

TEST(TreeViewInteraction, OneRowKeepsItsRow) {
  TViewFixture f(1);
  // The first key arrives with nothing selected and must pick row 0. The others start on row 0,
  // which is both the first and the last row, and must stay there.
  for (Qt::Key k : {Qt::Key_PageDown, Qt::Key_Down, Qt::Key_PageUp, Qt::Key_End}) {
    f.Key(k);
    EXPECT_EQ(f.Selection(), "0/0");
  }
}

TEST(TreeViewInteraction, TreeKeys) {
  // The nodes are not put into Nodes, so this test compares SelectedID() with node pointers
  // instead of using Selection().
  TViewFixture f(0);
  TTestNode* a = f.Source.Add(nullptr, u"a");
  TTestNode* a1 = f.Source.Add(a, u"a1");
  TTestNode* a11 = f.Source.Add(a1, u"a11");
  f.Source.Add(nullptr, u"b");
  // The nodes were added after the view got its source, so the view has to be drawn again before
  // keys can move among them.
  f.Render();
  f.View->SetSelectedID(a);
  f.Key(Qt::Key_Right);
  EXPECT_TRUE(a->Expanded) << "right expands";
  f.Render();
  f.Key(Qt::Key_Right);
  EXPECT_EQ(f.View->SelectedID(), a1) << "right on an expanded node goes to its first child";
  f.Key(Qt::Key_Left);
  EXPECT_EQ(f.View->SelectedID(), a) << "left on a collapsed node goes to its parent";
  f.Key(Qt::Key_Left);
  EXPECT_FALSE(a->Expanded) << "left collapses";
  f.Key(Qt::Key_Left);
  EXPECT_EQ(f.View->SelectedID(), a) << "nothing above the top level";
  // The keypad flag is what makes this a pad key. Pad * works as a switch on the whole subtree, so
  // pressing it again collapses both levels, while pad + opens a alone and leaves a1 closed.
  f.Key(Qt::Key_Asterisk, Qt::KeypadModifier);
  EXPECT_TRUE(a->Expanded && a1->Expanded) << "pad * expands recursively";
  f.Key(Qt::Key_Asterisk, Qt::KeypadModifier);
  EXPECT_FALSE(a->Expanded || a1->Expanded);
  f.Key(Qt::Key_Plus, Qt::KeypadModifier);
  EXPECT_TRUE(a->Expanded && !a1->Expanded);
  f.Key(Qt::Key_Minus, Qt::KeypadModifier);
  EXPECT_FALSE(a->Expanded);
  f.Key(Qt::Key_Plus);
  EXPECT_FALSE(a->Expanded) << "the main keyboard's plus is no pad key";
  f.Key(Qt::Key_Asterisk, Qt::KeypadModifier | Qt::AltModifier);
  EXPECT_TRUE(a->Expanded && a1->Expanded) << "alt+pad *: the top node was collapsed";
  f.Key(Qt::Key_Asterisk, Qt::KeypadModifier | Qt::AltModifier);
  EXPECT_FALSE(a->Expanded || a1->Expanded || a11->Expanded);
  // Set on the nodes directly, so both levels are open whatever the keys before have left; pad /
  // then has to close both.
  a->Expanded = a1->Expanded = true;
  f.Key(Qt::Key_Slash, Qt::KeypadModifier);
  EXPECT_FALSE(a->Expanded || a1->Expanded);
}

TEST(TreeViewInteraction, TypeAhead) {
  TViewFixture f(0);
  for (const char* name : {"alpha", "beta", "bravo", "brown", "charlie", "Bob"}) f.Nodes.push_back(f.Source.Add(nullptr, U(name)));
  // Matches "b" but is a child of alpha and is not in Nodes. If the search ever selected it, the
  // lookup in the loop would find no node and the test would stop there.
  TTestNode* child = f.Source.Add(f.Nodes[0], u"bx");
  f.Render();
  TDateTime clock = 45000;
  // Reads the local variable at each call, so adding to clock moves the view's time without any
  // real waiting.
  f.View->TypeAheadClock = [&] { return clock; };
  // TDateTime counts in days, and a day has 86400 seconds.
  const TDateTime second = 1.0 / 86400;
  struct Step {
    const char* keys;
    double pause;  // seconds before the first key
    const char* selected;
  };
  // Repeating "b" walks through the matches in list order, ignoring case, and wraps from Bob to
  // beta. A pause of 1.26 s starts a new search, while after 1.24 s the letter is still added:
  // "br" and "o" make "bro", which selects brown. "x" matches nothing and leaves the selection
  // alone.
  const Step steps[] = {
      {"b", 10, "beta"},  {"b", 0.5, "bravo"},   {"b", 0.5, "brown"}, {"b", 0.5, "Bob"},
      {"b", 0.5, "beta"}, {"c", 1.26, "charlie"}, {"x", 2, "charlie"}, {"a", 2, "alpha"},
      {"br", 2, "bravo"}, {"o", 1.24, "brown"},   {"w", 0.3, "brown"},
  };
  for (const Step& s : steps) {
    // The pause comes before the first letter only; the letters of one step share the same time,
    // so "br" is always typed as one prefix.
    clock += s.pause * second;
    for (const char* k = s.keys; *k; ++k) {
      Char c = static_cast<Char>(*k);
      f.View->KeyPress(c);
    }
    TTestNode* sel = nullptr;
      for (TTestNode* n : f.Nodes)
      if (n == f.View->SelectedID()) sel = n;
    ASSERT_NE(sel, nullptr) << s.keys;
    EXPECT_EQ(ToUTF8(sel->Name), s.selected) << s.keys << " after " << s.pause << " s";
  }
  EXPECT_EQ(f.View->AutoSearchBuffer(), u"brow");
  EXPECT_FALSE(child->Selected) << "the search stays among the siblings";
}

TEST(TreeViewInteraction, DoubleClicks) {
  TViewFixture f(0);
  TTestNode* a = f.Source.Add(nullptr, u"a");
  f.Source.Add(a, u"a1");
  f.Nodes.push_back(a);
  f.Render();
  int dbl = 0;
  f.View->OnDblClick = [&](TObject*) { ++dbl; };
  // Does not render afterwards, so a test draws the view again itself before the next double
  // click. The simulated cursor follows the click here too.
  auto dclick = [&](int x, int y) {
    const TPoint screen = f.View->ClientToScreen({x, y});
    SetCursorPosForTest(&screen);
    QTest::mouseDClick(f.View->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
    Pump();
    SetCursorPosForTest(nullptr);
  };
  // x = 150 lies in Value. A double click there opens the node as well as raising OnDblClick, and
  // the cell hook gets column 1.
  dclick(150, f.RowY(0));
  EXPECT_TRUE(a->Expanded);
  EXPECT_EQ(dbl, 1);
  ASSERT_EQ(f.View->CellDblClicks.size(), 1u);
  EXPECT_EQ(f.View->CellDblClicks[0].second, 1);
  f.Render();
  dclick(50, 5);
  EXPECT_EQ(dbl, 1) << "not over the header";
  f.View->SetBounds(0, 0, 300, 200);
  f.Render();
  // a is open, so two rows are shown and the last ends at 18 + 36 = 54. y = 190 is blank space
  // below them.
  dclick(50, 190);
  EXPECT_EQ(dbl, 1) << "not without an area";
}

TEST(TreeViewInteraction, HoverLight) {
  TViewFixture f;
  QTest::mouseMove(f.View->Widget(), QPoint(30, f.RowY(2)));
  Pump();
  EXPECT_EQ(f.View->HoverID(), nullptr) << "only with itvHoverLight";
  // Replaces the whole option set, so hover lighting is the one option on.
  f.View->SetOptions(ITVOptionBit(itvHoverLight));
  f.View->MouseMove(0, 30, f.RowY(2));
  EXPECT_EQ(f.View->HoverID(), f.Nodes[2]);
  f.View->Perform(CM_MOUSELEAVE);
  EXPECT_EQ(f.View->HoverID(), nullptr);
}

// ---- clipboard and the copy menu

std::string Slurp(const std::string& path) {
  // Binary mode keeps line ends as they are. A file that cannot be opened gives an empty string,
  // which then fails the caller's comparison.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TreeViewClipboard, CopiedLinesReadBackAsTheSameCells) {
  TViewFixture f(0);
  // Its index is 2, so the "x" given as second sub-item to the first three nodes belongs to it and
  // must be missing from the copied text.
  f.View->Columns()->Add(u"Hidden", 50)->SetVisible(false);
  // These cells hold what a tab-separated format has to protect: quotes, a tab, a line break, an
  // empty cell and letters outside ASCII.
  TTestNode* a = f.Source.Add(nullptr, u"say \"hi\"", {u"tab\there", u"x"});
  TTestNode* b = f.Source.Add(nullptr, u"two\r\nlines", {u"", u"x"});
  TTestNode* c = f.Source.Add(nullptr, u"plain", {u"é ü", u"x"});
  // Marked as selected but never shown, since its parent is collapsed. The copy has to leave it
  // out.
  TTestNode* under = f.Source.Add(c, u"collapsed child", {u"no"});
  for (TTestNode* n : {a, b, c, under}) n->Selected = true;
  f.View->DoCopyLineToClipboard(nullptr);
  const String text = Clipboard()->AsText();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.substr(text.size() - 2), u"\r\n") << "no line break at the end";
  EXPECT_EQ(text.find(u"collapsed"), String::npos);

  const std::string dir = testing::TempDir();
  const std::string in = dir + "itv_copy.txt", out = dir + "itv_copy.json";
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // python3 opens it. Binary mode keeps the CR LF inside the second node's name.
  std::ofstream(in, std::ios::binary) << ToUTF8(text);
  const std::string cmd = "python3 -c \"import csv,json,sys;rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8'),"
                          "delimiter='\\t',quotechar='\\\"'));json.dump(rows,open(sys.argv[2],'w'),ensure_ascii=True)\" " +
                          in + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(Slurp(out), R"([["say \"hi\"", "tab\there"], ["two\r\nlines", ""], ["plain", "\u00e9 \u00fc"]])");
}

TEST(TreeViewClipboard, CellCopyAndMenuStates) {
  TMenuRecorder menus;
  TViewFixture f;
  // GetPopupMenu() also brings the captions and enabled states up to date, so later calls serve to
  // refresh this same object.
  TPopupMenu* menu = f.View->GetPopupMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu, f.View->GetPopupMenu()) << "made once";
  ASSERT_EQ(menu->Items()->Count(), 2);
  EXPECT_EQ(menu->Items()->Items(0)->Caption(), u"Copier la cellule");
  EXPECT_FALSE(menu->Items()->Items(0)->Enabled());
  EXPECT_FALSE(menu->Items()->Items(1)->Enabled());

  // x = 150 in row 3 makes "v3" the cell to copy. Before this click no cell had been hit and both
  // items were disabled.
  f.Click(3, false, false, Qt::RightButton, 150);
  ASSERT_EQ(menus.Shown.size(), 1u);
  EXPECT_EQ(menus.Shown[0], menu);
  EXPECT_TRUE(menu->Items()->Items(0)->Enabled());
  EXPECT_TRUE(menu->Items()->Items(1)->Enabled());
  EXPECT_EQ(menu->Items()->Items(1)->Caption(), u"Copier la ligne");
  f.View->DoCopyCellToClipboard(nullptr);
  EXPECT_EQ(Clipboard()->AsText(), u"v3");
  f.View->DoCopyLineToClipboard(nullptr);
  EXPECT_EQ(Clipboard()->AsText(), u"\"n3\"\t\"v3\"");

  f.Click(3, false, false, Qt::RightButton, 260);  // no column hit
  EXPECT_FALSE(menu->Items()->Items(1)->Enabled());
  // With no cell hit, the copy still writes to the clipboard: the line copied above is replaced by
  // an empty text.
  f.View->DoCopyCellToClipboard(nullptr);
  EXPECT_EQ(Clipboard()->AsText(), u"");

  f.View->SetMultiSelect(true);
  f.View->SelectAll();
  // Called for its effect on the caption, which turns to the plural once several rows are
  // selected.
  f.View->GetPopupMenu();
  EXPECT_EQ(menu->Items()->Items(1)->Caption(), u"Copier les lignes");

  // An assigned menu is the one shown; header presses show the column menu.
  menus.Shown.clear();
  // Row -1 is the middle of the header, so this is a right press on a column's button.
  f.Click(-1, false, false, Qt::RightButton, 30);
  ASSERT_EQ(menus.Shown.size(), 1u);
  EXPECT_EQ(menus.Shown[0], DMInteractiveCustomControl()->PMColumn);
  EXPECT_EQ(DMInteractiveCustomControl()->PMColumn->Items()->Count(), 2);
  // Owned by the form, so it is freed together with the fixture's controls.
  auto* own = new TPopupMenu(f.Form);
  f.View->SetPopupMenu(own);
  f.Click(2, false, false, Qt::RightButton);
  EXPECT_EQ(menus.Shown.back(), own);
}

// The texts are chosen once per process: English needs a process of its own.
TEST(TreeViewClipboardDeathTest, EnglishTextsUnderEnglish) {
  // The threadsafe style runs the test program anew for the child, so the texts are not yet chosen
  // when the language is set. A plain fork would inherit the choice made by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Passes when the child exits with 0 and its error output contains "english". The child leaves
  // through _Exit, which runs no destructors, so the fixture is not torn down there.
  EXPECT_EXIT(
      {
        SetAppLanguageID(1033);
        TViewFixture f;
        TPopupMenu* menu = f.View->GetPopupMenu();
        f.View->SetMultiSelect(true);
        f.View->SelectAll();
        f.View->GetPopupMenu();
        const bool ok = menu->Items()->Items(0)->Caption() == u"Copy cell to clipboard" &&
                        menu->Items()->Items(1)->Caption() == u"Copy lines to clipboard";
        std::fprintf(stderr, ok ? "english\n" : "french\n");
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "english");
}


// ---- reordering columns by dragging their header buttons

// Columns Name [0, 120), Value [120, 220), C [220, 280): middles 60, 170 and 250.
TEST(TreeViewColumnDrag, DropPositions) {
  TViewFixture f;
  f.View->Columns()->Add(u"C", 60);
  f.Render();
  // The result is the index of the first visible column whose middle lies right of x, or 3 if
  // there is none, and never less than 1 because the first column keeps its place. So 169 gives 1,
  // and 170, exactly on Value's middle, gives 2.
  const std::pair<int, int> cases[] = {{-5, 1}, {10, 1}, {169, 1}, {170, 2}, {249, 2}, {250, 3}, {2000, 3}};
  for (auto [x, expected] : cases) EXPECT_EQ(f.View->DropColumnIndexFromX(x), expected) << x;
  f.View->Columns()->GetItems(1)->SetVisible(false);  // C now spans [120, 180), middle 150
  // Hidden columns keep their index: left of C's middle the answer is C's own index 2, although
  // just one visible column stands before it.
  EXPECT_EQ(f.View->DropColumnIndexFromX(149), 2);
  EXPECT_EQ(f.View->DropColumnIndexFromX(150), 3);
}

TEST(TreeViewColumnDrag, DraggingAHeaderButtonReranks) {
  TViewFixture f;
  f.View->Columns()->Add(u"C", 60);
  f.Render();
  QWidget* w = f.View->Widget();
  auto at = [&](int x) {
    const TPoint screen = f.View->ClientToScreen({x, 9});
    SetCursorPosForTest(&screen);
  };
  // The button has to be down in the simulated key state as well as in the event. The 10-pixel
  // move after the press is what turns it into a drag.
  auto press = [&](int from) {
    // A click activates its window under a window manager; offscreen, the test does it.
    f.Form->Widget()->activateWindow();
    RunLoopUntil([&] { return f.Form->Widget()->isActiveWindow(); });
    SetKeyStateForTest(VK_LBUTTON, true);
    at(from);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(from, 9));
    at(from + 10);
    QTest::mouseMove(w, QPoint(from + 10, 9));
  };
  auto release = [&](int to) {
    at(to);
    QTest::mouseMove(w, QPoint(to, 9));
    // Read while the button is still down, because the release ends the drag.
    const int marker = f.View->DropMarkerX();
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(to, 9));
    SetKeyStateForTest(VK_LBUTTON, false);
    SetCursorPosForTest(nullptr);
    Pump();
    f.Render();
    return marker;
  };
  // One digit per column in index order, not in the order shown: "132" means Name 1, Value 3, C 2.
  auto ranks = [&] {
    std::string out;
    for (int i = 0; i < f.View->Columns()->Count(); ++i) out += std::to_string(f.View->Columns()->GetItems(i)->Rank());
    return out;
  };
  press(250);  // C
  ASSERT_NE(f.View->DragForm(), nullptr);
  EXPECT_EQ(f.View->DragForm()->Tag(), 2);
  // x = 100 lies between the middles 60 and 170, so C is dropped before Value, whose left edge is
  // 120. The header then reads Name [0, 120), C [120, 180), Value [180, 280).
  EXPECT_EQ(release(100), 120) << "the marker stands at Value's left edge";
  EXPECT_EQ(f.View->DragForm(), nullptr);
  EXPECT_EQ(ranks(), "132") << "C before Value";
  EXPECT_EQ(f.View->LastSortColumn(), nullptr) << "the press that dragged clicked nothing";

  press(30);  // the first column never moves
  EXPECT_EQ(f.View->DragForm(), nullptr);
  release(290);
  EXPECT_EQ(ranks(), "132");

  press(200);  // Value, now third, beyond the last middle: ranked last (unchanged)
  EXPECT_EQ(release(295), 280);
  // C now covers [120, 180). Dropped last, it gets rank 4, one past Value's 3; the gap at 2 is not
  // closed up, hence "134".
  press(150);  // C, beyond the last middle
  release(295);
  EXPECT_EQ(ranks(), "134");

  press(250);  // C again, cancelled by Escape
  // The button is still down when Escape ends the drag, so the release that follows must not move
  // the column.
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_EQ(f.View->DragForm(), nullptr);
  release(10);
  EXPECT_EQ(ranks(), "134");
}

// ---- dragging rows

TEST(TreeViewRowDrag, AutoDragStartsThePlatformDragOnAMove) {
  TViewFixture f;
  auto* target = new test::TLogControl(f.Form);
  // Stands directly right of the 300-pixel view, so a release at x = 310 falls on it.
  target->SetBounds(300, 0, 20, 200);
  target->SetParent(f.Form);
  TObject* dropped = nullptr;
  target->OnDragOver = [&](TObject*, TObject* source, int32_t, int32_t, TDragState, bool& accept) {
    accept = source == f.View;
  };
  target->OnDragDrop = [&](TObject*, TObject* source, int32_t, int32_t) { dropped = source; };
  // Starts as the view, which is neither the target nor null, so an OnEndDrag that never fires
  // cannot pass for either result.
  TObject* ended = f.View;
  f.View->OnEndDrag = [&](TObject*, TObject* t, int32_t, int32_t) { ended = t; };
  RunLoopUntil([&] { return target->Showing(); });
  QWidget* w = f.View->Widget();
  // Uses the form's coordinates. The view sits at (0, 0) in the form, so the same numbers fit both
  // the view's rows and the target.
  auto at = [&](int x, int y) {
    const TPoint screen = f.Form->ClientToScreen({x, y});
    SetCursorPosForTest(&screen);
  };
  auto pressAndMove = [&](int row) {
    f.Form->Widget()->activateWindow();
    RunLoopUntil([&] { return f.Form->Widget()->isActiveWindow(); });
    f.View->SetFocus();
    SetKeyStateForTest(VK_LBUTTON, true);
    at(30, f.RowY(row));
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(30, f.RowY(row)));
    at(40, f.RowY(row));
    QTest::mouseMove(w, QPoint(40, f.RowY(row)));
  };
  // The events keep going to the view's widget, as they do while it holds the mouse, even when the
  // point lies over the target.
  auto release = [&](int x, int y) {
    at(x, y);
    QTest::mouseMove(w, QPoint(x, y));
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
    SetKeyStateForTest(VK_LBUTTON, false);
    SetCursorPosForTest(nullptr);
    Pump();
    f.Render();
  };

  pressAndMove(2);  // without AutoDrag a row does not drag
  EXPECT_FALSE(f.View->Dragging());
  release(310, 50);

  f.View->SetAutoDrag(true);
  f.Render();
  pressAndMove(2);
  EXPECT_TRUE(f.View->Dragging());
  EXPECT_EQ(f.View->SelectedID(), f.Nodes[2]) << "the press selected the row being dragged";
  release(310, 50);
  EXPECT_FALSE(f.View->Dragging());
  EXPECT_EQ(dropped, f.View);
  EXPECT_EQ(ended, target);

  // Only the veto differs from the drag above, so a missing drag and a dropped that stays null
  // come from CanDragNode.
  f.View->NoDrag = f.Nodes[3];  // CanDragNode refuses this row
  dropped = nullptr;
  pressAndMove(3);
  EXPECT_FALSE(f.View->Dragging());
  release(310, 50);
  EXPECT_EQ(dropped, nullptr);
}

}  // namespace
}  // namespace vt
