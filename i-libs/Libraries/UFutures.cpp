/*
 * Turns a C++ type's mangled name into readable text, falling back to the raw name when demangling
 * fails.
 */
#include "Libraries/UFutures.h"

#include <cxxabi.h>

#include <cstdlib>

#include "platform/rtl/Unicode.h"

namespace vt {

String DemangledTypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  const String result = UTF8Decode(status == 0 && name ? name : type.name());
  std::free(name);
  return result;
}

}  // namespace vt
