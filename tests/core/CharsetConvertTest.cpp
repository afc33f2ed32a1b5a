// Charset names, encoding detection and decoding, and the content record's MIME rules. The
// comparison with python's codecs for every named charset is tests/xcheck/charsets.py.
#include <gtest/gtest.h>

#include "Libraries/UCharsetConvert.h"
#include "Libraries/UContentData.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"
#include "support/TestSupport.h"

using namespace vt;
using vt::test::Hex;

// Matching ignores case. After "windows-" the leading number is the code page, so "windows-1252x"
// still gives 1252, while a missing or oversized number gives -1. An ISO 8859 part number is added
// to 28590: part 15 gives 28605, and "iso-8859-" gives 28589, as if its part were -1. The dotted
// capital I (U+0130) must not fold to a plain "i", or the last name would match.
TEST(CharsetToCodePage, NamesAndPrefixes) {
  struct Case { const char16_t* name; int want; };
  const Case cases[] = {
      {u"UTF-8", 65001},       {u"us-ascii", 20127},      {u"Windows-1252", 1252},
      {u"windows-1251", 1251}, {u"windows-1252x", 1252},  {u"windows-", -1},
      {u"windows-x1", -1},     {u"windows--5", -5},       {u"windows-+5x", -1},
      {u"windows-99999999999", -1},
      {u"ISO-8859-1", 28591},  {u"iso-8859-15", 28605},   {u"iso8859-2", 28592},
      {u"iso-8859-", 28589},   {u"KOI8-R", 20866},        {u"gb2312", 936},
      {u"ISO-2022-JP", 932},   {u"utf-16", 1200},         {u"UTF-16LE", 1200},
      {u"utf-16be", 1201},     {u"utf-32", 12000},        {u"utf-32le", 12000},
      {u"UTF-32BE", 12001},    {u"latin1", -1},           {u"", -1},
      {u"utf8", -1},           {u"\u0130so-8859-1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CharsetToCodePage(c.name), c.want) << ToUTF8(c.name);
}

// A name that gives no usable code page falls back to ANSI, which these cases expect to behave as
// windows-1252: byte 80 becomes the euro sign U+20AC. "iso-8859-" takes that path too, because it
// maps to 28589, which is no real code page.
TEST(DecodeCharset, NamedAndFallbackCharsets) {
  struct Case { const char* what; RawByteString bytes; const char16_t* charset; String want; };
  // Inputs holding zero bytes pass their length, since a plain literal would stop at the first
  // zero. "iso-2022-jp" maps to 932 by name, yet its escape sequences must be interpreted here,
  // which plain 932 decoding would not do. In the UTF-32 cases, 3D D8 00 00 reads as D83D, a
  // surrogate and so no valid character, and becomes U+FFFD; 00 01 F6 00 reads as 1F600 and needs
  // two UTF-16 units.
  const Case cases[] = {
      {"utf-8", "\xC3\xA9t\xC3\xA9", u"utf-8", u"\u00E9t\u00E9"},
      {"no name: ANSI", "\x80\xE9", u"", u"\u20AC\u00E9"},
      {"unknown name: ANSI", "\x80\xE9", u"latin-9", u"\u20AC\u00E9"},
      {"us-ascii: ANSI", "\x80", u"us-ascii", u"\u20AC"},
      {"windows-1251", "\xC0\xE1", u"windows-1251", u"\u0410\u0431"},
      {"iso-8859-15 euro", "\xA4", u"iso-8859-15", u"\u20AC"},
      {"iso-8859-1", "\xA4\xE9", u"ISO-8859-1", u"\u00A4\u00E9"},
      {"koi8-r", "\xC1", u"koi8-r", u"\u0430"},
      {"gb2312 as code page 936", "\xC4\xE3\xBA\xC3", u"gb2312", u"\u4F60\u597D"},
      {"iso-2022-jp", "\x1B$B$\"\x1B(BA", u"iso-2022-jp", u"\u3042A"},
      {"utf-16le", RawByteString("A\0B\0", 4), u"utf-16", u"AB"},
      {"utf-16be, odd tail dropped", RawByteString("\0A\0B\0", 5), u"utf-16be", u"AB"},
      {"utf-32le, a surrogate value", RawByteString("\x3D\xD8\0\0A\0\0\0", 8), u"utf-32", u"\uFFFDA"},
      {"utf-32be above U+FFFF", RawByteString("\0\x01\xF6\x00", 4), u"utf-32be", u"\U0001F600"},
      {"unsupported code page: ANSI", "\x80", u"windows-7", u"\u20AC"},
      {"missing code page: ANSI", "\x80", u"iso-8859-", u"\u20AC"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeCharset(c.bytes, c.charset), c.want) << c.what;
}

// Each input ends in the middle of a character or escape sequence, the point where a decoder could
// read on past the end.
TEST(DecodeCodePage, TruncatedAndInvalidInputStaysInBounds) {
  struct Case { const char* what; RawByteString bytes; int codePage; };
  const Case cases[] = {
      {"lead byte at the end, 932", "a\x82", 932},
      {"lead byte at the end, 936", "a\xC4", 936},
      {"cut escape, iso-2022-jp", "\x1B$", 50220},
      {"cut 4-byte sequence, gb18030", "\x81\x30", 54936},
      {"cut utf-8", "a\xE2\x82", 65001},
      {"three bytes of utf-32", "abc", 12000},
      {"one byte of utf-16", "a", 1201},
  };
  for (const auto& c : cases) {
    const String text = DecodeCodePage(c.bytes, c.codePage);
    EXPECT_FALSE(text.empty()) << c.what;  // the ANSI fallback when nothing decodes
    // Counted in UTF-16 units, the output may not outgrow the input: "abc" holds no whole UTF-32
    // unit and may give at most three characters.
    EXPECT_LE(text.size(), c.bytes.size()) << c.what;
  }
  // Empty input stays out of the loop because it must give empty text, which the loop rejects.
  EXPECT_EQ(DecodeCodePage("", 932), u"");
  // The two bytes left of the cut sequence collapse into one U+FFFD, not one for each byte.
  EXPECT_EQ(DecodeCodePage("a\xE2\x82", 65001), u"a\uFFFD");
}

// The order of the checks matters: FF FE 00 00 also begins with the UTF-16 mark FF FE, so the
// four-byte mark has to win. Without a mark, the positions of the zero bytes decide, but two bytes
// such as 41 00 are too few and stay unknown.
TEST(DetectStringEncoding, MarksAndPatterns) {
  struct Case { const char* what; RawByteString bytes; TStringEncodingType type; int bytesPerChar; bool bigEndian; const char16_t* charset; size_t bom; String text; };
  const Case cases[] = {
      {"utf-8 mark", Hex("EF BB BF 41"), setUnicode, 1, false, u"utf-8", 3, u"A"},
      {"utf-32le mark", Hex("FF FE 00 00 41 00 00 00"), setUnicode, 4, false, u"utf-32", 4, u"A"},
      {"utf-32be mark", Hex("00 00 FE FF 00 00 00 41"), setUnicode, 4, true, u"utf-32", 4, u"A"},
      {"utf-16le mark", Hex("FF FE 41 00"), setUnicode, 2, false, u"utf-16", 2, u"A"},
      {"utf-16be mark", Hex("FE FF 00 41 00"), setUnicode, 2, true, u"utf-16", 2, u"A"},
      {"utf-16le mark alone, 2 bytes", Hex("FF FE"), setUnicode, 2, false, u"utf-16", 2, u""},
      {"utf-32le pattern", Hex("41 00 00 00 42 00 00 00"), setUnicode, 4, false, u"utf-32", 0, u"AB"},
      {"utf-32be pattern", Hex("00 00 00 41 00 00 00 42"), setUnicode, 4, true, u"utf-32", 0, u"AB"},
      {"utf-16le pattern", Hex("41 00 42 00"), setUnicode, 2, false, u"utf-16", 0, u"AB"},
      {"utf-16be pattern", Hex("00 41 00 42"), setUnicode, 2, true, u"utf-16", 0, u"AB"},
      {"utf-16le pattern, 7 bytes", Hex("41 00 42 00 43 00 44"), setUnicode, 2, false, u"utf-16", 0, u"ABC"},
      {"no pattern", Hex("41 42 43 44"), setUnknown, 1, false, u"", 0, u"ABCD"},
      {"zero but no pattern", Hex("00 00 41 42"), setUnknown, 1, false, u"", 0, String(u"\0\0AB", 4)},
      {"short", Hex("41 00"), setUnknown, 1, false, u"", 0, String(u"A\0", 2)},
  };
  for (const auto& c : cases) {
    const TStringEncoding e = DetectStringEncoding(c.bytes);
    EXPECT_EQ(e.Encoding, c.type) << c.what;
    EXPECT_EQ(e.BytesPerChar, c.bytesPerChar) << c.what;
    // The charset name is the same for both byte orders, so this flag is what tells them apart;
    // CharsetToCodePage alone would turn "utf-16" into the little-endian 1200.
    EXPECT_EQ(e.BigEndian, c.bigEndian) << c.what;
    EXPECT_EQ(e.Charset, c.charset) << c.what;
    // The record keeps the mark's own bytes, so the expected value is a prefix of the input, empty
    // when the count is 0.
    EXPECT_EQ(e.BOM, c.bytes.substr(0, c.bom)) << c.what;
    // The decoded text leaves the mark out. Passing true keeps unknown bytes one to one, so zeros
    // survive as characters.
    EXPECT_EQ(BytesToStringAutoDetect(c.bytes, true), c.text) << c.what;
  }
}

// A declared name counts only in the expected place: for XML in double quotes before the
// declaration closes, for HTML inside a closed head. The last case has its first '<' as the
// eleventh byte, just past the searched start. The declaration itself remains in the text. Bytes
// above 7F show which decoding ran: C0 gives U+0410 under windows-1251 but U+00C0 when the charset
// is unknown.
TEST(DetectStringEncoding, XmlAndHtmlDeclarations) {
  struct Case { const char* what; RawByteString bytes; TStringEncodingType type; const char16_t* charset; String text; };
  const Case cases[] = {
      {"xml, double quotes", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9\x80</a>", setCharset, u"ISO-8859-1",
       u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\u00E9\u0080</a>"},
      {"xml, single quotes", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\x80</a>", setUnknown, u"",
       u"<?xml version='1.0' encoding='ISO-8859-1'?><a>\u0080</a>"},
      {"xml, utf-8 in capitals", "<?xml ENCODING=\"UTF-8\"?>\xC3\xA9", setUnicode, u"UTF-8", u"<?xml ENCODING=\"UTF-8\"?>\u00E9"},
      {"xml, value after the declaration", "<?xml version=\"1.0\"?><a encoding=\"koi8-r\"/>", setUnknown, u"",
       u"<?xml version=\"1.0\"?><a encoding=\"koi8-r\"/>"},
      {"xml without its space", "<?xml?><x encoding=\"koi8-r\">", setUnknown, u"", u"<?xml?><x encoding=\"koi8-r\">"},
      {"xml, unclosed value", "<?xml encoding=\"koi8-r>", setUnknown, u"", u"<?xml encoding=\"koi8-r>"},
      {"html content attribute", "<html><HEAD><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\"></head>\xC0",
       setCharset, u"windows-1251",
       u"<html><HEAD><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\"></head>\u0410"},
      {"html short meta", "<html><head><meta charset=\"windows-1251\"></head>\xC0", setUnknown, u"",
       u"<html><head><meta charset=\"windows-1251\"></head>\u00C0"},
      {"html charset after the head", "<html><head></head><body>charset=koi8-r\"</body>", setUnknown, u"",
       u"<html><head></head><body>charset=koi8-r\"</body>"},
      {"html head never closed", "<html><head>charset=koi8-r\"", setUnknown, u"", u"<html><head>charset=koi8-r\""},
      {"no '<' in the first 10 bytes", "0123456789<head>charset=koi8-r\"</head>", setUnknown, u"",
       u"0123456789<head>charset=koi8-r\"</head>"},
  };
  for (const auto& c : cases) {
    const TStringEncoding e = DetectStringEncoding(c.bytes);
    EXPECT_EQ(e.Encoding, c.type) << c.what;
    // The name keeps the spelling of the document, so "UTF-8" stays in capitals, unlike the
    // lower-case names reported for marks.
    EXPECT_EQ(e.Charset, c.charset) << c.what;
    EXPECT_EQ(BytesToStringAutoDetect(c.bytes, true), c.text) << c.what;
  }
}

// The last argument picks the fallback for unknown bytes: true maps each byte to the character of
// the same value, false uses ANSI. E9 is the same either way; 80 tells them apart, as U+0080 or
// U+20AC.
TEST(DecodeWithEncoding, UnknownBytesFollowTheFallback) {
  const TStringEncoding unknown;
  EXPECT_EQ(DecodeWithEncoding("\xE9\x80", unknown, true), u"\u00E9\u0080");
  EXPECT_EQ(DecodeWithEncoding("\xE9\x80", unknown, false), u"\u00E9\u20AC");
  // A mark longer than the bytes (a hand-made record) is cut to them.
  TStringEncoding e{2, setUnicode, "\xFF\xFE\xFF\xFE", false, u"utf-16"};
  EXPECT_EQ(DecodeWithEncoding("\xFF\xFE", e, false), u"");
  // Detection yields widths of 1, 2 or 4; a Unicode record with another width must raise an
  // assertion instead of being decoded.
  e.BytesPerChar = 3;
  EXPECT_THROW(DecodeWithEncoding("abc", e, false), EAssertionFailed);
}

// Only the low byte of each character is kept on the way back, so U+20AC becomes AC. The round
// trip is lossless only up to U+00FF.
TEST(RawBytes, OneBytePerCharacter) {
  EXPECT_EQ(RawBytesToString(RawByteString("\x00\xE9\xFF", 3)), String(u"\0\u00E9\u00FF", 3));
  EXPECT_EQ(StringToRawBytes(u"A\u00E9\u20AC"), "A\xE9\xAC");
}

// The charset suffix is added only when the stored bytes include one above 7F; pure ASCII gets the
// bare type. SetText takes the subtype and encodes to UTF-8, whereas SetHTML is given bytes and
// stores them unchanged.
TEST(TContentData, MimeTypesFollowTheBytes) {
  TContentData c;
  c.SetPlainText(u"abc");
  EXPECT_EQ(c.MimeType, "text/plain");
  EXPECT_EQ(c.Data, "abc");
  c.SetText(u"plain", u"\u00E9");
  EXPECT_EQ(c.MimeType, "text/plain; charset=utf-8");
  EXPECT_EQ(c.Data, "\xC3\xA9");
  // Size counts bytes, so the single character U+00E9 counts as 2.
  EXPECT_EQ(c.Size(), 2);
  c.SetText(u"css", u"a{}");
  EXPECT_EQ(c.MimeType, "text/css");
  c.SetHTML("<b>x</b>");
  EXPECT_EQ(c.MimeType, "text/html");
  c.SetHTML("<b>\xC3\xA9</b>");
  EXPECT_EQ(c.MimeType, "text/html; charset=utf-8");
  // Taken before Clear to show that the copy keeps its own data.
  const TContentData copy = c;
  c.Clear();
  EXPECT_EQ(c.Size(), 0);
  EXPECT_TRUE(c.MimeType.empty());
  EXPECT_EQ(copy.Data, "<b>\xC3\xA9</b>");
  EXPECT_TRUE(TContentData::IsASCIIRaw(""));
  EXPECT_FALSE(TContentData::IsASCIIRaw("a\x80"));
}

// UTF-8 is chosen by a charset at the very end of the MIME type or by a leading mark with data
// after it; otherwise the bytes are read as ANSI. In the last case a parameter follows the
// charset, so E9 decodes as ANSI to U+00E9; as UTF-8 it would be an invalid sequence.
TEST(TContentData, AsStringPicksTheDecoding) {
  struct Case { const char* what; RawByteString mime, data; String want; };
  const Case cases[] = {
      {"charset=utf-8", "text/plain; charset=utf-8", "\xC3\xA9", u"\u00E9"},
      {"charset=UTF8", "text/plain; Charset=UTF8", "\xC3\xA9", u"\u00E9"},
      {"mark and more", "application/json", "\xEF\xBB\xBF\xC3\xA9", u"\u00E9"},
      {"mark alone: ANSI", "application/json", "\xEF\xBB\xBF", u"\u00EF\u00BB\u00BF"},
      {"no charset: ANSI", "text/plain", "\xC3\xA9\x80", u"\u00C3\u00A9\u20AC"},
      {"charset not at the end", "text/plain; charset=utf-8; x=y", "\xE9", u"\u00E9"},
  };
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  for (const auto& c : cases) EXPECT_EQ((TContentData{c.mime, c.data}).AsString(), c.want) << c.what;
}

// Random bytes through detection and every decoder: results only, never a read past the input
// (this test matters most under VT_SANITIZE=address).
TEST(BytesToStringAutoDetect, RandomBytesStayInBounds) {
  const int codePages[] = {65001, 1200, 1201, 12000, 12001, 932, 936, 949, 950, 50220, 54936, 65000, 28591, 20866};
  for (uint32_t seed = 0; seed < 400; ++seed) {
    // Lengths run from 0 to 22, which covers empty input and tails cut at different points of a
    // multi-byte unit.
    RawByteString bytes = vt::test::RandomBytes(seed % 23, seed);
    // The unfinished declarations lead detection into its name search with random bytes where the
    // value should be. Seeds divisible by 35 get both, with the head in front.
    if (seed % 5 == 0) bytes.insert(0, "<?xml encoding=\"");
    if (seed % 7 == 0) bytes.insert(0, "<head>charset=");
    const String text = BytesToStringAutoDetect(bytes, seed % 2 == 0);
    EXPECT_LE(text.size(), bytes.size());
    const String decoded = DecodeCodePage(bytes, codePages[seed % std::size(codePages)]);
    // The bound is looser than for detection: 10 bytes may give up to 20 UTF-16 units.
    EXPECT_LE(decoded.size(), 2 * bytes.size());
  }
}
