// Field and parameter values: the tagged string and field stream byte forms, blob size markers and
// digests, the accessors' defaults and refusals, and the parameter setters built on the abstract
// ones. The stream format is also checked against a python reference encoder (xcheck/field_stream).
#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/Crypto.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"
#include "xkr/FakeMiddleware.h"

namespace vt::test {
namespace {

std::string Tagged(const String& s) {
  TStringStream stream;
  TXKRField::WriteUnicodeToStream(&stream, s);
  return stream.DataString();
}

std::string Written(TXKRField& field, TXKRFieldFormat format = xkrffUnicode, int32_t maxBlobSize = 0) {
  TStringStream stream;
  field.WriteToStream(&stream, format, maxBlobSize);
  return stream.DataString();
}

// The string starts as "unchanged" so that a reader which forgets to assign it is noticed, even
// where the expected result is empty. When asked for, left receives the number of bytes the reader
// did not consume.
String ReadTagged(const std::string& bytes, bool& isNull, int64_t* left = nullptr) {
  TStringStream stream(bytes);
  String s = u"unchanged";
  TXKRField::ReadUnicodeFromStream(&stream, s, isNull);
  if (left) *left = stream.Size() - stream.Position();
  return s;
}

// Each tag of the tagged form, at its length boundaries, and the read back.
TEST(TaggedString, FormsAndRoundTrip) {
  // 254 is the longest ASCII text whose length takes one byte: 2 bytes of head plus 254 make 256.
  // At 255 the tag changes to 05 and the length takes four bytes, so the size is 1 + 4 + 255 =
  // 260. The 300 wide units take two bytes each: 1 + 4 + 600 = 605.
  const String ascii254(254, u'x'), ascii255(255, u'y'), wide300(300, u'\u00e9');
  struct Case { const char* what; String text; std::string head; size_t size; };
  const Case cases[] = {
      {"empty", u"", Hex("00"), 1},
      {"one letter", u"A", Hex("02 41 00"), 3},
      {"one non-ASCII unit", u"\u20ac", Hex("02 ac 20"), 3},
      {"abc", u"abc", Hex("03 03 61 62 63"), 5},
      {"accented pair", u"\u00e9a", Hex("04 02 e9 00 61 00"), 6},
      {"surrogate pair counts 2 units", u"\U0001F600", Hex("04 02 3d d8 00 de"), 6},
      {"254 ASCII", ascii254, Hex("03 fe 78"), 256},
      {"255 ASCII", ascii255, Hex("05 ff 00 00 00 79"), 260},
      {"300 wide", wide300, Hex("06 2c 01 00 00 e9 00"), 605},
  };
  for (const auto& c : cases) {
    const std::string bytes = Tagged(c.text);
    EXPECT_EQ(ToHex(bytes.substr(0, c.head.size())), ToHex(c.head)) << c.what;
    EXPECT_EQ(bytes.size(), c.size) << c.what;
    bool isNull = true;
    int64_t left = -1;
    // Four extra bytes follow the value, and all four must be left over. This shows that the
    // reader stops at the end of the string, which matters when more values follow in the same
    // stream.
    EXPECT_EQ(ReadTagged(bytes + "tail", isNull, &left), c.text) << c.what;
    EXPECT_FALSE(isNull) << c.what;
    EXPECT_EQ(left, 4) << c.what;
  }
  bool isNull = false;
  // Tag 01 is null and tag 00 is the empty string. Both read back as empty text, so the flag alone
  // tells them apart.
  EXPECT_EQ(ReadTagged(Hex("01"), isNull), u"");
  EXPECT_TRUE(isNull);
}

// Lengths come from a peer: they are checked against what is left before anything is allocated.
TEST(TaggedString, RejectsBadTagsAndLengths) {
  struct Case { const char* what; std::string bytes; };
  // Each input promises more than it holds or gives an impossible length. The first claims
  // 2147483647 bytes with two present; the second is the lowest 32-bit integer, which would wrap
  // to 0 if doubled into a byte count in 32 bits. The third needs 6 bytes for its 3 units and has
  // 4.
  const Case lengths[] = {
      {"huge 7-bit length", Hex("05 ff ff ff 7f 41 41")},
      {"negative length", Hex("06 00 00 00 80 41 00")},
      {"wide length beyond the end", Hex("04 03 41 00 42 00")},
      {"short length beyond the end", Hex("03 05 41 42")},
      {"cut inside a length", Hex("05 10 00")},
      {"cut unit", Hex("02 41")},
      {"nothing", ""},
  };
  for (const auto& c : lengths) {
    bool isNull = false;
    EXPECT_THROW(ReadTagged(c.bytes, isNull), EReadError) << c.what;
  }
  bool isNull = false;
  // Tag 07 lies just past the last known tag, 06. It is refused with an assertion error, not the
  // read error used for bad lengths.
  EXPECT_THROW(ReadTagged(Hex("07 00"), isNull), EAssertionFailed);

  // The first length is 2147483647 with three bytes behind it. The second is 3 with exactly three
  // bytes behind it, so a length equal to what is left must be accepted.
  TStringStream blob(Hex("ff ff ff 7f 00 01 02"));
  EXPECT_THROW(ReadCheckedStreamLength(&blob, 1, u"TTestField.ReadFromStream"), EReadError);
  TStringStream fits(Hex("03 00 00 00 00 01 02"));
  EXPECT_EQ(ReadCheckedStreamLength(&fits, 1, u"TTestField.ReadFromStream"), 3);
}

// One case per type, and null, in both string formats.
TEST(FieldStream, ValuesByType) {
  struct Case { const char* what; TXKRFieldType type; TFakeField::TValue value; TXKRFieldFormat format; std::string bytes; };
  // Numbers are a 00 byte followed by the value, lowest byte first: -2 gives fe ff ff ff. A null
  // is the single byte 01. Unicode strings have no separate null byte, because their tag already
  // covers null and empty. Currency is stored as a count of ten-thousandths, so 1.5 is 15000, or
  // 98 3a. An unknown type is written in the ANSI form even when Unicode is requested.
  const Case cases[] = {
      {"integer 1", XKRftInteger, int32_t{1}, xkrffUnicode, Hex("00 01 00 00 00")},
      {"integer -2", XKRftInteger, int32_t{-2}, xkrffANSI, Hex("00 fe ff ff ff")},
      {"null integer", XKRftInteger, {}, xkrffUnicode, Hex("01")},
      {"int64", XKRftInt64, int64_t{0x0102030405060708}, xkrffUnicode, Hex("00 08 07 06 05 04 03 02 01")},
      {"float 1.5", XKRftFloat, 1.5, xkrffUnicode, Hex("00 00 00 00 00 00 00 f8 3f")},
      {"date-time 45000.75", XKRftDateTime, 45000.75, xkrffANSI, Hex("00 00 00 00 00 18 f9 e5 40")},
      {"currency 1.5", XKRftCurrency, Currency{15000}, xkrffUnicode, Hex("00 98 3a 00 00 00 00 00 00")},
      {"string, Unicode", XKRftString, String(u"abc"), xkrffUnicode, Hex("03 03 61 62 63")},
      {"empty string, Unicode", XKRftString, String(), xkrffUnicode, Hex("00")},
      {"null string", XKRftString, {}, xkrffUnicode, Hex("01")},
      {"string, ANSI", XKRftString, String(u"\u00e9\u20ac"), xkrffANSI, Hex("00 02 00 00 00 e9 80")},
      {"unknown type as ANSI string", XKRftUnknown, String(u"ab"), xkrffUnicode, Hex("00 02 00 00 00 61 62")},
      {"blob", XKRftBlob, RawByteString("\x01\x02", 2), xkrffUnicode, Hex("00 02 00 00 00 01 02")},
  };
  for (const auto& c : cases) {
    TFakeField field(u"F", c.type, c.value);
    EXPECT_EQ(ToHex(Written(field, c.format)), ToHex(c.bytes)) << c.what;
  }
  // The value 9 is not a type the writer handles. The stream must stay empty, so the refusal has
  // to come before the leading null byte is written; otherwise a reader would find half a field.
  TFakeField bad(u"F", static_cast<TXKRFieldType>(9), int32_t{1});
  TStringStream stream;
  EXPECT_THROW(bad.WriteToStream(&stream, xkrffUnicode, 0), EAssertionFailed);
  EXPECT_EQ(stream.Size(), 0);
}

// The writer's 32-bit limit: markers ship digests, other negatives empty blobs, positives a prefix.
TEST(FieldStream, BlobLimitsAndMarkers) {
  const RawByteString blob = "0123456789";
  TFakeField field(u"B", XKRftBlob, blob);
  const uint32_t crc = 0xA684C7C6;  // CRC-32 of "0123456789" (zlib.crc32)
  // The digest travels highest byte first, a6 84 c7 c6, while the length in front of it is lowest
  // byte first. The shifts build that order whatever the byte order of the machine.
  const std::string crcBE = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                             static_cast<char>(crc)};
  ASSERT_EQ(field.AsBlobCRC32(), crc);
  // For this 10-byte blob, a limit of 4 keeps "0123", a limit of 10 keeps everything, and 0 means
  // no limit. Under a marker the length describes the digest and not the blob: 4 for CRC-32, and
  // 32 (hex 20) for SHA3-256.
  EXPECT_EQ(ToHex(Written(field, xkrffUnicode, 4)), ToHex(Hex("00 04 00 00 00") + "0123"));
  EXPECT_EQ(ToHex(Written(field, xkrffUnicode, 10)), ToHex(Hex("00 0a 00 00 00") + blob));
  EXPECT_EQ(ToHex(Written(field, xkrffUnicode, 0)), ToHex(Hex("00 0a 00 00 00") + blob));
  EXPECT_EQ(ToHex(Written(field, xkrffUnicode, -1)), ToHex(Hex("00 00 00 00 00")));
  EXPECT_EQ(ToHex(Written(field, xkrffUnicode, -17972948)), ToHex(Hex("00 04 00 00 00") + crcBE));
  EXPECT_EQ(ToHex(Written(field, xkrffUnicode, -18000733)), ToHex(Hex("00 20 00 00 00") + SHA3_256(blob)));
}

// AsBlob honours the query's 64-bit markers only; a widened 32-bit marker is just negative.
TEST(FieldValues, AsBlobFollowsTheQueryMarker) {
  TFakeQuery q;
  const RawByteString blob = "0123456789";
  q.AddTestField(new TFakeField(u"B", XKRftBlob, blob));
  TXKRField* field = q.FieldByIndex(0);
  struct Case { const char* what; int64_t maxBlobSize; RawByteString expected; };
  // The two forms of a marker share their low 32 bits: 4294967296 - 17972948 = 4276994348. Sign
  // extension to 64 bits therefore yields a different number, and here a negative limit returns
  // the whole blob, where the stream writer would have sent an empty one.
  const Case cases[] = {
      {"no limit", 0, blob},
      {"64-bit CRC-32 marker", 4276994348, Hex("a6 84 c7 c6")},
      {"64-bit SHA3 marker", 4276966563, SHA3_256(blob)},
      {"widened 32-bit CRC-32 marker", -17972948, blob},
      {"widened 32-bit SHA3 marker", -18000733, blob},
  };
  for (const auto& c : cases) {
    // The limit changes after the field was added, so the field has to consult its query on each
    // read instead of keeping the value it saw first.
    q.SetMaxBlobSize(c.maxBlobSize);
    EXPECT_EQ(ToHex(field->AsBlob()), ToHex(c.expected)) << c.what;
  }
  // The writer's 0 limit ships AsBlob, so the query's marker applies there too.
  q.SetMaxBlobSize(MaxBlobSizeAsCRC32);
  EXPECT_EQ(ToHex(Written(*field)), ToHex(Hex("00 04 00 00 00 a6 84 c7 c6")));
}

TEST(FieldValues, DerivedAccessors) {
  // 100 bytes encode to 136 base64 characters. The line break after the first 76 leaves 60, so
  // there is exactly one break and none at the end. The size is asserted first because substr
  // throws when its start lies past the end.
  TFakeField blob(u"B", XKRftBlob, RandomBytes(100, 3));
  const String b64 = blob.AsBase64Blob();
  ASSERT_GT(b64.size(), 78u);
  EXPECT_EQ(b64.substr(76, 2), u"\r\n");
  EXPECT_EQ(b64.find(u"\r\n", 78), String::npos);
  EXPECT_EQ(blob.AsBlobSHA3().size(), 32u);

  struct Case { double value; int64_t unix; double date; double time; };
  // Day 25569 is 1 January 1970, so 25569.5 is 12 hours later, or 43200 seconds. 25568.5 is the
  // same distance before it and gives -43200, while its date and time parts stay 25568 and 0.5.
  // For the last row, 19431.75 days times 86400 is 1678903200.
  const Case cases[] = {
      {25569.5, 43200, 25569.0, 0.5},
      {25568.5, -43200, 25568.0, 0.5},
      {25569.0, 0, 25569.0, 0.0},
      {45000.75, 1678903200, 45000.0, 0.75},
  };
  for (const auto& c : cases) {
    TFakeField field(u"D", XKRftDateTime, c.value);
    EXPECT_EQ(field.AsUnixTime(), c.unix) << c.value;
    EXPECT_EQ(field.AsDate(), c.date) << c.value;
    EXPECT_EQ(field.AsTime(), c.time) << c.value;
  }
  TFakeField s(u"S", XKRftString, String(u"text"));
  String out;
  static_cast<TXKRField&>(s).AsString(out);
  EXPECT_EQ(out, u"text");
}

// A date-time whose count of seconds since 1970 has no 64-bit value is refused, not wrapped.
TEST(FieldValues, AsUnixTimeRefusesDatesPastItsRange) {
  // 1e20 days is about 8.6e24 seconds, far above the 64-bit maximum of about 9.2e18. NaN needs its
  // own case because every ordered comparison with it is false, so a test for "too small or too
  // large" alone would let it through.
  for (const double days : {1e20, -1e20, std::nan("")}) {
    TFakeField field(u"D", XKRftDateTime, days);
    try {
      field.AsUnixTime();
      ADD_FAILURE() << days << ": converted";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, u"Invalid date-time value in AsUnixTime") << days;
    }
  }
}

// A driver that supplies no accessor gets the refusal text naming its class and the type.
TEST(FieldValues, MissingAccessorsRefuse) {
  // This field reports a string type and is not null, so a refusal can come neither from a null
  // value nor from a failing type query.
  TBareField field;
  TXKRField& f = field;
  struct Case { const char16_t* word; std::function<void()> call; };
  // The last word of the message names the accessor that was finally reached. AsBlobCRC32
  // therefore reports Blob and AsUnixTime reports DateTime, as they are built on those reads.
  const Case cases[] = {
      {u"String", [&] { f.AsString(); }},     {u"Integer", [&] { f.AsInteger(); }},
      {u"Float", [&] { f.AsFloat(); }},       {u"DateTime", [&] { f.AsDateTime(); }},
      {u"Blob", [&] { f.AsBlobData(); }},     {u"Currency", [&] { f.AsCurrency(); }},
      {u"Int64", [&] { f.AsInt64(); }},       {u"Blob", [&] { f.AsBlobCRC32(); }},
      {u"DateTime", [&] { f.AsUnixTime(); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << ToUTF8(c.word);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, u"Cannot access TBareField as " + String(c.word));
    }
  }
  TStringStream stream;
  try {
    f.ReadFromStream(&stream);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"Unavailable");
  }
}

TEST(ParamValues, SettersOnTopOfTheAbstractOnes) {
  TFakeParam p(u"id");
  struct Case { const char* what; std::function<void()> set; const char16_t* call; TFakeField::TValue value; };
  // The date and time setters split 45000.75 into 45000.0 and 0.75 and pass both through
  // SetAsDateTime. AsDateTime turns 0.0 into a null. The 64-bit identifier is 1 shifted left by
  // 42, which has no 32-bit value, so a detour through the integer setter would lose it.
  const Case cases[] = {
      {"SetAsDate", [&] { p.SetAsDate(45000.75); }, u"SetAsDateTime", 45000.0},
      {"SetAsTime", [&] { p.SetAsTime(45000.75); }, u"SetAsDateTime", 0.75},
      {"AsDateTime 0 is null", [&] { p.AsDateTime(0.0); }, u"SetNull", {}},
      {"AsDateTime value", [&] { p.AsDateTime(1.5); }, u"SetAsDateTime", 1.5},
      {"AsInteger", [&] { p.AsInteger(4); }, u"SetAsInteger", int32_t{4}},
      {"AsCurrency", [&] { p.AsCurrency(Currency{15000}); }, u"SetAsCurrency", Currency{15000}},
      {"AsID64", [&] { p.AsID64(TID64::FromInt64(int64_t{1} << 42)); }, u"SetAsInt64", int64_t{1} << 42},
      {"Clear", [&] { p.Clear(); }, u"SetNull", {}},
  };
  for (const auto& c : cases) {
    // Neighbouring cases can expect the same setter name, so without this a call that recorded
    // nothing would pass on the name left by the case before.
    p.LastCall.clear();
    c.set();
    EXPECT_EQ(p.LastCall, c.call) << c.what;
    // Comparing variants checks the kind as well as the value: an int32_t 4 does not equal an
    // int64_t 4, so a setter that widened its argument would fail here.
    EXPECT_TRUE(p.LastValue == c.value) << c.what;
  }
  // Names match without regard to case but must match in full, so "id" equals "ID" and not "IDX".
  EXPECT_TRUE(p.SameParamName(u"ID"));
  EXPECT_FALSE(p.SameParamName(u"IDX"));
  EXPECT_EQ(p.GetStrDebugValue(), u"GetStrDebugValue not suppported by TFakeParam");
}

// SetAsField copies by the field's type; a 0.0 date-time stays a value, not a null.
TEST(ParamValues, SetAsFieldByType) {
  struct Case { const char* what; TXKRFieldType type; TFakeField::TValue value; const char16_t* call; };
  const Case cases[] = {
      {"null", XKRftInteger, {}, u"SetNull"},
      {"string", XKRftString, String(u"s"), u"SetAsString"},
      {"integer", XKRftInteger, int32_t{3}, u"SetAsInteger"},
      {"float", XKRftFloat, 2.5, u"SetAsFloat"},
      {"date-time 0", XKRftDateTime, 0.0, u"SetAsDateTime"},
      {"blob", XKRftBlob, RawByteString("xy"), u"SetAsBlob"},
      {"currency", XKRftCurrency, Currency{7}, u"SetAsCurrency"},
      {"int64", XKRftInt64, int64_t{1} << 40, u"SetAsInt64"},
  };
  for (const auto& c : cases) {
    TFakeField field(u"F", c.type, c.value);
    // A fresh parameter for each case keeps the recorded call and value of one type from
    // satisfying the next.
    TFakeParam p;
    p.AsField(&field);
    EXPECT_EQ(p.LastCall, c.call) << c.what;
    EXPECT_TRUE(p.LastValue == c.value) << c.what;
  }
  TFakeParam p;
  // Both refused fields hold a value, so the copy cannot end early in SetNull and has to look at
  // the type. The unknown type and the out-of-range 8 get different messages, which are searched
  // for as parts so that the assertion may add text around them.
  TFakeField unknown(u"F", XKRftUnknown, String(u"?"));
  try {
    p.SetAsField(&unknown);
    ADD_FAILURE();
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.Message.find(u"Type unknown in SetAsField"), String::npos);
  }
  TFakeField outside(u"F", static_cast<TXKRFieldType>(8), int32_t{1});
  try {
    p.SetAsField(&outside);
    ADD_FAILURE();
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.Message.find(u"Unsupported type in SetAsField"), String::npos);
  }
}

}  // namespace
}  // namespace vt::test
