// XKRP2PClient: the client half of the middleware "P2PProxy". `TXKRP2PConnection` is the driver
// connection: it holds one peer connection to a proxy service, turns every driver operation into a
// `TPOXKRRequest` and waits for the answer on the caller's thread; `TXKRP2PQuery` is its query,
// which sends its SQL as "OpenQuery" or "ExecSQL", returns from Open at once and waits only when
// the caller needs the result. Replies execute on the peer connection's thread and reach the
// objects through `DispatchXKRReply`.
//
// Handles: connections and queries are named on the wire by 64-bit numbers drawn from one
// process-wide counter and never reused. The part of each object that the peer connection's
// thread touches (reply store, pending errors, attached queries, received rows) lives in a shared
// state; the registry maps a handle to a weak reference of that state, so a dispatch holds the
// state alive until it ends and never follows an address into a freed object.
//
// The service is verified before "OpenDB" (the database parameters, the password among them)
// leaves: a password goes only over an ECC_AES connection whose service key is the pinned one
// (P2PServerPubKeyHash) or, without a pin, the one this user met at the first connection to that
// server (trust on first use; a changed key is refused with the remembered and the new hash).
//
// Threads: a connection and its queries are used by one caller thread at a time (the pool hands a
// connection to one thread); replies are dispatched on the peer connection's thread. Lock order:
// the connection lock, then the queries lock, then a query's data lock; the pending-error lock and
// the registry lock are leaves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Networking/CPeerToPeer.h"
#include "XKR/StdXKR.h"
#include "XKR/XKRP2PProxy.h"

namespace vt {

class TStringStream;
class TXKRP2PQuery;
struct TXKRP2PConnectionState;
struct TXKRP2PQueryState;

// An auto-reset event: SetEvent wakes one wait (or the next one); a wait that sees it signalled
// resets it. Any thread.
class TXKRAutoResetEvent {
 public:
  void SetEvent();
  void ResetEvent();
  // True when signalled within ms.
  bool WaitFor(int ms);

 private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FSignaled = false;
};

enum TXKRP2PQueryStatus : uint8_t { pqsClosed, pqsOpen, pqsOpenReplied, pqsExec, pqsOpenAborted, pqsExecAborted };

// The driver connection of "P2PProxy". Created and freed by the connection pool.
class TXKRP2PConnection : public TCustomXKRConnection {
  VT_CLASS(TXKRP2PConnection, TCustomXKRConnection)
 public:
  // Time-out 500 s; the SQL probe filter on; registered as a live connection.
  TXKRP2PConnection();
  // AbortQueries, Close (its errors and queued remote errors are discarded), unregistered.
  ~TXKRP2PConnection() override;

  static String HTMLAliasDocumentation();

  // Close (its error logged, not raised), then Open; params is not used.
  void RecreateBrokenConnexion(const String& params) override;
  // Raises pending remote errors, then true while a peer connection is held.
  bool Connected() override;
  // Sends "StartTransRO" / "StartTrans" without waiting.
  void StartTransaction(TXKRTransactionMode mode) override;
  String SavePoint() override;
  // "NoReply" when nothing was sent in the transaction; else waits for the service's "Commit".
  void Commit() override;
  // Ends the transaction and sends "RollBack" also when the pending errors or the connection
  // check raise; that error then continues.
  void RollBack() override;
  bool InTransaction() override;
  bool HasPendingQueries() override;
  // A "DBEngine" round trip: every statement sent before it has been executed once it returns.
  void ProcessPendingQueries() override;
  void SetParams(const String& value) override;
  TDBEngine DBEngine() override;
  String DBLocationString() override;
  // Enciphers with the service connexion's key ("CryptEncrypt" / "CryptDecrypt").
  RawByteString Encrypt(const RawByteString& data, bool encrypt) override;
  TGUID QueryLogCheckpoint(const String& requester) override;
  String TableNames(bool sys) override;
  String IndexDefs(const String& tableName) override;
  String FieldDefs(const String& tableName) override;
  String ForeignKeyDefs(const String& tableName) override;
  String ReferencedByTables(const String& tableName) override;
  String PrimaryKeyDef(const String& tableName) override;
  String CheckConstraintsDefs(const String& tableName) override;
  String TriggersDefs(const String& tableName) override;
  String SequenceNames(bool sys) override;
  String SequenceProps(const String& sequenceName) override;
  // The caller owns the list.
  TInt64List* SequenceGenerate(const String& sequenceName, int32_t nb) override;
  void SequenceSet(const String& sequenceName, int64_t newValue) override;

  // EXKRLostConnexion "P2P Connection Lost." when not Connected, or when aConnectionID is not 0
  // and differs from ConnectionID.
  void CheckConnection(int64_t aConnectionID);
  // All queued remote error texts, each followed by CR LF, as one EXKRP2PRemoteException.
  void RaisePendingExceptions();
  void ClearPendingExceptions();
  [[noreturn]] void RaiseLostConnection();
  // A request with this connection's handle, the name and the data; the caller sends or frees it.
  TPOXKRRequest* NewRequestPacket(const RawByteString& name, const RawByteString& data) const;
  // Sends when a peer connection is held; silently nothing otherwise.
  void SendRequest(const RawByteString& name, const RawByteString& data);
  bool TryTakeReply(const RawByteString& name, RawByteString& data);
  // Polls in 10-ms slices until the reply is there (true) or the time-out passed (false); raises
  // pending remote errors first and the lost-connection error when the peer connection is gone.
  bool WaitReply(const RawByteString& name, RawByteString& data);
  // Drops a stored reply of that name (a late answer of an earlier call), sends, waits.
  bool SendAndWait(const RawByteString& name, const RawByteString& data, RawByteString& reply);
  // The probe filter: EXKRP2PException "SQL Syntax Error" (after 10 ms) when sql holds a probe
  // text outside quotes. Nothing for an empty sql, one beginning with a space, or the filter off.
  void CheckSQLVaccine(const String& sql);
  void AttachQuery(TXKRP2PQuery* query);
  void DetachQuery(TXKRP2PQuery* query);
  // Marks every attached query aborted, then waits (100-ms checks, at most 3000 ms) while queries
  // are still attached.
  void AbortQueries();
  // The fuzz target: the connection holds that peer connection as if it had opened it (nothing is
  // sent, no destroy notification), so that replies arriving on it are dispatched. Null lets it go.
  void HoldPeerConnectionForReplies(TP2PConnectionThread* connection);

  const String& P2PServer() const { return FP2PServer; }
  TP2PCompression P2PCompression() const { return FP2PCompression; }
  String ServerVersion();
  TXKRFieldFormat FieldFormat();
  const String& DBParams() const { return FDBParams; }
  const String& P2PStaticRoute() const { return FP2PStaticRoute; }
  void SetP2PStaticRoute(const String& v) { FP2PStaticRoute = v; }
  const RawByteString& P2PConnectionKey() const { return FP2PConnectionKey; }
  void SetP2PConnectionKey(const RawByteString& v) { FP2PConnectionKey = v; }
  TP2PEncryptionMode P2PEncryption() const { return FP2PEncryption; }
  void SetP2PEncryption(TP2PEncryptionMode v) { FP2PEncryption = v; }
  String P2PServerPubKeyHash();
  void SetP2PServerPubKeyHash(const String& v);
  bool SQLVaccine() const { return FSQLVaccine; }
  void SetSQLVaccine(bool v) { FSQLVaccine = v; }
  bool P2PAsyncConnect() const { return FP2PAsyncConnect; }
  float TimeOut() const { return FTimeOutSecs; }
  void SetTimeOut(float value);
  int32_t TimeOutMilliseconds() const { return FTimeOutMilliseconds; }
  int32_t TransactionQueryCount() const { return FTransactionQueryCount; }
  void IncTransactionQueryCount() { ++FTransactionQueryCount; }
  // The handle the wire names this connection by.
  uint64_t Handle() const;
  const std::shared_ptr<TXKRP2PConnectionState>& State() const { return FState; }

 protected:
  void DoOpen() override;
  void DoClose() override;

 private:
  // Raises pending errors, checks the connection, sends text as UTF-8 and gives the UTF-8 answer;
  // "Timed out" without one.
  String RequestText(const RawByteString& name, const String& text);
  RawByteString RequestBytes(const RawByteString& name, const RawByteString& data);
  [[noreturn]] void RaiseTimedOut();
  // Waits for the reply of name until it comes (each wait still raises pending and lost errors).
  RawByteString WaitReplyUntilItComes(const RawByteString& name);
  // The checks before "OpenDB" (which may carry the password) leaves: a password goes only over
  // an ECC_AES connection; the service's key hash must equal P2PServerPubKeyHash when one is
  // given, else, on an ECC_AES connection, the hash remembered for this server (the first
  // connection remembers it). A refusal lets the peer connection go and raises
  // EXKRConnexionFailed "Failed to open connection, <why>".
  void VerifyServerBeforeOpen(TP2PConnectionThread* connection);
  // The service's key hash once its identification has been executed (empty without a key); the
  // lost-connection error when it does not come.
  String WaitServerKeyHash(TP2PConnectionThread* connection);
  [[noreturn]] void RefuseOpen(const String& why);
  void ReleasePeerConnection();

  std::shared_ptr<TXKRP2PConnectionState> FState;
  int32_t FTransactionQueryCount = 0;
  String FP2PServer;
  TP2PCompression FP2PCompression = p2pcFast;
  String FP2PStaticRoute;
  RawByteString FP2PConnectionKey;
  TP2PEncryptionMode FP2PEncryption = emECC_AES;
  bool FP2PAsyncConnect = false;
  String FParams;
  String FDBParams;
  bool FAborting = false;
  TDBEngine FRemoteDBEngine = dbGeneric;
  bool FRemoteDBEngineRetrieved = false;
  float FTimeOutSecs = 500.0f;
  int32_t FTimeOutMilliseconds = 500000;
  bool FSQLVaccine = true;
};

// The driver query of "P2PProxy". Created and freed by its owner (the query component or the
// pool); it may outlive its connection object, which it then no longer touches.
class TXKRP2PQuery : public TCustomXKRQuery {
  VT_CLASS(TXKRP2PQuery, TCustomXKRQuery)
 public:
  TXKRP2PQuery();
  // Detaches from the connection first, so no reply reaches it afterwards.
  ~TXKRP2PQuery() override;

  // connexion must be a TXKRP2PConnection (EInvalidCast otherwise) or null.
  void SetConnexion(TCustomXKRConnection* connexion) override;
  // Null once the connection object is freed.
  TCustomXKRConnection* GetConnexion() override;
  // WaitOpenData, then the connection's pending errors.
  void CheckFieldsReady() override;
  // Sends "OpenQuery" and returns (waits for the header only under DebugSynchMode).
  void Open(uint32_t& autoTxCount) override;
  void Close() override;
  void Next() override;
  bool Eof() override;
  // Inside a transaction and not DebugSynchMode: sent without waiting; otherwise waits for the
  // service's acknowledgement (no time-out: it ends with the answer, an error or a lost connection).
  void ExecSQL(uint32_t& autoTxCount) override;
  bool Active() override;
  void Prepare() override { RaisePendingExceptions(); }
  void UnPrepare() override { RaisePendingExceptions(); }
  bool Prepared() override;
  // The lines joined with CR LF; the parameters found by ScanSQLParamNames.
  void SetSQL(const String& commaTextValue) override;

  void RaisePendingExceptions();
  // Peer connection's thread: marks the query aborted; the caller's thread drops the fields at
  // its next operation.
  void AbortQuery();

  // The fuzz target: the query as Open leaves it (attached to connexion, pqsOpen, run number
  // iter), nothing sent, so that replies can be dispatched to it.
  void AttachAsOpenForReplies(TXKRP2PConnection* connexion, int32_t iter);

  TXKRP2PQueryStatus Status() const;
  const String& SQL() const { return FSQL; }
  int32_t CurrentIterator() const;
  uint64_t Handle() const;
  const std::shared_ptr<TXKRP2PQueryState>& State() const { return FState; }

 private:
  RawByteString BuildRequestData();
  void SendQueryRequest(const RawByteString& name, const RawByteString& data);
  void ResetDataEvent();
  void WaitOpenData();
  void ReceiveOpenData();
  void WaitRecordData();
  void ReadNextRow();
  void ReadRow();
  // The caller's half of an abort: takes a recorded abort (drops the fields and the stream, notes
  // whether the result was cut) and answers the status as it stood with it, in one look.
  TXKRP2PQueryStatus TakeAbort();
  void DropAbortedData();
  // Raises "Query aborted, connection lost" (with the cause when the peer connection gave one)
  // when the connection ended while the result was still coming: the end of a cut result is an
  // error, never the end of the rows.
  void CheckResultNotCut();
  void FreeDataStream();
  TXKRP2PConnection& CheckedConnexion();

  std::shared_ptr<TXKRP2PQueryState> FState;
  bool FDataAvailable = false;
  // The abort came before the caller had read the end of the result.
  bool FResultCut = false;
  // The connection's shared state: the connection object is reached through it (while it exists),
  // and detaching never touches a freed connection.
  std::shared_ptr<TXKRP2PConnectionState> FConnexionState;
  String FSQL;
  std::unique_ptr<TStringStream> FDataStream;
};

// Tests only (null otherwise): called by Eof on the caller's thread once it has looked at the
// query and before it answers, so that a test can end the peer connection at that point.
extern std::atomic<void (*)(TXKRP2PQuery*)> XKRP2PEofAnswerHook;

// Reply dispatch for a reply with a connection handle (TPOXKRReply.Execute), on the peer
// connection's thread: unknown handles, and replies that did not come over the peer connection
// the client connection holds, are dropped; "Exception" is queued as a pending remote
// error; query replies go to the attached query of that handle and run number; other replies are
// stored by name. The reply is not freed here.
void DispatchXKRReply(TPOXKRReply* reply);
// Whether a handle names a live connection.
bool IsLiveConnection(uint64_t handle);
// The key hash the client remembers for a server (its "host:port", or its static route), and
// remembering one: kept per user in the registry key "Software\Orvandel\P2PProxy\ServerKeys".
// False when the registry cannot be written.
String KnownServerKeyHash(const String& server);
bool RememberServerKeyHash(const String& server, const String& hash);
// The next value of the process-wide run counter.
int32_t NextQueryIteration();

// Unit start and stop of the client: registers / unregisters the middleware "P2PProxy".
void InitXKRP2PClient();
void FiniXKRP2PClient();

}  // namespace vt
