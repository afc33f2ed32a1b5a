// The string lists: adding rules, binary search, replacing on sorted lists, name=value access, the
// text and delimited-text forms of every list, change events and the byte-string list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "Libraries/Strings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

using namespace vt;

namespace {

std::vector<String> Items(const TStrings& list) {
  std::vector<String> r;
  for (int i = 0; i < list.Count(); ++i) r.push_back(list.Get(i));
  return r;
}

std::vector<RawByteString> Items(const TRawByteStringList& list) {
  std::vector<RawByteString> r;
  for (int i = 0; i < list.Count(); ++i) r.push_back(list.Get(i));
  return r;
}

std::unique_ptr<TXStringList> ListOf(std::initializer_list<const char16_t*> items, bool sorted = false,
                                     TDuplicates duplicates = dupAccept) {
  auto list = std::make_unique<TXStringList>();
  for (const char16_t* s : items) list->Add(s);
  list->SetDuplicates(duplicates);
  list->SetSorted(sorted);
  return list;
}

template <class F>
String ErrorOf(F&& f) {
  try {
    f();
  } catch (const EStringListError& e) {
    return e.Message;
  }
  return u"(no error)";
}

}  // namespace

// Adding an existing text: sorted or not, by the duplicates rule.
TEST(TXStringList, AddingRuleMatrix) {
  struct Case { const char* what; bool sorted; TDuplicates dup; const char16_t* add; int index; std::vector<String> after; };
  const Case cases[] = {
      {"unsorted accept", false, dupAccept, u"b", 3, {u"c", u"b", u"a", u"b"}},
      {"unsorted ignore", false, dupIgnore, u"B", 3, {u"c", u"b", u"a"}},
      {"unsorted ignore new", false, dupIgnore, u"d", 3, {u"c", u"b", u"a", u"d"}},
      {"sorted accept", true, dupAccept, u"b", 1, {u"a", u"b", u"b", u"c"}},
      {"sorted ignore", true, dupIgnore, u"B", 1, {u"a", u"b", u"c"}},
      {"sorted new", true, dupIgnore, u"bb", 2, {u"a", u"b", u"bb", u"c"}},
  };
  for (const auto& c : cases) {
    auto list = ListOf({u"c", u"b", u"a"}, c.sorted, c.dup);
    EXPECT_EQ(list->Add(c.add), c.index) << c.what;
    EXPECT_EQ(Items(*list), c.after) << c.what;
  }
  for (const bool sorted : {false, true}) {
    auto list = ListOf({u"c", u"b", u"a"}, sorted, dupError);
    EXPECT_EQ(ErrorOf([&] { list->Add(u"B"); }), u"String list does not allow duplicates") << sorted;
    EXPECT_EQ(list->Count(), 3);
  }
  // A new list accepts duplicates and compares without regard to case.
  TXStringList fresh;
  fresh.Add(u"a");
  fresh.Add(u"a");
  EXPECT_EQ(fresh.Count(), 2);
  EXPECT_EQ(fresh.IndexOf(u"A"), 0);
  fresh.SetCaseSensitive(true);
  EXPECT_EQ(fresh.IndexOf(u"A"), -1);
}

// Sorted dupAccept inserts before the equal items; Find gives the first of them.
TEST(TXStringList, BinarySearchAndInsertRules) {
  auto list = ListOf({u"a", u"b", u"b", u"b", u"c"}, true, dupAccept);
  int index = -1;
  EXPECT_TRUE(list->Find(u"B", index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(list->Find(u"bb", index));
  EXPECT_EQ(index, 4);
  EXPECT_EQ(list->IndexOf(u"c"), 4);
  EXPECT_EQ(ErrorOf([&] { list->Insert(0, u"x"); }), u"Operation not allowed on sorted list");

  auto plain = ListOf({u"a", u"b"});
  plain->Insert(2, u"z");
  EXPECT_EQ(Items(*plain), (std::vector<String>{u"a", u"b", u"z"}));
  EXPECT_EQ(ErrorOf([&] { plain->Insert(4, u"x"); }), u"Index out of bounds: 4");
  EXPECT_EQ(ErrorOf([&] { plain->Get(-1); }), u"Index out of bounds: -1");
  EXPECT_EQ(ErrorOf([&] { plain->Delete(3); }), u"Index out of bounds: 3");
  EXPECT_EQ(ErrorOf([&] { plain->Exchange(0, 3); }), u"Index out of bounds: 3");
  EXPECT_EQ(ErrorOf([&] { plain->GetName(5); }), u"Index out of bounds: 5");
  EXPECT_EQ(Items(*plain), (std::vector<String>{u"a", u"b", u"z"}));
}

// Put keeps a text in place while it still sorts between its neighbours; otherwise it is taken
// out and added again (dropped on dupIgnore when equal to another item, refused on dupError).
TEST(TXStringList, PutOnSortedLists) {
  auto list = ListOf({u"a", u"c", u"e"}, true, dupIgnore);
  list->Put(1, u"d");
  EXPECT_EQ(Items(*list), (std::vector<String>{u"a", u"d", u"e"}));
  list->Put(0, u"z");
  EXPECT_EQ(Items(*list), (std::vector<String>{u"d", u"e", u"z"}));
  list->Put(0, u"E");  // equal to a neighbour: the item disappears
  EXPECT_EQ(Items(*list), (std::vector<String>{u"e", u"z"}));

  TObject marker;
  auto strict = ListOf({u"a", u"c", u"e"}, true, dupError);
  strict->PutObject(0, &marker);
  EXPECT_EQ(ErrorOf([&] { strict->Put(0, u"e"); }), u"String list does not allow duplicates");
  EXPECT_EQ(Items(*strict), (std::vector<String>{u"a", u"c", u"e"}));
  EXPECT_EQ(strict->GetObject(0), &marker);
  strict->Put(0, u"f");  // moves with its object
  EXPECT_EQ(Items(*strict), (std::vector<String>{u"c", u"e", u"f"}));
  EXPECT_EQ(strict->GetObject(2), &marker);
  strict->Put(0, u"C");  // equal to itself only: replaced in place
  EXPECT_EQ(strict->Get(0), u"C");
}

TEST(TXStringList, NameValueAccess) {
  TXStringList list;
  list.SetValue(u"k", u"v");
  EXPECT_EQ(Items(list), (std::vector<String>{u"k=v"}));
  list.Add(u"key=1");
  list.Add(u"novalue");
  EXPECT_EQ(list.GetValue(u"K"), u"v");
  EXPECT_EQ(list.GetValue(u"KEY"), u"1");
  EXPECT_EQ(list.IndexOfName(u"ke"), -1);
  EXPECT_EQ(list.IndexOfName(u"novalue"), -1);
  EXPECT_EQ(list.GetName(2), u"");
  EXPECT_EQ(list.ValueFromIndex(2), u"");
  EXPECT_EQ(list.ValueFromIndex(-1), u"");
  list.SetValue(u"KEY", u"2");
  EXPECT_EQ(list.Get(1), u"KEY=2");
  list.SetValue(u"k", u"");
  EXPECT_EQ(Items(list), (std::vector<String>{u"KEY=2", u"novalue"}));

  // Another separator for names; the value by index always cuts at '='.
  TXStringList colon;
  colon.SetNameValueSeparator(u':');
  colon.Add(u"Host:x=y");
  EXPECT_EQ(colon.GetValue(u"host"), u"x=y");
  EXPECT_EQ(colon.GetName(0), u"Host");
  EXPECT_EQ(colon.ValueFromIndex(0), u"y");

  // Sorted lists find names by binary search over the "name=" prefix.
  auto sorted = ListOf({u"b=2", u"a=1", u"c=3", u"bb=4"}, true, dupIgnore);
  EXPECT_EQ(sorted->IndexOfName(u"B"), 1);
  EXPECT_EQ(sorted->GetValue(u"bb"), u"4");
  EXPECT_EQ(sorted->IndexOfName(u"d"), -1);
  sorted->SetValue(u"aa", u"5");
  EXPECT_EQ(Items(*sorted), (std::vector<String>{u"a=1", u"aa=5", u"b=2", u"bb=4", u"c=3"}));
}

TEST(TXStringList, TextLineEndings) {
  struct Case { const char* what; String text; std::vector<String> items; };
  const Case cases[] = {
      {"CR LF, LF, lone CR", u"a\r\nb\n\rc", {u"a", u"b", u"", u"c"}},
      {"final line ending", u"a\r\n", {u"a"}},
      {"no final ending", u"a\nb", {u"a", u"b"}},
      {"empty lines", u"\n\n", {u"", u""}},
      {"NUL ends", String(u"a\nb") + Char(0) + u"\nc", {u"a", u"b"}},
      {"empty", u"", {}},
  };
  for (const auto& c : cases) {
    TXStringList list;
    list.Add(u"old");
    list.SetTextStr(c.text);
    EXPECT_EQ(Items(list), c.items) << c.what;
  }
  auto list = ListOf({u"a", u"", u"b"});
  EXPECT_EQ(list->GetTextStr(), u"a\r\n\r\nb\r\n");
  EXPECT_EQ(TXStringList().GetTextStr(), u"");

  // A sorted list takes the lines without the adding rules, then sorts once.
  auto sorted = ListOf({}, true, dupIgnore);
  sorted->SetTextStr(u"c\nA\nb\na");
  EXPECT_EQ(sorted->Count(), 4);
  EXPECT_EQ(sorted->Get(3), u"c");
  EXPECT_EQ(CompareTextFast(sorted->Get(0), u"a"), 0);
}

TEST(TXStringList, CommaTextWritingAndReading) {
  struct Write { const char* what; std::vector<String> items; String text; };
  const Write writes[] = {
      {"space is quoted", {u"a b", u"c"}, u"\"a b\",c"},
      {"one empty item", {u""}, u"\"\""},
      {"empty list", {}, u""},
      {"quote doubled", {u"say \"hi\""}, u"\"say \"\"hi\"\"\""},
      {"delimiter quoted", {u"x,y", u""}, u"\"x,y\","},
      {"control char not quoted", {String(u"a") + Char(1)}, String(u"a") + Char(1)},
      {"tab quoted", {u"a\tb"}, u"\"a\tb\""},
  };
  for (const auto& w : writes) {
    TXStringList list;
    for (const auto& s : w.items) list.Add(s);
    EXPECT_EQ(list.CommaText(), w.text) << w.what;
  }
  struct Read { const char* what; String text; std::vector<String> items; };
  const Read reads[] = {
      {"spaces and quoted delimiter", u" x , \"y,z\" ,", {u"x", u"y,z", u""}},
      {"space splits unquoted", u"a b,c", {u"a", u"b", u"c"}},
      {"doubled quotes", u"\"a\"\"b\",c", {u"a\"b", u"c"}},
      {"missing closing quote", u"\"abc,d", {u"abc,d"}},
      {"empty items", u",,", {u"", u"", u""}},
      {"empty text", u"", {}},
      {"two quotes", u"\"\"", {u""}},
  };
  for (const auto& r : reads) {
    TXStringList list;
    list.Add(u"old");
    list.SetCommaText(r.text);
    EXPECT_EQ(Items(list), r.items) << r.what;
  }
  // Delimited text with the list's own settings; CommaText ignores and keeps them.
  TXStringList list;
  list.SetDelimiter(u';');
  list.SetQuoteChar(u'\'');
  list.SetStrictDelimiter(true);
  list.SetDelimitedText(u"a b;'c;d';e");
  EXPECT_EQ(Items(list), (std::vector<String>{u"a b", u"c;d", u"e"}));
  EXPECT_EQ(list.DelimitedText(), u"'a b';'c;d';e");
  EXPECT_EQ(list.CommaText(), u"\"a b\",c;d,e");
  EXPECT_EQ(list.Delimiter(), u';');
  EXPECT_TRUE(list.StrictDelimiter());

  TObject tag;
  std::unique_ptr<TXStringList> made(NewXStringListFromCommaText(u"p,q", &tag));
  EXPECT_EQ(Items(*made), (std::vector<String>{u"p", u"q"}));
  EXPECT_EQ(made->GetObject(1), &tag);
}

TEST(TXStringList, JoinSplitAndCleanUp) {
  auto list = ListOf({u"a\"b", u"c"});
  EXPECT_EQ(list->JoinQuoted(u",", u"\""), u"\"a\"\"b\",\"c\"");
  EXPECT_EQ(list->JoinQuoted(u" | ", u""), u"a\"b | c");
  EXPECT_EQ(TXStringList().JoinQuoted(u",", u"'"), u"");

  list->Split(u"a::b::::c", u"::");
  EXPECT_EQ(Items(*list), (std::vector<String>{u"a", u"b", u"", u"c"}));
  list->Split(u"a::b", u"");
  EXPECT_EQ(Items(*list), (std::vector<String>{u"a::b"}));

  TXStringList split;
  SplitToList(u"x,,y,", u',', &split);
  EXPECT_EQ(Items(split), (std::vector<String>{u"x", u"", u"y", u""}));
  SplitToList(u"", u',', &split);
  EXPECT_EQ(split.Count(), 0);

  // Sorted by the quicksort, then the first of each equal run is kept.
  auto dups = ListOf({u"b", u"a", u"B"});
  dups->RemoveDuplicates();
  EXPECT_EQ(Items(*dups), (std::vector<String>{u"a", u"B"}));

  auto empties = ListOf({u"", u"a", u"", u"b", u""});
  int events = 0;
  empties->OnChange = [&](TObject*) { ++events; };
  empties->RemoveEmptyStrings();
  EXPECT_EQ(Items(*empties), (std::vector<String>{u"a", u"b"}));
  EXPECT_EQ(events, 4);  // three removals, then one more
}

// Sorting orders non-ASCII texts by the locale, ignoring case; switching the case rule re-sorts.
TEST(TXStringList, SortingOrder) {
  auto list = ListOf({u"f", u"\u00C9t\u00E9", u"e", u"Z", u"\u03B2", u"a", u"\u0391", u"stra\u00DFe", u"Strasse2"});
  list->Sort();
  for (int i = 1; i < list->Count(); ++i)
    EXPECT_LE(list->CompareStrings(list->Get(i - 1), list->Get(i)), 0) << UTF8Encode(list->Get(i));
  EXPECT_LT(list->IndexOf(u"e"), list->IndexOf(u"\u00E9T\u00C9"));
  EXPECT_LT(list->IndexOf(u"\u00E9T\u00C9"), list->IndexOf(u"f"));
  EXPECT_LT(list->IndexOf(u"\u03B1"), list->IndexOf(u"\u0392"));

  std::mt19937 rng(9);
  TXStringList big;
  for (int i = 0; i < 500; ++i) big.Add(String(1, static_cast<Char>(u'a' + rng() % 26)) + static_cast<Char>(u'A' + rng() % 3));
  big.SetSorted(true);
  for (int i = 1; i < big.Count(); ++i) ASSERT_LE(CompareTextFast(big.Get(i - 1), big.Get(i)), 0);
  big.SetCaseSensitive(true);
  for (int i = 1; i < big.Count(); ++i) ASSERT_LE(big.Get(i - 1).compare(big.Get(i)), 0);
}

// Organ-pipe texts (up, then down) took the middle pivot's worst case: one stack frame per pass, a
// crash at 200,000 items, whether sorted by Sort or by switching Sorted on.
TEST(TXStringList, SortsAnOrganPipeOfTwoHundredThousandTexts) {
  constexpr int n = 200000;
  for (const bool bySorted : {false, true}) {
    TXStringList list;
    for (int i = 0; i < n; ++i) list.Add(u"line " + IntToStr(1000000 + (i < n / 2 ? i : n - i)));
    if (bySorted)
      list.SetSorted(true);
    else
      list.Sort();
    ASSERT_EQ(list.Count(), n);
    for (int i = 1; i < n; ++i) ASSERT_LE(CompareTextFast(list.Get(i - 1), list.Get(i)), 0) << i;
  }
}

// One event per change outside a bracket, one when the bracket closes, none for clearing an empty
// list, none while the list is freed.
TEST(TXStringList, ChangeEvents) {
  int events = 0;
  auto list = std::make_unique<TXStringList>();
  list->OnChange = [&](TObject* sender) {
    EXPECT_EQ(sender, list.get());
    ++events;
  };
  list->Clear();
  EXPECT_EQ(events, 0);
  list->Add(u"a");
  list->Add(u"b");
  EXPECT_EQ(events, 2);
  list->BeginUpdate();
  list->Add(u"c");
  list->Delete(0);
  list->SetCommaText(u"x,y,z");
  EXPECT_EQ(events, 2);
  list->EndUpdate();
  EXPECT_EQ(events, 3);
  auto other = ListOf({u"1", u"2", u"3"});
  list->AddStrings(other.get());
  EXPECT_EQ(events, 4);
  list->SetTextStr(u"p\nq");
  EXPECT_EQ(events, 5);
  list->Exchange(0, 1);
  list->PutObject(0, nullptr);
  list->Sort();
  EXPECT_EQ(events, 8);
  list->SetCount(1);  // dropping items gives no event
  list->FreeObjects();
  EXPECT_EQ(events, 8);
  list.reset();
  EXPECT_EQ(events, 8);
}

TEST(TXStringList, AssignAddStringsAndCapacity) {
  auto source = ListOf({u"b", u"a"}, true, dupError);
  source->SetCaseSensitive(true);
  source->SetDelimiter(u';');
  TXStringList copy;
  copy.Add(u"old");
  copy.Assign(source.get());
  EXPECT_EQ(Items(copy), (std::vector<String>{u"a", u"b"}));
  EXPECT_TRUE(copy.Sorted());
  EXPECT_TRUE(copy.CaseSensitive());
  EXPECT_EQ(copy.Duplicates(), dupError);
  EXPECT_EQ(copy.Delimiter(), u';');
  copy.Assign(&copy);
  EXPECT_EQ(copy.Count(), 2);
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Count(), 0);

  // From the platform list: through the adding rules unless duplicates are accepted.
  TStringList platform;
  platform.Add(u"x");
  platform.Add(u"X");
  TXStringList ignoring;
  ignoring.SetDuplicates(dupIgnore);
  ignoring.AddStrings(&platform);
  EXPECT_EQ(Items(ignoring), (std::vector<String>{u"x"}));
  TXStringList accepting;
  accepting.AddStrings(&platform);
  EXPECT_EQ(accepting.Count(), 2);
  TStringList back;
  back.SetSorted(true);
  back.Assign(&accepting);
  EXPECT_EQ(Items(back), (std::vector<String>{u"x"}));  // sorted, the platform list ignores duplicates

  // Growth to twice plus four; SetCapacity is exact.
  TXStringList grow;
  std::vector<int> capacities;
  for (int i = 0; i < 13; ++i) {
    grow.Add(u"s");
    capacities.push_back(grow.GetCapacity());
  }
  EXPECT_EQ(capacities, (std::vector<int>{4, 4, 4, 4, 12, 12, 12, 12, 12, 12, 12, 12, 28}));
  grow.SetCapacity(100);
  EXPECT_EQ(grow.GetCapacity(), 100);
  grow.ClearKeepCapacity();
  EXPECT_EQ(grow.GetCapacity(), 100);
  grow.Add(u"s");
  grow.Clear();
  EXPECT_EQ(grow.GetCapacity(), 0);
  grow.SetCount(3);
  EXPECT_EQ(Items(grow), (std::vector<String>{u"", u"", u""}));

  TXStringList data;
  data.AddWithData(u"n", -5);
  data.InsertWithData(0, u"m", 1LL << 40);
  EXPECT_EQ(reinterpret_cast<intptr_t>(data.GetObject(1)), -5);
  EXPECT_EQ(reinterpret_cast<intptr_t>(data.GetObject(0)), 1LL << 40);
  EXPECT_EQ(data.AddObjectFrom(u"prefix:rest", 8, nullptr), 2);
  EXPECT_EQ(data.Get(2), u"rest");
  data.Remove(u"M");
  EXPECT_EQ(Items(data), (std::vector<String>{u"n", u"rest"}));
}

namespace {

// Texts, objects and capacity of a list: what two lists that went through the same steps share.
struct TListState {
  std::vector<String> Texts;
  std::vector<TObject*> Objects;
  int Capacity = 0;
  bool operator==(const TListState&) const = default;
};

TListState StateOf(const TXStringList& list) {
  TListState state;
  for (int i = 0; i < list.Count(); ++i) {
    state.Texts.push_back(list.Get(i));
    state.Objects.push_back(list.GetObject(i));
  }
  state.Capacity = list.GetCapacity();
  return state;
}

// Short texts of few letters, in both cases and with accents, so that equal texts (by the list's
// comparison) come often; now and then a long distinct one.
String RandomText(std::mt19937& random) {
  static const char16_t* const kParts[] = {u"a", u"A", u"b", u"B", u"\u00E9", u"\u00C9", u"e", u"c"};
  if (random() % 8 == 0) return u"item " + IntToStr(static_cast<int64_t>(random() % 100000));
  String s;
  for (unsigned n = 1 + random() % 3; n > 0; --n) s += kParts[random() % 8];
  return s;
}

}  // namespace

// Adding to a sorted list inside an update bracket is seen exactly as adding outside one: the same
// index from every Add, the same answers from Count, Find, IndexOf, Get and GetCapacity on the way,
// the same duplicates errors, and at the end the same items with their objects in the same order
// (equal texts newest first), across every rule, both cases and changes of rule, case, sorting and
// items made inside the bracket. The list outside the bracket inserts each item in place.
TEST(TXStringList, AddingInsideAnUpdateIsSeenAsAddingInPlace) {
  struct Case { const char* what; TDuplicates dup; bool caseSensitive; int adds; int existing; };
  const Case cases[] = {
      {"accept", dupAccept, false, 5000, 0},
      {"accept, case-sensitive, on existing items", dupAccept, true, 3000, 700},
      {"ignore", dupIgnore, false, 4000, 300},
      {"error", dupError, false, 3000, 0},
      {"ignore, case-sensitive", dupIgnore, true, 3000, 0},
  };
  for (const Case& c : cases) {
    for (const bool interleave : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (interleave ? ", with other steps between" : ""));
      std::mt19937 random(1234);
      TXStringList inBracket, inPlace;
      int events = 0;
      for (TXStringList* list : {&inBracket, &inPlace}) {
        list->SetCaseSensitive(c.caseSensitive);
        list->SetSorted(true);
        for (int i = 0; i < c.existing; ++i) list->AddWithData(u"old " + IntToStr(i % 97), -1 - i);
        list->SetDuplicates(c.dup);
      }
      inBracket.OnChange = [&](TObject*) { ++events; };
      inBracket.BeginUpdate();
      int64_t data = 0;
      for (int step = 0; step < c.adds; ++step) {
        const String text = RandomText(random);
        ++data;
        String outcome[2];
        int k = 0;
        for (TXStringList* list : {&inBracket, &inPlace}) {
          try {
            outcome[k] = IntToStr(list->AddWithData(text, data));
          } catch (const EStringListError& e) {
            outcome[k] = e.Message;
          }
          ++k;
        }
        ASSERT_EQ(outcome[0], outcome[1]) << "step " << step << " adding " << ToUTF8(text);
        const String probe = RandomText(random);
        int at[2] = {-1, -1};
        const bool found = inBracket.Find(probe, at[0]);
        ASSERT_EQ(found, inPlace.Find(probe, at[1])) << step;
        ASSERT_EQ(at[0], at[1]) << step;
        ASSERT_EQ(inBracket.IndexOf(probe), inPlace.IndexOf(probe)) << step;
        ASSERT_EQ(inBracket.Count(), inPlace.Count()) << step;
        ASSERT_EQ(inBracket.GetCapacity(), inPlace.GetCapacity()) << step;
        if (step % 997 == 500) {
          ASSERT_EQ(StateOf(inBracket), StateOf(inPlace)) << step;
        }
        if (!interleave) continue;
        const unsigned what = random() % 400;
        for (TXStringList* list : {&inBracket, &inPlace}) {
          if (what == 0) list->SetDuplicates(dupAccept);
          if (what == 1) list->SetDuplicates(c.dup);  // with the equal texts dupAccept let in
          if (what == 2 && list->Count() > 0) list->Delete(static_cast<int>(data % list->Count()));
          if (what == 3) list->SetCaseSensitive(!list->CaseSensitive());
          if (what == 4) {
            list->SetSorted(false);
            list->AddWithData(u"unsorted", -7);
            list->SetSorted(true);
          }
          if (what == 5) {
            list->BeginUpdate();  // nested
            list->AddWithData(text + u"x", -8);
            list->EndUpdate();
          }
        }
      }
      EXPECT_EQ(events, 0);
      inBracket.EndUpdate();
      EXPECT_EQ(events, 1);
      EXPECT_EQ(StateOf(inBracket), StateOf(inPlace));
      int index = -1;
      EXPECT_FALSE(inBracket.Find(u"\uFFFF", index));
      EXPECT_EQ(index, inBracket.Count());
    }
  }
}

// Everything but adding, counting and searching works on the items as they stand inside the
// bracket too; a text refused partway leaves the items as they were.
TEST(TXStringList, StepsInsideAnUpdateOnASortedList) {
  TXStringList list;
  list.SetSorted(true);
  list.BeginUpdate();
  for (int i = 199; i >= 0; --i) list.AddWithData(u"t" + IntToStr(1000 + i), i);
  EXPECT_EQ(list.Add(u"T1100"), 100);  // before the equal text
  EXPECT_EQ(list.Get(100), u"T1100");
  EXPECT_EQ(list.Get(101), u"t1100");
  EXPECT_EQ(reinterpret_cast<intptr_t>(list.GetObject(101)), 100);
  EXPECT_EQ(list.IndexOfName(u"t1005"), -1);
  list.SetDuplicates(dupError);
  for (int i = 0; i < 100; ++i) list.Add(u"u" + IntToStr(i));
  EXPECT_EQ(ErrorOf([&] { list.Add(u"U7"); }), u"String list does not allow duplicates");
  EXPECT_EQ(list.Count(), 301);
  EXPECT_EQ(list.IndexOf(u"u7"), 201 + 1 + 6 * 11);  // after the t items, u0 and u1, u10 ... u69
  EXPECT_EQ(ErrorOf([&] { list.Insert(0, u"x"); }), u"Operation not allowed on sorted list");
  list.SetSorted(false);
  list.Add(u"a last");
  list.Insert(0, u"z first");
  list.EndUpdate();
  EXPECT_EQ(list.Count(), 303);
  EXPECT_EQ(list.Get(0), u"z first");
  EXPECT_EQ(list.Get(1), u"t1000");
  EXPECT_EQ(list.Get(302), u"a last");
  EXPECT_EQ(list.Get(301), u"u99");
}

// A refused allocation in an Add inside the bracket, or in the merge at its end, raises and leaves
// every item there, in order, with its object (after a refused merge the next step merges).
TEST(TXStringList, RefusedAllocationsInsideAnUpdateLoseNothing) {
  const auto fill = [](TXStringList& list, int n) {
    for (int i = 0; i < n; ++i) list.AddWithData(u"k" + IntToStr((i * 7919) % 1009), i);
  };
  TXStringList reference;
  reference.SetSorted(true);
  fill(reference, 640);  // the next item comes on a full first run of waiting items
  const TListState before = StateOf(reference);
  reference.AddWithData(u"k-new item", -1);
  const TListState after = StateOf(reference);
  bool failedAdd = false, failedEnd = false;
  for (const bool inEnd : {false, true}) {
    for (int k = 1; k < 100; ++k) {
      TXStringList list;
      list.SetSorted(true);
      list.BeginUpdate();
      fill(list, 640);
      bool raised = false;
      {
        std::optional<test::TAllocationFaults> faults;
        if (!inEnd) faults.emplace(k);
        try {
          list.AddWithData(u"k-new item", -1);
        } catch (const std::bad_alloc&) {
          raised = true;
        }
      }
      if (!raised) {
        std::optional<test::TAllocationFaults> faults;
        if (inEnd) faults.emplace(k);
        try {
          list.EndUpdate();
        } catch (const std::bad_alloc&) {
          raised = true;
        }
      }
      (inEnd ? failedEnd : failedAdd) |= raised;
      if (!inEnd) list.EndUpdate();
      ASSERT_EQ(StateOf(list), raised && !inEnd ? before : after) << (inEnd ? "end, " : "add, ") << k;
      if (!raised) break;
    }
  }
  EXPECT_TRUE(failedAdd);
  EXPECT_TRUE(failedEnd);
}

// A list ordered by a comparison of its own (shortest first, then by code) keeps that order for
// the items waiting inside the bracket too: Add, Find and IndexOf answer by it, and the items end
// in its order, with texts only that order tells apart (empty, NUL units, lone and paired
// surrogates, letters the locale folds together).
TEST(TXStringList, AddingInsideAnUpdateKeepsASubclassOrder) {
  struct TByLength : TXStringList {
    int CompareStrings(StringView a, StringView b) const override {
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      return a.compare(b);
    }
  };
  const std::vector<String> parts = {u"",       u"a", u"A",       u"\u0001",           u"\U0001F600",
                                     String(1, static_cast<Char>(0xD83D)),  String(1, static_cast<Char>(0xDE00)),
                                     u"\u212A", u"k", u"\u0130", u"\u00E9", u"e\u0301"};
  std::mt19937 random(5);
  const auto text = [&] {
    String s;
    for (unsigned n = random() % 4; n > 0; --n) s += parts[random() % parts.size()];
    if (random() % 5 == 0) s.insert(s.begin() + static_cast<ptrdiff_t>(random() % (s.size() + 1)), u'\0');
    return s;
  };
  for (const TDuplicates dup : {dupAccept, dupIgnore}) {
    TByLength inBracket, inPlace;
    for (TXStringList* list : {static_cast<TXStringList*>(&inBracket), static_cast<TXStringList*>(&inPlace)}) {
      list->SetDuplicates(dup);
      list->SetSorted(true);
    }
    inBracket.BeginUpdate();
    for (int step = 0; step < 3000; ++step) {
      const String s = text();
      ASSERT_EQ(inBracket.AddWithData(s, step), inPlace.AddWithData(s, step)) << step;
      const String probe = text();
      int at[2] = {-1, -1};
      ASSERT_EQ(inBracket.Find(probe, at[0]), inPlace.Find(probe, at[1])) << step;
      ASSERT_EQ(at[0], at[1]) << step;
      if (step % 701 == 700) {
        ASSERT_EQ(StateOf(inBracket), StateOf(inPlace)) << step;
      }
    }
    inBracket.EndUpdate();
    const TListState state = StateOf(inBracket);
    EXPECT_EQ(state, StateOf(inPlace));
    for (size_t i = 1; i < state.Texts.size(); ++i)
      ASSERT_LE(inBracket.CompareStrings(state.Texts[i - 1], state.Texts[i]), 0) << i;
  }
}

// Every other step of a list reached while items wait inside the bracket answers, changes and
// notifies as on the list filled in place: each step in turn, on a list of items made before the
// bracket and items added in it (names and values, equal texts in both cases, objects).
TEST(TXStringList, EveryStepOnWaitingItemsAsOnItemsInPlace) {
  using TStep = std::function<String(TXStringList&)>;
  const auto text = [](int i) {
    static const char16_t* const kNames[] = {u"a", u"B", u"\u00E9", u"A", u"b", u"\u00C9"};
    return String(kNames[i % 6]) + IntToStr(i % 37) + u"=" + IntToStr(i);
  };
  const auto errorOf = [](const std::function<void()>& f) -> String {
    try {
      f();
    } catch (const Exception& e) {
      return u"error: " + e.Message;
    }
    return u"";
  };
  const auto other = [&] {
    auto list = std::make_unique<TXStringList>();
    for (int i = 0; i < 50; ++i) list->AddWithData(text(i * 5 + 1), 9000 + i);
    return list;
  };
  const std::vector<std::pair<const char*, TStep>> steps = {
      {"Get, GetObject", [](TXStringList& l) { return l.Get(333) + IntToStr(reinterpret_cast<intptr_t>(l.GetObject(333))); }},
      {"Put", [&](TXStringList& l) { return errorOf([&] { l.Put(200, l.Get(200) + u"x"); }) + errorOf([&] { l.Put(5, u"zz"); }); }},
      {"PutObject", [](TXStringList& l) { l.PutObject(444, nullptr); return String(); }},
      {"Insert", [&](TXStringList& l) { return errorOf([&] { l.Insert(3, u"i"); }); }},
      {"Delete", [](TXStringList& l) { l.Delete(17); l.Delete(l.Count() - 1); return String(); }},
      {"Exchange", [&](TXStringList& l) { return errorOf([&] { l.Exchange(1, 700); }); }},
      {"Move", [&](TXStringList& l) { return errorOf([&] { l.Move(700, 2); }); }},
      {"Sort", [](TXStringList& l) { l.Sort(); return String(); }},
      {"SetSorted false, Add", [](TXStringList& l) { l.SetSorted(false); return IntToStr(l.Add(u"last")); }},
      {"SetCaseSensitive", [](TXStringList& l) { l.SetCaseSensitive(true); return IntToStr(l.IndexOf(u"a1=1")); }},
      {"SetDuplicates, Add", [&](TXStringList& l) { l.SetDuplicates(dupError); return errorOf([&] { l.Add(text(77)); }); }},
      {"Clear, Add", [](TXStringList& l) { l.Clear(); return IntToStr(l.Add(u"one")); }},
      {"Assign into another", [&](TXStringList& l) { auto o = other(); o->Assign(&l); return o->Text(); }},
      {"Assign from another", [&](TXStringList& l) { auto o = other(); l.Assign(o.get()); return String(); }},
      {"AddStrings", [&](TXStringList& l) { auto o = other(); l.AddStrings(o.get()); return String(); }},
      {"AddStrings into another", [&](TXStringList& l) { auto o = other(); o->AddStrings(&l); return o->CommaText(); }},
      {"Text", [](TXStringList& l) { return l.Text(); }},
      {"SetText", [](TXStringList& l) { l.SetText(u"q\r\np\r\n"); return String(); }},
      {"CommaText", [](TXStringList& l) { const String t = l.CommaText(); l.SetCommaText(u"c,\"b a\",a"); return t; }},
      {"names and values",
       [](TXStringList& l) {
         return l.Values(u"b3") + u"|" + l.Names(400) + u"|" + IntToStr(l.IndexOfName(u"\u00C95")) + u"|" +
                l.ValueFromIndex(12);
       }},
      {"SetValue", [](TXStringList& l) { l.SetValues(u"a7", u"new"); l.SetValues(u"fresh", u"v"); return String(); }},
      {"IndexOfObject", [](TXStringList& l) { return IntToStr(l.IndexOfObject(reinterpret_cast<TObject*>(intptr_t{650}))); }},
      {"SaveToStream",
       [](TXStringList& l) {
         TStringStream stream;
         l.SaveToStream(&stream, TEncoding::UTF8());
         return UTF8ToString(stream.DataString());
       }},
      {"SetCapacity", [](TXStringList& l) { l.SetCapacity(5000); return IntToStr(l.GetCapacity()); }},
      {"a const read, then adds", [](TXStringList& l) {
         const TXStringList& reader = l;
         String r = reader.Get(0);
         for (int i = 0; i < 100; ++i) r += IntToStr(l.Add(u"b" + IntToStr(i)));
         return r;
       }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    TXStringList inBracket, inPlace;
    int events[2] = {0, 0};
    String answers[2];
    int k = 0;
    for (TXStringList* list : {&inBracket, &inPlace}) {
      list->SetSorted(true);
      for (int i = 0; i < 300; ++i) list->AddWithData(text(i * 7), 5000 + i);
      list->OnChange = [&events, k](TObject*) { ++events[k]; };
      if (list == &inBracket) list->BeginUpdate();
      for (int i = 0; i < 700; ++i) list->AddWithData(text(i), i);
      if (list == &inPlace) list->BeginUpdate();
      events[k] = 0;
      answers[k] = step(*list);
      list->EndUpdate();
      ++k;
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(events[0], events[1]);
    EXPECT_EQ(StateOf(inBracket), StateOf(inPlace));
  }
}

// A sorted list filled inside an update is, once the update is closed, read from eight threads at
// once as before (Get, GetObject, Count, Find, IndexOf, Text: every reader sees every item, and no
// read merges anything); clean under ThreadSanitizer.
TEST(TXStringList, ReadFromEightThreadsAfterAnUpdate) {
  TXStringList list;
  list.SetSorted(true);
  list.SetDuplicates(dupIgnore);
  list.BeginUpdate();
  for (int i = 0; i < 20000; ++i) list.AddWithData(u"k" + IntToStr((i * 7919) % 20011), i + 1);
  list.EndUpdate();
  const TXStringList& shared = list;
  const int count = shared.Count();
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int i = t; i < count; i += 8) {
        const String s = shared.Get(i);
        int index = -1;
        if (!shared.Find(s, index) || index != i || shared.IndexOf(s) != i || shared.GetObject(i) == nullptr) ++wrong;
      }
      if (shared.Count() != count || shared.Text().size() < static_cast<size_t>(count) * 4) ++wrong;
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(count, 20000);
}

// Every allocation refused in turn while items wait in runs of several sizes: in the Add that
// carries a full run down through the others, and in the merge a const read makes. Each refusal
// raises and leaves every item, once, in order; the list then goes on.
TEST(TXStringList, RefusedAllocationsInTheRunsAndTheMergeOfARead) {
  constexpr int kWaiting = 4096;  // the next Add carries the first run down to the fourth
  const auto key = [](int i) { return u"k" + IntToStr((i * 7919) % 5003); };
  TXStringList reference;
  reference.SetSorted(true);
  for (int i = 0; i < 300; ++i) reference.AddWithData(u"k" + IntToStr(i * 17), -1 - i);
  for (int i = 0; i < kWaiting; ++i) reference.AddWithData(key(i), i);
  const TListState before = StateOf(reference);
  reference.AddWithData(u"k-new", -1);
  const TListState after = StateOf(reference);

  std::unique_ptr<TXStringList> list;
  const auto prepare = [&](bool withNew, bool room) {
    list = std::make_unique<TXStringList>();
    list->SetSorted(true);
    if (room) list->SetCapacity(6000);  // the merge moves the items in place
    for (int i = 0; i < 300; ++i) list->AddWithData(u"k" + IntToStr(i * 17), -1 - i);
    list->BeginUpdate();
    for (int i = 0; i < kWaiting; ++i) list->AddWithData(key(i), i);
    if (withNew) list->AddWithData(u"k-new", -1);
  };
  for (const int mode : {0, 1, 2}) {
    const bool inRead = mode > 0;
    SCOPED_TRACE(mode == 0 ? "an Add that carries the runs down" : mode == 1 ? "the merge of a const Get" : "the merge in place");
    test::TSweepOptions options;
    options.Kinds = {};
    options.Errnos = {};
    options.Allocations = true;
    options.SecondTry = false;
    options.Prepare = [&] { prepare(inRead, mode == 2); };
    const test::TSweepSummary summary = test::SweepFailurePoints(
        [&] {
          if (inRead) {
            const TXStringList& reader = *list;
            (void)reader.Get(0);
          } else {
            list->AddWithData(u"k-new", -1);
          }
        },
        [&](const test::TSweepRun& run) {
          if (!run.Error) return;
          ASSERT_TRUE(run.OutOfMemory()) << run.ErrorText();
          ASSERT_EQ(list->Count(), static_cast<int>((inRead ? after : before).Texts.size()));
          TListState state = StateOf(*list);
          if (mode == 2) state.Capacity = (inRead ? after : before).Capacity;  // 6000 asked for
          ASSERT_EQ(state, inRead ? after : before) << run.Describe();
          list->EndUpdate();
          const int count = list->Count();
          list->AddWithData(u"k-later", -2);
          ASSERT_EQ(list->Count(), count + 1);
          ASSERT_EQ(list->GetObject(list->IndexOf(u"k-later")), reinterpret_cast<TObject*>(static_cast<intptr_t>(-2)));
        },
        options);
    EXPECT_GT(summary.Raised, 0);
  }
}

// Saving keeps the file's permission bits and writes the encoding's preamble; the platform loader
// reads it back by its byte-order mark.
TEST(TXStringList, SaveAndLoadFiles) {
  test::TTempDir dir;
  const std::string path = dir.File("list.txt");
  test::WriteFileBytes(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto list = ListOf({u"\u00E9t\u00E9", u"b"});
  list->SaveToFile(dir.FileW("list.txt"), TEncoding::UTF8());
  EXPECT_EQ(test::ReadFileBytes(path), "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9\r\nb\r\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  TXStringList loaded;
  loaded.LoadFromFile(dir.FileW("list.txt"));
  EXPECT_EQ(Items(loaded), Items(*list));

  list->SaveToFile(dir.FileW("ansi.txt"));
  EXPECT_EQ(test::ReadFileBytes(dir.File("ansi.txt")), "\xE9t\xE9\r\nb\r\n");
  list->SaveToFile(dir.FileW("utf16.txt"), TEncoding::Unicode());
  TStringStream stream(test::ReadFileBytes(dir.File("utf16.txt")));
  TXStringList wide;
  wide.LoadFromStream(&stream);
  EXPECT_EQ(Items(wide), Items(*list));

  EXPECT_THROW(list->SaveToFile(dir.FileW("missing/x.txt"), nullptr), EOSError);
  EXPECT_FALSE(test::FileExistsAt(dir.File("missing/x.txt")));
}

// LoadFromFile reads a file by its detected encoding, without a byte-order mark too: an XML
// declaration, an HTML charset, a UTF-16 byte pattern; a file that cannot be opened raises.
TEST(TXStringList, LoadFromFileDetectsTheEncoding) {
  test::TTempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<String> items;
  } cases[] = {
      {"UTF-8 XML", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a>\xC3\xA9t\xC3\xA9</a>",
       {u"<?xml version=\"1.0\" encoding=\"utf-8\"?>", u"<a>\u00E9t\u00E9</a>"}},
      {"windows-1251 HTML", "<html><head><meta content=\"text/html; charset=windows-1251\"></head>\r\n\xE4\xE0",
       {u"<html><head><meta content=\"text/html; charset=windows-1251\"></head>", u"\u0434\u0430"}},
      {"UTF-16LE without a mark", std::string("A\0\r\0\n\0B\0", 8), {u"A", u"B"}},
  };
  for (const Case& c : cases) {
    test::WriteFileBytes(dir.File("list.txt"), c.bytes);
    TXStringList list;
    list.LoadFromFile(dir.FileW("list.txt"));
    EXPECT_EQ(Items(list), c.items) << c.what;
  }
  TXStringList list;
  EXPECT_THROW(list.LoadFromFile(dir.FileW("missing.txt")), EFOpenError);
}

// The platform list: sorted lookups without regard to case, duplicates ignored by default.
TEST(TStringList, SortedCaseInsensitiveLookups) {
  TStringList list;
  list.SetSorted(true);
  list.Add(u"beta=2");
  list.Add(u"Alpha=1");
  list.Add(u"alpha=1");
  EXPECT_EQ(Items(list), (std::vector<String>{u"Alpha=1", u"beta=2"}));
  EXPECT_EQ(list.GetValue(u"ALPHA"), u"1");
  EXPECT_EQ(list.Add(u"gamma=3"), 2);
  EXPECT_EQ(list.IndexOf(u"GAMMA=3"), 2);
  EXPECT_THROW(list.Insert(0, u"x"), EStringListError);
  EXPECT_THROW(list.SetValue(u"beta", u"9"), EStringListError);
  EXPECT_EQ(list.CommaText(), u"Alpha=1,beta=2,gamma=3");
  list.SetSorted(false);
  list.SetValue(u"BETA", u"9");
  list.SetValue(u"alpha", u"");
  EXPECT_EQ(Items(list), (std::vector<String>{u"BETA=9", u"gamma=3"}));
}

TEST(TRawByteStringList, AccessTextAndSplit) {
  TRawByteStringList list;
  EXPECT_EQ(list.Add("Content-Type=text/html"), 0);
  list.Add("novalue");
  list.Add("K=a=b");
  EXPECT_EQ(list.IndexOfName("content-type"), 0);
  EXPECT_EQ(list.GetValue("CONTENT-TYPE"), "text/html");
  EXPECT_EQ(list.GetValueFromIndex(1), "novalue");
  EXPECT_EQ(list.GetName(1), "");
  EXPECT_EQ(list.GetName(2), "K");
  EXPECT_EQ(list.GetValueFromIndex(2), "a=b");
  EXPECT_EQ(list.GetValue("missing"), "");
  EXPECT_EQ(list.GetText(), "Content-Type=text/html\r\nnovalue\r\nK=a=b\r\n");

  for (const int bad : {-1, 3}) {
    EXPECT_EQ(ErrorOf([&] { list.Get(bad); }), Format(u"Index out of bounds: %d", {bad}));
    EXPECT_EQ(ErrorOf([&] { list.GetValueFromIndex(bad); }), Format(u"Index out of bounds: %d", {bad}));
    EXPECT_EQ(ErrorOf([&] { list.Move(0, bad); }), Format(u"Index out of bounds: %d", {bad}));
  }
  list.Move(0, 2);
  EXPECT_EQ(Items(list), (std::vector<RawByteString>{"novalue", "K=a=b", "Content-Type=text/html"}));
  list.Move(2, 0);
  list.Exchange(1, 2);
  EXPECT_EQ(Items(list), (std::vector<RawByteString>{"Content-Type=text/html", "K=a=b", "novalue"}));

  list.SetText(std::string("a\r\nb\n\rc\0d", 10));
  EXPECT_EQ(Items(list), (std::vector<RawByteString>{"a", "b", "", "c"}));
  list.Split(',', "x,,y,");
  EXPECT_EQ(Items(list), (std::vector<RawByteString>{"x", "", "y", ""}));
  list.Split(',', " p , q ");
  list.TrimAll();
  EXPECT_EQ(Items(list), (std::vector<RawByteString>{"p", "q"}));

  TStringStream in("l1\nl2");
  in.SetPosition(1);
  list.LoadFromStream(&in);
  EXPECT_EQ(Items(list), (std::vector<RawByteString>{"1", "l2"}));
  TStringStream out;
  list.SaveToStream(&out);
  EXPECT_EQ(out.DataString(), "1\r\nl2\r\n");
}

TEST(TRawByteStringList, CountCapacityAndCopies) {
  TRawByteStringList list;
  TObject tag;
  list.AddObject("a", &tag);
  list.Add("b");
  list.Add("c");
  EXPECT_EQ(list.Capacity(), 4);
  list.SetCapacity(2);
  EXPECT_EQ(Items(list), (std::vector<RawByteString>{"a", "b"}));
  EXPECT_EQ(list.Capacity(), 2);
  list.SetCount(4);
  EXPECT_EQ(Items(list), (std::vector<RawByteString>{"a", "b", "", ""}));
  list.SetCount(1);
  EXPECT_EQ(Items(list), (std::vector<RawByteString>{"a"}));

  TRawByteStringList copy;
  copy.Add("x");
  copy.Assign(&list);
  EXPECT_EQ(Items(copy), (std::vector<RawByteString>{"a"}));
  EXPECT_EQ(copy.GetObject(0), &tag);
  copy.AddFrom(&copy);
  EXPECT_EQ(Items(copy), (std::vector<RawByteString>{"a", "a"}));
  copy.ApplyToAll([](const RawByteString& s) { return s + "!"; });
  EXPECT_EQ(copy.Get(1), "a!");
  list.SetCount(0);
  EXPECT_EQ(list.Capacity(), 0);
}
