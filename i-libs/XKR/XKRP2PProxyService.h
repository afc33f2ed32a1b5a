// XKRP2PProxyService: pieces of the remote-database proxy service that stand on their own.
// - `TXKRP2PTopQueries`: the process-wide list of the slowest queries the service ran: at most 20
//   entries, the longest first, none older than 3 days at the time of the last Suggest. Guarded by
//   its own spin lock; any thread may suggest.
// - `ComponentNameFromHost`: a peer's machine name made fit to name a query component.
// - The query-log writer the hosting program gives the service, and `PostQueryLog`, through which
//   the service's connections hand it their requests.
// - The request handling: `XKRP2PServiceDispatch` runs every `TPOXKRRequest` that arrives on a peer
//   connection. Every peer connection that sends one gets a `TXKRP2PServerSideConn` (kept in its
//   TagObject): it opens the client's database from the alias file, runs its queries and
//   statements on pooled query components, streams rows back in batches (one
//   `TServerSideQueryContainer` per running query), keeps transactions, feeds the query log, and
//   frees itself with its peer connection. A program serves proxy clients once it calls
//   `InitXKRP2PProxyService` (which registers the request packet class and installs the dispatch).
//
// Access: a peer opens an alias only when the settings section "P2PAliasAccess" lists it for the
// peer (a line "<alias>=*" for every peer, or a comma list of the peers' RemotePubKeyHash texts);
// other aliases are refused as unknown and left out of the "XKRAliases" answer. Direct parameters
// (a database the client describes itself) are served only when the setting Forwarding of section
// "P2P" is true; an absent setting refuses them.
//
// Threads: the requests, row batches and destroy notification of one service-side connection all
// run on its peer connection's thread, one at a time, so it needs no lock of its own. The
// registry, the totals and the slowest-queries list are shared by all peer connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Libraries/UThreadSynch.h"
#include "XKR/UQueryLog.h"
#include "XKR/UQueryLogXKRHelper.h"
#include "XKR/XKRP2PProxy.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Streams.h"

namespace vt {

class TXKRP2PServerSideConn;

class TXKRP2PTopQuery : public TObject {
 public:
  String RemoteHost;
  String Middleware;
  String SQLText;
  double DurationSeconds = 0;
  TDateTime TimeStamp = 0;
};

class TXKRP2PTopQueries {
 public:
  static constexpr int kMaxEntries = 20;
  static constexpr double kMaxAgeDays = 3.0;

  // Tidy, then insert the query at its place by duration (an equal duration goes after the entries
  // already there); a full list drops its last entry, or the new one when it would be last.
  // The time stamp is Now().
  void Suggest(const String& remoteHost, const String& middleware, const String& sqlText, double durationSeconds);
  // Removes the entries more than 3 days old (the caller holds the lock).
  void Tidy();
  // A copy of the entries, longest first.
  std::vector<TXKRP2PTopQuery> Snapshot();
  int Count();

 private:
  TClassLock FLock;
  std::vector<std::unique_ptr<TXKRP2PTopQuery>> FItems;
};

// The process-wide list.
TXKRP2PTopQueries& XKRP2PTopQueries();

// Every character other than 0-9, A-Z, a-z and "_" replaced by "_"; "_" in front of a leading digit.
String ComponentNameFromHost(const String& host);

// Sets the writer (null: none; the caller keeps ownership and clears it before freeing the
// writer). Transaction numbers continue after those already in its log: the shared counter is
// raised to at least RootTransactionID - 1.
void SetQueryLogWriter(TDataBaseLoggerThread* writer);
TDataBaseLoggerThread* QueryLogWriter();
// Posts the request to the writer; without one the request is freed, and the first such request
// since start-up writes one "MSG" line.
void PostQueryLog(std::unique_ptr<TDataBaseLogRequest> logRequest);

// ---- the request handling

// The number of a new client transaction (process-wide, atomic).
int32_t NextTransactionIteration();

// One running query or statement of a service-side connection.
class TServerSideQueryContainer : public TObject {
  VT_CLASS(TServerSideQueryContainer, TObject)
 public:
  // The room a batch is given at first (it grows past it only for a row that is larger).
  static constexpr size_t kInitialBufferBytes = 524288;
  // What a reply frame holds beside its batch: the packet's other values, the compression tag,
  // the cipher's IV, padding and tag.
  static constexpr int64_t kReplyFrameOverheadBytes = 4096;

  TServerSideQueryContainer();
  ~TServerSideQueryContainer() override;

  // Builds and sends the next row batch on Sender ("OpenQuery" with the header first, then
  // "QueryData"); registers itself as an idle callback of Sender until the result is done, then
  // releases itself. False (nothing sent) when the query is not active.
  // Raises EXKRP2PException when a row cannot fit a reply frame (Sender's MaxFrameLength).
  bool DoQueryFetch(TP2PConnectionThread* Sender);
  // DoQueryFetch as the idle callback: an error there is sent to the client as the query's
  // "Exception" reply and ends the query (not the peer connection).
  bool FetchOnIdle(TP2PConnectionThread* Sender);
  // The query-log requests of the statement (to post once it succeeded), or null when the client
  // bypasses the log or the connection is not logged.
  std::unique_ptr<TDataBaseLogQuery> LogExecSQL();
  // Empties the received blob values (they were copied into the query).
  void DropReceivedBlobs();

  bool FFieldDataSent = false;
  bool FIdleEventRegistered = false;
  TXKRP2PServerSideConn* FOwner = nullptr;
  uint64_t FQueryID = 0;
  int32_t FQueryIterator = 0;
  RawByteString FQueryName;
  TXKRQuery* FQuery = nullptr;
  TDateTime FCreateTimeStamp = 0;
  String FSQL;
  TXKRP2PParamList FParams;
  bool FBypassQueryLog = false;
};

class TXKRP2PServerSideConn : public TObject {
  VT_CLASS(TXKRP2PServerSideConn, TObject)
 public:
  // Takes the request's connection handle and peer connection (its TagObject and a destroy
  // notification), and joins the registry.
  explicit TXKRP2PServerSideConn(TPOXKRRequest* po);
  ~TXKRP2PServerSideConn() override;

  // A new reply with the client's connection handle and the negotiated compression; the caller's
  // until it is sent (so that a refusal while it is filled frees it).
  std::unique_ptr<TPOXKRReply> SpawnReply();
  // Sends an "Exception" reply (payload as given) on the peer connection; dropped when it ended.
  void RaiseException(const RawByteString& payload, uint64_t queryID);
  void CheckConnexion();
  void PostQueryLog(std::unique_ptr<TDataBaseLogRequest> request);
  TXKRQuery* AcquireLockedQuery();
  void ReleaseLockedQuery(TXKRQuery*& q);

  // dropBlobs: the received blob values are emptied once copied into the query (a statement keeps
  // them until its query-log look-up, which compares them too, has run).
  TServerSideQueryContainer* AllocateQuery(TPOXKRRequest* po, bool dropBlobs = true);
  // Takes the container off the list and frees it, also when a step of the release raises.
  void ReleaseQuery(TServerSideQueryContainer* container);
  // ReleaseQuery of a container still listed (one whose fetch ended its result is gone already,
  // also when that release raised); an error of the release is logged under `where`.
  void ReleaseQueryIfActive(TServerSideQueryContainer* container, const String& where);
  // "CloseQuery": the first container of the request's query handle; none: nothing.
  void ReleaseQuery(TPOXKRRequest* po);

  void DoOpenDB(TPOXKRRequest* po, const RawByteString& params);
  void DoOpenQuery(TPOXKRRequest* po);
  void DoCloseQuery(TPOXKRRequest* po) { ReleaseQuery(po); }
  void DoExecSQL(TPOXKRRequest* po);
  void StartTransaction(TXKRTransactionMode tm);
  void DoSavePoint(TPOXKRRequest* po);
  void Commit();
  void RollBack();
  void DoDBEngine(TPOXKRRequest* po);
  void DoDBLocationString(TPOXKRRequest* po);
  void DoCrypt(TPOXKRRequest* po, const RawByteString& data, bool encrypt);
  void DoQueryLogCheckpoint(TPOXKRRequest* po);
  void DoQueryLogDB(TPOXKRRequest* po);
  void DoTableNames(TPOXKRRequest* po, const RawByteString& sys);
  void DoSequenceNames(TPOXKRRequest* po, const RawByteString& sys);
  // The schema calls of a table (its name in UTF-8) and of a sequence.
  void DoIndexDefs(TPOXKRRequest* po, const RawByteString& tableName);
  void DoFieldDefs(TPOXKRRequest* po, const RawByteString& tableName);
  void DoForeignKeyDefs(TPOXKRRequest* po, const RawByteString& tableName);
  void DoReferencedByTables(TPOXKRRequest* po, const RawByteString& tableName);
  void DoPrimaryKeyDef(TPOXKRRequest* po, const RawByteString& tableName);
  void DoCheckConstraintsDefs(TPOXKRRequest* po, const RawByteString& tableName);
  void DoTriggersDefs(TPOXKRRequest* po, const RawByteString& tableName);
  void DoSequenceProps(TPOXKRRequest* po, const RawByteString& sequenceName);
  void DoSequenceGenerate(TPOXKRRequest* po, const RawByteString& sequenceInfo);
  void DoSequenceSet(TPOXKRRequest* po, const RawByteString& sequenceInfo);

  // The destroy notification of the peer connection: keeps its byte counts and frees this object.
  void OnP2PConnectionLost(TObject* Sender);

  int32_t ClientVersion() const { return FClientVersion; }
  TXKRFieldFormat XKRFieldFormat() const { return FXKRFieldFormat; }
  TP2PCompression P2PCompression() const { return FP2PCompression; }
  TXKRConnexion* Connexion() const { return FConnexion; }
  TP2PConnectionThread* P2PConnection() const { return FP2PConnection; }
  bool InTransaction() const { return FInTransaction; }
  int32_t CurrentTransactionIterator() const { return FCurrentTransactionIterator; }
  int ActiveQueryCount();
  int AvailableQueryCount() const { return static_cast<int>(FAvailableQueries.size()); }
  TQueryLogXKRHelper& QueryLogHelper() { return FQueryLogHelper; }

 private:
  friend class TServerSideQueryContainer;
  int32_t FClientVersion = 0;
  TXKRFieldFormat FXKRFieldFormat = xkrffANSI;
  std::vector<TXKRQuery*> FAvailableQueries;
  std::vector<TServerSideQueryContainer*> FActiveQueries;
  TClassLock FActiveQueriesLock;
  uint64_t FConnexionID = 0;
  uint32_t FTotalServedQueries = 0;
  uint32_t FTotalAutoTx = 0;
  uint32_t FTotalTransactions = 0;
  TP2PConnectionThread* FP2PConnection = nullptr;
  TP2PCompression FP2PCompression = p2pcFast;
  TXKRConnexion* FConnexion = nullptr;
  bool FInTransaction = false;
  uint64_t FConnStartTicks = 0;
  uint64_t FTransactionStartTicks = 0;
  int32_t FCurrentTransactionIterator = 0;
  int32_t FPostTotalSent = 0;
  int32_t FPostTotalReceived = 0;
  TQueryLogXKRHelper FQueryLogHelper;
  bool FRegistered = false;
};

// The message of an error raised while a query is prepared, opened or executed (class, message,
// query name, SQL and parameters), raised as EXKRP2PRemoteException.
String RemoteExceptionMessage(const Exception& E, TServerSideQueryContainer* container);

// Replies to a request on its own peer connection: the request's connection handle and name,
// query handle 0, run number 0, the default compression. The U form sends the UTF-8 of a text.
void SendSimpleReply(TPOXKRRequest* po, const RawByteString& replyData);
void SendSimpleReplyU(TPOXKRRequest* po, const String& replyData);
// "XKRAliases": the aliases this peer may open, with their parameters (passwords masked).
void ExecuteXKRAliases(TPOXKRRequest* po);
// Answers an error of a handler with an "Exception" reply on conn.
void RaiseExecuteException(TPOXKRRequest* po, const Exception& E, TXKRP2PServerSideConn* conn);

// Runs one request on its peer connection's thread (the packet stays the caller's).
void XKRP2PServiceDispatch(TPOXKRRequest* po);

// Whether the peer with that public-key hash may open the alias (settings "P2PAliasAccess").
bool P2PAliasAllowed(const String& aliasName, const String& remotePubKeyHash);

// The counts of the service: live connections and what the ended ones added up.
struct TXKRP2PServiceTotals {
  int LiveConnections = 0;
  int64_t BytesSent = 0;
  int64_t BytesReceived = 0;
  int64_t ServedQueries = 0;
  int64_t AutoTransactions = 0;
  int64_t ClientTransactions = 0;
};
TXKRP2PServiceTotals XKRP2PServiceTotals();

// The maintenance file: the running executable's full path followed by "criticalstop.txt"
// (settable for tests; empty brings the default back). The tick source of its re-check (null:
// GetTickCount64).
void SetXKRP2PMaintenanceFileName(const String& fileName);
String XKRP2PMaintenanceFileName();
using TXKRP2PTickSource = uint64_t (*)();
void SetXKRP2PServiceTickSource(TXKRP2PTickSource source);

// Registers TPOXKRRequest with the packet class registry and installs the dispatch as the
// process-wide request handler; the Fini removes both. Reference-counted.
void InitXKRP2PProxyService();
void FiniXKRP2PProxyService();

}  // namespace vt
