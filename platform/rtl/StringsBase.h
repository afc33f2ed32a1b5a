// StringsBase: the platform's string lists. `TStrings` is the abstract list of texts with an
// object slot per item: it gives the update bracket, names and values, the text and delimited-text
// forms, assignment and stream loading and saving on top of a few storage operations that each
// derived list provides. `TStringList` is the plain list behind it (sortable, case-sensitive or
// not, with a duplicates rule and change events). `TEncoding` turns texts into bytes and back for
// loading and saving.
//
// Four routines of every string list are the system's own rather than the platform's: the
// case-insensitive comparison behind CompareStrings, writing and reading the delimited text, and
// the value of an item by index. The core library installs them at start-up (SetStringsRoutines);
// until then the comparison is the locale's and the other three are refused as a programming
// error. A list is used by one thread at a time; the change events run on that thread.
#pragma once

#include <exception>

#include <functional>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/IndexSort.h"
#include "platform/rtl/Types.h"

namespace vt {

class TStream;
class TStrings;

enum TDuplicates { dupIgnore, dupAccept, dupError };

// A text encoding for loading and saving: its byte-order mark (preamble) and its conversions.
// The encodings are process-wide constant objects; callers never free them.
class TEncoding {
 public:
  virtual ~TEncoding() = default;
  virtual RawByteString GetPreamble() const = 0;
  virtual RawByteString GetBytes(StringView s) const = 0;
  virtual String GetString(std::string_view bytes) const = 0;

  // Windows-1252 without preamble: the default of loading and saving.
  static const TEncoding* ANSI();
  // UTF-8 with the preamble EF BB BF.
  static const TEncoding* UTF8();
  // UTF-16 little-endian with the preamble FF FE, and big-endian with FE FF. A trailing odd byte
  // is dropped when decoding.
  static const TEncoding* Unicode();
  static const TEncoding* BigEndianUnicode();
  static const TEncoding* Default() { return ANSI(); }
  // The encoding whose preamble begins bytes (UTF-8, UTF-16 LE or BE), or null.
  static const TEncoding* FromPreamble(std::string_view bytes);
};

// The system's own routines for every string list of the process (see the header comment).
// The delimited-text routines take the delimiter, quote and strictness to use, which are the list's
// own for DelimitedText and ',', '"' and false for CommaText.
struct TDelimiterSettings {
  Char Delimiter;
  Char QuoteChar;
  bool StrictDelimiter;
};
struct TStringsRoutines {
  int (*CompareText)(StringView a, StringView b) = nullptr;
  String (*GetDelimitedText)(const TStrings& list, const TDelimiterSettings& settings) = nullptr;
  void (*SetDelimitedText)(TStrings& list, StringView text, const TDelimiterSettings& settings) = nullptr;
  String (*GetValueFromIndex)(const TStrings& list, int index) = nullptr;
};
// Installed once during start-up, before other threads exist.
void SetStringsRoutines(const TStringsRoutines& routines);

// Cuts a text into lines ending at CR, LF or CR LF and calls onLine for each: a NUL ends the text,
// a final line without an ending counts as a line, and no empty line follows a final ending.
template <class C, class F>
void ForEachTextLine(std::basic_string_view<C> text, F&& onLine) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] != 0) {
    const size_t start = i;
    while (i < n && text[i] != 0 && text[i] != '\r' && text[i] != '\n') ++i;
    onLine(text.substr(start, i - start));
    if (i < n && text[i] == '\r') {
      ++i;
      if (i < n && text[i] == '\n') ++i;
    } else if (i < n && text[i] == '\n') {
      ++i;
    }
  }
}

// The quicksort of the string lists over the indexes [left, right] (IndexQuickSort): compare(i, p)
// compares item i with the pivot item p; exchange(i, j) swaps two items. Equal items keep no
// particular order.
template <class Compare, class Exchange>
void StringListQuickSort(int left, int right, const Compare& compare, const Exchange& exchange) {
  IndexQuickSort(left, right, compare, exchange, false);
}

// The binary search of the sorted string lists over count items: compare(i) compares item i with
// the text looked for. Returns true when found; index is then the found item (the first equal one
// when duplicates are accepted), else the insertion point.
template <class Compare>
bool StringListBinarySearch(int count, const Compare& compare, bool acceptDuplicates, int& index) {
  bool found = false;
  int low = 0, high = count - 1;
  while (low <= high) {
    const int mid = (low + high) >> 1;
    const int c = compare(mid);
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
      if (c == 0) {
        found = true;
        if (!acceptDuplicates) low = mid;
      }
    }
  }
  index = low;
  return found;
}

class TStrings : public TPersistent {
  VT_CLASS(TStrings, TPersistent)
 public:
  TStrings() = default;
  TStrings(const TStrings&) = delete;
  TStrings& operator=(const TStrings&) = delete;

  // ---- storage, provided by each list ----
  virtual String Get(int index) const = 0;
  virtual int GetCount() const = 0;
  virtual TObject* GetObject(int index) const;        // null unless the list keeps objects
  virtual void Put(int index, const String& s);        // default: delete and insert with its object
  virtual void PutObject(int index, TObject* object);  // default: ignored
  virtual int GetCapacity() const { return GetCount(); }
  virtual void SetCapacity(int) {}
  virtual void Clear() = 0;
  virtual void Delete(int index) = 0;
  virtual void Insert(int index, const String& s) = 0;
  virtual void InsertObject(int index, const String& s, TObject* object);

  // ---- operations with a default on the storage ----
  virtual int Add(const String& s);
  virtual int AddObject(const String& s, TObject* object);
  void Append(const String& s) { Add(s); }
  // Adds every item (text and object) of strings inside an update bracket.
  virtual void AddStrings(TStrings* strings);
  virtual void Exchange(int index1, int index2);
  virtual void Move(int curIndex, int newIndex);
  virtual int IndexOf(StringView s) const;
  virtual int IndexOfName(StringView name) const;
  virtual int IndexOfObject(TObject* object) const;
  // The process-wide case-insensitive comparison.
  virtual int CompareStrings(StringView a, StringView b) const;

  // A TStrings source: its items and its delimiter settings (inside an update bracket).
  void Assign(TPersistent* source) override;

  // ---- update bracket ----
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  // ---- access ----
  int Count() const { return GetCount(); }
  String Strings(int index) const { return Get(index); }
  void SetStrings(int index, const String& s) { Put(index, s); }
  TObject* Objects(int index) const { return GetObject(index); }
  void SetObjects(int index, TObject* object) { PutObject(index, object); }

  // ---- names and values (NameValueSeparator, '=' by default) ----
  // The text before the first separator; empty when the item has none.
  virtual String GetName(int index) const;
  String Names(int index) const { return GetName(index); }
  virtual String GetValue(StringView name) const;
  // A non-empty value replaces or adds the item name=value; an empty value deletes it.
  virtual void SetValue(StringView name, StringView value);
  String Values(StringView name) const { return GetValue(name); }
  void SetValues(StringView name, StringView value) { SetValue(name, value); }
  String ValueFromIndex(int index) const;
  void SetValueFromIndex(int index, StringView value);

  // ---- whole-list texts ----
  // Every item followed by CR LF; SetText cuts lines at CR, LF or CR LF.
  virtual String GetTextStr() const;
  virtual void SetTextStr(StringView text);
  String Text() const { return GetTextStr(); }
  void SetText(StringView text) { SetTextStr(text); }
  // The delimited text with Delimiter and QuoteChar; CommaText with ',' and '"' and no strict
  // delimiter, whatever the list's settings.
  String DelimitedText() const;
  void SetDelimitedText(StringView text);
  String CommaText() const;
  void SetCommaText(StringView text);
  TDelimiterSettings DelimiterSettings() const { return {FDelimiter, FQuoteChar, FStrictDelimiter}; }

  Char Delimiter() const { return FDelimiter; }
  void SetDelimiter(Char c) { FDelimiter = c; }
  Char QuoteChar() const { return FQuoteChar; }
  void SetQuoteChar(Char c) { FQuoteChar = c; }
  Char NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(Char c) { FNameValueSeparator = c; }
  bool StrictDelimiter() const { return FStrictDelimiter; }
  void SetStrictDelimiter(bool b) { FStrictDelimiter = b; }

  // ---- streams and files ----
  // Reads from the current position to the end. Without an encoding a byte-order mark chooses
  // one, else the default (ANSI); a preamble of the given encoding is skipped.
  virtual void LoadFromStream(TStream* stream, const TEncoding* encoding = nullptr);
  // Writes the encoding's preamble, then the text (default: ANSI).
  virtual void SaveToStream(TStream* stream, const TEncoding* encoding = nullptr) const;
  virtual void LoadFromFile(const String& fileName);
  virtual void SaveToFile(const String& fileName, const TEncoding* encoding);
  void SaveToFile(const String& fileName) { SaveToFile(fileName, nullptr); }

 protected:
  // Called with true when the first BeginUpdate opens the bracket, false when the last EndUpdate
  // closes it.
  virtual void SetUpdateState(bool updating);
  // Raises EStringListError with the format and the index ("Index out of bounds: %d").
  [[noreturn]] void Error(StringView format, int index) const;

 private:
  int FUpdateCount = 0;
  Char FDelimiter = u',';
  Char FQuoteChar = u'"';
  Char FNameValueSeparator = u'=';
  bool FStrictDelimiter = false;
};

// Holds a list's update bracket for a scope, so that it stays balanced when an operation raises.
class TStringsUpdateGuard {
 public:
  explicit TStringsUpdateGuard(TStrings& list) : FList(list), FUncaught(std::uncaught_exceptions()) {
    list.BeginUpdate();
  }
  // Closing the bracket fires the list's change event, whose handler may refuse the change by
  // raising: that error reaches the caller, unless another error is already on its way out.
  ~TStringsUpdateGuard() noexcept(false) {
    if (std::uncaught_exceptions() > FUncaught) {
      try {
        FList.EndUpdate();
      } catch (...) {
      }
      return;
    }
    FList.EndUpdate();
  }
  TStringsUpdateGuard(const TStringsUpdateGuard&) = delete;
  TStringsUpdateGuard& operator=(const TStringsUpdateGuard&) = delete;

 private:
  TStrings& FList;
  int FUncaught;
};

// The platform's plain string list. Sorting uses CompareStrings (ordinal when case-sensitive, the
// process-wide case-insensitive comparison otherwise); a sorted list refuses Insert and Put, keeps
// its order on every Add and applies the duplicates rule (dupIgnore by default); an unsorted list
// takes every text. Objects are never freed by the list.
class TStringList : public TStrings {
  VT_CLASS(TStringList, TStrings)
 public:
  TStringList() = default;
  ~TStringList() override;

  String Get(int index) const override;
  int GetCount() const override { return static_cast<int>(FItems.size()); }
  TObject* GetObject(int index) const override;
  void Put(int index, const String& s) override;
  void PutObject(int index, TObject* object) override;
  int GetCapacity() const override { return static_cast<int>(FItems.capacity()); }
  void SetCapacity(int capacity) override;
  void Clear() override;
  void Delete(int index) override;
  void Insert(int index, const String& s) override;
  void InsertObject(int index, const String& s, TObject* object) override;
  int Add(const String& s) override;
  int AddObject(const String& s, TObject* object) override;
  void Exchange(int index1, int index2) override;
  int IndexOf(StringView s) const override;
  int CompareStrings(StringView a, StringView b) const override;

  // Binary search of a sorted list: true when found, index = the first equal item (or the
  // insertion point when absent).
  virtual bool Find(StringView s, int& index) const;
  virtual void Sort();

  bool Sorted() const { return FSorted; }
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates d) { FDuplicates = d; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool caseSensitive);

  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

 protected:
  void SetUpdateState(bool updating) override;
  void Changed();
  void Changing();

 private:
  struct TItem {
    String FString;
    TObject* FObject = nullptr;
  };
  void CheckIndex(int index) const;
  void InsertItem(int index, const String& s, TObject* object);
  std::vector<TItem> FItems;
  bool FSorted = false;
  bool FCaseSensitive = false;
  TDuplicates FDuplicates = dupIgnore;
};

}  // namespace vt
