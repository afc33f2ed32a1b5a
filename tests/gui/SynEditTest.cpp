// The code editor control: positions in UTF-16 units over a UTF-8 document (also around
// characters beyond the BMP), CR LF line breaks, search and replace as one undoable edit with the
// prompt seeing each match selected, smart tabs and the enhanced End key.
#include <gtest/gtest.h>

#include <QTest>
#include <random>

#include <QtGlobal>
#define slots Q_SLOTS
#define signals Q_SIGNALS
#include <Qsci/qsciscintilla.h>
#undef slots
#undef signals

#include "platform/gui/SynEdit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

// Offsets count 16-bit units: a character beyond the BMP takes two, an accented letter one.
TEST(SynEdit, PositionsInUTF16Units) {
  TSynEdit e(nullptr);
  e.SetEditorText(U("é\xF0\x9F\x98\x80x\nab"));
  EXPECT_EQ(e.EditorText(), U("é\xF0\x9F\x98\x80x\r\nab"));
  EXPECT_EQ(e.TextLength(), 8);
  e.SetSelection(1, 4, 4);
  EXPECT_EQ(e.SelText(), U("\xF0\x9F\x98\x80x"));
  EXPECT_EQ(e.SelStart(), 1);
  EXPECT_EQ(e.CaretPos(), 4);
  e.SetSelection(1, 4, 1);
  EXPECT_EQ(e.CaretPos(), 1);
  EXPECT_EQ(e.LineOfPos(7), 2);
  e.SetCaretPos(7);
  EXPECT_EQ(e.CaretY(), 2);
  EXPECT_EQ(e.CaretX(), 2);
}

// Replace-all with prompts: each answer is asked with its match selected and the earlier
// replacements in place; the whole is one undo step.
TEST(SynEdit, PromptedReplaceAllIsOneUndoStep) {
  TSynEdit e(nullptr);
  e.SetEditorText(u"a-a-a");
  e.ClearUndo();
  std::vector<String> seen;
  e.OnReplaceText = [&e, &seen](TObject*, const String&, const String&) {
    seen.push_back(e.EditorText() + u"|" + e.SelText() + u"@" + IntToStr(e.SelStart()));
    return seen.size() == 2 ? TSynReplaceAction::raSkip : TSynReplaceAction::raReplace;
  };
  EXPECT_EQ(e.SearchReplace(u"a", u"bb", ssoReplaceAll | ssoPrompt | ssoEntireScope), 2);
  EXPECT_EQ(e.EditorText(), u"bb-a-bb");
  EXPECT_EQ(seen, (std::vector<String>{u"a-a-a|a@0", u"bb-a-a|a@3", u"bb-a-a|a@5"}));
  e.Undo();
  EXPECT_EQ(e.EditorText(), u"a-a-a");
  EXPECT_FALSE(e.CanUndo());
}

// A prompt that raises ends the replace-all there: the error reaches the caller, the replacements
// made before it stay shown, and they are one closed undo step.
TEST(SynEdit, APromptThatRaisesLeavesOneUndoStep) {
  TSynEdit e(nullptr);
  e.SetEditorText(u"a-a-a");
  e.ClearUndo();
  int asked = 0;
  e.OnReplaceText = [&asked](TObject*, const String&, const String&) {
    if (++asked == 2) throw EAbort(u"stopped");
    return TSynReplaceAction::raReplace;
  };
  EXPECT_THROW(e.SearchReplace(u"a", u"bb", ssoReplaceAll | ssoPrompt | ssoEntireScope), EAbort);
  EXPECT_EQ(e.EditorText(), u"bb-a-a");
  e.Undo();
  EXPECT_EQ(e.EditorText(), u"a-a-a");
  EXPECT_FALSE(e.CanUndo());
}

// Tab goes under the next word of the nearest non-blank line above, else it is a plain tab of
// four spaces; End goes to the end of the text, then to the end of the line.
TEST(SynEdit, SmartTabsAndEnhancedEnd) {
  TSynEdit e(nullptr);
  e.SetEditorText(u"    foo  bar\n\nz");
  e.SetCaretPos(14);  // the empty line
  QWidget* w = e.Widget();
  QTest::keyClick(w, Qt::Key_Tab);
  EXPECT_EQ(e.CaretX(), 5);
  QTest::keyClick(w, Qt::Key_Tab);
  EXPECT_EQ(e.CaretX(), 10);
  QTest::keyClick(w, Qt::Key_Tab);
  EXPECT_EQ(e.CaretX(), 13);  // nothing further above: to the next tab stop
  EXPECT_EQ(e.EditorText(), u"    foo  bar\r\n            \r\nz");
  e.SetCaretPos(0);
  QTest::keyClick(w, Qt::Key_End);
  EXPECT_EQ(e.CaretPos(), 12);
  e.SetEditorText(u"ab   \nc");
  e.SetCaretPos(0);
  QTest::keyClick(w, Qt::Key_End);
  EXPECT_EQ(e.CaretPos(), 2);
  QTest::keyClick(w, Qt::Key_End, Qt::ShiftModifier);
  EXPECT_EQ(e.CaretPos(), 5);
  EXPECT_EQ(e.SelText(), u"   ");
}

// Every unit position converts to the document and back the same way on lines of single-byte
// characters, of accented letters and of characters beyond the BMP, on short lines and on one long
// line (converted from the nearer end of its line); a position inside a pair stands for the pair.
TEST(SynEdit, PositionsOnEveryKindOfLine) {
  const String pair = U("\xF0\x9F\x98\x80");
  struct Case {
    const char* what;
    String text;
  } cases[] = {
      {"ASCII lines", u"abc\r\ndefg\r\n\r\nh"},
      {"accented lines", U("é\r\nxé\r\nabé")},
      {"pairs", u"a" + pair + u"b\r\n" + pair + pair},
      {"one long line", String(3000, u'x') + U("é") + String(3000, u'y') + pair + String(2000, u'z')},
  };
  for (const Case& c : cases) {
    TSynEdit e(nullptr);
    e.SetEditorText(c.text);
    ASSERT_EQ(e.TextLength(), static_cast<int32_t>(c.text.size())) << c.what;
    // A position inside a pair stands for the pair's start.
    const auto whole = [&c](int32_t pos) {
      const bool insidePair = pos > 0 && pos < static_cast<int32_t>(c.text.size()) && c.text[static_cast<size_t>(pos)] >= 0xDC00 &&
                              c.text[static_cast<size_t>(pos)] <= 0xDFFF;
      return insidePair ? pos - 1 : pos;
    };
    for (int32_t pos = 0; pos <= e.TextLength(); ++pos) {
      e.SetCaretPos(pos);
      ASSERT_EQ(e.CaretPos(), whole(pos)) << c.what << " at " << pos;
    }
    const int32_t end = whole(e.TextLength() - 1);
    e.SetSelection(1, end, 1);
    EXPECT_EQ(e.SelText(), c.text.substr(1, static_cast<size_t>(end - 1))) << c.what;
    EXPECT_TRUE(e.SelAvail()) << c.what;
    e.SetCaretPos(2);
    EXPECT_FALSE(e.SelAvail()) << c.what;
  }
}

// On one long line of accented letters and pairs, a conversion starts from the last position
// converted when that is nearer than the line's ends: moves near it and far from it, with the
// text changed before it, at it and after it (through the engine, with no conversion between, or
// typed), convert as the text says.
TEST(SynEdit, PositionsNearTheLastOneFollowTheEdits) {
  const String pair = U("\xF0\x9F\x98\x80");
  const String pieces[] = {u"x", U("é"), pair, U("\xE2\x82\xAC")};
  std::mt19937 random(11);
  String text;
  while (text.size() < 3000) text += pieces[random() % 4];
  TSynEdit e(nullptr);
  e.SetEditorText(text);
  const auto whole = [&text](int32_t pos) {
    const Char c = pos < static_cast<int32_t>(text.size()) ? text[static_cast<size_t>(pos)] : 0;
    return c >= 0xDC00 && c <= 0xDFFF ? pos - 1 : pos;
  };
  const auto bytes = [](const String& s) { return static_cast<unsigned long>(ToUTF8(s).size()); };
  int32_t pos = 1500;
  for (int step = 0; step < 1500; ++step) {
    const uint32_t kind = random() % 8;
    const auto length = static_cast<int32_t>(text.size());
    pos = kind == 0 ? static_cast<int32_t>(random() % static_cast<uint32_t>(length + 1))
                    : std::clamp(pos + static_cast<int32_t>(random() % 41) - 20, 0, length);
    e.SetCaretPos(pos);
    ASSERT_EQ(e.CaretPos(), whole(pos)) << "step " << step << " at " << pos;
    pos = whole(pos);
    if (kind < 5) continue;
    const String& piece = pieces[random() % 4];
    if (kind == 5) {  // typed at the caret
      e.SetSelText(piece);
      text.insert(static_cast<size_t>(pos), piece);
      continue;
    }
    // A piece inserted, or a character deleted, up to ten units before or after the caret.
    const int32_t at = whole(std::clamp(pos + static_cast<int32_t>(random() % 21) - 10, 0, length));
    const unsigned long byte = bytes(text.substr(0, static_cast<size_t>(at)));
    if (kind == 6 || at == length) {
      e.Scintilla()->SendScintilla(QsciScintillaBase::SCI_INSERTTEXT, byte, ToUTF8(piece).c_str());
      text.insert(static_cast<size_t>(at), piece);
      if (at < pos) pos += static_cast<int32_t>(piece.size());
    } else {
      const size_t n = text[static_cast<size_t>(at)] >= 0xD800 && text[static_cast<size_t>(at)] <= 0xDBFF ? 2 : 1;
      e.Scintilla()->SendScintilla(QsciScintillaBase::SCI_DELETERANGE, byte, static_cast<long>(bytes(text.substr(static_cast<size_t>(at), n))));
      text.erase(static_cast<size_t>(at), n);
      if (at < pos) pos -= static_cast<int32_t>(n);
    }
  }
  EXPECT_EQ(e.EditorText(), text);
}

// The caret's column for the status, worked out from the last one asked: it stays what the engine
// counts from the start of the line (tabs to their stops, a character of any length as one) while
// the caret moves both ways over tabs and characters of every length, across lines, and while
// the text changes before it, after it and on other lines.
TEST(SynEdit, CaretColumnFollowsMovesAndEdits) {
  const String pieces[] = {u"x", u"\t", U("é"), U("\xF0\x9F\x98\x80"), U("\xE2\x82\xAC"), u"ab", u"\n"};
  std::mt19937 random(5);
  String text;
  while (text.size() < 4000) text += pieces[random() % (text.size() % 900 < 880 ? 6 : 7)];
  TSynEdit e(nullptr);
  e.SetEditorText(text);
  QsciScintilla* s = e.Scintilla();
  const auto engineColumn = [s] {
    const long pos = s->SendScintilla(QsciScintillaBase::SCI_GETCURRENTPOS);
    return static_cast<int32_t>(s->SendScintilla(QsciScintillaBase::SCI_GETCOLUMN, static_cast<unsigned long>(pos))) + 1;
  };
  long pos = s->length() / 2;
  for (int step = 0; step < 2000; ++step) {
    const long length = s->length();
    const uint32_t kind = random() % 10;
    pos = kind == 0 ? static_cast<long>(random() % static_cast<uint32_t>(length + 1))
                    : std::clamp(pos + static_cast<long>(random() % 61) - 30, 0L, length);
    s->SendScintilla(QsciScintillaBase::SCI_GOTOPOS, static_cast<unsigned long>(pos));
    pos = s->SendScintilla(QsciScintillaBase::SCI_GETCURRENTPOS);  // on a character's start
    ASSERT_EQ(e.CaretX(), engineColumn()) << "step " << step << " at byte " << pos;
    if (kind < 7) continue;
    // A piece inserted, or a character deleted, up to twenty bytes before or after the caret.
    const long at = s->SendScintilla(QsciScintillaBase::SCI_POSITIONBEFORE,
                                     static_cast<unsigned long>(std::clamp(pos + static_cast<long>(random() % 41) - 20, 0L, length) + 1));
    if (kind < 9 || at >= length) {
      s->SendScintilla(QsciScintillaBase::SCI_INSERTTEXT, static_cast<unsigned long>(at), ToUTF8(pieces[random() % 7]).c_str());
    } else {
      const long next = s->SendScintilla(QsciScintillaBase::SCI_POSITIONAFTER, static_cast<unsigned long>(at));
      s->SendScintilla(QsciScintillaBase::SCI_DELETERANGE, static_cast<unsigned long>(at), next - at);
    }
    pos = s->SendScintilla(QsciScintillaBase::SCI_GETCURRENTPOS);
    ASSERT_EQ(e.CaretX(), engineColumn()) << "after the edit of step " << step << " at byte " << at;
  }
}

// A search without replacement reads the document piece by piece from where it starts: it finds
// what the engine finds in the whole text, with the same selection, whatever the direction, the
// options, the characters around the match and where the pieces meet (matches are planted across
// the borders of the first pieces, 16 KB and 32 KB from the start, in texts of accented letters,
// pairs and line breaks).
TEST(SynEdit, FindsInPiecesWhatTheEngineFindsInTheWholeText) {
  const String pair = U("\xF0\x9F\x98\x80");
  std::mt19937 random(5);
  const String alphabet[] = {u"a", u"b", u"_", u" ", U("é"), U("É"), pair, u"\r\n"};
  String text;
  while (text.size() < 60000) text += alphabet[random() % 8];
  // "abé" across the borders of the pieces, whether they fall in bytes or units.
  for (size_t at : {5400u, 5455u, 8190u, 10900u, 16380u, 21800u, 32765u, 43600u, 49140u})
    text.replace(at, 3, U("abé"));
  TSynEdit e(nullptr);
  e.SetEditorText(text);
  text = e.EditorText();
  const int32_t length = static_cast<int32_t>(text.size());
  const TSynSearchOptions optionSets[] = {0, ssoMatchCase, ssoWholeWord, ssoBackwards, ssoBackwards | ssoWholeWord | ssoMatchCase,
                                          ssoEntireScope, ssoBackwards | ssoEntireScope, ssoSelectedOnly, ssoSelectedOnly | ssoBackwards};
  for (const String& search : {String(U("abé")), String(u"A"), String(u"b_"), String(pair + u"a"), String(u"\r\nb"), String(u"zz")}) {
    for (const TSynSearchOptions options : optionSets) {
      for (int k = 0; k < 12; ++k) {
        int32_t a = static_cast<int32_t>(random() % static_cast<uint32_t>(length));
        int32_t b = k % 3 == 0 ? a : static_cast<int32_t>(random() % static_cast<uint32_t>(length));
        if (a > b) std::swap(a, b);
        // Ends of the selection on whole characters, as the editor keeps them.
        auto whole = [&](int32_t p) { return p > 0 && text[static_cast<size_t>(p)] >= 0xDC00 && text[static_cast<size_t>(p)] <= 0xDFFF ? p - 1 : p; };
        a = whole(a);
        b = whole(b);
        const int32_t caret = k % 2 ? a : b;
        e.SetSelection(a, b, caret);
        TSearchText t{text, e.SelStart(), e.SelEnd(), e.CaretPos()};
        const int expected = SearchReplace(t, search, String(), options);
        SCOPED_TRACE(testing::Message() << "search " << ToUTF8(search) << ", options " << options << ", selection " << a << ".."
                                        << b << " caret " << caret);
        ASSERT_EQ(e.SearchReplace(search, String(), options), expected);
        if (expected == 0) continue;
        EXPECT_EQ(e.SelStart(), t.SelStart);
        EXPECT_EQ(e.SelEnd(), t.SelEnd);
        EXPECT_EQ(e.CaretPos(), t.Caret);
      }
    }
  }
  EXPECT_EQ(e.EditorText(), text) << "a search changes nothing";
}

// Where one piece of a search ends and the next begins (16 KB and then 32 KB further from where
// the search starts, whatever the characters' widths): a match, or a neighbour that keeps a whole
// word from matching, on either side of each border is found as in the whole text, forwards from
// the start and backwards from the end.
TEST(SynEdit, FindsAcrossTheBordersOfItsPieces) {
  const String pair = U("\xF0\x9F\x98\x80");
  for (const String& filler : {String(u"-"), String(U("é")), pair}) {
    // Lines of 80 characters (a long line would make every search's scroll lay it out).
    String base;
    while (ToUTF8(base).size() < 49152 + 400) {
      for (int i = 0; i < 80; ++i) base += filler;
      base += u"\r\n";
    }
    // The unit `bytes` bytes from the start (or back from the end).
    const auto unitAt = [&base](size_t bytes, bool fromEnd) {
      size_t units = 0, n = 0;
      while (n < bytes) {
        const Char c = base[fromEnd ? base.size() - 1 - units : units];
        n += c < 0x80 ? 1 : c < 0x800 || (c >= 0xD800 && c <= 0xDFFF) ? 2 : 3;
        ++units;
      }
      return static_cast<int32_t>(units);
    };
    TSynEdit e(nullptr);
    for (const bool backwards : {false, true}) {
      for (const size_t border : {16384u, 16384u + 32768u}) {
        // Backwards, the ASCII letters planted between the border and the end move it by up to
        // twelve bytes: the window is wide enough for that.
        const int32_t u = unitAt(border, backwards);
        for (int32_t d = u - 8; d <= u + (backwards ? 20 : 8); ++d) {
          // "ab" with a letter after it or before it, which a whole word may not have, met first,
          // then a whole "ab".
          for (const String& bad : {String(u"abc"), String(u"cab")}) {
            String text = base;
            const size_t at = backwards ? text.size() - static_cast<size_t>(d) : static_cast<size_t>(d);
            text.replace(at, 6, backwards ? u"ab-" + bad : bad + u"-ab");
            e.SetEditorText(text);
            text = e.EditorText();
            for (const int options : {int(ssoEntireScope), ssoEntireScope | ssoWholeWord}) {
              const auto all = static_cast<TSynSearchOptions>(options | (backwards ? ssoBackwards : 0));
              TSearchText t{text, 0, 0, 0};
              const int expected = SearchReplace(t, u"ab", String(), all);
              SCOPED_TRACE(testing::Message() << ToUTF8(filler) << (backwards ? " backwards" : " forwards") << " at " << d
                                              << " options " << all);
              ASSERT_EQ(e.SearchReplace(u"ab", String(), all), expected);
              if (expected) {
                EXPECT_EQ(e.SelStart(), t.SelStart);
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vt
