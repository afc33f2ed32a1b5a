// UQueryLog: the query log, an SQLite database of its own that journals which rows of which tables
// of which databases the remote-database service inserted, updated or deleted, grouped by
// transaction, plus statements logged as text (fallbacks) and checkpoint marks from which a client
// can later find the changes logged after the mark.
//
// Requests (`TDataBaseLogRequest` and its subclasses) are created on any thread and posted to one
// writer thread (`TDataBaseLoggerThread`, named "DataBase Logger") that owns the log database and
// writes them in large batches: a commit after 3000 requests, after 500 ms without a request when
// something arrived since the last commit, and right after a checkpoint mark; the WAL file is
// checkpointed into the database on every 101st commit. Posting never blocks. Requests travel as
// `std::unique_ptr`: whoever holds one owns it, and once posted it belongs to the writer, which
// frees it after its write whether the write succeeded or raised.
//
// Schema (format number in PRAGMA user_version, current 104): NAMES (dictionary of database and
// table names, stored trimmed and upper-cased; checkpoint requester names as "$Check_" + requester
// unchanged), TRANSACTIONS, QUERIES (one row per affected row id; a checkpoint mark has the
// requester's name as table, transaction 0, operation 0 and the GUID as a 16-byte blob with
// Data1..Data3 little-endian), FALLBACK, metadata. Time stamps are UTC day numbers (days since
// 30 December 1899, the time as fraction).
//
// Failures: a write that fails logs an "ERR" line with the engine's message (at most one every ten
// seconds) and the loop goes on; a checkpoint whose mark could not be stored is signalled as failed.
// Stopping the writer writes and commits every request posted before the stop, and frees any
// posted after it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "XKR/USQLiteTools.h"
#include "platform/rtl/PostQueue.h"
#include "platform/rtl/Threads.h"

namespace vt {

// Scoped: the platform's TOperation has an opInsert of its own.
enum class TDataBaseLogOperation : uint8_t { opInsert = 0, opUpdate = 1, opDelete = 2 };

class EQueryLog : public ESQLite {
 public:
  using ESQLite::ESQLite;
  const char16_t* ClassName() const override { return u"EQueryLog"; }
  std::shared_ptr<const Exception> Clone() const override { return std::make_shared<EQueryLog>(*this); }
  [[noreturn]] void Rethrow() const override { throw *this; }
};

// The checkpoint of the query log behind an alias (alias name, requester): the GUID of the mark.
// Declared here; the database tools' start-up sets it.
using TQueryLogCheckpointHook = TGUID (*)(const String& alias, const String& requester);
extern std::atomic<TQueryLogCheckpointHook> QueryLogCheckpointHook;

// The current UTC time as a day number.
TDateTime UTCNowDateTime();
// The GUID's 16 bytes as stored: Data1, Data2, Data3 little-endian, then Data4.
RawByteString GUIDToBytes(const TGUID& guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
String GUIDToText(const TGUID& guid);
// A new random (version 4) GUID.
TGUID NewGUID();

class TDataBaseLogger : public TSQLiteBase {
  VT_CLASS(TDataBaseLogger, TSQLiteBase)
 public:
  TDataBaseLogger(const RawByteString& logFileName, bool logFallbacks)
      : FLogFileName(logFileName), FLogFallbacks(logFallbacks) {}
  ~TDataBaseLogger() override;

  // The base's open, then the format steps (each in one transaction), the root transaction
  // number, the name dictionary and the prepared statements. EQueryLog
  // "Unsupported QueryLog DB format %d" for a format it cannot bring to 104; the file is closed.
  void Open(const RawByteString& fileName, bool readOnly) override;
  // Opens the file given at construction, read-write.
  void Open() { Open(FLogFileName, false); }
  void Close() override;

  int64_t RootTransactionID() const { return FRootTransactionID; }
  bool LogFallbacks() const { return FLogFallbacks; }
  void SetLogFallbacks(bool v) { FLogFallbacks = v; }

  // The name's ID, inserted into NAMES on first use; 0 when the insert failed.
  int64_t NameID(const String& name);

  // The request writes (writer thread only). Each returns false when the engine refused a step
  // (already reported by an "ERR" line).
  bool WriteQuery(TDateTime ts, const String& db, const String& table, int64_t transaction,
                  TDataBaseLogOperation op, int64_t id);
  bool WriteCheckpointMark(TDateTime ts, const String& db, const String& checkName, const TGUID& guid);
  bool WriteStartTransaction(TDateTime ts, const String& db, int64_t transaction);
  bool WriteCommit(TDateTime ts, int64_t transaction);
  bool WriteRollback(int64_t transaction);
  bool WriteFallback(TDateTime ts, const String& db, const String& sql);
  // The batches of the writer: BeginBatch opens one unless one is open; CommitBatch commits the
  // open one, false (reported) when that failed, true when none was open (the writes since ran on
  // their own, each stored); CommitAndBegin is both. After a failed commit the batch stays open
  // when the engine kept it, and a new one begins when the engine rolled it back.
  void BeginBatch();
  bool CommitBatch();
  bool CommitAndBegin();
  // "PRAGMA wal_checkpoint(FULL)", reported on failure.
  void CheckpointWAL();
  bool SafeExec(const String& sql);

 private:
  // The engine holds a transaction open on the log (else the logger's own account).
  bool InBatch() const;
  void Migrate(int64_t version);
  void Prepare(TSQLiteStatement& st, const char16_t* sql);
  // Steps st, resets it and clears its bindings; reports a failure.
  bool StepWrite(TSQLiteStatement& st);
  void ReportFailure(const String& what);
  // Reads the name dictionary from NAMES.
  void LoadNames();

  RawByteString FLogFileName;
  bool FLogFallbacks;
  int64_t FRootTransactionID = 1;
  std::unordered_map<String, int64_t> FNamesDictionary;
  uint64_t FLastReportTick = 0;
  bool FReported = false;
  bool FBatchOpen = false;
  // Set by every failure: the engine may have rolled the batch back, taking the names it inserted
  // with it, so the dictionary is read again before its next use (a name's ID then matches NAMES).
  bool FNamesStale = false;
  TSQLiteStatement FInsertNameStatement, FInsertTransactionStatement, FUpdateTransactionStatement,
      FDeleteTransactionStatement, FDeleteQueriesStatement, FCountQueriesStatement,
      FInsertFallbackStatement, FInsertQueryStatement;
};

class TDataBaseLoggerThread;

class TDataBaseLogRequest : public TObject {
 public:
  // Time stamp = UTC now; database name trimmed and upper-cased.
  TDataBaseLogRequest(const String& db, int64_t transaction);
  ~TDataBaseLogRequest() override = default;
  // Writes the request through the thread's logger (writer thread only). The writer frees the
  // request afterwards, also when this raises.
  virtual void WriteToLog() = 0;
  virtual bool RequiresCommit() { return false; }
  // Hands the request to the writer, which owns it from then on: the request remembers the
  // writer, the port's guard is checked (an assertion failure frees the request), and a stopped
  // writer frees it at once.
  static void Post(std::unique_ptr<TDataBaseLogRequest> request, TDataBaseLoggerThread* logger);

  TDateTime TimeStamp() const { return FTimeStamp; }
  const String& DataBase() const { return FDataBase; }
  int64_t Transaction() const { return FTransaction; }

 protected:
  TDataBaseLogger& Logger();
  TDateTime FTimeStamp;
  TDataBaseLoggerThread* FLogger = nullptr;
  String FDataBase;
  int64_t FTransaction;
};

class TDataBaseLogQuery : public TDataBaseLogRequest {
 public:
  TDataBaseLogQuery(const String& db, int64_t transaction, const String& aTable,
                    TDataBaseLogOperation anOperation, int64_t anId);
  // Frees the rest of the chain too, one link after the other (a chain may hold a request per
  // row of a large table).
  ~TDataBaseLogQuery() override;
  void WriteToLog() override;
  const String& Table() const { return FTable; }
  int64_t ID() const { return FID; }
  TDataBaseLogOperation Operation() const { return FOperation; }
  // The next request of a chain, which this one owns; null at its end.
  TDataBaseLogQuery* Next() const { return FNext.get(); }
  void SetNext(std::unique_ptr<TDataBaseLogQuery> v) { FNext = std::move(v); }
  // Unlinks the rest of the chain and hands it to the caller.
  std::unique_ptr<TDataBaseLogQuery> TakeNext() { return std::move(FNext); }

 private:
  String FTable;
  int64_t FID;
  TDataBaseLogOperation FOperation;
  std::unique_ptr<TDataBaseLogQuery> FNext;
};

class TDataBaseLogTransaction : public TDataBaseLogRequest {
 public:
  using TDataBaseLogRequest::TDataBaseLogRequest;
};

class TDataBaseLogStartTransaction : public TDataBaseLogTransaction {
 public:
  using TDataBaseLogTransaction::TDataBaseLogTransaction;
  void WriteToLog() override;
};

class TDataBaseLogCommit : public TDataBaseLogTransaction {
 public:
  using TDataBaseLogTransaction::TDataBaseLogTransaction;
  void WriteToLog() override;
};

class TDataBaseLogRollback : public TDataBaseLogTransaction {
 public:
  using TDataBaseLogTransaction::TDataBaseLogTransaction;
  void WriteToLog() override;
};

class TDataBaseLogFallback : public TDataBaseLogRequest {
 public:
  TDataBaseLogFallback(const String& db, int64_t transaction, const String& querySQL)
      : TDataBaseLogRequest(db, transaction), FQuerySQL(querySQL) {}
  void WriteToLog() override;
  const String& QuerySQL() const { return FQuerySQL; }

 private:
  String FQuerySQL;
};

// Shared by the thread that waits for a checkpoint and the request: set once the mark is
// committed, or once it failed (Failed then true).
class IDataBaseLogCheckpointSignaler {
 public:
  virtual ~IDataBaseLogCheckpointSignaler() = default;
  virtual bool Signaled() = 0;
  virtual bool Failed() = 0;
  virtual void SetSignal(bool failed = false) = 0;
};

class TDataBaseLogCheckpointSignaler : public IDataBaseLogCheckpointSignaler {
 public:
  bool Signaled() override { return FSignaled.load(std::memory_order_acquire); }
  bool Failed() override { return FFailed.load(std::memory_order_acquire); }
  void SetSignal(bool failed = false) override {
    FFailed.store(failed, std::memory_order_release);
    FSignaled.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> FSignaled{false};
  std::atomic<bool> FFailed{false};
};

class TDataBaseLogCheckpoint : public TDataBaseLogRequest {
 public:
  TDataBaseLogCheckpoint(const String& db, const TGUID& aGUID, const String& requester,
                         std::shared_ptr<IDataBaseLogCheckpointSignaler> signaler = nullptr)
      : TDataBaseLogRequest(db, 0), FGUID(aGUID), FRequester(requester), FSignaler(std::move(signaler)) {}
  void WriteToLog() override;
  bool RequiresCommit() override { return true; }

 private:
  TGUID FGUID;
  String FRequester;
  std::shared_ptr<IDataBaseLogCheckpointSignaler> FSignaler;
};

class TDataBaseLoggerThread : public TThread {
  VT_CLASS(TDataBaseLoggerThread, TThread)
 public:
  // Opens the log (EQueryLog / ESQLite on failure, nothing started) and starts the writer.
  TDataBaseLoggerThread(const RawByteString& logFileName, bool logFallbacks);
  // Stops the writer (draining what was posted before), closes the port and the log.
  ~TDataBaseLoggerThread() override;

  // Posts the stop marker and waits for the writer to end; harmless when stopped.
  void Stop();

  const RawByteString& LogFileName() const { return FLogFileName; }
  int64_t RootTransactionID() const { return FLogger->RootTransactionID(); }
  TDataBaseLogger& Logger() { return *FLogger; }

  // The port's handle and its guard copy (tests damage the copy to see the check fire).
  uint64_t PortHandle() const { return FIOCP.load(); }
  uint64_t PortCheck() const { return FIOCP_Check.load(); }
  void SetPortCheck(uint64_t v) { FIOCP_Check.store(v); }

 protected:
  void Execute() override;

 private:
  friend class TDataBaseLogRequest;
  // One completion packet: a byte count of 1 carries a request; any other count ends the loop.
  struct TPortPacket {
    int ByteCount = 0;
    std::unique_ptr<TDataBaseLogRequest> Request;
  };
  void CheckPort() const;

  std::unique_ptr<TDataBaseLogger> FLogger;
  RawByteString FLogFileName;
  // The completion port stand-in.
  TPostQueue<TPortPacket> FPort;
  std::atomic<uint64_t> FIOCP{0};
  std::atomic<uint64_t> FIOCP_Check{0};
  std::mutex FStopLock;
};

}  // namespace vt
