// UHTMLTools: plain text to small HTML fragments and back. Captions of tree-view and grid cells may
// hold HTML, so the sorting code compares their plain text; the report preview saves a page as
// text through HTMLToText; the HTTP server's and the broker's status pages are wrapped into a
// complete UTF-8 page by WrapHTMLPage. Also the two persistent value classes THTMLFont and
// THTMLColors, registered by class name at start-up.
//
// Every function is reentrant. Malformed HTML never raises: it degrades as documented below.
#pragma once

#include "platform/rtl/Classes.h"
#include "platform/rtl/TypInfo.h"
#include "platform/rtl/Types.h"

namespace vt {

// The module's start-up step: registers THTMLFont and THTMLColors with the class registry.
void InitHTMLTools();
void FiniHTMLTools();

// The text with '<' and '>' written as "&lt;" and "&gt;" and its line breaks as "<br>" (followed
// by CR LF when lineBreakWithCRLF). A CR always breaks; an LF breaks only after ordinary
// characters, so CR LF gives one break and an LF right after LF, CR, '<' or '>' none. '&' and '"'
// are copied as they are.
String TextToHTML(StringView text, bool lineBreakWithCRLF);
// The same on Windows-1252 bytes.
RawByteString TextToHTMLAnsi(std::string_view text, bool lineBreakWithCRLF);

// A complete page around UTF-8 body bytes: the fixed head, a title element when the title is not
// empty (inserted as it is, not escaped), the body.
RawByteString WrapHTMLPage(std::string_view utf8Body, StringView title);
RawByteString WrapHTMLPageUnicode(StringView body, StringView title);

// HTMLToText when there is something to strip ('&', or '<' without keepTags); otherwise the text
// comes back as it was (moved, not copied).
String StripHTML(String html, bool keepTags);
RawByteString StripHTMLAnsi(std::string_view html, bool keepTags);

// Plain text of HTML: tags dropped (a space for each, CR LF for "br" and "p"), named character
// references decoded by the module's table of 104 names (case-sensitive; "lt" and "gt" are the
// single angle quotes U+2039 and U+203A). An unknown reference is dropped; a reference or a tag
// never closed swallows the rest of the text. With keepTags, '<' is copied like any character.
String HTMLToText(StringView html, bool keepTags);

// The character of a named reference of the table, or 0 when the name is not one of them.
Char HTMLCharacterReference(StringView name);

enum THTMLColor : uint8_t {
  hcDefault, hcBlack, hcGreen, hcSilver, hcLime, hcGray, hcOlive, hcWhite, hcYellow,
  hcMaroon, hcNavy, hcRed, hcBlue, hcPurple, hcTeal, hcFuchsia, hcAqua, hcLtGray
};

enum THTMLStyles : uint8_t {
  hsItalic, hsBold, hsUnderline, hsStrikeOut, hsSubscript, hsSuperscript, hsBig, hsSmall, hsTeleType
};
// A set of THTMLStyles: bit n stands for the style of ordinal n.
using THTMLStyle = uint16_t;
constexpr THTMLStyle HTMLStyleBit(THTMLStyles s) { return static_cast<THTMLStyle>(1u << s); }

// A font of HTML output: name, size (absolute or relative), base-font flag, colour and styles.
// Publishes Name, Size, Color, Style, AbsoluteSize (true when new) and BaseFont (false when new).
class THTMLFont : public TPersistent {
  VT_CLASS_PUBLISHED(THTMLFont, TPersistent)
 public:
  THTMLFont() = default;
  // From another THTMLFont: every field; any other source goes to the platform's assignment.
  void Assign(TPersistent* source) override;

  const String& Name() const { return FName; }
  void SetName(const String& v) { FName = v; }
  int32_t Size() const { return FSize; }
  void SetSize(int32_t v) { FSize = v; }
  THTMLColor Color() const { return FColor; }
  void SetColor(THTMLColor v) { FColor = v; }
  THTMLStyle Style() const { return FStyle; }
  void SetStyle(THTMLStyle v) { FStyle = v; }
  bool AbsoluteSize() const { return FAbsoluteSize; }
  void SetAbsoluteSize(bool v) { FAbsoluteSize = v; }
  bool BaseFont() const { return FBaseFont; }
  void SetBaseFont(bool v) { FBaseFont = v; }

 private:
  String FName;
  int32_t FSize = 0;
  bool FAbsoluteSize = true;
  bool FBaseFont = false;
  THTMLColor FColor = hcDefault;
  THTMLStyle FStyle = 0;
};

// The colours of an HTML page body: background, text and the three link states, and a
// background image. Publishes BgColor, Text, Link, VLink, ALink and Background.
class THTMLColors : public TPersistent {
  VT_CLASS_PUBLISHED(THTMLColors, TPersistent)
 public:
  THTMLColors() = default;
  // From another THTMLColors: the five colours and the background; otherwise the platform's.
  void Assign(TPersistent* source) override;

  THTMLColor BgColor() const { return FBgColor; }
  void SetBgColor(THTMLColor v) { FBgColor = v; }
  THTMLColor Text() const { return FText; }
  void SetText(THTMLColor v) { FText = v; }
  THTMLColor Link() const { return FLink; }
  void SetLink(THTMLColor v) { FLink = v; }
  THTMLColor VLink() const { return FVLink; }
  void SetVLink(THTMLColor v) { FVLink = v; }
  THTMLColor ALink() const { return FALink; }
  void SetALink(THTMLColor v) { FALink = v; }
  const String& Background() const { return FBackground; }
  void SetBackground(const String& v) { FBackground = v; }

 private:
  THTMLColor FBgColor = hcDefault;
  THTMLColor FText = hcDefault;
  THTMLColor FLink = hcDefault;
  THTMLColor FVLink = hcDefault;
  THTMLColor FALink = hcDefault;
  String FBackground;
};

}  // namespace vt
