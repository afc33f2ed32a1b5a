// UHTMLTools: see the header. The converters scan their input once; runs of ordinary characters
// are copied in one piece into a block string stream when the run ends.
#include "Libraries/UHTMLTools.h"

#include "Libraries/UStreams.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS_CREATE_PUBLISHED(THTMLFont, TPersistent)
VT_IMPLEMENT_CLASS_CREATE_PUBLISHED(THTMLColors, TPersistent)

const TPropertyTable* THTMLFont::PublishedProperties() {
  // The table is a function-local static: built on the first call, then shared by every later one,
  // so the returned pointer stays valid. Each entry pairs a name with a getter and a setter, so
  // writes through the table run the setters, whereas Assign copies the fields directly.
  static const TPropertyTable table = TPropertyTable::Of<THTMLFont>([](auto& p) {
    p.Text(u"Name", &THTMLFont::Name, &THTMLFont::SetName);
    p.Integer(u"Size", &THTMLFont::Size, &THTMLFont::SetSize);
    p.Enumeration(u"Color", &THTMLFont::Color, &THTMLFont::SetColor);
    p.Set(u"Style", &THTMLFont::Style, &THTMLFont::SetStyle);
    p.Enumeration(u"AbsoluteSize", &THTMLFont::AbsoluteSize, &THTMLFont::SetAbsoluteSize);
    p.Enumeration(u"BaseFont", &THTMLFont::BaseFont, &THTMLFont::SetBaseFont);
  });
  return &table;
}

const TPropertyTable* THTMLColors::PublishedProperties() {
  static const TPropertyTable table = TPropertyTable::Of<THTMLColors>([](auto& p) {
    p.Enumeration(u"BgColor", &THTMLColors::BgColor, &THTMLColors::SetBgColor);
    p.Enumeration(u"Text", &THTMLColors::Text, &THTMLColors::SetText);
    p.Enumeration(u"Link", &THTMLColors::Link, &THTMLColors::SetLink);
    p.Enumeration(u"VLink", &THTMLColors::VLink, &THTMLColors::SetVLink);
    p.Enumeration(u"ALink", &THTMLColors::ALink, &THTMLColors::SetALink);
    p.Text(u"Background", &THTMLColors::Background, &THTMLColors::SetBackground);
  });
  return &table;
}

namespace {

// Name is spelled without the '&' and ';'. Value is a single UTF-16 unit, so only characters up to
// U+FFFF fit, and 0 must not be used because HTMLCharacterReference returns it for "not found".
struct TNamedReference {
  const char16_t* Name;
  Char Value;
};

// Looked up in this order. "lt" and "gt" are the single angle quotation marks on purpose: a
// decoded caption must not turn into markup again.
const TNamedReference kNamedReferences[] = {
    {u"apos", u'\''}, {u"quot", u'"'}, {u"amp", u'&'}, {u"euro", 0x20AC}, {u"lt", 0x2039},
    {u"gt", 0x203A}, {u"oelig", 0x0153}, {u"Yuml", 0x0178},
    // U+00A0 .. U+00FF in code order.
    {u"nbsp", 0xA0}, {u"iexcl", 0xA1}, {u"cent", 0xA2}, {u"pound", 0xA3}, {u"curren", 0xA4},
    {u"yen", 0xA5}, {u"brvbar", 0xA6}, {u"sect", 0xA7}, {u"uml", 0xA8}, {u"copy", 0xA9},
    {u"ordf", 0xAA}, {u"laquo", 0xAB}, {u"not", 0xAC}, {u"shy", 0xAD}, {u"reg", 0xAE},
    {u"macr", 0xAF}, {u"deg", 0xB0}, {u"plusmn", 0xB1}, {u"sup2", 0xB2}, {u"sup3", 0xB3},
    {u"acute", 0xB4}, {u"micro", 0xB5}, {u"para", 0xB6}, {u"middot", 0xB7}, {u"cedil", 0xB8},
    {u"sup1", 0xB9}, {u"ordm", 0xBA}, {u"raquo", 0xBB}, {u"frac14", 0xBC}, {u"frac12", 0xBD},
    {u"frac34", 0xBE}, {u"iquest", 0xBF}, {u"Agrave", 0xC0}, {u"Aacute", 0xC1}, {u"Acirc", 0xC2},
    {u"Atilde", 0xC3}, {u"Auml", 0xC4}, {u"Aring", 0xC5}, {u"AElig", 0xC6}, {u"Ccedil", 0xC7},
    {u"Egrave", 0xC8}, {u"Eacute", 0xC9}, {u"Ecirc", 0xCA}, {u"Euml", 0xCB}, {u"Igrave", 0xCC},
    {u"Iacute", 0xCD}, {u"Icirc", 0xCE}, {u"Iuml", 0xCF}, {u"ETH", 0xD0}, {u"Ntilde", 0xD1},
    {u"Ograve", 0xD2}, {u"Oacute", 0xD3}, {u"Ocirc", 0xD4}, {u"Otilde", 0xD5}, {u"Ouml", 0xD6},
    {u"times", 0xD7}, {u"Oslash", 0xD8}, {u"Ugrave", 0xD9}, {u"Uacute", 0xDA}, {u"Ucirc", 0xDB},
    {u"Uuml", 0xDC}, {u"Yacute", 0xDD}, {u"THORN", 0xDE}, {u"szlig", 0xDF}, {u"agrave", 0xE0},
    {u"aacute", 0xE1}, {u"acirc", 0xE2}, {u"atilde", 0xE3}, {u"auml", 0xE4}, {u"aring", 0xE5},
    {u"aelig", 0xE6}, {u"ccedil", 0xE7}, {u"egrave", 0xE8}, {u"eacute", 0xE9}, {u"ecirc", 0xEA},
    {u"euml", 0xEB}, {u"igrave", 0xEC}, {u"iacute", 0xED}, {u"icirc", 0xEE}, {u"iuml", 0xEF},
    {u"eth", 0xF0}, {u"ntilde", 0xF1}, {u"ograve", 0xF2}, {u"oacute", 0xF3}, {u"ocirc", 0xF4},
    {u"otilde", 0xF5}, {u"ouml", 0xF6}, {u"divide", 0xF7}, {u"oslash", 0xF8}, {u"ugrave", 0xF9},
    {u"uacute", 0xFA}, {u"ucirc", 0xFB}, {u"uuml", 0xFC}, {u"yacute", 0xFD}, {u"thorn", 0xFE},
    {u"yuml", 0xFF},
};
// 8 entries outside Latin-1 order plus the 96 of U+00A0 to U+00FF; an entry lost or added by
// accident stops the build.
static_assert(std::size(kNamedReferences) == 104);

// Deliberately ends inside the open head element: WrapHTMLPage adds the optional title and closes
// it. The declared charset is why the body and title must be UTF-8 bytes.
constexpr const char kPageHead[] =
    "<!DOCTYPE html><html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />";

// Expects the bare tag name, already trimmed and cut at the first space. Or-ing with 0x20 folds
// ASCII capitals, so 'B' (0x42) compares as 'b' (0x62). Closing tags keep their slash and do not
// match: "/p" has two characters but is not "br".
bool IsLineBreakTag(StringView tag) {
  return (tag.size() == 2 && (tag[0] | 0x20) == u'b' && (tag[1] | 0x20) == u'r') ||
         (tag.size() == 1 && (tag[0] | 0x20) == u'p');
}

}  // namespace

void InitHTMLTools() { RegisterClasses({THTMLFont::StaticClass(), THTMLColors::StaticClass()}); }

// Unregisters in the reverse of the order in InitHTMLTools.
void FiniHTMLTools() {
  UnRegisterClass(THTMLColors::StaticClass());
  UnRegisterClass(THTMLFont::StaticClass());
}

// A linear, case-sensitive search: "Auml" and "auml" are different characters. An unknown name
// gives 0, and so does a numeric reference such as "#39", since the table holds names only.
Char HTMLCharacterReference(StringView name) {
  for (const auto& ref : kNamedReferences)
    if (name == ref.Name) return ref.Value;
  return 0;
}

// Keeps runStart at the first character not yet written. A character that needs replacing first
// flushes the run before it, then writes its substitute; everything else just lengthens the run.
// For example, "a<b" is written as "a", "&lt;" and "b".
String TextToHTML(StringView text, bool lineBreakWithCRLF) {
  TBlockStringStream out;
  const StringView lineBreak = lineBreakWithCRLF ? StringView(u"<br>\r\n") : StringView(u"<br>");
  size_t runStart = 0;
  auto flush = [&](size_t end) {
    // Empty runs are skipped, as happens when two replaced characters stand side by side.
    if (end > runStart) out.WriteString(text.substr(runStart, end - runStart));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const Char c = text[i];
    switch (c) {
      case u'\r':
        flush(i);
        out.WriteString(lineBreak);
        break;
      case u'\n':
        // A line feed makes a break only when it ends a non-empty run. After a carriage return the
        // run is empty, so "a\r\nb" gets one break from the CR and none from the LF.
        if (i > runStart) {
          flush(i);
          out.WriteString(lineBreak);
        }
        break;
      case u'<':
        flush(i);
        out.WriteString(u"&lt;");
        break;
      case u'>':
        flush(i);
        out.WriteString(u"&gt;");
        break;
      default:
        // Continues the for loop, bypassing the runStart update below; a plain break here would
        // drop every ordinary character.
        continue;
    }
    runStart = i + 1;
  }
  // Writes the tail after the last replaced character, or the whole text when nothing was
  // replaced.
  flush(text.size());
  return out.ToString();
}

RawByteString TextToHTMLAnsi(std::string_view text, bool lineBreakWithCRLF) {
  return StringToAnsi(TextToHTML(AnsiToString(text), lineBreakWithCRLF));
}

// The body is inserted as it stands, so it has to be markup already encoded as UTF-8. An empty
// title leaves the title element out altogether.
RawByteString WrapHTMLPage(std::string_view utf8Body, StringView title) {
  RawByteString page = kPageHead;
  if (!title.empty()) {
    page += "<title>";
    page += UTF8Encode(title);
    page += "</title>";
  }
  page += "</head><body>";
  page += utf8Body;
  page += "</body></html>";
  return page;
}

RawByteString WrapHTMLPageUnicode(StringView body, StringView title) {
  return WrapHTMLPage(UTF8Encode(body), title);
}

// Taking html by value lets text without markup be returned by move instead of being copied. With
// keepTags a '<' counts as ordinary text, so only an '&' calls for conversion.
String StripHTML(String html, bool keepTags) {
  const bool hasMarkup = html.find(u'&') != String::npos || (!keepTags && html.find(u'<') != String::npos);
  if (!hasMarkup) return html;
  return HTMLToText(html, keepTags);
}

RawByteString StripHTMLAnsi(std::string_view html, bool keepTags) {
  return StringToAnsi(StripHTML(AnsiToString(html), keepTags));
}

// A three-state scan: text is copied at once, while a tag or reference is only delimited by
// markStart and resolved when its '>' or ';' arrives. For example, "a<br>b&amp;c" gives "a", CR
// LF, "b&c".
String HTMLToText(StringView html, bool keepTags) {
  if (html.find(u'&') == StringView::npos && (keepTags || html.find(u'<') == StringView::npos))
    return String(html);
  enum { sText, sTag, sReference } state = sText;
  String out;
  // One reservation is enough, since no replacement is longer than its source: the shortest
  // line-break tag, "<p>", has three characters and yields two, and a reference yields at most
  // one.
  out.reserve(html.size());
  size_t markStart = 0;  // first character after the '<' or the '&'
  for (size_t i = 0; i < html.size(); ++i) {
    const Char c = html[i];
    switch (state) {
      case sText:
        if (c == u'&') {
          state = sReference;
          markStart = i + 1;
        } else if (c == u'<' && !keepTags) {
          state = sTag;
          markStart = i + 1;
        } else {
          out += c;
        }
        break;
      case sReference:
        if (c == u';') {
          // An unknown reference decodes to 0 and adds nothing, so "a&foo;b" becomes "ab".
          if (const Char decoded = HTMLCharacterReference(html.substr(markStart, i - markStart))) out += decoded;
          state = sText;
        }
        break;
      case sTag:
        if (c == u'>') {
          const String tag = Trim(html.substr(markStart, i - markStart));
          const size_t space = tag.find(u' ');
          // Cutting at the first space drops attributes and a spaced slash: "<br />" is trimmed to
          // "br /", cut to "br" and gives CR LF. Without a space, find returns npos and substr
          // keeps the whole tag. Any other tag leaves one space, so the words on either side of it
          // stay apart.
          out += IsLineBreakTag(StringView(tag).substr(0, space)) ? StringView(u"\r\n") : StringView(u" ");
          state = sText;
        }
        break;
    }
  }
  return out;
}

// Copies field by field without calling the setters. A field added to the class must be added here
// too, or assigned copies will silently keep their old value. A null source or one of another
// class fails the cast and is left to TPersistent::Assign.
void THTMLFont::Assign(TPersistent* source) {
  if (auto* font = dynamic_cast<THTMLFont*>(source)) {
    FName = font->FName;
    FSize = font->FSize;
    FAbsoluteSize = font->FAbsoluteSize;
    FBaseFont = font->FBaseFont;
    FColor = font->FColor;
    FStyle = font->FStyle;
    return;
  }
  TPersistent::Assign(source);
}

// Works as THTMLFont::Assign does; the six fields here match the six entries of the published
// table, and the two lists have to be extended together.
void THTMLColors::Assign(TPersistent* source) {
  if (auto* colors = dynamic_cast<THTMLColors*>(source)) {
    FBgColor = colors->FBgColor;
    FText = colors->FText;
    FLink = colors->FLink;
    FVLink = colors->FVLink;
    FALink = colors->FALink;
    FBackground = colors->FBackground;
    return;
  }
  TPersistent::Assign(source);
}

}  // namespace vt
