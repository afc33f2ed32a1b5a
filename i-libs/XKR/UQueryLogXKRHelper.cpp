#include "XKR/UQueryLogXKRHelper.h"

#include <atomic>
#include <new>
#include <vector>

#include "Libraries/UCrashTools.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/Variants.h"

namespace vt {

namespace {

std::atomic<int64_t> gTransactionCounter{0};

constexpr int kCheckpointPollMS = 10;
constexpr uint64_t kCheckpointTimeoutMS = 3000;

bool StartsWithText(const String& s, StringView prefix) {
  return s.size() >= prefix.size() && LowerCase(StringView(s).substr(0, prefix.size())) == LowerCase(prefix);
}

bool AllDigits(StringView s) {
  for (char16_t c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}

bool IsIntegerParam(const TXKRP2PParam* p) {
  return p && (p->DirectDataType() == XKRftInteger || p->DirectDataType() == XKRftInt64);
}

// Appends item at the end of a chain, keeping `tail` on its last request (null for an empty
// chain), so that a chain of one request per row is built in linear time.
void Append(std::unique_ptr<TDataBaseLogQuery>& chain, TDataBaseLogQuery*& tail, std::unique_ptr<TDataBaseLogQuery> item) {
  TDataBaseLogQuery* added = item.get();
  if (!chain)
    chain = std::move(item);
  else
    tail->SetNext(std::move(item));
  tail = added;
}

TDataBaseLogQuery* LastOf(TDataBaseLogQuery* chain) {
  while (chain && chain->Next()) chain = chain->Next();
  return chain;
}

}  // namespace

void SetBaseTransactionID(int64_t id) { gTransactionCounter.store(id); }
int64_t BaseTransactionID() { return gTransactionCounter.load(); }

void TQueryLogXKRHelper::Post(std::unique_ptr<TDataBaseLogRequest> request) {
  if (OnPostLogRequest) OnPostLogRequest(std::move(request));
}

void TQueryLogXKRHelper::PostChain(std::unique_ptr<TDataBaseLogQuery> chain) {
  while (chain) {
    std::unique_ptr<TDataBaseLogQuery> next = chain->TakeNext();
    Post(std::move(chain));
    chain = std::move(next);
  }
}

std::unique_ptr<TDataBaseLogQuery> TQueryLogXKRHelper::LogExecSQL(const String& sql, TXKRP2PParamList& params) {
  if (sql.empty()) return nullptr;
  // Every CR LF pair becomes one blank, in one pass: the text may come from a peer, and replacing
  // the pairs in place shifted the rest of a long text once per line break.
  String s;
  s.reserve(sql.size());
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == u'\r' && i + 1 < sql.size() && sql[i + 1] == u'\n') {
      s += u' ';
      ++i;
    } else {
      s += sql[i];
    }
  }
  s = Trim(s);
  if (StartsWithText(s, u"delete from ")) return LogDeleteFrom(s, params);
  if (StartsWithText(s, u"insert into ")) return LogInsertInto(s, params);
  if (StartsWithText(s, u"update ")) return LogUpdate(s, params);
  LogFailedFallback(u"DoLogExecSQL unsupported SQL", sql);
  return nullptr;
}

std::unique_ptr<TDataBaseLogQuery> TQueryLogXKRHelper::LogInsertInto(const String& s, TXKRP2PParamList& params) {
  const TXKRP2PParam* id = params.ParamByName(u"id");
  if (!id) {
    LogFailedFallback(u"DoInsertInto id param missing", s);
    return nullptr;
  }
  constexpr size_t start = 12;  // just after "insert into "
  const size_t end = s.find_first_of(u" (\r\n\t", start);
  if (end == String::npos || end == start) {
    LogFailedFallback(u"DoInsertInto table not parsed", s);
    return nullptr;
  }
  return std::make_unique<TDataBaseLogQuery>(QueryLogDB, QueryLogTransactionID, s.substr(start, end - start),
                                             TDataBaseLogOperation::opInsert, VarToInt64(id->DirectValue()));
}

std::unique_ptr<TDataBaseLogQuery> TQueryLogXKRHelper::LogUpdate(const String& s, TXKRP2PParamList& params) {
  const String l = LowerCase(s);
  const size_t begin = l.find(u"update ");
  String table;
  if (begin != String::npos) {
    const size_t from = begin + 7;
    const size_t set = l.find(u" set ", from);
    if (set != String::npos) table = Trim(StringView(s).substr(from, set - from));
  }
  if (table.empty()) {
    LogFailedFallback(u"DoUpdate parse table failed", s);
    return nullptr;
  }
  const String where = ExtractWhereClause(s);
  if (where.empty()) {
    LogFailedFallback(u"DoUpdate parse where failed", s);
    return nullptr;
  }
  std::unique_ptr<TDataBaseLogQuery> chain;
  if (TryParseWhere(table, TDataBaseLogOperation::opUpdate, where, params, chain)) return chain;
  LogFallback(s);
  return LogFromQuery(table, TDataBaseLogOperation::opUpdate, u"select id from " + table + u" where " + where, params);
}

std::unique_ptr<TDataBaseLogQuery> TQueryLogXKRHelper::LogDeleteFrom(const String& s, TXKRP2PParamList& params) {
  const String where = ExtractWhereClause(s);
  const String l = LowerCase(s);
  String table;
  const size_t from = l.find(u" from ");
  if (from != String::npos) {
    const size_t start = from + 6;
    if (!where.empty()) {
      const size_t w = l.find(u" where ", start);
      if (w != String::npos) table = Trim(StringView(s).substr(start, w - start));
    } else {
      table = Trim(StringView(s).substr(start));
    }
  }
  if (table.empty()) {
    LogFailedFallback(u"DoDeleteFrom parse table failed", s);
    return nullptr;
  }
  std::unique_ptr<TDataBaseLogQuery> chain;
  if (TryParseWhere(table, TDataBaseLogOperation::opDelete, where, params, chain)) return chain;
  LogFallback(s);
  try {
    return LogFromQuery(table, TDataBaseLogOperation::opDelete,
                        u"select id from " + table + (where.empty() ? String() : u" where " + where), params);
  } catch (const std::bad_alloc&) {
    throw;  // the caller's error, as in the look-up itself: no fallback stands for rows not read
  } catch (const EOutOfMemory&) {
    throw;
  } catch (const std::exception&) {
    LogFailedFallback(u"DoDeleteFrom parse where", s);
    return nullptr;
  }
}

std::unique_ptr<TDataBaseLogQuery> TQueryLogXKRHelper::LogFromQuery(const String& table, TDataBaseLogOperation op,
                                                                    const String& sql, TXKRP2PParamList& params) {
  TXKRQuery* q = OnAcquireXKRQuery();
  std::unique_ptr<TDataBaseLogQuery> chain;
  TDataBaseLogQuery* tail = nullptr;
  try {
    q->SetSQLText(sql);
    params.SetToParamsIfExist(q);
    bool opened = false;
    try {
      q->Open();
      opened = true;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const EOutOfMemory&) {
      throw;
    } catch (const Exception& e) {
      LogFailedFallback(e.Message, sql);
    } catch (const std::exception& e) {
      LogFailedFallback(UTF8Decode(e.what()), sql);
    }
    if (opened) {
      try {
        while (q->Step())
          Append(chain, tail,
                 std::make_unique<TDataBaseLogQuery>(QueryLogDB, QueryLogTransactionID, table, op,
                                                     q->FieldByIndex(0)->AsInt64()));
        q->Close();
      } catch (const std::exception& e) {
        // The row set is closed before anything else (its transaction ends with it), and a
        // refused allocation is the caller's error: the rows it did not read are not logged as if
        // the statement touched none.
        try {
          if (q->Active()) q->Close();
        } catch (const std::exception&) {
        }
        if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const EOutOfMemory*>(&e)) throw;
        LogFailedFallback(u"Failed fallback fetch", sql);
      }
    }
  } catch (...) {
    OnReleaseXKRQuery(q);
    throw;
  }
  OnReleaseXKRQuery(q);
  return chain;
}

String TQueryLogXKRHelper::ExtractWhereClause(const String& sql) {
  String l = LowerCase(sql);
  const size_t first = l.find(u"where");
  if (first == String::npos || first == 0) return String();
  // Blank quoted texts, bracketed names and parenthesised parts (same length, so positions stay).
  char16_t quote = 0;
  bool bracket = false;
  int depth = 0;
  for (char16_t& c : l) {
    if (quote) {
      if (c == quote) {
        quote = 0;
        if (depth > 0) c = u' ';
      } else {
        c = u' ';
      }
    } else if (bracket) {
      if (c == u']') {
        bracket = false;
        if (depth > 0) c = u' ';
      } else {
        c = u' ';
      }
    } else if (c == u'"' || c == u'\'') {
      quote = c;
      c = u' ';
    } else if (c == u'[') {
      bracket = true;
      c = u' ';
    } else if (c == u'(') {
      ++depth;
      c = u' ';
    } else if (c == u')' && depth > 0) {
      --depth;
      c = u' ';
    } else if (depth > 0) {
      c = u' ';
    }
  }
  const size_t p = l.find(u" where ", first - 1);
  if (p == String::npos) return String();
  return Trim(StringView(sql).substr(p + 6));
}

bool TQueryLogXKRHelper::TryParseWhere(const String& table, TDataBaseLogOperation op, const String& whereText,
                                       TXKRP2PParamList& params, std::unique_ptr<TDataBaseLogQuery>& chain) {
  TDataBaseLogQuery* tail = LastOf(chain.get());
  auto add = [&](int64_t id) {
    Append(chain, tail, std::make_unique<TDataBaseLogQuery>(QueryLogDB, QueryLogTransactionID, table, op, id));
  };
  // A clause in parentheses (first and last character) is the clause between them. Unwrapped in
  // a loop over one view: the text comes from the peer, and a level per stack frame (with a copy
  // per level) let a statement nested some ten thousand deep end the whole service.
  StringView where(whereText);
  while (where.size() >= 2 && where.front() == u'(' && where.back() == u')') where = where.substr(1, where.size() - 2);
  if (where == u"id=:id") {
    const TXKRP2PParam* p = params.ParamByName(u"id");
    if (!IsIntegerParam(p)) return false;
    add(VarToInt64(p->DirectValue()));
    return true;
  }
  if (StartsWithText(String(where.substr(0, 3)), u"id=") && AllDigits(where.substr(3))) {
    // "id=" alone counts as digits and fails to convert: the error reaches the caller.
    add(StrToInt64(where.substr(3)));
    return true;
  }
  if (where.starts_with(u"id=:")) {
    const TXKRP2PParam* p = params.ParamByName(String(where.substr(4)));
    if (!IsIntegerParam(p)) return false;
    add(VarToInt64(p->DirectValue()));
    return true;
  }
  if (StartsWithText(String(where.substr(0, 5)), u"id in") && !where.empty() && where.back() == u')') {
    const size_t open = where.find(u'(');
    if (open == StringView::npos || open >= where.size() - 1) return false;
    const StringView list = where.substr(open + 1, where.size() - 1 - (open + 1));
    std::vector<int64_t> ids;
    size_t start = 0;
    for (;;) {
      const size_t comma = list.find(u',', start);
      const String item = Trim(list.substr(start, comma == StringView::npos ? StringView::npos : comma - start));
      int64_t v = 0;
      if (!item.empty() && !TryStrToInt64(item, v)) return false;
      ids.push_back(v);
      if (comma == StringView::npos) break;
      start = comma + 1;
    }
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) add(*it);
    return true;
  }
  return false;
}

void TQueryLogXKRHelper::LogStartTransaction() {
  QueryLogTransactionID = ++gTransactionCounter;
  Post(std::make_unique<TDataBaseLogStartTransaction>(QueryLogDB, QueryLogTransactionID));
}

// Without a logged transaction (a client that began one with a statement of its own, or a commit
// the database accepted outside one) nothing is posted: number 0 stands for "outside a
// transaction", and rolling it back would delete every row logged outside transactions, the
// checkpoint marks included.
void TQueryLogXKRHelper::LogCommit() {
  if (QueryLogTransactionID != 0) Post(std::make_unique<TDataBaseLogCommit>(QueryLogDB, QueryLogTransactionID));
  QueryLogTransactionID = 0;
}

void TQueryLogXKRHelper::LogRollback() {
  if (QueryLogTransactionID != 0) Post(std::make_unique<TDataBaseLogRollback>(QueryLogDB, QueryLogTransactionID));
  QueryLogTransactionID = 0;
}

void TQueryLogXKRHelper::LogFallback(const String& sql) { Post(std::make_unique<TDataBaseLogFallback>(QueryLogDB, 0, sql)); }

void TQueryLogXKRHelper::LogFailedFallback(const String& reason, const String& sql) {
  LogMessage(reason, sql);
  LogFallback(u"!!! " + reason + u"\r\n" + sql);
}

TGUID TQueryLogXKRHelper::LogCheckpoint(const String& requester) {
  const TGUID guid = NewGUID();
  auto signaler = std::make_shared<TDataBaseLogCheckpointSignaler>();
  Post(std::make_unique<TDataBaseLogCheckpoint>(QueryLogDB, guid, requester, signaler));
  const uint64_t posted = GetTickCount64();
  for (;;) {
    Sleep(kCheckpointPollMS);
    if (signaler->Signaled()) {
      if (signaler->Failed())
        throw EQueryLog(Format(u"LogCheckpoint could not store the mark (%s, %s)", {requester, GUIDToText(guid)}));
      return guid;
    }
    if (GetTickCount64() - posted > kCheckpointTimeoutMS)
      throw EQueryLog(Format(u"LogCheckpoint confirmation timed out (%s, %s)", {requester, GUIDToText(guid)}));
  }
}

}  // namespace vt
