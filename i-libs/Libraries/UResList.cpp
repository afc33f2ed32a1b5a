/*
 * Keeps named byte strings in parallel lists, one list per kind of value, tied together only by
 * index. Each class in the chain adds its own list, and each of its overrides calls the base
 * version first and then repeats the step on that list. Additions run through the virtual
 * AddNamedRessource, so a derived class can append its own slot. Stored records are stacked the
 * same way, base record first, and must be read in the order they were written. The text and
 * comma-text forms, the UTF-8 setters and the optional hashes are built on these few operations.
 */
#include "Libraries/UResList.h"

#include <xxhash.h>

#include "Libraries/UFileUtils.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE(TRessourceList, TClipBoardAble)
VT_IMPLEMENT_CLASS_CREATE(TStringRessourceList, TRessourceList)
VT_IMPLEMENT_CLASS_CREATE(TWebRessourceList, TStringRessourceList)

namespace {

// XXH32 gives an unsigned value, but TIntegerList holds signed ones. The cast keeps the bits and
// DataHash casts back: 0xFFFFFFFF is held as -1 and returned as 4294967295.
int32_t HashOf(const RawByteString& data) { return static_cast<int32_t>(XXH32(data.data(), data.size(), 0)); }

// A comma-text item: between double quotes, inner double quotes doubled.
String Quoted(StringView text) {
  // Example: the text a"b becomes "a""b".
  String r = u"\"";
  for (const Char c : text) {
    if (c == u'"') r += c;
    r += c;
  }
  return r + u"\"";
}

}  // namespace

// ---- TRessourceList

TRessourceList::TRessourceList() : FNames(new TXStringList) {}

TRessourceList::~TRessourceList() { delete FNames; }

void TRessourceList::AddName(const String& name) {
  // The object slot carries the tick count itself, cast to pointer size. It must never be
  // dereferenced or freed as an object; NameTickCount turns it back into a number.
  FNames->AddWithData(name, static_cast<int64_t>(GetTickCount64()));
}

void TRessourceList::InsertName(int index, const String& name) {
  FNames->InsertWithData(index, name, static_cast<int64_t>(GetTickCount64()));
}

void TRessourceList::Delete(int index) { FNames->Delete(index); }
void TRessourceList::Move(int curIndex, int newIndex) { FNames->Move(curIndex, newIndex); }
void TRessourceList::Exchange(int indexA, int indexB) { FNames->Exchange(indexA, indexB); }
void TRessourceList::Clear() { FNames->Clear(); }

int64_t TRessourceList::NameTickCount(int index) const {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(FNames->GetObject(index)));
}

void TRessourceList::WriteToFiler(TVirtualWriter* writer) {
  writer->WriteVersion(0);
  // The slots hold numbers here, so storing them as objects would make the writer follow invalid
  // pointers.
  WriteStringsToFiler(writer, u"Names", FNames, /*storeObjects*/ false);
  writer->WriteInt64(u"NameID", FNameID);
  writer->WriteString(u"NameFormat", FRessourceNameFormat);
  writer->WriteVersionEnd();
}

void TRessourceList::ReadFromFiler(TVirtualReader* reader) {
  const int64_t version = reader->ReadVersion();
  // Refused before FNames is touched: a plain TRessourceList keeps its old names, while the
  // derived classes empty themselves in their catch blocks.
  if (version != 0) RaiseFilerException(version);
  ReadStringsFromFiler(reader, u"Names", FNames);
  // An older layout may bring stored slots back: names read carry no tick count.
  for (int i = 0; i < FNames->Count(); ++i) FNames->PutObject(i, nullptr);
  FNameID = static_cast<int32_t>(reader->ReadInt64(u"NameID"));
  FRessourceNameFormat = reader->ReadString(u"NameFormat");
  reader->ReadVersionEnd();
}

// ---- TStringRessourceList

TStringRessourceList::TStringRessourceList() : FData(new TRawByteStringList) {}

TStringRessourceList::~TStringRessourceList() {
  delete FHash;
  delete FData;
}

int TStringRessourceList::AddNamedRessource(const String& resName, const RawByteString& data, TObject* obj) {
  // Name, data and hash are each appended at the end. The lists had equal length before, so all
  // three land on the same index: with 3 resources present, the new one gets index 3.
  AddName(resName);
  const int index = FData->AddObject(data, obj);
  if (FHash) FHash->Add(HashOf(data));
  return index;
}

int TStringRessourceList::AddNamedRessourceUTF8(const String& resName, const String& data) {
  return AddNamedRessource(resName, UTF8Encode(data));
}

void TStringRessourceList::SetNamedRessource(const String& resName, const RawByteString& data) {
  const int index = IndexOf(resName);
  if (index < 0) {
    // The virtual call lets TWebRessourceList append its MIME slot as well. A resource that is
    // replaced instead keeps the MIME type and the tick count it had.
    AddNamedRessource(resName, data);
    return;
  }
  FData->Put(index, data);
  if (FHash) FHash->SetItems(index, HashOf(data));
}

void TStringRessourceList::SetDataFromName(const String& aName, const RawByteString& data) {
  const int index = IndexOf(aName);
  if (index < 0)
    AddNamedRessource(aName, data);
  else
    SetData(index, data);
}

RawByteString TStringRessourceList::DataFromName(const String& aName) const {
  const int index = IndexOf(aName);
  // A missing name and a resource with empty data give the same result; callers that must tell
  // them apart need IndexOf.
  return index < 0 ? RawByteString() : FData->Get(index);
}

void TStringRessourceList::SetData(int index, const RawByteString& data) {
  FData->Put(index, data);
  if (FHash) FHash->SetItems(index, HashOf(data));
  // Called last, so an override already sees the new data and its matching hash.
  DataChanged(index);
}

String TStringRessourceList::GetValues(const String& name) const { return UTF8Decode(DataFromName(name)); }

void TStringRessourceList::SetValues(const String& name, const String& value) {
  SetDataFromName(name, UTF8Encode(value));
}

String TStringRessourceList::GetValueFromIndex(int index) const { return UTF8Decode(FData->Get(index)); }

namespace {

template <class F>
void ForEachNameValue(const TStrings* list, F&& f) {
  const Char separator = list->NameValueSeparator();
  for (int i = 0; i < list->Count(); ++i) {
    const String item = list->Get(i);
    // Only the first separator splits. With "=", the item a=b=c gives name a and value b=c, and a
    // alone gives name a with an empty value.
    const size_t at = item.find(separator);
    if (at == String::npos)
      f(item, String());
    else
      f(item.substr(0, at), item.substr(at + 1));
  }
}

}  // namespace

void TStringRessourceList::AddStringsAsUTF8(const TStrings* srcStrings) {
  // Names already present are not looked up, so adding the same list twice doubles the resources.
  ForEachNameValue(srcStrings, [this](const String& name, const String& value) { AddNamedRessourceUTF8(name, value); });
}

void TStringRessourceList::SetStringsAsUTF8(const TStrings* srcStrings) {
  // A name repeated in the source hits the same resource again: a=1 followed by a=2 leaves the
  // value 2.
  ForEachNameValue(srcStrings, [this](const String& name, const String& value) { SetValues(name, value); });
}

void TStringRessourceList::SetDatas(const TStringRessourceList* aDatas) {
  // Names are compared by this list's case rule, and with repeated names in aDatas the last data
  // wins. Only names and data are taken over; object slots and MIME types are not.
  for (int i = 0; i < aDatas->Count(); ++i) {
    const String name = aDatas->GetNames(i);
    const int index = IndexOf(name);
    if (index >= 0)
      SetData(index, aDatas->GetData(i));
    else
      AddNamedRessource(name, aDatas->GetData(i));
  }
}

void TStringRessourceList::SaveToDirectory(const String& aDirectory) const {
  const String dir = IncludeTrailingPathDelimiter(aDirectory);
  for (int i = 0; i < Count(); ++i) SaveStringToFile(dir + MakeValidFileName(GetNames(i)), FData->Get(i));
}

void TStringRessourceList::SetHashData(bool value) {
  // Asking for the current state must do nothing: building again while on would lose the list
  // FHash points to.
  if (value == HashData()) return;
  if (!value) {
    // The pointer must become null, since every changing method tests it to decide whether hashes
    // are maintained.
    FreeAndNil(FHash);
    return;
  }
  auto* hash = new TIntegerList;
  hash->SetCapacity(FData->Count());
  for (int i = 0; i < FData->Count(); ++i) hash->Add(HashOf(FData->Get(i)));
  // Set only once every entry has its hash, so HashData does not report true for a half-filled
  // list.
  FHash = hash;
}

String TStringRessourceList::NameValuesText() const {
  String text;
  for (int i = 0; i < Count(); ++i) text += GetNames(i) + u"=" + AnsiToString(FData->Get(i)) + u"\r\n";
  return text;
}

void TStringRessourceList::SetNameValuesText(const String& text) {
  Clear();
  const size_t n = text.size();
  size_t p = 0;
  // Example: a=1 CR LF b=2 has 8 characters. The first round finds "=" at 1 and CR at 3, takes
  // name a and value 1, and skips the LF to reach p = 5. The second finds "=" at 6 and no CR, so
  // the value runs to the end and p = 8 stops the loop.
  while (p < n) {
    size_t eq = text.find(u'=', p);
    // Without a further "=", the whole rest of the text becomes one name with an empty value.
    if (eq == String::npos) eq = n;
    const String name = text.substr(p, eq - p);
    p = eq < n ? eq + 1 : n;
    size_t cr = text.find(u'\r', p);
    if (cr == String::npos) cr = n;
    const String value = text.substr(p, cr - p);
    p = cr < n ? cr + 1 : n;
    if (p < n && text[p] == u'\n') ++p;
    if (name.empty() && value.empty()) continue;
    AddNamedRessource(name, StringToAnsi(value));
  }
}

String TStringRessourceList::NameValuesCommaText() const {
  String text;
  for (int i = 0; i < Count(); ++i) {
    if (i > 0) text += u',';
    // The quotes keep commas inside data from splitting an item: data 1,2 under name a is written
    // as "a=1,2".
    text += Quoted(GetNames(i) + u"=" + AnsiToString(FData->Get(i)));
  }
  return text;
}

void TStringRessourceList::SetNameValuesCommaText(const String& text) {
  TXStringList items;
  // Parsed into a separate list before Clear, so the present resources survive if the parsing
  // raises.
  items.SetCommaText(text);
  Clear();
  for (int i = 0; i < items.Count(); ++i) {
    const String item = items.Get(i);
    const size_t eq = item.find(u'=');
    // The opposite of ForEachNameValue, where an item without a separator is all name.
    if (eq == String::npos)
      AddNamedRessource(String(), StringToAnsi(item));
    else
      AddNamedRessource(item.substr(0, eq), StringToAnsi(StringView(item).substr(eq + 1)));
  }
}

void TStringRessourceList::Delete(int index) {
  // The names go first because their list checks the index: a bad one raises here, before data or
  // hashes change, and the lists stay parallel.
  TRessourceList::Delete(index);
  FData->Delete(index);
  if (FHash) FHash->Delete(index);
}

void TStringRessourceList::Move(int curIndex, int newIndex) {
  TRessourceList::Move(curIndex, newIndex);
  FData->Move(curIndex, newIndex);
  // A hash depends only on the bytes, so it moves along with its entry and need not be computed
  // again.
  if (FHash) FHash->Move(curIndex, newIndex);
}

void TStringRessourceList::Exchange(int indexA, int indexB) {
  TRessourceList::Exchange(indexA, indexB);
  FData->Exchange(indexA, indexB);
  if (FHash) FHash->Exchange(indexA, indexB);
}

void TStringRessourceList::Clear() {
  TRessourceList::Clear();
  FData->Clear();
  // Emptied but not freed: hashing stays on for resources added later.
  if (FHash) FHash->Clear();
}

void TStringRessourceList::WriteToFiler(TVirtualWriter* writer) {
  TRessourceList::WriteToFiler(writer);
  // This record follows the completed base record and has no end mark; ReadFromFiler expects none
  // either, so both sides must change together. Hashes are not stored but recomputed after
  // reading.
  writer->WriteVersion(1);
  writer->WriteInt64(u"Count", FData->Count());
  for (int i = 0; i < FData->Count(); ++i) writer->WriteDataString(u"String", FData->Get(i));
}

void TStringRessourceList::ReadFromFiler(TVirtualReader* reader) {
  try {
    TRessourceList::ReadFromFiler(reader);
    const int64_t version = reader->ReadVersion();
    if (version == 1) {
      const int64_t count = reader->ReadInt64(u"Count");
      // The count comes from the stream, so it is checked before it is narrowed to int and used to
      // size the list.
      CheckStoredCount(reader, count, 1);
      FData->Clear();
      FData->SetCapacity(static_cast<int>(count));
      for (int64_t i = 0; i < count; ++i) FData->Add(reader->ReadDataString(u"String"));
    } else if (version == 0) {
      ReadRawByteStringList(reader, FData);
    } else {
      RaiseFilerException(version);
    }
    CheckReadCounts(FData->Count());
  } catch (...) {
    // Clear is virtual, so a failed read of a TWebRessourceList empties its MIME types too. The
    // catch also covers the base record, whose names may already be replaced.
    Clear();
    throw;
  }
}

void TStringRessourceList::CheckReadCounts(int otherCount) {
  // Names and entries come from separate records, so nothing else ties their counts: 3 names with
  // 2 entries raise here.
  if (otherCount != Count())
    throw EFilerException(Format(u"%s.ReadFromFiler : %d names for %d entries", {ClassName(), Count(), otherCount}));
  if (FHash) {
    // The old hashes belong to the data before the read. For a TWebRessourceList this runs twice,
    // after the data and again after the MIME types.
    FHash->Clear();
    for (int i = 0; i < FData->Count(); ++i) FHash->Add(HashOf(FData->Get(i)));
  }
}

// ---- TWebRessourceList

TWebRessourceList::TWebRessourceList() : FMimeType(new TXStringList) {}

TWebRessourceList::~TWebRessourceList() { delete FMimeType; }

int TWebRessourceList::AddNamedRessource(const String& resName, const RawByteString& data, TObject* obj) {
  const int index = TStringRessourceList::AddNamedRessource(resName, data, obj);
  FMimeType->Add(String());
  return index;
}

int TWebRessourceList::AddNamedRessource(const String& resName, const RawByteString& data,
                                         const RawByteString& mimeType) {
  // The TObject* argument selects the virtual overload, which appends an empty MIME slot; the real
  // type is then put at the returned index.
  const int index = AddNamedRessource(resName, data, static_cast<TObject*>(nullptr));
  FMimeType->Put(index, UTF8Decode(mimeType));
  return index;
}

void TWebRessourceList::Delete(int index) {
  TStringRessourceList::Delete(index);
  FMimeType->Delete(index);
}

void TWebRessourceList::Move(int curIndex, int newIndex) {
  TStringRessourceList::Move(curIndex, newIndex);
  FMimeType->Move(curIndex, newIndex);
}

void TWebRessourceList::Exchange(int indexA, int indexB) {
  TStringRessourceList::Exchange(indexA, indexB);
  FMimeType->Exchange(indexA, indexB);
}

void TWebRessourceList::Clear() {
  TStringRessourceList::Clear();
  FMimeType->Clear();
}

void TWebRessourceList::WriteToFiler(TVirtualWriter* writer) {
  TStringRessourceList::WriteToFiler(writer);
  writer->WriteVersion(0);
  WriteStringsToFiler(writer, u"MimeTypes", FMimeType, /*storeObjects*/ false);
  writer->WriteVersionEnd();
}

void TWebRessourceList::ReadFromFiler(TVirtualReader* reader) {
  // Outside the try because the base method clears everything itself when it fails. The block
  // below handles a bad MIME record, which also discards the names and data just loaded.
  TStringRessourceList::ReadFromFiler(reader);
  try {
    const int64_t version = reader->ReadVersion();
    if (version != 0) RaiseFilerException(version);
    ReadStringsFromFiler(reader, u"MimeTypes", FMimeType);
    reader->ReadVersionEnd();
    CheckReadCounts(FMimeType->Count());
  } catch (...) {
    Clear();
    throw;
  }
}

void InitResList() { RegisterClasses({TRessourceList::StaticClass(), TStringRessourceList::StaticClass()}); }

}  // namespace vt
