// The binary filer format is stored in files and sent to peers: these vectors are the format.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <limits>
#include <random>

#include "Libraries/Strings.h"
#include "Libraries/UExtendedX87.h"
#include "Libraries/UStreams.h"
#include "Libraries/XClasses.h"
#include "support/TestSupport.h"

using namespace vt;
using test::Hex;
using test::ToHex;

namespace {

// Pins down the binary filer's bytes and the limits its reader and writer enforce. Written runs a
// callback on a writer over a memory stream and returns the bytes, TReading puts a reader over
// given bytes, and ErrorOf turns an expected exception into its message. Values start with a tag
// byte, and names passed to the writer are not stored, so reads must follow the order of the
// writes. The later tests build on this with variants, 80-bit floats and string lists, whose
// layouts consist of the same tagged values.
RawByteString Written(const std::function<void(TVirtualWriter&)>& write) {
  TBlockStringStream stream;
  TBinaryWriter writer(&stream, 16384);
  write(writer);
  return stream.ToRawByteString();
}

// A reader over bytes, with the stream kept for position checks.
struct TReading {
  explicit TReading(const RawByteString& bytes) : Stream(bytes), Reader(&Stream, 16384) {}
  // Declared before Reader so that it is built first and destroyed last, since Reader is given its
  // address.
  TReadOnlyStream Stream;
  TBinaryReader Reader;
};

// Callers name E and let F be deduced. An exception of another type passes through and fails the
// test, while no exception at all shows up as a message that does not match.
template <class E, class F>
String ErrorOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message;
  }
  return u"(no error)";
}

// Variant arrays of one item nested `depth` deep.
RawByteString Nested(int depth) {
  RawByteString s;
  // Each level is a list tag followed by its count of 1 as an int8; the closing zeros come after
  // the innermost empty item. Depth 2 gives 01 02 01 01 02 01 0D 00 00.
  for (int i = 0; i < depth; ++i) s += Hex("01 02 01");
  return s + Hex("0D") + RawByteString(static_cast<size_t>(depth), '\0');
}

}  // namespace

TEST(TBinaryWriter, ByteVectors) {
  // ASCII text is stored as bytes, with tag 06 and a one-byte length up to 255, then tag 0C and a
  // four-byte length; 300 characters force the second. Other text takes UTF-8 (tag 14) only if
  // that is shorter than UTF-16 (tag 12): "éa" is 3 bytes against 4, but "éé" is 4 against 4 and
  // stays UTF-16.
  const String ascii300(300, u'x');
  struct Case {
    const char* what;
    std::function<void(TVirtualWriter&)> write;
    RawByteString bytes;
  };
  // Integers take the narrowest signed little-endian form that holds them, whichever method wrote
  // them: 127 fits tag 02, 128 needs 03, 40000 is above 32767 and needs 04, and 2^31 needs 13.
  // -2^31 written through WriteInt64 still gets the four-byte form.
  const Case cases[] = {
      {"127", [](auto& w) { w.WriteInteger(u"v", 127); }, Hex("02 7F")},
      {"128", [](auto& w) { w.WriteInteger(u"v", 128); }, Hex("03 80 00")},
      {"-129", [](auto& w) { w.WriteInteger(u"v", -129); }, Hex("03 7F FF")},
      {"40000", [](auto& w) { w.WriteInteger(u"v", 40000); }, Hex("04 40 9C 00 00")},
      {"2^31", [](auto& w) { w.WriteInt64(u"v", 2147483648LL); }, Hex("13 00 00 00 80 00 00 00 00")},
      {"-2^31", [](auto& w) { w.WriteInt64(u"v", -2147483648LL); }, Hex("04 00 00 00 80")},
      {"-1", [](auto& w) { w.WriteInteger(u"v", -1); }, Hex("02 FF")},
      {"version", [](auto& w) { w.WriteVersion(3); }, Hex("02 03")},
      {"empty text", [](auto& w) { w.WriteString(u"v", u""); }, Hex("06 00")},
      {"abc", [](auto& w) { w.WriteString(u"v", u"abc"); }, Hex("06 03 61 62 63")},
      {"300 ASCII", [&](auto& w) { w.WriteString(u"v", ascii300); }, Hex("0C 2C 01 00 00") + RawByteString(300, 'x')},
      {"U+00E9", [](auto& w) { w.WriteString(u"v", u"é"); }, Hex("12 01 00 00 00 E9 00")},
      {"U+00E9 a", [](auto& w) { w.WriteString(u"v", u"éa"); }, Hex("14 03 00 00 00 C3 A9 61")},
      {"tie: UTF-8 twice as long", [](auto& w) { w.WriteString(u"v", u"éé"); }, Hex("12 02 00 00 00 E9 00 E9 00")},
      {"CJK", [](auto& w) { w.WriteString(u"v", u"中"); }, Hex("12 01 00 00 00 2D 4E")},
      {"lone surrogate stays UTF-16", [](auto& w) { w.WriteString(u"v", u"aaaaé\xD800"); },
       Hex("12 06 00 00 00 61 00 61 00 61 00 61 00 E9 00 00 D8")},
      {"wide string", [](auto& w) { w.WriteWideString(u"v", u"abc"); }, Hex("06 03 61 62 63")},
      {"char", [](auto& w) { w.WriteChar(u"v", u'é'); }, Hex("12 01 00 00 00 E9 00")},
      {"empty data", [](auto& w) { w.WriteDataString(u"v", ""); }, Hex("06 00")},
      {"255 bytes", [](auto& w) { w.WriteDataString(u"v", RawByteString(255, 'b')); }, Hex("06 FF") + RawByteString(255, 'b')},
      {"256 bytes", [](auto& w) { w.WriteDataString(u"v", RawByteString(256, 'b')); }, Hex("0C 00 01 00 00") + RawByteString(256, 'b')},
      {"false", [](auto& w) { w.WriteBoolean(u"v", false); }, Hex("08")},
      {"true", [](auto& w) { w.WriteBoolean(u"v", true); }, Hex("09")},
      {"guid",
       [](auto& w) {
         // The first three fields are stored low byte first, the last eight bytes in their own
         // order.
         w.WriteGUID(u"v", TGUID{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}});
       },
       Hex("0A 04 03 02 01 06 05 08 07 09 0A 0B 0C 0D 0E 0F 10")},
      {"list 1 2",
       [](auto& w) {
         // Lists written this way carry no count: tag 01 opens, 00 closes, and the items stand
         // between them.
         w.WriteListBegin(u"l");
         w.WriteInteger(u"a", 1);
         w.WriteInteger(u"b", 2);
         w.WriteListEnd();
       },
       Hex("01 02 01 02 02 00")},
      {"currency 1.5", [](auto& w) { w.WriteCurrency(u"v", Currency{15000}); }, Hex("10 98 3A 00 00 00 00 00 00")},
      {"single 1.5", [](auto& w) { w.WriteSingle(u"v", 1.5f); }, Hex("0F 00 00 C0 3F")},
      {"double 1.5", [](auto& w) { w.WriteFloat(u"v", 1.5); }, Hex("15 00 00 00 00 00 00 F8 3F")},
      {"date 2.25", [](auto& w) { w.WriteDate(u"v", 2.25); }, Hex("11 00 00 00 00 00 00 02 40")},
      {"frames and raw",
       [](auto& w) {
         // Object frames and the version end leave no bytes, and Write adds no tag or length, so
         // just the two raw bytes come out. A reader must know their number beforehand.
         w.WriteObjectBegin(u"o", TObject::StaticClass());
         w.Write("\x01\x02", 2);
         w.WriteObjectEnd();
         w.WriteVersionEnd();
       },
       Hex("01 02")},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(Written(c.write)), ToHex(c.bytes)) << c.what;
}

// Every value type written reads back as it was.
TEST(TBinaryReader, RoundTripsEveryValueType) {
  // Chosen to reach the different text forms: empty, short and long ASCII, UTF-16, UTF-8, a valid
  // surrogate pair and a lone surrogate, which UTF-8 cannot carry.
  const String texts[] = {u"", u"abc", String(300, u'y'), u"é", u"éa", u"中文", u"a\xD83D\xDE00", u"\xDC00x"};
  // Values on both sides of the limits where the stored width changes, so a wrong comparison or a
  // lost sign shows up.
  const int64_t ints[] = {0, 127, 128, -128, -129, 32767, 32768, -32769, INT32_MAX, INT32_MIN, 2147483648LL,
                          INT64_MIN, INT64_MAX};
  const TGUID guid{0xDEADBEEF, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  const RawByteString bytes = Written([&](TVirtualWriter& w) {
    w.WriteVersion(1);
    for (int64_t v : ints) w.WriteInt64(u"i", v);
    for (const auto& t : texts) w.WriteString(u"s", t);
    for (const auto& t : texts) w.WriteWideString(u"w", t);
    // The explicit length 3 matters: built from the literal alone, the string would stop at its
    // leading zero byte.
    w.WriteDataString(u"d", RawByteString("\0\xFF\x80", 3));
    w.WriteBoolean(u"b", true);
    w.WriteBoolean(u"b", false);
    w.WriteChar(u"c", u'\x263A');
    // Currency counts ten-thousandths, so this is -12345.6789.
    w.WriteCurrency(u"m", Currency{-123456789});
    w.WriteSingle(u"f", -0.25f);
    w.WriteFloat(u"x", 1e300);
    w.WriteDate(u"t", 45000.5);
    w.WriteGUID(u"g", guid);
    w.WriteListBegin(u"l");
    w.WriteListEnd();
    w.WriteVersionEnd();
  });
  TReading r(bytes);
  EXPECT_EQ(r.Reader.ReadVersion(), 1);
  for (int64_t v : ints) EXPECT_EQ(r.Reader.ReadInt64(u"i"), v);
  for (const auto& t : texts) EXPECT_EQ(r.Reader.ReadString(u"s"), t);
  for (const auto& t : texts) EXPECT_EQ(r.Reader.ReadWideString(u"w"), t);
  EXPECT_EQ(r.Reader.ReadDataString(u"d"), RawByteString("\0\xFF\x80", 3));
  EXPECT_TRUE(r.Reader.ReadBoolean(u"b"));
  EXPECT_FALSE(r.Reader.ReadBoolean(u"b"));
  EXPECT_EQ(r.Reader.ReadChar(u"c"), u'\x263A');
  EXPECT_EQ(r.Reader.ReadCurrency(u"m").Value, -123456789);
  EXPECT_EQ(r.Reader.ReadSingle(u"f"), -0.25f);
  EXPECT_EQ(r.Reader.ReadFloat(u"x"), 1e300);
  EXPECT_EQ(r.Reader.ReadDate(u"t"), 45000.5);
  EXPECT_EQ(r.Reader.ReadGUID(u"g"), guid);
  r.Reader.ReadListBegin();
  EXPECT_TRUE(r.Reader.EndOfList());
  r.Reader.ReadListEnd();
  // WriteVersionEnd wrote nothing and needs no matching read. Ending exactly at the stream's size
  // shows that no read took too few bytes.
  EXPECT_EQ(r.Stream.Position(), r.Stream.Size());
}

TEST(TBinaryReader, AcceptedFormsAndLookAhead) {
  {
    // The writer would store -1 in one byte, but the reader takes a wider form than needed and
    // keeps the sign.
    TReading r(Hex("03 FF FF"));
    EXPECT_EQ(r.Reader.ReadInteger(u"v"), -1);
  }
  {
    TReading r(Hex("14 02 00 00 00 C3 A9"));  // a UTF-8 text read as bytes gives its UTF-8 bytes
    EXPECT_EQ(r.Reader.ReadDataString(u"v"), "\xC3\xA9");
  }
  {
    // Both byte-string forms appear here: 06 with the one-byte length 2, then 0C with the
    // four-byte length 1.
    TReading r(Hex("06 02 80 E9 0C 01 00 00 00 9F"));  // byte strings widen through Windows-1252
    EXPECT_EQ(r.Reader.ReadString(u"v"), u"\x20AC\xE9");
    EXPECT_EQ(r.Reader.ReadWideString(u"v"), u"\x0178");
  }
  {
    // ReadFloat takes singles and 80-bit extendeds besides doubles. The last value has mantissa
    // C0..., which is 1.5, and exponent 4000, one above the bias 3FFF, so it is 1.5 * 2 = 3.0.
    TReading r(Hex("0F 00 00 C0 3F 05 00 00 00 00 00 00 00 80 FF 3F 05 00 00 00 00 00 00 00 C0 00 40"));
    EXPECT_EQ(r.Reader.ReadFloat(u"single"), 1.5);
    EXPECT_EQ(r.Reader.ReadFloat(u"extended 1.0"), 1.0);
    EXPECT_EQ(r.Reader.ReadFloat(u"extended 3.0"), 3.0);
  }
  {
    // The end of a list and a null share tag 00, so EndOfList is simply a look at the next tag. It
    // must leave that tag in place for ReadListEnd to consume.
    TReading r(Hex("00 01"));
    EXPECT_EQ(r.Reader.NextValue(), vaNull);
    EXPECT_TRUE(r.Reader.EndOfList());
    EXPECT_EQ(r.Stream.Position(), 0);  // nothing consumed
    r.Reader.ReadListEnd();
    EXPECT_EQ(r.Reader.NextValue(), vaList);
    EXPECT_FALSE(r.Reader.EndOfList());
    EXPECT_EQ(r.Stream.Position(), 1);
  }
}

// Each refused tag gives the read-type error naming what was expected and what came, and the
// offending tag is consumed.
TEST(TBinaryReader, ReadTypeErrors) {
  struct Case {
    RawByteString bytes;
    std::function<void(TVirtualReader&)> read;
    const char16_t* message;
  };
  // The message names one fixed type per method, such as vaInt64 for ReadInteger, whatever widths
  // it accepts. ReadSingle and ReadCurrency refuse a double, while ReadFloat converts between
  // float types. A tag without a name is printed as its number: 63 hex is 99.
  const Case cases[] = {
      {Hex("06 00"), [](auto& r) { r.ReadInteger(u"v"); }, u"expected vaInt64, encountered vaString"},
      {Hex("02 00"), [](auto& r) { r.ReadBoolean(u"v"); }, u"expected vaTrue, encountered vaInt8"},
      {Hex("12 00 00 00 00"), [](auto& r) { r.ReadDataString(u"v"); }, u"expected vaString, encountered vaWString"},
      {Hex("08"), [](auto& r) { r.ReadString(u"v"); }, u"expected vaString, encountered vaFalse"},
      {Hex("09"), [](auto& r) { r.ReadWideString(u"v"); }, u"expected vaWString, encountered vaTrue"},
      {Hex("06 00"), [](auto& r) { r.ReadFloat(u"v"); }, u"expected vaExtended, encountered vaString"},
      {Hex("15 00"), [](auto& r) { r.ReadCurrency(u"v"); }, u"expected vaCurrency, encountered vaDouble"},
      {Hex("15 00"), [](auto& r) { r.ReadSingle(u"v"); }, u"expected vaSingle, encountered vaDouble"},
      {Hex("0F 00"), [](auto& r) { r.ReadDate(u"v"); }, u"expected vaDate, encountered vaSingle"},
      {Hex("07 00"), [](auto& r) { r.ReadGUID(u"v"); }, u"expected vaBinary, encountered vaIdent"},
      {Hex("00 00"), [](auto& r) { r.ReadListBegin(u"v"); }, u"expected vaList, encountered vaNull"},
      {Hex("01 00"), [](auto& r) { r.ReadListEnd(); }, u"expected vaNull, encountered vaList"},
      {Hex("0B 00"), [](auto& r) { r.ReadInteger(u"v"); }, u"expected vaInt64, encountered vaSet"},
      {Hex("0E 00"), [](auto& r) { r.ReadInteger(u"v"); }, u"expected vaInt64, encountered vaCollection"},
      {Hex("63 00"), [](auto& r) { r.ReadInteger(u"v"); }, u"expected vaInt64, encountered valType 99"},
  };
  for (const auto& c : cases) {
    TReading r(c.bytes);
    EXPECT_EQ(ErrorOf<EReadError>([&] { c.read(r.Reader); }),
              String(u"TBinaryReader, read type error: ") + c.message);
    // One byte was consumed, so the refusal came before any of the value's data was read.
    EXPECT_EQ(r.Stream.Position(), 1) << ToHex(c.bytes);
  }
  // The string tag is fine here but two characters do not make a char; the message then names
  // vaInt8 as the expected type.
  TReading chars(Hex("06 02 61 62"));
  EXPECT_EQ(ErrorOf<EReadError>([&] { chars.Reader.ReadChar(u"c"); }),
            u"TBinaryReader, read type error: expected vaInt8, encountered vaString");
}

// Stored files and peer frames come from outside: truncated data and lengths beyond what the
// stream holds fail with a read error before anything is sized by them.
TEST(TBinaryReader, RefusesTruncatedDataAndImpossibleLengths) {
  struct Case {
    const char* what;
    RawByteString bytes;
    std::function<void(TVirtualReader&)> read;
    const char16_t* message;
  };
  // Small reads that run out report the end of the data, while large or negative counts are
  // compared with the bytes left and named in the message. In "huge length", FF FF FF 7F is
  // 2147483647 with one byte remaining. The UTF-16 count 1073741824 would double to 2^31 bytes,
  // more than a signed 32-bit size can hold, so it has to be refused without wrapping.
  const Case cases[] = {
      {"no tag", "", [](auto& r) { r.ReadInteger(u"v"); }, u"TBinaryReader, unexpected end of data"},
      {"peek at the end", "", [](auto& r) { r.NextValue(); }, u"TBinaryReader, unexpected end of data"},
      {"short int32", Hex("04 01 02"), [](auto& r) { r.ReadInteger(u"v"); }, u"TBinaryReader, unexpected end of data"},
      {"short string", Hex("06 05 61"), [](auto& r) { r.ReadString(u"v"); }, u"TBinaryReader, unexpected end of data"},
      {"huge length", Hex("0C FF FF FF 7F 61"), [](auto& r) { r.ReadDataString(u"v"); },
       u"TBinaryReader, invalid count 2147483647: the data holds 1 more bytes"},
      {"negative length", Hex("14 FF FF FF FF"), [](auto& r) { r.ReadString(u"v"); },
       u"TBinaryReader, invalid count -1: the data holds 0 more bytes"},
      {"UTF-16 units beyond the data", Hex("12 00 00 00 40 41 00"), [](auto& r) { r.ReadString(u"v"); },
       u"TBinaryReader, invalid count 1073741824: the data holds 2 more bytes"},
      {"raw buffer", Hex("01"), [](auto& r) { char b[4]; r.Read(b, 4); }, u"TBinaryReader, unexpected end of data"},
      {"large raw buffer", Hex("01"), [](auto& r) { std::vector<char> b(100000); r.Read(b.data(), 100000); },
       u"TBinaryReader, invalid count 100000: the data holds 1 more bytes"},
      {"short extended", Hex("05 00 00"), [](auto& r) { r.ReadFloat(u"v"); },
       u"TBinaryReader, unexpected end of data"},
      {"variant array count", Hex("01 04 00 CA 9A 3B 00"), [](auto& r) { ReadFilerVariant(&r, u"v"); },
       u"TBinaryReader, invalid count 1000000000: the data holds 1 more bytes"},
      {"nesting", Nested(300), [](auto& r) { ReadFilerVariant(&r, u"v"); },
       u"TBinaryReader, lists nested deeper than 256"},
  };
  for (const auto& c : cases) {
    TReading r(c.bytes);
    EXPECT_EQ(ErrorOf<EReadError>([&] { c.read(r.Reader); }), c.message) << c.what;
  }
  // The limit itself must still be read; only deeper nesting is refused.
  TReading deepest(Nested(kMaxFilerNesting));
  EXPECT_TRUE(ReadFilerVariant(&deepest.Reader, u"v").IsArray());
}

// One read has one budget: arrays nested as deep as the reader allows, each announcing as many
// items as the bytes after it, are refused at the second level within a few megabytes (every level
// was built whole: 17,914 bytes took 358 MiB, 263 KiB more than 4 GiB). Counts that fit beside the
// items still owed read as before.
TEST(FilerVariant, NestedCountsShareOneBudget) {
  // An outer array of two: the first item holds two empty variants, the second holds one. The high
  // bounds below, 1 and 0, follow from these counts.
  const RawByteString fitting = Hex("01 02 02  01 02 02 0D 0D 00  01 02 01 0D 00  00");
  TReading fit(fitting);
  const Variant back = ReadFilerVariant(&fit.Reader, u"v");
  EXPECT_EQ(back.Item(0).HighBound(), 1);
  EXPECT_EQ(back.Item(1).HighBound(), 0);
  EXPECT_EQ(fit.Reader.ReservedItemBytes(), 0);
  // The inner count 4 is followed by exactly 4 bytes and would fit alone. The outer array still
  // waits for its second item, so 1 byte is owed and 4 + 1 exceeds 4.
  TReading tooMany(Hex("01 02 02  01 02 04 0D 0D 00  0D"));
  EXPECT_EQ(ErrorOf<EReadError>([&] { ReadFilerVariant(&tooMany.Reader, u"v"); }),
            u"TBinaryReader, invalid count 4: the data holds 4 more bytes, 1 of them owed to the items of enclosing "
            u"counts");
  EXPECT_EQ(tooMany.Reader.ReservedItemBytes(), 0) << "what an item that raised was owed is given back";

  if (test::UnderAddressSanitizer()) GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
  struct Case {
    size_t bytes;
    std::string outcome;
  };
  // In the first row both levels announce 16378 items. The two headers take 12 of the 17914 bytes,
  // leaving 17902. One outer item is being read, so 16377 are still owed, and 16378 + 16377 is
  // more than what is left. The other rows fail by the same sum.
  const Case cases[] = {
      {17914, "raised: TBinaryReader, invalid count 16378: the data holds 17902 more bytes, 16377 of them owed to the "
              "items of enclosing counts"},
      {263 << 10, "raised: TBinaryReader, invalid count 267776: the data holds 269300 more bytes, 267775 of them "
                  "owed to the items of enclosing counts"},
      // The first count fits the bytes; its elements are made as they are read, not all before the
      // first one is refused (about 400 MB of empty elements).
      {4 << 20, "raised: TBinaryReader, invalid count 4192768: the data holds 4194292 more bytes, 4192767 of them "
                "owed to the items of enclosing counts"},
  };
  for (const Case& c : cases) {
    const RawByteString input = test::NestedVariantArrayCounts(kMaxFilerNesting, c.bytes);
    // Runs the read with 64 MiB of address space and returns "ok" or the error as text, so an
    // allocation sized by a false count would change the outcome.
    EXPECT_EQ(test::RunWithAddressSpaceLimit(64 << 20,
                                             [&] {
                                               TReading r(input);
                                               (void)ReadFilerVariant(&r.Reader, u"v");
                                             }),
              c.outcome)
        << c.bytes;
  }
}

// The elements of one read take at most 48 bytes of memory per byte of its data (1 MiB whatever
// its size), their arrays as they grow included: a flat array of half a million empty items
// (512 KiB of data, 50 MB of variants and 75 MB while the array grew) is refused inside 64 MB of
// address space; arrays of the smallest items that carry values (two-byte integers) still read,
// nested too, and so do small arrays of empty items.
TEST(FilerVariant, ElementsStayWithinTheirMemoryBound) {
  if (test::UnderAddressSanitizer()) GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
  const auto flat = [](int count, const RawByteString& item) {
    RawByteString s = Hex("01 04");
    // The count is written low byte first in the four-byte form even when it is small: 10000
    // becomes 10 27 00 00. The item may itself be a flat array, which gives the nested case.
    for (int i = 0; i < 4; ++i) s += static_cast<char>((static_cast<uint32_t>(count) >> (8 * i)) & 0xFF);
    for (int i = 0; i < count; ++i) s += item;
    return s + Hex("00");
  };
  struct Case {
    const char* what;
    RawByteString input;
    std::string outcome;
  };
  // The refused array is 524288 items plus 7 bytes of frame, 524295 bytes, and 48 times that is
  // the 25166160 in the message. For 10,000 empty items the same product is 480336, so they pass
  // thanks to the 1 MiB minimum. Two-byte integers earn 96 bytes of allowance each, twice that of
  // an empty item.
  const Case cases[] = {
      {"10,000 empty items", flat(10000, Hex("0D")), "ok"},
      {"2^19 empty items", flat(1 << 19, Hex("0D")),
       "raised: TBinaryReader, the items read take more than 25166160 bytes of memory"},
      {"200,000 small integers", flat(200000, Hex("02 07")), "ok"},
      {"2,000 arrays of 100 small integers", flat(2000, flat(100, Hex("02 07"))), "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(test::RunWithAddressSpaceLimit(64 << 20,
                                             [&] {
                                               TReading r(c.input);
                                               (void)ReadFilerVariant(&r.Reader, u"v");
                                             }),
              c.outcome)
        << c.what;
}

// Variants come back typed by magnitude; array bounds become 0..n-1.
TEST(FilerVariant, RoundTrips) {
  // Bounds other than zero, so that the check further down can show they are not stored: 5..7
  // comes back as 0..2.
  Variant array = Variant::Array(5, 7);
  array.SetItem(5, Variant(int32_t{1}));
  array.SetItem(6, Variant(u"two"));
  Variant inner = Variant::Array(0, 0);
  inner.SetItem(0, Variant(true));
  array.SetItem(7, inner);
  struct Case {
    const char* what;
    Variant in;
    Variant out;
    RawByteString bytes;  // empty: not checked
  };
  // The stored form carries the value, not the variant's original type. 200 does not fit an int8,
  // so it is stored as 03 C8 00, and the narrowest integer that comes back is an int16 even for
  // -5. The largest uint64 has the bits of -1 and returns as -1, so unsigned values above
  // INT64_MAX do not survive.
  const Case cases[] = {
      {"empty", Variant(), Variant(), Hex("0D")},
      {"null", Variant::Null(), Variant::Null(), Hex("00")},
      {"int8 to int16", Variant(int8_t{-5}), Variant(int16_t{-5}), Hex("02 FB")},
      {"byte", Variant(uint8_t{200}), Variant(int16_t{200}), Hex("03 C8 00")},
      {"word to int32", Variant(uint16_t{40000}), Variant(int32_t{40000}), ""},
      {"uint32 zero-extended", Variant(uint32_t{0xFFFFFFFF}), Variant(4294967295LL), ""},
      {"int64", Variant(static_cast<long long>(-1)), Variant(int16_t{-1}), ""},
      {"uint64", Variant(static_cast<unsigned long long>(UINT64_MAX)), Variant(int16_t{-1}), ""},
      {"single", Variant(0.5f), Variant(0.5f), ""},
      {"double", Variant(0.1), Variant(0.1), ""},
      {"currency", Variant(Currency{12345}), Variant(Currency{12345}), ""},
      {"date", Variant::FromDateTime(45000.25), Variant::FromDateTime(45000.25), ""},
      {"boolean", Variant(true), Variant(true), Hex("09")},
      {"ole string", Variant::FromOleStr(u"é"), Variant(u"é"), ""},
      {"bytes", Variant(RawByteString("\x80")), Variant(RawByteString("\x80")), Hex("06 01 80")},
      {"ASCII text comes back as bytes", Variant(u"abc"), Variant(RawByteString("abc")), Hex("06 03 61 62 63")},
      {"text", Variant(u"\x263A"), Variant(u"\x263A"), ""},
  };
  for (const auto& c : cases) {
    const RawByteString bytes = Written([&](TVirtualWriter& w) { WriteFilerVariant(&w, u"v", c.in); });
    if (!c.bytes.empty()) {
      EXPECT_EQ(ToHex(bytes), ToHex(c.bytes)) << c.what;
    }
    TReading r(bytes);
    const Variant back = ReadFilerVariant(&r.Reader, u"v");
    // The type is compared apart from the value, so an equal value of another type does not pass.
    EXPECT_EQ(back.VType(), c.out.VType()) << c.what;
    EXPECT_TRUE(back == c.out) << c.what;
  }
  TReading r(Written([&](TVirtualWriter& w) { WriteFilerVariant(&w, u"v", array); }));
  const Variant back = ReadFilerVariant(&r.Reader, u"v");
  ASSERT_TRUE(back.IsArray());
  EXPECT_EQ(back.LowBound(), 0);
  EXPECT_EQ(back.HighBound(), 2);
  EXPECT_TRUE(back.Item(0) == Variant(int16_t{1}));
  EXPECT_TRUE(back.Item(1) == Variant(RawByteString("two")));
  EXPECT_TRUE(back.Item(2).Item(0) == Variant(true));
}

TEST(FilerVariant, RefusedKindsAndTags) {
  // A by-reference integer is refused although a plain one can be written: the whole type word
  // counts, flags included.
  const uint16_t refused[] = {varDispatch, varError, varUnknown, varDecimal, 15, varByRef | varInteger};
  for (uint16_t vtype : refused) {
    EXPECT_EQ(ErrorOf<EWriteError>([&] { Written([&](auto& w) { WriteFilerVariant(&w, u"v", Variant::OfType(vtype)); }); }),
              u"Streaming not supported")
        << vtype;
  }
  // Arrays nest as deep as the reader takes them back; deeper ones (a million levels ran off the
  // stack) are refused.
  const auto nested = [](int depth) {
    // Built from the inside out with moves, so a million levels take linear time and no deep
    // copies. Destroying the result must not recurse once per level either, or the test would run
    // out of stack before it could check the writer.
    Variant v;
    for (int i = 0; i < depth; ++i) {
      Variant outer = Variant::Array(0, 0);
      outer.SetItem(0, std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  EXPECT_EQ(ToHex(Written([&](auto& w) { WriteFilerVariant(&w, u"v", nested(kMaxFilerNesting)); })),
            ToHex(Nested(kMaxFilerNesting)));
  for (const int depth : {kMaxFilerNesting + 1, 1000000}) {
    EXPECT_EQ(ErrorOf<EWriteError>([&] { Written([&](auto& w) { WriteFilerVariant(&w, u"v", nested(depth)); }); }),
              u"TBinaryWriter, lists nested deeper than 256")
        << depth;
  }
  // Inside lists already open (a parameter list's item, a collection), the reader counts those
  // lists too: what the writer lets through it reads back, and the first level more is refused
  // while writing.
  for (const int enclosing : {1, 3}) {
    // Wraps the variant in lists that count towards the nesting limit. With three of them open,
    // 253 levels of variant are accepted and 254 are refused.
    const auto within = [&](int depth) {
      return Written([&](TVirtualWriter& w) {
        for (int i = 0; i < enclosing; ++i) w.WriteListBegin(u"outer");
        WriteFilerVariant(&w, u"v", nested(depth));
        for (int i = 0; i < enclosing; ++i) w.WriteListEnd();
      });
    };
    TReading r(within(kMaxFilerNesting - enclosing));
    // The outer lists must be opened here first, since their tags come before the variant's and
    // the reader counts them in its depth. They are left open because nothing after the variant is
    // read.
    for (int i = 0; i < enclosing; ++i) r.Reader.ReadListBegin(u"outer");
    EXPECT_TRUE(ReadFilerVariant(&r.Reader, u"v") == nested(kMaxFilerNesting - enclosing)) << enclosing;
    EXPECT_EQ(ErrorOf<EWriteError>([&] { within(kMaxFilerNesting - enclosing + 1); }),
              u"TBinaryWriter, lists nested deeper than 256")
        << enclosing;
  }
  // The tag is given in hex and appears in the message in decimal, so 30 becomes 48. Tag 0A is a
  // valid GUID for ReadGUID but has no variant form.
  const std::pair<const char*, const char16_t*> tags[] = {
      {"07", u"7"}, {"0A", u"10"}, {"0B", u"11"}, {"0E", u"14"}, {"30", u"48"}};
  for (const auto& [tag, number] : tags) {
    TReading r(Hex(tag));
    EXPECT_EQ(ErrorOf<EReadError>([&] { ReadFilerVariant(&r.Reader, u"v"); }),
              String(u"Invalid variant stream (valType ") + number + u")");
  }
}

// The 80-bit conversion against the hardware's own (x86-64 long double) and at its edges.
TEST(Extended80ToDouble, NearestDoubleTiesToEvenAndSpecials) {
  // Lays out an x87 extended: eight mantissa bytes, low byte first and with the leading 1 stored
  // explicitly, then a 15-bit exponent with bias 3FFF and the sign on top. C000 is therefore the
  // sign plus exponent 4000, which makes the second row below -2.0.
  auto ext = [](uint64_t mantissa, unsigned signExp) {
    RawByteString b(10, '\0');
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(mantissa >> (8 * i));
    b[8] = static_cast<char>(signExp & 0xFF);
    b[9] = static_cast<char>(signExp >> 8);
    return b;
  };
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    RawByteString bytes;
    double expected;
  };
  // A double keeps 53 of the 64 mantissa bits, so the low 11 are rounded off and 400 hex is
  // exactly half a unit. A mantissa ending in 400 ties and goes down to the even 1.0, C00 ties
  // between one and two units and goes up to two, and 401 is past half and goes up. FC00 at the
  // top exponent ties upwards beyond the largest double, to infinity.
  const Case cases[] = {
      {"1.0", Hex("00 00 00 00 00 00 00 80 FF 3F"), 1.0},
      {"-2.0", ext(0x8000000000000000ull, 0xC000), -2.0},
      {"tie to even (down)", ext(0x8000000000000400ull, 0x3FFF), 1.0},
      {"tie to even (up)", ext(0x8000000000000C00ull, 0x3FFF), 1.0 + 2 * std::ldexp(1.0, -52)},
      {"above half rounds up", ext(0x8000000000000401ull, 0x3FFF), 1.0 + std::ldexp(1.0, -52)},
      {"largest double", ext(0xFFFFFFFFFFFFF800ull, 0x3FFF + 1023), std::numeric_limits<double>::max()},
      {"rounds up to infinity", ext(0xFFFFFFFFFFFFFC00ull, 0x3FFF + 1023), inf},
      {"overflow", ext(0x8000000000000000ull, 0x3FFF + 1024), inf},
      {"negative overflow", ext(0x8000000000000000ull, 0x8000 | (0x3FFF + 5000)), -inf},
      {"smallest normal", ext(0x8000000000000000ull, 0x3FFF - 1022), std::numeric_limits<double>::min()},
      {"denormal", ext(0x8000000000000000ull, 0x3FFF - 1030), std::ldexp(1.0, -1030)},
      {"smallest denormal", ext(0x8000000000000000ull, 0x3FFF - 1074), std::ldexp(1.0, -1074)},
      {"half the smallest: tie to zero", ext(0x8000000000000000ull, 0x3FFF - 1075), 0.0},
      {"above half the smallest", ext(0x8000000000000001ull, 0x3FFF - 1075), std::ldexp(1.0, -1074)},
      {"underflow", ext(0x8000000000000000ull, 1), 0.0},
      {"infinity", ext(0x8000000000000000ull, 0x7FFF), inf},
      {"-infinity", ext(0x8000000000000000ull, 0xFFFF), -inf},
  };
  for (const auto& c : cases) {
    const double got = Extended80ToDouble(c.bytes.data());
    EXPECT_EQ(got, c.expected) << c.what;
    // Zero and negative zero compare equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << c.what;
  }
  EXPECT_TRUE(std::signbit(Extended80ToDouble(ext(0, 0x8000).data())));
  // NaN is unequal even to itself, so these cases cannot go into the table above.
  EXPECT_TRUE(std::isnan(Extended80ToDouble(ext(0xC000000000000000ull, 0x7FFF).data())));
  EXPECT_TRUE(std::isnan(Extended80ToDouble(ext(0x0000000000000001ull, 0x7FFF).data())));  // pseudo-NaN
  EXPECT_TRUE(std::isnan(Extended80ToDouble(ext(0x4000000000000000ull, 0x3FFF).data())));  // unnormal

#if defined(__x86_64__) && !defined(__clang__) || (defined(__x86_64__) && __LDBL_MANT_DIG__ == 64)
  static_assert(sizeof(long double) >= 10);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    // Setting the top bit keeps the mantissa normalized; without it these exponents would give the
    // invalid unnormals checked above.
    const uint64_t mantissa = rng() | 0x8000000000000000ull;
    // Powers from -1100 to 1099 reach past both ends of double's range, so zeros, denormals,
    // normal values and infinities all occur.
    const unsigned exponent = 0x3FFF - 1100 + static_cast<unsigned>(rng() % 2200);
    const RawByteString b = ext(mantissa, exponent | ((rng() & 1) ? 0x8000 : 0));
    long double hardware;
    // Ten bytes are all that an x87 value uses; the rest of the long double is padding and stays
    // unset.
    std::memcpy(&hardware, b.data(), 10);
    ASSERT_EQ(Extended80ToDouble(b.data()), static_cast<double>(hardware)) << ToHex(b);
  }
#endif
}

// ---- string lists through the filers

namespace {
// Object slots carry plain numbers in these tests. The result is a disguised integer that may be
// stored and compared but must not be dereferenced.
TObject* Slot(int64_t v) { return reinterpret_cast<TObject*>(static_cast<intptr_t>(v)); }
}  // namespace

TEST(StringsFiler, ListLayoutAndTheOlderOne) {
  TXStringList list;
  list.AddObject(u"a", Slot(5));
  list.Add(u"é");
  const RawByteString withObjects = Written([&](TVirtualWriter& w) { list.WriteToFiler(&w, u"Items", true); });
  // A slot follows its text as an integer (02 05 after "a"), and a null slot is left out, so "é"
  // is followed directly by the closing 00. The reader can tell a slot from the next text by its
  // tag.
  EXPECT_EQ(ToHex(withObjects), ToHex(Hex("01 06 01 61 02 05 12 01 00 00 00 E9 00 00")));
  EXPECT_EQ(ToHex(Written([&](TVirtualWriter& w) { list.WriteToFiler(&w, u"Items", false); })),
            ToHex(Hex("01 06 01 61 12 01 00 00 00 E9 00 00")));

  struct Case {
    const char* what;
    RawByteString bytes;
    std::vector<String> texts;
    std::vector<int64_t> slots;
  };
  // The older layout starts with a boolean telling whether slots follow, then a count, and has no
  // closing tag. In the last row 09 announces slots, 02 01 is one item, and 03 00 01 is the slot
  // 256.
  const Case cases[] = {
      {"list layout", withObjects, {u"a", u"é"}, {5, 0}},
      {"older layout", Hex("08 02 02 06 01 78 06 01 79"), {u"x", u"y"}, {0, 0}},
      {"older layout with objects", Hex("09 02 01 06 01 7A 03 00 01"), {u"z"}, {256}},
  };
  for (const auto& c : cases) {
    TXStringList back;
    // An item already there, which reading must replace rather than append to. The change handler
    // is attached afterwards, so this Add is not counted.
    back.Add(u"old");
    int changes = 0;
    back.OnChange = [&](TObject*) { ++changes; };
    TReading r(c.bytes);
    back.ReadFromFiler(&r.Reader, u"Items");
    ASSERT_EQ(back.Count(), static_cast<int>(c.texts.size())) << c.what;
    for (size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(back.Get(static_cast<int>(i)), c.texts[i]) << c.what;
      EXPECT_EQ(back.GetObject(static_cast<int>(i)), Slot(c.slots[i])) << c.what;
    }
    EXPECT_EQ(changes, 1) << c.what;  // one update bracket
    EXPECT_EQ(r.Stream.Position(), r.Stream.Size()) << c.what;
  }
}

TEST(StringsFiler, ByteStringListLayouts) {
  TRawByteStringList list;
  list.AddObject("k=v", Slot(300));
  list.Add("\xFF");
  const RawByteString bytes = Written([&](TVirtualWriter& w) { WriteRawByteStringList(&w, &list, true); });
  // Byte-string lists use the counted layout with the leading boolean, and unlike the list layout
  // they write a null slot too, as the final 02 00. 300 is 12C hex, hence 03 2C 01.
  EXPECT_EQ(ToHex(bytes), ToHex(Hex("09 02 02 06 03 6B 3D 76 03 2C 01 06 01 FF 02 00")));
  // A null list is written as an empty one: no slots, count 0.
  EXPECT_EQ(ToHex(Written([&](TVirtualWriter& w) { WriteRawByteStringList(&w, nullptr, false); })), ToHex(Hex("08 02 00")));
  // The member function and the free function must give the same list from the same bytes.
  for (bool older : {false, true}) {
    TRawByteStringList back;
    back.Add("old");
    TReading r(bytes);
    if (older)
      back.ReadFromFiler(&r.Reader);
    else
      ReadRawByteStringList(&r.Reader, &back);
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back.GetValue("k"), "v");
    EXPECT_EQ(back.GetObject(0), Slot(300));
    EXPECT_EQ(back.Get(1), "\xFF");
  }
  TRawByteStringList refused;
  // The count claims 2147483647 items over two bytes of data; it has to end in a read error, not
  // in an attempt to allocate that many.
  TReading huge(Hex("08 04 FF FF FF 7F 06 00"));
  EXPECT_THROW(ReadRawByteStringList(&huge.Reader, &refused), EReadError);
}

TEST(StringsFiler, JoinQuotedThroughTheBlockStream) {
  TXStringList list;
  list.Add(u"a\"b");
  list.Add(u"c");
  // Quotes inside an item are doubled. With an empty quote string, as in the next call, items are
  // joined as they stand.
  EXPECT_EQ(list.JoinQuoted(u",", u"\""), u"\"a\"\"b\",\"c\"");
  EXPECT_EQ(list.JoinQuoted(u", ", u""), u"a\"b, c");
}

// The reader's errors are filer errors, as callers of the platform catch them.
TEST(TBinaryReader, ErrorsAreFilerErrors) {
  TReading r(Hex("04 01"));
  EXPECT_THROW(r.Reader.ReadInteger(u"v"), EFilerError);
  // Works with a null writer because the unsupported kind is refused before the writer is used;
  // that check has to stay first.
  EXPECT_THROW(WriteFilerVariant(nullptr, u"v", Variant::OfType(varDispatch)), EFilerError);
}

// A byte or text value longer than the format's 32-bit length is refused before anything of it is
// written: the writer's output stays what it was and takes the next value. The values lie in an
// address range never touched (the check comes before a byte of them is read).
TEST(TBinaryWriter, RefusesValuesBeyondTheLengthField) {
  const size_t units = (size_t(1) << 31) + 1;
  // MAP_NORESERVE and untouched pages make this range cost address space rather than memory. It is
  // writable because one character is stored in it below.
  void* range = ::mmap(nullptr, units * sizeof(Char), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(range, MAP_FAILED);
  static_cast<Char*>(range)[0] = u'\u00e9';  // not ASCII: the text is not first copied as bytes
  const String message = u"Value too long for the binary filer: more than 2147483647 units";
  const RawByteString bytes = Written([&](TVirtualWriter& w) {
    // The errors are caught inside the callback, so the same writer lives on and can take the next
    // value.
    EXPECT_EQ(ErrorOf<EWriteError>([&] { w.WriteDataString(u"d", std::string_view(static_cast<const char*>(range), units)); }),
              message);
    EXPECT_EQ(ErrorOf<EWriteError>([&] { w.WriteString(u"t", StringView(static_cast<const Char*>(range), units)); }), message);
    w.WriteString(u"n", u"ok");
  });
  ::munmap(range, units * sizeof(Char));
  // Equal to the output of a fresh writer given just the last value, so neither refused value left
  // a tag or a length behind.
  EXPECT_EQ(ToHex(bytes), ToHex(Written([](TVirtualWriter& w) { w.WriteString(u"n", u"ok"); })));
}
