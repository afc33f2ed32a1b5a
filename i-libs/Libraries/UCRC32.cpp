// UCRC32: the table-driven reflected CRC-32. The table is published through an atomic pointer
// after it is complete, so a thread that sees it never sees it half built.
#include "Libraries/UCRC32.h"

#include <atomic>
#include <mutex>

namespace vt {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;

std::mutex gTableLock;
std::atomic<const uint32_t*> gTable{nullptr};

const uint32_t* Table() {
  const uint32_t* t = gTable.load(std::memory_order_acquire);
  if (t) return t;
  std::lock_guard<std::mutex> hold(gTableLock);
  t = gTable.load(std::memory_order_relaxed);
  if (!t) {
    auto* built = new uint32_t[256];
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
      built[i] = c;
    }
    gTable.store(built, std::memory_order_release);
    t = built;
  }
  return t;
}

}  // namespace

uint32_t CRC32Buffer(const void* data, size_t length) {
  const uint32_t* table = Table();
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
  return crc ^ 0xFFFFFFFF;
}

uint32_t CRC32String(const RawByteString& data) { return CRC32Buffer(data.data(), data.size()); }

void FiniCRC32() {
  std::lock_guard<std::mutex> hold(gTableLock);
  delete[] gTable.exchange(nullptr);
}

}  // namespace vt
