// The SFS archive: every storage style round-trips, the layout is byte-exact, paths resolve as
// documented, misuse raises its texts, and crafted archives (outside input) are refused with a
// clear error instead of crashing, planting references or allocating what the data cannot hold.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "Libraries/UCompressor.h"
#include "Libraries/USFSObject.h"
#include "Libraries/UStreams.h"
#include "platform/rtl/Resources.h"
#include "platform/rtl/Unicode.h"
#include "support/CompressedBombs.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

using namespace vt;
using test::RandomBytes;

namespace {

struct TEntry {
  String path;  // "\"-separated, relative to the root
  RawByteString data;
  TSFSCompressionStyle style;
};

// Writes an archive of the entries (directories made on the way) into a byte string.
RawByteString Pack(const std::vector<TEntry>& entries, const RawByteString& id = "ID",
                   TSFSObjectOptions options = 0, const RawByteString& key = "") {
  TStringStream stream;
  {
    std::unique_ptr<TSFSObject> sfs(TSFSObject::CreateNew(&stream, options));
    sfs->SetIDString(id);
    sfs->SetCryptKey(key);
    for (const TEntry& e : entries) {
      TSFSDirectory* dir = sfs->Root();
      String name = e.path;
      for (size_t cut; (cut = name.find(u'\\')) != String::npos; name.erase(0, cut + 1)) {
        TSFSDirectory* sub = dir->DirectoryByName(name.substr(0, cut));
        dir = sub ? sub : dir->CreateDirectory(name.substr(0, cut));
      }
      TSFSFile* f = dir->CreateFile(name);
      f->SetCompressionStyle(e.style);
      f->SetData(e.data);
    }
    sfs->Close();
  }
  return stream.DataString();
}

std::unique_ptr<TSFSObject> Open(const RawByteString& bytes) {
  return std::unique_ptr<TSFSObject>(TSFSObject::CreateFromString(bytes));
}

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return ToUTF8(e.Message);
  }
  return "(no error)";
}

// A stored file record as the filer writes it (the layout is what archives of other writers
// hold, so it is spelled out here rather than taken from the class).
struct TRecord {
  String name;
  int64_t offset, size, actual, style;
};

void WriteFileRecords(TVirtualWriter* w, const std::vector<TRecord>& files) {
  w->WriteVersion(0);
  w->WriteListBegin(u"Items");
  for (size_t i = 0; i < files.size(); ++i) {
    if (i == 0)
      w->WriteString(u"ClassName", u"TSFSFile");
    else
      w->WriteInteger(u"ClassID", 0);
    w->WriteVersion(0);
    w->WriteString(u"Name", files[i].name);
    w->WriteInt64(u"Offset", files[i].offset);
    w->WriteInt64(u"Size", files[i].size);
    w->WriteInt64(u"ActualSize", files[i].actual);
    w->WriteInt64(u"Compression", files[i].style);
  }
  w->WriteListEnd();
}

void WriteEmptyList(TVirtualWriter* w) {
  TObjectList none;
  WriteObjectListToFiler(w, &none);
}

// An archive around `data` (from offset 12) with a root record written by `root`; the trailer
// offset is the true one unless given.
RawByteString Craft(const RawByteString& data, const std::function<void(TVirtualWriter*)>& root,
                    int64_t trailer = -1) {
  TStringStream s;
  s.WriteRaw("SFSv1.01");
  const uint32_t t = static_cast<uint32_t>(trailer >= 0 ? trailer : 12 + static_cast<int64_t>(data.size()));
  const uint8_t word[4] = {uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24)};
  s.WriteBuffer(word, 4);
  s.WriteRaw(data);
  s.WriteRaw(RawByteString(32, ' '));
  TBlockStringStream record;
  {
    TBinaryWriter w(&record, 16384);
    root(&w);
  }
  CompressStream(&record, &s);
  return s.DataString();
}

// A root holding the given file records and no directory.
std::function<void(TVirtualWriter*)> RootWithFiles(const std::vector<TRecord>& files) {
  return [files](TVirtualWriter* w) {
    w->WriteVersion(0);
    w->WriteString(u"Name", u"\\");
    WriteEmptyList(w);
    WriteFileRecords(w, files);
  };
}

// A root whose directory list (or file list) holds the one item, stored by the object-list writer.
std::function<void(TVirtualWriter*)> RootWithListItem(bool inFiles, TObject* item) {
  return [inFiles, item](TVirtualWriter* w) {
    w->WriteVersion(0);
    w->WriteString(u"Name", u"\\");
    TObjectList list;
    list.Add(item);
    if (inFiles) WriteEmptyList(w);
    WriteObjectListToFiler(w, &list);
    if (!inFiles) WriteEmptyList(w);
  };
}

}  // namespace

// Every style stores and reads back small, medium and large contents; csAutomatic is resolved
// and never recorded.
TEST(SFSObject, EveryStyleRoundTrips) {
  const RawByteString text = [] {
    RawByteString s;
    for (int i = 0; s.size() < 70000; ++i) s += "line " + std::to_string(i % 97) + " of a repeated text\n";
    return s;
  }();
  const std::vector<RawByteString> contents = {"", "x", RandomBytes(100, 1), text.substr(0, 5000), text,
                                               RandomBytes(40000, 2)};
  std::vector<TEntry> entries;
  for (int style = 0; style <= csLZMAexe; ++style)
    for (size_t i = 0; i < contents.size(); ++i)
      entries.push_back({u"s" + String(1, Char(u'0' + style)) + u"_" + String(1, Char(u'0' + i)), contents[i],
                         static_cast<TSFSCompressionStyle>(style)});
  const auto sfs = Open(Pack(entries, "ID", 0, "secret key"));
  sfs->SetCryptKey("secret key");
  for (const TEntry& e : entries) {
    TSFSFile* f = sfs->GetFile(e.path);
    ASSERT_NE(f, nullptr) << ToUTF8(e.path);
    EXPECT_EQ(f->Data(), e.data) << ToUTF8(e.path);
    EXPECT_EQ(f->ActualSize(), static_cast<int64_t>(e.data.size()));
    if (e.style == csAutomatic)
      EXPECT_TRUE(f->CompressionStyle() == csNoCompression || f->CompressionStyle() == csFastest);
    else
      EXPECT_EQ(f->CompressionStyle(), e.style) << ToUTF8(e.path);
  }
  EXPECT_TRUE(sfs->HasCryptedFiles());
}

// csAutomatic decides on a sample; styles 4 to 7 store small contents as deflate but record the
// style asked for.
TEST(SFSObject, StoredFormOfEachStyle) {
  struct Case { const char* what; RawByteString data; TSFSCompressionStyle style; TSFSCompressionStyle recorded;
                const char* tag; };
  const Case cases[] = {
      {"20 random bytes, automatic", RandomBytes(20, 7), csAutomatic, csNoCompression, nullptr},
      {"100 KiB of zeros, automatic", RawByteString(102400, '\0'), csAutomatic, csFastest, nullptr},
      {"100 bytes, UCL", RawByteString(100, 'a'), csUCL, csUCL, "DEF"},
      {"100 bytes, LZMA", RawByteString(100, 'a'), csLZMA, csLZMA, "DEF"},
      {"5000 bytes, UCL", RawByteString(5000, 'a'), csUCL, csUCL, "UCL"},
      {"5000 bytes, LZMA", RawByteString(5000, 'a'), csLZMA, csLZMA, "LZM"},
      {"5000 bytes, LZMA exe", RawByteString(5000, 'a'), csLZMAexe, csLZMAexe, "LZe"},
  };
  for (const Case& c : cases) {
    const RawByteString bytes = Pack({{u"f", c.data, c.style}});
    const auto sfs = Open(bytes);
    TSFSFile* f = sfs->GetFile(u"f");
    ASSERT_NE(f, nullptr) << c.what;
    EXPECT_EQ(f->CompressionStyle(), c.recorded) << c.what;
    EXPECT_EQ(f->Offset(), 12) << c.what;
    if (c.tag) {
      EXPECT_EQ(bytes.substr(12, 3), c.tag) << c.what;
    }
    if (c.recorded == csNoCompression) {
      EXPECT_EQ(bytes.substr(12, c.data.size()), c.data) << c.what;
    }
    EXPECT_EQ(f->Data(), c.data) << c.what;
  }
}

// The header, the trailer offset and the blank-padded ID, byte for byte; the ID reads back cut
// to 32 bytes and without trailing bytes below 33.
TEST(SFSObject, LayoutAndID) {
  const RawByteString bytes = Pack({{u"a", "abc", csNoCompression}}, "ICONS");
  EXPECT_EQ(bytes.substr(0, 8), "SFSv1.01");
  EXPECT_EQ(test::ToHex(bytes.substr(8, 4)), "0f000000");  // 12 + 3
  EXPECT_EQ(bytes.substr(12, 3), "abc");
  EXPECT_EQ(bytes.substr(15, 32), "ICONS" + RawByteString(27, ' '));

  struct Case { RawByteString id, stored, read; };
  const Case cases[] = {
      {RawByteString(40, 'x'), RawByteString(32, 'x'), RawByteString(32, 'x')},
      {"name \t\x01  ", RawByteString("name \t\x01  ") + RawByteString(23, ' '), "name"},
      {"", RawByteString(32, ' '), ""},
  };
  for (const Case& c : cases) {
    const RawByteString b = Pack({}, c.id);
    EXPECT_EQ(b.substr(12, 32), c.stored);
    EXPECT_EQ(Open(b)->IDString(), c.read);
  }
}

// An entry created and never filled is stored as an empty file: the archive opens and the entry
// reads as nothing, wherever it lies in the tree and in the order of writing. An archive whose
// writer left such an entry at offset 0 opens too.
TEST(SFSObject, EntriesNeverFilledReadAsEmpty) {
  TStringStream stream;
  {
    std::unique_ptr<TSFSObject> sfs(TSFSObject::CreateNew(&stream, 0));
    sfs->Root()->CreateFile(u"first");
    sfs->Root()->CreateFile(u"filled")->SetData("abc");
    sfs->Root()->CreateDirectory(u"d")->CreateFile(u"inner");
    TSFSFile* crypted = sfs->Root()->CreateFile(u"crypted");
    crypted->SetCompressionStyle(csCryptRC5);
    sfs->Root()->CreateFile(u"last");
    sfs->Close();
  }
  const auto sfs = Open(stream.DataString());
  EXPECT_EQ(sfs->GetFile(u"filled")->Data(), "abc");
  for (const char16_t* name : {u"first", u"d\\inner", u"crypted", u"last"}) {
    TSFSFile* f = sfs->GetFile(name);
    ASSERT_NE(f, nullptr) << ToUTF8(name);
    EXPECT_EQ(f->Data(), "") << ToUTF8(name);
    EXPECT_EQ(f->Size(), 0) << ToUTF8(name);
    EXPECT_EQ(f->ActualSize(), 0) << ToUTF8(name);
    EXPECT_EQ(f->CompressionStyle(), csNoCompression) << ToUTF8(name);
  }

  const auto old = Open(Craft("abc", RootWithFiles({{u"never", 0, 0, 0, csAutomatic}, {u"abc", 12, 3, 3, 0}})));
  EXPECT_EQ(old->GetFile(u"never")->Data(), "");
  EXPECT_EQ(old->GetFile(u"abc")->Data(), "abc");
}

// "SFSv1.00" stores names as Windows-1252 byte strings, "SFSv1.01" as texts; both read back.
TEST(SFSObject, NameForms) {
  const String name = U("caf\xC3\xA9");  // café
  for (const bool ansi : {false, true}) {
    const RawByteString bytes = Pack({{u"dir\\" + name, "x", csNoCompression}}, "ID",
                                     ansi ? SFSOptions({sfsooNonUnicode}) : 0);
    EXPECT_EQ(bytes.substr(0, 8), ansi ? "SFSv1.00" : "SFSv1.01");
    const auto sfs = Open(bytes);
    EXPECT_EQ(sfs->Options() != 0, ansi);
    ASSERT_EQ(sfs->Root()->DirectoryCount(), 1);
    EXPECT_EQ(sfs->Root()->Directories(0)->Files(0)->Name(), name);
    EXPECT_NE(sfs->GetFile(u"DIR/CAF\u00C9"), nullptr);
  }
}

TEST(SFSObject, RefusesUnknownSignatures) {
  for (const char* sig : {"SFSv1.02", "SFSv1.0", ""}) {
    RawByteString bytes = Pack({});
    bytes.replace(0, 8, sig);
    EXPECT_THROW(
        {
          try {
            Open(bytes);
          } catch (const ESFSInvalidFormat& e) {
            EXPECT_EQ(ToUTF8(e.Message), "Unsupported version") << sig;
            throw;
          }
        },
        ESFSInvalidFormat)
        << sig;
  }
}

// Path resolution: "/" = "\", names ignore case, "." and empty parts stay, ".." goes up and
// above the root gives nil.
TEST(SFSObject, Paths) {
  const auto sfs = Open(Pack({{u"icons\\small\\a.bmp", "A", csNoCompression},
                              {u"icons\\b.bmp", "B", csNoCompression},
                              {u"top", "T", csNoCompression}}));
  TSFSFile* a = sfs->GetFile(u"icons\\small\\a.bmp");
  ASSERT_NE(a, nullptr);
  struct Case { const char16_t* active; const char16_t* name; TSFSFile* expected; };
  const Case cases[] = {
      {u"", u"icons/small/a.bmp", a},
      {u"", u"ICONS\\Small\\A.BMP", a},
      {u"", u"icons\\.\\small\\\\a.bmp", a},
      {u"", u"..\\x", nullptr},
      {u"", u"..\\top", nullptr},
      {u"", u"a.bmp", nullptr},
      {u"icons\\small", u"a.bmp", a},
      {u"icons\\small", u"..\\small\\a.bmp", a},
      {u"icons\\small", u"\\icons\\small\\a.bmp", a},
      {u"icons", u"..\\top", sfs->Root()->FileByName(u"top")},
      {u"icons", u"missing\\a.bmp", nullptr},
  };
  for (const Case& c : cases) {
    sfs->SetActivePath(c.active);
    EXPECT_EQ(sfs->GetFile(c.name), c.expected) << ToUTF8(c.active) << " | " << ToUTF8(c.name);
    EXPECT_EQ(sfs->FileExists(c.name), c.expected != nullptr);
  }
  sfs->SetActivePath(u"icons\\small");
  EXPECT_EQ(ToUTF8(sfs->ActivePath()), "\\icons\\small");
  EXPECT_EQ(sfs->ActiveDirectory()->FullPath(), sfs->ActivePath());
  sfs->SetActivePath(u"");
  EXPECT_EQ(sfs->ActiveDirectory(), sfs->Root());
  EXPECT_EQ(sfs->ActivePath(), u"");
  EXPECT_EQ(MessageOf([&] { sfs->SetActivePath(u"nowhere"); }), "TSFSObject.SetActivePath : invalid path");
  EXPECT_EQ(sfs->ActiveDirectory(), sfs->Root());

  const auto other = Open(Pack({{u"icons\\b", "", csNoCompression}}));
  for (TSFSDirectory* bad : {static_cast<TSFSDirectory*>(nullptr), other->Root()->Directories(0)})
    EXPECT_EQ(MessageOf([&] { sfs->SetActiveDirectory(bad); }), "TSFSObject.SetActiveDirectory : Bad param");
  sfs->SetActiveDirectory(sfs->Root()->Directories(0));
  EXPECT_EQ(ToUTF8(sfs->ActivePath()), "\\icons");
}

// Wrong-mode access, unknown styles and freeing from outside raise their texts; the entry stays.
TEST(SFSObject, MisuseTexts) {
  TStringStream stream;
  std::unique_ptr<TSFSObject> writer(TSFSObject::CreateNew(&stream, 0));
  TSFSFile* f = writer->Root()->CreateFile(u"f");
  TSFSDirectory* d = writer->Root()->CreateDirectory(u"d");
  f->SetData("abc");
  EXPECT_EQ(MessageOf([&] { f->Data(); }), "TSFSFile.GetData : write only !");
  EXPECT_EQ(MessageOf([&] { f->Free(); }), "TSFSFile.Destroy: cannot be externally freed");
  EXPECT_EQ(MessageOf([&] { d->Free(); }), "TSFSDirectory.Destroy : cannot be externally freed");
  TSFSFile* g = writer->Root()->CreateFile(u"g");
  g->SetCompressionStyle(static_cast<TSFSCompressionStyle>(9));
  EXPECT_EQ(MessageOf([&] { g->SetData("x"); }), "TSFSFile.SetData : unknown compression style");
  writer->Close();
  writer.reset();

  const auto reader = Open(stream.DataString());
  EXPECT_EQ(MessageOf([&] { reader->GetFile(u"f")->SetData("x"); }), "TSFSFile.SetData : read only !");
  EXPECT_EQ(reader->Root()->FileCount(), 2);
  EXPECT_EQ(reader->GetFile(u"f")->Data(), "abc");
}

// The progress event sees the start and the end of every entry, and the framed stream's blocks.
TEST(SFSObject, ProgressEvents) {
  TStringStream stream;
  std::unique_ptr<TSFSObject> sfs(TSFSObject::CreateNew(&stream, 0));
  TSFSFile* f = sfs->Root()->CreateFile(u"big");
  f->SetCompressionStyle(csFastest);
  std::vector<std::array<int64_t, 3>> calls;
  TStringStream source(RawByteString(100000, 'z'));
  f->WriteFromStream(&source, [&](const String& name, int64_t size, int64_t done, int64_t packed) {
    EXPECT_EQ(name, u"big");
    EXPECT_EQ(size, 100000);
    calls.push_back({done, packed, 0});
  });
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front()[0], 0);
  EXPECT_EQ(calls.front()[1], 0);
  EXPECT_EQ(calls[1][0], 32768);
  EXPECT_EQ(calls.back()[0], 100000);
  EXPECT_EQ(calls.back()[1], f->Size());
}

// A wrong key fails with the framed stream's data-corrupt error; an empty key with RC5's own.
TEST(SFSObject, CryptedEntries) {
  const RawByteString bytes = Pack({{u"c", RandomBytes(3000, 5), csCryptRC5}}, "ID", 0, "right key");
  const auto sfs = Open(bytes);
  EXPECT_TRUE(sfs->HasCryptedFiles());
  sfs->SetCryptKey("wrong key");
  EXPECT_EQ(MessageOf([&] { sfs->GetFile(u"c")->Data(); }), "DeCompressStream : data corrupt, failed total size test !");
  sfs->SetCryptKey("");
  EXPECT_NE(MessageOf([&] { sfs->GetFile(u"c")->Data(); }).find("RC5: Key length must be between 1 and 256 bytes"),
            std::string::npos);
  sfs->SetCryptKey("right key");
  EXPECT_EQ(sfs->GetFile(u"c")->Data(), RandomBytes(3000, 5));
  EXPECT_FALSE(Open(Pack({{u"p", "x", csFastest}}))->HasCryptedFiles());
}

// Crafted archives are refused with an error naming what is wrong; nothing is read out of bounds
// and no stored integer becomes a reference (run under ASan).
TEST(SFSObject, RefusesCraftedArchives) {
  const RawByteString data = RawByteString(100, 'd');
  const auto files = [&](std::vector<TRecord> r) { return Craft(data, RootWithFiles(r)); };
  const char* const broken = " ObjectList detected a broken item persistence.";
  TIntegerList ints;  // a registered persistent class that is no entry
  TObject plain;      // no persistent object at all: stored as a raw value
  struct Case { const char* what; RawByteString archive; const char* message; };
  const Case cases[] = {
      {"trailer below 12", Craft(data, RootWithFiles({}), 11), "Invalid trailer offset 11"},
      {"trailer past the end", Craft(data, RootWithFiles({}), 100000), "Invalid trailer offset 100000"},
      {"offset below 12", files({{u"e", 4, 10, 10, 0}}), "Invalid entry \\e (offset 4, size 10, actual size 10)"},
      {"negative size", files({{u"e", 12, -1, 10, 0}}), "Invalid entry \\e (offset 12, size -1, actual size 10)"},
      {"negative actual size", files({{u"e", 12, 1, -5, 0}}), "Invalid entry \\e (offset 12, size 1, actual size -5)"},
      {"past the trailer", files({{u"ok", 12, 100, 100, 0}, {u"e", 13, 100, 100, 0}}),
       "Invalid entry \\e (offset 13, size 100, actual size 100)"},
      {"huge size", files({{u"e", 12, INT64_MAX, 1, 0}}), "Invalid entry \\e"},
      {"a directory in the file list",
       Craft(data,
             [](TVirtualWriter* w) {
               w->WriteVersion(0);
               w->WriteString(u"Name", u"\\");
               WriteEmptyList(w);
               w->WriteVersion(0);
               w->WriteListBegin(u"Items");
               w->WriteString(u"ClassName", u"TSFSDirectory");
               w->WriteVersion(0);
               w->WriteString(u"Name", u"x");
               WriteEmptyList(w);
               WriteEmptyList(w);
               w->WriteListEnd();
             }),
       broken},
      {"a foreign class in the directory list", Craft(data, RootWithListItem(false, &ints)), broken},
      {"a foreign class in the file list", Craft(data, RootWithListItem(true, &ints)), broken},
      {"a raw value", Craft(data, RootWithListItem(false, &plain)), broken},
      {"a nil", Craft(data, RootWithListItem(true, nullptr)), broken},
      {"directory version 1", Craft(data,
                                    [](TVirtualWriter* w) {
                                      w->WriteVersion(1);
                                      w->WriteString(u"Name", u"\\");
                                    }),
       "TSFSDirectory.ReadFromFiler : unknown archive version 1"},
      {"file version 3", Craft(data,
                               [](TVirtualWriter* w) {
                                 w->WriteVersion(0);
                                 w->WriteString(u"Name", u"\\");
                                 WriteEmptyList(w);
                                 w->WriteVersion(0);
                                 w->WriteListBegin(u"Items");
                                 w->WriteString(u"ClassName", u"TSFSFile");
                                 w->WriteVersion(3);
                                 w->WriteListEnd();
                               }),
       "TSFSFile.ReadFromFiler : unknown archive version 3"},
  };
  for (const Case& c : cases) {
    const std::string message = MessageOf([&] { Open(c.archive); });
    EXPECT_EQ(message.substr(0, std::strlen(c.message)), c.message) << c.what;
  }
}

// Entries whose stored form disagrees with their recorded size fail when read, before the
// decoder sizes anything by the stored total.
TEST(SFSObject, RefusesEntriesThatDisagreeWithTheirSize) {
  TStringStream src(RawByteString(1000, 'q')), framed;
  CompressStream(&src, &framed);
  const RawByteString f = framed.DataString();
  const int64_t n = static_cast<int64_t>(f.size());
  RawByteString hugeTotal = f;
  hugeTotal.replace(0, 4, "\xff\xff\xff\x7f");
  const RawByteString def = CompressString(RawByteString(200, 'q'), 0, cfDeflateBest);
  struct Case { const char* what; RawByteString data; TRecord record; const char* message; };
  const Case cases[] = {
      {"framed total above the size", f, {u"e", 12, n, 999, csFastest}, "DeCompressStream : data corrupt, failed total size test !"},
      {"framed total 2 GiB", hugeTotal, {u"e", 12, n, 1000, csFastest}, "DeCompressStream : data corrupt, failed total size test !"},
      {"framed total below the size", f, {u"e", 12, n, 1001, csFastest}, "DeCompressStream : data corrupt, failed total size test !"},
      {"framed stream cut short", f, {u"e", 12, n - 10, 1000, csFastest}, "Stream read error"},
      {"framed stream shorter than its total", "abc", {u"e", 12, 3, 1000, csFastest},
       "DeCompressStream : data corrupt, failed total size test !"},
      {"empty compressed string", "RAW", {u"e", 12, 3, 10, csUCL}, "Assertion failure (USFSObject, line 457)"},
      {"short compressed string", def, {u"e", 12, static_cast<int64_t>(def.size()), 201, csDeflate},
       "Assertion failure (USFSObject, line 457)"},
      {"automatic is never stored", "abc", {u"e", 12, 3, 3, csAutomatic}, "TSFSFile.GetData : unknown compression style"},
      {"unknown style", "abc", {u"e", 12, 3, 3, 300}, "TSFSFile.GetData : unknown compression style"},
  };
  for (const Case& c : cases) {
    const auto sfs = Open(Craft(c.data, RootWithFiles({c.record})));
    EXPECT_EQ(MessageOf([&] { sfs->GetFile(u"e")->Data(); }), c.message) << c.what;
  }
}

// The recorded size bounds the decoder: a compressed string that stands for more is a damaged
// entry, refused at that size; a bomb (4 GiB of deflate, 256 MiB of LZMA behind a recorded size
// of 10) costs no memory beyond what the archive holds.
TEST(SFSObject, EntriesLongerThanRecordedAreDamage) {
  const RawByteString def = CompressString(RawByteString(200, 'q'), 0, cfDeflateBest);
  const RawByteString lzm = CompressString(RawByteString(5000, 'q'), 0, cfLZMA);
  const RawByteString ucl = CompressString(RawByteString(5000, 'q'), 0, cfUCLBest);
  struct Case { const char* what; RawByteString data; int64_t recorded; const char* message; };
  const Case cases[] = {
      {"deflate, one byte more", def, 199, "DeCompressString : \"DEF\" data decodes to more than 199 bytes."},
      {"LZMA, one byte more", lzm, 4999, "DeCompressString : \"LZM\" data decodes to more than 4999 bytes."},
      {"UCL, one byte more", ucl, 4999, "DeCompressString : \"UCL\" data decodes to more than 4999 bytes."},
      {"deflate bomb", test::DeflateBomb(4096), 10, "DeCompressString : \"DEF\" data decodes to more than 10 bytes."},
      {"LZMA bomb", test::LZMABomb(256), 10, "DeCompressString : \"LZM\" data decodes to more than 10 bytes."},
  };
  for (const Case& c : cases) {
    const auto sfs = Open(Craft(c.data, RootWithFiles({{u"e", 12, static_cast<int64_t>(c.data.size()), c.recorded, csDeflate}})));
    test::ResetPeakRSS();
    const int64_t before = test::PeakRSS();
    EXPECT_EQ(MessageOf([&] { sfs->GetFile(u"e")->Data(); }), c.message) << c.what;
    if (!test::UnderAddressSanitizer()) {
      EXPECT_LT(test::PeakRSS() - before, 3 * static_cast<int64_t>(c.data.size()) + (16 << 20)) << c.what;
    }
  }
  // At its recorded size the same entry reads.
  const auto sfs = Open(Craft(def, RootWithFiles({{u"e", 12, static_cast<int64_t>(def.size()), 200, csDeflate}})));
  EXPECT_EQ(sfs->GetFile(u"e")->Data(), RawByteString(200, 'q'));
}

// A directory made while memory runs out is in the tree or freed, never half there (and nothing
// leaks under AddressSanitizer); the archive goes on and a second try makes it.
TEST(SFSObject, ADirectoryMadeWhileMemoryRunsOutIsInTheTreeOrFreed) {
  const String name = u"a directory with a long name";
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    TStringStream stream;
    std::unique_ptr<TSFSObject> sfs(TSFSObject::CreateNew(&stream, 0));
    bool refused = false, fired = false;
    {
      test::TAllocationFaults faults(k);
      try {
        sfs->Root()->CreateDirectory(name);
      } catch (const std::bad_alloc&) {
        refused = true;
      }
      fired = faults.Fired();
    }
    EXPECT_EQ(refused, fired);
    if (!fired) break;
    EXPECT_EQ(sfs->Root()->DirectoryByName(name), nullptr);
    EXPECT_EQ(sfs->Root()->DirectoryCount(), 0);
    sfs->Root()->CreateDirectory(name);
    sfs->Close();
    EXPECT_NE(Open(stream.DataString())->Root()->DirectoryByName(name), nullptr);
  }
}

// The trailer's offset is 32 bits: an archive whose end lies past 4 GiB (its stream moved on over
// a hole, as in a sparse file) is refused at the close, and its header keeps the offset it had
// rather than a wrong one.
TEST(SFSObject, AnArchivePast4GiBIsRefusedAtTheClose) {
  test::TTempDir dir;
  const std::string path = dir.File("large.sfs");
  {
    TFileStream file(UTF8Decode(path), fmCreate);
    std::unique_ptr<TSFSObject> sfs(TSFSObject::CreateNew(&file, 0));
    sfs->Root()->CreateFile(u"first")->SetData("one");
    file.Seek(int64_t{5} << 30, soBeginning);
    sfs->Root()->CreateFile(u"far")->SetData("two");
    EXPECT_EQ(MessageOf([&] { sfs->Close(); }), "SFS archive larger than 4 GiB");
    EXPECT_NO_THROW(sfs->Close()) << "closed once";
  }
  std::string head(12, ' ');
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
  std::fclose(f);
  EXPECT_EQ(head.substr(8), std::string(4, '\0')) << "no trailer offset written";
}

// Files: a missing one raises with its name; a written one opens by name; resources of the
// program open by (name, type) and no other module is looked at.
TEST(SFSObject, FilesAndResources) {
  test::TTempDir dir;
  const String missing = dir.FileW("missing.sfs");
  EXPECT_THROW(
      {
        try {
          TSFSObject sfs(missing);
        } catch (const ESFSFileDoesNotExist& e) {
          EXPECT_EQ(e.Message, missing);
          throw;
        }
      },
      ESFSFileDoesNotExist);
  const String name = dir.FileW("a.sfs");
  {
    std::unique_ptr<TSFSObject> sfs(TSFSObject::CreateNew(name, 0));
    sfs->Root()->CreateFile(u"x")->SetData("file bytes");
    // No Close: the destructor writes the trailer.
  }
  EXPECT_EQ(TSFSObject(name).GetFile(u"x")->Data(), "file bytes");

  const RawByteString bytes = Pack({{u"r", "resource bytes", csDeflate}});
  const TResourceItem items[] = {{"DATA", "SFS_TEST", bytes.data(), bytes.size()}};
  RegisterResources(items, 1);
  EXPECT_EQ(TSFSObject(u"sfs_test", u"data").GetFile(u"r")->Data(), "resource bytes");
  EXPECT_EQ(TSFSObject(TSFSObject::ProgramModule(), u"SFS_TEST", u"DATA").GetFile(u"r")->Data(), "resource bytes");
  EXPECT_THROW(TSFSObject(TSFSObject::ProgramModule() + 1, u"SFS_TEST", u"DATA"), ESFSFileDoesNotExist);
  UnRegisterResources(items);
  EXPECT_THROW(TSFSObject(u"SFS_TEST", u"DATA"), ESFSFileDoesNotExist);
}

// Four threads read every entry of one archive at once and all get the right bytes.
TEST(SFSObject, ConcurrentReads) {
  std::vector<TEntry> entries;
  for (int i = 0; i < 24; ++i)
    entries.push_back({u"f" + String(1, Char(u'a' + i)), RandomBytes(3000 + 500 * i, i),
                       static_cast<TSFSCompressionStyle>(i % 2 ? csFastest : (i % 3 ? csNoCompression : csDeflate))});
  const auto sfs = Open(Pack(entries));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (size_t i = 0; i < entries.size(); ++i) {
          const TEntry& e = entries[(i + t * 5) % entries.size()];
          if (sfs->GetFile(e.path)->Data() != e.data) ++wrong;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
