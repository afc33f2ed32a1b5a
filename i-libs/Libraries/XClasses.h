// XClasses: object persistence. A persistent object writes itself as a sequence of named, typed
// values through a `TVirtualWriter` and reads them back in the same order through a
// `TVirtualReader`; `TBinaryWriter` / `TBinaryReader` are the one form that exists, a stored file
// and wire format (files, clipboard, peer packets): a one-byte value tag, then the value; names
// are not stored. On this sit the persistent bases (`TVirtualConstructedObject` …
// `TClipBoardAble`: Assign by round trip, save and load to files, byte strings, streams and the
// clipboard), the class lookup by stored name with its cache (`FindClassCached`), the lockable
// object and the 64-bit identifier record.
//
// The binary reader reads outside data: a short read, a length beyond what the stream still
// holds, a negative length or lists nested deeper than kMaxFilerNesting raise EReadError before
// anything is allocated. The counts of one read share one budget (TStoredItems): what the items
// of every open level are owed together stays within the bytes left. A filer belongs to the
// thread that made it. The class cache may be used from any thread.
//
// C++ note: a class that overrides WriteToFiler(writer) / ReadFromFiler(reader) hides the framed
// forms (objectName, filer) of its base; it adds `using TReadWriteAble::WriteToFiler;` and
// `using TReadWriteAble::ReadFromFiler;` when its users call those.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "Libraries/UBaseInterfaces.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variants.h"

namespace vt {

class TStrings;

// ---- the binary value tags (names as in the read-type error)

enum TValueType : uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
  vaDouble = 21,
};

// "vaNull" … "vaDouble"; "valType %d" for a byte outside the table.
String ValueTypeName(uint8_t tag);

// Deepest nesting of lists the binary reader accepts (stored object lists inside object lists,
// variant arrays inside arrays); deeper data is refused before it can exhaust the stack.
constexpr int kMaxFilerNesting = 256;

// The memory that the elements built for stored counts (variant array items) may take in one
// read: kFilerItemMemoryPerByte bytes per byte of the reader's stream, and kFilerItemMemoryFloor
// whatever its size. An item takes a byte of input at least and far more as an element (a variant
// of 96 bytes), so without this a peer's frame of empty items would make the reader take about a
// hundred times its size, twice that while its array grows. An item that carries a value other
// than empty, null or a Boolean takes two bytes at least: every array of such items reads back;
// long runs of one-byte items are refused.
constexpr int64_t kFilerItemMemoryPerByte = 48;
constexpr int64_t kFilerItemMemoryFloor = int64_t{1} << 20;

// ---- filers

// Wraps a stream it does not own. bufferSize is accepted and ignored (callers pass 16384, or 65536
// for whole-stream saves, 4096 for peer packets).
class TVirtualFiler : public TObject {
  VT_CLASS(TVirtualFiler, TObject)
 public:
  TVirtualFiler(TStream* stream, int bufferSize);
  TStream* Stream() const { return FStream; }
  int64_t Position() const { return FStream->Position(); }
  void SetPosition(int64_t value) { FStream->SetPosition(value); }

 protected:
  TStream* FStream;
};

class TVirtualReader : public TVirtualFiler {
  VT_CLASS(TVirtualReader, TVirtualFiler)
 public:
  using TVirtualFiler::TVirtualFiler;
  // The bytes as they are (a raw buffer has no tag and no length).
  virtual void Read(StringView name, void* buffer, int64_t size) = 0;
  void Read(void* buffer, int64_t size) { Read(u"", buffer, size); }
  // The next tag, not consumed (the stream must be seekable).
  virtual TValueType NextValue() = 0;
  virtual int64_t ReadVersion() { return ReadInteger(u"Version"); }
  virtual void ReadVersionEnd() {}
  virtual int64_t ReadInt64(StringView name) = 0;
  int64_t ReadInteger(StringView name) { return ReadInt64(name); }
  virtual bool ReadBoolean(StringView name) = 0;
  virtual Char ReadChar(StringView name) = 0;
  virtual RawByteString ReadDataString(StringView name) = 0;
  virtual String ReadString(StringView name) = 0;
  virtual String ReadWideString(StringView name) = 0;
  virtual Currency ReadCurrency(StringView name) = 0;
  virtual float ReadSingle(StringView name) = 0;
  virtual double ReadFloat(StringView name) = 0;
  virtual TDateTime ReadDate(StringView name) = 0;
  virtual TGUID ReadGUID(StringView name) = 0;
  virtual void ReadListBegin(StringView name) = 0;
  void ReadListBegin() { ReadListBegin(u""); }
  virtual void ReadListEnd() = 0;
  // True when the next value ends a list (nothing consumed).
  virtual bool EndOfList() = 0;
  virtual void ReadObjectBegin(StringView name) = 0;
  virtual void ReadObjectEnd() = 0;

  // Set only for bytes this process wrote a moment ago (Assign's round trip): then an object list
  // may take a stored raw value back as the reference it was. Data from files, the clipboard or
  // peers never turns an integer into a reference.
  bool RawReferencesAllowed = false;

  // The bytes that items announced by stored counts and not yet begun still need, over every level
  // of this read (TStoredItems keeps it): a count is accepted only when its items fit in what the
  // stream holds beside them.
  int64_t ReservedItemBytes() const { return FReservedItemBytes; }
  // The memory the items begun so far in this read were charged as elements (TStoredItems).
  int64_t ItemMemory() const { return FItemMemory; }

 private:
  friend class TStoredItems;
  int64_t FReservedItemBytes = 0;
  int64_t FItemMemory = 0;
};

class TVirtualWriter : public TVirtualFiler {
  VT_CLASS(TVirtualWriter, TVirtualFiler)
 public:
  using TVirtualFiler::TVirtualFiler;
  virtual void Write(StringView name, const void* buffer, int64_t size) = 0;
  void Write(const void* buffer, int64_t size) { Write(u"", buffer, size); }
  virtual void WriteVersion(int64_t versionNumber) { WriteInteger(u"Version", versionNumber); }
  virtual void WriteVersionEnd() {}
  virtual void WriteInt64(StringView name, int64_t value) = 0;
  void WriteInteger(StringView name, int64_t value) { WriteInt64(name, value); }
  virtual void WriteBoolean(StringView name, bool value) = 0;
  virtual void WriteChar(StringView name, Char c) = 0;
  virtual void WriteDataString(StringView name, std::string_view data) = 0;
  // The stream from its current position to its end, as a byte string.
  virtual void WriteDataString(StringView name, TStream* stream);
  virtual void WriteString(StringView name, StringView text) = 0;
  virtual void WriteWideString(StringView name, StringView text) = 0;
  virtual void WriteCurrency(StringView name, Currency value) = 0;
  virtual void WriteSingle(StringView name, float value) = 0;
  virtual void WriteFloat(StringView name, double value) = 0;
  virtual void WriteDate(StringView name, TDateTime value) = 0;
  virtual void WriteGUID(StringView name, const TGUID& value) = 0;
  virtual void WriteListBegin(StringView name) = 0;
  virtual void WriteListEnd() = 0;
  virtual void WriteObjectBegin(StringView name, TClass classHint) = 0;
  void WriteObjectBegin(StringView name) { WriteObjectBegin(name, nullptr); }
  virtual void WriteObjectEnd() = 0;
};

// The binary form. Integers take the smallest of tags 2, 3, 4, 19; ASCII texts are byte strings
// (tag 6 up to 255 bytes, else 12); other texts UTF-8 (tag 20) when that is shorter than twice
// their UTF-16 length, else UTF-16 (tag 18). Object frames and version ends write nothing. A list
// opened inside kMaxFilerNesting open ones, which the reader would refuse, raises EWriteError
// "TBinaryWriter, lists nested deeper than 256" before anything of it is written.
class TBinaryWriter : public TVirtualWriter {
  VT_CLASS(TBinaryWriter, TVirtualWriter)
 public:
  using TVirtualWriter::TVirtualWriter;
  using TVirtualWriter::Write;
  using TVirtualWriter::WriteDataString;
  using TVirtualWriter::WriteObjectBegin;
  void Write(StringView name, const void* buffer, int64_t size) override;
  void WriteInt64(StringView name, int64_t value) override;
  void WriteBoolean(StringView name, bool value) override;
  void WriteChar(StringView name, Char c) override;
  void WriteDataString(StringView name, std::string_view data) override;
  void WriteString(StringView name, StringView text) override;
  void WriteWideString(StringView name, StringView text) override;
  void WriteCurrency(StringView name, Currency value) override;
  void WriteSingle(StringView name, float value) override;
  void WriteFloat(StringView name, double value) override;
  void WriteDate(StringView name, TDateTime value) override;
  void WriteGUID(StringView name, const TGUID& value) override;
  void WriteListBegin(StringView name) override;
  void WriteListEnd() override;
  void WriteObjectBegin(StringView name, TClass classHint) override;
  void WriteObjectEnd() override;

 private:
  void Tag(TValueType tag);
  int FDepth = 0;  // lists open, as TBinaryReader counts them
};

// Reads the binary form. A value of a kind the operation does not accept raises EReadError
// "TBinaryReader, read type error: expected %s, encountered %s", the offending tag consumed.
// Byte strings read as text (tags 6, 12) widen through the ANSI code page.
class TBinaryReader : public TVirtualReader {
  VT_CLASS(TBinaryReader, TVirtualReader)
 public:
  using TVirtualReader::TVirtualReader;
  using TVirtualReader::Read;
  using TVirtualReader::ReadListBegin;
  void Read(StringView name, void* buffer, int64_t size) override;
  TValueType NextValue() override;
  int64_t ReadInt64(StringView name) override;
  bool ReadBoolean(StringView name) override;
  Char ReadChar(StringView name) override;
  RawByteString ReadDataString(StringView name) override;
  String ReadString(StringView name) override;
  String ReadWideString(StringView name) override;
  Currency ReadCurrency(StringView name) override;
  float ReadSingle(StringView name) override;
  double ReadFloat(StringView name) override;
  TDateTime ReadDate(StringView name) override;
  TGUID ReadGUID(StringView name) override;
  void ReadListBegin(StringView name) override;
  void ReadListEnd() override;
  bool EndOfList() override;
  void ReadObjectBegin(StringView name) override;
  void ReadObjectEnd() override;

 private:
  uint8_t ReadTag();
  [[noreturn]] void TypeError(const char16_t* expected, uint8_t encountered);
  // Exactly count bytes, or "unexpected end of data".
  void ReadExact(void* buffer, int64_t count);
  template <class T>
  T ReadFixed();
  // `count` bytes of payload; a large count is refused before allocating when the stream holds
  // fewer bytes.
  RawByteString ReadPayload(int64_t count);
  int64_t ReadLength();
  String ReadText(uint8_t tag, const char16_t* expected);
  int FDepth = 0;
};

// ---- module helpers on any writer or reader

// Refuses (EReadError) a count taken from stored data that is negative, above 2^31 - 1, or larger
// than the rest of the reader's stream can hold at itemBytes bytes per item, beside the bytes
// reserved for the items of the enclosing counts. Called before the count sizes anything.
void CheckStoredCount(TVirtualReader* reader, int64_t count, int64_t itemBytes);

// The items of a stored count that are read one after the other, each of which may hold counts of
// its own (variant arrays in arrays, parameters holding arrays). One read has one budget: the count
// is checked (CheckStoredCount) and its items' bytes are reserved until each item begins, so the
// items that every open level announced together never exceed what the stream still holds, and
// whatever a read builds for its counts stays within the bytes it was given. Whatever was not used
// is given back when the object goes, also when an item raised. Each item that begins is charged
// itemMemory, the memory its element takes, against the read's bound (kFilerItemMemoryPerByte per
// byte of the stream, kFilerItemMemoryFloor at least): past it, EReadError "<reader class>, the
// items read take more than %d bytes of memory".
class TStoredItems {
 public:
  TStoredItems(TVirtualReader* reader, int64_t count, int64_t itemBytes, int64_t itemMemory = 0);
  ~TStoredItems();
  TStoredItems(const TStoredItems&) = delete;
  TStoredItems& operator=(const TStoredItems&) = delete;
  // The next item begins: the bytes it was owed are its own to read now.
  void Next();
  // What the read's bound on the memory of elements still leaves (INT64_MAX when the stream's size
  // is unknown): an array of elements grows within it.
  int64_t MemoryLeft() const;

 private:
  TVirtualReader* FReader;
  int64_t FItemBytes;
  int64_t FItemMemory;
  int64_t FLeft;
};

// A variant value: arrays as a list of "count" then the items; empty and null as the raw bytes 13
// and 0; integers compact; the three string kinds by their writers. Dispatch, error, unknown,
// decimal, by-reference and other kinds raise EWriteError "Streaming not supported"; arrays nested
// deeper than kMaxFilerNesting, counting the lists the writer already has open, which no reader
// takes back, raise EWriteError "<writer class>, lists nested deeper than 256".
void WriteFilerVariant(TVirtualWriter* writer, StringView name, const Variant& value);
// Integers come back typed by magnitude (varSmallint, varInteger, varInt64), arrays with bounds
// 0..count-1. A refused tag raises EReadError "Invalid variant stream (valType %d)".
Variant ReadFilerVariant(TVirtualReader* reader, StringView name);

// A string list as a list of texts, each followed (when storeObjects and its slot is not nil) by
// the slot as a 64-bit integer.
void WriteStringsToFiler(TVirtualWriter* writer, StringView name, const TStrings* strings, bool storeObjects);
// Reads that layout, or the older one ("StoreObjects", "Count", then "String" and "Object" per
// item), into the cleared list inside one update bracket. Slots read back hold the stored integer.
void ReadStringsFromFiler(TVirtualReader* reader, StringView name, TStrings* strings);

// ---- persistent objects

VT_EXCEPTION(EFilerException, Exception);

class TLoadSaveAble;

// Rebuilt by class from stored data: its class metadata must carry a factory
// (VT_IMPLEMENT_CLASS_CREATE), the system's virtual constructor.
class TVirtualConstructedObject : public TPersistent {
  VT_CLASS(TVirtualConstructedObject, TPersistent)
 public:
  TVirtualConstructedObject() = default;
  // Copy by round trip: the source writes itself into memory and this object reads it back.
  // EConvertError "%s.Assign: got a nil!" for nil; "%s.Assign: got wrong class type : %s!" when
  // the classes differ (exact class, not inheritance); nothing for the object itself.
  void Assign(TPersistent* source) override;
  virtual void WriteToFiler(TVirtualWriter* writer) { (void)writer; }
  virtual void ReadFromFiler(TVirtualReader* reader) { (void)reader; }
  RawByteString ClassNameUTF8() const;
};

// A new instance of obj's own class, assigned from obj; nil for nil.
TVirtualConstructedObject* CloneConstructedObject(TVirtualConstructedObject* obj);

// Interfaces obtained from it never own it: whoever created it frees it.
class TNonRefCountedObject : public TVirtualConstructedObject, public virtual ISelf {
  VT_CLASS(TNonRefCountedObject, TVirtualConstructedObject)
 public:
  TObject* GetSelf() override { return this; }
};

class IReadWriteAble : public virtual ISelf {
 public:
  virtual void WriteToFiler(TVirtualWriter* writer) = 0;
  virtual void ReadFromFiler(TVirtualReader* reader) = 0;
  virtual void WriteToFiler(StringView objectName, TVirtualWriter* writer) = 0;
  virtual void ReadFromFiler(StringView objectName, TVirtualReader* reader) = 0;
  virtual void AssignIRWA(IReadWriteAble* source) = 0;
};

class ILoadSaveAble : public virtual IReadWriteAble {
 public:
  virtual TLoadSaveAble* CreateClone() = 0;
  virtual void SaveToFile(const String& fileName) = 0;
  virtual void LoadFromFile(const String& fileName) = 0;
  virtual RawByteString SaveToString() = 0;
  virtual void LoadFromString(const RawByteString& source) = 0;
};

class TReadWriteAble : public TNonRefCountedObject, public virtual IReadWriteAble {
  VT_CLASS(TReadWriteAble, TNonRefCountedObject)
 public:
  void WriteToFiler(TVirtualWriter* writer) override { (void)writer; }
  void ReadFromFiler(TVirtualReader* reader) override { (void)reader; }
  // Inside an object frame named objectName (the binary form adds no bytes).
  void WriteToFiler(StringView objectName, TVirtualWriter* writer) override;
  void ReadFromFiler(StringView objectName, TVirtualReader* reader) override;
  // Assign from the object behind the interface (EInvalidCast when it is not persistent).
  void AssignIRWA(IReadWriteAble* source) override;
  // EFilerException "%s.ReadFromFiler : unknown archive version %d".
  [[noreturn]] void RaiseFilerException(int64_t archiveVersion) const;
  [[noreturn]] static void RaiseFilerException(TClass aClass, int64_t archiveVersion);
};

class TLoadSaveAble : public TReadWriteAble, public virtual ILoadSaveAble {
  VT_CLASS(TLoadSaveAble, TReadWriteAble)
 public:
  // Switches a class may turn on: its files compressed (framed stream compression), and a header
  // of bytes in front of its files. No class of the system uses them.
  virtual bool UseCompressionForFiles() const { return false; }
  virtual RawByteString FileFormatIDHeader() const { return {}; }

  // Writes fileName + ".$n" (the first free n), keeps the previous file as the backup (".bak"
  // in place of a three-letter extension, else appended) and renames the new file into place.
  // The target is never left missing or half-written: on any failure the previous file stays (or
  // is put back) and the temporary file is removed; EFilerException "Unable to save to file "%s""
  // when the new file cannot be put in place.
  void SaveToFile(const String& fileName) override;
  // Nothing for a missing file (a dangling link too); "Invalid File IDHeader" when the header differs.
  void LoadFromFile(const String& fileName) override;
  RawByteString SaveToString() override;
  // Nothing for an empty source.
  void LoadFromString(const RawByteString& source) override;
  // At the stream's current position; the stream is not rewound.
  virtual void SaveToStream(TStream* stream);
  virtual void LoadFromStream(TStream* stream);
  // A new instance of this object's own class, assigned from it (the caller owns it).
  TLoadSaveAble* CreateClone() override;
};

// An object that travels on the clipboard under the format "CF_" + its class name, as its filer
// bytes (and the format name as text).
class TClipBoardAble : public TLoadSaveAble {
  VT_CLASS(TClipBoardAble, TLoadSaveAble)
 public:
  String GetClipBoardFormatName() const;
  unsigned GetClipBoardFormat() const;
  // Never reports failure.
  void CopyToClipBoard();
  // Copies, then frees the object; when the copy failed the object stays alive (nothing would
  // hold its data otherwise). True when the object was freed.
  bool CutToClipBoard();
  // Nothing when the clipboard cannot be opened or holds nothing of this class's format.
  void PasteFromClipBoard();

 private:
  bool TryCopyToClipBoard();
};

// Reference-counted: freed when the last reference is released (AddRef / Release pair).
class TRefCountedObject : public TObject, public virtual ISelf {
  VT_CLASS(TRefCountedObject, TObject)
 public:
  TObject* GetSelf() override { return this; }
  int AddRef() { return ++FRefCount; }
  // Frees the object when the count falls to 0; returns the new count.
  int Release();
  int RefCount() const { return FRefCount.load(); }

 private:
  std::atomic<int> FRefCount{0};
};

// An interface reached through reference counting: the object behind it frees itself when the
// last reference goes. Implementations forward to their TRefCountedObject's count.
class IRefCounted {
 public:
  virtual int AddRef() = 0;
  virtual int Release() = 0;

 protected:
  ~IRefCounted() = default;
};

// A counted reference to an object or interface with AddRef / Release (the count is intrusive and
// atomic). Taking a raw pointer adds a reference, as an interface assignment does: `Ref<IBitmap>
// b(new TXBitmap(pf32bit))` holds the only one. Copies add a reference, moves take it over. One
// handle belongs to one thread at a time; the object may be shared between threads.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  Ref(T* p) : FPtr(p) {
    if (FPtr) FPtr->AddRef();
  }
  Ref(const Ref& o) : Ref(o.FPtr) {}
  Ref(Ref&& o) noexcept : FPtr(o.FPtr) { o.FPtr = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(const Ref<U>& o) : Ref(static_cast<T*>(o.get())) {}
  ~Ref() { reset(); }
  Ref& operator=(Ref o) noexcept {
    std::swap(FPtr, o.FPtr);
    return *this;
  }
  void reset() {
    if (T* p = std::exchange(FPtr, nullptr)) p->Release();
  }
  T* get() const { return FPtr; }
  T* operator->() const { return FPtr; }
  T& operator*() const { return *FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }
  friend bool operator==(const Ref& a, const Ref& b) { return a.FPtr == b.FPtr; }
  friend bool operator==(const Ref& a, std::nullptr_t) { return a.FPtr == nullptr; }

 private:
  T* FPtr = nullptr;
};

// A 64-bit identifier (a database row id).
struct TID64 {
  int64_t ID = 0;
  static TID64 FromInt64(int64_t value) { return TID64{value}; }
  String ToString() const;
  friend bool operator==(const TID64& a, const TID64& b) { return a.ID == b.ID; }
};

// An object owning one recursive lock; Lock/Unlock pair on the same thread. What the lock guards
// is the owner's decision.
class TLockableObject : public TObject {
  VT_CLASS(TLockableObject, TObject)
 public:
  void Lock() { FCriticalSection.lock(); }
  // True when entered (at once, or because this thread already holds it).
  bool TryLock() { return FCriticalSection.try_lock(); }
  void Unlock() { FCriticalSection.unlock(); }

 private:
  std::recursive_mutex FCriticalSection;
};

// Holds a TLockableObject's lock for a scope (released also when an error passes).
class TLockableGuard {
 public:
  explicit TLockableGuard(TLockableObject* object) : FObject(object) { FObject->Lock(); }
  ~TLockableGuard() { FObject->Unlock(); }
  TLockableGuard(const TLockableGuard&) = delete;
  TLockableGuard& operator=(const TLockableGuard&) = delete;

 private:
  TLockableObject* FObject;
};

// ---- class lookup by stored name

// The class registered under className, through a process-wide cache (256 buckets under one lock;
// misses are not cached). mustExist: EClassNotFound "Class %s not found" for an unknown name;
// otherwise null.
TClass FindClassCached(const String& className, bool mustExist);
// The same for a UTF-8 name (peer packets name their class this way).
TClass FindClassCachedUTF8(const RawByteString& className, bool mustExist);

// Start-up and shut-down of this unit (the cache's buckets are freed at shut-down).
void InitXClasses();
void FiniXClasses();

}  // namespace vt
