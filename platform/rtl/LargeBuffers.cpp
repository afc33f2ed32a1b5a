/*
 * Makes room in byte strings ahead of a big copy: AppendFromStringStream reserves through
 * ReserveLarge, which passes a large new allocation to AdviseLargeBuffer while its pages are still
 * unwritten.
 */
#include "platform/rtl/LargeBuffers.h"

#include <sys/mman.h>

#include <cstdint>

#include "platform/rtl/Streams.h"

namespace vt {

namespace {

constexpr uintptr_t kHugePage = 2u << 20;

}  // namespace

void AdviseLargeBuffer(void* p, size_t n) {
  if (n < 2 * kHugePage) return;
  // The start rounds up and the end down, so memory outside the buffer is never advised: 5 MiB
  // starting at 1 MiB gives 2 MiB to 6 MiB.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void ReserveLarge(RawByteString& s, size_t n) {
  if (n <= s.capacity()) return;
  if (n < 2 * kHugePage) {
    s.reserve(n);
    return;
  }
  RawByteString room;
  room.reserve(n);
  AdviseLargeBuffer(room.data(), n);
  room.append(s);
  s.swap(room);
}

bool AppendFromStringStream(TStringStream& stream, RawByteString& out, size_t count) {
  const int64_t at = stream.Position();
  const RawByteString& data = stream.DataString();
  if (at < 0 || static_cast<size_t>(at) > data.size() || data.size() - static_cast<size_t>(at) < count) return false;
  ReserveLarge(out, out.size() + count);
  out.append(data, static_cast<size_t>(at), count);
  stream.Seek(static_cast<int64_t>(count), soCurrent);
  return true;
}

}  // namespace vt
