#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "Libraries/UFileUtils.h"
#include "Libraries/UStreams.h"
#include "Libraries/XClasses.h"
#include "Libraries/XLists.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/Clipboard.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

using namespace vt;

namespace {

// A small persistent class: version 1, a name and a number.
class TTestPoint : public TClipBoardAble {
  VT_CLASS(TTestPoint, TClipBoardAble)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  String Name;
  int64_t X = 0;
  bool FailWriting = false;

  void WriteToFiler(TVirtualWriter* writer) override {
    writer->WriteVersion(1);
    writer->WriteString(u"Name", Name);
    if (FailWriting) throw EWriteError(u"disk full");
    writer->WriteInteger(u"X", X);
  }
  void ReadFromFiler(TVirtualReader* reader) override {
    const int64_t version = reader->ReadVersion();
    if (version != 1) RaiseFilerException(version);
    Name = reader->ReadString(u"Name");
    X = reader->ReadInteger(u"X");
  }
};
VT_IMPLEMENT_CLASS_CREATE(TTestPoint, TClipBoardAble)

class TTestPoint3D : public TTestPoint {
  VT_CLASS(TTestPoint3D, TTestPoint)
};
VT_IMPLEMENT_CLASS_CREATE(TTestPoint3D, TTestPoint)

// A class whose files carry a header of their own.
class THeaderedPoint : public TTestPoint {
  VT_CLASS(THeaderedPoint, TTestPoint)
 public:
  RawByteString FileFormatIDHeader() const override { return "HDR"; }
};
VT_IMPLEMENT_CLASS_CREATE(THeaderedPoint, TTestPoint)

// A class whose files are compressed (the framed stream compression) behind its header.
class TCompressedPoint : public TTestPoint {
  VT_CLASS(TCompressedPoint, TTestPoint)
 public:
  bool UseCompressionForFiles() const override { return true; }
  RawByteString FileFormatIDHeader() const override { return "CMP"; }
};
VT_IMPLEMENT_CLASS_CREATE(TCompressedPoint, TTestPoint)

template <class E, class F>
String ErrorOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message;
  }
  return u"(no error)";
}

TTestPoint Point(const String& name, int64_t x) {
  TTestPoint p;
  p.Name = name;
  p.X = x;
  return p;
}

}  // namespace

TEST(TVirtualConstructedObject, AssignByRoundTripWithClassChecks) {
  TTestPoint a = Point(u"a", 7);
  TTestPoint b;
  b.Assign(&a);
  EXPECT_EQ(b.Name, u"a");
  EXPECT_EQ(b.X, 7);
  b.Assign(&b);  // itself: nothing
  EXPECT_EQ(b.X, 7);
  TTestPoint3D sub;
  EXPECT_EQ(ErrorOf<EConvertError>([&] { b.Assign(nullptr); }), u"TTestPoint.Assign: got a nil!");
  EXPECT_EQ(ErrorOf<EConvertError>([&] { b.Assign(&sub); }), u"TTestPoint.Assign: got wrong class type : TTestPoint3D!");
  EXPECT_EQ(ErrorOf<EConvertError>([&] { sub.Assign(&b); }), u"TTestPoint3D.Assign: got wrong class type : TTestPoint!");
  EXPECT_EQ(b.X, 7);

  std::unique_ptr<TLoadSaveAble> clone(a.CreateClone());
  EXPECT_EQ(clone->ClassName(), u"TTestPoint");
  EXPECT_EQ(static_cast<TTestPoint*>(clone.get())->Name, u"a");
  EXPECT_EQ(CloneConstructedObject(nullptr), nullptr);
  std::unique_ptr<TVirtualConstructedObject> clone2(CloneConstructedObject(&sub));
  EXPECT_EQ(clone2->ClassName(), u"TTestPoint3D");

  TTestPoint c;
  c.AssignIRWA(&a);
  EXPECT_EQ(c.Name, u"a");
  EXPECT_EQ(a.ClassNameUTF8(), "TTestPoint");
}

// A class without a virtual constructor, and one whose metadata builds an object of another
// class: neither can be cloned, and the refusal leaks nothing.
class TNoFactoryPoint : public TTestPoint {
  VT_CLASS(TNoFactoryPoint, TTestPoint)
};
VT_IMPLEMENT_CLASS(TNoFactoryPoint, TTestPoint)

struct TCountedObject : TObject {
  TCountedObject() { ++Live; }
  ~TCountedObject() override { --Live; }
  static inline int Live = 0;
};

class TMislabelledPoint : public TTestPoint {
 public:
  static TClass StaticClass() {
    static const TClassInfo info{u"TMislabelledPoint", TTestPoint::StaticClass(),
                                 []() -> TObject* { return new TCountedObject(); }};
    return &info;
  }
  TClass ClassType() const override { return StaticClass(); }
};

// Something that reads and writes itself through a filer but is no persistent object.
class TNotPersistent : public TObject, public IReadWriteAble {
 public:
  TObject* GetSelf() override { return this; }
  void WriteToFiler(TVirtualWriter*) override {}
  void ReadFromFiler(TVirtualReader*) override {}
  void WriteToFiler(StringView, TVirtualWriter*) override {}
  void ReadFromFiler(StringView, TVirtualReader*) override {}
  void AssignIRWA(IReadWriteAble*) override {}
};

TEST(TVirtualConstructedObject, ClonesAndAssignsOnlyWhatTheClassesAllow) {
  TNoFactoryPoint noFactory;
  EXPECT_EQ(ErrorOf<EAssertionFailed>([&] { delete noFactory.CreateClone(); }).find(u"Class TNoFactoryPoint has no virtual constructor"), 0u);
  TMislabelledPoint mislabelled;
  EXPECT_EQ(ErrorOf<EAssertionFailed>([&] { delete mislabelled.CreateClone(); }).find(u"Assertion failure"), 0u);
  EXPECT_THROW(delete CloneConstructedObject(&mislabelled), EAssertionFailed);
  EXPECT_EQ(TCountedObject::Live, 0) << "the object built by the wrong factory was not freed";

  TTestPoint target = Point(u"kept", 3);
  TNotPersistent other;
  EXPECT_EQ(ErrorOf<EInvalidCast>([&] { target.AssignIRWA(&other); }), u"Invalid class typecast");
  EXPECT_EQ(target.Name, u"kept");
  EXPECT_EQ(target.X, 3);
}

TEST(TLoadSaveAble, StringsAndStreams) {
  TTestPoint a = Point(u"é", 300);
  const RawByteString bytes = a.SaveToString();
  EXPECT_EQ(test::ToHex(bytes), test::ToHex(test::Hex("02 01 12 01 00 00 00 E9 00 03 2C 01")));
  TTestPoint b = Point(u"keep", 1);
  b.LoadFromString("");  // nothing
  EXPECT_EQ(b.Name, u"keep");
  b.LoadFromString(bytes);
  EXPECT_EQ(b.X, 300);
  EXPECT_EQ(ErrorOf<EFilerException>([&] { b.LoadFromString(test::Hex("02 02")); }),
            u"TTestPoint.ReadFromFiler : unknown archive version 2");

  TBlockStringStream stream;
  stream.WriteBytes("xy");
  a.SaveToStream(&stream);  // at the current position, not rewound
  EXPECT_EQ(stream.ToRawByteString(), "xy" + bytes);
  stream.Seek(2, soBeginning);
  TTestPoint c;
  c.LoadFromStream(&stream);
  EXPECT_EQ(c.Name, u"é");
  EXPECT_EQ(stream.Position(), stream.Size());
}

namespace {

// Runs a block with the working directory changed (names of 3 characters need a relative path).
struct TChangeDir {
  explicit TChangeDir(const std::string& dir) : FOld(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~TChangeDir() { std::filesystem::current_path(FOld); }
  std::filesystem::path FOld;
};

std::vector<std::string> Files(const test::TTempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The temporary file takes the first free ".$n"; the previous file becomes the backup, ".bak" in
// place of a three-letter extension (an older backup is replaced).
TEST(TLoadSaveAble, SaveToFileKeepsABackup) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("data.xyz.$0"), "someone else's");
  test::WriteFileBytes(dir.File("data.bak"), "old backup");
  Point(u"v1", 1).SaveToFile(dir.FileW("data.xyz"));
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"data.bak", "data.xyz", "data.xyz.$0"}));
  EXPECT_EQ(test::ReadFileBytes(dir.File("data.bak")), "old backup");  // no previous file yet
  Point(u"v2", 2).SaveToFile(dir.FileW("data.xyz"));
  TTestPoint back;
  back.LoadFromFile(dir.FileW("data.xyz"));
  EXPECT_EQ(back.Name, u"v2");
  back.LoadFromFile(dir.FileW("data.bak"));
  EXPECT_EQ(back.Name, u"v1");
  EXPECT_EQ(test::ReadFileBytes(dir.File("data.xyz.$0")), "someone else's");

  struct Case {
    const char* target;
    const char* backup;
  };
  const Case cases[] = {{"lines.dat", "lines.bak"}, {"READ", "READ.bak"}, {"abc", "abc.bak"}, {"a.b", "a.b.bak"}};
  TChangeDir cd(dir.Path());
  for (const auto& c : cases) {
    Point(u"1", 1).SaveToFile(UTF8Decode(c.target));
    Point(u"2", 2).SaveToFile(UTF8Decode(c.target));
    EXPECT_TRUE(test::FileExistsAt(dir.File(c.backup))) << c.target;
    EXPECT_FALSE(test::FileExistsAt(dir.File(std::string(c.target) + ".$0"))) << c.target;
  }
}

// A save failed at any of its calls leaves the previous file as it was and no ".$n" file; after a
// save that went through, the previous file is the backup. A second save without a fault works.
TEST(TLoadSaveAble, SaveToFileFailedAtAnyCallKeepsThePreviousFile) {
  test::TTempDir dir;
  const String target = dir.FileW("points.dat");
  Point(u"old", 1).SaveToFile(target);
  const std::string oldContent = test::ReadFileBytes(dir.File("points.dat"));
  test::TSweepOptions options;
  options.Errnos = {EIO, ENOSPC, EACCES, EPERM};
  options.Prepare = [&] {
    std::filesystem::remove(dir.File("points.bak"));
    test::WriteFileBytes(dir.File("points.dat"), oldContent);
    test::WriteFileBytes(dir.File("points.bak"), "older");
  };
  options.Prepare();
  const test::TFolderSnapshot before = test::SnapshotFolder(dir.Path());
  const test::TSweepSummary summary = test::SweepFailurePoints(
      [&] { Point(u"new", 2).SaveToFile(target); },
      [&](const test::TSweepRun& run) {
        TTestPoint back;
        back.LoadFromFile(target);
        if (!run.Error) {
          EXPECT_EQ(back.Name, u"new");
          EXPECT_EQ(test::ReadFileBytes(dir.File("points.bak")), oldContent) << "the previous file is the backup";
        } else {
          EXPECT_NE(run.ErrorText().find("points.dat"), std::string::npos) << run.ErrorText();
          EXPECT_EQ(test::ReadFileBytes(dir.File("points.dat")), oldContent);
        }
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
          EXPECT_EQ(e.path().filename().string().find(".$"), std::string::npos) << e.path();
        EXPECT_LE(test::SnapshotFolder(dir.Path()).size(), before.size());
      },
      options);
  EXPECT_GT(summary.Calls, 5) << summary.ToString();
}

// Another user swapping a folder of the path for their link to a folder of root's (a sticky folder
// everyone may write to) while root saves an object: neither the file, its backup nor a ".$n"
// file ever lands in the folder the link names.
TEST(TLoadSaveAble, SaveToFileStaysInItsFolderWhileThePathIsSwapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  test::TTempDir dir;
  const std::string shared = dir.File("shared"), work = shared + "/work", decoy = shared + "/decoy";
  std::filesystem::create_directory(dir.File("private"));
  test::WriteFileBytes(dir.File("private/p.dat"), "precious");
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::filesystem::create_directory(work);
  std::filesystem::create_symlink(dir.File("private"), decoy);
  ASSERT_EQ(::lchown(decoy.c_str(), 65534, 0), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed))
      ::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
  });
  int saved = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int n = 0; n < 5000 && std::chrono::steady_clock::now() < deadline; ++n) {
    try {
      Point(u"n", n).SaveToFile(UTF8Decode(work + "/p.dat"));
      ++saved;
    } catch (const Exception&) {
      // refused: the path led through the other user's link at that moment
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(saved, 0);
  EXPECT_EQ(test::ReadFileBytes(dir.File("private/p.dat")), "precious");
  EXPECT_EQ(test::SnapshotFolder(dir.File("private")).size(), 1u) << "nothing written beside root's file";
}

// A failing rename or a failing writer leaves the previous file in place and no temporary file.
TEST(TLoadSaveAble, FailedSaveLeavesThePreviousFile) {
  test::TTempDir dir;
  const String target = dir.FileW("points.dat");
  Point(u"old", 1).SaveToFile(target);
  const std::string before = test::ReadFileBytes(dir.File("points.dat"));

  String message;
  {
    test::TSysCallPlan failingMove;
    failingMove.Kinds = {scRenameAt};
    failingMove.FailAt = 1;
    test::TSysCallFaults faults(failingMove);
    message = ErrorOf<EFilerException>([&] { Point(u"new", 2).SaveToFile(target); });
  }
  EXPECT_EQ(message, u"Unable to save to file \"" + target + u"\"");
  EXPECT_EQ(test::ReadFileBytes(dir.File("points.dat")), before);
  EXPECT_FALSE(test::FileExistsAt(dir.File("points.dat.$0")));

  // The temporary name that was refused is the one named: ".$0" is someone else's, ".$1" fails.
  test::WriteFileBytes(dir.File("points.dat.$0"), "someone else's");
  bool named = false;
  for (int k = 1; k < 20 && !named; ++k) {
    test::TSysCallPlan failingCreate;
    failingCreate.Kinds = {scOpenAt};
    failingCreate.FailAt = k;
    failingCreate.Errno = ENOSPC;
    test::TSysCallFaults faults(failingCreate);
    message = ErrorOf<EFCreateError>([&] { Point(u"new", 2).SaveToFile(target); });
    test::WriteFileBytes(dir.File("points.dat"), before);  // a failure the save absorbed let it through
    if (faults.FiredCall().find("points.dat.$1") == std::string::npos) continue;
    named = true;
    EXPECT_EQ(message, u"Cannot create file \"" + target + u".$1\". " + SysErrorMessage(ENOSPC));
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(test::ReadFileBytes(dir.File("points.dat")), before);
  ASSERT_EQ(::unlink(dir.File("points.dat.$0").c_str()), 0);

  TTestPoint failing = Point(u"new", 3);
  failing.FailWriting = true;
  EXPECT_THROW(failing.SaveToFile(target), EWriteError);
  EXPECT_EQ(test::ReadFileBytes(dir.File("points.dat")), before);
  EXPECT_FALSE(test::FileExistsAt(dir.File("points.dat.$0")));
}

// The replaced target must be a regular file, reached through a symbolic link or not (the link
// stays, the file it names is replaced and backed up beside itself): anything else at the path is
// refused and left as it was, with no temporary file or backup made beside it.
TEST(TLoadSaveAble, SaveToFileRefusesTargetsThatAreNotRegularFiles) {
  test::TTempDir dir;
  for (const auto& p : test::MakeSpecialPaths(dir)) {
    const std::string before = test::DescribePath(p.Path);
    if (p.FollowedBySaves) {
      Point(u"new", 2).SaveToFile(UTF8Decode(p.Path));
      EXPECT_TRUE(std::filesystem::is_symlink(p.Path)) << p.What;
      EXPECT_EQ(test::ReadFileBytes(dir.File("link-target.bak")), "the link's file") << p.What;
      TTestPoint back;
      back.LoadFromFile(UTF8Decode(p.Path));
      EXPECT_EQ(back.Name, u"new") << p.What;
      continue;
    }
    const String message = ErrorOf<EFileSave>([&] { Point(u"new", 2).SaveToFile(UTF8Decode(p.Path)); });
    EXPECT_EQ(message, u"Couldn't save \"" + UTF8Decode(p.Path) + u"\": " + UTF8Decode(p.SaveRefusal)) << p.What;
    EXPECT_EQ(test::DescribePath(p.Path), before) << p.What;
    EXPECT_FALSE(test::FileExistsAt(p.Path + ".$0")) << p.What;
  }
}

// What is not a regular file is refused at once by every load and append (a FIFO without its
// other end used to block the open forever), and a read-only file by every writer, root too;
// the file stays as it was.
TEST(TLoadSaveAble, LoadsAndAppendsRefuseWhatTheyMustNotOpen) {
  test::TTempDir dir;
  const std::string fifo = dir.File("pipe"), readOnly = dir.File("read-only");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::WriteFileBytes(readOnly, "kept");
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  const String notRegular = u"It is not a regular file", denied = SysErrorMessage(EACCES);
  const struct {
    const char* What;
    const std::string& Path;
    std::function<void(const String&)> Road;
    const String& Why;
  } cases[] = {
      {"LoadFromFile of a FIFO", fifo, [](const String& n) { TTestPoint().LoadFromFile(n); }, notRegular},
      {"AppendStringToFile to a FIFO", fifo, [](const String& n) { AppendStringToFile(n, "line"); }, notRegular},
      {"a stream reading a FIFO", fifo, [](const String& n) { TFileStream(n, fmOpenRead); }, notRegular},
      {"a stream writing a FIFO", fifo, [](const String& n) { TFileStream(n, fmOpenWrite); }, notRegular},
      {"AppendStringToFile to a read-only file", readOnly, [](const String& n) { AppendStringToFile(n, "line"); }, denied},
      {"a stream writing a read-only file", readOnly, [](const String& n) { TFileStream(n, fmOpenReadWrite); }, denied},
      {"a stream creating a read-only file", readOnly, [](const String& n) { TFileStream(n, fmCreate); }, denied},
  };
  for (const auto& c : cases) {
    const std::string answer = test::RunWithAlarm(10, [&] { c.Road(UTF8Decode(c.Path)); });
    EXPECT_TRUE(answer.starts_with("raised: ")) << c.What << ": " << answer;
    EXPECT_NE(answer.find(c.Path), std::string::npos) << c.What << ": " << answer;
    EXPECT_NE(answer.find(UTF8Encode(c.Why)), std::string::npos) << c.What << ": " << answer;
  }
  EXPECT_EQ(test::ReadFileBytes(readOnly), "kept");
}

TEST(TLoadSaveAble, LoadFromFileMissingOrWithHeader) {
  test::TTempDir dir;
  TTestPoint p = Point(u"same", 5);
  p.LoadFromFile(dir.FileW("missing.dat"));
  EXPECT_EQ(p.Name, u"same");
  // A dangling link names a file that does not exist either.
  std::filesystem::create_symlink(dir.File("nowhere.dat"), dir.File("dangling.dat"));
  p.LoadFromFile(dir.FileW("dangling.dat"));
  EXPECT_EQ(p.Name, u"same");

  THeaderedPoint h;
  h.Name = String(1, u'h');  // (not a literal: gcc 12 misreads that under ASan)
  h.SaveToFile(dir.FileW("h.dat"));
  EXPECT_EQ(test::ReadFileBytes(dir.File("h.dat")).substr(0, 6), "HDRHDR");  // twice before plain data
  THeaderedPoint back;
  back.LoadFromFile(dir.FileW("h.dat"));
  EXPECT_EQ(back.Name, u"h");
  test::WriteFileBytes(dir.File("bad.dat"), "HDRXXX\x02\x01");
  EXPECT_EQ(ErrorOf<Exception>([&] { back.LoadFromFile(dir.FileW("bad.dat")); }), u"Invalid File IDHeader");
  test::WriteFileBytes(dir.File("short.dat"), "HD");
  EXPECT_EQ(ErrorOf<Exception>([&] { back.LoadFromFile(dir.FileW("short.dat")); }), u"Invalid File IDHeader");
  EXPECT_EQ(back.Name, u"h");
}

// Compressed files carry the header once, then the framed stream; they read back.
TEST(TLoadSaveAble, CompressedFiles) {
  test::TTempDir dir;
  TCompressedPoint c;
  c.Name = String(2000, u'z');
  c.X = 77;
  c.SaveToFile(dir.FileW("c.dat"));
  const std::string bytes = test::ReadFileBytes(dir.File("c.dat"));
  EXPECT_EQ(bytes.substr(0, 3), "CMP");
  EXPECT_NE(bytes.substr(3, 3), "CMP");
  EXPECT_LT(bytes.size(), 1000u);
  TCompressedPoint back;
  back.LoadFromFile(dir.FileW("c.dat"));
  EXPECT_EQ(back.Name, c.Name);
  EXPECT_EQ(back.X, 77);
  test::WriteFileBytes(dir.File("cut.dat"), bytes.substr(0, bytes.size() / 2));
  EXPECT_THROW(back.LoadFromFile(dir.FileW("cut.dat")), Exception);
  EXPECT_EQ(back.X, 77);
}

namespace {

// A clipboard that refuses to open, as when another program holds it.
class TBusyClipboard : public IClipboardPort {
 public:
  bool Open() override { return false; }
  void Close() override {}
  void Clear() override {}
  void SetText(const String&) override {}
  void SetData(unsigned, const RawByteString&) override {}
  bool GetData(unsigned, RawByteString&) override { return false; }
};

// A clipboard whose read fails (a broken connection to the system's clipboard); it counts what
// stays open.
class TFailingClipboard : public IClipboardPort {
 public:
  bool Open() override {
    ++OpenCount;
    return true;
  }
  void Close() override { --OpenCount; }
  void Clear() override {}
  void SetText(const String&) override {}
  void SetData(unsigned, const RawByteString&) override {}
  bool GetData(unsigned, RawByteString&) override { throw EOSError(EIO, u"clipboard read failed"); }
  int OpenCount = 0;
};

}  // namespace

// A paste whose read raises hands the error on and closes the clipboard it opened.
TEST(TClipBoardAble, AFailedReadClosesTheClipboard) {
  TFailingClipboard failing;
  SetClipboardPort(&failing);
  TTestPoint target = Point(u"kept", 3);
  EXPECT_THROW(target.PasteFromClipBoard(), EOSError);
  SetClipboardPort(nullptr);
  EXPECT_EQ(failing.OpenCount, 0);
  EXPECT_EQ(target.Name, u"kept");
}

TEST(TClipBoardAble, CopyPasteAndCut) {
  TObjectList list;
  EXPECT_EQ(list.GetClipBoardFormatName(), u"CF_TObjectList");
  EXPECT_EQ(list.GetClipBoardFormat(), RegisterClipboardFormat(u"CF_TObjectList"));
  EXPECT_EQ(ClipboardFormatName(list.GetClipBoardFormat()), u"CF_TObjectList");

  TTestPoint a = Point(u"clip", 9);
  a.CopyToClipBoard();
  TTestPoint b;
  b.PasteFromClipBoard();
  EXPECT_EQ(b.Name, u"clip");
  TTestPoint3D other;
  other.PasteFromClipBoard();  // nothing under its own format
  EXPECT_EQ(other.Name, u"");

  TBusyClipboard busy;
  SetClipboardPort(&busy);
  auto* cut = new TTestPoint(Point(u"cut", 1));
  const bool freed = cut->CutToClipBoard();
  SetClipboardPort(nullptr);
  EXPECT_FALSE(freed);  // the copy failed: the object stays alive
  EXPECT_EQ(cut->Name, u"cut");
  EXPECT_TRUE(cut->CutToClipBoard());
  TTestPoint pasted;
  pasted.PasteFromClipBoard();
  EXPECT_EQ(pasted.Name, u"cut");
}

TEST(ClassRegistry, RegistersAncestorsAndRefusesClashes) {
  RegisterClass(TTestPoint3D::StaticClass());
  EXPECT_EQ(GetClass(u"ttestpoint3d"), TTestPoint3D::StaticClass());
  EXPECT_EQ(GetClass(u"TTestPoint"), TTestPoint::StaticClass());  // the ancestor too
  EXPECT_EQ(GetClass(u"TPersistent"), nullptr);
  RegisterClass(TTestPoint3D::StaticClass());  // again: nothing
  static const TClassInfo impostor{u"TTestPoint", TPersistent::StaticClass(), nullptr};
  EXPECT_EQ(ErrorOf<EFilerError>([] { RegisterClass(&impostor); }), u"A class named TTestPoint already exists");
  EXPECT_EQ(ErrorOf<EClassNotFound>([] { FindClass(u"TNoSuchThing"); }), u"Class TNoSuchThing not found");
}

// A miss is not cached: a class registered later is found.
TEST(FindClassCached, MissesAreNotCached) {
  static const TClassInfo late{u"TLateRegisteredClass", TPersistent::StaticClass(), nullptr};
  EXPECT_EQ(FindClassCached(u"TLateRegisteredClass", false), nullptr);
  EXPECT_EQ(ErrorOf<EClassNotFound>([] { FindClassCached(u"TLateRegisteredClass", true); }),
            u"Class TLateRegisteredClass not found");
  RegisterClass(&late);
  EXPECT_EQ(FindClassCached(u"TLateRegisteredClass", false), &late);
  EXPECT_EQ(FindClassCachedUTF8("tlateregisteredclass", true), &late);
  EXPECT_EQ(FindClassCached(u"TObjectList", true), TObjectList::StaticClass());
  UnRegisterClass(&late);
}

TEST(TLockableObject, TryLockIsRecursiveForTheOwner) {
  TLockableObject lock;
  lock.Lock();
  EXPECT_TRUE(lock.TryLock());  // same thread
  lock.Unlock();
  bool other = true;
  std::thread([&] { other = lock.TryLock(); }).join();
  EXPECT_FALSE(other);
  lock.Unlock();
  std::thread([&] {
    other = lock.TryLock();
    if (other) lock.Unlock();
  }).join();
  EXPECT_TRUE(other);
}

TEST(TID64, TextAndEquality) {
  EXPECT_EQ(TID64::FromInt64(-5).ToString(), u"-5");
  EXPECT_TRUE(TID64::FromInt64(3) == TID64{3});
}

TEST(TRefCountedObject, FreesItselfAtTheLastRelease) {
  static int freed = 0;
  struct TCounted : TRefCountedObject {
    ~TCounted() override { ++freed; }
  };
  auto* o = new TCounted();
  o->AddRef();
  o->AddRef();
  EXPECT_EQ(o->Release(), 1);
  EXPECT_EQ(freed, 0);
  EXPECT_EQ(o->GetSelf(), o);
  EXPECT_EQ(o->Release(), 0);
  EXPECT_EQ(freed, 1);
}

// Two threads saving the same file over and over while a third loads it: every save and every load
// goes through, the file under its name is always one of the saves whole (never missing while its
// backup is made), and no temporary ".$n" file stays.
TEST(LoadSaveAble, TwoSavesOfOneFileAtOnceWhileItIsLoaded) {
  test::TTempDir dir;
  const String path = dir.FileW("shared.dat");
  {
    TTestPoint first;
    first.Name = u"first";
    first.SaveToFile(path);
  }
  constexpr int kSaves = 150;
  std::atomic<int> saving{2};
  std::atomic<int> failures{0};
  std::string firstFailure;
  std::mutex lock;
  auto fail = [&](const std::string& what) {
    if (failures++ == 0) {
      const std::lock_guard<std::mutex> guard(lock);
      firstFailure = what;
    }
  };
  auto saver = [&](int who) {
    for (int i = 0; i < kSaves; ++i) {
      TTestPoint point;
      point.Name = who == 1 ? u"saver 1" : u"saver 2";
      point.X = i;
      try {
        point.SaveToFile(path);
      } catch (const Exception& e) {
        fail("save: " + ToUTF8(e.Message));
      }
    }
    --saving;
  };
  std::thread a(saver, 1), b(saver, 2);
  int loads = 0;
  while (saving > 0) {
    TTestPoint point;
    try {
      point.LoadFromFile(path);
      if (!point.Name.starts_with(u"saver ") && point.Name != u"first") fail("load: " + ToUTF8(point.Name));
    } catch (const Exception& e) {
      fail("load: " + ToUTF8(e.Message));
    }
    ++loads;
  }
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0) << firstFailure << " (" << loads << " loads)";
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "shared.dat" || name == "shared.bak") << name;
  }
}
