// CInteractiveTreeView: the interactive tree view. In the order of this file:
// - the node cursor of the data sources (TAbstractTreeBrowser), its sort kinds and comparators,
//   and the cursor guard that saves and restores its position;
// - columns (TITVColumn, TITVColumns): properties, ranks, widths and their menu, sort kinds;
// - the view: properties, data source and navigation, sorting, automatic widths, scrolling,
//   rendering into the cache bitmap with its hit areas, header grips and drags, and the hooks a
//   derived view fills;
// - the row painter (TITVRowRenderInformation): a row's background, indents, buttons, images
//   and cells with their colours and fonts;
// - in-place editing: the column's choice of editor, the view's editing operations, the editor
//   base and the text, combo, check-box and date editors;
// - interaction: selection, mouse, keyboard and type-ahead, clipboard and the default menu,
//   column resizing;
// - column reordering by dragging a header button, then dragging rows (AutoDrag).
#include "Libraries/CInteractiveTreeView.h"

#include <QDateEdit>
#include <QFontMetrics>
#include <QLineEdit>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "Libraries/DInteractiveCustomControl.h"
#include "Libraries/HSLUtils.h"
#include "Libraries/Strings.h"
#include "Libraries/UColor.h"
#include "Libraries/UDateTime.h"
#include "Libraries/UFontUtils.h"
#include "Libraries/UGraphicUtils.h"
#include "Libraries/UHTMLTools.h"
#include "platform/gui/Clipbrd.h"
#include "platform/gui/Dialogs.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS(TAbstractTreeBrowser, TObject)

namespace {

// Tests both directions rather than subtracting, so 64-bit tags, unsigned addresses and doubles
// all compare without overflow or rounding. A positive result puts a after b; operands that are
// neither greater nor smaller give 0.
template <class T>
int ThreeWay(T a, T b) {
  return a > b ? 1 : (a < b ? -1 : 0);
}

// The numeric sort kinds: a 32-bit integer, 0 for anything else (overflow included).
int CellInteger(StringView text) { return StrToIntDef(text, 0); }

// A separator is an ASCII character that is neither a digit nor a letter. Code units from 128 up
// do not split, so an accented letter stays inside its word: "a-b_c" has the tokens a, b and c,
// while a word with an accent in its middle remains one token.
bool IsSeparator(Char c) {
  return c < 128 && !((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'));
}

}  // namespace

// ---- free comparisons

namespace {

// The empty test must come first, since s[0] is read right after it. The leading v has to be lower
// case, and it is passed on to IsVersionString as part of the text.
bool IsSmartVersion(StringView s) { return !s.empty() && s[0] == u'v' && IsVersionString(s); }

}  // namespace

// Compares two texts by the first kind that both of them have: date, then number, then version,
// then plain text. A kind that just one side has is passed over, so a number against a word falls
// through to the text comparison. Two texts that are not dates but both read as numbers are
// ordered by value: "9" goes before "10", where the text order would put it after.
int SmartCompareText(StringView a, StringView b) {
  TDateTime da = 0, db = 0;
  if (TryStrToDateTimeAuto(a, da) && TryStrToDateTimeAuto(b, db)) return ThreeWay(da, db);
  double fa = 0, fb = 0;
  if (TryStrToFloatNeutral(a, fa) && TryStrToFloatNeutral(b, fb)) return ThreeWay(fa, fb);
  if (IsSmartVersion(a) && IsSmartVersion(b)) return CompareVersionStrings(a, b);
  return CompareTextFast(a, b);
}

// Does the parsing of SmartCompareText once per text, so that a sort can prepare its keys and then
// compare them many times without parsing again. Date and Number carry a meaning only while IsDate
// and IsNumber are set.
TSmartTextKey SmartTextKey(StringView text) {
  TSmartTextKey key;
  key.Text = text;
  key.IsDate = TryStrToDateTimeAuto(text, key.Date);
  key.IsNumber = TryStrToFloatNeutral(text, key.Number);
  key.IsVersion = IsSmartVersion(text);
  return key;
}

// Asks for the kinds in the same order as SmartCompareText, so that both give one ordering. A kind
// added to one of the two, or moved, has to be changed in the other and in SmartTextKey as well.
int SmartCompareKeys(const TSmartTextKey& a, const TSmartTextKey& b) {
  if (a.IsDate && b.IsDate) return ThreeWay(a.Date, b.Date);
  if (a.IsNumber && b.IsNumber) return ThreeWay(a.Number, b.Number);
  if (a.IsVersion && b.IsVersion) return CompareVersionStrings(a.Text, b.Text);
  return CompareTextFast(a.Text, b.Text);
}

// Returns the token that starts at the one-based position and moves position behind the separator
// that ended it, or to -1 when the text ended first. For "ab-c", a call at 1 returns "ab" and
// leaves 4; the call at 4 returns "c" and leaves -1.
String NextSeparatedToken(StringView text, int& position) {
  // A text that ends in a separator comes here with a position one past its end: after "ab-" the
  // position is 4 for three characters. It therefore yields one more token, an empty one. The
  // empty text is treated alike and yields a single empty token.
  if (position < 1 || position > static_cast<int>(text.size())) {
    position = -1;
    return String();
  }
  const size_t start = static_cast<size_t>(position - 1);
  for (size_t i = start; i < text.size(); ++i) {
    if (IsSeparator(text[i])) {
      // The index i is zero-based: one is added to step over the separator and one more to return
      // to the one-based count.
      position = static_cast<int>(i) + 2;
      return String(text.substr(start, i - start));
    }
  }
  position = -1;
  return String(text.substr(start));
}

// Compares token by token with SmartCompareText, and the first pair that differs decides. When the
// common tokens are equal, the text that runs out first is the smaller: for "a-b" and "a-b-c" the
// second round leaves pa at -1 and pb at 5, so the result is -1. The loop ends because each round
// moves both positions forward or to -1.
int CompareSeparatedText(StringView a, StringView b) {
  int pa = 1, pb = 1;
  for (;;) {
    if (pa <= 0 || pb <= 0) {
      if (pa <= 0 && pb <= 0) return 0;
      return pa <= 0 ? -1 : 1;
    }
    const String ta = NextSeparatedToken(a, pa);
    const String tb = NextSeparatedToken(b, pb);
    const int c = SmartCompareText(ta, tb);
    if (c != 0) return c;
  }
}

// ---- cursor guard

TNodeCursorGuard::~TNodeCursorGuard() {
  // After Restore the browser is null and nothing is popped a second time. The pop below therefore
  // serves the ways out that skip Restore, an early return or an exception. Its own exception is
  // swallowed, because a throw out of a destructor during unwinding would end the program.
  if (!FBrowser) return;
  try {
    FBrowser->PopCurrentNode();
  } catch (...) {
  }
}

// Forgets the browser before popping, so that a pop that throws is not repeated by the destructor.
// Unlike the destructor, it lets that exception reach the caller, which is why the methods here
// call it explicitly on their normal way out. It may be called once per guard, as the second call
// would go through a null pointer.
void TNodeCursorGuard::Restore() {
  TAbstractTreeBrowser* browser = FBrowser;
  FBrowser = nullptr;
  browser->PopCurrentNode();
}

// ---- TAbstractTreeBrowser

String TAbstractTreeBrowser::GetNodeSubItem(int index) {
  // The index counts sub items, not columns: column 1 is sub item 0. A source without a list, or
  // an index outside it, gives the empty text, so callers need no range test of their own.
  TStrings* items = NodeSubItems();
  if (items && index >= 0 && index < items->Count()) return items->Strings(index);
  return String();
}

int TAbstractTreeBrowser::GetNodeSubImageIndex(int) { return -1; }

// Reads a cell of a node other than the current one and puts the cursor back. Column 0 is the
// node's name and column n is its sub item n - 1, a mapping that the editors, the clipboard and
// the sort share.
String TAbstractTreeBrowser::GetNodeColumnText(TObject* nodeID, int columnIndex) {
  TNodeCursorGuard guard(this);
  GoToNode(nodeID);
  String text = columnIndex == 0 ? NodeName() : GetNodeSubItem(columnIndex - 1);
  guard.Restore();
  return text;
}

// The column comes from FCurrentSortColumnIndex, which Sort sets before comparing. The text
// comparators that build on this method take no column of their own and so depend on that order.
String TAbstractTreeBrowser::SortCellText(TObject* nodeID) { return GetNodeColumnText(nodeID, FCurrentSortColumnIndex); }

String TAbstractTreeBrowser::SortPlainText(TObject* nodeID) { return StripHTML(SortCellText(nodeID), false); }

int TAbstractTreeBrowser::SortCompareText(TObject* id1, TObject* id2) {
  return CompareTextFast(SortCellText(id1), SortCellText(id2));
}

// Text that is no integer counts as 0 and so ties with a real "0"; it lands between the negative
// and the positive numbers.
int TAbstractTreeBrowser::SortCompareNumeric(TObject* id1, TObject* id2) {
  return ThreeWay(CellInteger(SortCellText(id1)), CellInteger(SortCellText(id2)));
}

// A text that cannot be read as a date counts as day 0, so empty cells gather there and sort
// before later dates in ascending order.
int TAbstractTreeBrowser::SortCompareDateTime(TObject* id1, TObject* id2) {
  return ThreeWay(StrToDateTimeLenientDef(SortCellText(id1), 0), StrToDateTimeLenientDef(SortCellText(id2), 0));
}

int TAbstractTreeBrowser::SortCompareSmartText(TObject* id1, TObject* id2) {
  return SmartCompareText(SortCellText(id1), SortCellText(id2));
}

// Moves the cursor and leaves it on the second node; Sort holds a guard around the whole
// comparison run for that reason. The first tag is read into a local before the cursor moves on.
int TAbstractTreeBrowser::SortCompareTag(TObject* id1, TObject* id2) {
  GoToNode(id1);
  const int64_t t1 = NodeTag();
  GoToNode(id2);
  return ThreeWay(t1, NodeTag());
}

// Orders by the address of the data object. This brings nodes that share one object together,
// while the order between different objects says nothing about their content.
int TAbstractTreeBrowser::SortCompareData(TObject* id1, TObject* id2) {
  GoToNode(id1);
  const auto d1 = reinterpret_cast<uintptr_t>(NodeData());
  GoToNode(id2);
  return ThreeWay(d1, reinterpret_cast<uintptr_t>(NodeData()));
}

int TAbstractTreeBrowser::SortCompareCustom(TObject*, TObject*) { return 0; }

// Takes the image from the node itself for column 0 and from sub item n - 1 for the others. A node
// without an image has index -1 and so sorts first in ascending order.
int TAbstractTreeBrowser::SortCompareImageIndex(TObject* id1, TObject* id2) {
  const auto imageOf = [this](TObject* id) {
    GoToNode(id);
    return FCurrentSortColumnIndex == 0 ? NodeImageIndex() : GetNodeSubImageIndex(FCurrentSortColumnIndex - 1);
  };
  const int i1 = imageOf(id1);
  return ThreeWay(i1, imageOf(id2));
}

int TAbstractTreeBrowser::SortCompareHTMLText(TObject* id1, TObject* id2) {
  return CompareTextFast(SortPlainText(id1), SortPlainText(id2));
}

int TAbstractTreeBrowser::SortCompareHTMLNumeric(TObject* id1, TObject* id2) {
  return ThreeWay(CellInteger(SortPlainText(id1)), CellInteger(SortPlainText(id2)));
}

int TAbstractTreeBrowser::SortCompareHTMLSmartText(TObject* id1, TObject* id2) {
  return SmartCompareText(SortPlainText(id1), SortPlainText(id2));
}

int TAbstractTreeBrowser::SortCompareSeparatedText(TObject* id1, TObject* id2) {
  return CompareSeparatedText(SortCellText(id1), SortCellText(id2));
}

// Turns a sort kind into a comparator. The table is indexed by the distance from iskText, so its
// rows must follow the order of the enumeration up to iskSeparatedText; a kind inserted in one
// place has to be inserted in the other. A kind outside that range gives an empty comparator,
// which makes Sort do nothing. The comparator keeps a pointer to this browser and must not outlive
// it.
TObjectListSortCompare TAbstractTreeBrowser::SortComparator(TITVSortKind sortKind) {
  using Method = int (TAbstractTreeBrowser::*)(TObject*, TObject*);
  static constexpr Method kComparators[] = {
      &TAbstractTreeBrowser::SortCompareText,         &TAbstractTreeBrowser::SortCompareNumeric,
      &TAbstractTreeBrowser::SortCompareDateTime,     &TAbstractTreeBrowser::SortCompareSmartText,
      &TAbstractTreeBrowser::SortCompareTag,          &TAbstractTreeBrowser::SortCompareData,
      &TAbstractTreeBrowser::SortCompareCustom,       &TAbstractTreeBrowser::SortCompareImageIndex,
      &TAbstractTreeBrowser::SortCompareHTMLText,     &TAbstractTreeBrowser::SortCompareHTMLNumeric,
      &TAbstractTreeBrowser::SortCompareHTMLSmartText, &TAbstractTreeBrowser::SortCompareSeparatedText,
  };
  if (sortKind <= iskNoSort || sortKind > iskSeparatedText) return nullptr;
  const Method m = kComparators[sortKind - iskText];
  return [this, m](TObject* a, TObject* b) { return (this->*m)(a, b); };
}

// Saves the current node on a stack whose storage is only grown, by a quarter plus 8: 0, 8, 18, 30
// and so on. The number in use is FNodeStackCount, not the vector's size, so nested guards in the
// walks below do not allocate each time. A cursor on no node is saved as null and comes back as
// such.
void TAbstractTreeBrowser::PushCurrentNode() {
  if (static_cast<int32_t>(FNodeStack.size()) == FNodeStackCount)
    FNodeStack.resize(static_cast<size_t>(FNodeStackCount + FNodeStackCount / 4 + 8));
  FNodeStack[static_cast<size_t>(FNodeStackCount)] = NodeID();
  ++FNodeStackCount;
}

// The count goes down before the cursor moves, so a GoToNode that throws still leaves the stack
// balanced for the guards further out.
void TAbstractTreeBrowser::PopCurrentNode() {
  VT_ASSERT_MSG(FNodeStackCount > 0, u"Unbalanced " + ClassName() + u".PopCurrentNode");
  --FNodeStackCount;
  GoToNode(FNodeStack[static_cast<size_t>(FNodeStackCount)]);
}

// The defaults describe a source without any structure: the questions answer false and the moves
// put the cursor on no node. Loops of the form "while NodeID()" rely on this, since a move that
// finds nothing must end them.
bool TAbstractTreeBrowser::HasParent() { return false; }
void TAbstractTreeBrowser::GoToParent() { GoToNode(nullptr); }
bool TAbstractTreeBrowser::HasNextSibling() { return false; }
void TAbstractTreeBrowser::GoToNextSibling() { GoToNode(nullptr); }
bool TAbstractTreeBrowser::HasPrevSibling() { return false; }
void TAbstractTreeBrowser::GoToPrevSibling() { GoToNode(nullptr); }
bool TAbstractTreeBrowser::HasChildren() { return false; }
void TAbstractTreeBrowser::GoToFirstChild() { GoToNode(nullptr); }

// Steps to the following row of the tree as displayed: into the children of an open node, else to
// the next sibling, else up to an ancestor that has one. The result is the change of depth that
// the step made, which lets ComputeColumnWidths keep a running depth instead of counting parents
// for every row.
int TAbstractTreeBrowser::GoToNextVisible() {
  int result = 0;
  do {
    if (GetNodeExpanded() && HasChildren()) {
      GoToFirstChild();
      result = 1;
    } else if (HasNextSibling()) {
      GoToNextSibling();
      result = 0;
    } else {
      // Climbs until a node has a next sibling, counting one level per parent. From a last child
      // whose parent is also a last child, with a sibling after the grandparent, it climbs twice
      // and returns -2. A root with nothing after it has no parent to climb to, and the sibling
      // move then leaves the cursor on no node, the end of the walk.
      result = 0;
      while (!HasNextSibling() && HasParent()) {
        GoToParent();
        --result;
      }
      GoToNextSibling();
    }
  } while (NodeID() && NodeHidden());
  return result;
}

// Goes to the ID and looks whether the cursor really stands there, without using the node in any
// other way. A null ID equals a cursor on no node and would count as existing, so the callers in
// the view test for null themselves.
bool TAbstractTreeBrowser::NodeExists(TObject* nodeID) {
  TNodeCursorGuard guard(this);
  GoToNode(nodeID);
  const bool exists = NodeID() == nodeID;
  guard.Restore();
  return exists;
}

// Counts the parents of the current node, so a root has depth 0. The climb moves the cursor, hence
// the guard.
int TAbstractTreeBrowser::NodeDepth() {
  TNodeCursorGuard guard(this);
  int depth = 0;
  while (HasParent()) {
    GoToParent();
    ++depth;
  }
  guard.Restore();
  return depth;
}

String TAbstractTreeBrowser::NodeName() { return String(); }
String TAbstractTreeBrowser::NodeHint() { return String(); }
TObject* TAbstractTreeBrowser::NodeData() { return nullptr; }
int64_t TAbstractTreeBrowser::NodeTag() { return 0; }
TStrings* TAbstractTreeBrowser::NodeSubItems() { return nullptr; }
bool TAbstractTreeBrowser::NodeHidden() { return false; }
int TAbstractTreeBrowser::NodeImageIndex() { return -1; }
int TAbstractTreeBrowser::NodeOverlayIndex() { return -1; }
int TAbstractTreeBrowser::NodeStateIndex() { return -1; }
bool TAbstractTreeBrowser::GetNodeExpanded() { return false; }
void TAbstractTreeBrowser::SetNodeExpanded(bool) {}

// Opens the current node and the nodes below it that have children; leaves are not touched. The
// recursive call returns with the cursor on the same child, and the sibling move after it depends
// on that.
void TAbstractTreeBrowser::ExpandRecursive() {
  if (!NodeID() || !HasChildren()) return;
  TNodeCursorGuard guard(this);
  SetNodeExpanded(true);
  GoToFirstChild();
  while (NodeID()) {
    if (HasChildren()) ExpandRecursive();
    GoToNextSibling();
  }
  guard.Restore();
}

// Closes the descendants too, not just the node itself, so that opening it again later shows one
// level of children.
void TAbstractTreeBrowser::CollapseRecursive() {
  if (!NodeID() || !HasChildren()) return;
  TNodeCursorGuard guard(this);
  SetNodeExpanded(false);
  GoToFirstChild();
  while (NodeID()) {
    if (HasChildren()) CollapseRecursive();
    GoToNextSibling();
  }
  guard.Restore();
}

bool TAbstractTreeBrowser::GetNodeSelected() { return false; }
void TAbstractTreeBrowser::SetNodeSelected(bool) {}
int TAbstractTreeBrowser::SelectedCount() { return 0; }
void TAbstractTreeBrowser::SelectNone() { PerformOnAllNodes([this] { DoUnSelectNode(); }); }
void TAbstractTreeBrowser::SelectAll() { PerformOnAllNodes([this] { DoSelectNode(); }); }

// Adds marks and removes none: a caller that wants exactly these nodes clears the selection first,
// as the Shift click does.
void TAbstractTreeBrowser::SelectNodes(TObjectList* nodes) {
  TNodeCursorGuard guard(this);
  for (TObject* id : *nodes) {
    GoToNode(id);
    SetNodeSelected(true);
  }
  guard.Restore();
}

void TAbstractTreeBrowser::UnSelectNodes(TObjectList* nodes) {
  TNodeCursorGuard guard(this);
  for (TObject* id : *nodes) {
    GoToNode(id);
    SetNodeSelected(false);
  }
  guard.Restore();
}

bool TAbstractTreeBrowser::GetNodeCut() { return false; }
void TAbstractTreeBrowser::SetNodeCut(bool) {}
void TAbstractTreeBrowser::CutNone() { PerformOnAllNodes([this] { DoUnCutNode(); }); }
// The cut mark of every node is set to its selected mark, which also clears the mark of nodes left
// from an earlier cut that are no longer selected.
void TAbstractTreeBrowser::CutSelection() { PerformOnAllNodes([this] { DoCutIfSelected(); }); }
void TAbstractTreeBrowser::SetNodeName(const String&) {}
bool TAbstractTreeBrowser::SetNodeSubItem(int, const String&) { return false; }

// Calls the method once for each node, parents before children, with the cursor on that node.
// Collapsed and hidden nodes are included, because the walk asks for children and not for the
// expanded state. The method has to leave the cursor where it found it, since the walk goes on
// from there.
void TAbstractTreeBrowser::PerformOnAllNodes(const TMethodEvent& method) {
  TNodeCursorGuard guard(this);
  GoToTopNode();
  while (NodeID()) {
    method();
    if (HasChildren()) {
      GoToFirstChild();
    } else if (HasNextSibling()) {
      GoToNextSibling();
    } else {
      // Climbs to the nearest ancestor with a next sibling. With a root A that holds B, which
      // holds C, and a second root D: after C it passes B, reaches A and goes on to D. After D the
      // climb leaves the roots, the cursor is on no node, and both loops end.
      for (;;) {
        GoToParent();
        if (!NodeID()) break;
        if (HasNextSibling()) {
          GoToNextSibling();
          break;
        }
      }
    }
  }
  guard.Restore();
}

// Appends nodes in display order, in one of two ways. With the cursor on a node it adds that node
// and what is open below it; with the cursor on no node it does so for each root. A hidden node is
// left out together with everything under it. The list is not cleared here, as the recursion keeps
// appending to it.
void TAbstractTreeBrowser::EnumerateVisibleNodes(TObjectList* dest) {
  if (NodeID()) {
    if (NodeHidden()) return;
    dest->Add(NodeID());
    if (GetNodeExpanded() && HasChildren()) {
      TNodeCursorGuard guard(this);
      GoToFirstChild();
      // The recursive call comes back with the cursor on the same child, so the sibling move
      // continues from the right place.
      while (NodeID()) {
        EnumerateVisibleNodes(dest);
        GoToNextSibling();
      }
      guard.Restore();
    }
    return;
  }
  TNodeCursorGuard guard(this);
  GoToTopNode();
  while (NodeID()) {
    if (!NodeHidden()) {
      if (HasChildren())
        EnumerateVisibleNodes(dest);
      else
        dest->Add(NodeID());
    }
    GoToNextSibling();
  }
  guard.Restore();
}

// Leaves the current node first, because EnumerateVisibleNodes takes a current node as the only
// subtree to list.
void TAbstractTreeBrowser::EnumerateVisibleNodesFromRoots(TObjectList* dest) {
  TNodeCursorGuard guard(this);
  GoToNode(nullptr);
  EnumerateVisibleNodes(dest);
  guard.Restore();
}

bool TAbstractTreeBrowser::CanSort() { return false; }

// Sorts the children of the current node, or the roots when the cursor is on no node. It first
// collects the sibling IDs, then orders that list, and at last swaps the nodes of the source until
// they match the list. Working on a list keeps the comparators, which move the cursor, away from
// the walk over the siblings.
void TAbstractTreeBrowser::Sort(int columnIndex, TITVSortKind sortKind, TITVSortOptions options) {
  if (!CanSort() || sortKind == iskNoSort) return;
  const TObjectListSortCompare compare = SortComparator(sortKind);
  if (!compare) return;
  TNodeCursorGuard outer(this);
  // The comparators read the column from this field. The recursive calls below set the same value
  // again, so it still holds when the siblings of this level are compared.
  FCurrentSortColumnIndex = columnIndex;
  TObjectList siblings;
  const auto goToFirstSibling = [this] {
    if (NodeID())
      GoToFirstChild();
    else
      GoToTopNode();
  };

  // The IDs of the siblings, each one's children sorted first under isoRecursive.
  {
    TNodeCursorGuard guard(this);
    goToFirstSibling();
    while (NodeID()) {
      siblings.Add(NodeID());
      // The recursion treats this child as the parent and returns with the cursor on it. Because
      // it runs before the child's own level is rearranged, the sibling chain followed here does
      // not change under the walk.
      if ((options & SortOptionBit(isoRecursive)) && HasChildren()) Sort(columnIndex, sortKind, options);
      GoToNextSibling();
    }
    guard.Restore();
  }

  if (siblings.Count() > 1) {
    {
      TNodeCursorGuard guard(this);
      siblings.Sort(compare, (options & SortOptionBit(isoDescending)) == 0);
      guard.Restore();
    }
    // Put the sorted order in place: position i receives siblings[i]. When that node is the very
    // next sibling, the cursor steps back first, so that after the swap it stands on q, which now
    // holds position i + 1.
    TNodeCursorGuard guard(this);
    goToFirstSibling();
    // With A, B, C in place and C, A, B wanted: at 0, q is A and the cursor moves to B; swapping A
    // and C gives C, B, A. At 1, q is B and the cursor reaches A, the wanted node, so it steps
    // back to B; the swap gives C, A, B with the cursor on B in the last place. At 2, q is B
    // already and nothing is left to do.
    for (int i = 0; i < siblings.Count(); ++i) {
      TObject* q = NodeID();
      GoToNextSibling();
      if (q != siblings[i]) {
        if (NodeID() == siblings[i]) GoToPrevSibling();
        SwapNodes(q, siblings[i]);
      }
    }
    guard.Restore();
  }
  outer.Restore();
}

// A source that answers true from CanSort has to provide this; as long as CanSort keeps its
// default, Sort returns before it gets here.
void TAbstractTreeBrowser::SwapNodes(TObject*, TObject*) {
  VT_ASSERT_MSG(false, ClassName() + u".SwapNodes not implemented");
}

// Leaves a node without children alone, so ExpandAll does not mark leaves as expanded.
void TAbstractTreeBrowser::Expand() {
  if (NodeID() && HasChildren()) SetNodeExpanded(true);
}

void TAbstractTreeBrowser::Collapse() {
  if (NodeID() && GetNodeExpanded()) SetNodeExpanded(false);
}

void TAbstractTreeBrowser::DoSelectNode() { SetNodeSelected(true); }
void TAbstractTreeBrowser::DoUnSelectNode() { SetNodeSelected(false); }
void TAbstractTreeBrowser::DoUnCutNode() { SetNodeCut(false); }
void TAbstractTreeBrowser::DoCutIfSelected() { SetNodeCut(GetNodeSelected()); }

}  // namespace vt

// =====================================================================================
// Columns
// =====================================================================================

namespace vt {

VT_IMPLEMENT_CLASS_PUBLISHED(TITVColumn, TCollectionItem)
VT_IMPLEMENT_CLASS(TITVColumns, TCollection)

namespace {

// In design pixels, at 96 per inch, like the widths the columns store. The rendered width may be
// larger: 32000 becomes 48000 pixels at 144 per inch.
constexpr int32_t kMaxColumnWidth = 32000;
// Has the even bits set. A line tests bit (coordinate and 31), so every other pixel is drawn, and
// whether a pixel is a dot depends on its absolute coordinate. This is why pixels moved by an odd
// distance no longer match a line drawn afresh.
constexpr uint32_t kDottedPattern = 0x55555555;

// The column the shared column-size menu acts on (BindWidthMenu); it unbinds itself when freed.
TITVColumn* gWidthMenuColumn = nullptr;

// The menu handlers hold a pointer to the column, so they have to go when the column does. Nothing
// is done when the shared module does not exist, as there is no handler to clear then.
void UnbindWidthMenu() {
  gWidthMenuColumn = nullptr;
  if (TDMInteractiveCustomControl* dm = DMInteractiveCustomControlIfCreated()) {
    dm->MIColumnAutoWidth->OnClick = nullptr;
    dm->MIColumnMinWidth->OnClick = nullptr;
    dm->MIColumnCustomWidth->OnClick = nullptr;
  }
}

// Orders by rank and breaks ties by index, since two columns may well carry the same rank. Ranks
// 2, 1, 1 for the indexes 0, 1, 2 give the order 1, 2, 0.
int CompareByRank(TITVColumn* const& a, TITVColumn* const& b) {
  if (a->Rank() != b->Rank()) return a->Rank() < b->Rank() ? -1 : 1;
  return a->Index() < b->Index() ? -1 : (a->Index() > b->Index() ? 1 : 0);
}

}  // namespace

const TPropertyTable* TITVColumn::PublishedProperties() {
  static const TPropertyTable table = TPropertyTable::Of<TITVColumn>([](auto& p) {
    p.Text(u"Name", &TITVColumn::Name, &TITVColumn::SetName);
    p.Text(u"Caption", &TITVColumn::Caption, &TITVColumn::SetCaption);
    p.Text(u"Hint", &TITVColumn::Hint, &TITVColumn::SetHint);
    p.Integer(u"Width", &TITVColumn::Width, &TITVColumn::SetWidth);
    p.Integer(u"MinWidth", &TITVColumn::MinWidth, &TITVColumn::SetMinWidth);
    p.Enumeration(u"AutoWidth", &TITVColumn::AutoWidth, &TITVColumn::SetAutoWidth);
    p.Enumeration(u"Visible", &TITVColumn::Visible, &TITVColumn::SetVisible);
    p.Enumeration(u"Alignment", &TITVColumn::Alignment, &TITVColumn::SetAlignment);
    p.Integer(u"Rank", &TITVColumn::Rank, &TITVColumn::SetRank);
    p.Integer(u"Color", &TITVColumn::Color, &TITVColumn::SetColor);
    p.Integer(u"TextColor", &TITVColumn::TextColor, &TITVColumn::SetTextColor);
    p.Enumeration(u"SortKind", &TITVColumn::SortKind, &TITVColumn::SetSortKind);
    p.Enumeration(u"DefaultSortDirection", &TITVColumn::DefaultSortDirection, &TITVColumn::SetDefaultSortDirection);
    p.Enumeration(u"ReadOnly", &TITVColumn::ReadOnly, &TITVColumn::SetReadOnly);
    p.Enumeration(u"EditorMode", &TITVColumn::EditorMode, &TITVColumn::SetEditorMode);
    // Reading this property goes through Items(), which creates the list when there is none. Code
    // that just wants to know whether a list has entries should ask HasItems.
    p.template Object<TXStringList>(
        u"Items", [](const TITVColumn* c) { return static_cast<TObject*>(const_cast<TITVColumn*>(c)->Items()); },
        &TITVColumn::SetItems);
    p.Enumeration(u"CanCopyValue", &TITVColumn::CanCopyValue, &TITVColumn::SetCanCopyValue);
    p.Int64(u"Tag", &TITVColumn::Tag, &TITVColumn::SetTag);
  });
  return &table;
}

TITVColumn::TITVColumn(TCollection* collection) : TCollectionItem(collection) {}

TITVColumn::~TITVColumn() {
  // The shared width menu may still be bound to this column, and a later click would then run a
  // handler on freed memory.
  if (gWidthMenuColumn == this) UnbindWidthMenu();
  delete FItems;
}

// A column without a name is called by its position, so the third one answers "Column2", and that
// name changes when the column's index does. A name that was set stays.
String TITVColumn::Name() const { return FName.empty() ? u"Column" + IntToStr(Index()) : FName; }

void TITVColumn::SetCaption(const String& v) {
  FCaption = v;
  InvalidateBitmap();
}

// The lower bound is applied first and the upper one last, so the upper limit wins should MinWidth
// exceed it. With MinWidth 20, a request for 5 gives 20. An unchanged width returns before the
// repaint.
void TITVColumn::SetWidth(int32_t v) {
  v = std::min(std::max(v, FMinWidth), kMaxColumnWidth);
  if (v == FDesignWidth) return;
  FDesignWidth = v;
  InvalidateBitmap();
}

// Stores the minimum before calling SetWidth, which clamps against it. A column 50 wide grows to
// 80 when the minimum becomes 80; a wider column keeps its width. Negative values count as 0.
void TITVColumn::SetMinWidth(int32_t v) {
  FMinWidth = std::max(v, 0);
  if (FDesignWidth < FMinWidth) SetWidth(FMinWidth);
}

void TITVColumn::SetAutoWidth(bool v) {
  FAutoWidth = v;
  InvalidateBitmap();
}

void TITVColumn::SetVisible(bool v) {
  // Column 0 holds the tree itself, with the indents and the expand buttons, and cannot be hidden;
  // the request is ignored without an error.
  if (Index() == 0) return;
  FVisible = v;
  InvalidateBitmap();
}

void TITVColumn::SetAlignment(TAlignment v) {
  FAlignment = v;
  InvalidateBitmap();
}

// Changes this rank alone and lets two columns share a value, in which case the index decides.
// RankBefore is the method that makes room among the others.
void TITVColumn::SetRank(int32_t v) {
  FRank = v;
  InvalidateBitmap();
}

void TITVColumn::SetColor(TColor v) {
  FColor = v;
  InvalidateBitmap();
}

void TITVColumn::SetTextColor(TColor v) {
  FTextColor = v;
  InvalidateBitmap();
}

void TITVColumn::SetSortKind(TITVSortKind v) {
  FSortKind = v;
  // The rows on screen were ordered by the old kind, so a change on the sorted column sorts again
  // in the same direction. On other columns it takes effect with the next click.
  if (TInteractiveTreeView* view = TreeView(); view && view->LastSortColumn() == this) view->Resort();
}

// Created on first use and owned by the column, which deletes it in its destructor. The result is
// not null, but SetItems with an empty list frees the object, so the pointer should not be kept.
TXStringList* TITVColumn::Items() {
  if (!FItems) FItems = new TXStringList;
  return FItems;
}

// Copies the entries, so the caller keeps its own list. Null or an empty list removes the column's
// list altogether, and in automatic editor mode the column then no longer gets a combo. Passing
// the column its own filled list changes nothing.
void TITVColumn::SetItems(TStrings* v) {
  if (v && v->Count() > 0) {
    if (v != FItems) Items()->Assign(v);
  } else {
    FreeAndNil(FItems);
  }
}

bool TITVColumn::HasItems() const { return FItems && FItems->Count() > 0; }

TITVColumns* TITVColumn::Columns() const { return static_cast<TITVColumns*>(Collection()); }

TInteractiveTreeView* TITVColumn::TreeView() const { return Columns() ? Columns()->TreeView() : nullptr; }

void TITVColumn::InvalidateBitmap() {
  if (TInteractiveTreeView* view = TreeView()) view->InvalidateBitmap();
}

// Takes the rank of the other column and pushes the columns from that rank on, the other one
// included, up by one. With A, B, C at ranks 1, 2, 3, placing C before A gives C 1, A 2, B 3. Gaps
// may remain in the numbers, which is harmless because the order alone is used.
void TITVColumn::RankBefore(TITVColumn* other) {
  FRank = other->FRank;
  if (TITVColumns* columns = Columns())
    for (int i = 0; i < columns->Count(); ++i) {
      TITVColumn* c = columns->GetItems(i);
      if (c != this && c->FRank >= FRank) ++c->FRank;
    }
  InvalidateBitmap();
}

void TITVColumn::RankLast() {
  if (!Columns()) return;
  const int32_t maxRank = Columns()->MaxRank();
  // A column that already holds the highest rank keeps it; otherwise it moves to one past the
  // maximum, which needs no change to the others.
  if (FRank < maxRank) SetRank(maxRank + 1);
}

// The left edge in design pixels, relative to the view, so it becomes negative for a column
// scrolled out to the left. Scrolled by 30 with columns of 100 and 50 before it, a column starts
// at 120. Hidden columns take up no room.
int32_t TITVColumn::Left() const {
  TITVColumns* columns = Columns();
  if (!columns) return 0;
  TITVColumnList list;
  columns->OrderedByRank(&list, false);
  int32_t x = columns->Left();
  for (TITVColumn* c : list) {
    if (c == this) break;
    if (c->FVisible) x += c->FDesignWidth;
  }
  return x;
}

// A first sort uses the column's default direction; repeated on the column sorted last, it flips
// the direction. A column with no sort kind ignores the call, so its header click leaves the
// present order alone.
void TITVColumn::ToggleSort() {
  if (FSortKind == iskNoSort) return;
  TInteractiveTreeView* view = TreeView();
  if (!view) return;
  TITVSortDirection direction = FDefaultSortDirection;
  if (view->LastSortColumn() == this)
    direction = view->LastSortDirection() == sdAscending ? sdDescending : sdAscending;
  view->SortOnColumn(Index(), direction);
}

// Walks the columns in rank order, with a direction of 1 or -1, starting next to this one, and
// returns null when it runs off either end. With editableOnly, read-only columns are stepped over.
TITVColumn* TITVColumn::StepByRank(int direction, bool editableOnly) const {
  TITVColumns* columns = Columns();
  if (!columns) return nullptr;
  TITVColumnList list;
  columns->OrderedByRank(&list, false);
  for (int i = list.IndexOf(const_cast<TITVColumn*>(this)) + direction; i >= 0 && i < list.Count(); i += direction)
    if (!editableOnly || !list[i]->FReadOnly) return list[i];
  return nullptr;
}

TITVColumn* TITVColumn::NextColumnByRank() const { return StepByRank(1, false); }
TITVColumn* TITVColumn::PrevColumnByRank() const { return StepByRank(-1, false); }
TITVColumn* TITVColumn::NextEditableColumnByRank() const { return StepByRank(1, true); }
TITVColumn* TITVColumn::PrevEditableColumnByRank() const { return StepByRank(-1, true); }

// Gives, for example, "2 [120] Size" for the column with index 2, and "2 [Auto] Size" when its
// width is automatic.
String TITVColumn::GetDisplayName() const {
  return IntToStr(Index()) + u" [" + (FAutoWidth ? String(u"Auto") : IntToStr(FDesignWidth)) + u"] " + FCaption;
}

String TITVColumn::GetNamePath() const {
  TInteractiveTreeView* view = TreeView();
  return (view ? view->Name() : String()) + u"." + Name();
}

void TITVColumn::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TITVColumn*>(source);
  if (!other) {
    TCollectionItem::Assign(source);
    return;
  }
  // Copying from itself has to stop here, before the fields are written. Below, the fields are set
  // directly rather than through their setters, so the view is invalidated once at the end and the
  // values arrive unclamped, just as the source held them.
  if (other == this) return;
  FName = other->FName;
  FCaption = other->FCaption;
  FHint = other->FHint;
  FDesignWidth = other->FDesignWidth;
  FMinWidth = other->FMinWidth;
  FAutoWidth = other->FAutoWidth;
  FVisible = other->FVisible || Index() == 0;  // the tree column is always visible
  FAlignment = other->FAlignment;
  FRank = other->FRank;
  FColor = other->FColor;
  FSortKind = other->FSortKind;
  FDefaultSortDirection = other->FDefaultSortDirection;
  FReadOnly = other->FReadOnly;
  FEditorMode = other->FEditorMode;
  SetItems(other->FItems);
  OnBeforeSort = other->OnBeforeSort;
  OnNeedCellEditorClass = other->OnNeedCellEditorClass;
  InvalidateBitmap();
}

// One menu serves the grips of all columns, so the handlers are pointed at this column just before
// the menu opens. The column bound last is remembered, so that its destructor can take the
// handlers away again.
void TITVColumn::BindWidthMenu() {
  TDMInteractiveCustomControl* dm = DMInteractiveCustomControl();
  gWidthMenuColumn = this;
  dm->MIColumnAutoWidth->OnClick = [this](TObject* sender) { DoAutoWidthClick(sender); };
  dm->MIColumnMinWidth->OnClick = [this](TObject* sender) { DoMinWidthClick(sender); };
  dm->MIColumnCustomWidth->OnClick = [this](TObject* sender) { DoCustomWidthClick(sender); };
}

void TITVColumn::DoAutoWidthClick(TObject*) {
  TInteractiveTreeView* view = TreeView();
  if (!view) return;
  // The measured width goes through SetWidth and is held to MinWidth and the upper limit. The
  // column does not become an automatic one: its width is set once and stays.
  SetWidth(view->ComputeAutoColumnWidth(Index()));
  // A narrower column can leave the view scrolled past the end of the columns, so the scroll
  // position is brought back in range.
  view->ClampHorizontalScroll();
}

void TITVColumn::DoMinWidthClick(TObject*) {
  SetWidth(FMinWidth);
  if (TInteractiveTreeView* view = TreeView()) view->ClampHorizontalScroll();
}

void TITVColumn::DoCustomWidthClick(TObject*) {
  const String answer = InputBox(u"Custom Width", u"Enter width in pixels", IntToStr(FDesignWidth));
  // An answer that is no whole number keeps the present width; a number outside the limits is
  // clamped by SetWidth.
  SetWidth(StrToIntDef(answer, FDesignWidth));
  if (TInteractiveTreeView* view = TreeView()) view->ClampHorizontalScroll();
}

// ---- TITVColumns

TITVColumns::TITVColumns(TInteractiveTreeView* treeView, TCollectionItemClass itemClass)
    : TCollection(itemClass), FTreeView(treeView) {}

TITVColumn* TITVColumns::Add() { return static_cast<TITVColumn*>(TCollection::Add()); }

TITVColumn* TITVColumns::Add(const String& caption) {
  TITVColumn* c = Add();
  c->SetCaption(caption);
  return c;
}

TITVColumn* TITVColumns::Add(const String& caption, int32_t width) {
  TITVColumn* c = Add(caption);
  c->SetWidth(width);
  return c;
}

TITVColumn* TITVColumns::Add(const String& caption, int32_t width, TAlignment alignment) {
  TITVColumn* c = Add(caption, width);
  c->SetAlignment(alignment);
  return c;
}

TITVColumn* TITVColumns::Add(const String& caption, int32_t width, TAlignment alignment, TITVSortKind sortKind) {
  TITVColumn* c = Add(caption, width, alignment);
  c->SetSortKind(sortKind);
  return c;
}

// With visibleOnly, a column of zero width is left out as well as a hidden one. The destination is
// emptied first, so one list can be used again.
void TITVColumns::OrderedNaturally(TITVColumnList* dest, bool visibleOnly) const {
  dest->Clear();
  for (int i = 0; i < Count(); ++i) {
    TITVColumn* c = GetItems(i);
    if (!visibleOnly || (c->Visible() && c->Width() > 0)) dest->Add(c);
  }
}

// Starts from the index order and then sorts by rank. The callers that add up positions ask for
// hidden columns too and skip them on their own, since they need a column's place in the full
// order.
void TITVColumns::OrderedByRank(TITVColumnList* dest, bool visibleOnly) const {
  OrderedNaturally(dest, visibleOnly);
  dest->QuickSort(CompareByRank);
}

int32_t TITVColumns::MaxRank() const {
  if (Count() == 0) return 0;
  int32_t m = GetItems(0)->Rank();
  for (int i = 1; i < Count(); ++i) m = std::max(m, GetItems(i)->Rank());
  return m;
}

// Needs at least one column, as the last entry of the list is taken without a test;
// CompleteAndEditPrevColumn checks the count before it calls this.
TITVColumn* TITVColumns::LastByRank() const {
  TITVColumnList list;
  OrderedByRank(&list, false);
  return list.Items(list.Count() - 1);
}

int32_t TITVColumns::TotalWidth() const {
  int32_t total = 0;
  for (int i = 0; i < Count(); ++i)
    if (GetItems(i)->Visible()) total += GetItems(i)->Width();
  return total;
}

// The left edge of the first column by rank, in design pixels: zero or negative, by the amount
// scrolled. A scroll position of 150 at 144 pixels per inch gives -100.
int32_t TITVColumns::Left() const {
  if (!FTreeView || !FTreeView->HScrollBar()) return 0;
  return -FTreeView->UnscaleByPPI(FTreeView->HorzScrollPosition());
}

// Finds the column under a client x given in rendered pixels. At 144 per inch, x = 150 becomes
// 100; with widths 60 and 80 the right edges are 60 and 140, so the second column is hit. A point
// on a right edge belongs to the next column. The result is -1 outside the columns, but 0 when
// there are none, standing for the one cell a row then has.
int32_t TITVColumns::ColumnIndexFromX(int32_t x) const {
  if (Count() == 0) return 0;
  const int32_t ppi = FTreeView ? FTreeView->RenderedPPI() : 96;
  const int64_t designX = static_cast<int64_t>(x) * 96 / ppi;
  const int32_t left = Left();
  if (designX < left) return -1;
  TITVColumnList list;
  OrderedByRank(&list, false);
  int64_t right = left;
  for (TITVColumn* c : list) {
    if (!c->Visible()) continue;
    right += c->Width();
    if (right > designX) return c->Index();
  }
  return -1;
}

// In a view without columns the index is 0 while the count is 0 as well, so the range test is what
// turns that case into null.
TITVColumn* TITVColumns::ColumnFromX(int32_t x) const {
  const int32_t i = ColumnIndexFromX(x);
  return i >= 0 && i < Count() ? GetItems(i) : nullptr;
}

// Records each column's position on the column itself, so the painter can read it while it works
// in rank order. It goes stale when columns are added, removed or moved; the painter therefore
// refreshes it whenever one is built.
void TITVColumns::UpdateIndexCache() {
  for (int i = 0; i < Count(); ++i) GetItems(i)->FIndexCache = i;
}

// Appends one item per column and leaves the existing items alone, so the caller clears the menu
// first. The tag carries the column's index, and the item of column 0 is disabled because that
// column cannot be hidden.
void TITVColumns::FillVisibilityMenu(TPopupMenu* menu) {
  for (int i = 0; i < Count(); ++i) {
    TITVColumn* c = GetItems(i);
    auto* item = new TMenuItem(menu);
    item->SetCaption(c->Caption());
    item->SetChecked(c->Visible());
    item->SetTag(i);
    item->SetEnabled(i != 0);
    item->OnClick = [this](TObject* sender) { VisibilityMenuClick(sender); };
    menu->Items()->Add(item);
  }
}

void TITVColumns::VisibilityMenuClick(TObject* sender) {
  auto* component = dynamic_cast<TComponent*>(sender);
  if (!component) return;
  const NativeInt index = component->Tag();
  // The index was stored when the menu was filled; it is checked against the present count, as
  // columns may have been removed since.
  if (index >= 0 && index < Count()) GetItems(static_cast<int>(index))->ToggleVisibility();
}

TPersistent* TITVColumns::GetOwner() const { return FTreeView; }

void TITVColumns::Update(TCollectionItem*) {
  if (!FTreeView) return;
  FTreeView->ClampHorizontalScroll();
  FTreeView->InvalidateBitmap();
}

void TITVColumns::Notify(TCollectionItem* item, TCollectionNotification action) {
  // An item being freed is no longer a column (its column part is gone): it is only compared.
  if (action == cnAdded) static_cast<TITVColumn*>(item)->FRank = Count();
  // Forgets the sorted column when it leaves the collection. SortOnColumn relies on this: after it
  // has run the column's OnBeforeSort handler, a null here tells it that the column is gone.
  if (action == cnExtracting && FTreeView && static_cast<TCollectionItem*>(FTreeView->FLastSortColumn) == item)
    FTreeView->FLastSortColumn = nullptr;
}

}  // namespace vt

// =====================================================================================
// The view
// =====================================================================================

namespace vt {

VT_IMPLEMENT_CLASS_PUBLISHED(TInteractiveTreeView, TInteractiveCustomControl)

namespace {

// The column collection's item class: asked of the view each time a column is made, so a derived
// view's ColumnClass is the one used (it cannot be asked in the base constructor).
TCollectionItem* CreateViewColumn(TCollection* collection) {
  auto* columns = static_cast<TITVColumns*>(collection);
  if (TInteractiveTreeView* view = columns->TreeView()) {
    // The class a derived view names has to create a TITVColumn or something derived from it,
    // because the collection casts its items to that type without a check.
    const TCollectionItemClass cls = view->ColumnClass();
    if (cls.Create) return cls.Create(collection);
  }
  return new TITVColumn(collection);
}

TCollectionItem* CreateColumn(TCollection* collection) { return new TITVColumn(collection); }

TITVRowRenderInformation* CreateRowRenderInformation(TInteractiveTreeView* view, const TRect& rowArea) {
  return new TITVRowRenderInformation(view, rowArea);
}

}  // namespace

TInteractiveTreeView::TInteractiveTreeView(TComponent* owner) : TInteractiveCustomControl(owner) {
  try {
    FHeaderFont = new TFont;
    // A change to the header font means that the header wants a font of its own, so it stops
    // following the view's font from then on. Setting HeaderParentFont to true afterwards makes it
    // follow again.
    FHeaderFont->OnChange = [this](TObject*) {
      FHeaderParentFont = false;
      InvalidateBitmap();
    };
    FColumns = new TITVColumns(this, {TITVColumn::StaticClass(), CreateViewColumn});
    SetColor(clWindow);
    SetTabStop(true);
    // Header buttons, plus/minus boxes and scroll bars fill what they paint on; the other areas
    // paint nothing.
    SetAreasPaintIdempotent(true);
  } catch (...) {
    // Refused partway (no memory): no destructor of this class runs, so what was made goes here.
    delete FColumns;
    FColumns = nullptr;
    delete FHeaderFont;
    FHeaderFont = nullptr;
    throw;
  }
}

TInteractiveTreeView::~TInteractiveTreeView() {
  // The open editor goes first, while the view and its columns still exist, and what was typed in
  // it is not written to the source.
  ReleaseEdit();
  delete FDragForm;
  FDragForm = nullptr;
  for (TICCScrollBar** bar : {&FVScrollBar, &FHScrollBar})
    if (*bar) DropScrollBar(*bar);
  delete FColumns;
  FColumns = nullptr;
  delete FHeaderFont;
  delete FRenderedHeaderFont;
}

const TPropertyTable* TInteractiveTreeView::PublishedProperties() {
  using V = TInteractiveTreeView;
  static const TPropertyTable table = TPropertyTable::Of<V>([](auto& p) {
    p.Integer(u"HeaderHeight", &V::HeaderHeight, &V::SetHeaderHeight);
    p.template Object<TITVColumns>(u"Columns", [](const V* v) { return static_cast<TObject*>(v->Columns()); }, &V::SetColumns);
    p.template Object<TFont>(u"HeaderFont", [](const V* v) { return static_cast<TObject*>(v->HeaderFont()); }, &V::SetHeaderFont);
    p.Enumeration(u"HeaderParentFont", &V::HeaderParentFont, &V::SetHeaderParentFont);
    p.Enumeration(u"HeaderVisible", &V::HeaderVisible, &V::SetHeaderVisible);
    p.Enumeration(u"HeaderMultiLang", &V::HeaderMultiLang, &V::SetHeaderMultiLang);
    p.Enumeration(u"HeaderMultiLangType", &V::HeaderMultiLangType, &V::SetHeaderMultiLangType);
    p.Enumeration(u"HeaderFitWidth", &V::HeaderFitWidth, &V::SetHeaderFitWidth);
    p.Integer(u"RowHeight", &V::RowHeight, &V::SetRowHeight);
    p.Integer(u"RowIndent", &V::RowIndent, &V::SetRowIndent);
    p.Integer(u"ConnectorsColor", &V::ConnectorsColor, &V::SetConnectorsColor);
    p.Integer(u"GridColor", &V::GridColor, &V::SetGridColor);
    p.Enumeration(u"ShadeSortedColumn", &V::ShadeSortedColumn, &V::SetShadeSortedColumn);
    p.template Object<TCustomImageList>(u"Images", [](const V* v) { return static_cast<TObject*>(v->Images()); }, &V::SetImages);
    p.template Object<TCustomImageList>(u"StateImages", [](const V* v) { return static_cast<TObject*>(v->StateImages()); },
                                        &V::SetStateImages);
    p.Enumeration(u"AutoDrag", &V::AutoDrag, &V::SetAutoDrag);
    p.Enumeration(u"ShowRoot", &V::ShowRoot, &V::SetShowRoot);
  });
  return &table;
}

// Asked whenever a column is created, so a derived view that answers with its own class gets such
// columns without replacing the collection.
TCollectionItemClass TInteractiveTreeView::ColumnClass() const { return {TITVColumn::StaticClass(), CreateColumn}; }

TITVRowRenderInformationClass TInteractiveTreeView::RowRenderInformationClass() const {
  return {TITVRowRenderInformation::StaticClass(), CreateRowRenderInformation};
}

// ---- properties

void TInteractiveTreeView::SetHeaderHeight(int32_t v) {
  FHeaderHeight = v;
  InvalidateBitmap();
}

// Copies into the view's own font object, whose OnChange handler then ends HeaderParentFont; the
// caller keeps the font it passed.
void TInteractiveTreeView::SetHeaderFont(TFont* v) { FHeaderFont->Assign(v); }

void TInteractiveTreeView::SetHeaderParentFont(bool v) {
  FHeaderParentFont = v;
  InvalidateBitmap();
}

void TInteractiveTreeView::SetHeaderVisible(bool v) {
  FHeaderVisible = v;
  InvalidateBitmap();
}

void TInteractiveTreeView::SetHeaderFitWidth(bool v) {
  FHeaderFitWidth = v;
  InvalidateBitmap();
}

void TInteractiveTreeView::SetRowHeight(int32_t v) {
  FRowHeight = v;
  InvalidateBitmap();
}

void TInteractiveTreeView::SetRowIndent(int32_t v) {
  FRowIndent = v;
  InvalidateBitmap();
}

void TInteractiveTreeView::SetRowIndentBase(int32_t v) {
  FRowIndentBase = v;
  InvalidateBitmap();
}

void TInteractiveTreeView::SetConnectorsColor(TColor v) {
  FConnectorsColor = v;
  InvalidateBitmap();
}

void TInteractiveTreeView::SetGridColor(TColor v) {
  FGridColor = v;
  InvalidateBitmap();
}

void TInteractiveTreeView::SetImages(TCustomImageList* v) {
  if (v == FImages) return;
  // One image list may serve as both Images and StateImages. The free notification is given up
  // only when the other property does not use the same list, which would otherwise be left with a
  // dangling pointer once the list is freed.
  if (FImages && FImages != FStateImages) RemoveFreeNotification(FImages);
  FImages = v;
  if (v) FreeNotification(v);
  InvalidateBitmap();
}

void TInteractiveTreeView::SetStateImages(TCustomImageList* v) {
  if (v == FStateImages) return;
  if (FStateImages && FStateImages != FImages) RemoveFreeNotification(FStateImages);
  FStateImages = v;
  if (v) FreeNotification(v);
  InvalidateBitmap();
}

void TInteractiveTreeView::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove) {
    // Both fields are tested, not one or the other, because the same list may be assigned to both.
    if (component == FImages) FImages = nullptr;
    if (component == FStateImages) FStateImages = nullptr;
  }
  TInteractiveCustomControl::Notification(component, operation);
}

void TInteractiveTreeView::SetAutoDrag(bool v) {
  FAutoDrag = v;
  InvalidateBitmap();
}

void TInteractiveTreeView::SetOptions(TITVOptions v) {
  // The exclusive or shows whether the multiple-selection bit changes. The selection is cleared
  // while the old options still hold: leaving multiple selection, SetSelectedID then unmarks the
  // whole set and not merely the current node.
  if ((v ^ FOptions) & ITVOptionBit(itvMultiSelect)) SetSelectedID(nullptr);
  FOptions = v;
  InvalidateBitmap();
}

void TInteractiveTreeView::SetOptionBit(TITVOption o, bool v) {
  if (v)
    FOptions |= ITVOptionBit(o);
  else
    FOptions &= static_cast<TITVOptions>(~ITVOptionBit(o));
}

void TInteractiveTreeView::SetOptionInvalidating(TITVOption o, bool v) {
  SetOptionBit(o, v);
  InvalidateBitmap();
}

// ---- data source and navigation

void TInteractiveTreeView::SetBrowser(TAbstractTreeBrowser* browser) {
  FBrowser = browser;
  // The top node belongs to the previous source; setting it again checks it against the new one
  // and drops it when it is unknown there. The sorted column is forgotten too, as the new source
  // has not been sorted by this view.
  SetTopID(FTopID);
  FLastSortColumnIndex = -1;
  FLastSortColumn = nullptr;
  InvalidateBitmap();
}

// An ID the source does not know becomes null, and the next render then starts from the first
// root. The pixels of the last render stay usable, so rows that remain visible can be moved
// instead of redrawn.
void TInteractiveTreeView::SetTopID(TObject* nodeID) {
  FTopID = FBrowser && nodeID && FBrowser->NodeExists(nodeID) ? nodeID : nullptr;
  InvalidateBitmapKeepingPixels();
}

// Tells whether the marked nodes are exactly this one, or none at all for null. The count settles
// most cases without moving the cursor; with a count of one it remains to be seen that the mark is
// on this node.
bool TInteractiveTreeView::SelectionIsOnly(TObject* nodeID) {
  const int count = FBrowser->SelectedCount();
  if (!nodeID) return count == 0;
  if (count != 1) return false;
  TNodeCursorGuard guard(FBrowser);
  FBrowser->GoToNode(nodeID);
  const bool selected = FBrowser->NodeID() == nodeID && FBrowser->GetNodeSelected();
  guard.Restore();
  return selected;
}

void TInteractiveTreeView::SetSelectedID(TObject* nodeID) {
  // Under multiple selection the selected node may not be the only one marked (a Shift range,
  // Ctrl+A) or not be marked at all (a Ctrl click took it out): selecting it again leaves it
  // alone marked, as selecting any other node does.
  const bool remark = nodeID == FSelectedID && FBrowser && HasOption(itvMultiSelect) && !SelectionIsOnly(nodeID);
  if (nodeID == FSelectedID && !remark) return;
  // A selection made from inside an OnSelectionChanged handler is posted and carried out after the
  // handler has returned, so one change is not nested in the reporting of another. WndProc
  // receives the message and calls this method again with the ID from LParam.
  if (FInOnSelectionChanged >= 1) {
    PostMessage(WM_ITV_SETSELECTEDID, 0, static_cast<int64_t>(reinterpret_cast<intptr_t>(nodeID)));
    return;
  }
  TObject* const previous = FSelectedID;
  if (FBrowser) {
    if (HasOption(itvMultiSelect)) {
      FBrowser->SelectNone();
    } else if (FSelectedID) {
      // A stale ID lands on no node; the source is never asked to mark it.
      FBrowser->GoToNode(FSelectedID);
      if (FBrowser->NodeID() == FSelectedID) FBrowser->SetNodeSelected(false);
    }
    // The source's cursor is left on the selected node and not restored, so a caller in the middle
    // of a walk needs a guard of its own. An ID on which the cursor does not land ends up as no
    // selection.
    FBrowser->GoToNode(nodeID);
    if (nodeID && FBrowser->NodeID() == nodeID) {
      FSelectedID = nodeID;
      FBrowser->SetNodeSelected(true);
    } else {
      FSelectedID = nullptr;
    }
  } else {
    FSelectedID = nullptr;
  }
  if (HasOption(itvEditAlways)) CancelEdit();
  // A repaint and the event follow from a changed node, and also from a selection of several that
  // shrank to the same node. A request that ends where it began, such as an unknown ID while
  // nothing was selected, stays silent.
  if (FSelectedID != previous || remark) {
    InvalidateBitmapKeepingPixels();
    PostSelectionChanged();
  }
}

void TInteractiveTreeView::SetHoverID(TObject* nodeID) {
  if (nodeID == FHoverID) return;
  FHoverID = nodeID;
  // The hover row is remembered in any case but repainted only while hover lighting is on, since
  // nothing on screen shows it otherwise.
  if (HasOption(itvHoverLight)) InvalidateBitmapKeepingPixels();
}

// Posted instead of called, so that the handler runs after the mouse or key handling that changed
// the selection has finished and may rebuild the view without pulling it away from that code.
void TInteractiveTreeView::PostSelectionChanged() {
  if (!Destroying()) PostMessage(WM_ITV_SELECTIONCHANGED);
}

void TInteractiveTreeView::DoSelectionChanged() {
  if (Destroying()) return;
  // A counter rather than a flag, as a handler that processes messages can bring a second call in
  // here. SetSelectedID posts while it is above zero. It has to come down on an exception too, or
  // later selections would go on being posted.
  ++FInOnSelectionChanged;
  try {
    if (OnSelectionChanged) OnSelectionChanged(this);
  } catch (...) {
    --FInOnSelectionChanged;
    throw;
  }
  --FInOnSelectionChanged;
}

void TInteractiveTreeView::WndProc(TMessage& message) {
  // The editing side sees each message first and may consume it. For focus messages it returns
  // false after doing its part, so the base control still handles them.
  if (HandleEditingMessage(message)) return;
  switch (message.Msg) {
    case WM_ITV_SETSELECTEDID:
      SetSelectedID(reinterpret_cast<TObject*>(static_cast<intptr_t>(message.LParam)));
      return;
    case WM_ITV_SELECTIONCHANGED:
      DoSelectionChanged();
      return;
    default:
      TInteractiveCustomControl::WndProc(message);
  }
}

int TInteractiveTreeView::SelectedCount() const { return FBrowser ? FBrowser->SelectedCount() : 0; }

// Rebuilds the list of displayed nodes, whose positions the scroll bar, the mouse and the arrow
// keys count in. A source that reports a version has it rebuilt when the version or the source
// changed; version 0 means that the source does not tell, and the list is built anew on each call.
void TInteractiveTreeView::RefreshNodeList() {
  const uint64_t version = FBrowser ? FBrowser->VisibleNodesVersion() : 0;
  if (version != 0 && version == FNodeListVersion && FBrowser == FNodeListBrowser) return;
  FNodeList.ClearKeepCapacity();
  if (FBrowser) FBrowser->EnumerateVisibleNodesFromRoots(&FNodeList);
  // Gives memory back when more than half of it is unused: with room for 1000 and 400 nodes left
  // after a collapse, it shrinks to 400.
  if (FNodeList.Capacity() > 2 * FNodeList.Count()) FNodeList.SetCapacity(FNodeList.Count());
  FNodeListBrowser = FBrowser;
  FNodeListVersion = version;
}

// The position of a node in the displayed list, or -1 when it is not there. A few recently found
// positions are tried first, then the list is searched starting near the last one. A hint is
// trusted only after the ID at that place has been compared, so an outdated one costs time but
// cannot give a wrong answer.
int32_t TInteractiveTreeView::NodePosition(TObject* nodeID) const {
  const int32_t n = FNodeList.Count();
  for (const int32_t h : FNodePositionHints)
    if (h < n && FNodeList[h] == nodeID) return h;
  const int32_t i = FNodeList.IndexOfNear(nodeID, FNodePositionHint);
  if (i >= 0) NotePosition(i);
  return i;
}

void TInteractiveTreeView::NotePosition(int32_t i) const {
  FNodePositionHint = i;
  // The four hints are overwritten in turn, so lookups that alternate between, say, the top row
  // and the selected row each keep finding their own entry.
  FNodePositionHints[FNextPositionHint++ % 4] = i;
}

// Counts whole rows. A client height of 300 less a header of 20 and a scroll bar of 17 leaves 263,
// which holds 16 rows of 16 pixels. The sizes are those of the last render, so before the first
// one the result is 0.
int32_t TInteractiveTreeView::VisibleRowCount() {
  int32_t h = ClientHeight();
  if (HeaderShown()) h -= FRenderedHeaderHeight;
  if (FHScrollBar) h -= FHScrollBar->Height();
  if (FRenderedRowHeight <= 0) return 0;
  return std::max(0, h / FRenderedRowHeight);
}

// With a header of 20, rows of 16 and the top node at position 5, y = 70 gives 50 / 16 = 3 and so
// the node at position 8. The area of the horizontal scroll bar, the header and the space below
// the last node give null.
TObject* TInteractiveTreeView::NodeAtY(int32_t y) {
  if (FHScrollBar && y >= FHScrollBar->Top() && y < FHScrollBar->Bottom()) return nullptr;
  if (HeaderShown()) y -= FRenderedHeaderHeight;
  if (y < 0 || FRenderedRowHeight <= 0) return nullptr;  // over the header strip
  if (FNodeList.Count() == 0) RefreshNodeList();
  const int32_t i = std::max(0, NodePosition(FTopID)) + y / FRenderedRowHeight;
  return i < FNodeList.Count() ? FNodeList[i] : nullptr;
}

// Scrolls as little as needed. With 8 rows shown from position 10, node 20 needs the top at 20 + 1
// - 8 = 13 and node 4 needs it at 4, while nodes 10 to 17 move nothing. When the nodes are fewer
// than the rows that fit, the top goes back to the first. A node that is not in the displayed list
// is ignored.
void TInteractiveTreeView::ScrollIntoView(TObject* nodeID) {
  const int32_t n = FNodeList.Count();
  if (n < 2) return;
  const int32_t i = NodePosition(nodeID);
  if (i < 0) return;
  const int32_t t = std::max(0, NodePosition(FTopID));
  const int32_t r = VisibleRowCount();
  int32_t top = t;
  if (n < r)
    top = 0;
  else if (i < t)
    top = i;
  else if (i > t + r - 1)
    top = i + 1 - r;
  top = std::max(0, std::min(top, n - 1));
  if (FNodeList[top] != FTopID) {
    FTopID = FNodeList[top];
    InvalidateBitmapKeepingPixels();
  }
}

int32_t TInteractiveTreeView::HorzScrollPosition() const { return FHScrollBar ? FHScrollBar->Position() : 0; }

// The cell's rectangle in rendered client pixels, or an empty one for an unknown node or column.
// Column 0 is accepted even without columns and then spans the view up to its scroll bar. A row
// scrolled out above gets a top less than the header's height or negative, which callers may use
// as it is.
TRect TInteractiveTreeView::CellBounds(TObject* nodeID, int32_t columnIndex) {
  if (columnIndex != 0 && (columnIndex < 0 || columnIndex >= FColumns->Count())) return TRect{};
  if (!FBrowser || !nodeID || !FBrowser->NodeExists(nodeID)) return TRect{};
  TRect r{};
  if (FColumns->Count() > 0) {
    // The column's Left and Right in rendered pixels, summed as the header and the rows sum
    // them (each width scaled on its own), so a cell's bounds match its painted span.
    TITVColumn* c = FColumns->GetItems(columnIndex);
    TITVColumnList list;
    FColumns->OrderedByRank(&list, false);
    r.Left = -HorzScrollPosition();
    for (TITVColumn* other : list) {
      if (other == c) break;
      if (other->Visible()) r.Left += ScaleByPPI(other->Width());
    }
    r.Right = r.Left + (c->Visible() ? ScaleByPPI(c->Width()) : 0);
  } else {
    r.Left = 0;
    r.Right = ClientWidth() - (FVScrollBar ? FVScrollBar->Width() : 0);
  }
  // Works by the distance in rows from the top node: with node 8, top 5, rows of 16 and a header
  // of 20, the cell runs from 68 to 84.
  r.Top = (std::max(0, NodePosition(nodeID)) - std::max(0, NodePosition(FTopID))) * FRenderedRowHeight;
  if (HeaderShown()) r.Top += FRenderedHeaderHeight;
  r.Bottom = r.Top + FRenderedRowHeight;
  return r;
}

TRect TInteractiveTreeView::CellTextBounds(TObject* nodeID, int32_t columnIndex) {
  TRect r = CellBounds(nodeID, columnIndex);
  if (r.Right == r.Left && r.Bottom == r.Top) return r;
  TNodeCursorGuard guard(FBrowser);
  FBrowser->GoToNode(nodeID);
  if (columnIndex == 0) {
    // The tree column's text starts behind the base indent and one indent per level, with one more
    // when the root level shows its own buttons. At an indent of 16, depth 2 with the root shown
    // gives 48 pixels after the base.
    r.Left += ScaleByPPI(FRowIndentBase) + ScaleByPPI(FRowIndent) * FBrowser->NodeDepth();
    if (ShowRoot()) r.Left += ScaleByPPI(FRowIndent);
  }
  int32_t m = 0;
  if (FImages) {
    const int32_t image = columnIndex == 0 ? FBrowser->NodeImageIndex() : FBrowser->GetNodeSubImageIndex(columnIndex - 1);
    if (image >= 0) m += UnscaleByPPI(FImages->Width()) + 4;
  }
  if (columnIndex == 0 && FStateImages) m += FStateImages->Width() + 4;
  guard.Restore();
  // In a cell narrower than its indent and images the left edge stops at the right one, so an
  // editor placed here gets width 0 and not a negative one.
  r.Left = std::min(r.Left + ScaleByPPI(m), r.Right);
  return r;
}

// The index remembered from the last click is checked again, because columns may have been removed
// since.
TITVColumn* TInteractiveTreeView::LastColumnClicked() const {
  return FLastColumnClicked >= 0 && FLastColumnClicked < FColumns->Count() ? FColumns->GetItems(FLastColumnClicked) : nullptr;
}

// ---- sorting

void TInteractiveTreeView::SortOnColumn(int32_t columnIndex, TITVSortDirection direction) {
  FLastSortColumnIndex = columnIndex;
  FLastSortDirection = direction;
  if (!FBrowser || columnIndex < 0 || columnIndex >= FColumns->Count()) return;
  FLastSortColumn = FColumns->GetItems(columnIndex);
  if (FLastSortColumn->OnBeforeSort) FLastSortColumn->OnBeforeSort(this);
  if (!FLastSortColumn) return;  // the handler freed the column
  // Notes the row number of the top node and not the node itself. After the sort the view shows
  // whatever now stands at that position, so it keeps its scroll place instead of following one
  // node to its new one.
  const int32_t topPosition = NodePosition(FTopID);
  TITVSortOptions options = SortOptionBit(isoRecursive);
  if (direction == sdDescending) options |= SortOptionBit(isoDescending);
  // Sort works on the children of the current node, so the cursor is taken off the tree to start
  // with the roots; isoRecursive then covers the levels below.
  FBrowser->GoToNode(nullptr);
  FBrowser->Sort(columnIndex, FLastSortColumn->SortKind(), options);
  RefreshNodeList();
  if (topPosition >= 0 && topPosition < FNodeList.Count()) FTopID = FNodeList[topPosition];
  InvalidateBitmap();
}

void TInteractiveTreeView::Resort() {
  if (FBrowser && FLastSortColumnIndex >= 0 && FLastSortColumnIndex < FColumns->Count())
    SortOnColumn(FLastSortColumnIndex, FLastSortDirection);
}

// ---- automatic widths

int32_t TInteractiveTreeView::ComputeAutoColumnWidth(int32_t columnIndex) {
  // Finds the width a column would get if it were automatic, by letting ComputeColumnWidths do the
  // work. Only this column is flagged automatic for the moment, the widths are computed at 96
  // pixels per inch so that they come out as design pixels, and the result is read off. Then the
  // widths and flags of all columns are put back, also after an exception. The fields are written
  // directly, which avoids repaints in between.
  VT_ASSERT(columnIndex >= 0 && columnIndex < FColumns->Count());
  std::vector<std::pair<int32_t, bool>> saved;
  for (int i = 0; i < FColumns->Count(); ++i) saved.emplace_back(FColumns->GetItems(i)->FDesignWidth, FColumns->GetItems(i)->FAutoWidth);
  const auto restore = [&] {
    for (int i = 0; i < FColumns->Count() && i < static_cast<int>(saved.size()); ++i) {
      FColumns->GetItems(i)->FDesignWidth = saved[static_cast<size_t>(i)].first;
      FColumns->GetItems(i)->FAutoWidth = saved[static_cast<size_t>(i)].second;
    }
  };
  int32_t width = 0;
  try {
    for (int i = 0; i < FColumns->Count(); ++i) FColumns->GetItems(i)->FAutoWidth = i == columnIndex;
    ComputeColumnWidths(96);
    width = FColumns->GetItems(columnIndex)->FDesignWidth;
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return width;
}

// Gives the automatic columns the width of their widest content and, with HeaderFitWidth, lets the
// last column take up the remaining room. The sums run in pixels of the given resolution and in 64
// bits, and are turned back into design pixels when stored. It runs in each full render, before
// the bars and the rows are laid out from the widths.
void TInteractiveTreeView::ComputeColumnWidths(int32_t ppi) {
  if (ppi <= 0) ppi = 96;
  TCanvas* measure = Canvas();
  if (RenderFont()) {
    measure->Font()->SetPixelsPerInch(ppi);
    measure->Font()->Assign(RenderFont());
  }
  // Text is measured in the font's own resolution and converted with ppi / fontPPI. With a font at
  // 96, a text of 60 becomes 90 at 144 per inch, and storing it as a design width gives 90 * 96 /
  // 144 = 60 again.
  const int64_t fontPPI = std::max(1, measure->Font()->PixelsPerInch());
  const auto scaled = [ppi](int64_t v) { return v * ppi / 96; };
  // The canvas's own measure (TextWidth) with its font made once for the whole walk: every
  // visible node is measured, so the per-call font set-up would dominate.
  const QFontMetrics metrics(measure->Font()->ToQFont());
  const auto textWidth = [&](const String& text) -> int64_t {
    return text.empty() ? 0 : static_cast<int64_t>(metrics.horizontalAdvance(ToQString(text)));
  };
  const int n = FColumns->Count();
  std::vector<int64_t> widths(static_cast<size_t>(std::max(n, 1)), 0);
  bool firstAuto = n == 0;
  std::vector<int> listed;
  for (int i = 0; i < n; ++i) {
    TITVColumn* c = FColumns->GetItems(i);
    // An automatic column starts at its minimum width and can only grow from there; a fixed one
    // starts at its design width, which the loops below leave alone.
    widths[static_cast<size_t>(i)] = scaled(c->FAutoWidth ? c->FMinWidth : c->FDesignWidth);
    if (i == 0)
      firstAuto = c->FAutoWidth;
    else if (c->FAutoWidth)
      listed.push_back(i);
  }
  if (firstAuto || !listed.empty()) {
    const auto grow = [&](int i, int64_t w) { widths[static_cast<size_t>(i)] = std::max(widths[static_cast<size_t>(i)], w); };
    if (n > 0) {
      if (firstAuto) grow(0, scaled(FRowIndent) + ppi * textWidth(FColumns->GetItems(0)->Caption()) / fontPPI);
      for (int i : listed) grow(i, ppi * textWidth(FColumns->GetItems(i)->Caption()) / fontPPI);
    }
    int64_t images = (FImages ? FImages->Width() + 4 : 0) + (FStateImages ? FStateImages->Width() + 4 : 0);
    if (images > 0) images = scaled(images);
    if (FBrowser) {
      // The walk covers every displayed node and not just those on screen, so the width does not
      // change while scrolling.
      TNodeCursorGuard guard(FBrowser);
      FBrowser->GoToTopNode();
      // The depth is counted once for the first node and then carried along with the result of
      // GoToNextVisible, which saves a climb to the root for each row.
      int64_t depth = FBrowser->NodeID() ? FBrowser->NodeDepth() + (ShowRoot() ? 1 : 0) : 0;
      while (FBrowser->NodeID()) {
        if (!FBrowser->NodeHidden()) {
          // The tree column needs room for the images, the indents of the node's depth and the
          // base indent besides its text. The 7 pixels added to a text cover the margin of 3 that
          // PaintCellContent leaves on either side.
          if (firstAuto)
            grow(0, images + depth * scaled(FRowIndent) + ppi * (textWidth(FBrowser->NodeName()) + 7) / fontPPI +
                        scaled(FRowIndentBase));
          for (int i : listed) grow(i, ppi * (textWidth(FBrowser->GetNodeSubItem(i - 1)) + 7) / fontPPI);
        }
        depth += FBrowser->GoToNextVisible();
      }
      guard.Restore();
    }
    // Automatic widths are stored unclamped by the Width rule, but never past the column limit
    // (a very long text would overflow the design width otherwise).
    for (int i = 0; i < n; ++i) {
      TITVColumn* c = FColumns->GetItems(i);
      if (c->FAutoWidth)
        c->FDesignWidth = static_cast<int32_t>(std::min<int64_t>(kMaxColumnWidth, widths[static_cast<size_t>(i)] * 96 / ppi));
    }
  }
  if (FHeaderFitWidth && n > 0) {
    TITVColumn* last = FColumns->GetItems(n - 1);
    // The last column by index gets the visible width less what the other columns take. With a
    // client width of 500, a total of 460 of which the last has 100, no scroll and a bar of 17, it
    // gets 500 + 100 - 460 - 17 = 123. MinWidth and the upper limit still hold, so the columns
    // together may stay wider than the view.
    int32_t w = UnscaleByPPI(ClientWidth()) + last->FDesignWidth - FColumns->TotalWidth() - UnscaleByPPI(HorzScrollPosition());
    if (FVScrollBar) w -= UnscaleByPPI(FVScrollBar->Width());
    last->FDesignWidth = std::min(kMaxColumnWidth, std::max(last->FMinWidth, w));
  }
}

// ---- scrolling

void TInteractiveTreeView::ClampHorizontalScroll() {
  // Pulls the scroll position back when the columns have become narrower than what is scrolled to.
  // With a total of 800, a page of 500 and a position of 400 the view would reach to 900, so it
  // moves to 300; columns narrower than the page go to 0. Without a bar there is nothing scrolled.
  if (!FHScrollBar) return;
  const int32_t total = ScaleByPPI(FColumns->TotalWidth());
  if (FHScrollBar->Position() + FHScrollBar->PageSize() <= total) return;
  const int32_t position = std::max(0, total - FHScrollBar->PageSize());
  if (position == FHScrollBar->Position()) return;
  FHScrollBar->SetPosition(position);
  InvalidateBitmap();
}

void TInteractiveTreeView::VScrollChange(TObject*) {
  const int32_t position = FVScrollBar ? FVScrollBar->Position() : -1;
  // The bar counts in nodes of the displayed list. When a render sets the bar to the position of
  // the present top node, the change ends at this test, so no further repaint and no OnScrolled
  // come of it.
  if (position < 0 || position >= FNodeList.Count() || FNodeList[position] == FTopID) return;
  FTopID = FNodeList[position];
  // Leaves a hint for the render that follows, which looks this node up again and would otherwise
  // search the list.
  NotePosition(position);
  // The editor's control is a window of its own above the rows, so it has to be moved along with
  // its row.
  if (FCurrentEditor) FCurrentEditor->LayoutControl();
  InvalidateBitmapKeepingPixels();
  if (OnScrolled) OnScrolled(this);
}

void TInteractiveTreeView::HScrollChange(TObject*) {
  InvalidateBitmapKeepingPixels();
  if (OnScrolled) OnScrolled(this);
}

// Reports the wheel as handled even when there is no vertical bar, so the turn is not offered
// further.
bool TInteractiveTreeView::DoMouseWheel(TShiftState, int32_t wheelDelta, TPoint) {
  if (!FVScrollBar || wheelDelta == 0) return true;
  // Fine-grained wheels send parts of a notch: they add up to whole notches of 3 rows.
  FWheelRemainder += wheelDelta;
  // The division rounds toward zero in both directions, so what is left keeps its sign. Three
  // turns of 50 add up to 150: one notch, with 30 left for the next. A negative delta moves down
  // the list.
  const int32_t notches = FWheelRemainder / 120;
  FWheelRemainder -= notches * 120;
  if (notches < 0)
    FVScrollBar->IncPosition(3 * -notches);
  else if (notches > 0)
    FVScrollBar->DecPosition(3 * notches);
  return true;
}

// ---- rendering

void TInteractiveTreeView::RenderToCache(TCanvas* canvas, TBMPWRRenderer*) {
  const TRect client = ClientRect();
  // The scaled heights are stored on the view because NodeAtY, CellBounds and VisibleRowCount use
  // them between renders. They have to be set before anything below computes a position.
  FRenderedRowHeight = ScaleByPPI(FRowHeight);
  FRenderedHeaderHeight = ScaleByPPI(FHeaderHeight);
  if (!FHeaderParentFont) {
    if (!FRenderedHeaderFont) FRenderedHeaderFont = new TFont;
    AssignFontScaled(FRenderedHeaderFont, FHeaderFont, RenderedPPI());
  }
  // The list comes first: the top node is checked against it, and the bars take their range from
  // it.
  RefreshNodeList();
  ComputeColumnWidths(RenderedPPI());
  // Without columns, no cell or blank area beyond them is sure to cover the whole client area, so
  // it is filled once beforehand.
  if (FColumns->Count() == 0) FillRectFast(client, Color());
  if (FBrowser) {
    FBrowser->GoToNode(FTopID);
    // A top node no longer shown (under a collapsed parent, or hidden) goes as a freed one does:
    // the rows are painted from it, while clicks and the scroll bar count rows in the node list.
    if (!FTopID || FBrowser->NodeID() != FTopID || NodePosition(FTopID) < 0) {
      FBrowser->GoToTopNode();
      FTopID = FBrowser->NodeID();
    }
  }
  TRect header{};
  TRect base = client;
  const bool hasHeader = HeaderShown();
  if (hasHeader) {
    header = {client.Left, client.Top, client.Right, client.Top + FRenderedHeaderHeight};
    base.Top = header.Bottom;
  }

  // The bars, in at most two passes: a bar that appears narrows (or shortens) the rows, which may
  // call for the other bar.
  const int32_t topIndex = FBrowser ? std::max(0, NodePosition(FTopID)) : 0;
  TRect rows = base;
  for (int pass = 0; pass < 2; ++pass) {
    bool changed = false;
    // Each pass starts from the full area again, since the bar that narrowed it in the first pass
    // may be gone in the second.
    rows = base;
    const int32_t count = FNodeList.Count();
    const int32_t available = rows.Height() - (FHScrollBar ? FHScrollBar->Height() : 0);
    // The vertical bar goes only when the first node is at the top and the rows need less than the
    // room. Ten rows of 16 in exactly 160 pixels keep the bar, as the comparison is strict. A
    // scrolled view keeps it too, since the user needs it to get back.
    if (topIndex <= 0 && static_cast<int64_t>(count - topIndex) * FRenderedRowHeight < available) {
      if (FVScrollBar) {
        DropScrollBar(FVScrollBar);
        changed = true;
      }
    } else {
      if (!FVScrollBar) {
        FVScrollBar = AddVertScrollBar(client);
        FVScrollBar->SetUndying(true);
        FVScrollBar->OnChange = [this](TObject* sender) { VScrollChange(sender); };
        changed = true;
      }
      FVScrollBar->SetPosition(topIndex);
      FVScrollBar->SetMax(count);
      // The page is the number of whole rows that fit, but no more than the nodes left from the
      // top one on, so position plus page does not pass the maximum.
      FVScrollBar->SetPageSize(std::min(FRenderedRowHeight > 0 ? available / FRenderedRowHeight : 0, count - topIndex));
      FVScrollBar->AlignRightInContainer(client);
      rows.Right = FVScrollBar->Left();
    }
    // A bar that came or went changes the width left for the columns, so the column that fills the
    // rest is computed again before the horizontal bar is decided.
    if (changed && FHeaderFitWidth) ComputeColumnWidths(RenderedPPI());
    const int32_t p = HorzScrollPosition();
    const int32_t w = ScaleByPPI(FColumns->TotalWidth());
    // The horizontal bar also stays while the view is scrolled sideways, even if the columns would
    // fit by now; dropping it then would change the scroll position, which is read from the bar.
    if (p != 0 || rows.Right < w - p) {
      if (!FHScrollBar) {
        FHScrollBar = AddHorzScrollBar(client);
        FHScrollBar->SetUndying(true);
        FHScrollBar->OnChange = [this](TObject* sender) { HScrollChange(sender); };
        changed = true;
      }
      FHScrollBar->SetSmallChange(8);
      FHScrollBar->SetPageSize(rows.Width());
      FHScrollBar->SetPosition(p);
      // The maximum covers the present position and page even when the columns end earlier: with a
      // width of 600, a page of 500 and a position of 200 it is 700 and not 601. The position thus
      // remains valid until ClampHorizontalScroll moves it.
      FHScrollBar->SetMax(std::max(w + 1, p + FHScrollBar->PageSize()));
      FHScrollBar->AlignBottomInContainer(client);
    } else if (FHScrollBar) {
      DropScrollBar(FHScrollBar);
      changed = true;
    }
    if (FHScrollBar && FVScrollBar) TICCScrollBar::AlignInContainer(client, FHScrollBar, FVScrollBar);
    if (!changed) break;
  }
  if (FVScrollBar) rows.Right = FVScrollBar->Left();
  if (FHScrollBar) rows.Bottom = FHScrollBar->Top();
  // The header waits until the bars are settled, as it ends where the vertical one begins.
  if (hasHeader) {
    if (FVScrollBar) header.Right = std::max(header.Left, FVScrollBar->Left());
    RenderHeader(canvas, header);
  }
  // RenderNodeRows starts at the cursor, so it is put on the top node right before, whatever the
  // steps above did with it.
  if (FBrowser && FTopID) FBrowser->GoToNode(FTopID);
  RenderRows(canvas, rows, topIndex);
  // The areas of the rows span the whole client width and were added after the bars. Without this
  // step a press on a bar would reach the row beneath it.
  if (FVScrollBar) FVScrollBar->BringToFront();
  if (FHScrollBar) FHScrollBar->BringToFront();
  if (FVScrollBar && FHScrollBar)
    FillRectFast({FVScrollBar->Left(), FHScrollBar->Top(), FVScrollBar->Right(), FHScrollBar->Bottom()}, clBtnFace);
}

void TInteractiveTreeView::DropScrollBar(TICCScrollBar*& bar) {
  // A held arrow or track stops its auto-repeat as the bar is freed (the bar's destructor).
  ExtractArea(bar);
  FreeAndNil(bar);
}

// Lays out one button per visible column, in rank order, and a grip over each right edge that may
// be dragged. Each width is scaled on its own and then added, exactly as in CellBounds and the row
// painter; scaling a sum instead could put header and cells one pixel apart.
void TInteractiveTreeView::RenderHeader(TCanvas*, const TRect& headerRect) {
  int32_t x = headerRect.Left - HorzScrollPosition();
  const int32_t g = ScaleByPPI(4);
  TITVColumnList list;
  FColumns->OrderedByRank(&list, false);
  std::vector<TICCResize*> grips;
  for (TITVColumn* c : list) {
    if (!c->Visible()) continue;
    const int32_t right = x + ScaleByPPI(c->Width());
    // Columns that end left of the view get nothing but still advance x. The test includes the
    // edge itself, so that the right half of a grip at the view's border can be caught.
    if (right >= headerRect.Left) {
      // A column of width 0 gets no button, yet its grip is still made below, so it can be pulled
      // open again.
      if (c->Width() > 0) AddHeaderButton(c, {x, headerRect.Top, right, headerRect.Bottom});
      if (!c->AutoWidth()) {
        TICCResize* grip = AddResizeArea({right - g, headerRect.Top, right + g, headerRect.Bottom}, crHSplit,
                                         [this](TObject* sender) { ColumnResizing(sender); });
        // The command tells the mouse handlers what was hit: 1 is the expand box of a node, 2 a
        // row, 3 a column grip, 4 a header button and 5 the empty rest of the header. The
        // parameter carries the node or column that belongs to it.
        grip->SetCommand(3);
        grip->SetParam(c);
        // Keeps the rendered width the column has now; ColumnResizing adds the mouse movement to
        // it, so the width follows from the start of the drag and rounding does not pile up.
        grip->SetTag(ScaleByPPI(c->Width()));
        grip->SetMouseOpaque(true);
        grip->OnCancel = [this](TObject* sender) { ColumnResizeCanceled(sender); };
        grip->OnComplete = [this](TObject* sender) { ColumnResizeCompleted(sender); };
        grips.push_back(grip);
      }
    }
    x = right;
    if (right >= headerRect.Right) break;
  }
  if (x < headerRect.Right) {
    const TRect blank{std::max(x, headerRect.Left), headerRect.Top, headerRect.Right, headerRect.Bottom};
    FillRectFast(blank, clBtnHighlight);
    AddSquareArea(blank)->SetCommand(5);
  }
  // Each grip reaches over the edge into the neighbouring button, which was added later. Brought
  // to the front after all buttons exist, the grips win there.
  for (TICCResize* grip : grips) grip->BringToFront();
}

void TInteractiveTreeView::AddHeaderButton(TITVColumn* column, const TRect& rect) {
  TICCText3DSortButton* button = AddTextButton(rect, column->Caption(), false, true);
  button->SetCommand(4);
  button->SetParam(column);
  button->SetMultiLang(FHeaderMultiLang);
  button->SetHint(column->Hint());
  button->SetInvertedGradient(true);
  // A column that cannot be sorted gets a flat button, and the arrow appears just on the column
  // sorted last.
  button->SetFlat(column->SortKind() == iskNoSort);
  const bool sorted = column == FLastSortColumn;
  button->SetShowArrow(sorted);
  button->SetHotLight(sorted);
  button->SetArrowDirection(FLastSortDirection == sdDescending ? atdDown : atdUp);
  button->SetFont(FHeaderParentFont ? RenderFont() : FRenderedHeaderFont);
  button->OnStartDrag = [this](TObject* sender) { HeaderButtonStartDrag(sender); };
  if (column->FButtonDown) {
    // The click that sorted re-laid the header out: the new button stays pressed.
    if (button->QueryMouseOverArea() && LeftButtonIsDown()) button->ManualClick();
    column->FButtonDown = false;
  }
}

// A render after InvalidateBitmapKeepingPixels alone (a scroll, a moved selection or hover row)
// reuses the last one's rows: when the layout of the rows is the same, it moves the pixels of the
// rows that stay visible to their new place and draws only the rows that came in or whose looks
// changed, then the dotted column lines over all rows, from the pixels kept under them (their dots
// follow the parity of the pixel row, which a move by an odd number of pixels changes). The
// result is what drawing every row draws: a row's pixels depend only on its node, its looks
// (RowLooks) and the layout, except the vertical dots, which is why a row that drew any keeps its
// pixels only through an even move.
// A horizontal scroll moves the rows' pixels sideways as well (the whole row scrolls: its cells,
// the indent, the blank beyond the last column, which is of one colour across): in each kept row
// only the cells that meet the strip that came in are painted, whole, and its dotted grid line,
// whose dots follow the parity of the pixel column, is written again over the pixels kept under
// it. A row with the focus frame (its right edge stays at the view's), whose indent meets the strip
// or, through a move by an odd number of pixels, shows at all (its dots) is painted whole, as are
// the blank rows below the last node (their first cell starts at the view's left edge, not the
// scrolled one).
void TInteractiveTreeView::RenderRows(TCanvas*, const TRect& rowRect, int32_t topIndex) {
  const TITVRowRenderInformationClass cls = RowRenderInformationClass();
  std::unique_ptr<TITVRowRenderInformation> painter(cls.Create ? cls.Create(this, rowRect)
                                                               : new TITVRowRenderInformation(this, rowRect));
  painter->SetRowNumber(topIndex);
  // Taken before any row is drawn: the painter's spans still have the indent of the top node, and
  // that state has to be comparable from one render to the next.
  TRowsLayout layout = RowsLayout(rowRect, painter.get());
  const int32_t h = FRenderedRowHeight;
  // Computed in 64 bits, since a jump across a long list times the row height may exceed 32 bits;
  // it is narrowed only after the test below has shown that it is less than the height of the
  // rows.
  const int64_t dy = static_cast<int64_t>(topIndex - FRenderedTopIndex) * h;
  FRowsLeft = std::max(rowRect.Left, 0);
  FRowsRight = std::max(FRowsLeft, std::min(rowRect.Right, ClientWidth()));
  FRowsTop = std::max(rowRect.Top, 0);
  FRowsBottom = std::min(rowRect.Bottom, ClientHeight());
  const int32_t dx = layout.HorzScroll - FRenderedLayout.HorzScroll;
  // Pixels are reused only when the cache still holds them, the layout is the same and at least a
  // part of the old picture stays in view. A source without a version has NodeListVersion 0 and is
  // drawn in full each time, because nothing would tell that its texts have changed.
  FRowsMoved = CachePixelsKept() && h > 0 && layout.NodeListVersion != 0 && !FRenderedRows.empty() &&
               layout == FRenderedLayout && (dy < 0 ? -dy : dy) < rowRect.Height() &&
               (dx < 0 ? -dx : dx) < FRowsRight - FRowsLeft;
  FRowsMovedBy = FRowsMoved ? topIndex - FRenderedTopIndex : 0;
  FRowsMovedDx = FRowsMoved ? dx : 0;
  // The strip is the part of the rows that scrolled into view. With rows from 0 to 500, a scroll
  // by 30 to the right leaves 470 to 500 to be painted, and one by 30 to the left leaves 0 to 30.
  FStripLeft = FRowsMovedDx > 0 ? FRowsRight - FRowsMovedDx : FRowsLeft;
  FStripRight = FRowsMovedDx > 0 ? FRowsRight : FRowsLeft - FRowsMovedDx;
  if (FRowsMoved && (dy != 0 || dx != 0)) MoveRowPixels(rowRect, FRowsMovedDx, static_cast<int32_t>(dy));
  if (!FRowsMoved) FRowLineUnder.clear();
  FRowLineUnderNext.clear();
  FRowsBeingRendered.clear();
  if (FBrowser) RenderNodeRows(painter.get());
  // The rows below the last node have no indent, so their first cell begins at the left edge.
  painter->ResetLeft();
  while (painter->RowRect().Top < ClientHeight() && h > 0) {
    const int32_t k = static_cast<int32_t>(FRowsBeingRendered.size());
    TRenderedRow row;
    // An empty row has no ID and no looks, so it matches just a row that was empty before. It can
    // be kept after a vertical move; after a sideways one it is painted, as its first cell does
    // not scroll.
    if (FRowsMovedDx == 0 && RowKept(rowRect, k, row)) {
      row.VertPattern = FRenderedRows[static_cast<size_t>(k + FRowsMovedBy)].VertPattern;
    } else {
      ClearVertPatternDrawn();
      painter->PaintRowBackground();
      row.VertPattern = VertPatternDrawn();
      row.Painted = true;
    }
    FRowsBeingRendered.push_back(row);
    painter->NextRow();
  }
  // Drawn after the rows, because the column lines run over their pixels and need to read what
  // lies beneath.
  if (HasOption(itvGridColumns)) RenderGridColumns(rowRect);
  if (FRowsMoved) {
    // The kept rows hold the opaque pixels of the last render (their column lines and grid lines
    // too, see RenderGridColumns and RewriteRowLine), but for the span drawn anew in a row moved
    // sideways; in runs of neighbouring rows alike.
    const int32_t count = static_cast<int32_t>(FRowsBeingRendered.size());
    const auto fresh = [this](size_t k) {
      const TRenderedRow& r = FRowsBeingRendered[k];
      return r.Strip && r.FreshRight > r.FreshLeft ? std::pair{r.FreshLeft, r.FreshRight} : std::pair{0, 0};
    };
    // Neighbouring kept rows with the same repainted span are declared together, which leaves a
    // few large rectangles instead of one or two per row. Painted rows are passed over, and so is
    // the repainted span itself.
    for (int32_t k = 0; k < count;) {
      if (FRowsBeingRendered[static_cast<size_t>(k)].Painted) {
        ++k;
        continue;
      }
      int32_t end = k;
      const auto span = fresh(static_cast<size_t>(k));
      while (end < count && !FRowsBeingRendered[static_cast<size_t>(end)].Painted && fresh(static_cast<size_t>(end)) == span) ++end;
      const int32_t top = rowRect.Top + k * h, bottom = std::min(rowRect.Top + end * h, rowRect.Bottom);
      if (span.second > span.first) {
        DeclareOpaque({rowRect.Left, top, span.first, bottom});
        DeclareOpaque({span.second, top, rowRect.Right, bottom});
      } else {
        DeclareOpaque({rowRect.Left, top, rowRect.Right, bottom});
      }
      k = end;
    }
  }
  // What was collected in this render becomes the state that the next one compares with. Swapping
  // keeps both buffers allocated, so scrolling does not allocate them each time.
  FRowLineUnder.swap(FRowLineUnderNext);
  FRowLineUnderNext.clear();
  FRenderedRows.swap(FRowsBeingRendered);
  FRenderedLayout = std::move(layout);
  FRenderedTopIndex = topIndex;
  FRowsMoved = false;
  FRowsMovedDx = 0;
}

// HorzScroll is left out on purpose: two layouts that differ in it alone can still share pixels,
// by a sideways move. Whatever else changes the look of the rows as a whole must be compared here
// or invalidate the cache without keeping its pixels, or old pixels would remain on screen.
bool TInteractiveTreeView::TRowsLayout::operator==(const TRowsLayout& o) const {
  return Rows == o.Rows && ClientWidth == o.ClientWidth && ClientHeight == o.ClientHeight && RowHeight == o.RowHeight &&
         Columns == o.Columns && Browser == o.Browser && NodeListVersion == o.NodeListVersion &&
         Options == o.Options && Focused == o.Focused && Enabled == o.Enabled && EditorOpen == o.EditorOpen &&
         SortColumn == o.SortColumn;
}

TInteractiveTreeView::TRowsLayout TInteractiveTreeView::RowsLayout(const TRect& rowRect, TITVRowRenderInformation* painter) {
  TRowsLayout layout;
  layout.Rows = rowRect;
  layout.ClientWidth = ClientWidth();
  layout.ClientHeight = ClientHeight();
  layout.RowHeight = FRenderedRowHeight;
  layout.HorzScroll = HorzScrollPosition();
  for (size_t rank = 0; rank < painter->ColumnLR().size(); ++rank) {
    // Adding the scroll position back makes the edges independent of it, so that a sideways scroll
    // does not make the layouts differ.
    layout.Columns.push_back(painter->ColumnLR()[rank].Left + layout.HorzScroll);
    layout.Columns.push_back(painter->ColumnLR()[rank].Right + layout.HorzScroll);
    layout.Columns.push_back(painter->ColumnIndex()[rank]);
    TITVColumn* column = painter->GetColumn(static_cast<int32_t>(rank));
    // Packs the visibility into the lowest bit and the width above it: a visible column of width
    // 120 is stored as 241, a hidden one as 240.
    layout.Columns.push_back(column ? (column->Visible() ? 1 : 0) | (column->Width() << 1) : -1);
  }
  layout.Browser = FBrowser;
  layout.NodeListVersion = FBrowser && FNodeListBrowser == FBrowser ? FNodeListVersion : 0;
  layout.Options = FOptions;
  layout.Focused = Focused();
  layout.Enabled = Enabled();
  // An open editor keeps the selection in its full colour although the view has lost the focus, so
  // opening or closing one changes the rows.
  layout.EditorOpen = CurrentEditorOpen();
  // The sorted column affects the rows only while it is shaded; otherwise sorting another column
  // need not differ here.
  layout.SortColumn = ShadeSortedColumn() ? FLastSortColumn : nullptr;
  return layout;
}

// The rows' pixels move up by dy (down when negative) and left by dx (right when negative); the
// pixels kept under the column lines move up with them (the lines' places move with the columns).
void TInteractiveTreeView::MoveRowPixels(const TRect& rowRect, int32_t dx, int32_t dy) {
  const int32_t x1 = std::max(rowRect.Left, 0), x2 = std::min(rowRect.Right, ClientWidth());
  const int32_t y1 = std::max(rowRect.Top, 0), y2 = std::min(rowRect.Bottom, ClientHeight());
  const int32_t w = x2 - x1 - (dx < 0 ? -dx : dx);
  if (w > 0) {
    // For dx = 30 the pixels are read from 30 on and written at the left edge; for dx = -30 they
    // are read at the left edge and written from 30 on. The width w has been shortened by the same
    // distance, so neither side runs past the rows.
    const int32_t from = x1 + std::max(dx, 0), to = x1 + std::max(-dx, 0);
    const size_t bytes = static_cast<size_t>(w) * sizeof(uint32_t);
    // The order of the lines matters: moving up, the copy runs from the top, moving down from the
    // bottom, so a line is read before it is overwritten. Source and target are different lines in
    // both cases; within one line they overlap, which needs memmove.
    if (dy > 0)
      for (int32_t y = y1; y + dy < y2; ++y) std::memcpy(ScanLine(y) + to, ScanLine(y + dy) + from, bytes);
    else if (dy < 0)
      for (int32_t y = y2 - 1; y + dy >= y1; --y) std::memcpy(ScanLine(y) + to, ScanLine(y + dy) + from, bytes);
    else
      for (int32_t y = y1; y < y2; ++y) std::memmove(ScanLine(y) + to, ScanLine(y) + from, bytes);
  }
  const int32_t n = y2 - y1;
  // When the kept pixels do not have the expected size they are left alone; RenderGridColumns
  // makes the same test and then reads the pixels again.
  if (dy == 0 || n <= 0 || FGridLineUnder.size() != FGridLineXs.size() * static_cast<size_t>(n)) return;
  for (size_t line = 0; line < FGridLineXs.size(); ++line) {
    uint32_t* under = FGridLineUnder.data() + line * static_cast<size_t>(n);
    if (dy > 0)
      std::memmove(under, under + dy, static_cast<size_t>(n - dy) * sizeof(uint32_t));
    else
      std::memmove(under - dy, under, static_cast<size_t>(n + dy) * sizeof(uint32_t));
  }
}

// Whether row k of this render keeps the pixels moved from the last one: the same node with the
// same looks, whose pixels were all on the rows then (as many of them as are visible now) and
// whose dots, if any, land on the same parity.
bool TInteractiveTreeView::RowKept(const TRect& rowRect, int32_t k, const TRenderedRow& row) const {
  if (!FRowsMoved) return false;
  // The index the row had in the last render: after scrolling down by three rows, row 0 of now is
  // row 3 of then. A row without a counterpart came into view and has to be painted.
  const int32_t j = k + FRowsMovedBy;
  if (j < 0 || j >= static_cast<int32_t>(FRenderedRows.size())) return false;
  const TRenderedRow& before = FRenderedRows[static_cast<size_t>(j)];
  // A node with children is painted in full even when nothing changed, because its expand button
  // and box are areas of their own that PaintRowButtons creates in each render.
  if (before.ID != row.ID || before.Looks != row.Looks || (row.Looks & TITVRowRenderInformation::kLooksHasChildren)) return false;
  const int32_t h = FRenderedRowHeight;
  // With rows of 17 pixels, a move by 3 rows is 51 pixels; the vertical dots would land on the
  // other parity, so such a row is drawn again. With an even height each move keeps it.
  if (before.VertPattern && ((FRowsMovedBy * h) & 1) != 0) return false;
  const int32_t top = rowRect.Top + k * h, topBefore = rowRect.Top + j * h;
  if (top >= rowRect.Bottom || topBefore >= rowRect.Bottom) return false;
  // Compares how much of the row can be seen now with how much was drawn then. A last row that
  // showed 5 of its 16 pixels and now shows all 16 has no pixels for the rest and is painted.
  return std::min(top + h, rowRect.Bottom) - top <= std::min(topBefore + h, rowRect.Bottom) - topBefore;
}

// Draws the rows from the current node on, in display order, until the view is full or the nodes
// run out. The painter's indent follows the depth: it starts at that of the top node, grows on
// entering children and shrinks for each parent climbed to, so it may well end below where it
// began.
void TInteractiveTreeView::RenderNodeRows(TITVRowRenderInformation* painter) {
  const int32_t height = ClientHeight();
  const TRect& rows = painter->DrawRect();
  while (FBrowser->NodeID() && painter->RowRect().Top < height && FRenderedRowHeight > 0) {
    const bool hidden = FBrowser->NodeHidden();
    if (!hidden) {
      RenderOneRow(painter, rows);
      painter->NextRow();
    }
    // A hidden node is skipped with its whole subtree, even if it is expanded, which agrees with
    // the list that EnumerateVisibleNodes builds. Clicks would otherwise hit other nodes than
    // those painted.
    if (!hidden && FBrowser->GetNodeExpanded() && FBrowser->HasChildren()) {
      painter->IndentDeeper();
      FBrowser->GoToFirstChild();
    } else {
      // Each parent climbed to takes one indent back. At a root without a next sibling the climb
      // stops, and the sibling move leaves no node, which ends the outer loop.
      while (!FBrowser->HasNextSibling() && FBrowser->HasParent()) {
        FBrowser->GoToParent();
        painter->IndentShallower();
      }
      FBrowser->GoToNextSibling();
    }
  }
}

// The current node's row: its hit area over the pixels kept from the last render (moved sideways
// with the strip that came in painted), or painted.
void TInteractiveTreeView::RenderOneRow(TITVRowRenderInformation* painter, const TRect& rowRect) {
  const int32_t k = static_cast<int32_t>(FRowsBeingRendered.size());
  TRenderedRow row;
  row.ID = FBrowser->NodeID();
  row.Looks = painter->RowLooks();
  const int32_t j = k + FRowsMovedBy;
  bool kept = RowKept(rowRect, k, row);
  bool prepared = false;
  if (kept && FRowsMovedDx != 0) {
    // The focus frame's right edge stays at the view's edge.
    kept = (row.Looks & TITVRowRenderInformation::kLooksFocusFrame) == 0 && painter->ColumnCount() > 0;
    if (kept) {
      // The hook runs once for a painted row: the flag keeps it from being called again when the
      // strip cannot be used after all.
      PrepareNodeRow(row.ID);
      prepared = true;
      // When the strip would touch parts that cannot be repaired it answers false before adding an
      // area or painting, so the full painting below can start from scratch.
      kept = painter->PaintRowStrip(FStripLeft, FStripRight, (FRowsMovedDx & 1) != 0, row.FreshLeft, row.FreshRight);
    }
  }
  if (kept) {
    const TRenderedRow& before = FRenderedRows[static_cast<size_t>(j)];
    row.VertPattern = before.VertPattern;
    if (FRowsMovedDx == 0) {
      painter->AddRowArea();
      row.LineUnder = before.LineUnder;
      row.LineLeft = before.LineLeft;
      row.LineRight = before.LineRight;
      if (row.LineUnder) {
        const size_t width = static_cast<size_t>(FRowsRight - FRowsLeft);
        // The saved line of row k starts at k times the width. Rows without a grid line leave
        // their place unused, and LineUnder records which places are filled.
        FRowLineUnderNext.resize((static_cast<size_t>(k) + 1) * width);
        std::memcpy(FRowLineUnderNext.data() + static_cast<size_t>(k) * width,
                    FRowLineUnder.data() + static_cast<size_t>(j) * width, width * sizeof(uint32_t));
      }
    } else {
      row.Strip = true;
      if (before.LineUnder) RewriteRowLine(painter, k, j, row);
    }
  } else {
    ClearVertPatternDrawn();
    if (!prepared) PrepareNodeRow(FBrowser->NodeID());
    // PaintRow sets this flag through KeepRowLineUnder when it draws a grid line; it is read and
    // cleared right after, so that it speaks for this row alone.
    FRowLineKept = false;
    painter->PaintRow();
    row.VertPattern = VertPatternDrawn();
    row.Painted = true;
    row.LineUnder = FRowLineKept;
    FRowLineKept = false;
  }
  FRowsBeingRendered.push_back(row);
}

// Called right before the dotted line is drawn, while the pixels beneath are still whole. For a
// line outside the visible rows nothing is saved, and the row is then noted as having none.
void TInteractiveTreeView::KeepRowLineUnder(int32_t y) {
  if (y < FRowsTop || y >= FRowsBottom || FRowsRight <= FRowsLeft) return;
  const size_t width = static_cast<size_t>(FRowsRight - FRowsLeft);
  const size_t k = FRowsBeingRendered.size();
  FRowLineUnderNext.resize((k + 1) * width);
  std::memcpy(FRowLineUnderNext.data() + k * width, ScanLine(y) + FRowsLeft, width * sizeof(uint32_t));
  FRowLineKept = true;
}

void TInteractiveTreeView::RewriteRowLine(TITVRowRenderInformation* painter, int32_t k, int32_t j, TRenderedRow& row) {
  const int32_t y = painter->RowRect().Bottom - 1;
  const size_t width = static_cast<size_t>(FRowsRight - FRowsLeft);
  if (y < FRowsTop || y >= FRowsBottom || FRowLineUnder.size() < (static_cast<size_t>(j) + 1) * width) return;
  FRowLineUnderNext.resize((static_cast<size_t>(k) + 1) * width);
  uint32_t* under = FRowLineUnderNext.data() + static_cast<size_t>(k) * width;
  const uint32_t* before = FRowLineUnder.data() + static_cast<size_t>(j) * width;
  uint32_t* line = ScanLine(y);
  const int32_t dx = FRowsMovedDx;
  for (int32_t x = FRowsLeft; x < FRowsRight; ++x) {
    const int32_t from = x + dx;
    const bool fresh = x >= row.FreshLeft && x < row.FreshRight;
    // Chooses the pixel beneath the new line. Where the cell was just repainted, or the place came
    // in from outside, the line holds it already. Elsewhere the line still shows the old dots,
    // moved along, so the pixel saved in the last render is taken from its former place x + dx.
    under[x - FRowsLeft] = fresh || from < FRowsLeft || from >= FRowsRight ? line[x] : before[from - FRowsLeft];
  }
  const std::vector<TLeftRight>& spans = painter->ColumnLR();
  const int32_t x1 = std::max(spans.front().Left, FRowsLeft), x2 = std::min(spans.back().Right, FRowsRight);
  const uint32_t opaque = Transparent() ? 0 : 0xFF000000u;
  const uint32_t px = ColorToPixel32(GridColor()) | opaque;
  // Writes dots and gaps alike: a dot gets the grid colour and a gap the kept pixel, so the old
  // dots disappear wherever the parity has changed.
  for (int32_t x = x1; x < x2; ++x) line[x] = (kDottedPattern & (1u << (x & 31))) ? px : under[x - FRowsLeft] | opaque;
  row.LineUnder = true;
  row.LineLeft = x1;
  row.LineRight = x2;
}

// The dotted line at the right edge of each column, over all rows. The pixels under each line are
// kept first: all of them after a full render, those of the rows painted now after a move (the
// others moved with their rows); the line is then written whole, dots and kept pixels, so that it
// comes out at the parity of each pixel row wherever the row's pixels came from.
void TInteractiveTreeView::RenderGridColumns(const TRect& rowRect) {
  TITVColumnList list;
  FColumns->OrderedByRank(&list, false);
  const bool moved = FRowsMoved;
  std::vector<int32_t> xs;
  int32_t x = rowRect.Left - HorzScrollPosition();
  for (TITVColumn* c : list) {
    if (!c->Visible()) continue;
    x += ScaleByPPI(c->Width());
    // The line occupies the last pixel of its column, the one before the next column starts.
    xs.push_back(x - 1);
  }
  const int32_t y1 = std::max(rowRect.Top, 0), y2 = std::min(rowRect.Bottom, ClientHeight());
  const int32_t n = std::max(0, y2 - y1);
  // After a sideways move each line's place moved with its column.
  const int32_t dx = FRowsMovedDx;
  // The saved pixels are used only if each line moved by just the scroll distance: after scrolling
  // from 0 to 30, a line at 199 has to be at 169, as 169 + 30 = 199. A different number of lines
  // or another height makes them useless, and they are read again.
  const bool underKept = moved && xs.size() == FGridLineXs.size() &&
                         std::equal(xs.begin(), xs.end(), FGridLineXs.begin(), [dx](int32_t now, int32_t before) { return now + dx == before; }) &&
                         FGridLineUnder.size() == xs.size() * static_cast<size_t>(n);
  FGridLineXs = std::move(xs);
  FGridLineUnder.resize(FGridLineXs.size() * static_cast<size_t>(n));
  // Written opaque where the cache is made opaque after the render anyway (a kept row is not
  // made opaque again).
  const uint32_t opaque = Transparent() ? 0 : 0xFF000000u;
  const uint32_t px = ColorToPixel32(FGridColor) | opaque;
  const int32_t h = FRenderedRowHeight;
  const int32_t width = ClientWidth();
  for (size_t line = 0; line < FGridLineXs.size(); ++line) {
    const int32_t lx = FGridLineXs[line];
    // A line outside the view is skipped but keeps its slot in the buffer, so the slots still
    // match the list of lines in the next render.
    if (lx < 0 || lx >= width || n == 0) continue;
    uint32_t* under = FGridLineUnder.data() + line * static_cast<size_t>(n);
    if (!underKept) {
      for (int32_t y = y1; y < y2; ++y) under[y - y1] = ScanLine(y)[lx];
    } else {
      // Read again where the row was drawn anew under the line: a painted row, the cells a
      // sideways move painted, the grid line it wrote again.
      for (size_t k = 0; k < FRowsBeingRendered.size(); ++k) {
        const TRenderedRow& row = FRowsBeingRendered[k];
        // The strip counts as drawn anew only for the lines inside it. The branch after it deals
        // with the single pixel row where RewriteRowLine wrote the grid line of a kept row.
        const bool fresh = row.Painted || (row.Strip && lx >= row.FreshLeft && lx < row.FreshRight);
        const int32_t top = std::max(rowRect.Top + static_cast<int32_t>(k) * h, y1);
        const int32_t bottom = std::min(rowRect.Top + static_cast<int32_t>(k + 1) * h, y2);
        if (fresh) {
          for (int32_t y = top; y < bottom; ++y) under[y - y1] = ScanLine(y)[lx];
        } else if (row.Strip && row.LineUnder && lx >= row.LineLeft && lx < row.LineRight) {
          const int32_t y = rowRect.Top + static_cast<int32_t>(k + 1) * h - 1;
          if (y >= y1 && y < y2) under[y - y1] = ScanLine(y)[lx];
        }
      }
    }
    // Whether a pixel is a dot follows from its y in the view, so the lines keep their place on
    // screen while the rows scroll beneath them.
    for (int32_t y = y1; y < y2; ++y) ScanLine(y)[lx] = (kDottedPattern & (1u << (y & 31))) ? px : under[y - y1] | opaque;
  }
}

void TInteractiveTreeView::AreaClick(TICCArea* area) {
  if (area->Command() != 4) return;
  // The button's column may have gone since the render that made it: found by address first.
  for (int i = 0; i < FColumns->Count(); ++i)
    if (TITVColumn* column = FColumns->GetItems(i); column == area->Param()) {
      column->ToggleSort();
      column->FButtonDown = true;
      return;
    }
}

// ---- header grips and drags

void TInteractiveTreeView::ColumnResizing(TObject* sender) {
  auto* grip = dynamic_cast<TICCResize*>(sender);
  if (!grip) return;
  TITVColumn* column = nullptr;
  for (int i = 0; i < FColumns->Count(); ++i)
    if (FColumns->GetItems(i) == grip->Param()) column = FColumns->GetItems(i);
  if (!column) return;
  // The width at the start of the drag plus the distance moved, turned into design pixels. With a
  // tag of 150, a press at 200 and the mouse at 230, 180 rendered pixels give 120 at 144 per inch.
  // Moving far to the left stops at 0, and SetWidth then applies the column's minimum.
  const int32_t width = std::max(0, UnscaleByPPI(grip->MousePos().X - grip->MouseDownX() + grip->Tag()));
  const bool changed = width != column->Width();
  if (changed) column->SetWidth(width);
  if (FHScrollBar) {
    // Past either edge the bar follows, and the press point moves with it so that the column's
    // edge stays under the mouse.
    const int32_t right = ScaleByPPI(column->Right());
    const int32_t before = FHScrollBar->Position();
    if (right > ClientWidth())
      FHScrollBar->IncPosition(((right - ClientWidth()) / 16 + 1) * FHScrollBar->SmallChange());
    else if (right < 0)
      FHScrollBar->DecPosition((-right / 16 + 1) * FHScrollBar->SmallChange());
    const int32_t moved = FHScrollBar->Position() - before;
    if (moved != 0) grip->SetMouseDown({grip->MouseDownX() - moved, grip->MouseDownY()});
  }
  // Keeps calling this method while the mouse rests beyond the edge and sends no moves of its own.
  // ResizeAutoRepeat ends the repetition once no grip holds the capture.
  if (!AutoRepeatActive()) StartAutoRepeat(50, [this](TObject*) { ResizeAutoRepeat(); });
  if (changed && OnColumnResize) OnColumnResize(column);
}

void TInteractiveTreeView::ResizeAutoRepeat() {
  if (auto* grip = dynamic_cast<TICCResize*>(CaptureArea()))
    ColumnResizing(grip);
  else
    StopAutoRepeat();
}

void TInteractiveTreeView::ColumnResizeCanceled(TObject*) {
  StopAutoRepeat();
  ClampHorizontalScroll();
}

// The scroll range is corrected at the end of a drag and not during it, as moving the bar back
// meanwhile would shift the edge away from the mouse.
void TInteractiveTreeView::ColumnResizeCompleted(TObject*) { ClampHorizontalScroll(); }


// ---- hooks with no base behaviour

void TInteractiveTreeView::PrepareNodeRow(TObject*) {}
void TInteractiveTreeView::DoCellClick(TObject*, int32_t) {}
void TInteractiveTreeView::DoCellDblClick(TObject*, int32_t) {}
// The flag arrives as true, so this empty hook permits the drag; a derived view sets it to false
// to refuse. CanEditCell works the same way.
void TInteractiveTreeView::CanDragNode(TObject*, bool&) {}
void TInteractiveTreeView::CanEditCell(TObject*, TITVColumn*, bool&) {}
void TInteractiveTreeView::CellEdited(TObject*, TITVColumn*) {}

void TInteractiveTreeView::DoAfterCutAction() {
  if (OnAfterCutAction) OnAfterCutAction(this);
}

}  // namespace vt

// =====================================================================================
// The row painter
// =====================================================================================

namespace vt {

VT_IMPLEMENT_CLASS(TITVRowRenderInformation, TObject)

namespace {

TColor Shade(TColor c) { return ShiftColorLightness(c, -0.02f); }

}  // namespace

TITVRowRenderInformation::TITVRowRenderInformation(TInteractiveTreeView* treeView, const TRect& rowArea)
    : FTreeView(treeView),
      FImageList(treeView->Images()),
      FStateImageList(treeView->StateImages()),
      FCanvas(treeView->PaintCanvas()),
      FBrowser(treeView->Browser()) {
  // The depth is taken from the cursor, which therefore has to stand on the first row to be
  // painted when the painter is made.
  FDepth = FBrowser && FBrowser->NodeID() ? FBrowser->NodeDepth() : 0;
  // With the root level hidden, a root has depth -1, so that its indent of depth + 1 steps becomes
  // none.
  if (treeView->HasOption(itvHideRoot)) --FDepth;
  FDrawRect = rowArea;
  FDrawRect.Left = std::max(0, FDrawRect.Left);
  const int32_t indent = treeView->ScaleByPPI(treeView->RowIndent());
  const int32_t scroll = treeView->HorzScrollPosition();
  FRowRect = rowArea;
  // The content of the tree column begins behind its indent: at an indent of 16, depth 2 and a
  // scroll of 10 this is 48 - 10 = 38.
  FRowRect.Left = rowArea.Left + indent * (FDepth + 1) - scroll;
  FRowRect.Bottom = FRowRect.Top + treeView->RenderedRowHeight();
  TITVColumns* columns = treeView->Columns();
  columns->OrderedByRank(&FColumnsByRank, false);
  columns->UpdateIndexCache();
  if (FColumnsByRank.Count() == 0) {
    // Without columns there is still one span for the whole row, so code that uses the first span
    // needs no special case.
    FColumnLR.push_back({FRowRect.Left, FRowRect.Right});
    FColumnIndex.push_back(0);
    return;
  }
  int32_t right = rowArea.Left - scroll;
  for (int rank = 0; rank < FColumnsByRank.Count(); ++rank) {
    TITVColumn* c = FColumnsByRank[rank];
    // Only the first span starts at the indented edge; the others start where the previous one
    // ended. IndentDeeper and IndentShallower therefore need to move just that one left edge.
    const int32_t left = rank == 0 ? FRowRect.Left : right;
    right += c->Visible() ? treeView->ScaleByPPI(c->Width()) : 0;
    if (rank > 0 && !c->Visible()) right = left;
    // A deep node can push the first span's left edge past its right one, leaving a negative width
    // that the painting methods test for. The later spans are held to at least zero, and a hidden
    // column becomes an empty span that keeps ranks and spans in step.
    FColumnLR.push_back({left, rank == 0 ? right : std::max(left, right)});
    right = FColumnLR.back().Right;
    FColumnIndex.push_back(c->IndexCache());
  }
}

TITVRowRenderInformation::~TITVRowRenderInformation() = default;

void TITVRowRenderInformation::NextRow() {
  const int32_t h = FTreeView->RenderedRowHeight();
  FRowRect.Top += h;
  FRowRect.Bottom += h;
  // The row number goes on from the top node's position in the whole list, and the row shading
  // takes its parity from it.
  ++FRowNumber;
}

void TITVRowRenderInformation::IndentDeeper() {
  const int32_t indent = FTreeView->ScaleByPPI(FTreeView->RowIndent());
  ++FDepth;
  FRowRect.Left += indent;
  FColumnLR[0].Left += indent;
}

void TITVRowRenderInformation::IndentShallower() {
  const int32_t indent = FTreeView->ScaleByPPI(FTreeView->RowIndent());
  --FDepth;
  FRowRect.Left -= indent;
  FColumnLR[0].Left -= indent;
}

void TITVRowRenderInformation::ResetLeft() {
  FRowRect.Left = 0;
  FColumnLR[0].Left = 0;
}

TITVColumn* TITVRowRenderInformation::GetColumn(int32_t rank) const {
  return rank >= 0 && rank < FColumnsByRank.Count() ? FColumnsByRank[rank] : nullptr;
}

TRect TITVRowRenderInformation::GetColumnRect(int32_t rank) const {
  const TLeftRight& span = FColumnLR[static_cast<size_t>(rank)];
  return {span.Left, FRowRect.Top, span.Right, FRowRect.Bottom};
}

bool TITVRowRenderInformation::NodeSelected() { return FBrowser && FBrowser->NodeID() && FBrowser->GetNodeSelected(); }

// Shades the odd rows. As the number counts from the start of the list and not from the top of the
// screen, a row keeps its shade while the view scrolls.
bool TITVRowRenderInformation::Shaded() {
  return FTreeView->HasOption(itvGridRowShading) && (FRowNumber & 1) != 0 && FBrowser && FBrowser->NodeID();
}

// An open editor counts as focus, since its control holds the focus in place of the view.
// Otherwise the highlight is mixed with the view's colour to show that the view is inactive.
TColor TITVRowRenderInformation::SelectionColor() {
  if (FTreeView->Focused() || FTreeView->CurrentEditorOpen()) return clHighlight;
  return BlendColors(clHighlight, FTreeView->Color(), 0.75f);
}

// Settles the background in steps: a full-row selection overrides the column's own colour, the
// shading of odd rows is applied on top, and the tint of the sorted column comes last, also over a
// selection. A row in the plain highlight colour is not shaded, so the active selection looks the
// same on odd and even rows.
TColor TITVRowRenderInformation::DefaultCellBackgroundColor(int32_t rank) {
  const bool fullRowSelected = FTreeView->HasOption(itvFullRowSelect) && NodeSelected();
  TColor base = fullRowSelected ? SelectionColor() : FTreeView->Color();
  const bool shade = base != clHighlight && Shaded();
  if (shade) base = Shade(base);
  if (ColumnCount() == 0) return base;
  VT_ASSERT_MSG(rank >= 0 && rank < ColumnCount(), u"Invalid PaintCellBackground column");
  TITVColumn* column = FColumnsByRank[rank];
  TColor result = base;
  if (!fullRowSelected) {
    result = column->Color() == clNone ? base : column->Color();
    if (shade) result = Shade(result);
  }
  if (column == FTreeView->LastSortColumn() && FTreeView->ShadeSortedColumn()) result = BlendColors(result, clHotLight, 0.03f);
  return result;
}

TColor TITVRowRenderInformation::DefaultCellForeColor(int32_t rank, TColor defaultColor) {
  TColor result = defaultColor;
  // The highlighted text colour goes with the full highlight and so requires the focus; over the
  // paler inactive selection the normal colour stays. Without full-row selection only the tree
  // column's text is highlighted.
  if (NodeSelected() && (rank == 0 || FTreeView->HasOption(itvFullRowSelect)) && FTreeView->Focused()) result = clHighlightText;
  // Comes after the selection, so that a row that is both selected and cut shows a faded form of
  // its selected colour.
  if (FBrowser && FBrowser->NodeID() && FBrowser->GetNodeCut()) result = BlendColors(clInactiveCaption, result, 0.5f);
  return result;
}

void TITVRowRenderInformation::SetupCellFont(int32_t rank, TColor defaultColor) {
  FCanvas->Font()->SetColor(clWindowText);
  FCanvas->Font()->SetColor(DefaultCellForeColor(rank, defaultColor));
}

void TITVRowRenderInformation::SetupCellContentColors(int32_t rank, TColor defaultColor) {
  SetupCellFont(rank, defaultColor);
  const TColor background = DefaultCellBackgroundColor(rank);
  if (background == clNone) {
    FCanvas->Brush()->SetStyle(bsClear);
  } else {
    FCanvas->Brush()->SetStyle(bsSolid);
    FCanvas->Brush()->SetColor(background);
  }
}

bool TITVRowRenderInformation::IsHoverRow() {
  return FBrowser && FBrowser->NodeID() && FTreeView->HasOption(itvHoverLight) && FTreeView->Enabled() &&
         FBrowser->NodeID() == FTreeView->HoverID();
}

void TITVRowRenderInformation::FillCell(const TRect& rect, TColor color) {
  if (rect.Right <= rect.Left || rect.Bottom <= rect.Top) return;
  if (!IsHoverRow()) {
    FTreeView->FillRectFast(rect, color);
    return;
  }
  // The hover row gets two gradients that meet in the middle of the cell, from the cell's colour
  // to a slight tint above and from a stronger tint back to it below. Both start from the cell's
  // own colour, so column colours and shading remain visible.
  const TColor selection = SelectionColor();
  const int32_t middle = (rect.Top + rect.Bottom) / 2;
  // The alpha gradient takes its right edge inclusive.
  FTreeView->GradientFillAlpha({rect.Left, rect.Top, rect.Right - 1, middle}, color, BlendColors(color, selection, 0.05f), 255);
  FTreeView->GradientFillAlpha({rect.Left, middle, rect.Right - 1, rect.Bottom}, BlendColors(color, selection, 0.1f), color, 255);
}

void TITVRowRenderInformation::PaintCellBackground(int32_t rank) {
  const TColor color = DefaultCellBackgroundColor(rank);
  const TRect r = GetColumnRect(ColumnCount() ? rank : 0);
  // Cells wholly outside the rows are skipped here, which lets PaintRowBackground go through all
  // ranks without a test.
  if (ColumnCount() && (r.Right <= FDrawRect.Left || r.Left >= FDrawRect.Right)) return;
  FillCell(r, color);
}

void TITVRowRenderInformation::PaintRowBackground() {
  // Runs at least once, because a view without columns has the one span that rank 0 stands for.
  for (int rank = 0; rank < std::max(1, ColumnCount()); ++rank) PaintCellBackground(rank);
  PaintBlankAreaBeyondLastColumn();
}

void TITVRowRenderInformation::PaintBlankAreaBeyondLastColumn() {
  if (ColumnCount() == 0 || FColumnLR.back().Right >= FRowRect.Right) return;
  TRect r{FColumnLR.back().Right, FRowRect.Top, FRowRect.Right, FRowRect.Bottom};
  TColor color = FTreeView->Color();
  if (FTreeView->HasOption(itvFullRowSelect) && NodeSelected()) {
    color = SelectionColor();
    if (FTreeView->HasOption(itvGridLines) && !FTreeView->HasOption(itvMultiSelect)) --r.Bottom;
  }
  FillCell(r, color);
}

TColor TITVRowRenderInformation::IndentColor() {
  if (NodeSelected() && FTreeView->HasOption(itvFullRowSelect)) return SelectionColor();
  const TColor color = FTreeView->Color();
  return FTreeView->HasOption(itvGridRowShading) && (FRowNumber & 1) != 0 ? Shade(color) : color;
}

// Adds the hit area of the row over the full client width, so that clicks on the indent and beyond
// the last column count as well. It is needed for kept rows too, since the areas are made anew in
// each render while the pixels may stay.
void TITVRowRenderInformation::AddRowArea() {
  TObject* id = FBrowser ? FBrowser->NodeID() : nullptr;
  TICCSquareArea* area = FTreeView->AddSquareArea({0, FRowRect.Top, FTreeView->ClientWidth(), FRowRect.Bottom});
  area->SetCommand(2);
  area->SetParam(id);
  if (id) {
    area->SetHint(FBrowser->NodeHint());
    if (FTreeView->AutoDrag()) {
      // The handler keeps the view and not the painter, which is gone by the end of the render.
      TInteractiveTreeView* view = FTreeView;
      area->OnStartDrag = [view](TObject* sender) { view->RowStartDrag(sender); };
      area->ImmediatelyDraggable();
    }
  }
}

bool TITVRowRenderInformation::PaintRowStrip(int32_t left, int32_t right, bool oddMove, int32_t& freshLeft, int32_t& freshRight) {
  // A strip that reaches into the indent would cut through connectors and the expand box, which
  // are not drawn in parts; the caller then paints the row as a whole.
  if (ColumnCount() == 0 || left < FRowRect.Left || !FBrowser || !FBrowser->NodeID()) return false;
  // The indent's dotted lines (the grid line's part, the connector) follow the parity of the pixel
  // column: where they show, only an even move keeps them.
  if (oddMove && FRowRect.Left > FDrawRect.Left) return false;
  AddRowArea();
  // Starts out as an empty range turned inside out, so the first cell painted sets both ends. If
  // none is painted it stays that way, and RenderRows treats it as nothing drawn.
  freshLeft = right;
  freshRight = left;
  const auto painted = [&](int32_t a, int32_t b) {
    freshLeft = std::min(freshLeft, a);
    freshRight = std::max(freshRight, b);
  };
  for (int rank = 0; rank < ColumnCount(); ++rank) {
    const TLeftRight& span = FColumnLR[static_cast<size_t>(rank)];
    // A cell that meets the strip is painted whole and not clipped. With the strip at 470 to 500
    // and cells ending at 200, 480 and 600, the second and the third are drawn, so the fresh range
    // runs from 200 to 600 and is cut to the rows at 500.
    if (span.Right <= span.Left || span.Right <= left || span.Left >= right) continue;
    if (rank == 0) {
      PaintCell(0, FBrowser->NodeName(), FBrowser->NodeImageIndex());
    } else {
      const int32_t sub = FColumnIndex[static_cast<size_t>(rank)] - 1;
      PaintCell(rank, FBrowser->GetNodeSubItem(sub), FBrowser->GetNodeSubImageIndex(sub));
    }
    painted(span.Left, span.Right);
  }
  if (FColumnLR.back().Right < FRowRect.Right && FColumnLR.back().Right < right) {
    PaintBlankAreaBeyondLastColumn();
    painted(FColumnLR.back().Right, FRowRect.Right);
  }
  freshLeft = std::max(freshLeft, FDrawRect.Left);
  freshRight = std::min(freshRight, FDrawRect.Right);
  return true;
}

// Packs into one number what decides a row's pixels besides its node and the layout: the marks,
// the hover, the parity, the expanded state, the siblings that shape the connectors, and the depth
// from bit 9 on. RowKept compares it with the last render's, so a new visual state of a row has to
// get a bit here, or kept rows would go on showing the old one.
uint32_t TITVRowRenderInformation::RowLooks() {
  if (!FBrowser || !FBrowser->NodeID()) return 0;
  const bool first = !FBrowser->HasParent() && !FBrowser->HasPrevSibling();
  uint32_t looks = 0;
  if (NodeSelected()) looks |= 1u << 0;
  if (FBrowser->GetNodeCut()) looks |= 1u << 1;
  if (IsHoverRow()) looks |= 1u << 2;
  if ((FRowNumber & 1) != 0) looks |= 1u << 3;
  // The same condition as at the end of PaintRow, where the frame is drawn; the two have to be
  // changed together.
  if (first && FTreeView->Focused() && FBrowser->SelectedCount() == 0) looks |= kLooksFocusFrame;
  if (FBrowser->HasChildren()) looks |= kLooksHasChildren;
  if (FBrowser->GetNodeExpanded()) looks |= 1u << 6;
  if (FBrowser->HasNextSibling()) looks |= 1u << 7;
  if (first) looks |= 1u << 8;
  // One is added because the depth is -1 for a root while the root level is hidden, and a negative
  // number would spill over the other bits.
  return looks | static_cast<uint32_t>(FDepth + 1) << 9;
}

void TITVRowRenderInformation::PaintRow() {
  TObject* id = FBrowser ? FBrowser->NodeID() : nullptr;
  // The row's area is added before the expand box of PaintRowButtons, which lies on top of it and
  // has to receive its own clicks.
  AddRowArea();
  PaintRowButtons();
  if (ColumnCount() > 0) PaintCell(0, FBrowser->NodeName(), FBrowser->NodeImageIndex());
  const int32_t width = FTreeView->ClientWidth();
  for (int rank = 1; rank < ColumnCount(); ++rank) {
    const TLeftRight& span = FColumnLR[static_cast<size_t>(rank)];
    // The spans run from left to right, so the first one beyond the view ends the loop, while
    // those still left of the view are merely skipped.
    if (span.Left > width) break;
    if (span.Right <= 0) continue;
    const int32_t sub = FColumnIndex[static_cast<size_t>(rank)] - 1;
    PaintCell(rank, FBrowser->GetNodeSubItem(sub), FBrowser->GetNodeSubImageIndex(sub));
  }
  if (id && FTreeView->HasOption(itvGridLines)) {
    const int32_t right = ColumnCount() ? FColumnLR.back().Right : FRowRect.Right;
    // The pixels have to be saved before the line goes over them; RewriteRowLine needs them after
    // a sideways scroll to move the dots.
    FTreeView->KeepRowLineUnder(FRowRect.Bottom - 1);
    FTreeView->HorzPatternLine(FColumnLR.front().Left, FRowRect.Bottom - 1, right, FTreeView->GridColor(), kDottedPattern);
  }
  PaintBlankAreaBeyondLastColumn();
  // While nothing is selected, the first root carries the focus frame, so that the user sees where
  // the keyboard will act. It is drawn last, over cells and lines.
  if (id && FTreeView->Focused() && !FBrowser->HasParent() && !FBrowser->HasPrevSibling() && FBrowser->SelectedCount() == 0)
    FTreeView->DrawFocusRectFast(FRowRect);
}

void TITVRowRenderInformation::PaintRowButtons() {
  const int32_t indent = FTreeView->ScaleByPPI(FTreeView->RowIndent());
  const int32_t indentBase = FTreeView->ScaleByPPI(FTreeView->RowIndentBase());
  int32_t x = FRowRect.Left + indentBase;
  // Moves the connector into the middle of the indent before the node's content. From here on, x
  // is the column of pixels for the node's own vertical line and the centre of its button.
  if (!FTreeView->HasOption(itvHideBaseConnector)) x -= indent / 2;
  const int32_t middle = (FRowRect.Top + FRowRect.Bottom) / 2;
  const TColor indentColor = IndentColor();
  const TRect indentRect{FRowRect.Left - indent * (FDepth + 1) - indentBase, FRowRect.Top, FRowRect.Left, FRowRect.Bottom};
  if (indentRect.Right > indentRect.Left) FTreeView->FillRectFast(indentRect, indentColor);
  const TColor grid = FTreeView->GridColor();
  if (FTreeView->HasOption(itvGridLines))
    FTreeView->HorzPatternLine(indentRect.Left - indentBase, FRowRect.Bottom - 1, FRowRect.Left, grid, kDottedPattern);
  if (!FBrowser || !FBrowser->NodeID()) return;

  const TColor connectors = FTreeView->ConnectorsColor();
  FTreeView->HorzPatternLine(x, middle, FRowRect.Left, connectors, kDottedPattern);
  const bool hasNext = FBrowser->HasNextSibling();
  // A node with something above it gets a line from the top of the row, down to the bottom when a
  // sibling follows and to the middle when it is the last. The first root has nothing above, so
  // its line starts at the middle, and only if there is a sibling to lead to.
  if (FBrowser->HasParent() || FBrowser->HasPrevSibling())
    FTreeView->VertPatternLine(x, FRowRect.Top, hasNext ? FRowRect.Bottom : middle, connectors, kDottedPattern);
  else if (hasNext)
    FTreeView->VertPatternLine(x, middle, FRowRect.Bottom, connectors, kDottedPattern);

  if (FBrowser->HasChildren()) {
    TObject* id = FBrowser->NodeID();
    // The whole indent cell before the node reacts to the click, not just the small button drawn
    // in it. Both carry command 1 and the node, so it makes no difference which one is hit.
    TICCSquareArea* area = FTreeView->AddSquareArea({FRowRect.Left - indent, FRowRect.Top, FRowRect.Left, FRowRect.Bottom});
    area->SetCommand(1);
    area->SetParam(id);
    const int32_t g = FTreeView->RenderedPPI() * 4 / 96;
    // The button is left out when the first column is too narrow to show it. At 96 pixels per inch
    // g is 4 and the button covers 9 pixels, from x - 4 up to but not including x + 5.
    if (FColumnLR.front().Right >= x + g + 1) {
      TICCPlusMinusButton* button = FTreeView->AddPlusMinusButton({x - g, middle - g, x + g + 1, middle + g + 1}, false, true);
      button->SetPlus(!FBrowser->GetNodeExpanded());
      button->SetCommand(1);
      button->SetParam(id);
      button->SetBackColor(indentColor);
    }
  }

  TNodeCursorGuard guard(FBrowser);
  // Draws the lines of the ancestors that pass through this row. Each step goes one parent up and
  // one indent to the left; a parent with a next sibling has its line continue here over the full
  // height, while the last child of its level leaves the place blank.
  while (FBrowser->HasParent()) {
    FBrowser->GoToParent();
    x -= indent;
    if (FBrowser->HasNextSibling()) FTreeView->VertPatternLine(x, FRowRect.Top, FRowRect.Bottom, connectors, kDottedPattern);
  }
  guard.Restore();
}

void TITVRowRenderInformation::PaintCell(int32_t rank, const String& text, int32_t imageIndex) {
  PaintCellBackground(rank);
  PaintCellContent(rank, text, imageIndex);
}

void TITVRowRenderInformation::PaintCellContent(int32_t rank, const String& text, int32_t imageIndex) {
  TFont* font = FTreeView->RenderFont() ? FTreeView->RenderFont() : FTreeView->Font();
  TColor defaultColor = font->Color();
  TAlignment alignment = taLeftJustify;
  TRect cell = GetColumnRect(0);
  if (ColumnCount() > 0) {
    VT_ASSERT_MSG(rank >= 0 && rank < ColumnCount(), u"Invalid PaintCellContent column");
    cell = GetColumnRect(rank);
    TITVColumn* column = FColumnsByRank[rank];
    alignment = column->Alignment();
    if (column->TextColor() != clNone) defaultColor = column->TextColor();
  }
  if (cell.Right <= FDrawRect.Left || cell.Left >= FDrawRect.Right || cell.Right - cell.Left <= 2) return;
  const bool selected = NodeSelected();
  const bool cut = FBrowser && FBrowser->NodeID() && FBrowser->GetNodeCut();
  const bool imageSelected = selected && FTreeView->HasOption(itvFullRowSelect);
  if (rank == 0) {
    cell.Left += FTreeView->ScaleByPPI(FTreeView->RowIndentBase());
    if (FStateImageList) {
      const int32_t state = FBrowser ? FBrowser->NodeStateIndex() : -1;
      if (state >= 0 && FStateImageList->Width() < cell.Right - cell.Left)
        PaintImage(cell.Left, (cell.Top + cell.Bottom - FStateImageList->Height()) / 2, FStateImageList, state, imageSelected, cut);
      // The room for the state image is taken even when the node has none, so the names of all
      // rows stay aligned. The ordinary image below takes room only where there is one.
      cell.Left += FStateImageList->Width() + 4;
    }
  }
  if (FImageList && imageIndex >= 0 && FImageList->Width() <= cell.Right - cell.Left) {
    const int32_t y = (cell.Top + cell.Bottom - FImageList->Height()) / 2;
    PaintImage(cell.Left, y, FImageList, imageIndex, imageSelected, cut);
    const int32_t overlay = FBrowser ? FBrowser->NodeOverlayIndex() : -1;
    // The overlay goes over the node's image at the same place, and so appears only with one.
    if (overlay >= 0) PaintImage(cell.Left, y, FImageList, overlay, imageSelected, cut);
    cell.Left += FImageList->Width() + 4;
  }
  if (text.empty()) return;
  SetupCellContentColors(rank, defaultColor);
  const int32_t width = cell.Right - cell.Left;
  const TRect textRect{cell.Left + 3, cell.Top, cell.Right - 3, cell.Bottom};
  // No character is narrower than 3 pixels: what lies past (width - 6) div 3 + 1 characters can
  // never show, so a long text costs no more than what fits. A cell narrower than its images
  // gets no text at all.
  const int32_t fits = (width - 6) / 3;
  if (fits + 1 <= 0) return;
  const String shown = static_cast<int32_t>(text.size()) > fits ? text.substr(0, static_cast<size_t>(fits) + 1) : text;
  FLastDrawnTextLength = static_cast<int32_t>(shown.size());
  // The tree column marks the selected node around its text, also without full-row selection. For
  // left-aligned text the highlight is as long as the text and is cut at the cell's edge; for the
  // other alignments it fills the text area.
  if (rank == 0 && selected) {
    TRect highlight{textRect.Left, cell.Top, textRect.Right, cell.Bottom - 1};
    if (alignment == taLeftJustify) {
      highlight.Left = textRect.Left - 2;
      highlight.Right = std::min(cell.Right, textRect.Left + FCanvas->TextWidth(shown) + 4);
    }
    FTreeView->FillRectFast(highlight, SelectionColor());
  }
  // The text must not bring a background of its own, or it would cover the highlight just drawn.
  // SetupCellContentColors has set a solid brush, hence the change here.
  FCanvas->Brush()->SetStyle(bsClear);
  FTreeView->DrawTextInRect(textRect, shown, alignment);
}

void TITVRowRenderInformation::PaintImage(int32_t x, int32_t y, TCustomImageList* imageList, int32_t index, bool selected,
                                          bool cut) {
  if (!imageList) return;
  // Selected images arrive here only under full-row selection, see PaintCellContent. Both they and
  // cut ones are drawn in the disabled style, so the row's colour shows the state.
  if (selected || cut)
    DrawImageListDisabled(FCanvas, x, y, imageList, index);
  else
    DrawImageListTransparent(FCanvas, x, y, imageList, index);
}

}  // namespace vt

// =====================================================================================
// In-place editing: the view's side, the editor base and the concrete editors
// =====================================================================================
//
// An edit ends from inside the editor control's own key-up or focus-loss handler (Enter, Tab,
// a click elsewhere). Freeing the control there would pull the widget out from under Qt's event
// delivery, so release only unlinks the control, hides it and hands it, with the editor, to the
// view's delayed free (WM_USER + 1), which runs once the current event has returned.

namespace vt {

namespace {

// Day 0 of TDateTime (30/12/1899) as a Julian day number.
constexpr qint64 kJulianDayOfDateZero = 2415019;

// The date edit's empty state: its minimum (the earliest date Qt's date edit takes), shown blank.
// Every later date, also those before day 0, is a date of its own.
QDate EmptyDateEditDate() { return QDate(100, 1, 1); }

}  // namespace

VT_IMPLEMENT_CLASS(TITVCellEditor, TObject)
VT_IMPLEMENT_CLASS(TITVTextCellEditor, TITVCellEditor)
VT_IMPLEMENT_CLASS(TITVTextComboEditor, TITVCellEditor)
VT_IMPLEMENT_CLASS(TITVDateEditor, TITVCellEditor)
VT_IMPLEMENT_CLASS(TITV_TextEdit, TCustomEdit)
VT_IMPLEMENT_CLASS(TITV_TextComboEdit, TFastComboBox)
VT_IMPLEMENT_CLASS(TITV_DateEdit, TWinControl)
VT_IMPLEMENT_CLASS(TITVCheckBoxEditor, TITVCellEditor)
VT_IMPLEMENT_CLASS(TITV_CheckBoxEdit, TCheckBox97)

// ---- the column's choice of editor

TITVCellEditorClass TITVColumn::EditorClass() {
  // The column's handler is asked first, and an empty answer from it falls through to the column's
  // mode. In automatic mode a list of items means a combo, a date sort kind the date editor, and
  // anything else the text editor.
  if (OnNeedCellEditorClass)
    if (TITVCellEditorClass cls = OnNeedCellEditorClass(this)) return cls;
  TITVColumnEditorMode mode = FEditorMode;
  if (mode == cemAuto) mode = HasItems() ? cemCombo : FSortKind == iskDateTime ? cemDateTime : cemText;
  switch (mode) {
    case cemCombo: return CellEditorClassOf<TITVTextComboEditor>();
    case cemDateTime: return CellEditorClassOf<TITVDateEditor>();
    case cemCheckBox: return CellEditorClassOf<TITVCheckBoxEditor>();
    default: return CellEditorClassOf<TITVTextCellEditor>();
  }
}

// ---- the view's editing operations

void TInteractiveTreeView::EditCaption() { BeginEdit(0, {}); }

// The normal way into an edit. On a read-only view or column it merely takes the focus, so the
// click still reaches the view's keyboard handling. An empty editorClass leaves the choice to the
// column. The node list is refreshed first, because the editor is placed by its positions.
void TInteractiveTreeView::BeginEdit(int32_t columnIndex, TITVCellEditorClass editorClass) {
  if (!Enabled()) return;
  const bool validColumn = columnIndex >= 0 && columnIndex < FColumns->Count();
  if (FReadOnly || (validColumn && FColumns->GetItems(columnIndex)->ReadOnly())) {
    if (CanFocus()) SetFocus();
    return;
  }
  RefreshNodeList();
  BeginEditBypassReadOnly(columnIndex, editorClass);
}

void TInteractiveTreeView::BeginEditBypassReadOnly(int32_t columnIndex, TITVCellEditorClass editorClass) {
  // Writes and closes the previous edit before anything else. Its hooks may change the selection,
  // which is why FSelectedID is read only afterwards.
  EndEdit();
  if (FCurrentEditor) return;  // a commit is running: its editor stays the only one
  if (!FSelectedID) return;
  FLastColumnClicked = columnIndex;
  TITVColumn* column = nullptr;
  if (columnIndex >= 0 && columnIndex < FColumns->Count())
    column = FColumns->GetItems(columnIndex);
  else if (!(columnIndex == 0 && FColumns->Count() == 0))
    return;
  bool allow = true;
  CanEditCell(FSelectedID, column, allow);
  if (!allow) return;
  TITVCellEditorClass cls = editorClass;
  if (!cls && column) cls = column->EditorClass();
  if (!cls) cls = CellEditorClassOf<TITVTextCellEditor>();
  FCurrentEditor = cls.Create(FSelectedID, this, column);
  // Remembered so that HandleEditorMessage can open the same kind of editor again after Escape,
  // also when the caller had chosen it.
  FCurrentEditorClass = cls;
  try {
    FCurrentEditor->CreateControl(CurrentPPI());
    // Two separate steps: the control is made and filled first, and then gets its parent, place
    // and focus. If either fails, the half-made editor is released, so the view is not left in an
    // edit without a control.
    FCurrentEditor->LayoutControl();
  } catch (...) {
    ReleaseEdit();
    throw;
  }
  if (OnEditorCreated) OnEditorCreated(this);
}

// Writes the edited text to the source but keeps the editor open. The hook and the repaint follow
// only if something really changed. On an exception the editor stays as it was, with the text the
// user typed.
void TInteractiveTreeView::CommitEdit() {
  if (!FCurrentEditor || FCurrentEditorCommitPending) return;
  TITVCellEditor* editor = FCurrentEditor;
  FCurrentEditorCommitPending = true;
  try {
    // A focus change inside the write (a message box) re-enters EndEdit, which is refused here.
    if (editor->UpdateCell()) {
      CellEdited(editor->NodeID(), editor->Column());
      InvalidateBitmap();
    }
  } catch (...) {
    FCurrentEditorCommitPending = false;
    throw;
  }
  FCurrentEditorCommitPending = false;
}

void TInteractiveTreeView::ReleaseEdit() {
  // Refuses while a commit is running, because CommitEdit still uses the editor; the EndEdit that
  // started the commit releases it afterwards.
  if (!FCurrentEditor || FCurrentEditorCommitPending) return;
  TITVCellEditor* editor = FCurrentEditor;
  // The view forgets the editor before its control is released. The focus change that this causes
  // may call EndEdit again, which then finds no editor and returns.
  FCurrentEditor = nullptr;
  try {
    editor->ReleaseControl();
  } catch (...) {
    DelayedFreeObject(editor);
    throw;
  }
  DelayedFreeObject(editor);
  InvalidateBitmap();
}

void TInteractiveTreeView::EndEdit() {
  // If the write throws, the release is not reached and the editor stays open with the user's
  // input.
  CommitEdit();
  ReleaseEdit();
}

namespace {

// A column of the collection found by address (a hook may have freed the one we remembered).
bool ColumnStillThere(TITVColumns* columns, TITVColumn* column) {
  for (int i = 0; i < columns->Count(); ++i)
    if (columns->GetItems(i) == column) return true;
  return false;
}

}  // namespace

void TInteractiveTreeView::CompleteAndEditNextColumn() {
  if (!FCurrentEditor) return;
  // The column is read now, since the editor is on its way out after EndEdit. The commit's hooks
  // may free the column, so it is looked up in the collection before it is used again.
  TITVColumn* column = FCurrentEditor->Column();
  EndEdit();
  if (column && !ColumnStillThere(FColumns, column)) return;
  if (!column) {  // a view without columns edits its one cell per row
    SelectNext(0);
    BeginEdit(0, {});
    return;
  }
  // Goes to the next editable column by rank. At the end of the row it moves to the next node and
  // starts at the first editable column there; on the last node the selection does not move, and
  // the same column is opened again.
  TITVColumn* next = column->NextEditableColumnByRank();
  if (!next && FSelectedID) {
    TObject* const before = FSelectedID;
    SelectNext(0);
    if (FSelectedID == before) {
      next = column;
    } else {
      next = FColumns->FirstByRank();
      if (next && next->ReadOnly()) next = next->NextEditableColumnByRank();
    }
  }
  if (next) BeginEdit(next->Index(), {});
}

// The mirror image of CompleteAndEditNextColumn: past the first editable column it goes to the
// previous node and its last editable column, and on the first node it opens the same column
// again.
void TInteractiveTreeView::CompleteAndEditPrevColumn() {
  if (!FCurrentEditor) return;
  TITVColumn* column = FCurrentEditor->Column();
  EndEdit();
  if (column && !ColumnStillThere(FColumns, column)) return;
  if (!column) {
    SelectPrev(0);
    BeginEdit(0, {});
    return;
  }
  TITVColumn* prev = column->PrevEditableColumnByRank();
  if (!prev && FSelectedID) {
    TObject* const before = FSelectedID;
    SelectPrev(0);
    if (FSelectedID == before) {
      prev = column;
    } else {
      prev = FColumns->Count() ? FColumns->LastByRank() : nullptr;
      if (prev && prev->ReadOnly()) prev = prev->PrevEditableColumnByRank();
    }
  }
  if (prev) BeginEdit(prev->Index(), {});
}

// Keeps the column and moves the selection by one row. On the last row the selection stays, so the
// same cell is opened again after its text has been written.
void TInteractiveTreeView::CompleteAndEditNextRow() {
  if (!FCurrentEditor) return;
  const int32_t columnIndex = FCurrentEditor->ColumnIndex();
  EndEdit();
  SelectNext(0);
  BeginEdit(columnIndex, {});
}

void TInteractiveTreeView::CompleteAndEditPrevRow() {
  if (!FCurrentEditor) return;
  const int32_t columnIndex = FCurrentEditor->ColumnIndex();
  EndEdit();
  SelectPrev(0);
  BeginEdit(columnIndex, {});
}

// Handles the requests the editors post to the view, and returns true when a message was one of
// them. They arrive after the control's key handler has returned, so the editor can be released
// here without being in use further up the stack.
bool TInteractiveTreeView::HandleEditorMessage(TMessage& message) {
  switch (message.Msg) {
    case WM_ITV_EDITCANCELED: {
      if (!FCurrentEditor) return true;
      const int32_t columnIndex = FCurrentEditor->ColumnIndex();
      // Index and class are copied before the edit is cancelled, as a view that edits all the time
      // opens the cell again in the same way, now with the text of the source.
      const TITVCellEditorClass cls = FCurrentEditorClass;
      CancelEdit();
      if (EditAlways()) BeginEdit(columnIndex, cls);
      return true;
    }
    case WM_ITV_EDITNEXTCOLUMN: CompleteAndEditNextColumn(); return true;
    case WM_ITV_EDITPREVCOLUMN: CompleteAndEditPrevColumn(); return true;
    case WM_ITV_EDITNEXTROW: CompleteAndEditNextRow(); return true;
    case WM_ITV_EDITPREVROW: CompleteAndEditPrevRow(); return true;
    case WM_ITV_BEGINEDIT:
      TInteractiveCustomControl::WndProc(message);
      BeginEdit(static_cast<int32_t>(message.WParam), {});
      return true;
    default:
      return false;
  }
}

// ---- the editor base

TITVCellEditor::TITVCellEditor(TObject* nodeID, TInteractiveTreeView* treeView, TITVColumn* column)
    : FTreeView(treeView), FNodeID(nodeID), FColumn(column), FColumnIndex(column ? column->Index() : 0) {}

TITVCellEditor::~TITVCellEditor() {
  // A control still held (an editor freed without ReleaseControl) goes with it.
  if (FControl) {
    TWinControl* control = FControl;
    FControl = nullptr;
    delete control;
  }
}

// Gives the control its parent, places it over the cell's text and takes the focus. It is called
// after creation and again on a vertical scroll; the rectangle is computed afresh each time, so it
// follows the row.
void TITVCellEditor::LayoutControl() {
  if (!FControl) return;
  FControl->SetParent(FTreeView);
  const TRect r = CellTextBounds();
  FControl->SetBounds(r.Left, r.Top, r.Width(), r.Height());
  FControl->Show();
  if (FControl->CanFocus()) FControl->SetFocus();
}

bool TITVCellEditor::UpdateCell() {
  TAbstractTreeBrowser* browser = FTreeView->Browser();
  if (!browser) return false;
  TNodeCursorGuard guard(browser);
  browser->GoToNode(FNodeID);
  bool changed = false;
  // The node may have left the source while it was being edited; the write is then dropped and
  // reported as no change.
  if (FNodeID && browser->NodeID() == FNodeID) {
    const String text = ControlText();
    if (FColumnIndex != 0) {
      // An unchanged text is not written, so opening and leaving a cell causes no change in the
      // source. For a sub item the source itself says whether it took the value; writing a name
      // has no such answer and counts as done.
      if (text != browser->GetNodeSubItem(FColumnIndex - 1)) changed = browser->SetNodeSubItem(FColumnIndex - 1, text);
    } else if (text != browser->NodeName()) {
      browser->SetNodeName(text);
      changed = true;
    }
  }
  guard.Restore();
  return changed;
}

String TITVCellEditor::CellText() {
  TAbstractTreeBrowser* browser = FTreeView->Browser();
  if (!browser) return String();
  TNodeCursorGuard guard(browser);
  browser->GoToNode(FNodeID);
  String text;
  if (FNodeID && browser->NodeID() == FNodeID) text = FColumnIndex == 0 ? browser->NodeName() : browser->GetNodeSubItem(FColumnIndex - 1);
  guard.Restore();
  return text;
}

TRect TITVCellEditor::CellTextBounds() { return FTreeView->CellTextBounds(FNodeID, FColumnIndex); }

TFont* TITVCellEditor::CellFont() { return FTreeView->RenderFont(); }

// The ReleaseControl methods clear the control's own Editor link before they call this. The focus
// change below reaches the control's WM_KILLFOCUS branch, and with a null editor
// NotifyEditCompleted does nothing there.
void TITVCellEditor::DiscardControl() {
  TWinControl* control = FControl;
  FControl = nullptr;
  if (!control) return;
  // The link is cut already, so the focus leaving the control now commits nothing.
  if (control->Focused() && FTreeView->CanFocus()) FTreeView->SetFocus();
  control->Hide();
  control->SetParent(nullptr);
  FTreeView->DelayedFreeObject(control);
}

// The shared key handling of the editor controls, run on the release of a key. The options name
// the keys an editor gives to the grid; a combo, for one, keeps Up and Down for its own list. Tab,
// Escape and the arrows post a message, while Enter ends the edit right here.
void TITVCellEditor::HandleKeyUp(TITVCellEditor* editor, uint16_t key, TITVCellEditorKeyUpOptions options) {
  if (!editor) return;
  auto has = [options](TITVCellEditorKeyUpOption o) { return (options & KeyUpOptionBit(o)) != 0; };
  switch (key) {
    case VK_TAB:
      if (!has(kuoTab)) return;
      // GetKeyState returns a negative value while the key is down, so Shift is tested as it
      // stands at the release of Tab.
      if (GetKeyState(VK_SHIFT) < 0)
        SpecifyEditPrevColumn(editor);
      else
        SpecifyEditNextColumn(editor);
      return;
    case VK_RETURN: {
      if (!has(kuoEnter)) return;
      // The edit ends (and the editor is released) inside SpecifyEditCompleted: only locals after.
      TInteractiveTreeView* const view = editor->FTreeView;
      const int32_t columnIndex = editor->FColumnIndex;
      SpecifyEditCompleted(editor);
      if (view->EditAlways()) view->BeginEdit(columnIndex, {});
      return;
    }
    case VK_ESCAPE:
      if (has(kuoEscape)) SpecifyEditCanceled(editor);
      return;
    case VK_UP:
      if (has(kuoUpDown)) SpecifyEditPrevRow(editor);
      return;
    case VK_DOWN:
      if (has(kuoUpDown)) SpecifyEditNextRow(editor);
      return;
    default:
      return;
  }
}

void TITVCellEditor::SpecifyEditCompleted(TITVCellEditor* editor) {
  if (!editor) return;
  // The view is read into a local because EndEdit gives the editor away. The focus then goes to
  // the view only if it edits all the time; otherwise DiscardControl has already moved it when the
  // control held it.
  TInteractiveTreeView* const view = editor->FTreeView;
  view->EndEdit();
  if (view->EditAlways() && view->CanFocus()) view->SetFocus();
}

void TITVCellEditor::SpecifyEditCanceled(TITVCellEditor* editor) {
  if (editor) editor->FTreeView->PostMessage(WM_ITV_EDITCANCELED, 0, 0);
}

void TITVCellEditor::SpecifyEditNextColumn(TITVCellEditor* editor) {
  if (editor) editor->FTreeView->PostMessage(WM_ITV_EDITNEXTCOLUMN, 0, 0);
}

void TITVCellEditor::SpecifyEditPrevColumn(TITVCellEditor* editor) {
  if (editor) editor->FTreeView->PostMessage(WM_ITV_EDITPREVCOLUMN, 0, 0);
}

void TITVCellEditor::SpecifyEditNextRow(TITVCellEditor* editor) {
  if (editor) editor->FTreeView->PostMessage(WM_ITV_EDITNEXTROW, 0, 0);
}

void TITVCellEditor::SpecifyEditPrevRow(TITVCellEditor* editor) {
  if (editor) editor->FTreeView->PostMessage(WM_ITV_EDITPREVROW, 0, 0);
}

// Ends the edit when its control loses the focus. It accepts null, which is what a control passes
// once its editor has let go of it.
void TITVCellEditor::NotifyEditCompleted(TITVCellEditor* editor) {
  if (editor) editor->FTreeView->EndEdit();
}

// ---- the text editor

void TITVTextCellEditor::CreateControl(int32_t) {
  auto* edit = new TITV_TextEdit(nullptr);
  edit->Editor = this;
  FControl = edit;
  edit->SetDoubleBuffered(true);
  if (TFont* font = CellFont()) edit->SetFont(font);
  FUnTrimmedText = CellText();
  // A text beyond the limit is not offered for editing: the control becomes read-only and shows a
  // message in its place. The full text stays in FUnTrimmedText.
  if (static_cast<int32_t>(FUnTrimmedText.size()) <= cMaxEditableCellLength) {
    edit->SetText(FUnTrimmedText);
  } else {
    edit->SetReadOnly(true);
    edit->SetText(TranslateAppText(u"Contenu trop long"));
  }
}

void TITVTextCellEditor::ReleaseControl() {
  if (auto* edit = static_cast<TITV_TextEdit*>(FControl)) edit->Editor = nullptr;
  DiscardControl();
}

String TITVTextCellEditor::ControlText() {
  auto* edit = static_cast<TITV_TextEdit*>(FControl);
  if (!edit) return String();
  // A read-only control shows the message about the length, so the original text is returned
  // instead. UpdateCell then finds no difference and the message is not written into the cell.
  return edit->ReadOnly() ? FUnTrimmedText : edit->Text();
}

TITV_TextEdit::TITV_TextEdit(TComponent* owner) : TCustomEdit(owner) {
  if (auto* line = qobject_cast<QLineEdit*>(Widget())) line->setFrame(false);
}

void TITV_TextEdit::KeyDown(uint16_t& key, TShiftState shift) {
  TCustomEdit::KeyDown(key, shift);
  // Tab is the editor's (next or previous cell on its release), never Qt's focus navigation.
  if (key == VK_TAB) key = 0;
}

void TITV_TextEdit::KeyUp(uint16_t& key, TShiftState shift) {
  TCustomEdit::KeyUp(key, shift);
  TITVCellEditor::HandleKeyUp(Editor, key, kuoAll);
}

bool TITV_TextEdit::DoMouseWheel(TShiftState shift, int32_t wheelDelta, TPoint mousePos) {
  // Turning the wheel over the editor scrolls the view and moves the focus there, which ends the
  // edit through WM_KILLFOCUS. The view is read first because the Editor link is cleared on the
  // way.
  if (!Editor) return TCustomEdit::DoMouseWheel(shift, wheelDelta, mousePos);
  TInteractiveTreeView* const view = Editor->TreeView();
  view->DoMouseWheel(shift, wheelDelta, mousePos);
  if (view->CanFocus()) view->SetFocus();
  return true;
}

void TITV_TextEdit::WndProc(TMessage& message) {
  switch (message.Msg) {
    case WM_GETDLGCODE:
      // The answer to WM_GETDLGCODE says which keys the control wants for itself, so that the
      // form's own key navigation leaves them to the editor.
      message.Result = cITVEditorDlgCode;
      return;
    case WM_KILLFOCUS:
      TCustomEdit::WndProc(message);
      // Comes after the base class has handled the loss of focus, because it writes the cell and
      // releases the editor. The control itself lives on until the delayed free, so returning
      // through it is still possible.
      TITVCellEditor::NotifyEditCompleted(Editor);
      return;
    default:
      TCustomEdit::WndProc(message);
  }
}

// ---- the combo editor

void TITVTextComboEditor::CreateControl(int32_t) {
  auto* combo = new TITV_TextComboEdit(nullptr);
  combo->Editor = this;
  FControl = combo;
  combo->SetDoubleBuffered(true);
  if (TFont* font = CellFont()) combo->SetFont(font);
  if (FColumn && FColumn->HasItems()) combo->Items()->Assign(FColumn->Items());
  const String text = CellText();
  combo->SetText(text);
  // A cell may hold a value that is not among the column's items. It is then put at the top of the
  // combo's own copy and selected, so leaving the cell untouched does not change it. Sorting is
  // switched off first, as a sorted list would not keep the value at position 0.
  if (combo->ItemIndex() < 0) {
    combo->Items()->SetSorted(false);
    combo->Items()->Insert(0, text);
    combo->SetItemIndex(0);
  }
}

void TITVTextComboEditor::ReleaseControl() {
  if (auto* combo = static_cast<TITV_TextComboEdit*>(FControl)) combo->Editor = nullptr;
  DiscardControl();
}

String TITVTextComboEditor::ControlText() {
  auto* combo = static_cast<TITV_TextComboEdit*>(FControl);
  return combo ? combo->Text() : String();
}

void TITV_TextComboEdit::KeyUp(uint16_t& key, TShiftState shift) {
  TFastComboBox::KeyUp(key, shift);
  // Up and Down are left out, since the combo uses them to go through its items.
  TITVCellEditor::HandleKeyUp(Editor, key, kuoNoUpDown);
}

void TITV_TextComboEdit::WndProc(TMessage& message) {
  switch (message.Msg) {
    case WM_GETDLGCODE:
      message.Result = cITVEditorDlgCode;
      return;
    case WM_KILLFOCUS:
      TFastComboBox::WndProc(message);
      // While the list is dropped down, a loss of focus is part of choosing from it and must not
      // end the edit.
      if (!DroppedDown()) TITVCellEditor::NotifyEditCompleted(Editor);
      return;
    default:
      TFastComboBox::WndProc(message);
  }
}

// ---- the check-box editor

void TITVCheckBoxEditor::CreateControl(int32_t) {
  auto* box = new TITV_CheckBoxEdit(nullptr);
  box->Editor = this;
  FControl = box;
  box->SetDoubleBuffered(true);
  // A text that is not understood as a yes or no shows as unchecked.
  box->SetChecked(StrToBoolMultiLang(CellText(), false));
}

void TITVCheckBoxEditor::ReleaseControl() {
  if (auto* box = static_cast<TITV_CheckBoxEdit*>(FControl)) box->Editor = nullptr;
  DiscardControl();
}

String TITVCheckBoxEditor::ControlText() {
  auto* box = static_cast<TITV_CheckBoxEdit*>(FControl);
  // The cell is written as Y or N, whichever spelling it held before. Without a control the answer
  // is N.
  return box && box->Checked() ? u"Y" : u"N";
}

void TITV_CheckBoxEdit::KeyUp(uint16_t& key, TShiftState shift) {
  TCheckBox97::KeyUp(key, shift);
  TITVCellEditor::HandleKeyUp(Editor, key, kuoNoUpDown);
}

void TITV_CheckBoxEdit::WndProc(TMessage& message) {
  switch (message.Msg) {
    case WM_GETDLGCODE:
      message.Result = cITVEditorDlgCode;
      return;
    case WM_KILLFOCUS:
      TCheckBox97::WndProc(message);
      TITVCellEditor::NotifyEditCompleted(Editor);
      return;
    default:
      TCheckBox97::WndProc(message);
  }
}

// ---- the date editor

void TITVDateEditor::CreateControl(int32_t) {
  auto* edit = new TITV_DateEdit(nullptr);
  edit->Editor = this;
  FControl = edit;
  edit->SetDoubleBuffered(true);
  if (TFont* font = CellFont()) edit->SetFont(font);
  TDateTime value = 0;
  // A cell that holds no readable date leaves the control in its empty state.
  if (TryStrToDateTimeLenient(CellText(), value)) edit->SetDate(value);
}

void TITVDateEditor::ReleaseControl() {
  if (auto* edit = static_cast<TITV_DateEdit*>(FControl)) edit->Editor = nullptr;
  DiscardControl();
}

String TITVDateEditor::ControlText() {
  auto* edit = static_cast<TITV_DateEdit*>(FControl);
  // Date 0 stands for the empty state, so an emptied control writes an empty cell instead of
  // 30/12/1899.
  if (!edit || edit->Date() == 0) return String();
  // The display form shows "N/A" for dates before day 0: those keep their own date, in the form
  // the display form gives the later ones.
  if (edit->Date() < 0) return TranslatedFormatDateTime(u"dd/mm/yyyy", edit->Date());
  return DateToDisplayStr(edit->Date());
}

TITV_DateEdit::TITV_DateEdit(TComponent* owner) : TWinControl(owner) {
  SetTabStop(true);
  SetColor(clWindow);
  SetBounds(0, 0, 121, 21);
  Widget();  // made now: the date calls below need it
}

QWidget* TITV_DateEdit::CreateWidget() {
  auto* edit = new QDateEdit();
  edit->setCalendarPopup(true);
  edit->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
  edit->setFrame(true);  // the single border
  // The minimum, shown blank, is the empty state (date 0).
  edit->setMinimumDate(EmptyDateEditDate());
  edit->setSpecialValueText(QStringLiteral(" "));
  edit->setDate(EmptyDateEditDate());
  return edit;
}

QDateEdit* TITV_DateEdit::DateEdit() const { return static_cast<QDateEdit*>(Widget()); }

// Converts through the Julian day: 1 January 1900 has the number 2415021, which gives 2. The empty
// state and an invalid date both answer 0, and the result has no time of day.
TDateTime TITV_DateEdit::Date() const {
  const QDate d = DateEdit()->date();
  if (!d.isValid() || d == EmptyDateEditDate()) return 0;
  return static_cast<TDateTime>(d.toJulianDay() - kJulianDayOfDateZero);
}

void TITV_DateEdit::SetDate(TDateTime v) {
  // The day is the whole part, toward zero: before day 0 the fraction is the time of that day
  // (-1.25 is 29/12/1899 06:00).
  const double day = std::trunc(v);
  const QDate zero = QDate::fromJulianDay(kJulianDayOfDateZero);
  // Day 0 selects the empty state, as Date would report it that way too; a pure time such as 0.5
  // thus shows blank.
  DateEdit()->setDate(day != 0 ? zero.addDays(static_cast<qint64>(day)) : EmptyDateEditDate());
}

void TITV_DateEdit::KeyUp(uint16_t& key, TShiftState shift) {
  TWinControl::KeyUp(key, shift);
  TITVCellEditor::HandleKeyUp(Editor, key, kuoAll);
}

void TITV_DateEdit::KeyDown(uint16_t& key, TShiftState shift) {
  TWinControl::KeyDown(key, shift);
  // Qt's date edit would take Tab (and Shift+Tab) to step between its sections.
  if (key == VK_TAB) key = 0;
}

void TITV_DateEdit::KeyPress(Char& key) {
  // Besides the key-down, Tab also arrives as a character; it is swallowed here too, so that it
  // does not reach the date field.
  if (key == u'\t') {
    key = 0;
    return;
  }
  TWinControl::KeyPress(key);
}

void TITV_DateEdit::WndProc(TMessage& message) {
  switch (message.Msg) {
    case WM_GETDLGCODE:
      message.Result = cITVEditorDlgCode;
      return;
    case WM_KILLFOCUS:
      TWinControl::WndProc(message);
      TITVCellEditor::NotifyEditCompleted(Editor);
      return;
    default:
      TWinControl::WndProc(message);
  }
}

}  // namespace vt

// =====================================================================================
// Interaction: selection, mouse, keyboard, type-ahead, clipboard, menus, column resizing
// =====================================================================================

namespace vt {

namespace {

// The type-ahead gap: 1.25 s in days, kept in single precision as the original stores it.
constexpr float kAutoSearchGapDays = 1.4467592e-05f;

// Keeps the three modifier keys and drops the other bits of the shift state, so a comparison with
// ssCtrl means Ctrl without Shift or Alt.
constexpr TShiftState kModifierMask = ssShift | ssAlt | ssCtrl;

bool ShiftHeld() { return GetKeyState(VK_SHIFT) < 0; }
bool CtrlHeld() { return GetKeyState(VK_CONTROL) < 0; }

// The default menu's texts, chosen once per process by the application's language.
struct TCopyMenuTexts {
  String Cell, Line, Lines;
};

const TCopyMenuTexts& CopyMenuTexts() {
  // The low byte of a Windows language ID is the primary language, and 9 is English in all its
  // regional forms: 0x0409 and 0x0809 both give 9. Other languages get the French texts.
  static const TCopyMenuTexts texts = (AppLanguageID() & 0xFF) == 9
                                          ? TCopyMenuTexts{u"Copy cell to clipboard", u"Copy line to clipboard", u"Copy lines to clipboard"}
                                          : TCopyMenuTexts{u"Copier la cellule", u"Copier la ligne", u"Copier les lignes"};
  return texts;
}

}  // namespace

// ---- helpers

TITVColumn* TInteractiveTreeView::ColumnOfArea(TICCArea* area) const {
  // An area's parameter may point to a column freed since the render. It is compared with the
  // present columns and used only after it has been found among them.
  TObject* param = area ? area->Param() : nullptr;
  for (int i = 0; param && i < FColumns->Count(); ++i)
    if (FColumns->GetItems(i) == param) return FColumns->GetItems(i);
  return nullptr;
}

TObject* TInteractiveTreeView::NodeOfArea(TICCArea* area) const {
  TObject* param = area ? area->Param() : nullptr;
  // The source decides whether the ID still exists, so a node deleted since the render counts as
  // no node and the mouse handlers do nothing.
  return param && FBrowser && FBrowser->NodeExists(param) ? param : nullptr;
}

String TInteractiveTreeView::CellTextOf(int32_t columnIndex) {
  return columnIndex == 0 ? FBrowser->NodeName() : FBrowser->GetNodeSubItem(columnIndex - 1);
}

// Moves the selection for the keyboard: with Shift under multiple selection the range grows up to
// the node, otherwise the node becomes the only one selected.
void TInteractiveTreeView::TargetNode(TObject* nodeID) {
  if (MultiSelect() && ShiftHeld())
    SelectExtend(nodeID);
  else
    SetSelectedID(nodeID);
}

bool TInteractiveTreeView::HandleEditingMessage(TMessage& message) {
  switch (message.Msg) {
    case WM_KILLFOCUS:
    case WM_CAPTURECHANGED:
      // Losing the focus or the capture cancels a header drag. EndHeaderDrag clears FDragForm
      // before it lets go of the capture, so the message that this causes finds nothing more to
      // end.
      if (FDragForm) EndHeaderDrag(false);
      if (message.Msg == WM_CAPTURECHANGED) return false;
      [[fallthrough]];
    case WM_SETFOCUS:
      // The selection colour depends on the focus, and so does the focus frame on the first row
      // while nothing is selected.
      InvalidateBitmap();
      return false;
    default:
      return HandleEditorMessage(message);
  }
}

// ---- selection

void TInteractiveTreeView::SelectExtend(TObject* nodeID) {
  // Marks the rows between the selected node and the given one, both included and in either
  // direction: from position 3 to 6 it marks four nodes. Marks outside the range stay. Without a
  // selected node the range starts at the first row. The given node becomes the selected one, so
  // the next extension starts from there.
  if (!FBrowser || FNodeList.Count() == 0) return;
  const int32_t target = NodePosition(nodeID);
  if (target < 0) return;
  const int32_t from = std::max(0, NodePosition(FSelectedID));
  TObjectList nodes;
  for (int32_t i = std::min(from, target); i <= std::max(from, target); ++i) nodes.Add(FNodeList[i]);
  FBrowser->SelectNodes(&nodes);
  FSelectedID = nodeID;
  InvalidateBitmap();
}

void TInteractiveTreeView::SelectNext(int32_t skipCount) {
  const int32_t n = FNodeList.Count();
  if (n == 0) return;
  // Moves by skipCount + 1 rows and stops at the last one: from position 4 with 9 skipped it
  // reaches 14. With nothing selected the position is -1, so a plain step selects the first row.
  const int32_t i = std::min(NodePosition(FSelectedID) + 1 + skipCount, n - 1);
  TObject* target = FNodeList[i];
  NotePosition(i);
  TargetNode(target);
  ScrollIntoView(target);
}

void TInteractiveTreeView::SelectPrev(int32_t skipCount) {
  const int32_t n = FNodeList.Count();
  if (n == 0) return;
  // With nothing selected the result is below zero and is raised to 0, so going up selects the
  // first row as well.
  const int32_t i = std::max(NodePosition(FSelectedID) - skipCount - 1, 0);
  TObject* target = FNodeList[i];
  NotePosition(i);
  TargetNode(target);
  ScrollIntoView(target);
}

void TInteractiveTreeView::SelectAll() {
  if (!FBrowser) return;
  const int before = SelectedCount();
  FBrowser->SelectAll();
  InvalidateBitmap();
  // The event follows a changed count, so pressing Ctrl+A again on a full selection stays silent.
  if (SelectedCount() != before) PostSelectionChanged();
}

void TInteractiveTreeView::CollapseAll() {
  if (!FBrowser) return;
  TAbstractTreeBrowser* browser = FBrowser;
  // The walk also enters collapsed nodes, so the inner levels are closed as well and do not
  // reappear open when a parent is expanded later.
  browser->PerformOnAllNodes([browser] { browser->Collapse(); });
  InvalidateBitmap();
}

void TInteractiveTreeView::ExpandAll() {
  if (!FBrowser) return;
  TAbstractTreeBrowser* browser = FBrowser;
  browser->PerformOnAllNodes([browser] { browser->Expand(); });
  InvalidateBitmap();
}

void TInteractiveTreeView::CutNone() {
  if (!FBrowser) return;
  FBrowser->CutNone();
  InvalidateBitmap();
  DoAfterCutAction();
}

void TInteractiveTreeView::CutSelection() {
  if (!FBrowser) return;
  FBrowser->CutSelection();
  InvalidateBitmap();
  DoAfterCutAction();
}

// ---- mouse

void TInteractiveTreeView::MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  // Both values are stored before the base class runs, because its handling leads to
  // AreaMouseDown, which reads the press position to find the column.
  FLastColumnClicked = FColumns->ColumnIndexFromX(x);
  FLastMouseDownPos = {x, y};
  TInteractiveCustomControl::MouseDown(button, shift, x, y);
}

void TInteractiveTreeView::MouseMove(TShiftState shift, int32_t x, int32_t y) {
  // While a header drag is on, the moves serve the drop marker alone; neither the areas nor the
  // hover row follow the mouse.
  if (FDragForm) {
    HeaderDragOver(x, y);
    return;
  }
  TInteractiveCustomControl::MouseMove(shift, x, y);
  if (!HasOption(itvHoverLight) || !Enabled()) return;
  // The scroll bars lie over the rows, so the row beneath them must not light up.
  const bool overBar = (FVScrollBar && FVScrollBar->IsTouched(x, y)) || (FHScrollBar && FHScrollBar->IsTouched(x, y));
  SetHoverID(overBar ? nullptr : NodeAtY(y));
}

void TInteractiveTreeView::DoControlMouseLeave() {
  if (!FHoverID) return;
  FHoverID = nullptr;
  if (HasOption(itvHoverLight) && Enabled()) InvalidateBitmap();
}

void TInteractiveTreeView::AreaMouseDown(TICCArea* area) {
  const int32_t command = area->Command();
  TObject* node = NodeOfArea(area);
  if (!node) return;
  // A press on the expand box toggles the node and leaves the selection alone, which is why it
  // returns before the selection handling.
  if (command == 1) {
    TNodeCursorGuard guard(FBrowser);
    FBrowser->GoToNode(node);
    FBrowser->SetNodeExpanded(!FBrowser->GetNodeExpanded());
    guard.Restore();
    InvalidateBitmap();
    return;
  }
  if (command != 2) return;
  if (MultiSelect() && ShiftHeld()) {
    // Shift alone replaces the marks by the new range; with Ctrl held too, the range is added to
    // them. SelectNone on the source clears the marks but not FSelectedID, so the range still
    // starts at the selected node.
    if (!CtrlHeld()) FBrowser->SelectNone();
    SelectExtend(node);
    PostSelectionChanged();
  } else if (MultiSelect() && CtrlHeld()) {
    TNodeCursorGuard guard(FBrowser);
    FBrowser->GoToNode(node);
    const bool selected = !FBrowser->GetNodeSelected();
    FBrowser->SetNodeSelected(selected);
    guard.Restore();
    // The selected node moves only when the click marks a node. A click that removes a mark leaves
    // FSelectedID where it was, possibly on a node that is no longer marked.
    if (selected) FSelectedID = node;
    InvalidateBitmap();
    PostSelectionChanged();
  } else {
    SetSelectedID(node);
  }
  ScrollIntoView(FSelectedID);
  TITVColumn* column = FColumns->ColumnFromX(FLastMouseDownPos.X);
  if (!column) return;
  // Index and editability are read before the hook runs, because DoCellClick may change or free
  // the columns.
  const int32_t columnIndex = column->Index();
  const bool editable = !column->ReadOnly();
  DoCellClick(node, columnIndex);
  if (editable && EditAlways() && SelectedCount() == 1) BeginEdit(columnIndex, {});
}

void TInteractiveTreeView::BackgroundMouseDown() { SetSelectedID(nullptr); }

void TInteractiveTreeView::AreaLongClick(TICCArea* area) {
  if (area->Command() != 2 || HasOption(itvNoLongClickEdit) || !NodeOfArea(area)) return;
  TITVColumn* column = FColumns->ColumnFromX(CursorClientPos().X);
  // A read-only column, or a click outside the columns, starts the edit in the tree column
  // instead.
  if (!column || column->ReadOnly())
    EditCaption();
  else
    BeginEdit(column->Index(), {});
}

void TInteractiveTreeView::AreaRightClick(TICCArea* area, bool& allowDefaultPopup) {
  if (Editing()) {
    allowDefaultPopup = false;
    return;
  }
  const int32_t command = area->Command();
  switch (command) {
    case 2:
      if (TObject* node = NodeOfArea(area)) {
        bool selected = false;
        if (MultiSelect()) {
          TNodeCursorGuard guard(FBrowser);
          FBrowser->GoToNode(node);
          selected = FBrowser->GetNodeSelected();
          guard.Restore();
        }
        // A right click on a row that is already marked keeps the whole selection, so the menu can
        // act on all of it; on another row it selects that row first.
        if (!selected) SetSelectedID(node);
        ScrollIntoView(node);
      }
      break;
    case 3:
      if (TITVColumn* column = ColumnOfArea(area)) {
        // A grip has its own menu, so the default one is suppressed. When the column no longer
        // exists, the default menu is used as for other areas.
        allowDefaultPopup = false;
        column->BindWidthMenu();
        DMInteractiveCustomControl()->PMColumnSize->PopupAtCursor();
        return;
      }
      break;
    case 4:
    case 5: {
      allowDefaultPopup = false;
      TPopupMenu97* menu = DMInteractiveCustomControl()->PMColumn;
      // The menu is shared and filled afresh each time, since the columns and their visibility may
      // have changed since it was last shown.
      menu->Items()->Clear();
      FColumns->FillVisibilityMenu(menu);
      menu->PopupAtCursor();
      return;
    }
    default:
      break;
  }
  PopupDefaultMenu(allowDefaultPopup);
}

void TInteractiveTreeView::BackgroundRightClick(bool& allowDefaultPopup) {
  if (Editing()) {
    allowDefaultPopup = false;
    return;
  }
  SetSelectedID(nullptr);
  PopupDefaultMenu(allowDefaultPopup);
}

void TInteractiveTreeView::PopupDefaultMenu(bool& allowDefaultPopup) {
  // An assigned PopupMenu is the base control's to show.
  if (!allowDefaultPopup || PopupMenu()) return;
  allowDefaultPopup = false;
  if (auto* menu = dynamic_cast<TPopupMenu97*>(GetPopupMenu())) {
    menu->SetPopupComponent(this);
    menu->PopupAtCursor();
  }
}

TICCArea* TInteractiveTreeView::HandleAreaDblClick(bool& allowDblClick) {
  TICCArea* area = TInteractiveCustomControl::HandleAreaDblClick(allowDblClick);
  const TPoint p = CursorClientPos();
  // A double click on the header or on empty space is not one on a row, so it does not count as a
  // double click of the view.
  if ((HeaderShown() && p.Y < FRenderedHeaderHeight) || !area) allowDblClick = false;
  return area;
}

void TInteractiveTreeView::AreaDblClick(TICCArea* area) {
  switch (area->Command()) {
    case 2: {
      TObject* node = NodeOfArea(area);
      if (!node) return;
      TNodeCursorGuard guard(FBrowser);
      FBrowser->GoToNode(node);
      // Toggles the node wherever on its row the double click falls; the cell's hook is then
      // called only if there is a column at that place.
      FBrowser->SetNodeExpanded(!FBrowser->GetNodeExpanded());
      guard.Restore();
      InvalidateBitmap();
      const int32_t columnIndex = FColumns->ColumnIndexFromX(CursorClientPos().X);
      if (columnIndex >= 0) DoCellDblClick(node, columnIndex);
      return;
    }
    case 3: {
      TITVColumn* column = ColumnOfArea(area);
      if (!column) return;
      // The release that ends this double click must not resize the column again.
      if (auto* grip = dynamic_cast<TICCResize*>(area)) grip->OnResize = nullptr;
      column->DoAutoWidthClick(this);
      return;
    }
    default:
      return;
  }
}

// ---- keyboard

void TInteractiveTreeView::KeyDown(uint16_t& key, TShiftState shift) {
  if (FDragForm && key == VK_ESCAPE) {
    EndHeaderDrag(false);
    key = 0;
    return;
  }
  TInteractiveCustomControl::KeyDown(key, shift);
  // A key set to 0 was consumed by the base class or its handler, and the view's own commands must
  // not act on it as well.
  if (key == 0 || (ComponentState() & csDesigning)) return;
  // A key the open editor's control left unhandled travels up to the view: not ours.
  if (Editing() && !Focused()) return;
  const TShiftState mods = shift & kModifierMask;
  const bool ctrl = mods == ssCtrl;
  const bool cut = HasOption(itvCut);
  const int32_t n = FNodeList.Count();
  TObject* target = nullptr;
  // Runs an action with the source's cursor on the selected node and puts the cursor back
  // afterwards. If the cursor does not reach that node, the action is skipped. A node to select
  // next is handed out through target, because changing the selection inside the guard would move
  // the cursor that the guard is about to restore.
  auto onSelected = [this](auto&& action) {
    if (!FBrowser || !FSelectedID) return;
    TNodeCursorGuard guard(FBrowser);
    FBrowser->GoToNode(FSelectedID);
    if (FBrowser->NodeID() == FSelectedID) action();
    guard.Restore();
    InvalidateBitmap();
  };
  switch (key) {
    case VK_RETURN:
      if (FSelectedID && OnDblClick) OnDblClick(this);
      break;
    case VK_ESCAPE:
      if (cut) CutNone();
      break;
    case VK_PRIOR:
      // With 16 rows visible, 15 are skipped, so the selection moves by 16, a full page.
      SelectPrev(VisibleRowCount() - 1);
      break;
    case VK_NEXT:
      SelectNext(VisibleRowCount() - 1);
      break;
    case VK_END:
      if (n) {
        target = FNodeList[n - 1];
        NotePosition(n - 1);
      }
      break;
    case VK_HOME:
      if (n) {
        target = FNodeList[0];
        NotePosition(0);
      }
      break;
    case VK_LEFT:
      onSelected([&] {
        // Left first closes an open node and, pressed again on the closed one, goes to its parent.
        // Right mirrors this: it opens a closed node and then steps to its first child.
        if (FBrowser->GetNodeExpanded()) {
          FBrowser->SetNodeExpanded(false);
        } else if (FBrowser->HasParent()) {
          FBrowser->GoToParent();
          target = FBrowser->NodeID();
        }
      });
      break;
    case VK_RIGHT:
      onSelected([&] {
        if (!FBrowser->GetNodeExpanded()) {
          FBrowser->SetNodeExpanded(true);
        } else if (FBrowser->HasChildren()) {
          FBrowser->GoToFirstChild();
          target = FBrowser->NodeID();
        }
      });
      break;
    case VK_UP:
      SelectPrev(0);
      break;
    case VK_DOWN:
      SelectNext(0);
      break;
    case VK_DELETE:
      if (mods == ssShift && cut) CutSelection();
      break;
    case 'A':
      if (ctrl && MultiSelect()) SelectAll();
      break;
    case 'D':
      if (ctrl) {
        SetSelectedID(nullptr);
        if (cut) CutNone();
      }
      break;
    case 'X':
      if (ctrl && cut) CutSelection();
      break;
    case VK_MULTIPLY:
      // Alt with the multiply key acts on the whole tree, and the first root decides: if it is
      // open everything closes, otherwise everything opens. Without Alt it does the same for the
      // selected node's subtree.
      if (mods == ssAlt) {
        if (!FBrowser) break;
        TNodeCursorGuard guard(FBrowser);
        FBrowser->GoToTopNode();
        const bool expanded = FBrowser->GetNodeExpanded();
        guard.Restore();
        if (expanded)
          CollapseAll();
        else
          ExpandAll();
      } else {
        onSelected([&] {
          if (FBrowser->GetNodeExpanded())
            FBrowser->CollapseRecursive();
          else
            FBrowser->ExpandRecursive();
        });
      }
      break;
    case VK_ADD:
      onSelected([&] { FBrowser->Expand(); });
      break;
    case VK_SUBTRACT:
      onSelected([&] { FBrowser->Collapse(); });
      break;
    case VK_DIVIDE:
      onSelected([&] { FBrowser->CollapseRecursive(); });
      break;
    case VK_F2:
      EditCaption();
      break;
    default:
      break;
  }
  // Selects after the switch, when the guard in onSelected has been resolved and the tree is no
  // longer being read.
  if (target) {
    TargetNode(target);
    ScrollIntoView(FSelectedID);
  }
}

void TInteractiveTreeView::KeyPress(Char& key) {
  TInteractiveCustomControl::KeyPress(key);
  if (Editing() && !Focused()) return;
  // Control characters below the space, such as Tab, Enter and Backspace, do not take part in the
  // type-ahead search.
  if (key >= 32 && FBrowser) AutoSearch(key);
}

// Collects quickly typed characters into a prefix and selects the sibling whose text shares the
// longest beginning with it. The search stays among the siblings of the selected node, or the
// roots when nothing is selected, and reads the column sorted last, or the names when that is the
// tree column or none.
void TInteractiveTreeView::AutoSearch(Char key) {
  const TDateTime now = TypeAheadClock ? TypeAheadClock() : Now();
  if (now - FAutoSearchTimeStamp > static_cast<double>(kAutoSearchGapDays))
    FAutoSearchBuffer = String(1, key);
  else
    FAutoSearchBuffer += key;
  FAutoSearchTimeStamp = now;

  const int32_t sortColumn = FLastSortColumnIndex;
  auto match = [this, sortColumn] {
    return CommonPrefixLengthIgnoreCase(FAutoSearchBuffer, sortColumn <= 0 ? FBrowser->NodeName()
                                                                            : FBrowser->GetNodeSubItem(sortColumn - 1));
  };
  TNodeCursorGuard guard(FBrowser);
  TObject* start = nullptr;
  if (FSelectedID) {
    FBrowser->GoToNode(FSelectedID);
    start = FBrowser->NodeID() == FSelectedID ? FSelectedID : nullptr;
  }
  if (!start) {
    FBrowser->GoToTopNode();
    start = FBrowser->NodeID();
  }
  if (!start) return;
  TObject* best = start;
  int b = match();
  auto consider = [&] {
    const int c = match();
    // A longer common beginning wins, and a tie keeps the earlier find. The exception lets go of
    // the starting node when just one character matches: with "Anna" selected and "Adam" after it,
    // typing "a" gives 1 for both, and the selection moves on to "Adam". Typing the letter again
    // after the gap thus steps through the names that begin with it.
    if (c > 0 && (c > b || (b == 1 && best == start))) {
      best = FBrowser->NodeID();
      b = c;
    }
  };
  while (FBrowser->HasNextSibling()) {
    FBrowser->GoToNextSibling();
    consider();
  }
  // The siblings after the start have been looked at; now come those from the first one up to the
  // start. Searching in this order means that a tie goes to the next match below and wraps around
  // only when there is none.
  FBrowser->GoToNode(start);
  if (FBrowser->HasParent()) {
    FBrowser->GoToParent();
    FBrowser->GoToFirstChild();
  } else {
    FBrowser->GoToTopNode();
  }
  while (FBrowser->NodeID() && FBrowser->NodeID() != start) {
    consider();
    if (!FBrowser->HasNextSibling()) break;
    FBrowser->GoToNextSibling();
  }
  guard.Restore();
  if (best != FSelectedID) {
    SetSelectedID(best);
    ScrollIntoView(best);
  }
}

// ---- clipboard and the default menu

TPopupMenu* TInteractiveTreeView::GetPopupMenu() {
  // A menu assigned to the view takes precedence. Otherwise the default menu is created on first
  // use, belongs to the view, and is brought up to date on each call.
  if (PopupMenu()) return PopupMenu();
  if (ComponentState() & (csLoading | csDesigning | csDestroying)) return nullptr;
  const TCopyMenuTexts& texts = CopyMenuTexts();
  if (!FDefaultPopupMenu) {
    FDefaultPopupMenu = new TPopupMenu97(this);
    FDefaultPopupMenu->AddItem(texts.Cell, String(), [this](TObject* sender) { DoCopyCellToClipboard(sender); });
    FDefaultPopupMenu->AddItem(texts.Line, String(), [this](TObject* sender) { DoCopyLineToClipboard(sender); });
  }
  TMenuItem* items = FDefaultPopupMenu->Items();
  // The items are addressed by position, so these lines depend on the order in which they were
  // added above.
  items->Items(0)->SetEnabled(FSelectedID != nullptr);
  items->Items(1)->SetEnabled(FSelectedID != nullptr && FLastColumnClicked >= 0);
  items->Items(1)->SetCaption(SelectedCount() > 1 ? texts.Lines : texts.Line);
  return FDefaultPopupMenu;
}

void TInteractiveTreeView::DoCopyCellToClipboard(TObject*) {
  if (!FBrowser || !FSelectedID) return;
  String text;
  // With no column remembered from a click, the text stays empty and is set as such, replacing
  // what the clipboard held.
  if (FLastColumnClicked >= 0) {
    TNodeCursorGuard guard(FBrowser);
    FBrowser->GoToNode(FSelectedID);
    if (FBrowser->NodeID() == FSelectedID) text = CellTextOf(FLastColumnClicked);
    guard.Restore();
  }
  Clipboard()->SetAsText(text);
}

// Copies the selected rows as lines with tabs between the cells, in the order of the column
// indexes, with hidden columns left out. The cells are quoted where JoinQuoted finds it necessary,
// which keeps a tab inside a text from being read as a column.
void TInteractiveTreeView::DoCopyLineToClipboard(TObject*) {
  if (!FBrowser) return;
  const int n = SelectedCount();
  if (n <= 0) return;
  std::vector<int32_t> columns;
  for (int i = 0; i < FColumns->Count(); ++i)
    if (FColumns->GetItems(i)->Visible()) columns.push_back(i);
  if (columns.empty()) columns.push_back(0);  // a view without columns shows the names
  String out;
  int copied = 0;
  TNodeCursorGuard guard(FBrowser);
  FBrowser->GoToTopNode();
  if (FBrowser->NodeID() && FBrowser->NodeHidden()) FBrowser->GoToNextVisible();
  // Stops as soon as as many rows are copied as are selected, which spares the rest of a long
  // tree.
  while (FBrowser->NodeID() && copied < n) {
    if (FBrowser->GetNodeSelected()) {
      TXStringList cells;
      for (int32_t c : columns) cells.Add(CellTextOf(c));
      out += cells.JoinQuoted(u"\t", u"\"");
      out += u"\r\n";
      ++copied;
    }
    FBrowser->GoToNextVisible();
  }
  guard.Restore();
  // Takes off the line break after the last row, two characters, so that a single row is copied
  // without one.
  if (out.size() >= 2) out.resize(out.size() - 2);
  Clipboard()->SetAsText(out);
}

}  // namespace vt

// =====================================================================================
// Column reordering by dragging a header button
// =====================================================================================
//
// Qt's own drag blocks in exec() and carries MIME data, so the header drag is the view's own:
// the view holds the mouse from the drag start to the release, moves the floating picture of the
// button from its timer, draws the drop marker over the header in its paint, and drops (or, on
// Escape or a lost capture, cancels) itself.

namespace vt {

// The column before which a header dropped at x would go, or the number of columns for a place
// behind the last. The border between two places is the middle of a column: with columns of 100
// pixels in a row the borders are 150 and 250, so 120 gives the second, 180 the third, and 260 the
// end.
int32_t TInteractiveTreeView::DropColumnIndexFromX(int32_t x) const {
  if (FColumns->Count() < 2) return 0;
  TITVColumnList list;
  FColumns->OrderedByRank(&list, false);
  int64_t lower = -2147483647;
  bool first = true;
  for (TITVColumn* c : list) {
    if (first) {  // the first column by rank is never a drop position
      first = false;
      continue;
    }
    if (!c->Visible()) continue;
    const int64_t middle = ScaleByPPI(c->Middle());
    if (lower <= x && x < middle) return c->Index();
    lower = middle;
  }
  return FColumns->Count();
}

void TInteractiveTreeView::HeaderButtonStartDrag(TObject* sender) {
  auto* button = dynamic_cast<TICCSquareArea*>(sender);
  TITVColumn* column = ColumnOfArea(button);
  if (!column || FColumns->Count() < 2 || FDragForm || !LeftButtonIsDown()) return;
  // The tree column is not movable, so a drag of its header is not started.
  if (column->Index() == 0) return;
  FDragInitialPos = button->MouseDownScreenPos();
  FDragFormShown = false;
  FDragForm = CreateDragImageForm(button, [this](TObject* s) { FollowDragForm(s); });
  // The tag carries the dragged column's index to EndHeaderDrag, which checks it against the
  // columns present by then.
  FDragForm->SetTag(column->Index());
  // The picture floats over everything without taking the focus or the mouse from the view.
  QWidget* picture = FDragForm->Widget();
  picture->setAttribute(Qt::WA_ShowWithoutActivating);
  picture->setAttribute(Qt::WA_TransparentForMouseEvents);
  picture->setWindowFlags(picture->windowFlags() | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
  // The distance from the button's left edge to the point of the press; FollowDragForm keeps it,
  // so the picture does not jump under the mouse.
  FDragPanelOffset = FDragInitialPos.X - button->TopLeftInScreenCoords().X;
  FollowDragForm(nullptr);
  SetCursor(crDefault);
  // With the capture the view receives the moves and the release even outside its bounds.
  SetMouseCapture(true);
}

void TInteractiveTreeView::FollowDragForm(TObject*) {
  if (!FDragForm) return;
  const TPoint p = GetCursorPos();
  // The picture appears after more than 2 pixels of sideways movement. Until then the marker is
  // not shown either and a release drops nothing, so a slightly unsteady click does not reorder
  // the columns.
  if (!FDragFormShown && std::abs(p.X - FDragInitialPos.X) > 2) {
    FDragFormShown = true;
    FDragForm->Show();
  }
  // The picture follows the mouse sideways only; its top stays at the top of the view, level with
  // the header.
  FDragForm->SetBounds(p.X - FDragPanelOffset, ClientToScreen({0, 0}).Y, FDragForm->Width(), FDragForm->Height());
}

void TInteractiveTreeView::HeaderDragOver(int32_t x, int32_t y) {
  int32_t marker = -1;
  if (FDragFormShown && ClientRect().Contains({x, y})) {
    const int32_t position = DropColumnIndexFromX(x);
    marker = position >= FColumns->Count() ? ScaleByPPI(FColumns->Right()) : ScaleByPPI(FColumns->GetItems(position)->Left());
  }
  // A repaint is asked for only when the marker changes place. Invalidate is enough, as the marker
  // is drawn over the cached picture in Paint and the rows need not be rendered again.
  if (marker != FDropMarkerX) {
    FDropMarkerX = marker;
    Invalidate();
  }
}

void TInteractiveTreeView::EndHeaderDrag(bool drop) {
  TForm* form = FDragForm;
  if (!form) return;
  // Cleared before the capture is released, since the message about the lost capture comes back
  // into this method and must find the drag already over.
  FDragForm = nullptr;
  SetMouseCapture(false);
  const TPoint p = CursorClientPos();
  // A drop counts only when the picture was shown and the mouse is inside the view; otherwise the
  // drag ends like a cancelled one.
  if (drop && FDragFormShown && ClientRect().Contains(p)) {
    const int32_t position = DropColumnIndexFromX(p.X);
    const int32_t dragged = static_cast<int32_t>(form->Tag());
    // Dropping a column before itself would change nothing. The index from the tag is checked as
    // well, because columns may have been removed during the drag.
    if (position != dragged && dragged >= 0 && dragged < FColumns->Count()) {
      TITVColumn* column = FColumns->GetItems(dragged);
      if (position >= FColumns->Count())
        column->RankLast();
      else
        column->RankBefore(FColumns->GetItems(position));
    }
  }
  FDragFormShown = false;
  FDropMarkerX = -1;
  InvalidateBitmap();
  form->Hide();
  DelayedFreeObject(form);  // its timer may be the caller
}

void TInteractiveTreeView::MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  if (FDragForm) {
    // Only the left button completes the move; releasing another one cancels it.
    EndHeaderDrag(button == mbLeft);
    // The press that started the drag ends here: the button under it must not click.
    CancelCapture();
    return;
  }
  TInteractiveCustomControl::MouseUp(button, shift, x, y);
}

void TInteractiveTreeView::Paint() {
  TInteractiveCustomControl::Paint();
  // The marker goes over the finished picture, so it is drawn after the base class and leaves the
  // cache untouched. It is 3 pixels wide, centred on the edge, and as high as the header of the
  // last render, so without one there is nothing to draw.
  if (FDropMarkerX < 0 || FRenderedHeaderHeight <= 0) return;
  Canvas()->Brush()->SetColor(ShiftColorLightness(ColorToRGB(clHighlight), -0.2f));
  Canvas()->FillRect({FDropMarkerX - 1, 0, FDropMarkerX + 2, FRenderedHeaderHeight});
}

}  // namespace vt

// =====================================================================================
// Dragging rows (AutoDrag)
// =====================================================================================
//
// A row area that moved under the pressed left button starts the platform drag with the view as
// its source, at once, unless CanDragNode refuses the row. Targets read what is dragged from the
// view's selection.

namespace vt {

void TInteractiveTreeView::RowStartDrag(TObject* sender) {
  auto* area = dynamic_cast<TICCArea*>(sender);
  // A platform drag that is already running must not be started a second time from a further row
  // area.
  if (!area || Dragging()) return;
  TObject* nodeID = area->Param();  // the handler may re-render and free the area
  if (!nodeID) return;
  bool allow = true;
  CanDragNode(nodeID, allow);
  if (allow) BeginDrag(true);
}

}  // namespace vt
