// The compressed-string format: every tag round-trips, the "RAW" fall-backs and cfBest's order
// hold, scrambling covers the tag, the framed stream keeps its layout, and every malformed input
// is refused with its message (these run under AddressSanitizer too).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "Libraries/UCompressor.h"
#include "Libraries/UFileUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/Unicode.h"
#include "support/CompressedBombs.h"
#include "support/FailureSweep.h"
#include "support/TestSupport.h"

namespace vt {
namespace {

using test::DeflateBomb;
using test::Hex;
using test::LZMABomb;
using test::PeakRSS;
using test::ResetPeakRSS;
using test::RunWithAddressSpaceLimit;
using test::UnderAddressSanitizer;
using test::RandomBytes;
using test::ToHex;

const uint8_t kEveryCode[] = {cfRaw, cfLZRW1, cfUCLFast, cfUCLBest, cfBest, cfSynLZ, cfDeflateBest, cfDeflateFast, cfLZMA, cfLZMAexe};

std::string Tag(const RawByteString& s) { return s.substr(0, 3); }

std::string Repeat(const std::string& unit, size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// Pages of a database-like file: headers, sparse records, zero padding.
std::string PagedData(size_t pages) {
  std::mt19937 rng(5);
  std::string s;
  for (size_t p = 0; p < pages; ++p) {
    std::string page(4096, '\0');
    page[0] = 0x0D;
    for (int r = 0; r < 20; ++r) {
      const std::string record = "2024-05-0" + std::to_string(rng() % 9) + " event " + std::to_string(rng() % 500);
      page.replace(4096 - (r + 1) * 60, record.size(), record);
    }
    s += page;
  }
  return s;
}

// x86-like code: call instructions ($E8 + 32-bit relative target) among other bytes.
std::string CodeLikeData(size_t n) {
  std::mt19937 rng(8);
  std::string s;
  while (s.size() < n) {
    s += "\x55\x48\x89\xe5";
    s.push_back('\xe8');
    const uint32_t target = 0x1000 - static_cast<uint32_t>(s.size()) + rng() % 16 * 32;
    s.append(reinterpret_cast<const char*>(&target), 4);
    s += "\x5d\xc3";
  }
  s.resize(n);
  return s;
}

std::vector<std::pair<std::string, RawByteString>> Corpus() {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "Line " + std::to_string(i % 97) + ": the analyzer opened the log.\n";
  return {
      {"16 bytes", "0123456789abcdef"},
      {"text", text},
      {"random", RandomBytes(50000, 4)},
      {"runs", Repeat(std::string(3000, 'a') + std::string(5000, '\0') + "xyz", 20)},
      {"pages", PagedData(40)},
      {"code", CodeLikeData(70000)},
      {"two blocks and one byte", Repeat("block ", 10923).substr(0, 65537)},
  };
}

// A sink that keeps what it is given and offers rooms of `pieceSize` bytes, so that decoders meet
// piece boundaries everywhere; it checks the road's promises to a sink as it goes (Expect names
// the final size, Finish comes once and last).
class TStringSink : public TDecompressSink {
 public:
  explicit TStringSink(size_t pieceSize) : FRoom(pieceSize, '\0') {}
  uint8_t* Room(size_t& length) override {
    EXPECT_FALSE(Finished);
    length = FRoom.size() - FUsed;
    return reinterpret_cast<uint8_t*>(FRoom.data()) + FUsed;
  }
  void Commit(size_t length) override {
    Data.append(FRoom, FUsed, length);
    FUsed = (FUsed + length) % FRoom.size();
  }
  void Write(const uint8_t* data, size_t length) override {
    EXPECT_FALSE(Finished);
    Data.append(reinterpret_cast<const char*>(data), length);
  }
  void Expect(uint64_t length) override {
    EXPECT_TRUE(Data.empty());
    Expected = static_cast<int64_t>(length);
  }
  void Finish() override {
    EXPECT_FALSE(Finished);
    Finished = true;
    if (Expected >= 0) {
      EXPECT_EQ(Expected, static_cast<int64_t>(Data.size()));
    }
  }
  RawByteString Data;
  int64_t Expected = -1;
  bool Finished = false;

 private:
  RawByteString FRoom;
  size_t FUsed = 0;
};

// The streaming road's output, which must be the whole-string road's; raises what it raises.
RawByteString ThroughSink(const RawByteString& data, uint8_t seed, int64_t limit = kNoDecodedLimit,
                          size_t pieceSize = 4093) {
  TStringSink sink(pieceSize);
  const int64_t size = DeCompressStringToSink(data, seed, sink, limit);
  EXPECT_TRUE(sink.Finished);
  EXPECT_EQ(size, static_cast<int64_t>(sink.Data.size()));
  return sink.Data;
}

// A compressed string given to the decoder as a file would be: in pieces of `pieceSize` bytes,
// each in a buffer the next piece overwrites, or whole; counts how often it was read whole.
class TStringSource : public TCompressedSource {
 public:
  TStringSource(const RawByteString& data, size_t pieceSize) : FData(data), FPieceSize(pieceSize) {}
  bool Next(const uint8_t*& data, size_t& length) override {
    if (FAt == FData.size()) return false;
    length = std::min(FPieceSize, FData.size() - FAt);
    FBuffer.assign(FData, FAt, length);
    FAt += length;
    data = reinterpret_cast<const uint8_t*>(FBuffer.data());
    return true;
  }
  void Rewind() override { FAt = 0; }
  RawByteString ReadWhole() override {
    ++ReadWholly;
    return FData;
  }
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  int ReadWholly = 0;

 private:
  const RawByteString& FData;
  const size_t FPieceSize;
  size_t FAt = 0;
  RawByteString FBuffer;
};

// The source road's output, which must be the whole-string road's; raises what it raises. Checks
// that only a "DEF" string is read in pieces and that the progress rises to the string's size.
RawByteString ThroughSource(const RawByteString& data, size_t sourcePiece, int64_t limit = kNoDecodedLimit) {
  TStringSink sink(4093);
  TStringSource source(data, sourcePiece);
  const int64_t n = static_cast<int64_t>(data.size());
  int64_t last = -1;
  const int64_t size = DeCompressSourceToSink(source, sink, limit, [&](int64_t consumed, int64_t total) {
    EXPECT_EQ(total, n);
    EXPECT_GE(consumed, last);
    EXPECT_LE(consumed, n);
    last = consumed;
  });
  EXPECT_EQ(source.ReadWholly, data.compare(0, 3, "DEF") == 0 ? 0 : 1);
  EXPECT_EQ(last, n);
  EXPECT_TRUE(sink.Finished);
  EXPECT_EQ(size, static_cast<int64_t>(sink.Data.size()));
  return sink.Data;
}

TEST(CompressString, RoundTripsEveryCodeOnEveryKindOfData) {
  for (const auto& [what, data] : Corpus()) {
    for (uint8_t code : kEveryCode) {
      // Scrambling is the same step for every codec: two codes carry a seed.
      const uint8_t seed = code == cfRaw || code == cfSynLZ ? 201 : 0;
      const RawByteString packed = CompressString(data, seed, code);
      ASSERT_TRUE(DeCompressString(packed, seed) == data) << what << " code " << int(code) << " seed " << int(seed);
      // The consuming forms give the same bytes, in the caller's buffer where they can.
      ASSERT_TRUE(CompressString(RawByteString(data), seed, code) == packed) << what << " code " << int(code);
      ASSERT_TRUE(DeCompressString(RawByteString(packed), seed, kNoDecodedLimit) == data) << what << " code " << int(code);
      // The streaming road gives the same bytes, whatever the size of the sink's pieces.
      for (const size_t piece : {size_t(7), size_t(4093), size_t(1) << 20})
        ASSERT_TRUE(ThroughSink(packed, seed, kNoDecodedLimit, piece) == data)
            << what << " code " << int(code) << " piece " << piece;
      // So does the road that reads the string in pieces of any size.
      if (seed == 0) {
        for (const size_t piece : {size_t(1), size_t(4093), size_t(1) << 20})
          ASSERT_TRUE(ThroughSource(packed, piece) == data) << what << " code " << int(code) << " source piece " << piece;
      }
    }
  }
}

// An LZMA container has no size and, as a rule, no end marker: its reader decodes until the input
// is used up, and the range coder's last bytes may still hold a symbol past the data's end (about
// one stream in six, by the data's last bytes). Such a stream would decode one byte too long, so
// it is written with an end marker instead; every container decodes to exactly its data.
TEST(CompressString, LZMAContainersDecodeToTheirDataWhateverItsLastBytes) {
  const RawByteString text = Corpus()[1].second.substr(0, 3000);
  for (int seed = 1; seed <= 24; ++seed) {
    const RawByteString data = text + RandomBytes(200 + 37 * seed, seed);
    for (const uint8_t code : {cfLZMA, cfLZMAexe}) {
      const RawByteString packed = CompressString(data, 0, code);
      ASSERT_EQ(Tag(packed), code == cfLZMA ? "LZM" : "LZe");
      const RawByteString unpacked = DeCompressString(packed, 0);
      EXPECT_EQ(unpacked.size(), data.size()) << "seed " << seed << " code " << int(code);
      EXPECT_TRUE(unpacked == data) << "seed " << seed << " code " << int(code);
      EXPECT_TRUE(ThroughSink(packed, 0) == data) << "seed " << seed << " code " << int(code);
    }
  }
}

// Data the x86 call filter rewrites all through (every byte an $E8) comes back whole, at sizes
// on both sides of the filter's buffer and through both decoders.
TEST(CompressString, CallFilteredDataComesBackWhole) {
  for (const size_t n : {size_t{1029}, size_t{50000}, size_t{100000}, size_t{(1u << 20) + 7}}) {
    const RawByteString data(n, '\xE8');
    const RawByteString packed = CompressString(data, 0, cfLZMAexe);
    ASSERT_EQ(Tag(packed), "LZe") << n;
    const RawByteString unpacked = DeCompressString(packed, 0);
    EXPECT_EQ(unpacked.size(), data.size()) << n;
    EXPECT_TRUE(unpacked == data) << n;
    EXPECT_TRUE(ThroughSink(packed, 0) == data) << n;
  }
}

TEST(CompressString, WritesTheTagOfItsCodec) {
  const RawByteString text = Corpus()[1].second;
  struct Case { uint8_t code; const char* tag; };
  const Case cases[] = {{cfRaw, "RAW"},         {cfLZRW1, "RW1"},       {cfUCLFast, "UCL"}, {cfUCLBest, "UCL"},
                        {cfSynLZ, "SLZ"},       {cfDeflateBest, "DEF"}, {cfDeflateFast, "DEF"},
                        {cfLZMA, "LZM"},        {cfLZMAexe, "LZe"}};
  for (const auto& c : cases) EXPECT_EQ(Tag(CompressString(text, 0, c.code)), c.tag) << int(c.code);
  // The LZMA container's header: magic, properties length, lc/lp/pb and the 64 MiB dictionary.
  EXPECT_EQ(ToHex(CompressString(text, 0, cfLZMA).substr(3, 9)), ToHex(Hex("09 14 05 00 5d 00 00 00 04")));
  // The UCL payload starts with the uncompressed length.
  const uint32_t n = static_cast<uint32_t>(text.size());
  EXPECT_EQ(CompressString(text, 0, cfUCLBest).substr(3, 4), RawByteString(reinterpret_cast<const char*>(&n), 4));
}

// Short and incompressible inputs are stored as "RAW"; the tag is what callers rely on.
TEST(CompressString, KeepsRawWhenNothingIsSaved) {
  struct Case { const char* what; RawByteString data; uint8_t format; };
  const Case cases[] = {
      {"15 bytes, LZMA", RawByteString(15, 'a'), cfLZMA},
      {"15 bytes, invalid code", RawByteString(15, 'a'), 200},
      {"15 bytes, best", RawByteString(15, 'a'), cfBest},
      {"10000 equal bytes, SynLZ finds no match in a run", RawByteString(10000, 'x'), cfSynLZ},
      {"20 random bytes, best", RandomBytes(20, 7), cfBest},
      {"20 random bytes, deflate", RandomBytes(20, 7), cfDeflateBest},
      {"20 random bytes, framed", RandomBytes(20, 7), cfLZRW1},
      {"20 random bytes, UCL", RandomBytes(20, 7), cfUCLFast},
      {"20 random bytes, LZMA", RandomBytes(20, 7), cfLZMAexe},
      {"random, SynLZ", RandomBytes(5000, 7), cfSynLZ},
  };
  for (const auto& c : cases) EXPECT_EQ(CompressString(c.data, 0, c.format), "RAW" + c.data) << c.what;
  EXPECT_EQ(CompressString("", 0, cfLZMA), "");
  EXPECT_EQ(CompressString("", 77, cfRaw), "");
  EXPECT_EQ(DeCompressString("", 0), "");
  EXPECT_EQ(Tag(CompressString(Repeat("abc", 3000), 0, cfSynLZ)), "SLZ");
  EXPECT_THROW(CompressString(RawByteString(16, 'a'), 0, 200), EAssertionFailed);
}

// cfBest keeps the first of the shortest candidates, trying "RAW" then 1, 2, 3, 5, 6, 7, 8, 9.
TEST(CompressString, BestKeepsTheFirstShortest) {
  const auto corpus = Corpus();
  for (size_t i : {1u, 3u, 5u}) {
    const auto& [what, data] = corpus[i];
    RawByteString want = CompressString(data, 9, cfRaw);
    for (uint8_t code : {cfLZRW1, cfUCLFast, cfUCLBest, cfSynLZ, cfDeflateBest, cfDeflateFast, cfLZMA, cfLZMAexe}) {
      const RawByteString candidate = CompressString(data, 9, code);
      if (candidate.size() < want.size()) want = candidate;
    }
    EXPECT_TRUE(CompressString(data, 9, cfBest) == want) << what;
  }
  // Deflate level 9 and level 1 tie on short text: the level 9 result (tried first) is kept
  // whenever both are the shortest, which shows as identical bytes here.
  const RawByteString shortText = "the quick brown fox jumps over the lazy dog, the quick brown fox";
  EXPECT_EQ(CompressString(shortText, 0, cfDeflateBest).size(), CompressString(shortText, 0, cfDeflateFast).size());
}

TEST(CompressString, ScramblesTheWholeStringWithItsSeed) {
  const RawByteString data = Repeat("scrambled payload ", 50);
  const RawByteString plain = CompressString(data, 0, cfDeflateBest);
  const RawByteString scrambled = CompressString(data, 0x33, cfDeflateBest);
  ASSERT_EQ(plain.size(), scrambled.size());
  for (size_t i = 0; i < plain.size(); ++i)
    ASSERT_EQ(uint8_t(plain[i] ^ scrambled[i]), uint8_t(0x33 + i)) << i;
  EXPECT_TRUE(DeCompressString(scrambled, 0x33) == data);
  const RawByteString caller = scrambled;
  (void)DeCompressString(scrambled, 0x33);
  EXPECT_EQ(scrambled, caller);  // the caller's string is left as it was
  // Read with seed 0, the scrambled tag is just an unknown tag.
  try {
    DeCompressString(scrambled, 0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"DeCompressString : unknown compression.");
  }
}

// The bytes to compress handed out as a file would: in pieces of `pieceSize` bytes, each in a
// buffer the next piece overwrites.
class TPieceSource : public TCompressSource {
 public:
  TPieceSource(const RawByteString& data, size_t pieceSize) : FData(data), FPieceSize(pieceSize) {}
  uint64_t Size() override { return FData.size(); }
  bool Next(const uint8_t*& data, size_t& length) override {
    if (FAt == FData.size()) return false;
    length = std::min(FPieceSize, FData.size() - FAt);
    FBuffer.assign(FData, FAt, length);
    FAt += length;
    data = reinterpret_cast<const uint8_t*>(FBuffer.data());
    return true;
  }
  void Rewind() override { FAt = 0; }
  const uint8_t* Whole() override { return reinterpret_cast<const uint8_t*>(FData.data()); }

 private:
  const RawByteString& FData;
  const size_t FPieceSize;
  size_t FAt = 0;
  RawByteString FBuffer;
};

// Keeps what it is given, taking it in rooms of `pieceSize` bytes.
class TPieceSink : public TCompressSink {
 public:
  explicit TPieceSink(size_t pieceSize) : FRoom(pieceSize, '\0') {}
  uint8_t* Room(size_t& length) override {
    length = FRoom.size();
    return reinterpret_cast<uint8_t*>(FRoom.data());
  }
  void Commit(size_t length) override { Data.append(FRoom, 0, length); }
  void Restart() override { Data.clear(); }
  RawByteString Data;

 private:
  RawByteString FRoom;
};

// The compressing road gives CompressString's bytes whatever the pieces its source gives and its
// sink takes, and so does the road between files (1 MiB pieces), where a codec's result that is
// not kept is cut back to "RAW" after a part of it reached the file (random bytes past a piece).
TEST(CompressSourceToSink, WritesWhatCompressStringGives) {
  struct TCase {
    std::string What;
    RawByteString Data;
    std::vector<uint8_t> Codes;
    bool Pieces;  // also through the piece source and sink
  };
  std::vector<TCase> cases;
  // cfBest measures every other code and then writes one of them: once is enough. Each LZMA
  // encoder costs much to set up: the two codes run on text, on code and past a file piece.
  for (const auto& [what, data] : Corpus()) {
    std::vector<uint8_t> codes;
    for (uint8_t code : kEveryCode)
      if ((code != cfBest || what == "text") && ((code != cfLZMA && code != cfLZMAexe) || what == "text" || what == "code"))
        codes.push_back(code);
    cases.push_back({what, data, codes, true});
  }
  // UCL level 9 takes long past a piece and goes the road the others go.
  cases.push_back({"pages past a file piece", PagedData(300), {cfRaw, cfLZRW1, cfUCLFast, cfSynLZ, cfDeflateBest, cfLZMA, cfLZMAexe}, false});
  cases.push_back({"random past a file piece", RandomBytes(1100000, 6), {cfLZRW1, cfDeflateBest, cfDeflateFast}, false});
  test::TTempDir dir;
  for (const TCase& c : cases) {
    test::WriteFileBytes(dir.File("plain"), c.Data);
    for (uint8_t code : c.Codes) {
      SCOPED_TRACE(c.What + ", code " + std::to_string(code));
      const RawByteString want = CompressString(c.Data, 0, code);
      // A byte at a time for the codes that carry state from piece to piece (the framed blocks,
      // deflate's window, the call filter's pending bytes); cfBest only between files.
      const bool bytewise = code == cfLZRW1 || code == cfDeflateBest || code == cfLZMAexe;
      if (c.Pieces && code != cfBest)
        for (const size_t piece : {size_t(1), size_t(4093)}) {
          if (piece == 1 && !bytewise) continue;
          TPieceSource source(c.Data, piece);
          TPieceSink sink(piece == 1 ? 7 : 65536);
          CompressSourceToSink(source, code, sink);
          ASSERT_TRUE(sink.Data == want) << "pieces of " << piece;
        }
      const TFileDescriptor plain(::open(dir.File("plain").c_str(), O_RDONLY | O_CLOEXEC));
      const TFileDescriptor packed(::open(dir.File("packed").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(plain.Valid() && packed.Valid());
      CompressFileToFile(plain.Get(), u"plain", packed.Get(), u"packed", code);
      ASSERT_TRUE(test::ReadFileBytes(dir.File("packed")) == want) << "file to file";
    }
  }
}

// Between files the string goes from the destination's offset on, and what stood before it stays:
// also when a codec's result reached the file and was then cut back to "RAW". A file that cannot
// be read or written raises an error naming it.
// A source file cut short by another process while it is compressed whole ("UCL", "SLZ") is an
// error naming it, never a fault of a mapping past the file's end.
TEST(CompressSourceToSink, ASourceCutShortWhileReadIsAnError) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("plain"), Corpus()[1].second + RandomBytes(300000, 4));
  static int plainFd = -1;
  for (uint8_t code : {cfUCLFast, cfSynLZ}) {
    SCOPED_TRACE("code " + std::to_string(code));
    const TFileDescriptor plain(::open(dir.File("plain").c_str(), O_RDWR | O_CLOEXEC));
    const TFileDescriptor packed(::open(dir.File("packed").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(plain.Valid() && packed.Valid());
    plainFd = plain.Get();
    // The first read of the source finds it cut to 4 KiB.
    SetSysCall<scPread>(+[](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
      if (fd == plainFd) ::ftruncate(fd, 4096);
      return DefaultSysCall<scPread>()(fd, buffer, count, offset);
    });
    try {
      CompressFileToFile(plain.Get(), u"plain", packed.Get(), u"packed", code);
      ADD_FAILURE() << "went through";
    } catch (const EOSError& e) {
      EXPECT_NE(e.Message.find(u"Cannot read \"plain\""), String::npos) << UTF8Encode(e.Message);
    }
    RestoreSysCalls();
    test::WriteFileBytes(dir.File("plain"), Corpus()[1].second + RandomBytes(300000, 4));
  }
}

TEST(CompressSourceToSink, FileToFileFromTheOffsetAndNamesTheFileThatFails) {
  test::TTempDir dir;
  const RawByteString random = RandomBytes(1100000, 9);  // deflate reaches the file before it gives up
  test::WriteFileBytes(dir.File("plain"), random);
  const RawByteString prefix = "kept before the string";
  for (uint8_t code : {cfRaw, cfDeflateFast, cfLZRW1}) {
    SCOPED_TRACE("code " + std::to_string(code));
    test::WriteFileBytes(dir.File("packed"), prefix);
    const TFileDescriptor plain(::open(dir.File("plain").c_str(), O_RDONLY | O_CLOEXEC));
    const TFileDescriptor packed(::open(dir.File("packed").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(plain.Valid() && packed.Valid());
    ASSERT_EQ(::lseek(packed.Get(), 0, SEEK_END), static_cast<off_t>(prefix.size()));
    CompressFileToFile(plain.Get(), u"plain", packed.Get(), u"packed", code);
    ASSERT_TRUE(test::ReadFileBytes(dir.File("packed")) == prefix + CompressString(random, 0, code));
  }
  const auto messageOf = [](const std::function<void()>& action) -> std::string {
    try {
      action();
    } catch (const EOSError& e) {
      return e.what();
    }
    return "no error";
  };
  const TFileDescriptor folder(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const TFileDescriptor plain(::open(dir.File("plain").c_str(), O_RDONLY | O_CLOEXEC));
  const TFileDescriptor readOnly(::open(dir.File("packed").c_str(), O_RDONLY | O_CLOEXEC));
  const TFileDescriptor packed(::open(dir.File("packed").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  const std::string unreadable =
      messageOf([&] { CompressFileToFile(folder.Get(), u"a folder", packed.Get(), u"packed", cfDeflateFast); });
  EXPECT_EQ(unreadable.rfind("Cannot read \"a folder\": ", 0), 0u) << unreadable;
  const std::string unwritable =
      messageOf([&] { CompressFileToFile(plain.Get(), u"plain", readOnly.Get(), u"read only", cfDeflateFast); });
  EXPECT_EQ(unwritable.rfind("Couldn't write ", 0), 0u) << unwritable;
  EXPECT_NE(unwritable.find("\"read only\""), std::string::npos) << unwritable;
}

// Between files, what the system refuses is an error naming the file: a source that reads short
// while taken a piece at a time or whole, a destination that cannot be cut back once a codec gave
// up, and a source too large for the memory left once the output has its room.
TEST(CompressSourceToSink, FileReadsAndCutsBackThatFailNameTheFile) {
  test::TTempDir dir;
  const RawByteString random = RandomBytes(1100000, 9);  // deflate reaches the file before it gives up
  test::WriteFileBytes(dir.File("plain"), random);
  struct Case {
    const char* what;
    uint8_t code;
    std::function<void()> arm;
    int error;
    const char* message;
  };
  const Case cases[] = {
      {"a piece read finds the end", cfDeflateFast,
       [] { SetSysCall<scPread>(+[](int, void*, size_t, off_t) -> ssize_t { return 0; }); }, EIO, "Cannot read \"plain\""},
      {"the whole read fails", cfSynLZ,
       [] {
         SetSysCall<scPread>(+[](int, void*, size_t, off_t) -> ssize_t {
           errno = EIO;
           return -1;
         });
       },
       EIO, "Cannot read \"plain\""},
      {"the cut back fails", cfDeflateFast,
       [] {
         SetSysCall<scFtruncate>(+[](int, off_t) -> int {
           errno = EPERM;
           return -1;
         });
       },
       EPERM, "Couldn't write \"packed\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TFileDescriptor plain(::open(dir.File("plain").c_str(), O_RDONLY | O_CLOEXEC));
    const TFileDescriptor packed(::open(dir.File("packed").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(plain.Valid() && packed.Valid());
    c.arm();
    try {
      CompressFileToFile(plain.Get(), u"plain", packed.Get(), u"packed", c.code);
      ADD_FAILURE() << "went through";
    } catch (const EOSError& e) {
      EXPECT_EQ(e.ErrorCode, c.error);
      EXPECT_EQ(UTF8Encode(e.Message).rfind(c.message, 0), 0u) << UTF8Encode(e.Message);
    }
    RestoreSysCalls();
  }
  if (UnderAddressSanitizer()) return;  // address-space limits do not apply under AddressSanitizer
  // 96 MiB (a hole, no disk) to take whole with 140 MiB to spare: the output's 108 MiB fit, the
  // source's copy does not.
  ASSERT_EQ(::truncate(dir.File("plain").c_str(), 96 << 20), 0);
  const TFileDescriptor plain(::open(dir.File("plain").c_str(), O_RDONLY | O_CLOEXEC));
  const TFileDescriptor packed(::open(dir.File("packed").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(plain.Valid() && packed.Valid());
  const std::string answer = RunWithAddressSpaceLimit(
      140 << 20, [&] { CompressFileToFile(plain.Get(), u"plain", packed.Get(), u"packed", cfSynLZ); });
  EXPECT_EQ(answer, "raised: Cannot read \"plain\": " + UTF8Encode(SysErrorMessage(ENOMEM)));
}

TEST(X86CallFilter, VisitsCallsFrom1024On) {
  std::string data(1024, '\xe8');
  std::string same = data;
  X86CallFilter(same, true);
  EXPECT_EQ(same, data) << "1024 bytes are left as they are";

  data = std::string(1023, '\0') + "\xe8" + std::string("\x01\x00\x00\x00", 4) + "\xe8" + std::string("\xff\xff\xff\xff", 4) +
         std::string(10, '\0') + "\xe8\x01\x02\x03\x04";
  std::string filtered = data;
  X86CallFilter(filtered, true);
  EXPECT_EQ(ToHex(filtered.substr(1023, 10)), ToHex(Hex("e8 01 00 00 00 e8 03 04 00 00")))
      << "$E8 at 1023 untouched, at 1028 gets 1028 added with wrap";
  EXPECT_EQ(filtered.substr(filtered.size() - 5), "\xe8\x01\x02\x03\x04") << "an $E8 in the last 5 bytes is not followed";
  X86CallFilter(filtered, false);
  EXPECT_EQ(filtered, data);
}

TEST(CompressStream, WritesTheFramedLayout) {
  // 17 x 'a': total, block length, the block, the byte sum.
  TStringStream source(RawByteString(17, 'a')), destination;
  CompressStream(&source, &destination);
  EXPECT_EQ(ToHex(destination.DataString()), ToHex(Hex("11 00 00 00 07 00 40 80 00 00 00 01 61 71 06 00 00")));

  struct Case { size_t n; int blocks; };
  for (const Case c : {Case{32768, 1}, Case{32769, 2}, Case{65536, 2}}) {
    TStringStream src(RandomBytes(c.n, 2)), dst;
    std::vector<int32_t> processed;
    CompressStream(&src, &dst, [&](TStream* d, int32_t size, int32_t done, int32_t destinationSize) {
      EXPECT_EQ(d, &dst);
      EXPECT_EQ(size, static_cast<int32_t>(c.n));
      EXPECT_EQ(destinationSize, d->Size());
      processed.push_back(done);
    });
    EXPECT_EQ(static_cast<int>(processed.size()), c.blocks) << c.n;
    EXPECT_EQ(processed.back(), static_cast<int32_t>(c.n));
    // Random data: every block is stored, n + 1 bytes plus 6 of frame.
    EXPECT_EQ(dst.Size(), static_cast<int64_t>(4 + c.n + 7 * c.blocks)) << c.n;
    if (c.n == 32769) {
      EXPECT_EQ(ToHex(dst.DataString().substr(4 + 2 + 32769 + 4, 3)), ToHex(Hex("02 00 80")));
    }
    TStringStream packed(dst.DataString()), back;
    back.WriteRaw("prefix");
    DeCompressStream(&packed, &back);
    EXPECT_TRUE(back.DataString() == "prefix" + src.DataString());
  }
  EXPECT_THROW(CompressStream(nullptr, &destination), Exception);
}

// The framed stream form refuses what cannot be right before it writes anything: no stream, a
// source past its 2 GiB limit, a total the rest of the data cannot hold.
TEST(CompressStream, RefusesWhatCannotBeRight) {
  class THugeStream : public TStringStream {
   public:
    int64_t Size() override { return int64_t{3} << 30; }
  };
  TStringStream source("x");
  struct Case {
    const char* what;
    std::function<void(TStream* destination)> call;
    String message;
  };
  const Case cases[] = {
      {"no source to unpack", [](TStream* d) { DeCompressStream(nullptr, d); }, u"CompressStream got nil TStream"},
      {"no destination to unpack into", [&](TStream*) { DeCompressStream(&source, nullptr); },
       u"CompressStream got nil TStream"},
      {"a source of 3 GiB", [](TStream* d) { THugeStream huge; CompressStream(&huge, d); },
       u"CompressStream : source larger than 2 GiB"},
      {"a total of 1 MiB in 10 bytes", [](TStream* d) { TStringStream packed(Hex("00 00 10 00") + RawByteString(6, 'a'));
                                                         DeCompressStream(&packed, d); },
       u"DeCompressStream : data corrupt, failed total size test !"},
      {"a negative total", [](TStream* d) { TStringStream packed(Hex("ff ff ff ff 00")); DeCompressStream(&packed, d); },
       u"DeCompressStream : data corrupt, failed total size test !"},
  };
  for (const auto& c : cases) {
    TStringStream destination;
    destination.WriteRaw("kept");
    try {
      c.call(&destination);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.message) << c.what;
    }
    EXPECT_EQ(destination.DataString(), "kept") << c.what;
  }
}

struct TBadInput {
  const char* what;
  RawByteString data;
  const char16_t* message;  // null: only the class is checked
};

// Both roads refuse the input with the same error.
void ExpectRefused(const TBadInput& c) {
  String whole;
  try {
    const RawByteString result = DeCompressString(c.data, 0);
    ADD_FAILURE() << c.what << ": accepted, " << result.size() << " bytes";
  } catch (const Exception& e) {
    whole = e.ClassName() + String(u": ") + e.Message;
    if (c.message) {
      EXPECT_EQ(e.Message, c.message) << c.what;
    }
  }
  try {
    TStringSink sink(4093);
    DeCompressStringToSink(c.data, 0, sink);
    ADD_FAILURE() << c.what << ": accepted by the streaming road";
  } catch (const Exception& e) {
    EXPECT_EQ(UTF8Encode(e.ClassName() + String(u": ") + e.Message), UTF8Encode(whole)) << c.what;
  }
  for (const size_t piece : {size_t(1), size_t(5), size_t(1) << 20}) {
    try {
      TStringSink sink(4093);
      TStringSource source(c.data, piece);
      DeCompressSourceToSink(source, sink);
      ADD_FAILURE() << c.what << ": accepted by the source road, pieces of " << piece;
    } catch (const Exception& e) {
      EXPECT_EQ(UTF8Encode(e.ClassName() + String(u": ") + e.Message), UTF8Encode(whole)) << c.what << " " << piece;
    }
  }
}

RawByteString Framed(const RawByteString& data) {
  TStringStream source(data), destination;
  CompressStream(&source, &destination);
  return "RW1" + destination.DataString();
}

TEST(DeCompressString, RefusesMalformedInputOfEveryTag) {
  const RawByteString text = Corpus()[1].second;
  const RawByteString slz = CompressString(text, 0, cfSynLZ);
  const RawByteString ucl = CompressString(text, 0, cfUCLFast);
  const RawByteString def = CompressString(text, 0, cfDeflateFast);
  const RawByteString lzm = CompressString(text, 0, cfLZMA);
  RawByteString badCrc = Framed(RawByteString(100, 'q'));
  badCrc[badCrc.size() - 1] ^= 1;
  const RawByteString badUcl = "UCL" + Hex("64 00 00 00 00 00 00 00 00 00 00 00");
  RawByteString uclLong = ucl;
  uclLong[6] = 0x7f;  // declares far more than it holds
  RawByteString lzmProps = lzm;
  lzmProps[3 + 4] = char(225);
  const TBadInput cases[] = {
      {"1 byte", "R", u"DeCompressString : invalid data."},
      {"2 bytes", "RA", u"DeCompressString : invalid data."},
      {"lower-case raw", "raw data", u"DeCompressString : unknown compression."},
      {"unknown tag", "XYZ", u"DeCompressString : unknown compression."},
      {"SLZ without header", "SLZ", u"DeCompressString : invalid data."},
      {"SLZ cut", slz.substr(0, slz.size() / 2), u"DeCompressString : invalid data."},
      {"SLZ header beyond its data", "SLZ" + Hex("ff ff ff 7f 00 00 00 00 61"), u"DeCompressString : invalid data."},
      {"SLZ match from an empty slot", "SLZ" + Hex("10 00 01 00 00 00 31 00 61 62 63"), u"DeCompressString : invalid data."},
      {"UCL without length", "UCL" + Hex("05 00"), u"UCL decompression failed"},
      {"UCL stored, empty", "UCL" + Hex("00 00 00 00"), u"UCL decompression failed"},
      {"UCL corrupt", badUcl, u"UCL decompression failed"},
      {"UCL cut", ucl.substr(0, ucl.size() - 20), u"UCL decompression failed"},
      {"UCL length beyond its data", uclLong, u"UCL decompression failed"},
      {"UCL 4 GiB claim", "UCL" + Hex("ff ff ff ff 00 00 00 00"), u"UCL decompression failed"},
      {"DEF empty result", "DEF" + Hex("03 00"), u"Deflate decompression failed"},
      {"DEF invalid block type", "DEF" + Hex("07 00"), u"invalid block type"},
      {"DEF cut", def.substr(0, def.size() / 2), u"buffer error"},
      {"DEF nothing", "DEF", u"buffer error"},
      {"LZM too short", "LZM" + Hex("09 14"), u"LZMA decompression failed"},
      {"LZM properties cut short", "LZM" + Hex("09 14 05 00 5d"), u"LZMA decompression failed"},
      {"LZM header only", "LZM" + Hex("09 14 05 00 5d 00 00 00 04"), u"LZMA decompression failed"},
      {"LZM bad properties", lzmProps, u"LZMA Error. Code: 8"},
      {"LZM garbage stream", "LZM" + Hex("09 14 05 00 5d 00 00 00 04 ff ff ff ff ff ff ff ff ff ff"), nullptr},
      {"LZe header only", "LZe" + Hex("09 14 05 00 5d 00 00 00 04"), u"LZMA decompression failed"},
      {"RW1 cut in the total", "RW1" + Hex("11 00"), u"Stream read error"},
      {"RW1 negative total", "RW1" + Hex("ff ff ff ff"), u"DeCompressStream : data corrupt, failed total size test !"},
      {"RW1 total beyond its data", "RW1" + Hex("00 00 00 40 07 00 40 80 00 00 00 01 61 71 06 00 00"),
       u"DeCompressStream : data corrupt, failed total size test !"},
      {"RW1 bad CRC", badCrc, u"DeCompressStream : data corrupt, failed CRC test !"},
      {"RW1 cut block", Framed(RawByteString(100, 'q')).substr(0, 12), u"Stream read error"},
      {"RW1 empty blocks would loop", "RW1" + Hex("05 00 00 00") + Repeat(Hex("00 00 00 00 00 00"), 3), 
       u"DeCompressStream : data corrupt, failed size test !"},
      {"RW1 block beyond the total", "RW1" + Hex("05 00 00 00 07 00 40 80 00 00 00 01 61 71 06 00 00"),
       u"DeCompressStream : data corrupt, failed size test !"},
      {"RW1 copy before the start", "RW1" + Hex("06 00 00 00 05 00 40 80 00 00 13 00 00 00 00"),
       u"DeCompressStream : data corrupt, failed size test !"},
      {"RW1 stored block above 32768", "RW1" + Hex("01 80 00 00 02 80 80") + RawByteString(32769, 'x') + Hex("00 00 00 00"),
       u"DeCompressStream : data corrupt, failed size test !"},
  };
  for (const auto& c : cases) ExpectRefused(c);
  try {
    DeCompressString("LZM" + Hex("09 14 04 00 5d 00 00 00 04 00"), 0);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Unit, u"UCompressor");
  }
  EXPECT_EQ(DeCompressString("RAW", 0), "");
  EXPECT_EQ(DeCompressString("RW1" + Hex("00 00 00 00"), 0), "");
  EXPECT_EQ(ThroughSink("RAW", 0), "");
  EXPECT_EQ(ThroughSink("RW1" + Hex("00 00 00 00"), 0), "");
  EXPECT_EQ(ThroughSink("", 0), "");
  EXPECT_EQ(ThroughSource("", 5), "");
}

TEST(DeCompressString, ReadsPayloadsOfOtherWriters) {
  // A UCL string with length 0 holds its bytes stored; an LZMA stream may end with a marker.
  EXPECT_EQ(DeCompressString("UCL" + Hex("00 00 00 00") + "stored", 0), "stored");
  EXPECT_EQ(DeCompressString("DEF" + Hex("4b 4c 4a 06 00"), 0), "abc");
}

// Garbage behind a header that claims gigabytes fails at its first error with memory near the
// input's size: nothing is committed before the decoder writes it.
TEST(DeCompressString, GarbageCommitsMemoryOnlyAsItIsDecoded) {
  const RawByteString garbage = RandomBytes(16 << 20, 37);
  struct Case { const char* what; RawByteString data; };
  const Case cases[] = {
      {"UCL claiming 4 GiB", "UCL" + Hex("00 ff ff ff") + garbage},
      {"DEF", "DEF" + garbage},
      {"LZM", "LZM" + Hex("09 14 05 00 5d 00 00 00 04") + garbage},
      {"RW1 claiming 2 GiB", "RW1" + Hex("ff ff ff 7f") + garbage},
      {"SLZ claiming 1 GiB", "SLZ" + Hex("ff ff ff 7f") + garbage},
  };
  for (const auto& c : cases) {
    ResetPeakRSS();
    const int64_t before = PeakRSS();
    EXPECT_THROW(DeCompressString(c.data, 0), Exception) << c.what;
    if (!UnderAddressSanitizer()) {
      EXPECT_LT(PeakRSS() - before, 3 * static_cast<int64_t>(c.data.size()) + (64 << 20)) << c.what;
    }
  }
}

// A bomb whose output does not fit the memory left raises the project's error naming the codec
// and the size asked for; std::bad_alloc never ends the process.
TEST(DeCompressString, BombsBeyondTheMemoryLeftRaiseOutOfMemory) {
  if (UnderAddressSanitizer()) GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
  // A stream of 5000 bytes that declares the 64 MiB dictionary this format writes: the decoder
  // cannot have it; and output of a declared length, reserved whole before decoding.
  RawByteString bigDictionary = CompressString(RawByteString(5000, 'q'), 0, cfLZMA);
  bigDictionary.replace(3 + 5, 4, Hex("00 00 00 04"));
  // A bomb declaring a 1 GiB dictionary, damaged a quarter in: decoded with the 64 MiB this
  // format writes it fails past 80 MiB of output, so it is decoded again with the dictionary it
  // declares, which the memory left cannot hold.
  const RawByteString bomb = LZMABomb(384);
  RawByteString damaged = bomb;
  damaged.replace(3 + 5, 4, Hex("00 00 00 40"));
  damaged[12 + (damaged.size() - 12) / 4] ^= 0x55;
  struct Case { const char* what; RawByteString data; size_t room; const char* prefix; };
  const Case cases[] = {
      {"DEF 1 GiB", DeflateBomb(1024), 256 << 20, "raised: Out of memory decoding \"DEF\" data ("},
      {"LZM 384 MiB", bomb, 256 << 20, "raised: Out of memory decoding \"LZM\" data ("},
      {"LZM dictionary of 64 MiB", bigDictionary, 48 << 20, "raised: Out of memory decoding \"LZM\" data (67108864"},
      {"LZM damaged past 64 MiB", damaged, 384 << 20, "raised: Out of memory decoding \"LZM\" data (1073741824"},
      {"UCL claiming 4 GiB", "UCL" + Hex("00 ff ff ff") + RandomBytes(1000, 3), 256 << 20,
       "raised: Out of memory decoding \"UCL\" data (4294967040"},
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.data.size(), 2u << 20) << c.what;
    const std::string answer = RunWithAddressSpaceLimit(c.room, [&] { (void)DeCompressString(c.data, 0); });
    EXPECT_EQ(answer.substr(0, std::strlen(c.prefix)), c.prefix) << c.what << ": " << answer;
  }
  // With room enough the same bomb decodes.
  EXPECT_EQ(DeCompressString(DeflateBomb(8), 0), RawByteString(8 << 20, '\0'));
}

// A reader's limit: every codec decodes data of exactly that size and refuses one byte more with
// the limit error, whatever the codec would have given.
TEST(DeCompressString, StopsAtTheReadersLimit) {
  // "UCL" stored as it is (a length of 0) is held to the limit as well.
  EXPECT_THROW(DeCompressString("UCL" + Hex("00 00 00 00") + "abcdef", 0, 5), EDecompressionLimit);
  EXPECT_EQ(DeCompressString("UCL" + Hex("00 00 00 00") + "abcdef", 0, 6), "abcdef");
  const RawByteString text = Corpus()[1].second;
  const int64_t n = static_cast<int64_t>(text.size());
  struct Codec { uint8_t code; const char* tag; };
  const Codec codecs[] = {{cfRaw, "RAW"},         {cfLZRW1, "RW1"},       {cfUCLBest, "UCL"}, {cfSynLZ, "SLZ"},
                          {cfDeflateBest, "DEF"}, {cfLZMA, "LZM"},        {cfLZMAexe, "LZe"}};
  for (const auto& codec : codecs) {
    const RawByteString packed = CompressString(text, 0, codec.code);
    ASSERT_EQ(Tag(packed), codec.tag);
    struct Case { int64_t limit; bool decodes; };
    const Case cases[] = {{n, true},      {n + 1, true}, {kNoDecodedLimit, true}, {n - 1, false},
                          {1, false},     {0, false},    {-5, false}};
    for (const auto& c : cases) {
      // 0: the whole string; 1: the streaming road; 2: the string read in pieces; 3: the string
      // consumed.
      for (const int streamed : {0, 1, 2, 3}) {
        try {
          const RawByteString decoded = streamed == 3   ? DeCompressString(RawByteString(packed), 0, c.limit)
                                        : streamed == 2 ? ThroughSource(packed, 4093, c.limit)
                                        : streamed == 1 ? ThroughSink(packed, 0, c.limit)
                                                        : DeCompressString(packed, 0, c.limit);
          EXPECT_TRUE(decoded == text) << codec.tag << " limit " << c.limit << " streamed " << streamed;
          EXPECT_TRUE(c.decodes) << codec.tag << " limit " << c.limit << " streamed " << streamed << ": accepted";
        } catch (const EDecompressionLimit& e) {
          EXPECT_FALSE(c.decodes) << codec.tag << " limit " << c.limit << " streamed " << streamed;
          const int64_t shown = std::max<int64_t>(c.limit, 0);
          EXPECT_EQ(UTF8Encode(e.Message), std::string("DeCompressString : \"") + codec.tag +
                                               "\" data decodes to more than " + std::to_string(shown) + " bytes.");
        }
      }
    }
  }
  // Empty data and an empty payload fit any limit; a scrambled string is held to it too.
  EXPECT_EQ(DeCompressString("", 0, 0), "");
  EXPECT_EQ(DeCompressString("RAW", 0, 0), "");
  EXPECT_EQ(DeCompressString(CompressString(text, 77, cfDeflateFast), 77, n), text);
  EXPECT_THROW(DeCompressString(CompressString(text, 77, cfDeflateFast), 77, n - 1), EDecompressionLimit);
}

// Every allocation a decode makes, refused in turn, for each codec and both roads (a scrambled
// string is copied first): each refusal is an out-of-memory error, the project's naming the tag
// and the input's size, and the next decode gives the data whole.
TEST(DeCompressString, ARefusedAllocationAnywhereIsOutOfMemory) {
  const RawByteString sample = Corpus()[1].second.substr(0, 20000) + RandomBytes(3000, 5);
  for (const uint8_t code : {cfRaw, cfLZRW1, cfUCLBest, cfSynLZ, cfDeflateBest, cfLZMA}) {
    const RawByteString packed = CompressString(sample, 9, code);
    const RawByteString tag = CompressString(sample, 0, code).substr(0, 3);
    SCOPED_TRACE(tag);
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "through a sink" : "whole string");
      const int named = test::CountOutOfMemoryErrorsNaming(
          [&] {
            if ((streamed ? ThroughSink(packed, 9) : DeCompressString(packed, 9)) != sample)
              throw Exception(u"not the whole data");
          },
          "Out of memory decoding \"" + tag + "\" data (");
      EXPECT_GT(named, 0) << "no refusal came as the decoder's own error";
    }
    if (code == cfDeflateBest) {
      // Deflate read from its source in pieces.
      const RawByteString plain = CompressString(sample, 0, code);
      const int named = test::CountOutOfMemoryErrorsNaming(
          [&] {
            if (ThroughSource(plain, 4093) != sample) throw Exception(u"not the whole data");
          },
          "Out of memory decoding \"DEF\" data (" + std::to_string(plain.size()) + " bytes of input)");
      EXPECT_GT(named, 0) << "no refusal came as the decoder's own error, naming the input's size";
    }
  }
}

// Bombs and large claims under a small limit stop there: decoded in a process with 48 MiB of
// address space to spare, each raises the limit error, where growing or reserving output (or an
// LZMA dictionary of the declared 64 MiB) would run out of memory first.
TEST(DeCompressString, BombsStopAtTheLimitWithoutAllocatingBeyondIt) {
  if (UnderAddressSanitizer()) GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
  RawByteString lzmaBomb = LZMABomb(256);
  lzmaBomb.replace(3 + 5, 4, Hex("00 00 00 04"));  // the 64 MiB dictionary this format writes
  // A framed stream of 96 MiB of zeros: one block of 32768 zeros, repeated.
  const RawByteString block = Framed(RawByteString(32768, '\0')).substr(3 + 4);
  const RawByteString framed = "RW1" + Hex("00 00 00 06") + Repeat(block, 3072);
  struct Case { const char* what; RawByteString data; };
  const Case cases[] = {
      {"DEF 1 GiB", DeflateBomb(1024)},
      {"LZM 256 MiB", lzmaBomb},
      {"LZe 256 MiB", "LZe" + lzmaBomb.substr(3)},
      {"UCL claiming 4 GiB", "UCL" + Hex("00 ff ff ff") + RandomBytes(1000, 3)},
      {"SLZ claiming 128 MiB", "SLZ" + Hex("00 80 00 10") + RandomBytes(3 << 20, 3)},
      {"RW1 of 96 MiB", framed},
      {"RAW of 2 MiB", "RAW" + RawByteString(2 << 20, 'r')},
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.data.size(), 4u << 20) << c.what;
    const std::string expected =
        "raised: DeCompressString : \"" + Tag(c.data) + "\" data decodes to more than 1048576 bytes.";
    EXPECT_EQ(RunWithAddressSpaceLimit(48 << 20, [&] { (void)DeCompressString(c.data, 0, 1 << 20); }), expected)
        << c.what;
    EXPECT_EQ(RunWithAddressSpaceLimit(48 << 20, [&] { (void)ThroughSink(c.data, 0, 1 << 20); }), expected)
        << c.what << " streamed";
  }
}

// A sink that counts what it is given and keeps nothing.
class TCountingSink : public TDecompressSink {
 public:
  uint8_t* Room(size_t& length) override {
    length = sizeof FPiece;
    return FPiece;
  }
  void Commit(size_t length) override { Count += length; }
  void Write(const uint8_t*, size_t length) override { Count += length; }
  uint64_t Count = 0;

 private:
  uint8_t FPiece[1 << 16];
};

// The streaming road holds a piece at a time: in a process with 48 MiB of address space to spare,
// 256 MiB of deflate and 96 MiB of LZMA (1 MiB dictionary) decode whole.
TEST(DeCompressStringToSink, HoldsAPieceAtATime) {
  if (UnderAddressSanitizer()) GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
  struct Case { const char* what; RawByteString data; uint64_t size; };
  const Case cases[] = {
      {"DEF 256 MiB", DeflateBomb(256), uint64_t(256) << 20},
      {"LZM 96 MiB", LZMABomb(96), uint64_t(96) << 20},
  };
  for (const auto& c : cases) {
    const std::string answer = RunWithAddressSpaceLimit(48 << 20, [&] {
      TCountingSink sink;
      DeCompressStringToSink(c.data, 0, sink);
      if (sink.Count != c.size) throw Exception(u"decoded " + UTF8Decode(std::to_string(sink.Count)) + u" bytes");
    });
    EXPECT_EQ(answer, "ok") << c.what;
  }
}

// Progress is the input consumed against its size: it rises as the output comes and ends at the
// size, for every tag.
TEST(DeCompressStringToSink, ReportsTheInputConsumed) {
  const RawByteString text = Repeat(Corpus()[1].second, 20);  // 3 MB
  for (const uint8_t code : {cfRaw, cfLZRW1, cfUCLFast, cfSynLZ, cfDeflateFast, cfLZMA, cfLZMAexe}) {
    const RawByteString packed = CompressString(text, 0, code);
    const int64_t n = static_cast<int64_t>(packed.size());
    std::vector<int64_t> seen;
    TStringSink sink(1 << 16);
    DeCompressStringToSink(packed, 0, sink, kNoDecodedLimit, [&](int64_t consumed, int64_t size) {
      EXPECT_EQ(size, n);
      EXPECT_TRUE(seen.empty() || consumed >= seen.back()) << Tag(packed);
      EXPECT_LE(consumed, n);
      seen.push_back(consumed);
    });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), n) << Tag(packed);
    // Codecs that stream report along the way (every piece, every MiB for "LZe"), not only at the end.
    if (code == cfLZRW1 || code == cfDeflateFast || code == cfLZMA || code == cfLZMAexe) {
      EXPECT_GE(std::count_if(seen.begin(), seen.end(), [&](int64_t v) { return v > 0 && v < n; }), 2) << Tag(packed);
    }
  }
}

// "LZe" written fast (LZMA preset 0), for data beyond the streaming call filter's 1 MiB buffer.
RawByteString FastLZe(RawByteString data) {
  X86CallFilter(data, true);
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 0);
  options.dict_size = 1 << 20;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  RawByteString out(data.size() + (1 << 16), '\0');
  size_t done = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                   reinterpret_cast<uint8_t*>(out.data()), &done, out.size()),
            LZMA_OK);
  out.resize(done);
  return "LZe" + Hex("09 14 05 00 5d 00 00 10 00") + out;
}

// The streaming call filter visits the positions of the whole one: code with a call every 11
// bytes across several of its buffers, and calls in the last bytes, decode alike on both roads.
TEST(DeCompressStringToSink, CallFilterAcrossPieces) {
  RawByteString tail = CodeLikeData(1100);
  tail.replace(tail.size() - 7, 7, "\xe8\x01\x02\xe8\x03\x04\xe8");  // calls among the last 5 bytes
  struct Case { const char* what; RawByteString data; };
  const Case cases[] = {
      {"3 MiB of code", CodeLikeData(3 << 20)},
      {"calls at the end", tail},
      {"1029 bytes", RawByteString(1024, 'x') + "\xe8\x10\x20\x30\x40"},
      {"1030 bytes", RawByteString(1024, 'x') + "\xe8\x10\x20\x30\x40y"},
  };
  for (const auto& c : cases) {
    const RawByteString packed = FastLZe(c.data);
    ASSERT_TRUE(DeCompressString(packed, 0) == c.data) << c.what;
    for (const size_t piece : {size_t(1), size_t(65536)})
      EXPECT_TRUE(ThroughSink(packed, 0, kNoDecodedLimit, piece) == c.data) << c.what << " piece " << piece;
  }
}

TEST(LZMACacheFolder, CachesPayloadsUnderTheirDigest) {
  test::TTempDir tmp;
  const String folder = UTF8Decode(tmp.Path()) + u"/";
  SetLZMACacheFolder(folder);
  const RawByteString data = Repeat("cached LZMA payload ", 100);
  const RawByteString first = CompressString(data, 0, cfLZMA);
  // SHA3-256 of the data names the file; its content is the payload.
  TStringList list;
  FindFilesByMasks(UTF8Decode(tmp.Path()), u"*", &list, false, 0, 0);
  ASSERT_EQ(list.Count(), 1);
  const String cacheFile = list.Get(0);
  const String name = cacheFile.substr(folder.size());
  EXPECT_EQ(name.size(), 64u);
  EXPECT_EQ(LoadStringFromFile(cacheFile), first.substr(3));
  // The cached file is used as it is: a planted payload comes back.
  const RawByteString other = CompressString(Repeat("another text ", 200), 0, cfLZMA);
  SaveStringToFile(cacheFile, other.substr(3));
  EXPECT_EQ(CompressString(data, 0, cfLZMA), other);
  SetLZMACacheFolder(u"");
  EXPECT_EQ(CompressString(data, 0, cfLZMA), first);
  FinalizeCompressor();
  EXPECT_EQ(LZMACacheFolder(), u"");
}

}  // namespace
}  // namespace vt
