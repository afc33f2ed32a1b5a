// Strings: the string toolbox of the whole system. Free functions that search, test, cut, replace,
// compare, convert and quote texts (UTF-16) and byte strings (the `Raw` twins), plus the three
// character tables the module builds at start-up.
//
// Conventions every function keeps:
// - positions are 1-based and 0 means "not found"; counts and lengths are never negative;
// - an empty argument is always accepted; out-of-range start positions are clamped, never raised;
// - names beginning with `Str` compare case-sensitively, with `Text` case-insensitively;
// - searches, tests and cuts take the subject first; replacements take old, new, then the subject;
//   counting takes the character, the text, then the start.
// Every function is reentrant. The tables are written only by BuildCharacterTables during the
// core library's start-up, before any other thread exists, and are read-only afterwards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/rtl/StringsBase.h"
#include "platform/rtl/Types.h"

namespace vt {

class TStream;

// ---- Start-up ----

// The module's start-up step: PatchRTLRoutines, then BuildCharacterTables.
void InitStringsModule();
// The module's shut-down step: releases the ANSI character map.
void FiniStringsModule();
// Makes the system's rules those of every string list of the process: CompareTextFast as the
// case-insensitive comparison, and the delimited-text and value-by-index rules below. Then loads
// the user's locale into the process-wide format settings once and freezes them, with the decimal
// separator '.' and the two-digit-year window of today (FixProcessFormatSettings).
void PatchRTLRoutines();

// ---- Character tables (filled by BuildCharacterTables) ----

// Fills the ANSI upper-case table, the collation rank table and the ANSI character map.
void BuildCharacterTables();
// Releases the ANSI character map (the module's shut-down step).
void ReleaseCharacterTables();
// Byte b upper-cased in the ANSI code page (Windows-1252); entry 0 is 0.
uint8_t AnsiUpperCaseOf(uint8_t b);
// Rank 1..255 of byte b among all bytes sorted by the user locale ignoring case; entry 0 is 0.
uint8_t CollationRankOf(uint8_t b);
// The 256 characters of the ANSI code page, character b being byte b decoded.
const String& AnsiCharMap();
// The replacement of a character code below 256 with its diacritics removed ('\u00E9' -> 'e').
Char DiacriticFree(uint8_t code);

// ---- 1. Searching (1-based position, 0 when absent) ----
// Positions, lengths and counts of the toolbox are 64-bit: texts past 2^31 characters are found in
// whole.

int64_t PosStr(StringView s, StringView sub);
// First occurrence of sub from subStart on, at or after start; 0 when s or sub is empty, start < 1,
// subStart < 1, start > length of s or subStart > length of sub.
int64_t PosStrEx(StringView s, StringView sub, int64_t start, int64_t subStart = 1);
// As PosStr/PosStrEx with A-Z lowered (ASCII letters only) in both texts.
int64_t PosText(StringView s, StringView sub);
int64_t PosTextEx(StringView s, StringView sub, int64_t start, int64_t subStart = 1);
int64_t PosRaw(std::string_view s, std::string_view sub);
int64_t PosRawEx(std::string_view s, std::string_view sub, int64_t start, int64_t subStart = 1);
int64_t CharPos(StringView s, Char c);
// First position at or after start holding c; start < 1 counts as 1.
int64_t CharPosEx(StringView s, Char c, int64_t start);
int64_t CharPosRaw(std::string_view s, char c, int64_t start = 1);
// Last position at or before pos holding c; pos < 1 or pos >= length counts as the length.
int64_t LastCharPos(StringView s, Char c, int64_t pos);
// First position at or after start holding any character of chars; start < 1 counts as 1.
int64_t PosOfAnyChar(StringView s, StringView chars, int64_t start);
// Occurrences of c from start to the end; start < 1 counts as 1.
int64_t CountChar(Char c, StringView s, int64_t start = 1);

// ---- 2. Prefix and suffix tests ----

bool StrHasPrefix(StringView s, StringView prefix);
bool StrHasPrefixRaw(std::string_view s, std::string_view prefix);
bool StrHasPrefixMem(StringView s, const Char* p, int64_t n);
bool StrHasPrefixMemRaw(std::string_view s, const char* p, int64_t n);
// File-signature test: s begins with the given bytes; false for an empty array.
bool StrHasPrefixBytesRaw(std::string_view s, std::span<const uint8_t> bytes);
bool StrHasPrefixBytesRaw(std::string_view s, std::initializer_list<uint8_t> bytes);
// Case-insensitive by the rule of CompareTextFast; false for an empty prefix.
bool TextHasPrefix(StringView s, StringView prefix);
// Case-insensitive through the ANSI upper-case table; false for an empty prefix.
bool TextHasPrefixRaw(std::string_view s, std::string_view prefix);
bool FirstCharIs(StringView s, Char c);
bool StrHasSuffix(StringView s, StringView suffix);
bool StrHasSuffixMem(StringView s, const Char* p, int64_t n);
bool LastCharIs(StringView s, Char c);
bool LastCharIsRaw(std::string_view s, char c);
// Case-insensitive by CompareTextFast; true for an empty suffix.
bool TextHasSuffix(StringView s, StringView suffix);
// Case-insensitive on ASCII letters; true for an empty suffix.
bool TextHasSuffixRaw(std::string_view s, std::string_view suffix);

// ---- 3. Cutting ----

String AfterChar(StringView s, Char c);            // empty when c is absent
RawByteString AfterCharRaw(std::string_view s, char c);
String BeforeChar(StringView s, Char c);           // the whole s when c is absent
RawByteString BeforeCharRaw(std::string_view s, char c);
String AfterNthChar(StringView s, Char c, int64_t n);  // whole s when n <= 0, empty when fewer than n
String BeforeNthChar(StringView s, Char c, int64_t n);  // empty when n <= 0, whole s when fewer than n
String AfterStr(StringView s, StringView sub);     // empty when sub is absent or empty
String AfterText(StringView s, StringView sub);
String CopyAfter(StringView s, int64_t index);      // characters index + 1 to the end
String CopyBefore(StringView s, int64_t index);     // characters 1 to index - 1
String LeftStr(StringView s, int64_t count);
String ExtractBetweenChars(StringView s, Char open, Char close);
RawByteString ExtractBetweenCharsRaw(std::string_view s, char open, char close);
// After the first startText up to the next endText (the rest when endText is absent).
String ExtractBetweenStr(StringView s, StringView startText, StringView endText);
// Both found case-insensitively; empty when either is absent.
String ExtractBetweenText(StringView s, StringView startText, StringView endText);
// As ExtractBetweenText, searching startText from position from; the bytes come from s unchanged.
RawByteString ExtractBetweenTextRaw(std::string_view s, std::string_view startText, std::string_view endText,
                                    int64_t from = 1);
RawByteString TrimRaw(std::string_view s);       // without leading and trailing bytes below 33
RawByteString TrimRightRaw(std::string_view s);  // without trailing bytes below 33

// ---- 4. Replacing (old, new, subject) ----

String ReplaceChar(Char oldChar, Char newChar, StringView s);
// Every occurrence of old (case-sensitive, left to right, not overlapping) replaced by new; s
// unchanged when old is empty. The result is allocated once.
String FastStringReplace(StringView oldText, StringView newText, StringView s);
RawByteString FastStringReplaceRaw(std::string_view oldText, std::string_view newText, std::string_view s);
RawByteString ReplaceFirstRaw(std::string_view oldText, std::string_view newText, std::string_view s);
// Replaces count bytes of s from index (cut to the bytes that exist) by newText, in place.
// index < 1, count < 0 or index beyond the length is a programming error (EAssertionFailed).
void ReplaceRangeRaw(RawByteString& s, int64_t index, int64_t count, std::string_view newText);

// ---- 5. Case, comparison and matching ----

RawByteString LowerCaseRaw(std::string_view s);  // 'A'-'Z' lowered, ASCII only
// Case-insensitive byte-string order through the ANSI upper-case and collation rank tables.
int CompareTextRaw(std::string_view a, std::string_view b);
// The process-wide case-insensitive text order: ASCII folded directly, the rest by the user
// locale from the first character of 128 or above. Negative, 0 or positive.
int CompareTextFast(StringView a, StringView b);
// CompareTextFast without its last step: texts whose units have the same places in the order
// (differing only by accents or by letters the collation holds equal) compare as 0. On a list in
// CompareTextFast order, the first n units of the items come in this order too, so that the items
// beginning with given letters are found by a binary search.
int CompareTextFastLetters(StringView a, StringView b);
// A key of the text under CompareTextFast: two texts have the same key exactly when it finds them
// equal, so that they can be grouped by a hash of it (each unit's place in the order, then the
// collation key of the text with its ASCII letters in upper case, which decides between units of
// the same place).
RawByteString CompareTextFastKey(StringView s);
int64_t CommonPrefixLength(StringView a, StringView b);
int64_t CommonPrefixLengthIgnoreCase(StringView a, StringView b);
// '*' matches any run (also empty), '?' exactly one character; case-sensitive; an empty mask
// matches nothing.
bool WildcardMatch(StringView text, StringView mask);

// ---- 6. Splitting ----

// Clears list, then adds the parts of s between the occurrences of c (empty parts included); an
// empty s adds nothing.
void SplitToList(StringView s, Char c, TStrings* list);
// CountChar + 1 parts; an empty s gives an empty array.
std::vector<String> SplitToArray(StringView s, Char c);

// ---- 7. Quoting ----

// The text between enclosing double quotes with every doubled quote made single; else s unchanged.
String DequoteStr(StringView s);
RawByteString DequoteStrRaw(std::string_view s);

// ---- 8. Numbers as text ----

// Decimal integer with an optional sign; EConvertError "'%s' is not a valid integer value".
int StrToIntRaw(std::string_view s);
int StrToIntDefRaw(std::string_view s, int def);
RawByteString IntToStrRaw(int64_t value);
// The integer of the count characters from index, or def.
int SubStrToIntDef(StringView s, int64_t index, int64_t count, int def);
// Float with '.' or ',' as decimal separator in every locale; EConvertError
// "Invalid floating point value: "<s>"" on invalid text.
double StrToFloatNeutral(StringView s);
// False (value untouched) on invalid text.
bool TryStrToFloatNeutral(StringView s, double& value);
double StrToFloatDefNeutral(StringView s, double def);
// True for a first letter of Yes/Oui/1/True/Vrai/Ja/Da in either case, or exactly "-1".
bool StrToBoolMultiLang(StringView s, bool def);
bool StrToBoolMultiLangRaw(std::string_view s, bool def);
String BoolToYN(bool b);
RawByteString StringOfCharRaw(char c, int64_t count);
// "1023 B", "1.5 kB", "2.00 MB"... : the size in the largest fitting unit, then suffix.
String FormatByteSize(int64_t bytes, StringView suffix);
// Every character from pos (at least 1) to the end is a decimal digit; true past the end.
bool AllDigitsFrom(StringView s, int64_t pos);
bool IsASCIIString(StringView s);

// ---- 9. Hexadecimal and other bases ----

String RawToHex(std::string_view bytes);  // upper case, high nibble first
// count characters read every stride bytes (1 for bytes, 2 for UTF-16 units), judged by their low
// 8 bits; '#', '$', '&', 'X', 'x' are skipped; any other non-digit gives -1. No overflow check.
int64_t HexCharsToInt(const void* p, int64_t count, int stride);
int64_t HexBufToInt(const void* p, int64_t count);
int64_t HexStrToInt(StringView s);
// HexStrToInt's low 32 bits as a signed value, or def when s is empty or that value is negative.
int HexToIntDef(StringView s, int def);
// Without leading zeros, left-padded to at least digits (above 8 counts as 8, negative as 1).
RawByteString IntToHexRaw(uint32_t value, int digits);
// Base 32 with the digits 0-9, A-V; '-' before negative values.
RawByteString IntToBase32Raw(int64_t value);

// ---- 10. Versions ----

// One entry per dot-separated part, -1 for a part that is not a decimal integer; a leading 'v'
// is skipped.
std::vector<int> VersionNumbers(StringView s);
int CompareVersionStrings(StringView a, StringView b);
bool IsVersionString(StringView s);

// ---- 11. Encodings and identifiers ----

RawByteString FastUTF8Encode(StringView text);
String FastUTF8Decode(std::string_view bytes);
String RemoveDiacritics(StringView text);
// Diacritics removed, then every character other than A-Z, a-z, '_' and (not first) 0-9 made '_'.
String MakeValidIdentifier(StringView text);
void SwapUTF16Bytes(String& text);
void SwapUCS4Bytes(std::span<uint32_t> units);
// Writes the bytes (if any), then CR LF.
void WriteRawLine(std::string_view bytes, TStream* stream);

// ---- String lists ----

// The delimited text of any string list: items joined by Delimiter, an item holding a TAB, LF, CR,
// space, the quote or the delimiter written between QuoteChar with inner quotes doubled; a list of
// one empty item gives two quote characters.
String StringsGetDelimitedText(const TStrings& list, const TDelimiterSettings& settings);
// Clears the list and adds the items of a delimited text (quoted items with doubled quotes; without
// StrictDelimiter an unquoted item also ends at a TAB or space), inside an update bracket.
void StringsSetDelimitedText(TStrings& list, StringView text, const TDelimiterSettings& settings);
// The text after the first '=' of the item (whatever NameValueSeparator is); empty for a negative
// index or an item without '='.
String StringsGetValueFromIndex(const TStrings& list, int index);

class TVirtualWriter;
class TVirtualReader;

// EListError "List capacity out of bounds (%d)": a string list of 2^31 - 1 items cannot grow.
[[noreturn]] void RaiseStringListCapacity(int capacity);

// The item array of the two string lists: Capacity slots, of which the first Constructed() are
// constructed items (those past the list's count are empty) and the rest raw storage. A slot is
// constructed when it is first reached through the non-const operator[] (or ConstructTo), as a
// list adds at its end, so that growing writes each new slot once, when an item goes into it, as
// std::vector does; a list may shrink, or reset a slot, without constructing anything. Reallocate
// moves the items that stay into fresh storage: growing never copies a text. A list grows it
// geometrically (twice plus 4), so n additions move each item about once on average.
template <class T>
class TStringListItems {
 public:
  TStringListItems() = default;
  ~TStringListItems() { Reset(); }
  TStringListItems(const TStringListItems&) = delete;
  TStringListItems& operator=(const TStringListItems&) = delete;

  // i < Capacity(); the slot is constructed (empty) first when it is not yet.
  T& operator[](int i) {
    if (i >= FConstructed) ConstructTo(i + 1);
    return FItems[i];
  }
  // i < Constructed() (every slot below a list's count is).
  const T& operator[](int i) const { return FItems[i]; }
  int Capacity() const { return FCapacity; }
  int Constructed() const { return FConstructed; }
  // The slots below count (<= Capacity()) constructed.
  void ConstructTo(int count) {
    static_assert(std::is_nothrow_default_constructible_v<T>);
    for (; FConstructed < count; ++FConstructed) new (&FItems[FConstructed]) T();
  }
  // The capacity a full list of `capacity` items grows to: twice plus 4, held at the largest count
  // a list holds (2^31 - 1, where the sum ran negative and the reallocation dropped every item); a
  // list that large cannot grow (EListError "List capacity out of bounds (%d)").
  static int Grown(int capacity) {
    constexpr int kMax = 0x7FFFFFFF;
    if (capacity >= kMax) RaiseStringListCapacity(capacity);
    return capacity > (kMax - 4) / 2 ? kMax : capacity + capacity + 4;
  }
  // Exactly `capacity` slots, keeping the first `keep` items (keep <= both capacities, and no
  // more than are constructed). Raises std::bad_alloc with the array unchanged.
  void Reallocate(int capacity, int keep) {
    static_assert(std::is_nothrow_move_constructible_v<T>);
    if (capacity <= 0) {
      Reset();
      return;
    }
    T* items = static_cast<T*>(::operator new(sizeof(T) * static_cast<size_t>(capacity)));
    keep = std::min(keep, FConstructed);
    for (int i = 0; i < keep; ++i) new (&items[i]) T(std::move(FItems[i]));
    Reset();
    FItems = items;
    FCapacity = capacity;
    FConstructed = keep;
  }
  void Swap(TStringListItems& other) noexcept {
    std::swap(FItems, other.FItems);
    std::swap(FCapacity, other.FCapacity);
    std::swap(FConstructed, other.FConstructed);
  }
  void Reset() {
    for (int i = 0; i < FConstructed; ++i) FItems[i].~T();
    ::operator delete(FItems);
    FItems = nullptr;
    FCapacity = 0;
    FConstructed = 0;
  }

 private:
  T* FItems = nullptr;
  int FCapacity = 0;
  int FConstructed = 0;
};

// The in-house list of texts, each with an object slot (an object reference or a 64-bit integer).
// It may be sorted (CompareStrings order kept on every insertion; Insert refused), case-sensitive
// or not (not, after construction), and ignore, accept (after construction) or refuse duplicates.
// OnChange runs after every change made outside an update bracket, on the changing thread. The list
// never frees the objects it refers to, except in FreeObjects. Not thread-safe.
// Errors: a bad index raises EStringListError "Index out of bounds: %d"; checks come before any
// change, so a list stays as it was when an operation raises.
class TXStringList : public TStrings {
  VT_CLASS(TXStringList, TStrings)
 public:
  TXStringList() = default;
  ~TXStringList() override;

  // A TXStringList source also brings its sorted, duplicates and case flags; a null source clears.
  void Assign(TPersistent* source) override;
  String Get(int index) const override;
  int GetCapacity() const override;
  int GetCount() const override { return FCount + FPendingCount; }
  TObject* GetObject(int index) const override;
  // Every item followed by CR LF.
  String GetTextStr() const override;
  // On a sorted list a text that no longer fits between its neighbours is deleted and added again
  // with its object (so on a dupIgnore list a text equal to another item disappears).
  void Put(int index, const String& s) override;
  void PutObject(int index, TObject* object) override;
  // Reallocates to exactly n items; the caller keeps n >= count.
  void SetCapacity(int n) override;
  // Lines cut at CR, LF or CR LF (a NUL ends the text) are appended without the adding rules; a
  // sorted list is sorted once afterwards.
  void SetTextStr(StringView text) override;
  int CompareStrings(StringView a, StringView b) const override;
  int Add(const String& s) override;
  int AddObject(const String& s, TObject* object) override;
  void AddStrings(TStrings* strings) override;
  void Clear() override;
  void Delete(int index) override;
  void Exchange(int index1, int index2) override;
  int IndexOf(StringView s) const override;
  int IndexOfName(StringView name) const override;
  int IndexOfObject(TObject* object) const override;
  void Insert(int index, const String& s) override;
  void InsertObject(int index, const String& s, TObject* object) override;
  // Reads the file whole and decodes it as the file utilities' text-file reader does (a
  // byte-order mark, a UTF-16/32 byte pattern, an XML or HTML charset declaration, else the ANSI
  // code page), then SetTextStr. A file that cannot be opened raises EFOpenError.
  void LoadFromFile(const String& fileName) override;
  // Keeps the file's permission bits when it exists; raises EOSError when its attributes cannot be
  // read (other than a missing file) or it cannot be created, writing nothing then.
  void SaveToFile(const String& fileName, const TEncoding* encoding) override;
  using TStrings::SaveToFile;
  virtual void InsertItem(int index, const String& s, TObject* object);
  // Quicksort by CompareStrings of a list not flagged sorted, then a change event.
  virtual void Sort();

  int AddWithData(const String& s, int64_t data);
  // AddObject of the characters of s from index (1-based) to the end.
  int AddObjectFrom(StringView s, int index, TObject* object);
  void InsertWithData(int index, const String& s, int64_t data);
  void ClearKeepCapacity();
  // Frees the object of every item and empties each slot; no event.
  void FreeObjects();
  void SetCount(int n);
  void Remove(StringView s);
  String GetName(int index) const override;
  String GetValue(StringView name) const override;
  // A non-empty value adds name=value (by the adding rules) or replaces the named item; an empty
  // value deletes it.
  void SetValue(StringView name, StringView value) override;
  // Binary search of a sorted list: true when found; index is the found item (the first equal one
  // under dupAccept) or the insertion point.
  bool Find(StringView s, int& index) const;
  // Sorts, then keeps the first of every run of equal items (with its object).
  void RemoveDuplicates();
  void RemoveEmptyStrings();
  // Clears, then adds the parts of text between the occurrences of separator.
  void Split(StringView text, StringView separator);
  // The items joined by separator, each between quote with inner quotes doubled (as they are when
  // quote is empty).
  String JoinQuoted(StringView separator, StringView quote) const;

  // The list under a name in the filers' string-list layout: the texts and, when storeObjects,
  // each non-nil object slot as an integer. ReadFromFiler also reads the older layout.
  void WriteToFiler(TVirtualWriter* writer, StringView name, bool storeObjects) const;
  void ReadFromFiler(TVirtualReader* reader, StringView name);

  bool Sorted() const { return FSorted; }
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates duplicates) { FDuplicates = duplicates; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool caseSensitive);

  TNotifyEvent OnChange;

 protected:
  void SetUpdateState(bool updating) override;
  void Changed();

 private:
  struct TStringItem {
    String FString;
    TObject* FObject = nullptr;
  };
  void CheckIndex(int index) const;
  void Grow();
  void AppendItem(const String& s, TObject* object);
  void QuickSort();
  // Adding to a sorted list inside an update bracket: the new items wait in sorted runs beside
  // FList (a few runs of growing sizes, newer items in earlier runs) and are merged into it once,
  // when the bracket closes or when anything but Add, Count or a search reaches the items. Every
  // observable stays that of inserting in place: the index Add returns counts the waiting items,
  // equal texts keep the newest first, and the capacity is the one the insertions would have made.
  int AddPending(const String& s, TObject* object);
  // The binary search over FList and the waiting runs together: the index the search gives on the
  // merged items (it merges first in the one case where that depends on the items' places: several
  // equal texts on a list that does not accept duplicates).
  bool FindPending(StringView s, int& index) const;
  bool FindFlat(StringView s, int& index) const;
  // Merges the waiting items into FList; raises std::bad_alloc with nothing changed.
  void Settle() const {
    if (FPendingCount != 0) const_cast<TXStringList*>(this)->MergePending();
  }
  void MergePending();
  // The capacity FList reaches when it grows, as insertions do, to hold count items.
  int GrownCapacity(int count) const;

  TStringListItems<TStringItem> FList;
  std::vector<std::vector<TStringItem>> FPending;
  int FPendingCount = 0;
  int FCount = 0;
  bool FSorted = false;
  TDuplicates FDuplicates = dupAccept;
  bool FCaseSensitive = false;
};

// An empty list: the usual way other modules make one. The caller frees it.
TXStringList* NewXStringList();
// A new list filled from a comma text; when object is given, every item refers to it.
TXStringList* NewXStringListFromCommaText(StringView commaText, TObject* object = nullptr);

// A light list of byte strings, each with an 8-byte data slot (an object reference or a 64-bit
// integer), with name=value access ('=' always). No sorting, no duplicate rules, no events.
// Every accessor raises EStringListError "Index out of bounds: %d" for a bad index. Not thread-safe.
class TRawByteStringList : public TObject {
  VT_CLASS(TRawByteStringList, TObject)
 public:
  TRawByteStringList() = default;
  ~TRawByteStringList() override;
  TRawByteStringList(const TRawByteStringList&) = delete;
  TRawByteStringList& operator=(const TRawByteStringList&) = delete;

  int Add(std::string_view s) { return AddObject(s, nullptr); }
  int AddObject(std::string_view s, TObject* object);
  void AddFrom(const TRawByteStringList* list);
  void Assign(const TRawByteStringList* list);
  const RawByteString& Get(int index) const;
  void Put(int index, std::string_view s);
  TObject* GetObject(int index) const;
  void PutObject(int index, TObject* object);
  void Delete(int index);
  void Exchange(int index1, int index2);
  void Move(int fromIndex, int toIndex);
  void Clear();
  int Count() const { return FCount; }
  void SetCount(int n);
  int Capacity() const { return FList.Capacity(); }
  void SetCapacity(int n);
  // First item beginning with name + '=', ANSI case-insensitive; -1 when absent.
  int IndexOfName(std::string_view name) const;
  RawByteString GetName(int index) const;
  // The bytes after the first '='; the whole item when it holds none.
  RawByteString GetValueFromIndex(int index) const;
  RawByteString GetValue(std::string_view name) const;
  // Every item followed by CR LF; SetText clears, then cuts lines at CR, LF or CR LF (a NUL ends).
  RawByteString GetText() const;
  void SetText(std::string_view bytes);
  void LoadFromStream(TStream* stream);
  void SaveToStream(TStream* stream) const;
  // Clears, then adds the parts between the delimiter bytes, empty parts included.
  void Split(char delimiter, std::string_view bytes);
  void ApplyToAll(const std::function<RawByteString(const RawByteString&)>& function);
  void TrimAll();
  // Reads the older stored layout ("StoreObjects", "Count", then "String" and "Data" per item)
  // into the cleared list.
  void ReadFromFiler(TVirtualReader* reader);

 private:
  struct TRawItem {
    RawByteString FString;
    TObject* FObject = nullptr;
  };
  void CheckIndex(int index) const;
  TStringListItems<TRawItem> FList;
  int FCount = 0;
};

// The stored layout of a byte-string list: "StoreObjects", "Count" (0 for a null list), then per
// item "String" and, when objects are stored, "Object" (the data slot as an integer).
void WriteRawByteStringList(TVirtualWriter* writer, const TRawByteStringList* list, bool storeObjects);
// Reads that layout into the cleared list; a count beyond the data raises EReadError first.
void ReadRawByteStringList(TVirtualReader* reader, TRawByteStringList* list);

}  // namespace vt
