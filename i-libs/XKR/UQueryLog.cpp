/*
 * Journals row changes, transactions and checkpoint marks into an SQLite file through one writer
 * thread. Callers build a request and post it to the thread's port; the thread takes requests in
 * turn and calls WriteToLog, which hands the values to the logger's prepared statements. The
 * logger must be opened before the thread starts, since the statements and the name dictionary are
 * set up there. Writes gather in a batch that the loop commits by count, by idle time or after a
 * checkpoint. A failed write is reported and returned as false, so the loop carries on.
 */
#include "XKR/UQueryLog.h"

#include <time.h>

#include <random>

#include "Libraries/UCrashLogging.h"
#include "Libraries/UCrashTools.h"
#include "NetConstants.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

std::atomic<TQueryLogCheckpointHook> QueryLogCheckpointHook{nullptr};

VT_IMPLEMENT_CLASS(TDataBaseLogger, TSQLiteBase)
VT_IMPLEMENT_CLASS(TDataBaseLoggerThread, TThread)

namespace {

constexpr int kCommitBudget = 3000;
constexpr int kWALCheckpointEvery = 100;
constexpr int kIdleWaitMS = 500;
constexpr uint64_t kReportIntervalMS = 10000;
constexpr int kStopMarker = 0;

constexpr const char16_t* kCreateNames = u"create table NAMES ( ID INTEGER PRIMARY KEY, NAME TEXT )";
constexpr const char16_t* kCreateTransactions =
    u"create table TRANSACTIONS (ID INTEGER PRIMARY KEY, DB_ID INTEGER,STARTED FLOAT, STOPPED FLOAT, NB_QUERIES INTEGER )";
constexpr const char16_t* kCreateQueries =
    u"create table QUERIES ( T_S FLOAT, DB_ID INTEGER, TBL_ID INTEGER, TRANS_ID INTEGER,OP INTEGER, OP_ID INT64 )";
// WriteCommit counts and WriteRollback deletes by TRANS_ID; without this index each would scan the
// whole QUERIES table.
constexpr const char16_t* kCreateQueriesTransaction = u"create index QUERIES_TRANSACTION on QUERIES (TRANS_ID)";
constexpr const char16_t* kCreateFallback = u"create table FALLBACK ( T_S FLOAT, DB_ID INTEGER, QUERY_SQL TEXT )";
constexpr const char16_t* kDropCheckpointIndex = u"drop index if exists queries_checkpoint_idx";
// A partial index that picks out the checkpoint marks. For an ordinary id such as 15 both casts
// compare equal and the row is left out; a GUID blob read as text differs from its integer cast,
// so its row is indexed.
constexpr const char16_t* kCreateCheckpointIndex =
    u"create index queries_checkpoint_idx on queries (op_id) where cast(op_id as text)<>cast(op_id as integer)";
constexpr const char16_t* kCreateMetadata = u"create table metadata (name TEXT PRIMARY KEY, value TEXT)";

}  // namespace

TDateTime UTCNowDateTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const double ms = static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec / 1000000);
  // 25569 is the number of days from 30 December 1899 to 1 January 1970. Noon on that last day is
  // 43200000 ms, which gives 25569.5.
  return 25569.0 + ms / 86400000.0;
}

RawByteString GUIDToBytes(const TGUID& g) {
  RawByteString b(16, '\0');
  // The lowest byte goes first whatever the machine's byte order: D1 = 0x01020304 is stored as 04
  // 03 02 01.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((g.D1 >> (8 * i)) & 0xFF);
  for (int i = 0; i < 2; ++i) b[4 + i] = static_cast<char>((g.D2 >> (8 * i)) & 0xFF);
  for (int i = 0; i < 2; ++i) b[6 + i] = static_cast<char>((g.D3 >> (8 * i)) & 0xFF);
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<char>(g.D4[i]);
  return b;
}

String GUIDToText(const TGUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, g.D2, g.D3, g.D4[0],
                g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return UTF8Decode(buf);
}

TGUID NewGUID() {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  const uint64_t a = gen(), b = gen();
  TGUID g;
  g.D1 = static_cast<uint32_t>(a >> 32);
  g.D2 = static_cast<uint16_t>(a >> 16);
  // Puts the version number 4 in the top four bits: low bits 0xABCD become 0x4BCD.
  g.D3 = static_cast<uint16_t>((a & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(b >> (8 * i));
  // Sets the top two bits to the binary variant mark 10: 0xFF becomes 0xBF.
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);
  return g;
}

// ---- TDataBaseLogger

TDataBaseLogger::~TDataBaseLogger() { Close(); }

// Each block raises v to the next format, so an old file passes through the remaining steps in
// turn: one at 101 gets the checkpoint index (103), then metadata (104). A version that no block
// matches, such as 105, falls through to the exception.
void TDataBaseLogger::Migrate(int64_t v) {
  // Each step in one transaction: a failure leaves the file at the last complete version.
  auto step = [this](std::initializer_list<const char16_t*> statements, int next) {
    BeginTransaction();
    try {
      for (const char16_t* sql : statements) ExecSQL(sql);
      // The format number is part of the same transaction, so it cannot disagree with the tables
      // after a failure.
      ExecSQL(u"PRAGMA user_version = " + IntToStr(next));
      Commit();
    } catch (...) {
      // SafeExec reports a failed rollback instead of raising, so the exception rethrown below is
      // still the first one.
      SafeExec(u"ROLLBACK");
      throw;
    }
  };
  if (v == 0) {
    step({kCreateNames, kCreateTransactions, kCreateQueries, kCreateQueriesTransaction}, 100);
    v = 100;
  }
  if (v == 100) {
    step({kCreateFallback}, 101);
    v = 101;
  }
  // Format 102 takes the same step as 101, because the index is dropped if it exists and then
  // built again.
  if (v == 101 || v == 102) {
    step({kDropCheckpointIndex, kCreateCheckpointIndex}, 103);
    v = 103;
  }
  if (v == 103) {
    step({kCreateMetadata}, 104);
    v = 104;
  }
  if (v != 104) throw EQueryLog(Format(u"Unsupported QueryLog DB format %d", {v}));
}

void TDataBaseLogger::Prepare(TSQLiteStatement& st, const char16_t* sql) { st = TSQLiteBase::Prepare(sql); }

void TDataBaseLogger::Open(const RawByteString& fileName, bool readOnly) {
  // The engine's messages say what failed, not on which file ("unable to open database file").
  auto nameFile = [&fileName](Exception& e) {
    const String name = UTF8Decode(fileName);
    if (e.Message.find(name) == String::npos) e.Message += u" (query log \"" + name + u"\")";
  };
  try {
    TSQLiteBase::Open(fileName, readOnly);
  } catch (Exception& e) {
    nameFile(e);
    throw;
  }
  try {
    // The order matters: the tables must exist before the names are read and before statements on
    // them can be prepared.
    Migrate(Exec(u"PRAGMA user_version"));
    // One above the highest stored transaction ID: with 41 as the highest, the root is 42.
    FRootTransactionID = Exec(u"select max(ROWID) from TRANSACTIONS") + 1;
    LoadNames();
    Prepare(FInsertNameStatement, u"insert into NAMES (NAME) VALUES (?) RETURNING ID");
    Prepare(FInsertTransactionStatement, u"insert into TRANSACTIONS (ID, STARTED, DB_ID) values (?, ?, ?)");
    Prepare(FUpdateTransactionStatement, u"update TRANSACTIONS set STOPPED=?, NB_QUERIES=? where ID=?");
    Prepare(FDeleteTransactionStatement, u"delete from TRANSACTIONS where ID=?");
    Prepare(FDeleteQueriesStatement, u"delete from QUERIES where TRANS_ID=?");
    Prepare(FCountQueriesStatement, u"select count(*) from QUERIES where TRANS_ID=?");
    Prepare(FInsertFallbackStatement, u"insert into FALLBACK (T_S, DB_ID, QUERY_SQL) values (?, ?, ?)");
    Prepare(FInsertQueryStatement,
            u"insert into QUERIES (T_S, DB_ID, TBL_ID, TRANS_ID, OP, OP_ID) values (?, ?, ?, ?, ?, ?)");
  } catch (const EQueryLog&) {
    // This handler comes before the general one so that the format error passes on with its text
    // unchanged.
    Close();
    throw;
  } catch (Exception& e) {
    Close();
    nameFile(e);
    throw;
  } catch (...) {
    Close();
    throw;
  }
}

// Statements are finalized before the base closes the connection, because SQLite does not fully
// close one that still has statements. Clearing each handle lets Close run again, as it does from
// the destructor after a failed Open.
void TDataBaseLogger::Close() {
  for (TSQLiteStatement* st : {&FInsertNameStatement, &FInsertQueryStatement, &FInsertTransactionStatement,
                               &FUpdateTransactionStatement, &FDeleteTransactionStatement, &FDeleteQueriesStatement,
                               &FCountQueriesStatement, &FInsertFallbackStatement}) {
    if (st->Handle) st->Finalize();
    st->Handle = nullptr;
  }
  FNamesDictionary.clear();
  TSQLiteBase::Close();
}

void TDataBaseLogger::LoadNames() {
  FNamesDictionary.clear();
  TSQLiteStatement names = TSQLiteBase::Prepare(u"select ID, NAME from NAMES");
  while (names.Step() == SQLITE_ROW) FNamesDictionary[names.ColumnText16(1)] = names.ColumnInt64(0);
  names.Finalize();
  // Cleared only after a full read; if the read raises, the flag stays set and the next NameID
  // tries again.
  FNamesStale = false;
}

void TDataBaseLogger::ReportFailure(const String& what) {
  // Set ahead of the interval test, so a failure whose report is held back still forces the names
  // to be read again.
  FNamesStale = true;
  const uint64_t now = GetTickCount64();
  // FReported lets the first failure through whatever the tick. With failures at 1000, 9000 and
  // 11000 ms, the first and third are logged and the second is dropped.
  if (FReported && now - FLastReportTick < kReportIntervalMS) return;
  FReported = true;
  FLastReportTick = now;
  const String message = FDB ? String(reinterpret_cast<const char16_t*>(SQLite3.errmsg16(FDB))) : String();
  CrashLog(u"ERR", u"Query log write failed: " + message + u" (query log \"" + UTF8Decode(FLogFileName) + u"\")", what);
}

bool TDataBaseLogger::SafeExec(const String& sql) {
  try {
    ExecSQL(sql);
    return true;
  } catch (const Exception& e) {
    ReportFailure(sql);
    return false;
  }
}

bool TDataBaseLogger::StepWrite(TSQLiteStatement& st) {
  const int rc = st.Step();
  const bool ok = rc == SQLITE_DONE || rc == SQLITE_ROW;
  // Reported before the reset, because the report reads the connection's latest error message and
  // later calls may replace it.
  if (!ok) ReportFailure(String());
  st.Reset();
  // Statements are reused for each request, so no value of this one may remain bound for the next.
  st.ClearBindings();
  return ok;
}

int64_t TDataBaseLogger::NameID(const String& name) {
  if (FNamesStale) {
    try {
      LoadNames();
    } catch (const Exception&) {
      // Unreadable: no ID is taken from the old dictionary; names are inserted anew.
      FNamesDictionary.clear();
    }
  }
  const auto hit = FNamesDictionary.find(name);
  if (hit != FNamesDictionary.end()) return hit->second;
  FInsertNameStatement.BindString(1, name);
  int64_t id = 0;
  const int rc = FInsertNameStatement.Step();
  if (rc == SQLITE_ROW) id = FInsertNameStatement.ColumnInt64(0);
  // Stepping to the end completes the RETURNING insert.
  const int end = rc == SQLITE_ROW ? FInsertNameStatement.Step() : rc;
  FInsertNameStatement.Reset();
  FInsertNameStatement.ClearBindings();
  // An ID counts only when the insert both returned its row and ran to the end. On failure nothing
  // enters the dictionary, so the next request with this name tries again.
  if (rc != SQLITE_ROW || end != SQLITE_DONE) {
    ReportFailure(u"NAMES: " + name);
    return 0;
  }
  FNamesDictionary[name] = id;
  return id;
}

bool TDataBaseLogger::WriteQuery(TDateTime ts, const String& db, const String& table, int64_t transaction,
                                 TDataBaseLogOperation op, int64_t id) {
  const int64_t dbID = NameID(db), tblID = NameID(table);
  TSQLiteStatement& st = FInsertQueryStatement;
  st.BindDouble(1, ts);
  st.BindInteger(2, static_cast<int32_t>(dbID));
  st.BindInteger(3, static_cast<int32_t>(tblID));
  st.BindInt64(4, transaction);
  st.BindInteger(5, static_cast<int32_t>(op));
  st.BindInt64(6, id);
  return StepWrite(st);
}

bool TDataBaseLogger::WriteCheckpointMark(TDateTime ts, const String& db, const String& checkName, const TGUID& guid) {
  const int64_t dbID = NameID(db), tblID = NameID(checkName);
  const RawByteString bytes = GUIDToBytes(guid);
  TSQLiteStatement& st = FInsertQueryStatement;
  st.BindDouble(1, ts);
  st.BindInteger(2, static_cast<int32_t>(dbID));
  st.BindInteger(3, static_cast<int32_t>(tblID));
  st.BindInt64(4, 0);
  st.BindInteger(5, static_cast<int32_t>(TDataBaseLogOperation::opInsert));
  // The GUID goes into the column that otherwise holds row ids; as a blob it keeps its type there,
  // which the checkpoint index relies on.
  st.BindBlob(6, bytes.data(), 16, SQLITE_TRANSIENT);
  return StepWrite(st);
}

bool TDataBaseLogger::WriteStartTransaction(TDateTime ts, const String& db, int64_t transaction) {
  const int64_t dbID = NameID(db);
  TSQLiteStatement& st = FInsertTransactionStatement;
  st.BindInt64(1, transaction);
  st.BindDouble(2, ts);
  st.BindInteger(3, static_cast<int32_t>(dbID));
  return StepWrite(st);
}

// Closes a transaction according to what it logged. With three QUERIES rows it stores the stop
// time and a count of 3; with none it deletes the TRANSACTIONS row, so empty transactions leave no
// trace.
bool TDataBaseLogger::WriteCommit(TDateTime ts, int64_t transaction) {
  TSQLiteStatement& count = FCountQueriesStatement;
  count.BindInt64(1, transaction);
  int64_t n = 0;
  const int rc = count.Step();
  if (rc == SQLITE_ROW) n = count.ColumnInt64(0);
  // Reset at once, since a select that has been stepped but not reset stays active on the
  // connection.
  count.Reset();
  count.ClearBindings();
  if (rc != SQLITE_ROW) {
    ReportFailure(u"count of transaction " + IntToStr(transaction));
    return false;
  }
  if (n > 0) {
    TSQLiteStatement& st = FUpdateTransactionStatement;
    st.BindDouble(1, ts);
    st.BindInt64(2, n);
    st.BindInt64(3, transaction);
    return StepWrite(st);
  }
  FDeleteTransactionStatement.BindInt64(1, transaction);
  return StepWrite(FDeleteTransactionStatement);
}

bool TDataBaseLogger::WriteRollback(int64_t transaction) {
  FDeleteQueriesStatement.BindInt64(1, transaction);
  const bool queries = StepWrite(FDeleteQueriesStatement);
  FDeleteTransactionStatement.BindInt64(1, transaction);
  // The delete stands before && so that it runs even when deleting the queries failed.
  return StepWrite(FDeleteTransactionStatement) && queries;
}

bool TDataBaseLogger::WriteFallback(TDateTime ts, const String& db, const String& sql) {
  // Switched-off fallback logging counts as success, since nothing was refused.
  if (!FLogFallbacks) return true;
  const int64_t dbID = NameID(db);
  TSQLiteStatement& st = FInsertFallbackStatement;
  st.BindDouble(1, ts);
  st.BindInteger(2, static_cast<int32_t>(dbID));
  st.BindString(3, sql);
  return StepWrite(st);
}

bool TDataBaseLogger::InBatch() const {
  // SQLite's autocommit flag is 0 while a transaction is open. Asking the engine also catches a
  // rollback it made on its own, which FBatchOpen would miss.
  if (FDB && SQLite3Transaction.get_autocommit) return SQLite3Transaction.get_autocommit(FDB) == 0;
  return FBatchOpen;
}

bool TDataBaseLogger::CommitBatch() {
  // No batch open: the writes since the last one ended ran on their own and are stored. (The
  // engine ends a batch itself when a write fails on a full disk or an I/O error, and that
  // failure was reported then; a COMMIT here would only say "no transaction is active".)
  if (!InBatch()) {
    FBatchOpen = false;
    return true;
  }
  const bool ok = SafeExec(u"COMMIT");
  // A failed commit leaves the batch open (the next commit takes its writes too) or, when the
  // engine rolled it back, gone.
  FBatchOpen = !ok && InBatch();
  return ok;
}

void TDataBaseLogger::BeginBatch() {
  if (InBatch()) return;  // a batch whose commit failed goes on
  // SQLite begins this transaction deferred, so a batch that has written nothing yet holds no lock
  // while the thread waits.
  FBatchOpen = SafeExec(u"BEGIN TRANSACTION");
}

bool TDataBaseLogger::CommitAndBegin() {
  const bool ok = CommitBatch();
  BeginBatch();
  return ok;
}

void TDataBaseLogger::CheckpointWAL() { SafeExec(u"PRAGMA wal_checkpoint(FULL)"); }

// ---- requests

TDataBaseLogRequest::TDataBaseLogRequest(const String& db, int64_t transaction)
    : FTimeStamp(UTCNowDateTime()), FDataBase(UpperCase(Trim(db))), FTransaction(transaction) {}

TDataBaseLogger& TDataBaseLogRequest::Logger() { return FLogger->Logger(); }

void TDataBaseLogRequest::Post(std::unique_ptr<TDataBaseLogRequest> request, TDataBaseLoggerThread* logger) {
  // Set before posting, because the writer may run the request, and call Logger(), as soon as it
  // is in the port.
  request->FLogger = logger;
  logger->CheckPort();
  // Refused by a stopped writer: the request is freed here, with nothing written.
  logger->FPort.Post(TDataBaseLoggerThread::TPortPacket{1, std::move(request)});
}

TDataBaseLogQuery::TDataBaseLogQuery(const String& db, int64_t transaction, const String& aTable,
                                     TDataBaseLogOperation anOperation, int64_t anId)
    : TDataBaseLogRequest(db, transaction), FTable(UpperCase(Trim(aTable))), FID(anId), FOperation(anOperation) {}

TDataBaseLogQuery::~TDataBaseLogQuery() {
  // Unlinked first, so that each link is freed with an empty rest and no destructor recurses.
  std::unique_ptr<TDataBaseLogQuery> rest = std::move(FNext);
  while (rest) rest = std::move(rest->FNext);
}

// Writes this row alone; requests linked behind it through FNext are not written here.
void TDataBaseLogQuery::WriteToLog() { Logger().WriteQuery(FTimeStamp, FDataBase, FTable, FTransaction, FOperation, FID); }

void TDataBaseLogStartTransaction::WriteToLog() { Logger().WriteStartTransaction(FTimeStamp, FDataBase, FTransaction); }

void TDataBaseLogCommit::WriteToLog() { Logger().WriteCommit(FTimeStamp, FTransaction); }

void TDataBaseLogRollback::WriteToLog() { Logger().WriteRollback(FTransaction); }

void TDataBaseLogFallback::WriteToLog() { Logger().WriteFallback(FTimeStamp, FDataBase, FQuerySQL); }

void TDataBaseLogCheckpoint::WriteToLog() {
  TDataBaseLogger& logger = Logger();
  const bool stored = logger.WriteCheckpointMark(FTimeStamp, FDataBase, u"$Check_" + FRequester, FGUID);
  // The commit comes before the signal, so a thread woken with success finds the mark already
  // stored. The signal is given on failure too, so the waiter is not left hanging.
  const bool committed = logger.CommitAndBegin();
  if (FSignaler) FSignaler->SetSignal(!(stored && committed));
}

// ---- writer thread

TDataBaseLoggerThread::TDataBaseLoggerThread(const RawByteString& logFileName, bool logFallbacks)
    : FLogger(std::make_unique<TDataBaseLogger>(logFileName, logFallbacks)), FLogFileName(logFileName) {
  FLogger->Open();
  const uint64_t handle = reinterpret_cast<uintptr_t>(&FPort);
  // The guard is the port's address XORed with a constant, so CheckPort notices when either copy
  // has been overwritten. Both are set before Start, so the pair is complete when the writer
  // begins.
  FIOCP_Check.store(handle ^ VT_QUERYLOG_CHECK_CONSTANT);
  FIOCP.store(handle);
  Start();
}

TDataBaseLoggerThread::~TDataBaseLoggerThread() {
  // The thread must have ended before the port and the logger go, since its loop uses both.
  Stop();
  // A destructor does not raise: a damaged guard is reported, and the port and the log are still
  // closed and freed.
  try {
    CheckPort();
  } catch (const Exception& e) {
    LogException(e, u"TDataBaseLoggerThread.Destroy");
  }
  // Requests posted after the stop marker are freed unwritten.
  FPort.CloseAndDrain();
  FIOCP.store(0);
  FIOCP_Check.store(0);
  FLogger.reset();
}

void TDataBaseLoggerThread::CheckPort() const {
  VT_ASSERT((FIOCP_Check.load() ^ VT_QUERYLOG_CHECK_CONSTANT) == FIOCP.load());
}

void TDataBaseLoggerThread::Stop() {
  // Concurrent callers queue here; the second finds the thread finished and only waits for it.
  std::lock_guard stopGuard(FStopLock);
  if (!Started() || Finished()) {
    if (Started()) WaitFor();
    return;
  }
  // Everything posted before the marker is written; the port refuses later posts.
  FPort.PostAndClose(TPortPacket{kStopMarker, nullptr});
  // The loop does not test this flag but ends at the marker, so requests queued ahead of it are
  // still written.
  Terminate();
  WaitFor();
}

void TDataBaseLoggerThread::Execute() {
  SetCurrentThreadName(u"DataBase Logger");
  TDataBaseLogger& logger = *FLogger;
  logger.BeginBatch();
  int budget = kCommitBudget;
  int walCountdown = kWALCheckpointEvery;
  for (;;) {
    if (budget <= 0) {
      logger.CommitBatch();
      // The countdown runs from 100 to 0 over the first 100 commits, so commit 101 is the one that
      // checkpoints. This happens between two batches, because SQLite cannot checkpoint inside an
      // open write transaction.
      if (walCountdown == 0) {
        logger.CheckpointWAL();
        walCountdown = kWALCheckpointEvery;
      } else {
        --walCountdown;
      }
      logger.BeginBatch();
      budget = kCommitBudget;
    }
    TPortPacket packet;
    const TPostWait wait = FPort.Wait(packet, kIdleWaitMS);
    if (wait == twTimedOut) {
      // A budget below the full amount means something arrived since the last commit, so the next
      // round commits it. An untouched batch just keeps waiting.
      if (budget < kCommitBudget) budget = 0;
      continue;
    }
    // The stop marker has count 0 and no request, so it leaves the loop here, as does any wait
    // result other than an item.
    if (wait != twItem || packet.ByteCount != 1 || !packet.Request) break;
    // A checkpoint leaves the budget at 0, so the next round commits again, now the batch that
    // CommitAndBegin has just opened. That commit also counts towards the WAL countdown.
    budget = packet.Request->RequiresCommit() ? 0 : budget - 1;
    try {
      packet.Request->WriteToLog();
    } catch (const std::exception&) {
      // The request's own writes never raise; one that does is dropped (freed with the packet)
      // and the loop goes on.
    }
  }
  // Stores what the last batch still holds; no new batch is opened, so the log can be closed
  // afterwards.
  logger.CommitBatch();
}

}  // namespace vt
