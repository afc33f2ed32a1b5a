// UCRC32: the reflected CRC-32 through zlib's crc32_z, which computes the same polynomial with the
// same initial value and final exclusive-or (a CRC of nothing is 0) several bytes at a time.
#include "Libraries/UCRC32.h"

#include <zlib.h>

namespace vt {

uint32_t CRC32Buffer(const void* data, size_t length) {
  return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef*>(data), length));
}

uint32_t CRC32String(const RawByteString& data) { return CRC32Buffer(data.data(), data.size()); }

// zlib's tables are its own: nothing of ours to free.
void FiniCRC32() {}

}  // namespace vt
