// UResList: persistent lists of named resources. TRessourceList keeps names only,
// TStringRessourceList one byte string per name, TWebRessourceList a byte string and a MIME type
// per name. They carry named values through the system: HTTP request and reply data, the
// published-properties access, the request broker, the peer layer and the HTML preview.
//
// Invariant: the names, the data, the hashes (while HashData is on) and the MIME types always have
// the same count and order; every operation that adds, deletes, moves, exchanges or clears acts on
// all of them (also when reading from a filer fails: the lists are then left empty).
//
// Names may repeat; the lookups by name act on the first resource of that name. Index arguments
// are checked by the string lists underneath (EStringListError). Not thread-safe: a list belongs
// to one thread at a time.
#pragma once

#include "Libraries/Strings.h"
#include "Libraries/XClasses.h"
#include "Libraries/XLists.h"

namespace vt {

class TRessourceList : public TClipBoardAble {
  VT_CLASS(TRessourceList, TClipBoardAble)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  TRessourceList();
  ~TRessourceList() override;

  int Count() const { return FNames->Count(); }
  // -1 when absent; exact or ignoring case as CaseSensitive says.
  int IndexOf(const String& resName) const { return FNames->IndexOf(resName); }
  String GetNames(int index) const { return FNames->Get(index); }
  String Names(int index) const { return GetNames(index); }

  // Both record the tick count (milliseconds) at which the name was added.
  virtual void AddName(const String& name);
  virtual void InsertName(int index, const String& name);
  virtual void Delete(int index);
  virtual void Move(int curIndex, int newIndex);
  virtual void Exchange(int indexA, int indexB);
  virtual void Clear();

  // The names as lines (each followed by CR LF) / as comma text.
  String NamesAsText() const { return FNames->Text(); }
  String NamesAsCommaText() const { return FNames->CommaText(); }
  bool CaseSensitive() const { return FNames->CaseSensitive(); }
  void SetCaseSensitive(bool value) { FNames->SetCaseSensitive(value); }
  // The pattern and counter of generated names (persisted; no operation draws a name from them).
  const String& RessourceNameFormat() const { return FRessourceNameFormat; }
  void SetRessourceNameFormat(const String& value) { FRessourceNameFormat = value; }
  int32_t NameID() const { return FNameID; }
  void SetNameID(int32_t value) { FNameID = value; }
  // The tick count recorded with the name (0 for names read from a filer).
  int64_t NameTickCount(int index) const;

  // Version 0: the names as a string list "Names", "NameID", "NameFormat".
  void WriteToFiler(TVirtualWriter* writer) override;
  // EFilerException "%s.ReadFromFiler : unknown archive version %d" for another version.
  void ReadFromFiler(TVirtualReader* reader) override;

 protected:
  TXStringList* FNames;  // owned; each object slot holds the tick count of the name's addition
  String FRessourceNameFormat = u"RES%d";
  int32_t FNameID = 0;
};

class TStringRessourceList : public TRessourceList {
  VT_CLASS(TStringRessourceList, TRessourceList)
 public:
  using TRessourceList::ReadFromFiler;
  using TRessourceList::WriteToFiler;
  TStringRessourceList();
  ~TStringRessourceList() override;

  // Adds the name and its data (with obj in the data's object slot); returns the index. No check
  // for an existing name. Every addition of the list goes through it.
  virtual int AddNamedRessource(const String& resName, const RawByteString& data, TObject* obj = nullptr);
  // The text stored UTF-8 encoded.
  int AddNamedRessourceUTF8(const String& resName, const String& data);
  // The first resource of that name gets the data; added when there is none.
  void SetNamedRessource(const String& resName, const RawByteString& data);
  // The same through SetData (so DataChanged is called for a replaced resource).
  void SetDataFromName(const String& aName, const RawByteString& data);
  // The data of the first resource of that name; empty when none.
  RawByteString DataFromName(const String& aName) const;

  const RawByteString& GetData(int index) const { return FData->Get(index); }
  TObject* GetDataObject(int index) const { return FData->GetObject(index); }
  // Replaces the data (and its hash), then calls DataChanged.
  void SetData(int index, const RawByteString& data);

  // The data as text decoded from UTF-8 / the text stored UTF-8 encoded through SetDataFromName.
  String GetValues(const String& name) const;
  void SetValues(const String& name, const String& value);
  String GetValueFromIndex(int index) const;
  // Each item of the list split at its NameValueSeparator (an item without one is all name) and
  // added with AddNamedRessourceUTF8 / set with SetValues.
  void AddStringsAsUTF8(const TStrings* srcStrings);
  void SetStringsAsUTF8(const TStrings* srcStrings);
  // Each resource of aDatas in order: replaces the data of this list's resource of that name, or
  // is added.
  void SetDatas(const TStringRessourceList* aDatas);
  // Writes each resource's data as a file of aDirectory named MakeValidFileName(name); a later
  // resource of the same name overwrites the earlier file. File errors pass through (EFileSave);
  // files written before stay.
  void SaveToDirectory(const String& aDirectory) const;

  // The 32-bit xxHash (seed 0) of every data entry, kept while on.
  bool HashData() const { return FHash != nullptr; }
  void SetHashData(bool value);
  uint32_t DataHash(int index) const { return static_cast<uint32_t>(FHash->Items(index)); }

  // name=data (data as Windows-1252 text) CR LF per resource. Writing clears, then reads entries:
  // the name up to the next "=" (across line breaks), the value up to the next CR (an LF right
  // after it skipped); an entry with empty name and value is skipped.
  String NameValuesText() const;
  void SetNameValuesText(const String& text);
  // "name=data" per resource, quoted with inner quotes doubled, separated by ","; writing takes
  // each comma-text item apart at its first "=" (an item without one is data without name).
  String NameValuesCommaText() const;
  void SetNameValuesCommaText(const String& text);

  void Delete(int index) override;
  void Move(int curIndex, int newIndex) override;
  void Exchange(int indexA, int indexB) override;
  // Empties every list; the name counter stays.
  void Clear() override;

  // Appends version 1: "Count" and the data entries. Reading also takes version 0 (the data
  // list's older layout, whose stored slots come back into the object slots).
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;

 protected:
  // Called after the data at index was replaced by SetData.
  virtual void DataChanged(int index) { (void)index; }
  // Refuses stored lists of different counts and keeps the hashes in step after a read.
  void CheckReadCounts(int otherCount);

  TRawByteStringList* FData;  // owned, parallel to the names
  TIntegerList* FHash = nullptr;  // owned, present while HashData is on
};

class TWebRessourceList : public TStringRessourceList {
  VT_CLASS(TWebRessourceList, TStringRessourceList)
 public:
  using TStringRessourceList::ReadFromFiler;
  using TStringRessourceList::WriteToFiler;
  TWebRessourceList();
  ~TWebRessourceList() override;

  // Adds name and data with an empty MIME type (so every way of adding keeps the lists parallel).
  int AddNamedRessource(const String& resName, const RawByteString& data, TObject* obj = nullptr) override;
  // Adds name and data, then the MIME type (UTF-8 bytes) as text; returns the index.
  int AddNamedRessource(const String& resName, const RawByteString& data, const RawByteString& mimeType);
  String GetMimeType(int index) const { return FMimeType->Get(index); }

  void Delete(int index) override;
  void Move(int curIndex, int newIndex) override;
  void Exchange(int indexA, int indexB) override;
  void Clear() override;

  // Appends version 0: the MIME types as a string list "MimeTypes".
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;

 private:
  TXStringList* FMimeType;  // owned, parallel to the names
};

// Module start-up: registers TRessourceList and TStringRessourceList with the class registry.
void InitResList();

}  // namespace vt
