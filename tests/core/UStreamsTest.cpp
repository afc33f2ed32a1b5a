/*
 * Drives the stream classes through writes, seeks and reads and compares bytes, sizes and
 * positions with fixed values or, in the randomised test, with a plain byte string. Reads go
 * through ReadN, which shows a short read as a shorter string, and expected messages through
 * ErrorOf, which turns an exception into a value to compare. The position of a stream carries over
 * from one expectation to the next, so their order within a test matters.
 */
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "Libraries/UStreams.h"
#include "support/TestSupport.h"

using namespace vt;

namespace {

// A source stream that reports when it is freed.
class TTrackedStream : public TStringStream {
 public:
  // The counter is borrowed: the destructor writes through the pointer, so the int must outlive
  // the stream.
  TTrackedStream(RawByteString data, int* freed) : TStringStream(std::move(data)), FFreed(freed) {}
  ~TTrackedStream() override { ++*FFreed; }

 private:
  int* FFreed;
};

// Allocates n bytes, then cuts the string to the count Read returns, so an empty result for n
// above 0 means nothing was left. n must not be negative, as it becomes a size.
RawByteString ReadN(TStream& s, int64_t n) {
  RawByteString out(static_cast<size_t>(n), '\0');
  out.resize(static_cast<size_t>(s.Read(out.data(), n)));
  return out;
}

// E is named by the caller and F deduced. An exception of another type passes through and fails
// the test; no exception gives "(no error)", which then differs from the expected message.
template <class E, class F>
String ErrorOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message;
  }
  return u"(no error)";
}

}  // namespace

TEST(TReadOnlyStream, OffsetsAndSizes) {
  struct Case {
    int64_t offset;
    int64_t size;
    RawByteString first;
  };
  // The offset counts from 1, so the size is 10 - offset + 1: 1 gives 10, 10 gives 1 and 11 gives
  // 0. Offset 200 gives an empty stream too, not a negative size.
  const Case cases[] = {{1, 10, "0"}, {10, 1, "9"}, {11, 0, ""}, {200, 0, ""}};
  for (const auto& c : cases) {
    TReadOnlyStream s(RawByteString("0123456789"), c.offset);
    EXPECT_EQ(s.Size(), c.size) << c.offset;
    EXPECT_EQ(ReadN(s, 1), c.first) << c.offset;
  }
  const char memory[] = "abcdef";
  // The length is the caller's, not the end of the text: four of the six letters are visible.
  TReadOnlyStream m(memory, 4);
  EXPECT_EQ(ReadN(m, 10), "abcd");
  EXPECT_EQ(ReadN(m, 10), "");
}

// The stream keeps the bytes alive; writes do nothing; SetSize and bad seeks raise.
TEST(TReadOnlyStream, ReadOnlyRules) {
  auto data = std::make_shared<const RawByteString>("hello");
  TReadOnlyStream s(data);
  // Drops the test's own reference, so the read of "lo" below depends on the one the stream holds.
  data.reset();
  EXPECT_EQ(s.Write("x", 1), 0);
  EXPECT_THROW(s.WriteBuffer("x", 1), EWriteError);
  EXPECT_EQ(ErrorOf<Exception>([&] { s.SetSize(1); }), u"SetSize no supported");
  // 5 - 2 = 3, so two bytes remain and the read of 5 comes back short.
  EXPECT_EQ(s.Seek(-2, soEnd), 3);
  EXPECT_EQ(ReadN(s, 5), "lo");
  EXPECT_EQ(s.Seek(5, soBeginning), 5);  // the end itself is allowed
  try {
    // The position is 5 after the seek above, so this asks for 6, one past the allowed end.
    s.Seek(1, soCurrent);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Unit, u"UStreams");
  }
  EXPECT_THROW(s.Seek(-1, soBeginning), EAssertionFailed);
  // Neither refused seek moved the position.
  EXPECT_EQ(s.Position(), 5);
}

// A (3 bytes left) and B (5 bytes): Read(4) gives 3 of A and 1 of B; the position is 4.
TEST(TReadOnlyAggregationStream, ReadsSourcesInTurn) {
  TStringStream a("xxABC"), b("defgh");
  // Sources count from where they stand: "xx" is left out, so the size is 3 + 5 = 8, and the null
  // entry adds nothing.
  a.SetPosition(2);
  TReadOnlyAggregationStream s({&a, nullptr, &b});
  EXPECT_EQ(s.Size(), 8);
  EXPECT_EQ(ReadN(s, 4), "ABCd");
  // A move of zero from the current position is accepted as a query; the seeks to the beginning
  // and by 1 below raise.
  EXPECT_EQ(s.Seek(0, soCurrent), 4);
  EXPECT_EQ(s.Position(), 4);
  EXPECT_EQ(ReadN(s, 10), "efgh");
  EXPECT_EQ(ReadN(s, 10), "");
  EXPECT_EQ(ErrorOf<Exception>([&] { s.Seek(0, soBeginning); }), u"Seek not supported");
  EXPECT_EQ(ErrorOf<Exception>([&] { s.Seek(1, soCurrent); }), u"Seek not supported");
  EXPECT_EQ(ErrorOf<Exception>([&] { s.SetSize(0); }), u"SetSize not supported");
  EXPECT_EQ(s.Write("x", 1), 0);
}

// The owning form frees each source once read to its end (one already at its end on the first
// read) and the others when it is freed.
TEST(TReadOnlyAggregationStream, OwningFreesSourcesAsTheyEnd) {
  int freed = 0;
  auto* done = new TTrackedStream("zz", &freed);
  done->SetPosition(2);
  std::unique_ptr<TReadOnlyAggregationStream> s(TReadOnlyAggregationStream::CreateOwning(
      {done, new TTrackedStream("abc", &freed), new TTrackedStream("de", &freed), new TTrackedStream("f", &freed)}));
  // The source already at its end adds 0: 0 + 3 + 2 + 1 = 6.
  EXPECT_EQ(s->Size(), 6);
  EXPECT_EQ(ReadN(*s, 1), "a");
  EXPECT_EQ(freed, 1);
  // Takes "bc" from the second source, which ends and is freed, and "d" from the third, which
  // still has a byte left.
  EXPECT_EQ(ReadN(*s, 3), "bcd");
  EXPECT_EQ(freed, 2);
  // Frees the half-read "de" and the untouched "f", bringing the count from 2 to 4.
  s.reset();
  EXPECT_EQ(freed, 4);
}

// Filling a block exactly leaves the position at the start of the next, unallocated block.
TEST(TBlockBufferedStream, ExactFillAllocatesNextBlockOnNextWrite) {
  TBlockBufferedStream s;
  const RawByteString block(16384, 'a');
  s.WriteRaw(block);
  EXPECT_EQ(s.Position(), 16384);
  EXPECT_EQ(s.BlockCount(), 1);
  s.WriteRaw("b");
  EXPECT_EQ(s.BlockCount(), 2);
  EXPECT_EQ(s.Capacity(), 32768);
  // One byte before the block edge: the read takes the last 'a' of the first block and the "b" of
  // the second, then stops at the end.
  s.SetPosition(16383);
  EXPECT_EQ(ReadN(s, 5), "ab");
  // A requested block size below 16384 is raised to it; a larger one is kept.
  EXPECT_EQ(TBlockBufferedStream(100).BlockSize(), 16384);
  EXPECT_EQ(TBlockBufferedStream(20000).BlockSize(), 20000);
}

// Random writes, seeks and reads across block edges agree with a plain byte string.
TEST(TBlockBufferedStream, AgreesWithAFlatModel) {
  // The fixed seed makes every run take the same steps, so a failing step can be repeated.
  std::mt19937 rng(11);
  TBlockBufferedStream s;
  RawByteString model;
  int64_t pos = 0;
  for (int step = 0; step < 400; ++step) {
    const int op = static_cast<int>(rng() % 4);
    if (op <= 1) {
      const size_t n = rng() % 40000;
      const RawByteString data = test::RandomBytes(n, static_cast<uint32_t>(step));
      s.WriteRaw(data);
      // Growing first lets the replace swap n bytes for n bytes, so a write inside the model keeps
      // what follows it.
      if (pos + static_cast<int64_t>(n) > static_cast<int64_t>(model.size())) model.resize(pos + n);
      model.replace(static_cast<size_t>(pos), n, data);
      pos += static_cast<int64_t>(n);
    } else if (op == 2) {
      // Targets run from -50 to size + 49, so both ends of the clamp are reached. The added 100
      // also keeps the divisor above zero while the model is empty.
      const int64_t target = static_cast<int64_t>(rng() % (model.size() + 100)) - 50;
      pos = std::clamp<int64_t>(target, 0, static_cast<int64_t>(model.size()));
      EXPECT_EQ(s.Seek(target, soBeginning), pos);
    } else {
      const int64_t n = rng() % 50000;
      const RawByteString got = ReadN(s, n);
      EXPECT_EQ(got, model.substr(static_cast<size_t>(pos), static_cast<size_t>(n)));
      pos += static_cast<int64_t>(got.size());
    }
    // ASSERT stops at the first step that differs; later steps would only repeat the mismatch.
    ASSERT_EQ(s.Position(), pos);
    ASSERT_EQ(s.Size(), static_cast<int64_t>(model.size()));
  }
}

// A smaller size keeps every block; only the new size comes back; the position is clamped.
TEST(TBlockStringStream, SmallerSizeKeepsBlocks) {
  // 40004 bytes need three blocks of 16384, the count still expected after the size drops to 5.
  TBlockStringStream s(RawByteString(40000, 'x') + "tail", 0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.ToRawByteString().size(), 40004u);
  s.Seek(0, soEnd);
  s.SetSize(5);
  EXPECT_EQ(s.BlockCount(), 3);
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(s.ToRawByteString(), "xxxxx");
  s.SetSize(7);  // the bytes past the written ones are never stale heap contents
  EXPECT_EQ(s.ToRawByteString().size(), 7u);
  EXPECT_EQ(TBlockStringStream().ToRawByteString(), "");
}

TEST(TBlockStringStream, TextWriters) {
  struct Case {
    const char* what;
    std::function<void(TBlockStringStream&)> write;
    RawByteString bytes;
  };
  // Wide writers put out two bytes per character, low byte first: U+20AC becomes AC 20. The ASCII
  // writers keep one byte, so U+0141 becomes 41. Substring starts count from 1, and a start of 0
  // uses up one of the count: (0, 2) writes only "a". Expected bytes with zeros carry an explicit
  // length, since a bare literal would end at the first zero.
  const Case cases[] = {
      {"char", [](auto& s) { s.WriteChar(u'\x20AC'); }, "\xAC\x20"},
      {"string", [](auto& s) { s.WriteString(u"aé"); }, RawByteString("a\0\xE9\0", 4)},
      {"sub", [](auto& s) { s.WriteSubString(u"abcdef", 2, 3); }, RawByteString("b\0c\0d\0", 6)},
      {"sub clipped", [](auto& s) { s.WriteSubString(u"abc", 2, 10); }, RawByteString("b\0c\0", 4)},
      {"sub start 0", [](auto& s) { s.WriteSubString(u"abc", 0, 2); }, RawByteString("a\0", 2)},
      {"sub count 0", [](auto& s) { s.WriteSubString(u"abc", 1, 0); }, ""},
      {"ascii", [](auto& s) { s.WriteAsciiString(String(40, u'q') + u"\x0141"); }, RawByteString(40, 'q') + "\x41"},
      {"ascii int", [](auto& s) { s.WriteAsciiInteger(-2147483647); }, "-2147483647"},
      {"ascii int min", [](auto& s) { s.WriteAsciiInteger(INT_MIN); }, "-2147483648"},
      {"int64 0", [](auto& s) { s.WriteInt64(0); }, RawByteString("0\0", 2)},
      {"int64 -12", [](auto& s) { s.WriteInt64(-12); }, RawByteString("-\0" "1\0" "2\0", 6)},
      {"strings", [](auto& s) { s.WriteStrings(u"a", u"", u"b"); }, RawByteString("a\0b\0", 4)},
      {"bytes line", [](auto& s) { s.WriteBytesLine("GET"); }, "GET\r\n"},
      {"ascii line LF",
       [](auto& s) {
         s.LineBreakMode = 10;
         s.WriteAsciiLine(u"Host");
       },
       "Host\n"},
      {"mode 0D0A",
       [](auto& s) {
         s.LineBreakMode = 0x0D0A;
         s.WriteLineBreak();
       },
       "\r\n"},
  };
  for (const auto& c : cases) {
    TBlockStringStream s;
    c.write(s);
    EXPECT_EQ(test::ToHex(s.ToRawByteString()), test::ToHex(c.bytes)) << c.what;
  }
  TBlockStringStream bad;
  // 10 and 0x0D0A are accepted above; a lone 13 raises when the break is written, not when the
  // mode is set.
  bad.LineBreakMode = 13;
  try {
    bad.WriteLineBreak();
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Unit, u"UStreams");
  }
}

TEST(TBlockStringStream, ToStringDropsAnOddLastByte) {
  TBlockStringStream s;
  s.WriteString(u"hé");
  s.WriteBytes("x");
  EXPECT_EQ(s.ToString(), u"hé");
  s.Seek(0, soBeginning);  // the position plays no part
  EXPECT_EQ(s.ToString(), u"hé");
}

// The whole source is saved from its first byte, wherever its position was.
TEST(SaveStreamToFile, RewindsTheSource) {
  test::TTempDir dir;
  TBlockStringStream s(RawByteString("content"), 0);
  // A save that began at the current position would write an empty file from here.
  s.Seek(0, soEnd);
  SaveStreamToFile(dir.FileW("out.bin"), &s);
  EXPECT_EQ(test::ReadFileBytes(dir.File("out.bin")), "content");
  // The folder "missing" does not exist and is not created on the way.
  EXPECT_THROW(SaveStreamToFile(dir.FileW("missing/out.bin"), &s), EFCreateError);
}
