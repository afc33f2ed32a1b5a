// XKRP2PProxyService: pieces of the remote-database proxy service that stand on their own.
// - `TXKRP2PTopQueries`: the process-wide list of the slowest queries the service ran: at most 20
//   entries, the longest first, none older than 3 days at the time of the last Suggest. Guarded by
//   its own spin lock; any thread may suggest.
// - `ComponentNameFromHost`: a peer's machine name made fit to name a query component.
// - The query-log writer the hosting program gives the service, and `PostQueryLog`, through which
//   the service's connections hand it their requests.
#pragma once

#include <memory>
#include <vector>

#include "Libraries/UThreadSynch.h"
#include "XKR/UQueryLog.h"
#include "platform/rtl/Object.h"

namespace vt {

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
void PostQueryLog(TDataBaseLogRequest* logRequest);

}  // namespace vt
