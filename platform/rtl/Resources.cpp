/*
 * Keeps a process-wide list of resource tables and searches it front to back, so the first match
 * wins. Registration puts a table at the front, and a table is identified by the address of its
 * items. The list and its mutex are local statics, created on first use, and the three public
 * functions hold the mutex for their whole run.
 */
#include "platform/rtl/Resources.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vt {

namespace {

struct TTable {
  const TResourceItem* Items;
  size_t Count;
};

std::mutex& TablesLock() {
  static std::mutex lock;
  return lock;
}

// Newest first.
std::vector<TTable>& Tables() {
  static std::vector<TTable> tables;
  return tables;
}

// Folds only A to Z, independent of locale; other bytes must match exactly.
bool SameASCIIText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void RemoveTable(std::vector<TTable>& tables, const TResourceItem* items) {
  tables.erase(std::remove_if(tables.begin(), tables.end(), [&](const TTable& t) { return t.Items == items; }),
               tables.end());
}

}  // namespace

void RegisterResources(const TResourceItem* items, size_t count) {
  std::lock_guard guard(TablesLock());
  auto& tables = Tables();
  // Removing the table first keeps it from being listed twice, so one UnRegisterResources call is
  // enough to take it out.
  RemoveTable(tables, items);
  tables.insert(tables.begin(), TTable{items, count});
}

void UnRegisterResources(const TResourceItem* items) {
  std::lock_guard guard(TablesLock());
  RemoveTable(Tables(), items);
}

bool FindResource(std::string_view type, std::string_view name, std::string_view& data) {
  std::lock_guard guard(TablesLock());
  for (const TTable& table : Tables())
    for (size_t i = 0; i < table.Count; ++i) {
      const TResourceItem& item = table.Items[i];
      if (SameASCIIText(item.Type, type) && SameASCIIText(item.Name, name)) {
        data = std::string_view(static_cast<const char*>(item.Data), item.Size);
        return true;
      }
    }
  // A miss also clears the caller's view, so no earlier result is left in it.
  data = {};
  return false;
}

}  // namespace vt
