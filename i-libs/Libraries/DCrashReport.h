// DCrashReport: the data module that holds the crash report page.
//
// `SHTemplate` holds the lines of the page (an HTML file embedded into the program as the
// resource "html" / "crashreport"). The page shows the JSON report that replaces the first
// "?REPORT?" of its text and uploads it to the report service whose address replaces
// "?SERVICEURL?" (the support mail address replaces "?SUPPORTMAIL?"), both as JSON strings.
// A module is created for each page and freed afterwards.
#pragma once

#include "platform/rtl/Classes.h"
#include "platform/rtl/Resources.h"
#include "platform/rtl/StringsBase.h"

namespace vt {

class TDMCrashReport : public TComponent {
  VT_CLASS(TDMCrashReport, TComponent)
 public:
  explicit TDMCrashReport(TComponent* owner);
  ~TDMCrashReport() override;

  TStringList* SHTemplate = nullptr;
};

// The embedded page's resource table, registered by UCrashTools' start-up.
const TResourceItem* CrashReportPageResources(size_t& count);

}  // namespace vt
