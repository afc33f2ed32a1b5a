// lzrw1kh: the LZRW1-KH block codec. The encoder is a single pass with one candidate per hash
// slot (no chains); the decoder checks every read against the block and every write against
// the caller's capacity, so a malformed block can never make it step outside either.
#include "Libraries/lzrw1kh.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace vt {

namespace {

constexpr int kTableSize = 4096;
constexpr uint8_t kFlagCompressed = 0x40;
constexpr uint8_t kFlagStored = 0x80;
constexpr int kMaxRun = 4111;       // 16 + 4095
constexpr int kMaxCopy = 18;        // 3 + 15
constexpr int kMaxOffset = 4095;

// The shared table and the lock that serialises every compression in the process. The table
// is allocated on first use and kept until module shut-down.
std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}
std::unique_ptr<int16_t[]>& SharedTable() {
  static std::unique_ptr<int16_t[]> table;
  return table;
}

inline unsigned HashAt(const uint8_t* source, int p, int n) {
  // The last two positions hash bytes past the input; their value cannot change the output
  // (any match found there is cut to 0 or 1 byte), so they read as 0.
  const unsigned b0 = source[p];
  const unsigned b1 = p + 1 < n ? source[p + 1] : 0;
  const unsigned b2 = p + 2 < n ? source[p + 2] : 0;
  return (((((b0 << 4) ^ b1) << 4) ^ b2) * 40543u >> 4) & 0xFFFu;
}

inline void PutWord(uint8_t* at, unsigned value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

int CompressWithTable(const uint8_t* source, uint8_t* destination, int n, int16_t* table) {
  std::memset(table, 0xFF, kTableSize * sizeof(int16_t));
  destination[0] = kFlagCompressed;
  int controlAt = 1;
  int out = 3;
  unsigned control = 0;
  int items = 0;
  int p = 0;
  while (p < n && out <= n) {
    if (items == 16) {
      PutWord(destination + controlAt, control);
      controlAt = out;
      out += 2;
      items = 0;
    }
    // The run at p: the first byte plus the equal bytes that follow, looking at most
    // min(n - p - 1, 4110) bytes ahead.
    int limit = n - p - 1;
    if (limit > kMaxRun - 1) limit = kMaxRun - 1;
    int run = 1;
    if (limit > 0) {
      const uint8_t b = source[p];
      const uint8_t* q = source + p + 1;
      int k = 0;
      while (k < limit && q[k] == b) ++k;
      run += k;
    }
    if (run >= 16) {
      const unsigned count = static_cast<unsigned>(run - 16);
      destination[out] = 0;
      destination[out + 1] = static_cast<uint8_t>(count >> 8);
      destination[out + 2] = static_cast<uint8_t>(count);
      destination[out + 3] = source[p];
      out += 4;
      p += run;
      control = (control << 1) | 1;
    } else {
      const unsigned h = HashAt(source, p, n);
      const int e = table[h];
      table[h] = static_cast<int16_t>(p);
      int length = 0;
      if (e >= 0 && p < e + 4096) {
        int maxLength = n - p - 1;
        if (maxLength > kMaxCopy) maxLength = kMaxCopy;
        while (length < maxLength && source[p + length] == source[e + length]) ++length;
      }
      if (length >= 3) {
        const unsigned offset = static_cast<unsigned>(p - e);
        PutWord(destination + out, (offset << 4) | static_cast<unsigned>(length - 3));
        out += 2;
        p += length;
        control = (control << 1) | 1;
      } else {
        destination[out++] = source[p++];
        control <<= 1;
      }
    }
    ++items;
  }
  PutWord(destination + controlAt, (control << (16 - items)) & 0xFFFFu);
  if (out > n) {
    destination[0] = kFlagStored;
    if (n > 0) std::memcpy(destination + 1, source, static_cast<size_t>(n));
    out = n + 1;
  }
  return out;
}

}  // namespace

int LZRW1KHCompress(const uint8_t* source, uint8_t* destination, int length) {
  std::lock_guard<std::mutex> guard(TableLock());
  auto& table = SharedTable();
  if (!table) table = std::make_unique<int16_t[]>(kTableSize);
  return CompressWithTable(source, destination, length, table.get());
}

int LZRW1KHDecompress(const uint8_t* source, int compressedLength, uint8_t* destination, int capacity) {
  const int m = compressedLength;
  if (m <= 1) return 0;
  if (source[0] == kFlagStored) {
    if (m - 1 > capacity) return -1;
    std::memcpy(destination, source + 1, static_cast<size_t>(m - 1));
    return m - 1;
  }
  if (m < 3) return -1;
  unsigned control = (static_cast<unsigned>(source[1]) << 8) | source[2];
  int bits = 16;
  int x = 3;
  int y = 0;
  while (x < m) {
    if (bits == 0) {
      if (x + 2 > m) return -1;
      control = (static_cast<unsigned>(source[x]) << 8) | source[x + 1];
      x += 2;
      bits = 16;
      // A zero control word followed by 16 literals: copy them at once.
      if (control == 0 && x + 16 <= m && y + 16 <= capacity) {
        std::memcpy(destination + y, source + x, 16);
        x += 16;
        y += 16;
        bits = 0;
        continue;
      }
      if (x >= m) break;
    }
    if ((control & 0x8000u) == 0) {
      if (y >= capacity) return -1;
      destination[y++] = source[x++];
    } else {
      if (x + 2 > m) return -1;
      const unsigned b0 = source[x];
      const unsigned b1 = source[x + 1];
      const unsigned offset = (b0 << 4) | (b1 >> 4);
      if (offset == 0) {
        // Run: $00, count - 16 in 12 bits, the byte.
        if (x + 4 > m) return -1;
        const int count = static_cast<int>(((b1 << 8) | source[x + 2]) + 16);
        if (count > capacity - y) return -1;
        std::memset(destination + y, source[x + 3], static_cast<size_t>(count));
        y += count;
        x += 4;
      } else {
        const int length = static_cast<int>(b1 & 15) + 3;
        if (static_cast<int>(offset) > y || length > capacity - y) return -1;
        uint8_t* d = destination + y;
        const uint8_t* s = d - offset;
        for (int k = 0; k < length; ++k) d[k] = s[k];  // overlapping copies repeat bytes
        y += length;
        x += 2;
      }
    }
    control <<= 1;
    --bits;
  }
  return y;
}

void LZRW1KHFinalize() {
  std::lock_guard<std::mutex> guard(TableLock());
  SharedTable().reset();
}

}  // namespace vt
