/*
 * Keeps one function pointer in an atomic; showing a report loads it once into a local, so the
 * pointer checked is the pointer called, and passes the arguments and result through unchanged.
 */
#include "Libraries/UHTMLReportPreview.h"

#include <atomic>

#include "platform/rtl/Exceptions.h"

namespace vt {

namespace {
std::atomic<THTMLReportPreviewFunction> gPreviewFunction{nullptr};
}  // namespace

void RegisterHTMLReportPreview(THTMLReportPreviewFunction previewFunction) { gPreviewFunction.store(previewFunction); }

bool ShowHTMLReportPreview(const String& formCaption, const RawByteString& html,
                           TWebRessourceList* additionnalRessources) {
  const THTMLReportPreviewFunction f = gPreviewFunction.load();
  VT_ASSERT_MSG(f != nullptr, u"No HTML report preview registered");
  return f(formCaption, html, additionnalRessources);
}

}  // namespace vt
