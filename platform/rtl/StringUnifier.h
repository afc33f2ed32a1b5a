// StringUnifier: the string-interning cache. A list that fills many rows with the same few texts
// passes each through Unify and keeps the cache's copy, so that equal texts are stored once while
// the cache lives and a comparison of two unified texts can start with their addresses. Tidy
// empties the cache (the texts already handed out stay valid copies). Not thread-safe: one owner.
#pragma once

#include <unordered_set>

#include "platform/rtl/Types.h"

namespace vt {

class TStringUnifier {
 public:
  // The cache's text equal to s (added when new); valid until Tidy or destruction.
  const String& Unify(const String& s) { return *FTexts.insert(s).first; }
  // Forgets every text.
  void Tidy() { std::unordered_set<String>().swap(FTexts); }
  size_t Count() const { return FTexts.size(); }

 private:
  std::unordered_set<String> FTexts;
};

}  // namespace vt
