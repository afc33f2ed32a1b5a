// UCRC32: the standard reflected CRC-32 (polynomial 0xEDB88320, initial value and final
// exclusive-or 0xFFFFFFFF: the one of zlib, PNG and Ethernet). The database layer gives the
// checksum of binary values through it.
//
// Computed by zlib (its tables are static: FiniCRC32, kept for the shut-down list, frees
// nothing). Reentrant.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

uint32_t CRC32String(const RawByteString& data);
uint32_t CRC32Buffer(const void* data, size_t length);

void FiniCRC32();

}  // namespace vt
