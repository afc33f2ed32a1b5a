#include "Libraries/DCrashReport.h"

#include <string_view>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Resources.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TDMCrashReport, TComponent)

TDMCrashReport::TDMCrashReport(TComponent* owner) : TComponent(owner), SHTemplate(new TStringList()) {
  std::string_view page;
  if (!FindResource("html", "crashreport", page))
    throw Exception(u"TDMCrashReport : the crash report page is not among the program's resources");
  SHTemplate->SetText(UTF8Decode(page));
}

TDMCrashReport::~TDMCrashReport() { delete SHTemplate; }

}  // namespace vt
