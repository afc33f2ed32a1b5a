/*
 * Holds the data, sorting and painting of a flat grid shown through a tree view. The grid owns a
 * list of lines, each line owns a sparse list of cells, and a node cursor presents the lines to
 * the view as sibling nodes whose IDs are the line pointers. A change to a cell climbs from cell
 * to line to list, which either repaints the grid or holds the change back until the outermost
 * EndUpdate. Lines are kept twice, as a list and as previous/next links with cached positions, so
 * code that reorders the list directly must call RelinkLines afterwards. Version counters on the
 * list tell cached views and a running custom sort that lines or cells have changed.
 */
#include "Libraries/CIVirtualGrid.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "Libraries/Strings.h"
#include "Libraries/UDateTime.h"
#include "Libraries/UHTMLTools.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Exceptions.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE(TIVirtualGridCell, TVirtualConstructedObject)
VT_IMPLEMENT_CLASS_CREATE(TIVirtualGridLine, TVirtualConstructedObject)
VT_IMPLEMENT_CLASS_CREATE(TIVirtualGridLines, TLoadSaveAble)
VT_IMPLEMENT_CLASS(TIVGColumn, TITVColumn)
VT_IMPLEMENT_CLASS(TIVGLineSortHelper, TObject)
VT_IMPLEMENT_CLASS(TATBVirtualGrid, TAbstractTreeBrowser)
VT_IMPLEMENT_CLASS(TIVirtualGrid, TInteractiveTreeView)
VT_IMPLEMENT_CLASS(TIVGRowRenderInformation, TITVRowRenderInformation)

const TIVirtualGridCellData DefaultCellData{0, -1};

namespace {

// Grids are built and freed under one process-wide lock.
std::recursive_mutex& GridLock() {
  // Built at the first call, which the language makes thread-safe. The mutex is recursive so that
  // a thread already building or freeing a grid can build or free another inside it without
  // blocking itself.
  static std::recursive_mutex lock;
  return lock;
}

// CaptionRef returns this by reference, so it has to outlive every call; a local empty string
// would leave the caller with a dangling reference.
const String kEmpty;

// How many items ahead of a merge's front the custom sort fetches a cell, then its data record
// (read through the cell fetched before).
constexpr int kCellAheadFar = 8;
constexpr int kCellAheadNear = 4;

// The caption of a line's cell without copying it (the empty text for a missing cell).
const String& CaptionRef(const TIVirtualGridLine* line, int index) {
  // The result refers to the cell's own text, so it holds only while that cell exists and its
  // caption is left alone. Nothing is created for a missing cell.
  const TIVirtualGridCell* cell = line->CellIfAny(index);
  return cell ? cell->Caption() : kEmpty;
}

// An unchecked cast: the caller must already know that the object is a line, as the items of a
// line list are.
TIVirtualGridLine* AsLine(TObject* o) { return static_cast<TIVirtualGridLine*>(o); }

// A stable sort of the list by a key made once per line, compared three-way by compare (the same
// order as comparing the lines, without reaching each line's cell at every comparison).
template <class Key>
struct TSortEntry {
  // The item travels with its key, so the sort moves both together and the list can be refilled
  // from the entries in their final order.
  Key K;
  TObject* Item;
};

// ahead, when given, is StableMergeSort's (on the entries).
template <class Key, class KeyOf, class Compare, class Ahead = stable_sort_detail::TNothingAhead>
void SortByKey(TObjectList* list, const KeyOf& keyOf, const Compare& compare, bool ascending, const Ahead& ahead = {}) {
  using TEntry = TSortEntry<Key>;
  // The entries and the sort's buffer in one block: a sort repeated on the same lines then gets
  // back the memory the last one freed instead of pages the system must fault in again.
  const int count = list->Count();
  // The second part is the merge buffer, half the count rounded up: 5 lines take 5 entries and 3
  // of buffer, 8 in all. The buffer starts at entries.data() + count.
  std::vector<TEntry> entries(static_cast<size_t>(count) + static_cast<size_t>(count + 1) / 2);
  // Keys are all made before the first comparison, so keyOf runs once per line however many
  // comparisons follow.
  for (int i = 0; i < count; ++i) entries[static_cast<size_t>(i)] = TEntry{keyOf(AsLine(list->Items(i))), list->Items(i)};
  StableMergeSort(
      entries.data(), count, [&compare](const TEntry& a, const TEntry& b) { return compare(a.K, b.K); }, ascending,
      entries.data() + count, ahead);
  // The list is written only after the sort has finished. If compare throws, the list still has
  // its first order, and the restart of the custom sort in TATBVirtualGrid::Sort relies on that.
  for (int i = 0; i < count; ++i) list->SetItems(i, entries[static_cast<size_t>(i)].Item);
}

template <class KeyOf>
void SortByInt64Key(TObjectList* list, const KeyOf& keyOf, bool ascending) {
  // Compares instead of subtracting, because the difference of two int64_t values can overflow and
  // would not fit the int result.
  SortByKey<int64_t>(list, keyOf, [](int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }, ascending);
}

template <class T>
int ThreeWay(T a, T b) {
  // Also works on bool, where false comes before true: CompareCustomCells passes "has a cell" for
  // each side, so missing against present gives -1 and two missing cells give 0.
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The custom order of two lines' cells in the sort column: the column's handler when both lines
// have a cell there; a line without one goes before a line with one; with no handler, or no cell
// on either side, the lines are equal.
int CompareCustomCells(const TIVGCellCompare& handler, TIVirtualGridCell* a, TIVirtualGridCell* b) {
  if (!handler) return 0;
  if (a && b) return handler(a, b);
  return ThreeWay(a != nullptr, b != nullptr);
}

void CheckColumnIndex(int index) {
  // Only negative indexes are refused. An index past the last cell is valid, since GetCell
  // lengthens the line to reach it.
  if (index < 0) throw Exception(Format(u"Indice de colonne invalide %d", {TVarRec(index)}));
}

}  // namespace

// ---- cell

TIVirtualGridCell* TIVirtualGridCell::CreateOwned(TIVirtualGridLine* owner) {
  auto* cell = new TIVirtualGridCell();
  cell->FOwner = owner;
  // A new cell counts as a cell change, which is how a custom sort notices that its handler
  // created one while cell pointers were being held.
  if (owner && owner->FOwner) owner->FOwner->NoteCellsChange();
  return cell;
}

TIVirtualGridCell::~TIVirtualGridCell() {
  // Freeing a cell is noted for the same reason as creating one. When a whole line goes, FreeLine
  // has already noted the change and cleared the line's owner, so the cells of that line skip
  // this.
  if (FOwner && FOwner->FOwner) FOwner->FOwner->NoteCellsChange();
  // Without private data the pointer does not belong to this cell, so it must not be deleted.
  if (HasPrivateData()) delete FCellData;
}

TIVirtualGridCellData* TIVirtualGridCell::PrivateData() {
  // A cell gets its own record at the first write that needs one, starting from data 0 and image
  // -1, the values it reported before. Writers must come through here and not write through
  // FCellData directly.
  if (!HasPrivateData()) FCellData = new TIVirtualGridCellData{0, -1};
  return FCellData;
}

void TIVirtualGridCell::SetCaption(const String& v) {
  // Setting the same text again must cost nothing: Changed would raise the structure version and
  // repaint the grid.
  if (v == FCaption) return;
  FCaption = v;
  Changed();
}

void TIVirtualGridCell::SetData(int64_t v) {
  // Comparing first also saves memory: writing 0 to a cell that has no record of its own returns
  // here and allocates nothing. SetImageIndex does the same for -1.
  if (v == Data()) return;
  PrivateData()->Data = v;
  Changed();
}

void TIVirtualGridCell::SetImageIndex(int32_t v) {
  if (v == ImageIndex()) return;
  PrivateData()->ImageIndex = v;
  Changed();
}

void TIVirtualGridCell::Changed() {
  // The line passes this on as a structure change, so even a new caption clears the view's
  // interactive areas and renews the structure version.
  if (FOwner) FOwner->Changed();
}

// A cell does not store its position, so this searches the line from the start. Avoid it in loops
// over many cells.
int TIVirtualGridCell::CellIndex() const { return FOwner ? FOwner->FCellsList.IndexOf(this) : -1; }

TIVGColumn* TIVirtualGridCell::CellColumn() const {
  TIVirtualGrid* grid = FOwner ? FOwner->VirtualGrid() : nullptr;
  if (!grid) return nullptr;
  const int index = CellIndex();
  // Cells and columns are matched by position alone. A line may hold more cells than the grid has
  // columns, and the extra ones have no column.
  if (index < 0 || index >= grid->Columns()->Count()) return nullptr;
  return dynamic_cast<TIVGColumn*>(grid->Columns()->GetItems(index));
}

int32_t TIVirtualGridCell::CaptionItemIndex() const {
  TIVGColumn* column = CellColumn();
  // -1 stands for no column, for a column without items and, through IndexOf, for a caption that
  // is not among the items.
  if (!column || !column->HasItems()) return -1;
  return column->Items()->IndexOf(FCaption);
}

void TIVirtualGridCell::SetCaptionItemIndex(int32_t v) {
  TIVGColumn* column = CellColumn();
  // A negative index clears the caption, so the -1 that CaptionItemIndex gives for "none" can be
  // handed back here.
  if (!column || v < 0) {
    SetCaption(String());
    return;
  }
  SetCaption(column->Items()->Strings(v));
}

void TIVirtualGridCell::WriteToFiler(TVirtualWriter* writer) {
  TVirtualConstructedObject::WriteToFiler(writer);
  // ReadFromFiler takes the version and the fields in this same order. A change to the fields
  // needs a new version number and a matching branch in the reader.
  writer->WriteVersion(0);
  writer->WriteString(u"Caption", FCaption);
  writer->WriteInt64(u"Data", Data());
  writer->WriteInt64(u"ImageIndex", ImageIndex());
}

void TIVirtualGridCell::ReadFromFiler(TVirtualReader* reader) {
  TVirtualConstructedObject::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  // Any version but 0 stops the read before a field is touched, because the layout that follows
  // would be unknown.
  if (version != 0) TReadWriteAble::RaiseFilerException(StaticClass(), version);
  FCaption = reader->ReadString(u"Caption");
  // The fields are filled directly, without Changed, so reading a cell raises no repaint. The cell
  // gets its own record here even when the stored values are the defaults.
  TIVirtualGridCellData* data = PrivateData();
  data->Data = reader->ReadInt64(u"Data");
  data->ImageIndex = static_cast<int32_t>(reader->ReadInt64(u"ImageIndex"));
}

// ---- line

TIVirtualGridLine* TIVirtualGridLine::CreateOwned(TIVirtualGridLines* owner) {
  // Owned only once whole: a line refused its cells' room is freed as a line of no list.
  std::unique_ptr<TIVirtualGridLine> line(new TIVirtualGridLine());
  if (TIVirtualGrid* grid = owner ? owner->Owner() : nullptr) line->FCellsList.SetCapacity(grid->Columns()->Count());
  line->FOwner = owner;
  return line.release();
}

TIVirtualGridLine::~TIVirtualGridLine() {
  if (FOwner) {
    // Only the list frees its lines, after taking them back; anything else is a fault of ours.
    CallCrashLogHook(u"ERR", u"TIVirtualGridLine destroyed while its list still holds it", u"CIVirtualGrid");
  }
}

// Finds or creates the cell. The list is first padded with nulls: on a line with 1 cell,
// GetCell(3) adds nulls at 1, 2 and 3, then puts a cell at 3 and leaves 1 and 2 as gaps. Code that
// only reads should use CellIfAny, since creating a cell counts as a cell change.
TIVirtualGridCell* TIVirtualGridLine::GetCell(int index) {
  CheckColumnIndex(index);
  while (FCellsList.Count() <= index) FCellsList.Add(nullptr);
  TIVirtualGridCell* cell = FCellsList.Items(index);
  if (!cell) {
    cell = TIVirtualGridCell::CreateOwned(this);
    FCellsList.SetItem(index, cell);
  }
  return cell;
}

TIVirtualGridCell* TIVirtualGridLine::CellIfAny(int index) const {
  // Past the end and in a gap both give null, so callers treat the two alike and fall back to the
  // default value.
  if (index < 0 || index >= FCellsList.Count()) return nullptr;
  return FCellsList.Items(index);
}

String TIVirtualGridLine::CellCaption(int index) const { return CaptionRef(this, index); }

void TIVirtualGridLine::SetCellCaption(int index, const String& v) {
  CheckColumnIndex(index);
  // Empty text is written only to a cell that already exists. A missing cell already reads as
  // empty, so creating one would only fill a gap.
  if (!v.empty()) {
    GetCell(index)->SetCaption(v);
  } else if (TIVirtualGridCell* cell = CellIfAny(index)) {
    cell->SetCaption(v);
  }
}

int64_t TIVirtualGridLine::CellData(int index) const {
  const TIVirtualGridCell* cell = CellIfAny(index);
  return cell ? cell->Data() : 0;
}

// Unlike an empty caption, a default value written here does create the cell. Assign therefore
// tests for defaults before calling this.
void TIVirtualGridLine::SetCellData(int index, int64_t v) { GetCell(index)->SetData(v); }

int32_t TIVirtualGridLine::CellImageIndex(int index) const {
  const TIVirtualGridCell* cell = CellIfAny(index);
  return cell ? cell->ImageIndex() : -1;
}

void TIVirtualGridLine::SetCellImageIndex(int index, int32_t v) { GetCell(index)->SetImageIndex(v); }

// Removes the cells but keeps the tags and the marks. No change notice is raised from here.
void TIVirtualGridLine::Clear() { FCellsList.Clear(); }

String TIVirtualGridLine::CommaText() const {
  TStringList list;
  // A gap is written as an empty item, so the texts after it keep their column positions when read
  // back.
  for (int i = 0; i < FCellsList.Count(); ++i) list.Add(CaptionRef(this, i));
  return list.CommaText();
}

void TIVirtualGridLine::SetCommaText(const String& v) {
  TStringList list;
  list.SetCommaText(v);
  FCellsList.Clear();
  // An item with empty text creates no cell. Items "a", "" and "c" give cells at 0 and 2 with a
  // gap at 1, made by the padding in GetCell.
  for (int i = 0; i < list.Count(); ++i) SetCellCaption(i, list.Strings(i));
}

void TIVirtualGridLine::SetSelected(bool v) {
  // A hidden line cannot be selected: asking for it works out as false, which also drops a mark
  // that is already there.
  const bool effective = v && Visible();
  // This early return keeps FSelectedCount exact, because the count moves by one only when the
  // mark really flips.
  if (effective == Selected()) return;
  if (effective)
    FLineStates |= LineStateBit(ivglsSelected);
  else
    FLineStates &= static_cast<TIVGLineStates>(~LineStateBit(ivglsSelected));
  // A line of no list has no count to keep and no view to tell, so only its own mark changes.
  if (!FOwner) return;
  FOwner->FSelectedCount += effective ? 1 : -1;
  FOwner->MarksChanged();
}

void TIVirtualGridLine::SetCut(bool v) {
  if (v)
    FLineStates |= LineStateBit(ivglsCut);
  else
    FLineStates &= static_cast<TIVGLineStates>(~LineStateBit(ivglsCut));
  // Cut lines are not counted anywhere, so setting the same value twice does no harm beyond
  // another repaint request.
  if (FOwner) FOwner->MarksChanged();
}

// Hiding a line also takes it out of the selection and moves the view's top off it, so that the
// count and the top ID refer to visible lines.
void TIVirtualGridLine::SetVisible(bool v) {
  if (v == Visible()) return;
  // With no list there is no grid to adjust. Hiding still clears the selected mark, which keeps
  // the rule that a hidden line is not selected.
  if (!FOwner) {
    if (v)
      FLineStates |= LineStateBit(ivglsVisible);
    else
      FLineStates &= static_cast<TIVGLineStates>(~(LineStateBit(ivglsVisible) | LineStateBit(ivglsSelected)));
    return;
  }
  TIVirtualGrid* grid = FOwner->Owner();
  if (v) {
    FLineStates |= LineStateBit(ivglsVisible);
    // A line without a previous one is the first of the list, so showing it makes it the new top;
    // otherwise it would reappear above the visible area.
    if (!FPrevLine && grid) grid->SetTopID(this);
  } else {
    // The top moves on before the line is hidden. With lines A, B (hidden) and C, hiding A makes C
    // the top; if no visible line follows, the top becomes null.
    if (grid && grid->TopID() == this) grid->SetTopID(NextVisibleLine());
    FLineStates &= static_cast<TIVGLineStates>(~LineStateBit(ivglsVisible));
    if (Selected()) {
      FLineStates &= static_cast<TIVGLineStates>(~LineStateBit(ivglsSelected));
      // The count is lowered here because the mark was cleared directly and not through
      // SetSelected. The grid's selected ID is dropped only when no selected line remains.
      if (--FOwner->FSelectedCount == 0 && grid) grid->SetSelectedID(nullptr);
    }
  }
  Changed();
}

void TIVirtualGridLine::SetStateIndex(int32_t v) {
  FStateIndex = v;
  // No structure bit: the row must be painted again, but the set of visible lines stays as it was,
  // so lists cached against the structure version remain valid.
  if (FOwner) FOwner->Changed(0);
}

void TIVirtualGridLine::Changed() {
  if (FOwner) FOwner->Changed(ChangeStyleBit(csStructure));
}

void TIVirtualGridLine::PropagateOwner() {
  // Cells rebuilt from a stream do not go through CreateOwned, so their owner is set here. Without
  // it their changes would not reach the line. Gaps are skipped.
  for (TIVirtualGridCell* cell : FCellsList)
    if (cell) cell->FOwner = this;
}

TIVirtualGrid* TIVirtualGridLine::VirtualGrid() const { return FOwner ? FOwner->Owner() : nullptr; }

int TIVirtualGridLine::Index() const {
  if (!FOwner) return -1;
  const TObjectList& lines = FOwner->FLines;
  // The cached position is trusted only if the list still has this line there. After a deletion or
  // a direct reordering the test fails, and the search below finds the line and renews the cache.
  if (FIndexCache >= 0 && FIndexCache < lines.Count() && lines.Items(FIndexCache) == this) return FIndexCache;
  FIndexCache = lines.IndexOf(this);
  return FIndexCache;
}

TIVirtualGridLine* TIVirtualGridLine::NextVisibleLine() const {
  // Follows the links and not the list, so it is right only while the links match the list order.
  // The cost grows with the run of hidden lines to step over.
  TIVirtualGridLine* line = FNextLine;
  while (line && !line->Visible()) line = line->FNextLine;
  return line;
}

TIVirtualGridLine* TIVirtualGridLine::PrevVisibleLine() const {
  TIVirtualGridLine* line = FPrevLine;
  while (line && !line->Visible()) line = line->FPrevLine;
  return line;
}

bool TIVirtualGridLine::IsFirstVisibleLine() const { return Visible() && !PrevVisibleLine(); }

bool TIVirtualGridLine::IsLastVisibleLine() const { return Visible() && !NextVisibleLine(); }

void TIVirtualGridLine::Assign(TPersistent* source) {
  // The class must match exactly; any other source goes to the inherited Assign. Tags and cells
  // are copied, while the marks and the state index of this line stay its own.
  if (source && source->ClassType() == TIVirtualGridLine::StaticClass()) {
    auto* src = static_cast<TIVirtualGridLine*>(source);
    // Assigning a line to itself must stop here, because Clear below would free the cells about to
    // be copied.
    if (src == this) return;
    FTag = src->FTag;
    FStateTag = src->FStateTag;
    Clear();
    for (int i = 0; i < src->FCellsList.Count(); ++i) {
      const TIVirtualGridCell* cell = src->FCellsList.Items(i);
      // Gaps and default values are not copied, so a sparse source gives a sparse copy. An
      // existing source cell with only default values leaves no cell here.
      if (!cell) continue;
      if (!cell->Caption().empty()) SetCellCaption(i, cell->Caption());
      if (cell->Data() != 0) SetCellData(i, cell->Data());
      if (cell->ImageIndex() != -1) SetCellImageIndex(i, cell->ImageIndex());
    }
    return;
  }
  TVirtualConstructedObject::Assign(source);
}

void TIVirtualGridLine::WriteToFiler(TVirtualWriter* writer) {
  TVirtualConstructedObject::WriteToFiler(writer);
  // The written list has no gaps: a missing cell is written as an empty one.
  for (int i = 0; i < FCellsList.Count(); ++i)
    if (!FCellsList.Items(i)) FCellsList.SetItem(i, TIVirtualGridCell::CreateOwned(this));
  writer->WriteVersion(1);
  FCellsList.WriteToFiler(u"Cells", writer);
  writer->WriteInt64(u"Tag", FTag);
  writer->WriteInt64(u"StateTag", FStateTag);
}

void TIVirtualGridLine::ReadFromFiler(TVirtualReader* reader) {
  TVirtualConstructedObject::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 0 && version != 1) TReadWriteAble::RaiseFilerException(StaticClass(), version);
  // Only cells are rebuilt into the cell list, whatever the stored class names say.
  try {
    FCellsList.ReadFromFiler(u"Cells", reader);
  } catch (...) {
    // Cells read before the failure may remain in the list, so they get their owner before the
    // error goes on.
    PropagateOwner();
    throw;
  }
  PropagateOwner();
  // Data of version 0 ends after the cells. Reading the tags there would consume what follows, so
  // the line keeps the tags it has.
  if (version >= 1) {
    FTag = reader->ReadInt64(u"Tag");
    FStateTag = static_cast<int32_t>(reader->ReadInt64(u"StateTag"));
  }
}

// ---- line list

TIVirtualGridLines* TIVirtualGridLines::CreateOwned(TIVirtualGrid* owner) {
  auto* lines = new TIVirtualGridLines();
  lines->FOwner = owner;
  return lines;
}

TIVirtualGridLines::~TIVirtualGridLines() {
  // The owner is dropped first so that Clear does not call into the grid: with no owner DetachLine
  // returns at once and Changed stops before any repaint.
  FOwner = nullptr;
  Clear();
}

void TIVirtualGridLines::EndUpdate() {
  // Only the call that closes the outermost BeginUpdate goes further, and one call too many is
  // ignored instead of driving the counter below zero.
  if (FUpdateState <= 0 || --FUpdateState != 0) return;
  // If nothing but marks changed, the lighter repaint that keeps the pixels is enough. An update
  // block in which nothing changed is not "marks only" and ends in a full repaint.
  const bool marksOnly = FMarksChanged && !FChangedBeyondMarks;
  FMarksChanged = FChangedBeyondMarks = false;
  if (marksOnly)
    MarksChanged();
  else
    Changed(FChanges);
}

void TIVirtualGridLines::NoteStructureChange() {
  // One counter serves the lists of the whole process, so two lists never share a version number,
  // and a reader that moves to another list cannot mistake it for the old one. It is atomic
  // because lists may be changed on different threads.
  static std::atomic<uint64_t> versions{0};
  FStructureVersion = ++versions;
}

void TIVirtualGridLines::Changed(TIVirtuaGridChangeStyles styles) {
  // Done before the two early returns: code that caches by version must see the change even while
  // repainting is held back or when the list has no grid.
  if (styles & ChangeStyleBit(csStructure)) NoteStructureChange();
  if (!FOwner) return;
  if (FUpdateState > 0) {
    // Styles add up over the update block, and EndUpdate passes them on in a single call, which
    // then resets them.
    FChanges |= styles;
    FChangedBeyondMarks = true;
    return;
  }
  if (styles & ChangeStyleBit(csStructure)) FOwner->ClearInteractiveAreas();
  FOwner->InvalidateBitmap();
  FChanges = 0;
}

void TIVirtualGridLines::MarksChanged() {
  if (!FOwner) return;
  if (FUpdateState > 0) {
    FMarksChanged = true;
    return;
  }
  // For selection and cut marks only. The structure version stays the same, since no line came,
  // went or moved.
  FOwner->InvalidateBitmapKeepingPixels();
  FChanges = 0;
}

TIVirtualGridLine* TIVirtualGridLines::AppendLine() {
  TIVirtualGridLine* line = TIVirtualGridLine::CreateOwned(this);
  // Taken before the new line is added, because afterwards Last would return the new line and it
  // would be linked to itself.
  TIVirtualGridLine* last = Last();
  try {
    FLines.Add(line);
  } catch (...) {
    FreeLine(line);  // the list could not grow: the line was never in it, nor linked
    throw;
  }
  // Links are set only once the list holds the line, so a failed Add leaves the old last line
  // pointing at nothing. No change is raised here; that is left to the caller.
  line->FPrevLine = last;
  if (last) last->FNextLine = line;
  line->FIndexCache = FLines.Count() - 1;
  return line;
}

TIVirtualGridLine* TIVirtualGridLines::Add() {
  TIVirtualGridLine* line = AppendLine();
  Changed(ChangeStyleBit(csStructure));
  return line;
}

TIVirtualGridLine* TIVirtualGridLines::Lines(int index) const {
  if (index < 0 || index >= FLines.Count())
    throw Exception(Format(u"Line index out of bound (%d)", {TVarRec(index)}));
  return AsLine(FLines.Items(index));
}

TIVirtualGridLine* TIVirtualGridLines::First() const { return FLines.Count() ? AsLine(FLines.Items(0)) : nullptr; }

TIVirtualGridLine* TIVirtualGridLines::Last() const {
  return FLines.Count() ? AsLine(FLines.Items(FLines.Count() - 1)) : nullptr;
}

// The one way to free a line. The caller must have taken it out of the list already and cleared
// references to it.
void TIVirtualGridLines::FreeLine(TIVirtualGridLine* line) {
  // These two counters let a custom sort find out that its handler freed lines or cells, whose
  // pointers the sort would otherwise go on using.
  ++FFreedLines;
  NoteCellsChange();
  // Tells the destructor that the list has let go of the line; with an owner still set it would
  // write a crash log entry.
  line->FOwner = nullptr;
  delete line;
}

void TIVirtualGridLines::SetCount(int n) {
  NoteStructureChange();
  // A negative count is treated as zero and empties the list.
  if (n < 0) n = 0;
  if (n == 0) {
    Clear();
    return;
  }
  const int count = FLines.Count();
  if (n < count) {
    // The removed lines stop being selected, top or selected line before they go, so nothing in
    // the view or the count refers to a freed line.
    BeginUpdate();
    for (int i = count - 1; i >= n; --i) DetachLine(AsLine(FLines.Items(i)));
    // Goes from the end so that deleting an item shifts no other, and takes each line out of the
    // list before freeing it.
    for (int i = count - 1; i >= n; --i) {
      TIVirtualGridLine* line = AsLine(FLines.Items(i));
      FLines.Delete(i);
      FreeLine(line);
    }
    // The new last line still points at a freed line, so its link is cut before EndUpdate lets the
    // view run. Item n - 1 exists because n is at least 1 here.
    AsLine(FLines.Items(n - 1))->FNextLine = nullptr;
    EndUpdate();
    return;
  }
  for (int i = count; i < n; ++i) AppendLine();
}

void TIVirtualGridLines::Exchange(TIVirtualGridLine* line1, TIVirtualGridLine* line2) {
  // Both lines must belong to this list. A line of another list would give positions that mean
  // nothing here.
  VT_ASSERT(line1 && line2 && line1->FOwner == this && line2->FOwner == this);
  if (line1 == line2) return;
  const int i = line1->Index(), j = line2->Index();
  VT_ASSERT(i >= 0 && j >= 0);
  FLines.Exchange(i, j);
  // The links of both places and their neighbours follow the new order (neighbours as a pair).
  for (int k : {i - 1, i, i + 1, j - 1, j, j + 1}) {
    // Positions may repeat or fall outside the list. Swapping 0 and 1 gives -1, 0, 1, 0, 1, 2: -1
    // is skipped, and doing 0 and 1 twice has no further effect. Listing both neighbourhoods
    // covers adjacent and distant lines with the same code.
    if (k < 0 || k >= FLines.Count()) continue;
    TIVirtualGridLine* line = AsLine(FLines.Items(k));
    line->FPrevLine = k > 0 ? AsLine(FLines.Items(k - 1)) : nullptr;
    line->FNextLine = k + 1 < FLines.Count() ? AsLine(FLines.Items(k + 1)) : nullptr;
    line->FIndexCache = k;
  }
  Changed(ChangeStyleBit(csStructure));
}

void TIVirtualGridLines::SelectAll() {
  // Goes through SetSelected, which refuses hidden lines and keeps the count, so after this the
  // count equals the number of visible lines.
  for (TObject* o : FLines) AsLine(o)->SetSelected(true);
  Changed(0);
}

void TIVirtualGridLines::SelectNone() {
  // Clears the marks directly and resets the count once, so the repaint is requested a single time
  // and not per line. The grid's selected ID is left as it is.
  for (TObject* o : FLines) AsLine(o)->FLineStates &= static_cast<TIVGLineStates>(~LineStateBit(ivglsSelected));
  FSelectedCount = 0;
  Changed(0);
}

void TIVirtualGridLines::CutNone() {
  for (TObject* o : FLines) AsLine(o)->FLineStates &= static_cast<TIVGLineStates>(~LineStateBit(ivglsCut));
  Changed(0);
}

void TIVirtualGridLines::CutSelection() {
  for (TObject* o : FLines) {
    TIVirtualGridLine* line = AsLine(o);
    // Replaces the earlier cut instead of adding to it: a line that is cut but not selected loses
    // its mark.
    if (line->Selected())
      line->FLineStates |= LineStateBit(ivglsCut);
    else
      line->FLineStates &= static_cast<TIVGLineStates>(~LineStateBit(ivglsCut));
  }
  Changed(0);
}

// Removes what refers to the line (its part of the count, the grid's selected ID and top ID) but
// leaves it in the list. It must run before the line is freed, while the pointer can still be
// followed.
void TIVirtualGridLines::DetachLine(TIVirtualGridLine* line) {
  if (!FOwner || !line) return;
  if (line->Selected()) {
    line->FLineStates &= static_cast<TIVGLineStates>(~LineStateBit(ivglsSelected));
    --FSelectedCount;
  }
  if (FOwner->SelectedID() == line) FOwner->SetSelectedID(nullptr);
  if (FOwner->TopID() == line) FOwner->SetTopID(nullptr);
  Changed(ChangeStyleBit(csStructure));
}

void TIVirtualGridLines::Clear() {
  // An empty list returns without a new version or a repaint, which is why TIVirtualGrid::Clear
  // asks for the repaint itself.
  if (FLines.Count() == 0) return;
  NoteStructureChange();
  if (FOwner) FOwner->SetSelectedID(nullptr);
  BeginUpdate();
  // All lines are detached before the first is freed, so the view holds no ID of a line that is
  // about to go. The list keeps its size during this loop.
  for (TObject* o : FLines) DetachLine(AsLine(o));
  for (int i = FLines.Count() - 1; i >= 0; --i) {
    TIVirtualGridLine* line = AsLine(FLines.Items(i));
    FLines.Delete(i);
    FreeLine(line);
  }
  FSelectedCount = 0;
  EndUpdate();
}

void TIVirtualGridLines::AdoptLines() {
  // For lines that came into the list other than through AppendLine: both the lines and their
  // cells need the owner for changes to reach the grid. The links are RelinkLines' task.
  NoteStructureChange();
  for (TObject* o : FLines) {
    TIVirtualGridLine* line = AsLine(o);
    line->FOwner = this;
    line->PropagateOwner();
  }
}

// Rebuilds links and cached positions from the list, which is the authority on order. It walks
// every line, so call it once after a batch of moves; Exchange mends single swaps itself.
void TIVirtualGridLines::RelinkLines() {
  NoteStructureChange();
  const int n = FLines.Count();
  for (int i = 0; i < n; ++i) {
    TIVirtualGridLine* line = AsLine(FLines.Items(i));
    line->FPrevLine = i > 0 ? AsLine(FLines.Items(i - 1)) : nullptr;
    line->FNextLine = i + 1 < n ? AsLine(FLines.Items(i + 1)) : nullptr;
    line->FIndexCache = i;
  }
}

void TIVirtualGridLines::Assign(TPersistent* source) {
  if (source && source->ClassType() == TIVirtualGridLines::StaticClass()) {
    auto* src = static_cast<TIVirtualGridLines*>(source);
    // Returning here avoids copying each line onto itself.
    if (src == this) return;
    // Lines already here are reused and only the difference is added or removed, so pointers to
    // the first lines stay valid while their content is replaced.
    SetCount(src->Count());
    for (int i = 0; i < src->Count(); ++i) Lines(i)->Assign(src->Lines(i));
    return;
  }
  TLoadSaveAble::Assign(source);
  // After the inherited copy, owners and links are set again from whatever the list now holds.
  AdoptLines();
  RelinkLines();
}

void TIVirtualGridLines::WriteToFiler(TVirtualWriter* writer) {
  TLoadSaveAble::WriteToFiler(writer);
  writer->WriteVersion(0);
  WriteObjectListToFiler(writer, &FLines);
  writer->WriteInt64(u"SelectedCount", FSelectedCount);
}

void TIVirtualGridLines::ReadFromFiler(TVirtualReader* reader) {
  TLoadSaveAble::ReadFromFiler(reader);
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(StaticClass(), version);
  // The old lines go first, since the items read are appended. The version has been accepted by
  // then, so an unknown version leaves the present lines in place.
  Clear();
  try {
    ReadObjectListFromFiler(
        reader, [this](TObject* item) { FLines.Add(item); },
        [this](TObject* item) { static_cast<TIVirtualGridLine*>(item)->FOwner = this; },
        TIVirtualGridLine::StaticClass());
  } catch (...) {
    // Lines read before the failure stay in the list, so they are linked before the error goes on;
    // otherwise walking the visible lines would miss them.
    RelinkLines();
    throw;
  }
  RelinkLines();
  // The marks are not stored, so no line comes back selected: the count follows the marks, while
  // the stored value is still read past.
  (void)reader->ReadInt64(u"SelectedCount");
  FSelectedCount = 0;
  for (TObject* o : FLines)
    if (AsLine(o)->Selected()) ++FSelectedCount;
}

// ---- column

namespace {

// Used by the setters of the drawing and text handlers, whose effect shows only once the grid is
// painted again.
void InvalidateColumnView(TIVGColumn* column) { column->InvalidateBitmap(); }

}  // namespace

void TIVGColumn::SetOnDrawCell(TIVGDrawCellEvent v) {
  FOnDrawCell = std::move(v);
  InvalidateColumnView(this);
}

void TIVGColumn::SetOnDrawCellContent(TIVGDrawCellEvent v) {
  FOnDrawCellContent = std::move(v);
  InvalidateColumnView(this);
}

void TIVGColumn::SetOnCellCompare(TIVGCellCompare v) {
  FOnCellCompare = std::move(v);
  // Installing a compare handler also switches the column to the custom sort, the only kind that
  // calls it. This happens for an empty handler too, and the lines then compare equal.
  SetSortKind(iskCustom);
}

void TIVGColumn::SetOnCellNeedText(TIVGCellNeedTextEvent v) {
  FOnCellNeedText = std::move(v);
  InvalidateColumnView(this);
}

void TIVGColumn::Assign(TPersistent* source) {
  TITVColumn::Assign(source);
  // Handlers are copied only from another column of this class. They go straight into the fields,
  // so SetOnCellCompare does not run and the sort kind is not forced to iskCustom by the copy.
  if (auto* src = dynamic_cast<TIVGColumn*>(source)) {
    FOnDrawCell = src->FOnDrawCell;
    FOnDrawCellContent = src->FOnDrawCellContent;
    FOnCellCompare = src->FOnCellCompare;
    FOnCellNeedText = src->FOnCellNeedText;
  }
}

// ---- sort keys

double TIVGLineSortHelper::NeedNumeric(TIVirtualGridLine* line) const {
  // Text that is not a number, and a missing cell, take the default key 0, so they sort among the
  // real zeros.
  return StrToFloatDefNeutral(CaptionRef(line, ColumnIndex), 0);
}

double TIVGLineSortHelper::NeedDateTime(TIVirtualGridLine* line) const {
  // As with numbers, text that cannot be read as a date gets the key 0.
  return StrToDateTimeLenientDef(CaptionRef(line, ColumnIndex), 0);
}

String TIVGLineSortHelper::NeedHTMLText(TIVirtualGridLine* line) const {
  return StripHTML(CaptionRef(line, ColumnIndex), false);
}

double TIVGLineSortHelper::NeedHTMLNumeric(TIVirtualGridLine* line) const {
  // The markup is stripped before the number is read: a caption of <b>12</b> sorts as 12 and not
  // as the default 0.
  return StrToFloatDefNeutral(NeedHTMLText(line), 0);
}

// ---- node cursor

TATBVirtualGrid::TATBVirtualGrid(TIVirtualGridLines* lines) : FLines(lines), FSubItems(new TXStringList()) {}

// Only the text list belongs to the cursor. The lines are the grid's and outlive the cursor, as
// the grid's destructor frees them after it.
TATBVirtualGrid::~TATBVirtualGrid() { delete FSubItems; }

TIVirtualGridLine* TATBVirtualGrid::Find(TObject* nodeID) const {
  if (!nodeID || !FLines) return nullptr;
  // The ID is only compared as a pointer until the list is seen to hold it, so an ID of a line
  // that has gone gives null without being followed. The last position found serves as the
  // starting hint for the next search.
  const int i = FLines->ConstLineList().IndexOfNear(nodeID, FFindHint);
  if (i < 0) return nullptr;
  FFindHint = i;
  return AsLine(nodeID);
}

// Changes with each structure change of the list, so a caller can keep the visible nodes it
// collected for as long as this number stays the same.
uint64_t TATBVirtualGrid::VisibleNodesVersion() { return FLines ? FLines->StructureVersion() : 0; }

TIVGColumn* TATBVirtualGrid::SortColumn() const {
  TIVirtualGrid* grid = FLines ? FLines->Owner() : nullptr;
  // Null when no sort has set a valid column, when the index is past the columns, or when the
  // column is not of this grid's own class.
  if (!grid || FCurrentSortColumnIndex < 0 || FCurrentSortColumnIndex >= grid->Columns()->Count()) return nullptr;
  return dynamic_cast<TIVGColumn*>(grid->Columns()->GetItems(FCurrentSortColumnIndex));
}

// Sub-items count from the second column, as the first one is the node's name: sub-item 0 is cell
// 1. The image and the setter below shift the index in the same way.
String TATBVirtualGrid::GetNodeSubItem(int index) { return FLine ? FLine->CellCaption(index + 1) : String(); }

int TATBVirtualGrid::GetNodeSubImageIndex(int index) { return FLine ? FLine->CellImageIndex(index + 1) : -1; }

String TATBVirtualGrid::GetNodeColumnText(TObject* nodeID, int columnIndex) {
  // Node IDs given here are lines of this list (the view and the sorts hold no other).
  return nodeID ? AsLine(nodeID)->CellCaption(columnIndex) : String();
}

int TATBVirtualGrid::SortCompareText(TObject* id1, TObject* id2) {
  return CompareTextFast(CaptionRef(AsLine(id1), FCurrentSortColumnIndex), CaptionRef(AsLine(id2), FCurrentSortColumnIndex));
}

int TATBVirtualGrid::SortCompareTag(TObject* id1, TObject* id2) { return ThreeWay(AsLine(id1)->Tag(), AsLine(id2)->Tag()); }

int TATBVirtualGrid::SortCompareData(TObject* id1, TObject* id2) {
  // The pairwise counterpart of the iskData sort. A missing cell counts as 0, so it is equal to a
  // cell whose data is 0.
  return ThreeWay(AsLine(id1)->CellData(FCurrentSortColumnIndex), AsLine(id2)->CellData(FCurrentSortColumnIndex));
}

int TATBVirtualGrid::SortCompareCustom(TObject* id1, TObject* id2) {
  TIVGColumn* column = SortColumn();
  if (!column) return 0;
  // Uses the same rule as Sort, so both give the same order. CellIfAny is used so that comparing
  // does not create cells.
  return CompareCustomCells(column->OnCellCompare(), AsLine(id1)->CellIfAny(FCurrentSortColumnIndex),
                            AsLine(id2)->CellIfAny(FCurrentSortColumnIndex));
}

int TATBVirtualGrid::SortCompareImageIndex(TObject* id1, TObject* id2) {
  // A missing cell reads as -1 and so comes before a cell with image 0.
  return ThreeWay(AsLine(id1)->CellImageIndex(FCurrentSortColumnIndex), AsLine(id2)->CellImageIndex(FCurrentSortColumnIndex));
}

// The stack keeps plain pointers, so a line pushed here must still exist when it is popped. Each
// push needs its own pop.
void TATBVirtualGrid::PushCurrentNode() { FLineStack.push_back(FLine); }

void TATBVirtualGrid::PopCurrentNode() {
  // A pop without a push leaves the cursor on no line instead of failing.
  if (FLineStack.empty()) {
    FLine = nullptr;
    return;
  }
  FLine = FLineStack.back();
  FLineStack.pop_back();
}

void TATBVirtualGrid::GoToTopNode() {
  FLine = FLines ? FLines->First() : nullptr;
  // The first line of the list may be hidden, so the top node is the first visible one, or none if
  // all are hidden.
  if (FLine && !FLine->Visible()) FLine = FLine->NextVisibleLine();
}

// An unknown or null ID leaves the cursor on no line. That is the state in which
// EnumerateVisibleNodes covers the whole list and Sort does its work.
void TATBVirtualGrid::GoToNode(TObject* nodeID) { FLine = Find(nodeID); }

bool TATBVirtualGrid::HasNextSibling() { return FLine && FLine->NextVisibleLine(); }

void TATBVirtualGrid::GoToNextSibling() { FLine = FLine ? FLine->NextVisibleLine() : nullptr; }

bool TATBVirtualGrid::HasPrevSibling() { return FLine && FLine->PrevVisibleLine(); }

void TATBVirtualGrid::GoToPrevSibling() { FLine = FLine ? FLine->PrevVisibleLine() : nullptr; }

int TATBVirtualGrid::GoToNextVisible() {
  // Lines have no children, so the next visible node is simply the next sibling.
  GoToNextSibling();
  return 0;
}

bool TATBVirtualGrid::NodeExists(TObject* nodeID) { return Find(nodeID) != nullptr; }

String TATBVirtualGrid::NodeName() { return FLine ? FLine->CellCaption(0) : String(); }

String TATBVirtualGrid::NodeHint() {
  TIVirtualGrid* grid = FLines ? FLines->Owner() : nullptr;
  return grid && FLine ? grid->LineHint(FLine) : String();
}

TObject* TATBVirtualGrid::NodeData() { return FLine ? FLine->Data() : nullptr; }

int64_t TATBVirtualGrid::NodeTag() { return FLine ? FLine->Tag() : 0; }

TStrings* TATBVirtualGrid::NodeSubItems() {
  if (!FLine) return nullptr;
  // The same list is refilled at every call and stays the cursor's: callers must not free it, nor
  // expect its texts to last past the next call.
  FSubItems->Clear();
  for (int i = 1; i < FLine->Count(); ++i) FSubItems->Add(CaptionRef(FLine, i));
  return FSubItems;
}

bool TATBVirtualGrid::NodeHidden() { return FLine && !FLine->Visible(); }

int TATBVirtualGrid::NodeImageIndex() { return !FLine || FLine->Count() == 0 ? -1 : FLine->CellImageIndex(0); }

int TATBVirtualGrid::NodeStateIndex() { return FLine ? FLine->StateIndex() : 0; }

bool TATBVirtualGrid::GetNodeSelected() { return FLine && FLine->Selected(); }

void TATBVirtualGrid::SetNodeSelected(bool value) {
  // With the cursor on no line this does nothing, and neither do the other node setters.
  if (FLine) FLine->SetSelected(value);
}

int TATBVirtualGrid::SelectedCount() { return FLines ? FLines->SelectedCount() : 0; }

void TATBVirtualGrid::SelectNone() {
  if (FLines) FLines->SelectNone();
}

void TATBVirtualGrid::SelectAll() {
  if (FLines) FLines->SelectAll();
}

bool TATBVirtualGrid::GetNodeCut() { return FLine && FLine->Cut(); }

void TATBVirtualGrid::SetNodeCut(bool value) {
  if (FLine) FLine->SetCut(value);
}

void TATBVirtualGrid::CutNone() {
  if (FLines) FLines->CutNone();
}

void TATBVirtualGrid::CutSelection() {
  if (FLines) FLines->CutSelection();
}

void TATBVirtualGrid::SetNodeName(const String& text) {
  if (FLine) FLine->SetCellCaption(0, text);
}

bool TATBVirtualGrid::SetNodeSubItem(int index, const String& text) {
  if (!FLine) return false;
  FLine->SetCellCaption(index + 1, text);
  return true;
}

void TATBVirtualGrid::EnumerateVisibleNodes(TObjectList* dest) {
  if (!FLines) return;
  // On a line, the result is that line alone, if visible. On no line, it is every visible line in
  // list order. Lines are added to dest without clearing it first.
  if (FLine) {
    if (FLine->Visible()) dest->Add(FLine);
    return;
  }
  // One allocation for the whole list: the view asks for it at every render.
  if (dest->Capacity() < dest->Count() + FLines->Count()) dest->SetCapacity(dest->Count() + FLines->Count());
  for (TObject* o : FLines->ConstLineList())
    if (AsLine(o)->Visible()) dest->Add(o);
}

void TATBVirtualGrid::SwapNodes(TObject* id1, TObject* id2) {
  // Both IDs must be lines of this list, which Exchange asserts. It mends the links itself, so no
  // RelinkLines is needed after a swap.
  FLines->Exchange(AsLine(id1), AsLine(id2));
}

void TATBVirtualGrid::Sort(int columnIndex, TITVSortKind sortKind, TITVSortOptions options) {
  // Lines can be sorted only at the top level: with the cursor on a line there are no children to
  // order, so the call changes nothing.
  if (FLine || !FLines) return;
  FCurrentSortColumnIndex = columnIndex;
  TIVGLineSortHelper helper;
  helper.ColumnIndex = columnIndex;
  const bool ascending = (options & SortOptionBit(isoDescending)) == 0;
  // This is the line list itself and not a copy. Until the RelinkLines call at the end, links and
  // cached positions still describe the old order.
  TObjectList* list = FLines->LineList();
  const int col = columnIndex;
  switch (sortKind) {
    case iskNoSort:
      break;
    case iskText:
      // Captions are compared through references, so no text is copied during the sort.
      list->Sort([col](TObject* a, TObject* b) { return CompareTextFast(CaptionRef(AsLine(a), col), CaptionRef(AsLine(b), col)); },
                 ascending);
      break;
    case iskNumeric:
      list->SortByFloatKey([&helper](TObject* o) { return helper.NeedNumeric(AsLine(o)); }, ascending, nullptr);
      break;
    case iskDateTime:
      list->SortByFloatKey([&helper](TObject* o) { return helper.NeedDateTime(AsLine(o)); }, ascending, nullptr);
      break;
    case iskSmartText:
      // Each caption is read as a date, a number and a version once (the captions stay put).
      SortByKey<TSmartTextKey>(list, [col](TIVirtualGridLine* l) { return SmartTextKey(CaptionRef(l, col)); }, SmartCompareKeys,
                               ascending);
      break;
    case iskTag:
      // The tag belongs to the line and not to a cell, so the column index plays no part in this
      // order.
      SortByInt64Key(list, [](TIVirtualGridLine* l) { return l->Tag(); }, ascending);
      break;
    case iskData:
      SortByInt64Key(list, [col](TIVirtualGridLine* l) { return l->CellData(col); }, ascending);
      break;
    case iskCustom: {
      TIVGColumn* column = SortColumn();
      // Without a handler every line compares equal: the order stays. Each line's cell is found
      // once and sorted beside the line, and the merges fetch the cells a few steps ahead: at
      // 10^6 lines, reaching two lines' cell lists at every comparison waited on memory at each
      // step. The handler gets the same cells in the same comparisons as the list's sort through
      // SortCompareCustom. It is copied: one that puts another handler on the column runs on, and
      // the sort keeps it.
      if (column && column->OnCellCompare()) {
        const TIVGCellCompare handler = column->OnCellCompare();
        const TIVirtualGridLines* lines = FLines;
        // Both counters are noted before the first handler call. A later difference means that a
        // cell was made or freed, or that a line was freed, during the sort.
        const uint64_t cellsAtStart = lines->FCellsVersion, freedAtStart = lines->FFreedLines;
        // These two types only carry control out of the running sort. They are local to this
        // block, so an exception thrown by the handler itself is not mistaken for one of them and
        // passes through.
        struct TCellsChanged {};
        struct TLinesFreed {};
        try {
          SortByKey<TIVirtualGridCell*>(
              list, [col](TIVirtualGridLine* l) { return l->CellIfAny(col); },
              [&handler, lines, cellsAtStart](TIVirtualGridCell* a, TIVirtualGridCell* b) {
                const int result = CompareCustomCells(handler, a, b);
                // Checked after each handler call, before the sort can touch another cell pointer.
                // The result just obtained is thrown away with the whole attempt.
                if (lines->FCellsVersion != cellsAtStart) throw TCellsChanged{};
                return result;
              },
              ascending,
              [](const TSortEntry<TIVirtualGridCell*>* next, const TSortEntry<TIVirtualGridCell*>* end) {
                // Works in two steps because the record's address is in the cell. The entry 8
                // ahead has its cell fetched; four steps later it is 4 ahead, and its data pointer
                // can be read without a long wait to fetch the record. The length tests keep the
                // look-ahead inside the run, and missing cells are skipped.
                if (end - next > kCellAheadFar && next[kCellAheadFar].K) __builtin_prefetch(&next[kCellAheadFar].K->FCellData);
                if (end - next > kCellAheadNear && next[kCellAheadNear].K) __builtin_prefetch(next[kCellAheadNear].K->FCellData);
              });
        } catch (const TCellsChanged&) {
          // The handler made or freed a cell of these lines, so the cells held may be gone; the
          // list is still in its first order. The sort starts again with each comparison reading
          // the cells from the lines. A handler that frees lines ends it: the lines held may be
          // gone, and the list stays as the handler left it.
          const auto checkLines = [lines, freedAtStart] {
            if (lines->FFreedLines != freedAtStart) throw TLinesFreed{};
          };
          try {
            // The call that ended the first attempt may have freed lines as well, so this is
            // tested before the list is sorted again.
            checkLines();
            // No cell pointer is kept from one comparison to the next here, so the handler may
            // make or free cells freely; only freed lines end this sort.
            list->Sort(
                [&handler, &checkLines, col](TObject* a, TObject* b) {
                  const int result = CompareCustomCells(handler, AsLine(a)->CellIfAny(col), AsLine(b)->CellIfAny(col));
                  // Must follow the handler call directly: if it freed lines, the sort must not go
                  // on to read the line pointers it holds.
                  checkLines();
                  return result;
                },
                ascending);
          } catch (const TLinesFreed&) {
          }
        }
      }
      break;
    }
    case iskImageIndex:
      // Image indexes are widened to int64_t to share the integer key sort. A missing cell has the
      // key -1.
      SortByInt64Key(list, [col](TIVirtualGridLine* l) { return int64_t(l->CellImageIndex(col)); }, ascending);
      break;
    case iskHTMLText:
      list->SortByStringKey([&helper](TObject* o) { return helper.NeedHTMLText(AsLine(o)); }, ascending, nullptr);
      break;
    case iskHTMLNumeric:
      list->SortByFloatKey([&helper](TObject* o) { return helper.NeedHTMLNumeric(AsLine(o)); }, ascending, nullptr);
      break;
    case iskHTMLSmartText:
    case iskSeparatedText: {
      // Each line's text is made once; the cached positions index the keys during the sort.
      FLines->RelinkLines();
      // RelinkLines above made each line's FIndexCache its position in the list, and the keys are
      // added in that order: the line at position 2 finds its text in keys[2]. The cache is not
      // touched while the list is being sorted, so the match holds even as lines move.
      std::vector<String> keys;
      keys.reserve(static_cast<size_t>(list->Count()));
      for (TObject* o : *list)
        keys.push_back(sortKind == iskHTMLSmartText ? helper.NeedHTMLText(AsLine(o)) : CaptionRef(AsLine(o), col));
      if (sortKind == iskHTMLSmartText) {
        SortByKey<TSmartTextKey>(
            list, [&keys](TIVirtualGridLine* l) { return SmartTextKey(keys[static_cast<size_t>(l->FIndexCache)]); },
            SmartCompareKeys, ascending);
        // Leaves the switch, so the separated text sort below is skipped but the final RelinkLines
        // still runs.
        break;
      }
      list->Sort(
          [&keys](TObject* a, TObject* b) {
            return CompareSeparatedText(keys[static_cast<size_t>(AsLine(a)->FIndexCache)],
                                        keys[static_cast<size_t>(AsLine(b)->FIndexCache)]);
          },
          ascending);
      break;
    }
  }
  // Needed after every kind of sort, since NextVisibleLine and Index read the links and cached
  // positions. It also renews the structure version, so cached lists of visible lines are rebuilt
  // in the new order.
  FLines->RelinkLines();
}

// ---- the control

TIVirtualGrid::TIVirtualGrid(TComponent* owner) : TInteractiveTreeView(owner) {
  std::lock_guard<std::recursive_mutex> guard(GridLock());
  // The order matters: the cursor is built on the line list, and the view is given the cursor only
  // once it is complete.
  FLines = TIVirtualGridLines::CreateOwned(this);
  FAdapter = new TATBVirtualGrid(FLines);
  SetBrowser(FAdapter);
  SetOptions(Options() | ITVOptionBit(itvFullRowSelect) | ITVOptionBit(itvHideRoot) | ITVOptionBit(itvHideBaseConnector) |
             ITVOptionBit(itvGridLines) | ITVOptionBit(itvGridColumns));
  SetRowIndentBase(4);
  SetReadOnly(true);
}

TIVirtualGrid::~TIVirtualGrid() {
  std::lock_guard<std::recursive_mutex> guard(GridLock());
  // The view lets go of the cursor before it is freed, and the cursor goes before the lines it
  // points to.
  SetBrowser(nullptr);
  delete FAdapter;
  FAdapter = nullptr;
  TIVirtualGridLines* lines = FLines;
  // With no owner, clearing the lines makes no call back into a grid that is being destroyed.
  lines->FOwner = nullptr;
  lines->Clear();
  FLines = nullptr;
  delete lines;
}

void TIVirtualGrid::Assign(TPersistent* source) {
  if (source == this) return;
  if (!source) {
    // A null source empties the grid, columns included.
    FLines->Clear();
    Columns()->Clear();
    return;
  }
  if (auto* src = dynamic_cast<TIVirtualGrid*>(source)) {
    // Only lines and columns are taken from another grid. The inherited Assign is not called in
    // this case, so nothing it would copy is taken over.
    FLines->Assign(src->FLines);
    Columns()->Assign(src->Columns());
    return;
  }
  TInteractiveTreeView::Assign(source);
}

void TIVirtualGrid::Clear() {
  FLines->Clear();
  // Repaints even if there were no lines, where FLines->Clear returns without asking for it.
  InvalidateBitmap();
}

void TIVirtualGrid::BeginUpdate() { FLines->BeginUpdate(); }

void TIVirtualGrid::EndUpdate() { FLines->EndUpdate(); }

// The cast is unchecked and rests on the node IDs of this view being lines.
TIVirtualGridLine* TIVirtualGrid::SelectedLine() const { return static_cast<TIVirtualGridLine*>(SelectedID()); }

void TIVirtualGrid::SetSelectedLine(TIVirtualGridLine* line) { SetSelectedID(line); }

int32_t TIVirtualGrid::SelectedIndex() const {
  TIVirtualGridLine* line = SelectedLine();
  return line ? line->Index() : -1;
}

void TIVirtualGrid::SetSelectedIndex(int32_t index) {
  // An index out of range clears the selection instead of raising the exception that Lines would
  // throw.
  SetSelectedID(index >= 0 && index < FLines->Count() ? FLines->Lines(index) : nullptr);
}

TIVirtualGridLine* TIVirtualGrid::TopLine() const { return static_cast<TIVirtualGridLine*>(TopID()); }

void TIVirtualGrid::SetTopLine(TIVirtualGridLine* line) { SetTopID(line); }

int32_t TIVirtualGrid::TopLineIndex() const {
  TIVirtualGridLine* line = TopLine();
  return line ? line->Index() : -1;
}

String TIVirtualGrid::LineHint(TIVirtualGridLine* line) { return OnNeedLineHint ? OnNeedLineHint(this, line) : String(); }

namespace {

TCollectionItem* CreateGridColumn(TCollection* collection) { return new TIVGColumn(collection); }

TITVRowRenderInformation* CreateGridRowRenderer(TInteractiveTreeView* view, const TRect& rowArea) {
  return new TIVGRowRenderInformation(view, rowArea);
}

}  // namespace

// Columns made by the grid are of this class, which is what the dynamic_casts to TIVGColumn in the
// sorts and the painter look for.
TCollectionItemClass TIVirtualGrid::ColumnClass() const { return {TIVGColumn::StaticClass(), CreateGridColumn}; }

TITVRowRenderInformationClass TIVirtualGrid::RowRenderInformationClass() const {
  // Makes the view paint its rows with the class at the end of this unit, through which the cell
  // drawing handlers are called.
  return {TIVGRowRenderInformation::StaticClass(), CreateGridRowRenderer};
}

void TIVirtualGrid::DoCellClick(TObject* nodeID, int32_t columnIndex) {
  TInteractiveTreeView::DoCellClick(nodeID, columnIndex);
  auto* line = static_cast<TIVirtualGridLine*>(nodeID);
  // The view speaks of node IDs, the grid's event of line numbers. A click that belongs to no line
  // is passed on as -1.
  DoCellClick(line ? line->Index() : -1, columnIndex);
}

void TIVirtualGrid::DoCellDblClick(TObject* nodeID, int32_t columnIndex) {
  TInteractiveTreeView::DoCellDblClick(nodeID, columnIndex);
  auto* line = static_cast<TIVirtualGridLine*>(nodeID);
  DoCellDblClick(line ? line->Index() : -1, columnIndex);
}

void TIVirtualGrid::DoCellClick(int32_t lineIndex, int32_t columnIndex) {
  if (OnCellClick) OnCellClick(this, lineIndex, columnIndex);
}

void TIVirtualGrid::DoCellDblClick(int32_t lineIndex, int32_t columnIndex) {
  if (OnCellDblClick) OnCellDblClick(this, lineIndex, columnIndex);
}

void TIVirtualGrid::CanEditCell(TObject* nodeID, TITVColumn* column, bool& allow) {
  TInteractiveTreeView::CanEditCell(nodeID, column, allow);
  auto* line = static_cast<TIVirtualGridLine*>(nodeID);
  // Called after the inherited check, so the handler sees its answer in allow and has the last
  // word. A null column stands for the first one. GetCell creates a missing cell, so the handler
  // gets a real one.
  if (OnEditing && line) OnEditing(this, line->GetCell(column ? column->Index() : 0), allow);
}

void TIVirtualGrid::CellEdited(TObject* nodeID, TITVColumn* column) {
  TInteractiveTreeView::CellEdited(nodeID, column);
  auto* line = static_cast<TIVirtualGridLine*>(nodeID);
  // Uses the same cell lookup as CanEditCell, so both events name the same cell for one edit.
  if (OnEdited && line) OnEdited(this, line->GetCell(column ? column->Index() : 0));
}

// ---- the row painter

TIVirtualGridLine* TIVGRowRenderInformation::CurrentLine() const {
  // The row being painted is the one the cursor stands on, so the painter's methods give the right
  // line only while the cursor is on that row.
  auto* adapter = dynamic_cast<TATBVirtualGrid*>(FBrowser);
  return adapter ? adapter->ILine() : nullptr;
}

TIVirtualGridCell* TIVGRowRenderInformation::CurrentCell(int32_t rank, TIVGColumn** column) const {
  *column = dynamic_cast<TIVGColumn*>(GetColumn(rank));
  // The rank selects a column, and the column's own index selects the cell. GetCell may create
  // that cell, so painting with a colour or font handler can fill gaps in the line. The column is
  // returned even if there is no line.
  TIVirtualGridLine* line = CurrentLine();
  return *column && line ? line->GetCell((*column)->Index()) : nullptr;
}

TIVGCellStates TIVGRowRenderInformation::CurrentStates() const {
  TIVirtualGridLine* line = CurrentLine();
  // Selection is the only state reported, and a row without a line counts as not selected.
  return line && line->Selected() ? kCellSelected : 0;
}

TColor TIVGRowRenderInformation::DefaultCellBackgroundColor(int32_t rank) {
  TColor color = TITVRowRenderInformation::DefaultCellBackgroundColor(rank);
  // The inherited colour is worked out first and passed by reference, so a handler that leaves it
  // alone keeps the default. The cell is looked up only if there is a handler, which spares other
  // grids the creation of cells. The text colour works the same way.
  if (Grid()->OnDrawCellBackColor) {
    TIVGColumn* column = nullptr;
    if (TIVirtualGridCell* cell = CurrentCell(rank, &column)) Grid()->OnDrawCellBackColor(Grid(), cell, CurrentStates(), color);
  }
  return color;
}

TColor TIVGRowRenderInformation::DefaultCellForeColor(int32_t rank, TColor defaultColor) {
  TColor color = TITVRowRenderInformation::DefaultCellForeColor(rank, defaultColor);
  if (Grid()->OnDrawCellForeColor) {
    TIVGColumn* column = nullptr;
    if (TIVirtualGridCell* cell = CurrentCell(rank, &column)) Grid()->OnDrawCellForeColor(Grid(), cell, CurrentStates(), color);
  }
  return color;
}

void TIVGRowRenderInformation::SetupCellFont(int32_t rank, TColor defaultColor) {
  // The inherited setup runs first, since the handler then adjusts the canvas font in place and
  // would otherwise be overridden.
  TITVRowRenderInformation::SetupCellFont(rank, defaultColor);
  if (Grid()->OnDrawCellFont) {
    TIVGColumn* column = nullptr;
    if (TIVirtualGridCell* cell = CurrentCell(rank, &column))
      Grid()->OnDrawCellFont(Grid(), cell, CurrentStates(), FCanvas->Font());
  }
}

void TIVGRowRenderInformation::PaintCell(int32_t rank, const String& text, int32_t imageIndex) {
  auto* column = dynamic_cast<TIVGColumn*>(GetColumn(rank));
  TIVirtualGridLine* line = CurrentLine();
  // Drawing handlers take precedence: if either is set, the default painting of text and image is
  // skipped, and OnCellNeedText is not asked.
  if (column && line && (column->OnDrawCell() || column->OnDrawCellContent())) {
    TIVirtualGridCell* cell = line->GetCell(column->Index());
    const TIVGCellStates states = CurrentStates();
    const TRect rect = GetColumnRect(rank);
    // OnDrawCell takes over the background as well. With only OnDrawCellContent set, the normal
    // background is painted first, so that the content has something to stand on.
    if (column->OnDrawCell())
      column->OnDrawCell()(Grid(), FCanvas, rect, cell, states);
    else
      PaintCellBackground(rank);
    if (column->OnDrawCellContent()) column->OnDrawCellContent()(Grid(), FCanvas, rect, cell, states);
    return;
  }
  if (column && column->OnCellNeedText()) {
    // The handler works on a copy, so the text it supplies is shown but not stored in the cell. If
    // there is no line it receives a null cell and has to allow for that.
    String cellText = text;
    column->OnCellNeedText()(Grid(), line ? line->GetCell(column->Index()) : nullptr, cellText);
    TITVRowRenderInformation::PaintCell(rank, cellText, imageIndex);
    return;
  }
  TITVRowRenderInformation::PaintCell(rank, text, imageIndex);
}

// ---- unit

void InitCIVirtualGrid() {
  // These are the three classes with WriteToFiler and ReadFromFiler methods here. They must be
  // registered before stored grids are read, so that objects can be created from their class.
  RegisterClasses({TIVirtualGridCell::StaticClass(), TIVirtualGridLine::StaticClass(), TIVirtualGridLines::StaticClass()});
}

void FiniCIVirtualGrid() {}

}  // namespace vt
