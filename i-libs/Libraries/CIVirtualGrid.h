// CIVirtualGrid: the virtual grid, a custom-drawn list whose rows are plain objects in memory.
//
// The row model: a cell (`TIVirtualGridCell`: caption, 64-bit data, image index), a line
// (`TIVirtualGridLine`: cells by column index, tag, marks, links to its neighbours), the line
// list of one grid (`TIVirtualGridLines`) and the grid column (`TIVGColumn`). Cell data is
// stored lazily: a cell that holds only a caption shares one read-only record. Every change
// reaches the grid through Changed; between BeginUpdate and EndUpdate the changes are collected
// and reported once.
//
// The control: `TIVirtualGrid` is a tree view whose rows are the lines of its list, walked through
// the node cursor `TATBVirtualGrid` (every line a node of depth 0 below an invisible root; a node
// ID is the line itself) and painted through `TIVGRowRenderInformation`, which routes the cells
// to the grid's drawing events. Sorting reorders the lines in place with stable merge sorts.
//
// Main thread only; a grid's construction and destruction take the unit's process-wide lock.
#pragma once

#include <functional>

#include "Libraries/CInteractiveTreeView.h"
#include "Libraries/XClasses.h"
#include "Libraries/XCollections.h"
#include "Libraries/XLists.h"

namespace vt {

// ---- enumerations

enum TIVirtuaGridChangeStyle { csStructure };
using TIVirtuaGridChangeStyles = uint8_t;
constexpr TIVirtuaGridChangeStyles ChangeStyleBit(TIVirtuaGridChangeStyle s) {
  return static_cast<TIVirtuaGridChangeStyles>(1u << s);
}

enum TIVGLineState { ivglsSelected, ivglsCut, ivglsVisible };
using TIVGLineStates = uint8_t;
constexpr TIVGLineStates LineStateBit(TIVGLineState s) { return static_cast<TIVGLineStates>(1u << s); }

// The states of a painted cell; bit 0 (csSelected) for a selected line.
using TIVGCellStates = uint8_t;
constexpr TIVGCellStates kCellSelected = 1;

struct TIVirtualGridCellData {
  int64_t Data = 0;
  int32_t ImageIndex = -1;
};
// Data 0, image index -1: what every cell reads until it gets a value of its own.
extern const TIVirtualGridCellData DefaultCellData;

class TIVirtualGrid;
class TIVirtualGridLine;
class TIVirtualGridLines;
class TIVGColumn;

// ---- cell

class TIVirtualGridCell : public TVirtualConstructedObject {
  VT_CLASS(TIVirtualGridCell, TVirtualConstructedObject)
 public:
  TIVirtualGridCell() = default;
  static TIVirtualGridCell* CreateOwned(TIVirtualGridLine* owner);
  ~TIVirtualGridCell() override;

  TIVirtualGridLine* Owner() const { return FOwner; }
  const String& Caption() const { return FCaption; }
  void SetCaption(const String& v);
  // The caption's position in the column's Items (-1 without a column or when absent); writing
  // picks the item, or empties the caption for a negative index or without a column.
  int32_t CaptionItemIndex() const;
  void SetCaptionItemIndex(int32_t v);
  int64_t Data() const { return FCellData->Data; }
  void SetData(int64_t v);
  TID64 DataAsID64() const { return TID64{Data()}; }
  void SetDataAsID64(TID64 v) { SetData(v.ID); }
  int32_t ImageIndex() const { return FCellData->ImageIndex; }
  void SetImageIndex(int32_t v);
  // True once the cell holds a data record of its own.
  bool HasPrivateData() const { return FCellData != &DefaultCellData; }

  virtual void Changed();
  // The cell's position in its line (linear search), -1 without a line.
  int CellIndex() const;
  // The column of the line's grid at CellIndex, or null.
  TIVGColumn* CellColumn() const;

  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;

 private:
  friend class TIVirtualGridLine;
  friend class TATBVirtualGrid;
  TIVirtualGridCellData* PrivateData();
  TIVirtualGridLine* FOwner = nullptr;
  String FCaption;
  TIVirtualGridCellData* FCellData = const_cast<TIVirtualGridCellData*>(&DefaultCellData);
};

// ---- line

class TIVirtualGridLine : public TVirtualConstructedObject {
  VT_CLASS(TIVirtualGridLine, TVirtualConstructedObject)
 public:
  TIVirtualGridLine() = default;
  // A line of the list, with room for as many cells as the list's grid has columns.
  static TIVirtualGridLine* CreateOwned(TIVirtualGridLines* owner);
  // Never raises: a line that still has an owner is an internal error, logged as an "ERR" line.
  ~TIVirtualGridLine() override;

  TIVirtualGridLines* Owner() const { return FOwner; }
  TIVirtualGridLine* PrevLine() const { return FPrevLine; }
  TIVirtualGridLine* NextLine() const { return FNextLine; }
  bool Selected() const { return (FLineStates & LineStateBit(ivglsSelected)) != 0; }
  void SetSelected(bool v);
  bool Cut() const { return (FLineStates & LineStateBit(ivglsCut)) != 0; }
  void SetCut(bool v);
  bool Visible() const { return (FLineStates & LineStateBit(ivglsVisible)) != 0; }
  void SetVisible(bool v);
  String CommaText() const;
  void SetCommaText(const String& v);
  TObject* Data() const { return FData; }
  void SetData(TObject* v) { FData = v; }
  int32_t StateIndex() const { return FStateIndex; }
  void SetStateIndex(int32_t v);
  int64_t Tag() const { return FTag; }
  void SetTag(int64_t v) { FTag = v; }
  TID64 TagAsID64() const { return TID64{FTag}; }
  void SetTagAsID64(TID64 v) { FTag = v.ID; }
  int32_t StateTag() const { return FStateTag; }
  void SetStateTag(int32_t v) { FStateTag = v; }

  // The cell at a column index, made (with nil entries before it) when missing; no notification.
  // Exception "Indice de colonne invalide %d" for a negative index.
  TIVirtualGridCell* GetCell(int index);
  TIVirtualGridCell* Cells(int index) { return GetCell(index); }
  // The cell at the index without making it (null when missing or out of range).
  TIVirtualGridCell* CellIfAny(int index) const;
  String CellCaption(int index) const;
  void SetCellCaption(int index, const String& v);
  int64_t CellData(int index) const;
  void SetCellData(int index, int64_t v);
  int32_t CellImageIndex(int index) const;
  void SetCellImageIndex(int index, int32_t v);
  // Entries of the cell list, nil ones included.
  int Count() const { return FCellsList.Count(); }
  void Clear();

  virtual void Changed();
  void PropagateOwner();
  TIVirtualGrid* VirtualGrid() const;
  // The position in the list (O(1) while the cached position holds), -1 without an owner.
  int Index() const;
  bool IsFirstLine() const { return FPrevLine == nullptr; }
  bool IsLastLine() const { return FNextLine == nullptr; }
  TIVirtualGridLine* NextVisibleLine() const;
  TIVirtualGridLine* PrevVisibleLine() const;
  bool IsFirstVisibleLine() const;
  bool IsLastVisibleLine() const;

  void Assign(TPersistent* source) override;
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;

 private:
  friend class TIVirtualGridLines;
  friend class TIVirtualGridCell;
  friend class TATBVirtualGrid;
  TIVirtualGridLines* FOwner = nullptr;
  TSimpleObjectList<TIVirtualGridCell> FCellsList;
  TObject* FData = nullptr;
  int64_t FTag = 0;
  int32_t FStateTag = 0;
  int32_t FStateIndex = 0;
  TIVGLineStates FLineStates = LineStateBit(ivglsVisible);
  TIVirtualGridLine* FNextLine = nullptr;
  TIVirtualGridLine* FPrevLine = nullptr;
  mutable int32_t FIndexCache = 0;
};

// ---- line list

class TIVirtualGridLines : public TLoadSaveAble {
  VT_CLASS(TIVirtualGridLines, TLoadSaveAble)
 public:
  TIVirtualGridLines() { NoteStructureChange(); }
  static TIVirtualGridLines* CreateOwned(TIVirtualGrid* owner);
  ~TIVirtualGridLines() override;

  TIVirtualGrid* Owner() const { return FOwner; }
  void BeginUpdate() { ++FUpdateState; }
  void EndUpdate();
  bool Updating() const { return FUpdateState > 0; }
  // Nothing without a grid. During an update the styles are collected; outside one, a structure
  // change clears the grid's hit areas, then the paint bitmap is invalidated.
  void Changed(TIVirtuaGridChangeStyles styles);
  // A line's selected or cut mark changed: the same, except that the grid may keep the pixels of
  // the lines whose marks stayed (InvalidateBitmapKeepingPixels) unless the update changed more.
  void MarksChanged();

  TIVirtualGridLine* Add();
  // Exception "Line index out of bound (%d)" outside 0 .. Count - 1.
  TIVirtualGridLine* Lines(int index) const;
  TIVirtualGridLine* operator[](int index) const { return Lines(index); }
  TIVirtualGridLine* First() const;
  TIVirtualGridLine* Last() const;
  int Count() const { return FLines.Count(); }
  // 0 clears; a smaller count detaches and frees the lines past it (in one update), a larger one
  // appends lines.
  void SetCount(int n);
  int SelectedCount() const { return FSelectedCount; }
  // Both lines must be in this list (an assertion fails otherwise).
  void Exchange(TIVirtualGridLine* line1, TIVirtualGridLine* line2);
  void SelectAll();
  void SelectNone();
  void CutNone();
  void CutSelection();
  // The line stops being selected, and stops being the grid's selected or top line.
  void DetachLine(TIVirtualGridLine* line);
  void Clear();
  void AdoptLines();
  // Rebuilds the links and every line's cached position from the list order.
  void RelinkLines();
  // The list in display order, for sorting; taking it counts as a change of the structure.
  TObjectList* LineList() {
    NoteStructureChange();
    return &FLines;
  }
  const TObjectList& ConstLineList() const { return FLines; }
  // A number that changes whenever lines may have been added, removed, reordered, shown, hidden
  // or given other cells: never 0, and never the same for two states of two lists, so a view
  // may keep what it derived from the lines while the number stays.
  uint64_t StructureVersion() const { return FStructureVersion; }

  void Assign(TPersistent* source) override;
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;

 private:
  friend class TIVirtualGridLine;
  friend class TIVirtualGridCell;
  friend class TIVirtualGrid;
  friend class TATBVirtualGrid;
  void FreeLine(TIVirtualGridLine* line);
  // Makes a line and puts it last, linked to the one before; nothing changes when it is refused.
  TIVirtualGridLine* AppendLine();
  void NoteStructureChange();
  TIVirtualGrid* FOwner = nullptr;
  TObjectList FLines;
  int32_t FUpdateState = 0;
  int32_t FSelectedCount = 0;
  TIVirtuaGridChangeStyles FChanges = 0;
  // During an update: some change other than a mark, or only marks.
  bool FChangedBeyondMarks = false;
  bool FMarksChanged = false;
  uint64_t FStructureVersion = 0;
  // Counts the cells made and freed on the lines: a sort that holds the lines' cells starts again
  // on the cells read from the lines once it moves.
  void NoteCellsChange() { ++FCellsVersion; }
  uint64_t FCellsVersion = 0;
  // Counts the lines freed (each also counts as a change of the cells).
  uint64_t FFreedLines = 0;
};

// ---- column

using TIVGDrawCellEvent = std::function<void(TIVirtualGrid* sender, TCanvas* canvas, const TRect& cellRect,
                                             TIVirtualGridCell* gridCell, TIVGCellStates cellStates)>;
using TIVGCellCompare = std::function<int(TIVirtualGridCell* cellA, TIVirtualGridCell* cellB)>;
using TIVGCellNeedTextEvent = std::function<void(TIVirtualGrid* sender, TIVirtualGridCell* gridCell, String& cellText)>;

class TIVGColumn : public TITVColumn {
  VT_CLASS(TIVGColumn, TITVColumn)
 public:
  explicit TIVGColumn(TCollection* collection) : TITVColumn(collection) {}

  const TIVGDrawCellEvent& OnDrawCell() const { return FOnDrawCell; }
  void SetOnDrawCell(TIVGDrawCellEvent v);
  const TIVGDrawCellEvent& OnDrawCellContent() const { return FOnDrawCellContent; }
  void SetOnDrawCellContent(TIVGDrawCellEvent v);
  const TIVGCellCompare& OnCellCompare() const { return FOnCellCompare; }
  // Makes the column's sort kind iskCustom.
  void SetOnCellCompare(TIVGCellCompare v);
  const TIVGCellNeedTextEvent& OnCellNeedText() const { return FOnCellNeedText; }
  void SetOnCellNeedText(TIVGCellNeedTextEvent v);

  void Assign(TPersistent* source) override;

 private:
  TIVGDrawCellEvent FOnDrawCell;
  TIVGDrawCellEvent FOnDrawCellContent;
  TIVGCellCompare FOnCellCompare;
  TIVGCellNeedTextEvent FOnCellNeedText;
};

// ---- sort keys

class TIVGLineSortHelper : public TObject {
  VT_CLASS(TIVGLineSortHelper, TObject)
 public:
  int32_t ColumnIndex = 0;
  double NeedNumeric(TIVirtualGridLine* line) const;
  double NeedDateTime(TIVirtualGridLine* line) const;
  String NeedHTMLText(TIVirtualGridLine* line) const;
  double NeedHTMLNumeric(TIVirtualGridLine* line) const;
};

// ---- the node cursor over a line list

class TATBVirtualGrid : public TAbstractTreeBrowser {
  VT_CLASS(TATBVirtualGrid, TAbstractTreeBrowser)
 public:
  explicit TATBVirtualGrid(TIVirtualGridLines* lines);
  ~TATBVirtualGrid() override;

  TIVirtualGridLines* ILines() const { return FLines; }
  TIVirtualGridLine* ILine() const { return FLine; }

  String GetNodeSubItem(int index) override;
  int GetNodeSubImageIndex(int index) override;
  String GetNodeColumnText(TObject* nodeID, int columnIndex) override;
  int SortCompareText(TObject* id1, TObject* id2) override;
  int SortCompareTag(TObject* id1, TObject* id2) override;
  int SortCompareData(TObject* id1, TObject* id2) override;
  int SortCompareCustom(TObject* id1, TObject* id2) override;
  int SortCompareImageIndex(TObject* id1, TObject* id2) override;
  void PushCurrentNode() override;
  // Null on an empty stack.
  void PopCurrentNode() override;
  void GoToTopNode() override;
  void GoToNode(TObject* nodeID) override;
  bool HasNextSibling() override;
  void GoToNextSibling() override;
  bool HasPrevSibling() override;
  void GoToPrevSibling() override;
  int GoToNextVisible() override;
  bool NodeExists(TObject* nodeID) override;
  TObject* NodeID() override { return FLine; }
  int NodeDepth() override { return 0; }
  String NodeName() override;
  String NodeHint() override;
  TObject* NodeData() override;
  int64_t NodeTag() override;
  TStrings* NodeSubItems() override;
  bool NodeHidden() override;
  int NodeImageIndex() override;
  int NodeStateIndex() override;
  bool GetNodeSelected() override;
  void SetNodeSelected(bool value) override;
  int SelectedCount() override;
  void SelectNone() override;
  void SelectAll() override;
  bool GetNodeCut() override;
  void SetNodeCut(bool value) override;
  void CutNone() override;
  void CutSelection() override;
  void SetNodeName(const String& text) override;
  bool SetNodeSubItem(int index, const String& text) override;
  void EnumerateVisibleNodes(TObjectList* dest) override;
  // The line list's StructureVersion.
  uint64_t VisibleNodesVersion() override;
  bool CanSort() override { return true; }
  void Sort(int columnIndex, TITVSortKind sortKind, TITVSortOptions options) override;
  void SwapNodes(TObject* id1, TObject* id2) override;

 private:
  // The line of the list with this ID (pointers compared against the list, searched outward from
  // where the last one was found: the view asks for its top, selected and hover lines), or null.
  TIVirtualGridLine* Find(TObject* nodeID) const;
  TIVGColumn* SortColumn() const;
  TIVirtualGridLines* FLines;
  TIVirtualGridLine* FLine = nullptr;
  mutable int FFindHint = 0;
  std::vector<TIVirtualGridLine*> FLineStack;
  TXStringList* FSubItems;
};

// ---- the control

using TCellClickEvent = std::function<void(TObject* sender, int32_t aLine, int32_t aCol)>;
using TIVGDrawCellForeColorEvent =
    std::function<void(TIVirtualGrid* sender, TIVirtualGridCell* gridCell, TIVGCellStates cellStates, TColor& foreColor)>;
using TIVGDrawCellBackColorEvent =
    std::function<void(TIVirtualGrid* sender, TIVirtualGridCell* gridCell, TIVGCellStates cellStates, TColor& backColor)>;
using TIVGDrawCellFontEvent =
    std::function<void(TIVirtualGrid* sender, TIVirtualGridCell* gridCell, TIVGCellStates cellStates, TFont* font)>;
using TCellEditingEvent = std::function<void(TIVirtualGrid* sender, TIVirtualGridCell* gridCell, bool& allow)>;
using TCellEditedEvent = std::function<void(TIVirtualGrid* sender, TIVirtualGridCell* gridCell)>;
using TIVGLineEvent = std::function<String(TIVirtualGrid* sender, TIVirtualGridLine* gridLine)>;

class TIVirtualGrid : public TInteractiveTreeView {
  VT_CLASS(TIVirtualGrid, TInteractiveTreeView)
 public:
  explicit TIVirtualGrid(TComponent* owner);
  ~TIVirtualGrid() override;

  void Assign(TPersistent* source) override;
  void Clear();
  void BeginUpdate() override;
  void EndUpdate() override;

  TIVirtualGridLines* Lines() const { return FLines; }
  int32_t RowCount() const { return FLines->Count(); }
  void SetRowCount(int32_t v) { FLines->SetCount(v); }
  TIVirtualGridLine* SelectedLine() const;
  void SetSelectedLine(TIVirtualGridLine* line);
  int32_t SelectedIndex() const;
  // An index outside 0 .. Count - 1 selects nothing.
  void SetSelectedIndex(int32_t index);
  TIVirtualGridLine* TopLine() const;
  void SetTopLine(TIVirtualGridLine* line);
  int32_t TopLineIndex() const;
  const String& Caption() const { return FCaption; }
  void SetCaption(const String& v) { FCaption = v; }
  String LineHint(TIVirtualGridLine* line);
  TIVGColumn* Column(int index) const { return static_cast<TIVGColumn*>(Columns()->GetItems(index)); }

  TCellClickEvent OnCellClick;
  TCellClickEvent OnCellDblClick;
  TIVGDrawCellForeColorEvent OnDrawCellForeColor;
  TIVGDrawCellBackColorEvent OnDrawCellBackColor;
  TIVGDrawCellFontEvent OnDrawCellFont;
  TCellEditingEvent OnEditing;
  TCellEditedEvent OnEdited;
  TIVGLineEvent OnNeedLineHint;

  TCollectionItemClass ColumnClass() const override;
  TITVRowRenderInformationClass RowRenderInformationClass() const override;
  using TInteractiveTreeView::DoCellClick;
  using TInteractiveTreeView::DoCellDblClick;
  void DoCellClick(TObject* nodeID, int32_t columnIndex) override;
  void DoCellDblClick(TObject* nodeID, int32_t columnIndex) override;
  void CanEditCell(TObject* nodeID, TITVColumn* column, bool& allow) override;
  void CellEdited(TObject* nodeID, TITVColumn* column) override;
  virtual void DoCellClick(int32_t lineIndex, int32_t columnIndex);
  virtual void DoCellDblClick(int32_t lineIndex, int32_t columnIndex);

 private:
  TIVirtualGridLines* FLines = nullptr;
  TATBVirtualGrid* FAdapter = nullptr;
  String FCaption;
};

// ---- the row painter

class TIVGRowRenderInformation : public TITVRowRenderInformation {
  VT_CLASS(TIVGRowRenderInformation, TITVRowRenderInformation)
 public:
  using TITVRowRenderInformation::TITVRowRenderInformation;
  TColor DefaultCellBackgroundColor(int32_t rank) override;
  TColor DefaultCellForeColor(int32_t rank, TColor defaultColor) override;
  void SetupCellFont(int32_t rank, TColor defaultColor) override;
  void PaintCell(int32_t rank, const String& text, int32_t imageIndex) override;

 private:
  TIVirtualGrid* Grid() const { return static_cast<TIVirtualGrid*>(FTreeView); }
  TIVirtualGridLine* CurrentLine() const;
  // The current line's cell for the column at the rank (made when missing), or null.
  TIVirtualGridCell* CurrentCell(int32_t rank, TIVGColumn** column) const;
  TIVGCellStates CurrentStates() const;
};

// Unit start-up: the process-wide lock and the class registrations.
void InitCIVirtualGrid();
void FiniCIVirtualGrid();

}  // namespace vt
