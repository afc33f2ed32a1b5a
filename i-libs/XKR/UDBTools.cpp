/*
 * Keeps a shared list of idle queries for reuse by alias, and quotes text for SQL.
 * AcquireCachedQuery takes a query out of the list, or makes one, and returns it locked; the
 * caller holds it until ReleaseToCache unlocks it and puts it back. InitDBTools must run before
 * the cache is used, since it creates the list.
 */
#include "XKR/UDBTools.h"

#include <atomic>
#include <exception>

#include "Libraries/UThreading.h"
#include "Libraries/XLists.h"
#include "XKR/UQueryLog.h"
#include "platform/rtl/DateUtils.h"

namespace vt {

VT_IMPLEMENT_CLASS(TCachedXKRQuery, TXKRQuery)

namespace {

TXThreadList* gQueryCache = nullptr;
int gInitCount = 0;
std::atomic<TQueryCacheClock> gClock{nullptr};

TDateTime CacheNow() {
  // Loaded once, so the test and the call use the same clock even if another thread changes it.
  TQueryCacheClock clock = gClock.load();
  return clock ? clock() : Now();
}

constexpr TDateTime kCacheLifetime = 2.0 / 1440.0;  // two minutes

}  // namespace

String SQLQuotedStr(const String& text) {
  // Text is cut at its first NUL. Quotes inside are doubled: O'Neil becomes 'O''Neil'.
  const size_t nul = text.find(u'\0');
  const String cut = nul == String::npos ? text : text.substr(0, nul);
  return u"'" + FastStringReplace(u"'", u"''", cut) + u"'";
}

String EscapeSQLLike(const String& text) {
  String s = FastStringReplace(u"'", u"''", text);
  // The slash goes before _ and %, or the slashes added for them would be doubled too: 5%_a/b
  // becomes 5/%/_a//b.
  s = FastStringReplace(u"/", u"//", s);
  s = FastStringReplace(u"_", u"/_", s);
  return FastStringReplace(u"%", u"/%", s);
}

TCachedXKRQuery* AcquireCachedQuery(const String& alias, const String& name) {
  TCachedXKRQuery* query = nullptr;
  TObjectList* list = gQueryCache->LockList();
  try {
    for (int i = list->Count() - 1; i >= 0; --i) {
      auto* q = static_cast<TCachedXKRQuery*>(list->Items(i));
      if (CompareTextFast(q->Alias(), alias) == 0) {
        // Takes the match out of the list without freeing it. Its expiry is not checked.
        list->Delete(i);
        query = q;
        break;
      }
    }
  } catch (...) {
    gQueryCache->UnLockList();
    throw;  // the list is never left locked
  }
  gQueryCache->UnLockList();
  // A new query is owned from here on: its alias is a copy that memory may refuse.
  const bool made = !query;
  if (made) query = new TCachedXKRQuery(nullptr);
  try {
    if (made) query->SetAlias(alias);
    // A reused query still carries the settings of its last use, so they are set again.
    query->SetName(MakeValidIdentifier(name));
    query->SetMaxBlobSize(0);
    query->SetMaxRowCount(0);
    query->SetBypassQueryLog(false);
    query->Lock(0);
  } catch (...) {
    delete query;
    throw;
  }
  try {
    query->SQL()->Clear();
  } catch (...) {
    query->UnLock();
    delete query;
    throw;  // the query is never left locked
  }
  return query;
}

void ReleaseToCache(TCachedXKRQuery* query) {
  // A query left open is closed by UnLock, which then reports it: the query still goes back.
  std::exception_ptr unlockError;
  try {
    query->UnLock();
  } catch (...) {
    unlockError = std::current_exception();
  }
  TObjectList* list = gQueryCache->LockList();
  TCachedXKRQuery* expired = nullptr;
  bool kept = false;
  try {
    const TDateTime now = CacheNow();
    // The lifetime is in days: a query released at 12:00 expires at 12:02.
    query->FCacheExpiry = now + kCacheLifetime;
    list->Add(query);
    kept = true;
    // Trimming starts with the third idle query and removes at most one per release. The query
    // just added cannot be chosen, as its expiry lies ahead of now.
    if (list->Count() > 2) {
      for (int i = list->Count() - 1; i >= 0; --i) {
        auto* q = static_cast<TCachedXKRQuery*>(list->Items(i));
        if (q->CacheExpiry() < now) {
          list->Delete(i);
          expired = q;
          break;
        }
      }
    }
  } catch (...) {
    gQueryCache->UnLockList();
    if (!kept) delete query;  // not listed (memory refused): nothing else would ever free it
    throw;
  }
  gQueryCache->UnLockList();
  // Destroyed after the unlock, so other threads do not wait for it.
  delete expired;
  if (unlockError) std::rethrow_exception(unlockError);
}

void ClearQueryCache() {
  if (gQueryCache) gQueryCache->Clean();
}

int32_t QueryCacheCount() {
  TObjectList* list = gQueryCache->LockList();
  const int32_t n = list->Count();
  gQueryCache->UnLockList();
  return n;
}

TGUID CheckpointThroughAlias(const String& alias, const String& requester) {
  TCachedXKRQuery* query = AcquireCachedQuery(alias, String());
  try {
    const TGUID result = query->Connexion()->QueryLogCheckpoint(requester);
    ReleaseToCache(query);
    return result;
  } catch (...) {
    ReleaseToCache(query);
    throw;
  }
}

void SetQueryCacheClock(TQueryCacheClock clock) { gClock.store(clock); }

void InitDBTools() {
  // Calls are counted: the first one sets up, and the matching last FiniDBTools tears down.
  if (gInitCount++ > 0) return;
  gQueryCache = new TXThreadList();
  SetConnexionRecreatedHook(&ClearQueryCache);
  QueryLogCheckpointHook.store(&CheckpointThroughAlias);
}

void FiniDBTools() {
  if (gInitCount == 0 || --gInitCount > 0) return;
  // The hooks are removed before the list they lead to is deleted.
  QueryLogCheckpointHook.store(nullptr);
  SetConnexionRecreatedHook(nullptr);
  ClearQueryCache();
  delete gQueryCache;
  gQueryCache = nullptr;
}

}  // namespace vt
