// USFSObject: the SFS archive, one stream (a file, a resource of the program or a byte string)
// holding a tree of directories and files. The program's standard icon set is such an archive.
//
// Layout (integers little-endian, offsets from the start of the archive stream):
//   0   8 bytes   "SFSv1.01" (names as UTF-16 texts) or "SFSv1.00" (names as Windows-1252 byte
//                 strings, option sfsooNonUnicode)
//   8   4 bytes   the unsigned offset T of the trailer (0 until a writer closes the archive)
//   12  T - 12    the stored bytes of every file, in the order they were written
//   T   32 bytes  the archive ID, blank-padded
//   T+32          a framed LZRW1-KH stream (UCompressor) of the root directory's filer record
// A directory record is version 0, "Name", the object list of its subdirectories and the object
// list of its files; a file record is version 0, "Name", "Offset", "Size", "ActualSize" and
// "Compression" (the ordinal of TSFSCompressionStyle).
//
// Archives from files and strings are outside input: the loader accepts only directories in the
// directory lists and only files in the file lists, checks the trailer and every entry's bounds
// before anything is read, and the readers check stored totals against the recorded sizes before
// they allocate. The trailer offset is 32-bit: an archive stays below 4 GiB.
//
// Threads: the entries of one archive may be read from several threads at once (the shared
// stream is positioned and read under the archive's read lock). Navigation state (the active
// directory) is shared and unlocked; writing is single-threaded.
#pragma once

#include <functional>
#include <mutex>

#include "Libraries/XLists.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"

namespace vt {

VT_EXCEPTION(ESFSException, Exception);
VT_EXCEPTION(ESFSInvalidFormat, ESFSException);
VT_EXCEPTION(ESFSFileDoesNotExist, ESFSException);

// How a file's bytes are stored (the ordinal is part of the stored format).
enum TSFSCompressionStyle : int32_t {
  csNoCompression = 0,  // the content unchanged
  csFastest = 1,        // a framed LZRW1-KH stream
  csAutomatic = 2,      // resolved to 1 or 0 when written, never stored
  csCryptRC5 = 3,       // RC5-CBC (key CryptKey) of the framed LZRW1-KH stream
  csUCL = 4,            // compressed strings (4095 bytes or fewer always as deflate)
  csDeflate = 5,
  csLZMA = 6,
  csLZMAexe = 7,
};

enum TSFSObjectOption : uint8_t { sfsooNonUnicode = 0 };
using TSFSObjectOptions = uint8_t;  // a set: bit n stands for the option of ordinal n
constexpr TSFSObjectOptions SFSOptions(std::initializer_list<TSFSObjectOption> options) {
  TSFSObjectOptions set = 0;
  for (TSFSObjectOption o : options) set = static_cast<TSFSObjectOptions>(set | (1u << o));
  return set;
}

// (currentFileName, currentFileSize, currentProcessedSize, currentCompressedSize)
using TSFSCompressionProgressEvent =
    std::function<void(const String& currentFileName, int64_t currentFileSize, int64_t currentProcessedSize,
                       int64_t currentCompressedSize)>;

class TSFSObject;
class TSFSDirectory;

// One file entry. Belongs to its directory: Free() refuses while it is in the tree.
class TSFSFile : public TReadWriteAble {
  VT_CLASS(TSFSFile, TReadWriteAble)
 public:
  using TReadWriteAble::ReadFromFiler;
  using TReadWriteAble::WriteToFiler;
  // A detached entry of style csAutomatic (the filer's virtual constructor).
  TSFSFile() = default;
  // Raises ESFSException "%s.Destroy: cannot be externally freed" while the tree owns it.
  void Free();

  TSFSObject* Owner() const { return FOwner; }
  TSFSDirectory* Parent() const { return FParent; }
  const String& Name() const { return FName; }
  int64_t Offset() const { return FOffset; }
  int64_t Size() const { return FSize; }
  int64_t ActualSize() const { return FActualSize; }
  TSFSCompressionStyle CompressionStyle() const { return FCompressionStyle; }
  void SetCompressionStyle(TSFSCompressionStyle style) { FCompressionStyle = style; }
  // The whole content. Raises "%s.GetData : write only !" on an archive opened for writing.
  RawByteString Data() const;
  // Stores bytes as this entry (no progress). Raises "%s.SetData : read only !" on an archive
  // opened for reading.
  void SetData(const RawByteString& bytes);
  // Writes the content at the destination's position.
  void ReadToStream(TStream* destination) const;
  // Appends the whole source (rewound first) to the archive as this entry, resolving csAutomatic.
  void WriteFromStream(TStream* source, const TSFSCompressionProgressEvent& onProgress);

  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;

 protected:
  ~TSFSFile() override = default;

 private:
  friend class TSFSDirectory;
  friend class TSFSObject;
  String FName;
  TSFSObject* FOwner = nullptr;
  TSFSDirectory* FParent = nullptr;
  int64_t FOffset = 0;
  int64_t FSize = 0;
  int64_t FActualSize = 0;
  TSFSCompressionStyle FCompressionStyle = csAutomatic;
  bool FCanFree = false;
  TSFSCompressionProgressEvent FProgress;
};

// One directory: its subdirectories and files, each list owning its entries in stored order.
// Free() refuses while it is in the tree.
class TSFSDirectory : public TLoadSaveAble {
  VT_CLASS(TSFSDirectory, TLoadSaveAble)
 public:
  using TLoadSaveAble::ReadFromFiler;
  using TLoadSaveAble::WriteToFiler;
  TSFSDirectory();
  // Raises ESFSException "%s.Destroy : cannot be externally freed" while the tree owns it.
  void Free();

  const String& Name() const { return FName; }
  TSFSObject* Owner() const { return FOwner; }
  TSFSDirectory* Parent() const { return FParent; }

  int DirectoryCount() const { return FDirectories->Count(); }
  int FileCount() const { return FFiles->Count(); }
  TSFSDirectory* Directories(int index) const;
  TSFSFile* Files(int index) const;
  // The first entry of that name (compared ignoring case), or nil.
  TSFSDirectory* DirectoryByName(StringView name) const;
  TSFSFile* FileByName(StringView name) const;
  // "\a\b" for the directory b inside a inside the root; the root gives the empty text.
  String FullPath() const;

  // The writer's operations: a new entry of that name in this directory, owned by the tree.
  TSFSDirectory* CreateDirectory(const String& name);
  TSFSFile* CreateFile(const String& name);

  void WriteToFiler(TVirtualWriter* writer) override;
  // Reads the record into this (emptied) directory. Only TSFSDirectory items are accepted in the
  // directory list and only TSFSFile items in the file list.
  void ReadFromFiler(TVirtualReader* reader) override;

 protected:
  // Marks every entry freeable, then frees them.
  ~TSFSDirectory() override;

 private:
  friend class TSFSObject;
  friend class TSFSFile;
  void ClearEntries();
  TSFSObject* FOwner = nullptr;
  TSFSDirectory* FParent = nullptr;
  String FName;
  TObjectList* FDirectories;
  TObjectList* FFiles;
  bool FCanFree = false;
  TSFSCompressionProgressEvent FProgress;
};

// An open archive, for reading or (CreateNew) for writing; it never switches. A writer writes
// its entries strictly in sequence and becomes readable only after Close and a new opening.
class TSFSObject : public TObject {
  VT_CLASS(TSFSObject, TObject)
 public:
  // Reads the archive from the stream's start; the stream is not owned. Raises ESFSInvalidFormat
  // "Unsupported version" for a wrong signature, and for a trailer or an entry out of bounds.
  explicit TSFSObject(TStream* stream);
  // Opens the file for reading (owned); ESFSFileDoesNotExist, message the file name, when missing.
  explicit TSFSObject(const String& fileName);
  // The resource (name, type) of the program's own executable; ESFSFileDoesNotExist, message the
  // resource name, when missing.
  TSFSObject(const String& resName, const String& resType);
  // The same for a given module: only the program's own module (0, or ProgramModule()) exists.
  TSFSObject(uintptr_t module, const String& resName, const String& resType);
  // Over a copy of the bytes (owned).
  static TSFSObject* CreateFromString(const RawByteString& data);
  // A new archive on a created (or truncated) file, owned, or on a stream, not owned: writes the
  // signature and a zero trailer offset; the root "\" is the active directory.
  static TSFSObject* CreateNew(const String& fileName, TSFSObjectOptions options);
  static TSFSObject* CreateNew(TStream* stream, TSFSObjectOptions options);
  // The handle of the program's own module, as the resource constructor takes it.
  static uintptr_t ProgramModule();

  // Writes the trailer when the archive was created for writing (once; raises on a write error).
  // The destructor calls it when the owner did not, and logs a failure instead of raising.
  void Close();
  ~TSFSObject() override;
  TSFSObject(const TSFSObject&) = delete;
  TSFSObject& operator=(const TSFSObject&) = delete;

  const RawByteString& SFSVersion() const { return FSFSVersion; }
  const RawByteString& IDString() const { return FIDString; }
  void SetIDString(const RawByteString& id) { FIDString = id; }
  const RawByteString& CryptKey() const { return FCryptKey; }
  void SetCryptKey(const RawByteString& key) { FCryptKey = key; }
  TSFSObjectOptions Options() const { return FOptions; }
  bool OpenWrite() const { return FOpenWrite; }
  TSFSDirectory* Root() const { return FRoot; }

  TSFSDirectory* ActiveDirectory() const { return FActiveDirectory; }
  // The root or a directory of this tree; anything else raises "%s.SetActiveDirectory : Bad param".
  void SetActiveDirectory(TSFSDirectory* directory);
  String ActivePath() const { return FActiveDirectory->FullPath(); }
  // Resolves "\" + path; raises "%s.SetActivePath : invalid path" when nothing is found.
  void SetActivePath(const String& path);

  // "/" counts as "\"; a name without "\" is looked up in the active directory, else the part
  // up to the last "\" is resolved as a path and the rest looked up there. Nil when absent.
  TSFSFile* GetFile(const String& fileName) const;
  bool FileExists(const String& fileName) const { return GetFile(fileName) != nullptr; }
  bool HasCryptedFiles() const;

  // The directory a path leads to: empty = the active directory, a leading "\" starts at the
  // root, "." stays, ".." goes up (nil above the root), an empty part stays. Nil when absent.
  TSFSDirectory* ResolvePath(StringView path) const;

 private:
  friend class TSFSFile;
  friend class TSFSDirectory;
  TSFSObject() = default;
  void OpenStream(TStream* stream, bool owned);
  void StartWriting(TStream* stream, bool owned, TSFSObjectOptions options);
  void CheckEntries(TSFSDirectory* directory, int64_t trailer) const;
  // Entries created and never filled become empty files stored at the trailer.
  static void CompleteUnfilledEntries(TSFSDirectory* directory, int64_t trailer);
  bool InTree(const TSFSDirectory* directory) const;
  bool NonUnicode() const { return (FOptions & SFSOptions({sfsooNonUnicode})) != 0; }

  TStream* FStream = nullptr;
  bool FOwnStream = false;
  RawByteString FIDString;
  RawByteString FSFSVersion;
  RawByteString FCryptKey;
  TSFSDirectory* FRoot = nullptr;
  TSFSDirectory* FActiveDirectory = nullptr;
  TSFSObjectOptions FOptions = 0;
  mutable std::mutex FReadLock;
  bool FOpenWrite = false;
  bool FClosed = false;
};

// Module start-up: registers TSFSDirectory and TSFSFile by class name for the filer.
void InitSFSObject();

}  // namespace vt
