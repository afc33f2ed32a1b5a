// StringsBase: TStrings on top of its storage operations, the plain TStringList, and the four text
// encodings of loading and saving.
#include "platform/rtl/StringsBase.h"

#include <algorithm>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Locale.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

// Builds the whole string-list interface on a few virtual storage calls, then supplies a
// vector-backed list that overrides some of them. Loading runs from stream bytes through an
// encoding to SetTextStr, which clears the list and adds line by line; saving runs the other way.
// Compound edits hold an update bracket, so a TStringList reports one OnChanging and one OnChange
// for the outermost bracket. Comparison and the delimited forms go through one process-wide
// routine table, which has to be installed before the delimited forms or ValueFromIndex are used.
VT_IMPLEMENT_CLASS(TStrings, TPersistent)
VT_IMPLEMENT_CLASS_CREATE(TStringList, TStrings)

namespace {

// Starts with every pointer null: CompareStrings then falls back to the locale, while the other
// three routines are checked by CheckRoutine before each call.
TStringsRoutines gRoutines;

// ---- encodings ----

class TAnsiEncoding final : public TEncoding {
 public:
  // An empty preamble would match any input, which is why FromPreamble does not try this encoding.
  RawByteString GetPreamble() const override { return RawByteString(); }
  RawByteString GetBytes(StringView s) const override { return StringToAnsi(s); }
  String GetString(std::string_view bytes) const override { return AnsiToString(bytes); }
};

class TUTF8Encoding final : public TEncoding {
 public:
  RawByteString GetPreamble() const override { return "\xEF\xBB\xBF"; }
  RawByteString GetBytes(StringView s) const override { return UTF8Encode(s); }
  String GetString(std::string_view bytes) const override { return UTF8Decode(bytes); }
};

class TUTF16Encoding final : public TEncoding {
 public:
  explicit TUTF16Encoding(bool bigEndian) : FBigEndian(bigEndian) {}
  RawByteString GetPreamble() const override { return FBigEndian ? "\xFE\xFF" : "\xFF\xFE"; }
  // Splits each 16-bit unit by shifting, so the result does not depend on the host's byte order.
  // U+20AC becomes AC 20 in little-endian and 20 AC in big-endian; surrogate pairs pass through as
  // two units.
  RawByteString GetBytes(StringView s) const override {
    RawByteString r(s.size() * 2, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
      const auto hi = static_cast<char>(s[i] >> 8);
      const auto lo = static_cast<char>(s[i] & 0xFF);
      r[2 * i] = FBigEndian ? hi : lo;
      r[2 * i + 1] = FBigEndian ? lo : hi;
    }
    return r;
  }
  String GetString(std::string_view bytes) const override {
    String r(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < r.size(); ++i) {
      // The cast to uint8_t prevents sign extension: a signed char holding AC would otherwise set
      // the upper bits of the combined unit.
      const auto a = static_cast<uint8_t>(bytes[2 * i]);
      const auto b = static_cast<uint8_t>(bytes[2 * i + 1]);
      r[i] = static_cast<Char>(FBigEndian ? (a << 8) | b : (b << 8) | a);
    }
    return r;
  }

 private:
  bool FBigEndian;
};

constexpr TDelimiterSettings kCommaSettings{u',', u'"', false};

// Takes an untyped pointer so that one check serves routines of different signatures.
void CheckRoutine(const void* routine) {
  VT_ASSERT_MSG(routine != nullptr, u"String-list routines are not installed (core library start-up not run)");
}

}  // namespace

// ---- TEncoding ----

const TEncoding* TEncoding::ANSI() {
  static const TAnsiEncoding encoding;
  return &encoding;
}
const TEncoding* TEncoding::UTF8() {
  static const TUTF8Encoding encoding;
  return &encoding;
}
const TEncoding* TEncoding::Unicode() {
  static const TUTF16Encoding encoding(false);
  return &encoding;
}
const TEncoding* TEncoding::BigEndianUnicode() {
  static const TUTF16Encoding encoding(true);
  return &encoding;
}

// The three marks differ in their first byte, so the order of trying does not matter. substr
// clamps to the input's length, so empty or shorter input simply fails to match.
const TEncoding* TEncoding::FromPreamble(std::string_view bytes) {
  for (const TEncoding* e : {UTF8(), Unicode(), BigEndianUnicode()})
    if (bytes.substr(0, e->GetPreamble().size()) == e->GetPreamble()) return e;
  return nullptr;
}

// Replaces the whole table, null members included. Lists already sorted are not sorted again under
// a new CompareText.
void SetStringsRoutines(const TStringsRoutines& routines) { gRoutines = routines; }

// ---- TStrings: storage defaults ----

TObject* TStrings::GetObject(int) const { return nullptr; }

void TStrings::Put(int index, const String& s) {
  // The object is fetched first because Delete removes it together with the text.
  TObject* object = GetObject(index);
  TStringsUpdateGuard bracket(*this);
  Delete(index);
  InsertObject(index, s, object);
}

void TStrings::PutObject(int, TObject*) {}

void TStrings::InsertObject(int index, const String& s, TObject* object) {
  TStringsUpdateGuard bracket(*this);
  Insert(index, s);
  PutObject(index, object);
}

int TStrings::Add(const String& s) {
  const int index = GetCount();
  Insert(index, s);
  return index;
}

int TStrings::AddObject(const String& s, TObject* object) {
  const int index = Add(s);
  PutObject(index, object);
  return index;
}

void TStrings::AddStrings(TStrings* strings) {
  if (strings == nullptr) return;
  TStringsUpdateGuard bracket(*this);
  // The count is fixed before the loop, so adding an unsorted list to itself ends: two items
  // become four.
  const int n = strings->Count();
  for (int i = 0; i < n; ++i) AddObject(strings->Get(i), strings->GetObject(i));
}

void TStrings::Exchange(int index1, int index2) {
  TStringsUpdateGuard bracket(*this);
  const String s = Get(index1);
  TObject* o = GetObject(index1);
  // The first item's text and object were saved above because this overwrites them. Put keeps the
  // object of the slot it writes, so the objects are exchanged separately.
  Put(index1, Get(index2));
  PutObject(index1, GetObject(index2));
  Put(index2, s);
  PutObject(index2, o);
}

// newIndex counts positions after the removal: moving 0 to 2 in a, b, c first leaves b, c and then
// gives b, c, a.
void TStrings::Move(int curIndex, int newIndex) {
  if (curIndex == newIndex) return;
  TStringsUpdateGuard bracket(*this);
  const String s = Get(curIndex);
  TObject* o = GetObject(curIndex);
  Delete(curIndex);
  InsertObject(newIndex, s, o);
}

int TStrings::IndexOf(StringView s) const {
  const int n = GetCount();
  for (int i = 0; i < n; ++i)
    if (CompareStrings(Get(i), s) == 0) return i;
  return -1;
}

int TStrings::IndexOfName(StringView name) const {
  const int n = GetCount();
  for (int i = 0; i < n; ++i) {
    // Get returns by value, so the text needs a local variable for the view taken below to stay
    // valid.
    const String s = Get(i);
    const size_t p = s.find(FNameValueSeparator);
    if (p != String::npos && CompareStrings(StringView(s).substr(0, p), name) == 0) return i;
  }
  return -1;
}

// Compares addresses. Looking for null finds the first item without an object.
int TStrings::IndexOfObject(TObject* object) const {
  const int n = GetCount();
  for (int i = 0; i < n; ++i)
    if (GetObject(i) == object) return i;
  return -1;
}

int TStrings::CompareStrings(StringView a, StringView b) const {
  return gRoutines.CompareText != nullptr ? gRoutines.CompareText(a, b) : LocaleCompareText(a, b);
}

void TStrings::Assign(TPersistent* source) {
  // A null source also fails this cast and goes to the inherited Assign.
  auto* strings = dynamic_cast<TStrings*>(source);
  if (strings == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  // Without this test, Clear would empty the source before it is copied.
  if (strings == this) return;
  TStringsUpdateGuard bracket(*this);
  Clear();
  FDelimiter = strings->FDelimiter;
  FQuoteChar = strings->FQuoteChar;
  FNameValueSeparator = strings->FNameValueSeparator;
  FStrictDelimiter = strings->FStrictDelimiter;
  // Items go in through the virtual AddObject, so a sorted target places them by its own order and
  // duplicates rule; those settings are not copied from the source.
  AddStrings(strings);
}

// ---- update bracket ----

void TStrings::BeginUpdate() {
  // Notifies before counting, because Changing stays silent once the count is above zero. If the
  // handler raises, the count is still unchanged and no bracket is left open.
  if (FUpdateCount == 0) SetUpdateState(true);
  ++FUpdateCount;
}

void TStrings::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored, so the count never goes negative.
  if (FUpdateCount <= 0) return;
  // Decrements first so that Changed sees a count of zero and fires.
  --FUpdateCount;
  if (FUpdateCount == 0) SetUpdateState(false);
}

void TStrings::SetUpdateState(bool) {}

// ---- names and values ----

String TStrings::GetName(int index) const {
  const String s = Get(index);
  const size_t p = s.find(FNameValueSeparator);
  return p == String::npos ? String() : s.substr(0, p);
}

String TStrings::GetValue(StringView name) const {
  const int i = IndexOfName(name);
  if (i < 0) return String();
  const String s = Get(i);
  // Skips the name and one separator: for "Path=abc" and the name "Path", the value starts at
  // character 5. An empty value gives an empty string, just as a missing name does.
  return s.size() > name.size() ? s.substr(name.size() + 1) : String();
}

void TStrings::SetValue(StringView name, StringView value) {
  int i = IndexOfName(name);
  if (!value.empty()) {
    if (i < 0) i = Add(String());
    Put(i, String(name) + FNameValueSeparator + String(value));
  } else if (i >= 0) {
    Delete(i);
  }
}

String TStrings::ValueFromIndex(int index) const {
  CheckRoutine(reinterpret_cast<const void*>(gRoutines.GetValueFromIndex));
  return gRoutines.GetValueFromIndex(*this, index);
}

void TStrings::SetValueFromIndex(int index, StringView value) {
  if (!value.empty()) {
    if (index < 0) index = Add(String());
    // The name is read back from the item: "a=1" with value "2" becomes "a=2". A newly added item,
    // or one without a separator, has an empty name and becomes "=2".
    Put(index, GetName(index) + FNameValueSeparator + String(value));
  } else if (index >= 0) {
    Delete(index);
  }
}

// ---- whole-list texts ----

String TStrings::GetTextStr() const {
  const int n = GetCount();
  String r;
  for (int i = 0; i < n; ++i) {
    r += Get(i);
    // The last item gets an ending too, so a single empty item gives CR LF and loads back as one
    // empty line, while an empty list gives an empty text.
    r += u"\r\n";
  }
  return r;
}

void TStrings::SetTextStr(StringView text) {
  TStringsUpdateGuard bracket(*this);
  Clear();
  ForEachTextLine(text, [this](StringView line) { Add(String(line)); });
}

String TStrings::DelimitedText() const {
  CheckRoutine(reinterpret_cast<const void*>(gRoutines.GetDelimitedText));
  return gRoutines.GetDelimitedText(*this, DelimiterSettings());
}

void TStrings::SetDelimitedText(StringView text) {
  CheckRoutine(reinterpret_cast<const void*>(gRoutines.SetDelimitedText));
  gRoutines.SetDelimitedText(*this, text, DelimiterSettings());
}

String TStrings::CommaText() const {
  CheckRoutine(reinterpret_cast<const void*>(gRoutines.GetDelimitedText));
  return gRoutines.GetDelimitedText(*this, kCommaSettings);
}

void TStrings::SetCommaText(StringView text) {
  CheckRoutine(reinterpret_cast<const void*>(gRoutines.SetDelimitedText));
  gRoutines.SetDelimitedText(*this, text, kCommaSettings);
}

// ---- streams and files ----

void TStrings::LoadFromStream(TStream* stream, const TEncoding* encoding) {
  const RawByteString bytes = stream->ReadRaw(-1);
  // A view into bytes, which has to live until decoding is done.
  std::string_view body(bytes);
  if (encoding == nullptr) encoding = TEncoding::FromPreamble(body);
  if (encoding == nullptr) encoding = TEncoding::Default();
  const RawByteString preamble = encoding->GetPreamble();
  // A mark is removed only if it belongs to the encoding in use; with ANSI given explicitly, a
  // UTF-8 mark is decoded as ordinary characters.
  if (!preamble.empty() && body.substr(0, preamble.size()) == preamble) body.remove_prefix(preamble.size());
  // Reading and decoding finish before SetTextStr clears the list, so an error raised by either
  // leaves the old items in place.
  SetTextStr(encoding->GetString(body));
}

void TStrings::SaveToStream(TStream* stream, const TEncoding* encoding) const {
  if (encoding == nullptr) encoding = TEncoding::Default();
  stream->WriteRaw(encoding->GetPreamble());
  stream->WriteRaw(encoding->GetBytes(GetTextStr()));
}

void TStrings::LoadFromFile(const String& fileName) {
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&stream);
}

void TStrings::SaveToFile(const String& fileName, const TEncoding* encoding) {
  SaveFileThroughStream(fileName, [&](TStream* file) { SaveToStream(file, encoding); });
}

void TStrings::Error(StringView format, int index) const { throw EStringListError(Format(format, {index})); }

// ---- TStringList ----

TStringList::~TStringList() {
  OnChange = nullptr;
  OnChanging = nullptr;
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= GetCount()) Error(u"List index out of bounds (%d)", index);
}

// Silent inside a bracket, where SetUpdateState calls this once at the opening instead, even if
// nothing is changed afterwards.
void TStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TStringList::SetUpdateState(bool updating) {
  if (updating)
    Changing();
  else
    Changed();
}

String TStringList::Get(int index) const {
  CheckIndex(index);
  return FItems[static_cast<size_t>(index)].FString;
}

TObject* TStringList::GetObject(int index) const {
  CheckIndex(index);
  return FItems[static_cast<size_t>(index)].FObject;
}

void TStringList::Put(int index, const String& s) {
  if (FSorted) throw EStringListError(u"Operation not allowed on sorted list");
  CheckIndex(index);
  // Runs after the checks and before the edit, so a handler that raises here leaves the list as it
  // was. The other edits keep this order.
  Changing();
  FItems[static_cast<size_t>(index)].FString = s;
  Changed();
}

void TStringList::PutObject(int index, TObject* object) {
  CheckIndex(index);
  Changing();
  FItems[static_cast<size_t>(index)].FObject = object;
  Changed();
}

void TStringList::SetCapacity(int capacity) {
  // Never goes below the item count, so no item is cut off: asking for 1 with three items held
  // means 3.
  capacity = std::max(capacity, GetCount());
  if (static_cast<size_t>(capacity) > FItems.capacity()) {
    FItems.reserve(static_cast<size_t>(capacity));
  } else if (static_cast<size_t>(capacity) < FItems.capacity()) {
    // A vector's reserve never shrinks, so the items move into a new, smaller one.
    std::vector<TItem> items;
    items.reserve(static_cast<size_t>(capacity));
    for (TItem& item : FItems) items.push_back(std::move(item));
    FItems.swap(items);
  }
}

void TStringList::Clear() {
  if (FItems.empty()) return;
  Changing();
  // Swapping with an empty vector releases the storage, which clear() would keep.
  std::vector<TItem>().swap(FItems);
  Changed();
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  Changing();
  FItems.erase(FItems.begin() + index);
  Changed();
}

void TStringList::Insert(int index, const String& s) { InsertObject(index, s, nullptr); }

void TStringList::InsertObject(int index, const String& s, TObject* object) {
  // A position chosen by the caller could break the order Find relies on. AddObject calls
  // InsertItem directly with a position Find has worked out.
  if (FSorted) throw EStringListError(u"Operation not allowed on sorted list");
  if (index < 0 || index > GetCount()) Error(u"List index out of bounds (%d)", index);
  InsertItem(index, s, object);
}

void TStringList::InsertItem(int index, const String& s, TObject* object) {
  Changing();
  FItems.insert(FItems.begin() + index, TItem{s, object});
  Changed();
}

int TStringList::Add(const String& s) { return AddObject(s, nullptr); }

int TStringList::AddObject(const String& s, TObject* object) {
  // The duplicates rule applies to sorted lists only, as the platform's list does.
  int index = GetCount();
  // Find sets index even when it fails: adding "b" to "a", "c" gives 1. An unsorted list skips the
  // search and appends.
  if (FSorted && Find(s, index)) {
    // Returns the existing item's index; the object passed in is not stored.
    if (FDuplicates == dupIgnore) return index;
    if (FDuplicates == dupError) throw EStringListError(u"String list does not allow duplicates");
  }
  InsertItem(index, s, object);
  return index;
}

void TStringList::Exchange(int index1, int index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  Changing();
  std::swap(FItems[static_cast<size_t>(index1)], FItems[static_cast<size_t>(index2)]);
  Changed();
}

int TStringList::IndexOf(StringView s) const {
  if (!FSorted) return TStrings::IndexOf(s);
  int index;
  return Find(s, index) ? index : -1;
}

int TStringList::CompareStrings(StringView a, StringView b) const {
  // Orders by code unit, so "B" (0x42) comes before "a" (0x61).
  if (FCaseSensitive) return a.compare(b);
  return TStrings::CompareStrings(a, b);
}

// Meaningful only while the items are in CompareStrings order. With dupAccept the search goes on
// to the first equal item; otherwise it stops at the first match it meets.
bool TStringList::Find(StringView s, int& index) const {
  return StringListBinarySearch(
      GetCount(), [&](int i) { return CompareStrings(FItems[static_cast<size_t>(i)].FString, s); },
      FDuplicates == dupAccept, index);
}

void TStringList::Sort() {
  if (FSorted || GetCount() < 2) return;
  Changing();
  StringListQuickSort(
      0, GetCount() - 1,
      [this](int i, int p) { return CompareStrings(FItems[static_cast<size_t>(i)].FString, FItems[static_cast<size_t>(p)].FString); },
      [this](int i, int j) { std::swap(FItems[static_cast<size_t>(i)], FItems[static_cast<size_t>(j)]); });
  Changed();
}

void TStringList::SetSorted(bool sorted) {
  if (sorted == FSorted) return;
  // Sort returns at once when FSorted is set, so it has to run before the flag changes. Equal
  // items already in the list stay, whatever the duplicates rule.
  if (sorted) Sort();
  FSorted = sorted;
}

void TStringList::SetCaseSensitive(bool caseSensitive) {
  if (caseSensitive == FCaseSensitive) return;
  FCaseSensitive = caseSensitive;
  if (FSorted) {
    // Cleared so that Sort does its work. The old order no longer holds under the new comparison:
    // "a", "B" has to become "B", "a" when case starts to count.
    FSorted = false;
    Sort();
    FSorted = true;
  }
}

}  // namespace vt
