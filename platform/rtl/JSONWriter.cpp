/*
 * Turns a sequence of calls into JSON text, with a stack of open objects and two flags as its only
 * memory of the document. A member passes through WriteName, which adds the comma and colon and
 * sets FNameWritten, then through BeforeValue, which clears that flag before the value's text goes
 * out. With an empty stack BeforeValue instead lets one top-level value through. A call makes its
 * shape check before it emits its own text, so a refused call leaves no partial token in the
 * stream.
 */
#include "platform/rtl/JSONWriter.h"

#include <charconv>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Unicode.h"

namespace vt {

namespace {

[[noreturn]] void Misuse(const char* method, const char* what) {
  throw EInvalidOperation((std::string("TvlmJSONWriter.") + method + " : " + what).c_str());
}

bool NeedsEscape(Char c) { return c < 0x20 || c == u'"' || c == u'\\' || c == u'<' || c == 0x2028 || c == 0x2029; }

void AppendEscape(RawByteString& out, Char c) {
  switch (c) {
    case u'"': out += "\\\""; return;
    case u'\\': out += "\\\\"; return;
    case u'\b': out += "\\b"; return;
    case u'\f': out += "\\f"; return;
    case u'\n': out += "\\n"; return;
    case u'\r': out += "\\r"; return;
    case u'\t': out += "\\t"; return;
    default: {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u";
      // Four hex digits, highest first: U+2028 gives 2, 0, 2, 8.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    }
  }
}

}  // namespace

RawByteString TvlmJSONWriter::QuoteString(StringView value) {
  RawByteString out;
  out.reserve(value.size() + 2);
  out += '"';
  size_t runStart = 0;
  // The index runs one past the end so that the last run is flushed by the same code: for a"b, the
  // pass at 1 writes a and the escape, and the pass at 3 writes b.
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && !NeedsEscape(value[i])) continue;
    // The run before the escaped character goes through the full encoder, which also turns an
    // unpaired surrogate into U+FFFD; a pair is never split, since escapes are all below U+D800
    // or are U+2028 / U+2029.
    out += UTF8Encode(value.substr(runStart, i - runStart));
    if (i < value.size()) AppendEscape(out, value[i]);
    runStart = i + 1;
  }
  out += '"';
  return out;
}

TvlmJSONWriter::TvlmJSONWriter(TStream* stream) : FStream(stream) {
  if (!FStream) Misuse("Create", "no stream");
}

void TvlmJSONWriter::Emit(std::string_view text) { FStream->WriteRaw(text); }

void TvlmJSONWriter::BeforeValue(const char* method) {
  if (FStack.empty()) {
    if (FTopWritten) Misuse(method, "document already complete");
    FTopWritten = true;
    return;
  }
  if (!FNameWritten) Misuse(method, "member name expected");
  FNameWritten = false;
}

void TvlmJSONWriter::BeginObject() {
  BeforeValue("BeginObject");
  Emit("{");
  // The new object has no member yet, so its first name gets no comma; WriteName has already
  // marked the enclosing object's entry.
  FStack.push_back(false);
}

void TvlmJSONWriter::BeginObject(StringView name) {
  WriteName(name);
  BeginObject();
}

void TvlmJSONWriter::EndObject() {
  if (FStack.empty()) Misuse("EndObject", "no object open");
  if (FNameWritten) Misuse("EndObject", "member value expected");
  FStack.pop_back();
  Emit("}");
}

void TvlmJSONWriter::WriteName(StringView name) {
  if (FStack.empty()) Misuse("WriteName", "not inside an object");
  if (FNameWritten) Misuse("WriteName", "member value expected");
  RawByteString text = QuoteString(name);
  text += ':';
  // The comma goes before a later member because, when a value is written, it is not yet known
  // whether another follows.
  if (FStack.back()) text.insert(text.begin(), ',');
  FStack.back() = true;
  FNameWritten = true;
  Emit(text);
}

void TvlmJSONWriter::WriteString(StringView value) {
  BeforeValue("WriteString");
  Emit(QuoteString(value));
}

void TvlmJSONWriter::WriteInteger(int64_t value) {
  BeforeValue("WriteInteger");
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  Emit(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

void TvlmJSONWriter::AddString(StringView name, StringView value) {
  WriteName(name);
  WriteString(value);
}

void TvlmJSONWriter::AddInteger(StringView name, int64_t value) {
  WriteName(name);
  WriteInteger(value);
}

}  // namespace vt
