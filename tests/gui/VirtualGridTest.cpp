// The virtual grid: lazy cells, the line list's bookkeeping (checked after every step by one
// invariant checker), the persistent form, sorting by every kind, the adapter the tree view walks,
// repaint folding in updates, and the row painter's routing of the drawing events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QWheelEvent>
#include <algorithm>
#include <functional>
#include <random>

#include "GuiTestSupport.h"
#include "Libraries/CIVirtualGrid.h"
#include "Libraries/Strings.h"
#include "Libraries/UStreams.h"
#include "Libraries/UStringsHierarchicalWriter.h"
#include "Libraries/XClasses.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "support/FailureSweep.h"
#include "support/LiveBlocks.h"

namespace vt {
namespace {

struct TGridFixture {
  TForm* Form;
  TIVirtualGrid* Grid;
  explicit TGridFixture(int columns = 3) {
    Form = new TForm(nullptr);
    Form->SetBounds(0, 0, 400, 300);
    Grid = new TIVirtualGrid(Form);
    Grid->SetParent(Form);
    Grid->SetBounds(0, 0, 380, 280);
    Grid->SetPPIOverride(96);
    for (int i = 0; i < columns; ++i) Grid->Columns()->Add(u"c" + IntToStr(i), 100);
  }
  ~TGridFixture() { delete Form; }
  TIVirtualGridLines* Lines() const { return Grid->Lines(); }
  void Render() {
    Grid->InvalidateBitmap();
    Grid->Paint();
  }
};

// Links in list order, owners, the selected count against the marks, hidden lines unselected,
// and the grid's top and selected line either nil or a line of the list.
void CheckInvariants(TIVirtualGrid* grid) {
  TIVirtualGridLines* lines = grid->Lines();
  int selected = 0;
  for (int i = 0; i < lines->Count(); ++i) {
    TIVirtualGridLine* line = lines->Lines(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(line->Owner(), lines);
    EXPECT_EQ(line->Index(), i);
    EXPECT_EQ(line->PrevLine(), i > 0 ? lines->Lines(i - 1) : nullptr);
    EXPECT_EQ(line->NextLine(), i + 1 < lines->Count() ? lines->Lines(i + 1) : nullptr);
    for (int c = 0; c < line->Count(); ++c) {
      if (TIVirtualGridCell* cell = line->CellIfAny(c)) {
        EXPECT_EQ(cell->Owner(), line);
      }
    }
    if (line->Selected()) {
      ++selected;
      EXPECT_TRUE(line->Visible());
    }
  }
  EXPECT_EQ(lines->SelectedCount(), selected);
  auto inList = [lines](TObject* id) { return !id || lines->LineList()->IndexOf(id) >= 0; };
  EXPECT_TRUE(inList(grid->TopID()));
  EXPECT_TRUE(inList(grid->SelectedID()));
}

TEST(VirtualGridCells, AreMadeLazily) {
  TIVirtualGridLine line;
  line.SetCellCaption(5, String());
  EXPECT_EQ(line.Count(), 0) << "an empty caption makes no cell";
  line.SetCellCaption(3, u"x");
  EXPECT_EQ(line.Count(), 4);
  EXPECT_EQ(line.CellIfAny(2), nullptr);
  ASSERT_NE(line.CellIfAny(3), nullptr);
  EXPECT_FALSE(line.CellIfAny(3)->HasPrivateData()) << "a caption alone shares the default data";
  EXPECT_EQ(line.CellData(1), 0);
  EXPECT_EQ(line.CellImageIndex(1), -1);
  EXPECT_EQ(line.CellData(3), 0);
  EXPECT_EQ(line.CellImageIndex(3), -1);
  line.SetCellData(3, 0);
  EXPECT_FALSE(line.CellIfAny(3)->HasPrivateData()) << "writing the current value allocates nothing";
  line.SetCellData(3, 42);
  EXPECT_TRUE(line.CellIfAny(3)->HasPrivateData());
  EXPECT_EQ(line.CellImageIndex(3), -1);
  line.SetCellImageIndex(0, 7);
  EXPECT_EQ(line.CellImageIndex(0), 7);
  EXPECT_EQ(line.CellData(0), 0);

  try {
    line.GetCell(-1);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(ToUTF8(e.Message), "Indice de colonne invalide -1");
  }
  EXPECT_THROW(line.SetCellData(-2, 1), Exception);

  line.SetCommaText(u"a,,\"b c\"");
  EXPECT_EQ(line.Count(), 3);
  EXPECT_EQ(line.CellIfAny(1), nullptr);
  EXPECT_EQ(ToUTF8(line.CommaText()), "a,,\"b c\"");
}

TEST(VirtualGridLines, KeepTheirBookkeeping) {
  TGridFixture f;
  TIVirtualGridLines* lines = f.Lines();
  for (int i = 0; i < 6; ++i) lines->Add()->SetCellCaption(0, u"l" + IntToStr(i));
  CheckInvariants(f.Grid);
  try {
    lines->Lines(6);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(ToUTF8(e.Message), "Line index out of bound (6)");
  }

  lines->Lines(2)->SetVisible(false);
  lines->Lines(2)->SetSelected(true);
  EXPECT_FALSE(lines->Lines(2)->Selected()) << "a hidden line is never selected";
  lines->Lines(3)->SetSelected(true);
  EXPECT_EQ(lines->SelectedCount(), 1);
  CheckInvariants(f.Grid);

  f.Grid->SetSelectedLine(lines->Lines(3));
  lines->Lines(3)->SetVisible(false);  // hiding the last selected line clears the grid's selection
  EXPECT_EQ(lines->SelectedCount(), 0);
  EXPECT_EQ(f.Grid->SelectedLine(), nullptr);
  CheckInvariants(f.Grid);

  lines->SelectAll();
  EXPECT_EQ(lines->SelectedCount(), 4) << "hidden lines stay unselected";
  CheckInvariants(f.Grid);

  f.Grid->SetTopLine(lines->Lines(0));
  lines->Lines(0)->SetVisible(false);
  EXPECT_EQ(f.Grid->TopLine(), lines->Lines(1)) << "the next visible line becomes the top";
  lines->Lines(0)->SetVisible(true);
  EXPECT_EQ(f.Grid->TopLine(), lines->Lines(0));
  CheckInvariants(f.Grid);

  // Exchange: neighbours, and far apart.
  TIVirtualGridLine* a = lines->Lines(1);
  TIVirtualGridLine* b = lines->Lines(2);
  lines->Exchange(a, b);
  EXPECT_EQ(lines->Lines(1), b);
  CheckInvariants(f.Grid);
  lines->Exchange(lines->Lines(0), lines->Lines(5));
  CheckInvariants(f.Grid);
  TIVirtualGridLine stranger;
  EXPECT_THROW(lines->Exchange(lines->Lines(0), &stranger), EAssertionFailed);

  f.Grid->SetSelectedLine(lines->Lines(4));
  f.Grid->SetTopLine(lines->Lines(4));
  lines->DetachLine(lines->Lines(4));
  EXPECT_EQ(f.Grid->SelectedLine(), nullptr);
  EXPECT_EQ(f.Grid->TopLine(), nullptr);
  CheckInvariants(f.Grid);

  // A smaller count takes the removed lines out of the view first.
  lines->SelectAll();
  f.Grid->SetSelectedLine(lines->Lines(5));
  f.Grid->SetTopLine(lines->Lines(4));
  lines->SetCount(3);
  EXPECT_EQ(lines->Count(), 3);
  EXPECT_EQ(f.Grid->SelectedLine(), nullptr);
  EXPECT_EQ(f.Grid->TopLine(), nullptr);
  CheckInvariants(f.Grid);
  lines->SetCount(5);
  EXPECT_EQ(lines->Count(), 5);
  CheckInvariants(f.Grid);

  lines->Clear();
  EXPECT_EQ(lines->Count(), 0);
  EXPECT_EQ(lines->SelectedCount(), 0);
  CheckInvariants(f.Grid);

  f.Grid->SetRowCount(4);
  f.Grid->SetSelectedIndex(-1);
  EXPECT_EQ(f.Grid->SelectedLine(), nullptr);
  f.Grid->SetSelectedIndex(4);
  EXPECT_EQ(f.Grid->SelectedLine(), nullptr);
  f.Grid->SetSelectedIndex(2);
  EXPECT_EQ(f.Grid->SelectedIndex(), 2);

  TGridFixture other;
  other.Lines()->Add();
  f.Grid->SetTopLine(other.Lines()->Lines(0));
  EXPECT_EQ(f.Grid->TopLine(), nullptr) << "a line of another grid is no top line";
}

TEST(VirtualGridLines, FoldRepaintsIntoOneUpdate) {
  TGridFixture f;
  f.Render();
  ASSERT_FALSE(f.Grid->CacheBitmapIsDirty());
  f.Grid->BeginUpdate();
  for (int i = 0; i < 3; ++i) f.Lines()->Add()->SetCellCaption(0, u"x");
  EXPECT_FALSE(f.Grid->CacheBitmapIsDirty()) << "nothing repaints inside the update";
  f.Grid->EndUpdate();
  EXPECT_TRUE(f.Grid->CacheBitmapIsDirty());
  f.Render();
  f.Lines()->Lines(0)->SetCellCaption(1, u"y");
  EXPECT_TRUE(f.Grid->CacheBitmapIsDirty());
}

RawByteString SaveLines(TIVirtualGridLines& lines) { return lines.SaveToString(); }

TEST(VirtualGridLines, PersistTheirCellsAndTags) {
  TIVirtualGridLines lines;
  TIVirtualGridLine* a = lines.Add();
  a->SetCellCaption(0, U("caf\u00e9"));
  a->SetCellCaption(2, u"two");
  a->SetCellData(2, -5);
  a->SetCellImageIndex(3, 9);
  a->SetTag(INT64_MIN);
  a->SetStateTag(77);
  a->SetSelected(true);
  a->SetCut(true);
  lines.Add()->SetTag(3);
  const RawByteString saved = SaveLines(lines);

  TIVirtualGridLines back;
  back.LoadFromString(saved);
  ASSERT_EQ(back.Count(), 2);
  TIVirtualGridLine* b = back.Lines(0);
  EXPECT_EQ(b->Count(), 4);
  ASSERT_NE(b->CellIfAny(1), nullptr) << "a missing cell comes back as an empty cell";
  EXPECT_EQ(b->CellCaption(1), u"");
  EXPECT_EQ(b->CellCaption(0), U("caf\u00e9"));
  EXPECT_EQ(b->CellData(2), -5);
  EXPECT_EQ(b->CellImageIndex(3), 9);
  EXPECT_EQ(b->Tag(), INT64_MIN);
  EXPECT_EQ(b->StateTag(), 77);
  EXPECT_TRUE(b->Visible());
  EXPECT_FALSE(b->Selected() || b->Cut()) << "marks are not stored";
  EXPECT_EQ(back.SelectedCount(), 0);
  EXPECT_EQ(b->NextLine(), back.Lines(1));
  EXPECT_EQ(back.Lines(1)->Tag(), 3);
  EXPECT_EQ(b->CellIfAny(0)->Owner(), b);

  // Versions: a line of version 0 (cells only) reads tag 0; an unknown version raises.
  auto lineBytes = [](int version) {
    TBlockStringStream stream;
    {
      TBinaryWriter writer(&stream, 16384);
      writer.WriteVersion(version);
      TSimpleObjectList<TIVirtualGridCell> cells;
      cells.Add(new TIVirtualGridCell());
      cells.WriteToFiler(u"Cells", &writer);
    }
    return stream.ToRawByteString();
  };
  {
    TBlockStringStream stream;
    const RawByteString bytes = lineBytes(0);
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.Seek(0, soBeginning);
    TBinaryReader reader(&stream, 16384);
    TIVirtualGridLine line;
    line.SetTag(5);
    line.ReadFromFiler(&reader);
    EXPECT_EQ(line.Count(), 1);
    EXPECT_EQ(line.Tag(), 5) << "version 0 stores no tag";
  }
  {
    TBlockStringStream stream;
    const RawByteString bytes = lineBytes(7);
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.Seek(0, soBeginning);
    TBinaryReader reader(&stream, 16384);
    TIVirtualGridLine line;
    EXPECT_THROW(line.ReadFromFiler(&reader), EFilerException);
  }
}

// Stored lines that cannot be read are refused with the class and version named; what was read
// before the error stays linked: every cell read belongs to its line, every line read to the list
// with its next-line link.
TEST(VirtualGridLines, DamagedRecordsAreRefusedAndWhatWasReadStaysLinked) {
  TIVirtualGridLines lines;
  lines.Add()->SetCellCaption(0, u"a");
  lines.Add()->SetCellCaption(0, u"b");
  const RawByteString saved = SaveLines(lines);
  const RawByteString cellName = "TIVirtualGridCell";
  const size_t lastCell = saved.rfind(cellName) + cellName.size();
  ASSERT_EQ(saved.substr(lastCell, 2), RawByteString("\x02\x00", 2)) << "a cell's version follows its class name";
  RawByteString cellVersion = saved;
  cellVersion[lastCell + 1] = 3;
  RawByteString linesVersion = saved;
  ASSERT_EQ(saved.substr(0, 2), RawByteString("\x02\x00", 2));
  linesVersion[1] = 2;
  struct Case {
    const char* what;
    RawByteString bytes;
    const char16_t* message;  // null: any read error
    int linesRead;
  };
  const Case cases[] = {
      {"unknown cell version", cellVersion, u"TIVirtualGridCell.ReadFromFiler : unknown archive version 3", 2},
      {"cut inside a cell", saved.substr(0, lastCell + 1), nullptr, 2},
      {"unknown version of the lines", linesVersion, u"TIVirtualGridLines.ReadFromFiler : unknown archive version 2", 0},
  };
  for (const auto& c : cases) {
    TIVirtualGridLines back;
    try {
      back.LoadFromString(c.bytes);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Exception& e) {
      if (c.message) {
        EXPECT_EQ(e.Message, c.message) << c.what;
      }
    }
    ASSERT_EQ(back.Count(), c.linesRead) << c.what;
    for (int i = 0; i < back.Count(); ++i) {
      TIVirtualGridLine* line = back.Lines(i);
      EXPECT_EQ(line->Owner(), &back) << c.what;
      EXPECT_EQ(line->NextLine(), i + 1 < back.Count() ? back.Lines(i + 1) : nullptr) << c.what;
      for (int k = 0; k < line->Count(); ++k)
        if (line->CellIfAny(k)) {
          EXPECT_EQ(line->CellIfAny(k)->Owner(), line) << c.what;
        }
    }
    if (back.Count() > 0) {
      EXPECT_EQ(back.Lines(0)->CellCaption(0), u"a") << c.what;
    }
  }
}

// ---- sorting

std::vector<std::string> Order(TIVirtualGridLines* lines) {
  std::vector<std::string> out;
  for (int i = 0; i < lines->Count(); ++i) out.push_back(ToUTF8(lines->Lines(i)->CellCaption(0)));
  return out;
}

void Sort(TIVirtualGrid* grid, int column, TITVSortKind kind, bool descending) {
  auto* adapter = static_cast<TATBVirtualGrid*>(grid->Browser());
  adapter->GoToNode(nullptr);
  adapter->Sort(column, kind, descending ? SortOptionBit(isoDescending) : 0);
}

TEST(VirtualGridSort, OrdersEveryKindStably) {
  TGridFixture f(4);
  // name, text, number, data; line "e" has no cell 1, "f" is hidden.
  const struct {
    const char16_t *Name, *Text, *Number;
    int64_t Data, Tag;
  } rows[] = {
      {u"a", u"beta", u"10", 5, 3}, {u"b", u"Alpha", u"9.5", INT64_MIN, 1}, {u"c", u"alpha", u"<b>2</b>", INT64_MAX, 3},
      {u"d", u"gamma", u"-1", 5, 2}, {u"e", nullptr, u"x", 0, 0},          {u"f", u"Beta", u"3", -1, 9},
  };
  for (const auto& r : rows) {
    TIVirtualGridLine* line = f.Lines()->Add();
    line->SetCellCaption(0, r.Name);
    if (r.Text) line->SetCellCaption(1, r.Text);
    line->SetCellCaption(2, r.Number);
    line->SetCellData(3, r.Data);
    line->SetTag(r.Tag);
  }
  f.Lines()->Lines(5)->SetVisible(false);
  using V = std::vector<std::string>;
  struct {
    int Column;
    TITVSortKind Kind;
    bool Descending;
    V Expected;
  } cases[] = {
      {1, iskText, false, V{"e", "b", "c", "a", "f", "d"}},
      {1, iskText, true, V{"d", "a", "f", "b", "c", "e"}},  // equal keys keep their order descending too
      {2, iskNumeric, false, V{"d", "c", "e", "f", "b", "a"}},  // "<b>2</b>" and "x" read as 0
      {2, iskHTMLNumeric, false, V{"d", "e", "c", "f", "b", "a"}},
      {3, iskData, false, V{"b", "f", "e", "a", "d", "c"}},
      {3, iskData, true, V{"c", "a", "d", "e", "f", "b"}},
      {0, iskTag, false, V{"e", "b", "d", "a", "c", "f"}},
      {1, iskNoSort, false, V{"a", "b", "c", "d", "e", "f"}},
      {1, iskCustom, false, V{"a", "b", "c", "d", "e", "f"}},  // no handler: the order stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Column) + " " + std::to_string(c.Kind) + (c.Descending ? " desc" : " asc"));
    // Back to the original order first.
    Sort(f.Grid, 0, iskText, false);
    Sort(f.Grid, c.Column, c.Kind, c.Descending);
    EXPECT_EQ(Order(f.Lines()), c.Expected);
    CheckInvariants(f.Grid);
    Sort(f.Grid, c.Column, c.Kind, c.Descending);
    EXPECT_EQ(Order(f.Lines()), c.Expected) << "sorting twice changes nothing";
  }

  // A custom comparison: by text length; lines without the cell first.
  f.Grid->Column(1)->SetOnCellCompare(
      [](TIVirtualGridCell* a, TIVirtualGridCell* b) { return int(a->Caption().size()) - int(b->Caption().size()); });
  EXPECT_EQ(f.Grid->Column(1)->SortKind(), iskCustom);
  Sort(f.Grid, 0, iskText, false);
  Sort(f.Grid, 1, iskCustom, false);
  EXPECT_EQ(Order(f.Lines()), (V{"e", "a", "f", "b", "c", "d"}));
}

TEST(VirtualGridSort, KeySortsMatchAStableSortOfTheKeys) {
  TGridFixture f(2);
  std::mt19937 random(7);
  std::vector<std::pair<double, int>> keys;
  f.Grid->BeginUpdate();
  for (int i = 0; i < 10000; ++i) {
    TIVirtualGridLine* line = f.Lines()->Add();
    const int value = static_cast<int>(random() % 500) - 250;
    line->SetCellCaption(0, IntToStr(i));
    line->SetCellCaption(1, IntToStr(value));
    line->SetCellData(1, value);
    keys.push_back({value, i});
  }
  f.Grid->EndUpdate();
  for (TITVSortKind kind : {iskNumeric, iskData}) {
    for (bool descending : {false, true}) {
      auto expected = keys;
      std::stable_sort(expected.begin(), expected.end(), [descending](const auto& a, const auto& b) {
        return descending ? a.first > b.first : a.first < b.first;
      });
      Sort(f.Grid, 0, iskNumeric, false);
      Sort(f.Grid, 1, kind, descending);
      for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(f.Lines()->Lines(static_cast<int>(i))->CellCaption(0), IntToStr(expected[i].second)) << i;
      EXPECT_EQ(f.Lines()->Lines(9999)->Index(), 9999);
    }
  }
}

TEST(VirtualGridSort, DataComparesAtTheInt64Ends) {
  TGridFixture f(1);
  for (int64_t v : {INT64_MAX, int64_t(-1), INT64_MIN, int64_t(1)}) {
    TIVirtualGridLine* line = f.Lines()->Add();
    line->SetCellCaption(0, IntToStr(v));
    line->SetCellData(0, v);
  }
  Sort(f.Grid, 0, iskData, false);
  EXPECT_EQ(Order(f.Lines()), (std::vector<std::string>{"-9223372036854775808", "-1", "1", "9223372036854775807"}));
}

// The sort's runs and halves meet at multiples of kStableSortRun. Around each, every kind (text,
// data, number, image index, a custom comparison, tag) agrees with a stable sort of its keys in
// both directions: equal keys keep their order, and lines without a cell or with an empty caption
// come first ascending and last descending.
TEST(VirtualGridSort, StableAtTheEdgesOfItsRuns) {
  const int run = kStableSortRun;
  std::mt19937 random(5);
  const char16_t* texts[] = {nullptr, u"", u"b", u"B", u"a", u"c"};  // nullptr: no cell
  for (int count : {run - 1, run, run + 1, 2 * run - 1, 2 * run, 2 * run + 1, 4 * run + 1, 8 * run + 3, 33 * run}) {
    TGridFixture f(3);
    std::vector<String> text(static_cast<size_t>(count));
    std::vector<int64_t> data(static_cast<size_t>(count)), tags(static_cast<size_t>(count));
    f.Grid->BeginUpdate();
    for (int i = 0; i < count; ++i) {
      TIVirtualGridLine* line = f.Lines()->Add();
      line->SetCellCaption(0, IntToStr(i));
      if (const char16_t* t = texts[random() % 6]) {
        line->Cells(1)->SetCaption(t);
        text[static_cast<size_t>(i)] = t;
      }
      // Few values, so that runs of equal keys cross the edges; 0 also stands for no cell.
      if (const int64_t d = static_cast<int64_t>(random() % 4) - 1) {
        line->SetCellData(2, d);
        line->SetCellCaption(2, IntToStr(d));
        line->SetCellImageIndex(2, static_cast<int>(d));
        data[static_cast<size_t>(i)] = d;
      }
      tags[static_cast<size_t>(i)] = static_cast<int64_t>(random() % 3) - 1;
      line->SetTag(tags[static_cast<size_t>(i)]);
    }
    f.Grid->EndUpdate();
    f.Grid->Column(2)->SetOnCellCompare([](TIVirtualGridCell* a, TIVirtualGridCell* b) {
      return (a->Data() > b->Data()) - (a->Data() < b->Data());
    });
    struct {
      int Column;
      TITVSortKind Kind;
    } kinds[] = {{1, iskText}, {2, iskData}, {2, iskNumeric}, {2, iskImageIndex}, {2, iskCustom}, {0, iskTag}};
    // The key each kind compares, for a line: data, image index or tag; missing cells as the kind
    // reads them (no cell: data 0, image -1, and lower than any cell for the custom comparison).
    const auto key = [&](TITVSortKind kind, int i) -> int64_t {
      const int64_t d = data[static_cast<size_t>(i)];
      switch (kind) {
        case iskImageIndex: return d != 0 ? d : -1;
        case iskCustom: return d != 0 ? d : INT64_MIN;
        case iskTag: return tags[static_cast<size_t>(i)];
        default: return d;
      }
    };
    for (const auto& k : kinds)
      for (bool descending : {false, true}) {
        SCOPED_TRACE(std::to_string(count) + " lines, kind " + std::to_string(k.Kind) + (descending ? " desc" : " asc"));
        std::vector<int> expected(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) expected[static_cast<size_t>(i)] = i;
        std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
          const int c = k.Column == 1 ? CompareTextFast(text[static_cast<size_t>(a)], text[static_cast<size_t>(b)])
                                      : (key(k.Kind, a) > key(k.Kind, b)) - (key(k.Kind, a) < key(k.Kind, b));
          return descending ? c > 0 : c < 0;
        });
        Sort(f.Grid, 0, iskNumeric, false);  // back to the order made
        Sort(f.Grid, k.Column, k.Kind, descending);
        std::vector<int> order;
        for (int i = 0; i < count; ++i) order.push_back(StrToInt(f.Lines()->Lines(i)->CellCaption(0)));
        ASSERT_EQ(order, expected);
        if (k.Column == 1) {
          // The empty texts, missing cells among them, sit together at the end they belong to.
          const size_t empties = static_cast<size_t>(std::count(text.begin(), text.end(), String()));
          for (size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(text[static_cast<size_t>(order[i])].empty(), descending ? i >= order.size() - empties : i < empties) << i;
        }
        CheckInvariants(f.Grid);
      }
  }
}

// The smart sort reads each caption once, and its order is the one that comparing the captions
// with SmartCompareText gives, line against line in the same stable merge sort: also on a mix of
// dates, numbers, versions and words, which is no strict weak order, and across the sort's runs.
TEST(VirtualGridSort, SmartTextOrdersAsItsComparison) {
  const char16_t* texts[] = {u"01/02/2020", u"15/01/2020", u"10", u"9", u"1,5", u"1.25", u"v1.9", u"v1.10",
                             u"V1.9",       u"abc",        u"ABD", u"",   u"10 a", u"-3", u"v2",   u"02/01/2020 10:00"};
  std::mt19937 random(11);
  for (const int count : {2, kStableSortRun + 1, 9 * kStableSortRun + 5})
    for (const bool descending : {false, true}) {
      SCOPED_TRACE(std::to_string(count) + (descending ? " desc" : " asc"));
      TGridFixture f(2);
      f.Grid->BeginUpdate();
      for (int i = 0; i < count; ++i) {
        TIVirtualGridLine* line = f.Lines()->Add();
        line->SetCellCaption(0, IntToStr(i));
        line->SetCellCaption(1, texts[random() % std::size(texts)]);
      }
      f.Grid->EndUpdate();
      TObjectList expected;
      for (int i = 0; i < count; ++i) expected.Add(f.Lines()->Lines(i));
      expected.Sort(
          [](TObject* a, TObject* b) {
            return SmartCompareText(static_cast<TIVirtualGridLine*>(a)->CellCaption(1),
                                    static_cast<TIVirtualGridLine*>(b)->CellCaption(1));
          },
          !descending);
      Sort(f.Grid, 1, iskSmartText, descending);
      for (int i = 0; i < count; ++i) ASSERT_EQ(f.Lines()->Lines(i), expected.Items(i)) << i;
    }
}

// A custom comparison that raises partway leaves every line in its place, linked, and the grid
// sorts again once the handler stops raising.
TEST(VirtualGridSort, CustomComparisonRaisingPartwayLosesNoLine) {
  TGridFixture f(2);
  const int count = 5 * kStableSortRun + 3;
  f.Grid->BeginUpdate();
  for (int i = 0; i < count; ++i) {
    TIVirtualGridLine* line = f.Lines()->Add();
    line->SetCellCaption(0, IntToStr(i));
    line->SetCellData(1, (i * 7) % 11);
  }
  f.Grid->EndUpdate();
  const std::vector<std::string> before = Order(f.Lines());
  int calls = 0, raiseAt = 0;
  f.Grid->Column(1)->SetOnCellCompare([&](TIVirtualGridCell* a, TIVirtualGridCell* b) {
    if (++calls == raiseAt) throw Exception(u"handler failed");
    return (a->Data() > b->Data()) - (a->Data() < b->Data());
  });
  for (raiseAt = 1; raiseAt < 4 * count; raiseAt += 3) {
    SCOPED_TRACE(raiseAt);
    calls = 0;
    EXPECT_THROW(Sort(f.Grid, 1, iskCustom, raiseAt % 2 == 0), Exception);
    ASSERT_EQ(Order(f.Lines()), before);
    CheckInvariants(f.Grid);
  }
  raiseAt = 0;
  Sort(f.Grid, 1, iskCustom, false);
  for (int i = 1; i < count; ++i) EXPECT_LE(f.Lines()->Lines(i - 1)->CellData(1), f.Lines()->Lines(i)->CellData(1)) << i;
  CheckInvariants(f.Grid);
}

// The line list's changes with each of their allocations refused in turn: the lines stay linked
// in list order and owned, the selected count and the grid's references stay right, the list
// holds its old lines or the new ones whole, and the same change then goes through.
// A line refused on its way into the list (its cells' room, the list's growth) is freed: the
// blocks this thread holds afterwards are those of the lines the list shows, in every build.
TEST(VirtualGridLines, ARefusedLineIsFreed) {
  TGridFixture f(3);
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"Add", [&] { f.Lines()->Add(); }},
      {"Count grown", [&] { f.Lines()->SetCount(f.Lines()->Count() + 3); }},
  };
  f.Lines()->Add();
  int64_t before = test::LiveBlocksOfThisThread();
  f.Lines()->Add();
  const int64_t perLine = test::LiveBlocksOfThisThread() - before;
  ASSERT_GT(perLine, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int refused = 0;
    for (int k = 1;; ++k) {
      f.Lines()->SetCount(2);
      f.Lines()->LineList()->SetCapacity(2);  // the next line must grow the list
      before = test::LiveBlocksOfThisThread();
      bool fired = false;
      {
        test::TAllocationFaults faults(k);
        try {
          c.change();
        } catch (const std::bad_alloc&) {
        }
        fired = faults.Fired();
      }
      EXPECT_EQ(test::LiveBlocksOfThisThread() - before, (f.Lines()->Count() - 2) * perLine) << "allocation " << k;
      if (!fired) break;
      ++refused;
    }
    EXPECT_GT(refused, 1);
  }
}

TEST(VirtualGridLines, ARefusedAllocationLeavesTheListWhole) {
  TGridFixture f(3);
  const auto fill = [&] {
    f.Lines()->Clear();
    f.Grid->BeginUpdate();
    for (int i = 0; i < 20; ++i) {
      TIVirtualGridLine* line = f.Lines()->Add();
      line->SetCellCaption(0, IntToStr(i));
      line->SetCellCaption(1, i % 3 ? u"v1.10" : u"<b>9</b>");
      line->SetSelected(i % 4 == 0);
    }
    f.Grid->EndUpdate();
    f.Grid->SetSelectedLine(f.Lines()->Lines(5));
    // Room taken away, so that the next line added must grow the list.
    f.Lines()->LineList()->SetCapacity(f.Lines()->Count());
  };
  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<int> counts;  // the line counts a failure may leave
  } cases[] = {
      {"Add", [&] { f.Lines()->Add()->SetCellCaption(0, u"new"); }, {20, 21}},
      // Grown a line at a time: a refusal keeps the lines made before it.
      {"Count grown", [&] { f.Lines()->SetCount(25); }, {20, 21, 22, 23, 24, 25}},
      {"Count cut", [&] { f.Lines()->SetCount(7); }, {20, 7}},
      {"sort by text", [&] { Sort(f.Grid, 1, iskText, false); }, {20}},
      {"sort by smart text", [&] { Sort(f.Grid, 1, iskSmartText, true); }, {20}},
      {"sort by HTML smart text", [&] { Sort(f.Grid, 1, iskHTMLSmartText, false); }, {20}},
      {"sort by number", [&] { Sort(f.Grid, 1, iskHTMLNumeric, false); }, {20}},
      {"Clear", [&] { f.Lines()->Clear(); }, {20, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TSweepOptions options;
    options.Errnos = {};
    options.Allocations = true;
    options.Prepare = fill;
    test::SweepFailurePoints(c.change, [&](const test::TSweepRun& run) {
      if (run.Error) {
        EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
      }
      CheckInvariants(f.Grid);
      EXPECT_NE(std::find(c.counts.begin(), c.counts.end(), f.Lines()->Count()), c.counts.end()) << f.Lines()->Count();
      int walked = 0;
      for (TIVirtualGridLine* line = f.Lines()->First(); line && walked <= f.Lines()->Count(); line = line->NextLine()) ++walked;
      EXPECT_EQ(walked, f.Lines()->Count()) << "lines reached through the links";
    }, options);
  }
}

// The custom sort orders the lines as the list's own merge sort does through SortCompareCustom,
// also for a handler that is no order at all (its answer a fixed function of the two cells, not
// transitive nor antisymmetric), in both directions and across the sort's blocks; the handler
// only ever gets two cells of the sort column, each held by its line, and every line stays once.
TEST(VirtualGridSort, CustomComparisonOrdersAsTheListSortDoes) {
  TGridFixture f(2);
  const int count = 3 * kStableSortBlock + 5 * kStableSortRun + 3;
  f.Grid->BeginUpdate();
  for (int i = 0; i < count; ++i) {
    TIVirtualGridLine* line = f.Lines()->Add();
    line->SetCellCaption(0, IntToStr(i));
    if (i % 5 != 2) line->SetCellData(1, (i * 7919) % 1009);  // every fifth line without a cell
  }
  f.Grid->EndUpdate();
  std::vector<TObject*> start(f.Lines()->LineList()->begin(), f.Lines()->LineList()->end());
  int wrongCells = 0;
  const auto answer = [](TIVirtualGridCell* a, TIVirtualGridCell* b) {
    const uint64_t h = static_cast<uint64_t>(a->Data() * 31 + b->Data()) * 0x9E3779B97F4A7C15u;
    return static_cast<int>(h >> 62) - 1;  // -1, 0, 1 or 2
  };
  f.Grid->Column(1)->SetOnCellCompare([&](TIVirtualGridCell* a, TIVirtualGridCell* b) {
    for (TIVirtualGridCell* c : {a, b})
      if (!c || !c->Owner() || c->Owner()->CellIfAny(1) != c || c->Owner()->Owner() != f.Lines()) ++wrongCells;
    return answer(a, b);
  });
  auto* adapter = static_cast<TATBVirtualGrid*>(f.Grid->Browser());
  for (bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    TObjectList* list = f.Lines()->LineList();
    for (int i = 0; i < count; ++i) list->SetItems(i, start[static_cast<size_t>(i)]);
    f.Lines()->RelinkLines();
    Sort(f.Grid, 1, iskCustom, descending);
    TObjectList expected;
    for (TObject* o : start) expected.Add(o);
    expected.Sort([adapter](TObject* a, TObject* b) { return adapter->SortCompareCustom(a, b); }, !descending);
    ASSERT_EQ(std::vector<TObject*>(list->begin(), list->end()), std::vector<TObject*>(expected.begin(), expected.end()));
    EXPECT_EQ(wrongCells, 0);
    CheckInvariants(f.Grid);
  }
}

// A handler that changes the grid while the custom sort runs: it frees or makes a cell of the
// sort column on a line other than the two it compares, rewrites captions, puts another handler on
// the column (the one running keeps state of its own on the heap and reads it after), or frees the
// last lines (the sort then ends, the list as the handler left it). Every later call gets two cells
// that their lines hold, and every line left stays once and linked.
TEST(VirtualGridSort, CustomComparisonSurvivesAHandlerThatChangesTheGrid) {
  const int count = 2 * kStableSortBlock + 5 * kStableSortRun + 3;
  const struct {
    const char* what;
    int at;  // the call that makes the change
    int change;  // 0 a cell freed, 1 a cell made, 2 the handler replaced, 3 captions, 4 lines freed
  } cases[] = {{"a cell freed early", 5, 0},
               {"a cell freed in a wide merge", 60000, 0},
               {"a cell made on a line without one", 3000, 1},
               {"the handler replaced", 2, 2},
               {"the handler replaced late", 50000, 2},
               {"captions rewritten", 700, 3},
               {"the last lines freed", 40, 4},
               {"the last lines freed late", 70000, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TGridFixture f(2);
    f.Grid->BeginUpdate();
    for (int i = 0; i < count; ++i) {
      TIVirtualGridLine* line = f.Lines()->Add();
      line->SetCellCaption(0, IntToStr(i));
      if (i % 7 != 3) line->SetCellData(1, (i * 7919) % 1009);  // every seventh line without a cell
    }
    f.Grid->EndUpdate();
    std::vector<TIVirtualGridLine*> start;
    for (int i = 0; i < count; ++i) start.push_back(f.Lines()->Lines(i));
    int calls = 0, wrongCells = 0;
    const auto check = [&](TIVirtualGridCell* a, TIVirtualGridCell* b) {
      for (TIVirtualGridCell* cell : {a, b})
        if (!cell || !cell->Owner() || cell->Owner()->CellIfAny(1) != cell) ++wrongCells;
    };
    const int kept = c.change == 4 ? count - 5 : count;
    const auto change = [&](TIVirtualGridCell* a, TIVirtualGridCell* b) {
      if (c.change == 3) {
        for (int i = 0; i < count; i += 3) start[static_cast<size_t>(i)]->SetCellCaption(0, u"x" + IntToStr(i));
        return;
      }
      if (c.change == 4) return f.Lines()->SetCount(kept);
      // The first line (from the start) that is neither a's nor b's and that has (or lacks) a cell.
      for (TIVirtualGridLine* line : start) {
        if (line == a->Owner() || line == b->Owner() || (line->CellIfAny(1) != nullptr) != (c.change == 0)) continue;
        if (c.change == 0)
          line->Clear();
        else
          line->SetCellData(1, 500);
        return;
      }
    };
    const std::vector<int64_t> weights(64, 1);  // the first handler's own state, on the heap
    f.Grid->Column(1)->SetOnCellCompare([&, weights](TIVirtualGridCell* a, TIVirtualGridCell* b) {
      check(a, b);
      if (++calls == c.at) {
        if (c.change == 2)
          f.Grid->Column(1)->SetOnCellCompare([&](TIVirtualGridCell* x, TIVirtualGridCell* y) {
            check(x, y);
            return (x->Data() > y->Data()) - (x->Data() < y->Data());
          });
        else
          change(a, b);
      }
      const int64_t wa = a->Data() * weights[0], wb = b->Data() * weights[63];
      return (wa > wb) - (wa < wb);
    });
    Sort(f.Grid, 1, iskCustom, false);
    EXPECT_GE(calls, c.at) << "the change was made";
    EXPECT_EQ(wrongCells, 0);
    std::vector<TIVirtualGridLine*> after;
    ASSERT_EQ(f.Lines()->Count(), kept);
    for (int i = 0; i < kept; ++i) after.push_back(f.Lines()->Lines(i));
    start.resize(static_cast<size_t>(kept));  // SetCount freed the last lines in their order before the sort
    std::sort(start.begin(), start.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, start) << "every line once";
    CheckInvariants(f.Grid);
  }
}

// Every allocation of a sort refused in turn, for the kinds that make keys, copy the handler or
// sort the list itself: the sort raises and the lines keep their order and links.
TEST(VirtualGridSort, ARefusedAllocationLeavesTheOrder) {
  TGridFixture f(2);
  const int count = 3 * kStableSortRun + 5;
  for (int i = 0; i < count; ++i) {
    TIVirtualGridLine* line = f.Lines()->Add();
    line->SetCellCaption(0, IntToStr((i * 7) % 11));
    if (i % 9 != 4) line->SetCellData(1, (i * 7919) % 1009);
  }
  const std::vector<std::string> before = Order(f.Lines());
  const std::vector<TObject*> start(f.Lines()->LineList()->begin(), f.Lines()->LineList()->end());
  const std::vector<int64_t> state(16, 1);  // a handler too large to be held in place
  f.Grid->Column(1)->SetOnCellCompare([state](TIVirtualGridCell* a, TIVirtualGridCell* b) {
    return (a->Data() > b->Data()) - (a->Data() < b->Data());
  });
  for (const auto& [column, kind] : {std::pair{1, iskCustom}, {0, iskText}, {0, iskNumeric}, {1, iskData}, {0, iskSmartText},
                                     {0, iskHTMLText}, {0, iskSeparatedText}}) {
    SCOPED_TRACE(kind);
    int refused = 0;
    for (int k = 1;; ++k) {
      bool fired = false;
      {
        test::TAllocationFaults faults(k);
        try {
          Sort(f.Grid, column, kind, false);
        } catch (const std::bad_alloc&) {
        }
        fired = faults.Fired();
      }
      if (!fired) break;
      ++refused;
      ASSERT_EQ(Order(f.Lines()), before) << "allocation " << k;
      CheckInvariants(f.Grid);
    }
    EXPECT_GT(refused, 0);
    // The run without a refusal sorted the lines: back to the first order for the next kind.
    for (int i = 0; i < count; ++i) f.Lines()->LineList()->SetItems(i, start[static_cast<size_t>(i)]);
    f.Lines()->RelinkLines();
  }
}

// ---- the adapter

TEST(VirtualGridAdapter, WalksVisibleLinesOnly) {
  TGridFixture f;
  for (const char16_t* name : {u"h0", u"a", u"h1", u"b"}) f.Lines()->Add()->SetCellCaption(0, name);
  f.Lines()->Lines(0)->SetVisible(false);
  f.Lines()->Lines(2)->SetVisible(false);
  f.Lines()->Lines(1)->SetCellCaption(2, u"sub2");
  f.Lines()->Lines(1)->SetCellImageIndex(0, 4);
  auto* adapter = static_cast<TATBVirtualGrid*>(f.Grid->Browser());
  adapter->GoToTopNode();
  EXPECT_EQ(adapter->ILine(), f.Lines()->Lines(1)) << "a hidden first line is skipped";
  EXPECT_EQ(ToUTF8(adapter->NodeName()), "a");
  EXPECT_EQ(adapter->NodeImageIndex(), 4);
  ASSERT_NE(adapter->NodeSubItems(), nullptr);
  EXPECT_EQ(adapter->NodeSubItems()->Count(), 2);
  EXPECT_EQ(ToUTF8(adapter->GetNodeSubItem(1)), "sub2");
  EXPECT_TRUE(adapter->HasNextSibling());
  EXPECT_FALSE(adapter->HasPrevSibling());
  adapter->GoToNextSibling();
  EXPECT_EQ(adapter->ILine(), f.Lines()->Lines(3));
  EXPECT_FALSE(adapter->HasNextSibling());
  adapter->GoToNextSibling();
  EXPECT_EQ(adapter->ILine(), nullptr);

  TObjectList visible;
  adapter->EnumerateVisibleNodes(&visible);
  EXPECT_EQ(visible.Count(), 2);
  TIVirtualGridLine stranger;
  EXPECT_FALSE(adapter->NodeExists(&stranger));
  adapter->GoToNode(&stranger);
  EXPECT_EQ(adapter->ILine(), nullptr);
  adapter->PopCurrentNode();
  EXPECT_EQ(adapter->ILine(), nullptr) << "an empty stack gives no line";
}

// ---- painting

TEST(VirtualGridPaint, RoutesCellsToTheEvents) {
  TGridFixture f(4);
  for (int i = 0; i < 3; ++i) {
    TIVirtualGridLine* line = f.Lines()->Add();
    for (int c = 0; c < 4; ++c) line->SetCellCaption(c, u"t" + IntToStr(c));
    line->SetCellData(3, 1000 + i);
  }
  int drawCell = 0, drawContent1 = 0, drawContent2 = 0, needText = 0;
  f.Grid->Column(1)->SetOnDrawCell([&](TIVirtualGrid*, TCanvas*, const TRect&, TIVirtualGridCell* cell, TIVGCellStates) {
    ++drawCell;
    EXPECT_NE(cell, nullptr);
  });
  f.Grid->Column(1)->SetOnDrawCellContent([&](TIVirtualGrid*, TCanvas*, const TRect&, TIVirtualGridCell*, TIVGCellStates) { ++drawContent1; });
  // Content only: the standard background, then the handler, never the standard text.
  const TColor red = 0x0000FF;
  f.Grid->Column(2)->SetOnDrawCellContent([&](TIVirtualGrid*, TCanvas* canvas, const TRect& r, TIVirtualGridCell*, TIVGCellStates) {
    ++drawContent2;
    canvas->Brush()->SetColor(red);
    canvas->FillRect(TRect(r.Left + 2, r.Top + 2, r.Left + 6, r.Top + 6));
  });
  std::vector<std::string> texts;
  f.Grid->Column(3)->SetOnCellNeedText([&](TIVirtualGrid*, TIVirtualGridCell* cell, String& text) {
    ++needText;
    texts.push_back(ToUTF8(text));
    text = IntToStr(cell->Data());
  });
  f.Render();
  EXPECT_EQ(drawCell, 3);
  EXPECT_EQ(drawContent1, 3);
  EXPECT_EQ(drawContent2, 3);
  EXPECT_EQ(needText, 3);
  EXPECT_EQ(texts, (std::vector<std::string>{"t3", "t3", "t3"})) << "the handler gets a copy of the text";
  EXPECT_EQ(ToUTF8(f.Lines()->Lines(0)->CellCaption(3)), "t3") << "the cell keeps its caption";
  const int32_t x = f.Grid->Columns()->GetItems(2)->Left() + 3, y = f.Grid->RenderedHeaderHeight() + 3;
  const auto* row = static_cast<const uint8_t*>(f.Grid->CacheBitmap()->ScanLine(y)) + 4 * x;
  EXPECT_EQ(row[2] | (row[1] << 8) | (row[0] << 16), red);
}

// The view keeps its list of visible lines between renders while the lines' structure stays: after
// each kind of change, the next render must list exactly the visible lines in their new order.
TEST(VirtualGridPaint, NodeListFollowsEveryChangeOfTheLines) {
  TGridFixture f;
  TGridFixture other;
  for (int i = 0; i < 6; ++i) other.Lines()->Add()->SetCellCaption(0, u"o" + IntToStr(i));
  for (int i = 0; i < 8; ++i) f.Lines()->Add()->SetCellCaption(0, IntToStr(7 - i));
  const auto line = [&](int i) { return f.Lines()->Lines(i); };
  const struct {
    const char* What;
    std::function<void()> Change;
  } changes[] = {
      {"a line added", [&] { f.Lines()->Add()->SetCellCaption(0, u"8"); }},
      {"a line hidden", [&] { line(2)->SetVisible(false); }},
      {"a line shown again", [&] { line(2)->SetVisible(true); }},
      {"two lines exchanged", [&] { f.Lines()->Exchange(line(1), line(6)); }},
      {"fewer lines (no notification)", [&] { f.Grid->SetRowCount(5); }},
      {"more lines (no notification)", [&] { f.Grid->SetRowCount(7); }},
      {"sorted on the first column", [&] { f.Grid->SortOnColumn(0, sdAscending); }},
      {"reordered by hand and relinked",
       [&] {
         f.Lines()->LineList()->Exchange(0, 3);
         f.Lines()->RelinkLines();
       }},
      {"assigned from another grid", [&] { f.Lines()->Assign(other.Lines()); }},
      {"cleared and refilled",
       [&] {
         f.Grid->Clear();
         for (int i = 0; i < 3; ++i) f.Lines()->Add();
       }},
  };
  f.Render();
  for (const auto& c : changes) {
    c.Change();
    f.Render();
    std::vector<TObject*> expected, listed;
    for (int i = 0; i < f.Lines()->Count(); ++i)
      if (line(i)->Visible()) expected.push_back(line(i));
    for (TObject* o : f.Grid->NodeList()) listed.push_back(o);
    EXPECT_EQ(listed, expected) << c.What;
    f.Render();  // unchanged: the list stays right
    listed.clear();
    for (TObject* o : f.Grid->NodeList()) listed.push_back(o);
    EXPECT_EQ(listed, expected) << c.What << ", rendered again";
  }
}

// A paint while an area shows another state than the render gave it (a hot header button) must
// show that state; a render makes new buttons, which are not hot until the mouse moves again.
TEST(VirtualGridPaint, PaintsTheHeaderButtonUnderTheMouse) {
  TGridFixture f;
  for (int i = 0; i < 5; ++i) f.Lines()->Add()->SetCellCaption(0, IntToStr(i));
  f.Form->Show();
  const auto grab = [&] { return f.Grid->Widget()->grab().toImage().convertToFormat(QImage::Format_RGB32); };
  const QImage idle = grab();
  const int32_t x = 150, y = f.Grid->RenderedHeaderHeight() / 2;
  f.Grid->MouseMove(0, x, y);
  const QImage hot = grab();
  EXPECT_NE(hot.copy(100, 0, 100, y * 2), idle.copy(100, 0, 100, y * 2)) << "the button under the mouse is drawn hot";
  EXPECT_EQ(hot.copy(0, y * 2, 380, 100), idle.copy(0, y * 2, 380, 100)) << "the rows stay";
  f.Grid->InvalidateBitmap();
  EXPECT_EQ(grab(), idle) << "rendered: new buttons";
  f.Grid->MouseMove(0, x + 1, y);
  EXPECT_EQ(grab(), hot) << "the mouse moved on the button again";
  f.Grid->MouseMove(0, x, 150);
  EXPECT_EQ(grab(), idle) << "the mouse gone";
  f.Grid->InvalidateBitmap();
  EXPECT_EQ(grab(), idle) << "rendered again";
}

// A grid that counts the rows a render paints.
class TCountingGrid : public TIVirtualGrid {
 public:
  using TIVirtualGrid::TIVirtualGrid;
  int RowsPainted = 0;

 protected:
  void PrepareNodeRow(TObject* nodeID) override {
    ++RowsPainted;
    TIVirtualGrid::PrepareNodeRow(nodeID);
  }
};

// After each kind of scroll (keys by one line and by a page, both ways; the wheel; the scroll bar
// moved a little; a click that only moves the selection; the hover row; horizontal scrolls by a
// column, by part of one (odd and even numbers of pixels: the grid lines' dots), to the end and
// back, with a vertical scroll at once, in a column wider than the view), the render that moves
// the kept rows and paints only what changed must give the picture and the hit areas of a render
// of everything, at 96 ppi (odd row height: moves by an odd number of pixels) and at 144 ppi,
// with shading, grid lines, a column of its own colour, the hover light and a focus frame.
TEST(VirtualGridPaint, MovedRowsMatchAFullRender) {
  for (const int ppi : {96, 144}) {
    SCOPED_TRACE(ppi);
    auto* form = new TForm(nullptr);
    form->SetBounds(0, 0, 520, 360);
    auto* grid = new TCountingGrid(form);
    grid->SetParent(form);
    grid->SetBounds(0, 0, 500, 340);
    grid->SetPPIOverride(ppi);
    grid->SetRowHeight(19);
    grid->SetGridRowShading(true);
    grid->SetOptions(grid->Options() | ITVOptionBit(itvHoverLight));
    const int widths[] = {90, 140, 60, 200, 120};
    for (int i = 0; i < 5; ++i) grid->Columns()->Add(u"c" + IntToStr(i), widths[i], i == 2 ? taRightJustify : taLeftJustify);
    // A column of its own colour: the pixels under the grid lines differ from column to column.
    grid->Columns()->GetItems(1)->SetColor(static_cast<TColor>(0xE0F0FF));
    // The cells a render paints, counted through the text each asks for.
    int cellsPainted = 0;
    for (int i = 0; i < 5; ++i)
      static_cast<TIVGColumn*>(grid->Columns()->GetItems(i))->SetOnCellNeedText([&](TIVirtualGrid*, TIVirtualGridCell*, String&) {
        ++cellsPainted;
      });
    grid->BeginUpdate();
    for (int i = 0; i < 300; ++i) {
      TIVirtualGridLine* line = grid->Lines()->Add();
      for (int c = 0; c < 5; ++c) line->SetCellCaption(c, u"r" + IntToStr(i) + u" c" + IntToStr(c) + String(static_cast<size_t>(i % 23), u'x'));
    }
    grid->EndUpdate();
    form->Show();
    form->Widget()->activateWindow();
    test::RunLoopUntil([&] { return form->Widget()->isActiveWindow(); });
    grid->SetFocus();
    test::RunLoopUntil([&] { return grid->Focused(); });
    QWidget* w = grid->Widget();
    const auto grab = [w] { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); };
    const auto cache = [grid] {
      TBitmap* b = grid->CacheBitmap();
      return QImage(static_cast<const uchar*>(b->ScanLine(0)), b->Width(), b->Height(), b->BytesPerLine(),
                    QImage::Format_ARGB32)
          .copy();
    };
    const auto key = [w](int k, int times = 1) {
      for (int i = 0; i < times; ++i) {
        QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
        QApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier);
        QApplication::sendEvent(w, &release);
      }
    };
    const auto wheel = [w](int notches) {
      const QPointF at(100, 100);
      QWheelEvent event(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
      QApplication::sendEvent(w, &event);
    };
    const int rowY = [&] {
      grab();
      return grid->RenderedHeaderHeight() + grid->RenderedRowHeight() * 5 / 2;
    }();
    grab();  // the focus frame on the first row, nothing selected
    const auto hscroll = [grid](int by) {
      if (by > 0)
        grid->HScrollBar()->IncPosition(by);
      else
        grid->HScrollBar()->DecPosition(-by);
    };
    const auto scaled = [ppi](int v) { return v * ppi / 96; };
    // What the render keeps of the last one: nothing, rows (fewer rows painted) or, after a
    // sideways move, the cells that stay visible (fewer cells painted).
    enum TKept { kNothing, kRows, kCells };
    constexpr TKept kMoves = kRows;
    const struct {
      const char* What;
      std::function<void()> Do;
      TKept Moves;
    } steps[] = {
        {"the focus gone, nothing selected", [&] {
           w->clearFocus();
           test::RunLoopUntil([&] { return !grid->Focused(); });
         }, kNothing},
        {"the focus back: the frame on the first row", [&] {
           grid->SetFocus();
           test::RunLoopUntil([&] { return grid->Focused(); });
         }, kNothing},
        {"scroll bar down by 3, no selection", [&] { grid->VScrollBar()->IncPosition(3); }, kMoves},
        {"scroll bar up by 2", [&] { grid->VScrollBar()->DecPosition(2); }, kMoves},
        {"click on the third row", [&] { grid->MouseDown(mbLeft, 0, 40, rowY); grid->MouseUp(mbLeft, 0, 40, rowY); }, kMoves},
        {"hover on another row", [&] { grid->MouseMove(0, 40, rowY + 3 * grid->RenderedRowHeight()); }, kMoves},
        {"down to the bottom row", [&] { key(Qt::Key_Down, grid->VisibleRowCount() - 3); }, kMoves},
        {"down by one past the bottom", [&] { key(Qt::Key_Down); }, kMoves},
        {"one more down", [&] { key(Qt::Key_Down); }, kMoves},
        {"page down (the one row kept is the one that loses the selection)", [&] { key(Qt::Key_PageDown); }, kNothing},
        {"up to the top row", [&] { key(Qt::Key_Up, grid->VisibleRowCount() - 1); }, kMoves},
        {"up by one past the top", [&] { key(Qt::Key_Up); }, kMoves},
        {"page up", [&] { key(Qt::Key_PageUp); }, kNothing},
        {"wheel down a notch", [&] { wheel(-1); }, kMoves},
        {"wheel down two notches", [&] { wheel(-2); }, kMoves},
        {"wheel up a notch", [&] { wheel(1); }, kMoves},
        {"scroll bar by 5", [&] { grid->VScrollBar()->IncPosition(5); }, kMoves},
        {"scroll bar by a page and one", [&] { grid->VScrollBar()->IncPosition(grid->VisibleRowCount() + 1); }, kNothing},
        {"end", [&] { key(Qt::Key_End); }, kNothing},
        {"up from the end", [&] { key(Qt::Key_Up, grid->VisibleRowCount()); }, kMoves},
        {"home", [&] { key(Qt::Key_Home); }, kNothing},
        {"horizontal scroll", [&] { hscroll(37); }, kCells},
        {"down at the horizontal scroll", [&] { key(Qt::Key_Down, grid->VisibleRowCount()); }, kMoves},
        {"horizontal scroll back", [&] { grid->HScrollBar()->MoveToMin(); }, kCells},
        {"right by the first column", [&] { hscroll(scaled(90)); }, kCells},
        {"left by one pixel", [&] { hscroll(-1); }, kCells},
        {"right by a small change", [&] { hscroll(grid->HScrollBar()->SmallChange()); }, kCells},
        {"right by part of a column (odd)", [&] { hscroll(13); }, kCells},
        {"right by a page (to the end)", [&] { hscroll(grid->HScrollBar()->PageSize()); }, kCells},
        {"left by part of a column", [&] { hscroll(-50); }, kCells},
        {"to the end", [&] { grid->HScrollBar()->MoveToMax(); }, kCells},
        {"left by a small change from the end", [&] { hscroll(-grid->HScrollBar()->SmallChange()); }, kCells},
        // (every visible cell meets the strip that came in)
        {"back to the start", [&] { grid->HScrollBar()->MoveToMin(); }, kNothing},
        {"right and down at once", [&] {
           hscroll(29);
           grid->VScrollBar()->IncPosition(3);
         }, kCells},
        {"left and up at once", [&] {
           hscroll(-12);
           key(Qt::Key_Up, 2);
         }, kCells},
        {"hover on another row while scrolled", [&] { grid->MouseMove(0, 40, rowY); }, kMoves},
        {"a column wider than the view", [&] { grid->Columns()->GetItems(3)->SetWidth(900); }, kNothing},
        {"right inside the wide column", [&] { hscroll(scaled(300)); }, kNothing},
        {"right by one pixel inside it", [&] { hscroll(1); }, kNothing},
        {"left out of it", [&] { hscroll(-scaled(400)); }, kNothing},
        {"the column narrow again", [&] { grid->Columns()->GetItems(3)->SetWidth(200); }, kNothing},
        {"the focus elsewhere", [&] {
           w->clearFocus();
           test::RunLoopUntil([&] { return !grid->Focused(); });
         }, kNothing},
        {"down without the focus", [&] { key(Qt::Key_Down, 3); }, kMoves},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.What);
      grid->RowsPainted = 0;
      cellsPainted = 0;
      const int horzBefore = grid->HorzScrollPosition();
      step.Do();
      const QImage moved = grab();
      const QImage movedCache = cache();
      const int painted = grid->RowsPainted;
      const int cells = cellsPainted;
      const int areas = grid->InteractiveAreasCount();
      if (step.Moves == kCells) {
        EXPECT_NE(horzBefore, grid->HorzScrollPosition()) << "scrolled sideways";
      }
      grid->RowsPainted = 0;
      cellsPainted = 0;
      grid->InvalidateBitmap();
      const QImage full = grab();
      EXPECT_TRUE(movedCache == cache()) << "the cache, alpha included";
      ASSERT_EQ(moved.size(), full.size());
      int differing = 0;
      QPoint first;
      for (int y = 0; y < full.height(); ++y)
        for (int x = 0; x < full.width(); ++x)
          if (moved.pixel(x, y) != full.pixel(x, y) && differing++ == 0) first = {x, y};
      EXPECT_EQ(differing, 0) << "first at " << first.x() << "," << first.y();
      EXPECT_EQ(areas, grid->InteractiveAreasCount());
      if (step.Moves == kRows) {
        EXPECT_LT(painted, grid->RowsPainted) << "rows kept";
      }
      if (step.Moves == kCells) {
        EXPECT_LT(cells, cellsPainted) << "cells kept";
      }
    }
    delete form;
  }
}

// With the root level shown, each row shows an indent left of its first cell, with the dots of its
// connector and of its grid line at the parity of the pixel column: a sideways move by an odd
// number of pixels paints such a row whole, an even one moves it. Each step must give the cache
// (alpha included) of a render of everything.
TEST(VirtualGridPaint, SidewaysMovesWithTheIndentShowing) {
  for (const int ppi : {96, 144}) {
    SCOPED_TRACE(ppi);
    TGridFixture f(4);
    f.Grid->SetPPIOverride(ppi);
    f.Grid->SetOptions((f.Grid->Options() & ~(ITVOptionBit(itvHideRoot) | ITVOptionBit(itvHideBaseConnector))) |
                       ITVOptionBit(itvGridRowShading));
    f.Grid->Columns()->GetItems(1)->SetColor(static_cast<TColor>(0xD8E8F8));
    for (int i = 0; i < 40; ++i) {
      TIVirtualGridLine* line = f.Lines()->Add();
      for (int c = 0; c < 4; ++c) line->SetCellCaption(c, u"r" + IntToStr(i) + u" c" + IntToStr(c));
    }
    f.Grid->SetSelectedIndex(3);
    f.Render();
    ASSERT_NE(f.Grid->HScrollBar(), nullptr);
    const auto cache = [&f] {
      TBitmap* b = f.Grid->CacheBitmap();
      const auto* first = static_cast<const uint8_t*>(b->ScanLine(0));
      return std::vector<uint8_t>(first, first + static_cast<size_t>(b->BytesPerLine()) * static_cast<size_t>(b->Height()));
    };
    const struct {
      const char* What;
      int By;
    } steps[] = {{"right by 2", 2}, {"right by 1", 1}, {"right by 13", 13}, {"left by 6", -6},
                 {"right by 40", 40}, {"left by 51", -51}, {"right by 7", 7}, {"to the start", -1000}};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.What);
      const int before = f.Grid->HorzScrollPosition();
      if (step.By > 0)
        f.Grid->HScrollBar()->IncPosition(step.By);
      else
        f.Grid->HScrollBar()->DecPosition(-step.By);
      EXPECT_NE(before, f.Grid->HorzScrollPosition());
      f.Grid->Paint();
      const std::vector<uint8_t> moved = cache();
      f.Render();
      EXPECT_TRUE(moved == cache());
    }
  }
}

// A thumb drag takes the bar out of the area list while it holds the mouse; a render during the
// drag (which brings the bars to the front) must not list it, so that the release puts it back
// once. A bar listed twice would be drawn freed once a filter drops it, and freed twice with the
// grid. Both bars, dragged by 40 pixels.
TEST(VirtualGridPaint, ThumbDragLeavesTheBarListedOnce) {
  for (const bool vertical : {true, false}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    TGridFixture f;
    f.Grid->Columns()->GetItems(0)->SetWidth(900);
    for (int i = 0; i < 100; ++i) f.Lines()->Add()->SetCellCaption(0, IntToStr(i));
    f.Render();
    TICCScrollBar* bar = vertical ? f.Grid->VScrollBar() : f.Grid->HScrollBar();
    ASSERT_NE(bar, nullptr);
    const auto listed = [&f](TICCArea* area) {
      int n = 0;
      TStringsHierarchicalWriter w;
      f.Grid->SnapshootInteractiveAreasToHW(&w, [&](TICCArea* a, THierarchicalWriter*) { n += a == area; });
      return n;
    };
    ASSERT_EQ(listed(bar), 1);
    int32_t ws, pageA, pageB, range;
    bar->ThumbPixels(ws, pageA, pageB, range);
    const int32_t along = (pageA + pageB) / 2;
    const int32_t x = vertical ? (bar->Left() + bar->Right()) / 2 : bar->Left() + along;
    const int32_t y = vertical ? bar->Top() + along : (bar->Top() + bar->Bottom()) / 2;
    const int32_t x2 = vertical ? x : x + 40, y2 = vertical ? y + 40 : y;
    f.Grid->MouseMove(0, x, y);
    f.Grid->MouseDown(mbLeft, ssLeft, x, y);
    ASSERT_EQ(f.Grid->CaptureArea(), bar);
    f.Grid->MouseMove(ssLeft, x2, y2);
    EXPECT_GT(bar->Position(), 0);
    f.Render();
    EXPECT_EQ(listed(bar), 0) << "held by the capture, out of the list";
    EXPECT_EQ(f.Grid->CaptureArea(), bar);
    f.Grid->MouseUp(mbLeft, 0, x2, y2);
    EXPECT_EQ(f.Grid->CaptureArea(), nullptr);
    EXPECT_EQ(listed(bar), 1);
    f.Render();
    EXPECT_EQ(listed(bar), 1);

    // A filter leaves a few narrow rows: both bars go (the horizontal one once back at the
    // start), and so does the grid afterwards.
    bar->MoveToMin();
    f.Lines()->Clear();
    for (int i = 0; i < 3; ++i) f.Lines()->Add()->SetCellCaption(0, IntToStr(i));
    f.Grid->Columns()->GetItems(0)->SetWidth(100);
    f.Render();
    EXPECT_EQ(f.Grid->VScrollBar(), nullptr);
    EXPECT_EQ(f.Grid->HScrollBar(), nullptr);
    f.Render();
  }
}

TEST(VirtualGridEvents, ReportClicksAndEditsByLineAndColumn) {
  TGridFixture f;
  for (int i = 0; i < 3; ++i) f.Lines()->Add();
  std::vector<std::pair<int, int>> clicks, dblClicks;
  f.Grid->OnCellClick = [&](TObject*, int32_t line, int32_t col) { clicks.push_back({line, col}); };
  f.Grid->OnCellDblClick = [&](TObject*, int32_t line, int32_t col) { dblClicks.push_back({line, col}); };
  f.Grid->DoCellClick(static_cast<TObject*>(f.Lines()->Lines(2)), 1);
  f.Grid->DoCellDblClick(static_cast<TObject*>(f.Lines()->Lines(1)), 0);
  EXPECT_EQ(clicks, (std::vector<std::pair<int, int>>{{2, 1}}));
  EXPECT_EQ(dblClicks, (std::vector<std::pair<int, int>>{{1, 0}}));

  TIVirtualGridCell* edited = nullptr;
  f.Grid->OnEditing = [](TIVirtualGrid*, TIVirtualGridCell* cell, bool& allow) { allow = cell->CellIndex() != 2; };
  f.Grid->OnEdited = [&](TIVirtualGrid*, TIVirtualGridCell* cell) { edited = cell; };
  bool allow = true;
  f.Grid->CanEditCell(f.Lines()->Lines(0), f.Grid->Columns()->GetItems(2), allow);
  EXPECT_FALSE(allow);
  EXPECT_EQ(f.Lines()->Lines(0)->Count(), 3) << "the missing cell was made for the handler";
  f.Grid->CellEdited(f.Lines()->Lines(0), nullptr);
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->CellIndex(), 0);
  EXPECT_EQ(ToUTF8(f.Grid->LineHint(f.Lines()->Lines(0))), "");
}

}  // namespace
}  // namespace vt
