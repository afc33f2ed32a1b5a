// UDBTools: small services around the query component.
// - SQLQuotedStr and EscapeSQLLike turn user text into SQL literals: the filter conditions of the
//   main window are built with them (LIKE patterns use "/" as their escape character:
//   "... LIKE '%" + EscapeSQLLike(text) + "%' ESCAPE '/'").
// - A process-wide cache of idle queries per alias (`TCachedXKRQuery`): AcquireCachedQuery hands
//   out a query locked by the caller, ReleaseToCache unlocks it and keeps it two minutes for reuse.
//   A rebuilt connexion anywhere empties the cache (its queries may hold driver queries of the
//   lost connection). The cache's own lock guards every search, insertion and eviction.
#pragma once

#include "XKR/XKR.h"

namespace vt {

// A quote, the text up to its first NUL with every quote doubled, a quote.
String SQLQuotedStr(const String& text);
// ' → '', then / → //, then _ → /_, then % → /%.
String EscapeSQLLike(const String& text);

class TCachedXKRQuery : public TXKRQuery {
  VT_CLASS(TCachedXKRQuery, TXKRQuery)
 public:
  explicit TCachedXKRQuery(TComponent* owner) : TXKRQuery(owner) {}
  TDateTime CacheExpiry() const { return FCacheExpiry; }

 protected:
  friend void ReleaseToCache(TCachedXKRQuery* query);
  TDateTime FCacheExpiry = 0;
};

// A query bound to the alias, locked by the caller, with empty SQL; the component name is
// MakeValidIdentifier of name.
TCachedXKRQuery* AcquireCachedQuery(const String& alias, const String& name);
void ReleaseToCache(TCachedXKRQuery* query);
void ClearQueryCache();
// The query-log checkpoint of the alias's database.
TGUID CheckpointThroughAlias(const String& alias, const String& requester);
// The number of idle queries in the cache.
int32_t QueryCacheCount();

// The clock of the cache's expiry (Now when null); for tests.
using TQueryCacheClock = TDateTime (*)();
void SetQueryCacheClock(TQueryCacheClock clock);

void InitDBTools();
void FiniDBTools();

}  // namespace vt
