// UHTMLReportPreview: the process-wide hook through which any code shows an HTML text (a report)
// in the report preview window. The preview window's unit registers its function at start-up;
// the libraries below the windows (the text editor, the HTML-able objects) call
// ShowHTMLReportPreview. Main thread.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

class TWebRessourceList;

// Shows html (UTF-8) in a window titled formCaption, with the resources the page refers to
// (none: null); true when the window closed on a page that neither the text nor its handlers
// could supply.
using THTMLReportPreviewFunction = bool (*)(const String& formCaption, const RawByteString& html,
                                            TWebRessourceList* additionnalRessources);

// Stores the process-wide preview function (null removes it).
void RegisterHTMLReportPreview(THTMLReportPreviewFunction previewFunction);
// Calls the stored function and returns its result. Without one, an assertion of this unit
// fails (EAssertionFailed).
bool ShowHTMLReportPreview(const String& formCaption, const RawByteString& html,
                           TWebRessourceList* additionnalRessources);

}  // namespace vt
