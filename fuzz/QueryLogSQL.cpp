// Fuzz target: the query-log helper on outside SQL text (the input as UTF-8). The WHERE clause it
// extracts is a piece of the statement, every request it makes is either posted or returned and
// freed, and the look-up query it would run is refused here, so the fallback paths run too.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "XKR/UQueryLogXKRHelper.h"
#include "platform/rtl/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const vt::String sql = vt::UTF8Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  const vt::String where = vt::TQueryLogXKRHelper::ExtractWhereClause(sql);
  if (!where.empty() && sql.find(where) == vt::String::npos) std::abort();

  vt::TQueryLogXKRHelper helper;
  helper.QueryLogDB = u"db";
  helper.OnPostLogRequest = [](std::unique_ptr<vt::TDataBaseLogRequest>) {};
  helper.OnAcquireXKRQuery = []() -> vt::TXKRQuery* { throw vt::Exception(u"no look-up in the fuzz run"); };
  helper.OnReleaseXKRQuery = [](vt::TXKRQuery*) {};
  vt::TXKRP2PParamList params;
  auto* id = new vt::TXKRP2PParam(u"id");
  id->SetAsInteger(7);
  params.Add(id);
  try {
    helper.LogExecSQL(sql, params);
  } catch (const vt::Exception&) {
    // Conversion errors of "id=" and the refused look-up reach the caller by design.
  }
  std::unique_ptr<vt::TDataBaseLogQuery> chain;
  try {
    if (!helper.TryParseWhere(u"t", vt::TDataBaseLogOperation::opDelete, where.empty() ? sql : where, params, chain) &&
        chain)
      std::abort();
  } catch (const vt::Exception&) {
  }
  return 0;
}
