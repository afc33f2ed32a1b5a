// Resources: the data files embedded into an executable at build time and found at run time by
// (type, name), both compared without regard to ASCII case, in place of the platform's resource
// section. The bytes are linked into the program (an assembly file that `.incbin`s each file, see
// cmake/EmbedResources.cmake); a generated table of `TResourceItem` lists them, and the unit that
// needs them registers that table in its start-up step and removes it at shut-down.
//
// Tables registered later hide earlier entries of the same type and name (tests put a table of
// their own in front). Thread-safe: one lock guards the list of tables; the bytes are read-only and
// live as long as the program.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/rtl/Types.h"

namespace vt {

struct TResourceItem {
  const char* Type;
  const char* Name;
  const void* Data;
  size_t Size;
};

// Adds a table of `count` items; the table itself is kept by reference and must outlive its
// registration. Registering the same table again moves it to the front.
void RegisterResources(const TResourceItem* items, size_t count);
// Removes the table; an unknown table is ignored.
void UnRegisterResources(const TResourceItem* items);

// The bytes of the resource (type, name), or false when none is registered. The view stays valid
// while its table is registered.
bool FindResource(std::string_view type, std::string_view name, std::string_view& data);

}  // namespace vt
