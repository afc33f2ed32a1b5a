#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/rtl/FileIO.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Unicode.h"
#include "support/FaultInjection.h"
#include "support/TestSupport.h"

using namespace vt;

namespace {

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

size_t EntryCount(const std::string& folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

}  // namespace

// What stands at the name decides what a save does: a regular file or nothing is replaced, a
// link to a regular file is followed (the file it names gets the content, the link stays), and
// everything else is refused untouched.
TEST(FileIO, ReplaceFollowsLinksToFilesAndRefusesEverythingElse) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> plant;  // makes dir/target
    bool followLinks;
    bool refused;
    const char* replacedFile;  // the file that must hold the new content, relative to dir
    bool replaceLinks = false;
  } cases[] = {
      {"nothing there", [](const std::string&) {}, true, false, "target"},
      {"regular file", [](const std::string& d) { test::WriteFileBytes(d + "/target", "old"); }, true, false, "target"},
      {"link to a file in another folder",
       [](const std::string& d) {
         std::filesystem::create_directory(d + "/real");
         test::WriteFileBytes(d + "/real/file", "old");
         std::filesystem::create_symlink("real/file", d + "/target");
       },
       true, false, "real/file"},
      {"link refused for private files",
       [](const std::string& d) {
         test::WriteFileBytes(d + "/file", "old");
         std::filesystem::create_symlink("file", d + "/target");
       },
       false, true, nullptr},
      {"link replaced itself (an engine file of a private folder)",
       [](const std::string& d) {
         test::WriteFileBytes(d + "/file", "old");
         std::filesystem::create_symlink("file", d + "/target");
       },
       false, false, "target", true},
      {"dangling link", [](const std::string& d) { std::filesystem::create_symlink("nowhere", d + "/target"); }, true, true, nullptr},
      {"link to a folder",
       [](const std::string& d) {
         std::filesystem::create_directory(d + "/sub");
         std::filesystem::create_symlink("sub", d + "/target");
       },
       true, true, nullptr},
      {"folder", [](const std::string& d) { std::filesystem::create_directory(d + "/target"); }, true, true, nullptr},
      {"FIFO", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/target").c_str(), 0600), 0); }, true, true, nullptr},
      {"socket",
       [](const std::string& d) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string path = d + "/target";
         ASSERT_LT(path.size(), sizeof addr.sun_path);
         path.copy(addr.sun_path, path.size());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TTempDir dir;
    c.plant(dir.Path());
    const size_t before = EntryCount(dir.Path());
    TReplaceOptions options;
    options.FollowLinks = c.followLinks;
    options.ReplaceLinks = c.replaceLinks;
    if (c.refused) {
      EXPECT_THROW(ReplaceFileContent(dir.FileW("target"), "new", options), ESaveTargetRefused);
      EXPECT_EQ(EntryCount(dir.Path()), before) << "nothing added or removed";
      continue;
    }
    EXPECT_TRUE(ReplaceFileContent(dir.FileW("target"), "new", options));
    EXPECT_EQ(test::ReadFileBytes(dir.File(c.replacedFile)), "new");
    EXPECT_EQ(test::ReadFileBytes(dir.File("target")), "new");
    if (std::string(c.replacedFile) != "target") {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.File("target"))) << "the link stays";
    }
    if (c.replaceLinks) {
      EXPECT_FALSE(std::filesystem::is_symlink(dir.File("target"))) << "the link is gone";
      EXPECT_EQ(test::ReadFileBytes(dir.File("file")), "old") << "the file it named is untouched";
    }
  }
}

TEST(FileIO, ModesAndTheNoReplaceForm) {
  test::TTempDir dir;
  const std::string path = dir.File("f");
  const mode_t mask = ::umask(022);
  TReplaceOptions options;
  options.NewFileMode = 0640;
  ReplaceFileContent(dir.FileW("f"), "1", options);
  EXPECT_EQ(ModeOf(path), 0640u);
  ::chmod(path.c_str(), 0604);
  ReplaceFileContent(dir.FileW("f"), "2", options);
  EXPECT_EQ(ModeOf(path), 0604u) << "a replaced file keeps its mode";
  options.KeepMode = false;
  options.NewFileMode = 0600;
  ReplaceFileContent(dir.FileW("f"), "3", options);
  EXPECT_EQ(ModeOf(path), 0600u);
  ::umask(mask);

  TReplaceOptions keep;
  keep.Replace = false;
  EXPECT_FALSE(ReplaceFileContent(dir.FileW("f"), "4", keep));
  EXPECT_EQ(test::ReadFileBytes(path), "3");
  std::filesystem::create_symlink("nowhere", dir.File("l"));
  EXPECT_FALSE(ReplaceFileContent(dir.FileW("l"), "5", keep)) << "a link stands there: kept, not followed";
  EXPECT_TRUE(ReplaceFileContent(dir.FileW("g"), "6", keep));
  EXPECT_EQ(EntryCount(dir.Path()), 3u) << "no temporary file is left";
}

// A failing writer, a failing step before the move and a failing move all leave the old file
// whole and no temporary file behind; the written file can be kept open.
TEST(FileIO, FailuresLeaveTheOldFileAndNoTemporary) {
  test::TTempDir dir;
  const std::string path = dir.File("data");
  test::WriteFileBytes(path, "old content");
  auto failingWriter = [](int fd, const std::string& temp) {
    WriteAllToDescriptor(fd, "partial", temp);
    throw EOSError(ENOSPC, u"disk full");
  };
  EXPECT_THROW(ReplaceFileAtomically(dir.FileW("data"), failingWriter), EOSError);
  TReplaceOptions before;
  before.BeforeReplace = [](const TSaveTarget&) { throw EOSError(EIO, u"refused"); };
  EXPECT_THROW(ReplaceFileContent(dir.FileW("data"), "new", before), EOSError);
  try {
    test::TSysCallPlan failingMove;
    failingMove.Kinds = {scRenameAt};
    failingMove.FailAt = 1;
    failingMove.Errno = EXDEV;
    test::TSysCallFaults faults(failingMove);
    ReplaceFileContent(dir.FileW("data"), "new");
    ADD_FAILURE() << "a failed move must raise";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, EXDEV);
    EXPECT_NE(e.Message.find(u"data"), String::npos) << ToUTF8(e.Message);
  }
  EXPECT_EQ(test::ReadFileBytes(path), "old content");
  EXPECT_EQ(EntryCount(dir.Path()), 1u);

  TFileDescriptor kept;
  TReplaceOptions open;
  open.KeptOpen = &kept;
  ReplaceFileContent(dir.FileW("data"), "new content", open);
  ASSERT_TRUE(kept.Valid());
  ASSERT_EQ(::lseek(kept.Get(), 0, SEEK_SET), 0);
  EXPECT_EQ(ReadAllFromDescriptor(kept.Get(), path), "new content");
}

// A link on the save's path that cannot be read, and a disk that takes no byte of a write (a
// write that moves nothing counts as a full disk), fail the save with EOSError naming the file;
// the file it would have replaced stays, and nothing is left beside it.
TEST(FileIO, AnUnreadableLinkAndAWriteWithoutProgressFailTheSave) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("data"), "old content");
  ASSERT_EQ(::symlink("data", dir.File("link").c_str()), 0);
  {
    test::TSysCallPlan plan;
    plan.Kinds = {scReadlinkAt};
    plan.FailAt = 1;
    plan.Errno = EIO;
    test::TSysCallFaults faults(plan);
    try {
      ReplaceFileContent(dir.FileW("link"), "new");
      ADD_FAILURE() << "went through";
    } catch (const EOSError& e) {
      EXPECT_EQ(e.ErrorCode, EIO);
      EXPECT_EQ(ToUTF8(e.Message), "Couldn't write the file \"" + dir.File("link") + "\".\r\nInput/output error");
    }
    EXPECT_TRUE(faults.Fired());
  }
  SetSysCall<scWrite>(+[](int, const void*, size_t) -> ssize_t { return 0; });
  try {
    ReplaceFileContent(dir.FileW("data"), "new");
    ADD_FAILURE() << "went through";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, ENOSPC);
    EXPECT_NE(e.Message.find(UTF8Decode(dir.File("data"))), String::npos) << ToUTF8(e.Message);
  }
  RestoreSysCalls();
  EXPECT_EQ(test::ReadFileBytes(dir.File("data")), "old content");
  EXPECT_EQ(EntryCount(dir.Path()), 2u) << "the file and the link, nothing else";
  ReplaceFileContent(dir.FileW("link"), "new");
  EXPECT_EQ(test::ReadFileBytes(dir.File("data")), "new");
}

// A descriptor is read to its end from where it stands: a large file straight into a buffer of
// its size, a file read from an offset, an empty file, and a pipe whose size nobody knows.
TEST(FileIO, ReadAllFromDescriptorReadsEveryByteFromTheCurrentOffset) {
  test::TTempDir dir;
  std::string large(9u << 20, '\0');  // several huge pages, and a tail
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  large += "tail";
  test::WriteFileBytes(dir.File("large"), large);
  test::WriteFileBytes(dir.File("empty"), "");
  auto readFile = [&](const char* name, off_t from) {
    TFileDescriptor fd(::open(dir.File(name).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.Valid());
    EXPECT_EQ(::lseek(fd.Get(), from, SEEK_SET), from);
    return ReadAllFromDescriptor(fd.Get(), dir.File(name));
  };
  EXPECT_TRUE(readFile("large", 0) == large);
  EXPECT_TRUE(readFile("large", 12345) == large.substr(12345));
  EXPECT_TRUE(readFile("large", static_cast<off_t>(large.size()) + 10).empty());
  EXPECT_TRUE(readFile("empty", 0).empty());

  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  TFileDescriptor readEnd(pipeEnds[0]);
  std::thread writer([&] {
    WriteAllToDescriptor(pipeEnds[1], large.data(), large.size(), "pipe");
    ::close(pipeEnds[1]);
  });
  const RawByteString piped = ReadAllFromDescriptor(readEnd.Get(), "pipe");
  writer.join();
  EXPECT_TRUE(piped == large);
}

// The clean-up of RunThenAlways runs exactly once on every path, and the right error travels.
TEST(ScopeExit, RunThenAlwaysRunsTheCleanUpOnce) {
  struct Case {
    bool fRaises, gRaises;
    const char* expected;  // the error that travels, or "" for none
  } cases[] = {{false, false, ""}, {true, false, "f"}, {false, true, "g"}, {true, true, "f"}};
  for (const Case& c : cases) {
    int gRuns = 0;
    std::string travelled;
    try {
      const int r = RunThenAlways(
          [&] {
            if (c.fRaises) throw std::runtime_error("f");
            return 7;
          },
          [&] {
            ++gRuns;
            if (c.gRaises) throw std::runtime_error("g");
          });
      EXPECT_EQ(r, 7);
    } catch (const std::runtime_error& e) {
      travelled = e.what();
    }
    EXPECT_EQ(gRuns, 1) << c.fRaises << c.gRaises;
    EXPECT_EQ(travelled, c.expected) << c.fRaises << c.gRaises;
  }
  int runs = 0;
  {
    TScopeExit once([&] { ++runs; });
    TScopeExit dismissed([&] { runs += 10; });
    dismissed.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

// A link that another user planted in a sticky folder everyone may write to is followed only
// where the kernel's protected_symlinks would follow it (the link is the user's, or the folder's
// owner's), whatever the system's setting; any other is refused and nothing is written. Another
// owner needs root to make (lchown), as in CI.
TEST(FileIO, PlantedLinksInSharedFoldersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* what;
    mode_t sharedMode;
    uid_t folderOwner, linkOwner;
    const char* saved;  // the name saved to, relative to dir
    bool refused;
  } cases[] = {
      {"another user's link in a 1777 folder", 01777, 0, kOther, "shared/x.sql3", true},
      {"my own link there", 01777, 0, 0, "shared/x.sql3", false},
      {"the folder owner's link", 01777, kOther, kOther, "shared/x.sql3", false},
      {"a folder that is not sticky", 0777, 0, kOther, "shared/x.sql3", false},
      {"a sticky folder others may not write to", 01775, 0, kOther, "shared/x.sql3", false},
      {"another user's link on the way (a folder)", 01777, 0, kOther, "shared/folder/x.sql3", true},
      {"my link to another user's link", 01777, 0, kOther, "shared/mine", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TTempDir dir;
    std::filesystem::create_directory(dir.File("private"));
    test::WriteFileBytes(dir.File("private/x.sql3"), "precious");
    std::filesystem::create_directory(dir.File("shared"));
    ASSERT_EQ(::chmod(dir.File("shared").c_str(), c.sharedMode), 0);
    ASSERT_EQ(::chown(dir.File("shared").c_str(), c.folderOwner, 0), 0);
    std::filesystem::create_symlink(dir.File("private/x.sql3"), dir.File("shared/x.sql3"));
    std::filesystem::create_symlink(dir.File("private"), dir.File("shared/folder"));
    std::filesystem::create_symlink("x.sql3", dir.File("shared/mine"));
    for (const char* planted : {"shared/x.sql3", "shared/folder"})
      ASSERT_EQ(::lchown(dir.File(planted).c_str(), c.linkOwner, 0), 0);
    const size_t privateEntries = EntryCount(dir.File("private")), sharedEntries = EntryCount(dir.File("shared"));
    if (c.refused) {
      try {
        ReplaceFileContent(UTF8Decode(dir.File(c.saved)), "the decoded database");
        ADD_FAILURE() << "followed";
      } catch (const ESaveTargetRefused& e) {
        EXPECT_NE(e.Message.find(u"symbolic link that another user made"), String::npos) << ToUTF8(e.Message);
      }
      EXPECT_EQ(test::ReadFileBytes(dir.File("private/x.sql3")), "precious");
    } else {
      EXPECT_TRUE(ReplaceFileContent(UTF8Decode(dir.File(c.saved)), "the decoded database"));
      EXPECT_EQ(test::ReadFileBytes(dir.File("private/x.sql3")), "the decoded database");
    }
    EXPECT_EQ(EntryCount(dir.File("private")), privateEntries) << "no file added";
    EXPECT_EQ(EntryCount(dir.File("shared")), sharedEntries) << "no file added";
  }
}

// A folder of the path that another user keeps swapping for a link of theirs (renameat2 with
// RENAME_EXCHANGE, in a sticky folder everyone may write to) while root saves never sends a save
// elsewhere: each one lands in the folder its path led to or is refused, and none leaves a
// temporary file anywhere. The link names another folder of root's, which must stay as it was.
TEST(FileIO, AFolderSwappedForALinkNeverRedirectsASave) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  constexpr uid_t kOther = 65534;
  test::TTempDir dir;
  const std::string shared = dir.File("shared"), work = shared + "/work", decoy = shared + "/decoy";
  std::filesystem::create_directory(dir.File("private"));
  test::WriteFileBytes(dir.File("private/x"), "precious");
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::filesystem::create_directory(work);
  std::filesystem::create_symlink(dir.File("private"), decoy);
  ASSERT_EQ(::lchown(decoy.c_str(), kOther, 0), 0);
  struct stat workStat {};
  ASSERT_EQ(::stat(work.c_str(), &workStat), 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed))
      ::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
  });
  TReplaceOptions options;
  options.Flush = false;  // the race is the same; only the disk is spared
  int saved = 0, refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int n = 0; n < 20000 && std::chrono::steady_clock::now() < deadline; ++n) {
    try {
      ReplaceFileContent(UTF8Decode(work + "/x"), "save " + std::to_string(n), options);
      ++saved;
    } catch (const ESaveTargetRefused&) {
      ++refused;
    } catch (const EOSError& e) {
      ADD_FAILURE() << ToUTF8(e.Message);
      break;
    }
  }
  stop = true;
  swapper.join();
  std::printf("%d saves, %d refused (the path held a planted link)\n", saved, refused);
  EXPECT_GT(saved, 0);
  EXPECT_EQ(test::ReadFileBytes(dir.File("private/x")), "precious") << saved << " saved, " << refused << " refused";
  EXPECT_EQ(EntryCount(dir.File("private")), 1u) << "no file written into the folder the link names";
  EXPECT_EQ(EntryCount(shared), 2u) << "nothing beside the folder and the link";
  // The folder the saves went to, under whichever of the two names it stands now.
  std::string folder = work;
  struct stat st {};
  if (::lstat(work.c_str(), &st) != 0 || st.st_ino != workStat.st_ino) folder = decoy;
  EXPECT_EQ(EntryCount(folder), 1u) << "the saved file only, no temporary one";
  EXPECT_EQ(test::ReadFileBytes(folder + "/x").rfind("save ", 0), 0u);
}

// The form without a result: f's error travels and g still runs once.
TEST(ScopeExit, RunThenAlwaysWithoutResult) {
  int gRuns = 0;
  try {
    RunThenAlways([] { throw std::runtime_error("f"); }, [&] { ++gRuns; });
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "f");
  }
  EXPECT_EQ(gRuns, 1);
}

// What cannot be read or resolved is named: a folder read as a file, a link that names itself.
TEST(FileIO, UnreadableAndEndlessPathsAreNamed) {
  test::TTempDir dir;
  TFileDescriptor folder(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.Valid());
  try {
    ReadAllFromDescriptor(folder.Get(), dir.Path());
    ADD_FAILURE() << "a folder was read";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, EISDIR);
    EXPECT_EQ(ToUTF8(e.Message), "Couldn't read the file \"" + dir.Path() + "\".\r\nIs a directory");
  }
  ASSERT_EQ(::symlink("loop", dir.File("loop").c_str()), 0);
  try {
    ResolveSaveTarget(dir.FileW("loop"));
    ADD_FAILURE() << "a link loop was resolved";
  } catch (const ESaveTargetRefused& e) {
    EXPECT_EQ(e.Message, u"Couldn't save \"" + dir.FileW("loop") + u"\": it exists and is not a regular file");
  }
  EXPECT_THROW(ReplaceFileContent(dir.FileW("loop"), "x"), ESaveTargetRefused);
  EXPECT_EQ(EntryCount(dir.Path()), 1u) << "nothing written beside the link";
}

// A path that names a folder, the root or nothing is never a file to save: it is refused before
// anything is written, whether or not a folder stands there.
TEST(FileIO, PathsThatNameAFolderAreRefused) {
  test::TTempDir dir;
  std::filesystem::create_directory(dir.File("sub"));
  const struct {
    std::string path;
    bool missing;  // refused as a path that cannot be walked (EOSError ENOENT)
    const char16_t* reason = u"it exists and is not a regular file";
  } cases[] = {
      {"", true},
      {"/", false},
      {dir.File("sub") + "/.", false},
      {dir.File("sub") + "/..", false},
      {dir.File("sub") + "/", false},
      // No folder stands there yet: the reason must not say that something exists.
      {dir.File("new") + "/", false, u"the path names a folder, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      ReplaceFileContent(UTF8Decode(c.path), "x");
      ADD_FAILURE() << "saved";
    } catch (const ESaveTargetRefused& e) {
      EXPECT_FALSE(c.missing);
      EXPECT_EQ(e.Message, u"Couldn't save \"" + UTF8Decode(c.path) + u"\": " + c.reason);
    } catch (const EOSError& e) {
      EXPECT_TRUE(c.missing) << ToUTF8(e.Message);
      EXPECT_EQ(e.ErrorCode, ENOENT);
    }
  }
  EXPECT_EQ(EntryCount(dir.Path()), 1u);
  EXPECT_EQ(EntryCount(dir.File("sub")), 0u);
}

// The walk and the move fail with what the system said: a working folder that cannot be named
// (a relative path is resolved from it), a link whose text comes back empty, a move that must not
// replace refused, and its fallback for file systems without one (a hard link) refused too.
TEST(FileIO, TheWalkAndTheMoveThatMustNotReplaceFailNamingTheFile) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("data"), "old");
  ASSERT_EQ(::symlink("data", dir.File("link").c_str()), 0);
  {
    test::TSysCallPlan plan;
    plan.Kinds = {scGetcwd};
    plan.FailAt = 1;
    plan.Errno = ENOENT;
    test::TSysCallFaults faults(plan);
    try {
      ReplaceFileContent(u"relative-name", "x");
      ADD_FAILURE() << "saved";
    } catch (const EOSError& e) {
      EXPECT_EQ(e.ErrorCode, ENOENT);
      EXPECT_NE(e.Message.find(u"relative-name"), String::npos) << ToUTF8(e.Message);
    }
    EXPECT_TRUE(faults.Fired());
  }
  SetSysCall<scReadlinkAt>(+[](int, const char*, char*, size_t) -> ssize_t { return 0; });
  EXPECT_THROW(ReplaceFileContent(dir.FileW("link"), "x"), ESaveTargetRefused);
  RestoreSysCalls();

  TReplaceOptions keep;
  keep.Replace = false;
  SetSysCall<scRenameAt2>(+[](int, const char*, int, const char*, unsigned) -> int {
    errno = EINVAL;
    return -1;
  });
  SetSysCall<scLinkAt>(+[](int, const char*, int, const char*, int) -> int {
    errno = EMLINK;
    return -1;
  });
  try {
    ReplaceFileContent(dir.FileW("new"), "x", keep);
    ADD_FAILURE() << "saved";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, EMLINK);
    EXPECT_NE(e.Message.find(dir.FileW("new")), String::npos) << ToUTF8(e.Message);
  }
  RestoreSysCalls();
  EXPECT_EQ(test::ReadFileBytes(dir.File("data")), "old");
  EXPECT_EQ(EntryCount(dir.Path()), 2u) << "the file and the link, no temporary";

  // Linked in, but the temporary name will not go (tried three times): the save's error names
  // that name and the reason, so the second name of the file is not left unsaid.
  SetSysCall<scRenameAt2>(+[](int, const char*, int, const char*, unsigned) -> int {
    errno = EINVAL;
    return -1;
  });
  static int unlinks;
  unlinks = 0;
  SetSysCall<scUnlinkAt>(+[](int, const char*, int) -> int {
    ++unlinks;
    errno = EBUSY;
    return -1;
  });
  String temporary;
  keep.TemporaryName = [&](const std::string& target, int) {
    temporary = UTF8Decode(target + ".part");
    return target + ".part";
  };
  try {
    ReplaceFileContent(dir.FileW("linked"), "x", keep);
    ADD_FAILURE() << "saved";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, EBUSY);
    EXPECT_EQ(e.Message, u"Couldn't write the file \"" + temporary + u"\".\r\n" + SysErrorMessage(EBUSY));
  }
  RestoreSysCalls();
  EXPECT_EQ(unlinks, 3);
  EXPECT_EQ(test::ReadFileBytes(dir.File("linked")), "x") << "the file is saved under its name";
  EXPECT_EQ(::unlink(dir.File("linked.part").c_str()), 0) << "the second name is still there";
}

// A file OpenRegularFile made is its own: never refused as read-only whatever the umask left of
// its mode, and removed again when the open fails after making it (a look at it or the switch
// back to blocking refused), so no new empty file stays where there was none. A file that stood
// there before is kept when the same step fails.
TEST(FileIO, OpenRegularFileRemovesTheFileItMadeWhenItFails) {
  test::TTempDir dir;
  const std::string made = dir.File("made");
  {
    TFileDescriptor fd = OpenRegularFile(made, O_WRONLY | O_CREAT | O_TRUNC, 0444);
    ASSERT_TRUE(fd.Valid()) << std::strerror(errno);
    EXPECT_EQ(::write(fd.Get(), "new", 3), 3);
  }
  EXPECT_EQ(test::ReadFileBytes(made), "new");
  errno = 0;
  EXPECT_FALSE(OpenRegularFile(made, O_WRONLY | O_CREAT | O_APPEND).Valid()) << "it stood there before this open";
  EXPECT_EQ(errno, EACCES);
  ASSERT_EQ(::unlink(made.c_str()), 0);

  const std::string existing = dir.File("existing");
  test::WriteFileBytes(existing, "kept");
  for (const TSysCall kind : {scFstat, scFcntl}) {
    SCOPED_TRACE(kind);
    for (const std::string& path : {made, existing}) {
      test::TSysCallPlan plan;
      plan.Kinds = {kind};
      plan.FailAt = 1;
      plan.Errno = EIO;
      {
        test::TSysCallFaults faults(plan);
        errno = 0;
        EXPECT_FALSE(OpenRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC).Valid()) << path;
        EXPECT_EQ(errno, EIO) << path;
        EXPECT_TRUE(faults.Fired()) << path;
      }
      EXPECT_EQ(::access(path.c_str(), F_OK) == 0, path == existing) << path;
    }
    EXPECT_EQ(test::ReadFileBytes(existing), "kept");
  }
}

// A path that is a link to a missing file (relative, absolute, through a second link) gets its
// file made where the link points, and that file is the open's own as any it makes: written
// whatever the umask left of its mode, and removed again when the open fails after making it. A
// link the caller refuses to follow (O_NOFOLLOW) is refused and nothing is made.
TEST(FileIO, OpenRegularFileMakesTheFileADanglingLinkNamesAsItsOwn) {
  test::TTempDir dir;
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
  const struct {
    const char* name;
    std::string link, target, made;
  } cases[] = {
      {"relative", dir.File("rel"), "sub/a", dir.File("sub/a")},
      {"absolute", dir.File("abs"), dir.File("sub/b"), dir.File("sub/b")},
      {"a link to a link", dir.File("twice"), "rel2", dir.File("sub/c")},
  };
  ASSERT_EQ(::symlink("sub/c", dir.File("rel2").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
    errno = 0;
    EXPECT_FALSE(OpenRegularFile(c.link, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0444).Valid());
    EXPECT_NE(::access(c.made.c_str(), F_OK), 0) << "nothing made through a link not to be followed";
    {
      test::TSysCallPlan plan;
      plan.Kinds = {scFstat};
      plan.FailAt = 1;
      test::TSysCallFaults faults(plan);
      EXPECT_FALSE(OpenRegularFile(c.link, O_WRONLY | O_CREAT | O_TRUNC, 0444).Valid());
      EXPECT_TRUE(faults.Fired());
    }
    EXPECT_NE(::access(c.made.c_str(), F_OK), 0) << "the file the failed open made is gone";
    {
      TFileDescriptor fd = OpenRegularFile(c.link, O_WRONLY | O_CREAT | O_TRUNC, 0444);
      ASSERT_TRUE(fd.Valid()) << std::strerror(errno);
      EXPECT_EQ(::write(fd.Get(), "new", 3), 3);
    }
    EXPECT_EQ(test::ReadFileBytes(c.made), "new");
    struct stat st {};
    ASSERT_EQ(::lstat(c.link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  }
}

// OpenRegularFile opens without waiting, yet what it refuses is left as it was and what a plain
// open would reach it reaches: a read-only file asked to be truncated keeps its bytes (for root,
// whom the kernel lets truncate it), and a file whose lease another opener holds (a file server's)
// is waited for until the lease is given back, where the non-blocking open gave up at once.
TEST(FileIO, OpenRegularFileTruncatesOnlyWhatItOpensAndWaitsForALease) {
  test::TTempDir dir;
  const std::string readOnly = dir.File("read-only");
  test::WriteFileBytes(readOnly, "kept");
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  for (const int flags : {O_WRONLY | O_TRUNC, O_RDWR | O_CREAT | O_TRUNC}) {
    errno = 0;
    EXPECT_FALSE(OpenRegularFile(readOnly, flags).Valid());
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(test::ReadFileBytes(readOnly), "kept") << "flags " << flags;
  }
  const std::string writable = dir.File("writable");
  test::WriteFileBytes(writable, "old");
  {
    TFileDescriptor fd = OpenRegularFile(writable, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fd.Valid());
    EXPECT_EQ(::write(fd.Get(), "new", 3), 3);
  }
  EXPECT_EQ(test::ReadFileBytes(writable), "new");

  test::TLeaseHolder lease(writable, F_RDLCK);
  if (!lease.Held()) GTEST_SKIP() << "no lease on this file system";
  for (const int flags : {O_WRONLY | O_APPEND, O_WRONLY | O_CREAT | O_TRUNC}) {
    errno = 0;
    TFileDescriptor fd = OpenRegularFile(writable, flags);
    EXPECT_TRUE(fd.Valid()) << "flags " << flags << ": " << std::strerror(errno);
    if (fd.Valid()) {
      EXPECT_EQ(::fcntl(fd.Get(), F_GETFL) & O_NONBLOCK, 0);
    }
    fd.Close();
    EXPECT_TRUE(lease.Take());
  }
  // A file stream made over it waits the same way.
  EXPECT_NO_THROW(TFileStream(UTF8Decode(writable), fmCreate));
}
