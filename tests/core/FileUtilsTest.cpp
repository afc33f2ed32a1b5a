// The file helpers: whole-file edges, the errors they raise, temporary files, the directory
// test and deletion around symbolic links, the mask finder and valid file names.
#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "Libraries/UCrashLogging.h"
#include "Libraries/UFileUtils.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/UserFolders.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

using test::FileExistsAt;
using test::ReadFileBytes;
using test::TTempDir;
using test::WriteFileBytes;

TEST(FileUtils, LoadsAndSavesWholeFiles) {
  TTempDir tmp;
  WriteFileBytes(tmp.File("ten"), "0123456789");
  WriteFileBytes(tmp.File("empty"), "");
  struct Case { const char* what; RawByteString got; RawByteString want; };
  const Case cases[] = {
      {"missing file", LoadStringFromFile(tmp.FileW("none")), ""},
      {"empty file", LoadStringFromFile(tmp.FileW("empty")), ""},
      {"whole file", LoadStringFromFile(tmp.FileW("ten")), "0123456789"},
      {"range inside", LoadStringFromFileRange(tmp.FileW("ten"), 3, 4), "3456"},
      {"range to the end", LoadStringFromFileRange(tmp.FileW("ten"), 7, 100), "789"},
      {"offset at the end", LoadStringFromFileRange(tmp.FileW("ten"), 10, 5), ""},
      {"offset beyond the end", LoadStringFromFileRange(tmp.FileW("ten"), 11, 5), ""},
      {"a directory", LoadStringFromFile(UTF8Decode(tmp.Path())), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Saving the empty string truncates; a save above one 32 MiB slice goes through whole.
  SaveStringToFile(tmp.FileW("ten"), "");
  EXPECT_EQ(ReadFileBytes(tmp.File("ten")), "");
  std::string big(33554432 + 1000, 'b');
  big[33554432] = 'X';
  SaveStringToFile(tmp.FileW("big"), big);
  EXPECT_TRUE(LoadStringFromFile(tmp.FileW("big")) == big);

  AppendStringToFile(tmp.FileW("log"), "one ");
  AppendStringToFile(tmp.FileW("log"), "two");
  EXPECT_EQ(ReadFileBytes(tmp.File("log")), "one two");
}

// Text files are decoded by their detected encoding.
TEST(FileUtils, LoadsTextByItsEncoding) {
  TTempDir tmp;
  struct Case { const char* what; std::string bytes; String text; };
  const Case cases[] = {
      {"missing", "", u""},
      {"UTF-8 with a mark", "\xef\xbb\xbf\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
      {"UTF-16 LE with a mark", std::string("\xff\xfe" "A\0" "\xe9\0", 6), u"A\u00e9"},
      {"ANSI without a mark", "caf\xe9 \x80", u"caf\u00e9 \u20ac"},
  };
  for (const auto& c : cases) {
    if (!c.bytes.empty()) WriteFileBytes(tmp.File(c.what), c.bytes);
    EXPECT_EQ(LoadTextFromFile(tmp.FileW(c.what)), c.text) << c.what;
  }
}

TEST(FileUtils, ReportsFailedWritesWithTheSystemError) {
  TTempDir tmp;
  const String missing = tmp.FileW("no/such/dir/file");
  try {
    SaveStringToFile(missing, "x");
    FAIL() << "no error";
  } catch (const EFileSave& e) {
    EXPECT_EQ(e.Message, u"Couldn't SaveBufferToFile \"" + missing + u"\".\r\n2: No such file or directory");
  }
  try {
    AppendStringToFile(missing, "x");
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"Couldn't AppendStringToFile \"" + missing + u"\".\r\nNo such file or directory");
  }
  // A full device: every byte that cannot be written is reported, never dropped silently.
  if (FileExistsAt("/dev/full")) {
    EXPECT_THROW(SaveStringToFile(u"/dev/full", "data"), EFileSave);
    EXPECT_THROW(AppendStringToFile(u"/dev/full", "data"), Exception);
  }
}

// A folder that refuses new files fails the save even where the file itself may be written: it
// is never rewritten in place (a larger new content could cut it, a reader meet half of it).
TEST(FileUtils, AFolderThatRefusesNewFilesFailsTheSave) {
  TTempDir tmp;
  const std::string folder = tmp.File("ro");
  std::filesystem::create_directory(folder);
  const std::string old(300 * 1024, 'o');
  WriteFileBytes(folder + "/data", old);
  ::chmod(folder.c_str(), 0500);
  {
    test::TWithoutPermissionOverride asUser;
    try {
      SaveStringToFile(UTF8Decode(folder + "/data"), std::string(1 << 20, 'n'));
      ADD_FAILURE() << "saved";
    } catch (const EFileSave& e) {
      EXPECT_EQ(e.Message, u"Couldn't SaveBufferToFile \"" + UTF8Decode(folder) + u"/data\".\r\n13: Permission denied");
    }
  }
  ::chmod(folder.c_str(), 0700);
  EXPECT_TRUE(ReadFileBytes(folder + "/data") == old);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

// A file another opener holds a lease on (a file server's, for its client) is waited for, as a
// plain open waits until the lease is given back: it is never read as empty, nor its append
// refused (a string file, a private file, an entry of the error log).
TEST(FileUtils, ReadsAndAppendsAFileWhoseLeaseAnotherOpenerHolds) {
  TTempDir tmp;
  const std::string path = tmp.File("leased");
  struct Case {
    const char* What;
    int Lease;
    std::function<void()> Run;
    const char* After;
  };
  const Case cases[] = {
      {"load", F_WRLCK, [&] { EXPECT_EQ(LoadStringFromFile(tmp.FileW("leased")), "data"); }, "data"},
      {"append", F_RDLCK, [&] { AppendStringToFile(tmp.FileW("leased"), "+more"); }, "data+more"},
      {"private file", F_WRLCK,
       [&] {
         RawByteString data;
         EXPECT_TRUE(LoadPrivateFile(tmp.FileW("leased"), data));
         EXPECT_EQ(data, "data");
       },
       "data"},
      {"error log entry", F_RDLCK,
       [&] {
         const String saved = GetCrashLogFile();
         const int savedRotate = GetCrashLogRotateSizeMB();
         SetCrashLogFile(tmp.FileW("leased"), 512);
         CrashLogFileSink(u"MSG", u"summary", u"", {});
         SetCrashLogFile(saved, savedRotate);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    WriteFileBytes(path, "data");
    ::chmod(path.c_str(), 0600);  // a private file's mode
    test::TLeaseHolder lease(path, c.Lease);
    if (!lease.Held()) GTEST_SKIP() << "no lease on this file system";
    EXPECT_NO_THROW(c.Run());
    if (c.After) {
      EXPECT_EQ(ReadFileBytes(path), c.After);
    } else {
      EXPECT_NE(ReadFileBytes(path).find("summary"), std::string::npos) << "the entry was written";
    }
  }
}

TEST(FileUtils, CreatesPrivateTemporaryFiles) {
  const String dir = GetTempDirectory();
  ASSERT_EQ(dir.back(), u'/');
  struct stat st {};
  ASSERT_EQ(::lstat(UTF8Encode(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());

  const String t = CreateTempFile();
  const String name = t.substr(dir.size());
  EXPECT_EQ(name.substr(0, 3), u"TMP");
  EXPECT_EQ(name.size(), 3u + 12 + 4);
  EXPECT_EQ(name.substr(15), u".tmp");
  ASSERT_EQ(::lstat(UTF8Encode(t).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  const String s = CreateTempFileWithExtension(u".sql3");
  EXPECT_EQ(s.substr(s.size() - 5), u".sql3");
  EXPECT_TRUE(FileExistsAt(UTF8Encode(s)));
  EXPECT_FALSE(FileExistsAt(UTF8Encode(s.substr(0, s.size() - 5) + u".tmp")));
  ::unlink(UTF8Encode(t).c_str());
  ::unlink(UTF8Encode(s).c_str());
}

// A temporary file whose extension cannot be given to it raises the file error instead of trying
// for ever, and leaves no temporary file behind.
TEST(FileUtils, TemporaryFileWithAnImpossibleExtensionRaises) {
  const std::string folder = UTF8Encode(GetTempDirectory());
  const auto before = std::distance(std::filesystem::directory_iterator(folder), {});
  for (const String& extension : {u"." + String(300, u'x'), String(u".d/x")}) {
    try {
      CreateTempFileWithExtension(extension);
      ADD_FAILURE() << ToUTF8(extension) << ": no error";
    } catch (const EFileSave& e) {
      EXPECT_NE(e.Message.find(extension), String::npos) << ToUTF8(e.Message);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), before) << ToUTF8(extension);
  }
}

// A temporary folder that refuses a new file fails the call with the file error naming the file
// and the reason; the next call makes its file.
TEST(FileUtils, TemporaryFileInAFolderThatRefusesItRaises) {
  int opens = 0;
  {
    const test::TSysCallFaults counting;
    ::unlink(UTF8Encode(CreateTempFile()).c_str());
    opens = counting.Count(scOpen);
  }
  {
    test::TSysCallPlan plan;
    plan.Kinds = {scOpen};
    plan.FailAt = opens;  // the file's own creation, after the folder's checks
    plan.Errno = EACCES;
    test::TSysCallFaults faults(plan);
    try {
      CreateTempFile();
      ADD_FAILURE() << "no error";
    } catch (const EFileSave& e) {
      EXPECT_NE(e.Message.find(GetTempDirectory() + u"TMP"), String::npos) << ToUTF8(e.Message);
      EXPECT_NE(e.Message.find(u"13: Permission denied"), String::npos) << ToUTF8(e.Message);
    }
    EXPECT_TRUE(faults.Fired());
  }
  const String t = CreateTempFile();
  EXPECT_TRUE(FileExistsAt(UTF8Encode(t)));
  ::unlink(UTF8Encode(t).c_str());
}

TEST(FileUtils, MovesWithoutReplacing) {
  TTempDir tmp;
  WriteFileBytes(tmp.File("a"), "A");
  WriteFileBytes(tmp.File("b"), "B");
  EXPECT_FALSE(RenameOrMoveFile(tmp.FileW("a"), tmp.FileW("b")));
  EXPECT_EQ(ReadFileBytes(tmp.File("b")), "B");
  EXPECT_TRUE(RenameOrMoveFile(tmp.FileW("a"), tmp.FileW("c")));
  EXPECT_FALSE(FileExistsAt(tmp.File("a")));
  EXPECT_EQ(ReadFileBytes(tmp.File("c")), "A");
  EXPECT_FALSE(RenameOrMoveFile(tmp.FileW("missing"), tmp.FileW("d")));
  EXPECT_TRUE(IsDirectoryWritable(UTF8Decode(tmp.Path())));
  EXPECT_FALSE(IsDirectoryWritable(tmp.FileW("nothing-here")));
}

TEST(FileUtils, TestsDirectoriesAndLinks) {
  TTempDir tmp;
  ::mkdir(tmp.File("dir").c_str(), 0700);
  WriteFileBytes(tmp.File("file"), "f");
  ASSERT_EQ(::symlink(tmp.File("dir").c_str(), tmp.File("to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.File("file").c_str(), tmp.File("to-file").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.File("gone").c_str(), tmp.File("dangling").c_str()), 0);
  struct Case { const char* name; bool follow; bool want; };
  const Case cases[] = {
      {"dir", true, true},        {"file", true, false},      {"missing", true, false},
      {"file/below", true, false}, {"to-dir", true, true},     {"to-dir", false, true},
      {"to-file", true, false},   {"to-file", false, false},  {"dangling", true, false},
      {"dangling", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryExists(tmp.FileW(c.name), c.follow), c.want) << c.name << c.follow;
  EXPECT_FALSE(DirectoryExists(u"Q:\\no\\such\\drive"));
}

TEST(FileUtils, DeletesATreeWithoutLeavingIt) {
  TTempDir tmp;
  const std::string outside = tmp.File("outside");
  ::mkdir(outside.c_str(), 0700);
  WriteFileBytes(outside + "/keep", "k");
  const std::string tree = tmp.File("tree");
  ::mkdir(tree.c_str(), 0700);
  ::mkdir((tree + "/.hidden").c_str(), 0700);
  ::mkdir((tree + "/sub").c_str(), 0700);
  WriteFileBytes(tree + "/.hidden/x", "x");
  WriteFileBytes(tree + "/sub/y", "y");
  WriteFileBytes(tree + "/z", "z");
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep").c_str(), (tree + "/filelink").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), tmp.File("tree-link").c_str()), 0);

  DeleteDirectoryTree(tmp.FileW("tree-link") + u"/");  // a link named as the tree is not entered
  EXPECT_TRUE(FileExistsAt(outside + "/keep"));
  DeleteDirectoryTree(UTF8Decode(tree));
  EXPECT_FALSE(FileExistsAt(tree));
  EXPECT_TRUE(FileExistsAt(outside + "/keep"));
}

TEST(FileUtils, FindsFilesByMasks) {
  TTempDir tmp;
  const std::string root = tmp.Path();
  ::mkdir((root + "/sub").c_str(), 0700);
  ::mkdir((root + "/sub/deeper").c_str(), 0700);
  ::mkdir((root + "/.hidden").c_str(), 0700);  // a folder named with a leading "." is never entered
  for (const char* f :
       {"/a.txt", "/b.LOG", "/c", "/sub/d.txt", "/sub/deeper/e.log", "/sub/f.bin", "/.hidden/g.txt"})
    WriteFileBytes(root + f, "x");
  ASSERT_EQ(::symlink(root.c_str(), (root + "/sub/loop").c_str()), 0);  // never entered
  auto find = [&](const String& masks, bool recurse, TDateTime from = 0, TDateTime to = 0) {
    TStringList list;
    FindFilesByMasks(UTF8Decode(root), masks, &list, recurse, from, to);
    std::vector<std::string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(UTF8Encode(list.Get(i).substr(root.size())));
    std::sort(names.begin(), names.end());
    return names;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(find(u"*.*", false), (V{"/a.txt", "/b.LOG", "/c"}));
  EXPECT_EQ(find(u"", false), (V{"/a.txt", "/b.LOG", "/c"}));
  EXPECT_EQ(find(u"*.log", true), (V{"/b.LOG", "/sub/deeper/e.log"}));
  EXPECT_EQ(find(u"*.txt;*.bin", true), (V{"/a.txt", "/sub/d.txt", "/sub/f.bin"}));
  EXPECT_EQ(find(u"?.txt", false), (V{"/a.txt"}));
  const TDateTime now = GetFileDateTime(UTF8Decode(root + "/a.txt"));
  EXPECT_GT(now, 40000.0);
  EXPECT_EQ(find(u"*.*", false, now + 1, 0), V{});
  EXPECT_EQ(find(u"*.*", false, now - 1, now + 1).size(), 3u);

  std::vector<String> visited;
  TStringList list;
  FindFilesByMasks(UTF8Decode(root), u"*.*", &list, true, 0, 0, [&](const String& dir, bool& abort) {
    visited.push_back(dir);
    abort = dir.find(u"deeper") != String::npos;
  });
  EXPECT_EQ(visited.size(), 3u);
  EXPECT_EQ(list.Count(), 5);  // e.log lies in the aborted directory

  EXPECT_EQ(GetFileSizeByName(UTF8Decode(root + "/sub/*.bin")), 1);
  EXPECT_EQ(GetFileSizeByName(UTF8Decode(root + "/*.none")), -1);
  EXPECT_EQ(GetFileDateTime(UTF8Decode(root + "/none")), 0.0);
}

TEST(FileUtils, MakesValidFileNamesAndCutsPaths) {
  struct Case { String in, out; };
  const Case names[] = {
      {u"con.txt", u"_con.txt"}, {u"nul", u"_nul"}, {u"nul.txt", u"_nul.txt"}, {u"null", u"null"},
      {u"console", u"console"},  {u"LPT1", u"_LPT1"}, {u"lpt0", u"lpt0"},     {u"COM10", u"COM10"},
      {u"com3.log", u"_com3.log"}, {u"a:b", u"a_b"},  {u".", u"_."},           {u"..", u"_.."},
      {u"a/b\\c|d\"e*f,g<h=i>j?k", u"a_b_c_d_e_f_g_h_i_j_k"}, {String(u"x\x01y\x00z", 5), u"x_y_z"},
  };
  for (const auto& c : names) EXPECT_EQ(MakeValidFileName(c.in), c.out) << UTF8Encode(c.in);
  const Case parents[] = {
      {u"abc", u""}, {u"C:/x/y", u"C:/x/"}, {u"C:\\a\\b\\", u"C:\\a\\"}, {u"/a/b/", u"/a/"}, {u"/a", u"/"},
  };
  for (const auto& c : parents) EXPECT_EQ(ExtractParentDirectory(c.in), c.out) << UTF8Encode(c.in);
  EXPECT_EQ(GetLongDirectoryPath(u"/tmp/../tmp"), GetLongDirectoryPath(u"/tmp"));
  EXPECT_EQ(GetLongDirectoryPath(u"/no/such/x"), u"/no/such/x/");
  EXPECT_EQ(GetSystemRootDir(false), u"/");
}

// A save writes a regular file or a new one, and through a symbolic link the file it names (the
// link stays); whatever else stands at the path (a directory, a FIFO, a device, a dangling link)
// is refused with a clear error and left as it was.
TEST(SaveStringToFile, RefusesTargetsThatAreNotRegularFiles) {
  TTempDir tmp;
  WriteFileBytes(tmp.File("regular"), "old");
  SaveStringToFile(tmp.FileW("regular"), "new");
  EXPECT_EQ(ReadFileBytes(tmp.File("regular")), "new");
  SaveStringToFile(tmp.FileW("fresh"), "made");
  EXPECT_EQ(ReadFileBytes(tmp.File("fresh")), "made");
  for (const auto& p : test::MakeSpecialPaths(tmp)) {
    const std::string before = test::DescribePath(p.Path);
    if (p.FollowedBySaves) {
      SaveStringToFile(UTF8Decode(p.Path), "through the link");
      EXPECT_TRUE(std::filesystem::is_symlink(p.Path)) << p.What;
      EXPECT_EQ(ReadFileBytes(tmp.File("link-target")), "through the link") << p.What;
      continue;
    }
    try {
      SaveStringToFile(UTF8Decode(p.Path), "overwritten");
      ADD_FAILURE() << p.What << ": accepted";
    } catch (const EFileSave& e) {
      EXPECT_EQ(e.Message, u"Couldn't save \"" + UTF8Decode(p.Path) + u"\": " + UTF8Decode(p.SaveRefusal)) << p.What;
    }
    EXPECT_EQ(test::DescribePath(p.Path), before) << p.What;
  }
}

}  // namespace
}  // namespace vt
