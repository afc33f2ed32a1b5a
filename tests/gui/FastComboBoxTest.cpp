// The fast combo box and its drop-down list under the offscreen platform: the posted change
// notification, type-ahead, the drop-down's geometry and life, keys, the wheel, the list's rows
// and scroll bar, owner drawing and the box's own picture.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include <QTest>
#include <QWheelEvent>

#include "GuiTestSupport.h"
#include "Libraries/CFastComboBox.h"
#include "Libraries/UPopupListBox.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Locale.h"
#include "support/FaultInjection.h"

using namespace vt;
using namespace vt::test;

namespace {

TDateTime gClock = 46000.0;
TDateTime TestClock() { return gClock; }
constexpr double kSecond = 1.0 / 86400.0;

// A box on a shown form, with its OnChange calls counted.
struct TBoxOnForm {
  TForm* Form;
  TFastComboBox* Box;
  int Changes = 0;
  explicit TBoxOnForm(int items, int32_t formTop = 40) {
    Form = new TForm(Application);
    Form->SetBounds(40, formTop, 300, 120);
    Box = new TFastComboBox(Form);
    Box->SetBounds(10, 10, 150, 21);
    Box->SetParent(Form);
    Box->BeginUpdate();
    for (int i = 0; i < items; ++i) Box->Items()->Add(u"Item " + IntToStr(i));
    Box->EndUpdate();
    Box->OnChange = [this](TObject*) { ++Changes; };
    Form->Show();
    RunLoopUntil([&] { return Box->Showing(); });
  }
  ~TBoxOnForm() { delete Form; }
  void Pump() { RunLoopFor(30); }
};

// Renders a control through its own paint path.
void Render(TControl* c) { (void)c->Widget()->grab(); }

// The type-ahead's choice by its definition: the items scanned from the first, the first whose
// common prefix with the typed text (ignoring case) is all of it, else the first of the longest
// common prefix when that is a character at least.
int32_t ScanFromTheFirst(const TXStringList& items, StringView typed) {
  int32_t best = -1;
  int64_t bestLength = 0;
  for (int32_t i = 0; i < items.Count(); ++i) {
    const int64_t length = CommonPrefixLengthIgnoreCase(items.Get(i), typed);
    if (length == static_cast<int64_t>(typed.size()) && length > 0) return i;
    if (length > bestLength) {
      best = i;
      bestLength = length;
    }
  }
  return best;
}

// Random texts of up to a given number of pieces drawn from a table.
struct TPieceTexts {
  template <size_t N>
  TPieceTexts(const char16_t* const (&parts)[N], unsigned seed) : Parts(parts, parts + N), Random(seed) {}
  String Text(unsigned maxParts) {
    String s;
    for (unsigned n = Random() % (maxParts + 1); n > 0; --n) s += Parts[Random() % Parts.size()];
    return s;
  }
  std::vector<const char16_t*> Parts;
  std::mt19937 Random;
};

// A sorted list that counts the reads of its texts.
class TCountingList : public TXStringList {
 public:
  mutable int64_t Reads = 0;
  String Get(int index) const override {
    ++Reads;
    return TXStringList::Get(index);
  }
};

TEST(FastComboBox, SelectionChangesArePostedOnce) {
  TBoxOnForm t(3);
  t.Box->SetItemIndex(1);
  EXPECT_EQ(t.Changes, 0) << "OnChange runs from the message loop";
  t.Pump();
  EXPECT_EQ(t.Changes, 1);

  t.Box->SetItemIndex(5);
  EXPECT_EQ(t.Box->ItemIndex(), -1) << "out of range: no selection";
  EXPECT_EQ(t.Box->Text(), u"");
  EXPECT_EQ(t.Box->SelectedObject(), nullptr);
  t.Pump();
  EXPECT_EQ(t.Changes, 2);
  t.Box->SetItemIndex(-7);  // already -1: no change
  t.Box->SetText(u"Item 2");
  EXPECT_EQ(t.Box->ItemIndex(), 2);
  t.Box->SetText(u"nothing like it");
  EXPECT_EQ(t.Box->ItemIndex(), -1);
  t.Pump();
  EXPECT_EQ(t.Changes, 4);
}

TEST(FastComboBox, TypeAhead) {
  TBoxOnForm t(0);
  for (const char16_t* s : {u"Alpha", u"abc", u"Abd"}) t.Box->Items()->Add(s);
  SetClock(&TestClock);
  struct Step { const char* what; double seconds; Char key; int32_t expected; };
  const Step steps[] = {
      {"a: the first item the buffer prefixes", 0, u'a', 0},
      {"b within 1.25 s: ab, the whole buffer", 1.0, u'b', 1},
      {"d within 1.25 s: abd, ignoring case", 1.2, u'd', 2},
      {"2 s later a new buffer; no item starts with b: unchanged", 3.2, u'b', 2},
      {"x right after: bx matches nothing either", 3.3, u'x', 2},
      {"a new buffer again: al gives Alpha", 10, u'a', 0},
  };
  double at = 0;
  for (const Step& s : steps) {
    at = s.seconds;
    gClock = 46000.0 + at * kSecond;
    Char key = s.key;
    t.Box->KeyPress(key);
    EXPECT_EQ(key, 0) << s.what << ": the key is consumed";
    EXPECT_EQ(t.Box->ItemIndex(), s.expected) << s.what;
  }
  // The longest common prefix wins when none is whole, the first of equals kept.
  gClock += 5 * kSecond;
  for (Char c : {u'a', u'b', u'z'}) {
    Char key = c;
    t.Box->KeyPress(key);
  }
  EXPECT_EQ(t.Box->ItemIndex(), 1) << "abz: abc and Abd share two letters, abc comes first";
  SetClock(nullptr);
}

// The type-ahead's choice on any list is that of scanning the items from the first: the first one
// that begins with the whole typed text (ignoring case), else the first of the longest common
// beginning. Sorted lists ignoring case are searched, not scanned; the answer must not change with
// case, accents, letters the locale lowers to ASCII ("\u212A" Kelvin sign, "\u0130"), texts that
// begin others, case-sensitive or unsorted lists. Nothing typed selects nothing.
TEST(FastComboBox, TypeAheadChoosesAsAScanFromTheFirstItem) {
  static const char16_t* const kParts[] = {u"a",  u"A",      u"b",      u"e",  u"E",     u"\u00E9", u"\u00C9",
                                           u"k",  u"\u212A", u"\u0130", u"i",  u" ",     u"-",      u"\u0153",
                                           u"ab", u"ae",     u"\u00E9b", u"z", u"\u00FF", u"\u0178",
                                           u"\u212B", u"\u00E5", u"\u00C5", u"\u1E9E", u"\u00DF", u"\u00B5",
                                           u"\u03BC", u"\u039C", u"\u0131", u"I",  u"\u009F", u"\u009A",
                                           u"\u008A", u"\u0161", u"\u0160", u"\u00D7", u"\u00F7", u"\u01C5"};
  TPieceTexts pieces(kParts, 77);
  std::mt19937& random = pieces.Random;
  const auto text = [&](unsigned maxParts) { return pieces.Text(maxParts); };
  struct Case { const char* what; bool sorted; bool caseSensitive; TDuplicates dup; };
  const Case cases[] = {
      {"sorted", true, false, dupAccept},
      {"sorted, distinct", true, false, dupIgnore},
      {"sorted, case-sensitive", true, true, dupAccept},
      {"unsorted", false, false, dupAccept},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 40; ++round) {
      TXStringList items;
      items.SetCaseSensitive(c.caseSensitive);
      items.SetDuplicates(c.dup);
      items.SetSorted(c.sorted);
      for (unsigned n = random() % 300; n > 0; --n) items.Add(text(4));
      for (int k = 0; k < 40; ++k) {
        const String typed = text(3);
        ASSERT_EQ(TFastComboBox::TypeAheadMatch(items, typed), ScanFromTheFirst(items, typed))
            << c.what << ", round " << round << ", typed \"" << ToUTF8(typed) << "\" on " << ToUTF8(items.CommaText());
      }
    }
  }
}

// The same comparison with the scan on sorted boxes, over the letters whose case partners stand
// elsewhere in the order under some locale (Turkish "i", "I", "\u0131", "\u0130", the Turkish
// lower case of "I\u0307" that is one "i", Lithuanian "\u00CC" lowering to three units and "y"
// beside "i", Estonian "z" after "s"), Greek sigma with its final form, accents, mixed case and
// an empty text; the ctest runs repeat it under those locales.
TEST(FastComboBox, TypeAheadOnSortedBoxesChoosesAsTheScanUnderTheLocale) {
  static const char16_t* const kParts[] = {
      u"i",      u"I",      u"\u0131", u"\u0130", u"I\u0307", u"i\u0307", u"\u0307", u"\u00CC", u"\u00EC",
      u"\u00CD", u"\u00ED", u"\u0128", u"\u012F", u"\u012E", u"y",       u"Y",       u"z",      u"Z",
      u"s",      u"\u0161", u"\u017D", u"\u015F", u"\u015E", u"\u011F",  u"\u00E7",  u"\u00D6", u"\u00FC",
      u"\u03A3", u"\u03C3", u"\u03C2", u"\u0391", u"e",      u"\u00C9",  u"a",       u"\u00DF", u"\u1E9E",
      u"\u212A", u"k",      u" ",      u"\U00010400", u"\U00010428", u"iz", u"Iz", u"\u0130z", u"\u0131z",
      u"\uFB01", u"fi",     u"\u0301", u"\xD800", u"\xDC00", u"\u0345", u"\u1FBE", u"\u0149"};
  TPieceTexts pieces(kParts, 64);
  std::mt19937& random = pieces.Random;
  const auto text = [&](unsigned maxParts) { return pieces.Text(maxParts); };
  for (const TDuplicates dup : {dupAccept, dupIgnore}) {
    for (int round = 0; round < 60; ++round) {
      TXStringList items;
      items.SetDuplicates(dup);
      items.SetSorted(true);
      for (unsigned n = random() % 400; n > 0; --n) items.Add(text(4));
      for (int k = 0; k < 60; ++k) {
        const String typed = text(4);
        ASSERT_EQ(TFastComboBox::TypeAheadMatch(items, typed), ScanFromTheFirst(items, typed))
            << "locale \"" << UserCollationLocale() << "\", round " << round << ", typed \"" << ToUTF8(typed)
            << "\" on " << ToUTF8(items.CommaText());
      }
    }
  }
}

// On a sorted box a key costs a few binary searches, also for keys of letters whose case partners
// stand elsewhere in the order (Turkish "i" and "\u0130", typed "\u0131", "I" and "\u0130"): the
// texts read stay far below the items.
TEST(FastComboBox, TypeAheadSearchesASortedBoxUnderTheLocale) {
  TCountingList items;
  items.SetSorted(true);
  items.BeginUpdate();
  for (int i = 0; i < 20000; ++i) items.Add(u"item " + IntToStr(static_cast<int64_t>((i * 2654435761u) % 1000003u)));
  for (const char16_t* s : {u"\u0131l\u0131k", u"Irmak", u"\u0130zmir", u"I\u0307stanbul", u"i\u011Fne",
                            u"\u0131\u015F\u0131k", u"Id\u0131r", u"\u00CDsafold", u"zeytin", u"\u015Fehir"})
    items.Add(s);
  items.EndUpdate();
  for (const char16_t* typed : {u"i", u"iz", u"item 9", u"ix", u"\u0130z", u"\u0131", u"I", u"Ir", u"\u0131\u015F",
                                u"istanbul", u"i\u011F", u"\u015Fe", u"q",
                                u"item 12345678901234567890123456789012345678901234567890123456789012345678901234567890"}) {
    const int32_t expected = ScanFromTheFirst(items, typed);
    items.Reads = 0;
    EXPECT_EQ(TFastComboBox::TypeAheadMatch(items, typed), expected) << ToUTF8(typed);
    EXPECT_LT(items.Reads, 2000) << "\"" << ToUTF8(typed) << "\" under \"" << UserCollationLocale()
                                 << "\": texts read for one key among 20,010 items";
  }
}

// Items that begin with the typed letters' places but not with the letters themselves ("\u00E9"
// for a typed "e") are walked; a longer typed text walks each of them once, not once for each of
// its lengths down to one.
TEST(FastComboBox, TypeAheadWalksAnItemOnceForAKey) {
  TCountingList items;
  items.SetSorted(true);
  items.BeginUpdate();
  for (int i = 0; i < 2000; ++i) items.Add(String(12, u'\u00E9') + IntToStr(static_cast<int64_t>(i)));
  items.Add(u"e" + String(11, u'\u00E9'));  // shares one letter, found in the walk of twelve places
  items.EndUpdate();
  for (const size_t length : {1, 4, 12}) {
    const String typed(length, u'e');
    const int32_t expected = ScanFromTheFirst(items, typed);
    items.Reads = 0;
    EXPECT_GE(expected, 0);
    EXPECT_EQ(TFastComboBox::TypeAheadMatch(items, typed), expected) << length;
    EXPECT_LT(items.Reads, 3000) << length << " letters typed: texts read among 2,001 items";
  }
}

// A refused allocation anywhere in a key's search (the case partners' table, a typed unit's
// alternatives, the ranges) raises it and leaves the type-ahead whole: the keys after it answer
// as the scan does.
TEST(FastComboBox, TypeAheadAnswersAsTheScanAfterARefusedAllocation) {
  TXStringList items;
  items.SetSorted(true);
  for (const char16_t* s : {u"apple", u"\u0130zmir", u"irmak", u"Izmir", u"\u00E9cole", u"ecole", u"\u03A3\u03B1", u"zeta"})
    items.Add(s);
  const char16_t* const keys[] = {u"iz", u"\u00C9c", u"\u03C3", u"\u0131", u"\u0100"};
  int refused = 0;
  for (int k = 1;; ++k) {
    bool fired = false;
    try {
      test::TAllocationFaults faults(k);
      for (const char16_t* key : keys) (void)TFastComboBox::TypeAheadMatch(items, key);
      fired = faults.Fired();
    } catch (const std::bad_alloc&) {
      fired = true;
    }
    if (!fired) break;
    ++refused;
    for (const char16_t* key : keys)
      ASSERT_EQ(TFastComboBox::TypeAheadMatch(items, key), ScanFromTheFirst(items, key)) << "allocation " << k << " refused";
  }
  EXPECT_GT(refused, 0);
}

// Boxes of several threads type ahead at once: the case partners' table and the alternatives it
// gathers are shared (a ThreadSanitizer run checks the lock).
TEST(FastComboBox, TypeAheadFromThreads) {
  static const char16_t* const kParts[] = {u"i", u"I", u"\u0131", u"\u0130", u"e", u"\u00E9",
                                           u"z", u"\u03A3", u"\u03C3", u"k", u"\u212A", u"\u00DF"};
  std::atomic<int> ready{0}, wrong{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      TPieceTexts pieces(kParts, t);
      TXStringList items;
      items.SetSorted(true);
      for (int i = 0; i < 300; ++i) items.Add(pieces.Text(4));
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();
      for (unsigned k = 0; k < 300; ++k) {
        // A unit of its own in each key, so that the threads add alternatives while others read them.
        const String typed = pieces.Text(3) + static_cast<Char>(0x100 + (t * 300 + k) % 0x2000);
        if (TFastComboBox::TypeAheadMatch(items, typed) != ScanFromTheFirst(items, typed)) ++wrong;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FastComboBox, DropDownGeometry) {
  EXPECT_EQ(TFastComboBox::ButtonRect({0, 0, 120, 21}), (TRect{99, 2, 118, 19})) << "19 x 17, 2 from the right";
  EXPECT_EQ(TFastComboBox::ButtonRect({0, 0, 120, 40}), (TRect{86, 2, 118, 38})) << "taller than 27: 26 + (h - 28) div 2 wide";

  TBoxOnForm t(100);
  t.Box->SetItemIndex(40);
  t.Box->DoDropDown();
  TPopupListBoxForm* form = t.Box->DropDownForm();
  ASSERT_NE(form, nullptr);
  const TPoint bottomLeft = t.Box->ClientToScreen({0, 21});
  EXPECT_EQ(form->BoundsRect(), Bounds(bottomLeft.X, bottomLeft.Y, 150, 276));
  TPopupListBox* list = t.Box->DropDownList();
  EXPECT_EQ(list->BoundsRect(), Bounds(2, 2, 146, 272));
  EXPECT_EQ(list->ItemHeight(), 17);
  EXPECT_EQ(list->ItemsVisible(), 16);
  EXPECT_EQ(list->ItemIndex(), 40);
  EXPECT_EQ(list->Items(), t.Box->Items()) << "the box's own list, not a copy";
  EXPECT_TRUE(form->Widget()->isVisible());
  EXPECT_EQ(form->Widget()->windowType(), Qt::Popup);
  EXPECT_FALSE(form->Widget()->windowFlags() & Qt::NoDropShadowWindowHint) << "the drop shadow stays on";
  EXPECT_TRUE(form->Widget()->testAttribute(Qt::WA_X11NetWmWindowTypeDropDownMenu));
  EXPECT_TRUE(t.Box->DroppedDown());
  EXPECT_EQ(list->Alignment(), taLeftJustify);
  t.Box->DoCancelDropDown();
  EXPECT_FALSE(t.Box->DroppedDown());
  // A centred box drops a centred list.
  t.Box->SetAlignment(taCenter);
  t.Box->DoDropDown();
  ASSERT_NE(t.Box->DropDownList(), nullptr);
  EXPECT_EQ(t.Box->DropDownList()->Alignment(), taCenter);
  t.Box->DoCancelDropDown();

  // Near the bottom of the work area it opens above the box.
  const TRect work = Screen->WorkAreaRect();
  TBoxOnForm low(100, work.Bottom - 120);
  low.Box->DoDropDown();
  const TPoint top = low.Box->ClientToScreen({0, 0});
  ASSERT_NE(low.Box->DropDownForm(), nullptr);
  EXPECT_EQ(low.Box->DropDownForm()->BoundsRect(), Bounds(top.X, top.Y - 276, 150, 276));
  low.Box->DoCancelDropDown();

  // Fewer items than rows: as many rows as items; no items: nothing opens.
  TBoxOnForm few(3);
  few.Box->DoDropDown();
  EXPECT_EQ(few.Box->DropDownForm()->Height(), 3 * 17 + 4);
  few.Box->DoCancelDropDown();
  TBoxOnForm none(0);
  none.Box->DoDropDown();
  EXPECT_FALSE(none.Box->DroppedDown());
}

TEST(FastComboBox, Keys) {
  TBoxOnForm t(10);
  QWidget* w = t.Box->Widget();
  t.Box->SetItemIndex(3);
  QTest::keyClick(w, Qt::Key_Down);
  EXPECT_EQ(t.Box->ItemIndex(), 4) << "Down alone moves";
  EXPECT_FALSE(t.Box->DroppedDown());
  QTest::keyClick(w, Qt::Key_Down, Qt::ControlModifier);
  EXPECT_TRUE(t.Box->DroppedDown()) << "Ctrl+Down opens";
  EXPECT_EQ(t.Box->ItemIndex(), 4);
  // Keys that reach the open popup go to the box.
  QTest::keyClick(t.Box->DropDownForm()->Widget(), Qt::Key_Down);
  EXPECT_EQ(t.Box->ItemIndex(), 5);
  EXPECT_EQ(t.Box->DropDownList()->ItemIndex(), 5) << "the open list follows";
  QTest::keyClick(t.Box->DropDownForm()->Widget(), Qt::Key_Space);
  EXPECT_TRUE(t.Box->DroppedDown()) << "Space on an open list closes it from the loop";
  t.Pump();
  EXPECT_FALSE(t.Box->DroppedDown());
  QTest::keyClick(w, Qt::Key_Space);
  EXPECT_TRUE(t.Box->DroppedDown()) << "Space on a closed box opens it";
  QTest::keyClick(w, Qt::Key_Escape);
  t.Pump();
  EXPECT_FALSE(t.Box->DroppedDown());

  struct Case { const char* what; Qt::Key key; int32_t from, expected; };
  const Case cases[] = {
      {"End", Qt::Key_End, 3, 9}, {"Home", Qt::Key_Home, 3, 0}, {"Up", Qt::Key_Up, 3, 2},
      {"Left", Qt::Key_Left, 3, 2}, {"Right", Qt::Key_Right, 3, 4}, {"Up at the first", Qt::Key_Up, 0, 0},
      {"Down at the last", Qt::Key_Down, 9, 9}, {"Down without selection", Qt::Key_Down, -1, 0},
  };
  for (const Case& c : cases) {
    t.Box->SetItemIndex(c.from);
    QTest::keyClick(w, c.key);
    EXPECT_EQ(t.Box->ItemIndex(), c.expected) << c.what;
  }
}

TEST(FastComboBox, ItemChangesCloseTheDropDown) {
  TBoxOnForm t(5);
  t.Box->SetItemIndex(4);
  t.Pump();
  t.Changes = 0;
  t.Box->DoDropDown();
  t.Box->Items()->Clear();
  EXPECT_EQ(t.Box->ItemIndex(), -1);
  t.Pump();
  EXPECT_FALSE(t.Box->DroppedDown());
  EXPECT_EQ(t.Changes, 1);

  // A list that keeps the selected item keeps the selection.
  for (int i = 0; i < 5; ++i) t.Box->Items()->Add(u"x" + IntToStr(i));
  t.Box->SetItemIndex(2);
  t.Box->Items()->Add(u"more");
  EXPECT_EQ(t.Box->ItemIndex(), 2);

  // An open list renders only existing rows until the posted close runs.
  t.Box->DoDropDown();
  TPopupListBox* list = t.Box->DropDownList();
  t.Box->Items()->Delete(5);
  t.Box->Items()->Delete(4);
  EXPECT_NO_THROW(Render(list));
  EXPECT_EQ(list->InteractiveAreasCount(), 4);
  t.Pump();
  EXPECT_FALSE(t.Box->DroppedDown());
}

// A box freed with its list open: the form goes from the loop and never reaches the freed items.
TEST(FastComboBox, FreedWithTheDropDownOpen) {
  TBoxOnForm t(40);
  t.Box->DoDropDown();
  TPopupListBoxForm* form = t.Box->DropDownForm();
  Render(t.Box->DropDownList());
  delete t.Box;
  EXPECT_EQ(form->List()->Items(), nullptr);
  EXPECT_NO_THROW(Render(form->List()));
  t.Pump();
}

TEST(FastComboBox, ItemHeightReopens) {
  TBoxOnForm t(30);
  t.Box->DoDropDown();
  TPopupListBoxForm* first = t.Box->DropDownForm();
  t.Box->SetItemHeight(20);
  ASSERT_TRUE(t.Box->DroppedDown());
  EXPECT_NE(t.Box->DropDownForm(), first);
  EXPECT_EQ(t.Box->DropDownList()->ItemHeight(), 24);
  EXPECT_EQ(t.Box->DropDownForm()->Height(), 16 * 24 + 4);
  t.Box->SetDroppedDown(false);
  EXPECT_FALSE(t.Box->DroppedDown());
}

TEST(FastComboBox, Wheel) {
  TBoxOnForm t(50);
  t.Box->SetItemIndex(10);
  const TPoint over = t.Box->ClientToScreen({20, 10});
  EXPECT_TRUE(t.Box->DoMouseWheel(0, -240, over));
  EXPECT_EQ(t.Box->ItemIndex(), 12) << "-delta div 120 over the box";
  EXPECT_FALSE(t.Box->DoMouseWheel(0, -120, {over.X, over.Y + 200})) << "elsewhere, closed: not handled";
  t.Box->DoDropDown();
  TPopupListBox* list = t.Box->DropDownList();
  Render(list);
  const int32_t top = list->TopIndex();
  EXPECT_TRUE(t.Box->DoMouseWheel(0, -120, {over.X, over.Y + 200}));
  EXPECT_EQ(list->TopIndex(), top + 6) << "elsewhere the open list scrolls: a notch is 6 rows";
  EXPECT_EQ(t.Box->ItemIndex(), 12);
  t.Box->DoCancelDropDown();
}

// The list alone: layout, scroll bar, scrolling the selection into view.
TEST(PopupListBox, LayoutAndScrollBar) {
  TForm form(Application);
  form.SetBounds(0, 0, 200, 400);
  TXStringList items;
  for (int i = 0; i < 30; ++i) items.Add(u"Row " + IntToStr(i));
  auto* list = new TPopupListBox(&form);
  list->SetParent(&form);
  list->SetBounds(0, 0, 150, 10);
  list->SetItems(&items);
  list->SetItemHeight(17);
  list->SetItemsVisible(16);
  EXPECT_EQ(list->Height(), 272);
  form.Show();
  Render(list);
  ASSERT_NE(list->ScrollBar(), nullptr);
  EXPECT_EQ(list->ScrollBar()->Max(), 30);
  EXPECT_EQ(list->ScrollBar()->PageSize(), 16);
  EXPECT_EQ(list->InteractiveAreasCount(), 17) << "16 rows and the bar";
  int changes = 0;
  list->OnChange = [&](TObject*) { ++changes; };
  list->SetItemIndex(20);
  EXPECT_EQ(list->TopIndex(), 5);
  list->SetItemIndex(2);
  EXPECT_EQ(list->TopIndex(), 2);
  list->SetItemIndex(99);
  EXPECT_EQ(list->ItemIndex(), 29) << "clamped, not rejected";
  EXPECT_EQ(list->TopIndex(), 14);
  EXPECT_EQ(changes, 3);
  Render(list);
  EXPECT_EQ(list->ScrollBar()->Position(), 14);
  EXPECT_TRUE(list->DoMouseWheel(0, 120, {}));
  EXPECT_EQ(list->TopIndex(), 8);

  // Ten items in ten rows: no bar, TopIndex stays 0.
  while (items.Count() > 10) items.Delete(items.Count() - 1);
  list->SetTopIndex(3);
  list->SetItemsVisible(10);
  EXPECT_EQ(list->TopIndex(), 0);
  Render(list);
  EXPECT_EQ(list->ScrollBar(), nullptr);
  EXPECT_FALSE(list->DoMouseWheel(0, -120, {}));
  EXPECT_EQ(list->InteractiveAreasCount(), 10);
}

// Hovering selects in the list; a press and release on a row validates; the release of the press
// that opened the list does not; a press outside cancels.
TEST(PopupListBox, MouseValidatesAndCancels) {
  TForm form(Application);
  form.SetBounds(0, 0, 200, 200);
  TXStringList items;
  for (int i = 0; i < 5; ++i) items.Add(u"Row " + IntToStr(i));
  auto* list = new TPopupListBox(&form);
  list->SetParent(&form);
  list->SetBounds(0, 0, 150, 10);
  list->SetItems(&items);
  list->SetItemHeight(17);
  list->SetItemsVisible(5);
  form.Show();
  Render(list);
  int validated = 0, canceled = 0;
  list->OnValidated = [&](TObject*) { ++validated; };
  list->OnCanceled = [&](TObject*) { ++canceled; };
  list->MouseMove(0, 20, 17 * 2 + 5);
  EXPECT_EQ(list->ItemIndex(), 2);
  list->MouseUp(mbLeft, 0, 20, 17 * 2 + 5);
  EXPECT_EQ(validated, 0) << "no press on a row yet";
  list->MouseDown(mbLeft, 0, 20, 17 * 3 + 5);
  list->MouseUp(mbLeft, 0, 20, 17 * 3 + 5);
  EXPECT_EQ(validated, 1);
  list->MouseDown(mbLeft, 0, 500, 500);
  EXPECT_EQ(canceled, 1);
}

// Owner drawing: each row through OnDrawItem with the list's CurrentCanvas, and through the box
// with the box as the control.
TEST(FastComboBox, OwnerDrawing) {
  TBoxOnForm t(20);
  t.Box->SetStyle(csOwnerDrawFixed);
  t.Box->SetItemIndex(1);
  std::vector<int32_t> drawn;
  bool canvasSet = true, boxAsControl = true;
  TOwnerDrawState editState = 0;
  t.Box->OnDrawItem = [&](TWinControl* c, int32_t index, TRect, TOwnerDrawState state) {
    if (state & odComboBoxEdit) {
      editState = state;
      return;
    }
    drawn.push_back(index);
    canvasSet = canvasSet && t.Box->CurrentCanvas() != nullptr && t.Box->CurrentCanvas() == t.Box->DropDownList()->CurrentCanvas();
    boxAsControl = boxAsControl && c == t.Box;
  };
  Render(t.Box);
  EXPECT_EQ(editState, odComboBoxEdit | odSelected);
  t.Box->DoDropDown();
  drawn.clear();
  Render(t.Box->DropDownList());
  ASSERT_GE(drawn.size(), 16u);
  EXPECT_EQ(std::vector<int32_t>(drawn.begin(), drawn.begin() + 16),
            (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_TRUE(canvasSet);
  EXPECT_TRUE(boxAsControl);
  t.Box->DoCancelDropDown();
}

// The box's picture: the sunken edge, the frame, the text part and the button.
TEST(FastComboBox, DrawToPixels) {
  TBoxOnForm t(3);
  t.Box->SetItemIndex(0);
  TBitmap bmp(120, 21);
  bmp.Canvas()->Brush()->SetColor(clFuchsia);
  bmp.Canvas()->FillRect({0, 0, 120, 21});
  t.Box->DrawTo(bmp.Canvas(), {0, 0, 120, 21});
  struct Probe { const char* what; int32_t x, y; TColor expected; };
  const Probe probes[] = {
      {"edge top-left: shadow", 0, 0, clGray}, {"edge bottom-right: highlight", 119, 20, clWhite},
      {"frame in button face", 1, 1, 0xC8D0D4}, {"text part in the window colour", 60, 4, clWhite},
      {"button face", 108, 4, 0xC8D0D4},
  };
  for (const Probe& p : probes) EXPECT_EQ(bmp.Canvas()->Pixel(p.x, p.y), p.expected) << p.what;
  // The text is drawn in the text part, not over the button.
  bool ink = false;
  for (int32_t x = 4; x < 60; ++x)
    for (int32_t y = 4; y < 17; ++y) ink = ink || bmp.Canvas()->Pixel(x, y) != clWhite;
  EXPECT_TRUE(ink);
  EXPECT_EQ(t.Box->CurrentCanvas(), nullptr);
}

}  // namespace
