// The inflater against zlib called directly: the same bytes for every kind of valid stream (levels,
// strategies, flushes, stored blocks, both wrappers, output rooms of any size, the stream held whole
// or given in pieces of any size), and the same bytes or the same error text for damaged streams
// and every zlib header.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <string>

#include "Libraries/UInflate.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/TestSupport.h"
#include "support/ZLibReference.h"

namespace vt {
namespace {

using test::RandomBytes;

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// zlib's own reading of a stream: "ok " and the bytes, or "error " and zlib's text.
std::string ZLibReference(const std::string& stream, TInflateWrapper wrapper) {
  const test::TZLibReading zlib = test::ZLibRead(stream, wrapper == iwZLib);
  return zlib.Ended ? "ok " + zlib.Output : "error " + zlib.Error;
}

// An output of rooms of `roomSize` bytes, keeping what is committed.
class TStringRooms : public TDecodeOutput {
 public:
  explicit TStringRooms(size_t roomSize) : FRoom(roomSize, '\0') {}
  uint8_t* Room(size_t& length) override {
    length = FRoom.size();
    return reinterpret_cast<uint8_t*>(FRoom.data());
  }
  void Commit(size_t length) override { Data.append(FRoom, 0, length); }
  std::string Data;

 private:
  std::string FRoom;
};

// The stream in pieces of `pieceSize` bytes, an empty piece after every third, each piece in a
// buffer of its own that the next piece overwrites.
class TPieces : public TInflateInput {
 public:
  TPieces(const std::string& stream, size_t pieceSize) : FStream(stream), FPieceSize(pieceSize) {}
  bool Next(const uint8_t*& data, size_t& length) override {
    if (FAt == FStream.size()) return false;
    length = ++FCount % 4 == 0 ? 0 : std::min(FPieceSize, FStream.size() - FAt);
    FBuffer.assign(FStream, FAt, length);
    FAt += length;
    data = U8(FBuffer);
    return true;
  }
  void Rewind() override { FAt = 0; }

 private:
  const std::string& FStream;
  const size_t FPieceSize;
  size_t FAt = 0;
  int FCount = 0;
  std::string FBuffer;
};

// Our reading of a stream held whole (pieceSize 0) or given in pieces.
std::string Ours(const std::string& stream, TInflateWrapper wrapper, size_t roomSize = 1 << 16, size_t pieceSize = 0) {
  TStringRooms out(roomSize);
  try {
    if (pieceSize == 0) {
      InflateInto(U8(stream), stream.size(), wrapper, out);
    } else {
      TPieces pieces(stream, pieceSize);
      InflateInto(pieces, wrapper, out);
    }
    return "ok " + out.Data;
  } catch (const EZDecompressionError& e) {
    return "error " + UTF8Encode(e.Message);
  }
}

// zlib's deflate with the given parameters; a flush every `flushEvery` input bytes when not 0.
std::string Deflate(const std::string& data, TInflateWrapper wrapper, int level, int strategy, int memLevel,
                    int windowBits, size_t flushEvery, int flush) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, wrapper == iwRaw ? -windowBits : windowBits, memLevel, strategy);
  std::string out;
  char buffer[1 << 16];
  size_t done = 0;
  int r;
  do {
    const size_t step = flushEvery ? std::min(flushEvery, data.size() - done) : data.size() - done;
    z.next_in = const_cast<Bytef*>(U8(data) + done);
    z.avail_in = static_cast<uInt>(step);
    done += step;
    const int mode = done == data.size() ? Z_FINISH : flush;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      r = deflate(&z, mode);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (mode == Z_FINISH && r != Z_STREAM_END));
  } while (done < data.size());
  deflateEnd(&z);
  return out;
}

std::vector<std::pair<std::string, std::string>> Kinds() {
  std::string text, far;
  for (int i = 0; i < 6000; ++i) text += "event " + std::to_string(i % 311) + " of the analyzer's log\n";
  const std::string block = RandomBytes(300, 2);
  for (int i = 0; i < 6; ++i) far += block + RandomBytes(32000, static_cast<uint32_t>(i));  // matches 32 KiB back
  return {{"empty", ""},
          {"one byte", "x"},
          {"text", text},
          {"random", RandomBytes(70000, 1)},
          {"runs", std::string(40000, 'a') + std::string(30000, '\0')},
          {"far matches", far}};
}

// Valid streams of every shape decode to their data, in rooms of any size.
TEST(Inflate, MatchesZLibOnValidStreams) {
  RecordProperty("library", InflateLibrary());
  std::mt19937 rng(12);
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const int flushes[] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK, Z_PARTIAL_FLUSH};
  for (const auto& [what, data] : Kinds()) {
    for (const TInflateWrapper wrapper : {iwRaw, iwZLib}) {
      for (int level : {0, 1, 6, 9}) {
        for (int k = 0; k < 3; ++k) {
          const int strategy = strategies[rng() % 5];
          const size_t flushEvery = rng() % 3 == 0 ? 0 : 1 + rng() % 20000;
          const std::string stream = Deflate(data, wrapper, level, strategy, 1 + static_cast<int>(rng() % 9),
                                             9 + static_cast<int>(rng() % 7), flushEvery, flushes[rng() % 5]);
          const size_t room = k == 0 ? 7 : k == 1 ? 1 + rng() % 5000 : size_t(1) << 20;
          const size_t piece = k == 0 ? 0 : k == 1 ? 1 + rng() % 3 : 1 + rng() % 9000;
          ASSERT_TRUE(Ours(stream, wrapper, room, piece) == "ok " + data)
              << what << " wrapper " << int(wrapper) << " level " << level << " strategy " << strategy
              << " room " << room << " piece " << piece;
        }
      }
    }
  }
  // Bytes after the end of the stream are not read.
  const std::string stream = Deflate("abc", iwRaw, 6, Z_DEFAULT_STRATEGY, 8, 15, 0, Z_NO_FLUSH);
  EXPECT_EQ(Ours(stream + "trailing", iwRaw), "ok abc");
}

// Damaged streams (bits flipped, bytes changed, inserted or removed, cut short) give zlib's bytes
// or zlib's error. Where zlib refuses an incomplete distance code at a block's header, ISA-L may
// decode the block (the one known difference, see UInflate.cpp).
TEST(Inflate, MatchesZLibOnDamagedStreams) {
  std::mt19937 rng(31);
  std::vector<std::pair<TInflateWrapper, std::string>> seeds;
  for (const auto& [what, data] : Kinds()) {
    if (data.size() < 100) continue;
    for (const TInflateWrapper wrapper : {iwRaw, iwZLib})
      for (int level : {1, 9})
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED})
          seeds.push_back({wrapper, Deflate(data.substr(0, 20000), wrapper, level, strategy, 8, 15, 0, Z_NO_FLUSH)});
  }
  int tried = 0, differ = 0;
  for (int i = 0; i < 6000; ++i) {
    auto [wrapper, stream] = seeds[rng() % seeds.size()];
    const size_t at = rng() % stream.size();
    switch (rng() % 5) {
      case 0: stream[at] = static_cast<char>(stream[at] ^ (1 << (rng() % 8))); break;
      case 1: stream[at] = static_cast<char>(rng()); break;
      case 2: stream.insert(at, 1, static_cast<char>(rng())); break;
      case 3: stream.erase(at, 1); break;
      default: stream.resize(at); break;
    }
    const std::string theirs = ZLibReference(stream, wrapper);
    const size_t room = rng() % 2 ? 1 << 16 : 1 + rng() % 300;
    const std::string ours = Ours(stream, wrapper, room, rng() % 3 == 0 ? 1 + rng() % 700 : 0);
    ++tried;
    if (ours == theirs) continue;
    if (theirs == "error invalid distances set" && std::string_view(InflateLibrary()) == "ISA-L") {
      ++differ;
      continue;
    }
    ADD_FAILURE() << "mutation " << i << ": zlib " << theirs.substr(0, 40) << ", ours " << ours.substr(0, 40);
  }
  EXPECT_LT(differ, tried / 100);
}

// Every 2-byte zlib header before a sound body: the verdict and the text are zlib's (ISA-L alone
// would accept windows beyond 32 KiB).
TEST(Inflate, ReadsZLibHeadersAsZLibDoes) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i % 17) + "\n";
  const std::string body = Deflate(text, iwZLib, 6, Z_DEFAULT_STRATEGY, 8, 15, 0, Z_NO_FLUSH).substr(2);
  int read = 0;
  for (unsigned h = 0; h < 65536; ++h) {
    const std::string stream = std::string(1, static_cast<char>(h >> 8)) + static_cast<char>(h & 0xFF) + body;
    const std::string theirs = ZLibReference(stream, iwZLib);
    ASSERT_EQ(Ours(stream, iwZLib), theirs) << std::hex << h;
    // Given a byte at a time, the header is read across pieces: the verdict is the same.
    if (((h >> 8) & 0x0F) == 8) {
      ASSERT_EQ(Ours(stream, iwZLib, 1 << 16, 1), theirs) << "in pieces " << std::hex << h;
    }
    read += theirs.compare(0, 3, "ok ") == 0;
  }
  EXPECT_EQ(read, 32);  // deflate, 8 window sizes, 4 levels, no dictionary
}

// Output that cannot grow (a refused allocation at any point of the read) raises EOutOfMemory
// naming the stream's kind, or the refusal itself; the next read gives the whole data.
TEST(Inflate, ARefusedAllocationIsOutOfMemoryForTheStream) {
  const std::string data = RandomBytes(20000, 3) + std::string(30000, 'a');
  const std::string stream = Deflate(data, iwZLib, 6, Z_DEFAULT_STRATEGY, 8, 15, 0, Z_NO_FLUSH);
  auto read = [&] {
    return InflateToString(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), iwZLib, 1 << 20, "zlib");
  };
  const int named = test::CountOutOfMemoryErrorsNaming(
      [&] {
        if (read() != data) throw Exception(u"not the whole data");
      },
      "Out of memory decoding \"zlib\" data (");
  EXPECT_GT(named, 0) << "the output's growth was never refused";
}

}  // namespace
}  // namespace vt
