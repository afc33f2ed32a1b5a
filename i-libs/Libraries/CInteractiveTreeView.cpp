// CInteractiveTreeView: the node cursor of the tree view's data sources, its sort kinds and their
// comparators.
#include "Libraries/CInteractiveTreeView.h"

#include "Libraries/Strings.h"
#include "Libraries/UDateTime.h"
#include "Libraries/UHTMLTools.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS(TAbstractTreeBrowser, TObject)

namespace {

template <class T>
int ThreeWay(T a, T b) {
  return a > b ? 1 : (a < b ? -1 : 0);
}

// The numeric sort kinds: a 32-bit integer, 0 for anything else (overflow included).
int CellInteger(StringView text) { return StrToIntDef(text, 0); }

bool IsSeparator(Char c) {
  return c < 128 && !((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'));
}

}  // namespace

// ---- free comparisons

int SmartCompareText(StringView a, StringView b) {
  TDateTime da = 0, db = 0;
  if (TryStrToDateTimeAuto(a, da) && TryStrToDateTimeAuto(b, db)) return ThreeWay(da, db);
  double fa = 0, fb = 0;
  if (TryStrToFloatNeutral(a, fa) && TryStrToFloatNeutral(b, fb)) return ThreeWay(fa, fb);
  if (!a.empty() && !b.empty() && a[0] == u'v' && b[0] == u'v' && IsVersionString(a) && IsVersionString(b))
    return CompareVersionStrings(a, b);
  return CompareTextFast(a, b);
}

String NextSeparatedToken(StringView text, int& position) {
  if (position < 1 || position > static_cast<int>(text.size())) {
    position = -1;
    return String();
  }
  const size_t start = static_cast<size_t>(position - 1);
  for (size_t i = start; i < text.size(); ++i) {
    if (IsSeparator(text[i])) {
      position = static_cast<int>(i) + 2;
      return String(text.substr(start, i - start));
    }
  }
  position = -1;
  return String(text.substr(start));
}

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
  if (!FBrowser) return;
  try {
    FBrowser->PopCurrentNode();
  } catch (...) {
  }
}

void TNodeCursorGuard::Restore() {
  TAbstractTreeBrowser* browser = FBrowser;
  FBrowser = nullptr;
  browser->PopCurrentNode();
}

// ---- TAbstractTreeBrowser

String TAbstractTreeBrowser::GetNodeSubItem(int index) {
  TStrings* items = NodeSubItems();
  if (items && index >= 0 && index < items->Count()) return items->Strings(index);
  return String();
}

int TAbstractTreeBrowser::GetNodeSubImageIndex(int) { return -1; }

String TAbstractTreeBrowser::GetNodeColumnText(TObject* nodeID, int columnIndex) {
  TNodeCursorGuard guard(this);
  GoToNode(nodeID);
  String text = columnIndex == 0 ? NodeName() : GetNodeSubItem(columnIndex - 1);
  guard.Restore();
  return text;
}

String TAbstractTreeBrowser::SortCellText(TObject* nodeID) { return GetNodeColumnText(nodeID, FCurrentSortColumnIndex); }

String TAbstractTreeBrowser::SortPlainText(TObject* nodeID) { return StripHTML(SortCellText(nodeID), false); }

int TAbstractTreeBrowser::SortCompareText(TObject* id1, TObject* id2) {
  return CompareTextFast(SortCellText(id1), SortCellText(id2));
}

int TAbstractTreeBrowser::SortCompareNumeric(TObject* id1, TObject* id2) {
  return ThreeWay(CellInteger(SortCellText(id1)), CellInteger(SortCellText(id2)));
}

int TAbstractTreeBrowser::SortCompareDateTime(TObject* id1, TObject* id2) {
  return ThreeWay(StrToDateTimeLenientDef(SortCellText(id1), 0), StrToDateTimeLenientDef(SortCellText(id2), 0));
}

int TAbstractTreeBrowser::SortCompareSmartText(TObject* id1, TObject* id2) {
  return SmartCompareText(SortCellText(id1), SortCellText(id2));
}

int TAbstractTreeBrowser::SortCompareTag(TObject* id1, TObject* id2) {
  GoToNode(id1);
  const int64_t t1 = NodeTag();
  GoToNode(id2);
  return ThreeWay(t1, NodeTag());
}

int TAbstractTreeBrowser::SortCompareData(TObject* id1, TObject* id2) {
  GoToNode(id1);
  const auto d1 = reinterpret_cast<uintptr_t>(NodeData());
  GoToNode(id2);
  return ThreeWay(d1, reinterpret_cast<uintptr_t>(NodeData()));
}

int TAbstractTreeBrowser::SortCompareCustom(TObject*, TObject*) { return 0; }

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

void TAbstractTreeBrowser::PushCurrentNode() {
  if (static_cast<int32_t>(FNodeStack.size()) == FNodeStackCount)
    FNodeStack.resize(static_cast<size_t>(FNodeStackCount + FNodeStackCount / 4 + 8));
  FNodeStack[static_cast<size_t>(FNodeStackCount)] = NodeID();
  ++FNodeStackCount;
}

void TAbstractTreeBrowser::PopCurrentNode() {
  VT_ASSERT_MSG(FNodeStackCount > 0, u"Unbalanced " + ClassName() + u".PopCurrentNode");
  --FNodeStackCount;
  GoToNode(FNodeStack[static_cast<size_t>(FNodeStackCount)]);
}

bool TAbstractTreeBrowser::HasParent() { return false; }
void TAbstractTreeBrowser::GoToParent() { GoToNode(nullptr); }
bool TAbstractTreeBrowser::HasNextSibling() { return false; }
void TAbstractTreeBrowser::GoToNextSibling() { GoToNode(nullptr); }
bool TAbstractTreeBrowser::HasPrevSibling() { return false; }
void TAbstractTreeBrowser::GoToPrevSibling() { GoToNode(nullptr); }
bool TAbstractTreeBrowser::HasChildren() { return false; }
void TAbstractTreeBrowser::GoToFirstChild() { GoToNode(nullptr); }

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

bool TAbstractTreeBrowser::NodeExists(TObject* nodeID) {
  TNodeCursorGuard guard(this);
  GoToNode(nodeID);
  const bool exists = NodeID() == nodeID;
  guard.Restore();
  return exists;
}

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
void TAbstractTreeBrowser::CutSelection() { PerformOnAllNodes([this] { DoCutIfSelected(); }); }
void TAbstractTreeBrowser::SetNodeName(const String&) {}
bool TAbstractTreeBrowser::SetNodeSubItem(int, const String&) { return false; }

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

void TAbstractTreeBrowser::EnumerateVisibleNodes(TObjectList* dest) {
  if (NodeID()) {
    if (NodeHidden()) return;
    dest->Add(NodeID());
    if (GetNodeExpanded() && HasChildren()) {
      TNodeCursorGuard guard(this);
      GoToFirstChild();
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

void TAbstractTreeBrowser::EnumerateVisibleNodesFromRoots(TObjectList* dest) {
  TNodeCursorGuard guard(this);
  GoToNode(nullptr);
  EnumerateVisibleNodes(dest);
  guard.Restore();
}

bool TAbstractTreeBrowser::CanSort() { return false; }

void TAbstractTreeBrowser::Sort(int columnIndex, TITVSortKind sortKind, TITVSortOptions options) {
  if (!CanSort() || sortKind == iskNoSort) return;
  const TObjectListSortCompare compare = SortComparator(sortKind);
  if (!compare) return;
  TNodeCursorGuard outer(this);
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

void TAbstractTreeBrowser::SwapNodes(TObject*, TObject*) {
  VT_ASSERT_MSG(false, ClassName() + u".SwapNodes not implemented");
}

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
