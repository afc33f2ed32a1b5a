// The two block codecs: hand-made vectors of their stored formats, round trips over data shaped
// to hit their boundaries, and malformed blocks (which must fail cleanly, never step outside).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "Libraries/SynLZ.h"
#include "Libraries/lzrw1kh.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

using test::Hex;
using test::RandomBytes;
using test::ToHex;

// Packs one block. The buffer leaves 6 bytes beyond the data, since even a stored block needs n +
// 1, and the resize cuts it to the length the coder returned. Callers hand in at most
// kLZRW1KHMaxBlock bytes; RoundTripsShapedData slices longer data itself.
std::string LZRWPack(const std::string& data) {
  std::string out(data.size() + 6, '\0');
  const int n = LZRW1KHCompress(reinterpret_cast<const uint8_t*>(data.data()),
                                reinterpret_cast<uint8_t*>(out.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// -1 for a malformed block.
int LZRWUnpack(const std::string& block, std::string& out, int capacity = kLZRW1KHMaxBlock) {
  // The string is filled to the full capacity first, so that the decoder writes into memory the
  // string really owns.
  out.assign(static_cast<size_t>(capacity), '\0');
  const int n = LZRW1KHDecompress(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int>(block.size()),
                                  reinterpret_cast<uint8_t*>(out.data()), capacity);
  // A refused block leaves out empty, while the -1 still reaches the caller.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return n;
}

// The bound is asked for before coding, so the coder has room even when nothing matches and
// control words come on top of the literals.
std::string SynPack(const std::string& data) {
  std::string out(static_cast<size_t>(SynLZCompressBound(static_cast<int64_t>(data.size()))), '\0');
  const int64_t n = SynLZCompress(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int64_t>(data.size()),
                                  reinterpret_cast<uint8_t*>(out.data()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The header gives the output's size, so out is allocated from the block's own claim; -1 when that
// header is refused. If the decoder refuses later, out keeps its n bytes, so callers look at the
// result before the content.
int64_t SynUnpack(const std::string& block, std::string& out) {
  const auto* src = reinterpret_cast<const uint8_t*>(block.data());
  const int64_t len = static_cast<int64_t>(block.size());
  const int64_t n = SynLZDecompressedLength(src, len);
  if (n < 0) return -1;
  out.assign(static_cast<size_t>(n), '\0');
  return SynLZDecompress(src, len, reinterpret_cast<uint8_t*>(out.data()));
}

std::string Repeat(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// Data that exercises both coders: repeats at many distances, runs, text and noise.
std::vector<std::pair<std::string, std::string>> ShapedCorpus() {
  std::vector<std::pair<std::string, std::string>> corpus;
  // A fixed seed, so a failing shape comes back on the next run.
  std::mt19937 rng(12345);
  // Sizes on both sides of the formats' limits: 13 and 14 for the shortest data that may match, 31
  // to 33 for a control word of 32 items, 4111 and 4112 for the longest LZRW1-KH run, 32767 and
  // 32768 for the two header lengths of SynLZ.
  for (size_t n : {0u, 1u, 2u, 3u, 11u, 12u, 13u, 14u, 17u, 18u, 31u, 32u, 33u, 100u, 4095u, 4096u, 4111u,
                   4112u, 32767u, 32768u}) {
    std::string s;
    // The index stays in 0 to 4, so the literal's terminator is not picked, and a and b come twice
    // as often as c.
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>("abcab"[rng() % 5]));
    corpus.emplace_back("small alphabet " + std::to_string(n), s);
  }
  // Distances around 18, where SynLZ's long match form begins, around its longest match of 273,
  // and around 4095, the largest number 12 bits hold.
  for (size_t distance : {3u, 4u, 5u, 17u, 18u, 19u, 272u, 273u, 274u, 4094u, 4095u, 4096u}) {
    std::string unit = RandomBytes(distance, static_cast<uint32_t>(distance));
    // Rounding the count up by two makes sure the cut leaves 30000 bytes: for 4096 it is 9 units,
    // 36864 bytes.
    std::string s = Repeat(unit, 30000 / distance + 2).substr(0, 30000);
    corpus.emplace_back("repeat at " + std::to_string(distance), s);
  }
  // 5000 is beyond one run of 4111, 17 is a short run, and 15 is below the 16 that is subtracted
  // from a stored run length.
  corpus.emplace_back("runs", Repeat(std::string(5000, 'x') + "yz" + std::string(17, 'q') + std::string(15, 'r'), 5));
  corpus.emplace_back("random", RandomBytes(32768, 9));
  std::string text;
  // 7919 shares no factor with 1000, so the number takes each value from 0 to 999 once before it
  // repeats.
  for (int i = 0; i < 2000; ++i) text += "INSERT INTO log VALUES(" + std::to_string(i * 7919 % 1000) + ",'event');\n";
  corpus.emplace_back("text", text);
  std::string mixed;
  for (int i = 0; i < 200; ++i) {
    mixed += RandomBytes(rng() % 40, static_cast<uint32_t>(i));
    mixed += std::string(rng() % 300, static_cast<char>(rng()));
    mixed += text.substr(rng() % 1000, rng() % 300);
  }
  corpus.emplace_back("mixed", mixed);
  return corpus;
}

// A copy of some bytes that ends where an inaccessible page begins, so that touching one
// byte past it faults in any build.
class TGuardedBytes {
 public:
  // With no bytes FData already points at the inaccessible page, so nothing is copied.
  explicit TGuardedBytes(const std::string& bytes) : TGuardedBytes(bytes.size()) {
    if (!bytes.empty()) std::memcpy(FData, bytes.data(), bytes.size());
  }
  explicit TGuardedBytes(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Whole pages for the data plus one to guard it. With pages of 4096, 5000 bytes take 8192 +
    // 4096 = 12288.
    FMapped = (size + page - 1) / page * page + page;
    void* map = mmap(nullptr, FMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
    FMap = static_cast<uint8_t*>(map);
    if (mprotect(FMap + FMapped - page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    // The data is placed by its end: in the example above it starts at 3192. Bytes before it in
    // its first page stay accessible, so this catches steps past the end, not before the start.
    FData = FMap + FMapped - page - size;
    FSize = size;
  }
  ~TGuardedBytes() { munmap(FMap, FMapped); }
  // The destructor unmaps the pages, so a copy would unmap them a second time.
  TGuardedBytes(const TGuardedBytes&) = delete;
  TGuardedBytes& operator=(const TGuardedBytes&) = delete;
  uint8_t* Data() { return FData; }
  std::string Bytes(size_t count) const { return std::string(reinterpret_cast<const char*>(FData), count); }

 private:
  uint8_t* FMap = nullptr;
  uint8_t* FData = nullptr;
  // Length of the whole mapping with its guard page, as munmap needs it.
  size_t FMapped = 0;
  size_t FSize = 0;
};

// ---- LZRW1-KH

TEST(LZRW1KH, WritesTheDocumentedBlocks) {
  // A block starts with its method, 40 for coded and 80 for stored. Coded data has control words
  // of 16 bits, high bit first, where 1 marks a copy or run. In 40 10 00 the fourth bit is set:
  // three literals, the copy 00 33, then the literal 58.
  struct Case { const char* what; std::string data; std::string block; };
  const Case cases[] = {
      {"17 equal bytes: one run of 17", std::string(17, 'a'), Hex("40 80 00 00 00 01 61")},
      {"1 byte is stored", "z", Hex("80 7a")},
      {"empty is stored", "", Hex("80")},
      {"abcabcabc: 3 literals, copy offset 3 length 6", "abcabcabcX", Hex("40 10 00 61 62 63 00 33 58")},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(LZRWPack(c.data)), ToHex(c.block)) << c.what;
}

TEST(LZRW1KH, EncodesRunsAndControlWordsAtTheirLimits) {
  // 5000 equal bytes: a run of 4111, then a run of the 889 left.
  const std::string runs = LZRWPack(std::string(5000, 'q'));
  // The word c0 00 marks two items. A run stores its length less 16, high byte first: 4111 - 16 =
  // 0fff and 889 - 16 = 0369, each followed by the byte to repeat.
  EXPECT_EQ(ToHex(runs), ToHex(Hex("40 c0 00 00 0f ff 71 00 03 69 71")));
  // Incompressible data is stored at n + 1 bytes.
  const std::string noise = RandomBytes(1000, 3);
  EXPECT_EQ(LZRWPack(noise), "\x80" + noise);
  // 16 literals then a run: the second control word comes right after the 16th item.
  const std::string data = "abcdefghijklmnop" + std::string(20, 'z');
  const std::string block = LZRWPack(data);
  // Method byte and control word, 16 literals, the second control word, and 4 bytes for the run.
  ASSERT_EQ(block.size(), 3u + 16 + 2 + 4);
  EXPECT_EQ(ToHex(block.substr(0, 3)), ToHex(Hex("40 00 00")));
  // Offset 19 is 3 + 16. The word 80 00 marks its first item as a run, and 20 - 16 = 4 is its
  // stored length.
  EXPECT_EQ(ToHex(block.substr(19, 6)), ToHex(Hex("80 00 00 00 04 7a")));
}

TEST(LZRW1KH, RoundTripsShapedData) {
  for (const auto& [what, data] : ShapedCorpus()) {
    // The test for at == 0 lets empty data through once, so that the block of nothing is tried
    // too.
    for (size_t at = 0; at < data.size() || at == 0; at += kLZRW1KHMaxBlock) {
      const std::string piece = data.substr(at, kLZRW1KHMaxBlock);
      const std::string block = LZRWPack(piece);
      // Storing is the way out for data that doesn't shrink, so a block may exceed its data by the
      // method byte and no more.
      EXPECT_LE(block.size(), piece.size() + 1) << what;
      std::string back;
      EXPECT_EQ(LZRWUnpack(block, back), static_cast<int>(piece.size())) << what;
      EXPECT_TRUE(back == piece) << what;
      if (data.empty()) break;
    }
  }
}

TEST(LZRW1KH, RefusesMalformedBlocks) {
  // Each case has its own capacity because some blocks are well formed and fail for lack of room:
  // the run of 0fff gives 4111 bytes where 4000 fit, and the stored block gives 3 where 2 fit.
  struct Case { const char* what; std::string block; int capacity; };
  const Case cases[] = {
      {"copy before the start", Hex("40 80 00 00 13"), 100},
      {"copy cut by the end", Hex("40 80 00 00"), 100},
      {"run cut by the end", Hex("40 80 00 00 00 01"), 100},
      {"run past the capacity", Hex("40 80 00 00 0f ff 61"), 4000},
      {"literal past the capacity", Hex("40 00 00 61 62 63"), 2},
      {"stored past the capacity", Hex("80 61 62 63"), 2},
      {"control word cut by the end", Hex("40 00 00 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 01"), 100},
      {"only a method byte and half a word", Hex("40 80"), 100},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(LZRWUnpack(c.block, out, c.capacity), -1) << c.what;
  }
  std::string out;
  // A coded block may end where a control word would start, so the method byte alone decodes to
  // nothing instead of being refused.
  EXPECT_EQ(LZRWUnpack(Hex("40"), out), 0) << "a block of 1 byte holds nothing";
}

// ---- SynLZ

TEST(SynLZ, WritesTheDocumentedBlocks) {
  struct Case { const char* what; std::string data; std::string block; };
  // In the second block 2c 01 is the length 300 and the control word 18 has bits 3 and 4 set, low
  // bit first. Both matches hold 4570: slot 457, and a low digit of 0 that puts the length less 18
  // in the next byte. So ff gives 273, 05 gives 23, and 3 + 273 + 23 + 1 = 300.
  const Case cases[] = {
      {"empty: the 2-byte header", "", Hex("00 00")},
      {"abc x100: 3 literals, matches of 273 and 23 from slot $457, a last literal",
       Repeat("abc", 100), Hex("2c 01 18 00 00 00 61 62 63 70 45 ff 70 45 05 63")},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(SynPack(c.data)), ToHex(c.block)) << c.what;

  // Up to 32767 the length fits 15 bits and two bytes. From 32768 the top bit of the first pair
  // announces a second pair with the bits above: 00 80 01 00 is 0 + (1 << 15).
  EXPECT_EQ(ToHex(SynPack(std::string(32767, 'a')).substr(0, 2)), ToHex(Hex("ff 7f")));
  EXPECT_EQ(ToHex(SynPack(std::string(32768, 'a')).substr(0, 4)), ToHex(Hex("00 80 01 00")));
}

TEST(SynLZ, FindsMatchesOnlyWhereTheRulesAllow) {
  // 13 bytes or fewer, and a run of one byte value, never give a match: all literals.
  for (const std::string& data : {std::string("abcabcabcabca"), std::string(100, 'r')}) {
    const std::string block = SynPack(data);
    // One word for each 32 literals begun, and one more when the count is a multiple of 32. 100
    // bytes take 4 words, so the block has 2 + 16 + 100 = 118 bytes.
    const size_t words = data.size() / 32 + 1;
    EXPECT_EQ(block.size(), 2 + 4 * words + data.size()) << data.substr(0, 20);
  }
  // 40 distinct literals: a second control word after the 32nd item.
  std::string distinct;
  for (int i = 0; i < 40; ++i) distinct.push_back(static_cast<char>(i + 1));
  const std::string block = SynPack(distinct);
  // Header, word, 32 literals, word, 8 literals. The second word therefore starts at 2 + 4 + 32 =
  // 38.
  ASSERT_EQ(block.size(), 2u + 4 + 32 + 4 + 8);
  EXPECT_EQ(ToHex(block.substr(2, 4)), ToHex(Hex("00 00 00 00")));
  EXPECT_EQ(ToHex(block.substr(38, 4)), ToHex(Hex("00 00 00 00")));
  // 32 literal items exactly: the block ends with a zero control word.
  const std::string thirtyTwo = SynPack(distinct.substr(0, 32));
  EXPECT_EQ(thirtyTwo.size(), 2u + 4 + 32 + 4);
  // A match of exactly 18 bytes takes the long form with u = 0: "xyz" then 18 bytes back 3.
  std::string data = "qwertyuiop" + Repeat("xyz", 7) + "0123456789ABCDEF";
  const std::string eighteen = SynPack(data);
  std::string back;
  ASSERT_EQ(SynUnpack(eighteen, back), static_cast<int64_t>(data.size()));
  EXPECT_EQ(back, data);
  // 13 literals are the ten letters and the first xyz. The match takes the other 18 bytes and
  // stops at the digit 0, which leaves 16 literals.
  ASSERT_EQ(eighteen.size(), 2u + 4 + 13 + 3 + 16);
  // The match's word starts at 2 + 4 + 13 = 19, low byte first; its low digit 0 selects the long
  // form, and byte 21 is the length less 18.
  EXPECT_EQ(eighteen[19] & 15, 0);
  EXPECT_EQ(eighteen[21], 0);
}

TEST(SynLZ, RoundTripsShapedData) {
  for (const auto& [what, data] : ShapedCorpus()) {
    const std::string block = SynPack(data);
    EXPECT_LE(block.size(), static_cast<size_t>(SynLZCompressBound(static_cast<int64_t>(data.size())))) << what;
    std::string back;
    EXPECT_EQ(SynUnpack(block, back), static_cast<int64_t>(data.size())) << what;
    EXPECT_TRUE(back == data) << what;
  }
  // Seeded round trips on structured data: repeats at every distance the table can carry.
  std::mt19937 rng(77);
  for (int round = 0; round < 300; ++round) {
    std::string data;
    // The target can be 0, so empty data may come up here as well.
    const size_t target = rng() % 20000;
    while (data.size() < target) {
      switch (rng() % 4) {
        case 0: data += RandomBytes(rng() % 20, rng()); break;
        case 1: data += std::string(rng() % 300, static_cast<char>(rng() % 3)); break;
        default:
          if (!data.empty()) {
            const size_t from = rng() % data.size();
            // Substr cuts at the end of the data and makes a copy, so appending the string's own
            // bytes is well defined. The default branch takes two of the four draws.
            data += data.substr(from, rng() % 300);
          }
      }
    }
    std::string back;
    ASSERT_EQ(SynUnpack(SynPack(data), back), static_cast<int64_t>(data.size())) << round;
    ASSERT_TRUE(back == data) << round;
  }
}

TEST(SynLZ, PartialDecompressStopsAtTheLimit) {
  // The unit has 17 bytes, so the data has 3400: the limits cover one unit and a byte more, then
  // one byte short of the end, the end itself and a limit beyond it.
  const std::string data = Repeat("partial decoding ", 200);
  const std::string block = SynPack(data);
  for (int64_t limit : {0, 1, 5, 17, 18, 100, 1000, 3399, 3400, 5000}) {
    const int64_t want = std::min<int64_t>(limit, static_cast<int64_t>(data.size()));
    // The output gets room for the bytes wanted even when the limit is 5000, so the decoder has to
    // stop at the block's declared length by itself.
    std::string out(static_cast<size_t>(want), '\0');
    EXPECT_EQ(SynLZDecompressPartial(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int64_t>(block.size()),
                                     reinterpret_cast<uint8_t*>(out.data()), limit),
              want)
        << limit;
    EXPECT_EQ(out, data.substr(0, static_cast<size_t>(want))) << limit;
  }
}

TEST(SynLZ, RefusesMalformedBlocks) {
  // A sound block of 16 bytes to cut. Its first 10 bytes end inside the first match's word; its
  // first 12 hold that match whole but give just 276 of the 300 bytes declared.
  const std::string good = SynPack(Repeat("abc", 100));
  struct Case { const char* what; std::string block; };
  const Case cases[] = {
      {"header cut", Hex("05")},
      {"long header cut", Hex("00 80 01")},
      {"length beyond what the data can produce", Hex("ff 7f 00 00 00 00 61 62")},
      {"huge length, tiny data", Hex("ff ff ff ff 00 00 00 00 61")},
      {"match from an empty slot", Hex("10 00 01 00 00 00 31 00 61 62 63")},
      {"fewer bytes than declared", Hex("05 00 00 00 00 00 61 62 63")},
      {"more items than declared", Hex("02 00 00 00 00 00 61 62 63")},
      {"control word cut", Hex("05 00 00 00")},
      {"match cut", good.substr(0, 10)},
      {"long match cut", good.substr(0, 12)},
      {"declared one byte short", std::string("\x2b\x01", 2) + good.substr(2)},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(SynUnpack(c.block, out), -1) << c.what;
  }
}

// The decoder as the block's rules state it: one item at a time, every access checked, matches
// copied byte by byte. With limit < 0 the whole block (anything but exactly n bytes fails),
// else at most `limit` bytes. -1 for a malformed block.
int64_t ReferenceUnpack(const std::string& block, int64_t limit, std::string& out) {
  out.clear();
  const bool exact = limit < 0;
  // A limit of 0 is answered before the block is looked at, so a malformed one gives 0 here too.
  if (!exact && limit == 0) return 0;
  const auto* b = reinterpret_cast<const uint8_t*>(block.data());
  const int64_t size = static_cast<int64_t>(block.size());
  if (size < 2) return -1;
  int64_t n = b[0] | b[1] << 8;
  int64_t at = 2;
  if (n & 0x8000) {
    if (size < 4) return -1;
    n = (n & 0x7FFF) | int64_t(b[2] | b[3] << 8) << 15;
    at = 4;
  }
  // The densest item is a match of 273 bytes from 3, which is 91 for each byte of input. A length
  // above that can't be true and is refused before out is allocated.
  if (n > (size - at) * 91) return -1;
  if (n == 0) return 0;
  const int64_t stop = exact ? n : std::min(limit, n);
  out.assign(static_cast<size_t>(stop), '\0');
  // One entry for each 12-bit slot. Position 0 is a valid entry, so an empty slot is -1.
  std::vector<int64_t> table(4096, -1);
  // Enters position q under its three bytes, so q + 2 must be written already. For abc v is
  // 636261, and 636 xor 261 gives slot 457. The casts keep negative chars from spreading their
  // sign bits.
  auto enter = [&](int64_t q) {
    const uint32_t v = uint8_t(out[q]) | uint8_t(out[q + 1]) << 8 | uint32_t(uint8_t(out[q + 2])) << 16;
    table[((v >> 12) ^ v) & 0xFFF] = q;
  };
  int64_t y = 0;
  // The last position entered or passed over; what follows it still waits for the table.
  int64_t last = -1;
  for (;;) {
    if (at == size) break;
    if (size - at < 4) return -1;
    uint32_t control = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
    at += 4;
    // Nothing after a control word is a regular end: a block of exactly 32 literals closes this
    // way.
    if (at == size) break;
    for (int bit = 0; bit < 32; ++bit, control >>= 1) {
      // Output is full but the block goes on: too many items for a whole decode, simply done for a
      // partial one.
      if (y >= stop) return exact ? -1 : y;
      if ((control & 1) == 0) {
        out[y] = static_cast<char>(b[at++]);
        if (at == size) return exact && y + 1 != n ? -1 : y + 1;
        // Entering stays two bytes behind the output, as a slot needs three bytes. After a match
        // the first two literals enter nothing and the third enters the first.
        if (last < y - 2) enter(++last);
        ++y;
        continue;
      }
      if (size - at < 2) return -1;
      const unsigned w = b[at] | b[at + 1] << 8;
      at += 2;
      // Low digits 1 to 15 mean 3 to 17 bytes; 0 takes the length from one more byte, 18 to 273.
      int64_t length = (w & 15) + 2;
      if ((w & 15) == 0) {
        if (at == size) return -1;
        length = b[at++] + 18;
      }
      const int64_t from = table[w >> 4];
      if (from < 0) return -1;
      for (int64_t k = 0; k < length; ++k) {
        if (y + k == stop) return exact ? -1 : stop;
        // Source and target may overlap, with the copy reading bytes it has just written: this is
        // how abc at 0 grows by 273 bytes at position 3. A block copy would break that.
        out[y + k] = out[from + k];
      }
      if (at == size) {
        y += length;
        return exact && y != n ? -1 : y;
      }
      // The positions before the match and its start are entered after the lookup, or the match
      // could find itself. Its 3 bytes or more have been written by then, so the slot of y can be
      // computed.
      for (int64_t q = last + 1; q <= y; ++q) enter(q);
      // Positions inside the match are skipped and get no slot; the coder and both decoders must
      // agree on this.
      last = y + length - 1;
      y += length;
    }
  }
  return exact && y != n ? -1 : y;
}

// The codec on a block held in guarded memory, decoding into guarded memory (limit < 0: whole).
int64_t GuardedUnpack(const std::string& block, int64_t limit, std::string& out) {
  TGuardedBytes in(block);
  const int64_t size = static_cast<int64_t>(block.size());
  const int64_t n = SynLZDecompressedLength(in.Data(), size);
  if (n < 0) return -1;
  // The room is exact, so one byte written beyond the declared length or the limit hits the guard
  // page.
  const int64_t room = limit < 0 ? n : std::min(limit, n);
  TGuardedBytes dest(static_cast<size_t>(room));
  const int64_t got = limit < 0 ? SynLZDecompress(in.Data(), size, dest.Data())
                                : SynLZDecompressPartial(in.Data(), size, dest.Data(), limit);
  out = got > 0 ? dest.Bytes(static_cast<size_t>(got)) : std::string();
  return got;
}

// Log lines: short matches at many distances between literal runs of every length, the mix
// the decoder's unchecked path is tuned for.
std::string LogLines(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"connection", "query", "timeout", "user", "table", "index",
                                       "page", "cache", "pool", "thread", "error", "warning"};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) {
    text += "2024-05-" + std::to_string(10 + rng() % 18) + " " + std::to_string(rng() % 24) + ":" +
            std::to_string(10 + rng() % 50) + " [" + std::to_string(rng() % 40) + "] ";
    for (unsigned w = 2 + rng() % 6; w > 0; --w) text += std::string(kWords[rng() % 12]) + " ";
    text += std::to_string(rng() % 100000) + "\n";
    if (rng() % 7 == 0) text += RandomBytes(rng() % 40, rng());
  }
  text.resize(size);
  return text;
}

// Sound blocks and blocks damaged on purpose decode exactly as the item-by-item rules say:
// the same length or the same refusal, the same bytes, whole and partial, and never a touch
// outside the block or the output.
TEST(SynLZ, DecodesLikeTheItemByItemRules) {
  std::vector<std::pair<std::string, std::string>> corpus = ShapedCorpus();
  corpus.emplace_back("log lines", LogLines(200000, 3));
  corpus.emplace_back("abc then long matches", Repeat("abc", 40000));
  std::mt19937 rng(2024);
  for (const auto& [what, data] : corpus) {
    const std::string good = SynPack(data);
    std::vector<std::string> blocks = {good};
    // Small blocks are left whole, which also keeps the divisors below above zero.
    if (good.size() > 200) {
      for (int k = 0; k < 12; ++k) {
        std::string bad = good;
        switch (k % 4) {
          case 0: bad.resize(rng() % bad.size()); break;  // cut anywhere
          case 1:                                            // bytes changed after the header
            // Starting at 4 spares the long header; after a 2-byte header it also spares half of
            // the first control word.
            for (int i = 0; i < 3; ++i) bad[4 + rng() % (bad.size() - 4)] = static_cast<char>(rng());
            break;
          case 2: bad[4 + rng() % (bad.size() - 4)] ^= static_cast<char>(1 << (rng() % 8)); break;
          // The byte wraps, so 00 less 1 becomes ff and raises the declared length by 255.
          default: bad[0] = static_cast<char>(bad[0] + (rng() % 2 ? 1 : -1)); break;  // declared length
        }
        blocks.push_back(bad);
      }
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      const int64_t n = static_cast<int64_t>(data.size());
      // For empty data n - 1 is -1, which asks for the whole block again, and n + 1 keeps the
      // remainder defined.
      for (int64_t limit : {int64_t(-1), n / 2, n - 1, int64_t(rng() % (n + 1)), n + 5}) {
        std::string want, got;
        const int64_t wantLength = ReferenceUnpack(blocks[i], limit, want);
        ASSERT_EQ(GuardedUnpack(blocks[i], limit, got), wantLength) << what << " block " << i << " limit " << limit;
        if (wantLength > 0) {
          // The reference sizes its output before decoding, so a block that ends early leaves
          // zeros behind the decoded bytes; they are cut off before comparing.
          ASSERT_TRUE(got == want.substr(0, static_cast<size_t>(wantLength))) << what << " block " << i;
        }
      }
    }
  }
}

// A word of 31 long matches and a literal, then a few more items: the last bytes of the block
// are read exactly, nothing after them (the literal's wide copy once read 18 bytes past it).
TEST(SynLZ, ReadsNothingPastTheBlock) {
  for (int tail = 0; tail < 12; ++tail) {
    // 91 times abc is one longest match of 273 bytes. Three literals and 29 matches fill the first
    // control word, 31 matches and the X fill the second, and the tail varies how many bytes
    // follow.
    const std::string data = Repeat("abc", 1 + 29 * 91 + 31 * 91) + "X" + Repeat("abc", 2 * 91) + Repeat("abc", 4).substr(0, tail);
    std::string back;
    ASSERT_EQ(GuardedUnpack(SynPack(data), -1, back), static_cast<int64_t>(data.size())) << tail;
    EXPECT_TRUE(back == data) << tail;
  }
}

}  // namespace
}  // namespace vt
