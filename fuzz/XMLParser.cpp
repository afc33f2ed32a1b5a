// Fuzz target: the XML parser on outside input (any file the text editor reformats). The input is
// read as UTF-8; the parse collects its messages and must always leave a tree that writes back,
// indented and not, gives its text content, clones and frees.
#include <cstdint>
#include <memory>

#include "Libraries/UStreams.h"
#include "Libraries/UXMLParser.h"
#include "platform/rtl/Unicode.h"
#include "Libraries/CoreLibrary.h"
#include "platform/rtl/InitList.h"

namespace {

// The core library's start-up, once (the string lists need their routines).
void StartOnce() {
  static const bool started = [] {
    vt::InitRuntime();
    vt::InitCoreLibrary();
    return true;
  }();
  (void)started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartOnce();
  const vt::String text = vt::UTF8Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  vt::TXMLDOMDocument doc;
  doc.SetDontRaiseParseError(true);
  doc.UnClosedTags()->Add(u"br");
  doc.LoadXML(text);
  (void)doc.XML();
  doc.SetIndent(true);
  (void)doc.XML();
  vt::TBlockStringStream content;
  doc.WriteText(content);
  std::unique_ptr<vt::TXMLDOMNode> copy(doc.CloneNode(true));
  (void)copy->XML();
  vt::TXMLDOMDocument raising;
  try {
    raising.LoadXML(text);
  } catch (const vt::EParserError&) {
  }
  return 0;
}
