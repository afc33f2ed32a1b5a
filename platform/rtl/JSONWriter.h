// JSONWriter: a streaming JSON writer, `TvlmJSONWriter`, for documents whose member order is part of
// the format and whose member names may repeat (the crash report writes its "Exception" section
// twice). A document object model would sort or merge such members; this writer emits each call's
// text at once, compactly (no white space), as UTF-8 into a stream it does not own.
//
// Strings get the standard JSON escapes: '"', '\' and the control characters below U+0020 (as
// \b \f \n \r \t or \u00XX). Also escaped, still as valid JSON, are '<' (\u003c) and the line and
// paragraph separators U+2028 / U+2029, so that a report stays inert when it is pasted into a
// script element of an HTML page ("</script>" cannot close the element). An unpaired surrogate is
// written as U+FFFD, so the output is always valid UTF-8.
//
// The writer checks the document's shape: a member name only inside an object and before each
// value, values only where one is expected, closing only what is open. Misuse raises
// EInvalidOperation "TvlmJSONWriter.<method> : <what>". One writer belongs to one thread.
#pragma once

#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/rtl/Types.h"

namespace vt {

class TvlmJSONWriter {
 public:
  explicit TvlmJSONWriter(TStream* stream);

  // Opens an object where a value is expected; with a name, writes the member name first.
  void BeginObject();
  void BeginObject(StringView name);
  void EndObject();
  // Writes a member name inside an object; the next call writes its value.
  void WriteName(StringView name);
  void WriteString(StringView value);
  void WriteInteger(int64_t value);
  // A member of an object: its name and its value.
  void AddString(StringView name, StringView value);
  void AddInteger(StringView name, int64_t value);

  // True once a whole top-level value has been written and everything opened is closed.
  bool Complete() const { return FStack.empty() && FTopWritten; }

  // The JSON text of a string value, quotes included (also used by tests and other writers).
  static RawByteString QuoteString(StringView value);

 private:
  void BeforeValue(const char* method);
  void Emit(std::string_view text);

  TStream* FStream;
  // One entry per open object: true once it holds a member (the next one needs a comma).
  std::vector<bool> FStack;
  bool FNameWritten = false;  // a member name waits for its value
  bool FTopWritten = false;
};

}  // namespace vt
