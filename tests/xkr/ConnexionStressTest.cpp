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
bool ExpectedRefusal(const String& message) {
  return message == u"Connexion isn't open." || message == u"Rows exec failed" ||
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
void Work(TXKRConnexion* connexion, TOutcome& outcome, std::atomic<bool>& stop, int seed) {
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
    if (random() % 16 == 0) RowsControl().LoseConnection = 1;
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
        if (random() % 3 == 0) RowsControl().FailExec = 1;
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
        outcome.Run([&] { connexion->RecreateBrokenConnexion(); });
        break;
      default:
        outcome.Run([&] { (void)connexion->InTransaction(); });
        break;
    }
  }
  // A transaction left open by a refused Commit goes with the thread's connection.
  outcome.Run([&] {
    if (connexion->InTransaction()) connexion->Rollback();
  });
}

TEST(ConnexionStress, ReopenUseCloseAndSweepOneConnexionFromManyThreads) {
  RegisterRowsMiddleware();
  ResetFakeControl();
  ResetRowsControl();
  TTempDir dir;
  const String aliasFile = dir.FileW("XKRAliases.ini");
  WriteFileBytes(dir.File("XKRAliases.ini"), "");
  TLogCapture log;
  TOutcome outcome;
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};

  auto* connexion = new TXKRConnexion(nullptr);
  connexion->SetName(u"Shared");
  connexion->SetMiddleware(u"Rows");
  connexion->Params()->Add(String(u"LOCATION=") + kLocations[0]);
  connexion->Open();

  std::vector<std::thread> threads;
  // The owner of the parameters: reopens on the other database and checks the location it reports.
  threads.emplace_back([&] {
    for (int i = 1; !stop; ++i) {
      const String location = kLocations[i % 2];
      const bool opened = outcome.Run([&] {
        connexion->Close();
        connexion->Params()->SetValue(u"LOCATION", location);
        connexion->Open();
      });
      if (opened) ++reopened;
      outcome.Run([&] {
        const String reported = connexion->DBLocationString();
        if (opened && reported != location) outcome.Unexpected(u"location " + reported + u" for " + location);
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
  for (int seed = 1; seed <= 4; ++seed) threads.emplace_back([&, seed] { Work(connexion, outcome, stop, seed); });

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
  EXPECT_EQ(FakeControl().Alive, 0) << "driver connections left alive";
  for (const String& line : log.Lines())
    EXPECT_FALSE(line.starts_with(u"ERR ")) << UTF8Encode(line);
}

}  // namespace
}  // namespace vt::test
