// CInteractiveTreeView: the interactive tree view and what it reads its rows through.
//
// `TAbstractTreeBrowser` is the node cursor every data source of the view implements: the view
// never owns row data, it moves the source's cursor, asks about the node under it and saves and
// restores the position on a small stack. A node is known only by an opaque pointer-sized ID
// (`TObject*`, never dereferenced here); null means no node (off the tree, or the invisible root
// above the top-level nodes). The browser is used from the main thread only.
#pragma once

#include <functional>
#include <vector>

#include "Libraries/XLists.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringsBase.h"
#include "platform/rtl/Types.h"

namespace vt {

// ---- sort kinds and options of the browser and of the view's columns

enum TITVSortKind {
  iskNoSort, iskText, iskNumeric, iskDateTime, iskSmartText, iskTag, iskData, iskCustom,
  iskImageIndex, iskHTMLText, iskHTMLNumeric, iskHTMLSmartText, iskSeparatedText,
};

enum TITVSortOption { isoDescending, isoRecursive };
// A set of TITVSortOption: bit 0 descending, bit 1 recursive.
using TITVSortOptions = uint8_t;
constexpr TITVSortOptions SortOptionBit(TITVSortOption o) { return static_cast<TITVSortOptions>(1u << o); }

enum TITVSortDirection { sdAscending, sdDescending };

// A bound method without arguments (what PerformOnAllNodes runs on each node).
using TMethodEvent = std::function<void()>;

// Date-times, then numbers, then "v"-prefixed versions, else CompareTextFast: the order the
// "smart" sort kinds use. Not a strict weak order (a text may compare both ways with a number and
// a date), which is why every sort here is the stable merge sort of TObjectList.
int SmartCompareText(StringView a, StringView b);
// The next token of text from the 1-based position: any character below 128 that is not an ASCII
// letter or digit separates and is dropped. position becomes the index after the separator, or
// -1 when no separator follows (also for an empty text or a position past the end).
String NextSeparatedToken(StringView text, int& position);
// Token by token with SmartCompareText; a token-wise prefix sorts first.
int CompareSeparatedText(StringView a, StringView b);

// ---- the node cursor

// The data source of a tree view. A subclass supplies GoToTopNode, GoToNode and NodeID (and, for
// anything but a one-level list of one node, the sibling moves); every other operation has a
// neutral default. Operations that move the cursor for a question of their own put it back where
// the caller left it; the comparators move it freely (Sort has saved it).
class TAbstractTreeBrowser : public TObject {
  VT_CLASS(TAbstractTreeBrowser, TObject)
 public:
  TAbstractTreeBrowser() = default;
  TAbstractTreeBrowser(const TAbstractTreeBrowser&) = delete;
  TAbstractTreeBrowser& operator=(const TAbstractTreeBrowser&) = delete;

  virtual String GetNodeSubItem(int index);
  virtual int GetNodeSubImageIndex(int index);
  virtual String GetNodeColumnText(TObject* nodeID, int columnIndex);

  // The comparators of the sort kinds iskText .. iskSeparatedText, on FCurrentSortColumnIndex.
  virtual int SortCompareText(TObject* id1, TObject* id2);
  virtual int SortCompareNumeric(TObject* id1, TObject* id2);
  virtual int SortCompareDateTime(TObject* id1, TObject* id2);
  virtual int SortCompareSmartText(TObject* id1, TObject* id2);
  virtual int SortCompareTag(TObject* id1, TObject* id2);
  virtual int SortCompareData(TObject* id1, TObject* id2);
  virtual int SortCompareCustom(TObject* id1, TObject* id2);
  virtual int SortCompareImageIndex(TObject* id1, TObject* id2);
  virtual int SortCompareHTMLText(TObject* id1, TObject* id2);
  virtual int SortCompareHTMLNumeric(TObject* id1, TObject* id2);
  virtual int SortCompareHTMLSmartText(TObject* id1, TObject* id2);
  virtual int SortCompareSeparatedText(TObject* id1, TObject* id2);

  virtual void PushCurrentNode();
  // EAssertionFailed "Unbalanced <class>.PopCurrentNode" on an empty stack (the cursor stays).
  virtual void PopCurrentNode();
  virtual void GoToTopNode() = 0;
  // An unknown ID, or null, leaves the cursor on no node.
  virtual void GoToNode(TObject* nodeID) = 0;
  virtual bool HasParent();
  virtual void GoToParent();
  virtual bool HasNextSibling();
  virtual void GoToNextSibling();
  virtual bool HasPrevSibling();
  virtual void GoToPrevSibling();
  virtual bool HasChildren();
  virtual void GoToFirstChild();
  // One row down in display order, past hidden nodes; the depth change of the last move.
  virtual int GoToNextVisible();
  virtual bool NodeExists(TObject* nodeID);
  virtual TObject* NodeID() = 0;
  virtual int NodeDepth();
  virtual String NodeName();
  virtual String NodeHint();
  virtual TObject* NodeData();
  virtual int64_t NodeTag();
  // Owned by the source; null when the node has no sub-items.
  virtual TStrings* NodeSubItems();
  virtual bool NodeHidden();
  virtual int NodeImageIndex();
  virtual int NodeOverlayIndex();
  virtual int NodeStateIndex();
  virtual bool GetNodeExpanded();
  virtual void SetNodeExpanded(bool value);
  virtual void ExpandRecursive();
  virtual void CollapseRecursive();
  virtual bool GetNodeSelected();
  virtual void SetNodeSelected(bool value);
  virtual int SelectedCount();
  virtual void SelectNone();
  virtual void SelectAll();
  virtual void SelectNodes(TObjectList* nodes);
  virtual void UnSelectNodes(TObjectList* nodes);
  virtual bool GetNodeCut();
  virtual void SetNodeCut(bool value);
  virtual void CutNone();
  virtual void CutSelection();
  virtual void SetNodeName(const String& text);
  // True when the source stored the text.
  virtual bool SetNodeSubItem(int index, const String& text);
  // Depth-first, parents first, hidden and collapsed nodes included.
  virtual void PerformOnAllNodes(const TMethodEvent& method);
  // Appends the visible nodes in display order (the list is not cleared): from the current node,
  // or every top-level node when there is none.
  virtual void EnumerateVisibleNodes(TObjectList* dest);
  virtual void EnumerateVisibleNodesFromRoots(TObjectList* dest);
  virtual bool CanSort();
  // Sorts the children of the current node (the top-level nodes when there is none) in place,
  // stably in both directions, through SwapNodes.
  virtual void Sort(int columnIndex, TITVSortKind sortKind, TITVSortOptions options);
  // Exchanges two nodes among their siblings; IDs stay with their nodes. The base raises
  // EAssertionFailed "<class>.SwapNodes not implemented".
  virtual void SwapNodes(TObject* id1, TObject* id2);

  bool NodeExpanded() { return GetNodeExpanded(); }
  bool NodeSelected() { return GetNodeSelected(); }
  bool NodeCut() { return GetNodeCut(); }

  void Expand();
  void Collapse();
  void DoSelectNode();
  void DoUnSelectNode();
  void DoUnCutNode();
  void DoCutIfSelected();

  // The comparator of a sort kind bound to this browser; null for iskNoSort.
  TObjectListSortCompare SortComparator(TITVSortKind sortKind);

 protected:
  std::vector<TObject*> FNodeStack;  // size() is the reserved length
  int32_t FNodeStackCount = 0;
  int32_t FCurrentSortColumnIndex = 0;

 private:
  String SortCellText(TObject* nodeID);
  String SortPlainText(TObject* nodeID);
};

// Saves the cursor of a browser on construction and puts it back with Restore, or on unwinding
// when an exception leaves the scope first (a failure to restore is then dropped, so the first
// error is the one that propagates).
class TNodeCursorGuard {
 public:
  explicit TNodeCursorGuard(TAbstractTreeBrowser* browser) : FBrowser(browser) { FBrowser->PushCurrentNode(); }
  ~TNodeCursorGuard();
  TNodeCursorGuard(const TNodeCursorGuard&) = delete;
  TNodeCursorGuard& operator=(const TNodeCursorGuard&) = delete;
  void Restore();

 private:
  TAbstractTreeBrowser* FBrowser;
};

}  // namespace vt
