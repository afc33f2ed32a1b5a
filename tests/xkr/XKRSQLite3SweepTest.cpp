// The "SQLite3" middleware with each of its system calls failing in turn: the open, a row set's
// steps, an ExecSQL on its own, a manual transaction's commit and its rollback, a change joined to
// a row set's transaction. After every failure: the driver's own error class; the database as it
// was, or with the change when it was reported done, and whole (PRAGMA integrity_check); no
// journal left beside it; the connection usable, and the same road without a fault going through.
// Then the same roads against a lock held by another connection (a reader, a writer) that lets go.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <new>
#include <thread>

#include "XKR/SQLite3.h"
#include "XKR/XKRSQLite3.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

using StdXKR::EXKRException;

// What a database holds, read by a connection of its own (which also rolls back a journal a
// failed commit left): "ok 12 78" for a whole database of 12 rows whose A add up to 78.
std::string DatabaseState(const std::string& path) {
  sqlite3* db = nullptr;
  std::string state;
  if (SQLite3.open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    auto add = [](void* out, int columns, char** values, char**) {
      for (int i = 0; i < columns; ++i) *static_cast<std::string*>(out) += std::string(values[i] ? values[i] : "null") + " ";
      return 0;
    };
    if (SQLite3.exec(db, "pragma integrity_check; select count(*), total(A) from T", add, &state, nullptr) != SQLITE_OK)
      state = std::string("error: ") + ToUTF8(String(static_cast<const char16_t*>(SQLite3.errmsg16(db))));
  } else {
    state = "cannot open";
  }
  if (db) SQLite3.close(db);
  if (!state.empty() && state.back() == ' ') state.pop_back();
  return state;
}

std::vector<std::string> FilesBeside(const std::string& folder, const std::string& database) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename() != database) names.push_back(e.path().filename().string());
  return names;
}

class SQLite3Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // A few pages of rows, so that a scan reads more than one.
    auto cx = NewConnection();
    cx->Open();
    Run(cx.get(), u"create table T (A INTEGER, B TEXT)");
    cx->StartTransaction(tmNormal);
    for (int i = 1; i <= 60; ++i) Run(cx.get(), u"insert into T values (" + UTF8Decode(std::to_string(i)) + u", '" + String(300, u'x') + u"')");
    cx->Commit();
    cx->Close();
    Original = test::ReadFileBytes(Path());
    Before = DatabaseState(Path());
    ASSERT_EQ(Before, "ok 60 1830.0");
    After = "ok 61 1930.0";  // with one more row of A = 100
  }
  void TearDown() override {
    Rows.reset();
    Insert.reset();
    Cx.reset();
  }

  std::string Path() const { return Dir.File("t.db"); }
  std::unique_ptr<TXKRSQLite3Connection> NewConnection() {
    auto cx = std::make_unique<TXKRSQLite3Connection>();
    cx->SetParams(u"DB_NAME=" + UTF8Decode(Path()) + u",LOCK_TIMEOUT=100");
    return cx;
  }
  void Run(TXKRSQLite3Connection* cx, const String& sql) {
    TXKRSQLite3Query q;
    q.SetConnexion(cx);
    q.SetSQLText(sql);
    uint32_t count = 0;
    q.ExecSQL(count);
  }
  // The database back as it was, with a new open connection and its two queries.
  void Reset(bool open = true) {
    Rows.reset();
    Insert.reset();
    Cx.reset();
    test::WriteFileBytes(Path(), Original);
    for (const std::string& name : FilesBeside(Dir.Path(), "t.db")) std::filesystem::remove(Dir.File(name));
    Cx = NewConnection();
    if (open) {
      Cx->Open();
      Queries();
    }
  }
  void Queries() {
    Rows = std::make_unique<TXKRSQLite3Query>();
    Rows->SetConnexion(Cx.get());
    Rows->SetSQLText(u"select A, B from T order by A");
    Insert = std::make_unique<TXKRSQLite3Query>();
    Insert->SetConnexion(Cx.get());
    Insert->SetSQLText(u"insert into T values (100, 'new')");
  }
  void ReadAll() {
    Rows->Open(Counter);
    try {
      while (!Rows->Eof()) {
        Rows->FieldByIndex(1)->AsString();
        Rows->Next();
      }
    } catch (...) {
      Rows->Close();
      throw;
    }
    Rows->Close();
  }

  // The checks after a failing run. `changed`: the state the database holds when the road's
  // change was reported done. A connection left in a transaction is rolled back first, as its
  // caller would.
  void CheckAfter(const test::TSweepRun& run, const std::string& changed) {
    if (run.Error) {
      EXPECT_TRUE(run.OutOfMemory() || run.ErrorAs<EXKRException>()) << "another class of error: " << run.ErrorText();
      if (Cx->InTransaction()) Cx->RollBack();
    }
    EXPECT_FALSE(Cx->InTransaction());
    // The next connection to the database rolls back what a failed commit left (a journal whose
    // removal failed stays until then, as the engine's own recovery wants it); nothing else is
    // left beside it, and the connection, idle, keeps no journal of its own.
    const std::string state = DatabaseState(Path());
    // A rollback whose look at the journal's size failed is answered as done by the engine, and
    // the journal stays beside the unchanged database: the engine's, left alone here.
    const bool journalOfARollback = !run.Error && changed == Before && state == Before &&
                                    run.Call.find("t.db-journal") != std::string::npos;
    if (!journalOfARollback) {
      EXPECT_EQ(FilesBeside(Dir.Path(), "t.db"), std::vector<std::string>());
    }
    if (run.Error) {
      EXPECT_TRUE(state == Before || (state == changed && changed != Before)) << state;
    } else {
      EXPECT_EQ(state, changed);
    }
    // The second try, without a fault, adds its change to whatever this left: from here on the
    // file is the state it leaves.
    Reached = state;
  }

  test::TSweepOptions Options() {
    test::TSweepOptions options;
    options.Errnos = {ENOSPC, EIO, EACCES, EROFS, EINTR, EAGAIN};
    options.ShortCounts = true;
    options.Allocations = true;
    options.Prepare = [this] { Reset(); };
    return options;
  }

  test::TTempDir Dir;
  std::string Original, Before, After, Reached;
  std::unique_ptr<TXKRSQLite3Connection> Cx;
  std::unique_ptr<TXKRSQLite3Query> Rows, Insert;
  uint32_t Counter = 0;
};

TEST_F(SQLite3Sweep, Open) {
  test::TSweepOptions options = Options();
  options.Prepare = [this] { Reset(false); };
  options.CheckSecondTry = [this] {
    Queries();
    ReadAll();
  };
  const auto summary = test::SweepFailurePoints([this] { Cx->Open(); }, [this](const test::TSweepRun& run) {
    if (run.Error) {
      EXPECT_FALSE(Cx->Connected());
      if (!run.OutOfMemory()) {
        EXPECT_NE(run.ErrorText().find(Path()), std::string::npos) << "the error does not name the database: " << run.ErrorText();
      }
    }
    CheckAfter(run, Before);
  }, options);
  std::printf("open: %s\n", summary.ToString().c_str());
}

TEST_F(SQLite3Sweep, RowSetSteps) {
  const auto summary = test::SweepFailurePoints([this] { ReadAll(); }, [this](const test::TSweepRun& run) {
    EXPECT_FALSE(Rows->Active());
    CheckAfter(run, Before);
  }, Options());
  std::printf("row set: %s\n", summary.ToString().c_str());
}

TEST_F(SQLite3Sweep, ExecSQLOnItsOwn) {
  test::TSweepOptions options = Options();
  options.CheckSecondTry = [this] { EXPECT_EQ(DatabaseState(Path()), Reached == Before ? After : "ok 62 2030.0"); };
  const auto summary = test::SweepFailurePoints([this] { Insert->ExecSQL(Counter); },
                                                [this](const test::TSweepRun& run) { CheckAfter(run, After); }, options);
  std::printf("ExecSQL: %s\n", summary.ToString().c_str());
}

TEST_F(SQLite3Sweep, CommitOfAManualTransaction) {
  test::TSweepOptions options = Options();
  options.CheckSecondTry = [this] { EXPECT_EQ(DatabaseState(Path()), Reached == Before ? After : "ok 62 2030.0"); };
  const auto summary = test::SweepFailurePoints([this] {
    Cx->StartTransaction(tmNormal);
    Insert->ExecSQL(Counter);
    Cx->Commit();
  }, [this](const test::TSweepRun& run) { CheckAfter(run, After); }, options);
  std::printf("commit: %s\n", summary.ToString().c_str());
}

TEST_F(SQLite3Sweep, RollbackOfAManualTransaction) {
  const auto summary = test::SweepFailurePoints([this] {
    Cx->StartTransaction(tmNormal);
    Insert->ExecSQL(Counter);
    Cx->RollBack();
  }, [this](const test::TSweepRun& run) { CheckAfter(run, Before); }, Options());
  std::printf("rollback: %s\n", summary.ToString().c_str());
}

// An ExecSQL while a row set is open joins the row set's transaction; its Close commits it.
// The schema's lists, read through a row set of their own: a failure amid the rows (a read, an
// allocation for a name) ends that row set, so that no transaction stays behind, and the lists
// come out whole at the next call.
TEST_F(SQLite3Sweep, SchemaLists) {
  Reset();
  Run(Cx.get(), u"create index T_A on T (A)");
  Run(Cx.get(), u"create view V as select A from T");
  Original = test::ReadFileBytes(Path());
  const String tables = Cx->TableNames(true);
  const String fields = Cx->FieldDefs(u"T");
  ASSERT_EQ(tables, u"sqlite_master,T");
  ASSERT_EQ(fields, u"A=Integer,B=String");
  test::TSweepOptions options = Options();
  options.CheckSecondTry = [&] { EXPECT_EQ(Cx->FieldDefs(u"T"), fields); };
  const auto summary = test::SweepFailurePoints(
      [&] {
        EXPECT_EQ(Cx->TableNames(true), tables);
        EXPECT_EQ(Cx->FieldDefs(u"T"), fields);
      },
      [this](const test::TSweepRun& run) { CheckAfter(run, Before); }, options);
  std::printf("schema lists: %s\n", summary.ToString().c_str());
}

TEST_F(SQLite3Sweep, ChangeJoinedToARowSet) {
  test::TSweepOptions options = Options();
  options.CheckSecondTry = [this] { EXPECT_EQ(DatabaseState(Path()), Reached == Before ? After : "ok 62 2030.0"); };
  bool executed = false;
  const auto summary = test::SweepFailurePoints([&] {
    executed = false;
    Rows->Open(Counter);
    try {
      Insert->ExecSQL(Counter);
      executed = true;
    } catch (...) {
      Rows->Close();
      throw;
    }
    Rows->Close();
  }, [&](const test::TSweepRun& run) {
    CheckAfter(run, After);
    // A change reported done that the row set's Close could not keep is named as such.
    if (run.Error && executed && Reached == Before && !run.OutOfMemory()) {
      EXPECT_NE(run.ErrorText().find("not kept"), std::string::npos) << run.ErrorText();
    }
  }, options);
  std::printf("joined change: %s\n", summary.ToString().c_str());
}

// A lock held by another connection, as a user's sqlite3 tool holds it: a reader in a read
// transaction, a writer with a change not yet committed, an exclusive writer. Held past the
// time-out, the road fails with the driver's error and nothing of its change stays; released
// within it, the road goes through. Either way the connection is usable afterwards.
TEST_F(SQLite3Sweep, LocksHeldElsewhere) {
  struct Holder {
    const char* What;
    const char* Take;
  };
  const Holder holders[] = {
      {"a reader", "begin; select count(*) from T"},
      {"a writer", "begin immediate; insert into T values (500, 'other')"},
      {"an exclusive writer", "begin exclusive"},
  };
  bool executed = false;
  struct Road {
    const char* What;
    std::function<void()> Run;
    bool Changes;
  };
  const Road roads[] = {
      {"row set", [&] { ReadAll(); }, false},
      {"ExecSQL", [&] { Insert->ExecSQL(Counter); }, true},
      {"commit", [&] {
         Cx->StartTransaction(tmNormal);
         Insert->ExecSQL(Counter);
         Cx->Commit();
       }, true},
      {"joined change", [&] {
         executed = false;
         Rows->Open(Counter);
         try {
           Insert->ExecSQL(Counter);
           executed = true;
         } catch (...) {
           Rows->Close();
           throw;
         }
         Rows->Close();
       }, true},
  };
  for (const Holder& h : holders) {
    for (const Road& r : roads) {
      for (const bool letsGo : {false, true}) {
        SCOPED_TRACE(std::string(r.What) + " against " + h.What + (letsGo ? " that lets go" : " that stays"));
        Reset();
        executed = false;
        sqlite3* other = nullptr;
        ASSERT_EQ(SQLite3.open_v2(Path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(SQLite3.exec(other, h.Take, nullptr, nullptr, nullptr), SQLITE_OK) << ToUTF8(String(static_cast<const char16_t*>(SQLite3.errmsg16(other))));
        std::thread release;
        if (letsGo) {
          Cx->SetLockTimeOut(3000);
          release = std::thread([other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            SQLite3.exec(other, "rollback", nullptr, nullptr, nullptr);
          });
        }
        std::string error;
        try {
          r.Run();
        } catch (const EXKRException& e) {
          error = ToUTF8(e.Message);
        }
        if (release.joinable()) release.join();
        if (!letsGo) SQLite3.exec(other, "rollback", nullptr, nullptr, nullptr);
        SQLite3.close(other);
        if (letsGo) {
          EXPECT_EQ(error, "");
        }
        if (!error.empty()) {
          if (Cx->InTransaction()) Cx->RollBack();
          if (executed) {
            EXPECT_NE(error.find("not kept"), std::string::npos) << error;
          }
        }
        EXPECT_FALSE(Cx->InTransaction());
        EXPECT_EQ(FilesBeside(Dir.Path(), "t.db"), std::vector<std::string>());
        const bool changed = error.empty() && r.Changes;
        EXPECT_EQ(DatabaseState(Path()), changed ? After : Before) << error;
        // Usable: the road again, nothing held.
        Cx->SetLockTimeOut(100);
        EXPECT_NO_THROW(r.Run());
        EXPECT_EQ(DatabaseState(Path()), !r.Changes ? Before : changed ? "ok 62 2030.0" : After);
      }
    }
  }
}


// Two faults in one Close: its COMMIT refused by a reader elsewhere, then each call of the
// rollback that follows failing in turn. The driver and the engine agree afterwards on whether a
// transaction is open, so a change reported done after it is kept rather than left in a
// transaction nobody ends.
TEST_F(SQLite3Sweep, ARowSetsRefusedCommitThenAFailingRollback) {
  auto road = [&](int failAt, int code) {
    SCOPED_TRACE("point " + std::to_string(failAt) + " with " + test::ErrnoName(code));
    Reset();
    Cx->SetLockTimeOut(0);  // the commit is refused at once: the same calls in every run
    sqlite3* other = nullptr;
    EXPECT_EQ(SQLite3.open_v2(Path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(SQLite3.exec(other, "begin; select count(*) from T", nullptr, nullptr, nullptr), SQLITE_OK);
    Rows->Open(Counter);
    Insert->ExecSQL(Counter);
    int calls = 0;
    std::string error;
    {
      test::TSysCallPlan plan;
      plan.FailAt = failAt;
      plan.Errno = code;
      test::TSysCallFaults faults(plan);
      try {
        Rows->Close();
      } catch (const EXKRException& e) {
        error = ToUTF8(e.Message);
      }
      calls = faults.Counted();
    }
    SQLite3.exec(other, "rollback", nullptr, nullptr, nullptr);
    SQLite3.close(other);
    EXPECT_NE(error.find("not kept"), std::string::npos) << error;
    const bool engineInTransaction = SQLite3Transaction.get_autocommit(Cx->DataBase()) == 0;
    EXPECT_EQ(Cx->InTransaction(), engineInTransaction);
    if (Cx->InTransaction()) Cx->RollBack();
    EXPECT_NO_THROW(Insert->ExecSQL(Counter));
    Cx->Close();
    EXPECT_EQ(DatabaseState(Path()), After);
    EXPECT_EQ(FilesBeside(Dir.Path(), "t.db"), std::vector<std::string>());
    return calls;
  };
  const int points = road(0, 0);
  for (const int code : {EIO, ENOSPC, EACCES, EINTR, EAGAIN})
    for (int k = 1; k <= points && !HasFailure(); ++k) road(k, code);
  std::printf("refused commit, failing rollback: %d points\n", points);
}

}  // namespace
}  // namespace vt
