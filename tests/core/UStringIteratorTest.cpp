// The scanner cursor: collect-and-skip rules the XML parser relies on, the bounds at both ends,
// and the word walk of the spell marking.
#include <gtest/gtest.h>

#include "Libraries/UStringIterator.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"

using namespace vt;

// Positions run from 1 to Length + 1, the latter being the end. Reads outside the text give 0, and
// Prev and Next stop at the two limits.
TEST(TStringIterator, MovesWithinBounds) {
  TStringIterator it = TStringIterator::Create(u"ab");
  EXPECT_EQ(it.Length, 2);
  EXPECT_EQ(it.CurrentChar(), u'a');
  EXPECT_EQ(it.NextChar(), u'b');
  EXPECT_EQ(it.PreviousChar(), 0);
  it.Prev();
  EXPECT_EQ(it.Position, 1);
  it.Next();
  EXPECT_EQ(it.NextChar(), 0);  // Position = Length
  // Moves from 2 to 3, which is Length + 1: no current character, but the previous one is still
  // 'b'.
  it.Next();
  EXPECT_TRUE(it.Eof());
  EXPECT_EQ(it.CurrentChar(), 0);
  EXPECT_EQ(it.PreviousChar(), u'b');
  it.Next();
  EXPECT_EQ(it.Position, 3);
  EXPECT_EQ(it.CharAt(0), 0);
  EXPECT_EQ(it.CharAt(3), 0);
  EXPECT_EQ(it.CharAt(-5), 0);
  // Copying copies the cursor.
  TStringIterator copy = it;
  copy.Prev();
  EXPECT_EQ(it.Position, 3);
  EXPECT_EQ(copy.Position, 2);
  EXPECT_TRUE(TStringIterator::Create(u"").Eof());
}

// The two methods count differently: Copy takes a start from 1, SubEquals an offset from 0.
TEST(TStringIterator, CopyAndSubEquals) {
  const TStringIterator it = TStringIterator::Create(u"abcdef");
  EXPECT_EQ(it.Copy(2, 3), u"bcd");
  EXPECT_EQ(it.Copy(5, 10), u"ef");
  EXPECT_EQ(it.Copy(7, 1), u"");
  EXPECT_EQ(it.Copy(2, 0), u"");
  // The count covers positions 0 and 1, and only position 1 holds a character.
  EXPECT_EQ(it.Copy(0, 2), u"a");
  EXPECT_TRUE(it.SubEquals(0, u"abc"));
  EXPECT_TRUE(it.SubEquals(3, u"def"));
  EXPECT_FALSE(it.SubEquals(3, u"defg"));  // not that many characters left
  // An empty text does not match, even at a valid offset.
  EXPECT_FALSE(it.SubEquals(0, u""));
  EXPECT_FALSE(it.SubEquals(-1, u"a"));
}

TEST(TStringIterator, CollectUpTo) {
  struct Case {
    const char* what;
    const char16_t* text;
    int position;
    String (*collect)(TStringIterator&);
    const char16_t* want;
    int positionAfter;
  };
  // After the stop come the number of characters to skip first and the number to drop from the end
  // of the piece, which includes the stop. For "val" in quotes at position 1, skipping 1 starts at
  // 2, the stop is found at 5, dropping 1 leaves val, and the cursor lands on 6. Without a stop
  // nothing is dropped and the rest is returned, except in the set form, which returns nothing;
  // both leave the cursor at the end.
  const Case cases[] = {
      {"quoted value without its quotes", u"\"val\">", 1,
       [](TStringIterator& i) { return i.CollectUpTo(u'"', 1, 1); }, u"val", 6},
      {"name before '='", u"name=value", 1, [](TStringIterator& i) { return i.CollectUpTo(u'=', 0, 1); }, u"name", 6},
      {"no stop: the rest", u"name", 1, [](TStringIterator& i) { return i.CollectUpTo(u'=', 0, 1); }, u"name", 5},
      {"stop kept", u"a;b", 1, [](TStringIterator& i) { return i.CollectUpTo(u';', 0, 0); }, u"a;", 3},
      {"empty before the stop", u"=x", 1, [](TStringIterator& i) { return i.CollectUpTo(u'=', 0, 1); }, u"", 2},
      {"start beyond the end", u"ab", 2, [](TStringIterator& i) { return i.CollectUpTo(u'=', 5, 1); }, u"", 3},
      {"comment end", u"comment-->rest", 1,
       [](TStringIterator& i) { return i.CollectUpTo(StringView(u"-->"), 0, 3); }, u"comment", 11},
      {"stop text absent", u"comment--", 1,
       [](TStringIterator& i) { return i.CollectUpTo(StringView(u"-->"), 0, 3); }, u"comment--", 10},
      {"empty stop text", u"abc", 1, [](TStringIterator& i) { return i.CollectUpTo(StringView(u""), 0, 0); }, u"abc", 4},
      {"first of a set", u"attr=1", 1,
       [](TStringIterator& i) { return i.CollectUpToFirstMatchingChar(u"=/> ", 0, 1); }, u"attr", 6},
      {"set absent: nothing", u"attr", 1,
       [](TStringIterator& i) { return i.CollectUpToFirstMatchingChar(u"=/> ", 0, 1); }, u"", 5},
      {"set member kept", u"a/>", 1,
       [](TStringIterator& i) { return i.CollectUpToFirstMatchingChar(u"/>", 0, 0); }, u"a/", 3},
  };
  for (const auto& c : cases) {
    TStringIterator it = TStringIterator::Create(c.text);
    // Set by hand, since Create starts the cursor at 1.
    it.Position = c.position;
    EXPECT_EQ(c.collect(it), c.want) << c.what;
    EXPECT_EQ(it.Position, c.positionAfter) << c.what;
  }
}

TEST(TStringIterator, Skips) {
  TStringIterator it = TStringIterator::Create(u"<a b>c>");
  // Stops on the character, not behind it, so a repeated call stays put. Without a match the
  // cursor goes to the end.
  it.SkipUpTo(u'>');
  EXPECT_EQ(it.Position, 5);
  EXPECT_EQ(it.CurrentChar(), u'>');
  it.SkipUpTo(u'>');  // already on one
  EXPECT_EQ(it.Position, 5);
  it.SkipUpTo(u'#');
  EXPECT_TRUE(it.Eof());

  TStringIterator blanks = TStringIterator::Create(String(u" \t\r\n\x01x", 6));
  blanks.SkipControlChars();
  EXPECT_EQ(blanks.CurrentChar(), u'x');
  // The explicit length carries the #0 and what follows it into the string.
  TStringIterator nul = TStringIterator::Create(String(u" \0 x", 4));
  nul.SkipControlChars();
  EXPECT_EQ(nul.Position, 2);  // #0 stops it
  TStringIterator allBlank = TStringIterator::Create(u"  ");
  allBlank.SkipControlChars();
  EXPECT_TRUE(allBlank.Eof());

  TStringIterator name = TStringIterator::Create(u"abc def");
  // The set holds the characters to stop at. The cursor stays on the one found, so Next has to
  // step over it before the second word can be collected.
  EXPECT_EQ(name.CollectNonControlChars({u' ', u'\t'}), u"abc");
  EXPECT_EQ(name.CurrentChar(), u' ');
  name.Next();
  EXPECT_EQ(name.CollectNonControlChars({u' ', u'\t'}), u"def");
  EXPECT_TRUE(name.Eof());
  // Characters from 256 up are never in the set.
  TStringIterator wide = TStringIterator::Create(u"a\u0120b");
  // 0x0120 & 0xFF is 0x20, so the set holds a space. A lookup by the low byte alone would wrongly
  // stop at U+0120.
  EXPECT_EQ(wide.CollectNonControlChars({static_cast<Char>(0x0120 & 0xFF)}), u"a\u0120b");

  TStringIterator letters = TStringIterator::Create(u"--, \u00E9t\u00E9");
  letters.SkipNonLetterOrDigit();
  // Two dashes, a comma and a space are passed; the accented letter at 5 counts as a letter.
  EXPECT_EQ(letters.Position, 5);
  TStringIterator none = TStringIterator::Create(u"-- !");
  none.SkipNonLetterOrDigit();
  EXPECT_TRUE(none.Eof());
}

// A cursor moved outside the text by hand never reads outside it.
TEST(TStringIterator, CursorOutsideTheText) {
  TStringIterator it = TStringIterator::Create(u"a b");
  // SkipControlChars and CollectNonControlChars find no character at -3 and stop, whereas SkipUpTo
  // goes on into the text and finds 'b' at 3.
  it.Position = -3;
  it.SkipControlChars();
  EXPECT_EQ(it.Position, -3);
  EXPECT_EQ(it.CollectNonControlChars({u' '}), u"");
  it.Position = -3;
  it.SkipUpTo(u'b');
  EXPECT_EQ(it.Position, 3);
  it.Position = 40;
  EXPECT_EQ(it.CollectUpTo(u'b', 0, 0), u"");
  // From 40 the cursor is brought back to Length + 1 = 4.
  EXPECT_EQ(it.Position, 4);
}

// Positions are 32-bit: a text whose end no position can hold is refused, not walked with a cut
// length (2^32 + 5 characters walked as 5).
TEST(TStringIterator, RefusesTextsPastItsPositions) {
  // The end position is Length + 1, so 2147483646 is the largest length whose end still fits in an
  // int. Asking LengthOf directly spares the test from allocating such texts.
  EXPECT_EQ(TStringIterator::LengthOf(2147483646), 2147483646);
  for (const size_t length : {size_t(2147483647), size_t(1) << 31, (size_t(1) << 32) + 5})
    EXPECT_THROW(TStringIterator::LengthOf(length), ERangeError) << length;
}

// Next moves to the following word and returns false when there is none, which also empties
// CurrentWord. WordStart counts from 1 and WordEnd lies one past the last character: "l'arbre" has
// 7 characters and spans 1 to 8. Inside a word the apostrophe and '_' are kept.
TEST(TWordIterator, WalksTheWords) {
  TWordIterator words = TWordIterator::Create(u"l'arbre, c_2 \u00E9tait.");
  EXPECT_TRUE(words.CurrentWord.empty());
  std::vector<String> found;
  std::vector<std::pair<int, int>> spans;
  while (words.Next()) {
    found.push_back(words.CurrentWord);
    spans.emplace_back(words.WordStart, words.WordEnd);
  }
  EXPECT_EQ(found, (std::vector<String>{u"l'arbre", u"c_2", u"\u00E9tait"}));
  EXPECT_EQ(spans, (std::vector<std::pair<int, int>>{{1, 8}, {10, 13}, {14, 19}}));
  EXPECT_TRUE(words.CurrentWord.empty());
  EXPECT_FALSE(words.Next());
  // '_' and the apostrophe do not start a word, and from 128 up only letters and digits count.
  TWordIterator other = TWordIterator::Create(u"_x 'y \u00ABz\u00BB \u0661\u0662");
  std::vector<String> rest;
  while (other.Next()) rest.push_back(other.CurrentWord);
  // The quotation marks around z are left out, while the two Arabic-Indic digits form a word of
  // their own.
  EXPECT_EQ(rest, (std::vector<String>{u"x", u"y", u"z", u"\u0661\u0662"}));
}
