// The file layer's users at every failure point: each save, load and append of the core is run
// again and again with its 1st, 2nd, ... N-th system call failing (each errno class), each read or
// write cut short, and each allocation refused; after every run the file that was there is whole,
// no temporary file is left, the error names the file, and a second try without the fault works.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "Libraries/UCryptedIniFile.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/UStreams.h"
#include "Libraries/XClasses.h"
#include "Libraries/XLists.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

const std::vector<int> kEveryErrno = {ENOSPC, EIO, EACCES, EROFS, EINTR, EAGAIN};

class TSweptPoint : public TClipBoardAble {
  VT_CLASS(TSweptPoint, TClipBoardAble)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  String Name;
  int64_t X = 0;
  void WriteToFiler(TVirtualWriter* writer) override {
    writer->WriteVersion(1);
    writer->WriteString(u"Name", Name);
    writer->WriteInteger(u"X", X);
  }
  void ReadFromFiler(TVirtualReader* reader) override {
    if (reader->ReadVersion() != 1) RaiseFilerException(1);
    Name = reader->ReadString(u"Name");
    X = reader->ReadInteger(u"X");
  }
};
VT_IMPLEMENT_CLASS_CREATE(TSweptPoint, TClipBoardAble)

// A road of the table: how it saves `content` to `path`, and the class its errors come as.
struct TSaveRoad {
  const char* What;
  std::function<void(const String& path, const std::string& content)> Save;
  std::function<bool(const test::TSweepRun&)> IsItsError;
};

template <class E>
bool Is(const test::TSweepRun& run) {
  return run.ErrorAs<E>() != nullptr;
}

// The saves of the settings file, the string lists, the persistent objects and the files of bytes.
std::vector<TSaveRoad> SaveRoads() {
  return {
      {"SaveStringToFile", [](const String& p, const std::string& c) { SaveStringToFile(p, c); }, Is<EFileSave>},
      {"a string list's SaveToFile",
       [](const String& p, const std::string& c) {
         TXStringList lines;
         lines.SetTextStr(UTF8Decode(c));
         lines.SaveToFile(p);
       },
       Is<Exception>},
      {"a settings file's UpdateFile",
       [](const String& p, const std::string& c) {
         TCryptedIniFile ini(p);
         ini.WriteString(u"s", u"k", UTF8Decode(c));
         ini.UpdateFile();
       },
       Is<EOSError>},
      {"a persistent object's SaveToFile",
       [](const String& p, const std::string& c) {
         TSweptPoint point;
         point.Name = UTF8Decode(c);
         point.X = static_cast<int64_t>(c.size());
         point.SaveToFile(p);
       },
       Is<Exception>},
      {"a memory stream's SaveToFile",
       [](const String& p, const std::string& c) {
         TMemoryStream stream;
         stream.WriteRaw(c);
         stream.SaveToFile(p);
       },
       [](const test::TSweepRun& run) { return Is<EFCreateError>(run) || Is<EWriteError>(run); }},
  };
}

// Each save replaces an existing file at every failure point: the old content or the new, whole,
// and nothing else in the folder; the error is of the road's class and names the file.
TEST(FailurePoints, EverySaveLeavesTheOldFileOrTheNewOne) {
  for (const TSaveRoad& road : SaveRoads()) {
    SCOPED_TRACE(road.What);
    test::TTempDir dir;
    const std::string path = dir.File("data.dat");
    // The old and the new file as the road itself writes them.
    road.Save(UTF8Decode(path), "old content");
    const std::string oldBytes = test::ReadFileBytes(path);
    road.Save(UTF8Decode(path), std::string(70000, 'n') + "new");
    const std::string newBytes = test::ReadFileBytes(path);
    test::TSweepOptions options;
    options.Errnos = kEveryErrno;
    options.ShortCounts = true;
    options.Allocations = true;
    options.Prepare = [&] {
      ::unlink((dir.File("data.bak")).c_str());
      test::WriteFileBytes(path, oldBytes);
    };
    options.Prepare();
    const test::TFolderSnapshot before = test::SnapshotFolder(dir.Path());
    // The previous file becoming the backup is a step of the persistent objects' save: a backup
    // that holds the old content is no damage.
    auto withoutBackup = [&](test::TFolderSnapshot s) {
      if (s.count("data.bak") && s["data.bak"].Content == oldBytes) s.erase("data.bak");
      return s;
    };
    options.CheckSecondTry = [&] { EXPECT_EQ(test::ReadFileBytes(path), newBytes); };
    const test::TSweepSummary summary = test::SweepFailurePoints(
        [&] { road.Save(UTF8Decode(path), std::string(70000, 'n') + "new"); },
        [&](const test::TSweepRun& run) {
          const test::TFolderSnapshot now = withoutBackup(test::SnapshotFolder(dir.Path()));
          if (!run.Error) {
            EXPECT_EQ(test::ReadFileBytes(path), newBytes) << "went through: the new file, whole";
            EXPECT_EQ(now.size(), before.size()) << test::CompareFolders(before, now);
            return;
          }
          if (run.Kind == test::TFaultKind::Allocation) {
            EXPECT_TRUE(run.OutOfMemory() || road.IsItsError(run)) << run.ErrorText();
          } else {
            EXPECT_TRUE(road.IsItsError(run)) << "another class: " << run.ErrorText();
            EXPECT_NE(run.ErrorText().find(path), std::string::npos) << "the file is not named: " << run.ErrorText();
          }
          EXPECT_EQ(test::CompareFolders(before, now), "") << "failed: the folder as it was";
        },
        options);
    std::printf("%s: %s\n", road.What, summary.ToString().c_str());
  }
}

// Under a umask that takes every write bit away, a save that makes its file writes it whole (the
// file is its own, whatever mode the umask left it), and leaves nothing else; the next save finds
// a file that no one may write to and refuses it by name, keeping it. The umask is the process's:
// each save runs in a child of its own.
TEST(FailurePoints, SavesUnderAUmaskWithoutWriteBits) {
  std::vector<TSaveRoad> roads = SaveRoads();
  roads.push_back({"a file stream made with fmCreate",
                   [](const String& p, const std::string& c) {
                     TFileStream stream(p, fmCreate);
                     stream.WriteRaw(c);
                   },
                   nullptr});
  roads.push_back({"AppendStringToFile", [](const String& p, const std::string& c) { AppendStringToFile(p, c); },
                   nullptr});
  for (const mode_t mask : {mode_t{0277}, mode_t{0222}}) {
    for (const TSaveRoad& road : roads) {
      SCOPED_TRACE(std::string(road.What) + ", umask 0" + (mask == 0277 ? "277" : "222"));
      test::TTempDir dir;
      const std::string reference = dir.File("reference.dat");
      road.Save(UTF8Decode(reference), "saved content");
      const std::string expected = test::ReadFileBytes(reference);
      ASSERT_EQ(::unlink(reference.c_str()), 0);
      const std::string path = dir.File("data.dat");
      auto saveUnderMask = [&](const std::string& content) {
        return test::RunWithAlarm(10, [&] {
          ::umask(mask);
          road.Save(UTF8Decode(path), content);
        });
      };
      EXPECT_EQ(saveUnderMask("saved content"), "ok");
      EXPECT_EQ(test::ReadFileBytes(path), expected);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777 & mask, 0u) << "the umask applies to the new file";
      const test::TFolderSnapshot before = test::SnapshotFolder(dir.Path());
      EXPECT_EQ(before.size(), 1u) << "only the file saved";
      const std::string refused = saveUnderMask("another content");
      EXPECT_EQ(refused.rfind("raised: ", 0), 0u) << refused;
      EXPECT_NE(refused.find(path), std::string::npos) << "the file is not named: " << refused;
      EXPECT_EQ(test::CompareFolders(before, test::SnapshotFolder(dir.Path())), "") << "refused: the file as it was";
    }
  }
}

// A persistent object's save where the file system makes no hard links (linkat refused in every
// run): the file it replaces is moved aside as the backup instead, and put back when the save
// then fails. At every other failure point the file under its name is the old one or the new one,
// whole, the backup the old one or absent, and nothing else is left.
TEST(FailurePoints, APersistentObjectsSaveWithoutHardLinks) {
  test::TTempDir dir;
  const std::string path = dir.File("data.dat"), backup = dir.File("data.bak");
  auto save = [&](const std::string& name) {
    TSweptPoint point;
    point.Name = UTF8Decode(name);
    point.SaveToFile(UTF8Decode(path));
  };
  save("old");
  const std::string oldBytes = test::ReadFileBytes(path);
  save("new");
  const std::string newBytes = test::ReadFileBytes(path);
  test::TSweepOptions options;
  options.Errnos = kEveryErrno;
  options.Refused = {scLinkAt};
  options.Prepare = [&] {
    ::unlink(backup.c_str());
    test::WriteFileBytes(path, oldBytes);
  };
  options.CheckSecondTry = [&] {
    EXPECT_EQ(test::ReadFileBytes(path), newBytes);
  };
  const test::TSweepSummary summary = test::SweepFailurePoints([&] { save("new"); }, [&](const test::TSweepRun& run) {
    test::TFolderSnapshot now = test::SnapshotFolder(dir.Path());
    ASSERT_TRUE(now.count("data.dat")) << "the file is gone from its name";
    EXPECT_TRUE(now["data.dat"].Content == (run.Error ? oldBytes : newBytes));
    if (now.count("data.bak")) {
      EXPECT_TRUE(now["data.bak"].Content == oldBytes);
    }
    now.erase("data.bak");
    EXPECT_EQ(now.size(), 1u) << test::CompareFolders({}, now);
    if (run.Error) {
      EXPECT_NE(run.ErrorText().find(path), std::string::npos) << "the file is not named: " << run.ErrorText();
    }
  }, options);
  std::printf("persistent object without hard links: %s\n", summary.ToString().c_str());
}

// Each load at every failure point: the object holds what the file says, or the load raises an
// error naming the file; a load never takes a half-read file for the whole.
TEST(FailurePoints, EveryLoadReadsAllOrRaises) {
  test::TTempDir dir;
  const std::string path = dir.File("data.dat");
  const String name = UTF8Decode(path);
  const std::string text = std::string(70000, 'x') + "\r\nlast";
  struct TLoadRoad {
    const char* What;
    std::function<void()> Save;
    std::function<bool()> Load;  // true: it holds what was saved
    bool EmptyWhenUnopenable = false;  // a file that cannot be opened reads as empty, no error
  };
  const std::vector<TLoadRoad> roads = {
      {"LoadStringFromFile", [&] { SaveStringToFile(name, text); }, [&] { return LoadStringFromFile(name) == text; },
       true},
      {"a string list's LoadFromFile", [&] { SaveStringToFile(name, text); },
       [&] {
         TXStringList lines;
         lines.LoadFromFile(name);
         return lines.Count() == 2 && lines.Get(1) == u"last";
       }},
      {"a settings file",
       [&] {
         TCryptedIniFile ini(name);
         ini.WriteString(u"s", u"k", UTF8Decode(text.substr(0, 70000)));
         ini.UpdateFile();
       },
       [&] { return TCryptedIniFile(name).ReadString(u"s", u"k", u"").size() == 70000; }},
      {"a persistent object's LoadFromFile",
       [&] {
         TSweptPoint point;
         point.Name = UTF8Decode(text);
         point.SaveToFile(name);
       },
       [&] {
         TSweptPoint point;
         point.LoadFromFile(name);
         return point.Name == UTF8Decode(text);
       }},
  };
  for (const TLoadRoad& road : roads) {
    SCOPED_TRACE(road.What);
    road.Save();
    bool whole = false;
    test::TSweepOptions options;
    options.Errnos = kEveryErrno;
    options.ShortCounts = true;
    options.Allocations = true;
    options.CheckSecondTry = [&] { EXPECT_TRUE(whole); };
    const test::TSweepSummary summary = test::SweepFailurePoints(
        [&] { whole = road.Load(); },
        [&](const test::TSweepRun& run) {
          if (!run.Error) {
            if (road.EmptyWhenUnopenable && run.Call.starts_with("open(")) return;
            EXPECT_TRUE(whole) << "went through with a part of the file";
            return;
          }
          if (run.Kind == test::TFaultKind::Allocation) return;
          EXPECT_NE(run.ErrorText().find(path), std::string::npos) << "the file is not named: " << run.ErrorText();
        },
        options);
    std::printf("%s: %s\n", road.What, summary.ToString().c_str());
  }
}

// Filling the objects that are then saved, with each allocation refused: the object stays whole
// and usable, and nothing is lost or leaked (the leaks show in the AddressSanitizer build).
TEST(FailurePoints, FillingAnObjectSurvivesARefusedAllocation) {
  test::TTempDir dir;
  const String name = dir.FileW("s.ini");
  SaveStringToFile(name, "[a]\r\nk=1\r\n");
  struct TFillRoad {
    const char* What;
    std::function<void()> Fill;
  };
  TCryptedIniFile ini(name);
  TBlockBufferedStream blocks(16384);
  TXStringList source;
  source.SetTextStr(u"[x]\r\na=1\r\n[y]\r\nb=2\r\n");
  int section = 0;
  const std::vector<TFillRoad> roads = {
      {"WriteString of a new section", [&] { ini.WriteString(u"new" + UTF8Decode(std::to_string(section++)), u"k", u"v"); }},
      {"SetStrings", [&] { ini.SetStrings(&source); }},
      {"a block stream growing", [&] { blocks.SetSize(blocks.Size() + 3 * 16384); }},
  };
  for (const TFillRoad& road : roads) {
    SCOPED_TRACE(road.What);
    test::TSweepOptions options;
    options.Errnos = {};
    options.Allocations = true;
    const test::TSweepSummary summary = test::SweepFailurePoints(
        road.Fill, [&](const test::TSweepRun& run) {
          if (run.Error) {
            EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
          }
        },
        options);
    std::printf("%s: %s\n", road.What, summary.ToString().c_str());
  }
  ini.UpdateFile();
  EXPECT_EQ(TCryptedIniFile(name).ReadString(u"y", u"b", u""), u"2");
}

}  // namespace
}  // namespace vt
