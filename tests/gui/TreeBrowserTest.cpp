// The tree view's node cursor: comparators, the stable sort through SwapNodes, the walks and the
// cursor stack. Runs on an in-memory tree whose IDs are freed heap objects once removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>

#include "TreeTestSource.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"

namespace vt {
namespace {

using test::TTestNode;
using test::TTestTreeSource;

// Exposes the comparator of a kind on a given column.
class TCompareSource : public TTestTreeSource {
 public:
  // The comparator gets only the two nodes, so the column has to be put in FCurrentSortColumnIndex
  // before the call.
  int Compare(TITVSortKind kind, int column, TObject* a, TObject* b) {
    FCurrentSortColumnIndex = column;
    return SortComparator(kind)(a, b);
  }
};

// Reduces a comparison result to -1, 0 or 1. The tables rely on the sign alone, and a reduced
// result can be negated for the swapped call.
int Sign(int v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Joins the names in list order, so a test can check the order of a walk as well as its members.
// The cast is unchecked: each entry must be a live TTestNode.
std::string Ids(const TObjectList& list) {
  std::string out;
  for (TObject* id : list) out += (out.empty() ? "" : ",") + ToUTF8(static_cast<TTestNode*>(id)->Name);
  return out;
}

// Every sort kind's rule on the cell text of column 1 (tags and data on the node itself).
TEST(TreeBrowserCompare, KindsTable) {
  struct Case {
    const char* what;
    TITVSortKind kind;
    const char16_t* a;
    const char16_t* b;
    // Sign of comparing a with b. The swapped call must give its negative, so a 0 has to stay 0
    // both ways.
    int expected;
  };
  // The texts are picked so that a wrong rule changes the sign. 01/02/2020 is 1 February and so
  // later than 15 January, while plain text would put "01" before "15". "V1.9" against "V1.10"
  // gives 1 because '9' is above '1' as text; read as version numbers, 9 against 10 would give -1.
  // If the accented letter split the text, 2 against 10 would give -1 as well, not 1.
  const Case cases[] = {
      {"text ignores case", iskText, u"abc", u"ABD", -1},
      {"text equal ignoring case", iskText, u"Abc", u"aBC", 0},
      {"numeric by value", iskNumeric, u"10", u"9", 1},
      {"numeric negative", iskNumeric, u"-5", u"3", -1},
      {"numeric: not a number reads 0", iskNumeric, u"abc", u"0", 0},
      {"numeric: overflow reads 0", iskNumeric, u"99999999999", u"0", 0},
      {"numeric: a float is not an integer", iskNumeric, u"2.5", u"0", 0},
      {"date day first", iskDateTime, u"01/02/2020", u"15/01/2020", 1},
      {"date: empty reads 0", iskDateTime, u"", u"01/01/2000", -1},
      {"date: equal", iskDateTime, u"01/01/2000 10:00", u"01/01/2000 10:00", 0},
      {"smart: dates by value", iskSmartText, u"01/02/2020", u"15/01/2020", 1},
      {"smart: numbers by value", iskSmartText, u"10", u"9", 1},
      {"smart: floats by value", iskSmartText, u"1,5", u"1.25", 1},
      {"smart: v-versions by number", iskSmartText, u"v1.9", u"v1.10", -1},
      {"smart: V falls back to text", iskSmartText, u"V1.9", u"V1.10", 1},
      {"smart: mixed falls back to text", iskSmartText, u"10", u"abc", -1},
      {"separated: a-2 before a-10", iskSeparatedText, u"a-2", u"a-10", -1},
      {"separated: dotted numbers", iskSeparatedText, u"1.10.2", u"1.9.7", 1},
      {"separated: x before x.", iskSeparatedText, u"x", u"x.", -1},
      {"separated: equal", iskSeparatedText, u"a_b", u"a b", 0},
      {"separated: non-ASCII does not separate", iskSeparatedText, u"a\u00e92", u"a\u00e910", 1},
      {"html text on the plain text", iskHTMLText, u"z&amp;", u"z&b", 1},
      {"raw text on the markup", iskText, u"z&amp;", u"z&b", -1},
      {"html numeric", iskHTMLNumeric, u"1&amp;", u"5", -1},
      {"html smart", iskHTMLSmartText, u"&lt;b", u"&lt;a", 1},
      {"custom keeps order", iskCustom, u"b", u"a", 0},
  };
  for (const Case& c : cases) {
    TCompareSource source;
    // The compared text goes in the first sub-item, which is column 1. The names n1 and n2 are in
    // ascending order, so an iskText comparison that read column 0 by mistake would give -1 even
    // where 0 or 1 is expected.
    TTestNode* a = source.Add(nullptr, u"n1", {c.a});
    TTestNode* b = source.Add(nullptr, u"n2", {c.b});
    EXPECT_EQ(Sign(source.Compare(c.kind, 1, a, b)), c.expected) << c.what;
    // Checks the opposite direction too: a sort needs a comparator whose answer flips when its
    // arguments do.
    EXPECT_EQ(Sign(source.Compare(c.kind, 1, b, a)), -c.expected) << c.what << " (swapped)";
  }
}

// Tags compare as signed 64-bit values without overflow; data by reference; image indexes of the
// sort column (the node's own for column 0, its sub-image otherwise).
TEST(TreeBrowserCompare, NodeValuesTable) {
  TCompareSource source;
  TTestNode* a = source.Add(nullptr, u"a");
  TTestNode* b = source.Add(nullptr, u"b");
  // The extremes rule out a comparison by subtraction: INT64_MIN - INT64_MAX does not fit in 64
  // bits and would wrap round to 1, the wrong sign.
  a->Tag = INT64_MIN;
  b->Tag = INT64_MAX;
  EXPECT_EQ(source.Compare(iskTag, 0, a, b), -1);
  EXPECT_EQ(source.Compare(iskTag, 0, b, a), 1);
  // The references are crossed, so the expected sign is the reverse of the order of the nodes' own
  // addresses. Comparing the nodes instead of their data would fail.
  a->Data = b;
  b->Data = a;
  EXPECT_EQ(Sign(source.Compare(iskData, 0, a, b)), a < b ? 1 : -1);
  a->ImageIndex = 5;
  b->ImageIndex = 2;
  // The sub-images are ordered against the nodes' own images: 5 against 2 gives 1 for column 0,
  // while 1 against 3 gives -1 for column 1, which reads sub-image 0.
  a->SubImages = {1};
  b->SubImages = {3};
  EXPECT_EQ(Sign(source.Compare(iskImageIndex, 0, a, b)), 1);
  EXPECT_EQ(Sign(source.Compare(iskImageIndex, 1, a, b)), -1);
}

TEST(TreeBrowserCompare, SeparatedTokens) {
  struct Case {
    const char16_t* text;
    int start;
    const char16_t* token;
    // Where the following token starts, counted from 1, or -1 once the text is used up.
    int next;
  };
  // In "ab.cd" the separator is character 3, so the next token starts at 4. Two separators in a
  // row enclose an empty token. A separator at the end leaves a start one past the text, as "x."
  // gives 3, and reading from there yields one last empty token, as the "ab" at 3 case shows. This
  // is why "x" sorts before "x.".
  const Case cases[] = {
      {u"ab.cd", 1, u"ab", 4}, {u"ab.cd", 4, u"cd", -1}, {u"a..b", 3, u"", 4},
      {u"", 1, u"", -1},       {u"ab", 3, u"", -1},      {u"x.", 1, u"x", 3},
  };
  for (const Case& c : cases) {
    // NextSeparatedToken reads its start from p and writes the next start back to it.
    int p = c.start;
    EXPECT_EQ(NextSeparatedToken(c.text, p), String(c.token)) << ToUTF8(c.text) << " at " << c.start;
    EXPECT_EQ(p, c.next) << ToUTF8(c.text) << " at " << c.start;
  }
}

// Equal keys keep their previous order ascending and descending (descending is not a reversed
// ascending sort), and the cursor is back where it was.
TEST(TreeBrowserSort, StableBothWays) {
  TTestTreeSource source;
  // Even nodes get "b" and odd ones "a", so each key has three nodes whose relative order can be
  // followed.
  const char16_t* keys[] = {u"b", u"a", u"b", u"a", u"b", u"a"};
  for (int i = 0; i < 6; ++i) source.Add(nullptr, u"n" + IntToStr(i), {keys[i]});
  TTestNode* cursor = source.Roots()[2];
  source.GoToNode(cursor);
  source.GoToNode(nullptr);  // Sort the top level: the cursor on no node.
  source.Sort(1, iskText, 0);
  EXPECT_EQ(source.Names(), "n1,n3,n5,n0,n2,n4");
  source.Sort(1, iskText, SortOptionBit(isoDescending));
  // This sort starts from n1,n3,n5,n0,n2,n4. The "b" group moves to the front and both groups keep
  // their inner order; reversing the ascending result would have given n4,n2,n0,n5,n3,n1.
  EXPECT_EQ(source.Names(), "n0,n2,n4,n1,n3,n5");
  EXPECT_EQ(source.Current(), nullptr);
  // A count of 0 shows that each position Sort pushed was popped again.
  EXPECT_EQ(source.StackCount(), 0);
}

TEST(TreeBrowserSort, RecursiveSortsEveryLevel) {
  // Both runs build the same three levels, each in descending order. Without isoRecursive only the
  // top level may change, so the lower levels still read "z,y" and "2,1".
  for (const bool recursive : {false, true}) {
    TTestTreeSource source;
    TTestNode* b = source.Add(nullptr, u"b");
    source.Add(nullptr, u"a");
    source.Add(b, u"z");
    TTestNode* y = source.Add(b, u"y");
    source.Add(y, u"2");
    source.Add(y, u"1");
    source.GoToNode(nullptr);
    source.Sort(0, iskSmartText, recursive ? SortOptionBit(isoRecursive) : 0);
    EXPECT_EQ(source.Names(), "a,b");
    EXPECT_EQ(source.Names(b), recursive ? "y,z" : "z,y");
    EXPECT_EQ(source.Names(y), recursive ? "1,2" : "2,1");
    // From a node: only its children.
    source.Sort(0, iskSmartText, SortOptionBit(isoDescending));
    source.GoToNode(b);
    source.Sort(0, iskSmartText, 0);
    // The top level still has the descending order of the sort before, so sorting from b did not
    // touch b's own level.
    EXPECT_EQ(source.Names(), "b,a");
    EXPECT_EQ(source.Names(b), "y,z");
    EXPECT_EQ(source.Current(), b);
  }
}

TEST(TreeBrowserSort, NothingWithoutSortingOrSiblings) {
  TTestTreeSource source;
  source.Sort(0, iskText, 0);  // empty tree
  source.Add(nullptr, u"b");
  source.Add(nullptr, u"a");
  source.Sort(0, iskNoSort, 0);
  source.Sortable = false;
  source.Sort(0, iskText, 0);
  EXPECT_EQ(source.Names(), "b,a");
  // Counting swaps says more than the names do, since two swaps could cancel out and leave the
  // same order.
  EXPECT_EQ(source.Swaps, 0);
  source.Sortable = true;
  source.Sort(0, iskCustom, 0);  // always equal: stays, no swap
  EXPECT_EQ(source.Swaps, 0);
}

// The kinds that are total orders sort 1,000 random nodes exactly as std::stable_sort sorts their
// keys, both ways; the swap rule of the apply step is exercised on every permutation shape.
TEST(TreeBrowserSort, RandomNodesMatchStableSort) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated. The
  // generator is shared by the loops, so each kind and direction gets different nodes.
  std::mt19937 rng(42);
  for (const TITVSortKind kind : {iskNumeric, iskText, iskTag}) {
    for (const bool descending : {false, true}) {
      TTestTreeSource source;
      struct Key {
        int64_t value;
        String text;
        TTestNode* node;
      };
      std::vector<Key> keys;
      for (int i = 0; i < 1000; ++i) {
        // Values run from -100 to 99, so 1,000 nodes must share keys and stability is really
        // tested. The cast comes before the subtraction because the generator's type is unsigned
        // and would wrap below zero.
        const int v = static_cast<int>(rng() % 200) - 100;
        String text;
        // One to three letters from a to d allow 4 + 16 + 64 = 84 texts, which again forces many
        // equal keys.
        for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) text += static_cast<Char>(u'a' + rng() % 4);
        TTestNode* node = source.Add(nullptr, u"n" + IntToStr(i), {kind == iskText ? text : IntToStr(v)});
        // Scaled up to 10^14 in size, the tags need more than 32 bits, so a comparison that
        // narrowed them to int would be noticed.
        node->Tag = static_cast<int64_t>(v) * 1000000000000LL;
        keys.push_back({v, text, node});
      }
      std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        const int c = kind == iskText ? CompareTextFast(a.text, b.text) : (a.value > b.value) - (a.value < b.value);
        // Descending flips the test and leaves equal keys alone, so they stay in insertion order.
        // Reversing a sorted list would reverse them too.
        return descending ? c > 0 : c < 0;
      });
      source.GoToNode(nullptr);
      source.Sort(1, kind, descending ? SortOptionBit(isoDescending) : 0);
      // Stops the test on a mismatch, because the loop below indexes Roots() by the size of keys.
      ASSERT_EQ(source.Roots().size(), keys.size());
      for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(source.Roots()[i], keys[i].node) << "kind " << kind << " desc " << descending << " at " << i;
      EXPECT_EQ(source.StackCount(), 0);
    }
  }
}

// A flat source that keeps the base SwapNodes: sorting raises the assertion and the cursor comes
// back through the guards.
class TFlatSource : public TAbstractTreeBrowser {
 public:
  std::vector<std::unique_ptr<TTestNode>> Nodes;
  // Index into Nodes, with -1 for no node.
  int Current = -1;
  void GoToTopNode() override { Current = Nodes.empty() ? -1 : 0; }
  void GoToNode(TObject* id) override {
    Current = -1;
    for (size_t i = 0; i < Nodes.size(); ++i)
      if (Nodes[i].get() == id) Current = static_cast<int>(i);
  }
  TObject* NodeID() override { return Current < 0 ? nullptr : Nodes[static_cast<size_t>(Current)].get(); }
  // The check for -1 is needed: -1 + 1 is 0, which would otherwise pass as a next sibling in any
  // list that is not empty.
  bool HasNextSibling() override { return Current >= 0 && Current + 1 < static_cast<int>(Nodes.size()); }
  void GoToNextSibling() override { Current = HasNextSibling() ? Current + 1 : -1; }
  String NodeName() override { return Current < 0 ? String() : Nodes[static_cast<size_t>(Current)]->Name; }
  // Lets Sort get as far as SwapNodes, which is the call under test.
  bool CanSort() override { return true; }
};

TEST(TreeBrowserFailures, AssertionTexts) {
  TTestTreeSource source;
  TTestNode* a = source.Add(nullptr, u"a");
  source.GoToNode(a);
  try {
    // Nothing has been pushed on this source, so the pop has no entry to take.
    source.PopCurrentNode();
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    // rfind with position 0 matches only at the start of the text, which makes this a prefix test;
    // what follows the bracket is left open.
    EXPECT_EQ(e.Message.rfind(u"Unbalanced TAbstractTreeBrowser.PopCurrentNode (", 0), 0u) << ToUTF8(e.Message);
    EXPECT_EQ(e.Unit, u"CInteractiveTreeView");
  }
  // The failed pop must not move the cursor.
  EXPECT_EQ(source.Current(), a);

  TFlatSource flat;
  // The names are in descending order so that an ascending sort needs a swap. An ordered pair
  // would finish without calling SwapNodes and nothing would be raised.
  for (const char16_t* n : {u"b", u"a"}) {
    flat.Nodes.push_back(std::make_unique<TTestNode>());
    flat.Nodes.back()->Name = n;
  }
  flat.Current = 1;
  try {
    flat.GoToNode(nullptr);
    flat.Sort(0, iskText, 0);
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message.rfind(u"TAbstractTreeBrowser.SwapNodes not implemented (", 0), 0u) << ToUTF8(e.Message);
  }
  // The cursor was on no node when Sort began, and it must be there again after the exception has
  // left Sort.
  EXPECT_EQ(flat.Current, -1);
  flat.Current = 1;
  // The base method raises even when both IDs are the same node.
  EXPECT_THROW(flat.SwapNodes(flat.NodeID(), flat.NodeID()), EAssertionFailed);
}

// Pushing grows the stack to count + count div 4 + 8 entries when full, keeping every entry.
TEST(TreeBrowserStack, GrowsAndKeepsEntries) {
  TTestTreeSource source;
  std::vector<TTestNode*> nodes;
  for (int i = 0; i < 30; ++i) nodes.push_back(source.Add(nullptr, IntToStr(i)));
  std::vector<size_t> lengths;
  for (int i = 0; i < 30; ++i) {
    source.GoToNode(nodes[static_cast<size_t>(i)]);
    source.PushCurrentNode();
    // Entry i holds the allocated length after i + 1 pushes.
    lengths.push_back(source.StackLength());
  }
  EXPECT_EQ(lengths[0], 8u);
  EXPECT_EQ(lengths[7], 8u);
  // The ninth push finds 8 entries full: 8 + 8 div 4 + 8 = 18. The nineteenth gives 18 + 4 + 8 =
  // 30, and the push of the null position below gives 30 + 7 + 8 = 45.
  EXPECT_EQ(lengths[8], 18u);
  EXPECT_EQ(lengths[17], 18u);
  EXPECT_EQ(lengths[18], 30u);
  EXPECT_EQ(lengths[29], 30u);
  source.GoToNode(nullptr);
  source.PushCurrentNode();  // a null position is saved as well
  EXPECT_EQ(source.StackLength(), 45u);
  source.GoToNode(nodes[3]);
  // The cursor was moved to a real node first, so reaching null here proves that the null entry
  // was restored.
  source.PopCurrentNode();
  EXPECT_EQ(source.Current(), nullptr);
  // Popping backwards checks that all 30 entries survived the growth steps, the first eight
  // through three of them.
  for (int i = 29; i >= 0; --i) {
    source.PopCurrentNode();
    ASSERT_EQ(source.Current(), nodes[static_cast<size_t>(i)]);
  }
}

// A tree with hidden, collapsed and expanded nodes for the walks:
//   A (expanded): A1 (hidden, expanded): A1a; A2 (collapsed): A2a; A3
//   B (hidden, expanded): B1
//   C (expanded, no children)
struct WalkTree {
  TTestTreeSource source;
  // Shortcuts to nodes that belong to source; each is valid until its node is removed or source is
  // destroyed.
  TTestNode *A, *A1, *A1a, *A2, *A2a, *A3, *B, *B1, *C;
  WalkTree() {
    A = source.Add(nullptr, u"A");
    A1 = source.Add(A, u"A1");
    A1a = source.Add(A1, u"A1a");
    A2 = source.Add(A, u"A2");
    A2a = source.Add(A2, u"A2a");
    A3 = source.Add(A, u"A3");
    B = source.Add(nullptr, u"B");
    B1 = source.Add(B, u"B1");
    C = source.Add(nullptr, u"C");
    A->Expanded = A1->Expanded = B->Expanded = C->Expanded = true;
    // A1 and B are hidden but expanded, so when A1a and B1 are missing from a walk the cause is
    // the hidden parent, not a collapsed one.
    A1->Hidden = B->Hidden = true;
  }
};

TEST(TreeBrowserWalks, VisitTable) {
  WalkTree t;
  TTestTreeSource& s = t.source;
  struct Case {
    const char* what;
    // Cursor position before the walk; null stands for the invisible root above the top-level
    // nodes.
    TTestNode* from;
    bool fromRoots;
    const char* expected;
  };
  const Case cases[] = {
      {"from the roots: hidden and collapsed subtrees left out", nullptr, true, "pre,A,A2,A3,C"},
      {"from a node: itself and its visible descendants", t.A, false, "pre,A,A2,A3"},
      {"a hidden node lists nothing", t.B, false, "pre"},
      {"a collapsed node lists only itself", t.A2, false, "pre,A2"},
      {"the invisible root is the roots", nullptr, false, "pre,A,A2,A3,C"},
      {"from the roots while on a node", t.A3, true, "pre,A,A2,A3,C"},
  };
  // Lives outside the source. Its name at the front of each result shows that the walk only
  // appends to the caller's list.
  TTestNode pre;
  pre.Name = u"pre";
  for (const Case& c : cases) {
    TObjectList list;
    list.Add(&pre);  // never cleared
    s.GoToNode(c.from);
    if (c.fromRoots)
      s.EnumerateVisibleNodesFromRoots(&list);
    else
      s.EnumerateVisibleNodes(&list);
    EXPECT_EQ(Ids(list), c.expected) << c.what;
    EXPECT_EQ(s.Current(), c.from) << c.what;
    EXPECT_EQ(s.StackCount(), 0) << c.what;
  }

  std::string order;
  s.GoToNode(t.A2a);
  // The callback gets no node and reads the one under the cursor. The walk covers the whole tree,
  // parents before children, wherever the cursor started, and takes in hidden and collapsed
  // subtrees.
  s.PerformOnAllNodes([&] { order += (order.empty() ? "" : ",") + ToUTF8(s.NodeName()); });
  EXPECT_EQ(order, "A,A1,A1a,A2,A2a,A3,B,B1,C");
  EXPECT_EQ(s.Current(), t.A2a);

  s.SelectAll();
  EXPECT_EQ(s.SelectedCount(), 9);
  EXPECT_TRUE(t.B1->Selected);
  // One node is taken out of the selection so that the cut marks can be seen to follow the
  // selection and not the whole tree.
  t.A3->Selected = false;
  s.CutSelection();
  EXPECT_TRUE(t.A1->Cut);
  EXPECT_FALSE(t.A3->Cut);
  s.CutNone();
  s.SelectNone();
  EXPECT_EQ(s.SelectedCount(), 0);
  EXPECT_FALSE(t.A1->Cut);

  TTestTreeSource empty;
  TObjectList none;
  empty.EnumerateVisibleNodesFromRoots(&none);
  EXPECT_EQ(none.Count(), 0);
}

// Each call of GoToNextVisible returns the depth change of its last move only.
TEST(TreeBrowserWalks, NextVisibleDepthChanges) {
  TTestTreeSource s;
  TTestNode* r1 = s.Add(nullptr, u"R1");
  TTestNode* r1a = s.Add(r1, u"R1a");
  TTestNode* r1ax = s.Add(r1a, u"R1a-x");
  TTestNode* r1b = s.Add(r1, u"R1b");
  TTestNode* r2 = s.Add(nullptr, u"R2");
  r1->Expanded = r1a->Expanded = true;
  r1b->Hidden = true;
  s.GoToNode(r1);
  // R1a-x has depth 2 and R2 depth 0, a drop of 2, yet the call returns -1 for its final step. The
  // results therefore can't be added up to track the depth: 1 + 1 - 1 gives 1 at R2.
  const std::pair<TTestNode*, int> expected[] = {{r1a, 1}, {r1ax, 1}, {r2, -1}, {nullptr, 0}};
  for (const auto& [node, delta] : expected) {
    EXPECT_EQ(s.GoToNextVisible(), delta) << (node ? ToUTF8(node->Name) : "end");
    EXPECT_EQ(s.Current(), node);
  }
}

// Every operation that moves the cursor for itself puts it back, with a balanced stack.
TEST(TreeBrowserWalks, CursorRestoredAfterSelfMovingCalls) {
  WalkTree t;
  TTestTreeSource& s = t.source;
  TObjectList list;
  list.Add(t.A3);
  list.Add(t.B1);
  // The calls run in this order on one shared tree, so each sees the flags and order left by those
  // before it. Only the cursor and the stack count are checked after each.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"GetNodeColumnText", [&] { s.GetNodeColumnText(t.C, 0); }},
      {"NodeExists", [&] { EXPECT_TRUE(s.NodeExists(t.B1)); }},
      {"NodeDepth", [&] { s.NodeDepth(); }},
      {"ExpandRecursive", [&] { s.ExpandRecursive(); }},
      {"CollapseRecursive", [&] { s.CollapseRecursive(); }},
      {"SelectNodes", [&] { s.SelectNodes(&list); }},
      {"UnSelectNodes", [&] { s.UnSelectNodes(&list); }},
      {"SelectAll", [&] { s.SelectAll(); }},
      {"EnumerateVisibleNodesFromRoots", [&] { TObjectList l; s.EnumerateVisibleNodesFromRoots(&l); }},
      {"Sort", [&] { s.Sort(0, iskText, SortOptionBit(isoRecursive) | SortOptionBit(isoDescending)); }},
  };
  // Starts from a deep node, a top-level node and no node. The cast gives the null the same type
  // as the others, which the braced list needs.
  for (TTestNode* at : {t.A1a, t.A, static_cast<TTestNode*>(nullptr)}) {
    for (const auto& [what, call] : calls) {
      s.GoToNode(at);
      call();
      EXPECT_EQ(s.Current(), at) << what;
      EXPECT_EQ(s.StackCount(), 0) << what;
    }
  }
  s.GoToNode(t.A1a);
  EXPECT_EQ(s.NodeDepth(), 2);
  EXPECT_EQ(s.GetNodeColumnText(t.B1, 0), u"B1");
  // A removed node no longer exists, and the source never dereferences its stale ID.
  TObject* stale = t.A2a;
  // No node is added between the removal and the check, since a new one could be given the same
  // address and the stale ID would be known again.
  s.Remove(t.A2a);
  EXPECT_FALSE(s.NodeExists(stale));
  EXPECT_EQ(s.Current(), t.A1a);
}

TEST(TreeBrowserWalks, ExpandAndCollapseRecursive) {
  WalkTree t;
  TTestTreeSource& s = t.source;
  s.GoToNode(t.A);
  s.ExpandRecursive();
  EXPECT_TRUE(t.A2->Expanded);
  EXPECT_FALSE(t.A3->Expanded);  // no children: untouched
  s.CollapseRecursive();
  EXPECT_FALSE(t.A->Expanded);
  // A1 is hidden, so collapsing has to reach hidden nodes too.
  EXPECT_FALSE(t.A1->Expanded);
  s.GoToNode(t.C);
  s.Collapse();  // expanded without children: Collapse only asks GetNodeExpanded
  EXPECT_FALSE(t.C->Expanded);
  s.Expand();  // no children: nothing
  EXPECT_FALSE(t.C->Expanded);
}

}  // namespace
}  // namespace vt
