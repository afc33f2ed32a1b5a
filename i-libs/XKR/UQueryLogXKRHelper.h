// UQueryLogXKRHelper: turns the statements the remote-database service executes into query-log
// requests. Given the SQL text of an insert, update or delete and its parameters it finds the
// affected row ids: from the statement itself when its WHERE clause names them, otherwise by
// selecting the `id` column of the matching rows before the statement runs. It also logs
// transaction starts, commits and rollbacks, logs the statement text (a fallback) when it cannot
// reduce a statement to row ids, and places checkpoint marks. Every table logged is taken to have
// an integer column `id` that identifies its rows.
//
// The row requests of a statement are returned as a chain and posted by the caller only after the
// statement succeeded, so a statement that fails leaves no journal of a change that never
// happened (the ids read from the WHERE clause travel in the chain too). A chain is owned through
// its head: dropping it frees every request in it.
//
// Threads: one helper value per service connection, used by that connection's thread. The
// transaction counter is process-wide and atomic.
#pragma once

#include <functional>
#include <memory>

#include "XKR/UQueryLog.h"
#include "XKR/XKR.h"
#include "XKR/XKRP2PProxy.h"

namespace vt {

// Takes the request over (the service posts it to the writer).
using TPostLogRequestEvent = std::function<void(std::unique_ptr<TDataBaseLogRequest> logRequest)>;
using TAcquireXKRQueryEvent = std::function<TXKRQuery*()>;
using TReleaseXKRQueryEvent = std::function<void(TXKRQuery* q)>;

// Sets the process-wide transaction counter: the next transaction gets id + 1.
void SetBaseTransactionID(int64_t id);
// The counter's current value (the last transaction number handed out).
int64_t BaseTransactionID();

struct TQueryLogXKRHelper {
  // The database name of every request; empty means the connection is not logged.
  String QueryLogDB;
  // The open transaction's number, 0 outside a transaction.
  int64_t QueryLogTransactionID = 0;
  TPostLogRequestEvent OnPostLogRequest;
  TAcquireXKRQueryEvent OnAcquireXKRQuery;
  TReleaseXKRQueryEvent OnReleaseXKRQuery;

  // Called before the statement runs: the chain (through Next) of row requests to post once the
  // statement succeeded, or null. Fallbacks are posted at once.
  std::unique_ptr<TDataBaseLogQuery> LogExecSQL(const String& sql, TXKRP2PParamList& params);
  std::unique_ptr<TDataBaseLogQuery> LogInsertInto(const String& sql, TXKRP2PParamList& params);
  std::unique_ptr<TDataBaseLogQuery> LogUpdate(const String& sql, TXKRP2PParamList& params);
  std::unique_ptr<TDataBaseLogQuery> LogDeleteFrom(const String& sql, TXKRP2PParamList& params);
  // Runs the select of ids before the statement: one request per row.
  std::unique_ptr<TDataBaseLogQuery> LogFromQuery(const String& table, TDataBaseLogOperation op, const String& sql,
                                                  TXKRP2PParamList& params);

  void LogStartTransaction();
  // Post the end of the open transaction; nothing when none is open.
  void LogCommit();
  void LogRollback();
  void LogFallback(const String& sql);
  // A "MSG" line (reason, sql) and the fallback "!!! " + reason + CR LF + sql.
  void LogFailedFallback(const String& reason, const String& sql);
  // Posts a mark and waits up to 3000 ms for the writer to commit it: its GUID. EQueryLog
  // "LogCheckpoint confirmation timed out (%s, %s)" after that, or at once when the writer could
  // not store the mark.
  TGUID LogCheckpoint(const String& requester);

  // The WHERE clause of sql (quotes, brackets and parentheses cannot hide its keyword), or empty.
  static String ExtractWhereClause(const String& sql);
  // True when the clause names the ids itself; their requests are then appended to chain (last
  // listed first). False leaves chain as it was.
  bool TryParseWhere(const String& table, TDataBaseLogOperation op, const String& where,
                     TXKRP2PParamList& params, std::unique_ptr<TDataBaseLogQuery>& chain);

  // Posts every request of a chain (through OnPostLogRequest), first to last.
  void PostChain(std::unique_ptr<TDataBaseLogQuery> chain);

  // Hands one request to OnPostLogRequest (freed when none is set).
  void Post(std::unique_ptr<TDataBaseLogRequest> request);
};

}  // namespace vt
