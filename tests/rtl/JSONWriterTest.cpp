/*
 * Checks the JSON writer down to the exact bytes of its output and the exact text of its errors.
 * The escape table calls the static quoting function directly, while the structure test drives one
 * writer over a string stream and compares the finished document as a whole. Each misuse case gets
 * a fresh stream and writer, so the state left by one refused call can't affect the next.
 * Rewording an error in the writer means changing the expected texts here too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/JSONWriter.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

// Standard escapes, the extra ones that keep a report inert inside a script element, and UTF-8
// output for every UTF-16 input (an unpaired surrogate becomes U+FFFD).
TEST(TvlmJSONWriter, QuotesStrings) {
  struct Case { const char* what; String text; RawByteString json; };
  const Case cases[] = {
      {"plain", u"abc", "\"abc\""},
      {"empty", u"", "\"\""},
      {"quote and backslash", u"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", u"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"other controls", String(u"\x01\x1f") + Char(0), "\"\\u0001\\u001f\\u0000\""},
      {"script end", u"</script>", "\"\\u003c/script>\""},
      {"line separators", u"a\u2028b\u2029", "\"a\\u2028b\\u2029\""},
      {"non-ASCII", u"\u00e9\u20ac", "\"\xc3\xa9\xe2\x82\xac\""},
      {"surrogate pair", u"\U0001F600", "\"\xf0\x9f\x98\x80\""},
      {"lone surrogate", String(1, Char(0xD800)) + u"x", "\"\xef\xbf\xbdx\""},
      {"slash and DEL stay", u"/\x7f", "\"/\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TvlmJSONWriter::QuoteString(c.text), c.json) << c.what;
    EXPECT_TRUE(IsValidUTF8(TvlmJSONWriter::QuoteString(c.text))) << c.what;
  }
}

// Members are written in call order, compactly, and a name may repeat (a document object model
// would merge the two "Exception" members of a crash page).
TEST(TvlmJSONWriter, WritesMembersInOrderAndKeepsRepeatedNames) {
  TStringStream stream;
  TvlmJSONWriter writer(&stream);
  writer.BeginObject();
  writer.AddString(u"Version", u"1.00");
  // This value needs more than 32 bits, so a narrowing on the way to the text would show.
  writer.AddInteger(u"Timestamp", 1700000000123);
  writer.BeginObject(u"Exception");
  writer.AddString(u"Class", u"EFirst");
  writer.BeginObject(u"InnerException");
  writer.EndObject();
  writer.EndObject();
  writer.BeginObject(u"Exception");
  // The smallest int64 has no positive counterpart, so writing the sign and then negating the
  // value would overflow.
  writer.AddInteger(u"Min", INT64_MIN);
  writer.EndObject();
  // Both inner objects are closed here but the outermost one is still open, and only its end
  // completes the document.
  EXPECT_FALSE(writer.Complete());
  writer.EndObject();
  EXPECT_TRUE(writer.Complete());
  EXPECT_EQ(stream.DataString(),
            "{\"Version\":\"1.00\",\"Timestamp\":1700000000123,\"Exception\":{\"Class\":\"EFirst\","
            "\"InnerException\":{}},\"Exception\":{\"Min\":-9223372036854775808}}");
}

// A call that would break the document's shape raises and names the writer and the method.
TEST(TvlmJSONWriter, RefusesMisuse) {
  // Only the last call of each case is meant to raise. In "second document" the bare integer is
  // already a whole document, so the BeginObject after it is refused.
  struct Case { const char* what; std::function<void(TvlmJSONWriter&)> calls; const char* message; };
  const Case cases[] = {
      {"name at top level", [](TvlmJSONWriter& w) { w.WriteName(u"a"); }, "TvlmJSONWriter.WriteName : not inside an object"},
      {"value without name", [](TvlmJSONWriter& w) { w.BeginObject(); w.WriteString(u"x"); },
       "TvlmJSONWriter.WriteString : member name expected"},
      {"two names", [](TvlmJSONWriter& w) { w.BeginObject(); w.WriteName(u"a"); w.WriteName(u"b"); },
       "TvlmJSONWriter.WriteName : member value expected"},
      {"close after a name", [](TvlmJSONWriter& w) { w.BeginObject(); w.WriteName(u"a"); w.EndObject(); },
       "TvlmJSONWriter.EndObject : member value expected"},
      {"close too often", [](TvlmJSONWriter& w) { w.BeginObject(); w.EndObject(); w.EndObject(); },
       "TvlmJSONWriter.EndObject : no object open"},
      {"second document", [](TvlmJSONWriter& w) { w.WriteInteger(1); w.BeginObject(); },
       "TvlmJSONWriter.BeginObject : document already complete"},
  };
  for (const auto& c : cases) {
    TStringStream stream;
    TvlmJSONWriter writer(&stream);
    try {
      c.calls(writer);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EInvalidOperation& e) {
      EXPECT_EQ(ToUTF8(e.Message), c.message) << c.what;
    }
  }
}

TEST(TvlmJSONWriter, RefusesAMissingStream) {
  try {
    TvlmJSONWriter writer(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    // Comparing with a std::string compares the characters; two C strings would be compared by
    // address.
    EXPECT_EQ(e.what(), std::string("TvlmJSONWriter.Create : no stream"));
  }
}

}  // namespace
}  // namespace vt
