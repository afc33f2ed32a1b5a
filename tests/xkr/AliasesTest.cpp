// Connection aliases (file loading, lookup, deciphered and masked passwords, the trusted search,
// purging), queries that reach a database through an alias, the SQL literal helpers and the cache
// of queries per alias.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Libraries/UBase64.h"
#include "XKR/UDBTools.h"
#include "XKR/UXKRAliases.h"
#include "XKR/XKR.h"
#include "crypto/RC5.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/LiveBlocks.h"
#include "support/TestSupport.h"
#include "xkr/RowsMiddleware.h"

namespace vt::test {
namespace {

const RawByteString kKey(64, '\x33');

String EncipheredPassword(const RawByteString& clear) {
  return u"!!" + UTF8Decode(Base64Encode(RC5EncryptString(clear, kKey, rc5CBC)));
}

class Aliases : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRowsMiddleware();
    ResetRowsControl();
    ConfigureXKRSettings([](const String& section, const String& key) {
      return section == u"XKR" && key == u"ParamKey" ? UTF8Decode(Base64Encode(kKey)) : String();
    });
    FFile = FDir.File("XKRAliases.ini");
    WriteFileBytes(FFile, "[Main]\r\nMIDDLEWARE=Rows\r\nUSER_NAME=bob\r\nPASSWORD=" +
                              UTF8Encode(EncipheredPassword("s3cret")) +
                              "\r\nLOCATION=/data/main.sql3\r\nMaxConnections=3\r\n"
                              "[OPTIONS]\r\nLevel=1\r\n"
                              "[archive]\r\nMIDDLEWARE=Rows\r\nUSER_NAME=ann\r\nPASSWORD=clear\r\n"
                              "[Empty]\r\nMIDDLEWARE=Rows\r\n"
                              "[Relay]\r\nMIDDLEWARE=Rows\r\nP2PConnectionKey=k3y\r\n"
                              "DBParams=\"MIDDLEWARE=ORA\",\"DB_PASSWORD=inner\",\"SERVER_NAME=a=b\"\r\n"
                              "LOCATION=/data/x?a=b\r\n");
    ::chmod(FFile.c_str(), 0600);
  }
  void TearDown() override {
    ClearQueryCache();
    FreeAliases();
    SetQueryCacheClock(nullptr);
    SweepUnusedFamilies();
  }

  // Loads the test's aliases file and opens a spawned connexion for each alias named.
  void LoadAndOpen(std::initializer_list<const char16_t*> names) {
    LoadAliases(UTF8Decode(FFile));
    TXKRAliases* aliases = LockedAliases();
    for (const char16_t* name : names) {
      aliases->AliasByName(name)->SpawnConnection();
      aliases->AliasByName(name)->Connection()->Open();
    }
    UnlockAliases();
  }

  TTempDir FDir;
  std::string FFile;
};

TEST_F(Aliases, TheFileGivesSortedAliasesWithClearPasswords) {
  TXKRAliases aliases;
  aliases.LoadFromFile(UTF8Decode(FFile));
  ASSERT_EQ(aliases.Count(), 4);
  EXPECT_EQ(aliases.GetAlias(0)->Name(), u"archive");
  EXPECT_EQ(aliases.GetAlias(1)->Name(), u"Empty");
  EXPECT_EQ(aliases.GetAlias(2)->Name(), u"Main");
  TXKRAlias* main = aliases.AliasByName(u"MAIN");
  ASSERT_EQ(main, aliases.GetAlias(2));
  EXPECT_EQ(main->PassWord(), u"s3cret");
  EXPECT_EQ(main->UserName(), u"bob");
  EXPECT_EQ(main->MiddleWare(), u"Rows");
  EXPECT_EQ(main->Params()->GetValue(u"LOCATION"), u"/data/main.sql3");
  EXPECT_EQ(aliases.AliasByName(u"OPTIONS"), nullptr);

  const String details = aliases.AliasesDetailsAsCommaText();
  for (const char16_t* secret : {u"s3cret", u"clear", u"k3y", u"inner"})
    EXPECT_EQ(details.find(secret), String::npos) << ToUTF8(secret) << " in " << ToUTF8(details);
  TXStringList items;
  items.SetCommaText(details);
  ASSERT_EQ(items.Count(), 4);
  // A relaying alias: its connection key and the password inside its DBParams are masked, the
  // rest of its parameters comes through as written.
  TXStringList relayLines, innerLines;
  relayLines.SetCommaText(items.GetValue(u"Relay"));
  EXPECT_EQ(relayLines.GetValue(u"P2PConnectionKey"), u"######");
  EXPECT_EQ(relayLines.GetValue(u"LOCATION"), u"/data/x?a=b");
  innerLines.SetCommaText(relayLines.GetValue(u"DBParams"));
  EXPECT_EQ(innerLines.GetValue(u"DB_PASSWORD"), u"######");
  EXPECT_EQ(innerLines.GetValue(u"MIDDLEWARE"), u"ORA");
  EXPECT_EQ(innerLines.GetValue(u"SERVER_NAME"), u"a=b");
  TXStringList mainLines, emptyLines;
  mainLines.SetCommaText(items.GetValue(u"Main"));
  emptyLines.SetCommaText(items.GetValue(u"Empty"));
  EXPECT_EQ(mainLines.GetValue(u"PASSWORD"), u"######");
  EXPECT_EQ(mainLines.GetValue(u"USER_NAME"), u"bob");
  EXPECT_EQ(emptyLines.IndexOfName(u"PASSWORD"), -1) << "an empty password shows nothing";
}

TEST_F(Aliases, AQueryReachesItsDatabaseThroughTheAlias) {
  LoadAliases(UTF8Decode(FFile));
  TXKRQuery q(nullptr);
  q.SetAlias(u"main");
  TXKRConnexion* c = q.Connexion();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->Opened()) << "a spawned connexion starts closed";
  EXPECT_EQ(c->Middleware(), u"Rows");
  EXPECT_EQ(c->Params()->GetValue(u"PASSWORD"), u"s3cret");
  c->Open();
  q.LockOpen(u"select ID from LOG");
  EXPECT_TRUE(q.Step());
  q.CloseUnLock();

  TXKRQuery lost(nullptr);
  lost.SetAlias(u"nowhere");
  try {
    lost.Lock();
    FAIL() << "locked without a connexion";
  } catch (const XKR::EXKRException& e) {
    EXPECT_EQ(e.Message, u"Connexion is not assigned");
  }
  FreeAliases();  // frees the spawned connexion; the query forgets it
  EXPECT_EQ(q.AttachedConnexion(), nullptr);
}

TEST_F(Aliases, SetupConnectionTakesMissingCredentialsFromTheSpawnedConnexion) {
  TXKRAliases aliases;
  aliases.LoadFromFile(UTF8Decode(FFile));
  TXKRAlias* empty = aliases.AliasByName(u"Empty");
  empty->SpawnConnection();
  empty->Connection()->Params()->SetValue(u"User_Name", u"inherited");
  TXKRConnexion target(nullptr);
  empty->SetupConnection(&target);
  EXPECT_EQ(target.Params()->GetValue(u"USER_NAME"), u"inherited");
  EXPECT_EQ(target.Middleware(), u"Rows");
}

TEST_F(Aliases, TheSearchPassesOverFilesOthersCanWrite) {
  const String base = UTF8Decode(FDir.File("probe"));
  EXPECT_EQ(UTF8Encode(FindXKRAliasesFile(base)), FFile);
  struct Case {
    const char* name;
    mode_t fileMode;
    mode_t dirMode;
  } cases[] = {{"file writable by others", 0666, 0700}, {"file writable by the group", 0620, 0700},
               {"folder writable by others", 0600, 0777}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(FFile.c_str(), c.fileMode);
    ::chmod(FDir.Path().c_str(), c.dirMode);
    EXPECT_FALSE(IsTrustedConfigFile(UTF8Decode(FFile)));
    EXPECT_NE(UTF8Encode(FindXKRAliasesFile(base)), FFile);
    ::chmod(FDir.Path().c_str(), 0700);
    ::chmod(FFile.c_str(), 0600);
  }
  // A file one folder up is found from a sub-folder.
  const std::string sub = FDir.File("sub");
  ::mkdir(sub.c_str(), 0700);
  EXPECT_EQ(UTF8Encode(FindXKRAliasesFile(UTF8Decode(sub + "/probe"))), FFile);
  // A link planted in the folder is followed only to a trusted place.
  const std::string outside = FDir.File("open");
  ::mkdir(outside.c_str(), 0777);
  ::chmod(outside.c_str(), 0777);
  WriteFileBytes(outside + "/XKRAliases.ini", "[Evil]\r\n");
  ::chmod((outside + "/XKRAliases.ini").c_str(), 0600);
  ASSERT_EQ(::symlink((outside + "/XKRAliases.ini").c_str(), (sub + "/XKRAliases.ini").c_str()), 0);
  EXPECT_FALSE(IsTrustedConfigFile(UTF8Decode(sub + "/XKRAliases.ini")));
  EXPECT_EQ(UTF8Encode(FindXKRAliasesFile(UTF8Decode(sub + "/probe"))), FFile);
}

TEST_F(Aliases, PurgeKeepsAListYoungerThan100ms) {
  LoadAliases(UTF8Decode(FFile));
  PurgeAliases();
  PurgeAliases();
  EXPECT_EQ(UTF8Encode(LockedAliases()->LoadedFrom()), FFile);
  UnlockAliases();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  PurgeAliases();
  EXPECT_NE(UTF8Encode(LockedAliases()->LoadedFrom()), FFile) << "dropped, and searched again";
  UnlockAliases();
}

// The process-wide list made and loaded by its first use, memory refused at each allocation: the
// refusal reaches the caller with the list's lock given back (another thread takes it), and the
// next use makes and loads the list as a plain first use does.
TEST_F(Aliases, AFirstUseThatFailsLeavesTheListToTheNextOne) {
  FreeAliases();
  const String loadedFrom = LockedAliases()->LoadedFrom();
  UnlockAliases();
  TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  options.Prepare = [] { FreeAliases(); };
  options.CheckSecondTry = [&] {
    EXPECT_EQ(LockedAliases()->LoadedFrom(), loadedFrom);
    UnlockAliases();
  };
  const auto summary = SweepFailurePoints(
      [] {
        LockedAliases();
        UnlockAliases();
      },
      [](const TSweepRun& run) {
        if (run.Error) {
          EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
        }
        std::thread other([] {
          LockedAliases();
          UnlockAliases();
        });
        other.join();
        FreeAliases();
      },
      options);
  EXPECT_GT(summary.Raised, 0) << summary.ToString();
}

// A file that cannot be read any more leaves the aliases loaded before, and the file they came from.
TEST_F(Aliases, AReloadThatFailsKeepsTheAliases) {
  LoadAliases(UTF8Decode(FFile));
  const std::string other = FDir.File("other.ini");
  WriteFileBytes(other, "[Other]\r\nMIDDLEWARE=Rows\r\n");
  {
    TSysCallPlan plan;
    plan.Kinds = {scOpen};
    plan.FailAt = 1;
    plan.Errno = EACCES;
    TSysCallFaults faults(plan);
    EXPECT_THROW(LoadAliases(UTF8Decode(other)), Exception);
    EXPECT_TRUE(faults.Fired());
  }
  TXKRAliases* aliases = LockedAliases();
  EXPECT_EQ(aliases->Count(), 4);
  EXPECT_NE(aliases->AliasByName(u"Main"), nullptr);
  EXPECT_EQ(UTF8Encode(aliases->LoadedFrom()), FFile);
  UnlockAliases();
  // Memory refused at each allocation of a reload: the aliases are those of one file, whole.
  int refused = 0;
  for (int k = 1; k <= 400; ++k) {
    SCOPED_TRACE(testing::Message() << "allocation " << k);
    LoadAliases(UTF8Decode(FFile));
    bool loaded = false;
    try {
      TAllocationFaults faults(k);
      LoadAliases(UTF8Decode(other));
      loaded = true;
    } catch (const std::bad_alloc&) {
      ++refused;
    }
    aliases = LockedAliases();
    EXPECT_EQ(aliases->Count(), loaded ? 1 : 4);
    EXPECT_NE(aliases->AliasByName(loaded ? u"Other" : u"Main"), nullptr);
    EXPECT_EQ(UTF8Encode(aliases->LoadedFrom()), loaded ? other : FFile);
    UnlockAliases();
    if (loaded) break;
  }
  EXPECT_GE(refused, 1);
}

// ---- SQL helpers and the query cache

TEST(DBTools, LiteralsAndLikePatterns) {
  struct Case {
    String text, quoted, like;
  } cases[] = {
      {u"O'Brien", u"'O''Brien'", u"O''Brien"},
      {u"", u"''", u""},
      {String(u"ab\0cd", 5), u"'ab'", String(u"ab\0cd", 5)},
      {u"50%_a/b", u"'50%_a/b'", u"50/%/_a//b"},
      {u"it's", u"'it''s'", u"it''s"},
      {u"/%_'", u"'/%_'''", u"///%/_''"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SQLQuotedStr(c.text), c.quoted);
    EXPECT_EQ(EscapeSQLLike(c.text), c.like);
  }
  EXPECT_EQ(SQLQuotedStr(u"O'Brien").size(), 10u);
}

TDateTime gCacheNow = 45000;
TDateTime CacheClock() { return gCacheNow; }

TEST_F(Aliases, TheCacheKeepsIdleQueriesAndEvictsOneExpiredPerRelease) {
  LoadAndOpen({u"Main", u"archive"});
  SetQueryCacheClock(&CacheClock);
  gCacheNow = 45000;
  TCachedXKRQuery* q1 = AcquireCachedQuery(u"Main", u"read log-entry");
  TCachedXKRQuery* q2 = AcquireCachedQuery(u"MAIN", u"x");
  EXPECT_NE(q1, q2) << "two acquires without a release";
  EXPECT_EQ(q1->Name(), u"read_log_entry");
  EXPECT_TRUE(q1->Locked());
  EXPECT_TRUE(q1->SQL()->Count() == 0);
  q1->SetSQLText(u"select 1");
  ReleaseToCache(q1);
  ReleaseToCache(q2);
  gCacheNow += 3.0 / 1440;  // both expired
  TCachedXKRQuery* q3 = AcquireCachedQuery(u"archive", u"y");
  ReleaseToCache(q3);
  EXPECT_EQ(QueryCacheCount(), 2) << "only the most recently appended expired query went";
  TCachedXKRQuery* again = AcquireCachedQuery(u"main", u"z");
  EXPECT_EQ(again, q1) << "q2 was freed, q1 stayed";
  EXPECT_TRUE(again->SQL()->Count() == 0);
  ReleaseToCache(again);

  // A rebuilt connexion empties the cache.
  TXKRConnexion* c = again->AttachedConnexion();
  c->RecreateBrokenConnexion();
  EXPECT_EQ(QueryCacheCount(), 0);
}

// A cached query that cannot be had (an alias no one knows, memory refused) is not kept
// anywhere, and the cache is as it was; one given back still open goes back closed and unlocked,
// with the error that says it was open.
TEST_F(Aliases, TheCacheLosesNoQueryOnAFailure) {
  LoadAndOpen({u"Main", u"archive"});
  EXPECT_THROW(AcquireCachedQuery(u"nowhere", u"x"), XKR::EXKRException);
  EXPECT_EQ(QueryCacheCount(), 0);

  TCachedXKRQuery* open = AcquireCachedQuery(u"Main", u"open");
  open->SetSQLText(u"select ID from LOG");
  open->Open();
  try {
    ReleaseToCache(open);
    ADD_FAILURE() << "given back open without a word";
  } catch (const XKR::EXKRException& e) {
    EXPECT_NE(e.Message.find(u"unlock on opened query"), String::npos) << UTF8Encode(e.Message);
  }
  EXPECT_EQ(QueryCacheCount(), 1);
  EXPECT_FALSE(open->Locked());
  EXPECT_FALSE(open->Active());

  TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  options.Prepare = [] { ClearQueryCache(); };  // a new query made at each run
  const auto summary = SweepFailurePoints(
      [] {
        TCachedXKRQuery* q = AcquireCachedQuery(u"Main", u"swept");
        ReleaseToCache(q);
      },
      [](const TSweepRun& run) {
        if (run.Error) {
          EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
        }
        EXPECT_LE(QueryCacheCount(), 1);
      },
      options);
  EXPECT_GT(summary.Raised, 0) << summary.ToString();
  EXPECT_EQ(QueryCacheCount(), 1);
}

// A cached query that cannot be had or given back (each allocation of the round refused in turn,
// for an alias of the list and for a long name no alias has) is freed: once the cache is emptied
// the blocks this thread holds are those it held before, in every build.
TEST_F(Aliases, ARefusedCachedQueryIsFreed) {
  LoadAndOpen({u"Main"});
  ReleaseToCache(AcquireCachedQuery(u"Main", u"warm"));  // the pool keeps its connection
  for (const char16_t* alias : {u"Main", u"an alias no one has"}) {
    SCOPED_TRACE(UTF8Encode(alias));
    int refused = 0;
    for (int k = 1;; ++k) {
      ClearQueryCache();
      const int64_t before = LiveBlocksOfThisThread();
      bool fired = false;
      {
        TAllocationFaults faults(k);
        try {
          ReleaseToCache(AcquireCachedQuery(alias, u"swept"));
        } catch (...) {
        }
        fired = faults.Fired();
      }
      ClearQueryCache();
      EXPECT_EQ(LiveBlocksOfThisThread(), before) << "allocation " << k << " refused";
      if (!fired) break;
      ++refused;
    }
    EXPECT_GT(refused, 1);
  }
}

// The query cache and the alias list from several threads at once: each takes a query of one of
// two aliases, reads its rows and gives it back, while another empties the cache and looks the
// aliases up. No query is lost or shared: each thread finds its own locked, and at the end the
// cache holds no more than were out at once. Run also under ThreadSanitizer.
TEST_F(Aliases, TheCacheUnderSeveralThreads) {
  LoadAndOpen({u"Main", u"archive"});
  constexpr int kThreads = 4, kRounds = 100;
  const auto readAll = [](TCachedXKRQuery* q) {
    q->SetSQLText(u"select ID, NAME from LOG");
    q->Open();
    int n = 0;
    for (; !q->Eof(); q->Step()) ++n;
    q->Close();
    return n;
  };
  TCachedXKRQuery* plain = AcquireCachedQuery(u"Main", u"plain");
  const int perQuery = readAll(plain);
  ReleaseToCache(plain);
  ASSERT_GT(perQuery, 0);
  std::atomic<int> rows{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([t, &rows, &readAll] {
      for (int i = 0; i < kRounds; ++i) {
        TCachedXKRQuery* q = AcquireCachedQuery((t + i) % 2 ? u"Main" : u"archive", u"worker");
        EXPECT_TRUE(q->Locked());
        rows += readAll(q);
        ReleaseToCache(q);
      }
    });
  std::thread other([&done] {
    while (!done) {
      TXKRAliases* aliases = LockedAliases();
      EXPECT_EQ(aliases->Count(), 4);
      UnlockAliases();
      ClearQueryCache();
      std::this_thread::yield();
    }
  });
  for (std::thread& w : workers) w.join();
  done = true;
  other.join();
  EXPECT_EQ(rows, kThreads * kRounds * perQuery);
  // The clearing thread may last run before the workers' final releases: the cache then keeps
  // at most one query a thread for each of the two aliases, and the first query.
  EXPECT_LE(QueryCacheCount(), 2 * kThreads + 1);
}

// A checkpoint asked through an alias whose driver has none: the driver's refusal reaches the
// caller, and the query used goes back to the cache unlocked.
TEST_F(Aliases, ACheckpointRefusedByTheDriverGivesTheQueryBack) {
  LoadAndOpen({u"Main"});
  try {
    CheckpointThroughAlias(u"Main", u"me");
    ADD_FAILURE() << "a checkpoint without a driver that makes one";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"QueryLog checkpointing not supported for TRowsConnection");
  }
  ASSERT_EQ(QueryCacheCount(), 1);
  TCachedXKRQuery* q = AcquireCachedQuery(u"Main", u"again");
  EXPECT_TRUE(q->Locked());
  q->SetSQLText(u"select ID from LOG");
  q->Open();
  q->Close();
  ReleaseToCache(q);
}

}  // namespace
}  // namespace vt::test
