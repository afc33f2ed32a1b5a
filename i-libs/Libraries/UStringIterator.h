// UStringIterator: two small value types for hand-written scanners. TStringIterator is a cursor
// over a text with collect-and-skip operations (the XML parser reads tags, names and attribute
// values with it; the resource lists scan their texts); TWordIterator walks the words of a text
// (the edit controls mark misspelt words with it).
//
// Both are plain values: copying one copies the cursor. Positions are 1-based; Length + 1 is
// past the end. Characters outside the text read as #0. Not for sharing between threads while one
// moves, like any value.
#pragma once

#include <bitset>
#include <initializer_list>

#include "platform/rtl/Types.h"

namespace vt {

// A set of characters below 256 (a character from 256 up is never in it).
class TSysCharSet {
 public:
  TSysCharSet() = default;
  TSysCharSet(std::initializer_list<Char> chars) {
    for (Char c : chars) Include(c);
  }
  void Include(Char c) {
    if (c < 256) FBits.set(c);
  }
  bool Contains(Char c) const { return c < 256 && FBits.test(c); }

 private:
  std::bitset<256> FBits;
};

struct TStringIterator {
  String Data;
  int Position = 1;
  int Length = 0;

  TStringIterator() = default;
  explicit TStringIterator(String text) : Data(std::move(text)), Position(1), Length(LengthOf(Data.size())) {}
  static TStringIterator Create(String text) { return TStringIterator(std::move(text)); }
  // The length of a text the cursor can walk: positions are 32-bit and Length + 1 must be one, so
  // 2^31 - 1 characters or more are refused (ERangeError) rather than walked wrongly.
  static int LengthOf(size_t length);

  // The end test (EOF in the original; the C library owns that name as a macro).
  bool Eof() const { return Position > Length; }
  void Next();  // never beyond Length + 1
  void Prev();  // never below 1
  Char CurrentChar() const { return CharAt(Position); }
  Char PreviousChar() const { return CharAt(Position - 1); }
  Char NextChar() const { return CharAt(Position + 1); }
  Char CharAt(int index) const { return index >= 1 && index <= Length ? Data[index - 1] : Char(0); }
  // Up to count characters from start, cut at the end of the text.
  String Copy(int start, int count) const;
  // True when aString is not empty and the text holds exactly it from Position + offset.
  bool SubEquals(int offset, StringView aString) const;

  // Collects from s = Position + startSkip up to and including the stop, less endSkip characters at
  // its end, and moves past the stop. Without a stop: the rest of the text from s (no cut), and the
  // cursor goes past the end. A length of 0 or less gives an empty text.
  String CollectUpTo(Char stopChar, int startSkip, int endSkip);
  String CollectUpTo(StringView stopString, int startSkip, int endSkip);
  // The same with the first character of stopChars at or after s; without one, an empty text (the
  // rest is not returned) and the cursor past the end.
  String CollectUpToFirstMatchingChar(StringView stopChars, int startSkip, int endSkip);
  // Onto the next stopChar at or after Position; past the end without one.
  void SkipUpTo(Char stopChar);
  // Past every character from #1 to #32; stops at #0 and at any other character.
  void SkipControlChars();
  // From Position up to the first character of the set (the cursor stays on it) or the end.
  String CollectNonControlChars(const TSysCharSet& controlChars);
  // Onto the next letter or digit by the Unicode categories; past the end without one.
  void SkipNonLetterOrDigit();
};

struct TWordIterator {
  TStringIterator Iter;
  int WordStart = 0;
  int WordEnd = 0;
  String CurrentWord;

  TWordIterator() = default;
  explicit TWordIterator(String text) : Iter(std::move(text)) {}
  static TWordIterator Create(String text) { return TWordIterator(std::move(text)); }

  // The next word: letters and digits (Unicode categories from 128 up), and below 128 also the
  // apostrophe and '_'. CurrentWord is empty at the end of the text; the result says whether a
  // word was found.
  bool Next();
};

// Letter or digit by the Unicode categories (letters of every kind, decimal digits), one 16-bit
// unit at a time.
bool IsLetterOrDigit(Char c);

}  // namespace vt
