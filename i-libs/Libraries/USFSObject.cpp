#include "Libraries/USFSObject.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Libraries/Strings.h"
#include "Libraries/UCompressor.h"
#include "Libraries/UStreams.h"
#include "crypto/RC5.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/CrashLogHook.h"
#include "platform/rtl/Resources.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE(TSFSFile, TReadWriteAble)
VT_IMPLEMENT_CLASS_CREATE(TSFSDirectory, TLoadSaveAble)
VT_IMPLEMENT_CLASS(TSFSObject, TObject)

namespace {

constexpr char kSignatureUnicode[] = "SFSv1.01";
constexpr char kSignatureAnsi[] = "SFSv1.00";
constexpr int64_t kHeaderSize = 12;  // signature and trailer offset
constexpr size_t kIDSize = 32;
// csAutomatic decides on a sample of at most this many bytes.
constexpr int64_t kAutomaticSample = 16384;
// Styles 4 to 7 store contents of this size or less as deflate whatever was asked.
constexpr int64_t kSmallContent = 4095;

// Equal length, then the case-insensitive comparison (ASCII folded directly).
bool SameName(StringView a, StringView b) { return a.size() == b.size() && CompareTextFast(a, b) == 0; }

uint8_t FormatOfStyle(TSFSCompressionStyle style, int64_t size) {
  if (size <= kSmallContent) return cfDeflateBest;
  switch (style) {
    case csUCL: return cfUCLBest;
    case csDeflate: return cfDeflateBest;
    case csLZMA: return cfLZMA;
    default: return cfLZMAexe;
  }
}

// The framed stream's stored total must be the content's recorded size; checked before the
// decoder sizes anything, so a wrong key or a forged entry cannot make it allocate.
void CheckFramedTotal(const RawByteString& framed, int64_t actualSize) {
  if (framed.size() < 4) throw Exception(u"DeCompressStream : data corrupt, failed total size test !");
  const auto* p = reinterpret_cast<const uint8_t*>(framed.data());
  const int64_t total = static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
  if (total != actualSize) throw Exception(u"DeCompressStream : data corrupt, failed total size test !");
}

String EntryPath(const TSFSDirectory* parent, const String& name) {
  return (parent ? parent->FullPath() : String()) + u"\\" + name;
}

// Only a name that leads nowhere (or to no regular file) is an archive that does not exist: any
// other failure of the look is left to the open, which names the file and the reason.
bool FileExistsOnDisk(const String& fileName) {
  struct stat st;
  if (sys::stat(ToUTF8(fileName).c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  return S_ISREG(st.st_mode);
}

void WriteName(TVirtualWriter* writer, const TSFSObject* owner, const String& name) {
  if (owner && (owner->Options() & SFSOptions({sfsooNonUnicode})))
    writer->WriteDataString(u"Name", StringToAnsi(name));
  else
    writer->WriteString(u"Name", name);
}

String ReadName(TVirtualReader* reader, const TSFSObject* owner) {
  if (owner && (owner->Options() & SFSOptions({sfsooNonUnicode})))
    return AnsiToString(reader->ReadDataString(u"Name"));
  return reader->ReadString(u"Name");
}

}  // namespace

// ---- TSFSFile

void TSFSFile::Free() {
  if (!FCanFree) throw ESFSException(ClassName() + u".Destroy: cannot be externally freed");
  delete this;
}

RawByteString TSFSFile::Data() const {
  TBlockStringStream content;
  ReadToStream(&content);
  return content.ToRawByteString();
}

void TSFSFile::SetData(const RawByteString& bytes) {
  TReadOnlyStream source(bytes);
  WriteFromStream(&source, nullptr);
}

void TSFSFile::ReadToStream(TStream* destination) const {
  if (FOwner && FOwner->FOpenWrite) throw ESFSException(ClassName() + u".GetData : write only !");
  if (FSize == 0) return;
  TStream* archive = FOwner->FStream;
  RawByteString stored;
  {
    // The shared stream is positioned and read under the lock, from the seek to the last byte.
    std::lock_guard<std::mutex> guard(FOwner->FReadLock);
    archive->SetPosition(FOffset);
    if (FCompressionStyle == csNoCompression) {
      destination->CopyFrom(archive, FSize);
      return;
    }
    stored.resize(static_cast<size_t>(FSize));
    archive->ReadBuffer(stored.data(), FSize);
  }
  switch (FCompressionStyle) {
    case csFastest: {
      CheckFramedTotal(stored, FActualSize);
      TReadOnlyStream framed(std::move(stored));
      DeCompressStream(&framed, destination);
      break;
    }
    case csCryptRC5: {
      RawByteString plain = RC5DecryptString(stored, FOwner->FCryptKey, rc5CBC);
      CheckFramedTotal(plain, FActualSize);
      TReadOnlyStream framed(std::move(plain));
      DeCompressStream(&framed, destination);
      break;
    }
    case csUCL:
    case csDeflate:
    case csLZMA:
    case csLZMAexe: {
      // The recorded size bounds the decoder: a string that stands for more is a damaged entry
      // (EDecompressionLimit), and so is one that gives less (the empty result too).
      const RawByteString content = DeCompressString(stored, 0, FActualSize);
      if (static_cast<int64_t>(content.size()) < FActualSize)
        AssertFailed(u"Assertion failure", "USFSObject", 457);
      destination->WriteBuffer(content.data(), FActualSize);
      break;
    }
    default:
      throw ESFSException(Format(u"%s.GetData : unknown compression style", {ClassName()}));
  }
}

void TSFSFile::WriteFromStream(TStream* source, const TSFSCompressionProgressEvent& onProgress) {
  if (!FOwner || !FOwner->FOpenWrite) throw ESFSException(ClassName() + u".SetData : read only !");
  TStream* archive = FOwner->FStream;
  FProgress = onProgress;
  FOffset = archive->Position();
  source->SetPosition(0);
  FActualSize = source->Size();
  if (onProgress) onProgress(FName, FActualSize, 0, 0);
  // The framed stream's progress as (name, source size, processed, compressed so far).
  auto forward = [this, &onProgress](int64_t base) -> TCompressProgressEvent {
    if (!onProgress) return nullptr;
    return [this, &onProgress, base](TStream* destination, int32_t sourceSize, int32_t processed, int32_t) {
      onProgress(FName, sourceSize, processed, destination->Size() - base);
    };
  };
  if (FCompressionStyle == csAutomatic) {
    const int64_t sampleSize = std::min(FActualSize, kAutomaticSample);
    const RawByteString sample = source->ReadRaw(sampleSize);
    TReadOnlyStream sampleStream(sample);
    TBlockStringStream scratch;
    CompressStream(&sampleStream, &scratch);
    FCompressionStyle = scratch.Size() < sampleSize ? csFastest : csNoCompression;
    source->SetPosition(0);
  }
  switch (FCompressionStyle) {
    case csNoCompression:
      if (FActualSize > 0) archive->CopyFrom(source, FActualSize);
      FSize = FActualSize;
      break;
    case csFastest:
      CompressStream(source, archive, forward(FOffset));
      FSize = archive->Position() - FOffset;
      break;
    case csCryptRC5: {
      TBlockStringStream framed;
      CompressStream(source, &framed, forward(0));
      const RawByteString crypted = RC5EncryptString(framed.ToRawByteString(), FOwner->FCryptKey, rc5CBC);
      archive->WriteRaw(crypted);
      FSize = static_cast<int64_t>(crypted.size());
      break;
    }
    case csUCL:
    case csDeflate:
    case csLZMA:
    case csLZMAexe: {
      const RawByteString content = source->ReadRaw(FActualSize);
      const RawByteString packed = CompressString(content, 0, FormatOfStyle(FCompressionStyle, FActualSize));
      FSize = static_cast<int64_t>(packed.size());
      if (!packed.empty()) archive->WriteRaw(packed);
      break;
    }
    default:
      throw ESFSException(Format(u"%s.SetData : unknown compression style", {ClassName()}));
  }
  if (onProgress) onProgress(FName, FActualSize, FActualSize, FSize);
}

void TSFSFile::WriteToFiler(TVirtualWriter* writer) {
  writer->WriteVersion(0);
  WriteName(writer, FOwner, FName);
  writer->WriteInt64(u"Offset", FOffset);
  writer->WriteInt64(u"Size", FSize);
  writer->WriteInt64(u"ActualSize", FActualSize);
  writer->WriteInt64(u"Compression", FCompressionStyle);
}

void TSFSFile::ReadFromFiler(TVirtualReader* reader) {
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(version);
  FName = ReadName(reader, FOwner);
  FOffset = reader->ReadInt64(u"Offset");
  FSize = reader->ReadInt64(u"Size");
  FActualSize = reader->ReadInt64(u"ActualSize");
  const int64_t style = reader->ReadInt64(u"Compression");
  // A value outside the table stays unknown (reading the entry raises), never wraps onto a style.
  FCompressionStyle = static_cast<TSFSCompressionStyle>(style >= 0 && style <= csLZMAexe ? style : -1);
}

// ---- TSFSDirectory

TSFSDirectory::TSFSDirectory() : FDirectories(new TObjectList()), FFiles(nullptr) {
  try {
    FFiles = new TObjectList();
  } catch (...) {
    delete FDirectories;  // a refused allocation: the lists are not left behind
    throw;
  }
}

TSFSDirectory::~TSFSDirectory() {
  ClearEntries();
  delete FDirectories;
  delete FFiles;
}

void TSFSDirectory::ClearEntries() {
  for (TObject* o : *FDirectories)
    if (o) static_cast<TSFSDirectory*>(o)->FCanFree = true;
  for (TObject* o : *FFiles)
    if (o) static_cast<TSFSFile*>(o)->FCanFree = true;
  FDirectories->Clean();
  FFiles->Clean();
}

void TSFSDirectory::Free() {
  if (!FCanFree) throw ESFSException(ClassName() + u".Destroy : cannot be externally freed");
  delete this;
}

TSFSDirectory* TSFSDirectory::Directories(int index) const {
  return static_cast<TSFSDirectory*>(FDirectories->Items(index));
}

TSFSFile* TSFSDirectory::Files(int index) const { return static_cast<TSFSFile*>(FFiles->Items(index)); }

TSFSDirectory* TSFSDirectory::DirectoryByName(StringView name) const {
  for (TObject* o : *FDirectories) {
    auto* d = static_cast<TSFSDirectory*>(o);
    if (SameName(d->FName, name)) return d;
  }
  return nullptr;
}

TSFSFile* TSFSDirectory::FileByName(StringView name) const {
  for (TObject* o : *FFiles) {
    auto* f = static_cast<TSFSFile*>(o);
    if (SameName(f->FName, name)) return f;
  }
  return nullptr;
}

String TSFSDirectory::FullPath() const {
  String path;
  for (const TSFSDirectory* d = this; d->FParent; d = d->FParent) path = u"\\" + d->FName + path;
  return path;
}

TSFSDirectory* TSFSDirectory::CreateDirectory(const String& name) {
  auto* d = new TSFSDirectory();
  try {
    d->FOwner = FOwner;
    d->FParent = this;
    d->FName = name;
    FDirectories->Add(d);
  } catch (...) {
    delete d;  // not in the tree: nobody else would free it
    throw;
  }
  return d;
}

TSFSFile* TSFSDirectory::CreateFile(const String& name) {
  auto* f = new TSFSFile();
  try {
    f->FOwner = FOwner;
    f->FParent = this;
    f->FName = name;
    FFiles->Add(f);
  } catch (...) {
    delete f;  // not in the tree: nobody else would free it
    throw;
  }
  return f;
}

void TSFSDirectory::WriteToFiler(TVirtualWriter* writer) {
  writer->WriteVersion(0);
  WriteName(writer, FOwner, FName);
  WriteObjectListToFiler(writer, FDirectories);
  WriteObjectListToFiler(writer, FFiles);
}

void TSFSDirectory::ReadFromFiler(TVirtualReader* reader) {
  ClearEntries();
  const int64_t version = reader->ReadVersion();
  if (version != 0) RaiseFilerException(version);
  FName = ReadName(reader, FOwner);
  // Every item is handed over, also one whose reading failed, so the lists free what was built;
  // a nil (or any reference) is refused like a foreign class.
  auto adopt = [](TObjectList* list) {
    return [list](TObject* item) {
      if (!item) throw Exception(u" ObjectList detected a broken item persistence.");
      try {
        list->Add(item);
      } catch (...) {
        delete item;  // the list could not grow (a refused allocation): nobody else holds it
        throw;
      }
    };
  };
  // Owner and parent are set before an entry reads its record (its name's form depends on them).
  ReadObjectListFromFiler(
      reader, adopt(FDirectories),
      [this](TObject* item) {
        auto* d = static_cast<TSFSDirectory*>(item);
        d->FOwner = FOwner;
        d->FParent = this;
      },
      TSFSDirectory::StaticClass());
  ReadObjectListFromFiler(
      reader, adopt(FFiles),
      [this](TObject* item) {
        auto* f = static_cast<TSFSFile*>(item);
        f->FOwner = FOwner;
        f->FParent = this;
      },
      TSFSFile::StaticClass());
}

// ---- TSFSObject

TSFSObject::TSFSObject(TStream* stream) { OpenStream(stream, false); }

TSFSObject::TSFSObject(const String& fileName) {
  if (!FileExistsOnDisk(fileName)) throw ESFSFileDoesNotExist(fileName);
  // Read-only: POSIX has no share mode that keeps writers out.
  OpenStream(new TFileStream(fileName, fmOpenRead | fmShareDenyWrite), true);
}

TSFSObject::TSFSObject(const String& resName, const String& resType)
    : TSFSObject(ProgramModule(), resName, resType) {}

TSFSObject::TSFSObject(uintptr_t module, const String& resName, const String& resType) {
  // Resources exist only in the program itself: no other module is ever loaded for them.
  std::string_view data;
  if ((module != 0 && module != ProgramModule()) || !FindResource(ToUTF8(resType), ToUTF8(resName), data))
    throw ESFSFileDoesNotExist(resName);
  OpenStream(new TReadOnlyStream(data.data(), static_cast<int64_t>(data.size())), true);
}

TSFSObject* TSFSObject::CreateFromString(const RawByteString& data) {
  std::unique_ptr<TSFSObject> sfs(new TSFSObject());
  sfs->OpenStream(new TReadOnlyStream(data), true);
  return sfs.release();
}

TSFSObject* TSFSObject::CreateNew(const String& fileName, TSFSObjectOptions options) {
  std::unique_ptr<TSFSObject> sfs(new TSFSObject());
  sfs->StartWriting(new TFileStream(fileName, fmCreate), true, options);
  return sfs.release();
}

TSFSObject* TSFSObject::CreateNew(TStream* stream, TSFSObjectOptions options) {
  std::unique_ptr<TSFSObject> sfs(new TSFSObject());
  sfs->StartWriting(stream, false, options);
  return sfs.release();
}

uintptr_t TSFSObject::ProgramModule() {
  static const char anchor = 0;
  return reinterpret_cast<uintptr_t>(&anchor);
}

void TSFSObject::OpenStream(TStream* stream, bool owned) {
  FStream = stream;
  FOwnStream = owned;
  // Until the constructor ends, the destructor does not run: clean up here on failure.
  try {
    FStream->SetPosition(0);
    FSFSVersion = FStream->ReadRaw(8);
    if (FSFSVersion != kSignatureUnicode && FSFSVersion != kSignatureAnsi)
      throw ESFSInvalidFormat(u"Unsupported version");
    if (FSFSVersion == kSignatureAnsi) FOptions = SFSOptions({sfsooNonUnicode});
    uint8_t word[4];
    FStream->ReadBuffer(word, 4);
    const int64_t trailer = word[0] | word[1] << 8 | word[2] << 16 | static_cast<int64_t>(word[3]) << 24;
    if (trailer < kHeaderSize || trailer + static_cast<int64_t>(kIDSize) > FStream->Size())
      throw ESFSInvalidFormat(Format(u"Invalid trailer offset %d", {trailer}));
    FStream->SetPosition(trailer);
    FIDString = FStream->ReadRaw(kIDSize);
    while (!FIDString.empty() && static_cast<uint8_t>(FIDString.back()) < 33) FIDString.pop_back();
    // The directory record's stream grows block by block with what the data really holds.
    TBlockBufferedStream tree(16384);
    DeCompressStream(FStream, &tree);
    tree.SetPosition(0);
    FRoot = new TSFSDirectory();
    FRoot->FOwner = this;
    FActiveDirectory = FRoot;
    FRoot->LoadFromStream(&tree);
    CheckEntries(FRoot, trailer);
  } catch (...) {
    if (FRoot) {
      FRoot->FCanFree = true;
      delete FRoot;
      FRoot = nullptr;
    }
    if (FOwnStream) delete FStream;
    FStream = nullptr;
    throw;
  }
}

void TSFSObject::CheckEntries(TSFSDirectory* directory, int64_t trailer) const {
  for (TObject* o : *directory->FFiles) {
    const auto* f = static_cast<const TSFSFile*>(o);
    // An empty entry's offset is never read: an entry that a writer left unfilled at offset 0 is
    // an empty file.
    const bool unfilled = f->FOffset == 0 && f->FSize == 0 && f->FActualSize == 0;
    if (unfilled) continue;
    if (f->FOffset < kHeaderSize || f->FSize < 0 || f->FActualSize < 0 || f->FSize > trailer - f->FOffset)
      throw ESFSInvalidFormat(Format(u"Invalid entry %s (offset %d, size %d, actual size %d)",
                                     {EntryPath(directory, f->FName), f->FOffset, f->FSize, f->FActualSize}));
  }
  for (TObject* o : *directory->FDirectories) CheckEntries(static_cast<TSFSDirectory*>(o), trailer);
}

void TSFSObject::CompleteUnfilledEntries(TSFSDirectory* directory, int64_t trailer) {
  for (TObject* o : *directory->FFiles) {
    auto* f = static_cast<TSFSFile*>(o);
    // Every write sets an offset past the header: 0 is an entry that WriteFromStream never saw.
    if (f->FOffset != 0) continue;
    f->FOffset = trailer;
    f->FSize = 0;
    f->FActualSize = 0;
    f->FCompressionStyle = csNoCompression;
  }
  for (TObject* o : *directory->FDirectories) CompleteUnfilledEntries(static_cast<TSFSDirectory*>(o), trailer);
}

void TSFSObject::StartWriting(TStream* stream, bool owned, TSFSObjectOptions options) {
  FStream = stream;
  FOwnStream = owned;
  FOptions = options;
  FOpenWrite = true;
  try {
    FSFSVersion = NonUnicode() ? kSignatureAnsi : kSignatureUnicode;
    FStream->WriteRaw(FSFSVersion);
    const uint8_t zero[4] = {};
    FStream->WriteBuffer(zero, 4);
    // Inside the guard: an archive whose root could not be made is no writer, and its destructor
    // must not close it (the close walks the tree).
    FRoot = new TSFSDirectory();
  } catch (...) {
    if (FOwnStream) delete FStream;
    FStream = nullptr;
    throw;
  }
  FRoot->FOwner = this;
  FRoot->FName = String(1, u'\\');  // "\"
  FActiveDirectory = FRoot;
}

void TSFSObject::Close() {
  if (!FOpenWrite || FClosed || !FStream) return;
  FClosed = true;
  const int64_t trailer = FStream->Position();
  if (trailer > 0xFFFFFFFFLL) throw ESFSException(u"SFS archive larger than 4 GiB");
  const uint8_t word[4] = {static_cast<uint8_t>(trailer), static_cast<uint8_t>(trailer >> 8),
                           static_cast<uint8_t>(trailer >> 16), static_cast<uint8_t>(trailer >> 24)};
  FStream->SetPosition(8);
  FStream->WriteBuffer(word, 4);
  FStream->Seek(0, soEnd);
  RawByteString id = FIDString.substr(0, kIDSize);
  id.resize(kIDSize, ' ');
  FStream->WriteRaw(id);
  CompleteUnfilledEntries(FRoot, trailer);
  TBlockStringStream tree;
  FRoot->SaveToStream(&tree);
  CompressStream(&tree, FStream);
}

TSFSObject::~TSFSObject() {
  try {
    Close();
  } catch (const Exception& e) {
    CallCrashLogHook(u"EXC", e.ClassName(), e.Message + u"\r\nTSFSObject.Destroy: the archive could not be closed");
  } catch (...) {
    CallCrashLogHook(u"EXC", u"TSFSObject.Destroy", u"the archive could not be closed");
  }
  if (FOwnStream) delete FStream;
  if (FRoot) {
    FRoot->FCanFree = true;
    delete FRoot;
  }
}

bool TSFSObject::InTree(const TSFSDirectory* directory) const {
  if (!directory) return false;
  const TSFSDirectory* d = directory;
  while (d->FParent) d = d->FParent;
  // The walk up must reach this root, and every step must be a listed child of its parent.
  if (d != FRoot) return false;
  for (d = directory; d->FParent; d = d->FParent)
    if (!d->FParent->FDirectories->Contains(d)) return false;
  return true;
}

void TSFSObject::SetActiveDirectory(TSFSDirectory* directory) {
  if (!InTree(directory)) throw ESFSException(ClassName() + u".SetActiveDirectory : Bad param");
  FActiveDirectory = directory;
}

void TSFSObject::SetActivePath(const String& path) {
  TSFSDirectory* d = ResolvePath(u"\\" + path);
  if (!d) throw ESFSException(ClassName() + u".SetActivePath : invalid path");
  FActiveDirectory = d;
}

TSFSDirectory* TSFSObject::ResolvePath(StringView path) const {
  if (path.empty()) return FActiveDirectory;
  TSFSDirectory* d = FActiveDirectory;
  if (path.front() == u'\\') {
    d = FRoot;
    path.remove_prefix(1);
  }
  while (d) {
    const size_t cut = path.find(u'\\');
    const StringView part = path.substr(0, cut);
    if (part == u"..")
      d = d->FParent;
    else if (!part.empty() && part != u".")
      d = d->DirectoryByName(part);
    if (cut == StringView::npos) break;
    path.remove_prefix(cut + 1);
  }
  return d;
}

TSFSFile* TSFSObject::GetFile(const String& fileName) const {
  String name = fileName;
  for (Char& c : name)
    if (c == u'/') c = u'\\';
  const size_t cut = name.rfind(u'\\');
  if (cut == String::npos) return FActiveDirectory->FileByName(name);
  TSFSDirectory* d = ResolvePath(StringView(name).substr(0, cut));
  return d ? d->FileByName(StringView(name).substr(cut + 1)) : nullptr;
}

bool TSFSObject::HasCryptedFiles() const {
  std::function<bool(const TSFSDirectory*)> walk = [&walk](const TSFSDirectory* d) {
    for (TObject* o : *d->FFiles)
      if (static_cast<const TSFSFile*>(o)->FCompressionStyle == csCryptRC5) return true;
    for (TObject* o : *d->FDirectories)
      if (walk(static_cast<const TSFSDirectory*>(o))) return true;
    return false;
  };
  return walk(FRoot);
}

void InitSFSObject() { RegisterClasses({TSFSDirectory::StaticClass(), TSFSFile::StaticClass()}); }

}  // namespace vt
