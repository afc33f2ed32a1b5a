// In-place editing of the interactive tree view, offscreen: the editors are real controls on a
// shown form and the keys are real key events sent to the editor's widget, so the release of an
// editor from inside its own key and focus handlers runs as it does for a user (and under ASan).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateEdit>
#include <QDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include "GuiTestSupport.h"
#include "Libraries/CInteractiveTreeView.h"
#include "Libraries/UDateTime.h"
#include "TreeTestSource.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/DateUtils.h"

namespace vt {
namespace {

using test::RunLoopUntil;
using test::TTestNode;
using test::TTestTreeSource;

// Handling one event can post another, such as a release or a change of focus, so the queue is run
// several times. The fixed count keeps the wait bounded.
void Pump() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

// A source that refuses to store sub-item 2 and ignores names starting with '#'.
class TPickySource : public TTestTreeSource {
 public:
  bool SetNodeSubItem(int index, const String& text) override {
    // Sub-item 2 belongs to column 3, because column 0 is the node's name and sub-item i is shown
    // in column i + 1. The false result tells the view that nothing was stored.
    return index != 2 && TTestTreeSource::SetNodeSubItem(index, text);
  }
  void SetNodeName(const String& text) override {
    // The setter has no result, so the view cannot learn from it that the name was dropped.
    if (text.empty() || text[0] != u'#') TTestTreeSource::SetNodeName(text);
  }
};

// Records each reported edit as the node and the column index, with -1 when there is no column.
// OnCellEdited runs inside the view's commit, which lets a test disturb the view at that moment,
// and Refuse makes CanEditCell turn every edit down.
class TEditView : public TInteractiveTreeView {
 public:
  using TInteractiveTreeView::TInteractiveTreeView;
  std::vector<std::pair<TObject*, int>> Edited;
  std::function<void()> OnCellEdited;
  bool Refuse = false;
  void CellEdited(TObject* nodeID, TITVColumn* column) override {
    Edited.emplace_back(nodeID, column ? column->Index() : -1);
    if (OnCellEdited) OnCellEdited();
  }
  void CanEditCell(TObject*, TITVColumn*, bool& allow) override { allow = !Refuse; }
};

// Columns by rank: 0 "Name" (editable), 1 "A" (read-only), 2 "B", 3 "C" (editable); three rows.
struct TEditFixture {
  TForm* Form;
  TEditView* View;
  TPickySource Source;
  std::vector<TTestNode*> Nodes;
  explicit TEditFixture(bool columns = true) {
    Form = new TForm(Application);
    Form->SetBounds(0, 0, 500, 260);
    View = new TEditView(Form);
    View->SetParent(Form);
    View->SetBounds(0, 0, 480, 240);
    View->SetPPIOverride(96);
    // Columns are read-only by default, so three of them are opened here and "A" is left closed.
    // Without columns the view edits the name alone.
    if (columns) {
      View->Columns()->Add(u"Name", 100)->SetReadOnly(false);
      View->Columns()->Add(u"A", 80);
      View->Columns()->Add(u"B", 80)->SetReadOnly(false);
      View->Columns()->Add(u"C", 80)->SetReadOnly(false);
    }
    for (int i = 0; i < 3; ++i)
      Nodes.push_back(Source.Add(nullptr, u"n" + IntToStr(i), {u"a" + IntToStr(i), u"b" + IntToStr(i), u"c" + IntToStr(i)}));
    View->SetBrowser(&Source);
    // The view has a read-only switch of its own, which blocks editing whatever the columns allow.
    View->SetReadOnly(false);
    Form->Show();
    // The editors need a window that is really shown to get the focus, so the fixture waits for
    // the view before a test begins.
    RunLoopUntil([&] { return View->Showing(); });
    View->InvalidateBitmap();
    View->Paint();
  }
  // The body runs before the members are destroyed, so the view goes with its form while Source,
  // which it browses, still exists.
  ~TEditFixture() { delete Form; }

  TITVCellEditor* Editor() const { return View->CurrentEditor(); }
  QWidget* EditorWidget() const { return Editor()->Control()->Widget(); }
  void Open(int node, int column) {
    // BeginEdit takes a column and works on the selected node, so the selection has to be made
    // first.
    View->SetSelectedID(Nodes[static_cast<size_t>(node)]);
    View->BeginEdit(column);
    Pump();
  }
  void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    // A failed assertion leaves just this helper, and the calling test goes on, so the tests check
    // Where() as well.
    ASSERT_NE(Editor(), nullptr);
    // Shift is set both in the key event and in the separate key state kept for tests, so that the
    // two agree. It is cleared afterwards, or the next key would still seem shifted.
    SetKeyStateForTest(VK_SHIFT, (mods & Qt::ShiftModifier) != 0);
    QTest::keyClick(EditorWidget(), key, mods);
    SetKeyStateForTest(VK_SHIFT, false);
    Pump();
  }
  void Type(const QString& text) {
    // Works for editors whose widget is a line edit. The text is replaced as a whole, not typed
    // key by key.
    auto* line = qobject_cast<QLineEdit*>(EditorWidget());
    ASSERT_NE(line, nullptr);
    line->setText(text);
  }
  // "node:column" of the open editor, or "none".
  std::string Where() const {
    // The node is found by comparing pointers without following them, and a node that is not in
    // the list gives -1.
    if (!Editor()) return "none";
    int node = -1;
    for (size_t i = 0; i < Nodes.size(); ++i)
      if (Nodes[i] == Editor()->NodeID()) node = static_cast<int>(i);
    return std::to_string(node) + ":" + std::to_string(Editor()->ColumnIndex());
  }
};

TEST(TreeViewEditing, EnterCommitsAndReopensUnderEditAlways) {
  for (bool always : {false, true}) {
    TEditFixture f;
    f.View->SetEditAlways(always);
    f.Open(1, 2);
    ASSERT_EQ(f.Where(), "1:2");
    EXPECT_EQ(f.Editor()->Control()->Parent(), f.View);
    EXPECT_TRUE(f.Editor()->Control()->Focused());
    f.Type("edited");
    f.Key(Qt::Key_Return);
    // Column 2 is sub-item 1, as the name takes column 0.
    EXPECT_EQ(f.Nodes[1]->SubItems[1], u"edited") << always;
    ASSERT_EQ(f.View->Edited.size(), 1u);
    EXPECT_EQ(f.View->Edited[0].second, 2);
    EXPECT_EQ(f.Where(), always ? "1:2" : "none");
    // Under edit-always the commit reopens the same cell. The widget is asked for again, because
    // the edit it belonged to has ended, and it has to show the new value.
    if (always) {
      EXPECT_EQ(FromQString(qobject_cast<QLineEdit*>(f.EditorWidget())->text()), u"edited");
    }
  }
}

TEST(TreeViewEditing, EscapeNeverWrites) {
  for (bool always : {false, true}) {
    TEditFixture f;
    f.View->SetEditAlways(always);
    f.Open(0, 0);
    f.Type("zzz");
    f.Key(Qt::Key_Escape);
    EXPECT_EQ(f.Nodes[0]->Name, u"n0");
    EXPECT_TRUE(f.View->Edited.empty());
    // Escape drops the text in both modes. With edit-always the same cell opens again on the old
    // value, otherwise no editor remains.
    EXPECT_EQ(f.Where(), always ? "0:0" : "none");
    EXPECT_TRUE(always || f.View->Focused()) << "the view takes the focus back";
  }
}

// Tab and Shift+Tab step over the read-only column and wrap across rows; Up and Down keep the
// column. Each move commits the cell it leaves.
TEST(TreeViewEditing, MovesBetweenCells) {
  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    const char* where;
  };
  // From 0:2 the first Tab reaches the last column, the second wraps to the next row, and the
  // third goes from column 0 to 2 because column 1 is read-only. Tab in the last cell of the last
  // row has nowhere to go and opens the same cell again.
  const Step steps[] = {
      {Qt::Key_Tab, Qt::NoModifier, "0:3"},       {Qt::Key_Tab, Qt::NoModifier, "1:0"},
      {Qt::Key_Tab, Qt::NoModifier, "1:2"},       {Qt::Key_Tab, Qt::ShiftModifier, "1:0"},
      {Qt::Key_Tab, Qt::ShiftModifier, "0:3"},    {Qt::Key_Down, Qt::NoModifier, "1:3"},
      {Qt::Key_Down, Qt::NoModifier, "2:3"},      {Qt::Key_Tab, Qt::NoModifier, "2:3"},  // last cell stays
      {Qt::Key_Up, Qt::NoModifier, "1:3"},        {Qt::Key_Backtab, Qt::ShiftModifier, "1:2"},
  };
  TEditFixture f;
  f.Open(0, 2);
  ASSERT_EQ(f.Where(), "0:2");
  int k = 0;
  for (const Step& s : steps) {
    // The counter is raised here, before the check, so the failure message counts the steps from 1
    // while the typed values start at v0.
    f.Type(QString("v%1").arg(k++));
    f.Key(s.key, s.mods);
    EXPECT_EQ(f.Where(), s.where) << "step " << k;
  }
  // The values can be traced through the steps. v0 is typed in 0:2. v1 and v5 go to 0:3 and are
  // refused. 1:0 gets v2 and, on the way back, v4, which is the one that remains. v3 is typed in
  // 1:2.
  EXPECT_EQ(f.Nodes[0]->SubItems[1], u"v0");
  EXPECT_EQ(f.Nodes[0]->SubItems[2], u"c0") << "the source refuses column C";
  EXPECT_EQ(f.Nodes[1]->Name, u"v4");
  EXPECT_EQ(f.Nodes[1]->SubItems[1], u"v3");
  EXPECT_EQ(f.Nodes[0]->SubItems[0], u"a0") << "the read-only column is never edited";
}

// Takes one obstacle at a time and lifts it before the next, so that each refusal has a single
// cause. The missing selection is put right by the last Open, which selects node 0 again, leaving
// the disabled view as the reason there.
TEST(TreeViewEditing, ReadOnlyOnlyFocuses) {
  TEditFixture f;
  f.Open(0, 1);  // read-only column
  EXPECT_EQ(f.Where(), "none");
  EXPECT_TRUE(f.View->Focused());
  f.View->SetReadOnly(true);
  f.Open(0, 2);
  EXPECT_EQ(f.Where(), "none");
  f.View->SetReadOnly(false);
  f.View->Refuse = true;
  f.Open(0, 2);
  EXPECT_EQ(f.Where(), "none") << "CanEditCell refused";
  f.View->Refuse = false;
  f.View->SetSelectedID(nullptr);
  f.View->BeginEdit(2);
  EXPECT_EQ(f.Where(), "none") << "no selected node";
  f.View->SetEnabled(false);
  f.Open(0, 2);
  EXPECT_EQ(f.Where(), "none") << "disabled";
}

// Column 0 always reports through SetNodeName; the others only when the source took the value.
TEST(TreeViewEditing, WhatCountsAsAChange) {
  struct Case {
    const char* what;
    int column;
    const char* text;
    bool reported;
  };
  // A text equal to the old one is not written at all, and the comparison respects case, so "B0"
  // over "b0" counts as a change. "#x" is reported even though the source drops it, while the
  // refused sub-item is not.
  const Case cases[] = {
      {"name kept by the source", 0, "x", true},
      {"name ignored by the source", 0, "#x", true},
      {"same name", 0, "n0", false},
      {"sub-item stored", 2, "x", true},
      {"sub-item refused", 3, "x", false},
      {"same sub-item", 2, "b0", false},
      {"case differs", 2, "B0", true},
  };
  for (const Case& c : cases) {
    TEditFixture f;
    f.Open(0, c.column);
    f.Type(c.text);
    f.View->EndEdit();
    EXPECT_EQ(f.View->Edited.size(), c.reported ? 1u : 0u) << c.what;
  }
}

TEST(TreeViewEditing, VanishedNodeWritesNothing) {
  TEditFixture f;
  f.Open(1, 2);
  f.Type("lost");
  // The editor is still open on this node with changed text. The commit has to notice that the
  // node has gone, write nothing, report nothing and still close the editor.
  f.Source.Remove(f.Nodes[1]);
  f.Key(Qt::Key_Return);
  EXPECT_TRUE(f.View->Edited.empty());
  EXPECT_EQ(f.Where(), "none");
}

// A modal box opened by the write takes the focus from the editor inside the commit: the nested
// end of edit is refused and the editor is released once, after the commit.
TEST(TreeViewEditing, CommitThatOpensAModalBox) {
  TEditFixture f;
  int boxes = 0;
  f.View->OnCellEdited = [&] {
    ++boxes;
    QDialog box;
    // The timer is set before exec, which does not return until the box is closed. Its nested
    // event loop delivers the loss of focus while the commit is still running.
    QTimer::singleShot(50, &box, &QDialog::accept);
    box.exec();
  };
  f.Open(0, 2);
  f.Type("boxed");
  f.Key(Qt::Key_Return);
  Pump();
  // A second box would mean that the nested end of edit had committed again.
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(f.Nodes[0]->SubItems[1], u"boxed");
  EXPECT_EQ(f.Where(), "none");
}

TEST(TreeViewEditing, WheelOverTheTextEditScrollsTheViewAndCommits) {
  TEditFixture f;
  // Forty rows of 18 pixels are 720 high in a view of 240, so there has to be a vertical scroll
  // bar.
  for (int i = 3; i < 40; ++i) f.Nodes.push_back(f.Source.Add(nullptr, u"n" + IntToStr(i), {u"a", u"b", u"c"}));
  f.View->InvalidateBitmap();
  f.View->Paint();
  ASSERT_NE(f.View->VScrollBar(), nullptr);
  f.Open(0, 2);
  f.Type("wheeled");
  QWidget* w = f.EditorWidget();
  // An angle of -120 is one notch of a usual wheel, turned down. The event goes straight to the
  // editor's widget, which is not used after the send because handling it releases the editor.
  QWheelEvent wheel(QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &wheel);
  Pump();
  // One notch moves the view by three positions.
  EXPECT_EQ(f.View->VScrollBar()->Position(), 3);
  EXPECT_EQ(f.Nodes[0]->SubItems[1], u"wheeled");
  EXPECT_EQ(f.Where(), "none");
  EXPECT_TRUE(f.View->Focused());
}

TEST(TreeViewEditing, EditorFollowsItsCellOnVerticalScroll) {
  TEditFixture f;
  for (int i = 3; i < 40; ++i) f.Nodes.push_back(f.Source.Add(nullptr, u"n" + IntToStr(i), {u"a", u"b", u"c"}));
  f.View->InvalidateBitmap();
  f.View->Paint();
  // Row 5 is still in view after scrolling down by two, so the editor has a visible cell to
  // follow.
  f.Open(5, 2);
  const int top = f.Editor()->Control()->Top();
  f.View->VScrollBar()->IncPosition(2);
  // Each position is one row of 18 pixels at 96 ppi, so two positions move the control up by 36.
  EXPECT_EQ(f.Editor()->Control()->Top(), top - 2 * 18);
}

TEST(TreeViewEditing, SelectionChangeCancelsUnderEditAlways) {
  TEditFixture f;
  f.View->SetEditAlways(true);
  f.Open(0, 2);
  f.Type("dropped");
  // Unlike Escape, which reopens the cell under edit-always, a new selection closes the editor for
  // good and drops the typed text.
  f.View->SetSelectedID(f.Nodes[2]);
  EXPECT_EQ(f.Where(), "none");
  EXPECT_EQ(f.Nodes[0]->SubItems[1], u"b0");
}

TEST(TreeViewEditing, EditMessagesWithoutAnEditorDoNothing) {
  TEditFixture f;
  // Runs through the edit messages by number, so it relies on their constants being consecutive
  // from the first to the last named here.
  for (uint32_t m = WM_ITV_EDITCANCELED; m <= WM_ITV_EDITPREVROW; ++m) f.View->Perform(m);
  EXPECT_EQ(f.Where(), "none");
  f.View->SetSelectedID(f.Nodes[1]);
  // A posted message is handled when the queue runs, not in this call, so the pump has to come
  // before the check. Its parameter is the column, which also becomes the last clicked one.
  f.View->PostMessage(WM_ITV_BEGINEDIT, 3);
  Pump();
  EXPECT_EQ(f.Where(), "1:3");
  EXPECT_EQ(f.View->LastColumnClickedIndex(), 3);
}

// ---- the editors' values

// A text editor that fails on demand in each of its steps.
struct TEditorFaults {
  bool Create = false, Update = false, Release = false;
};
// The view creates the editor from its class, so a test has no object to prepare beforehand, and
// the switches have to be global. A test clears them after use, or the next editor of this class
// would fail too.
TEditorFaults gEditorFaults;

class TFailingTextEditor : public TITVTextCellEditor {
  VT_CLASS(TFailingTextEditor, TITVTextCellEditor)
 public:
  using TITVTextCellEditor::TITVTextCellEditor;
  void CreateControl(int32_t ppi) override {
    // Thrown before the base call, so no control exists when the error reaches the view.
    if (gEditorFaults.Create) throw EInvalidOperation(u"cannot create");
    TITVTextCellEditor::CreateControl(ppi);
  }
  bool UpdateCell() override {
    // Thrown before the base call, so the cell still holds its old value.
    if (gEditorFaults.Update) throw EInvalidOperation(u"cannot write");
    return TITVTextCellEditor::UpdateCell();
  }
  void ReleaseControl() override {
    // The control is really released before the error, so the view must not keep pointing to an
    // editor that has lost its control.
    TITVTextCellEditor::ReleaseControl();
    if (gEditorFaults.Release) throw EInvalidOperation(u"cannot release");
  }
};
VT_IMPLEMENT_CLASS(TFailingTextEditor, TITVTextCellEditor)

// An editor that fails to make its control, to write its cell or to release its control hands the
// error on and leaves the view ready: no editor half open, a commit that can be tried again, the
// next edit opens.
TEST(TreeViewEditing, AnEditorThatFailsLeavesTheViewReady) {
  TEditFixture f;
  const TITVCellEditorClass failing = CellEditorClassOf<TFailingTextEditor>();
  f.View->SetSelectedID(f.Nodes[0]);
  // Names the one step that is to fail and leaves the others off.
  gEditorFaults = {.Create = true};
  EXPECT_THROW(f.View->BeginEdit(2, failing), EInvalidOperation);
  EXPECT_EQ(f.Where(), "none");
  gEditorFaults = {};
  f.View->BeginEdit(2, failing);
  Pump();
  ASSERT_EQ(f.Where(), "0:2");

  f.Type("second try");
  gEditorFaults = {.Update = true};
  // The failed commit keeps the editor open with its text, which is why the plain EndEdit below
  // can write "second try" without any new typing.
  EXPECT_THROW(f.View->EndEdit(), EInvalidOperation);
  EXPECT_EQ(f.Nodes[0]->SubItems[1], u"b0");
  gEditorFaults = {};
  f.View->EndEdit();
  EXPECT_EQ(f.Nodes[0]->SubItems[1], u"second try") << "the commit went through on the next try";
  EXPECT_EQ(f.Where(), "none");

  f.View->BeginEdit(3, failing);
  Pump();
  ASSERT_EQ(f.Where(), "0:3");
  gEditorFaults = {.Release = true};
  // The error passes through, but by then the view has let go of the editor, so Where() gives
  // "none" and the same cell can be opened again.
  EXPECT_THROW(f.View->CancelEdit(), EInvalidOperation);
  gEditorFaults = {};
  EXPECT_EQ(f.Where(), "none");
  Pump();
  f.View->BeginEdit(3, failing);
  Pump();
  EXPECT_EQ(f.Where(), "0:3");
  f.View->CancelEdit();
}

TEST(TreeViewEditors, TextEditAtTheLengthLimit) {
  // The limit itself still fits: 16000 characters can be edited, 16001 cannot.
  for (int length : {16000, 16001}) {
    TEditFixture f;
    f.Nodes[0]->SubItems[1] = String(static_cast<size_t>(length), u'x');
    f.Open(0, 2);
    auto* line = qobject_cast<QLineEdit*>(f.EditorWidget());
    ASSERT_NE(line, nullptr);
    const bool tooLong = length > 16000;
    EXPECT_EQ(line->isReadOnly(), tooLong) << length;
    EXPECT_EQ(line->hasFrame(), false);
    if (tooLong) {
      EXPECT_EQ(FromQString(line->text()), TranslateAppText(u"Contenu trop long"));
    }
    // For the text that is too long, the line shows a message, but ControlText still gives the
    // full original. The commit therefore sees no change. Were the shown message returned, ending
    // the edit would write it over the cell.
    EXPECT_EQ(f.Editor()->ControlText().size(), static_cast<size_t>(length));
    f.View->EndEdit();
    EXPECT_EQ(f.Nodes[0]->SubItems[1].size(), static_cast<size_t>(length));
    EXPECT_TRUE(f.View->Edited.empty()) << length;
  }
}

TEST(TreeViewEditors, ComboInsertsAMissingText) {
  struct Case {
    const char* cell;
    int index;
    int count;
  };
  // "two" is found at index 1 of the three items. "four" is not in the list, so it is put in front
  // at index 0 and makes four items, and an empty cell is treated in the same way.
  const Case cases[] = {{"two", 1, 3}, {"four", 0, 4}, {"", 0, 4}};
  for (const Case& c : cases) {
    TEditFixture f;
    TITVColumn* column = f.View->Columns()->GetItems(2);
    column->Items()->Add(u"one");
    column->Items()->Add(u"two");
    column->Items()->Add(u"three");
    f.Nodes[0]->SubItems[1] = U(c.cell);
    f.Open(0, 2);
    auto* combo = dynamic_cast<TITV_TextComboEdit*>(f.Editor()->Control());
    ASSERT_NE(combo, nullptr) << "cemAuto with items gives the combo";
    EXPECT_EQ(combo->ItemIndex(), c.index) << c.cell;
    EXPECT_EQ(combo->Items()->Count(), c.count) << c.cell;
    EXPECT_EQ(f.Editor()->ControlText(), U(c.cell));
    EXPECT_EQ(column->Items()->Count(), 3) << "the column's own list is untouched";
    // Picks "one" in every case: it is at index 0 of the plain list and at index 1 when the cell's
    // text was inserted before it.
    combo->SetItemIndex(c.index == 0 && c.count == 4 ? 1 : 0);
    f.View->EndEdit();
    EXPECT_EQ(f.Nodes[0]->SubItems[1], u"one");
  }
}

TEST(TreeViewEditors, ComboKeysAndDateKeys) {
  // Up and Down leave a combo where it is; in a date edit they move rows, and Tab never reaches
  // the date edit's own section stepping.
  TEditFixture f;
  // The item equals the cell's text, so the automatic mode gives a combo and nothing has to be
  // inserted. The date sort kind does the same for the date edit in column 3.
  f.View->Columns()->GetItems(2)->Items()->Add(u"b0");
  f.View->Columns()->GetItems(3)->SetSortKind(iskDateTime);
  f.Nodes[0]->SubItems[2] = u"14/07/2021";
  f.Open(0, 2);
  ASSERT_NE(dynamic_cast<TITV_TextComboEdit*>(f.Editor()->Control()), nullptr);
  f.Key(Qt::Key_Down);
  f.Key(Qt::Key_Up);
  EXPECT_EQ(f.Where(), "0:2");
  f.Key(Qt::Key_Tab);
  ASSERT_EQ(f.Where(), "0:3");
  auto* date = qobject_cast<QDateEdit*>(f.EditorWidget());
  ASSERT_NE(date, nullptr);
  EXPECT_TRUE(date->calendarPopup());
  EXPECT_EQ(date->date(), QDate(2021, 7, 14));
  // The date edit would itself use Up, Down and Tab, to step the value or the section. The section
  // is kept here to show after the moves that the view took the keys.
  const QDateTimeEdit::Section section = date->currentSection();
  f.Key(Qt::Key_Down);
  EXPECT_EQ(f.Where(), "1:3");
  f.Key(Qt::Key_Up);
  ASSERT_EQ(f.Where(), "0:3");
  // Leaving the row and coming back opened another editor, so the earlier pointer must not be used
  // any more.
  date = qobject_cast<QDateEdit*>(f.EditorWidget());
  EXPECT_EQ(date->currentSection(), section);
  f.Key(Qt::Key_Tab);
  EXPECT_EQ(f.Where(), "1:0");
  EXPECT_EQ(f.Nodes[0]->SubItems[2], DateToDisplayStr(EncodeDate(2021, 7, 14)));
}

// Only day 0 (30/12/1899) is the empty date: the days around it, and dates long before it, open
// set and are stored back as they were.
TEST(TreeViewEditors, DateEditValues) {
  struct Case {
    const char* what;
    const char* cell;
    const char* stored;  // empty: the edit opens empty
  };
  // Day 0 stands for "no date" in the edit, so 30/12/1899 opens empty and is stored back as an
  // empty text. The neighbours are day 1 and day -1, which shows that negative dates are not taken
  // for empty. Text that is not a date also opens empty, so "soon" is replaced by nothing on
  // commit.
  const Case cases[] = {{"a date", "03/02/2020", "03/02/2020"},
                        {"the day after day 0", "31/12/1899", "31/12/1899"},
                        {"day 0", "30/12/1899", ""},
                        {"the day before day 0", "29/12/1899", "29/12/1899"},
                        {"long before day 0", "01/01/1800", "01/01/1800"},
                        {"not a date", "soon", ""},
                        {"empty", "", ""}};
  for (const Case& c : cases) {
    TEditFixture f;
    f.View->Columns()->GetItems(2)->SetEditorMode(cemDateTime);
    f.Nodes[0]->SubItems[1] = U(c.cell);
    f.Open(0, 2);
    auto* edit = dynamic_cast<TITV_DateEdit*>(f.Editor()->Control());
    ASSERT_NE(edit, nullptr) << c.what;
    // Stays 0 when the edit is expected to open empty, which is the value that the edit then
    // reports.
    TDateTime expected = 0;
    if (*c.stored) {
      ASSERT_TRUE(TryStrToDateTimeLenient(U(c.stored), expected)) << c.what;
    }
    EXPECT_EQ(edit->Date(), expected) << c.what;
    EXPECT_EQ(ToUTF8(f.Editor()->ControlText()), c.stored) << c.what;
    f.View->EndEdit();
    EXPECT_EQ(ToUTF8(f.Nodes[0]->SubItems[1]), *c.stored ? c.stored : "") << c.what;
  }
}

// The French yes ("Oui") reads as true; the box stores "Y" or "N" in place of what was there.
// Up and Down leave the box where it is.
TEST(TreeViewEditors, CheckBoxValues) {
  // Of the numbers tried, 1 reads as true and 2 as false, so not every non-zero number is a yes.
  // The box is not toggled here: Return alone turns "Oui" into "Y", and an empty cell becomes "N".
  const std::pair<const char*, const char*> cases[] = {{"Oui", "Y"}, {"yes", "Y"}, {"1", "Y"}, {"Non", "N"}, {"", "N"}, {"2", "N"}};
  for (auto [cell, stored] : cases) {
    TEditFixture f;
    f.View->Columns()->GetItems(2)->SetEditorMode(cemCheckBox);
    f.Nodes[0]->SubItems[1] = U(cell);
    f.Open(0, 2);
    auto* box = dynamic_cast<TITV_CheckBoxEdit*>(f.Editor()->Control());
    ASSERT_NE(box, nullptr) << cell;
    EXPECT_EQ(box->Checked(), std::string(stored) == "Y") << cell;
    f.Key(Qt::Key_Down);
    EXPECT_EQ(f.Where(), "0:2") << cell;
    f.Key(Qt::Key_Return);
    EXPECT_EQ(f.Nodes[0]->SubItems[1], U(stored)) << cell;
  }
}

TEST(TreeViewEditors, ClassChoice) {
  struct Case {
    const char* what;
    TITVColumnEditorMode mode;
    bool items;
    TITVSortKind sort;
    TClass expected;
  };
  // In automatic mode a list of items wins over the date sort kind, and with neither the text
  // editor is used. An explicit mode ignores both, as the text and check box cases show with items
  // and dates set.
  const Case cases[] = {
      {"auto", cemAuto, false, iskSmartText, TITVTextCellEditor::StaticClass()},
      {"auto with items", cemAuto, true, iskDateTime, TITVTextComboEditor::StaticClass()},
      {"auto on dates", cemAuto, false, iskDateTime, TITVDateEditor::StaticClass()},
      {"text", cemText, true, iskDateTime, TITVTextCellEditor::StaticClass()},
      {"combo", cemCombo, false, iskText, TITVTextComboEditor::StaticClass()},
      {"date", cemDateTime, false, iskText, TITVDateEditor::StaticClass()},
      {"check box", cemCheckBox, true, iskDateTime, TITVCheckBoxEditor::StaticClass()},
  };
  TEditFixture f;
  TITVColumn* column = f.View->Columns()->GetItems(2);
  for (const Case& c : cases) {
    column->SetEditorMode(c.mode);
    column->SetSortKind(c.sort);
    TXStringList items;
    if (c.items) items.Add(u"x");
    // Set in every round, even when empty, so that the items of an earlier case do not decide a
    // later one.
    column->SetItems(&items);
    EXPECT_EQ(column->EditorClass().Class, c.expected) << c.what;
  }
  // The mode left by the last case asks for the check box, so getting the date editor shows that
  // the handler is asked before the mode.
  column->OnNeedCellEditorClass = [](TITVColumn*) { return CellEditorClassOf<TITVDateEditor>(); };
  EXPECT_EQ(column->EditorClass().Class, TITVDateEditor::StaticClass()) << "the handler first";
  column->OnNeedCellEditorClass = [](TITVColumn*) { return TITVCellEditorClass{}; };
  column->SetEditorMode(cemCombo);
  EXPECT_EQ(column->EditorClass().Class, TITVTextComboEditor::StaticClass()) << "a null answer falls back";

  // The class given to BeginEdit wins over the column's; no columns: the text editor.
  f.View->SetSelectedID(f.Nodes[0]);
  // Column 2 would give the combo at this point, so the text editor can only come from the
  // argument.
  f.View->BeginEdit(2, CellEditorClassOf<TITVTextCellEditor>());
  EXPECT_EQ(f.Editor()->ClassType(), TITVTextCellEditor::StaticClass());
  f.View->CancelEdit();
  TEditFixture bare(false);
  bare.View->SetSelectedID(bare.Nodes[0]);
  bare.View->BeginEdit(0);
  ASSERT_NE(bare.Editor(), nullptr);
  EXPECT_EQ(bare.Editor()->ClassType(), TITVTextCellEditor::StaticClass());
  // Without columns, index 0 can still be edited and the editor's column is null, so code that
  // uses an editor has to allow for that.
  EXPECT_EQ(bare.Editor()->Column(), nullptr);
  // The editor from the call above is still open, and this call closes it before giving up on the
  // index.
  bare.View->BeginEdit(1);
  EXPECT_EQ(bare.Editor(), nullptr) << "an invalid index ends the edit and opens nothing";
}

}  // namespace
}  // namespace vt
