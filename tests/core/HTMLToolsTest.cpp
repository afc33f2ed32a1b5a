// HTML text tools: the line-break rules of TextToHTML, the tag and reference rules of HTMLToText,
// the fixed page head, and the two persistent value classes.
#include <gtest/gtest.h>

#include <vector>

#include "Libraries/UHTMLTools.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/TypInfo.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

// CR always breaks, LF only after ordinary characters; only '<' and '>' are escaped.
TEST(TextToHTML, LineBreaksAndEscapes) {
  // The crlf field asks for a CR LF in the output after each <br>; it does not change where breaks
  // fall.
  struct Case { const char* what; String text; bool crlf; String html; };
  // In "a\n\nb" the first LF follows 'a' and breaks, while the second follows an LF and adds
  // nothing. In "a\r\n\r\nb" each CR breaks and each LF after it is silent, which makes two. A '>'
  // or the start of the text does not count as an ordinary character either, so an LF there is
  // lost.
  const Case cases[] = {
      {"tags and CR LF", u"a<b>\r\nc", false, u"a&lt;b&gt;<br>c"},
      {"CR LF after the break", u"a<b>\r\nc", true, u"a&lt;b&gt;<br>\r\nc"},
      {"LF LF gives one break", u"a\n\nb", false, u"a<br>b"},
      {"CR LF CR LF gives two", u"a\r\n\r\nb", false, u"a<br><br>b"},
      {"LF after '>' gives none", u"a>\nb", false, u"a&gt;b"},
      {"'&' and '\"' untouched", u"x & \"y\"", false, u"x & \"y\""},
      {"leading LF gives none", u"\nz", false, u"z"},
      {"empty", u"", false, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(TextToHTML(c.text, c.crlf), c.html) << c.what;
  // The ANSI variant passes the byte E9 through unchanged, and a CR at the very end still breaks.
  EXPECT_EQ(TextToHTMLAnsi("\xE9<\r", false), "\xE9&lt;<br>");
}

// Tags become a space (CR LF for br and p), named references decode case-sensitively, unknown
// ones vanish, and an unclosed reference swallows the rest (all as the tools define them).
TEST(HTMLToText, TagsAndReferences) {
  // With keepTags set, tags are copied as they stand but references are still decoded.
  struct Case { const char* what; String html; bool keepTags; String text; };
  // A tag's name is trimmed and compared without case, but as a whole: "< BR >" is a break, while
  // "br/" is a different name and becomes a space. Since &lt; and &gt; decode to U+2039 and
  // U+203A, text escaped by TextToHTML does not come back unchanged: "<b>" returns with angle
  // quotes. In "a & b" no ';' follows the '&', so everything from it on is dropped and "a "
  // remains.
  const Case cases[] = {
      {"br", u"a<br>b", false, u"a\r\nb"},
      {"each tag a space", u"a<b>x</b>", false, u"a x "},
      {"p with attributes", u"<P class=x>t", false, u"\r\nt"},
      {"BR trimmed", u"a< BR >b", false, u"a\r\nb"},
      {"br/ is not br", u"a<br/>b", false, u"a b"},
      {"accents", u"&eacute;t&eacute;", false, U("été")},
      {"lt and gt are angle quotes", u"&lt;b&gt;", false, u"\u2039b\u203A"},
      {"case matters", u"&Eacute;", false, U("É")},
      {"Eacute lower-case is another name", u"&EACUTE;x", false, u"x"},
      {"unknown name dropped", u"&zz;x", false, u"x"},
      {"unclosed reference swallows", u"a & b", false, u"a "},
      {"keepTags keeps tags", u"<b>&amp;</b>", true, u"<b>&</b>"},
      {"unclosed tag swallows", u"a<b", false, u"a"},
      {"table ends", u"&yuml;&nbsp;&euro;&oelig;&Yuml;&apos;&quot;", false,
       u"\u00FF\u00A0\u20AC\u0153\u0178'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLToText(c.html, c.keepTags), c.text) << c.what;
}

TEST(HTMLToText, TableHas104NamesInCodeOrder) {
  // U+00D7 and U+00F7 are the two signs standing among the accented letters, so a numbering that
  // skipped them would show here. THORN and thorn differ only in case and lie 0x20 apart.
  EXPECT_EQ(HTMLCharacterReference(u"iexcl"), 0xA1);
  EXPECT_EQ(HTMLCharacterReference(u"times"), 0xD7);
  EXPECT_EQ(HTMLCharacterReference(u"divide"), 0xF7);
  EXPECT_EQ(HTMLCharacterReference(u"THORN"), 0xDE);
  EXPECT_EQ(HTMLCharacterReference(u"thorn"), 0xFE);
  // Zero is the answer for a name the table does not hold, even one that HTML itself defines.
  EXPECT_EQ(HTMLCharacterReference(u"hellip"), 0);
}

TEST(StripHTML, LeavesPlainTextAlone) {
  // The lone '<' stays. HTMLToText without keepTags would drop everything from an unclosed '<'
  // onwards.
  EXPECT_EQ(StripHTML(u"a < b", true), u"a < b");
  EXPECT_EQ(StripHTML(u"plain", false), u"plain");
  EXPECT_EQ(StripHTML(u"a<i>b</i>", false), u"a b ");
  // The ANSI variant returns one byte for the accented letter, not its two UTF-8 bytes.
  EXPECT_EQ(StripHTMLAnsi("&eacute;<br>", false), "\xE9\r\n");
}

TEST(WrapHTMLPage, FixedHeadAndOptionalTitle) {
  // The expected head stops short of </head>, because an optional title goes in between.
  const std::string head =
      "<!DOCTYPE html><html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />";
  // An empty title leaves out the whole title element rather than writing an empty one.
  EXPECT_EQ(WrapHTMLPage("<p>x</p>", u""), head + "</head><body><p>x</p></body></html>");
  // The title is Unicode text and must come out as UTF-8, to agree with the charset the head
  // declares.
  EXPECT_EQ(WrapHTMLPage("b", U("Été")), head + "<title>\xC3\x89t\xC3\xA9</title></head><body>b</body></html>");
  // Here the body is Unicode text too and is encoded the same way: U+00E9 becomes C3 A9.
  EXPECT_EQ(WrapHTMLPageUnicode(U("é"), u"t"), head + "<title>t</title></head><body>\xC3\xA9</body></html>");
}

TEST(HTMLValueClasses, AssignCopiesAndRegistryKnowsThem) {
  THTMLFont a, b;
  a.SetName(u"Arial");
  a.SetSize(3);
  // Both flags are set against their starting values (AbsoluteSize is true and BaseFont false when
  // new), so an Assign that skipped either would be noticed.
  a.SetAbsoluteSize(false);
  a.SetBaseFont(true);
  a.SetColor(hcNavy);
  // Style is a set held as bits; two members show that the whole set is copied, not just one.
  a.SetStyle(HTMLStyleBit(hsBold) | HTMLStyleBit(hsTeleType));
  b.Assign(&a);
  EXPECT_EQ(b.Name(), u"Arial");
  EXPECT_EQ(b.Size(), 3);
  EXPECT_FALSE(b.AbsoluteSize());
  EXPECT_TRUE(b.BaseFont());
  EXPECT_EQ(b.Color(), hcNavy);
  EXPECT_EQ(b.Style(), HTMLStyleBit(hsBold) | HTMLStyleBit(hsTeleType));

  THTMLColors c, d;
  c.SetBgColor(hcWhite);
  c.SetText(hcBlack);
  c.SetLink(hcBlue);
  c.SetVLink(hcPurple);
  c.SetALink(hcRed);
  c.SetBackground(u"bg.png");
  d.Assign(&c);
  EXPECT_EQ(d.BgColor(), hcWhite);
  EXPECT_EQ(d.ALink(), hcRed);
  EXPECT_EQ(d.Background(), u"bg.png");

  // The two classes do not convert into each other, and Assign reports that by raising instead of
  // copying nothing.
  EXPECT_THROW(b.Assign(&c), EConvertError);
  EXPECT_EQ(GetClass(u"THTMLFont"), THTMLFont::StaticClass());
  EXPECT_EQ(GetClass(u"THTMLColors"), THTMLColors::StaticClass());
}

// Both classes publish their properties: each is found by name and reaches its field both ways.
TEST(HTMLValueClasses, PublishTheirProperties) {
  // Collects the names in the order GetPropList gives them. The vectors are compared element by
  // element, so reordering the published properties fails the test just as a missing one does.
  auto names = [](TClass c) {
    std::vector<String> list;
    for (const TPropInfo* p : GetPropList(c)) list.push_back(p->Name);
    return list;
  };
  EXPECT_EQ(names(THTMLFont::StaticClass()),
            (std::vector<String>{u"Name", u"Size", u"Color", u"Style", u"AbsoluteSize", u"BaseFont"}));
  EXPECT_EQ(names(THTMLColors::StaticClass()),
            (std::vector<String>{u"BgColor", u"Text", u"Link", u"VLink", u"ALink", u"Background"}));

  THTMLFont font;
  EXPECT_EQ(GetOrdProp(&font, GetPropInfo(&font, u"AbsoluteSize")), 1) << "true when new";
  EXPECT_EQ(GetOrdProp(&font, GetPropInfo(&font, u"BaseFont")), 0) << "false when new";
  // Values are written through the property information and read back through the plain getters,
  // so a property bound to the wrong field cannot confirm itself.
  SetStrProp(&font, GetPropInfo(&font, u"Name"), u"Arial");
  // Numbers, colours, sets and booleans all travel as ordinals; only strings need SetStrProp.
  SetOrdProp(&font, GetPropInfo(&font, u"Size"), 4);
  SetOrdProp(&font, GetPropInfo(&font, u"Color"), hcTeal);
  SetOrdProp(&font, GetPropInfo(&font, u"Style"), HTMLStyleBit(hsItalic) | HTMLStyleBit(hsSmall));
  SetOrdProp(&font, GetPropInfo(&font, u"AbsoluteSize"), 0);
  SetOrdProp(&font, GetPropInfo(&font, u"BaseFont"), 1);
  EXPECT_EQ(font.Name(), u"Arial");
  EXPECT_EQ(font.Size(), 4);
  EXPECT_EQ(font.Color(), hcTeal);
  EXPECT_EQ(font.Style(), HTMLStyleBit(hsItalic) | HTMLStyleBit(hsSmall));
  EXPECT_FALSE(font.AbsoluteSize());
  EXPECT_TRUE(font.BaseFont());
  // The kind tells a set from a plain number, which the ordinal access above does not reveal.
  EXPECT_EQ(GetPropInfo(&font, u"Style")->Kind, tkSet);
  EXPECT_EQ(GetStrProp(&font, GetPropInfo(&font, u"Name")), u"Arial");

  THTMLColors colors;
  // Pairs each property name with the getter that must show its write, called through a member
  // pointer. Background is a string and does not fit this table, so it is tested after the loop.
  const struct {
    const char16_t* name;
    THTMLColor (THTMLColors::*field)() const;
    THTMLColor value;
  } colorCases[] = {{u"BgColor", &THTMLColors::BgColor, hcWhite}, {u"Text", &THTMLColors::Text, hcBlack},
                    {u"Link", &THTMLColors::Link, hcBlue},       {u"VLink", &THTMLColors::VLink, hcPurple},
                    {u"ALink", &THTMLColors::ALink, hcRed}};
  for (const auto& c : colorCases) {
    SetOrdProp(&colors, GetPropInfo(&colors, c.name), c.value);
    EXPECT_EQ((colors.*c.field)(), c.value) << ToUTF8(c.name);
    // Reading by name as well covers the other direction, from field to property.
    EXPECT_EQ(GetOrdProp(&colors, GetPropInfo(&colors, c.name)), c.value) << ToUTF8(c.name);
  }
  SetStrProp(&colors, GetPropInfo(&colors, u"Background"), u"bg.png");
  EXPECT_EQ(colors.Background(), u"bg.png");
}

}  // namespace
}  // namespace vt
