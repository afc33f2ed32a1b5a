// The tree view's columns: property rules, ranks, hit-testing by x and the width menu's handlers.
#include <gtest/gtest.h>

#include "Libraries/CInteractiveTreeView.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/Forms.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/TypInfo.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

// Holds one offscreen form with one tree view on it. The view has the form as owner and parent, so
// the destructor deletes the form alone. At the default 96 ppi, rendered pixels and design units
// are the same, and a test about scaling passes another density.
struct TColumnsFixture {
  TForm* Form;
  TInteractiveTreeView* View;
  explicit TColumnsFixture(int ppi = 96) {
    Form = new TForm(nullptr);
    Form->SetBounds(0, 0, 400, 300);
    View = new TInteractiveTreeView(Form);
    View->SetParent(Form);
    View->SetBounds(0, 0, 300, 200);
    View->SetPPIOverride(ppi);
  }
  ~TColumnsFixture() { delete Form; }
  TITVColumns* Columns() const { return View->Columns(); }
  // Renders, so that the cache is clean and a later write shows whether it invalidates.
  void Render() { View->Paint(); }
};

// The cases share two columns and run in order, each starting from the state the one before it
// left, so moving or removing a case changes what the later ones prove.
TEST(TreeViewColumns, SetterRules) {
  TColumnsFixture f;
  TITVColumn* c0 = f.Columns()->Add(u"Tree");
  TITVColumn* c1 = f.Columns()->Add(u"Name", 80);
  struct Case {
    const char* what;
    std::function<void()> write;
    std::function<bool()> check;
    bool invalidates;
  };
  // Column c1 starts at 80. Writing 40000 is clamped to 32000, so writing 32000 next changes
  // nothing and leaves the cache clean. The render inside the minimum-width case clears the
  // repaint caused by SetWidth(50), so the dirty flag afterwards comes from the minimum widening
  // 50 to 70. Writing 10 is then raised to 70, which is no change either.
  const Case cases[] = {
      {"width above the limit", [&] { c1->SetWidth(40000); }, [&] { return c1->Width() == 32000; }, true},
      {"same width again", [&] { c1->SetWidth(32000); }, [&] { return c1->Width() == 32000; }, false},
      {"negative minimum becomes 0", [&] { c1->SetMinWidth(-5); }, [&] { return c1->MinWidth() == 0; }, false},
      {"minimum above the width widens", [&] { c1->SetWidth(50), f.Render(), c1->SetMinWidth(70); },
       [&] { return c1->Width() == 70; }, true},
      {"width below the minimum", [&] { c1->SetWidth(10); }, [&] { return c1->Width() == 70; }, false},
      {"column 0 stays visible", [&] { c0->SetVisible(false); }, [&] { return c0->Visible(); }, false},
      {"other columns hide", [&] { c1->SetVisible(false); }, [&] { return !c1->Visible(); }, true},
      {"caption", [&] { c1->SetText(u"Date"); }, [&] { return c1->Caption() == u"Date"; }, true},
      {"hint does not repaint", [&] { c1->SetHint(u"h"); }, [&] { return c1->Hint() == u"h"; }, false},
  };
  for (const Case& c : cases) {
    f.Render();
    // A cache that is still dirty here would make the later comparison meaningless, so the test
    // stops instead of going on.
    ASSERT_FALSE(f.View->CacheBitmapIsDirty()) << c.what;
    c.write();
    EXPECT_TRUE(c.check()) << c.what;
    EXPECT_EQ(f.View->CacheBitmapIsDirty(), c.invalidates) << c.what;
  }
  // Until a name is set, it is built from the index and not from the caption: the column captioned
  // "Tree" is still Column0.
  EXPECT_EQ(c0->Name(), u"Column0");
  c0->SetName(u"Tree");
  EXPECT_EQ(c0->Name(), u"Tree");
  f.View->SetName(u"Grid");
  EXPECT_EQ(c0->GetNamePath(), u"Grid.Tree");
}

TEST(TreeViewColumns, DefaultsDisplayNameAndItems) {
  TColumnsFixture f;
  f.Columns()->Add();
  f.Columns()->Add();
  TITVColumn* date = f.Columns()->Add(u"Date", 80, taRightJustify, iskDateTime);
  // The display name is the index, the width in brackets and the caption. Automatic width puts
  // Auto in place of the number.
  EXPECT_EQ(date->GetDisplayName(), u"2 [80] Date");
  date->SetAutoWidth(true);
  EXPECT_EQ(date->GetDisplayName(), u"2 [Auto] Date");
  EXPECT_EQ(date->Alignment(), taRightJustify);
  EXPECT_EQ(date->SortKind(), iskDateTime);
  // Column 0 was added without arguments, so it shows the defaults. Read-only is one of them, so a
  // column has to be opened for editing explicitly.
  TITVColumn* plain = f.Columns()->GetItems(0);
  EXPECT_EQ(plain->Width(), 100);
  EXPECT_EQ(plain->SortKind(), iskSmartText);
  EXPECT_EQ(plain->Color(), clNone);
  EXPECT_EQ(plain->TextColor(), clBlack);
  EXPECT_TRUE(plain->ReadOnly());
  EXPECT_FALSE(plain->HasItems());
  TXStringList items;
  items.Add(u"a");
  plain->SetItems(&items);
  EXPECT_TRUE(plain->HasItems());
  EXPECT_EQ(plain->Items()->Strings(0), u"a");
  // A null list is accepted and empties the items.
  plain->SetItems(nullptr);
  EXPECT_FALSE(plain->HasItems());
}

TEST(TreeViewColumns, AssignCopiesTheDocumentedSubset) {
  TColumnsFixture f;
  TITVColumn* a = f.Columns()->Add(u"A", 60);
  TITVColumn* b = f.Columns()->Add(u"B", 90);
  a->SetName(u"n");
  a->SetHint(u"hint");
  a->SetMinWidth(20);
  a->SetTextColor(clRed);
  a->SetTag(7);
  a->SetCanCopyValue(true);
  a->SetSortKind(iskNumeric);
  a->SetReadOnly(false);
  a->SetEditorMode(cemCombo);
  a->Items()->Add(u"x");
  bool fired = false;
  a->OnBeforeSort = [&](TObject*) { fired = true; };
  a->OnNeedCellEditorClass = [](TITVColumn*) { return CellEditorClassOf<TITVCheckBoxEditor>(); };
  // Column b also takes over a's rank, so both now hold rank 1. Equal ranks are allowed and are
  // ordered by index.
  b->Assign(a);
  EXPECT_EQ(b->Caption(), u"A");
  EXPECT_EQ(b->Width(), 60);
  EXPECT_EQ(b->MinWidth(), 20);
  EXPECT_EQ(b->Hint(), u"hint");
  EXPECT_EQ(b->SortKind(), iskNumeric);
  EXPECT_FALSE(b->ReadOnly());
  EXPECT_EQ(b->EditorMode(), cemCombo);
  EXPECT_EQ(b->Rank(), a->Rank());
  EXPECT_TRUE(b->HasItems());
  // The handlers are tested by their effect. Calling b's event sets the flag captured for a, and
  // b's editor class comes from the copied handler although its copied mode asks for the combo.
  b->OnBeforeSort(nullptr);
  EXPECT_TRUE(fired);
  EXPECT_EQ(b->EditorClass().Class, TITVCheckBoxEditor::StaticClass()) << "both events are copied";
  // These three were given other values on a, so finding the defaults on b shows that Assign
  // leaves them out.
  EXPECT_EQ(b->TextColor(), clBlack);
  EXPECT_EQ(b->Tag(), 0);
  EXPECT_FALSE(b->CanCopyValue());
  // A source that is not a column raises the conversion error and leaves the caption as it was.
  TPersistent other;
  EXPECT_THROW(b->Assign(&other), EConvertError);
  EXPECT_EQ(b->Caption(), u"A");
  // The column at index 0 stays visible whatever it is given.
  b->SetVisible(false);
  a->Assign(b);
  EXPECT_TRUE(a->Visible());
  // This column has index 2, so the hidden state is copied to it. The exception above belongs to
  // index 0 alone.
  TITVColumn* c = f.Columns()->Add(u"C", 40);
  c->Assign(b);
  EXPECT_FALSE(c->Visible());
}

// New columns rank last; RankBefore renumbers every other column at or above the new rank, so
// ranks may become sparse; equal ranks come in index order.
TEST(TreeViewColumns, RankTable) {
  TColumnsFixture f;
  for (const char16_t* c : {u"a", u"b", u"c", u"d"}) f.Columns()->Add(c);
  const auto order = [&] {
    TITVColumnList list;
    f.Columns()->OrderedByRank(&list, false);
    std::string out;
    for (TITVColumn* c : list) out += ToUTF8(c->Caption());
    return out;
  };
  // Lists the ranks by column index, whereas the lambda above lists the captions by rank.
  const auto ranks = [&] {
    std::string out;
    for (int i = 0; i < 4; ++i) out += std::to_string(f.Columns()->GetItems(i)->Rank()) + " ";
    return out;
  };
  EXPECT_EQ(ranks(), "1 2 3 4 ");
  // Column c still has the rank it was given when added, index 2 plus 1. Column d needs its rank
  // stored below, after moving from 4 to 2.
  EXPECT_FALSE(f.Columns()->GetItems(2)->StoreRank());
  // Column d takes b's rank 2, b goes from 2 to 3 and c from 3 to 4, while a stays at 1 because it
  // is below the new rank.
  f.Columns()->GetItems(3)->RankBefore(f.Columns()->GetItems(1));
  EXPECT_EQ(ranks(), "1 3 4 2 ");
  EXPECT_EQ(order(), "adbc");
  EXPECT_TRUE(f.Columns()->GetItems(3)->StoreRank());
  // Repeating the call keeps the order but not the numbers: d takes b's rank 3, b becomes 4 and c
  // becomes 5, leaving rank 2 unused.
  f.Columns()->GetItems(3)->RankBefore(f.Columns()->GetItems(1));  // already just before it
  EXPECT_EQ(ranks(), "1 4 5 3 ");
  // The highest rank was 5, so a gets 6 and the others keep theirs.
  f.Columns()->GetItems(0)->RankLast();
  EXPECT_EQ(ranks(), "6 4 5 3 ");
  EXPECT_EQ(f.Columns()->MaxRank(), 6);
  EXPECT_EQ(f.Columns()->LastByRank(), f.Columns()->GetItems(0));
  // SetRank does not renumber the others, so b and c both have rank 4 and b comes first by its
  // lower index. The neighbour lookup below still steps from b to c, so it follows the order and
  // not a strictly greater rank.
  f.Columns()->GetItems(2)->SetRank(4);
  EXPECT_EQ(order(), "dbca");
  EXPECT_EQ(f.Columns()->GetItems(1)->NextColumnByRank(), f.Columns()->GetItems(2));
  EXPECT_EQ(f.Columns()->GetItems(3)->PrevColumnByRank(), nullptr);
  // With c alone editable, the search from d passes over b, and the search from c finds nothing
  // because a is read-only.
  f.Columns()->GetItems(2)->SetReadOnly(false);
  EXPECT_EQ(f.Columns()->GetItems(3)->NextEditableColumnByRank(), f.Columns()->GetItems(2));
  EXPECT_EQ(f.Columns()->GetItems(2)->NextEditableColumnByRank(), nullptr);

  TColumnsFixture empty;
  // Without columns, MaxRank and First have an answer but LastByRank throws, so a caller has to
  // know that there is a column before asking for the last.
  EXPECT_EQ(empty.Columns()->MaxRank(), 0);
  EXPECT_EQ(empty.Columns()->First(), nullptr);
  EXPECT_THROW(empty.Columns()->LastByRank(), EListError);
}

// x is in rendered pixels, converted to design units; hidden and zero-width columns are never hit.
TEST(TreeViewColumns, ColumnIndexFromXTable) {
  // The expected value is the column index, not the position on screen, and -1 means that no
  // column is hit. Indexes 1 and 2 belong to the hidden and the zero-width column and so do not
  // appear in the table.
  struct Case {
    int ppi;
    int x;
    int expected;
  };
  // A column includes its left edge and excludes its right one. At 144 ppi the factor is 1.5: x 74
  // is 49.3 design units and hits column 0, x 75 is exactly 50 and hits column 3, and x 240 is
  // 160, past the last column.
  const Case cases[] = {
      {96, 0, 0},   {96, 49, 0},  {96, 50, 3},  {96, 129, 3}, {96, 130, 4}, {96, 159, 4}, {96, 160, -1},
      {96, -1, -1}, {144, 74, 0}, {144, 75, 3}, {144, 194, 3}, {144, 195, 4}, {144, 239, 4}, {144, 240, -1},
  };
  for (const Case& c : cases) {
    TColumnsFixture f(c.ppi);
    f.Render();  // the rendered density comes from the render
    // Rank order a, hidden, zero, b, c: b spans 50..130 and c 130..160 in design units.
    f.Columns()->Add(u"a", 50);
    f.Columns()->Add(u"hidden", 40)->SetVisible(false);
    f.Columns()->Add(u"zero", 0);
    f.Columns()->Add(u"b", 80);
    f.Columns()->Add(u"c", 30);
    EXPECT_EQ(f.Columns()->ColumnIndexFromX(c.x), c.expected) << c.ppi << " ppi, x " << c.x;
  }
  TColumnsFixture none;
  // Without columns the index is 0 and not -1, while the object lookup gives null, so index 0 does
  // not prove that a column exists.
  EXPECT_EQ(none.Columns()->ColumnIndexFromX(500), 0);
  EXPECT_EQ(none.Columns()->ColumnFromX(500), nullptr);
}

TEST(TreeViewColumns, LeftRightAndTotalWidth) {
  TColumnsFixture f;
  f.Columns()->Add(u"a", 50);
  f.Columns()->Add(u"b", 40)->SetVisible(false);
  TITVColumn* c = f.Columns()->Add(u"c", 30);
  // The hidden column takes no space: 50 plus 30 is 80, c starts at 50 and its middle is 50 plus
  // half of 30.
  EXPECT_EQ(f.Columns()->TotalWidth(), 80);
  EXPECT_EQ(c->Left(), 50);
  EXPECT_EQ(c->Middle(), 65);
  EXPECT_EQ(c->Right(), 80);
  EXPECT_EQ(f.Columns()->Right(), 80);
}

TEST(TreeViewColumns, VisibilityMenu) {
  TColumnsFixture f;
  f.Columns()->Add(u"a");
  f.Columns()->Add(u"b")->SetVisible(false);
  TPopupMenu menu(nullptr);
  f.Columns()->FillVisibilityMenu(&menu);
  ASSERT_EQ(menu.Items()->Count(), 2);
  // Column 0 cannot be hidden, so its menu item is disabled.
  EXPECT_FALSE(menu.Items()->Items(0)->Enabled());
  EXPECT_TRUE(menu.Items()->Items(1)->Enabled());
  EXPECT_FALSE(menu.Items()->Items(1)->Checked());
  EXPECT_EQ(menu.Items()->Items(1)->Caption(), u"b");
  // The handler finds its column through the tag of the item passed as sender, so the item has to
  // be handed to its own event.
  menu.Items()->Items(1)->OnClick(menu.Items()->Items(1));
  EXPECT_TRUE(f.Columns()->GetItems(1)->Visible());
  menu.Items()->Items(1)->SetTag(9);  // not a column: nothing
  f.Columns()->VisibilityMenuClick(menu.Items()->Items(1));
  f.Columns()->VisibilityMenuClick(nullptr);
  EXPECT_TRUE(f.Columns()->GetItems(1)->Visible());
}

// The custom-width box: a number is taken (and clamped), anything else keeps the width, a
// cancelled box gives the initial text back.
TEST(TreeViewColumns, CustomWidthBox) {
  TColumnsFixture f;
  TITVColumn* c = f.Columns()->Add(u"a", 50);
  struct Case {
    const char16_t* answer;
    bool ok;
    int expected;
  };
  // The widths carry over from one answer to the next: 50 becomes 120, "abc" keeps 120, 99999 is
  // clamped to 32000, and the cancelled 10 leaves 32000.
  const Case cases[] = {{u"120", true, 120}, {u"abc", true, 120}, {u"99999", true, 32000}, {u"10", false, 32000}};
  String seenCaption, seenPrompt, seenValue;
  for (const Case& k : cases) {
    InputQueryHook() = [&](const String& caption, const String& prompt, String& value) {
      seenCaption = caption;
      seenPrompt = prompt;
      seenValue = value;
      if (k.ok) value = k.answer;
      return k.ok;
    };
    c->DoCustomWidthClick(nullptr);
    EXPECT_EQ(c->Width(), k.expected) << ToUTF8(k.answer);
  }
  // The hook is global and its lambda refers to locals of this test, so it has to be removed
  // before they go out of scope.
  InputQueryHook() = nullptr;
  EXPECT_EQ(seenCaption, u"Custom Width");
  EXPECT_EQ(seenPrompt, u"Enter width in pixels");
  // The box opens with the current width as its text, here the 32000 left by the third answer.
  EXPECT_EQ(seenValue, u"32000");
  c->SetMinWidth(30);
  c->DoMinWidthClick(nullptr);
  EXPECT_EQ(c->Width(), 30);
}

// The named properties go through the published-property tables, with the setters' rules.
TEST(TreeViewColumns, PublishedProperties) {
  TColumnsFixture f;
  TITVColumn* c = f.Columns()->Add(u"a", 50);
  SetOrdProp(c, GetPropInfo(c, u"Width"), 40000);
  EXPECT_EQ(c->Width(), 32000);
  // The property is found although the name is written in lower case.
  SetStrProp(c, GetPropInfo(c, u"caption"), u"Date");
  EXPECT_EQ(GetStrProp(c, GetPropInfo(c, u"Caption")), u"Date");
  EXPECT_EQ(GetStrProp(c, GetPropInfo(c, u"Name")), u"Column0");
  EXPECT_EQ(GetOrdProp(c, GetPropInfo(c, u"SortKind")), iskSmartText);
  EXPECT_NE(GetObjectProp(c, GetPropInfo(c, u"Items")), nullptr);
  SetOrdProp(f.View, GetPropInfo(f.View, u"RowHeight"), 19);
  EXPECT_EQ(f.View->RowHeight(), 19);
  EXPECT_EQ(GetObjectProp(f.View, GetPropInfo(f.View, u"Columns")), f.Columns());
  // ShowRoot is the reverse of the itvHideRoot option, so writing 0 sets the option.
  SetOrdProp(f.View, GetPropInfo(f.View, u"ShowRoot"), 0);
  EXPECT_TRUE(f.View->HasOption(itvHideRoot));
}

}  // namespace
}  // namespace vt
