// The log open and make_errlog with each of their system calls failing in turn (and each read or
// write cut short, each allocation refused). The open: decode into the copy, the copy's checks,
// the move over the old copy, the connexion's open, the version, the indexes, the filter fills and
// the listing, as the main window runs them through the model. make_errlog: the build of a log
// over an older one. After every failure: an error of the road's own classes naming the file; the
// old copy (or the old log) byte for byte, or the new one whole; no temporary or journal file
// left; and the same road without a fault going through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>

#include "Libraries/UFileUtils.h"
#include "LogDatabaseSink.h"
#include "XKR/SQLite3.h"
#include "XKR/USQLiteTools.h"
#include "XKR/XKR.h"
#include "app/AnalyzerLog.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

// The names in a folder but `keep`.
std::vector<std::string> OtherFiles(const std::string& folder, const std::vector<std::string>& keep) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) names.push_back(name);
  }
  return names;
}

// What a log database holds, read by a connection of its own: "ok 40 1.2".
std::string LogState(const std::string& path) {
  sqlite3* db = nullptr;
  std::string state;
  if (SQLite3.open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    auto add = [](void* out, int columns, char** values, char**) {
      for (int i = 0; i < columns; ++i) *static_cast<std::string*>(out) += std::string(values[i] ? values[i] : "null") + " ";
      return 0;
    };
    if (SQLite3.exec(db, "pragma integrity_check; select count(*) from LOG; select * from LOG_VERSION", add, &state,
                     nullptr) != SQLITE_OK)
      state = std::string("error: ") + ToUTF8(String(static_cast<const char16_t*>(SQLite3.errmsg16(db))));
  } else {
    state = "cannot open";
  }
  if (db) SQLite3.close(db);
  if (!state.empty() && state.back() == ' ') state.pop_back();
  return state;
}

class AnalyzerLogSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shown log's copy (an older log) and the log to open over it, small.
    MakeErrlogFile(Dir.File("old.sql3"), TLogFormat::v1_1, 5, 25);
    MakeErrlogFile(Dir.File("new.errlog"), TLogFormat::v1_2, 7, 40, 6);
    OldCopy = test::ReadFileBytes(Dir.File("old.sql3"));
    std::filesystem::remove(Dir.File("old.sql3"));
    Connexion = std::make_unique<TXKRConnexion>(nullptr);
    Connexion->SetMiddleware(u"SQLite3");
    Connexion->Params()->Clear();
    Connexion->Params()->Add(u"DB_NAME=");
    Query = std::make_unique<TXKRQuery>(nullptr);
    Query->SetConnexion(Connexion.get());
    Log = std::make_unique<TAnalyzerLog>(Connexion.get(), Query.get());
  }
  void TearDown() override {
    Log.reset();
    Query.reset();
    Connexion.reset();
  }

  test::TTempDir Dir;
  std::string OldCopy;
  std::unique_ptr<TXKRConnexion> Connexion;
  std::unique_ptr<TXKRQuery> Query;
  std::unique_ptr<TAnalyzerLog> Log;
};

TEST_F(AnalyzerLogSweep, OpenOfALogOverTheShownOne) {
  const std::string errlog = Dir.File("new.errlog"), copy = Dir.File("new.sql3");
  const std::string logBytes = test::ReadFileBytes(errlog);
  int listed = 0;
  std::string ShownCopy;
  auto road = [&] {
    listed = 0;
    TLogCopyEvents copyEvents;
    copyEvents.BeforeReplace = [&] { Log->Close(); };
    DecodeLogCopy(UTF8Decode(errlog), UTF8Decode(copy), copyEvents);
    Log->Open(UTF8Decode(copy));
    Log->Prepare({});
    listed = Log->ListRows({}, [](const TLogRow&) {});
  };
  // Every errno class and the short counts were swept once in full; each run opens and indexes
  // the shown log first, so the suite keeps one class and the short counts.
  test::TSweepOptions options;
  options.Errnos = {EIO};
  options.ShortCounts = true;
  options.Prepare = [&] {
    Log->Close();
    test::WriteFileBytes(copy, OldCopy);
    for (const std::string& name : OtherFiles(Dir.Path(), {"new.errlog", "new.sql3"})) std::filesystem::remove(Dir.File(name));
    // The shown log: open (with its indexes) and listed.
    Log->Open(UTF8Decode(copy));
    Log->Prepare({});
    ShownCopy = test::ReadFileBytes(copy);
  };
  options.CheckSecondTry = [&] { EXPECT_EQ(listed, 40); };
  auto check = [&](const test::TSweepRun& run) {
    EXPECT_EQ(test::ReadFileBytes(errlog), logBytes) << "the log itself is never changed";
    EXPECT_EQ(OtherFiles(Dir.Path(), {"new.errlog", "new.sql3"}), std::vector<std::string>());
    const std::string state = LogState(copy);
    if (!run.Error) {
      EXPECT_EQ(listed, 40);
      EXPECT_EQ(state, "ok 40 1.2");
      return;
    }
    // A refused allocation may come wrapped (the pool's open raises any error as a failed
    // connexion): it names no file.
    if (run.Kind != test::TFaultKind::Allocation) {
      const bool named = run.ErrorText().find(errlog) != std::string::npos || run.ErrorText().find(copy) != std::string::npos;
      EXPECT_TRUE(named) << "the error names neither the log nor its copy: " << run.ErrorText();
    }
    // The old copy as it was, or the new one whole.
    EXPECT_TRUE(test::ReadFileBytes(copy) == ShownCopy || state == "ok 40 1.2") << state;
  };
  auto summary = test::SweepFailurePoints(road, check, options);
  std::printf("log open: %s\n", summary.ToString().c_str());
  // The refused allocations: about a thousand, each run a whole open; every 23rd (the full sweep
  // was run once) keeps the suite's time.
  options.Errnos = {};
  options.ShortCounts = false;
  options.Allocations = true;
  options.AllocationStride = 23;
  summary = test::SweepFailurePoints(road, check, options);
  std::printf("log open, refused allocations: %s\n", summary.ToString().c_str());
}

TEST_F(AnalyzerLogSweep, MakeErrlogOverAnOlderLog) {
  for (const int compress : {-1, 6}) {
    SCOPED_TRACE(compress < 0 ? "plain database" : "compressed log");
    const std::string output = Dir.File(compress < 0 ? "made.sql3" : "made.errlog");
    MakeErrlogFile(output, TLogFormat::v1_2, 3, 20, compress);
    const std::string expected = test::ReadFileBytes(output);
    const std::string old = "an older log";
    // Every fault class was swept once in full; each run builds and syncs a database, so the
    // suite keeps the two classes that stand for the rest (a failure, a short count).
    test::TSweepOptions options;
    options.Errnos = {compress < 0 ? ENOSPC : EIO};
    options.ShortCounts = compress < 0;
    options.Prepare = [&] { test::WriteFileBytes(output, old); };
    options.CheckSecondTry = [&] { EXPECT_TRUE(test::ReadFileBytes(output) == expected); };
    const std::string name = std::filesystem::path(output).filename().string();
    const auto summary = test::SweepFailurePoints([&] { MakeErrlogFile(output, TLogFormat::v1_2, 3, 20, compress); },
                                                  [&](const test::TSweepRun& run) {
      // A build file whose removal the file system refused stays (under its temporary name).
      const bool refusedRemoval = run.Call.find("unlink(") != std::string::npos;
      if (!refusedRemoval) {
        EXPECT_EQ(OtherFiles(Dir.Path(), {"new.errlog", name}), std::vector<std::string>());
      }
      for (const std::string& left : OtherFiles(Dir.Path(), {"new.errlog", name})) std::filesystem::remove(Dir.File(left));
      const std::string now = test::ReadFileBytes(output);
      if (!run.Error) {
        EXPECT_TRUE(now == expected);
        return;
      }
      EXPECT_TRUE(now == old) << "a failed build left " << now.size() << " bytes under the log's name";
      if (!run.OutOfMemory()) {
        EXPECT_NE(run.ErrorText().find(Dir.Path()), std::string::npos) << "the error names no file: " << run.ErrorText();
      }
    }, options);
    std::printf("make_errlog %s: %s\n", name.c_str(), summary.ToString().c_str());
    std::filesystem::remove(output);
  }
}

// The shown log's close (the first step of every open over it) with each allocation refused: the
// connexion is then closed whole or still open, and once the copy is replaced the next open lists
// the new log (a close cut short left the connexion closed but its family registered, with a
// pooled connection on the old file that the next open took again: the old log's rows).
TEST_F(AnalyzerLogSweep, ACloseCutShortLeavesNoConnectionOnTheOldCopy) {
  const std::string errlog = Dir.File("new.errlog"), copy = Dir.File("new.sql3");
  DecodeLogCopy(UTF8Decode(errlog), UTF8Decode(Dir.File("decoded.sql3")));
  const std::string newCopy = test::ReadFileBytes(Dir.File("decoded.sql3"));
  test::TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  options.SecondTry = false;
  options.Prepare = [&] {
    Log->Close();
    test::WriteFileBytes(copy, OldCopy);
    Log->Open(UTF8Decode(copy));
    Log->Prepare({});
  };
  const auto summary = test::SweepFailurePoints([&] { Log->Close(); }, [&](const test::TSweepRun& run) {
    if (run.Error) {
      EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
    }
    Log->Close();
    // Replaced as the decode replaces it: a new file under the name.
    test::WriteFileBytes(copy + ".new", newCopy);
    std::filesystem::rename(copy + ".new", copy);
    Log->Open(UTF8Decode(copy));
    Log->Prepare({});
    EXPECT_EQ(Log->ListRows({}, [](const TLogRow&) {}), 40);
  }, options);
  std::printf("close of the shown log: %s\n", summary.ToString().c_str());
}


// The listing with each allocation refused: the error travels (the query's close and unlock ran
// in a destructor and raised there while the error was in flight, which ended the program), the
// query is unlocked and the next listing gives every row.
TEST_F(AnalyzerLogSweep, AListingCutShortLeavesTheQueryUsable) {
  const std::string copy = Dir.File("new.sql3");
  DecodeLogCopy(UTF8Decode(Dir.File("new.errlog")), UTF8Decode(copy));
  Log->Open(UTF8Decode(copy));
  Log->Prepare({});
  int32_t listed = 0;
  test::TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  options.CheckSecondTry = [&] { EXPECT_EQ(listed, 40); };
  const auto summary = test::SweepFailurePoints(
      [&] {
        listed = 0;
        listed = Log->ListRows({}, [](const TLogRow&) {});
      },
      [&](const test::TSweepRun& run) {
        EXPECT_FALSE(Query->Locked());
        if (run.Error) {
          EXPECT_TRUE(run.OutOfMemory() || run.ErrorAs<Exception>()) << run.ErrorText();
        } else {
          EXPECT_EQ(listed, 40);
        }
      },
      options);
  std::printf("listing: %s\n", summary.ToString().c_str());
}

// The decode alone, for logs read whole ("RAW", "UCL", "LZM": a move to the file's start, then
// one read to its end) and the piecewise "DEF", into a copy reached by its own name or through a
// link: each call (the writer thread's included) failing in turn with each errno class, each read
// and write cut short, each allocation refused. After every failure: an error of the decode's
// classes naming the log or the copy, with the reason of the failed call; the copy (the link's
// target) as it was or the new one whole; no temporary file; the decode again going through.
TEST_F(AnalyzerLogSweep, DecodeOfEachCodecAtEveryFailurePoint) {
  struct Case {
    const char* what;
    int compress;
    bool viaLink;
  };
  const Case cases[] = {{"RAW", 0, false}, {"UCL", 2, false}, {"LZM", 8, true}, {"DEF", 6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + std::string(c.viaLink ? ", the copy through a link" : ""));
    const std::string errlog = Dir.File("codec.errlog"), copy = Dir.File("codec.sql3");
    const std::string target = c.viaLink ? Dir.File("target.sql3") : copy;
    MakeErrlogFile(errlog, TLogFormat::v1_2, 7, 40, c.compress);
    DecodeLogCopy(UTF8Decode(errlog), UTF8Decode(Dir.File("decoded.sql3")));
    const std::string decoded = test::ReadFileBytes(Dir.File("decoded.sql3"));
    std::filesystem::remove(Dir.File("decoded.sql3"));
    const std::vector<std::string> kept = {"codec.errlog", "codec.sql3", "target.sql3"};
    test::TSweepOptions options;
    // Each errno class was swept once in full; the suite keeps a failure of the disk, a full
    // disk and an interrupted call.
    options.Errnos = {EIO, ENOSPC, EINTR};
    options.ShortCounts = true;
    options.AllThreads = true;
    options.Prepare = [&] {
      for (const std::string& name : OtherFiles(Dir.Path(), {"new.errlog", "codec.errlog"})) std::filesystem::remove(Dir.File(name));
      test::WriteFileBytes(target, OldCopy);
      if (c.viaLink) std::filesystem::create_symlink("target.sql3", copy);
    };
    options.CheckSecondTry = [&] { EXPECT_TRUE(test::ReadFileBytes(target) == decoded); };
    auto check = [&](const test::TSweepRun& run) {
      EXPECT_EQ(OtherFiles(Dir.Path(), {"new.errlog", "codec.errlog", "codec.sql3", "target.sql3"}), std::vector<std::string>());
      if (c.viaLink) {
        EXPECT_TRUE(std::filesystem::is_symlink(copy)) << "the link is followed, never replaced";
      }
      const std::string now = test::ReadFileBytes(target);
      if (!run.Error) {
        EXPECT_TRUE(now == decoded);
        return;
      }
      EXPECT_TRUE(now == OldCopy) << "a failed decode left " << now.size() << " bytes in the copy";
      if (run.OutOfMemory()) return;
      EXPECT_TRUE(run.ErrorAs<ELogFileError>() || run.ErrorAs<EFileSave>()) << "another class: " << run.ErrorText();
      const std::string text = run.ErrorText();
      EXPECT_TRUE(text.find(errlog) != std::string::npos || text.find(copy) != std::string::npos) << text;
      // The reason: the failed call's, or the engine's word for it when the engine made the call.
      if (run.Kind == test::TFaultKind::Errno) {
        const bool reason = text.find(ToUTF8(SysErrorMessage(run.Errno))) != std::string::npos ||
                            text.find("disk I/O error") != std::string::npos ||
                            text.find("unable to open database file") != std::string::npos;
        EXPECT_TRUE(reason) << "the reason is lost: " << text;
      }
    };
    auto summary = test::SweepFailurePoints([&] { DecodeLogCopy(UTF8Decode(errlog), UTF8Decode(copy)); }, check, options);
    std::printf("decode %s: %s\n", c.what, summary.ToString().c_str());
    options.Errnos = {};
    options.ShortCounts = false;
    options.Allocations = true;
    summary = test::SweepFailurePoints([&] { DecodeLogCopy(UTF8Decode(errlog), UTF8Decode(copy)); }, check, options);
    std::printf("decode %s, refused allocations: %s\n", c.what, summary.ToString().c_str());
    for (const std::string& name : kept) std::filesystem::remove(Dir.File(name));
  }
}

}  // namespace
}  // namespace vt
