// The translation dictionaries, the resource lists and the SFS archive at every failure point:
// each load and save runs again and again with its 1st, 2nd, ... N-th system call failing (each
// errno class), each read or write cut short and each allocation refused. After every run: the
// error is of the road's class and names the file, the file that was there is byte for byte as it
// was (or the new one whole), nothing else is left, and a second try without the fault works.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Libraries/UCrashLogging.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UMultiLang.h"
#include "Libraries/UResList.h"
#include "Libraries/USFSObject.h"
#include "MultiLangTestSupport.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

const std::vector<int> kEveryErrno = {ENOSPC, EIO, EACCES, EROFS, EINTR, EAGAIN};

// A read or write cut short is continued: it never ends in an error.
void ExpectShortCountsGoThrough(const test::TSweepRun& run) {
  if (run.Kind == test::TFaultKind::ShortCount) {
    EXPECT_FALSE(run.Error) << run.ErrorText();
  }
}

// An error of the road: what a refused allocation raises, or an error naming `path`.
void ExpectItsError(const test::TSweepRun& run, const std::string& path) {
  if (run.Kind == test::TFaultKind::Allocation && run.OutOfMemory()) return;
  EXPECT_NE(run.ErrorText().find(path), std::string::npos) << "the file is not named: " << run.ErrorText();
}

// A dictionary file of the system's own layout with `count` translations, large enough that its
// read and write come in several pieces.
std::string DictionaryBytes(int count) {
  std::string bytes = "\xEF\xBB\xBFu0409\r\n";
  for (int i = 0; i < count; ++i) bytes += "Texte " + std::to_string(10000 + i) + "=Text " + std::to_string(i) + "\r\n";
  return bytes;
}

// The dictionary's open: every entry of the file, or an error naming it; never an empty
// dictionary over a file that is there (its write-back at exit would drop the translations).
TEST(SavedObjectsSweep, ADictionaryOpensWholeOrRaises) {
  test::TDictionaryFolder folder;
  const std::string path = folder.DictionaryFile("-0409.LAND");
  test::WriteFileBytes(path, DictionaryBytes(1500));
  int entries = -1;
  test::TSweepOptions options;
  options.Errnos = kEveryErrno;
  options.ShortCounts = true;
  options.Allocations = true;
  options.AllocationStride = 5;  // some 7,500 allocations with the entries (every 5th; the file has 1,500)
  options.CheckSecondTry = [&] { EXPECT_EQ(entries, 1500); };
  const test::TSweepSummary summary = test::SweepFailurePoints(
      [&] {
        entries = -1;
        TLanguageDictionary dictionary(UTF8Decode(path));
        dictionary.OpenFile();
        entries = dictionary.Data()->Count();
      },
      [&](const test::TSweepRun& run) {
        ExpectShortCountsGoThrough(run);
        if (!run.Error) {
          EXPECT_EQ(entries, 1500) << "opened without its file's entries";
          return;
        }
        ExpectItsError(run, path);
      },
      options);
  std::printf("dictionary open: %s\n", summary.ToString().c_str());
  EXPECT_TRUE(test::ReadFileBytes(path) == DictionaryBytes(1500));
}

// The save at exit (through the cache, as the shut-down writes it) of a dictionary that collected
// a text: the file as it was or the new one whole; a failed save leaves the copy in the per-user
// temporary folder, whole, and raises EMultiLang naming both (logged by the cache).
TEST(SavedObjectsSweep, ADictionarySaveLeavesTheOldFileOrTheNewOne) {
  test::TDictionaryFolder folder;
  const std::string path = folder.DictionaryFile("-0409.LAND");
  const std::string oldBytes = DictionaryBytes(1500);
  std::unique_ptr<TLanguageDictionary> dictionary;
  test::TSweepOptions options;
  // The save is SaveStringToFile's, swept with every errno class by the file layer's own sweep:
  // here a failure and an interruption, each run a synced save.
  options.Errnos = {ENOSPC, EINTR};
  options.ShortCounts = true;
  options.Allocations = true;
  options.AllocationStride = 25;  // some 3,000 allocations, each run a synced save (every 3rd was swept once)
  std::string newBytes;
  {
    test::WriteFileBytes(path, oldBytes);
    TLanguageDictionary d(UTF8Decode(path));
    d.OpenFile();
    d.SetReadOnly(false);
    d.Translate(u"Un texte nouveau");
    d.SaveFile(false);
    newBytes = test::ReadFileBytes(path);
  }
  const std::string copy = folder.UserTempDir() + "vt_core_tests-0409.LAND";
  options.Prepare = [&] {
    if (dictionary) dictionary->SetReadOnly(true);  // its destructor writes back what it collected
    dictionary.reset();
    test::WriteFileBytes(path, oldBytes);
    std::filesystem::remove(copy);
    dictionary = std::make_unique<TLanguageDictionary>(UTF8Decode(path));
    dictionary->OpenFile();
    dictionary->SetReadOnly(false);
    dictionary->Translate(u"Un texte nouveau");
  };
  const test::TFolderSnapshot before = [&] {
    options.Prepare();
    return test::SnapshotFolder(folder.Path());
  }();
  options.CheckSecondTry = [&] { EXPECT_TRUE(test::ReadFileBytes(path) == newBytes); };
  const test::TSweepSummary summary = test::SweepFailurePoints(
      [&] { dictionary->SaveFile(false); },
      [&](const test::TSweepRun& run) {
        ExpectShortCountsGoThrough(run);
        test::TFolderSnapshot now = test::SnapshotFolder(folder.Path());
        const std::string now8 = test::ReadFileBytes(path);
        if (!run.Error) {
          EXPECT_TRUE(now8 == newBytes);
          return;
        }
        EXPECT_TRUE(now8 == oldBytes) << "a failed save changed the dictionary";
        if (run.Kind == test::TFaultKind::Allocation && run.OutOfMemory()) return;
        // The copy, whole, when the error says it was made; else the copy's own error.
        if (run.ErrorAs<EMultiLang>()) {
          EXPECT_NE(run.ErrorText().find(path), std::string::npos) << run.ErrorText();
          EXPECT_TRUE(test::ReadFileBytes(copy) == newBytes);
          now.erase(std::filesystem::relative(copy, folder.Path()).string());
        } else {
          EXPECT_NE(run.ErrorText().find(copy), std::string::npos) << run.ErrorText();
        }
        EXPECT_EQ(test::CompareFolders(before, now), "");
      },
      options);
  std::printf("dictionary save: %s\n", summary.ToString().c_str());
}


// The archive's entries: "a" (deflated), "d\b" (LZRW1-KH) and "d\c" (stored), a few tens of KiB each.
const std::vector<std::pair<String, RawByteString>>& ArchiveEntries() {
  static const std::vector<std::pair<String, RawByteString>> entries = {
      {u"a", std::string(40000, 'a') + test::RandomBytes(3000, 1)},
      {u"b", std::string(30000, 'b') + test::RandomBytes(2000, 2)},
      {u"c", test::RandomBytes(20000, 3)},
  };
  return entries;
}

void WriteArchive(const String& fileName) {
  std::unique_ptr<TSFSObject> sfs(TSFSObject::CreateNew(fileName, 0));
  sfs->SetIDString("sweep");
  const TSFSCompressionStyle styles[] = {csDeflate, csFastest, csNoCompression};
  TSFSDirectory* d = sfs->Root()->CreateDirectory(u"d");
  for (size_t i = 0; i < ArchiveEntries().size(); ++i) {
    TSFSFile* f = (i == 0 ? sfs->Root() : d)->CreateFile(ArchiveEntries()[i].first);
    f->SetCompressionStyle(styles[i]);
    f->SetData(ArchiveEntries()[i].second);
  }
  sfs->Close();
}

// Lists the archive and reads every entry; true when all is there.
bool ReadArchive(const String& fileName) {
  TSFSObject sfs(fileName);
  TSFSDirectory* d = sfs.Root()->DirectoryByName(u"d");
  if (sfs.IDString().substr(0, 5) != "sweep" || !d || sfs.Root()->FileCount() != 1 || d->FileCount() != 2) return false;
  const TSFSFile* files[] = {sfs.Root()->Files(0), d->Files(0), d->Files(1)};
  for (size_t i = 0; i < ArchiveEntries().size(); ++i)
    if (files[i]->Name() != ArchiveEntries()[i].first || files[i]->Data() != ArchiveEntries()[i].second) return false;
  return true;
}

void SaveResourceList(const String& fileName, int count) {
  TStringRessourceList list;
  for (int i = 0; i < count; ++i)
    list.AddNamedRessource(u"res" + IntToStr(i), std::string(static_cast<size_t>(1000 + i), static_cast<char>('a' + i % 26)));
  list.SaveToFile(fileName);
}

bool LoadResourceList(const String& fileName, int count) {
  TStringRessourceList list;
  list.LoadFromFile(fileName);
  if (list.Count() != count) return false;
  for (int i = 0; i < count; ++i)
    if (list.DataFromName(u"res" + IntToStr(i)).size() != static_cast<size_t>(1000 + i)) return false;
  return true;
}

// The archive and the resource list, saved and read back. The archive's writer makes (or
// truncates) its file and writes its entries in sequence: after a failure only the error and the
// folder are checked, and the second try writes the same archive again. The resource list's save
// leaves the old file or the new one.
TEST(SavedObjectsSweep, ArchivesAndResourceListsSaveAndLoadWholeOrRaise) {
  struct TRoad {
    const char* What;
    std::function<void(const String&)> Save;
    std::function<bool(const String&)> Load;
    bool Replaces;  // the save leaves the old file when it fails
  };
  const std::vector<TRoad> roads = {
      {"SFS archive", WriteArchive, ReadArchive, false},
      {"resource list", [](const String& f) { SaveResourceList(f, 40); }, [](const String& f) { return LoadResourceList(f, 40); },
       true},
  };
  for (const TRoad& road : roads) {
    SCOPED_TRACE(road.What);
    test::TTempDir dir;
    const std::string path = dir.File("saved.bin");
    const String name = UTF8Decode(path);
    road.Save(name);
    const std::string newBytes = test::ReadFileBytes(path);
    const std::string oldBytes = "an older file";
    test::TSweepOptions options;
    // The resource list saves as every persistent object does (swept with every errno class by
    // the file layer's users' sweep): a failure and an interruption for its synced save.
    options.Errnos = road.Replaces ? std::vector<int>{EIO, EINTR} : kEveryErrno;
    options.ShortCounts = true;
    options.Allocations = true;
    options.AllocationStride = 3;
    options.Prepare = [&] {
      std::filesystem::remove(dir.File("saved.bak"));
      test::WriteFileBytes(path, oldBytes);
    };
    options.CheckSecondTry = [&] { EXPECT_TRUE(test::ReadFileBytes(path) == newBytes); };
    test::TSweepSummary summary = test::SweepFailurePoints(
        [&] { road.Save(name); },
        [&](const test::TSweepRun& run) {
          ExpectShortCountsGoThrough(run);
          std::filesystem::remove(dir.File("saved.bak"));  // the persistent objects' backup of the old file
          const test::TFolderSnapshot now = test::SnapshotFolder(dir.Path());
          EXPECT_EQ(now.size(), 1u) << test::CompareFolders({}, now);
          if (!run.Error) {
            EXPECT_TRUE(test::ReadFileBytes(path) == newBytes) << "went through with another file";
            return;
          }
          ExpectItsError(run, path);
          if (road.Replaces) {
            EXPECT_TRUE(test::ReadFileBytes(path) == oldBytes) << "the old file changed";
          }
        },
        options);
    std::printf("%s save: %s\n", road.What, summary.ToString().c_str());

    bool whole = false;
    options.Prepare = {};
    test::WriteFileBytes(path, newBytes);
    options.CheckSecondTry = [&] { EXPECT_TRUE(whole); };
    summary = test::SweepFailurePoints(
        [&] {
          whole = false;
          whole = road.Load(name);
        },
        [&](const test::TSweepRun& run) {
          ExpectShortCountsGoThrough(run);
          EXPECT_TRUE(test::ReadFileBytes(path) == newBytes) << "a load changed the file";
          if (!run.Error) {
            EXPECT_TRUE(whole) << "read without its entries";
            return;
          }
          ExpectItsError(run, path);
          EXPECT_EQ(run.ErrorAs<ESFSFileDoesNotExist>(), nullptr) << "the archive is there: " << run.ErrorText();
        },
        options);
    std::printf("%s load: %s\n", road.What, summary.ToString().c_str());
  }
}


// The error log's file sink appending one line, at the rotation size and below it: every failure
// is swallowed (the line is lost), and what stands afterwards is the old lines, then the new line
// whole or nothing of it; a rotation leaves the old file whole under its ".bak" name or not moved.
TEST(SavedObjectsSweep, TheErrorLogAppendsWholeLinesOrNone) {
  test::TTempDir dir;
  const std::string log = dir.File("error.log");
  const String savedPath = GetCrashLogFile();
  const int savedRotate = GetCrashLogRotateSizeMB();
  SetCrashLogFile(UTF8Decode(log), 1);
  SetClock([] { return EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 0); });  // the same line each run
  const String line = u"a line of the sweep " + String(200, u'x');
  for (const bool rotating : {false, true}) {
    SCOPED_TRACE(rotating ? "past the rotation size" : "below it");
    const std::string old = rotating ? std::string(2 * 1048576, 'o') + "\r\n" : std::string("old line\r\n");
    test::TSweepOptions options;
    options.Errnos = kEveryErrno;
    options.ShortCounts = true;
    options.Allocations = true;
    options.Prepare = [&] {
      for (const auto& e : std::filesystem::directory_iterator(dir.Path())) std::filesystem::remove(e.path());
      test::WriteFileBytes(log, old);
      ::chmod(log.c_str(), 0600);
    };
    // The folder's files, the moved one first (when there is one), and the moved one alone.
    auto contents = [&](std::string* moved) {
      std::string before, current;
      for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        (e.path().string() == log ? current : before) += test::ReadFileBytes(e.path().string());
      if (moved) *moved = before;
      return before + current;
    };
    options.Prepare();
    CrashLogFileSink(u"MSG", line, u"", {});
    const std::string added = contents(nullptr).substr(old.size());  // the line as the sink writes it
    const test::TSweepSummary summary = test::SweepFailurePoints(
        [&] { CrashLogFileSink(u"MSG", line, u"", {}); },
        [&](const test::TSweepRun& run) {
          EXPECT_FALSE(run.Error) << "the sink raised: " << run.ErrorText();
          std::string moved;
          const std::string all = contents(&moved);
          EXPECT_TRUE(all == old || all == old + added) << all.size() << " bytes in the folder, were " << old.size();
          if (!rotating) {
            EXPECT_TRUE(moved.empty());
          } else if (!moved.empty()) {
            EXPECT_TRUE(moved == old || moved == old + added) << "the moved file is not the old one";
          }
        },
        options);
    std::printf("error log (%s): %s\n", rotating ? "rotating" : "appending", summary.ToString().c_str());
  }
  SetClock(nullptr);
  SetCrashLogFile(savedPath, savedRotate);
}

}  // namespace
}  // namespace vt
