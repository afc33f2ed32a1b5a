// The report preview's reading of page content: the header-line split, the content-type
// dispatch and the proposed download name. Checked: the body is a suffix of the input, the
// kind agrees with the content type, and the proposed name never holds a path separator.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/FHTMLReportPreview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TReportContent c = SplitReportContent(text);
  if (!text.ends_with(c.Body)) std::abort();
  const bool image = c.ContentType.starts_with("image/");
  if ((c.Kind == rckImage) != image) std::abort();
  if (c.Kind == rckHTML && !(c.ContentType.empty() || c.ContentType == "text/html")) std::abort();
  const String name = ReportDownloadFileName(c.Disposition, u"fallback");
  if (name.find(u'/') != String::npos || name.find(u'\\') != String::npos) std::abort();
  return 0;
}
