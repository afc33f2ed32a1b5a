// UXMLHierarchicalWriter: XML names and the entity decoder.
#include "Libraries/UXMLHierarchicalWriter.h"

#include <array>

namespace vt {

// Turns arbitrary text into XML names and turns entity references back into characters. Names go
// one character at a time through a lookup table built at compile time, then get their first
// characters and colons repaired; the writer's two overrides only forward to these functions. The
// decoder works in one pass from left to right and shares no changing state with the name code.
// WriteDecodedText in the DOM also relies on it for numeric references, comparing the result with
// its input to see whether anything was replaced.
VT_IMPLEMENT_CLASS_CREATE(TXMLHierarchicalWriter, TStringsHierarchicalWriter)

namespace {

// The replacement of each low byte in an element name.
constexpr std::array<Char, 256> BuildXMLNameTable() {
  std::array<Char, 256> t{};
  // The fill comes first so that positions not assigned below, such as 0xD7 and 0xF7, keep '_'.
  for (auto& c : t) c = u'_';
  t[u'-'] = u'-';
  t[u'.'] = u'.';
  t[u':'] = u':';
  for (int c = u'0'; c <= u'9'; ++c) t[c] = static_cast<Char>(c);
  for (int c = u'A'; c <= u'Z'; ++c) t[c] = static_cast<Char>(c);
  for (int c = u'a'; c <= u'z'; ++c) t[c] = static_cast<Char>(c);
  t[0x80] = u'E';
  t[0x8A] = u'S';
  t[0x8E] = u'Z';
  t[0x9A] = u's';
  t[0x9E] = u'z';
  t[0x9F] = u'Y';
  auto fill = [&t](int from, int to, Char c) {
    for (int i = from; i <= to; ++i) t[i] = c;
  };
  fill(0xC0, 0xC6, u'A');
  t[0xC7] = u'C';
  fill(0xC8, 0xCB, u'E');
  fill(0xCC, 0xCF, u'I');
  t[0xD0] = u'D';
  t[0xD1] = u'N';
  fill(0xD2, 0xD6, u'O');
  t[0xD8] = u'0';
  fill(0xD9, 0xDC, u'U');
  t[0xDD] = u'Y';
  t[0xDF] = u'B';
  fill(0xE0, 0xE6, u'a');
  t[0xE7] = u'c';
  fill(0xE8, 0xEB, u'e');
  fill(0xEC, 0xEF, u'i');
  t[0xF0] = u'o';
  t[0xF1] = u'n';
  fill(0xF2, 0xF6, u'o');
  t[0xF8] = u'0';
  fill(0xF9, 0xFC, u'u');
  t[0xFD] = u'y';
  t[0xFE] = u'b';
  t[0xFF] = u'y';
  return t;
}

constexpr std::array<Char, 256> kXMLNameTable = BuildXMLNameTable();

Char AsciiLower(Char c) { return c >= u'A' && c <= u'Z' ? static_cast<Char>(c + 32) : c; }

bool SameTextAscii(StringView a, StringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// The value of a character reference's digits ("65" or, with hex, "41"); 0 when the digits are
// missing, invalid or beyond U+10FFFF.
uint32_t ReferenceNumber(StringView digits, bool hex) {
  if (digits.empty()) return 0;
  uint32_t value = 0;
  for (Char c : digits) {
    uint32_t d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (hex && c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (hex && c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      return 0;
    value = value * (hex ? 16 : 10) + d;
    // Checking after each digit also prevents overflow: the largest value carried on is 0x10FFFF,
    // and 0x10FFFF * 16 + 15 still fits in 32 bits.
    if (value > 0x10FFFF) return 0;
  }
  return value;
}

void AppendCodePoint(String& out, uint32_t cp) {
  if (cp <= 0xFFFF) {
    out += static_cast<Char>(cp);
  } else {
    // U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give
    // 0xDE00. The caller must keep cp at or below 0x10FFFF, as ReferenceNumber does.
    cp -= 0x10000;
    out += static_cast<Char>(0xD800 + (cp >> 10));
    out += static_cast<Char>(0xDC00 + (cp & 0x3FF));
  }
}

}  // namespace

String MakeXMLName(StringView name) {
  String result;
  result.reserve(name.size() + 11);
  // Different names can become equal, since only the low byte counts: U+0141 gives 'A'. The tests
  // below therefore look at the mapped text, so U+0131, mapped to '1', ends as "_1".
  for (Char c : name) result += kXMLNameTable[c & 0xFF];
  if (result.empty()) return u"NODE";
  if (result[0] == u':')
    result.insert(0, u"Unknown_ns");
  else if (result[0] == u'-' || result[0] == u'.' || (result[0] >= u'0' && result[0] <= u'9'))
    result.insert(0, u"_");
  if (result.size() >= 3 && SameTextAscii(StringView(result).substr(0, 3), u"xml")) result.insert(0, u"_");
  // Runs after the prefixes, so ":a:b" becomes "Unknown_ns:a_b".
  const size_t firstColon = result.find(u':');
  if (firstColon != String::npos)
    for (size_t i = firstColon + 1; i < result.size(); ++i)
      if (result[i] == u':') result[i] = u'_';
  return result;
}

String MakeXMLAttributeName(StringView name) {
  // Exact, case-sensitive matches bypass MakeXMLName, which would turn "xml:lang" into
  // "_xml:lang"; "XMLNS" does go through it and gives "_XMLNS".
  if (name == u"xml:lang" || name == u"xml:space" || name == u"xmlns" || name.starts_with(u"xmlns:"))
    return String(name);
  return MakeXMLName(name);
}

String DecodeXMLEntities(StringView text) {
  String out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const Char c = text[i];
    if (c != u'&') {
      out += c;
      ++i;
      continue;
    }
    const size_t semi = text.find(u';', i + 1);
    // Rejecting "&;" here guarantees a non-empty name, which the name[0] test below needs.
    if (semi == StringView::npos || semi == i + 1) {
      out += c;
      ++i;
      continue;
    }
    const StringView name = text.substr(i + 1, semi - i - 1);
    // Zero in both variables means that nothing was recognised, which is why a reference to
    // character 0 stays as written.
    Char named = 0;
    uint32_t number = 0;
    if (name[0] == u'#') {
      const bool hex = name.size() > 1 && name[1] == u'x';
      number = ReferenceNumber(name.substr(hex ? 2 : 1), hex);
    } else if (SameTextAscii(name, u"lt")) {
      named = u'<';
    } else if (SameTextAscii(name, u"gt")) {
      named = u'>';
    } else if (SameTextAscii(name, u"amp")) {
      named = u'&';
    } else if (SameTextAscii(name, u"apos")) {
      named = u'\'';
    } else if (SameTextAscii(name, u"quot")) {
      named = u'"';
    }
    if (named == 0 && number == 0) {
      // Not a reference this decoder knows: the '&' stays and the scan goes on after it.
      out += c;
      // Only the '&' is passed, because the text up to the ';' may hold a real reference: "a & b
      // &lt; c" gives "a & b < c".
      ++i;
      continue;
    }
    if (named)
      out += named;
    else
      AppendCodePoint(out, number);
    i = semi + 1;
  }
  return out;
}

String TXMLHierarchicalWriter::NormalizeNodeName(const String& name) const { return MakeXMLName(name); }

String TXMLHierarchicalWriter::NormalizeAttributeName(const String& name) const { return MakeXMLAttributeName(name); }

}  // namespace vt
