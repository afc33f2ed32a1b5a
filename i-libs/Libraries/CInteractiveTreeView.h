// CInteractiveTreeView: the interactive tree view and what it reads its rows through.
//
// `TInteractiveTreeView` is a custom-drawn tree and list view with a header of columns
// (`TITVColumn` in `TITVColumns`), rendered whole into the custom control's cache bitmap; every
// clickable thing is a hit area made anew at each render. Rows are painted by a
// `TITVRowRenderInformation`, which a derived view may replace through RowRenderInformationClass.
//
// `TAbstractTreeBrowser` is the node cursor every data source of the view implements: the view
// never owns row data, it moves the source's cursor, asks about the node under it and saves and
// restores the position on a small stack. A node is known only by an opaque pointer-sized ID
// (`TObject*`, never dereferenced here); null means no node (off the tree, or the invisible root
// above the top-level nodes). The browser is used from the main thread only.
#pragma once

#include <functional>
#include <vector>

#include "Libraries/CFastComboBox.h"
#include "Libraries/CInteractiveCustomControl.h"
#include "Libraries/UMultiLang.h"
#include "Libraries/UPellinComps.h"
#include "Libraries/XCollections.h"
#include "Libraries/XLists.h"
#include "platform/gui/Menus.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringsBase.h"
#include "platform/rtl/TypInfo.h"
#include "platform/rtl/Types.h"

class QDateEdit;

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
// A text read once for SmartCompareText: a sort of many lines reads each text as a date, a number
// and a version once, not at each of its log n comparisons. Text views the text (it must outlive
// the key). SmartCompareKeys(SmartTextKey(a), SmartTextKey(b)) is SmartCompareText(a, b).
struct TSmartTextKey {
  StringView Text;
  TDateTime Date = 0;
  double Number = 0;
  bool IsDate = false, IsNumber = false, IsVersion = false;
};
TSmartTextKey SmartTextKey(StringView text);
int SmartCompareKeys(const TSmartTextKey& a, const TSmartTextKey& b);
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
  // A number that changes whenever the visible nodes or their order may have changed, so that a
  // view may keep its list of them between renders while it stays; 0 (the base's answer) when the
  // source cannot tell, and the view enumerates them at every render.
  virtual uint64_t VisibleNodesVersion() { return 0; }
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

// ---- columns

class TInteractiveTreeView;
class TITVColumns;
class TITVRowRenderInformation;
class TITVColumn;
class TITVCellEditor;  // the in-place editors' base

// A cell-editor class reference: its metadata and how to build one for a node, a view and a
// column (null without columns). A null Create means "no class".
struct TITVCellEditorClass {
  TClass Class = nullptr;
  TITVCellEditor* (*Create)(TObject* nodeID, TInteractiveTreeView* treeView, TITVColumn* column) = nullptr;
  explicit operator bool() const { return Create != nullptr; }
};
using TNeedCellEditorClassEvent = std::function<TITVCellEditorClass(TITVColumn* column)>;

enum TITVColumnEditorMode { cemAuto, cemText, cemCombo, cemDateTime, cemCheckBox };

// A column of the view: its index in the collection is its identity (column 0 shows NodeName,
// column i >= 1 sub-item i - 1), its Rank the display order. Widths are design units (pixels at
// 96 ppi). Writing a property that changes the picture invalidates the view's cache.
class TITVColumn : public TCollectionItem {
  VT_CLASS_PUBLISHED(TITVColumn, TCollectionItem)
 public:
  explicit TITVColumn(TCollection* collection);
  ~TITVColumn() override;

  // "Column" and the index when empty.
  String Name() const;
  void SetName(const String& v) { FName = v; }
  const String& Caption() const { return FCaption; }
  void SetCaption(const String& v);
  void SetText(const String& v) { SetCaption(v); }
  const String& Hint() const { return FHint; }
  void SetHint(const String& v) { FHint = v; }
  int32_t Width() const { return FDesignWidth; }
  // Clamped to MinWidth .. 32000; invalidates only on a change.
  void SetWidth(int32_t v);
  int32_t MinWidth() const { return FMinWidth; }
  void SetMinWidth(int32_t v);
  bool AutoWidth() const { return FAutoWidth; }
  void SetAutoWidth(bool v);
  bool Visible() const { return FVisible; }
  // Ignored on the column at index 0.
  void SetVisible(bool v);
  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment v);
  int32_t Rank() const { return FRank; }
  void SetRank(int32_t v);
  TColor Color() const { return FColor; }
  void SetColor(TColor v);
  TColor TextColor() const { return FTextColor; }
  void SetTextColor(TColor v);
  TITVSortKind SortKind() const { return FSortKind; }
  // Re-sorts the view when this is its last sort column.
  void SetSortKind(TITVSortKind v);
  TITVSortDirection DefaultSortDirection() const { return FDefaultSortDirection; }
  void SetDefaultSortDirection(TITVSortDirection v) { FDefaultSortDirection = v; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool v) { FReadOnly = v; }
  TITVColumnEditorMode EditorMode() const { return FEditorMode; }
  void SetEditorMode(TITVColumnEditorMode v) { FEditorMode = v; }
  // Created empty on first read; owned by the column.
  TXStringList* Items();
  // A non-empty list is copied; an empty or null one frees the column's list.
  void SetItems(TStrings* v);
  bool HasItems() const;
  bool CanCopyValue() const { return FCanCopyValue; }
  void SetCanCopyValue(bool v) { FCanCopyValue = v; }
  int64_t Tag() const { return FTag; }
  void SetTag(int64_t v) { FTag = v; }
  // Called by the view before it sorts on this column, with the view as sender.
  TNotifyEvent OnBeforeSort;
  // Asked first by EditorClass; a null answer leaves the choice to EditorMode.
  TNeedCellEditorClassEvent OnNeedCellEditorClass;
  // The editor class of this column's cells: OnNeedCellEditorClass's, else by EditorMode (cemAuto:
  // combo with Items, date for iskDateTime, else text).
  TITVCellEditorClass EditorClass();

  TITVColumns* Columns() const;
  TInteractiveTreeView* TreeView() const;
  void InvalidateBitmap();
  // Takes other's rank and moves every other column of that rank or above one further.
  void RankBefore(TITVColumn* other);
  void RankLast();
  bool StoreRank() const { return FRank != Index() + 1; }
  // Design units from the view's client left, after the visible columns ranked before it.
  int32_t Left() const;
  int32_t Middle() const { return Left() + FDesignWidth / 2; }
  int32_t Right() const { return Left() + FDesignWidth; }
  void ToggleSort();
  void ToggleVisibility() { SetVisible(!FVisible); }
  // Neighbours in the rank order of all columns; the editable ones skip read-only columns.
  TITVColumn* NextColumnByRank() const;
  TITVColumn* PrevColumnByRank() const;
  TITVColumn* NextEditableColumnByRank() const;
  TITVColumn* PrevEditableColumnByRank() const;
  // "2 [80] Date", "2 [Auto] Date".
  String GetDisplayName() const override;
  String GetNamePath() const override;
  // From a column: everything but the text colour, tag and CanCopyValue. Else the platform's error.
  void Assign(TPersistent* source) override;

  // The shared column-size menu acts on this column until another one binds it.
  void BindWidthMenu();
  void DoAutoWidthClick(TObject* sender);
  void DoMinWidthClick(TObject* sender);
  void DoCustomWidthClick(TObject* sender);

  bool ButtonDown() const { return FButtonDown; }
  void SetButtonDown(bool v) { FButtonDown = v; }
  int32_t IndexCache() const { return FIndexCache; }

 private:
  friend class TITVColumns;
  friend class TInteractiveTreeView;
  TITVColumn* StepByRank(int direction, bool editableOnly) const;
  String FName, FCaption, FHint;
  int32_t FDesignWidth = 100;
  int32_t FMinWidth = 0;
  bool FAutoWidth = false;
  bool FVisible = true;
  TAlignment FAlignment = taLeftJustify;
  int32_t FRank = 0;
  TColor FColor = clNone;
  TColor FTextColor = clBlack;
  TITVSortKind FSortKind = iskSmartText;
  TITVSortDirection FDefaultSortDirection = sdAscending;
  bool FReadOnly = true;
  TITVColumnEditorMode FEditorMode = cemAuto;
  TXStringList* FItems = nullptr;
  bool FCanCopyValue = false;
  int64_t FTag = 0;
  bool FButtonDown = false;
  int32_t FIndexCache = 0;
};

// Column references in some order; never owns them.
class TITVColumnList : public TSimpleList<TITVColumn*> {};

using TColumnResizeEvent = std::function<void(TITVColumn* column)>;

// The view's columns; items are of the view's ColumnClass.
class TITVColumns : public TCollection {
  VT_CLASS(TITVColumns, TCollection)
 public:
  TITVColumns(TInteractiveTreeView* treeView, TCollectionItemClass itemClass);

  TInteractiveTreeView* TreeView() const { return FTreeView; }
  TITVColumn* GetItems(int index) const { return static_cast<TITVColumn*>(GetItem(index)); }
  TITVColumn* Items(int index) const { return GetItems(index); }
  TITVColumn* operator[](int index) const { return GetItems(index); }
  TITVColumn* Add();
  TITVColumn* Add(const String& caption);
  TITVColumn* Add(const String& caption, int32_t width);
  TITVColumn* Add(const String& caption, int32_t width, TAlignment alignment);
  TITVColumn* Add(const String& caption, int32_t width, TAlignment alignment, TITVSortKind sortKind);

  // Index order; with visibleOnly only visible columns wider than 0.
  void OrderedNaturally(TITVColumnList* dest, bool visibleOnly) const;
  // Ascending rank, equal ranks by index.
  void OrderedByRank(TITVColumnList* dest, bool visibleOnly) const;
  int32_t MaxRank() const;
  TITVColumn* First() const { return Count() ? GetItems(0) : nullptr; }
  TITVColumn* FirstByRank() const { return First(); }
  // EListError on an empty collection.
  TITVColumn* LastByRank() const;
  int32_t TotalWidth() const;
  // Minus the view's horizontal scroll position, in design units.
  int32_t Left() const;
  int32_t Right() const { return Left() + TotalWidth(); }
  // x in rendered pixels; 0 without columns, -1 left of the columns or past the last one.
  int32_t ColumnIndexFromX(int32_t x) const;
  TITVColumn* ColumnFromX(int32_t x) const;
  void UpdateIndexCache();
  void FillVisibilityMenu(TPopupMenu* menu);
  void VisibilityMenuClick(TObject* sender);
  TPersistent* GetOwner() const override;

 protected:
  void Update(TCollectionItem* item) override;
  void Notify(TCollectionItem* item, TCollectionNotification action) override;

 private:
  TInteractiveTreeView* FTreeView;
};

// ---- the view

enum TITVOption {
  itvMultiSelect, itvFullRowSelect, itvHideRoot, itvHideBaseConnector, itvGridLines, itvGridColumns,
  itvGridRowShading, itvCut, itvEditAlways, itvHoverLight, itvNoLongClickEdit, itvDontShadeSortedColumn,
};
using TITVOptions = uint16_t;
constexpr TITVOptions ITVOptionBit(TITVOption o) { return static_cast<TITVOptions>(1u << o); }

// The view's internal messages (posted to itself or by its editors).
enum : uint32_t {
  WM_ITV_EDITCANCELED = WM_USER + 3,
  WM_ITV_EDITNEXTCOLUMN = WM_USER + 4,
  WM_ITV_EDITPREVCOLUMN = WM_USER + 5,
  WM_ITV_EDITNEXTROW = WM_USER + 6,
  WM_ITV_EDITPREVROW = WM_USER + 7,
  WM_ITV_SETSELECTEDID = WM_USER + 8,
  WM_ITV_BEGINEDIT = WM_USER + 9,
  WM_ITV_SELECTIONCHANGED = WM_USER + 11,
};

// A row-painter class reference: its metadata and how to build one for a view and a row area.
struct TITVRowRenderInformationClass {
  TClass Class = nullptr;
  TITVRowRenderInformation* (*Create)(TInteractiveTreeView* treeView, const TRect& rowArea) = nullptr;
};

// The tree and list view over a TAbstractTreeBrowser that the owner attaches and keeps owning.
// Node IDs held by the view (top, selected, hover, the node list, area parameters) reach the data
// source only through GoToNode / NodeExists, so nodes freed between renders are never touched.
// Main thread only; OnSelectionChanged always runs from the message loop.
class TInteractiveTreeView : public TInteractiveCustomControl {
  VT_CLASS_PUBLISHED(TInteractiveTreeView, TInteractiveCustomControl)
 public:
  explicit TInteractiveTreeView(TComponent* owner);
  ~TInteractiveTreeView() override;

  // ---- properties
  int32_t HeaderHeight() const { return FHeaderHeight; }
  void SetHeaderHeight(int32_t v);
  TFont* HeaderFont() const { return FHeaderFont; }
  // Copies the font; any change of the header font clears HeaderParentFont.
  void SetHeaderFont(TFont* v);
  bool HeaderParentFont() const { return FHeaderParentFont; }
  void SetHeaderParentFont(bool v);
  bool HeaderVisible() const { return FHeaderVisible; }
  void SetHeaderVisible(bool v);
  bool HeaderMultiLang() const { return FHeaderMultiLang.Active; }
  void SetHeaderMultiLang(bool v) { FHeaderMultiLang.Active = v; }
  TDictionaryType HeaderMultiLangType() const { return FHeaderMultiLang.DicType; }
  void SetHeaderMultiLangType(TDictionaryType v) { FHeaderMultiLang.DicType = v; }
  bool HeaderFitWidth() const { return FHeaderFitWidth; }
  void SetHeaderFitWidth(bool v);
  int32_t RowHeight() const { return FRowHeight; }
  void SetRowHeight(int32_t v);
  int32_t RowIndent() const { return FRowIndent; }
  void SetRowIndent(int32_t v);
  int32_t RowIndentBase() const { return FRowIndentBase; }
  void SetRowIndentBase(int32_t v);
  TColor ConnectorsColor() const { return FConnectorsColor; }
  void SetConnectorsColor(TColor v);
  TColor GridColor() const { return FGridColor; }
  void SetGridColor(TColor v);
  TITVColumns* Columns() const { return FColumns; }
  void SetColumns(TITVColumns* v) { FColumns->Assign(v); }
  TCustomImageList* Images() const { return FImages; }
  void SetImages(TCustomImageList* v);
  TCustomImageList* StateImages() const { return FStateImages; }
  void SetStateImages(TCustomImageList* v);
  bool AutoDrag() const { return FAutoDrag; }
  void SetAutoDrag(bool v);
  TITVOptions Options() const { return FOptions; }
  // Changing itvMultiSelect clears the selected node first.
  void SetOptions(TITVOptions v);
  bool HasOption(TITVOption o) const { return (FOptions & ITVOptionBit(o)) != 0; }
  bool ShowRoot() const { return !HasOption(itvHideRoot); }
  void SetShowRoot(bool v) { SetOptionInvalidating(itvHideRoot, !v); }
  bool GridLines() const { return HasOption(itvGridLines); }
  void SetGridLines(bool v) { SetOptionInvalidating(itvGridLines, v); }
  bool GridColumns() const { return HasOption(itvGridColumns); }
  void SetGridColumns(bool v) { SetOptionInvalidating(itvGridColumns, v); }
  bool GridRowShading() const { return HasOption(itvGridRowShading); }
  void SetGridRowShading(bool v) { SetOptionInvalidating(itvGridRowShading, v); }
  bool RowSelect() const { return HasOption(itvFullRowSelect); }
  void SetRowSelect(bool v) { SetOptionInvalidating(itvFullRowSelect, v); }
  bool MultiSelect() const { return HasOption(itvMultiSelect); }
  void SetMultiSelect(bool v) { SetOptionBit(itvMultiSelect, v); }
  bool EditAlways() const { return HasOption(itvEditAlways); }
  void SetEditAlways(bool v) { SetOptionBit(itvEditAlways, v); }
  bool ShadeSortedColumn() const { return !HasOption(itvDontShadeSortedColumn); }
  void SetShadeSortedColumn(bool v) { SetOptionBit(itvDontShadeSortedColumn, !v); }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool v) { FReadOnly = v; }
  int32_t LastColumnClickedIndex() const { return FLastColumnClicked; }
  void SetLastColumnClickedIndex(int32_t v) { FLastColumnClicked = v; }
  int32_t LastSortColumnIndex() const { return FLastSortColumnIndex; }
  TITVColumn* LastSortColumn() const { return FLastSortColumn; }
  TITVSortDirection LastSortDirection() const { return FLastSortDirection; }
  TNotifyEvent OnSelectionChanged;
  TNotifyEvent OnScrolled;
  TNotifyEvent OnAfterCutAction;
  TNotifyEvent OnEditorCreated;
  TColumnResizeEvent OnColumnResize;
  // The open in-place editor (owned), or null.
  TITVCellEditor* CurrentEditor() const { return FCurrentEditor; }
  bool CurrentEditorOpen() const { return FCurrentEditor != nullptr; }

  // ---- data source and navigation
  TAbstractTreeBrowser* Browser() const { return FBrowser; }
  // Not owned. Keeps the selected ID, forgets the last sort.
  void SetBrowser(TAbstractTreeBrowser* browser);
  TObject* TopID() const { return FTopID; }
  // Null unless the data source knows the node.
  void SetTopID(TObject* nodeID);
  TObject* SelectedID() const { return FSelectedID; }
  // Makes one node the selected node (under multiple selection the only one marked, also when it
  // is the selected node already); deferred (WM_USER + 8) while OnSelectionChanged runs.
  void SetSelectedID(TObject* nodeID);
  TObject* HoverID() const { return FHoverID; }
  void PostSelectionChanged();
  int SelectedCount() const;
  // The visible nodes in display order, as of the last RefreshNodeList.
  const TObjectList& NodeList() const { return FNodeList; }
  void RefreshNodeList();
  int32_t VisibleRowCount();
  // Null over the header strip and the horizontal scroll bar.
  TObject* NodeAtY(int32_t y);
  void ScrollIntoView(TObject* nodeID);
  TRect CellBounds(TObject* nodeID, int32_t columnIndex);
  TRect CellTextBounds(TObject* nodeID, int32_t columnIndex);
  TITVColumn* LastColumnClicked() const;
  TICCScrollBar* VScrollBar() const { return FVScrollBar; }
  TICCScrollBar* HScrollBar() const { return FHScrollBar; }
  // The horizontal scroll position in rendered pixels (0 without a bar).
  int32_t HorzScrollPosition() const;
  int32_t RenderedRowHeight() const { return FRenderedRowHeight; }
  int32_t RenderedHeaderHeight() const { return FRenderedHeaderHeight; }

  // ---- sorting, widths and scrolling
  void SortOnColumn(int32_t columnIndex, TITVSortDirection direction);
  void Resort();
  // EAssertionFailed "Assertion failure" for an index not below the column count. Leaves every
  // column's width and AutoWidth as they were.
  int32_t ComputeAutoColumnWidth(int32_t columnIndex);
  void ComputeColumnWidths(int32_t ppi);
  void ClampHorizontalScroll();
  bool DoMouseWheel(TShiftState shift, int32_t wheelDelta, TPoint mousePos) override;
  // Scales a design value to the rendered density (and back).
  int32_t ScaleByPPI(int32_t v) const { return TInteractiveCustomControl::ScaleByPPI(v); }
  int32_t UnscaleByPPI(int32_t v) const { return TInteractiveCustomControl::UnscaleByPPI(v); }

  // ---- new virtual operations
  virtual void DoSelectionChanged();
  // Asked when a column is made (the column collection's item class).
  virtual TCollectionItemClass ColumnClass() const;
  // Asked at every render.
  virtual TITVRowRenderInformationClass RowRenderInformationClass() const;
  virtual void PrepareNodeRow(TObject* nodeID);
  virtual void DoCellClick(TObject* nodeID, int32_t columnIndex);
  virtual void DoCellDblClick(TObject* nodeID, int32_t columnIndex);
  virtual void CanDragNode(TObject* nodeID, bool& allow);
  virtual void CanEditCell(TObject* nodeID, TITVColumn* column, bool& allow);
  virtual void CellEdited(TObject* nodeID, TITVColumn* column);
  virtual void DoAfterCutAction();
  virtual void BeginUpdate() {}
  virtual void EndUpdate() {}

  void WndProc(TMessage& message) override;

  // ---- in-place editing: at most one editor, always on the selected node
  // BeginEdit of column 0 with no editor class.
  void EditCaption();
  // Nothing when disabled; a read-only view or column only takes the focus.
  virtual void BeginEdit(int32_t columnIndex, TITVCellEditorClass editorClass = {});
  // Opens the editor whatever ReadOnly says (CanEditCell may still refuse). The class: the given
  // one, else the column's EditorClass, else the text editor.
  void BeginEditBypassReadOnly(int32_t columnIndex, TITVCellEditorClass editorClass = {});
  bool Editing() const { return FCurrentEditor != nullptr; }
  bool IsEditing() const { return Editing(); }
  // Refused while a commit runs. The editor and its control are freed from the message loop, so
  // a release from inside the control's own key or focus handler is safe.
  void ReleaseEdit();
  // Writes the editor's value; CellEdited and a repaint when the data source took a change.
  void CommitEdit();
  void EndEdit();
  void CancelEdit() { ReleaseEdit(); }
  void CompleteAndEditNextColumn();
  void CompleteAndEditPrevColumn();
  void CompleteAndEditNextRow();
  void CompleteAndEditPrevRow();

  // ---- selection, tree and cut marks (nothing without a data source)
  void SelectAll();
  // Marks every node from the selected one to nodeID (both included) selected; nodeID becomes
  // the selected node. No notification.
  void SelectExtend(TObject* nodeID);
  void SelectNext(int32_t skipCount);
  void SelectPrev(int32_t skipCount);
  void CollapseAll();
  void ExpandAll();
  void CutNone();
  void CutSelection();

  // ---- clipboard and menus
  void DoCopyCellToClipboard(TObject* sender);
  // The selected visible lines as tab-separated quoted cells, CR LF between lines.
  void DoCopyLineToClipboard(TObject* sender);
  // What a right press opens: PopupMenu when assigned, else the default copy menu (made on first
  // use and owned by the view, its item states refreshed here); null while loading or destroying.
  TPopupMenu* GetPopupMenu();
  TPopupMenu97* DefaultPopupMenu() const { return FDefaultPopupMenu; }

  // ---- column reordering
  // The drop position for a header drag at client x: a column index, or the column count for
  // "last". The first column by rank is never a drop position.
  int32_t DropColumnIndexFromX(int32_t x) const;
  // The floating picture of a header button being dragged (owned), or null.
  TForm* DragForm() const { return FDragForm; }
  // The drop marker's client x while a header drag is over the header, else -1.
  int32_t DropMarkerX() const { return FDropMarkerX; }

  // The type-ahead clock (days since 30/12/1899); Now() when unset. Tests set their own.
  std::function<TDateTime()> TypeAheadClock;
  const String& AutoSearchBuffer() const { return FAutoSearchBuffer; }

  void MouseDown(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void MouseMove(TShiftState shift, int32_t x, int32_t y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void Paint() override;
  void KeyDown(uint16_t& key, TShiftState shift) override;
  void KeyPress(Char& key) override;

 protected:
  void DoControlMouseLeave() override;
  TICCArea* HandleAreaDblClick(bool& allowDblClick) override;
  void AreaMouseDown(TICCArea* area) override;
  void AreaLongClick(TICCArea* area) override;
  void BackgroundMouseDown() override;
  void AreaRightClick(TICCArea* area, bool& allowDefaultPopup) override;
  void BackgroundRightClick(bool& allowDefaultPopup) override;
  void AreaDblClick(TICCArea* area) override;
  void FollowDragForm(TObject* sender);

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  void RenderToCache(TCanvas* canvas, TBMPWRRenderer* renderer) override;
  void AreaClick(TICCArea* area) override;
  virtual void RenderHeader(TCanvas* canvas, const TRect& headerRect);
  virtual void AddHeaderButton(TITVColumn* column, const TRect& rect);
  virtual void RenderRows(TCanvas* canvas, const TRect& rowRect, int32_t topIndex);
  virtual void RenderNodeRows(TITVRowRenderInformation* painter);
  void VScrollChange(TObject* sender);
  // Out of the area list and freed (the render no longer needs it).
  void DropScrollBar(TICCScrollBar*& bar);
  void HScrollChange(TObject* sender);
  // Handlers of the header grips and drags.
  virtual void ColumnResizing(TObject* sender);
  // While a grip holds the mouse, resizing goes on (and scrolls) every 50 ms.
  void ResizeAutoRepeat();
  virtual void ColumnResizeCanceled(TObject* sender);
  virtual void ColumnResizeCompleted(TObject* sender);
  virtual void HeaderButtonStartDrag(TObject* sender);
  virtual void RowStartDrag(TObject* sender);

 private:
  friend class TITVRowRenderInformation;
  friend class TITVColumns;
  void SetOptionBit(TITVOption o, bool v);
  void SetOptionInvalidating(TITVOption o, bool v);
  // The node's position in the node list: one of the last positions found or given when it still
  // holds the node, else searched outward from the last one (the top, selected and hover nodes
  // lie close together, but a jump to the end leaves the top and the selection a list apart).
  int32_t NodePosition(TObject* nodeID) const;
  // Remembers that position i of the node list was just found or chosen.
  void NotePosition(int32_t i) const;
  void SetHoverID(TObject* nodeID);
  // The render draws a header (visible, of some height, over at least one column): the rows
  // start below it. Without one they start at the top, for every row position alike.
  bool HeaderShown() const { return FHeaderVisible && FRenderedHeaderHeight > 0 && FColumns->Count() > 0; }
  // Whether nodeID is the one node the data source has marked selected (none for null).
  bool SelectionIsOnly(TObject* nodeID);
  // Editing, interaction and drag helpers (kept apart from the render pass).
  bool HandleEditingMessage(TMessage& message);
  bool HandleEditorMessage(TMessage& message);
  TITVColumn* ColumnOfArea(TICCArea* area) const;
  TObject* NodeOfArea(TICCArea* area) const;
  String CellTextOf(int32_t columnIndex);
  void TargetNode(TObject* nodeID);
  void AutoSearch(Char key);
  void PopupDefaultMenu(bool& allowDefaultPopup);
  void EndHeaderDrag(bool drop);
  void HeaderDragOver(int32_t x, int32_t y);
  // The rows' part of a render that may reuse the last one (see RenderRows).
  struct TRenderedRow {
    TObject* ID = nullptr;
    uint32_t Looks = 0;        // TITVRowRenderInformation::RowLooks
    bool VertPattern = false;  // its dots follow the parity of the pixel row
    bool Painted = false;      // drawn by this render (not moved from the last one)
    // Moved sideways from the last render, with the cells that meet the strip that came in drawn
    // anew over [FreshLeft, FreshRight) (the rest of the row moved).
    bool Strip = false;
    int32_t FreshLeft = 0, FreshRight = 0;
    // Its dotted grid line at the bottom: the pixels under it are kept (FRowLineUnder), and the
    // part of the line written again by a sideways move.
    bool LineUnder = false;
    int32_t LineLeft = 0, LineRight = 0;
  };
  // Everything besides the rows themselves that the rows' pixels depend on. The columns' spans
  // are stored as at no horizontal scroll; the horizontal position itself is not compared (a
  // render at another one moves the rows sideways).
  struct TRowsLayout {
    TRect Rows{};
    int32_t ClientWidth = 0, ClientHeight = 0, RowHeight = 0, HorzScroll = 0;
    std::vector<int32_t> Columns;
    TAbstractTreeBrowser* Browser = nullptr;
    uint64_t NodeListVersion = 0;
    TITVOptions Options = 0;
    bool Focused = false, Enabled = false, EditorOpen = false;
    TITVColumn* SortColumn = nullptr;
    bool operator==(const TRowsLayout& other) const;
  };
  TRowsLayout RowsLayout(const TRect& rowRect, TITVRowRenderInformation* painter);
  void MoveRowPixels(const TRect& rowRect, int32_t dx, int32_t dy);
  bool RowKept(const TRect& rowRect, int32_t k, const TRenderedRow& row) const;
  // During a row's PaintRow: the pixels of the pixel row y, where its dotted grid line is about to
  // be drawn, before the line (kept for a later sideways move).
  void KeepRowLineUnder(int32_t y);
  // A row moved sideways: its grid line written again at the parity of the new place, over the
  // pixels kept under it (moved) and those just drawn.
  void RewriteRowLine(TITVRowRenderInformation* painter, int32_t k, int32_t j, TRenderedRow& row);
  void RenderOneRow(TITVRowRenderInformation* painter, const TRect& rowRect);
  void RenderGridColumns(const TRect& rowRect);

  int32_t FHeaderHeight = 18;
  TFont* FHeaderFont = nullptr;
  bool FHeaderParentFont = true;
  bool FHeaderVisible = true;
  TMultiLangRecord FHeaderMultiLang{true, dtApplication};
  bool FHeaderFitWidth = false;
  int32_t FRowHeight = 18;
  int32_t FRowIndent = 20;
  int32_t FRowIndentBase = 0;
  TColor FConnectorsColor = clBtnShadow;
  TColor FGridColor = clBtnFace;
  TAbstractTreeBrowser* FBrowser = nullptr;
  TObject* FTopID = nullptr;
  TObject* FSelectedID = nullptr;
  TObject* FHoverID = nullptr;
  TITVColumns* FColumns = nullptr;
  TCustomImageList* FImages = nullptr;
  TCustomImageList* FStateImages = nullptr;
  TObjectList FNodeList;
  // The browser and its VisibleNodesVersion when FNodeList was made (version 0: made anew at
  // every refresh).
  TAbstractTreeBrowser* FNodeListBrowser = nullptr;
  uint64_t FNodeListVersion = 0;
  mutable int32_t FNodePositionHint = 0;
  mutable int32_t FNodePositionHints[4] = {0, 0, 0, 0};
  mutable uint32_t FNextPositionHint = 0;
  TICCScrollBar* FVScrollBar = nullptr;
  TICCScrollBar* FHScrollBar = nullptr;
  TITVOptions FOptions = 0;
  int32_t FLastSortColumnIndex = 0;
  TITVColumn* FLastSortColumn = nullptr;
  TITVSortDirection FLastSortDirection = sdAscending;
  int32_t FLastColumnClicked = 0;
  int32_t FInOnSelectionChanged = 0;
  bool FAutoDrag = false;
  String FAutoSearchBuffer;
  TDateTime FAutoSearchTimeStamp = 0;
  bool FReadOnly = true;
  TITVCellEditor* FCurrentEditor = nullptr;
  bool FCurrentEditorCommitPending = false;
  int32_t FWheelRemainder = 0;
  int32_t FRenderedRowHeight = 18;
  int32_t FRenderedHeaderHeight = 18;
  TFont* FRenderedHeaderFont = nullptr;
  TITVCellEditorClass FCurrentEditorClass;
  TPoint FLastMouseDownPos;
  TPopupMenu97* FDefaultPopupMenu = nullptr;
  TForm* FDragForm = nullptr;
  TPoint FDragInitialPos;
  int32_t FDragPanelOffset = 0;
  int32_t FDropMarkerX = -1;
  bool FDragFormShown = false;
  // The last render's rows (by row from the top), its layout and top position, and under each
  // dotted column line the pixels it covers (line by line, from the rows' top), so that a render
  // that moves the rows can draw the lines again at the parity of their new place.
  std::vector<TRenderedRow> FRenderedRows;
  std::vector<TRenderedRow> FRowsBeingRendered;
  TRowsLayout FRenderedLayout;
  int32_t FRenderedTopIndex = 0;
  // In the render under way: whether the rows moved from the last one, and by how many rows
  // (positive: the view scrolled towards the end).
  bool FRowsMoved = false;
  int32_t FRowsMovedBy = 0;
  // And sideways, in pixels (positive: towards the right end), with the strip that came in.
  int32_t FRowsMovedDx = 0;
  int32_t FStripLeft = 0, FStripRight = 0;
  // The rows' horizontal span in the cache ([FRowsLeft, FRowsRight)) and, row by row, the pixels
  // of that span under each row's dotted grid line: the last render's, and this one's.
  int32_t FRowsLeft = 0, FRowsRight = 0, FRowsTop = 0, FRowsBottom = 0;
  std::vector<uint32_t> FRowLineUnder;
  std::vector<uint32_t> FRowLineUnderNext;
  bool FRowLineKept = false;  // the row being painted kept the pixels under its grid line
  std::vector<int32_t> FGridLineXs;
  std::vector<uint32_t> FGridLineUnder;
};

// ---- the row painter

// One column's pixel span on the current row.
struct TLeftRight {
  int32_t Left = 0;
  int32_t Right = 0;
};

// Paints one render's rows: made by the view's RenderRows on the first visible row and moved down
// row by row while the view walks its data source (whose cursor is on the node being painted).
// The four colour operations are virtual so that a derived view's painter can choose its own.
class TITVRowRenderInformation : public TObject {
  VT_CLASS(TITVRowRenderInformation, TObject)
 public:
  TITVRowRenderInformation(TInteractiveTreeView* treeView, const TRect& rowArea);
  ~TITVRowRenderInformation() override;
  TITVRowRenderInformation(const TITVRowRenderInformation&) = delete;
  TITVRowRenderInformation& operator=(const TITVRowRenderInformation&) = delete;

  virtual TColor DefaultCellBackgroundColor(int32_t rank);
  virtual TColor DefaultCellForeColor(int32_t rank, TColor defaultColor);
  virtual void SetupCellFont(int32_t rank, TColor defaultColor);
  virtual void PaintCell(int32_t rank, const String& text, int32_t imageIndex);

  void NextRow();
  void IndentDeeper();
  void IndentShallower();
  int32_t ColumnCount() const { return FColumnsByRank.Count(); }
  TITVColumn* GetColumn(int32_t rank) const;
  TRect GetColumnRect(int32_t rank) const;
  void PaintRowBackground();
  void PaintRow();
  void PaintRowButtons();
  // The hit area of the current row, as PaintRow makes it, without painting (a row whose pixels a
  // render keeps from the last).
  void AddRowArea();
  // A row moved sideways: its hit area, and the cells (and the blank beyond the last column) that
  // meet [left, right) painted whole; the span they cover is returned. False, painting nothing,
  // when the span meets what lies left of the first cell (the indent, the buttons), which is not
  // painted, or when the move is by an odd number of pixels and the indent shows.
  bool PaintRowStrip(int32_t left, int32_t right, bool oddMove, int32_t& freshLeft, int32_t& freshRight);
  // The marks and looks of the current row that its pixels depend on besides its node and the
  // view's layout: two rows of the same node and looks draw the same pixels.
  uint32_t RowLooks();
  static constexpr uint32_t kLooksFocusFrame = 1u << 4;
  static constexpr uint32_t kLooksHasChildren = 1u << 5;
  void PaintBlankAreaBeyondLastColumn();
  void PaintCellBackground(int32_t rank);
  void PaintCellContent(int32_t rank, const String& text, int32_t imageIndex);
  void PaintImage(int32_t x, int32_t y, TCustomImageList* imageList, int32_t index, bool selected, bool cut);
  void SetupCellContentColors(int32_t rank, TColor defaultColor);
  // clHighlight with the focus or an open editor, else blended 0.75 towards the view's colour.
  TColor SelectionColor();
  // The fill of a cell: plain, or the hover gradient on the hover row.
  void FillCell(const TRect& rect, TColor color);
  // Back to the left edge (after the last node, for the blank rows).
  void ResetLeft();

  TInteractiveTreeView* TreeView() const { return FTreeView; }
  TCustomImageList* ImageList() const { return FImageList; }
  TCustomImageList* StateImageList() const { return FStateImageList; }
  TCanvas* Canvas() const { return FCanvas; }
  const TRect& RowRect() const { return FRowRect; }
  const TRect& DrawRect() const { return FDrawRect; }
  int32_t RowNumber() const { return FRowNumber; }
  void SetRowNumber(int32_t v) { FRowNumber = v; }
  const std::vector<TLeftRight>& ColumnLR() const { return FColumnLR; }
  const std::vector<int32_t>& ColumnIndex() const { return FColumnIndex; }
  TAbstractTreeBrowser* Browser() const { return FBrowser; }
  int32_t Depth() const { return FDepth; }
  const TITVColumnList& ColumnsByRank() const { return FColumnsByRank; }
  // How many characters of its text the last painted cell drew (after the cut), for tests.
  int32_t LastDrawnTextLength() const { return FLastDrawnTextLength; }

 protected:
  bool IsHoverRow();
  bool NodeSelected();
  bool Shaded();
  TColor IndentColor();

  TInteractiveTreeView* FTreeView;
  TCustomImageList* FImageList;
  TCustomImageList* FStateImageList;
  TCanvas* FCanvas;
  TRect FRowRect;
  TRect FDrawRect;
  int32_t FRowNumber = 0;
  std::vector<TLeftRight> FColumnLR;
  std::vector<int32_t> FColumnIndex;
  TAbstractTreeBrowser* FBrowser;
  int32_t FDepth = 0;
  TITVColumnList FColumnsByRank;
  int32_t FLastDrawnTextLength = 0;
};


// ---- in-place cell editors

enum TITVCellEditorKeyUpOption { kuoEnter, kuoEscape, kuoTab, kuoUpDown };
// A set of TITVCellEditorKeyUpOption (bits 0 to 3).
using TITVCellEditorKeyUpOptions = uint8_t;
constexpr TITVCellEditorKeyUpOptions KeyUpOptionBit(TITVCellEditorKeyUpOption o) {
  return static_cast<TITVCellEditorKeyUpOptions>(1u << o);
}
inline constexpr TITVCellEditorKeyUpOptions kuoAll = 15;
inline constexpr TITVCellEditorKeyUpOptions kuoNoUpDown = 7;

// The base of the in-place editors: binds one cell (node, column) of a view to an edit control it
// creates over the cell's text, reads the cell from the view's data source and writes the edited
// text back. The view owns the editor (made through a TITVCellEditorClass) and frees it, with its
// control, from the message loop once the edit ends. The editing moves are static and take the
// editor, so a control whose link was already cleared (null) calls them harmlessly.
class TITVCellEditor : public TObject {
  VT_CLASS(TITVCellEditor, TObject)
 public:
  TITVCellEditor(TObject* nodeID, TInteractiveTreeView* treeView, TITVColumn* column);
  ~TITVCellEditor() override;
  TITVCellEditor(const TITVCellEditor&) = delete;
  TITVCellEditor& operator=(const TITVCellEditor&) = delete;

  // Creates Control for the cell, filled from CellText.
  virtual void CreateControl(int32_t ppi) = 0;
  // The view becomes the control's parent; the control covers CellTextBounds and takes the focus.
  virtual void LayoutControl();
  // Detaches the control from the editor and hands it to the view to be freed from the loop.
  virtual void ReleaseControl() = 0;
  // The value the control holds, in the cell's text form.
  virtual String ControlText() = 0;
  // True when the data source took a changed value (texts compared exactly); a node that is gone
  // writes nothing.
  virtual bool UpdateCell();

  // The cell's text now (NodeName for column 0, else the sub-item); empty for a node that is gone.
  String CellText();
  TRect CellTextBounds();
  TFont* CellFont();
  // A key released in the control: Tab, Enter, Escape, Up and Down when their option is given.
  // The editor may be gone when this returns.
  static void HandleKeyUp(TITVCellEditor* editor, uint16_t key, TITVCellEditorKeyUpOptions options);

  static void SpecifyEditCompleted(TITVCellEditor* editor);
  static void SpecifyEditCanceled(TITVCellEditor* editor);
  static void SpecifyEditNextColumn(TITVCellEditor* editor);
  static void SpecifyEditPrevColumn(TITVCellEditor* editor);
  static void SpecifyEditNextRow(TITVCellEditor* editor);
  static void SpecifyEditPrevRow(TITVCellEditor* editor);
  static void NotifyEditCompleted(TITVCellEditor* editor);

  TInteractiveTreeView* TreeView() const { return FTreeView; }
  TObject* NodeID() const { return FNodeID; }
  TITVColumn* Column() const { return FColumn; }
  int32_t ColumnIndex() const { return FColumnIndex; }
  TWinControl* Control() const { return FControl; }
  void SetControl(TWinControl* v) { FControl = v; }

 protected:
  // Hides the control, unparents it and queues it on the view to be freed from the loop.
  void DiscardControl();

  TInteractiveTreeView* FTreeView;
  TObject* FNodeID;
  TITVColumn* FColumn;
  int32_t FColumnIndex;
  TWinControl* FControl = nullptr;
};

// The class reference of an editor class E (its metadata and a maker).
template <class E>
TITVCellEditorClass CellEditorClassOf() {
  return {E::StaticClass(), [](TObject* nodeID, TInteractiveTreeView* view, TITVColumn* column) -> TITVCellEditor* {
            return new E(nodeID, view, column);
          }};
}

// The text editor: a borderless one-line edit. A cell longer than cMaxEditableCellLength is shown
// read-only as the translated "Contenu trop long" and its value is kept untouched.
class TITVTextCellEditor : public TITVCellEditor {
  VT_CLASS(TITVTextCellEditor, TITVCellEditor)
 public:
  using TITVCellEditor::TITVCellEditor;
  void CreateControl(int32_t ppi) override;
  void ReleaseControl() override;
  String ControlText() override;
  const String& UnTrimmedText() const { return FUnTrimmedText; }

 private:
  String FUnTrimmedText;
};
inline constexpr int32_t cMaxEditableCellLength = 16000;

// The combo editor: a fast combo box over a copy of the column's Items; a cell text that is not
// among them is inserted as item 0 and selected.
class TITVTextComboEditor : public TITVCellEditor {
  VT_CLASS(TITVTextComboEditor, TITVCellEditor)
 public:
  using TITVCellEditor::TITVCellEditor;
  void CreateControl(int32_t ppi) override;
  void ReleaseControl() override;
  String ControlText() override;
};

// The date editor: a date edit with a drop-down calendar, "dd/mm/yyyy"; a cell that does not read
// as a date opens empty, and an empty edit stores an empty text.
class TITVDateEditor : public TITVCellEditor {
  VT_CLASS(TITVDateEditor, TITVCellEditor)
 public:
  using TITVCellEditor::TITVCellEditor;
  void CreateControl(int32_t ppi) override;
  void ReleaseControl() override;
  String ControlText() override;
};

// The check-box editor: a "97" check box, ticked when the cell reads as true (first letter one of
// "YyOo1TtVvJjDd"); it stores "Y" or "N".
class TITVCheckBoxEditor : public TITVCellEditor {
  VT_CLASS(TITVCheckBoxEditor, TITVCellEditor)
 public:
  using TITVCellEditor::TITVCellEditor;
  void CreateControl(int32_t ppi) override;
  void ReleaseControl() override;
  String ControlText() override;
};

// The controls of the editors. Each keeps a link to its editor (Editor), cleared before the
// control is freed; while it is null the control's notifications do nothing.
class TITV_TextEdit : public TCustomEdit {
  VT_CLASS(TITV_TextEdit, TCustomEdit)
 public:
  explicit TITV_TextEdit(TComponent* owner);
  TITVCellEditor* Editor = nullptr;
  void KeyDown(uint16_t& key, TShiftState shift) override;
  void KeyUp(uint16_t& key, TShiftState shift) override;
  // The wheel scrolls the view, which takes the focus (and so ends the edit).
  bool DoMouseWheel(TShiftState shift, int32_t wheelDelta, TPoint mousePos) override;
  void WndProc(TMessage& message) override;
  QWidget* NativeWidget() const { return Widget(); }
};

class TITV_TextComboEdit : public TFastComboBox {
  VT_CLASS(TITV_TextComboEdit, TFastComboBox)
 public:
  explicit TITV_TextComboEdit(TComponent* owner) : TFastComboBox(owner) {}
  TITVCellEditor* Editor = nullptr;
  void KeyUp(uint16_t& key, TShiftState shift) override;
  // Focus lost to the open drop-down list commits nothing.
  void WndProc(TMessage& message) override;
};

class TITV_CheckBoxEdit : public TCheckBox97 {
  VT_CLASS(TITV_CheckBoxEdit, TCheckBox97)
 public:
  explicit TITV_CheckBoxEdit(TComponent* owner) : TCheckBox97(owner) {}
  TITVCellEditor* Editor = nullptr;
  void KeyUp(uint16_t& key, TShiftState shift) override;
  void WndProc(TMessage& message) override;
};

// A date edit (Qt's, with its calendar pop-up); date 0 (30/12/1899) is its empty state, shown
// blank; dates before it are dates like any other.
class TITV_DateEdit : public TWinControl {
  VT_CLASS(TITV_DateEdit, TWinControl)
 public:
  explicit TITV_DateEdit(TComponent* owner);
  TITVCellEditor* Editor = nullptr;
  // The date part of the value; 0 when empty.
  TDateTime Date() const;
  void SetDate(TDateTime v);
  void KeyUp(uint16_t& key, TShiftState shift) override;
  // Tab never reaches the date edit's own key handling.
  void KeyDown(uint16_t& key, TShiftState shift) override;
  void KeyPress(Char& key) override;
  void WndProc(TMessage& message) override;
  QDateEdit* DateEdit() const;

 protected:
  QWidget* CreateWidget() override;
};

// The editing code of the controls: WM_GETDLGCODE asks for arrows, Tab and characters.
inline constexpr int64_t cITVEditorDlgCode = 0x83;

}  // namespace vt
