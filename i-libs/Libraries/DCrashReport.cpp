#include "Libraries/DCrashReport.h"

#include <memory>
#include <string_view>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Resources.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TDMCrashReport, TComponent)

// The lines are made whole before the module holds them: a constructor that raises runs no
// destructor, so a list already held would be lost.
TDMCrashReport::TDMCrashReport(TComponent* owner) : TComponent(owner) {
  std::string_view page;
  if (!FindResource("html", "crashreport", page))
    throw Exception(u"TDMCrashReport : the crash report page is not among the program's resources");
  auto lines = std::make_unique<TStringList>();
  lines->SetText(UTF8Decode(page));
  SHTemplate = lines.release();
}

TDMCrashReport::~TDMCrashReport() { delete SHTemplate; }

}  // namespace vt
