// The connection and query components over the "Rows" test driver: parameter processing, one
// driver connection per thread, the transaction hand-back, Close with locked queries and with
// connections other threads hold, the lost-connection retry, query locking with its time-out, the
// misuse texts, row caps, typed parameters and fields.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "Libraries/UBase64.h"
#include "XKR/XKR.h"
#include "crypto/RC5.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "xkr/RowsMiddleware.h"

namespace vt::test {
namespace {

const RawByteString kTestKey(64, '\x5A');

// Settings as the tests give them; everything else absent.
TXKRSettingReader SettingsTable(std::vector<std::tuple<String, String, String>> table) {
  return [table](const String& section, const String& key) {
    for (const auto& [s, k, v] : table)
      if (s == section && k == key) return v;
    return String();
  };
}

void ConfigureWithKey(std::vector<std::tuple<String, String, String>> extra = {}) {
  extra.emplace_back(u"XKR", u"ParamKey", UTF8Decode(Base64Encode(kTestKey)));
  ConfigureXKRSettings(SettingsTable(extra));
}

String Encipher(const RawByteString& clear) { return UTF8Decode(Base64Encode(RC5EncryptString(clear, kTestKey, rc5CBC))); }

template <class E = Exception>
String MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message;
  }
  return u"(nothing raised)";
}

class Components : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRowsMiddleware();
    ResetFakeControl();
    ResetRowsControl();
    ConfigureWithKey();
    FConnexion = new TXKRConnexion(nullptr);
    FConnexion->SetName(u"Main");
    FConnexion->SetMiddleware(u"Rows");
    FConnexion->Params()->Add(u"LOCATION=/data/main.sql3");
  }

  void TearDown() override {
    delete FQuery;
    delete FConnexion;
    SweepUnusedFamilies();
    EXPECT_EQ(FakeControl().Alive, 0) << "driver connections left alive";
  }

  TXKRQuery* NewQuery(const String& sql = u"select ID, NAME from LOG") {
    FQuery = new TXKRQuery(nullptr);
    FQuery->SetName(u"Q");
    FQuery->SetSQLText(sql);
    FQuery->SetConnexion(FConnexion);
    return FQuery;
  }

  TCustomXKRConnectionFamily* Family() { return FConnexion->ConnexionFamily(); }

  // Runs f while another thread holds its own connection of the connexion.
  void WhileAnotherThreadHoldsAConnection(const std::function<void()>& f) {
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
      TCustomXKRConnection* cx = FConnexion->Acquire();
      held = true;
      while (!done) std::this_thread::yield();
      FConnexion->Release(cx);
    });
    while (!held) std::this_thread::yield();
    RunThenAlways(f, [&] {
      done = true;
      holder.join();
    });
  }

  TXKRConnexion* FConnexion = nullptr;
  TXKRQuery* FQuery = nullptr;
};

// ---- parameters

TEST_F(Components, ParameterLinesAreProcessedAsTheyChange) {
  const String enciphered = u"!!" + Encipher("s3cr\xC3\xA9t");
  struct Case {
    const char* name;
    std::vector<String> lines;
    String middleware;
    bool debugSynch;
    bool readOnly;
    String paramsText;  // Params after processing
  } cases[] = {
      {"middleware consumed", {u"MIDDLEWARE=P2PProxy", u"DB_NAME=x"}, u"P2PProxy", true, false, u"DB_NAME=x"},
      {"asynchronous queries", {u"ASYNCQUERIES=1", u"DB_NAME=x"}, u"Rows", false, false, u"DB_NAME=x"},
      {"no asynchronous line", {u"DB_NAME=x"}, u"Rows", true, false, u"DB_NAME=x"},
      {"read only stays", {u"READ_ONLY=Y"}, u"Rows", true, true, u"READ_ONLY=Y"},
      {"enciphered password", {u"PASSWORD=" + enciphered}, u"Rows", true, false, u"PASSWORD=s3cr\u00e9t"},
      {"plain password", {u"PASSWORD=plain"}, u"Rows", true, false, u"PASSWORD=plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TXKRConnexion connexion(nullptr);
    connexion.SetMiddleware(u"Rows");
    TXStringList lines;
    for (const String& line : c.lines) lines.Add(line);
    connexion.SetParams(&lines);
    EXPECT_EQ(connexion.Middleware(), c.middleware);
    EXPECT_EQ(connexion.DebugSynchMode(), c.debugSynch);
    EXPECT_EQ(connexion.ReadOnly(), c.readOnly);
    EXPECT_EQ(UTF8Encode(connexion.Params()->CommaText()), UTF8Encode(c.paramsText));
  }
}

TEST_F(Components, AParameterChangeClosesTheConnexion) {
  FConnexion->Open();
  ASSERT_TRUE(FConnexion->Opened());
  FConnexion->Params()->SetValue(u"MaxConnections", u"4");
  EXPECT_FALSE(FConnexion->Opened());
  FConnexion->Open();
  EXPECT_EQ(Family()->MaxConnections(), 4);
}

// The location read while open belongs to that opening: reopened on another database, the
// connexion opens and reports the new one.
TEST_F(Components, AReopenedConnexionTakesTheLocationOfItsNewDatabase) {
  FConnexion->Open();
  EXPECT_EQ(FConnexion->DBLocationString(), u"/data/main.sql3");
  FConnexion->Close();
  FConnexion->Params()->SetValue(u"LOCATION", u"/data/other.sql3");
  EXPECT_EQ(MessageOf([&] { FConnexion->Open(); }), u"(nothing raised)");
  ASSERT_TRUE(FConnexion->Opened());
  EXPECT_EQ(FConnexion->DBLocationString(), u"/data/other.sql3");
}

// ---- connections per thread and transactions

TEST_F(Components, EachThreadGetsItsOwnDriverConnection) {
  FConnexion->Open();
  TCustomXKRConnection* first = FConnexion->Acquire();
  TCustomXKRConnection* again = FConnexion->Acquire();
  EXPECT_EQ(first, again);
  TCustomXKRConnection* other = std::async(std::launch::async, [&] {
                                  TCustomXKRConnection* cx = FConnexion->Acquire();
                                  FConnexion->Release(cx);
                                  return cx;
                                }).get();
  EXPECT_NE(other, first);
  FConnexion->Release(again);
  FConnexion->Release(first);
  EXPECT_EQ(Family()->AvailableCount(), 2);
  EXPECT_EQ(FConnexion->AcquireCurrent(), nullptr);
}

TEST_F(Components, ATransactionKeepsTheConnectionWithItsThreadUntilCommit) {
  EXPECT_FALSE(FConnexion->InTransaction());  // closed: false, nothing raised
  FConnexion->Open();
  const int32_t pooled = Family()->AvailableCount();
  FConnexion->StartTransaction(tmNormal);
  EXPECT_TRUE(FConnexion->InTransaction());
  EXPECT_EQ(Family()->AvailableCount(), pooled - 1);
  TCustomXKRConnection* cx = FConnexion->AcquireCurrent();
  ASSERT_NE(cx, nullptr);
  FConnexion->Release(cx);
  EXPECT_EQ(MessageOf([&] { FConnexion->SavePoint(); }), u"SavePoint not supported by TRowsConnection");
  FConnexion->Commit();
  EXPECT_FALSE(FConnexion->InTransaction());
  EXPECT_EQ(FConnexion->AcquireCurrent(), nullptr);
  EXPECT_EQ(Family()->AvailableCount(), pooled);
  EXPECT_EQ(MessageOf([&] { FConnexion->SavePoint(); }), u"Must be in Transaction to request SavePoint");
}

// A commit that returns with the transaction still open makes giving the connection back fail: the
// pool frees the connection and refuses. That release must run exactly once (a second one would
// reach the freed connection) and its error is the one the caller sees.
TEST_F(Components, AReleaseThatFailsAfterACommitRunsOnce) {
  FConnexion->Open();
  FConnexion->StartTransaction(tmNormal);
  FakeControl().StuckCommits = 1;
  const int closesBefore = FakeControl().Closes;
  EXPECT_EQ(MessageOf([&] { FConnexion->Commit(); }), u"TRowsConnection Release while in transaction");
  EXPECT_EQ(FakeControl().Closes, closesBefore + 1) << "discarded once";
  EXPECT_EQ(FakeControl().Rollbacks, 1);
  EXPECT_EQ(Family()->ConnectionCount(), 0);
  EXPECT_EQ(FConnexion->AcquireCurrent(), nullptr);
  // The connexion goes on with a new connection.
  FConnexion->StartTransaction(tmNormal);
  FConnexion->Commit();
  EXPECT_FALSE(FConnexion->InTransaction());
}

TEST_F(Components, CloseRefusesWhileAQueryIsLockedAndStaysOpen) {
  FConnexion->Open();
  TXKRQuery* q = NewQuery(u"select 1\r\nfrom LOG");
  q->Lock();
  EXPECT_EQ(MessageOf([&] { FConnexion->Close(); }),
            u"Closing connexion while there is a locked query Name \"Q\" and Sql :select 1\r\nfrom LOG\r\n ");
  EXPECT_TRUE(FConnexion->Opened());
  q->UnLock();
  FConnexion->Close();
  EXPECT_FALSE(FConnexion->Opened());
  EXPECT_EQ(MessageOf([&] { FConnexion->Acquire(); }), u"Connexion isn't open.");
}

// UnLock of a query still open closes it, and UnLock gives its connection back; when the
// driver's Close fails, or the driver cannot tell whether the connection is still in a
// transaction, that failure is the one reported, and the query is unlocked and closed all the
// same, its connection back in the pool (or freed, when its state is unknown).
TEST_F(Components, AnUnlockWhoseCloseFailsStillGivesTheQueryBack) {
  FConnexion->Open();
  TXKRQuery* q = NewQuery();
  struct Case {
    const char* what;
    std::atomic<int>& fault;
    bool open;
    const char16_t* error;
  } cases[] = {
      {"the driver's Close fails", RowsControl().FailClose, true, u"Rows close failed"},
      {"the connection's state is unknown", FakeControl().FailStateChecks, false, u"Fake state unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    q->Lock();
    q->Open();
    if (!c.open) q->Close();
    c.fault = 1;
    EXPECT_EQ(MessageOf([&] { q->UnLock(); }), c.error);
    EXPECT_FALSE(q->Locked());
    EXPECT_FALSE(q->Active());
    EXPECT_EQ(Family()->AvailableCount(), Family()->ConnectionCount()) << "its connection is back";
    EXPECT_EQ(FakeControl().Alive, Family()->ConnectionCount()) << "none left out of the family";
    q->Lock();
    q->Open();
    q->Close();
    q->UnLock();
  }
  FConnexion->Close();
  EXPECT_FALSE(FConnexion->Opened());
}

// The connexion's Close while this thread holds a connection in a transaction that the driver
// cannot end (it cannot tell its state), memory refused at each allocation: the refusal reaches
// the caller once every step has run, so the connexion is closed with its connection rolled back
// or freed (none left alive), and the next Open works.
TEST_F(Components, CloseUnderARefusedAllocation) {
  TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  options.SecondTry = false;
  options.Prepare = [&] {
    if (!FConnexion->Opened()) FConnexion->Open();
    FConnexion->StartTransaction(tmNormal);
    FakeControl().FailStateChecks = 1;  // the roll-back of every thread's transaction is skipped
  };
  TLogCapture log;
  const TSweepSummary summary = SweepFailurePoints(
      [&] { FConnexion->Close(); },
      [&](const TSweepRun& run) {
        if (run.Error) {
          EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
        }
        EXPECT_FALSE(FConnexion->Opened());
        EXPECT_EQ(FakeControl().Alive, 0) << "a connection left out of its family";
        FConnexion->Open();
        FConnexion->Release(FConnexion->Acquire());
      },
      options);
  EXPECT_GT(summary.Raised, 0) << summary.ToString();
}

TEST_F(Components, CloseGivesBackTheConnectionsOtherThreadsHold) {
  FConnexion->Open();
  std::promise<void> started, closed;
  std::thread holder([&] {
    FConnexion->StartTransaction(tmNormal);  // the connection stays with this thread
    started.set_value();
    closed.get_future().wait();
  });
  started.get_future().wait();
  const int alive = FakeControl().Alive;
  FConnexion->Close();
  closed.set_value();
  holder.join();
  EXPECT_EQ(FakeControl().Rollbacks, 1);
  EXPECT_LT(FakeControl().Alive, alive) << "the held connection went back and was closed with the family";
  EXPECT_EQ(FakeControl().Alive, 0);
}

// A connexion is open only once it is whole: while another thread's Open waits for the families
// lock (held here, as a sweep holds it), the calls that need the family refuse as on a closed
// connexion, and the Open then completes.
TEST_F(Components, CallsDuringAnOpenSeeTheConnexionClosed) {
  TCustomXKRConnectionFamilies* families = LockConnectionFamilies();
  std::thread opener([&] { FConnexion->Open(); });
  Sleep(100);  // the opener is (or soon will be) inside Open, waiting for the families lock
  const char16_t* closed = u"Connexion isn't open.";
  EXPECT_EQ(MessageOf([&] { FConnexion->Release(FConnexion->Acquire()); }), closed);
  EXPECT_EQ(MessageOf([&] { FConnexion->ReleaseQuery(FConnexion->AllocateQuery()); }), closed);
  EXPECT_EQ(MessageOf([&] { FConnexion->RecreateBrokenConnexion(); }), closed);
  (void)families;
  UnlockConnectionFamilies();
  opener.join();
  EXPECT_TRUE(FConnexion->Opened());
  TCustomXKRConnection* cx = FConnexion->Acquire();
  EXPECT_EQ(cx->Family(), Family());
  FConnexion->Release(cx);
}

// Close while another thread is inside a schema call, then a sweep: the family of the connection
// that thread still holds lives until the connection comes back, which then frees it.
TEST_F(Components, AFamilyLivesWhileAConnectionOfItIsOut) {
  FConnexion->Open();
  TLogCapture log;
  std::promise<void> inside, resume;
  std::shared_future<void> resumed = resume.get_future().share();
  RowsControl().DuringTableNames = [&] {
    inside.set_value();
    resumed.wait();
  };
  auto call = std::async(std::launch::async, [&] { return FConnexion->TableNames(false); });
  inside.get_future().wait();
  FConnexion->Close();
  SweepUnusedFamilies();
  resume.set_value();
  EXPECT_EQ(call.get(), u"LOG,LOG_ATTACH");
  RowsControl().DuringTableNames = nullptr;
  SweepUnusedFamilies();
  EXPECT_EQ(FakeControl().Alive, 0) << "the connection went back and was freed";
  EXPECT_FALSE(log.Contains(u"Unreleased query at family destruction"));
}

// The same inside a transaction: Close leaves that connection to its thread, which gets it back
// rolled back and freed when its call ends; its Commit then finds the connexion closed.
TEST_F(Components, ACloseDuringACallInATransactionRollsItBackWhenTheCallEnds) {
  FConnexion->Open();
  std::promise<void> inside, resume;
  std::shared_future<void> resumed = resume.get_future().share();
  RowsControl().DuringTableNames = [&] {
    inside.set_value();
    resumed.wait();
  };
  auto call = std::async(std::launch::async, [&] {
    FConnexion->StartTransaction(tmNormal);
    const String tables = FConnexion->TableNames(false);
    return tables + u"|" + MessageOf([&] { FConnexion->Commit(); });
  });
  inside.get_future().wait();
  FConnexion->Close();
  EXPECT_EQ(FakeControl().Rollbacks, 0) << "a connection in use is not touched from another thread";
  resume.set_value();
  EXPECT_EQ(call.get(), u"LOG,LOG_ATTACH|Connexion isn't open.");
  RowsControl().DuringTableNames = nullptr;
  EXPECT_EQ(FakeControl().Rollbacks, 1);
  SweepUnusedFamilies();
  EXPECT_EQ(FakeControl().Alive, 0) << "the connection went back and was freed";
}

// Rebuilding a connection waits for the pool outside the connexion's lock: with one connection
// allowed, the thread that holds it in a transaction commits while the other waits, and the
// other then gets that connection.
TEST_F(Components, RecreatingWaitsForThePoolWithoutBlockingOtherThreads) {
  FConnexion->Params()->Add(u"MaxConnections=1");
  FConnexion->Open();
  FConnexion->StartTransaction(tmNormal);
  auto recreate = std::async(std::launch::async, [&] { return MessageOf([&] { FConnexion->RecreateBrokenConnexion(); }); });
  Sleep(300);  // the other thread is waiting for the only connection
  FConnexion->Commit();
  EXPECT_EQ(recreate.get(), u"(nothing raised)") << "the commit could not run before the wait ended";
  EXPECT_EQ(RowsControl().Recreates, 1);
}

TEST_F(Components, DestroyingTheConnexionRollsBackAndNeverRaises) {
  FConnexion->Open();
  TXKRQuery* q = NewQuery();
  FConnexion->StartTransaction(tmNormal);
  FakeControl().FailCloses = 5;  // every close of the family's connections fails
  EXPECT_NO_THROW(delete FConnexion);
  FConnexion = nullptr;
  EXPECT_EQ(FakeControl().Rollbacks, 1);
  EXPECT_EQ(q->AttachedConnexion(), nullptr);
  FakeControl().FailCloses = 0;
}

// Freeing a connexion while this thread holds one of its queries locked and open ends the row set
// and gives the thread's connection back, so that it is closed with its family instead of staying
// open for good; the query then unlocks without a connexion.
TEST_F(Components, FreeingTheConnexionUnderALockedQueryGivesItsConnectionBack) {
  FConnexion->Open();
  TXKRQuery* q = NewQuery();
  q->Lock();
  q->Open();
  delete FConnexion;
  FConnexion = nullptr;
  EXPECT_FALSE(q->Active());
  EXPECT_EQ(q->AttachedConnexion(), nullptr);
  EXPECT_NO_THROW(q->UnLock());
  EXPECT_FALSE(q->Locked());
  SweepUnusedFamilies();
  EXPECT_EQ(FakeControl().Alive, 0) << "the connection the query held is still open";
}

// The same under each refused allocation: the destructor raises nothing (an exception leaving it
// ended the program: the list of queries was copied, and the texts of its log lines made, with
// memory refused), and the query's connection still goes back.
TEST_F(Components, FreeingTheConnexionUnderARefusedAllocation) {
  TXKRQuery* q = NewQuery();
  for (int k = 1; k <= 24; ++k) {
    SCOPED_TRACE(testing::Message() << "allocation " << k);
    auto* cx = new TXKRConnexion(nullptr);
    cx->SetMiddleware(u"Rows");
    cx->Params()->Add(u"LOCATION=/data/main.sql3");
    cx->Open();
    q->SetConnexion(cx);
    q->Lock();
    q->Open();
    {
      TAllocationFaults faults(k);
      delete cx;
    }
    EXPECT_FALSE(q->Active());
    EXPECT_EQ(q->AttachedConnexion(), nullptr);
    EXPECT_NO_THROW(q->UnLock());
    SweepUnusedFamilies();
    EXPECT_EQ(FakeControl().Alive, 0) << "the connection the query held is still open";
  }
}

TEST_F(Components, ALostConnectionInASchemaCallIsRebuiltAndRetriedOnce) {
  FConnexion->Open();
  TLogCapture log;
  RowsControl().LoseConnection = 1;
  int recreated = 0;
  FConnexion->OnConnectionRecreated = [&](TObject*) { ++recreated; };
  EXPECT_EQ(FConnexion->TableNames(false), u"LOG,LOG_ATTACH");
  EXPECT_EQ(recreated, 1);
  EXPECT_TRUE(log.Contains(u"MSG Lost DB connection Main, GetTableNames\r\nerrmsg = Rows connection lost"));
  EXPECT_TRUE(log.Contains(u"MSG RecreateBrokenConnexion successful"));

  RowsControl().LoseConnection = 2;
  EXPECT_THROW(FConnexion->TableNames(false), StdXKR::EXKRLostConnexion);
  RowsControl().LoseConnection = 1;
  FConnexion->StartTransaction(tmNormal);
  EXPECT_TRUE(log.Contains(u"MSG Lost DB connection Main on StartTransaction  errmsg = Rows connection lost"));
  FConnexion->Rollback();
}

// ---- the query: locking

TEST_F(Components, LockWaitsForTheConfiguredTimeOutThenReports) {
  ConfigureWithKey({{u"Debug", u"XKRLockTimeout", u"300"}});
  FConnexion->Open();
  TXKRQuery* q = NewQuery();
  std::promise<void> locked, done;
  std::thread holder([&] {
    q->Lock();
    locked.set_value();
    done.get_future().wait();
    q->UnLock();
  });
  locked.get_future().wait();
  TLogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MessageOf<XKR::EXKRException>([&] { q->Lock(0); }), u"TXKRQuery (Q) lock timeout (300)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(log.Contains(u"MSG TXKRQuery (Q) lock timeout (300)"));
  done.set_value();
  holder.join();
  q->Lock(50);  // free again
  q->Lock(50);  // re-entrant
  q->UnLock();
  q->UnLock();
  EXPECT_FALSE(q->Locked());
  ConfigureWithKey();
}

TEST_F(Components, MisuseIsReportedInTheQueryErrorForm) {
  FConnexion->Open();
  TXKRQuery* q = NewQuery(u"select ID from LOG");
  struct Case {
    const char* name;
    std::function<void()> act;
    String message;
  } cases[] = {
      {"open unlocked", [&] { q->Open(); }, u"TXKRQuery, has not been locked before usage"},
      {"SQL change unlocked", [&] { q->SetSQLText(u"select ID from LOG"); },
       u"TXKRQuery, has not been locked before SQL Change"},
      {"unbalanced UnLock", [&] { q->UnLock(); }, u"TXKRQuery, unbalanced UnLock"},
      {"close unopened", [&] { q->Lock(); try { q->Close(); } catch (...) { q->UnLock(); throw; } },
       u"TXKRQuery, has not been opened"},
      {"field of a closed query", [&] { q->FieldByName(u"ID"); }, u"TXKRQuery, has not been opened"},
      {"unknown parameter", [&] { q->Lock(); try { q->ParamByName(u"X"); } catch (...) { q->UnLock(); throw; } },
       u"TRowsQuery, Unknown parameter \"X\""},
      {"lock and open with an unknown parameter", [&] { q->LockOpenParam(u"X", 45000); },
       u"TRowsQuery, Unknown parameter \"X\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const String message = MessageOf<XKR::EXKRException>(c.act);
    EXPECT_EQ(UTF8Encode(message.substr(0, c.message.size())), UTF8Encode(c.message));
    EXPECT_TRUE(message.ends_with(u" / query name \"Q\", with SQL:\r\n" + q->SQLText())) << UTF8Encode(message);
    EXPECT_FALSE(q->Locked());
  }

  // UnLock of an open query closes it, gives the connection back and reports.
  q->Lock();
  q->Open();
  EXPECT_TRUE(MessageOf([&] { q->UnLock(); }).starts_with(u"TXKRQuery, unlock on opened query / query name \"Q\""));
  EXPECT_FALSE(q->Locked());
  EXPECT_FALSE(q->Active());
  EXPECT_EQ(FConnexion->AcquireCurrent(), nullptr);

  // A locked query refuses to be freed and stays usable.
  q->Lock();
  EXPECT_TRUE(MessageOf([&] { q->Free(); }).starts_with(u"TXKRQuery, unbalanced Lock / "));
  q->UnLock();
}

// An open query refuses what would change it under its rows, and stays open with its rows; a query
// with no connexion says so.
TEST_F(Components, AnOpenQueryRefusesChangesAndStaysOpen) {
  FConnexion->Open();
  TXKRConnexion other(nullptr);
  other.SetMiddleware(u"Rows");
  TXKRQuery* q = NewQuery(u"select ID from LOG");
  q->Lock();
  q->Open();
  struct Case {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"another connexion", [&] { q->SetConnexion(&other); }},
      {"an alias", [&] { q->SetAlias(u"Elsewhere"); }},
      {"open again", [&] { q->Open(); }},
      {"ExecSQL", [&] { q->ExecSQL(); }},
      {"UnPrepare", [&] { q->UnPrepare(); }},
      {"lock again", [&] { q->Lock(); }},
      {"a parameter", [&] { q->FindParam(u"ID"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const String message = MessageOf<XKR::EXKRException>(c.act);
    EXPECT_TRUE(message.find(u", has not been closed / query name \"Q\", with SQL:\r\n") != String::npos)
        << UTF8Encode(message);
    EXPECT_TRUE(q->Active());
    EXPECT_TRUE(q->Locked());
    EXPECT_EQ(q->AttachedConnexion(), FConnexion);
  }
  q->Close();
  q->UnLock();

  TXKRQuery lone(nullptr);
  lone.SetName(u"Lone");
  EXPECT_TRUE(MessageOf<XKR::EXKRException>([&] { lone.Lock(); }).starts_with(u"Connexion is not assigned"));
  // Locked, then its connexion taken away: the open says so instead of reaching a driver.
  q->Lock();
  q->SetConnexion(nullptr);
  const String refused = MessageOf<XKR::EXKRException>([&] { q->Open(); });
  EXPECT_TRUE(refused.starts_with(u"TXKRQuery, connection not assigned / ")) << UTF8Encode(refused);
  EXPECT_FALSE(q->Active());
  q->UnLock();
  EXPECT_FALSE(lone.Locked());
}

// A change of the SQL that is refused because the query is open has still changed the lines: the
// next Open runs the text the query shows (and traces), not the one before.
TEST_F(Components, ARefusedSQLChangeStillRunsTheTextTheQueryShows) {
  FConnexion->Open();
  TXKRQuery* q = NewQuery(u"select ID from LOG");
  q->Lock();
  q->Open();
  EXPECT_TRUE(MessageOf([&] { q->SetSQLText(u"select NAME from LOG"); }).starts_with(u"TRowsQuery, has not been closed / "));
  q->Close();
  q->Open();
  EXPECT_EQ(UTF8Encode(dynamic_cast<TRowsQuery*>(q->CustomQuery())->SQLCommaText), "\"select NAME from LOG\"");
  q->CloseUnLock();
}

// A locked query moved to another connexion (or to none) gives its thread's connection back to
// the connexion it came from and holds one of the new connexion instead; the first connexion
// keeps no connection of a thread that no longer uses it, and closes cleanly.
TEST_F(Components, ALockedQueryMovedToAnotherConnexionMovesItsConnection) {
  FConnexion->Open();
  TXKRConnexion other(nullptr);
  other.SetMiddleware(u"Rows");
  other.Params()->Add(u"LOCATION=/data/other.sql3");
  other.Open();
  TXKRQuery* q = NewQuery(u"select ID from LOG");
  for (TXKRConnexion* target : {&other, static_cast<TXKRConnexion*>(nullptr)}) {
    SCOPED_TRACE(target ? "another connexion" : "no connexion");
    q->SetConnexion(FConnexion);
    q->Lock();
    q->SetConnexion(target);
    TCustomXKRConnection* left = FConnexion->AcquireCurrent();
    EXPECT_EQ(left, nullptr) << "the first connexion still counts the thread's connection";
    if (left) FConnexion->Release(left);
    if (target) {
      q->Open();
      q->Close();
      TCustomXKRConnection* held = other.AcquireCurrent();
      EXPECT_NE(held, nullptr) << "the locked query holds the thread's connection of the new connexion";
      other.Release(held);
    }
    q->UnLock();
    EXPECT_EQ(other.AcquireCurrent(), nullptr);
  }
  FConnexion->Close();
  other.Close();
  EXPECT_EQ(FakeControl().Alive, 0);
  // A closed connexion refuses the move and the query stays where it was.
  FConnexion->Open();
  q->SetConnexion(FConnexion);
  q->Lock();
  EXPECT_EQ(MessageOf([&] { q->SetConnexion(&other); }), u"Connexion isn't open.");
  EXPECT_EQ(q->AttachedConnexion(), FConnexion);
  q->UnLock();
  EXPECT_EQ(FConnexion->AcquireCurrent(), nullptr);
}

// A move to another connexion under each refused allocation: the query stays with the connexion
// it had, or moves whole; the connexion it names always knows it, so that freeing that connexion
// clears the name (it named a freed connexion when the new one's list of queries was refused).
TEST_F(Components, AMoveToAnotherConnexionUnderARefusedAllocation) {
  FConnexion->Open();
  TXKRQuery* q = NewQuery(u"select ID from LOG");
  for (const bool locked : {false, true}) {
    int refused = 0;
    for (int k = 1; k <= 12; ++k) {
      SCOPED_TRACE(testing::Message() << (locked ? "locked" : "unlocked") << ", allocation " << k);
      auto* other = new TXKRConnexion(nullptr);
      other->SetMiddleware(u"Rows");
      other->Params()->Add(u"LOCATION=/data/other.sql3");
      other->Open();
      q->SetConnexion(FConnexion);
      if (locked) q->Lock();
      bool moved = false;
      try {
        TAllocationFaults faults(k);
        q->SetConnexion(other);
        moved = true;
      } catch (const std::bad_alloc&) {
        ++refused;
      }
      EXPECT_EQ(q->AttachedConnexion(), moved ? other : FConnexion);
      delete other;
      EXPECT_NE(q->AttachedConnexion(), other) << "the query names a freed connexion";
      if (locked) q->UnLock();
      EXPECT_EQ(FConnexion->AcquireCurrent(), nullptr);
    }
    EXPECT_GE(refused, 1);
  }
  q->SetConnexion(FConnexion);
  FConnexion->Close();
}

// A locked query's move whose release of the old connection fails (the driver cannot tell that
// connection's transaction state): whichever connexion the query names afterwards knows it, so
// that freeing that connexion clears the name.
TEST_F(Components, AMoveWhoseOldConnectionCannotBeReleasedNamesAConnexionThatKnowsTheQuery) {
  for (const bool freeFirst : {false, true}) {
    SCOPED_TRACE(freeFirst ? "the first connexion freed" : "the new connexion freed");
    auto* first = new TXKRConnexion(nullptr);
    auto* second = new TXKRConnexion(nullptr);
    for (TXKRConnexion* c : {first, second}) {
      c->SetMiddleware(u"Rows");
      c->Params()->Add(u"LOCATION=/data/main.sql3");
      c->Open();
    }
    TXKRQuery* q = NewQuery(u"select ID from LOG");
    q->SetConnexion(first);
    q->Lock();
    FakeControl().FailStateChecks = 1;  // the old connection's release asks for its state
    EXPECT_EQ(MessageOf([&] { q->SetConnexion(second); }), u"Fake state unknown");
    FakeControl().FailStateChecks = 0;
    TXKRConnexion* named = q->AttachedConnexion();
    EXPECT_TRUE(named == first || named == second);
    TXKRConnexion* freed = freeFirst ? first : second;
    delete freed;
    EXPECT_NE(q->AttachedConnexion(), freed) << "the query names a freed connexion";
    q->UnLock();
    delete FQuery;
    FQuery = nullptr;
    delete (freeFirst ? second : first);
  }
}

// A transaction whose listing is refused (no memory) and whose roll-back then fails too: the
// call reports a failure, the connexion is in no transaction, the thread holds no connection,
// and the connection left in the driver's transaction never goes back to the pool.
TEST_F(Components, AStartTransactionRefusedWhoseRollBackFailsLeavesNoTransactionPooled) {
  int refused = 0, rollBacksFailed = 0;
  for (int k = 1; k <= 30; ++k) {
    SCOPED_TRACE(testing::Message() << "allocation " << k);
    TXKRConnexion c(nullptr);  // new each time: its lists grow again
    c.SetMiddleware(u"Rows");
    c.Params()->Add(u"LOCATION=/data/main.sql3");
    c.Open();
    FakeControl().FailRollbacks = 1;
    bool started = false;
    try {
      TAllocationFaults faults(k);
      c.StartTransaction(tmNormal);
      started = true;
    } catch (const std::bad_alloc&) {
      ++refused;
    } catch (const Exception&) {
      ++refused;  // the failed roll-back's connection discarded on its way back
    }
    rollBacksFailed += FakeControl().FailRollbacks == 0;
    FakeControl().FailRollbacks = 0;
    EXPECT_EQ(c.InTransaction(), started);
    if (started) c.Rollback();
    EXPECT_EQ(c.AcquireCurrent(), nullptr) << "the thread still holds a connection";
    // A transaction begun now is the only one: a pooled connection still in a transaction would
    // refuse it or be handed over mid-transaction.
    c.StartTransaction(tmNormal);
    c.Commit();
    EXPECT_FALSE(c.InTransaction());
    c.Close();
  }
  EXPECT_GE(refused, 1);
  EXPECT_GE(rollBacksFailed, 1) << "no refusal reached the roll-back";
}

// A connection made for an Acquire under a refused allocation: the refusal reaches the caller as
// the out-of-memory it is (it was reported as a failed connection, "std::bad_alloc"), and the
// connection that could not be made is counted and held by no one.
TEST_F(Components, AnAllocationRefusedWhileAConnectionIsMadeIsOutOfMemory) {
  int refused = 0;
  for (int k = 1; k <= 60; ++k) {
    FConnexion->Open();
    // The connexion's connections are all taken (by another thread), so the Acquire makes one.
    WhileAnotherThreadHoldsAConnection([&] {
      try {
        TAllocationFaults faults(k);
        FConnexion->Release(FConnexion->Acquire());
      } catch (const std::bad_alloc&) {
        ++refused;
      } catch (const Exception& e) {
        ADD_FAILURE() << "allocation " << k << ": " << ToUTF8(e.Message);
      }
    });
    EXPECT_EQ(FConnexion->AcquireCurrent(), nullptr) << "allocation " << k;
    FConnexion->Close();
    EXPECT_EQ(FakeControl().Alive, 0) << "allocation " << k;
  }
  EXPECT_GE(refused, 1);
}

// Every road that makes a connection while the connexion's others are held by another thread,
// under each refused allocation: a refusal is out of memory or a clear error of the connexion,
// never a failed connection named after std::bad_alloc, and no connection is left counted with no
// holder (every counted one is idle in the family once the holder has given its own back).
TEST_F(Components, EveryRoadToANewConnectionUnderARefusedAllocation) {
  struct Road {
    const char* name;
    std::function<void()> run;
  };
  const Road roads[] = {
      {"a transaction", [this] {
         FConnexion->StartTransaction(tmNormal);
         FConnexion->Rollback();
       }},
      {"a query's first use", [this] {
         TXKRQuery* q = FQuery;
         q->Lock();
         RunThenAlways([&] { q->Open(); q->Close(); }, [&] { q->UnLock(); });
       }},
      {"the rebuild of a lost connection", [this] {
         RowsControl().LoseConnection = 1;
         FConnexion->TableNames(false);
       }},
  };
  NewQuery();
  for (const Road& road : roads) {
    int refused = 0;
    for (int k = 1; k <= 80; ++k) {
      SCOPED_TRACE(testing::Message() << road.name << ", allocation " << k);
      FConnexion->Open();
      WhileAnotherThreadHoldsAConnection([&] {
        try {
          TAllocationFaults faults(k);
          road.run();
        } catch (const std::bad_alloc&) {
          ++refused;
        } catch (const Exception& e) {
          EXPECT_EQ(ToUTF8(e.Message).find("bad_alloc"), std::string::npos) << ToUTF8(e.Message);
        }
        RowsControl().LoseConnection = 0;
      });
      EXPECT_EQ(FConnexion->AcquireCurrent(), nullptr);
      EXPECT_EQ(Family()->ConnectionCount(), Family()->AvailableCount()) << "a connection counted with no holder";
      FConnexion->Close();
      EXPECT_EQ(FakeControl().Alive, 0);
    }
    EXPECT_GE(refused, 1) << road.name;
  }
}

// Four threads take and give back their connection of one connexion and run transactions on it
// while a fifth does the same with its own allocations refused one after another: each refusal
// reaches the fifth thread only, no thread keeps a connection, and every driver connection is
// idle in its family afterwards (run under ThreadSanitizer too).
TEST_F(Components, AcquireAndReleaseFromFourThreadsWhileAFifthIsRefusedMemory) {
  FConnexion->Open();
  std::atomic<bool> stop{false};
  std::atomic<int> othersFailed{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t)
    users.emplace_back([&] {
      while (!stop) {
        try {
          TCustomXKRConnection* cx = FConnexion->Acquire();
          FConnexion->Release(cx);
          FConnexion->StartTransaction(tmNormal);
          FConnexion->Commit();
        } catch (...) {
          ++othersFailed;
        }
        EXPECT_EQ(FConnexion->AcquireCurrent(), nullptr);
      }
    });
  int refused = 0;
  for (int k = 1; k <= 40; ++k) {
    bool done = false;
    try {
      TAllocationFaults faults(k);
      TCustomXKRConnection* cx = FConnexion->Acquire();
      FConnexion->Release(cx);
      FConnexion->StartTransaction(tmNormal);
      FConnexion->Commit();
      // A query of its own, locked and unlocked: allocations this thread makes whatever the
      // connexion's lists already hold.
      TXKRQuery q(nullptr);
      q.SetConnexion(FConnexion);
      q.Lock();
      q.UnLock();
      done = true;
    } catch (const std::bad_alloc&) {
      ++refused;
    }
    if (!done && FConnexion->InTransaction()) FConnexion->Rollback();
    EXPECT_FALSE(FConnexion->InTransaction()) << "allocation " << k;
    EXPECT_EQ(FConnexion->AcquireCurrent(), nullptr) << "allocation " << k;
  }
  stop = true;
  for (std::thread& t : users) t.join();
  EXPECT_GE(refused, 1);
  EXPECT_EQ(othersFailed, 0) << "a refusal reached another thread";
  FConnexion->Close();
  EXPECT_EQ(FakeControl().Alive, 0);
}

// ---- the query: rows, fields, parameters

TEST_F(Components, RowCapsStopTheReadingLoop) {
  FConnexion->Open();
  TXKRQuery* q = NewQuery();
  struct Case {
    int cap;
    int rows;
    int expected;
  } cases[] = {{0, 3, 3}, {2, 3, 2}, {5, 3, 3}, {2, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    RowsControl().RowCount = c.rows;
    q->SetMaxRowCount(c.cap);
    q->Lock();
    q->Open();
    std::vector<int32_t> ids;
    while (q->Step()) ids.push_back(q->GetIntegerField(u"ID"));
    EXPECT_EQ(static_cast<int>(ids.size()), c.expected);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int32_t>(i + 1));
    if (c.cap > 0 && c.rows > c.cap) {
      EXPECT_TRUE(MessageOf([&] { q->Next(); }).starts_with(u"TRowsQuery, EOF reached / "));
    }
    EXPECT_TRUE(MessageOf([&] { q->GetIntegerField(u"ID"); }).starts_with(u"TRowsQuery, no active record / "));
    q->CloseUnLock();
  }
  q->SetMaxRowCount(0);
  RowsControl().RowCount = 3;
  q->Lock();
  q->Open();
  EXPECT_EQ(q->FindField(u"\u00A41")->FieldName(), u"NAME");
  EXPECT_EQ(q->GetStringField(u"NAME"), u"name1");
  EXPECT_TRUE(MessageOf([&] { q->FieldByName(u"\u00A41"); }).starts_with(u"TRowsQuery, unknown field \u00A41 / "));
  q->CloseUnLock();
  EXPECT_EQ(FConnexion->AutoTxCount(), 5u) << "each driver Open counted its automatic transaction";
}

TEST_F(Components, SetParamsBindsEachKindOfValue) {
  FConnexion->Open();
  TXKRQuery* q = NewQuery(u"insert into T values (:A)");
  struct Case {
    const char* name;
    TXKRParamValue value;
    String call;
    TFakeField::TValue bound;
  } cases[] = {
      {"integer", TXKRParamValue(int32_t{42}), u"SetAsInteger", int32_t{42}},
      {"Boolean", TXKRParamValue(true), u"SetAsInteger", int32_t{1}},
      {"ANSI character", TXKRParamValue('\xE9'), u"SetAsString", String(u"\u00e9")},
      {"wide character", TXKRParamValue(u'\u20AC'), u"SetAsString", String(u"\u20AC")},
      {"float 0.0 is NULL", TXKRParamValue(0.0), u"SetNull", std::monostate{}},
      {"float", TXKRParamValue(1.5), u"SetAsDateTime", 1.5},
      {"ANSI string", TXKRParamValue(RawByteString("caf\xE9")), u"SetAsString", String(u"caf\u00e9")},
      {"ANSI text", TXKRParamValue("abc"), u"SetAsString", String(u"abc")},
      {"string", TXKRParamValue(String(u"\u4e2d")), u"SetAsString", String(u"\u4e2d")},
      {"currency", TXKRParamValue(Currency::FromRaw(15000)), u"SetAsCurrency", Currency::FromRaw(15000)},
      {"Int64", TXKRParamValue(int64_t{1} << 40), u"SetAsInt64", int64_t{1} << 40},
  };
  q->Lock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q->SetParams({c.value});
    auto* p = dynamic_cast<TFakeParam*>(q->ParamByIndex(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(UTF8Encode(p->LastCall), UTF8Encode(c.call));
    EXPECT_TRUE(p->LastValue == c.bound);
  }
  EXPECT_TRUE(MessageOf([&] { q->SetParams({TXKRParamValue(u"wide text")}); })
                  .starts_with(u"TRowsQuery, Type of parameter A unsupported. / "));
  EXPECT_TRUE(MessageOf([&] { q->SetParams({TXKRParamValue(1), TXKRParamValue(2)}); })
                  .starts_with(u"TRowsQuery, Invalid number of parameters in TXKRQuery.SetParams / "));
  q->ExecSQL(String(), {TXKRParamValue(1.5)});
  EXPECT_EQ(RowsControl().Executes, 1);
  EXPECT_EQ(FConnexion->ExecSQLCount(), 1);
  q->UnLock();
}

TEST_F(Components, ReadOnlyConnexionRefusesExecSQLBeforeTheDriver) {
  FConnexion->Params()->Add(u"READ_ONLY=1");
  FConnexion->Open();
  TXKRQuery* q = NewQuery(u"delete from LOG");
  q->Lock();
  EXPECT_TRUE(MessageOf([&] { q->ExecSQL(); })
                  .starts_with(u"TXKRQuery, ExecSQL on a connection opened in READ ONLY mode / query name \"Q\""));
  EXPECT_EQ(FConnexion->ExecSQLCount(), 0);
  EXPECT_EQ(RowsControl().Executes, 0);
  q->UnLock();
}

TEST_F(Components, QueriesRebuildALostConnectionOnceAndLogDriverErrors) {
  FConnexion->Open();
  TXKRQuery* q = NewQuery(u"select ID from LOG");
  q->SetAlias(String());
  TLogCapture log;
  q->Lock();
  RowsControl().LoseConnection = 1;
  q->Open();
  EXPECT_TRUE(q->Active());
  EXPECT_TRUE(log.Contains(u"MSG Lost DB connection  on Open select ID from LOG\r\n errmsg = Rows connection lost"));
  EXPECT_EQ(RowsControl().Recreates, 1);
  EXPECT_EQ(dynamic_cast<TRowsQuery*>(q->CustomQuery())->LostNotices, 1) << "the bound driver query was told";
  q->Close();

  RowsControl().LoseConnection = 2;
  EXPECT_THROW(q->ExecSQL(), StdXKR::EXKRLostConnexion);
  EXPECT_EQ(RowsControl().Recreates, 2);

  RowsControl().FailExec = 1;
  EXPECT_EQ(MessageOf([&] { q->ExecSQL(); }), u"Rows exec failed");
  EXPECT_TRUE(log.Contains(u"MSG TXKRQuery.ExecSQL (Q): Exception, \"Rows exec failed\"\r\n<<select ID from LOG\r\n>>\r\n"));
  q->UnLock();
}

TEST_F(Components, ParameterValuesReachLogsOnlyWhenAskedAndPasswordsNever) {
  FConnexion->Open();
  TXKRQuery* q = NewQuery(u"update U set PWD=:USER_PASSWORD where NAME=:NAME");
  q->Lock();
  q->SetParams({TXKRParamValue(String(u"hunter2")), TXKRParamValue(String(u"bob"))});
  EXPECT_EQ(q->ParamsDebugString(), u"");
  EXPECT_EQ(q->ParamsLogString(), u"");
  ConfigureWithKey({{u"Debug", u"XKRLogParamValues", u"Y"}});
  const String debug = q->ParamsDebugString();
  EXPECT_NE(debug.find(u"USER_PASSWORD=######\r\n"), String::npos) << UTF8Encode(debug);
  EXPECT_NE(debug.find(u"NAME="), String::npos);
  EXPECT_EQ(debug.find(u"hunter2"), String::npos);
  q->UnLock();
  ConfigureWithKey();
}

}  // namespace
}  // namespace vt::test
