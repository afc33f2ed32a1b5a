// LargeBuffers: room for large byte strings that are about to be filled. Each 4 KiB page of fresh
// memory faults when it is first written, and for a buffer of many megabytes those faults cost
// more than the copy that fills it; such room is advised for transparent huge pages (where the
// system gives them on request), so that one fault brings 2 MiB.
#pragma once

#include <cstddef>

#include "platform/rtl/Types.h"

namespace vt {

// Advises the whole 2 MiB pages of [p, p + n) for huge pages; nothing for n under 4 MiB.
void AdviseLargeBuffer(void* p, size_t n);

// Room for n bytes in s (its size and content unchanged). A large new room is advised before
// the content moves into it. Raises what reserve raises.
void ReserveLarge(RawByteString& s, size_t n);

class TStringStream;

// Appends the stream's next count bytes to out straight from its string (no room is cleared
// first) and moves past them; false, with nothing read, when it holds fewer.
bool AppendFromStringStream(TStringStream& stream, RawByteString& out, size_t count);

}  // namespace vt
