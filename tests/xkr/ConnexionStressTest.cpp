// One connexion under every thread rule at once, for a bounded time: a thread reopens it on two
// databases (Close, new location, Open), another closes it at random, workers acquire and release,
// run schema calls, row sets and statements (some failing, some meeting a lost connection that
// their thread rebuilds) and transactions, and another thread sweeps the pool and purges the
// aliases. Every refusal must be one a caller can meet (closed connexion, locked query, the
// driver's own failure), and at the end every driver connection is back and freed. Run also
// under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "XKR/UXKRAliases.h"
#include "XKR/XKR.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"
#include "xkr/RowsMiddleware.h"

namespace vt::test {
namespace {

constexpr auto kRunTime = std::chrono::milliseconds(2000);
const char16_t* const kLocations[] = {u"/data/a.sql3", u"/data/b.sql3"};

// What a caller of a connexion shared with other threads may be told (a lost connection reaches
// the caller when its retry meets a second loss, set meanwhile by another thread).
// Over the "SQLite3" driver, connections of other threads on one database file meet each other's
// locks past the time-out.
bool ExpectedRefusal(const String& message) {
  return message == u"Connexion isn't open." || message == u"Rows exec failed" ||
         message.find(u"database is locked") != String::npos || message == u"Error while executing: time out" ||
         message == u"Rows connection lost" ||
         message.starts_with(u"Closing connexion while there is a locked query");
}

class TOutcome {
 public:
  // Runs f; an expected refusal is counted, anything else recorded.
  template <class F>
  bool Run(F&& f) {
    try {
      f();
      ++FDone;
      return true;
    } catch (const Exception& e) {
      if (ExpectedRefusal(e.Message)) {
        ++FRefused;
      } else {
        Unexpected(String(e.ClassName()) + u": " + e.Message);
      }
    } catch (const std::exception& e) {
      Unexpected(u"std::exception: " + UTF8Decode(e.what()));
    }
    return false;
  }
  void Unexpected(const String& what) {
    std::lock_guard<std::mutex> guard(FLock);
    if (FUnexpected.size() < 10) FUnexpected.push_back(UTF8Encode(what));
    ++FUnexpectedCount;
  }
  int Done() const { return FDone; }
  int UnexpectedCount() const { return FUnexpectedCount; }
  std::string Report() {
    std::lock_guard<std::mutex> guard(FLock);
    std::string text;
    for (const std::string& s : FUnexpected) text += s + "\n";
    return text;
  }

 private:
  std::atomic<int> FDone{0}, FRefused{0}, FUnexpectedCount{0};
  std::mutex FLock;
  std::vector<std::string> FUnexpected;
};

// One worker: its own two queries on the shared connexion, one random step after another.
// The driver's losses and failures are planted only on the "Rows" driver (fake).
void Work(TXKRConnexion* connexion, TOutcome& outcome, std::atomic<bool>& stop, int seed, bool rowsDriver) {
  TXKRQuery rows(nullptr), exec(nullptr);
  rows.SetName(u"Rows" + IntToStr(seed));
  rows.SetSQLText(u"select ID, NAME from LOG where ID >= :id");
  exec.SetName(u"Exec" + IntToStr(seed));
  exec.SetSQLText(u"update LOG set NAME = :name");
  rows.SetConnexion(connexion);
  exec.SetConnexion(connexion);
  std::mt19937 random(static_cast<uint32_t>(seed));
  auto locked = [&](TXKRQuery& q, auto&& body) {
    q.Lock();
    RunThenAlways(body, [&] { q.UnLock(); });
  };
  while (!stop) {
    // Now and then the next driver call loses its connection: the calling thread rebuilds it while
    // the others go on with their own queries and connections.
    if (rowsDriver && random() % 16 == 0) RowsControl().LoseConnection = 1;
    switch (random() % 7) {
      case 0:
        outcome.Run([&] {
          TCustomXKRConnection* cx = connexion->Acquire();
          RunThenAlways([&] { connexion->Release(connexion->Acquire()); }, [&] { connexion->Release(cx); });
        });
        break;
      case 1:
        outcome.Run([&] {
          if (connexion->TableNames(false) != u"LOG,LOG_ATTACH") outcome.Unexpected(u"TableNames");
        });
        break;
      case 2:
        outcome.Run([&] {
          locked(rows, [&] {
            rows.ParamByName(u"id")->AsInteger(1);
            rows.Open();
            RunThenAlways(
                [&] {
                  int n = 0;
                  while (rows.Step()) n += rows.GetIntegerField(u"ID") > 0;
                  if (n != 3) outcome.Unexpected(u"row count " + IntToStr(n));
                },
                [&] { rows.Close(); });
          });
        });
        break;
      case 3:
        if (rowsDriver && random() % 3 == 0) RowsControl().FailExec = 1;
        outcome.Run([&] { locked(exec, [&] { exec.ExecSQL(u"", {TXKRParamValue(String(u"n"))}); }); });
        break;
      case 4:
        outcome.Run([&] {
          connexion->StartTransaction(tmNormal);
          const bool commit = random() % 2 == 0;
          outcome.Run([&] { locked(exec, [&] { exec.ExecSQL(u"", {TXKRParamValue(String(u"t"))}); }); });
          if (commit)
            connexion->Commit();
          else
            connexion->Rollback();
        });
        break;
      case 5:
        if (rowsDriver) outcome.Run([&] { connexion->RecreateBrokenConnexion(); });  // SQLite3 has none
        break;
      default:
        outcome.Run([&] { (void)connexion->InTransaction(); });
        break;
    }
    // A write to a real file takes its sync: without a pause the four workers would hold a query
    // locked at every moment, and no Close would ever pass.
    if (!rowsDriver) Sleep(2);
  }
  // A transaction left open by a refused Commit goes with the thread's connection.
  outcome.Run([&] {
    if (connexion->InTransaction()) connexion->Rollback();
  });
}

// The run of the test on one driver: `parameter` names the database, one of `locations`.
void ReopenUseCloseAndSweep(const String& middleware, const String& parameter, const std::vector<String>& locations,
                            const String& extraParameter = String()) {
  const bool rowsDriver = middleware == u"Rows";
  TTempDir dir;
  const String aliasFile = dir.FileW("XKRAliases.ini");
  WriteFileBytes(dir.File("XKRAliases.ini"), "");
  TLogCapture log;
  TOutcome outcome;
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};

  auto* connexion = new TXKRConnexion(nullptr);
  connexion->SetName(u"Shared");
  connexion->SetMiddleware(middleware);
  connexion->Params()->Add(parameter + u"=" + locations[0]);
  if (!extraParameter.empty()) connexion->Params()->Add(extraParameter);
  connexion->Open();

  std::vector<std::thread> threads;
  // The owner of the parameters: reopens on the other database and checks the location it reports.
  threads.emplace_back([&] {
    for (int i = 1; !stop; ++i) {
      const String location = locations[static_cast<size_t>(i) % locations.size()];
      const bool opened = outcome.Run([&] {
        connexion->Close();
        connexion->Params()->SetValue(parameter, location);
        connexion->Open();
      });
      if (opened) ++reopened;
      outcome.Run([&] {
        const String reported = connexion->DBLocationString();
        if (opened && LowerCase(reported) != LowerCase(location)) outcome.Unexpected(u"location " + reported + u" for " + location);
      });
      Sleep(2);
    }
  });
  threads.emplace_back([&] {
    std::mt19937 random(99);
    while (!stop) {
      Sleep(1 + static_cast<int>(random() % 4));
      outcome.Run([&] { connexion->Close(); });
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      outcome.Run([&] {
        SweepUnusedFamilies();
        LoadAliases(aliasFile);
        PurgeAliases();
      });
      Sleep(1);
    }
  });
  for (int seed = 1; seed <= 4; ++seed) threads.emplace_back([&, seed] { Work(connexion, outcome, stop, seed, rowsDriver); });

  std::this_thread::sleep_for(kRunTime);
  stop = true;
  for (std::thread& t : threads) t.join();

  connexion->Close();
  delete connexion;
  FreeAliases();
  SweepUnusedFamilies();
  EXPECT_EQ(outcome.UnexpectedCount(), 0) << outcome.Report();
  EXPECT_GT(reopened.load(), 2);
  EXPECT_GT(outcome.Done(), 100);
  if (rowsDriver) {
    EXPECT_EQ(FakeControl().Alive, 0) << "driver connections left alive";
  }
  for (const String& line : log.Lines())
    EXPECT_FALSE(line.starts_with(u"ERR ")) << UTF8Encode(line);
}

TEST(ConnexionStress, ReopenUseCloseAndSweepOneConnexionFromManyThreads) {
  RegisterRowsMiddleware();
  ResetFakeControl();
  ResetRowsControl();
  ReopenUseCloseAndSweep(u"Rows", u"LOCATION", {kLocations[0], kLocations[1]});
}

// The same over the "SQLite3" driver on two database files: its connections keep the list of the
// queries bound to them, and close or go (a connection given back while an operation of its
// thread runs on it is freed at that thread's release) under row sets of their threads.
TEST(ConnexionStress, ReopenUseCloseAndSweepOneSQLite3ConnexionFromManyThreads) {
  TTempDir dir;
  std::vector<String> files;
  for (const char* name : {"a.sql3", "b.sql3"}) {
    const std::string file = dir.File(name);
    ASSERT_EQ(std::system(("sqlite3 '" + file +
                           "' \"create table LOG (ID INTEGER, NAME TEXT); create table LOG_ATTACH (ID INTEGER);"
                           " insert into LOG values (1, 'a'), (2, 'b'), (3, 'c');\"")
                              .c_str()),
              0);
    files.push_back(UTF8Decode(file));
  }
  // Writers wait a short while for each other's locks, so that the reopening thread meets
  // queries that end.
  ReopenUseCloseAndSweep(u"SQLite3", u"DB_NAME", files, u"LOCK_TIMEOUT=20");
}

}  // namespace
}  // namespace vt::test
